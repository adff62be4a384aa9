#pragma once

// Compute graphs of micro-batches: the parameters of one build (llm_graph_params), the holder of a
// built graph with its inputs and result tensors (llm_graph_result), the graph inputs that fill their
// tensors from a micro-batch (llm_graph_input_i and its classes), and the base of every architecture's
// graph builder with the shared building blocks (llm_graph_context).
//
// Ownership: a result owns its tensor arena, its graph and its inputs; tensors it points to live in
// the arena and become invalid at the next reset. Inputs keep by-value copies of the parameters they
// need, and a pointer to the memory context of their build or of the latest reuse check.
// Everything here runs on the context's thread; nothing is locked. Broken invariants end the process
// through ZARN_ASSERT; builders and fills report no recoverable errors.

#include "vomba-arch.h"
#include "vomba-batch.h"
#include "vomba-cparams.h"
#include "vomba-hparams.h"

#include "zarn-backend.h"
#include "zarn.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct vomba_layer;
struct vomba_model;
struct vomba_sampler;
struct vomba_adapter_cvec;
struct vomba_adapter_lora;
struct vomba_memory_context_i;
class vomba_kv_cache_context;
class vomba_kv_cache_iswa_context;
class vomba_kv_cache_dsa_context;
class vomba_memory_recurrent_context;
class vomba_memory_hybrid_context;
class vomba_memory_hybrid_iswa_context;

// active LoRA adapters with their user scales
using vomba_adapter_loras = std::unordered_map<vomba_adapter_lora *, float>;

enum llm_graph_type : int32_t {
    LLM_GRAPH_TYPE_DEFAULT = 0,
    LLM_GRAPH_TYPE_ENCODER = 1,
    LLM_GRAPH_TYPE_DECODER = 2,
    LLM_GRAPH_TYPE_DECODER_MTP = 3,
};

enum llm_norm_type : int32_t {
    LLM_NORM       = 0,
    LLM_NORM_RMS   = 1,
    LLM_NORM_GROUP = 2,
};

enum llm_ffn_gate_type : int32_t {
    LLM_FFN_SEQ = 0, // the gate projection takes the up projection's output
    LLM_FFN_PAR = 1, // the gate projection takes the block input; its activation multiplies the up output
};

// The encoder output a decoder attends to (filled by encode).
struct vomba_cross {
    int64_t n_embd = 0;
    int64_t n_enc  = 0;

    std::vector<float> v_embd; // n_embd * n_enc

    std::vector<std::set<vomba_seq_id>> seq_ids_enc; // per encoder token
};

// The relative-position bucket of key position x seen from query position y.
int32_t vomba_relative_position_bucket(int32_t x, int32_t y, uint64_t n_buckets, bool bidirectional);

struct llm_graph_params;

//
// graph inputs
//

class llm_graph_input_i {
  public:
    llm_graph_input_i();
    virtual ~llm_graph_input_i() = default;

    virtual void set_input(const vomba_ubatch * ubatch) = 0;

    // Whether the input's tensors still fit the new parameters; the default forbids reuse.
    virtual bool can_reuse(const llm_graph_params & params);

    int32_t debug = 0; // VOMBA_GRAPH_INPUT_DEBUG at creation
};

using llm_graph_input_ptr = std::unique_ptr<llm_graph_input_i>;

// Lets each sampler chain of the micro-batch's output sequences fill its own inputs.
class llm_graph_input_sampling : public llm_graph_input_i {
  public:
    explicit llm_graph_input_sampling(std::map<vomba_seq_id, vomba_sampler *> samplers) : samplers(std::move(samplers)) {}

    void set_input(const vomba_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    std::map<vomba_seq_id, vomba_sampler *> samplers;
};

class llm_graph_input_embd : public llm_graph_input_i {
  public:
    explicit llm_graph_input_embd(int64_t n_embd) : n_embd(n_embd) {}

    void set_input(const vomba_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    zarn_tensor * tokens = nullptr; // I32 [n_tokens]
    zarn_tensor * embd   = nullptr; // F32 [n_embd, n_tokens]

    const int64_t n_embd = 0;
};

class llm_graph_input_embd_h : public llm_graph_input_i {
  public:
    explicit llm_graph_input_embd_h(int64_t n_embd) : n_embd(n_embd) {}

    void set_input(const vomba_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    zarn_tensor * tokens = nullptr; // I32 [n_tokens]
    zarn_tensor * embd   = nullptr; // F32 [n_embd_inp, n_tokens]
    zarn_tensor * h      = nullptr; // F32 [n_embd, n_tokens], "mtp_h_input"

    const int64_t n_embd = 0;
};

class llm_graph_input_pos : public llm_graph_input_i {
  public:
    explicit llm_graph_input_pos(uint32_t n_pos_per_embd) : n_pos_per_embd(n_pos_per_embd) {}

    void set_input(const vomba_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    zarn_tensor * pos = nullptr; // I32 [n_tokens * n_pos_per_embd]

    const uint32_t n_pos_per_embd = 1;
};

class llm_graph_input_attn_temp : public llm_graph_input_i {
  public:
    llm_graph_input_attn_temp(uint32_t n_attn_temp_floor_scale, float f_attn_temp_scale, float f_attn_temp_offset)
        : n_attn_temp_floor_scale(n_attn_temp_floor_scale), f_attn_temp_scale(f_attn_temp_scale),
          f_attn_temp_offset(f_attn_temp_offset) {}

    void set_input(const vomba_ubatch * ubatch) override;

    zarn_tensor * attn_scale = nullptr; // F32 [1, 1, n_tokens]

    const uint32_t n_attn_temp_floor_scale;
    const float    f_attn_temp_scale;
    const float    f_attn_temp_offset;
};

class llm_graph_input_pos_bucket : public llm_graph_input_i {
  public:
    explicit llm_graph_input_pos_bucket(const vomba_hparams & hparams) : hparams(hparams) {}

    void set_input(const vomba_ubatch * ubatch) override;

    zarn_tensor * pos_bucket = nullptr; // I32 [n_tokens, n_tokens]

    const vomba_hparams hparams;
};

class llm_graph_input_pos_bucket_kv : public llm_graph_input_i {
  public:
    llm_graph_input_pos_bucket_kv(const vomba_hparams & hparams, const vomba_kv_cache_context * mctx)
        : hparams(hparams), mctx(mctx) {}

    void set_input(const vomba_ubatch * ubatch) override;

    zarn_tensor * pos_bucket = nullptr; // I32 [n_kv, n_tokens]

    const vomba_hparams hparams;

    const vomba_kv_cache_context * mctx;
};

class llm_graph_input_out_ids : public llm_graph_input_i {
  public:
    llm_graph_input_out_ids(const vomba_hparams & hparams, const vomba_cparams & cparams, uint32_t n_outputs)
        : hparams(hparams), cparams(cparams), n_outputs(n_outputs) {}

    void set_input(const vomba_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    zarn_tensor * out_ids = nullptr; // I32 [n_outputs]

    const vomba_hparams hparams;
    const vomba_cparams cparams;

    const uint32_t n_outputs;
};

class llm_graph_input_mean : public llm_graph_input_i {
  public:
    explicit llm_graph_input_mean(const vomba_cparams & cparams) : cparams(cparams) {}

    void set_input(const vomba_ubatch * ubatch) override;

    zarn_tensor * mean = nullptr; // F32 [n_tokens, n_seqs_unq]

    const vomba_cparams cparams;
};

class llm_graph_input_cls : public llm_graph_input_i {
  public:
    // rank_last: rank pooling reads the last token of a sequence, not the first
    llm_graph_input_cls(const vomba_cparams & cparams, bool rank_last) : cparams(cparams), rank_last(rank_last) {}

    void set_input(const vomba_ubatch * ubatch) override;

    zarn_tensor * cls = nullptr; // I32 [n_seqs_unq]

    const vomba_cparams cparams;
    const bool          rank_last;
};

class llm_graph_input_cross_embd : public llm_graph_input_i {
  public:
    explicit llm_graph_input_cross_embd(const vomba_cross * cross) : cross(cross) {}

    void set_input(const vomba_ubatch * ubatch) override;

    zarn_tensor * cross_embd = nullptr; // F32 [n_embd, n_enc]

    const vomba_cross * cross;
};

class llm_graph_input_attn_no_cache : public llm_graph_input_i {
  public:
    llm_graph_input_attn_no_cache(const vomba_hparams & hparams, const vomba_cparams & cparams)
        : hparams(hparams), cparams(cparams) {}

    void set_input(const vomba_ubatch * ubatch) override;

    zarn_tensor * get_kq_mask() const { return self_kq_mask_view; }
    zarn_tensor * get_kq_mask_swa() const { return self_kq_mask_swa_view; }

    // [n_tokens, n_tokens, 1, 1]; F16 with flash attention, else F32
    zarn_tensor * self_kq_mask          = nullptr;
    zarn_tensor * self_kq_mask_view     = nullptr;
    zarn_tensor * self_kq_mask_swa      = nullptr;
    zarn_tensor * self_kq_mask_swa_view = nullptr;

    const vomba_hparams hparams;
    const vomba_cparams cparams;
};

class llm_graph_input_attn_cross : public llm_graph_input_i {
  public:
    explicit llm_graph_input_attn_cross(const vomba_cross * cross) : cross(cross) {}

    void set_input(const vomba_ubatch * ubatch) override;

    zarn_tensor * get_kq_mask_cross() const { return cross_kq_mask_view; }

    zarn_tensor * cross_kq_mask      = nullptr; // [n_enc, n_tokens, 1, 1]
    zarn_tensor * cross_kq_mask_view = nullptr;

    const vomba_cross * cross;
};

class llm_graph_input_attn_kv : public llm_graph_input_i {
  public:
    llm_graph_input_attn_kv(const vomba_hparams & hparams, const vomba_cparams & cparams,
                            const vomba_kv_cache_context * mctx)
        : hparams(hparams), cparams(cparams), mctx(mctx) {}

    void set_input(const vomba_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    // can_reuse with the cache context given (the attention half of a hybrid memory)
    bool can_reuse_with(const vomba_kv_cache_context * kv, const llm_graph_params & params);

    zarn_tensor * get_k_idxs() const { return self_k_idxs; }
    zarn_tensor * get_v_idxs() const { return self_v_idxs; }
    zarn_tensor * get_kq_mask() const { return self_kq_mask_view; }

    zarn_tensor * self_k_idxs       = nullptr; // I64 [n_tokens]
    zarn_tensor * self_v_idxs       = nullptr; // I64 [n_tokens] or [n_tokens * n_embd_v_gqa] (transposed values)
    zarn_tensor * self_kq_mask      = nullptr; // [n_kv, n_tokens / n_stream, 1, n_stream]
    zarn_tensor * self_kq_mask_view = nullptr;
    zarn_tensor * self_k_rot        = nullptr; // null without key rotation
    zarn_tensor * self_v_rot        = nullptr; // null without value rotation

    const vomba_hparams hparams;
    const vomba_cparams cparams;

    const vomba_kv_cache_context * mctx;
};

// Key-only caches (latent attention): no value tensor is cached.
class llm_graph_input_attn_k : public llm_graph_input_i {
  public:
    llm_graph_input_attn_k(const vomba_hparams & hparams, const vomba_cparams & cparams,
                           const vomba_kv_cache_context * mctx)
        : hparams(hparams), cparams(cparams), mctx(mctx) {}

    void set_input(const vomba_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    // can_reuse with the cache context given (the attention half of a hybrid memory)
    bool can_reuse_with(const vomba_kv_cache_context * kv, const llm_graph_params & params);

    zarn_tensor * get_k_idxs() const { return self_k_idxs; }
    zarn_tensor * get_kq_mask() const { return self_kq_mask_view; }

    zarn_tensor * self_k_idxs       = nullptr;
    zarn_tensor * self_kq_mask      = nullptr;
    zarn_tensor * self_kq_mask_view = nullptr;

    const vomba_hparams hparams;
    const vomba_cparams cparams;

    const vomba_kv_cache_context * mctx;
};

// The sparse-attention pair: the latent cache's slots and mask, and the indexer cache's slots, mask
// and key rotation.
class llm_graph_input_attn_k_dsa : public llm_graph_input_i {
  public:
    llm_graph_input_attn_k_dsa(const vomba_hparams & hparams, const vomba_cparams & cparams,
                               const vomba_kv_cache_dsa_context * mctx)
        : hparams(hparams), cparams(cparams), mctx(mctx) {}

    void set_input(const vomba_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    zarn_tensor * get_kq_mask() const { return self_kq_mask_view; }
    zarn_tensor * get_kq_mask_lid() const { return self_kq_mask_lid_view; }

    zarn_tensor * self_k_idxs           = nullptr; // latent cache, I64 [n_tokens]
    zarn_tensor * self_k_idxs_lid       = nullptr; // indexer cache, I64 [n_tokens]
    zarn_tensor * self_kq_mask          = nullptr; // [n_kv, n_tokens / n_stream, 1, n_stream]
    zarn_tensor * self_kq_mask_view     = nullptr;
    zarn_tensor * self_kq_mask_lid      = nullptr; // F16 for the fused indexer, else F32
    zarn_tensor * self_kq_mask_lid_view = nullptr;
    zarn_tensor * self_k_rot_lid        = nullptr; // null without key rotation

    const vomba_hparams hparams;
    const vomba_cparams cparams;

    const vomba_kv_cache_dsa_context * mctx;
};

// The sliding-window pair: a base cache for the full layers and a window cache for the others.
class llm_graph_input_attn_kv_iswa : public llm_graph_input_i {
  public:
    llm_graph_input_attn_kv_iswa(const vomba_hparams & hparams, const vomba_cparams & cparams,
                                 const vomba_kv_cache_iswa_context * mctx)
        : hparams(hparams), cparams(cparams), mctx(mctx) {}

    void set_input(const vomba_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    // can_reuse with the pair context given (the attention half of a hybrid memory)
    bool can_reuse_with(const vomba_kv_cache_iswa_context * pair, const llm_graph_params & params);

    zarn_tensor * get_kq_mask() const { return self_kq_mask_view; }
    zarn_tensor * get_kq_mask_swa() const { return self_kq_mask_swa_view; }

    zarn_tensor * self_k_idxs     = nullptr;
    zarn_tensor * self_v_idxs     = nullptr;
    zarn_tensor * self_k_idxs_swa = nullptr;
    zarn_tensor * self_v_idxs_swa = nullptr;

    zarn_tensor * self_kq_mask          = nullptr;
    zarn_tensor * self_kq_mask_view     = nullptr;
    zarn_tensor * self_kq_mask_swa      = nullptr;
    zarn_tensor * self_kq_mask_swa_view = nullptr;

    zarn_tensor * self_k_rot     = nullptr;
    zarn_tensor * self_v_rot     = nullptr;
    zarn_tensor * self_k_rot_swa = nullptr;
    zarn_tensor * self_v_rot_swa = nullptr;

    const vomba_hparams hparams;
    const vomba_cparams cparams;

    const vomba_kv_cache_iswa_context * mctx;
};

// The sliding-window pair over key-only layers.
class llm_graph_input_attn_k_iswa : public llm_graph_input_i {
  public:
    llm_graph_input_attn_k_iswa(const vomba_hparams & hparams, const vomba_cparams & cparams,
                                const vomba_kv_cache_iswa_context * mctx)
        : hparams(hparams), cparams(cparams), mctx(mctx) {}

    void set_input(const vomba_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    zarn_tensor * get_kq_mask() const { return self_kq_mask_view; }
    zarn_tensor * get_kq_mask_swa() const { return self_kq_mask_swa_view; }

    zarn_tensor * self_k_idxs     = nullptr;
    zarn_tensor * self_k_idxs_swa = nullptr;

    zarn_tensor * self_kq_mask          = nullptr;
    zarn_tensor * self_kq_mask_view     = nullptr;
    zarn_tensor * self_kq_mask_swa      = nullptr;
    zarn_tensor * self_kq_mask_swa_view = nullptr;

    zarn_tensor * self_k_rot     = nullptr;
    zarn_tensor * self_k_rot_swa = nullptr;

    const vomba_hparams hparams;
    const vomba_cparams cparams;

    const vomba_kv_cache_iswa_context * mctx;
};

// The recurrent state of a micro-batch's sequences: which rows each cell of the range starts from.
class llm_graph_input_rs : public llm_graph_input_i {
  public:
    explicit llm_graph_input_rs(const vomba_memory_recurrent_context * mctx);

    void set_input(const vomba_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    // can_reuse with the recurrent context given (the recurrent half of a hybrid memory)
    bool can_reuse_with(const vomba_memory_recurrent_context * rs, const llm_graph_params & params);

    zarn_tensor * s_copy       = nullptr; // I32 [n_rs]
    zarn_tensor * s_copy_main  = nullptr; // view of the first n_seqs entries: the micro-batch's sequences
    zarn_tensor * s_copy_extra = nullptr; // view of the other n_rs - n_seqs entries

    // the memory's range when the graph was built: both shape the graph
    uint32_t head = 0;
    int32_t  rs_z = -1;

    const vomba_memory_recurrent_context * mctx;
};

// A KV cache for the attention layers beside the recurrent state of the others.
class llm_graph_input_mem_hybrid : public llm_graph_input_i {
  public:
    llm_graph_input_mem_hybrid(const vomba_cparams & cparams, std::unique_ptr<llm_graph_input_attn_kv> inp_attn,
                               std::unique_ptr<llm_graph_input_rs> inp_rs, const vomba_memory_hybrid_context * mctx)
        : inp_attn(std::move(inp_attn)), inp_rs(std::move(inp_rs)), cparams(cparams), mctx(mctx) {}

    void set_input(const vomba_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    llm_graph_input_attn_kv * get_attn() const { return inp_attn.get(); }
    llm_graph_input_rs *      get_recr() const { return inp_rs.get(); }

    std::unique_ptr<llm_graph_input_attn_kv> inp_attn;
    std::unique_ptr<llm_graph_input_rs>      inp_rs;

    const vomba_cparams cparams;

    const vomba_memory_hybrid_context * mctx;
};

// A key-only cache (latent attention) for the attention layers beside the recurrent state of the others.
class llm_graph_input_mem_hybrid_k : public llm_graph_input_i {
  public:
    llm_graph_input_mem_hybrid_k(std::unique_ptr<llm_graph_input_attn_k> inp_attn,
                                 std::unique_ptr<llm_graph_input_rs> inp_rs, const vomba_memory_hybrid_context * mctx)
        : inp_attn(std::move(inp_attn)), inp_rs(std::move(inp_rs)), mctx(mctx) {}

    void set_input(const vomba_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    llm_graph_input_attn_k * get_attn() const { return inp_attn.get(); }
    llm_graph_input_rs *     get_recr() const { return inp_rs.get(); }

    std::unique_ptr<llm_graph_input_attn_k> inp_attn;
    std::unique_ptr<llm_graph_input_rs>     inp_rs;

    const vomba_memory_hybrid_context * mctx;
};

// A sliding-window pair of caches for the attention layers beside the recurrent state of the others.
class llm_graph_input_mem_hybrid_iswa : public llm_graph_input_i {
  public:
    llm_graph_input_mem_hybrid_iswa(std::unique_ptr<llm_graph_input_attn_kv_iswa> inp_attn,
                                    std::unique_ptr<llm_graph_input_rs> inp_rs,
                                    const vomba_memory_hybrid_iswa_context * mctx)
        : inp_attn(std::move(inp_attn)), inp_rs(std::move(inp_rs)), mctx(mctx) {}

    void set_input(const vomba_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    llm_graph_input_attn_kv_iswa * get_attn() const { return inp_attn.get(); }
    llm_graph_input_rs *           get_recr() const { return inp_rs.get(); }

    std::unique_ptr<llm_graph_input_attn_kv_iswa> inp_attn;
    std::unique_ptr<llm_graph_input_rs>           inp_rs;

    const vomba_memory_hybrid_iswa_context * mctx;
};

//
// graph results and parameters
//

// One node produced by a fused kernel (op: 0 flash attention, 1-6 the other fused kernels).
struct llm_graph_fused_node {
    int32_t       op     = 0;
    zarn_tensor * tensor = nullptr;
    int32_t       il     = -1;
};

using llm_graph_cb = std::function<void(const vomba_ubatch & ubatch, zarn_tensor * cur, const char * name, int il)>;

class llm_graph_result;

struct llm_graph_params {
    llm_arch arch = LLM_ARCH_UNKNOWN;

    vomba_hparams hparams = {};
    vomba_cparams cparams = {};
    vomba_ubatch  ubatch  = {}; // shares the micro-batch's data block while the parameters live

    llm_graph_type gtype = LLM_GRAPH_TYPE_DEFAULT;

    zarn_backend_sched_t sched       = nullptr;
    zarn_backend_t       backend_cpu = nullptr;

    const vomba_adapter_cvec *     cvec  = nullptr;
    const vomba_adapter_loras *    loras = nullptr;
    const vomba_memory_context_i * mctx  = nullptr;
    const vomba_cross *            cross = nullptr;

    std::map<vomba_seq_id, vomba_sampler *> samplers;

    uint32_t n_outputs = 0;

    llm_graph_cb cb;

    llm_graph_result * res = nullptr;

    // Whether a graph built with these parameters may run with the other ones (the shape of the
    // micro-batch, its input kind, outputs, samplers and the switches that change the graph).
    bool allow_reuse(const llm_graph_params & other) const;
};

class llm_graph_result {
  public:
    explicit llm_graph_result(int64_t max_nodes);
    virtual ~llm_graph_result();

    llm_graph_result(const llm_graph_result &) = delete;
    llm_graph_result & operator=(const llm_graph_result &) = delete;

    zarn_tensor * get_tokens()      const { return t_inp_tokens; }
    zarn_tensor * get_inp_embd()    const { return t_inp_embd; }
    zarn_tensor * get_logits()      const { return t_logits; }
    zarn_tensor * get_embd()        const { return t_embd; }
    zarn_tensor * get_embd_pooled() const { return t_embd_pooled; }
    zarn_tensor * get_embd_nextn()  const { return t_embd_nextn; }

    zarn_cgraph *  get_gf()  const { return gf; }
    zarn_context * get_ctx() const { return ctx_compute.get(); }

    int64_t get_max_nodes() const { return max_nodes; }

    // Clears everything for a rebuild; returns the new, empty graph.
    zarn_cgraph * reset();

    void set_inputs(const vomba_ubatch * ubatch);
    void set_outputs(const llm_graph_params & params);

    // Whether the built graph may run for these parameters; re-targets memory-backed inputs to the
    // new memory context whatever the answer.
    bool can_reuse(const llm_graph_params & params);

    llm_graph_input_i * add_input(llm_graph_input_ptr input);

    void add_fused_node(const llm_graph_fused_node & node);

    void set_params(const llm_graph_params & params);

    zarn_tensor * t_inp_tokens  = nullptr;
    zarn_tensor * t_inp_embd    = nullptr;
    zarn_tensor * t_logits      = nullptr;
    zarn_tensor * t_embd        = nullptr;
    zarn_tensor * t_embd_pooled = nullptr;
    zarn_tensor * t_embd_nextn  = nullptr;

    std::vector<zarn_tensor *> t_layer_inp; // VOMBA_MAX_LAYERS + 1 slots

    std::map<vomba_seq_id, zarn_tensor *> t_sampled_logits;
    std::map<vomba_seq_id, zarn_tensor *> t_sampled_candidates;
    std::map<vomba_seq_id, zarn_tensor *> t_sampled_tokens;
    std::map<vomba_seq_id, zarn_tensor *> t_sampled_probs;

    std::vector<llm_graph_input_ptr> inputs;

    std::vector<llm_graph_fused_node> fused_nodes;

    struct ctx_deleter {
        void operator()(zarn_context * ctx) const;
    };
    std::unique_ptr<zarn_context, ctx_deleter> ctx_compute;

    std::vector<uint8_t> buf_compute_meta; // the memory behind ctx_compute (descriptors only)

    zarn_cgraph * gf = nullptr;

    int64_t max_nodes = 0;

    llm_graph_params params;

    int32_t debug = 0; // VOMBA_GRAPH_RESULT_DEBUG at construction
};

using llm_graph_result_ptr = std::unique_ptr<llm_graph_result>;

//
// the graph builder
//

// The weights of one block, filled with designated initialisers; a null member is absent.
//   build_ffn(cur, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down }, LLM_FFN_SILU, LLM_FFN_PAR, il)
struct llm_ffn_weights {
    zarn_tensor * up = nullptr;
    zarn_tensor * up_b = nullptr;
    zarn_tensor * up_s = nullptr;
    zarn_tensor * gate = nullptr;
    zarn_tensor * gate_b = nullptr;
    zarn_tensor * gate_s = nullptr;
    zarn_tensor * down = nullptr;
    zarn_tensor * down_b = nullptr;
    zarn_tensor * down_s = nullptr;
    zarn_tensor * act_scales = nullptr; // divides a plain GELU's output
};

struct llm_moe_weights {
    zarn_tensor * gate_inp = nullptr; // the router
    zarn_tensor * gate_inp_b = nullptr;
    zarn_tensor * up_exps = nullptr;
    zarn_tensor * up_exps_b = nullptr;
    zarn_tensor * up_exps_s = nullptr;
    zarn_tensor * gate_exps = nullptr;
    zarn_tensor * gate_exps_b = nullptr;
    zarn_tensor * gate_exps_s = nullptr;
    zarn_tensor * down_exps = nullptr;
    zarn_tensor * down_exps_b = nullptr;
    zarn_tensor * down_exps_s = nullptr;
    zarn_tensor * gate_up_exps = nullptr; // gate and up in one matrix, instead of the two
    zarn_tensor * gate_up_exps_b = nullptr;
    zarn_tensor * exp_probs_b = nullptr; // added to the probabilities for the selection only
};

// How tokens are routed to experts.
struct llm_moe_routing {
    int64_t                       n_expert = 0;
    int64_t                       n_expert_used = 0;
    llm_ffn_op_type               type_op = LLM_FFN_SILU;
    bool                          norm_w = false; // the selected weights normalised to sum 1
    float                         w_scale = 0.0f; // 0 or 1: not scaled
    vomba_expert_gating_func_type gating_op = VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX;
    zarn_tensor *                 probs_in = nullptr;         // router logits computed by the caller
    zarn_tensor *                 selected_experts = nullptr; // a selection made by the caller
    // work of the caller's beside the experts (its shared experts): its products of the block's input
    // placed after the router's, the rest after the routing weights and before the expert products (a
    // last product after the routed sum, beside the routed down product), so that one token's products
    // of both run in the same steps
    zarn_tensor *                 beside = nullptr;
};

// The always-active experts of a layer beside its routed ones.
enum llm_moe_shared_kind : int32_t {
    LLM_MOE_SHARED_NONE  = 0,
    LLM_MOE_SHARED_PLAIN = 1, // the layer's shexp SwiGLU added to the routed output
    LLM_MOE_SHARED_GATED = 2, // ... times the sigmoid of the layer's one-logit ffn_gate_inp_shexp
};

// What a layer's routed expert block takes from the layer and how it weighs its experts.
struct llm_moe_block_options {
    llm_ffn_op_type               act        = LLM_FFN_SILU; // with the layer's gate experts: the gated form
    bool                          norm_w     = false; // the selected weights divided by their sum
    float                         w_scale    = 0.0f;  // the weights times it (0 or 1: not scaled)
    vomba_expert_gating_func_type gating     = VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX;
    bool                          probs_bias = false; // the layer's exp_probs_b steers the selection
    bool                          biases     = false; // the router's and the experts' biases
    bool                          scales     = false; // the experts' per-tensor scales
    llm_moe_shared_kind           shared     = LLM_MOE_SHARED_NONE;
};

// The attention output projection and what the scores take besides Q, K and V.
struct llm_attn_weights {
    zarn_tensor * wo = nullptr;
    zarn_tensor * wo_b = nullptr;
    zarn_tensor * wo_s = nullptr;
    zarn_tensor * kq_b = nullptr;  // added to the scores (not with flash attention)
    zarn_tensor * sinks = nullptr; // per-head sink logits
    zarn_tensor * v_mla = nullptr; // latent attention's value up-projection
};

// What a decoder's opening asserts and builds.
struct llm_decoder_options {
    bool pos         = true;  // a positions input (false where no layer reads positions: an input left
                              // outside the graph has no buffer to fill)
    bool equal_heads = true;  // key and value heads of one size
    bool whole_rot   = true;  // the rotation covers the whole head
};

// The inputs a decoder's graph opens with, and the head size and score scale its layers share.
template <typename inp_attn_t>
struct llm_decoder_inputs {
    zarn_tensor * embd     = nullptr; // the input rows
    zarn_tensor * pos      = nullptr; // null without a positions input
    inp_attn_t *  attn     = nullptr; // the attention's mask and cache input
    zarn_tensor * out_ids  = nullptr; // the rows that leave the last layer
    int64_t       head     = 0;       // the key head size of layer 0
    float         kq_scale = 0.0f;    // 1 / sqrt(head)
};

// How a layer's Q and K are prepared after their projections.
struct llm_qk_options {
    zarn_tensor * inp_pos    = nullptr;      // rotate Q and K by these positions (null: no rotation)
    llm_norm_type norm       = LLM_NORM_RMS; // of the layer's attn_q_norm and attn_k_norm, each when it has it
    bool          norm_rows  = false;        // the norms over the whole row of all heads, not each head
    bool          norm_after_rope = false;
    zarn_tensor * factors    = nullptr;      // frequency factors of the rotation
    float         freq_base  = 0.0f;         // 0: the context's
    float         freq_scale = 0.0f;         // 0: the context's
    bool          no_yarn    = false;        // rotated without YaRN: ext_factor 0, attn_factor 1
    int *         sections   = nullptr;      // the four section sizes of a sectioned rotation (null: a plain one)
    int32_t       n_rot      = 0;            // > 0: the rotated values of each head, not the context's count
    int32_t       n_ctx_orig = 0;            // > 0: the rotation's trained length, not the context's
    bool          no_beta    = false;        // beta_fast and beta_slow 0
};

struct llm_ffn_tail_options {
    llm_ffn_op_type   ffn_op         = LLM_FFN_SILU;
    llm_ffn_gate_type ffn_gate       = LLM_FFN_PAR;
    bool              ffn_norm       = true;  // false: the feed-forward reads the residual sum itself
    bool              post_norms     = false; // attn_post_norm on the attention output, ffn_post_norm on the feed-forward's
    float             residual_scale = 0.0f;  // both branches times it before their residual (0: not scaled)
    llm_norm_type     norm           = LLM_NORM_RMS; // of the feed-forward norm (with its bias when loaded)
};

struct llm_head_options {
    llm_norm_type norm          = LLM_NORM_RMS;
    float         norm_scale    = 1.0f;  // the normalised rows times it before the head (the embeddings unscaled)
    float         logit_scale   = 1.0f;  // the logits times it
    bool          output_bias   = false; // the model's output bias added to the logits
    bool          final_softcap = false; // logits capped by f_final_logit_softcapping unless it is 0
    bool          logits        = true;  // false: the normalised rows are the only result (embedding models)
};

// A layer's feed-forward weights: up, gate and down with whatever biases and scales it loaded.
llm_ffn_weights llm_layer_ffn_weights(const vomba_layer & layer);

// The base of every architecture's graph builder: constructed from the parameters of one build, it
// appends operations to the result's graph through the shared blocks below. Blocks compute nothing;
// each returns a tensor of the graph under construction.
struct llm_graph_context {
    const llm_arch arch;

    const vomba_hparams & hparams;
    const vomba_cparams & cparams;
    const vomba_ubatch &  ubatch;

    const llm_graph_type gtype;

    const int64_t n_embd;
    const int64_t n_layer;
    const int64_t n_layer_nextn;
    const int64_t n_rot;
    const int64_t n_ctx;
    const int64_t n_head;
    const int64_t n_head_kv;
    const int64_t n_embd_head_k;
    const int64_t n_embd_k_gqa;
    const int64_t n_embd_head_v;
    const int64_t n_embd_v_gqa;
    const int64_t n_expert;
    const int64_t n_expert_used;

    const float freq_base;
    const float freq_scale;
    const float ext_factor;
    const float attn_factor;
    const float beta_fast;
    const float beta_slow;
    const float norm_eps;
    const float norm_rms_eps;

    const int64_t n_tokens;
    const int64_t n_outputs;
    const int32_t n_ctx_orig;

    const int32_t pooling_type;
    const int32_t rope_type;

    zarn_backend_sched_t sched;
    zarn_backend_t       backend_cpu;

    const vomba_adapter_cvec *     cvec;
    const vomba_adapter_loras *    loras;
    const vomba_memory_context_i * mctx;
    const vomba_cross *            cross;

    std::map<vomba_seq_id, vomba_sampler *> samplers;

    const llm_graph_cb & cb_func;

    llm_graph_result * res;

    zarn_context * ctx0 = nullptr;
    zarn_cgraph *  gf   = nullptr;

    explicit llm_graph_context(const llm_graph_params & params);
    virtual ~llm_graph_context() = default;

    // Hands the tensor to the graph callback, when there is one (il -1 outside layers).
    void cb(zarn_tensor * cur, const char * name, int il) const;

    //
    // common blocks
    //

    zarn_tensor * build_cvec(zarn_tensor * cur, int il) const;

    // w * cur (times w_s when given), plus the terms of the active adapters.
    zarn_tensor * build_lora_mm(zarn_tensor * w, zarn_tensor * cur, zarn_tensor * w_s = nullptr) const;

    // The same for n weights over one input (w_s[i] may be null), into out[i].
    void build_lora_mm_group(int n, zarn_tensor * const * w, zarn_tensor * const * w_s, zarn_tensor * cur,
                             zarn_tensor ** out) const;

    zarn_tensor * build_lora_mm_id(zarn_tensor * w, zarn_tensor * cur, zarn_tensor * ids,
                                   zarn_tensor * w_s = nullptr) const;

    zarn_tensor * build_norm(zarn_tensor * cur, zarn_tensor * mw, zarn_tensor * mb, llm_norm_type type, int il) const;

    // Q [n_embd_head, n_head, n_tokens], K and V [n_embd_head, n_head_kv, n_tokens].
    std::tuple<zarn_tensor *, zarn_tensor *, zarn_tensor *> build_qkv(const vomba_layer & layer, zarn_tensor * cur,
                                                                      int64_t n_embd_head, int64_t n_head,
                                                                      int64_t n_head_kv, int il) const;

    zarn_tensor * build_ffn(zarn_tensor * cur, const llm_ffn_weights & w, llm_ffn_op_type type_op,
                            llm_ffn_gate_type type_gate, int il) const;

    zarn_tensor * build_moe_ffn(zarn_tensor * cur, const llm_moe_weights & w, const llm_moe_routing & r,
                                int il) const;

    //
    // inputs
    //

    zarn_tensor * build_inp_embd(zarn_tensor * tok_embd) const;
    zarn_tensor * build_inp_pos() const;
    zarn_tensor * build_inp_attn_scale() const;
    zarn_tensor * build_inp_out_ids() const;
    zarn_tensor * build_inp_mean() const;
    zarn_tensor * build_inp_cls() const;
    zarn_tensor * build_inp_cross_embd() const;
    zarn_tensor * build_inp_pos_bucket_enc() const;
    zarn_tensor * build_inp_pos_bucket_dec() const;
    zarn_tensor * build_pos_bias(zarn_tensor * pos_bucket, zarn_tensor * attn_rel_b) const;

    //
    // attention
    //

    // The attention output [head size * heads, tokens], expanded into the graph.
    zarn_tensor * build_attn_mha(zarn_tensor * q, zarn_tensor * k, zarn_tensor * v, zarn_tensor * kq_b,
                                 zarn_tensor * kq_mask, zarn_tensor * sinks, zarn_tensor * v_mla, float kq_scale,
                                 int il) const;

    llm_graph_input_attn_no_cache * build_attn_inp_no_cache() const;

    zarn_tensor * build_attn(llm_graph_input_attn_no_cache * inp, const llm_attn_weights & w, zarn_tensor * q_cur,
                             zarn_tensor * k_cur, zarn_tensor * v_cur, float kq_scale, int il) const;

    llm_graph_input_attn_kv * build_attn_inp_kv() const;

    // With null k_cur and v_cur the layer writes nothing and attends over what another layer stored.
    zarn_tensor * build_attn(llm_graph_input_attn_kv * inp, const llm_attn_weights & w, zarn_tensor * q_cur,
                             zarn_tensor * k_cur, zarn_tensor * v_cur, float kq_scale, int il) const;

    llm_graph_input_attn_k * build_attn_inp_k() const;

    zarn_tensor * build_attn(llm_graph_input_attn_k * inp, const llm_attn_weights & w, zarn_tensor * q_cur,
                             zarn_tensor * k_cur, zarn_tensor * v_cur, float kq_scale, int il) const;

    llm_graph_input_attn_k_dsa * build_attn_inp_k_dsa() const;

    // Kcur is stored in the latent cache; each token attends only to the cells top_k names for it
    // ([k, n_tokens / n_stream, 1, n_stream] cell indices), within what the causal mask allows.
    zarn_tensor * build_attn(llm_graph_input_attn_k_dsa * inp, const llm_attn_weights & w, zarn_tensor * q_cur,
                             zarn_tensor * k_cur, zarn_tensor * v_cur, zarn_tensor * top_k, float kq_scale,
                             int il) const;

    llm_graph_input_attn_kv_iswa * build_attn_inp_kv_iswa() const;

    // Sliding-window layers write to and read from the window cache, the others the base cache; with
    // null k_cur and v_cur the layer writes nothing and attends over what other layers stored.
    zarn_tensor * build_attn(llm_graph_input_attn_kv_iswa * inp, const llm_attn_weights & w, zarn_tensor * q_cur,
                             zarn_tensor * k_cur, zarn_tensor * v_cur, float kq_scale, int il) const;

    llm_graph_input_attn_k_iswa * build_attn_inp_k_iswa() const;

    // Key-only layers of the pair: the cached keys serve as values too (v_cur is not used).
    zarn_tensor * build_attn(llm_graph_input_attn_k_iswa * inp, const llm_attn_weights & w, zarn_tensor * q_cur,
                             zarn_tensor * k_cur, zarn_tensor * v_cur, float kq_scale, int il) const;

    llm_graph_input_attn_cross * build_attn_inp_cross() const;

    //
    // recurrent state
    //

    llm_graph_input_rs * build_rs_inp() const;

    // The recurrent input first, then the attention input over the hybrid's KV cache.
    llm_graph_input_mem_hybrid * build_inp_mem_hybrid() const;

    // The same with a key-only attention part.
    llm_graph_input_mem_hybrid_k * build_inp_mem_hybrid_k() const;

    // The same over a sliding-window pair of caches (no rotation inputs).
    llm_graph_input_mem_hybrid_iswa * build_inp_mem_hybrid_iswa() const;

    // gathers the states of rows ids of states (ctx, states, ids)
    using llm_get_state_rows_t = std::function<zarn_tensor *(zarn_context *, zarn_tensor *, zarn_tensor *)>;

    // Views s as rows of state_size, clears the row rs_zero, moves the range's other states into
    // place and returns get_state_rows of the micro-batch's sequences' rows.
    zarn_tensor * build_rs(zarn_tensor * s, zarn_tensor * state_copy_main, zarn_tensor * state_copy_extra,
                           int32_t state_size, int32_t n_seqs, uint32_t n_rs, uint32_t rs_head, uint32_t rs_size,
                           int32_t rs_zero, const llm_get_state_rows_t & get_state_rows = zarn_get_rows) const;

    zarn_tensor * build_rs(llm_graph_input_rs * inp, zarn_tensor * s, int32_t state_size, int32_t n_seqs,
                           const llm_get_state_rows_t & get_state_rows = zarn_get_rows) const;

    // Whether a recurrent operator may write its final states straight into the store s_all (its
    // in-place form): where the store is plain CPU memory, which the CPU operator writes itself.
    bool rs_in_place(const zarn_tensor * s_all) const;

    // The store's rows of the micro-batch's n_seqs sequences, rows of state_size values.
    zarn_tensor * rs_rows(llm_graph_input_rs * inp, zarn_tensor * s_all, int64_t state_size, int64_t n_seqs) const;

    // The selective scan of a state-space layer over the stored states s_all (rows of d_state x
    // head_dim x n_head), its final states written back into the store: the outputs in x's shape, each
    // plus D (n_head values) of its head times x.
    zarn_tensor * build_ssm_scan(llm_graph_input_rs * inp, zarn_tensor * s_all, zarn_tensor * x, zarn_tensor * dt,
                                 zarn_tensor * A, zarn_tensor * B, zarn_tensor * C, zarn_tensor * D,
                                 int64_t d_state) const;

    // The short convolution of conv_x [d_conv - 1 + T, channels, n_seqs] by w, each sequence's next
    // window (its last d_conv - 1 columns) written back into the store r_all.
    zarn_tensor * build_ssm_conv(llm_graph_input_rs * inp, zarn_tensor * r_all, zarn_tensor * conv_x,
                                 zarn_tensor * w) const;
    // The same over the stored columns prev [d_conv - 1, channels, n_seqs] and the new ones x [channels,
    // T, n_seqs] (rows, any row stride): where the store is CPU memory the operator reads them apart,
    // with no joined copy; else they are joined as above.
    zarn_tensor * build_ssm_conv(llm_graph_input_rs * inp, zarn_tensor * r_all, zarn_tensor * prev, zarn_tensor * x,
                                 zarn_tensor * w) const;
    // The same followed by the bias (when not null) and SiLU, inside the operator where it reads apart.
    zarn_tensor * build_ssm_conv_silu(llm_graph_input_rs * inp, zarn_tensor * r_all, zarn_tensor * prev, zarn_tensor * x,
                                      zarn_tensor * w, zarn_tensor * bias) const;

    zarn_tensor * build_attn(llm_graph_input_attn_cross * inp, const llm_attn_weights & w, zarn_tensor * q_cur,
                             zarn_tensor * k_cur, zarn_tensor * v_cur, float kq_scale, int il) const;

    //
    // the decoder kit: the opening, the attention input, the feed-forward tail and the output head
    //

    // The input rows, positions (as asked), the attention input of kind inp_attn_t and the output
    // ids, built in that order; asserts the head sizes o asks for.
    template <typename inp_attn_t = llm_graph_input_attn_kv>
    llm_decoder_inputs<inp_attn_t> build_decoder_inputs(zarn_tensor * tok_embd, const llm_decoder_options & o = {}) const {
        llm_decoder_inputs<inp_attn_t> in;
        in.head     = decoder_head_size(o);
        in.kq_scale = 1.0f / sqrtf((float) in.head);
        in.embd     = build_inp_embd(tok_embd);
        in.pos      = o.pos ? build_inp_pos() : nullptr;
        in.attn     = build_attn_inp<inp_attn_t>();
        in.out_ids  = build_inp_out_ids();
        return in;
    }

    // The attention input of kind inp_attn_t: the cache's, the window-cache pair's or one without a cache.
    template <typename inp_attn_t> inp_attn_t * build_attn_inp() const {
        if constexpr (std::is_same_v<inp_attn_t, llm_graph_input_attn_kv>) {
            return build_attn_inp_kv();
        } else if constexpr (std::is_same_v<inp_attn_t, llm_graph_input_attn_kv_iswa>) {
            return build_attn_inp_kv_iswa();
        } else {
            static_assert(std::is_same_v<inp_attn_t, llm_graph_input_attn_no_cache>, "an attention input kind");
            return build_attn_inp_no_cache();
        }
    }

    // The decoder's layers in order: body(layer, inpL, il) turns inpL, first the rows given, into the
    // layer's output in place; returns the last layer's output. A template on the model so that this
    // header needs only its declaration.
    template <typename model_t, typename body_t>
    zarn_tensor * build_decoder_layers(const model_t & model, zarn_tensor * inpL, body_t && body) const {
        for (int il = 0; il < n_layer; ++il) {
            body(model.layers[(size_t) il], inpL, il);
        }
        return inpL;
    }

    // The layer's attention norm of its input (with the norm's bias when loaded), reported "attn_norm".
    zarn_tensor * build_attn_norm(const vomba_layer & layer, zarn_tensor * inpL, int il,
                                  llm_norm_type type = LLM_NORM_RMS) const;

    // Q [head, n_head(il), n_tokens], K and V [head, n_head_kv(il), n_tokens] of layer il from its
    // normalised input x: the projections with their biases, scales and clamp, the Q/K norms the layer
    // has (with their biases) and the rotation; reported "Qcur", "Kcur", "Vcur".
    std::tuple<zarn_tensor *, zarn_tensor *, zarn_tensor *> build_attn_input(const vomba_layer & layer, zarn_tensor * x,
                                                                          int il, const llm_qk_options & o = {}) const;

    // In the last layer only the output rows go on: each tensor given is cut to them there.
    void build_output_rows(int il, zarn_tensor * out_ids, std::initializer_list<zarn_tensor **> rows) const;

    // The second half of a reference layer: the attention output of layer il added to the layer input
    // ("ffn_inp"; a null attn_out is a layer without attention, whose input goes on alone), the
    // feed-forward norm, the feed-forward, its residual and the control vector ("l_out").
    zarn_tensor * build_ffn_tail(const vomba_layer & layer, zarn_tensor * attn_out, zarn_tensor * inpL, int il,
                                 const llm_ffn_tail_options & o = {}) const;

    // After layer il below the model's deep-stack count: block il + 1 of each input row (zeros for
    // token rows) added to the layer output cur ("deepstack_out"); else cur as it is.
    zarn_tensor * build_deepstack(zarn_tensor * cur, int il) const;

    // The routed experts of layer il on its normalised input ("ffn_moe_out"), plus its shared experts
    // as o says ("ffn_shexp", the sum "ffn_out"); the experts chosen by n_expert_used of the context.
    // logits, when given, are the router's computed by the caller (from another input).
    zarn_tensor * build_moe_block(const vomba_layer & layer, zarn_tensor * cur, int il,
                                  const llm_moe_block_options & o, zarn_tensor * logits = nullptr) const;

    // The output head: the final norm ("result_norm", the graph's embeddings) and the head matrix
    // ("result_output", its logits), expanded into the graph.
    void build_head(const vomba_model & model, zarn_tensor * inpL, const llm_head_options & o = {}) const;

    //
    // embedding heads
    //

    void build_pooling(zarn_tensor * cls, zarn_tensor * cls_b, zarn_tensor * cls_out, zarn_tensor * cls_out_b,
                       zarn_tensor * cls_norm) const;

    void build_dense_out(zarn_tensor * dense_2, zarn_tensor * dense_2_b, zarn_tensor * dense_3) const;

    // Appends the graph forms of the sequences' sampler chains after the output head.
    void build_sampling() const;

    // The square Hadamard rotation of x's rows in runs of R's side.
    zarn_tensor * build_rotate(zarn_tensor * x, zarn_tensor * rot) const;

  private:
    std::unique_ptr<llm_graph_input_attn_kv> make_attn_inp_kv(const vomba_kv_cache_context * kv) const;
    std::unique_ptr<llm_graph_input_attn_k> make_attn_inp_k(const vomba_kv_cache_context * kv) const;
    std::unique_ptr<llm_graph_input_rs>      make_rs_inp(const vomba_memory_recurrent_context * rs) const;
    std::unique_ptr<llm_graph_input_attn_kv_iswa> make_attn_inp_kv_iswa(const vomba_kv_cache_iswa_context * pair,
                                                                        bool rotations) const;

    // The key head size of layer 0, with the equalities o asks for asserted.
    int64_t decoder_head_size(const llm_decoder_options & o) const;

    // The output projection shared by the attention overloads.
    zarn_tensor * build_attn_out(zarn_tensor * cur, const llm_attn_weights & w, bool f32_out, int il) const;
};

using llm_graph_context_ptr = std::unique_ptr<llm_graph_context>;
