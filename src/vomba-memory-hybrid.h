#pragma once

// The memory of models that mix attention layers with recurrent layers: a KV cache (or, with
// sliding-window attention, a pair of caches) for the attention layers and a recurrent-state memory
// for the others. Sequence edits go to both parts;
// a removal the recurrent part refuses leaves the attention part as it was, so the two always
// agree on what a sequence holds. The payload is the attention part's followed by the recurrent
// part's. The memory context pairs the two parts' contexts for graph building.

#include "vomba-kv-cache-iswa.h"
#include "vomba-kv-cache.h"
#include "vomba-memory-recurrent.h"
#include "vomba-memory.h"

#include <memory>
#include <vector>

// What both hybrid memories do with their two parts: sequence edits, positions and the payload.
class vomba_memory_hybrid_parts : public vomba_memory_i {
  public:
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

  private:
    virtual vomba_memory_i & part_attn() const = 0;
    virtual vomba_memory_i & part_recr() const = 0;
    // the attention part left out of the payload for these flags
    virtual bool state_skips_attn(uint32_t flags) const = 0;
};

class vomba_memory_hybrid : public vomba_memory_hybrid_parts {
  public:
    // An empty filter gives each part the layers is_recr assigns to it; a given one replaces that.
    // Throws std::runtime_error when a part cannot be built.
    vomba_memory_hybrid(const vomba_model & model, zarn_type type_k, zarn_type type_v, bool v_trans,
                        uint32_t kv_size, uint32_t n_pad, uint32_t n_swa, vomba_swa_type swa_type, zarn_type type_r,
                        zarn_type type_s, uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload,
                        bool unified, const layer_filter_cb & filter_attn, const layer_filter_cb & filter_recr);

    ~vomba_memory_hybrid() override;

    vomba_memory_context_ptr init_batch(vomba_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    vomba_memory_context_ptr init_full() override;
    vomba_memory_context_ptr init_update(vomba_context * lctx, bool optimize) override;

    vomba_kv_cache *         get_mem_attn() const { return mem_attn.get(); }
    vomba_memory_recurrent * get_mem_recr() const { return mem_recr.get(); }

  private:
    vomba_memory_i & part_attn() const override { return *mem_attn; }
    vomba_memory_i & part_recr() const override { return *mem_recr; }
    // flags bit 0: leave the attention part out
    bool state_skips_attn(uint32_t flags) const override { return (flags & 1) != 0; }

    [[maybe_unused]] const vomba_hparams & hparams;

    const std::unique_ptr<vomba_kv_cache>         mem_attn;
    const std::unique_ptr<vomba_memory_recurrent> mem_recr;
};

class vomba_memory_hybrid_context : public vomba_memory_context_i {
  public:
    using slot_info_vec_t = vomba_kv_cache::slot_info_vec_t;

    // failure
    explicit vomba_memory_hybrid_context(vomba_memory_status status);

    // full reservation
    explicit vomba_memory_hybrid_context(vomba_memory_hybrid * mem);

    // pending update
    vomba_memory_hybrid_context(vomba_memory_hybrid * mem, vomba_context * lctx, bool optimize);

    // a batch
    vomba_memory_hybrid_context(vomba_memory_hybrid * mem, slot_info_vec_t sinfos_attn,
                                std::vector<vomba_ubatch> ubatches);

    ~vomba_memory_hybrid_context() override;

    bool next() override;
    bool apply() override;

    const vomba_ubatch & get_ubatch() const override;

    vomba_memory_status get_status() const override;

    const vomba_kv_cache_context *         get_attn() const;
    const vomba_memory_recurrent_context * get_recr() const;

  private:
    size_t i_cur = 0;

    std::vector<vomba_ubatch> ubatches;

    vomba_memory_context_ptr ctx_attn;
    vomba_memory_context_ptr ctx_recr;

    const vomba_memory_status status;
};

// The same with a sliding-window pair cache for the attention layers; the pair cache leaves out its
// base cache from the payload itself when flags bit 0 is set.
class vomba_memory_hybrid_iswa : public vomba_memory_hybrid_parts {
  public:
    vomba_memory_hybrid_iswa(const vomba_model & model, zarn_type type_k, zarn_type type_v, bool v_trans, bool swa_full,
                             uint32_t kv_size, uint32_t n_ubatch, uint32_t n_pad, zarn_type type_r, zarn_type type_s,
                             uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload, bool unified,
                             const layer_filter_cb & filter_attn, const layer_filter_cb & filter_recr);

    ~vomba_memory_hybrid_iswa() override;

    vomba_memory_context_ptr init_batch(vomba_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    vomba_memory_context_ptr init_full() override;
    vomba_memory_context_ptr init_update(vomba_context * lctx, bool optimize) override;

    vomba_kv_cache_iswa *    get_mem_attn() const { return mem_attn.get(); }
    vomba_memory_recurrent * get_mem_recr() const { return mem_recr.get(); }

  private:
    vomba_memory_i & part_attn() const override { return *mem_attn; }
    vomba_memory_i & part_recr() const override { return *mem_recr; }
    // the pair cache reads flags bit 0 itself
    bool state_skips_attn(uint32_t) const override { return false; }

    const std::unique_ptr<vomba_kv_cache_iswa>    mem_attn;
    const std::unique_ptr<vomba_memory_recurrent> mem_recr;
};

class vomba_memory_hybrid_iswa_context : public vomba_memory_context_i {
  public:
    using slot_info_vec_t = vomba_kv_cache::slot_info_vec_t;

    explicit vomba_memory_hybrid_iswa_context(vomba_memory_status status);
    explicit vomba_memory_hybrid_iswa_context(vomba_memory_hybrid_iswa * mem);
    vomba_memory_hybrid_iswa_context(vomba_memory_hybrid_iswa * mem, vomba_context * lctx, bool optimize);
    vomba_memory_hybrid_iswa_context(vomba_memory_hybrid_iswa * mem, slot_info_vec_t sinfos_base,
                                     slot_info_vec_t sinfos_swa, std::vector<vomba_ubatch> ubatches);

    ~vomba_memory_hybrid_iswa_context() override;

    bool next() override;
    bool apply() override;

    const vomba_ubatch & get_ubatch() const override;

    vomba_memory_status get_status() const override;

    const vomba_kv_cache_iswa_context *    get_attn() const;
    const vomba_memory_recurrent_context * get_recr() const;

  private:
    size_t i_cur = 0;

    std::vector<vomba_ubatch> ubatches;

    vomba_memory_context_ptr ctx_attn;
    vomba_memory_context_ptr ctx_recr;

    const vomba_memory_status status;
};
