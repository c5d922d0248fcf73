#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Voxelise a data set of meshes on a dask.distributed cluster.

    dask_dataset.py MANIFEST [--scheduler ADDRESS [--tls-ca F --tls-cert F --tls-key F]]
                    [--workers W] [--threads T]

MANIFEST is a batch manifest (see docs/batch.md, "Many meshes in one run"):
one JSON object a line, {"input": PATH, "output": PATH} and options by their
long names. Every line becomes one task that runs it through the Python
module (solidcast.run_item), exactly as `solidcast --batch` runs it: the same
outputs, byte for byte, and the same result records, printed one JSON line
each as the tasks finish. Items whose outputs exist are skipped, so a run
that was stopped can simply be started again. The exit status is the batch
mode's: 0 all ok or skipped, 1 some item refused, 75 some item failed for a
cause that may pass.

Every worker must import solidcast (PYTHONPATH=BUILD-DIRECTORY, which the
LocalCluster's workers inherit) and see the inputs and outputs at the same
paths (one machine, or a file system they all share).

Without --scheduler the tasks run on a LocalCluster of W worker processes
(default 2) that listens on the loopback interface only. A scheduler
elsewhere is reached over TLS (tls://..., with your cluster's CA,
certificate and key): dask.distributed takes any peer that reaches it over
plain TCP, so --allow-plain-tcp is needed for a tcp:// scheduler on a
network that you trust.
"""
import argparse
import json
import sys

from dask_cluster import add_cluster_arguments, client_for


def run_line(line, threads):
    """One task: one manifest line, on a worker."""
    import solidcast
    return solidcast.run_item(line, threads)


def main():
    parser = argparse.ArgumentParser(description="Voxelise a manifest of meshes on a Dask cluster.")
    parser.add_argument("manifest")
    parser.add_argument("--threads", type=int, default=1, help="solidcast threads per task (default 1)")
    add_cluster_arguments(parser)
    options = parser.parse_args()
    with (sys.stdin if options.manifest == "-" else open(options.manifest)) as f:
        lines = [line.rstrip("\r\n") for line in f]
    lines = [line for line in lines if line.strip()]

    from dask.distributed import as_completed
    client, cluster = client_for(options, "dask_dataset.py")
    refused = failed = False
    try:
        futures = client.map(run_line, lines, threads=options.threads, pure=False)
        for future in as_completed(futures):
            record = future.result()
            print(json.dumps(record), flush=True)
            refused = refused or record["status"] == "refused"
            failed = failed or record["status"] == "failed"
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 75 if failed else 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
