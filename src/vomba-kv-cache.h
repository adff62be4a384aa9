#pragma once

// The KV cache: per cached layer a key tensor, a value tensor (none for latent attention) and, for
// sparse-attention layers, an indexer-key tensor, each with kv_size cells in every stream; and one
// vomba_kv_cells per stream saying what each cell holds. A stream is an independent set of cells:
// one shared by all sequences (unified) or one per sequence.
//
// Graph builders reach it through vomba_kv_cache_context: views over the cells a micro-batch's
// attention spans, row scatters into the cells chosen for it, masks and index inputs.

#include "vomba-batch.h"
#include "vomba-kv-cells.h"
#include "vomba-memory.h"

#include "vomba-hparams.h"

#include "zarn-backend.h"
#include "zarn.h"

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

struct vomba_cparams;
struct vomba_model;
struct vomba_context;
class llm_graph_result;

class vomba_kv_cache : public vomba_memory_i {
  public:
    struct stream_copy_info {
        bool empty() const {
            ZARN_ASSERT(ssrc.size() == sdst.size());
            return ssrc.empty();
        }

        std::vector<uint32_t> ssrc;
        std::vector<uint32_t> sdst;
    };

    // The cells chosen for one micro-batch, per sequence set (group); token t of group g is token
    // g * size() + t of the micro-batch.
    struct slot_info {
        using idx_vec_t = std::vector<uint32_t>;

        uint32_t s0 = 0; // lowest stream used
        uint32_t s1 = 0; // highest stream used

        std::vector<uint32_t>  strm; // stream of each group
        std::vector<idx_vec_t> idxs; // cells of each group, in token order

        uint32_t head() const {
            ZARN_ASSERT(idxs.size() == 1);
            ZARN_ASSERT(!idxs[0].empty());
            return idxs[0][0];
        }

        void resize(size_t n) {
            strm.resize(n);
            idxs.resize(n);
        }

        size_t size() const {
            ZARN_ASSERT(idxs.size() == strm.size());
            ZARN_ASSERT(!idxs.empty());
            return idxs[0].size();
        }

        size_t n_stream() const { return strm.size(); }

        bool empty() const { return idxs.empty(); }

        void clear() { idxs.clear(); }

        // one stream whose cells are consecutive ascending
        bool is_contiguous() const;
    };

    using slot_info_vec_t = std::vector<slot_info>;

    struct kv_layer {
        uint32_t il = 0; // model layer

        zarn_tensor * k     = nullptr;
        zarn_tensor * v     = nullptr; // null for latent attention
        zarn_tensor * k_idx = nullptr; // null without indexer keys

        // one 2-D view [width, kv_size] per stream
        std::vector<zarn_tensor *> k_stream;
        std::vector<zarn_tensor *> v_stream;
        std::vector<zarn_tensor *> k_idx_stream;
    };

    // other: a cache whose cells this one shares (it must outlive this one), or null. filter leaves
    // layers out; reuse points a layer at another layer's entry; share (only with other) at the
    // source's entry of a layer. Throws std::runtime_error when the tensors cannot be allocated.
    vomba_kv_cache(const vomba_model & model, const vomba_hparams & hparams, zarn_type type_k, zarn_type type_v,
                   bool v_trans, bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_pad,
                   uint32_t n_swa, vomba_swa_type swa_type, const vomba_kv_cache * other,
                   const layer_filter_cb & filter, const layer_reuse_cb & reuse, const layer_reuse_cb & share);

    ~vomba_kv_cache() override = default;

    //
    // vomba_memory_i
    //

    vomba_memory_context_ptr init_batch(vomba_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    vomba_memory_context_ptr init_full() override;
    vomba_memory_context_ptr init_update(vomba_context * lctx, bool optimize) override;

    bool get_can_shift() const override;

    void clear(bool data) override;

    bool seq_rm  (vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1) override;
    void seq_cp  (vomba_seq_id seq_id_src, vomba_seq_id seq_id_dst, vomba_pos p0, vomba_pos p1) override;
    void seq_keep(vomba_seq_id seq_id) override;
    void seq_add (vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, vomba_pos shift) override;
    void seq_div (vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, int d) override;

    vomba_pos seq_pos_min(vomba_seq_id seq_id) const override;
    vomba_pos seq_pos_max(vomba_seq_id seq_id) const override;

    std::map<zarn_backend_buffer_type_t, size_t> memory_breakdown() const override;

    void state_write(vomba_io_write_i & io, vomba_seq_id seq_id = -1, uint32_t flags = 0) const override;
    void state_read (vomba_io_read_i  & io, vomba_seq_id seq_id = -1, uint32_t flags = 0) override;

    //
    // queries
    //

    uint32_t get_size() const;     // cells of one stream
    uint32_t get_n_stream() const;
    bool     get_has_shift() const;

    zarn_type type_k() const;
    zarn_type type_v() const;

    size_t total_size() const;
    size_t size_k_bytes() const;
    size_t size_v_bytes() const;
    size_t size_k_idx_bytes() const;

    // the cells of the stream of a sequence (read-only; tests and state code)
    const vomba_kv_cells & get_cells(uint32_t strm) const;
    uint32_t get_head(uint32_t strm) const;
    uint32_t seq_to_stream_of(vomba_seq_id seq_id) const;
    size_t   seq_to_stream_size() const { return seq_to_stream.size(); }

    //
    // placing micro-batches
    //

    // Trial placement of every micro-batch; the cells are as before afterwards (apart from purged
    // older positions). Empty when some micro-batch has no room.
    slot_info_vec_t prepare(const std::vector<vomba_ubatch> & ubatches);

    // Cells for the micro-batch, empty when there is no room; reads the cells only.
    slot_info find_slot(const vomba_ubatch & ubatch, bool cont) const;

    // Writes the micro-batch's positions and sequences into the chosen cells.
    void apply_ubatch(const slot_info & sinfo, const vomba_ubatch & ubatch);

    // Stream copies and the K-shift; false when the K-shift failed (the shifts then stay pending).
    bool update(vomba_context * lctx, bool do_shift, const stream_copy_info & sc_info);

    //
    // graph views and inputs
    //

    std::vector<uint32_t> get_layer_ids() const;

    zarn_tensor * get_k_storage(int32_t il) const;

    uint32_t get_n_kv(const slot_info & sinfo) const;

    zarn_tensor * get_k    (zarn_context * ctx, int32_t il, uint32_t n_kv, const slot_info & sinfo) const;
    zarn_tensor * get_v    (zarn_context * ctx, int32_t il, uint32_t n_kv, const slot_info & sinfo) const;
    zarn_tensor * get_k_idx(zarn_context * ctx, int32_t il, uint32_t n_kv, const slot_info & sinfo) const;

    zarn_tensor * cpy_k    (zarn_context * ctx, zarn_tensor * k_cur, zarn_tensor * k_idxs, int32_t il,
                            const slot_info & sinfo) const;
    zarn_tensor * cpy_v    (zarn_context * ctx, zarn_tensor * v_cur, zarn_tensor * v_idxs, int32_t il,
                            const slot_info & sinfo) const;
    zarn_tensor * cpy_k_idx(zarn_context * ctx, zarn_tensor * k_idx_cur, zarn_tensor * k_idxs, int32_t il,
                            const slot_info & sinfo) const;

    zarn_tensor * build_input_k_idxs(zarn_context * ctx, const vomba_ubatch & ubatch) const;
    zarn_tensor * build_input_v_idxs(zarn_context * ctx, const vomba_ubatch & ubatch) const;
    zarn_tensor * build_input_k_rot(zarn_context * ctx) const;
    zarn_tensor * build_input_v_rot(zarn_context * ctx) const;

    void set_input_k_idxs(zarn_tensor * dst, const vomba_ubatch * ubatch, const slot_info & sinfo) const;
    void set_input_v_idxs(zarn_tensor * dst, const vomba_ubatch * ubatch, const slot_info & sinfo) const;
    void set_input_k_rot(zarn_tensor * dst) const;
    void set_input_v_rot(zarn_tensor * dst) const;

    void set_input_k_shift(zarn_tensor * dst) const;

    void set_input_kq_mask   (zarn_tensor * dst, const vomba_ubatch * ubatch, bool causal_attn) const;
    void set_input_pos_bucket(zarn_tensor * dst, const vomba_ubatch * ubatch) const;

    // The K-shift graph of every cached layer, built into res.
    zarn_cgraph * build_graph_shift(llm_graph_result * res, vomba_context * lctx) const;

    // cur: the rotary part of each head, rotated in place; or, for quantized or rotated keys, whole heads
    // whose rotary part starts n_nope values in
    zarn_tensor * build_rope_shift(const vomba_cparams & cparams, zarn_context * ctx, zarn_tensor * cur,
                                   zarn_tensor * shift, zarn_tensor * rot, zarn_tensor * factors, float freq_base,
                                   float freq_scale, uint32_t il, int64_t n_nope) const;

    // the Hadamard matrix of side n, null when none was built
    const std::vector<float> * get_hadamard(int64_t n) const;

    bool get_attn_rot_k() const { return attn_rot_k; }
    bool get_attn_rot_v() const { return attn_rot_v; }

  private:
    using cells_list = std::vector<vomba_kv_cells>;

    const vomba_model &   model;
    const vomba_hparams & hparams;

    const bool v_trans = true;

    const uint32_t n_seq_max = 1;
    const uint32_t n_stream  = 1;
    const uint32_t n_pad     = 1;
    const uint32_t n_swa     = 0;

    bool attn_rot_k = false;
    bool attn_rot_v = false;

    int32_t n_embd_head_k_all = 0;
    int32_t n_embd_head_v_all = 0;

    std::map<int64_t, std::vector<float>> attn_rot_hadamard;

    int32_t debug = 0;

    bool msa_anchor = false;

    const vomba_swa_type swa_type = VOMBA_SWA_TYPE_NONE;

    struct ctx_buf {
        zarn_context *          ctx = nullptr;
        zarn_backend_buffer_t   buf = nullptr;
    };
    struct ctx_bufs_deleter {
        void operator()(std::vector<ctx_buf> * v) const;
    };
    // owned tensor contexts and their buffers, freed with the cache
    std::unique_ptr<std::vector<ctx_buf>, ctx_bufs_deleter> ctxs_bufs;

    std::vector<uint32_t> v_heads;

    const vomba_kv_cache * other = nullptr;

    std::shared_ptr<cells_list> v_cells;

    std::vector<uint32_t> seq_to_stream;

    stream_copy_info sc_info;

    std::vector<kv_layer> layers;

    std::unordered_map<int32_t, int32_t> map_layer_ids;

    bool is_masked_swa(vomba_pos p0, vomba_pos p1) const;

    const kv_layer & layer_of(int32_t il) const;

    size_t size_k_bytes_impl() const;

    // state payload pieces
    struct cell_ranges_t {
        uint32_t strm = 0;
        std::vector<std::pair<uint32_t, uint32_t>> data; // [first, last)
    };

    void state_write_meta(vomba_io_write_i & io, const cell_ranges_t & cr, vomba_seq_id seq_id = -1) const;
    void state_write_data(vomba_io_write_i & io, const cell_ranges_t & cr) const;

    bool state_read_meta(vomba_io_read_i & io, uint32_t strm, uint32_t cell_count, slot_info & sinfo,
                         vomba_seq_id dest_seq_id = -1);
    bool state_read_data(vomba_io_read_i & io, uint32_t strm, uint32_t cell_count, const slot_info & sinfo);

    friend class vomba_kv_cache_context;
};

class vomba_kv_cache_context : public vomba_memory_context_i {
  public:
    using slot_info_vec_t = vomba_kv_cache::slot_info_vec_t;
    using stream_copy_info = vomba_kv_cache::stream_copy_info;

    // failure
    explicit vomba_kv_cache_context(vomba_memory_status status);

    // full reservation: every stream, n_kv = the cell count
    explicit vomba_kv_cache_context(vomba_kv_cache * kv);

    // pending update
    vomba_kv_cache_context(vomba_kv_cache * kv, vomba_context * lctx, bool do_shift, stream_copy_info sc_info);

    // a batch: the slot lists of prepare and their micro-batches
    vomba_kv_cache_context(vomba_kv_cache * kv, slot_info_vec_t sinfos, std::vector<vomba_ubatch> ubatches);

    ~vomba_kv_cache_context() override = default;

    bool next() override;
    bool apply() override;

    const vomba_ubatch & get_ubatch() const override;

    vomba_memory_status get_status() const override;

    uint32_t get_n_kv() const;

    zarn_type type_k() const;
    zarn_type type_v() const;

    zarn_tensor * get_k    (zarn_context * ctx, int32_t il) const;
    zarn_tensor * get_v    (zarn_context * ctx, int32_t il) const;
    zarn_tensor * get_k_idx(zarn_context * ctx, int32_t il) const;

    zarn_tensor * cpy_k    (zarn_context * ctx, zarn_tensor * k_cur, zarn_tensor * k_idxs, int32_t il) const;
    zarn_tensor * cpy_v    (zarn_context * ctx, zarn_tensor * v_cur, zarn_tensor * v_idxs, int32_t il) const;
    zarn_tensor * cpy_k_idx(zarn_context * ctx, zarn_tensor * k_idx_cur, zarn_tensor * k_idxs, int32_t il) const;

    zarn_tensor * build_input_k_idxs(zarn_context * ctx, const vomba_ubatch & ubatch) const;
    zarn_tensor * build_input_v_idxs(zarn_context * ctx, const vomba_ubatch & ubatch) const;
    zarn_tensor * build_input_k_rot(zarn_context * ctx) const;
    zarn_tensor * build_input_v_rot(zarn_context * ctx) const;

    void set_input_k_idxs(zarn_tensor * dst, const vomba_ubatch * ubatch) const;
    void set_input_v_idxs(zarn_tensor * dst, const vomba_ubatch * ubatch) const;
    void set_input_k_rot(zarn_tensor * dst) const;
    void set_input_v_rot(zarn_tensor * dst) const;

    void set_input_k_shift   (zarn_tensor * dst) const;
    void set_input_kq_mask   (zarn_tensor * dst, const vomba_ubatch * ubatch, bool causal_attn) const;
    void set_input_pos_bucket(zarn_tensor * dst, const vomba_ubatch * ubatch) const;

    const vomba_kv_cache * get_kv() const { return kv; }

  private:
    vomba_memory_status status;

    vomba_kv_cache * kv   = nullptr;
    vomba_context *  lctx = nullptr;

    bool do_shift = false;

    stream_copy_info sc_info;

    size_t i_cur = 0;

    slot_info_vec_t sinfos;

    std::vector<vomba_ubatch> ubatches;

    uint32_t n_kv = 0;
};
