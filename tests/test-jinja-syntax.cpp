// Template lexer and parser: tokens, whitespace control, syntax trees and syntax errors.

#include "jinja-helpers.h"

#include <vector>

using jinja::token;

static std::vector<token> lex(const std::string & src) {
    jinja::lexer lx;
    return lx.tokenize(src).tokens;
}

// Gives the message of the lexer_exception, or an empty string when the source lexes without one.
// A case that expects a message therefore fails by plain comparison if the error disappears.
static std::string lex_error(const std::string & src) {
    try {
        jinja::lexer lx;
        lx.tokenize(src);
    } catch (const jinja::lexer_exception & e) {
        return e.what();
    }
    return "";
}

// "type:text" of each token, joined by spaces
static std::string token_list(const std::string & src) {
    std::string out;
    for (const auto & t : lex(src)) {
        if (!out.empty()) {
            out += ' ';
        }
        // The type is written as its enumerator's number, so adding or moving an enumerator in
        // token changes the expected strings below. Token text may hold spaces itself, as in "25:-
        // note -", so the list can be compared but not split again.
        out += std::to_string((int) t.t) + ":" + t.str;
    }
    return out;
}

// The brackets show where a text starts and ends, so "[ab  ]" and "[ab]" differ visibly. Other
// tokens are skipped, and texts on both sides of a tag stay apart: "a {#- c -#} b" gives "[a][b]".
static std::string texts(const std::string & src) {
    std::string out;
    for (const auto & t : lex(src)) {
        if (t.t == token::text) {
            out += "[" + t.str + "]";
        }
    }
    return out;
}

// A sign joins the digits after it where a value may begin, and is an operator where a value has
// just ended. In "a-1" the minus follows a name and gives three tokens; in "x[:-1]" it follows a
// colon and gives the one token "-1". With no number behind it, as in "-x", the sign gets a type
// of its own, 24.
TEST(jinja_lexer, tokens) {
    struct tc { const char * src; const char * want; const char * why; };
    const tc cases[] = {
        {"", "", "empty source"},
        {"Hello", "1:Hello", "plain text"},
        {"{{ a-1 }}", "10:{{ 4:a 21:- 2:1 11:}}", "minus after a name is an operator"},
        {"{{ (-1) }}", "10:{{ 6:( 2:-1 7:) 11:}}", "sign merged after a parenthesis"},
        {"{{ x[:-1] }}", "10:{{ 4:x 12:[ 18:: 2:-1 13:] 11:}}", "sign merged after a colon"},
        {"{{ -x }}", "10:{{ 24:- 4:x 11:}}", "lone sign is a unary operator"},
        {"{{ +2.5 }}", "10:{{ 2:+2.5 11:}}", "plus sign merged"},
        {"{{ -.5 }}", "10:{{ 2:-.5 11:}}", "sign before a dot"},
        {"{{ 1.5.2 }}", "10:{{ 2:1.5 17:. 2:2 11:}}", "one fraction only"},
        {"{{ 1. }}", "10:{{ 2:1 17:. 11:}}", "a trailing dot is a dot token"},
        {"{{ {'a': {'b': 1}} }}", "10:{{ 14:{ 3:a 18:: 14:{ 3:b 18:: 2:1 15:} 15:} 11:}}", "nested braces"},
        {"{{ a<=b }}", "10:{{ 4:a 23:<= 4:b 11:}}", "longest operator first"},
        {"{{ a**b }}", "10:{{ 4:a 22:* 22:* 4:b 11:}}", "no double star"},
        {"{{ 'it\\'s' }}", "10:{{ 3:it's 11:}}", "escaped quote"},
        {"{{ \"a'b\" }}", "10:{{ 3:a'b 11:}}", "other quote inside"},
        {"{#- note -#}", "25:- note -", "comment keeps its marks"},
        {"{%- if x -%}", "8:{%- 4:if 4:x 9:-%}", "whitespace-control tags"},
    };
    for (const tc & c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << ": " << c.why);
        EXPECT_EQ(token_list(c.src), c.want);
    }
    jinja::lexer lx;
    auto res = lx.tokenize("{{ 'a\\nb' }}");
    EXPECT_EQ(res.tokens[1].str, "a\nb");
    // The position is that of the opening quote: "{{ " takes offsets 0 to 2, so the string token
    // starts at 3.
    EXPECT_EQ(res.tokens[1].pos, 3u);
}

// Indentation before a block tag goes when a newline or the start of the source precedes it, so
// "x\n  {% if x %}y" keeps "x\n", but "ab  {% if x %}" keeps both spaces. A text stripped to
// nothing yields no token: an empty one would show as "[]", and the row for leading indentation
// expects "".
TEST(jinja_lexer, whitespace_rules) {
    struct tc { const char * src; const char * want; const char * why; };
    const tc cases[] = {
        {"a\r\nb\rc", "[a\nb\nc]", "CRLF and CR normalised"},
        {"ab\n", "[ab]", "one trailing newline dropped"},
        {"ab\r\n", "[ab]", "trailing CRLF dropped"},
        {"ab\n\n", "[ab\n]", "only one trailing newline dropped"},
        {"{% if x %}\nA{% endif %}", "[A]", "newline after a block tag removed"},
        {"{{ x }}\nA", "[\nA]", "newline after an expression kept"},
        {"x\n  {% if x %}y", "[x\n][y]", "indentation of a block tag removed"},
        {"ab  {% if x %}", "[ab  ]", "text before the tag on the line is kept"},
        {"{% a %}  {% b %}", "[  ]", "spaces between tags kept"},
        {"x {% if true %}", "[x ]", "start of source is not special for text"},
        {"  {% if true %}", "", "indentation at the start of source removed"},
        {"A  \n  {{- x }}", "[A]", "left strip mark"},
        {"{{ x -}}  \n B", "[B]", "right strip mark"},
        {"a {#- c -#} b", "[a][b]", "comment strips both sides"},
    };
    for (const tc & c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << ": " << c.why);
        EXPECT_EQ(texts(c.src), c.want);
    }
    jinja::lexer lx;
    EXPECT_EQ(lx.tokenize("a\r\nb\r\n").source, "a\nb");
}

TEST(jinja_lexer, errors) {
    struct tc { const char * src; const char * first_line; const char * why; };
    const tc cases[] = {
        {"{{ 'abc", "lexer: unexpected end of input during consume_while", "unterminated string"},
        {"{# x", "lexer: missing end of comment tag", "unterminated comment"},
        {"{{ a ! b }}", "lexer: unexpected character: !", "no exclamation mark"},
        {"{{ 'a\\q' }}", "lexer: unknown escape character \\q", "unknown escape"},
        {"{{ 'a\\", "lexer: unexpected end of input after escape character", "lone backslash"},
    };
    for (const tc & c : cases) {
        SCOPED_TRACE(c.why);
        const std::string msg = lex_error(c.src);
        // The excerpt of the source follows the first line and is left out here. Without a newline
        // find returns npos, and substr then takes the whole message.
        EXPECT_EQ(msg.substr(0, msg.find('\n')), c.first_line);
    }
    // the excerpt and its caret line
    EXPECT_EQ(lex_error("{{ a ! b }}"), "lexer: unexpected character: !\n...{{ a ! b }}...\n        ^");
}

// The tree as nested display names, e.g. "If(Identifier,[StringLiteral],[])".
static std::string shape(jinja::statement * n);

static std::string shape_list(const std::vector<jinja::statement *> & l) {
    std::string out = "[";
    for (size_t i = 0; i < l.size(); ++i) {
        out += (i ? "," : "") + shape(l[i]);
    }
    return out + "]";
}

// Asks the node for its children through visit and descends after visit has returned. Each level
// has its own context and visitor, so a nested call cannot overwrite what its parent has
// collected.
static std::string shape(jinja::statement * n) {
    if (!n) {
        return "null";
    }
    std::string out = n->type();
    jinja::context ctx;
    jinja::child_groups groups;
    bool leaf = true;
    ctx.visitor = [&](bool is_leaf, jinja::statement *, const jinja::child_groups & g) {
        leaf   = is_leaf;
        // Copied, because the groups are read after the visitor has returned and the reference
        // need not live that long.
        groups = g;
    };
    n->visit(ctx);
    // Array, object and tuple literals report themselves as leaves, so their rows check the kind
    // of node and that it parses, not the elements.
    if (leaf) {
        return out;
    }
    out += "(";
    for (size_t i = 0; i < groups.size(); ++i) {
        // A group of one node prints without brackets, unless its name marks a list that happens
        // to have one entry: the condition of an If prints as "Identifier", its body as
        // "[StringLiteral]". A new kind of list group needs its name added here, or its output
        // would change form between one entry and two.
        out += (i ? "," : "") + (groups[i].second.size() == 1 && groups[i].first != "body" && groups[i].first != "args" &&
                                          groups[i].first != "alternate" && groups[i].first != "default_block" &&
                                          groups[i].first != "caller_args"
                                      ? shape(groups[i].second[0])
                                      : shape_list(groups[i].second));
    }
    return out + ")";
}

// The program owns the statements and shape takes raw pointers into it, so the text is built while
// prog is alive. Top-level statements are separated by a blank, as in "Noop StringLiteral Noop".
static std::string parse_shape(const std::string & src) {
    jinja::lexer lx;
    jinja::program prog = jinja::parse_from_tokens(lx.tokenize(src));
    std::string out;
    for (const auto & s : prog.body) {
        out += (out.empty() ? "" : " ") + shape(s.get());
    }
    return out;
}

// Trees read from the outside in: the last operation applied is the outermost name. In
// "f(1)(2).x(3)" that is the call with 3, whose callee is the member x of the result of two calls.
// An elif has no node of its own and appears as an If alone in the alternate list of the one
// before it.
TEST(jinja_parser, trees) {
    struct tc { const char * src; const char * want; const char * why; };
    const tc cases[] = {
        {"{{ a if b }}", "SelectExpression(Identifier,Identifier)", "inline if without else"},
        {"{{ a if b else c }}", "Ternary(Identifier,Identifier,Identifier)", "conditional"},
        {"{{ not a in b }}", "UnaryExpression(BinaryExpression(Identifier,Identifier))", "not binds looser than in"},
        {"{{ a | f + 1 }}", "BinaryExpression(FilterExpression(Identifier,Identifier),IntegerLiteral)", "filter binds tighter"},
        {"{{ x is divisibleby(3) }}", "TestExpression(Identifier,CallExpression(Identifier,[IntegerLiteral]))", "test with arguments"},
        {"{{ 'a' 'b' }}", "StringLiteral", "adjacent strings"},
        {"{{ f(a b) }}", "CallExpression(Identifier,[Identifier,Identifier])", "commas are optional"},
        {"{{ [1, 2,] }}", "ArrayLiteral", "trailing comma in an array"},
        {"{{ {'a': 1,} }}", "ObjectLiteral", "trailing comma in an object"},
        {"{% for a, b in items if a %}{% endfor %}", "For(TupleLiteral,SelectExpression(Identifier,Identifier),[],[])", "loop filter"},
        {"{% if a %}1{% elif b %}2{% else %}3{% endif %}",
         "If(Identifier,[StringLiteral],[If(Identifier,[StringLiteral],[StringLiteral])])", "elif chain"},
        {"{% set x %}hi{% endset %}", "Set(Identifier,null,[StringLiteral])", "block set"},
        {"{% call(user) list(items) %}x{% endcall %}",
         "CallStatement(CallExpression(Identifier,[Identifier]),[Identifier],[StringLiteral])", "call block"},
        {"{% generation %}A{% endgeneration %}", "Noop StringLiteral Noop", "generation markers"},
        {"{{ x[1:2] }}", "MemberExpression(Identifier,SliceExpression(IntegerLiteral,IntegerLiteral,null))", "slice"},
        {"{{ x[::-1] }}", "MemberExpression(Identifier,SliceExpression(null,null,IntegerLiteral))", "reverse slice"},
        {"{{ x[] }}", "MemberExpression(Identifier,BlankExpression)", "empty subscript"},
        {"{{ f(1)(2).x(3) }}",
         "CallExpression(MemberExpression(CallExpression(CallExpression(Identifier,[IntegerLiteral]),[IntegerLiteral]),Identifier),[IntegerLiteral])",
         "chained calls"},
        {"{{ f(*a, k=1) }}", "CallExpression(Identifier,[SpreadExpression(Identifier),KeywordArgumentExpression(Identifier,IntegerLiteral)])", "spread and keyword"},
    };
    for (const tc & c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << ": " << c.why);
        EXPECT_EQ(parse_shape(c.src), c.want);
    }
}

TEST(jinja_parser, positions_and_operators) {
    jinja::lexer lx;
    auto prog = jinja::parse_from_tokens(lx.tokenize("{{ a not in b }}{{ a if b else c }}"));
    auto * bin = dynamic_cast<jinja::binary_expression *>(prog.body[0].get());
    // ASSERT rather than EXPECT, because a failed cast gives null and the next lines dereference
    // it.
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->op.str, "not in");
    // Offset 5 is the "n" of "not", so the two-word operator sits at its first word.
    EXPECT_EQ(bin->pos, 5u);
    // The first expression takes 16 characters, and "else" starts 10 into the second: 16 + 10 =
    // 26.
    EXPECT_EQ(prog.body[1]->pos, 26u) << "a conditional sits at its else";
    EXPECT_EQ(jinja::keyword_argument_expression().type().size(), 25u);
}

TEST(jinja_parser, errors) {
    const jinja_case cases[] = {
        {"{% if a %}x", nullptr, "ERR:Unexpected token type", "unclosed block"},
        {"{% if a %}x{% endfor %}", nullptr, "ERR:Unknown statement: endfor", "foreign end tag"},
        {"{% foo %}", nullptr, "ERR:Unknown statement: foo", "unknown statement"},
        {"{% %}", nullptr, "ERR:Unknown statement", "no statement name"},
        {"{{ -x }}", nullptr, "ERR:Unexpected token: - of type 24", "unary minus on a name"},
        {"{% set t = (1,) %}", nullptr, "ERR:Unexpected token: ) of type 7", "no trailing comma in a tuple"},
        {"{% for x y %}{% endfor %}", nullptr, "ERR:Expected 'in'", "for without in"},
        {"{% call 1() %}{% endcall %}", nullptr, "ERR:Expected identifier", "call block callee"},
        {"%}", nullptr, "%}", "a stray close tag outside a tag is text"},
    };
    jinja_check_cases(cases);
    EXPECT_NE(jinja_render("{{ 99999999999999999999 }}").find("Integer literal out of range"), std::string::npos);
    EXPECT_EQ(jinja_render("{{ x"), "ERR:parser: Parser Error: Expected }} (Got )\n...{{ x...\n   ^");
    // 46 characters reach up to and including the newline after the message, which leaves the
    // excerpt out. The 40 on the next line end right after "EOF".
    EXPECT_EQ(jinja_render("{{ (1 }}").substr(0, 46), "ERR:parser: Parser Error: Expected ) (Got }})\n");
    EXPECT_EQ(jinja_render("{{ f(").substr(0, 40), "ERR:parser: Parser Error: Unexpected EOF");
}
