# SPDX-License-Identifier: Apache-2.0
"""Several parts in one grid through the command line: fractions per part
against single-part runs and exact box fractions, labels against the
argmax of the channels, every multi-channel format read back by a reader of
its own (numpy, nibabel, a NRRD and a MetaImage header parse with numpy).

Run by ctest with SOLIDCAST_BINARY naming the command line."""

import gzip
import math
import os
import re
import subprocess
import unittest

import numpy as np

from parts_support import (BOX_FACES, GRID, MATERIALS_3MF, TemporaryFolder, box_fractions, box_obj, corners, package_3mf,
                           run, sphere_obj)


def threemf(path, boxes, triangle_index=None):
    """A 3MF file of boxes (lo, hi, object name, pindex into a group of two base materials);
    triangle_index: the first box's first triangle's own p1."""
    objects = []
    for number, (lo, hi, name, pindex) in enumerate(boxes):
        vertices = "".join('<vertex x="%r" y="%r" z="%r"/>' % c for c in corners(lo, hi))
        own = ' pid="1" p1="%d"' % triangle_index if triangle_index is not None and number == 0 else ""
        triangles = "".join('<triangle v1="%d" v2="%d" v3="%d"%s/>' % (a, b, c, own if k == 0 else "")
                            for k, (a, b, c) in enumerate(BOX_FACES))
        objects.append('<object id="%d" name="%s" type="model" pid="1" pindex="%d"><mesh><vertices>%s</vertices>'
                       '<triangles>%s</triangles></mesh></object>' % (number + 2, name, pindex, vertices, triangles))
    items = "".join('<item objectid="%d"/>' % (n + 2) for n in range(len(boxes)))
    package_3mf(path, MATERIALS_3MF + "".join(objects), items)


def nrrd_read(path):
    """A NRRD file by its header's fields: sizes, type, encoding; the data with numpy."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"\n\n")
    lines = [line for line in data[:end].decode().splitlines()[1:] if not line.startswith("#") and ":=" not in line]
    fields = dict(line.split(": ", 1) for line in lines)
    sizes = [int(s) for s in fields["sizes"].split()]
    payload = data[end + 2:]
    if fields["encoding"] == "gzip":
        payload = gzip.decompress(payload)
    dtype = {"uchar": np.uint8, "ushort": "<u2", "float": "<f4"}[fields["type"]]
    return fields, np.frombuffer(payload, dtype=dtype).reshape(sizes, order="F")


def meta_read(path):
    """A MetaImage header (.mha or .mhd) and its voxels with numpy."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.index(b"ElementDataFile = ")
    stop = data.index(b"\n", at) + 1
    fields = dict(line.split(" = ", 1) for line in data[:stop].decode().splitlines())
    sizes = [int(s) for s in fields["DimSize"].split()]
    dtype = {"MET_UCHAR": np.uint8, "MET_USHORT": "<u2", "MET_FLOAT": "<f4"}[fields["ElementType"]]
    if fields["ElementDataFile"] == "LOCAL":
        payload = data[stop:]
    else:
        with open(os.path.join(os.path.dirname(path), fields["ElementDataFile"]), "rb") as f:
            payload = f.read()
    return fields, np.frombuffer(payload, dtype=dtype).reshape(sizes, order="F")


class Parts(TemporaryFolder, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.outer = self.path("outer.obj")
        self.inner = self.path("inner.obj")
        box_obj(self.outer, (0.03, 0.07, 0.11), (0.93, 0.91, 0.89))
        # The sphere reaches into the voxels of the box's wall at x = 0.93.
        sphere_obj(self.inner, (0.62, 0.52, 0.49), 0.29)
        # Two boxes whose faces along each axis lie in different voxels.
        self.a_box = ((0.05, 0.05, 0.05), (0.62, 0.58, 0.66))
        self.b_box = ((0.41, 0.36, 0.33), (0.95, 0.97, 0.92))
        box_obj(self.path("a.obj"), *self.a_box)
        box_obj(self.path("b.obj"), *self.b_box)

    def test_nested_shells_subtract(self):
        # A part alone sits in a cube of its own, so floats differ in their last bits.
        for type_name, quantum in (("u8", 1), ("f32", 1e-5)):
            run(self.outer, "--add", self.inner, *GRID, "--type", type_name, "-o", self.path("both.npy"))
            run(self.outer, *GRID, "--type", type_name, "-o", self.path("outer.npy"))
            run(self.inner, *GRID, "--type", type_name, "-o", self.path("inner.npy"))
            both = np.load(self.path("both.npy")).astype(np.float64)
            outer = np.load(self.path("outer.npy")).astype(np.float64)
            inner = np.load(self.path("inner.npy")).astype(np.float64)
            self.assertEqual(both.shape, (16, 16, 16, 2))
            self.assertLessEqual(np.abs(both[..., 1] - inner).max(), quantum)
            self.assertLessEqual(np.abs(both[..., 0] - (outer - inner)).max(), quantum)
            self.assertGreater(inner.max(), 0)

    def test_overlapping_boxes_exact(self):
        run(self.path("a.obj"), "--add", self.path("b.obj"), *GRID, "--type", "f32", "-o", self.path("ab.npy"))
        shares = np.load(self.path("ab.npy"))
        lo = tuple(max(self.a_box[0][k], self.b_box[0][k]) for k in range(3))
        hi = tuple(min(self.a_box[1][k], self.b_box[1][k]) for k in range(3))
        a_alone = box_fractions(*self.a_box) - box_fractions(lo, hi)
        self.assertLess(np.abs(shares[..., 0] - a_alone).max(), 1e-5)
        self.assertLess(np.abs(shares[..., 1] - box_fractions(*self.b_box)).max(), 1e-5)
        # In the other order the first box holds the overlap.
        run(self.path("b.obj"), "--add", self.path("a.obj"), *GRID, "--type", "f32", "-o", self.path("ba.npy"))
        swapped = np.load(self.path("ba.npy"))
        self.assertLess(np.abs(swapped[..., 1] - box_fractions(*self.a_box)).max(), 1e-5)

    def test_earlier_order_is_the_reversed_list(self):
        # The first part holding what it overlaps is the later-holds rule
        # over the parts in reverse, bit for bit, for boxes, a sphere and a
        # box it crosses; in a manifest item too.
        files = [self.path("a.obj"), self.path("b.obj"), self.inner]
        words = [files[0], "--add", files[1], "--add", files[2], *GRID, "--type", "f32"]
        run(*words, "--parts-order", "earlier", "-o", self.path("earlier.npy"))
        run(files[2], "--add", files[1], "--add", files[0], *GRID, "--type", "f32", "-o", self.path("reversed.npy"))
        earlier = np.load(self.path("earlier.npy"))
        # In the model's units the parts are stored relative to the first
        # one's first vertex: the reversed list rounds them from another,
        # so their shares agree to float rounding. The unit-cube form takes
        # the coordinates as they stand: there bit for bit.
        np.testing.assert_allclose(earlier, np.load(self.path("reversed.npy"))[..., ::-1], rtol=0, atol=1e-5)
        cube = ["4", "0", "--type", "f32"]
        run(files[0], "--add", files[1], "--add", files[2], *cube, "--parts-order", "earlier", "-o", self.path("ce.npy"))
        run(files[2], "--add", files[1], "--add", files[0], *cube, "-o", self.path("cr.npy"))
        np.testing.assert_array_equal(np.load(self.path("ce.npy")), np.load(self.path("cr.npy"))[..., ::-1])
        run(*words, "-o", self.path("later.npy"))
        later = np.load(self.path("later.npy"))
        self.assertGreater(np.abs(earlier - later).max(), 0.5)
        # The union is the same either way, but for the estimate where three surfaces cross one sub-cell.
        np.testing.assert_allclose(earlier.sum(axis=3), later.sum(axis=3), atol=1e-3)
        import json
        item = {"input": files[0], "add": files[1:], "output": self.path("item.npy"), "bounds": [0, 0, 0, 1, 1, 1],
                "resolution": 16, "type": "f32", "parts_order": "earlier"}
        with open(self.path("items.jsonl"), "w") as out:
            out.write(json.dumps(item) + "\n")
        run("--batch", self.path("items.jsonl"))
        np.testing.assert_array_equal(np.load(self.path("item.npy")), earlier)
        done = run(*words, "--parts-order", "first", "-o", self.path("bad.npy"), status=2)
        self.assertIn("later or earlier", done.stderr)

    def test_labels_are_the_argmax(self):
        files = [self.path("a.obj"), "--add", self.path("b.obj"), "--add", self.inner]
        run(*files, *GRID, "--type", "f32", "-o", self.path("shares.npy"))
        run(*files, *GRID, "--labels", "--with-fraction", "-o", self.path("labels.npy"))
        run(*files, *GRID, "--labels", "-o", self.path("only.nii"))
        shares = np.load(self.path("shares.npy"))
        labels = np.load(self.path("labels.npy"))
        self.assertEqual(labels.dtype, np.uint8)
        self.assertEqual(labels.shape, (16, 16, 16, 2))
        empty = np.float32(1) - (shares[..., 0] + shares[..., 1] + shares[..., 2])
        stacked = np.concatenate([empty[..., None], shares], axis=3)
        expected = np.argmax(stacked, axis=3)
        np.testing.assert_array_equal(labels[..., 0], expected)
        self.assertEqual(set(np.unique(expected)), {0, 1, 2, 3})
        dominant = np.take_along_axis(stacked, expected[..., None], axis=3)[..., 0]
        np.testing.assert_array_equal(labels[..., 1], np.floor(np.clip(dominant, 0, 1) * np.float32(255)).astype(np.uint8))
        import nibabel
        only = nibabel.load(self.path("only.nii"))
        np.testing.assert_array_equal(np.asarray(only.dataobj), expected)
        # A label map, its display range up to the last part, not 0 to 1.
        self.assertEqual(only.header.get_intent()[0], "label")
        self.assertEqual((float(only.header["cal_min"]), float(only.header["cal_max"])), (0.0, 3.0))

    def test_formats_read_back(self):
        files = [self.outer, "--add", self.inner, "--add", self.path("b.obj")]
        run(*files, *GRID, "--type", "u16", "-o", self.path("ref.npy"))
        reference = np.load(self.path("ref.npy"))
        self.assertEqual(reference.shape, (16, 16, 16, 3))
        import nibabel
        for name in ("p.nii", "p.nii.gz"):
            run(*files, *GRID, "--type", "u16", "-o", self.path(name))
            image = nibabel.load(self.path(name))
            self.assertEqual(image.header.get_intent()[0], "vector")
            np.testing.assert_array_equal(image.dataobj.get_unscaled(), reference)
            np.testing.assert_allclose(image.affine[:3, 3], [1 / 32] * 3)
        for extra in ([], ["--compress"]):
            run(*files, *GRID, "--type", "u16", "-o", self.path("p.nrrd"), *extra)
            fields, data = nrrd_read(self.path("p.nrrd"))
            self.assertEqual(fields["dimension"], "4")
            self.assertEqual(fields["kinds"], "domain domain domain list")
            np.testing.assert_array_equal(data, reference)
        for name in ("p.mha", "p.mhd"):
            run(*files, *GRID, "--type", "u16", "-o", self.path(name))
            fields, data = meta_read(self.path(name))
            self.assertEqual(fields["NDims"], "4")
            np.testing.assert_array_equal(data, reference)
        done = run(*files, *GRID, "--type", "u16", "-o", self.path("p.raw"))
        shape = [int(n) for n in re.search(r"array = (\d+) x (\d+) x (\d+) x (\d+)", done.stdout).groups()]
        raw = np.fromfile(self.path("p.raw"), dtype="<u2").reshape(shape, order="F")
        np.testing.assert_array_equal(raw, reference)

    def write_obj(self, name, pieces):
        """An OBJ of the boxes' and the sphere's files, each piece (file, statements) after the lines it names."""
        offset = 0
        with open(self.path(name), "w") as out:
            for source, statements in pieces:
                with open(self.path(source)) as f:
                    lines = f.read().splitlines()
                vertices = [l for l in lines if l.startswith("v ")]
                faces = [l for l in lines if l.startswith("f ")]
                out.writelines(line + "\n" for line in statements)
                out.writelines(v + "\n" for v in vertices)
                out.writelines("f " + " ".join(str(int(i) + offset) for i in f.split()[1:]) + "\n" for f in faces)
                offset += len(vertices)

    def test_obj_split_equals_each_part_alone(self):
        sphere_obj(self.path("s.obj"), (0.25, 0.8, 0.8), 0.15)
        self.write_obj("m.obj", [("a.obj", ["o first", "usemtl red"]), ("b.obj", ["g second", "usemtl blue"]),
                                 ("s.obj", ["o third", "usemtl red"])])
        self.write_obj("red.obj", [("a.obj", []), ("s.obj", [])])
        for mode, files, names in (
                ("object", ["a.obj", "b.obj", "s.obj"], ["first", "second", "third"]),
                ("material", ["red.obj", "b.obj"], ["red", "blue"])):
            with self.subTest(mode):
                done = run(self.path("m.obj"), "--parts", mode, *GRID, "--type", "f32", "-o", self.path("split.npy"))
                alone = [self.path(files[0])] + [w for f in files[1:] for w in ("--add", self.path(f))]
                run(*alone, *GRID, "--type", "f32", "-o", self.path("alone.npy"))
                np.testing.assert_array_equal(np.load(self.path("split.npy")), np.load(self.path("alone.npy")))
                self.assertEqual(re.findall(r"part \d+ = (\S+) \(m.obj\)", done.stdout), names)
        # Faces before any statement are the file's own part, named after it.
        self.write_obj("lead.obj", [("a.obj", []), ("b.obj", ["usemtl blue"])])
        done = run(self.path("lead.obj"), "--parts", "material", *GRID, "-o", self.path("lead.npy"))
        self.assertEqual(re.findall(r"part \d+ = (\S+) \(", done.stdout), ["lead.obj", "blue"])
        self.assertEqual(np.load(self.path("lead.npy")).shape, (16, 16, 16, 2))

    def test_gltf_split_equals_each_part_alone(self):
        import base64
        import json
        import struct
        meshes, accessors, views, blob = [], [], [], b""
        for number, (lo, hi) in enumerate((self.a_box, self.b_box, ((0.1, 0.7, 0.7), (0.3, 0.9, 0.9)))):
            x0, y0, z0 = lo
            x1, y1, z1 = hi
            corners = [(x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0),
                       (x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)]
            faces = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                     1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
            positions = b"".join(struct.pack("<3f", *c) for c in corners)
            indices = struct.pack("<36I", *faces)
            for data, kind in ((positions, "VEC3"), (indices, "SCALAR")):
                views.append({"buffer": 0, "byteOffset": len(blob), "byteLength": len(data)})
                accessor = {"bufferView": len(views) - 1, "componentType": 5126 if kind == "VEC3" else 5125,
                            "count": 8 if kind == "VEC3" else 36, "type": kind}
                if kind == "VEC3":
                    accessor["min"] = [min(c[k] for c in corners) for k in range(3)]
                    accessor["max"] = [max(c[k] for c in corners) for k in range(3)]
                accessors.append(accessor)
                blob += data
            # The third box shares the first one's material and has no name.
            mesh = {"primitives": [{"attributes": {"POSITION": len(accessors) - 2}, "indices": len(accessors) - 1,
                                    "material": [0, 1, 0][number]}]}
            if number < 2:
                mesh["name"] = ["first", "second"][number]
            meshes.append(mesh)
        document = {"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0, 1, 2]}],
                    "nodes": [{"mesh": 0}, {"mesh": 1}, {"mesh": 2}], "meshes": meshes,
                    "materials": [{"name": "bone"}, {"name": "tissue"}], "accessors": accessors,
                    "bufferViews": views, "buffers": [{"byteLength": len(blob), "uri":
                    "data:application/octet-stream;base64," + base64.b64encode(blob).decode()}]}
        with open(self.path("m.gltf"), "w") as out:
            json.dump(document, out)
        box_obj(self.path("c.obj"), (0.1, 0.7, 0.7), (0.3, 0.9, 0.9))
        self.write_obj("ac.obj", [("a.obj", []), ("c.obj", [])])
        for mode, files, names in (("object", ["a.obj", "b.obj", "c.obj"], ["first", "second", "m.gltf"]),
                                   ("material", ["ac.obj", "b.obj"], ["bone", "tissue"])):
            with self.subTest(mode):
                done = run(self.path("m.gltf"), "--parts", mode, *GRID, "--type", "f32", "-o", self.path("split.npy"))
                alone = [self.path(files[0])] + [w for f in files[1:] for w in ("--add", self.path(f))]
                run(*alone, *GRID, "--type", "f32", "-o", self.path("alone.npy"))
                split = np.load(self.path("split.npy"))
                # The boxes' faces are cut along other diagonals than the OBJ files'.
                self.assertLess(np.abs(split - np.load(self.path("alone.npy"))).max(), 1e-5)
                self.assertEqual(re.findall(r"part \d+ = (\S+) \(m.gltf\)", done.stdout), names)

    def test_3mf_split_equals_each_part_alone(self):
        third = ((0.1, 0.7, 0.7), (0.3, 0.9, 0.9))
        box_obj(self.path("c.obj"), *third)
        self.write_obj("ac.obj", [("a.obj", []), ("c.obj", [])])
        threemf(self.path("m.3mf"), [(*self.a_box, "first", 0), (*self.b_box, "second", 1), (*third, "", 0)])
        for mode, files, names in (("object", ["a.obj", "b.obj", "c.obj"], ["first", "second", "m.3mf"]),
                                   ("material", ["ac.obj", "b.obj"], ["bone", "tissue"])):
            with self.subTest(mode):
                done = run(self.path("m.3mf"), "--parts", mode, *GRID, "--type", "f32", "-o", self.path("split.npy"))
                alone = [self.path(files[0])] + [w for f in files[1:] for w in ("--add", self.path(f))]
                run(*alone, *GRID, "--type", "f32", "-o", self.path("alone.npy"))
                split = np.load(self.path("split.npy"))
                # The boxes' faces are cut along other diagonals than the OBJ files'.
                self.assertLess(np.abs(split - np.load(self.path("alone.npy"))).max(), 1e-5)
                self.assertEqual(re.findall(r"part \d+ = (\S+) \(m.3mf\)", done.stdout), names)
        # A triangle's own material index outside its group is refused.
        threemf(self.path("bad.3mf"), [(*self.a_box, "first", 0)], triangle_index=5)
        done = run(self.path("bad.3mf"), "--parts", "material", *GRID, "-o", self.path("bad.npy"), status=1)
        self.assertIn("material index 5 is outside its group 1 of 2", done.stderr)
        self.assertFalse(os.path.exists(self.path("bad.npy")))

    def test_names_in_the_headers(self):
        sphere_obj(self.path("s.obj"), (0.25, 0.8, 0.8), 0.15)
        self.write_obj("m.obj", [("a.obj", ["usemtl bone \\ \"marrow\""]), ("b.obj", ["usemtl soft tissue"]),
                                 ("s.obj", ["usemtl bone \\ \"marrow\""])])
        names = ['bone \\ "marrow"', "soft tissue"]
        run(self.path("m.obj"), "--parts", "material", *GRID, "-o", self.path("m.npy"))
        reference = np.load(self.path("m.npy"))
        import json
        import nibabel
        for name in ("m.nii", "m.nii.gz"):
            run(self.path("m.obj"), "--parts", "material", *GRID, "-o", self.path(name))
            image = nibabel.load(self.path(name))
            self.assertEqual(image.header.get_intent(), ("vector", (), "parts"))
            comments = [e.get_content() for e in image.header.extensions if e.get_code() == 6]
            self.assertEqual(json.loads(comments[0].rstrip(b"\0").decode()), {"parts": names})
            np.testing.assert_array_equal(image.dataobj.get_unscaled(), reference)
        run(self.path("m.obj"), "--parts", "material", *GRID, "-o", self.path("m.nrrd"))
        fields, data = nrrd_read(self.path("m.nrrd"))
        with open(self.path("m.nrrd"), "rb") as f:
            head = f.read().split(b"\n\n")[0].decode()
        pairs = dict(line.split(":=", 1) for line in head.splitlines() if ":=" in line)
        self.assertEqual([pairs["part1"].replace("\\\\", "\\"), pairs["part2"]], names)
        np.testing.assert_array_equal(data, reference)
        # teem reads the key/value pairs as they are meant and writes them again alike.
        subprocess.run(["teem-unu", "save", "-f", "nrrd", "-e", "raw", "-i", self.path("m.nrrd"), "-o",
                        self.path("t.nrrd")], check=True, capture_output=True)
        with open(self.path("t.nrrd"), "rb") as f:
            again = f.read().split(b"\n\n")[0].decode()
        self.assertEqual([line for line in again.splitlines() if ":=" in line],
                         [line for line in head.splitlines() if ":=" in line])

    def test_labels_beyond_255_parts_are_u16(self):
        words = []
        for i in range(300):
            x, y, z = (i % 10) / 10, (i // 10 % 10) / 10, (i // 100) / 4
            box_obj(self.path("many%d.obj" % i), (x + 0.01, y + 0.01, z + 0.01), (x + 0.09, y + 0.09, z + 0.2))
            words += ["--add", self.path("many%d.obj" % i)] if i > 0 else [self.path("many0.obj")]
        run(*words, "--bounds", "0,0,0,1,1,1", "--resolution", "32", "--labels", "-o", self.path("many.npy"))
        labels = np.load(self.path("many.npy"))
        self.assertEqual(labels.dtype, np.uint16)
        self.assertEqual(len(np.unique(labels)), 301)
        # The last box, from (0.91, 0.91, 0.51) to (0.99, 0.99, 0.7), holds label 300.
        self.assertEqual(labels[30, 30, 18], 300)
        self.assertEqual(labels[30, 30, 25], 0)

    def test_every_thread_count_writes_the_same_bytes(self):
        files = [self.outer, "--add", self.inner, "--add", self.path("b.obj")]
        for words, name in ((["--type", "u16"], "p.nii.gz"), (["--labels", "--with-fraction"], "l.nrrd")):
            outputs = []
            for threads in ("1", "4"):
                path = self.path(threads + name)
                run(*files, "--bounds", "0,0,0,1,1,1", "--resolution", "64", "-j", threads, *words, "-o", path)
                with open(path, "rb") as f:
                    outputs.append(f.read())
            self.assertEqual(outputs[0], outputs[1])

    def test_report_lists_the_parts(self):
        import json
        import nibabel
        # A template whose axes are turned and sheared: its voxels are not boxes of the voxel sizes.
        affine = np.array([[0.05, 0.05, 0.0, 0.5], [-0.05, 0.05, 0.0, -0.3], [0.0, 0.01, 0.07, 0.0], [0, 0, 0, 1]])
        nibabel.save(nibabel.Nifti1Image(np.zeros((20, 20, 20), np.uint8), affine), self.path("t.nii"))
        for grid in (GRID, ["--like", self.path("t.nii")]):
            with self.subTest(grid=grid):
                run(self.outer, "--add", self.inner, *grid, "-o", self.path("p.npy"), "--report", self.path("r.json"))
                with open(self.path("r.json")) as f:
                    parts = json.load(f)["parts"]
                self.assertEqual([(p["number"], p["name"], p["source"]) for p in parts],
                                 [(1, "outer.obj", "outer.obj"), (2, "inner.obj", "inner.obj")])
                self.assertAlmostEqual(parts[0]["volume"], 0.9 * 0.84 * 0.78, places=5)
                self.assertAlmostEqual(parts[1]["volume"], 4 / 3 * math.pi * 0.29 ** 3, delta=0.01)

    def test_batch_items_take_parts(self):
        import json
        os.mkdir(self.path("set"))
        for name in ("a.obj", "b.obj"):
            os.rename(self.path(name), self.path("set/" + name))
        item = {"input": "a.obj", "output": "ab.npy", "add": ["b.obj"], "bounds": [0, 0, 0, 1, 1, 1],
                "resolution": 16, "type": "f32"}
        labels = {k: v for k, v in item.items() if k != "type"}
        labels.update(output="l.npy", labels=True)
        with open(self.path("set/items.jsonl"), "w") as out:
            out.write(json.dumps(item) + "\n" + json.dumps(labels) + "\n")
        done = run("--batch", self.path("set/items.jsonl"))
        self.assertEqual([json.loads(line)["status"] for line in done.stdout.splitlines()], ["ok", "ok"])
        run(self.path("set/a.obj"), "--add", self.path("set/b.obj"), *GRID, "--type", "f32", "-o", self.path("cli.npy"))
        np.testing.assert_array_equal(np.load(self.path("set/ab.npy")), np.load(self.path("cli.npy")))
        self.assertEqual(np.load(self.path("set/l.npy")).shape, (16, 16, 16))

    def test_refusals(self):
        for name, words in (("p.grid", []), ("p.binvox", []), ("p.ome.zarr", ["--region", "0/2"]),
                            ("p.npy", ["--preview", self.path("p.png")])):
            done = run(self.outer, "--add", self.inner, *GRID, "-o", self.path(name), *words, status=2)
            self.assertIn("solidcast: error:", done.stderr)
            self.assertFalse(os.path.exists(self.path(name)))
        done = run(self.outer, *GRID, "--parts", "colour", "-o", self.path("p.npy"), status=2)
        self.assertIn("material or object", done.stderr)
        done = run(self.outer, *GRID, "--with-fraction", "-o", self.path("p.npy"), status=2)
        self.assertIn("--labels", done.stderr)
        done = run(self.outer, "--add", self.path("missing.obj"), *GRID, "-o", self.path("p.npy"), status=1)
        self.assertIn("missing.obj", done.stderr)
        self.assertFalse(os.path.exists(self.path("p.npy")))

    def test_unit_cube_covers_every_part(self):
        # Without placement options the cube of the depth is scaled around all parts.
        run(self.path("a.obj"), "--add", self.path("b.obj"), "4", "--type", "f32", "-o", self.path("cube.npy"))
        shares = np.load(self.path("cube.npy"))
        self.assertEqual(shares.shape, (16, 16, 16, 2))
        self.assertGreater(shares[..., 1][-2, -2, -2], 0.9)
        self.assertGreater(shares[..., 0][1, 1, 1], 0.9)

    def test_parts_exactly_empty_away_and_full_inside(self):
        # A sphere, a box nested in it and a box apart, 32^3: a part's
        # channel is exactly 0 beyond the voxel its surface reaches and
        # exactly 1 where it is whole less what a later part takes.
        n = 32
        sphere = ((0.3, 0.3, 0.3), 0.22)
        nested = ((0.22, 0.24, 0.26), (0.38, 0.36, 0.35))
        apart = ((0.6, 0.55, 0.6), (0.9, 0.85, 0.8))
        sphere_obj(self.path("s.obj"), *sphere, rings=16, segments=24)
        box_obj(self.path("n.obj"), *nested)
        box_obj(self.path("p.obj"), *apart)
        parts = [self.path("s.obj"), "--add", self.path("n.obj"), "--add", self.path("p.obj")]
        grid = ["--bounds", "0,0,0,1,1,1", "--resolution", str(n), "--type", "f32"]
        run(*parts, *grid, "-o", self.path("parts.npy"))
        shares = np.load(self.path("parts.npy"))
        self.assertEqual(shares.shape, (n, n, n, 3))
        centres = (np.arange(n) + 0.5) / n
        x, y, z = np.meshgrid(centres, centres, centres, indexing="ij")
        reach = 1.0 / n  # a voxel's centre this far beyond a surface: the voxel misses it
        beyond = 0.5 * 3 ** 0.5 * reach

        def box_distance(lo, hi):
            """How far each voxel's centre lies outside the box, per axis at most (negative inside)."""
            return np.max([np.maximum(lo[k] - c, c - hi[k]) for k, c in enumerate((x, y, z))], axis=0)

        sphere_distance = np.sqrt((x - 0.3) ** 2 + (y - 0.3) ** 2 + (z - 0.3) ** 2) - sphere[1]
        nested_distance = box_distance(*nested)
        apart_distance = box_distance(*apart)
        bits = shares.view(np.uint32)
        # Away from each part: +0 to the bit.
        for channel, away in ((0, (sphere_distance > beyond) | (nested_distance < -reach)),
                              (1, nested_distance > reach / 2), (2, apart_distance > reach / 2)):
            self.assertGreater(away.sum(), 1000)
            self.assertEqual(np.count_nonzero(bits[..., channel][away]), 0, channel)
        # Deep inside: 1 exactly.
        # The sphere's facets lie up to 0.0061 inside it.
        for channel, inside in ((0, (sphere_distance < -beyond - 0.0061) & (nested_distance > reach / 2)),
                                (1, nested_distance < -reach / 2), (2, apart_distance < -reach / 2)):
            self.assertGreater(inside.sum(), 0)
            self.assertTrue(np.all(shares[..., channel][inside] == 1.0), channel)
        self.assertLessEqual(shares.astype(np.float64).sum(axis=3).max(), 1.0 + 2 ** -20)
        # Zarr writes no chunk of a part that holds none of it: one chunk
        # of 8^3 voxels a part, where the part's channel has a nonzero voxel.
        import zarr
        run(*parts, *grid, "--chunk", "8", "-o", self.path("parts.zarr"))
        store = zarr.open(self.path("parts.zarr"), mode="r")
        np.testing.assert_array_equal(store[...].view(np.uint32), bits)
        written = {name for name in os.listdir(self.path("parts.zarr")) if not name.startswith(".")}
        expected = {"%d.%d.%d.%d" % (a, b, c, k) for k in range(3) for a in range(4) for b in range(4) for c in range(4)
                    if np.any(bits[8 * a:8 * a + 8, 8 * b:8 * b + 8, 8 * c:8 * c + 8, k])}
        self.assertEqual(written, expected)
        self.assertLess(len(written), 40)  # of 192
        self.assertEqual(store.nchunks_initialized, len(written))
        # A part apart from the others is the single solid's f32 grid to
        # the bit (in the unit-cube form: in the model's units a part
        # alone sits in a cube of its own); that form's truncated bytes,
        # never made whole, stay the single solid's too.
        for form, type_name in ((["5", "0"], "f32"), (["5", "0"], "u16"), (["5", "0"], "u8")):
            with self.subTest(form=form, type=type_name):
                run(*parts, *form, "--type", type_name, "-o", self.path("form.npy"))
                run(self.path("p.obj"), *form, "--type", type_name, "-o", self.path("alone.npy"))
                together = np.load(self.path("form.npy"))[..., 2]
                alone = np.load(self.path("alone.npy"))
                self.assertEqual(together.tobytes(), alone.tobytes())
                self.assertGreater(np.count_nonzero(alone), 0)


if __name__ == "__main__":
    unittest.main()
