/*
 * Turns a pattern into a small instruction program and runs that program over text without
 * backtracking. The constructor parses the pattern by recursive descent into a tree of nodes, then
 * walks the tree to append instructions and byte sets to the object's prog and sets. A run keeps
 * the live threads in one list per text position, ordered by priority, and steps them together, so
 * the work per byte is bounded by the size of the program. Matching is on bytes, not on
 * characters. A malformed pattern makes the constructor throw std::runtime_error; run only reads
 * the compiled program.
 */
#include "vomba-trigger-regex.h"

#include "vomba-grammar.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using byte_set = vomba_trigger_regex::byte_set;
using inst     = vomba_trigger_regex::inst;

// The value travels as a plain int through node::assert_kind into the instruction's arg, where run
// switches on it.
enum assert_kind { A_BEGIN, A_END, A_WORD, A_NOT_WORD };

// A node owns its kids: CAT has zero or more, ALT at least two, REPEAT and GROUP exactly one,
// which gen relies on when it reads kids[0]. SET and ASSERT are leaves.
struct node {
    enum kind_t { EMPTY, SET, CAT, ALT, REPEAT, GROUP, ASSERT } kind = EMPTY;
    byte_set                           set;
    std::vector<std::unique_ptr<node>> kids;
    int                                min = 0, max = 0; // REPEAT; max -1 is unbounded
    // REPEAT: prefer another round over leaving. It changes which match wins, not which texts the
    // repeat can match.
    bool                               greedy = true;
    int                                group  = -1; // GROUP: capture index, -1 for non-capturing
    int                                assert_kind = 0;
};

using node_ptr = std::unique_ptr<node>;

// Spelled out as ASCII ranges, so the locale has no say and bytes from 0x80 up are non-word bytes.
bool is_word_byte(unsigned char c) {
    return c == '_' || ('0' <= c && c <= '9') || ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z');
}

// An upper-case letter selects the complement. For 'D', the byte '5' has in true and is left out,
// while 'x' has in false and is added. Bytes from 0x80 up therefore land in \D, \W and \S.
void add_class(byte_set & s, char cls) {
    for (unsigned c = 0; c < 256; c++) {
        bool in = false;
        switch (cls | 0x20) {
            case 'd': in = '0' <= c && c <= '9'; break;
            case 'w': in = is_word_byte(static_cast<unsigned char>(c)); break;
            case 's': in = c == ' ' || (c >= '\t' && c <= '\r'); break;
            default: break;
        }
        if (in != (cls >= 'A' && cls <= 'Z')) {
            s.add(c);
        }
    }
}

int hex_value(char c) {
    if ('0' <= c && c <= '9') return c - '0';
    if ('a' <= c && c <= 'f') return c - 'a' + 10;
    if ('A' <= c && c <= 'F') return c - 'A' + 10;
    return -1;
}

// cp comes from four hex digits, so it is at most 0xFFFF and three bytes are enough: 0x20AC gives
// E2 82 AC.
std::string utf8_of(unsigned cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// The pattern is held by reference and must outlive the parser. i is the next unread byte;
// n_groups counts the capture groups opened so far.
struct parser {
    const std::string & s;
    size_t              i        = 0;
    int                 n_groups = 0;

    explicit parser(const std::string & s_) : s(s_) {}

    // The offset is the current read position, which may already lie past the character that
    // caused the failure.
    [[noreturn]] void fail(const std::string & what) const {
        throw std::runtime_error(what + " at offset " + std::to_string(i));
    }

    bool more() const { return i < s.size(); }
    char peek() const { return s[i]; }

    // Stops at a ')' without consuming it: parse_atom takes it as the end of its group, and at the
    // top level the constructor rejects it.
    node_ptr parse_alt(int depth) {
        // Each level of parentheses adds a round of parse_alt, parse_cat and parse_atom to the
        // call stack, and gen later recurses along the same tree, so this limit bounds both.
        if (depth > VOMBA_GRAMMAR_MAX_NESTING) {
            fail("groups nested deeper than " + std::to_string(VOMBA_GRAMMAR_MAX_NESTING) + " levels");
        }
        auto alt = std::make_unique<node>();
        alt->kind = node::ALT;
        alt->kids.push_back(parse_cat(depth));
        while (more() && peek() == '|') {
            i++;
            alt->kids.push_back(parse_cat(depth));
        }
        // A lone branch is returned bare, which spares it an ALT node.
        return alt->kids.size() == 1 ? std::move(alt->kids[0]) : std::move(alt);
    }

    // An empty branch, as in "a|" or "()", gives a CAT without kids; it emits nothing and matches
    // the empty string.
    node_ptr parse_cat(int depth) {
        auto cat  = std::make_unique<node>();
        cat->kind = node::CAT;
        while (more() && peek() != '|' && peek() != ')') {
            node_ptr atom = parse_atom(depth);
            cat->kids.push_back(parse_quantifier(std::move(atom)));
        }
        return cat;
    }

    // Reads digits; -1 when there are none.
    long read_number() {
        long v = -1;
        while (more() && '0' <= peek() && peek() <= '9') {
            v = (v < 0 ? 0 : v) * 10 + (peek() - '0');
            // Tested after each digit, so v is at most 100000 before the next multiplication and
            // cannot overflow. 100000 itself is accepted.
            if (v > 100000) {
                fail("repetition count too large");
            }
            i++;
        }
        return v;
    }

    // After wrapping the atom the loop goes round again, so that a second quantifier is met and
    // rejected: in "a**" the atom is a REPEAT by then.
    node_ptr parse_quantifier(node_ptr atom) {
        for (;;) {
            if (!more()) {
                return atom;
            }
            int       min = 0, max = 0;
            const char c = peek();
            if (c == '*') {
                min = 0; max = -1; i++;
            } else if (c == '+') {
                min = 1; max = -1; i++;
            } else if (c == '?') {
                min = 0; max = 1; i++;
            } else if (c == '{') {
                i++;
                const long lo = read_number();
                if (lo < 0) {
                    fail("'{' without a repetition count");
                }
                // "{3}" leaves hi equal to lo, "{2,4}" gives 2 and 4, and "{3,}" makes hi -1, the
                // mark of an unbounded maximum. The check below has to let that -1 pass.
                long hi = lo;
                if (more() && peek() == ',') {
                    i++;
                    hi = read_number();
                }
                if (!more() || peek() != '}') {
                    fail("unterminated repetition count");
                }
                i++;
                if (hi >= 0 && hi < lo) {
                    fail("repetition maximum " + std::to_string(hi) + " below minimum " + std::to_string(lo));
                }
                min = static_cast<int>(lo);
                max = static_cast<int>(hi);
            } else {
                return atom;
            }
            // A group is a fresh atom, so "(?:a*)*" is accepted; the loop it makes over an empty
            // body is ended by the seen marks in run.
            if (atom->kind == node::ASSERT || atom->kind == node::REPEAT) {
                fail("nothing to repeat");
            }
            auto rep    = std::make_unique<node>();
            rep->kind   = node::REPEAT;
            rep->min    = min;
            rep->max    = max;
            // Consumed here, before the loop could take this '?' for another quantifier.
            if (more() && peek() == '?') {
                rep->greedy = false;
                i++;
            }
            rep->kids.push_back(std::move(atom));
            atom = std::move(rep);
        }
    }

    // An escape inside or outside a class that stands for one byte or a class; false for the others.
    bool parse_class_escape(char e, byte_set & set, bool in_class) {
        switch (e) {
            case 'd': case 'D': case 'w': case 'W': case 's': case 'S': add_class(set, e); return true;
            case 'n': set.add('\n'); return true;
            case 'r': set.add('\r'); return true;
            case 't': set.add('\t'); return true;
            case 'f': set.add('\f'); return true;
            case 'v': set.add('\v'); return true;
            case '0': set.add(0); return true;
            case 'b':
                if (in_class) {
                    set.add('\b');
                    return true;
                }
                return false;
            case 'c':
                if (more() && ((peek() | 0x20) >= 'a' && (peek() | 0x20) <= 'z')) {
                    // Both cases give the same byte: 'J' is 74 and 'j' is 106, and each leaves 10
                    // modulo 32.
                    set.add(static_cast<unsigned char>(peek()) % 32);
                    i++;
                    return true;
                }
                fail("bad control escape");
            case 'x': {
                // i + 2 equals the size when the two digits end the pattern. "\x4A" gives 4 * 16 +
                // 10 = 74.
                if (i + 2 > s.size() || hex_value(s[i]) < 0 || hex_value(s[i + 1]) < 0) {
                    fail("bad \\x escape");
                }
                set.add(static_cast<unsigned>(hex_value(s[i]) * 16 + hex_value(s[i + 1])));
                i += 2;
                return true;
            }
            default: break;
        }
        if ('1' <= e && e <= '9') {
            fail("back-references are not supported");
        }
        // Letters without a meaning here are refused rather than taken literally, so an
        // unsupported construct fails when the pattern is compiled. Punctuation passes on and
        // stands for itself, as in "\.".
        if (('a' <= e && e <= 'z') || ('A' <= e && e <= 'Z')) {
            if (e == 'B' && !in_class) {
                return false;
            }
            if (e == 'u') {
                return false;
            }
            fail(std::string("unknown escape \\") + e);
        }
        set.add(static_cast<unsigned char>(e));
        return true;
    }

    unsigned read_u_escape() {
        unsigned cp = 0;
        for (int k = 0; k < 4; k++) {
            if (!more() || hex_value(peek()) < 0) {
                fail("bad \\u escape");
            }
            cp = cp * 16 + static_cast<unsigned>(hex_value(peek()));
            i++;
        }
        return cp;
    }

    // Entered just after '['. A ']' closes the class even in first place, so "[]" is a set that no
    // byte belongs to and "[^]" holds all 256.
    node_ptr parse_class() {
        auto n  = std::make_unique<node>();
        n->kind = node::SET;
        bool negate = false;
        if (more() && peek() == '^') {
            negate = true;
            i++;
        }
        byte_set set;
        for (;;) {
            if (!more()) {
                fail("unterminated character class");
            }
            if (peek() == ']') {
                i++;
                break;
            }
            // one class item: a byte (possibly the start of a range) or a class escape
            int      lo = -1;
            byte_set item;
            if (peek() == '\\') {
                i++;
                if (!more()) {
                    fail("pattern ends in an escape");
                }
                const char e = s[i++];
                if (e == 'u') {
                    const unsigned cp = read_u_escape();
                    // A set matches a single byte, while a code point from 0x80 up takes several
                    // in UTF-8.
                    if (cp >= 0x80) {
                        fail("\\u escape above U+007F inside a class");
                    }
                    lo = static_cast<int>(cp);
                } else {
                    parse_class_escape(e, item, true);
                    // An escape for one byte has left one member in item; the scan recovers it as
                    // lo so that it can start a range, as in "[\t-\r]". Class escapes keep lo at
                    // -1 and are merged whole further down.
                    if (e != 'd' && e != 'D' && e != 'w' && e != 'W' && e != 's' && e != 'S') {
                        for (unsigned c = 0; c < 256; c++) {
                            if (item.has(c)) {
                                lo = static_cast<int>(c);
                            }
                        }
                    }
                }
            } else {
                lo = static_cast<unsigned char>(s[i++]);
            }
            // A '-' makes a range only after a single byte and before something other than ']'. In
            // "[a-]" and "[\w-z]" it becomes a literal member on the next round.
            if (lo >= 0 && i + 1 < s.size() && s[i] == '-' && s[i + 1] != ']') {
                i++;
                int hi = -1;
                if (s[i] == '\\') {
                    i++;
                    if (!more()) {
                        fail("pattern ends in an escape");
                    }
                    const char e = s[i++];
                    byte_set   one;
                    if (e == 'u') {
                        const unsigned cp = read_u_escape();
                        if (cp >= 0x80) {
                            fail("\\u escape above U+007F inside a class");
                        }
                        hi = static_cast<int>(cp);
                    } else {
                        if (e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S') {
                            fail("class escape as a range end");
                        }
                        parse_class_escape(e, one, true);
                        for (unsigned c = 0; c < 256; c++) {
                            if (one.has(c)) {
                                hi = static_cast<int>(c);
                            }
                        }
                    }
                } else {
                    hi = static_cast<unsigned char>(s[i++]);
                }
                if (hi < lo) {
                    fail("character range out of order");
                }
                // Both ends are included. The counter is an int, so a range that ends at 255 still
                // terminates.
                for (int c = lo; c <= hi; c++) {
                    set.add(static_cast<unsigned>(c));
                }
            } else if (lo >= 0) {
                set.add(static_cast<unsigned>(lo));
            } else {
                for (int w = 0; w < 4; w++) {
                    set.bits[w] |= item.bits[w];
                }
            }
        }
        // Done once, after all items are merged, so "[^a\d]" leaves out the letter and the digits
        // alike. The complement includes line breaks, unlike '.'.
        if (negate) {
            for (int w = 0; w < 4; w++) {
                set.bits[w] = ~set.bits[w];
            }
        }
        n->set = set;
        return n;
    }

    node_ptr literal_string(const std::string & bytes) {
        auto cat  = std::make_unique<node>();
        cat->kind = node::CAT;
        for (unsigned char c : bytes) {
            auto one  = std::make_unique<node>();
            one->kind = node::SET;
            one->set.add(c);
            cat->kids.push_back(std::move(one));
        }
        return cat;
    }

    // Needs an unread byte, which parse_cat has checked, and leaves any quantifier after the atom
    // to it.
    node_ptr parse_atom(int depth) {
        const char c = s[i++];
        auto       n = std::make_unique<node>();
        switch (c) {
            case '(': {
                int group = -1;
                if (more() && peek() == '?') {
                    if (i + 1 < s.size() && s[i + 1] == ':') {
                        i += 2;
                    } else {
                        fail("look-around groups are not supported");
                    }
                } else {
                    // Group 0, the whole match, uses up one of the allowed groups.
                    if (static_cast<size_t>(n_groups) + 1 >= VOMBA_TRIGGER_REGEX_MAX_GROUPS) {
                        fail("more than " + std::to_string(VOMBA_TRIGGER_REGEX_MAX_GROUPS - 1) + " capture groups");
                    }
                    // Numbered before the body is parsed, so groups count by their opening
                    // parenthesis: in "((a)b)" the outer one is 1 and the inner one 2.
                    group = ++n_groups;
                }
                node_ptr body = parse_alt(depth + 1);
                if (!more() || peek() != ')') {
                    fail("unbalanced parenthesis");
                }
                i++;
                n->kind  = node::GROUP;
                n->group = group;
                n->kids.push_back(std::move(body));
                return n;
            }
            case ')': fail("unbalanced parenthesis");
            case '*': case '+': case '?': fail("nothing to repeat");
            case '{': fail("nothing to repeat");
            case '[': return parse_class();
            case '.':
                n->kind = node::SET;
                for (unsigned b = 0; b < 256; b++) {
                    if (b != '\n' && b != '\r') {
                        n->set.add(b);
                    }
                }
                return n;
            // '^' and '$' hold only at the two ends of the text; a line break inside it does not
            // satisfy them.
            case '^': n->kind = node::ASSERT; n->assert_kind = A_BEGIN; return n;
            case '$': n->kind = node::ASSERT; n->assert_kind = A_END; return n;
            case '\\': {
                if (!more()) {
                    fail("pattern ends in an escape");
                }
                const char e = s[i++];
                if (e == 'b') {
                    n->kind        = node::ASSERT;
                    n->assert_kind = A_WORD;
                    return n;
                }
                if (e == 'B') {
                    n->kind        = node::ASSERT;
                    n->assert_kind = A_NOT_WORD;
                    return n;
                }
                if (e == 'u') {
                    return literal_string(utf8_of(read_u_escape()));
                }
                n->kind = node::SET;
                parse_class_escape(e, n->set, false);
                return n;
            }
            default:
                n->kind = node::SET;
                n->set.add(static_cast<unsigned char>(c));
                return n;
        }
    }
};

// Appends to the vectors of the object under construction. Instructions are addressed by index,
// never by a kept reference, because push_back may move the storage.
struct compiler {
    std::vector<inst> &     prog;
    std::vector<byte_set> & sets;

    int emit(inst::op_t op, int arg = 0, int alt = 0) {
        if (prog.size() >= VOMBA_TRIGGER_REGEX_MAX_STATES) {
            throw std::runtime_error("pattern needs more than " + std::to_string(VOMBA_TRIGGER_REGEX_MAX_STATES) +
                                     " matcher states");
        }
        inst in;
        in.op  = op;
        in.arg = arg;
        in.alt = alt;
        prog.push_back(in);
        return static_cast<int>(prog.size()) - 1;
    }

    int here() const { return static_cast<int>(prog.size()); }

    // Each case emits code that falls through to the next free index once its node has matched, so
    // pieces can simply be laid end to end.
    void gen(const node & n) {
        switch (n.kind) {
            case node::EMPTY: break;
            case node::SET:
                sets.push_back(n.set);
                emit(inst::SET, static_cast<int>(sets.size()) - 1);
                break;
            case node::CAT:
                for (const node_ptr & k : n.kids) {
                    gen(*k);
                }
                break;
            case node::ALT: {
                // From index 0, "a|b" becomes 0 SPLIT 1,3; 1 SET a; 2 JMP 4; 3 SET b. The first
                // target of a SPLIT has priority, so earlier branches are preferred. The jump
                // targets are patched once the end is known.
                std::vector<int> jumps;
                for (size_t k = 0; k + 1 < n.kids.size(); k++) {
                    const int split = emit(inst::SPLIT);
                    prog[split].arg = here();
                    gen(*n.kids[k]);
                    jumps.push_back(emit(inst::JMP));
                    prog[split].alt = here();
                }
                gen(*n.kids.back());
                for (int j : jumps) {
                    prog[j].arg = here();
                }
                break;
            }
            case node::GROUP:
                if (n.group >= 0) {
                    // Slots 2g and 2g + 1 take the start and end offsets. A repeated group
                    // overwrites them each round: "(a|b)*" on "ab" ends with 1 and 2, around the
                    // b.
                    emit(inst::SAVE, 2 * n.group);
                }
                gen(*n.kids[0]);
                if (n.group >= 0) {
                    emit(inst::SAVE, 2 * n.group + 1);
                }
                break;
            case node::ASSERT: emit(inst::ASSERT, n.assert_kind); break;
            case node::REPEAT: {
                const node & body = *n.kids[0];
                // Counts are unrolled into copies of the body, so "(?:a{100}){100}" asks for 10000
                // SET instructions, all counted against the limit in emit.
                for (int k = 0; k < n.min; k++) {
                    gen(body);
                }
                if (n.max < 0) {
                    // From index 0, "a*" becomes 0 SPLIT 1,3; 1 SET a; 2 JMP 0, with the exit at
                    // 3.
                    const int loop = emit(inst::SPLIT);
                    const int body_at = here();
                    gen(body);
                    emit(inst::JMP, loop);
                    set_split(loop, body_at, here(), n.greedy);
                } else {
                    std::vector<int> splits;
                    // The optional copies: "a{2,4}" is two plain SETs, then SPLIT, SET, SPLIT,
                    // SET. Every SPLIT leaves to the common end, which is known only after the
                    // last copy, so arg holds the body's index until then.
                    for (int k = n.min; k < n.max; k++) {
                        splits.push_back(emit(inst::SPLIT));
                        prog[splits.back()].arg = here();
                        gen(body);
                    }
                    for (int sp : splits) {
                        set_split(sp, prog[sp].arg, here(), n.greedy);
                    }
                }
                break;
            }
        }
    }

    // run explores arg before alt, so putting the exit first is all that makes a repeat lazy.
    void set_split(int at, int body, int out, bool greedy) {
        prog[at].arg = greedy ? body : out;
        prog[at].alt = greedy ? out : body;
    }
};

// One list of threads of the simulation, in priority order, each with its capture offsets.
struct thread_list {
    // Holds SET and MATCH instructions only; those that consume nothing are followed at once and
    // not stored.
    std::vector<int>            pcs;
    std::vector<std::ptrdiff_t> caps; // pcs.size() x n_caps
    std::vector<size_t>         seen; // per instruction: the step that last added it, plus one
};

} // namespace

vomba_trigger_regex::vomba_trigger_regex(const std::string & pattern) {
    parser   p(pattern);
    node_ptr root = p.parse_alt(0);
    // parse_alt returns with input left only when it stands on a ')' that no group opened.
    if (p.more()) {
        p.fail("unbalanced parenthesis");
    }
    n_caps = 2 * (static_cast<size_t>(p.n_groups) + 1);
    compiler c{ prog, sets };
    // Slots 0 and 1 frame the whole pattern, so the first two offsets of a result are the bounds
    // of the match.
    c.emit(inst::SAVE, 0);
    c.gen(*root);
    c.emit(inst::SAVE, 1);
    c.emit(inst::MATCH);
}

// Finds the match with the leftmost start, or with whole set only one that spans the entire text.
// On success out receives n_caps offsets, a start and an end per group, with -1 for a group that
// took no part; on false it is left as it was.
bool vomba_trigger_regex::run(const char * text, size_t n, bool whole, std::vector<std::ptrdiff_t> & out) const {
    if (prog.empty()) {
        return false;
    }
    const size_t n_prog = prog.size();
    thread_list  lists[2];
    for (thread_list & l : lists) {
        // Marks are the step plus one, so 0 means never added. Marks from earlier steps are
        // smaller than the current one, which is why the vector needs no clearing between steps.
        l.seen.assign(n_prog, 0);
        l.pcs.reserve(n_prog);
        l.caps.reserve(n_prog * n_caps);
    }

    // the closure over instructions that consume nothing, walked depth first in priority order with an
    // explicit stack (a long program must not exhaust the call stack); each instruction is added at most
    // once per step, which also ends loops over empty bodies
    struct frame { int pc; int slot; std::ptrdiff_t old; };
    std::vector<frame>          stack;
    // Captures of the thread being extended. add changes them on its way and has put them back by
    // the time its stack is empty.
    std::vector<std::ptrdiff_t> caps(n_caps);

    auto is_word_at = [&](size_t pos) { return pos < n && is_word_byte(static_cast<unsigned char>(text[pos])); };

    auto add = [&](thread_list & l, int pc0, size_t pos, size_t step) {
        stack.push_back({ pc0, -1, 0 });
        while (!stack.empty()) {
            const frame f = stack.back();
            stack.pop_back();
            // An undo frame: everything reached through the SAVE that pushed it has been explored.
            if (f.slot >= 0) {
                caps[static_cast<size_t>(f.slot)] = f.old;
                continue;
            }
            const int pc = f.pc;
            if (l.seen[static_cast<size_t>(pc)] == step + 1) {
                continue;
            }
            l.seen[static_cast<size_t>(pc)] = step + 1;
            const inst & in = prog[static_cast<size_t>(pc)];
            switch (in.op) {
                case inst::JMP: stack.push_back({ in.arg, -1, 0 }); break;
                case inst::SPLIT:
                    // Pushed first and so popped last: everything reachable through arg enters the
                    // list ahead of alt.
                    stack.push_back({ in.alt, -1, 0 });
                    stack.push_back({ in.arg, -1, 0 });
                    break;
                case inst::SAVE:
                    // The undo frame lies beneath the continuation, so a SPLIT alternative waiting
                    // further down the stack sees the offset as it was before this SAVE.
                    stack.push_back({ 0, in.arg, caps[static_cast<size_t>(in.arg)] });
                    caps[static_cast<size_t>(in.arg)] = static_cast<std::ptrdiff_t>(pos);
                    stack.push_back({ pc + 1, -1, 0 });
                    break;
                case inst::ASSERT: {
                    bool ok = false;
                    switch (in.arg) {
                        case A_BEGIN: ok = pos == 0; break;
                        case A_END: ok = pos == n; break;
                        default: {
                            // Both ends of the text count as non-word, so "\bfoo\b" matches the
                            // text "foo" by itself.
                            const bool edge = (pos > 0 && is_word_at(pos - 1)) != is_word_at(pos);
                            ok = in.arg == A_WORD ? edge : !edge;
                            break;
                        }
                    }
                    if (ok) {
                        stack.push_back({ pc + 1, -1, 0 });
                    }
                    break;
                }
                case inst::SET:
                case inst::MATCH:
                    l.pcs.push_back(pc);
                    l.caps.insert(l.caps.end(), caps.begin(), caps.end());
                    break;
            }
        }
    };

    bool matched = false;
    // No condition in the loop head: position n must still be processed, since matches that end
    // there, '$' and empty matches are found in that round.
    for (size_t pos = 0;; pos++) {
        thread_list & cur  = lists[pos & 1];
        thread_list & next = lists[(pos + 1) & 1];
        if (!matched && (pos == 0 || !whole)) {
            // a match starting here ranks below every thread that started earlier
            std::fill(caps.begin(), caps.end(), -1);
            // This list was filled with the same step number in the previous round, so
            // instructions already reached by earlier starts are skipped here and keep their
            // captures.
            add(cur, 0, pos, pos);
        }
        // In a search without a match so far, an empty list is no reason to stop: a later position
        // may still start one.
        if (cur.pcs.empty() && (matched || whole)) {
            break;
        }
        next.pcs.clear();
        next.caps.clear();
        for (size_t t = 0; t < cur.pcs.size(); t++) {
            const inst & in = prog[static_cast<size_t>(cur.pcs[t])];
            const auto   tc = cur.caps.begin() + static_cast<std::ptrdiff_t>(t * n_caps);
            if (in.op == inst::MATCH) {
                // Lower threads must go on: for "a|ab" on the whole of "ab", the first branch
                // reaches MATCH at 1 and is passed over, and the second reaches it at 2.
                if (whole && pos != n) {
                    continue;
                }
                // Threads of higher priority have already moved to next and may replace this
                // result later. "a*" on "aa" records an end of 0, then 1, then 2, while "a*?"
                // meets MATCH first and stays at 0.
                out.assign(tc, tc + static_cast<std::ptrdiff_t>(n_caps));
                matched = true;
                break; // threads of lower priority lose to this match
            }
            if (pos < n && sets[static_cast<size_t>(in.arg)].has(static_cast<unsigned char>(text[pos]))) {
                // Loads this thread's captures for add to start from. add appends only to next, so
                // tc, which points into cur, stays valid.
                std::copy(tc, tc + static_cast<std::ptrdiff_t>(n_caps), caps.begin());
                add(next, cur.pcs[t] + 1, pos + 1, pos + 1);
            }
        }
        cur.pcs.clear();
        cur.caps.clear();
        if (pos >= n) {
            break;
        }
    }
    return matched;
}
