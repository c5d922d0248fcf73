# SPDX-License-Identifier: Apache-2.0
"""Several parts through the Python module: add=[...] (files and meshes in
memory), names=, parts= and labels= give arrays with the channel axis last,
equal to the command line's npy; and what users expect of the module: its
version, path-like paths, its type stub.

Run by ctest with PYTHONPATH at the build directory and SOLIDCAST_BINARY
naming the command line."""

import ast
import json
import os
import pathlib
import re
import subprocess
import tempfile
import unittest

import numpy as np
import zarr

import solidcast
from test_parts import box_obj, sphere_obj

BINARY = os.environ["SOLIDCAST_BINARY"]
GRID = dict(bounds=[0, 0, 0, 1, 1, 1], resolution=16)


class ModuleParts(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.a = os.path.join(self.folder.name, "a.obj")
        self.b = os.path.join(self.folder.name, "b.obj")
        box_obj(self.a, (0.05, 0.05, 0.05), (0.62, 0.58, 0.66))
        sphere_obj(self.b, (0.6, 0.55, 0.5), 0.3)

    def tearDown(self):
        self.folder.cleanup()

    def cli(self, *words):
        out = os.path.join(self.folder.name, "cli.npy")
        subprocess.run([BINARY, self.a, "--add", self.b, "--bounds", "0,0,0,1,1,1", "--resolution", "16", *words,
                        "-o", out], check=True, capture_output=True)
        return np.load(out)

    def test_channels_last_as_the_command_line(self):
        shares, info = solidcast.voxelize_file(self.a, add=[self.b], type="f32", info=True, **GRID)
        self.assertEqual(shares.shape, (16, 16, 16, 2))
        self.assertEqual(info["parts"], ["a.obj", "b.obj"])
        np.testing.assert_array_equal(shares, self.cli("--type", "f32"))
        labels = solidcast.voxelize_file(self.a, add=[self.b], labels=True, with_fraction=True, **GRID)
        np.testing.assert_array_equal(labels, self.cli("--labels", "--with-fraction"))
        only = solidcast.voxelize_file(self.a, add=[self.b], labels=True, **GRID)
        self.assertEqual(only.shape, (16, 16, 16))
        first = solidcast.voxelize_file(self.a, add=[self.b], type="f32", parts_order="earlier", **GRID)
        np.testing.assert_array_equal(first, self.cli("--type", "f32", "--parts-order", "earlier"))
        self.assertFalse(np.array_equal(first, shares))

    def test_the_clients_agree_on_the_parts(self):
        # An outer box with a sphere inside it: what lies inside any part is the box's volume.
        outer = os.path.join(self.folder.name, "outer.obj")
        box_obj(outer, (0.02, 0.03, 0.04), (0.97, 0.96, 0.95))
        folder = self.folder.name
        grid = ["--bounds", "0,0,0,1,1,1", "--resolution", "16", "--type", "f32"]
        subprocess.run([BINARY, outer, "--add", self.b, *grid, "-o", os.path.join(folder, "cli.npy"), "--report",
                        os.path.join(folder, "r.json")], check=True, capture_output=True)
        with open(os.path.join(folder, "r.json")) as f:
            reported = json.load(f)["parts"]
        with open(os.path.join(folder, "items.jsonl"), "w") as out:
            out.write(json.dumps({"input": "outer.obj", "add": ["b.obj"], "output": "batch.npy", "type": "f32",
                                  "bounds": [0, 0, 0, 1, 1, 1], "resolution": 16}) + "\n")
        done = subprocess.run([BINARY, "--batch", os.path.join(folder, "items.jsonl")], check=True,
                              capture_output=True, text=True)
        line = json.loads(done.stdout)
        info = solidcast.voxelize_file(outer, add=[self.b], output=os.path.join(folder, "module.npy"), type="f32",
                                       **GRID)
        shares, memory = solidcast.voxelize_file(outer, add=[self.b], type="f32", info=True, **GRID)
        entries = [(p["number"], p["name"], p["source"], p["repair"]) for p in reported]
        self.assertEqual([e[:3] for e in entries], [(1, "outer.obj", "outer.obj"), (2, "b.obj", "b.obj")])
        for found in (line["parts"], info["parts"]):
            self.assertEqual([(p["number"], p["name"], p["source"], p["repair"]) for p in found], entries)
            for mine, theirs in zip(found, reported):
                self.assertAlmostEqual(mine["volume"], theirs["volume"], delta=1e-12 * theirs["volume"])
        # In memory the parts are named as they always were.
        self.assertEqual(memory["parts"], ["outer.obj", "b.obj"])
        # Triangles of every part; the volume what the channels hold in all.
        with open(self.b) as f:
            triangles = 12 + sum(1 for l in f if l.startswith("f "))
        held = float(np.load(os.path.join(folder, "cli.npy")).astype(np.float64).sum()) / 16 ** 3
        for found in (line, info, memory):
            self.assertEqual(found["triangles"], triangles)
            self.assertAlmostEqual(found["volume"], held, delta=1e-5)
            self.assertAlmostEqual(found["volume"], reported[0]["volume"], delta=1e-5)
        self.assertGreater(reported[1]["volume"], 0.05)
        # Crossing parts: what the channels hold, the shares where the surfaces cross included.
        for order in ("later", "earlier"):
            shares, memory = solidcast.voxelize_file(self.a, add=[self.b], type="f32", info=True, parts_order=order,
                                                     **GRID)
            written = solidcast.voxelize_file(self.a, add=[self.b], output=os.path.join(folder, "x.nii"), type="f32",
                                              parts_order=order, **GRID)
            held = float(shares.astype(np.float64).sum()) / 16 ** 3
            self.assertAlmostEqual(memory["volume"], held, delta=1e-6)
            self.assertEqual(written["volume"], memory["volume"])
            self.assertLess(memory["volume"], sum(p["volume"] for p in written["parts"]) - 0.01)

    def test_arrays_and_a_file_as_the_command_line(self):
        shares, info = solidcast.voxelize(*obj_arrays(self.a), add=[self.b], type="f32", info=True, **GRID)
        self.assertEqual(info["parts"], ["part_1", "b.obj"])
        np.testing.assert_array_equal(shares, self.cli("--type", "f32"))


def obj_arrays(path, dtype=np.float64):
    """The vertices and triangles of an OBJ file of "v X Y Z" and "f A B C" lines, as written."""
    vertices, triangles = [], []
    with open(path) as lines:
        for line in lines:
            words = line.split()
            if words[0] == "v":
                vertices.append([float(w) for w in words[1:4]])
            elif words[0] == "f":
                triangles.append([int(w) - 1 for w in words[1:4]])
    return np.array(vertices, dtype=dtype), np.array(triangles, dtype=np.int64)


class ArrayParts(unittest.TestCase):
    """Parts in memory are the parts of the same meshes in files, bit for bit."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.files = [os.path.join(self.folder.name, n) for n in ("body.obj", "ball.obj", "open.obj")]
        box_obj(self.files[0], (0.05, 0.05, 0.05), (0.62, 0.58, 0.66))
        sphere_obj(self.files[1], (0.6, 0.55, 0.5), 0.3)
        # A box with one face missing: mended within its part.
        box_obj(self.files[2], (0.3, 0.12, 0.2), (0.8, 0.45, 0.9))
        with open(self.files[2]) as box:
            lines = box.readlines()
        with open(self.files[2], "w") as box:
            box.writelines(lines[:-1])
        self.meshes = [obj_arrays(f) for f in self.files]

    def tearDown(self):
        self.folder.cleanup()

    def cli(self, *words):
        out = os.path.join(self.folder.name, "cli.npy")
        adds = [w for f in self.files[1:] for w in ("--add", f)]
        subprocess.run([BINARY, self.files[0], *adds, *words, "-o", out], check=True, capture_output=True)
        return np.load(out)

    def test_same_values_as_files(self):
        units = ["--bounds", "0,0,0,1,1,1", "--resolution", "16"]
        cases = [
            (dict(type="f32", **GRID), units + ["--type", "f32"]),
            (dict(labels=True, with_fraction=True, **GRID), units + ["--labels", "--with-fraction"]),
            (dict(type="u16", parts_order="earlier", **GRID), units + ["--type", "u16", "--parts-order", "earlier"]),
        ]
        for keywords, words in cases:
            with self.subTest(words=words):
                expected = self.cli(*words)
                first, *rest = self.meshes
                grid, info = solidcast.voxelize(*first, add=rest, info=True, **keywords)
                self.assertEqual(info["parts"], ["part_1", "part_2", "part_3"])
                np.testing.assert_array_equal(grid, expected)
                # A file first, arrays and files after it in any mix.
                mixed, info = solidcast.voxelize_file(self.files[0], add=[rest[0], self.files[2]], info=True,
                                                      **keywords)
                self.assertEqual(info["parts"], ["body.obj", "part_2", "open.obj"])
                np.testing.assert_array_equal(mixed, expected)

    def test_float32_arrays_as_binary_floats(self):
        # float32 vertices are a binary file's floats: moved onto the first part's first vertex, as an STL's are.
        first, *rest = [(v.astype(np.float32), t) for v, t in self.meshes]
        wide = solidcast.voxelize(*[a.astype(np.float64) for a in first[:1]], first[1],
                                  add=[(v.astype(np.float64), t) for v, t in rest], type="f32", **GRID)
        narrow = solidcast.voxelize(*first, add=rest, type="f32", **GRID)
        np.testing.assert_allclose(narrow, wide, atol=1e-5)

    def test_names_reach_the_outputs(self):
        first, *rest = self.meshes
        store = os.path.join(self.folder.name, "named.zarr")
        solidcast.voxelize(*first, add=rest, names=["body", None, "lid"], output=store, type="f32", **GRID)
        opened = zarr.open(store, mode="r")
        self.assertEqual(opened.attrs["parts"], ["body", "part_2", "lid"])
        np.testing.assert_array_equal(opened[...], self.cli("--bounds", "0,0,0,1,1,1", "--resolution", "16",
                                                            "--type", "f32"))
        # Names given to files replace the file names.
        _, info = solidcast.voxelize_file(self.files[0], add=self.files[1:], names=["a", "b", None], info=True,
                                          **GRID)
        self.assertEqual(info["parts"], ["a", "b", "open.obj"])

    def test_bad_parts_are_refused_naming_them(self):
        (v, t), (v2, t2) = self.meshes[:2]
        nan = v2.copy()
        nan[3, 1] = np.nan
        cases = [
            (dict(add=[(v2[:, :2], t2)]), ValueError, "add[0]: vertices must be an array (n, 3)"),
            (dict(add=[self.files[2], (v2, t2[:, :2])]), ValueError, "add[1]: triangles must be an array (m, 3)"),
            (dict(add=[(v2,)]), ValueError, "add[0]: a part is a path or a pair (vertices, triangles)"),
            (dict(add=[self.files[2], (v2, t2 + len(v2))]), solidcast.Error,
             "<arrays>: part 3 (part_3): triangle 0 names vertex"),
            (dict(add=[(v2, -t2 - 1)], names=[None, "ball"]), solidcast.Error,
             "<arrays>: part 2 (ball): triangle 0 names vertex -"),
            (dict(add=[(nan, t2)]), solidcast.Error, "<arrays>: part 2 (part_2): vertex 3 is not a finite point"),
            (dict(add=[(v2, t2)], names=["one"]), ValueError, "names is a list of one name a part"),
            (dict(add=[(v2, t2)], parts="material"), solidcast.Error, "a mesh given as arrays has none"),
        ]
        for keywords, error, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(error) as raised:
                    solidcast.voxelize(v, t, **keywords, **GRID)
                self.assertIn(message, str(raised.exception))


class Module(unittest.TestCase):
    """What Python users expect of a module: its version, paths of every kind, its type stub."""

    SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

    def test_version_is_the_header_macro(self):
        with open(os.path.join(self.SOURCE, "include", "solidcast", "solidcast.h")) as header:
            version = re.search(r'#define SOLIDCAST_VERSION_STRING "([^"]+)"', header.read()).group(1)
        self.assertEqual(solidcast.__version__, version)

    def test_every_path_keyword_takes_a_path_like(self):
        class Only:
            """An os.PathLike that is nothing else (its str is no path)."""

            def __init__(self, path):
                self.path = path

            def __fspath__(self):
                return self.path

        with tempfile.TemporaryDirectory() as folder:
            a, b = os.path.join(folder, "a.obj"), os.path.join(folder, "b.obj")
            box_obj(a, (0.1, 0.1, 0.1), (0.7, 0.6, 0.8))
            box_obj(b, (0.3, 0.2, 0.4), (0.9, 0.9, 0.9))
            like = os.path.join(folder, "like.nrrd")
            solidcast.voxelize_file(a, output=like, **GRID)
            kinds = [lambda p: p, pathlib.Path, Only, lambda p: Only(os.fsencode(p))]
            for kind in kinds:
                with self.subTest(kind=kind):
                    given = solidcast.voxelize_file(kind(a), add=[kind(b)], like=kind(like))
                    np.testing.assert_array_equal(given, solidcast.voxelize_file(a, add=[b], like=like))
                    out, report = os.path.join(folder, "out.nrrd"), os.path.join(folder, "report.json")
                    preview = os.path.join(folder, "preview.png")
                    for made in (out, report, preview):
                        if os.path.exists(made):
                            os.remove(made)
                    solidcast.voxelize_file(kind(a), output=kind(out), report=kind(report), preview=kind(preview),
                                            **GRID)
                    self.assertTrue(all(os.path.isfile(f) for f in (out, report, preview)))
                    with open(report) as text:
                        self.assertEqual(json.load(text)["method"], "exact")
                    # In memory too, beside arrays.
                    mixed = solidcast.voxelize(*obj_arrays(a), add=[kind(b)], **GRID)
                    np.testing.assert_array_equal(mixed, solidcast.voxelize_file(a, add=[b], **GRID))

    def test_stub_lists_every_keyword(self):
        with open(os.path.join(self.SOURCE, "python", "solidcast.pyi")) as stub:
            tree = ast.parse(stub.read())
        functions = {}
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                functions.setdefault(node.name, []).append(node)
        self.assertEqual(sorted(functions), ["run_item", "voxelize", "voxelize_file"])
        # The keywords every function shares are the fields of one typed dict.
        shared = {}
        for node in tree.body:
            if isinstance(node, ast.ClassDef):
                shared[node.name] = {f.target.id for f in node.body if isinstance(f, ast.AnnAssign)}
        wanted = set(solidcast.options) - {"depth"} | {"dtype", "info", "names"}
        for name in ("voxelize", "voxelize_file"):
            for overload in functions[name]:
                keywords = {a.arg for a in overload.args.kwonlyargs}
                rest = overload.args.kwarg
                if rest is not None:
                    self.assertEqual(ast.unparse(rest.annotation), "Unpack[Options]", name)
                    self.assertTrue(keywords.isdisjoint(shared["Options"]), name)
                    keywords |= shared["Options"]
                self.assertEqual(keywords, wanted, name)
                self.assertEqual(overload.args.args[-1].arg, "depth")
        names = {t.id for node in tree.body if isinstance(node, ast.AnnAssign) for t in [node.target]}
        self.assertTrue({"__version__", "formats", "options"} <= names)


if __name__ == "__main__":
    unittest.main()
