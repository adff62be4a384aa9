// Sampling one token for an output row of an inference context.
#define ZARN_FILE "src/vomba-sampler"

#include "vomba-sampler.h"

#include "vomba-impl.h"

#include <vector>

// Looks for candidates in a fixed order: a token the graph already picked, then the graph's
// reduced set with probabilities, then its reduced set with logits only, then the full row of
// logits. Failures are logged and give VOMBA_TOKEN_NULL.
vomba_token vomba_sampler_sample(vomba_sampler * smpl, vomba_context * ctx, int32_t idx) {
    if (smpl == nullptr || ctx == nullptr) {
        VOMBA_LOG_ERROR("%s: no sampler or no context\n", __func__);
        return VOMBA_TOKEN_NULL;
    }
    // a chain run in the graph may have picked already, or left a reduced candidate set
    const vomba_token sampled = vomba_get_sampled_token_ith(ctx, idx);
    if (sampled != -1) {
        VOMBA_LOG_DEBUG("%s: Backend sampler selected token for idx %d. Skipping CPU samplers\n", __func__, idx);
        return sampled;
    }
    const float *       s_probs  = vomba_get_sampled_probs_ith(ctx, idx);
    const float *       s_logits = vomba_get_sampled_logits_ith(ctx, idx);
    const vomba_token * s_ids    = vomba_get_sampled_candidates_ith(ctx, idx);

    const int32_t n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(vomba_get_model(ctx)));
    if (n_vocab <= 0) {
        VOMBA_LOG_ERROR("%s: the vocabulary has no tokens\n", __func__);
        return VOMBA_TOKEN_NULL;
    }

    // a chain keeps its candidate buffer, so sampling allocates only when the vocabulary grows
    std::vector<vomba_token_data>   local;
    // The chain test has to come before the cast, because ctx points to a vomba_sampler_chain only
    // when the sampler uses the chain's own function table.
    std::vector<vomba_token_data> & cur =
        vomba_sampler_is_chain(smpl) ? ((vomba_sampler_chain *) smpl->ctx)->cur : local;
    if (s_probs != nullptr && s_logits != nullptr) {
        const uint32_t n = vomba_get_sampled_probs_count_ith(ctx, idx);
        cur.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            cur[i] = { s_ids[i], s_logits[i], s_probs[i] };
        }
    } else if (s_logits != nullptr) {
        const uint32_t n = vomba_get_sampled_logits_count_ith(ctx, idx);
        cur.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            // The zero p is a placeholder that vomba_sampler_softmax_impl overwrites from the
            // logits.
            cur[i] = { s_ids[i], s_logits[i], 0.0f };
        }
    } else {
        const float * logits = vomba_get_logits_ith(ctx, idx);
        if (logits == nullptr) {
            VOMBA_LOG_ERROR("%s: no logits for output %d\n", __func__, idx);
            return VOMBA_TOKEN_NULL;
        }
        cur.resize((size_t) n_vocab);
        for (int32_t i = 0; i < n_vocab; ++i) {
            cur[(size_t) i] = { i, logits[i], 0.0f };
        }
    }
    if (cur.empty()) {
        VOMBA_LOG_ERROR("%s: no candidates for output %d\n", __func__, idx);
        return VOMBA_TOKEN_NULL;
    }

    // A view into cur, not a copy: cur must not be resized while it is in use. A selected of -1
    // means nothing is picked yet.
    vomba_token_data_array cur_p = { cur.data(), cur.size(), -1, false };

    ZARN_ASSERT(smpl->iface->apply);
    smpl->iface->apply(smpl, &cur_p);

    // The size is read again because samplers may shrink the array: with 40 candidates left, a
    // selected of 40 is refused.
    if (cur_p.selected < 0 || cur_p.selected >= (int64_t) cur_p.size) {
        VOMBA_LOG_ERROR("%s: the sampler picked candidate %lld of %zu\n", __func__, (long long) cur_p.selected,
                        cur_p.size);
        return VOMBA_TOKEN_NULL;
    }

    // selected is a position in the array, which sorting may have reordered, so the id has to be
    // read from the entry.
    const vomba_token token = cur_p.data[cur_p.selected].id;
    if (smpl->iface->accept) {
        smpl->iface->accept(smpl, token);
    }
    return token;
}
