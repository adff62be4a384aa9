#pragma once

// The encoder context's state and the base of every encoder graph builder with the shared blocks:
// a pre-norm transformer, norms, attention, feed-forward, patch input, 2-D rotation and pixel shuffle.
// A builder lives for one graph; the graph is recorded into the context's compute-meta pool, so it
// stays readable after the builder is gone, until the next builder reuses the pool.

#include "clip.h"
#include "zarn-alloc.h"

#include <functional>
#include <memory>

struct clip_ctx {
    clip_model model;
    zarn_context * ctx_data = nullptr; // weight descriptors
    std::vector<uint8_t> buf_compute_meta;
    std::vector<zarn_backend_t>             backend_ptrs;
    std::vector<zarn_backend_buffer_type_t> backend_buft;
    zarn_backend_t        backend     = nullptr;
    zarn_backend_t        backend_cpu = nullptr;
    zarn_backend_buffer_t buf         = nullptr;
    int32_t               max_nodes   = 8192;
    zarn_backend_sched_t  sched       = nullptr;
    int32_t flash_attn_type         = -1;
    bool    is_allocated            = false;
    bool    debug_output_embeddings = false;
    bool    no_alloc                = false;
    std::map<zarn_backend_dev_t, size_t> weight_mem_by_device;
    std::map<zarn_backend_dev_t, size_t> compute_mem_by_device;
    bool support_batch = false;

    explicit clip_ctx(const clip_context_params & params);
    ~clip_ctx();
    clip_ctx(const clip_ctx &) = delete;
    clip_ctx & operator=(const clip_ctx &) = delete;
};

struct build_vit_opts {
    zarn_tensor *                               attn_mask = nullptr;
    std::vector<zarn_tensor *>                  layer_attn_masks;
    std::function<void(zarn_tensor *, int)>     layer_callback;
    bool                                        skip_post_ln = false;
};

struct clip_graph {
    const clip_model &     model;
    const clip_hparams &   hparams;
    projector_type         proj_type;
    const clip_image_f32 & img;
    const clip_image_f32_batch * imgs = nullptr;

    int32_t patch_size;
    int32_t n_patches_x;
    int32_t n_patches_y;
    int32_t n_patches;
    int32_t n_embd;
    int32_t n_head;
    int32_t n_head_kv;
    int32_t d_head;
    int32_t n_layer;
    int32_t n_mmproj_embd;
    float   eps;
    float   kq_scale;
    int32_t flash_attn_type;
    int32_t n_batch = 1;

    zarn_context * ctx0 = nullptr;
    zarn_cgraph *  gf   = nullptr;

    clip_graph(clip_ctx * ctx, const clip_image_f32 & img);
    virtual ~clip_graph();
    clip_graph(const clip_graph &) = delete;
    clip_graph & operator=(const clip_graph &) = delete;

    virtual zarn_cgraph * build() = 0;
    virtual zarn_tensor * build_mm(zarn_tensor * w, zarn_tensor * x);
    virtual bool          support_batch() const { return false; }

    // name, or name-il inside a layer
    void cb(zarn_tensor * t, const char * name, int il) const;

    using add_pos_fn = std::function<zarn_tensor *(zarn_tensor *, const clip_layer &)>;
    zarn_tensor * build_vit(zarn_tensor * inp, int64_t n_pos, norm_type norm_t, ffn_op_type ffn_t,
                            zarn_tensor * learned_pos_embd, add_pos_fn add_pos, const build_vit_opts & opts = {});
    zarn_tensor * build_norm(zarn_tensor * cur, zarn_tensor * mw, zarn_tensor * mb, norm_type norm_t, float norm_eps,
                             int il) const;
    zarn_tensor * build_attn(zarn_tensor * wo, zarn_tensor * wo_b, zarn_tensor * q, zarn_tensor * k, zarn_tensor * v,
                             zarn_tensor * kq_mask, float scale, int il, zarn_tensor * sinks = nullptr);
    zarn_tensor * build_ffn(zarn_tensor * cur, zarn_tensor * up, zarn_tensor * up_b, zarn_tensor * gate,
                            zarn_tensor * gate_b, zarn_tensor * down, zarn_tensor * down_b, ffn_op_type ffn_t, int il);
    zarn_tensor * build_inp();
    zarn_tensor * build_inp_raw(int channels = 3);
    zarn_tensor * build_rope_2d(zarn_context * ctx, zarn_tensor * cur, zarn_tensor * pos_a, zarn_tensor * pos_b,
                                float freq_base, bool interleave_freq);
    zarn_tensor * build_patch_merge_permute(zarn_tensor * cur, int scale_factor);
    zarn_tensor * resize_position_embeddings(uint32_t mode);
    // *linear*: w x plus b when b is present
    zarn_tensor * linear(zarn_tensor * w, zarn_tensor * b, zarn_tensor * x) {
        zarn_tensor * r = build_mm(w, x);
        return b != nullptr ? zarn_add(ctx0, r, b) : r;
    }
};

// The builder of the context's projector type for a batch, with imgs and n_batch set; null for a type
// this build has no graph for.
std::unique_ptr<clip_graph> clip_get_graph_builder(clip_ctx * ctx, const clip_image_f32_batch & imgs);
// Whether clip_get_graph_builder has a row for the type.
bool clip_has_graph_builder(projector_type t);
