#pragma once

// Device memory: the projection of what a model and context would occupy per device (a dry load
// without weight data), the breakdown table of a live context, and the fit of context size and layer
// placement to free memory.
//
// All of it runs on the calling thread, at start-up. A projection replaces the engine's log callback
// for its duration (restored on every path); two projections or fits must not run at the same time.
// Projection failures throw std::runtime_error; the fit reports through its status.

#include "vomba-memory-breakdown.h"
#include "vomba.h"
#include "zarn-backend.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Projected bytes of one device (or the host) next to its memory.
struct common_device_memory_data {
    int64_t                     total = 0;
    int64_t                     free  = 0;
    vomba_memory_breakdown_data mb;
};

// One entry per device of the model, in its order, then the host's. devs receives the model's devices,
// hp_ngl its repeating plus next-token-prediction layers. Engine lines below log_level pass as debug.
// Throws std::runtime_error: "failed to load model", "failed to create vomba_context from model",
// "no CPU backend found".
std::vector<common_device_memory_data> common_get_device_memory_data(
    const char * path_model, const struct vomba_model_params * mparams, const struct vomba_context_params * cparams,
    std::vector<zarn_backend_dev_t> & devs, uint32_t & hp_ngl, uint32_t & hp_n_ctx_train, uint32_t & hp_n_expert,
    enum zarn_log_level log_level);
std::vector<vomba_device_memory_data> common_get_device_memory_data_impl(
    const char * path_model, const struct vomba_model_params * mparams, const struct vomba_context_params * cparams,
    std::vector<zarn_backend_dev_t> & devs, uint32_t & hp_ngl, uint32_t & hp_n_ctx_train, uint32_t & hp_n_expert,
    enum zarn_log_level log_level);

// A projection on standard output: per device and for the host, model, context and compute MiB.
void common_fit_print(const char * path_model, const struct vomba_model_params * mparams,
                      const struct vomba_context_params * cparams);

// The aligned table of a context's memory per device, host and any other buffer type (info lines).
void common_memory_breakdown_print(const struct vomba_context * ctx);

// The configuration cannot be made to fit (as opposed to an error while trying).
class common_params_fit_exception : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Changes what the user left at its default so that every device keeps margins[j] bytes free: the
// context size, the offloaded layers, the tensor split (written to tensor_split, one float per device)
// and the buffer-type overrides (written to tensor_buft_overrides, room for
// vomba_max_tensor_buft_overrides() entries). With no device the first margin is the host's.
// n_ctx_min 0xFFFFFFFF keeps the full context. Status: 0 fitted (changed or not), 1 cannot fit,
// 2 another error (the model does not load); the parameters keep whatever was written either way.
int common_fit_params(const char * path_model, struct vomba_model_params * mparams,
                      struct vomba_context_params * cparams, float * tensor_split,
                      struct vomba_model_tensor_buft_override * tensor_buft_overrides, const uint64_t * margins,
                      size_t n_margins, uint32_t n_ctx_min, enum zarn_log_level log_level);

// Steps of the fit, also used by the tests.

// Which part of a device's first partial layer goes to the device's overflow buffer type.
enum common_layer_fraction {
    COMMON_LAYER_FRACTION_ATTN = 1, // only attention stays
    COMMON_LAYER_FRACTION_UP   = 2, // attention and the up projection stay
    COMMON_LAYER_FRACTION_GATE = 3, // attention, up and gate stay
    COMMON_LAYER_FRACTION_MOE  = 4, // everything but the expert weights stays
};

// The layers of one device: n_layer in all, the last n_part of them partial.
struct common_fit_layers {
    uint32_t              n_layer       = 0;
    uint32_t              n_part        = 0;
    common_layer_fraction overflow_type = COMMON_LAYER_FRACTION_MOE;
};

// The override pattern of layer il for a fraction ("blk\.<il>\.<tensors>"); kept for the process, so
// override lists may point at it. il of 1000 or more throws std::runtime_error.
const char * common_fit_layer_pattern(common_layer_fraction fraction, uint32_t il);

// Writes a plan (one entry per device, layers counted back from the output layer hp_ngl) into mparams:
// n_gpu_layers, the tensor split and the override list. An override list that would pass the capacity
// is terminated and throws common_params_fit_exception.
void common_fit_apply_layer_plan(const std::vector<common_fit_layers> &          plan,
                                 const std::vector<zarn_backend_buffer_type_t> & overflow_bufts, uint32_t hp_ngl,
                                 float * tensor_split, struct vomba_model_tensor_buft_override * tensor_buft_overrides,
                                 struct vomba_model_params * mparams);
