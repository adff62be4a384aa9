// Running programs: the evaluation wrapper and its messages, expressions, statements and scoping.

#include "jinja-helpers.h"

#include <optional>

// Runs small templates through the lexer, parser and runtime and pins down their exact output and
// error text. Long tables of cases cover expressions and statements, while the other tests build
// contexts, nodes or values by hand to reach details that rendered text cannot show, such as input
// flags, shared values and the source excerpt in an error. The later tests guard rules about
// ownership and limits: in-place appends, values that would contain themselves, and operation
// budgets shared by several renderings.
TEST(jinja_runtime, worked_error_message) {
    const std::string got = jinja_render("Hi {{ name.x.y() }}!\nBye");
    // The opening parenthesis of the call is at byte 14, hence column 15, and the caret is
    // indented by 17: three for the leading dots plus 14. The newline is shown as a three-byte
    // arrow. The literal is split before Bye because B is a hex digit and would otherwise be read
    // as part of the escape.
    const std::string want = "ERR:\n------------\nWhile executing CallExpression at line 1, column 15 in source:\n"
                             "...Hi {{ name.x.y() }}!\xE2\x86\xB5" "Bye...\n                 ^\n"
                             "Error: Callee is not a function: got Undefined (hint: 'object_property')";
    EXPECT_EQ(got, want);

    // an Identifier failing at byte 6 of the 18-byte source: the six lines of the message
    jinja::lexer lx;
    // Only the source text of the lexer result is used; nothing is parsed, because the failing
    // node is made by hand.
    auto lexed = lx.tokenize("Hi {{ name }}!\nBye");
    jinja::context ctx(lexed.source);
    // Overriding execute_impl keeps the public execute in charge, so the exception passes through
    // the same wrapper as any real node. The message still says Identifier, not the name of this
    // struct.
    struct failing_identifier : jinja::identifier {
        jinja::value execute_impl(jinja::context &) override { throw std::runtime_error("boom"); }
    } id;
    // Positions count bytes from zero while columns count from one, so 6 becomes column 7 and the
    // caret is indented by 3 + 6 = 9.
    id.pos = 6;
    try {
        id.execute(ctx);
        FAIL();
    } catch (const jinja::rethrown_exception & e) {
        const std::string m = e.what();
        EXPECT_EQ(m, "\n------------\nWhile executing Identifier at line 1, column 7 in source:\n"
                     "...Hi {{ name }}!\xE2\x86\xB5" "Bye...\n         ^\nError: boom");
    }
}

TEST(jinja_runtime, error_wrapped_once_at_innermost_node) {
    // The three callees are undefined, yet the reported error is the addition, so the arguments
    // are evaluated before a callee is rejected.
    const std::string got = jinja_render("{{ f(g(h(1 + none))) }}");
    // The first and last ruler being the same one proves that the outer calls passed the error on
    // without wrapping it again. Two missing rulers would also compare equal, so the next check is
    // needed to show that a header exists.
    EXPECT_EQ(got.find("------------"), got.rfind("------------")) << got;
    EXPECT_NE(got.find("While executing BinaryExpression"), std::string::npos) << got;
    EXPECT_EQ(jinja_error_tail(got), "Cannot perform operation on null values");

    // without a source the short form is used
    jinja::lexer lx;
    auto prog = jinja::parse_from_tokens(lx.tokenize("{{ 1 + none }}"));
    // An empty source leaves nothing to excerpt, so the message falls back to the raw byte
    // position. In "{{ 1 + none }}" that is 5, the place of the plus sign.
    jinja::context ctx("");
    jinja::runtime rt(ctx);
    try {
        rt.execute(prog);
        FAIL();
    } catch (const jinja::rethrown_exception & e) {
        EXPECT_STREQ(e.what(), "\nError executing BinaryExpression at position 5: Cannot perform operation on null values");
    }
}

TEST(jinja_runtime, line_col_and_excerpt) {
    EXPECT_EQ(jinja::get_line_col("ab\ncd", 4), "line 2, column 2");
    const std::string src(120, 'x');
    // The excerpt reaches up to 40 bytes to either side of the position and is clamped to the
    // text. For position 100 of 120 that is bytes 60 to 119, so 60 characters are shown and the
    // caret stands at 3 + 40 = 43.
    EXPECT_EQ(jinja::peak_source(src, 100), "..." + std::string(60, 'x') + "...\n" + std::string(43, ' ') + "^");
    // At position 0 there is nothing to the left, so only the 40 characters to the right remain
    // and the caret stands directly after the dots.
    EXPECT_EQ(jinja::peak_source(std::string(50, 'y'), 0), "..." + std::string(40, 'y') + "...\n   ^");
    std::string t = "aaaa";
    // Matches do not overlap: the search goes on after each replacement, so four letters hold two
    // matches and not three.
    jinja::string_replace_all(t, "aa", "b");
    EXPECT_EQ(t, "bb");
}

TEST(jinja_runtime, gather_merges_equal_flags) {
    jinja::context ctx;
    jinja::runtime rt(ctx);
    auto arr = std::make_shared<jinja::value_array_t>();
    arr->val_arr.push_back(jinja::mk_val<jinja::value_string_t>(std::string("a")));
    arr->val_arr.push_back(jinja::mk_val<jinja::value_int_t>(1));
    // The true flag marks this text as input. It must stay a part of its own, because merging it
    // with template text would lose track of where the characters came from.
    auto in = jinja::mk_val<jinja::value_string_t>(jinja::string("c", true));
    arr->val_arr.push_back(in);
    auto out = rt.gather_string_parts(arr);
    // The string "a" and the number 1 are both unflagged, so they join into "a1"; the flagged "c"
    // forms the second part.
    ASSERT_EQ(out->val_str.parts.size(), 2u);
    EXPECT_EQ(out->val_str.parts[0].text, "a1");
    EXPECT_TRUE(out->val_str.parts[1].is_input);
    // A program without statements has to give a string with no parts at all, not one with a
    // single empty part.
    EXPECT_EQ(rt.gather_string_parts(rt.execute(jinja::program()))->val_str.parts.size(), 0u);
}

TEST(jinja_runtime, expressions) {
    // Each row gives the template, its variables as JSON or null for none, the expected output and
    // a reason. The arithmetic is not quite Python's: -7 % 3 keeps the sign of the left side and
    // gives -1, a remainder by zero gives 0, and a division by zero gives inf. Undefined and none
    // vanish when concatenated with a string but fail next to a number. A subscript out of range
    // prints nothing, while a subscript of the wrong type is an error.
    const jinja_case cases[] = {
        {"{{ 7 / 2 }}|{{ 6 / 3 }}|{{ 7 % 3 }}|{{ -7 % 3 }}|{{ 7.5 % 2 }}|{{ 5 % 0 }}|{{ 5 / 0 }}", nullptr,
         "3.5|2.0|1|-1|1.5|0|inf", "arithmetic"},
        {"{{ 2 + 3 }}|{{ 2 + 3.0 }}|{{ 1 + '2' }}|{{ 1 ~ '2' }}", nullptr, "5|5.0|12|12", "sums and concatenation"},
        {"{{ u ~ 'a' }}{{ none + 'b' }}", nullptr, "ab", "missing side of a concatenation"},
        {"{{ u ~ 1 }}", nullptr, "ERR:Cannot perform operation ~ on undefined values", "undefined with a number"},
        {"{{ u ~ v }}", nullptr, "ERR:Cannot perform operation ~ on undefined values", "two undefined"},
        {"{{ none + 1 }}", nullptr, "ERR:Cannot perform operation on null values", "none with a number"},
        {"{{ 1 in u }}|{{ 1 not in u }}", nullptr, "False|True", "in against undefined"},
        {"{{ u in [1] }}", nullptr, "ERR:Cannot perform operation in on undefined values", "undefined in an array"},
        {"{{ 1 in none }}", nullptr, "ERR:Cannot perform operation on null values", "in against none"},
        {"{{ true + 1 }}", nullptr, "ERR:Unknown operator \"+\" between Boolean and Integer", "booleans are not numbers"},
        {"{{ 'a' < 'b' }}", nullptr, "ERR:Unknown operator \"<\" between String and String", "no string ordering"},
        {"{{ 1 ~ 2 }}", nullptr, "ERR:Unknown operator \"~\" between Integer and Integer", "tilde needs a string"},
        {"{{ 'ab' * 3 }}|{{ 3 * 'ab' }}|{{ 'ab' * 0 }}|{{ 'ab' * -1 }}", nullptr, "ababab|ababab||", "repetition"},
        {"{{ ([1] + [2] + (3, 4))|string }}", nullptr, "[1, 2, 3, 4]", "array sum"},
        {"{{ [1] in [[1]] }}", nullptr, "ERR:Unknown operator \"in\" between Array and Array", "arrays take only +"},
        {"{{ 'a' in {'a': 1} }}|{{ 'b' in 'abc' }}", nullptr, "True|True", "membership"},
        {"{{ 1 in 'abc' }}", nullptr, "ERR:Unknown operator \"in\" between Integer and String", "integer in string"},
        {"{{ not u }}|{{ not not 1 }}", nullptr, "True|True", "unary not"},
        {"{{ 0 or 'x' }}|{{ 1 and 'y' }}|{{ 0 and u.v.w }}", nullptr, "x|y|0", "short-circuit returns operands"},
        {"{{ 'a' if false else 'b' }}|{{ x if false }}", nullptr, "b|", "conditional and select"},
        {"{{ a[-1] }}|{{ a[5] }}|{{ s[1] }}|{{ s[-1] }}", R"({"a":[1,2,3],"s":"abc"})", "3||b|", "subscripts"},
        {"{{ a[::-1]|string }}|{{ s[::-1] }}|{{ s[1:] }}|{{ a[:]|string }}", R"({"a":[1,2,3],"s":"abc"})", "[3, 2, 1]|cba|bc|[1, 2, 3]", "slices"},
        {"{{ o.keys }}", R"({"o":{"keys":1}})", "", "attribute form prefers the builtin (a function prints nothing)"},
        {"{{ o['keys'] }}", R"({"o":{"keys":1}})", "1", "subscript form reads the key"},
        {"{{ m.content }}{{ m.missing.deeper }}", R"({"m":{"content":"hi"}})", "hi", "missing members are undefined"},
        {"{{ 'abc'.startswith('a') }}", nullptr, "True", "string method"},
        {"{{ x[[[1]]] }}", R"({"x":[1]})", "ERR:Type: Array is not allowed as object key", "unhashable subscript"},
        {"{{ x[1.5] }}", R"({"x":[1]})", "ERR:Cannot access property with non-string/non-number: got Float", "float index"},
        {"{{ (1)[1.5] }}", nullptr, "ERR:Cannot access property with non-string: got Float", "number subscript"},
        {"{{ range }}{% set range = 'v' %}{{ range }}", nullptr, "v", "variables hide global functions"},
        {"{{ f(*a) }}", nullptr, "ERR:cannot exec SpreadExpression", "spread arguments refused"},
        {"{{ nothing() }}", nullptr, "ERR:Callee is not a function: got Undefined (hint: 'nothing')", "unknown callee"},
        {"{{ 5|upper }}|{{ 12|lower|length }}", nullptr, "5|2", "filters coerce numbers to strings"},
        {"{{ 5|replace('5', '6') }}", nullptr, "ERR:Unknown (built-in) filter 'replace' for type Integer", "call form does not coerce"},
        {"{{ ' a '|trim }}|{{ [1,2]|count }}|{{ u|d('z') }}", nullptr, "a|2|z", "filter aliases"},
        {"{{ x|e }}", R"({"x":"a"})", "ERR:Unknown (built-in) filter 'escape' for type String", "no escape filter"},
        {"{{ x is not none }}|{{ x is defined }}|{{ y is odd }}", R"({"x":1,"y":3})", "True|True|True", "tests"},
        {"{{ x is foo }}", nullptr, "ERR:Unknown test 'foo'", "unknown test"},
        {"{{ 1 is (2) }}", nullptr, "ERR:Invalid test expression", "test that is not a name"},
    };
    jinja_check_cases(cases);
}

TEST(jinja_runtime, statements) {
    // The else branch of a loop runs unless some pass reached the end of its body. Passes that all
    // continue, or a break in the first one, still print E, but [1,2,3] with a break at 2 has
    // finished one pass and prints only 1. The loop object describes the filtered items:
    // [1,2,3,4,5] with x > 1 and x < 5 leaves 2, 3 and 4, so length is 3, previtem is empty at
    // first and nextitem is 3.
    const jinja_case cases[] = {
        {"{% for x in u %}a{% else %}E{% endfor %}", nullptr, "E", "loop over undefined runs else"},
        {"{% for x in none %}{% endfor %}", nullptr, "ERR:Expected iterable or object type in for loop: got None", "none"},
        {"{% for x in 'ab' %}{% endfor %}", nullptr, "ERR:Expected iterable or object type in for loop: got String", "string"},
        {"{% for k in o %}{{ k }}{% endfor %}|{% for k, v in o %}{{ k }}={{ v }};{% endfor %}", R"({"o":{"a":1,"b":2}})",
         "ab|a=1;b=2;", "objects give keys or pairs"},
        {"{% for a, b in [[1, 2], [3, 4]] %}{{ a }}{{ b }}{% endfor %}", nullptr, "1234", "unpacking"},
        {"{% for a, b in [[1, 2, 3]] %}{% endfor %}", nullptr, "ERR:Too many items to unpack", "too many"},
        {"{% for a, b in [[1]] %}{% endfor %}", nullptr, "ERR:Too few items to unpack", "too few"},
        {"x{% for a, b in [1] %}y{% endfor %}", nullptr, "ERR:Cannot unpack non-iterable type: Integer", "not iterable item"},
        {"{% for x in [1,2,3,4,5] if x > 1 and x < 5 %}{{ loop.index }}{{ loop.first }}{{ loop.length }}{{ loop.previtem }}{{ loop.nextitem }};{% endfor %}",
         nullptr, "1True33;2False324;3False33;", "loop filter and the loop object"},
        {"{% for x in ['a', 'b', 'c'] %}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.index0 }}{{ loop.last }} {% endfor %}", nullptr,
         "320False 211False 102True ", "reverse indexes"},
        {"{% for x in [1,2] %}{% set y = x %}{{ y }}{% endfor %}{{ y }}", nullptr, "12", "loop scope"},
        {"{% set ns = namespace(n=0) %}{% for x in [1,2,3] %}{% set ns.n = ns.n + x %}{% endfor %}{{ ns.n }}", nullptr, "6", "namespace"},
        {"{% for x in [1,2] %}{% continue %}{% else %}E{% endfor %}", nullptr, "E", "else after only continues"},
        {"{% for x in [1,2] %}{% break %}{% else %}E{% endfor %}", nullptr, "E", "else after a first-iteration break"},
        {"{% for x in [1,2,3] %}{% if x == 2 %}{% break %}{% endif %}{{ x }}{% else %}E{% endfor %}", nullptr, "1", "break inside if"},
        {"{% for x in [1,2] %}{% for y in [3] %}{{ loop.index }}{% endfor %}{{ loop.index }}{% endfor %}", nullptr, "1112", "nested loops"},
        {"{% for loop in [7] %}{{ loop }}{% endfor %}", nullptr, "7", "a loop variable named loop"},
        {"{% set a, b = [1, 2] %}{{ a }}{{ b }}", nullptr, "12", "set unpacking"},
        {"{% set a, b = [1] %}", nullptr, "ERR:Too few items to unpack in set", "set too few"},
        {"{% set a, b = 1 %}", nullptr, "ERR:Cannot unpack non-iterable type in set: Integer", "set non-iterable"},
        {"{% set x[0] = 1 %}", nullptr, "ERR:Cannot assign to computed member", "computed target"},
        {"{% set x = 1 %}{% set x.a = 1 %}", nullptr, "ERR:Cannot assign to member of non-object", "member of a number"},
        {"{% set 1 = 1 %}", nullptr, "ERR:Invalid LHS inside assignment expression: IntegerLiteral", "bad target"},
        {"{% set x %}a{{ v }}{% endset %}[{{ x }}]", R"({"v":"b"})", "[ab]", "block set"},
        {"{% macro m(a, b=2) %}{{ a }}{{ b }}{% endmacro %}{{ m(1) }}|{{ m(1, 3) }}|{{ m(1, b=3) }}|{{ m(b=3) }}", nullptr,
         "12|13|13|2", "macro parameters"},
        {"{% macro n(a, b) %}{% endmacro %}{{ n(b=3) }}", nullptr, "ERR:Not enough arguments provided to 'n'", "missing argument"},
        {"{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2, 3) }}", nullptr, "1", "extra arguments ignored"},
        {"{% macro m() %}{{ late }}{% endmacro %}{% set late = 'L' %}{{ m() }}", nullptr, "L", "macros see the caller's names"},
        {"{% macro m() %}{% set inner = 1 %}{% endmacro %}{{ m() }}{{ inner }}", nullptr, "", "macro scope"},
        {"{% macro w() %}<{{ caller() }}>{% endmacro %}{% call w() %}body{% endcall %}", nullptr, "<body>", "call block"},
        {"{% macro w() %}{{ caller(5) }}{% endmacro %}{% call(x) w() %}[{{ x }}]{% endcall %}", nullptr, "[5]", "caller argument"},
        {"{% filter upper %}ab{{ 'c' }}{% endfilter %}", nullptr, "ABC", "filter block"},
        {"{% filter length %}abc{% endfilter %}", nullptr, "3", "filter block to a number"},
        {"{% filter replace('a', 'b') %}aa{% endfilter %}", nullptr, "bb", "filter block with arguments"},
        {"{% break %}", nullptr, "ERR:Break statement executed", "break outside a loop escapes"},
        {"{{ raise_exception('boom') }}", nullptr, "ERR:Jinja Exception: boom", "raised errors are wrapped"},
    };
    jinja_check_cases(cases);
}

TEST(jinja_runtime, context_copies_share_values) {
    jinja::context a;
    auto obj = std::make_shared<jinja::value_object_t>();
    a.set_val("o", obj);
    // The copy has its own table of names, but the entries point to the same values, and the next
    // two statements tell these levels apart.
    jinja::context b(a);
    // This changes the object itself, so the new key is visible through both contexts. The cast
    // relies on "o" still being the object set above.
    static_cast<jinja::value_object_t &>(*b.get_val("o")).insert("k", jinja::mk_val<jinja::value_int_t>(1));
    // This only rebinds the name in the copy; the first context keeps the object.
    b.set_val("o", jinja::mk_val<jinja::value_int_t>(2));
    EXPECT_EQ(a.get_val("o")->val_obj.size(), 1u) << "attribute changes are shared";
    EXPECT_TRUE(jinja::is_val<jinja::value_object_t>(a.get_val("o"))) << "assignments are not";
    // An unknown name gives an undefined value instead of a null pointer, so the result can be
    // used directly.
    EXPECT_TRUE(a.get_val("nothing")->is_undefined());
    EXPECT_EQ(a.get_val("None")->type(), "None");
}

TEST(jinja_runtime, input_flags_follow_the_text) {
    jinja::lexer lx;
    auto lexed = lx.tokenize("<{{ m }}|{{ m|upper }}>");
    auto prog = jinja::parse_from_tokens(lexed);
    jinja::context ctx(lexed.source);
    // The last argument marks strings from the JSON as input, which is what the flags below make
    // visible.
    jinja::global_from_json(ctx, nlohmann::ordered_json::parse(R"({"m":"hi"})"), true);
    jinja::runtime rt(ctx);
    // Gathering joins only neighbours with equal flags, so the order of the parts follows the
    // rendered text and each change of origin starts a new part.
    auto out = rt.gather_string_parts(rt.execute(prog));
    std::string flags;
    for (const auto & p : out->val_str.parts) {
        flags += (p.is_input ? "I:" : "T:") + p.text + " ";
    }
    // The upper filter builds new text but carries the flag along, so HI is still input, while the
    // bracket and bar characters from the template are not.
    EXPECT_EQ(flags, "T:< I:hi T:| I:HI T:> ");
}

TEST(jinja_runtime, program_dump) {
    jinja::lexer lx;
    auto lexed = lx.tokenize("{% if a %}x{% endif %}");
    auto prog = jinja::parse_from_tokens(lexed);
    jinja::context ctx;
    jinja::runtime rt(ctx);
    const std::string dump = rt.debug_dump_program(prog, lexed.source);
    // Only the text before the first "(leaf)" is compared, which fixes the nesting and indentation
    // without tying the test to how a leaf is printed.
    EXPECT_EQ(dump.substr(0, dump.find("(leaf)")), "If:\n  test:\n    Identifier:\n      ");
    // The template has no else, and the dump shows that as an explicit empty branch instead of
    // leaving the heading out.
    EXPECT_NE(dump.find("  alternate:\n    <empty>\n\n"), std::string::npos) << dump;
}

TEST(jinja_runtime, appending_in_place_keeps_values_apart) {
    // accumulating into a namespace extends the stored text in place only when nothing else holds it
    const jinja_case cases[] = {
        {"{% set ns = namespace(p='a') %}{% set keep = ns.p %}{% set ns.p = ns.p ~ 'b' %}{{ keep }}|{{ ns.p }}", nullptr, "a|ab",
         "a second holder keeps the old text"},
        {"{% set ns = namespace(p='a') %}{% set ns.p = ns.p ~ ns.p ~ 'c' %}{{ ns.p }}", nullptr, "aac", "the text itself as operand"},
        {"{% set ns = namespace(p='a') %}{% for i in range(3) %}{% set ns.p = ns.p ~ i + 1 ~ none ~ u %}{% endfor %}{{ ns.p }}",
         nullptr, "a011121", "numbers, none and undefined operands"},
        {"{% set ns = namespace(p='a') %}{% set ns.p = ns.p ~ range %}", nullptr, "ERR:Function is not a string value",
         "errors as on the plain path"},
        {"{% set x = 'a' %}{% set y = x ~ 'b' ~ 'c' %}{{ x }}|{{ y }}", nullptr, "a|abc", "a chain copies its stored operand"},
        {"{% set ns = namespace(p=1) %}{% set ns.p = ns.p + 1 %}{{ ns.p }}", nullptr, "2", "numbers take the plain path"},
        {"{% set ns = namespace(p='x') %}{% set ns.p = ns.p ~ ns.p %}{% set ns.p = ns.p ~ '!' %}{{ ns.p }}", nullptr, "xx!", "repeated"},
    };
    jinja_check_cases(cases);
    // The table compares only the end of a message, so this looks at the header as well: a failing
    // append must still name the binary expression as the place of the error.
    const std::string err = jinja_render("{% set ns = namespace(p='a') %}{% set ns.p = ns.p ~ range %}");
    EXPECT_NE(err.find("While executing BinaryExpression"), std::string::npos) << err;
}

TEST(jinja_runtime, a_value_cannot_contain_itself) {
    // reference-counted values in a cycle would never be freed
    const jinja_case cases[] = {
        {"{% set a = [] %}{% set _ = a.append(a) %}", nullptr, "ERR:Cannot put a value inside itself", "array into itself"},
        {"{% set a = [[]] %}{% set _ = a[0].append(a) %}", nullptr, "ERR:Cannot put a value inside itself", "into its element"},
        {"{% set a = [] %}{% set _ = a.append(a.append) %}", nullptr, "ERR:Cannot put a value inside itself", "through a bound method"},
        {"{% set a = {} %}{% set a.x = a %}", nullptr, "ERR:Cannot put a value inside itself", "object attribute"},
        {"{% set a = [] %}{% set b = [] %}{% set _ = a.append(b) %}{% set _ = a.append(b) %}{{ a|length }}", nullptr, "2",
         "sharing without a cycle is fine"},
    };
    jinja_check_cases(cases);
}

// Renderings inside one budget scope draw on one operation count: a template that fits one budget per
// rendering is refused once the scope's renderings together pass it; the scope ends, and a fresh
// rendering has its own count again. An inner scope counts apart from its outer one.
TEST(jinja_runtime, a_budget_scope_is_shared_by_its_renderings) {
    const std::string tpl = "{% for i in range(100) %}{% endfor %}ok"; // a few hundred operations
    auto render = [&] { return jinja_render(tpl); };
    struct step {
        int          scopes; // 0: none, 1: one scope of 1000, 2: a fresh inner scope of 1000 inside it
        int          n_renders;
        bool         last_ok;
        const char * why;
    };
    // The limit lies between two and six renderings of this template, so changing the template or
    // the 1000 means checking these rows again. Rows that expect a failure need at least one
    // scope, since the outer one is read afterwards.
    const step steps[] = {
        { 0, 5, true, "no scope: each rendering has its own budget" },
        { 1, 2, true, "two renderings fit one budget" },
        { 1, 6, false, "six renderings together pass it" },
        { 2, 2, true, "an inner scope starts its own count" },
    };
    for (const step & s : steps) {
        SCOPED_TRACE(s.why);
        std::optional<jinja::budget_scope> outer;
        // Declared after outer so that it is destroyed first. Each scope restores the one around
        // it, so they have to end in reverse order of creation.
        std::optional<jinja::budget_scope> inner;
        if (s.scopes >= 1) {
            // The optional lets a row run without a scope, and a scope that is created lasts until
            // the end of this pass of the loop.
            outer.emplace(1000);
        }
        if (s.scopes == 2) {
            // The results are ignored, because the later ones are expected to be errors; the point
            // is to use up the outer budget before the inner scope opens.
            for (int i = 0; i < 6; ++i) render(); // the outer scope is spent
            EXPECT_TRUE(outer->exhausted());
            inner.emplace(1000);
        }
        std::string last;
        // Only the last result is kept. In the row with six renderings the early ones may succeed,
        // and it is the sum of their operations that makes the last one fail.
        for (int i = 0; i < s.n_renders; ++i) last = render();
        if (s.last_ok) {
            // In the row with two scopes this also shows that the spent outer budget does not stop
            // renderings counted by the inner one.
            EXPECT_EQ(last, "ok");
        } else {
            EXPECT_NE(last.find("Template exceeded its operation limit (1000 evaluations)"), std::string::npos) << last;
            EXPECT_TRUE(outer->exhausted());
        }
    }
    // Checked after the loop, when the scopes of all rows have ended, so a scope that failed to
    // restore its predecessor would leave a pointer behind here.
    EXPECT_EQ(jinja::budget_scope::current(), nullptr) << "every scope restored the one around it";
}
