/*
 * Builds the syntax tree by recursive descent, with one token index that moves forward and no
 * backtracking. Block bodies are read by parse_until, which stops in front of an end tag that the
 * statement's own function then consumes. Expressions descend through one function per precedence
 * level, from "or", "and", "not", comparison, additive and multiplicative down to tests, filters,
 * calls, members and primaries. A shared depth counter limits both the recursion and the trees
 * that loops build. Some errors are parser_exception with a source excerpt, others plain
 * std::runtime_error, so a caller that wants both must catch the base class.
 */
#include "jinja/parser.h"

#include <charconv>
#include <initializer_list>
#include <stdexcept>
#include <system_error>

namespace jinja {

parser_exception::parser_exception(const std::string & message, const std::string & source, size_t pos)
    : std::runtime_error(format_source_error("parser", message, source, pos)) {}

namespace {

// Stands at namespace scope because peek returns a reference to it.
const token k_eof_token{token::eof, "", 0};

template <typename T> std::unique_ptr<T> mk_node(size_t pos) {
    auto n = std::make_unique<T>();
    n->pos = pos;
    return n;
}

struct parser {
    // Held by reference, so the token list must outlive the parser. The parser does not modify it,
    // which keeps token references valid after current has moved on.
    const std::vector<token> & tokens;
    size_t                     current = 0;
    std::string                source;
    int                        depth = 0;

    parser(const std::vector<token> & t, std::string src) : tokens(t), source(std::move(src)) {}

    // Counts one level of nesting of the tree being built; deep trees would exhaust the stack when
    // parsed, executed or destroyed.
    struct depth_guard {
        parser & p;
        int      n;
        // The default of one level suits functions that recurse. Functions that nest nodes in a
        // loop start with 0 and call add(1) per node, because their tree gets deeper while the
        // recursion does not.
        depth_guard(parser & pp, int k = 1) : p(pp), n(0) { add(k); }
        void add(int k) {
            p.depth += k;
            // Remembers what this guard added, so the destructor gives back exactly that amount,
            // also when an exception unwinds through the function holding it.
            n += k;
            if (p.depth > k_max_parse_depth) {
                throw parser_exception("Parser Error: Template nesting too deep (more than " +
                                           std::to_string(k_max_parse_depth) + " levels)",
                                       p.source, p.peek().pos);
            }
        }
        ~depth_guard() { p.depth -= n; }
    };

    // Looks ahead without consuming. Beyond the last token it yields an eof token, so callers can
    // test types without a bounds check.
    const token & peek(size_t n = 0) const {
        return current + n < tokens.size() ? tokens[current + n] : k_eof_token;
    }

    // Takes whatever comes. At the end of input it throws, pointing at the last token, and that is
    // what ends the loops over unclosed brackets further down.
    token next() {
        if (current >= tokens.size()) {
            throw parser_exception("Parser Error: Unexpected EOF", source, tokens.empty() ? 0 : tokens.back().pos);
        }
        return tokens[current++];
    }

    bool is(token::type t) const { return peek().t == t; }

    bool is_identifier(const std::string & name) const {
        return peek().t == token::identifier && peek().str == name;
    }

    // True when the next two tokens are an opening mark and one of the names. Nothing is consumed;
    // callers that go on with the tag skip both tokens with current += 2.
    bool is_statement(std::initializer_list<const char *> names) const {
        if (peek().t != token::open_statement || peek(1).t != token::identifier) {
            return false;
        }
        for (const char * n : names) {
            if (peek(1).str == n) {
                return true;
            }
        }
        return false;
    }

    // On a mismatch current stays where it is and the error shows the token found instead.
    token expect(token::type t, const std::string & msg) {
        if (!is(t)) {
            const token & tok = peek();
            throw parser_exception("Parser Error: " + msg + " (Got " + tok.str + ")", source, tok.pos);
        }
        return tokens[current++];
    }

    void expect_identifier(const std::string & name) {
        if (!is_identifier(name)) {
            throw parser_exception("Expected identifier: " + name, source, peek().pos);
        }
        ++current;
    }

    void expect_end_tag(const char * name) {
        expect(token::open_statement, "Expected {%");
        expect_identifier(name);
        expect(token::close_statement, "Expected %}");
    }

    program parse() {
        program prog;
        // Ends because each parse_any call either consumes at least one token or throws.
        while (current < tokens.size()) {
            prog.body.push_back(parse_any());
        }
        return prog;
    }

    statement_ptr parse_any() {
        depth_guard guard(*this);
        const token & tok = peek();
        switch (tok.t) {
            case token::text: {
                // Template text becomes the same node type as a quoted string inside an
                // expression.
                auto n = mk_node<string_literal>(tok.pos);
                n->val = tok.str;
                ++current;
                return n;
            }
            case token::comment: {
                auto n = mk_node<comment_statement>(tok.pos);
                n->val = tok.str;
                ++current;
                return n;
            }
            case token::open_statement: return parse_jinja_statement();
            case token::open_expression: return parse_jinja_expression();
            // Also reached at the end of input, which is how a block without its end tag is
            // reported.
            default: throw std::runtime_error("Unexpected token type");
        }
    }

    statement_ptr parse_jinja_expression() {
        expect(token::open_expression, "Expected {{");
        auto e = parse_if_expression();
        expect(token::close_expression, "Expected }}");
        return e;
    }

    // Leaves the end tag unread so the caller can see which of the names stopped the loop. An
    // inner block consumes its own end tag, so nested blocks of the same kind pair up from the
    // inside out.
    void parse_until(statement_list & out, std::initializer_list<const char *> names) {
        while (!is_statement(names)) {
            out.push_back(parse_any());
        }
    }

    statement_ptr parse_jinja_statement() {
        expect(token::open_statement, "Expected {%");
        if (!is(token::identifier)) {
            throw std::runtime_error("Unknown statement");
        }
        const token & name_tok = tokens[current++];
        const std::string & name = name_tok.str;
        // Nodes made from this position point at the keyword, not at the opening mark before it.
        const size_t pos = name_tok.pos;

        if (name == "if") {
            return parse_if_statement(pos);
        }
        if (name == "for") {
            return parse_for_statement(pos);
        }
        if (name == "set") {
            return parse_set_statement(pos);
        }
        if (name == "macro") {
            return parse_macro_statement(pos);
        }
        if (name == "call") {
            auto n = mk_node<call_statement>(pos);
            // In "{% call(item) show(rows) %}" the first parentheses go to caller_args and the
            // second ones become the arguments of the call.
            if (is(token::open_paren)) {
                n->caller_args = parse_args();
            }
            // A primary stops in front of the parenthesis, so the callee is the bare name and
            // parse_args below reads the list. That list is required: "{% call show %}" fails
            // there.
            auto callee = parse_primary_expression();
            if (!dynamic_cast<identifier *>(callee.get())) {
                throw std::runtime_error("Expected identifier");
            }
            auto call    = mk_node<call_expression>(pos);
            call->callee = std::move(callee);
            call->args   = parse_args();
            n->call      = std::move(call);
            expect(token::close_statement, "Expected %}");
            parse_until(n->body, {"endcall"});
            expect_end_tag("endcall");
            return n;
        }
        if (name == "filter") {
            auto n    = mk_node<filter_statement>(pos);
            auto filt = parse_primary_expression();
            // "{% filter upper %}" keeps the identifier as the filter, while "{% filter indent(2)
            // %}" wraps it in a call_expression.
            if (dynamic_cast<identifier *>(filt.get()) && is(token::open_paren)) {
                filt = parse_call_expression(std::move(filt));
            }
            n->filter = std::move(filt);
            expect(token::close_statement, "Expected %}");
            parse_until(n->body, {"endfilter"});
            expect_end_tag("endfilter");
            return n;
        }
        if (name == "break") {
            expect(token::close_statement, "Expected %}");
            return mk_node<break_statement>(pos);
        }
        if (name == "continue") {
            expect(token::close_statement, "Expected %}");
            return mk_node<continue_statement>(pos);
        }
        // Both tags become separate no-op nodes with no body, so what stands between them is
        // parsed as ordinary content of the enclosing block.
        if (name == "generation" || name == "endgeneration") {
            if (current < tokens.size()) {
                ++current;
            }
            return mk_node<noop_statement>(pos);
        }
        throw std::runtime_error("Unknown statement: " + name);
    }

    statement_ptr parse_if_statement(size_t pos) {
        // An elif calls this function directly, without passing through parse_any, so a long chain
        // has to be counted here.
        depth_guard guard(*this);
        auto n  = mk_node<if_statement>(pos);
        n->test = parse_if_expression();
        expect(token::close_statement, "Expected %}");
        parse_until(n->body, {"elif", "else", "endif"});
        // An elif turns into an if_statement that is the single child of alternate. For "if a",
        // "elif b", "else" the outer node holds if(b) in alternate, and the else body belongs to
        // if(b).
        if (is_statement({"elif"})) {
            const size_t elif_pos = peek().pos;
            current += 2;
            n->alternate.push_back(parse_if_statement(elif_pos));
            return n; // the nested if consumed the one endif of the chain
        }
        if (is_statement({"else"})) {
            current += 2;
            expect(token::close_statement, "Expected %}");
            parse_until(n->alternate, {"endif"});
        }
        expect_end_tag("endif");
        return n;
    }

    statement_ptr parse_for_statement(size_t pos) {
        auto n     = mk_node<for_statement>(pos);
        // Reads primaries only: a full expression would take "x in items" as one comparison and
        // leave no "in" for the check below. "k, v" gives a tuple_literal.
        n->loopvar = parse_expression_sequence(true);
        if (!is_identifier("in")) {
            throw std::runtime_error("Expected 'in'");
        }
        ++current;
        // A loop condition needs no handling here: "items if x.ok" has no "else", so it comes back
        // as a select_expression.
        n->iterable = parse_if_expression();
        expect(token::close_statement, "Expected %}");
        parse_until(n->body, {"endfor", "else"});
        if (is_statement({"else"})) {
            current += 2;
            expect(token::close_statement, "Expected %}");
            parse_until(n->default_block, {"endfor"});
        }
        expect_end_tag("endfor");
        return n;
    }

    statement_ptr parse_set_statement(size_t pos) {
        auto n      = mk_node<set_statement>(pos);
        // Targets are read as full expressions, so "ns.count" arrives as a member_expression and
        // "a, b" as a tuple_literal. No operator level takes "=", so reading stops in front of it.
        n->assignee = parse_expression_sequence(false);
        if (is(token::equals)) {
            ++current;
            n->val = parse_expression_sequence(false);
            expect(token::close_statement, "Expected %}");
        } else {
            // Without "=" this is the block form: the content up to endset goes into body, and val
            // is left unset.
            expect(token::close_statement, "Expected %}");
            parse_until(n->body, {"endset"});
            expect_end_tag("endset");
        }
        return n;
    }

    statement_ptr parse_macro_statement(size_t pos) {
        auto n  = mk_node<macro_statement>(pos);
        n->name = parse_primary_expression();
        // Parameters share the grammar of call arguments, so a default such as "b=1" arrives as a
        // keyword_argument_expression.
        n->args = parse_args();
        expect(token::close_statement, "Expected %}");
        parse_until(n->body, {"endmacro"});
        expect_end_tag("endmacro");
        return n;
    }

    // Returns a single element unchanged and builds a tuple_literal only when a comma follows. The
    // flag limits elements to primaries, as loop variables need.
    statement_ptr parse_expression_sequence(bool primary) {
        depth_guard guard(*this);
        const size_t first_pos = peek().pos;
        auto first = primary ? parse_primary_expression() : parse_if_expression();
        if (!is(token::comma)) {
            return first;
        }
        auto tuple = mk_node<tuple_literal>(first_pos);
        tuple->val.push_back(std::move(first));
        while (is(token::comma)) {
            ++current;
            tuple->val.push_back(primary ? parse_primary_expression() : parse_if_expression());
        }
        return tuple;
    }

    // The else branch recurses, which groups to the right: "a if x else b if y else c" reads as a
    // if x else (b if y else c). With no "else" the result is a select_expression instead of a
    // ternary_expression.
    statement_ptr parse_if_expression() {
        depth_guard guard(*this);
        auto a = parse_logical_or_expression();
        if (!is_identifier("if")) {
            return a;
        }
        const size_t if_pos = peek().pos;
        ++current;
        auto c = parse_logical_or_expression();
        if (is_identifier("else")) {
            const size_t else_pos = peek().pos;
            ++current;
            auto b          = parse_if_expression();
            auto n          = mk_node<ternary_expression>(else_pos);
            n->condition    = std::move(c);
            n->true_expr    = std::move(a);
            n->false_expr   = std::move(b);
            return n;
        }
        auto n  = mk_node<select_expression>(if_pos);
        n->lhs  = std::move(a);
        n->test = std::move(c);
        return n;
    }

    statement_ptr make_binary(const token & op, statement_ptr left, statement_ptr right) {
        auto n   = mk_node<binary_expression>(op.pos);
        n->op    = op;
        n->left  = std::move(left);
        n->right = std::move(right);
        return n;
    }

    // One left-associative level: operands from `next_level`, operators where `is_op` holds.
    template <typename IsOp, typename Next> statement_ptr parse_left_assoc(IsOp is_op, Next next_level) {
        // Starts at 0 so that an expression without an operator at this level costs no depth; each
        // operator found nests the tree one level further on the left.
        depth_guard guard(*this, 0);
        auto left = (this->*next_level)();
        while (is_op()) {
            guard.add(1);
            // Taken in a statement of its own because the evaluation order of the arguments below
            // is unspecified, and the operator must be consumed before its right operand. "1 - 2 -
            // 3" builds (1 - 2) - 3.
            token op = next();
            left     = make_binary(op, std::move(left), (this->*next_level)());
        }
        return left;
    }

    // The loosest binary operator: "a or b and c" builds a or (b and c).
    statement_ptr parse_logical_or_expression() {
        return parse_left_assoc([&] { return is_identifier("or"); }, &parser::parse_logical_and_expression);
    }

    statement_ptr parse_logical_and_expression() {
        return parse_left_assoc([&] { return is_identifier("and"); }, &parser::parse_logical_negation_expression);
    }

    // Binds looser than comparison, so "not a == b" negates the whole comparison. Calling itself
    // for the operand accepts "not not a".
    statement_ptr parse_logical_negation_expression() {
        if (is_identifier("not")) {
            depth_guard guard(*this);
            token op    = next();
            auto  n     = mk_node<unary_expression>(op.pos);
            n->op       = op;
            n->argument = parse_logical_negation_expression();
            return n;
        }
        return parse_comparison_expression();
    }

    // The loop of parse_left_assoc written out, because "not in" spans two tokens. Chains nest to
    // the left: "a < b < c" builds (a < b) < c.
    statement_ptr parse_comparison_expression() {
        depth_guard guard(*this, 0);
        auto left = parse_additive_expression();
        while (true) {
            token op;
            if (is(token::comparison_operator) || is_identifier("in")) {
                op = next();
            } else if (is_identifier("not") && peek(1).t == token::identifier && peek(1).str == "in") {
                // Merges both words into one operator token placed at "not". The look-ahead in the
                // condition leaves a "not" without "in" unread.
                op = {token::identifier, "not in", peek().pos};
                current += 2;
            } else {
                break;
            }
            guard.add(1);
            left = make_binary(op, std::move(left), parse_additive_expression());
        }
        return left;
    }

    // "~" shares this level with "+" and "-" because the lexer gives all three the same token
    // type.
    statement_ptr parse_additive_expression() {
        return parse_left_assoc([&] { return is(token::additive_operator); }, &parser::parse_multiplicative_expression);
    }

    statement_ptr parse_multiplicative_expression() {
        return parse_left_assoc([&] { return is(token::multiplicative_operator); }, &parser::parse_test_expression);
    }

    // Binds tighter than arithmetic: "a * b is odd" builds a * (b is odd). Repeated tests wrap the
    // earlier one as their operand.
    statement_ptr parse_test_expression() {
        depth_guard guard(*this, 0);
        auto operand = parse_filter_expression();
        while (is_identifier("is")) {
            guard.add(1);
            const size_t is_pos = peek().pos;
            ++current;
            bool negate = false;
            // Only a "not" directly after "is" sets the flag. In "not x is defined" the word was
            // already taken by the negation level, which then wraps the whole test.
            if (is_identifier("not")) {
                ++current;
                negate = true;
            }
            auto test = parse_primary_expression();
            // With parentheses, as in "x is divisibleby(3)", the test becomes a call_expression;
            // otherwise it stays the primary just read.
            if (is(token::open_paren)) {
                test = parse_call_expression(std::move(test));
            }
            auto n     = mk_node<test_expression>(is_pos);
            n->operand = std::move(operand);
            n->negate  = negate;
            n->test    = std::move(test);
            operand    = std::move(n);
        }
        return operand;
    }

    // Each filter wraps the result so far: "x | trim | upper" builds an upper filter whose operand
    // is the trim filter. Filters bind tighter than tests and arithmetic, so in "a ~ b | upper"
    // only b is filtered.
    statement_ptr parse_filter_expression() {
        depth_guard guard(*this, 0);
        auto operand = parse_call_member_expression();
        while (is(token::pipe)) {
            guard.add(1);
            const size_t bar_pos = peek().pos;
            ++current;
            auto filt = parse_primary_expression();
            if (is(token::open_paren)) {
                filt = parse_call_expression(std::move(filt));
            }
            auto n     = mk_node<filter_expression>(bar_pos);
            n->operand = std::move(operand);
            n->filter  = std::move(filt);
            operand    = std::move(n);
        }
        return operand;
    }

    // Reads members up to the first parenthesis; from there parse_call_expression handles the rest
    // of the chain.
    statement_ptr parse_call_member_expression() {
        auto member = parse_member_expression(parse_primary_expression());
        if (is(token::open_paren)) {
            return parse_call_expression(std::move(member));
        }
        return member;
    }

    // Expects an opening parenthesis as the next token. For "a.b(1).c(2)" the callee comes in as
    // a.b; the first turn builds the call and then the member c on its result, and the second turn
    // calls that member.
    statement_ptr parse_call_expression(statement_ptr callee) {
        depth_guard guard(*this, 0);
        while (true) {
            guard.add(1);
            const size_t paren_pos = peek().pos;
            auto call    = mk_node<call_expression>(paren_pos);
            call->callee = std::move(callee);
            call->args   = parse_args();
            auto result  = parse_member_expression(std::move(call));
            if (!is(token::open_paren)) {
                return result;
            }
            callee = std::move(result);
        }
    }

    statement_list parse_args() {
        depth_guard guard(*this);
        expect(token::open_paren, "Expected (");
        statement_list args;
        // An unclosed list does not loop: at the end of input the nested parse throws. A comma may
        // follow the last argument, as in "f(a, b,)".
        while (!is(token::close_paren)) {
            // No expression can begin with "*", so at the start of an argument it can only mark a
            // spread.
            if (is(token::multiplicative_operator) && peek().str == "*") {
                const size_t star_pos = peek().pos;
                ++current;
                auto n      = mk_node<spread_expression>(star_pos);
                n->argument = parse_if_expression();
                args.push_back(std::move(n));
            } else {
                auto e = parse_if_expression();
                // The name is first read as an ordinary expression; only an "=" behind it turns
                // the argument into a keyword one, with that expression as key.
                if (is(token::equals)) {
                    const size_t eq_pos = peek().pos;
                    ++current;
                    auto n = mk_node<keyword_argument_expression>(eq_pos);
                    n->key = std::move(e);
                    n->val = parse_if_expression();
                    e      = std::move(n);
                }
                args.push_back(std::move(e));
            }
            if (is(token::comma)) {
                ++current;
            }
        }
        expect(token::close_paren, "Expected )");
        return args;
    }

    statement_ptr parse_member_expression(statement_ptr object) {
        depth_guard guard(*this, 0);
        // Taken once before the loop, so the nodes built here for "a.b[0]" share the position of
        // the first dot or bracket.
        const size_t chain_pos = peek().pos;
        while (is(token::dot) || is(token::open_square_bracket)) {
            guard.add(1);
            const bool computed = is(token::open_square_bracket);
            ++current;
            auto n      = mk_node<member_expression>(chain_pos);
            n->object   = std::move(object);
            // Separates a.b from a[b]: the property is an identifier node in both.
            n->computed = computed;
            if (computed) {
                n->property = parse_member_expression_arguments();
                expect(token::close_square_bracket, "Expected ]");
            } else {
                n->property = parse_primary_expression();
            }
            object = std::move(n);
        }
        return object;
    }

    // Collects slice bounds by position, with nullptr for an omitted one so that later bounds keep
    // their index: "[:2]" gives null, 2 and "[::2]" gives null, null, 2. The closing bracket is
    // left to the caller.
    statement_ptr parse_member_expression_arguments() {
        depth_guard guard(*this);
        const size_t  sub_pos  = peek().pos;
        bool          is_slice = false;
        statement_list slots;
        while (!is(token::close_square_bracket)) {
            if (peek().t == token::eof) {
                next(); // reports the end of input
            }
            if (is(token::colon)) {
                ++current;
                slots.push_back(nullptr);
                is_slice = true;
            } else {
                slots.push_back(parse_if_expression());
                // The colon behind a bound is consumed together with it, so the branch above sees
                // only colons with no bound in front: "[1::2]" gives 1, null, 2.
                if (is(token::colon)) {
                    ++current;
                    is_slice = true;
                }
            }
        }
        if (is_slice) {
            auto n = mk_node<slice_expression>(sub_pos);
            // Bounds missing at the end have no slot, so their fields stay unset: "[1:]" fills
            // start_expr only.
            if (slots.size() > 0) n->start_expr = std::move(slots[0]);
            if (slots.size() > 1) n->stop_expr = std::move(slots[1]);
            if (slots.size() > 2) n->step_expr = std::move(slots[2]);
            return n;
        }
        if (slots.empty()) {
            // Empty brackets, as in "a[]", are accepted by the grammar and get a node of their
            // own.
            return mk_node<blank_expression>(sub_pos);
        }
        // The explicit move is needed because a vector element, unlike a local variable, is not
        // moved implicitly on return.
        return std::move(slots[0]);
    }

    // The first token is consumed before a case is chosen, so the bracket cases start behind their
    // opening mark.
    statement_ptr parse_primary_expression() {
        depth_guard guard(*this);
        const token tok = next();
        switch (tok.t) {
            case token::numeric_literal: {
                // The dot alone separates floats from integers, since the lexer puts only a sign,
                // digits and one dot into a number.
                if (tok.str.find('.') == std::string::npos) {
                    auto n = mk_node<integer_literal>(tok.pos);
                    const char * b = tok.str.data();
                    const char * e = b + tok.str.size();
                    // std::from_chars accepts a leading minus but no plus.
                    if (*b == '+') {
                        ++b;
                    }
                    auto res = std::from_chars(b, e, n->val);
                    // A value that does not fit is refused instead of wrapped or clamped, and the
                    // second test demands that the whole token was used.
                    if (res.ec != std::errc() || res.ptr != e) {
                        throw parser_exception("Parser Error: Integer literal out of range: " + tok.str, source,
                                               tok.pos);
                    }
                    return n;
                }
                auto n = mk_node<float_literal>(tok.pos);
                const char * b = tok.str.data();
                const char * e = b + tok.str.size();
                if (*b == '+') {
                    ++b;
                }
                auto res = std::from_chars(b, e, n->val);
                if (res.ec != std::errc() || res.ptr != e) {
                    throw parser_exception("Parser Error: Float literal out of range: " + tok.str, source, tok.pos);
                }
                return n;
            }
            case token::string_literal: {
                auto n = mk_node<string_literal>(tok.pos);
                n->val = tok.str;
                // Adjacent string literals are joined: 'ab' 'cd' becomes one node holding abcd.
                while (is(token::string_literal)) {
                    n->val += next().str;
                }
                return n;
            }
            case token::identifier: {
                // Words such as "true" or "none" get no special node here; they stay identifiers.
                auto n = mk_node<identifier>(tok.pos);
                n->val = tok.str;
                return n;
            }
            case token::open_paren: {
                // Parentheses leave no node of their own: "(a)" returns a itself and "(a, b)" the
                // tuple. Grouping shows only in the shape of the tree.
                auto inner = parse_expression_sequence(false);
                expect(token::close_paren, "Expected )");
                return inner;
            }
            case token::open_square_bracket: {
                auto n = mk_node<array_literal>(tok.pos);
                // As with arguments, a comma may follow the last element, and an unclosed list
                // ends in the error thrown by the nested parse. The loop stops on the closing
                // bracket, which is skipped afterwards.
                while (!is(token::close_square_bracket)) {
                    n->val.push_back(parse_if_expression());
                    if (is(token::comma)) {
                        ++current;
                    }
                }
                ++current;
                return n;
            }
            case token::open_curly_bracket: {
                auto n = mk_node<object_literal>(tok.pos);
                // Keys are full expressions, not just names or strings. Pairs are appended in
                // source order, and a repeated key is kept in the node rather than merged.
                while (!is(token::close_curly_bracket)) {
                    auto key = parse_if_expression();
                    expect(token::colon, "Expected :");
                    auto val = parse_if_expression();
                    n->val.emplace_back(std::move(key), std::move(val));
                    if (is(token::comma)) {
                        ++current;
                    }
                }
                ++current;
                return n;
            }
            // Reached by tokens that cannot begin an expression, such as a closing bracket or a
            // comma.
            default:
                throw std::runtime_error("Unexpected token: " + tok.str + " of type " + std::to_string((int) tok.t));
        }
    }
};

} // namespace

// The parser refers to the caller's tokens only while this call runs; the source text is copied
// for use in error messages.
program parse_from_tokens(const lexer_result & lexed) {
    parser p(lexed.tokens, lexed.source);
    return p.parse();
}

} // namespace jinja
