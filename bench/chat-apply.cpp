// Latency of rendering a chat request: common_chat_templates_apply (template analysis and generated
// parser) for 2 messages and for 50 messages with 20 tools, through a ChatML-style template and a
// think-tag template with tool calls, against the pure-content builder on the same inputs. Then the
// same with the analysis made once per template, reported only when its output is byte-identical.

#include "bench-common.h"

#include "chat-auto-parser.h"
#include "chat.h"
#include "log.h"

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

using json = nlohmann::ordered_json;

// Each template is parsed once, and its handle serves both input sizes. For each size, make_inputs
// builds one request, time_runs measures the full apply and then the pure-content apply, and the
// pure-content median becomes the baseline of both printed ratios. A prebuilt analysis is then
// tried on the same request: signature compares its output with a normal apply, and only a match
// leads to the third timing. Prompt sizes from the timed calls accumulate in one counter handed to
// bench_keep, so the rendering work has a used result.
static const char * k_chatml_tpl =
    "{%- for m in messages -%}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{%- endfor -%}"
    "{%- if add_generation_prompt -%}<|im_start|>assistant\n{%- endif -%}";

// Unlike the ChatML template, this one reads tools, reasoning_content and tool_calls, and its
// generation prompt ends inside an open think tag. make_inputs fills only the tools, so the
// reasoning and tool-call branches matter to the template analysis rather than to the messages
// rendered here.
static const char * k_think_tpl =
    "{%- if tools -%}<|im_start|>system\n{%- for t in tools %}{{ t | tojson }}\n{% endfor -%}<|im_end|>\n{%- endif -%}"
    "{%- for m in messages -%}<|im_start|>{{ m.role }}\n"
    "{%- if m.reasoning_content -%}<think>\n{{ m.reasoning_content }}\n</think>\n\n{%- endif -%}"
    "{%- if m.content -%}{{ m.content }}{%- endif -%}"
    "{%- if m.tool_calls -%}{%- for tc in m.tool_calls -%}"
    "<tool_call>\n{\"name\": \"{{ tc.function.name }}\", \"arguments\": {{ tc.function.arguments | tojson }}}\n</tool_call>"
    "{%- endfor -%}{%- endif -%}<|im_end|>\n{%- endfor -%}"
    "{%- if add_generation_prompt -%}<|im_start|>assistant\n<think>\n{%- endif -%}";

// Builds a deterministic request, so every run and both builders see the same text. n_msgs must be
// at least 1, because back() is read unconditionally; n_tools may be 0, which leaves the tool list
// empty.
static common_chat_templates_inputs make_inputs(int n_msgs, int n_tools) {
    common_chat_templates_inputs in;
    for (int i = 0; i < n_msgs; i++) {
        common_chat_msg m;
        m.role    = i % 2 ? "assistant" : "user";
        m.content = std::string(200, (char) ('a' + i % 26));
        in.messages.push_back(m);
    }
    // Roles alternate from user, so an even count would end on an assistant turn. The last one is
    // turned into a user turn: 2 messages become user, user, and of 50 the last two are both user.
    if (in.messages.back().role == "assistant") {
        in.messages.back().role = "user";
    }
    for (int i = 0; i < n_tools; i++) {
        common_chat_tool t;
        t.name        = "tool_" + std::to_string(i);
        t.description = "Tool number " + std::to_string(i);
        t.parameters  = R"({"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"}},"required":["city"]})";
        in.tools.push_back(t);
    }
    in.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    return in;
}

struct percentiles {
    double p50;
    double p99;
};

// Runs fn untimed warmup times, then times each of repeats calls separately, in milliseconds.
// repeats must be at least 1: with no samples, t.size() - 1 wraps around and the indexing below
// reads past the end.
template <typename F> static percentiles time_runs(F && fn, int warmup, int repeats) {
    for (int i = 0; i < warmup; i++) {
        fn();
    }
    std::vector<double> t;
    for (int i = 0; i < repeats; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    // With so few samples p99 is simply the slowest run: 50 samples give 49.5, truncated to index
    // 49, and 3 give 2.97, truncated to index 2.
    const size_t i99 = std::min(t.size() - 1, (size_t) (0.99 * (double) t.size()));
    return { t[t.size() / 2], t[i99] };
}

// Flattens the compared fields into one string. The separator stops text from shifting between
// neighbours unnoticed, as "ab" + "c" and "a" + "bc" would. Triggers count by value only, and a
// field not added here can differ without being detected.
static std::string signature(const common_chat_params & p) {
    std::string s = p.prompt + "\x1f" + p.generation_prompt + "\x1f" + p.grammar + "\x1f" + p.parser + "\x1f" +
                    std::to_string(p.grammar_lazy);
    for (const auto & t : p.grammar_triggers) s += "\x1f" + t.value;
    for (const auto & t : p.preserved_tokens) s += "\x1f" + t;
    return s;
}

int main(int argc, char ** argv) {
    const bench_options opt = bench_parse_args(argc, argv);
    bench_print_header("chat-apply", opt);
    common_log_set_verbosity_thold(LOG_LEVEL_ERROR); // the forced pure-content builder warns on every call
    const int warmup  = opt.quick ? 1 : 3;
    const int repeats = opt.quick ? 3 : 50;

    struct tpl_case {
        const char * name;
        const char * src;
    };
    struct size_case {
        const char * name;
        int          n_msgs;
        int          n_tools;
    };
    const tpl_case  tpls[]  = { { "chatml", k_chatml_tpl }, { "think-tag", k_think_tpl } };
    const size_case sizes[] = { { "2 msgs", 2, 0 }, { "50 msgs 20 tools", 50, 20 } };

    for (const auto & tc : tpls) {
        common_chat_templates_ptr tmpls = common_chat_templates_init(nullptr, tc.src, "", "");
        for (const auto & sc : sizes) {
            common_chat_templates_inputs in   = make_inputs(sc.n_msgs, sc.n_tools);
            common_chat_templates_inputs pure = in;
            // Set on a copy, so the two timings differ in this flag alone.
            pure.force_pure_content           = true;
            size_t     keep = 0;
            const auto full = time_runs([&] { keep += common_chat_templates_apply(tmpls.get(), in).prompt.size(); },
                                        warmup, repeats);
            const auto base = time_runs([&] { keep += common_chat_templates_apply(tmpls.get(), pure).prompt.size(); },
                                        warmup, repeats);
            bench_keep(keep);
            const std::string label = std::string(tc.name) + " " + sc.name;
            printf("%-30s apply p50 %8.3f ms p99 %8.3f ms  pure-content p50 %8.3f ms p99 %8.3f ms  ratio %6.2f\n",
                   label.c_str(), full.p50, full.p99, base.p50, base.p99, full.p50 / base.p50);

            // the analysis made once per template, the rest per request
            const common_chat_template *  tmpl   = nullptr;
            autoparser::generation_params params = common_chat_templates_generation_params(tmpls.get(), in, &tmpl);
            autoparser::autoparser        analysis;
            // Runs outside any timed call, so the cached figure excludes the cost of the analysis.
            analysis.analyze_template(*tmpl);
            const bool identical = signature(autoparser::peg_generator::generate_parser(*tmpl, params, analysis)) ==
                                   signature(common_chat_templates_apply(tmpls.get(), in));
            if (!identical) {
                printf("%-30s cached analysis: output differs, not reported\n", label.c_str());
                // Moves on to the next size; the apply and pure-content line above has already
                // been printed.
                continue;
            }
            const auto cached = time_runs(
                [&] {
                    // The parameters are rebuilt inside the timed call because they depend on the
                    // request; only the analysis is reused.
                    autoparser::generation_params p = common_chat_templates_generation_params(tmpls.get(), in, &tmpl);
                    keep += autoparser::peg_generator::generate_parser(*tmpl, p, analysis).prompt.size();
                },
                warmup, repeats);
            bench_keep(keep);
            printf("%-30s cached analysis p50 %8.3f ms p99 %8.3f ms  ratio to pure-content %6.2f  (output identical)\n",
                   label.c_str(), cached.p50, cached.p99, cached.p50 / base.p50);
        }
    }
    return 0;
}
