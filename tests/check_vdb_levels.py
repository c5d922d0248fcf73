"""Reads every grid of an OpenVDB file with pyopenvdb and compares the
grid of each level with a reference, for the C++ tests.

    check_vdb_levels.py FILE TOLERANCE REF0 [REF1 ...]

REFk is the reference of grid k (density, then density_level_k): an
OpenVDB file, whose grid "density" is taken, or an OME-Zarr level
("IMAGE.ome.zarr/k", read with zarr as (z, y, x)). Every grid must be a fog
volume in its file's order, with the reference's shape and, for an OpenVDB
reference, its voxel size and voxel 0's place; values within TOLERANCE.
Prints what differs and exits 1, or "ok".
"""
import sys

import numpy as np
import pyopenvdb


def grid_array(grid):
    first = tuple(grid.metadata["region_first"])
    count = tuple(grid.metadata["region_count"])
    voxels = np.zeros(count, dtype=np.float32)
    grid.copyToArray(voxels, ijk=first)
    return voxels, first


def main():
    path, tolerance = sys.argv[1], float(sys.argv[2])
    references = sys.argv[3:]
    names = [g.name for g in pyopenvdb.readAllGridMetadata(path)]
    expected = ["density"] + ["density_level_%d" % k for k in range(1, len(references))]
    if names != expected:
        print("grids %r, not %r" % (names, expected))
        return 1
    for name, reference in zip(names, references):
        grid = pyopenvdb.read(path, name)
        if grid.gridClass != "fog volume":
            print("%s: class %s" % (name, grid.gridClass))
            return 1
        voxels, first = grid_array(grid)
        if reference.endswith(".vdb"):
            other = pyopenvdb.read(reference, "density")
            values, other_first = grid_array(other)
            if not np.allclose(grid.transform.voxelSize(), other.transform.voxelSize(), rtol=1e-12, atol=0):
                print("%s: voxel size %r, not %r" % (name, grid.transform.voxelSize(), other.transform.voxelSize()))
                return 1
            if not np.allclose(grid.transform.indexToWorld(first), other.transform.indexToWorld(other_first),
                               rtol=0, atol=1e-9):
                print("%s: voxel 0 at %r, not %r" % (name, grid.transform.indexToWorld(first),
                                                     other.transform.indexToWorld(other_first)))
                return 1
        else:
            import zarr
            image, level = reference.rsplit("/", 1)
            values = zarr.open_group(image, mode="r")[level][...].transpose(2, 1, 0)
        if voxels.shape != values.shape:
            print("%s: shape %r, not %r" % (name, voxels.shape, values.shape))
            return 1
        difference = np.abs(voxels.astype(np.float64) - values.astype(np.float64)).max()
        if difference > tolerance or not voxels.any():
            print("%s: %g from the reference" % (name, difference))
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
