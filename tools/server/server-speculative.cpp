/*
 * Sets up draft-token generation for the server's slots and runs it once per step. load() builds
 * an optional draft context and then the driver, and writes both context pointers back into the
 * caller's params. draft() works in three passes: it fills one request per slot, makes a single
 * driver call for all of them, then cuts the draft context back to what each slot may keep.
 * Without a driver, spec stays null, and draft() must not be called because it uses spec
 * unchecked.
 */
#include "server-speculative.h"

#include "log.h"

#include <algorithm>

#define SPEC_SRV_INF(fmt, ...) LOG_TAG_TMPL(ZARN_LOG_LEVEL_INFO, LOG_LEVEL_INFO, "srv  ", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SPEC_SRV_ERR(fmt, ...) LOG_TAG_TMPL(ZARN_LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "srv  ", fmt __VA_OPT__(, ) __VA_ARGS__)

// An empty list and a list holding only NONE both count as switched off.
static bool has_kind(const common_params_speculative & p) {
    for (const auto t : p.types) {
        if (t != COMMON_SPECULATIVE_TYPE_NONE) {
            return true;
        }
    }
    return false;
}

int32_t server_speculative::n_outputs_needed(const common_params & params) {
    if (!has_kind(params.speculative)) {
        return 0;
    }
    // One row per draft token plus one for the sampled token, for each slot: 4 slots with a
    // maximum of 16 need 4 * 17 = 68. The product is taken in 64 bits so that it cannot overflow
    // before the batch size caps it.
    const int64_t n = (int64_t) std::max(1, params.n_parallel) * (common_speculative_n_max(params.speculative) + 1);
    return (int32_t) std::min<int64_t>(n, params.batch_size);
}

bool server_speculative::load(common_params & params, vomba_model * model_tgt, vomba_context * ctx_tgt) {
    // Starting from a clean state lets load() run again. It also clears keep_rows, so a caller
    // that wants it must set it after load().
    reset();
    if (!has_kind(params.speculative)) {
        return true;
    }
    const bool has_draft = !params.speculative.draft.model.get_name().empty();
    const bool has_mtp   = std::find(params.speculative.types.begin(), params.speculative.types.end(),
                                     COMMON_SPECULATIVE_TYPE_DRAFT_MTP) != params.speculative.types.end();
    if (has_draft || has_mtp) {
        common_params params_dft = common_base_params_to_speculative(params);
        init = common_speculative_init_from_params(params_dft, model_tgt, ctx_tgt);
        if (!has_draft && init->context() == nullptr) {
            // heads of the target itself: a target without them serves without drafts, as for a kind that cannot be built
            SPEC_SRV_ERR("failed to initialize speculative decoding context: %s\n",
                         "no next-token-prediction context could be made on the target model");
            init.reset();
        } else if (init->context() == nullptr || (has_draft && init->model() == nullptr)) {
            SPEC_SRV_ERR("failed to load draft model, '%s'\n", params.speculative.draft.model.path.c_str());
            init.reset();
            return false;
        } else {
            ctx_dft = init->context();
        }
    }
    // The driver reads both contexts from params, so they are set before it is built and cleared
    // again on each path that ends without one.
    params.speculative.draft.ctx_tgt = ctx_tgt;
    params.speculative.draft.ctx_dft = ctx_dft;
    try {
        spec = common_speculative_init(params.speculative, (uint32_t) std::max(1, params.n_parallel));
    } catch (const common_speculative_file_error & e) {
        // a named file that cannot be read is a wrong start-up, not a kind to leave out
        SPEC_SRV_ERR("failed to initialize speculative decoding context: %s\n", e.what());
        reset();
        params.speculative.draft.ctx_tgt = nullptr;
        params.speculative.draft.ctx_dft = nullptr;
        return false;
    } catch (const std::exception & e) {
        // Other failures end in the null branch below, which returns true: the server then runs
        // without drafts.
        SPEC_SRV_ERR("failed to initialize speculative decoding context: %s\n", e.what());
        spec = nullptr;
    }
    if (spec == nullptr) {
        init.reset();
        ctx_dft                          = nullptr;
        params.speculative.draft.ctx_tgt = nullptr;
        params.speculative.draft.ctx_dft = nullptr;
        return true;
    }
    const int32_t n_outputs = params.n_outputs_max > 0 ? params.n_outputs_max : params.batch_size;
    // Reverses n_outputs_needed(): 68 rows over 4 slots give 17 each, less one for the sampled
    // token, so 16 drafts. Too few rows give 0, and draft() then requests nothing.
    n_max_slot = std::max(0, n_outputs / std::max(1, params.n_parallel) - 1);
    SPEC_SRV_INF("speculative decoding: %s, up to %d draft tokens per slot and step\n",
                 common_speculative_type_name_str(params.speculative.types).c_str(), n_max_slot);
    return true;
}

void server_speculative::reset() {
    // The driver was built on the draft context that init holds, so it is freed first.
    common_speculative_free(spec);
    spec = nullptr;
    init.reset();
    ctx_dft    = nullptr;
    n_max_slot = 0;
    keep_rows  = false;
}

void server_speculative::trim(vomba_seq_id seq, vomba_pos p0) {
    if (ctx_dft != nullptr) {
        vomba_memory_seq_rm(vomba_get_memory(ctx_dft), seq, p0, -1);
    }
}

void server_speculative::draft(std::vector<server_slot> & slots, int32_t n_ctx,
                               const std::function<void(server_slot &)> & before_draft) {
    // Requests point into this vector, so it is sized once and must live until the driver call
    // returns. It is indexed by slot.id, so ids must be below slots.size().
    std::vector<std::vector<vomba_token>> prompts(slots.size());
    std::vector<bool> asked(slots.size(), false);
    bool any = false;
    for (auto & slot : slots) {
        auto & dp   = common_speculative_get_draft_params(spec, slot.id);
        // Cleared for every slot first, so that a slot skipped below does not repeat its request
        // from an earlier step.
        dp.drafting = false;
        if (slot.spec_ckpt_restored && !slot.drafted.empty()) {
            continue;
        }
        slot.drafted.clear();
        // token probabilities are reported for single sampled tokens only
        if (slot.state != SLOT_STATE_GENERATING || !slot.task || slot.task->params.sampling.n_probs > 0) {
            continue;
        }
        const int32_t n_past = (int32_t) slot.prompt.tokens.size();
        int32_t n_max = std::min(n_max_slot, std::max(0, slot.task->params.speculative.draft.n_max));
        // With a context of 4096 and 4090 tokens held, at most 4 drafts are left.
        n_max = std::min(n_max, slot.n_ctx - n_past - 2); // the sampled token and the next one still fit
        if (slot.task->params.n_predict > 0) {
            // With n_predict 100 and 97 decoded, at most 2 drafts are asked for, leaving one token
            // for the regular sample.
            n_max = std::min(n_max, slot.task->params.n_predict - slot.n_decoded - 1);
        }
        if (n_max <= 0 || n_past + 1 >= n_ctx) {
            continue;
        }
        prompts[slot.id] = slot.prompt.tokens.get_text_tokens();
        dp.drafting = true;
        dp.n_max    = n_max;
        dp.n_past   = n_past;
        dp.id_last  = slot.sampled;
        dp.prompt   = &prompts[slot.id];
        dp.result   = &slot.drafted;
        any         = true;
        asked[(size_t) slot.id] = true;
        if (keep_rows) {
            // rows of a draft that was never verified (the slot sat out a step) must not stay
            trim(slot.id, (vomba_pos) n_past);
        }
        if (before_draft) {
            before_draft(slot);
        }
    }
    if (!any) {
        return;
    }
    common_speculative_draft(spec);
    for (auto & slot : slots) {
        if (slot.state != SLOT_STATE_GENERATING) {
            continue;
        }
        const size_t n_past = slot.prompt.tokens.size();
        // the kept rows sit at the positions the verification batch gives them only when positions are indices
        const bool keep = keep_rows && asked[(size_t) slot.id] && slot.prompt.tokens.pos_next() == (vomba_pos) n_past;
        const size_t n_kept = keep ? common_speculative_n_kept(spec, slot.id, slot.drafted.size()) : 0;
        // With 10 tokens held and 3 kept rows, the cut starts at position 13. Without kept rows it
        // starts at 10, which removes everything the draft decoded.
        trim(slot.id, (vomba_pos) (n_past + n_kept));
    }
}
