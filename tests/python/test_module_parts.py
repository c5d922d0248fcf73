# SPDX-License-Identifier: Apache-2.0
"""Several parts through the Python module: add=[...], parts= and labels=
give arrays with the channel axis last, equal to the command line's npy.

Run by ctest with PYTHONPATH at the build directory and SOLIDCAST_BINARY
naming the command line."""

import json
import os
import subprocess
import tempfile
import unittest

import numpy as np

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

    def test_arrays_are_one_solid(self):
        with self.assertRaises(Exception):
            solidcast.voxelize(np.zeros((3, 3)), np.array([[0, 1, 2]]), add=[self.b], **GRID)


if __name__ == "__main__":
    unittest.main()
