/*
 * Limits the length of a reasoning section by following accepted tokens through a small state
 * machine. rb_accept is the main driver: it feeds tokens to the start or end matcher, counts down
 * the budget and moves between states. rb_apply only reads that state and, while forcing, rules
 * out other candidates than the next forced token. The two therefore have to alternate, one accept
 * per sampled token, or the forced position no longer fits the output. State lives in one context
 * per sampler, which clones copy.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/reasoning-budget"
#include "reasoning-budget.h"

#include "common.h"
#include "log.h"
#include "trie.h"

#include <cmath>
#include <limits>
#include <memory>

namespace {

// Matches any of several token sequences in a stream of accepted tokens.
struct token_matcher {
    // Must stay declared before automaton: the constructor fills this vector from within
    // automaton's initializer, so it has to exist by then. The index here is the id that feed()
    // returns.
    std::vector<std::vector<vomba_token>> sequences;
    common_aho_corasick                   automaton;
    size_t                                ac_state = 0;

    explicit token_matcher(const std::vector<std::vector<vomba_token>> & seqs) : automaton(build(seqs, sequences)) {}

    static common_aho_corasick build(const std::vector<std::vector<vomba_token>> & seqs,
                                     std::vector<std::vector<vomba_token>> &       kept) {
        common_trie trie;
        for (const auto & s : seqs) {
            if (s.empty()) {
                continue;
            }
            std::vector<uint32_t> symbols(s.begin(), s.end());
            const uint32_t id = trie.insert(symbols);
            // A new sequence gets the next free id, while a repeat gets an id already in use.
            // Storing only new ones keeps kept[id] in step with the trie: {5,6}, {5,6}, {7} get
            // ids 0, 0, 1 and leave two entries.
            if (id == kept.size()) {
                kept.push_back(s);
            }
        }
        return common_aho_corasick(std::move(trie));
    }

    // The id of the sequence this token completes, or -1.
    int32_t feed(vomba_token token) {
        // On a mismatch the automaton falls back to the longest prefix that still fits instead of
        // starting over. For the sequence 1 1 2 and the stream 1 1 1 2, the third 1 keeps two
        // tokens matched and the 2 completes it.
        const size_t next = automaton.next(ac_state, (uint32_t) token);
        const int32_t out = automaton.output[next];
        if (out >= 0) {
            // Back to the root, so tokens of a finished match cannot also begin the next one.
            ac_state = 0;
            return out;
        }
        ac_state = next;
        return -1;
    }
};

// The vocabulary is borrowed and must outlive the sampler and its clones. budget stays fixed while
// remaining is counted down; force_pos is the index of the next forced token, and end_match
// indexes end_matcher.sequences, with -1 for none.
struct common_reasoning_budget_ctx {
    const vomba_vocab *           vocab;
    token_matcher                 start_matcher;
    token_matcher                 end_matcher;
    std::vector<vomba_token>      forced_tokens;
    int32_t                       budget;
    int32_t                       remaining;
    common_reasoning_budget_state state;
    size_t                        force_pos = 0;
    int32_t                       end_match = -1;
};

// The arguments are evaluated only if the verbosity test passes, so they must not have side
// effects. The do/while makes the macro a single statement.
#define RB_LOG(func, ...)                                                        \
    do {                                                                         \
        if (common_log_get_verbosity_thold() >= LOG_LEVEL_DETAIL) {              \
            common_log_add(common_log_main(), ZARN_LOG_LEVEL_INFO, __VA_ARGS__); \
        }                                                                        \
    } while (0)

void rb_log_msg(const char * func, const char * msg) {
    // The precision of 12 cuts the name as well as padding it: "common_reasoning_budget_accept"
    // appears as "common_reaso".
    RB_LOG(func, "cmn  %12.*s: %s", 12, func, msg);
}

// Judges the piece of this one token alone; no bytes are carried over from earlier tokens.
bool is_utf8_complete(const common_reasoning_budget_ctx * ctx, vomba_token token) {
    if (ctx->vocab == nullptr) {
        return true;
    }
    return common_utf8_is_complete(common_token_to_piece(ctx->vocab, token, false));
}

// Called right after activation, so a budget of zero or less forces the end before a single
// reasoning token is accepted.
void rb_immediate_force(common_reasoning_budget_ctx * ctx) {
    if (ctx->remaining <= 0) {
        ctx->state     = REASONING_BUDGET_FORCING;
        ctx->force_pos = 0;
        rb_log_msg("common_reasoning_budget_accept", "budget=0, forcing immediately\n");
    }
}

const char * rb_name(const vomba_sampler *) {
    return "reasoning-budget";
}

void rb_accept(vomba_sampler * smpl, vomba_token token) {
    auto *       ctx  = (common_reasoning_budget_ctx *) smpl->ctx;
    const char * func = "common_reasoning_budget_accept";
    switch (ctx->state) {
        case REASONING_BUDGET_IDLE:
            // The start sequence itself is not charged; counting begins with the token after the
            // one that completes it.
            if (ctx->start_matcher.feed(token) >= 0) {
                ctx->state     = REASONING_BUDGET_COUNTING;
                ctx->remaining = ctx->budget;
                RB_LOG(func, "cmn  %12.*s: activated, budget=%d tokens\n", 12, func, ctx->budget);
                rb_immediate_force(ctx);
            }
            break;
        case REASONING_BUDGET_COUNTING: {
            // Checked before the budget, so an end sequence completed by the very last allowed
            // token still counts as a natural end.
            const int32_t m = ctx->end_matcher.feed(token);
            if (m >= 0) {
                ctx->state     = REASONING_BUDGET_DONE;
                ctx->end_match = m;
                rb_log_msg(func, "deactivated (natural end)\n");
                break;
            }
            // The old value is tested, which makes a budget of n cover n tokens. With 2, the first
            // token sees 2 and goes on, the second sees 1 and exhausts the budget. Tokens of a
            // half-finished end sequence are charged too.
            const int32_t before = ctx->remaining--;
            if (before >= 2) {
                break;
            }
            if (is_utf8_complete(ctx, token)) {
                ctx->state     = REASONING_BUDGET_FORCING;
                ctx->force_pos = 0;
                rb_log_msg(func, "budget exhausted, forcing end sequence\n");
            } else {
                ctx->state = REASONING_BUDGET_WAITING_UTF8;
                rb_log_msg(func, "budget exhausted, waiting for UTF-8 completion\n");
            }
            // Drops a partly matched end sequence, so that tokens from before this point cannot
            // combine with forced ones into a match.
            ctx->end_matcher.ac_state = 0;
            break;
        }
        case REASONING_BUDGET_WAITING_UTF8: {
            // Sampling is still unrestricted in this state, so the model may finish an end
            // sequence by itself; that takes precedence over forcing.
            const int32_t m = ctx->end_matcher.feed(token);
            if (m >= 0) {
                ctx->state     = REASONING_BUDGET_DONE;
                ctx->end_match = m;
                rb_log_msg(func, "deactivated (natural end)\n");
            } else if (is_utf8_complete(ctx, token)) {
                ctx->state                = REASONING_BUDGET_FORCING;
                ctx->force_pos            = 0;
                ctx->end_matcher.ac_state = 0;
                rb_log_msg(func, "UTF-8 complete, now forcing end sequence\n");
            }
            break;
        }
        case REASONING_BUDGET_FORCING: {
            // Fed at each step so that the match is known when the last forced token arrives. Only
            // that last result is kept: with end sequence {4}, forced tokens 9 4 give -1, then 0.
            // If the forced tokens do not finish on an end sequence, end_match stays -1.
            const int32_t r = ctx->end_matcher.feed(token);
            ctx->force_pos++;
            // With an empty forced list this holds after the next accepted token, whichever it is.
            if (ctx->force_pos >= ctx->forced_tokens.size()) {
                ctx->state     = REASONING_BUDGET_DONE;
                ctx->end_match = r;
                rb_log_msg(func, "forced sequence complete, done\n");
            }
            break;
        }
        case REASONING_BUDGET_DONE:
            // A further section gets the full budget again, and the record of how the previous one
            // ended is cleared.
            if (ctx->start_matcher.feed(token) >= 0) {
                ctx->state                = REASONING_BUDGET_COUNTING;
                ctx->remaining            = ctx->budget;
                ctx->end_matcher.ac_state = 0;
                ctx->end_match            = -1;
                RB_LOG(func, "cmn  %12.*s: re-activated on new start tag, budget=%d tokens\n", 12, func, ctx->budget);
                rb_immediate_force(ctx);
            }
            break;
    }
}

void rb_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    auto * ctx = (common_reasoning_budget_ctx *) smpl->ctx;
    // Outside forcing the candidates are left alone. The bounds test also covers an empty forced
    // list, where there is no token to demand.
    if (ctx->state != REASONING_BUDGET_FORCING || ctx->force_pos >= ctx->forced_tokens.size()) {
        return;
    }
    const vomba_token want = ctx->forced_tokens[ctx->force_pos];
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (cur_p->data[i].id != want) {
            // Minus infinity becomes probability zero in a softmax, while the wanted token keeps
            // its logit. The position is advanced in rb_accept, not here.
            cur_p->data[i].logit = -std::numeric_limits<float>::infinity();
        }
    }
}

// Goes to IDLE even if the sampler was created in another state, since the initial state is not
// stored.
void rb_reset(vomba_sampler * smpl) {
    auto * ctx                  = (common_reasoning_budget_ctx *) smpl->ctx;
    ctx->state                  = REASONING_BUDGET_IDLE;
    ctx->remaining              = ctx->budget;
    ctx->start_matcher.ac_state = 0;
    ctx->end_matcher.ac_state   = 0;
    ctx->force_pos              = 0;
    ctx->end_match              = -1;
}

// Declared ahead because the table below needs rb_clone and rb_clone needs the table.
vomba_sampler * rb_clone(const vomba_sampler * smpl);

void rb_free(vomba_sampler * smpl) {
    // Releases the context allocated by common_reasoning_budget_init or rb_clone; the borrowed
    // vocabulary is left alone.
    delete (common_reasoning_budget_ctx *) smpl->ctx;
}

const vomba_sampler_i k_rb_iface = {
    /*.name              =*/ rb_name,
    /*.accept            =*/ rb_accept,
    /*.apply             =*/ rb_apply,
    /*.reset             =*/ rb_reset,
    /*.clone             =*/ rb_clone,
    /*.free              =*/ rb_free,
    /*.backend_init      =*/ nullptr,
    /*.backend_accept    =*/ nullptr,
    /*.backend_apply     =*/ nullptr,
    /*.backend_set_input =*/ nullptr,
};

vomba_sampler * rb_clone(const vomba_sampler * smpl) {
    const auto * ctx = (const common_reasoning_budget_ctx *) smpl->ctx;
    // Copies matcher states, counters and position along with the rest, so a clone made in
    // mid-section continues from the same point and then runs independently.
    return vomba_sampler_init(&k_rb_iface, new common_reasoning_budget_ctx(*ctx));
}

} // namespace

struct vomba_sampler * common_reasoning_budget_init(const struct vomba_vocab *                    vocab,
                                                    const std::vector<std::vector<vomba_token>> & start,
                                                    const std::vector<std::vector<vomba_token>> & end,
                                                    const std::vector<vomba_token> &              forced,
                                                    int32_t budget, enum common_reasoning_budget_state initial) {
    // The values follow the field order of the struct and must be changed together with it.
    // remaining starts at the full budget because a sampler created in COUNTING never passes
    // through activation.
    auto * ctx = new common_reasoning_budget_ctx{
        vocab, token_matcher(start), token_matcher(end), forced, budget, budget, initial, 0, -1,
    };
    // Does for a sampler created inside a section what rb_immediate_force does on activation.
    if (initial == REASONING_BUDGET_COUNTING && budget <= 0) {
        ctx->state = REASONING_BUDGET_FORCING;
    }
    return vomba_sampler_init(&k_rb_iface, ctx);
}

enum common_reasoning_budget_state common_reasoning_budget_get_state(const struct vomba_sampler * smpl) {
    if (smpl == nullptr) {
        return REASONING_BUDGET_IDLE;
    }
    // The cast is unchecked: the sampler must come from common_reasoning_budget_init or be a clone
    // of one that does. The same holds for the two functions below.
    return ((const common_reasoning_budget_ctx *) smpl->ctx)->state;
}

const std::vector<vomba_token> * common_reasoning_budget_get_end_match(const struct vomba_sampler * smpl) {
    if (smpl == nullptr) {
        return nullptr;
    }
    const auto * ctx = (const common_reasoning_budget_ctx *) smpl->ctx;
    // Negative before a section has ended, after a new start, and when the forced tokens finished
    // without completing an end sequence.
    if (ctx->end_match < 0) {
        return nullptr;
    }
    return &ctx->end_matcher.sequences[(size_t) ctx->end_match];
}

bool common_reasoning_budget_force(struct vomba_sampler * smpl) {
    if (smpl == nullptr) {
        return false;
    }
    auto * ctx = (common_reasoning_budget_ctx *) smpl->ctx;
    // WAITING_UTF8 is refused as well; from there rb_accept moves on by itself once the character
    // is complete.
    if (ctx->state != REASONING_BUDGET_COUNTING) {
        return false;
    }
    // Takes effect at once, without the UTF-8 check that rb_accept makes when the budget runs out.
    ctx->state                = REASONING_BUDGET_FORCING;
    ctx->force_pos            = 0;
    ctx->end_matcher.ac_state = 0;
    rb_log_msg("common_reasoning_budget_force", "forced into forcing state (manual transition)\n");
    return true;
}
