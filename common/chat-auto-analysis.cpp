// The analyses of one template: reasoning markers, content wrapping, the tool-call format with its
// section, call, function, argument and call-id markers, and the corrections for known families.

#include "chat-auto-parser.h"
#include "chat-diff-fixtures.h"
#include "log.h"

#include <algorithm>
#include <stdexcept>

namespace autoparser {

using builder = common_peg_parser_builder;

// Only writes a debug line; the caller decides what follows, and after a failed comparison it
// returns with the fields it would have set left as they were. compare_reasoning_scope also uses
// it to report a mode it has detected, so a line from here is not always an error.
static void step_failed(const std::string & step, const char * what = "Template application failed") {
    debug_line("214", step + ": " + what);
}

// [user message, assistant] against [user message, other assistant], with the given tools.
static std::optional<compare_variants_result> compare_assistant(const common_chat_template & tmpl, const json & base_asst,
                                                                const json & variant_asst, const json & tools) {
    // Both renderings get the same user message and tools, so whatever the template prints for
    // those cancels out. In the result, output_A and diff.left belong to the base message and
    // output_B and diff.right to the variant; callers depend on that orientation.
    template_params base;
    base.messages = json::array({ probe::USER_MESSAGE, base_asst });
    base.tools    = tools;
    const json variant = json::array({ probe::USER_MESSAGE, variant_asst });
    return compare_variants(tmpl, base, [&variant](template_params & p) { p.messages = variant; });
}

// With no delimiter to stop at, this takes all the remaining text. Parsers end with it when they
// need the text before a point but do not care what follows.
static common_peg_parser rest(builder & p) {
    return p.until_one_of({});
}

// ---------------------------------------------------------------------------------------------------------------
// reasoning

analyze_reasoning::analyze_reasoning(const common_chat_template & t, bool supports_tool_calls) {
    // The order matters: compare_thinking_enabled fills only markers that
    // compare_reasoning_presence left empty, and compare_reasoning_scope comes last because it may
    // replace the mode and markers that the first two settled on.
    tmpl = &t;
    debug_line("126", "=== Starting differential analysis ===");
    debug_line("214", "Phase 1: Reasoning analysis");
    compare_reasoning_presence();
    compare_thinking_enabled();
    // The scope check renders an assistant message with a tool call, so it says something only
    // about a template that can print one.
    if (supports_tool_calls) {
        compare_reasoning_scope();
    }
}

// Renders the same answer without and with reasoning_content and reads the markers around the
// reasoning text. For an output_B holding "<think>", the reasoning, then "</think>" and the
// answer, pre becomes "<think>" and post "</think>".
void analyze_reasoning::compare_reasoning_presence() {
    json with_reasoning                = probe::assistant_text(probe::ASSISTANT_MSG);
    with_reasoning["reasoning_content"] = probe::REASONING_MSG;
    const auto cmp = compare_assistant(*tmpl, probe::assistant_text(probe::ASSISTANT_MSG), with_reasoning, json());
    if (!cmp) {
        step_failed("compare_reasoning_presence", "Template application failed, skipping reasoning detection");
        return;
    }
    // A template that ignores reasoning_content prints no reasoning on the variant side. Nothing
    // is recorded then, and the mode stays open for the next comparison.
    if (cmp->diff.right.find(probe::REASONING_MSG) == std::string::npos) {
        return;
    }
    const auto p1 = build_tagged_peg_parser([](builder & p) {
        return p.tag("pre", p.marker() + p.space()) + p.literal(probe::REASONING_MSG) +
               p.tag("post", p.space() + p.marker() + p.space()) + rest(p);
    });
    // The search runs over the whole rendering, not over diff.right, because a marker next to the
    // reasoning may have ended up in the prefix or suffix that both renderings share.
    auto r = p1.parse_anywhere_and_extract(cmp->output_B);
    if (!r.result.success()) {
        // Second try for a template that prints no marker before the reasoning. Only the closing
        // marker can be found this way, and it is optional, so a match may still yield nothing.
        const auto p2 = build_tagged_peg_parser([](builder & p) {
            return p.literal(probe::REASONING_MSG) + p.space() +
                   p.optional(p.tag("post", p.marker() + p.space()) + rest(p));
        });
        r = p2.parse_anywhere_and_extract(cmp->output_B);
        if (!r.result.success()) {
            return;
        }
    }
    const std::string pre = r.tag("pre"), post = r.tag("post");
    // A closing marker is enough for TAG_BASED, with start left empty. An opening marker alone
    // changes nothing, since the end of the reasoning would then be unknown. So after this method
    // a non-empty start implies a non-empty end.
    if (!pre.empty() && !post.empty()) {
        mode  = reasoning_mode::TAG_BASED;
        start = pre;
        end   = post;
    } else if (!post.empty()) {
        mode = reasoning_mode::TAG_BASED;
        end  = post;
    }
}

// Renders only the user message plus the generation prompt, with thinking off as output_A and on
// as output_B. Three outcomes are told apart: both sides have text of their own, only the "off"
// side has, or only the "on" side has. The markers are read from what the template puts at the end
// of the prompt.
void analyze_reasoning::compare_thinking_enabled() {
    template_params base;
    base.messages              = json::array({ probe::USER_MESSAGE });
    base.add_generation_prompt = true;
    base.enable_thinking       = false;
    const auto cmp = compare_variants(*tmpl, base, [](template_params & p) { p.enable_thinking = true; });
    if (!cmp) {
        step_failed("compare_thinking_enabled");
        return;
    }
    const std::string tl = common_chat_trim_whitespace(cmp->diff.left);
    const std::string tr = common_chat_trim_whitespace(cmp->diff.right);
    if (!tl.empty() && !tr.empty()) {
        // When both sides differ, the diff alone does not isolate what was appended. So the last
        // 64 bytes of one prompt (all of it if shorter) are looked up in the other, and the text
        // after that match is the addition. With one ending in "<assistant>" and the other in
        // "<assistant><think></think>", after is "<think></think>". The thinking-off prompt is
        // tried first as the longer one.
        const std::pair<const std::string *, const std::string *> passes[] = {
            { &cmp->output_B, &cmp->output_A },
            { &cmp->output_A, &cmp->output_B },
        };
        for (const auto & [s, o] : passes) {
            const std::string tail = s->size() > 64 ? s->substr(s->size() - 64) : *s;
            const size_t      at   = o->rfind(tail);
            if (at == std::string::npos) {
                continue;
            }
            const std::string after = o->substr(at + tail.size());
            if (after.empty() || common_chat_trim_whitespace(after).empty()) {
                continue;
            }
            const auto segs = prune_whitespace_segments(segmentize_markers(common_chat_trim_whitespace(after)));
            // Only two markers with nothing but white space between them count as an empty
            // reasoning block. Markers already known from compare_reasoning_presence are kept, and
            // just the missing ones are filled in.
            if (segs.size() == 2 && segs[0].type == segment_type::MARKER && segs[1].type == segment_type::MARKER) {
                if (start.empty()) start = segs[0].value;
                if (end.empty()) end = segs[1].value;
                mode = reasoning_mode::TAG_BASED;
                break;
            }
        }
    } else if (!tl.empty()) {
        // Only the thinking-off prompt has extra text. If it ends "<think></think>" where the
        // other ends "<think>", tl is "</think>" and the marker before it becomes start. Requiring
        // an empty end also means start is still empty here, so nothing known is overwritten.
        const std::string & out_a = cmp->output_A;
        if (out_a.size() >= tl.size() && out_a.compare(out_a.size() - tl.size(), tl.size(), tl) == 0 && end.empty()) {
            const auto segs = prune_whitespace_segments(segmentize_markers(out_a));
            if (segs.size() >= 2 && segs.back().value == tl && segs[segs.size() - 2].type == segment_type::MARKER) {
                start = segs[segs.size() - 2].value;
            }
            // The comparison above used the trimmed text, but the stored marker keeps the white
            // space of the difference. If the last segment is not exactly tl, end is still set and
            // start stays empty.
            end  = cmp->diff.left;
            mode = reasoning_mode::TAG_BASED;
        }
    } else {
        // Only the thinking-on prompt has extra text, or neither has; the tr check rules out the
        // latter. A prompt that ends with the added text opens the reasoning itself, so that text
        // is start, white space included. end may remain empty.
        const std::string & out_b = cmp->output_B;
        if (!cmp->diff.right.empty() && !tr.empty() && out_b.size() >= tr.size() &&
            out_b.compare(out_b.size() - tr.size(), tr.size(), tr) == 0 && start.empty()) {
            start = cmp->diff.right;
            mode  = reasoning_mode::TAG_BASED;
        }
    }
}

// Asks whether reasoning is printed only next to tool calls. Both messages carry the same
// reasoning; the base has a plain answer and the variant a tool call.
void analyze_reasoning::compare_reasoning_scope() {
    json with_reasoning                 = probe::assistant_text(probe::ASSISTANT_MSG);
    with_reasoning["reasoning_content"] = probe::REASONING_MSG;
    json with_call = {
        { "role", "assistant" },
        { "content", nullptr },
        { "reasoning_content", probe::REASONING_MSG },
        { "tool_calls", json::array({ build_tool_call(probe::FUN_FIRST,
                                                      { { probe::ARG_FIRST, "VVVV" }, { probe::ARG_SECOND, "XXXX" } },
                                                      probe::ID_001) }) },
    };
    const auto cmp = compare_assistant(*tmpl, with_reasoning, with_call, probe::TOOLS);
    if (!cmp) {
        step_failed("compare_reasoning_scope");
        return;
    }
    // TOOLS_ONLY needs the reasoning to be missing beside the plain answer and present beside the
    // call. In every other combination the mode found by the earlier steps stands.
    if (cmp->output_A.find(probe::REASONING_MSG) != std::string::npos ||
        cmp->output_B.find(probe::REASONING_MSG) == std::string::npos) {
        return;
    }
    mode = reasoning_mode::TOOLS_ONLY;
    step_failed("compare_reasoning_scope", "Detected TOOLS_ONLY reasoning mode");
    const auto p3 = build_tagged_peg_parser([](builder & p) {
        return p.tag("pre", p.marker() + p.space()) + p.literal(probe::REASONING_MSG) + p.space() +
               p.tag("post", p.marker() + p.space());
    });
    auto r = p3.parse_anywhere_and_extract(cmp->output_B);
    if (r.result.success()) {
        start = r.tag("pre");
        end   = r.tag("post");
        return;
    }
    // Accepts the reasoning text without an opening marker, and even without a closing one. In
    // that case end becomes empty, while start keeps whatever the earlier comparisons left there.
    const auto p4 = build_tagged_peg_parser([](builder & p) {
        return p.literal(probe::REASONING_MSG) + p.space() + p.optional(p.tag("post", p.marker() + p.space()));
    });
    r = p4.parse_anywhere_and_extract(cmp->output_B);
    if (r.result.success()) {
        end = r.tag("post");
        return;
    }
    step_failed("compare_reasoning_scope", "Unable to extract reasoning markers, falling back to reasoning = NONE");
    mode = reasoning_mode::NONE;
}

// ---------------------------------------------------------------------------------------------------------------
// content

analyze_content::analyze_content(const common_chat_template & t, const analyze_reasoning & reasoning) {
    // Compares a plain answer with a tool call and with a reasoning-only message. Each diff.left
    // is what the plain answer has and the other lacks, so it holds the answer text together with
    // any wrapping that is printed only around answers. The reasoning analysis must be complete
    // first, as its end marker is used to separate reasoning from content.
    tmpl = &t;
    debug_line("214", "Phase 2: Content analysis");
    const json plain   = probe::assistant_text(probe::ASSISTANT_MSG);
    const json tool    = probe::assistant_calls(
        json::array({ build_tool_call("test_func", { { "arg1", "value1" } }, probe::ID_001) }),
        t.caps.tool_calls_need_null_content);
    json       reason  = probe::assistant_text("");
    reason["reasoning_content"] = probe::REASONING_MSG;

    const auto t_cmp = compare_assistant(t, plain, tool, probe::TOOLS);
    const auto q_cmp = compare_assistant(t, plain, reason, probe::TOOLS);
    if (!t_cmp || !q_cmp) {
        step_failed("analyze_content");
        return;
    }
    const std::string & lt = t_cmp->diff.left;
    const std::string & lq = q_cmp->diff.left;

    bool plain_found = false;
    if (common_chat_trim_whitespace(lt) == probe::ASSISTANT_MSG) {
        // the reasoning-only rendering lacks exactly the answer text, not led by white space
        const auto p5 = build_tagged_peg_parser([&lq](builder & p) {
            return p.space() + p.literal(lq) + p.space() + p.optional(p.marker()) + p.space() + p.end();
        });
        if (p5.parse_and_extract(lq).result.success()) {
            plain_found = true;
        } else if (reasoning.mode != reasoning_mode::NONE && !reasoning.end.empty()) {
            // With reasoning enabled, a template may close the reasoning block before the answer,
            // so lq can be "</think>", a blank line and the answer. Such a closing marker belongs
            // to the reasoning and does not make the content wrapped.
            const auto p6 = build_tagged_peg_parser([&reasoning](builder & p) {
                return p.literal(reasoning.end) + p.space() + p.literal(probe::ASSISTANT_MSG);
            });
            plain_found = p6.parse_anywhere_and_extract(lq).result.success();
        }
    }
    if (!plain_found) {
        // Everything up to and including the reasoning end is dropped first; otherwise "</think>"
        // directly before the answer would be taken for the opening marker of the content.
        std::string s = lq;
        if (!reasoning.end.empty()) {
            const size_t at = s.find(reasoning.end);
            if (at != std::string::npos) {
                s = s.substr(at + reasoning.end.size());
            }
        }
        // The longer of the two differences is used, as it has more text around the answer in
        // which a marker can be found. On equal length the tool-call difference wins.
        const std::string & x  = s.size() > lt.size() ? s : lt;
        const auto          p7 = build_tagged_peg_parser([](builder & p) {
            return p.tag("pre", p.marker() + p.space()) + p.literal(probe::ASSISTANT_MSG) + p.space() +
                   p.tag("post", p.marker() + p.space()) + rest(p);
        });
        const auto r = p7.parse_anywhere_and_extract(x);
        start        = r.tag("pre");
        end          = r.tag("post");
    }
    // One marker on either side is enough to treat the content as wrapped. With neither, the mode
    // keeps its default.
    if (!start.empty() || !end.empty()) {
        mode = content_mode::ALWAYS_WRAPPED;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// tool calls: format, sections and functions

std::optional<compare_variants_result> analyze_tools::compare_calls(const json & base_calls,
                                                                    const json & variant_calls) const {
    // Both messages consist of calls only, with null content where the template needs it, so the
    // difference comes from the calls alone. The base calls end up on the left side and in
    // output_A, the variant calls on the right and in output_B.
    return compare_assistant(*tmpl, probe::assistant_calls(base_calls, tmpl->caps.tool_calls_need_null_content),
                             probe::assistant_calls(variant_calls, tmpl->caps.tool_calls_need_null_content),
                             probe::TOOLS);
}

// The steps feed each other and cannot be reordered freely. The format must be known first, as
// later steps branch on it and search for its markers. The argument values need the function's
// closer and the argument name's suffix, and the call id step compares its markers with the
// argument markers.
analyze_tools::analyze_tools(const common_chat_template & t, const jinja::caps & caps, const analyze_reasoning & reasoning) {
    tmpl = &t;
    debug_line("214", "Phase 3: Tool call analysis");
    analyze_tool_calls(reasoning, caps.supports_parallel_tool_calls);
    // No call was rendered, or its JSON could not be located. Without a format there are no
    // markers to look for, and the remaining steps would only work on defaults.
    if (format.mode == tool_format::NONE) {
        return;
    }
    if (caps.supports_parallel_tool_calls) {
        check_per_call_markers();
    }
    debug_line("214", "Phase 3a: Function call analysis");
    extract_function_markers();
    debug_line("214", "Phase 3b: Argument analysis");
    if (format.mode == tool_format::TAG_WITH_TAGGED) {
        extract_argument_name_markers();
        extract_argument_value_markers();
    }
    extract_argument_separator();
    extract_args_markers();
    debug_line("214", "Phase 3c: Call id analysis");
    extract_call_id_markers();
}

// Compares a plain answer with a call of two arguments, so diff.right is the text the template
// prints for the call. When that is empty the template shows no calls and the format stays NONE.
void analyze_tools::analyze_tool_calls(const analyze_reasoning & reasoning, bool parallel) {
    const auto cmp = compare_assistant(*tmpl, probe::assistant_text(probe::ASSISTANT_MSG),
                                       probe::assistant_calls(json::array({ probe::CALL_TWO_ARGS }),
                                                              tmpl->caps.tool_calls_need_null_content),
                                       probe::TOOLS);
    if (!cmp) {
        step_failed("analyze_tool_calls");
        return;
    }
    if (cmp->diff.right.empty()) {
        return;
    }
    analyze_tool_call_format(cmp->diff.right, probe::FUN_FIRST, probe::ARG_FIRST, reasoning, parallel);
}

// The name counts as JSON only as a quoted string behind "{" or ":". So f matches in {"name":"f"},
// and first matches in {"first":1}, but f does not match in <function=f>. As an argument name is
// found behind "{" when it is the first key, the caller passes the first argument.
static bool json_string_after_brace_or_colon(const std::string & text, const std::string & name) {
    const auto parser = build_tagged_peg_parser([&name](builder & p) {
        return p.choice({ p.literal("{"), p.literal(":") }) << p.tag("dq", p.literal("\"" + name + "\""));
    });
    return parser.parse_anywhere_and_extract(text).result.success();
}

void analyze_tools::analyze_tool_call_format(const std::string & text, const std::string & fun_name,
                                             const std::string & arg_name, const analyze_reasoning & reasoning,
                                             bool parallel) {
    if (fun_name.empty() || arg_name.empty() || text.empty()) {
        return;
    }
    const bool fun_quoted = json_string_after_brace_or_colon(text, fun_name);
    const bool arg_quoted = json_string_after_brace_or_colon(text, arg_name);
    format.mode = fun_quoted ? tool_format::JSON_NATIVE : arg_quoted ? tool_format::TAG_WITH_JSON : tool_format::TAG_WITH_TAGGED;

    // A template may print an empty reasoning block in front of the call. Its markers are cut out,
    // the first occurrence of each, so that they are not mistaken for the start of the tool
    // section.
    std::string copy = text;
    if (!reasoning.start.empty()) {
        const size_t at = copy.find(reasoning.start);
        if (at != std::string::npos) copy.erase(at, reasoning.start.size());
    }
    if (!reasoning.end.empty()) {
        const size_t at = copy.find(reasoning.end);
        if (at != std::string::npos) copy.erase(at, reasoning.end.size());
    }
    if (format.mode == tool_format::JSON_NATIVE) {
        if (!analyze_tool_call_format_json_native(copy, fun_name, arg_name)) {
            LOG_WRN("%s: the tool call names its function in JSON but holds no JSON object; tool calls are not "
                    "parsed for this template\n",
                    "analyze_tool_call_format");
            // Resetting the format puts its mode back to the default, which makes the constructor
            // stop before the marker steps.
            format = tool_format_analysis();
            return;
        }
        if (parallel) {
            analyze_json_native_parallel_calls();
        }
    } else {
        analyze_tool_call_format_non_json(copy, fun_name);
    }
    // Only the closers are trimmed on both sides. The openers keep their trailing white space,
    // which is part of what the template prints before a call.
    format.section_end  = common_chat_trim_whitespace(format.section_end);
    format.per_call_end = common_chat_trim_whitespace(format.per_call_end);
}

// Takes the text from the first "{" to the last "}" as the call object, works out which key holds
// what, and treats the text around it as section markers. Returns false, with the format
// untouched, when there is no such region. Text in the region that is not valid JSON makes
// json::parse throw.
bool analyze_tools::analyze_tool_call_format_json_native(const std::string & text, const std::string & fun_name,
                                                         const std::string & arg_name) {
    size_t       s = text.find('{');
    size_t       e = text.rfind('}');
    // a quoted name after ":" with no object around it, or braces in the wrong order
    if (s == std::string::npos || e == std::string::npos || e < s) {
        return false;
    }
    const std::string region = text.substr(s, e - s + 1);
    const json        obj    = json::parse(region);

    // The order of the tests decides. A value holding the probe's call id gives id_field, a value
    // equal to the function name gives name_field, and a value containing the argument name gives
    // args_field. Only what is left can be gen_id_field, by a key containing "id". A nested key is
    // stored as a path: prefix "a" and key "b" give "a.b".
    auto classify = [&](const std::string & prefix, const std::string & key, const json & value) {
        const std::string path = prefix.empty() ? key : prefix + "." + key;
        if (value.is_string() && value.get<std::string>().find("call0000") != std::string::npos) {
            format.id_field = path;
        } else if (value.is_string() && value.get<std::string>() == fun_name) {
            format.name_field = path;
        } else if (value.dump().find(arg_name) != std::string::npos) {
            format.args_field = path;
        } else if (key.find("id") != std::string::npos) {
            format.gen_id_field = path;
        }
    };
    if (obj.is_object()) {
        for (const auto & [key, value] : obj.items()) {
            // The call has the form {"f": {...}}: the name is itself the key, so no separate name
            // or argument field exists, and any found so far are dropped.
            if (key == fun_name) {
                format.fun_name_is_key = true;
                format.name_field.clear();
                format.args_field.clear();
                continue;
            }
            if (value.is_object() && !arg_name.empty() && value.dump().find(arg_name) == std::string::npos) {
                format.function_field = key;
                for (const auto & [k2, v2] : value.items()) {
                    classify(key, k2, v2);
                }
            }
            classify("", key, value);
        }
    }

    // Checks whether brackets directly enclose the object. In <TOOLCALL>[{...}]</TOOLCALL> the "{"
    // is at 11 and pre is "[", so s moves to 10 and the section start is <TOOLCALL> without the
    // bracket; e moves on to the "]" in the same way. The bracket is recorded in
    // tools_array_wrapped instead of in a marker.
    const auto wrap = build_tagged_peg_parser([&region](builder & p) {
        return p.tag("pre", p.literal("[") + p.space()) + p.literal(region) + p.tag("post", p.space() + p.literal("]"));
    });
    const auto w = wrap.parse_anywhere_and_extract(text);
    if (w.result.success()) {
        format.tools_array_wrapped = true;
        s -= std::min(s, w.tag("pre").size());
        e += w.tag("post").size();
    }

    // Pairs sort by position first, so parameter_order follows the order in which the template
    // prints the keys: for {"name":...,"arguments":...} it is name, then arguments. Keys with the
    // same position are ordered by their text.
    std::vector<std::pair<size_t, std::string>> order;
    for (const std::string * k : { &format.name_field, &format.args_field, &format.id_field, &format.gen_id_field }) {
        if (!k->empty()) {
            order.emplace_back(text.find(*k), *k); // npos sorts last
        }
    }
    std::sort(order.begin(), order.end());
    for (const auto & [pos, key] : order) {
        format.parameter_order.push_back(key);
    }

    // The start loses only its leading white space, so a line break between the marker and the
    // JSON stays part of it.
    format.section_start = trim_leading_whitespace(text.substr(0, s));
    format.section_end   = e + 1 < text.size() ? common_chat_trim_whitespace(text.substr(e + 1)) : "";
    if (format.tools_array_wrapped && format.section_end == "]") {
        format.section_end.clear();
    }
    return true;
}

// The variant adds a second call, so diff.right holds the text of that call. If the section opener
// turns up there again, it wraps each call and not the whole section, and both markers move to the
// per-call fields. Otherwise one section holds all the calls.
void analyze_tools::analyze_json_native_parallel_calls() {
    const auto cmp = compare_calls(json::array({ probe::CALL_TWO_ARGS }),
                                   json::array({ probe::CALL_TWO_ARGS, probe::CALL_TWO_ARGS_FUN_SECOND }));
    if (!cmp) {
        step_failed("analyze_json_native_parallel_calls");
        return;
    }
    if (!format.section_start.empty() && cmp->diff.right.find(format.section_start) != std::string::npos) {
        format.per_call_start = format.section_start;
        format.per_call_end   = format.section_end;
        format.section_start.clear();
        format.section_end.clear();
    }
}

void analyze_tools::analyze_tool_call_format_non_json(const std::string & text, const std::string & fun_name) {
    // Finds the marker that contains the function name: in <function=f> fun_pre is "<function="
    // and fun_post is ">". The lookahead after the name keeps fun_post from running on to the ">"
    // of a following tag.
    const auto p10 = build_tagged_peg_parser([&fun_name](builder & p) {
        auto angle = p.tag("fun_pre", p.literal("<") + p.until_one_of({ ">", fun_name })) + p.literal(fun_name) +
                     p.tag("fun_post", p.negative_lookahead(p.space() + p.literal("<")) + p.until(">") + p.literal(">")) +
                     p.space();
        auto square = p.tag("fun_pre", p.literal("[") + p.until_one_of({ "]", fun_name })) + p.literal(fun_name) +
                      p.tag("fun_post", p.negative_lookahead(p.space() + p.literal("[") + p.until("]") + p.literal("]"))) +
                      p.space();
        return p.tag("fun_marker", p.choice({ angle, square }));
    });
    const auto  fm     = p10.parse_anywhere_and_extract(text);
    // If the name is not inside a marker, the bare name serves as the anchor for the searches
    // below.
    std::string marker = fm.result.success() ? fm.tag("fun_marker") : fun_name;

    std::string sec_start, call_start, call_end, sec_end;
    // Looks for two markers ahead of the function, the section's and the call's, as in
    // <tool_calls><tool_call><function=f>. If there is only one, p12 below takes it as the section
    // start and the per-call markers stay empty; check_per_call_markers can move it later.
    const auto  p11 = build_tagged_peg_parser([&marker](builder & p) {
        return p.tag("sec_start", p.marker() + p.space()) + p.tag("call_start", p.marker() + p.space()) +
               p.tag("fun_pre", p.until(marker)) + p.literal(marker) + p.tag("rest", rest(p));
    });
    const auto two = p11.parse_anywhere_and_extract(text);
    if (two.result.success()) {
        sec_start  = two.tag("sec_start");
        call_start = two.tag("call_start");
        // Anchored at the end of the text, this takes the last two markers. For a tail of
        // </tool_call></tool_calls>, call_end is the first and sec_end the second. Argument
        // closers further ahead cannot match, because the end would not follow.
        const auto p13 = build_tagged_peg_parser([](builder & p) {
            return p.tag("call_end", p.marker() + p.space()) + p.tag("sec_end", p.marker() + p.space()) + p.end();
        });
        const auto tail = p13.parse_anywhere_and_extract(two.tag("rest"));
        call_end        = tail.tag("call_end");
        sec_end         = tail.tag("sec_end");
        // extract_function_markers replaces this value if it finds the opener in its own
        // comparison, and appends to it otherwise.
        function.name_prefix = fm.tag("fun_pre") + function.name_prefix;
    } else {
        const auto p12 = build_tagged_peg_parser([&marker](builder & p) {
            return p.tag("sec_start", p.marker() + p.space()) + p.literal(marker) + p.tag("rest", rest(p));
        });
        const auto one = p12.parse_anywhere_and_extract(text);
        if (one.result.success()) {
            sec_start      = one.tag("sec_start");
            const auto p14 = build_tagged_peg_parser(
                [](builder & p) { return p.tag("sec_end", p.marker() + p.space()) + p.end(); });
            sec_end = p14.parse_anywhere_and_extract(one.tag("rest")).tag("sec_end");
        }
    }
    format.per_call_start = call_start;
    format.section_start  = sec_start;
    format.per_call_end   = call_end;
    format.section_end    = sec_end;
}

// Decides between section and per-call markers by adding a second call. It runs after the format
// analysis, whose single-call sample cannot show whether a marker repeats.
void analyze_tools::check_per_call_markers() {
    const auto cmp = compare_calls(json::array({ probe::CALL_TWO_ARGS }),
                                   json::array({ probe::CALL_TWO_ARGS, probe::CALL_TWO_ARGS_FUN_SECOND }));
    if (!cmp) {
        step_failed("check_per_call_markers", "Generating double tool call comparison failed");
        return;
    }
    // The added text and the common suffix may start alike. Splitting them against each other
    // drops that shared start, so that added begins with what the second call brings, and an
    // opener there is one that is repeated per call.
    const diff_split  again = calculate_diff_split(cmp->diff.suffix, cmp->diff.right);
    const std::string added = trim_leading_whitespace(again.right);
    if (!format.section_start.empty() && added.compare(0, format.section_start.size(), format.section_start) == 0) {
        format.per_call_start = format.section_start;
        format.per_call_end   = format.section_end;
        format.section_start.clear();
        format.section_end.clear();
    }
    // A closer that occurs as often with two calls as with one closes the section. One occurrence
    // in each rendering moves it to section_end; one against two leaves it per call. A count of
    // zero proves nothing and is excluded.
    if (!format.per_call_end.empty()) {
        const size_t n_base    = count_occurrences(cmp->output_A, format.per_call_end);
        const size_t n_variant = count_occurrences(cmp->output_B, format.per_call_end);
        if (n_base != 0 && n_base == n_variant) {
            format.section_end = format.per_call_end;
            format.per_call_end.clear();
        }
    }
}

// Two calls that differ in the function name show where the name stands. Both names must lie whole
// in their differing pieces; otherwise the pieces cannot be split at the name and nothing is set.
void analyze_tools::extract_function_markers() {
    const auto cmp = compare_calls(json::array({ probe::CALL_TWO_ARGS }), json::array({ probe::CALL_TWO_ARGS_FUN_SECOND }));
    if (!cmp) {
        step_failed("extract_function_markers");
        return;
    }
    const diff_split & d = cmp->diff;
    if (d.left.find(probe::FUN_FIRST) == std::string::npos || d.right.find(probe::FUN_SECOND) == std::string::npos) {
        return;
    }
    // What stands between the last opener and the point of difference comes before the name. With
    // <tool_call> as opener and a common prefix ending in <tool_call><function=, the name prefix
    // is "<function=".
    const std::string & opener = format.per_call_start.empty() ? format.section_start : format.per_call_start;
    if (!opener.empty()) {
        const size_t at = d.prefix.rfind(opener);
        if (at != std::string::npos) {
            function.name_prefix = d.prefix.substr(at + opener.size());
        }
    }
    // The differing piece can be wider than the name. Text ahead of the name extends the prefix
    // found above, and text behind it, up to the next marker, starts the suffix; the steps below
    // continue that suffix in the common text.
    const auto p15 = build_tagged_peg_parser([](builder & p) {
        return p.tag("pre", p.until(probe::FUN_FIRST)) + p.literal(probe::FUN_FIRST) +
               p.tag("post", p.zero_or_more(p.negative_lookahead(p.marker()) + p.any()));
    });
    const auto name = p15.parse_and_extract(d.left);
    if (name.result.success()) {
        function.name_prefix += name.tag("pre");
        function.name_suffix = name.tag("post");
    }

    // The arguments are JSON, so the suffix runs through any markers up to the first "{" or "[".
    // For >{"first":...}</function> it is ">". A marker must follow the JSON, or the suffix is
    // left as it is.
    if (format.mode == tool_format::TAG_WITH_JSON) {
        const auto p16 = build_tagged_peg_parser([](builder & p) {
            return p.tag("ext", p.zero_or_more(p.choice({ p.marker(), p.negative_lookahead(p.literal("{")) +
                                                                          p.negative_lookahead(p.literal("[")) + p.any() }))) +
                   p.zero_or_more(p.negative_lookahead(p.marker()) + p.any()) + p.marker();
        });
        const auto ext = p16.parse_and_extract(d.suffix);
        if (ext.result.success()) {
            function.name_suffix += ext.tag("ext");
        }
    } else {
        const auto p17 = build_tagged_peg_parser(
            [](builder & p) { return p.tag("ext", p.zero_or_more(p.negative_lookahead(p.marker()) + p.any())); });
        const auto ext = p17.parse_and_extract(d.suffix);
        if (ext.result.success()) {
            const std::string e = ext.tag("ext");
            function.name_suffix += e;
            // The suffix ended at the next marker. Anything between there and the marker directly
            // in front of an argument name separates the function from its arguments: in
            // f<args><arg_key>first the separator is "<args>".
            const auto p18 = build_tagged_peg_parser([](builder & p) {
                auto q = p.marker() + p.space() + p.choice({ p.literal(probe::ARG_FIRST), p.literal(probe::ARG_SECOND) });
                return p.tag("sep", p.zero_or_more(p.negative_lookahead(q) + p.any())) + q;
            });
            const auto sep = p18.parse_and_extract(d.suffix.substr(std::min(e.size(), d.suffix.size())));
            if (sep.result.success()) {
                function.args_separator = common_chat_trim_whitespace(sep.tag("sep"));
            }
        }
    }

    std::string         after;
    // The per-call closer is nearer to the call and is preferred. Cutting the common text there
    // keeps the call's outer markers out of function.close; if the closer is not found, find
    // returns npos and the whole suffix is used.
    const std::string & closer = format.per_call_end.empty() ? format.section_end : format.per_call_end;
    if (!closer.empty()) {
        after = d.suffix.substr(0, d.suffix.find(closer));
    } else {
        const auto plain = compare_assistant(*tmpl,
                                             probe::assistant_calls(json::array({ probe::CALL_TWO_ARGS }),
                                                                    tmpl->caps.tool_calls_need_null_content),
                                             probe::assistant_text(probe::ASSISTANT_MSG), probe::TOOLS);
        if (plain) {
            // without the value in the call's own text there is nothing to read the closer from
            const size_t at = plain->diff.left.find("YYYY");
            after           = at == std::string::npos ? "" : plain->diff.left.substr(at + 4);
        }
    }
    if (!after.empty()) {
        if (format.mode == tool_format::TAG_WITH_JSON) {
            // With JSON arguments the function's closer follows the last closing bracket behind
            // the last value. From YYYY"}</function> the rest is "}</function>, its last bracket
            // is at 1, and close becomes </function>. When nothing follows the bracket, close
            // stays empty.
            const auto p20 = build_tagged_peg_parser([](builder & p) {
                return p.until("YYYY") + p.literal("YYYY") + p.tag("post_val", rest(p));
            });
            const auto r = p20.parse_and_extract(after);
            if (r.result.success()) {
                const std::string post = r.tag("post_val");
                const size_t      at   = post.find_last_of("}]");
                if (at != std::string::npos && at + 1 < post.size()) {
                    function.close = trim_leading_whitespace(post.substr(at + 1));
                }
            }
        } else if (format.mode == tool_format::TAG_WITH_TAGGED) {
            const auto p19 = build_tagged_peg_parser([](builder & p) {
                return p.until("YYYY") + p.literal("YYYY") + p.space() + p.marker() + p.space() + p.tag("close", rest(p));
            });
            const auto r = p19.parse_and_extract(after);
            if (r.result.success()) {
                function.close = r.tag("close");
            }
        }
    }
    function.close = trim_leading_whitespace(function.close);
}

// ---------------------------------------------------------------------------------------------------------------
// tool calls: arguments and call ids

void analyze_tools::extract_argument_name_markers() {
    // The two calls differ in both argument name and value, so the pieces start at the name or at
    // the marker around it. Both cases are handled, the wider piece first.
    const auto cmp = compare_calls(json::array({ probe::CALL_ONE_ARG_X }), json::array({ probe::CALL_OTHER_ARG_Y }));
    if (!cmp) {
        step_failed("extract_argument_name_markers");
        return;
    }
    const diff_split & d = cmp->diff;
    if (d.left.empty() || d.right.empty()) {
        return;
    }
    auto name_parser = [](const std::string & arg, const std::string & value_first) {
        return build_tagged_peg_parser([&](builder & p) {
            return p.tag("pre", p.until(arg)) + p.literal(arg) + p.tag("suffix", p.until_one_of({ "\"", value_first }));
        });
    };
    const auto n1 = name_parser(probe::ARG_FIRST, "X").parse_anywhere_and_extract(d.left);
    const auto n2 = name_parser(probe::ARG_SECOND, "Y").parse_anywhere_and_extract(d.right);
    if (n1.result.success() && n2.result.success() && !n1.tag("pre").empty() && n1.tag("pre") == n2.tag("pre") &&
        n1.tag("suffix") == n2.tag("suffix")) {
        arguments.name_prefix = n1.tag("pre");
        arguments.name_suffix = n1.tag("suffix");
        return;
    }
    // Here the pieces start at the names themselves, so the prefix has to come from the common
    // text before them: its last marker, such as <arg_key>, or the whole of it when it has none.
    if (d.left.compare(0, probe::ARG_FIRST.size(), probe::ARG_FIRST) != 0 ||
        d.right.compare(0, probe::ARG_SECOND.size(), probe::ARG_SECOND) != 0) {
        return;
    }
    const auto n3 = build_tagged_peg_parser([](builder & p) {
        return p.zero_or_more(p.negative_lookahead(last_marker_ahead(p)) + p.any()) +
               p.tag("name_prefix", last_marker_ahead(p));
    });
    const auto np         = n3.parse_and_extract(d.prefix);
    arguments.name_prefix = np.result.success() ? np.tag("name_prefix") : d.prefix;

    // The suffix may begin in the differing piece and continue in the common text, so the two are
    // joined again. It then reaches through the first marker and the white space after it, for
    // example "</arg_key>" and a line break.
    const std::string rest_text = d.left.substr(probe::ARG_FIRST.size()) + d.suffix;
    const auto        n4        = build_tagged_peg_parser([](builder & p) {
        return p.tag("suffix", p.zero_or_more(p.negative_lookahead(p.marker()) + p.any()) + p.marker() + p.space());
    });
    const auto ns = n4.parse_anywhere_and_extract(rest_text);
    if (ns.result.success()) {
        arguments.name_suffix = ns.tag("suffix");
    }
}

// Only the value differs between these calls. The difference has to be exactly the two values;
// with anything more, the text around them could not be assigned to the value markers.
void analyze_tools::extract_argument_value_markers() {
    const auto cmp = compare_calls(json::array({ probe::CALL_ONE_ARG_X }), json::array({ probe::CALL_ONE_ARG_Y }));
    if (!cmp) {
        step_failed("extract_argument_value_markers");
        return;
    }
    const diff_split & d = cmp->diff;
    if (d.left != "XXXX" || d.right != "YYYY") {
        return;
    }
    const std::string needle    = probe::ARG_FIRST + arguments.name_suffix;
    const size_t      at        = d.prefix.rfind(needle);
    const std::string candidate = at == std::string::npos ? d.prefix : d.prefix.substr(at + needle.size());
    if (!candidate.empty()) {
        const auto n5 = build_tagged_peg_parser([](builder & p) {
            return p.zero_or_more(p.negative_lookahead(last_marker_ahead(p)) + p.any()) +
                   p.tag("val_prefix", last_marker_ahead(p));
        });
        const auto r           = n5.parse_and_extract(candidate);
        arguments.value_prefix = r.result.success() ? r.tag("val_prefix") : candidate;
    }
    std::string s = d.suffix;
    for (const std::string * cut : { &function.close, &format.per_call_end, &format.section_end }) {
        if (!cut->empty()) {
            s = s.substr(0, s.find(*cut));
            break;
        }
    }
    if (!common_chat_trim_whitespace(s).empty()) {
        arguments.value_suffix = s;
    }
}

// The variant repeats the base call's argument and adds a second one, so diff.right begins with
// what the template puts between two arguments. This runs for every format, JSON included.
void analyze_tools::extract_argument_separator() {
    const auto cmp = compare_calls(json::array({ probe::CALL_ONE_ARG_X }), json::array({ probe::CALL_TWO_ARGS }));
    if (!cmp) {
        step_failed("extract_argument_separator");
        return;
    }
    if (cmp->diff.right.empty()) {
        return;
    }
    arguments.separator = until_common_prefix(cmp->diff.right, probe::ARG_FIRST, probe::ARG_SECOND);
}

void analyze_tools::extract_args_markers() {
    const auto cmp = compare_calls(json::array({ probe::CALL_NO_ARGS }), json::array({ probe::CALL_ONE_ARG_X }));
    if (!cmp) {
        step_failed("extract_args_markers");
        return;
    }
    // Only JSON_NATIVE gets argument markers here; the tagged formats have theirs from the
    // function and argument steps.
    if (format.mode != tool_format::JSON_NATIVE) {
        return;
    }
    const diff_split &  d      = cmp->diff;
    const std::string & opener = format.section_start.empty() ? format.per_call_start : format.section_start;
    const std::string & closer = format.section_end.empty() ? format.per_call_end : format.section_end;

    std::string head = d.prefix;
    if (!opener.empty()) {
        // an opener that is not there leaves the whole common head
        const size_t at = d.prefix.rfind(opener);
        if (at != std::string::npos) {
            head = d.prefix.substr(at + opener.size());
        }
    }
    // Opener and closer limit the search to the inside of the call, so section markers do not end
    // up in the argument markers. Without a closer the whole common tail is searched.
    const std::string tail = closer.empty() ? d.suffix : d.suffix.substr(0, d.suffix.find(closer));

    std::string start_c = until_common_prefix(head, "{}", "{\"first\":");
    std::string end_c   = after_common_suffix(tail, "{}", "\"XXXX\"}");
    if (start_c.empty() && end_c.empty()) {
        return;
    }
    // The text before the arguments can still hold the function name and the call id. Both are cut
    // off with everything ahead of them, since only what follows them directly introduces the
    // arguments.
    size_t at = start_c.find(probe::FUN_FIRST);
    if (at != std::string::npos) {
        start_c = start_c.substr(at + probe::FUN_FIRST.size());
    }
    at = start_c.find(probe::ID_001);
    if (at != std::string::npos) {
        start_c = start_c.substr(at + probe::ID_001.size());
    }
    arguments.start = start_c;
    arguments.end   = end_c;
}

// The two calls differ only in their id, and the position of the function name relative to that
// difference tells where the id stands. If the name is on both sides or on neither, the position
// is left unset.
void analyze_tools::extract_call_id_markers() {
    const auto cmp = compare_calls(json::array({ probe::CALL_TWO_ARGS }), json::array({ probe::CALL_TWO_ARGS_ID_999 }));
    if (!cmp) {
        step_failed("extract_call_id_markers", "Template application failed for call_id detection");
        return;
    }
    const diff_split & d = cmp->diff;
    if (d.left.empty() && d.right.empty()) {
        return;
    }
    // The characters both ids start with belong to the common prefix, not to the difference. Ids
    // ab1 and ab9 would leave "ab" at the end of d.prefix, and this stem marks where the id really
    // begins.
    size_t stem_len = 0;
    while (stem_len < probe::ID_001.size() && stem_len < probe::ID_999.size() &&
           probe::ID_001[stem_len] == probe::ID_999[stem_len]) {
        stem_len++;
    }
    const std::string stem = probe::ID_001.substr(0, stem_len);
    const size_t      n    = d.prefix.rfind(probe::FUN_FIRST);
    const size_t      m    = d.suffix.find(probe::FUN_FIRST);

    if (n != std::string::npos && m == std::string::npos) {
        // The first "{" behind the name marks the arguments. If it comes only after the id, the id
        // stands between name and arguments; if it comes before, the id follows the arguments.
        const size_t b = d.prefix.find('{', n);
        if (d.suffix.find('{') != std::string::npos && b == std::string::npos) {
            call_id.pos               = call_id_position::BETWEEN_FUNC_AND_ARGS;
            const std::string between = d.prefix.substr(n + probe::FUN_FIRST.size());
            // The lookaheads allow no other marker between the prefix and the id, so the nearest
            // marker is chosen: in f[CALL_ID]ab1[ARGS]{ it is [CALL_ID], and the suffix search
            // below finds [ARGS].
            const auto        pre     = build_tagged_peg_parser([&stem](builder & p) {
                return p.tag("prefix", p.marker()) +
                       p.zero_or_more(p.negative_lookahead(p.marker()) + p.negative_lookahead(p.literal(stem)) + p.any()) +
                       p.literal(stem);
            });
            const auto r   = pre.parse_anywhere_and_extract(between);
            call_id.prefix = r.result.success() ? r.tag("prefix") : last_marker(between);
            const auto suf = build_tagged_peg_parser([](builder & p) {
                return p.zero_or_more(p.negative_lookahead(p.marker()) + p.negative_lookahead(p.literal("{")) + p.any()) +
                       p.tag("suffix", p.marker());
            });
            const auto s = suf.parse_anywhere_and_extract(d.suffix);
            if (s.result.success()) {
                call_id.suffix = s.tag("suffix");
            }
        } else if (b != std::string::npos) {
            call_id.pos             = call_id_position::POST_ARGS;
            // The last "}" before the id ends the arguments. Only text after it is searched, so
            // marker-like text in an argument value is not taken for the id's prefix.
            const std::string args  = d.prefix.substr(b);
            const size_t      close = args.rfind('}');
            if (close != std::string::npos) {
                call_id.prefix = last_marker(args.substr(close + 1));
            }
            call_id.suffix = first_marker(d.suffix);
        }
    } else if (m != std::string::npos && n == std::string::npos) {
        // The suffix search stops at the function name, as markers behind it belong to the
        // function or its arguments.
        call_id.pos    = call_id_position::PRE_FUNC_NAME;
        call_id.prefix = last_marker(d.prefix);
        call_id.suffix = first_marker(d.suffix.substr(0, m));
    }
    // A marker next to both the id and the arguments would be found by both analyses. The
    // arguments keep it, so that it is not expected twice in one call.
    if (call_id.prefix == arguments.end) {
        call_id.prefix.clear();
    }
    if (call_id.suffix == arguments.start) {
        call_id.suffix.clear();
    }
    // The per-call closer starts with the marker already recorded as the id's suffix, so it is
    // dropped in favour of that suffix.
    if (call_id.pos != call_id_position::NONE && !call_id.suffix.empty() &&
        format.per_call_end.compare(0, call_id.suffix.size(), call_id.suffix) == 0) {
        format.per_call_end.clear();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// corrections for known families

static bool template_has(const std::string & src, const char * text) {
    return src.find(text) != std::string::npos;
}

static void patched(const char * name) {
    debug_line("214", std::string("[Patch: ") + name + "]");
}

// Reasoning between <think> and </think>, both kept as single tokens.
static void use_think_tags(autoparser & a) {
    a.reasoning.mode  = reasoning_mode::TAG_BASED;
    a.reasoning.start = "<think>";
    a.reasoning.end   = "</think>";
    a.preserved_tokens.push_back("<think>");
    a.preserved_tokens.push_back("</think>");
}

// The list is built once, on the first call, and shared after that. Patches recognise a template
// by text in its source and expect finished analyses, since some test their results and others
// adjust them. Where several match, a later one overwrites an earlier one, and an assignment to
// preserved_tokens discards the tokens added before.
const std::vector<template_patch> & template_patches() {
    static const std::vector<template_patch> patches = {
        [](const common_chat_template & t, autoparser & a) {
            // This template cuts the reasoning out of the content itself and never reads
            // reasoning_content, so the comparisons see no reasoning. Templates with <SPECIAL_12>
            // are left out because the Nemotron entry below sets its own markers.
            if (template_has(t.source, "content.split('</think>')") && !template_has(t.source, "reasoning_content") &&
                !template_has(t.source, "<SPECIAL_12>") && a.reasoning.mode == reasoning_mode::NONE) {
                patched("old Qwen/Deepseek thinking template");
                use_think_tags(a);
            }
        },
        [](const common_chat_template & t, autoparser & a) {
            if (template_has(t.source, "Write your thoughts between <think></think> and write your response between "
                              "<response></response>")) {
                patched("Granite 3.3");
                use_think_tags(a);
                a.content.mode  = content_mode::WRAPPED_WITH_REASONING;
                a.content.start = "<response>";
                a.content.end   = "</response>";
                a.preserved_tokens.push_back("<response>");
                a.preserved_tokens.push_back("</response>");
            }
        },
        [](const common_chat_template & t, autoparser & a) {
            // Applies only if the content analysis found no opening marker; one that was detected
            // is kept.
            if (template_has(t.source, "<|CHATBOT_TOKEN|>") && template_has(t.source, "<|END_OF_TURN_TOKEN|>") && a.content.start.empty()) {
                patched("Cohere Command R+");
                a.content.mode  = content_mode::ALWAYS_WRAPPED;
                a.content.start = "<|CHATBOT_TOKEN|>";
                a.content.end   = "<|END_OF_TURN_TOKEN|>";
                a.preserved_tokens.push_back("<|CHATBOT_TOKEN|>");
                a.preserved_tokens.push_back("<|END_OF_TURN_TOKEN|>");
                a.user_msg_start = "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>";
            }
        },
        [](const common_chat_template & t, autoparser & a) {
            if (template_has(t.source, "set has_code_interpreter = tools | selectattr(\"type\", \"equalto\", "
                              "\"code_interpreter\") | list | length > 0")) {
                patched("Functionary 3.1");
                a.content.mode = content_mode::PLAIN;
                a.content.end.clear();
                // The per-call start set below already contains "<function=", so a name prefix
                // found by the analysis would ask for that text a second time.
                a.tools.function.name_prefix.clear();
                a.tools.format.section_start.clear();
                a.tools.format.section_end.clear();
                a.tools.format.per_call_start = "<function=";
                a.tools.format.per_call_end   = "</function>";
                a.tools.function.close.clear();
                a.preserved_tokens = { "<|eot_id|>", "<|eom_id|>", "<function=", ">", "</function>" };
            }
        },
        [](const common_chat_template & t, autoparser & a) {
            if (template_has(t.source, "{{'<\xEF\xBD\x9C" "Assistant\xEF\xBD\x9C><\xEF\xBD\x9Ctool\xE2\x96\x81" "calls\xE2\x96\x81"
                              "begin\xEF\xBD\x9C><\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "begin\xEF\xBD\x9C>' + "
                              "tool['type'] + '<\xEF\xBD\x9Ctool\xE2\x96\x81sep\xEF\xBD\x9C>'")) {
                patched("DeepSeek-R1-Distill-Qwen");
                // The literals are split behind an escape because a hex escape takes in every hex
                // digit that follows: without the split, the c of "calls" or the b of "begin"
                // would be read as part of the escape.
                a.tools.format.section_start  = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "calls\xE2\x96\x81" "begin\xEF\xBD\x9C>";
                a.tools.format.section_end    = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "calls\xE2\x96\x81" "end\xEF\xBD\x9C>";
                // The template prints the tool type between marker and separator. The word
                // function therefore belongs to the per-call start, and the separator becomes the
                // name prefix.
                a.tools.format.per_call_start = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "begin\xEF\xBD\x9C>function";
                a.tools.function.name_prefix  = "<\xEF\xBD\x9Ctool\xE2\x96\x81sep\xEF\xBD\x9C>";
                a.tools.format.per_call_end   = "<\xEF\xBD\x9Ctool\xE2\x96\x81" "call\xE2\x96\x81" "end\xEF\xBD\x9C>";
                a.tools.function.close        = "```";
            }
        },
        [](const common_chat_template & t, autoparser & a) {
            if (template_has(t.source, "<SPECIAL_10>") && template_has(t.source, "<SPECIAL_11>") && template_has(t.source, "<SPECIAL_12>") &&
                template_has(t.source, "<TOOL_RESPONSE>")) {
                patched("Nemotron Nano v2");
                auto & f = a.tools.format;
                // The format is forced even if the analysis ended with NONE. The brackets around
                // the calls are covered by tools_array_wrapped and so do not appear in the
                // markers; the key names stay as the analysis left them.
                f.mode   = tool_format::JSON_NATIVE;
                f.section_start.clear();
                f.section_end.clear();
                f.per_call_start      = "<TOOLCALL>";
                f.per_call_end        = "</TOOLCALL>";
                f.tools_array_wrapped = true;
                a.content.mode        = content_mode::PLAIN;
                a.content.start.clear();
                a.content.end.clear();
                a.reasoning.mode      = reasoning_mode::TAG_BASED;
                a.reasoning.start     = "<think>\n";
                a.reasoning.end       = "</think>";
                a.assistant_msg_start = "<SPECIAL_11>Assistant";
                a.user_msg_start      = "<SPECIAL_11>User";
                a.preserved_tokens    = { "<SPECIAL_12>", "</think>", "<TOOLCALL>", "</TOOLCALL>" };
            }
        },
        [](const common_chat_template & t, autoparser & a) {
            if (template_has(t.source, "{%- set system_prompt = '<|start_header_id|>' + 'system' + '<|end_header_id|>\\n\\n' + "
                              "message['content'] | trim + '\\n' + system_prompt_suffix + '<|eot_id|>' -%}")) {
                patched("Fireworks v2");
                // Only the message start markers are supplied here; the reasoning, content and
                // tool results stand as analysed. The next two entries work the same way.
                a.assistant_msg_start = "<|start_header_id|>assistant<|end_header_id|>";
                a.user_msg_start      = "<|start_header_id|>user<|end_header_id|>";
            }
        },
        [](const common_chat_template & t, autoparser & a) {
            if (template_has(t.source, "<|begin|>assistant<|think|><|end|>")) {
                patched("Solar Open");
                a.assistant_msg_start = "<|begin|>assistant";
            }
        },
        [](const common_chat_template & t, autoparser & a) {
            if (template_has(t.source, "if not loop.last and '[BEGIN FINAL RESPONSE]' in asst_text")) {
                patched("Apriel 1.6");
                a.user_msg_start      = "<|begin_user|>";
                a.assistant_msg_start = "<|begin_assistant|>";
            }
        },
        [](const common_chat_template & t, autoparser & a) {
            if (template_has(t.source, "Respond in the format {\"name\": function name") && template_has(t.source, "Do not use variables.")) {
                patched("JSON name/parameters tool instruction");
                // Both phrases have to be present, so a template that merely shows a similar JSON
                // format is not affected. Only this flag changes; the detected markers remain.
                a.tools.format.name_parameters_instruction = true;
            }
        },
        [](const common_chat_template & t, autoparser & a) {
            if (template_has(t.source, "laguna_glm_thinking")) {
                patched("Laguna");
                // Trims the markers the analyses found, so they match whether or not white space
                // surrounds them, and records this in markers_trimmed. Run before the analyses, it
                // would have nothing to trim.
                for (std::string * s : { &a.reasoning.start, &a.reasoning.end, &a.tools.arguments.value_prefix,
                                         &a.tools.arguments.value_suffix, &a.tools.arguments.separator }) {
                    *s = common_chat_trim_whitespace(*s);
                }
                a.tools.arguments.markers_trimmed = true;
                a.additional_stops.push_back("</assistant>");
            }
        },
    };
    return patches;
}

} // namespace autoparser
