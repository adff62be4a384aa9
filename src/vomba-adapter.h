#pragma once

// LoRA adapters (low-rank weight pairs loaded from a container, registered with their model) and the
// per-context control vector (one direction per layer added to the layer outputs of a range).

#include "vomba-model-loader.h"

#include "zarn-backend.h"
#include "zarn.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct vomba_model;
struct vomba_context;

struct vomba_adapter_cvec {
    // the layer's direction when il lies in the range, else null
    zarn_tensor * tensor_for(int il) const;

    // cur plus the layer's direction, or cur unchanged
    zarn_tensor * apply_to(zarn_context * ctx, zarn_tensor * cur, int il) const;

    bool apply(const vomba_model & model, const float * data, size_t len, int32_t n_embd, int32_t il_start,
               int32_t il_end);

    int32_t layer_start = -1;
    int32_t layer_end   = -1;

  private:
    bool init(const vomba_model & model);

    std::vector<zarn_tensor *>           tensors; // entry 0 stays null: layer 0 has no direction
    std::vector<zarn_context_ptr>        ctxs;
    std::vector<zarn_backend_buffer_ptr> bufs;
};

struct vomba_adapter_lora_weight {
    zarn_tensor * a = nullptr;
    zarn_tensor * b = nullptr;
    // b holds B transposed (rank rows of the weight's n_out values), for a term without horizontal sums
    bool b_t = false;

    // the user scale, times alpha / rank when the adapter has an alpha
    float get_scale(float alpha, float adapter_scale) const {
        const float rank = (float) (b_t ? b->ne[1] : b->ne[0]);
        return alpha != 0.0f ? adapter_scale * alpha / rank : adapter_scale;
    }
};

struct vomba_adapter_lora {
    vomba_model * model = nullptr; // null once the model has let go of it

    std::unordered_map<std::string, vomba_adapter_lora_weight> ab_map;

    std::vector<zarn_context_ptr>        ctxs;
    std::vector<zarn_backend_buffer_ptr> bufs;

    float alpha = 0.0f;

    std::unordered_map<std::string, std::string> vorf_kv;

    std::vector<vomba_token> alora_invocation_tokens;

    // contexts whose active set holds this adapter: they drop it when it is freed
    std::set<vomba_context *> users;

    explicit vomba_adapter_lora(vomba_model * m) : model(m) {}

    vomba_adapter_lora_weight * get_weight(const zarn_tensor * w);
};
