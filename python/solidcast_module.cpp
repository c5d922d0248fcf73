// SPDX-License-Identifier: Apache-2.0
// The Python module solidcast: a thin binding over include/solidcast/solidcast.h.
// Arguments are checked and converted here; the work is the library's, the
// same C++ as the command line's, run with the GIL released. The grid comes
// back as a numpy array that owns the library's buffer: no copy; or, with
// output=PATH, it is written there as the command line writes it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "solidcast/solidcast.h"

namespace py = pybind11;

namespace {

// solidcast.Error, raised with the tool's message; its code attribute names
// the refusal ("bad_option", "cannot_read_input", ...) and status says
// "refused" or "failed".
py::handle errorType;  // lives as long as the interpreter

const char* codeName(solidcast::ErrorCode code) {
    using solidcast::ErrorCode;
    switch (code) {
        case ErrorCode::none: return "none";
        case ErrorCode::badOption: return "bad_option";
        case ErrorCode::badOutput: return "bad_output";
        case ErrorCode::cannotReadInput: return "cannot_read_input";
        case ErrorCode::meshRefused: return "mesh_refused";
        case ErrorCode::templateRefused: return "template_refused";
        case ErrorCode::tooLarge: return "too_large";
        case ErrorCode::outOfMemory: return "out_of_memory";
        case ErrorCode::noSpace: return "no_space";
        case ErrorCode::cannotWrite: return "cannot_write";
        case ErrorCode::interrupted: return "interrupted";
    }
    return "none";
}

[[noreturn]] void raise(const solidcast::Result& result) {
    py::object error = errorType(result.message);
    error.attr("code") = codeName(result.code);
    error.attr("status") = result.status == solidcast::Status::refused ? "refused" : "failed";
    PyErr_SetObject(errorType.ptr(), error.ptr());
    throw py::error_already_set();
}

// Whether value names a file as open() takes one: a str, bytes or an os.PathLike.
bool isPath(const py::handle& value) {
    return py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) || py::hasattr(value, "__fspath__");
}

// A path's bytes as the file system spells them (os.fsencode: a name that
// is not UTF-8 comes back byte for byte). For the outputs any other object
// is spelled as text, as they always took it; an input must be a path.
// The C++ calls take it as a C string, which would end at a NUL and name
// another file: refused, as open() does.
std::string pathOf(const py::object& path, const char* name, bool input = false) {
    const std::string text = input || isPath(path)
                                 ? std::string(py::bytes(py::module_::import("os").attr("fsencode")(path)))
                                 : std::string(py::str(path));
    if (text.find('\0') != std::string::npos) throw py::value_error(std::string(name) + " holds a NUL byte");
    return text;
}

// The whole number value stands for (a Python int or a numpy integer, not
// a float), as its digits; false when it is none.
bool wholeNumberOf(const py::handle& value, std::string* digits) {
    if (py::isinstance<py::float_>(value) || PyFloat_Check(value.ptr())) return false;
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        return false;
    }
    *digits = py::str(py::reinterpret_steal<py::object>(index)).cast<std::string>();
    return true;
}

// Whether value holds elements (a list, a tuple, an array of one or more dimensions).
bool holdsElements(const py::handle& value) {
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) || !PySequence_Check(value.ptr())) {
        return false;
    }
    const Py_ssize_t length = PyObject_Length(value.ptr());
    if (length < 0) PyErr_Clear();
    return length >= 0;
}

// A keyword's Python value as an option's: True a flag, whole numbers
// (numpy's too) and floats as numbers, str, bytes and os.PathLike as text,
// sequences (and arrays) as lists.
solidcast::OptionValue optionValueOf(const py::handle& value) {
    if (py::isinstance<py::bool_>(value)) return solidcast::flagValue();
    if (py::isinstance<py::str>(value)) return solidcast::textValue(value.cast<std::string>());
    if (py::isinstance<py::bytes>(value) || py::hasattr(value, "__fspath__")) {
        return solidcast::textValue(pathOf(py::reinterpret_borrow<py::object>(value), "a path"));
    }
    if (holdsElements(value)) {
        solidcast::OptionValue list;
        list.kind = solidcast::OptionValue::Kind::list;
        for (const py::handle element : value) {
            list.elements.push_back(optionValueOf(element));
            list.text += (list.elements.size() > 1 ? "," : "") + list.elements.back().text;
        }
        return list;
    }
    std::string digits;
    if (wholeNumberOf(value, &digits)) {
        solidcast::OptionValue number = solidcast::textValue(digits);
        number.kind = solidcast::OptionValue::Kind::number;
        return number;
    }
    if (py::hasattr(value, "__float__")) return solidcast::numberValue(value.cast<double>());
    throw py::type_error("an option's value is a number, a string, a path or a sequence of numbers");
}

size_t lengthOf(const py::handle& value) {
    return holdsElements(value) ? static_cast<size_t>(PyObject_Length(value.ptr())) : 1;
}

// The keywords of a call as the command line's options: every long option
// of the command line by its name (underscores for dashes; dtype is type),
// and depth. Keywords at their defaults (None, False, padding 0, threads
// 0, dtype "u8", round "truncate", scale True) give no option.
std::vector<solidcast::Option> optionsOf(const char* function, const py::object& depth, const py::dict& keywords) {
    static const std::vector<std::string> names = solidcast::optionNames();
    std::vector<solidcast::Option> options;
    if (!depth.is_none()) options.push_back({"depth", optionValueOf(depth)});
    bool output = false, outputOption = false;
    for (const auto& item : keywords) {
        std::string name = py::str(item.first);
        const py::handle value = item.second;
        if (name == "dtype") name = "type";
        if (name == "depth" || std::find(names.begin(), names.end(), name) == names.end()) {
            throw py::type_error(std::string(function) + "() got an unexpected keyword argument '" +
                                 py::str(item.first).cast<std::string>() + "'");
        }
        if (value.is_none() || (py::isinstance<py::bool_>(value) && !value.cast<bool>() && name != "scale")) continue;
        if (name == "scale") {
            if (!value.cast<bool>()) options.push_back({"scale", solidcast::wholeValue(0)});
            continue;
        }
        if (name == "voxel_size" && lengthOf(value) != 1 && lengthOf(value) != 3) {
            throw py::value_error("voxel_size is one number or three (hx, hy, hz)");
        }
        if (name == "bounds" && lengthOf(value) != 6) {
            throw py::value_error("bounds is (xmin, ymin, zmin, xmax, ymax, zmax)");
        }
        if (name == "region" && lengthOf(value) != 2) {
            throw py::value_error("region is (i, n): the i-th (from 0) of n slabs");
        }
        std::string digits;
        if ((name == "padding" || name == "threads") && wholeNumberOf(value, &digits)) {
            const bool negative = digits[0] == '-';
            const bool zero = digits == "0";
            if (negative) {
                throw py::value_error(name == "padding" ? "padding is a whole number of voxels, at least 0"
                                                        : "threads is at least 0 (0: every processor available)");
            }
            if (zero) continue;
        }
        if ((name == "type" && py::str(value).cast<std::string>() == "u8") ||
            (name == "round" && py::str(value).cast<std::string>() == "truncate")) {
            continue;
        }
        static const char* const outputOptions[] = {"format", "compress", "threshold", "nrrd", "preview",
                                                    "chunk", "codec", "region", "memory", "levels"};
        for (const char* o : outputOptions) outputOption = outputOption || name == o;
        output = output || name == "output";
        if (name == "output" || name == "preview" || name == "like") {
            options.push_back({name, solidcast::textValue(pathOf(py::reinterpret_borrow<py::object>(value),
                                                                 name.c_str(), name == "like"))});
            continue;
        }
        options.push_back({name, optionValueOf(value)});
    }
    if (outputOption && !output) throw py::value_error("the output options need output, the file to write");
    return options;
}

bool writes(const std::vector<solidcast::Option>& options) {
    for (const solidcast::Option& option : options) {
        if (option.name == "output") return true;
    }
    return false;
}

py::dict repairOf(const solidcast::Repair& r) {
    py::dict repair;
    repair["components"] = r.components;
    repair["closed_components"] = r.closedComponents;
    repair["vertices_welded"] = r.verticesWelded;
    repair["faces_repeated"] = r.facesRepeated;
    repair["faces_opposite"] = r.facesOpposite;
    repair["faces_degenerate"] = r.facesDegenerate;
    repair["faces_flipped"] = r.facesFlipped;
    repair["holes_filled"] = r.holesFilled;
    repair["hole_area"] = r.holeArea;
    repair["open_edges_left"] = r.openEdgesLeft;
    repair["overlapping_components"] = r.overlappingComponents;
    repair["uncertain_voxels"] = r.uncertainVoxels;
    repair["empty_sheets"] = r.emptySheets;
    repair["method"] = r.method;
    return repair;
}

py::dict infoOf(const solidcast::Info& info) {
    py::dict dict;
    dict["dims"] = py::make_tuple(info.dims[0], info.dims[1], info.dims[2]);
    // origin: the lower corner, as it always was; corner names it plainly,
    // centre is voxel (0, 0, 0)'s centre, the image headers' origin.
    dict["origin"] = py::make_tuple(info.origin[0], info.origin[1], info.origin[2]);
    dict["corner"] = py::make_tuple(info.origin[0], info.origin[1], info.origin[2]);
    dict["centre"] = py::make_tuple(info.centre[0], info.centre[1], info.centre[2]);
    dict["voxel_size"] = py::make_tuple(info.voxelSize[0], info.voxelSize[1], info.voxelSize[2]);
    dict["volume"] = info.volume;
    dict["triangles"] = info.triangles;
    dict["vertices"] = info.vertices;
    dict["warnings"] = info.warnings;
    dict["repair"] = repairOf(info.repair);
    // Several parts, as --report and the batch lines list them.
    if (!info.parts.empty()) {
        py::list parts;
        for (const solidcast::Part& part : info.parts) {
            py::dict entry;
            entry["number"] = part.number;
            entry["name"] = part.name;
            entry["source"] = part.source;
            entry["volume"] = part.volume;
            entry["repair"] = repairOf(part.repair);
            parts.append(entry);
        }
        dict["parts"] = parts;
    }
    return dict;
}

// The grid as an array a[x, y, z] over the library's buffer (Fortran order:
// x fastest, as the grid is stored), which the array frees when it goes.
py::array arrayOf(solidcast::Grid* grid, const solidcast::Info& info) {
    const py::dtype dtype = grid->type == "u16"   ? py::dtype::of<uint16_t>()
                            : grid->type == "f32" ? py::dtype::of<float>()
                                                  : py::dtype::of<uint8_t>();
    const py::ssize_t size = grid->valueBytes;
    // Several channels: a[x, y, z, c], the channel axis last.
    std::vector<py::ssize_t> shape = {info.dims[0], info.dims[1], info.dims[2]};
    std::vector<py::ssize_t> strides = {size, size * info.dims[0], size * info.dims[0] * info.dims[1]};
    if (grid->channels > 1) {
        shape.push_back(grid->channels);
        strides.push_back(size * info.dims[0] * info.dims[1] * info.dims[2]);
    }
    solidcast::Grid* owned = new solidcast::Grid(*grid);
    *grid = solidcast::Grid{};
    py::capsule owner(owned, [](void* pointer) {
        solidcast::Grid* g = static_cast<solidcast::Grid*>(pointer);
        solidcast::freeGrid(g);
        delete g;
    });
    return py::array(dtype, shape, strides, owned->data, owner);
}

py::object finish(solidcast::Result result, bool info, bool written) {
    if (result.status != solidcast::Status::ok) raise(result);
    if (written) return infoOf(result.info);
    const std::vector<std::string> names = result.grid.partNames;
    py::array array = arrayOf(&result.grid, result.info);
    if (!info) return std::move(array);
    py::dict dict = infoOf(result.info);
    // Several parts in memory: their names, channel c (or label c + 1) for
    // part c, as callers of the arrays have read them.
    if (!names.empty()) dict["parts"] = py::cast(names);
    return py::make_tuple(array, dict);
}

// A signal that stopped the call was raised again once Python's handlers
// were back: its handler runs now (Ctrl-C: KeyboardInterrupt), the
// call's temporaries already gone.
void raisePendingSignals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

using Indices = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// A mesh over the arrays points and triangles, which held keeps for the
// call; where names the mesh in the messages of malformed arrays. float64
// stays double (the model's units read it as a file's decimals); anything
// else is taken as float32, as a file's floats are.
solidcast::Mesh meshOf(const py::object& points, const Indices& triangles, const std::string& where,
                       std::vector<py::object>* held) {
    const py::array given = py::module_::import("numpy").attr("asarray")(points);
    const bool wide = given.dtype().is(py::dtype::of<double>());
    using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
    using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
    const Doubles doubles = wide ? Doubles::ensure(given) : Doubles();
    const Floats floats = wide ? Floats() : Floats::ensure(given);
    const py::array& vertices = wide ? static_cast<const py::array&>(doubles) : floats;
    if (!vertices || vertices.ndim() != 2 || vertices.shape(1) != 3) {
        throw py::value_error(where + "vertices must be an array (n, 3)");
    }
    if (!triangles || triangles.ndim() != 2 || triangles.shape(1) != 3) {
        throw py::value_error(where + "triangles must be an array (m, 3)");
    }
    held->push_back(vertices);
    held->push_back(triangles);
    solidcast::Mesh mesh{wide ? nullptr : floats.data(), vertices.shape(0), triangles.data(), triangles.shape(0)};
    mesh.vertices64 = wide ? doubles.data() : nullptr;
    return mesh;
}

// The parts of a call that gives add= meshes in memory or names=: first
// the call's own mesh or file, then each entry of add (a path, or a pair
// (vertices, triangles)), each named by names (one per part, None: the
// default). Null when the call gives neither, and is the one of files it
// always was; keywords then keep add.
std::unique_ptr<std::vector<solidcast::PartInput>> partsOf(solidcast::PartInput first, py::dict* keywords,
                                                           std::vector<py::object>* held) {
    const py::object add = keywords->contains("add") ? py::object((*keywords)["add"]) : py::none();
    const py::object names = keywords->contains("names") ? py::object((*keywords)["names"]) : py::none();
    if (keywords->contains("names")) PyDict_DelItemString(keywords->ptr(), "names");
    // One path alone is a list of one, as the option's value always was.
    py::list entries;
    if (!add.is_none() && isPath(add)) {
        entries.append(add);
    } else if (!add.is_none()) {
        if (!holdsElements(add)) throw py::type_error("add is a list of paths and (vertices, triangles) pairs");
        entries = py::list(add);
    }
    bool inMemory = false;
    for (const py::handle entry : entries) inMemory = inMemory || !isPath(entry);
    if (!inMemory && names.is_none()) return nullptr;
    if (!add.is_none()) PyDict_DelItemString(keywords->ptr(), "add");
    auto parts = std::make_unique<std::vector<solidcast::PartInput>>();
    parts->push_back(std::move(first));
    size_t index = 0;
    for (const py::handle entry : entries) {
        const std::string where = "add[" + std::to_string(index++) + "]: ";
        solidcast::PartInput part;
        if (isPath(entry)) {
            part.path = pathOf(py::reinterpret_borrow<py::object>(entry), where.substr(0, where.size() - 2).c_str());
            if (part.path.empty()) throw py::value_error(where + "the path is empty");
        } else {
            if (!holdsElements(entry) || PyObject_Length(entry.ptr()) != 2) {
                throw py::value_error(where + "a part is a path or a pair (vertices, triangles)");
            }
            const py::sequence pair = py::reinterpret_borrow<py::sequence>(entry);
            part.mesh = meshOf(pair[0], Indices::ensure(pair[1]), where, held);
        }
        parts->push_back(std::move(part));
    }
    if (!names.is_none()) {
        if (isPath(names) || !holdsElements(names) || static_cast<size_t>(PyObject_Length(names.ptr())) != parts->size()) {
            throw py::value_error("names is a list of one name a part: the call's mesh, then each of add (" +
                                  std::to_string(parts->size()) + " here), None for the default");
        }
        size_t c = 0;
        for (const py::handle name : names) {
            solidcast::PartInput& part = (*parts)[c++];
            if (name.is_none()) continue;
            if (!py::isinstance<py::str>(name)) throw py::type_error("names holds strings or None");
            part.name = name.cast<std::string>();
            if (part.name.empty()) throw py::value_error("names holds an empty name; None gives the default");
        }
    }
    return parts;
}

py::object voxelize(const py::object& points, const Indices& triangles, py::object depth, bool info,
                    py::kwargs keywords) {
    std::vector<py::object> held;
    solidcast::PartInput first;
    first.mesh = meshOf(points, triangles, "", &held);
    py::dict rest = keywords.attr("copy")();
    const auto parts = partsOf(first, &rest, &held);
    const std::vector<solidcast::Option> options = optionsOf("voxelize", depth, rest);
    solidcast::Result result;
    {
        py::gil_scoped_release released;
        result = parts ? solidcast::voxeliseParts(*parts, options) : solidcast::voxeliseMesh(first.mesh, options);
    }
    raisePendingSignals();
    return finish(std::move(result), info, writes(options));
}

py::object voxelizeFile(const py::object& path, py::object depth, bool info, py::kwargs keywords) {
    const std::string file = pathOf(path, "path", true);
    std::vector<py::object> held;
    solidcast::PartInput first;
    first.path = file;
    py::dict rest = keywords.attr("copy")();
    const auto parts = partsOf(first, &rest, &held);
    if (parts && file.empty()) throw py::value_error("path is empty");
    const std::vector<solidcast::Option> options = optionsOf("voxelize_file", depth, rest);
    solidcast::Result result;
    {
        py::gil_scoped_release released;
        result = parts ? solidcast::voxeliseParts(*parts, options) : solidcast::voxeliseFile(file, options);
    }
    raisePendingSignals();
    return finish(std::move(result), info, writes(options));
}

py::dict runItem(const std::string& line, int threads) {
    std::string record;
    {
        py::gil_scoped_release released;
        record = solidcast::runManifestItem(line, threads);
    }
    raisePendingSignals();
    return py::module_::import("json").attr("loads")(record);
}

}  // namespace

PYBIND11_MODULE(solidcast, m) {
    m.doc() = "Closed triangle meshes to voxel grids of the filled fraction of every voxel.";
    errorType = PyErr_NewException("solidcast.Error", PyExc_Exception, nullptr);
    m.attr("Error") = errorType;
    m.def("voxelize", &voxelize, py::arg("vertices"), py::arg("triangles"), py::arg("depth") = py::none(),
          py::kw_only(), py::arg("info") = false,
          "Voxelizes a mesh given as vertices (n, 3) and triangles (m, 3): an array a[x, y, z] of the filled\n"
          "fraction of each voxel (u8: 0..255, u16: 0..65535, f32: 0..1), and with info=True also a dict of\n"
          "where the grid lies. Every long option of the command line is a keyword, by its name with\n"
          "underscores (voxel_size, resolution, bounds, padding, like, type or dtype, round, threads, scale,\n"
          "...; solidcast.options lists them). With output=PATH the grid is written there instead, in any\n"
          "format of the command line (format, compress, threshold, nrrd, preview, chunk, codec,\n"
          "region=(i, n), memory, levels are its options), and the dict is returned. Paths (output, like,\n"
          "preview, report, add's entries) are str, bytes or os.PathLike.\n"
          "\n"
          "Several parts in one grid, one channel each, the channel axis last (a[x, y, z, c]):\n"
          "  add=[...]          further parts after this one: mesh files, or (vertices, triangles) pairs in\n"
          "                     memory, each read, mended and placed as a file's part is\n"
          "  names=[...]        one name a part (this one, then each of add), None for the default: a file's\n"
          "                     own naming, an array part's \"part_N\" (N its number)\n"
          "  parts=\"material\"   or \"object\": a mesh file split into parts (voxelize_file's path)\n"
          "  labels=True        the dominant part's number per voxel instead (0: empty), a[x, y, z]\n"
          "  with_fraction=True with labels: the dominant part's share as a second channel\n"
          "  parts_order=\"earlier\"  the part listed first holds what it overlaps (default: the later one)\n"
          "With info=True, info[\"parts\"] lists the parts' names in channel order (label c + 1 is part c);\n"
          "with output=, a dict a part (number, name, source, volume, repair), as --report lists them.\n"
          "Raises solidcast.Error with the tool's message when it is refused, ValueError for malformed arrays\n"
          "(an add entry's named as add[i]).");
    m.def("voxelize_file", &voxelizeFile, py::arg("path"), py::arg("depth") = py::none(), py::kw_only(),
          py::arg("info") = false,
          "Voxelizes the mesh file at path (str, bytes or os.PathLike; OBJ, STL, PLY, OFF, glTF, 3MF), as\n"
          "voxelize does, with the same keywords: add=[...] (files or (vertices, triangles) pairs), names=[...],\n"
          "parts=\"material\" or \"object\", labels, with_fraction, parts_order; info[\"parts\"] the parts.");
    m.def("run_item", &runItem, py::arg("line"), py::arg("threads") = 1,
          "Runs one line of a batch manifest as solidcast --batch does and returns its result record (a dict:\n"
          "input, output, status, message, triangles, volume, dims, origin, corner, centre, voxel_size, seconds).");
    m.attr("__version__") = SOLIDCAST_VERSION_STRING;
    m.attr("formats") = solidcast::formatNames();
    m.attr("options") = solidcast::optionNames();
}
