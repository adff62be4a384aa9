// Input-tracking strings, template values, equality and hashing, object keys, JSON conversion.

#include "jinja-helpers.h"

using namespace jinja;

// Builds a string with chosen part boundaries and flags. The pairs name the text first, while a
// stored part takes its flag first, which is why the push turns them round.
static jinja::string parts(std::initializer_list<std::pair<const char *, bool>> ps) {
    jinja::string s;
    for (const auto & [t, in] : ps) {
        s.parts.push_back({in, t});
    }
    return s;
}

static std::string dump(const jinja::string & s) {
    std::string out;
    for (const auto & p : s.parts) {
        out += std::string(p.is_input ? "I" : "T") + "[" + p.text + "]";
    }
    return out;
}

TEST(jinja_string, parts_and_flags) {
    // A string made from "" has one empty part and a default one has none, although both have
    // length 0. With no parts, all_parts_are_input is true because there is nothing to check, and
    // mark_input_based_on then marks t as input too.
    jinja::string empty_text("");
    EXPECT_EQ(empty_text.parts.size(), 1u);
    EXPECT_EQ(empty_text.length(), 0u);
    jinja::string none;
    EXPECT_TRUE(none.all_parts_are_input());
    jinja::string t("x");
    t.mark_input_based_on(none);
    EXPECT_TRUE(t.all_parts_are_input()) << "a string without parts counts as all input";
    // length counts bytes: this is one letter in two UTF-8 bytes.
    EXPECT_EQ(jinja::string("\xC3\xA9").length(), 2u);

    // The cases hold functions, so that each operation runs inside its own trace. strip works
    // inwards across parts and drops those it empties: in "  ", " a ", "b  " the first part goes,
    // " a " loses its left blank but keeps the right one before the "b", and the remaining parts
    // keep their flags.
    struct tc { std::function<jinja::string()> op; const char * want; const char * why; };
    const tc cases[] = {
        {[] { return parts({{"hello ", true}, {"WORLD", false}}).capitalize(); }, "I[Hello ]T[World]", "capitalize per part"},
        {[] { return parts({{"ab", false}, {"cd", false}}).titlecase(); }, "T[Ab]T[Cd]", "title per part"},
        {[] { return jinja::string("hello  big-world").titlecase(); }, "T[Hello  Big-world]", "only whitespace separates words"},
        {[] { return jinja::string("stra\xC3\x9F" "e").uppercase(); }, "T[STRA\xC3\x9F" "E]", "only ASCII letters change"},
        {[] { return parts({{"  ", true}, {" a ", false}, {"b  ", true}}).strip(true, true); }, "T[a ]I[b]", "strip across parts"},
        {[] { return parts({{" ", true}, {"\t", false}}).strip(true, true); }, "", "all whitespace leaves no parts"},
        {[] { return jinja::string("xxaxyy").strip(true, true, std::string_view("xy")); }, "T[a]", "strip a character set"},
        {[] { return jinja::string(" a ").strip(true, true, std::string_view("")); }, "T[ a ]", "empty set strips nothing"},
        {[] { return jinja::string(" a ").strip(false, false); }, "T[ a ]", "neither side"},
        {[] { return jinja::string("a").append(jinja::string("b")); }, "T[a]T[b]", "append never merges"},
    };
    for (const tc & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(dump(c.op()), c.want);
    }
    // Digits do not count against either case, so "ABC1" is uppercase and "123" is lowercase
    // without having a letter.
    EXPECT_TRUE(jinja::string("ABC1").is_uppercase());
    EXPECT_FALSE(jinja::string("ABc").is_uppercase());
    EXPECT_TRUE(jinja::string("123").is_lowercase());
    EXPECT_FALSE(jinja::string("aBc").is_lowercase());

    hasher h1, h2;
    parts({{"ab", true}, {"c", false}}).hash_update(h1);
    jinja::string("abc").hash_update(h2);
    EXPECT_EQ(h1.digest(), h2.digest()) << "part boundaries and flags do not change the hash";
}

// A row's second field is a JSON object whose members become the template's globals, or null when
// it needs none. (1, 2)[:1] stands for a one-element tuple, because the parser refuses (1,).
// Arrays and objects are unhashable and compare unequal even with the same contents, as in [[1]]
// == [[1]]. 1, 1.0 and true are equal and so share one object key, where the later value replaces
// the earlier.
TEST(jinja_values, texts_and_kinds) {
    const jinja_case cases[] = {
        {"{{ 1.0 }}|{{ 1.25 }}|{{ 0.0000001 }}|{{ -2.5 }}|{{ 42 }}", nullptr, "1.0|1.25|0.0|-2.5|42", "number texts"},
        {"{{ -0.0 }}", nullptr, "-0.0", "negative zero"},
        {"{{ x }}", R"({"x": 1e20})", "100000000000000000000.0", "large float in fixed notation"},
        {"{{ (1, 2)[:1]|string }}|{{ ['a', 1]|string }}|{{ {'k': none}|string }}", nullptr, "(1,)|['a', 1]|{'k': None}", "display forms"},
        {"{{ [\"it's\"]|string }}", nullptr, "[\"it's\"]", "a quote switches to JSON form"},
        {"{{ [1, [2, 'x']] }}{{ none }}{{ {'a': 1} }}{{ undefined_name }}", nullptr, "12x", "printing gathers arrays"},
        {"{{ true }}{{ 3 }}{{ 2.5 }}", nullptr, "True32.5", "scalars print their text"},
        {"{% if '' or [] or {} or 0 or 0.0 or none or u %}T{% else %}F{% endif %}", nullptr, "F", "false values"},
        {"{% if x %}{% endif %}", R"({"x": 1})", "", "empty body"},
        {"{{ 1 == 1.0 and 1.0 == true and 1 != 1.5 }}", nullptr, "True", "numeric equivalence"},
        {"{{ '1' == 1 }}|{{ [1] == (1, 2)[:1] }}|{{ [[1]] == [[1]] }}|{{ {'a':1,'b':2} == {'b':2,'a':1} }}", nullptr,
         "False|False|False|False", "no cross-kind or unhashable equality"},
        {"{{ (1, 'a') == (1, 'a') }}", nullptr, "True", "tuples of scalars"},
        {"{{ {1: 'a', true: 'b'}|string }}", nullptr, "{1: 'b'}", "1 and True are one key"},
        {"{{ {1.0: 'x'}[1] }}", nullptr, "x", "1.0 and 1 are one key"},
        {"{{ {('a','b'): 1}[('a','b')] }}", nullptr, "1", "tuple keys"},
        {"{{ {[1]: 2} }}", nullptr, "ERR:Object key of unhashable type: Array", "array key"},
        {"{{ { {}: 2} }}", nullptr, "ERR:Object key of unhashable type: Object", "object key"},
        {"{{ {u: 2} }}", nullptr, "ERR:Object key of unhashable type: Undefined (hint: 'u')", "undefined key"},
        {"{{ {range: 2} }}", nullptr, "ERR:Object key of unhashable type: Function", "function key"},
        {"{% if range %}{% endif %}", nullptr, "ERR:Function is not a bool value", "function truth value"},
    };
    jinja_check_cases(cases);
}

// 2^53 is 9007199254740992, and from there up to 2^54 a double has no odd integers, so the sum
// ending in 995 shows integer arithmetic. Addition may pass the signed maximum while the result
// fits in unsigned 64 bits: 9223372036854775807 + 1 is printed, 18446744073709551615 + 1 is an
// error. The sort row tells numbers from texts, as text order would put 10 before 8.
TEST(jinja_values, exact_integers) {
    // integers stay exact in 64 bits: doubles would merge 2^53+1 and 2^53+3
    const jinja_case cases[] = {
        {"{{ 9007199254740993 == 9007199254740995 }}", nullptr, "False", "equality"},
        {"{{ 9007199254740993 < 9007199254740995 }}", nullptr, "True", "ordering"},
        {"{{ 9007199254740993 is eq(9007199254740995) }}", nullptr, "False", "value comparison"},
        {"{{ 9007199254740993 + 2 }}", nullptr, "9007199254740995", "sum"},
        {"{{ 9223372036854775807 + 1 }}", nullptr, "9223372036854775808", "unsigned range kept"},
        {"{{ x + 1 }}", R"({"x": 18446744073709551615})", "ERR:Integer overflow in operation +", "overflow checked"},
        {"{{ x * x }}", R"({"x": 9223372036854775807})", "ERR:Integer overflow in operation *", "product overflow"},
        {"{{ x }}|{{ x|tojson }}", R"({"x": 18446744073709551615})", "18446744073709551615|18446744073709551615",
         "unsigned values kept"},
        {"{{ [10, 9, 8]|sort|string }}", nullptr, "[8, 9, 10]", "sorting integers"},
    };
    jinja_check_cases(cases);
}

// value_compare follows other rules than == in a template: there 1.0 equals true, here Boolean
// against Integer is false for op_eq. An integer against a string is compared as text, so 2 < "10"
// is false because "2" sorts after "1".
TEST(jinja_values, compare_table) {
    struct tc { value a, b; value_compare_op op; bool want; const char * why; };
    auto I = [](int64_t v) { return mk_val<value_int_t>(v); };
    auto S = [](const char * s) { return mk_val<value_string_t>(std::string(s)); };
    const tc cases[] = {
        {I(2), S("10"), op_lt, false, "integer against string compares texts"},
        {I(10), S("10"), op_eq, true, "10 equals '10' as text"},
        {mk_val<value_none_t>(), mk_val<value_none_t>(), op_eq, false, "None never compares"},
        {mk_val<value_bool_t>(true), I(1), op_eq, false, "Boolean against Integer never compares"},
        {mk_val<value_float_t>(1.5), I(1), op_gt, true, "float against integer"},
    };
    for (const tc & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(value_compare(c.a, c.b, c.op), c.want);
    }
    // Two Booleans under op_gt throw, unlike a Boolean against an Integer under op_eq, which gives
    // false.
    EXPECT_THROW(value_compare(mk_val<value_bool_t>(true), mk_val<value_bool_t>(false), op_gt), std::runtime_error);
}

TEST(jinja_values, objects_keep_order) {
    auto obj = std::make_shared<value_object_t>();
    obj->insert(mk_val<value_int_t>(1), mk_val<value_string_t>(std::string("a")));
    obj->insert(mk_val<value_string_t>(std::string("z")), mk_val<value_none_t>());
    // true equals the key 1 that is already there, so the entry keeps its place and its Integer
    // key and takes the new value.
    obj->insert(mk_val<value_bool_t>(true), mk_val<value_string_t>(std::string("b")));
    ASSERT_EQ(obj->val_obj.size(), 2u);
    EXPECT_EQ(obj->val_obj[0].first->type(), "Integer") << "the first key stays";
    EXPECT_EQ(obj->val_obj[0].second->as_string().str(), "b");
    EXPECT_EQ(obj->as_string().str(), "{1: 'b', 'z': None}");
    try {
        obj->at(mk_val<value_string_t>(std::string("q")));
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Key 'q' not found in value of type Object");
    }
    auto arr = mk_val<value_array_t>(std::vector<value>{mk_val<value_int_t>(1), mk_val<value_int_t>(2), mk_val<value_int_t>(3)});
    EXPECT_EQ(arr->at(-1)->val_int, 3);
    try {
        // A negative index has the size added once: -1 becomes 2 and finds the 3, while -5 becomes
        // -2, and the message names this result instead of the index passed in.
        arr->at(-5);
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Index -2 out of bounds for array of size 3");
    }
    // The type text carries the hint, so an error that quotes the type also names the undefined
    // variable.
    EXPECT_EQ(mk_val<value_undefined_t>("x")->type(), "Undefined (hint: 'x')");
}

// Floats have two text forms: printing keeps the fraction and gives "1.0", whereas tojson writes
// the shortest text and gives "1". An indent of 0 still breaks lines, while leaving the indent out
// keeps the output on one line. Constants such as true can be replaced like names, so a global
// true with the value false prints "False".
TEST(jinja_json, conversion) {
    const jinja_case cases[] = {
        {"{{ o|tojson }}", R"({"o": {"b": 1, "a": [1, 2.5, null, true, "s"]}})", R"({"b": 1, "a": [1, 2.5, null, true, "s"]})",
         "member order and kinds round-trip"},
        {"{{ x }}|{{ x|tojson }}", R"({"x": 1.0})", "1.0|1", "a JSON float stays a float"},
        {"{{ x|tojson }}", R"({"x": 1234567.89})", "1234567.89", "shortest round-trip float text"},
        {"{{ x|tojson }}", R"({"x": 0.1})", "0.1", "no binary noise"},
        {"{{ x|tojson }}", R"({"x": 1e-7})", "1e-07", "small float"},
        {"{{ '\t\x01\"\\\\'|tojson }}", nullptr, R"("\t\u0001\"\\")", "string escapes"},
        {"{{ 'é'|tojson }}", nullptr, "\"é\"", "UTF-8 passes through"},
        {"{{ [u, range]|tojson }}", nullptr, "[null, null]", "undefined and functions are null"},
        {"{{ {'a': [], 'b': {}}|tojson(indent=2) }}", nullptr, "{\n  \"a\": [],\n  \"b\": {}\n}", "empty containers stay inline"},
        {"{{ [1, 2]|tojson(indent=0) }}", nullptr, "[\n1,\n2\n]", "indent 0"},
        {"{{ {1: 2, 1.5: 3}|tojson }}", nullptr, R"({"1": 2, "1.5": 3})", "keys are texts"},
        {"{{ true }}", R"({"true": false})", "False", "a global replaces a constant"},
    };
    jinja_check_cases(cases);

    // The true passed here marks the string values as input. The flag has to reach nested
    // containers, so the document holds one string in an array and another in an object inside
    // that array.
    value v = from_json(nlohmann::ordered_json::parse(R"({"k": ["s", {"t": "u"}]})"), true);
    EXPECT_FALSE(v->val_obj[0].first->val_str.all_parts_are_input()) << "keys are never input";
    EXPECT_TRUE(v->val_obj[0].second->val_arr[0]->val_str.all_parts_are_input());
    EXPECT_TRUE(v->val_obj[0].second->val_arr[1]->val_obj[0].second->val_str.all_parts_are_input());
    EXPECT_EQ(value_to_string_repr(mk_val<value_string_t>(std::string("ab"))), "'ab'");

    context ctx;
    EXPECT_THROW(global_from_json(ctx, nlohmann::ordered_json::array(), false), std::runtime_error);
    // The library's value type can hold binary data, which has no JSON text; it is refused rather
    // than converted.
    EXPECT_THROW(from_json(nlohmann::ordered_json::binary({1, 2}), false), std::runtime_error);
    EXPECT_EQ(format_float_json(std::nan("")), "nan");
    EXPECT_EQ(format_float_json(-std::numeric_limits<double>::infinity()), "-inf");
    // A C library may print a NaN whose sign bit is set as "-nan", so the sign has to be dropped
    // for NaN but kept for infinity.
    EXPECT_EQ(format_float_text(-std::nan("")), "nan") << "no \"-nan\"";
}
