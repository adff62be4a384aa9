#pragma once

// The inference context: one running instance of a loaded model. It owns its backends, the
// scheduler with its compute buffers, the sequence memory the model chose for it, the host output
// buffer and the batch allocator, and turns batches into logits and embeddings micro-batch by
// micro-batch, reusing the last graph when its parameters and inputs still fit.
// One thread at a time; nothing here takes a lock.

#include "vomba-adapter.h"
#include "vomba-batch.h"
#include "vomba-cparams.h"
#include "vomba-graph.h"
#include "vomba-memory.h"
#include "vomba-model-loader.h"
#include "vomba-memory-breakdown.h"
#include "vomba.h"

#include "zarn-backend.h"
#include "zarn-cpu.h"
#include "zarn.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

struct vomba_model;
struct vomba_state_storage;

struct zarn_backend_sched_deleter { void operator()(zarn_backend_sched_t sched) const { zarn_backend_sched_free(sched); } };
using zarn_backend_sched_ptr = std::unique_ptr<zarn_backend_sched, zarn_backend_sched_deleter>;

struct zarn_backend_deleter { void operator()(zarn_backend_t backend) const { zarn_backend_free(backend); } };
using zarn_backend_ptr = std::unique_ptr<zarn_backend, zarn_backend_deleter>;


// A window into the output buffer; no data means size 0.
template <typename T> struct buffer_view {
    T *    data = nullptr;
    size_t size = 0; // elements

    bool has_data() const { return data != nullptr && size > 0; }
};

struct vomba_context {
    // Throws std::runtime_error with the reason when the context cannot be built.
    vomba_context(const vomba_model & model, vomba_context_params params);
    ~vomba_context();

    // LoRA adapters and the control vector (changing either rebuilds the reservation)
    bool adapters_lora_are_same(vomba_adapter_lora ** adapters, size_t n, float * scales) const;
    void set_adapters_lora(vomba_adapter_lora ** adapters, size_t n, float * scales);
    // the adapter is being freed: forget it
    void drop_adapter_lora(vomba_adapter_lora * adapter);
    // the context ends: its adapters forget it
    void release_adapters_lora();
    bool set_adapter_cvec(const float * data, size_t len, int32_t n_embd, int32_t il_start, int32_t il_end);

    // Sampler chains run inside the graph, one per sequence (not owned); null detaches. False when the
    // chain cannot run there and the sequence keeps host sampling.
    bool set_sampler(vomba_seq_id seq_id, vomba_sampler * sampler);

    // What the chains left per output row (no wait for the backends; the public wrappers synchronise).
    vomba_token         get_sampled_token_ith(int32_t i);
    float *             get_sampled_probs_ith(int32_t i);
    float *             get_sampled_logits_ith(int32_t i);
    const vomba_token * get_sampled_candidates_ith(int32_t i);
    uint32_t            get_sampled_probs_count(int32_t i);
    uint32_t            get_sampled_logits_count(int32_t i);
    uint32_t            get_sampled_candidates_count(int32_t i);
    const vomba_token * get_sampled_tokens() const { return sampling.sampled.data; }

    vomba_context(const vomba_context &) = delete;
    vomba_context & operator=(const vomba_context &) = delete;

    // Rebuilds the scheduler and the worst-case graphs when a switch asked for it; throws on failure.
    void sched_reserve();

    void synchronize();

    const vomba_model &   get_model() const { return model; }
    const vomba_cparams & get_cparams() const { return cparams; }

    zarn_backend_sched_t get_sched() const { return sched.get(); }

    uint32_t n_ctx() const { return cparams.n_ctx; }
    uint32_t n_ctx_seq() const { return cparams.n_ctx_seq; }
    uint32_t n_batch() const { return cparams.n_batch; }
    uint32_t n_ubatch() const { return cparams.n_ubatch; }
    uint32_t n_seq_max() const { return cparams.n_seq_max; }
    uint32_t n_rs_seq() const { return cparams.n_rs_seq; }

    int32_t n_threads() const { return cparams.n_threads; }
    int32_t n_threads_batch() const { return cparams.n_threads_batch; }

    vomba_memory_i * get_memory() const { return memory.get(); }

    // Sequence state kept in device buffers by saves with the on-device flag; lives with the context.
    vomba_state_storage & get_state_storage();

    // Applies pending memory work (stream copies, K-shift); true when the memory changed and the
    // worst-case graph was reserved again.
    bool memory_update(bool optimize);

    enum vomba_pooling_type pooling_type() const { return (enum vomba_pooling_type) cparams.pooling_type; }

    // Outputs; the callers of the public functions synchronize first.
    float * get_logits();
    float * get_logits_ith(int32_t i);

    float * get_embeddings();
    float * get_embeddings_ith(int32_t i);
    float * get_embeddings_seq(vomba_seq_id seq_id);

    float * get_embeddings_nextn();
    float * get_embeddings_nextn_ith(int32_t i);

    float * get_embeddings_layer_inp(uint32_t lid);

    void attach_threadpool(zarn_threadpool_t threadpool, zarn_threadpool_t threadpool_batch);
    void detach_threadpool();

    void set_n_threads(int32_t n_threads, int32_t n_threads_batch);

    void set_abort_callback(bool (*abort_callback)(void * data), void * abort_callback_data);

    void set_embeddings(bool value);
    void set_embeddings_nextn(bool value, bool masked);
    void set_embeddings_layer_inp(int32_t lid, bool enable);
    void set_nextn_layer_offset(int32_t offset);
    void set_causal_attn(bool value);
    void set_warmup(bool value);

    // Status codes of vomba_decode / vomba_encode.
    int encode(const vomba_batch & batch_inp);
    int decode(const vomba_batch & batch_inp);

    vomba_perf_context_data perf_get_data() const;
    void                    perf_reset();

    std::map<zarn_backend_buffer_type_t, vomba_memory_breakdown_data> memory_breakdown() const;

    // Worst-case graph of one micro-batch shape into the reservation result: reserved, or with
    // split_only only planned (measured into sizes when given). Null when it cannot be reserved.
    zarn_cgraph * graph_reserve(uint32_t n_tokens, uint32_t n_seqs, uint32_t n_outputs,
                                const vomba_memory_context_i * mctx, bool split_only = false,
                                size_t * sizes = nullptr);

    // Node budget of every graph of this context.
    uint32_t graph_max_nodes(uint32_t n_tokens) const;

    // Settles the automatic kernel choices still pending.
    void resolve_fused_ops(const vomba_memory_context_i * mctx, uint32_t n_seqs);

    llm_graph_result * get_gf_res_reserve() const { return gf_res_reserve.get(); }

    // Computes a graph on the scheduler (also the memory's K-shift).
    zarn_status graph_compute(zarn_cgraph * gf, bool batched);

    // Graph reuse counter (tests and the performance report).
    int32_t get_n_graphs_reused() const { return n_graphs_reused; }

    // Training: once per context, then epochs over a dataset of token sequences (false when a
    // non-finite training loss stopped the epoch).
    void opt_init(struct vomba_model * model, struct vomba_opt_params lopt_params);
    bool opt_epoch(zarn_opt_dataset_t dataset, zarn_opt_result_t result_train, zarn_opt_result_t result_eval,
                   int64_t idata_split, zarn_opt_epoch_callback callback_train, zarn_opt_epoch_callback callback_eval);

  private:
    // The context's own pool for graphs of n_threads workers (grown when too small); null when one
    // thread is enough or no pool can be made, and the computation then makes its own.
    zarn_threadpool_t own_threadpool(int32_t n_threads);
    // Makes the CPU backend let go of a caller's pool before the caller takes it back.
    void forget_caller_threadpool();

    // Reserves output rows for n_outputs (at least n_seq_max); the rows reserved, 0 on failure.
    int32_t output_reserve(int32_t n_outputs);
    void    output_reorder();
    // The output row of a batch index; throws std::runtime_error with the reason.
    uint32_t output_resolve_row(int32_t i) const;

    llm_graph_result * process_ubatch(const vomba_ubatch & ubatch, llm_graph_type gtype,
                                      vomba_memory_context_i * mctx, zarn_status & ret);

    llm_graph_params graph_params(llm_graph_result * res, const vomba_ubatch & ubatch,
                                  const vomba_memory_context_i * mctx, llm_graph_type gtype) const;


    llm_graph_cb graph_get_cb() const;

    // Per-token rows of a micro-batch (layer inputs, unmasked next-token-head states) land at their
    // tokens' batch indices: a split by sequence takes tokens out of batch order.
    void extract_layer_inputs(llm_graph_result * res, const vomba_ubatch & ubatch, uint64_t token_offset);
    void copy_token_rows(zarn_tensor * t, float * dst, int64_t width, const vomba_ubatch & ubatch, uint64_t token_offset);

    // Removes the positions of a failed micro-batch from the memory, from its first position on.
    void remove_failed_ubatch(const vomba_ubatch & ubatch);

    llm_graph_type graph_type_of_ctx() const;

    // One datapoint of a training or evaluation pass; false when its training loss was not finite.
    bool opt_epoch_iter(zarn_opt_dataset_t dataset, zarn_opt_result_t result, const std::vector<vomba_token> & tokens,
                        const std::vector<vomba_token> & labels_sparse, vomba_batch & batch,
                        zarn_opt_epoch_callback callback, bool train, int64_t ibatch_first, int64_t nbatch_count,
                        int64_t t_loop_start);

    // false (logged) for a context of a vocabulary-only model, which has no backends
    bool sched_available() const;

    const vomba_model & model;

    vomba_cparams cparams;

    vomba_cross cross;

    // active LoRA adapters with their scales; each adapter lists this context among its users
    vomba_adapter_loras loras;

    // the control vector, shared with the graph builds; empty until set
    std::shared_ptr<vomba_adapter_cvec> cvec;

    // owned: freed with the context
    std::unique_ptr<vomba_memory_i> memory;

    // kept copies of memory tensors, made on first use
    std::unique_ptr<vomba_state_storage> state_storage;

    // output buffer and its views
    zarn_backend_buffer_ptr buf_output;

    buffer_view<float> logits;
    buffer_view<float> embd;
    buffer_view<float> embd_nextn;

    std::vector<buffer_view<float>> embd_layer_inp; // n_layer + 1

    // graph sampling: the attached chains and, while any is, their results per output row
    struct sampling_info {
        std::map<vomba_seq_id, vomba_sampler *> samplers;

        buffer_view<float>       logits;
        buffer_view<vomba_token> sampled;
        buffer_view<float>       probs;
        buffer_view<vomba_token> candidates;

        std::vector<uint32_t> logits_count;
        std::vector<uint32_t> probs_count;
        std::vector<uint32_t> candidates_count;
        // output rows whose logits stayed in the graph (their chain chose the token there)
        std::vector<uint8_t> logits_left;

        std::vector<vomba_token> token_ids_full_vocab;
    };
    sampling_info sampling;

    // copies what the chains left for the micro-batch's output rows, from row n_outputs_prev on
    void extract_sampled(llm_graph_result * res, const vomba_ubatch & ubatch, int64_t n_outputs_prev);
    // false when every output row of the micro-batch had its token or filtered logits left by its chain
    // in the graph: nothing on the host reads that row's logits
    bool host_needs_logits(const llm_graph_result * res, const vomba_ubatch & ubatch) const;

    std::map<vomba_seq_id, std::vector<float>> embd_seq; // pooled embeddings per sequence

    int32_t n_outputs = 0; // rows of the micro-batch being built; after decode, of the whole batch

    std::vector<int32_t> output_ids; // batch index -> output row, -1 for none

    struct swap_info {
        uint32_t i0;
        uint32_t i1;
    };

    std::vector<swap_info> output_swaps;

    std::unique_ptr<vomba_batch_allocr> balloc;

    // compute state

    // The pool the context's graphs run on when the caller attached none: made at the first graph that
    // needs more than one thread and kept for the context's life, so that graph after graph reuses its
    // workers. Declared before the backends and the scheduler, so it is freed after them.
    struct own_pool {
        zarn_threadpool_t pool      = nullptr;
        int32_t           n_threads = 0;
        void (*free_fn)(zarn_threadpool_t) = nullptr;
        ~own_pool() {
            if (pool != nullptr) {
                free_fn(pool);
            }
        }
    };
    own_pool threadpool_own;

    zarn_backend_sched_ptr sched;

    bool needs_reserve = true;

    zarn_backend_t backend_cpu = nullptr;

    std::vector<zarn_backend_ptr> backends;

    zarn_threadpool_t threadpool       = nullptr;
    zarn_threadpool_t threadpool_batch = nullptr;

    zarn_abort_callback abort_callback      = nullptr;
    void *              abort_callback_data = nullptr;

    std::vector<std::pair<zarn_backend_t, zarn_backend_set_n_threads_t>> set_n_threads_fns;
    // backends told which CPU pool to pause while they compute (the BLAS backend)
    std::vector<std::pair<zarn_backend_t, void (*)(zarn_backend_t, zarn_threadpool_t)>> set_cpu_pool_fns;

    std::vector<zarn_backend_t>             backend_ptrs;
    std::vector<zarn_backend_buffer_type_t> backend_bufts;
    std::vector<size_t>                     backend_buf_sizes;

    llm_graph_result_ptr gf_res_last;
    llm_graph_result_ptr gf_res_reserve;

    bool graph_reuse_disable = false;

    bool memory_update_failed = false; // the last memory_update could not apply its work

    // performance counters (microseconds and counts)
    mutable int64_t t_start_us = 0;
    mutable int64_t t_load_us  = 0;
    mutable int64_t t_prompt_us = 0;
    mutable int64_t t_gen_us    = 0;

    mutable int64_t t_compute_start_us = 0;
    mutable int64_t n_queued_tokens    = 0;

    mutable int32_t n_prompt_tokens = 0;
    mutable int32_t n_gen_runs      = 0;
    mutable int32_t n_graphs_reused = 0;

    mutable bool evaluated_once = false;

    // training driver, made by opt_init
    zarn_opt_context_t opt_ctx = nullptr;
};

