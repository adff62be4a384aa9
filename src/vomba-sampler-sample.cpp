// Sampling one token for an output row of an inference context.
#define ZARN_FILE "src/vomba-sampler"

#include "vomba-sampler.h"

#include <vector>

vomba_token vomba_sampler_sample(vomba_sampler * smpl, vomba_context * ctx, int32_t idx) {
    const float * logits = vomba_get_logits_ith(ctx, idx);
    ZARN_ASSERT(logits != nullptr);

    const int32_t n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(vomba_get_model(ctx)));

    // a chain keeps its candidate buffer, so sampling allocates only when the vocabulary grows
    std::vector<vomba_token_data>   local;
    std::vector<vomba_token_data> & cur =
        vomba_sampler_is_chain(smpl) ? ((vomba_sampler_chain *) smpl->ctx)->cur : local;
    cur.resize((size_t) n_vocab);
    for (int32_t i = 0; i < n_vocab; ++i) {
        cur[(size_t) i] = { i, logits[i], 0.0f };
    }

    vomba_token_data_array cur_p = { cur.data(), cur.size(), -1, false };

    ZARN_ASSERT(smpl->iface->apply);
    smpl->iface->apply(smpl, &cur_p);

    ZARN_ASSERT(cur_p.selected >= 0 && cur_p.selected < (int32_t) cur_p.size);

    const vomba_token token = cur_p.data[cur_p.selected].id;
    if (smpl->iface->accept) {
        smpl->iface->accept(smpl, token);
    }
    return token;
}
