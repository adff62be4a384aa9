// Gemma 3 with V normalised, window and full heads of their own sizes, last layers reading earlier caches,
// optional per-layer token inputs, and dense blocks beside routed experts in layers with a router.

#define ZARN_FILE "src/models/gemma4"
#include "models.h"

#include "dense.h"
#include "moe.h"

#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// Reads and checks the hyperparameters, creates the tensors from them, then builds a compute graph
// per request. The order matters: tensor shapes come from per-layer values read first, and the
// graph picks its branches by which optional tensors came back non-null, so a router selects the
// routed feed-forward and a missing value projection makes the keys serve as values. Within the
// graph one residual stream runs through the layers, sharing the positions, the attention input
// and the per-layer inputs. Results leave through res as hidden states, embeddings and logits.
struct vomba_model_gemma4 : public vomba_model_base {
    explicit vomba_model_gemma4(const vomba_model_params & params) : vomba_model_base(params) {}

    bool arch_can_save() const override { return false; }

    // The graph fills res->t_embd_nextn with the normalised last hidden states, which is what this
    // promises.
    bool arch_has_nextn_state() const override { return true; }

    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        // only when a layer reads another's cache: every layer may keep its own
        t.kv_shared_from_start = hparams.n_layer_kv_from_start < (int32_t) hparams.n_layer();
        return t;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        const uint32_t n_layer = hp.n_layer();
        hp.swa_type = VOMBA_SWA_TYPE_STANDARD;
        // Sets the per-layer window flags. The checks further down, the head sizes and the choice
        // of rotation depend on them, so this read comes before all of those.
        ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, n_layer, true);
        // Stays 0 when the file lacks the key, and then no layer reads another's cache.
        uint32_t n_shared = 0;
        ml.get_key(LLM_KV_ATTENTION_SHARED_KV_LAYERS, n_shared, false);
        // the sharing layers read the caches of the last two layers that keep one
        if (n_shared > 0 && (n_shared >= n_layer || n_layer - n_shared < 2)) {
            // 4 layers with 3 shared leave 1 and are refused. The test for n_shared >= n_layer
            // comes first because the unsigned subtraction would wrap to a huge count that passes
            // the second test.
            throw std::runtime_error(vomba_format("%u shared KV layers of %u layers leave fewer than 2 with a cache "
                                                  "of their own", n_shared, n_layer));
        }
        // With 35 layers of which 20 share, this is 15: layers 0 to 14 keep a cache, layers 15 to
        // 34 read one.
        hp.n_layer_kv_from_start = (int32_t) (n_layer - n_shared);
        // The factor build_layer hands to build_attn. Q and K are both RMS-normalised per head, so
        // their products are not scaled down by the head size.
        hp.f_attention_scale = 1.0f;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.freq_base_swa, false);
        // Optional here because a file without routed layers has no use for it; load_arch_tensors
        // refuses 0 as soon as it meets a router.
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp, false);
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        // 0 turns the per-layer token inputs off: their tensors are then not created, and the
        // graph skips those steps.
        ml.get_key(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, hp.n_embd_per_layer_inp);
        ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_SWA, hp.n_embd_head_k_swa);
        ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_SWA, hp.n_embd_head_v_swa);
        // The default has to be set before the optional read, which leaves it in place when the
        // key is missing. A file that stores 0 switches the capping off in the graph.
        hp.f_final_logit_softcapping = 30.0f;
        ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
        type = llm_size_by_layers(n_layer, { { 30, LLM_TYPE_26B_A4B }, { 35, LLM_TYPE_E2B }, { 42, LLM_TYPE_E4B },
                                             { 60, LLM_TYPE_31B } });

        // what the graph and the cache pair rely on, refused here rather than ending the first graph build
        if (hp.n_swa == 0) {
            throw std::runtime_error("sliding_window must be > 0");
        }
        // The graph asks for an attention input that pairs a window cache with a full one, so a
        // pattern without any window layer is refused even if the window size is valid.
        if (!hp.is_swa_any()) {
            throw std::runtime_error("the sliding-window pattern windows no layer");
        }
        for (uint32_t il = 0; il < n_layer; ++il) {
            const uint32_t h = hp.n_head(il), h_kv = hp.n_head_kv(il);
            // Query heads share KV heads in equal groups, for example 8 over 2 gives groups of 4,
            // while 8 over 3 is refused. The zero tests stand before the modulo because a
            // remainder by zero is undefined.
            if (h == 0 || h_kv == 0 || h % h_kv != 0) {
                throw std::runtime_error(vomba_format("invalid head counts in layer %u: %u heads over %u KV heads", il, h, h_kv));
            }
            // Rotation covers the first n_rot values of a head and may leave the rest alone: 128
            // of 256 passes, 512 of 256 does not. Window and full layers have head sizes of their
            // own, hence a test per layer.
            if (hp.n_rot(il) == 0 || hp.n_rot(il) > hp.n_embd_head_k(il)) {
                throw std::runtime_error(vomba_format("layer %u rotates %u values of heads of %u", il, hp.n_rot(il),
                                                      hp.n_embd_head_k(il)));
            }
        }
        llm_gemma_check_shared_kv(hp);
    }

    // A flag of 0 makes a tensor required. TENSOR_NOT_REQUIRED lets it come back null, and the
    // graph tests those pointers, so a tensor made optional here needs a matching test there.
    void load_arch_tensors(vomba_model_loader &) override {
        const vomba_hparams & hp = hparams;
        // build_layer uses one head size to reshape Q, K and V, and may use the key projection as
        // values. Both pairs of sizes are checked so that its assertion holds in window and full
        // layers alike.
        if (hp.n_embd_head_k_raw != hp.n_embd_head_v_raw) {
            throw std::runtime_error("Gemma 4 requires n_embd_head_k == n_embd_head_v");
        }
        if (hp.n_embd_head_k_swa != hp.n_embd_head_v_swa) {
            throw std::runtime_error("Gemma 4 requires n_embd_head_k_swa == n_embd_head_v_swa");
        }
        const LLM_TN  tn(arch);
        const int64_t n_embd = hp.n_embd, n_vocab = vocab.n_tokens(), n_layer = hp.n_layer();
        const int64_t n_pl = hp.n_embd_per_layer_inp, n_expert = hp.n_expert, n_ff_exp = hp.n_ff_exp;

        output = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
        // Without an output matrix of its own the model projects back to the vocabulary with the
        // token embeddings; the duplicate flag allows the same tensor to be created again just
        // below.
        if (output == nullptr) {
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
        }
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        if (n_pl != 0) {
            // One row per token holds the inputs of all layers end to end: 256 values for 35
            // layers make rows of 8960.
            per_layer_tok_embd   = create_tensor(tn(LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight"), { n_pl * n_layer, n_vocab }, 0);
            // placed like layer weights (the names have no layer number): block 0's buffer
            per_layer_model_proj = create_tensor(tn(LLM_TENSOR_PER_LAYER_MODEL_PROJ, "weight", 0), { n_embd, n_pl * n_layer }, 0);
            per_layer_proj_norm  = create_tensor(tn(LLM_TENSOR_PER_LAYER_PROJ_NORM, "weight", 0), { n_pl }, 0);
        }
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);

        // Set at the first full layer rather than at layer 0, since the stack may begin with
        // window layers, which skip the tensor.
        bool have_freqs = false;
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int     i     = (int) il;
            // Sizes of this layer, not of the model: n_q is the width of all query heads together,
            // such as 8 heads of 256 for 2048, and need not equal n_embd. The output projection
            // maps it back.
            const int64_t h     = hp.n_embd_head_k(il), n_q = h * hp.n_head(il), n_ff = hp.n_ff(il);
            // a layer that reads another's cache needs no keys of its own
            const int kf = hp.has_kv(il) ? 0 : TENSOR_NOT_REQUIRED;
            layer.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            layer.wq             = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", i), { n_embd, n_q }, 0);
            layer.wk             = create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", i), { n_embd, hp.n_embd_k_gqa(il) }, kf);
            // without it the key projection serves as values
            layer.wv             = create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", i), { n_embd, hp.n_embd_v_gqa(il) }, TENSOR_NOT_REQUIRED);
            layer.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
            // Holds h values rather than n_q because Q is split into heads before it is
            // normalised, so all heads share these weights. The same goes for the K norm.
            layer.attn_q_norm    = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { h }, 0);
            layer.attn_k_norm    = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { h }, kf);
            layer.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", i), { n_embd }, 0);
            layer.layer_out_scale = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", i), { 1 }, TENSOR_NOT_REQUIRED);
            // Window layers get no factors and rotate by their frequency base alone. Half a head
            // of factors is enough, one per rotated pair, since n_rot is at most h: heads of 512
            // take 256.
            if (!hp.is_swa(il)) {
                // one tensor shared by every full layer
                layer.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { h / 2 },
                                                 have_freqs ? TENSOR_DUPLICATED : 0);
                have_freqs = true;
            }
            layer.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate      = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_up        = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down      = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_post_norm = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", i), { n_embd }, 0);

            // Probed as optional, and its presence is what makes the layer a routed one. The other
            // expert tensors are then required, in addition to the dense block above, so dense and
            // routed layers can mix in one file.
            layer.ffn_gate_inp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, TENSOR_NOT_REQUIRED);
            if (layer.ffn_gate_inp != nullptr) {
                // Checked inside the branch so that a file with no routers loads without valid
                // expert counts.
                llm_moe_check_experts(hp, "GEMMA4");
                if (n_ff_exp == 0) {
                    throw std::runtime_error(vomba_format("layer %u has experts but expert_feed_forward_length is 0", il));
                }
                layer.ffn_gate_inp_s  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "scale", i), { n_embd }, 0);
                layer.ffn_pre_norm_2  = create_tensor(tn(LLM_TENSOR_PRE_FFW_NORM_2, "weight", i), { n_embd }, 0);
                layer.ffn_post_norm_1 = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM_1, "weight", i), { n_embd }, 0);
                layer.ffn_post_norm_2 = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM_2, "weight", i), { n_embd }, 0);
                create_tensor_gate_up_exps(layer, i, n_embd, n_ff_exp, n_expert, 0);
                layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff_exp, n_embd, n_expert }, 0);
            }
            if (n_pl != 0) {
                // The gate narrows the stream from n_embd to n_pl values, where it meets the
                // per-layer input, and proj widens the product back so it can be added to the
                // stream.
                layer.inp_gate  = create_tensor(tn(LLM_TENSOR_INP_GATE, "weight", i), { n_embd, n_pl }, 0);
                layer.proj      = create_tensor(tn(LLM_TENSOR_PROJ, "weight", i), { n_pl, n_embd }, 0);
                layer.post_norm = create_tensor(tn(LLM_TENSOR_POST_NORM, "weight", i), { n_embd }, 0);
            }
        }
    }

    // The constructor does all the building; build_layer and build_routed_ffn add one layer's
    // nodes and return the tensor that carries on.
    struct graph : public llm_graph_context {
        const vomba_model & model;
        const int64_t       n_embd_per_layer;

        graph(const vomba_model & model, const llm_graph_params & params)
            : llm_graph_context(params), model(model), n_embd_per_layer(hparams.n_embd_per_layer_inp) {
            // the head sizes and rotations of each layer kind were checked at load
            const auto in = build_decoder_inputs<llm_graph_input_attn_kv_iswa>(model.tok_embd, { .whole_rot = false });
            // Looked-up token embeddings are multiplied by the root of their width, for example 48
            // for 2304 values. Rows passed in place of tokens keep their values, as the factor is
            // then 1.
            zarn_tensor * inp = zarn_scale(ctx0, in.embd, ubatch.token != nullptr ? sqrtf((float) n_embd) : 1.0f);
            cb(inp, "inp_scaled", -1);

            zarn_tensor * per_layer = nullptr;
            if (model.per_layer_tok_embd != nullptr) {
                per_layer = llm_gemma_inp_per_layer(*this, model, n_embd_per_layer);
                // Adds the lookup to the graph ahead of the layers. The projection that follows
                // also takes the scaled embeddings, so it has to come after inp is built.
                zarn_build_forward_expand(gf, per_layer);
                per_layer = llm_gemma_project_per_layer(*this, model, inp, per_layer, n_embd_per_layer);
            }
            // with the flag clear every row goes through the last layer: the next-token heads read them all
            const bool masked = cparams.embeddings_nextn_masked;

            // inpL is a reference, so assigning it passes this layer's result on to the next one.
            zarn_tensor * cur = build_decoder_layers(model, inp, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                inpL = build_layer(layer, inpL, il, in.pos, in.attn, in.out_ids, per_layer, masked);
            });

            zarn_tensor * h = build_norm(cur, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(h, "h_nextn", -1);
            res->t_embd_nextn = h;
            // The rows must be picked once. With masked set, build_layer has already cut them;
            // picking again would apply old indices to the shorter tensor, such as index 7 to a
            // single remaining row. Otherwise h keeps all rows for the next-token heads and the
            // cut is made here.
            cur = masked ? h : zarn_get_rows(ctx0, h, in.out_ids);
            cb(cur, "result_norm", -1);
            res->t_embd = cur;

            cur = build_lora_mm(model.output, cur, model.output_s);
            const float cap = hparams.f_final_logit_softcapping;
            // Computes cap * tanh(x / cap), which keeps the order of the logits but holds them
            // within the cap: with 30, a logit of 60 becomes about 28.9 and one of 3 stays near
            // 2.99. The test for 0 also avoids the division by it.
            if (cap != 0.0f) {
                cur = zarn_scale(ctx0, zarn_tanh(ctx0, zarn_scale(ctx0, cur, 1.0f / cap)), cap);
            }
            cb(cur, "result_output", -1);
            res->t_logits = cur;
            zarn_build_forward_expand(gf, cur);
            zarn_build_forward_expand(gf, h);
        }

        // Attention and feed-forward are each normalised before and after, and the residual is
        // added past the second norm. per_layer may be null, which skips the token inputs; masked
        // says whether rows are cut inside the layer.
        zarn_tensor * build_layer(const vomba_layer & layer, zarn_tensor * inpL, int il, zarn_tensor * inp_pos,
                                  llm_graph_input_attn_kv_iswa * inp_attn, zarn_tensor * out_ids, zarn_tensor * per_layer,
                                  bool masked) const {
            const uint32_t l    = (uint32_t) il;
            const int64_t  head = hparams.n_embd_head_k(l);
            ZARN_ASSERT(head == hparams.n_embd_head_v(l) && "n_embd_head == hparams.n_embd_head_v(il)");
            res->t_layer_inp[(size_t) il] = inpL;

            zarn_tensor * cur = build_attn_norm(layer, inpL, il);
            // Base and scale are asked for by layer because window layers can have a frequency
            // base of their own.
            const float   fb  = model.get_rope_freq_base(freq_base, il);
            const float   fs  = model.get_rope_freq_scale(freq_scale, il);
            zarn_tensor * factors = hparams.is_swa(l) ? nullptr : layer.rope_freqs;
            auto rope = [&](zarn_tensor * t) {
                return zarn_rope_ext(ctx0, t, inp_pos, factors, (int) hparams.n_rot(l), rope_type, n_ctx_orig, fb, fs,
                                     ext_factor, attn_factor, beta_fast, beta_slow);
            };

            zarn_tensor * Qcur = build_lora_mm(layer.wq, cur, layer.wq_s);
            cb(Qcur, "Qcur", il);
            // From one row per token to head size by heads by tokens, so 2048 values become 8
            // heads of 256. It has to come before the norm, which works along the first dimension
            // and so over one head.
            Qcur = zarn_reshape_3d(ctx0, Qcur, head, hparams.n_head(l), n_tokens);
            Qcur = build_norm(Qcur, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Qcur, "Qcur_normed", il);
            // Needed in layers without keys too: the cached keys they read were rotated before
            // being stored, and only a rotated query compares with them by relative position.
            Qcur = rope(Qcur);
            cb(Qcur, "Qcur_pos", il);

            const llm_attn_weights w = { .wo = layer.wo, .wo_s = layer.wo_s };
            zarn_tensor * attn = nullptr;
            if (hparams.has_kv(l)) {
                const int64_t n_kv = hparams.n_head_kv(l);
                zarn_tensor * Kcur = build_lora_mm(layer.wk, cur, layer.wk_s);
                cb(Kcur, "Kcur", il);
                // Takes the plain projection, before Kcur is normalised and rotated below. Moved
                // further down, it would give the values the keys' learned norm and their
                // rotation.
                zarn_tensor * Vcur = Kcur;
                if (layer.wv != nullptr) {
                    Vcur = build_lora_mm(layer.wv, cur, layer.wv_s);
                    cb(Vcur, "Vcur", il);
                }
                Kcur = zarn_reshape_3d(ctx0, Kcur, head, n_kv, n_tokens);
                Vcur = zarn_reshape_3d(ctx0, Vcur, head, n_kv, n_tokens);
                Kcur = build_norm(Kcur, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                // Unlike Q and K, the values are normalised without learned weights and are not
                // rotated.
                Vcur = zarn_rms_norm(ctx0, Vcur, hparams.f_norm_rms_eps);
                cb(Kcur, "Kcur_normed", il);
                cb(Vcur, "Vcur_normed", il);
                Kcur = rope(Kcur);
                cb(Kcur, "Kcur_pos", il);
                attn = build_attn(inp_attn, w, Qcur, Kcur, Vcur, hparams.f_attention_scale, il);
            } else {
                // the keys and values are those of the layer whose cache this one reads
                attn = build_attn(inp_attn, w, Qcur, nullptr, nullptr, hparams.f_attention_scale, il);
            }
            // Comes after the attention because all tokens must still supply keys and values. The
            // attention result and the residual are cut together, or the addition below would meet
            // different row counts.
            if (masked) {
                build_output_rows(il, out_ids, { &attn, &inpL });
            }
            attn = build_norm(attn, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(attn, "attn_post_norm", il);
            zarn_tensor * attn_out = zarn_add(ctx0, attn, inpL);
            cb(attn_out, "attn_out", il);

            if (layer.ffn_gate_inp != nullptr) {
                cur = build_routed_ffn(layer, attn_out, il);
            } else {
                cur = build_norm(attn_out, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
                cur = build_ffn(cur, llm_layer_ffn_weights(layer), LLM_FFN_GELU, LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);
            }
            // Applied to dense and routed layers alike; in a routed layer it follows the norms
            // that each branch already has.
            cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "ffn_post_norm", il);
            cur = zarn_add(ctx0, cur, attn_out);

            if (per_layer != nullptr) {
                cb(cur, "pe_in", il);
                zarn_tensor * g = zarn_gelu(ctx0, build_lora_mm(layer.inp_gate, cur));
                ZARN_ASSERT(il < (int) per_layer->ne[2] && "idx < (int) x->ne[2]");
                // A view of this layer's matrix without a copy. The offset skips il whole
                // matrices: with 256 floats by 8 tokens, stored without gaps, nb[2] is 8192 bytes
                // and layer 3 starts at 24576.
                zarn_tensor * slice = zarn_view_2d(ctx0, per_layer, per_layer->ne[0], per_layer->ne[1], per_layer->nb[1],
                                                   (size_t) il * per_layer->nb[2]);
                // per_layer still has a row per token, while cur was cut after the attention, so
                // the slice needs the same cut before the two are multiplied.
                if (masked) {
                    build_output_rows(il, out_ids, { &slice });
                }
                g = zarn_mul(ctx0, g, slice);
                g = build_lora_mm(layer.proj, g);
                g = build_norm(g, layer.post_norm, nullptr, LLM_NORM_RMS, il);
                cb(g, "per_layer_embd_out", il);
                cur = zarn_add(ctx0, cur, g);
            }
            // Scales the whole stream including the residual, not just what this layer added; the
            // single value is broadcast.
            if (layer.layer_out_scale != nullptr) {
                cur = zarn_mul(ctx0, cur, layer.layer_out_scale);
                cb(cur, "out_scaled", il);
            }
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            return cur;
        }

        // A dense GELU block and the experts side by side on the attention's residual sum, each with
        // norms of its own; the router reads the sum normalised, scaled down and weighed per value.
        zarn_tensor * build_routed_ffn(const vomba_layer & layer, zarn_tensor * attn_out, int il) const {
            zarn_tensor * mlp = build_norm(attn_out, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(mlp, "ffn_norm_1", il);
            mlp = build_ffn(mlp, llm_layer_ffn_weights(layer), LLM_FFN_GELU, LLM_FFN_PAR, il);
            mlp = build_norm(mlp, layer.ffn_post_norm_1, nullptr, LLM_NORM_RMS, il);
            cb(mlp, "ffn_mlp", il);

            // The experts start from attn_out as the dense block does, not from its result, so
            // neither branch sees the other.
            zarn_tensor * moe_in = build_norm(attn_out, layer.ffn_pre_norm_2, nullptr, LLM_NORM_RMS, il);
            cb(moe_in, "ffn_norm_2", il);
            // The router does not read moe_in: it takes attn_out through a norm without weights,
            // divided by the root of n_embd (by 48 for 2304), then weighed per value.
            zarn_tensor * r = zarn_scale(ctx0, zarn_rms_norm(ctx0, attn_out, hparams.f_norm_rms_eps), 1.0f / sqrtf((float) n_embd));
            r = zarn_mul(ctx0, r, layer.ffn_gate_inp_s);
            zarn_tensor * logits = build_lora_mm(layer.ffn_gate_inp, r);
            cb(logits, "ffn_moe_logits", il);
            // The logits are passed in because the router's input differs from the experts'; a
            // block left to compute its own would have just moe_in to work from.
            zarn_tensor * moe = build_moe_block(layer, moe_in, il,
                                                { .act = LLM_FFN_GELU, .norm_w = true, .w_scale = 1.0f,
                                                  .gating = VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX, .scales = true },
                                                logits);
            moe = build_norm(moe, layer.ffn_post_norm_2, nullptr, LLM_NORM_RMS, il);
            cb(moe, "ffn_moe", il);

            // Both branches are normalised before the sum. The residual is not in it: build_layer
            // adds attn_out after one more norm.
            zarn_tensor * cur = zarn_add(ctx0, mlp, moe);
            cb(cur, "ffn_moe_combined", il);
            return cur;
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_gemma4(const vomba_model_params & params) {
    return new vomba_model_gemma4(params);
}
