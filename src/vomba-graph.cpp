// Assembles the compute graph of a model evaluation from shared building blocks and decides
// whether a graph built earlier can serve the next batch. An llm_graph_result owns the arena, the
// graph, the input objects and the output tensors; reset() must have made the arena and graph
// before an llm_graph_context is constructed over it. The context's build methods then create
// tensors in that arena, and several also expand nodes into the graph at once, because node order
// affects memory reuse and how work is shared. The parameters recorded at construction are what
// can_reuse() later compares with a new request.
#define ZARN_FILE "src/vomba-graph"
#include "vomba-graph.h"
#include "vomba-adapter.h"

#include "vomba-impl.h"
#include "vomba-kv-cache.h"
#include "vomba-model.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Reads an integer switch from the environment. An unset variable gives 0, and so does text that
// does not start with a number, since atoi reports no error. Callers store the value at
// construction, so a later change of the variable does not reach existing objects.
int32_t env_int(const char * name) {
    const char * v = getenv(name);
    return v != nullptr ? atoi(v) : 0;
}

} // namespace

//
// inputs: the common part
//

llm_graph_input_i::llm_graph_input_i() : debug(env_int("VOMBA_GRAPH_INPUT_DEBUG")) {}

// The default refuses: an input type that does not override this forces a rebuild whenever the
// graph holds such an input, because one false answer decides the whole result.
bool llm_graph_input_i::can_reuse(const llm_graph_params & params) {
    (void) params;
    return false;
}

//
// parameters
//

bool llm_graph_params::allow_reuse(const llm_graph_params & other) const {
    const vomba_ubatch & a = ubatch;
    const vomba_ubatch & b = other.ubatch;

    // The counts fix the tensor shapes, so they must be equal. The kind test that follows looks at
    // which pointers are set: a token batch against an embedding batch fails its three
    // alternatives, and so does a token batch against one that carries both.
    bool can = a.equal_seqs() == b.equal_seqs() && a.n_tokens == b.n_tokens && a.n_seq_tokens == b.n_seq_tokens &&
               a.n_seqs == b.n_seqs && a.n_seqs_unq == b.n_seqs_unq;

    // same input kind: two token batches, two embedding batches, or both carrying both
    can = can && ((!a.token && !b.token) || (!a.embd && !b.embd) || (a.token && b.token && a.embd && b.embd));

    // With equal-length sequences the unique sequence ids must also match, position by position:
    // {0, 1} against {1, 0} is a mismatch. If the recorded ubatch has no data, its ids are not
    // read and reuse is refused.
    if (can && a.equal_seqs()) {
        can = a.data != nullptr;
        for (uint32_t s = 0; can && s < a.n_seqs_unq; ++s) {
            can = a.seq_id_unq[s] == b.seq_id_unq[s];
        }
    }

    can = can && n_outputs == other.n_outputs;

    // Equal sizes plus finding each of our entries in the other map is enough to show that both
    // maps hold the same sequence and sampler pairs, so no reverse search is needed.
    can = can && samplers.size() == other.samplers.size();
    for (auto it = samplers.begin(); can && it != samplers.end(); ++it) {
        const auto jt = other.samplers.find(it->first);
        can = jt != other.samplers.end() && jt->second == it->second;
    }
    if (can && !samplers.empty()) {
        // the sampled rows follow the output tokens and their sequences
        can = a.data != nullptr && b.data != nullptr;
        // Goes token by token: the output flag and the first sequence id must agree. Two batches
        // with the same number of outputs at different positions therefore do not share a graph
        // with samplers in it.
        for (uint32_t i = 0; can && i < a.n_tokens; ++i) {
            can = a.output[i] == b.output[i] && a.seq_id[i][0] == b.seq_id[i][0];
        }
    }

    // Just these context settings are compared; a difference in another cparams field does not
    // prevent reuse by itself.
    can = can && cparams.nextn_layer_offset == other.cparams.nextn_layer_offset &&
          cparams.embeddings == other.cparams.embeddings &&
          cparams.embeddings_nextn == other.cparams.embeddings_nextn &&
          cparams.embeddings_nextn_masked == other.cparams.embeddings_nextn_masked &&
          cparams.causal_attn == other.cparams.causal_attn;

    // The adapter list is held by pointer, so this is a test for the same list object and not for
    // equal contents: a second list with identical adapters at another address leads to a rebuild.
    can = can && arch == other.arch && gtype == other.gtype && cvec == other.cvec && loras == other.loras &&
          cross == other.cross;

    return can;
}

//
// results
//

void llm_graph_result::ctx_deleter::operator()(zarn_context * ctx) const {
    zarn_free(ctx);
}

// reset() runs here so that a new result already has a context and an empty graph; code that
// builds on it can take get_ctx() and get_gf() at once.
llm_graph_result::llm_graph_result(int64_t max_nodes) : max_nodes(max_nodes) {
    reset();
    debug = env_int("VOMBA_GRAPH_RESULT_DEBUG");
}

llm_graph_result::~llm_graph_result() {
    // inputs go first, last added first, before the arena their tensors live in
    while (!inputs.empty()) {
        inputs.pop_back();
    }
}

// Returns the result to an empty state and gives back a new graph. Tensor pointers taken before
// this call, and any llm_graph_context built over the old graph, must not be used afterwards,
// because the arena is set up again from the start.
zarn_cgraph * llm_graph_result::reset() {
    t_inp_tokens  = nullptr;
    t_inp_embd    = nullptr;
    t_logits      = nullptr;
    t_embd        = nullptr;
    t_embd_pooled = nullptr;
    t_embd_nextn  = nullptr;

    // One slot more than the layer maximum, filled with null, so that set_outputs() can tell a
    // layer input that was never recorded from one that was.
    t_layer_inp.assign(VOMBA_MAX_LAYERS + 1, nullptr);

    t_sampled_logits.clear();
    t_sampled_candidates.clear();
    t_sampled_tokens.clear();
    t_sampled_probs.clear();

    // Forgets the recorded parameters too; the next llm_graph_context stores its own through
    // set_params().
    params = llm_graph_params{};

    // The inputs refer to tensors in the arena, so they are destroyed, newest first, before the
    // buffer is resized and the old context is replaced.
    while (!inputs.empty()) {
        inputs.pop_back();
    }
    fused_nodes.clear();

    // Room for max_nodes tensor headers plus the graph structure of the same size, with none for
    // tensor data. Views and reshapes are tensors as well and use up this space, so max_nodes must
    // cover them along with the computing nodes.
    buf_compute_meta.resize(zarn_tensor_overhead() * (size_t) max_nodes +
                            zarn_graph_overhead_custom((size_t) max_nodes, false));

    zarn_init_params p = { buf_compute_meta.size(), buf_compute_meta.data(), true };
    ctx_compute.reset(zarn_init(p));
    ZARN_ASSERT(ctx_compute != nullptr);

    gf = zarn_new_graph_custom(ctx_compute.get(), (size_t) max_nodes, false);
    return gf;
}

// Passes the batch to the inputs in the order in which they were added. It has to run for a reused
// graph too, since reuse keeps the tensors and not their values.
void llm_graph_result::set_inputs(const vomba_ubatch * ubatch) {
    for (auto & input : inputs) {
        input->set_input(ubatch);
    }
}

// Flags the tensors that are read after the computation. Absent results are skipped, as a graph
// need not produce each of them, but a layer input that p asks for must have been recorded by the
// model's builder, or the assertion stops the program.
void llm_graph_result::set_outputs(const llm_graph_params & p) {
    for (zarn_tensor * t : { t_logits, t_embd, t_embd_pooled, t_embd_nextn }) {
        if (t != nullptr) {
            zarn_set_output(t);
        }
    }
    for (size_t il = 0; il < p.cparams.embd_layer_inp.size(); ++il) {
        if (!p.cparams.embd_layer_inp[il]) {
            continue;
        }
        ZARN_ASSERT(il < t_layer_inp.size());
        ZARN_ASSERT(t_layer_inp[il] != nullptr && "layer input tensor is null");
        zarn_set_output(t_layer_inp[il]);
    }
    for (const auto * m : { &t_sampled_tokens, &t_sampled_probs, &t_sampled_logits, &t_sampled_candidates }) {
        for (const auto & [seq, t] : *m) {
            if (t != nullptr) {
                zarn_set_output(t);
            }
        }
    }
}

// Reports whether the stored graph fits p. The recorded parameters are left as they were at build
// time, so later requests are still compared with the graph's own origin. If the parameters
// already differ, the inputs are not asked.
bool llm_graph_result::can_reuse(const llm_graph_params & p) {
    if (!params.allow_reuse(p)) {
        if (debug > 1) {
            VOMBA_LOG_DEBUG("%s: cannot reuse graph due to incompatible graph parameters\n", __func__);
        }
        return false;
    }
    if (debug > 1) {
        VOMBA_LOG_DEBUG("%s: checking compatibility of %d inputs:\n", __func__, (int) inputs.size());
    }
    bool res = true;
    // every input is asked: memory-backed inputs re-target to the new memory context here
    for (auto & input : inputs) {
        // The call stands on its own line before the conjunction: written as res &&
        // input->can_reuse(p), it would be skipped after the first refusal, and the remaining
        // inputs would not be updated.
        const bool cur = input->can_reuse(p);
        if (debug > 1) {
            VOMBA_LOG_DEBUG("%s: can_reuse = %d\n", "placeholder", cur);
        }
        res = res && cur;
    }
    if (debug > 0) {
        VOMBA_LOG_DEBUG("%s: can reuse graph = %d\n", __func__, res);
    }
    return res;
}

// Takes ownership and returns a plain pointer for the builder to fill in. The pointer stays valid
// while the vector grows, since the vector moves the owning pointers and not the objects, and it
// ends with the next reset().
llm_graph_input_i * llm_graph_result::add_input(llm_graph_input_ptr input) {
    inputs.emplace_back(std::move(input));
    return inputs.back().get();
}

void llm_graph_result::add_fused_node(const llm_graph_fused_node & node) {
    fused_nodes.push_back(node);
}

void llm_graph_result::set_params(const llm_graph_params & p) {
    params = p;
}

//
// the graph builder
//

llm_graph_context::llm_graph_context(const llm_graph_params & params)
    : arch(params.arch),
      hparams(params.hparams),
      cparams(params.cparams),
      ubatch(params.ubatch),
      gtype(params.gtype),
      n_embd(hparams.n_embd),
      n_layer(hparams.n_layer()),
      n_layer_nextn(hparams.n_layer_nextn),
      n_rot(hparams.n_layer_all > 0 ? hparams.n_rot(0) : 0),
      n_ctx(cparams.n_ctx),
      n_head(hparams.n_layer_all > 0 ? hparams.n_head(0) : 0),
      n_head_kv(hparams.n_layer_all > 0 ? hparams.n_head_kv(0) : 0),
      n_embd_head_k(hparams.n_layer_all > 0 ? hparams.n_embd_head_k(0) : 0),
      n_embd_k_gqa(hparams.n_layer_all > 0 ? hparams.n_embd_k_gqa(0) : 0),
      n_embd_head_v(hparams.n_layer_all > 0 ? hparams.n_embd_head_v(0) : 0),
      n_embd_v_gqa(hparams.n_layer_all > 0 ? hparams.n_embd_v_gqa(0) : 0),
      n_expert(hparams.n_expert),
      n_expert_used(cparams.warmup ? hparams.n_expert : hparams.n_expert_used),
      freq_base(cparams.rope_freq_base),
      freq_scale(cparams.rope_freq_scale),
      ext_factor(cparams.yarn_ext_factor),
      attn_factor(cparams.yarn_attn_factor),
      beta_fast(cparams.yarn_beta_fast),
      beta_slow(cparams.yarn_beta_slow),
      norm_eps(hparams.f_norm_eps),
      norm_rms_eps(hparams.f_norm_rms_eps),
      n_tokens(ubatch.n_tokens),
      n_outputs(params.n_outputs),
      n_ctx_orig((int32_t) cparams.n_ctx_orig_yarn),
      pooling_type(cparams.pooling_type),
      rope_type(hparams.rope_type),
      sched(params.sched),
      backend_cpu(params.backend_cpu),
      cvec(params.cvec),
      loras(params.loras),
      mctx(params.mctx),
      cross(params.cross),
      samplers(params.samplers),
      cb_func(params.cb),
      res(params.res),
      ctx0(params.res->get_ctx()),
      gf(params.res->get_gf()) {
    // Recorded for the later reuse test. By this point ctx0 and gf have been copied from res, so
    // res must not be reset while this context is in use. In a warmup run n_expert_used was set to
    // the full expert count, so that routing touches every expert; for a model without layers the
    // per-head sizes are 0 instead of being read from layer 0.
    res->set_params(params);
}

// Hands a new tensor with its name and layer to the caller's hook, if there is one. The names are
// passed as part of that contract, so changing one can affect code that matches on it.
void llm_graph_context::cb(zarn_tensor * cur, const char * name, int il) const {
    if (cb_func) {
        cb_func(ubatch, cur, name, il);
    }
}

zarn_tensor * llm_graph_context::build_cvec(zarn_tensor * cur, int il) const {
    return cvec != nullptr ? cvec->apply_to(ctx0, cur, il) : cur;
}

// The single-weight case of build_lora_mm_group(). w_s may be null for a weight without a scale:
// the group reads the array entry, and not the array pointer, for null.
zarn_tensor * llm_graph_context::build_lora_mm(zarn_tensor * w, zarn_tensor * cur, zarn_tensor * w_s) const {
    zarn_tensor * res = nullptr;
    build_lora_mm_group(1, &w, &w_s, cur, &res);
    return res;
}

// Multiplies cur by n weights and adds to each product the terms of the adapters that cover its
// weight: for an ordinary pair that is w*x + b*(a*x)*scale. The arrays ws, w_ss and outs need n
// entries each. The optional scale in w_ss multiplies the base product alone, because it is
// applied before the terms are added.
void llm_graph_context::build_lora_mm_group(int n, zarn_tensor * const * ws, zarn_tensor * const * w_ss, zarn_tensor * cur,
                                            zarn_tensor ** outs) const {
    // The adapter terms' rank-wide middle products of all the weights enter the graph first, then each
    // weight's product, its terms' second products and the sums right after it. On one token the CPU
    // backend computes each weight's term inside the chunks of its product, in the step of the middle
    // products; with several weights, the products of a kind still share a step.
    const bool staged = loras != nullptr && !loras->empty();
    // Without adapters nothing is expanded here, and the products enter the graph when something
    // that depends on them is expanded.
    auto stage = [&](zarn_tensor * t) {
        if (staged) {
            zarn_build_forward_expand(gf, t);
        }
    };
    struct term {
        int                               i;
        const vomba_adapter_lora_weight * lw;
        bool                              tied; // an embedding pair applied to the head as its transpose
        zarn_tensor *                     t;
    };
    std::vector<term> terms;
    for (int i = 0; i < n && loras != nullptr; ++i) {
        for (const auto & [adapter, user_scale] : *loras) {
            const vomba_adapter_lora_weight * lw = adapter->get_weight(ws[i]);
            if (lw == nullptr) {
                continue;
            }
            const float scale = lw->get_scale(adapter->alpha, user_scale);
            // An ordinary first half has the weight's input width. For an embedding pair used on
            // the output head the halves swap roles: with a 4096 x 32000 weight and rank 8, a is 8
            // x 32000, so 8 != 4096 marks it as tied. Then b (8 x 4096) is transposed to bring the
            // input down to 8, and a takes it up to 32000.
            const bool  tied  = lw->a->ne[0] != ws[i]->ne[0];
            zarn_tensor * first = tied ? zarn_cont(ctx0, zarn_transpose(ctx0, lw->b)) : lw->a;
            // the scale goes on the rank-wide middle product, the smallest tensor of the term; a scale
            // of 1 changes nothing, and the CPU backend computes another into the product's own step
            zarn_tensor * mid = zarn_mul_mat(ctx0, first, cur);
            if (scale != 1.0f) {
                mid = zarn_scale(ctx0, mid, scale);
            }
            stage(mid);
            // With b_t set, the second half is stored transposed, and an outer product replaces
            // the matrix product. It needs the tokens in the first dimension: a middle product of
            // 8 x 10 x 3 is flattened to 8 x 30 and then transposed to 30 x 8.
            if (!tied && lw->b_t) {
                // a column per token (of all planes), for the outer product with the transposed second half
                if (zarn_n_dims(mid) > 2) {
                    mid = zarn_reshape_2d(ctx0, mid, mid->ne[0], zarn_nelements(mid) / mid->ne[0]);
                }
                mid = zarn_transpose(ctx0, mid);
                stage(mid);
            }
            terms.push_back({ i, lw, tied, mid });
        }
    }
    for (int i = 0; i < n; ++i) {
        outs[i] = zarn_mul_mat(ctx0, ws[i], cur);
        if (w_ss[i] != nullptr) {
            outs[i] = zarn_mul(ctx0, outs[i], w_ss[i]);
        }
        stage(outs[i]);
        for (const term & t : terms) {
            if (t.i == i) {
                zarn_tensor * second = t.tied     ? zarn_mul_mat(ctx0, t.lw->a, t.t)
                                       : t.lw->b_t ? zarn_out_prod(ctx0, t.lw->b, t.t)
                                                   : zarn_mul_mat(ctx0, t.lw->b, t.t);
                // Restores the planes that were flattened for the outer product: 30 columns go
                // back to 10 x 3, the shape of the base product, so that the sum is elementwise.
                if (!zarn_are_same_shape(second, outs[i])) {
                    second = zarn_reshape(ctx0, second, outs[i]);
                }
                outs[i] = zarn_add(ctx0, outs[i], second);
                stage(outs[i]);
            }
        }
    }
}

// The counterpart of build_lora_mm() for stacked expert weights: ids names, for each token, the
// experts whose matrices are applied. The adapter halves are stacked per expert as well and are
// indexed by the same ids, so a term uses the same expert as the base product.
zarn_tensor * llm_graph_context::build_lora_mm_id(zarn_tensor * w, zarn_tensor * cur, zarn_tensor * ids,
                                                  zarn_tensor * w_s) const {
    zarn_tensor * res = zarn_mul_mat_id(ctx0, w, cur, ids);
    if (w_s != nullptr) {
        // w_s holds one scale per expert. It is repeated for each token and then picked by ids,
        // which gives 1 x used x tokens and broadcasts over the output rows. With scales {1, 2, 4}
        // and ids {2, 0}, a token's two results are multiplied by 4 and 1.
        const int64_t n_exp = w_s->ne[0];
        zarn_tensor * s = zarn_reshape_3d(ctx0, w_s, 1, n_exp, 1);
        s = zarn_repeat_4d(ctx0, s, 1, n_exp, cur->ne[2], 1);
        s = zarn_get_rows(ctx0, s, ids);
        res = zarn_mul(ctx0, res, s);
    }
    if (loras == nullptr) {
        return res;
    }
    for (const auto & [adapter, user_scale] : *loras) {
        vomba_adapter_lora_weight * lw = adapter->get_weight(w);
        if (lw == nullptr) {
            continue;
        }
        const float scale = lw->get_scale(adapter->alpha, user_scale);
        // scaled at rank width, as the plain products' terms are
        zarn_tensor * a_cur = zarn_mul_mat_id(ctx0, lw->a, cur, ids);
        if (scale != 1.0f) {
            a_cur = zarn_scale(ctx0, a_cur, scale);
        }
        res = zarn_add(ctx0, res, zarn_mul_mat_id(ctx0, lw->b, a_cur, ids));
    }
    return res;
}

// Normalises, then applies the optional weight and, after it, the optional bias. The last tensor
// made from a weight or bias is returned without a callback, so its name is left to the caller;
// intermediate ones are reported here.
zarn_tensor * llm_graph_context::build_norm(zarn_tensor * cur, zarn_tensor * mw, zarn_tensor * mb,
                                            llm_norm_type type, int il) const {
    switch (type) {
        case LLM_NORM:
            cur = zarn_norm(ctx0, cur, hparams.f_norm_eps);
            break;
        case LLM_NORM_RMS:
            cur = zarn_rms_norm(ctx0, cur, hparams.f_norm_rms_eps);
            break;
        case LLM_NORM_GROUP:
            // Group normalisation gets the channels in the third dimension, so a dimension of 1 is
            // inserted and removed afterwards: 100 x 512 becomes 100 x 1 x 512 and then 100 x 512
            // again.
            cur = zarn_reshape_3d(ctx0, cur, cur->ne[0], 1, cur->ne[1]);
            cur = zarn_group_norm(ctx0, cur, (int) hparams.n_norm_groups, hparams.f_norm_group_eps);
            cur = zarn_reshape_2d(ctx0, cur, cur->ne[0], cur->ne[2]);
            break;
        default:
            break; // unknown kinds pass through unnormalised
    }
    if (mw == nullptr && mb == nullptr) {
        return cur;
    }
    cb(cur, "norm", il);
    if (mw != nullptr) {
        cur = zarn_mul(ctx0, cur, mw);
        if (mb != nullptr) {
            cb(cur, "norm_w", il);
        }
    }
    if (mb != nullptr) {
        cur = zarn_add(ctx0, cur, mb);
    }
    return cur;
}

// Produces query, key and value tensors of head size x heads x tokens, from one fused weight or
// from three separate ones. The head counts come from the parameters, which hide the members of
// the same name, so a layer may differ from the model's defaults.
std::tuple<zarn_tensor *, zarn_tensor *, zarn_tensor *> llm_graph_context::build_qkv(
    const vomba_layer & layer, zarn_tensor * cur, int64_t n_embd_head, int64_t n_head, int64_t n_head_kv,
    int il) const {
    const float clamp = hparams.f_clamp_kqv;
    zarn_tensor * q = nullptr;
    zarn_tensor * k = nullptr;
    zarn_tensor * v = nullptr;
    if (layer.wqkv != nullptr) {
        zarn_tensor * qkv = build_lora_mm(layer.wqkv, cur, layer.wqkv_s);
        cb(qkv, "wqkv", il);
        if (layer.bqkv != nullptr) {
            qkv = zarn_add(ctx0, qkv, layer.bqkv);
            cb(qkv, "wqkv_b", il);
        }
        // A limit of 0 means no clamping. The clamp comes after the bias, so it bounds the final
        // projection.
        if (clamp > 0.0f) {
            qkv = zarn_clamp(ctx0, qkv, -clamp, clamp);
            cb(qkv, "wqkv_clamped", il);
        }
        // The fused row holds the query heads, then the key heads, then the value heads. With head
        // size 64, 32 query heads and 8 key/value heads, q starts at element 0, k at 64*32 = 2048
        // and v at 64*(32+8) = 2560. The views step by one head and then by the whole fused row,
        // so nothing is copied.
        const size_t head_nb = zarn_row_size(qkv->type, n_embd_head);
        q = zarn_view_3d(ctx0, qkv, n_embd_head, n_head, n_tokens, head_nb, qkv->nb[1], 0);
        k = zarn_view_3d(ctx0, qkv, n_embd_head, n_head_kv, n_tokens, head_nb, qkv->nb[1],
                         zarn_row_size(qkv->type, n_embd_head * n_head));
        v = zarn_view_3d(ctx0, qkv, n_embd_head, n_head_kv, n_tokens, head_nb, qkv->nb[1],
                         zarn_row_size(qkv->type, n_embd_head * (n_head + n_head_kv)));
    } else {
        struct part {
            zarn_tensor * w, * b, * s;
            const char * name, * clamped;
            int64_t heads;
            zarn_tensor ** out;
        };
        // The table lets the three projections share one loop; out tells the loop which of q, k
        // and v to fill, and key and value use the key/value head count.
        const part parts[] = {
            { layer.wq, layer.bq, layer.wq_s, "Qcur", "Qcur_clamped", n_head,    &q },
            { layer.wk, layer.bk, layer.wk_s, "Kcur", "Kcur_clamped", n_head_kv, &k },
            { layer.wv, layer.bv, layer.wv_s, "Vcur", "Vcur_clamped", n_head_kv, &v },
        };
        zarn_tensor * ws[3]  = { parts[0].w, parts[1].w, parts[2].w };
        zarn_tensor * w_s[3] = { parts[0].s, parts[1].s, parts[2].s };
        zarn_tensor * prods[3];
        // Building the three as a group puts the adapters' middle products for q, k and v next to
        // each other in the graph; three separate calls would interleave them with the base
        // products.
        build_lora_mm_group(3, ws, w_s, cur, prods);
        for (size_t ip = 0; ip < 3; ++ip) {
            const part & p = parts[ip];
            zarn_tensor * t = prods[ip];
            cb(t, p.name, il);
            if (p.b != nullptr) {
                t = zarn_add(ctx0, t, p.b);
                cb(t, p.name, il);
            }
            if (clamp > 0.0f) {
                t = zarn_clamp(ctx0, t, -clamp, clamp);
                cb(t, p.clamped, il);
            }
            *p.out = zarn_reshape_3d(ctx0, t, n_embd_head, p.heads, n_tokens);
        }
        // the three products enter the graph before what reads them: none can take the memory of one
        // that a rotation still reads, so the CPU backend computes them between the same two barriers
        for (zarn_tensor * t : { q, k, v }) {
            zarn_build_forward_expand(gf, t);
        }
    }
    cb(q, "Qcur", il);
    cb(k, "Kcur", il);
    cb(v, "Vcur", il);
    return { q, k, v };
}

// Builds a dense feed-forward block: up, an optional gate, the activation, then down. Missing
// weights drop their step: without up the input itself takes its place, and without down the
// activated tensor is returned. A parallel gate reads the block's input, a sequential one reads
// the result of up.
zarn_tensor * llm_graph_context::build_ffn(zarn_tensor * cur, const llm_ffn_weights & w, llm_ffn_op_type type_op,
                                           llm_ffn_gate_type type_gate, int il) const {
    zarn_tensor * up = w.up, * up_b = w.up_b, * up_s = w.up_s;
    zarn_tensor * gate = w.gate, * gate_b = w.gate_b, * gate_s = w.gate_s;
    zarn_tensor * down = w.down, * down_b = w.down_b, * down_s = w.down_s;
    zarn_tensor * act_scales = w.act_scales;
    auto has_lora = [&](zarn_tensor * t) {
        if (loras == nullptr) {
            return false;
        }
        for (const auto & [adapter, scale] : *loras) {
            if (adapter->get_weight(t) != nullptr) {
                return true;
            }
        }
        return false;
    };
    // The scales in this method multiply after the bias and the adapter terms have been added, so
    // they would scale those as well. For NVFP4 weights a scale together with a bias or an adapter
    // is therefore rejected here instead of giving a different result.
    ZARN_ASSERT(!up_s || !up_b || !up || up->type != ZARN_TYPE_NVFP4);
    ZARN_ASSERT(!gate_s || !gate_b || !gate || gate->type != ZARN_TYPE_NVFP4);
    ZARN_ASSERT(!down_s || !down_b || !down || down->type != ZARN_TYPE_NVFP4);
    ZARN_ASSERT(!up_s || !up || up->type != ZARN_TYPE_NVFP4 || !has_lora(up));
    ZARN_ASSERT(!gate_s || !gate || gate->type != ZARN_TYPE_NVFP4 || !has_lora(gate));
    ZARN_ASSERT(!down_s || !down || down->type != ZARN_TYPE_NVFP4 || !has_lora(down));

    // gate and up over one input are built together, so that their adapter terms are too
    zarn_tensor * par_prods[2] = { nullptr, nullptr };
    if (up != nullptr && gate != nullptr && type_gate == LLM_FFN_PAR) {
        zarn_tensor * ws[2]  = { up, gate };
        // No scales are passed to the group, because up_s and gate_s are applied further down,
        // after the biases.
        zarn_tensor * w_s[2] = { nullptr, nullptr };
        build_lora_mm_group(2, ws, w_s, cur, par_prods);
    }
    zarn_tensor * tmp = par_prods[0] != nullptr ? par_prods[0] : up != nullptr ? build_lora_mm(up, cur) : cur;
    cb(tmp, "ffn_up", il);
    if (up_b != nullptr) {
        tmp = zarn_add(ctx0, tmp, up_b);
        cb(tmp, "ffn_up_b", il);
    }
    if (up_s != nullptr) {
        tmp = zarn_mul(ctx0, tmp, up_s);
        cb(tmp, "ffn_up_s", il);
    }

    // g is what the activation works on. Without a gate it is the up result; with a sequential
    // gate it is the gate's result, which already contains up.
    zarn_tensor * g = tmp;
    if (gate != nullptr) {
        g = par_prods[1] != nullptr ? par_prods[1] : build_lora_mm(gate, type_gate == LLM_FFN_SEQ ? tmp : cur);
        cb(g, "ffn_gate", il);
        if (gate_b != nullptr) {
            g = zarn_add(ctx0, g, gate_b);
            cb(g, "ffn_gate_b", il);
        }
        if (gate_s != nullptr) {
            g = zarn_mul(ctx0, g, gate_s);
            cb(g, "ffn_gate_s", il);
        }
    }
    const bool parallel = gate != nullptr && type_gate == LLM_FFN_PAR;

    switch (type_op) {
        case LLM_FFN_SILU: {
            // A negative il stands for no particular layer and so has no limit. A limit of 1e-6 or
            // less means that clamping is off.
            const float limit = il >= 0 ? hparams.swiglu_clamp_shexp[(size_t) il] : 0.0f;
            if (parallel && limit > 1e-6f) {
                tmp = zarn_clamp(ctx0, tmp, -limit, limit);
                cb(tmp, "ffn_up_clamped", il);
                // The flag decides whether the gate is capped before or after the SiLU. With limit
                // 10 and a gate value of 12, capping first gives silu(10), about 9.9995, while
                // capping last brings silu(12) down to exactly 10. The gate has no lower bound in
                // either order, whereas up is limited on both sides.
                if (hparams.swiglu_clamp_gate) {
                    g = zarn_clamp(ctx0, g, -INFINITY, limit);
                    cb(g, "ffn_gate_clamped", il);
                    cur = zarn_swiglu_split(ctx0, g, tmp);
                } else {
                    g = zarn_silu(ctx0, g);
                    cb(g, "ffn_silu", il);
                    g = zarn_clamp(ctx0, g, -INFINITY, limit);
                    cb(g, "ffn_silu_clamped", il);
                    cur = zarn_mul(ctx0, g, tmp);
                }
                cb(cur, "ffn_swiglu_limited", il);
            } else if (parallel) {
                cur = zarn_swiglu_split(ctx0, g, tmp);
                cb(cur, "ffn_swiglu", il);
            } else {
                cur = zarn_silu(ctx0, g);
                cb(cur, "ffn_silu", il);
            }
        } break;
        case LLM_FFN_GELU:
            if (parallel) {
                cur = zarn_geglu_split(ctx0, g, tmp);
                cb(cur, "ffn_geglu", il);
            } else {
                cur = zarn_gelu(ctx0, g);
                cb(cur, "ffn_gelu", il);
                // The activation scales are applied in the ungated GELU case alone; the gated form
                // does not read them.
                if (act_scales != nullptr) {
                    cur = zarn_div(ctx0, cur, act_scales);
                    cb(cur, "ffn_act", il);
                }
            }
            break;
        case LLM_FFN_RELU:
            if (parallel) {
                cur = zarn_reglu_split(ctx0, g, tmp);
                cb(cur, "ffn_reglu", il);
            } else {
                cur = zarn_relu(ctx0, g);
                cb(cur, "ffn_relu", il);
            }
            break;
        case LLM_FFN_RELU_SQR:
            cur = zarn_relu(ctx0, g);
            cb(cur, "ffn_relu", il);
            cur = zarn_sqr(ctx0, cur);
            cb(cur, "ffn_sqr(relu)", il);
            break;
        case LLM_FFN_SWIGLU:
            cur = zarn_swiglu(ctx0, g);
            cb(cur, "ffn_swiglu", il);
            break;
        case LLM_FFN_GEGLU:
            cur = zarn_geglu(ctx0, g);
            cb(cur, "ffn_geglu", il);
            break;
        case LLM_FFN_REGLU:
            cur = zarn_reglu(ctx0, g);
            cb(cur, "ffn_reglu", il);
            break;
        case LLM_FFN_SWIGLU_OAI_MOE:
            if (!parallel) {
                ZARN_ABORT("LLM_FFN_SWIGLU_OAI_MOE requires a parallel gate");
            }
            cur = zarn_swiglu_oai(ctx0, g, tmp, 1.702f, 7.0f);
            cb(cur, "ffn_swiglu_oai", il);
            break;
        default:
            ZARN_ABORT("fatal error");
    }

    // These four activations were computed from g alone, so a parallel gate still has to be
    // multiplied by the up result. The SiLU, GELU, RELU and OAI cases have already consumed both
    // tensors and must not be multiplied again.
    if (parallel && (type_op == LLM_FFN_RELU_SQR || type_op == LLM_FFN_SWIGLU || type_op == LLM_FFN_GEGLU ||
                     type_op == LLM_FFN_REGLU)) {
        cur = zarn_mul(ctx0, cur, tmp);
        cb(cur, "ffn_gate_par", il);
    }

    if (down != nullptr) {
        cur = build_lora_mm(down, cur);
        if (hparams.attn_out_f32) {
            zarn_mul_mat_set_prec(cur, ZARN_PREC_F32);
        }
    }
    // The unbiased product is reported just when a bias follows; otherwise the returned tensor is
    // left for the caller to name.
    if (down_b != nullptr) {
        cb(cur, "ffn_down", il);
        cur = zarn_add(ctx0, cur, down_b);
    }
    if (down_s != nullptr) {
        cur = zarn_mul(ctx0, cur, down_s);
        cb(cur, "ffn_down_s", il);
    }
    return cur;
}

// Expands the products among t's sources, up to `depth` nodes back, that read x.
static void expand_products_reading(zarn_cgraph * gf, zarn_tensor * t, const zarn_tensor * x, int depth) {
    if (t == nullptr || depth == 0) {
        return;
    }
    if (t->op == ZARN_OP_MUL_MAT && t->src[1] == x) {
        zarn_build_forward_expand(gf, t);
        return;
    }
    for (zarn_tensor * s : t->src) {
        expand_products_reading(gf, s, x, depth - 1);
    }
}

// Routes each token to a few experts and sums their weighted outputs. Scores from the router pick
// the experts, probabilities give their weights, and the up, gate and down projections run on the
// selected matrices. The caller can supply logits (probs_in) or a finished choice
// (selected_experts); an unrelated branch given as beside is woven into the node order but not
// added to the result.
zarn_tensor * llm_graph_context::build_moe_ffn(zarn_tensor * cur, const llm_moe_weights & w,
                                               const llm_moe_routing & r, int il) const {
    zarn_tensor * gate_inp = w.gate_inp, * gate_inp_b = w.gate_inp_b;
    zarn_tensor * up_exps = w.up_exps, * up_exps_b = w.up_exps_b, * up_exps_s = w.up_exps_s;
    zarn_tensor * gate_exps = w.gate_exps, * gate_exps_b = w.gate_exps_b, * gate_exps_s = w.gate_exps_s;
    zarn_tensor * down_exps = w.down_exps, * down_exps_b = w.down_exps_b, * down_exps_s = w.down_exps_s;
    zarn_tensor * gate_up_exps = w.gate_up_exps, * gate_up_exps_b = w.gate_up_exps_b;
    zarn_tensor * exp_probs_b = w.exp_probs_b;
    zarn_tensor * probs_in = r.probs_in, * selected_experts = r.selected_experts;
    const int64_t n_expert = r.n_expert, n_expert_used = r.n_expert_used;
    const llm_ffn_op_type type_op = r.type_op;
    const bool norm_w = r.norm_w;
    const float w_scale = r.w_scale;
    const vomba_expert_gating_func_type gating_op = r.gating_op;

    const int64_t n_embd_  = cur->ne[0];
    const int64_t n_tok    = cur->ne[1];
    int64_t       n_exp    = n_expert;
    const bool    weight_before = hparams.moe_weight_before;

    // 1. router logits
    zarn_tensor * logits = probs_in;
    if (logits == nullptr) {
        logits = build_lora_mm(gate_inp, cur);
        if (gating_op == VOMBA_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS) {
            zarn_mul_mat_set_prec(logits, ZARN_PREC_F32);
        }
        cb(logits, "ffn_moe_logits", il);
        if (r.beside != nullptr) {
            // the caller's products of the same row (its shared experts' gate and up) follow the
            // router's: a token's three share a step instead of waiting for the selection
            zarn_build_forward_expand(gf, logits);
            expand_products_reading(gf, r.beside, cur, 5);
        }
    }
    // The bias is added to supplied logits as well as to those computed here.
    if (gate_inp_b != nullptr) {
        logits = zarn_add(ctx0, logits, gate_inp_b);
        cb(logits, "ffn_moe_logits_biased", il);
    }

    // 2. probabilities
    zarn_tensor * probs = nullptr;
    // With SOFTMAX_WEIGHT the logits pass through unchanged, as the softmax is taken later over
    // the selected experts. The other kinds turn the scores of the whole expert set into
    // probabilities before the selection.
    switch (gating_op) {
        case VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX:        probs = zarn_soft_max(ctx0, logits); break;
        case VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID:        probs = zarn_sigmoid(ctx0, logits); break;
        case VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX_WEIGHT: probs = logits; break;
        case VOMBA_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS:   probs = zarn_sqrt(ctx0, zarn_softplus(ctx0, logits)); break;
        default: ZARN_ABORT("fatal error");
    }
    cb(probs, "ffn_moe_probs", il);

    // 3. selection scores
    zarn_tensor * select = probs;
    // The bias goes into a separate tensor, so it changes which experts are chosen but not how
    // much they count: the weights are later read from probs. With probabilities {0.5, 0.4} and
    // biases {0, 0.2}, the second expert ranks first yet keeps weight 0.4.
    if (exp_probs_b != nullptr) {
        select = zarn_add(ctx0, probs, exp_probs_b);
        cb(select, "ffn_moe_probs_biased", il);
    }
    // These two model flags replace the selection scores, including a bias added just above; if
    // both are set, the sigmoid scores win.
    if (hparams.moe_weight_before) {
        select = logits;
    }
    if (hparams.moe_chunk_groups) {
        select = zarn_sigmoid(ctx0, logits);
        cb(select, "ffn_moe_probs_biased", il);
    }

    // 4. expert groups: keep the best groups, hide the others
    if (hparams.n_expert_groups > 1 && n_tok > 0) {
        const int64_t n_groups = hparams.n_expert_groups;
        const int64_t per      = n_exp / n_groups;
        zarn_tensor * grouped  = zarn_reshape_3d(ctx0, select, per, n_groups, n_tok);
        zarn_tensor * top2     = zarn_argsort_top_k(ctx0, grouped, 2);
        zarn_tensor * scores   = zarn_get_rows(ctx0, zarn_reshape_4d(ctx0, grouped, 1, per, n_groups, n_tok), top2);
        zarn_tensor * gsum     = zarn_sum_rows(ctx0, zarn_reshape_3d(ctx0, scores, 2, n_groups, n_tok));
        gsum                   = zarn_reshape_2d(ctx0, gsum, n_groups, n_tok);
        zarn_tensor * gsel     = zarn_argsort_top_k(ctx0, gsum, (int) hparams.n_group_used);
        cb(gsel, "ffn_moe_group_topk", il);
        // Starts from a copy filled with -INFINITY and writes back the rows of the kept groups, so
        // the top-k passes over the rest. The kept groups must together hold at least
        // n_expert_used experts, or hidden ones would be picked to fill the count.
        zarn_tensor * masked   = zarn_fill(ctx0, grouped, -INFINITY);
        zarn_tensor * kept     = zarn_get_rows(ctx0, grouped, gsel);
        masked                 = zarn_set_rows(ctx0, masked, kept, gsel);
        select                 = zarn_reshape_2d(ctx0, masked, n_exp, n_tok);
        cb(select, "ffn_moe_probs_masked", il);
    }

    // 5. selection
    zarn_tensor * sel = selected_experts;
    // A supplied selection is used as it is, and the scores prepared above then have no influence
    // on the choice of experts.
    if (sel == nullptr) {
        sel = zarn_argsort_top_k(ctx0, select, (int) n_expert_used);
        if (sel->src[0] != nullptr) {
            cb(sel->src[0], "ffn_moe_argsort", il);
        }
    }
    cb(sel, "ffn_moe_topk", il);

    // 6. grovemoe: chunk experts map onto groups
    if (hparams.moe_chunk_groups && n_expert != (int64_t) hparams.n_expert) {
        zarn_tensor * f = zarn_cast(ctx0, sel, ZARN_TYPE_F32);
        f = zarn_scale(ctx0, f, 1.0f / (float) hparams.n_group_experts);
        sel = zarn_cast(ctx0, f, ZARN_TYPE_I32);
        n_exp = hparams.n_expert;
    }

    // 7. weights
    zarn_tensor * weights = zarn_get_rows(ctx0, zarn_reshape_3d(ctx0, probs, 1, n_exp, n_tok), sel);
    cb(weights, "ffn_moe_weights", il);
    // The softmax runs along the first dimension, so the 1 x used x tokens weights are reshaped to
    // put the selected experts there and reshaped back for the broadcast over expert rows.
    if (gating_op == VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX_WEIGHT) {
        weights = zarn_reshape_2d(ctx0, weights, n_expert_used, n_tok);
        weights = zarn_soft_max(ctx0, weights);
        weights = zarn_reshape_3d(ctx0, weights, 1, n_expert_used, n_tok);
        cb(weights, "ffn_moe_weights_softmax", il);
    }
    // Rescales each token's selected weights to sum to 1: 0.3 and 0.1 have the sum 0.4 and become
    // 0.75 and 0.25.
    if (norm_w) {
        weights = zarn_reshape_2d(ctx0, weights, n_expert_used, n_tok);
        zarn_tensor * sum = zarn_sum_rows(ctx0, weights);
        cb(sum, "ffn_moe_weights_sum", il);
        // 2^-14: a token whose selected weights are all 0 is not divided by 0
        sum = zarn_clamp(ctx0, sum, 6.103515625e-5f, INFINITY);
        cb(sum, "ffn_moe_weights_sum_clamped", il);
        weights = zarn_div(ctx0, weights, sum);
        cb(weights, "ffn_moe_weights_norm", il);
        weights = zarn_reshape_3d(ctx0, weights, 1, n_expert_used, n_tok);
    }
    // A scale of 0 means not set and leaves the weights alone; it does not zero them.
    if (w_scale != 0.0f && w_scale != 1.0f) {
        weights = zarn_scale(ctx0, weights, w_scale);
        cb(weights, "ffn_moe_weights_scaled", il);
    }
    // Places the whole routing part in the graph before the expert projections are built.
    zarn_build_forward_expand(gf, weights);

    // 8. input
    cur = zarn_reshape_3d(ctx0, cur, n_embd_, 1, n_tok);
    // Some models weight the input of the experts instead of their output. The input is then
    // copied once per selected expert so that each copy gets its own weight, and the
    // multiplication after the down projection is left out.
    if (weight_before) {
        cur = zarn_repeat_4d(ctx0, cur, n_embd_, n_expert_used, n_tok, 1);
        cur = zarn_mul(ctx0, cur, weights);
        cb(cur, "ffn_moe_weighted", il);
    }

    // 9. expert projections
    zarn_tensor * up   = nullptr;
    zarn_tensor * gate = nullptr;
    if (gate_up_exps != nullptr) {
        zarn_tensor * gu = build_lora_mm_id(gate_up_exps, cur, sel, up_exps_s);
        cb(gu, up_exps_s != nullptr ? "ffn_moe_gate_up_scaled" : "ffn_moe_gate_up", il);
        if (gate_up_exps_b != nullptr) {
            gu = zarn_add_id(ctx0, gu, gate_up_exps_b, sel);
            cb(gu, "ffn_moe_gate_up_biased", il);
        }
        // The merged weight yields gate and up in one row, gate first: a row of 4096 is split into
        // gate 0 to 2047 and up 2048 to 4095. The views share the row's memory, and up_exps_s has
        // already scaled both halves.
        const int64_t half = gu->ne[0] / 2;
        gate = zarn_view_3d(ctx0, gu, half, gu->ne[1], gu->ne[2], gu->nb[1], gu->nb[2], 0);
        cb(gate, "ffn_moe_gate", il);
        up = zarn_view_3d(ctx0, gu, half, gu->ne[1], gu->ne[2], gu->nb[1], gu->nb[2], half * gu->nb[0]);
        cb(up, "ffn_moe_up", il);
    } else {
        up = build_lora_mm_id(up_exps, cur, sel, up_exps_s);
        cb(up, up_exps_s != nullptr ? "ffn_moe_up_scaled" : "ffn_moe_up", il);
        if (up_exps_b != nullptr) {
            up = zarn_add_id(ctx0, up, up_exps_b, sel);
            cb(up, "ffn_moe_up_biased", il);
        }
        if (gate_exps != nullptr) {
            gate = build_lora_mm_id(gate_exps, cur, sel, gate_exps_s);
            cb(gate, gate_exps_s != nullptr ? "ffn_moe_gate_scaled" : "ffn_moe_gate", il);
        } else {
            gate = up;
        }
        if (gate_exps_b != nullptr) {
            gate = zarn_add_id(ctx0, gate, gate_exps_b, sel);
            cb(gate, "ffn_moe_gate_biased", il);
        }
    }
    // gate is never null here, since without gate weights it refers to the same tensor as up.
    // Whether a gated activation applies must therefore be read from the weights and not from the
    // pointer.
    const bool gated = gate_up_exps != nullptr || gate_exps != nullptr;
    // The routed up and gate products enter the graph ahead of the rest of the caller's branch. If
    // that branch ends in a matrix product, just the input of that product is expanded here and
    // the product itself stays for the caller.
    if (r.beside != nullptr) {
        zarn_build_forward_expand(gf, up);
        zarn_build_forward_expand(gf, gate);
        // a last product of the caller's comes after the routed sum, which the routed down product of a
        // token may write from its own rows: the sum must not take the memory that product reads
        zarn_build_forward_expand(gf, r.beside->op == ZARN_OP_MUL_MAT ? r.beside->src[1] : r.beside);
    }

    // 10. activation
    zarn_tensor * act = nullptr;
    switch (type_op) {
        case LLM_FFN_SILU: {
            const float limit = il >= 0 ? hparams.swiglu_clamp_exp[(size_t) il] : 0.0f;
            if (gate_exps != nullptr && il >= 0 && limit > 1e-6f) {
                up = zarn_clamp(ctx0, up, -limit, limit);
                cb(up, "ffn_moe_up_clamped", il);
                if (hparams.swiglu_clamp_gate) {
                    gate = zarn_clamp(ctx0, gate, -INFINITY, limit);
                    cb(gate, "ffn_moe_gate_clamped", il);
                    act = zarn_swiglu_split(ctx0, gate, up);
                } else {
                    gate = zarn_silu(ctx0, gate);
                    cb(gate, "ffn_moe_silu", il);
                    gate = zarn_clamp(ctx0, gate, -INFINITY, limit);
                    cb(gate, "ffn_moe_silu_clamped", il);
                    act = zarn_mul(ctx0, gate, up);
                }
                cb(act, "ffn_moe_swiglu_limited", il);
            } else if (gated) {
                act = zarn_swiglu_split(ctx0, gate, up);
                cb(act, "ffn_moe_swiglu", il);
            } else {
                act = zarn_silu(ctx0, up);
                cb(act, "ffn_moe_silu", il);
            }
        } break;
        case LLM_FFN_GELU:
            act = gated ? zarn_geglu_split(ctx0, gate, up) : zarn_gelu(ctx0, up);
            cb(act, gated ? "ffn_moe_geglu" : "ffn_moe_gelu", il);
            break;
        case LLM_FFN_RELU:
            act = gated ? zarn_reglu_split(ctx0, gate, up) : zarn_relu(ctx0, up);
            cb(act, gated ? "ffn_moe_reglu" : "ffn_moe_relu", il);
            break;
        case LLM_FFN_RELU_SQR:
            // A squared ReLU has no gated form in this method, so such a model stops here instead
            // of silently losing its gate.
            if (gated) {
                ZARN_ABORT("fatal error: gated squared relu not implemented");
            }
            act = zarn_sqr(ctx0, zarn_relu(ctx0, up));
            cb(act, "ffn_moe_relu_sqr", il);
            break;
        case LLM_FFN_SWIGLU_OAI_MOE:
            act = zarn_swiglu_oai(ctx0, gate, up, 1.702f, 7.0f);
            cb(act, "ffn_moe_swiglu_oai", il);
            break;
        default:
            ZARN_ABORT("fatal error");
    }

    // 11. down
    zarn_tensor * experts = build_lora_mm_id(down_exps, act, sel, down_exps_s);
    cb(experts, down_exps_s != nullptr ? "ffn_moe_down_scaled" : "ffn_moe_down", il);
    if (down_exps_b != nullptr) {
        experts = zarn_add_id(ctx0, experts, down_exps_b, sel);
        cb(experts, "ffn_moe_down_biased", il);
    }
    // Exactly one of the two places applies the weights: the input above or the output here.
    if (!weight_before) {
        experts = zarn_mul(ctx0, experts, weights);
        cb(experts, "ffn_moe_weighted", il);
    }
    zarn_build_forward_expand(gf, experts);

    // 12. sum over the model's experts in use, one view at a time
    const int64_t n_used = hparams.n_expert_used;
    // The number of summands comes from hparams and not from the routing argument, so the routing
    // must select at least that many experts. The lower bound keeps views[0] initialised, the
    // upper one keeps the loop inside the array.
    ZARN_ASSERT(n_used >= 1 && n_used <= VOMBA_MAX_EXPERTS);
    zarn_tensor * views[VOMBA_MAX_EXPERTS];
    for (int64_t i = 0; i < n_used; ++i) {
        // experts is embedding x used x tokens. A view for expert i starts at its row of the first
        // token and steps a whole token (nb[2]) per column: with rows of 16384 bytes, expert 1
        // starts at byte 16384. The views are expanded ahead of the additions, which fixes their
        // place in the node order.
        views[i] = zarn_view_2d(ctx0, experts, n_embd_, n_tok, experts->nb[2], (size_t) i * experts->nb[1]);
        zarn_build_forward_expand(gf, views[i]);
    }
    zarn_tensor * moe_out = views[0];
    for (int64_t i = 1; i < n_used; ++i) {
        moe_out = zarn_add(ctx0, moe_out, views[i]);
        zarn_build_forward_expand(gf, moe_out);
    }
    // With a single expert there is no addition, and the result would be a mere view into experts;
    // the copy gives the caller a tensor of its own.
    if (n_used == 1) {
        moe_out = zarn_cont(ctx0, moe_out);
    }
    cb(moe_out, "ffn_moe_out", il);
    return moe_out;
}
