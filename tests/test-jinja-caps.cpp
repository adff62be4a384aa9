// Capability probing of chat templates.

#include "jinja-helpers.h"

// Checks which capabilities are detected from the text of a chat template. Each template is lexed
// and parsed, the program goes to caps_get, and the resulting flags are squeezed into a string of
// digits so that one table row can state the whole outcome. The last test goes the other way: a
// choice about reasoning is written into a context as variables that templates can read.
static jinja::caps probe(const std::string & tpl) {
    jinja::lexer lx;
    auto prog = jinja::parse_from_tokens(lx.tokenize(tpl));
    return jinja::caps_get(prog);
}

// the flags in map order, as eight 0/1 digits
static std::string flags(const jinja::caps & c) {
    std::string out;
    // The digits carry no names, so an expected string holds only for this iteration order. The
    // default set, for example, reads 01011110.
    for (const auto & [name, f] : c.to_map()) {
        out += f ? '1' : '0';
    }
    return out;
}

TEST(jinja_caps, defaults_text) {
    EXPECT_EQ(jinja::caps().to_string(),
              "Caps(\n  supports_object_arguments=false\n  supports_parallel_tool_calls=true\n"
              "  supports_preserve_reasoning=false\n  supports_string_content=true\n  supports_system_role=true\n"
              "  supports_tool_calls=true\n  supports_tools=true\n  supports_typed_content=false\n)");
}

TEST(jinja_caps, probes) {
    // map order: object_arguments, parallel_tool_calls, preserve_reasoning, string_content, system_role,
    // tool_calls, tools, typed_content
    struct tc { const char * tpl; const char * want; const char * why; };
    // In the third row only the fifth digit, system_role, is set, although that template raises
    // after reading the message.
    const tc cases[] = {
        {"Hello there", "00010000", "fixed text reads nothing"},
        {"{{ raise_exception('no') }}", "00000000", "fails before reading anything"},
        {"{{ messages[0].content }}{{ raise_exception('no') }}", "00001000", "the system probe ignores failure"},
        {"{% for m in messages %}{% for p in m.content %}{{ p.text }}{% endfor %}{% endfor %}", "00001001",
         "content iterated as a list"},
        {"{% for m in messages %}{{ m.role }}{{ m.content }}{% if m.tool_calls %}{% for c in m.tool_calls %}{{ c.function.name }}{{ c.function.arguments|tojson }}{% endfor %}{% endif %}{% if m.reasoning_content %}{{ m.reasoning_content }}{% endif %}{% endfor %}{% for t in tools %}{{ t.function.name }}{% endfor %}",
         "11111110", "a full template with object arguments"},
        {"{% for m in messages %}{{ m.content }}{% if m.tool_calls %}{{ m.tool_calls[0].function.arguments }}{% endif %}{% endfor %}{% for t in tools %}{{ t.function.name }}{% endfor %}",
         "00011110", "only the first call, arguments printed whole"},
        {"{% for m in messages %}{{ m.content }}{% endfor %}{% if messages[-1].reasoning_content %}{{ messages[-1].reasoning_content }}{% endif %}",
         "00011000", "no tools read"},
    };
    for (const tc & c : cases) {
        SCOPED_TRACE(c.why);
        // The streamed operand is evaluated only when the comparison fails, so the second probe
        // costs nothing on a pass.
        EXPECT_EQ(flags(probe(c.tpl)), c.want) << probe(c.tpl).to_string();
    }
}

TEST(jinja_caps, preserve_reasoning_variables) {
    jinja::context ctx;
    jinja::caps_apply_preserve_reasoning(ctx, true);
    // The second call has to replace the values of the first, leaving preserve_thinking false and
    // its three opposites true.
    jinja::caps_apply_preserve_reasoning(ctx, false);
    EXPECT_FALSE(ctx.get_val("preserve_thinking")->as_bool());
    EXPECT_TRUE(ctx.get_val("clear_thinking")->as_bool());
    EXPECT_TRUE(ctx.get_val("truncate_history_thinking")->as_bool());
    EXPECT_TRUE(ctx.get_val("drop_thinking")->as_bool());
    // Six entries belong to the fresh context and four are the names set above; a second set of
    // entries would give 14.
    EXPECT_EQ(ctx.variables->val_obj.size(), 6u + 4u) << "one entry per name";
}
