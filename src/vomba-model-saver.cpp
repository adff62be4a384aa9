// Turns a loaded model back into a single container file. The free function at the end is the
// entry point: it checks that the architecture can be saved, then has a saver fill one vorf
// context, first with metadata and then with tensors, and writes that context out. Metadata comes
// from two places: the model's live hyperparameters and vocabulary settings go in first, then
// pairs from the source file fill the keys still unset. This order lets loaded values win over the
// file's. Tensors are gathered from the model's named members and from its layer records.
#define ZARN_FILE "src/vomba-model-saver"
#include "vomba-model-saver.h"

#include "vomba-impl.h"
#include "vomba-model.h"

#include "vorf.h"

#include <cstring>
#include <stdexcept>

// Works as a deny list: an id not named here passes, so a new architecture counts as supported
// until it is added. It looks at the id alone and needs no model.
bool vomba_model_saver_supports_arch(llm_arch arch) {
    // architectures with a class answer through arch_can_save; these ids have none yet
    switch (arch) {
        case LLM_ARCH_COHERE2MOE: case LLM_ARCH_T5: case LLM_ARCH_EXAONE_MOE: case LLM_ARCH_AFMOE:
        case LLM_ARCH_LAGUNA: case LLM_ARCH_MIMO2: case LLM_ARCH_STEP35: case LLM_ARCH_MELLUM:
            return false;
        default:
            return true;
    }
}

// Both answers must be yes: the model's own arch_can_save and the id list above. The model is
// dereferenced at once, so it must not be null.
bool vomba_model_saver_supports(const vomba_model * model) {
    return model->arch_can_save() && vomba_model_saver_supports_arch(model->arch);
}

// Starts from an empty context that the saver owns. The model is kept as a plain pointer and read
// again by the add methods, so it must outlive them.
vomba_model_saver::vomba_model_saver(const vomba_model * model)
    : vorf_ctx(vorf_init_empty()), vorf_ctx_owned(true), model(model), kv_fmt(model->arch) {
    // the entry refuses these before building a saver; here it is a programming error
    ZARN_ASSERT(vomba_model_saver_supports(model));
}

// Writes into the caller's context, or into a new one when given null. Inside the initializers
// vorf_ctx means the parameter, not the member, so ownership is decided by what the caller passed.
// Without a model, only the add methods that do not read it can be used; per-layer values assert.
vomba_model_saver::vomba_model_saver(llm_arch arch, vorf_context * vorf_ctx)
    : vorf_ctx(vorf_ctx == nullptr ? vorf_init_empty() : vorf_ctx), vorf_ctx_owned(vorf_ctx == nullptr), model(nullptr),
      kv_fmt(arch) {}

vomba_model_saver::~vomba_model_saver() {
    // A context handed in by the caller stays the caller's to free.
    if (vorf_ctx_owned) {
        vorf_free(vorf_ctx);
    }
}

// The overload picks the type stored in the file, and the loader's get_key does not convert
// between stored types. The C++ type of the argument is therefore part of the format: changing a
// field from uint32_t to int32_t changes the stored type of its key. The string made by kv_fmt
// lives until the end of the full expression, long enough for the call.
void vomba_model_saver::add_kv(llm_kv key, uint32_t value)    { vorf_set_val_u32(vorf_ctx, kv_fmt(key).c_str(), value); }
void vomba_model_saver::add_kv(llm_kv key, int32_t value)     { vorf_set_val_i32(vorf_ctx, kv_fmt(key).c_str(), value); }
void vomba_model_saver::add_kv(llm_kv key, float value)       { vorf_set_val_f32(vorf_ctx, kv_fmt(key).c_str(), value); }
void vomba_model_saver::add_kv(llm_kv key, bool value)        { vorf_set_val_bool(vorf_ctx, kv_fmt(key).c_str(), value); }
// Needed next to the std::string overload: without it a string literal or char pointer would
// convert to bool, a built-in conversion that C++ prefers over building a std::string.
void vomba_model_saver::add_kv(llm_kv key, const char * value) { vorf_set_val_str(vorf_ctx, kv_fmt(key).c_str(), value); }

// Builds the flat table of C strings that the setter takes. The pointers refer into value, which
// stays alive through the call. A string containing a zero byte would be read only up to that
// byte.
void vomba_model_saver::add_kv(llm_kv key, const std::vector<std::string> & value) {
    std::vector<const char *> ptrs;
    ptrs.reserve(value.size());
    for (const auto & s : value) {
        ptrs.push_back(s.c_str());
    }
    vorf_set_arr_str(vorf_ctx, kv_fmt(key).c_str(), ptrs.data(), ptrs.size());
}

// With per_layer, only the first n_layer() entries count, and equal entries shrink to one scalar.
// For four layers, {32, 32, 32, 32} is stored as the scalar 32 and {32, 32, 16, 32} as an array of
// four. The loader's get_key_or_arr accepts both forms, repeating a scalar for each layer. Without
// per_layer the full 512 entries are stored as an array.
void vomba_model_saver::add_kv(llm_kv key, const std::array<uint32_t, 512> & value, bool per_layer) {
    ZARN_ASSERT(model != nullptr || !per_layer);
    const size_t n_values = per_layer ? (size_t) model->hparams.n_layer() : value.size();
    // Keeps the loop and the setter below from reading past the fixed array when a model reports
    // more layers than it has entries.
    ZARN_ASSERT(n_values <= value.size());
    // With no layers the key stays unset, so the copy from the source metadata can still supply
    // it.
    if (n_values == 0) {
        return;
    }
    if (per_layer) {
        bool all_same = true;
        // A single layer never enters the loop, so it is stored as a scalar.
        for (size_t i = 1; i < n_values; ++i) {
            if (value[i] != value[0]) {
                all_same = false;
                break;
            }
        }
        if (all_same) {
            add_kv(key, value[0]);
            return;
        }
    }
    vorf_set_arr_data(vorf_ctx, kv_fmt(key).c_str(), VORF_TYPE_UINT32, value.data(), n_values);
}

void vomba_model_saver::add_kv(llm_kv key, const std::string & value, bool per_layer) {
    ZARN_ASSERT(model != nullptr || !per_layer);
    // An empty string sets nothing, which leaves the key open for the source file's value.
    if (value.empty()) {
        return;
    }
    vorf_set_val_str(vorf_ctx, kv_fmt(key).c_str(), value.c_str());
}

// Null is accepted, so callers can pass optional weights without testing them. Tensors are
// identified by name, not by pointer.
void vomba_model_saver::add_tensor(const struct zarn_tensor * tensor) {
    if (tensor == nullptr) {
        return;
    }
    const std::string tensor_name = zarn_get_name(tensor);
    if (vorf_find_tensor(vorf_ctx, tensor_name.c_str()) >= 0) {
        // Only these rope tensors may turn up more than once, for instance in several layer
        // records; the first one is kept. Any other repeated name trips the assertion.
        ZARN_ASSERT(tensor_name == "rope_freqs.weight" || tensor_name == "rope_factors_long.weight" ||
                    tensor_name == "rope_factors_short.weight");
        return;
    }
    vorf_add_tensor(vorf_ctx, tensor);
}

// Stores all N entries, whatever the layer count. The data goes through an untyped pointer, so
// type must match T: VORF_TYPE_FLOAT32 for float, VORF_TYPE_INT32 for int32_t.
template <typename T, size_t N>
static void set_fixed_arr(vorf_context * ctx, const std::string & key, vorf_type type, const std::array<T, N> & arr) {
    vorf_set_arr_data(ctx, key.c_str(), type, arr.data(), N);
}

// One pair of src into dst, type and values unchanged.
static void copy_kv(vorf_context * dst, const vorf_context * src, int64_t i) {
    const char * key = vorf_get_key(src, i);
    const vorf_type type = vorf_get_kv_type(src, i);
    if (type == VORF_TYPE_ARRAY) {
        const vorf_type arr_type = vorf_get_arr_type(src, i);
        const size_t n = vorf_get_arr_n(src, i);
        // Strings have to be fetched one by one through pointers, while other element types can be
        // handed over as one block with their element type.
        if (arr_type == VORF_TYPE_STRING) {
            std::vector<const char *> strs(n);
            for (size_t j = 0; j < n; ++j) {
                strs[j] = vorf_get_arr_str(src, i, j);
            }
            vorf_set_arr_str(dst, key, strs.data(), n);
        } else {
            vorf_set_arr_data(dst, key, arr_type, vorf_get_arr_data(src, i), n);
        }
        return;
    }
    switch (type) {
        case VORF_TYPE_UINT8:   vorf_set_val_u8  (dst, key, vorf_get_val_u8  (src, i)); break;
        case VORF_TYPE_INT8:    vorf_set_val_i8  (dst, key, vorf_get_val_i8  (src, i)); break;
        case VORF_TYPE_UINT16:  vorf_set_val_u16 (dst, key, vorf_get_val_u16 (src, i)); break;
        case VORF_TYPE_INT16:   vorf_set_val_i16 (dst, key, vorf_get_val_i16 (src, i)); break;
        case VORF_TYPE_UINT32:  vorf_set_val_u32 (dst, key, vorf_get_val_u32 (src, i)); break;
        case VORF_TYPE_INT32:   vorf_set_val_i32 (dst, key, vorf_get_val_i32 (src, i)); break;
        case VORF_TYPE_FLOAT32: vorf_set_val_f32 (dst, key, vorf_get_val_f32 (src, i)); break;
        case VORF_TYPE_BOOL:    vorf_set_val_bool(dst, key, vorf_get_val_bool(src, i)); break;
        case VORF_TYPE_STRING:  vorf_set_val_str (dst, key, vorf_get_val_str (src, i)); break;
        case VORF_TYPE_UINT64:  vorf_set_val_u64 (dst, key, vorf_get_val_u64 (src, i)); break;
        case VORF_TYPE_INT64:   vorf_set_val_i64 (dst, key, vorf_get_val_i64 (src, i)); break;
        case VORF_TYPE_FLOAT64: vorf_set_val_f64 (dst, key, vorf_get_val_f64 (src, i)); break;
        // A type without a case adds no pair.
        default: break;
    }
}

// Needs a saver built from a model. Everything written before the source copy at the end takes
// precedence over the source file, so a new hyperparameter key belongs above that copy.
void vomba_model_saver::add_kv_from_model() {
    const vomba_hparams & hparams = model->hparams;

    add_kv(LLM_KV_GENERAL_ARCHITECTURE, llm_arch_name(model->arch));
    add_kv(LLM_KV_GENERAL_NAME, model->name);

    // an empty vocabulary leaves the source's count in place (copied below)
    if (model->vocab.n_tokens() > 0) {
        // The cast selects the u32 overload, which fixes the stored type whatever n_tokens
        // returns.
        add_kv(LLM_KV_VOCAB_SIZE, (uint32_t) model->vocab.n_tokens());
    }
    // Plain numbers and flags like these are written even when zero or false, and so replace the
    // source's value instead of letting it through.
    add_kv(LLM_KV_CONTEXT_LENGTH, hparams.n_ctx_train);
    add_kv(LLM_KV_EMBEDDING_LENGTH, hparams.n_embd);
    if (hparams.n_embd_out_raw != 0) {
        add_kv(LLM_KV_EMBEDDING_LENGTH_OUT, hparams.n_embd_out_raw);
    }
    add_kv(LLM_KV_BLOCK_COUNT, hparams.n_layer_all);
    add_kv(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead);
    add_kv(LLM_KV_FEED_FORWARD_LENGTH, hparams.n_ff_arr, true);
    add_kv(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
    add_kv(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp);
    add_kv(LLM_KV_EXPERT_CHUNK_FEED_FORWARD_LENGTH, hparams.n_ff_chexp);
    set_fixed_arr(vorf_ctx, kv_fmt(LLM_KV_SWIGLU_CLAMP_EXP), VORF_TYPE_FLOAT32, hparams.swiglu_clamp_exp);
    set_fixed_arr(vorf_ctx, kv_fmt(LLM_KV_SWIGLU_CLAMP_SHEXP), VORF_TYPE_FLOAT32, hparams.swiglu_clamp_shexp);
    add_kv(LLM_KV_USE_PARALLEL_RESIDUAL, hparams.use_parallel_residual);

    add_kv(LLM_KV_EXPERT_COUNT, hparams.n_expert);
    add_kv(LLM_KV_EXPERT_USED_COUNT, hparams.n_expert_used);
    add_kv(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
    add_kv(LLM_KV_EXPERT_GROUP_COUNT, hparams.n_expert_groups);
    add_kv(LLM_KV_EXPERT_GROUP_USED_COUNT, hparams.n_group_used);
    add_kv(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale);
    add_kv(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm);
    add_kv(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func);
    add_kv(LLM_KV_EXPERT_GROUP_SCALE, hparams.expert_group_scale);
    add_kv(LLM_KV_EXPERTS_PER_GROUP, hparams.n_group_experts);
    add_kv(LLM_KV_MOE_EVERY_N_LAYERS, hparams.moe_every_n_layers);
    add_kv(LLM_KV_NEXTN_PREDICT_LAYERS, hparams.n_layer_nextn);
    add_kv(LLM_KV_N_DEEPSTACK_LAYERS, hparams.n_deepstack_layers);
    set_fixed_arr(vorf_ctx, kv_fmt(LLM_KV_DEEPSTACK_MAPPING), VORF_TYPE_INT32, hparams.deepstack_mapping_arr);

    // The cast matters because the loader's get_key_pooling_type reads this key as u32.
    add_kv(LLM_KV_POOLING_TYPE, (uint32_t) hparams.pooling_type);
    add_kv(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale);
    add_kv(LLM_KV_DECODER_START_TOKEN_ID, hparams.dec_start_token_id);
    add_kv(LLM_KV_DECODER_BLOCK_COUNT, hparams.dec_n_layer);
    add_kv(LLM_KV_ATTN_LOGIT_SOFTCAPPING, hparams.f_attn_logit_softcapping);
    add_kv(LLM_KV_ROUTER_LOGIT_SOFTCAPPING, hparams.f_router_logit_softcapping);
    add_kv(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hparams.f_final_logit_softcapping);
    add_kv(LLM_KV_SWIN_NORM, hparams.swin_norm);
    add_kv(LLM_KV_RESCALE_EVERY_N_LAYERS, hparams.rescale_every_n_layers);
    add_kv(LLM_KV_TIME_MIX_EXTRA_DIM, hparams.time_mix_extra_dim);
    add_kv(LLM_KV_TIME_DECAY_EXTRA_DIM, hparams.time_decay_extra_dim);
    add_kv(LLM_KV_RESIDUAL_SCALE, hparams.f_residual_scale);
    add_kv(LLM_KV_EMBEDDING_SCALE, hparams.f_embedding_scale);
    add_kv(LLM_KV_TOKEN_SHIFT_COUNT, hparams.token_shift_count);
    add_kv(LLM_KV_INTERLEAVE_MOE_LAYER_STEP, hparams.n_moe_layer_step);

    add_kv(LLM_KV_ATTENTION_HEAD_COUNT, hparams.n_head_arr, true);
    add_kv(LLM_KV_ATTENTION_HEAD_COUNT_KV, hparams.n_head_kv_arr, true);
    add_kv(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hparams.f_max_alibi_bias);
    add_kv(LLM_KV_ATTENTION_CLAMP_KQV, hparams.f_clamp_kqv);
    add_kv(LLM_KV_ATTENTION_KEY_LENGTH, hparams.n_embd_head_k_raw);
    add_kv(LLM_KV_ATTENTION_VALUE_LENGTH, hparams.n_embd_head_v_raw);
    add_kv(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    add_kv(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    add_kv(LLM_KV_ATTENTION_GROUP_NORM_EPSILON, hparams.f_norm_group_eps);
    add_kv(LLM_KV_ATTENTION_GROUP_NORM_GROUPS, hparams.n_norm_groups);
    add_kv(LLM_KV_ATTENTION_CAUSAL, hparams.causal_attn);
    add_kv(LLM_KV_ATTENTION_Q_LORA_RANK, hparams.n_lora_q);
    add_kv(LLM_KV_ATTENTION_KV_LORA_RANK, hparams.n_lora_kv);
    add_kv(LLM_KV_ATTENTION_DECAY_LORA_RANK, hparams.n_lora_decay);
    add_kv(LLM_KV_ATTENTION_ICLR_LORA_RANK, hparams.n_lora_iclr);
    add_kv(LLM_KV_ATTENTION_VALUE_RESIDUAL_MIX_LORA_RANK, hparams.n_lora_value_res_mix);
    add_kv(LLM_KV_ATTENTION_GATE_LORA_RANK, hparams.n_lora_gate);
    add_kv(LLM_KV_ATTENTION_RELATIVE_BUCKETS_COUNT, hparams.n_rel_attn_buckets);
    add_kv(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    add_kv(LLM_KV_ATTENTION_SCALE, hparams.f_attention_scale);
    add_kv(LLM_KV_ATTENTION_OUTPUT_SCALE, hparams.f_attn_output_scale);
    add_kv(LLM_KV_ATTENTION_VALUE_SCALE, hparams.f_attn_value_scale);
    add_kv(LLM_KV_ATTENTION_TEMPERATURE_LENGTH, hparams.attn_temp_length);
    add_kv(LLM_KV_ATTENTION_TEMPERATURE_SCALE, hparams.f_attn_temp_scale);
    add_kv(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hparams.n_embd_head_k_mla_raw);
    add_kv(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hparams.n_embd_head_v_mla_raw);
    add_kv(LLM_KV_ATTENTION_KEY_LENGTH_SWA, hparams.n_embd_head_k_swa);
    add_kv(LLM_KV_ATTENTION_VALUE_LENGTH_SWA, hparams.n_embd_head_v_swa);
    add_kv(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hparams.indexer_n_head);
    add_kv(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hparams.indexer_head_size);
    add_kv(LLM_KV_ATTENTION_INDEXER_TOP_K, hparams.indexer_top_k);
    add_kv(LLM_KV_ATTENTION_INDEXER_BLOCK_SIZE, hparams.indexer_block_size);
    add_kv(LLM_KV_ATTENTION_INDEXER_LOCAL_BLOCKS, hparams.indexer_local_blocks);
    add_kv(LLM_KV_ATTENTION_INDEXER_TYPES, hparams.indexer_types, true);
    add_kv(LLM_KV_ATTENTION_RECURRENT_LAYERS, hparams.recurrent_layers, true);

    add_kv(LLM_KV_ROPE_DIMENSION_COUNT, hparams.n_rot_raw);
    add_kv(LLM_KV_ROPE_DIMENSION_COUNT_SWA, hparams.n_rot_swa);
    set_fixed_arr(vorf_ctx, kv_fmt(LLM_KV_ROPE_DIMENSION_SECTIONS), VORF_TYPE_INT32, hparams.rope_sections);
    add_kv(LLM_KV_ROPE_FREQ_BASE, hparams.freq_base_train);
    add_kv(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa);
    // Going through c_str() picks the char pointer overload, which has no check for an empty
    // string, so this key is set in any case.
    add_kv(LLM_KV_ROPE_SCALING_TYPE, vomba_rope_scaling_type_name(hparams.rope_scaling_type_train).c_str());
    // The file holds the factor, the inverse of the scale in memory: a scale of 0.25 is written as
    // 4. A scale of exactly 1 is written as 0.
    add_kv(LLM_KV_ROPE_SCALING_FACTOR, hparams.freq_scale_train == 1.0f ? 0.0f : 1.0f / hparams.freq_scale_train);
    add_kv(LLM_KV_ROPE_SCALING_ATTN_FACTOR, hparams.rope_attn_factor);
    add_kv(LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH, hparams.n_ctx_orig_yarn);
    add_kv(LLM_KV_ROPE_SCALING_FINETUNED, hparams.rope_finetuned);
    add_kv(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hparams.rope_yarn_log_mul);
    add_kv(LLM_KV_ROPE_SCALING_YARN_EXT_FACTOR, hparams.yarn_ext_factor);
    add_kv(LLM_KV_ROPE_SCALING_YARN_ATTN_FACTOR, hparams.yarn_attn_factor);
    add_kv(LLM_KV_ROPE_SCALING_YARN_BETA_FAST, hparams.yarn_beta_fast);
    add_kv(LLM_KV_ROPE_SCALING_YARN_BETA_SLOW, hparams.yarn_beta_slow);

    add_kv(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
    add_kv(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
    add_kv(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
    add_kv(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
    add_kv(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);
    add_kv(LLM_KV_SSM_DT_B_C_RMS, hparams.ssm_dt_b_c_rms);
    add_kv(LLM_KV_KDA_HEAD_DIM, hparams.n_embd_head_kda);
    add_kv(LLM_KV_WKV_HEAD_SIZE, hparams.wkv_head_size);

    // The vocabulary's settings as loaded (overrides included). Its token, score, type and merge arrays
    // come over from the source file unchanged with the other metadata below.
    {
        const vomba_vocab & vocab = model->vocab;
        // Any negative id, meaning no such token, becomes the largest u32: -1 gives 4294967295,
        // while 2 stays 2. Writing it rather than skipping the key keeps the source file's id from
        // being copied back in below.
        auto id = [](vomba_token t) { return t < 0 ? 4294967295u : (uint32_t) t; };
        add_kv(LLM_KV_TOKENIZER_MODEL, vocab.get_tokenizer_model());
        add_kv(LLM_KV_TOKENIZER_PRE, vocab.get_tokenizer_pre());
        add_kv(LLM_KV_TOKENIZER_TOKEN_TYPE_COUNT, vocab.n_token_types());
        add_kv(LLM_KV_TOKENIZER_BOS_TOKEN_ID, id(vocab.token_bos()));
        add_kv(LLM_KV_TOKENIZER_EOS_TOKEN_ID, id(vocab.token_eos()));
        add_kv(LLM_KV_TOKENIZER_EOT_TOKEN_ID, id(vocab.token_eot()));
        add_kv(LLM_KV_TOKENIZER_EOM_TOKEN_ID, id(vocab.token_eom()));
        add_kv(LLM_KV_TOKENIZER_UNKNOWN_TOKEN_ID, id(vocab.token_unk()));
        add_kv(LLM_KV_TOKENIZER_SEPERATOR_TOKEN_ID, id(vocab.token_sep()));
        add_kv(LLM_KV_TOKENIZER_PADDING_TOKEN_ID, id(vocab.token_pad()));
        add_kv(LLM_KV_TOKENIZER_ADD_BOS_TOKEN, vocab.get_add_bos());
        add_kv(LLM_KV_TOKENIZER_ADD_EOS_TOKEN, vocab.get_add_eos());
        add_kv(LLM_KV_TOKENIZER_ADD_SEP_TOKEN, vocab.get_add_sep());
        add_kv(LLM_KV_TOKENIZER_ADD_SPACE_PREFIX, vocab.get_add_space_prefix());
        add_kv(LLM_KV_TOKENIZER_REMOVE_EXTRA_WHITESPACES, vocab.get_remove_extra_whitespaces());
        add_kv(LLM_KV_TOKENIZER_FIM_PRE_TOKEN_ID, id(vocab.token_fim_pre()));
        add_kv(LLM_KV_TOKENIZER_FIM_SUF_TOKEN_ID, id(vocab.token_fim_suf()));
        add_kv(LLM_KV_TOKENIZER_FIM_MID_TOKEN_ID, id(vocab.token_fim_mid()));
        add_kv(LLM_KV_TOKENIZER_FIM_PAD_TOKEN_ID, id(vocab.token_fim_pad()));
        add_kv(LLM_KV_TOKENIZER_FIM_REP_TOKEN_ID, id(vocab.token_fim_rep()));
        add_kv(LLM_KV_TOKENIZER_FIM_SEP_TOKEN_ID, id(vocab.token_fim_sep()));
    }

    add_kv(LLM_KV_POSNET_EMBEDDING_LENGTH, hparams.posnet.n_embd);
    add_kv(LLM_KV_POSNET_BLOCK_COUNT, hparams.posnet.n_layer);
    add_kv(LLM_KV_CONVNEXT_EMBEDDING_LENGTH, hparams.convnext.n_embd);
    add_kv(LLM_KV_CONVNEXT_BLOCK_COUNT, hparams.convnext.n_layer);
    add_kv(LLM_KV_CLASSIFIER_OUTPUT_LABELS, model->classifier_labels);
    add_kv(LLM_KV_SHORTCONV_L_CACHE, hparams.n_shortconv_l_cache);
    set_fixed_arr(vorf_ctx, kv_fmt(LLM_KV_XIELU_ALPHA_N), VORF_TYPE_FLOAT32, hparams.xielu_alpha_n);
    set_fixed_arr(vorf_ctx, kv_fmt(LLM_KV_XIELU_ALPHA_P), VORF_TYPE_FLOAT32, hparams.xielu_alpha_p);
    set_fixed_arr(vorf_ctx, kv_fmt(LLM_KV_XIELU_BETA), VORF_TYPE_FLOAT32, hparams.xielu_beta);
    set_fixed_arr(vorf_ctx, kv_fmt(LLM_KV_XIELU_EPS), VORF_TYPE_FLOAT32, hparams.xielu_eps);
    add_kv(LLM_KV_DENSE_2_FEAT_IN, hparams.dense_2_feat_in);
    add_kv(LLM_KV_DENSE_2_FEAT_OUT, hparams.dense_2_feat_out);
    add_kv(LLM_KV_DENSE_3_FEAT_IN, hparams.dense_3_feat_in);
    add_kv(LLM_KV_DENSE_3_FEAT_OUT, hparams.dense_3_feat_out);

    // The rest of the source file's metadata (chat templates, file type, sampling settings, special
    // tokens no hyperparameter holds): a loader needs it to read the model back the same way.
    const vorf_context * src = vomba_model_source_metadata(model);
    // Without source metadata the file gets only the keys written above, so the token, score, type
    // and merge arrays are absent.
    if (src != nullptr) {
        for (int64_t i = 0; i < vorf_get_n_kv(src); ++i) {
            const char * key = vorf_get_key(src, i);
            // Keys already set are kept, which protects overrides and live values from the file's
            // older ones.
            if (vorf_find_key(vorf_ctx, key) >= 0) {
                continue;
            }
            // alignment follows the writer's context; split keys would make the single file a part
            if (strcmp(key, VORF_KEY_GENERAL_ALIGNMENT) == 0 || strncmp(key, "split.", 6) == 0) {
                // The alignment key must match in full, but split keys match on their first six
                // characters, dot included: split.count is dropped, splitter would be copied.
                continue;
            }
            copy_kv(vorf_ctx, src, i);
        }
    }
}

// Needs a saver built from a model. Members that are null for this architecture are passed over by
// add_tensor.
void vomba_model_saver::add_tensors_from_model() {
    // with tied embeddings the shared tensor goes in once, as the output
    // also without an output matrix: a loader cannot do without the token embedding
    if (model->tok_embd != nullptr &&
        (model->output == nullptr || strcmp(model->output->name, model->tok_embd->name) != 0)) {
        // Adding both tensors under one name would trip the assertion in add_tensor. Comparing
        // names also catches two separate tensor objects that stand for the same weight.
        add_tensor(model->tok_embd);
    }
    add_tensor(model->type_embd);
    add_tensor(model->pos_embd);
    add_tensor(model->tok_norm);
    add_tensor(model->tok_norm_b);
    add_tensor(model->output_norm);
    add_tensor(model->output_norm_b);
    // For tied embeddings this is the call that adds the shared tensor.
    add_tensor(model->output);
    add_tensor(model->output_b);
    add_tensor(model->output_norm_enc);
    add_tensor(model->output_s);
    add_tensor(model->output_in_s);
    add_tensor(model->cls);
    add_tensor(model->cls_b);
    add_tensor(model->cls_out);
    add_tensor(model->cls_out_b);
    add_tensor(model->cls_norm);

    // the layer record holds nothing but tensor slots
    static_assert(sizeof(vomba_layer) % sizeof(struct zarn_tensor *) == 0, "vomba_layer holds only tensor slots");
    for (const vomba_layer & layer : model->layers) {
        // Reads the record as an array of pointers, so a tensor field added to vomba_layer is
        // saved with no change here. In return, every field must be a tensor pointer, because each
        // slot goes to add_tensor. With 8-byte pointers, a record of 800 bytes has 100 slots.
        const auto * slots = reinterpret_cast<struct zarn_tensor * const *>(&layer);
        for (size_t i = 0; i < sizeof(vomba_layer) / sizeof(struct zarn_tensor *); ++i) {
            add_tensor(slots[i]);
        }
    }
}

bool vomba_model_saver::save(const std::string & path_model) {
    return vorf_write_to_file(vorf_ctx, path_model.c_str(), false);
}

// Writes to a stream the caller opened; it is not closed here.
bool vomba_model_saver::save(FILE * file) {
    return vorf_write_to_file_ptr(vorf_ctx, file, false);
}

// Returns false after logging when the architecture is refused, the write fails or a
// std::exception is thrown. The model must not be null, as it is read before any check.
bool vomba_model_save_to_file(const struct vomba_model * model, const char * path_model) {
    if (!vomba_model_saver_supports(model)) {
        VOMBA_LOG_ERROR("%s: models of architecture '%s' cannot be saved\n", __func__, llm_arch_name(model->arch));
        return false;
    }
    try {
        // The support check has to come first, since this constructor asserts the same condition
        // instead of reporting it. The saver frees its context on every way out of the block,
        // exceptions included.
        vomba_model_saver ms(model);
        ms.add_kv_from_model();
        ms.add_tensors_from_model();
        if (!ms.save(path_model)) {
            VOMBA_LOG_ERROR("%s: failed to save the model to '%s'\n", __func__, path_model);
            return false;
        }
        return true;
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: failed to save the model to '%s': %s\n", __func__, path_model, err.what());
        return false;
    }
}
