# SPDX-License-Identifier: Apache-2.0
"""The Python module against the command line: the same grids, read back
with numpy from the command line's raw files; meshes from arrays; errors;
the GIL released; the grid handed over without a copy; Zarr stores and
OpenVDB files written with the sparse formats' options, the command line's
bytes, read with zarr and pyopenvdb.

Run by ctest with PYTHONPATH at the build directory and SOLIDCAST_BINARY
naming the command line."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import nibabel as nib
import numpy as np
import pyopenvdb
import zarr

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


def command_line(*words):
    run = subprocess.run([BINARY, *words], capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError(run.stderr)
    return run.stdout


def store_files(store):
    """Every file of a directory store by its relative path, with its bytes."""
    files = {}
    for root, _, names in os.walk(store):
        for name in names:
            with open(os.path.join(root, name), "rb") as f:
                files[os.path.relpath(os.path.join(root, name), store)] = f.read()
    return files


def chunk_rows(store):
    """The z indices of a store's chunks (keys x.y.z)."""
    return {int(name.split(".")[2]) for name in os.listdir(store) if not name.startswith(".")}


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
        # origin is the lower corner, as it always was; centre is what a
        # NIfTI header of the same grid holds (nibabel's affine).
        self.assertEqual(info["corner"], info["origin"])
        path = os.path.join(self.dir, "info.nii")
        written = solidcast.voxelize(self.vertices, self.triangles, voxel_size=0.05, output=path)
        np.testing.assert_allclose(written["centre"], nib.load(path).affine[:3, 3], rtol=0, atol=1e-6)
        np.testing.assert_allclose(np.array(info["centre"]) - info["corner"], [0.025] * 3, rtol=1e-9)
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

    def test_repair(self):
        sound = solidcast.voxelize(self.vertices, self.triangles, 6)
        flipped = self.triangles.copy()
        flipped[::7] = flipped[::7, ::-1]
        turned = len(flipped[::7])
        grid, info = solidcast.voxelize(self.vertices, flipped, 6, info=True)
        # Turned back, a face starts at another corner: the same within a quantum.
        self.assertLessEqual(np.abs(grid.astype(int) - sound).max(), 1)
        self.assertEqual(info["repair"]["faces_flipped"], turned)
        self.assertEqual(info["repair"]["method"], "repaired")
        self.assertEqual(info["warnings"], [])
        kept, as_is = solidcast.voxelize(self.vertices, flipped, 6, repair="off", info=True)
        self.assertGreater(np.abs(kept.astype(int) - sound).max(), 100)
        self.assertIn("not closed", as_is["warnings"][0])
        self.assertEqual(as_is["repair"]["method"], "exact")
        _, closed = solidcast.voxelize(self.vertices, self.triangles, 5, info=True)
        self.assertEqual(closed["repair"]["method"], "exact")
        self.assertEqual(closed["repair"]["components"], 1)
        with self.assertRaises(solidcast.Error) as refused:
            solidcast.voxelize(self.vertices, flipped, 5, repair="maybe")
        self.assertIn("the repair must be auto or off", str(refused.exception))
        damaged = os.path.join(self.dir, "flipped.obj")
        write_obj(damaged, self.vertices, flipped)
        for repair, method in (("auto", "repaired"), ("off", "exact")):
            line = '{"input": "%s", "output": "%s", "depth": 5, "repair": "%s"}' % (
                damaged, os.path.join(self.dir, repair + ".grid"), repair)
            record = solidcast.run_item(line)
            self.assertEqual(record["status"], "ok", record["message"])
            self.assertEqual(record["repair"]["method"], method)
            self.assertEqual(record["repair"]["faces_flipped"], turned if repair == "auto" else 0)

    def test_doubles_from_a_file_arrays_and_a_batch_item_give_the_same_bytes(self):
        """In the model's units a file's decimals, float64 arrays of the same values and a manifest item all
        read the coordinates in double (correctly rounded), far from the origin too, and give one grid."""
        vertices = self.vertices * 1.37 + np.array([1000.3, -2000.7, 10.1])
        obj = os.path.join(self.dir, "far.obj")
        with open(obj, "w") as f:
            f.writelines("v %r %r %r\n" % tuple(v) for v in vertices.tolist())
            f.writelines("f %d %d %d\n" % tuple(t + 1) for t in self.triangles)
        self.assertEqual(np.loadtxt(obj, usecols=(1, 2, 3), max_rows=len(vertices)).tolist(), vertices.tolist())
        grids = {}
        for label, kwargs in (("voxel size", dict(voxel_size=0.0123)),
                              ("resolution, region", dict(resolution=70, bounds=(998.9, -2002.3, 9.5, 1001.6,
                                                                                  -1999.0, 10.6)))):
            with self.subTest(label):
                from_file = solidcast.voxelize_file(obj, **kwargs)
                from_arrays = solidcast.voxelize(vertices, self.triangles, **kwargs)
                out = os.path.join(self.dir, "item.npy")
                record = solidcast.run_item(json.dumps(dict(input=obj, output=out, **kwargs)))
                self.assertEqual(record["status"], "ok", record["message"])
                from_item = np.load(out)
                os.remove(out)
                self.assertGreater(np.count_nonzero(from_file), 1000)
                np.testing.assert_array_equal(from_arrays, from_file)
                np.testing.assert_array_equal(from_item, from_file)
                grids[label] = from_file
        # The unit-cube forms keep their own reading: float arrays are the file's there only where every
        # coordinate is a float already.
        exact = self.vertices.astype(np.float32).astype(np.float64)
        np.testing.assert_array_equal(solidcast.voxelize(exact, self.triangles, 6),
                                      solidcast.voxelize(exact.astype(np.float32), self.triangles, 6))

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
        codes = ["mesh_refused", "cannot_read_input", "bad_option", "bad_option", "mesh_refused"]
        for (label, call, message), code in zip(rows, codes):
            with self.subTest(label):
                with self.assertRaises(solidcast.Error) as caught:
                    call()
                self.assertIn(message, str(caught.exception))
                self.assertEqual(caught.exception.code, code)
                self.assertEqual(caught.exception.status, "refused")
        with self.assertRaises(ValueError):
            solidcast.voxelize(self.vertices[:, :2], self.triangles, 5)
        # A NUL would end the C string early and name another file.
        cut = os.path.join(self.dir, "cut.grid")
        for label, call in (
                ("output", lambda: solidcast.voxelize(self.vertices, self.triangles, 4, output=cut + "\0.npy")),
                ("preview", lambda: solidcast.voxelize_file(self.obj, 4, output=cut, preview=cut + "\0.png")),
                ("input", lambda: solidcast.voxelize_file(self.obj + "\0.stl", 4))):
            with self.subTest(label):
                with self.assertRaises(ValueError):
                    call()
                self.assertFalse(os.path.exists(cut))

    def test_every_option_of_the_command_line_is_a_keyword(self):
        manual = subprocess.run([BINARY, "--help"], capture_output=True, text=True, check=True).stdout
        names = {word[2:].replace("-", "_") for word in re.findall(r"--[a-z][a-z-]*", manual)}
        self.assertLessEqual(names - {"help", "version", "batch", "shard"}, set(solidcast.options))
        with self.assertRaises(TypeError):
            solidcast.voxelize_file(self.obj, 5, colour="red")
        # like= takes the template's grid, as the command line does.
        template, cli = os.path.join(self.dir, "t.nrrd"), os.path.join(self.dir, "liked.raw")
        command_line(self.obj, "--voxel-size", "0.1", "-o", template)
        command_line(self.obj, "--like", template, "-o", cli)
        grid, info = solidcast.voxelize_file(self.obj, like=template, info=True)
        np.testing.assert_array_equal(grid, np.fromfile(cli, dtype=np.uint8).reshape(info["dims"], order="F"))
        # numpy's values as Python's: arrays as lists, its integers and floats as numbers.
        listed = solidcast.voxelize_file(self.obj, resolution=10, bounds=[-1, -1, -0.3, 1, 1, 0.3], voxel_size=None)
        np.testing.assert_array_equal(
            solidcast.voxelize_file(self.obj, resolution=np.int64(10), bounds=np.array([-1, -1, -0.3, 1, 1, 0.3])), listed)
        np.testing.assert_array_equal(solidcast.voxelize_file(self.obj, voxel_size=np.array([0.2, 0.2, 0.3])),
                                      solidcast.voxelize_file(self.obj, voxel_size=(0.2, 0.2, 0.3)))
        arrays = solidcast.voxelize(self.vertices, self.triangles, like=template, sync=True, output=os.path.join(self.dir, "a.raw"))
        self.assertEqual(arrays["dims"], info["dims"])

    def test_zarr_regions_by_separate_calls_are_the_command_lines_store(self):
        options = ["--chunk", "16", "--codec", "blosc", "--type", "u16"]
        whole = os.path.join(self.dir, "cli.zarr")
        command_line(self.obj, "7", *options, "-o", whole)
        store = os.path.join(self.dir, "module.zarr")
        for i in range(3):
            info = solidcast.voxelize_file(self.obj, 7, dtype="u16", output=store, chunk=16, codec="blosc",
                                           region=(i, 3))
            self.assertEqual(info["dims"], (128, 128, 128))
            # Each call adds the chunks of its own rows along z alone: 8 rows, 3 slabs.
            end = (i + 1) * 8 // 3
            self.assertEqual(chunk_rows(store), {z for z in chunk_rows(whole) if z < end})
        expected = store_files(whole)
        self.assertGreater(len(expected), 3)
        self.assertEqual(store_files(store), expected)
        array = zarr.open(store, mode="r")
        self.assertEqual(array.chunks, (16, 16, 16))
        self.assertEqual(array.compressor.codec_id, "blosc")
        np.testing.assert_array_equal(array[...], solidcast.voxelize_file(self.obj, 7, dtype="u16"))

    def test_levels_and_regions_make_the_command_lines_image(self):
        whole = os.path.join(self.dir, "cli.ome.zarr")
        command_line(self.obj, "6", "--chunk", "8", "--levels", "3", "--type", "f32", "-o", whole)
        image = os.path.join(self.dir, "module.ome.zarr")
        for i in range(2):
            solidcast.voxelize_file(self.obj, 6, dtype="f32", output=image, chunk=8, levels=3, region=(i, 2))
        self.assertEqual(store_files(image), store_files(whole))
        group = zarr.open_group(image, mode="r")
        self.assertEqual([d["path"] for d in group.attrs["multiscales"][0]["datasets"]], ["0", "1", "2", "3"])
        # Level 1 at depth 5 is the grid of depth 5, as (z, y, x).
        np.testing.assert_array_equal(group["1"][...], solidcast.voxelize_file(self.obj, 5, dtype="f32").T)
        with self.assertRaises(solidcast.Error) as caught:
            solidcast.voxelize_file(self.obj, 6, output=image, levels=0)
        self.assertIn("the levels must be a whole number from 1 to 16, not '0'", str(caught.exception))
        with self.assertRaises(solidcast.Error) as caught:
            solidcast.voxelize_file(self.obj, 6, output=os.path.join(self.dir, "a.zarr"), levels=2)
        self.assertIn("--levels applies only to the ome.zarr and vdb formats", str(caught.exception))

    def test_vdb_with_codec_and_memory_is_the_command_lines_file(self):
        """Slabs of 128 planes: at depth 9, four; one thread's nodes take 16 MiB,
        so 30M leaves room for a slab's tree but not the whole model's."""
        cli, module = os.path.join(self.dir, "cli.vdb"), os.path.join(self.dir, "module.vdb")
        lines = command_line(self.obj, "9", "-j", "1", "--codec", "none", "--memory", "30M", "-o", cli)
        self.assertGreater(lines.count("time to create tree"), 1, lines)
        solidcast.voxelize_file(self.obj, 9, threads=1, output=module, codec="none", memory="30M")
        with open(cli, "rb") as f:
            expected = f.read()
        with open(module, "rb") as f:
            written = f.read()
        # The same but for the random UUID of the header, bytes 21 to 56.
        self.assertEqual(len(written), len(expected))
        self.assertEqual(written[:21], expected[:21])
        self.assertEqual(written[57:], expected[57:])
        grid = pyopenvdb.read(module, "density")
        voxels = np.zeros(tuple(grid.metadata["region_count"]), dtype=np.float32)
        grid.copyToArray(voxels, ijk=tuple(grid.metadata["region_first"]))
        np.testing.assert_array_equal(voxels, solidcast.voxelize_file(self.obj, 9, dtype="f32"))

    def test_sparse_options_are_refused_as_the_command_line_refuses_them(self):
        zarr_store, vdb = os.path.join(self.dir, "a.zarr"), os.path.join(self.dir, "a.vdb")
        rows = [
            ("chunk", dict(output=zarr_store, chunk=3), "the chunk side must be a whole number from 4 to 512, not '3'"),
            ("codec", dict(output=vdb, codec="zstd"), "the codec must be blosc or none for vdb, not 'zstd'"),
            ("region", dict(output=zarr_store, region=(3, 3)), "the region must be I/N"),
            ("memory", dict(output=zarr_store, memory="12Q"), "the memory must be a positive whole number"),
            ("half", dict(output=zarr_store, dtype="half"), "--type half is for the vdb format only"),
        ]
        for label, kwargs, message in rows:
            with self.subTest(label):
                with self.assertRaises(solidcast.Error) as caught:
                    solidcast.voxelize_file(self.obj, 5, **kwargs)
                self.assertIn(message, str(caught.exception))
                self.assertFalse(os.path.exists(kwargs["output"]))
        with self.assertRaises(ValueError):
            solidcast.voxelize_file(self.obj, 5, chunk=16)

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


# Run in a child of its own, so that a signal the module mishandles ends the
# child, not the tests: argv is the case, the output path (or "-") and the
# duration before Ctrl-C (seconds).
INTERRUPTED_CALL = r"""
import os, signal, sys, threading, time
sys.path.insert(0, os.environ["TESTS"])
import solidcast
from test_module import torus
case, output, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
vertices, triangles = torus(around=200, tube=100)
if case == "after":
    # A call that writes a file, then Ctrl-C and SIGTERM: Python's handlers, the caller's own among them.
    signal.signal(signal.SIGTERM, lambda number, frame: print("own SIGTERM handler"))
    solidcast.voxelize(vertices, triangles, 5, output=output)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(2)
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(0.1)
else:
    timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
    timer.daemon = True
    start = time.monotonic()
    timer.start()
    try:
        solidcast.voxelize(vertices, triangles, resolution=2048, threads=1, output=output)
        print("finished")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    finally:
        print("finally %.3f" % (time.monotonic() - start))
"""


LIMITED_CALL = r"""
import os, resource, sys, time
sys.path.insert(0, os.environ["TESTS"])
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
import solidcast
from test_module import torus
vertices, triangles = torus()
try:
    solidcast.voxelize(vertices, triangles, resolution=int(sys.argv[1]))
    print("made")
except solidcast.Error as error:
    print(error)
"""


class Memory(unittest.TestCase):
    def test_an_array_larger_than_memory_is_refused_with_the_estimate(self):
        env = dict(os.environ, TESTS=os.path.dirname(os.path.abspath(__file__)))
        run = subprocess.run([sys.executable, "-c", LIMITED_CALL, "4096"], capture_output=True, text=True, env=env,
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"a grid of 4096 x 4096 x \d+ voxels of u8 needs about [\d.]+ GiB of memory for "
                                     r"the array, but [\d.]+ GiB are available")


class Interrupts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def child(self, *args):
        env = dict(os.environ, TESTS=os.path.dirname(os.path.abspath(__file__)))
        return subprocess.run([sys.executable, "-c", INTERRUPTED_CALL, *map(str, args)], capture_output=True,
                              text=True, env=env, timeout=120)

    def test_handlers_are_the_callers_after_a_call(self):
        run = self.child("after", os.path.join(self.dir, "a.grid"), 0)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.split("\n")[:2], ["KeyboardInterrupt", "own SIGTERM handler"])

    def test_ctrl_c_stops_a_long_call(self):
        """Ctrl-C a quarter into a call: KeyboardInterrupt well before it would have ended, finally run,
        nothing left of the output."""
        for name in ("grid.zarr", "grid.vdb"):
            with self.subTest(name):
                output = os.path.join(self.dir, name)
                whole = self.child("whole", output, 1000)
                self.assertEqual(whole.returncode, 0, whole.stderr)
                seconds = float(whole.stdout.split()[-1])
                shutil.rmtree(output) if os.path.isdir(output) else os.remove(output)
                run = self.child("stopped", output, seconds / 4)
                self.assertEqual(run.returncode, 0, run.stderr)
                lines = run.stdout.split("\n")
                self.assertEqual(lines[0], "KeyboardInterrupt", run.stdout)
                self.assertLess(float(lines[1].split()[1]), seconds * 3 / 4, "whole call: %.2f s" % seconds)
                self.assertEqual(os.listdir(self.dir), [])


if __name__ == "__main__":
    unittest.main()
