#pragma once

// Rendering helpers of the template engine tests.

#include "jinja/jinja.h"

#include <string>

// Renders tpl with the members of the JSON object ctx_json as globals; errors give "ERR:" + message.
inline std::string jinja_render(const std::string & tpl, const std::string & ctx_json = "{}", bool mark_input = false) {
    try {
        jinja::lexer   lx;
        auto           lexed = lx.tokenize(tpl);
        jinja::program prog  = jinja::parse_from_tokens(lexed);
        jinja::context ctx(lexed.source);
        jinja::global_from_json(ctx, nlohmann::ordered_json::parse(ctx_json), mark_input);
        jinja::runtime rt(ctx);
        return rt.gather_string_parts(rt.execute(prog))->val_str.str();
    } catch (const std::exception & e) {
        return std::string("ERR:") + e.what();
    }
}

// The last line of an error message ("Error: ..." for wrapped runtime errors), without "Error: ".
inline std::string jinja_error_tail(const std::string & rendered) {
    const size_t nl = rendered.rfind('\n');
    std::string last = nl == std::string::npos ? rendered.substr(4) : rendered.substr(nl + 1);
    if (last.rfind("Error: ", 0) == 0) {
        last = last.substr(7);
    }
    return last;
}

#include <gtest/gtest.h>

// One rendering and its expected output; an expected text beginning "ERR:" names the error's last line.
struct jinja_case {
    const char * tpl;
    const char * ctx;
    const char * want;
    const char * why;
};

template <size_t N> void jinja_check_cases(const jinja_case (&cases)[N]) {
    for (const jinja_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.tpl << " : " << c.why);
        const std::string got = jinja_render(c.tpl, c.ctx ? c.ctx : "{}");
        const std::string want = c.want;
        if (want.rfind("ERR:", 0) == 0) {
            ASSERT_EQ(got.rfind("ERR:", 0), 0u) << "rendered: " << got;
            EXPECT_EQ(jinja_error_tail(got), want.substr(4));
        } else {
            EXPECT_EQ(got, want);
        }
    }
}
