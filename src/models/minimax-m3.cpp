// Pre-norm decoder with Q/K-normed grouped-query attention, dense lead layers and routed experts beside
// shared ones. Expert layers attend block-sparsely: a small indexer scores the cache in blocks of cells,
// each key/value head keeps its best blocks plus those nearest the query, and attention runs over those.

#define ZARN_FILE "src/models/minimax-m3"
#include "models.h"

#include "dense.h"
#include "moe.h"

#include "../vomba-impl.h"
#include "../vomba-kv-cache.h"
#include "../vomba-model-loader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

// The bias that makes each query's own block and the local blocks before it win the block choice.
class llm_graph_input_msa_local : public llm_graph_input_i {
  public:
    // Keeps the block size, the number of local blocks and the block count of the graph it is made
    // for. The bias tensor is attached by the graph afterwards, which is why set_input tolerates a
    // null one.
    llm_graph_input_msa_local(const vomba_kv_cache_context * mctx, uint32_t blk, uint32_t nl, int64_t n_blocks)
        : blk(blk), nl(nl), n_blocks(n_blocks), mctx(mctx) {}

    // Fills one row of n_blocks values per token: zero everywhere, 1e30 at the local blocks. With
    // blk 128, nl 2 and position 300, b is 2, so blocks 2 and 1 are raised; for token 3 and 4
    // blocks per row these are v[14] and v[13].
    void set_input(const vomba_ubatch * ubatch) override {
        if (bias == nullptr || ubatch->pos == nullptr) {
            return;
        }
        const int64_t n = ubatch->n_tokens;
        std::vector<float> v((size_t) (n_blocks * n), 0.0f);
        for (int64_t i = 0; i < n; ++i) {
            // The block number comes from the token's position. The test for zero only guards the
            // division, as loading refuses a block size of 0.
            const int64_t b = blk == 0 ? 0 : (int64_t) ubatch->pos[i] / (int64_t) blk;
            if (b < 0) {
                continue;
            }
            // Stops at block 0 for early tokens. The cast comes before the subtraction, so nl of 0
            // gives -1 and the loop below raises nothing, where unsigned arithmetic would wrap
            // round.
            const int64_t n_local = std::min<int64_t>(b, (int64_t) nl - 1);
            for (int64_t j = 0; j <= n_local; ++j) {
                // A block past the cells now in view is skipped; without the test the write would
                // land in the next token's row or beyond the vector.
                if (b - j < n_blocks) {
                    // Large enough to swamp a real score, yet finite: added to a block whose cells
                    // are all masked, at -inf, it still gives -inf, so the bias cannot bring
                    // masked cells back.
                    v[(size_t) (i * n_blocks + b - j)] = 1e30f;
                }
            }
        }
        zarn_backend_tensor_set(bias, v.data(), 0, v.size() * sizeof(float));
    }

    // The graph can be kept if the token count and the number of cells match the shapes built into
    // it. 1024 cells fit 8 blocks of 128; once the view grows to 1280 the block count would be 10,
    // and a new graph is needed. The context pointer is refreshed first, because the cell count
    // must come from the new batch.
    bool can_reuse(const llm_graph_params & params) override {
        mctx = static_cast<const vomba_kv_cache_context *>(params.mctx);
        return bias != nullptr && bias->ne[1] == (int64_t) params.ubatch.n_tokens &&
               n_blocks * (int64_t) blk == (int64_t) mctx->get_n_kv();
    }

    zarn_tensor * bias = nullptr; // f32 [n_blocks, n_tokens]
    uint32_t      blk;
    uint32_t      nl;
    int64_t       n_blocks;

  private:
    const vomba_kv_cache_context * mctx;
};

// Both flags are process-wide and atomic. exchange returns the old value, so each warning is
// logged by the first graph that meets its condition, even when several contexts build at once.
std::atomic<bool> g_warned_no_fa{ false };
std::atomic<bool> g_warned_unified{ false };

// The three fields below are copies of the checked indexer values. The graph takes this concrete
// type rather than the base so that it can read them.
struct vomba_model_minimax_m3 : public vomba_model_base {
    explicit vomba_model_minimax_m3(const vomba_model_params & params) : vomba_model_base(params) {}

    uint32_t blk     = 0;
    uint32_t top_k   = 0;
    uint32_t n_local = 0;

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NEOX; }

    // Reads the keys and refuses combinations the sparse attention cannot work with, so that its
    // shapes divide evenly later on. The copies in blk, top_k and n_local are made after the
    // checks have passed.
    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
        uint32_t gating = 0;
        ml.get_key(LLM_KV_EXPERT_GATING_FUNC, gating);
        // the routed block takes only kinds 1-4: other values would end the first graph build
        if (gating < VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX || gating > VOMBA_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS) {
            throw std::runtime_error(vomba_format("invalid expert gating function %u, expected 1-4", gating));
        }
        hp.expert_gating_func = gating;
        ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
        ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
        ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
        ml.get_key(LLM_KV_ATTENTION_INDEXER_BLOCK_SIZE, hp.indexer_block_size);
        ml.get_key(LLM_KV_ATTENTION_INDEXER_LOCAL_BLOCKS, hp.indexer_local_blocks);
        // build_msa stores the indexer's keys beside K and V and reads back those of earlier
        // tokens, so the cache has to hold them.
        hp.indexer_keys_cached = true;
        if (hp.n_layer_dense_lead > hp.n_layer()) {
            throw std::runtime_error(vomba_format("leading_dense_block_count %u exceeds the %u layers",
                                                  hp.n_layer_dense_lead, hp.n_layer()));
        }
        // With nothing but dense lead layers there are no routers, and the expert counts need no
        // check.
        if (hp.n_layer_dense_lead < hp.n_layer()) {
            llm_moe_check_experts(hp, "MINIMAX_M3");
        }
        // what the block choice needs, refused here rather than in the first graph build
        if (hp.indexer_n_head != hp.n_head_kv(0)) {
            throw std::runtime_error(vomba_format("indexer.head_count %u must equal the %u KV heads",
                                                  hp.indexer_n_head, hp.n_head_kv(0)));
        }
        // the indexer's heads rotate like Q
        if (hp.indexer_head_size < hp.n_rot(0)) {
            throw std::runtime_error(vomba_format("indexer.key_length %u is narrower than the %u rotated values",
                                                  hp.indexer_head_size, hp.n_rot(0)));
        }
        const uint32_t b = hp.indexer_block_size;
        if (b == 0) {
            throw std::runtime_error("indexer.block_size must be > 0");
        }
        // the cache's padding (256 cells) and the trained context must be whole blocks
        if (256 % b != 0 || hp.n_ctx_train % b != 0) {
            throw std::runtime_error(vomba_format("indexer.block_size %u must divide the cache padding 256 and "
                                                  "the context length %u", b, hp.n_ctx_train));
        }
        // For a context of 8192 and blocks of 128 the limit is 64. Fewer blocks may be in view at
        // run time; build_msa lowers the count then.
        if (hp.indexer_top_k == 0 || hp.indexer_top_k > hp.n_ctx_train / b) {
            throw std::runtime_error(vomba_format("indexer.top_k %u must be 1 to the %u blocks of the context",
                                                  hp.indexer_top_k, hp.n_ctx_train / b));
        }
        // All local blocks get the same huge bias, in which their own scores vanish, so they rank
        // as equals. They are all kept only if there are at least as many places as local blocks.
        if (hp.indexer_local_blocks > hp.indexer_top_k) {
            throw std::runtime_error(vomba_format("indexer.local_blocks %u exceeds top_k %u: the local blocks would "
                                                  "tie for the places", hp.indexer_local_blocks, hp.indexer_top_k));
        }
        blk     = hp.indexer_block_size;
        top_k   = hp.indexer_top_k;
        n_local = hp.indexer_local_blocks;
        type = llm_size_by_layers(hp.n_layer(), { { 60, LLM_TYPE_428B_A23B } });
        llm_dense_check_heads(hp, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, n_expert = hp.n_expert;
        const int64_t d = hp.n_embd_head_k(0), H = hp.n_head(0), n_ff = hp.n_ff(0);
        // The shared experts are stored as one feed-forward of their joint width: 2 shared experts
        // of 3072 make w_s 6144.
        const int64_t w_e = hp.n_ff_exp, w_s = hp.n_ff_exp * hp.n_expert_shared;
        const int64_t Ih = hp.indexer_n_head, Id = hp.indexer_head_size;
        llm_dense_global_tensors(*this, false);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            create_tensor_qkv(layer, i, n_embd, H * d, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0), 0);
            layer.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { H * d, n_embd }, 0);
            layer.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { d }, 0);
            layer.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { d }, 0);
            layer.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            // Lead layers get a dense block and nothing else. Their ffn_gate_inp and indexer
            // tensors stay unset, and the graph relies on that: it tests the first and uses full
            // attention for these layers.
            if (il < hp.n_layer_dense_lead) {
                layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
                layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
                layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
                continue;
            }
            layer.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, 0);
            layer.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { n_expert }, 0);
            layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, w_e, n_expert }, 0);
            layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { w_e, n_embd, n_expert }, 0);
            layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, w_e, n_expert }, 0);
            layer.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, w_s }, 0);
            layer.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { w_s, n_embd }, 0);
            layer.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, w_s }, 0);
            layer.indexer_q_proj = create_tensor(tn(LLM_TENSOR_INDEXER_Q_PROJ, "weight", i), { n_embd, Ih * Id }, 0);
            // Queries get one projection per indexer head, keys a single one that all those heads
            // share. With 4 heads of 128 the query matrix is 512 wide and the key matrix 128.
            layer.indexer_k_proj = create_tensor(tn(LLM_TENSOR_INDEXER_K_PROJ, "weight", i), { n_embd, Id }, 0);
            layer.indexer_q_norm = create_tensor(tn(LLM_TENSOR_INDEXER_Q_NORM, "weight", i), { Id }, 0);
            layer.indexer_k_norm = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "weight", i), { Id }, 0);
        }
    }

    struct graph : public llm_graph_context {
        const vomba_model_minimax_m3 & m;

        // Prepares what the sparse layers share, namely the widened mask, the local bias and the
        // block counts, once per graph, then runs the layers. Each layer picks full or sparse
        // attention and dense or routed feed-forward.
        graph(const vomba_model_minimax_m3 & model, const llm_graph_params & params)
            : llm_graph_context(params), m(model) {
            const int64_t d = hparams.n_embd_head_k(0);
            ZARN_ASSERT(hparams.n_embd_head_v(0) == d && "n_embd_head == hparams.n_embd_head_k()");
            zarn_tensor * inpL    = build_inp_embd(model.tok_embd);
            zarn_tensor * inp_pos = build_inp_pos();
            auto *        inp     = build_attn_inp_kv();

            const bool unified_many = cparams.kv_unified && cparams.n_seq_max > 1;
            // The sparse path needs the F16 mask and untransposed V of flash attention, and one
            // cache stream per sequence. When either is lacking, all layers fall back to full
            // attention, which needs no indexer.
            const bool msa = cparams.flash_attn && !unified_many;
            if (!cparams.flash_attn) {
                if (!g_warned_no_fa.exchange(true)) {
                    VOMBA_LOG_WARN("%s: flash attention disabled; MSA requires it -> running DENSE attention (output "
                                   "may be degraded). Enable flash attention for MSA.\n", "graph");
                }
            } else if (unified_many) {
                if (!g_warned_unified.exchange(true)) {
                    VOMBA_LOG_WARN("%s: unified KV cache with n_seq_max > 1; MSA needs per-sequence streams -> running "
                                   "DENSE attention. Output may be degraded. Drop --kv-unified to enable MSA.\n", "graph");
                }
            }

            msa_state st;
            if (msa) {
                zarn_tensor * mask = inp->get_kq_mask();
                ZARN_ASSERT(mask->type == ZARN_TYPE_F16 && "MSA requires the FA (f16) mask");
                // The mask gives the shapes: cells in view, tokens per stream and streams. The
                // tokens of the batch lie stream after stream, so 8 tokens over 2 streams mean tps
                // 4, and stream 1 starts at token 4.
                st.n_kv = mask->ne[0];
                st.tps  = mask->ne[1];
                st.ns   = mask->ne[3];
                ZARN_ASSERT(st.tps * st.ns == n_tokens && "n_tps*ns == n_tokens");
                ZARN_ASSERT(st.n_kv % (int64_t) model.blk == 0 &&
                            "MSA: KV/mask n_kv must be a multiple of indexer.block_size (128)");
                st.n_blocks = st.n_kv / model.blk;
                // The scores are F32 and the mask is added to them, so one widened copy is made
                // here for all layers.
                st.mask_f32 = zarn_cast(ctx0, mask, ZARN_TYPE_F32);
                auto local  = std::make_unique<llm_graph_input_msa_local>(inp->mctx, model.blk, model.n_local, st.n_blocks);
                // The input object is handed to the result, which keeps it for filling and reuse;
                // the tensor pointer is copied to st.local first because the object is moved away.
                local->bias = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, st.n_blocks, n_tokens);
                zarn_set_input(local->bias);
                st.local = local->bias;
                res->add_input(std::move(local));
                // One token per stream, as in plain generation, lets build_msa gather the chosen
                // cells instead of masking all the others.
                st.single = st.tps == 1;
            }
            zarn_tensor * out_ids = build_inp_out_ids();

            const int64_t H = hparams.n_head(0), Hkv = hparams.n_head_kv(0);
            const float kq_scale = 1.0f / sqrtf((float) d);
            for (int il = 0; il < (int) hparams.n_layer(); ++il) {
                const vomba_layer & layer = model.layers[il];
                zarn_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "attn_norm", il);
                auto [Q, K, V] = build_qkv(layer, cur, d, H, Hkv, il);
                Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                cb(Q, "Qcur_normed", il);
                K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                cb(K, "Kcur_normed", il);
                Q = rope(Q, inp_pos, il);
                K = rope(K, inp_pos, il);
                cb(Q, "Qcur", il);
                cb(K, "Kcur", il);
                cb(V, "Vcur", il);

                zarn_tensor * o = nullptr;
                // Lead layers attend fully even when the sparse path is on, as they have no
                // indexer.
                if (!msa || il < (int) hparams.n_layer_dense_lead) {
                    o = build_attn(inp, { .wo = layer.wo }, Q, K, V, kq_scale, il);
                } else {
                    o = build_msa(layer, inp, st, cur, inp_pos, Q, K, V, kq_scale, il);
                }
                // In the last layer the rows without output are dropped after attention, once
                // their keys and values are on the way to the cache. Attention output and residual
                // are cut alike, since they are added next.
                if (il == (int) hparams.n_layer() - 1 && out_ids != nullptr) {
                    o    = zarn_get_rows(ctx0, o, out_ids);
                    inpL = zarn_get_rows(ctx0, inpL, out_ids);
                }
                zarn_tensor * f = zarn_add(ctx0, o, inpL);
                cb(f, "ffn_inp", il);
                cur = build_norm(f, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
                // Null for the lead layers, whose loading stops before the router.
                if (layer.ffn_gate_inp == nullptr) {
                    cur = build_ffn(cur, llm_layer_ffn_weights(layer), LLM_FFN_SWIGLU_OAI_MOE, LLM_FFN_PAR, il);
                    cb(cur, "ffn_out", il);
                } else {
                    zarn_tensor * moe = build_moe_block(
                        layer, cur, il,
                        { .act        = LLM_FFN_SWIGLU_OAI_MOE,
                          .norm_w     = hparams.expert_weights_norm,
                          .w_scale    = hparams.expert_weights_scale,
                          .gating     = (vomba_expert_gating_func_type) hparams.expert_gating_func,
                          .probs_bias = true });
                    cb(moe, "ffn_moe_out", il);
                    // The shared experts read the same normed input as the routed ones and are
                    // added unweighted, whatever the router chose.
                    zarn_tensor * sh = build_ffn(cur,
                                                 { .up = layer.ffn_up_shexp, .gate = layer.ffn_gate_shexp,
                                                   .down = layer.ffn_down_shexp },
                                                 LLM_FFN_SWIGLU_OAI_MOE, LLM_FFN_PAR, il);
                    cb(sh, "ffn_shexp", il);
                    cur = zarn_add(ctx0, moe, sh);
                    cb(cur, "ffn_out", il);
                }
                cur = build_cvec(zarn_add(ctx0, cur, f), il);
                cb(cur, "l_out", il);
                inpL = cur;
            }

            zarn_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "result_norm", -1);
            res->t_embd = cur;
            cur = build_lora_mm(model.output, cur);
            cb(cur, "result_output", -1);
            res->t_logits = cur;
            zarn_build_forward_expand(gf, cur);
        }

        // Values common to the sparse layers of one graph. The layers read them and must not write
        // into these tensors, because the next layer uses them again.
        struct msa_state {
            int64_t       n_kv = 0, tps = 0, ns = 0, n_blocks = 0;
            zarn_tensor * mask_f32 = nullptr; // [n_kv, tps, 1, ns]
            zarn_tensor * local    = nullptr; // [n_blocks, n_tokens]
            bool          single   = false;
        };

        // Used for Q and K as well as for the indexer's queries and keys, so that all of them turn
        // by the same rule for a given layer.
        zarn_tensor * rope(zarn_tensor * x, zarn_tensor * pos, int il) const {
            const float fb = m.get_rope_freq_base(cparams.rope_freq_base, il);
            const float fs = m.get_rope_freq_scale(cparams.rope_freq_scale, il);
            return zarn_rope_ext(ctx0, x, pos, nullptr, (int) hparams.n_rot(il), ZARN_ROPE_TYPE_NEOX, n_ctx_orig, fb, fs,
                                 ext_factor, attn_factor, beta_fast, beta_slow);
        }

        // Grouped flash attention: each key/value head's C query heads against that head's cells.
        zarn_tensor * build_attn_msa_fa(zarn_tensor * q, zarn_tensor * k, zarn_tensor * v, zarn_tensor * mask, int64_t C,
                                        float scale, int il) const {
            // Gp counts the groups along the last dimension of k: key/value heads times streams
            // when cells were gathered, key/value heads alone in the per-stream loop. R is what
            // remains, the queries per group. With 32 heads, C 4, 10 tokens and Gp 8, R is 320 /
            // 32, which is 10.
            const int64_t d = q->ne[0], HQ = q->ne[1], T = q->ne[2], Gp = k->ne[3];
            const int64_t R = HQ * T / (C * Gp);
            ZARN_ASSERT(Gp * C * R == HQ * T && "Gp*C*R == HQ*T");
            ZARN_ASSERT(mask->type == ZARN_TYPE_F16 && "mask->type == ZARN_TYPE_F16");
            // The view steps by nb[1] alone, so heads and tokens must lie without gaps; the
            // per-stream caller makes its slice contiguous for this reason. Query heads that share
            // a key/value head are neighbours, hence C is the inner dimension.
            q = zarn_view_4d(ctx0, q, d, C, Gp, R, q->nb[1], q->nb[1] * C, q->nb[1] * C * Gp, 0);
            q = zarn_permute(ctx0, q, 0, 2, 3, 1); // {d, R, C, Gp}
            // k and v have one head per group, which the C query heads share. The groups sit in
            // the batch dimension, so each one can have its own cells and mask.
            zarn_tensor * o = zarn_flash_attn_ext(ctx0, q, k, v, mask, scale, hparams.f_max_alibi_bias, 0.0f);
            zarn_flash_attn_ext_set_prec(o, ZARN_PREC_F32);
            cb(o, "msa_fattn", il);
            // {d, C, R, Gp} back to the query's order {d, C, Gp, R}
            o = zarn_cont(ctx0, zarn_permute(ctx0, o, 0, 1, 3, 2));
            return zarn_reshape_2d(ctx0, o, HQ * d, T);
        }

        // Scores all cells with the indexer, chooses kk blocks per key/value head and attends to
        // those. New indexer keys, K and V are stored before the cache is read, so a token can
        // also find itself. The result has one row per token in batch order, like that of
        // build_attn.
        zarn_tensor * build_msa(const vomba_layer & layer, llm_graph_input_attn_kv * inp, const msa_state & st,
                                zarn_tensor * cur, zarn_tensor * inp_pos, zarn_tensor * Q, zarn_tensor * K,
                                zarn_tensor * V, float kq_scale, int il) const {
            const int64_t d = hparams.n_embd_head_k(0), H = hparams.n_head(0), Hkv = hparams.n_head_kv(0);
            const int64_t Ih = hparams.indexer_n_head, Id = hparams.indexer_head_size, T = n_tokens;
            const int64_t C = H / Hkv, blk = m.blk;
            // Early on there may be fewer blocks in view than top_k: 512 cells in blocks of 128
            // offer 4, so a top_k of 16 becomes 4.
            const int64_t kk = std::min<int64_t>(m.top_k, st.n_blocks);
            const auto * kv = inp->mctx;

            zarn_tensor * iq = zarn_reshape_3d(ctx0, build_lora_mm(layer.indexer_q_proj, cur), Id, Ih, T);
            zarn_tensor * ik = zarn_reshape_3d(ctx0, build_lora_mm(layer.indexer_k_proj, cur), Id, 1, T);
            iq = rope(build_norm(iq, layer.indexer_q_norm, nullptr, LLM_NORM_RMS, il), inp_pos, il);
            ik = rope(build_norm(ik, layer.indexer_k_norm, nullptr, LLM_NORM_RMS, il), inp_pos, il);
            cb(iq, "msa_iq", il);
            cb(ik, "msa_ik", il);
            // Added to the graph at once so that the write comes before the read of get_k_idx. The
            // same cell indices as for K are used, which keeps block scores and keys about the
            // same cells.
            zarn_build_forward_expand(gf, kv->cpy_k_idx(ctx0, ik, inp->get_k_idxs(), il));
            zarn_tensor * IK = kv->get_k_idx(ctx0, il); // {Id, 1, n_kv, ns}

            // Where the cache uses rotated K or V, the new rows must be rotated before they are
            // stored. Q follows K, which leaves their products unchanged; V is turned back after
            // attention.
            if (inp->self_k_rot != nullptr) {
                Q = build_rotate(Q, inp->self_k_rot);
                K = build_rotate(K, inp->self_k_rot);
            }
            if (inp->self_v_rot != nullptr) {
                V = build_rotate(V, inp->self_v_rot);
            }
            // The three go into the graph together ahead of the cache writes, so their order does
            // not depend on which later node asks for them first.
            zarn_build_forward_expand(gf, Q);
            zarn_build_forward_expand(gf, K);
            zarn_build_forward_expand(gf, V);
            zarn_build_forward_expand(gf, kv->cpy_k(ctx0, K, inp->get_k_idxs(), il));
            zarn_build_forward_expand(gf, kv->cpy_v(ctx0, V, inp->get_v_idxs(), il));
            zarn_tensor * Kc = kv->get_k(ctx0, il); // {d, Hkv, n_kv, ns}
            zarn_tensor * Vc = kv->get_v(ctx0, il);
            // Rows of V are fetched and viewed as whole heads below, which a transposed V does not
            // allow.
            ZARN_ASSERT(Vc->nb[1] < Vc->nb[2] && "MSA assumes v_trans=false (FA on)");
            ZARN_ASSERT(Kc->ne[1] == Ih && "MSA: one indexer head per GQA group");
            ZARN_ASSERT(Kc->ne[3] == st.ns && "k->ne[3] == ns");

            const int64_t n_kv = st.n_kv, nb = st.n_blocks, ns = st.ns, tps = st.tps;
            zarn_tensor * o = nullptr;
            if (st.single) {
                // one query per stream: gather the chosen blocks' cells of each head
                zarn_tensor * ikv = zarn_view_3d(ctx0, IK, Id, n_kv, ns, IK->nb[2], IK->nb[3], 0);
                zarn_tensor * sc = zarn_mul_mat(ctx0, ikv, zarn_reshape_3d(ctx0, iq, Id, Ih, ns));
                zarn_mul_mat_set_prec(sc, ZARN_PREC_F32);
                sc = zarn_reshape_4d(ctx0, sc, n_kv, Ih, 1, ns);
                // Masked cells drop to -inf before pooling; otherwise a cell that the query must
                // not see could win a place for its block.
                sc = zarn_add_inplace(ctx0, sc, st.mask_f32);
                // A block scores as its best cell. The window and step are both blk wide, so 1024
                // scores become 8 for blocks of 128.
                zarn_tensor * bs = zarn_pool_2d(ctx0, sc, ZARN_OP_POOL_MAX, (int) blk, 1, (int) blk, 1, 0.0f, 0.0f);
                cb(bs, "msa_bs", il);
                bs = zarn_add(ctx0, bs, zarn_reshape_4d(ctx0, st.local, nb, 1, 1, ns));
                zarn_tensor * top = zarn_top_k(ctx0, bs, (int) kk); // {kk, Ih, 1, ns}

                // cell = top blk + j, K/V row = cell Hkv + h
                zarn_tensor * base = zarn_scale(ctx0, zarn_cast(ctx0, top, ZARN_TYPE_F32), (float) blk);
                base = zarn_repeat_4d(ctx0, zarn_reshape_4d(ctx0, base, 1, kk, Ih, ns), blk, kk, Ih, ns);
                zarn_tensor * cell = zarn_add(ctx0, base, zarn_reshape_4d(ctx0, zarn_arange(ctx0, 0.0f, (float) blk, 1.0f),
                                                                         blk, 1, 1, 1));
                zarn_tensor * heads = zarn_reshape_4d(ctx0, zarn_arange(ctx0, 0.0f, (float) Ih, 1.0f), 1, 1, Ih, 1);
                zarn_tensor * row = zarn_add(ctx0, zarn_scale(ctx0, cell, (float) Hkv), heads);
                const int64_t n_sel = blk * kk * Ih;
                zarn_tensor * cell_i = zarn_reshape_2d(ctx0, zarn_cast(ctx0, cell, ZARN_TYPE_I32), n_sel, ns);
                zarn_tensor * row_i  = zarn_reshape_2d(ctx0, zarn_cast(ctx0, row, ZARN_TYPE_I32), n_sel, ns);

                // Fetches the selected rows as one long list and folds them into a batch of Ih *
                // ns groups. Fetched rows come out as F32 and are cast to the cache's type, or to
                // F16 if that type is quantized.
                auto gather = [&](zarn_tensor * c) {
                    zarn_tensor * rows = zarn_view_3d(ctx0, c, d, Hkv * n_kv, ns, c->nb[1], c->nb[3], 0);
                    zarn_tensor * g = zarn_get_rows(ctx0, rows, row_i); // {d, n_sel, ns}
                    g = zarn_reshape_4d(ctx0, g, d, kk * blk, 1, Ih * ns);
                    const zarn_type t = zarn_is_quantized(c->type) ? ZARN_TYPE_F16 : c->type;
                    return t == g->type ? g : zarn_cast(ctx0, g, t);
                };
                zarn_tensor * ks = gather(Kc);
                zarn_tensor * vs = gather(Vc);
                // The mask is fetched with the same cells in the same order as K and V, so the
                // order of the blocks in top does not matter. It is still needed: a chosen block
                // may hold empty or future cells, and a block with nothing visible can fill a
                // spare place.
                zarn_tensor * mrows = zarn_view_3d(ctx0, st.mask_f32, 1, n_kv, ns, st.mask_f32->nb[0], st.mask_f32->nb[3], 0);
                zarn_tensor * ms = zarn_get_rows(ctx0, mrows, cell_i);
                ms = zarn_cast(ctx0, zarn_reshape_4d(ctx0, ms, kk * blk, 1, 1, Ih * ns), ZARN_TYPE_F16);
                o = build_attn_msa_fa(Q, ks, vs, ms, C, kq_scale, il);
            } else {
                // With several queries per stream each would need its own copy of the cells, so
                // here the whole cache row stays in place and the choice is expressed as a mask.
                // Streams are handled in turn and joined along the token dimension.
                for (int64_t s = 0; s < ns; ++s) {
                    zarn_tensor * iq_s = zarn_view_2d(ctx0, iq, Id, Ih * tps, iq->nb[1], s * tps * iq->nb[2]);
                    zarn_tensor * ik_s = zarn_view_2d(ctx0, IK, Id, n_kv, IK->nb[2], s * IK->nb[3]);
                    zarn_tensor * sc = zarn_mul_mat(ctx0, ik_s, iq_s); // {n_kv, Ih tps}
                    zarn_mul_mat_set_prec(sc, ZARN_PREC_F32);
                    sc = zarn_reshape_3d(ctx0, sc, n_kv, Ih, tps);
                    // The mask has no head dimension. The view puts a 1 there, so the same row is
                    // applied to the scores of all indexer heads.
                    zarn_tensor * m_s = zarn_view_3d(ctx0, st.mask_f32, n_kv, 1, tps, st.mask_f32->nb[1],
                                                     st.mask_f32->nb[1], s * st.mask_f32->nb[3]);
                    sc = zarn_add_inplace(ctx0, sc, m_s);
                    zarn_tensor * bs = zarn_pool_2d(ctx0, sc, ZARN_OP_POOL_MAX, (int) blk, 1, (int) blk, 1, 0.0f, 0.0f);
                    cb(bs, "msa_bs", il);
                    zarn_tensor * loc = zarn_view_3d(ctx0, st.local, nb, 1, tps, st.local->nb[1], st.local->nb[1],
                                                     s * tps * st.local->nb[1]);
                    bs = zarn_add(ctx0, bs, loc);
                    cb(bs, "msa_bsf", il);
                    zarn_tensor * top = zarn_top_k(ctx0, bs, (int) kk); // {kk, Ih, tps}

                    // -inf everywhere, 0 at the chosen blocks
                    zarn_tensor * bm = zarn_fill(ctx0, bs, -1e30f);
                    // Multiplying the indices by zero is a way to get a tensor of zeros in the
                    // shape of the selection, ready to be written at those blocks.
                    zarn_tensor * zero = zarn_scale(ctx0, zarn_cast(ctx0, top, ZARN_TYPE_F32), 0.0f);
                    bm = zarn_set_rows(ctx0, zarn_reshape_3d(ctx0, bm, 1, nb, Ih * tps),
                                       zarn_reshape_3d(ctx0, zero, 1, kk, Ih * tps), zarn_reshape_2d(ctx0, top, kk, Ih * tps));
                    bm = zarn_cont(ctx0, zarn_permute(ctx0, zarn_reshape_3d(ctx0, bm, nb, Ih, tps), 0, 2, 1, 3));
                    cb(bm, "msa_block_mask", il); // {nb, tps, Ih}
                    // Each block value is repeated for its blk cells: with blocks of 2, the row 0,
                    // -inf, 0 becomes 0, 0, -inf, -inf, 0, 0.
                    bm = zarn_repeat_4d(ctx0, zarn_reshape_4d(ctx0, bm, 1, nb, tps, Ih), blk, nb, tps, Ih);
                    bm = zarn_reshape_3d(ctx0, bm, n_kv, tps, Ih);
                    // Adding the ordinary mask closes the cells inside chosen blocks that the
                    // query may not see; a cell stays open when both masks hold 0.
                    bm = zarn_add_inplace(ctx0, bm, zarn_reshape_3d(ctx0, zarn_cont(ctx0, m_s), n_kv, tps, 1));
                    bm = zarn_cast(ctx0, zarn_reshape_4d(ctx0, bm, n_kv, tps, 1, Ih), ZARN_TYPE_F16);
                    cb(bm, "msa_mask4", il);

                    zarn_tensor * q_s = zarn_view_3d(ctx0, Q, d, H, tps, Q->nb[1], Q->nb[2], s * tps * Q->nb[2]);
                    zarn_tensor * k_s = zarn_view_3d(ctx0, Kc, d, Hkv, n_kv, Kc->nb[1], Kc->nb[2], s * Kc->nb[3]);
                    zarn_tensor * v_s = zarn_view_3d(ctx0, Vc, d, Hkv, n_kv, Vc->nb[1], Vc->nb[2], s * Vc->nb[3]);
                    // The key/value head moves to the last dimension, where build_attn_msa_fa
                    // expects its groups, and a single head is left in its place.
                    k_s = zarn_permute(ctx0, k_s, 0, 3, 1, 2); // {d, n_kv, 1, Hkv}
                    v_s = zarn_permute(ctx0, v_s, 0, 3, 1, 2);
                    zarn_tensor * o_s = build_attn_msa_fa(zarn_cont(ctx0, q_s), k_s, v_s, bm, C, kq_scale, il);
                    // Appended in stream order, which is the order of the tokens in the batch, so
                    // the rows match the residual again.
                    o = o == nullptr ? o_s : zarn_concat(ctx0, o, o_s, 1);
                }
            }
            // Undoes the rotation of V in the attention output. It must precede wo, which was
            // trained on unrotated values.
            if (inp->self_v_rot != nullptr) {
                o = build_rotate(o, inp->self_v_rot);
            }
            cb(o, "kqv_out", il);
            if (layer.wo != nullptr) {
                o = build_lora_mm(layer.wo, o);
            }
            return o;
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

// Returns a new model that the caller takes over. Its indexer fields are 0 until load_arch_hparams
// has run.
vomba_model * vomba_model_make_minimax_m3(const vomba_model_params & params) {
    return new vomba_model_minimax_m3(params);
}
