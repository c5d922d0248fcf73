// SPDX-License-Identifier: Apache-2.0
// Reading 3MF through lib3mf: every build item with its transform, its
// components resolved (each component's transform applied before its
// parent's), the transforms applied in double. The model's unit is recorded.
// The archive is counted first (threemf_check.h), so that lib3mf is given
// only what it reads in seconds and the expansion only what fits.
#include <Model/COM/NMR_DLLInterfaces.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <utility>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/threemf_check.h"
#include "platform/report.h"

namespace {

using namespace NMR;

// A 3MF transform: x' = x m00 + y m10 + z m20 + m30, and so on, in double.
struct Affine {
    double m[3][4];  // row r: the coefficients of x, y, z and the offset of coordinate r
};

// The empty braces zero all twelve numbers first, so the offsets and the off-diagonal coefficients
// are already 0 when the diagonal is set.
Affine identityAffine() {
    Affine a{};
    a.m[0][0] = a.m[1][1] = a.m[2][2] = 1.0;
    return a;
}

// The fields are taken with the same row and column order as Affine. Widening a float to double is
// exact, so nothing is lost before the transforms are multiplied.
Affine fromModel(const MODELTRANSFORM& t) {
    Affine a;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) a.m[r][c] = t.m_fFields[r][c];
    }
    return a;
}

// outer after inner.
Affine compose(const Affine& outer, const Affine& inner) {
    Affine a;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            // Only the last column, the offset, starts from the outer offset; the loop then adds
            // the inner column carried through the outer coefficients. With an outer scale of 2
            // and offset of 10, an inner offset of 3 becomes 10 + 2 * 3 = 16.
            double sum = c == 3 ? outer.m[r][3] : 0.0;
            for (int k = 0; k < 3; ++k) sum += outer.m[r][k] * inner.m[k][c];
            a.m[r][c] = sum;
        }
    }
    return a;
}

// Works on the 3 by 3 part alone, since the offsets in column 3 cannot mirror a shape. addObject
// needs only the sign.
double determinant(const Affine& a) {
    const double(*m)[4] = a.m;
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

struct ThreeMfReading {
    const char* path;
    VertexList* vertices;
    TriangleList* triangles;
    Box* bounds;
    LoadStatus status = LoadStatus::ok;
    // The model's units (CoordinateOrigin): the transformed positions stored
    // relative to the first, which sets it; null: as floats.
    double* reference = nullptr;
    bool referenceGiven = false;        // the caller's, not the first position's
    MeshParts* parts = nullptr;         // --parts: each triangle's part, by base material or by object
    PLib3MFModel* model = nullptr;      // for the material groups
    std::map<std::pair<DWORD, DWORD>, int32_t> partOfKey = {};  // (group, index) -> part
    // --parts object: the build item being added is a part, made at its
    // first triangle (itemPart -1 before), named itemName.
    int32_t itemPart = -1;
    std::string itemName = {};
};

bool refuse(ThreeMfReading* reading, const std::string& what) {
    char shown[256];
    reportError(ErrorCode::meshRefused, "%s: 3MF: %s", reading->path, showBytes(what.data(), what.size(), shown, sizeof shown));
    reading->status = LoadStatus::failed;
    return false;
}

bool outOfMemory(ThreeMfReading* reading) {
    reportError(ErrorCode::outOfMemory, "out of memory (the vertex and triangle lists)");
    reading->status = LoadStatus::outOfMemory;
    return false;
}

// Must be given the instance whose call failed, while that instance is still held. The text is
// copied into a string, and a null or empty message falls back to the numeric code, such as "error
// 5".
std::string lastError(PLib3MFBase* instance) {
    DWORD code = 0;
    LPCSTR message = nullptr;
    lib3mf_getlasterror(instance, &code, &message);
    return message != nullptr && *message != '\0' ? std::string(message) : "error " + std::to_string(code);
}

// Releases a lib3mf instance when it goes out of scope.
struct Held {
    // Null until a call has succeeded and its result is stored here, so leaving early releases
    // nothing that was not obtained. A Held must not be copied: both copies would release the same
    // instance.
    PLib3MFBase* instance = nullptr;
    ~Held() {
        if (instance != nullptr) lib3mf_release(instance);
    }
};

// A UTF-8 name lib3mf gives through a buffer it measures first.
template <typename Get>
std::string nameOf(const Get& get) {
    ULONG needed = 0;
    if (get(nullptr, 0, &needed) != LIB3MF_OK || needed == 0) return std::string();
    std::vector<char> text(needed + 1, '\0');
    if (get(text.data(), needed + 1, &needed) != LIB3MF_OK) return std::string();
    return std::string(text.data());
}

// The part of key, numbered on first appearance, named name (else after the file).
int32_t partOf(ThreeMfReading* reading, std::pair<DWORD, DWORD> key, const std::string& name) {
    const auto found = reading->partOfKey.find(key);
    if (found != reading->partOfKey.end()) return found->second;
    const int32_t part = static_cast<int32_t>(reading->parts->names.size());
    reading->parts->names.push_back(name.empty() ? reading->parts->defaultName : name);
    reading->partOfKey[key] = part;
    return part;
}

// The part of a base material, group's index-th: false, refused naming
// where ("object 2, triangle 7"), when the group has no such material.
// part null: only checked, no part made (a part is made by its first triangle).
bool materialPart(ThreeMfReading* reading, DWORD group, DWORD index, int32_t* part, const std::string& where) {
    PLib3MFModelBaseMaterial* materials = nullptr;
    if (lib3mf_model_getbasematerialbyid(reading->model, group, &materials) != LIB3MF_OK) {
        return refuse(reading, where + ": the material group " + std::to_string(group) + " is no base material group");
    }
    Held held;
    held.instance = materials;
    DWORD count = 0;
    lib3mf_basematerial_getcount(materials, &count);
    if (index >= count) {
        return refuse(reading, where + ": the material index " + std::to_string(index) + " is outside its group " +
                                   std::to_string(group) + " of " + std::to_string(count) + " materials");
    }
    if (part == nullptr) return true;
    *part = partOf(reading, {group, index}, nameOf([&](LPSTR buffer, ULONG size, ULONG* needed) {
                       return lib3mf_basematerial_getnameutf8(materials, index, buffer, size, needed);
                   }));
    return true;
}

// Tags the object's triangleCount triangles just stored with their parts.
bool tagTriangles(ThreeMfReading* reading, PLib3MFModelObjectResource* object, DWORD triangleCount) {
    std::vector<int32_t>& tags = reading->parts->partOfTriangle;
    if (reading->parts->mode == PartsMode::object) {
        if (triangleCount == 0) return true;
        if (reading->itemPart < 0) {
            reading->itemPart = static_cast<int32_t>(reading->parts->names.size());
            reading->parts->names.push_back(reading->itemName.empty() ? reading->parts->defaultName : reading->itemName);
        }
        tags.insert(tags.end(), triangleCount, reading->itemPart);
        return true;
    }
    DWORD id = 0;
    lib3mf_resource_getresourceid(object, &id);
    const std::string where = "object " + std::to_string(id);
    // The object's own material (pid, pindex) for triangles without one of
    // their own: checked here, its part made at the first such triangle.
    int32_t objectPart = -1;
    DWORD objectGroup = 0, objectIndex = 0;
    PLib3MFDefaultPropertyHandler* fallback = nullptr;
    if (lib3mf_object_createdefaultpropertyhandler(object, &fallback) == LIB3MF_OK) {
        Held held;
        held.instance = fallback;
        eModelPropertyType type;
        DWORD group = 0, index = 0;
        if (lib3mf_defaultpropertyhandler_getpropertytype(fallback, &type) == LIB3MF_OK &&
            type == MODELPROPERTYTYPE_BASEMATERIALS &&
            lib3mf_defaultpropertyhandler_getbasematerial(fallback, &group, &index) == LIB3MF_OK && group != 0) {
            if (!materialPart(reading, group, index, nullptr, where + " (its pid and pindex)")) return false;
            objectGroup = group;
            objectIndex = index;
        }
    }
    PLib3MFPropertyHandler* handler = nullptr;
    Held held;
    if (lib3mf_meshobject_createpropertyhandler(object, &handler) == LIB3MF_OK) held.instance = handler;
    for (DWORD t = 0; t < triangleCount; ++t) {
        int32_t part = -1;
        eModelPropertyType type;
        DWORD group = 0, index = 0;
        if (handler != nullptr && lib3mf_propertyhandler_getpropertytype(handler, t, &type) == LIB3MF_OK &&
            type == MODELPROPERTYTYPE_BASEMATERIALS &&
            lib3mf_propertyhandler_getbasematerial(handler, t, &group, &index) == LIB3MF_OK && group != 0 &&
            !materialPart(reading, group, index, &part, where + ", triangle " + std::to_string(t + 1))) {
            return false;
        }
        if (part < 0 && objectGroup != 0) {
            if (objectPart < 0 && !materialPart(reading, objectGroup, objectIndex, &objectPart, where)) return false;
            part = objectPart;
        }
        if (part < 0) part = partOf(reading, {0, 0}, std::string());
        tags.push_back(part);
    }
    return true;
}

bool addObject(ThreeMfReading* reading, PLib3MFModelObjectResource* object, const Affine& transform, int depth) {
    if (depth > kDeepestComponents) return refuse(reading, "components nest deeper than 64 levels (a cycle?)");
    BOOL isMesh = false, isComponents = false;
    lib3mf_object_ismeshobject(object, &isMesh);
    lib3mf_object_iscomponentsobject(object, &isComponents);
    if (isMesh) {
        DWORD vertexCount = 0, triangleCount = 0;
        if (lib3mf_meshobject_getvertexcount(object, &vertexCount) != LIB3MF_OK ||
            lib3mf_meshobject_gettrianglecount(object, &triangleCount) != LIB3MF_OK) {
            return refuse(reading, lastError(object));
        }
        if (vertexCount > static_cast<DWORD>(INT32_MAX - reading->vertices->elementCount) ||
            triangleCount > static_cast<DWORD>(INT32_MAX - reading->triangles->elementCount)) {
            return refuse(reading, "more vertices or triangles than the lists hold");
        }
        std::vector<MODELMESHVERTEX> vertices(vertexCount);
        std::vector<MODELMESHTRIANGLE> triangles(triangleCount);
        if ((vertexCount > 0 && lib3mf_meshobject_getvertices(object, vertices.data(), vertexCount, nullptr) != LIB3MF_OK) ||
            (triangleCount > 0 &&
             lib3mf_meshobject_gettriangleindices(object, triangles.data(), triangleCount, nullptr) != LIB3MF_OK)) {
            return refuse(reading, lastError(object));
        }
        const int32_t base = reading->vertices->elementCount;
        for (const MODELMESHVERTEX& vertex : vertices) {
            const double p[3] = {vertex.m_fPosition[0], vertex.m_fPosition[1], vertex.m_fPosition[2]};
            double placed[3];
            for (int r = 0; r < 3; ++r) {
                const double c = transform.m[r][0] * p[0] + transform.m[r][1] * p[1] + transform.m[r][2] * p[2] +
                                 transform.m[r][3];
                if (!(std::fabs(c) <= static_cast<double>(3.4028235e38f))) {
                    return refuse(reading, "a vertex is not a finite float once transformed");
                }
                placed[r] = c;
            }
            double* ref = reading->reference;
            if (ref != nullptr && reading->vertices->elementCount == 0 && !reading->referenceGiven) {
                for (int r = 0; r < 3; ++r) ref[r] = nearestFloat(placed[r]);
            }
            float out[3];
            for (int r = 0; r < 3; ++r) out[r] = static_cast<float>(ref != nullptr ? placed[r] - ref[r] : placed[r]);
            if (!(std::isfinite(out[0]) && std::isfinite(out[1]) && std::isfinite(out[2]))) {
                return refuse(reading, "a vertex is not a finite float once transformed");
            }
            const Vec3 v{out[0], out[1], out[2]};
            growBounds(reading->bounds, v);
            if (!append(reading->vertices, v)) return outOfMemory(reading);
        }
        const bool mirrored = determinant(transform) < 0.0;
        for (const MODELMESHTRIANGLE& triangle : triangles) {
            int32_t corners[3];
            for (int i = 0; i < 3; ++i) {
                if (triangle.m_nIndices[i] >= vertexCount) return refuse(reading, "a triangle's vertex index is out of range");
                corners[i] = base + static_cast<int32_t>(triangle.m_nIndices[i]);
            }
            if (mirrored) std::swap(corners[1], corners[2]);
            if (!append(reading->triangles, Triangle{corners[0], corners[1], corners[2]})) return outOfMemory(reading);
        }
        return reading->parts == nullptr || tagTriangles(reading, object, triangleCount);
    }
    if (isComponents) {
        DWORD count = 0;
        if (lib3mf_componentsobject_getcomponentcount(object, &count) != LIB3MF_OK) return refuse(reading, lastError(object));
        for (DWORD i = 0; i < count; ++i) {
            Held component;
            PLib3MFModelComponent* held = nullptr;
            if (lib3mf_componentsobject_getcomponent(object, i, &held) != LIB3MF_OK) return refuse(reading, lastError(object));
            component.instance = held;
            MODELTRANSFORM local;
            BOOL hasTransform = false;
            lib3mf_component_hastransform(held, &hasTransform);
            Affine inner = identityAffine();
            if (hasTransform) {
                if (lib3mf_component_gettransform(held, &local) != LIB3MF_OK) return refuse(reading, lastError(held));
                inner = fromModel(local);
            }
            Held child;
            PLib3MFModelObjectResource* resource = nullptr;
            if (lib3mf_component_getobjectresource(held, &resource) != LIB3MF_OK) return refuse(reading, lastError(held));
            child.instance = resource;
            if (!addObject(reading, resource, compose(transform, inner), depth + 1)) return false;
        }
        return true;
    }
    return true;
}

// By lib3mf's unit codes: micron, millimeter, centimeter, inch, foot, meter.
const ModelUnit kUnits[] = {
    {0.001, "um"}, {1.0, "mm"}, {10.0, "cm"}, {25.4, "in"}, {304.8, "ft"}, {1000.0, "m"},
};

}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang tells of the sanitizer through __has_feature, GCC through __SANITIZE_ADDRESS__. The
// feature test has an #if of its own because a compiler without __has_feature could not parse the
// call, even behind a defined() in the same condition.
#define SOLIDCAST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(SOLIDCAST_ADDRESS_SANITIZER)
// lib3mf 1.8 opens the archive's entries with libzip and never closes them:
// a few hundred bytes per file read, which the leak checker of the
// sanitizer builds would otherwise report at exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libzip.so\n";
}

// ... and without the table of suppressions used on stderr.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif

bool isThreeMfContent(const unsigned char* data, uint64_t size) {
    // A ZIP archive (local file header) that names a .model part.
    static const char kModel[] = ".model";
    // The size test comes first so that memcmp stays inside the data; 30 bytes is the fixed part
    // of a ZIP local file header. Entry names are stored uncompressed in a ZIP, so a plain byte
    // search can find the name. The 1 taken off leaves out the terminating zero.
    return size >= 30 && memcmp(data, "PK\x03\x04", 4) == 0 &&
           memmem(data, static_cast<size_t>(size), kModel, sizeof kModel - 1) != nullptr;
}

LoadStatus readThreeMfInput(const MeshInput& input, VertexList* vertices, TriangleList* triangles, Box* bounds,
                            ModelUnit* unit) {
    ThreeMfReading reading{input.path, vertices, triangles, bounds};
    if (input.origin != nullptr && input.origin->exact) {
        reading.reference = input.origin->point;
        reading.referenceGiven = input.origin->given;
    }
    // What lib3mf is given is counted first: it takes a long time over many
    // elements, and expanding the components here may multiply them.
    ThreeMfCounts counts;
    const ThreeMfCheck checked = checkThreeMfArchive(input.path, input.data, input.size, &counts, input.memoryLimit);
    if (checked != ThreeMfCheck::ok) return checked == ThreeMfCheck::outOfMemory ? LoadStatus::outOfMemory : LoadStatus::failed;
    try {
        Held model;
        PLib3MFModel* modelInstance = nullptr;
        if (lib3mf_createmodel(&modelInstance) != LIB3MF_OK) return outOfMemory(&reading), reading.status;
        model.instance = modelInstance;
        Held reader;
        PLib3MFModelReader* readerInstance = nullptr;
        if (lib3mf_model_queryreader(modelInstance, "3mf", &readerInstance) != LIB3MF_OK) {
            refuse(&reading, lastError(modelInstance));
            return reading.status;
        }
        reader.instance = readerInstance;
        // lib3mf takes the buffer as writable but only reads it.
        if (lib3mf_reader_readfrombuffer(readerInstance, const_cast<BYTE*>(input.data), input.size) != LIB3MF_OK) {
            refuse(&reading, lastError(readerInstance));
            return reading.status;
        }
        DWORD unitCode = 1;
        lib3mf_model_getunit(modelInstance, &unitCode);
        reading.model = modelInstance;
        if (input.parts != nullptr && input.parts->mode != PartsMode::none) {
            reading.parts = input.parts;
            input.parts->partOfTriangle.clear();
            input.parts->names.clear();
        }
        Held items;
        PLib3MFModelBuildItemIterator* iterator = nullptr;
        if (lib3mf_model_getbuilditems(modelInstance, &iterator) != LIB3MF_OK) {
            refuse(&reading, lastError(modelInstance));
            return reading.status;
        }
        items.instance = iterator;
        vertices->elementCount = 0;
        triangles->elementCount = 0;
        if ((counts.vertices > 0 && !setCapacity(vertices, static_cast<int32_t>(counts.vertices), true)) ||
            (counts.triangles > 0 && !setCapacity(triangles, static_cast<int32_t>(counts.triangles), true))) {
            return outOfMemory(&reading), reading.status;
        }
        for (;;) {
            BOOL more = false;
            if (lib3mf_builditemiterator_movenext(iterator, &more) != LIB3MF_OK || !more) break;
            Held item;
            PLib3MFModelBuildItem* itemInstance = nullptr;
            if (lib3mf_builditemiterator_getcurrent(iterator, &itemInstance) != LIB3MF_OK) {
                refuse(&reading, lastError(iterator));
                return reading.status;
            }
            item.instance = itemInstance;
            Affine transform = identityAffine();
            BOOL hasTransform = false;
            lib3mf_builditem_hasobjecttransform(itemInstance, &hasTransform);
            if (hasTransform) {
                MODELTRANSFORM t;
                if (lib3mf_builditem_getobjecttransform(itemInstance, &t) != LIB3MF_OK) {
                    refuse(&reading, lastError(itemInstance));
                    return reading.status;
                }
                transform = fromModel(t);
            }
            Held object;
            PLib3MFModelObjectResource* objectInstance = nullptr;
            if (lib3mf_builditem_getobjectresource(itemInstance, &objectInstance) != LIB3MF_OK) {
                refuse(&reading, lastError(itemInstance));
                return reading.status;
            }
            object.instance = objectInstance;
            // By object, each build item is a part: an object placed twice is
            // two objects on the plate, named after it (else the file).
            if (reading.parts != nullptr && reading.parts->mode == PartsMode::object) {
                reading.itemPart = -1;
                reading.itemName = nameOf([&](LPSTR buffer, ULONG size, ULONG* needed) {
                    return lib3mf_object_getnameutf8(objectInstance, buffer, size, needed);
                });
            }
            if (!addObject(&reading, objectInstance, transform, 0)) return reading.status;
        }
        if (unitCode < sizeof kUnits / sizeof kUnits[0]) *unit = kUnits[unitCode];
    } catch (const std::bad_alloc&) {
        outOfMemory(&reading);
    }
    return reading.status;
}
