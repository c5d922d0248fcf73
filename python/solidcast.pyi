# SPDX-License-Identifier: Apache-2.0
# The types of the module solidcast (python/solidcast_module.cpp), for
# editors and type checkers: its functions with every keyword they take.
# The keywords are the command line's long options (underscores for
# dashes); tests/python/test_module_parts.py checks that each function
# here lists every name of solidcast.options.
from typing import Any, Dict, List, Literal, Optional, Sequence, Tuple, TypedDict, Union, overload
import os

import numpy as np
from numpy.typing import ArrayLike, NDArray
from typing_extensions import NotRequired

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



@overload
def voxelize(
    vertices: ArrayLike,
    triangles: ArrayLike,
    depth: Optional[int] = None,
    *,
    info: Literal[False] = False,
    output: None = None,
    voxel_size: Optional[Union[float, Sequence[float]]] = None,
    resolution: Optional[int] = None,
    bounds: Optional[Sequence[float]] = None,
    padding: int = 0,
    cube: bool = False,
    like: Optional[Path] = None,
    unit: Optional[str] = None,
    scale: bool = True,
    type: Optional[ValueType] = None,
    dtype: Optional[ValueType] = None,
    round: Optional[Rounding] = None,
    threads: int = 0,
    repair: Optional[Literal["auto", "off"]] = None,
    report: Optional[Path] = None,
    add: Optional[Sequence[Union[Path, Tuple[ArrayLike, ArrayLike]]]] = None,
    names: Optional[Sequence[Optional[str]]] = None,
    parts: Optional[Literal["material", "object"]] = None,
    parts_order: Optional[Literal["later", "earlier"]] = None,
    labels: bool = False,
    with_fraction: bool = False,
    format: Optional[str] = None,
    compress: bool = False,
    threshold: Optional[float] = None,
    nrrd: bool = False,
    preview: Optional[Path] = None,
    chunk: Optional[int] = None,
    codec: Optional[str] = None,
    region: Optional[Tuple[int, int]] = None,
    memory: Optional[Union[int, str]] = None,
    levels: Optional[int] = None,
    sync: bool = False,
) -> Grid: ...

@overload
def voxelize(
    vertices: ArrayLike,
    triangles: ArrayLike,
    depth: Optional[int] = None,
    *,
    info: Literal[True],
    output: None = None,
    voxel_size: Optional[Union[float, Sequence[float]]] = None,
    resolution: Optional[int] = None,
    bounds: Optional[Sequence[float]] = None,
    padding: int = 0,
    cube: bool = False,
    like: Optional[Path] = None,
    unit: Optional[str] = None,
    scale: bool = True,
    type: Optional[ValueType] = None,
    dtype: Optional[ValueType] = None,
    round: Optional[Rounding] = None,
    threads: int = 0,
    repair: Optional[Literal["auto", "off"]] = None,
    report: Optional[Path] = None,
    add: Optional[Sequence[Union[Path, Tuple[ArrayLike, ArrayLike]]]] = None,
    names: Optional[Sequence[Optional[str]]] = None,
    parts: Optional[Literal["material", "object"]] = None,
    parts_order: Optional[Literal["later", "earlier"]] = None,
    labels: bool = False,
    with_fraction: bool = False,
    format: Optional[str] = None,
    compress: bool = False,
    threshold: Optional[float] = None,
    nrrd: bool = False,
    preview: Optional[Path] = None,
    chunk: Optional[int] = None,
    codec: Optional[str] = None,
    region: Optional[Tuple[int, int]] = None,
    memory: Optional[Union[int, str]] = None,
    levels: Optional[int] = None,
    sync: bool = False,
) -> Tuple[Grid, Info]: ...

@overload
def voxelize(
    vertices: ArrayLike,
    triangles: ArrayLike,
    depth: Optional[int] = None,
    *,
    info: bool = False,
    output: Path,
    voxel_size: Optional[Union[float, Sequence[float]]] = None,
    resolution: Optional[int] = None,
    bounds: Optional[Sequence[float]] = None,
    padding: int = 0,
    cube: bool = False,
    like: Optional[Path] = None,
    unit: Optional[str] = None,
    scale: bool = True,
    type: Optional[ValueType] = None,
    dtype: Optional[ValueType] = None,
    round: Optional[Rounding] = None,
    threads: int = 0,
    repair: Optional[Literal["auto", "off"]] = None,
    report: Optional[Path] = None,
    add: Optional[Sequence[Union[Path, Tuple[ArrayLike, ArrayLike]]]] = None,
    names: Optional[Sequence[Optional[str]]] = None,
    parts: Optional[Literal["material", "object"]] = None,
    parts_order: Optional[Literal["later", "earlier"]] = None,
    labels: bool = False,
    with_fraction: bool = False,
    format: Optional[str] = None,
    compress: bool = False,
    threshold: Optional[float] = None,
    nrrd: bool = False,
    preview: Optional[Path] = None,
    chunk: Optional[int] = None,
    codec: Optional[str] = None,
    region: Optional[Tuple[int, int]] = None,
    memory: Optional[Union[int, str]] = None,
    levels: Optional[int] = None,
    sync: bool = False,
) -> Info: ...

@overload
def voxelize_file(
    path: Path,
    depth: Optional[int] = None,
    *,
    info: Literal[False] = False,
    output: None = None,
    voxel_size: Optional[Union[float, Sequence[float]]] = None,
    resolution: Optional[int] = None,
    bounds: Optional[Sequence[float]] = None,
    padding: int = 0,
    cube: bool = False,
    like: Optional[Path] = None,
    unit: Optional[str] = None,
    scale: bool = True,
    type: Optional[ValueType] = None,
    dtype: Optional[ValueType] = None,
    round: Optional[Rounding] = None,
    threads: int = 0,
    repair: Optional[Literal["auto", "off"]] = None,
    report: Optional[Path] = None,
    add: Optional[Sequence[Union[Path, Tuple[ArrayLike, ArrayLike]]]] = None,
    names: Optional[Sequence[Optional[str]]] = None,
    parts: Optional[Literal["material", "object"]] = None,
    parts_order: Optional[Literal["later", "earlier"]] = None,
    labels: bool = False,
    with_fraction: bool = False,
    format: Optional[str] = None,
    compress: bool = False,
    threshold: Optional[float] = None,
    nrrd: bool = False,
    preview: Optional[Path] = None,
    chunk: Optional[int] = None,
    codec: Optional[str] = None,
    region: Optional[Tuple[int, int]] = None,
    memory: Optional[Union[int, str]] = None,
    levels: Optional[int] = None,
    sync: bool = False,
) -> Grid: ...

@overload
def voxelize_file(
    path: Path,
    depth: Optional[int] = None,
    *,
    info: Literal[True],
    output: None = None,
    voxel_size: Optional[Union[float, Sequence[float]]] = None,
    resolution: Optional[int] = None,
    bounds: Optional[Sequence[float]] = None,
    padding: int = 0,
    cube: bool = False,
    like: Optional[Path] = None,
    unit: Optional[str] = None,
    scale: bool = True,
    type: Optional[ValueType] = None,
    dtype: Optional[ValueType] = None,
    round: Optional[Rounding] = None,
    threads: int = 0,
    repair: Optional[Literal["auto", "off"]] = None,
    report: Optional[Path] = None,
    add: Optional[Sequence[Union[Path, Tuple[ArrayLike, ArrayLike]]]] = None,
    names: Optional[Sequence[Optional[str]]] = None,
    parts: Optional[Literal["material", "object"]] = None,
    parts_order: Optional[Literal["later", "earlier"]] = None,
    labels: bool = False,
    with_fraction: bool = False,
    format: Optional[str] = None,
    compress: bool = False,
    threshold: Optional[float] = None,
    nrrd: bool = False,
    preview: Optional[Path] = None,
    chunk: Optional[int] = None,
    codec: Optional[str] = None,
    region: Optional[Tuple[int, int]] = None,
    memory: Optional[Union[int, str]] = None,
    levels: Optional[int] = None,
    sync: bool = False,
) -> Tuple[Grid, Info]: ...

@overload
def voxelize_file(
    path: Path,
    depth: Optional[int] = None,
    *,
    info: bool = False,
    output: Path,
    voxel_size: Optional[Union[float, Sequence[float]]] = None,
    resolution: Optional[int] = None,
    bounds: Optional[Sequence[float]] = None,
    padding: int = 0,
    cube: bool = False,
    like: Optional[Path] = None,
    unit: Optional[str] = None,
    scale: bool = True,
    type: Optional[ValueType] = None,
    dtype: Optional[ValueType] = None,
    round: Optional[Rounding] = None,
    threads: int = 0,
    repair: Optional[Literal["auto", "off"]] = None,
    report: Optional[Path] = None,
    add: Optional[Sequence[Union[Path, Tuple[ArrayLike, ArrayLike]]]] = None,
    names: Optional[Sequence[Optional[str]]] = None,
    parts: Optional[Literal["material", "object"]] = None,
    parts_order: Optional[Literal["later", "earlier"]] = None,
    labels: bool = False,
    with_fraction: bool = False,
    format: Optional[str] = None,
    compress: bool = False,
    threshold: Optional[float] = None,
    nrrd: bool = False,
    preview: Optional[Path] = None,
    chunk: Optional[int] = None,
    codec: Optional[str] = None,
    region: Optional[Tuple[int, int]] = None,
    memory: Optional[Union[int, str]] = None,
    levels: Optional[int] = None,
    sync: bool = False,
) -> Info: ...

def run_item(line: str, threads: int = 1) -> Dict[str, Any]:
    """One line of a batch manifest, run as solidcast --batch runs it: its result record."""
