// The graph part of sampler chains attached to sequences: each chain's graph form over its sequence's
// row of logits, and the input that lets the chains fill their tensors before each computation.
#define ZARN_FILE "src/vomba-graph"

#include "vomba-graph.h"

#include "vomba-batch.h"
#include "vomba-impl.h"

#include <set>

void llm_graph_input_sampling::set_input(const vomba_ubatch * ubatch) {
    std::set<vomba_seq_id> seqs;
    for (uint32_t i = 0; i < ubatch->n_tokens; ++i) {
        if (ubatch->output[i]) {
            seqs.insert(ubatch->seq_id[i][0]);
        }
    }
    for (const vomba_seq_id s : seqs) {
        const auto it = samplers.find(s);
        if (it != samplers.end() && it->second->iface->backend_set_input != nullptr) {
            it->second->iface->backend_set_input(it->second);
        }
    }
}

bool llm_graph_input_sampling::can_reuse(const llm_graph_params & params) {
    if (params.samplers.size() != samplers.size()) {
        return false;
    }
    for (const auto & [seq, smpl] : params.samplers) {
        const auto it = samplers.find(seq);
        if (it == samplers.end() || it->second != smpl) {
            return false;
        }
    }
    return true;
}

void llm_graph_context::build_sampling() const {
    if (samplers.empty() || res->t_logits == nullptr) {
        return;
    }
    res->add_input(std::make_unique<llm_graph_input_sampling>(samplers));

    // the output row of each sequence in this micro-batch: its place among the output tokens
    std::map<vomba_seq_id, int32_t> row_of;
    int32_t n_out = 0;
    for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
        if (ubatch.output[i]) {
            row_of.emplace(ubatch.seq_id[i][0], n_out);
            n_out++;
        }
    }

    zarn_tensor * logits = res->t_logits;
    ZARN_ASSERT(logits != nullptr && "missing t_logits tensor");
    // one extra zero row, so that a row view exists even for a micro-batch without outputs
    zarn_tensor * padded = zarn_pad(ctx0, logits, 0, 1, 0, 0);
    const int64_t n_vocab = padded->ne[0];

    for (const auto & [seq, chain] : samplers) {
        const auto    it      = row_of.find(seq);
        const bool    has_row = it != row_of.end();
        const int32_t row     = has_row ? it->second : 0;

        zarn_tensor * row_view = zarn_view_1d(ctx0, padded, n_vocab, (size_t) row * padded->nb[1]);
        zarn_format_name(row_view, "logits_seq_%d", seq);

        vomba_sampler_data data = { row_view, nullptr, nullptr, nullptr, n_vocab };
        chain->iface->backend_apply(chain, ctx0, gf, &data);

        const std::pair<std::map<vomba_seq_id, zarn_tensor *> *, zarn_tensor *> outs[] = {
            { &res->t_sampled_tokens, data.sampled },
            { &res->t_sampled_probs, data.probs },
            { &res->t_sampled_logits, data.logits != row_view ? data.logits : nullptr },
            { &res->t_sampled_candidates, data.candidates },
        };
        for (const auto & [map, t] : outs) {
            if (t == nullptr) {
                continue;
            }
            (*map)[seq] = t;
            // both alternatives stay in the graph so its shape does not depend on which sequences have rows
            zarn_tensor * alts[2] = { res->t_logits, t };
            zarn_build_forward_select(gf, alts, 2, has_row ? 1 : 0);
        }
    }
}
