# SPDX-License-Identifier: Apache-2.0
"""Reads a voxel file with a library that is not solidcast's own and prints
what it found, for the C++ tests to compare with the grid of the same run.

    read_back.py KIND FILE OUT

KIND is the reader: npy (numpy.load), nifti (nibabel), nrrd, mha, vti
(VTK's own readers), binvox (a decoder written here), vdb (OpenVDB's
pyopenvdb) or zarr (zarr, checked against dask.array.from_zarr). Prints one line,
"dtype D shape NX NY NZ spacing HX HY HZ origin CX CY CZ", where origin is
the position of voxel (0, 0, 0)'s centre; writes the voxels to OUT as
little-endian values, x fastest, then y, then z.
"""
import sys

import numpy as np


def from_vtk(reader_class, path):
    # The readers' own modules: a bare "import vtk" would swap in the MPI
    # variant of the NRRD reader, which fails without an MPI controller.
    from vtkmodules.util.numpy_support import vtk_to_numpy
    reader = reader_class()
    reader.SetFileName(path)
    reader.Update()
    image = reader.GetOutput()
    scalars = image.GetPointData().GetScalars()
    nx, ny, nz = image.GetDimensions()
    voxels = vtk_to_numpy(scalars).reshape(nz, ny, nx).transpose(2, 1, 0)
    name = scalars.GetName() or "-"
    return voxels, list(image.GetSpacing()), list(image.GetOrigin()), name


def main():
    kind, path, out = sys.argv[1:4]
    name = "-"
    if kind == "npy":
        voxels = np.load(path)
        spacing, origin = [0, 0, 0], [0, 0, 0]
    elif kind == "nifti":
        import nibabel
        image = nibabel.load(path)
        # The stored values; whole numbers carry a slope to the fraction.
        voxels = np.asanyarray(image.dataobj.get_unscaled())
        if voxels.dtype.kind == "u":
            full = np.iinfo(voxels.dtype).max
            slope, inter = image.dataobj.slope, image.dataobj.inter
            scaled = image.get_fdata()
            if slope is None or inter not in (None, 0) or abs(slope * full - 1) > 1e-7 or \
                    np.abs(scaled - voxels / full).max(initial=0) > 1e-6:
                print("scaled values are not fractions: slope", slope, "inter", inter)
                return 1
        affine = image.affine
        # The affine must be diagonal: the voxel axes are the model's.
        if not np.allclose(affine[:3, :3], np.diag(np.diag(affine[:3, :3])), atol=0):
            print("affine not diagonal:", affine.tolist())
            return 1
        spacing, origin = list(np.diag(affine)[:3]), list(affine[:3, 3])
        q = image.header.get_qform()
        if not np.array_equal(q, affine):
            print("qform differs from sform:", q.tolist(), affine.tolist())
            return 1
    elif kind in ("nrrd", "mha", "vti"):
        if kind == "vti":
            from vtkmodules.vtkIOXML import vtkXMLImageDataReader as reader_class
        elif kind == "nrrd":
            from vtkmodules.vtkIOImage import vtkNrrdReader as reader_class
        else:
            from vtkmodules.vtkIOImage import vtkMetaImageReader as reader_class
        voxels, spacing, origin, name = from_vtk(reader_class, path)
    elif kind == "binvox":
        data = open(path, "rb").read()
        lines = []
        at = 0
        while not lines or lines[-1] != b"data":
            end = data.index(b"\n", at)
            lines.append(data[at:end].strip())
            at = end + 1
        if lines[0] != b"#binvox 1":
            print("not binvox:", lines[0])
            return 1
        fields = {line.split()[0]: line.split()[1:] for line in lines[1:-1]}
        dims = [int(d) for d in fields[b"dim"]]
        translate = [float(t) for t in fields[b"translate"]]
        scale = float(fields[b"scale"][0])
        runs = np.frombuffer(data[at:], dtype=np.uint8)
        values = np.repeat(runs[0::2], runs[1::2])
        if values.size != dims[0] * dims[1] * dims[2]:
            print("runs cover", values.size, "voxels")
            return 1
        # x slowest, then z, then y fastest.
        voxels = values.reshape(dims[0], dims[2], dims[1]).transpose(0, 2, 1)
        spacing = [scale / d for d in dims]
        origin = [translate[a] + spacing[a] / 2 for a in range(3)]
    elif kind == "vdb":
        import pyopenvdb
        grid = pyopenvdb.read(path, "density")
        first = tuple(grid.metadata["region_first"])
        count = tuple(grid.metadata["region_count"])
        voxels = np.zeros(count, dtype=np.float32)
        grid.copyToArray(voxels, ijk=first)
        spacing = list(grid.transform.voxelSize())
        origin = list(grid.transform.indexToWorld(first))
        # The structure: leaves of 8^3 voxels, the rest tiles or background.
        tiled = sum(item["count"] for item in grid.citerOnValues() if item["count"] > 1)
        name = "%s leaves %d active %d tiled %d class %s half %d" % (
            grid.name, grid.leafCount(), grid.activeVoxelCount(), tiled, grid.gridClass.replace(" ", "_"),
            int(grid.metadata.get("is_saved_as_half_float", False)))
    elif kind == "zarr":
        import json
        import os
        import dask.array
        import zarr
        voxels = zarr.open(path, mode="r")[...]
        if not np.array_equal(dask.array.from_zarr(path).compute(), voxels):
            print("dask.array.from_zarr reads other values than zarr")
            return 1
        with open(os.path.join(path, ".zattrs")) as f:
            attributes = json.load(f)
        spacing, origin = attributes["voxel_size"], attributes["origin"]
    else:
        print("unknown reader", kind)
        return 1
    print("dtype %s shape %d %d %d spacing %.17g %.17g %.17g origin %.17g %.17g %.17g name %s"
          % ((voxels.dtype.str,) + tuple(voxels.shape) + tuple(spacing) + tuple(origin) + (name,)))
    flat = np.ravel(voxels, order="F")  # x fastest
    flat.astype(flat.dtype.newbyteorder("<")).tofile(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
