// Forwards sampler calls through each sampler's table of functions, and provides the chain that
// runs several samplers as one, a no-op sampler, and the sorting, soft-max and random-draw helpers
// used to pick a candidate. A chain hands one candidate array to its members in order, each
// working on what the one before left, and later passes the chosen token to them through accept.
// Once backend_init has run, the leading members flagged for the graph are left out of the CPU
// pass. A sampler added to a chain belongs to it and is freed with it, unless it is removed first.
#define ZARN_FILE "src/vomba-sampler"

#include "vomba-sampler.h"

#include "vomba-impl.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

// Puts the largest logit first. Equal logits count as neither greater, so their relative order
// after std::sort or std::partial_sort is not defined.
bool logit_greater(const vomba_token_data & a, const vomba_token_data & b) {
    return a.logit > b.logit;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The sampler object

vomba_sampler * vomba_sampler_init(const vomba_sampler_i * iface, vomba_sampler_context_t ctx) {
    // Both pointers are stored as given, so the table must outlive the sampler, and ctx must be
    // released by the table's free hook.
    return new vomba_sampler{ iface, ctx };
}

const char * vomba_sampler_name(const vomba_sampler * smpl) {
    // Handles a sampler without a table; smpl itself must not be null.
    if (!smpl->iface) {
        return "(null)";
    }
    return smpl->iface->name(smpl);
}

void vomba_sampler_accept(vomba_sampler * smpl, vomba_token token) {
    if (!smpl) {
        return;
    }
    // The hook is optional: a sampler that keeps no state between tokens can leave it null.
    if (smpl->iface->accept) {
        smpl->iface->accept(smpl, token);
    }
}

void vomba_sampler_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    if (!smpl) {
        return;
    }
    ZARN_ASSERT(smpl->iface->apply);
    if (cur_p == nullptr || cur_p->size == 0 || cur_p->data == nullptr) {
        // every sampler needs a candidate to work on; nothing can be picked from none
        VOMBA_LOG_ERROR("%s: empty candidate array (size %zu)\n", __func__, cur_p ? cur_p->size : (size_t) 0);
        if (cur_p) {
            // Clears any earlier index, which would point at no candidate in an empty array.
            cur_p->selected = -1;
        }
        return;
    }
    smpl->iface->apply(smpl, cur_p);
}

void vomba_sampler_reset(vomba_sampler * smpl) {
    if (!smpl) {
        return;
    }
    if (smpl->iface->reset) {
        smpl->iface->reset(smpl);
    }
}

// Uses the clone hook when there is one. Without it, a sampler with no ctx has nothing to copy, so
// a new object on the same table is enough; one with a ctx aborts, since sharing the pointer would
// have two samplers release the same state.
vomba_sampler * vomba_sampler_clone(const vomba_sampler * smpl) {
    if (!smpl) {
        return nullptr;
    }
    if (smpl->iface->clone) {
        return smpl->iface->clone(smpl);
    }
    if (smpl->ctx == nullptr) {
        return vomba_sampler_init(smpl->iface, nullptr);
    }
    ZARN_ABORT("the sampler does not support cloning");
}

void vomba_sampler_free(vomba_sampler * smpl) {
    if (!smpl) {
        return;
    }
    if (smpl->iface && smpl->iface->free) {
        smpl->iface->free(smpl);
    }
    // The free hook releases what ctx holds and must leave the object itself alone, as it is
    // deleted here.
    delete smpl;
}

// ---------------------------------------------------------------------------------------------
// Chains

static const char * vomba_sampler_chain_name(const vomba_sampler * /*smpl*/) {
    return "chain";
}

static void vomba_sampler_chain_accept(vomba_sampler * smpl, vomba_token token) {
    auto * chain = (vomba_sampler_chain *) smpl->ctx;
    vomba_time_meas tm(chain->t_sample_us, chain->params.no_perf);
    for (auto & s : chain->samplers) {
        if (s.ptr && s.ptr->iface->accept) {
            s.ptr->iface->accept(s.ptr, token);
        }
    }
    // Counts accepted tokens, not apply calls, and does so whatever no_perf says.
    chain->n_sample++;
}

static void vomba_sampler_chain_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    auto * chain = (vomba_sampler_chain *) smpl->ctx;
    vomba_time_meas tm(chain->t_sample_us, chain->params.no_perf);
    // after graph initialisation the leading members flagged as graph members already did their work
    bool skip = chain->is_init;
    for (auto & s : chain->samplers) {
        if (skip && s.is_backend) {
            continue;
        }
        // The first member not flagged ends the skipping for good, because later members need its
        // result. With flags true, true, false, true after initialisation, the first two are
        // skipped and the last two run here.
        skip = false;
        if (s.ptr && s.ptr->iface->apply) {
            s.ptr->iface->apply(s.ptr, cur_p);
        }
    }
}

// Resets the members only; the chain's time and run counters stay until vomba_perf_sampler_reset.
static void vomba_sampler_chain_reset(vomba_sampler * smpl) {
    auto * chain = (vomba_sampler_chain *) smpl->ctx;
    for (auto & s : chain->samplers) {
        if (s.ptr && s.ptr->iface->reset) {
            s.ptr->iface->reset(s.ptr);
        }
    }
}

// Builds a new chain from the same params and a clone of each member in the same order. Counters,
// graph flags and the candidate buffer are not carried over, so the clone needs its own
// backend_init before it can run in a graph. A null member stays a null slot, and a member that
// cannot be cloned aborts the whole call.
static vomba_sampler * vomba_sampler_chain_clone(const vomba_sampler * smpl) {
    const auto * src = (const vomba_sampler_chain *) smpl->ctx;
    vomba_sampler * result = vomba_sampler_chain_init(src->params);
    for (const auto & s : src->samplers) {
        vomba_sampler_chain_add(result, vomba_sampler_clone(s.ptr));
    }
    return result;
}

static void vomba_sampler_chain_free(vomba_sampler * smpl) {
    auto * chain = (vomba_sampler_chain *) smpl->ctx;
    // The members go first, since the list that holds their pointers disappears with the chain.
    for (auto & s : chain->samplers) {
        vomba_sampler_free(s.ptr);
    }
    delete chain;
}

// Graph slots: every member is initialised, but only the leading run of members that run in the graph
// ever does.
static bool vomba_sampler_chain_backend_init(vomba_sampler * smpl, zarn_backend_buffer_type_t buft) {
    auto * chain = (vomba_sampler_chain *) smpl->ctx;
    ZARN_ASSERT(chain->is_init == false && "vomba_sampler_chain_backend_init() called twice");
    chain->is_init = true;
    bool all = true;
    for (auto & s : chain->samplers) {
        // A member without the hook, or whose hook returns false, is marked as not running in the
        // graph. A flag may be true behind a false one; the loops below stop at the first false,
        // and the CPU pass then runs that later member.
        s.is_backend = s.ptr && s.ptr->iface->backend_init && s.ptr->iface->backend_init(s.ptr, buft);
        // Kept apart from the hook call, so that one failing member does not stop the ones after
        // it from being initialised.
        all = all && s.is_backend;
    }
    // True only if all members can run in the graph, which also holds for a chain with no members.
    return all;
}

static void vomba_sampler_chain_backend_accept(vomba_sampler * smpl, zarn_context * ctx, zarn_cgraph * gf,
                                               zarn_tensor * token) {
    auto * chain = (vomba_sampler_chain *) smpl->ctx;
    for (auto & s : chain->samplers) {
        // Stops rather than skips: a member behind a CPU member must not act on graph data that
        // the CPU member has not yet processed.
        if (!s.is_backend) {
            break;
        }
        if (s.ptr->iface->backend_accept) {
            s.ptr->iface->backend_accept(s.ptr, ctx, gf, token);
        }
    }
}

static void vomba_sampler_chain_backend_apply(vomba_sampler * smpl, zarn_context * ctx, zarn_cgraph * gf,
                                              vomba_sampler_data * data) {
    auto * chain = (vomba_sampler_chain *) smpl->ctx;
    // Before initialisation the flags say nothing about the members, and the loop would quietly
    // add no nodes.
    ZARN_ASSERT(chain->is_init && "vomba_sampler_chain_backend_init() not called");
    for (auto & s : chain->samplers) {
        if (!s.is_backend) {
            break;
        }
        if (s.ptr->iface->backend_apply) {
            s.ptr->iface->backend_apply(s.ptr, ctx, gf, data);
        }
    }
}

// Covers the same leading run as backend_apply, so inputs are filled for just those members that
// took part in the graph.
static void vomba_sampler_chain_backend_set_input(vomba_sampler * smpl) {
    auto * chain = (vomba_sampler_chain *) smpl->ctx;
    for (auto & s : chain->samplers) {
        if (!s.is_backend) {
            break;
        }
        if (s.ptr->iface->backend_set_input) {
            s.ptr->iface->backend_set_input(s.ptr);
        }
    }
}

const vomba_sampler_i vomba_sampler_chain_i = {
    /* .name              = */ vomba_sampler_chain_name,
    /* .accept            = */ vomba_sampler_chain_accept,
    /* .apply             = */ vomba_sampler_chain_apply,
    /* .reset             = */ vomba_sampler_chain_reset,
    /* .clone             = */ vomba_sampler_chain_clone,
    /* .free              = */ vomba_sampler_chain_free,
    /* .backend_init      = */ vomba_sampler_chain_backend_init,
    /* .backend_accept    = */ vomba_sampler_chain_backend_accept,
    /* .backend_apply     = */ vomba_sampler_chain_backend_apply,
    /* .backend_set_input = */ vomba_sampler_chain_backend_set_input,
};

// The address of the table serves as the type tag, so a copy of the table would not be recognised.
// Code that casts ctx to vomba_sampler_chain relies on this test.
bool vomba_sampler_is_chain(const vomba_sampler * smpl) {
    return smpl && smpl->iface == &vomba_sampler_chain_i;
}

vomba_sampler_chain_params vomba_sampler_chain_default_params(void) {
    vomba_sampler_chain_params params;
    params.no_perf = true;
    return params;
}

vomba_sampler * vomba_sampler_chain_init(vomba_sampler_chain_params params) {
    auto * chain   = new vomba_sampler_chain;
    chain->params  = params;
    return vomba_sampler_init(&vomba_sampler_chain_i, chain);
}

// Takes ownership of smpl, so the caller must not free it afterwards. The flag starts false: a
// member added after backend_init runs on the CPU.
void vomba_sampler_chain_add(vomba_sampler * chain, vomba_sampler * smpl) {
    auto * p = (vomba_sampler_chain *) chain->ctx;
    p->samplers.push_back({ false, smpl });
}

// Returns a borrowed pointer that stays with the chain. Index -1 gives the chain itself, while a
// sampler that is not a chain, or an index out of range, gives null.
vomba_sampler * vomba_sampler_chain_get(vomba_sampler * chain, int32_t i) {
    if (!vomba_sampler_is_chain(chain)) {
        return nullptr;
    }
    if (i == -1) {
        return chain;
    }
    const auto * p = (const vomba_sampler_chain *) chain->ctx;
    if (i < 0 || (size_t) i >= p->samplers.size()) {
        return nullptr;
    }
    return p->samplers[i].ptr;
}

vomba_sampler * vomba_sampler_chain_remove(vomba_sampler * chain, int32_t i) {
    auto * p = (vomba_sampler_chain *) chain->ctx;
    if (i < 0 || (size_t) i >= p->samplers.size()) {
        return nullptr;
    }
    // Ownership passes back to the caller, who must free the result. Later members move down one
    // index.
    vomba_sampler * result = p->samplers[i].ptr;
    p->samplers.erase(p->samplers.begin() + i);
    return result;
}

int vomba_sampler_chain_n(const vomba_sampler * chain) {
    const auto * p = (const vomba_sampler_chain *) chain->ctx;
    return (int) p->samplers.size();
}

// ---------------------------------------------------------------------------------------------
// The no-op sampler

static const char * vomba_sampler_empty_name(const vomba_sampler * smpl) {
    // ctx points to a heap cell that holds the name pointer, hence the extra dereference.
    return *(const char * const *) smpl->ctx;
}

static void vomba_sampler_empty_accept(vomba_sampler *, vomba_token) {}
static void vomba_sampler_empty_apply(vomba_sampler *, vomba_token_data_array *) {}
static void vomba_sampler_empty_reset(vomba_sampler *) {}

static vomba_sampler * vomba_sampler_empty_clone(const vomba_sampler * smpl) {
    // The clone gets a cell of its own, so each can be freed separately, but both point at the
    // same text.
    return vomba_sampler_init_empty(*(const char * const *) smpl->ctx);
}

static void vomba_sampler_empty_free(vomba_sampler * smpl) {
    // Deletes the cell only; the text was never owned.
    delete (const char **) smpl->ctx;
}

// a no-op member never keeps a chain from running in the graph
static bool vomba_sampler_empty_backend_init(vomba_sampler *, zarn_backend_buffer_type_t) {
    return true;
}

static void vomba_sampler_empty_backend_accept(vomba_sampler *, zarn_context *, zarn_cgraph *, zarn_tensor *) {}
static void vomba_sampler_empty_backend_apply(vomba_sampler *, zarn_context *, zarn_cgraph *, vomba_sampler_data *) {}
static void vomba_sampler_empty_backend_set_input(vomba_sampler *) {}

static const vomba_sampler_i vomba_sampler_empty_i = {
    /* .name              = */ vomba_sampler_empty_name,
    /* .accept            = */ vomba_sampler_empty_accept,
    /* .apply             = */ vomba_sampler_empty_apply,
    /* .reset             = */ vomba_sampler_empty_reset,
    /* .clone             = */ vomba_sampler_empty_clone,
    /* .free              = */ vomba_sampler_empty_free,
    /* .backend_init      = */ vomba_sampler_empty_backend_init,
    /* .backend_accept    = */ vomba_sampler_empty_backend_accept,
    /* .backend_apply     = */ vomba_sampler_empty_backend_apply,
    /* .backend_set_input = */ vomba_sampler_empty_backend_set_input,
};

vomba_sampler * vomba_sampler_init_empty(const char * name) {
    // The text is not copied, so name must stay valid as long as this sampler or a clone of it is
    // in use.
    return vomba_sampler_init(&vomba_sampler_empty_i, new const char *(name));
}

// ---------------------------------------------------------------------------------------------
// Head of samplers with graph forms

const char * vomba_sampler_backend::get_name() {
    if (!is_init) {
        return name.c_str();
    }
    // After initialisation the prefix shows graph support: a sampler named temp reads as +temp or
    // -temp. The text lives in display_name, so the returned pointer is good until the next call
    // rewrites it or the sampler goes away.
    display_name = (support ? "+" : "-") + name;
    return display_name.c_str();
}

// ---------------------------------------------------------------------------------------------
// Soft-max and partial sorts

void vomba_sampler_softmax_impl(vomba_token_data_array * cur_p, bool do_sort) {
    // The first entry is read without a further check below.
    ZARN_ASSERT(cur_p->size > 0);

    if (do_sort && !cur_p->sorted) {
        vomba_token_data_array_partial_sort_inplace(cur_p, cur_p->size);
    }

    float max_l = cur_p->data[0].logit;
    // In a sorted array the first logit is already the largest, so the scan is needed only for
    // unsorted input.
    if (!cur_p->sorted) {
        for (size_t i = 1; i < cur_p->size; ++i) {
            max_l = std::max(max_l, cur_p->data[i].logit);
        }
    }

    float cum_sum = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        // Subtracting the largest logit keeps the exponent at or below zero, so expf cannot
        // overflow, and the ratios stay the same. Logits 1000 and 999 become 1 and about 0.368,
        // which divided by their sum give about 0.731 and 0.269, whereas expf(1000) would be
        // infinite.
        const float p = expf(cur_p->data[i].logit - max_l);
        cur_p->data[i].p = p;
        cum_sum += p;
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        cur_p->data[i].p /= cum_sum;
    }
}

namespace {

constexpr int k_sort_buckets = 128;

// 128 buckets over logits -10 .. 10; anything outside (infinities, NaN too) lands in an end bucket
int logit_bucket(float logit) {
    // 6.4 is 128 buckets over a span of 20, and 64 moves logit 0 to the middle: logit 2.5 gives 16
    // + 64, bucket 80. A larger logit never gets a lower bucket, which the partial sort depends
    // on.
    const float v = std::fmaf(logit, 6.4f, 64.0f);
    // Written as a negation so that NaN, which fails every comparison, is caught here; converting
    // it to int would be undefined.
    if (!(v >= 0.0f)) {
        return 0;
    }
    if (v >= (float) (k_sort_buckets - 1)) {
        return k_sort_buckets - 1;
    }
    return (int) v;
}

} // namespace

// Sorts the best k without ordering the rest: count candidates per bucket, find the lowest bucket
// needed, copy out that bucket and those above it, then sort within each. out may end up longer
// than k, and only its first k entries are in final order. It must not be the storage behind
// cur_p, which is still being read while out is written.
void vomba_token_data_array_partial_sort(const vomba_token_data_array & cur_p, size_t k,
                                         std::vector<vomba_token_data> & out) {
    k = std::min(k, cur_p.size);
    if (k == 0) {
        out.clear();
        return;
    }

    int histo[k_sort_buckets] = {};
    for (size_t i = 0; i < cur_p.size; ++i) {
        histo[logit_bucket(cur_p.data[i].logit)]++;
    }

    // the boundary bucket is the first, from the top, whose running total reaches k
    size_t nhave = 0;
    int    ib    = k_sort_buckets - 1;
    for (; ib >= 0; --ib) {
        nhave += (size_t) histo[ib];
        // The counts add up to cur_p.size and k is no larger, so the loop always stops here with
        // ib in range. With k = 3 and 1, 0 and 4 candidates in the top three buckets, it stops at
        // the third with nhave = 5.
        if (nhave >= k) {
            break;
        }
    }
    out.resize(nhave);

    int64_t offs[k_sort_buckets] = {};
    int64_t next = 0;
    for (int j = k_sort_buckets - 1; j >= ib; --j) {
        // Higher buckets get lower offsets, which puts the largest logits at the front of out.
        offs[j] = next;
        next += histo[j];
    }
    int64_t fill[k_sort_buckets];
    // fill moves forward as entries are placed, while offs keeps each bucket's start for the sorts
    // below.
    std::copy(offs, offs + k_sort_buckets, fill);

    for (size_t i = 0; i < cur_p.size; ++i) {
        const int j = logit_bucket(cur_p.data[i].logit);
        if (j >= ib) {
            out[fill[j]++] = cur_p.data[i];
        }
    }

    size_t n_above = 0;
    for (int j = k_sort_buckets - 1; j > ib; --j) {
        // Buckets above the boundary are needed in full, so each is sorted completely.
        std::sort(out.begin() + offs[j], out.begin() + offs[j] + histo[j], logit_greater);
        n_above += (size_t) histo[j];
    }
    auto first = out.begin() + offs[ib];
    // Only the places still open are ordered. In the example with k = 3, one entry comes from
    // above, so the best two of the four in the boundary bucket are brought forward.
    std::partial_sort(first, first + (k - n_above), first + histo[ib], logit_greater);
}

void vomba_token_data_array_partial_sort_inplace(vomba_token_data_array * cur_p, size_t k) {
    k = std::min(k, cur_p->size);
    // A small k is sorted directly in the array; a larger one goes through the buckets and a
    // temporary vector.
    if (k <= 128) {
        std::partial_sort(cur_p->data, cur_p->data + k, cur_p->data + cur_p->size, logit_greater);
    } else {
        std::vector<vomba_token_data> tmp;
        vomba_token_data_array_partial_sort(*cur_p, k, tmp);
        // Copies k entries, not the whole of tmp, which may hold extra ones from the boundary
        // bucket.
        std::copy(tmp.begin(), tmp.begin() + k, cur_p->data);
    }
    // The array is cut to k, so the other candidates are lost to later samplers. Slots past the
    // new size may hold leftovers and must not be read.
    cur_p->size   = k;
    cur_p->sorted = true;
}

// ---------------------------------------------------------------------------------------------
// Seeds and random draws

// The kernel's random source, never the clock: clock seeds repeat across samplers made in one tick.
static uint32_t vomba_random_seed() {
    uint32_t v = 0;
    for (;;) {
        const ssize_t n = getrandom(&v, sizeof(v), 0);
        if (n == (ssize_t) sizeof(v)) {
            return v;
        }
        if (n < 0 && errno == EINTR) {
            // A signal interrupted the call before it delivered anything, so it is simply tried
            // again. Other failures fall through to the device file.
            continue;
        }
        break;
    }
    FILE * f = fopen("/dev/urandom", "rb");
    if (f) {
        const size_t got = fread(&v, sizeof(v), 1, f);
        fclose(f);
        if (got == 1) {
            return v;
        }
    }
    ZARN_ABORT("vomba_get_rng_seed: no system random source (getrandom and /dev/urandom failed)");
}

uint32_t vomba_get_rng_seed(uint32_t seed) {
    // VOMBA_DEFAULT_SEED is a request for a random seed; any other value is returned unchanged, so
    // runs can be repeated.
    if (seed != VOMBA_DEFAULT_SEED) {
        return seed;
    }
    return vomba_random_seed();
}

double vomba_rng_draw_double(std::mt19937 & rng) {
    // Two separate statements fix which draw becomes a. Within one expression the compiler could
    // choose the order, and the same seed could then give different results. b forms the high
    // half: a = 0 and b = 2147483648 give 0.5.
    const uint32_t a = rng();
    const uint32_t b = rng();
    // the sum rounds up to 2^64 for the largest outputs: those stay just below 1
    return std::min(((double) a + (double) b * 4294967296.0) / 18446744073709551616.0, 0x1.fffffffffffffp-1);
}

float vomba_rng_draw_float(std::mt19937 & rng) {
    // A float cannot hold all 32 bits, so the largest outputs round up to 2^32 and would give
    // exactly 1; the cap keeps the result below it.
    return std::min((float) rng() * 0x1p-32f, 0x1.fffffep-1f);
}

// Returns the first index whose running sum exceeds target. With p of 0.25, 0.25 and 0.5 and a
// target of 0.5, the sum only equals the target at index 1, so index 2 is returned. Entries with
// zero p are passed over, even for target 0.
int64_t vomba_pick_by_running_sum(const vomba_token_data_array * cur_p, double target) {
    double  acc  = 0.0;
    int64_t last = -1;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const double p = cur_p->data[i].p;
        if (p > 0.0) {
            acc += p;
            if (acc > target) {
                return (int64_t) i;
            }
            last = (int64_t) i;
        }
    }
    // Rounding can leave the total at or below target; the last entry with a positive p is then
    // taken. If there is none, the last index is returned, which is -1 for an empty array.
    return last >= 0 ? last : (int64_t) cur_p->size - 1;
}

int vomba_sample_dist(const vomba_token_data_array * cur_p, std::mt19937 & rng) {
    // Returns without drawing, so the generator's state does not move when there is no choice to
    // make.
    if (cur_p->size <= 1) {
        return 0;
    }
    double sum = 0.0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        sum += (double) cur_p->data[i].p;
    }
    const double u = vomba_rng_draw_double(rng);
    double  acc  = 0.0;
    int64_t last = -1;
    for (size_t i = 0; i < cur_p->size; ++i) {
        // Dividing by the sum means p need not add up to 1, as after candidates have been cut.
        // Values 1, 1 and 2 become 0.25, 0.25 and 0.5, so u = 0.6 picks index 2. If all p are
        // zero, the division gives NaN, the test below fails throughout, and the last index is
        // returned.
        const double p = (double) cur_p->data[i].p / sum;
        if (p > 0.0) {
            acc += p;
            if (acc > u) {
                return (int) i;
            }
            last = (int64_t) i;
        }
    }
    return last >= 0 ? (int) last : (int) cur_p->size - 1;
}

// ---------------------------------------------------------------------------------------------
// Seed query and performance counters

// Defined beside the samplers that own a seed; false when smpl is not one of them.
bool vomba_sampler_dist_seed(const vomba_sampler * smpl, uint32_t & seed);
bool vomba_sampler_mirostat_seed(const vomba_sampler * smpl, uint32_t & seed);

uint32_t vomba_sampler_get_seed(const vomba_sampler * smpl) {
    if (!smpl) {
        return VOMBA_DEFAULT_SEED;
    }
    uint32_t seed = VOMBA_DEFAULT_SEED;
    if (vomba_sampler_dist_seed(smpl, seed) || vomba_sampler_mirostat_seed(smpl, seed)) {
        return seed;
    }
    if (vomba_sampler_is_chain(smpl)) {
        const auto * chain = (const vomba_sampler_chain *) smpl->ctx;
        // Searches from the end, so the last member that reports a seed wins. A chain inside the
        // chain is searched the same way, and null members or those still reporting
        // VOMBA_DEFAULT_SEED are passed over.
        for (auto it = chain->samplers.rbegin(); it != chain->samplers.rend(); ++it) {
            const uint32_t s = vomba_sampler_get_seed(it->ptr);
            if (s != VOMBA_DEFAULT_SEED) {
                return s;
            }
        }
    }
    return VOMBA_DEFAULT_SEED;
}

// The counters exist only in a chain, so any other sampler, null included, aborts with the name of
// the calling function in the message.
static const vomba_sampler_chain * vomba_perf_chain(const vomba_sampler * chain, const char * func) {
    if (!vomba_sampler_is_chain(chain)) {
        ZARN_ABORT("%s: invalid sampler passed - requires a sampler created with vomba_sampler_chain_init()\n", func);
    }
    return (const vomba_sampler_chain *) chain->ctx;
}

vomba_perf_sampler_data vomba_perf_sampler(const vomba_sampler * chain) {
    const auto * p = vomba_perf_chain(chain, "vomba_perf_sampler");
    vomba_perf_sampler_data data;
    // The counter is in microseconds: 2500 becomes 2.5 ms.
    data.t_sample_ms = 1e-3 * (double) p->t_sample_us;
    data.n_sample    = std::max(0, p->n_sample);
    return data;
}

void vomba_perf_sampler_print(const vomba_sampler * chain) {
    const vomba_perf_sampler_data data = vomba_perf_sampler(chain);
    VOMBA_LOG_INFO("%s:    samplers time = %10.2f ms / %5d runs\n", __func__, data.t_sample_ms, data.n_sample);
}

void vomba_perf_sampler_reset(vomba_sampler * chain) {
    const auto * p = vomba_perf_chain(chain, "vomba_perf_sampler_reset");
    // Casting away const is valid because vomba_sampler_chain_init creates the chain as a
    // non-const object.
    auto * c = const_cast<vomba_sampler_chain *>(p);
    c->t_sample_us = 0;
    c->n_sample    = 0;
}
