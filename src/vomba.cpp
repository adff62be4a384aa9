// Wraps the tensor library's process-wide set-up, teardown and clock, maps a few enums to and from
// text, and describes the registered backends. Start-up loads backends when none is registered;
// the NUMA call depends on that registry, since it asserts that a CPU device is found. The system
// text walks the same registry and is built in one string shared by its callers.
#define ZARN_FILE "src/vomba"
// Process-level entry points of the engine: backend start-up and shutdown, small name tables and the
// system-information text. Model loading lives with the model (vomba-model.cpp).

#include "vomba.h"
#include "vomba-impl.h"

#include "zarn-backend.h"
#include "zarn-cpu.h"
#include "zarn.h"

#include <cstring>
#include <stdexcept>
#include <string>

void vomba_backend_init(void) {
    zarn_time_init();

    // an empty context sets up the tensor library's process-wide tables
    {
        zarn_init_params params = { 0, nullptr, false };
        zarn_context * ctx = zarn_init(params);
        zarn_free(ctx);
    }

    // A registry that already holds a backend is left alone, so a repeated start-up does not load
    // them again.
    if (zarn_backend_reg_count() == 0) {
        zarn_backend_load_all();
    }
}

void vomba_numa_init(enum zarn_numa_strategy numa) {
    // Returning before the device lookup lets this strategy pass even with no CPU backend
    // registered.
    if (numa == ZARN_NUMA_STRATEGY_DISABLED) {
        return;
    }
    zarn_backend_dev_t dev = zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU);
    ZARN_ASSERT(dev && "CPU backend is not loaded");
    zarn_backend_reg_t reg = zarn_backend_dev_backend_reg(dev);
    // Looked up by name at run time, so a backend that does not export the function turns the call
    // into a no-op.
    auto * numa_init_fn = (decltype(zarn_numa_init) *) zarn_backend_reg_get_proc_address(reg, "zarn_backend_cpu_numa_init");
    if (numa_init_fn != nullptr) {
        numa_init_fn(numa);
    }
}

void vomba_backend_free(void) {
    zarn_quantize_free();
}

int64_t vomba_time_us(void) {
    return zarn_time_us();
}

size_t vomba_max_tensor_buft_overrides(void) {
    return 4096;
}

const char * vomba_flash_attn_type_name(enum vomba_flash_attn_type flash_attn_type) {
    switch (flash_attn_type) {
        case VOMBA_FLASH_ATTN_TYPE_AUTO:     return "auto";
        case VOMBA_FLASH_ATTN_TYPE_DISABLED: return "disabled";
        case VOMBA_FLASH_ATTN_TYPE_ENABLED:  return "enabled";
    }
    ZARN_ABORT("fatal error");
}

enum vomba_load_mode vomba_load_mode_from_str(const char * text) {
    // std::string cannot be built from a null pointer. The comparisons below are exact:
    // "mlock+mmap" throws.
    const std::string s = text != nullptr ? text : "";
    if (s == "none")       return VOMBA_LOAD_MODE_NONE;
    if (s == "mmap")       return VOMBA_LOAD_MODE_MMAP;
    if (s == "mlock")      return VOMBA_LOAD_MODE_MLOCK;
    if (s == "mmap+mlock") return VOMBA_LOAD_MODE_MMAP_MLOCK;
    if (s == "dio")        return VOMBA_LOAD_MODE_DIO;
    throw std::invalid_argument("unknown load mode: " + s);
}

const char * vomba_print_system_info(void) {
    // Static, so the returned pointer outlives the call; the next call rewrites the text it points
    // to.
    static std::string s;
    s.clear();

    for (size_t i = 0; i < zarn_backend_reg_count(); i++) {
        zarn_backend_reg_t reg = zarn_backend_reg_get(i);
        auto get_features_fn = (zarn_backend_get_features_t) zarn_backend_reg_get_proc_address(reg, "zarn_backend_get_features");
        if (get_features_fn == nullptr) {
            continue;
        }
        s += zarn_backend_reg_name(reg);
        s += " : ";
        // The feature list ends at an entry with a null name; a null list leaves just the
        // backend's name in the text.
        for (zarn_backend_feature * f = get_features_fn(reg); f != nullptr && f->name != nullptr; f++) {
            s += f->name;
            s += " = ";
            s += f->value;
            s += " | ";
        }
    }

    return s.c_str();
}
