# SPDX-License-Identifier: Apache-2.0
"""Batch runs through the command line: result lines read with Python's
json, outputs compared byte for byte with single runs of the same options,
statuses, kill and resume, shards.

Run by ctest with SOLIDCAST_BINARY naming the command line."""

import json
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ["SOLIDCAST_BINARY"]
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def sphere_obj(path, rings, segments, radius=1.0):
    import math
    vertices = [(0.0, 0.0, radius)]
    for i in range(1, rings):
        t = math.pi * i / rings
        for j in range(segments):
            p = 2 * math.pi * j / segments
            vertices.append((radius * math.sin(t) * math.cos(p), radius * math.sin(t) * math.sin(p),
                             radius * math.cos(t)))
    vertices.append((0.0, 0.0, -radius))
    faces = []
    last = len(vertices) - 1
    for j in range(segments):
        faces.append((0, 1 + j, 1 + (j + 1) % segments))
    for i in range(rings - 2):
        for j in range(segments):
            a = 1 + i * segments + j
            b = 1 + i * segments + (j + 1) % segments
            faces.append((a, a + segments, b + segments))
            faces.append((a, b + segments, b))
    for j in range(segments):
        a = 1 + (rings - 2) * segments
        faces.append((a + j, last, a + (j + 1) % segments))
    with open(path, "w") as f:
        f.writelines("v %.9g %.9g %.9g\n" % v for v in vertices)
        f.writelines("f %d %d %d\n" % (a + 1, b + 1, c + 1) for a, b, c in faces)


def words_of(item):
    """The command line of a manifest item, as the batch mode spells it."""
    words = [item["input"]]
    if "depth" in item:
        words.append(str(item["depth"]))
    for name, value in item.items():
        if name in ("input", "output", "depth"):
            continue
        option = "--" + name.replace("_", "-")
        if value is True:
            words.append(option)
        elif isinstance(value, list):
            words += [option, ",".join(str(v) for v in value)]
        elif value is not False and value is not None:
            words += [option, str(value)]
    return words + ["-o", item["output"]]


class Batch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        shutil.copy(os.path.join(SOURCE, "examples", "torus.obj"), self.dir)
        sphere_obj(os.path.join(self.dir, "sphere.obj"), 60, 120)
        with open(os.path.join(self.dir, "bad.obj"), "w") as f:
            f.write("v 0 0 0\nv 1 nan 0\nf 1 2 1\n")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_batch(self, manifest_lines, *args, env=None, limits=None):
        manifest = os.path.join(self.dir, "manifest.jsonl")
        with open(manifest, "w") as f:
            f.writelines(line + "\n" for line in manifest_lines)
        run = subprocess.run([BINARY, "--batch", manifest, *args], cwd=self.dir, capture_output=True, text=True,
                             env=env, preexec_fn=limits)
        results = [json.loads(line) for line in run.stdout.splitlines()]
        return run, results

    def single(self, item, name):
        """The single run of an item's options, its output renamed."""
        single = dict(item, output=name)
        run = subprocess.run([BINARY, *words_of(single)], cwd=self.dir, capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def test_statuses_and_result_lines(self):
        good = [
            {"input": "torus.obj", "output": "a.grid", "depth": 6},
            {"input": "sphere.obj", "output": "b.npy", "voxel_size": 0.05, "type": "f32"},
            {"input": "torus.obj", "output": "c.nrrd", "resolution": 30, "bounds": [-1, -1, -0.2, 1, 1, 0.2],
             "compress": True},
            {"input": "sphere.obj", "output": "d.raw", "depth": 5, "nrrd": True, "round": "nearest", "type": "u16"},
        ]
        bad = [
            ({"input": "missing.obj", "output": "m.grid", "depth": 5}, "missing.obj"),
            ({"input": "bad.obj", "output": "bad.grid", "depth": 5}, "not a number"),
            ({"input": "torus.obj", "output": "e.grid", "depth": 13}, "depth"),
            ({"input": "torus.obj", "output": "f.grid", "resolutoin": 30}, 'did you mean "resolution"?'),
            ({"input": "no-output.obj", "depth": 5}, "\"output\""),
        ]
        lines = [json.dumps(item) for item in good] + [json.dumps(item) for item, _ in bad] + ["not json", ""]
        run, results = self.run_batch(lines, "-j", "4")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(len(results), len(good) + len(bad) + 1)  # the blank line is no item
        by_output = {r["output"]: r for r in results}
        by_input = {r["input"]: r for r in results}
        for item in good:
            with self.subTest(item["output"]):
                result = by_output[item["output"]]
                self.assertEqual(result["status"], "ok", result["message"])
                self.assertEqual(result["input"], item["input"])
                for key in ("triangles", "volume", "dims", "origin", "corner", "centre", "voxel_size", "seconds"):
                    self.assertIsNotNone(result[key])
                # origin: the lower corner, as it always was; centre: voxel 0's.
                self.assertEqual(result["corner"], result["origin"])
                for axis in range(3):
                    self.assertAlmostEqual(result["centre"][axis],
                                           result["corner"][axis] + result["voxel_size"][axis] / 2, delta=1e-12)
                with open(os.path.join(self.dir, item["output"]), "rb") as f:
                    made = f.read()
                self.assertEqual(made, self.single(item, "single-" + item["output"]))
        self.assertEqual(by_output["a.grid"]["dims"], [64, 64, 64])
        # The centre is the origin of the images' headers: the NRRD's space origin.
        with open(os.path.join(self.dir, "c.nrrd"), "rb") as f:
            header = f.read().split(b"\n\n", 1)[0].decode()
        space_origin = [l for l in header.splitlines() if l.startswith("space origin:")][0]
        self.assertEqual([float(v) for v in space_origin.split("(")[1].rstrip(")").split(",")],
                         by_output["c.nrrd"]["centre"])
        self.assertEqual(by_output["a.grid"]["triangles"], 4096)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "d.nhdr")))
        for item, message in bad:
            with self.subTest(item.get("output")):
                result = by_input[item["input"]] if "output" not in item else by_output[item["output"]]
                self.assertEqual(result["status"], "refused")
                self.assertIn(message, result["message"])
                self.assertIsNone(result["dims"])
                self.assertFalse(os.path.exists(os.path.join(self.dir, item.get("output", "none"))))
        self.assertIn("line 10 of the manifest", by_input[""]["message"])
        # Run again: the finished items are skipped, the refused refused again.
        run, again = self.run_batch(lines, "-j", "4")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(sorted(r["status"] for r in again if r["output"] in by_output and
                                by_output[r["output"]]["status"] == "ok"), ["skipped"] * len(good))

    def test_an_image_of_levels(self):
        item = {"input": "torus.obj", "output": "image.ome.zarr", "depth": 6, "levels": 2, "chunk": 16}
        run, results = self.run_batch([json.dumps(item)])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(results[0]["status"], "ok", results[0]["message"])
        single = dict(item, output="single.ome.zarr")
        self.assertEqual(subprocess.run([BINARY, *words_of(single)], cwd=self.dir, capture_output=True).returncode, 0)
        made = self.store_files("image.ome.zarr")
        self.assertIn("2/.zarray", made)
        self.assertEqual(made, self.store_files("single.ome.zarr"))

    def store_files(self, root):
        found = {}
        for at, _, names in os.walk(os.path.join(self.dir, root)):
            for name in names:
                with open(os.path.join(at, name), "rb") as f:
                    found[os.path.relpath(os.path.join(at, name), os.path.join(self.dir, root))] = f.read()
        return found

    def test_whole_stores_are_skipped_and_unfinished_ones_run(self):
        """A store under its own name is whole (a store is renamed into place complete, a region's
        store gets its metadata once every region is in) and is skipped when run again; one that a
        region's run left, or a killed run's temporary beside it, is no store yet."""
        items = [{"input": "torus.obj", "output": "a.zarr", "depth": 5, "chunk": 16},
                 {"input": "torus.obj", "output": "b.ome.zarr", "depth": 5, "chunk": 8, "levels": 1},
                 {"input": "torus.obj", "output": "c.zarr", "depth": 5, "chunk": 8, "region": "1/2"},
                 {"input": "sphere.obj", "output": "d.zarr", "depth": 5, "chunk": 8}]

        def run_region(item, region):
            run = subprocess.run([BINARY, *words_of(dict(item, region=region))], cwd=self.dir, capture_output=True)
            self.assertEqual(run.returncode, 0, run.stderr)
        # c.zarr: both regions in, by other processes; d.zarr: what one region
        # of two leaves, chunks and no metadata.
        run_region(items[2], "0/2")
        run_region(items[2], "1/2")
        run_region(items[3], "0/2")
        self.assertNotIn(".zarray", os.listdir(os.path.join(self.dir, "d.zarr")))
        lines = [json.dumps(i) for i in items]
        run, results = self.run_batch(lines, "-j", "2")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual({r["output"]: r["status"] for r in results},
                         {"a.zarr": "ok", "b.ome.zarr": "ok", "c.zarr": "skipped", "d.zarr": "ok"}, run.stderr)
        self.assertEqual(self.store_files("d.zarr"), self.single_store(items[3], "single-d.zarr"))
        stores = ["a.zarr", "b.ome.zarr", "c.zarr", "d.zarr"]
        before = {name: (os.stat(os.path.join(self.dir, name)).st_ino, self.store_files(name)) for name in stores}
        self.assertIn(".zarray", before["c.zarr"][1])
        run, results = self.run_batch(lines, "-j", "2")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([r["status"] for r in results], ["skipped"] * len(items))
        for name in stores:
            self.assertEqual((os.stat(os.path.join(self.dir, name)).st_ino, self.store_files(name)), before[name],
                             name)
        # A store removed is made again; a killed run's temporary beside it is no store.
        shutil.rmtree(os.path.join(self.dir, "a.zarr"))
        large = {"input": "sphere.obj", "output": "e.zarr", "depth": 8, "chunk": 8}
        manifest = os.path.join(self.dir, "manifest.jsonl")
        with open(manifest, "w") as f:
            f.write(json.dumps(large) + "\n")
        batch = subprocess.Popen([BINARY, "--batch", manifest, "-j", "1"], cwd=self.dir,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        batch.send_signal(signal.SIGKILL)
        batch.wait()
        whole = os.path.exists(os.path.join(self.dir, "e.zarr"))
        run, results = self.run_batch(lines + [json.dumps(large)], "-j", "2")
        self.assertEqual(run.returncode, 0, run.stderr)
        statuses = {r["output"]: r["status"] for r in results}
        self.assertEqual(statuses["a.zarr"], "ok")
        self.assertEqual(statuses["e.zarr"], "skipped" if whole else "ok")
        self.assertEqual(self.store_files("e.zarr"), self.single_store(large, "single-e.zarr"))
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".partial")], [])

    def single_store(self, item, name):
        """The files of the single run's store of an item's options."""
        run = subprocess.run([BINARY, *words_of(dict(item, output=name))], cwd=self.dir, capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        return self.store_files(name)

    def test_failure_that_may_pass(self):
        """A file-size limit stops the large output: status 75, the small one done."""
        items = [{"input": "torus.obj", "output": "small.grid", "depth": 4},
                 {"input": "torus.obj", "output": "large.grid", "depth": 7}]

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (200000, 200000))

        run, results = self.run_batch([json.dumps(i) for i in items], limits=limit)
        self.assertEqual(run.returncode, 75, run.stderr)
        statuses = {r["output"]: r["status"] for r in results}
        self.assertEqual(statuses, {"small.grid": "ok", "large.grid": "failed"})
        self.assertFalse(os.path.exists(os.path.join(self.dir, "large.grid")))
        # Without the limit the same batch finishes.
        run, results = self.run_batch([json.dumps(i) for i in items])
        self.assertEqual(run.returncode, 0)
        self.assertEqual({r["output"]: r["status"] for r in results}, {"small.grid": "skipped", "large.grid": "ok"})

    def test_killed_and_run_again(self):
        items = [{"input": "sphere.obj" if i % 2 else "torus.obj", "output": "out%02d.grid" % i, "depth": 7 + i % 2}
                 for i in range(24)]
        manifest = os.path.join(self.dir, "manifest.jsonl")
        with open(manifest, "w") as f:
            f.writelines(json.dumps(i) + "\n" for i in items)
        for delay in (0.05, 0.3):
            batch = subprocess.Popen([BINARY, "--batch", manifest, "-j", "2"], cwd=self.dir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(delay)
            batch.send_signal(signal.SIGKILL)
            batch.wait()
        # Killed before the end: some outputs are still to be made.
        self.assertLess(sum(os.path.exists(os.path.join(self.dir, i["output"])) for i in items), len(items))
        run = subprocess.run([BINARY, "--batch", manifest], cwd=self.dir, capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        results = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual(sorted(r["output"] for r in results), [i["output"] for i in items])
        self.assertTrue(all(r["status"] in ("ok", "skipped") for r in results))
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".partial")], [])
        expected = {7: self.single(items[0], "single7.grid"), 8: self.single(items[1], "single8.grid")}
        for item in items:
            with open(os.path.join(self.dir, item["output"]), "rb") as f:
                self.assertEqual(f.read(), expected[item["depth"]], item["output"])

    def test_shards_cover_the_manifest_once(self):
        items = [{"input": "torus.obj", "output": "s%02d.grid" % i, "depth": 3} for i in range(11)]
        lines = [json.dumps(i) for i in items]
        for label, shards in (("--shard", [["--shard", "%d/3" % i] for i in range(3)]),
                              ("Slurm", [{"SLURM_ARRAY_TASK_ID": str(i + 5), "SLURM_ARRAY_TASK_MIN": "5",
                                          "SLURM_ARRAY_TASK_COUNT": "4"} for i in range(4)])):
            with self.subTest(label):
                for name in os.listdir(self.dir):
                    if name.startswith("s") and name.endswith(".grid"):
                        os.remove(os.path.join(self.dir, name))
                taken = []
                for shard in shards:
                    if isinstance(shard, dict):
                        run, results = self.run_batch(lines, env=dict(os.environ, **shard))
                    else:
                        run, results = self.run_batch(lines, *shard)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertTrue(all(r["status"] == "ok" for r in results))
                    taken += [r["output"] for r in results]
                self.assertEqual(sorted(taken), [i["output"] for i in items])
        run, _ = self.run_batch(lines, "--shard", "3/3")
        self.assertEqual(run.returncode, 2)

    def test_slurm_array_script(self):
        """examples/slurm_array.sh for each task of an array of three covers the manifest once."""
        items = [{"input": "torus.obj", "output": "slurm%02d.grid" % i, "depth": 3} for i in range(7)]
        manifest = os.path.join(self.dir, "manifest.jsonl")
        with open(manifest, "w") as f:
            f.writelines(json.dumps(i) + "\n" for i in items)
        taken = []
        for task in range(3):
            env = dict(os.environ, SOLIDCAST=BINARY, SLURM_ARRAY_JOB_ID="42", SLURM_ARRAY_TASK_ID=str(task),
                       SLURM_ARRAY_TASK_MIN="0", SLURM_ARRAY_TASK_COUNT="3", SLURM_CPUS_PER_TASK="2")
            run = subprocess.run(["bash", os.path.join(SOURCE, "examples", "slurm_array.sh"), manifest, "results"],
                                 cwd=self.dir, env=env, capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(os.path.join(self.dir, "results", "results-42_%d.jsonl" % task)) as f:
                taken += [json.loads(line)["output"] for line in f]
        self.assertEqual(sorted(taken), [i["output"] for i in items])

    def test_items_that_collide_or_make_no_grid(self):
        """A later item writing an earlier one's file, however spelled, is refused, naming the earlier
        line; so is an item whose words spell --help or --version."""
        os.mkdir(os.path.join(self.dir, "sub"))
        items = [
            {"input": "torus.obj", "output": "same.grid", "depth": 5},
            {"input": "sphere.obj", "output": "./sub/../same.grid", "depth": 5},
            {"input": "torus.obj", "output": "x.raw", "depth": 4, "nrrd": True},
            {"input": "sphere.obj", "output": "x.nhdr", "format": "raw", "depth": 4},
            {"input": "torus.obj", "output": "p.grid", "depth": 4, "preview": "shown.png"},
            {"input": "sphere.obj", "output": "shown.png", "format": "raw", "depth": 4},
            {"input": "--help", "output": "help.grid"},
            {"input": "--version", "output": "version.grid", "depth": 5},
            {"input": "torus.obj", "output": "depth.grid", "depth": "--help"},
        ]
        expected = ["ok", "refused", "ok", "refused", "ok", "refused", "refused", "refused", "refused"]
        earlier = {1: "line 1 ", 3: "line 3 ", 5: "line 5 "}
        for attempt in range(3):  # the same verdicts every time, whichever item runs first
            for name in ("same.grid", "x.raw", "x.nhdr", "p.grid", "shown.png"):
                if os.path.exists(os.path.join(self.dir, name)):
                    os.remove(os.path.join(self.dir, name))
            run, results = self.run_batch([json.dumps(i) for i in items], "-j", "4")
            self.assertEqual(run.returncode, 1, run.stderr)
            by_output = {r["output"]: r for r in results}
            for i, item in enumerate(items):
                with self.subTest(attempt=attempt, item=item["output"]):
                    result = by_output[item["output"]]
                    self.assertEqual(result["status"], expected[i], result["message"])
                    if i in earlier:
                        self.assertIn(earlier[i], result["message"])
            for name in ("help.grid", "version.grid", "depth.grid"):
                self.assertFalse(os.path.exists(os.path.join(self.dir, name)))
            self.assertIn("an option", by_output["help.grid"]["message"])
            with open(os.path.join(self.dir, "same.grid"), "rb") as f:
                self.assertEqual(f.read(), self.single(items[0], "single-same.grid"))

    def test_manifest_bytes_reach_the_log_escaped(self):
        """Control bytes of a manifest's paths are shown as \\xHH in the log, never raw."""
        item = {"input": "\u001b]0;owned\u0007\u001b[2Jmissing.obj", "output": "e.grid", "depth": 5}
        run, results = self.run_batch([json.dumps(item)])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(results[0]["status"], "refused")
        self.assertNotIn("\x1b", run.stderr)
        self.assertNotIn("\x07", run.stderr)
        self.assertIn("\\x1B]0;owned\\x07\\x1B[2Jmissing.obj", run.stderr)

    def test_standard_input_and_nothing_else_on_stdout(self):
        item = json.dumps({"input": "torus.obj", "output": "in.grid", "depth": 5})
        run = subprocess.run([BINARY, "--batch", "-"], cwd=self.dir, input=item + "\n", capture_output=True,
                             text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        self.assertEqual(len(lines), 1)
        self.assertEqual(json.loads(lines[0])["status"], "ok")

    def test_manifests_as_data_sets_write_them(self):
        """Whole-valued floats, members that are no options passed through, misspelt options refused."""
        meta = {"source": "scan 12", "sizes": [1, 2.5], "checked": None}
        items = [
            # What json.dumps writes for whole floats.
            ({"input": "torus.obj", "output": "w.grid", "depth": 6.0, "label": "ring", "split": "train",
              "sha256": "9f86d081", "meta": meta}, {"input": "torus.obj", "output": "w.grid", "depth": 6}),
            ({"input": "sphere.obj", "output": "p.npy", "voxel_size": 0.1, "padding": 2.0, "threads": 1.0,
              "label": "ball"}, {"input": "sphere.obj", "output": "p.npy", "voxel_size": 0.1, "padding": 2}),
            ({"input": "torus.obj", "output": "s.grid", "depth": 5, "scale": 0.0, "split": "test"},
             {"input": "torus.obj", "output": "s.grid", "depth": 5}),
        ]
        refused = [
            ({"input": "torus.obj", "output": "r1.grid", "depth": 5, "paddng": 2}, 'did you mean "padding"?'),
            ({"input": "torus.obj", "output": "r2.grid", "Depth": 5}, 'did you mean "depth"?'),
            ({"input": "torus.obj", "output": "r3.grid", "depth": 5, "voxel-sise": 0.1},
             'did you mean "voxel_size"?'),
            ({"input": "torus.obj", "output": "r4.grid", "depth": 5, "tpye": "u16"}, 'did you mean "type"?'),
            ({"input": "torus.obj", "ouput": "r5.grid", "depth": 5}, 'did you mean "output"?'),
            ({"input": "torus.obj", "output": "r6.grid", "depth": 5.5}, "whole number"),
            ({"input": "torus.obj", "output": "r7.grid", "depth": 5, "volume": 12.5}, "result record"),
            ({"input": "torus.obj", "output": "r8.grid", "depth": 5, "bounds": [[0, 0, 0], [1, 1, 1]]}, "nested"),
        ]
        run, results = self.run_batch([json.dumps(item) for item, _ in items] +
                                      [json.dumps(item) for item, _ in refused])
        self.assertEqual(run.returncode, 1, run.stderr)
        by_output = {r["output"]: r for r in results if "output" in r}
        for item, spelled in items:
            with self.subTest(item["output"]):
                record = by_output[item["output"]]
                self.assertEqual(record["status"], "ok", record["message"])
                # The item's own members come back as it gave them.
                own = {k: v for k, v in item.items() if k in ("label", "split", "sha256", "meta")}
                self.assertEqual({k: record[k] for k in own}, own)
                with open(os.path.join(self.dir, item["output"]), "rb") as f:
                    made = f.read()
                if item.get("scale") == 0.0:
                    single = subprocess.run([BINARY, "torus.obj", "5", "0", "-o", "single-s.grid"], cwd=self.dir)
                    self.assertEqual(single.returncode, 0)
                    with open(os.path.join(self.dir, "single-s.grid"), "rb") as f:
                        self.assertEqual(made, f.read())
                else:
                    self.assertEqual(made, self.single(spelled, "single-" + item["output"]))
        self.assertEqual(by_output["w.grid"]["dims"], [64, 64, 64])
        # One warning for the whole batch, naming every such member once.
        warnings = [line for line in run.stderr.splitlines() if "passed through" in line]
        self.assertEqual(len(warnings), 1, run.stderr)
        for name in ("label", "split", "sha256", "meta"):
            self.assertEqual(warnings[0].count('"%s"' % name), 1, warnings[0])
        for item, message in refused:
            with self.subTest(message):
                # An item without "output" has none in its record.
                record = [r for r in results if r["output"] == item.get("output", "")][0]
                self.assertEqual(record["status"], "refused")
                self.assertIn(message, record["message"])
                self.assertFalse(os.path.exists(os.path.join(self.dir, item.get("output", "none"))))

    def test_paths_are_relative_to_the_manifests_folder(self):
        data = os.path.join(self.dir, "set")
        os.makedirs(os.path.join(data, "meshes"))
        os.makedirs(os.path.join(data, "grids"))
        shutil.copy(os.path.join(self.dir, "torus.obj"), os.path.join(data, "meshes"))
        template = os.path.join(data, "grids", "like.nhdr")
        with open(template, "w") as f:
            f.write("NRRD0004\ntype: uchar\ndimension: 3\nsizes: 20 20 8\nspace dimension: 3\n"
                    "space directions: (0.15,0,0) (0,0.15,0) (0,0,0.1)\nspace origin: (-1.5,-1.5,-0.4)\n"
                    "encoding: raw\ndata file: like.raw\n")
        items = [
            {"input": "meshes/torus.obj", "output": "grids/a.grid", "depth": 5, "preview": "grids/a.png"},
            {"input": "meshes/torus.obj", "output": "grids/b.npy", "like": "grids/like.nhdr"},
            {"input": os.path.join(data, "meshes", "torus.obj"), "output": os.path.join(self.dir, "c.grid"),
             "depth": 4},
        ]
        with open(os.path.join(data, "manifest.jsonl"), "w") as f:
            f.writelines(json.dumps(item) + "\n" for item in items)
        run = subprocess.run([BINARY, "--batch", os.path.join("set", "manifest.jsonl")], cwd=self.dir,
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        records = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual(sorted(r["status"] for r in records), ["ok"] * 3, run.stdout)
        # The records name the paths as the manifest gives them.
        self.assertEqual(sorted(r["output"] for r in records), sorted(item["output"] for item in items))
        for name in ("a.grid", "a.png", "b.npy"):
            self.assertTrue(os.path.exists(os.path.join(data, "grids", name)), name)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "c.grid")))
        self.assertEqual([r["dims"] for r in records if r["output"] == "grids/b.npy"], [[20, 20, 8]])
        # From standard input, paths are the working directory's.
        line = json.dumps({"input": "set/meshes/torus.obj", "output": "set/grids/d.grid", "depth": 4})
        run = subprocess.run([BINARY, "--batch", "-"], cwd=self.dir, input=line + "\n", capture_output=True,
                             text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(os.path.exists(os.path.join(data, "grids", "d.grid")))


if __name__ == "__main__":
    unittest.main()
