#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what building and testing solidcast needs, only where it is missing.
# As root it runs apt-get itself; otherwise it names the command and stops.
#   install-deps.sh [--build-only] [EXTRA-PACKAGE ...]
# --build-only: just what building the tool needs; otherwise the tests' too.
set -euo pipefail

# glTF and 3MF input: libtinygltf-dev (its library needs libstb0) and
# lib3mf-dev (its library needs libzip4), found through pkg-config; libzip-dev
# for the 3MF reader's own look at the archive.
readers=(pkg-config libtinygltf-dev libtinygltf2d libstb0 lib3mf-dev lib3mf1 libzip4 libzip-dev)
# Zarr stores and OpenVDB files (zstd, blosc).
stores=(libzstd-dev libblosc-dev)
# Their readers in the tests, and the Dask example; OpenVDB's own library
# (it brings TBB and Imath) for bench/'s run of its mesh-to-volume.
storeReaders=(python3-openvdb python3-zarr python3-numcodecs python3-dask python3-distributed libopenvdb-dev)
# The Python module and its tests: pybind11-dev and python3-dev (with numpy).
python=(pybind11-dev python3-dev)
# pip install . into a virtual environment, and its test.
pip=(python3-setuptools python3-wheel python3-pip python3-venv)
# Batch manifests: nlohmann-json3-dev (headers only).
json=(nlohmann-json3-dev)
packages=(libpng-dev zlib1g-dev libdeflate-dev "${readers[@]}" "${stores[@]}" "${json[@]}" libgtest-dev teem-apps python3-pil python3-numpy python3-nibabel python3-vtk9 "${storeReaders[@]}" "${python[@]}" "${pip[@]}")
if [ "${1:-}" = "--build-only" ]; then
  packages=(libpng-dev zlib1g-dev libdeflate-dev "${readers[@]}" "${stores[@]}" "${json[@]}")
  shift
fi

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
for package in "${packages[@]}" "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "solidcast needs: ${missing[*]}" >&2
  echo "run: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
