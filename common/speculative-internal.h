#pragma once

// What the speculative implementations share: the log prefix, the draft sampler and the step rule.

#include "log.h"
#include "sampling.h"
#include "speculative.h"

// "spec " then the name right-aligned and cut to 12 columns; info lines need verbosity 4.
#define SPEC_LOG(level, verb, name, fmt, ...) \
    LOG_TMPL(level, verb, "spec %12.*s: " fmt, 12, name __VA_OPT__(, ) __VA_ARGS__)
#define SPEC_INF(name, fmt, ...) SPEC_LOG(ZARN_LOG_LEVEL_INFO, LOG_LEVEL_DETAIL, name, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SPEC_WRN(name, fmt, ...) SPEC_LOG(ZARN_LOG_LEVEL_WARN, LOG_LEVEL_WARN, name, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SPEC_ERR(name, fmt, ...) SPEC_LOG(ZARN_LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, name, fmt __VA_OPT__(, ) __VA_ARGS__)
#define SPEC_DBG(name, fmt, ...) SPEC_LOG(ZARN_LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG, name, fmt __VA_OPT__(, ) __VA_ARGS__)

// One sampler per sequence: top-k 10 then the seeded choice; drafts take the best candidate.
std::vector<common_sampler_ptr> common_speculative_make_draft_samplers(const struct vomba_model * model, uint32_t n_seq);

// The shared step rule on output row `row`: sample, trace the best three, stop below p_min, else accept the
// best token and append it to result. Returns whether a token was appended.
bool common_speculative_step(common_sampler * smpl, struct vomba_context * ctx_dft, int row, int seq_id, int step,
                             float p_min, std::vector<vomba_token> & result, const char * log_name);

// Requests with drafting set and fewer than n_min tokens lose their draft (the first n_seq requests).
void common_speculative_apply_n_min(std::vector<common_speculative_draft_params> & dparams, uint32_t n_seq, int32_t n_min);

// The information lines every model-based implementation prints at construction.
void common_speculative_log_draft_settings(const char * name, const common_params_speculative_draft & p);
