// libFuzzer target: the input is a template; it is tokenized, parsed, rendered with a small chat context
// and probed for capabilities. Every failure must be an exception; nothing may crash, hang or leak
// memory past the engine's limits.

#include "jinja/jinja.h"

#include <stddef.h>
#include <stdint.h>

#include <string>

static const char * k_context = R"({
  "messages": [
    {"role": "system", "content": "sys"},
    {"role": "user", "content": [{"type": "text", "text": "hi"}]},
    {"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "type": "function",
      "function": {"name": "f", "arguments": {"a": [1, 2.5, null, "x"]}}}]},
    {"role": "tool", "content": "r", "tool_call_id": "c1"}
  ],
  "tools": [{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}],
  "bos_token": "<s>", "eos_token": "</s>", "add_generation_prompt": true, "n": 18446744073709551615
})";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string src((const char *) data, size);
    static const nlohmann::ordered_json globals = nlohmann::ordered_json::parse(k_context);
    try {
        jinja::lexer   lx;
        auto           lexed = lx.tokenize(src);
        jinja::program prog  = jinja::parse_from_tokens(lexed);
        try {
            jinja::context ctx(lexed.source);
            ctx.limits->max_operations = 200000; // keeps each input fast
            jinja::global_from_json(ctx, globals, true);
            jinja::runtime rt(ctx);
            rt.gather_string_parts(rt.execute(prog));
        } catch (const std::exception &) {
        }
        if (size < 2048) {
            jinja::caps_get(prog);
        }
    } catch (const std::exception &) {
    }
    return 0;
}
