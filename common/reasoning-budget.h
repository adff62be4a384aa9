#pragma once

// The reasoning-budget sampler: watches accepted tokens for a reasoning start and end sequence,
// counts the tokens of a reasoning section, and once the budget is spent lets only a forced end
// sequence through, one token per step, never cutting a UTF-8 character in half. An engine sampler
// ("reasoning-budget"), owned by whoever holds it and used by one thread at a time.

#include "vomba.h"

#include <cstdint>
#include <vector>

enum common_reasoning_budget_state {
    REASONING_BUDGET_IDLE        = 0, // waiting for a start sequence
    REASONING_BUDGET_COUNTING    = 1, // inside reasoning, counting against the budget
    REASONING_BUDGET_FORCING     = 2, // the forced sequence is being produced
    REASONING_BUDGET_WAITING_UTF8 = 3, // budget spent, the last token ended inside a character
    REASONING_BUDGET_DONE        = 4, // the section has ended; a new start re-activates
};

// Start and end sequences are token lists (empty ones and repeats are dropped); vocab may be null, then
// every token counts as a complete character.
struct vomba_sampler * common_reasoning_budget_init(const struct vomba_vocab *                  vocab,
                                                    const std::vector<std::vector<vomba_token>> & start,
                                                    const std::vector<std::vector<vomba_token>> & end,
                                                    const std::vector<vomba_token> &              forced,
                                                    int32_t budget, enum common_reasoning_budget_state initial);

// IDLE for null.
enum common_reasoning_budget_state common_reasoning_budget_get_state(const struct vomba_sampler * smpl);
// The end sequence that ended the section, or null; valid while the sampler lives.
const std::vector<vomba_token> * common_reasoning_budget_get_end_match(const struct vomba_sampler * smpl);
// COUNTING moves to FORCING; false (nothing changed) in any other state or for null.
bool common_reasoning_budget_force(struct vomba_sampler * smpl);
