#pragma once

// The hyperparameter record of a model and the small name tables around it. The record is a plain
// value (no heap memory), filled while the model loads and read-only afterwards.

#include "vomba.h"

#include <array>
#include <cstdint>
#include <string>

#define VOMBA_MAX_LAYERS  512
#define VOMBA_MAX_EXPERTS 512

enum vomba_swa_type : int32_t {
    VOMBA_SWA_TYPE_NONE      = 0,
    VOMBA_SWA_TYPE_STANDARD  = 1,
    VOMBA_SWA_TYPE_CHUNKED   = 2,
    VOMBA_SWA_TYPE_SYMMETRIC = 3,
};

// vomba_rope_scaling_type is public (vomba.h): contexts take it as a parameter.

enum vomba_expert_gating_func_type : uint32_t {
    VOMBA_EXPERT_GATING_FUNC_TYPE_NONE         = 0,
    VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX      = 1,
    VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID      = 2,
    VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX_WEIGHT = 3,
    VOMBA_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS = 4,
};

enum llm_ffn_op_type : int32_t {
    LLM_FFN_NONE           = 0,
    LLM_FFN_SILU           = 1,
    LLM_FFN_GELU           = 2,
    LLM_FFN_RELU           = 3,
    LLM_FFN_RELU_SQR       = 4,
    LLM_FFN_SWIGLU         = 5,
    LLM_FFN_GEGLU          = 6,
    LLM_FFN_REGLU          = 7,
    LLM_FFN_SWIGLU_OAI_MOE = 8,
};

// Model size classes.
enum llm_type : int32_t {
    LLM_TYPE_UNKNOWN = 0,
    LLM_TYPE_14M = 1,
    LLM_TYPE_17M = 2,
    LLM_TYPE_22M = 3,
    LLM_TYPE_33M = 4,
    LLM_TYPE_47M = 5,
    LLM_TYPE_60M = 6,
    LLM_TYPE_70M = 7,
    LLM_TYPE_80M = 8,
    LLM_TYPE_109M = 9,
    LLM_TYPE_137M = 10,
    LLM_TYPE_140M = 11,
    LLM_TYPE_149M = 12,
    LLM_TYPE_160M = 13,
    LLM_TYPE_190M = 14,
    LLM_TYPE_220M = 15,
    LLM_TYPE_230M = 16,
    LLM_TYPE_250M = 17,
    LLM_TYPE_256M = 18,
    LLM_TYPE_270M = 19,
    LLM_TYPE_335M = 20,
    LLM_TYPE_350M = 21,
    LLM_TYPE_360M = 22,
    LLM_TYPE_395M = 23,
    LLM_TYPE_410M = 24,
    LLM_TYPE_450M = 25,
    LLM_TYPE_475M = 26,
    LLM_TYPE_558M = 27,
    LLM_TYPE_700M = 28,
    LLM_TYPE_770M = 29,
    LLM_TYPE_780M = 30,
    LLM_TYPE_950M = 31,
    LLM_TYPE_0_3B = 32,
    LLM_TYPE_0_5B = 33,
    LLM_TYPE_0_6B = 34,
    LLM_TYPE_0_8B = 35,
    LLM_TYPE_1B = 36,
    LLM_TYPE_1_2B = 37,
    LLM_TYPE_1_3B = 38,
    LLM_TYPE_1_4B = 39,
    LLM_TYPE_1_5B = 40,
    LLM_TYPE_1_6B = 41,
    LLM_TYPE_1_7B = 42,
    LLM_TYPE_1_8B = 43,
    LLM_TYPE_2B = 44,
    LLM_TYPE_2_6B = 45,
    LLM_TYPE_2_8B = 46,
    LLM_TYPE_2_9B = 47,
    LLM_TYPE_3B = 48,
    LLM_TYPE_4B = 49,
    LLM_TYPE_6B = 50,
    LLM_TYPE_6_9B = 51,
    LLM_TYPE_7B = 52,
    LLM_TYPE_8B = 53,
    LLM_TYPE_9B = 54,
    LLM_TYPE_11B = 55,
    LLM_TYPE_12B = 56,
    LLM_TYPE_13B = 57,
    LLM_TYPE_14B = 58,
    LLM_TYPE_15B = 59,
    LLM_TYPE_16B = 60,
    LLM_TYPE_20B = 61,
    LLM_TYPE_26B = 62,
    LLM_TYPE_27B = 63,
    LLM_TYPE_30B = 64,
    LLM_TYPE_31B = 65,
    LLM_TYPE_32B = 66,
    LLM_TYPE_34B = 67,
    LLM_TYPE_35B = 68,
    LLM_TYPE_36B = 69,
    LLM_TYPE_40B = 70,
    LLM_TYPE_65B = 71,
    LLM_TYPE_70B = 72,
    LLM_TYPE_120B = 73,
    LLM_TYPE_142B = 74,
    LLM_TYPE_236B = 75,
    LLM_TYPE_290B = 76,
    LLM_TYPE_314B = 77,
    LLM_TYPE_405B = 78,
    LLM_TYPE_671B = 79,
    LLM_TYPE_0_1B = 80,
    LLM_TYPE_0_4B = 81,
    LLM_TYPE_0_8B_ALT = 82,
    LLM_TYPE_1_5B_ALT = 83,
    LLM_TYPE_A1_7B = 84,
    LLM_TYPE_A2_7B = 85,
    LLM_TYPE_8X7B = 86,
    LLM_TYPE_8X22B = 87,
    LLM_TYPE_16X12B = 88,
    LLM_TYPE_16X3_8B = 89,
    LLM_TYPE_10B_128X3_66B = 90,
    LLM_TYPE_57B_A14B = 91,
    LLM_TYPE_17BX16E = 92,
    LLM_TYPE_17BX128E = 93,
    LLM_TYPE_A13B = 94,
    LLM_TYPE_7B_A1B = 95,
    LLM_TYPE_8B_A1B = 96,
    LLM_TYPE_12B_A2_5B = 97,
    LLM_TYPE_16B_A1B = 98,
    LLM_TYPE_21B_A3B = 99,
    LLM_TYPE_24B_A2B = 100,
    LLM_TYPE_26B_A4B = 101,
    LLM_TYPE_30B_A3B = 102,
    LLM_TYPE_31B_A3_5B = 103,
    LLM_TYPE_35B_A3B = 104,
    LLM_TYPE_48B_A3B = 105,
    LLM_TYPE_80B_A3B = 106,
    LLM_TYPE_100B_A6B = 107,
    LLM_TYPE_102B_A12B = 108,
    LLM_TYPE_106B_A12B = 109,
    LLM_TYPE_118B_A8B = 110,
    LLM_TYPE_120B_A12B = 111,
    LLM_TYPE_122B_A10B = 112,
    LLM_TYPE_196B_A11B = 113,
    LLM_TYPE_230B_A10B = 114,
    LLM_TYPE_428B_A23B = 115,
    LLM_TYPE_235B_A22B = 116,
    LLM_TYPE_300B_A47B = 117,
    LLM_TYPE_310B_A15B = 118,
    LLM_TYPE_355B_A32B = 119,
    LLM_TYPE_397B_A17B = 120,
    LLM_TYPE_685B_A37B = 121,
    LLM_TYPE_744B_A40B = 122,
    LLM_TYPE_E2B = 123,
    LLM_TYPE_E4B = 124,
};

const char * llm_type_name(llm_type type);

// Throws std::out_of_range outside 0..3.
std::string vomba_rope_scaling_type_name(vomba_rope_scaling_type type);
// -1 (unspecified) for a name not in the table.
vomba_rope_scaling_type vomba_rope_scaling_type_from_string(const std::string & name);

const char * vomba_expert_gating_func_name(uint32_t type);
const char * vomba_swa_type_name(vomba_swa_type type);

// Exact, case-sensitive; the default for a name not in the table.
llm_ffn_op_type llm_ffn_op_type_from_string(const std::string & name, llm_ffn_op_type def);

struct vomba_hparams_posnet {
    uint32_t n_embd;
    uint32_t n_layer;
};

struct vomba_hparams_convnext {
    uint32_t n_embd;
    uint32_t n_layer;
};

struct vomba_hparams {
    bool vocab_only = false;
    bool no_alloc   = false;
    bool rope_finetuned = false;
    bool use_parallel_residual = false;
    bool swin_norm = false;
    bool norm_before_residual = false;
    bool norm_before_fc = false;

    uint32_t n_ctx_train = 0;
    uint32_t n_embd = 0;
    uint32_t n_layer_all = 0;   // all blocks, the trailing next-token-prediction blocks included
    uint32_t n_layer_nextn = 0; // trailing next-token-prediction blocks
    uint32_t n_expert = 0;
    uint32_t n_expert_used = 0;
    uint32_t n_rel_attn_buckets = 0;

    int32_t n_layer_kv_from_start = -1; // -1: every layer keeps its own KV

    uint32_t n_embd_head_k_raw = 0;
    uint32_t n_embd_head_v_raw = 0;
    uint32_t n_embd_head_k_swa = 0;
    uint32_t n_embd_head_v_swa = 0;
    uint32_t n_rot_raw = 0;
    uint32_t n_rot_swa = 0;
    uint32_t n_embd_head_k_mla_raw = 0;
    uint32_t n_embd_head_v_mla_raw = 0;

    vomba_hparams_posnet   posnet   = {};
    vomba_hparams_convnext convnext = {};

    uint32_t n_shortconv_l_cache = 0;

    std::array<uint32_t, VOMBA_MAX_LAYERS> n_head_arr{};
    std::array<uint32_t, VOMBA_MAX_LAYERS> n_head_kv_arr{};
    std::array<uint32_t, VOMBA_MAX_LAYERS> n_ff_arr{};

    uint32_t n_layer_dense_lead = 0;
    uint32_t n_lora_q = 0;
    uint32_t n_lora_kv = 0;
    uint32_t n_ff_exp = 0;
    uint32_t n_ff_shexp = 0;
    uint32_t n_ff_chexp = 0;
    uint32_t n_expert_shared = 0;
    uint32_t n_norm_groups = 0;
    uint32_t n_expert_groups = 0;
    uint32_t n_group_used = 0;
    uint32_t n_group_experts = 0;

    float    expert_group_scale = 0.05f;
    float    expert_weights_scale = 0.0f;
    bool     expert_weights_norm = false;
    uint32_t expert_gating_func = VOMBA_EXPERT_GATING_FUNC_TYPE_NONE;
    uint32_t moe_every_n_layers = 0;
    uint32_t moe_latent_size = 0;

    float f_norm_eps = 0.0f;
    float f_norm_rms_eps = 0.0f;
    float f_norm_group_eps = 0.0f;

    float f_attn_logit_softcapping = 50.0f;
    float f_router_logit_softcapping = 30.0f;
    float f_final_logit_softcapping = 30.0f;

    uint32_t rescale_every_n_layers = 0;
    uint32_t time_mix_extra_dim = 0;
    uint32_t time_decay_extra_dim = 0;
    uint32_t wkv_head_size = 0;
    uint32_t token_shift_count = 2;
    uint32_t n_lora_decay = 0;
    uint32_t n_lora_iclr = 0;
    uint32_t n_lora_value_res_mix = 0;
    uint32_t n_lora_gate = 0;

    float    rope_attn_factor = 1.0f;
    float    freq_base_train = 0.0f;
    float    freq_base_swa = 10000.0f;
    float    freq_scale_train = 0.0f;
    float    freq_scale_swa = 1.0f;
    float    rope_scaling_alpha = 0.0f;
    uint32_t n_ctx_orig_yarn = 0;
    float    rope_yarn_log_mul = 0.0f;

    float yarn_ext_factor = -1.0f;
    float yarn_attn_factor = 1.0f;
    float yarn_beta_fast = 32.0f;
    float yarn_beta_slow = 1.0f;

    std::array<int32_t, 4> rope_sections{};

    vomba_swa_type swa_type = VOMBA_SWA_TYPE_NONE;
    uint32_t n_swa = 0;
    std::array<uint32_t, VOMBA_MAX_LAYERS> swa_layers{};
    std::array<uint32_t, VOMBA_MAX_LAYERS> recurrent_layers{};

    uint32_t ssm_d_conv = 0;
    uint32_t ssm_d_inner = 0;
    uint32_t ssm_d_state = 0;
    uint32_t ssm_dt_rank = 0;
    uint32_t ssm_n_group = 0;
    uint32_t n_embd_head_kda = 0;
    bool     ssm_dt_b_c_rms = false;

    float f_clamp_kqv = 0.0f;
    float f_max_alibi_bias = 0.0f;
    float f_logit_scale = 0.0f;
    float f_residual_scale = 0.0f;
    float f_embedding_scale = 0.0f;
    float f_attention_scale = 0.0f;
    float f_attn_output_scale = 0.0f;
    uint32_t attn_temp_length = 0;
    float f_attn_value_scale = 0.0f;

    bool causal_attn = true;
    bool use_alibi = false;
    bool use_attn_softcap = false;
    bool use_kq_norm = false;

    uint32_t n_cls_out = 1;

    uint32_t n_embd_inp_raw = 0;
    uint32_t n_embd_inp_enc_raw = 0;
    uint32_t n_embd_out_raw = 0;

    uint32_t n_moe_layer_step = 0;
    uint32_t n_no_rope_layer_step = 4;
    uint32_t attn_temp_floor_scale = 0;
    float    f_attn_temp_scale = 0.0f;
    float    f_attn_temp_offset = 0.0f;

    uint32_t n_altup = 4;
    uint32_t altup_active = 0;
    uint32_t laurel_rank = 64;
    uint32_t n_embd_altup = 256;

    uint32_t dense_2_feat_in = 0;
    uint32_t dense_2_feat_out = 0;
    uint32_t dense_3_feat_in = 0;
    uint32_t dense_3_feat_out = 0;

    std::array<float, VOMBA_MAX_LAYERS> xielu_alpha_n{};
    std::array<float, VOMBA_MAX_LAYERS> xielu_alpha_p{};
    std::array<float, VOMBA_MAX_LAYERS> xielu_beta{};
    std::array<float, VOMBA_MAX_LAYERS> xielu_eps{};

    uint32_t indexer_n_head = 0;
    uint32_t indexer_head_size = 0;
    uint32_t indexer_top_k = 0;
    uint32_t indexer_block_size = 0;
    uint32_t indexer_local_blocks = 0;
    bool     indexer_keys_cached = false;
    int32_t  indexer_rope_type = 2; // how the indexer's query and key heads rotate (zarn's rope modes)
    std::array<uint32_t, VOMBA_MAX_LAYERS> indexer_types{};

    uint32_t output_group_count = 0;
    uint32_t output_lora_rank = 0;
    uint32_t dsv4_hc_mult = 0;
    uint32_t hc_sinkhorn_iterations = 0;
    uint32_t dsv4_hash_layer_count = 0;
    float    compress_rope_freq_base = 0.0f;
    float    hc_eps = 0.0f;
    std::array<uint32_t, VOMBA_MAX_LAYERS> compress_ratios{};

    uint32_t n_deepstack_layers = 0;
    std::array<int32_t, VOMBA_MAX_LAYERS> deepstack_mapping_arr{};

    uint32_t n_embd_per_layer_inp = 0;

    int32_t  dec_start_token_id = -1;
    uint32_t dec_n_layer = 0;

    int32_t pooling_type = 0; // the pooling kinds of graph building
    int32_t rope_type = -1;   // vomba_model_rope_type of the model
    vomba_rope_scaling_type rope_scaling_type_train = VOMBA_ROPE_SCALING_TYPE_NONE;

    llm_ffn_op_type ffn_op_type = LLM_FFN_NONE;

    // Where an architecture differs inside the shared blocks and the context; its class sets them
    // while loading.
    bool attn_out_f32       = false; // attention output and feed-forward down products in f32
    bool pos_table          = false; // positions index a learned table of n_ctx_train rows: none at or past it
    bool moe_weight_before  = false; // expert weights scale the input; experts chosen by the raw logits
    bool moe_chunk_groups   = false; // experts chosen by the logits' sigmoid; chunk experts map onto groups
    bool attn_kq_tanh       = false; // scores through tanh at output scale / softcap (no flash attention)
    bool swiglu_clamp_gate  = false; // a limited SwiGLU bounds the gate from above instead of silu(gate)
    bool rank_pool_mean     = false; // rank pooling over the tokens' mean, classifier through gelu
    bool rank_pool_last     = false; // rank pooling of the last token, scores through a softmax
    bool kv_same_types      = false; // the K and V caches must have one type
    bool yarn_mscale_scaled = false; // YaRN's attention factor scales by rope_yarn_log_mul
    bool keep_encoder_output = false; // an encoder pass keeps its states for a decoder's cross attention
    // a companion context: 0 none, 1 always, 2 when the model has no embedding or output of its own
    uint8_t needs_companion = 0;

    std::array<float, VOMBA_MAX_LAYERS> swiglu_clamp_exp{};
    std::array<float, VOMBA_MAX_LAYERS> swiglu_clamp_shexp{};

    // Marks layers as sliding-window: with period 0 all, else all but the last (or, dense_first, the
    // first) of each period. The trailing next-token-prediction blocks are never marked.
    void set_swa_pattern(uint32_t n_pattern, bool dense_first = false);
    // The same rule for recurrent layers.
    void set_recr_pattern(uint32_t n_pattern, bool dense_first = false);

    // Layer accessors end the program for il >= n_layer_all: callers pass valid layers only.
    uint32_t n_layer() const; // without the trailing next-token-prediction blocks

    uint32_t n_head(uint32_t il = 0) const;
    uint32_t n_head_kv(uint32_t il = 0) const;
    uint32_t n_ff(uint32_t il = 0) const;
    uint32_t n_gqa(uint32_t il = 0) const;
    uint32_t n_rot(uint32_t il = 0) const;

    bool is_swa(uint32_t il) const;
    bool is_swa_any() const;
    bool is_recr(uint32_t il) const;

    uint32_t n_embd_head_k(uint32_t il = 0) const;
    uint32_t n_embd_head_v(uint32_t il = 0) const;
    uint32_t n_embd_k_gqa(uint32_t il = 0) const;
    uint32_t n_embd_v_gqa(uint32_t il = 0) const;

    bool     is_n_embd_k_gqa_variable() const;
    bool     is_n_embd_v_gqa_variable() const;
    uint32_t n_embd_k_gqa_max() const;
    uint32_t n_embd_v_gqa_max() const;

    uint32_t n_embd_inp() const;
    uint32_t n_embd_inp_enc() const;
    uint32_t n_embd_out() const;
    uint32_t n_embd_k_idx(uint32_t il) const;

    uint32_t n_embd_r() const; // rolling state width of one sequence
    uint32_t n_embd_s() const; // recurrent state width of one sequence

    uint32_t n_pos_per_embd() const;
    bool     use_mrope() const;

    bool     is_mla() const;
    uint32_t n_embd_head_k_mla() const;
    uint32_t n_embd_head_v_mla() const;

    bool is_indexer_full(uint32_t il) const;
    bool has_kv(uint32_t il) const;
};

// Refuses hyper-parameters a crafted file may hold that no graph can run with (an odd rotary dimension
// count, a NaN or negative norm epsilon, no embedding width): throws std::runtime_error naming the value.
void vomba_hparams_check_runnable(const vomba_hparams & hparams);
