// The model's chat templates: parsing and probing them once at load, and the services around them.

#include "chat.h"
#include "chat-auto-parser.h"
#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"
#include "log.h"

#include <exception>
#include <stdexcept>

// Stands in when a model brings no template.
static const char * k_chatml_template =
    "{%- for message in messages -%}\n"
    "  {{- '<|im_start|>' + message.role + '\n' + message.content + '<|im_end|>\n' -}}\n"
    "{%- endfor -%}\n"
    "{%- if add_generation_prompt -%}\n"
    "  {{- '<|im_start|>assistant\n' -}}\n"
    "{%- endif -%}";

static jinja::lexer_result lex_source(const std::string & src) {
    jinja::lexer lx;
    return lx.tokenize(src);
}

// The steps depend on each other: the parser needs the tokens, and the capability probes need the
// parsed program. The source is taken from the lexer's result instead of src, so that program and
// source stay a pair for the runtime, whose context is built from this source. A syntax error
// leaves as an exception.
common_chat_template::common_chat_template(const std::string & src, const std::string & bos,
                                           const std::string & eos) :
    bos_token(bos),
    eos_token(eos) {
    jinja::lexer_result lexed = lex_source(src);
    program                   = jinja::parse_from_tokens(lexed);
    source                    = lexed.source;
    caps                      = jinja::caps_get(program);
}

void common_chat_templates_free(common_chat_templates * tmpls) {
    if (!tmpls) {
        return;
    }
    tmpls->template_tool_use.reset();
    tmpls->template_default.reset();
    delete tmpls;
}

// Gives the text of a special token, or an empty string for id -1, which stands for a token the
// vocabulary lacks. The warning comes only if one of the two sources mentions var: a template that
// never writes bos_token loses nothing when there is none.
static std::string token_text(const vomba_vocab * vocab, vomba_token id, const char * what, const std::string & src_a,
                              const std::string & src_b, const char * var) {
    if (id != -1) {
        return common_token_to_piece(vocab, id, true);
    }
    if (src_a.find(var) != std::string::npos || src_b.find(var) != std::string::npos) {
        LOG_WRN("common_chat_templates_init: warning: vocab does not have a %s token, jinja template won't work as "
                "intended.\n",
                what);
    }
    return "";
}

// The output-format analysis of a template no family handles, with a parser for plain chat built from it:
// both once here instead of per request. A template they fail on serves plain chat; nothing in a
// template ends the process.
static void analyse_template(common_chat_template & tmpl, const char * name) {
    if (common_chat_is_specialized_template(tmpl.source)) {
        return;
    }
    // Set before the attempt, so that analysed with a null analysis records a failure;
    // generic_builder reads that pair as plain chat and does not try again.
    tmpl.analysed = true;
    try {
        auto analysis = std::make_shared<autoparser::autoparser>();
        analysis->analyze_template(tmpl);
        // The parser itself is dropped: building it here only proves that it can be built, and an
        // exception keeps the analysis from being stored below.
        analysis->build_parser(autoparser::generation_params(), "");
        tmpl.analysis = std::move(analysis);
    } catch (const std::exception & e) {
        LOG_WRN("%s: the %s chat template's output format could not be analysed (%s): it serves plain chat, "
                "without tool calls or reasoning\n", "common_chat_templates_init", name, e.what());
    }
}

// Swaps the opening tag of a condition for one that is false, so its endif still closes a block
// and the branch is not rendered. test must match the template's text exactly, or nothing changes.
static void replace_test(std::string & src, const std::string & test) {
    common_string_replace_all(src, test, "{%- if false %}");
}

common_chat_templates_ptr common_chat_templates_init(const vomba_model * model, const std::string & chat_template_override,
                                                     const std::string & bos_token_override,
                                                     const std::string & eos_token_override) {
    std::string default_src;
    std::string tool_use_src;
    bool        explicit_template = !chat_template_override.empty();
    if (!chat_template_override.empty()) {
        default_src = chat_template_override;
    } else {
        // With no override the model is the one source of templates, so it may not be null here. A
        // template found under either name counts as explicit; the fallback for a model without
        // one does not.
        ZARN_ASSERT(model != nullptr);
        if (const char * t = vomba_model_chat_template(model, nullptr)) {
            default_src       = t;
            explicit_template = true;
        }
        if (const char * t = vomba_model_chat_template(model, "tool_use")) {
            tool_use_src      = t;
            explicit_template = true;
        }
    }
    // A model with only a tool_use template uses it for plain chat too. An override of "chatml"
    // gets the built-in text, since tool_use_src is filled only in the branch without an override.
    if (default_src.empty() || default_src == "chatml") {
        default_src = !tool_use_src.empty() ? tool_use_src : k_chatml_template;
    }
    if (default_src.find("<|channel|>") != std::string::npos &&
        default_src.find("in message.content or") != std::string::npos) {
        replace_test(default_src, "{%- if \"<|channel|>analysis<|message|>\" in message.content or "
                                  "\"<|channel|>final<|message|>\" in message.content %}");
    }
    if (default_src.find("[TOOL_CALLS]") != std::string::npos &&
        default_src.find("if (message['content'] is none or") != std::string::npos) {
        replace_test(default_src,
                     "{%- if (message['content'] is none or message['content'] == '' or message['content']|length == 0) "
                     "and (message['tool_calls'] is not defined or message['tool_calls'] is none or "
                     "message['tool_calls']|length == 0) %}");
    }

    std::string bos = bos_token_override;
    std::string eos = eos_token_override;
    common_chat_templates_ptr tmpls(new common_chat_templates());
    if (model) {
        const vomba_vocab * vocab = vomba_model_get_vocab(model);
        // With a model the vocabulary decides both texts, even if it yields an empty one; the
        // override texts hold only when model is null.
        bos = token_text(vocab, vomba_vocab_bos(vocab), "BOS", default_src, tool_use_src, "bos_token");
        eos = token_text(vocab, vomba_vocab_eos(vocab), "EOS", default_src, tool_use_src, "eos_token");
        tmpls->add_bos = vomba_vocab_get_add_bos(vocab);
        tmpls->add_eos = vomba_vocab_get_add_eos(vocab);
    }
    tmpls->has_explicit_template = explicit_template;

    // one operation budget for all of the probing: a slow template costs it once
    jinja::budget_scope budget;
    try {
        tmpls->template_default = std::make_unique<common_chat_template>(default_src, bos, eos);
    } catch (const std::exception & e) {
        LOG_ERR("%s: error: %s\n", "common_chat_templates_init", e.what());
        LOG_ERR("%s: failed to initialize chat template\n", "common_chat_templates_init");
        LOG_ERR("%s: please consider disabling jinja via --no-jinja, or using another chat template\n",
                "common_chat_templates_init");
        // The default template is required, so its failure ends the loading. The exception carries
        // no text of its own: the reason is in the log lines above.
        throw std::exception();
    }
    if (!tool_use_src.empty()) {
        // The tool_use template is optional: when it fails, the pointer stays null and requests
        // with tools fall back to the default template.
        try {
            tmpls->template_tool_use = std::make_unique<common_chat_template>(tool_use_src, bos, eos);
        } catch (const std::exception & e) {
            LOG_ERR("%s: failed to parse tool use chat template (ignoring it): %s\n", "common_chat_templates_init",
                    e.what());
        }
    }
    analyse_template(*tmpls->template_default, "default");
    if (tmpls->template_tool_use) {
        analyse_template(*tmpls->template_tool_use, "tool_use");
    }
    if (budget.exhausted()) {
        LOG_WRN("%s: the chat template ran out of its operation budget while being probed: it is used without the "
                "capabilities and output format the probes would have found\n", "common_chat_templates_init");
        // What was found on an exhausted budget may be incomplete, so it is dropped. analysed
        // stays true, which sends later requests to plain chat instead of a new analysis; the list
        // holds a null when there is no tool_use template.
        for (common_chat_template * t : { tmpls->template_default.get(), tmpls->template_tool_use.get() }) {
            if (t && t->analysed) {
                t->analysis.reset();
            }
        }
    }
    return tmpls;
}

bool common_chat_templates_was_explicit(const common_chat_templates * tmpls) {
    return tmpls->has_explicit_template;
}

std::string common_chat_templates_source(const common_chat_templates * tmpls, const std::string & variant) {
    if (variant.empty()) {
        return tmpls->template_default->source;
    }
    // A missing tool_use template gives an empty string, which lets a caller notice its absence;
    // an unknown variant name gives the default source.
    if (variant == "tool_use") {
        return tmpls->template_tool_use ? tmpls->template_tool_use->source : "";
    }
    LOG_DBG("%s: unknown template variant: %s\n", "common_chat_templates_source", variant.c_str());
    return tmpls->template_default->source;
}

std::map<std::string, bool> common_chat_templates_get_caps(const common_chat_templates * chat_templates) {
    ZARN_ASSERT(chat_templates != nullptr);
    ZARN_ASSERT(chat_templates->template_default != nullptr);
    const auto & t = chat_templates->template_tool_use ? chat_templates->template_tool_use : chat_templates->template_default;
    return t->caps.to_map();
}

bool common_chat_is_lfm2_template(const std::string & source) {
    return source.find("<|tool_list_start|>") != std::string::npos &&
           source.find("<|tool_list_end|>") != std::string::npos;
}

common_chat_prompt_preset common_chat_get_asr_prompt(const common_chat_templates * tmpls) {
    // A null tmpls takes the general answer. The two answers fill opposite fields of the preset,
    // so a caller has to honour both and expect either to be empty.
    if (tmpls && common_chat_is_lfm2_template(tmpls->template_default->source)) {
        return { "Perform ASR.", "" };
    }
    return { "", "Transcribe audio to text" };
}
