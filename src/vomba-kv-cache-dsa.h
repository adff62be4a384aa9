#pragma once

// The memory of the sparse-attention models: a key-only latent cache and an indexer cache of one key
// head per token and layer, over the same layers and cells. Every operation goes to both (the latent
// cache first); the memory contexts pair theirs, and graph building asks for either half.

#include "vomba-hparams.h"
#include "vomba-kv-cache.h"
#include "vomba-memory.h"

#include <memory>
#include <vector>

class vomba_kv_cache_dsa : public vomba_memory_i {
  public:
    // Throws std::runtime_error when a cache cannot be built.
    vomba_kv_cache_dsa(const vomba_model & model, zarn_type type_k, zarn_type type_v, bool v_trans, bool offload,
                       bool kv_unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_pad, uint32_t n_swa,
                       vomba_swa_type swa_type, const layer_filter_cb & filter, const layer_reuse_cb & reuse);

    ~vomba_kv_cache_dsa() override;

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

    // the latent payload, then the indexer payload
    void state_write(vomba_io_write_i & io, vomba_seq_id seq_id = -1, uint32_t flags = 0) const override;
    void state_read (vomba_io_read_i  & io, vomba_seq_id seq_id = -1, uint32_t flags = 0) override;

    vomba_kv_cache * get_mla() const;
    vomba_kv_cache * get_lid() const;

  private:
    // the model's hyper-parameters with one key head of the indexer's length; the indexer cache refers to it
    vomba_hparams hparams_lid;
    const uint32_t n_stream;

    std::unique_ptr<vomba_kv_cache> mla;
    std::unique_ptr<vomba_kv_cache> lid;
};

class vomba_kv_cache_dsa_context : public vomba_memory_context_i {
  public:
    using slot_info_vec_t = vomba_kv_cache::slot_info_vec_t;

    // failure
    explicit vomba_kv_cache_dsa_context(vomba_memory_status status);

    // full reservation
    explicit vomba_kv_cache_dsa_context(vomba_kv_cache_dsa * kv);

    // pending update
    vomba_kv_cache_dsa_context(vomba_kv_cache_dsa * kv, vomba_context * lctx, bool optimize);

    // a batch
    vomba_kv_cache_dsa_context(vomba_kv_cache_dsa * kv, slot_info_vec_t sinfos_mla, slot_info_vec_t sinfos_lid,
                               std::vector<vomba_ubatch> ubatches);

    ~vomba_kv_cache_dsa_context() override;

    bool next() override;
    bool apply() override;

    const vomba_ubatch & get_ubatch() const override;

    vomba_memory_status get_status() const override;

    const vomba_kv_cache_context * get_mla() const;
    const vomba_kv_cache_context * get_lid() const;

  private:
    size_t i_cur = 0;

    std::vector<vomba_ubatch> ubatches;

    vomba_memory_context_ptr ctx_mla;
    vomba_memory_context_ptr ctx_lid;

    const vomba_memory_status status;
};
