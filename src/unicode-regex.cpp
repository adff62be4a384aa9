/*
 * Compiles a pattern of code points into a small instruction list and finds its matches in a
 * code-point array by backtracking. The parser builds a tree of nodes, gen lowers it into prog and
 * classes, and the constructor then numbers the splits and works out which units can begin a
 * match. find_all creates one runner per call, whose stack holds the choices still open and whose
 * memo, failed runs and first-unit set save repeated work. Priority follows the instructions: a
 * split's first branch is tried before its second, and the first path to reach MATCH wins. Pattern
 * errors throw during construction, before a search can start.
 */
#include "unicode-regex.h"

#include <algorithm>
#include <limits>
#include <memory>

// Fills a 256-bit map held in 64-bit words, so that contains answers for small units without a
// search. Unit 97 ('a') is bit 33 of low[1]. It must run after the ranges are final, because later
// changes to them would not reach the map.
void vomba_unicode_regex::char_class::finish() {
    for (const auto & r : ranges) {
        for (uint32_t c = r.first; c <= r.second && c < 256; c++) low[c >> 6] |= uint64_t(1) << (c & 63);
    }
}

bool vomba_unicode_regex::char_class::contains(uint32_t c) const {
    if (c < 256) return (low[c >> 6] >> (c & 63)) & 1;
    // The search finds the first range that starts after c, so the range before it is the single
    // candidate. This relies on ranges being sorted and disjoint, which normalize and complement
    // ensure.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](uint32_t v, const std::pair<uint32_t, uint32_t> & r) { return v < r.first; });
    return it != ranges.begin() && c <= (it - 1)->second;
}

namespace {

using range_list = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t k_max_unit = std::numeric_limits<uint32_t>::max();

// Returns sorted ranges with overlapping and adjacent ones joined: { 5, 9 }, { 1, 3 }, { 4, 4 }
// become { 1, 9 }. The test for k_max_unit comes first because adding 1 to that end would wrap to
// 0.
range_list normalize(range_list r) {
    std::sort(r.begin(), r.end());
    range_list out;
    for (const auto & x : r) {
        if (!out.empty() && (out.back().second == k_max_unit || x.first <= out.back().second + 1)) {
            out.back().second = std::max(out.back().second, x.second);
        } else {
            out.push_back(x);
        }
    }
    return out;
}

// Returns the gaps between the normalised ranges over the full 32-bit span; an empty input gives
// the whole span. For { 10, 10 }, { 13, 13 } the result is { 0, 9 }, { 11, 12 } and { 14,
// k_max_unit }.
range_list complement(const range_list & r) {
    range_list n = normalize(r);
    range_list out;
    // This is 64 bits wide because a range ending at k_max_unit moves it one past the largest
    // 32-bit value. The last test then sees that nothing is left.
    uint64_t next = 0;
    for (const auto & x : n) {
        if (x.first > next) out.push_back({ (uint32_t) next, x.first - 1 });
        next = (uint64_t) x.second + 1;
    }
    if (next <= k_max_unit) out.push_back({ (uint32_t) next, k_max_unit });
    return out;
}

// The shorthand classes cover ASCII alone, so a non-ASCII digit or letter falls under \D and \W.
// is_word_unit, used for word boundaries, has to accept the same units as k_word.
const range_list k_digit = { { '0', '9' } };
const range_list k_space = { { 0x09, 0x0D }, { 0x20, 0x20 } };
const range_list k_word  = { { '0', '9' }, { 'A', 'Z' }, { '_', '_' }, { 'a', 'z' } };

bool is_word_unit(uint32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// One tree node for the whole pattern syntax. CONCAT and ALT hold their parts in order, REPEAT and
// LOOK hold one child, c belongs to CHAR, and cls is an index into the regex's classes. For LOOK,
// neg marks the negative form.
struct node {
    enum kind_t { EMPTY, CHAR, ANY, CLASS, CONCAT, ALT, REPEAT, LOOK, BOL, EOL, WORDB, NWORDB };
    kind_t            kind = EMPTY;
    uint32_t          c    = 0;
    int               cls  = -1;
    int               min  = 0;
    int               max  = 0; // -1: unbounded
    bool              greedy = true;
    bool              neg    = false;
    std::vector<node> kids;
};

// Tells whether a node can match without consuming a unit. Assertions, look-aheads and EMPTY fall
// to the default and count as nullable. gen uses the answer to decide whether an unbounded loop
// needs a guard against empty iterations.
bool nullable(const node & n) {
    switch (n.kind) {
        case node::CHAR: case node::ANY: case node::CLASS: return false;
        case node::CONCAT: for (const auto & k : n.kids) if (!nullable(k)) return false; return true;
        case node::ALT:    for (const auto & k : n.kids) if (nullable(k)) return true; return false;
        case node::REPEAT: return n.min == 0 || nullable(n.kids[0]);
        default: return true;
    }
}

} // namespace

// A recursive-descent parser and code generator in one. The constructor of the regex initialises
// it as an aggregate, so the order of p, i and re matters. It writes straight into re, and parsing
// already adds classes there before gen runs.
struct vomba_unicode_regex_compiler {
    const std::vector<uint32_t> & p;
    size_t                        i = 0;
    vomba_unicode_regex &               re;

    [[noreturn]] void fail(const char * what) const {
        throw vomba_unicode_regex_error(std::string(what) + " at position " + std::to_string(i));
    }
    bool     at_end() const { return i >= p.size(); }
    // There is no bounds check here, so callers test at_end first.
    uint32_t peek() const { return p[i]; }

    int add_class(range_list r, bool neg) {
        vomba_unicode_regex::char_class cc;
        cc.ranges = neg ? complement(r) : normalize(std::move(r));
        cc.finish();
        re.classes.push_back(std::move(cc));
        return (int) re.classes.size() - 1;
    }

    // The order of the alternatives is kept, since it sets which one is tried first. A lone
    // alternative is returned without the ALT wrapper.
    node parse_disjunction() {
        node alt;
        alt.kind = node::ALT;
        alt.kids.push_back(parse_alternative());
        while (!at_end() && peek() == '|') {
            i++;
            alt.kids.push_back(parse_alternative());
        }
        if (alt.kids.size() == 1) return std::move(alt.kids[0]);
        return alt;
    }

    // Stops at | or ) without consuming it and leaves the decision to the caller. At the top level
    // a leftover ) is reported by the constructor. An alternative with no terms, as in a|, becomes
    // an empty CONCAT that matches the empty string.
    node parse_alternative() {
        node cat;
        cat.kind = node::CONCAT;
        while (!at_end() && peek() != '|' && peek() != ')') {
            cat.kids.push_back(parse_term());
        }
        return cat;
    }

    // Returns false when no digit was read, which lets the caller tell {2,} from {2,5}. The limit
    // is tested after each digit, so x stays far below overflow however long the number is.
    bool read_int(int & v) {
        size_t start = i;
        long   x     = 0;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            x = x * 10 + (peek() - '0');
            if (x > 100000) fail("repeat count too large");
            i++;
        }
        v = (int) x;
        return i > start;
    }

    node parse_term() {
        node atom;
        uint32_t c = peek();
        // Assertions return before the quantifier step. A quantifier after one, as in ^*, starts
        // the next term and fails there with nothing to repeat.
        if (c == '^') { i++; atom.kind = node::BOL; return atom; }
        if (c == '$') { i++; atom.kind = node::EOL; return atom; }
        if (c == '\\' && i + 1 < p.size() && (p[i + 1] == 'b' || p[i + 1] == 'B')) {
            atom.kind = p[i + 1] == 'b' ? node::WORDB : node::NWORDB;
            i += 2;
            return atom;
        }
        // Look-ahead is recognised here and not in parse_atom, so it cannot take a quantifier
        // either. The body is a full disjunction that ends at its own closing parenthesis.
        if (c == '(' && i + 2 < p.size() && p[i + 1] == '?' && (p[i + 2] == '=' || p[i + 2] == '!')) {
            atom.kind = node::LOOK;
            atom.neg  = p[i + 2] == '!';
            i += 3;
            atom.kids.push_back(parse_disjunction());
            if (at_end() || peek() != ')') fail("missing )");
            i++;
            return atom;
        }
        atom = parse_atom();
        if (at_end()) return atom;
        int  mn = 0, mx = 0;
        bool quant = true;
        c = peek();
        if (c == '*') { mn = 0; mx = -1; i++; }
        else if (c == '+') { mn = 1; mx = -1; i++; }
        else if (c == '?') { mn = 0; mx = 1; i++; }
        else if (c == '{') {
            i++;
            // The lower bound is required, so {,5} is an error. {3} gives 3 and 3, {2,5} gives 2
            // and 5, and {2,} leaves the upper bound at -1.
            if (!read_int(mn)) fail("bad repeat");
            mx = mn;
            if (!at_end() && peek() == ',') {
                i++;
                if (!read_int(mx)) mx = -1;
            }
            if (at_end() || peek() != '}') fail("bad repeat");
            i++;
            if (mx != -1 && mx < mn) fail("bad repeat range");
        } else {
            quant = false;
        }
        if (!quant) return atom;
        node rep;
        rep.kind = node::REPEAT;
        rep.min  = mn;
        rep.max  = mx;
        // A ? straight after a quantifier makes it lazy. One more quantifier after that is
        // rejected, so a+? is accepted while a++ and a** are not.
        if (!at_end() && peek() == '?') { rep.greedy = false; i++; }
        if (!at_end() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) fail("nothing to repeat");
        rep.kids.push_back(std::move(atom));
        return rep;
    }

    // An escape after the backslash; sets cls (>= 0) for a class escape, else returns the code unit.
    uint32_t parse_escape(range_list * cls_ranges, bool & is_class, bool & cls_neg, bool in_class) {
        if (at_end()) fail("trailing backslash");
        uint32_t c = p[i++];
        is_class = false;
        switch (c) {
            case 'd': is_class = true; cls_neg = false; *cls_ranges = k_digit; return 0;
            case 'D': is_class = true; cls_neg = true;  *cls_ranges = k_digit; return 0;
            case 's': is_class = true; cls_neg = false; *cls_ranges = k_space; return 0;
            case 'S': is_class = true; cls_neg = true;  *cls_ranges = k_space; return 0;
            case 'w': is_class = true; cls_neg = false; *cls_ranges = k_word;  return 0;
            case 'W': is_class = true; cls_neg = true;  *cls_ranges = k_word;  return 0;
            case 'n': return '\n';
            case 'r': return '\r';
            case 't': return '\t';
            case 'f': return '\f';
            case 'v': return '\v';
            case '0': return 0;
            // fail does not return, so this case does not run on into the hex escapes. Inside a
            // class the escape means backspace.
            case 'b': if (in_class) return '\b'; fail("unexpected \\b");
            case 'x': case 'u': {
                int      n = c == 'x' ? 2 : 4;
                uint32_t v = 0;
                for (int k = 0; k < n; k++) {
                    if (at_end()) fail("bad hex escape");
                    uint32_t h = p[i++];
                    int d = (h >= '0' && h <= '9') ? (int) (h - '0') : (h >= 'a' && h <= 'f') ? (int) (h - 'a' + 10)
                          : (h >= 'A' && h <= 'F') ? (int) (h - 'A' + 10) : -1;
                    if (d < 0) fail("bad hex escape");
                    v = v * 16 + (uint32_t) d;
                }
                return v;
            }
            default:
                // Unknown letters and the digits 1 to 9 are errors rather than literals, which
                // also rules out back-references.
                if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '1' && c <= '9')) fail("unexpected escape");
                return c; // identity escape of punctuation and non-ASCII
        }
    }

    node parse_atom() {
        node     n;
        uint32_t c = peek();
        switch (c) {
            case '.': {
                i++;
                n.kind = node::CLASS;
                // The dot becomes an ordinary class, the complement of the four line terminators,
                // so repeats of it can use the fast STAR path.
                n.cls  = add_class({ { '\n', '\n' }, { '\r', '\r' }, { 0x2028, 0x2029 } }, true);
                return n;
            }
            case '(': {
                i++;
                // Plain and (?: groups compile alike, since nothing is captured. Other forms after
                // (? fail here; look-aheads were already taken by parse_term.
                if (!at_end() && peek() == '?') {
                    if (i + 1 < p.size() && p[i + 1] == ':') i += 2;
                    else fail("unsupported group");
                }
                n = parse_disjunction();
                if (at_end() || peek() != ')') fail("missing )");
                i++;
                return n;
            }
            case ')': fail("unmatched )");
            case '*': case '+': case '?': case '{': fail("nothing to repeat");
            case '[': return parse_class();
            case '\\': {
                i++;
                range_list r;
                bool is_class = false, neg = false;
                uint32_t v = parse_escape(&r, is_class, neg, false);
                if (is_class) {
                    n.kind = node::CLASS;
                    n.cls  = add_class(std::move(r), neg);
                } else {
                    n.kind = node::CHAR;
                    n.c    = v;
                }
                return n;
            }
            default:
                i++;
                n.kind = node::CHAR;
                n.c    = c;
                return n;
        }
    }

    node parse_class() {
        i++; // [
        bool neg = false;
        if (!at_end() && peek() == '^') { neg = true; i++; }
        range_list ranges;
        // an atom of the class: a code unit, or a set (class escape)
        auto atom = [&](uint32_t & v, range_list & set) -> bool {
            uint32_t c = p[i];
            if (c == '\\') {
                i++;
                range_list r;
                bool is_class = false, cneg = false;
                v = parse_escape(&r, is_class, cneg, true);
                // A negated escape is complemented on its own before joining the union, so [\D5]
                // means non-digits plus 5. The outer ^ is applied once at the end, over the whole
                // union.
                if (is_class) { set = cneg ? complement(r) : r; return false; }
                return true;
            }
            i++;
            v = c;
            return true;
        };
        bool first = true;
        while (true) {
            if (at_end()) fail("missing ]");
            if (peek() == ']' && !first) break;
            if (peek() == ']' && first) break; // ECMAScript: [] matches nothing, [^] everything
            first = false;
            uint32_t   lo = 0;
            range_list set;
            // After a set no range is attempted, so in [\d-z] the hyphen is an ordinary member.
            if (!atom(lo, set)) {
                ranges.insert(ranges.end(), set.begin(), set.end());
                continue;
            }
            // A hyphen makes a range unless the closing bracket follows it: [a-z] stores 97 to
            // 122, while [a-] stores a and the hyphen. A set as the upper end and a reversed range
            // are both errors.
            if (i + 1 < p.size() && peek() == '-' && p[i + 1] != ']') {
                i++;
                uint32_t   hi = 0;
                range_list set2;
                if (!atom(hi, set2)) fail("bad class range");
                if (hi < lo) fail("bad class range");
                ranges.push_back({ lo, hi });
            } else {
                ranges.push_back({ lo, lo });
            }
        }
        i++; // ]
        node n;
        n.kind = node::CLASS;
        n.cls  = add_class(std::move(ranges), neg);
        return n;
    }

    // code generation
    using I = vomba_unicode_regex::inst;

    // Returns the index of the new instruction so that its targets can be patched later. Indices
    // are used instead of references because prog may reallocate as it grows.
    size_t emit(I::op_t op, uint32_t a = 0, uint32_t b = 0) {
        re.prog.push_back({ op, a, b });
        return re.prog.size() - 1;
    }
    uint32_t here() const { return (uint32_t) re.prog.size(); }

    // Appends the instructions for one subtree, which continue into whatever is emitted next.
    // Unrolled repeats call it several times for the same node, so code size grows with the counts
    // and multiplies when repeats are nested.
    void gen(const node & n) {
        switch (n.kind) {
            case node::EMPTY: break;
            case node::CHAR:  emit(I::CHAR, n.c); break;
            case node::ANY:   emit(I::ANY); break;
            case node::CLASS: emit(I::CLASS, (uint32_t) n.cls); break;
            case node::BOL:   emit(I::BOL); break;
            case node::EOL:   emit(I::EOL); break;
            case node::WORDB: emit(I::WORDB); break;
            case node::NWORDB: emit(I::NWORDB); break;
            case node::CONCAT: for (const auto & k : n.kids) gen(k); break;
            // For a|b this gives 0 SPLIT 1,3; 1 CHAR a; 2 JMP 4; 3 CHAR b, with instruction 4
            // being whatever follows. The jumps are patched last because the common end is not
            // known earlier.
            case node::ALT: {
                std::vector<size_t> jumps;
                for (size_t k = 0; k < n.kids.size(); k++) {
                    if (k + 1 < n.kids.size()) {
                        size_t split = emit(I::SPLIT);
                        re.prog[split].a = here();
                        gen(n.kids[k]);
                        jumps.push_back(emit(I::JMP));
                        re.prog[split].b = here();
                    } else {
                        gen(n.kids[k]);
                    }
                }
                for (size_t j : jumps) re.prog[j].a = here();
                break;
            }
            case node::LOOK: {
                // the look-ahead body runs as its own sub-program placed after a jump over it
                size_t look = emit(n.neg ? I::NLOOK : I::LOOK);
                size_t jmp  = emit(I::JMP);
                re.prog[look].a = here();
                gen(n.kids[0]);
                emit(I::MATCH);
                re.prog[jmp].a = here();
                break;
            }
            case node::REPEAT: {
                const node & body = n.kids[0];
                // The required copies are written out one after another, and the optional part
                // follows them. For (?:ab){1,3} this yields one plain copy here and two guarded by
                // splits below.
                for (int k = 0; k < n.min; k++) gen(body);
                if (n.greedy && (body.kind == node::CHAR || body.kind == node::CLASS)) {
                    // a run of one code-unit test: consumed in one step, given back one at a time
                    const uint32_t cls = body.kind == node::CLASS ? (uint32_t) body.cls
                                                                   : (uint32_t) add_class({ { body.c, body.c } }, false);
                    // The second operand is the number of optional units, with UINT32_MAX for
                    // unbounded: x{2,5} becomes two CHAR instructions and a STAR with limit 3. A
                    // real limit cannot equal the marker, since counts stop at 100000.
                    emit(I::STAR, cls, n.max == -1 ? UINT32_MAX : (uint32_t) (n.max - n.min));
                    break;
                }
                if (n.max == -1) {
                    bool   empty_ok = nullable(body);
                    size_t split    = emit(I::SPLIT);
                    uint32_t reg    = 0;
                    uint32_t start  = here();
                    // The register keeps the position at which the iteration began, for CHECK to
                    // compare. One such loop turns the failure memo off for the whole regex,
                    // because an outcome then depends on registers as well as on instruction and
                    // position.
                    if (empty_ok) { reg = (uint32_t) re.n_regs++; emit(I::SAVE, reg); }
                    gen(body);
                    // an iteration that matched nothing ends the loop
                    if (empty_ok) emit(I::CHECK, reg);
                    emit(I::JMP, (uint32_t) split);
                    set_split(split, start, here(), n.greedy);
                } else {
                    std::vector<size_t> splits;
                    for (int k = n.min; k < n.max; k++) {
                        size_t split = emit(I::SPLIT);
                        splits.push_back(split);
                        re.prog[split].a = here();
                        gen(body);
                    }
                    // The body of an optional copy starts right after its split, hence s + 1. The
                    // exits share one target past the last copy, so giving up on one copy skips
                    // those that follow it.
                    for (size_t s : splits) set_split(s, s + 1, here(), n.greedy);
                }
                break;
            }
        }
    }

    // Operand a is the branch the runner tries first, so greedy and lazy loops differ just in
    // which side goes there.
    void set_split(size_t split, uint32_t body, uint32_t out, bool greedy) {
        re.prog[split].a = greedy ? body : out;
        re.prog[split].b = greedy ? out : body;
    }
};

vomba_unicode_regex::vomba_unicode_regex(const std::vector<uint32_t> & pattern) {
    vomba_unicode_regex_compiler c{ pattern, 0, *this };
    node root = c.parse_disjunction();
    if (!c.at_end()) c.fail("unmatched )");
    c.gen(root);
    c.emit(inst::MATCH);
    memo_slot.assign(prog.size(), -1);
    // Splits get consecutive slots, which keeps the memo proportional to their number and not to
    // the program length.
    for (size_t k = 0; k < prog.size(); k++) {
        if (prog[k].op == inst::SPLIT) memo_slot[k] = n_memo++;
    }
    std::vector<char> seen(prog.size(), 0);
    range_list r;
    // The partial list is discarded when collect_first returns false, and the search then tries
    // each start position without a filter.
    if (collect_first(0, seen, r)) {
        has_first    = true;
        first.ranges = normalize(std::move(r));
        first.finish();
    }
}

// Gathers the units that can be consumed first from pc, and returns true when each path from there
// consumes one before it can match. For a*b it takes a from the STAR, goes on past it and takes b,
// giving the set a, b.
bool vomba_unicode_regex::collect_first(uint32_t pc, std::vector<char> & seen, range_list & out) const {
    for (;;) {
        // An instruction already visited has added its units or is about to, so it counts as done.
        // This also ends the walk through loops.
        if (seen[pc]) return true;
        seen[pc] = 1;
        const inst & in = prog[pc];
        switch (in.op) {
            case inst::CHAR:  out.push_back({ in.a, in.a }); return true;
            case inst::CLASS: out.insert(out.end(), classes[in.a].ranges.begin(), classes[in.a].ranges.end()); return true;
            case inst::STAR:  out.insert(out.end(), classes[in.a].ranges.begin(), classes[in.a].ranges.end()); pc++; break;
            case inst::SPLIT: if (!collect_first(in.a, seen, out)) return false; pc = in.b; break;
            case inst::JMP:   pc = in.a; break;
            case inst::SAVE: case inst::CHECK: pc++; break;
            default: return false; // a match may be empty, or depends on an assertion
        }
    }
}

// Holds the state for searching one subject range. It lives across the searches of one find_all
// call, so failures recorded from an earlier start position still help later ones; they remain
// valid because s, lo and hi do not change.
struct vomba_unicode_regex_runner {
    static constexpr size_t npos = std::numeric_limits<size_t>::max();
    // the failure memo is a bit per (split instruction, position); beyond this it is left off
    static constexpr size_t k_memo_bits_max = size_t(1) << 28;

    const vomba_unicode_regex & re;
    const uint32_t *      s;
    // The subject is s[lo, hi). The anchors compare against these two bounds, and neither
    // look-ahead nor word tests read beyond them.
    size_t                lo, hi;
    bool                  memo_on = false;
    size_t                width   = 0;
    std::vector<uint64_t> memo;
    std::vector<uint32_t> touched;
    std::vector<uint32_t> regs;

    enum entry_kind : uint32_t { BRANCH, RESTORE, RUN, RUN_FAILED };
    // One pending piece of work, whose fields change meaning with kind. Positions are stored in 32
    // bits, which find_all guarantees by refusing longer subjects.
    struct entry {
        uint32_t   pc;   // RESTORE: the register
        entry_kind kind;
        uint32_t   pos;  // RESTORE: the value; RUN: the next place to continue from
        uint32_t   lo;   // RUN: the lowest place; RUN_FAILED: the end of the run
    };
    std::vector<entry> stack;
    // per STAR instruction: the last [entry, run end] that failed whole; any entry inside it fails as well
    std::vector<std::pair<size_t, size_t>> star_failed;

    vomba_unicode_regex_runner(const vomba_unicode_regex & r, const uint32_t * s_, size_t lo_, size_t hi_)
        : re(r), s(s_), lo(lo_), hi(hi_) {
        regs.assign((size_t) re.n_regs, UINT32_MAX);
        star_failed.assign(re.prog.size(), { npos, npos });
        // The extra one is for position hi, where a split can still be reached after the last
        // unit.
        width = hi - lo + 1;
        // Dividing the limit by width avoids an overflow in the product. The limit of 2^28 bits
        // also lets a bit index fit the 32-bit entries of touched.
        if (re.n_regs == 0 && (size_t) re.n_memo <= k_memo_bits_max / width) {
            memo_on = true;
            memo.assign(((size_t) re.n_memo * width + 63) / 64, 0);
        }
    }

    // At pos 0 the boundary test passes pos - 1, which wraps to the largest size_t and fails the
    // comparison with hi. The place before the start thus counts as a non-word unit.
    bool word_at(size_t pos) const { return pos >= lo && pos < hi && is_word_unit(s[pos]); }

    // Runs the program from pc at pos; returns the end of the match or npos.
    size_t run(uint32_t pc0, size_t pos0, size_t start, bool not_null) {
        using I = vomba_unicode_regex::inst;
        // With not_null an empty match is refused, so a failure there depends on the start
        // position. It must not be recorded for ordinary searches.
        const bool   use_memo     = memo_on && !not_null;
        // Look-aheads call run again on the same stack. Work below base belongs to the outer run
        // and is left alone, both in the loop and when the stack is cut back.
        const size_t base         = stack.size();
        const size_t touched_base = touched.size();
        stack.push_back({ pc0, BRANCH, (uint32_t) pos0, 0 });
        size_t result = npos;
        while (stack.size() > base && result == npos) {
            // The entry is copied because the pushes below may reallocate the stack.
            entry e = stack.back();
            stack.pop_back();
            // Backtracking past a SAVE brings back the register value from before it, so an
            // abandoned iteration does not affect an older one.
            if (e.kind == RESTORE) { regs[e.pc] = e.pos; continue; }
            // This entry lies beneath the run's other choices, so reaching it means that they have
            // all failed. A successful run discards it with the stack.
            if (e.kind == RUN_FAILED) { star_failed[e.pc] = { e.pos, e.lo }; continue; }
            // A run keeps a single entry that pushes itself back one unit shorter, so a long run
            // does not take a stack entry per unit. The place e.lo, where the run is empty, is the
            // last one tried.
            if (e.kind == RUN && e.pos > e.lo) stack.push_back({ e.pc, RUN, e.pos - 1, e.lo });
            uint32_t pc  = e.pc;
            size_t   pos = e.pos;
            for (;;) {
                const I & in = re.prog[pc];
                bool ok = true;
                switch (in.op) {
                    case I::CHAR:  ok = pos < hi && s[pos] == in.a; if (ok) { pos++; pc++; } break;
                    case I::ANY:   ok = pos < hi; if (ok) { pos++; pc++; } break;
                    case I::CLASS: ok = pos < hi && re.classes[in.a].contains(s[pos]); if (ok) { pos++; pc++; } break;
                    case I::SPLIT: {
                        if (use_memo) {
                            // The index is slot * width + offset: slot 2, width 11 and offset 3
                            // give bit 25. A set bit means this split was already entered here,
                            // and going through it again would repeat the same outcome.
                            size_t bit = (size_t) re.memo_slot[pc] * width + (pos - lo);
                            if (memo[bit >> 6] & (uint64_t(1) << (bit & 63))) { ok = false; break; }
                            memo[bit >> 6] |= uint64_t(1) << (bit & 63);
                            touched.push_back((uint32_t) bit);
                        }
                        stack.push_back({ in.b, BRANCH, (uint32_t) pos, 0 });
                        pc = in.a;
                        break;
                    }
                    case I::STAR: {
                        const auto & cc    = re.classes[in.a];
                        const size_t limit = in.b == UINT32_MAX ? hi : std::min(hi, pos + in.b);
                        if (use_memo && in.b == UINT32_MAX) {
                            // an unbounded run entered inside a run that failed ends where that one did
                            const auto & f = star_failed[pc];
                            // With a*c on aaab the run from 0 to 3 fails whole. Starting at 1
                            // would read up to 3 again and could stop just at places already
                            // tried, so it fails at once. A bounded run may end elsewhere and is
                            // excluded.
                            if (f.first != npos && f.first <= pos && pos <= f.second) { ok = false; break; }
                        }
                        size_t q = pos;
                        while (q < limit && cc.contains(s[q])) q++;
                        // This must be pushed before the RUN entry, so that it is popped after the
                        // shorter lengths have been tried.
                        if (use_memo && in.b == UINT32_MAX) stack.push_back({ pc, RUN_FAILED, (uint32_t) pos, (uint32_t) q });
                        // The longest length goes on directly, and this entry holds the next
                        // shorter one. For a*ab on aaab the run stops at 3, where a fails;
                        // continuing from 2 matches a and b and ends at 4.
                        if (q > pos) stack.push_back({ pc + 1, RUN, (uint32_t) (q - 1), (uint32_t) pos });
                        pos = q;
                        pc++;
                        break;
                    }
                    case I::JMP:   pc = in.a; break;
                    // Rejecting the empty match counts as a failure of this path, so backtracking
                    // goes on and may find a longer one from the same start.
                    case I::MATCH: ok = !(not_null && pos == start); if (ok) result = pos; break;
                    case I::BOL:   ok = pos == lo; pc++; break;
                    case I::EOL:   ok = pos == hi; pc++; break;
                    case I::WORDB:  ok = word_at(pos - 1) != word_at(pos); pc++; break;
                    case I::NWORDB: ok = word_at(pos - 1) == word_at(pos); pc++; break;
                    case I::LOOK: case I::NLOOK: {
                        const I & body = re.prog[in.a];
                        const bool found = (body.op == I::CLASS && re.prog[in.a + 1].op == I::MATCH)
                                               ? pos < hi && re.classes[body.a].contains(s[pos]) // one class: no sub-run
                                               : run(in.a, pos, pos, false) != npos;
                        ok = found == (in.op == I::LOOK);
                        pc += 2; // past the jump over the body
                        // The instruction after the look-ahead is the jump over its body, and its
                        // target is where matching resumes. The position stays as it was, so
                        // nothing is consumed.
                        pc = re.prog[pc - 1].a;
                        break;
                    }
                    case I::SAVE:  stack.push_back({ in.a, RESTORE, regs[in.a], 0 }); regs[in.a] = (uint32_t) pos; pc++; break;
                    case I::CHECK: ok = regs[in.a] != pos; pc++; break;
                }
                if (!ok || result != npos) break;
            }
        }
        if (result != npos) {
            // the states on the successful path are not failures: forget what this run marked
            stack.resize(base);
            if (use_memo) {
                // A set bit must mean failure once run has returned. Bits set since this run began
                // are cleared on success, which may also drop genuine failures; that costs time
                // but not correctness.
                for (size_t k = touched_base; k < touched.size(); k++) {
                    memo[touched[k] >> 6] &= ~(uint64_t(1) << (touched[k] & 63));
                }
                touched.resize(touched_base);
            }
        }
        return result;
    }

    // Tries start positions in rising order, so the leftmost match is found. Position hi is
    // included, since an empty match can lie there.
    bool search(size_t from, bool not_null, size_t & mpos, size_t & mlen) {
        for (size_t start = from; start <= hi; start++) {
            if (re.has_first && !not_null) {
                while (start < hi && !re.first.contains(s[start])) start++;
                if (start == hi) return false; // every match consumes a code unit
            }
            size_t end = run(0, start, start, not_null);
            if (end != npos) { mpos = start; mlen = end - start; return true; }
            // The non-empty retry is anchored: it tests from and does not move on.
            if (not_null) return false;
        }
        return false;
    }
};

std::vector<std::pair<size_t, size_t>> vomba_unicode_regex::find_all(const uint32_t * s, size_t lo, size_t hi) const {
    std::vector<std::pair<size_t, size_t>> out;
    // the backtracking entries hold positions in 32 bits
    if (hi >= UINT32_MAX - 1) throw vomba_unicode_regex_error("subject of " + std::to_string(hi) + " code points is too long");
    // One runner serves the whole loop, so its failure records carry over from match to match.
    vomba_unicode_regex_runner r(*this, s, lo, hi);
    size_t pos = lo;
    while (pos <= hi) {
        size_t mpos = 0, mlen = 0;
        if (!r.search(pos, false, mpos, mlen)) break;
        out.push_back({ mpos, mlen });
        pos = mpos + mlen;
        // Without this step an empty match would leave pos unchanged and the loop would not end.
        // For a* on baa the results are (0, 0), (1, 2) and (3, 0): the retry at 0 finds no
        // non-empty match, so the search moves on to 1.
        if (mlen == 0) {
            // after an empty match: a non-empty match at the same place, else search on from the next unit
            size_t p2 = 0, l2 = 0;
            if (r.search(pos, true, p2, l2)) {
                out.push_back({ p2, l2 });
                pos = p2 + l2;
                continue;
            }
            pos++;
        }
    }
    return out;
}
