// Hostile templates end quickly with an error instead of exhausting the stack, memory or time.

#include "fixtures/hostile.h"
#include "jinja-helpers.h"

#include <fstream>

// Feeds the engine templates built to recurse, grow or loop without bound, and expects a rendered
// error or a normal result instead of a crash. The table covers cycles, depth and size, and the
// later tests cover sorting with an inconsistent comparison, the operation limit and real memory
// exhaustion. Most checks go through jinja_render, which reports a failure as text starting with
// "ERR:", while the operation test drives the runtime directly because it lowers a limit in the
// context.
TEST(jinja_hostile, end_with_an_error) {
    // A null want means the template must render without error. An empty want accepts any error
    // text, since find("") matches at once, but the "ERR:" prefix is still required.
    struct tc { std::string tpl; const char * want; const char * why; };
    // The list rows sit on both sides of the bound: 20 doublings of a one-item list give 1048576
    // items, which is still allowed, and one more append or doubling is refused. Splitting 'x,' *
    // 1100000 gives 1100001 pieces, counting the empty one after the last comma, so it fails too.
    const tc cases[] = {
        {"{% set a = [] %}{% set _ = a.append(a) %}{{ a }}", "Cannot put a value inside itself", "a list appended to itself, printed"},
        {"{% set a = {} %}{% set a.x = a %}{{ a|string }}", "Cannot put a value inside itself", "an object that contains itself"},
        {"{% set ns = namespace(t=[]) %}{% for i in range(300) %}{% set ns.t = [ns.t] %}{% endfor %}{{ ns.t }}",
         "Value nesting too deep", "deep nesting printed"},
        {"{% set ns = namespace(t=[]) %}{% for i in range(300) %}{% set ns.t = [ns.t] %}{% endfor %}{{ ns.t|tojson }}",
         "Value nesting too deep", "and written as JSON"},
        {"{{ " + std::string(100000, '('), "nesting too deep", "100,000 open parentheses"},
        {"{{ " + std::string(100000, '(') + "1" + std::string(100000, ')') + " }}", "nesting too deep", "100,000 nested parentheses"},
        {"{{ " + std::string(20000, '[') + std::string(20000, ']') + " }}", "nesting too deep", "nested array literals"},
        {"{{ x" + std::string(50000, '|') , "", "a long chain of bars"},
        {"{{ range(1000000000000000) }}", "range() would produce more than", "a huge range"},
        {"{{ 'x' * 1000000000000 }}", "String too long", "a huge repetition"},
        {"{% macro m(n) %}{{ m(n + 1) }}{% endmacro %}{{ m(0) }}", "too deep", "a recursive macro"},
        {"{% set ns = namespace(s='x') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}", "String too long",
         "doubling a string"},
        {"{% set ns = namespace(t=0) %}{% for i in range(5000) %}{% set ns.t = (ns.t, 0) %}{% endfor %}{{ ns.t == ns.t }}",
         "Value nesting too deep", "deep tuples compared"},
        {"{% set t = [] %}{% for i in range(100000) %}{% set t = [t] %}{% endfor %}ok", nullptr,
         "a deep chain is released without recursion"},
        {"{{ [10, 9, '5']|sort }}", nullptr, "a comparison that is no strict weak order"},
        {"{% set ns = namespace(t=[1]) %}{% for i in range(40) %}{% set ns.t = ns.t + ns.t %}{% endfor %}",
         "List too long (more than 1048576 items)", "doubling a list"},
        {"{% set ns = namespace(t=[1]) %}{% for i in range(20) %}{% set ns.t = ns.t + ns.t %}{% endfor %}"
         "{{ ns.t|length }}{% set _ = ns.t.append(0) %}", "List too long", "a list at the bound takes no append"},
        {"{{ ('x,' * 1100000).split(',')|length }}", "List too long", "a split into more pieces than a list holds"},
        {"{{ ('x,' * 1000).split(',')|length }}", nullptr, "a split into fewer"},
    };
    for (const tc & c : cases) {
        SCOPED_TRACE(c.why);
        const std::string got = jinja_render(c.tpl);
        if (c.want) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test that does not scan the whole output.
            EXPECT_EQ(got.rfind("ERR:", 0), 0u) << got.substr(0, 200);
            EXPECT_NE(got.find(c.want), std::string::npos) << got.substr(0, 300);
        } else {
            EXPECT_NE(got.rfind("ERR:", 0), 0u) << got.substr(0, 300);
        }
    }
}

TEST(jinja_hostile, sort_of_mixed_kinds_is_a_permutation) {
    std::string tpl = "{{ [";
    for (int i = 0; i < 200; ++i) {
        // Every third number is quoted, so the list starts '0',1,2,'3',4,5. The sort therefore
        // keeps meeting pairs of different kinds, and the final length shows that no item was lost
        // or duplicated.
        tpl += (i % 3 == 0 ? "'" + std::to_string(i) + "'" : std::to_string(i)) + ",";
    }
    // The loop leaves a comma after the last item, so this also relies on array literals accepting
    // a trailing comma.
    tpl += "]|sort|length }}";
    EXPECT_EQ(jinja_render(tpl), "200");
}

TEST(jinja_hostile, operation_limit) {
    jinja::lexer lx;
    auto lexed = lx.tokenize("{% for i in range(1000) %}{% for j in range(1000) %}{% endfor %}{% endfor %}");
    auto prog = jinja::parse_from_tokens(lexed);
    jinja::context ctx(lexed.source);
    // The loops ask for 1000 * 1000 inner passes, so a limit of 100000 stops them long before the
    // end. It is set before execution starts.
    ctx.limits->max_operations = 100000;
    jinja::runtime rt(ctx);
    try {
        rt.execute(prog);
        FAIL() << "the nested loops ran to the end";
    } catch (const jinja::rethrown_exception & e) {
        EXPECT_NE(std::string(e.what()).find("Template exceeded its operation limit (100000 evaluations)"), std::string::npos);
    }
}

// Lowers the address-space limit of this process to what it uses now plus extra bytes.
static bool limit_memory_to_current_plus(size_t extra) {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    if (!(statm >> pages)) return false;
    // The first number in statm is the total size of the address space in pages, the same quantity
    // that RLIMIT_AS bounds, so the sum leaves room for extra more bytes.
    const size_t  bytes = pages * (size_t) sysconf(_SC_PAGESIZE) + extra;
    // Soft and hard limits are both lowered, and an unprivileged process cannot raise a hard limit
    // again. Call this only where the rest of the process can live with it.
    const rlimit  lim   = { bytes, bytes };
    return setrlimit(RLIMIT_AS, &lim) == 0;
}

TEST(jinja_hostile, running_out_of_memory_ends_the_render_with_an_error) {
#ifdef HOSTILE_NO_MEMORY_LIMIT
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
    struct oom_case {
        const char * tpl;
        const char * why;
    };
    // With 128 MiB of headroom, fewer than four of the 32 MiB strings fit, so the first case fails
    // on large requests while the second fails on small ones.
    const oom_case cases[] = {
        {"{% set big = 'x' * 33554432 %}{% set l = [] %}{% for i in range(200) %}{% set _ = l.append(big ~ i) %}"
         "{% endfor %}{{ l|length }}", "distinct strings of 32 MiB, many more than the limit holds"},
        // memory full of small values: releasing them while the error unwinds must need no memory itself
        {"{% set l = [] %}{% for i in range(1000000) %}{% set _ = l.append([i ~ 'x']) %}{% endfor %}{{ l|length }}",
         "many small values"},
    };
    for (const oom_case & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(run_bounded([&] {
                      // The limit is set inside the callback, just before rendering, so it
                      // measures the memory in use at that moment. If it cannot be set, the case
                      // fails instead of running unbounded.
                      if (!limit_memory_to_current_plus(size_t(128) << 20)) return false;
                      return jinja_render(c.tpl).rfind("ERR:", 0) == 0;
                  }),
                  "ok");
    }
}
