// Drafting with a separate draft model: greedy steps over the ten best tokens, all drafting sequences in
// one batch per step. Also what the draft heads share with it.

#include "speculative-internal.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

// Runs a small draft model ahead of the target one so that its guesses can be verified in bulk,
// and checks beforehand that both models share a vocabulary. Control alternates between draft(),
// which extends each drafting sequence by one token per round until a probability or length limit
// stops it, and process(), which replays the target's batches into the draft context. The two meet
// in the per-sequence rows draft() leaves behind: process() uses them to leave out tokens the
// draft context has already decoded. Sampler setup, the single drafting step and the n_min filter
// are free functions that hold no state of their own.
std::vector<common_sampler_ptr> common_speculative_make_draft_samplers(const struct vomba_model * model, uint32_t n_seq) {
    std::vector<common_sampler_ptr> samplers;
    for (uint32_t i = 0; i < n_seq; ++i) {
        common_params_sampling sp;
        sp.no_perf  = false;
        sp.top_k    = 10;
        sp.samplers = { COMMON_SAMPLER_TYPE_TOP_K };
        samplers.emplace_back(common_sampler_init(model, sp, 0));
        if (!samplers.back()) {
            throw std::runtime_error("failed to create the draft sampler");
        }
    }
    return samplers;
}

// The token returned by sampling is ignored; the call serves to fill the candidate list, and the
// most probable candidate becomes the draft token. False means nothing was appended and the
// sampler's history is unchanged, so the caller can end this sequence's draft on it.
bool common_speculative_step(common_sampler * smpl, struct vomba_context * ctx_dft, int row, int seq_id, int step,
                             float p_min, std::vector<vomba_token> & result, const char * log_name) {
    common_sampler_sample(smpl, ctx_dft, row, true);
    const vomba_token_data_array * cur = common_sampler_get_candidates(smpl, true);
    if (cur == nullptr || cur->size == 0) {
        return false;
    }
    for (size_t k = 0; k < std::min<size_t>(3, cur->size); ++k) {
        SPEC_DBG(log_name, " - seq_id %d, draft candidate %3d, pos %3d: %6d (%8.3f) '%s'\n", seq_id, (int) k, step,
                 cur->data[k].id, cur->data[k].p, common_token_to_piece(ctx_dft, cur->data[k].id, true).c_str());
    }
    // With p_min 0.75, a best candidate at 0.60 ends the draft here, before the token reaches the
    // history or the result.
    if (cur->data[0].p < p_min) {
        return false;
    }
    const vomba_token id = cur->data[0].id;
    common_sampler_accept(smpl, id, true);
    result.push_back(id);
    return true;
}

// Drops drafts too short to be worth verifying: with n_min 3, a result of two tokens is emptied
// and one of three stays. An n_min of 0 or less clears nothing.
void common_speculative_apply_n_min(std::vector<common_speculative_draft_params> & dparams, uint32_t n_seq, int32_t n_min) {
    for (uint32_t i = 0; i < n_seq && i < dparams.size(); ++i) {
        auto & dp = dparams[i];
        if (dp.drafting && dp.result != nullptr && (int32_t) dp.result->size() < n_min) {
            dp.result->clear();
        }
    }
}

void common_speculative_log_draft_settings(const char * name, const common_params_speculative_draft & p) {
    SPEC_INF(name, "- gpu_layers=%d, cache_k=%s, cache_v=%s, ctx_tgt=%s, ctx_dft=%s, devices=[%s]\n", p.n_gpu_layers,
             zarn_type_name(p.cache_type_k), zarn_type_name(p.cache_type_v), p.ctx_tgt ? "yes" : "no",
             p.ctx_dft ? "yes" : "no", common_speculative_get_devices_str(p.device).c_str());
}

// Null entries are skipped, so a list holding nothing else reads "default", just as an empty one
// does.
std::string common_speculative_get_devices_str(const std::vector<zarn_backend_dev_t> & devices) {
    std::string s;
    for (const auto dev : devices) {
        if (dev == nullptr) {
            continue;
        }
        if (!s.empty()) {
            s += ", ";
        }
        s += zarn_backend_dev_name(dev);
    }
    return s.empty() ? "default" : s;
}

// Draft tokens go to the target as bare ids, so an id has to mean the same text in both models.
// The cheap checks (type, BOS, EOS, size) come first and the token-by-token comparison last.
bool common_speculative_are_compatible(const struct vomba_model * model_tgt, const struct vomba_model * model_dft) {
    static const char * name = "common_speculative_are_compatible";
    const vomba_vocab * vt = vomba_model_get_vocab(model_tgt);
    const vomba_vocab * vd = vomba_model_get_vocab(model_dft);

    const int type_tgt = (int) vomba_vocab_type(vt);
    const int type_dft = (int) vomba_vocab_type(vd);
    SPEC_DBG(name, "vocab_type tgt: %d\n", type_tgt);
    SPEC_DBG(name, "vocab_type dft: %d\n", type_dft);
    if (type_tgt != type_dft) {
        SPEC_WRN(name, "draft model vocab type must match target model to use speculation but vocab_type_dft = %d while "
                       "vocab_type_tgt = %d\n", type_dft, type_tgt);
        return false;
    }
    // The BOS ids count only when both vocabs add one; with adding turned off on both sides,
    // differing ids are accepted. EOS follows the same rule below.
    if (vomba_vocab_get_add_bos(vt) != vomba_vocab_get_add_bos(vd) ||
        (vomba_vocab_get_add_bos(vt) && vomba_vocab_bos(vt) != vomba_vocab_bos(vd))) {
        SPEC_WRN(name, "draft model bos tokens must match target model to use speculation. add: %d - %d, id: %d - %d)\n",
                 vomba_vocab_get_add_bos(vt), vomba_vocab_get_add_bos(vd), vomba_vocab_bos(vt), vomba_vocab_bos(vd));
        return false;
    }
    if (vomba_vocab_get_add_eos(vt) != vomba_vocab_get_add_eos(vd) ||
        (vomba_vocab_get_add_eos(vt) && vomba_vocab_eos(vt) != vomba_vocab_eos(vd))) {
        SPEC_WRN(name, "draft model eos tokens must match target model to use speculation. add: %d - %d, id: %d - %d)\n",
                 vomba_vocab_get_add_eos(vt), vomba_vocab_get_add_eos(vd), vomba_vocab_eos(vt), vomba_vocab_eos(vd));
        return false;
    }
    const int n_tgt = vomba_vocab_n_tokens(vt);
    const int n_dft = vomba_vocab_n_tokens(vd);
    const int diff  = std::abs(n_tgt - n_dft);
    // Sizes may differ a little: 32000 against 32064 passes with a difference of 64, while 32000
    // against 32129 fails with 129.
    if (diff > 128) {
        SPEC_DBG(name, "draft model vocab must closely match target model to use speculation but target vocab size %d "
                       "does not match draft vocab size %d - difference %d, max allowed %d\n", n_tgt, n_dft, diff, 128);
        return false;
    }
    // Ids 0 to 4 are not compared, nor is the tail by which one vocab is longer than the other. A
    // null text counts as an empty one.
    for (int i = 5; i < std::min(n_tgt, n_dft); ++i) {
        const char * tt = vomba_vocab_get_text(vt, i);
        const char * td = vomba_vocab_get_text(vd, i);
        if (std::string(tt ? tt : "") != std::string(td ? td : "")) {
            SPEC_DBG(name, "draft model vocab must match target model to use speculation but token %d content differs - "
                           "target '%s', draft '%s'\n", i, common_token_to_piece(vt, i, true).c_str(),
                     common_token_to_piece(vd, i, true).c_str());
            return false;
        }
    }
    return true;
}

namespace {

// One draft context serves n_seq sequences, and a sequence's id is also its index into samplers,
// kept and dparams. The rows in kept must describe tokens the draft context really decoded, so
// they are recorded after a successful decode and dropped when a new draft starts or a batch has
// used them.
struct common_speculative_impl_draft_simple : common_speculative_impl {
    common_params_speculative_draft params;
    vomba_batch                     batch = {};
    std::vector<common_sampler_ptr> samplers;

    // Per sequence, what the latest draft decoded from n_past on (id_last, then draft tokens): the target
    // verifies the same tokens at the same positions, so process() skips the ones the memory still holds.
    struct kept_rows {
        // Position of tokens[0]; tokens[j] sits at p0 + j.
        vomba_pos                p0 = 0;
        std::vector<vomba_token> tokens;
    };
    std::vector<kept_rows> kept;

    // process() copies the batch without what the draft context already holds
    std::vector<vomba_token>    sub_token;
    std::vector<vomba_pos>      sub_pos;
    std::vector<int32_t>        sub_n_seq_id;
    // These pointers are borrowed from the batch given to process(), so they hold good just for
    // that call.
    std::vector<vomba_seq_id *> sub_seq_id;

    common_speculative_impl_draft_simple(const common_params_speculative & sp, uint32_t n_seq) :
        common_speculative_impl(COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE, n_seq), params(sp.draft) {
        static const char * name = "common_speculative_impl_draft_simple";
        SPEC_INF(name, "%s", "adding speculative implementation 'draft-simple'\n");
        SPEC_INF(name, "- n_max=%d, n_min=%d, p_min=%f\n", params.n_max, params.n_min, params.p_min);
        common_speculative_log_draft_settings(name, params);
        // listed without a draft model: nothing to draft with
        if (params.ctx_tgt == nullptr || params.ctx_dft == nullptr) {
            SPEC_ERR(name, "%s", "draft-simple needs a draft model (-md) and its context\n");
            throw std::runtime_error("draft-simple needs a draft model: none was loaded");
        }
        const uint32_t n_batch = vomba_n_batch(params.ctx_dft);
        // The first decode of draft() carries one token for each drafting sequence, at worst n_seq
        // of them, and must fit in one batch.
        if (n_batch < n_seq) {
            throw std::runtime_error("the draft context's batch size " + std::to_string(n_batch) +
                                     " cannot hold one token of each of " + std::to_string(n_seq) + " sequences");
        }
        samplers = common_speculative_make_draft_samplers(vomba_get_model(params.ctx_dft), n_seq);
        const bool compatible = common_speculative_are_compatible(vomba_get_model(params.ctx_tgt), vomba_get_model(params.ctx_dft));
        SPEC_DBG(name, "vocab_cmpt = %d\n", compatible ? 1 : 0);
        if (!compatible) {
            SPEC_ERR(name, "%s", "the target and draft vocabs are not compatible\n");
            throw std::runtime_error("draft model vocab type must match target model to use speculation");
        }
        // Sequence ids are passed to the draft context unchanged, so both sides must agree on how
        // many there are.
        if (vomba_n_seq_max(params.ctx_dft) != n_seq) {
            SPEC_ERR(name, "n_seq mismatch: %d != %d\n", (int) n_seq, (int) vomba_n_seq_max(params.ctx_dft));
            throw std::runtime_error("the draft model number of sequences is incompatible with the speculative n_seq");
        }
        kept.resize(n_seq);
        // last: the destructor frees it, and it does not run when the constructor throws
        batch = vomba_batch_init((int32_t) n_batch, 0, 1);
    }

    ~common_speculative_impl_draft_simple() override { vomba_batch_free(batch); }

    // Forgets the rows of the last draft, so that the next process() decodes this sequence's
    // tokens in full. Ids out of range are ignored.
    void begin(vomba_seq_id seq_id, const std::vector<vomba_token> &) override {
        if (seq_id >= 0 && (uint32_t) seq_id < n_seq) {
            kept[seq_id].tokens.clear();
        }
    }

    size_t n_kept(vomba_seq_id seq_id) const override {
        return seq_id >= 0 && (uint32_t) seq_id < n_seq ? kept[seq_id].tokens.size() : 0;
    }

    // The batch struct is taken by value, so clearing its logits pointer does not touch the
    // caller's copy. Any nonzero decode result counts as failure.
    bool decode_mirror(vomba_batch b) {
        b.logits      = nullptr; // only the last token's output
        const int ret = vomba_decode(params.ctx_dft, b);
        if (ret != 0) {
            SPEC_ERR("process", "failed to decode draft batch, ret = %d\n", ret);
            return false;
        }
        return true;
    }

    // Example: the draft decoded tokens 7, 8, 9 at positions 100 to 102 and proposed 5 as its last
    // token without decoding it. The target's batch is 7, 8, 9, 5 at 100 to 103; the first three
    // match and are skipped, and just 5 at 103 is decoded.
    bool process(const vomba_batch & b) override {
        bool any_kept = false;
        for (const auto & k : kept) {
            any_kept = any_kept || !k.tokens.empty();
        }
        if (!any_kept || b.token == nullptr || b.n_seq_id == nullptr || b.seq_id == nullptr) {
            return decode_mirror(b);
        }
        vomba_memory_t mem = vomba_get_memory(params.ctx_dft);
        // per sequence: still in the leading run of held tokens, the last position the memory holds
        std::vector<bool>      leading(n_seq, true);
        // Filled in when a sequence first turns up in the batch, before anything of it is removed.
        std::vector<vomba_pos> pos_max(n_seq, -1);
        std::vector<bool>      seen(n_seq, false);
        sub_token.clear();
        sub_pos.clear();
        sub_n_seq_id.clear();
        sub_seq_id.clear();
        for (int32_t i = 0; i < b.n_tokens; ++i) {
            // A token shared by several sequences gets -1 here and is therefore decoded, whatever
            // the rows say.
            const vomba_seq_id s = b.n_seq_id[i] == 1 ? b.seq_id[i][0] : -1;
            const bool own = s >= 0 && (uint32_t) s < n_seq;
            if (own && !seen[s]) {
                seen[s]    = true;
                pos_max[s] = vomba_memory_seq_pos_max(mem, s);
            }
            if (own && leading[s] && !kept[s].tokens.empty()) {
                const kept_rows & k = kept[s];
                const vomba_pos   j = b.pos[i] - k.p0;
                // A skip needs the same token at the same position and a memory that still reaches
                // that far, since the rows alone do not show whether the context was cut back
                // after the draft.
                if (j >= 0 && (size_t) j < k.tokens.size() && k.tokens[(size_t) j] == b.token[i] && b.pos[i] <= pos_max[s]) {
                    continue;
                }
                // One miss ends skipping for the sequence: later tokens build on this one, so they
                // are decoded even if they match a row.
                leading[s] = false;
                // the target holds other tokens from here: what the draft decoded there goes first
                if (b.pos[i] <= pos_max[s]) {
                    // If 101 differs while the memory reaches 102, both 101 and 102 go, so that
                    // the old tokens do not share positions with the new ones.
                    vomba_memory_seq_rm(mem, s, b.pos[i], -1);
                }
            }
            // Ends the run for every sequence the token belongs to, which matters for shared
            // tokens that bypassed the check above.
            for (int32_t q = 0; q < b.n_seq_id[i]; ++q) {
                const vomba_seq_id o = b.seq_id[i][q];
                if (o >= 0 && (uint32_t) o < n_seq) {
                    leading[o] = false;
                }
            }
            sub_token.push_back(b.token[i]);
            sub_pos.push_back(b.pos[i]);
            sub_n_seq_id.push_back(b.n_seq_id[i]);
            sub_seq_id.push_back(b.seq_id[i]);
        }
        // the rows serve this batch only
        for (uint32_t s = 0; s < n_seq; ++s) {
            // A sequence absent from this batch keeps its rows for a later one.
            if (seen[s]) {
                kept[s].tokens.clear();
            }
        }
        // The draft context already holds the whole batch, so there is nothing to decode and that
        // is a success.
        if (sub_token.empty()) {
            return true;
        }
        if ((int32_t) sub_token.size() == b.n_tokens) {
            return decode_mirror(b);
        }
        vomba_batch sub = {};
        sub.n_tokens    = (int32_t) sub_token.size();
        sub.token       = sub_token.data();
        sub.pos         = sub_pos.data();
        sub.n_seq_id    = sub_n_seq_id.data();
        sub.seq_id      = sub_seq_id.data();
        return decode_mirror(sub);
    }

    // Each drafting sequence starts by decoding id_last at n_past, then samples and decodes one
    // token per round. Tokens are appended to dp.result, so the length limits and the final
    // trimming count on it being empty on entry.
    void draft(std::vector<common_speculative_draft_params> & dparams) override {
        common_batch_clear(batch);
        std::vector<bool> active(n_seq, false);
        int n_active = 0;
        for (uint32_t i = 0; i < n_seq && i < dparams.size(); ++i) {
            const auto & dp = dparams[i];
            kept[i].tokens.clear(); // rows of an earlier draft serve no verification any more
            if (!dp.drafting) {
                continue;
            }
            active[i] = true;
            ++n_active;
            kept[i].p0 = dp.n_past;
            // Starts from an empty history, without the tokens accepted during the previous draft.
            common_sampler_reset(samplers[i].get());
            common_batch_add(batch, dp.id_last, dp.n_past, { (vomba_seq_id) i }, true);
        }
        if (n_active == 0) {
            return;
        }
        int ret = vomba_decode(params.ctx_dft, batch);
        // The rows were cleared above and none added yet, so process() will decode the target's
        // tokens in full.
        if (ret != 0) {
            SPEC_ERR("draft", "vomba_decode returned %d\n", ret);
            return;
        }
        for (uint32_t i = 0; i < n_seq; ++i) {
            if (active[i]) {
                kept[i].tokens.push_back(dparams[i].id_last);
            }
        }
        for (int step = 0; n_active > 0; ++step) {
            common_batch_clear(batch);
            // Output row within the last decoded batch. Tokens were added in ascending sequence
            // order, each with output requested, so the same walk finds its rows by counting: with
            // sequences 0, 2 and 3 active the rows are 0, 1 and 2, and once 2 stops, sequence 3
            // moves to row 1.
            int j = 0;
            for (uint32_t s = 0; s < n_seq; ++s) {
                if (!active[s]) {
                    continue;
                }
                auto & dp   = dparams[s];
                // This local hides the member of the same name inside the loop body; it says
                // whether the step appended a token.
                const bool kept = common_speculative_step(samplers[s].get(), params.ctx_dft, j++, (int) s, step,
                                                          params.p_min, *dp.result, "draft");
                const int32_t len = (int32_t) dp.result->size();
                // The tighter limit wins, and a per-sequence n_max of 0 or less sets none: 8
                // overall and 3 for the sequence stops at three tokens. The token that reaches the
                // limit stays in the result but is not decoded.
                const bool go_on = kept && len < params.n_max && (dp.n_max <= 0 || len < dp.n_max);
                if (!go_on) {
                    active[s] = false;
                    --n_active;
                    continue;
                }
                // With n_past 100, id_last sits at 100, the token of step 0 at 101 and that of
                // step 1 at 102.
                common_batch_add(batch, dp.result->back(), dp.n_past + step + 1, { (vomba_seq_id) s }, true);
            }
            if (batch.n_tokens == 0) {
                break;
            }
            ret = vomba_decode(params.ctx_dft, batch);
            // The tokens sampled so far remain a usable draft; the undecoded ones are missing from
            // the rows, so process() decodes them later.
            if (ret != 0) {
                SPEC_ERR("draft", "vomba_decode[%d] returned %d\n", step, ret);
                break;
            }
            for (int32_t r = 0; r < batch.n_tokens; ++r) {
                kept[batch.seq_id[r][0]].tokens.push_back(batch.token[r]);
            }
        }
        common_speculative_apply_n_min(dparams, n_seq, params.n_min);
        for (uint32_t i = 0; i < n_seq && i < dparams.size(); ++i) {
            if (dparams[i].drafting && !kept[i].tokens.empty()) {
                // Matters when n_min has emptied the result: the target will not verify those
                // tokens, so rows 7, 8, 9 shrink to 7, which is id_last.
                kept[i].tokens.resize(std::min(kept[i].tokens.size(), dparams[i].result->size() + 1));
            }
        }
    }

    // Nothing to update on acceptance, because draft() resets the samplers and rows of the
    // sequences it drafts for.
    void accept(vomba_seq_id, uint16_t, bool) override {}
    bool need_embd() const override { return false; }
};

} // namespace

// Exceptions from the constructor, such as for a lacking draft context or vocabs that do not
// match, pass through to the caller.
common_speculative_impl_ptr common_speculative_impl_draft_simple_make(const common_params_speculative & params, uint32_t n_seq) {
    return std::make_unique<common_speculative_impl_draft_simple>(params, n_seq);
}
