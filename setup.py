# SPDX-License-Identifier: Apache-2.0
"""pip install .: the Python module and the solidcast command, built by CMake.

The module (solidcast.cpython-*.so) and its type stub go to site-packages
and the tool to the environment's bin folder. CMake configures for the Python that runs
pip; CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (default: every
processor) and SOLIDCAST_CMAKE_ARGS adds options to the configure step.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
# Relative to ROOT: data_files names the tool by this path.
CMAKE_BUILD = os.path.join("build-python", "cmake")


def project_version():
    """The version of CMakeLists.txt's project(), the one source of it."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake_lists:
        found = re.search(r"project\(solidcast\s+VERSION\s+([0-9.]+)", cmake_lists.read())
    if found is None:
        raise RuntimeError("CMakeLists.txt names no project version")
    return found.group(1)


class CMakeBuild(build_ext):
    """Builds the module and the tool in one CMake build, then puts the module where setuptools expects it."""

    def build_extension(self, ext):
        build = os.path.join(ROOT, CMAKE_BUILD)
        os.makedirs(build, exist_ok=True)
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DSOLIDCAST_TESTS=OFF",
                     "-DSOLIDCAST_BENCH=OFF", "-DSOLIDCAST_PYTHON_MODULE=ON", "-DPython3_EXECUTABLE=" + sys.executable]
        configure += shlex.split(os.environ.get("SOLIDCAST_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        command = ["cmake", "--build", build, "--target", "solidcast", "solidcast_python"]
        if not os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
            command += ["--parallel", str(os.cpu_count() or 1)]
        subprocess.run(command, check=True)
        module = os.path.join(build, "solidcast" + sysconfig.get_config_var("EXT_SUFFIX"))
        if not os.path.isfile(module):
            raise RuntimeError("CMake built no Python module for %s: it needs pybind11-dev, python3-dev and "
                               "python3-numpy (scripts/install-deps.sh)" % sys.executable)
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(module, target)
        # The module's types: beside it, where editors look for a module's
        # stub, and as the stub-only package type checkers take, with the
        # py.typed marker (a module of one file has no folder of its own
        # to hold it).
        stub = os.path.join(ROOT, "python", "solidcast.pyi")
        shutil.copyfile(stub, os.path.join(os.path.dirname(target), "solidcast.pyi"))
        stubs = os.path.join(os.path.dirname(target), "solidcast-stubs")
        os.makedirs(stubs, exist_ok=True)
        shutil.copyfile(stub, os.path.join(stubs, "__init__.pyi"))
        shutil.copyfile(os.path.join(ROOT, "python", "py.typed"), os.path.join(stubs, "py.typed"))


setup(
    version=project_version(),
    ext_modules=[Extension("solidcast", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # The tool, built beside the module, into the environment's bin folder.
    data_files=[("bin", [os.path.join(CMAKE_BUILD, "solidcast")])],
    zip_safe=False,
)
