/*
 * Turns the JSON body of a completion request into a task_params by walking a list of field
 * descriptors, in order, over server defaults that were filled in first. eval_vomba_cmpl_schema
 * sets the defaults and builds the list; eval_field looks up a descriptor's names in the body and
 * runs its action, which writes through a reference into that same task_params. The descriptors
 * must therefore not outlive it. List order is part of the logic, because some actions read what
 * earlier ones stored. Windows given as -1 are resolved only after the walk.
 */
#include "server-schema.h"

#include "json-schema-to-grammar.h"
#include "log.h"
#include "sampling.h"

#include <cfloat>
#include <climits>
#include <functional>

// The width and precision of 12 pad or cut the function name to one column. The comma before
// __VA_ARGS__ is fixed, so a call needs at least one argument after the format.
#define SRV_WRN(fmt, ...) LOG_WRN("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_DBG(fmt, ...) LOG_DBG("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

// A missing key, a null value and a body that is not an object all give the default without a log
// line; only a failed conversion warns. It does not throw for a bad type, so a caller that must
// refuse one has to check the result or the value itself.
template <typename T> T json_value(const json & body, const std::string & key, const T & default_value) {
    if (!body.is_object() || !body.contains(key) || body.at(key).is_null()) {
        return default_value;
    }
    try {
        return body.at(key).get<T>();
    } catch (const std::exception &) {
        SRV_WRN("Wrong type supplied for parameter '%s'. Expected '%s', using default value\n", key.c_str(),
                json(default_value).type_name());
        return default_value;
    }
}

// The header only declares the template, so other source files link against these instantiations.
// Using json_value there with a further type needs a line here, or the link fails.
template std::string              json_value(const json &, const std::string &, const std::string &);
template std::vector<std::string> json_value(const json &, const std::string &, const std::vector<std::string> &);
template json                     json_value(const json &, const std::string &, const json &);
template bool                     json_value(const json &, const std::string &, const bool &);
template int                      json_value(const json &, const std::string &, const int &);
template double                   json_value(const json &, const std::string &, const double &);
template uint64_t                 json_value(const json &, const std::string &, const uint64_t &);

namespace server_schema {

// Null counts as absent, which lets a client send null to keep the default.
bool has_value(const json & body, const std::string & name) {
    return body.is_object() && body.contains(name) && !body.at(name).is_null();
}

namespace {

// What an action may need besides its value. The pointers are borrowed from the caller of
// eval_vomba_cmpl_schema and stay valid for that one evaluation.
struct field_eval_context {
    task_params &                         params;
    const vomba_vocab *                   vocab;
    const std::vector<vomba_logit_bias> * logit_bias_eog;
};

using field_action = std::function<void(field_eval_context &, const json & value, const json & body)>;

// One request field. A leaf has an action and no children; a nested object has children and no
// action, and eval_field tells them apart by whether children is empty.
struct field {
    // In order of preference: the first name found with a usable value wins and the rest are
    // ignored.
    std::vector<std::string> names;
    field_action             action;
    std::vector<field>       children; // set for a nested object

    // Returns the field itself so that aliases can be chained inside the push_back that stores it.
    field & add_alias(const std::string & name) {
        names.push_back(name);
        return *this;
    }
};

// Rethrows any standard exception from an action as std::invalid_argument with the field's name in
// front, so actions can throw plain messages and let library errors through.
void handle_with_catch(const std::string & name, const std::function<void()> & fn) {
    try {
        fn();
    } catch (const std::exception & e) {
        throw std::invalid_argument(common_string_format("Field '%s': %s", name.c_str(), e.what()));
    }
}

// Runs at most one action per leaf. With {"n_predict": null, "max_tokens": 64} the null is passed
// over and the alias supplies 64. A field that is absent under all its names leaves the default in
// place.
void eval_field(const field & f, field_eval_context & ctx, const json & body) {
    if (!f.children.empty()) {
        for (const auto & n : f.names) {
            // A nested field given as something other than an object is ignored without an error.
            // Its children are looked up in the inner object, so their error messages carry the
            // inner key alone.
            if (body.is_object() && body.contains(n) && body.at(n).is_object()) {
                for (const auto & c : f.children) {
                    eval_field(c, ctx, body.at(n));
                }
                return;
            }
        }
        return;
    }
    for (const auto & n : f.names) {
        if (has_value(body, n)) {
            // The name that matched goes into the error, so a client that sent an alias sees its
            // own spelling. The action also gets the whole body, for fields that depend on a
            // neighbour.
            handle_with_catch(n, [&] { f.action(ctx, body.at(n), body); });
            return;
        }
    }
}

// The elements of a list-like field: an array's elements, an object's member values, or a lone value.
std::vector<json> schema_element_values(const json & v) {
    std::vector<json> out;
    if (v.is_array() || v.is_object()) {
        for (const auto & e : v) {
            out.push_back(e);
        }
    } else {
        out.push_back(v);
    }
    return out;
}

// An element that is not a string makes get throw, which refuses the whole field.
std::vector<std::string> schema_elements(const json & v) {
    std::vector<std::string> out;
    for (const auto & e : schema_element_values(v)) {
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Formats a bound or value for an error message: floats get six decimals, so 0.99 prints as
// 0.990000, while integers print without a fraction.
std::string num_text(double v, bool is_float) {
    return is_float ? std::to_string(v) : std::to_string((long long) v);
}

// Converts a JSON value to T without a range test, which is left to the caller. Strings, arrays
// and objects throw.
template <typename T> T read_num(const json & v) {
    if (v.is_boolean()) {
        // Booleans count as 1 or 0 for the other number types, but int64_t refuses them. Actions
        // that read int64_t therefore reject true and false.
        if constexpr (std::is_same_v<T, int64_t>) {
            throw std::runtime_error("type must be number, but is boolean");
        }
        return (T) (v.get<bool>() ? 1 : 0);
    }
    if (!v.is_number()) {
        throw std::runtime_error(std::string("type must be number, but is ") + v.type_name());
    }
    if constexpr (std::is_floating_point_v<T>) {
        return (T) v.get<double>();
    } else {
        if (v.is_number_float()) {
            // Going through int64_t drops the fraction toward zero, so 3.7 becomes 3. num has
            // already tested the range by then, which keeps the cast defined.
            return (T) (int64_t) v.get<double>();
        }
        if (v.is_number_unsigned()) {
            return (T) v.get<uint64_t>();
        }
        return (T) v.get<int64_t>();
    }
}

// Whether a JSON number lies within [min, max], judged on its own type (never a wrapped copy).
bool integer_fits(const json & v, int64_t min, int64_t max) {
    if (v.is_number_unsigned()) {
        // The signs of max and min are tested before they are cast, since a negative bound cast to
        // uint64_t would turn into a huge one.
        return max >= 0 && v.get<uint64_t>() <= (uint64_t) max && (min <= 0 || v.get<uint64_t>() >= (uint64_t) min);
    }
    if (v.is_number_integer()) {
        return v.get<int64_t>() >= min && v.get<int64_t>() <= max;
    }
    const double d = v.get<double>();
    // For max 2147483647 the value 2147483647.5 passes and is later cut to the maximum. For
    // INT64_MAX the bound as a double is 2^63 and adding 1.0 does not change it, so the strict
    // comparison still keeps out 2^63, which int64_t cannot hold. The lower bound sees the
    // fraction: -0.5 fails a minimum of 0.
    return d >= (double) min && d < (double) max + 1.0; // the fraction is dropped after the test
}

// Zero counts as positive. num uses the sign to choose the bound for a value already known to be
// out of range.
int number_sign(const json & v) {
    if (v.is_number_unsigned()) return 1;
    if (v.is_number_integer()) return v.get<int64_t>() < 0 ? -1 : 1;
    return v.get<double>() < 0 ? -1 : 1;
}

// Builds a numeric field with an inclusive range. A strict field refuses a value outside it, a
// lenient one moves it to the nearer bound. The action keeps a reference to target, so the object
// that holds target must live as long as the field.
template <typename T> field num(const char * name, T & target, T min, T max, bool strict) {
    field f;
    f.names  = { name };
    f.action = [&target, min, max, strict](field_eval_context &, const json & v, const json &) {
        if constexpr (std::is_integral_v<T>) {
            // compared before narrowing: a value past the type would wrap into range and be taken
            if (v.is_number() && !integer_fits(v, (int64_t) min, (int64_t) max)) {
                if (strict) {
                    throw std::runtime_error("Value must be between " + num_text((double) min, false) +
                                             " <= value <= " + num_text((double) max, false) + ", but got " + v.dump());
                }
                // Choosing by sign works while the range of a lenient integer field starts at zero
                // or below, as for top_k and mirostat. With a minimum of 1, a value of 0 would be
                // sent to the maximum.
                target = number_sign(v) < 0 ? min : max;
                return;
            }
        }
        T x = read_num<T>(v);
        if (strict) {
            // Integers need this second test too, because booleans skip the one above: false for
            // n_cmpl reads as 0 and is refused against the minimum of 1. Written as a negated
            // range, the condition also refuses NaN.
            if (!(x >= min && x <= max)) {
                const bool fl = std::is_floating_point_v<T>;
                throw std::runtime_error("Value must be between " + num_text((double) min, fl) + " <= value <= " +
                                         num_text((double) max, fl) + ", but got " + num_text((double) x, fl));
            }
        } else {
            // A top_p of 1.5 becomes 1.0 and one of -0.2 becomes 0.0.
            x = std::min(std::max(x, min), max);
        }
        target = x;
    };
    return f;
}

// Takes JSON booleans only: 1 or "true" is an error, not a truthy value.
field flag(const char * name, bool & target) {
    field f;
    f.names  = { name };
    f.action = [&target](field_eval_context &, const json & v, const json &) {
        if (!v.is_boolean()) {
            throw std::runtime_error(std::string("type must be boolean, but is ") + v.type_name());
        }
        target = v.get<bool>();
    };
    return f;
}

// For fields whose rule fits neither num nor flag. The action checks the type of its value itself.
field custom(const char * name, field_action action) {
    field f;
    f.names  = { name };
    f.action = std::move(action);
    return f;
}

// Reads a bias for logit_bias. A number is used as it is, and false becomes minus infinity, which
// rules the token out. For anything else, true included, ok is false and the caller skips the
// entry.
float bias_of(const json & v, bool & ok) {
    ok = true;
    if (v.is_number()) return v.get<float>();
    if (v.is_boolean() && !v.get<bool>()) return -INFINITY;
    ok = false;
    return 0.0f;
}

// Builds the descriptors in the order in which they are evaluated. The lambdas refer to params and
// p, so both must outlive the returned list. Keep these orders: stream before reasoning_format,
// preserved_tokens and grammar_lazy before grammar_triggers, reasoning_budget_end_tags before
// reasoning_budget_message, and logit_bias before ignore_eos.
std::vector<field> make_vomba_cmpl_schema(const common_params & params, task_params & p, const vomba_vocab * vocab) {
    const float fmax = FLT_MAX;
    const float flow = -FLT_MAX;
    std::vector<field> s;
    s.push_back(flag("verbose", p.verbose));
    s.push_back(flag("timings_per_token", p.timings_per_token));
    s.push_back(flag("stream", p.stream));
    {
        // Has no action of its own; include_usage is read from inside the stream_options object.
        field nested;
        nested.names = { "stream_options" };
        nested.children.push_back(flag("include_usage", p.include_usage));
        s.push_back(std::move(nested));
    }
    s.push_back(flag("cache_prompt", p.cache_prompt));
    s.push_back(flag("return_tokens", p.return_tokens));
    s.push_back(flag("return_progress", p.return_progress));
    s.push_back(num<int32_t>("sse_ping_interval", p.sse_ping_interval, -1, INT_MAX, true));
    // When several of these names are sent, n_predict wins over max_completion_tokens, and that
    // wins over max_tokens.
    s.push_back(num<int32_t>("n_predict", p.n_predict, -1, INT_MAX, true).add_alias("max_completion_tokens").add_alias("max_tokens"));
    s.push_back(num<int32_t>("n_indent", p.n_indent, 0, INT_MAX, true));
    s.push_back(num<int32_t>("n_keep", p.n_keep, -1, INT_MAX, true));
    s.push_back(num<int32_t>("n_discard", p.n_discard, 0, INT_MAX, true));
    // The upper bound follows n_parallel, so a server with 4 slots takes 1 to 4. The inner max
    // keeps the range from being empty when n_parallel is below 1.
    s.push_back(num<int32_t>("n_cmpl", p.n_cmpl, 1, std::max(1, params.n_parallel), true).add_alias("n"));
    s.push_back(num<int32_t>("n_cache_reuse", p.n_cache_reuse, 0, INT_MAX, true));
    s.push_back(num<int64_t>("t_max_predict_ms", p.t_max_predict_ms, -1, INT64_MAX, true));
    // Reads through json_value, so a wrong type logs a warning and leaves the list empty instead
    // of failing the request.
    s.push_back(custom("response_fields", [&p](field_eval_context &, const json &, const json & body) {
        p.response_fields = json_value(body, "response_fields", std::vector<std::string>());
    }));
    auto & sm = p.sampling;
    s.push_back(num<int32_t>("top_k", sm.top_k, 0, INT_MAX, false));
    s.push_back(num<float>("top_p", sm.top_p, 0.0f, 1.0f, false));
    s.push_back(num<float>("min_p", sm.min_p, 0.0f, 1.0f, false));
    s.push_back(num<float>("top_n_sigma", sm.top_n_sigma, flow, fmax, false));
    s.push_back(num<float>("xtc_probability", sm.xtc_probability, 0.0f, 1.0f, false));
    s.push_back(num<float>("xtc_threshold", sm.xtc_threshold, 0.0f, 1.0f, false));
    s.push_back(num<float>("typical_p", sm.typical_p, flow, fmax, false));
    // The upper bound is infinity, so in effect only negative temperatures are changed, to 0.
    s.push_back(num<float>("temperature", sm.temperature, 0.0f, INFINITY, false));
    s.push_back(num<float>("dynatemp_range", sm.dynatemp_range, flow, fmax, false));
    s.push_back(num<float>("dynatemp_exponent", sm.dynatemp_exponent, flow, fmax, false));
    s.push_back(num<int32_t>("repeat_last_n", sm.repeat_last_n, -1, INT_MAX, true));
    s.push_back(num<float>("repeat_penalty", sm.repeat_penalty, flow, fmax, false));
    s.push_back(num<float>("frequency_penalty", sm.frequency_penalty, flow, fmax, false));
    s.push_back(num<float>("presence_penalty", sm.presence_penalty, flow, fmax, false));
    s.push_back(num<float>("dry_multiplier", sm.dry_multiplier, flow, fmax, false));
    // A base below 1.0 is replaced by the server's default and not moved to 1.0, which is why this
    // is not a plain num field.
    s.push_back(custom("dry_base", [&params, &sm](field_eval_context &, const json & v, const json &) {
        const float b = read_num<float>(v);
        sm.dry_base   = b < 1.0f ? params.sampling.dry_base : b;
    }));
    s.push_back(num<int32_t>("dry_allowed_length", sm.dry_allowed_length, 0, INT_MAX, true));
    s.push_back(num<int32_t>("dry_penalty_last_n", sm.dry_penalty_last_n, -1, INT_MAX, true));
    s.push_back(num<int32_t>("mirostat", sm.mirostat, 0, 2, false));
    s.push_back(num<float>("mirostat_tau", sm.mirostat_tau, flow, fmax, false));
    s.push_back(num<float>("mirostat_eta", sm.mirostat_eta, flow, fmax, false));
    s.push_back(num<float>("adaptive_target", sm.adaptive_target, flow, 1.0f, false));
    // Strict, unlike the sampling fields around it: a decay of 1.0 is refused, not lowered to
    // 0.99.
    s.push_back(num<float>("adaptive_decay", sm.adaptive_decay, 0.0f, 0.99f, true));
    s.push_back(custom("seed", [&sm](field_eval_context &, const json & v, const json &) {
        // negative seeds mean the random seed, as do values past 32 bits
        const double x = v.is_number() ? v.get<double>() : (double) read_num<int64_t>(v);
        sm.seed        = x < 0 || x > (double) UINT32_MAX ? UINT32_MAX : (uint32_t) x;
    }));
    // a negative count would read as huge further on: keep it within the vocabulary
    s.push_back(custom("n_probs", [&sm, vocab](field_eval_context &, const json & v, const json &) {
        const int64_t n = read_num<int64_t>(v);
        // The clamp is done in 64 bits and the result narrowed afterwards, so 5000000000 becomes
        // the vocabulary size and does not wrap.
        sm.n_probs      = (int32_t) std::min<int64_t>(std::max<int64_t>(n, 0), vomba_vocab_n_tokens(vocab));
    }).add_alias("logprobs"));
    s.push_back(num<int32_t>("min_keep", sm.min_keep, 0, INT_MAX, true));
    s.push_back(flag("backend_sampling", sm.backend_sampling));
    s.push_back(flag("post_sampling_probs", p.post_sampling_probs));
    // Replaces the adapters of the task with those listed. A missing or non-numeric scale reads as
    // 0, an element without a usable id is stored under -1, and a repeated id keeps its last
    // scale.
    s.push_back(custom("lora", [&p](field_eval_context &, const json & v, const json &) {
        if (!v.is_array()) {
            throw std::runtime_error("Error: 'lora' must be an array of objects with 'id' and 'scale' fields");
        }
        p.lora.clear();
        for (const auto & e : v) {
            const int32_t id    = e.is_object() ? json_value(e, "id", -1) : -1;
            const float   scale = e.is_object() && e.contains("scale") && e.at("scale").is_number() ? e.at("scale").get<float>() : 0.0f;
            p.lora[id]          = scale;
        }
    }));
    s.push_back(custom("dry_sequence_breakers", [&sm](field_eval_context &, const json &, const json & body) {
        sm.dry_sequence_breakers = json_value(body, "dry_sequence_breakers", std::vector<std::string>());
        // json_value turns a wrong type into an empty list, so this one test refuses both a bad
        // type and an empty array.
        if (sm.dry_sequence_breakers.empty()) {
            throw std::runtime_error("Error: dry_sequence_breakers must be a non-empty array of strings");
        }
    }));
    // Registered under both names, so it runs once whichever is sent and looks in the body to see
    // which it has. When the body has both, the grammar member is used and the schema is not
    // converted.
    s.push_back(custom("json_schema", [&sm](field_eval_context &, const json &, const json & body) {
        if (body.contains("json_schema") && !body.contains("grammar")) {
            try {
                const json schema = json_value(body, "json_schema", json::object());
                sm.grammar        = common_json_schema_to_grammar(schema);
            } catch (const std::exception & e) {
                throw std::runtime_error(std::string("\"json_schema\": ") + e.what());
            }
            // The grammar_type values set here: 2 for a grammar converted from a schema, 3 for one
            // the request labels tool_calls, 1 for other grammar text.
            sm.grammar_type = 2;
            return;
        }
        const std::string text = json_value(body, "grammar", std::string());
        // An empty grammar keeps the grammar and type taken from the server's defaults.
        if (text.empty()) return;
        const std::string kind = json_value(body, "grammar_type", std::string());
        sm.grammar_type        = kind == "tool_calls" ? 3 : 1;
        sm.grammar             = text;
    }).add_alias("grammar"));
    s.push_back(flag("grammar_lazy", sm.grammar_lazy));
    // the chat format is checked always, not only when its name is logged
    s.push_back(custom("chat_format", [&p](field_eval_context &, const json & v, const json &) {
        const auto f = (common_chat_format) read_num<int32_t>(v);
        common_chat_format_name(f); // throws "Unknown chat format"
        p.chat_parser_params.format = f;
    }));
    // An unknown name is left to common_reasoning_format_from_name. The flag below depends on
    // stream, which has been read by now.
    s.push_back(custom("reasoning_format", [&p](field_eval_context &, const json & v, const json &) {
        p.chat_parser_params.reasoning_format = common_reasoning_format_from_name(v.get<std::string>());
        p.chat_parser_params.reasoning_in_content =
            p.stream && p.chat_parser_params.reasoning_format == COMMON_REASONING_FORMAT_DEEPSEEK_LEGACY;
    }));
    // The chat parser and the sampler each keep a copy of this prompt, and the two must stay
    // equal.
    s.push_back(custom("generation_prompt", [&p](field_eval_context &, const json & v, const json &) {
        p.chat_parser_params.generation_prompt = v.get<std::string>();
        p.sampling.generation_prompt           = p.chat_parser_params.generation_prompt;
    }));
    s.push_back(flag("parse_tool_calls", p.chat_parser_params.parse_tool_calls));
    s.push_back(custom("chat_parser", [&p](field_eval_context &, const json & v, const json &) {
        p.chat_parser_params.parser.load(v.get<std::string>());
    }));
    s.push_back(custom("continue_final_message", [&p](field_eval_context &, const json & v, const json &) {
        p.chat_parser_params.continue_final_message = common_chat_continuation_parse(v) != COMMON_CHAT_CONTINUATION_NONE;
    }));
    s.push_back(flag("echo", p.chat_parser_params.echo));
    // Adds to the set and does not replace it. Text that does not tokenize to exactly one token is
    // skipped without an error.
    s.push_back(custom("preserved_tokens", [&sm, vocab](field_eval_context &, const json & v, const json &) {
        for (const std::string & text : schema_elements(v)) {
            const auto toks = common_tokenize(vocab, text, false, true);
            if (toks.size() == 1) {
                sm.preserved_tokens.insert(toks[0]);
            }
        }
    }));
    s.push_back(custom("grammar_triggers", [&sm, vocab](field_eval_context &, const json & v, const json &) {
        for (const json & e : schema_element_values(v)) {
            common_grammar_trigger t;
            // type and value are required: at throws when either is missing, and the request is
            // refused.
            t.type  = (common_grammar_trigger_type) e.at("type").get<int32_t>();
            t.value = e.at("value").get<std::string>();
            t.token = -1;
            if (t.type == COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN) {
                t.token = e.at("token").get<int32_t>();
            }
            // A trigger word that is a single token is turned into a token trigger, but only if
            // preserved_tokens already holds that token. A word of several tokens stays a word
            // trigger and needs no such entry.
            if (t.type == COMMON_GRAMMAR_TRIGGER_TYPE_WORD) {
                const auto toks = common_tokenize(vocab, t.value, false, true);
                if (toks.size() == 1) {
                    if (sm.preserved_tokens.find(toks[0]) == sm.preserved_tokens.end()) {
                        throw std::runtime_error("Grammar trigger word should be marked as preserved token: " + t.value);
                    }
                    t.type  = COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN;
                    t.token = toks[0];
                }
            }
            sm.grammar_triggers.push_back(std::move(t));
        }
        // Runs after all triggers are added, so an empty list sent together with grammar_lazy is
        // refused.
        if (sm.grammar_lazy && sm.grammar_triggers.empty()) {
            throw std::runtime_error("Error: no triggers set for lazy grammar!");
        }
    }));
    s.push_back(num<int32_t>("reasoning_budget_tokens", sm.reasoning_budget_tokens, -1, INT_MAX, true));
    s.push_back(custom("reasoning_budget_start_tag", [&sm, vocab](field_eval_context &, const json & v, const json &) {
        sm.reasoning_budget_start = common_tokenize(vocab, v.get<std::string>(), false, true);
    }));
    // Accepts a list or the older single tag and prefers the list when the body has it. Both
    // replace the server's end tags.
    s.push_back(custom("reasoning_budget_end_tags", [&sm, vocab](field_eval_context &, const json &, const json & body) {
        sm.reasoning_budget_end.clear();
        std::vector<std::string> tags;
        if (body.contains("reasoning_budget_end_tags")) {
            tags = schema_elements(body.at("reasoning_budget_end_tags"));
        } else {
            tags.push_back(body.at("reasoning_budget_end_tag").get<std::string>());
        }
        for (const auto & tag : tags) {
            // An empty tag is dropped so that it does not add an end sequence of its own.
            if (!tag.empty()) {
                sm.reasoning_budget_end.push_back(common_tokenize(vocab, tag, false, true));
            }
        }
    }).add_alias("reasoning_budget_end_tag"));
    s.push_back(custom("reasoning_budget_message", [&sm, vocab](field_eval_context &, const json &, const json & body) {
        // Without an end tag there is no sequence to close the reasoning with, so the message is
        // ignored.
        if (sm.reasoning_budget_end.empty()) {
            return;
        }
        // The forced sequence is the message followed by the first end tag. Message tokens 7 and 8
        // with tag token 9 give 7, 8, 9. An empty message leaves just the tag.
        std::vector<vomba_token> forced = sm.reasoning_budget_end.front();
        const std::string        msg    = json_value(body, "reasoning_budget_message", std::string());
        if (!msg.empty()) {
            const auto toks = common_tokenize(vocab, msg, false, true);
            forced.insert(forced.begin(), toks.begin(), toks.end());
        }
        sm.reasoning_budget_forced = forced;
    }));
    // Takes an object keyed by token id or text, or an array of [id or text, bias] pairs. The
    // server's biases are dropped first, and malformed entries are skipped without failing the
    // request.
    s.push_back(custom("logit_bias", [&sm, vocab](field_eval_context &, const json & v, const json &) {
        sm.logit_bias.clear();
        const int64_t n = vomba_vocab_n_tokens(vocab);
        // Text is biased token by token: each token it splits into gets the full bias.
        auto add_text = [&](const std::string & text, float bias) {
            for (vomba_token t : common_tokenize(vocab, text, false, false)) {
                sm.logit_bias.push_back({ t, bias });
            }
        };
        if (v.is_object()) {
            for (const auto & [key, val] : v.items()) {
                bool        ok   = false;
                const float bias = bias_of(val, ok);
                if (!ok) continue;
                char *          end = nullptr;
                const long long id  = std::strtoll(key.c_str(), &end, 10);
                // The key is an id only if strtoll consumed all of it, so "42" is a token and
                // "42nd" is text. A number too large for long long saturates and then fails the
                // range test.
                if (end != nullptr && *end == '\0') {
                    // the range test sees the whole number: cutting it to 32 bits first would let
                    // "4294967338" bias token 42
                    if (id >= 0 && id < n) sm.logit_bias.push_back({ (vomba_token) id, bias });
                } else {
                    add_text(key, bias);
                }
            }
        } else if (v.is_array()) {
            for (const auto & e : v) {
                if (!e.is_array() || e.size() != 2) continue;
                bool        ok   = false;
                const float bias = bias_of(e[1], ok);
                if (!ok) continue;
                if (e[0].is_number_integer()) {
                    // The sign is checked before the value is read as uint64_t, because a negative
                    // id would wrap to a large one.
                    const bool   neg = e[0].is_number_unsigned() ? false : e[0].get<int64_t>() < 0;
                    const uint64_t id = neg ? 0 : e[0].get<uint64_t>();
                    if (!neg && id < (uint64_t) n) sm.logit_bias.push_back({ (vomba_token) id, bias });
                } else if (e[0].is_string()) {
                    add_text(e[0].get<std::string>(), bias);
                }
            }
        }
    }));
    s.push_back(custom("ignore_eos", [&sm](field_eval_context & ctx, const json & v, const json &) {
        ZARN_ASSERT(ctx.logit_bias_eog != nullptr);
        if (!v.is_boolean()) {
            throw std::runtime_error(std::string("type must be boolean, but is ") + v.type_name());
        }
        sm.ignore_eos = v.get<bool>();
        if (sm.ignore_eos) {
            // Appended after the logit_bias field has run, since that action clears the list and
            // would remove these entries.
            sm.logit_bias.insert(sm.logit_bias.end(), ctx.logit_bias_eog->begin(), ctx.logit_bias_eog->end());
        }
    }));
    s.push_back(custom("stop", [&p, &params](field_eval_context &, const json & v, const json &) {
        p.stop_strings.clear();
        if (v.is_string()) {
            p.stop_strings.push_back(v.get<std::string>());
        } else if (v.is_array()) {
            for (const auto & e : v) {
                // Null and empty containers in the list are passed over; other non-strings are
                // errors.
                if (e.is_null() || (e.is_array() && e.empty()) || (e.is_object() && e.empty())) continue;
                if (!e.is_string()) {
                    throw std::runtime_error(std::string("type must be string, but is ") + e.type_name());
                }
                p.stop_strings.push_back(e.get<std::string>());
            }
        }
        // An empty list does not turn stop strings off; it brings back the server's own.
        if (p.stop_strings.empty()) {
            p.stop_strings = params.reverse_prompt;
        }
    }));
    // A string is read as one character per sampler and an array as sampler names. Other types
    // leave the default chain.
    s.push_back(custom("samplers", [&sm](field_eval_context &, const json & v, const json &) {
        if (v.is_string()) {
            sm.samplers = common_sampler_types_from_chars(v.get<std::string>());
        } else if (v.is_array()) {
            sm.samplers = common_sampler_types_from_names(v.get<std::vector<std::string>>());
        }
    }));
    return s;
}

} // namespace

// A body that is not an object matches no field and yields the defaults. The -1 windows are
// resolved last so that a -1 from the server's defaults is covered as well as one from the
// request.
task_params eval_vomba_cmpl_schema(const vomba_vocab * vocab, const common_params & params, int32_t n_ctx_slot,
                                   const std::vector<vomba_logit_bias> & logit_bias_eog, const json & body) {
    task_params p;
    p.sampling                            = params.sampling;
    p.speculative                         = params.speculative;
    p.n_keep                              = params.keep;
    p.n_predict                           = params.n_predict;
    p.n_cache_reuse                       = params.cache_reuse;
    p.cache_prompt                        = params.cache_prompt;
    p.stop_strings                        = params.reverse_prompt;
    p.sse_ping_interval                   = params.sse_ping_interval;
    p.chat_parser_params.reasoning_format = (common_reasoning_format) params.reasoning_format;
    p.verbose                             = params.verbosity > 9;

    field_eval_context ctx{ p, vocab, &logit_bias_eog };
    // The temporary list is destroyed when the loop ends, so its references into p are gone before
    // p is returned.
    for (const auto & f : make_vomba_cmpl_schema(params, p, vocab)) {
        eval_field(f, ctx, body);
    }

    // -1 means the whole context of the slot: with n_ctx_slot 4096 the penalty window becomes 4096
    // tokens.
    if (p.sampling.repeat_last_n == -1) {
        p.sampling.repeat_last_n = n_ctx_slot;
    }
    if (p.sampling.dry_penalty_last_n == -1) {
        p.sampling.dry_penalty_last_n = n_ctx_slot;
    }
    // Computed again here because the reasoning_format action runs only when that field is sent,
    // while the default format also has to take stream into account.
    p.chat_parser_params.reasoning_in_content =
        p.stream && p.chat_parser_params.reasoning_format == COMMON_REASONING_FORMAT_DEEPSEEK_LEGACY;
    return p;
}

} // namespace server_schema
