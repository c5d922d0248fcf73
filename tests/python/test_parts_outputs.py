# SPDX-License-Identifier: Apache-2.0
"""Several parts in the formats that key channels by name: VTI read back with
VTK, Zarr with zarr, OpenVDB with pyopenvdb, each against the npy output of
the same run (shape, every channel's values, the parts' names; labels too),
and the batch result line that lists the parts.

Run by ctest with SOLIDCAST_BINARY naming the command line."""

import json
import os
import subprocess
import unittest

import numpy as np

from parts_support import GRID, TemporaryFolder, box_obj, run, sphere_obj


class PartsOutputs(TemporaryFolder, unittest.TestCase):
    def setUp(self):
        super().setUp()
        # Three parts: two materials of one OBJ (one name full of XML's and
        # JSON's specials, one the same as a later file's) and a file of that name.
        box_obj(self.path("a.obj"), (0.05, 0.05, 0.05), (0.62, 0.58, 0.66))
        box_obj(self.path("b.obj"), (0.41, 0.36, 0.33), (0.95, 0.97, 0.92))
        os.mkdir(self.path("d"))
        sphere_obj(self.path("d/box.obj"), (0.3, 0.7, 0.7), 0.2)
        with open(self.path("m.obj"), "w") as out:
            offset = 0
            for source, material in (("a.obj", 'bone <&> "marrow"\\'), ("b.obj", "box.obj")):
                with open(self.path(source)) as f:
                    lines = f.read().splitlines()
                out.write("usemtl %s\n" % material)
                out.writelines(l + "\n" for l in lines if l.startswith("v "))
                out.writelines("f " + " ".join(str(int(i) + offset) for i in l.split()[1:]) + "\n"
                               for l in lines if l.startswith("f "))
                offset += 8
        self.files = [self.path("m.obj"), "--parts", "material", "--add", self.path("d/box.obj")]
        self.names = ['bone <&> "marrow"\\', "box.obj", "box.obj"]
        # Where a name is a key, a later duplicate takes its part number.
        self.keys = ['bone <&> "marrow"\\', "box.obj", "box.obj_3"]

    def reference(self, *words):
        run(*self.files, *GRID, *words, "-o", self.path("ref.npy"))
        return np.load(self.path("ref.npy"))

    def test_vti_one_array_per_part(self):
        from vtkmodules.util.numpy_support import vtk_to_numpy
        from vtkmodules.vtkIOXML import vtkXMLImageDataReader

        def arrays(name):
            reader = vtkXMLImageDataReader()
            reader.SetFileName(self.path(name))
            reader.Update()
            image = reader.GetOutput()
            data = image.GetPointData()
            self.assertEqual(image.GetDimensions(), (16, 16, 16))
            return data.GetScalars().GetName(), [
                (data.GetArrayName(i), vtk_to_numpy(data.GetArray(i)).reshape((16, 16, 16), order="F"))
                for i in range(data.GetNumberOfArrays())]

        for words in (["--type", "u16"], ["--type", "f32"]):
            reference = self.reference(*words)
            self.assertEqual(reference.shape, (16, 16, 16, 3))
            for extra in ([], ["--compress"]):
                with self.subTest(words=words, extra=extra):
                    run(*self.files, *GRID, *words, *extra, "-o", self.path("p.vti"))
                    scalars, found = arrays("p.vti")
                    self.assertEqual(scalars, self.keys[0])
                    self.assertEqual([name for name, _ in found], self.keys)
                    for c, (_, values) in enumerate(found):
                        np.testing.assert_array_equal(values, reference[..., c])
                    self.assertGreater(reference[..., 2].max(), 0)
        labels = self.reference("--labels", "--with-fraction")
        for extra in ([], ["--compress"]):
            run(*self.files, *GRID, "--labels", "--with-fraction", *extra, "-o", self.path("l.vti"))
            scalars, found = arrays("l.vti")
            self.assertEqual((scalars, [name for name, _ in found]), ("labels", ["labels", "fraction"]))
            np.testing.assert_array_equal(found[0][1], labels[..., 0])
            np.testing.assert_array_equal(found[1][1], labels[..., 1])
        self.assertEqual(set(np.unique(labels[..., 0])), {0, 1, 2, 3})

    def test_zarr_channel_axis_last(self):
        import zarr
        reference = self.reference("--type", "u16")
        run(*self.files, *GRID, "--type", "u16", "--chunk", "8", "-o", self.path("p.zarr"))
        array = zarr.open(self.path("p.zarr"), mode="r")
        self.assertEqual((array.shape, array.chunks, array.dtype), ((16, 16, 16, 3), (8, 8, 8, 1), np.uint16))
        np.testing.assert_array_equal(array[:], reference)
        self.assertEqual(array.attrs["parts"], self.names)
        self.assertEqual(array.attrs["_ARRAY_DIMENSIONS"], ["x", "y", "z", "part"])
        # Empty chunks are not stored: the first part lies in the low corner only.
        self.assertNotIn("1.1.1.0", os.listdir(self.path("p.zarr")))
        self.assertIn("0.0.0.0", os.listdir(self.path("p.zarr")))
        # Two regions written one after the other into a store of one solid
        # make the same array; the older store's chunks go.
        run(self.path("a.obj"), *GRID, "--chunk", "8", "-o", self.path("r.zarr"))
        for region in ("0/2", "1/2"):
            run(*self.files, *GRID, "--type", "u16", "--chunk", "8", "--region", region, "-o", self.path("r.zarr"))
        np.testing.assert_array_equal(zarr.open(self.path("r.zarr"), mode="r")[:], reference)
        self.assertEqual([n for n in os.listdir(self.path("r.zarr")) if n.count(".") == 2], [])
        # And a store of one solid over one of parts keeps none of the parts' chunks.
        run(self.path("a.obj"), *GRID, "--chunk", "8", "--region", "0/1", "-o", self.path("r.zarr"))
        self.assertEqual([n for n in os.listdir(self.path("r.zarr")) if n.count(".") == 3], [])
        labels = self.reference("--labels", "--with-fraction")
        run(*self.files, *GRID, "--labels", "--with-fraction", "-o", self.path("l.zarr"))
        array = zarr.open(self.path("l.zarr"), mode="r")
        self.assertEqual((array.shape, array.dtype), ((16, 16, 16, 2), np.uint8))
        np.testing.assert_array_equal(array[:], labels)
        self.assertEqual(array.attrs["channels"], ["labels", "fraction"])
        self.assertEqual(array.attrs["parts"], self.names)
        run(*self.files, *GRID, "--labels", "-o", self.path("l1.zarr"))
        np.testing.assert_array_equal(zarr.open(self.path("l1.zarr"), mode="r")[:], labels[..., 0])

    def test_vdb_one_grid_per_part(self):
        import pyopenvdb

        def values(grid):
            voxels = np.zeros(tuple(grid.metadata["region_count"]), dtype=np.float32)
            grid.copyToArray(voxels, ijk=tuple(grid.metadata["region_first"]))
            return voxels

        reference = self.reference("--type", "f32")
        for words, tolerance in (([], 0), (["--type", "half"], 1e-3)):
            run(*self.files, *GRID, *words, "-o", self.path("p.vdb"))
            names = [grid.name for grid in pyopenvdb.readAllGridMetadata(self.path("p.vdb"))]
            self.assertEqual(sorted(names), sorted(self.keys))
            for c, key in enumerate(self.keys):
                grid = pyopenvdb.read(self.path("p.vdb"), key)
                self.assertEqual(grid.gridClass, "fog volume")
                self.assertEqual((grid.metadata["part"], grid.metadata["source"]), (c + 1, ["m.obj", "m.obj", "box.obj"][c]))
                self.assertLessEqual(np.abs(values(grid) - reference[..., c]).max(), tolerance)
        labels = self.reference("--labels", "--with-fraction")
        run(*self.files, *GRID, "--labels", "--with-fraction", "-o", self.path("l.vdb"))
        grid = pyopenvdb.read(self.path("l.vdb"), "labels")
        self.assertEqual(json.loads(grid.metadata["parts"]), self.names)
        np.testing.assert_array_equal(values(grid), labels[..., 0])
        # The share as a float; the npy file holds it as bytes, truncated.
        share = values(pyopenvdb.read(self.path("l.vdb"), "fraction"))
        np.testing.assert_array_equal(np.floor(share * np.float32(255)).astype(np.uint8), labels[..., 1])
        done = run(*self.files, *GRID, "--levels", "1", "-o", self.path("v.vdb"), status=2)
        self.assertIn("--levels", done.stderr)
        self.assertFalse(os.path.exists(self.path("v.vdb")))

    def test_ome_zarr_levels_of_parts(self):
        import zarr

        def coarser(level):
            # The next level as the mean of this one's voxels, eight by eight in octant order (x fastest),
            # beyond the far side empty.
            c, nz, ny, nx = level.shape
            padded = np.zeros((c, nz + nz % 2, ny + ny % 2, nx + nx % 2), np.float32)
            padded[:, :nz, :ny, :nx] = level
            total = np.zeros((c, padded.shape[1] // 2, padded.shape[2] // 2, padded.shape[3] // 2), np.float32)
            for i in range(8):
                total = total + padded[:, (i >> 2) & 1::2, (i >> 1) & 1::2, i & 1::2]
            return total * np.float32(0.125)

        # 18 voxels a side: the coarsest level's voxels reach past the grid's far side.
        grid = ["--bounds", "0,0,0,1,1,1", "--resolution", "18", "--levels", "2", "--chunk", "8"]
        run(*self.files, *grid[:4], "--type", "f32", "-o", self.path("ref.npy"))
        finest = np.transpose(np.load(self.path("ref.npy")), (3, 2, 1, 0))
        run(*self.files, *grid, "--type", "f32", "-o", self.path("f.ome.zarr"))
        run(*self.files, *grid, "-o", self.path("p.ome.zarr"))
        image = zarr.open(self.path("f.ome.zarr"), mode="r")
        shares = [image[str(k)][:] for k in range(3)]
        # The npy file's shares averaged in numpy (its cube lies elsewhere: the last bits differ).
        expected = finest
        for k, sizes in enumerate(((18, 18, 18), (9, 9, 9), (5, 5, 5))):
            self.assertEqual(image[str(k)].shape, (3, *sizes))
            self.assertEqual(image[str(k)].chunks, (1, *[min(8, n) for n in sizes]))
            np.testing.assert_allclose(shares[k], expected, atol=1e-5)
            expected = coarser(expected)
        # Exact where a coarse voxel lies inside the grid; past its far side the tree's own values count.
        for k, inside in ((0, 9), (1, 4)):
            mean = coarser(shares[k])
            np.testing.assert_array_equal(shares[k + 1][:, :inside, :inside, :inside], mean[:, :inside, :inside, :inside])
            np.testing.assert_allclose(shares[k + 1], mean, atol=1e-6)
        self.assertGreater(shares[2][2].max(), 0)
        # Bytes: each level's shares truncated once, not means of bytes.
        quantised = zarr.open(self.path("p.ome.zarr"), mode="r")
        for k in range(3):
            np.testing.assert_array_equal(quantised[str(k)][:], np.floor(shares[k] * np.float32(255)).astype(np.uint8))
        # The image as OME-NGFF 0.4 has it: a channel axis before the space axes, scale 1 on it.
        attributes = dict(image.attrs)
        multiscale = attributes["multiscales"][0]
        self.assertEqual(multiscale["version"], "0.4")
        self.assertEqual([(a["name"], a["type"]) for a in multiscale["axes"]],
                         [("c", "channel"), ("z", "space"), ("y", "space"), ("x", "space")])
        for k, dataset in enumerate(multiscale["datasets"]):
            self.assertEqual(dataset["path"], str(k))
            scale, translation = dataset["coordinateTransformations"]
            self.assertEqual((scale["type"], translation["type"]), ("scale", "translation"))
            np.testing.assert_allclose(scale["scale"], [1] + [2 ** k / 18] * 3)
            np.testing.assert_allclose(translation["translation"], [0] + [2 ** k / 36] * 3)
        self.assertEqual([c["label"] for c in attributes["omero"]["channels"]], self.names)
        self.assertEqual(attributes["parts"], self.names)
        self.assertEqual(image["0"].attrs["_ARRAY_DIMENSIONS"], ["c", "z", "y", "x"])
        # Labels at each level: the argmax of that level's shares (0 where the empty share is largest,
        # ties to the lower number), with the share beside them.
        run(*self.files, *grid, "--labels", "--with-fraction", "-o", self.path("l.ome.zarr"))
        run(*self.files, *grid, "--labels", "-o", self.path("l1.ome.zarr"))
        labels = zarr.open(self.path("l.ome.zarr"), mode="r")
        alone = zarr.open(self.path("l1.ome.zarr"), mode="r")
        self.assertEqual([c["label"] for c in labels.attrs["omero"]["channels"]], ["labels", "fraction"])
        self.assertEqual(labels.attrs["parts"], self.names)
        self.assertEqual([a["name"] for a in alone.attrs["multiscales"][0]["axes"]], ["z", "y", "x"])
        for k in range(3):
            total = np.zeros(shares[k].shape[1:], np.float32)
            for c in range(3):
                total = total + shares[k][c]
            best = np.float32(1) - total
            dominant = np.zeros(total.shape, np.uint8)
            for c in range(3):
                wins = shares[k][c] > best
                best = np.where(wins, shares[k][c], best)
                dominant[wins] = c + 1
            self.assertEqual(labels[str(k)].shape, (2, *total.shape))
            np.testing.assert_array_equal(labels[str(k)][0], dominant)
            np.testing.assert_array_equal(labels[str(k)][1], np.floor(best * np.float32(255)).astype(np.uint8))
            np.testing.assert_array_equal(alone[str(k)][:], dominant)
            self.assertEqual(set(np.unique(dominant)), {0, 1, 2, 3})
        # A region's run writes one solid's image in place; several channels are written whole.
        done = run(*self.files, *grid, "--region", "0/2", "-o", self.path("r.ome.zarr"), status=2)
        self.assertIn("--region", done.stderr)

    def test_every_thread_count_writes_the_same_bytes(self):
        def contents(path):
            if os.path.isdir(path):
                return {name: contents(os.path.join(path, name)) for name in sorted(os.listdir(path))}
            with open(path, "rb") as f:
                data = f.read()
            # An OpenVDB file's random UUID, bytes 21 to 56.
            return data[:21] + data[57:] if path.endswith(".vdb") else data

        grid = ["--bounds", "0,0,0,1,1,1", "--resolution", "40"]
        for name, words in (("p.vti", ["--compress"]), ("p.zarr", ["--chunk", "16"]), ("p.vdb", []),
                            ("p.ome.zarr", ["--chunk", "16", "--levels", "2"]),
                            ("l.zarr", ["--labels", "--with-fraction"])):
            found = []
            for threads in ("1", "4"):
                path = self.path(threads + name)
                run(*self.files, *grid, "-j", threads, *words, "-o", path)
                found.append(contents(path))
            self.assertEqual(found[0], found[1], name)

    def test_one_solid_formats_name_the_takers(self):
        for name in ("p.grid", "p.binvox"):
            done = run(*self.files, *GRID, "-o", self.path(name), status=2)
            self.assertIn("mha, mhd, nii, nii.gz, npy, nrrd, ome.zarr, raw, vdb, vti and zarr formats", done.stderr)
            self.assertFalse(os.path.exists(self.path(name)))

    def test_batch_result_lines_list_the_parts(self):
        items = [{"input": "m.obj", "output": "p.npy", "parts": "material", "add": ["d/box.obj"],
                  "bounds": [0, 0, 0, 1, 1, 1], "resolution": 16},
                 {"input": "a.obj", "output": "a.npy", "bounds": [0, 0, 0, 1, 1, 1], "resolution": 16}]
        with open(self.path("items.jsonl"), "w") as out:
            out.writelines(json.dumps(item) + "\n" for item in items)
        done = run("--batch", self.path("items.jsonl"))
        lines = {json.loads(line)["output"]: json.loads(line) for line in done.stdout.splitlines()}
        run(*self.files, *GRID, "-o", self.path("cli.npy"), "--report", self.path("r.json"))
        with open(self.path("r.json")) as f:
            self.assertEqual(lines["p.npy"]["parts"], json.load(f)["parts"])
        self.assertEqual([(p["number"], p["name"]) for p in lines["p.npy"]["parts"]], list(enumerate(self.names, 1)))
        # One solid's line as it always was: no parts member.
        self.assertEqual(list(lines["a.npy"]), ["input", "output", "status", "message", "triangles", "volume", "dims",
                                                "origin", "corner", "centre", "voxel_size", "repair", "seconds"])


if __name__ == "__main__":
    unittest.main()
