#pragma once

// What a context's weights, sequence memory and compute buffers occupy per buffer type (C++ only).
// The breakdown is a copy owned by the caller; it may be taken from any thread that may use the context.

#include "vomba.h"
#include "zarn-backend.h"

#include <cstddef>
#include <cstdint>
#include <map>

// Bytes of one buffer type held by the weights, the memory and the compute buffers.
struct vomba_memory_breakdown_data {
    size_t model   = 0;
    size_t context = 0;
    size_t compute = 0;

    size_t total() const { return model + context + compute; }
};

// One device's projected use next to its memory (signed: free can be short of use).
struct vomba_device_memory_data {
    int64_t                     total = 0;
    int64_t                     free  = 0;
    vomba_memory_breakdown_data mb;
};

// Bytes per buffer type; for a model loaded without data, the sizes it would take.
std::map<zarn_backend_buffer_type_t, vomba_memory_breakdown_data> vomba_get_memory_breakdown(const struct vomba_context * ctx);
