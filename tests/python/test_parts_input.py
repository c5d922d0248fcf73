# SPDX-License-Identifier: Apache-2.0
"""Where several parts come from, through the command line: each part of a
split file repaired on its own and never across to another, parts far from
the origin read in double against one origin, 3MF build items and glTF
nodes as parts, files of several formats mixed, and the parts' names as
JSON and UTF-8 readers take them. Read back with numpy and json.

Run by ctest with SOLIDCAST_BINARY naming the command line."""

import base64
import json
import os
import re
import struct
import unittest

import numpy as np

from parts_support import BOX_FACES, GRID, TemporaryFolder, box_fractions, box_obj, corners, package_3mf, run


def stl_binary(path, lo, hi):
    points = corners(lo, hi)
    with open(path, "wb") as out:
        out.write(b"\0" * 80 + struct.pack("<I", len(BOX_FACES)))
        for face in BOX_FACES:
            out.write(struct.pack("<3f", 0, 0, 0))
            for k in face:
                out.write(struct.pack("<3f", *points[k]))
            out.write(b"\0\0")


def threemf(path, objects, items, unit="millimeter"):
    """objects: (id, name, box (lo, hi) or components [(object id, transform)]); items: (object id, transform)."""
    resources = []
    for number, name, shape in objects:
        if isinstance(shape, list):
            inner = "".join('<component objectid="%d"%s/>' % (o, ' transform="%s"' % t if t else "") for o, t in shape)
            body = "<components>%s</components>" % inner
        else:
            vertices = "".join('<vertex x="%r" y="%r" z="%r"/>' % c for c in corners(*shape))
            triangles = "".join('<triangle v1="%d" v2="%d" v3="%d"/>' % f for f in BOX_FACES)
            body = "<mesh><vertices>%s</vertices><triangles>%s</triangles></mesh>" % (vertices, triangles)
        resources.append('<object id="%d" name="%s" type="model">%s</object>' % (number, name, body))
    build = "".join('<item objectid="%d"%s/>' % (o, ' transform="%s"' % t if t else "") for o, t in items)
    package_3mf(path, "".join(resources), build, unit)


def gltf(path, box, nodes):
    """One box mesh named "peg", placed by each node (name or None, translation)."""
    positions = b"".join(struct.pack("<3f", *c) for c in corners(*box))
    indices = struct.pack("<36I", *[k for f in BOX_FACES for k in f])
    blob = positions + indices
    document = {
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": list(range(len(nodes)))}],
        "nodes": [dict({"mesh": 0, "translation": list(t)}, **({"name": n} if n is not None else {})) for n, t in nodes],
        "meshes": [{"name": "peg", "primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 8, "type": "VEC3",
                       "min": list(box[0]), "max": list(box[1])},
                      {"bufferView": 1, "componentType": 5125, "count": 36, "type": "SCALAR"}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": len(positions)},
                        {"buffer": 0, "byteOffset": len(positions), "byteLength": len(indices)}],
        "buffers": [{"byteLength": len(blob), "uri": "data:application/octet-stream;base64," +
                     base64.b64encode(blob).decode()}]}
    with open(path, "w") as out:
        json.dump(document, out)


def moved(box, by):
    return tuple(tuple(c + d for c, d in zip(corner, by)) for corner in box)


class PartsInput(TemporaryFolder, unittest.TestCase):
    def report(self, name):
        with open(self.path(name), encoding="utf-8") as f:
            return json.load(f)

    def test_parts_are_repaired_each_alone(self):
        # Four parts of one OBJ file: an open box (its +z side missing) that
        # touches a closed one at x = 0.45, where the two share corners; two
        # closed boxes that interpenetrate; a box with two holes that meet at
        # a corner, which stays open. Each is mended as the same mesh alone
        # (the file's vertices, the part's faces) is, and the faces the first
        # two share are not dropped as an opposite pair, as a repair across
        # both would.
        a_box, b_box = ((0.05, 0.1, 0.15), (0.45, 0.8, 0.7)), ((0.45, 0.1, 0.15), (0.9, 0.8, 0.7))
        pair = (((0.1, 0.1, 0.75), (0.5, 0.5, 0.95)), ((0.3, 0.3, 0.78), (0.7, 0.7, 0.93)))
        pinched = ((0.1, 0.83, 0.1), (0.9, 0.97, 0.6))
        b = corners(*b_box)
        vertices = corners(*a_box) + [b[1], b[2], b[5], b[6]] + corners(*pair[0]) + corners(*pair[1]) + corners(*pinched)
        b_index = [1, 8, 9, 2, 5, 10, 11, 6]  # b's -x corners are a's +x corners
        parts = {
            "open": [f for i, f in enumerate(BOX_FACES) if i not in (2, 3)],
            "closed": [tuple(b_index[k] for k in f) for f in BOX_FACES],
            "pair": [tuple(k + 12 + 8 * n for k in f) for n in (0, 1) for f in BOX_FACES],
            "pinched": [tuple(k + 28 for k in f) for i, f in enumerate(BOX_FACES) if i not in (0, 10)],
        }

        def write(name, names):
            with open(self.path(name), "w") as out:
                out.writelines("v %r %r %r\n" % c for c in vertices)
                for part in names:
                    out.write("o %s\n" % part if len(names) > 1 else "")
                    out.writelines("f %d %d %d\n" % tuple(k + 1 for k in f) for f in parts[part])

        write("touching.obj", list(parts))
        for part in parts:
            write(part + ".obj", [part])
        f32 = [*GRID, "--type", "f32"]
        done = run(self.path("touching.obj"), "--parts", "object", *f32, "-o", self.path("split.npy"),
                   "--report", self.path("split.json"))
        self.assertIn("touching.obj: part 1 (open): welded 0 vertices", done.stderr)
        split = np.load(self.path("split.npy"))
        report = self.report("split.json")
        # Where the first two touch (voxels x = 7), the later-holds rule's estimate of what they share: 8 quanta.
        away = np.ones((16, 16, 16), bool)
        away[7] = False
        for c, part in enumerate(parts):
            with self.subTest(part):
                run(self.path(part + ".obj"), *f32, "-o", self.path("one.npy"), "--report", self.path("one.json"))
                difference = np.abs(split[..., c] - np.load(self.path("one.npy")))
                self.assertLess(difference[away].max(), 1e-5)
                self.assertLess(difference.max(), 8 / 255)
                self.assertEqual(report["parts"][c]["repair"], self.report("one.json"))
        self.assertEqual([p["repair"]["method"] for p in report["parts"]], ["repaired", "exact", "repaired", "winding"])
        self.assertEqual([p["repair"]["holes_filled"] for p in report["parts"]], [1, 0, 0, 0])
        self.assertEqual((report["holes_filled"], report["method"]), (1, "winding"))
        # Against the solids themselves: the boxes exact, the pair's union within 8 quanta.
        self.assertLess(np.abs(split[..., 0] - box_fractions(*a_box))[away].max(), 1e-5)
        self.assertLess(np.abs(split[..., 1] - box_fractions(*b_box)).max(), 1e-5)
        union = box_fractions(*pair[0]) + box_fractions(*pair[1]) - box_fractions((0.3, 0.3, 0.78), (0.5, 0.5, 0.93))
        self.assertLess(np.abs(split[..., 2] - union).max(), 8 / 255)
        # An added file is mended alike.
        box_obj(self.path("b.obj"), *b_box)
        run(self.path("open.obj"), "--add", self.path("b.obj"), *f32, "-o", self.path("added.npy"))
        added = np.load(self.path("added.npy"))
        self.assertLess(np.abs(added[..., 0] - box_fractions(*a_box))[away].max(), 1e-5)
        # Left as read, the open part is warned of by its number and name.
        done = run(self.path("touching.obj"), "--parts", "object", "--repair", "off", *f32, "-o", self.path("off.npy"))
        self.assertIn("touching.obj: part 1 (open) is not closed", done.stderr)

    def test_far_from_origin_a_part_keeps_its_values(self):
        # Three formats about 1e6 from the origin: a binary STL box (its floats
        # exact), an OBJ box whose decimals no float holds there (floats are
        # 1/16 apart) and a 3MF box. Each part alone and among the others.
        far = (1e6, 2e6, -1e6)
        stl_binary(self.path("first.stl"), *moved(((0.125, 0.25, 0.5), (0.625, 0.875, 1.0)), far))
        obj_box = moved(((1.13, 0.21, 0.17), (1.71, 0.93, 0.89)), far)
        box_obj(self.path("far.obj"), *obj_box)
        threemf(self.path("far.3mf"), [(1, "third", moved(((0.2, 1.1, 0.3), (0.9, 1.6, 0.8)), far))], [(1, None)])
        grid = ["--bounds", "%r,%r,%r,%r,%r,%r" % (far[0], far[1], far[2], far[0] + 2, far[1] + 2, far[2] + 1.2),
                "--voxel-size", "0.05", "--type", "f32"]
        files = ["first.stl", "far.obj", "far.3mf"]
        run(self.path(files[0]), "--add", self.path(files[1]), "--add", self.path(files[2]), *grid,
            "-o", self.path("all.npy"))
        together = np.load(self.path("all.npy"))
        self.assertEqual(together.shape[3], 3)
        for c, name in enumerate(files):
            with self.subTest(name):
                run(self.path(name), *grid, "-o", self.path("alone.npy"))
                alone = np.load(self.path("alone.npy"))
                self.assertGreater(alone.max(), 0.99)
                self.assertLess(np.abs(together[..., c] - alone).max(), 1e-5)
        # The OBJ box where it stands, against its exact fractions along x.
        edges = far[0] + np.arange(41) * 0.05
        along = np.clip(np.minimum(edges[1:], obj_box[1][0]) - np.maximum(edges[:-1], obj_box[0][0]), 0, None) / 0.05
        self.assertLess(np.abs(together[:, 12, 12, 1] - along).max(), 1e-3)

    def test_3mf_build_items_and_glTF_nodes_are_parts(self):
        peg = ((0.0, 0.0, 0.0), (0.2, 0.3, 0.4))
        # Build items: moved, turned a quarter about z, mirrored in x; then an
        # object of two components of the peg, one part.
        items = [(2, "1 0 0 0 1 0 0 0 1 0.1 0.1 0.1"), (2, "0 1 0 -1 0 0 0 0 1 0.8 0.5 0.5"),
                 (2, "-1 0 0 0 1 0 0 0 1 0.35 0.55 0.05"), (3, None)]
        pair = [(2, "1 0 0 0 1 0 0 0 1 0.55 0.05 0.05"), (2, "1 0 0 0 1 0 0 0 1 0.55 0.05 0.5")]
        threemf(self.path("plate.3mf"), [(2, "peg", peg), (3, "pair", pair)], items)
        boxes = [((0.1, 0.1, 0.1), (0.3, 0.4, 0.5)), ((0.5, 0.5, 0.5), (0.8, 0.7, 0.9)),
                 ((0.15, 0.55, 0.05), (0.35, 0.85, 0.45))]
        expected = [box_fractions(*b) for b in boxes]
        expected.append(box_fractions((0.55, 0.05, 0.05), (0.75, 0.35, 0.45)) +
                        box_fractions((0.55, 0.05, 0.5), (0.75, 0.35, 0.9)))
        done = run(self.path("plate.3mf"), "--parts", "object", *GRID, "--type", "f32", "-o", self.path("plate.npy"),
                   "--report", self.path("plate.json"))
        plate = np.load(self.path("plate.npy"))
        self.assertEqual(plate.shape, (16, 16, 16, 4))
        for c, fractions in enumerate(expected):
            self.assertLess(np.abs(plate[..., c] - fractions).max(), 1e-5)
        self.assertEqual([p["name"] for p in self.report("plate.json")["parts"]], ["peg", "peg", "peg", "pair"])
        self.assertNotIn("warning", done.stderr)
        # glTF: one mesh placed by three nodes, the last without a name.
        gltf(self.path("pegs.gltf"), peg, [("left", (0.1, 0.1, 0.1)), ("right", (0.6, 0.6, 0.5)), (None, (0.1, 0.6, 0.5))])
        run(self.path("pegs.gltf"), "--parts", "object", *GRID, "--type", "f32", "-o", self.path("pegs.npy"),
            "--report", self.path("pegs.json"))
        pegs = np.load(self.path("pegs.npy"))
        for c, at in enumerate(((0.1, 0.1, 0.1), (0.6, 0.6, 0.5), (0.1, 0.6, 0.5))):
            self.assertLess(np.abs(pegs[..., c] - box_fractions(*moved(peg, at))).max(), 1e-5)
        self.assertEqual([p["name"] for p in self.report("pegs.json")["parts"]], ["left", "right", "peg"])
        # By material, every placement of a mesh without one is the file's part, transforms applied alike.
        for name, channels in (("plate.3mf", plate), ("pegs.gltf", pegs)):
            with self.subTest(name):
                run(self.path(name), "--parts", "material", *GRID, "--type", "f32", "-o", self.path("m.npy"),
                    "--report", self.path("m.json"))
                self.assertEqual([p["name"] for p in self.report("m.json")["parts"]], [name])
                self.assertLess(np.abs(np.load(self.path("m.npy")) - channels.sum(axis=3)).max(), 1e-5)

    def test_units_of_the_parts(self):
        # The first file's unit is the grid's; a later one that names another is warned of, and --unit rules.
        threemf(self.path("mm.3mf"), [(1, "a", ((0.1, 0.1, 0.1), (0.4, 0.4, 0.4)))], [(1, None)])
        threemf(self.path("in.3mf"), [(1, "b", ((0.5, 0.5, 0.5), (0.9, 0.9, 0.9)))], [(1, None)], unit="inch")
        box_obj(self.path("c.obj"), (0.1, 0.6, 0.1), (0.4, 0.9, 0.4))
        for words, unit, warned in (([], "mm", True), (["--unit", "m"], "m", True)):
            done = run(self.path("mm.3mf"), "--add", self.path("in.3mf"), "--add", self.path("c.obj"), *GRID, *words,
                       "-o", self.path("u.nrrd"))
            self.assertEqual(len(re.findall(r"volume = \S+ \(%s\^3\)" % unit, done.stdout)), 3)
            self.assertEqual("in.3mf: the file gives its unit as in and the first part's as mm" in done.stderr, warned)
            self.assertNotIn("c.obj: the file gives its unit", done.stderr)

    def test_3mf_material_index_outside_its_group_names_the_triangle(self):
        from test_parts import threemf as materials_3mf
        box = ((0.1, 0.1, 0.1), (0.5, 0.5, 0.5))
        for label, pindex, own, message in (
                ("triangle", 0, 5, "3MF: object 2, triangle 1: the material index 5 is outside its group 1 of "
                                   "2 materials"),
                ("object", 7, None, "3MF: object 2 (its pid and pindex): the material index 7 is outside "
                                    "its group 1 of 2 materials")):
            with self.subTest(label):
                materials_3mf(self.path("bad.3mf"), [(*box, "first", pindex)], triangle_index=own)
                done = run(self.path("bad.3mf"), "--parts", "material", *GRID, "-o", self.path("bad.npy"), status=1)
                self.assertIn("solidcast: error: %s: %s" % (self.path("bad.3mf"), message), done.stderr)
                self.assertFalse(os.path.exists(self.path("bad.npy")))

    def test_names_are_utf8(self):
        box = ((0.1, 0.1, 0.1), (0.4, 0.4, 0.4))
        box_obj(self.path("box.obj"), *box)
        with open(self.path("box.obj"), "rb") as f:
            body = f.read()
        os.mkdir(self.path("other"))
        box_obj(self.path("other/box.obj"), *moved(box, (0.5, 0, 0)))
        cases = (
            # (label, the OBJ file's naming statements before each copy of the box, --add files, names)
            ("repeated", [b"o bolt", b"o nut", b"o bolt"], [], ["bolt", "nut"]),
            ("empty", [b"usemtl", b"usemtl steel"], [], ["m.obj", "steel"]),
            # Named alike, told apart by their numbers (the keyed formats make them unique).
            ("file names", [b"o box.obj"], ["box.obj", "other/box.obj"], ["box.obj", "box.obj", "box.obj"]),
            ("not utf-8", [b"o caf\xe9", b"o \xe2\x82\xac \xc3\xa9 \xed\xa0\x80"], [],
             ["caf\ufffd", "\u20ac \u00e9 \ufffd\ufffd\ufffd"]),
            ("control", [b"o tab\there", b"o plain"], [], ["tab\ufffdhere", "plain"]),
        )
        vertices = [line for line in body.splitlines() if line.startswith(b"v ")]
        faces = [line for line in body.splitlines() if line.startswith(b"f ")]
        for label, statements, added, names in cases:
            with self.subTest(label):
                with open(self.path("m.obj"), "wb") as out:
                    for n, statement in enumerate(statements):
                        out.write(statement + b"\n")
                        out.writelines(v + b"\n" for v in vertices)
                        out.writelines(b"f " + b" ".join(b"%d" % (int(i) + 8 * n) for i in f.split()[1:]) + b"\n"
                                       for f in faces)
                mode = "material" if statements[0].startswith(b"usemtl") else "object"
                words = [w for a in added for w in ("--add", self.path(a))]
                run(self.path("m.obj"), "--parts", mode, *words, *GRID, "-o", self.path("m.nii"),
                    "--report", self.path("m.json"))
                got = [p["name"] for p in self.report("m.json")["parts"]]
                self.assertEqual(got, names)
                import nibabel
                image = nibabel.load(self.path("m.nii"))
                comments = [e.get_content() for e in image.header.extensions if e.get_code() == 6]
                self.assertEqual(json.loads(comments[0].rstrip(b"\0").decode("utf-8")), {"parts": names})
                # VTK's XML reader takes the arrays' names only as UTF-8.
                run(self.path("m.obj"), "--parts", mode, *words, *GRID, "-o", self.path("m.vti"))
                from vtkmodules.vtkIOXML import vtkXMLImageDataReader
                reader = vtkXMLImageDataReader()
                reader.SetFileName(self.path("m.vti"))
                reader.Update()
                data = reader.GetOutput().GetPointData()
                self.assertEqual(data.GetNumberOfArrays(), len(names))
                self.assertEqual(data.GetArrayName(0), names[0])


if __name__ == "__main__":
    unittest.main()
