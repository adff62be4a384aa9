// Latent-attention expert decoder: queries through an optional low-rank latent, keys and values through
// one shared latent plus a rotated key part for all heads; dense lead layers, then routed experts beside
// shared ones. With split key/value up-projections the attention runs on the cached latents (absorbed
// form, key-only cache); without them the latents are expanded per head into an ordinary cache. The
// OCR variant takes plain multi-head attention over the same layers.

#define ZARN_FILE "src/models/deepseek2"
#include "models.h"

#include "dense.h"
#include "latent-attn.h"
#include "moe.h"

#include "../vomba-impl.h"
#include "../vomba-model-loader.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Builds the graphs, loads the models that use them and defines the latent-attention helpers.
// Loading reads the keys, checks the shapes and then creates the tensors. The graph's constructor
// picks a cache input, and the type of that input selects the attention form at compile time. Both
// latent forms start with llm_latent_begin, which yields the query parts, the normalised latent
// and the shared rotated key; they differ in where the latent is expanded. is_mla() decides the
// form in the checks, the tensors and the graph alike, so these three must stay in step.
struct deepseek2_graph : public llm_graph_context {
    deepseek2_graph(const vomba_model & model, const llm_graph_params & params, bool plain_mha)
        : llm_graph_context(params) {
        // Tested before is_mla(), because the plain variant loads no latent projections and needs
        // the ordinary key and value cache.
        if (plain_mha) {
            build(model, build_attn_inp_kv(), true);
        } else if (hparams.is_mla()) {
            // The absorbed form needs no value cache: each key row begins with the latent that
            // serves as the value.
            build(model, build_attn_inp_k(), false);
        } else {
            build(model, build_attn_inp_kv(), false);
        }
    }

  private:
    template <typename inp_attn_t> void build(const vomba_model & model, inp_attn_t * inp_attn, bool plain_mha) {
        ZARN_ASSERT(ext_factor >= 0.0f);
        // One scale serves all layers, since it depends on the head width and the context scaling,
        // not on the layer.
        const float kq_scale = llm_latent_kq_scale(hparams, freq_scale, attn_factor);

        zarn_tensor * inpL       = build_inp_embd(model.tok_embd);
        zarn_tensor * inp_pos    = build_inp_pos();
        // Stays null when no temperature scale is set, and latent_temp_scaled then returns the
        // query unchanged.
        zarn_tensor * attn_scale = hparams.f_attn_temp_scale != 0.0f ? build_inp_attn_scale() : nullptr;
        zarn_tensor * out_ids    = build_inp_out_ids();

        inpL = build_decoder_layers(model, inpL, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
            zarn_tensor * cur = build_attn_norm(layer, inpL, il);
            // The two latent forms take different input types, so the branch is resolved at
            // compile time; with an ordinary if, each instantiation would have to compile a call
            // its input doesn't fit. plain_mha is a run-time choice because it shares the key and
            // value input with the expanded form.
            if constexpr (std::is_same_v<inp_attn_t, llm_graph_input_attn_kv>) {
                cur = plain_mha ? attn_plain(layer, cur, inp_pos, inp_attn, kq_scale, il)
                                : llm_latent_attn_expanded(*this, layer, cur, inp_pos, attn_scale, inp_attn, kq_scale, il);
            } else {
                cur = llm_latent_attn_absorbed(*this, layer, cur, inp_pos, attn_scale, inp_attn, kq_scale, il);
            }
            // The attention result and the residual are cut to the same rows here, ahead of their
            // sum; the feed-forward then runs on the selected rows alone.
            build_output_rows(il, out_ids, { &cur, &inpL });

            zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            // The norm gets its own result and ffn_inp stays as it is, because the second residual
            // below adds the unnormalised sum.
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // A missing router marks a dense layer: the loaders create ffn_gate_inp from layer
            // n_layer_dense_lead on, and the plain feed-forward tensors before it.
            if (layer.ffn_gate_inp == nullptr) {
                cur = build_ffn(cur, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down },
                                LLM_FFN_SILU, LLM_FFN_PAR, il);
            } else {
                cur = build_moe_block(layer, cur, il,
                                      { .norm_w     = hparams.expert_weights_norm,
                                        .w_scale    = hparams.expert_weights_scale,
                                        .gating     = (vomba_expert_gating_func_type) hparams.expert_gating_func,
                                        .probs_bias = true,
                                        .shared     = LLM_MOE_SHARED_PLAIN });
            }
            cb(cur, "ffn_out", il);
            cur = build_cvec(zarn_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            // inpL is a reference to the running state, so this assignment is what passes the
            // result to the next layer.
            inpL = cur;
        });

        build_head(model, inpL);
    }

    // Plain multi-head attention, the whole head rotated in NeoX halves without scaling.
    zarn_tensor * attn_plain(const vomba_layer & layer, zarn_tensor * cur, zarn_tensor * inp_pos,
                             llm_graph_input_attn_kv * inp, float kq_scale, int il) const {
        // The width is derived from n_embd, for example 1280 / 10 = 128, and must equal the
        // configured head lengths, because kq_scale was computed from those.
        const int64_t head = n_embd / n_head;
        ZARN_ASSERT(head == hparams.n_embd_head_k_mla() && head == hparams.n_embd_head_v_mla());
        // The loader checks the trained base; this checks the base the graph really runs with.
        ZARN_ASSERT(fabs((double) freq_base - 10000.0) < 1e-4);
        zarn_tensor * q = zarn_mul_mat(ctx0, layer.wq, cur);
        cb(q, "q", il);
        zarn_tensor * k = zarn_mul_mat(ctx0, layer.wk, cur);
        cb(k, "k", il);
        zarn_tensor * v = zarn_mul_mat(ctx0, layer.wv, cur);
        cb(v, "v", il);
        // Splitting each row into heads puts the tokens in the third dimension, where the rotation
        // matches them with inp_pos.
        q = zarn_reshape_3d(ctx0, q, head, n_head, n_tokens);
        k = zarn_reshape_3d(ctx0, k, head, n_head, n_tokens);
        v = zarn_reshape_3d(ctx0, v, head, n_head, n_tokens);
        // The scaling arguments are constants, so the context's frequency scale doesn't reach this
        // rotation.
        q = zarn_rope_ext(ctx0, q, inp_pos, nullptr, (int) head, ZARN_ROPE_TYPE_NEOX, 0, freq_base, 1.0f, 0.0f, 1.0f,
                          0.0f, 0.0f);
        cb(q, "q_pe", il);
        k = zarn_rope_ext(ctx0, k, inp_pos, nullptr, (int) head, ZARN_ROPE_TYPE_NEOX, 0, freq_base, 1.0f, 0.0f, 1.0f,
                          0.0f, 0.0f);
        cb(k, "k_pe", il);
        cur = build_attn(inp, { .wo = layer.wo, .wo_s = layer.wo_s }, q, k, v, kq_scale, il);
        cb(cur, "attn_out", il);
        return cur;
    }
};

// The expert counts, the router and its bias, the experts and the shared experts of layer il.
void expert_tensors(vomba_model_base & m, vomba_layer & layer, int il) {
    const LLM_TN tn(m.arch);
    const vomba_hparams & hp = m.hparams;
    const int64_t n_embd = hp.n_embd, n_expert = hp.n_expert, f = hp.n_ff_exp;
    // before the router: a router of no experts would be refused for its shape, without the reason
    llm_moe_check_experts(hp, nullptr);
    layer.ffn_gate_inp    = m.create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, 0);
    // Optional: a file without this bias still loads.
    layer.ffn_exp_probs_b = m.create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { n_expert },
                                            vomba_model_base::TENSOR_NOT_REQUIRED);
    layer.ffn_down_exps = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { f, n_embd, n_expert }, 0);
    m.create_tensor_gate_up_exps(layer, il, n_embd, f, n_expert, 0);
    // The shared experts are stored as one feed-forward of their joint width: 2 experts of 1408
    // give w = 2816.
    const int64_t w = f * hp.n_expert_shared;
    layer.ffn_gate_shexp = m.create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, w }, 0);
    layer.ffn_down_shexp = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { w, n_embd }, 0);
    layer.ffn_up_shexp   = m.create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, w }, 0);
}

// Creates the feed-forward of a dense lead layer. down_first changes just the order in which the
// three tensors are requested; their names and shapes are the same either way. The width is layer
// 0's and is used for each lead layer.
void dense_tensors(vomba_model_base & m, vomba_layer & layer, int il, bool down_first) {
    const LLM_TN tn(m.arch);
    const int64_t n_embd = m.hparams.n_embd, n_ff = m.hparams.n_ff(0);
    if (down_first) {
        layer.ffn_down = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        layer.ffn_up   = m.create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        layer.ffn_gate = m.create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        return;
    }
    layer.ffn_gate = m.create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
    layer.ffn_down = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
    layer.ffn_up   = m.create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
}

// Reads the keys both model classes share. The lead layer count is optional; if its key is absent,
// the field keeps the value it had.
void read_expert_keys(vomba_model_loader & ml, vomba_hparams & hp) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
}

// Loads the latent-attention models with both cache forms. The order inside load_arch_hparams
// counts: the vocabulary size is needed to tell some models apart, and check_latent needs the
// ranks and head lengths already read.
struct vomba_model_deepseek2 : public vomba_model_base {
    explicit vomba_model_deepseek2(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        uint32_t n_vocab = 0;
        // The length of the token list stands in for a missing size key. If both are missing
        // n_vocab stays 0, so the vocabulary comparisons below fail and such a model must carry a
        // query latent rank.
        if (!ml.get_key(LLM_KV_VOCAB_SIZE, n_vocab, false)) {
            ml.get_arr_n(LLM_KV_TOKENIZER_TOKENS, n_vocab, false);
        }
        const uint32_t n_layer = hp.n_layer();
        read_expert_keys(ml, hp);
        // the small models of the family have no query latent
        const bool q_lora_skipped = n_layer == 27 || n_layer == 26 || (n_layer == 48 && n_vocab == 128256);
        // For the skipped models the rank key is not read; load_arch_tensors makes one full query
        // matrix when n_lora_q is not above 0.
        if (!q_lora_skipped) {
            ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
        }
        ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
        ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_raw, false);
        ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_raw, false);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
        // The layer count alone is ambiguous: 48 layers with 154880 tokens select sigmoid gating
        // here, while 48 layers with 128256 tokens select softmax and have no query latent.
        const bool sigmoid = (n_layer == 47 || n_layer == 48) && n_vocab == 154880;
        llm_moe_gating(ml, hp, sigmoid ? VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID : VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX);
        if (ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hp.rope_yarn_log_mul, false)) {
            // The file's value already contains the factor 0.1 that llm_latent_kq_scale applies,
            // so it is divided out here: 0.0707 becomes 0.707, and the later product gives 0.0707
            // again.
            hp.rope_yarn_log_mul = hp.rope_yarn_log_mul / 0.1f;
        }
        hp.yarn_mscale_scaled = true;
        ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_SCALE, hp.f_attn_temp_scale, false);
        ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_LENGTH, hp.attn_temp_floor_scale, false);
        hp.f_attn_temp_offset = 0.0f;
        type = llm_size_by_layers(n_layer, { { 27, LLM_TYPE_16B }, { 47, LLM_TYPE_30B_A3B }, { 60, LLM_TYPE_236B },
                                             { 61, LLM_TYPE_671B } });
        // Comes last, as it compares fields filled in by the reads above.
        check_latent(hp);
    }

    // What the head views and the cache rows rely on, refused at load instead of ending the process in
    // the first graph.
    static void check_latent(const vomba_hparams & hp) {
        if (hp.n_lora_kv == 0) {
            throw std::runtime_error("invalid key/value latent rank: 0");
        }
        const uint32_t hk = hp.n_embd_head_k_mla(), r = hp.n_rot(0);
        // Each query head is split into hk - r unrotated and r rotated values. Heads of 192 with r
        // = 64 leave 128; with r = 192 the unrotated view would be empty.
        if (r >= hk) {
            throw std::runtime_error(vomba_format("n_embd_head_qk_nope >= 1: n_rot %u for heads of %u", r, hk));
        }
        // Rotation works on pairs of values, so an odd count can't be split, and 0 would leave the
        // shared key part empty.
        if (r == 0 || r % 2 != 0) {
            throw std::runtime_error(vomba_format("invalid n_rot: %u, expected an even count above 0", r));
        }
        // For example, a latent of 512 and a rotated key of 64 need a single cache head of 576
        // values.
        if (hp.is_mla()) {
            // the key-only cache holds one row of the latent and the rotated key per token
            if (hp.n_head_kv(0) != 1 || hp.n_embd_head_k(0) != hp.n_lora_kv + r) {
                throw std::runtime_error(vomba_format(
                    "key-only cache rows of %u heads of %u values, expected one head of n_lora_kv + n_rot = %u",
                    hp.n_head_kv(0), hp.n_embd_head_k(0), hp.n_lora_kv + r));
            }
        } else if (hp.n_head_kv(0) != hp.n_head(0)) {
            // The expanded form gives each query head its own key and value, so the cache must
            // have as many KV heads as there are heads.
            throw std::runtime_error(vomba_format("invalid KV head count: %u, expected the head count %u",
                                                  hp.n_head_kv(0), hp.n_head(0)));
        }
        // A scale of 0 turns the feature off, so the length is demanded only when the scale is
        // set.
        if (hp.f_attn_temp_scale != 0.0f && hp.attn_temp_floor_scale == 0) {
            throw std::runtime_error("attention temperature scale without a temperature length");
        }
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        // Head counts and widths are taken from layer 0 and used for all layers.
        const int64_t n_embd = hp.n_embd, H = hp.n_head(0), r = hp.n_rot(0);
        const int64_t hk = hp.n_embd_head_k_mla(), hv = hp.n_embd_head_v_mla(), nope = hk - r;
        const int64_t n_lora_q = hp.n_lora_q, n_lora_kv = hp.n_lora_kv;
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            if (n_lora_q > 0) {
                layer.attn_q_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", i), { n_lora_q }, 0);
            }
            layer.attn_kv_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", i), { n_lora_kv }, 0);
            // Creates either the low-rank pair or the full matrix. llm_latent_begin tells the two
            // apart by whether wq is null, so a layer must not have both.
            if (n_lora_q > 0) {
                layer.wq_a = create_tensor(tn(LLM_TENSOR_ATTN_Q_A, "weight", i), { n_embd, n_lora_q }, 0);
                layer.wq_b = create_tensor(tn(LLM_TENSOR_ATTN_Q_B, "weight", i), { n_lora_q, H * hk }, 0);
            } else {
                layer.wq = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", i), { n_embd, H * hk }, 0);
            }
            // One product yields the latent and, behind it, the rotated key part shared by all
            // heads; latent_kv splits the row in that order.
            layer.wkv_a_mqa = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", i), { n_embd, n_lora_kv + r }, 0);
            if (hp.is_mla()) {
                // The key matrix has the unrotated key width first, so multiplying it with a query
                // moves the query into the latent space. The value matrix has the latent first and
                // expands a latent to one head's value.
                layer.wk_b = create_tensor(tn(LLM_TENSOR_ATTN_K_B, "weight", i), { nope, n_lora_kv, H }, 0);
                layer.wv_b = create_tensor(tn(LLM_TENSOR_ATTN_V_B, "weight", i), { n_lora_kv, hv, H }, 0);
            } else {
                // Keys and values come from one matrix, head by head: 16 heads with 128 key and
                // 128 value values give 16 * 256 = 4096 outputs.
                layer.wkv_b = create_tensor(tn(LLM_TENSOR_ATTN_KV_B, "weight", i), { n_lora_kv, H * (nope + hv) }, 0);
            }
            layer.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { H * hv, n_embd }, 0);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            // With 3 lead layers, layers 0 to 2 are dense and layer 3 is the first with experts.
            if (il < hp.n_layer_dense_lead) {
                dense_tensors(*this, layer, i, false);
            } else {
                expert_tensors(*this, layer, i);
            }
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new deepseek2_graph(*this, params, false);
    }
};

// Takes over loading and checks from its base class; its graph is built with the same arguments as
// the base's.
struct vomba_model_mistral4 : public vomba_model_deepseek2 {
    explicit vomba_model_mistral4(const vomba_model_params & params) : vomba_model_deepseek2(params) {}

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new deepseek2_graph(*this, params, false);
    }
};

// Derives from the general base, not from the latent model, so check_latent doesn't run; the
// checks for whole-width heads are in its own load_arch_hparams.
struct vomba_model_deepseek2ocr : public vomba_model_base {
    explicit vomba_model_deepseek2ocr(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NEOX; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        read_expert_keys(ml, hp);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
        llm_moe_gating(ml, hp, VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX);
        type = llm_size_by_layers(hp.n_layer(), { { 12, LLM_TYPE_3B } });
        // the plain heads are whole-width, rotated with the default base: refused at load, not in the graph
        const uint32_t head = hp.n_head(0) != 0 ? hp.n_embd / hp.n_head(0) : 0;
        // The product test catches a division with a remainder: 1280 over 12 heads gives 106, and
        // 106 * 12 = 1272 is refused. A head count of 0 arrives here as head 0 instead of dividing
        // by zero.
        if (head == 0 || head * hp.n_head(0) != hp.n_embd || head != hp.n_embd_head_k(0) ||
            head != hp.n_embd_head_v(0) || hp.n_head_kv(0) != hp.n_head(0)) {
            throw std::runtime_error(vomba_format("heads of %u keys and %u values over %u heads, expected %u x %u",
                                                  hp.n_embd_head_k(0), hp.n_embd_head_v(0), hp.n_head_kv(0),
                                                  hp.n_head(0), head));
        }
        // The same tolerance as the assertion in attn_plain, so a base that passes here also
        // passes there unless the context changes it.
        if (std::fabs((double) hp.freq_base_train - 10000.0) >= 1e-4) {
            throw std::runtime_error(vomba_format("rope base %g, expected 10000", (double) hp.freq_base_train));
        }
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd;
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            // Square matrices suffice because loading has checked that heads times head width
            // equals n_embd.
            layer.wq        = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", i), { n_embd, n_embd }, 0);
            layer.wk        = create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", i), { n_embd, n_embd }, 0);
            layer.wv        = create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", i), { n_embd, n_embd }, 0);
            layer.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            layer.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            if (il < hp.n_layer_dense_lead) {
                dense_tensors(*this, layer, i, true);
            } else {
                expert_tensors(*this, layer, i);
            }
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // The last argument selects attn_plain and the key and value cache, whatever is_mla()
        // says.
        return new deepseek2_graph(*this, params, true);
    }
};

} // namespace

// The model classes are local to this source, so these factories are the way to create them from
// elsewhere. The object comes from new, and the caller takes it over as a raw pointer.
vomba_model * vomba_model_make_deepseek2(const vomba_model_params & params) {
    return new vomba_model_deepseek2(params);
}

vomba_model * vomba_model_make_mistral4(const vomba_model_params & params) {
    return new vomba_model_mistral4(params);
}

vomba_model * vomba_model_make_deepseek2ocr(const vomba_model_params & params) {
    return new vomba_model_deepseek2ocr(params);
}

// Computes the factor for the attention scores: the magnitude correction squared, over the root of
// the head width. It is squared because a score is a product of query and key. With freq_scale 1
// the logarithm is 0 and mscale equals attn_factor, so heads of 64 with attn_factor 1 give 1/8.
// freq_scale must be above 0 for the division and the logarithm.
float llm_latent_kq_scale(const vomba_hparams & hp, float freq_scale, float attn_factor) {
    const float l      = logf(1.0f / freq_scale);
    const float mscale = attn_factor * (1.0f + 0.1f * l) * (1.0f + 0.1f * hp.rope_yarn_log_mul * l);
    return mscale * mscale / sqrtf((float) hp.n_embd_head_k_mla());
}

namespace {

// The normalised key/value latent and the rotated key of the latent projection kv_pe.
void latent_kv(const llm_graph_context & g, const vomba_layer & layer, zarn_tensor * kv_pe, zarn_tensor * inp_pos,
               int il, const std::string & p, llm_latent_start & s) {
    zarn_context * ctx0 = g.ctx0;
    const int64_t n_tokens = g.n_tokens, n_rot = g.n_rot;
    const int64_t n_lora_kv = g.hparams.n_lora_kv;
    // Puts the caller's prefix before each tensor name, so several projections in one layer can be
    // told apart.
    auto cb = [&](zarn_tensor * t, const char * name) { g.cb(t, (p + name).c_str(), il); };
    cb(kv_pe, "kv_cmpr_pe");
    const size_t es = zarn_element_size(kv_pe);
    // Both parts are views into kv_pe with its full row as the stride. For a latent of 512 and
    // n_rot 64, the latent is values 0 to 511 of each row and the key is values 512 to 575.
    s.kv_c = zarn_view_2d(ctx0, kv_pe, n_lora_kv, n_tokens, kv_pe->nb[1], 0);
    cb(s.kv_c, "kv_cmpr");
    // The middle dimension of 1 is the single head shared by all, and it puts the tokens in the
    // dimension that the rotation matches with the positions.
    s.k_pe = zarn_view_3d(ctx0, kv_pe, n_rot, 1, n_tokens, kv_pe->nb[1], kv_pe->nb[1], n_lora_kv * es);
    cb(s.k_pe, "k_pe");
    // With null positions the key part is returned unrotated.
    if (inp_pos != nullptr) {
        s.k_pe = zarn_rope_ext(ctx0, s.k_pe, inp_pos, nullptr, (int) n_rot, g.rope_type, g.n_ctx_orig, g.freq_base,
                               g.freq_scale, g.ext_factor, g.attn_factor, g.beta_fast, g.beta_slow);
        cb(s.k_pe, "k_pe");
    }
    // Applied after the split, so the norm covers the latent alone and leaves the rotated key as
    // it is.
    s.kv_c = g.build_norm(s.kv_c, layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
    cb(s.kv_c, "kv_cmpr");
}

// The query heads' views of q, the rotated part rotated.
void latent_q(const llm_graph_context & g, zarn_tensor * q, zarn_tensor * inp_pos, int il, const std::string & p,
              llm_latent_start & s) {
    zarn_context * ctx0 = g.ctx0;
    const int64_t n_head = g.n_head, n_tokens = g.n_tokens, n_rot = g.n_rot;
    const int64_t hk   = g.hparams.n_embd_head_k_mla();
    const int64_t nope = hk - n_rot;
    auto cb = [&](zarn_tensor * t, const char * name) { g.cb(t, (p + name).c_str(), il); };
    const size_t es = zarn_element_size(q);
    // A token's row holds its heads one after another, hk values each. With hk 192 and n_rot 64,
    // the first view takes values 0 to 127 of each head and the second starts at value 128; the
    // strides step over the part left out.
    s.q_nope = zarn_view_3d(ctx0, q, nope, n_head, n_tokens, hk * es, hk * n_head * es, 0);
    cb(s.q_nope, "q_nope");
    s.q_pe = zarn_view_3d(ctx0, q, n_rot, n_head, n_tokens, hk * es, hk * n_head * es, nope * es);
    cb(s.q_pe, "q_pe");
    if (inp_pos != nullptr) {
        s.q_pe = zarn_rope_ext(ctx0, s.q_pe, inp_pos, nullptr, (int) n_rot, g.rope_type, g.n_ctx_orig, g.freq_base,
                               g.freq_scale, g.ext_factor, g.attn_factor, g.beta_fast, g.beta_slow);
        cb(s.q_pe, "q_pe");
    }
}

} // namespace

llm_latent_start llm_latent_begin(const llm_graph_context & g, const vomba_layer & layer, zarn_tensor * cur,
                                  zarn_tensor * inp_pos, int il) {
    zarn_context * ctx0 = g.ctx0;
    // A full query matrix has no latent stage to line up with, so the common split finishes the
    // work.
    if (layer.wq != nullptr) {
        zarn_tensor * q = zarn_mul_mat(ctx0, layer.wq, cur);
        g.cb(q, "q", il);
        return llm_latent_split(g, layer, q, cur, inp_pos, il);
    }
    // The key/value latent reads the row the query latent reads, and its norm and rotation go with the
    // query latent's norm: placed so in the graph, a decoded token's products and row passes share steps.
    llm_latent_start s;
    zarn_tensor * q = zarn_mul_mat(ctx0, layer.wq_a, cur);
    g.cb(q, "q", il);
    zarn_tensor * kv_pe = zarn_mul_mat(ctx0, layer.wkv_a_mqa, cur);
    // Expanding adds nodes to the graph at once, in call order, so the two projections stand
    // together ahead of the norms.
    zarn_build_forward_expand(g.gf, q);
    zarn_build_forward_expand(g.gf, kv_pe);
    q = g.build_norm(q, layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(q, "q", il);
    latent_kv(g, layer, kv_pe, inp_pos, il, "", s);
    // Placed before the wq_b product is made, so both norms and the key's rotation come ahead of
    // it in the graph.
    zarn_build_forward_expand(g.gf, q);
    zarn_build_forward_expand(g.gf, s.kv_c);
    zarn_build_forward_expand(g.gf, s.k_pe);
    q = zarn_mul_mat(ctx0, layer.wq_b, q);
    g.cb(q, "q", il);
    latent_q(g, q, inp_pos, il, "", s);
    return s;
}

// Takes a query already at full width, n_head * hk values per token, and derives the key and value
// parts from cur. The prefix must not be null, as it is turned into a std::string.
llm_latent_start llm_latent_split(const llm_graph_context & g, const vomba_layer & layer, zarn_tensor * q,
                                  zarn_tensor * cur, zarn_tensor * inp_pos, int il, const char * prefix) {
    const std::string p = prefix;
    llm_latent_start s;
    latent_q(g, q, inp_pos, il, p, s);
    latent_kv(g, layer, zarn_mul_mat(g.ctx0, layer.wkv_a_mqa, cur), inp_pos, il, p, s);
    return s;
}

llm_latent_qkv llm_latent_absorb(const llm_graph_context & g, const vomba_layer & layer, const llm_latent_start & s,
                                 int il, const char * prefix) {
    zarn_context * ctx0 = g.ctx0;
    const std::string p = prefix;
    auto cb = [&](zarn_tensor * t, const char * name) { g.cb(t, (p + name).c_str(), il); };
    // Swaps heads and tokens to {nope, n_tokens, n_head}, so that each head meets its own slice of
    // wk_b in the product.
    zarn_tensor * q_nope = zarn_permute(ctx0, s.q_nope, 0, 2, 1, 3);
    cb(q_nope, "q_nope_perm");
    // Instead of expanding each cached latent to a key, the transposed key projection is applied
    // to the query. The scores are the same, since q · (W c) = (Wᵀ q) · c, but the cached latents
    // can be used as they are.
    zarn_tensor * q_abs = zarn_mul_mat(ctx0, layer.wk_b, q_nope);
    cb(q_abs, "q_nope_absorbed");
    q_abs = zarn_permute(ctx0, q_abs, 0, 2, 1, 3);
    cb(q_abs, "q_nope_absorbed_perm");

    llm_latent_qkv r;
    // Query and key must be joined in the same order, latent part first: the dot product is then
    // the sum of the latent score and the rotated score. With a latent of 512 and n_rot 64 both
    // are 576 wide.
    r.q = zarn_concat(ctx0, q_abs, s.q_pe, 0);
    cb(r.q, "Qcur");
    r.v = zarn_reshape_3d(ctx0, s.kv_c, g.hparams.n_lora_kv, 1, g.n_tokens);
    cb(r.v, "kv_cmpr_reshape");
    // The value is the head of the key row, which is why caching the keys is enough to recover the
    // values.
    r.k = zarn_concat(ctx0, r.v, s.k_pe, 0);
    cb(r.k, "Kcur");
    cb(r.v, "Vcur");
    return r;
}

static zarn_tensor * latent_temp_scaled(const llm_graph_context & g, zarn_tensor * q, zarn_tensor * attn_scale, int il) {
    if (attn_scale == nullptr) {
        return q;
    }
    // Scaling the joined query scales the latent and the rotated share of each score alike.
    q = zarn_mul(g.ctx0, q, attn_scale);
    g.cb(q, "Qcur_attn_temp_scaled", il);
    return q;
}

zarn_tensor * llm_latent_attn_absorbed(const llm_graph_context & g, const vomba_layer & layer, zarn_tensor * cur,
                                       zarn_tensor * inp_pos, zarn_tensor * attn_scale, llm_graph_input_attn_k * inp,
                                       float kq_scale, int il) {
    llm_latent_qkv a = llm_latent_absorb(g, layer, llm_latent_begin(g, layer, cur, inp_pos, il), il);
    a.q = latent_temp_scaled(g, a.q, attn_scale, il);
    // wv_b is passed along to turn latents into head values inside the attention. As it is linear,
    // it can act on the weighted sum of latents instead of on each cached latent.
    return g.build_attn(inp, { .wo = layer.wo, .wo_s = layer.wo_s, .v_mla = layer.wv_b }, a.q, a.k, a.v, kq_scale, il);
}

zarn_tensor * llm_latent_attn_expanded(const llm_graph_context & g, const vomba_layer & layer, zarn_tensor * cur,
                                       zarn_tensor * inp_pos, zarn_tensor * attn_scale, llm_graph_input_attn_kv * inp,
                                       float kq_scale, int il) {
    zarn_context * ctx0 = g.ctx0;
    const int64_t n_head = g.n_head, n_tokens = g.n_tokens;
    const int64_t nope = g.hparams.n_embd_head_k_mla() - g.n_rot;
    const int64_t hv   = g.hparams.n_embd_head_v_mla();
    llm_latent_start s = llm_latent_begin(g, layer, cur, inp_pos, il);

    // Expands the normalised latent to the unrotated key and the value of all heads at once.
    zarn_tensor * kv = zarn_mul_mat(ctx0, layer.wkv_b, s.kv_c);
    g.cb(kv, "kv", il);
    const size_t es  = zarn_element_size(kv);
    // Bytes of one head's key and value together, the stride both views use. For nope 128 and hv
    // 128, the key starts at value 0 and the value at 128 of each 256.
    const size_t row = (size_t) (nope + hv) * es;
    zarn_tensor * k_nope = zarn_view_3d(ctx0, kv, nope, n_head, n_tokens, row, row * n_head, 0);
    g.cb(k_nope, "k_nope_view", il);
    zarn_tensor * Vcur = zarn_view_3d(ctx0, kv, hv, n_head, n_tokens, row, row * n_head, nope * es);
    g.cb(Vcur, "Vcur_view", il);
    // The view has gaps where the key parts lie; this copies the values into contiguous memory.
    Vcur = zarn_cont(ctx0, Vcur);
    g.cb(Vcur, "Vcur_cont", il);

    // Joins the halves again, now with the second one rotated; the key below uses the same order.
    zarn_tensor * Qcur = zarn_concat(ctx0, s.q_nope, s.q_pe, 0);
    g.cb(Qcur, "Qcur", il);
    // The rotated key exists once per token, so it is repeated to the shape of q_pe, giving each
    // head the same copy beside its own unrotated key.
    zarn_tensor * Kcur = zarn_concat(ctx0, k_nope, zarn_repeat(ctx0, s.k_pe, s.q_pe), 0);
    g.cb(Kcur, "Kcur", il);
    Qcur = latent_temp_scaled(g, Qcur, attn_scale, il);

    return g.build_attn(inp, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur, kq_scale, il);
}
