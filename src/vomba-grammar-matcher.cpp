// Matches token text against a grammar by keeping a set of parse stacks, each one possible way to
// go on; the top of a stack points at the next element to match and an empty stack is a finished
// parse. Creation checks the rules, refuses left recursion and expands the start rule into the
// first stacks. Masking then rejects the candidates no stack can take, and accepting a token
// replaces the stacks and the unfinished UTF-8 state the next masking starts from. A lazy grammar
// masks nothing and buffers text until a trigger turns up.
#define ZARN_FILE "src/vomba-grammar"

#include "vomba-grammar.h"

#include "vomba-impl.h"
#include "vomba-vocab.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

namespace {

// Both types close an alternative: ALT when another alternative of the same rule follows, END when
// the rule is over. Loops that walk an alternative stop here and then look at the type to tell the
// two apart.
bool is_end_of_sequence(const vomba_grammar_element * pos) {
    return pos->type == VOMBA_GRETYPE_END || pos->type == VOMBA_GRETYPE_ALT;
}

// Token elements compare the id of a whole token, while character elements consume one code point
// at a time. Callers branch on this first, because match_char asserts on a token element.
bool is_token_element(const vomba_grammar_element * pos) {
    return pos->type == VOMBA_GRETYPE_TOKEN || pos->type == VOMBA_GRETYPE_TOKEN_NOT;
}

// Whether the class at pos matches chr, and the position after the class.
std::pair<bool, const vomba_grammar_element *> match_char(const vomba_grammar_element * pos, uint32_t chr) {
    // found records a hit on any item of the class, and the sense is applied once at the end. For
    // [^a-z] and 'q' found is true and is_positive_char false, so the result is false; for '5'
    // both are false and the result is true.
    bool       found            = false;
    const bool is_positive_char = pos->type == VOMBA_GRETYPE_CHAR || pos->type == VOMBA_GRETYPE_CHAR_ANY;

    ZARN_ASSERT(is_positive_char || pos->type == VOMBA_GRETYPE_CHAR_NOT);

    // The loop runs on after a hit, because the returned position must lie past the whole class:
    // callers take it as the next element to match.
    do {
        if (pos[1].type == VOMBA_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else if (pos->type == VOMBA_GRETYPE_CHAR_ANY) {
            found = true;
            pos += 1;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == VOMBA_GRETYPE_CHAR_ALT);

    return { found == is_positive_char, pos };
}

// Whether some code point the unfinished sequence can still become is matched by the class at pos.
bool match_partial_char(const vomba_grammar_element * pos, const vomba_partial_utf8 partial) {
    const bool is_positive_char = pos->type == VOMBA_GRETYPE_CHAR || pos->type == VOMBA_GRETYPE_CHAR_ANY;

    ZARN_ASSERT(is_positive_char || pos->type == VOMBA_GRETYPE_CHAR_NOT);

    const uint32_t partial_value = partial.value;
    const int      n_remain      = partial.n_remain;

    // invalid sequence, or the lead of an overlong two-byte form
    if (n_remain < 0 || (n_remain == 1 && partial_value < 2)) {
        return false;
    }

    // Each missing byte adds six bits, so the reachable code points form one interval, from all
    // zeros to all ones in those bits. With value 2 and two bytes left, low is 2 << 12 = 8192 and
    // high is 8192 + 4095 = 12287.
    uint32_t       low  = partial_value << (n_remain * 6);
    const uint32_t high = low | ((1u << (n_remain * 6)) - 1);

    // the smallest code points of three- and four-byte forms; smaller ones would be overlong
    if (low == 0) {
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }

    do {
        if (pos[1].type == VOMBA_GRETYPE_CHAR_RNG_UPPER) {
            // Two intervals overlap when each starts no later than the other ends. One shared code
            // point is enough for a positive class, while a negated class answers false on the
            // first overlap.
            if (pos->value <= high && low <= pos[1].value) {
                return is_positive_char;
            }
            pos += 2;
        } else if (pos->type == VOMBA_GRETYPE_CHAR_ANY) {
            return true;
        } else {
            if (low <= pos->value && pos->value <= high) {
                return is_positive_char;
            }
            pos += 1;
        }
    } while (pos->type == VOMBA_GRETYPE_CHAR_ALT);

    // No item touches the interval: a positive class can no longer match, and a negated one
    // matches whatever the last bytes turn out to be.
    return !is_positive_char;
}

bool match_token(const vomba_grammar_element * pos, vomba_token token) {
    ZARN_ASSERT(pos->type == VOMBA_GRETYPE_TOKEN || pos->type == VOMBA_GRETYPE_TOKEN_NOT);
    if (pos->type == VOMBA_GRETYPE_TOKEN) {
        return pos->value == static_cast<uint32_t>(token);
    }
    return pos->value != static_cast<uint32_t>(token);
}

// Distinct stacks in order of first appearance, from the expansions of one step. A stack expanded once
// in the step has its results here already, so it is not expanded again, and every result of an
// expansion is new among the expansions; only stacks that came another way need their own set. The
// step's budget bounds the expansions of all its collectors.
struct stack_collector {
    vomba_grammar_stacks &        out;
    // Shared by the collectors of one step, as in vomba_grammar_accept_token, so that a step over
    // many stacks does not start a fresh budget for each.
    size_t &                      budget;
    std::set<vomba_grammar_stack> expanded; // every stack expanded in this collector, results included
    std::set<vomba_grammar_stack> others;   // stacks in out that no expansion here produced

    // Seeds others with what out already holds, so an expansion that leads to one of those stacks
    // does not append it a second time.
    stack_collector(vomba_grammar_stacks & stacks, size_t & step_budget) :
        out(stacks), budget(step_budget), others(stacks.begin(), stacks.end()) {}

    // a result of an expansion
    void add_expanded(const vomba_grammar_stack & stack) {
        // Looking in others is enough: start_expanding lets a stack through once per collector, so
        // expansions cannot deliver the same result twice.
        if (others.count(stack) == 0) {
            push(stack);
        }
    }

    // a stack from elsewhere
    void add(const vomba_grammar_stack & stack) {
        if (expanded.count(stack) == 0 && others.insert(stack).second) {
            push(stack);
        }
    }

    // false when the stack was expanded before in this step
    bool start_expanding(const vomba_grammar_stack & stack) {
        // The repeat test comes before the budget, so a stack seen before costs nothing and only a
        // new one uses up a unit.
        if (!expanded.insert(stack).second) {
            return false;
        }
        if (budget == 0) {
            throw std::runtime_error("grammar needs more than " + std::to_string(VOMBA_GRAMMAR_MAX_EXPANSIONS) +
                                     " stack expansions in one step");
        }
        budget--;
        return true;
    }

  private:
    void push(const vomba_grammar_stack & stack) {
        if (out.size() >= VOMBA_GRAMMAR_MAX_STACKS) {
            throw std::runtime_error("grammar expands to more than " + std::to_string(VOMBA_GRAMMAR_MAX_STACKS) +
                                     " parse stacks");
        }
        out.push_back(stack);
    }
};

// Expands the rule references on top of a stack until each result is either empty or has a
// character or token element on top, the forms that accepting and masking can handle.
void advance_into(const vomba_grammar_rules & rules, const vomba_grammar_stack & stack, stack_collector & out);

// The stack without its top, then next unless it ends the alternative.
vomba_grammar_stack pop_and_continue(const vomba_grammar_stack & stack, const vomba_grammar_element * next) {
    // The input must not be empty. When next ends the alternative nothing replaces the top, so the
    // element beneath, where the calling rule goes on, becomes the new top; if there is none, the
    // result is the empty stack of a finished parse.
    vomba_grammar_stack out(stack.begin(), stack.end() - 1);
    if (!is_end_of_sequence(next)) {
        out.push_back(next);
    }
    return out;
}

// Moves one stack over one code point. A stack that cannot take it adds nothing to new_stacks,
// which is how a wrong guess dies out.
void accept_chr(const vomba_grammar_rules & rules, const vomba_grammar_stack & stack, uint32_t chr,
                stack_collector & new_stacks) {
    if (stack.empty()) {
        return;
    }
    const vomba_grammar_element * pos = stack.back();
    if (is_token_element(pos)) {
        return;
    }
    const auto match = match_char(pos, chr);
    if (match.first) {
        advance_into(rules, pop_and_continue(stack, match.second), new_stacks);
    }
}

// Appends the code points of src (up to its first 0 byte) and a closing 0 to out; returns the final state.
vomba_partial_utf8 decode_utf8_into(const char * src, vomba_partial_utf8 partial_start, std::vector<uint32_t> & out) {
    // Sequence length by the high four bits of the lead byte, 0 for continuation bytes, which
    // cannot start a sequence. The byte 0xC3 gives index 12 and length 2, so one more byte is due;
    // a continuation byte gives 0 - 1 = -1 and is refused below.
    static const int lookup[] = { 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4 };

    // While masking, out already holds the code points of other tokens, so a failure must cut back
    // to this length and not clear the buffer.
    const size_t base     = out.size();
    const char * pos      = src;
    uint32_t     value    = partial_start.value;
    int32_t      n_remain = partial_start.n_remain;

    // Invalid text counts as no code points at all: those decoded before the bad byte are dropped,
    // and the n_remain of -1 makes match_partial_char refuse the text.
    auto invalid = [&]() {
        out.resize(base);
        out.push_back(0);
        return vomba_partial_utf8{ 0, -1 };
    };

    // continue a sequence the previous text left unfinished
    while (*pos != 0 && n_remain > 0) {
        const uint8_t next_byte = static_cast<uint8_t>(*pos);
        if ((next_byte >> 6) != 2) {
            return invalid();
        }
        value = (value << 6) + (next_byte & 0x3F);
        ++pos;
        --n_remain;
    }
    // Only a sequence that was open on entry and is now whole yields a code point. From value 3
    // with one byte left, the byte 0xA9 gives (3 << 6) + 41 = 233. If the text ran out first,
    // n_remain is still positive and is handed on.
    if (partial_start.n_remain > 0 && n_remain == 0) {
        out.push_back(value);
    }

    while (*pos != 0) {
        const uint8_t first_byte = static_cast<uint8_t>(*pos);
        n_remain                 = lookup[first_byte >> 4] - 1;
        if (n_remain < 0) {
            return invalid();
        }
        // Clears the length bits of the lead byte: for 0xC3 the mask is (1 << 6) - 1 = 0x3F and
        // the value starts at 3. With n_remain 0 the mask is 0x7F and the byte is the code point
        // itself.
        value = first_byte & ((1u << (7 - n_remain)) - 1);
        ++pos;
        while (*pos != 0 && n_remain > 0) {
            value = (value << 6) + (static_cast<uint8_t>(*pos) & 0x3F);
            ++pos;
            --n_remain;
        }
        // If the text stops inside a sequence nothing is appended; the bits so far and the count
        // of missing bytes reach the next call through the return value.
        if (n_remain == 0) {
            out.push_back(value);
        }
    }
    out.push_back(0);
    return { value, n_remain };
}

// Starts one stack per alternative of the start rule; an alternative without elements starts as
// the empty stack. The results point into rules, so its elements must stay in place as long as the
// stacks are used.
vomba_grammar_stacks initial_stacks(const vomba_grammar_rules & rules, size_t start_rule_index) {
    vomba_grammar_stacks          stacks;
    size_t                        budget = VOMBA_GRAMMAR_MAX_EXPANSIONS;
    stack_collector               collected(stacks, budget);
    const vomba_grammar_element * pos = rules[start_rule_index].data();
    for (;;) {
        vomba_grammar_stack stack;
        if (!is_end_of_sequence(pos)) {
            stack.push_back(pos);
        }
        advance_into(rules, stack, collected);
        while (!is_end_of_sequence(pos)) {
            pos++;
        }
        if (pos->type != VOMBA_GRETYPE_ALT) {
            break;
        }
        pos++;
    }
    return stacks;
}

// Index of the first rule from which a left recursion is found, or -1.
int64_t find_left_recursion(const vomba_grammar_rules & rules) {
    // Left recursion must be ruled out because advance_into would not come to an end by itself:
    // with a ::= a "x" each expansion pushes the element after a and then a again, so the stack
    // keeps growing and is never one seen before. Only the expansion budget would stop it.
    const std::vector<bool> may_be_empty = vomba_grammar_may_be_empty(rules);
    // Shared by all starting rules, so a rule walked to its end from one start is not walked again
    // from another.
    std::vector<bool>       visited(rules.size(), false);
    std::vector<bool>       in_progress(rules.size(), false);
    for (size_t i = 0; i < rules.size(); i++) {
        if (visited[i]) {
            continue;
        }
        if (vomba_grammar_detect_left_recursion(rules, i, visited, in_progress, may_be_empty)) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

// Rule table copied from element arrays, each rule cut after its end element.
vomba_grammar_rules copy_rules(const vomba_grammar_element ** rules, size_t n_rules) {
    vomba_grammar_rules out(n_rules);
    for (size_t i = 0; i < n_rules; i++) {
        // Each source array must have an END element, the only thing that stops this loop.
        // Elements are copied by value, so the table does not depend on the source arrays
        // afterwards.
        for (const vomba_grammar_element * pos = rules[i]; pos->type != VOMBA_GRETYPE_END; pos++) {
            out[i].push_back(*pos);
        }
        out[i].push_back({ VOMBA_GRETYPE_END, 0 });
    }
    return out;
}

std::string truncated(const std::string & s, size_t n = 200) {
    return s.size() <= n ? s : s.substr(0, n) + "...";
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// stacks and candidates

namespace {

// Works through a list instead of calling itself, so deeply nested rules cannot exhaust the call
// stack. The last stack added is taken first, so results do not follow the order of the
// alternatives in the grammar.
void advance_into(const vomba_grammar_rules & rules, const vomba_grammar_stack & stack, stack_collector & out) {
    std::vector<vomba_grammar_stack> todo;
    todo.push_back(stack);

    while (!todo.empty()) {
        vomba_grammar_stack curr = std::move(todo.back());
        todo.pop_back();

        // expansion that consumes nothing may come back to a stack it has already expanded
        if (!out.start_expanding(curr)) {
            continue;
        }

        if (curr.empty()) {
            // A finished parse must be kept as a result: it is what lets masking accept a token
            // whose text ends exactly here.
            out.add_expanded(curr);
            continue;
        }

        const vomba_grammar_element * pos = curr.back();

        switch (pos->type) {
            case VOMBA_GRETYPE_RULE_REF: {
                const size_t                  rule_id = pos->value;
                const vomba_grammar_element * subpos  = rules[rule_id].data();
                // Makes one stack per alternative of the referenced rule. For root ::= item "x"
                // and item ::= "a" | "b", the stack at item becomes two, both with "x" beneath,
                // one with "a" and the other with "b" on top.
                for (;;) {
                    vomba_grammar_stack next(curr.begin(), curr.end() - 1);
                    // The place to return to goes below the alternative's first element. A
                    // reference that ends its alternative needs no return place, so a rule like
                    // list ::= "a" list | "a" keeps the stack at the same depth however long the
                    // text is.
                    if (!is_end_of_sequence(pos + 1)) {
                        next.push_back(pos + 1);
                    }
                    // An empty alternative pushes nothing, so the return place becomes the top and
                    // is expanded in turn.
                    if (!is_end_of_sequence(subpos)) {
                        next.push_back(subpos);
                    }
                    todo.push_back(std::move(next));
                    while (!is_end_of_sequence(subpos)) {
                        subpos++;
                    }
                    if (subpos->type != VOMBA_GRETYPE_ALT) {
                        break;
                    }
                    subpos++;
                }
                break;
            }
            case VOMBA_GRETYPE_CHAR:
            case VOMBA_GRETYPE_CHAR_NOT:
            case VOMBA_GRETYPE_CHAR_ANY:
            case VOMBA_GRETYPE_TOKEN:
            case VOMBA_GRETYPE_TOKEN_NOT:
                out.add_expanded(curr);
                break;
            // Positions are pushed only at the start of an alternative or after a complete
            // element, and not at an end, so in a well-formed grammar no other type can be on top.
            default:
                ZARN_ABORT("fatal error");
        }
    }
}

} // namespace

// Runs advance_into with a budget of its own. Stacks already in new_stacks are kept and not added
// twice, so the results of several calls can be gathered in one list.
void vomba_grammar_advance_stack(const vomba_grammar_rules & rules, const vomba_grammar_stack & stack,
                                 vomba_grammar_stacks & new_stacks) {
    size_t          budget = VOMBA_GRAMMAR_MAX_EXPANSIONS;
    stack_collector out(new_stacks, budget);
    advance_into(rules, stack, out);
}

namespace {

// The candidates (by index into cands) that every stack rejects; rejected indices go to out.
// Written with an explicit stack of levels, one per code point, so a long token cannot exhaust the call stack.
// A level tries its stacks in turn on the candidates the stacks before it rejected; a candidate that a stack
// takes one code point further goes down to the next level, which holds the stacks that follow, and comes
// back when that level rejects it. At level d a candidate's current code point is code_points[d].
void reject_indices(const vomba_grammar_rules & rules, const vomba_grammar_stacks & stacks,
                    const vomba_grammar_candidate * cands, const std::vector<uint32_t> & todo,
                    vomba_grammar_scratch & scratch, std::vector<uint32_t> & out) {
    using level = vomba_grammar_scratch::level;
    // Kept in scratch so that the vectors can reuse their capacity. Old contents do no harm: level
    // 0 is reset here, and a deeper level is reset before depth moves to it.
    std::vector<level> & levels = scratch.levels;

    if (levels.empty()) {
        levels.resize(1);
    }
    levels[0].i = 0;
    levels[0].cands.assign(todo.begin(), todo.end());
    levels[0].pending.clear();

    size_t budget       = VOMBA_GRAMMAR_MAX_EXPANSIONS; // for the whole masking step
    size_t depth        = 0;
    bool   has_returned = false; // the level below just finished: its rejects are in levels[depth + 1].cands

    for (;;) {
        if (levels.size() < depth + 2) {
            // Growing levels may move its elements, while lv and next must stay valid for the
            // whole round. The two entries are this level and the one below.
            levels.resize(depth + 2); // before any reference into levels is taken
        }
        level &                      lv  = levels[depth];
        const vomba_grammar_stacks & lst = depth > 0 ? lv.own : stacks;

        // All that the current stack turned down, at once or further along its path, is the input
        // of the next stack. If it rejected 3 candidates directly and the level below gave back 2
        // of the 10 it received, the next stack tries 5.
        if (has_returned) {
            const std::vector<uint32_t> & back = levels[depth + 1].cands;
            lv.pending.insert(lv.pending.end(), back.begin(), back.end());
            std::swap(lv.cands, lv.pending);
            lv.pending.clear();
            lv.i++;
            has_returned = false;
        }

        // What is left in cands when the stacks run out was rejected by all of them, and the level
        // above or the caller picks it up from there. An empty cands ends the level early, because
        // each candidate has found a stack.
        if (lv.i >= lst.size() || lv.cands.empty()) {
            if (depth == 0) {
                out.swap(lv.cands);
                return;
            }
            depth--;
            has_returned = true;
            continue;
        }

        const vomba_grammar_stack & stack   = lst[lv.i];
        std::vector<uint32_t> &     rejects = lv.pending;
        rejects.clear();

        // A finished parse accepts a candidate only if its text ends exactly here, with no code
        // point and no open sequence left.
        if (stack.empty()) {
            for (uint32_t k : lv.cands) {
                if (cands[k].code_points[depth] != 0 || cands[k].partial_utf8.n_remain != 0) {
                    rejects.push_back(k);
                }
            }
        } else if (is_token_element(stack.back())) {
            const vomba_grammar_element * top = stack.back();
            for (uint32_t k : lv.cands) {
                // A candidate whose text ends at this depth has nothing left to match and is kept,
                // unless it stops inside a sequence.
                if (cands[k].code_points[depth] == 0) {
                    if (cands[k].partial_utf8.n_remain != 0) {
                        rejects.push_back(k);
                    }
                } else if (!match_token(top, cands[k].id)) {
                    rejects.push_back(k);
                }
            }
        } else {
            const vomba_grammar_element * top  = stack.back();
            level &                       next = levels[depth + 1];
            next.cands.clear();
            // many candidates: answer the ASCII code points from a table filled once for this class
            const bool use_table = lv.cands.size() > 512;
            bool       ascii[128];
            // Filling the table takes 128 calls of match_char, which pays off only when many
            // candidates are tested against the same class.
            if (use_table) {
                for (uint32_t c = 0; c < 128; c++) {
                    ascii[c] = match_char(top, c).first;
                }
            }
            for (uint32_t k : lv.cands) {
                const uint32_t cp = cands[k].code_points[depth];
                if (cp == 0) {
                    // the token ends inside a sequence: keep it only if the class can still match
                    if (cands[k].partial_utf8.n_remain != 0 && !match_partial_char(top, cands[k].partial_utf8)) {
                        rejects.push_back(k);
                    }
                } else if (use_table && cp < 128 ? ascii[cp] : match_char(top, cp).first) {
                    next.cands.push_back(k);
                } else {
                    rejects.push_back(k);
                }
            }
            // The stacks that follow depend on the class and not on the character matched, so they
            // are computed once for all candidates going down, and not at all if there are none.
            if (!next.cands.empty()) {
                // The character passed does not matter, since only the position after the class is
                // used.
                const vomba_grammar_element * after = match_char(top, 0).second;
                next.own.clear();
                stack_collector collected(next.own, budget);
                advance_into(rules, pop_and_continue(stack, after), collected);
                next.i = 0;
                next.pending.clear();
                depth++;
                // Until then lv.i and lv.pending must stay as they are: pending holds this stack's
                // direct rejects, to which those of the lower level are added.
                continue; // this level resumes when the next one has finished
            }
        }

        std::swap(lv.cands, rejects);
        lv.pending.clear();
        lv.i++;
    }
}

} // namespace

vomba_grammar_candidates vomba_grammar_reject_candidates(const vomba_grammar_rules &      rules,
                                                         const vomba_grammar_stacks &     stacks,
                                                         const vomba_grammar_candidates & candidates) {
    // With no stacks each candidate would come back as rejected, so an empty list is treated as an
    // error of the caller.
    ZARN_ASSERT(!stacks.empty());

    if (candidates.empty()) {
        return {};
    }

    vomba_grammar_scratch scratch;
    std::vector<uint32_t> todo(candidates.size());
    for (size_t k = 0; k < candidates.size(); k++) {
        todo[k] = static_cast<uint32_t>(k);
    }
    std::vector<uint32_t> rejected;
    reject_indices(rules, stacks, candidates.data(), todo, scratch, rejected);

    vomba_grammar_candidates out;
    out.reserve(rejected.size());
    // Rejects come in the order in which the search gave them up, which need not be the order of
    // the input.
    for (uint32_t k : rejected) {
        out.push_back(candidates[k]);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// emptiness and left recursion

std::vector<bool> vomba_grammar_may_be_empty(const vomba_grammar_rules & rules) {
    // A rule may be empty when one of its alternatives holds only references to rules that may be empty.
    // Solved as a fixed point in one pass over the references: each alternative without terminals counts
    // the references not yet known to be empty; at zero its rule becomes empty and is propagated.
    const size_t             n = rules.size();
    std::vector<bool>        may_be_empty(n, false);
    std::vector<size_t>      alt_rule;          // owning rule of each alternative
    std::vector<int64_t>     alt_missing;       // references left; -1 for an alternative with a terminal
    std::vector<std::vector<size_t>> users(n);  // per rule: the alternatives referencing it (once per reference)
    std::vector<size_t>      ready;             // rules found to be empty, still to propagate

    // alt_rule grows when an alternative opens and alt_missing when it closes. Both are indexed by
    // alternative, so they must be equally long again after each rule.
    for (size_t r = 0; r < n; r++) {
        size_t  alt     = alt_rule.size();
        int64_t missing = 0;
        alt_rule.push_back(r);
        for (const vomba_grammar_element & e : rules[r]) {
            if (e.type == VOMBA_GRETYPE_END || e.type == VOMBA_GRETYPE_ALT) {
                alt_missing.push_back(missing);
                // No terminal and no reference makes the alternative empty by itself. The second
                // test keeps a rule from entering ready twice.
                if (missing == 0 && !may_be_empty[r]) {
                    may_be_empty[r] = true;
                    ready.push_back(r);
                }
                if (e.type == VOMBA_GRETYPE_END) {
                    break;
                }
                alt     = alt_rule.size();
                missing = 0;
                alt_rule.push_back(r);
            } else if (e.type == VOMBA_GRETYPE_RULE_REF) {
                // A reference outside the table counts as a terminal, so this function can run on
                // unchecked rules. Once missing is -1 the alternative stays ruled out.
                if (missing >= 0 && e.value < n) {
                    missing++;
                    users[e.value].push_back(alt);
                } else {
                    missing = -1;
                }
            } else {
                missing = -1;
            }
        }
        if (alt_missing.size() < alt_rule.size()) {
            alt_missing.push_back(-1); // a rule without an end element never counts as empty
        }
    }

    while (!ready.empty()) {
        const size_t r = ready.back();
        ready.pop_back();
        for (size_t alt : users[r]) {
            // With one entry in users per reference the count works out: for a ::= b b the
            // alternative starts at 2, and when b is found to be empty it is listed twice and
            // reaches 0. Alternatives with a terminal stand at -1 and fail the first test.
            if (alt_missing[alt] > 0 && --alt_missing[alt] == 0) {
                const size_t owner = alt_rule[alt];
                if (!may_be_empty[owner]) {
                    may_be_empty[owner] = true;
                    ready.push_back(owner);
                }
            }
        }
    }
    return may_be_empty;
}

// Walks depth first along references that can stand leftmost; meeting a rule still on the chain
// means that it can reach itself without consuming anything. References must be in range, as they
// index the arrays unchecked. visited and in_progress need one entry per rule and carry over
// between calls. After a true result in_progress stays set, so the search should stop there, as
// find_left_recursion does.
bool vomba_grammar_detect_left_recursion(const vomba_grammar_rules & rules, size_t rule_index,
                                         std::vector<bool> & visited, std::vector<bool> & in_progress,
                                         const std::vector<bool> & may_be_empty) {
    if (in_progress[rule_index]) {
        return true;
    }

    // one frame per rule on the current chain: the element reached and whether it still stands leftmost
    struct frame {
        size_t rule;
        size_t pos;
        bool   may_recurse;
    };
    std::vector<frame> chain;
    in_progress[rule_index] = true;
    chain.push_back({ rule_index, 0, true });

    while (!chain.empty()) {
        frame &                    f    = chain.back();
        const vomba_grammar_rule & rule = rules[f.rule];
        // All alternatives were walked without closing a cycle, so the rule leaves the chain and
        // need not be walked again.
        if (f.pos >= rule.size()) {
            in_progress[f.rule] = false;
            visited[f.rule]     = true;
            chain.pop_back();
            continue;
        }
        const vomba_grammar_element & e = rule[f.pos++];
        if (e.type == VOMBA_GRETYPE_RULE_REF && f.may_recurse) {
            const size_t ref = e.value;
            // What follows the reference is leftmost only if the referenced rule can be empty. For
            // a ::= b a "x" with a b that may be empty, the walk goes on to a, which is in
            // progress, and finds the recursion. Set before the push below, which may move the
            // frame.
            f.may_recurse    = may_be_empty[ref];
            if (in_progress[ref]) {
                return true;
            }
            if (!visited[ref]) {
                in_progress[ref] = true;
                chain.push_back({ ref, 0, true }); // f is not used past this point
            }
        } else if (e.type == VOMBA_GRETYPE_END || e.type == VOMBA_GRETYPE_ALT) {
            // A new alternative starts leftmost again, while after a terminal nothing more in the
            // same alternative can.
            f.may_recurse = true;
        } else {
            f.may_recurse = false;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// text

std::pair<std::vector<uint32_t>, vomba_partial_utf8> vomba_decode_utf8(const std::string & src,
                                                                 vomba_partial_utf8 partial_start) {
    std::vector<uint32_t> code_points;
    // A text gives at most one code point per byte, and the closing 0 needs one more place.
    code_points.reserve(src.size() + 1);
    const vomba_partial_utf8 partial = decode_utf8_into(src.c_str(), partial_start, code_points);
    return { std::move(code_points), partial };
}

// ---------------------------------------------------------------------------------------------------------------
// trigger patterns

namespace {

bool is_regex_meta(char c) {
    // strchr also finds the 0 that ends its list, hence the second test.
    return std::strchr(".^$|()*+?[]{}\\", c) != nullptr && c != 0;
}

bool is_ascii_alnum(char c) {
    return ('0' <= c && c <= '9') || ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z');
}

// Splits text made of escaped words separated by unescaped '|' (or a single word when no '|' is allowed);
// false when anything else of the expression syntax appears.
bool split_escaped_words(const std::string & s, bool allow_alternatives, std::vector<std::string> & words) {
    // Starts with one empty word to which characters are added; each separator opens another. The
    // text a\.b|c gives the words a.b and c. After a false result words holds a partial list that
    // must not be used.
    words.assign(1, std::string());
    for (size_t i = 0; i < s.size(); i++) {
        const char c = s[i];
        if (c == '\\') {
            // an escaped punctuation character stands for itself; \d, \n, \x41 and the like do not
            if (i + 1 >= s.size() || is_ascii_alnum(s[i + 1])) {
                return false;
            }
            words.back() += s[++i];
        } else if (c == '|' && allow_alternatives) {
            words.emplace_back();
        } else if (is_regex_meta(c)) {
            return false;
        } else {
            words.back() += c;
        }
    }
    return true;
}

// caps holds start and end pairs, the whole match first and then the groups. The first group that
// is set and not empty gives the place, otherwise the whole match does. With offset 100 and caps
// 3, 9, -1, -1, 5, 9 group 1 is skipped and group 2 gives 105.
size_t match_start(const std::vector<std::ptrdiff_t> & caps, size_t offset) {
    for (size_t g = 1; 2 * g + 1 < caps.size(); g++) {
        if (caps[2 * g] >= 0 && caps[2 * g + 1] > caps[2 * g]) {
            return offset + static_cast<size_t>(caps[2 * g]);
        }
    }
    return offset + static_cast<size_t>(caps[0]);
}

} // namespace

// Plain words, alone or as alternatives inside a group with any text around it, are searched as
// substrings; other patterns are compiled. An empty words is the sign, here and in trigger_keep,
// that the expression is in use.
vomba_grammar_trigger_pattern::vomba_grammar_trigger_pattern(const std::string & pattern_) : pattern(pattern_) {
    static const std::string prefix = "[\\s\\S]*?(";
    static const std::string suffix = ")[\\s\\S]*";
    std::vector<std::string> found;
    // The length test comes first so that prefix and suffix cannot overlap and the positions
    // computed from them stay in range.
    if (pattern.size() >= prefix.size() + suffix.size() && pattern.compare(0, prefix.size(), prefix) == 0 &&
        pattern.compare(pattern.size() - suffix.size(), suffix.size(), suffix) == 0) {
        const std::string inner = pattern.substr(prefix.size(), pattern.size() - prefix.size() - suffix.size());
        if (split_escaped_words(inner, true, found)) {
            words = std::move(found);
        }
    } else if (split_escaped_words(pattern, false, found)) {
        words = std::move(found);
    }
    if (!words.empty()) {
        return; // searched as substrings: no expression needed
    }
    if (pattern.size() > VOMBA_GRAMMAR_MAX_PATTERN) {
        throw std::runtime_error("pattern of " + std::to_string(pattern.size()) + " bytes is longer than " +
                                 std::to_string(VOMBA_GRAMMAR_MAX_PATTERN));
    }
    regex = vomba_trigger_regex(pattern);
}

size_t vomba_grammar_trigger_pattern::find(const std::string & text) const {
    if (!words.empty()) {
        // the earliest place any word begins: where the lazy prefix stops and the group starts
        size_t best = std::string::npos;
        // npos is the largest size_t, so a word that is not found cannot win the minimum. With the
        // words foo and ba in xxbafoo the places are 4 and 2, and 2 is returned.
        for (const std::string & w : words) {
            best = std::min(best, text.find(w));
        }
        return best;
    }

    // An expression sees only the last VOMBA_GRAMMAR_TRIGGER_WINDOW bytes, which bounds the cost
    // of a call; offset turns its result back into a place in the full text.
    const size_t offset = text.size() > VOMBA_GRAMMAR_TRIGGER_WINDOW ? text.size() - VOMBA_GRAMMAR_TRIGGER_WINDOW : 0;
    const char * begin  = text.data() + offset;
    const size_t n      = text.size() - offset;
    std::vector<std::ptrdiff_t> caps;
    // A pattern written from ^ to $ is first tried with the flag set; if that fails it still gets
    // the ordinary attempt below.
    if (!pattern.empty() && pattern.front() == '^' && pattern.back() == '$' && regex.run(begin, n, true, caps)) {
        return match_start(caps, offset);
    }
    if (regex.run(begin, n, false, caps)) {
        return match_start(caps, offset);
    }
    return std::string::npos;
}

// ---------------------------------------------------------------------------------------------------------------
// creation

vomba_grammar * vomba_grammar_init_impl(const vomba_vocab * vocab, const vomba_grammar_element ** rules,
                                        size_t n_rules, size_t start_rule_index) {
    try {
        if (n_rules > 0 && rules == nullptr) {
            VOMBA_LOG_ERROR("%s: invalid grammar: no rules given for %zu rules\n", __func__, n_rules);
            return nullptr;
        }
        // Covers an empty table too, since with 0 rules any index is out of range.
        if (start_rule_index >= n_rules) {
            VOMBA_LOG_ERROR("%s: invalid grammar: start rule index %zu is out of range (%zu rules)\n", __func__,
                            start_rule_index, n_rules);
            return nullptr;
        }
        vomba_grammar_rules vec_rules = copy_rules(rules, n_rules);
        // Has to come before find_left_recursion, which uses references as indices without a check
        // of its own.
        for (size_t i = 0; i < n_rules; i++) {
            for (const vomba_grammar_element & e : vec_rules[i]) {
                if (e.type == VOMBA_GRETYPE_RULE_REF && e.value >= n_rules) {
                    VOMBA_LOG_ERROR("%s: invalid grammar: rule %zu references undefined rule %u\n", __func__, i,
                                    e.value);
                    return nullptr;
                }
            }
        }
        const int64_t recursive = find_left_recursion(vec_rules);
        if (recursive >= 0) {
            VOMBA_LOG_ERROR("%s: unsupported grammar, left recursion detected for nonterminal at index %zu", __func__,
                            static_cast<size_t>(recursive));
            return nullptr;
        }

        auto grammar    = std::make_unique<vomba_grammar>();
        grammar->vocab  = vocab;
        grammar->rules  = std::move(vec_rules);
        // The stacks point into the rule elements, so they are built from the rules the grammar
        // already owns, and those must not change afterwards. A grammar that expands too far
        // throws here; the unique_ptr then frees the object and the caller gets null.
        grammar->stacks = initial_stacks(grammar->rules, start_rule_index);
        // Ownership passes to the caller, who ends it with vomba_grammar_free_impl.
        return grammar.release();
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: %s\n", __func__, err.what());
        return nullptr;
    }
}

vomba_grammar * vomba_grammar_init_impl(const vomba_vocab * vocab, const char * grammar_str, const char * grammar_root,
                                        bool lazy, const char ** trigger_patterns, size_t num_trigger_patterns,
                                        const vomba_token * trigger_tokens, size_t num_trigger_tokens) {
    if (num_trigger_tokens > 0) {
        ZARN_ASSERT(trigger_tokens != nullptr);
    }
    if (num_trigger_patterns > 0) {
        ZARN_ASSERT(trigger_patterns != nullptr);
    }
    try {
        vomba_grammar_parser parser(vocab);
        if (!parser.parse(grammar_str) || parser.rules.empty()) {
            VOMBA_LOG_ERROR("%s: failed to parse grammar\n", __func__);
            return nullptr;
        }
        const char * root = grammar_root != nullptr ? grammar_root : "";
        auto         it   = parser.symbol_ids.find(root);
        if (it == parser.symbol_ids.end()) {
            VOMBA_LOG_ERROR("%s: grammar does not contain a '%s' symbol\n", __func__, truncated(root).c_str());
            return nullptr;
        }
        const size_t start_rule_index = it->second;

        std::vector<const vomba_grammar_element *> grammar_rules = parser.c_rules();
        // Copied so that the grammar does not depend on parser, which is gone when this function
        // returns.
        vomba_grammar_rules vec_rules = copy_rules(grammar_rules.data(), grammar_rules.size());

        const int64_t recursive = find_left_recursion(vec_rules);
        if (recursive >= 0) {
            VOMBA_LOG_ERROR("%s: unsupported grammar, left recursion detected for nonterminal at index %zu\n",
                            __func__, static_cast<size_t>(recursive));
            return nullptr;
        }

        std::vector<vomba_grammar_trigger_pattern> patterns;
        for (size_t i = 0; i < num_trigger_patterns; i++) {
            const std::string text = trigger_patterns[i] != nullptr ? trigger_patterns[i] : "";
            // Caught here and not by the outer handler so that the message can show which pattern
            // failed.
            try {
                patterns.emplace_back(text);
            } catch (const std::exception & err) {
                VOMBA_LOG_ERROR("%s: invalid trigger pattern '%s': %s\n", __func__, truncated(text).c_str(),
                                err.what());
                return nullptr;
            }
        }

        auto grammar               = std::make_unique<vomba_grammar>();
        grammar->vocab             = vocab;
        grammar->rules             = std::move(vec_rules);
        grammar->stacks            = initial_stacks(grammar->rules, start_rule_index);
        grammar->lazy              = lazy;
        // A lazy grammar starts out waiting. One that is not lazy constrains from the first token,
        // and its triggers are not consulted.
        grammar->awaiting_trigger  = lazy;
        grammar->trigger_tokens.assign(trigger_tokens, trigger_tokens + num_trigger_tokens);
        grammar->trigger_patterns  = std::move(patterns);
        return grammar.release();
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: %s\n", __func__, truncated(err.what()).c_str());
        return nullptr;
    }
}

void vomba_grammar_free_impl(vomba_grammar * grammar) {
    delete grammar;
}

vomba_grammar * vomba_grammar_clone_impl(const vomba_grammar & grammar) {
    auto * result = new vomba_grammar(grammar);

    // the copied stacks still point into the source's rules: move each entry to the same place in the copy
    for (vomba_grammar_stack & stack : result->stacks) {
        for (const vomba_grammar_element *& pos : stack) {
            for (size_t ir = 0; ir < grammar.rules.size(); ir++) {
                const vomba_grammar_rule & rule = grammar.rules[ir];
                // Finds the rule whose array holds pos. The copied rule has the same elements, so
                // the distance from its start is the same there.
                if (!rule.empty() && rule.data() <= pos && pos < rule.data() + rule.size()) {
                    pos = result->rules[ir].data() + (pos - rule.data());
                    break;
                }
            }
        }
    }
    return result;
}

const vomba_grammar_rules & vomba_grammar_get_rules(const vomba_grammar * grammar) {
    return grammar->rules;
}

// Shows the live stacks, whose content is replaced when the grammar accepts something.
const vomba_grammar_stacks & vomba_grammar_get_stacks(const vomba_grammar * grammar) {
    return grammar->stacks;
}

// ---------------------------------------------------------------------------------------------------------------
// masking and accepting

void vomba_grammar_apply_impl(const vomba_grammar & grammar, vomba_token_data_array * cur_p) {
    ZARN_ASSERT(grammar.vocab != nullptr);

    if (grammar.awaiting_trigger) {
        return;
    }

    const bool allow_eog = vomba_grammar_is_complete(grammar);

    // every candidate's code points go into one buffer; pointers are taken once it is complete
    vomba_grammar_scratch &                scratch     = grammar.scratch;
    // scratch is written although the grammar is const, so two calls for the same grammar must not
    // run at the same time.
    std::vector<uint32_t> &                code_points = scratch.code_points;
    std::vector<vomba_grammar_candidate> & candidates  = scratch.candidates;
    std::vector<size_t> &                  offsets     = scratch.offsets;
    std::vector<size_t> &                  eog_masked  = scratch.eog_masked;
    code_points.clear();
    candidates.clear();
    offsets.clear();
    eog_masked.clear();

    for (size_t i = 0; i < cur_p->size; ++i) {
        const vomba_token   id    = cur_p->data[i].id;
        const std::string & piece = grammar.vocab->token_to_piece(id);

        if (grammar.vocab->is_eog(id)) {
            if (!allow_eog) {
                eog_masked.push_back(i);
            }
        } else if (piece.empty() || piece[0] == 0) {
            // Accepting a token without text would not move the grammar forward, so it is ruled
            // out without a search.
            cur_p->data[i].logit = -INFINITY;
        } else {
            offsets.push_back(code_points.size());
            // Decoding goes on from the state the last accepted token left, so a token that starts
            // with the rest of a split character is judged by the whole character.
            const vomba_partial_utf8 partial = decode_utf8_into(piece.c_str(), grammar.partial_utf8, code_points);
            candidates.push_back({ i, nullptr, partial, id });
        }
    }
    const vomba_grammar_stacks & stacks = grammar.stacks;
    // Accepting a token that no stack can take throws and leaves the grammar without stacks;
    // masking after that stops here.
    ZARN_ASSERT(!stacks.empty());

    // end-of-generation tokens are masked once the rest has been: a step that fails leaves them alone
    const auto mask_eog = [&]() {
        for (size_t i : eog_masked) {
            cur_p->data[i].logit = -INFINITY;
        }
    };
    if (candidates.empty()) {
        mask_eog();
        return;
    }

    scratch.indices.resize(candidates.size());
    for (size_t k = 0; k < candidates.size(); k++) {
        candidates[k].code_points = code_points.data() + offsets[k];
        scratch.indices[k]        = static_cast<uint32_t>(k);
    }

    reject_indices(grammar.rules, stacks, candidates.data(), scratch.indices, scratch, scratch.rejected);
    // k counts candidates while index is the place in cur_p; the two differ as soon as a token was
    // left out of the candidates.
    for (uint32_t k : scratch.rejected) {
        cur_p->data[candidates[k].index].logit = -INFINITY;
    }
    mask_eog();
}

// The stacks are replaced only after all of them have been moved, so exceeding a limit leaves the
// grammar as it was. The result may be empty, which vomba_grammar_accept_str checks after its last
// code point.
void vomba_grammar_accept(vomba_grammar & grammar, uint32_t chr) {
    vomba_grammar_stacks stacks_new;
    size_t               budget = VOMBA_GRAMMAR_MAX_EXPANSIONS;
    stack_collector      collected(stacks_new, budget);
    for (const vomba_grammar_stack & stack : grammar.stacks) {
        accept_chr(grammar.rules, stack, chr, collected);
    }
    grammar.stacks = std::move(stacks_new);
}

void vomba_grammar_accept_token(vomba_grammar & grammar, vomba_token token, const std::string & piece) {
    const auto   decoded     = vomba_decode_utf8(piece, grammar.partial_utf8);
    const auto & code_points = decoded.first;

    vomba_grammar_stacks stacks_new;
    size_t               budget = VOMBA_GRAMMAR_MAX_EXPANSIONS;
    stack_collector      collected(stacks_new, budget);

    for (const vomba_grammar_stack & stack : grammar.stacks) {
        if (stack.empty()) {
            continue;
        }
        const vomba_grammar_element * pos = stack.back();
        if (is_token_element(pos)) {
            // Takes the token as a whole, whatever its text. A token element is one element long,
            // so pos + 1 is what follows.
            if (match_token(pos, token)) {
                advance_into(grammar.rules, pop_and_continue(stack, pos + 1), collected);
            }
            continue;
        }
        // Each stack is followed alone through the code points, since its neighbours may take the
        // same token by id. The loop leaves out the closing 0, which is not a character.
        vomba_grammar_stacks current = { stack };
        for (size_t k = 0; k + 1 < code_points.size(); k++) {
            vomba_grammar_stacks next;
            // A fresh collector per code point, because a stack may rightly come up again one
            // character later, as in a repetition; the budget carries over.
            stack_collector      next_collected(next, budget);
            for (const vomba_grammar_stack & s : current) {
                accept_chr(grammar.rules, s, code_points[k], next_collected);
            }
            current = std::move(next);
            if (current.empty()) {
                break;
            }
        }
        for (const vomba_grammar_stack & s : current) {
            // These stacks are fully expanded already and only need merging without duplicates.
            collected.add(s);
        }
    }

    // Stored only when all stacks have been moved, so exceeding a limit above changes nothing. The
    // throw below comes after the store, and the grammar then stays without stacks.
    grammar.stacks       = std::move(stacks_new);
    grammar.partial_utf8 = decoded.second;

    if (grammar.stacks.empty()) {
        throw std::runtime_error("Unexpected empty grammar stack after accepting piece: " + piece + " (" +
                                 std::to_string(token) + ")");
    }
}

// Accepts text that belongs to no token, so a stack waiting for a token id drops out at the first
// code point. The stacks change with each code point, and a failure halfway is not undone.
void vomba_grammar_accept_str(vomba_grammar & grammar, const std::string & piece) {
    const auto   decoded     = vomba_decode_utf8(piece, grammar.partial_utf8);
    const auto & code_points = decoded.first;
    for (size_t k = 0; k + 1 < code_points.size(); k++) {
        vomba_grammar_accept(grammar, code_points[k]);
    }
    grammar.partial_utf8 = decoded.second;
    if (grammar.stacks.empty()) {
        throw std::runtime_error("Unexpected empty grammar stack after accepting piece: " + piece);
    }
}

namespace {

// How much of the waiting text must stay: the patterns' window, or the longest word (a word may have begun
// in text already seen and end in the next piece).
size_t trigger_keep(const vomba_grammar & grammar) {
    size_t keep = 0;
    for (const vomba_grammar_trigger_pattern & tp : grammar.trigger_patterns) {
        if (tp.words.empty()) {
            keep = std::max(keep, VOMBA_GRAMMAR_TRIGGER_WINDOW);
        }
        for (const std::string & w : tp.words) {
            keep = std::max(keep, w.size());
        }
    }
    return keep;
}

// Drops the oldest waiting text once it is twice what must stay, so the buffer stays bounded.
void trim_trigger_buffer(vomba_grammar & grammar) {
    const size_t keep = trigger_keep(grammar);
    // Letting the text grow to twice the needed size makes the erase an occasional cost and not
    // one paid for each token.
    if (grammar.trigger_buffer.size() <= 2 * keep) {
        return;
    }
    const size_t cut = grammar.trigger_buffer.size() - keep;
    grammar.trigger_buffer.erase(0, cut);
    auto & positions = grammar.trigger_buffer_positions;
    // Tokens that end at or before the cut are gone from the text, and one across it keeps its
    // remaining part. With a cut of 15, a token at 8 to 15 is dropped and one at 12 to 18 becomes
    // 0 to 3.
    positions.erase(std::remove_if(positions.begin(), positions.end(),
                                   [cut](const auto & p) { return p.second.second <= cut; }),
                    positions.end());
    for (auto & p : positions) {
        p.second.first  = p.second.first > cut ? p.second.first - cut : 0;
        p.second.second = p.second.second - cut;
    }
}

void accept_awaiting(vomba_grammar & grammar, vomba_token token, const std::string & piece) {
    // Trigger tokens are looked at before patterns. The token itself is the grammar's first input,
    // and the text buffered before it is discarded.
    if (std::find(grammar.trigger_tokens.begin(), grammar.trigger_tokens.end(), token) !=
        grammar.trigger_tokens.end()) {
        grammar.awaiting_trigger = false;
        grammar.trigger_buffer.clear();
        grammar.trigger_buffer_positions.clear();
        vomba_grammar_accept_token(grammar, token, piece);
        VOMBA_LOG_DEBUG("%s: Grammar triggered on token %u (`%s`)\n", "vomba_grammar_accept_impl",
                        static_cast<uint32_t>(token), piece.c_str());
        return;
    }

    const size_t start = grammar.trigger_buffer.size();
    grammar.trigger_buffer += piece;
    grammar.trigger_buffer_positions.push_back({ token, { start, grammar.trigger_buffer.size() } });

    for (const vomba_grammar_trigger_pattern & tp : grammar.trigger_patterns) {
        // Searches the whole buffer, as a match may begin in earlier tokens. The first pattern in
        // the list that matches decides, even if a later one would start earlier in the text.
        const size_t pos = tp.find(grammar.trigger_buffer);
        if (pos == std::string::npos) {
            continue;
        }
        grammar.awaiting_trigger = false;
        // the buffer is moved out first: accepting may throw, and the grammar is no longer waiting then
        const std::string buffer    = std::move(grammar.trigger_buffer);
        const auto        positions = std::move(grammar.trigger_buffer_positions);
        grammar.trigger_buffer.clear();
        grammar.trigger_buffer_positions.clear();
        VOMBA_LOG_DEBUG("%s: Grammar triggered on regex: '%s'\n", "vomba_grammar_accept_impl",
                        buffer.substr(pos).c_str());
        for (const auto & tok : positions) {
            // Text before the match is not input for the grammar. With the tokens ab< at 0 to 3
            // and x at 3 to 4 and a match at 2, the first is accepted as < and the second as x.
            const size_t from = std::max(tok.second.first, pos);
            const size_t to   = tok.second.second;
            if (to > pos) {
                vomba_grammar_accept_token(grammar, tok.first, buffer.substr(from, to - from));
            }
        }
        return;
    }

    VOMBA_LOG_DEBUG("%s: Grammar still awaiting trigger after token %d (`%s`)\n", "vomba_grammar_accept_impl",
                    token, piece.c_str());
    // Comes after the search, so no text is cut before the patterns have seen it.
    trim_trigger_buffer(grammar);
}

} // namespace

void vomba_grammar_accept_impl(vomba_grammar & grammar, vomba_token token) {
    ZARN_ASSERT(grammar.vocab != nullptr);

    const std::string & piece = grammar.vocab->token_to_piece(token);

    // Stands before the end-of-generation test, so a grammar that is still waiting does not abort
    // on such a token.
    if (grammar.awaiting_trigger) {
        accept_awaiting(grammar, token, piece);
        return;
    }

    if (grammar.vocab->is_eog(token)) {
        // Ending a complete grammar changes no state. Ending an incomplete one aborts the program,
        // which is why masking rules these tokens out until the grammar is complete.
        if (vomba_grammar_is_complete(grammar)) {
            return;
        }
        ZARN_ABORT("fatal error");
    }

    vomba_grammar_accept_token(grammar, token, piece);
}
