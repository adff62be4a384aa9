// Samplers that pick the token (greedy, dist) and those that truncate or rescale the candidates before
// the pick (top-k, top-p, min-p, typical, temperature, dynamic temperature, top-n-sigma).
#define ZARN_FILE "src/vomba-sampler"

#include "vomba-sampler.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

namespace {

// A candidate at this logit is masked but stays in the array. In the dist pick its weight is
// expf(-infinity) = 0, so a mask needs no resizing or reordering.
constexpr float k_neg_inf = -INFINITY;

// The cast is unchecked: T must be the type that the sampler's own init function allocated. The
// functions of one interface table therefore all name the same T.
template <typename T>
T * sampler_ctx(const vomba_sampler * smpl) {
    return (T *) smpl->ctx;
}

// The shared temperature step: t <= 0 keeps only the first highest candidate.
void temp_impl(vomba_token_data_array * cur_p, float temp) {
    // The branches below read data[0], so an empty array has to leave here.
    if (cur_p->size == 0) {
        return;
    }
    // Dividing by zero would give infinities or NaN, and a negative divisor would turn the ranking
    // upside down, so these temperatures mean "keep the best" instead.
    if (temp <= 0.0f) {
        size_t max_i = 0;
        float  max_l = cur_p->data[0].logit;
        for (size_t i = 1; i < cur_p->size; ++i) {
            // The strict comparison lets the earlier of two equal logits win. Logits 1, 3, 3, 2
            // become -inf, 3, -inf, -inf: index 1 takes over and masks index 0, then the tie at
            // index 2 and the lower value at index 3 are masked.
            if (cur_p->data[i].logit > max_l) {
                cur_p->data[max_i].logit = k_neg_inf;
                max_i = i;
                max_l = cur_p->data[i].logit;
            } else {
                cur_p->data[i].logit = k_neg_inf;
            }
        }
        return;
    }
    // A positive divisor keeps the ranking, so a sorted array stays sorted. A temperature of 0.5
    // turns logits 2 and 1 into 4 and 2, which widens the gap. The p fields are not touched and no
    // longer match the logits afterwards.
    for (size_t i = 0; i < cur_p->size; ++i) {
        cur_p->data[i].logit /= temp;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// greedy

struct vomba_sampler_greedy : vomba_sampler_backend {
    vomba_sampler_greedy() : vomba_sampler_backend("greedy") {}
};

static const char * vomba_sampler_greedy_name(const vomba_sampler * smpl) {
    return sampler_ctx<vomba_sampler_greedy>(smpl)->get_name();
}

static void vomba_sampler_greedy_reset(vomba_sampler *) {}

// One pass finds the highest logit, with no sort and no probabilities filled in. Equal logits go
// to the lowest index: 0.5, 2, 2 selects index 1.
static void vomba_sampler_greedy_apply(vomba_sampler *, vomba_token_data_array * cur_p) {
    if (cur_p->size == 0) {
        // -1 stands for "nothing picked", since 0 would be a valid index.
        cur_p->selected = -1;
        return;
    }
    // the best so far in locals: kept in cur_p, the loop read the selection and its logit back from
    // memory at every candidate (the stores to the selection may alias the candidates)
    size_t best = 0;
    float  top  = cur_p->data[0].logit;
    for (size_t i = 1; i < cur_p->size; ++i) {
        const float x = cur_p->data[i].logit;
        if (x > top) {
            top  = x;
            best = i;
        }
    }
    // The selection is an index into data, not a token id, so it holds just as long as the array
    // is not reordered.
    cur_p->selected = (int64_t) best;
}

// Greedy has no parameters and no history, so a new sampler is already an exact copy.
static vomba_sampler * vomba_sampler_greedy_clone(const vomba_sampler *) {
    return vomba_sampler_init_greedy();
}

static void vomba_sampler_greedy_free(vomba_sampler * smpl) {
    delete sampler_ctx<vomba_sampler_greedy>(smpl);
}

static bool vomba_sampler_greedy_backend_init(vomba_sampler * smpl, zarn_backend_buffer_type_t buft) {
    return vomba_sampler_backend_init_checked(smpl, *sampler_ctx<vomba_sampler_greedy>(smpl), buft);
}

static void vomba_sampler_greedy_backend_apply(vomba_sampler *, zarn_context * ctx, zarn_cgraph *, vomba_sampler_data * data) {
    vomba_graph_greedy(ctx, data);
}

// The accept entry is null because a generated token changes nothing in this sampler.
const vomba_sampler_i vomba_sampler_greedy_i = {
    /* .name              = */ vomba_sampler_greedy_name,
    /* .accept            = */ nullptr,
    /* .apply             = */ vomba_sampler_greedy_apply,
    /* .reset             = */ vomba_sampler_greedy_reset,
    /* .clone             = */ vomba_sampler_greedy_clone,
    /* .free              = */ vomba_sampler_greedy_free,
    /* .backend_init      = */ vomba_sampler_greedy_backend_init,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ vomba_sampler_greedy_backend_apply,
    /* .backend_set_input = */ nullptr,
};

// The context allocated here belongs to the sampler and is deleted by vomba_sampler_greedy_free
// through the interface table.
vomba_sampler * vomba_sampler_init_greedy(void) {
    return vomba_sampler_init(&vomba_sampler_greedy_i, new vomba_sampler_greedy);
}

// ---------------------------------------------------------------------------------------------
// dist

struct vomba_sampler_dist : vomba_sampler_backend {
    // Members are initialised in the order they are declared, not in the order of this list.
    // seed_cur must therefore stay declared before rng, which is started from it.
    explicit vomba_sampler_dist(uint32_t seed)
        : vomba_sampler_backend("dist"), seed(seed), seed_cur(vomba_get_rng_seed(seed)), rng(seed_cur) {}

    // The seed as requested, kept unchanged so that reset and clone can start from the same
    // request.
    const uint32_t seed;
    // The seed that vomba_get_rng_seed returned for the request and that started the generator;
    // vomba_sampler_dist_seed reports this one.
    uint32_t       seed_cur;
    std::mt19937   rng;

    // vomba_sampler_dist_backend_apply hands out its address while the graph is built, and
    // vomba_sampler_dist_backend_set_input reads it later, so the graph has to be built before its
    // input is set.
    zarn_tensor * inp_uniform = nullptr; // input of the latest graph form
};

static const char * vomba_sampler_dist_name(const vomba_sampler * smpl) {
    return sampler_ctx<vomba_sampler_dist>(smpl)->get_name();
}

// Turns logits into unnormalised softmax weights, picks at a random point along their running sum,
// then normalises p. Logits 2 and 1 give weights 1 and 0.368 with sum 1.368; a draw of 0.8 lands
// at 1.094, past the first weight, so index 1 is picked, and p ends as 0.731 and 0.269.
static void vomba_sampler_dist_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    auto * ctx = sampler_ctx<vomba_sampler_dist>(smpl);

    if (cur_p->size == 0) {
        cur_p->selected = -1;
        return;
    }
    // A single candidate is taken without a draw, so the generator does not advance. Drawing here
    // would shift the random sequence for the calls that follow.
    if (cur_p->size == 1) {
        cur_p->selected   = 0;
        cur_p->data[0].p = 1.0f;
        return;
    }

    // A sorted array has its highest logit first, which spares the scan. Subtracting this maximum
    // makes the largest exponent 0, so expf cannot overflow on large logits.
    float max_l = cur_p->data[0].logit;
    if (!cur_p->sorted) {
        for (size_t i = 1; i < cur_p->size; ++i) {
            max_l = std::max(max_l, cur_p->data[i].logit);
        }
    }

    // double sum: a float one loses the tail of a large vocabulary
    double sum = 0.0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        // Stored unnormalised for now: the highest candidate weighs 1 and a masked one 0.
        const float p = expf(cur_p->data[i].logit - max_l);
        cur_p->data[i].p = p;
        sum += p;
    }

    // Scaling the draw by the sum replaces a division of every weight before the pick.
    const double rnd = vomba_rng_draw_double(ctx->rng) * sum;

    // This must come before the normalising loop, because rnd is measured on the scale of the raw
    // weights. Against normalised values the point would lie too far along.
    cur_p->selected = vomba_pick_by_running_sum(cur_p, rnd);
    for (size_t i = 0; i < cur_p->size; ++i) {
        cur_p->data[i].p = (float) ((double) cur_p->data[i].p / sum);
    }
}

// Starts again from the requested seed, not from seed_cur, and stores the newly resolved value so
// that the reported seed matches the generator.
static void vomba_sampler_dist_reset(vomba_sampler * smpl) {
    auto * ctx = sampler_ctx<vomba_sampler_dist>(smpl);
    ctx->seed_cur = vomba_get_rng_seed(ctx->seed);
    ctx->rng.seed(ctx->seed_cur);
}

static vomba_sampler * vomba_sampler_dist_clone(const vomba_sampler * smpl) {
    const auto * src = sampler_ctx<vomba_sampler_dist>(smpl);
    vomba_sampler * result = vomba_sampler_init_dist(src->seed);
    // Copying the generator's state, not just its seed, makes the clone continue mid-sequence: its
    // next draw is the one the source would make next.
    sampler_ctx<vomba_sampler_dist>(result)->rng = src->rng;
    return result;
}

static void vomba_sampler_dist_free(vomba_sampler * smpl) {
    delete sampler_ctx<vomba_sampler_dist>(smpl);
}

static bool vomba_sampler_dist_backend_init(vomba_sampler * smpl, zarn_backend_buffer_type_t buft) {
    return vomba_sampler_backend_init_checked(smpl, *sampler_ctx<vomba_sampler_dist>(smpl), buft);
}

static void vomba_sampler_dist_backend_apply(vomba_sampler * smpl, zarn_context * ctx, zarn_cgraph * gf,
                                             vomba_sampler_data * data) {
    vomba_graph_dist(ctx, gf, data, &sampler_ctx<vomba_sampler_dist>(smpl)->inp_uniform);
}

// the host form's generator: graph and host picks share one random sequence
static void vomba_sampler_dist_backend_set_input(vomba_sampler * smpl) {
    auto * ctx = sampler_ctx<vomba_sampler_dist>(smpl);
    vomba_graph_dist_set_input(ctx->inp_uniform, ctx->rng);
}

static const vomba_sampler_i vomba_sampler_dist_i = {
    /* .name              = */ vomba_sampler_dist_name,
    /* .accept            = */ nullptr,
    /* .apply             = */ vomba_sampler_dist_apply,
    /* .reset             = */ vomba_sampler_dist_reset,
    /* .clone             = */ vomba_sampler_dist_clone,
    /* .free              = */ vomba_sampler_dist_free,
    /* .backend_init      = */ vomba_sampler_dist_backend_init,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ vomba_sampler_dist_backend_apply,
    /* .backend_set_input = */ vomba_sampler_dist_backend_set_input,
};

vomba_sampler * vomba_sampler_init_dist(uint32_t seed) {
    return vomba_sampler_init(&vomba_sampler_dist_i, new vomba_sampler_dist(seed));
}

// The address of the interface table identifies the sampler's kind. For another kind the result is
// false and the output seed is left as it was; smpl itself must not be null.
bool vomba_sampler_dist_seed(const vomba_sampler * smpl, uint32_t & seed) {
    if (smpl->iface != &vomba_sampler_dist_i) {
        return false;
    }
    seed = sampler_ctx<vomba_sampler_dist>(smpl)->seed_cur;
    return true;
}

// ---------------------------------------------------------------------------------------------
// top-k

struct vomba_sampler_top_k : vomba_sampler_backend {
    explicit vomba_sampler_top_k(int32_t k) : vomba_sampler_backend("top-k"), k(k) {}

    // Positive in samplers built by vomba_sampler_init_top_k, which answers other values with an
    // empty sampler.
    const int32_t k;
};

static const char * vomba_sampler_top_k_name(const vomba_sampler * smpl) {
    return sampler_ctx<vomba_sampler_top_k>(smpl)->get_name();
}

// Keeps the k highest candidates. A sorted array just gets shorter; an unsorted one needs its
// first kk places put in order.
static void vomba_sampler_top_k_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    const int32_t k = sampler_ctx<vomba_sampler_top_k>(smpl)->k;
    if (k <= 0) {
        return;
    }
    // k is known to be positive here, so the cast cannot wrap to a huge number. With k = 40 and 10
    // candidates, kk is 10 and nothing is dropped.
    const size_t kk = std::min((size_t) k, cur_p->size);
    if (cur_p->sorted) {
        cur_p->size = kk;
        return;
    }
    // Nothing follows this call, so the helper is relied on to shorten the array to kk as well as
    // to order it.
    vomba_token_data_array_partial_sort_inplace(cur_p, kk);
}

static vomba_sampler * vomba_sampler_top_k_clone(const vomba_sampler * smpl) {
    return vomba_sampler_init_top_k(sampler_ctx<vomba_sampler_top_k>(smpl)->k);
}

static void vomba_sampler_top_k_free(vomba_sampler * smpl) {
    delete sampler_ctx<vomba_sampler_top_k>(smpl);
}

static bool vomba_sampler_top_k_backend_init(vomba_sampler * smpl, zarn_backend_buffer_type_t buft) {
    return vomba_sampler_backend_init_checked(smpl, *sampler_ctx<vomba_sampler_top_k>(smpl), buft);
}

static void vomba_sampler_top_k_backend_apply(vomba_sampler * smpl, zarn_context * ctx, zarn_cgraph *,
                                             vomba_sampler_data * data) {
    vomba_graph_top_k(ctx, data, sampler_ctx<vomba_sampler_top_k>(smpl)->k);
}

static const vomba_sampler_i vomba_sampler_top_k_i = {
    /* .name              = */ vomba_sampler_top_k_name,
    /* .accept            = */ nullptr,
    /* .apply             = */ vomba_sampler_top_k_apply,
    /* .reset             = */ nullptr,
    /* .clone             = */ vomba_sampler_top_k_clone,
    /* .free              = */ vomba_sampler_top_k_free,
    /* .backend_init      = */ vomba_sampler_top_k_backend_init,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ vomba_sampler_top_k_backend_apply,
    /* .backend_set_input = */ nullptr,
};

// Zero or less means "no limit". The empty sampler returned for it carries the name with a leading
// question mark, which tells it apart from an active top-k.
vomba_sampler * vomba_sampler_init_top_k(int32_t k) {
    if (k <= 0) {
        return vomba_sampler_init_empty("?top-k");
    }
    return vomba_sampler_init(&vomba_sampler_top_k_i, new vomba_sampler_top_k(k));
}

// ---------------------------------------------------------------------------------------------
// top-p

struct vomba_sampler_top_p : vomba_sampler_backend {
    vomba_sampler_top_p(float p, size_t min_keep) : vomba_sampler_backend("top-p"), p(p), min_keep(min_keep) {}

    // Probability mass to reach, below 1 in samplers built by vomba_sampler_init_top_p.
    const float  p;
    // Lower bound on the number of candidates left, even when fewer already reach p.
    const size_t min_keep;

    std::vector<vomba_token_data> buf_sort; // reused between calls; no meaning across them
};

static const char * vomba_sampler_top_p_name(const vomba_sampler * smpl) {
    return sampler_ctx<vomba_sampler_top_p>(smpl)->get_name();
}

static void vomba_sampler_top_p_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    auto * ctx = sampler_ctx<vomba_sampler_top_p>(smpl);
    if (ctx->p >= 1.0f || cur_p->size == 0) {
        return;
    }

    // Passing false asks for probabilities without a sort. Ordering is done below, and just as far
    // as it turns out to be needed.
    vomba_sampler_softmax_impl(cur_p, false);

    // k counts the leading entries of pdata known to be in order, and pdata points to wherever
    // that ordered run lives: the candidates themselves or the scratch buffer.
    size_t             k     = cur_p->size;
    vomba_token_data * pdata = cur_p->data;
    auto &             buf   = ctx->buf_sort;

    // a large unsorted array: sort only the top 256 first, everything only if they do not reach p
    if (!cur_p->sorted) {
        if (cur_p->size > 1024) {
            k = 256;
            // The ordered run goes into buf while cur_p keeps its full, unsorted contents, so a
            // second and larger sort is still possible. For 32000 candidates this orders 256 of
            // them at first.
            vomba_token_data_array_partial_sort(*cur_p, k, buf);
            pdata = buf.data();
        } else {
            // Sorting in place is expected to set cur_p->sorted as well. The later tests of that
            // flag then select the buffered case alone, which matters because buf holds nothing
            // useful for this call.
            vomba_token_data_array_partial_sort_inplace(cur_p, cur_p->size);
        }
    }

    float  cum_sum = 0.0f;
    // If rounding keeps the sum just under p, or min_keep exceeds the size, the loop ends without
    // a cut and the whole array stays.
    size_t last    = cur_p->size;
    for (size_t i = 0; i < cur_p->size; ++i) {
        cum_sum += pdata[i].p;
        if (cum_sum >= ctx->p && i + 1 >= ctx->min_keep) {
            last = i + 1;
            break;
        }
        // The ordered run is used up, at i = 255 for the first sort, without reaching the cut.
        // After a full sort the same top values still lead, so cum_sum remains right and the loop
        // goes on at the next index.
        if (!cur_p->sorted && i == k - 1) {
            k = cur_p->size;
            vomba_token_data_array_partial_sort(*cur_p, k, buf);
            // Fetched again because the larger sort may have made the buffer reallocate.
            pdata = buf.data();
        }
    }

    // For the buffered case the kept run is copied back over the candidates. The flag is set this
    // late because the loop above uses it to know that it is reading from buf.
    if (!cur_p->sorted) {
        std::copy(buf.begin(), buf.begin() + (ptrdiff_t) last, cur_p->data);
        cur_p->sorted = true;
    }
    cur_p->size = last;
}

// The scratch buffer is not copied: its contents mean nothing between calls.
static vomba_sampler * vomba_sampler_top_p_clone(const vomba_sampler * smpl) {
    const auto * ctx = sampler_ctx<vomba_sampler_top_p>(smpl);
    return vomba_sampler_init_top_p(ctx->p, ctx->min_keep);
}

static void vomba_sampler_top_p_free(vomba_sampler * smpl) {
    delete sampler_ctx<vomba_sampler_top_p>(smpl);
}

static bool vomba_sampler_top_p_backend_init(vomba_sampler * smpl, zarn_backend_buffer_type_t buft) {
    return vomba_sampler_backend_init_checked(smpl, *sampler_ctx<vomba_sampler_top_p>(smpl), buft);
}

static void vomba_sampler_top_p_backend_apply(vomba_sampler * smpl, zarn_context * ctx, zarn_cgraph *,
                                             vomba_sampler_data * data) {
    vomba_graph_top_p(ctx, data, sampler_ctx<vomba_sampler_top_p>(smpl)->p);
}

static const vomba_sampler_i vomba_sampler_top_p_i = {
    /* .name              = */ vomba_sampler_top_p_name,
    /* .accept            = */ nullptr,
    /* .apply             = */ vomba_sampler_top_p_apply,
    /* .reset             = */ nullptr,
    /* .clone             = */ vomba_sampler_top_p_clone,
    /* .free              = */ vomba_sampler_top_p_free,
    /* .backend_init      = */ vomba_sampler_top_p_backend_init,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ vomba_sampler_top_p_backend_apply,
    /* .backend_set_input = */ nullptr,
};

// With p at 1 or more nothing would be cut, so no context is allocated.
vomba_sampler * vomba_sampler_init_top_p(float p, size_t min_keep) {
    if (p >= 1.0f) {
        return vomba_sampler_init_empty("?top-p");
    }
    return vomba_sampler_init(&vomba_sampler_top_p_i, new vomba_sampler_top_p(p, min_keep));
}

// ---------------------------------------------------------------------------------------------
// min-p

struct vomba_sampler_min_p : vomba_sampler_backend {
    vomba_sampler_min_p(float p, size_t min_keep) : vomba_sampler_backend("min-p"), p(p), min_keep(min_keep) {}

    // Smallest allowed probability, as a fraction of the most likely candidate's.
    const float  p;
    const size_t min_keep;
};

static const char * vomba_sampler_min_p_name(const vomba_sampler * smpl) {
    return sampler_ctx<vomba_sampler_min_p>(smpl)->get_name();
}

// Compares logits without a softmax: the ratio of two probabilities is exp(l - max), so "at least
// p times the top" is the same as l >= max + ln p. With p = 0.05 and a top logit of 10, ln p is
// about -3, and candidates below about 7 go.
static void vomba_sampler_min_p_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    const auto * ctx = sampler_ctx<vomba_sampler_min_p>(smpl);
    if (ctx->p <= 0.0f || cur_p->size == 0) {
        return;
    }

    // unsorted: one linear filter, no sort, when it keeps enough
    if (!cur_p->sorted) {
        // With all logits at -infinity the maximum stays at -FLT_MAX, no candidate passes the
        // filter, and the empty result leads to the sorted path below.
        float max_logit = -FLT_MAX;
        for (size_t i = 0; i < cur_p->size; ++i) {
            max_logit = std::max(max_logit, cur_p->data[i].logit);
        }
        const float min_logit = max_logit + logf(ctx->p);

        // Collected apart from cur_p, so the candidates are still complete if the filter keeps too
        // few and the sorted path has to take over.
        std::vector<vomba_token_data> filtered;
        filtered.reserve(cur_p->size);
        for (size_t i = 0; i < cur_p->size; ++i) {
            if (cur_p->data[i].logit >= min_logit) {
                filtered.push_back(cur_p->data[i]);
            }
        }
        // Too few survivors means that some candidates below the threshold must come back, and
        // choosing the best of those needs the sort.
        if (!filtered.empty() && filtered.size() >= ctx->min_keep) {
            std::copy(filtered.begin(), filtered.end(), cur_p->data);
            cur_p->size = filtered.size();
            // The survivors keep their original order, so the sorted flag rightly stays false.
            return;
        }
    }

    if (!cur_p->sorted) {
        vomba_token_data_array_partial_sort_inplace(cur_p, cur_p->size);
    }
    const float min_logit = cur_p->data[0].logit + logf(ctx->p);
    size_t i = 1; // the first candidate always stays
    for (; i < cur_p->size; ++i) {
        // In descending order the first candidate below the threshold ends the search, as the rest
        // are no higher. With logits 10, 6, 5, 4, a threshold of 7 and min_keep 3, indices 1 and 2
        // are let through and the loop stops at 3, leaving three.
        if (cur_p->data[i].logit < min_logit && i >= ctx->min_keep) {
            break;
        }
    }
    cur_p->size = i;
}

static vomba_sampler * vomba_sampler_min_p_clone(const vomba_sampler * smpl) {
    const auto * ctx = sampler_ctx<vomba_sampler_min_p>(smpl);
    return vomba_sampler_init_min_p(ctx->p, ctx->min_keep);
}

static void vomba_sampler_min_p_free(vomba_sampler * smpl) {
    delete sampler_ctx<vomba_sampler_min_p>(smpl);
}

static bool vomba_sampler_min_p_backend_init(vomba_sampler * smpl, zarn_backend_buffer_type_t buft) {
    return vomba_sampler_backend_init_checked(smpl, *sampler_ctx<vomba_sampler_min_p>(smpl), buft);
}

static void vomba_sampler_min_p_backend_apply(vomba_sampler * smpl, zarn_context * ctx, zarn_cgraph *,
                                             vomba_sampler_data * data) {
    vomba_graph_min_p(ctx, data, sampler_ctx<vomba_sampler_min_p>(smpl)->p);
}

static const vomba_sampler_i vomba_sampler_min_p_i = {
    /* .name              = */ vomba_sampler_min_p_name,
    /* .accept            = */ nullptr,
    /* .apply             = */ vomba_sampler_min_p_apply,
    /* .reset             = */ nullptr,
    /* .clone             = */ vomba_sampler_min_p_clone,
    /* .free              = */ vomba_sampler_min_p_free,
    /* .backend_init      = */ vomba_sampler_min_p_backend_init,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ vomba_sampler_min_p_backend_apply,
    /* .backend_set_input = */ nullptr,
};

vomba_sampler * vomba_sampler_init_min_p(float p, size_t min_keep) {
    if (p <= 0.0f) {
        return vomba_sampler_init_empty("?min-p");
    }
    return vomba_sampler_init(&vomba_sampler_min_p_i, new vomba_sampler_min_p(p, min_keep));
}

// ---------------------------------------------------------------------------------------------
// typical

struct vomba_sampler_typical {
    // Probability mass to exceed, below 1 in samplers built by vomba_sampler_init_typical.
    const float  p;
    const size_t min_keep;
};

static const char * vomba_sampler_typical_name(const vomba_sampler *) {
    return "typical";
}

static void vomba_sampler_typical_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    const auto * ctx = sampler_ctx<vomba_sampler_typical>(smpl);
    if (ctx->p >= 1.0f || cur_p->size == 0) {
        return;
    }

    vomba_sampler_softmax_impl(cur_p, true);

    // a candidate of probability 0 adds nothing: 0 * ln 0 would be NaN and poison every score
    float entropy = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float p = cur_p->data[i].p;
        if (p > 0.0f) {
            entropy += -p * logf(p);
        }
    }

    std::vector<float> shifted(cur_p->size);
    for (size_t i = 0; i < cur_p->size; ++i) {
        // For a probability of 0 the logarithm gives an infinite distance, not NaN, so such a
        // candidate sorts to the end and the comparison stays valid.
        shifted[i] = fabsf(-logf(cur_p->data[i].p) - entropy);
    }

    // Sorting indices instead of candidates keeps shifted and data aligned, since both are looked
    // up by the same position.
    std::vector<size_t> indices(cur_p->size);
    std::iota(indices.begin(), indices.end(), 0);
    std::sort(indices.begin(), indices.end(), [&](size_t a, size_t b) { return shifted[a] < shifted[b]; });

    float  cum_sum = 0.0f;
    size_t last    = indices.size();
    for (size_t i = 0; i < indices.size(); ++i) {
        cum_sum += cur_p->data[indices[i]].p;
        // min_keep is unsigned, so 0 - 1 would wrap to the largest value and block the cut; the
        // test for 0 comes first for that reason. With min_keep 1 the cut may fall at the first
        // candidate.
        if (cum_sum > ctx->p && (ctx->min_keep == 0 || i >= ctx->min_keep - 1)) {
            last = i + 1;
            break;
        }
    }

    // The kept candidates are gathered in a separate array because indices jump around: writing
    // straight into data would overwrite entries still to be read.
    std::vector<vomba_token_data> kept(last);
    for (size_t i = 0; i < last; ++i) {
        kept[i] = cur_p->data[indices[i]];
    }
    std::copy(kept.begin(), kept.end(), cur_p->data);
    cur_p->size   = last;
    // The order is now by distance from the entropy, and the first candidate need not be the most
    // likely. Samplers that take data[0] as the maximum of a sorted array depend on this flag
    // being cleared.
    cur_p->sorted = false;
}

static vomba_sampler * vomba_sampler_typical_clone(const vomba_sampler * smpl) {
    const auto * ctx = sampler_ctx<vomba_sampler_typical>(smpl);
    return vomba_sampler_init_typical(ctx->p, ctx->min_keep);
}

static void vomba_sampler_typical_free(vomba_sampler * smpl) {
    delete sampler_ctx<vomba_sampler_typical>(smpl);
}

// Without graph functions this sampler has the host form alone, which is why its context needs no
// vomba_sampler_backend base and its name is a plain literal.
static const vomba_sampler_i vomba_sampler_typical_i = {
    /* .name              = */ vomba_sampler_typical_name,
    /* .accept            = */ nullptr,
    /* .apply             = */ vomba_sampler_typical_apply,
    /* .reset             = */ nullptr,
    /* .clone             = */ vomba_sampler_typical_clone,
    /* .free              = */ vomba_sampler_typical_free,
    /* .backend_init      = */ nullptr,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ nullptr,
    /* .backend_set_input = */ nullptr,
};

vomba_sampler * vomba_sampler_init_typical(float p, size_t min_keep) {
    if (p >= 1.0f) {
        return vomba_sampler_init_empty("?typical");
    }
    return vomba_sampler_init(&vomba_sampler_typical_i, new vomba_sampler_typical{ p, min_keep });
}

// ---------------------------------------------------------------------------------------------
// temp

struct vomba_sampler_temp : vomba_sampler_backend {
    explicit vomba_sampler_temp(float t) : vomba_sampler_backend("temp"), temp(t) {}

    // Divisor of the logits; zero or less selects the highest candidate instead, as temp_impl
    // defines.
    const float temp;
};

static const char * vomba_sampler_temp_name(const vomba_sampler * smpl) {
    return sampler_ctx<vomba_sampler_temp>(smpl)->get_name();
}

static void vomba_sampler_temp_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    temp_impl(cur_p, sampler_ctx<vomba_sampler_temp>(smpl)->temp);
}

static vomba_sampler * vomba_sampler_temp_clone(const vomba_sampler * smpl) {
    return vomba_sampler_init_temp(sampler_ctx<vomba_sampler_temp>(smpl)->temp);
}

static void vomba_sampler_temp_free(vomba_sampler * smpl) {
    delete sampler_ctx<vomba_sampler_temp>(smpl);
}

static bool vomba_sampler_temp_backend_init(vomba_sampler * smpl, zarn_backend_buffer_type_t buft) {
    return vomba_sampler_backend_init_checked(smpl, *sampler_ctx<vomba_sampler_temp>(smpl), buft);
}

static void vomba_sampler_temp_backend_apply(vomba_sampler * smpl, zarn_context * ctx, zarn_cgraph *,
                                             vomba_sampler_data * data) {
    vomba_graph_temp(ctx, data, sampler_ctx<vomba_sampler_temp>(smpl)->temp);
}

static const vomba_sampler_i vomba_sampler_temp_i = {
    /* .name              = */ vomba_sampler_temp_name,
    /* .accept            = */ nullptr,
    /* .apply             = */ vomba_sampler_temp_apply,
    /* .reset             = */ nullptr,
    /* .clone             = */ vomba_sampler_temp_clone,
    /* .free              = */ vomba_sampler_temp_free,
    /* .backend_init      = */ vomba_sampler_temp_backend_init,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ vomba_sampler_temp_backend_apply,
    /* .backend_set_input = */ nullptr,
};

// Dividing by exactly 1 changes nothing, so that value needs no sampler. Zero and negative values
// do get one, because they mask everything but the best.
vomba_sampler * vomba_sampler_init_temp(float t) {
    if (t == 1.0f) {
        return vomba_sampler_init_empty("?temp");
    }
    return vomba_sampler_init(&vomba_sampler_temp_i, new vomba_sampler_temp(t));
}

// ---------------------------------------------------------------------------------------------
// temp-ext

struct vomba_sampler_temp_ext : vomba_sampler_backend {
    vomba_sampler_temp_ext(float t, float delta, float exponent)
        : vomba_sampler_backend("temp-ext"), temp(t), delta(delta), exponent(exponent) {}

    // Middle of the temperature range; delta is the distance to either end, and exponent bends the
    // way entropy maps onto the range.
    const float temp;
    const float delta;
    const float exponent;
};

static const char * vomba_sampler_temp_ext_name(const vomba_sampler * smpl) {
    return sampler_ctx<vomba_sampler_temp_ext>(smpl)->get_name();
}

// Chooses the temperature from how undecided the candidates are, then recomputes p. With temp 1
// and delta 0.5 the range is 0.5 to 1.5; a normalised entropy of 0.25 gives 0.75 at exponent 1 and
// 0.5625 at exponent 2.
static void vomba_sampler_temp_ext_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    const auto * ctx = sampler_ctx<vomba_sampler_temp_ext>(smpl);
    if (ctx->delta <= 0.0f) {
        temp_impl(cur_p, ctx->temp);
        return;
    }
    // One candidate has a maximum entropy of ln 1 = 0, which would be the divisor further down.
    if (cur_p->size <= 1) {
        return;
    }

    // Clamped so that a wide delta cannot make the range start below zero: temp 0.3 with delta 0.5
    // runs from 0 to 0.8.
    const float min_temp    = std::max(0.0f, ctx->temp - ctx->delta);
    const float max_temp    = ctx->temp + ctx->delta;
    // Entropy of a uniform distribution, the largest possible for this many candidates: ln 4,
    // about 1.386, for four.
    const float max_entropy = -logf(1.0f / (float) cur_p->size);

    // Passing true also sorts the candidates; the use of data[0] as the maximum after scaling
    // relies on it.
    vomba_sampler_softmax_impl(cur_p, true);

    float entropy = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float p = cur_p->data[i].p;
        if (p > 0.0f) {
            entropy -= p * logf(p);
        }
    }
    // Near 0 when one candidate dominates and near 1 when they are about equally likely, so a
    // confident distribution gets a temperature close to min_temp and a flat one close to
    // max_temp.
    const float normalized = entropy / max_entropy;
    const float dyn_temp   = min_temp + (max_temp - min_temp) * powf(normalized, ctx->exponent);

    temp_impl(cur_p, dyn_temp);

    // the array is sorted: the first logit is the highest
    const double max_l = (double) cur_p->data[0].logit;
    double sum = 0.0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const double e = exp((double) cur_p->data[i].logit - max_l);
        cur_p->data[i].p = (float) e;
        sum += e;
    }
    // The scaling made the earlier probabilities stale. The exponentials are taken again in double
    // here, so the division does not start from the rounded float values.
    for (size_t i = 0; i < cur_p->size; ++i) {
        cur_p->data[i].p = (float) (exp((double) cur_p->data[i].logit - max_l) / sum);
    }
}

static vomba_sampler * vomba_sampler_temp_ext_clone(const vomba_sampler * smpl) {
    const auto * ctx = sampler_ctx<vomba_sampler_temp_ext>(smpl);
    return vomba_sampler_init_temp_ext(ctx->temp, ctx->delta, ctx->exponent);
}

static void vomba_sampler_temp_ext_free(vomba_sampler * smpl) {
    delete sampler_ctx<vomba_sampler_temp_ext>(smpl);
}

static bool vomba_sampler_temp_ext_backend_init(vomba_sampler * smpl, zarn_backend_buffer_type_t buft) {
    return vomba_sampler_backend_init_checked(smpl, *sampler_ctx<vomba_sampler_temp_ext>(smpl), buft);
}

static void vomba_sampler_temp_ext_backend_apply(vomba_sampler * smpl, zarn_context * ctx, zarn_cgraph *,
                                             vomba_sampler_data * data) {
    // Named c because ctx is already the graph context in this function.
    const auto * c = sampler_ctx<vomba_sampler_temp_ext>(smpl);
    vomba_graph_temp_ext(ctx, data, c->temp, c->delta, c->exponent);
}

static const vomba_sampler_i vomba_sampler_temp_ext_i = {
    /* .name              = */ vomba_sampler_temp_ext_name,
    /* .accept            = */ nullptr,
    /* .apply             = */ vomba_sampler_temp_ext_apply,
    /* .reset             = */ nullptr,
    /* .clone             = */ vomba_sampler_temp_ext_clone,
    /* .free              = */ vomba_sampler_temp_ext_free,
    /* .backend_init      = */ vomba_sampler_temp_ext_backend_init,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ vomba_sampler_temp_ext_backend_apply,
    /* .backend_set_input = */ nullptr,
};

// Both conditions are needed: with t = 1 a positive delta still varies the temperature, and
// without delta any other t still scales the logits.
vomba_sampler * vomba_sampler_init_temp_ext(float t, float delta, float exponent) {
    if (t == 1.0f && delta <= 0.0f) {
        return vomba_sampler_init_empty("?temp-ext");
    }
    return vomba_sampler_init(&vomba_sampler_temp_ext_i, new vomba_sampler_temp_ext(t, delta, exponent));
}

// ---------------------------------------------------------------------------------------------
// top-n-sigma

struct vomba_sampler_top_n_sigma {
    // Allowed distance below the highest logit, in standard deviations.
    const float n;
};

static const char * vomba_sampler_top_n_sigma_name(const vomba_sampler *) {
    return "top-n-sigma";
}

// Masks logits that lie more than n standard deviations below the maximum, leaving size and order
// alone. For logits 4, 2, 0 and n = 1 the mean is 2, the deviation about 1.63 and the threshold
// about 2.37, so just the first survives.
static void vomba_sampler_top_n_sigma_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    const float n = sampler_ctx<vomba_sampler_top_n_sigma>(smpl)->n;
    if (n <= 0.0f || cur_p->size <= 1) {
        return;
    }

    // candidates already at -infinity take no part in the statistics
    float  max   = cur_p->data[0].logit;
    float  sum   = 0.0f;
    size_t valid = 0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float l = cur_p->data[i].logit;
        // One infinite logit would make the sum infinite and the deviation useless, so masks set
        // by earlier samplers are stepped over here and in the second pass.
        if (l != k_neg_inf) {
            if (l > max) {
                max = l;
            }
            sum += l;
            valid++;
        }
    }
    // With no valid candidate, 0 avoids a division by zero. The maximum is then -infinity and so
    // is the threshold, nothing compares below it, and the array stays as it was.
    const float mean = valid > 0 ? sum / (float) valid : 0.0f;

    float acc = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float l = cur_p->data[i].logit;
        if (l != k_neg_inf) {
            const double d = (double) (l - mean);
            acc += (float) (d * d);
        }
    }
    const float std_dev = valid > 0 ? sqrtf(acc / (float) valid) : 0.0f;

    // With n positive and the deviation at least 0 the threshold cannot lie above the maximum, so
    // the highest candidate survives.
    const float threshold = max - n * std_dev;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (cur_p->data[i].logit < threshold) {
            cur_p->data[i].logit = k_neg_inf;
        }
    }
}

static vomba_sampler * vomba_sampler_top_n_sigma_clone(const vomba_sampler * smpl) {
    return vomba_sampler_init_top_n_sigma(sampler_ctx<vomba_sampler_top_n_sigma>(smpl)->n);
}

static void vomba_sampler_top_n_sigma_free(vomba_sampler * smpl) {
    delete sampler_ctx<vomba_sampler_top_n_sigma>(smpl);
}

static const vomba_sampler_i vomba_sampler_top_n_sigma_i = {
    /* .name              = */ vomba_sampler_top_n_sigma_name,
    /* .accept            = */ nullptr,
    /* .apply             = */ vomba_sampler_top_n_sigma_apply,
    /* .reset             = */ nullptr,
    /* .clone             = */ vomba_sampler_top_n_sigma_clone,
    /* .free              = */ vomba_sampler_top_n_sigma_free,
    /* .backend_init      = */ nullptr,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ nullptr,
    /* .backend_set_input = */ nullptr,
};

// Zero or less switches the filter off, matching the early return in the apply function.
vomba_sampler * vomba_sampler_init_top_n_sigma(float n) {
    if (n <= 0.0f) {
        return vomba_sampler_init_empty("?top-n-sigma");
    }
    return vomba_sampler_init(&vomba_sampler_top_n_sigma_i, new vomba_sampler_top_n_sigma{ n });
}
