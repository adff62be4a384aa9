// Expert decoder over hyper-connection residual streams and compressed attention: one key head that
// doubles as values, a low-rank query, the last channels of every head rotated, sinks; each layer's
// keys kept raw in a window and, by its compression ratio, compressed per block of 4 (selected per
// query by a lightning indexer) or 128; routed experts by sqrt(softplus), the first layers by token id.

#define ZARN_FILE "src/models/deepseek4"
#include "models.h"

#include "compressed-kv.h"
#include "hyper-connections.h"
#include "moe.h"

#include "../vomba-context.h"
#include "../vomba-impl.h"
#include "../vomba-kv-cache-dsv4.h"
#include "../vomba-kv-cache-iswa.h"
#include "../vomba-model-loader.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// Turns a broken precondition into an exception that the caller of a graph constructor can catch.
// The text passed becomes the whole error message, so it has to name the condition by itself.
void dsv4_require(bool ok, const char * what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// The methods depend on each other in order: load_arch_hparams fills and checks the sizes,
// load_arch_tensors uses them as tensor shapes, arch_check_loaded reads the loaded tables back,
// and build_arch_graph then relies on those checks. The nested graph types repeat few of them, so
// a relaxed check here has to be followed through the graph code too.
struct vomba_model_deepseek4 : public vomba_model_base {
    explicit vomba_model_deepseek4(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    // The main graph publishes its streams as t_embd_nextn when the context asks for them, and
    // graph_mtp takes them in again as its hidden state.
    bool arch_has_nextn_state() const override { return true; }

    // the unfused stream mixes and the compressor steps record dozens of nodes per weight
    bool arch_large_graph() const override { return true; }

    // The main graph casts its memory context to vomba_kv_cache_dsv4_context and throws when it
    // gets another kind, so this layout and that cast have to stay in step.
    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        t.layout = vomba_memory_traits::LAYOUT_COMPRESSED;
        return t;
    }

    // Order matters here: vomba_dsv4_load_layer_keys sets n_swa, which the ratio check compares
    // against, and n_layer_nextn may be set back to 0 further down, before the tensors are
    // created.
    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        ml.get_key(LLM_KV_NEXTN_PREDICT_LAYERS, hp.n_layer_nextn, false);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        vomba_dsv4_load_layer_keys(ml, hp);
        ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
        ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
        ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
        ml.get_key(LLM_KV_ATTENTION_COMPRESS_ROPE_FREQ_BASE, hp.compress_rope_freq_base);
        ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
        ml.get_key(LLM_KV_HASH_LAYER_COUNT, hp.dsv4_hash_layer_count);
        std::vector<int32_t> ratios;
        ml.get_arr(LLM_KV_ATTENTION_COMPRESS_RATIOS, ratios, true);
        // Extra ratios at the end are ignored, but a short list is refused, because the loop below
        // reads one for each block, prediction blocks included.
        if (ratios.size() < hp.n_layer_all) {
            throw std::runtime_error("DeepSeek-V4 compress_ratios is shorter than block_count");
        }
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            hp.compress_ratios[il] = (uint32_t) ratios[il];
            // a block still being filled is seen only through the window
            if (ratios[il] > 0 && (uint32_t) ratios[il] > hp.n_swa) {
                throw std::runtime_error(vomba_format("DeepSeek-V4 layer %u has compression ratio %d, larger than the "
                                                      "sliding window %u", il, ratios[il], hp.n_swa));
            }
        }
        uint32_t gating = 0;
        ml.get_key(LLM_KV_EXPERT_GATING_FUNC, gating);
        // ffn() passes this scoring function as a constant and does not look at the stored value,
        // so a model with another one would be routed and weighted by the wrong formula.
        if (gating != VOMBA_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS) {
            throw std::runtime_error("DeepSeek-V4 loader currently expects sqrtsoftplus MoE scoring");
        }
        hp.expert_gating_func = gating;
        // the mixing blocks are built for four streams; a file of another count cannot run
        if (hp.dsv4_hc_mult != 4) {
            throw std::runtime_error(vomba_format("DeepSeek-V4 hyper_connection.count is %u; the streams need 4",
                                                  hp.dsv4_hc_mult));
        }
        if (hp.hc_sinkhorn_iterations == 0) {
            throw std::runtime_error("DeepSeek-V4 hyper_connection.sinkhorn_iterations must be at least 1");
        }
        // Probes the first block after the main ones: with 44 blocks and 1 prediction block it
        // looks for blk.43.nextn.eh_proj.weight. When that tensor is absent, the model counts as
        // having no prediction block. The comparison with n_layer_all keeps the unsigned
        // subtraction from wrapping; a count that is too large goes on to the throw below.
        if (hp.n_layer_nextn > 0 && hp.n_layer_nextn < hp.n_layer_all &&
            ml.get_tensor_meta(("blk." + std::to_string(hp.n_layer_all - hp.n_layer_nextn) + ".nextn.eh_proj.weight").c_str()) ==
                nullptr) {
            hp.n_layer_nextn = 0;
        }
        if (hp.n_layer_nextn >= hp.n_layer_all) {
            throw std::runtime_error("n_layer_nextn must be < block_count");
        }
        // The state handed to the prediction block is the four streams side by side, not their
        // mix, so a row is 4 * n_embd wide: 16384 for an n_embd of 4096. graph_mtp checks its
        // input width against the same product.
        hp.n_embd_out_raw = hp.dsv4_hc_mult * hp.n_embd;
        hp.swa_type = VOMBA_SWA_TYPE_STANDARD;
        hp.set_swa_pattern(0);
        // Overrides whatever the pattern call left, so that each block, prediction blocks
        // included, keeps its raw keys in the sliding window.
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            hp.swa_layers[il] = 1;
        }
        // The attention passes the same tensor as keys and as values, so a head has a single width
        // for both.
        const uint32_t d = hp.n_embd_head_k(0);
        if (d != hp.n_embd_head_v(0)) {
            throw std::runtime_error("n_embd_head == n_embd_head_v");
        }
        // grouped_output cuts the H heads into groups of H / G whole heads, 64 heads in 8 groups
        // giving 8 each. The zero test comes first because the modulus would divide by zero.
        if (hp.output_group_count == 0 || hp.n_head(0) % hp.output_group_count != 0) {
            throw std::runtime_error("n_head % n_groups == 0");
        }
        // Channels are rotated in pairs, hence the even count, and rope_tail starts its view at
        // channel d - n_rot, which must not be negative. A count of 0 is accepted and leaves the
        // heads unrotated.
        if (hp.n_rot(0) > d || hp.n_rot(0) % 2 != 0) {
            throw std::runtime_error(vomba_format("invalid n_rot: %u for heads of %u", hp.n_rot(0), d));
        }
        // The indexer's queries pass through rope_tail with the same n_rot as the attention heads,
        // so an indexer head needs at least that many channels.
        if (hp.indexer_head_size < hp.n_rot(0)) {
            throw std::runtime_error("n_embd_indexer_head >= n_embd_indexer_head_rope");
        }
        type = LLM_TYPE_UNKNOWN;
    }

    // Creates the tensors with shapes worked out from the hyperparameters. The graph code reshapes
    // several of them on the assumption of these exact shapes, wo_a and the expert table above
    // all, so a shape changed here has to be changed there as well.
    void load_arch_tensors(vomba_model_loader & ml) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        // With hc = 4, mix is 4 * 6 = 24: the mixing function of each sublayer maps the four
        // flattened streams, 4 * D inputs, to 24 numbers. The output head's function takes the
        // same input and gives just 4, one per stream.
        const int64_t D = hp.n_embd, d = hp.n_embd_head_k(0), H = hp.n_head(0), hc = hp.dsv4_hc_mult, mix = hc * (hc + 2);
        const int64_t q_rank = hp.n_lora_q, G = hp.output_group_count, o_rank = hp.output_lora_rank;
        const int64_t Ih = hp.indexer_n_head, Id = hp.indexer_head_size, E = hp.n_expert, F = hp.n_ff_exp;
        const int64_t F_sh = F * hp.n_expert_shared, n_vocab = vocab.n_tokens();
        const uint32_t n_main = hp.n_layer();
        llm_moe_check_experts(hp, "DeepSeek-V4");
        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { D, n_vocab }, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { D }, 0);
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { D, n_vocab }, 0);
        output_hc_fn    = create_tensor(tn(LLM_TENSOR_OUTPUT_HC_FN, "weight"), { hc * D, hc }, 0);
        output_hc_base  = create_tensor(tn(LLM_TENSOR_OUTPUT_HC_BASE, "weight"), { hc }, 0);
        output_hc_scale = create_tensor(tn(LLM_TENSOR_OUTPUT_HC_SCALE, "weight"), { 1 }, 0);
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            // Blocks from n_main on belong to the next-token prediction. Unless the loader was
            // asked for them, their tensors are flagged as unused. A tensor added to this loop has
            // to pass f as well, or a model whose prediction block is not wanted would still have
            // to load it.
            const int f = il >= n_main ? (ml.load_mtp ? 0 : TENSOR_UNUSED) : 0;
            const uint32_t r = hp.compress_ratios[il];
            layer.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { D }, f);
            layer.attn_sinks    = create_tensor(tn(LLM_TENSOR_ATTN_SINKS, "weight", i), { H }, f);
            layer.wq_a          = create_tensor(tn(LLM_TENSOR_ATTN_Q_A, "weight", i), { D, q_rank }, f);
            layer.attn_q_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", i), { q_rank }, f);
            layer.wq_b          = create_tensor(tn(LLM_TENSOR_ATTN_Q_B, "weight", i), { q_rank, H * d }, f);
            // The projection yields a single head of width d, not H of them. All H query heads
            // attend to that one head, which keeps a cached row at d values per token.
            layer.wkv           = create_tensor(tn(LLM_TENSOR_ATTN_KV, "weight", i), { D, d }, f);
            layer.attn_kv_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", i), { d }, f);
            // Holds G matrices of {H * d / G, o_rank} one after the other in a single tensor;
            // grouped_output reshapes it to three dimensions and applies one to each group.
            layer.wo_a          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT_A, "weight", i), { H * d / G, G * o_rank }, f);
            layer.wo_b          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT_B, "weight", i), { G * o_rank, D }, f);
            layer.hc_attn_fn    = create_tensor(tn(LLM_TENSOR_HC_ATTN_FN, "weight", i), { hc * D, mix }, f);
            layer.hc_attn_base  = create_tensor(tn(LLM_TENSOR_HC_ATTN_BASE, "weight", i), { mix }, f);
            layer.hc_attn_scale = create_tensor(tn(LLM_TENSOR_HC_ATTN_SCALE, "weight", i), { 3 }, f);
            layer.hc_ffn_fn     = create_tensor(tn(LLM_TENSOR_HC_FFN_FN, "weight", i), { hc * D, mix }, f);
            layer.hc_ffn_base   = create_tensor(tn(LLM_TENSOR_HC_FFN_BASE, "weight", i), { mix }, f);
            layer.hc_ffn_scale  = create_tensor(tn(LLM_TENSOR_HC_FFN_SCALE, "weight", i), { 3 }, f);
            // attention() has branches for 4 and 128 alone. Any other nonzero ratio would get no
            // compressor there and would silently lose what has left the window.
            if (r != 0 && r != 4 && r != 128) {
                throw std::runtime_error("DeepSeek-V4 loader only supports compression ratios 0, 4, and 128");
            }
            if (r != 0) {
                // Blocks of 4 are compressed with overlap, which takes two parts of width d per
                // token, so the projections are twice as wide. With d = 128, a ratio of 4 gives W
                // = 256 and a ratio of 128 gives W = 128. comp_ape has one row of W for each of
                // the r places in a block.
                const int64_t W = r == 4 ? 2 * d : d;
                layer.comp_kv   = create_tensor(tn(LLM_TENSOR_ATTN_COMPRESSOR_KV, "weight", i), { D, W }, f);
                layer.comp_gate = create_tensor(tn(LLM_TENSOR_ATTN_COMPRESSOR_GATE, "weight", i), { D, W }, f);
                layer.comp_ape  = create_tensor(tn(LLM_TENSOR_ATTN_COMPRESSOR_APE, "weight", i), { W, r }, f);
                layer.comp_norm = create_tensor(tn(LLM_TENSOR_ATTN_COMPRESSOR_NORM, "weight", i), { d }, f);
            }
            // The indexer has its own compressor, with the same doubled layout but the narrower
            // head width Id. Its query projection starts from q_rank and not from D, because it
            // reuses the low-rank query that the attention has already computed.
            if (r == 4) {
                layer.idx_proj      = create_tensor(tn(LLM_TENSOR_INDEXER_PROJ, "weight", i), { D, Ih }, f);
                layer.idx_q_b       = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", i), { q_rank, Ih * Id }, f);
                layer.idx_comp_kv   = create_tensor(tn(LLM_TENSOR_INDEXER_COMPRESSOR_KV, "weight", i), { D, 2 * Id }, f);
                layer.idx_comp_gate = create_tensor(tn(LLM_TENSOR_INDEXER_COMPRESSOR_GATE, "weight", i), { D, 2 * Id }, f);
                layer.idx_comp_ape  = create_tensor(tn(LLM_TENSOR_INDEXER_COMPRESSOR_APE, "weight", i), { 2 * Id, 4 }, f);
                layer.idx_comp_norm = create_tensor(tn(LLM_TENSOR_INDEXER_COMPRESSOR_NORM, "weight", i), { Id }, f);
            }
            layer.ffn_gate_inp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { D, E }, f);
            // A layer gets either the table or the selection bias. ffn() tells the two kinds apart
            // by whether the table pointer is null, so the pointer must stay null in score-routed
            // layers. The table has one row of n_expert_used expert ids per vocabulary entry.
            if (il < hp.dsv4_hash_layer_count) {
                layer.ffn_gate_tid2eid = create_tensor(tn(LLM_TENSOR_FFN_GATE_TID2EID, "weight", i),
                                                       { (int64_t) hp.n_expert_used, n_vocab }, f);
            } else {
                layer.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { E }, f);
            }
            layer.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { D }, f);
            layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { D, F, E }, f);
            layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { F, D, E }, f);
            layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { D, F, E }, f);
            layer.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { D, F_sh }, f);
            layer.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { F_sh, D }, f);
            layer.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { D, F_sh }, f);
            if (il >= n_main) {
                layer.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", i), { 2 * D, D }, f);
                layer.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", i), { D }, f);
                layer.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", i), { D }, f);
                // These last three tensors may be absent: graph_mtp then falls back to the main
                // model's token embedding, output matrix and output norm.
                layer.nextn_embed_tokens = create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", i), { D, n_vocab },
                                                         f | TENSOR_NOT_REQUIRED);
                layer.nextn_shared_head_head = create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", i),
                                                             { D, n_vocab }, f | TENSOR_NOT_REQUIRED);
                layer.nextn_shared_head_norm = create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", i), { D },
                                                             f | TENSOR_NOT_REQUIRED);
            }
        }
    }

    // The tokens' ids index the hash layers' expert table: each id must name experts of the layer.
    void arch_check_loaded() const override {
        for (uint32_t il = 0; il < hparams.n_layer() && il < hparams.dsv4_hash_layer_count; ++il) {
            const zarn_tensor * t = layers[il].ffn_gate_tid2eid;
            if (t == nullptr) {
                continue;
            }
            // Has to come before the read below, which sizes its buffer and its byte count for
            // 32-bit integers; another element type would be misread.
            if (t->type != ZARN_TYPE_I32) {
                throw std::runtime_error(vomba_format("blk.%u.ffn_gate_tid2eid holds %s values, expected i32", il,
                                                      zarn_type_name(t->type)));
            }
            std::vector<int32_t> ids((size_t) zarn_nelements(t));
            zarn_backend_tensor_get(t, ids.data(), 0, ids.size() * sizeof(int32_t));
            for (size_t k = 0; k < ids.size(); ++k) {
                // Valid ids run from 0 to n_expert - 1. The ids go into the graph as expert
                // indices with no further check, so a bad one has to be caught here, where the
                // layer and the place in the table can still be reported.
                if (ids[k] < 0 || ids[k] >= (int32_t) hparams.n_expert) {
                    throw std::runtime_error(vomba_format("blk.%u.ffn_gate_tid2eid[%zu] = %d names no expert of %u", il, k,
                                                          ids[k], hparams.n_expert));
                }
            }
        }
    }

    // Holds the building blocks that the three graphs share. The two-argument constructor builds
    // the whole main graph; the one with the extra unnamed int builds nothing and lets a derived
    // type assemble its own. In the derived graphs mem_ctx and inp stay null, so these must use
    // attention_k_iswa and not attention or compress, which read both pointers.
    struct graph : public llm_graph_context {
        const vomba_model & model;
        const vomba_kv_cache_dsv4_context * mem_ctx = nullptr;
        // Points into an object owned by the graph result once add_input has taken it, so it must
        // not be deleted here.
        llm_graph_input_dsv4 * inp = nullptr;

        // Uncompressed layers rotate with the context's base frequency and leave the scaling
        // fields at their defaults. Compressed layers have a base of their own and take the
        // context extension settings. Queries, raw keys and compressed entries of one layer have
        // to use the same result, or their rotated channels no longer compare.
        vomba_dsv4_rope_params rope_of(uint32_t ratio) const {
            vomba_dsv4_rope_params r;
            r.n_rot = (int) hparams.n_rot(0);
            r.mode  = rope_type;
            if (ratio == 0) {
                r.freq_base = cparams.rope_freq_base;
                return r;
            }
            r.freq_base   = hparams.compress_rope_freq_base;
            r.freq_scale  = freq_scale;
            r.ext_factor  = ext_factor;
            r.beta_fast   = beta_fast;
            r.beta_slow   = beta_slow;
            r.n_ctx_orig  = n_ctx_orig;
            // The inverse of YaRN's usual magnitude factor. With freq_scale = 1/16 it is 1 / (1 +
            // 0.1 * 2.77), about 0.78; without extension it is 1.
            r.attn_factor = ext_factor == 0.0f ? 1.0f : 1.0f / (1.0f + 0.1f * logf(1.0f / freq_scale));
            return r;
        }

        // the last n_rot channels of x {w, heads, T} rotated at the positions (back: the other way)
        zarn_tensor * rope_tail(zarn_tensor * x, zarn_tensor * pos, const vomba_dsv4_rope_params & r, bool back) const {
            // Expects one position per entry of the third dimension. The channels in front of the
            // tail carry no position at all, so their part of a dot product does not depend on
            // distance.
            const int64_t w = x->ne[0], nr = r.n_rot;
            if (nr == 0) {
                return x;
            }
            // The view keeps the strides of the full-width tensor, so it is copied into a dense
            // one before the rotation. With w = 128 and nr = 64 it starts at channel 64, which is
            // byte 256 for 32-bit floats.
            zarn_tensor * pe = zarn_cont(ctx0, zarn_view_3d(ctx0, x, nr, x->ne[1], x->ne[2], x->nb[1], x->nb[2],
                                                            (size_t) (w - nr) * zarn_element_size(x)));
            pe = back ? zarn_rope_ext_back(ctx0, pe, pos, nullptr, (int) nr, r.mode, r.n_ctx_orig, r.freq_base, r.freq_scale,
                                           r.ext_factor, r.attn_factor, r.beta_fast, r.beta_slow)
                      : zarn_rope_ext(ctx0, pe, pos, nullptr, (int) nr, r.mode, r.n_ctx_orig, r.freq_base, r.freq_scale,
                                      r.ext_factor, r.attn_factor, r.beta_fast, r.beta_slow);
            // With the whole head rotated there is no front part, and the view below would have
            // zero width.
            if (nr == w) {
                return pe;
            }
            zarn_tensor * nope = zarn_cont(ctx0, zarn_view_3d(ctx0, x, w - nr, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0));
            return zarn_concat(ctx0, nope, pe, 0);
        }

        // rows of x of the matrix's width times the matrix (the rotation is its own inverse)
        zarn_tensor * rotate(zarn_tensor * x, zarn_tensor * rot) const {
            // A null matrix means that the cache uses no rotation, and x passes through untouched.
            // Otherwise queries and keys are multiplied by the same matrix, which leaves their dot
            // products as they were. The attention's result is a sum of rotated values, so it
            // needs one more pass through here to undo the rotation.
            if (rot == nullptr) {
                return x;
            }
            const int64_t n = rot->ne[0];
            // The row width comes from the matrix, not from x. With x {128, 64, T} and a matrix of
            // 128 this makes 64 * T rows; a head wider than the matrix is rotated piece by piece.
            // The element count must divide evenly by n.
            zarn_tensor * rows = zarn_reshape_2d(ctx0, zarn_cont(ctx0, x), n, zarn_nelements(x) / n);
            zarn_tensor * r = zarn_mul_mat(ctx0, rot, rows);
            zarn_mul_mat_set_hint(r, 1);
            return zarn_reshape_4d(ctx0, r, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
        }

        // the first n cells of the micro-batch's streams of a compressed cache's layer, {w, 1, n, streams}
        zarn_tensor * comp_keys(const vomba_kv_cache * cache, int il, int64_t n, int64_t n_stream) const {
            zarn_tensor * k = cache->get_k_storage(il);
            // A cache with one stream is read from its start. Otherwise the view begins at the
            // stream of the micro-batch's sequence and covers n_stream consecutive ones, so those
            // streams have to lie next to each other.
            const int64_t s0 = cache->get_n_stream() < 2 ? 0 : vomba_dsv4_read_seq(ubatch);
            ZARN_ASSERT(n <= k->ne[1]);
            zarn_tensor * v = zarn_view_4d(ctx0, k, k->ne[0], 1, n, n_stream, k->nb[1], k->nb[1], k->nb[2],
                                           (size_t) s0 * k->nb[2]);
            // The caller joins these rows to raw keys that are cast to the same type, whatever
            // type the cache stores.
            return zarn_cast(ctx0, v, ZARN_TYPE_F32);
        }

        // Projects the tokens to the values and the gate scores of one compressor and hands both
        // to the step that updates the partial blocks and the cache. It serves the attention's
        // entries (width d) and the indexer's (width Id) alike. The callers drop the returned
        // tensor and later read the cache storage directly, so in the graph this step has to be
        // recorded before those reads.
        zarn_tensor * compress(const vomba_layer & layer, const vomba_dsv4_comp_tensors & in, const vomba_dsv4_comp_state & st,
                               const vomba_kv_cache * cache, zarn_tensor * kvw, zarn_tensor * gate, zarn_tensor * ape,
                               zarn_tensor * norm, uint32_t ratio, int64_t d, zarn_tensor * cur, const char * prefix, int il) {
            (void) layer;
            zarn_tensor * kv = build_lora_mm(kvw, cur);
            cb(kv, (std::string(prefix) + "_state_kv").c_str(), il);
            zarn_tensor * score = build_lora_mm(gate, cur);
            cb(score, (std::string(prefix) + "_state_score").c_str(), il);
            vomba_dsv4_compress_args a;
            a.ratio   = ratio;
            a.overlap = ratio == 4;
            a.d       = d;
            a.rms_eps = norm_rms_eps;
            a.ape     = ape;
            a.norm    = norm;
            a.rope    = rope_of(ratio);
            const std::string p(prefix);
            a.cb      = [this, p, il](zarn_tensor * t, const char * name) { cb(t, (p + "_" + name).c_str(), il); };
            zarn_tensor * k = cache->get_k_storage(il);
            // Lays the cells of all streams out as one list of rows: with 1000 cells per stream,
            // cell 5 of stream 2 is row 2005. The row numbers that the step writes to have to
            // count in the same way.
            zarn_tensor * rows = zarn_view_2d(ctx0, k, k->ne[0], k->ne[1] * k->ne[2], k->nb[1], 0);
            return vomba_dsv4_compress_step(ctx0, gf, in, st, rows, kv, score, a, il);
        }

        // routed experts (by token id in hash layers, else by score with the selection bias) beside the
        // shared expert
        zarn_tensor * ffn(const vomba_layer & layer, zarn_tensor * f, int il, const char * prefix) const {
            const std::string p(prefix);
            zarn_tensor * selected = nullptr;
            // The table decides the routing. In a hash layer the experts depend on the token's id
            // alone, so a batch of plain embeddings has nothing to look up and is refused.
            if (layer.ffn_gate_tid2eid != nullptr) {
                dsv4_require(res->t_inp_tokens != nullptr && ubatch.token != nullptr,
                             "deepseek4 hash-routed layers route by token ids");
                selected = zarn_get_rows(ctx0, layer.ffn_gate_tid2eid, res->t_inp_tokens);
            }
            // The gate goes in for both kinds of layer. The selection bias is left out when the
            // ids are given, because it has a say only in which experts are picked.
            zarn_tensor * moe = build_moe_ffn(f,
                                              { .gate_inp    = layer.ffn_gate_inp,
                                                .up_exps     = layer.ffn_up_exps,
                                                .gate_exps   = layer.ffn_gate_exps,
                                                .down_exps   = layer.ffn_down_exps,
                                                .exp_probs_b = selected != nullptr ? nullptr : layer.ffn_exp_probs_b },
                                              { .n_expert = n_expert, .n_expert_used = (int64_t) hparams.n_expert_used,
                                                .type_op = LLM_FFN_SILU, .norm_w = hparams.expert_weights_norm,
                                                .w_scale = hparams.expert_weights_scale,
                                                .gating_op = VOMBA_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS,
                                                .selected_experts = selected },
                                              il);
            cb(moe, (p + "ffn_moe_out").c_str(), il);
            zarn_tensor * sh = build_ffn(f, { .up = layer.ffn_up_shexp, .gate = layer.ffn_gate_shexp, .down = layer.ffn_down_shexp },
                                         LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(sh, (p + "ffn_shexp").c_str(), il);
            zarn_tensor * o = zarn_add(ctx0, moe, sh);
            cb(o, (p + "ffn_out").c_str(), il);
            return o;
        }

        // Builds queries and the single key head, updates this layer's compressors, stores the raw
        // keys, then attends over the raw window joined with the visible compressed entries. The
        // compressors read the same normed input as the projections, not the rotated keys. The
        // result leaves through grouped_output.
        zarn_tensor * attention(const vomba_layer & layer, zarn_tensor * cur, zarn_tensor * pos, int il) {
            const vomba_kv_cache_dsv4 * mem = mem_ctx->get_memory();
            const int64_t d = hparams.n_embd_head_k(0), H = hparams.n_head(0), T = n_tokens;
            const int64_t Ih = hparams.indexer_n_head, Id = hparams.indexer_head_size;
            const uint32_t ratio = hparams.compress_ratios[(size_t) il];
            const vomba_dsv4_rope_params rp = rope_of(ratio);

            zarn_tensor * qr = build_lora_mm(layer.wq_a, cur);
            cb(qr, "qr", il);
            qr = build_norm(qr, layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(qr, "qr_norm", il);
            zarn_tensor * q = zarn_reshape_3d(ctx0, build_lora_mm(layer.wq_b, qr), d, H, T);
            // Normalizes each head by itself, over its d channels and without learned weights. It
            // has to come after the reshape; before it, the norm would run across all heads
            // together.
            q = zarn_rms_norm(ctx0, q, norm_rms_eps);
            cb(q, "q_norm", il);
            q = rope_tail(q, pos, rp, false);
            cb(q, "q", il);
            zarn_tensor * kv = build_norm(build_lora_mm(layer.wkv, cur), layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
            kv = zarn_reshape_3d(ctx0, kv, d, 1, T);
            cb(kv, "kv_norm", il);
            kv = rope_tail(kv, pos, rp, false);
            cb(kv, "kv", il);

            // No step is recorded when the micro-batch has no compressor input. At a ratio of 4
            // two caches are updated from the same tokens: the indexer's scores are later used as
            // cell numbers of the attention's cache, so a block has to land in the same cell of
            // both.
            if (ratio == 4 && inp->csa.state_pos != nullptr) {
                compress(layer, inp->csa, *mem->get_csa_state(), mem->get_csa(), layer.comp_kv, layer.comp_gate,
                         layer.comp_ape, layer.comp_norm, 4, d, cur, "csa", il);
                compress(layer, inp->lid, *mem->get_lid_state(), mem->get_lid(), layer.idx_comp_kv, layer.idx_comp_gate,
                         layer.idx_comp_ape, layer.idx_comp_norm, 4, Id, cur, "lid", il);
            } else if (ratio == 128 && inp->hca.state_pos != nullptr) {
                compress(layer, inp->hca, *mem->get_hca_state(), mem->get_hca(), layer.comp_kv, layer.comp_gate,
                         layer.comp_ape, layer.comp_norm, 128, d, cur, "hca", il);
            }

            const float kq_scale = 1.0f / sqrtf((float) d);
            const vomba_kv_cache_dsv4_raw_context * raw = mem_ctx->get_raw();
            // Done after the positional rotation, so the cached rows hold both. The compressed
            // entries read further down are compared with this same rotated q.
            q  = rotate(q, inp->self_k_rot);
            kv = rotate(kv, inp->self_k_rot);
            zarn_build_forward_expand(gf, q);
            zarn_build_forward_expand(gf, kv);
            // get_k below returns the cache and not this batch's kv. The copy therefore has to be
            // in the graph first, or the batch's tokens would not see themselves or each other.
            zarn_build_forward_expand(gf, raw->cpy_k(ctx0, kv, inp->self_k_idxs, il));
            zarn_tensor * k    = raw->get_k(ctx0, il);
            zarn_tensor * mask = inp->self_kq_mask;
            const int64_t n_stream = k->ne[3];

            const vomba_dsv4_comp_tensors * part = nullptr;
            const vomba_kv_cache * cache = nullptr;
            zarn_tensor * comp_mask = nullptr;
            // If one of these inputs is absent, part stays null and the layer attends over the raw
            // window alone.
            if (ratio == 4 && inp->csa.kq_mask && inp->lid.kq_mask && inp->lid.k_rot) {
                part  = &inp->csa;
                cache = mem->get_csa();
                // the indexer's scores choose the entries each query attends to
                zarn_tensor * iq = zarn_reshape_3d(ctx0, build_lora_mm(layer.idx_q_b, qr), Id, Ih, T);
                cb(iq, "lid_q", il);
                iq = rotate(rope_tail(iq, pos, rp, false), inp->lid.k_rot);
                cb(iq, "lid_q_rot", il);
                // Gives each token one weight per indexer head. The scale combines head width and
                // head count: with Id = 128 and Ih = 64 it is 1 / sqrt(8192), about 0.011.
                zarn_tensor * w = zarn_scale(ctx0, build_lora_mm(layer.idx_proj, cur), 1.0f / sqrtf((float) (Id * Ih)));
                cb(w, "lid_weights", il);
                // The tokens are divided evenly among the streams: 32 tokens in 4 streams give 8
                // each. The reshapes below rely on T being a multiple of n_stream and on the
                // tokens of a stream being adjacent.
                const int64_t n_lid = inp->lid.kq_mask->ne[0], Ts = T / n_stream;
                zarn_tensor * lk = comp_keys(mem->get_lid(), il, n_lid, n_stream); // {Id, 1, n_lid, ns}
                cb(lk, "lid_k", il);
                zarn_tensor * score = nullptr;
                if (inp->lid.kq_mask->type == ZARN_TYPE_F16) {
                    // the fused scoring the context chose for this backend
                    score = zarn_lightning_indexer(ctx0, zarn_reshape_4d(ctx0, zarn_cont(ctx0, iq), Id, Ih, Ts, n_stream), lk,
                                                   zarn_reshape_4d(ctx0, w, Ih, Ts, 1, n_stream), inp->lid.kq_mask);
                    res->add_fused_node({ 3, score, il });
                } else {
                    zarn_tensor * lk4 = zarn_reshape_4d(ctx0, lk, Id, n_lid, 1, n_stream);
                    zarn_tensor * iq4 = zarn_reshape_4d(ctx0, zarn_cont(ctx0, iq), Id, Ih * Ts, 1, n_stream);
                    // An entry's score for a token is the sum over the indexer heads of weight *
                    // relu(key · query). With dot products 3 and -1 and weights 0.5 and 2 it is
                    // 1.5 + 0 = 1.5. Heads and tokens are folded into one dimension so that a
                    // single product covers them all.
                    zarn_tensor * kq  = zarn_relu(ctx0, zarn_mul_mat(ctx0, lk4, iq4)); // {n_lid, Ih Ts, 1, ns}
                    cb(kq, "lid_kq", il);
                    kq = zarn_reshape_4d(ctx0, kq, n_lid, Ih, Ts, n_stream);
                    kq = zarn_mul(ctx0, kq, zarn_reshape_4d(ctx0, w, 1, Ih, Ts, n_stream));
                    // The sum runs along the first dimension, so the heads have to be moved there
                    // before the rows are added up.
                    kq = zarn_cont(ctx0, zarn_permute(ctx0, kq, 1, 0, 2, 3)); // {Ih, n_lid, Ts, ns}
                    score = zarn_reshape_4d(ctx0, zarn_sum_rows(ctx0, kq), n_lid, Ts, 1, n_stream);
                    cb(score, "lid_score", il);
                    // The mask goes on after the sum, so that a hidden entry ranks behind each
                    // visible one whatever its score.
                    score = zarn_add(ctx0, score, inp->lid.kq_mask);
                }
                cb(score, "lid_score_masked", il);
                // Early in a context there are fewer entries than the configured count: with 256
                // entries and a limit of 512, 256 are taken. When fewer entries are visible than
                // top_k asks for, hidden ones are picked too, and adding m0 below closes them
                // again.
                const int64_t top_k = std::min<int64_t>(n_lid, hparams.indexer_top_k);
                zarn_tensor * top = zarn_cont(ctx0, zarn_top_k(ctx0, score, (int) top_k)); // {k, Ts, 1, ns}
                cb(top, "lid_top_k", il);
                // minus infinity but at the chosen entries, then the visibility mask
                zarn_tensor * m0 = inp->csa.kq_mask;
                const int64_t n_csa = m0->ne[0];
                // Each entry is a row with a single value, because zarn_set_rows replaces whole
                // rows by index.
                zarn_tensor * sel = zarn_fill(ctx0, zarn_new_tensor_3d(ctx0, ZARN_TYPE_F32, 1, n_csa, T),
                                              -std::numeric_limits<float>::infinity());
                zarn_tensor * zeros = zarn_fill(ctx0, zarn_new_tensor_3d(ctx0, ZARN_TYPE_F32, 1, top_k, T), 0.0f);
                // With 4 entries and 1 and 3 chosen, sel becomes {-inf, 0, -inf, 0}. If m0 hides
                // entry 3, the sum is {-inf, 0, -inf, -inf}, and the query attends to entry 1
                // alone.
                sel = zarn_set_rows(ctx0, sel, zeros, zarn_reshape_2d(ctx0, top, top_k, T));
                comp_mask = zarn_add(ctx0, zarn_reshape_4d(ctx0, sel, n_csa, Ts, 1, n_stream), m0);
                cb(comp_mask, "csa_top_k_mask", il);
            } else if (ratio == 128 && inp->hca.kq_mask) {
                part      = &inp->hca;
                cache     = mem->get_hca();
                // At this ratio there is no selection: a query attends to each compressed entry
                // that its mask lets through.
                comp_mask = inp->hca.kq_mask;
            }
            zarn_tensor * o = nullptr;
            if (part != nullptr) {
                const int64_t n_comp = comp_mask->ne[0];
                // Raw keys come first and compressed entries second, in the keys as in the mask
                // below. With 1000 raw cells and 200 entries, column 1000 of the mask belongs to
                // entry 0; swapping one of the two joins would pair the columns with the wrong
                // keys. The joined tensor serves as keys and as values.
                zarn_tensor * k_all = zarn_concat(ctx0, zarn_cast(ctx0, k, ZARN_TYPE_F32),
                                                  comp_keys(cache, il, n_comp, n_stream), 2);
                cb(k_all, "comp_k_all", il);
                zarn_tensor * m_all = zarn_concat(ctx0, mask, comp_mask, 0);
                cb(m_all, "comp_kq_mask", il);
                o = build_attn_mha(q, k_all, k_all, nullptr, m_all, layer.attn_sinks, nullptr, kq_scale, il);
            } else {
                o = build_attn_mha(q, k, k, nullptr, mask, layer.attn_sinks, nullptr, kq_scale, il);
            }
            // The values were stored rotated, so their weighted sum is as well. Multiplying once
            // more takes this off, and it has to happen before grouped_output undoes the
            // positional rotation that was applied first.
            o = rotate(zarn_reshape_3d(ctx0, o, d, H, T), inp->self_k_rot);
            cb(o, "attn_raw", il);
            return grouped_output(layer, o, pos, rp, il);
        }

        // the values' rotation taken off at the query position, then the grouped low-rank output
        zarn_tensor * grouped_output(const vomba_layer & layer, zarn_tensor * o, zarn_tensor * pos,
                                     const vomba_dsv4_rope_params & rp, int il) const {
            // The keys that serve as values carry the rotation of their own position. Turning the
            // sum back by the query's position leaves each contribution rotated by the distance
            // alone: a value from position 7 read at position 10 keeps a turn of -3 steps. Both
            // attention paths end here.
            const int64_t d = hparams.n_embd_head_k(0), H = hparams.n_head(0), T = n_tokens;
            const int64_t G = hparams.output_group_count, o_rank = hparams.output_lora_rank;
            o = rope_tail(zarn_reshape_3d(ctx0, o, d, H, T), pos, rp, true);
            cb(o, "attn_derope", il);
            // Puts the group in the third dimension, where the product runs one matrix per group.
            // With d = 128, H = 64 and G = 8, a group is 1024 wide and covers 8 neighbouring
            // heads. The second permute brings the groups of one token back together for wo_b.
            zarn_tensor * og = zarn_permute(ctx0, zarn_reshape_3d(ctx0, o, d * H / G, G, T), 0, 2, 1, 3); // {dH/G, T, G}
            zarn_tensor * wa = zarn_reshape_3d(ctx0, layer.wo_a, d * H / G, o_rank, G);
            zarn_tensor * z  = zarn_mul_mat(ctx0, wa, og); // {o_rank, T, G}
            cb(z, "attn_wo_a", il);
            z = zarn_reshape_2d(ctx0, zarn_cont(ctx0, zarn_permute(ctx0, z, 0, 2, 1, 3)), G * o_rank, T);
            zarn_tensor * out = build_lora_mm(layer.wo_b, z);
            cb(out, "attn_out", il);
            return out;
        }

        // the attention of an uncompressed layer over the key-only window pair (the draft head's cache)
        zarn_tensor * attention_k_iswa(const vomba_layer & layer, zarn_tensor * cur, zarn_tensor * pos,
                                       llm_graph_input_attn_k_iswa * inp_k, int il) const {
            const int64_t d = hparams.n_embd_head_k(0), H = hparams.n_head(0), T = n_tokens;
            // The window pair has no compressed entries, so a compressed layer would lose what has
            // left the window. Apart from the compressors and the indexer, the steps are those of
            // attention(); storing the keys, the mask and the cache's rotation are left to
            // build_attn.
            dsv4_require(hparams.compress_ratios[(size_t) il] == 0, "inp_dsv4 || ratio == 0");
            const vomba_dsv4_rope_params rp = rope_of(0);
            zarn_tensor * qr = build_norm(build_lora_mm(layer.wq_a, cur), layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(qr, "qr_norm", il);
            zarn_tensor * q = zarn_rms_norm(ctx0, zarn_reshape_3d(ctx0, build_lora_mm(layer.wq_b, qr), d, H, T), norm_rms_eps);
            q = rope_tail(q, pos, rp, false);
            cb(q, "q", il);
            zarn_tensor * kv = build_norm(build_lora_mm(layer.wkv, cur), layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
            kv = rope_tail(zarn_reshape_3d(ctx0, kv, d, 1, T), pos, rp, false);
            cb(kv, "kv", il);
            zarn_tensor * o = build_attn(inp_k, { .sinks = layer.attn_sinks }, q, kv, nullptr, 1.0f / sqrtf((float) d), il);
            cb(o, "attn_raw", il);
            return grouped_output(layer, o, pos, rp, il);
        }

        // the blocks only, for the next-token-prediction graph
        graph(const vomba_model & model_, const llm_graph_params & params, int) : llm_graph_context(params), model(model_) {}

        // Fills in what is the same for all three graphs. The callers still set cb and on_fused,
        // which depend on how each one numbers and names its layers.
        vomba_hc_params hc_params() const {
            vomba_hc_params hp;
            hp.n_embd     = n_embd;
            hp.hc         = hparams.dsv4_hc_mult;
            hp.n_iter     = hparams.hc_sinkhorn_iterations;
            hp.eps        = hparams.hc_eps;
            hp.rms_eps    = norm_rms_eps;
            hp.fused_pre  = cparams.dsv4_hc_fused_pre;
            hp.fused_comb = cparams.dsv4_hc_fused_comb;
            hp.fused_post = cparams.dsv4_hc_fused_post;
            return hp;
        }

        graph(const vomba_model & model_, const llm_graph_params & params) : llm_graph_context(params), model(model_) {
            // The cast gives null for a missing context as for one of another kind, and the check
            // below covers both.
            mem_ctx = dynamic_cast<const vomba_kv_cache_dsv4_context *>(mctx);
            dsv4_require(mem_ctx != nullptr, "deepseek4 runs over the compressed attention memory");
            dsv4_require(hparams.swa_type != VOMBA_SWA_TYPE_NONE, "hparams.swa_type != VOMBA_SWA_TYPE_NONE");
            const int64_t hc = hparams.dsv4_hc_mult, T = n_tokens;

            zarn_tensor * embd = build_inp_embd(model.tok_embd);
            zarn_tensor * pos  = build_inp_pos();
            zarn_tensor * out_ids = build_inp_out_ids();
            auto dsv = vomba_dsv4_build_inputs(ctx0, cparams, mem_ctx, ubatch);
            // The plain pointer has to be taken before the move, which leaves dsv empty.
            inp = dsv.get();
            res->add_input(std::move(dsv));
            zarn_build_forward_expand(gf, inp->self_kq_mask);

            vomba_hc_params hp = hc_params();
            int il_cur = -1;
            // Both callbacks hold il_cur by reference, so nodes built inside the mixing helpers
            // are named after the layer being built at that moment. il_cur has to be set before a
            // layer's first helper call, and hp must not be used after this constructor returns.
            hp.cb       = [this, &il_cur](zarn_tensor * t, const char * name) { cb(t, name, il_cur); };
            hp.on_fused = [this, &il_cur](int32_t kind, zarn_tensor * t) { res->add_fused_node({ kind, t, il_cur }); };

            // The streams start as four equal copies of the embedding, {n_embd, 4, T}; they come
            // apart through the mixing in the layers.
            zarn_tensor * X = zarn_repeat_4d(ctx0, zarn_reshape_3d(ctx0, embd, n_embd, 1, T), n_embd, hc, T, 1);
            cb(X, "hc_init", -1);
            // a draft model reading this layer's input sees the mean of the streams
            const auto record_input = [&](int il) {
                // The flag list may be shorter than the layer count, and layers past its end count
                // as not asked for. X is captured by reference, so the mean is that of the streams
                // at the time of the call.
                if ((size_t) il < cparams.embd_layer_inp.size() && cparams.embd_layer_inp[(size_t) il]) {
                    zarn_tensor * m = vomba_hc_mean(ctx0, X);
                    cb(m, "layer_inp", il);
                    res->t_layer_inp[(size_t) il] = m;
                    zarn_build_forward_expand(gf, m);
                }
            };
            for (int il = 0; il < n_layer; ++il) {
                il_cur = il;
                record_input(il);
                const vomba_layer & layer = model.layers[(size_t) il];
                zarn_tensor * post = nullptr;
                zarn_tensor * comb = nullptr;
                // Mixes the four streams into the one input of the sublayer. It also yields post
                // and comb, which vomba_hc_post needs to put the result back into the streams. The
                // two belong to the X they were computed from, so the feed-forward half below gets
                // a pair of its own from X1.
                zarn_tensor * a = vomba_hc_pre(ctx0, hp, X, { layer.hc_attn_fn, layer.hc_attn_base, layer.hc_attn_scale },
                                               &post, &comb);
                cb(a, "hc_attn_pre", il);
                a = build_norm(a, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(a, "attn_norm", il);
                zarn_tensor * y = attention(layer, a, pos, il);
                zarn_tensor * X1 = vomba_hc_post(ctx0, hp, y, X, post, comb);
                cb(X1, "hc_attn_post", il);

                zarn_tensor * post2 = nullptr;
                zarn_tensor * comb2 = nullptr;
                zarn_tensor * f = vomba_hc_pre(ctx0, hp, X1, { layer.hc_ffn_fn, layer.hc_ffn_base, layer.hc_ffn_scale },
                                               &post2, &comb2);
                cb(f, "hc_ffn_pre", il);
                zarn_build_forward_expand(gf, X1);
                f = build_norm(f, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(f, "ffn_norm", il);

                zarn_tensor * o = ffn(layer, f, il, "");
                X = vomba_hc_post(ctx0, hp, o, X1, post2, comb2);
                cb(X, "l_last", il);
            }
            il_cur = -1;
            // The output of the last layer is recorded as the input of a layer numbered n_layer,
            // so a draft model can ask for it by that index.
            record_input((int) n_layer);

            zarn_tensor * F = zarn_reshape_2d(ctx0, X, hc * n_embd, T);
            // Rows are picked here and not inside the last layer, because the state for the
            // prediction block may be wanted for each token and not just for those that produce
            // logits.
            zarn_tensor * F_out = zarn_get_rows(ctx0, F, out_ids);
            if (cparams.embeddings_nextn) {
                // The masked form holds one row per requested output, the other one row per token
                // of the batch, so whoever reads t_embd_nextn has to index it accordingly.
                zarn_tensor * h_next = cparams.embeddings_nextn_masked ? F_out : F;
                cb(h_next, "h_nextn", -1);
                res->t_embd_nextn = h_next;
                zarn_build_forward_expand(gf, h_next);
            }
            X = zarn_reshape_3d(ctx0, F_out, n_embd, hc, F_out->ne[1]);
            zarn_tensor * h = vomba_hc_head(ctx0, hp, X, { model.output_hc_fn, model.output_hc_base, model.output_hc_scale });
            cb(h, "hc_head", -1);
            h = build_norm(h, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(h, "result_norm", -1);
            res->t_embd = h;
            zarn_tensor * logits = zarn_mul_mat(ctx0, model.output, h);
            cb(logits, "result_output", -1);
            res->t_logits = logits;
            zarn_build_forward_expand(gf, logits);
        }
    };

    // One next-token-prediction block: the normed token embedding beside each normed stream of the
    // hidden state, projected into the streams, one layer over the key-only window pair, the head mix.
    struct graph_mtp : public graph {
        // The checks run before anything is built, and the range check on nextn_layer_offset comes
        // before il is used as an index. With 43 main layers and an offset of 0, the block is
        // layer 43. The supported count is 1, so 0 is the one offset that passes.
        graph_mtp(const vomba_model & model_, const llm_graph_params & params) : graph(model_, params, 0) {
            dsv4_require(hparams.n_layer_nextn > 0, "DEEPSEEK4 MTP requires n_layer_nextn > 0");
            dsv4_require(hparams.n_layer_nextn == 1, "DEEPSEEK4 MTP currently only supports a single MTP block");
            dsv4_require(cparams.nextn_layer_offset >= 0 && (uint32_t) cparams.nextn_layer_offset < hparams.n_layer_nextn,
                         "nextn_layer_offset out of range [0, n_layer_nextn)");
            dsv4_require(ubatch.token != nullptr, "DEEPSEEK4 MTP requires token input");
            const int64_t hc = hparams.dsv4_hc_mult, T = n_tokens;
            dsv4_require(hparams.n_embd_out() == n_embd * hc, "DEEPSEEK4 MTP hidden width mismatch");
            const int il = (int) hparams.n_layer() + cparams.nextn_layer_offset;
            const vomba_layer & layer = model.layers[(size_t) il];
            dsv4_require(layer.nextn_eh_proj != nullptr, "MTP block missing nextn.eh_proj");
            dsv4_require(layer.nextn_enorm != nullptr, "MTP block missing nextn.enorm");
            dsv4_require(layer.nextn_hnorm != nullptr, "MTP block missing nextn.hnorm");
            dsv4_require(layer.ffn_gate_tid2eid == nullptr, "DEEPSEEK4 MTP does not support hash-routed MTP blocks");
            // The block's own norm and output matrix win over the main model's when the model has
            // them; the token embedding below follows the same rule.
            zarn_tensor * head_norm = layer.nextn_shared_head_norm != nullptr ? layer.nextn_shared_head_norm : model.output_norm;
            dsv4_require(head_norm != nullptr, "DEEPSEEK4 MTP missing shared head norm");
            zarn_tensor * head = layer.nextn_shared_head_head != nullptr ? layer.nextn_shared_head_head : model.output;
            dsv4_require(head != nullptr, "DEEPSEEK4 MTP missing LM head");

            const int64_t w = hparams.n_embd_out();
            auto in = std::make_unique<llm_graph_input_embd_h>(w);
            in->tokens = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, T);
            zarn_set_input(in->tokens);
            in->embd = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, w, T);
            zarn_set_input(in->embd);
            in->h = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, w, T);
            zarn_set_name(in->h, "mtp_h_input");
            zarn_set_input(in->h);
            res->t_inp_tokens = in->tokens;
            res->t_inp_embd   = in->embd;
            zarn_tensor * table = layer.nextn_embed_tokens != nullptr ? layer.nextn_embed_tokens : model.tok_embd;
            zarn_tensor * e = zarn_get_rows(ctx0, table, in->tokens);
            cb(e, "mtp_tok_embd", il);
            // A row of the input holds the four streams end to end, 4 * n_embd values, in the
            // layout the main graph publishes as t_embd_nextn. Tokens and state are read through
            // in, so this has to come before the move below.
            zarn_tensor * h = zarn_reshape_3d(ctx0, in->h, n_embd, hc, T);
            cb(h, "mtp_h_state", il);
            res->add_input(std::move(in));
            zarn_tensor * pos = build_inp_pos();
            zarn_tensor * out_ids = build_inp_out_ids();
            auto * inp_k = build_attn_inp_k_iswa();

            vomba_hc_params hp = hc_params();
            hp.cb       = [this, il](zarn_tensor * t, const char * name) { cb(t, (std::string("mtp_") + name).c_str(), il); };
            hp.on_fused = [this, il](int32_t kind, zarn_tensor * t) { res->add_fused_node({ kind, t, il }); };

            // The norm runs over the first dimension, so each stream is normalized by itself with
            // the same n_embd weights.
            h = build_norm(h, layer.nextn_hnorm, nullptr, LLM_NORM_RMS, il);
            cb(h, "mtp_hnorm", il);
            e = build_norm(e, layer.nextn_enorm, nullptr, LLM_NORM_RMS, il);
            e = zarn_repeat_4d(ctx0, zarn_reshape_3d(ctx0, e, n_embd, 1, T), n_embd, hc, T, 1);
            cb(e, "mtp_enorm", il);
            // Each stream gets the same token embedding in front of its own state. This makes 2 *
            // n_embd inputs, as nextn_eh_proj expects, and the order of the two halves is fixed by
            // its trained weights.
            zarn_tensor * c = zarn_concat(ctx0, e, h, 0);
            cb(c, "mtp_concat", il);
            zarn_tensor * X = build_lora_mm(layer.nextn_eh_proj, c, layer.nextn_eh_proj_s);
            cb(X, "mtp_eh_proj", il);

            zarn_tensor * post = nullptr;
            zarn_tensor * comb = nullptr;
            zarn_tensor * a = vomba_hc_pre(ctx0, hp, X, { layer.hc_attn_fn, layer.hc_attn_base, layer.hc_attn_scale }, &post, &comb);
            cb(a, "mtp_hc_attn_pre", il);
            a = build_norm(a, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(a, "mtp_attn_norm", il);
            zarn_tensor * y = attention_k_iswa(layer, a, pos, inp_k, il);
            zarn_tensor * X1 = vomba_hc_post(ctx0, hp, y, X, post, comb);
            cb(X1, "mtp_hc_attn_post", il);
            zarn_tensor * post2 = nullptr;
            zarn_tensor * comb2 = nullptr;
            zarn_tensor * f = vomba_hc_pre(ctx0, hp, X1, { layer.hc_ffn_fn, layer.hc_ffn_base, layer.hc_ffn_scale }, &post2, &comb2);
            cb(f, "mtp_hc_ffn_pre", il);
            f = build_norm(f, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(f, "mtp_ffn_norm", il);
            X = vomba_hc_post(ctx0, hp, ffn(layer, f, il, "mtp_"), X1, post2, comb2);
            cb(X, "mtp_l_out", il);

            // The selected rows keep all four streams and have the width of in->h, so they can be
            // fed in as the state of a next prediction step.
            zarn_tensor * F = zarn_get_rows(ctx0, zarn_reshape_2d(ctx0, X, hc * n_embd, T), out_ids);
            cb(F, "h_nextn", -1);
            res->t_embd_nextn = F;
            zarn_build_forward_expand(gf, F);
            // The stream mix before the head comes from the main model; the block has no tensors
            // of its own for it.
            zarn_tensor * hh = vomba_hc_head(ctx0, hp, zarn_reshape_3d(ctx0, F, n_embd, hc, F->ne[1]),
                                             { model.output_hc_fn, model.output_hc_base, model.output_hc_scale });
            cb(hh, "mtp_hc_head", il);
            hh = build_norm(hh, head_norm, nullptr, LLM_NORM_RMS, -1);
            cb(hh, "mtp_shared_head_norm", il);
            res->t_embd = hh;
            zarn_tensor * logits = zarn_mul_mat(ctx0, head, hh);
            cb(logits, "result_output", -1);
            res->t_logits = logits;
            zarn_build_forward_expand(gf, logits);
        }
    };

    // A block draft's decoder over these layers without compression: with embeddings the feature rows
    // become every layer's window keys, with token ids a block is decoded over the window pair.
    struct graph_dflash : public graph {
        // A draft runs in two kinds of call. The feature rows come first and leave their keys in
        // the window; a later call with token ids attends to them. The first kind returns early,
        // without logits.
        graph_dflash(const vomba_model & model_, const llm_graph_params & params, vomba_dflash_head_fn head_fn)
            : graph(model_, params, 0) {
            const int64_t hc = hparams.dsv4_hc_mult, T = n_tokens, d = hparams.n_embd_head_k(0);
            zarn_tensor * pos = build_inp_pos();
            auto * inp_k = build_attn_inp_k_iswa();
            if (ubatch.embd != nullptr) {
                auto in = std::make_unique<llm_graph_input_embd>(n_embd);
                in->embd = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_embd, T);
                zarn_set_input(in->embd);
                zarn_tensor * g = in->embd;
                cb(g, "inp_g_embeddings", -1);
                res->add_input(std::move(in));
                const vomba_dsv4_rope_params rp = rope_of(0);
                const vomba_kv_cache_context * swa = inp_k->mctx->get_swa();
                // The same feature rows go through each layer's own key projection. The norm, the
                // positional rotation and the cache's rotation have to match those of
                // attention_k_iswa, because queries built there are compared with the keys stored
                // here.
                for (int il = 0; il < n_layer; ++il) {
                    const vomba_layer & layer = model.layers[(size_t) il];
                    zarn_tensor * kv = build_norm(build_lora_mm(layer.wkv, g), layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
                    kv = rope_tail(zarn_reshape_3d(ctx0, kv, d, 1, T), pos, rp, false);
                    cb(kv, "kv_injected", il);
                    kv = rotate(kv, inp_k->self_k_rot_swa);
                    // No later node uses the copy's result, so it has to be added to the graph by
                    // hand or the keys would not be written.
                    zarn_build_forward_expand(gf, swa->cpy_k(ctx0, kv, inp_k->self_k_idxs_swa, il));
                }
                res->t_embd = g;
                zarn_build_forward_expand(gf, g);
                return;
            }

            zarn_tensor * tok_embd = nullptr;
            zarn_tensor * head_w   = nullptr;
            vomba_draft_embd_and_head(model, cparams, "DSpark", &tok_embd, &head_w);
            zarn_tensor * embd = build_inp_embd(tok_embd);
            cb(embd, "inp_noise_embd", -1);
            zarn_tensor * out_ids = build_inp_out_ids();

            vomba_hc_params hp = hc_params();
            int il_cur = -1;
            hp.cb       = [this, &il_cur](zarn_tensor * t, const char * name) { cb(t, name, il_cur); };
            hp.on_fused = [this, &il_cur](int32_t kind, zarn_tensor * t) { res->add_fused_node({ kind, t, il_cur }); };

            zarn_tensor * X = zarn_repeat_4d(ctx0, zarn_reshape_3d(ctx0, embd, n_embd, 1, T), n_embd, hc, T, 1);
            cb(X, "hc_init", -1);
            for (int il = 0; il < n_layer; ++il) {
                il_cur = il;
                const vomba_layer & layer = model.layers[(size_t) il];
                zarn_tensor * post = nullptr;
                zarn_tensor * comb = nullptr;
                zarn_tensor * a = vomba_hc_pre(ctx0, hp, X, { layer.hc_attn_fn, layer.hc_attn_base, layer.hc_attn_scale },
                                               &post, &comb);
                cb(a, "hc_attn_pre", il);
                a = build_norm(a, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(a, "attn_norm", il);
                zarn_tensor * y = attention_k_iswa(layer, a, pos, inp_k, il);
                zarn_tensor * X1 = vomba_hc_post(ctx0, hp, y, X, post, comb);
                cb(X1, "hc_attn_post", il);
                zarn_tensor * post2 = nullptr;
                zarn_tensor * comb2 = nullptr;
                zarn_tensor * f = vomba_hc_pre(ctx0, hp, X1, { layer.hc_ffn_fn, layer.hc_ffn_base, layer.hc_ffn_scale },
                                               &post2, &comb2);
                cb(f, "hc_ffn_pre", il);
                f = build_norm(f, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(f, "ffn_norm", il);
                X = vomba_hc_post(ctx0, hp, ffn(layer, f, il, ""), X1, post2, comb2);
                cb(X, "l_out", il);
            }
            il_cur = -1;
            zarn_tensor * F = zarn_get_rows(ctx0, zarn_reshape_2d(ctx0, X, hc * n_embd, T), out_ids);
            X = zarn_reshape_3d(ctx0, F, n_embd, hc, F->ne[1]);
            zarn_tensor * h = vomba_hc_head(ctx0, hp, X, { model.output_hc_fn, model.output_hc_base, model.output_hc_scale });
            cb(h, "hc_head", -1);
            // Taken before the output norm, unlike in the other two graphs, where t_embd is the
            // normed state. Code that reads it has to allow for this.
            res->t_embd = h;
            zarn_tensor * cur = build_norm(h, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "result_norm", -1);
            cur = build_lora_mm(head_w, cur);
            cb(cur, "result_output", -1);
            res->t_logits = cur;
            zarn_build_forward_expand(gf, cur);
            // Runs last, so that t_embd and t_logits are already set when the extra head is
            // attached. Without the weights or without a function, the plain logits stand as the
            // result.
            if (model.dspark_markov_w1 != nullptr && head_fn != nullptr) {
                head_fn(*this, model);
            }
        }
    };

    // The graph is created with new, and the caller takes it over. graph_dflash is not reachable
    // from here; it is built through vomba_dsv4_dflash_graph.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        if (params.gtype == LLM_GRAPH_TYPE_DECODER_MTP) {
            return new graph_mtp(*this, params);
        }
        return new graph(*this, params);
    }
};

} // namespace

// Reads the keys that describe a layer's attention window, experts and stream mixing. n_layer_all
// has to be set beforehand, as it gives the length of the per-layer clamp lists. The stream count,
// the compression ratios and the indexer's sizes are not read here but in load_arch_hparams, so
// another caller has to supply what it needs of them.
void vomba_dsv4_load_layer_keys(vomba_model_loader & ml, vomba_hparams & hp) {
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all, true);
    // Without clamps of its own, the shared expert takes over those of the routed experts, which
    // is why these are read first.
    if (!ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_SHEXP, hp.swiglu_clamp_shexp, hp.n_layer_all, false)) {
        hp.swiglu_clamp_shexp = hp.swiglu_clamp_exp;
    }
    hp.swiglu_clamp_gate = true;
    ml.get_key(LLM_KV_ATTENTION_OUTPUT_GROUP_COUNT, hp.output_group_count);
    ml.get_key(LLM_KV_ATTENTION_OUTPUT_LORA_RANK, hp.output_lora_rank);
    ml.get_key(LLM_KV_HYPER_CONNECTION_SINKHORN_ITERATIONS, hp.hc_sinkhorn_iterations);
    ml.get_key(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
}

// The model type sits in an unnamed namespace, so code elsewhere gets to this graph through this
// function. It takes any vomba_model, but its layers must carry the tensors created above and a
// compression ratio of 0. The caller owns the returned graph.
llm_graph_context * vomba_dsv4_dflash_graph(const vomba_model & model, const llm_graph_params & params,
                                            vomba_dflash_head_fn head_fn) {
    return new vomba_model_deepseek4::graph_dflash(model, params, head_fn);
}

vomba_model * vomba_model_make_deepseek4(const vomba_model_params & params) {
    return new vomba_model_deepseek4(params);
}
