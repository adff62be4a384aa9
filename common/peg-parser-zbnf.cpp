// ZBNF emission: rules for the output a parser arena accepts, written through a grammar builder, with
// delimiter automata for until and ac parsers.

#include "json-schema-to-grammar.h"
#include "common.h"
#include "peg-internal.h"
#include "peg-parser.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace {

using state_namer = std::function<std::string(size_t)>;
using ac_body_fn  = std::function<std::string(const std::vector<uint32_t> & closing,
                                             const std::map<size_t, std::vector<uint32_t>> & moves,
                                             const std::vector<uint32_t> & covered, const state_namer & name_of)>;

const char k_hex[] = "0123456789ABCDEF";

// Writes exactly n_digits hex digits, highest first, padding with zeros; bits above them are
// dropped. The value 0x1F with n_digits 4 comes out as 001F.
void append_hex(std::string & out, uint32_t v, int n_digits) {
    for (int i = n_digits - 1; i >= 0; i--) {
        out += k_hex[(v >> (4 * i)) & 0xF];
    }
}

// Lists the code points singly and builds no ranges. Every character with a meaning of its own
// inside a class, or without a printable ASCII form, has to leave here escaped, because the result
// is pasted straight into rule text.
std::string zbnf_char_class(const std::vector<uint32_t> & code_points, bool negated) {
    std::string out = negated ? "[^" : "[";
    for (const uint32_t c : code_points) {
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            // A bare dash would read as a range, a bracket could open or close the class, and a
            // backslash would start an escape.
            out += "\\r";
        } else if (c == '-' || c == '[' || c == '\\' || c == ']') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c <= 0x7E) {
            // This test must follow the ones above, since the dash, the brackets and the backslash
            // are printable too.
            out += static_cast<char>(c);
        } else if (c <= 0xFF) {
            out += "\\x";
            append_hex(out, c, 2);
        } else if (c <= 0xFFFF) {
            out += "\\u";
            append_hex(out, c, 4);
        } else {
            out += "\\U";
            append_hex(out, c, 8);
        }
    }
    return out + "]";
}

// Turns the delimiters into a matching automaton and adds one grammar rule for each state that has
// not yet completed a delimiter. The body callback writes the text of a state's rule, which is
// where the excluding and the including grammar differ. Returns the name of the start rule for the
// caller to place in its own text.
std::string zbnf_ac_grammar(const common_grammar_builder & builder, const std::string & name,
                            const std::vector<std::string> & delimiters, const ac_body_fn & body) {
    const common_aho_corasick ac{ common_trie(delimiters) };
    // State 0 takes the bare name, so the name returned below is the entry point. Other states get
    // a number of at least two digits: for until-7, state 3 is until-7-03 and state 12 is
    // until-7-12.
    const state_namer         name_of = [&name](size_t s) {
        if (s == 0) {
            return name;
        }
        const std::string num = std::to_string(s);
        return name + "-" + (num.size() == 1 ? "0" + num : num);
    };
    for (size_t s = 0; s < ac.nodes.size(); s++) {
        // An accepting state gets no rule. No body may name one, which holds because characters
        // leading there go to closing and not to moves.
        if (ac.output[s] >= 0) {
            continue;
        }
        std::vector<uint32_t>                   closing;
        std::vector<uint32_t>                   covered;
        // Groups characters by target state, so one class serves each target. The map is ordered
        // by state number, which keeps the order of the alternatives stable.
        std::map<size_t, std::vector<uint32_t>> moves;
        for (const uint32_t c : ac.alphabet) {
            // For the single delimiter ab, the start state moves on a, while b leads back to the
            // start and is recorded nowhere. In the state after a, b is closing and another a
            // stays in that state.
            const size_t t = ac.next(s, c);
            if (ac.output[t] >= 0) {
                closing.push_back(c);
                covered.push_back(c);
            } else if (t != 0) {
                // Characters that fall back to the start are left out of covered on purpose. The
                // bodies negate covered, and that one class then takes them together with the
                // characters outside the alphabet.
                moves[t].push_back(c);
                covered.push_back(c);
            }
        }
        builder.add_rule(name_of(s), body(closing, moves, covered, name_of));
    }
    // When the start state itself accepts, the loop skipped it and the returned name would have no
    // rule. The rule added here matches empty text.
    if (ac.output[0] >= 0) {
        builder.add_rule(name, "|");
    }
    return name;
}

// Builds rules for text that contains none of the delimiters. Each state may stop, so each rule
// starts with an empty alternative. The closing characters are not offered, yet they are part of
// covered, so the negated class bars them as well.
std::string zbnf_excluding_grammar(const common_grammar_builder & builder, const std::string & name,
                                   const std::vector<std::string> & delimiters) {
    return zbnf_ac_grammar(builder, name, delimiters,
                           [](const std::vector<uint32_t> &, const std::map<size_t, std::vector<uint32_t>> & moves,
                              const std::vector<uint32_t> & covered, const state_namer & name_of) {
                               // For the delimiter ab and the name until-7, the start rule is "|
                               // [a] until-7-01 | [^a] until-7", and the rule after a is "| [a]
                               // until-7-01 | [^ab] until-7".
                               std::string out = "|";
                               for (const auto & [t, codes] : moves) {
                                   out += " " + zbnf_char_class(codes, false) + " " + name_of(t) + " |";
                               }
                               return out + " " + zbnf_char_class(covered, true) + " " + name_of(0);
                           });
}

// Builds rules for text up to and including the first delimiter. There is no empty alternative, so
// a match can end just through a closing character.
std::string zbnf_including_grammar(const common_grammar_builder & builder, const std::string & name,
                                   const std::vector<std::string> & delimiters) {
    return zbnf_ac_grammar(builder, name, delimiters,
                           [](const std::vector<uint32_t> & closing,
                              const std::map<size_t, std::vector<uint32_t>> & moves,
                              const std::vector<uint32_t> & covered, const state_namer & name_of) {
                               // For the delimiter ab and the name ac-7, the start rule is "[a]
                               // ac-7-01 | [^a] ac-7", and the rule after a is "[b] | [a] ac-7-01
                               // | [^ab] ac-7".
                               std::vector<std::string> alts;
                               if (!closing.empty()) {
                                   alts.push_back(zbnf_char_class(closing, false));
                               }
                               for (const auto & [t, codes] : moves) {
                                   alts.push_back(zbnf_char_class(codes, false) + " " + name_of(t));
                               }
                               alts.push_back(zbnf_char_class(covered, true) + " " + name_of(0));
                               return common_string_join(alts, " | ");
                           });
}

// A max_count of -1 means no upper bound. For example, 2 and -1 give {2,}, 3 and 3 give {3}, and 0
// and 5 give {0,5}.
std::string repetition_suffix(int32_t min_count, int32_t max_count) {
    if (min_count == 0 && max_count == 1) {
        return "?";
    }
    if (min_count == 0 && max_count == -1) {
        return "*";
    }
    if (min_count == 1 && max_count == -1) {
        return "+";
    }
    // Has to come before the general form at the end, which would print -1 as a bound.
    if (max_count == -1) {
        return "{" + std::to_string(min_count) + ",}";
    }
    // Exactly one needs no suffix; the element stands alone.
    if (min_count == 1 && max_count == 1) {
        return "";
    }
    if (min_count == max_count) {
        return "{" + std::to_string(min_count) + "}";
    }
    return "{" + std::to_string(min_count) + "," + std::to_string(max_count) + "}";
}

// Tells whether a schema parser emits its child's grammar in place of a rule made from the schema.
// That is so without a schema, and for raw values whose schema describes a string, where the
// child's own text form is what counts.
bool is_transparent_schema(const common_peg_schema_parser & p) {
    if (!p.schema) {
        return true;
    }
    const nlohmann::ordered_json & s = *p.schema;
    if (!p.raw || !s.is_object()) {
        return false;
    }
    if (s.contains("type")) {
        const auto & type = s.at("type");
        if (type.is_string()) {
            return type.get<std::string>() == "string";
        }
        // The first named type other than null decides: ["null", "string"] is transparent,
        // ["integer", "string"] is not. A list with nothing but null falls through to false.
        if (type.is_array()) {
            for (const auto & t : type) {
                if (t.is_string() && t.get<std::string>() != "null") {
                    return t.get<std::string>() == "string";
                }
            }
        }
        return false;
    }
    // Without a type, an enum is enough, whatever its values are.
    return s.contains("enum");
}

// Turns parser subtrees into grammar text. It holds references, so arena and builder must outlive
// it. Producing text can also add helper rules to the builder, for delimiters and schemas,
// although the methods are const.
struct emitter {
    const common_peg_arena &       arena;
    const common_grammar_builder & builder;

    // the kind a child shows once tags, atomics and transparent schemas are looked through
    size_t effective_kind(common_peg_parser_id id) const {
        // bounded: a loaded arena has no cycle of such links, and a built one cannot make one
        for (size_t n = 0; n <= arena.parsers.size(); n++) {
            const common_peg_parser_variant & v = arena.parsers.at(id);
            if (const auto * a = std::get_if<common_peg_atomic_parser>(&v)) {
                id = a->child;
            } else if (const auto * t = std::get_if<common_peg_tag_parser>(&v)) {
                id = t->child;
            } else if (const auto * s = std::get_if<common_peg_schema_parser>(&v); s && is_transparent_schema(*s)) {
                id = s->child;
            } else {
                // The position in the variant is the kind, to be compared with the two constants
                // below.
                return v.index();
            }
        }
        // More steps than there are parsers means that one was visited twice, so the links form a
        // loop.
        throw std::runtime_error("Parser " + std::to_string(id) + " is part of a cycle that passes through no rule");
    }

    // These are the positions of the sequence and choice types in common_peg_parser_variant. They
    // must change along with its order, or parentheses will be set around the wrong kinds.
    static constexpr size_t k_sequence = 4;
    static constexpr size_t k_choice   = 5;

    // Recursion follows children but stops at rules and refs, which yield just their name.
    // Grammars that refer to themselves therefore end.
    std::string text(common_peg_parser_id id, size_t depth) const {
        if (depth > COMMON_PEG_MAX_NESTING + 8) {
            throw std::runtime_error("Parser " + std::to_string(id) + " nests too deeply to emit a grammar");
        }
        const common_peg_parser_variant & v = arena.parsers.at(id);
        return std::visit(
            [&](const auto & p) -> std::string {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, common_peg_literal_parser>) {
                    return common_zbnf_format_literal(p.literal);
                } else if constexpr (std::is_same_v<T, common_peg_any_parser>) {
                    return ".";
                } else if constexpr (std::is_same_v<T, common_peg_space_parser>) {
                    return "space";
                } else if constexpr (std::is_same_v<T, common_peg_sequence_parser>) {
                    std::string out;
                    for (const common_peg_parser_id c : p.children) {
                        const std::string t = text(c, depth + 1);
                        // Look-aheads and similar parsers yield no text; skipping them avoids
                        // stray spaces and empty parentheses.
                        if (t.empty()) {
                            continue;
                        }
                        if (!out.empty()) {
                            out += " ";
                        }
                        // A choice inside a sequence needs parentheses because | binds loosest: a
                        // followed by b or c must be a (b | c). The effective kind is asked for
                        // because a tag or atomic around the choice adds no brackets of its own.
                        const size_t k = effective_kind(c);
                        out += (k == k_sequence || k == k_choice) ? "(" + t + ")" : t;
                    }
                    return out;
                } else if constexpr (std::is_same_v<T, common_peg_choice_parser>) {
                    std::string out;
                    for (const common_peg_parser_id c : p.children) {
                        if (!out.empty()) {
                            out += " | ";
                        }
                        const std::string t = text(c, depth + 1);
                        // A sequence needs no parentheses here, as it binds tighter than |.
                        out += effective_kind(c) == k_choice ? "(" + t + ")" : t;
                    }
                    return out;
                } else if constexpr (std::is_same_v<T, common_peg_repetition_parser>) {
                    const std::string t = text(p.child, depth + 1);
                    // The suffix applies to the one item before it, so a compound child is
                    // bracketed: (a b)* and not a b*.
                    const size_t      k = effective_kind(p.child);
                    return ((k == k_sequence || k == k_choice) ? "(" + t + ")" : t) +
                           repetition_suffix(p.min_count, p.max_count);
                } else if constexpr (std::is_same_v<T, common_peg_chars_parser>) {
                    // The class goes out as the caller wrote it, not rebuilt from the parsed
                    // ranges, so its text must also be valid in the grammar.
                    return p.pattern + repetition_suffix(p.min_count, p.max_count);
                } else if constexpr (std::is_same_v<T, common_peg_string_parser>) {
                    // Covers the content between the quotes, which may be empty; the quotes come
                    // from the parsers around it. The delimiter is barred when bare and allowed
                    // after a backslash.
                    const std::string d(1, p.delimiter);
                    return "( [^" + d + "\\\\] | \"\\\\\" ( [" + d + "\\\\/ bfnrt] | \"u\" [0-9a-fA-F]{4} ) )*";
                } else if constexpr (std::is_same_v<T, common_peg_until_parser>) {
                    if (p.delimiters.empty()) {
                        return ".*";
                    }
                    // The parser id keeps helper rules of different parsers apart. A parser
                    // reached twice yields the same name with the same rules.
                    return zbnf_excluding_grammar(builder, "until-" + std::to_string(id), p.delimiters);
                } else if constexpr (std::is_same_v<T, common_peg_schema_parser>) {
                    // Must be tested first: a null schema counts as transparent, so the
                    // dereference below does not meet one.
                    if (is_transparent_schema(p)) {
                        return text(p.child, depth + 1);
                    }
                    return builder.add_schema(p.name, *p.schema);
                } else if constexpr (std::is_same_v<T, common_peg_rule_parser> ||
                                     std::is_same_v<T, common_peg_ref_parser>) {
                    return p.name;
                } else if constexpr (std::is_same_v<T, common_peg_atomic_parser> ||
                                     std::is_same_v<T, common_peg_tag_parser>) {
                    return text(p.child, depth + 1);
                } else if constexpr (std::is_same_v<T, common_peg_zbnf_parser>) {
                    // The given text replaces whatever the child would emit. It is inserted
                    // without added parentheses, so alternatives in it need their own.
                    return p.grammar;
                } else if constexpr (std::is_same_v<T, common_peg_ac_parser>) {
                    return zbnf_including_grammar(builder, "ac-" + std::to_string(id), p.delimiters);
                } else {
                    return ""; // epsilon, start, end and the look-aheads emit nothing
                }
            },
            v);
    }
};

// Names of every rule parser reachable from id; walks with its own stack.
std::set<std::string> collect_reachable_rules(const common_peg_arena & arena, common_peg_parser_id id) {
    // Doubles as the visited mark, which ends the walk on rules that refer to themselves.
    std::set<std::string>             reachable;
    std::vector<common_peg_parser_id> todo{ id };
    while (!todo.empty()) {
        const common_peg_parser_id cur = todo.back();
        todo.pop_back();
        const common_peg_parser_variant & v = arena.parsers.at(cur);
        std::visit(
            [&](const auto & p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, common_peg_sequence_parser> ||
                              std::is_same_v<T, common_peg_choice_parser>) {
                    // Pushed in reverse, so that the first child is popped first.
                    todo.insert(todo.end(), p.children.rbegin(), p.children.rend());
                } else if constexpr (std::is_same_v<T, common_peg_ref_parser>) {
                    // Goes to the rule by its name and throws if it is not defined; the name is
                    // recorded when the rule parser is popped.
                    todo.push_back(arena.get_rule(p.name));
                } else if constexpr (std::is_same_v<T, common_peg_rule_parser>) {
                    if (reachable.insert(p.name).second) {
                        todo.push_back(p.child);
                    }
                } else if constexpr (requires { p.child; }) {
                    todo.push_back(p.child);
                }
            },
            v);
    }
    return reachable;
}

}  // namespace

// Adds the rules in use and then the root rule. Normally these are the rules reachable from the
// root parser. In lazy mode the root parser is left aside, and the trigger rules and what they
// reach make up the grammar.
void common_peg_arena::build_grammar(const common_grammar_builder & builder, bool lazy) const {
    std::set<std::string> reachable;
    if (lazy) {
        for (const auto & [name, id] : rules) {
            const auto * r = std::get_if<common_peg_rule_parser>(&parsers.at(id));
            if (r && r->trigger) {
                reachable.insert(name);
                const std::set<std::string> more = collect_reachable_rules(*this, id);
                reachable.insert(more.begin(), more.end());
            }
        }
    } else {
        reachable = collect_reachable_rules(*this, root);
    }
    const emitter e{ *this, builder };
    for (const auto & [name, id] : rules) {
        if (reachable.count(name) == 0) {
            continue;
        }
        if (const auto * r = std::get_if<common_peg_rule_parser>(&parsers.at(id))) {
            // The body text is made before add_rule runs, so the helper rules it needs are added
            // ahead of it. Depth restarts at 0 because each rule body is a text of its own.
            builder.add_rule(r->name, e.text(r->child, 0));
        }
    }
    if (lazy) {
        std::vector<std::string> triggers;
        for (const auto & [name, id] : rules) {
            const auto * r = std::get_if<common_peg_rule_parser>(&parsers.at(id));
            if (r && r->trigger) {
                triggers.push_back(r->name);
            }
        }
        // Sorting fixes the order of the alternatives, however the rule map iterates.
        std::sort(triggers.begin(), triggers.end());
        builder.add_rule("root", common_string_join(triggers, " | "));
    } else {
        // If the root parser is a rule, this is just its name, and the rule itself was added
        // above.
        builder.add_rule("root", e.text(root, 0));
    }
}
