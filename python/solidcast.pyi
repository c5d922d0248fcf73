# SPDX-License-Identifier: Apache-2.0
# The types of the module solidcast (python/solidcast_module.cpp), for
# editors and type checkers: its functions with every keyword they take.
# The keywords are the command line's long options (underscores for
# dashes), in Options; tests/python/test_module_parts.py checks that each
# function here takes every name of solidcast.options.
from typing import Any, Dict, List, Literal, Optional, Sequence, Tuple, TypedDict, Union, overload
import os

import numpy as np
from numpy.typing import ArrayLike, NDArray
from typing_extensions import NotRequired, Unpack

__version__: str
# The writer table's formats, and the option names the functions take.
formats: List[str]
options: List[str]

# A path as open() takes one.
Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
ValueType = Literal["u8", "u16", "f32", "half"]
Rounding = Literal["truncate", "nearest"]
Grid = NDArray[Any]

class Error(Exception):
    """A refusal or failure, with the tool's message."""

    code: str  # "bad_option", "cannot_read_input", "mesh_refused", ...
    status: Literal["refused", "failed"]

class Repair(TypedDict):
    components: int
    closed_components: int
    vertices_welded: int
    faces_repeated: int
    faces_opposite: int
    faces_degenerate: int
    faces_flipped: int
    holes_filled: int
    hole_area: float
    open_edges_left: int
    overlapping_components: int
    uncertain_voxels: int
    empty_sheets: int
    method: str

class Part(TypedDict):
    number: int  # 1, 2, ... in channel order
    name: str
    source: str  # the file it came from, "<arrays>" for a mesh in memory
    volume: float  # its own, before what later parts hold; model units cubed
    repair: Repair

class Info(TypedDict):
    dims: Tuple[int, int, int]
    origin: Tuple[float, float, float]  # the lowest corner of voxel (0, 0, 0), as corner
    corner: Tuple[float, float, float]
    centre: Tuple[float, float, float]  # the centre of voxel (0, 0, 0)
    voxel_size: Tuple[float, float, float]
    volume: float
    triangles: int
    vertices: int
    warnings: List[str]
    repair: Repair
    # Several parts: kept in memory, their names in channel order (label c + 1
    # is part c); written to output, a Part each.
    parts: NotRequired[Union[List[str], List[Part]]]



# Every keyword but info and output, each optional (the command line's
# defaults when left out).
class Options(TypedDict, total=False):
    voxel_size: Optional[Union[float, Sequence[float]]]
    resolution: Optional[int]
    bounds: Optional[Sequence[float]]
    padding: int
    cube: bool
    like: Optional[Path]
    unit: Optional[str]
    scale: bool
    type: Optional[ValueType]
    dtype: Optional[ValueType]
    round: Optional[Rounding]
    threads: int
    repair: Optional[Literal["auto", "off"]]
    report: Optional[Path]
    add: Optional[Sequence[Union[Path, Tuple[ArrayLike, ArrayLike]]]]
    names: Optional[Sequence[Optional[str]]]
    parts: Optional[Literal["material", "object"]]
    parts_order: Optional[Literal["later", "earlier"]]
    labels: bool
    with_fraction: bool
    format: Optional[str]
    compress: bool
    threshold: Optional[float]
    nrrd: bool
    preview: Optional[Path]
    chunk: Optional[int]
    codec: Optional[str]
    region: Optional[Tuple[int, int]]
    memory: Optional[Union[int, str]]
    levels: Optional[int]
    sync: bool

@overload
def voxelize(
    vertices: ArrayLike,
    triangles: ArrayLike,
    depth: Optional[int] = None,
    *,
    info: Literal[False] = False,
    output: None = None,
    **options: Unpack[Options],
) -> Grid: ...

@overload
def voxelize(
    vertices: ArrayLike,
    triangles: ArrayLike,
    depth: Optional[int] = None,
    *,
    info: Literal[True],
    output: None = None,
    **options: Unpack[Options],
) -> Tuple[Grid, Info]: ...

@overload
def voxelize(
    vertices: ArrayLike,
    triangles: ArrayLike,
    depth: Optional[int] = None,
    *,
    info: bool = False,
    output: Path,
    **options: Unpack[Options],
) -> Info: ...

@overload
def voxelize_file(
    path: Path,
    depth: Optional[int] = None,
    *,
    info: Literal[False] = False,
    output: None = None,
    **options: Unpack[Options],
) -> Grid: ...

@overload
def voxelize_file(
    path: Path,
    depth: Optional[int] = None,
    *,
    info: Literal[True],
    output: None = None,
    **options: Unpack[Options],
) -> Tuple[Grid, Info]: ...

@overload
def voxelize_file(
    path: Path,
    depth: Optional[int] = None,
    *,
    info: bool = False,
    output: Path,
    **options: Unpack[Options],
) -> Info: ...

def run_item(line: str, threads: int = 1) -> Dict[str, Any]:
    """One line of a batch manifest, run as solidcast --batch runs it: its result record."""
