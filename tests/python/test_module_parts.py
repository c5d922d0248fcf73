# SPDX-License-Identifier: Apache-2.0
"""Several parts through the Python module: add=[...], parts= and labels=
give arrays with the channel axis last, equal to the command line's npy.

Run by ctest with PYTHONPATH at the build directory and SOLIDCAST_BINARY
naming the command line."""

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

    def test_arrays_are_one_solid(self):
        with self.assertRaises(Exception):
            solidcast.voxelize(np.zeros((3, 3)), np.array([[0, 1, 2]]), add=[self.b], **GRID)


if __name__ == "__main__":
    unittest.main()
