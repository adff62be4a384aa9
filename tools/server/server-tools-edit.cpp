// The edit tool and its text operations: exact replacements, with a fuzzy fallback that ignores
// trailing whitespace and typographic characters and rewrites only the lines an edit touches.

#include "server-tools.h"

#include "server-schema.h"

#include "common.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Each from is the UTF-8 encoding of one character, two or three bytes long, and each to is a
// single ASCII byte. Replacing therefore shortens a line, so offsets into normalized text don't
// hold in the raw text.
struct fuzzy_replacement {
    const char * from;
    const char * to;
};

// In the order they are applied: every pass scans the whole line.
const fuzzy_replacement k_fuzzy_replacements[] = {
    { "\xE2\x80\x98", "'" }, { "\xE2\x80\x99", "'" }, { "\xE2\x80\x9A", "'" }, { "\xE2\x80\x9B", "'" },
    { "\xE2\x80\x9C", "\"" }, { "\xE2\x80\x9D", "\"" }, { "\xE2\x80\x9E", "\"" }, { "\xE2\x80\x9F", "\"" },
    { "\xE2\x80\x90", "-" }, { "\xE2\x80\x91", "-" }, { "\xE2\x80\x92", "-" }, { "\xE2\x80\x93", "-" },
    { "\xE2\x80\x94", "-" }, { "\xE2\x80\x95", "-" }, { "\xE2\x88\x92", "-" },
    { "\xC2\xA0", " " },
    { "\xE2\x80\x82", " " }, { "\xE2\x80\x83", " " }, { "\xE2\x80\x84", " " }, { "\xE2\x80\x85", " " },
    { "\xE2\x80\x86", " " }, { "\xE2\x80\x87", " " }, { "\xE2\x80\x88", " " }, { "\xE2\x80\x89", " " },
    { "\xE2\x80\x8A", " " },
    { "\xE2\x80\xAF", " " }, { "\xE2\x81\x9F", " " }, { "\xE3\x80\x80", " " },
};

// Occurrences that do not overlap one counted before; an empty needle has none.
size_t count_occurrences(const std::string & haystack, const std::string & needle) {
    // Without this guard the loop would never end: find matches an empty needle at pos, and pos
    // would advance by zero.
    if (needle.empty()) {
        return 0;
    }
    size_t n   = 0;
    size_t pos = 0;
    while ((pos = haystack.find(needle, pos)) != std::string::npos) {
        n++;
        pos += needle.size();
    }
    return n;
}

} // namespace

// Expects a line without its '\n'. '\r' is stripped along with blanks and tabs, so a CRLF line and
// an LF line with the same text compare equal.
std::string tools_edit::normalize_line_for_fuzzy_match(const std::string & line) {
    std::string s = line;
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.pop_back();
    }
    for (const fuzzy_replacement & r : k_fuzzy_replacements) {
        common_string_replace_all(s, r.from, r.to);
    }
    return s;
}

// Keeps each '\n' while normalizing what lies between them, so line i of the result stands for
// line i of the input. For example, "a  \r\nb" becomes "a\nb". The preserving rewrite below
// depends on this pairing.
std::string tools_edit::normalize_for_fuzzy_match(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (;;) {
        const size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            // The piece after the last '\n' gets no newline added, so a text without a final
            // newline stays that way. If the text ends in '\n', this piece is empty.
            out += normalize_line_for_fuzzy_match(text.substr(start));
            break;
        }
        out += normalize_line_for_fuzzy_match(text.substr(start, lf - start));
        out += '\n';
        start = lf + 1;
    }
    return out;
}

// Joining the pieces gives the text back byte for byte. "a\nb" yields "a\n" and "b", "a\n" yields
// one line, and an empty text yields none.
std::vector<std::string> tools_edit::split_lines_with_endings(const std::string & text) {
    std::vector<std::string> lines;
    size_t                   start = 0;
    while (start < text.size()) {
        const size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, lf + 1 - start));
        start = lf + 1;
    }
    return lines;
}

// Spans are half-open byte ranges that include the '\n' and leave no gaps: "ab\nc" gives [0,3) and
// [3,4).
std::vector<tools_edit::line_span> tools_edit::get_line_spans(const std::string & text) {
    std::vector<line_span> spans;
    size_t                 at = 0;
    for (const std::string & l : split_lines_with_endings(text)) {
        spans.push_back({ at, at + l.size() });
        at += l.size();
    }
    return spans;
}

// Edits must be sorted by pos and must not overlap. They are applied from last to first, so a
// change in length never shifts an edit still to come. With "abcdef", replacing the byte at 4 by
// "Y" and then the byte at 1 by "XX" gives "aXXcdYf". Positions count from the start of a larger
// text in which this text begins at base.
std::string tools_edit::apply_replacements(const std::string & text, const std::vector<matched_edit> & edits,
                                           size_t base) {
    std::string out = text;
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
        const size_t p = it->pos - base;
        // A pos below base wraps to a huge value and fails the first test. The second test
        // subtracts instead of adding, so a large len cannot overflow.
        if (p > out.size() || it->len > out.size() - p) {
            throw std::out_of_range("edit past the end of the text");
        }
        out = out.substr(0, p) + it->replacement + out.substr(p + it->len);
    }
    return out;
}

// Edit positions refer to normalized, and edits must be sorted by pos. Lines no edit touches are
// copied from raw with their own whitespace and characters. A touched line is written from
// normalized, including the parts of it the edit leaves alone.
std::string tools_edit::apply_replacements_preserving_unchanged_lines(const std::string &               raw,
                                                                      const std::string &               normalized,
                                                                      const std::vector<matched_edit> & edits) {
    // A run of lines rewritten together: first is included, end is not, and both index raw_lines
    // and spans alike.
    struct group {
        size_t                    first;
        size_t                    end;
        std::vector<matched_edit> edits;
    };
    const std::vector<std::string> raw_lines = split_lines_with_endings(raw);
    const std::vector<line_span>   spans     = get_line_spans(normalized);

    std::vector<group> groups;
    for (const matched_edit & e : edits) {
        size_t first = spans.size();
        for (size_t i = 0; i < spans.size(); i++) {
            // An edit that starts exactly where one line ends belongs to the next line.
            if (spans[i].start <= e.pos && spans[i].end > e.pos) {
                first = i;
                break;
            }
        }
        size_t last = spans.size();
        for (size_t i = first; i < spans.size(); i++) {
            // An edit that ends right after a '\n' stays on that line and doesn't pull in the
            // next. With spans [0,3) and [3,6), an edit at 1 of length 2 touches only the first
            // line.
            if (spans[i].end >= e.pos + e.len) {
                last = i;
                break;
            }
        }
        // an edit outside every line has no lines to be written into
        if (first == spans.size() || last == spans.size()) {
            throw std::invalid_argument("edit at byte " + std::to_string(e.pos) + " lies outside the file's lines");
        }
        const size_t end = last + 1;
        if (!groups.empty() && groups.back().end > first) {
            groups.back().end = std::max(groups.back().end, end);
            groups.back().edits.push_back(e);
        } else {
            groups.push_back({ first, end, { e } });
        }
    }

    std::string out;
    size_t      next = 0;
    for (const group & g : groups) {
        for (; next < g.first && next < raw_lines.size(); next++) {
            out += raw_lines[next];
        }
        const size_t from  = std::min(spans[g.first].start, normalized.size());
        const size_t to    = std::min(spans[g.end - 1].end, normalized.size());
        // The substring begins at from, so from is passed as base to turn whole-text positions
        // into local ones.
        out += apply_replacements(normalized.substr(from, to - from), g.edits, from);
        // Skips the raw lines the group has just replaced.
        next = g.end;
    }
    for (; next < raw_lines.size(); next++) {
        out += raw_lines[next];
    }
    return out;
}

namespace {

// Every edit is checked and placed in memory before the single write_file call, so an edit that
// can't be placed leaves the file as it was.
struct tool_edit_file : server_tool {
    std::string root;

    explicit tool_edit_file(std::string root_dir) : root(std::move(root_dir)) {
        name             = "edit_file";
        display_name     = "Edit file";
        permission_write = true;
        is_streamable    = false;
    }

    json get_definition() const override {
        // In these json initializer lists, a list made up only of pairs that start with a string
        // becomes an object, while a list of plain strings, as under "required", becomes an array.
        const json item = {
            { "type", "object" },
            { "properties",
              { { "old_text",
                  { { "type", "string" },
                    { "description",
                      "Exact text to find; must be unique in the file and must not overlap with other edits" } } },
                { "new_text", { { "type", "string" }, { "description", "Text to replace old_text with" } } } } },
            { "required", { "old_text", "new_text" } },
        };
        return json{
            { "type", "function" },
            { "function",
              { { "name", name },
                { "description",
                  "Edit a file using exact text replacement. Each edits[].old_text must be unique in the file and is "
                  "matched against the original content, not incrementally. Merge nearby changes into one edit "
                  "instead of overlapping edits. Use write_file to replace the whole file." },
                { "parameters",
                  { { "type", "object" },
                    { "properties",
                      { { "path", { { "type", "string" }, { "description", "Path to the file to edit" } } },
                        { "edits",
                          { { "type", "array" },
                            { "description", "One or more exact text replacements to apply" },
                            { "items", item } } } } },
                    { "required", { "path", "edits" } } } } } },
        };
    }

    static json error_of(const std::string & message) { return json{ { "error", message } }; }

    json invoke(const json & params, const stream *) override {
        struct edit_req {
            std::string old_text;
            std::string new_text;
        };
        // at and get throw if a key is missing or has the wrong type, so such input leaves as an
        // exception and not as an error_of result.
        const std::string path  = params.at("path").get<std::string>();
        const json &      edits = params.at("edits");
        if (!edits.is_array() || edits.empty()) {
            return error_of("\"edits\" must be a non-empty array");
        }
        std::vector<edit_req> reqs;
        for (size_t i = 0; i < edits.size(); i++) {
            edit_req r{ edits[i].at("old_text").get<std::string>(), edits[i].at("new_text").get<std::string>() };
            // find would report an empty text at offset 0, so it could not identify a place to
            // edit.
            if (r.old_text.empty()) {
                return error_of(common_string_format("edits[%zu].old_text must not be empty", i));
            }
            reqs.push_back(std::move(r));
        }

        auto              io      = make_tools_io(params, root);
        // An empty string means the path is accepted. This is asked before the file is read.
        const std::string refused = io->refusal(path);
        if (!refused.empty()) {
            return error_of(refused);
        }
        std::string content;
        if (!io->read_file(path, content)) {
            return error_of("failed to open file: " + path);
        }

        const std::string norm_content = tools_edit::normalize_for_fuzzy_match(content);
        bool              fuzzy        = false;
        for (size_t i = 0; i < reqs.size(); i++) {
            if (content.find(reqs[i].old_text) != std::string::npos) {
                continue;
            }
            if (norm_content.find(tools_edit::normalize_for_fuzzy_match(reqs[i].old_text)) != std::string::npos) {
                // One edit that matches only after normalization switches the whole call to the
                // normalized text, even for edits that match verbatim, because all positions must
                // refer to the same text.
                fuzzy = true;
                continue;
            }
            return error_of(common_string_format(
                "could not find edits[%zu].old_text in %s, it must match the file's current content exactly", i,
                path.c_str()));
        }
        const std::string & base = fuzzy ? norm_content : content;

        std::vector<tools_edit::matched_edit> located;
        for (size_t i = 0; i < reqs.size(); i++) {
            const std::string norm_old = tools_edit::normalize_for_fuzzy_match(reqs[i].old_text);
            const std::string search   = fuzzy ? norm_old : reqs[i].old_text;
            // Counted in the normalized text even when every edit matches verbatim. Two places
            // that differ only in curly versus straight quotes therefore count as 2, and the edit
            // is refused as ambiguous.
            const size_t      n        = count_occurrences(norm_content, norm_old);
            if (n >= 2) {
                return error_of(common_string_format("found %zu occurrences of edits[%zu].old_text in %s, it must be unique",
                                                     n, i, path.c_str()));
            }
            const size_t pos = search.empty() ? 0 : base.find(search);
            // an old text that matched verbatim but whose normalized form is not in the normalized file
            // (it starts or ends inside a character that normalization replaces) has no place there
            if (pos == std::string::npos) {
                return error_of(common_string_format(
                    "edits[%zu].old_text cannot be placed in %s: it begins or ends inside a character that fuzzy "
                    "matching replaces",
                    i, path.c_str()));
            }
            // The request's index travels with the edit, so messages can still name the caller's
            // numbering after the sort.
            located.push_back({ i, pos, search.size(), reqs[i].new_text });
        }
        // Both apply functions need this order, and it lets the overlap check compare neighbours
        // only.
        std::sort(located.begin(), located.end(),
                  [](const tools_edit::matched_edit & a, const tools_edit::matched_edit & b) { return a.pos < b.pos; });
        for (size_t k = 1; k < located.size(); k++) {
            // Edits may touch but not overlap: after one at 3 of length 4, the next may start at 7
            // but not at 6.
            if (located[k].pos < located[k - 1].pos + located[k - 1].len) {
                return error_of(common_string_format(
                    "edits[%zu] and edits[%zu] overlap in %s; merge them into one edit or target disjoint regions",
                    located[k - 1].index, located[k].index, path.c_str()));
            }
        }

        std::string updated;
        if (fuzzy) {
            try {
                // Throws when the normalized text has no lines at all, for example when the file
                // holds only blanks and no newline.
                updated = tools_edit::apply_replacements_preserving_unchanged_lines(content, base, located);
            } catch (const std::invalid_argument &) {
                return error_of("cannot place the edits in " + path +
                                ": the file has no line for them after whitespace is ignored");
            }
        } else {
            updated = tools_edit::apply_replacements(content, located, 0);
        }
        // Identical content is reported as an error and the file is not written.
        if (updated == content) {
            return error_of("no changes made: the replacement(s) produced identical content");
        }
        if (!io->write_file(path, updated)) {
            return error_of("failed to write file: " + path);
        }
        return json{ { "result", "file edited successfully" }, { "path", path }, { "edits_applied", (int64_t) reqs.size() } };
    }
};

} // namespace

std::unique_ptr<server_tool> server_tools_make_edit_file(const std::string & root) {
    return std::make_unique<tool_edit_file>(root);
}
