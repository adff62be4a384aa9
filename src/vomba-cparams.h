#pragma once

// The resolved computation parameters of a context: fixed at creation except where a setter of the
// context changes them. Graph building copies them into every build; memory modules read them.

#include "zarn-backend.h"
#include "zarn.h"

#include <cstdint>
#include <vector>

struct vomba_context;

// Sequence ids are 0 .. VOMBA_MAX_SEQ - 1 in the whole engine.
#define VOMBA_MAX_SEQ 256

struct vomba_cparams {
    uint32_t n_ctx;         // cells after padding
    uint32_t n_ctx_seq;     // cells available to one sequence
    uint32_t n_batch;
    uint32_t n_ubatch;
    uint32_t n_seq_max;     // 1 .. VOMBA_MAX_SEQ
    uint32_t n_rs_seq;      // recurrent rollback slots; 0 when the architecture cannot roll back
    uint32_t n_outputs_max; // most output rows per decode
    int32_t  n_threads;       // single-token graphs
    int32_t  n_threads_batch; // graphs of more than one token

    int32_t nextn_layer_offset;

    float    rope_freq_base;
    float    rope_freq_scale;
    uint32_t n_ctx_orig_yarn;
    float    yarn_ext_factor;
    float    yarn_attn_factor;
    float    yarn_beta_fast;
    float    yarn_beta_slow;

    bool embeddings;
    bool embeddings_nextn;
    bool embeddings_nextn_masked; // only for output rows, else for every token
    bool causal_attn;
    bool offload_kqv;
    bool flash_attn;
    bool flash_attn_auto; // requested "auto" and not probed yet

    // Fused kernels in use and whether their probe is still pending.
    bool gdn_fused_ar;
    bool gdn_fused_ch;
    bool gdn_fused_auto;
    bool lid_fused;
    bool lid_fused_auto;
    bool dsv4_hc_fused_pre;
    bool dsv4_hc_fused_comb;
    bool dsv4_hc_fused_post;
    bool dsv4_hc_fused_auto;

    bool no_perf;
    bool warmup;
    bool op_offload;
    bool kv_unified;
    bool pipeline_parallel;

    std::vector<bool> embd_layer_inp; // n_layer + 1 entries: layers whose input hidden states are kept

    int32_t ctx_type;     // vomba_context_type
    int32_t pooling_type; // resolved vomba_pooling_type

    zarn_backend_sched_eval_callback cb_eval;
    void *                           cb_eval_user_data;

    vomba_context * ctx_other; // companion context, not owned
};

struct vomba_memory_i;

// What the model needs, besides vomba_cparams, to choose and build a context's memory.
struct vomba_memory_params {
    zarn_type type_k;
    zarn_type type_v;

    bool     swa_full;
    uint32_t ctx_type; // 1: a next-token-prediction draft context

    vomba_memory_i * mem_other; // the companion context's memory, or null
};
