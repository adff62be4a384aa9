#pragma once

// Graph steps of compressed KV entries: the index tensors of one compressed part for a micro-batch
// (made from its compression plan), and the step of one compressor in one layer: restore the state
// from a snapshot, fold each finished block's rows into one entry (a softmax over the rows' gate
// scores per channel, an RMS norm, rotation of the last channels at the block's first position),
// store the entries in the compressed cache, then snapshot and persist the rows the state keeps.

#include "vomba-graph.h"
#include "vomba-kv-cache-dsv4.h"

#include "zarn.h"

#include <cstdint>
#include <functional>
#include <memory>

// One compressed part's inputs; a list tensor is null when its plan list is empty, the mask when the
// plan spans no compressed rows.
struct vomba_dsv4_comp_tensors {
    zarn_tensor * state_pos               = nullptr;
    zarn_tensor * state_persist_src_idxs  = nullptr;
    zarn_tensor * state_persist_dst_idxs  = nullptr;
    zarn_tensor * state_restore_src_idxs  = nullptr;
    zarn_tensor * state_restore_dst_idxs  = nullptr;
    zarn_tensor * state_snapshot_src_idxs = nullptr;
    zarn_tensor * state_snapshot_dst_idxs = nullptr;
    zarn_tensor * state_read_idxs         = nullptr;
    zarn_tensor * state_write_idxs        = nullptr; // i64
    zarn_tensor * state_write_pos         = nullptr;
    zarn_tensor * kq_mask                 = nullptr; // [n_kv, T / n_stream, 1, n_stream]
    zarn_tensor * k_rot                   = nullptr;

    // Tensors named "dsv4_<part>_<field>" (the mask "dsv4_<part>_kq_mask"), flagged as inputs.
    void build(zarn_context * ctx, const vomba_dsv4_comp_plan & plan, const char * part, bool mask_f16,
               int64_t n_stream);
    // Copies the plan's lists in; token t of a stream's group sees its first n_visible[t] rows.
    void set(const vomba_dsv4_comp_plan & plan) const;
    // whether tensors built for one plan fit another
    bool fits(const vomba_dsv4_comp_plan & plan) const;
};

// The graph input of a compressed-attention micro-batch: the raw window's key write indices (one per
// written token: shared tokens count once per sequence), mask
// [n_kv, T / n_stream, 1, n_stream] ("attn_inp_kq_mask") and rotation, and the plan tensors of the
// CSA, HCA and lightning-indexer parts.
class llm_graph_input_dsv4 : public llm_graph_input_i {
  public:
    llm_graph_input_dsv4(const vomba_cparams & cparams, const vomba_kv_cache_dsv4_context * mctx) :
        cparams(cparams), mctx(mctx) {}

    void set_input(const vomba_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    // the sequence and the lowest window stream the attention reads; the graph's views depend on them
    vomba_seq_id read_seq = 0;
    uint32_t     read_s0  = 0;

    zarn_tensor * self_k_idxs  = nullptr;
    zarn_tensor * self_kq_mask = nullptr;
    zarn_tensor * self_k_rot   = nullptr;

    vomba_dsv4_comp_tensors csa;
    vomba_dsv4_comp_tensors hca;
    vomba_dsv4_comp_tensors lid;

    const vomba_cparams cparams;
    const vomba_kv_cache_dsv4_context * mctx;
};

// Builds the input of the micro-batch into ctx; the caller adds it to the graph result. While the
// memory context reserves, the plans are its worst-case ones.
std::unique_ptr<llm_graph_input_dsv4> vomba_dsv4_build_inputs(zarn_context * ctx, const vomba_cparams & cparams,
                                                              const vomba_kv_cache_dsv4_context * mctx,
                                                              const vomba_ubatch & ubatch);

struct vomba_dsv4_rope_params {
    int   n_rot       = 0;
    int   mode        = 0;
    int   n_ctx_orig  = 0;
    float freq_base   = 10000.0f;
    float freq_scale  = 1.0f;
    float ext_factor  = 0.0f;
    float attn_factor = 1.0f;
    float beta_fast   = 0.0f;
    float beta_slow   = 0.0f;
};

struct vomba_dsv4_compress_args {
    uint32_t ratio   = 4;
    bool     overlap = true;  // each entry folds the previous block's first half-rows too
    int64_t  d       = 0;     // key width of an entry; rows are 2 d wide with overlap, d without
    float    rms_eps = 1e-6f;

    zarn_tensor * ape  = nullptr; // {row width, ratio}: gate bias by place in the block
    zarn_tensor * norm = nullptr; // {d}

    vomba_dsv4_rope_params rope;

    std::function<void(zarn_tensor * t, const char * name)> cb;
};

// The step of one compressor in layer il over fresh rows kv and score {row width, T} (score without
// the position bias). cache_rows is the compressed cache's key storage as rows {d, cells x streams}.
// Expands gf with the entry store, the snapshot and the persist writes in that order and returns
// the entries {d, 1, n_blocks}, or null when the step builds none.
zarn_tensor * vomba_dsv4_compress_step(zarn_context * ctx, zarn_cgraph * gf, const vomba_dsv4_comp_tensors & in,
                                       const vomba_dsv4_comp_state & state, zarn_tensor * cache_rows,
                                       zarn_tensor * kv, zarn_tensor * score, const vomba_dsv4_compress_args & a,
                                       int32_t il);
