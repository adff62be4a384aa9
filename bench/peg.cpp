// Streaming PEG parses: a reply is parsed again after every token, as chat streaming does, for replies of
// 4k, 16k and 64k characters with a content-only arena and a tool-call arena. The total of all those
// parses is reported against one parse of the final text; re-parsing from the start after each of n
// tokens costs about n/2 final parses when the parse is linear in the text.

#include "bench-common.h"

#include "peg-parser.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// reasoning, then content up to the end
common_peg_arena content_arena() {
    return common_build_peg_parser([](common_peg_parser_builder & p) {
        common_peg_parser reasoning =
            p.optional(p.literal("<think>") + p.tag("reasoning", p.until("</think>")) + p.literal("</think>"));
        return reasoning + p.tag("content", p.until_one_of({ "<|end|>" })) + p.optional(p.literal("<|end|>"));
    });
}

// content, then tool calls whose arguments are JSON objects
common_peg_arena tool_call_arena() {
    return common_build_peg_parser([](common_peg_parser_builder & p) {
        common_peg_parser call = p.tag("tool-open", p.literal("<tool_call>")) << p.literal("{\"name\": ") <<
                                 p.tag("tool-name", p.json_string()) << p.literal(",") << p.literal("\"arguments\": ") <<
                                 p.tag("tool-args", p.json()) << p.literal("}") << p.tag("tool-close", p.literal("</tool_call>"));
        return p.tag("content", p.until("<tool_call>")) + p.zero_or_more(p.space() + p.rule("tool-call", call)) +
               p.space() + p.end();
    });
}

std::string words(std::mt19937 & rng, size_t n_chars) {
    static const char * const k_words[] = { "the", "model", "writes", "a", "reply", "with", "several", "words,",
                                            "numbers", "like", "42", "and", "punctuation.", "\n", "code", "{x}" };
    std::string out;
    while (out.size() < n_chars) {
        out += k_words[rng() % std::size(k_words)];
        out += ' ';
    }
    out.resize(n_chars);
    return out;
}

std::string content_reply(size_t n_chars, std::mt19937 & rng) {
    const size_t n_think = n_chars / 4;
    std::string  text    = "<think>" + words(rng, n_think) + "</think>";
    text += words(rng, n_chars > text.size() + 7 ? n_chars - text.size() - 7 : 0);
    return text + "<|end|>";
}

std::string tool_call_reply(size_t n_chars, std::mt19937 & rng) {
    std::string text = words(rng, n_chars / 8);
    int         i    = 0;
    while (text.size() < n_chars) {
        std::string args = "{\"query\": \"" + words(rng, 40 + rng() % 200) + "\", \"limit\": " +
                           std::to_string(rng() % 1000) + ", \"exact\": " + (rng() % 2 ? "true" : "false") +
                           ", \"tags\": [\"a\", \"b\", " + std::to_string(i) + ".5e-3, null]}";
        text += "\n<tool_call>\n{\"name\": \"search_" + std::to_string(i++) + "\", \"arguments\": " + args +
                "}\n</tool_call>";
    }
    return text;
}

// Token ends: pieces of 1 to 7 bytes, about 4 on average.
std::vector<size_t> token_ends(const std::string & text, std::mt19937 & rng) {
    std::vector<size_t> ends;
    size_t              pos = 0;
    while (pos < text.size()) {
        pos = std::min(text.size(), pos + 1 + rng() % 7);
        ends.push_back(pos);
    }
    return ends;
}

size_t parse_once(const common_peg_arena & arena, const std::string & text, bool partial) {
    common_peg_parse_context ctx(text, partial ? COMMON_PEG_PARSE_FLAG_PARTIAL : 0);
    const auto               r = arena.parse(ctx);
    return r.end + ctx.ast.nodes.size() * 7 + static_cast<size_t>(r.type);
}

}  // namespace

int main(int argc, char ** argv) {
    const bench_options opt = bench_parse_args(argc, argv);
    bench_print_header("peg", opt);
    printf("streaming: the reply is parsed from the start after every token (1-7 bytes, partial flag set);\n"
           "reference: one parse of the final text. About n/2 is what a linear parse per token gives.\n");

    const std::vector<size_t> sizes = opt.quick ? std::vector<size_t>{ 1024 } : std::vector<size_t>{ 4096, 16384, 65536 };
    struct arena_case {
        const char *     name;
        common_peg_arena arena;
        std::string (*make)(size_t, std::mt19937 &);
    };
    arena_case cases[] = {
        { "content-only", content_arena(), content_reply },
        { "tool-call", tool_call_arena(), tool_call_reply },
    };
    for (arena_case & c : cases) {
        for (const size_t n_chars : sizes) {
            std::mt19937              rng(static_cast<uint32_t>(n_chars));
            const std::string         text = c.make(n_chars, rng);
            const std::vector<size_t> ends = token_ends(text, rng);
            if (parse_once(c.arena, text, false) == 0) {
                fprintf(stderr, "peg: the %s arena does not parse its reply\n", c.name);
            }
            const int    repeats = opt.quick ? 1 : (n_chars > 16384 ? 3 : 5);
            const double t_final = bench_time_median([&] { bench_keep(parse_once(c.arena, text, false)); }, 2,
                                                     opt.quick ? 3 : 21);
            const double t_stream = bench_time_median(
                [&] {
                    size_t sum = 0;
                    for (const size_t e : ends) {
                        sum += parse_once(c.arena, text.substr(0, e), true);
                    }
                    bench_keep(sum);
                },
                opt.quick ? 0 : 1, repeats);
            char label[128];
            snprintf(label, sizeof(label), "peg stream %-12s %6zu chars %5zu tokens", c.name, text.size(), ends.size());
            // value and reference in milliseconds; the goal is the linear re-parse cost, n/2 final parses
            bench_print_line(label, t_stream * 1e3, t_final * 1e3, "ms", t_stream / t_final, ends.size() / 2.0);
        }
    }
    return 0;
}
