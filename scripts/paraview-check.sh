#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Opens a grid in ParaView without a screen: voxelizes the bundled torus into
# a .vti, loads it with ParaView's own reader, computes the solid's volume from
# what ParaView read (against numpy's reading of the .npy of the same run),
# draws the half-full isosurface and saves a screenshot.
#   scripts/paraview-check.sh [SCREENSHOT.png]   (default ./paraview-check.png)
# Not part of scripts/test.sh: Debian's ParaView brings some 700 MB of
# packages. Its Python modules (python3-paraview) would replace python3-vtk9,
# which the tests read VTK files with, so they are unpacked into a temporary
# folder instead of installed; ParaView's libraries come from the paraview
# package and the screen from Xvfb.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
shot="$(realpath -m "${1:-paraview-check.png}")"
work="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/install-deps.sh" --build-only paraview xvfb python3-numpy
if ! dpkg-query -W -f='${Status}' python3-paraview 2>/dev/null | grep -q "install ok installed"; then
  # apt downloads as its own user (_apt), who must be able to reach the
  # folder and write there; else it warns and downloads unsandboxed as root.
  chmod 711 "$work"
  mkdir -m 777 "$work/deb"
  (cd "$work/deb" && apt-get download -q python3-paraview >/dev/null && dpkg -x python3-paraview_*.deb ../unpacked)
  export PYTHONPATH="$work/unpacked/usr/lib/python3/dist-packages${PYTHONPATH:+:$PYTHONPATH}"
fi

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DSOLIDCAST_TESTS=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target solidcast >/dev/null
"$root/build/solidcast" "$root/examples/torus.obj" 7 -o "$work/torus.vti" >/dev/null
"$root/build/solidcast" "$root/examples/torus.obj" 7 -o "$work/torus.npy" >/dev/null

# A display of its own, once its socket is there.
display=90
while [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
server=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

DISPLAY=":$display" timeout 120 /usr/bin/python3 - "$work/torus.vti" "$work/torus.npy" "$shot" <<'PY'
import sys
import numpy as np
from paraview import servermanager
from paraview.simple import Contour, CreateRenderView, OpenDataFile, ResetCamera, SaveScreenshot, Show
from vtkmodules.util.numpy_support import vtk_to_numpy

vti, npy, shot = sys.argv[1:4]
reader = OpenDataFile(vti)
reader.UpdatePipeline()
image = servermanager.Fetch(reader)
spacing = image.GetSpacing()
fractions = vtk_to_numpy(image.GetPointData().GetArray("fraction")).astype(np.float64) / 255
volume = fractions.sum() * spacing[0] * spacing[1] * spacing[2]
expected = np.load(npy).astype(np.float64).sum() / 255 * spacing[0] * spacing[1] * spacing[2]
print("ParaView read %s: %s points, spacing %s, origin %s" % (vti, image.GetDimensions(), spacing, image.GetOrigin()))
print("volume %.9f (numpy from the .npy: %.9f)" % (volume, expected))
if abs(volume - expected) > 1e-9 or volume <= 0:
    sys.exit("the volumes differ")
view = CreateRenderView()
Show(reader, view).SetRepresentationType("Outline")
Show(Contour(Input=reader, ContourBy=["POINTS", "fraction"], Isosurfaces=[127.5]), view)
ResetCamera(view)
SaveScreenshot(shot, view, ImageResolution=[640, 480])
print("screenshot", shot)
PY
