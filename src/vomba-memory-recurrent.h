#pragma once

// The memory of recurrent layers: one fixed-size state per sequence instead of one row per token.
// For every kept layer an R tensor (rolling or convolution state, n_embd_r values a cell) and an S
// tensor (the recurrent state, n_embd_s values a cell), each with size x (1 + n_rs_seq) rows: block
// 0 holds each cell's current state, blocks 1..n_rs_seq the snapshots k tokens back that the
// layers' graphs write for rollback. The cell bookkeeping decides which cell holds which sequence
// and where a new or forked sequence takes its first state from; the graph reads that through
// vomba_memory_recurrent_context (head, n_rs, rs_z, s_copy).
//
// One thread at a time (the context's), like every memory module.

#include "vomba-memory.h"

#include "zarn.h"

#include <memory>
#include <set>
#include <vector>

struct vomba_model;
struct vomba_hparams;

class vomba_memory_recurrent : public vomba_memory_i {
  public:
    // mem_size cells (at least n_seq_max: the tail of sequence s is kept in cell s's entry).
    // Throws std::runtime_error when the tensors cannot be created or allocated.
    vomba_memory_recurrent(const vomba_model & model, zarn_type type_r, zarn_type type_s, bool offload,
                           uint32_t mem_size, uint32_t n_seq_max, uint32_t n_rs_seq,
                           const layer_filter_cb & filter);

    ~vomba_memory_recurrent() override;

    vomba_memory_context_ptr init_batch(vomba_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    vomba_memory_context_ptr init_full() override;
    vomba_memory_context_ptr init_update(vomba_context * lctx, bool optimize) override;

    bool get_can_shift() const override { return true; }

    void clear(bool data) override;

    // A partial removal is a rollback: true only within n_rs_seq positions of the sequence's tail.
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

    // Trial placement of every micro-batch in turn; the cells are as before afterwards.
    bool prepare(const std::vector<vomba_ubatch> & ubatches);

    // Places one micro-batch of equal sequence sets; false (after a logged line) when it cannot.
    bool find_slot(const vomba_ubatch & ubatch);

    // A pending rollback of n positions for the sequence's next read (clamped to n_rs_seq).
    void set_rs_idx(vomba_seq_id seq_id, uint32_t n);

    // The source row of cell head + i; consumes the pending rollback of the cell's sequence.
    int32_t s_copy(int i);

    size_t total_size() const;
    size_t size_r_bytes() const;
    size_t size_s_bytes() const;

    struct mem_cell {
        vomba_pos pos       = -1;
        int32_t   copy_src  = -1;
        int32_t   read_src  = -1;
        int32_t   tail_cell = -1; // indexed by sequence id, not by cell

        std::set<vomba_seq_id> seq_ids;

        bool has_seq_id(vomba_seq_id id) const { return seq_ids.find(id) != seq_ids.end(); }
        bool is_empty() const { return seq_ids.empty(); }
    };

    // read-only views for graph building and tests
    uint32_t get_head() const { return head; }
    uint32_t get_size() const { return size; }
    uint32_t get_used() const { return used; }
    uint32_t get_n_rs() const { return n_rs; }
    int32_t  get_rs_z() const { return rs_z; }
    uint32_t get_n_rs_seq() const { return n_rs_seq; }
    const std::vector<mem_cell> & get_cells() const { return cells; }

    zarn_tensor * get_r_l(int32_t il) const { return r_l[(size_t) il]; }
    zarn_tensor * get_s_l(int32_t il) const { return s_l[(size_t) il]; }

  private:
    uint32_t head     = 0;
    uint32_t size     = 0;
    uint32_t used     = 0;
    uint32_t n_rs_seq = 0;

    std::vector<uint32_t> rs_idx;

    uint32_t n_rs = 0;
    int32_t  rs_z = -1;

    std::vector<mem_cell> cells;

    std::vector<zarn_tensor *> r_l;
    std::vector<zarn_tensor *> s_l;

    const vomba_hparams & hparams;
    const uint32_t        n_seq_max;

    struct ctx_buf {
        zarn_context *        ctx = nullptr;
        zarn_backend_buffer_t buf = nullptr;
    };
    std::vector<ctx_buf> ctxs_bufs;

    void free_cell(mem_cell & cell, bool count_only_placed);

    // the row a cell's stored state is read from, with the pending rollback given
    uint32_t stored_row(uint32_t c, uint32_t k) const;

    void state_write_meta(vomba_io_write_i & io, const std::vector<uint32_t> & sel, vomba_seq_id seq_id) const;
    void state_write_data(vomba_io_write_i & io, const std::vector<uint32_t> & sel, vomba_seq_id seq_id) const;

    bool state_read_meta(vomba_io_read_i & io, uint32_t cell_count, vomba_seq_id dest_seq_id);
    bool state_read_data(vomba_io_read_i & io, uint32_t cell_count);
};

class vomba_memory_recurrent_context : public vomba_memory_context_i {
  public:
    // failure
    explicit vomba_memory_recurrent_context(vomba_memory_status status);

    // full reservation
    explicit vomba_memory_recurrent_context(vomba_memory_recurrent * mem);

    // a batch
    vomba_memory_recurrent_context(vomba_memory_recurrent * mem, std::vector<vomba_ubatch> ubatches);

    ~vomba_memory_recurrent_context() override;

    bool next() override;
    bool apply() override;

    const vomba_ubatch & get_ubatch() const override;

    vomba_memory_status get_status() const override;

    uint32_t get_n_rs() const;
    uint32_t get_head() const;
    int32_t  get_rs_z() const;
    uint32_t get_size() const;

    zarn_tensor * get_r_l(int32_t il) const;
    zarn_tensor * get_s_l(int32_t il) const;

    int32_t s_copy(int i) const;

  private:
    const vomba_memory_status status;

    vomba_memory_recurrent * mem = nullptr;

    const bool full = false;

    std::vector<vomba_ubatch> ubatches;

    size_t i_cur = 0;
};
