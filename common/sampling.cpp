/*
 * Turns a row of logits into the next token, and keeps the state that choice depends on from token
 * to token. common_sampler_init builds a chain of samplers from the parameters, with an optional
 * grammar and an optional reasoning budget beside it; common_sampler_sample runs them over a row
 * and returns a token without recording it. The caller then passes the chosen token to
 * common_sampler_accept, which advances the chain, the grammar, the budget and the history before
 * the next sample. At temperature 0 two shortcuts may replace the full chain, and they must give
 * the token the chain would give. The tables at the top map sampler types to names and letters.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/sampling"
#include "sampling.h"

#include "log.h"

#include <cctype>
#include <unordered_map>

namespace {

// One row per sampler type. The lookups in both directions read this table, so a type missing here
// cannot be named in text. Letters must be distinct, because the lookup by letter stops at the
// first match.
struct sampler_type_row {
    common_sampler_type type;
    const char *        name;
    char                letter;
};

const sampler_type_row k_sampler_types[] = {
    { COMMON_SAMPLER_TYPE_DRY,         "dry",         'd' },
    { COMMON_SAMPLER_TYPE_TOP_K,       "top_k",       'k' },
    { COMMON_SAMPLER_TYPE_TOP_P,       "top_p",       'p' },
    { COMMON_SAMPLER_TYPE_MIN_P,       "min_p",       'm' },
    { COMMON_SAMPLER_TYPE_TYPICAL_P,   "typ_p",       'y' },
    { COMMON_SAMPLER_TYPE_TEMPERATURE, "temperature", 't' },
    { COMMON_SAMPLER_TYPE_XTC,         "xtc",         'x' },
    { COMMON_SAMPLER_TYPE_INFILL,      "infill",      'i' },
    { COMMON_SAMPLER_TYPE_PENALTIES,   "penalties",   'e' },
    { COMMON_SAMPLER_TYPE_TOP_N_SIGMA, "top_n_sigma", 's' },
    { COMMON_SAMPLER_TYPE_ADAPTIVE_P,  "adaptive_p",  'a' },
};

// Returns a pointer into the static table, or nullptr for a type without a row, which the two
// callers below turn into '?' and an empty string.
const sampler_type_row * find_row(common_sampler_type type) {
    for (const auto & r : k_sampler_types) {
        if (r.type == type) {
            return &r;
        }
    }
    return nullptr;
}

} // namespace

char common_sampler_type_to_chr(enum common_sampler_type type) {
    const sampler_type_row * r = find_row(type);
    return r ? r->letter : '?';
}

std::string common_sampler_type_to_str(enum common_sampler_type type) {
    const sampler_type_row * r = find_row(type);
    return r ? r->name : "";
}

std::vector<enum common_sampler_type> common_sampler_types_from_names(const std::vector<std::string> & names) {
    // Built once, on the first call. Each name with an underscore is also entered with dashes and
    // with nothing in between: "top_n_sigma" is found as "top-n-sigma" and "topnsigma" too. A mix
    // such as "top-n_sigma" is not entered.
    static const std::unordered_map<std::string, common_sampler_type> by_name = [] {
        std::unordered_map<std::string, common_sampler_type> m;
        for (const auto & r : k_sampler_types) {
            const std::string name = r.name;
            m[name] = r.type;
            if (name.find('_') != std::string::npos) {
                std::string dashed = name;
                std::string joined;
                for (char & c : dashed) {
                    if (c == '_') {
                        c = '-';
                    } else {
                        joined += c;
                    }
                }
                m[dashed] = r.type;
                m[joined] = r.type;
            }
        }
        m["nucleus"] = COMMON_SAMPLER_TYPE_TOP_P;
        m["temp"]    = COMMON_SAMPLER_TYPE_TEMPERATURE;
        m["typ"]     = COMMON_SAMPLER_TYPE_TYPICAL_P;
        return m;
    }();

    std::vector<common_sampler_type> types;
    // The result keeps the order of the names and any repeats, since the chain is built in that
    // order. Matching ignores case. An unknown name is logged and left out, so the result can be
    // shorter than the input or empty.
    for (const auto & name : names) {
        std::string lower = name;
        for (char & c : lower) {
            c = (char) std::tolower((unsigned char) c);
        }
        const auto it = by_name.find(lower);
        if (it != by_name.end()) {
            types.push_back(it->second);
        } else {
            LOG_WRN("%s: unable to match sampler by name '%s'\n", __func__, lower.c_str());
        }
    }
    return types;
}

// Each character stands for one sampler, in chain order: "kpt" gives top_k, top_p and temperature.
// Unlike names, letters are matched with their case. Unknown ones are logged and skipped.
std::vector<enum common_sampler_type> common_sampler_types_from_chars(const std::string & chars) {
    std::vector<common_sampler_type> types;
    for (char c : chars) {
        bool found = false;
        for (const auto & r : k_sampler_types) {
            if (r.letter == c) {
                types.push_back(r.type);
                found = true;
                break;
            }
        }
        if (!found) {
            LOG_WRN("%s: unable to match sampler by char '%c'\n", __func__, c);
        }
    }
    return types;
}

// ---------------------------------------------------------------------------------------------
// The per-slot sampler

#include "common.h"
#include "reasoning-budget.h"

#include <algorithm>
#include <cmath>
#include <limits>

// State of one generation. common_sampler_free releases the three samplers; the struct has no
// destructor for them, so a bare delete would leak them.
struct common_sampler {
    // A copy taken at the end of common_sampler_init, after that function has settled
    // repeat_last_n and backend_sampling.
    common_params_sampling params;

    // Null when the request has no grammar, as rbudget is null without a reasoning budget. The
    // chain is set by common_sampler_init in every case.
    struct vomba_sampler * grmr    = nullptr;
    struct vomba_sampler * rbudget = nullptr;
    struct vomba_sampler * chain   = nullptr;

    // The accepted tokens, newest last, up to the capacity given at construction.
    common_ring_buffer<vomba_token> prev;

    // Storage behind cur_p.data. Resizing it can move the elements, so cur_p is set again after
    // each change of size.
    std::vector<vomba_token_data> cur;
    // Data, size, index of the selected candidate (-1: none yet) and whether the candidates are
    // sorted.
    vomba_token_data_array        cur_p = { nullptr, 0, -1, false };

    int64_t t_total_us = 0;
    bool    second_pass = false; // the last sample needed the grammar over every candidate
    bool    full_row    = false; // the candidates are the whole logits row, untouched by a graph chain

    // At temperature 0 a chain that only changes logits in its first greedy_pre members and after them
    // only drops tokens below the highest one picks the highest logit: those members and one pass
    // over the row give its token without sorting the vocabulary. -1: the chain may pick another.
    int greedy_pre = -1;
    // Whether those members are at most the logit biases, the others doing nothing: the pick then reads
    // the logits row in place, with the biased tokens (by id, each with its biases in the list's order)
    // taken apart, without copying the row.
    bool                          greedy_in_place = false;
    std::vector<vomba_logit_bias> greedy_bias;

    // The greedy token read from row idx in place, left alone as the candidates; false (nothing
    // changed) when a graph chain worked on the row or the row has a tie for the highest logit, a
    // NaN or no finite logit, which the chain settles.
    bool pick_in_place(struct vomba_context * ctx, int idx) {
        // The row must be untouched by a sampler in the graph: reduced logits or a token already
        // picked there mean the plain row is not what the chain would see.
        if (vomba_get_sampled_logits_ith(ctx, idx) != nullptr || vomba_get_sampled_token_ith(ctx, idx) != -1) {
            return false;
        }
        const float * logits = vomba_get_logits_ith(ctx, idx);
        ZARN_ASSERT(logits != nullptr);
        const int32_t n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(vomba_get_model(ctx)));
        float   max_l   = -std::numeric_limits<float>::infinity();
        int32_t best    = -1;
        size_t  n_best  = 0;
        bool    has_nan = false;
        // Tracks the highest value and how often it occurs. A NaN is the one value unequal to
        // itself. For 1, 3, 3 the count ends at 2, a tie; for 1, 3, 2 it ends at 1 with best = 1.
        // A value of minus infinity raises the count without setting best, which is why the check
        // below looks at max_l as well.
        const auto look = [&](float l, int32_t id) {
            has_nan |= l != l;
            if (l >= max_l) {
                if (l > max_l) {
                    max_l  = l;
                    best   = id;
                    n_best = 1;
                } else {
                    n_best++;
                }
            }
        };
        // Walks the row in stretches between the biased ids. With biases on 5 and 9 it looks at 0
        // to 4 as they are, 5 with its bias, 6 to 8, 9 with its bias, then 10 to the end. This
        // needs greedy_bias sorted by token and holding ids inside the vocabulary, as
        // common_sampler_init leaves it.
        int32_t from = 0;
        for (size_t k = 0; k < greedy_bias.size();) {
            const int32_t id = greedy_bias[k].token;
            for (int32_t i = from; i < id; ++i) {
                look(logits[i], i);
            }
            float l = logits[id];
            // Takes in all biases of this token. They are added one by one in list order, because
            // float sums depend on the order and the result has to equal that of the bias member.
            for (; k < greedy_bias.size() && greedy_bias[k].token == id; ++k) {
                l += greedy_bias[k].bias;
            }
            look(l, id);
            from = id + 1;
        }
        for (int32_t i = from; i < n_vocab; ++i) {
            look(logits[i], i);
        }
        // Up to here nothing in the sampler has been written, so the caller can go on with
        // set_logits as if this had not run.
        if (n_best != 1 || has_nan || max_l == -std::numeric_limits<float>::infinity()) {
            return false;
        }
        // Grows an empty vector to one element but never shrinks it, which spares the next full
        // row from filling the storage again before it is written.
        cur.resize(std::max<size_t>(cur.size(), 1));
        cur[0]   = { best, max_l, 1.0f };
        cur_p    = { cur.data(), 1, 0, true };
        full_row = false;
        return true;
    }

    common_sampler(const common_params_sampling & p, size_t n_prev) : params(p), prev(n_prev) {}

    // The grammar constrains and is fed only outside a reasoning section when it is lazy.
    bool grammar_in_force() const {
        if (grmr == nullptr) {
            return false;
        }
        // A grammar that is not lazy is in force from the first token, budget or not. A lazy one
        // stands back while the budget is in any state other than idle or done.
        if (rbudget == nullptr || !params.grammar_lazy) {
            return true;
        }
        const auto st = common_reasoning_budget_get_state(rbudget);
        return st == REASONING_BUDGET_IDLE || st == REASONING_BUDGET_DONE;
    }

    // The candidates of a row: what its chain left in the graph, else the full logits.
    void set_logits(struct vomba_context * ctx, int idx) {
        // what a chain run in the graph left: a reduced candidate set with or without probabilities
        const float *       s_probs  = vomba_get_sampled_probs_ith(ctx, idx);
        const float *       s_logits = vomba_get_sampled_logits_ith(ctx, idx);
        const vomba_token * s_ids    = vomba_get_sampled_candidates_ith(ctx, idx);
        if (s_logits != nullptr) {
            // When the graph left probabilities, their count sets the number of candidates;
            // otherwise the count of logits does, and p starts at 0.
            const uint32_t n = s_probs != nullptr ? vomba_get_sampled_probs_count_ith(ctx, idx)
                                                  : vomba_get_sampled_logits_count_ith(ctx, idx);
            cur.resize(n);
            for (uint32_t i = 0; i < n; ++i) {
                cur[i] = { s_ids[i], s_logits[i], s_probs != nullptr ? s_probs[i] : 0.0f };
            }
            cur_p    = { cur.data(), cur.size(), -1, false };
            full_row = false;
            return;
        }
        // a token picked in the graph with nothing else left: the row's logits were not copied
        const vomba_token sampled = vomba_get_sampled_token_ith(ctx, idx);
        // The picked token becomes the single candidate, so that common_sampler_sample can find it
        // and mark it as selected.
        if (sampled != -1) {
            cur.assign(1, { sampled, 0.0f, 0.0f });
            cur_p    = { cur.data(), cur.size(), -1, false };
            full_row = false;
            return;
        }
        const float * logits = vomba_get_logits_ith(ctx, idx);
        ZARN_ASSERT(logits != nullptr);
        const int n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(vomba_get_model(ctx)));
        cur.resize((size_t) n_vocab);
        for (int i = 0; i < n_vocab; ++i) {
            // Ids equal indexes here. That holds until a sampler reorders or drops candidates, so
            // later code reads the id and not the position.
            cur[(size_t) i] = { i, logits[i], 0.0f };
        }
        cur_p    = { cur.data(), cur.size(), -1, false };
        full_row = true;
    }

    // Runs the chain over cur_p; at temperature 0 the short way when it gives the chain's token: a
    // unique highest finite logit, else (a tie the chain's sort may break otherwise, a NaN) the rest
    // of the chain runs. The short way leaves that token alone with probability 1, as the chain leaves
    // it first among tokens of probability 0.
    void apply_chain() {
        // The short way needs the whole row: a set reduced in the graph goes through the complete
        // chain.
        if (greedy_pre < 0 || !full_row) {
            vomba_sampler_apply(chain, &cur_p);
            return;
        }
        // Runs just the leading members that may change logits, such as biases and penalties. The
        // members after them cannot change which token is highest, so a single pass can replace
        // them.
        for (int i = 0; i < greedy_pre; ++i) {
            vomba_sampler_apply(vomba_sampler_chain_get(chain, i), &cur_p);
        }
        size_t best    = 0;
        size_t n_best  = 0;
        bool   has_nan = false;
        float  max_l   = -std::numeric_limits<float>::infinity();
        for (size_t i = 0; i < cur_p.size; ++i) {
            const float l = cur_p.data[i].logit;
            has_nan |= l != l;
            if (l > max_l) {
                max_l  = l;
                best   = i;
                n_best = 1;
            } else if (l == max_l) {
                n_best++;
            }
        }
        if (n_best == 1 && !has_nan && max_l != -std::numeric_limits<float>::infinity()) {
            // The winner moves to the front and the size drops to 1, so reporting code sees one
            // selected candidate with probability 1.
            cur_p.data[0]   = { cur_p.data[best].id, max_l, 1.0f };
            cur_p.size      = 1;
            cur_p.selected  = 0;
            cur_p.sorted    = true;
            return;
        }
        // The rest starts at greedy_pre and not at 0: the leading members have already changed the
        // logits, and a second run would apply a penalty twice.
        const int n = vomba_sampler_chain_n(chain);
        for (int i = greedy_pre; i < n; ++i) {
            vomba_sampler_apply(vomba_sampler_chain_get(chain, i), &cur_p);
        }
    }

    // Asks the grammar about a single token, which costs far less than running it over the
    // vocabulary. The token goes in with a finite logit, and a refusal shows as minus infinity.
    // Callers check grammar_in_force first, so grmr is set here.
    bool grammar_allows(vomba_token id) {
        vomba_token_data       single     = { id, 1.0f, 0.0f };
        vomba_token_data_array single_arr = { &single, 1, -1, false };
        vomba_sampler_apply(grmr, &single_arr);
        return single.logit != -std::numeric_limits<float>::infinity();
    }

    // The grammar refused the chain's choice: it runs over every candidate, then the chain.
    vomba_token second_pass_sample(struct vomba_context * ctx, int idx);
};

namespace {

// Time spent in the sampler's entry points, unless measurement is off.
struct sampler_timer {
    // Holds a reference to the sampler's total and adds to it on destruction, so early returns and
    // exceptions are counted too. A t0 of -1 marks measurement as off.
    sampler_timer(int64_t & acc, bool disabled) : acc(acc), t0(disabled ? -1 : zarn_time_us()) {}
    ~sampler_timer() {
        if (t0 >= 0) {
            acc += zarn_time_us() - t0;
        }
    }
    int64_t &     acc;
    const int64_t t0;
};

// False for an empty set or when every logit is minus infinity. Running the chain on such a set
// would pick from nothing.
bool has_choosable_token(const vomba_token_data_array & cur_p) {
    for (size_t i = 0; i < cur_p.size; ++i) {
        if (cur_p.data[i].logit != -std::numeric_limits<float>::infinity()) {
            return true;
        }
    }
    return false;
}

// A selection whose logit is minus infinity was picked from nothing: every candidate had been ruled out.
bool has_selection(const vomba_token_data_array & cur_p) {
    // The range is checked before the index is used, since selected is -1 when no sampler made a
    // choice.
    return cur_p.selected >= 0 && (size_t) cur_p.selected < cur_p.size &&
           cur_p.data[cur_p.selected].logit != -std::numeric_limits<float>::infinity();
}

// Thrown while sampling, before the token for the row is accepted, so the grammar and the history
// do not advance for it.
[[noreturn]] void throw_no_token() {
    // a request grammar (possibly with a client bias of minus infinity on what it allows) left nothing
    throw std::runtime_error("the grammar and the logit biases allow no token at this point of generation");
}

// Adds the anchors that are missing: "abc" and "^abc" both become "^abc$", and an empty value
// becomes "^$".
std::string anchored(const std::string & value) {
    std::string p;
    if (value.empty() || value.front() != '^') {
        p += '^';
    }
    p += value;
    if (value.empty() || value.back() != '$') {
        p += '$';
    }
    return p;
}

} // namespace

void common_sampler_trigger_patterns(const std::vector<common_grammar_trigger> & triggers,
                                     std::vector<std::string> & patterns, std::vector<vomba_token> & tokens) {
    // Appends to both lists without clearing them. Words are escaped so that characters with a
    // meaning in a regex match as plain text, and a full pattern is anchored so that it has to
    // match from start to end.
    for (const auto & t : triggers) {
        switch (t.type) {
            case COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN:        tokens.push_back(t.token); break;
            case COMMON_GRAMMAR_TRIGGER_TYPE_WORD:         patterns.push_back(common_regex_escape(t.value)); break;
            case COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN:      patterns.push_back(t.value); break;
            case COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL: patterns.push_back(anchored(t.value)); break;
            // Types outside the four are ignored here; common_sampler_init refuses them before it
            // calls this.
            default: break;
        }
    }
}

void common_sampler_deleter::operator()(common_sampler * s) const {
    common_sampler_free(s);
}

// Changes the caller's params as well: a repeat_last_n of -1 is replaced by a real length, and
// backend_sampling is switched off when a grammar or a reasoning budget exists. Bad values throw
// std::invalid_argument before any sampler is made.
common_sampler * common_sampler_init(const struct vomba_model * model, common_params_sampling & params, int n_ctx) {
    const auto finite = [](float v) { return std::isfinite(v); };
    // The reciprocal is checked too: 1e-40 is finite and above 0, but its reciprocal exceeds the
    // float range and becomes infinite. The negated comparison also catches a NaN.
    if (!finite(params.repeat_penalty) || !(params.repeat_penalty > 0.0f) || !finite(1.0f / params.repeat_penalty)) {
        throw std::invalid_argument("penalty_repeat must be finite and greater than 0");
    }
    if (!finite(params.frequency_penalty)) {
        throw std::invalid_argument("penalty_freq must be finite");
    }
    if (!finite(params.presence_penalty)) {
        throw std::invalid_argument("penalty_present must be finite");
    }
    // trigger types come from requests unchecked: refuse unknown ones before anything is built
    for (const auto & t : params.grammar_triggers) {
        // A range test, so it relies on the trigger types having consecutive values from TOKEN to
        // PATTERN_FULL.
        if (t.type < COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN || t.type > COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL) {
            throw std::invalid_argument(common_string_format("unknown grammar trigger type: %d", t.type));
        }
    }
    if (params.grammar.compare(0, 11, "%llguidance") == 0) {
        throw std::invalid_argument("llguidance grammars are not enabled in this build");
    }

    // -1 stands for the whole context: with n_ctx 4096 it becomes 4096, and with n_ctx 0 the
    // length the model was trained with.
    if (params.repeat_last_n == -1) {
        params.repeat_last_n = n_ctx >= 1 ? n_ctx : vomba_model_n_ctx_train(model);
    }

    const vomba_vocab * vocab = vomba_model_get_vocab(model);

    vomba_sampler_chain_params cparams = vomba_sampler_chain_default_params();
    cparams.no_perf                    = params.no_perf;
    struct vomba_sampler * chain       = vomba_sampler_chain_init(cparams);
    struct vomba_sampler * grmr        = nullptr;
    struct vomba_sampler * rbudget     = nullptr;
    int                    greedy_pre  = -1;
    std::vector<vomba_logit_bias> biases;

    // everything made so far is released if a later step throws
    const auto release = [&] {
        // Captures by reference, so it sees the pointers as they are at the moment of the throw
        // and not as they were when the lambda was made.
        vomba_sampler_free(grmr);
        vomba_sampler_free(rbudget);
        vomba_sampler_free(chain);
    };

    try {
        std::vector<std::string> patterns;
        std::vector<vomba_token> trigger_tokens;
        common_sampler_trigger_patterns(params.grammar_triggers, patterns, trigger_tokens);

        if (!params.grammar.empty()) {
            if (params.grammar_lazy) {
                std::vector<const char *> cpatterns;
                for (const auto & p : patterns) {
                    // These point into the strings of patterns, which must neither change nor go
                    // away before the grammar has been built.
                    cpatterns.push_back(p.c_str());
                }
                grmr = vomba_sampler_init_grammar_lazy_patterns(vocab, params.grammar.c_str(), "root",
                                                                cpatterns.data(), cpatterns.size(),
                                                                trigger_tokens.data(), trigger_tokens.size());
            } else {
                grmr = vomba_sampler_init_grammar(vocab, params.grammar.c_str(), "root");
            }
            if (grmr == nullptr) {
                throw std::runtime_error("failed to parse grammar");
            }
        }

        // The generation prompt as tokens, gathered for the reasoning budget below. Some
        // tokenizers put a blank in front; a first token that starts with one is dropped when the
        // prompt itself does not. For "<think>" split into " " and "<think>", just the second
        // stays.
        std::vector<vomba_token> prefill;
        if (!params.generation_prompt.empty()) {
            const std::vector<vomba_token> toks = common_tokenize(vocab, params.generation_prompt, false, true);
            const bool prompt_starts_blank = std::isspace((unsigned char) params.generation_prompt[0]) != 0;
            for (size_t i = 0; i < toks.size(); ++i) {
                const std::string piece = common_token_to_piece(vocab, toks[i], true);
                if (i == 0 && !piece.empty() && std::isspace((unsigned char) piece[0]) && !prompt_starts_blank) {
                    continue;
                }
                LOG_DBG("%s: prefill token: %d = %s\n", "common_sampler_init", toks[i], piece.c_str());
                prefill.push_back(toks[i]);
            }
        }

        // the grammar starts with the generation prompt's text itself: its tokens may hold more (a
        // tokenizer's leading blank glued to the first character), and dropping a token would lose text
        if (grmr && !params.grammar_lazy && (params.grammar_type == 2 || params.grammar_type == 3) &&
            !params.generation_prompt.empty()) {
            // The model continues after this text, so the grammar has to be past it before the
            // first token is sampled. A grammar that refuses it could not match the output, and
            // that is reported as an error at once.
            if (!vomba_sampler_grammar_accept_text(grmr, params.generation_prompt.c_str())) {
                LOG_ERR("%s: error initializing grammar sampler for grammar:\n%s\n\nGeneration prompt:\n'%s'\n",
                        "common_sampler_init", params.grammar.c_str(), params.generation_prompt.c_str());
                throw std::runtime_error("the grammar does not accept the generation prompt");
            }
            LOG_DBG("%s: grammar accepted the generation prompt\n", "common_sampler_init");
        }

        // Both tags are needed to recognise a section. A budget sampler is then made for a token
        // limit, on request, or for a lazy grammar, which needs to know when the reasoning section
        // is over.
        if (!params.reasoning_budget_start.empty() && !params.reasoning_budget_end.empty() &&
            (params.grammar_lazy || params.reasoning_budget_tokens >= 0 || params.reasoning_budget_always)) {
            // A negative budget means no limit, so the sampler follows the section without
            // reaching its end by count.
            const int32_t budget = params.reasoning_budget_tokens < 0 ? INT32_MAX : params.reasoning_budget_tokens;
            rbudget = common_reasoning_budget_init(vocab, { params.reasoning_budget_start },
                                                   params.reasoning_budget_end, params.reasoning_budget_forced,
                                                   budget, REASONING_BUDGET_IDLE);
            // Replays the prompt, so that a prompt which already contains the start tag is taken
            // into account before the first generated token.
            for (vomba_token t : prefill) {
                vomba_sampler_accept(rbudget, t);
                LOG_DBG("%s: reasoning-budget accepted prefill token (%d)\n", "common_sampler_init", t);
            }
        }

        // The caller's biases come first, then minus infinity for each token the vocabulary
        // suppresses. Joined in one list, they make a single chain member, and it must be the
        // first: greedy_pre and the in-place check below count on that position.
        biases = params.logit_bias;
        int32_t                       n_suppress = 0;
        const vomba_token *           suppress   = vomba_vocab_get_suppress_tokens(vocab, &n_suppress);
        for (int32_t i = 0; i < n_suppress; ++i) {
            biases.push_back({ suppress[i], -std::numeric_limits<float>::infinity() });
        }
        const int32_t n_vocab = vomba_vocab_n_tokens(vocab);
        if (!biases.empty()) {
            vomba_sampler_chain_add(chain, vomba_sampler_init_logit_bias(n_vocab, (int32_t) biases.size(),
                                                                         biases.data()));
        }

        // Without mirostat the list of samplers is walked twice: first to find out whether the
        // greedy shortcut applies, then to build the chain. A new sampler type needs a case in
        // both, or the first walk turns the shortcut off and the second stops at the assert.
        if (params.mirostat == 0) {
            bool use_adaptive_p = false;
            // whether the chain's pick is the highest logit after its leading members that change logits
            bool greedy   = params.n_probs <= 0; // reported candidates keep the chain's full result
            bool filtered = false;               // a member that drops tokens came before
            bool temp_0   = false;
            // Starts at 1 when the bias member exists and at 0 otherwise. It has to match the
            // positions in the chain built below, since greedy_pre is used as an index into that
            // chain.
            int  n_member = vomba_sampler_chain_n(chain);
            int  n_pre    = n_member;
            for (const auto type : params.samplers) {
                switch (type) {
                    case COMMON_SAMPLER_TYPE_DRY:
                    case COMMON_SAMPLER_TYPE_PENALTIES:
                        // a logit change after a member that dropped tokens may lift one of those
                        greedy = greedy && !filtered;
                        break;
                    case COMMON_SAMPLER_TYPE_TOP_K:
                    case COMMON_SAMPLER_TYPE_TOP_P:
                    case COMMON_SAMPLER_TYPE_MIN_P:
                    case COMMON_SAMPLER_TYPE_TOP_N_SIGMA:
                        filtered = true; // each keeps the highest logit
                        break;
                    case COMMON_SAMPLER_TYPE_TYPICAL_P: // may drop the most likely token
                        // At 1 or above typical sampling keeps every token, so it cannot remove
                        // the highest.
                        greedy   = greedy && params.typical_p >= 1.0f;
                        filtered = true;
                        break;
                    case COMMON_SAMPLER_TYPE_XTC: // drops the most likely tokens at random
                        // XTC removes a token just when another one also reaches the threshold.
                        // Two tokens cannot both have a probability above 0.5, so a higher
                        // threshold leaves the top token in place.
                        greedy   = greedy && !(params.xtc_probability > 0.0f && params.xtc_threshold <= 0.5f);
                        filtered = true;
                        break;
                    case COMMON_SAMPLER_TYPE_TEMPERATURE:
                        // Without a dynamic range, a temperature of 0 or less leaves the highest
                        // logit as the one choice. Any other setting lets the last member draw at
                        // random, which rules the shortcut out.
                        if (params.temperature <= 0.0f && params.dynatemp_range <= 0.0f) {
                            temp_0 = true;
                        } else {
                            greedy = false;
                        }
                        filtered = true;
                        break;
                    // Infill, adaptive-p and types not named above end up here, which keeps the
                    // full chain running for them.
                    default: greedy = false; break;
                }
                n_member += type == COMMON_SAMPLER_TYPE_ADAPTIVE_P ? 0 : 1; // adaptive-p takes dist's place
                if (greedy && !filtered) {
                    n_pre = n_member;
                }
            }
            // Example with a bias member and the list penalties, top_k, temperature at 0: the
            // count goes from 1 to 2 at penalties, top_k sets filtered, and greedy_pre stays 2.
            // Bias and penalties then run as usual, and one pass replaces the rest. Without a
            // temperature of 0 the result is -1.
            greedy_pre = greedy && temp_0 ? n_pre : -1;
            // Adds the members in the order of the list; a type named twice is added twice.
            for (const auto type : params.samplers) {
                switch (type) {
                    case COMMON_SAMPLER_TYPE_DRY: {
                        std::vector<const char *> breakers;
                        for (const auto & b : params.dry_sequence_breakers) {
                            breakers.push_back(b.c_str());
                        }
                        vomba_sampler_chain_add(
                            chain, vomba_sampler_init_dry(vocab, vomba_model_n_ctx_train(model), params.dry_multiplier,
                                                          params.dry_base, params.dry_allowed_length,
                                                          params.dry_penalty_last_n, breakers.data(), breakers.size()));
                        break;
                    }
                    case COMMON_SAMPLER_TYPE_TOP_K:
                        vomba_sampler_chain_add(chain, vomba_sampler_init_top_k(params.top_k));
                        break;
                    case COMMON_SAMPLER_TYPE_TOP_P:
                        vomba_sampler_chain_add(chain, vomba_sampler_init_top_p(params.top_p, params.min_keep));
                        break;
                    case COMMON_SAMPLER_TYPE_MIN_P:
                        vomba_sampler_chain_add(chain, vomba_sampler_init_min_p(params.min_p, params.min_keep));
                        break;
                    case COMMON_SAMPLER_TYPE_TYPICAL_P:
                        vomba_sampler_chain_add(chain, vomba_sampler_init_typical(params.typical_p, params.min_keep));
                        break;
                    case COMMON_SAMPLER_TYPE_TEMPERATURE:
                        vomba_sampler_chain_add(chain, vomba_sampler_init_temp_ext(params.temperature,
                                                                                   params.dynatemp_range,
                                                                                   params.dynatemp_exponent));
                        break;
                    case COMMON_SAMPLER_TYPE_XTC:
                        vomba_sampler_chain_add(chain, vomba_sampler_init_xtc(params.xtc_probability,
                                                                              params.xtc_threshold, params.min_keep,
                                                                              params.seed));
                        break;
                    case COMMON_SAMPLER_TYPE_INFILL:
                        vomba_sampler_chain_add(chain, vomba_sampler_init_infill(vocab));
                        break;
                    case COMMON_SAMPLER_TYPE_PENALTIES:
                        vomba_sampler_chain_add(chain, vomba_sampler_init_penalties(
                                                           params.repeat_last_n, params.repeat_penalty,
                                                           params.frequency_penalty, params.presence_penalty));
                        break;
                    case COMMON_SAMPLER_TYPE_TOP_N_SIGMA:
                        vomba_sampler_chain_add(chain, vomba_sampler_init_top_n_sigma(params.top_n_sigma));
                        break;
                    // Adaptive-p makes the final choice, so it goes to the end of the chain
                    // wherever the list names it.
                    case COMMON_SAMPLER_TYPE_ADAPTIVE_P: use_adaptive_p = true; break;
                    default: ZARN_ASSERT(false && "unknown sampler type");
                }
            }
            // The last member selects the token. Without it the chain would filter and scale but
            // leave selected at -1.
            vomba_sampler_chain_add(chain, use_adaptive_p ? vomba_sampler_init_adaptive_p(params.adaptive_target,
                                                                                          params.adaptive_decay,
                                                                                          params.seed)
                                                          : vomba_sampler_init_dist(params.seed));
        } else if (params.mirostat == 1) {
            vomba_sampler_chain_add(chain, vomba_sampler_init_temp(params.temperature));
            vomba_sampler_chain_add(chain, vomba_sampler_init_mirostat(n_vocab, params.seed, params.mirostat_tau,
                                                                       params.mirostat_eta, 100));
        } else if (params.mirostat == 2) {
            vomba_sampler_chain_add(chain, vomba_sampler_init_temp(params.temperature));
            vomba_sampler_chain_add(chain,
                                    vomba_sampler_init_mirostat_v2(params.seed, params.mirostat_tau, params.mirostat_eta));
        } else {
            ZARN_ASSERT(false && "unknown mirostat version");
        }
    } catch (...) {
        // Any exception from the steps above ends here. The samplers made so far are released and
        // the same exception goes on to the caller.
        release();
        throw;
    }

    // A token picked in the graph would bypass both the grammar and the budget. This has to come
    // before params is copied into the sampler, and it is what the asserts in
    // common_sampler_sample rely on.
    if (grmr && params.backend_sampling) {
        LOG_WRN("%s: backend sampling is not compatible with grammar, disabling\n", "common_sampler_init");
        params.backend_sampling = false;
    }
    if (rbudget && params.backend_sampling) {
        LOG_WRN("%s: backend sampling is not compatible with reasoning budget, disabling\n", "common_sampler_init");
        params.backend_sampling = false;
    }

    // The history holds at least 32 tokens: a history_length of 0 gives 32, one of 64 gives 64.
    auto * result    = new common_sampler(params, (size_t) std::max(32, params.history_length));
    result->grmr     = grmr;
    result->rbudget  = rbudget;
    result->chain    = chain;
    result->greedy_pre = greedy_pre;
    // A reasoning budget works on the candidates before the chain does, and the in-place pick has
    // none to give it, so the two exclude each other.
    if (greedy_pre >= 0 && rbudget == nullptr) {
        // the logit-bias member, when there is one, is the chain's first
        const int first = biases.empty() ? 0 : 1;
        bool      none  = true;
        for (int i = first; i < greedy_pre; ++i) {
            // A name that begins with '?' is taken as the mark of a member that does nothing with
            // its settings. With greedy_pre 2, a bias member and penalties marked this way, the
            // row can be read in place; one active member among them needs the copied candidates.
            none = none && vomba_sampler_name(vomba_sampler_chain_get(chain, i))[0] == '?';
        }
        result->greedy_in_place = none;
        if (none) {
            const int32_t n_vocab = vomba_vocab_n_tokens(vocab);
            for (const auto & b : biases) {
                // pick_in_place indexes the row with these ids, so any outside the vocabulary are
                // left out.
                if (b.token >= 0 && b.token < n_vocab) {
                    result->greedy_bias.push_back(b);
                }
            }
            // by id; a token's biases add in the list's order, as the bias member adds them
            std::stable_sort(result->greedy_bias.begin(), result->greedy_bias.end(),
                             [](const vomba_logit_bias & a, const vomba_logit_bias & b) { return a.token < b.token; });
        }
    }
    return result;
}

// Accepts null. The samplers go first, because the struct holds the last pointers to them.
void common_sampler_free(common_sampler * gsmpl) {
    if (gsmpl == nullptr) {
        return;
    }
    vomba_sampler_free(gsmpl->grmr);
    vomba_sampler_free(gsmpl->rbudget);
    vomba_sampler_free(gsmpl->chain);
    delete gsmpl;
}

// Makes an independent copy, samplers and their state included. The time total and the flags about
// the last sample are not copied and start from their defaults. gsmpl must not be null.
common_sampler * common_sampler_clone(const common_sampler * gsmpl) {
    auto * c    = new common_sampler(gsmpl->params, gsmpl->prev.capacity);
    c->grmr     = vomba_sampler_clone(gsmpl->grmr);
    c->rbudget  = vomba_sampler_clone(gsmpl->rbudget);
    c->chain    = vomba_sampler_clone(gsmpl->chain);
    c->greedy_pre = gsmpl->greedy_pre;
    c->greedy_in_place = gsmpl->greedy_in_place;
    c->greedy_bias     = gsmpl->greedy_bias;
    c->prev     = gsmpl->prev;
    c->cur      = gsmpl->cur;
    // The data pointer has to lead into the clone's own vector. Copying cur_p as a whole would
    // leave it pointing at the source's storage, which may change or be freed.
    c->cur_p    = { c->cur.data(), gsmpl->cur_p.size, gsmpl->cur_p.selected, gsmpl->cur_p.sorted };
    return c;
}

// Clears the history and the state of the chain. The grammar and the reasoning budget stay where
// they are.
void common_sampler_reset(common_sampler * gsmpl) {
    if (gsmpl == nullptr) {
        return;
    }
    gsmpl->prev.clear();
    vomba_sampler_reset(gsmpl->chain);
}

// Records a token as part of the output. With accept_grammar false the grammar and the budget do
// not see it, while the chain and the history still do.
void common_sampler_accept(common_sampler * gsmpl, vomba_token token, bool accept_grammar) {
    if (gsmpl == nullptr) {
        return;
    }
    sampler_timer timer(gsmpl->t_total_us, gsmpl->params.no_perf);
    if (accept_grammar) {
        // Read before the budget takes the token, because that can change its state. The token
        // that closes a reasoning section still belongs to it: the grammar was not in force, so it
        // does not get this token directly but the end tag below.
        const bool grammar_takes = gsmpl->grammar_in_force();
        if (gsmpl->rbudget) {
            vomba_sampler_accept(gsmpl->rbudget, token);
            // True just at the step where the section ends. From the next token on,
            // grammar_in_force already returns true, so the tag is not fed twice.
            if (gsmpl->grmr && !grammar_takes &&
                common_reasoning_budget_get_state(gsmpl->rbudget) == REASONING_BUDGET_DONE) {
                // a lazy grammar did not see the reasoning section: give it the closing tag
                if (const auto * end = common_reasoning_budget_get_end_match(gsmpl->rbudget)) {
                    for (vomba_token t : *end) {
                        vomba_sampler_accept(gsmpl->grmr, t);
                    }
                }
            }
        }
        if (grammar_takes) {
            vomba_sampler_accept(gsmpl->grmr, token);
        }
    }
    // Members that depend on earlier tokens, such as the penalties, learn of the token here and
    // not while sampling.
    vomba_sampler_accept(gsmpl->chain, token);
    gsmpl->prev.push_back(token);
}

void common_sampler_set_logits(common_sampler * gsmpl, struct vomba_context * ctx, int idx) {
    gsmpl->set_logits(ctx, idx);
}

// Starts again from the row's logits, since the first pass may have cut the candidates down to a
// few or to one. The grammar goes before the chain, so refused tokens carry minus infinity before
// any filter counts them; a top_k after it chooses among allowed tokens.
vomba_token common_sampler::second_pass_sample(struct vomba_context * ctx, int idx) {
    second_pass = true;
    set_logits(ctx, idx);
    vomba_sampler_apply(rbudget, &cur_p);
    vomba_sampler_apply(grmr, &cur_p);
    // Checked before the chain runs, as the chain needs at least one token it may choose.
    if (!has_choosable_token(cur_p)) {
        throw_no_token();
    }
    apply_chain();
    if (!has_selection(cur_p)) {
        throw_no_token();
    }
    return cur_p.data[cur_p.selected].id;
}

// Picks a token for row idx without accepting it. By default the chain chooses and the grammar
// checks that one token, falling back to a second pass on refusal; with grammar_first the grammar
// filters all candidates before the chain. Throws when no token is left.
vomba_token common_sampler_sample(common_sampler * gsmpl, struct vomba_context * ctx, int idx, bool grammar_first) {
    // Stands before the timer, so waiting for the context is not counted as sampling time.
    vomba_synchronize(ctx);
    sampler_timer timer(gsmpl->t_total_us, gsmpl->params.no_perf);
    auto & cur_p = gsmpl->cur_p;
    gsmpl->second_pass = false;
    const bool in_force = gsmpl->grammar_in_force();
    // A grammar that has to go first needs the candidate list, so the in-place pick is skipped
    // then. When it returns false, the ordinary way below takes over.
    if (gsmpl->greedy_in_place && !(grammar_first && in_force) && gsmpl->pick_in_place(ctx, idx)) {
        const vomba_token id = cur_p.data[0].id;
        if (!in_force || gsmpl->grammar_allows(id)) {
            return id;
        }
        return gsmpl->second_pass_sample(ctx, idx);
    }
    gsmpl->set_logits(ctx, idx);

    const vomba_token sampled = vomba_get_sampled_token_ith(ctx, idx);
    // The graph has already chosen, so no sampler runs here. The loop marks the token among the
    // candidates for later reporting; if it is not among them, selected stays -1 and the token is
    // returned all the same.
    if (sampled != -1) {
        LOG_DBG("%s: Backend sampler selected token: '%d'. Will not run any CPU samplers\n", __func__, sampled);
        ZARN_ASSERT(gsmpl->grmr == nullptr && "using grammar in combination with backend sampling is not supported");
        ZARN_ASSERT(gsmpl->rbudget == nullptr && "using reasoning budget in combination with backend sampling is not supported");
        for (size_t i = 0; i < cur_p.size; ++i) {
            if (cur_p.data[i].id == sampled) {
                cur_p.selected = (int64_t) i;
                break;
            }
        }
        return sampled;
    }


    // The budget comes before the grammar and the chain, so that whatever it forces or rules out
    // is settled when they look at the candidates.
    vomba_sampler_apply(gsmpl->rbudget, &cur_p);
    if (grammar_first && in_force) {
        vomba_sampler_apply(gsmpl->grmr, &cur_p);
        if (!has_choosable_token(cur_p)) {
            throw_no_token();
        }
    }
    gsmpl->apply_chain();
    // Catches the case where the filters left a choice that had been ruled out with minus
    // infinity.
    if (!has_selection(cur_p)) {
        throw_no_token();
    }
    const vomba_token id = cur_p.data[cur_p.selected].id;
    // With grammar_first the grammar has already filtered the candidates, and when it is not in
    // force there is nothing to check.
    if (grammar_first || !in_force) {
        return id;
    }

    // the chain chose first; the grammar only checks that one token
    if (gsmpl->grammar_allows(id)) {
        return id;
    }
    return gsmpl->second_pass_sample(ctx, idx);
}

std::vector<vomba_token> common_sampler_sample_and_accept_n(common_sampler * gsmpl, struct vomba_context * ctx,
                                                            const std::vector<int> &         idxs,
                                                            const std::vector<vomba_token> & draft,
                                                            bool                             grammar_first) {
    // One row per draft token plus one for the token after the last. There is no timer here: the
    // sample and accept calls add their own time, and a second timer would count it twice.
    ZARN_ASSERT(idxs.size() == draft.size() + 1 && "idxs.size() must be draft.size() + 1");
    std::vector<vomba_token> result;
    result.reserve(idxs.size());
    size_t i = 0;
    // Each token is accepted before the next row is sampled, so penalties and grammar see it. For
    // draft 7, 8, 9 and samples 7, 5 the result is 7, 5: the first token that differs is kept, and
    // later rows are dropped because they were computed for the draft's tokens.
    for (; i < draft.size(); ++i) {
        const vomba_token id = common_sampler_sample(gsmpl, ctx, idxs[i], grammar_first);
        common_sampler_accept(gsmpl, id, true);
        result.push_back(id);
        if (draft[i] != id) {
            break;
        }
    }
    // Reached when the whole draft matched, or was empty. The extra row then gives one more token,
    // so three matches return four tokens and an empty draft returns one.
    if (i == draft.size()) {
        const vomba_token id = common_sampler_sample(gsmpl, ctx, idxs[i], grammar_first);
        common_sampler_accept(gsmpl, id, true);
        result.push_back(id);
    }
    return result;
}

std::vector<vomba_token> common_sampler_sample_and_accept_n(common_sampler * gsmpl, struct vomba_context * ctx,
                                                            const std::vector<vomba_token> & draft,
                                                            bool                             grammar_first) {
    // For callers whose output rows are numbered from 0: a draft of 3 uses rows 0, 1, 2 and 3.
    std::vector<int> idxs(draft.size() + 1);
    for (size_t i = 0; i < idxs.size(); ++i) {
        idxs[i] = (int) i;
    }
    return common_sampler_sample_and_accept_n(gsmpl, ctx, idxs, draft, grammar_first);
}

// Returns a pointer to the sampler's own candidate array, which the next sample overwrites.
// Sorting is by probability, highest first, and happens at most once per sample because sorted is
// set afterwards.
vomba_token_data_array * common_sampler_get_candidates(common_sampler * gsmpl, bool do_sort) {
    sampler_timer timer(gsmpl->t_total_us, gsmpl->params.no_perf);
    auto & cur_p = gsmpl->cur_p;
    if (do_sort && !cur_p.sorted) {
        // selected is an index, and sorting moves the elements. The token's id is kept and looked
        // up again: if the selected token sits at index 2 and has the highest probability,
        // selected becomes 0.
        const bool        has_sel = cur_p.selected >= 0 && (size_t) cur_p.selected < cur_p.size;
        const vomba_token sel     = has_sel ? cur_p.data[cur_p.selected].id : VOMBA_TOKEN_NULL;
        std::stable_sort(cur_p.data, cur_p.data + cur_p.size,
                         [](const vomba_token_data & a, const vomba_token_data & b) { return a.p > b.p; });
        cur_p.selected = -1;
        if (has_sel) {
            for (size_t i = 0; i < cur_p.size; ++i) {
                if (cur_p.data[i].id == sel) {
                    cur_p.selected = (int64_t) i;
                    break;
                }
            }
        }
        cur_p.sorted = true;
    }
    return &cur_p;
}

struct vomba_sampler * common_sampler_get(const common_sampler * gsmpl) {
    // The chain stays owned by gsmpl, so the caller must not free it.
    return gsmpl ? gsmpl->chain : nullptr;
}

uint32_t common_sampler_get_seed(const common_sampler * gsmpl) {
    return vomba_sampler_get_seed(gsmpl->chain);
}

vomba_token common_sampler_last(const common_sampler * gsmpl) {
    // rat counts back from the newest token, so 0 is the last one accepted.
    return gsmpl->prev.rat(0);
}

std::string common_sampler_prev_str(common_sampler * gsmpl, struct vomba_context * ctx, int n) {
    // Asking for more tokens than the history holds gives all of them; zero or a negative n gives
    // an empty string.
    const int m = std::min(n, (int) gsmpl->prev.size());
    if (m <= 0) {
        return "";
    }
    std::string result;
    result.reserve(8 * (size_t) m);
    // Goes from the oldest wanted token to the newest, so the text comes out in reading order: for
    // 3 tokens rat(2), rat(1), rat(0).
    for (int i = m - 1; i >= 0; --i) {
        const vomba_token id = gsmpl->prev.rat((size_t) i);
        ZARN_ASSERT(id != VOMBA_TOKEN_NULL && "null token in the sampling history - should not happen");
        result += common_token_to_piece(ctx, id, true);
    }
    return result;
}

std::string common_sampler_print(const common_sampler * gsmpl) {
    // Lists the chain's members in the order they run, in the form "logits -> first -> second ".
    // Grammar and budget are not part of the chain and do not appear.
    std::string result = "logits ";
    for (int i = 0; i < vomba_sampler_chain_n(gsmpl->chain); ++i) {
        result += std::string("-> ") + vomba_sampler_name(vomba_sampler_chain_get(gsmpl->chain, i)) + " ";
    }
    return result;
}

bool common_sampler_took_second_pass(const common_sampler * gsmpl) {
    // Tells about the latest common_sampler_sample call, which clears the flag when it starts.
    // After a call that samples several rows, it describes the last of them.
    return gsmpl != nullptr && gsmpl->second_pass;
}

bool common_sampler_grammar_failed(const common_sampler * gsmpl) {
    return gsmpl != nullptr && gsmpl->grmr != nullptr && vomba_sampler_grammar_failed(gsmpl->grmr);
}

bool common_sampler_reasoning_budget_force(common_sampler * gsmpl) {
    // Without a budget sampler there is no section to end, and the result is false.
    if (gsmpl == nullptr || gsmpl->rbudget == nullptr) {
        return false;
    }
    return common_reasoning_budget_force(gsmpl->rbudget);
}

std::string common_params_sampling::print() const {
    char buf[1024];
    // snprintf cuts the text at the size of the buffer, so unusually long values shorten the
    // output instead of running past the end.
    snprintf(buf, sizeof(buf),
             "\trepeat_last_n = %d, repeat_penalty = %.3f, frequency_penalty = %.3f, presence_penalty = %.3f\n"
             "\tdry_multiplier = %.3f, dry_base = %.3f, dry_allowed_length = %d, dry_penalty_last_n = %d\n"
             "\ttop_k = %d, top_p = %.3f, min_p = %.3f, xtc_probability = %.3f, xtc_threshold = %.3f, typical_p = "
             "%.3f, top_n_sigma = %.3f, temp = %.3f\n"
             "\tmirostat = %d, mirostat_lr = %.3f, mirostat_ent = %.3f, adaptive_target = %.3f, adaptive_decay = %.3f",
             repeat_last_n, repeat_penalty, frequency_penalty, presence_penalty, dry_multiplier, dry_base,
             dry_allowed_length, dry_penalty_last_n, top_k, top_p, min_p, xtc_probability, xtc_threshold, typical_p,
             top_n_sigma, temperature, mirostat, mirostat_eta, mirostat_tau, adaptive_target, adaptive_decay);
    return buf;
}

// Either pointer may be null, and its part is then left out. Without a sampler the sampling time
// counts as 0 in the sums.
void common_perf_print(const struct vomba_context * ctx, const common_sampler * gsmpl) {
    const char * func       = "common_perf_print";
    double       t_sampling = 0.0;
    if (gsmpl) {
        // The total is kept in microseconds and shown in milliseconds. It covers the timed entry
        // points as a whole, while the next figure comes from the chain's own counters.
        t_sampling = 1e-3 * (double) gsmpl->t_total_us;
        const auto data = vomba_perf_sampler(gsmpl->chain);
        LOG_INF("%s:    sampling time = %10.2f ms\n", func, t_sampling);
        LOG_INF("%s:    samplers time = %10.2f ms / %5d tokens\n", func, data.t_sample_ms, data.n_sample);
    }
    if (ctx) {
        const auto   d     = vomba_perf_context(ctx);
        const double t_end = 1e-3 * (double) zarn_time_us();
        const double total = t_end - d.t_start_ms;
        LOG_INF("%s:        load time = %10.2f ms\n", func, d.t_load_ms);
        LOG_INF("%s: prompt eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n", func,
                d.t_prompt_ms, d.n_prompt_tokens, d.t_prompt_ms / d.n_prompt_tokens, 1e3 / d.t_prompt_ms * d.n_prompt_tokens);
        LOG_INF("%s:        eval time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n", func,
                d.t_gen_ms, d.n_gen_runs, d.t_gen_ms / d.n_gen_runs, 1e3 / d.t_gen_ms * d.n_gen_runs);
        LOG_INF("%s:       total time = %10.2f ms / %5d tokens\n", func, total, d.n_prompt_tokens + d.n_gen_runs);
        // What remains of the time since the context's start. With a total of 1000 ms, 50 for
        // sampling, 300 for the prompt and 600 for generation, 50 ms or 5.0 % are left. Load time
        // is not among the parts subtracted.
        const double u = total - (t_sampling + d.t_prompt_ms + d.t_gen_ms);
        LOG_INF("%s: unaccounted time = %10.2f ms / %5.1f %%      (total - sampling - prompt eval - eval) / (total)\n",
                func, u, u * 100.0 / total);
        LOG_INF("%s:    graphs reused = %10d\n", func, d.n_graphs_reused);
    }
}
