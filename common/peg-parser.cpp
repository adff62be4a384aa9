// The parser arena and its builder: combinators, rules and refs, the shared JSON and Python value rules.

#include "peg-parser.h"

#include "peg-internal.h"

#include <stdexcept>
#include <utility>

// The trie is built from the member, since the parameter has been moved from by then. This relies
// on delimiters being declared before trie. Copies of the parser share one trie.
common_peg_until_parser::common_peg_until_parser(std::vector<std::string> delims) :
    delimiters(std::move(delims)),
    trie(std::make_shared<const common_trie>(delimiters)) {}

// ---------------------------------------------------------------------------------------------------------------
// arena

common_peg_parser_id common_peg_arena::add_parser(common_peg_parser_variant parser) {
    parsers.push_back(std::move(parser));
    return parsers.size() - 1;
}

// A later rule with the same name takes the place of the earlier one. The callback form of rule()
// depends on this to swap its placeholder for the finished rule.
void common_peg_arena::add_rule(const std::string & name, common_peg_parser_id id) {
    rules[name] = id;
}

// Throws for an unknown name, so callers need not check the id they get.
common_peg_parser_id common_peg_arena::get_rule(const std::string & name) const {
    auto it = rules.find(name);
    if (it == rules.end()) {
        throw std::runtime_error("Rule not found: " + name);
    }
    return it->second;
}

// Follows a single step: a ref becomes the id registered for its name, and any other id comes back
// unchanged.
common_peg_parser_id common_peg_arena::resolve_ref(common_peg_parser_id id) const {
    if (const auto * ref = std::get_if<common_peg_ref_parser>(&parsers.at(id))) {
        return get_rule(ref->name);
    }
    return id;
}

// Replaces links to refs with links to the rules themselves, so that no name has to be looked up
// through them later. It has to run after the last rule is defined, because an unknown name
// throws. The whole list is walked, so a dangling ref counts even below a parser that the root
// does not reach.
void common_peg_arena::resolve_refs() {
    for (common_peg_parser_variant & v : parsers) {
        std::visit(
            [this](auto & p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, common_peg_sequence_parser> ||
                              std::is_same_v<T, common_peg_choice_parser>) {
                    // Taken by reference, so the child list is changed in place.
                    for (common_peg_parser_id & c : p.children) {
                        c = resolve_ref(c);
                    }
                } else if constexpr (std::is_same_v<T, common_peg_repetition_parser> ||
                                     std::is_same_v<T, common_peg_and_parser> ||
                                     std::is_same_v<T, common_peg_not_parser> ||
                                     std::is_same_v<T, common_peg_schema_parser> ||
                                     std::is_same_v<T, common_peg_rule_parser> ||
                                     std::is_same_v<T, common_peg_atomic_parser> ||
                                     std::is_same_v<T, common_peg_tag_parser> ||
                                     std::is_same_v<T, common_peg_zbnf_parser> ||
                                     std::is_same_v<T, common_peg_ac_parser>) {
                    p.child = resolve_ref(p.child);
                }
            },
            v);
    }
    // An arena without a root keeps it unset, since looking up the invalid id would fail.
    if (root != COMMON_PEG_INVALID_PARSER_ID) {
        root = resolve_ref(root);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// handles

common_peg_parser & common_peg_parser::operator+=(const common_peg_parser & other) {
    id = (*this + other).id;
    return *this;
}

common_peg_parser & common_peg_parser::operator|=(const common_peg_parser & other) {
    id = (*this | other).id;
    return *this;
}

// Both handles must come from the same builder: the new parser goes into the builder of the left
// one, and the right one contributes just its id.
common_peg_parser operator+(const common_peg_parser & a, const common_peg_parser & b) {
    return a.builder().sequence({ a, b });
}

// Text operands in these overloads become literal parsers in the builder of the handle beside
// them.
common_peg_parser operator+(const common_peg_parser & a, const char * text) {
    return a + a.builder().literal(text);
}

common_peg_parser operator+(const common_peg_parser & a, const std::string & text) {
    return a + a.builder().literal(text);
}

common_peg_parser operator+(const char * text, const common_peg_parser & a) {
    return a.builder().literal(text) + a;
}

common_peg_parser operator+(const std::string & text, const common_peg_parser & a) {
    return text.c_str() + a;
}

common_peg_parser operator|(const common_peg_parser & a, const common_peg_parser & b) {
    return a.builder().choice({ a, b });
}

common_peg_parser operator|(const common_peg_parser & a, const char * text) {
    return a | a.builder().literal(text);
}

common_peg_parser operator|(const common_peg_parser & a, const std::string & text) {
    return a | a.builder().literal(text);
}

common_peg_parser operator|(const char * text, const common_peg_parser & a) {
    return a.builder().literal(text) | a;
}

common_peg_parser operator|(const std::string & text, const common_peg_parser & a) {
    return text.c_str() | a;
}

// Like +, but with a space parser in between. Because nested sequences are merged, a << ":" << b
// ends up as one sequence of a, space, the colon, space and b.
common_peg_parser operator<<(const common_peg_parser & a, const common_peg_parser & b) {
    common_peg_parser s = a.builder().space();
    return a.builder().sequence({ a, s, b });
}

common_peg_parser operator<<(const common_peg_parser & a, const char * text) {
    return a << a.builder().literal(text);
}

common_peg_parser operator<<(const common_peg_parser & a, const std::string & text) {
    return a << a.builder().literal(text);
}

common_peg_parser operator<<(const char * text, const common_peg_parser & a) {
    return a.builder().literal(text) << a;
}

common_peg_parser operator<<(const std::string & text, const common_peg_parser & a) {
    return text.c_str() << a;
}

// ---------------------------------------------------------------------------------------------------------------
// builder

common_peg_parser common_peg_parser_builder::add(common_peg_parser_variant parser) {
    // The combinators add their parsers through here and get back a handle; rule() goes to the
    // arena directly, since it hands out a ref.
    return wrap(arena.add_parser(std::move(parser)));
}

common_peg_parser common_peg_parser_builder::literal(const std::string & text) {
    return add(common_peg_literal_parser{ text });
}

// Replaces each child of kind T with that child's own children, in place, so order and with it the
// priority of alternatives is kept. One level is enough, as the inner parser was flattened when it
// was made: joining [a, b] with c gives [a, b, c]. Under a tag, an atomic or a ref a parser is
// left whole.
template <typename T>
static std::vector<common_peg_parser_id> flatten(const common_peg_arena &                 arena,
                                                 const std::vector<common_peg_parser_id> & ids) {
    std::vector<common_peg_parser_id> out;
    for (const common_peg_parser_id id : ids) {
        if (const auto * same = std::get_if<T>(&arena.parsers.at(id))) {
            out.insert(out.end(), same->children.begin(), same->children.end());
        } else {
            out.push_back(id);
        }
    }
    return out;
}

static std::vector<common_peg_parser_id> ids_of(const std::vector<common_peg_parser> & parsers) {
    std::vector<common_peg_parser_id> ids;
    ids.reserve(parsers.size());
    for (const common_peg_parser & p : parsers) {
        ids.push_back(p.id);
    }
    return ids;
}

// Both list forms end up here, so flattening applies however the sequence was written.
common_peg_parser common_peg_parser_builder::sequence(const std::vector<common_peg_parser_id> & ids) {
    return add(common_peg_sequence_parser{ flatten<common_peg_sequence_parser>(arena, ids) });
}

common_peg_parser common_peg_parser_builder::sequence(const std::vector<common_peg_parser> & parsers) {
    return sequence(ids_of(parsers));
}

common_peg_parser common_peg_parser_builder::sequence(std::initializer_list<common_peg_parser> parsers) {
    // The explicit vector selects the overload above; the bare list would call this one again.
    return sequence(std::vector<common_peg_parser>(parsers));
}

// Alternatives are tried in order and the first match wins, so put a longer literal before its own
// prefix.
common_peg_parser common_peg_parser_builder::choice(const std::vector<common_peg_parser_id> & ids) {
    return add(common_peg_choice_parser{ flatten<common_peg_choice_parser>(arena, ids) });
}

common_peg_parser common_peg_parser_builder::choice(const std::vector<common_peg_parser> & parsers) {
    return choice(ids_of(parsers));
}

common_peg_parser common_peg_parser_builder::choice(std::initializer_list<common_peg_parser> parsers) {
    return choice(std::vector<common_peg_parser>(parsers));
}

// Returns -1 for anything but a hex digit, which lets the caller tell a bad escape from the value
// 0.
static int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One character value of a class text at pos (bytes, not code points); returns {value, bytes read}.
static std::pair<uint32_t, size_t> parse_char_class_char(const std::string & s, size_t pos) {
    // The cast keeps bytes from 0x80 up from turning negative, and then huge, when widened.
    const auto c = static_cast<unsigned char>(s[pos]);
    // A backslash at the very end has nothing to escape and stands for itself.
    if (c != '\\' || pos + 1 >= s.size()) {
        return { c, 1 };
    }
    const char e = s[pos + 1];
    switch (e) {
        case 'n':
            return { 10, 2 };
        case 'r':
            return { 13, 2 };
        case 't':
            return { 9, 2 };
        case 'x':
        case 'u':
        case 'U':
            {
                // Eight digits are the maximum and just fill the 32 bits of value, so the loop
                // below cannot overflow.
                const size_t n_digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                // The digits must all be there before they are read. For \x41 the value is 4 * 16
                // + 1 = 65, and four bytes are used.
                if (pos + 2 + n_digits <= s.size()) {
                    uint32_t value = 0;
                    bool     ok    = true;
                    for (size_t i = 0; i < n_digits; i++) {
                        const int h = hex_value(s[pos + 2 + i]);
                        if (h < 0) {
                            ok = false;
                            break;
                        }
                        value = value * 16 + static_cast<uint32_t>(h);
                    }
                    if (ok) {
                        return { value, 2 + n_digits };
                    }
                }
                // Too few digits or a bad one: the letter stands for itself and the bytes after it
                // are read as ordinary characters. \xZ1 gives x, then Z, then 1.
                return { static_cast<uint32_t>(e), 2 };
            }
        default:
            // [, \ and ] stand for themselves, and so does any other escaped byte
            return { static_cast<unsigned char>(e), 2 };
    }
}

// Keeps the class in two forms: the text as given, for the grammar, and the ranges parsed from it.
// A max_count of -1 means no upper bound.
common_peg_parser common_peg_parser_builder::chars(const std::string & class_text, int32_t min_count,
                                                   int32_t max_count) {
    common_peg_chars_parser p;
    p.pattern   = class_text;
    p.min_count = min_count;
    p.max_count = max_count;
    std::string body = class_text;
    // The brackets are optional, so "a-z" and "[a-z]" give the same ranges.
    if (!body.empty() && body.front() == '[') {
        body.erase(0, 1);
    }
    if (!body.empty() && body.back() == ']') {
        body.pop_back();
    }
    // Comes after the opening bracket is removed, because ^ negates in first place and is an
    // ordinary character further on.
    if (!body.empty() && body.front() == '^') {
        p.negated = true;
        body.erase(0, 1);
    }
    size_t pos = 0;
    while (pos < body.size()) {
        auto [first, n1] = parse_char_class_char(body, pos);
        pos += n1;
        // A dash makes a range just when a character follows it. In "[+-]" it comes last, so plus
        // and dash are stored as two single characters. An escaped dash does not match here
        // either, since the byte at pos is then the backslash.
        if (pos + 1 < body.size() && body[pos] == '-') {
            auto [second, n2] = parse_char_class_char(body, pos + 1);
            // Skips the dash and the upper end, which may be an escape of several bytes.
            pos += 1 + n2;
            p.ranges.push_back({ first, second });
        } else {
            // A single character is a range whose ends are equal.
            p.ranges.push_back({ first, first });
        }
    }
    return add(std::move(p));
}

common_peg_parser common_peg_parser_builder::string_content(char quote) {
    return add(common_peg_string_parser{ quote });
}

common_peg_parser common_peg_parser_builder::until(const std::string & delimiter) {
    return until_one_of({ delimiter });
}

// An empty list is accepted here, and the grammar then takes any text; ac() refuses one.
common_peg_parser common_peg_parser_builder::until_one_of(const std::vector<std::string> & delimiters) {
    return add(common_peg_until_parser(delimiters));
}

common_peg_parser common_peg_parser_builder::ac(const common_peg_parser &       p,
                                                const std::vector<std::string> & delimiters) {
    // Text for this parser has to end with a delimiter, so without one its grammar rules could not
    // finish.
    if (delimiters.empty()) {
        throw std::runtime_error("ac parser requires at least one delimiter");
    }
    // The grammar is made from the delimiters alone; p adds nothing to its text.
    return add(common_peg_ac_parser{ p.id, delimiters });
}

common_peg_parser common_peg_parser_builder::ac(const common_peg_parser & p, const std::string & delimiter) {
    return ac(p, std::vector<std::string>{ delimiter });
}

common_peg_parser common_peg_parser_builder::schema(const common_peg_parser & p, const std::string & name,
                                                    const nlohmann::ordered_json & schema, bool raw) {
    // The schema is copied, so later changes by the caller have no effect, and copies of the
    // parser share that one. raw takes part in deciding whether the schema or p shapes the
    // grammar.
    return add(common_peg_schema_parser{ p.id, name, std::make_shared<const nlohmann::ordered_json>(schema), raw });
}

common_peg_parser common_peg_parser_builder::tag(const std::string & name, const common_peg_parser & p) {
    return add(common_peg_tag_parser{ p.id, name });
}

// p stays the child to parse with, while the grammar text stands in for it in the emitted rules.
common_peg_parser common_peg_parser_builder::zbnf(const common_peg_parser & p, const std::string & grammar) {
    return add(common_peg_zbnf_parser{ p.id, grammar });
}

// The name is not checked here, so a rule may be used before it is defined. It must be given in
// its sanitized form, as rule() stores it, or build() will not find it.
common_peg_parser common_peg_parser_builder::ref(const std::string & name) {
    return add(common_peg_ref_parser{ name });
}

// Returns a ref and not the rule itself, so users are bound by name when the arena is built.
// Calling this again with the same name replaces the rule for earlier users too, unlike the
// callback form below, which keeps the first.
common_peg_parser common_peg_parser_builder::rule(const std::string & name, const common_peg_parser & p,
                                                  bool trigger) {
    const std::string clean = common_peg_sanitize_name(name);
    const auto        id    = arena.add_parser(common_peg_rule_parser{ clean, p.id, trigger });
    arena.add_rule(clean, id);
    return ref(clean);
}

common_peg_parser common_peg_parser_builder::rule(const std::string &                       name,
                                                  const std::function<common_peg_parser()> & builder, bool trigger) {
    const std::string clean = common_peg_sanitize_name(name);
    // This is what ends recursion: when the callback asks for its own rule again, directly or
    // through others, it gets a ref and is not run a second time. It also lets the shared rules
    // below be requested as often as needed.
    if (arena.rules.count(clean) != 0) {
        return ref(clean);
    }
    // a placeholder rule lets the callback refer to this rule by name while it builds the body
    const auto placeholder = arena.add_parser(common_peg_any_parser{});
    arena.add_rule(clean, arena.add_parser(common_peg_rule_parser{ clean, placeholder, trigger }));
    // Must run after the name is registered, or a rule that contains itself would call its
    // callback without end.
    const common_peg_parser body = builder();
    // Takes over the name. Refs made during the callback hold just the name, so they resolve to
    // this rule, and the placeholder stays behind without use.
    arena.add_rule(clean, arena.add_parser(common_peg_rule_parser{ clean, body.id, trigger }));
    return ref(clean);
}

// Ends the work of the builder: refs are resolved while all rules are in place, then the arena is
// handed over. The builder starts again with an empty one, so handles from before no longer fit
// it.
common_peg_arena common_peg_parser_builder::build() {
    arena.resolve_refs();
    common_peg_arena out = std::move(arena);
    arena                = common_peg_arena();
    return out;
}

common_peg_arena common_build_peg_parser(const std::function<common_peg_parser(common_peg_parser_builder &)> & fn) {
    common_peg_parser_builder builder;
    // fn usually returns a ref when its outermost parser is a rule; build() turns such a root into
    // the rule itself.
    builder.set_root(fn(builder));
    return builder.build();
}

// ---------------------------------------------------------------------------------------------------------------
// shared value rules

common_peg_parser common_peg_parser_builder::double_quoted_string() {
    // The first + has a handle on its left and the last takes plain text, so both quotes become
    // literals in one flat sequence.
    return rule("double-quoted-string", [this]() { return literal("\"") + string_content('"') + "\""; });
}

common_peg_parser common_peg_parser_builder::single_quoted_string() {
    return rule("single-quoted-string", [this]() { return literal("'") + string_content('\'') + "'"; });
}

common_peg_parser common_peg_parser_builder::quoted_string() {
    return rule("quoted-string", [this]() { return choice({ double_quoted_string(), single_quoted_string() }); });
}

common_peg_parser common_peg_parser_builder::json_number() {
    return rule("json-number", [this]() {
        common_peg_parser digits   = chars("[0-9]", 1, -1);
        // A leading zero must stand alone. In 012 this part takes the 0, and the look-ahead at the
        // end then sees the 1 and fails the number.
        common_peg_parser integral = literal("0") | (chars("[1-9]", 1, 1) + chars("[0-9]", 0, -1));
        common_peg_parser fraction = optional(literal(".") + digits);
        common_peg_parser exponent =
            optional(choice({ literal("e"), literal("E") }) + optional(chars("[+-]", 1, 1)) + digits);
        // The look-ahead stops a number from matching as the front part of something longer: in
        // "1." the fraction does not match, the dot remains and the whole fails. It emits nothing,
        // so the grammar itself does not carry this limit.
        return sequence({ optional(literal("-")), integral, fraction, exponent,
                          negative_lookahead(chars("[0-9.eE+-]", 1, 1)) });
    });
}

common_peg_parser common_peg_parser_builder::json_string() {
    return rule("json-string", [this]() { return literal("\"") + string_content('"') + "\""; });
}

common_peg_parser common_peg_parser_builder::json_bool() {
    return rule("json-bool", [this]() { return literal("true") | "false"; });
}

common_peg_parser common_peg_parser_builder::json_null() {
    return rule("json-null", [this]() { return literal("null"); });
}

// open, space, then either close at once, or items with separators between them, space and close
static common_peg_parser bracketed(common_peg_parser_builder & b, const common_peg_parser & ws, const char * open,
                                   const common_peg_parser & item, const common_peg_parser & separator,
                                   const char * close) {
    // Separators bring their own spaces. A trailing comma is refused: in "[1,]" the comma without
    // an item is given back, and the close then meets the comma.
    common_peg_parser body =
        b.sequence({ item, b.zero_or_more(b.sequence({ separator, item })), ws, b.literal(close) });
    // The close is tried first, which handles the empty case, with or without space inside.
    return b.sequence({ b.literal(open), ws, b.choice({ b.literal(close), body }) });
}

common_peg_parser common_peg_parser_builder::json_object() {
    return rule("json-object", [this]() {
        common_peg_parser ws     = space();
        // json() leads back to this rule. Whichever of the two is asked for first, the inner
        // request finds the name taken and gets a ref.
        common_peg_parser member = sequence({ json_string(), ws, literal(":"), ws, json() });
        // Space is allowed on both sides of the comma, in arrays as well.
        return bracketed(*this, ws, "{", member, sequence({ ws, literal(","), ws }), "}");
    });
}

common_peg_parser common_peg_parser_builder::json_array() {
    return rule("json-array", [this]() {
        common_peg_parser ws = space();
        return bracketed(*this, ws, "[", json(), sequence({ ws, literal(","), ws }), "]");
    });
}

common_peg_parser common_peg_parser_builder::json() {
    return rule("json-value", [this]() {
        // The alternatives start with different characters, so their order does not affect which
        // one matches.
        return choice({ json_object(), json_array(), json_string(), json_number(), json_bool(), json_null() });
    });
}

common_peg_parser common_peg_parser_builder::python_string() {
    // Same content as quoted-string, but under a rule name of its own.
    return rule("python-string", [this]() { return choice({ double_quoted_string(), single_quoted_string() }); });
}

common_peg_parser common_peg_parser_builder::python_number() {
    // Shares the json-number rule, so no second number rule reaches the grammar.
    return json_number();
}

common_peg_parser common_peg_parser_builder::python_bool() {
    return rule("python-bool", [this]() { return literal("True") | "False"; });
}

common_peg_parser common_peg_parser_builder::python_null() {
    return rule("python-none", [this]() { return literal("None"); });
}

common_peg_parser common_peg_parser_builder::python_dict() {
    return rule("python-dict", [this]() {
        common_peg_parser ws     = space();
        // Keys must be strings, in either kind of quotes; values may be of any kind, nested ones
        // included.
        common_peg_parser member = sequence({ python_string(), ws, literal(":"), ws, python_value() });
        // Unlike the JSON object, this also takes the space after the closing brace.
        return sequence({ bracketed(*this, ws, "{", member, sequence({ ws, literal(","), ws }), "}"), ws });
    });
}

common_peg_parser common_peg_parser_builder::python_array() {
    return rule("python-array", [this]() {
        common_peg_parser ws = space();
        // no space before the comma here
        return sequence({ bracketed(*this, ws, "[", python_value(), sequence({ literal(","), ws }), "]"), ws });
    });
}

common_peg_parser common_peg_parser_builder::python_value() {
    return rule("python-value", [this]() {
        // Dicts and arrays call back into this rule and get a ref, as in the JSON rules.
        return choice({ python_dict(), python_array(), python_string(), json_number(), python_bool(), python_null() });
    });
}

// Matches a piece of text in angle or square brackets, up to the first closing one, so the inside
// may be empty and brackets do not nest. It is not a named rule: each call adds new parsers, and
// the grammar gets separate helper rules for them.
common_peg_parser common_peg_parser_builder::marker() {
    common_peg_parser angle  = sequence({ literal("<"), until(">"), literal(">") });
    common_peg_parser square = sequence({ literal("["), until("]"), literal("]") });
    return choice({ angle, square });
}

common_peg_parser common_peg_parser_builder::json_member(const std::string & key, const common_peg_parser & value) {
    common_peg_parser ws = space();
    // The key is put between the quotes as it is, so one that holds quotes or backslashes must
    // come already escaped. The one space parser is used on both sides of the colon, which is fine
    // as parsers are shared by id.
    return sequence({ literal("\"" + key + "\""), ws, literal(":"), ws, value });
}
