#pragma once

// Shared checks for the constructor tests: node tables (type, sizes, sources, parameter slots)
// and abort tables (the exact assertion text, captured from a forked child by the shared fixture).

#include "zarn.h"
#include "fixtures/zarn-abort.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>


namespace opsb {

using srcs_t = std::vector<zarn_tensor *>;
using slots_t = std::vector<std::pair<int, int32_t>>;

inline int32_t f32(float v) {
    int32_t bits;
    memcpy(&bits, &v, sizeof(bits));
    return bits;
}

// Descriptors only: the constructors never touch data.
struct ctx_holder {
    zarn_context * ctx;
    ctx_holder() : ctx(zarn_init({ 4u << 20, nullptr, true })) {}
    ~ctx_holder() { zarn_free(ctx); }
    ctx_holder(const ctx_holder &) = delete;
    ctx_holder & operator=(const ctx_holder &) = delete;
};

inline zarn_tensor * mk(zarn_context * ctx, zarn_type type, std::initializer_list<int64_t> ne, const char * name = "a") {
    std::vector<int64_t> v(ne);
    zarn_tensor * t = zarn_new_tensor(ctx, type, (int) v.size(), v.data());
    zarn_set_name(t, name);
    return t;
}

// A tensor whose rows are spaced twice their length apart, so it is not contiguous.
inline zarn_tensor * gapped(zarn_context * ctx, zarn_type type, std::initializer_list<int64_t> ne, const char * name = "a") {
    zarn_tensor * t = mk(ctx, type, ne, name);
    t->nb[1] *= 2;
    t->nb[2] = t->nb[1] * t->ne[1];
    t->nb[3] = t->nb[2] * t->ne[2];
    return t;
}

// A node case: build() creates the inputs, records the sources it expects in slot order, and returns the node.
struct node_case {
    const char * why;
    std::function<zarn_tensor *(zarn_context *, srcs_t &)> build;
    zarn_op op;
    zarn_type type;
    std::array<int64_t, 4> ne;
    bool is_view; // in-place form: a view of the first source named "<name> (view)"
    slots_t slots; // named slots; every other slot must read 0
};

inline void check_node_case(const node_case & c) {
    SCOPED_TRACE(c.why);
    ctx_holder h;
    srcs_t srcs;
    zarn_tensor * t = c.build(h.ctx, srcs);
    ASSERT_NE(t, nullptr);

    EXPECT_EQ(t->op, c.op) << zarn_op_name(t->op);
    EXPECT_EQ(t->type, c.type) << zarn_type_name(t->type);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t->ne[i], c.ne[i]) << "ne[" << i << "]";
    }
    for (int i = 0; i < ZARN_MAX_SRC; ++i) {
        zarn_tensor * want = i < (int) srcs.size() ? srcs[i] : nullptr;
        EXPECT_EQ(t->src[i], want) << "src[" << i << "]";
    }
    if (c.is_view) {
        ASSERT_FALSE(srcs.empty());
        EXPECT_EQ(t->view_src, srcs[0]);
        EXPECT_EQ(t->view_offs, 0u);
        EXPECT_EQ(std::string(t->name), std::string(srcs[0]->name) + " (view)");
    } else {
        EXPECT_EQ(t->view_src, nullptr);
        EXPECT_STREQ(t->name, "");
    }
    EXPECT_EQ(t->flags, 0);

    int32_t want[ZARN_MAX_OP_PARAMS / sizeof(int32_t)] = {};
    for (const auto & s : c.slots) {
        want[s.first] = s.second;
    }
    for (int i = 0; i < (int) (ZARN_MAX_OP_PARAMS / sizeof(int32_t)); ++i) {
        EXPECT_EQ(t->op_params[i], want[i]) << "slot " << i;
    }
}

// The abort callback's line of fn run in a forked child, "<returned>" when fn came back, or
// "<died: ...>" when the child ended some other way.
inline std::string abort_line(const std::function<void()> & fn) {
    const abort_result r = run_in_child(fn);
    if (r.exited && r.message.empty()) {
        return "<returned>";
    }
    if (!r.aborted) {
        return "<died> " + r.message + " " + r.err;
    }
    std::string text = r.message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// The text after "zarn/src/zarn:<line>: ", or the whole line marked when the prefix differs.
inline std::string assertion_text(const std::string & line, const char * file = "zarn/src/zarn") {
    const std::string prefix = std::string(file) + ":";
    if (line.compare(0, prefix.size(), prefix) != 0) {
        return "<unexpected prefix> " + line;
    }
    size_t i = prefix.size();
    const size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        ++i;
    }
    if (i == digits || line.compare(i, 2, ": ") != 0) {
        return "<no line number> " + line;
    }
    return line.substr(i + 2);
}

inline std::string assert_msg(const char * cond) {
    return std::string("ZARN_ASSERT(") + cond + ") failed";
}

// An abort case: build() must stop at the assertion whose condition text is cond.
struct abort_case {
    const char * why;
    std::function<void(zarn_context *)> build;
    std::string cond;
};

inline void check_abort_case(const abort_case & c) {
    SCOPED_TRACE(c.why);
    ctx_holder h;
    const std::string line = abort_line([&] { c.build(h.ctx); });
    EXPECT_EQ(assertion_text(line), assert_msg(c.cond.c_str())) << line;
}

// A build that must be accepted (the twin of an abort case).
inline void check_accepted(const char * why, const std::function<void(zarn_context *)> & build) {
    SCOPED_TRACE(why);
    ctx_holder h;
    build(h.ctx);
}

} // namespace opsb
