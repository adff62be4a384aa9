// Block draft model beside a target: an encoder pass maps the inputs of chosen target layers to one
// feature row per context token, an injection pass writes keys and values made from those rows into
// the draft's cache, and a block pass decodes a block of tokens attending to the block and the cache.
// Token embedding and head are the target's, through the companion context.

#define ZARN_FILE "src/models/dflash"
#include "models.h"

#include "dense.h"
#include "moe.h"
#include "../vomba-context.h"
#include "../vomba-impl.h"
#include "../vomba-kv-cache-iswa.h"
#include "../vomba-model-loader.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// Checks a condition in every build, unlike assert, and throws with the given text, so a bad model
// file ends in an error the loader's caller can report. It takes plain text; messages that need
// values are thrown directly where they arise.
void dflash_require(bool ok, const char * what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// Holds two kinds of draft behind one interface. dsv4_hc_mult in the hparams decides between them:
// zero means plain dense layers built by decoder below, non-zero means deepseek4 layers whose
// graph is built by vomba_dsv4_dflash_graph. load_arch_hparams sets it, and the rope type, memory
// layout, tensor list and graph choice all read it afterwards, so the hparams must be loaded
// before anything else is asked of the model.
struct vomba_model_dflash : public vomba_model_base {
    explicit vomba_model_dflash(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override {
        return hparams.dsv4_hc_mult != 0 ? ZARN_ROPE_TYPE_NORMAL : ZARN_ROPE_TYPE_NEOX;
    }

    // deepseek4 layers keep their keys in a window pair
    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        // Plain layers keep the default traits, even when some of them use a sliding window.
        if (hparams.dsv4_hc_mult != 0) {
            t.layout = vomba_memory_traits::LAYOUT_WINDOWS;
        }
        return t;
    }

    bool arch_large_graph() const override { return hparams.dsv4_hc_mult != 0; }

    bool arch_has_encoder() const override { return true; }

    // res->t_embd_nextn carries two different things: the encoder's feature rows, and the per-row
    // confidence that markov_head leaves after a block pass.
    bool arch_has_nextn_state() const override { return true; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        // The key is read as optional so that a missing list and an empty one end in the same
        // message. An empty list would also make the encoder input zero wide.
        if (!ml.get_arr(LLM_KV_TARGET_LAYERS, target_layer_ids, false) || target_layer_ids.empty()) {
            throw std::runtime_error("DFlash model requires 'target_layers' in VORF metadata");
        }
        std::string ids;
        for (size_t i = 0; i < target_layer_ids.size(); ++i) {
            ids += (i > 0 ? ", " : "") + std::to_string(target_layer_ids[i]);
        }
        VOMBA_LOG_INFO("%s: DFlash extract_layers = [%s]\n", __func__, ids.c_str());
        // Stays 0 when the key is absent, which selects the plain layers.
        uint32_t hc = 0;
        ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, hc, false);
        // One encoder row holds the inputs of all chosen layers side by side, each taken to be as
        // wide as the draft's own n_embd. Three target layers with n_embd 1024 give rows of 3072,
        // which fc later maps back to 1024.
        hp.n_embd_inp_enc_raw = hp.n_embd * (uint32_t) target_layer_ids.size();
        // the token embedding and the head are always the target's
        hp.needs_companion = 1;
        type = LLM_TYPE_UNKNOWN;
        // The early return skips the window handling and the head check below; load_dsv4_hparams
        // sets up its own window and makes its own checks.
        if (hc != 0) {
            load_dsv4_hparams(ml, hc);
            return;
        }
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
        if (hp.n_swa > 0) {
            hp.swa_type = VOMBA_SWA_TYPE_STANDARD;
            uint32_t pattern = 0;
            // The pattern may be one number or a list of flags per layer. The single number is
            // tried first without insisting on it; if that fails, the list is required, so a
            // window length without any pattern is an error.
            if (ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, pattern, false)) {
                hp.set_swa_pattern(pattern, false);
            } else {
                ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, hp.n_layer_all, true);
            }
            // Windowed layers rotate with the same base and scale as the others, so keys from both
            // kinds of layer follow one position encoding.
            hp.freq_base_swa  = hp.freq_base_train;
            hp.freq_scale_swa = hp.freq_scale_train;
            // A window length with no layer using it falls back to a single cache. decoder picks
            // its attention input by swa_type, so leaving the type set would build the pair of
            // caches for nothing.
            if (!hp.is_swa_any()) {
                hp.swa_type = VOMBA_SWA_TYPE_NONE;
            }
        }
        llm_dense_check_heads(hp, true);
    }

    // deepseek4 layers without compression, every layer over the window
    void load_dsv4_hparams(vomba_model_loader & ml, uint32_t hc) {
        vomba_hparams & hp = hparams;
        hp.dsv4_hc_mult = hc;
        // Must run before the checks below: they test the window, sinkhorn and output group
        // fields, which this method does not read from the file itself.
        vomba_dsv4_load_layer_keys(ml, hp);
        uint32_t gating = 0;
        ml.get_key(LLM_KV_EXPERT_GATING_FUNC, gating);
        // The gating key is required, and any other scoring function is refused rather than run
        // with wrong expert weights.
        if (gating != VOMBA_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS) {
            throw std::runtime_error("DSpark DSV4 draft expects sqrtsoftplus MoE scoring");
        }
        hp.expert_gating_func = gating;
        std::vector<int32_t> ratios;
        // A missing list counts as uncompressed. One non-zero entry is enough to refuse the file:
        // ratios 0, 0, 4 throw at the third.
        if (ml.get_arr(LLM_KV_ATTENTION_COMPRESS_RATIOS, ratios, false)) {
            for (int32_t r : ratios) {
                if (r != 0) {
                    throw std::runtime_error("DSpark DSV4 draft expects uncompressed attention on all stages");
                }
            }
        }
        // the mixing blocks are built for four streams
        if (hc != 4) {
            throw std::runtime_error(vomba_format("DSpark DSV4 draft hyper_connection.count is %u; the streams need 4", hc));
        }
        if (hp.hc_sinkhorn_iterations == 0) {
            throw std::runtime_error("DSpark DSV4 draft hyper_connection.sinkhorn_iterations must be at least 1");
        }
        if (hp.n_swa == 0) {
            throw std::runtime_error("hparams.n_swa > 0");
        }
        hp.swa_type = VOMBA_SWA_TYPE_STANDARD;
        // The loop after this sets each layer's flag to 1 explicitly, so every layer is windowed
        // whatever the pattern call leaves behind. compress_ratios is zeroed alongside, in line
        // with the check above.
        hp.set_swa_pattern(0);
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            hp.swa_layers[il] = 1;
            hp.compress_ratios[il] = 0;
        }
        hp.freq_base_swa  = hp.freq_base_train;
        hp.freq_scale_swa = hp.freq_scale_train;
        const uint32_t d = hp.n_embd_head_k(0);
        // The layers have one key-value projection, wkv, with a single output width d, so keys and
        // values cannot differ in size.
        if (d != hp.n_embd_head_v(0)) {
            throw std::runtime_error("n_embd_head == n_embd_head_v");
        }
        // The output projection works on groups of whole heads, so the head count must divide
        // evenly: 8 heads in 4 groups is fine, 8 in 3 is not. The zero test comes first because
        // the remainder by zero is undefined.
        if (hp.output_group_count == 0 || hp.n_head(0) % hp.output_group_count != 0) {
            throw std::runtime_error("n_head % n_groups == 0");
        }
        // Rotation works on pairs of values inside one head, so the rotated part must be even and
        // no wider than the head. With heads of 128, n_rot 64 passes while 63 and 130 throw.
        if (hp.n_rot(0) > d || hp.n_rot(0) % 2 != 0) {
            throw std::runtime_error(vomba_format("invalid n_rot: %u for heads of %u", hp.n_rot(0), d));
        }
    }

    // Creates the tensors of the deepseek4 variant. The shapes rest on the checks in
    // load_dsv4_hparams: with four streams mix is 4 * 6 = 24, and H * d / G divides without
    // remainder. All of them are required, the expert bias included.
    void load_dsv4_tensors() {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t D = hp.n_embd, d = hp.n_embd_head_k(0), H = hp.n_head(0), hc = hp.dsv4_hc_mult, mix = hc * (hc + 2);
        const int64_t q_rank = hp.n_lora_q, G = hp.output_group_count, o_rank = hp.output_lora_rank;
        // The shared experts are stored as one feed-forward block of their summed width: two
        // experts of 2048 make F_sh 4096.
        const int64_t E = hp.n_expert, F = hp.n_ff_exp, F_sh = F * hp.n_expert_shared;
        llm_moe_check_experts(hp, "DSpark DSV4 draft");
        // The stream tensors take all hc streams laid end to end, hence the input width hc * D.
        // This set belongs to the model's output; each layer has two more, one for attention and
        // one for the feed-forward part.
        output_hc_fn    = create_tensor(tn(LLM_TENSOR_OUTPUT_HC_FN, "weight"), { hc * D, hc }, 0);
        output_hc_base  = create_tensor(tn(LLM_TENSOR_OUTPUT_HC_BASE, "weight"), { hc }, 0);
        output_hc_scale = create_tensor(tn(LLM_TENSOR_OUTPUT_HC_SCALE, "weight"), { 1 }, 0);
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { D }, 0);
            layer.attn_sinks     = create_tensor(tn(LLM_TENSOR_ATTN_SINKS, "weight", i), { H }, 0);
            // Queries go through a low-rank pair, D to q_rank and then to H * d, with a norm of
            // width q_rank in between.
            layer.wq_a           = create_tensor(tn(LLM_TENSOR_ATTN_Q_A, "weight", i), { D, q_rank }, 0);
            layer.attn_q_a_norm  = create_tensor(tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", i), { q_rank }, 0);
            layer.wq_b           = create_tensor(tn(LLM_TENSOR_ATTN_Q_B, "weight", i), { q_rank, H * d }, 0);
            // The output is d wide and not H * d: all query heads share one key-value head.
            layer.wkv            = create_tensor(tn(LLM_TENSOR_ATTN_KV, "weight", i), { D, d }, 0);
            layer.attn_kv_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", i), { d }, 0);
            // One matrix holds the first output step of all groups, G slices of o_rank rows, each
            // reading only its own group's H * d / G values. With 8 heads of 16 in 4 groups a
            // slice reads 32 values. wo_b then joins the G * o_rank results into one row of D.
            layer.wo_a           = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT_A, "weight", i), { H * d / G, G * o_rank }, 0);
            layer.wo_b           = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT_B, "weight", i), { G * o_rank, D }, 0);
            layer.hc_attn_fn     = create_tensor(tn(LLM_TENSOR_HC_ATTN_FN, "weight", i), { hc * D, mix }, 0);
            layer.hc_attn_base   = create_tensor(tn(LLM_TENSOR_HC_ATTN_BASE, "weight", i), { mix }, 0);
            layer.hc_attn_scale  = create_tensor(tn(LLM_TENSOR_HC_ATTN_SCALE, "weight", i), { 3 }, 0);
            layer.hc_ffn_fn      = create_tensor(tn(LLM_TENSOR_HC_FFN_FN, "weight", i), { hc * D, mix }, 0);
            layer.hc_ffn_base    = create_tensor(tn(LLM_TENSOR_HC_FFN_BASE, "weight", i), { mix }, 0);
            layer.hc_ffn_scale   = create_tensor(tn(LLM_TENSOR_HC_FFN_SCALE, "weight", i), { 3 }, 0);
            layer.ffn_gate_inp   = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { D, E }, 0);
            layer.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { E }, 0);
            layer.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { D }, 0);
            // The experts are stacked along the third dimension, one matrix per expert. The down
            // tensor swaps the first two sizes because it maps F back to D.
            layer.ffn_gate_exps  = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { D, F, E }, 0);
            layer.ffn_down_exps  = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { F, D, E }, 0);
            layer.ffn_up_exps    = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { D, F, E }, 0);
            layer.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { D, F_sh }, 0);
            layer.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { F_sh, D }, 0);
            layer.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { D, F_sh }, 0);
        }
    }

    void load_arch_tensors(vomba_model_loader & ml) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, n_enc = hp.n_embd_inp_enc(), head = hp.n_embd_head_k(0);
        // The presence of this tensor alone switches the markov head on, and its first dimension
        // supplies the rank, so no metadata key is needed for it. Once it is there, the second
        // factor and the confidence projection are required with the same rank; only the
        // confidence bias may be missing.
        if (const zarn_tensor * meta = ml.get_tensor_meta(tn(LLM_TENSOR_MARKOV_W1, "weight").str().c_str()); meta != nullptr) {
            const int64_t rank = meta->ne[0], n_vocab = vocab.n_tokens();
            VOMBA_LOG_INFO("%s: DFlash with DSpark markov head (rank = %lld)\n", __func__, (long long) rank);
            dspark_markov_w1   = create_tensor(tn(LLM_TENSOR_MARKOV_W1, "weight"), { rank, n_vocab }, 0);
            dspark_markov_w2   = create_tensor(tn(LLM_TENSOR_MARKOV_W2, "weight"), { rank, n_vocab }, 0);
            dspark_conf_proj   = create_tensor(tn(LLM_TENSOR_CONF_PROJ, "weight"), { rank + n_embd, 1 }, 0);
            dspark_conf_proj_b = create_tensor(tn(LLM_TENSOR_CONF_PROJ, "bias"), { 1 }, TENSOR_NOT_REQUIRED);
        }
        // These three serve both variants and so come before the branch. The encoder output and
        // the block output have separate norms. No token embedding or head is created here, which
        // is why vomba_draft_embd_and_head falls back to the target.
        fc              = create_tensor(tn(LLM_TENSOR_FC, "weight"), { n_enc, n_embd }, 0);
        output_norm_enc = create_tensor(tn(LLM_TENSOR_ENC_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output_norm     = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        if (hp.dsv4_hc_mult != 0) {
            load_dsv4_tensors();
            return;
        }
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            // The size is head width times head count rather than n_embd, since the two may
            // differ. The head width of layer 0 is used for all layers, while head counts may
            // change from layer to layer.
            layer.wq          = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", i), { n_embd, head * hp.n_head(il) }, 0);
            layer.wk          = create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", i), { n_embd, hp.n_embd_k_gqa(il) }, 0);
            layer.wv          = create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", i), { n_embd, hp.n_embd_v_gqa(il) }, 0);
            layer.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { head * hp.n_head(il), n_embd }, 0);
            // The query and key norms act on each head separately, after the reshape into heads,
            // so they are one head wide.
            layer.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { head }, 0);
            layer.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { head }, 0);
            layer.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate    = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, hp.n_ff(il) }, 0);
            layer.ffn_up      = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, hp.n_ff(il) }, 0);
            layer.ffn_down    = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { hp.n_ff(il), n_embd }, 0);
        }
    }

    // The fused target rows through fc and the encoder norm: one feature row per token.
    struct encoder : public llm_graph_context {
        encoder(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            const int64_t n_enc = hparams.n_embd_inp_enc();
            auto inp = std::make_unique<llm_graph_input_embd>(n_enc);
            inp->embd = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_enc, n_tokens);
            zarn_set_input(inp->embd);
            cb(inp->embd, "inp_embd", -1);
            // The tensor pointer is taken before inp is moved into the result, because inp is
            // empty after the move.
            zarn_tensor * cur = inp->embd;
            res->add_input(std::move(inp));
            cur = build_lora_mm(model.fc, cur);
            cb(cur, "fc_out", -1);
            cur = build_norm(cur, model.output_norm_enc, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "enc_norm_out", -1);
            zarn_set_output(cur);
            // The caller gets the rows from here. They are n_embd wide, the width that decoder
            // expects for its embedding input in the injection pass.
            res->t_embd_nextn = cur;
            zarn_build_forward_expand(gf, cur);
        }
    };

    // Injection (embedding rows): keys and values of every layer from the rows, written to the cache.
    // Block pass (token ids): the layers over the block, attending to it and the cache, and the head.
    struct decoder : public llm_graph_context {
        // Chooses the cache input once; build is a template, so one body serves both the single
        // cache and the pair. The helpers below are overloaded on the input type to hide the
        // difference.
        decoder(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            if (hparams.swa_type != VOMBA_SWA_TYPE_NONE) {
                build(model, build_attn_inp_kv_iswa());
            } else {
                build(model, build_attn_inp_kv());
            }
        }

        // With a single cache the layer index does not matter, so these overloads ignore it.
        static const vomba_kv_cache_context * cache_of(llm_graph_input_attn_kv * inp, int) { return inp->mctx; }
        static zarn_tensor * k_idxs_of(llm_graph_input_attn_kv * inp, int) { return inp->get_k_idxs(); }
        static zarn_tensor * v_idxs_of(llm_graph_input_attn_kv * inp, int) { return inp->get_v_idxs(); }
        static zarn_tensor * k_rot_of(llm_graph_input_attn_kv * inp, int) { return inp->self_k_rot; }
        static zarn_tensor * v_rot_of(llm_graph_input_attn_kv * inp, int) { return inp->self_v_rot; }

        // For the pair, this and the four overloads below must all choose by the same is_swa test.
        // Taking the cache from one side and the indices from the other would write rows into the
        // wrong cells.
        const vomba_kv_cache_context * cache_of(llm_graph_input_attn_kv_iswa * inp, int il) const {
            return hparams.is_swa((uint32_t) il) ? inp->mctx->get_swa() : inp->mctx->get_base();
        }
        zarn_tensor * k_idxs_of(llm_graph_input_attn_kv_iswa * inp, int il) const {
            return hparams.is_swa((uint32_t) il) ? inp->self_k_idxs_swa : inp->self_k_idxs;
        }
        zarn_tensor * v_idxs_of(llm_graph_input_attn_kv_iswa * inp, int il) const {
            return hparams.is_swa((uint32_t) il) ? inp->self_v_idxs_swa : inp->self_v_idxs;
        }
        zarn_tensor * k_rot_of(llm_graph_input_attn_kv_iswa * inp, int il) const {
            return hparams.is_swa((uint32_t) il) ? inp->self_k_rot_swa : inp->self_k_rot;
        }
        zarn_tensor * v_rot_of(llm_graph_input_attn_kv_iswa * inp, int il) const {
            return hparams.is_swa((uint32_t) il) ? inp->self_v_rot_swa : inp->self_v_rot;
        }

        // rows of x of the rotation matrix's width times the matrix
        zarn_tensor * rotate(zarn_tensor * x, zarn_tensor * rot) const {
            if (rot == nullptr) {
                return x;
            }
            const int64_t n = rot->ne[0];
            zarn_tensor * rows = zarn_reshape_2d(ctx0, zarn_cont(ctx0, x), n, zarn_nelements(x) / n);
            zarn_tensor * r = zarn_mul_mat(ctx0, rot, rows);
            zarn_mul_mat_set_hint(r, 1);
            return zarn_reshape_3d(ctx0, r, x->ne[0], x->ne[1], x->ne[2]);
        }

        // Builds one of two graphs, depending on whether the batch carries embeddings or token
        // ids. Both use the same layer weights and the same cache, so the injection must have run
        // for the context tokens before a block pass can attend to them.
        template <typename inp_attn_t> void build(const vomba_model & model, inp_attn_t * inp_attn) {
            const int64_t head = hparams.n_embd_head_v(0);
            dflash_require(head == hparams.n_embd_head_k(0), "n_embd_head == hparams.n_embd_head_k()");
            zarn_tensor * inp_pos = build_inp_pos();
            if (ubatch.embd != nullptr) {
                auto inp = std::make_unique<llm_graph_input_embd>(n_embd);
                inp->embd = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_embd, n_tokens);
                zarn_set_input(inp->embd);
                zarn_tensor * g = inp->embd;
                cb(g, "inp_g_embeddings", -1);
                res->add_input(std::move(inp));
                // The layers are not chained here: each one reads the same rows g, and no
                // attention or feed-forward step is run.
                for (int il = 0; il < n_layer; ++il) {
                    const vomba_layer & layer = model.layers[(size_t) il];
                    const int64_t h_kv = hparams.n_head_kv((uint32_t) il);
                    // Projection, norm and rotation must match the key path of the block pass
                    // below exactly, since queries of the block are compared with these cached
                    // keys. Values get neither norm nor position rotation, as there.
                    zarn_tensor * K = zarn_reshape_3d(ctx0, build_lora_mm(layer.wk, g), head, h_kv, n_tokens);
                    K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                    K = zarn_rope_ext(ctx0, K, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base,
                                      freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                    cb(K, "Kcur_injected", il);
                    zarn_tensor * V = zarn_reshape_3d(ctx0, build_lora_mm(layer.wv, g), head, h_kv, n_tokens);
                    cb(V, "Vcur_injected", il);
                    const vomba_kv_cache_context * kv = cache_of(inp_attn, il);
                    // The rows go straight to the cache instead of through build_attn, so the
                    // cache's own rotation is applied by hand, after the position encoding and
                    // before the copy.
                    K = rotate(K, k_rot_of(inp_attn, il));
                    V = rotate(V, v_rot_of(inp_attn, il));
                    // Nothing in the graph reads the result of these copies, so they must be added
                    // to it explicitly or the cache would never be written.
                    zarn_build_forward_expand(gf, kv->cpy_k(ctx0, K, k_idxs_of(inp_attn, il), il));
                    zarn_build_forward_expand(gf, kv->cpy_v(ctx0, V, v_idxs_of(inp_attn, il), il));
                }
                // This pass yields no logits; the input rows themselves stand as its embedding
                // result.
                res->t_embd = g;
                zarn_build_forward_expand(gf, g);
                return;
            }

            zarn_tensor * tok_embd = nullptr;
            zarn_tensor * head_w   = nullptr;
            // Done only for the block pass, so an injection needs neither embedding nor head. It
            // throws if neither this model nor the target can supply them.
            vomba_draft_embd_and_head(model, cparams, "DFlash", &tok_embd, &head_w);
            zarn_tensor * e = build_inp_embd(tok_embd);
            cb(e, "inp_noise_embd", -1);
            // The usual scaling of attention scores: heads of 64 give 1 / 8 = 0.125.
            const float kq_scale = 1.0f / sqrtf((float) head);
            for (int il = 0; il < n_layer; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];
                const int64_t h = hparams.n_head((uint32_t) il), h_kv = hparams.n_head_kv((uint32_t) il);
                zarn_tensor * n = build_norm(e, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(n, "noise_norm", il);
                zarn_tensor * Q = zarn_reshape_3d(ctx0, build_lora_mm(layer.wq, n), head, h, n_tokens);
                zarn_tensor * K = zarn_reshape_3d(ctx0, build_lora_mm(layer.wk, n), head, h_kv, n_tokens);
                zarn_tensor * V = zarn_reshape_3d(ctx0, build_lora_mm(layer.wv, n), head, h_kv, n_tokens);
                Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                Q = zarn_rope_ext(ctx0, Q, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base, freq_scale,
                                  ext_factor, attn_factor, beta_fast, beta_slow);
                K = zarn_rope_ext(ctx0, K, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base, freq_scale,
                                  ext_factor, attn_factor, beta_fast, beta_slow);
                cb(Q, "Qcur", il);
                cb(K, "Kcur", il);
                cb(V, "Vcur", il);
                zarn_tensor * a = build_attn(inp_attn, { .wo = layer.wo }, Q, K, V, kq_scale, il);
                // The residual adds e from before the norm, not n. The same holds for the
                // feed-forward step, which adds f.
                zarn_tensor * f = zarn_add(ctx0, a, e);
                cb(f, "ffn_inp", il);
                zarn_tensor * y = build_norm(f, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(y, "ffn_norm", il);
                y = build_ffn(y, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down }, LLM_FFN_SILU,
                              LLM_FFN_PAR, il);
                cb(y, "ffn_out", il);
                e = zarn_add(ctx0, y, f);
                cb(e, "l_out", il);
            }
            zarn_tensor * out_ids = build_inp_out_ids();
            // Rows are picked after the last layer, so the whole block takes part in attention
            // even if only some rows are output. markov_head later compares the number of rows
            // left with the number of tokens.
            e = zarn_get_rows(ctx0, e, out_ids);
            zarn_tensor * cur = build_norm(e, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "result_norm", -1);
            // The normed rows are kept apart from the logits because markov_head needs both, which
            // is also why it is called last.
            res->t_embd = cur;
            cur = build_lora_mm(head_w, cur);
            cb(cur, "result_output", -1);
            res->t_logits = cur;
            zarn_build_forward_expand(gf, cur);
            if (model.dspark_markov_w1 != nullptr) {
                markov_head(*this, model);
            }
        }
    };

    // Position by position, each block's logits corrected by its previous token (the block's first,
    // then the argmax of the corrected row before) and a confidence for every row.
    static void markov_head(llm_graph_context & g, const vomba_model & model) {
        dflash_require(model.dspark_markov_w2 != nullptr && model.dspark_conf_proj != nullptr,
                       "DSpark markov/confidence weights not loaded");
        const auto it = model.meta_kv.find("dflash.block_size");
        dflash_require(it != model.meta_kv.end(), "DSpark draft requires 'dflash.block_size' in VORF metadata");
        // The value is kept as text, and atoll turns text that does not begin with a number into
        // 0, which the next check rejects.
        const int64_t B = std::atoll(it->second.c_str());
        dflash_require(B > 0, "block_size > 0");
        // Each sequence in the batch is one block, and the rows must split evenly: 24 rows over 3
        // sequences give L = 8, while 25 rows throw.
        const int64_t nb = g.ubatch.n_seqs_unq, N = g.res->t_logits->ne[1];
        dflash_require(nb > 0 && N % nb == 0, "DSpark markov head requires equal-size blocks");
        const int64_t L = N / nb;
        // Here the plain logits stay in place and no confidence is produced: for blocks longer
        // than block_size, when some tokens have no output row, or when there are no token ids to
        // start from. Shorter blocks are accepted.
        if (B < L || N != g.n_tokens || g.res->t_inp_tokens == nullptr) {
            return;
        }
        zarn_tensor * logits = g.res->t_logits;
        zarn_tensor * hidden = g.res->t_embd;
        zarn_tensor * ids    = g.res->t_inp_tokens;
        zarn_tensor * prev = zarn_cont(g.ctx0, zarn_view_1d(g.ctx0, ids, 1, 0));
        if (nb > 1) {
            // Picks the first id of every block by stepping L ids at a time: with L = 8 and three
            // blocks, ids 0, 8 and 16. The copy packs them together and the reshape makes the flat
            // index list that zarn_get_rows takes.
            prev = zarn_reshape_1d(g.ctx0, zarn_cont(g.ctx0, zarn_view_2d(g.ctx0, ids, 1, nb, (size_t) L * ids->nb[0], 0)), nb);
        }
        zarn_tensor * rows  = nullptr;
        zarn_tensor * confs = nullptr;
        for (int64_t i = 0; i < L; ++i) {
            zarn_tensor * m  = zarn_get_rows(g.ctx0, model.dspark_markov_w1, prev); // {rank, nb}
            // Row i of every block at once, through a stride of L rows and an offset of i rows.
            // With L = 4, two blocks and i = 1, the view covers rows 1 and 5.
            zarn_tensor * li = zarn_view_2d(g.ctx0, logits, logits->ne[0], nb, (size_t) L * logits->nb[1], (size_t) i * logits->nb[1]);
            // The two factors act as a low-rank table of token pairs: the previous token picks a
            // row of rank values, and the product with the second factor gives one correction per
            // vocabulary entry.
            zarn_tensor * r  = zarn_add(g.ctx0, li, zarn_mul_mat(g.ctx0, model.dspark_markov_w2, m)); // {n_vocab, nb}
            zarn_tensor * hi = zarn_view_2d(g.ctx0, hidden, hidden->ne[0], nb, (size_t) L * hidden->nb[1], (size_t) i * hidden->nb[1]);
            // The hidden row comes first and the token row second, n_embd + rank values in all,
            // the input width of the projection. m stands for the previous token, so the
            // confidence does not depend on the token picked at this position.
            zarn_tensor * c  = zarn_mul_mat(g.ctx0, model.dspark_conf_proj, zarn_concat(g.ctx0, zarn_cont(g.ctx0, hi), m, 0));
            if (model.dspark_conf_proj_b != nullptr) {
                c = zarn_add(g.ctx0, c, model.dspark_conf_proj_b);
            }
            c = zarn_sigmoid(g.ctx0, c); // {1, nb}
            // The last position has no successor, so its argmax is not built.
            if (i + 1 < L) {
                prev = zarn_argmax(g.ctx0, r);
            }
            // The added middle dimension counts positions, so joining along it yields {n_vocab, L,
            // nb}. Joining the flat {n_vocab, nb} rows directly would order them by position first
            // and mix the blocks.
            r = zarn_reshape_3d(g.ctx0, r, r->ne[0], 1, nb);
            c = zarn_reshape_3d(g.ctx0, c, 1, 1, nb);
            rows  = rows ? zarn_concat(g.ctx0, rows, r, 1) : r;
            confs = confs ? zarn_concat(g.ctx0, confs, c, 1) : c;
        }
        // block-major: row b L + i
        zarn_tensor * out = zarn_reshape_2d(g.ctx0, rows, rows->ne[0], N);
        g.cb(out, "dspark_logits", -1);
        g.res->t_logits = out;
        // Rows of t_embd_nextn are n_embd wide, as in the encoder, so the single confidence of a
        // row is repeated across its whole width; any column gives the value.
        zarn_tensor * conf = zarn_repeat_4d(g.ctx0, zarn_reshape_2d(g.ctx0, confs, 1, N), g.n_embd, N, 1, 1);
        g.cb(conf, "dspark_confidence", -1);
        g.res->t_embd_nextn = conf;
        zarn_build_forward_expand(g.gf, out);
        zarn_build_forward_expand(g.gf, conf);
    }

    // Returns a new graph object that the caller owns. The encoder is the same for both variants;
    // only the decoder differs.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        switch (params.gtype) {
            case LLM_GRAPH_TYPE_ENCODER:
                return new encoder(*this, params);
            case LLM_GRAPH_TYPE_DEFAULT:
            case LLM_GRAPH_TYPE_DECODER:
                if (hparams.dsv4_hc_mult != 0) {
                    return vomba_dsv4_dflash_graph(*this, params, markov_head);
                }
                return new decoder(*this, params);
            default:
                throw std::runtime_error("invalid graph type");
        }
    }
};

} // namespace

// The caller takes ownership of the model. Nothing is loaded yet; the hparams and tensors follow
// through the overrides.
vomba_model * vomba_model_make_dflash(const vomba_model_params & params) {
    return new vomba_model_dflash(params);
}

// Finds embedding and head for a draft, preferring its own tensors over the target's. The two are
// resolved separately, so a draft with its own embedding but no head borrows only the head.
// Borrowed tensors still belong to the target model, which must stay alive while the graph is in
// use. family appears only in the error text.
void vomba_draft_embd_and_head(const vomba_model & model, const vomba_cparams & cparams, const char * family,
                               zarn_tensor ** tok_embd, zarn_tensor ** head_w) {
    // No companion is not an error in itself; it becomes one below only if a tensor is missing.
    const vomba_model * other = cparams.ctx_other != nullptr ? &cparams.ctx_other->get_model() : nullptr;
    *tok_embd = model.tok_embd;
    *head_w   = model.output;
    if (*tok_embd == nullptr) {
        dflash_require(other != nullptr, "cparams.ctx_other != nullptr");
        if (other->tok_embd == nullptr) {
            throw std::runtime_error(std::string(family) + " decoder requires the target model's token embeddings");
        }
        *tok_embd = other->tok_embd;
    }
    if (*head_w == nullptr) {
        dflash_require(other != nullptr, "cparams.ctx_other != nullptr");
        if (other->output == nullptr) {
            throw std::runtime_error(std::string(family) + " decoder requires the target model's output projection");
        }
        *head_w = other->output;
    }
}
