# SPDX-License-Identifier: Apache-2.0
"""What the parts tests share: the command line and its grid, meshes written
as files (OBJ boxes and spheres, the 3MF package), each voxel's exact share
of a box, and a test case's own folder.

Imported from the tests' own folder, which Python puts first on the path of
a script it runs; SOLIDCAST_BINARY names the command line."""

import math
import os
import subprocess
import tempfile
import zipfile

import numpy as np

BINARY = os.environ["SOLIDCAST_BINARY"]
GRID = ["--bounds", "0,0,0,1,1,1", "--resolution", "16"]

# The faces of a box of corners 0-7 (x fastest, then y, z), outward, two a side:
# -z, +z, -y, +x, +y, -x.
BOX_FACES = [(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4),
             (1, 2, 6), (1, 6, 5), (2, 3, 7), (2, 7, 6), (3, 0, 4), (3, 4, 7)]

# Group 1 of two base materials, for 3MF objects and triangles to name by index.
MATERIALS_3MF = ('<basematerials id="1"><base name="bone" displaycolor="#FFFFFF"/>'
                 '<base name="tissue" displaycolor="#FF0000"/></basematerials>')


def corners(lo, hi):
    """The box lo..hi's corners in the order BOX_FACES numbers them."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    return [(x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0),
            (x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)]


def box_obj(path, lo, hi):
    with open(path, "w") as out:
        out.writelines("v %r %r %r\n" % c for c in corners(lo, hi))
        out.writelines("f %d %d %d\n" % (a + 1, b + 1, c + 1) for a, b, c in BOX_FACES)


def sphere_obj(path, centre, radius, rings=12, segments=16):
    vertices = [(0.0, 0.0, radius)]
    for i in range(1, rings):
        t = math.pi * i / rings
        for j in range(segments):
            p = 2 * math.pi * j / segments
            vertices.append((radius * math.sin(t) * math.cos(p), radius * math.sin(t) * math.sin(p),
                             radius * math.cos(t)))
    vertices.append((0.0, 0.0, -radius))
    last = len(vertices) - 1
    faces = [(0, 1 + j, 1 + (j + 1) % segments) for j in range(segments)]
    for i in range(rings - 2):
        for j in range(segments):
            a = 1 + i * segments + j
            b = 1 + i * segments + (j + 1) % segments
            faces += [(a, a + segments, b + segments), (a, b + segments, b)]
    base = 1 + (rings - 2) * segments
    faces += [(base + j, last, base + (j + 1) % segments) for j in range(segments)]
    with open(path, "w") as out:
        out.writelines("v %r %r %r\n" % (x + centre[0], y + centre[1], z + centre[2]) for x, y, z in vertices)
        out.writelines("f %d %d %d\n" % (a + 1, b + 1, c + 1) for a, b, c in faces)


def package_3mf(path, resources, build, unit="millimeter"):
    """A 3MF package of one model: its <resources> and <build> contents as text."""
    model = ('<?xml version="1.0" encoding="UTF-8"?><model unit="%s" '
             'xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources>%s</resources>'
             '<build>%s</build></model>' % (unit, resources, build))
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.'
                   'openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/'
                   'vnd.openxmlformats-package.relationships+xml"/><Default Extension="model" ContentType="application/'
                   'vnd.ms-package.3dmanufacturing-3dmodel+xml"/></Types>')
        z.writestr("_rels/.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.'
                   'openxmlformats.org/package/2006/relationships"><Relationship Target="/3D/3dmodel.model" Id="rel0" '
                   'Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>')
        z.writestr("3D/3dmodel.model", model)


def box_fractions(lo, hi, n=16):
    """Each voxel's exact share inside the box lo..hi in the unit cube of n^3 voxels."""
    edges = np.arange(n + 1) / n
    along = [np.clip(np.minimum(edges[1:], hi[k]) - np.maximum(edges[:-1], lo[k]), 0, None) * n for k in range(3)]
    return along[0][:, None, None] * along[1][None, :, None] * along[2][None, None, :]


def run(*arguments, status=0):
    done = subprocess.run([BINARY, *arguments], capture_output=True, text=True)
    if done.returncode != status:
        raise AssertionError("%s: status %d, %s" % (arguments, done.returncode, done.stderr))
    return done


class TemporaryFolder:
    """Mixed into a test case before unittest.TestCase: a fresh folder per test, self.path(name) in it."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name

    def tearDown(self):
        self.folder.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)
