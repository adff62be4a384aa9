/*
 * Registers the options for sampling, grammar constraints, embeddings, RoPE scaling, the KV cache
 * and the scoring runs. Helpers above the registration function turn words into indices, convert
 * JSON schemas to grammars and record which sampling values were given explicitly. Defaults are
 * read from ctx.params while the help is built, and the handlers later parse a value, check it
 * where a rule applies, store it and in many cases set a bit in user_set. Nearly all handler state
 * lives in the common_params argument; the exception is one process-wide flag for the DRY sequence
 * breakers.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
// Must precede the includes if headers are to expand ZARN_FILE to this name rather than to that of
// the source compiled before it.
#define ZARN_FILE "common/arg-sampling"
#include "arg-internal.h"

#include "json-schema-to-grammar.h"
#include "log.h"

#include <climits>
#include <cmath>
#include <sstream>
#include <stdexcept>

// ---------------------------------------------------------------------------------------------
// Sampling, grammar, rope and cache options

// Set by the first --dry-sequence-breaker of the process: later uses add to the list instead of
// dropping the defaults again.
static bool g_dry_breakers_cleared = false;

// Renders the default breakers for the help text. A list holding a newline and a colon comes out
// as '\n', ':' with the newline spelled as a backslash and an n.
static std::string dry_breakers_text(const std::vector<std::string> & breakers) {
    // An empty list prints the same word that --dry-sequence-breaker accepts for having no
    // breakers.
    if (breakers.empty()) {
        return "none";
    }
    std::vector<std::string> quoted;
    // Only a breaker that is exactly one newline is rewritten, as it would break the help line;
    // other strings are quoted unchanged, even if they contain a newline.
    for (const std::string & b : breakers) {
        quoted.push_back("'" + (b == "\n" ? std::string("\\n") : b) + "'");
    }
    return common_string_join(quoted, ", ");
}

// Shared by the inline and the file form of the schema option: parses the text, converts it and
// stores the result as the active grammar.
static void set_json_schema_grammar(common_params & p, const std::string & schema_text) {
    // Malformed JSON makes parse throw here, before p has been touched. The ordered variant keeps
    // object keys in the order written, so the converter sees properties in the schema's own
    // order.
    const auto schema = nlohmann::ordered_json::parse(schema_text);
    // Held in a local until the conversion has succeeded, so that an exception cannot leave the
    // new type paired with the old grammar text.
    std::string grammar = common_json_schema_to_grammar(schema, false);
    // 2 marks a grammar derived from a schema, while the plain grammar options store 1. Type and
    // text describe one setting and have to be written together.
    p.sampling.grammar_type = 2;
    p.sampling.grammar      = std::move(grammar);
}

// Maps a word to its position in the list, so the order of words at the call site is the encoding.
// With { "causal", "non-causal" }, the value "non-causal" returns 1.
static int32_t word_index(const std::string & value, std::initializer_list<const char *> words) {
    int32_t i = 0;
    for (const char * w : words) {
        // Compares contents, since value is a std::string. The match is exact and case-sensitive:
        // "Mean" does not match "mean".
        if (value == w) {
            return i;
        }
        ++i;
    }
    // Reached when no word matched, and for an empty list; there is no fallback index, so an
    // unknown word never turns into a default.
    throw std::invalid_argument("invalid value");
}

// Records that a sampling value was given explicitly, which the value alone cannot show when it
// equals the default. OR keeps the bits set earlier, and repeating an option changes nothing.
// Handlers call it after the assignment, so a value that fails to parse leaves its bit unset.
static void mark(common_params & p, uint64_t bit) {
    p.sampling.user_set |= bit;
}

void common_arg_register_sampling(common_params_context & ctx) {
    common_params & params = ctx.params;
    // Tags the option as a sampling one before registering it. The argument is taken by value, so
    // tagging and moving affect only this copy.
    const auto add = [&](common_arg a) { common_arg_add(ctx, std::move(a.set_sampling())); };
    // For options that are not sampling parameters, such as RoPE and cache settings; these are
    // registered without the tag. Choose between the two helpers accordingly when adding an
    // option.
    const auto add_plain = [&](common_arg a) { common_arg_add(ctx, std::move(a)); };

    // Both strings of defaults come from one pass over the same list, so the two sampler options
    // show the same samplers in the same order, once as letters and once as names. This has to
    // happen before those options are registered.
    std::string sampler_letters;
    std::vector<std::string> sampler_names;
    for (const auto t : params.sampling.samplers) {
        sampler_letters += common_sampler_type_to_chr(t);
        sampler_names.push_back(common_sampler_type_to_str(t));
    }
    // Starts with a closing parenthesis because the two schema descriptions that use it end inside
    // an open one. Being a std::string, it also lets them be joined to a literal with +.
    const std::string schema_help_tail = "), e.g. `{}` for any JSON object\nFor schemas w/ external $refs, use --grammar "
                                         "+ example/json_schema_to_grammar.py instead";

    // The temporary string behind c_str() lives until the end of this full expression, long enough
    // for the formatting to read it.
    add(common_arg({ "--samplers" }, "SAMPLERS",
                   common_string_format("samplers that will be used for generation in the order, separated by ';'\n"
                                        "(default: %s)",
                                        common_string_join(sampler_names, ";").c_str()),
                   [](common_params & p, const std::string & v) {
                       // Replaces the whole list instead of adding to it, so samplers that are not
                       // named are dropped. --sampler-seq assigns the same field, and whichever
                       // runs last wins.
                       p.sampling.samplers = common_sampler_types_from_names(common_string_split(v, ";"));
                       mark(p, COMMON_PARAMS_SAMPLING_CONFIG_SAMPLERS);
                   }));
    // The default is printed as int so that the unsigned seed 4294967295 shows as -1, the value
    // the help gives for a random seed. On input, -1 is converted back to 4294967295, and
    // 4294967301 keeps only its low bits and becomes 5.
    add(common_arg({ "-s", "--seed" }, "SEED",
                   common_string_format("RNG seed (default: %d, use random seed for %d)", (int) params.sampling.seed,
                                        -1),
                   [](common_params & p, const std::string & v) {
                       p.sampling.seed = (uint32_t) common_arg_parse_integer(v, LLONG_MIN, LLONG_MAX); // -1: random, else the low 32 bits
                   }));
    // The compact form of --samplers: one letter stands for one sampler, so no separator is
    // needed. It too replaces the full list.
    add(common_arg({ "--sampler-seq", "--sampling-seq" }, "SEQUENCE",
                   common_string_format("simplified sequence for samplers that will be used (default: %s)",
                                        sampler_letters.c_str()),
                   [](common_params & p, const std::string & v) {
                       p.sampling.samplers = common_sampler_types_from_chars(v);
                   }));
    // Sets only the flag. The bias mentioned in the help is not added to logit_bias here, so code
    // inspecting that list will not find it as a result of this handler.
    add(common_arg({ "--ignore-eos" }, "ignore end of stream token and continue generating (implies --logit-bias EOS-inf)",
                   [](common_params & p) { p.sampling.ignore_eos = true; }));
    add(common_arg({ "--temp", "--temperature" }, "N",
                   common_string_format("temperature (default: %.2f)", (double) params.sampling.temperature),
                   [](common_params & p, const std::string & v) {
                       // Negative input is raised to zero: -0.5 is stored as 0, while 0.8 passes
                       // through.
                       const float t = common_arg_parse_float(v);
                       // NaN is kept as given: std::max would turn it into 0
                       p.sampling.temperature = t < 0.0f ? 0.0f : t;
                       mark(p, COMMON_PARAMS_SAMPLING_CONFIG_TEMP);
                   }));
    // Takes an int handler, so the text has been converted to a number before this code runs; 0 is
    // the documented way to switch the sampler off.
    add(common_arg({ "--top-k" }, "N",
                   common_string_format("top-k sampling (default: %d, 0 = disabled)", params.sampling.top_k),
                   [](common_params & p, int v) {
                       p.sampling.top_k = v;
                       mark(p, COMMON_PARAMS_SAMPLING_CONFIG_TOP_K);
                   })
            .set_env("VOMBA_ARG_TOP_K"));
    add(common_arg({ "--top-p" }, "N",
                   common_string_format("top-p sampling (default: %.2f, 1.0 = disabled)", (double) params.sampling.top_p),
                   [](common_params & p, const std::string & v) {
                       // Parsed as text here because the value is fractional; the int form of
                       // handler could not carry 0.95.
                       p.sampling.top_p = common_arg_parse_float(v);
                       mark(p, COMMON_PARAMS_SAMPLING_CONFIG_TOP_P);
                   }));
    add(common_arg({ "--min-p" }, "N",
                   common_string_format("min-p sampling (default: %.2f, 0.0 = disabled)", (double) params.sampling.min_p),
                   [](common_params & p, const std::string & v) {
                       p.sampling.min_p = common_arg_parse_float(v);
                       mark(p, COMMON_PARAMS_SAMPLING_CONFIG_MIN_P);
                   }));
    // The documented value for disabled is -1.0, so a check for non-negative input here would
    // block switching it off.
    add(common_arg({ "--top-nsigma", "--top-n-sigma" }, "N",
                   common_string_format("top-n-sigma sampling (default: %.2f, -1.0 = disabled)",
                                        (double) params.sampling.top_n_sigma),
                   [](common_params & p, const std::string & v) { p.sampling.top_n_sigma = common_arg_parse_float(v); }));
    // Probability and threshold are disabled at opposite ends, 0.0 for this one and 1.0 for the
    // next, so the two cannot share one rule for "off".
    add(common_arg({ "--xtc-probability" }, "N",
                   common_string_format("xtc probability (default: %.2f, 0.0 = disabled)",
                                        (double) params.sampling.xtc_probability),
                   [](common_params & p, const std::string & v) {
                       p.sampling.xtc_probability = common_arg_parse_float(v);
                       mark(p, COMMON_PARAMS_SAMPLING_CONFIG_XTC_PROBABILITY);
                   }));
    add(common_arg({ "--xtc-threshold" }, "N",
                   common_string_format("xtc threshold (default: %.2f, 1.0 = disabled)",
                                        (double) params.sampling.xtc_threshold),
                   [](common_params & p, const std::string & v) {
                       p.sampling.xtc_threshold = common_arg_parse_float(v);
                       mark(p, COMMON_PARAMS_SAMPLING_CONFIG_XTC_THRESHOLD);
                   }));
    add(common_arg({ "--typical", "--typical-p" }, "N",
                   common_string_format("locally typical sampling, parameter p (default: %.2f, 1.0 = disabled)",
                                        (double) params.sampling.typical_p),
                   [](common_params & p, const std::string & v) { p.sampling.typical_p = common_arg_parse_float(v); }));
    // Three kinds of value are valid: -1 for the context size, 0 for disabled, and a positive
    // count of tokens.
    add(common_arg({ "--repeat-last-n" }, "N",
                   common_string_format("last n tokens to consider for penalize (default: %d, 0 = disabled, -1 = "
                                        "ctx_size)",
                                        params.sampling.repeat_last_n),
                   [](common_params & p, int v) {
                       // The check comes before any assignment, so a rejected value leaves the
                       // length, the history and the user_set bit as they were.
                       if (v < -1) {
                           throw std::runtime_error(common_string_format("error: invalid repeat-last-n = %d\n", v));
                       }
                       p.sampling.repeat_last_n  = v;
                       // The history must hold at least as many tokens as the penalty looks back
                       // on. It only grows: with a history of 64, a value of 256 raises it to 256,
                       // and a later 32 leaves it there. The special values -1 and 0 do not
                       // enlarge a positive history.
                       p.sampling.history_length = std::max(p.sampling.history_length, v);
                       mark(p, COMMON_PARAMS_SAMPLING_CONFIG_PENALTY_LAST_N);
                   }));
    add(common_arg({ "--repeat-penalty" }, "N",
                   common_string_format("penalize repeat sequence of tokens (default: %.2f, 1.0 = disabled)",
                                        (double) params.sampling.repeat_penalty),
                   [](common_params & p, const std::string & v) {
                       // Written as !(f > 0) so that NaN is rejected too, as any comparison with
                       // NaN is false. The reciprocal test catches tiny positive values: 1e-39 is
                       // finite, but 1 / 1e-39 exceeds the float range and becomes infinite.
                       const float f = common_arg_parse_float(v);
                       // the sampler divides by the penalty: its reciprocal must be finite too
                       if (!(f > 0.0f) || !std::isfinite(f) || !std::isfinite(1.0f / f)) {
                           throw std::runtime_error("error: repeat-penalty must be finite and greater than 0\n");
                       }
                       p.sampling.repeat_penalty = f;
                       mark(p, COMMON_PARAMS_SAMPLING_CONFIG_PENALTY_REPEAT);
                   }));
    add(common_arg({ "--presence-penalty" }, "N",
                   common_string_format("repeat alpha presence penalty (default: %.2f, 0.0 = disabled)",
                                        (double) params.sampling.presence_penalty),
                   [](common_params & p, const std::string & v) {
                       // Negative values are accepted on purpose of the check's form: only NaN and
                       // the infinities are refused. Zero is the documented way to disable the
                       // penalty.
                       const float f = common_arg_parse_float(v);
                       if (!std::isfinite(f)) {
                           throw std::runtime_error("error: presence-penalty must be finite\n");
                       }
                       p.sampling.presence_penalty = f;
                   }));
    add(common_arg({ "--frequency-penalty" }, "N",
                   common_string_format("repeat alpha frequency penalty (default: %.2f, 0.0 = disabled)",
                                        (double) params.sampling.frequency_penalty),
                   [](common_params & p, const std::string & v) {
                       // Same rule as for the presence penalty: any finite number passes, whatever
                       // its sign.
                       const float f = common_arg_parse_float(v);
                       if (!std::isfinite(f)) {
                           throw std::runtime_error("error: frequency-penalty must be finite\n");
                       }
                       p.sampling.frequency_penalty = f;
                   }));
    // Zero switches DRY off according to the help, so the other DRY options can be set while the
    // multiplier still keeps the feature inactive.
    add(common_arg({ "--dry-multiplier" }, "N",
                   common_string_format("set DRY sampling multiplier (default: %.2f, 0.0 = disabled)",
                                        (double) params.sampling.dry_multiplier),
                   [](common_params & p, const std::string & v) { p.sampling.dry_multiplier = common_arg_parse_float(v); }));
    add(common_arg({ "--dry-base" }, "N",
                   common_string_format("set DRY sampling base value (default: %.2f)", (double) params.sampling.dry_base),
                   [](common_params & p, const std::string & v) {
                       const float f = common_arg_parse_float(v);
                       // A value of exactly 1.0 is accepted. NaN fails the comparison and
                       // therefore takes the warning branch, like 0.5. That branch does not throw:
                       // parsing goes on with the base stored before, which may come from an
                       // earlier use of the option.
                       if (f >= 1.0f) {
                           p.sampling.dry_base = f;
                       } else {
                           // a base below 1 would turn the penalty into a reward; say it is not used
                           fprintf(stderr, "warning: --dry-base %s is below 1.0 and is ignored (kept %.2f)\n",
                                   v.c_str(), (double) p.sampling.dry_base);
                       }
                   }));
    add(common_arg({ "--dry-allowed-length" }, "N",
                   common_string_format("set allowed length for DRY sampling (default: %d)",
                                        params.sampling.dry_allowed_length),
                   [](common_params & p, int v) { p.sampling.dry_allowed_length = v; }));
    add(common_arg({ "--dry-penalty-last-n" }, "N",
                   common_string_format("set DRY penalty for the last n tokens (default: %d, 0 = disable, -1 = context "
                                        "size)",
                                        params.sampling.dry_penalty_last_n),
                   [](common_params & p, int v) {
                       // Follows the same convention as --repeat-last-n: -1 and 0 have special
                       // meanings, and anything lower is refused before the field is written.
                       if (v < -1) {
                           throw std::runtime_error(common_string_format("error: invalid dry-penalty-last-n = %d\n", v));
                       }
                       p.sampling.dry_penalty_last_n = v;
                   }));
    // The breakers quoted in the help are those in params at registration, rendered by
    // dry_breakers_text.
    add(common_arg({ "--dry-sequence-breaker" }, "STRING",
                   common_string_format("add sequence breaker for DRY sampling, clearing out default breakers (%s) in "
                                        "the process; use \"none\" to not use any sequence breakers\n",
                                        dry_breakers_text(params.sampling.dry_sequence_breakers).c_str()),
                   [](common_params & p, const std::string & v) {
                       // The first use drops the defaults, later ones keep what was added. Giving
                       // "a" and then "b" therefore leaves {a, b}. The flag belongs to the process
                       // and not to p, so a second common_params filled in the same process keeps
                       // its defaults and has new breakers appended to them.
                       if (!g_dry_breakers_cleared) {
                           p.sampling.dry_sequence_breakers.clear();
                           g_dry_breakers_cleared = true;
                       }
                       // Empties the list at any point, including breakers given earlier. It is
                       // not final: "a", "none", "b" ends with just {b}, because the flag is
                       // already set and "b" is simply appended.
                       if (v == "none") {
                           p.sampling.dry_sequence_breakers.clear();
                       } else {
                           p.sampling.dry_sequence_breakers.push_back(v);
                       }
                   }));
    // A negative target is the documented way to disable this, so negative input has to reach the
    // field unchanged.
    add(common_arg({ "--adaptive-target" }, "N",
                   common_string_format("adaptive-p: select tokens near this probability (valid range 0.0 to 1.0; "
                                        "negative = disabled) (default: %.2f)",
                                        (double) params.sampling.adaptive_target),
                   [](common_params & p, const std::string & v) { p.sampling.adaptive_target = common_arg_parse_float(v); }));
    // The value is stored as parsed; the range in the help is not enforced in this handler.
    add(common_arg({ "--adaptive-decay" }, "N",
                   common_string_format("adaptive-p: decay rate for target adaptation over time. lower values are more "
                                        "reactive, higher values are more stable.\n(valid range 0.0 to 0.99) (default: "
                                        "%.2f)",
                                        (double) params.sampling.adaptive_decay),
                   [](common_params & p, const std::string & v) { p.sampling.adaptive_decay = common_arg_parse_float(v); }));
    // Zero means a fixed temperature. The exponent is a separate option below and has no effect on
    // this field.
    add(common_arg({ "--dynatemp-range" }, "N",
                   common_string_format("dynamic temperature range (default: %.2f, 0.0 = disabled)",
                                        (double) params.sampling.dynatemp_range),
                   [](common_params & p, const std::string & v) { p.sampling.dynatemp_range = common_arg_parse_float(v); }));
    add(common_arg({ "--dynatemp-exp" }, "N",
                   common_string_format("dynamic temperature exponent (default: %.2f)",
                                        (double) params.sampling.dynatemp_exponent),
                   [](common_params & p, const std::string & v) {
                       p.sampling.dynatemp_exponent = common_arg_parse_float(v);
                   }));
    add(common_arg({ "--mirostat" }, "N",
                   common_string_format("use Mirostat sampling.\nTop K, Nucleus and Locally Typical samplers are ignored "
                                        "if used.\n(default: %d, 0 = disabled, 1 = Mirostat, 2 = Mirostat 2.0)",
                                        params.sampling.mirostat),
                   [](common_params & p, int v) {
                       // Only the three documented modes pass. Throwing before the assignment
                       // keeps the previous mode and leaves the bit unset.
                       if (v < 0 || v > 2) {
                           throw std::invalid_argument(common_string_format("invalid mirostat version %d: 0, 1 or 2", v));
                       }
                       p.sampling.mirostat = v;
                       mark(p, COMMON_PARAMS_SAMPLING_CONFIG_MIROSTAT);
                   }));
    // Learning rate and target entropy each have their own user_set bit, apart from that of the
    // mode, so giving one of them does not mark the others. Neither handler switches Mirostat on.
    add(common_arg({ "--mirostat-lr" }, "N",
                   common_string_format("Mirostat learning rate, parameter eta (default: %.2f)",
                                        (double) params.sampling.mirostat_eta),
                   [](common_params & p, const std::string & v) {
                       p.sampling.mirostat_eta = common_arg_parse_float(v);
                       mark(p, COMMON_PARAMS_SAMPLING_CONFIG_MIROSTAT_ETA);
                   }));
    add(common_arg({ "--mirostat-ent" }, "N",
                   common_string_format("Mirostat target entropy, parameter tau (default: %.2f)",
                                        (double) params.sampling.mirostat_tau),
                   [](common_params & p, const std::string & v) {
                       p.sampling.mirostat_tau = common_arg_parse_float(v);
                       mark(p, COMMON_PARAMS_SAMPLING_CONFIG_MIROSTAT_TAU);
                   }));
    add(common_arg({ "-l", "--logit-bias" }, "TOKEN_ID(+/-)BIAS",
                   "modifies the likelihood of token appearing in the completion,\ni.e. `--logit-bias 15043+1` to "
                   "increase likelihood of token ' Hello',\nor `--logit-bias 15043-1` to decrease likelihood of token "
                   "' Hello'",
                   [](common_params & p, const std::string & v) {
                       // Reading "15043-1" as a stream splits it without a search: the integer
                       // stops at the sign, the sign is read as a char, and the rest of the line
                       // is the bias.
                       std::istringstream in(v);
                       vomba_token        token = 0;
                       char               sign  = 0;
                       std::string        bias_text;
                       try {
                           // The order of the tests matters, as each read continues where the last
                           // one stopped. Reading the sign skips blanks before it. With nothing
                           // after the sign, as in "15043+", getline extracts no characters and
                           // fails, so the input is rejected.
                           if (!(in >> token >> sign) || !std::getline(in, bias_text) || (sign != '+' && sign != '-')) {
                               throw std::invalid_argument("invalid input format");
                           }
                           // blanks around the bias are part of the stream form "15043 + 1"
                           const size_t b = bias_text.find_first_not_of(" \t\r");
                           const size_t e = bias_text.find_last_not_of(" \t\r");
                           // The length e - b + 1 includes both end characters: for " 1" both b
                           // and e are 1, which gives "1". When the text is all blanks, b is npos
                           // and must not be used for substr, which would throw out_of_range.
                           bias_text      = b == std::string::npos ? "" : bias_text.substr(b, e - b + 1);
                           const float bias = common_arg_parse_float(bias_text, true); // -inf bans the token
                           // The sign is applied here and not by the float parser: "15043-1"
                           // stores -1, and "15043-inf" negates a parsed inf. Entries accumulate,
                           // so naming a token twice leaves two entries in the list.
                           p.sampling.logit_bias.push_back({ token, sign == '-' ? -bias : bias });
                       } catch (const std::exception &) {
                           // Replaces whatever went wrong above, including an error from the float
                           // parser, with one message, so the caller sees a single kind of failure
                           // for this option.
                           throw std::invalid_argument("invalid input format");
                       }
                   }));
    // The text is stored as given; no grammar is parsed in this handler. The grammar and schema
    // options share the same two fields, so the last one handled replaces the others.
    add(common_arg({ "--grammar" }, "GRAMMAR", "BNF-like grammar to constrain generations (see samples in grammars/ dir)",
                   [](common_params & p, const std::string & v) {
                       p.sampling.grammar_type = 1;
                       p.sampling.grammar      = v;
                   }));
    add(common_arg({ "--grammar-file" }, "FNAME", "file to read grammar from",
                   [](common_params & p, const std::string & v) {
                       // Read into a local first, so that an exception from the read leaves the
                       // earlier grammar and its type intact. The second argument passes the same
                       // size limit as for schema files.
                       std::string text        = common_read_file(v, k_arg_max_grammar_file_bytes);
                       p.sampling.grammar_type = 1;
                       p.sampling.grammar      = std::move(text);
                   }));
    add(common_arg({ "-j", "--json-schema" }, "SCHEMA",
                   "JSON schema to constrain generations (https://json-schema.org/" + schema_help_tail,
                   [](common_params & p, const std::string & v) { set_json_schema_grammar(p, v); }));
    add(common_arg({ "-jf", "--json-schema-file" }, "FILE",
                   "File containing a JSON schema to constrain generations (https://json-schema.org/" + schema_help_tail,
                   [](common_params & p, const std::string & v) {
                       // The file text goes through the same conversion as an inline schema, so
                       // both forms store the same grammar for the same text.
                       set_json_schema_grammar(p, common_read_file(v, k_arg_max_grammar_file_bytes));
                   }));
    // Can only be turned on: the option has no negative form, and no other handler here writes the
    // field.
    add(common_arg({ "-bs", "--backend-sampling" }, "enable backend sampling (experimental) (default: disabled)",
                   [](common_params & p) { p.sampling.backend_sampling = true; })
            .set_env("VOMBA_ARG_BACKEND_SAMPLING"));

    add_plain(common_arg({ "--pooling" }, "{none,mean,cls,last,rank}",
                         "pooling type for embeddings, use model default if unspecified",
                         [](common_params & p, const std::string & v) {
                             // Stores the position in this list: "none" is 0, "mean" 1 and "rank"
                             // 4. Inserting a word anywhere but at the end shifts the numbers of
                             // those after it, which readers of p.pooling would then misinterpret.
                             p.pooling = word_index(v, { "none", "mean", "cls", "last", "rank" });
                         })
                  .set_env("VOMBA_ARG_POOLING")
                  .set_examples({ VOMBA_EXAMPLE_EMBEDDING, VOMBA_EXAMPLE_RETRIEVAL, VOMBA_EXAMPLE_SERVER,
                                  VOMBA_EXAMPLE_DEBUG }));
    add_plain(common_arg({ "--attention" }, "{causal,non-causal}",
                         "attention type for embeddings, use model default if unspecified",
                         [](common_params & p, const std::string & v) {
                             // "causal" is 0 and "non-causal" 1. If the option is not used, the
                             // field keeps its initial value, which the help describes as the
                             // model's default.
                             p.attention = word_index(v, { "causal", "non-causal" });
                         })
                  .set_examples({ VOMBA_EXAMPLE_EMBEDDING }));
    add_plain(common_arg({ "--rope-scaling" }, "{none,linear,yarn}",
                         "RoPE frequency scaling method, defaults to linear unless specified by the model",
                         [](common_params & p, const std::string & v) {
                             // The same positional encoding gives 0 for "none", 1 for "linear" and
                             // 2 for "yarn".
                             p.rope_scaling = word_index(v, { "none", "linear", "yarn" });
                         })
                  .set_env("VOMBA_ARG_ROPE_SCALING_TYPE"));
    add_plain(common_arg({ "--rope-scale" }, "N", "RoPE context scaling factor, expands context by a factor of N",
                         [](common_params & p, const std::string & v) {
                             // A context factor is the inverse of a frequency factor: 4 stores
                             // 0.25, the same as --rope-freq-scale 0.25. Both options write this
                             // field, so the later one wins.
                             p.rope_freq_scale = 1.0f / common_arg_parse_float(v);
                         })
                  .set_env("VOMBA_ARG_ROPE_SCALE"));
    add_plain(common_arg({ "--rope-freq-base" }, "N",
                         "RoPE base frequency, used by NTK-aware scaling (default: loaded from model)",
                         [](common_params & p, const std::string & v) { p.rope_freq_base = common_arg_parse_float(v); })
                  .set_env("VOMBA_ARG_ROPE_FREQ_BASE"));
    // Stores the factor directly, without the inversion done by --rope-scale: to expand the
    // context four times, pass 0.25 here.
    add_plain(common_arg({ "--rope-freq-scale" }, "N",
                         "RoPE frequency scaling factor, expands context by a factor of 1/N",
                         [](common_params & p, const std::string & v) { p.rope_freq_scale = common_arg_parse_float(v); })
                  .set_env("VOMBA_ARG_ROPE_FREQ_SCALE"));
    // The YaRN options up to --yarn-beta-fast each fill one field and do not select YaRN
    // themselves; that is the job of --rope-scaling.
    add_plain(common_arg({ "--yarn-orig-ctx" }, "N",
                         common_string_format("YaRN: original context size of model (default: %d = model training "
                                              "context size)",
                                              params.yarn_orig_ctx),
                         [](common_params & p, int v) { p.yarn_orig_ctx = v; })
                  .set_env("VOMBA_ARG_YARN_ORIG_CTX"));
    add_plain(common_arg({ "--yarn-ext-factor" }, "N",
                         common_string_format("YaRN: extrapolation mix factor (default: %.2f, 0.0 = full interpolation)",
                                              (double) params.yarn_ext_factor),
                         [](common_params & p, const std::string & v) { p.yarn_ext_factor = common_arg_parse_float(v); })
                  .set_env("VOMBA_ARG_YARN_EXT_FACTOR"));
    add_plain(common_arg({ "--yarn-attn-factor" }, "N",
                         common_string_format("YaRN: scale sqrt(t) or attention magnitude (default: %.2f)",
                                              (double) params.yarn_attn_factor),
                         [](common_params & p, const std::string & v) { p.yarn_attn_factor = common_arg_parse_float(v); })
                  .set_env("VOMBA_ARG_YARN_ATTN_FACTOR"));
    // Slow is paired with alpha and fast, below, with beta. Keep each name with its own field, as
    // both are plain floats and a swap would still compile.
    add_plain(common_arg({ "--yarn-beta-slow" }, "N",
                         common_string_format("YaRN: high correction dim or alpha (default: %.2f)",
                                              (double) params.yarn_beta_slow),
                         [](common_params & p, const std::string & v) { p.yarn_beta_slow = common_arg_parse_float(v); })
                  .set_env("VOMBA_ARG_YARN_BETA_SLOW"));
    add_plain(common_arg({ "--yarn-beta-fast" }, "N",
                         common_string_format("YaRN: low correction dim or beta (default: %.2f)",
                                              (double) params.yarn_beta_fast),
                         [](common_params & p, const std::string & v) { p.yarn_beta_fast = common_arg_parse_float(v); })
                  .set_env("VOMBA_ARG_YARN_BETA_FAST"));
    // Factor and width are stored independently, and no check here relates one to the other.
    add_plain(common_arg({ "-gan", "--grp-attn-n" }, "N",
                         common_string_format("group-attention factor (default: %d)", params.grp_attn_n),
                         [](common_params & p, int v) { p.grp_attn_n = v; })
                  .set_env("VOMBA_ARG_GRP_ATTN_N")
                  .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_PASSKEY }));
    add_plain(common_arg({ "-gaw", "--grp-attn-w" }, "N",
                         common_string_format("group-attention width (default: %d)", params.grp_attn_w),
                         [](common_params & p, int v) { p.grp_attn_w = v; })
                  .set_env("VOMBA_ARG_GRP_ATTN_W")
                  .set_examples({ VOMBA_EXAMPLE_COMPLETION }));
    // The field is negative and the option positive, so the value is inverted twice: once for the
    // default in the help and once in the handler. Changing only one of them would make the help
    // contradict the behaviour.
    add_plain(common_arg({ "-kvo", "--kv-offload" }, { "-nkvo", "--no-kv-offload" },
                         common_string_format("whether to enable KV cache offloading (default: %s)",
                                              common_arg_enabled_str(!params.no_kv_offload)),
                         [](common_params & p, bool v) { p.no_kv_offload = !v; })
                  .set_env("VOMBA_ARG_KV_OFFLOAD"));
    // Uses the same double inversion as KV offloading: --no-repack arrives as false and stores
    // no_repack = true.
    add_plain(common_arg({ "--repack" }, { "-nr", "--no-repack" },
                         common_string_format("whether to enable weight repacking (default: %s)",
                                              common_arg_enabled_str(!params.no_repack)),
                         [](common_params & p, bool v) { p.no_repack = !v; })
                  .set_env("VOMBA_ARG_REPACK"));
    // This one exists only in the negative form, so it sets its field directly and nothing is
    // inverted.
    add_plain(common_arg({ "--no-host" }, "bypass host buffer allowing extra buffers to be used",
                         [](common_params & p) { p.no_host = true; })
                  .set_env("VOMBA_ARG_NO_HOST"));
    // The list of allowed types is a temporary string whose buffer stays valid until this
    // expression ends, after the formatted text has been made.
    add_plain(common_arg({ "-ctk", "--cache-type-k" }, "TYPE",
                         common_string_format("KV cache data type for K\nallowed values: %s\n(default: %s)",
                                              common_get_all_kv_cache_types().c_str(),
                                              zarn_type_name(params.cache_type_k)),
                         [](common_params & p, const std::string & v) {
                             p.cache_type_k = common_arg_kv_cache_type_from_str(v);
                         })
                  .set_env("VOMBA_ARG_CACHE_TYPE_K"));
    // K and V have separate types, so setting one leaves the other at its default. Both go through
    // the same conversion function and thus accept the same names.
    add_plain(common_arg({ "-ctv", "--cache-type-v" }, "TYPE",
                         common_string_format("KV cache data type for V\nallowed values: %s\n(default: %s)",
                                              common_get_all_kv_cache_types().c_str(),
                                              zarn_type_name(params.cache_type_v)),
                         [](common_params & p, const std::string & v) {
                             p.cache_type_v = common_arg_kv_cache_type_from_str(v);
                         })
                  .set_env("VOMBA_ARG_CACHE_TYPE_V"));

    // Shared by the scoring options from here to the end of the function. The array behind an
    // initializer_list declared this way lives as long as ppl itself, so it can be passed
    // repeatedly below.
    const std::initializer_list<enum vomba_example> ppl = { VOMBA_EXAMPLE_PERPLEXITY };
    // Only selects the score. The data comes from -f, whose handler puts the file's text in
    // p.prompt and its name in p.file.
    add_plain(common_arg({ "--hellaswag" }, "compute HellaSwag score over random tasks from datafile supplied with -f",
                         [](common_params & p) { p.hellaswag = true; })
                  .set_examples(ppl));
    // The count is 64 bits wide but arrives as an int, so INT_MAX is the largest that can be
    // given. The cast in the help matches %llu on platforms where uint64_t is a different type
    // from unsigned long long.
    add_plain(common_arg({ "--hellaswag-tasks" }, "N",
                         common_string_format("number of tasks to use when computing the HellaSwag score (default: "
                                              "%llu)",
                                              (unsigned long long) params.hellaswag_tasks),
                         [](common_params & p, int v) { p.hellaswag_tasks = (uint64_t) (int64_t) v; })
                  .set_examples(ppl));
    // The score flags are independent: setting this one does not clear hellaswag or the others,
    // and each has its own task count.
    add_plain(common_arg({ "--winogrande" }, "compute Winogrande score over random tasks from datafile supplied with -f",
                         [](common_params & p) { p.winogrande = true; })
                  .set_examples(ppl));
    add_plain(common_arg({ "--winogrande-tasks" }, "N",
                         common_string_format("number of tasks to use when computing the Winogrande score (default: "
                                              "%llu)",
                                              (unsigned long long) params.winogrande_tasks),
                         [](common_params & p, int v) { p.winogrande_tasks = (uint64_t) (int64_t) v; })
                  .set_examples(ppl));
    add_plain(common_arg({ "--multiple-choice" },
                         "compute multiple choice score over random tasks from datafile supplied with -f",
                         [](common_params & p) { p.multiple_choice = true; })
                  .set_examples(ppl));
    // Setting a task count does not request the score itself; the flag above has to be given as
    // well.
    add_plain(common_arg({ "--multiple-choice-tasks" }, "N",
                         common_string_format("number of tasks to use when computing the multiple choice score "
                                              "(default: %llu)",
                                              (unsigned long long) params.multiple_choice_tasks),
                         [](common_params & p, int v) { p.multiple_choice_tasks = (uint64_t) (int64_t) v; })
                  .set_examples(ppl));
    // Takes no value: it sets the flag only, and the help names the separate option that supplies
    // the logits.
    add_plain(common_arg({ "--kl-divergence" },
                         "computes KL-divergence to logits provided via --kl-divergence-base",
                         [](common_params & p) { p.kl_divergence = true; })
                  .set_examples(ppl));
}
