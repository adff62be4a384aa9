// Rendering time against the number of messages: 500 and 2,000 messages of 1 KB through a template that
// accumulates the prompt in a namespace and one that renders each message through a macro. The ratio
// of the two times is compared with 4.0, what a renderer linear in its input takes.

#include "bench-common.h"

#include "jinja/jinja.h"

#include <stdio.h>

#include <string>

static const char * k_namespace_tpl =
    "{%- set ns = namespace(prompt='') -%}"
    "{%- for m in messages -%}"
    "{%- set ns.prompt = ns.prompt ~ '<|' ~ m.role ~ '|>\\n' ~ m.content | trim ~ '<|end|>\\n' -%}"
    "{%- endfor -%}"
    "{{ ns.prompt }}{% if add_generation_prompt %}<|assistant|>\\n{% endif %}";

static const char * k_macro_tpl =
    "{%- macro render(m, idx) -%}"
    "<|{{ m.role }}|>{% if idx == 0 %}[first]{% endif %}\\n{{ m.content | trim }}<|end|>\\n"
    "{%- endmacro -%}"
    "{%- for m in messages -%}{{ render(m, loop.index0) }}{%- endfor -%}"
    "{% if add_generation_prompt %}<|assistant|>\\n{% endif %}";

static nlohmann::ordered_json make_context(int n_messages) {
    nlohmann::ordered_json msgs = nlohmann::ordered_json::array();
    std::string text;
    for (int i = 0; i < 1024; ++i) {
        text += (char) ('a' + i % 26);
    }
    for (int i = 0; i < n_messages; ++i) {
        msgs.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", text}});
    }
    return {{"messages", msgs}, {"add_generation_prompt", true}};
}

static size_t render(const jinja::program & prog, const std::string & source, const nlohmann::ordered_json & globals) {
    jinja::context ctx(source);
    jinja::global_from_json(ctx, globals, true);
    jinja::runtime rt(ctx);
    return rt.gather_string_parts(rt.execute(prog))->val_str.length();
}

int main(int argc, char ** argv) {
    const bench_options opt = bench_parse_args(argc, argv);
    bench_print_header("template", opt);

    const int n_small = opt.quick ? 50 : 500;
    const int n_large = opt.quick ? 200 : 2000;
    const int repeats = opt.quick ? 2 : 5;
    const auto small  = make_context(n_small);
    const auto large  = make_context(n_large);

    struct tc { const char * name; const char * tpl; };
    const tc cases[] = {{"namespace-accumulate", k_namespace_tpl}, {"macro-per-message", k_macro_tpl}};
    for (const tc & c : cases) {
        jinja::lexer   lx;
        auto           lexed = lx.tokenize(c.tpl);
        jinja::program prog  = jinja::parse_from_tokens(lexed);
        size_t out = 0;
        const double t_small = bench_time_median([&] { out += render(prog, lexed.source, small); }, 1, repeats);
        const double t_large = bench_time_median([&] { out += render(prog, lexed.source, large); }, 1, repeats);
        bench_keep((uint64_t) out);
        char label[128];
        snprintf(label, sizeof(label), "template %s messages=%d/%d of 1 KB", c.name, n_small, n_large);
        // ratio of the times for four times the messages; a linear renderer gives 4.0
        bench_print_line(label, t_large * 1e3, t_small * 1e3, "ms", t_large / t_small, (double) n_large / n_small);
    }
    return 0;
}
