// The process-wide registry of backend kinds and devices, and loading of backend libraries.
#define ZARN_FILE "zarn/src/zarn"
#include "zarn-backend-impl.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

// Built-in backends are compiled in by their own folders, which define these macros on the library.
#ifdef ZARN_USE_BLAS
#define ZARN_HAS_BLAS_REG 1
#endif
#ifdef ZARN_USE_CPU
#define ZARN_HAS_CPU_REG 1
#endif
#ifdef ZARN_USE_METAL
#include "zarn-metal.h"
#define ZARN_HAS_METAL_REG 1
#endif

namespace {

// std::unique_ptr skips its deleter for a null pointer, so dlclose only ever gets a handle that
// dlopen returned.
struct dl_handle_deleter {
    void operator()(void * handle) const {
        dlclose(handle);
    }
};

using dl_handle_ptr = std::unique_ptr<void, dl_handle_deleter>;

// RTLD_LOCAL keeps a library's symbols out of the lookups of libraries loaded later, so several
// backends can export the same entry names, such as zarn_backend_init, without clashing. Symbols
// are therefore looked up through the handle.
void * dl_load_library(const std::string & path) {
    // immediate binding finds a broken library here rather than at its first call
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Yields null when the library lacks the symbol, so callers test the result before calling through
// it.
void * dl_get_sym(void * handle, const char * name) {
    return dlsym(handle, name);
}

// dlerror gives null when no error is pending, and the empty string keeps the result fit for a %s
// argument. Reading the error also clears it, so call this once per failure.
const char * dl_error() {
    const char * rslt = dlerror();
    return rslt != nullptr ? rslt : "";
}

// Ties a backend to the library that holds its code. The handle is empty for backends registered
// without a library; otherwise destroying the entry closes the library.
struct zarn_backend_reg_entry {
    zarn_backend_reg_t reg;
    dl_handle_ptr      handle;
};

// Holds both lists behind the public functions. Their order is registration order, and lookups
// return the first match, so an earlier backend's devices win among equals. Neither list holds the
// same pointer twice.
struct zarn_backend_registry {
    std::vector<zarn_backend_reg_entry> backends;
    std::vector<zarn_backend_dev_t>     devices;

    // Runs inside the first get_reg call, while the static is still being built. It registers
    // through its own members; going back through get_reg from here would re-enter the unfinished
    // initialisation, which the language leaves undefined.
    zarn_backend_registry() {
        // the GPU first, and only when it has a device (the recording one is asked for by ZARN_METAL_FAKE)
#ifdef ZARN_HAS_METAL_REG
        if (zarn_backend_metal_is_available()) {
            register_backend(zarn_backend_metal_reg());
        }
#endif
#ifdef ZARN_HAS_BLAS_REG
        register_backend(zarn_backend_blas_reg());
#endif
#ifdef ZARN_HAS_CPU_REG
        register_backend(zarn_backend_cpu_reg());
#endif
    }

    ~zarn_backend_registry() {
        // libraries stay mapped until the process ends: their code may still run from exit handlers
        for (auto & entry : backends) {
            if (entry.handle) {
                // release gives up ownership without running the deleter, so the vector's own
                // destruction afterwards finds an empty handle and does not call dlclose.
                entry.handle.release(); // NOLINT
            }
        }
    }

    // Takes ownership of the handle by value, so each early return closes the library it came
    // with. A null reg is ignored, and a reg already present adds neither an entry nor devices.
    void register_backend(zarn_backend_reg_t reg, dl_handle_ptr handle = nullptr) {
        if (!reg) {
            return;
        }
        for (const auto & entry : backends) {
            if (entry.reg == reg) {
                return; // the handle that came with it is closed on return
            }
        }
        // The entry is stored before the devices are queried, so the registry already owns the
        // library while its code is being called below.
        backends.push_back({ reg, std::move(handle) });
        for (size_t i = 0; i < zarn_backend_reg_dev_count(reg); i++) {
            register_device(zarn_backend_reg_dev_get(reg, i));
        }
    }

    // Also reached directly from zarn_backend_device_register, so a device may be listed without
    // its backend being in backends.
    void register_device(zarn_backend_dev_t device) {
        if (std::find(devices.begin(), devices.end(), device) != devices.end()) {
            return;
        }
        devices.push_back(device);
    }

    // Opens, checks and registers one library, returning its reg or null. Until the handle is
    // moved into register_backend it belongs to this function, so every failed check closes the
    // library again simply by returning. The silent flag quiets the failure messages but does not
    // change the result.
    zarn_backend_reg_t load_backend(const std::string & path, bool silent) {
        dl_handle_ptr handle { dl_load_library(path) };
        if (!handle) {
            if (!silent) {
                ZARN_LOG_ERROR("%s: failed to load %s: %s\n", "load_backend", path.c_str(), dl_error());
            }
            return nullptr;
        }

        // The score function is optional here: a library without one goes straight on to
        // initialisation, while one that scores 0 is turned down before its init code runs.
        auto score_fn = (zarn_backend_score_t) dl_get_sym(handle.get(), "zarn_backend_score");
        if (score_fn && score_fn() == 0) {
            if (!silent) {
                ZARN_LOG_INFO("%s: backend %s is not supported on this system\n", "load_backend", path.c_str());
            }
            return nullptr;
        }

        auto backend_init_fn = (zarn_backend_init_t) dl_get_sym(handle.get(), "zarn_backend_init");
        if (!backend_init_fn) {
            if (!silent) {
                ZARN_LOG_ERROR("%s: failed to find zarn_backend_init in %s\n", "load_backend", path.c_str());
            }
            return nullptr;
        }

        zarn_backend_reg_t reg = backend_init_fn();
        if (!reg) {
            if (!silent) {
                ZARN_LOG_ERROR("%s: failed to initialize backend from %s: zarn_backend_init returned NULL\n",
                               "load_backend", path.c_str());
            }
            return nullptr;
        }
        // The version is compared before the reg is handed to any other function, because a
        // backend built against another interface may lay out or interpret its structures
        // differently.
        if (reg->api_version != ZARN_BACKEND_API_VERSION) {
            if (!silent) {
                ZARN_LOG_ERROR("%s: failed to initialize backend from %s: incompatible API version (backend: %d, current: %d)\n",
                               "load_backend", path.c_str(), reg->api_version, ZARN_BACKEND_API_VERSION);
            }
            return nullptr;
        }

        // every library that is kept is logged, silent or not
        ZARN_LOG_INFO("%s: loaded %s backend from %s\n", "load_backend", zarn_backend_reg_name(reg), path.c_str());
        // If this reg is already registered, the new handle is closed but the earlier entry stays,
        // and the caller still gets the reg back.
        register_backend(reg, std::move(handle));
        return reg;
    }

    // Removes the devices and then the entry, whose destruction closes the library if it has one.
    // Pointers to the reg or its devices must not be used afterwards, since their memory and code
    // may be unmapped. Later entries move down, so indexes obtained earlier no longer hold.
    void unload_backend(zarn_backend_reg_t reg, bool silent) {
        auto it = std::find_if(backends.begin(), backends.end(),
                               [reg](const zarn_backend_reg_entry & entry) { return entry.reg == reg; });
        if (it == backends.end()) {
            if (!silent) {
                ZARN_LOG_ERROR("%s: backend not found\n", "unload_backend");
            }
            return;
        }
        if (!silent) {
            ZARN_LOG_DEBUG("%s: unloading %s backend\n", "unload_backend", zarn_backend_reg_name(reg));
        }
        // Devices go first, while the library is still open: the predicate has to ask each device
        // for its reg, which needs the device to be intact. Erasing the entry first could unmap
        // what it reads.
        devices.erase(std::remove_if(devices.begin(), devices.end(),
                                     [reg](zarn_backend_dev_t dev) { return zarn_backend_dev_backend_reg(dev) == reg; }),
                      devices.end());
        backends.erase(it);
    }
};

// Created on first use rather than at program start, so a call from another file's static
// initialiser still finds a built registry.
zarn_backend_registry & get_reg() {
    static zarn_backend_registry reg; // thread-safe one-time creation
    return reg;
}

// Compares names without regard to case: "CPU" matches "cpu".
bool striequals(const char * a, const char * b) {
    for (; *a && *b; a++, b++) {
        // The casts matter because tolower is undefined for negative values, which a plain char
        // above 127 can become.
        if (std::tolower((unsigned char) *a) != std::tolower((unsigned char) *b)) {
            return false;
        }
    }
    // The loop stops at the end of the shorter string, so the strings are equal only if both
    // ended. For "cpu" and "cpu0" this compares the terminator with '0' and gives false.
    return *a == *b;
}

// The folder of the running executable with its trailing "/", or "" when it cannot be found.
std::string get_executable_dir() {
    std::vector<char> path(PATH_MAX + 1);
    ssize_t len = readlink("/proc/self/exe", path.data(), PATH_MAX);
    if (len <= 0) {
        return "";
    }
    // readlink does not write a terminating zero, so the string is built from the returned length.
    std::string exe(path.data(), (size_t) len);
    size_t last_slash = exe.find_last_of('/');
    if (last_slash == std::string::npos) {
        return "";
    }
    return exe.substr(0, last_slash + 1);
}

// Adds a slash only where one is missing: "/opt/lib" and "/opt/lib/" both give "/opt/lib/x.so" for
// the name "x.so".
std::string path_join(const std::string & dir, const std::string & name) {
    if (dir.empty() || dir.back() == '/') {
        return dir + name;
    }
    return dir + "/" + name;
}

// status of a search path: true when it exists; logs the failure cases at debug level
bool search_path_exists(const char * fn, const std::string & path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            ZARN_LOG_DEBUG("%s: search path %s does not exist\n", fn, path.c_str());
        } else {
            ZARN_LOG_DEBUG("%s: posix_stat(%s) failure, error-message: %s\n", fn, path.c_str(), strerror(errno));
        }
        return false;
    }
    return true;
}

// Looks for variants named libzarn-<name>-*.so, scores each and loads the highest. Only when none
// scores above 0 does it fall back to the plain libzarn-<name>.so. Returns null if nothing could
// be loaded.
zarn_backend_reg_t zarn_backend_load_best(const char * name, const char * dir_path) {
    const char * fn = "zarn_backend_load_best";
    const std::string prefix = std::string("libzarn-") + name + "-";
    const std::string ext    = ".so";

    // the working directory is never searched: a library dropped there must not run in our process
    std::vector<std::string> search_paths;
    // A given directory replaces the executable's folder rather than adding to it.
    if (dir_path != nullptr) {
        search_paths.push_back(dir_path);
    } else {
        std::string exe_dir = get_executable_dir();
        if (!exe_dir.empty()) {
            search_paths.push_back(exe_dir);
        }
    }

    // Starting at 0 with a strict comparison means a variant must score at least 1 to be chosen.
    // With scores 0, 3, 3 and 5 the last wins; between the two 3s, the one readdir returned first
    // would stay.
    int         best_score = 0;
    std::string best_path;
    for (const auto & search_path : search_paths) {
        if (!search_path_exists(fn, search_path)) {
            continue;
        }
        DIR * dir = opendir(search_path.c_str());
        if (dir == nullptr) {
            ZARN_LOG_DEBUG("%s: cannot list search path %s: %s\n", fn, search_path.c_str(), strerror(errno));
            continue;
        }
        while (struct dirent * entry = readdir(dir)) {
            const std::string filename = entry->d_name;
            // The length test comes first so the suffix offset cannot wrap below zero and prefix
            // and suffix cannot overlap. For "cpu" the minimum is 12 + 3 = 15 characters, so
            // "libzarn-cpu.so" with 14 is left for the fallback.
            if (filename.size() < prefix.size() + ext.size() ||
                filename.compare(0, prefix.size(), prefix) != 0 ||
                filename.compare(filename.size() - ext.size(), ext.size(), ext) != 0) {
                continue;
            }
            const std::string path = path_join(search_path, filename);
            struct stat st;
            // stat follows symbolic links, so a link to a regular file qualifies, while a
            // directory with a matching name does not.
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                continue;
            }
            // Opened only to read its score; the handle closes at the end of this pass, and the
            // winner is opened again by load_backend.
            dl_handle_ptr handle { dl_load_library(path) };
            if (!handle) {
                continue;
            }
            auto score_fn = (zarn_backend_score_t) dl_get_sym(handle.get(), "zarn_backend_score");
            if (!score_fn) {
                continue;
            }
            int s = score_fn();
            if (s > best_score) {
                best_score = s;
                best_path  = path;
            }
        }
        closedir(dir);
    }

    if (best_score > 0) {
        return get_reg().load_backend(best_path, true);
    }

    // no scored variant: the plain library, first search path that has it
    const std::string filename = std::string("libzarn-") + name + ext;
    for (const auto & search_path : search_paths) {
        const std::string path = path_join(search_path, filename);
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            // The first path holding the file decides the result: if loading it fails, null is
            // returned without trying further paths.
            return get_reg().load_backend(path, true);
        }
        if (errno != ENOENT) {
            ZARN_LOG_DEBUG("%s: posix_stat(%s) failure, error-message: %s\n", fn, path.c_str(), strerror(errno));
        }
    }
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Registration and lookups

void zarn_backend_register(zarn_backend_reg_t reg) {
    // Exceptions such as a failed allocation are logged and stop here, so callers see a plain
    // function that does not report failure.
    try {
        get_reg().register_backend(reg);
    } catch (const std::exception & e) {
        ZARN_LOG_ERROR("%s: %s\n", __func__, e.what());
    }
}

void zarn_backend_device_register(zarn_backend_dev_t device) {
    try {
        get_reg().register_device(device);
    } catch (const std::exception & e) {
        ZARN_LOG_ERROR("%s: %s\n", __func__, e.what());
    }
}

size_t zarn_backend_reg_count(void) {
    return get_reg().backends.size();
}

// The index is valid only until a backend is unloaded, since unloading shifts the later ones down.
zarn_backend_reg_t zarn_backend_reg_get(size_t index) {
    ZARN_ASSERT(index < zarn_backend_reg_count());
    return get_reg().backends[index].reg;
}

zarn_backend_reg_t zarn_backend_reg_by_name(const char * name) {
    for (size_t i = 0; i < zarn_backend_reg_count(); i++) {
        zarn_backend_reg_t reg = zarn_backend_reg_get(i);
        if (striequals(zarn_backend_reg_name(reg), name)) {
            return reg;
        }
    }
    return nullptr;
}

size_t zarn_backend_dev_count(void) {
    return get_reg().devices.size();
}

zarn_backend_dev_t zarn_backend_dev_get(size_t index) {
    ZARN_ASSERT(index < zarn_backend_dev_count());
    return get_reg().devices[index];
}

zarn_backend_dev_t zarn_backend_dev_by_name(const char * name) {
    for (size_t i = 0; i < zarn_backend_dev_count(); i++) {
        zarn_backend_dev_t dev = zarn_backend_dev_get(i);
        if (striequals(zarn_backend_dev_name(dev), name)) {
            return dev;
        }
    }
    return nullptr;
}

// Returns the first registered device of the type, so registration order decides between several.
zarn_backend_dev_t zarn_backend_dev_by_type(enum zarn_backend_dev_type type) {
    for (size_t i = 0; i < zarn_backend_dev_count(); i++) {
        zarn_backend_dev_t dev = zarn_backend_dev_get(i);
        if (zarn_backend_dev_type(dev) == type) {
            return dev;
        }
    }
    return nullptr;
}

zarn_backend_t zarn_backend_init_by_name(const char * name, const char * params) {
    zarn_backend_dev_t dev = zarn_backend_dev_by_name(name);
    if (!dev) {
        return nullptr;
    }
    return zarn_backend_dev_init(dev, params);
}

zarn_backend_t zarn_backend_init_by_type(enum zarn_backend_dev_type type, const char * params) {
    zarn_backend_dev_t dev = zarn_backend_dev_by_type(type);
    if (!dev) {
        return nullptr;
    }
    return zarn_backend_dev_init(dev, params);
}

// Prefers a discrete GPU, then an integrated one, then the CPU, whatever their registration order.
// If the chosen device fails to initialise, that result is returned and no other type is tried.
zarn_backend_t zarn_backend_init_best(void) {
    zarn_backend_dev_t dev = zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_GPU);
    if (!dev) {
        dev = zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_IGPU);
    }
    if (!dev) {
        dev = zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU);
    }
    if (!dev) {
        return nullptr;
    }
    return zarn_backend_dev_init(dev, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Loading

zarn_backend_reg_t zarn_backend_load(const char * path) {
    try {
        return get_reg().load_backend(path, false);
    } catch (const std::exception & e) {
        ZARN_LOG_ERROR("%s: %s\n", __func__, e.what());
        return nullptr;
    }
}

// Does nothing, without a message, when reg is not registered.
void zarn_backend_unload(zarn_backend_reg_t reg) {
    get_reg().unload_backend(reg, true);
}

void zarn_backend_load_all(void) {
    zarn_backend_load_all_from_path(nullptr);
}

void zarn_backend_load_all_from_path(const char * dir_path) {
    // fifteen kinds in a fixed order; only blas, metal and cpu belong to this system
    static const char * const names[] = {
        "blas", "cann", "cuda", "hip", "kompute", "metal", "musa", "opencl",
        "rpc", "sycl", "vulkan", "webgpu", "zdnn", "hexagon", "cpu",
    };
    try {
        for (const char * name : names) {
            // The result is dropped because a kind with no library present is the normal case.
            zarn_backend_load_best(name, dir_path);
        }
    } catch (const std::exception & e) {
        // An exception ends the search for the remaining kinds, but the library named by the
        // environment is still tried below.
        ZARN_LOG_ERROR("%s: %s\n", __func__, e.what());
    }
    // Names one extra library file, loaded after the folder search. It goes through
    // zarn_backend_load, so its failures are logged, unlike those of the silent search above.
    const char * backend_path = getenv("ZARN_BACKEND_PATH");
    if (backend_path) {
        zarn_backend_load(backend_path);
    }
}
