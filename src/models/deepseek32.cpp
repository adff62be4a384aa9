// Indexer-driven sparse latent attention: the absorbed latent attention of the deepseek2 family, where a
// small multi-head indexer scores every cached position for each token and the attention keeps only
// each token's best positions. The indexer keeps one key head per token beside the latent cache. A
// trailing next-token-prediction block drafts from the hidden state the main graph hands out.
// "glm-dsa" runs the indexer only on its full layers; shared layers reuse the last full layer's choice.

#define ZARN_FILE "src/models/deepseek32"
#include "models.h"

#include "dense.h"
#include "latent-attn.h"
#include "moe.h"
#include "nextn.h"

#include "../vomba-impl.h"
#include "../vomba-kv-cache-dsa.h"
#include "../vomba-model-loader.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Serves two architectures, told apart by glm(). load_arch_hparams() must run first, since
// load_arch_tensors() sizes the weights from the values it reads and checks, and the graphs cut
// their views by the same sizes. build_arch_graph() then builds either the main graph or the
// drafting one, and both share ffn() for the feed-forward half of a layer.
struct vomba_model_deepseek32 : public vomba_model_base {
    explicit vomba_model_deepseek32(const vomba_model_params & params) : vomba_model_base(params) {}

    // "glm-dsa": indexer layers by kind, the indexer heads rotated in adjacent pairs
    virtual bool glm() const { return false; }

    // The indexer does not follow this value: its queries and keys rotate by
    // hparams.indexer_rope_type, so one graph can hold two rotation modes.
    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    // Matches graph, which sets res->t_embd_nextn, the state a draft starts from.
    bool arch_has_nextn_state() const override { return true; }

    // The main graph asks for build_attn_inp_k_dsa(), whose context also hands out a second cache,
    // get_lid(), for the indexer keys. The layout named here has to provide both.
    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        t.layout = vomba_memory_traits::LAYOUT_SPARSE;
        return t;
    }

    // Used only as a prefix for error texts, in check_shapes() and graph_mtp.
    const char * upper() const { return glm() ? "GLM_DSA" : "DEEPSEEK32"; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        if (!glm()) {
            // The indexer's key norm is an LLM_NORM, while the other norms built here are RMS
            // norms using the epsilon read above, so it needs an epsilon of its own. Under glm()
            // the field keeps the value it already had.
            hp.f_norm_eps = 1e-6f;
        }
        ml.get_key(LLM_KV_EXPERT_COUNT, hp.n_expert);
        ml.get_key(LLM_KV_EXPERT_USED_COUNT, hp.n_expert_used);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
        ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
        ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
        ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_raw, false);
        ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_raw, false);
        ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
        ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
        ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
        if (glm()) {
            llm_moe_gating(ml, hp, VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID);
        } else {
            llm_moe_gating(ml, hp, VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX, true);
            if (ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hp.rope_yarn_log_mul, false)) {
                // Turns the file's value into ten times itself, so 0.1 becomes 1.0. It happens
                // only when the key was found, which leaves the default unscaled, and it must
                // happen once per load.
                hp.rope_yarn_log_mul = hp.rope_yarn_log_mul / 0.1f;
            }
        }
        ml.get_key(LLM_KV_NEXTN_PREDICT_LAYERS, hp.n_layer_nextn, false);
        // n_layer() leaves out the prediction blocks, so at least one main layer has to remain.
        // With 62 layers in all and one prediction block, n_layer() is 61. The count is read
        // before the code below because that code relies on n_layer().
        if (hp.n_layer_nextn >= hp.n_layer_all) {
            throw std::runtime_error(glm() ? "n_layer_nextn must be < n_layer_all" : "n_layer_nextn must be < n_layer");
        }
        // NEOX pairs value i with value i + n_rot / 2, NORMAL pairs neighbours: with n_rot 64,
        // value 0 turns with value 32 or with value 1. The wrong mode raises no error, it only
        // spoils the scores, because the weights fit one pairing.
        hp.indexer_rope_type = glm() ? ZARN_ROPE_TYPE_NORMAL : ZARN_ROPE_TYPE_NEOX;
        if (glm()) {
            read_indexer_types(ml, hp);
            type = hp.n_layer() == 78 || hp.n_layer() == 79 ? LLM_TYPE_744B_A40B : LLM_TYPE_UNKNOWN;
        } else {
            // Every layer makes its own choice here, so the sharing branch in graph is not taken
            // for this architecture.
            std::fill(hp.indexer_types.begin(), hp.indexer_types.end(), 1u);
            type = llm_size_by_layers(hp.n_layer(), { { 61, LLM_TYPE_685B_A37B } });
        }
        // Comes last because the checks combine values that the lines above have filled in.
        check_shapes(hp);
    }

    // Which layers run the indexer: the file's kinds, else every layer for training contexts below
    // 2^20, else layers 0-2 and every fourth from 6 to 74.
    static void read_indexer_types(vomba_model_loader & ml, vomba_hparams & hp) {
        const uint32_t n = hp.n_layer();
        // Entries from n up stay 0, so the prediction blocks behind the main layers are not marked
        // as running the indexer.
        std::fill(hp.indexer_types.begin(), hp.indexer_types.end(), 0u);
        for (uint32_t il = 0; il < n; ++il) {
            // For 78 layers and a training context of 1048576, layers 0, 1, 2, 6, 10 and so on to
            // 74 are full, 21 in all. Layers 3 to 5 then reuse the choice of layer 2, layers 7 to
            // 9 that of layer 6, and layers 75 to 77 that of layer 74.
            const bool full = hp.n_ctx_train < 1048576 || il < 3 || (il >= 6 && il <= 74 && (il - 6) % 4 == 0);
            hp.indexer_types[il] = full ? 1 : 0;
        }
        // Read after the defaults, so they stand when the key is absent. The test on layer 0 has
        // to follow, because the file's kinds may mark that layer as shared.
        ml.get_key_or_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_types, n, false);
        // a shared layer has no earlier choice to take over
        if (n > 0 && hp.indexer_types[0] == 0) {
            throw std::runtime_error("shared indexer layer must follow a previous full indexer layer: layer 0 is shared");
        }
    }

    // What the head views, the cache rows and the indexer rely on, refused at load instead of ending the
    // process in the first graph.
    void check_shapes(const vomba_hparams & hp) const {
        if (!hp.is_mla()) {
            throw std::runtime_error(std::string(upper()) + " architecture requires MLA");
        }
        if (hp.n_lora_kv == 0 || hp.n_lora_q == 0) {
            throw std::runtime_error(vomba_format("invalid latent ranks: q %u, kv %u, expected both above 0",
                                                  hp.n_lora_q, hp.n_lora_kv));
        }
        // A head splits into r rotated values and hk - r plain ones. With heads of 192 and r = 64
        // the plain part is 128, which becomes the first dimension of wk_b; at r = hk nothing
        // would be left for it.
        const uint32_t hk = hp.n_embd_head_k_mla(), r = hp.n_rot(0);
        if (r >= hk) {
            throw std::runtime_error(vomba_format("n_embd_head_qk_nope >= 1: n_rot %u for heads of %u", r, hk));
        }
        // Rotation turns values in pairs, so an odd count would leave one without a partner, and
        // zero would give indexer_rope() an empty view to rotate.
        if (r == 0 || r % 2 != 0) {
            throw std::runtime_error(vomba_format("invalid n_rot: %u, expected an even count above 0", r));
        }
        // One cache row holds the compressed latent followed by the rotated key part, shared by
        // all query heads. With n_lora_kv 512 and n_rot 64 that is a single head of 576 values,
        // the output width of wkv_a_mqa.
        if (hp.n_head_kv(0) != 1 || hp.n_embd_head_k(0) != hp.n_lora_kv + r) {
            throw std::runtime_error(vomba_format(
                "key-only cache rows of %u heads of %u values, expected one head of n_lora_kv + n_rot = %u",
                hp.n_head_kv(0), hp.n_embd_head_k(0), hp.n_lora_kv + r));
        }
        if (hp.indexer_n_head == 0) {
            throw std::runtime_error("invalid indexer head count: 0");
        }
        // the key rotation works on blocks of 64 values, and the rotated part leads each head
        if (hp.indexer_head_size == 0 || hp.indexer_head_size % 64 != 0 || hp.indexer_head_size <= r) {
            // With n_rot 64, a length of 96 fails as no multiple of 64, and 64 fails because the
            // unrotated view in indexer_rope() would be empty. 128 passes.
            throw std::runtime_error(vomba_format(
                "invalid indexer key length %u, expected a multiple of 64 above n_rot %u", hp.indexer_head_size, r));
        }
        if (hp.indexer_top_k == 0) {
            throw std::runtime_error("invalid indexer top-k: 0, the attention would see no position");
        }
        // A training context of 0 counts as unknown and skips the test. A context running with
        // fewer cells than top-k is no error, since indexer_top_k() lowers k to the cell count.
        if (hp.n_ctx_train > 0 && hp.indexer_top_k > hp.n_ctx_train) {
            throw std::runtime_error(vomba_format("invalid indexer top-k %u, larger than the training context %u",
                                                  hp.indexer_top_k, hp.n_ctx_train));
        }
    }

    void load_arch_tensors(vomba_model_loader & ml) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        // Head count, rotation size and dense width are taken from layer 0 and used for every
        // layer, so files whose layers differ in these do not fit the shapes below.
        const int64_t n_embd = hp.n_embd, n_vocab = vocab.n_tokens(), H = hp.n_head(0), r = hp.n_rot(0);
        const int64_t hk = hp.n_embd_head_k_mla(), hv = hp.n_embd_head_v_mla(), nope = hk - r;
        const int64_t n_lora_q = hp.n_lora_q, n_lora_kv = hp.n_lora_kv, n_ff = hp.n_ff(0);
        const int64_t Hi = hp.indexer_n_head, Di = hp.indexer_head_size;
        const int64_t n_expert = hp.n_expert, f = hp.n_ff_exp, w = hp.n_ff_exp * hp.n_expert_shared;
        const uint32_t n_main = hp.n_layer();
        const bool nextn = hp.n_layer_nextn > 0;
        // A file may hold the prediction block alone. When layer 0 has no attention norm and
        // prediction layers are declared, the main weights become optional; otherwise a missing
        // one is an error.
        const int main_flags = nextn && ml.get_tensor_meta("blk.0.attn_norm.weight") == nullptr ? TENSOR_NOT_REQUIRED : 0;
        // The mirror case, a file with main layers that declares a prediction block but does not
        // contain it. With 61 main layers the tensor looked up is blk.61.nextn.eh_proj.weight.
        int head_flags = nextn && ml.get_tensor_meta(("blk." + std::to_string(n_main) + ".nextn.eh_proj.weight").c_str()) == nullptr
                             ? TENSOR_NOT_REQUIRED : 0;
        if (!ml.load_mtp) {
            // Added to the flags rather than set over them, so a block that is both absent and
            // unwanted stays optional.
            head_flags |= TENSOR_UNUSED;
        }
        const int opt = TENSOR_NOT_REQUIRED;

        llm_dense_global_tensors(*this);
        bool experts_checked = false;
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            const bool head = il >= n_main;
            const int fl = head ? head_flags : main_flags;
            // Shared layers of a glm() file need no indexer weights, so these are optional for
            // every layer there. The test at the end of the loop body restores the demand for main
            // layers that run the indexer.
            const int fi = glm() ? fl | opt : fl;
            layer.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, fl);
            layer.attn_q_a_norm  = create_tensor(tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", i), { n_lora_q }, fl);
            layer.attn_kv_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", i), { n_lora_kv }, fl);
            layer.wq_a      = create_tensor(tn(LLM_TENSOR_ATTN_Q_A, "weight", i), { n_embd, n_lora_q }, fl);
            layer.wq_b      = create_tensor(tn(LLM_TENSOR_ATTN_Q_B, "weight", i), { n_lora_q, H * hk }, fl);
            layer.wkv_a_mqa = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", i), { n_embd, n_lora_kv + r }, fl);
            // The plain part of the query head comes first, so multiplying the query by this
            // matrix yields n_lora_kv values per head. That moves the query into the latent space,
            // and cached keys never need expanding to full heads. wv_b goes the other way, from
            // the latent to hv values per head, and is handed to build_attn() as v_mla.
            layer.wk_b      = create_tensor(tn(LLM_TENSOR_ATTN_K_B, "weight", i), { nope, n_lora_kv, H }, fl);
            layer.wv_b      = create_tensor(tn(LLM_TENSOR_ATTN_V_B, "weight", i), { n_lora_kv, hv, H }, fl);
            layer.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { hv * H, n_embd }, fl);
            layer.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, fl);
            layer.indexer_k_norm   = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "weight", i), { Di }, fi);
            layer.indexer_k_norm_b = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "bias", i), { Di }, fi);
            layer.indexer_proj     = create_tensor(tn(LLM_TENSOR_INDEXER_PROJ, "weight", i), { n_embd, Hi }, fi);
            layer.indexer_attn_k   = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_K, "weight", i), { n_embd, Di }, fi);
            layer.indexer_attn_q_b = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", i), { n_lora_q, Hi * Di }, fi);
            // Which weights are created here also decides the path at run time: ffn() takes a
            // layer without a router as dense.
            if (il < hp.n_layer_dense_lead) {
                layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, fl);
                layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, fl);
                layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, fl);
            } else {
                // before the router: a router of no experts would be refused for its shape, without the reason
                if (!experts_checked) {
                    llm_moe_check_experts(hp, nullptr);
                    experts_checked = true;
                }
                layer.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, fl);
                // The bias may be missing from any file, so of the layer's flags only the unused
                // mark is carried over.
                layer.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { n_expert }, opt | (fl & TENSOR_UNUSED));
                layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, f, n_expert }, fl);
                layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { f, n_embd, n_expert }, fl);
                layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, f, n_expert }, fl);
                layer.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, w }, fl);
                layer.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { w, n_embd }, fl);
                layer.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, w }, fl);
            }
            if (head) {
                // The block may come without its own embedding, output head or head norm. The
                // three weights above are not given this leeway, and graph_mtp checks for them
                // again.
                const int fo = fl | opt;
                layer.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", i), { 2 * n_embd, n_embd }, fl);
                layer.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", i), { n_embd }, fl);
                layer.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", i), { n_embd }, fl);
                layer.nextn_embed_tokens = create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", i), { n_embd, n_vocab }, fo);
                layer.nextn_shared_head_head =
                    create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", i), { n_embd, n_vocab }, fo);
                layer.nextn_shared_head_norm =
                    create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", i), { n_embd }, fo);
            }
            // a main layer that runs the indexer needs all of it
            if (!head && layer.attn_norm != nullptr && hp.is_indexer_full(il) &&
                (layer.indexer_k_norm == nullptr || layer.indexer_k_norm_b == nullptr || layer.indexer_proj == nullptr ||
                 layer.indexer_attn_k == nullptr || layer.indexer_attn_q_b == nullptr)) {
                // Under glm() a missing weight has passed create_tensor() as optional, so it is
                // caught here by layer number instead of reaching indexer_top_k() as a null
                // tensor. A file with no main layers gets past, as attn_norm is null there, and
                // graph refuses it.
                throw std::runtime_error(vomba_format("layer %d runs the indexer but lacks its weights", i));
            }
        }
    }

    // The routed experts beside the shared ones, or the dense block of a lead layer.
    static zarn_tensor * ffn(const llm_graph_context & g, const vomba_layer & layer, zarn_tensor * cur, int il) {
        const vomba_hparams & hp = g.hparams;
        // Only layers from n_layer_dense_lead on are given a router at load, so the null pointer
        // marks the dense ones and no layer number has to be compared.
        if (layer.ffn_gate_inp == nullptr) {
            return g.build_ffn(cur, llm_layer_ffn_weights(layer), LLM_FFN_SILU, LLM_FFN_PAR, il);
        }
        return g.build_moe_block(layer, cur, il,
                                 { .norm_w     = hp.expert_weights_norm,
                                   .w_scale    = hp.expert_weights_scale,
                                   .gating     = (vomba_expert_gating_func_type) hp.expert_gating_func,
                                   .probs_bias = true,
                                   .scales     = true,
                                   .shared     = LLM_MOE_SHARED_PLAIN });
    }

    // The constructor builds the whole graph. In each layer the compressed query feeds both the
    // indexer and the attention, and the indexer's choice of cells is passed to the attention as
    // its last tensor.
    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            // a file of the next-token-prediction blocks alone serves draft contexts only
            if (model.layers[0].attn_norm == nullptr) {
                throw std::runtime_error("the model holds only next-token-prediction blocks: no main layers to run");
            }
            ZARN_ASSERT(hparams.is_mla());
            ZARN_ASSERT(ext_factor >= 0.0f);
            const float kq_scale = llm_latent_kq_scale(hparams, freq_scale, attn_factor);

            zarn_tensor * inpL    = build_inp_embd(model.tok_embd);
            zarn_tensor * inp_pos = build_inp_pos();
            auto *        inp     = build_attn_inp_k_dsa();
            zarn_tensor * out_ids = build_inp_out_ids();
            // every row goes on to the hidden state the head reads, when it is asked for all tokens
            const bool all_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

            // Lives outside the layer function so that a choice outlasts its layer: layer 6 sets
            // it, layers 7 to 9 read it, layer 10 replaces it. This needs the layers to be built
            // in ascending order.
            zarn_tensor * prev_top_k = nullptr;
            // inpL comes by reference because the function both trims its rows and hands the
            // layer's result to the next layer through it.
            inpL = build_decoder_layers(model, inpL, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                zarn_tensor * cur = build_attn_norm(layer, inpL, il);
                // The compressed and normed query is computed once. indexer_top_k() expands it to
                // the indexer's heads, wq_b below to the attention's heads.
                zarn_tensor * qr = zarn_mul_mat(ctx0, layer.wq_a, cur);
                cb(qr, "qr", il);
                qr = build_norm(qr, layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
                cb(qr, "qr", il);

                zarn_tensor * top_k = nullptr;
                if (hparams.is_indexer_full((uint32_t) il)) {
                    top_k = indexer_top_k(layer, inp, cur, qr, inp_pos, il);
                    prev_top_k = top_k;
                } else {
                    // refused at load: the first layer always runs the indexer
                    ZARN_ASSERT(prev_top_k != nullptr && "shared indexer layer must follow a previous full indexer layer");
                    top_k = prev_top_k;
                    cb(top_k, "top_k", il);
                }

                zarn_tensor * q = zarn_mul_mat(ctx0, layer.wq_b, qr);
                cb(q, "q", il);
                llm_latent_qkv a = llm_latent_absorb(*this, layer, llm_latent_split(*this, layer, q, cur, inp_pos, il), il);
                cur = build_attn(inp, { .wo = layer.wo, .wo_s = layer.wo_s, .v_mla = layer.wv_b }, a.q, a.k, a.v, top_k,
                                 kq_scale, il);
                if (!all_rows) {
                    // Both tensors must lose the same rows, since the attention output and its
                    // residual are added right after. When all rows are kept, the selection waits
                    // until after the final norm.
                    build_output_rows(il, out_ids, { &cur, &inpL });
                }
                zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
                cb(ffn_inp, "ffn_inp", il);
                cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
                cur = ffn(*this, layer, cur, il);
                cb(cur, "ffn_out", il);
                cur = build_cvec(zarn_add(ctx0, cur, ffn_inp), il);
                cb(cur, "l_out", il);
                inpL = cur;
            });

            zarn_tensor * h = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(h, "h_nextn", -1);
            // Taken after the output norm and before any late row selection. With all rows asked
            // for, a batch of 512 tokens and one output gives 512 rows here, yet only one row of
            // logits.
            res->t_embd_nextn = h;
            zarn_tensor * cur = all_rows ? zarn_get_rows(ctx0, h, out_ids) : h;
            cb(cur, "result_norm", -1);
            res->t_embd = cur;
            cur = zarn_mul_mat(ctx0, model.output, cur);
            cb(cur, "result_output", -1);
            res->t_logits = cur;
            zarn_build_forward_expand(gf, cur);
            zarn_build_forward_expand(gf, h);
        }

        // The indexer's rotated query and key heads of layer il: the first n_rot values of each head rotate.
        zarn_tensor * indexer_rope(zarn_tensor * x, zarn_tensor * inp_pos, int mode, const char * name, int il) const {
            // Queries arrive as {Di, Hi, n_tokens} and keys as {Di, 1, n_tokens}. Tokens must be
            // the third dimension, because the rotation takes one position per entry there.
            const int64_t Di = x->ne[0], nh = x->ne[1], nt = x->ne[2];
            const size_t es = zarn_element_size(x);
            zarn_tensor * pe = zarn_view_3d(ctx0, x, n_rot, nh, nt, x->nb[1], x->nb[2], 0);
            // Both views keep the strides of x, so each head is cut at the same place. With Di
            // 128, n_rot 64 and 4-byte values, this one starts 256 bytes into each head and covers
            // its last 64 values.
            zarn_tensor * rest = zarn_view_3d(ctx0, x, Di - n_rot, nh, nt, x->nb[1], x->nb[2], n_rot * es);
            pe = zarn_rope_ext(ctx0, pe, inp_pos, nullptr, (int) n_rot, mode, n_ctx_orig, freq_base, freq_scale,
                               ext_factor, attn_factor, beta_fast, beta_slow);
            cb(pe, (std::string(name) + "_pe").c_str(), il);
            // The rotated part goes back in front, giving queries and keys the same layout, which
            // their dot product depends on.
            zarn_tensor * out = zarn_concat(ctx0, pe, rest, 0);
            cb(out, name, il);
            return out;
        }

        // Per token the cells of the indexer's best scores: {k, n_tokens / n_stream, 1, n_stream}, k the
        // smaller of the cell count and the model's top-k.
        zarn_tensor * indexer_top_k(const vomba_layer & layer, llm_graph_input_attn_k_dsa * inp, zarn_tensor * cur,
                                    zarn_tensor * qr, zarn_tensor * inp_pos, int il) const {
            const int64_t Hi = hparams.indexer_n_head, Di = hparams.indexer_head_size;
            const int mode = hparams.indexer_rope_type;
            const vomba_kv_cache_context * lid = inp->mctx->get_lid();

            zarn_tensor * iq = zarn_mul_mat(ctx0, layer.indexer_attn_q_b, qr);
            iq = zarn_reshape_3d(ctx0, iq, Di, Hi, n_tokens);
            cb(iq, "indexer_q", il);
            iq = indexer_rope(iq, inp_pos, mode, "indexer_q", il);

            zarn_tensor * ik = zarn_mul_mat(ctx0, layer.indexer_attn_k, cur);
            cb(ik, "indexer_k", il);
            // The norm spans the whole key of Di values and comes before the rotation, so the
            // cache holds keys that are already normed and rotated and need no further work when
            // read.
            ik = build_norm(ik, layer.indexer_k_norm, layer.indexer_k_norm_b, LLM_NORM, il);
            ik = zarn_reshape_3d(ctx0, ik, Di, 1, n_tokens);
            cb(ik, "indexer_k", il);
            ik = indexer_rope(ik, inp_pos, mode, "indexer_k", il);

            // Query and key are turned by the same rotation, which leaves their dot product as it
            // was. Turning only one would ruin the scores, also against keys stored by earlier
            // batches.
            if (inp->self_k_rot_lid != nullptr) {
                iq = build_rotate(iq, inp->self_k_rot_lid);
                cb(iq, "indexer_q", il);
                ik = build_rotate(ik, inp->self_k_rot_lid);
                cb(ik, "indexer_k", il);
            }
            // The write joins the graph before get_k() below. The read is a view of the cache with
            // no link to this copy, so only the order of expansion lets tokens see the keys of
            // their own batch.
            zarn_build_forward_expand(gf, lid->cpy_k(ctx0, ik, inp->self_k_idxs_lid, il));

            // One weight per indexer head, taken from the scoring token itself. It is not cached,
            // as it belongs to the query side.
            zarn_tensor * w = zarn_mul_mat(ctx0, layer.indexer_proj, cur);
            cb(w, "indexer_weights", il);

            zarn_tensor * kc = lid->get_k(ctx0, il); // {Di, 1, n_kv, n_stream}
            // The batch is divided evenly over the streams: 512 tokens in 4 streams give 128 rows
            // each. The reshapes below need that division to come out without a remainder.
            const int64_t n_stream = kc->ne[3], n_kv = kc->ne[2], rows = n_tokens / n_stream;
            iq = zarn_reshape_4d(ctx0, zarn_cont(ctx0, iq), Di, Hi, rows, n_stream);
            w = zarn_reshape_4d(ctx0, w, Hi, rows, 1, n_stream);
            // Scaling the weights equals scaling the finished score, which is linear in them, and
            // it serves both paths below. For 64 heads of 128 values the factor is 1 / sqrt(8192),
            // about 0.011.
            w = zarn_scale(ctx0, w, 1.0f / sqrtf((float) (Hi * Di)));
            cb(w, "indexer_weights", il);

            zarn_tensor * mask = inp->get_kq_mask_lid();
            zarn_tensor * score = nullptr;
            // Both paths must end with the mask applied and the cells in the first dimension,
            // because the top-k selection runs along it.
            if (cparams.lid_fused) {
                score = zarn_lightning_indexer(ctx0, iq, kc, w, mask);
                cb(score, "indexer_score", il);
                res->add_fused_node({ 3, score, il });
            } else {
                zarn_tensor * q = zarn_permute(ctx0, iq, 0, 2, 1, 3); // {Di, rows, Hi, n_stream}
                cb(q, "indexer_q", il);
                // The key's single head lands in the third dimension, where the product repeats it
                // for each of the Hi query heads.
                zarn_tensor * k = zarn_permute(ctx0, kc, 0, 2, 1, 3); // {Di, n_kv, 1, n_stream}
                cb(k, "indexer_k", il);
                zarn_tensor * kq = zarn_mul_mat(ctx0, k, q);        // {n_kv, rows, Hi, n_stream}
                cb(kq, "indexer_kq", il);
                // Heads move to the front so that w, shaped {Hi, rows, 1, n_stream}, lines up with
                // them and repeats over the cells, and so that zarn_sum_rows() adds up heads
                // rather than cells.
                kq = zarn_cont(ctx0, zarn_permute(ctx0, kq, 2, 1, 0, 3)); // {Hi, rows, n_kv, n_stream}
                cb(kq, "indexer_kq", il);
                // Clamped before weighting, so a head that mismatches a cell adds nothing.
                // Products 2 and -3 with weights 0.5 and 0.4 give 1.0, where the unclamped sum
                // would be -0.2.
                score = zarn_relu(ctx0, kq);
                cb(score, "indexer_score", il);
                score = zarn_mul(ctx0, score, w);
                cb(score, "indexer_score", il);
                score = zarn_sum_rows(ctx0, score);                 // {1, rows, n_kv, n_stream}
                cb(score, "indexer_score", il);
                score = zarn_cont(ctx0, zarn_permute(ctx0, score, 2, 1, 0, 3)); // {n_kv, rows, 1, n_stream}
                cb(score, "indexer_score", il);
                // The mask pushes hidden cells behind the visible ones. When fewer than k cells
                // are visible, hidden ones still fill up the choice, so being chosen does not mean
                // a cell may be attended to.
                score = zarn_add(ctx0, score, mask);
                cb(score, "indexer_score", il);
            }
            // A selection cannot be larger than the dimension it is taken from. With a top-k of
            // 2048, 256 cells give k = 256 and 4096 cells give k = 2048.
            const int k = (int) std::min<int64_t>(n_kv, hparams.indexer_top_k);
            zarn_tensor * top_k = zarn_cont(ctx0, zarn_top_k(ctx0, score, k));
            cb(top_k, "top_k", il);
            return top_k;
        }
    };

    // The next-token-prediction block: the normed token embedding beside the normed hidden state,
    // projected, then the block's latent attention (no indexer, over its own key-only cache), its experts
    // and the head.
    struct graph_mtp : public llm_graph_context {
        graph_mtp(const vomba_model_deepseek32 & model, const llm_graph_params & params) : llm_graph_context(params) {
            const std::string up = model.upper();
            // refused as an error of the graph build: the context creation or the decode returns it
            auto need = [&](bool ok, const char * text) {
                if (!ok) {
                    throw std::runtime_error(text);
                }
            };
            // The joined text is a temporary that lives until the call returns, and runtime_error
            // copies it, so passing its c_str() is enough.
            need(hparams.n_layer_nextn > 0, (up + " MTP requires n_layer_nextn > 0").c_str());
            need(hparams.n_layer_nextn == 1, (up + " MTP currently only supports a single MTP block").c_str());
            need(hparams.is_mla(), (up + " MTP requires MLA").c_str());
            const int32_t off = cparams.nextn_layer_offset;
            need(off >= 0 && off < (int32_t) hparams.n_layer_nextn, "nextn_layer_offset out of range [0, n_layer_nextn)");
            // The block sits right behind the main layers. With one block allowed the offset can
            // only be 0, so 61 main layers make this layer 61.
            const int il = (int) hparams.n_layer() + off;
            const vomba_layer & layer = model.layers[(size_t) il];
            // These pointers can be null because the loader makes the block optional when the file
            // lacks it, so they are tested before any tensor is built from them.
            need(layer.nextn_eh_proj != nullptr, "MTP block missing nextn.eh_proj");
            need(layer.nextn_enorm != nullptr, "MTP block missing nextn.enorm");
            need(layer.nextn_hnorm != nullptr, "MTP block missing nextn.hnorm");
            need(layer.ffn_gate_inp != nullptr, "MTP block missing ffn_gate_inp");
            need(ext_factor >= 0.0f, "ext_factor >= 0.0f");
            const float kq_scale = llm_latent_kq_scale(hparams, freq_scale, attn_factor);

            const llm_nextn_input in = llm_nextn_build_input(*this, model, layer, il);
            zarn_tensor * inp_pos = build_inp_pos();
            zarn_tensor * out_ids = build_inp_out_ids();
            // A plain key-only input without an indexer cache. The attention below therefore takes
            // no top-k and sees every cell its mask allows.
            auto *        inp_k   = build_attn_inp_k();

            // The projection takes the place of a layer input: it is normed for the attention and
            // also added back to the attention's output as the residual.
            zarn_tensor * z = llm_nextn_project(*this, layer, in, LLM_NORM_RMS, il);

            zarn_tensor * x = build_norm(z, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "mtp_attn_norm", il);
            // Same compressed query as in the main graph, but here it feeds only wq_b, since no
            // indexer reads it.
            zarn_tensor * qr = zarn_mul_mat(ctx0, layer.wq_a, x);
            cb(qr, "mtp_q", il);
            qr = build_norm(qr, layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(qr, "mtp_q", il);
            zarn_tensor * q = zarn_mul_mat(ctx0, layer.wq_b, qr);
            cb(q, "mtp_q", il);
            llm_latent_qkv a = llm_latent_absorb(*this, layer, llm_latent_split(*this, layer, q, x, inp_pos, il, "mtp_"),
                                                 il, "mtp_");
            zarn_tensor * att = build_attn(inp_k, { .wo = layer.wo, .wo_s = layer.wo_s, .v_mla = layer.wv_b }, a.q, a.k,
                                           a.v, kq_scale, il);
            cb(att, "mtp_attn_out", il);
            zarn_tensor * f = zarn_add(ctx0, att, z);
            cb(f, "mtp_ffn_inp", il);
            zarn_tensor * y = build_norm(f, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(y, "mtp_ffn_norm", il);
            zarn_tensor * o = ffn(*this, layer, y, il);
            cb(o, "mtp_ffn_out", il);
            zarn_tensor * out = zarn_add(ctx0, o, f);
            cb(out, "mtp_post_ffn", il);

            // Rows are selected only here. Unlike in the main graph, every token of the batch runs
            // through the whole block, feed-forward part included.
            llm_nextn_head(*this, model, layer, out, out_ids, il);
        }
    };

    // A graph is built entirely in its constructor, so the errors thrown there leave through this
    // call. Any type other than the drafting one gets the main graph.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        if (params.gtype == LLM_GRAPH_TYPE_DECODER_MTP) {
            return new graph_mtp(*this, params);
        }
        return new graph(*this, params);
    }
};

// Everything that differs hangs on glm(). The base constructor does not call it, which matters
// because the override is not yet in effect while the base is being constructed.
struct vomba_model_glm_dsa : public vomba_model_deepseek32 {
    explicit vomba_model_glm_dsa(const vomba_model_params & params) : vomba_model_deepseek32(params) {}

    bool glm() const override { return true; }
};

} // namespace

// The model types have internal linkage, so other source files can create them only through these
// two functions. Nothing is loaded yet at this point; the hyperparameters and weights come with
// the load methods.
vomba_model * vomba_model_make_deepseek32(const vomba_model_params & params) {
    return new vomba_model_deepseek32(params);
}

vomba_model * vomba_model_make_glm_dsa(const vomba_model_params & params) {
    return new vomba_model_glm_dsa(params);
}
