// Graph forms of the samplers: the operations each one adds to the compute graph that produced the
// logits, so that the host receives a chosen token or a reduced candidate set.
#define ZARN_FILE "src/vomba-sampler"

#include "vomba-sampler.h"

#include "vomba-impl.h"

#include "zarn-backend.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

// Gives t a single dimension with the same number of elements, so what a gather or scatter returns
// as a column can feed the element-wise steps.
zarn_tensor * flat(zarn_context * ctx, zarn_tensor * t) {
    return zarn_reshape_1d(ctx, t, zarn_nelements(t));
}

// Makes n elements into n rows of width 1. zarn_get_rows and zarn_set_rows address whole rows, so
// in this shape an index tensor picks or replaces single values.
zarn_tensor * as_rows(zarn_context * ctx, zarn_tensor * t) {
    return zarn_reshape_2d(ctx, t, 1, zarn_nelements(t));
}

zarn_tensor * named(zarn_tensor * t, const char * name) {
    zarn_set_name(t, name);
    return t;
}

// The candidate id at each index: from the candidate list when there is one, else the index itself.
zarn_tensor * ids_at(zarn_context * ctx, const vomba_sampler_data * data, zarn_tensor * idx, const char * name) {
    // Without a list, position i stands for token i. idx then goes back as it is and keeps the
    // name its maker gave it; the name argument is used for a gathered result only.
    if (data->candidates == nullptr) {
        return idx;
    }
    return named(flat(ctx, zarn_get_rows(ctx, as_rows(ctx, data->candidates), idx)), name);
}

} // namespace

// Builds the sampler's own graph in a scratch context and asks the device about each node, so the
// answer follows from the operations backend_apply really emits. A null buffer type, or one
// without a device, counts as supported without a test. The first unsupported operation is logged
// and ends the search. Throws when the scratch context cannot be created.
bool vomba_sampler_backend_support(vomba_sampler * smpl, zarn_backend_buffer_type_t buft) {
    zarn_backend_dev_t dev = buft != nullptr ? zarn_backend_buft_get_device(buft) : nullptr;
    if (dev == nullptr) {
        return true;
    }
    // The size covers one graph and 128 tensor headers, with nothing counted for the 2^20 elements
    // of the tensors below. A sampler that adds more tensors than that needs a larger figure here.
    zarn_init_params ip = { zarn_graph_overhead() + 128 * zarn_tensor_overhead(), nullptr, true };
    zarn_context * ctx = zarn_init(ip);
    if (ctx == nullptr) {
        throw std::runtime_error("failed to create zarn context");
    }
    struct ctx_free {
        void operator()(zarn_context * c) const { zarn_free(c); }
    };
    // Frees the scratch context on each way out, including an exception from backend_apply.
    std::unique_ptr<zarn_context, ctx_free> guard(ctx);

    constexpr int64_t n = 1 << 20;
    vomba_sampler_data data = {};
    // Both logits and candidates are filled in, so the gathers that a sampler makes through a
    // candidate list belong to the tested graph.
    data.logits     = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, n);
    data.candidates = zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, n);
    data.n_vocab    = n;

    zarn_cgraph * gf = zarn_new_graph(ctx);
    smpl->iface->backend_apply(smpl, ctx, gf, &data);
    // backend_apply may only have replaced fields of data without adding anything to gf. Expanding
    // the graph from the four possible results brings in the nodes they depend on; a result the
    // sampler does not produce stays null and is passed over.
    for (zarn_tensor * t : { data.logits, data.probs, data.sampled, data.candidates }) {
        if (t != nullptr) {
            zarn_build_forward_expand(gf, t);
        }
    }
    for (int i = 0; i < zarn_graph_n_nodes(gf); ++i) {
        zarn_tensor * node = zarn_graph_node(gf, i);
        if (!zarn_backend_dev_supports_op(dev, node)) {
            VOMBA_LOG_WARN("%s: device '%s' does not have support for op %s needed for sampler '%s'\n",
                           "vomba_sampler_backend_support", zarn_backend_dev_name(dev), zarn_op_desc(node),
                           vomba_sampler_name(smpl));
            return false;
        }
    }
    return true;
}

// Runs the support test and records the outcome in head. A second call on the same sampler fails
// the assertion. Both flags are written after the test, so an exception there leaves head
// uninitialised.
bool vomba_sampler_backend_init_checked(vomba_sampler * smpl, vomba_sampler_backend & head,
                                        zarn_backend_buffer_type_t buft) {
    ZARN_ASSERT(head.is_init == false);
    const bool ok = vomba_sampler_backend_support(smpl, buft);
    head.is_init  = true;
    head.support  = ok;
    return ok;
}

// argmax yields a position in the logits, which ids_at turns into a token. With candidates {40, 7}
// and logits {1, 3} the position is 1 and the sampled token 7.
void vomba_graph_greedy(zarn_context * ctx, vomba_sampler_data * data) {
    zarn_tensor * idx = named(zarn_argmax(ctx, flat(ctx, data->logits)), "greedy_argmax");
    data->sampled = ids_at(ctx, data, idx, "greedy_sampled_token");
}

// Samples by inverting the cumulative distribution. With probabilities {0.5, 0.3, 0.2} the sums
// are {0.5, 0.8, 1.0}; a uniform value of 0.6 leaves two of them above it, so the index is 3 - 2 =
// 1. The uniform tensor is handed back through inp_uniform and has to be filled by
// vomba_graph_dist_set_input before each run.
void vomba_graph_dist(zarn_context * ctx, zarn_cgraph * gf, vomba_sampler_data * data, zarn_tensor ** inp_uniform) {
    *inp_uniform = named(zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 1), "uniform");
    zarn_set_input(*inp_uniform);

    zarn_tensor *  logits = flat(ctx, data->logits);
    const int64_t  n      = zarn_nelements(logits);
    zarn_tensor *  probs  = named(zarn_soft_max(ctx, logits), "dist_probs");
    zarn_tensor *  cdf    = named(zarn_cumsum(ctx, probs), "dist_cumsum");
    cdf                   = named(zarn_sub(ctx, cdf, *inp_uniform), "dist_cumsum");
    // The step gives 1 where the cumulative sum lies above the uniform value. The sums do not fall
    // from left to right, so the ones form the tail of the list and n minus their count is the
    // first index among them.
    zarn_tensor *  mask   = named(zarn_step(ctx, cdf), "dist_mask");
    zarn_tensor *  count  = named(zarn_sum(ctx, mask), "dist_index_f32");
    // a uniform value at or above the last cumulative sum (rounding) takes the last candidate, never one past it
    zarn_tensor *  idx_f  = zarn_clamp(ctx, zarn_scale_bias(ctx, count, -1.0f, (float) n), 0.0f, (float) (n - 1));
    zarn_tensor *  idx    = named(zarn_cast(ctx, idx_f, ZARN_TYPE_I32), "dist_index_i32");

    data->sampled = ids_at(ctx, data, idx, "dist_sampled_token");
    // The probabilities keep the order of the incoming logits: entry i belongs to the same
    // candidate as logit i.
    data->probs   = probs;
    zarn_build_forward_expand(gf, data->sampled);
}

// Takes one draw from rng per call and writes it to the graph input, so the tensor must already
// have backend memory. The random state stays on the host; the graph sees one number.
void vomba_graph_dist_set_input(zarn_tensor * inp_uniform, std::mt19937 & rng) {
    ZARN_ASSERT(inp_uniform != nullptr);
    // a draw within 2^-25 of 1 rounds to 1.0f, past every cumulative sum
    const float u = std::min((float) vomba_rng_draw_double(rng), 0x1.fffffep-1f);
    zarn_backend_tensor_set(inp_uniform, &u, 0, sizeof(u));
}

// Cuts logits and candidates down to the k largest, in step with each other. For logits {1, 5, 3,
// 4} and k = 2, top may be {3, 1}, vals is then {4, 5}, ord {1, 0}, idx {1, 3}, and the new logits
// are {5, 4}.
void vomba_graph_top_k(zarn_context * ctx, vomba_sampler_data * data, int32_t k) {
    zarn_tensor * logits = flat(ctx, data->logits);
    const int64_t n      = zarn_nelements(logits);
    // A k above the number of candidates keeps them all instead of asking for more rows than
    // exist.
    const int     kk     = (int) std::min<int64_t>(k, n);

    // the k largest in any order, then those k put in descending order, as the host leaves them
    zarn_tensor * top  = named(zarn_top_k(ctx, logits, kk), "top_k");
    zarn_tensor * vals = flat(ctx, zarn_get_rows(ctx, as_rows(ctx, logits), top));
    zarn_tensor * ord  = zarn_argsort(ctx, vals, ZARN_SORT_ORDER_DESC);
    zarn_tensor * idx  = flat(ctx, zarn_get_rows(ctx, as_rows(ctx, top), ord));

    // idx holds positions in the incoming list, so it goes through the old candidates where there
    // are some and is itself the token list where there are none.
    data->candidates = data->candidates != nullptr
                           ? named(flat(ctx, zarn_get_rows(ctx, as_rows(ctx, data->candidates), idx)), "top_k_candidates")
                           : idx;
    data->logits = named(flat(ctx, zarn_get_rows(ctx, as_rows(ctx, vals), ord)), "top_k_rows");
}

// Masks instead of shortening: the list keeps its n entries, now in descending order, and those
// outside the nucleus get a logit of minus infinity. With probabilities {0.5, 0.3, 0.2} and p =
// 0.7 the sums are {0.5, 0.8, 1.0}, the mask starts as {1, 0, 0}, count is 1, and setting position
// 1 leaves the first two candidates.
void vomba_graph_top_p(zarn_context * ctx, vomba_sampler_data * data, float p) {
    zarn_tensor * logits = flat(ctx, data->logits);
    ZARN_ASSERT(zarn_nrows(logits) == 1);
    const int64_t n = zarn_nelements(logits);

    zarn_tensor * order  = named(zarn_argsort(ctx, logits, ZARN_SORT_ORDER_DESC), "top_p_sorted_idx");
    zarn_tensor * sorted = named(flat(ctx, zarn_get_rows(ctx, as_rows(ctx, logits), order)), "top_p_sorted_logits");
    zarn_tensor * probs  = named(zarn_soft_max(ctx, sorted), "top_p_softmax");

    // The logits leave in sorted order, so the candidates must be reordered the same way or tokens
    // and logits would no longer match.
    data->candidates = data->candidates != nullptr
                           ? named(flat(ctx, zarn_get_rows(ctx, as_rows(ctx, data->candidates), order)), "top_p_candidates")
                           : order;

    zarn_tensor * cdf    = named(zarn_cumsum(ctx, probs), "top_p_cdf");
    zarn_tensor * scaled = named(zarn_scale_bias(ctx, cdf, -1.0f, p), "top_p_cdf_scaled");
    zarn_tensor * mask   = named(zarn_step(ctx, scaled), "top_p_mask");
    // count is the number of positions whose sum is still below p, and so also the index of the
    // next one. The clamp keeps that index a valid row when all n sums stay below p.
    zarn_tensor * count  = named(zarn_clamp(ctx, zarn_sum(ctx, mask), 0.0f, (float) (n - 1)), "top_p_index_f32");
    // Scaling by 0 and adding 1 gives a one-element tensor that holds 1 whatever count is. It is
    // the value written into the mask.
    zarn_tensor * ones   = named(zarn_scale_bias(ctx, count, 0.0f, 1.0f), "top_p_ones");
    zarn_tensor * at     = zarn_cast(ctx, count, ZARN_TYPE_I32);
    // the first position where the sum reaches p stays
    mask = flat(ctx, zarn_set_rows(ctx, as_rows(ctx, mask), as_rows(ctx, ones), at));

    // log maps 1 to 0 and 0 to minus infinity, so adding the result leaves kept logits unchanged
    // and removes the others from a later softmax.
    zarn_tensor * bias = named(zarn_log(ctx, mask), "top_p_bias");
    data->logits       = named(zarn_add(ctx, sorted, bias), "top_p_logits");
}

// Filters by probability relative to the best candidate without a softmax. The ratio of two
// probabilities is exp of the difference of their logits, so the bound becomes the largest logit
// plus log(p). With p = 0.1 and a largest logit of 5 the threshold is about 2.7. Order and length
// of the list stay as they are.
void vomba_graph_min_p(zarn_context * ctx, vomba_sampler_data * data, float p) {
    zarn_tensor * logits    = flat(ctx, data->logits);
    zarn_tensor * max_idx   = named(zarn_argmax(ctx, logits), "max_idx");
    zarn_tensor * rows      = named(as_rows(ctx, logits), "logits_rows");
    zarn_tensor * max_logit = named(zarn_get_rows(ctx, rows, max_idx), "max_logit");
    zarn_tensor * threshold = named(zarn_scale_bias(ctx, max_logit, 1.0f, logf(p)), "min_p_threshold");
    zarn_tensor * mask      = named(zarn_step(ctx, zarn_sub(ctx, logits, flat(ctx, threshold))), "min_p_mask");
    zarn_tensor * bias      = named(zarn_log(ctx, mask), "min_p_bias");
    data->logits            = named(zarn_add(ctx, logits, bias), "min_p_logits");
}

void vomba_graph_temp(zarn_context * ctx, vomba_sampler_data * data, float t) {
    zarn_tensor * logits = flat(ctx, data->logits);
    // Dividing by zero or a negative value makes no sense here, so such a temperature means greedy
    // choice: the list shrinks to the one candidate with the largest logit.
    if (t <= 0.0f) {
        zarn_tensor * idx = named(zarn_argmax(ctx, logits), "temp_max_idx");
        data->candidates  = ids_at(ctx, data, idx, "temp_candidates");
        data->logits      = flat(ctx, zarn_get_rows(ctx, as_rows(ctx, logits), idx));
        return;
    }
    data->logits = zarn_scale(ctx, logits, 1.0f / t);
}

// Picks the temperature from the entropy of the distribution: near t - delta when one candidate
// dominates, t + delta when all are equally likely. For four equal logits the entropy is log(4),
// the normalised value 1, its power 1, and the temperature max_t. Without a positive delta there
// is no range, and the fixed temperature form takes over.
void vomba_graph_temp_ext(zarn_context * ctx, vomba_sampler_data * data, float t, float delta, float exponent) {
    if (delta <= 0.0f || t <= 0.0f) {
        vomba_graph_temp(ctx, data, t);
        return;
    }
    zarn_tensor * logits      = flat(ctx, data->logits);
    // The entropy of n equally likely candidates, which is the largest possible, so dividing by it
    // brings the entropy into the range 0 to 1.
    const float   max_entropy = logf((float) zarn_nelements(logits));
    const float   min_t       = std::max(t - delta, 0.0f);
    const float   max_t       = t + delta;

    zarn_tensor * probs = named(zarn_soft_max(ctx, logits), "temp_ext_softmax_probs");
    // A probability of 0, as a masked candidate has, would give log(0) times 0, which is not a
    // number and would spoil the whole sum.
    probs               = named(zarn_clamp(ctx, probs, 1e-10f, 1.0f), "temp_ext_probs_clamped");
    zarn_tensor * lp    = named(zarn_log(ctx, probs), "temp_ext_log_probs");
    zarn_tensor * plp   = named(zarn_mul(ctx, lp, probs), "temp_ext_p_log_p");
    zarn_tensor * sum   = named(zarn_sum(ctx, plp), "temp_ext_sum_p_log_p");
    zarn_tensor * ent   = named(zarn_scale(ctx, sum, -1.0f), "temp_ext_entropy");
    zarn_tensor * norm  = named(zarn_scale(ctx, ent, 1.0f / max_entropy), "temp_ext_norm_entropy");
    // The power is computed as exp(exponent * log(x)), with the log, scale and exp operations.
    zarn_tensor * lne   = named(zarn_log(ctx, norm), "temp_ext_log_norm_entropy");
    zarn_tensor * sl    = named(zarn_scale(ctx, lne, exponent), "temp_ext_scaled_log");
    zarn_tensor * pw    = named(zarn_exp(ctx, sl), "temp_ext_pow_entropy");
    zarn_tensor * dyn   = named(zarn_scale_bias(ctx, pw, max_t - min_t, min_t), "temp_ext_dyn_temp");
    data->logits        = named(zarn_div(ctx, logits, dyn), "temp_ext_scaled_logits");
}

// Adds the penalties to the graph and records in st what vomba_graph_penalties_set_input needs
// later. The history is not known while the graph is built, so it enters through two inputs of
// fixed length n_max: token ids and their counts. With neutral parameters nothing is added and st
// is left untouched.
void vomba_graph_penalties(zarn_context * ctx, vomba_sampler_data * data, vomba_graph_penalty_state & st,
                           const vomba_graph_penalty_params & pp) {
    if (pp.last_n == 0 || (pp.repeat == 1.0f && pp.freq == 0.0f && pp.present == 0.0f)) {
        return;
    }
    ZARN_ASSERT(data->n_vocab > 0 && data->n_vocab <= INT32_MAX);
    st.has_candidates = data->candidates != nullptr;
    st.n_vocab        = (int32_t) data->n_vocab;
    // A window cannot name more distinct tokens than the vocabulary has, so the smaller of the two
    // bounds the inputs.
    st.n_max          = (int32_t) std::min<int64_t>(pp.last_n < 0 ? data->n_vocab : pp.last_n, data->n_vocab);

    st.inp_ids    = named(zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, st.n_max), "penalties_token_ids");
    st.inp_counts = named(zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, st.n_max), "penalties_counts");
    zarn_set_input(st.inp_ids);
    zarn_set_input(st.inp_counts);
    if (st.ids.size() != (size_t) st.n_max) {
        st.ids.assign((size_t) st.n_max, 0);
        st.counts.assign((size_t) st.n_max, 0);
    }

    zarn_tensor * logits   = flat(ctx, data->logits);
    zarn_tensor * counts_f = zarn_cast(ctx, st.inp_counts, ZARN_TYPE_F32);
    zarn_tensor * c        = nullptr;
    zarn_tensor * d        = nullptr;
    // With a candidate list, position and token id differ. The counts are first spread over a
    // table with one row per vocabulary token and then read back by candidate id, which gives a
    // count for each logit.
    if (st.has_candidates) {
        ZARN_ASSERT(zarn_nelements(data->candidates) == zarn_nelements(logits));
        zarn_tensor * zeros = zarn_fill(ctx, zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 1, data->n_vocab), 0.0f);
        zarn_tensor * table = zarn_set_rows(ctx, zeros, as_rows(ctx, counts_f), st.inp_ids);
        c = flat(ctx, zarn_get_rows(ctx, table, flat(ctx, data->candidates)));
        d = logits;
    } else {
        // Without a list only the n_max logits named by the ids are gathered, changed and written
        // back, so the work depends on the window and not on the vocabulary.
        d = flat(ctx, zarn_get_rows(ctx, as_rows(ctx, logits), st.inp_ids));
        c = counts_f;
    }

    zarn_tensor * present = zarn_step(ctx, c);
    // The complement of present: 1 where the count is 0. It supplies the factor 1 below, which
    // leaves unseen tokens as they are.
    zarn_tensor * absent  = zarn_scale_bias(ctx, present, -1.0f, 1.0f);
    if (pp.repeat != 1.0f) {
        zarn_tensor * pos    = zarn_step(ctx, d);
        zarn_tensor * neg    = zarn_scale_bias(ctx, pos, -1.0f, 1.0f);
        // Positive logits are divided by repeat and the others multiplied by it. With repeat = 2,
        // a logit of 2 becomes 1 and one of -2 becomes -4.
        zarn_tensor * factor = zarn_add(ctx, zarn_scale(ctx, pos, 1.0f / pp.repeat), zarn_scale(ctx, neg, pp.repeat));
        factor               = zarn_add(ctx, zarn_mul(ctx, factor, present), absent);
        d                    = zarn_mul(ctx, d, factor);
    }
    if (pp.freq != 0.0f) {
        d = zarn_sub(ctx, d, zarn_scale(ctx, c, pp.freq));
    }
    if (pp.present != 0.0f) {
        d = zarn_sub(ctx, d, zarn_scale(ctx, present, pp.present));
    }
    if (st.has_candidates) {
        data->logits = d;
    } else {
        data->logits = flat(ctx, zarn_set_rows(ctx, as_rows(ctx, logits), as_rows(ctx, d), st.inp_ids));
    }
}

// Writes the current counts into the inputs of the graph. For n_max = 4 and counts {7: 2, 1: 1}
// the ids become {1, 7, 0, 2} and the counts {1, 2, 0, 0}.
void vomba_graph_penalties_set_input(vomba_graph_penalty_state & st, const std::unordered_map<vomba_token, int> & token_count) {
    if (st.inp_ids == nullptr || st.inp_counts == nullptr || st.n_max <= 0 || st.n_vocab <= 0) {
        return;
    }
    std::vector<std::pair<vomba_token, int>> pairs(token_count.begin(), token_count.end());
    // a window may hold more distinct tokens than fit when the window exceeds the vocabulary
    ZARN_ASSERT(pairs.size() <= (size_t) st.n_max);
    // The map has no fixed order; sorting makes the uploaded arrays depend on the counts alone.
    std::sort(pairs.begin(), pairs.end());
    // the slots past the history take distinct unused tokens (count 0, so left as they are): one token
    // repeated would have several workers write the same row of the logits
    std::vector<bool> used((size_t) st.n_vocab, false);
    for (const auto & pr : pairs) {
        if (pr.first >= 0 && pr.first < st.n_vocab) {
            used[(size_t) pr.first] = true;
        }
    }
    vomba_token filler = 0;
    for (size_t i = 0; i < (size_t) st.n_max; ++i) {
        if (i < pairs.size()) {
            st.ids[i]    = pairs[i].first;
            st.counts[i] = pairs[i].second;
            continue;
        }
        while (filler < st.n_vocab && used[(size_t) filler]) {
            filler++;
        }
        // Holds because n_max is at most n_vocab: the history and the fillers together take n_max
        // slots, so an unused token is left for each filler.
        ZARN_ASSERT(filler < st.n_vocab);
        st.ids[i]    = filler++;
        st.counts[i] = 0;
    }
    zarn_backend_tensor_set(st.inp_ids, st.ids.data(), 0, st.ids.size() * sizeof(int32_t));
    zarn_backend_tensor_set(st.inp_counts, st.counts.data(), 0, st.counts.size() * sizeof(int32_t));
}

// Prepares the bias lists in st and adds the graph part that applies them. The values are uploaded
// later by vomba_graph_logit_bias_set_input. With no usable entry both input pointers stay null
// and the logits pass unchanged.
void vomba_graph_logit_bias(zarn_context * ctx, vomba_sampler_data * data, vomba_graph_bias_state & st,
                            const std::vector<vomba_logit_bias> & entries) {
    st.inp_bias = nullptr;
    st.inp_idxs = nullptr;
    // an id outside the vocabulary has no row to land on: the host form skips it, and so does this one
    st.bias.clear();
    st.idxs.clear();
    for (const auto & lb : entries) {
        if (lb.token < 0 || (int64_t) lb.token >= data->n_vocab) {
            continue;
        }
        // Each token gets one slot, because a scatter that names a row twice replaces the value
        // instead of adding to it. Entries {5, +1} and {5, +2} become index 5 with bias 3.
        auto it = std::find(st.idxs.begin(), st.idxs.end(), lb.token);
        if (it != st.idxs.end()) {
            st.bias[(size_t) (it - st.idxs.begin())] += lb.bias; // the host adds every entry of a token
        } else {
            st.idxs.push_back(lb.token);
            st.bias.push_back(lb.bias);
        }
    }
    if (st.idxs.empty()) {
        return;
    }
    const int64_t n_entries = (int64_t) st.idxs.size();
    st.inp_bias = named(zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 1, n_entries), "logit_bias");
    st.inp_idxs = named(zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, n_entries), "logit_idxs");
    zarn_set_input(st.inp_bias);
    zarn_set_input(st.inp_idxs);

    zarn_tensor * logits = flat(ctx, data->logits);
    // The biases are scattered into a column of zeros as long as the logits, so one plain addition
    // applies them and the remaining positions gain 0.
    zarn_tensor * zeros  = zarn_fill(ctx, zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 1, zarn_nelements(logits)), 0.0f);
    zarn_tensor * bias   = flat(ctx, zarn_set_rows(ctx, zeros, st.inp_bias, st.inp_idxs));
    data->logits         = zarn_add(ctx, logits, bias);
}

// Empty lists mean that the graph has no bias inputs to fill. Otherwise the graph must have been
// built first, as the assertions demand.
void vomba_graph_logit_bias_set_input(vomba_graph_bias_state & st) {
    if (st.idxs.empty()) {
        return;
    }
    ZARN_ASSERT(st.inp_bias != nullptr);
    ZARN_ASSERT(st.inp_idxs != nullptr);
    zarn_backend_tensor_set(st.inp_bias, st.bias.data(), 0, st.bias.size() * sizeof(float));
    zarn_backend_tensor_set(st.inp_idxs, st.idxs.data(), 0, st.idxs.size() * sizeof(int32_t));
}
