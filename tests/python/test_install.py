# SPDX-License-Identifier: Apache-2.0
"""The two ways to install: cmake --install of the tests' build, with a
consumer project built against it (find_package, solidcast::solidcast), and
pip install of a copy of the source tree into a fresh virtual environment
of Debian's Python, the module imported from another folder and the
solidcast command run from the environment.

    test_install.py cmake   (SOLIDCAST_BUILD_DIR: the build to install)
    test_install.py pip     (DEBIAN_PYTHON: the Python to make the environment with)

Both need SOLIDCAST_SOURCE_DIR and SOLIDCAST_BINARY (the build's tool, to
compare the installed tool's bytes with)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["SOLIDCAST_SOURCE_DIR"]
BINARY = os.environ["SOLIDCAST_BINARY"]
TORUS = os.path.join(SOURCE, "examples", "torus.obj")


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as cmake_lists:
        return re.search(r"project\(solidcast\s+VERSION\s+([0-9.]+)", cmake_lists.read()).group(1)


def run(command, **kwargs):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s: status %d\n%s" % (" ".join(command), done.returncode, done.stdout[-12000:]))
    return done.stdout


class InstalledTool:
    def check_tool(self, tool, work):
        """The installed tool: its version, and the build's bytes for the torus."""
        self.assertEqual(run([tool, "--version"]).strip(), "solidcast " + project_version())
        run([tool, TORUS, "5", "-o", os.path.join(work, "installed.grid")])
        run([BINARY, TORUS, "5", "-o", os.path.join(work, "built.grid")])
        with open(os.path.join(work, "installed.grid"), "rb") as a, open(os.path.join(work, "built.grid"), "rb") as b:
            self.assertEqual(a.read(), b.read())


class CMakeInstall(unittest.TestCase, InstalledTool):
    def test_consumer_builds_against_the_package(self):
        work = tempfile.mkdtemp()
        try:
            prefix = os.path.join(work, "prefix")
            run(["cmake", "--install", os.environ["SOLIDCAST_BUILD_DIR"], "--prefix", prefix])
            files = sorted(os.path.relpath(os.path.join(d, f), prefix) for d, _, fs in os.walk(prefix) for f in fs)
            # Only the public header: the internal ones stay in the source tree.
            self.assertEqual([f for f in files if f.startswith("include")], ["include/solidcast/solidcast.h"])
            self.assertIn("bin/solidcast", files)
            self.assertTrue(any(re.match(r"lib[^/]*/libsolidcast\.a$", f) for f in files), files)
            self.assertTrue(any(f.endswith("cmake/solidcast/solidcastConfig.cmake") for f in files), files)
            self.check_tool(os.path.join(prefix, "bin", "solidcast"), work)

            consumer = os.path.join(work, "consumer-build")
            run(["cmake", "-S", os.path.join(SOURCE, "tests", "install", "consumer"), "-B", consumer,
                 "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_BUILD_TYPE=Release"])
            run(["cmake", "--build", consumer])
            # A 2 x 3 x 4 box at voxels of 1/4: 8 x 12 x 16 voxels, all full.
            found = run([os.path.join(consumer, "consumer")]).split()
            self.assertEqual(found[:4], ["dims", "8", "12", "16"])
            self.assertAlmostEqual(float(found[5]), 24.0, places=4)
            self.assertEqual(found[6:], ["full", str(8 * 12 * 16)])
        finally:
            shutil.rmtree(work, ignore_errors=True)


class PipInstall(unittest.TestCase, InstalledTool):
    def test_module_and_command_in_a_fresh_environment(self):
        work = tempfile.mkdtemp()
        try:
            # A copy of the source tree (its build folders left out): the
            # build writes its folders into it.
            source = os.path.join(work, "source")

            def ignored(folder, names):
                top = os.path.samefile(folder, SOURCE)
                return [n for n in names if n in (".git", "__pycache__") or n.endswith(".egg-info") or
                        (top and n.startswith("build"))]

            shutil.copytree(SOURCE, source, symlinks=True, ignore=ignored)
            venv = os.path.join(work, "venv")
            run([os.environ["DEBIAN_PYTHON"], "-m", "venv", "--system-site-packages", venv])
            environment = dict(os.environ)
            environment.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
            environment.pop("PYTHONPATH", None)
            python = os.path.join(venv, "bin", "python")
            run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", source], env=environment)

            elsewhere = os.path.join(work, "elsewhere")
            os.mkdir(elsewhere)
            script = ("import numpy as np, solidcast, sys\n"
                      "print(solidcast.__file__)\n"
                      "v = np.array([[0,0,0],[2,0,0],[2,3,0],[0,3,0],[0,0,4],[2,0,4],[2,3,4],[0,3,4]], 'f4')\n"
                      "t = np.array([[0,2,1],[0,3,2],[4,5,6],[4,6,7],[0,1,5],[0,5,4],[2,3,7],[2,7,6],[1,2,6],"
                      "[1,6,5],[0,4,7],[0,7,3]])\n"
                      "grid, info = solidcast.voxelize(v, t, voxel_size=0.25, info=True)\n"
                      "print(grid.shape, round(info['volume'], 4))\n")
            lines = run([python, "-c", script], cwd=elsewhere, env=environment).splitlines()
            site = run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"], cwd=elsewhere)
            self.assertEqual(os.path.dirname(lines[0]), site.strip())
            self.assertEqual(lines[1], "(8, 12, 16) 24.0")
            # The version and the type stub, beside the module and as a stub-only package.
            version = run([python, "-c", "import solidcast; print(solidcast.__version__)"], cwd=elsewhere, env=environment)
            self.assertEqual(version.strip(), project_version())
            with open(os.path.join(SOURCE, "python", "solidcast.pyi"), "rb") as stub:
                for installed in ("solidcast.pyi", os.path.join("solidcast-stubs", "__init__.pyi")):
                    with open(os.path.join(site.strip(), installed), "rb") as copy:
                        self.assertEqual(copy.read(), stub.read(), installed)
                    stub.seek(0)
            self.assertTrue(os.path.isfile(os.path.join(site.strip(), "solidcast-stubs", "py.typed")))

            tool = os.path.join(venv, "bin", "solidcast")
            self.check_tool(tool, elsewhere)
            # On the environment's PATH, as its activation puts it.
            environment["PATH"] = os.path.join(venv, "bin") + os.pathsep + "/usr/bin:/bin"
            found = run(["sh", "-c", "command -v solidcast"], env=environment).strip()
            self.assertEqual(found, tool)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    which = sys.argv.pop(1)
    suite = unittest.TestLoader().loadTestsFromTestCase(CMakeInstall if which == "cmake" else PipInstall)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
