// The builtin tables: global functions and tests, and the methods of every value kind.

#include "jinja-helpers.h"

// A row holds a template, the variables as JSON or nullptr for none, the expected output and a
// label. An expected text that starts with ERR: stands for the message of the error that rendering
// must raise, so the wording of the messages is pinned here as well: changing one means changing
// its row. The other tables below are read the same way.
TEST(jinja_builtins, globals) {
    // The end of a range is left out, also when counting down: range(5, 0, -2) gives 5, 3, 1. A
    // float end is cut to an integer, so 5.9 acts as 5, but a float as the only argument is
    // refused. Near the 64-bit limit, adding the step of 5 must not wrap to a negative number and
    // keep the loop going. A repeated keyword keeps the last value. With ensure_ascii a character
    // above U+FFFF becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which splits into
    // d83d and de00.
    const jinja_case cases[] = {
        {"{{ range(5) }}|{{ range(2, 5) }}|{{ range(5, 0, -2) }}|{{ range(0)|length }}|{{ range(1, 5.9) }}", nullptr,
         "01234|234|531|0|1234", "range forms"},
        {"{{ range(1, 5, 0) }}", nullptr, "ERR:range() step argument must not be zero", "zero step"},
        {"{{ range(1.5) }}", nullptr, "ERR:Function 'range' expected value of type Integer, got Float", "kind check"},
        {"{{ range('a', 2) }}", nullptr, "ERR:Function 'range' expected value of type Integer, got String", "string start"},
        {"{{ range(9223372036854775806, 9223372036854775807, 5) }}", nullptr, "9223372036854775806", "no wrap near the limit"},
        {"{{ raise_exception(1) }}", nullptr, "ERR:Function 'raise_exception' expected value of type String, got Integer", "raise kind"},
        {"{{ namespace(a=1, b=2)|string }}|{{ namespace()|string }}|{{ namespace(a=1, a=2)|string }}", nullptr, "{'a': 1, 'b': 2}|{}|{'a': 2}", "namespace"},
        {"{{ namespace(1) }}", nullptr, "ERR:namespace() arguments must be kwargs", "positional namespace"},
        {"{{ strftime_now('') }}", nullptr, "ERR:strftime_now: failed to format time", "empty format"},
        {"{{ strftime_now('%Y')|length }}", nullptr, "4", "a year"},
        {"{{ tojson({'a': [1, 2]}) }}", nullptr, R"({"a": [1, 2]})", "global tojson"},
        {"{{ {'a': [1, 2]}|tojson(indent=2) }}", nullptr, "{\n  \"a\": [\n    1,\n    2\n  ]\n}", "indent"},
        {"{{ [1, 2]|tojson(separators=[';']) }}|{{ {'a': 1}|tojson(separators=(',', '=')) }}", nullptr, "[1;2]|{\"a\"=1}", "separators"},
        {"{{ [1]|tojson(indent='2') }}", nullptr, "[1]", "string indent ignored"},
        {"{{ 'é😀'|tojson(ensure_ascii=true) }}", nullptr, R"("\u00e9\ud83d\ude00")", "ASCII escapes"},
        {"{{ x|tojson(ensure_ascii=true) }}", R"({"x":"a\u00e9\"b"})", R"("a\u00e9\"b")", "escapes inside strings stay"},
        {"{{ {}|tojson(sort_keys=true) }}", nullptr, "ERR:NotImplemented: tojson sort_keys=true not implemented", "sort_keys"},
        {"{{ tojson() }}", nullptr, "ERR:Function 'tojson' expected between 1 and 5 arguments, got 0", "count check"},
    };
    jinja_check_cases(cases);
    // invalid UTF-8 becomes one replacement escape per bad byte
    EXPECT_EQ(jinja_render("{{ 'a\xff\xc3'|tojson(ensure_ascii=true) }}"), "\"a\\ufffd\\ufffd\"");
}

// The value on the left of "is" is passed as the first argument of the test function. That is why
// "1 is eq" reports one argument where two are expected, and why test_is_odd(3) can be called like
// a plain function. The functions carry no name, which leaves the quotes in their messages empty.
TEST(jinja_builtins, tests) {
    // Booleans stand apart from numbers: true is neither an integer nor a number, and 1 is not
    // true. A divisor of 0 gives an answer instead of an error, True for 0 and False for 7. The eq
    // test and the == operator differ on none: the test says False, the operator True. An
    // undefined value passes as iterable and as sequence. The in test compares numbers across
    // kinds, so 1 is found in [1.0], but searching a string accepts only a string.
    const jinja_case cases[] = {
        {"{{ true is boolean }}{{ range is callable }}{{ -3 is odd }}{{ 4 is even }}{{ false is false }}{{ 1 is true }}", nullptr,
         "TrueTrueTrueTrueTrueFalse", "kind tests"},
        {"{{ 0 is divisibleby(0) }}{{ 7 is divisibleby(0) }}{{ 9 is divisibleby(3) }}", nullptr, "TrueFalseTrue", "divisibleby"},
        {"{{ 's' is string }}{{ 1 is integer }}{{ true is integer }}{{ 1.5 is float }}{{ true is number }}", nullptr,
         "TrueTrueFalseTrueFalse", "number kinds"},
        {"{{ u is iterable }}{{ u is sequence }}{{ {} is mapping }}{{ 'ab' is lower }}{{ 'AB' is upper }}", nullptr,
         "TrueTrueTrueTrueTrue", "containers and case"},
        {"{{ none is none }}{{ u is defined }}{{ u is undefined }}", nullptr, "TrueFalseTrue", "none and defined"},
        {"{{ none is eq(none) }}{{ none == none }}{{ 10 is eq('10') }}{{ 2 is lt(3) }}{{ 3 is ge(3) }}{{ 3 is ne(3) }}", nullptr,
         "FalseTrueTrueTrueTrueFalse", "comparison tests"},
        {"{{ 3 is greaterthan(2) }}{{ 3 is lessthan(2) }}{{ 3 is equalto(3) }}{{ 3 is gt(2) }}", nullptr, "TrueFalseTrueTrue", "aliases"},
        {"{{ 'b' is in('abc') }}{{ '' is in('x') }}{{ 1 is in([1.0]) }}{{ 'k' is in({'k': 1}) }}", nullptr, "TrueTrueTrueTrue", "in"},
        {"{{ 1 is in('abc') }}", nullptr, "ERR:'in' test expects args[1] as string when args[0] is string, got args[1] as Integer", "in string"},
        {"{{ 1 is in(2) }}", nullptr, "ERR:'in' test expects iterable as first argument, got Integer", "in number"},
        {"{{ 'odd' is test }}{{ 'le' is test }}", nullptr, "TrueFalse", "test"},
        {"{{ 1 is sameas(1) }}", nullptr, "ERR:NotImplemented: sameas test not implemented", "sameas"},
        {"{{ 1 is escaped }}", nullptr, "ERR:NotImplemented: escaped test not implemented", "escaped"},
        {"{{ 1 is filter }}", nullptr, "ERR:NotImplemented: filter test not implemented", "filter"},
        {"{{ 1.5 is odd }}", nullptr, "ERR:Function '' expected value of type Integer, got Float", "tests have no name"},
        {"{{ test_is_odd(3) }}", nullptr, "True", "tests are functions too"},
        {"{{ 1 is eq }}", nullptr, "ERR:Function '' expected between 2 and 2 arguments, got 1", "comparison count"},
    };
    jinja_check_cases(cases);
}

// These rows call the same functions in two ways, as methods with a dot and as filters with a bar.
// Either way the string itself is the first argument, so '{}'.format() is told that it has one
// argument and needs two.
TEST(jinja_builtins, strings) {
    // Without a separator split cuts at each single space, so two spaces leave an empty string
    // between them. A limit of 0 makes no cut and -1 means no limit; rsplit counts its cuts from
    // the right. Replaced text is not searched again: aaa with a doubled gives six letters. For
    // int, base 0 reads the prefix, so 017 is 8 + 7 = 15, and 3000000000 exceeds a 32-bit int and
    // yields the default 0. Length counts bytes: the accented letter takes two, which makes 6.
    // Indent skips the first line and blank lines unless told otherwise.
    const jinja_case cases[] = {
        {"{{ 'a,b,,c'.split(',')|string }}|{{ 'a  b'.split()|string }}|{{ 'a,b,c'.split(',', 1)|string }}|{{ 'a,b,c'.rsplit(',', 1)|string }}", nullptr,
         "['a', 'b', '', 'c']|['a', '', 'b']|['a', 'b,c']|['a,b', 'c']", "split"},
        {"{{ 'a,b'.split(',', 0)|string }}|{{ ''.split(',')|string }}|{{ 'a,b'.rsplit(',', -1)|string }}", nullptr, "['a,b']|['']|['a', 'b']", "split limits"},
        {"{{ 'a'.split('') }}", nullptr, "ERR:empty separator", "empty separator"},
        {"{{ 'ab'.replace('', '-') }}|{{ 'aaa'.replace('a', 'aa') }}|{{ 'aa'.replace('a', 'b', 0) }}|{{ 'aa'.replace('a', 'b', -1) }}", nullptr,
         "-a-b-|aaaaaa|bb|bb", "replace"},
        {"{{ 'aa'.replace('a', 'b', 2) }}", nullptr, "ERR:NotImplemented: String replace with count argument not implemented", "replace count"},
        {"{{ '{} and {}'.format(1, 'x') }}|{{ 'a}b'.format() }}", nullptr, "1 and x|a}b", "format"},
        {"{{ '{0}'.format(1) }}", nullptr, "ERR:NotImplemented: format() only supports simple '{}' placeholders", "indexed placeholder"},
        {"{{ '{}'.format() }}", nullptr, "ERR:Function 'format' expected at least 2 arguments, got 1", "missing format argument"},
        {"{{ '12abc'|int }}|{{ 'abc'|int }}|{{ 'abc'|int(default=7) }}|{{ '0x1A'|int(base=0) }}|{{ '017'|int(base=0) }}|{{ '3000000000'|int }}|{{ ' -42'|int }}|{{ 'ff'|int(base=16) }}",
         nullptr, "12|0|7|26|15|0|-42|255", "int"},
        {"{{ '10'|int(base=1) }}", nullptr, "ERR:int() base must be 0 or between 2 and 36", "int base"},
        {"{{ ' 1.5e3x'|float }}|{{ 'x'|float }}|{{ '-2'|float }}|{{ 'x'|float(default=1.5) }}", nullptr, "1500.0|0.0|-2.0|1.5", "float"},
        {"{{ 'h\xC3\xA9llo'|length }}", nullptr, "6", "length counts bytes"},
        {"{{ 'abc'|slice(2) }}|{{ 'abc'|slice(1, 3) }}|{{ 'abcdef'|slice(0, 6, 2) }}", nullptr, "ab|bc|ace", "slice"},
        {"{{ 'abc'|slice(0, 3, 0) }}", nullptr, "ERR:slice step cannot be zero", "slice step"},
        {"{{ 'a\nb'|indent(2) }}|{{ 'a\nb'|indent(2, true) }}|{{ 'a\n\nb'|indent(2) }}|{{ 'a\n\nb'|indent(2, blank=true) }}", nullptr,
         "a\n  b|  a\n  b|a\n\n  b|a\n  \n  b", "indent"},
        {"[{{ '\nb'|indent(2) }}]|[{{ 'a\n'|indent(2, blank=true) }}]|{{ 'a\nb'|indent('> ') }}|{{ 'a\nb'|indent }}", nullptr,
         "[b]|[a\n  ]|a\n> b|a\n    b", "indent edges"},
        {"{{ 'a'|indent(-1) }}", nullptr, "ERR:indent() width must not be negative", "negative width"},
        {"[{{ ''|default('d') }}]|{{ ''|default('d', true) }}|{{ 'x'|default('d') }}", nullptr, "[]|d|x", "default"},
        {"{{ 'x'|default }}", nullptr, "ERR:Function 'default' expected between 2 and 3 arguments, got 1", "default needs a value"},
        {"{{ 'abc'.startswith(('a', 'b')) }}", nullptr, "ERR:Function 'startswith' expected value of type String, got Tuple", "one prefix only"},
        {"{{ 'abc'.startswith('') }}{{ 'abc'.endswith('bc') }}{{ 'ab'.endswith('abc') }}", nullptr, "TrueTrueFalse", "prefix tests"},
        {"{{ 'abc'|join }}", nullptr, "ERR:NotImplemented: String join builtin not implemented", "join"},
        {"[{{ '  x  '|strip }}|{{ '  x  '|lstrip }}|{{ '  x  '|rstrip }}|{{ 'xxaxx'|strip('x') }}|{{ 'NoneaNone'|strip(none) }}]", nullptr,
         "[x|x  |  x|a|a]", "strip forms"},
        {"{{ 'hELLO wORLD'|capitalize }}|{{ 'ab cd'|title }}|{{ 'Ab'|upper }}{{ 'Ab'|lower }}", nullptr, "Hello world|Ab Cd|ABab", "case"},
        {"{{ 'x'|safe }}{{ 'x'|string }}{{ 'x'|tojson }}", nullptr, "xx\"x\"", "identity and JSON"},
    };
    jinja_check_cases(cases);
}

// Strings remember which of their parts came from the input. Rendered text does not show this, so
// the test runs lexer, parser and runtime by hand and then reads the lists out of the context.
TEST(jinja_builtins, string_flags) {
    // split marks only the remainder from an all-input receiver; rsplit its first element
    jinja::lexer lx;
    // The set statements at the top level store both lists in the context, where they can still be
    // reached by name after the run.
    auto lexed = lx.tokenize("{% set p = x.split(',') %}{% set q = x.rsplit(',') %}"
                             "{{ p[0] is string }}");
    auto prog = jinja::parse_from_tokens(lexed);
    jinja::context ctx(lexed.source);
    // The variables have to be in place before execute, because the template reads x at once. The
    // last argument marks them as input; without it no part would carry the flag and the two
    // positive checks below would fail.
    jinja::global_from_json(ctx, nlohmann::ordered_json::parse(R"({"x":"x,y"})"), true);
    jinja::runtime rt(ctx);
    rt.execute(prog);
    auto p = ctx.get_val("p"), q = ctx.get_val("q");
    // Splitting x,y from the left cuts off x as a new string without the mark, and what remains,
    // y, keeps it.
    EXPECT_FALSE(p->val_arr[0]->val_str.all_parts_are_input());
    EXPECT_TRUE(p->val_arr[1]->val_str.all_parts_are_input());
    // From the right it is y that is cut off, so the remainder with the mark is x, which stands
    // first in the finished list.
    EXPECT_TRUE(q->val_arr[0]->val_str.all_parts_are_input());
    EXPECT_FALSE(q->val_arr[1]->val_str.all_parts_are_input());
}

// An undefined value answers many filters with an empty result of the fitting kind, such as 0 for
// length, an empty text for upper and an empty list for sort. A template can therefore go on
// without a guard. The tojson filter is the exception in this table: it raises an error whose hint
// names the variable.
TEST(jinja_builtins, numbers_none_undefined) {
    // Conversion to int cuts toward zero, so -2.7 becomes -2 and not -3. The default filter
    // replaces none and undefined at once, but 0 and false count as present and are replaced only
    // when the second argument, or boolean, is true. A whole float prints differently by route:
    // 3|float shows 3.0, while 3.0|string gives 3. A filter that a kind does not have is reported
    // together with the name of that kind, as round is for Float.
    const jinja_case cases[] = {
        {"{{ (-5)|abs }}|{{ (-2.5)|abs }}|{{ (-2.7)|int }}|{{ 2.7|int }}|{{ 3|float }}", nullptr, "5|2.5|-2|2|3.0", "number conversions"},
        {"{{ true|int }}|{{ false|float }}|{{ true|string }}|{{ false|safe }}", nullptr, "1|0.0|True|False", "booleans"},
        {"{{ 3|string }}|{{ 2.5|tojson }}|{{ 3.0|string }}", nullptr, "3|2.5|3", "numbers through JSON"},
        {"{{ none|string }}|{{ none|default('x') }}|{{ none|map(attribute='a')|string }}|{{ none|selectattr('a')|string }}", nullptr,
         "None|x|[]|[]", "none table"},
        {"{{ u|default('x') }}|{{ u|length }}|[{{ u|upper }}]|{{ u|first is undefined }}|{{ u|sort|string }}|{{ u|list|string }}", nullptr,
         "x|0|[]|True|[]|[]", "undefined table"},
        {"{{ u|tojson }}", nullptr, "ERR:Unknown (built-in) filter 'tojson' for type Undefined (hint: 'u')", "no tojson on undefined"},
        {"{{ 0|default(5) }}|{{ 0|default(5, true) }}|{{ false|default(true, boolean=true) }}", nullptr, "0|5|True", "default on numbers"},
        {"{{ 2.5|round }}", nullptr, "ERR:Unknown (built-in) filter 'round' for type Float", "no rounding"},
        {"{{ u|wordcount }}{{ u|sum }}[{{ u|truncate }}]", nullptr, "00[]", "names only undefined has"},
    };
    jinja_check_cases(cases);
}

// Methods such as pop and append change the list in place, and the change shows later in the same
// template. The first pop row depends on this: it takes 3 from [1, 2, 3], then 1 from the [1, 2]
// that is left. Filters such as sort and reverse are checked by what they return.
TEST(jinja_builtins, arrays) {
    // Strings sort by character code, so B (66) comes before a (97). For mixed kinds only the
    // length is checked, as no order is promised. A negative index has the size added first:
    // pop(-5) on three elements is reported as -5 + 3 = -2, and pop() on an empty list as -1. In
    // join, attribute=-1 takes the last element of each inner list, giving 2 and 4. With one
    // argument select reads an attribute; a second argument, even none, turns the name into a
    // test. Without a test rejectattr goes by truth, so the object with 0 stays.
    const jinja_case cases[] = {
        {"{{ [3, 1, 2]|sort|string }}|{{ [3, 1, 2]|sort(reverse=true)|string }}|{{ ['b', 'B', 'a']|sort|string }}", nullptr,
         "[1, 2, 3]|[3, 2, 1]|['B', 'a', 'b']", "sort"},
        {"{{ [[2, 'b'], [1, 'a']]|sort(attribute=0)|string }}", nullptr, "[[1, 'a'], [2, 'b']]", "sort by index"},
        {"{{ [{'n': 'b'}, {'n': 'a'}]|sort(attribute='n')|string }}", nullptr, "[{'n': 'a'}, {'n': 'b'}]", "sort by key"},
        {"{{ [{'n': 'b'}, {}]|sort(attribute='n') }}", nullptr, "ERR:Key 'n' not found in value of type Object", "missing key"},
        {"{{ [1, 2]|sort(attribute='x') }}", nullptr, "ERR:sort: unsupported object attribute comparison between Integer and Integer", "numbers by key"},
        {"{{ [true, false]|sort }}", nullptr, "ERR:Unsupported comparison operator for bool type", "booleans"},
        {"{{ [10, 9, '5']|sort|length }}", nullptr, "3", "mixed kinds sort safely"},
        {"{{ [1, 2, 3]|join(', ') }}|{{ [{'n': 'a'}, {'n': 'b'}]|join('-', attribute='n') }}|{{ [[1, 2], [3, 4]]|join(attribute=-1) }}",
         nullptr, "1, 2, 3|a-b|24", "join"},
        {"{{ [1, true]|join }}", nullptr, "ERR:join() can only join arrays of strings or numerics", "join booleans"},
        {"{{ [1]|join(attribute=1.5) }}", nullptr, "ERR:join() attribute must be string or integer", "join attribute kind"},
        {"{{ [{'a': 1}, {'b': 2}]|map(attribute='a')|string }}|{{ [{'a': 1}, {'b': 2}]|map(attribute='a', default=0)|string }}", nullptr,
         "[1, Undefined]|[1, 0]", "map"},
        {"{{ [1, 2]|map('string') }}", nullptr, "ERR:NotImplemented: map: filter-mapping not implemented", "map filter"},
        {"{{ [1]|map(attribute=1.5) }}", nullptr, "ERR:map: attribute must be string or integer", "map attribute kind"},
        {"{% set a = [1, 2, 3] %}{{ a.pop() }}{{ a|string }}|{{ a.pop(0) }}{{ a|string }}", nullptr, "3[1, 2]|1[2]", "pop"},
        {"{% set a = [1, 2, 3] %}{{ a.pop(-5) }}", nullptr, "ERR:Index -2 out of bounds for array of size 3", "pop range"},
        {"{{ [].pop() }}", nullptr, "ERR:Index -1 out of bounds for array of size 0", "pop empty"},
        {"{% set a = [1] %}{% set b = a.append(4) %}{{ a|string }}{{ b|string }}", nullptr, "[1, 4][1, 4]", "append changes in place"},
        {"{{ (1, 2).append(3) }}", nullptr, "ERR:Attempting to modify immutable type", "tuples are immutable"},
        {"{{ [1, 2, 3][::-1]|string }}|{{ [1, 2, 3]|slice(2)|string }}|{{ (1, 2, 3)[1:]|string }}|{{ [1, 2]|reverse|string }}", nullptr,
         "[3, 2, 1]|[1, 2]|(2, 3)|[2, 1]", "slices keep the kind"},
        {"{{ []|first is undefined }}{{ []|min is undefined }}|{{ [3, 1, 1]|min }}{{ [3, 1, 1]|max }}{{ [1, 2]|first }}{{ [1, 2]|last }}",
         nullptr, "TrueTrue|1312", "first, last, min, max"},
        {"{{ [1, 2]|min(attribute='x') }}", nullptr, "ERR:NotImplemented: min: attribute not implemented", "min attribute"},
        {"{{ [1, 2]|max(attribute='x') }}", nullptr, "ERR:NotImplemented: max: attribute not implemented", "max attribute"},
        {"{{ [1, 2]|unique }}", nullptr, "ERR:NotImplemented: Array unique builtin not implemented", "unique"},
        {"{{ [1, 2]|select('odd') }}", nullptr, "ERR:selectattr: item is not an object", "select with a name reads an attribute"},
        {"{{ [1, 2, 3]|select('odd', none)|string }}|{{ [1, 2, 3]|reject('odd', none)|string }}", nullptr, "[1, 3]|[2]", "select with a test"},
        {"{{ [{'a': 1}, {'a': 2}]|selectattr('a', 'equalto', 2)|string }}|{{ [{'a': 0}, {'a': 2}]|rejectattr('a')|string }}", nullptr,
         "[{'a': 2}]|[{'a': 0}]", "selectattr forms"},
        {"{{ [1]|selectattr('a', 'nope', 1) }}", nullptr, "ERR:selectattr: unknown test 'nope'", "unknown test"},
        {"{{ []|default('d')|string }}|{{ []|default('d', true) }}|{{ [1, 2]|list|string }}|{{ [1, 2]|length }}|{{ [1, 'a']|string }}", nullptr,
         "[]|d|[1, 2]|2|[1, 'a']", "the rest"},
    };
    jinja_check_cases(cases);
}

// Mappings keep the order in which their keys were written, and the expected texts rely on that.
// The dictsort filter returns a mapping in a new order and leaves its receiver alone, which the
// second row checks by printing the original after sorting.
TEST(jinja_builtins, objects) {
    // Sorting goes by key unless by='value' is given: for b = 1 and a = 2 the key order is a, b
    // and the value order b, a. A missing key makes get return none, which prints as None, not
    // undefined. The message for a wrong key speaks of the second argument because the mapping is
    // the first. Items come out as tuples. Text form uses single quotes and JSON double ones. The
    // loop object looks like a mapping but offers no methods, so loop.items prints nothing.
    const jinja_case cases[] = {
        {"{{ {'b': 1, 'a': 2}|dictsort|string }}|{{ {'b': 1, 'a': 2}|dictsort(by='value')|string }}|{{ {'a': 1, 'b': 2}|dictsort(reverse=true)|string }}",
         nullptr, "{'a': 2, 'b': 1}|{'b': 1, 'a': 2}|{'b': 2, 'a': 1}", "dictsort"},
        {"{% set o = {'b': 1, 'a': 2} %}{% set s = o|dictsort %}{{ o|string }}", nullptr, "{'b': 1, 'a': 2}", "receiver keeps its order"},
        {"{{ {'a': 1}.get('a') }}|{{ {'a': 1}.get('z')|string }}|{{ {'a': 1}.get('z', 0) }}", nullptr, "1|None|0", "get"},
        {"{{ {'a': 1}.get(1) }}", nullptr, "ERR:get: second argument must be a string (key)", "get key kind"},
        {"{{ {'a': 1}|items|string }}|{{ {}|length }}|{{ {'a': 1, 'b': 2}|keys|string }}|{{ {'a': 1, 'b': 2}|values|string }}", nullptr,
         "[('a', 1)]|0|['a', 'b']|[1, 2]", "views"},
        {"{{ {'a': 1}|default({}) }}", nullptr, "ERR:Unknown (built-in) filter 'default' for type Object", "no default on objects"},
        {"{{ {'a': 1}|join }}", nullptr, "ERR:NotImplemented: object join not implemented", "join"},
        {"{{ {'a': 1}|string }}|{{ {'a': 1}|tojson }}", nullptr, "{'a': 1}|{\"a\": 1}", "texts"},
        {"{% for x in [1] %}{{ loop.items }}{% endfor %}", nullptr, "", "the loop object has no builtins"},
    };
    jinja_check_cases(cases);
}

// Attributes and methods are those of the value's kind in Jinja; a filter's name used as one is undefined
// (an error when called), never a silently wrong value such as the first element only.
TEST(jinja_builtins, attributes_are_methods_not_filters) {
    // The same name can give two results: m|length is 3, but m.length is undefined because length
    // is only a filter. Calling such a name fails, as the callee is then undefined. A key of the
    // mapping itself is found under its name, so d.length gives the stored 7. In the string row,
    // splitting abc at b leaves two pieces, hence the 2 between ABC and True. The last row uses
    // set only to keep the result of append out of the output; the list m itself has grown to 4
    // elements.
    const jinja_case cases[] = {
        { "{{ m.slice(1) }}", R"({"m":[1,2,3]})", "ERR:Callee is not a function: got Undefined (hint: 'slice')", "slice is a filter" },
        { "{{ m.length is defined }}", R"({"m":[1,2,3]})", "False", "length is a filter" },
        { "{{ s.length is defined }}", R"({"s":"abc"})", "False", "on a string too" },
        { "{{ d.first is defined }}", R"({"d":{"a":1}})", "False", "and on a mapping" },
        { "{{ m|length }}", R"({"m":[1,2,3]})", "3", "as a filter it works" },
        { "{{ s.upper() }}{{ s.split('b')|length }}{{ s.startswith('a') }}", R"({"s":"abc"})", "ABC2True",
          "string methods" },
        { "{{ d.get('a') }}{{ d.items()|list|length }}{{ d.keys()|list|first }}", R"({"d":{"a":1}})", "11a",
          "mapping methods" },
        { "{{ d.length }}", R"({"d":{"length":7}})", "7", "a key of that name is the key" },
        { "{% set x = m.append(4) %}{{ m|length }}", R"({"m":[1,2,3]})", "4", "list methods" },
    };
    jinja_check_cases(cases);
}
