// Samplers that act on probabilities with their own generator or target: XTC, mirostat (both versions),
// adaptive-p, and the fill-in-the-middle shaper.
#define ZARN_FILE "src/vomba-sampler"

#include "vomba-sampler.h"

#include "vomba-vocab.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Each sampler here pairs a context struct with a table of callbacks, and its init function joins
// the two. An apply callback turns logits into probabilities with a softmax and then cuts or
// reshapes the candidate array in place. The mirostat versions and adaptive-p also draw a token
// and store its index in selected, while xtc and infill leave that draw to others. Feedback
// differs: mirostat corrects its state inside apply, but adaptive-p only notes the drawn token
// there and learns from it in accept, so accept has to follow the apply it belongs to.
constexpr float k_adaptive_neg_inf = -INFINITY;

// The cast is unchecked: T must be the very struct that the sampler's init allocated. It also
// yields a mutable context from a const sampler, so clone callbacks must take care to only read
// through it.
template <typename T>
T * adaptive_sampler_ctx(const vomba_sampler * smpl) {
    return (T *) smpl->ctx;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// xtc

struct vomba_sampler_xtc {
    const float    probability;
    const float    threshold;
    const size_t   min_keep;
    const uint32_t seed;
    // The value that init and reset seed the generator with; seed keeps the caller's request so
    // that it can be resolved again.
    uint32_t       seed_cur;
    std::mt19937   rng;
};

static const char * vomba_sampler_xtc_name(const vomba_sampler *) {
    return "xtc";
}

static void vomba_sampler_xtc_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    auto * ctx = adaptive_sampler_ctx<vomba_sampler_xtc>(smpl);
    // Above 0.5 at most one candidate can reach the threshold, so there would never be a second
    // one to fall back on. These exits come before the draw, so they leave the generator where it
    // was.
    if (ctx->probability <= 0.0f || ctx->threshold > 0.5f || cur_p->size < 2) {
        return;
    }
    const float chance = vomba_rng_draw_float(ctx->rng);
    if (chance > ctx->probability) {
        return;
    }

    // The scan below stops at the first probability under the threshold, so it needs the
    // candidates in descending order.
    vomba_sampler_softmax_impl(cur_p, true);

    size_t pos_last = 0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (cur_p->data[i].p >= ctx->threshold) {
            pos_last = i;
        } else {
            break;
        }
    }
    // the least likely of the candidates at or above the threshold stays first
    if (cur_p->size - pos_last >= ctx->min_keep && pos_last > 0) {
        // Dropping the head moves the data pointer instead of copying, so afterwards data no
        // longer points to the start of the caller's storage. With p = 0.4, 0.3, 0.2, 0.1 and
        // threshold 0.15, pos_last is 2 and the array becomes 0.2, 0.1. These values are not
        // rescaled here. If fewer than min_keep would remain, nothing is removed.
        cur_p->data += pos_last;
        cur_p->size -= pos_last;
    }
}

static void vomba_sampler_xtc_reset(vomba_sampler * smpl) {
    auto * ctx = adaptive_sampler_ctx<vomba_sampler_xtc>(smpl);
    ctx->seed_cur = vomba_get_rng_seed(ctx->seed);
    ctx->rng.seed(ctx->seed_cur);
}

// Copying the generator makes the clone continue with the same draws as the source. The cast of
// the result holds because the source's parameters already passed the check in init, which
// therefore builds an xtc context again.
static vomba_sampler * vomba_sampler_xtc_clone(const vomba_sampler * smpl) {
    const auto * src = adaptive_sampler_ctx<vomba_sampler_xtc>(smpl);
    vomba_sampler * result = vomba_sampler_init_xtc(src->probability, src->threshold, src->min_keep, src->seed);
    adaptive_sampler_ctx<vomba_sampler_xtc>(result)->rng = src->rng;
    return result;
}

static void vomba_sampler_xtc_free(vomba_sampler * smpl) {
    delete adaptive_sampler_ctx<vomba_sampler_xtc>(smpl);
}

// No accept callback is needed: the only state that moves is the generator, and apply advances it.
static const vomba_sampler_i vomba_sampler_xtc_i = {
    /* .name              = */ vomba_sampler_xtc_name,
    /* .accept            = */ nullptr,
    /* .apply             = */ vomba_sampler_xtc_apply,
    /* .reset             = */ vomba_sampler_xtc_reset,
    /* .clone             = */ vomba_sampler_xtc_clone,
    /* .free              = */ vomba_sampler_xtc_free,
    /* .backend_init      = */ nullptr,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ nullptr,
    /* .backend_set_input = */ nullptr,
};

vomba_sampler * vomba_sampler_init_xtc(float p, float t, size_t min_keep, uint32_t seed) {
    // Written as a negated conjunction so that a NaN in either parameter also ends up with the
    // empty sampler. Callers then get a sampler whose context is not a vomba_sampler_xtc.
    if (!(p > 0.0f && t <= 0.5f)) {
        return vomba_sampler_init_empty("?xtc");
    }
    const uint32_t seed_cur = vomba_get_rng_seed(seed);
    return vomba_sampler_init(&vomba_sampler_xtc_i,
                              new vomba_sampler_xtc{ p, t, min_keep, seed, seed_cur, std::mt19937(seed_cur) });
}

// ---------------------------------------------------------------------------------------------
// mirostat

struct vomba_sampler_mirostat {
    const int32_t  n_vocab;
    const uint32_t seed;
    uint32_t       seed_cur;
    const float    tau;
    const float    eta;
    const int32_t  m;
    float          mu;
    std::mt19937   rng;
};

static const char * vomba_sampler_mirostat_name(const vomba_sampler *) {
    return "mirostat";
}

// Estimates how steeply the probabilities fall, derives from that and mu how many candidates to
// keep, draws among them and corrects mu. All state moves here, so every call counts as a
// generated token, whether or not that token is used later.
static void vomba_sampler_mirostat_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    auto * ctx = adaptive_sampler_ctx<vomba_sampler_mirostat>(smpl);

    vomba_sampler_softmax_impl(cur_p, true);

    // Zipf exponent from the top m probabilities (least squares over log ratios)
    float sum_ti_bi = 0.0f;
    float sum_ti_sq = 0.0f;
    // The pairs are neighbours in rank, hence the i + 1 bounds: m candidates give m - 1 pairs.
    // With m = 2 and top probabilities 0.4 and 0.1, t_i is ln 2, b_i is ln 4 and s_hat becomes 2.
    for (size_t i = 0; (ctx->m <= 0 || i + 1 < (size_t) ctx->m) && i + 1 < cur_p->size; ++i) {
        const float t_i = logf((float) (i + 2) / (float) (i + 1));
        const float b_i = logf(cur_p->data[i].p / cur_p->data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    const float s_hat = sum_ti_bi / sum_ti_sq; // NaN when no pair entered

    const float epsilon_hat = s_hat - 1.0f;
    // For s_hat = 2, mu = 3 and a vocabulary of 1000 this is sqrt(8 / 0.999), about 2.83, which is
    // truncated to 2 candidates. A larger mu lets more through.
    const float k = powf((epsilon_hat * powf(2.0f, ctx->mu)) / (1.0f - powf((float) ctx->n_vocab, -epsilon_hat)),
                         1.0f / s_hat);

    // k may be NaN or infinite: convert only a value known to be in range
    size_t keep = 1;
    if (k >= (float) cur_p->size) {
        keep = cur_p->size;
    } else if (k >= 1.0f) {
        keep = (size_t) k;
    }
    cur_p->size = std::max<size_t>(std::min(keep, cur_p->size), 1);

    // The cut leaves probabilities that no longer sum to 1. Both the draw and the surprise
    // measured after it use the values rescaled over the survivors.
    vomba_sampler_softmax_impl(cur_p, true);

    const int idx = vomba_sample_dist(cur_p, ctx->rng);
    cur_p->selected = idx;

    const float observed_surprise = -log2f(cur_p->data[idx].p);
    // A token less surprising than tau raises mu and a more surprising one lowers it. With tau 5,
    // eta 0.1 and mu 10, drawing p = 0.125 is 3 bits, so mu becomes 10 - 0.1 * (3 - 5) = 10.2.
    ctx->mu = ctx->mu - ctx->eta * (observed_surprise - ctx->tau);
}

static void vomba_sampler_mirostat_reset(vomba_sampler * smpl) {
    auto * ctx = adaptive_sampler_ctx<vomba_sampler_mirostat>(smpl);
    ctx->mu       = 2.0f * ctx->tau;
    ctx->seed_cur = vomba_get_rng_seed(ctx->seed);
    ctx->rng.seed(ctx->seed_cur);
}

// Init starts mu at 2 * tau with a fresh generator, so both are overwritten to let the clone carry
// on from the source's current point.
static vomba_sampler * vomba_sampler_mirostat_clone(const vomba_sampler * smpl) {
    const auto * src = adaptive_sampler_ctx<vomba_sampler_mirostat>(smpl);
    vomba_sampler * result = vomba_sampler_init_mirostat(src->n_vocab, src->seed, src->tau, src->eta, src->m);
    auto * dst = adaptive_sampler_ctx<vomba_sampler_mirostat>(result);
    dst->mu  = src->mu;
    dst->rng = src->rng;
    return result;
}

static void vomba_sampler_mirostat_free(vomba_sampler * smpl) {
    delete adaptive_sampler_ctx<vomba_sampler_mirostat>(smpl);
}

static const vomba_sampler_i vomba_sampler_mirostat_i = {
    /* .name              = */ vomba_sampler_mirostat_name,
    /* .accept            = */ nullptr,
    /* .apply             = */ vomba_sampler_mirostat_apply,
    /* .reset             = */ vomba_sampler_mirostat_reset,
    /* .clone             = */ vomba_sampler_mirostat_clone,
    /* .free              = */ vomba_sampler_mirostat_free,
    /* .backend_init      = */ nullptr,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ nullptr,
    /* .backend_set_input = */ nullptr,
};

vomba_sampler * vomba_sampler_init_mirostat(int32_t n_vocab, uint32_t seed, float tau, float eta, int32_t m) {
    const uint32_t seed_cur = vomba_get_rng_seed(seed);
    return vomba_sampler_init(&vomba_sampler_mirostat_i,
                              new vomba_sampler_mirostat{ n_vocab, seed, seed_cur, tau, eta, m, 2.0f * tau,
                                                          std::mt19937(seed_cur) });
}

// ---------------------------------------------------------------------------------------------
// mirostat-v2

struct vomba_sampler_mirostat_v2 {
    const uint32_t seed;
    uint32_t       seed_cur;
    const float    tau;
    const float    eta;
    float          mu;
    std::mt19937   rng;
};

static const char * vomba_sampler_mirostat_v2_name(const vomba_sampler *) {
    return "mirostat-v2";
}

// With mu = 2 and p = 0.5, 0.25, 0.125, 0.125 the surprises are 1, 2, 3 and 3 bits, so the cut
// falls at index 2 and two candidates stay. The second softmax makes them 2/3 and 1/3. Drawing the
// first is about 0.585 bits, and with tau 1 and eta 0.1 mu rises to about 2.04.
static void vomba_sampler_mirostat_v2_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    auto * ctx = adaptive_sampler_ctx<vomba_sampler_mirostat_v2>(smpl);

    vomba_sampler_softmax_impl(cur_p, true);

    // cut before the first candidate more surprising than mu, keeping at least one
    size_t cut = cur_p->size;
    // Stopping at the first hit is enough only because the candidates are sorted: all later ones
    // are at least as surprising.
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (-log2f(cur_p->data[i].p) > ctx->mu) {
            cut = i;
            break;
        }
    }
    cur_p->size = cut == 0 ? 1 : cut;

    vomba_sampler_softmax_impl(cur_p, true);

    const int idx = vomba_sample_dist(cur_p, ctx->rng);
    cur_p->selected = idx;

    const float observed_surprise = -log2f(cur_p->data[idx].p);
    ctx->mu = ctx->mu - ctx->eta * (observed_surprise - ctx->tau);
}

static void vomba_sampler_mirostat_v2_reset(vomba_sampler * smpl) {
    auto * ctx = adaptive_sampler_ctx<vomba_sampler_mirostat_v2>(smpl);
    // The same starting point as in init; the two must stay in step, or a reset sampler would
    // behave differently from a new one.
    ctx->mu       = 2.0f * ctx->tau;
    ctx->seed_cur = vomba_get_rng_seed(ctx->seed);
    ctx->rng.seed(ctx->seed_cur);
}

static vomba_sampler * vomba_sampler_mirostat_v2_clone(const vomba_sampler * smpl) {
    const auto * src = adaptive_sampler_ctx<vomba_sampler_mirostat_v2>(smpl);
    vomba_sampler * result = vomba_sampler_init_mirostat_v2(src->seed, src->tau, src->eta);
    auto * dst = adaptive_sampler_ctx<vomba_sampler_mirostat_v2>(result);
    dst->mu  = src->mu;
    dst->rng = src->rng;
    return result;
}

static void vomba_sampler_mirostat_v2_free(vomba_sampler * smpl) {
    delete adaptive_sampler_ctx<vomba_sampler_mirostat_v2>(smpl);
}

static const vomba_sampler_i vomba_sampler_mirostat_v2_i = {
    /* .name              = */ vomba_sampler_mirostat_v2_name,
    /* .accept            = */ nullptr,
    /* .apply             = */ vomba_sampler_mirostat_v2_apply,
    /* .reset             = */ vomba_sampler_mirostat_v2_reset,
    /* .clone             = */ vomba_sampler_mirostat_v2_clone,
    /* .free              = */ vomba_sampler_mirostat_v2_free,
    /* .backend_init      = */ nullptr,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ nullptr,
    /* .backend_set_input = */ nullptr,
};

vomba_sampler * vomba_sampler_init_mirostat_v2(uint32_t seed, float tau, float eta) {
    const uint32_t seed_cur = vomba_get_rng_seed(seed);
    return vomba_sampler_init(&vomba_sampler_mirostat_v2_i,
                              new vomba_sampler_mirostat_v2{ seed, seed_cur, tau, eta, 2.0f * tau,
                                                             std::mt19937(seed_cur) });
}

// The address of the callback table tells which context type ctx holds, so it must match before
// the cast. For any other sampler the result is false and seed is left untouched.
bool vomba_sampler_mirostat_seed(const vomba_sampler * smpl, uint32_t & seed) {
    if (smpl->iface == &vomba_sampler_mirostat_i) {
        seed = adaptive_sampler_ctx<vomba_sampler_mirostat>(smpl)->seed_cur;
        return true;
    }
    if (smpl->iface == &vomba_sampler_mirostat_v2_i) {
        seed = adaptive_sampler_ctx<vomba_sampler_mirostat_v2>(smpl)->seed_cur;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// adaptive-p

struct vomba_sampler_adaptive_p {
    // A negative target turns the adaptation off and leaves a plain draw.
    const float    target;
    const float    decay;
    const uint32_t seed;
    uint32_t       seed_cur;
    std::mt19937   rng;

    // Decayed sum of the original probabilities of accepted tokens, and the decayed count that
    // goes with it; their quotient is the running average.
    float weighted_sum;
    float total_weight;

    std::vector<float> original_probs; // of the last apply, in candidate order

    // The token drawn by the last adapting apply, waiting for accept. VOMBA_TOKEN_NULL and -1
    // together mean that none is waiting.
    vomba_token pending_token_id;
    int32_t     pending_token_idx;
};

static const char * vomba_sampler_adaptive_p_name(const vomba_sampler *) {
    return "adaptive-p";
}

static void vomba_sampler_adaptive_p_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    auto * ctx = adaptive_sampler_ctx<vomba_sampler_adaptive_p>(smpl);

    // Unlike the other samplers, this one passes false and works in the order given. The index
    // drawn at the end is later used on original_probs, so the candidates must not move after
    // those are recorded.
    vomba_sampler_softmax_impl(cur_p, false);

    if (ctx->target < 0.0f) {
        cur_p->selected = vomba_sample_dist(cur_p, ctx->rng);
        return;
    }

    // Saved before the logits are overwritten, because the average has to follow the incoming
    // probabilities and not the reshaped ones.
    ctx->original_probs.resize(cur_p->size);
    for (size_t i = 0; i < cur_p->size; ++i) {
        ctx->original_probs[i] = cur_p->data[i].p;
    }

    float adapted = std::clamp(ctx->target, 0.0f, 1.0f);
    if (ctx->total_weight != 0.0f) {
        // Mirrors the average around the target to compensate for past draws: with target 0.3 and
        // an average of 0.35, the next aim is 0.6 - 0.35 = 0.25.
        adapted = std::clamp(2.0f * adapted - ctx->weighted_sum / ctx->total_weight, 0.0f, 1.0f);
    }

    // new logits peak at 5 where p equals the adapted target
    for (size_t i = 0; i < cur_p->size; ++i) {
        // An excluded candidate has p = 0 and would get a finite logit from the formula, about 1.2
        // for an adapted target of 0.25, which would make it eligible again.
        if (cur_p->data[i].logit == k_adaptive_neg_inf) {
            continue;
        }
        // Distance in units of 0.3. At 0.3 from the target d is 1 and the logit 0; at 0.6 d is 2
        // and the logit about -8.3. The curve is quadratic near the peak and close to linear
        // further out.
        const float d = fabsf((cur_p->data[i].p - adapted) * 3.3333333f);
        cur_p->data[i].logit = -10.0f * d * d / (d + 1.0f) + 5.0f;
    }

    vomba_sampler_softmax_impl(cur_p, false);

    const int idx = vomba_sample_dist(cur_p, ctx->rng);
    cur_p->selected        = idx;
    ctx->pending_token_id  = cur_p->data[idx].id;
    ctx->pending_token_idx = idx;
}

// Only the token that apply drew updates the average; a different one just clears the pending
// state. The token must not be VOMBA_TOKEN_NULL, since that would match the idle state and trip
// the assertion.
static void vomba_sampler_adaptive_p_accept(vomba_sampler * smpl, vomba_token token) {
    auto * ctx = adaptive_sampler_ctx<vomba_sampler_adaptive_p>(smpl);
    if (token == ctx->pending_token_id) {
        ZARN_ASSERT(ctx->pending_token_id != VOMBA_TOKEN_NULL);
        ZARN_ASSERT(ctx->pending_token_idx != -1);
        // an index without its recorded probability counts as no pending token
        if (ctx->pending_token_idx >= 0 && (size_t) ctx->pending_token_idx < ctx->original_probs.size()) {
            // With decay 0.9, sum 3 and weight 10, accepting p = 0.8 gives sum 3.5 and weight 10,
            // so the average moves from 0.3 to 0.35.
            ctx->weighted_sum = ctx->weighted_sum * ctx->decay + ctx->original_probs[ctx->pending_token_idx];
            ctx->total_weight = ctx->total_weight * ctx->decay + 1.0f;
        }
    }
    ctx->pending_token_id  = VOMBA_TOKEN_NULL;
    ctx->pending_token_idx = -1;
}

static void vomba_sampler_adaptive_p_reset(vomba_sampler * smpl) {
    auto * ctx = adaptive_sampler_ctx<vomba_sampler_adaptive_p>(smpl);
    // These are the values the recurrence in accept settles at when each accepted probability
    // equals the target. The average thus starts at the target, and the first adapted target is
    // the target itself.
    ctx->weighted_sum      = ctx->target / (1.0f - ctx->decay);
    ctx->total_weight      = 1.0f / (1.0f - ctx->decay);
    ctx->pending_token_id  = VOMBA_TOKEN_NULL;
    ctx->pending_token_idx = -1;
    ctx->seed_cur          = vomba_get_rng_seed(ctx->seed);
    ctx->rng.seed(ctx->seed_cur);
}

static vomba_sampler * vomba_sampler_adaptive_p_clone(const vomba_sampler * smpl) {
    const auto * src = adaptive_sampler_ctx<vomba_sampler_adaptive_p>(smpl);
    vomba_sampler * result = vomba_sampler_init_adaptive_p(src->target, src->decay, src->seed);
    auto * dst = adaptive_sampler_ctx<vomba_sampler_adaptive_p>(result);
    dst->weighted_sum      = src->weighted_sum;
    dst->total_weight      = src->total_weight;
    dst->pending_token_id  = src->pending_token_id;
    dst->pending_token_idx = src->pending_token_idx;
    // the pending index points into these: a clone taken between apply and accept needs them
    dst->original_probs    = src->original_probs;
    return result;
}

static void vomba_sampler_adaptive_p_free(vomba_sampler * smpl) {
    delete adaptive_sampler_ctx<vomba_sampler_adaptive_p>(smpl);
}

const vomba_sampler_i vomba_sampler_adaptive_p_i = {
    /* .name              = */ vomba_sampler_adaptive_p_name,
    /* .accept            = */ vomba_sampler_adaptive_p_accept,
    /* .apply             = */ vomba_sampler_adaptive_p_apply,
    /* .reset             = */ vomba_sampler_adaptive_p_reset,
    /* .clone             = */ vomba_sampler_adaptive_p_clone,
    /* .free              = */ vomba_sampler_adaptive_p_free,
    /* .backend_init      = */ nullptr,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ nullptr,
    /* .backend_set_input = */ nullptr,
};

vomba_sampler * vomba_sampler_init_adaptive_p(float target, float decay, uint32_t seed) {
    // The upper limit keeps 1 - d at 0.01 or more, so the divisions below stay finite and the
    // starting weight is at most about 100.
    const float    d        = std::clamp(decay, 0.0f, 0.99f);
    const uint32_t seed_cur = vomba_get_rng_seed(seed);
    return vomba_sampler_init(&vomba_sampler_adaptive_p_i,
                              new vomba_sampler_adaptive_p{ target, d, seed, seed_cur, std::mt19937(seed_cur),
                                                            target / (1.0f - d), 1.0f / (1.0f - d), {},
                                                            VOMBA_TOKEN_NULL, -1 });
}

// ---------------------------------------------------------------------------------------------
// infill

struct vomba_sampler_infill {
    // The vocabulary must outlive this sampler and its clones, which share the pointer.
    const vomba_vocab * vocab; // not owned

    // Scratch space for the two texts being compared, kept between calls to avoid an allocation
    // per pair.
    std::vector<char> buf0;
    std::vector<char> buf1;
};

static const char * vomba_sampler_infill_name(const vomba_sampler *) {
    return "infill";
}

// The token's text into buf, growing it when the piece does not fit; returns its length.
static int32_t infill_piece(const vomba_vocab * vocab, vomba_token id, std::vector<char> & buf) {
    int32_t n = vocab->token_to_piece(id, buf.data(), (int32_t) buf.size(), 0, false);
    // A negative result is taken as minus the size needed: -600 resizes buf to 600 and asks again.
    // INT32_MIN is left out because it cannot be negated in 32 bits. A call that still fails
    // counts as an empty text.
    if (n < 0 && n != INT32_MIN) {
        buf.resize((size_t) -n);
        n = vocab->token_to_piece(id, buf.data(), (int32_t) buf.size(), 0, false);
    }
    return n < 0 ? 0 : n;
}

static void vomba_sampler_infill_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    auto * ctx = adaptive_sampler_ctx<vomba_sampler_infill>(smpl);
    const vomba_vocab * vocab = ctx->vocab;
    if (cur_p->size == 0) {
        cur_p->selected = -1;
        return;
    }

    vomba_sampler_softmax_impl(cur_p, true);

    float p_txt_sum = 0.0f;
    float p_eog_sum = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (vocab->is_eog(cur_p->data[i].id)) {
            p_eog_sum += cur_p->data[i].p;
        } else {
            p_txt_sum += cur_p->data[i].p;
        }
    }

    // text candidates too weak: end the fill
    if (3.0f * p_eog_sum * (float) cur_p->size > p_txt_sum) {
        size_t n = 0;
        for (size_t i = 0; i < cur_p->size; ++i) {
            if (vocab->is_eog(cur_p->data[i].id)) {
                cur_p->data[n++] = cur_p->data[i];
            }
        }
        cur_p->size = n;
        for (size_t i = 0; i < n; ++i) {
            cur_p->data[i].p /= p_eog_sum;
        }
        return;
    }

    // merge candidates whose text begins another's into the more probable one
    for (size_t i0 = 0; i0 < cur_p->size; ++i0) {
        for (size_t i1 = 0; i1 < cur_p->size; ++i1) {
            // Checked on each inner step because i0 itself may have just been merged into a more
            // probable i1.
            if (cur_p->data[i0].logit == k_adaptive_neg_inf) {
                break;
            }
            if (i0 == i1 || cur_p->data[i1].logit == k_adaptive_neg_inf) {
                continue;
            }
            const int32_t len0 = infill_piece(vocab, cur_p->data[i0].id, ctx->buf0);
            const int32_t len1 = infill_piece(vocab, cur_p->data[i1].id, ctx->buf1);
            // Empty texts are skipped, as they would count as the beginning of everything.
            if (len0 > 0 && len0 <= len1 && memcmp(ctx->buf0.data(), ctx->buf1.data(), (size_t) len0) == 0) {
                size_t dst = i0;
                size_t src = i1;
                if (cur_p->data[i1].p > cur_p->data[i0].p) {
                    std::swap(dst, src);
                }
                // For "he" at 0.1 and "hello" at 0.3, the longer text is more probable and ends
                // with 0.4, while "he" is excluded with p = 0. Sums can break the descending
                // order, and the steps below do not depend on it.
                cur_p->data[dst].p += cur_p->data[src].p;
                cur_p->data[src].logit = k_adaptive_neg_inf;
                cur_p->data[src].p     = 0.0f;
            }
        }
    }

    size_t n_non_eog = 0;
    size_t n_keep    = 0;
    float  p_sum     = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const bool is_eog = vocab->is_eog(cur_p->data[i].id);
        // Text must reach 0.2 after merging, which also drops the merged ones at 0.
        // End-of-generation candidates stay whatever their probability. Compacting in place works
        // because n_keep never passes i.
        if (cur_p->data[i].p < 0.2f && !is_eog) {
            continue;
        }
        if (!is_eog) {
            n_non_eog++;
        }
        p_sum += cur_p->data[i].p;
        cur_p->data[n_keep++] = cur_p->data[i];
    }
    cur_p->size = n_keep;

    // No text survived, so a single end token replaces the list. Slot 0 exists even if n_keep is
    // 0, since the array was not empty on entry. The vocabulary must provide an end-of-turn or
    // end-of-sequence token.
    if (n_non_eog == 0) {
        cur_p->size = 1;
        cur_p->data[0].id    = vocab->token_eot() != VOMBA_TOKEN_NULL ? vocab->token_eot() : vocab->token_eos();
        cur_p->data[0].logit = 1.0f;
        cur_p->data[0].p     = 1.0f;
        ZARN_ASSERT(cur_p->data[0].id != VOMBA_TOKEN_NULL);
        return;
    }

    for (size_t i = 0; i < cur_p->size; ++i) {
        cur_p->data[i].p /= p_sum;
    }

    // Texts at 0.6 and 0.25 with an end token at 0.01 rescale to about 0.70, 0.29 and 0.01. The
    // threshold is 1/3, so the second text goes and the rest become about 0.98 and 0.02. The list
    // cannot end up empty: without end tokens, the strongest of n texts has at least 1/n.
    const float thold = (float) (1.0 / (double) (n_non_eog + 1));
    size_t n = 0;
    p_sum = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const bool is_eog = vocab->is_eog(cur_p->data[i].id);
        if (cur_p->data[i].p < thold && !is_eog) {
            continue;
        }
        p_sum += cur_p->data[i].p;
        cur_p->data[n++] = cur_p->data[i];
    }
    cur_p->size = n;
    for (size_t i = 0; i < cur_p->size; ++i) {
        cur_p->data[i].p /= p_sum;
    }
}

// Only the vocabulary is carried over, because the buffers hold nothing that matters between
// calls; for the same reason the table has no reset.
static vomba_sampler * vomba_sampler_infill_clone(const vomba_sampler * smpl) {
    return vomba_sampler_init_infill(adaptive_sampler_ctx<vomba_sampler_infill>(smpl)->vocab);
}

static void vomba_sampler_infill_free(vomba_sampler * smpl) {
    delete adaptive_sampler_ctx<vomba_sampler_infill>(smpl);
}

const vomba_sampler_i vomba_sampler_infill_i = {
    /* .name              = */ vomba_sampler_infill_name,
    /* .accept            = */ nullptr,
    /* .apply             = */ vomba_sampler_infill_apply,
    /* .reset             = */ nullptr,
    /* .clone             = */ vomba_sampler_infill_clone,
    /* .free              = */ vomba_sampler_infill_free,
    /* .backend_init      = */ nullptr,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ nullptr,
    /* .backend_set_input = */ nullptr,
};

vomba_sampler * vomba_sampler_init_infill(const vomba_vocab * vocab) {
    return vomba_sampler_init(&vomba_sampler_infill_i,
                              new vomba_sampler_infill{ vocab, std::vector<char>(512), std::vector<char>(512) });
}
