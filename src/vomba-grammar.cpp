// Turns grammar text into numbered rules, each a flat list of typed elements closed by an END
// element, and can print them back in readable form. parse() hands each definition to
// parse_rule(), which descends through parse_alternates() and parse_sequence(); a group calls back
// into parse_alternates() and becomes a rule of its own. Names receive their ids on first mention,
// so a rule may be used before it is defined, and references are checked once all the text is
// read. Helpers signal bad input by throwing, and parse() turns that into an error message and a
// false result. c_rules() lends out pointers into the finished rules.
#define ZARN_FILE "src/vomba-grammar"

#include "vomba-grammar.h"

#include "vomba-impl.h"
#include "vomba-vocab.h"

#include <cstdio>
#include <stdexcept>

namespace {

// Marks a repetition without a maximum. It has to be tested before a maximum is compared with the
// limit or used in a subtraction, as it is no real count.
constexpr uint64_t k_unbounded = UINT64_MAX;

// Both repetition limits keep a grammar's expansion (rules and their copies) within a sane size.
constexpr uint64_t k_max_repetitions = 2000;

// False for the terminating NUL, so loops that scan digits stop by themselves at the end of the
// text.
bool is_digit_char(char c) {
    return '0' <= c && c <= '9';
}

// An underscore is not a name character. generate_symbol_id() depends on this: its names contain
// one, so they can't collide with a name written in the grammar.
bool is_word_char(char c) {
    return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || is_digit_char(c);
}

// print() uses this to check that a range end or a further class member follows another character
// element.
bool is_char_element(const vomba_grammar_element & e) {
    switch (e.type) {
        case VOMBA_GRETYPE_CHAR:
        case VOMBA_GRETYPE_CHAR_NOT:
        case VOMBA_GRETYPE_CHAR_ALT:
        case VOMBA_GRETYPE_CHAR_RNG_UPPER:
        case VOMBA_GRETYPE_CHAR_ANY:
            return true;
        default:
            return false;
    }
}

// Blanks and comments; line breaks too when newline_ok.
const char * parse_space(const char * src, bool newline_ok) {
    const char * pos = src;
    // A comment stops in front of its line break rather than consuming it. With newline_ok false
    // the break is therefore left for parse_rule(), which needs it to see where the rule ends.
    while (*pos == ' ' || *pos == '\t' || *pos == '#' || (newline_ok && (*pos == '\r' || *pos == '\n'))) {
        if (*pos == '#') {
            while (*pos && *pos != '\r' && *pos != '\n') {
                pos++;
            }
        } else {
            pos++;
        }
    }
    return pos;
}

// Undecoded: the grammar text is trusted to be UTF-8 only as far as the matcher needs.
std::pair<uint32_t, const char *> vomba_decode_utf8(const char * src) {
    // Indexed by the high four bits of the first byte, which are enough to tell the length of a
    // UTF-8 sequence.
    static const int lookup[] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
    const uint8_t first = static_cast<uint8_t>(*src);
    const int     len   = lookup[first >> 4];
    // For a multi-byte sequence the mask keeps one bit more than the payload, but that is the zero
    // bit closing the length prefix, so it adds nothing. Bytes C3 A9 give C3 & 3F = 3, then (3 <<
    // 6) + 29 hex = E9 hex.
    const uint8_t mask  = static_cast<uint8_t>((1 << (8 - len)) - 1);
    uint32_t      value = first & mask;
    const char *  end   = src + len;
    const char *  pos   = src + 1;
    // Testing for NUL as well as for the length keeps a sequence cut short by the end of the text
    // from carrying the read past it.
    for (; pos < end && *pos; pos++) {
        value = (value << 6) + (static_cast<uint8_t>(*pos) & 0x3F);
    }
    return { value, pos };
}

// Expects a non-empty run of digits between the two pointers, as found by
// vomba_grammar_parse_int(); std::stoull throws if there is nothing to convert.
uint64_t parse_count(const char * begin, const char * end) {
    // std::stoull throws its own out_of_range for numbers beyond 64 bits; parse() reports that message.
    return std::stoull(std::string(begin, end));
}

// Characters outside the printable range appear as code points, so a line feed becomes <U+000A>.
// Class punctuation such as ']' is written without an escape, which makes the output a dump for
// reading rather than text to parse again.
void print_grammar_char(std::ostream & out, uint32_t c) {
    if (0x20 <= c && c <= 0x7f) {
        out << static_cast<char>(c);
    } else {
        out << vomba_format("<U+%04X>", c);
    }
}

// One log line: cut at the first line break and at a length limit, never inside a UTF-8 sequence.
std::string truncate_for_log(const std::string & msg) {
    size_t n = msg.find_first_of("\r\n");
    if (n == std::string::npos) {
        n = msg.size();
    }
    if (n > VOMBA_GRAMMAR_MAX_LOGGED_ERROR) {
        n = VOMBA_GRAMMAR_MAX_LOGGED_ERROR;
        // Continuation bytes have the form 10xxxxxx. If msg[n] is one, the cut would split a
        // character, so n moves back to its lead byte and the whole character is dropped. The
        // index is valid because n is below msg.size() in this branch.
        while (n > 0 && (static_cast<uint8_t>(msg[n]) & 0xC0) == 0x80) {
            n--;
        }
    }
    // The dots appear only if something was cut: "a\nb" gives "a...", while a short single line
    // comes back unchanged.
    return n < msg.size() ? msg.substr(0, n) + "..." : msg;
}

} // namespace

// Returns the position just after the name, so the caller gets the name as the span from src to
// the result. As in the other helpers, the message on failure carries all the remaining text,
// which is why parse() shortens it for the log.
const char * vomba_grammar_parse_name(const char * src) {
    const char * pos = src;
    while (is_word_char(*pos)) {
        pos++;
    }
    if (pos == src) {
        throw std::runtime_error(std::string("expecting name at ") + src);
    }
    return pos;
}

// Finds only the end of the number; parse_count() works out the value from the same span.
const char * vomba_grammar_parse_int(const char * src) {
    const char * pos = src;
    while (is_digit_char(*pos)) {
        pos++;
    }
    if (pos == src) {
        throw std::runtime_error(std::string("expecting integer at ") + src);
    }
    return pos;
}

// Reads exactly size digits, and further ones stay in the text: after \x, "414" with size 2 gives
// 4 * 16 + 1 = 65 and leaves the last 4 as a character of its own. Eight digits, the largest size
// used here, just fill the 32-bit value.
std::pair<uint32_t, const char *> vomba_grammar_parse_hex(const char * src, int size) {
    const char * pos   = src;
    const char * end   = src + size;
    uint32_t     value = 0;
    for (; pos < end && *pos; pos++) {
        value <<= 4;
        const char c = *pos;
        if ('a' <= c && c <= 'f') {
            value += c - 'a' + 10;
        } else if ('A' <= c && c <= 'F') {
            value += c - 'A' + 10;
        } else if ('0' <= c && c <= '9') {
            value += c - '0';
        } else {
            break;
        }
    }
    // Reached early by a non-hex character or by the end of the text; both mean too few digits.
    if (pos != end) {
        throw std::runtime_error("expecting " + std::to_string(size) + " hex chars at " + src);
    }
    return { value, pos };
}

// Returns one code point and the position after it, whether it was written plainly or as an
// escape. Since an escape is consumed whole, an escaped quote or bracket is never seen by the
// loops in parse_sequence() that look for the closing one.
std::pair<uint32_t, const char *> vomba_grammar_parse_char(const char * src) {
    if (*src == '\\') {
        switch (src[1]) {
            case 'x': return vomba_grammar_parse_hex(src + 2, 2);
            case 'u': return vomba_grammar_parse_hex(src + 2, 4);
            case 'U': return vomba_grammar_parse_hex(src + 2, 8);
            case 't': return { '\t', src + 2 };
            case 'r': return { '\r', src + 2 };
            case 'n': return { '\n', src + 2 };
            case '\\':
            case '"':
            case '[':
            case ']':
                return { static_cast<uint8_t>(src[1]), src + 2 };
            default:
                throw std::runtime_error(std::string("unknown escape at ") + src);
        }
    }
    if (*src) {
        return vomba_decode_utf8(src);
    }
    throw std::runtime_error("unexpected end of input");
}

// emplace() leaves an existing entry alone, so a known name returns its old id and a new one gets
// the current map size. Ids thus run 0, 1, 2 and so on without gaps, and serve as indexes into
// rules.
uint32_t vomba_grammar_parser::get_symbol_id(const char * src, size_t len) {
    const uint32_t next_id = static_cast<uint32_t>(symbol_ids.size());
    auto           result  = symbol_ids.emplace(std::string(src, len), next_id);
    return result.first->second;
}

// Names a helper rule after the rule it was split from: with five symbols known, a group in "root"
// becomes "root_5". The id is part of the name, so two helpers can't share one.
uint32_t vomba_grammar_parser::generate_symbol_id(const std::string & base_name) {
    // Taken before the insertion below, which makes the map grow by one.
    const uint32_t next_id = static_cast<uint32_t>(symbol_ids.size());
    symbol_ids[base_name + '_' + std::to_string(next_id)] = next_id;
    return next_id;
}

// Rules may arrive out of id order, since an inner group is finished before the rule around it.
// The slots skipped by the resize stay empty, and parse() reads an empty slot as an undefined
// rule. Adding a rule under an id already in use replaces it, so the last definition of a name
// wins.
void vomba_grammar_parser::add_rule(uint32_t rule_id, const vomba_grammar_rule & rule) {
    if (rules.size() <= rule_id) {
        rules.resize(rule_id + 1);
    }
    rules[rule_id] = rule;
}

// Expects pos at '<'. The form <[123]> gives the id directly and works without a vocab; any other
// text between the angle brackets is looked up through the vocab. Returns the id and the position
// after '>'.
std::pair<uint32_t, const char *> vomba_grammar_parser::parse_token(const char * pos) const {
    if (pos[1] == '[') {
        const char * int_start = pos + 2;
        const char * int_end   = int_start;
        while (is_digit_char(*int_end)) {
            int_end++;
        }
        if (int_end == int_start) {
            throw std::runtime_error(std::string("expecting integer at ") + int_start);
        }
        uint32_t id = 0; // wraps: only the low 32 bits of the written id are kept
        for (const char * p = int_start; p < int_end; p++) {
            id = id * 10u + static_cast<uint32_t>(*p - '0');
        }
        if (*int_end != ']') {
            throw std::runtime_error(std::string("expecting ']' at ") + int_end);
        }
        // Reading int_end[1] stays inside the text, because the check above established that
        // *int_end is ']' and not the terminating NUL.
        if (int_end[1] != '>') {
            throw std::runtime_error(std::string("expecting '>' at ") + (int_end + 1));
        }
        return { id, int_end + 2 };
    }
    if (vocab == nullptr) {
        throw std::runtime_error(std::string("no vocab to parse token at ") + pos);
    }
    const char * end = pos + 1;
    while (*end && *end != '>') {
        end++;
    }
    if (!*end) {
        throw std::runtime_error(std::string("expecting '>' at ") + end);
    }
    const std::string span(pos, end + 1);
    // Room for two is enough to tell a text that is exactly one token from one that splits into
    // several. The angle brackets are part of the text looked up.
    vomba_token       tokens[2];
    const int32_t     n = vocab->tokenize(span.data(), static_cast<int32_t>(span.size()), tokens, 2, false, true);
    if (n != 1) {
        throw std::runtime_error("invalid token '" + span + "'");
    }
    return { static_cast<uint32_t>(tokens[0]), end + 1 };
}

// Appends items to rule until it meets a character that can't start or repeat one, and returns
// that position. rule may already hold earlier alternatives, so positions are taken from its
// current size. rule_name serves only to name helper rules, and is_nested lets a sequence inside
// parentheses run over line breaks.
const char * vomba_grammar_parser::parse_sequence(const char * src, const std::string & rule_name,
                                                  vomba_grammar_rule & rule, bool is_nested) {
    // Start of the item that a following repetition applies to. A literal is one item however many
    // characters it has, so "ab"* repeats both. If it equals rule.size() there is nothing to
    // repeat, as at the start of a sequence or after an empty literal.
    size_t       last_sym_start = rule.size();
    // Estimated rule cost of the last item. It goes back to 1 with each plain item, is raised by
    // groups and multiplied by repetitions.
    uint64_t     n_prev_rules   = 1;
    const char * pos            = src;

    // Rewrites the last item S as S{min_times,max_times}; max_times k_unbounded for no maximum.
    auto handle_repetitions = [&](uint64_t min_times, uint64_t max_times) {
        const bool unbounded = max_times == k_unbounded;
        if (last_sym_start == rule.size()) {
            throw std::runtime_error(std::string("expecting preceding item to */+/?/{ at ") + pos);
        }
        // A copy is needed because rule is shortened or extended below, and inserting a vector's
        // own range into itself is not allowed.
        const vomba_grammar_rule prev(rule.begin() + static_cast<std::ptrdiff_t>(last_sym_start), rule.end());

        // The larger bound is what counts: {2,5} gives 5, {3,} gives 3, and *, + and {0} give 1.
        const uint64_t factor = (!unbounded && max_times > 0) ? max_times : (min_times > 0 ? min_times : 1);
        uint64_t       weight = 0;
        // The product carries over when operators follow each other: x{50}{30} reaches 1500 and
        // passes, x{50}{50} reaches 2500 and is refused. 2000 itself is refused too, so x{1999} is
        // the longest plain repetition.
        if (__builtin_mul_overflow(n_prev_rules, factor, &weight) || weight >= k_max_repetitions) {
            throw std::runtime_error(
                "number of rules that are going to be repeated multiplied by the new repetition exceeds sane "
                "defaults, please reduce the number of repetitions or rule complexity");
        }

        // The item already stands in the rule once, hence min_times - 1 further copies, or its
        // removal when none is required. S{0} leaves nothing behind, so another operator directly
        // after it is an error.
        if (min_times == 0) {
            rule.resize(last_sym_start);
        } else {
            for (uint64_t i = 1; i < min_times; i++) {
                rule.insert(rule.end(), prev.begin(), prev.end());
            }
        }

        // The caller must have made sure that max_times is not below min_times, as the subtraction
        // is unsigned.
        const uint64_t n_opt       = unbounded ? 1 : max_times - min_times;
        uint32_t       last_rec_id = 0;
        // Optional copies form a chain of helper rules, each pointing at the one made before it.
        // S{2,4} becomes S S R2, with R1 ::= S | (empty) and R2 ::= S R1 | (empty), giving two to
        // four S. Without a maximum there is one helper that refers to itself: S* becomes R, and
        // S+ becomes S R, with R ::= S R | (empty).
        for (uint64_t i = 0; i < n_opt; i++) {
            vomba_grammar_rule rec(prev);
            const uint32_t     rec_id = generate_symbol_id(rule_name);
            if (unbounded) {
                rec.push_back({ VOMBA_GRETYPE_RULE_REF, rec_id });
            } else if (i > 0) {
                rec.push_back({ VOMBA_GRETYPE_RULE_REF, last_rec_id });
            }
            // ALT directly followed by END is an empty alternative; it is what allows the
            // repetition to stop here.
            rec.push_back({ VOMBA_GRETYPE_ALT, 0 });
            rec.push_back({ VOMBA_GRETYPE_END, 0 });
            add_rule(rec_id, rec);
            last_rec_id = rec_id;
        }
        // Only the last helper is referenced from the rule, since it leads on to all the others.
        // For an exact count such as {3} there is none.
        if (n_opt > 0) {
            rule.push_back({ VOMBA_GRETYPE_RULE_REF, last_rec_id });
        }
        // last_sym_start is left as it was, so a further operator repeats the whole expansion, and
        // this weight is its starting cost.
        n_prev_rules = weight;
    };

    while (*pos) {
        if (*pos == '"') {
            pos++;
            last_sym_start = rule.size();
            n_prev_rules   = 1;
            while (*pos != '"') {
                if (!*pos) {
                    throw std::runtime_error("unexpected end of input");
                }
                auto c = vomba_grammar_parse_char(pos);
                pos    = c.second;
                rule.push_back({ VOMBA_GRETYPE_CHAR, c.first });
            }
            // Outside parentheses a line break is not skipped, so it ends the sequence, and an
            // operator on the next line doesn't attach to this item.
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '[') {
            pos++;
            uint32_t start_type = VOMBA_GRETYPE_CHAR;
            // The caret negates only as the first character of the class; later on it is an
            // ordinary member.
            if (*pos == '^') {
                pos++;
                start_type = VOMBA_GRETYPE_CHAR_NOT;
            }
            last_sym_start = rule.size();
            n_prev_rules   = 1;
            while (*pos != ']') {
                if (!*pos) {
                    throw std::runtime_error("unexpected end of input");
                }
                auto           c    = vomba_grammar_parse_char(pos);
                pos                 = c.second;
                // The first member carries the kind of class and the rest are marked as
                // alternatives to it. [^a-cx] becomes CHAR_NOT a, CHAR_RNG_UPPER c, CHAR_ALT x.
                const uint32_t type = last_sym_start < rule.size() ? VOMBA_GRETYPE_CHAR_ALT : start_type;
                rule.push_back({ type, c.first });
                // A hyphen right before the closing bracket is a plain member, so [a-] matches 'a'
                // or '-'.
                if (pos[0] == '-' && pos[1] != ']') {
                    if (!pos[1]) {
                        throw std::runtime_error("unexpected end of input");
                    }
                    auto upper = vomba_grammar_parse_char(pos + 1);
                    pos        = upper.second;
                    rule.push_back({ VOMBA_GRETYPE_CHAR_RNG_UPPER, upper.first });
                }
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (is_word_char(*pos)) {
            const char *   name_end = vomba_grammar_parse_name(pos);
            // The rule named here may not be defined yet. Its id is reserved now, and parse()
            // checks at the end that a definition turned up.
            const uint32_t ref_id   = get_symbol_id(pos, static_cast<size_t>(name_end - pos));
            last_sym_start          = rule.size();
            n_prev_rules            = 1;
            rule.push_back({ VOMBA_GRETYPE_RULE_REF, ref_id });
            pos = parse_space(name_end, is_nested);
        } else if (*pos == '(') {
            // Each group is one level of recursion: refuse text nested deeper than the limit.
            if (depth >= VOMBA_GRAMMAR_MAX_NESTING) {
                throw std::runtime_error("groups nested deeper than " + std::to_string(VOMBA_GRAMMAR_MAX_NESTING) +
                                         " levels at " + pos);
            }
            depth++;
            pos                    = parse_space(pos + 1, true);
            // Counted before the group's own id is made, so that the group is included in n_added
            // below.
            const size_t   n_names = symbol_ids.size();
            // The id is reserved before the content is parsed, so a group has a lower id than the
            // helpers created inside it.
            const uint32_t sub_id  = generate_symbol_id(rule_name);
            pos                    = parse_alternates(pos, rule_name, sub_id, true);
            depth--;
            // Counts every symbol first seen within the group, helpers and new names alike. ("x"?
            // "y"?) adds three, the group and two optional parts, so repeating it 700 times weighs
            // 2100 and is refused.
            const size_t n_added = symbol_ids.size() - n_names;
            n_prev_rules         = n_added > 1 ? n_added : 1;
            last_sym_start       = rule.size();
            rule.push_back({ VOMBA_GRETYPE_RULE_REF, sub_id });
            if (*pos != ')') {
                throw std::runtime_error(std::string("expecting ')' at ") + pos);
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '<') {
            auto token     = parse_token(pos);
            last_sym_start = rule.size();
            n_prev_rules   = 1;
            rule.push_back({ VOMBA_GRETYPE_TOKEN, token.first });
            pos = parse_space(token.second, is_nested);
        } else if (*pos == '!') {
            if (pos[1] != '<') {
                throw std::runtime_error(std::string("expecting '<' at ") + (pos + 1));
            }
            auto token     = parse_token(pos + 1);
            last_sym_start = rule.size();
            n_prev_rules   = 1;
            rule.push_back({ VOMBA_GRETYPE_TOKEN_NOT, token.first });
            pos = parse_space(token.second, is_nested);
        } else if (*pos == '.') {
            last_sym_start = rule.size();
            n_prev_rules   = 1;
            rule.push_back({ VOMBA_GRETYPE_CHAR_ANY, 0 });
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '*') {
            // pos moves on before the rewrite, so an error about a missing item quotes the text
            // after the operator.
            pos = parse_space(pos + 1, is_nested);
            handle_repetitions(0, k_unbounded);
        } else if (*pos == '+') {
            pos = parse_space(pos + 1, is_nested);
            handle_repetitions(1, k_unbounded);
        } else if (*pos == '?') {
            pos = parse_space(pos + 1, is_nested);
            handle_repetitions(0, 1);
        } else if (*pos == '{') {
            pos = parse_space(pos + 1, is_nested);
            if (!is_digit_char(*pos)) {
                throw std::runtime_error(std::string("expecting an int at ") + pos);
            }
            const char *   int_end   = vomba_grammar_parse_int(pos);
            const uint64_t min_times = parse_count(pos, int_end);
            pos                      = parse_space(int_end, is_nested);

            // Stays unbounded when no number follows the comma, as in {2,}. {2} sets both bounds
            // to 2, and {,3} was already refused above because the minimum is mandatory.
            uint64_t max_times = k_unbounded;
            if (*pos == '}') {
                max_times = min_times;
                pos++;
            } else if (*pos == ',') {
                pos = parse_space(pos + 1, is_nested);
                if (is_digit_char(*pos)) {
                    int_end   = vomba_grammar_parse_int(pos);
                    max_times = parse_count(pos, int_end);
                    pos       = parse_space(int_end, is_nested);
                }
                if (*pos != '}') {
                    throw std::runtime_error(std::string("expecting '}' at ") + pos);
                }
                pos++;
            } else {
                throw std::runtime_error(std::string("expecting ',' at ") + pos);
            }
            const char * after_braces = pos;
            pos                       = parse_space(pos, is_nested);

            const bool unbounded = max_times == k_unbounded;
            if (min_times > k_max_repetitions || (!unbounded && max_times > k_max_repetitions)) {
                throw std::runtime_error(
                    "number of repetitions exceeds sane defaults, please reduce the number of repetitions");
            }
            // A maximum below the minimum would make the count of optional copies wrap around.
            if (!unbounded && max_times < min_times) {
                throw std::runtime_error("repetition maximum " + std::to_string(max_times) + " is below minimum " +
                                         std::to_string(min_times) + " at " + after_braces);
            }
            handle_repetitions(min_times, max_times);
        } else {
            // Could be '|', ')', a line break, the end of the text or a stray character. The
            // callers decide which of these is acceptable where they stand.
            break;
        }
    }
    return pos;
}

// Puts all alternatives into one element list, separated by ALT: "x" | b becomes CHAR x, ALT,
// RULE_REF b, END. An alternative may be empty.
const char * vomba_grammar_parser::parse_alternates(const char * src, const std::string & rule_name,
                                                    uint32_t rule_id, bool is_nested) {
    // Built locally and stored only when complete, because nested groups and repetitions add rules
    // meanwhile, and a resize of rules would invalidate a reference into it.
    vomba_grammar_rule rule;
    const char *       pos = parse_sequence(src, rule_name, rule, is_nested);
    while (*pos == '|') {
        rule.push_back({ VOMBA_GRETYPE_ALT, 0 });
        pos = parse_space(pos + 1, true);
        pos = parse_sequence(pos, rule_name, rule, is_nested);
    }
    // The END element means that even a rule with no content is not an empty vector, which keeps
    // it distinct from an undefined one.
    rule.push_back({ VOMBA_GRETYPE_END, 0 });
    add_rule(rule_id, rule);
    return pos;
}

const char * vomba_grammar_parser::parse_rule(const char * src) {
    const char *      name_end = vomba_grammar_parse_name(src);
    const char *      pos      = parse_space(name_end, false);
    const size_t      name_len = static_cast<size_t>(name_end - src);
    // Taken before the body is parsed, so a rule that refers to itself finds its own id. In a new
    // parser the first rule in the text gets id 0.
    const uint32_t    rule_id  = get_symbol_id(src, name_len);
    const std::string name(src, name_len);

    if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) {
        throw std::runtime_error(std::string("expecting ::= at ") + pos);
    }
    pos = parse_space(pos + 3, true);
    pos = parse_alternates(pos, name, rule_id, false);

    // A CR LF pair counts as one line break. Anything else left on the line, such as an unmatched
    // ')', is an error.
    if (*pos == '\r') {
        pos += pos[1] == '\n' ? 2 : 1;
    } else if (*pos == '\n') {
        pos++;
    } else if (*pos) {
        throw std::runtime_error(std::string("expecting newline or end at ") + pos);
    }
    // Skips blank lines and comments, so the loop in parse() resumes at a name or at the end of
    // the text.
    return parse_space(pos, true);
}

bool vomba_grammar_parser::parse(const char * src) {
    try {
        error.clear();
        // An exception thrown inside a group skips the matching decrement, so the count from a
        // failed run must not carry over.
        depth = 0;
        if (src == nullptr) {
            throw std::runtime_error("no grammar text");
        }
        const char * pos = parse_space(src, true);
        while (*pos) {
            pos = parse_rule(pos);
        }
        // Has to wait until all the text is read, because a rule may refer to one defined further
        // down. Empty slots are names that were mentioned but not defined.
        for (const vomba_grammar_rule & rule : rules) {
            if (rule.empty()) {
                throw std::runtime_error("Undefined rule");
            }
            for (const vomba_grammar_element & elem : rule) {
                if (elem.type != VOMBA_GRETYPE_RULE_REF) {
                    continue;
                }
                if (elem.value >= rules.size() || rules[elem.value].empty()) {
                    // The map goes from name to id, so finding a name takes a search; it happens
                    // only on the way to an error.
                    for (const auto & kv : symbol_ids) {
                        if (kv.second == elem.value) {
                            throw std::runtime_error("Undefined rule identifier '" + kv.first + "'");
                        }
                    }
                    throw std::runtime_error("Undefined rule identifier " + std::to_string(elem.value));
                }
            }
        }
        return true;
    } catch (const std::exception & err) {
        error = err.what();
    } catch (...) {
        error = "unknown error";
    }
    // The grammar text comes from requests: log one bounded line, never the whole text.
    VOMBA_LOG_ERROR("%s: error parsing grammar: %s\n", "parse", truncate_for_log(error).c_str());
    // A failed parse leaves no half-built rules, so c_rules() then returns an empty list. error
    // keeps the full message, while only the log line is shortened.
    rules.clear();
    return false;
}

// Writes one line per rule in id order, helper rules included. A malformed rule stops the output
// with a logged error, and whatever was written before it stays in the stream.
void vomba_grammar_parser::print(std::ostream & out) {
    try {
        std::map<uint32_t, std::string> names;
        for (const auto & kv : symbol_ids) {
            names[kv.second] = kv.first;
        }
        auto name_of = [&](uint32_t id) -> const std::string & {
            auto it = names.find(id);
            if (it == names.end()) {
                throw std::runtime_error("no name for rule id " + std::to_string(id));
            }
            return it->second;
        };
        for (size_t i = 0; i < rules.size(); i++) {
            const vomba_grammar_rule & rule = rules[i];
            if (rule.empty() || rule.back().type != VOMBA_GRETYPE_END) {
                throw std::runtime_error("malformed rule, does not end with VOMBA_GRETYPE_END: " + std::to_string(i));
            }
            out << name_of(static_cast<uint32_t>(i)) << " ::= ";
            // Leaves out the final END. This also guarantees that rule[j + 1], read further down,
            // exists.
            for (size_t j = 0; j + 1 < rule.size(); j++) {
                const vomba_grammar_element & elem = rule[j];
                switch (elem.type) {
                    case VOMBA_GRETYPE_END:
                        throw std::runtime_error("unexpected end of rule: " + std::to_string(i) + "," +
                                                 std::to_string(j));
                    case VOMBA_GRETYPE_ALT:
                        out << "| ";
                        break;
                    case VOMBA_GRETYPE_RULE_REF:
                        out << name_of(elem.value) << " ";
                        break;
                    case VOMBA_GRETYPE_CHAR:
                        out << "[";
                        print_grammar_char(out, elem.value);
                        break;
                    case VOMBA_GRETYPE_CHAR_NOT:
                        out << "[^";
                        print_grammar_char(out, elem.value);
                        break;
                    case VOMBA_GRETYPE_CHAR_RNG_UPPER:
                        if (j == 0 || !is_char_element(rule[j - 1])) {
                            throw std::runtime_error("VOMBA_GRETYPE_CHAR_RNG_UPPER without preceding char: " +
                                                     std::to_string(i) + "," + std::to_string(j));
                        }
                        out << "-";
                        print_grammar_char(out, elem.value);
                        break;
                    case VOMBA_GRETYPE_CHAR_ALT:
                        if (j == 0 || !is_char_element(rule[j - 1])) {
                            throw std::runtime_error("VOMBA_GRETYPE_CHAR_ALT without preceding char: " +
                                                     std::to_string(i) + "," + std::to_string(j));
                        }
                        print_grammar_char(out, elem.value);
                        break;
                    case VOMBA_GRETYPE_CHAR_ANY:
                        out << ".";
                        break;
                    case VOMBA_GRETYPE_TOKEN:
                        out << "<[" << elem.value << "]> ";
                        break;
                    case VOMBA_GRETYPE_TOKEN_NOT:
                        out << "!<[" << elem.value << "]> ";
                        break;
                    default:
                        break;
                }
                if (is_char_element(elem)) {
                    // The bracket is closed only when the next element doesn't continue the class.
                    // CHAR a, CHAR_RNG_UPPER c, CHAR_ALT x prints as [a-cx], while the literal
                    // "ab" prints as two classes, [a] [b].
                    const uint32_t next = rule[j + 1].type;
                    if (next != VOMBA_GRETYPE_CHAR_ALT && next != VOMBA_GRETYPE_CHAR_RNG_UPPER &&
                        next != VOMBA_GRETYPE_CHAR_ANY) {
                        out << "] ";
                    }
                }
            }
            out << "\n";
        }
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("\n%s: error printing grammar: %s\n", "print", err.what());
    }
}

// The index in the result is the rule id, and each list is ended by its END element, as no length
// is passed along. The pointers refer to memory owned by rules, so they hold only while the parser
// lives and its rules are not changed.
std::vector<const vomba_grammar_element *> vomba_grammar_parser::c_rules() const {
    std::vector<const vomba_grammar_element *> ret;
    ret.reserve(rules.size());
    for (const vomba_grammar_rule & rule : rules) {
        ret.push_back(rule.data());
    }
    return ret;
}
