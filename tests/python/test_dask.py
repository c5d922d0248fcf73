# SPDX-License-Identifier: Apache-2.0
"""examples/dask_dataset.py on a LocalCluster of two worker processes on the
loopback interface: every output against the command line's single run of
the same item, the result records and the exit status.

Run by ctest with PYTHONPATH at the build directory (the module) and
SOLIDCAST_BINARY naming the command line."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BINARY = os.environ["SOLIDCAST_BINARY"]
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
EXAMPLE = os.path.join(SOURCE, "examples", "dask_dataset.py")

ITEMS = [
    ({"input": "torus.obj", "output": "a.grid", "depth": 6}, ["6"]),
    ({"input": "torus.obj", "output": "b.npy", "voxel_size": 0.04, "type": "f32"},
     ["--voxel-size", "0.04", "--type", "f32"]),
    ({"input": "torus.obj", "output": "c.nii.gz", "resolution": 48, "padding": 2},
     ["--resolution", "48", "--padding", "2"]),
    ({"input": "torus.obj", "output": "d.raw", "depth": 5, "scale": 0, "round": "nearest", "type": "u16"},
     ["5", "0", "--round", "nearest", "--type", "u16"]),
    ({"input": "torus.obj", "output": "e.vti", "depth": 5, "compress": True}, ["5", "--compress"]),
    ({"input": "torus.obj", "output": "f.binvox", "depth": 5, "threshold": 0.25}, ["5", "--threshold", "0.25"]),
]


def tree_bytes(folder):
    """Every file under folder by its relative path, with its bytes."""
    files = {}
    for here, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(here, name), "rb") as f:
                files[os.path.relpath(os.path.join(here, name), folder)] = f.read()
    return files


class DaskExample(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        shutil.copy(os.path.join(SOURCE, "examples", "torus.obj"), self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_local_cluster_outputs_equal_the_command_line(self):
        manifest = os.path.join(self.dir, "manifest.jsonl")
        with open(manifest, "w") as f:
            f.writelines(json.dumps(item) + "\n" for item, _ in ITEMS)
            f.write(json.dumps({"input": "missing.obj", "output": "m.grid", "depth": 5}) + "\n")
        run = subprocess.run([sys.executable, EXAMPLE, manifest, "--workers", "2"], cwd=self.dir,
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 1, run.stderr)
        records = {r["output"]: r for r in (json.loads(line) for line in run.stdout.splitlines())}
        self.assertEqual(sorted(records), sorted([item["output"] for item, _ in ITEMS] + ["m.grid"]))
        self.assertEqual(records["m.grid"]["status"], "refused")
        self.assertIn("missing.obj", records["m.grid"]["message"])
        for item, words in ITEMS:
            with self.subTest(item["output"]):
                self.assertEqual(records[item["output"]]["status"], "ok", records[item["output"]]["message"])
                single = "single-" + item["output"]
                cli = subprocess.run([BINARY, "torus.obj", *words, "-o", single], cwd=self.dir, capture_output=True)
                self.assertEqual(cli.returncode, 0, cli.stderr)
                with open(os.path.join(self.dir, item["output"]), "rb") as made, \
                        open(os.path.join(self.dir, single), "rb") as expected:
                    self.assertEqual(made.read(), expected.read())
        # Again: everything done is skipped.
        again = subprocess.run([sys.executable, EXAMPLE, manifest, "--workers", "2"], cwd=self.dir,
                               capture_output=True, text=True, timeout=300)
        statuses = sorted(json.loads(line)["status"] for line in again.stdout.splitlines())
        self.assertEqual(statuses, ["refused"] + ["skipped"] * len(ITEMS))

    def test_the_huge_grid_example_finds_the_tool_itself(self):
        # Without --solidcast: on PATH, or beside the module (PYTHONPATH at
        # the build folder, which holds both).
        one = subprocess.run([BINARY, "torus.obj", "6", "-o", "one.zarr", "--chunk", "8"], cwd=self.dir,
                             capture_output=True)
        self.assertEqual(one.returncode, 0, one.stderr)
        tools = os.path.join(self.dir, "tools")
        os.mkdir(tools)
        os.symlink(BINARY, os.path.join(tools, "solidcast"))
        plain = "/usr/bin:/bin"
        ways = {"on PATH": {"PATH": tools + os.pathsep + plain, "PYTHONPATH": ""},
                "beside the module": {"PATH": plain, "PYTHONPATH": os.environ["PYTHONPATH"]}}
        example = os.path.join(SOURCE, "examples", "dask_huge_grid.py")
        for way, settings in ways.items():
            with self.subTest(way):
                store = way.replace(" ", "-") + ".zarr"
                run = subprocess.run([sys.executable, example, "torus.obj", store, "--regions", "3", "--workers", "2",
                                      "--threads", "1", "--", "6", "--chunk", "8"],
                                     cwd=self.dir, capture_output=True, text=True, timeout=300,
                                     env=dict(os.environ, **settings))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(tree_bytes(os.path.join(self.dir, store)), tree_bytes(os.path.join(self.dir, "one.zarr")))

    def test_a_plain_tcp_scheduler_is_refused(self):
        with open(os.path.join(self.dir, "one.jsonl"), "w") as f:
            f.write(json.dumps(ITEMS[0][0]) + "\n")
        run = subprocess.run([sys.executable, EXAMPLE, "one.jsonl", "--scheduler", "tcp://127.0.0.1:1"],
                             cwd=self.dir, capture_output=True, text=True, timeout=60)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("tls://", run.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "a.grid")))


if __name__ == "__main__":
    unittest.main()
