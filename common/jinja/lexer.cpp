/*
 * Splits a template into tokens in one forward scan over a normalised copy of the text. The scan
 * switches between two modes, chosen from the last token: outside a tag it collects literal text
 * and applies the whitespace rules, inside a tag it matches operators, strings, numbers and words.
 * Position and brace depth are locals of tokenize, and the two tables are filled by the
 * constructor and only read afterwards. Malformed input leaves as a lexer_exception that quotes
 * the surrounding source. A statement or expression still open at the end of input is not in
 * itself an error here; the tokens simply stop.
 */
#include "jinja/lexer.h"

#include "jinja/runtime.h"

#include <stdio.h>

#include <functional>

namespace jinja {

static void replace_all_inplace(std::string & s, const std::string & from, const std::string & to) {
    // An empty pattern matches at every position, so without this check the loop would not end.
    if (from.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Resumes behind the inserted text, so a replacement that contains the pattern is not
        // expanded again.
        pos += to.size();
    }
}

// Shows up to 40 bytes on each side of the position. For position 100 in a 120-byte source the
// window is 60 to 120 and the caret follows 43 spaces: 40 for the distance into the window, 3 for
// the leading dots.
std::string format_source_error(const std::string & tag, const std::string & message, const std::string & source,
                                size_t pos) {
    std::string out = tag + ": " + message + "\n";
    if (source.empty()) {
        return out + "(no source available)";
    }
    // Clamped because substr throws when its start lies beyond the end of the string.
    pos = std::min(pos, source.size());
    const size_t start = pos >= 40 ? pos - 40 : 0;
    const size_t end   = std::min(pos + 40, source.size());
    std::string  win   = source.substr(start, end - start);
    // Keeps the excerpt on one line above the caret. The arrow is three bytes but one character,
    // like the newline it replaces, so the caret offset is taken from the positions and not from
    // the new length.
    replace_all_inplace(win, "\n", "\xE2\x86\xB5");
    out += "..." + win + "...\n";
    out += std::string(pos - start + 3, ' ') + "^";
    return out;
}

lexer_exception::lexer_exception(const std::string & message, const std::string & source, size_t pos)
    : std::runtime_error(format_source_error("lexer", message, source, pos)) {}

lexer::lexer() {
    escapes = {
        {'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'b', '\b'}, {'f', '\f'},
        {'v', '\v'}, {'\\', '\\'}, {'\'', '\''}, {'"', '"'},
    };
    // Order is priority: tokenize takes the first entry that matches, so longer spellings stand
    // before their prefixes ("{%-" before "{%" before "{", "<=" before "<"). An entry placed
    // behind its own prefix would not be reached. The dash forms share the token type of the plain
    // ones because trimming looks at the source text, not at the tokens.
    operators = {
        {"{%-", token::open_statement},   {"-%}", token::close_statement},
        {"{{-", token::open_expression},  {"-}}", token::close_expression},
        {"{%", token::open_statement},    {"%}", token::close_statement},
        {"{{", token::open_expression},   {"}}", token::close_expression},
        {"(", token::open_paren},         {")", token::close_paren},
        {"{", token::open_curly_bracket}, {"}", token::close_curly_bracket},
        {"[", token::open_square_bracket}, {"]", token::close_square_bracket},
        {",", token::comma},              {".", token::dot},
        {":", token::colon},              {"|", token::pipe},
        {"<=", token::comparison_operator}, {">=", token::comparison_operator},
        {"==", token::comparison_operator}, {"!=", token::comparison_operator},
        {"<", token::comparison_operator},  {">", token::comparison_operator},
        {"+", token::additive_operator},  {"-", token::additive_operator},
        {"~", token::additive_operator},  {"*", token::multiplicative_operator},
        {"/", token::multiplicative_operator}, {"%", token::multiplicative_operator},
        {"=", token::equals},
    };
}

static bool is_space_char(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Narrower than is_space_char: the dash marks leave vertical tabs and form feeds in the text.
static bool is_strip_char(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

lexer_result lexer::tokenize(const std::string & input) const {
    std::string src = input;
    // line-end normalisation: CRLF, then lone CR, then one trailing newline of the original
    {
        std::string out;
        out.reserve(src.size());
        for (size_t i = 0; i < src.size(); ++i) {
            if (src[i] == '\r') {
                out += '\n';
                if (i + 1 < src.size() && src[i + 1] == '\n') {
                    ++i;
                }
            } else {
                out += src[i];
            }
        }
        src.swap(out);
    }
    // Tests the original text, so "a\r\n" loses its line end while "a\r" keeps the newline that
    // replaced the CR. Only one is removed: "a\n\n" becomes "a\n".
    if (!input.empty() && input.back() == '\n' && !src.empty()) {
        src.pop_back();
    }

    lexer_result       res;
    std::vector<token> & tokens = res.tokens;
    const size_t       n        = src.size();
    size_t             pos      = 0;
    // Number of curly brackets open inside the current tag, needed to tell "}}" from two closing
    // dict brackets.
    long               depth    = 0;

    auto fail = [&](const std::string & msg, size_t at) -> void { throw lexer_exception(msg, input, at); };

    // Past the end this yields a null character, which is neither a digit nor a word character, so
    // the number and word loops stop there without a bounds check of their own.
    auto at = [&](size_t i) -> char { return i < n ? src[i] : '\0'; };

    // Reads up to the first character the predicate rejects and decodes escapes on the way. An
    // escaped quote is taken by the backslash branch, so it does not end a string.
    auto consume_while = [&](const std::function<bool(char)> & pred) -> std::string {
        std::string out;
        while (pred(at(pos))) {
            if (src[pos] == '\\') {
                ++pos;
                if (pos >= n) {
                    fail("unexpected end of input after escape character", pos);
                }
                const char e = src[pos++];
                bool found = false;
                for (const auto & [k, v] : escapes) {
                    if (k == e) {
                        out += v;
                        found = true;
                        break;
                    }
                }
                if (!found) {
                    fail(std::string("unknown escape character \\") + e, pos);
                }
                continue;
            }
            // For an unterminated string the predicate accepts the null character at index n;
            // appending it moves pos to n + 1, which the next check turns into the error.
            out += src[pos++];
            if (pos > n) {
                fail("unexpected end of input during consume_while", n);
            }
        }
        return out;
    };

    auto last_type = [&]() { return tokens.empty() ? token::eof : tokens.back().t; };

    while (pos < n) {
        // False right after a text token, so the next pass goes straight to the tag that stopped
        // the text.
        const bool text_mode = tokens.empty() || last_type() == token::close_statement ||
                               last_type() == token::close_expression || last_type() == token::comment;
        if (text_mode) {
            const size_t start = pos;
            bool trim_flag = false, lstrip_flag = false;
            // The flags are read from the source just behind the text; the shortest complete tag,
            // "{##}", has four characters.
            if (start >= 4) {
                const char c1 = src[start - 1], c2 = src[start - 2], c3 = src[start - 3];
                trim_flag   = c1 == '}' && (c2 == '%' || c2 == '#');
                lstrip_flag = c3 == '-' && (c2 == '%' || c2 == '}' || c2 == '#') && c1 == '}';
            }
            size_t stop = start;
            while (stop < n && !(src[stop] == '{' && stop + 1 < n &&
                                 (src[stop + 1] == '#' || src[stop + 1] == '%' || src[stop + 1] == '{'))) {
                ++stop;
            }
            size_t end = stop;
            // Indentation goes only when the tag is the first thing on its line: the blanks must
            // reach back to a newline or to the start of the template. Blanks between two tags on
            // one line stay, and so does indentation before an expression.
            if (stop < n && (src[stop + 1] == '%' || src[stop + 1] == '#')) {
                size_t j = stop;
                while (j > start && is_space_char(src[j - 1]) && src[j - 1] != '\n') {
                    --j;
                }
                if (j > start && src[j - 1] == '\n') {
                    end = j;
                } else if (j == start && start == 0) {
                    end = start;
                }
            }
            std::string text = src.substr(start, end - start);
            // In "{% if a %}\n  {% if b %}" the cut above leaves only the newline, this step
            // removes it, and no text token results.
            if (trim_flag && !text.empty() && text[0] == '\n') {
                text.erase(0, 1);
            }
            if (lstrip_flag) {
                size_t i = 0;
                while (i < text.size() && is_strip_char(text[i])) {
                    ++i;
                }
                text.erase(0, i);
            }
            // A dash in the next opening mark strips the end of this text across line ends; it
            // applies to expressions as well.
            if (stop + 2 < n && src[stop + 2] == '-') {
                while (!text.empty() && is_strip_char(text.back())) {
                    text.pop_back();
                }
            }
            pos = stop;
            // Empty text makes no token, and the same pass continues with the tag.
            if (!text.empty()) {
                tokens.push_back({token::text, std::move(text), start});
                continue;
            }
            if (pos >= n) {
                break;
            }
        }

        // tag step
        if (src.compare(pos, 2, "{#") == 0) {
            const size_t start = pos;
            pos += 2;
            std::string body;
            while (true) {
                if (pos + 1 < n && src[pos] == '#' && src[pos + 1] == '}') {
                    break;
                }
                // With two characters or fewer left and no closing mark at pos, none can follow.
                if (pos + 2 >= n) {
                    fail("missing end of comment tag", pos);
                }
                body += src[pos++];
            }
            pos += 2;
            if (is_debug_enabled()) {
                printf("%s:%-3d : consumed comment: '%s'\n", "jinja-lexer", 0, body.c_str());
            }
            // The token's type is what puts the next pass back into text mode.
            tokens.push_back({token::comment, std::move(body), start});
            continue;
        }
        if (src[pos] == '-' && (last_type() == token::open_statement || last_type() == token::open_expression)) {
            if (is_debug_enabled()) {
                printf("%s:%-3d : lexer main loop at pos %zu: '%s...'\n", "jinja-lexer", 0, pos,
                       src.substr(pos, 10).c_str());
            }
            ++pos;
            if (pos >= n) {
                break;
            }
        }
        while (pos < n && is_space_char(src[pos])) {
            ++pos;
        }
        // Input that ends inside a tag just ends the token list; the parser notices when the
        // closing mark it expects is absent.
        if (pos >= n) {
            break;
        }
        const char c = src[pos];

        auto read_number_body = [&]() {
            std::string body;
            while (is_integer(at(pos))) {
                body += src[pos++];
            }
            // The dot joins the number only if a digit follows: "1.5" is one token, "1.x" is a
            // number, a dot and a word.
            if (at(pos) == '.' && is_integer(at(pos + 1))) {
                body += src[pos++];
                while (is_integer(at(pos))) {
                    body += src[pos++];
                }
            }
            return body;
        };

        // A sign after a literal, a name or a closing ")" or "]" is left to the operator table;
        // elsewhere it belongs to what follows. "a -1" gives three tokens, "(-1" a parenthesis and
        // the number -1. A minus before "%" or "}" is excluded because it can begin a closing
        // mark.
        if (c == '+' || (c == '-' && at(pos + 1) != '%' && at(pos + 1) != '}')) {
            const token::type lt = last_type();
            const bool binary = lt == token::numeric_literal || lt == token::string_literal || lt == token::identifier ||
                                lt == token::close_paren || lt == token::close_square_bracket;
            if (!binary) {
                const size_t start = pos++;
                std::string  body;
                if (at(pos) == '.' && is_integer(at(pos + 1))) {
                    body += src[pos++];
                    while (is_integer(at(pos))) {
                        body += src[pos++];
                    }
                } else {
                    body = read_number_body();
                }
                if (!body.empty()) {
                    tokens.push_back({token::numeric_literal, std::string(1, c) + body, start});
                } else {
                    tokens.push_back({token::unary_operator, std::string(1, c), start});
                }
                continue;
            }
        }

        bool matched = false;
        for (const auto & [op, type] : operators) {
            // In "{{ {'a': {'b': 1}} }}" the first "}}" is met at depth 2, so it is passed over
            // and the "}" entry matches twice. The last one is met at depth 0 and closes the
            // expression.
            if (op == "}}" && depth != 0) {
                continue;
            }
            if (src.compare(pos, op.size(), op) == 0) {
                tokens.push_back({type, op, pos});
                if (type == token::open_expression) {
                    depth = 0;
                } else if (type == token::open_curly_bracket) {
                    ++depth;
                } else if (type == token::close_curly_bracket) {
                    --depth;
                }
                pos += op.size();
                matched = true;
                break;
            }
        }
        if (matched) {
            continue;
        }

        if (c == '\'' || c == '"') {
            const size_t start = pos++;
            // Stops at the same kind of quote that opened the string, so the other kind may appear
            // inside unescaped. pos is then on the closing quote, which is skipped below.
            std::string  body  = consume_while([c](char ch) { return ch != c; });
            tokens.push_back({token::string_literal, std::move(body), start});
            ++pos;
            continue;
        }
        if (is_integer(c)) {
            const size_t start = pos;
            tokens.push_back({token::numeric_literal, read_number_body(), start});
            continue;
        }
        // Keywords such as "if", "in" and "not" get no type of their own; the parser recognises
        // them by their text.
        if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            const size_t start = pos;
            std::string  word;
            while (is_word(at(pos))) {
                word += src[pos++];
            }
            tokens.push_back({token::identifier, std::move(word), start});
            continue;
        }
        fail(std::string("unexpected character: ") + c, pos);
    }

    res.source = std::move(src);
    return res;
}

} // namespace jinja
