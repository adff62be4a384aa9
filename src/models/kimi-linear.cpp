// "kimi-linear": delta-attention layers (the gated delta rule with one decay per key channel, fed by
// three short causal convolutions over the query, key and value projections) between latent-attention
// layers over a key-only cache; no rotation anywhere. Dense lead layers, then routed experts with a
// selection bias beside a shared expert.

#define ZARN_FILE "src/models/kimi-linear"
#include "delta-net-base.h"

#include "dense.h"
#include "latent-attn.h"
#include "moe.h"
#include "../vomba-impl.h"
#include "../vomba-memory-recurrent.h"
#include "../vomba-model-loader.h"

#include <cmath>
#include <stdexcept>

namespace {

// Loads the hyperparameters, checks them, creates the tensors and builds the graph, in that order.
// Each later step relies on the earlier one: the tensor shapes and the state views in the graph
// are computed from the checked widths without testing them again. A layer with 0 KV heads is a
// delta-attention layer with recurrent state, any other a latent-attention layer with a key-only
// cache.
struct vomba_model_kimi_linear : public vomba_model_base {
    explicit vomba_model_kimi_linear(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return -1; }

    // where the fused recurrence is not available, the chunked form adds nodes per chunk of tokens
    bool arch_large_graph() const override { return true; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_raw);
        ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_raw);
        ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
        ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
        ml.get_key(LLM_KV_KDA_HEAD_DIM, hp.n_embd_head_kda);
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            // This must be filled before check_widths, which skips the cache checks for recurrent
            // layers.
            hp.recurrent_layers[il] = hp.n_head_kv(il) == 0;
        }
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
        // A gating function that is still NONE after this call is refused at the end of
        // check_widths.
        llm_moe_gating(ml, hp, VOMBA_EXPERT_GATING_FUNC_TYPE_NONE);
        type = llm_size_by_layers(hp.n_layer(), { { 27, LLM_TYPE_48B_A3B } });
        // Last, because it reads the fields set above.
        check_widths(hp);
    }

    // What the views, the state rows and the key-only cache rows rely on: refused at load instead of
    // ending the process (or reading the wrong values) in the first graph.
    static void check_widths(const vomba_hparams & hp) {
        const uint32_t n_head = hp.n_head(0), d = hp.n_embd_head_kda;
        if (n_head == 0 || d == 0) {
            throw std::runtime_error(vomba_format("kimi-linear: %u heads of %u values, both must be positive", n_head, d));
        }
        // A convolution of width K carries K - 1 past columns per channel from one batch to the
        // next. Width 4 keeps 3; width 1 would keep none and leave the window views of the graph
        // empty.
        if (hp.ssm_d_conv < 2) {
            throw std::runtime_error(vomba_format("kimi-linear: convolution width %u, expected at least 2", hp.ssm_d_conv));
        }
        const uint32_t hk = hp.n_embd_head_k_mla(), r = hp.n_rot(0);
        if (hp.n_lora_kv == 0 || hp.n_embd_head_v_mla() == 0) {
            throw std::runtime_error(vomba_format("kimi-linear: latent rank %u and value head size %u must be positive",
                                                  hp.n_lora_kv, hp.n_embd_head_v_mla()));
        }
        // A latent head splits into r positional values and hk - r others, and the second part is
        // a size of attn_k_b. With hk = 128 and r = 32 it is 96; with r >= hk nothing would be
        // left for it.
        if (r == 0 || r >= hk) {
            throw std::runtime_error(
                vomba_format("n_embd_head_qk_nope >= 1: %u positional values for latent heads of %u", r, hk));
        }
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            // every layer's projections and states are sized by layer 0's head count
            if (hp.n_head(il) != n_head) {
                throw std::runtime_error(
                    vomba_format("kimi-linear: layer %u has %u heads, layer 0 %u", il, hp.n_head(il), n_head));
            }
            // Recurrent layers have no row in the key cache, so the check below does not concern
            // them.
            if (hp.is_recr(il)) {
                continue;
            }
            // the key-only cache holds one row of the latent and the positional key per token
            if (hp.n_head_kv(il) != 1 || hp.n_embd_head_k(il) != hp.n_lora_kv + r) {
                // For a latent rank of 512 and 32 positional values the one cached head must be
                // 544 wide, the same R + r that attn_kv_a_mqa produces per token.
                throw std::runtime_error(vomba_format(
                    "kimi-linear: layer %u caches %u heads of %u values, expected one head of n_lora_kv + n_rot = %u",
                    il, hp.n_head_kv(il), hp.n_embd_head_k(il), hp.n_lora_kv + r));
            }
        }
        // A model whose layers are all dense has no experts to check.
        if (hp.n_layer_dense_lead < hp.n_layer()) {
            llm_moe_check_experts(hp, "kimi-linear");
        }
        // This test stands outside the condition above, so it holds for a model with only dense
        // layers too.
        if (hp.expert_gating_func == VOMBA_EXPERT_GATING_FUNC_TYPE_NONE) {
            throw std::runtime_error("kimi-linear: expert gating function 0, expected 1-4");
        }
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, H = hp.n_head(0), d = hp.n_embd_head_kda, d_inner = d * H;
        const int64_t K = hp.ssm_d_conv, r = hp.n_rot(0), R = hp.n_lora_kv;
        const int64_t hk = hp.n_embd_head_k_mla(), hv = hp.n_embd_head_v_mla(), nope = hk - r;
        // The shared expert is as wide as its count times one expert: 2 shared of 1024 give 2048.
        // A count of 0 is taken as 1 so that the optional shared tensors are still looked up with
        // a non-zero size.
        const int64_t n_exp = hp.n_expert, f = hp.n_ff_exp, sh = f * std::max<int64_t>(hp.n_expert_shared, 1);
        const int64_t n_vocab = vocab.n_tokens();
        const int     opt = TENSOR_NOT_REQUIRED;
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        // Required, so tok_embd does not stand in for a file that has no output weight.
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            if (hp.is_recr(il)) {
                // the four-size form first, the three-size one then required
                auto conv = [&](llm_tensor t) {
                    // Both forms hold the same K * d_inner values, and causal_conv1d reshapes
                    // either to {K, d_inner}, so the graph need not know which one was found.
                    zarn_tensor * w = create_tensor(tn(t, "weight", i), { K, 1, d_inner, 1 }, opt);
                    return w != nullptr ? w : create_tensor(tn(t, "weight", i), { K, 1, d_inner }, 0);
                };
                layer.ssm_conv1d_q = conv(LLM_TENSOR_SSM_CONV1D_Q);
                layer.ssm_conv1d_k = conv(LLM_TENSOR_SSM_CONV1D_K);
                layer.ssm_conv1d_v = conv(LLM_TENSOR_SSM_CONV1D_V);
                create_tensor_qkv(layer, i, n_embd, d_inner, d_inner, d_inner, 0);
                // create_tensor_qkv can also come back with one fused tensor. The graph multiplies
                // by wq, wk and wv separately, once per convolution, so that form is refused here.
                if (layer.wqkv != nullptr) {
                    throw std::runtime_error(vomba_format(
                        "kimi-linear: layer %d has a fused attn_qkv; the delta attention reads attn_q, attn_k and attn_v", i));
                }
                // Two low-rank pairs, each going from n_embd down to d and up to d_inner: the f
                // pair yields the decay of each key channel, the g pair the gate on the output.
                layer.ssm_f_a  = create_tensor(tn(LLM_TENSOR_SSM_F_A, "weight", i), { n_embd, d }, 0);
                layer.ssm_f_b  = create_tensor(tn(LLM_TENSOR_SSM_F_B, "weight", i), { d, d_inner }, 0);
                layer.ssm_g_a  = create_tensor(tn(LLM_TENSOR_SSM_G_A, "weight", i), { n_embd, d }, 0);
                layer.ssm_g_b  = create_tensor(tn(LLM_TENSOR_SSM_G_B, "weight", i), { d, d_inner }, 0);
                layer.ssm_beta = create_tensor(tn(LLM_TENSOR_SSM_BETA, "weight", i), { n_embd, H }, 0);
                // Created without a "weight" suffix, and again in a longer or a shorter shape; the
                // graph reshapes it to {1, H, 1}, one factor per head.
                layer.ssm_a    = create_tensor(tn(LLM_TENSOR_SSM_A, i), { 1, H, 1, 1 }, opt);
                if (layer.ssm_a == nullptr) {
                    layer.ssm_a = create_tensor(tn(LLM_TENSOR_SSM_A, i), { 1, H }, 0);
                }
                // Only the bias of this tensor exists here: it is the offset added to the decay
                // before the softplus.
                layer.ssm_dt_b = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", i), { d_inner }, 0);
                // d values, not d_inner: all heads share one set of norm weights.
                layer.ssm_norm = create_tensor(tn(LLM_TENSOR_SSM_NORM, "weight", i), { d }, 0);
                layer.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { d_inner, n_embd }, 0);
            } else {
                layer.attn_kv_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", i), { R }, 0);
                layer.wq        = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", i), { n_embd, hk * H }, 0);
                layer.wkv_a_mqa = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", i), { n_embd, R + r }, 0);
                // Looked up only to be refused: finding it means that the file carries the key and
                // value expansions joined in one tensor.
                layer.wkv_b = create_tensor(tn(LLM_TENSOR_ATTN_KV_B, "weight", i), { R, H * (nope + hv) }, opt);
                if (layer.wkv_b != nullptr) {
                    // the expanded form needs a key/value cache; this model's memory keeps keys only
                    throw std::runtime_error(vomba_format(
                        "kimi-linear: layer %d has attn_kv_b; the key-only cache needs attn_k_b and attn_v_b", i));
                }
                // The sizes are laid out for the absorbed form. A matrix product runs over the
                // first size, so attn_k_b takes the nope part of a query to the latent rank R,
                // where it meets the cached latents directly, and attn_v_b expands latents to
                // values of size hv.
                layer.wk_b = create_tensor(tn(LLM_TENSOR_ATTN_K_B, "weight", i), { nope, R, H }, 0);
                layer.wv_b = create_tensor(tn(LLM_TENSOR_ATTN_V_B, "weight", i), { R, hv, H }, 0);
                layer.wo   = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { hv * H, n_embd }, 0);
            }
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            // With a dense lead of 1 only layer 0 takes this branch. It creates no router tensor,
            // and a null ffn_gate_inp is what makes the graph choose the dense feed-forward.
            if (il < hp.n_layer_dense_lead) {
                const int64_t n_ff = hp.n_ff(0);
                layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
                layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
                layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
                continue;
            }
            layer.ffn_gate_inp   = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_exp }, 0);
            layer.ffn_gate_exps  = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, f, n_exp }, 0);
            layer.ffn_up_exps    = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, f, n_exp }, 0);
            layer.ffn_down_exps  = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { f, n_embd, n_exp }, 0);
            layer.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, sh }, opt);
            layer.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, sh }, opt);
            layer.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { sh, n_embd }, opt);
            // Required, unlike the shared expert above, because the graph always asks for the
            // selection bias.
            layer.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { n_exp }, 0);
        }
    }

    struct graph : public llm_build_delta_net_base {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_build_delta_net_base(params) {
            zarn_tensor * inpL = build_inp_embd(model.tok_embd);
            cb(inpL, "model.embed_tokens", -1);
            llm_graph_input_mem_hybrid_k * inp = build_inp_mem_hybrid_k();
            zarn_tensor * out_ids = build_inp_out_ids();
            ZARN_ASSERT(ubatch.n_seqs != 0);
            ZARN_ASSERT(ubatch.equal_seqs());
            // The delta-attention layers reshape the flat token axis to n_seq_tokens by n_seqs,
            // which needs sequences of equal length: 12 tokens as 3 sequences of 4, for example.
            ZARN_ASSERT(ubatch.n_tokens == ubatch.n_seq_tokens * ubatch.n_seqs);
            // Scaled by the full latent head size, positional values included, not by the width of
            // the cache row.
            const float kq_scale = 1.0f / sqrtf((float) hparams.n_embd_head_k_mla());
            for (int il = 0; il < n_layer; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];
                zarn_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "attn_norm", il);
                // Puts the normalised input into the graph now, ahead of the state writes that
                // build_kda expands.
                zarn_build_forward_expand(gf, cur);
                if (hparams.is_recr((uint32_t) il)) {
                    cur = build_kda(inp->get_recr(), cur, layer, il);
                } else {
                    cur = llm_latent_attn_absorbed(*this, layer, cur, nullptr, nullptr, inp->get_attn(), kq_scale, il);
                    cb(cur, "mla_out", il);
                }
                // Rows are dropped only after the mixer: build_kda needs every token of the batch
                // for its reshapes and its state, while the feed-forward works on each token by
                // itself.
                build_output_rows(il, out_ids, { &cur, &inpL });
                zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
                cb(ffn_inp, "ffn_inp", il);
                cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
                if (layer.ffn_gate_inp == nullptr) {
                    cur = build_ffn(cur, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down },
                                    LLM_FFN_SILU, LLM_FFN_PAR, il);
                } else {
                    cur = build_moe_block(layer, cur, il,
                                          { .norm_w     = true,
                                            .w_scale    = hparams.expert_weights_scale,
                                            .gating     = (vomba_expert_gating_func_type) hparams.expert_gating_func,
                                            .probs_bias = true,
                                            .shared     = LLM_MOE_SHARED_PLAIN });
                }
                cb(cur, "ffn_out", il);
                // The sum with the control vector applied is what the next layer reads.
                cur = build_cvec(zarn_add(ctx0, cur, ffn_inp), il);
                cb(cur, "l_out", il);
                inpL = cur;
            }
            build_head(model, inpL);
        }

        // One of the three convolutions: the part-p window of each gathered row, then the projection
        // of cur; the last K - 1 columns written back at the part's offset. [d, n_head, T, n_seqs].
        zarn_tensor * causal_conv1d(llm_graph_input_rs * inp, zarn_tensor * r_all, zarn_tensor * windows, int64_t p,
                                    zarn_tensor * cur, zarn_tensor * w_proj, zarn_tensor * w_conv) const {
            const vomba_memory_recurrent_context * mctx = inp->mctx;
            const int64_t  K = hparams.ssm_d_conv, d = hparams.n_embd_head_kda, H = hparams.n_head(0), d_inner = d * H;
            const int64_t  T = ubatch.n_seq_tokens, n_seqs = ubatch.n_seqs;
            const uint32_t head = mctx->get_head();
            const size_t   es   = zarn_element_size(windows);
            // Values that one convolution keeps per sequence. A state row holds the q, k and v
            // parts one after another: for K = 4 and d_inner = 8 each takes 24 values, and they
            // start at 0, 24 and 48.
            const int64_t  part = (K - 1) * d_inner;
            zarn_tensor * window = zarn_view_3d(ctx0, windows, K - 1, d_inner, n_seqs, (size_t) (K - 1) * es,
                                                windows->nb[1], (size_t) (p * part) * es);
            // The tokens of a sequence must lie next to each other in the batch for this split
            // into T by n_seqs to be right.
            zarn_tensor * x = zarn_reshape_3d(ctx0, zarn_mul_mat(ctx0, w_proj, cur), d_inner, T, n_seqs);
            // The transpose makes time the innermost axis, so the concatenation puts the K - 1
            // remembered columns in front of the T new ones.
            zarn_tensor * conv_x = zarn_concat(ctx0, window, zarn_transpose(ctx0, x), 0); // [K - 1 + T, d_inner, n_seqs]

            const int64_t n_r = hparams.n_embd_r();
            const size_t  er  = zarn_element_size(r_all);
            // Skipping T of the K - 1 + T columns leaves the last K - 1. With K = 4 and T = 2
            // there are 5 columns, and 2, 3 and 4 are kept: the newest old one and both new ones.
            // A batch shorter than the window thus still carries older columns on.
            zarn_tensor * last = zarn_view_3d(ctx0, conv_x, K - 1, d_inner, n_seqs, conv_x->nb[1], conv_x->nb[2],
                                              (size_t) T * zarn_element_size(conv_x));
            // The rows written are the n_seqs cells from head on, each n_r values long; p * part
            // selects this convolution's share so that the three writes do not overlap.
            zarn_tensor * dst = zarn_view_3d(ctx0, r_all, K - 1, d_inner, n_seqs, (size_t) (K - 1) * er,
                                             (size_t) n_r * er, ((size_t) head * (size_t) n_r + (size_t) (p * part)) * er);
            // No later node uses the copy, so it has to be added to the graph explicitly;
            // otherwise the state would not be updated.
            zarn_build_forward_expand(gf, zarn_cpy(ctx0, last, dst));

            // K - 1 + T columns under a kernel of width K give exactly T outputs, each computed
            // from its own token and the K - 1 before it.
            zarn_tensor * y = zarn_ssm_conv(ctx0, conv_x, zarn_reshape_2d(ctx0, w_conv, K, d_inner));
            return zarn_reshape_4d(ctx0, zarn_silu(ctx0, y), d, H, T, n_seqs);
        }

        // Runs the three convolutions, derives decay, step size and gate from the same normalised
        // input cur, applies the recurrence, then normalises, gates and projects its result. The
        // convolution windows live in the r state of the layer and the recurrence in its s state;
        // both are updated by nodes of this graph.
        zarn_tensor * build_kda(llm_graph_input_rs * inp, zarn_tensor * cur, const vomba_layer & layer, int il) const {
            const vomba_memory_recurrent_context * mctx = inp->mctx;
            const int64_t d = hparams.n_embd_head_kda, H = hparams.n_head(0), d_inner = d * H;
            const int64_t T = ubatch.n_seq_tokens, n_seqs = ubatch.n_seqs;
            zarn_tensor * r_all = mctx->get_r_l(il);
            // The rows are gathered once and shared; each convolution cuts its own part out of
            // them.
            zarn_tensor * windows = build_rs(inp, r_all, (int32_t) hparams.n_embd_r(), (int32_t) n_seqs);
            cb(windows, "conv_states_all", il);
            // The part numbers 0, 1 and 2 fix where each window lies in the state row. They serve
            // both reading and writing, so each projection must keep its own number.
            zarn_tensor * q = causal_conv1d(inp, r_all, windows, 0, cur, layer.wq, layer.ssm_conv1d_q);
            zarn_tensor * k = causal_conv1d(inp, r_all, windows, 1, cur, layer.wk, layer.ssm_conv1d_k);
            zarn_tensor * v = causal_conv1d(inp, r_all, windows, 2, cur, layer.wv, layer.ssm_conv1d_v);

            // one log-decay per key channel, head and token
            zarn_tensor * g1 = zarn_mul_mat(ctx0, layer.ssm_f_b, zarn_mul_mat(ctx0, layer.ssm_f_a, cur));
            cb(g1, "g1 f_b(f_a(cur))", il);
            // The softplus makes the value positive whatever the projection gives; the factor of
            // the head in ssm_a then sets its scale and sign.
            g1 = zarn_softplus(ctx0, zarn_add(ctx0, g1, layer.ssm_dt_b));
            g1 = zarn_mul(ctx0, zarn_reshape_3d(ctx0, g1, d, H, n_tokens), zarn_reshape_3d(ctx0, layer.ssm_a, 1, H, 1));
            cb(g1, "kda_g1", il);
            zarn_tensor * g = zarn_reshape_4d(ctx0, g1, d, H, T, n_seqs);

            zarn_tensor * beta = zarn_reshape_4d(ctx0, zarn_mul_mat(ctx0, layer.ssm_beta, cur), 1, H, T, n_seqs);
            cb(beta, "kda_beta", il);
            // One value between 0 and 1 per head and token, in contrast to the decay, which has
            // one per key channel.
            beta = zarn_sigmoid(ctx0, beta);

            // Queries and keys are brought to unit length per head and token; the values keep
            // their magnitude. The RMS norm's epsilon also bounds the divisor here.
            q = zarn_l2_norm(ctx0, q, hparams.f_norm_rms_eps);
            k = zarn_l2_norm(ctx0, k, hparams.f_norm_rms_eps);
            zarn_tensor * out = build_recurrent_attn(inp, mctx->get_s_l(il), q, k, v, g, beta, il);
            // Made contiguous because the reshape to {d, H, n_tokens} below requires it.
            out = zarn_cont(ctx0, out);

            zarn_tensor * g2 = zarn_mul_mat(ctx0, layer.ssm_g_b, zarn_mul_mat(ctx0, layer.ssm_g_a, cur));
            cb(g2, "g2 g_b(g_a(cur_2d))", il);
            g2 = zarn_reshape_3d(ctx0, g2, d, H, n_tokens);
            // Each head is normalised by itself over its d values, before the gate; normalising
            // after it would largely undo a gate that scales a whole head.
            out = build_norm(zarn_reshape_3d(ctx0, out, d, H, n_tokens), layer.ssm_norm, nullptr, LLM_NORM_RMS, il);
            cb(out, "kda_normed", il);
            // The sigmoid gate weighs every channel between 0 and 1, then the heads are joined to
            // d_inner, the input size of wo.
            out = zarn_reshape_2d(ctx0, zarn_mul(ctx0, out, zarn_sigmoid(ctx0, g2)), d_inner, n_tokens);
            out = zarn_mul_mat(ctx0, layer.wo, out);
            cb(out, "kda_out", il);
            return out;
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // The graph only reads the model, so one loaded model can serve any number of graphs; the
        // caller owns each.
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_kimi_linear(const vomba_model_params & params) {
    return new vomba_model_kimi_linear(params);
}
