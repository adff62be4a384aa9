#pragma once

// The compressed attention memory: a sliding-window pair cache of raw keys, and for the layers that
// compress, key-only caches holding one row per block of 4 (CSA, and the lightning indexer LID) or
// 128 (HCA) positions of a sequence. A compressor state per compressed part keeps each sequence's
// rows of blocks not yet complete in a ring, with snapshot slots so that a removed tail can be
// rolled back. Which rows a micro-batch reads, folds, writes and keeps is decided on the host by a
// compression plan per part; graphs only gather and scatter by its index lists.

#include "vomba-hparams.h"
#include "vomba-kv-cache-iswa.h"
#include "vomba-kv-cache.h"
#include "vomba-memory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct vomba_model;

// Index lists of one compressed part for one micro-batch; see vomba_dsv4_build_comp_plan.
struct vomba_dsv4_comp_plan {
    std::vector<int32_t> state_pos;               // per token with position >= 0: position mod ratio
    std::vector<int32_t> state_persist_src_idxs;  // token whose fresh row is kept ...
    std::vector<int32_t> state_persist_dst_idxs;  // ... in this ring row of slot 0, ascending
    std::vector<int32_t> state_restore_src_idxs;  // full state rows copied ...
    std::vector<int32_t> state_restore_dst_idxs;  // ... onto these slot-0 rows before reading
    std::vector<int32_t> state_snapshot_src_idxs; // snapshot source rows copied ...
    std::vector<int32_t> state_snapshot_dst_idxs; // ... into these rows of slots 1 .. n_rs_seq
    std::vector<int32_t> state_read_idxs;         // read-table rows folded into each compressed row
    std::vector<int64_t> state_write_idxs;        // compressed cache row of each output
    std::vector<int32_t> state_write_pos;         // first position of each output's block
    std::vector<int32_t> n_visible;               // per token: compressed rows it may attend to

    uint64_t n_stream = 1;
    int64_t  n_kv     = 0; // compressed rows the attention spans, a multiple of 256
};

// One micro-batch's plan. ratio R, overlap (each output folds its previous block too), ring rows S
// per stream, n_cells C of the compressed cache per stream, n_stream N, rollback depth D, rs_idx the
// rollback index per sequence (missing entries are 0). Throws std::runtime_error for a sequence
// outside the streams, several sequences on one stream, or ratio-4 blocks missing from a sequence.
vomba_dsv4_comp_plan vomba_dsv4_build_comp_plan(const vomba_ubatch & ubatch, uint32_t ratio, bool overlap,
                                                uint32_t state_size, uint32_t n_cells, uint32_t n_stream,
                                                uint32_t n_rs_seq, const std::vector<uint32_t> & rs_idx);

// The plans of a batch's micro-batches; a sequence's rollback index serves only its first one.
std::vector<vomba_dsv4_comp_plan> vomba_dsv4_build_comp_plans(const std::vector<vomba_ubatch> & ubatches,
                                                              uint32_t ratio, bool overlap, uint32_t state_size,
                                                              uint32_t n_cells, uint32_t n_stream, uint32_t n_rs_seq,
                                                              const std::vector<uint32_t> & rs_idx);

// A worst-case plan for graph reservation: every list zero-filled at its largest length.
vomba_dsv4_comp_plan vomba_dsv4_build_reserve_comp_plan(const vomba_ubatch & ubatch, uint32_t ratio, bool overlap,
                                                        uint32_t state_size, int64_t n_kv, uint32_t n_stream,
                                                        uint32_t n_rs_seq);

// "[a, b, c]"
std::string vomba_dsv4_plan_positions(const std::vector<int32_t> & list);

// whether some token of the micro-batch carries more than one sequence
bool vomba_dsv4_ubatch_is_coupled(const vomba_ubatch & ubatch);

// The sequence whose streams the micro-batch's attention reads first: the first token's first sequence
// when tokens are shared, else the lowest sequence.
vomba_seq_id vomba_dsv4_read_seq(const vomba_ubatch & ubatch);

// What a micro-batch of shared tokens writes into the raw caches: per sequence (ascending) the tokens
// carrying it, each with that sequence alone and no output. Throws std::runtime_error for embeddings
// and for sequences carried by different numbers of tokens.
vomba_ubatch vomba_dsv4_fan_out_ubatch(const vomba_ubatch & ubatch);

// The compressor state of one compressed part: per admitted layer a kv and a score tensor, F32,
// [row_width, state_size, n_stream * (n_rs_seq + 1)]; slice j * n_stream + s is slot j of stream s
// (slot 0 live, slot l the state l positions earlier).
class vomba_dsv4_comp_state {
  public:
    struct layer {
        int32_t il = 0;

        zarn_tensor * kv    = nullptr;
        zarn_tensor * score = nullptr;

        std::vector<zarn_tensor *> kv_stream;    // slot 0 of each stream
        std::vector<zarn_tensor *> score_stream;
    };

    // Throws std::runtime_error for a ratio of 0 or larger than the ring, or when the tensors cannot
    // be allocated.
    vomba_dsv4_comp_state(const vomba_model & model, bool offload, bool unified, uint32_t n_seq_max, uint32_t ratio,
                          uint32_t state_size, uint32_t row_width, uint32_t n_rs_seq, const char * name,
                          const std::function<bool(int32_t)> & filter);
    ~vomba_dsv4_comp_state();

    vomba_dsv4_comp_state(const vomba_dsv4_comp_state &) = delete;
    vomba_dsv4_comp_state & operator=(const vomba_dsv4_comp_state &) = delete;

    void clear(vomba_seq_id seq_id, bool data);
    void seq_cp(vomba_seq_id seq_id_src, vomba_seq_id seq_id_dst);
    void apply_copies(const vomba_kv_cache::stream_copy_info & sc) const;

    // the queued copies, leaving none
    vomba_kv_cache::stream_copy_info take_copies();

    uint32_t get_ratio() const { return ratio; }
    uint32_t get_state_size() const { return state_size; }
    uint32_t get_row_width() const { return row_width; }
    uint32_t get_n_stream() const { return n_stream; }
    uint32_t get_n_rs_seq() const { return n_rs_seq; }
    uint32_t get_n_rows() const { return state_size * n_stream; }

    const std::vector<layer> & get_layers() const { return layers; }

    size_t total_size() const;
    std::map<zarn_backend_buffer_type_t, size_t> memory_breakdown() const;

    zarn_tensor * get_kv_all(zarn_context * ctx, int32_t il) const;
    zarn_tensor * get_score_all(zarn_context * ctx, int32_t il) const;
    zarn_tensor * get_kv(zarn_context * ctx, int32_t il) const;
    zarn_tensor * get_score(zarn_context * ctx, int32_t il) const;
    zarn_tensor * cpy_kv(zarn_context * ctx, zarn_tensor * rows, zarn_tensor * idxs, int32_t il) const;
    zarn_tensor * cpy_score(zarn_context * ctx, zarn_tensor * rows, zarn_tensor * idxs, int32_t il) const;

    // Slot 0 of each saved stream, taken from the slot of its rollback index (rs_idx per sequence).
    void state_write(vomba_io_write_i & io, vomba_seq_id seq_id, const std::vector<uint32_t> & rs_idx) const;
    // Throws std::runtime_error on a section that does not match this state.
    void state_read(vomba_io_read_i & io, vomba_seq_id seq_id);

  private:
    const layer & layer_of(int32_t il) const;
    zarn_tensor * rows_view(zarn_context * ctx, zarn_tensor * t, int64_t n_rows) const;

    vomba_kv_cache::stream_copy_info sc_info;

    const uint32_t ratio;
    const uint32_t state_size;
    const uint32_t row_width;
    const uint32_t n_stream;
    const uint32_t n_rs_seq;
    const std::string name;

    struct ctx_buf {
        zarn_context *        ctx = nullptr;
        zarn_backend_buffer_t buf = nullptr;
    };
    std::vector<ctx_buf> ctxs_bufs;

    std::vector<layer> layers;
    std::unordered_map<int32_t, int32_t> map_layer_ids;
};

class vomba_kv_cache_dsv4 : public vomba_memory_i {
  public:
    static constexpr uint32_t k_ratio_csa = 4;
    static constexpr uint32_t k_ratio_hca = 128;

    // Throws std::runtime_error for a layer ratio other than 0, 4 or 128, a ratio larger than the
    // window, a context size that is not a whole number of blocks, or a part that cannot be built.
    vomba_kv_cache_dsv4(const vomba_model & model, zarn_type type_k, zarn_type type_v, bool v_trans, bool offload,
                        bool swa_full, bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_ubatch,
                        uint32_t n_pad, uint32_t n_rs_seq, const layer_filter_cb & filter,
                        const layer_reuse_cb & reuse);
    ~vomba_kv_cache_dsv4() override;

    vomba_memory_context_ptr init_batch(vomba_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    vomba_memory_context_ptr init_full() override;
    vomba_memory_context_ptr init_update(vomba_context * lctx, bool optimize) override;

    bool get_can_shift() const override { return false; }

    void clear(bool data) override;

    // Only removals that run to the end of a sequence: a whole sequence, nothing the sequence holds,
    // or a tail of at most n_rs_seq positions (rolled back by the next step from a snapshot).
    bool seq_rm  (vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1) override;
    void seq_cp  (vomba_seq_id seq_id_src, vomba_seq_id seq_id_dst, vomba_pos p0, vomba_pos p1) override;
    void seq_keep(vomba_seq_id seq_id) override;
    void seq_add (vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, vomba_pos shift) override;
    void seq_div (vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, int d) override;

    // both the sequence's latest position
    vomba_pos seq_pos_min(vomba_seq_id seq_id) const override;
    vomba_pos seq_pos_max(vomba_seq_id seq_id) const override;

    std::map<zarn_backend_buffer_type_t, size_t> memory_breakdown() const override;

    // flags bit 0: the window part only (no full-attention cache, no compressed rows)
    void state_write(vomba_io_write_i & io, vomba_seq_id seq_id = -1, uint32_t flags = 0) const override;
    // A payload that does not match leaves the target empty (the sequence, or everything for -1).
    void state_read (vomba_io_read_i  & io, vomba_seq_id seq_id = -1, uint32_t flags = 0) override;

    vomba_kv_cache_iswa *   get_raw() const { return raw.get(); }
    vomba_kv_cache *        get_csa() const { return csa.get(); }
    vomba_kv_cache *        get_hca() const { return hca.get(); }
    vomba_kv_cache *        get_lid() const { return lid.get(); }
    vomba_dsv4_comp_state * get_csa_state() const { return csa_state.get(); }
    vomba_dsv4_comp_state * get_hca_state() const { return hca_state.get(); }
    vomba_dsv4_comp_state * get_lid_state() const { return lid_state.get(); }

    uint32_t get_n_rs_seq() const { return n_rs_seq; }
    const std::vector<uint32_t> & get_rs_idx() const { return rs_idx; }

    // compressed cells per stream that hold blocks (the caches keep one more, a scratch cell)
    uint32_t get_n_blocks(uint32_t ratio) const;

    void clear_compressed(vomba_seq_id seq_id, bool data);
    void reset_rs_idx_for_ubatches(const std::vector<vomba_ubatch> & ubatches);

  private:
    void clear_caches_of(vomba_seq_id seq_id);
    void state_read_impl(vomba_io_read_i & io, vomba_seq_id seq_id, uint32_t flags);

    vomba_hparams hparams_raw;
    vomba_hparams hparams_csa;
    vomba_hparams hparams_hca;
    vomba_hparams hparams_lid;

    const uint32_t n_seq_max;
    const uint32_t n_rs_seq;
    const uint32_t kv_size;

    std::vector<uint32_t> rs_idx;
    // per sequence: snapshot slots that still describe its own earlier states
    std::vector<uint32_t> rs_avail;

    std::unique_ptr<vomba_kv_cache_iswa> raw;
    std::unique_ptr<vomba_kv_cache>      csa;
    std::unique_ptr<vomba_kv_cache>      hca;
    std::unique_ptr<vomba_kv_cache>      lid;

    std::unique_ptr<vomba_dsv4_comp_state> csa_state;
    std::unique_ptr<vomba_dsv4_comp_state> hca_state;
    std::unique_ptr<vomba_dsv4_comp_state> lid_state;
};

// The raw caches' part of a compressed-attention memory context. In a batch every micro-batch is
// written as its write micro-batch (a micro-batch of shared tokens once per sequence) and its
// attention reads the window cells of its read description (a single stream for shared tokens).
class vomba_kv_cache_dsv4_raw_context : public vomba_memory_context_i {
  public:
    using slot_info_vec_t = vomba_kv_cache::slot_info_vec_t;

    // full reservation: every stream of the window cache
    explicit vomba_kv_cache_dsv4_raw_context(vomba_kv_cache_iswa * kv);
    // pending update of both caches
    vomba_kv_cache_dsv4_raw_context(vomba_kv_cache_iswa * kv, vomba_context * lctx, bool optimize);
    // a batch
    vomba_kv_cache_dsv4_raw_context(vomba_kv_cache_iswa * kv, slot_info_vec_t sinfos_base, slot_info_vec_t sinfos_swa,
                                    slot_info_vec_t sinfos_read, std::vector<vomba_ubatch> ubatches,
                                    std::vector<vomba_ubatch> ubatches_write);
    ~vomba_kv_cache_dsv4_raw_context() override;

    bool next() override;
    bool apply() override;

    const vomba_ubatch & get_ubatch() const override;

    vomba_memory_status get_status() const override { return status; }

    uint32_t get_n_kv() const { return n_kv; }
    // tokens the current step writes into the window cache (0 outside a batch)
    uint32_t get_n_write() const;
    // lowest window stream the attention reads
    uint32_t get_read_s0() const;

    zarn_tensor * get_k(zarn_context * ctx, int32_t il) const;
    // k_cur {d, heads, tokens}; with fewer tokens than k_idxs, written once per stream of the step
    zarn_tensor * cpy_k(zarn_context * ctx, zarn_tensor * k_cur, zarn_tensor * k_idxs, int32_t il) const;

    zarn_tensor * build_input_k_idxs(zarn_context * ctx, const vomba_ubatch & ubatch) const;
    zarn_tensor * build_input_k_rot(zarn_context * ctx) const;

    void set_input_k_idxs(zarn_tensor * dst) const;
    void set_input_kq_mask(zarn_tensor * dst, const vomba_ubatch * ubatch, bool causal_attn) const;
    void set_input_k_rot(zarn_tensor * dst) const;

    const vomba_kv_cache * get_kv_swa() const { return kv_swa; }

  private:
    const vomba_kv_cache::slot_info & read_info() const;

    size_t i_cur = 0;

    vomba_kv_cache * kv_swa = nullptr;

    slot_info_vec_t sinfos_swa;
    slot_info_vec_t sinfos_read;

    std::vector<vomba_ubatch> ubatches;
    std::vector<vomba_ubatch> ubatches_write;

    vomba_memory_context_ptr ctx_base;
    vomba_memory_context_ptr ctx_update;

    uint32_t n_kv = 0;

    vomba_memory_status status = VOMBA_MEMORY_STATUS_SUCCESS;
};

// The memory context of a batch (raw window placement plus the plans of every micro-batch), of a
// worst-case reservation, or of a pending update (stream copies of every part).
class vomba_kv_cache_dsv4_context : public vomba_memory_context_i {
  public:
    using slot_info_vec_t = vomba_kv_cache::slot_info_vec_t;

    explicit vomba_kv_cache_dsv4_context(vomba_memory_status status);
    explicit vomba_kv_cache_dsv4_context(vomba_kv_cache_dsv4 * mem);
    vomba_kv_cache_dsv4_context(vomba_kv_cache_dsv4 * mem, vomba_context * lctx, bool optimize);
    // ubatches_write: what each micro-batch writes into the raw caches (sinfos_base, sinfos_swa);
    // sinfos_read: the window cells its attention reads
    vomba_kv_cache_dsv4_context(vomba_kv_cache_dsv4 * mem, slot_info_vec_t sinfos_base, slot_info_vec_t sinfos_swa,
                                slot_info_vec_t sinfos_read, std::vector<vomba_ubatch> ubatches,
                                std::vector<vomba_ubatch> ubatches_write);
    ~vomba_kv_cache_dsv4_context() override;

    bool next() override;
    bool apply() override;

    const vomba_ubatch & get_ubatch() const override;

    vomba_memory_status get_status() const override { return status; }

    const vomba_kv_cache_dsv4_raw_context * get_raw() const;
    const vomba_kv_cache_dsv4 * get_memory() const { return mem; }

    const vomba_dsv4_comp_state * get_csa_state() const { return csa_state; }
    const vomba_dsv4_comp_state * get_hca_state() const { return hca_state; }
    const vomba_dsv4_comp_state * get_lid_state() const { return lid_state; }

    // the current micro-batch's plans; the empty plan without plans
    const vomba_dsv4_comp_plan & get_csa_plan() const;
    const vomba_dsv4_comp_plan & get_hca_plan() const;
    const vomba_dsv4_comp_plan & get_lid_plan() const;

    // while reserving: a worst-case plan for the micro-batch; otherwise the current plan
    const vomba_dsv4_comp_plan & get_csa_plan(const vomba_ubatch & ubatch);
    const vomba_dsv4_comp_plan & get_hca_plan(const vomba_ubatch & ubatch);
    const vomba_dsv4_comp_plan & get_lid_plan(const vomba_ubatch & ubatch);

  private:
    const vomba_dsv4_comp_plan & plan_of(const std::vector<vomba_dsv4_comp_plan> & plans) const;

    vomba_kv_cache_dsv4 * mem = nullptr;

    size_t i_cur = 0;

    std::vector<vomba_ubatch> ubatches;

    std::vector<vomba_dsv4_comp_plan> plans_csa;
    std::vector<vomba_dsv4_comp_plan> plans_hca;
    std::vector<vomba_dsv4_comp_plan> plans_lid;

    std::unique_ptr<vomba_kv_cache_dsv4_raw_context> raw;
    vomba_memory_context_ptr ctx_csa;
    vomba_memory_context_ptr ctx_hca;
    vomba_memory_context_ptr ctx_lid;

    vomba_dsv4_comp_state * csa_state = nullptr;
    vomba_dsv4_comp_state * hca_state = nullptr;
    vomba_dsv4_comp_state * lid_state = nullptr;

    vomba_kv_cache::stream_copy_info sc_csa;
    vomba_kv_cache::stream_copy_info sc_hca;
    vomba_kv_cache::stream_copy_info sc_lid;

    bool is_reserve = false;

    vomba_dsv4_comp_plan reserve_plan_csa;
    vomba_dsv4_comp_plan reserve_plan_hca;
    vomba_dsv4_comp_plan reserve_plan_lid;

    vomba_memory_status status = VOMBA_MEMORY_STATUS_SUCCESS;
};
