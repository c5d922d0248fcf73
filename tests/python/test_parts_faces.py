# SPDX-License-Identifier: Apache-2.0
"""A split file's parts come of faces: a naming statement, material, mesh or
build item that no triangle follows makes no part (Maya's "g default"
before the vertices, materials never used), parts are numbered by their
first faces, and a file of no faces is one empty part as it is unsplit.
Read back with numpy and json.

Run by ctest with SOLIDCAST_BINARY naming the command line."""

import base64
import json
import struct
import unittest

import numpy as np

from parts_support import BOX_FACES, GRID, MATERIALS_3MF, TemporaryFolder, box_fractions, corners, package_3mf, run

A_BOX = ((0.1, 0.1, 0.1), (0.4, 0.6, 0.5))
B_BOX = ((0.55, 0.3, 0.2), (0.9, 0.8, 0.85))


def obj_text(lines_before, pieces, lines_after=()):
    """Both boxes' vertices after lines_before, then each piece (statements, box number) with its faces."""
    text = list(lines_before)
    text += ["v %r %r %r" % c for box in (A_BOX, B_BOX) for c in corners(*box)]
    for statements, box in pieces:
        text += statements
        text += ["f %d %d %d" % tuple(k + 1 + 8 * box for k in f) for f in BOX_FACES]
    return "\n".join(text + list(lines_after)) + "\n"


def mesh_3mf(box, own_material=None):
    """A box's <mesh>, each triangle of base material group 1's own_material-th if given."""
    own = ' pid="1" p1="%d"' % own_material if own_material is not None else ""
    vertices = "".join('<vertex x="%r" y="%r" z="%r"/>' % c for c in corners(*box))
    triangles = "".join('<triangle v1="%d" v2="%d" v3="%d"%s/>' % (*f, own) for f in BOX_FACES)
    return "<mesh><vertices>%s</vertices><triangles>%s</triangles></mesh>" % (vertices, triangles)


def gltf_file(path, materials, meshes, nodes):
    """meshes: per mesh (name, [(box or None for a point primitive, material or None)]); nodes: (name, mesh)."""
    blob, views, accessors, out_meshes = b"", [], [], []

    def add(data, accessor):
        nonlocal blob
        views.append({"buffer": 0, "byteOffset": len(blob), "byteLength": len(data)})
        accessors.append(dict(accessor, bufferView=len(views) - 1))
        blob += data
        return len(accessors) - 1

    for name, primitives in meshes:
        out = []
        for box, material in primitives:
            points = corners(*box) if box is not None else [(0.5, 0.5, 0.5)]
            position = add(b"".join(struct.pack("<3f", *c) for c in points),
                           {"componentType": 5126, "count": len(points), "type": "VEC3",
                            "min": [min(c[k] for c in points) for k in range(3)],
                            "max": [max(c[k] for c in points) for k in range(3)]})
            primitive = {"attributes": {"POSITION": position}}
            if box is not None:
                primitive["indices"] = add(struct.pack("<36I", *[k for f in BOX_FACES for k in f]),
                                           {"componentType": 5125, "count": 36, "type": "SCALAR"})
            else:
                primitive["mode"] = 0
            if material is not None:
                primitive["material"] = material
            out.append(primitive)
        out_meshes.append({"name": name, "primitives": out})
    document = {
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": list(range(len(nodes)))}],
        "nodes": [{"name": n, "mesh": m} for n, m in nodes], "meshes": out_meshes,
        "materials": [{"name": m} for m in materials], "accessors": accessors, "bufferViews": views,
        "buffers": [{"byteLength": len(blob), "uri": "data:application/octet-stream;base64," +
                     base64.b64encode(blob).decode()}]}
    with open(path, "w") as out:
        json.dump(document, out)


class PartsOfFaces(TemporaryFolder, unittest.TestCase):
    def split(self, name, mode):
        """The split's channels, its parts' names by the report, its stderr."""
        done = run(self.path(name), "--parts", mode, *GRID, "--type", "f32", "-o", self.path("out.npy"),
                   "--report", self.path("out.json"))
        with open(self.path("out.json"), encoding="utf-8") as f:
            names = [p["name"] for p in json.load(f)["parts"]]
        # One part is written as one solid is, without the channel axis.
        return np.load(self.path("out.npy")).reshape(16, 16, 16, -1), names, done.stderr

    def test_only_what_has_faces_is_a_part(self):
        a, b = box_fractions(*A_BOX), box_fractions(*B_BOX)
        # Sleeping "usemtl blue" first: numbered by its faces, after red's.
        materials = obj_text(["usemtl blue", "mtllib m.mtl"],
                             [(["usemtl ghost", "usemtl red"], 0), (["usemtl unused", "usemtl blue"], 1)],
                             ["usemtl tail"])
        cases = (
            # (label, file, text, mode, names, expected channels)
            ("Maya groups", "maya.obj", obj_text(["g default"], [(["g pCube1"], 0), (["g pCube2"], 1)]), "object",
             ["pCube1", "pCube2"], [a, b]),
            ("empty objects", "objects.obj",
             obj_text(["o camera", "o light"], [(["o empty", "o bolt"], 1), (["o nut"], 0)], ["o trailing", "g"]),
             "object", ["bolt", "nut"], [b, a]),
            ("unused materials", "materials.obj", materials, "material", ["red", "blue"], [a, b]),
            ("object statements under material", "materials.obj", materials, "object", ["materials.obj"], [a + b]),
            ("3MF object's own material unused", "own.3mf",
             (MATERIALS_3MF + '<object id="2" name="a" type="model" pid="1" pindex="0">%s</object>'
              '<object id="3" name="b" type="model">%s</object>' % (mesh_3mf(A_BOX, 1), mesh_3mf(B_BOX, 0)),
              '<item objectid="2"/><item objectid="3"/>'), "material", ["tissue", "bone"], [a, b]),
            ("3MF build item of an empty mesh", "items.3mf",
             ('<object id="2" name="hollow" type="model"><mesh><vertices/><triangles/></mesh></object>'
              '<object id="3" name="peg" type="model">%s</object>' % mesh_3mf(A_BOX),
              '<item objectid="2"/><item objectid="3"/>'), "object", ["peg"], [a]),
            ("glTF material of no triangles", "m.gltf",
             (["ghost", "red", "blue"], [("peg", [(None, 0), (A_BOX, 2), (B_BOX, 1)])], [("n", 0)]),
             "material", ["blue", "red"], [a, b]),
            ("glTF node of a mesh of no triangles", "n.gltf",
             ([], [("dots", [(None, None)]), ("peg", [(A_BOX, None)])], [("dots", 0), ("peg", 1)]),
             "object", ["peg"], [a]),
        )
        for label, name, content, mode, names, expected in cases:
            with self.subTest(label):
                if name.endswith(".obj"):
                    with open(self.path(name), "w") as out:
                        out.write(content)
                elif name.endswith(".3mf"):
                    package_3mf(self.path(name), *content)
                else:
                    gltf_file(self.path(name), *content)
                channels, got, stderr = self.split(name, mode)
                self.assertEqual(got, names)
                self.assertEqual(channels.shape, (16, 16, 16, len(names)))
                for c, fractions in enumerate(expected):
                    self.assertLess(np.abs(channels[..., c] - fractions).max(), 1e-5)
                self.assertNotIn("warning", stderr)

    def test_a_file_of_no_faces_is_one_empty_part(self):
        # As the same file unsplit: warned of, its grid empty, one channel.
        with open(self.path("none.obj"), "w") as out:
            out.write("g default\nusemtl red\no thing\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\n")
        gltf_file(self.path("none.gltf"), ["red"], [("dots", [(None, 0)])], [("dots", 0)])
        for name in ("none.obj", "none.gltf"):
            for mode in ("object", "material"):
                with self.subTest(name=name, mode=mode):
                    channels, got, stderr = self.split(name, mode)
                    self.assertEqual(got, [name])
                    self.assertEqual(channels.shape, (16, 16, 16, 1))
                    self.assertFalse(channels.any())
                    self.assertIn("solidcast: warning: %s: the model has no triangles; the grid is empty"
                                  % self.path(name), stderr)


if __name__ == "__main__":
    unittest.main()
