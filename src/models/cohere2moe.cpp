// Parallel-block expert decoder: one norm feeds attention and the feed-forward side by side, both added
// to the layer input; window layers rotate, full layers do not (except the dense lead layers); routed
// experts averaged with shared ones, the logits scaled. A trailing next-token-prediction block drafts from
// the hidden state the main graph hands out.

#define ZARN_FILE "src/models/cohere2moe"
#include "models.h"

#include "dense.h"
#include "moe.h"
#include "nextn.h"

#include "../vomba-impl.h"
#include "../vomba-model-loader.h"
#include "vorf.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Loads a decoder with routed experts and builds one of two graphs over the same tensors: the main
// decoder, or a prediction block that drafts tokens. The main layers fill the first indices of the
// layer array and the prediction blocks come after them. Hyperparameters have to be loaded first,
// since window flags, expert widths and the norm choice steer both the tensor shapes and the
// graphs. Both graphs publish a normalised hidden state as t_embd_nextn besides the logits, and
// both run the shared ffn function. Null tensor pointers, not extra flags, tell the graphs which
// optional parts a layer has.
struct vomba_model_cohere2moe : public vomba_model_nextn_apart {
    explicit vomba_model_cohere2moe(const vomba_model_params & params) : vomba_model_nextn_apart(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    // The same test stands in graph::build and has to stay equal to it. With one dense lead layer,
    // layer 0 rotates even if it attends fully, while a later layer rotates only if it has a
    // window.
    bool arch_layer_rotates(int il) const override {
        return (uint32_t) il < hparams.n_layer_dense_lead || hparams.is_swa((uint32_t) il);
    }

    // one set of rotary values for every layer: the context's, not the file's window base
    float get_rope_freq_base(float ctx_rope_freq_base, int) const override { return ctx_rope_freq_base; }
    float get_rope_freq_scale(float ctx_rope_freq_scale, int) const override { return ctx_rope_freq_scale; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        // Either epsilon will do, so both reads are optional and only a file with neither is
        // refused.
        const bool has_eps     = ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
        const bool has_rms_eps = ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps, false);
        if (!has_eps && !has_rms_eps) {
            throw std::runtime_error("missing Cohere2 MoE norm epsilon");
        }
        if (!has_rms_eps) {
            // Zero is the mark for "no RMS norm": both graphs test this field to choose between
            // LLM_NORM_RMS and LLM_NORM. A file with both epsilons therefore gets RMS norms,
            // provided the RMS value is not zero.
            hp.f_norm_rms_eps = 0.0f;
        }
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
        ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp);
        // A missing or zero width is replaced in load_arch_tensors by a value derived from the
        // expert width and the shared count.
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
        llm_moe_gating(ml, hp, VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID);
        ml.get_key(LLM_KV_NEXTN_PREDICT_LAYERS, hp.n_layer_nextn, false);
        // At least one main layer has to remain. For example, 50 blocks with one prediction block
        // leave 49 main layers, the depth that the size label below knows.
        if (hp.n_layer_nextn >= hp.n_layer_all) {
            throw std::runtime_error("n_layer_nextn must be < n_layer");
        }
        // The window type is set before the layer flags are known and is taken back further down
        // if no layer turns out to use a window.
        hp.swa_type = VOMBA_SWA_TYPE_STANDARD;
        const std::string pattern_key = LLM_KV(arch)(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN);
        // The key may hold an array or a single number, so its stored type is looked up before it
        // is read. A negative id means the key is absent, and the required read in the other
        // branch then reports that.
        const int64_t pattern_id = vorf_find_key(ml.meta, pattern_key.c_str());
        if (pattern_id >= 0 && vorf_get_kv_type(ml.meta, pattern_id) == VORF_TYPE_ARRAY) {
            // one flag per main layer (1: the window); the next-token-prediction blocks attend fully
            std::fill(hp.swa_layers.begin(), hp.swa_layers.end(), 0u);
            // Reads one entry per main layer only; the flags behind them keep the zeros from the
            // fill, which makes the prediction blocks full-attention layers.
            ml.get_key_or_arr(pattern_key, hp.swa_layers, hp.n_layer(), true);
        } else {
            uint32_t pattern = 0;
            ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, pattern, true);
            // full attention on the multiples of the pattern, the window elsewhere
            hp.set_swa_pattern(pattern, true);
        }
        // The window values start as copies of the trained ones, so a file without the window base
        // ends up with equal values.
        hp.freq_base_swa  = hp.freq_base_train;
        hp.freq_scale_swa = hp.freq_scale_train;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.freq_base_swa, false);
        if (!hp.is_swa_any()) {
            // no window layer: the plain cache
            hp.swa_type = VOMBA_SWA_TYPE_NONE;
        }
        type = llm_size_by_layers(hp.n_layer(), { { 49, LLM_TYPE_30B_A3B } });
        // whole-head rotation, key and value heads of one size: refused here, not in the first graph
        llm_dense_check_heads(hp, true);
    }

    void load_arch_tensors(vomba_model_loader & ml) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, n_expert = hp.n_expert, hk = hp.n_embd_head_k(0), n_ff = hp.n_ff(0);
        const int64_t n_gqa = hp.n_embd_v_gqa(0), n_q = hk * hp.n_head(0);
        // A zero expert width falls back to the dense feed-forward width.
        const int64_t w_e = hp.n_ff_exp != 0 ? hp.n_ff_exp : n_ff;
        // Without an explicit width the shared experts count as one wide block: two shared experts
        // at an expert width of 1024 give 2048.
        const int64_t w_s = hp.n_ff_shexp != 0 ? hp.n_ff_shexp : w_e * hp.n_expert_shared;
        const int64_t n_vocab = vocab.n_tokens();
        const uint32_t n_main = hp.n_layer();
        const bool nextn = hp.n_layer_nextn > 0;
        // A file may hold only the prediction block. If such blocks are declared and the first
        // main norm is absent, the main layers become optional; without declared blocks a missing
        // main tensor stays an error.
        const int main_flags = nextn && ml.get_tensor_meta("blk.0.attn_norm.weight") == nullptr ? TENSOR_NOT_REQUIRED : 0;
        // The opposite case: the declared block is absent from the file, as shown by its
        // projection. With 49 main layers the name probed is blk.49.nextn.eh_proj.weight.
        int head_flags = nextn && ml.get_tensor_meta(("blk." + std::to_string(n_main) + ".nextn.eh_proj.weight").c_str()) == nullptr
                             ? TENSOR_NOT_REQUIRED : 0;
        if (!ml.load_mtp) {
            // Added to the flags chosen above, so a block that is both absent and unwanted stays
            // optional as well.
            head_flags |= TENSOR_UNUSED;
        }
        llm_dense_global_tensors(*this);
        llm_moe_check_experts(hp, "Cohere2Moe");
        // Runs over all blocks, prediction blocks included, because those have the same attention
        // and expert tensors as a main layer.
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            const bool head = il >= n_main;
            const int f = head ? head_flags : main_flags;
            if (head) {
                // The input is twice the width because the token embedding and the hidden state
                // lie side by side; the projection brings them back to n_embd.
                layer.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", i), { 2 * n_embd, n_embd }, f);
                layer.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", i), { n_embd }, f);
                layer.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", i), { n_embd }, f);
                layer.nextn_embed_tokens =
                    create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", i), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
                // When this head is absent, graph_mtp uses the model's output matrix, and likewise
                // the model's output norm when the block's own norm is absent.
                layer.nextn_shared_head_head =
                    create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", i), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
                layer.nextn_shared_head_norm =
                    create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", i), { n_embd }, TENSOR_NOT_REQUIRED);
            }
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, f);
            create_tensor_qkv(layer, i, n_embd, n_q, n_gqa, n_gqa, f);
            layer.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, f);
            // The second condition keeps the prediction blocks on experts even if the lead count
            // were larger than the number of main layers.
            if (il < hp.n_layer_dense_lead && il < hp.n_layer()) {
                layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, f);
                layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, f);
                layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, f);
                // Skipping the rest leaves ffn_gate_inp null, which is how the ffn function
                // recognises a dense layer.
                continue;
            }
            layer.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, f);
            layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { w_e, n_embd, n_expert }, f);
            // The gate and up matrices may be stored apart or fused, so the graph passes all three
            // pointers to build_moe_ffn.
            create_tensor_gate_up_exps(layer, i, n_embd, w_e, n_expert, f);
            // With no shared experts these pointers stay null, and ffn then returns the routed
            // result without averaging.
            if (hp.n_expert_shared > 0) {
                layer.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, w_s }, f);
                layer.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { w_s, n_embd }, f);
                layer.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, w_s }, f);
            }
        }
    }

    // The layer's feed-forward of the attention's normalised input: routed experts, averaged with the
    // shared ones when the layer has them, or the dense block.
    template <typename ctx_t> static zarn_tensor * ffn(ctx_t & g, const vomba_layer & layer, zarn_tensor * cur, int il,
                                                       const char * prefix) {
        const vomba_hparams & hp = g.hparams;
        // The prefix keeps tensor names of the two graphs apart: an empty one gives "ffn_out",
        // while "mtp_" gives "mtp_ffn_out".
        const std::string p(prefix);
        // No router matrix means a dense layer, as set up by the early continue in
        // load_arch_tensors.
        if (layer.ffn_gate_inp == nullptr) {
            zarn_tensor * out = g.build_ffn(cur, llm_layer_ffn_weights(layer), LLM_FFN_SILU, LLM_FFN_PAR, il);
            g.cb(out, (p + "ffn_out").c_str(), il);
            return out;
        }
        // The router and expert matrices come from the layer, the expert counts from the graph
        // context and the weighting rules from the hyperparameters. The gating function is kept as
        // a plain number there, hence the cast.
        zarn_tensor * out = g.build_moe_ffn(cur,
                                            { .gate_inp     = layer.ffn_gate_inp,
                                              .up_exps      = layer.ffn_up_exps,
                                              .up_exps_s    = layer.ffn_up_exps_s,
                                              .gate_exps    = layer.ffn_gate_exps,
                                              .gate_exps_s  = layer.ffn_gate_exps_s,
                                              .down_exps    = layer.ffn_down_exps,
                                              .down_exps_s  = layer.ffn_down_exps_s,
                                              .gate_up_exps = layer.ffn_gate_up_exps },
                                            { .n_expert = g.n_expert, .n_expert_used = g.n_expert_used,
                                              .type_op = LLM_FFN_SILU, .norm_w = hp.expert_weights_norm,
                                              .w_scale = hp.expert_weights_scale,
                                              .gating_op = (vomba_expert_gating_func_type) hp.expert_gating_func },
                                            il);
        g.cb(out, (p + "ffn_moe_out").c_str(), il);
        if (layer.ffn_up_shexp == nullptr) {
            return out;
        }
        // The shared experts read the same input as the routed ones, not their output, so the two
        // results can be averaged.
        zarn_tensor * sh = g.build_ffn(cur,
                                       { .up = layer.ffn_up_shexp, .up_s = layer.ffn_up_shexp_s,
                                         .gate = layer.ffn_gate_shexp, .gate_s = layer.ffn_gate_shexp_s,
                                         .down = layer.ffn_down_shexp, .down_s = layer.ffn_down_shexp_s },
                                       LLM_FFN_SILU, LLM_FFN_PAR, il);
        g.cb(sh, (p + "ffn_shexp").c_str(), il);
        // Adds first and then halves: a routed value of 3 and a shared value of 1 give 2. Only
        // layers with shared experts are halved.
        out = zarn_scale(g.ctx0, zarn_add(g.ctx0, out, sh), 0.5f);
        g.cb(out, (p + "ffn_out").c_str(), il);
        return out;
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            // The attention input has a different type with and without window layers, so the
            // choice is made once here and build is a template over it.
            if (hparams.swa_type != VOMBA_SWA_TYPE_NONE) {
                build(model, build_attn_inp_kv_iswa());
            } else {
                build(model, build_attn_inp_kv());
            }
        }

        template <typename inp_attn_t> void build(const vomba_model & model, inp_attn_t * inp_attn) {
            // The zero written by load_arch_hparams when the file has no RMS epsilon selects the
            // plain layer norm here.
            const llm_norm_type norm = hparams.f_norm_rms_eps != 0.0f ? LLM_NORM_RMS : LLM_NORM;
            const int64_t head = hparams.n_embd_head_k(0);
            const float kq_scale = 1.0f / sqrtf((float) head);
            // Decides where rows are dropped. When set, the layers cut down to the output rows and
            // t_embd_nextn holds only those; when not, the hidden state keeps every row and only
            // the part that reaches the head is cut.
            const bool masked = cparams.embeddings_nextn_masked;

            zarn_tensor * inpL    = build_inp_embd(model.tok_embd);
            zarn_tensor * inp_pos = build_inp_pos();
            zarn_tensor * out_ids = build_inp_out_ids();

            inpL = build_decoder_layers(model, inpL, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                // This one norm serves both halves of the block: cur goes to the Q, K and V
                // projections here and to the feed-forward below, so it must not be overwritten in
                // between.
                zarn_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, norm, il);
                cb(cur, "attn_norm", il);
                auto [Q, K, V] = build_qkv(layer, cur, head, n_head, n_head_kv, il);
                // Has to agree with arch_layer_rotates. A full-attention layer after the lead
                // layers uses Q and K without any rotation.
                if ((uint32_t) il < hparams.n_layer_dense_lead || hparams.is_swa((uint32_t) il)) {
                    Q = zarn_rope_ext(ctx0, Q, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base,
                                      freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                    K = zarn_rope_ext(ctx0, K, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base,
                                      freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                }
                cb(Q, "Qcur", il);
                cb(K, "Kcur", il);
                cb(V, "Vcur", il);
                zarn_tensor * attn = build_attn(inp_attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Q, K, V, kq_scale, il);
                if (masked) {
                    // Three tensors are cut here, not two, because the feed-forward still reads
                    // the normalised input cur, and its result is added to attn and inpL, which
                    // need the same rows.
                    build_output_rows(il, out_ids, { &attn, &inpL, &cur });
                }

                zarn_tensor * ffn = vomba_model_cohere2moe::ffn(*this, layer, cur, il, "");
                // Both halves are added to the raw layer input in one step; the feed-forward never
                // sees the attention result of its own layer. The control vector comes last, on
                // the full sum.
                cur = build_cvec(zarn_add(ctx0, zarn_add(ctx0, ffn, inpL), attn), il);
                cb(cur, "l_out", il);
                inpL = cur;
            });

            zarn_tensor * h = build_norm(inpL, model.output_norm, nullptr, norm, -1);
            cb(h, "h_nextn", -1);
            // Published after the output norm, so what the prediction block receives is the
            // normalised state rather than the raw layer output.
            res->t_embd_nextn = h;
            // The rows may be picked only once: out_ids counts rows of the whole micro-batch and
            // would point at the wrong ones in a tensor that is already cut.
            zarn_tensor * cur = masked ? h : zarn_get_rows(ctx0, h, out_ids);
            cb(cur, "result_norm", -1);
            res->t_embd = cur;
            cur = build_lora_mm(model.output, cur);
            // Zero means no scaling; multiplying by it would wipe out all logits.
            if (hparams.f_logit_scale != 0.0f) {
                cur = zarn_scale(ctx0, cur, hparams.f_logit_scale);
            }
            cb(cur, "result_output", -1);
            res->t_logits = cur;
            zarn_build_forward_expand(gf, cur);
            zarn_build_forward_expand(gf, h);
        }
    };

    // The next-token-prediction block: the normed token embedding beside the normed hidden state,
    // projected, then attention and experts side by side and the head.
    struct graph_mtp : public llm_graph_context {
        graph_mtp(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            // refused as an error of the graph build: the context creation or the decode returns it
            auto need = [](bool ok, const char * text) {
                if (!ok) {
                    throw std::runtime_error(text);
                }
            };
            need(hparams.n_layer_nextn > 0, "COHERE2MOE MTP requires n_layer_nextn > 0");
            // The graph below builds exactly one block, at the index right after the main layers,
            // so a larger count is refused rather than partly used.
            need(hparams.n_layer_nextn == 1, "COHERE2MOE MTP currently only supports a single MTP block");
            // With 49 main layers, numbered 0 to 48, the block sits at index 49.
            const int il = (int) hparams.n_layer();
            const vomba_layer & layer = model.layers[(size_t) il];
            // Loading can leave these tensors null when the file lacks the block, so they are
            // tested before a graph is built on them.
            need(layer.nextn_eh_proj != nullptr, "MTP block missing nextn.eh_proj");
            need(layer.nextn_enorm != nullptr, "MTP block missing nextn.enorm");
            need(layer.nextn_hnorm != nullptr, "MTP block missing nextn.hnorm");
            const llm_norm_type norm = hparams.f_norm_rms_eps != 0.0f ? LLM_NORM_RMS : LLM_NORM;
            const int64_t head = hparams.n_embd_head_k(0);

            const llm_nextn_input in = llm_nextn_build_input(*this, model, layer, il);
            zarn_tensor * inp_pos = build_inp_pos();
            zarn_tensor * out_ids = build_inp_out_ids();

            // z takes the place of a layer input: it is normalised for both halves of the block
            // and added back unnormalised as the residual.
            zarn_tensor * z = llm_nextn_project(*this, layer, in, norm, il);

            // x feeds attention and experts alike, just as cur does in a main layer.
            zarn_tensor * x = build_norm(z, layer.attn_norm, nullptr, norm, il);
            cb(x, "mtp_attn_norm", il);
            auto [Q, K, V] = build_qkv(layer, x, head, n_head, n_head_kv, il);
            // Q and K are rotated without the per-layer test that graph::build makes, using the
            // same context-wide rotary values.
            Q = zarn_rope_ext(ctx0, Q, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base, freq_scale,
                              ext_factor, attn_factor, beta_fast, beta_slow);
            K = zarn_rope_ext(ctx0, K, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base, freq_scale,
                              ext_factor, attn_factor, beta_fast, beta_slow);
            cb(Q, "mtp_Qcur", il);
            cb(K, "mtp_Kcur", il);
            cb(V, "mtp_Vcur", il);
            // the block is a full-attention layer: the pair's full cache, or the plain one without windows
            const llm_attn_weights w = { .wo = layer.wo, .wo_b = layer.bo, .wo_s = layer.wo_s };
            const float kq_scale = 1.0f / sqrtf((float) head);
            // The two attention inputs have different types, so each branch builds its own input
            // and makes the whole call. The test is the same as in the main graph, which keeps
            // both graphs on the same kind of cache.
            zarn_tensor * a = hparams.swa_type != VOMBA_SWA_TYPE_NONE
                                  ? build_attn(build_attn_inp_kv_iswa(), w, Q, K, V, kq_scale, il)
                                  : build_attn(build_attn_inp_kv(), w, Q, K, V, kq_scale, il);
            cb(a, "mtp_attn_out", il);
            // Prediction blocks are loaded without dense matrices, so this call takes the expert
            // path.
            zarn_tensor * o = vomba_model_cohere2moe::ffn(*this, layer, x, il, "mtp_");
            zarn_tensor * out = zarn_add(ctx0, zarn_add(ctx0, o, z), a);
            cb(out, "mtp_post_ffn", il);

            // The block's own norm wins if the file has one; otherwise the output norm of the main
            // model is shared.
            zarn_tensor * norm_w = layer.nextn_shared_head_norm != nullptr ? layer.nextn_shared_head_norm : model.output_norm;
            zarn_tensor * hh = build_norm(out, norm_w, nullptr, norm, -1);
            cb(hh, "h_nextn", -1);
            // Stored before the rows are cut, so it has a state for every token of the micro-batch
            // and not just for the output rows.
            res->t_embd_nextn = hh;
            zarn_tensor * r = zarn_get_rows(ctx0, hh, out_ids);
            cb(r, "mtp_shared_head_norm", il);
            // The block's own head comes with its own optional scale, while the shared head is
            // used without one, as in the main graph.
            zarn_tensor * logits = layer.nextn_shared_head_head != nullptr
                                       ? build_lora_mm(layer.nextn_shared_head_head, r, layer.nextn_shared_head_head_s)
                                       : build_lora_mm(model.output, r);
            // The same scale as in the main graph, so that drafted and final logits are on one
            // footing.
            if (hparams.f_logit_scale != 0.0f) {
                logits = zarn_scale(ctx0, logits, hparams.f_logit_scale);
            }
            cb(logits, "result_output", -1);
            res->t_logits = logits;
            zarn_build_forward_expand(gf, logits);
            // The hidden state is named as a result in its own right, next to the logits.
            zarn_build_forward_expand(gf, hh);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // The graph type in the parameters selects the drafting graph; any other type gets the
        // main decoder. The checks in the graph_mtp constructor throw from here.
        if (params.gtype == LLM_GRAPH_TYPE_DECODER_MTP) {
            return new graph_mtp(*this, params);
        }
        return new graph(*this, params);
    }
};

} // namespace

// Hands back a raw pointer from new, so deleting the model is up to the receiver.
vomba_model * vomba_model_make_cohere2moe(const vomba_model_params & params) {
    return new vomba_model_cohere2moe(params);
}
