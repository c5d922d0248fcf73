// The OpenVDB writer lives in a module of its own, loaded only when a run
// writes an OpenVDB file (see vdb.cpp): libsolidcast_vdb.so beside the binary.
#include <dlfcn.h>
#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "grid/grid.h"
#include "platform/console.h"

namespace {

using WriteVdb = bool (*)(Context*, const OutputRequest*, uint64_t*);

// The module's entry, or null with *why set.
WriteVdb loadVdbModule(std::string* why) {
    static WriteVdb entry = nullptr;
    static std::string failure;
    // One attempt serves the whole run: later calls return the same entry, or the same failure
    // text, without another dlopen.
    static bool tried = false;
    if (!tried) {
        tried = true;
        char self[PATH_MAX];
        // readlink adds no terminator, so one byte is held back for the '\0' written below.
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string path = "libsolidcast_vdb.so";
        if (length > 0) {
            self[length] = '\0';
            const std::string binary = self;
            // The + 1 keeps the slash: "/opt/bin/solidcast" gives "/opt/bin/libsolidcast_vdb.so".
            // Had readlink failed, the bare name would leave dlopen to search the loader's own
            // paths.
            path = binary.substr(0, binary.find_last_of('/') + 1) + path;
        }
        // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, rather than in
        // the middle of a write. The handle is never closed, as entry points into the module.
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module != nullptr) entry = reinterpret_cast<WriteVdb>(dlsym(module, "solidcastWriteVdb"));
        if (entry == nullptr) {
            const char* error = dlerror();
            failure = "the OpenVDB writer could not be loaded (" + std::string(error != nullptr ? error : path) + ")";
        }
    }
    *why = failure;
    return entry;
}

}  // namespace

const char* vdbRefusal(const Placement&, const VoxelFormat& values) {
    // Tested first, so a wrong type is refused without loading the module.
    if (values.type != ValueType::f32 && values.type != ValueType::f16) {
        return "an OpenVDB grid holds the fractions themselves: --type f32 (the default) or half";
    }
    // Static because the returned pointer must outlive this call.
    static std::string why;
    if (loadVdbModule(&why) == nullptr) return why.c_str();
    return nullptr;
}

bool writeVdb(Context* context, const OutputRequest& request, uint64_t* length) {
    std::string why;
    const WriteVdb entry = loadVdbModule(&why);
    if (entry == nullptr) {
        fprintf(consoleLines(), "ERROR: Failed to open file %s\n", request.path);
        fprintf(consoleMessages(), "solidcast: error: %s: %s\n", request.path, why.c_str());
        return false;
    }
    return entry(context, &request, length);
}
