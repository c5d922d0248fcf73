#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Voxelise a model into one Zarr store on a dask.distributed cluster.

    dask_huge_grid.py MODEL OUT.zarr [--regions N] [--workers W] [--threads T]
                      [--scheduler ADDRESS [--tls-ca F --tls-cert F --tls-key F]]
                      [--solidcast PATH] -- [solidcast arguments after the model]

Each of N tasks runs `solidcast MODEL ARGS -o OUT.zarr --region I/N`: the
I-th of N slabs of chunk rows, built and written by that task alone. The
store the tasks make together is byte-identical to one process's; every
worker must see OUT.zarr and MODEL at the same paths (one machine, or a
file system that all of them share).

Without --scheduler the tasks run on a LocalCluster of W worker processes
that listens on the loopback interface only. A scheduler elsewhere is
reached over TLS (tls://..., with the CA, certificate and key of your
cluster), since dask.distributed takes any peer that can reach it over
plain TCP; --allow-plain-tcp takes a tcp:// scheduler on a network that
you trust.

Example, a 20000^3 grid of 10 um voxels over a 200 mm part:

    dask_huge_grid.py part.stl part.zarr --regions 64 --workers 8 -- \\
        --voxel-size 0.01 --type u8 --chunk 128
"""
import argparse
import os
import shutil
import subprocess
import sys
import sysconfig

from dask_cluster import add_cluster_arguments, client_for


def find_solidcast():
    """The solidcast command: on PATH, else beside the Python module (a build
    folder holds both), else in this Python's scripts folder (where pip
    install puts it, also when the environment is not activated)."""
    found = shutil.which("solidcast")
    if found:
        return found
    places = []
    try:
        import solidcast
        places.append(os.path.dirname(os.path.abspath(solidcast.__file__)))
    except ImportError:
        pass
    places.append(sysconfig.get_path("scripts"))
    for place in places:
        candidate = os.path.join(place, "solidcast")
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def run_region(solidcast, model, arguments, store, index, total, threads):
    """One task: the index-th slab of the store, in a process of its own."""
    command = [solidcast, model] + list(arguments) + ["-o", store, "--region", "%d/%d" % (index, total)]
    if threads > 0:
        command += ["--threads", str(threads)]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return index, done.returncode, done.stdout, done.stderr


def main():
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    parser = argparse.ArgumentParser(description="Fill one Zarr store from many solidcast processes on Dask.")
    parser.add_argument("model")
    parser.add_argument("store")
    parser.add_argument("--regions", type=int, default=0, help="slabs, one task each (default: 4 per worker)")
    parser.add_argument("--threads", type=int, default=0, help="solidcast threads per task (default: all)")
    parser.add_argument("--solidcast", help="the solidcast command (default: on PATH, else beside the module)")
    add_cluster_arguments(parser)
    options = parser.parse_args(argv)
    regions = options.regions if options.regions > 0 else 4 * options.workers
    # The workers may start elsewhere: the paths they get are absolute.
    model, store = os.path.abspath(options.model), os.path.abspath(options.store)
    solidcast = options.solidcast or find_solidcast()
    if solidcast is None:
        parser.error("no solidcast command on PATH or beside the solidcast module; give --solidcast PATH")
    solidcast = os.path.abspath(solidcast) if os.sep in solidcast else solidcast

    client, cluster = client_for(options, "dask_huge_grid.py")
    try:
        futures = client.map(run_region, [solidcast] * regions, [model] * regions, [extra] * regions,
                             [store] * regions, range(regions), [regions] * regions, [options.threads] * regions,
                             pure=False)
        failed = 0
        for index, status, out, err in client.gather(futures):
            if status != 0:
                failed += 1
                sys.stderr.write("region %d/%d: status %d\n%s" % (index, regions, status, err))
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    if failed:
        return 1
    print("%s: %d regions written" % (options.store, regions))
    return 0


if __name__ == "__main__":
    sys.exit(main())
