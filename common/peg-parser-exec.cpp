// Parse execution: applies an arena's parsers to a text that may still grow and builds the parse tree.

#include "peg-parser.h"

#include "common.h"
#include "log.h"
#include "peg-internal.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

const char * common_peg_parse_result_type_name(common_peg_parse_result_type type) {
    switch (type) {
        case COMMON_PEG_PARSE_RESULT_FAIL:
            return "fail";
        case COMMON_PEG_PARSE_RESULT_SUCCESS:
            return "success";
        case COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT:
            return "need_more_input";
    }
    return "unknown";
}

// The budget is sized from the member input, since input_ has been moved from by then; input must
// therefore be declared before max_steps.
common_peg_parse_context::common_peg_parse_context(std::string input_, common_peg_parse_flags flags_, bool resumable_) :
    input(std::move(input_)),
    flags(flags_),
    max_steps(COMMON_PEG_MAX_STEPS_BASE + COMMON_PEG_MAX_STEPS_PER_BYTE * input.size()),
    resumable(resumable_) {}

// Adds text at the end and keeps the tree usable: nodes view into input, so a moved buffer would
// leave those views dangling. Offsets stay valid because the existing bytes keep their positions.
void common_peg_parse_context::append(std::string_view more) {
    const char * before = input.data();
    if (input.size() + more.size() > input.capacity()) {
        // doubling keeps the re-pointing of the node texts below linear over a stream
        input.reserve(std::max(input.capacity() * 2, input.size() + more.size()));
    }
    input.append(more);
    // An append that fitted the old buffer leaves the views valid. After a move each view is
    // rebuilt from the node's start and old length: start 5, length 3 again covers bytes 5 to 7.
    // Null data marks a node that make_node built at the end of the input; it stays empty.
    if (input.data() != before) {
        for (common_peg_ast_node & n : ast.nodes) {
            if (n.text.data() != nullptr) {
                n.text = std::string_view(input.data() + n.start, n.text.size());
            }
        }
    }
    max_steps = COMMON_PEG_MAX_STEPS_BASE + COMMON_PEG_MAX_STEPS_PER_BYTE * input.size();
}

// ---------------------------------------------------------------------------------------------------------------
// parse tree

common_peg_ast_id common_peg_ast_arena::add_node(const std::string & rule, const std::string & tag, size_t start,
                                                 size_t end, std::string_view text,
                                                 std::vector<common_peg_ast_id> children, bool is_partial) {
    // The id is the node's index. A node is added after its children, so children have lower ids
    // than their parents; sweep_nodes depends on this.
    const common_peg_ast_id id = nodes.size();
    n_children += children.size();
    nodes.push_back({ id, rule, tag, start, end, text, std::move(children), is_partial });
    return id;
}

// Parents are visited before their children, and children in order. The invalid id is ignored;
// another id outside nodes makes at() throw std::out_of_range.
void common_peg_ast_arena::visit(common_peg_ast_id                                        id,
                                 const std::function<void(const common_peg_ast_node &)> & visitor) const {
    if (id == COMMON_PEG_INVALID_AST_ID) {
        return;
    }
    const common_peg_ast_node & node = nodes.at(id);
    visitor(node);
    for (const common_peg_ast_id c : node.children) {
        visit(c, visitor);
    }
}

void common_peg_ast_arena::visit(const common_peg_parse_result &                          result,
                                 const std::function<void(const common_peg_ast_node &)> & visitor) const {
    for (const common_peg_ast_id id : result.nodes) {
        visit(id, visitor);
    }
}

// Depth-first search below node, without testing node itself, that returns the first match in
// pre-order. max_depth 1 tests the direct children; 2 adds the grandchildren. A match under the
// first child thus wins over a matching second child.
template <typename Match>
static common_peg_ast_id find_below(const common_peg_ast_arena & ast, const common_peg_ast_node & node, int max_depth,
                                    const Match & match) {
    for (const common_peg_ast_id c : node.children) {
        const common_peg_ast_node & child = ast.get(c);
        if (match(child)) {
            return c;
        }
        if (max_depth >= 2) {
            const common_peg_ast_id hit = find_below(ast, child, max_depth - 1, match);
            if (hit != COMMON_PEG_INVALID_AST_ID) {
                return hit;
            }
        }
    }
    return COMMON_PEG_INVALID_AST_ID;
}

common_peg_ast_id common_peg_ast_arena::find_by_tag(const common_peg_ast_node & node, const std::string & tag,
                                                    int max_depth) const {
    return find_below(*this, node, max_depth, [&](const common_peg_ast_node & n) { return n.tag == tag; });
}

common_peg_ast_id common_peg_ast_arena::find_by_rule(const common_peg_ast_node & node, const std::string & rule,
                                                     int max_depth) const {
    return find_below(*this, node, max_depth, [&](const common_peg_ast_node & n) { return n.rule == rule; });
}

static void dump_node(const common_peg_ast_arena & ast, common_peg_ast_id id, int depth, std::string & out) {
    const common_peg_ast_node & n = ast.get(id);
    out.append(static_cast<size_t>(depth) * 2, ' ');
    out += "NODE " + std::to_string(n.id);
    if (!n.rule.empty()) {
        out += " (rule " + n.rule + ")";
    }
    if (!n.tag.empty()) {
        out += " (tag " + n.tag + ")";
    }
    out += " ['";
    out += n.text;
    out += "']\n";
    for (const common_peg_ast_id c : n.children) {
        dump_node(ast, c, depth + 1, out);
    }
}

std::string common_peg_ast_arena::dump() const {
    std::string out;
    for (const common_peg_ast_node & n : nodes) {
        dump_node(*this, n.id, 0, out);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// executor

namespace {

using result_t = common_peg_parse_result;

// Up to 60 bytes of input from pos with tabs and line breaks escaped, for trace lines.
std::string debug_input_snippet(const std::string & input, size_t pos, size_t max_len = 60) {
    if (pos >= input.size()) {
        return "<EOF>";
    }
    std::string out;
    const size_t end = std::min(input.size(), pos + max_len);
    for (size_t i = pos; i < end; i++) {
        switch (input[i]) {
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += input[i];
        }
    }
    if (end < input.size()) {
        out += "...";
    }
    return out;
}

std::string indent(int depth) {
    return std::string(static_cast<size_t>(depth < 0 ? 0 : depth) * 2, ' ');
}

bool is_input_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

[[noreturn]] void throw_step_budget(const common_peg_parse_context & ctx) {
    throw std::runtime_error("PEG parse exceeded its budget of " + std::to_string(ctx.max_steps) +
                             " parser applications");
}

// Step count and nesting reached so far, taken where a resume point may be recorded.
struct parse_mark {
    size_t n_steps;
    size_t peak;
};

// One executor stands for one application of a parser at start_pos: apply builds it and std::visit
// picks the operator() for the parser's kind, which calls apply again for children. In a resumable
// parse, an application that looks at the end of the input sets ctx.touched, and parsers that loop
// over children or text also leave a resume point. What ran before that point cannot change when
// text is appended, so the next parse may skip it.
struct parser_executor {
    const common_peg_arena &   arena;
    common_peg_parse_context & ctx;
    size_t                     start_pos;
    // set by apply in a resumable parse
    common_peg_parser_id self        = COMMON_PEG_INVALID_PARSER_ID;
    size_t               entry_steps = 0;
    size_t               entry_depth = 0;

    parse_mark here() const { return { ctx.n_steps, ctx.peak }; }

    // The point the last parse left for this application, with the skipped part's steps counted; null when
    // there is none, or when the skipped part would pass the nesting limit at this depth (the application
    // then runs in full and fails as a fresh parse would).
    const common_peg_resume_point * resume_from() const {
        if (self == COMMON_PEG_INVALID_PARSER_ID || ctx.resume.empty()) {
            return nullptr;
        }
        const auto it = ctx.resume.find({ self, start_pos });
        // Points are keyed by parser and start position. With max_depth 100, a skipped part 10
        // levels deep entered at depth 90 would have reached depth 100, which apply refuses, so
        // the point is not used.
        if (it == ctx.resume.end() || entry_depth + it->second.depth >= ctx.max_depth) {
            return nullptr;
        }
        // Charging the skipped steps makes the budget run out at the same amount of work as in a
        // fresh parse.
        ctx.n_steps += it->second.n_steps;
        if (ctx.n_steps > ctx.max_steps) {
            throw_step_budget(ctx);
        }
        ctx.peak = std::max(ctx.peak, entry_depth + it->second.depth);
        return &it->second;
    }

    // Records where this application stood (at mark m) before it first looked at the end of the input.
    void keep_point(size_t index, size_t position, const std::vector<common_peg_ast_id> * nodes, parse_mark m) const {
        if (self == COMMON_PEG_INVALID_PARSER_ID) {
            return;
        }
        common_peg_resume_point rp;
        rp.index    = index;
        rp.position = position;
        if (nodes) {
            rp.nodes = *nodes;
        }
        // Stored relative to this application. If it began at a step total of 10 and the mark
        // reads 18, the point holds 8 steps, which the next parse adds to whatever total it has by
        // then.
        rp.n_steps = m.n_steps - entry_steps;
        rp.depth   = m.peak - entry_depth;
        // Written to resume_next, as the current parse still reads resume. When the same parser is
        // applied again at the same position, the first point stays.
        ctx.resume_next.try_emplace({ self, start_pos }, std::move(rp));
    }

    // A leaf loop looks at the end of the input at this point of its scan.
    void touch_at(size_t index, size_t position) const {
        ctx.touched = true;
        keep_point(index, position, nullptr, here());
    }

    result_t make(common_peg_parse_result_type type, size_t end) const { return { type, start_pos, end, {} }; }
    result_t fail() const { return make(COMMON_PEG_PARSE_RESULT_FAIL, start_pos); }
    bool     partial() const { return ctx.is_partial(); }
    size_t   size() const { return ctx.input.size(); }

    result_t apply(common_peg_parser_id id, size_t pos) const;

    result_t operator()(const common_peg_epsilon_parser &) const { return make(COMMON_PEG_PARSE_RESULT_SUCCESS, start_pos); }

    // Tests for offset 0 of the input, not for the position where the parse was started.
    result_t operator()(const common_peg_start_parser &) const {
        return start_pos == 0 ? make(COMMON_PEG_PARSE_RESULT_SUCCESS, start_pos) : fail();
    }

    result_t operator()(const common_peg_end_parser &) const {
        // Succeeds at the present end even if more text may come; touched makes enclosing parsers
        // keep a point at or before here, so a resumed parse tests again.
        if (start_pos >= size()) {
            ctx.touched = true;
            return make(COMMON_PEG_PARSE_RESULT_SUCCESS, start_pos);
        }
        return fail();
    }

    result_t operator()(const common_peg_literal_parser & p) const {
        const std::string & in = ctx.input;
        // Bytes are compared one at a time so that a mismatch fails before the end matters. For
        // the literal "true", input ending after "tr" asks for more when partial, while "tx" fails
        // at once. Reaching the end sets touched even when the result is a failure, because
        // appended text could turn it into a match.
        for (size_t i = 0; i < p.literal.size(); i++) {
            const size_t at = start_pos + i;
            if (at >= in.size()) {
                ctx.touched = true;
                if (partial()) {
                    return make(COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, std::max(in.size(), start_pos));
                }
                return fail();
            }
            if (in[at] != p.literal[i]) {
                return fail();
            }
        }
        return make(COMMON_PEG_PARSE_RESULT_SUCCESS, start_pos + p.literal.size());
    }

    result_t operator()(const common_peg_sequence_parser & p) const {
        const bool trace = ctx.is_trace();
        if (trace) {
            LOG_DBG("%sSEQ start at %zu '%s' (%zu children)\n", indent(ctx.parse_depth).c_str(), start_pos,
                    debug_input_snippet(ctx.input, start_pos).c_str(), p.children.size());
        }
        ctx.parse_depth++;
        size_t                         position = start_pos;
        std::vector<common_peg_ast_id> collected;
        size_t                         first = 0;
        // Children before index matched without looking at the end of the input, so their nodes
        // and end position are taken over and matching goes on with the child that did look.
        if (const common_peg_resume_point * rp = resume_from()) {
            first     = rp->index;
            position  = rp->position;
            collected = rp->nodes;
        }
        bool kept = false;
        for (size_t i = first; i < p.children.size(); i++) {
            if (trace) {
                fprintf(stderr, "%sSEQ child %zu: %s\n", indent(ctx.parse_depth).c_str(), i,
                        arena.dump(p.children[i]).c_str());
            }
            // Taken before the child runs, because that child runs again after a resume and its
            // steps must not be counted twice.
            const parse_mark m = here();
            result_t         r = apply(p.children[i], position);
            // The first child that looked at the end fixes the point. It is kept before the
            // child's nodes are added and before a failure returns, so collected holds just what
            // came before child i, and a failed sequence can be resumed too.
            if (!kept && ctx.touched) {
                keep_point(i, position, &collected, m);
                kept = true;
            }
            if (trace) {
                fprintf(stderr, "%sSEQ child %zu: %s at %zu->%zu\n", indent(ctx.parse_depth).c_str(), i,
                        common_peg_parse_result_type_name(r.type), r.start, r.end);
            }
            if (r.fail()) {
                ctx.parse_depth--;
                if (trace) {
                    fprintf(stderr, "%sSEQ -> FAIL\n", indent(ctx.parse_depth).c_str());
                }
                return make(COMMON_PEG_PARSE_RESULT_FAIL, r.end);
            }
            collected.insert(collected.end(), r.nodes.begin(), r.nodes.end());
            // Nodes of an incomplete child are passed up as well, so callers can see the tree of a
            // text that is still arriving.
            if (r.need_more_input()) {
                ctx.parse_depth--;
                if (trace) {
                    fprintf(stderr, "%sSEQ -> NEED_MORE\n", indent(ctx.parse_depth).c_str());
                }
                return { COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, start_pos, r.end, std::move(collected) };
            }
            position = r.end;
        }
        ctx.parse_depth--;
        if (trace) {
            fprintf(stderr, "%sSEQ -> SUCCESS at %zu->%zu\n", indent(ctx.parse_depth).c_str(), start_pos, position);
        }
        return { COMMON_PEG_PARSE_RESULT_SUCCESS, start_pos, position, std::move(collected) };
    }

    // Ordered choice: the first option that does not fail decides the result. NEED_MORE_INPUT
    // counts too, so a later option is not tried while an earlier one could still match.
    result_t operator()(const common_peg_choice_parser & p) const {
        const bool trace = ctx.is_trace();
        if (trace) {
            fprintf(stderr, "%sCHOICE start at %zu '%s' (%zu options)\n", indent(ctx.parse_depth).c_str(), start_pos,
                    debug_input_snippet(ctx.input, start_pos).c_str(), p.children.size());
        }
        ctx.parse_depth++;
        size_t first = 0;
        // Options before index failed without looking at the end, so more text cannot make them
        // match.
        if (const common_peg_resume_point * rp = resume_from()) {
            first = rp->index;
        }
        bool kept = false;
        for (size_t i = first; i < p.children.size(); i++) {
            if (trace) {
                fprintf(stderr, "%sCHOICE option %zu: %s\n", indent(ctx.parse_depth).c_str(), i,
                        arena.dump(p.children[i]).c_str());
            }
            const parse_mark m = here();
            result_t         r = apply(p.children[i], start_pos);
            if (!kept && ctx.touched) {
                keep_point(i, start_pos, nullptr, m);
                kept = true;
            }
            if (trace) {
                fprintf(stderr, "%sCHOICE option %zu: %s\n", indent(ctx.parse_depth).c_str(), i,
                        common_peg_parse_result_type_name(r.type));
            }
            if (!r.fail()) {
                ctx.parse_depth--;
                if (trace) {
                    fprintf(stderr, "%sCHOICE -> %s (option %zu)\n", indent(ctx.parse_depth).c_str(),
                            common_peg_parse_result_type_name(r.type), i);
                }
                return r;
            }
        }
        ctx.parse_depth--;
        if (trace) {
            fprintf(stderr, "%sCHOICE -> FAIL (no options matched)\n", indent(ctx.parse_depth).c_str());
        }
        return fail();
    }

    // Greedy: applies the child until it fails, matches nothing, asks for more, reaches max_count
    // or the input ends. The loop's count is then held against min_count. A max_count of -1 means
    // no limit.
    result_t operator()(const common_peg_repetition_parser & p) const {
        const bool trace = ctx.is_trace();
        if (trace) {
            fprintf(stderr, "%sREPEAT start at %zu '%s' (min=%d, max=%d)\n", indent(ctx.parse_depth).c_str(),
                    start_pos, debug_input_snippet(ctx.input, start_pos).c_str(), p.min_count, p.max_count);
        }
        ctx.parse_depth++;
        int                            count    = 0;
        size_t                         position = start_pos;
        std::vector<common_peg_ast_id> collected;
        if (const common_peg_resume_point * rp = resume_from()) {
            count     = static_cast<int>(rp->index);
            position  = rp->position;
            collected = rp->nodes;
        }
        bool kept = false;
        for (;;) {
            if (p.max_count != -1 && count >= p.max_count) {
                break;
            }
            const parse_mark m = here();
            // The child is not applied at the end. Stopping here still counts as looking, since
            // appended text could give further matches.
            if (position >= size()) {
                ctx.touched = true;
                if (!kept) {
                    keep_point(static_cast<size_t>(count), position, &collected, m);
                    kept = true;
                }
                if (trace) {
                    fprintf(stderr, "%sREPEAT: at end of input, count=%d\n", indent(ctx.parse_depth).c_str(), count);
                }
                break;
            }
            result_t r = apply(p.child, position);
            if (!kept && ctx.touched) {
                keep_point(static_cast<size_t>(count), position, &collected, m);
                kept = true;
            }
            if (trace) {
                fprintf(stderr, "%sREPEAT iter %d: %s at %zu->%zu, nodes=%zu\n", indent(ctx.parse_depth).c_str(),
                        count, common_peg_parse_result_type_name(r.type), r.start, r.end, r.nodes.size());
                fprintf(stderr, "%sREPEAT CHILD: %s\n", indent(ctx.parse_depth).c_str(), arena.dump(p.child).c_str());
            }
            if (r.need_more_input()) {
                collected.insert(collected.end(), r.nodes.begin(), r.nodes.end());
                ctx.parse_depth--;
                if (trace) {
                    fprintf(stderr, "%sREPEAT -> NEED_MORE (count=%d, nodes=%zu)\n", indent(ctx.parse_depth).c_str(),
                            count, collected.size());
                }
                return { COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, start_pos, r.end, std::move(collected) };
            }
            if (r.success()) {
                // An empty match would repeat forever at the same position. It ends the loop
                // without being counted.
                if (r.end == position) {
                    if (trace) {
                        fprintf(stderr, "%s  REPEAT: empty match, stopping\n", indent(ctx.parse_depth).c_str());
                    }
                    break;
                }
                count++;
                collected.insert(collected.end(), r.nodes.begin(), r.nodes.end());
                position = r.end;
                continue;
            }
            if (trace) {
                fprintf(stderr, "%sREPEAT: child failed, stopping\n", indent(ctx.parse_depth).c_str());
            }
            // A failed child ends the loop, not the repetition: position still stands after the
            // last match.
            break;
        }
        ctx.parse_depth--;
        if (p.min_count > 0 && count < p.min_count) {
            // Too few matches can be made up later only if the text ran out. With min_count 3 and
            // two matches, a partial parse standing at the end asks for more; with text left that
            // the child rejected, it fails.
            if (partial() && position >= size()) {
                if (trace) {
                    fprintf(stderr, "%sREPEAT -> NEED_MORE (not enough matches: %d < %d)\n",
                            indent(ctx.parse_depth).c_str(), count, p.min_count);
                }
                return { COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, start_pos, position, std::move(collected) };
            }
            if (trace) {
                fprintf(stderr, "%sREPEAT -> FAIL (not enough matches: %d < %d)\n", indent(ctx.parse_depth).c_str(),
                        count, p.min_count);
            }
            return make(COMMON_PEG_PARSE_RESULT_FAIL, position);
        }
        if (trace) {
            fprintf(stderr, "%sREPEAT -> SUCCESS (count=%d, nodes=%zu)\n", indent(ctx.parse_depth).c_str(), count,
                    collected.size());
        }
        return { COMMON_PEG_PARSE_RESULT_SUCCESS, start_pos, position, std::move(collected) };
    }

    // Lookahead: takes over the child's outcome but ends at start_pos and drops its nodes, so
    // nothing is consumed.
    result_t operator()(const common_peg_and_parser & p) const {
        const result_t r = apply(p.child, start_pos);
        return make(r.type, start_pos);
    }

    // Negative lookahead: swaps success and failure and consumes nothing. An undecided child
    // leaves the answer undecided, since more text could turn it either way.
    result_t operator()(const common_peg_not_parser & p) const {
        const result_t r = apply(p.child, start_pos);
        if (r.success()) {
            return fail();
        }
        if (r.fail()) {
            return make(COMMON_PEG_PARSE_RESULT_SUCCESS, start_pos);
        }
        return make(COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, start_pos);
    }

    result_t operator()(const common_peg_any_parser &) const {
        const utf8_parse_result d = common_parse_utf8_codepoint(ctx.input, start_pos);
        if (d.status == UTF8_PARSE_SUCCESS) {
            return make(COMMON_PEG_PARSE_RESULT_SUCCESS, start_pos + d.bytes_consumed);
        }
        // A cut-off UTF-8 sequence may be completed by the next append, so it counts as looking at
        // the end, partial or not.
        if (d.status == UTF8_PARSE_INCOMPLETE) {
            ctx.touched = true;
        }
        if (d.status == UTF8_PARSE_INCOMPLETE && partial()) {
            return make(COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, start_pos);
        }
        return fail();
    }

    // Matches zero or more whitespace bytes, so it cannot fail. Running into the end is a success
    // too, and the point lets a resumed parse go on from pos instead of rescanning.
    result_t operator()(const common_peg_space_parser &) const {
        size_t pos = start_pos;
        if (const common_peg_resume_point * rp = resume_from()) {
            pos = rp->position;
        }
        while (pos < size() && is_input_space(static_cast<unsigned char>(ctx.input[pos]))) {
            pos++;
        }
        if (pos >= size()) {
            touch_at(0, pos);
        }
        return make(COMMON_PEG_PARSE_RESULT_SUCCESS, pos);
    }

    result_t operator()(const common_peg_chars_parser & p) const {
        int    count    = 0;
        size_t position = start_pos;
        if (const common_peg_resume_point * rp = resume_from()) {
            count    = static_cast<int>(rp->index);
            position = rp->position;
        }
        for (;;) {
            if (p.max_count != -1 && count >= p.max_count) {
                break;
            }
            const utf8_parse_result d = common_parse_utf8_codepoint(ctx.input, position);
            // A malformed sequence ends the match like a character outside the class: what came
            // before is enough if min_count is met.
            if (d.status == UTF8_PARSE_INVALID) {
                return count < p.min_count ? fail() : make(COMMON_PEG_PARSE_RESULT_SUCCESS, position);
            }
            if (d.status == UTF8_PARSE_INCOMPLETE) {
                // With min_count met, a cut-off sequence gives success up to position rather than
                // a request for more, even in a partial parse. The point carries count and
                // position so that a resumed parse can extend the match.
                touch_at(static_cast<size_t>(count), position);
                if (count < p.min_count) {
                    return partial() ? make(COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, position) : fail();
                }
                return make(COMMON_PEG_PARSE_RESULT_SUCCESS, position);
            }
            bool in_class = false;
            for (const common_peg_char_range & r : p.ranges) {
                if (r.start <= d.codepoint && d.codepoint <= r.end) {
                    in_class = true;
                    break;
                }
            }
            // Covers both forms: a plain class stops at a character outside the ranges, a negated
            // one at a character inside them.
            if (in_class == p.negated) {
                break;
            }
            position += d.bytes_consumed;
            count++;
        }
        if (count < p.min_count) {
            if (position >= size()) {
                touch_at(static_cast<size_t>(count), position);
                if (partial()) {
                    return make(COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, position);
                }
            }
            return make(COMMON_PEG_PARSE_RESULT_FAIL, position);
        }
        return make(COMMON_PEG_PARSE_RESULT_SUCCESS, position);
    }

    // Scans the body of a quoted string up to the delimiter, which is left unconsumed for the next
    // parser. Escapes are checked but not decoded, so the matched text keeps its backslashes.
    result_t operator()(const common_peg_string_parser & p) const {
        const std::string & in       = ctx.input;
        size_t              position = start_pos;
        if (const common_peg_resume_point * rp = resume_from()) {
            position = rp->position;
        }
        for (;;) {
            if (position >= in.size()) {
                touch_at(0, position);
                return partial() ? make(COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, position)
                                 : make(COMMON_PEG_PARSE_RESULT_FAIL, position);
            }
            const char c = in[position];
            if (c == p.delimiter) {
                return make(COMMON_PEG_PARSE_RESULT_SUCCESS, position);
            }
            if (c == '\\') {
                const size_t next = position + 1;
                // The point stays at the backslash, so a resumed parse reads the escape as a whole
                // instead of starting in its middle.
                if (next >= in.size()) {
                    touch_at(0, position);
                    return partial() ? make(COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, next) : fail();
                }
                const char e = in[next];
                // An escaped delimiter is skipped here and so does not end the string.
                if (e == p.delimiter || e == '/' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                    e == 't') {
                    position += 2;
                    continue;
                }
                if (e != 'u') {
                    return fail();
                }
                for (size_t i = 2; i < 6; i++) {
                    const size_t at = position + i;
                    if (at >= in.size()) {
                        touch_at(0, position);
                        return partial() ? make(COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, at) : fail();
                    }
                    if (!is_hex_digit(in[at])) {
                        return fail();
                    }
                }
                position += 6;
                continue;
            }
            const utf8_parse_result d = common_parse_utf8_codepoint(in, position);
            if (d.status == UTF8_PARSE_INVALID) {
                return fail();
            }
            if (d.status == UTF8_PARSE_INCOMPLETE) {
                touch_at(0, position);
                return partial() ? make(COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, position) : fail();
            }
            position += d.bytes_consumed;
        }
    }

    // Consumes text up to the first delimiter, which stays unread. If the text ends with no
    // delimiter, a partial parse asks for more and any other succeeds with the rest.
    result_t operator()(const common_peg_until_parser & p) const {
        std::shared_ptr<const common_trie> trie = p.trie;
        if (!trie) {
            trie = std::make_shared<const common_trie>(p.delimiters);
        }
        size_t position = start_pos;
        if (const common_peg_resume_point * rp = resume_from()) {
            position = rp->position;
        }
        for (;;) {
            if (position >= size()) {
                touch_at(0, position);
                if (partial() && position == size()) {
                    return make(COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, position);
                }
                return make(COMMON_PEG_PARSE_RESULT_SUCCESS, position);
            }
            const utf8_parse_result d = common_parse_utf8_codepoint(ctx.input, position);
            if (d.status == UTF8_PARSE_INVALID) {
                return fail();
            }
            if (d.status == UTF8_PARSE_INCOMPLETE) {
                touch_at(0, position);
                return partial() ? make(COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT, position) : fail();
            }
            const int match = trie->check_at(ctx.input, position);
            // Stops before a partial match as well. With delimiter "</a>" and input "hi</", the
            // match ends at 2, so the "</" does not show up as text that a later append would have
            // to take back.
            if (match != common_trie::NO_MATCH) {
                if (match == common_trie::PARTIAL_MATCH) {
                    touch_at(0, position); // a delimiter's first bytes end the input: more may complete or break it
                }
                return make(COMMON_PEG_PARSE_RESULT_SUCCESS, position);
            }
            position += d.bytes_consumed;
        }
    }

    result_t operator()(const common_peg_schema_parser & p) const { return apply(p.child, start_pos); }
    result_t operator()(const common_peg_zbnf_parser & p) const { return apply(p.child, start_pos); }
    result_t operator()(const common_peg_ac_parser & p) const { return apply(p.child, start_pos); }

    result_t operator()(const common_peg_ref_parser & p) const {
        // Rules are looked up by name at parse time, so a rule can refer to itself; the nesting
        // limit in apply stops one that recurses without consuming.
        return apply(arena.get_rule(p.name), start_pos);
    }

    result_t operator()(const common_peg_atomic_parser & p) const {
        result_t r = apply(p.child, start_pos);
        // An incomplete match hands up no nodes but still asks for more, so callers see the nodes
        // only once the child has matched in full. The dropped nodes stay in ctx.ast.
        if (r.need_more_input()) {
            r.nodes.clear();
        }
        return r;
    }

    // Wraps the child's match in one node and returns that node in place of the child's own nodes,
    // which become its children. A failed child adds no node here, though nodes made further down
    // remain in the arena.
    result_t make_node(common_peg_parser_id child, const std::string & rule, const std::string & tag) const {
        result_t r = apply(child, start_pos);
        if (r.fail()) {
            return r;
        }
        std::string_view text;
        // For a match that starts at the end of the input, text keeps null data, which append
        // recognises and leaves alone.
        if (r.start < size()) {
            text = std::string_view(ctx.input).substr(r.start, std::min(r.end, size()) - r.start);
        }
        const common_peg_ast_id id =
            ctx.ast.add_node(rule, tag, r.start, r.end, text, std::move(r.nodes), r.need_more_input());
        r.nodes.assign(1, id);
        return r;
    }

    result_t operator()(const common_peg_rule_parser & p) const { return make_node(p.child, p.name, std::string()); }

    result_t operator()(const common_peg_tag_parser & p) const {
        if (ctx.is_trace()) {
            fprintf(stderr, "%sTAG: %s\n", indent(ctx.parse_depth).c_str(), p.tag.c_str());
        }
        return make_node(p.child, std::string(), p.tag);
    }
};

// Keeps the nesting count right when a deeper application throws.
struct depth_guard {
    common_peg_parse_context & ctx;
    explicit depth_guard(common_peg_parse_context & c) : ctx(c) { ctx.depth++; }
    ~depth_guard() { ctx.depth--; }
};

result_t parser_executor::apply(common_peg_parser_id id, size_t pos) const {
    const common_peg_parser_variant & v = arena.parsers.at(id);
    // Checked before the count goes up, so entry depths run from 0 to max_depth - 1. This turns
    // endless recursion in a grammar into an exception.
    if (ctx.depth >= ctx.max_depth) {
        throw std::runtime_error("PEG parse nested deeper than " + std::to_string(ctx.max_depth) + " parsers at byte " +
                                 std::to_string(pos));
    }
    if (++ctx.n_steps > ctx.max_steps) {
        throw_step_budget(ctx);
    }
    const size_t entry_depth = ctx.depth;
    depth_guard  guard(ctx);
    // Without resuming, self stays invalid, which turns resume_from and keep_point into no-ops.
    if (!ctx.resumes()) {
        return std::visit(parser_executor{ arena, ctx, pos }, v);
    }
    // whether this application looked at the end, and how deep it went, are its own; the caller's add up
    const bool   outer_touched = ctx.touched;
    const size_t outer_peak    = ctx.peak;
    // Cleared so that the parser sees just what its own children did. A flag left by an earlier
    // sibling would make it fix its point at its first child, too early to save work.
    ctx.touched                = false;
    ctx.peak                   = entry_depth;
    // ctx.n_steps already includes this application's own step. A resume thus adds just the steps
    // below it, while apply counts the step itself again.
    result_t r                 = std::visit(parser_executor{ arena, ctx, pos, id, ctx.n_steps, entry_depth }, v);
    ctx.touched                = ctx.touched || outer_touched;
    ctx.peak                   = std::max(ctx.peak, outer_peak);
    return r;
}

// Drops the nodes no resume point reaches once they outweigh the kept ones, so a long stream's abandoned
// trees do not pile up; ids are renumbered in order, so children still come before their parents.
void sweep_nodes(common_peg_parse_context & ctx) {
    std::vector<common_peg_ast_node> & nodes = ctx.ast.nodes;
    // n_live is the size left by the last sweep, so the work is done only after the arena has more
    // than doubled; the 4096 keeps small trees from being swept.
    if (nodes.size() + ctx.ast.n_children <= 2 * ctx.n_live + 4096) {
        return;
    }
    std::vector<char> keep(nodes.size(), 0);
    // The roots are the nodes held by resume points. Ids in the results of earlier parses are not
    // updated, so they hold only until the next parse.
    for (const auto & [key, rp] : ctx.resume) {
        for (const common_peg_ast_id id : rp.nodes) {
            keep[id] = 1;
        }
    }
    // One backward pass is enough: parents have higher ids than their children, so a node's mark
    // is final when it is reached.
    for (size_t i = nodes.size(); i-- > 0;) {
        if (keep[i]) {
            for (const common_peg_ast_id c : nodes[i].children) {
                keep[c] = 1;
            }
        }
    }
    std::vector<common_peg_ast_id> renum(nodes.size(), COMMON_PEG_INVALID_AST_ID);
    size_t                         n          = 0;
    size_t                         n_children = 0;
    for (size_t i = 0; i < nodes.size(); i++) {
        if (!keep[i]) {
            continue;
        }
        renum[i] = n;
        // n never exceeds i, so a move fills only places already read. Keeping nodes 0 and 2 of
        // three renumbers them 0 and 1; the test avoids moving a node onto itself.
        if (n != i) {
            nodes[n] = std::move(nodes[i]);
        }
        nodes[n].id = n;
        for (common_peg_ast_id & c : nodes[n].children) {
            c = renum[c];
        }
        n_children += nodes[n].children.size();
        n++;
    }
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(n), nodes.end());
    for (auto & [key, rp] : ctx.resume) {
        for (common_peg_ast_id & id : rp.nodes) {
            id = renum[id];
        }
    }
    ctx.ast.n_children = n_children;
    ctx.n_live         = n + n_children;
}

}  // namespace

common_peg_parse_result common_peg_arena::parse(common_peg_parse_context & ctx, size_t start) const {
    if (root == COMMON_PEG_INVALID_PARSER_ID) {
        throw std::runtime_error("No root parser set");
    }
    return parse(root, ctx, start);
}

common_peg_parse_result common_peg_arena::parse(common_peg_parser_id id, common_peg_parse_context & ctx,
                                                size_t start) const {
    if (!ctx.resumes()) {
        return parser_executor{ *this, ctx, start }.apply(id, start);
    }
    // each parse of a resumable context stands for one fresh parse of the whole input
    ctx.n_steps     = 0;
    ctx.depth       = 0;
    ctx.parse_depth = 0;
    ctx.touched     = false;
    ctx.peak        = 0;
    // Runs before parsing, while ids sit in the points of resume. During a parse they are also
    // held in local vectors, which a sweep could not renumber.
    sweep_nodes(ctx);
    ctx.resume_next.clear();
    common_peg_parse_result r = parser_executor{ *this, ctx, start }.apply(id, start);
    // Just the points of this parse survive, so old ones do not pile up. If the parse throws, this
    // line is not reached and resume still holds the points from before it.
    ctx.resume.swap(ctx.resume_next);
    ctx.resume_next.clear();
    return r;
}
