"""Checks an OME-Zarr image group against direct runs at each level's voxel
size, with zarr (not solidcast's own reader), for the C++ tests.

    check_pyramid.py IMAGE TYPE SAME UNIT DIRECT0 [DIRECT1 ...]

DIRECTk is a plain Zarr array written at level k's voxel size from the same
lower corner (x, y, z, with .zattrs "origin" and "voxel_size"). Every level
must have its direct run's dtype, its shape as (z, y, x), values within one
quantum of it (1 for u8 and u16, 1e-4 for f32) and at least the fraction
SAME of its voxels identical ("1" for the same bytes). The group's metadata
must be NGFF 0.4: axes z, y, x of type space (with UNIT, or none for "-"),
and per level a scale of the direct run's voxel size and a translation of
the centre of its voxel 0. f32 levels must also lie within 1e-6 of the mean
of the finer level's voxels. Prints what differs and exits 1, or "ok".
"""
import json
import os
import sys

import numpy as np
import zarr


def fail(message):
    print(message)
    sys.exit(1)


def close(a, b, tolerance):
    return len(a) == len(b) and all(abs(x - y) <= tolerance * max(1.0, abs(y)) for x, y in zip(a, b))


def main():
    image, kind, same, unit = sys.argv[1:5]
    directs = sys.argv[5:]
    same = float(same)
    with open(os.path.join(image, ".zgroup")) as f:
        if json.load(f) != {"zarr_format": 2}:
            fail("the group is not a Zarr v2 group")
    group = zarr.open_group(image, mode="r")
    scales = group.attrs["multiscales"]
    if len(scales) != 1 or scales[0].get("version") != "0.4":
        fail("not one multiscales entry of version 0.4: %r" % scales)
    multiscale = scales[0]
    axes = [{"name": name, "type": "space"} for name in "zyx"]
    if unit != "-":
        for axis in axes:
            axis["unit"] = unit
    if multiscale["axes"] != axes:
        fail("axes %r, not %r" % (multiscale["axes"], axes))
    datasets = multiscale["datasets"]
    if [d["path"] for d in datasets] != [str(k) for k in range(len(directs))]:
        fail("datasets %r for %d levels" % ([d["path"] for d in datasets], len(directs)))
    previous = None
    for level, (dataset, direct_path) in enumerate(zip(datasets, directs)):
        with open(os.path.join(direct_path, ".zattrs")) as f:
            direct_attributes = json.load(f)
        transforms = dataset["coordinateTransformations"]
        if [t["type"] for t in transforms] != ["scale", "translation"]:
            fail("level %d: transforms %r" % (level, transforms))
        if not close(transforms[0]["scale"], direct_attributes["voxel_size"][::-1], 1e-12):
            fail("level %d: scale %r, the direct run's voxel size %r" % (level, transforms[0]["scale"],
                                                                          direct_attributes["voxel_size"]))
        if not close(transforms[1]["translation"], direct_attributes["origin"][::-1], 1e-9):
            fail("level %d: translation %r, the direct run's voxel 0 at %r" % (
                level, transforms[1]["translation"], direct_attributes["origin"]))
        array = group[str(level)]
        if array.order != "C":
            fail("level %d: order %s" % (level, array.order))
        values = array[...]
        direct = zarr.open(direct_path, mode="r")[...].transpose(2, 1, 0)
        if values.dtype != direct.dtype or values.shape != direct.shape:
            fail("level %d: %s %r, the direct run's %s %r" % (level, values.dtype, values.shape, direct.dtype,
                                                               direct.shape))
        difference = np.abs(values.astype(np.float64) - direct.astype(np.float64))
        quantum = 1e-4 if kind == "f32" else 1.0
        if difference.max() > quantum:
            fail("level %d: a voxel differs by %g from the direct run's" % (level, difference.max()))
        identical = float(np.count_nonzero(difference == 0)) / difference.size
        if identical < same:
            fail("level %d: %.4f of the voxels identical, fewer than %g" % (level, identical, same))
        if not values.any():
            fail("level %d: empty" % level)
        if kind == "f32" and previous is not None:
            # The whole 2x2x2 blocks of the finer level.
            n = [s // 2 for s in previous.shape]
            blocks = previous[:2 * n[0], :2 * n[1], :2 * n[2]].astype(np.float64)
            mean = blocks.reshape(n[0], 2, n[1], 2, n[2], 2).mean(axis=(1, 3, 5))
            off = np.abs(mean - values[:n[0], :n[1], :n[2]]).max()
            if off > 1e-6:
                fail("level %d: %g from the mean of the finer level's voxels" % (level, off))
        previous = values
    print("ok")


if __name__ == "__main__":
    main()
