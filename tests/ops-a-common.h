#pragma once

// Shared by the constructor tests: a no-alloc context with named inputs, a table row that describes
// the node a constructor must record, and the capture of an assertion line in a forked child.

#include "zarn.h"
#include "fixtures/zarn-abort.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>


namespace ops_test {

// A context big enough for every case; inputs are named so result names can be checked.
struct ops_ctx {
    zarn_context * ctx;

    explicit ops_ctx(bool no_alloc = true) {
        zarn_init_params p = { 4u << 20, nullptr, no_alloc };
        ctx = zarn_init(p);
    }
    ~ops_ctx() { zarn_free(ctx); }
    ops_ctx(const ops_ctx &) = delete;
    ops_ctx & operator=(const ops_ctx &) = delete;

    zarn_tensor * t(zarn_type type, std::array<int64_t, 4> ne, const char * name = "") {
        zarn_tensor * r = zarn_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
        zarn_set_name(r, name);
        return r;
    }
    zarn_tensor * f32(std::array<int64_t, 4> ne, const char * name = "") { return t(ZARN_TYPE_F32, ne, name); }
};

// One parameter slot as the node must hold it; the slots not listed must read as zero.
struct slot {
    int      i;
    uint32_t bits;
};
inline slot si(int i, int32_t v) { uint32_t b; std::memcpy(&b, &v, 4); return { i, b }; }
inline slot sf(int i, float v)   { uint32_t b; std::memcpy(&b, &v, 4); return { i, b }; }

// What a case's builder hands back: the node, the sources it must hold in slot order, and the tensor
// whose data the result must view (null: the result owns its storage).
struct built {
    zarn_tensor *              node;
    std::vector<zarn_tensor *> src;
    zarn_tensor *              view_of = nullptr;
    size_t                     view_offs = 0;
};

struct node_case {
    const char *                           why;
    std::function<built(ops_ctx &)>        build;
    zarn_op                                op;
    zarn_type                              type;
    std::array<int64_t, 4>                 ne;
    std::vector<slot>                      slots;
    const char *                           name;
};

inline void check_node(const node_case & c) {
    SCOPED_TRACE(testing::Message() << c.why);
    ops_ctx oc;
    const built b = c.build(oc);
    const zarn_tensor * t = b.node;
    ASSERT_NE(t, nullptr);

    EXPECT_EQ(t->op, c.op) << zarn_op_name(t->op);
    EXPECT_EQ(t->type, c.type) << zarn_type_name(t->type);
    for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(t->ne[d], c.ne[d]) << "ne[" << d << "]";
    }

    for (int i = 0; i < ZARN_MAX_SRC; ++i) {
        const zarn_tensor * want = i < (int) b.src.size() ? b.src[i] : nullptr;
        EXPECT_EQ(t->src[i], want) << "src[" << i << "]";
    }

    for (int i = 0; i < (int) (ZARN_MAX_OP_PARAMS / sizeof(int32_t)); ++i) {
        uint32_t want = 0;
        for (const slot & s : c.slots) {
            if (s.i == i) {
                want = s.bits;
            }
        }
        uint32_t have;
        std::memcpy(&have, &t->op_params[i], 4);
        EXPECT_EQ(have, want) << "slot " << i;
    }

    EXPECT_STREQ(t->name, c.name);
    EXPECT_EQ(t->view_src, b.view_of);
    if (b.view_of) {
        EXPECT_EQ(t->view_offs, b.view_offs);
    }
    EXPECT_EQ(t->flags, 0);
}

// ---------------------------------------------------------------------------------------------
// Assertion capture

// The whole abort line must be "<file>:<line>: ZARN_ASSERT(<cond>) failed"; the line number may move.
inline testing::AssertionResult aborts_with(const std::function<void()> & fn, const std::string & cond,
                                            const std::string & file = "zarn/src/zarn") {
    const abort_result r = run_in_child(fn);
    const std::string want = file + ":#: ZARN_ASSERT(" + cond + ") failed";
    if (r.aborted && strip_line(r.message) == want) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << (r.aborted ? "aborted" : "did not abort") << " with \"" << r.message
                                       << "\", want \"" << want << "\"" << (r.err.empty() ? "" : "; stderr: ") << r.err;
}

// A precondition row: the constructor call and the condition text it must stop at.
struct assert_case {
    const char *                       why;
    std::function<void(ops_ctx &)>     call;
    const char *                       cond;
};

inline void check_assert(const assert_case & c) {
    SCOPED_TRACE(testing::Message() << c.why);
    ops_ctx oc;
    EXPECT_TRUE(aborts_with([&] { c.call(oc); }, c.cond));
}

// An accepted row: the call must come back.
inline void check_accepted(const assert_case & c) {
    SCOPED_TRACE(testing::Message() << c.why);
    ops_ctx oc;
    const abort_result r = run_in_child([&] { c.call(oc); });
    EXPECT_TRUE(r.exited && !r.aborted) << r.message;
}

} // namespace ops_test
