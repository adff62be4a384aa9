#pragma once

// Speculative decoding for the server's slots: the draft model and its context, the driver, and the
// per-step draft requests. Main thread only, like the slots it serves.

#include "server-context.h"
#include "speculative.h"

#include <functional>
#include <vector>

struct server_speculative {
    common_speculative_init_result_ptr init;  // the draft model and its context, when one is used
    common_speculative *               spec    = nullptr;
    vomba_context *                    ctx_dft = nullptr;
    int32_t                            n_max_slot = 0; // draft tokens one slot may verify per step
    // the draft context's memory drops any tail: the rows a draft decoded stay for the verification batch
    bool                               keep_rows  = false;

    server_speculative() = default;
    server_speculative(const server_speculative &) = delete;
    server_speculative & operator=(const server_speculative &) = delete;
    ~server_speculative() { reset(); }

    // Output rows the target context must reserve so every slot can verify a full draft.
    static int32_t n_outputs_needed(const common_params & params);

    // Sets drafting up after the target loaded. False when a named draft model failed to load or a named
    // file cannot be read; a driver that cannot be built otherwise is logged and leaves speculative decoding off.
    bool load(common_params & params, vomba_model * model_tgt, vomba_context * ctx_tgt);
    void reset();
    bool enabled() const { return spec != nullptr; }

    // Requests and makes the drafts of the generating slots (slot.drafted); the draft context keeps only
    // what the target holds. before_draft sees each slot that asks for a draft, before any is made. A
    // slot whose draft is to be decoded again after a checkpoint restore keeps it and asks for none.
    void draft(std::vector<server_slot> & slots, int32_t n_ctx,
               const std::function<void(server_slot &)> & before_draft = {});
    // Positions from p0 on leave the draft context.
    void trim(vomba_seq_id seq, vomba_pos p0);
};
