"""The Python module against the command line: the same grids, read back
with numpy from the command line's raw files; meshes from arrays; errors;
the GIL released; the grid handed over without a copy.

Run by ctest with PYTHONPATH at the build directory and SOLIDCAST_BINARY
naming the command line."""

import os
import shutil
import subprocess
import tempfile
import threading
import unittest

import numpy as np

import solidcast

BINARY = os.environ["SOLIDCAST_BINARY"]


def torus(major=1.0, minor=0.35, around=48, tube=24):
    """A closed torus, counter-clockwise seen from outside."""
    u = np.arange(around) * 2 * np.pi / around
    v = np.arange(tube) * 2 * np.pi / tube
    uu, vv = np.meshgrid(u, v, indexing="ij")
    r = major + minor * np.cos(vv)
    vertices = np.stack([r * np.cos(uu), r * np.sin(uu), minor * np.sin(vv)], axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(around), np.arange(tube), indexing="ij")
    a = i * tube + j
    b = ((i + 1) % around) * tube + j
    c = ((i + 1) % around) * tube + (j + 1) % tube
    d = i * tube + (j + 1) % tube
    triangles = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return vertices, triangles


def write_obj(path, vertices, triangles):
    with open(path, "w") as f:
        f.writelines("v %.9g %.9g %.9g\n" % tuple(v) for v in vertices)
        f.writelines("f %d %d %d\n" % tuple(t + 1) for t in triangles)


def write_binary_ply(path, vertices, triangles):
    """float32 vertices and int32 faces, as the arrays hold them."""
    header = ("ply\nformat binary_little_endian 1.0\nelement vertex %d\nproperty float x\nproperty float y\n"
              "property float z\nelement face %d\nproperty list uchar int vertex_indices\nend_header\n"
              % (len(vertices), len(triangles)))
    faces = np.zeros(len(triangles), dtype=[("n", "u1"), ("i", "<i4", 3)])
    faces["n"] = 3
    faces["i"] = triangles
    with open(path, "wb") as f:
        f.write(header.encode())
        f.write(np.asarray(vertices, dtype="<f4").tobytes())
        f.write(faces.tobytes())


def command_line_grid(model, args, directory, dtype):
    """The command line's raw values of model, as a[x, y, z], and its grid's counts."""
    raw = os.path.join(directory, "cli.raw")
    run = subprocess.run([BINARY, model, *args, "-o", raw, "--nrrd"], capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError(run.stderr)
    with open(os.path.join(directory, "cli.nhdr")) as f:
        sizes = next(line for line in f if line.startswith("sizes:")).split()[1:]
    nx, ny, nz = (int(s) for s in sizes)
    values = np.fromfile(raw, dtype=dtype)
    return values.reshape(nz, ny, nx).transpose(2, 1, 0)


# The module's keyword arguments and the command line's words for them.
CASES = [
    ("depth 6", dict(depth=6), ["6"], "u1"),
    ("as it stands", dict(depth=5, scale=False), ["5", "0"], "u1"),
    ("voxel size, padding, u16", dict(voxel_size=(0.05, 0.04, 0.06), padding=2, dtype="u16", round="nearest"),
     ["--voxel-size", "0.05,0.04,0.06", "--padding", "2", "--type", "u16", "--round", "nearest"], "<u2"),
    ("a region, f32", dict(resolution=40, bounds=(-0.3, -0.9, -0.2, 0.7, 0.4, 0.6), dtype="f32"),
     ["--resolution", "40", "--bounds", "-0.3,-0.9,-0.2,0.7,0.4,0.6", "--type", "f32"], "<f4"),
    ("depth beside padding", dict(depth=5, padding=1), ["5", "--padding", "1"], "u1"),
]


class Module(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.vertices, self.triangles = torus()
        self.obj = os.path.join(self.dir, "torus.obj")
        write_obj(self.obj, self.vertices, self.triangles)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_arrays_equal_the_command_line(self):
        ply = os.path.join(self.dir, "torus.ply")
        write_binary_ply(ply, self.vertices, self.triangles)
        for label, kwargs, words, dtype in CASES:
            with self.subTest(label):
                expected = command_line_grid(self.obj, words, self.dir, dtype)
                from_file = solidcast.voxelize_file(self.obj, **kwargs)
                self.assertEqual(from_file.shape, expected.shape)
                self.assertEqual(from_file.dtype, np.dtype(dtype))
                np.testing.assert_array_equal(from_file, expected)
                # The same float coordinates from arrays and from a PLY file.
                from_arrays = solidcast.voxelize(self.vertices.astype(np.float32), self.triangles, **kwargs)
                np.testing.assert_array_equal(from_arrays, command_line_grid(ply, words, self.dir, dtype))

    def test_info(self):
        grid, info = solidcast.voxelize(self.vertices, self.triangles, voxel_size=0.05, info=True)
        self.assertEqual(info["dims"], grid.shape)
        self.assertEqual(info["voxel_size"], (0.05, 0.05, 0.05))
        low = self.vertices.astype(np.float32).min(axis=0)
        np.testing.assert_allclose(info["origin"], low)
        self.assertEqual(info["triangles"], len(self.triangles))
        self.assertEqual(info["vertices"], len(self.vertices))
        # The polyhedron's volume in double: a sixth of the summed triple products.
        a, b, c = (self.vertices[self.triangles[:, k]] for k in range(3))
        volume = np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6
        self.assertAlmostEqual(info["volume"], volume, delta=1e-5 * volume)
        self.assertEqual(info["warnings"], [])
        _, turned = solidcast.voxelize(self.vertices, self.triangles[:, ::-1], 5, info=True)
        self.assertEqual(len(turned["warnings"]), 1)
        self.assertIn("inside out", turned["warnings"][0])

    def test_errors(self):
        bad = os.path.join(self.dir, "bad.obj")
        with open(bad, "w") as f:
            f.write("v 0 0 0\nv 1 nan 0\nf 1 2 1\n")
        self.assertTrue(issubclass(solidcast.Error, Exception))
        rows = [
            ("a bad file", lambda: solidcast.voxelize_file(bad, 5), "bad.obj:2: coordinate is not a number"),
            ("a missing file", lambda: solidcast.voxelize_file(os.path.join(self.dir, "none.obj"), 5), "none.obj"),
            ("no voxel size", lambda: solidcast.voxelize_file(self.obj), "the depth is missing"),
            ("depth 13", lambda: solidcast.voxelize_file(self.obj, 13), "the depth must be"),
            ("index beyond", lambda: solidcast.voxelize(self.vertices, self.triangles + 1, 5), "names vertex"),
        ]
        for label, call, message in rows:
            with self.subTest(label):
                with self.assertRaises(solidcast.Error) as caught:
                    call()
                self.assertIn(message, str(caught.exception))
        with self.assertRaises(ValueError):
            solidcast.voxelize(self.vertices[:, :2], self.triangles, 5)

    def test_not_copied(self):
        grid = solidcast.voxelize_file(self.obj, 5)
        self.assertFalse(grid.flags["OWNDATA"])
        self.assertTrue(grid.flags["F_CONTIGUOUS"])
        self.assertEqual(type(grid.base).__name__, "PyCapsule")

    def test_threads_run_while_it_works(self):
        """Other Python threads run during a call (the GIL is released), and
        calls from several threads at once give the grids of single calls."""
        single = solidcast.voxelize_file(self.obj, 7, threads=1)
        counted = [0]
        running = threading.Event()
        running.set()

        def count():
            while running.is_set():
                counted[0] += 1

        counter = threading.Thread(target=count)
        counter.start()
        results = [None] * 4
        calls = [threading.Thread(target=lambda i=i: results.__setitem__(i, solidcast.voxelize_file(
            self.obj, 7, threads=1))) for i in range(4)]
        before = counted[0]
        big = solidcast.voxelize_file(self.obj, 8, threads=1)
        during = counted[0] - before
        for call in calls:
            call.start()
        for call in calls:
            call.join()
        running.clear()
        counter.join()
        self.assertGreater(during, 1000)
        self.assertEqual(big.shape, (256, 256, 256))
        for result in results:
            np.testing.assert_array_equal(result, single)


if __name__ == "__main__":
    unittest.main()
