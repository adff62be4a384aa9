// Wraps a vomba_grammar as a sampler that has a host form but no graph form. The public
// constructors lead into one builder, which stores the grammar together with the text it came
// from. For each token the caller applies first, which masks candidates without advancing, and
// then accepts the chosen token, which advances the grammar; text can also be fed in directly.
// When accepting fails, the grammar is ended and a flag is raised, and from then on apply leaves
// just end-of-generation tokens until a reset rebuilds the grammar from the stored text.
#define ZARN_FILE "src/vomba-sampler"

// The grammar sampler: masks the candidates its grammar cannot continue with and advances the grammar by
// the chosen token; a lazy grammar first waits for a trigger token, word or pattern.

#include "vomba-grammar.h"

#include "vomba-impl.h"
#include "vomba-vocab.h"

#include <cmath>
#include <regex>
#include <string>
#include <vector>

namespace {

struct vomba_sampler_grammar {
    // Borrowed: the free function does not release it. It is kept beside the grammar so that a
    // sampler without one can still be cloned.
    const vomba_vocab * vocab;
    // Kept because reset builds the grammar again from its text and root name.
    std::string         grammar_str;  // empty for a sampler without grammar
    std::string         grammar_root;
    vomba_grammar *     grammar;      // owned; null without grammar
    bool                failed = false; // the grammar ended on text it could not take
};

// Regular-expression characters of a trigger word get a backslash, so the word matches only itself.
std::string escape_word(const std::string & word) {
    // Static, so the expression is compiled on the first call and reused for later words.
    static const std::regex special_chars("[.^$|()*+?\\[\\]{}\\\\]");
    return std::regex_replace(word, special_chars, "\\$0");
}

const char * vomba_sampler_grammar_name(const vomba_sampler * /*smpl*/) {
    return "grammar";
}

// A grammar left without stacks (a token it could not take) can only end: it lets end-of-generation
// tokens through and ignores what follows until it is reset.
bool has_ended(const vomba_grammar & grammar) {
    // A lazy grammar still waiting for its trigger has not ended, whatever its stacks hold, so the
    // waiting flag is checked too.
    return !grammar.awaiting_trigger && grammar.stacks.empty();
}

// Puts the grammar into exactly the state has_ended tests for. The trigger buffer is emptied along
// with it, while the trigger patterns, trigger tokens and lazy flag stay, because reset reads them
// to build the next grammar.
void end_grammar(vomba_grammar & grammar) {
    grammar.stacks.clear();
    grammar.awaiting_trigger = false;
    grammar.trigger_buffer.clear();
    grammar.trigger_buffer_positions.clear();
}

void vomba_sampler_grammar_accept_impl(vomba_sampler * smpl, vomba_token token) {
    auto * ctx = static_cast<vomba_sampler_grammar *>(smpl->ctx);
    if (!ctx->grammar || has_ended(*ctx->grammar)) {
        return;
    }
    vomba_grammar & grammar = *ctx->grammar;
    // accepting is the caller's word that the token was generated, masked or not: a failure ends the
    // grammar instead of the process, and the caller can ask whether it did
    if (!grammar.awaiting_trigger && grammar.vocab != nullptr && grammar.vocab->is_eog(token) && !vomba_grammar_is_complete(grammar)) {
        VOMBA_LOG_ERROR("%s: end of generation before the grammar is complete; the grammar has ended\n", __func__);
        // Reached for an end token that comes too early. A grammar still waiting for its trigger
        // is exempt from this check, since it constrains nothing yet.
        end_grammar(grammar);
        ctx->failed = true;
        return;
    }
    try {
        vomba_grammar_accept_impl(grammar, token);
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: %s; the grammar has ended\n", __func__, err.what());
        end_grammar(grammar);
        ctx->failed = true;
    }
}

// Lowers logits but removes nothing, so the size and the order of the candidates stay the same.
void vomba_sampler_grammar_apply(vomba_sampler * smpl, vomba_token_data_array * cur_p) {
    auto * ctx = static_cast<vomba_sampler_grammar *>(smpl->ctx);
    if (!ctx->grammar) {
        return;
    }
    if (!has_ended(*ctx->grammar)) {
        try {
            vomba_grammar_apply_impl(*ctx->grammar, cur_p);
            // The grammar has done the masking. The loop below serves a grammar that had already
            // ended or that ended in this very call, so the caller gets a masked array in both
            // cases.
            return;
        } catch (const std::exception & err) {
            VOMBA_LOG_ERROR("%s: %s; the grammar has ended\n", __func__, err.what());
            end_grammar(*ctx->grammar);
        }
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (!ctx->grammar->vocab->is_eog(cur_p->data[i].id)) {
            cur_p->data[i].logit = -INFINITY;
        }
    }
}

// Builds a new grammar from the stored text instead of rewinding the old one, so a lazy grammar
// waits for its trigger again. Trigger words were turned into a pattern at creation and come back
// as patterns here, so they are not escaped twice.
void vomba_sampler_grammar_reset(vomba_sampler * smpl) {
    auto * ctx = static_cast<vomba_sampler_grammar *>(smpl->ctx);
    if (!ctx->grammar) {
        return;
    }
    std::vector<const char *> trigger_patterns_c;
    trigger_patterns_c.reserve(ctx->grammar->trigger_patterns.size());
    for (const vomba_grammar_trigger_pattern & tp : ctx->grammar->trigger_patterns) {
        // These pointers, like the trigger_tokens reference below, point into the old grammar.
        trigger_patterns_c.push_back(tp.pattern.c_str());
    }
    const std::vector<vomba_token> & trigger_tokens = ctx->grammar->trigger_tokens;

    vomba_grammar * grammar_new = vomba_grammar_init_impl(
        ctx->grammar->vocab, ctx->grammar_str.c_str(), ctx->grammar_root.c_str(), ctx->grammar->lazy,
        trigger_patterns_c.data(), trigger_patterns_c.size(), trigger_tokens.data(), trigger_tokens.size());

    // The old grammar may go only after the new one is built, because the patterns and tokens
    // passed above are its own memory.
    vomba_grammar_free_impl(ctx->grammar);
    ctx->grammar = grammar_new;
    ctx->failed  = false;
}

// First makes a sampler without a grammar, then gives it a copy of the live grammar, so the clone
// continues from the same position; parsing the text again would start over. The text and root are
// copied too, because the clone's own reset needs them.
vomba_sampler * vomba_sampler_grammar_clone(const vomba_sampler * smpl) {
    const auto * ctx = static_cast<const vomba_sampler_grammar *>(smpl->ctx);

    vomba_sampler * result = vomba_sampler_init_grammar_impl(ctx->vocab, nullptr, nullptr, false, nullptr, 0, nullptr,
                                                             0, nullptr, 0);
    if (result == nullptr) {
        return nullptr;
    }
    if (ctx->grammar) {
        auto * result_ctx         = static_cast<vomba_sampler_grammar *>(result->ctx);
        result_ctx->grammar_str   = ctx->grammar_str;
        result_ctx->grammar_root  = ctx->grammar_root;
        result_ctx->grammar       = vomba_grammar_clone_impl(*ctx->grammar);
        result_ctx->failed        = ctx->failed;
    }
    return result;
}

void vomba_sampler_grammar_free(vomba_sampler * smpl) {
    auto * ctx = static_cast<vomba_sampler_grammar *>(smpl->ctx);
    if (ctx->grammar) {
        vomba_grammar_free_impl(ctx->grammar);
    }
    delete ctx;
}

} // namespace

// Its address also serves as the type tag by which vomba_sampler_grammar_accept_text and
// vomba_sampler_grammar_failed recognise a grammar sampler.
const vomba_sampler_i vomba_sampler_grammar_i = {
    /* .name              = */ vomba_sampler_grammar_name,
    /* .accept            = */ vomba_sampler_grammar_accept_impl,
    /* .apply             = */ vomba_sampler_grammar_apply,
    /* .reset             = */ vomba_sampler_grammar_reset,
    /* .clone             = */ vomba_sampler_grammar_clone,
    /* .free              = */ vomba_sampler_grammar_free,
    /* .backend_init      = */ nullptr,
    /* .backend_accept    = */ nullptr,
    /* .backend_apply     = */ nullptr,
    /* .backend_set_input = */ nullptr,
};

// Common builder of the grammar samplers. It returns null when the grammar cannot be built, so a
// caller does not end up with a sampler that silently constrains nothing.
vomba_sampler * vomba_sampler_init_grammar_impl(const vomba_vocab * vocab, const char * grammar_str,
                                                const char * grammar_root, bool lazy, const char ** trigger_words,
                                                size_t num_trigger_words, const vomba_token * trigger_tokens,
                                                size_t num_trigger_tokens, const char ** trigger_patterns,
                                                size_t num_trigger_patterns) {
    const bool has_words = trigger_words != nullptr && num_trigger_words > 0;
    if (has_words) {
        // Words are joined into one pattern that takes the place of the pattern arguments, so the
        // two kinds cannot be given together.
        ZARN_ASSERT(trigger_patterns == nullptr && num_trigger_patterns == 0);
    }

    vomba_sampler_grammar * ctx = nullptr;
    try {
        ctx = new vomba_sampler_grammar{ vocab, std::string(), std::string(), nullptr };

        // Null or empty text is not an error: the sampler is created with a null grammar, and its
        // apply, accept and reset do nothing.
        if (grammar_str != nullptr && grammar_str[0] != '\0') {
            if (has_words) {
                // The words "foo" and "bar" become [\s\S]*?(foo|bar)[\s\S]*, which finds a word
                // anywhere in the text. The class [\s\S] also covers line breaks, which a dot
                // would not match.
                std::string pattern = "[\\s\\S]*?(";
                for (size_t i = 0; i < num_trigger_words; ++i) {
                    if (i > 0) {
                        pattern += "|";
                    }
                    pattern += escape_word(trigger_words[i] != nullptr ? trigger_words[i] : "");
                }
                pattern += ")[\\s\\S]*";
                // Points into a string that ends with this block; later resets read the patterns
                // from the strings held by the grammar.
                const char * patterns[] = { pattern.c_str() };
                ctx->grammar = vomba_grammar_init_impl(vocab, grammar_str, grammar_root, lazy, patterns, 1,
                                                       trigger_tokens, num_trigger_tokens);
            } else {
                ctx->grammar = vomba_grammar_init_impl(vocab, grammar_str, grammar_root, lazy, trigger_patterns,
                                                       num_trigger_patterns, trigger_tokens, num_trigger_tokens);
            }
            ctx->grammar_str  = grammar_str;
            ctx->grammar_root = grammar_root != nullptr ? grammar_root : "";
            if (!ctx->grammar) {
                delete ctx;
                return nullptr;
            }
        }
        // From here the sampler owns the context, and vomba_sampler_grammar_free releases it.
        return vomba_sampler_init(&vomba_sampler_grammar_i, ctx);
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: %s\n", __func__, err.what());
        if (ctx) {
            vomba_grammar_free_impl(ctx->grammar);
            delete ctx;
        }
        return nullptr;
    }
}

vomba_sampler * vomba_sampler_init_grammar(const vomba_vocab * vocab, const char * grammar_str,
                                           const char * grammar_root) {
    return vomba_sampler_init_grammar_impl(vocab, grammar_str, grammar_root, false, nullptr, 0, nullptr, 0, nullptr, 0);
}

vomba_sampler * vomba_sampler_init_grammar_lazy(const vomba_vocab * vocab, const char * grammar_str,
                                                const char * grammar_root, const char ** trigger_words,
                                                size_t num_trigger_words, const vomba_token * trigger_tokens,
                                                size_t num_trigger_tokens) {
    return vomba_sampler_init_grammar_impl(vocab, grammar_str, grammar_root, true, trigger_words, num_trigger_words,
                                           trigger_tokens, num_trigger_tokens, nullptr, 0);
}

// Patterns come before tokens in this signature, but the builder takes tokens first, so the two
// pairs trade places in the call.
vomba_sampler * vomba_sampler_init_grammar_lazy_patterns(const vomba_vocab * vocab, const char * grammar_str,
                                                         const char * grammar_root, const char ** trigger_patterns,
                                                         size_t num_trigger_patterns,
                                                         const vomba_token * trigger_tokens,
                                                         size_t num_trigger_tokens) {
    return vomba_sampler_init_grammar_impl(vocab, grammar_str, grammar_root, true, nullptr, 0, trigger_tokens,
                                           num_trigger_tokens, trigger_patterns, num_trigger_patterns);
}

// Advances the grammar by plain text instead of a token. The result is false for null arguments,
// another kind of sampler, a grammar that has failed or text that it rejects; a rejection also
// ends the grammar. Without a grammar any text is accepted.
bool vomba_sampler_grammar_accept_text(struct vomba_sampler * smpl, const char * text) {
    if (smpl == nullptr || smpl->iface != &vomba_sampler_grammar_i || text == nullptr) {
        return false;
    }
    auto * ctx = static_cast<vomba_sampler_grammar *>(smpl->ctx);
    if (!ctx->grammar) {
        return true;
    }
    // While a lazy grammar waits, the text is refused and not searched for triggers.
    if (ctx->failed || ctx->grammar->awaiting_trigger) {
        return false;
    }
    try {
        vomba_grammar_accept_str(*ctx->grammar, text);
        return true;
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: %s; the grammar has ended\n", __func__, err.what());
        end_grammar(*ctx->grammar);
        ctx->failed = true;
        return false;
    }
}

// Tells a caller whether accepting a token or text ended the grammar. Null and other kinds of
// sampler answer false, and a successful reset clears the flag.
bool vomba_sampler_grammar_failed(const struct vomba_sampler * smpl) {
    if (smpl == nullptr || smpl->iface != &vomba_sampler_grammar_i) {
        return false;
    }
    return static_cast<const vomba_sampler_grammar *>(smpl->ctx)->failed;
}
