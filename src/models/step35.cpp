// Window-pair decoder with per-layer head counts and per-head Q/K norms: full layers rotate half the
// rotary count with the frequency factors, window layers the whole count without; an optional
// per-head sigmoid gate on the attention output; dense or routed feed-forwards with shared experts,
// both with per-layer limited SwiGLU. Trailing next-token-prediction blocks draft from the hidden state.

#define ZARN_FILE "src/models/step35"
#include "models.h"

#include "dense.h"
#include "moe.h"
#include "nextn.h"

#include "../vomba-impl.h"
#include "../vomba-model-loader.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Loads a decoder whose layers differ in head count, rotation and attention window, and builds two
// graphs over it. The hyperparameters are checked first, because tensor shapes and graph reshapes
// rely on them. One tensor loop then fills the main layers and the trailing draft blocks, leaving
// absent optional tensors null, and those nulls steer the graph code. The main graph yields logits
// and a hidden state, and the draft graph runs one trailing block. Both share the attention and
// feed-forward helpers, told apart by a name prefix.
struct vomba_model_step35 : public vomba_model_nextn_apart {
    explicit vomba_model_step35(const vomba_model_params & params) : vomba_model_nextn_apart(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NEOX; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        // A starting value: it is taken back further down once the layer pattern has been read and
        // turns out to have no window layer.
        hp.swa_type = VOMBA_SWA_TYPE_STANDARD;
        // full layers rotate half the count; window layers keep the loader's unhalved n_rot_swa
        hp.n_rot_raw >>= 1;
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp);
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
        // Sigmoid is stored before the optional read, so a file without the key keeps it. A file
        // that names NONE is turned to sigmoid as well.
        hp.expert_gating_func = VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID;
        ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
        if (hp.expert_gating_func == VOMBA_EXPERT_GATING_FUNC_TYPE_NONE) {
            hp.expert_gating_func = VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID;
        }
        // The value is later cast straight to the gating enum in ffn, so a number beyond the last
        // kind has to be stopped here.
        if (hp.expert_gating_func > VOMBA_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS) {
            throw std::runtime_error(vomba_format("unknown expert gating function %u", hp.expert_gating_func));
        }
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.freq_base_swa, false);
        // The per-layer arrays are read for n_layer_all entries, draft blocks included, because
        // the draft graph asks for the window flag of its own block, which lies past the main
        // layers.
        ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, hp.n_layer_all, true);
        ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all, false);
        ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_SHEXP, hp.swiglu_clamp_shexp, hp.n_layer_all, false);
        ml.get_key(LLM_KV_NEXTN_PREDICT_LAYERS, hp.n_layer_nextn, false);
        // At least one main layer has to remain. The count must be known before n_layer() is used
        // below: with 48 blocks of which 3 are draft blocks, the main layers are 0 to 44 and the
        // size lookup sees 45.
        if (hp.n_layer_nextn >= hp.n_layer_all) {
            throw std::runtime_error("hparams.n_layer_nextn < hparams.n_layer_all: n_layer_nextn must be < n_layer_impl");
        }
        // Both graphs choose between the windowed and the plain cache input by swa_type, so this
        // assignment decides which one they build.
        if (!hp.is_swa_any()) {
            // no window layer: the plain cache
            hp.swa_type = VOMBA_SWA_TYPE_NONE;
        }
        type = llm_size_by_layers(hp.n_layer(), { { 45, LLM_TYPE_196B_A11B } });
        // head counts differ by layer; each layer's must group evenly (refused here, not in the first graph)
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            // The zero tests come first so that the remainder is not taken by zero. 64 heads over
            // 8 KV heads pass; 64 over 12 leave 4 and are refused.
            if (hp.n_head(il) == 0 || hp.n_head_kv(il) == 0 || hp.n_head(il) % hp.n_head_kv(il) != 0) {
                throw std::runtime_error(vomba_format("invalid head counts of layer %u: %u heads over %u KV heads", il,
                                                      hp.n_head(il), hp.n_head_kv(il)));
            }
        }
        // build_qkv is handed just the key head size, and the gate later splits the attention
        // output by the value head size, so the two have to be equal.
        if (hp.n_embd_head_v(0) != hp.n_embd_head_k(0)) {
            throw std::runtime_error(vomba_format("invalid value head size: %u, expected the key head size %u",
                                                  hp.n_embd_head_v(0), hp.n_embd_head_k(0)));
        }
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            const uint32_t r = hp.n_rot(il);
            // Rotation works on pairs of dimensions inside a head, so the count must be even,
            // non-zero and no larger than the head. With heads of 128 and a raw count of 128, a
            // full layer rotates 64 and passes; a raw count of 2 is halved to 1 and refused as
            // odd.
            if (r == 0 || r > hp.n_embd_head_k(il) || r % 2 != 0) {
                throw std::runtime_error(vomba_format("invalid n_rot of layer %u: %u for heads of %u", il, r,
                                                      hp.n_embd_head_k(il)));
            }
        }
    }

    void load_arch_tensors(vomba_model_loader & ml) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        // The dense feed-forward width is taken from layer 0 and used for every block, unlike the
        // head counts, which are looked up per layer.
        const int64_t n_embd = hp.n_embd, n_expert = hp.n_expert, n_ff = hp.n_ff(0), n_ff_exp = hp.n_ff_exp;
        const int64_t n_ff_shexp = hp.n_ff_shexp;
        const int64_t d_k = hp.n_embd_head_k(0), d_v = hp.n_embd_head_v(0);
        const int64_t n_vocab = vocab.n_tokens();
        const uint32_t n_main = hp.n_layer();
        const bool nextn = hp.n_layer_nextn > 0;
        // A file may hold the draft blocks without the main layers. If draft blocks are declared
        // and the first main norm is absent, the main layers and the output matrix become
        // optional; the token embedding and the output norm stay required.
        const int main_flags = nextn && ml.get_tensor_meta("blk.0.attn_norm.weight") == nullptr ? TENSOR_NOT_REQUIRED : 0;
        int head_flags = 0;
        // The opposite case is a file that declares draft blocks but does not contain them. The
        // first one is probed: with 45 main layers that is blk.45.nextn.eh_proj.weight.
        if (nextn && ml.get_tensor_meta(("blk." + std::to_string(n_main) + ".nextn.eh_proj.weight").c_str()) == nullptr) {
            head_flags |= TENSOR_NOT_REQUIRED;
        }
        // Added to the flags rather than replacing them, so draft tensors that are both missing
        // and unwanted carry both marks.
        if (!ml.load_mtp) {
            head_flags |= TENSOR_UNUSED;
        }
        // the factors cover the widest rotation of the main layers
        uint32_t r_max = 0;
        // Window layers are counted too. If full layers rotate 64 dimensions and window layers
        // 128, r_max is 128 and the factor tensors have 64 entries, one per rotated pair.
        for (uint32_t il = 0; il < n_main; ++il) {
            r_max = std::max(r_max, hp.n_rot(il));
        }
        if (r_max == 0) {
            r_max = hp.n_rot(0);
        }
        const bool longrope = hp.rope_scaling_type_train == VOMBA_ROPE_SCALING_TYPE_LONGROPE;

        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, main_flags);
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            const bool head = il >= n_main;
            const int f = head ? head_flags : main_flags;
            // Adds to f instead of replacing it, so an optional tensor of a draft block keeps the
            // unused mark. An optional tensor that is absent leaves its field null, which
            // attention, ffn and graph_mtp test for.
            const int opt = f | TENSOR_NOT_REQUIRED;
            const int64_t h = hp.n_head(il);
            layer.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, f);
            // Sized by one head, not by n_embd, because the norm is applied after Q and K have
            // been split into heads.
            layer.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { d_k }, opt);
            layer.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { d_k }, opt);
            // one tensor shared by every layer
            const int rope_flags = TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0);
            // The training-time scaling type decides which names are looked up: a long and a short
            // set, or one single set.
            if (longrope) {
                layer.rope_long  = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", i), { r_max / 2 }, rope_flags);
                layer.rope_short = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", i), { r_max / 2 }, rope_flags);
            } else {
                layer.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { r_max / 2 }, rope_flags);
            }
            create_tensor_qkv(layer, i, n_embd, h * d_k, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), f);
            layer.wo    = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { h * d_v, n_embd }, f);
            // One output per head: the gate scales a whole head by one number for each token.
            layer.wgate = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", i), { n_embd, h }, opt);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, f);
            // The hyperparameters do not say which layers are dense and which are routed, so both
            // sets are requested as optional. ffn then takes the routed path where ffn_gate_inp
            // was found.
            layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, opt);
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, opt);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, opt);
            if (n_expert > 0) {
                layer.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, opt);
                layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff_exp, n_expert }, opt);
                layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff_exp, n_expert }, opt);
                layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff_exp, n_embd, n_expert }, opt);
                layer.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { n_expert }, opt);
            }
            if (n_ff_shexp > 0) {
                layer.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, n_ff_shexp }, opt);
                layer.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, n_ff_shexp }, opt);
                layer.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { n_ff_shexp, n_embd }, opt);
            }
            if (head) {
                // The input is twice as wide as the model: two vectors of n_embd, each with a norm
                // of its own below, are projected back to one.
                layer.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", i), { 2 * n_embd, n_embd }, f);
                layer.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", i), { n_embd }, f);
                layer.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", i), { n_embd }, f);
                layer.nextn_embed_tokens =
                    create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", i), { n_embd, n_vocab }, opt);
                // Without its own head or head norm, a draft block uses the output matrix or the
                // output norm of the main model; graph_mtp makes that choice.
                layer.nextn_shared_head_head =
                    create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", i), { n_embd, n_vocab }, opt);
                layer.nextn_shared_head_norm =
                    create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", i), { n_embd }, opt);
            }
        }
    }

    // The attention block of layer il on its normalised input x, with the output projection.
    template <typename ctx_t, typename inp_attn_t>
    static zarn_tensor * attention(ctx_t & g, const vomba_model & model, const vomba_layer & layer, zarn_tensor * x,
                                   zarn_tensor * inp_pos, inp_attn_t * inp_attn, int il, const char * prefix) {
        const vomba_hparams & hp = g.hparams;
        const std::string p(prefix);
        const int64_t d_k = hp.n_embd_head_k(0), d_v = hp.n_embd_head_v(0);
        // Head counts are looked up for this layer, since they vary; the graph-wide counts would
        // give wrong shapes.
        const int64_t h = hp.n_head((uint32_t) il), h_kv = hp.n_head_kv((uint32_t) il);
        const int64_t T = x->ne[1];
        auto [Q, K, V] = g.build_qkv(layer, x, d_k, h, h_kv, il);
        g.cb(Q, (p + "Qcur").c_str(), il);
        g.cb(K, (p + "Kcur").c_str(), il);
        g.cb(V, (p + "Vcur").c_str(), il);
        // The norms have to come before the rotation. Their learned weights scale each dimension
        // separately, while the rotation mixes dimensions in pairs, so swapping the steps would
        // change the scores.
        if (layer.attn_q_norm != nullptr) {
            Q = g.build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            g.cb(Q, (p + "Qcur_normed").c_str(), il);
        }
        if (layer.attn_k_norm != nullptr) {
            K = g.build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            g.cb(K, (p + "Kcur_normed").c_str(), il);
        }
        const bool window = hp.is_swa((uint32_t) il);
        // Window layers pass null and rotate without factors. The rotary count, base and scale are
        // also looked up by layer, and Q and K must receive the same values for their relative
        // positions to match.
        zarn_tensor * factors = window ? nullptr : model.get_rope_factors(g.cparams.n_ctx_seq, il);
        const int n_rot = (int) hp.n_rot((uint32_t) il);
        const float fb = model.get_rope_freq_base(g.cparams.rope_freq_base, il);
        const float fs = model.get_rope_freq_scale(g.cparams.rope_freq_scale, il);
        Q = zarn_rope_ext(g.ctx0, Q, inp_pos, factors, n_rot, ZARN_ROPE_TYPE_NEOX, g.n_ctx_orig, fb, fs, g.ext_factor,
                          g.attn_factor, g.beta_fast, g.beta_slow);
        K = zarn_rope_ext(g.ctx0, K, inp_pos, factors, n_rot, ZARN_ROPE_TYPE_NEOX, g.n_ctx_orig, fb, fs, g.ext_factor,
                          g.attn_factor, g.beta_fast, g.beta_slow);
        g.cb(Q, (p + "Qcur_pos").c_str(), il);
        g.cb(K, (p + "Kcur_pos").c_str(), il);
        // The empty weight set leaves out the output projection, so the result is still laid out
        // head by head when the gate is applied. The scale is one over the root of the head size,
        // 0.125 for heads of 64.
        zarn_tensor * a = g.build_attn(inp_attn, {}, Q, K, V, 1.0f / sqrtf((float) d_k), il);
        g.cb(a, (p + "attn_out").c_str(), il);
        if (layer.wgate != nullptr) {
            // The gate is computed from the normalised layer input, the same x that Q, K and V
            // come from, not from the attention result.
            zarn_tensor * gate = g.build_lora_mm(layer.wgate, x);
            g.cb(gate, (p + "attn_gate").c_str(), il);
            gate = zarn_sigmoid(g.ctx0, gate);
            g.cb(gate, (p + "attn_gate_sigmoid").c_str(), il);
            // Splitting the heads apart lets one gate value spread over a whole head. With 64
            // heads of 128, a tensor of 128 x 64 x T is multiplied by one of 1 x 64 x T.
            zarn_tensor * a3 = zarn_reshape_3d(g.ctx0, a, d_v, h, T);
            zarn_tensor * g3 = zarn_reshape_3d(g.ctx0, gate, 1, h, T);
            g.cb(g3, (p + "attn_gate_3d").c_str(), il);
            a3 = zarn_mul(g.ctx0, a3, g3);
            g.cb(a3, (p + "attn_gated_3d").c_str(), il);
            // Joined again to d_v * h, the input width that wo was created with.
            a = zarn_reshape_2d(g.ctx0, a3, d_v * h, T);
            g.cb(a, (p + "attn_gated").c_str(), il);
        }
        a = g.build_lora_mm(layer.wo, a, layer.wo_s);
        g.cb(a, (p + "attn_proj").c_str(), il);
        return a;
    }

    // The feed-forward block: routed experts plus the shared ones, or the dense block.
    template <typename ctx_t>
    static zarn_tensor * ffn(ctx_t & g, const vomba_layer & layer, zarn_tensor * y, int il, const char * prefix) {
        const vomba_hparams & hp = g.hparams;
        const std::string p(prefix);
        // A missing router marks a dense layer, so layers of both kinds can be mixed in one model.
        if (layer.ffn_gate_inp == nullptr) {
            zarn_tensor * out = g.build_ffn(y, llm_layer_ffn_weights(layer), LLM_FFN_SILU, LLM_FFN_PAR, il);
            g.cb(out, (p + "ffn_out").c_str(), il);
            return out;
        }
        zarn_tensor * moe = g.build_moe_ffn(y,
                                            { .gate_inp    = layer.ffn_gate_inp,
                                              .up_exps     = layer.ffn_up_exps,
                                              .gate_exps   = layer.ffn_gate_exps,
                                              .down_exps   = layer.ffn_down_exps,
                                              .exp_probs_b = layer.ffn_exp_probs_b },
                                            { .n_expert = g.n_expert, .n_expert_used = g.n_expert_used,
                                              .type_op = LLM_FFN_SILU, .norm_w = hp.expert_weights_norm,
                                              .w_scale = hp.expert_weights_scale,
                                              .gating_op = (vomba_expert_gating_func_type) hp.expert_gating_func },
                                            il);
        g.cb(moe, (p + "ffn_moe_out").c_str(), il);
        // Without shared experts the routed result is the whole block output.
        if (layer.ffn_up_shexp == nullptr) {
            return moe;
        }
        // The shared experts read the same normalised input as the routed ones, and their output
        // is added without a routing weight.
        zarn_tensor * sh = g.build_ffn(y, { .up = layer.ffn_up_shexp, .gate = layer.ffn_gate_shexp, .down = layer.ffn_down_shexp },
                                       LLM_FFN_SILU, LLM_FFN_PAR, il);
        g.cb(sh, (p + "ffn_shared_out").c_str(), il);
        zarn_tensor * out = zarn_add(g.ctx0, moe, sh);
        g.cb(out, (p + "ffn_out").c_str(), il);
        return out;
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            if (hparams.swa_type != VOMBA_SWA_TYPE_NONE) {
                build(model, build_attn_inp_kv_iswa());
            } else {
                build(model, build_attn_inp_kv());
            }
        }

        // A template because the windowed and the plain cache inputs are different types; the
        // layer code is the same for both.
        template <typename inp_attn_t> void build(const vomba_model & model, inp_attn_t * inp_attn) {
            zarn_tensor * inpL     = build_inp_embd(model.tok_embd);
            zarn_tensor * inp_pos  = build_inp_pos();
            zarn_tensor * out_ids  = build_inp_out_ids();
            const bool masked = cparams.embeddings_nextn_masked;

            inpL = build_decoder_layers(model, inpL, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                cb(inpL, "attn_norm_in", il);
                zarn_tensor * x = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(x, "attn_norm", il);
                zarn_tensor * cur = attention(*this, model, layer, x, inp_pos, inp_attn, il, "");
                // With masking, rows are dropped inside the layers, so the hidden state below has
                // just the output rows. cur and inpL are cut together because they are added next
                // and need equal row counts.
                if (masked) {
                    build_output_rows(il, out_ids, { &cur, &inpL });
                }
                zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
                cb(ffn_inp, "ffn_inp", il);
                zarn_tensor * y = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(y, "ffn_norm", il);
                cur = ffn(*this, layer, y, il, "");
                inpL = build_cvec(zarn_add(ctx0, cur, ffn_inp), il);
                cb(inpL, "l_out", il);
            });

            cb(inpL, "h_nextn", -1);
            // Stored before the output norm, so the draft blocks get the raw hidden state while
            // t_embd holds the normalised one.
            res->t_embd_nextn = inpL;
            zarn_build_forward_expand(gf, inpL);
            // Without masking the hidden state keeps a row for every token, and the cut is made
            // here for the logits alone. For 8 tokens with 1 output, t_embd_nextn has 8 rows and
            // the logits 1.
            if (!masked) {
                inpL = zarn_get_rows(ctx0, inpL, out_ids);
            }
            zarn_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "result_norm", -1);
            res->t_embd = cur;
            cur = build_lora_mm(model.output, cur, model.output_s);
            cb(cur, "result_output", -1);
            res->t_logits = cur;
            zarn_build_forward_expand(gf, cur);
        }
    };

    // Runs a single draft block: the projected token and hidden-state input passes through
    // attention and feed-forward, then through a head that is the block's own or borrowed from the
    // main model.
    struct graph_mtp : public llm_graph_context {
        graph_mtp(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            // refused as an error of the graph build: the context creation or the decode returns it
            auto need = [](bool ok, const char * text) {
                if (!ok) {
                    throw std::runtime_error(text);
                }
            };
            const int il = llm_nextn_block(*this, model, "STEP35");
            const vomba_layer & layer = model.layers[(size_t) il];
            // The block's own tensor wins over the model's. Both can be null, as each is loaded as
            // optional in some files, so the result is checked before any node uses it.
            zarn_tensor * head_norm = layer.nextn_shared_head_norm != nullptr ? layer.nextn_shared_head_norm : model.output_norm;
            need(head_norm != nullptr, "STEP35 MTP: missing both nextn.shared_head_norm and output_norm");
            zarn_tensor * head = layer.nextn_shared_head_head != nullptr ? layer.nextn_shared_head_head : model.output;
            need(head != nullptr, "STEP35 MTP: missing LM head (nextn.shared_head_head or model.output)");

            const llm_nextn_input in = llm_nextn_build_input(*this, model, layer, il);
            zarn_tensor * inp_pos = build_inp_pos();

            zarn_tensor * z = llm_nextn_project(*this, layer, in, LLM_NORM_RMS, il);

            zarn_tensor * x = build_norm(z, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "mtp_attn_norm", il);
            zarn_tensor * a = hparams.swa_type != VOMBA_SWA_TYPE_NONE
                                  ? attention(*this, model, layer, x, inp_pos, build_attn_inp_kv_iswa(), il, "mtp_")
                                  : attention(*this, model, layer, x, inp_pos, build_attn_inp_kv(), il, "mtp_");
            // The residual is z, the projection before its norm, not the normalised x.
            zarn_tensor * r = zarn_add(ctx0, a, z);
            cb(r, "mtp_attn_residual", il);
            zarn_tensor * y = build_norm(r, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(y, "mtp_ffn_norm", il);
            zarn_tensor * out = zarn_add(ctx0, ffn(*this, layer, y, il, "mtp_"), r);
            cb(out, "mtp_post_ffn", il);

            zarn_tensor * out_ids = build_inp_out_ids();
            // Rows are picked after the block, so every token of the batch still goes through
            // attention and reaches the cache, including tokens that need no logits.
            out = zarn_get_rows(ctx0, out, out_ids);
            cb(out, "h_nextn", -1);
            // Taken before the head norm, as in the main graph, so the next draft step can start
            // from the same kind of hidden state.
            res->t_embd_nextn = out;
            zarn_tensor * cur = build_norm(out, head_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "mtp_shared_head_norm", il);
            zarn_tensor * logits = build_lora_mm(head, cur);
            cb(logits, "result_output", -1);
            res->t_logits = logits;
            zarn_build_forward_expand(gf, logits);
            zarn_build_forward_expand(gf, out);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // Any other graph type gets the main graph.
        if (params.gtype == LLM_GRAPH_TYPE_DECODER_MTP) {
            return new graph_mtp(*this, params);
        }
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_step35(const vomba_model_params & params) {
    return new vomba_model_step35(params);
}
