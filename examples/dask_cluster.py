# SPDX-License-Identifier: Apache-2.0
"""The cluster the Dask examples run on: their shared command-line options
and the client.

Without --scheduler, a LocalCluster of --workers worker processes that
listens on the loopback interface only. A scheduler elsewhere is reached
over TLS (tls://..., with the cluster's CA, certificate and key), since
dask.distributed takes any peer that reaches it over plain TCP;
--allow-plain-tcp takes a tcp:// scheduler on a network that you trust.
"""
import sys


def add_cluster_arguments(parser):
    parser.add_argument("--scheduler", help="address of a running scheduler instead of a LocalCluster")
    parser.add_argument("--workers", type=int, default=2, help="LocalCluster worker processes (default 2)")
    parser.add_argument("--tls-ca")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--allow-plain-tcp", action="store_true")


def client_for(options, program):
    """(client, cluster); cluster is None for a scheduler elsewhere."""
    from dask.distributed import Client, LocalCluster
    if options.scheduler is None:
        cluster = LocalCluster(n_workers=options.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
        return Client(cluster), cluster
    if options.scheduler.startswith("tls://"):
        if not (options.tls_ca and options.tls_cert and options.tls_key):
            sys.exit("%s: a tls:// scheduler needs --tls-ca, --tls-cert and --tls-key" % program)
        from distributed.security import Security
        security = Security(tls_ca_file=options.tls_ca, tls_client_cert=options.tls_cert,
                            tls_client_key=options.tls_key, require_encryption=True)
        return Client(options.scheduler, security=security), None
    if not options.allow_plain_tcp:
        sys.exit("%s: %s is not a tls:// address; a plain TCP scheduler takes any peer "
                 "(give --allow-plain-tcp on a network you trust)" % (program, options.scheduler))
    return Client(options.scheduler), None
