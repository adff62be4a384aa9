#pragma once

// The loaded model: architecture, hyperparameters, vocabulary, weights with their devices and
// buffers, memory maps and locks, and the metadata as text. vomba_model_base implements the generic
// load steps; one class per architecture (src/models/) derives from it and supplies three steps.

#include "vomba-arch.h"
#include "vomba-cparams.h"
#include "vomba-hparams.h"
#include "vomba-mmap.h"
#include "vomba-model-loader.h"
#include "vomba.h"

#include "zarn-backend.h"
#include "zarn.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "vomba-vocab.h"

struct llm_graph_params;
struct llm_graph_context;
struct vomba_adapter_lora;
struct vomba_memory_i;

// One block's weights; every slot is null when the model has no such weight.
// A block of the audio codec decoder's position network (residual, attention or norm block).
struct vomba_layer_posnet {
    struct zarn_tensor * norm1 = nullptr;
    struct zarn_tensor * norm1_b = nullptr;
    struct zarn_tensor * conv1 = nullptr;
    struct zarn_tensor * conv1_b = nullptr;
    struct zarn_tensor * norm2 = nullptr;
    struct zarn_tensor * norm2_b = nullptr;
    struct zarn_tensor * conv2 = nullptr;
    struct zarn_tensor * conv2_b = nullptr;
    struct zarn_tensor * attn_norm = nullptr;
    struct zarn_tensor * attn_norm_b = nullptr;
    struct zarn_tensor * attn_q = nullptr;
    struct zarn_tensor * attn_q_b = nullptr;
    struct zarn_tensor * attn_k = nullptr;
    struct zarn_tensor * attn_k_b = nullptr;
    struct zarn_tensor * attn_v = nullptr;
    struct zarn_tensor * attn_v_b = nullptr;
    struct zarn_tensor * attn_o = nullptr;
    struct zarn_tensor * attn_o_b = nullptr;
};

// A ConvNeXt block of the audio codec decoder.
struct vomba_layer_convnext {
    struct zarn_tensor * dw = nullptr;
    struct zarn_tensor * dw_b = nullptr;
    struct zarn_tensor * norm = nullptr;
    struct zarn_tensor * norm_b = nullptr;
    struct zarn_tensor * pw1 = nullptr;
    struct zarn_tensor * pw1_b = nullptr;
    struct zarn_tensor * pw2 = nullptr;
    struct zarn_tensor * pw2_b = nullptr;
    struct zarn_tensor * gamma = nullptr;
};

struct vomba_layer {
    // normalization
    struct zarn_tensor * attn_norm = nullptr;
    struct zarn_tensor * attn_norm_b = nullptr;
    struct zarn_tensor * attn_norm_2 = nullptr;
    struct zarn_tensor * attn_norm_2_b = nullptr;
    struct zarn_tensor * attn_q_norm = nullptr;
    struct zarn_tensor * attn_q_norm_b = nullptr;
    struct zarn_tensor * attn_k_norm = nullptr;
    struct zarn_tensor * attn_k_norm_b = nullptr;
    struct zarn_tensor * attn_out_norm = nullptr;
    struct zarn_tensor * attn_out_norm_b = nullptr;
    struct zarn_tensor * attn_q_a_norm = nullptr;
    struct zarn_tensor * attn_kv_a_norm = nullptr;
    struct zarn_tensor * attn_sub_norm = nullptr;
    struct zarn_tensor * attn_post_norm = nullptr;
    struct zarn_tensor * ffn_sub_norm = nullptr;
    struct zarn_tensor * attn_norm_cross = nullptr;
    struct zarn_tensor * attn_norm_enc = nullptr;
    struct zarn_tensor * ssm_norm = nullptr;
    struct zarn_tensor * ssm_dt_norm = nullptr;
    struct zarn_tensor * ssm_b_norm = nullptr;
    struct zarn_tensor * ssm_c_norm = nullptr;

    // attention
    struct zarn_tensor * wq = nullptr;
    struct zarn_tensor * wk = nullptr;
    struct zarn_tensor * wv = nullptr;
    struct zarn_tensor * wo = nullptr;
    struct zarn_tensor * wqkv = nullptr;
    struct zarn_tensor * wq_a = nullptr;
    struct zarn_tensor * wq_b = nullptr;
    struct zarn_tensor * wkv_a_mqa = nullptr;
    struct zarn_tensor * wkv_b = nullptr;
    struct zarn_tensor * wk_b = nullptr;
    struct zarn_tensor * wv_b = nullptr;
    struct zarn_tensor * wq_cross = nullptr;
    struct zarn_tensor * wk_cross = nullptr;
    struct zarn_tensor * wv_cross = nullptr;
    struct zarn_tensor * wo_cross = nullptr;
    struct zarn_tensor * wq_enc = nullptr;
    struct zarn_tensor * wk_enc = nullptr;
    struct zarn_tensor * wv_enc = nullptr;
    struct zarn_tensor * wo_enc = nullptr;
    struct zarn_tensor * wgate = nullptr;
    struct zarn_tensor * attn_sinks = nullptr;

    // attention bias
    struct zarn_tensor * bq = nullptr;
    struct zarn_tensor * bk = nullptr;
    struct zarn_tensor * bv = nullptr;
    struct zarn_tensor * bo = nullptr;
    struct zarn_tensor * bqkv = nullptr;

    // relative position bias
    struct zarn_tensor * attn_rel_b = nullptr;
    struct zarn_tensor * attn_rel_b_enc = nullptr;
    struct zarn_tensor * attn_rel_b_cross = nullptr;

    // normalization
    struct zarn_tensor * ffn_norm = nullptr;
    struct zarn_tensor * ffn_norm_b = nullptr;
    struct zarn_tensor * ffn_post_norm = nullptr;
    struct zarn_tensor * ffn_post_norm_1 = nullptr;
    struct zarn_tensor * ffn_post_norm_2 = nullptr;
    struct zarn_tensor * ffn_pre_norm_2 = nullptr;
    struct zarn_tensor * layer_out_norm = nullptr;
    struct zarn_tensor * layer_out_norm_b = nullptr;
    struct zarn_tensor * layer_out_scale = nullptr; // one scalar scaling a path into the layer output
    struct zarn_tensor * ffn_norm_exps = nullptr;
    struct zarn_tensor * ffn_norm_enc = nullptr;

    // ff
    struct zarn_tensor * ffn_gate = nullptr;
    struct zarn_tensor * ffn_down = nullptr;
    struct zarn_tensor * ffn_up = nullptr;
    struct zarn_tensor * ffn_gate_enc = nullptr;
    struct zarn_tensor * ffn_down_enc = nullptr;
    struct zarn_tensor * ffn_up_enc = nullptr;

    // ff MoE
    struct zarn_tensor * ffn_gate_inp = nullptr;
    struct zarn_tensor * ffn_gate_exps = nullptr;
    struct zarn_tensor * ffn_down_exps = nullptr;
    struct zarn_tensor * ffn_up_exps = nullptr;
    struct zarn_tensor * ffn_gate_up_exps = nullptr;
    struct zarn_tensor * ffn_gate_inp_b = nullptr;
    struct zarn_tensor * ffn_gate_exps_b = nullptr;
    struct zarn_tensor * ffn_down_exps_b = nullptr;
    struct zarn_tensor * ffn_up_exps_b = nullptr;
    struct zarn_tensor * ffn_exp_probs_b = nullptr;
    struct zarn_tensor * ffn_gate_inp_s = nullptr; // one factor per input value of the router

    // ff shared expert
    struct zarn_tensor * ffn_gate_inp_shexp = nullptr;
    struct zarn_tensor * ffn_gate_shexp = nullptr;
    struct zarn_tensor * ffn_down_shexp = nullptr;
    struct zarn_tensor * ffn_up_shexp = nullptr;

    // the experts run in a latent width between these two
    struct zarn_tensor * ffn_latent_down = nullptr;
    struct zarn_tensor * ffn_latent_up = nullptr;

    // ff chunk experts
    struct zarn_tensor * ffn_gate_chexps = nullptr;
    struct zarn_tensor * ffn_down_chexps = nullptr;
    struct zarn_tensor * ffn_up_chexps = nullptr;

    // ff bias
    struct zarn_tensor * ffn_gate_b = nullptr;
    struct zarn_tensor * ffn_down_b = nullptr;
    struct zarn_tensor * ffn_up_b = nullptr;
    struct zarn_tensor * ffn_act = nullptr;

    // mamba and other state-space layers
    struct zarn_tensor * ssm_in = nullptr;
    struct zarn_tensor * ssm_x = nullptr;
    struct zarn_tensor * ssm_dt = nullptr;
    struct zarn_tensor * ssm_out = nullptr;
    struct zarn_tensor * ssm_conv1d = nullptr;
    struct zarn_tensor * ssm_a = nullptr;
    struct zarn_tensor * ssm_d = nullptr;
    struct zarn_tensor * ssm_conv1d_b = nullptr;
    struct zarn_tensor * ssm_dt_b = nullptr;
    struct zarn_tensor * ssm_beta_alpha = nullptr;
    struct zarn_tensor * ssm_alpha = nullptr;
    struct zarn_tensor * ssm_beta = nullptr;

    // short-convolution delta attention: one convolution per projection, low-rank decay and output gates
    struct zarn_tensor * ssm_conv1d_q = nullptr;
    struct zarn_tensor * ssm_conv1d_k = nullptr;
    struct zarn_tensor * ssm_conv1d_v = nullptr;
    struct zarn_tensor * ssm_f_a = nullptr;
    struct zarn_tensor * ssm_f_b = nullptr;
    struct zarn_tensor * ssm_g_a = nullptr;
    struct zarn_tensor * ssm_g_b = nullptr;

    // rwkv
    struct zarn_tensor * time_mix_w0 = nullptr;
    struct zarn_tensor * time_mix_w1 = nullptr;
    struct zarn_tensor * time_mix_w2 = nullptr;
    struct zarn_tensor * time_mix_a0 = nullptr;
    struct zarn_tensor * time_mix_a1 = nullptr;
    struct zarn_tensor * time_mix_a2 = nullptr;
    struct zarn_tensor * time_mix_v0 = nullptr;
    struct zarn_tensor * time_mix_v1 = nullptr;
    struct zarn_tensor * time_mix_v2 = nullptr;
    struct zarn_tensor * time_mix_g1 = nullptr;
    struct zarn_tensor * time_mix_g2 = nullptr;
    struct zarn_tensor * time_mix_k_k = nullptr;
    struct zarn_tensor * time_mix_k_a = nullptr;
    struct zarn_tensor * time_mix_r_k = nullptr;
    struct zarn_tensor * time_mix_lerp_x = nullptr;
    struct zarn_tensor * time_mix_lerp_w = nullptr;
    struct zarn_tensor * time_mix_lerp_k = nullptr;
    struct zarn_tensor * time_mix_lerp_v = nullptr;
    struct zarn_tensor * time_mix_lerp_r = nullptr;
    struct zarn_tensor * time_mix_lerp_g = nullptr;
    struct zarn_tensor * time_mix_lerp_fused = nullptr;
    struct zarn_tensor * time_mix_first = nullptr;
    struct zarn_tensor * time_mix_decay = nullptr;
    struct zarn_tensor * time_mix_decay_w1 = nullptr;
    struct zarn_tensor * time_mix_decay_w2 = nullptr;
    struct zarn_tensor * time_mix_key = nullptr;
    struct zarn_tensor * time_mix_key_b = nullptr;
    struct zarn_tensor * time_mix_value = nullptr;
    struct zarn_tensor * time_mix_value_b = nullptr;
    struct zarn_tensor * time_mix_receptance = nullptr;
    struct zarn_tensor * time_mix_receptance_b = nullptr;
    struct zarn_tensor * time_mix_gate = nullptr;
    struct zarn_tensor * time_mix_ln = nullptr;
    struct zarn_tensor * time_mix_ln_b = nullptr;
    struct zarn_tensor * time_mix_output = nullptr;
    struct zarn_tensor * channel_mix_lerp_k = nullptr;
    struct zarn_tensor * channel_mix_lerp_r = nullptr;
    struct zarn_tensor * channel_mix_key = nullptr;
    struct zarn_tensor * channel_mix_receptance = nullptr;
    struct zarn_tensor * channel_mix_value = nullptr;

    // long rope factors
    struct zarn_tensor * rope_long = nullptr;
    struct zarn_tensor * rope_short = nullptr;
    struct zarn_tensor * rope_freqs = nullptr;

    // per-tensor scales
    struct zarn_tensor * wq_s = nullptr;
    struct zarn_tensor * wk_s = nullptr;
    struct zarn_tensor * wv_s = nullptr;
    struct zarn_tensor * wo_s = nullptr;
    struct zarn_tensor * wqkv_s = nullptr;
    struct zarn_tensor * wgate_s = nullptr;
    struct zarn_tensor * ffn_gate_s = nullptr;
    struct zarn_tensor * ffn_up_s = nullptr;
    struct zarn_tensor * ffn_down_s = nullptr;
    struct zarn_tensor * ffn_gate_shexp_s = nullptr;
    struct zarn_tensor * ffn_up_shexp_s = nullptr;
    struct zarn_tensor * ffn_down_shexp_s = nullptr;
    struct zarn_tensor * ffn_gate_exps_s = nullptr;
    struct zarn_tensor * ffn_down_exps_s = nullptr;
    struct zarn_tensor * ffn_up_exps_s = nullptr;
    struct zarn_tensor * ssm_in_s = nullptr;
    struct zarn_tensor * ssm_out_s = nullptr;
    struct zarn_tensor * ssm_alpha_s = nullptr;
    struct zarn_tensor * ssm_beta_s = nullptr;
    struct zarn_tensor * nextn_eh_proj_s = nullptr;
    struct zarn_tensor * nextn_shared_head_head_s = nullptr;

    // per-tensor input scales
    struct zarn_tensor * wq_in_s = nullptr;
    struct zarn_tensor * wk_in_s = nullptr;
    struct zarn_tensor * wv_in_s = nullptr;
    struct zarn_tensor * wo_in_s = nullptr;
    struct zarn_tensor * wqkv_in_s = nullptr;
    struct zarn_tensor * wgate_in_s = nullptr;
    struct zarn_tensor * ffn_gate_in_s = nullptr;
    struct zarn_tensor * ffn_up_in_s = nullptr;
    struct zarn_tensor * ffn_down_in_s = nullptr;
    struct zarn_tensor * ffn_gate_shexp_in_s = nullptr;
    struct zarn_tensor * ffn_up_shexp_in_s = nullptr;
    struct zarn_tensor * ffn_down_shexp_in_s = nullptr;
    struct zarn_tensor * ffn_gate_exps_in_s = nullptr;
    struct zarn_tensor * ffn_down_exps_in_s = nullptr;
    struct zarn_tensor * ffn_up_exps_in_s = nullptr;
    struct zarn_tensor * ssm_in_in_s = nullptr;
    struct zarn_tensor * ssm_out_in_s = nullptr;
    struct zarn_tensor * ssm_alpha_in_s = nullptr;
    struct zarn_tensor * ssm_beta_in_s = nullptr;
    struct zarn_tensor * nextn_eh_proj_in_s = nullptr;
    struct zarn_tensor * nextn_shared_head_head_in_s = nullptr;

    // next-token-prediction blocks
    struct zarn_tensor * nextn_eh_proj = nullptr;
    struct zarn_tensor * nextn_embed_tokens = nullptr;
    struct zarn_tensor * nextn_enorm = nullptr;
    struct zarn_tensor * nextn_hnorm = nullptr;
    struct zarn_tensor * nextn_shared_head_head = nullptr;
    struct zarn_tensor * nextn_shared_head_norm = nullptr;

    // the lightning indexer of sparse latent attention
    struct zarn_tensor * indexer_k_norm   = nullptr;
    struct zarn_tensor * indexer_k_norm_b = nullptr;
    struct zarn_tensor * indexer_proj     = nullptr;
    struct zarn_tensor * indexer_attn_k   = nullptr;
    struct zarn_tensor * indexer_attn_q_b = nullptr;
    // the block indexer of block-sparse attention (its key norm is indexer_k_norm)
    struct zarn_tensor * indexer_q_proj   = nullptr;
    struct zarn_tensor * indexer_k_proj   = nullptr;
    struct zarn_tensor * indexer_q_norm   = nullptr;

    // short convolution
    struct zarn_tensor * shortconv_conv = nullptr;
    struct zarn_tensor * shortconv_in_proj = nullptr;
    struct zarn_tensor * shortconv_out_proj = nullptr;

    // per-layer inputs, AltUp and Laurel (gemma3n)
    struct zarn_tensor * inp_gate = nullptr;
    struct zarn_tensor * proj = nullptr;
    struct zarn_tensor * post_norm = nullptr;
    struct zarn_tensor * altup_correct_coef = nullptr;
    struct zarn_tensor * altup_correct_scale = nullptr;
    struct zarn_tensor * altup_predict_coef = nullptr;
    struct zarn_tensor * altup_router = nullptr;
    struct zarn_tensor * altup_router_norm = nullptr;
    struct zarn_tensor * laurel_l = nullptr;
    struct zarn_tensor * laurel_r = nullptr;
    struct zarn_tensor * laurel_post_norm = nullptr;

    // the image weights of a visual expert (cogvlm)
    struct zarn_tensor * vis_attn_qkv = nullptr;
    struct zarn_tensor * vis_attn_output = nullptr;
    struct zarn_tensor * vis_gate = nullptr;
    struct zarn_tensor * vis_down = nullptr;
    struct zarn_tensor * vis_up = nullptr;

    // the audio codec decoder's blocks kept in layer record i
    // compressed attention and hyper-connection residual streams
    struct zarn_tensor * wkv = nullptr;   // the single key/value head
    struct zarn_tensor * wo_a = nullptr;  // grouped low-rank output
    struct zarn_tensor * wo_b = nullptr;
    struct zarn_tensor * hc_attn_fn = nullptr;
    struct zarn_tensor * hc_attn_base = nullptr;
    struct zarn_tensor * hc_attn_scale = nullptr;
    struct zarn_tensor * hc_ffn_fn = nullptr;
    struct zarn_tensor * hc_ffn_base = nullptr;
    struct zarn_tensor * hc_ffn_scale = nullptr;
    struct zarn_tensor * comp_kv = nullptr;
    struct zarn_tensor * comp_gate = nullptr;
    struct zarn_tensor * comp_ape = nullptr;
    struct zarn_tensor * comp_norm = nullptr;
    struct zarn_tensor * idx_comp_kv = nullptr;
    struct zarn_tensor * idx_comp_gate = nullptr;
    struct zarn_tensor * idx_comp_ape = nullptr;
    struct zarn_tensor * idx_comp_norm = nullptr;
    struct zarn_tensor * idx_proj = nullptr;
    struct zarn_tensor * idx_q_b = nullptr;
    struct zarn_tensor * ffn_gate_tid2eid = nullptr; // experts of each token id (hash-routed layers)

    vomba_layer_posnet   posnet;
    vomba_layer_convnext convnext;
};

// The sequence memory a context of the model gets, as the memory classes are built from it: which
// class, which layers each part holds and which layers read another layer's cache.
enum vomba_memory_kind {
    VOMBA_MEMORY_NONE,          // cache-less encoders and diffusion models
    VOMBA_MEMORY_KV_CACHE,      // plain KV cache
    VOMBA_MEMORY_KV_CACHE_ISWA, // sliding-window pair of caches
    VOMBA_MEMORY_KV_CACHE_DSA,  // latent attention with its indexer-key cache
    VOMBA_MEMORY_KV_CACHE_DSV4, // compressed attention
    VOMBA_MEMORY_RECURRENT,
    VOMBA_MEMORY_HYBRID,
    VOMBA_MEMORY_HYBRID_ISWA,
};

struct vomba_memory_choice {
    vomba_memory_kind kind = VOMBA_MEMORY_NONE;
    // empty: the class's default (every layer, or hybrids split by is_recr)
    std::function<bool(int32_t il)>    filter_attn;
    std::function<bool(int32_t il)>    filter_recr;
    // empty: every layer reads its own cache; else the layer whose cache il reads (-1: its own)
    std::function<int32_t(int32_t il)> reuse;
    // the companion context's memory is the source, read through reuse_source
    bool                               source_is_companion = false;
    std::function<int32_t(int32_t il)> reuse_source;
};

// How an architecture's layers use sequence memory, as its class answers memory_traits(). The
// default is a KV cache (a pair of caches when layers use windows); recurrent and hybrid
// architectures of the name tables get their memory kinds.
struct vomba_memory_traits {
    enum layout_t {
        LAYOUT_DEFAULT,
        LAYOUT_NONE,       // no memory: encoders and diffusion models
        LAYOUT_SPARSE,     // latent attention with its indexer-key cache; next-token blocks apart
        LAYOUT_COMPRESSED, // compressed attention over windows; a draft context gets a window pair
        LAYOUT_WINDOWS,    // a window pair whatever the layers say (the window type must be set)
    };
    // which layers of a hybrid hold attention and which recurrent state
    enum hybrid_t {
        HYBRID_DEFAULT,     // split by is_recr
        HYBRID_NEXTN,       // split by is_recr below the next-token blocks; a draft context: those blocks only
        HYBRID_FF_FREE,     // only layers without a feed-forward, split by is_recr
        HYBRID_EVERY_LAYER, // every layer holds both
    };
    layout_t layout = LAYOUT_DEFAULT;
    hybrid_t hybrid = HYBRID_DEFAULT;
    // layers from n_layer_kv_from_start on read the last cache of their kind below it
    bool kv_shared_from_start = false;
    // next-token blocks keep their own cache, apart from the model's layers, when the file has them
    bool nextn_apart = false;
    // the companion context's memory is the source of every layer
    bool companion_source = false;
};

struct vomba_device {
    uint32_t           magic   = 0;
    zarn_backend_dev_t dev     = nullptr;
    bool               is_meta = false; // the tensor-parallel meta device over the real devices
};

// How the quantizer's choice of types treats an architecture's tensors.
enum vomba_quant_hint {
    VOMBA_QUANT_HINT_DEFAULT,
    // one norm feeding attention and feed-forward side by side over a fused QKV: the output matrix
    // at 8 bits, and choices of its own for the attention output and the feed-forward's down matrices
    VOMBA_QUANT_HINT_PARALLEL_BLOCK,
};

struct vomba_model {
    llm_type    type = LLM_TYPE_UNKNOWN;
    llm_arch    arch = LLM_ARCH_UNKNOWN;
    std::string name = "n/a";

    vomba_hparams hparams = {};
    vomba_vocab   vocab;

    std::vector<std::string> classifier_labels;

    struct zarn_tensor * tok_embd = nullptr;
    struct zarn_tensor * type_embd = nullptr;
    struct zarn_tensor * pos_embd = nullptr;
    struct zarn_tensor * tok_norm = nullptr;
    struct zarn_tensor * tok_norm_b = nullptr;

    struct zarn_tensor * output_norm = nullptr;
    struct zarn_tensor * output_norm_b = nullptr;
    struct zarn_tensor * output = nullptr;
    struct zarn_tensor * output_b = nullptr;
    struct zarn_tensor * output_norm_enc = nullptr;
    struct zarn_tensor * output_s = nullptr;
    struct zarn_tensor * output_in_s = nullptr;

    // classifier
    struct zarn_tensor * cls = nullptr;
    struct zarn_tensor * cls_b = nullptr;
    struct zarn_tensor * cls_out = nullptr;
    struct zarn_tensor * cls_out_b = nullptr;
    struct zarn_tensor * cls_norm = nullptr;

    struct zarn_tensor * conv1d = nullptr;
    struct zarn_tensor * conv1d_b = nullptr;

    // dense output head
    struct zarn_tensor * dense_2_out_layers = nullptr;
    struct zarn_tensor * dense_2_out_layers_b = nullptr;
    struct zarn_tensor * dense_3_out_layers = nullptr;

    // per-layer inputs
    struct zarn_tensor * altup_proj = nullptr;
    struct zarn_tensor * altup_unembd_proj = nullptr;
    struct zarn_tensor * per_layer_tok_embd = nullptr;
    struct zarn_tensor * per_layer_model_proj = nullptr;
    struct zarn_tensor * per_layer_proj_norm = nullptr;

    // the DSpark Markov head of a block draft: token-pair corrections and a confidence per position
    struct zarn_tensor * dspark_markov_w1 = nullptr;
    struct zarn_tensor * dspark_markov_w2 = nullptr;
    struct zarn_tensor * dspark_conf_proj = nullptr;
    struct zarn_tensor * dspark_conf_proj_b = nullptr;

    // the head mix of hyper-connection residual streams
    struct zarn_tensor * output_hc_fn = nullptr;
    struct zarn_tensor * output_hc_base = nullptr;
    struct zarn_tensor * output_hc_scale = nullptr;

    // next-token prediction and draft heads
    struct zarn_tensor * nextn_pre_projection = nullptr;
    struct zarn_tensor * nextn_post_projection = nullptr;
    struct zarn_tensor * fc = nullptr;
    struct zarn_tensor * d2t = nullptr;

    std::vector<int32_t> target_layer_ids;

    std::vector<vomba_layer> layers;

    // every non-array key of the file with its value as text
    std::unordered_map<std::string, std::string> meta_kv;

    std::vector<vomba_device> devices;

    // every created weight, grouped by the context that holds it
    std::vector<std::pair<std::string, struct zarn_tensor *>> tensors_by_name;

    std::set<vomba_adapter_lora *> loras;

    // tensor-parallel split record: handed to the split-state callback
    struct {
        uint64_t      n_devices = 0;
        vomba_model * model     = nullptr;
    } split_record;

    int64_t t_load_us  = 0;
    int64_t t_start_us = 0;

    vomba_model_params params;

    explicit vomba_model(const vomba_model_params & params);
    virtual ~vomba_model();

    virtual void load_stats  (vomba_model_loader & ml) = 0;
    virtual void load_hparams(vomba_model_loader & ml) = 0;
    virtual void load_vocab  (vomba_model_loader & ml) = 0;
    virtual bool load_tensors(vomba_model_loader & ml) = 0;

    virtual void load_arch_hparams(vomba_model_loader & ml) = 0;
    virtual void load_arch_tensors(vomba_model_loader & ml) = 0;
    // A new graph builder holding the forward pass; the caller owns it.
    virtual llm_graph_context * build_arch_graph(const llm_graph_params & params) const = 0;

    std::string arch_name() const;
    std::string type_name() const;
    std::string desc() const;

    size_t   size() const;
    size_t   n_tensors() const;
    size_t   n_devices() const;
    uint64_t n_elements() const;
    vomba_ftype      ftype() const;
    vomba_split_mode split_mode() const;
    int32_t  n_gpu_layers() const;

    // Weight bytes per buffer type.
    std::map<zarn_backend_buffer_type_t, size_t> memory_breakdown() const;

    void print_info() const;

    const float * tensor_split() const;
    bool has_tensor_overrides() const;

    zarn_backend_dev_t dev_layer(int il) const;
    zarn_backend_dev_t dev_output() const;

    // The base and scale layer il rotates with, which the cache's position shift uses too: the
    // file's window values in window layers unless the architecture's class says otherwise.
    virtual float get_rope_freq_base (float ctx_rope_freq_base,  int il) const;
    virtual float get_rope_freq_scale(float ctx_rope_freq_scale, int il) const;
    // rope_freqs, else the long factors beyond n_ctx_orig_yarn, else the short ones.
    struct zarn_tensor * get_rope_factors(uint32_t n_ctx_seq, int il) const;

    const struct zarn_tensor * get_tensor(const char * name) const;

    // The buffer type for layer il's intermediate tensors: the first of its list whose device adds
    // two f32 rows. Throws when none does.
    zarn_backend_buffer_type_t select_buft(int il) const;

    //
    // what the architecture's class answers (defaults for the plain decoder)
    //

    // The rotary mode of the architecture's positions (-1: none).
    virtual int32_t arch_rope_type() const { return ZARN_ROPE_TYPE_NEOX; }
    // Whether layer il rotates its keys: the cache's position shift leaves the others alone.
    virtual bool arch_layer_rotates(int il) const { (void) il; return true; }
    // Whether its layers rotate with the plain rotation's own values (base 10000, scale 1, no factors,
    // no YaRN) whatever the file and the context say: the cache's position shift must use them too.
    virtual bool arch_rope_fixed() const { return false; }
    // How its layers use sequence memory.
    virtual vomba_memory_traits memory_traits() const { return {}; }
    // Checks of the weights' values once they are loaded; throws std::runtime_error with the fault.
    virtual void arch_check_loaded() const {}
    // Whether its graphs need room for many more nodes than layers and weights suggest.
    virtual bool arch_large_graph() const { return false; }
    // Whether its decodes publish the hidden state next-token-prediction heads read (vomba_get_embeddings_nextn).
    virtual bool arch_has_nextn_state() const { return false; }
    // Its own lines of print_info, after the shared ones; each line starts with func.
    virtual void arch_print_info(const char * func) const { (void) func; }
    // Whether it runs an encoder pass before decoding, and whether it has a decoder at all.
    virtual bool arch_has_encoder() const { return false; }
    virtual bool arch_has_decoder() const { return true; }
    // Whether a loaded model of it can be written back into a container.
    virtual bool arch_can_save() const { return true; }
    // Whether a file with fewer than two experts describes a model without experts (its expert keys dropped).
    virtual bool arch_few_experts_are_none() const { return false; }
    // How the quantizer's choice of types treats its tensors.
    virtual vomba_quant_hint arch_quant_hint() const { return VOMBA_QUANT_HINT_DEFAULT; }
    // The size class a model described by metadata alone takes from its shape (the hyper-parameters
    // the quantizer sets); unknown leaves the type as it is.
    virtual llm_type arch_type_from_shape() const { return LLM_TYPE_UNKNOWN; }

    // Which sequence memory a context gets, from memory_traits(). ctx_type 1 is a
    // next-token-prediction draft context; n_layer_companion is the companion context's model layer
    // count (0 without one). Throws with the failed check for a model whose window settings
    // contradict its layers.
    vomba_memory_choice choose_memory(uint32_t ctx_type, uint32_t n_layer_companion) const;

    // The memory module of a new context, or null for architectures without one. Throws
    // std::runtime_error when the model's settings contradict its layers or the module cannot be built.
    vomba_memory_i * create_memory(const vomba_memory_params & params, const vomba_cparams & cparams) const;

    // The architecture's forward pass with the shared tail (pooling, dense output head), its result
    // tensors flagged as outputs; the graph belongs to params.res. Exceptions of the builder propagate.
    struct zarn_cgraph * build_graph(const llm_graph_params & params) const;

    struct impl;
    std::unique_ptr<impl> pimpl;
};

struct vomba_model_base : public vomba_model {
    vomba_model *        model = this;
    vomba_model_loader * ml    = nullptr;

    static constexpr int TENSOR_NOT_REQUIRED = vomba_model_loader::TENSOR_NOT_REQUIRED;
    static constexpr int TENSOR_DUPLICATED   = vomba_model_loader::TENSOR_DUPLICATED;
    static constexpr int TENSOR_UNUSED    = vomba_model_loader::TENSOR_UNUSED;
    static constexpr int TENSOR_FILE_ONLY = vomba_model_loader::TENSOR_FILE_ONLY;

    explicit vomba_model_base(const vomba_model_params & params);

    void load_stats  (vomba_model_loader & ml) override;
    void load_hparams(vomba_model_loader & ml) override;
    void load_vocab  (vomba_model_loader & ml) override;
    bool load_tensors(vomba_model_loader & ml) override;

    struct zarn_tensor * create_tensor(const LLM_TN_IMPL & tn, const std::initializer_list<int64_t> & ne, int flags);
    struct zarn_tensor * create_tensor(vomba_model_loader & loader, const LLM_TN_IMPL & tn,
                                       const std::initializer_list<int64_t> & ne, int flags);

    // The fused QKV weight when the file has it, else the three projections with optional biases.
    void create_tensor_qkv(vomba_layer & layer, int il, int64_t n_embd, int64_t n_embd_q, int64_t n_embd_k,
                           int64_t n_embd_v, int flags);
    // The fused gate-up expert weight when the file has it, else the two.
    void create_tensor_gate_up_exps(vomba_layer & layer, int il, int64_t n_embd, int64_t n_ff, int64_t n_expert, int flags);
};

// How one weight or cache tensor is spread over the devices of a tensor-parallel split: the layout of
// the backend framework's meta split state (axis values and array sizes match), so the meta device can
// take it as it is once it exists.
enum vomba_split_axis : int32_t {
    VOMBA_SPLIT_AXIS_0        = 0,
    VOMBA_SPLIT_AXIS_1        = 1,
    VOMBA_SPLIT_AXIS_MIRRORED = 10,
    VOMBA_SPLIT_AXIS_PARTIAL  = 11,
};

struct vomba_split_state {
    vomba_split_axis axis;
    int64_t ne[256];  // device j's share of one repeat of segment s: ne[s * n_devices + j]
    int32_t nr[16];   // repeats of each segment along the axis
    int32_t n_segments;
};

// The split of a tensor by its name; user_data is the model's split_record. Shares follow the split
// weights and keep heads, quantization blocks and state groups whole.
vomba_split_state vomba_meta_device_get_split_state(const struct zarn_tensor * tensor, void * user_data);

// The model of the loader's architecture. Throws for an unknown or unsupported architecture.
vomba_model * vomba_model_create(vomba_model_loader & ml, const vomba_model_params & params);
vomba_model * vomba_model_create(llm_arch arch, const vomba_model_params & params);

const std::vector<std::pair<std::string, struct zarn_tensor *>> & vomba_internal_get_tensor_map(const struct vomba_model * model);

// A typed copy of the metadata the model was loaded from (null before load_hparams).
const struct vorf_context * vomba_model_source_metadata(const struct vomba_model * model);
