#pragma once

// The memory of models whose layers mix sliding-window and full attention: a base KV cache of the
// full-attention layers at the full context size, and a window cache of the sliding-window layers,
// only as large as the window needs. Every operation goes to both caches (base first); the memory
// contexts pair theirs, and graph building asks for either half.

#include "vomba-kv-cache.h"
#include "vomba-memory.h"

#include <memory>
#include <vector>

class vomba_kv_cache_iswa : public vomba_memory_i {
  public:
    // The window size and kind come from the model's hyper-parameters. other: the memory of another
    // context, itself a pair cache, whose caches the new ones share (null for none). Throws
    // std::runtime_error when a cache cannot be built.
    vomba_kv_cache_iswa(const vomba_model & model, zarn_type type_k, zarn_type type_v, bool v_trans, bool offload,
                        bool swa_full, bool kv_unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_ubatch,
                        uint32_t n_pad, const vomba_memory_i * other, const layer_filter_cb & filter,
                        const layer_reuse_cb & reuse, const layer_reuse_cb & share);

    // The same with explicit hyper-parameters for the window and the caches; which layers use the
    // window is still decided by the model's own hyper-parameters.
    vomba_kv_cache_iswa(const vomba_model & model, const vomba_hparams & hparams, zarn_type type_k,
                        zarn_type type_v, bool v_trans, bool offload, bool swa_full, bool kv_unified,
                        uint32_t kv_size, uint32_t n_seq_max, uint32_t n_ubatch, uint32_t n_pad,
                        const vomba_memory_i * other, const layer_filter_cb & filter, const layer_reuse_cb & reuse,
                        const layer_reuse_cb & share);

    ~vomba_kv_cache_iswa() override;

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

    // flags bit 0: leave the base cache out
    void state_write(vomba_io_write_i & io, vomba_seq_id seq_id = -1, uint32_t flags = 0) const override;
    void state_read (vomba_io_read_i  & io, vomba_seq_id seq_id = -1, uint32_t flags = 0) override;

    vomba_kv_cache * get_base() const;
    vomba_kv_cache * get_swa() const;

  private:
    void build(const vomba_model & model, const vomba_hparams & hparams, zarn_type type_k, zarn_type type_v,
               bool v_trans, bool offload, bool swa_full, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_ubatch,
               uint32_t n_pad, const vomba_memory_i * other, const layer_filter_cb & filter,
               const layer_reuse_cb & reuse, const layer_reuse_cb & share);

    const bool kv_unified;

    std::unique_ptr<vomba_kv_cache> kv_base;
    std::unique_ptr<vomba_kv_cache> kv_swa;
};

class vomba_kv_cache_iswa_context : public vomba_memory_context_i {
  public:
    using slot_info_vec_t = vomba_kv_cache::slot_info_vec_t;

    // failure
    explicit vomba_kv_cache_iswa_context(vomba_memory_status status);

    // full reservation
    explicit vomba_kv_cache_iswa_context(vomba_kv_cache_iswa * kv);

    // pending update
    vomba_kv_cache_iswa_context(vomba_kv_cache_iswa * kv, vomba_context * lctx, bool optimize);

    // a batch
    vomba_kv_cache_iswa_context(vomba_kv_cache_iswa * kv, slot_info_vec_t sinfos_base, slot_info_vec_t sinfos_swa,
                                std::vector<vomba_ubatch> ubatches);

    ~vomba_kv_cache_iswa_context() override;

    bool next() override;
    bool apply() override;

    const vomba_ubatch & get_ubatch() const override;

    vomba_memory_status get_status() const override;

    const vomba_kv_cache_context * get_base() const;
    const vomba_kv_cache_context * get_swa() const;

  private:
    size_t i_cur = 0;

    std::vector<vomba_ubatch> ubatches;

    const vomba_memory_context_ptr ctx_base;
    const vomba_memory_context_ptr ctx_swa;

    const vomba_memory_status status;
};
