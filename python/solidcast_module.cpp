// The Python module solidcast: a thin binding over include/solidcast/solidcast.h.
// Arguments are checked and converted here; the work is the library's, the
// same C++ as the command line's, run with the GIL released. The grid comes
// back as a numpy array that owns the library's buffer: no copy; or, with
// output=PATH, it is written there as the command line writes it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "solidcast/solidcast.h"

namespace py = pybind11;

namespace {

// What the tool refused or failed with; raised as solidcast.Error.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The options every call takes, from their Python values.
solidcast::Options optionsOf(const py::object& depth, const py::object& voxelSize, const py::object& resolution,
                             const py::object& bounds, int padding, bool scale, const std::string& dtype,
                             const std::string& round, int threads, const std::string& repair) {
    solidcast::Options options;
    if (!depth.is_none()) options.depth = depth.cast<int>();
    if (!voxelSize.is_none()) {
        if (py::isinstance<py::sequence>(voxelSize) && !py::isinstance<py::str>(voxelSize)) {
            options.voxelSize = voxelSize.cast<std::vector<double>>();
        } else {
            options.voxelSize = {voxelSize.cast<double>()};
        }
        if (options.voxelSize.size() != 1 && options.voxelSize.size() != 3) {
            throw py::value_error("voxel_size is one number or three (hx, hy, hz)");
        }
    }
    if (!resolution.is_none()) options.resolution = resolution.cast<int>();
    if (!bounds.is_none()) {
        options.bounds = bounds.cast<std::vector<double>>();
        if (options.bounds.size() != 6) throw py::value_error("bounds is (xmin, ymin, zmin, xmax, ymax, zmax)");
    }
    if (padding < 0) throw py::value_error("padding is a whole number of voxels, at least 0");
    options.padding = padding;
    options.scale = scale;
    options.type = dtype;
    options.round = round;
    if (threads < 0) throw py::value_error("threads is at least 0 (0: every processor available)");
    options.threads = threads;
    if (repair != "auto" && repair != "off") throw py::value_error("repair is 'auto' or 'off'");
    options.repair = repair;
    return options;
}

// The file to write, from the output keywords; null when output is None.
std::unique_ptr<solidcast::Output> outputOf(const py::object& path, const py::object& format, bool compress,
                                            const py::object& threshold, bool nrrd, const py::object& preview,
                                            const py::object& chunk, const py::object& codec,
                                            const py::object& region, const py::object& memory) {
    if (path.is_none()) {
        const bool any = !format.is_none() || compress || !threshold.is_none() || nrrd || !preview.is_none() ||
                         !chunk.is_none() || !codec.is_none() || !region.is_none() || !memory.is_none();
        if (any) throw py::value_error("the output options need output, the file to write");
        return nullptr;
    }
    auto output = std::make_unique<solidcast::Output>();
    output->path = py::str(path);  // a str or a pathlib.Path
    if (!format.is_none()) output->format = format.cast<std::string>();
    output->compress = compress;
    if (!threshold.is_none()) output->threshold = threshold.cast<double>();
    output->nrrd = nrrd;
    if (!preview.is_none()) output->preview = py::str(preview);
    if (!chunk.is_none()) output->chunk = chunk.cast<int>();
    if (!codec.is_none()) output->codec = codec.cast<std::string>();
    if (!region.is_none()) {
        const std::vector<int> pair = region.cast<std::vector<int>>();
        if (pair.size() != 2) throw py::value_error("region is (i, n): the i-th (from 0) of n slabs");
        output->regionIndex = pair[0];
        output->regionTotal = pair[1];
    }
    // Bytes, or the command line's text with K, M, G or T; the tool checks either.
    if (!memory.is_none()) output->memory = py::str(memory);
    return output;
}

py::dict infoOf(const solidcast::Info& info) {
    py::dict dict;
    dict["dims"] = py::make_tuple(info.dims[0], info.dims[1], info.dims[2]);
    dict["origin"] = py::make_tuple(info.origin[0], info.origin[1], info.origin[2]);
    dict["voxel_size"] = py::make_tuple(info.voxelSize[0], info.voxelSize[1], info.voxelSize[2]);
    dict["volume"] = info.volume;
    dict["triangles"] = info.triangles;
    dict["vertices"] = info.vertices;
    dict["warnings"] = info.warnings;
    const solidcast::Repair& r = info.repair;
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
    repair["method"] = r.method;
    dict["repair"] = repair;
    return dict;
}

// The grid as an array a[x, y, z] over the library's buffer (Fortran order:
// x fastest, as the grid is stored), which the array frees when it goes.
py::array arrayOf(solidcast::Grid* grid, const solidcast::Info& info) {
    const py::dtype dtype = grid->type == "u16"   ? py::dtype::of<uint16_t>()
                            : grid->type == "f32" ? py::dtype::of<float>()
                                                  : py::dtype::of<uint8_t>();
    const py::ssize_t size = grid->valueBytes;
    const std::vector<py::ssize_t> shape = {info.dims[0], info.dims[1], info.dims[2]};
    const std::vector<py::ssize_t> strides = {size, size * info.dims[0], size * info.dims[0] * info.dims[1]};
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
    if (result.status != solidcast::Status::ok) throw ToolError(result.message);
    if (written) return infoOf(result.info);
    py::array array = arrayOf(&result.grid, result.info);
    if (!info) return std::move(array);
    return py::make_tuple(array, infoOf(result.info));
}

// The keywords of an output, as both calls take them.
#define SOLIDCAST_OUTPUT_PARAMETERS                                                                            \
    const py::object &output, const py::object &format, bool compress, const py::object &threshold, bool nrrd, \
        const py::object &preview, const py::object &chunk, const py::object &codec, const py::object &region, \
        const py::object &memory
#define SOLIDCAST_OUTPUT_ARGUMENTS output, format, compress, threshold, nrrd, preview, chunk, codec, region, memory

py::object voxelize(py::array_t<float, py::array::c_style | py::array::forcecast> vertices,
                    py::array_t<int64_t, py::array::c_style | py::array::forcecast> triangles, py::object depth,
                    py::object voxelSize, py::object resolution, py::object bounds, int padding, bool scale,
                    const std::string& dtype, const std::string& round, int threads, const std::string& repair,
                    bool info, SOLIDCAST_OUTPUT_PARAMETERS) {
    if (vertices.ndim() != 2 || vertices.shape(1) != 3) throw py::value_error("vertices must be an array (n, 3)");
    if (triangles.ndim() != 2 || triangles.shape(1) != 3) throw py::value_error("triangles must be an array (m, 3)");
    const solidcast::Options options =
        optionsOf(depth, voxelSize, resolution, bounds, padding, scale, dtype, round, threads, repair);
    const std::unique_ptr<solidcast::Output> file = outputOf(SOLIDCAST_OUTPUT_ARGUMENTS);
    const solidcast::Mesh mesh{vertices.data(), vertices.shape(0), triangles.data(), triangles.shape(0)};
    solidcast::Result result;
    {
        py::gil_scoped_release released;
        result = solidcast::voxeliseMesh(mesh, options, file.get());
    }
    return finish(std::move(result), info, file != nullptr);
}

py::object voxelizeFile(const std::string& path, py::object depth, py::object voxelSize, py::object resolution,
                        py::object bounds, int padding, bool scale, const std::string& dtype,
                        const std::string& round, int threads, const std::string& repair, bool info,
                        SOLIDCAST_OUTPUT_PARAMETERS) {
    const solidcast::Options options =
        optionsOf(depth, voxelSize, resolution, bounds, padding, scale, dtype, round, threads, repair);
    const std::unique_ptr<solidcast::Output> file = outputOf(SOLIDCAST_OUTPUT_ARGUMENTS);
    solidcast::Result result;
    {
        py::gil_scoped_release released;
        result = solidcast::voxeliseFile(path, options, file.get());
    }
    return finish(std::move(result), info, file != nullptr);
}

py::dict runItem(const std::string& line, int threads) {
    std::string record;
    {
        py::gil_scoped_release released;
        record = solidcast::runManifestItem(line, threads);
    }
    return py::module_::import("json").attr("loads")(record);
}

}  // namespace

// The output keywords of both calls, in the order of SOLIDCAST_OUTPUT_PARAMETERS.
#define SOLIDCAST_OUTPUT_KEYWORDS                                                                    \
    py::arg("output") = py::none(), py::arg("format") = py::none(), py::arg("compress") = false,  \
        py::arg("threshold") = py::none(), py::arg("nrrd") = false, py::arg("preview") = py::none(), \
        py::arg("chunk") = py::none(), py::arg("codec") = py::none(), py::arg("region") = py::none(), \
        py::arg("memory") = py::none()

PYBIND11_MODULE(solidcast, m) {
    m.doc() = "Closed triangle meshes to voxel grids of the filled fraction of every voxel.";
    py::register_exception<ToolError>(m, "Error", PyExc_Exception);
    m.def("voxelize", &voxelize, py::arg("vertices"), py::arg("triangles"), py::arg("depth") = py::none(),
          py::kw_only(), py::arg("voxel_size") = py::none(), py::arg("resolution") = py::none(),
          py::arg("bounds") = py::none(), py::arg("padding") = 0, py::arg("scale") = true, py::arg("dtype") = "u8",
          py::arg("round") = "truncate", py::arg("threads") = 0, py::arg("repair") = "auto", py::arg("info") = false, SOLIDCAST_OUTPUT_KEYWORDS,
          "Voxelizes a mesh given as vertices (n, 3) and triangles (m, 3): an array a[x, y, z] of the filled\n"
          "fraction of each voxel (u8: 0..255, u16: 0..65535, f32: 0..1), and with info=True also a dict of\n"
          "where the grid lies and what the repair did (repair='auto' mends a mesh that is not closed, 'off'\n"
          "takes it as it is). With output=PATH the grid is written there instead, in any format of the\n"
          "command line (format, compress, threshold, nrrd, preview, chunk, codec, region=(i, n), memory are\n"
          "its options), and the dict is returned. Raises solidcast.Error with the tool's message when it is\n"
          "refused.");
    m.def("voxelize_file", &voxelizeFile, py::arg("path"), py::arg("depth") = py::none(), py::kw_only(),
          py::arg("voxel_size") = py::none(), py::arg("resolution") = py::none(), py::arg("bounds") = py::none(),
          py::arg("padding") = 0, py::arg("scale") = true, py::arg("dtype") = "u8", py::arg("round") = "truncate",
          py::arg("threads") = 0, py::arg("repair") = "auto", py::arg("info") = false, SOLIDCAST_OUTPUT_KEYWORDS,
          "Voxelizes the mesh file at path (OBJ, STL, PLY, OFF, glTF, 3MF), as voxelize does.");
    m.def("run_item", &runItem, py::arg("line"), py::arg("threads") = 1,
          "Runs one line of a batch manifest as solidcast --batch does and returns its result record (a dict:\n"
          "input, output, status, message, triangles, volume, dims, origin, voxel_size, seconds).");
    m.attr("formats") = solidcast::formatNames();
}
