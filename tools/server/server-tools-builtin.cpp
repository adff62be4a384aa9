// The built-in tools but the edit tool: read, find, grep, shell command, write, date and time.

#include "server-tools.h"

#include "server-schema.h"

#include "common.h"
#include "vomba-trigger-regex.h"

#include <cctype>
#include <ctime>

namespace {

// A built-in tool knows the folder its file access is confined to.
struct builtin_tool : server_tool {
    std::string root;

    builtin_tool(std::string root, const char * tool_name, const char * display, bool write, bool streamable) :
        root(std::move(root)) {
        name             = tool_name;
        display_name     = display;
        permission_write = write;
        is_streamable    = streamable;
    }

    json function_def(const char * description, json parameters) const {
        return json{
            { "type", "function" },
            { "function", { { "name", name }, { "description", description }, { "parameters", std::move(parameters) } } },
        };
    }
};

json prop(const char * type, const std::string & description) {
    return json{ { "type", type }, { "description", description } };
}

json error_of(const std::string & message) {
    return json{ { "error", message } };
}

// Lines without their line feeds; a final line feed opens no extra line.
std::vector<std::string> split_lines(const std::string & content) {
    std::vector<std::string> lines;
    size_t                   start = 0;
    while (start < content.size()) {
        const size_t lf = content.find('\n', start);
        if (lf == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------

struct tool_read_file : builtin_tool {
    static constexpr size_t k_max_bytes = 16384;

    explicit tool_read_file(const std::string & root) : builtin_tool(root, "read_file", "Read file", false, false) {}

    json get_definition() const override {
        return function_def(
            "Read the contents of a file. Optionally specify a 1-based line range. If append_loc is true, each line "
            "is prefixed with its line number (e.g. \"1\xE2\x86\x92...\").",
            { { "type", "object" },
              { "properties",
                { { "path", prop("string", "Path to the file") },
                  { "start_line", prop("integer", "First line to read, 1-based (default: 1)") },
                  { "end_line", prop("integer", "Last line to read, 1-based inclusive (default: end of file)") },
                  { "append_loc", prop("boolean", "Prefix each line with its line number") } } },
              { "required", { "path" } } });
    }

    json invoke(const json & params, const stream *) override {
        const std::string path       = params.at("path").get<std::string>();
        const int         start_line = json_value(params, "start_line", 1);
        const int         end_line   = json_value(params, "end_line", -1);
        const bool        append_loc = json_value(params, "append_loc", false);

        auto              io      = make_tools_io(params, root);
        const std::string refused = io->refusal(path);
        if (!refused.empty()) {
            return error_of(refused);
        }
        size_t size = 0;
        if (!io->file_size(path, size)) {
            return error_of("cannot stat file: " + path);
        }
        if (size > k_max_bytes && end_line == -1) {
            return error_of(common_string_format(
                "file too large (%zu bytes, max %zu). Use start_line/end_line to read a portion.", size, k_max_bytes));
        }
        std::string content;
        if (!io->read_file(path, content)) {
            return error_of("failed to open file: " + path);
        }
        std::string                    text;
        const std::vector<std::string> lines = split_lines(content);
        for (size_t i = 0; i < lines.size(); i++) {
            const long n = (long) i + 1;
            if (n < start_line) {
                continue;
            }
            if (end_line != -1 && n > end_line) {
                break;
            }
            const std::string piece = (append_loc ? std::to_string(n) + "\xE2\x86\x92" : std::string()) + lines[i] + "\n";
            if (text.size() + piece.size() > k_max_bytes) {
                text += "[output truncated]";
                break;
            }
            text += piece;
        }
        return json{ { "plain_text_response", text } };
    }
};

// ---------------------------------------------------------------------------------------------

struct tool_file_glob_search : builtin_tool {
    static constexpr size_t k_limit = 100;

    explicit tool_file_glob_search(const std::string & root) :
        builtin_tool(root, "file_glob_search", "File search", false, false) {}

    json get_definition() const override {
        return function_def(
            "Recursively search for files matching a glob pattern under a directory. Files ignored by .gitignore are "
            "skipped when the directory is inside a git repository, and common junk directories (.git, node_modules, "
            "build, dist, etc.) otherwise. A pattern with no '/' (e.g. \"*.cpp\") matches the file's basename at any "
            "depth; a pattern containing '/' matches the full relative path and, unless already anchored with \"**/\" "
            "or a leading '/', is automatically prefixed with \"**/\".",
            { { "type", "object" },
              { "properties",
                { { "path", prop("string", "Base directory to search in") },
                  { "include",
                    prop("string", "Glob pattern for files to include (e.g. \"*.cpp\" or \"src/**/*.cpp\"). Default: **") },
                  { "exclude", prop("string", "Glob pattern for files to exclude") } } },
              { "required", { "path" } } });
    }

    json invoke(const json & params, const stream *) override {
        const std::string path    = params.at("path").get<std::string>();
        const std::string include = json_value(params, "include", std::string("**"));
        const std::string exclude = json_value(params, "exclude", std::string());

        auto              io      = make_tools_io(params, root);
        const std::string refused = io->refusal(path);
        if (!refused.empty()) {
            return error_of(refused);
        }
        std::string                    error;
        const std::vector<std::string> files = io->list_files(path, error);
        if (!error.empty()) {
            return error_of(error);
        }
        std::vector<std::string> kept;
        for (const std::string & f : files) {
            if (path_glob_match(include, f) && (exclude.empty() || !path_glob_match(exclude, f))) {
                kept.push_back(f);
            }
        }
        std::string text;
        for (size_t i = 0; i < kept.size() && i < k_limit; i++) {
            text += kept[i] + "\n";
        }
        text += "\n---\nTotal matches: " + std::to_string(kept.size()) + "\n";
        if (kept.size() > k_limit) {
            text += common_string_format(
                "[%zu results limit reached (%zu total matches). Refine the glob pattern to narrow the search.]\n",
                k_limit, kept.size());
        }
        return json{ { "plain_text_response", text } };
    }
};

// ---------------------------------------------------------------------------------------------

struct tool_grep_search : builtin_tool {
    static constexpr size_t k_limit = 100;

    explicit tool_grep_search(const std::string & root) : builtin_tool(root, "grep_search", "Grep search", false, false) {}

    json get_definition() const override {
        return function_def(
            "Search for a pattern in files under a path and return the matching lines with their file paths "
            "(relative to the given directory unless a single file is searched). Files ignored by .gitignore are "
            "skipped inside a git repository, and common junk directories otherwise. For include and exclude, a "
            "pattern without '/' matches the basename at any depth; a pattern containing '/' matches the full "
            "relative path and is auto-anchored with \"**/\" unless already anchored.",
            { { "type", "object" },
              { "properties",
                { { "path", prop("string", "File or directory to search in") },
                  { "pattern", prop("string", "Pattern to search for (regular expression unless literal is true)") },
                  { "include", prop("string", "Glob pattern to filter files (default: **)") },
                  { "exclude", prop("string", "Glob pattern to exclude files") },
                  { "return_line_numbers", prop("boolean", "If true, include line numbers in results") },
                  { "literal",
                    prop("boolean", "Treat pattern as a literal string instead of a regular expression (default: false)") },
                  { "ignore_case", prop("boolean", "Case-insensitive search (default: false)") },
                  { "context_lines",
                    prop("integer", "Number of lines of context to show before and after each match (default: 0)") } } },
              { "required", { "path", "pattern" } } });
    }

    static std::string escape_literal(const std::string & s) {
        static const std::string special = "\\^$.|?*+()[]{}";
        std::string              out;
        for (char c : s) {
            if (special.find(c) != std::string::npos) {
                out += '\\';
            }
            out += c;
        }
        return out;
    }

    // The pattern matching either case of every ASCII letter it names: a letter becomes a class of
    // both, a class gains the other case of its letters and letter ranges. Escapes stay as written.
    static std::string fold_case(const std::string & p) {
        const auto other = [](char c) { return (char) (std::islower((unsigned char) c) ? std::toupper((unsigned char) c)
                                                                                     : std::tolower((unsigned char) c)); };
        const auto is_letter = [](char c) { return std::isalpha((unsigned char) c) != 0; };
        // the bytes an escape at p[i] (a backslash) spans
        const auto escape_len = [&p](size_t i) -> size_t {
            if (i + 1 >= p.size()) {
                return 1;
            }
            switch (p[i + 1]) {
                case 'x': return 4;
                case 'u': return 6;
                case 'c': return 3;
                default: return 2;
            }
        };
        std::string out;
        size_t      i = 0;
        while (i < p.size()) {
            const char c = p[i];
            if (c == '\\') {
                const size_t n = std::min(escape_len(i), p.size() - i);
                out += p.substr(i, n);
                i += n;
            } else if (c == '[') {
                std::string body;  // as written
                std::string extra; // the other case of its letters
                size_t      j = i + 1;
                if (j < p.size() && p[j] == '^') {
                    body += '^';
                    j++;
                }
                while (j < p.size() && p[j] != ']') {
                    if (p[j] == '\\') {
                        const size_t n = std::min(escape_len(j), p.size() - j);
                        body += p.substr(j, n);
                        j += n;
                        continue;
                    }
                    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
                        const char lo = p[j];
                        const char hi = p[j + 2];
                        body += p.substr(j, 3);
                        if (is_letter(lo) && is_letter(hi) && (std::islower((unsigned char) lo) != 0) ==
                                                                 (std::islower((unsigned char) hi) != 0)) {
                            extra += std::string(1, other(lo)) + "-" + other(hi);
                        }
                        j += 3;
                        continue;
                    }
                    body += p[j];
                    if (is_letter(p[j])) {
                        extra += other(p[j]);
                    }
                    j++;
                }
                out += "[" + body + extra;
                if (j < p.size()) {
                    out += ']';
                    j++;
                }
                i = j;
            } else if (is_letter(c)) {
                out += std::string("[") + c + other(c) + "]";
                i++;
            } else {
                out += c;
                i++;
            }
        }
        return out;
    }

    json invoke(const json & params, const stream *) override {
        const std::string path        = params.at("path").get<std::string>();
        const std::string pattern     = params.at("pattern").get<std::string>();
        const std::string include     = json_value(params, "include", std::string("**"));
        const std::string exclude     = json_value(params, "exclude", std::string());
        const bool        line_nums   = json_value(params, "return_line_numbers", false);
        const bool        literal     = json_value(params, "literal", false);
        const bool        ignore_case = json_value(params, "ignore_case", false);
        const int         ctx_arg     = json_value(params, "context_lines", 0);
        const size_t      context     = ctx_arg > 0 ? (size_t) ctx_arg : 0;
        const bool        numbers     = line_nums || context > 0;

        // a matcher that never backtracks: a backtracking one recurses once per byte on patterns like
        // ".*x" and overflows its stack on one long line of a file
        vomba_trigger_regex re;
        try {
            const std::string expr = literal ? escape_literal(pattern) : pattern;
            re                     = vomba_trigger_regex(ignore_case ? fold_case(expr) : expr);
        } catch (const std::exception & e) {
            return error_of(std::string("invalid regex: ") + e.what());
        }
        std::vector<std::ptrdiff_t> caps;

        auto              io      = make_tools_io(params, root);
        const std::string refused = io->refusal(path);
        if (!refused.empty()) {
            return error_of(refused);
        }
        std::vector<std::pair<std::string, std::string>> targets; // file to read, path to print
        if (io->is_regular_file(path)) {
            targets.push_back({ path, path });
        } else if (io->is_directory(path)) {
            std::string                    error;
            const std::vector<std::string> files = io->list_files(path, error);
            if (!error.empty()) {
                return error_of(error);
            }
            for (const std::string & f : files) {
                if (path_glob_match(include, f) && (exclude.empty() || !path_glob_match(exclude, f))) {
                    targets.push_back({ path.empty() || path.back() == '/' ? path + f : path + "/" + f, f });
                }
            }
        } else {
            return error_of("path does not exist: " + path);
        }

        std::string text;
        size_t      n_matches     = 0;
        bool        limit_reached = false;
        for (const auto & [file, shown] : targets) {
            if (limit_reached) {
                break;
            }
            std::string content;
            if (!io->read_file(file, content)) {
                continue;
            }
            const std::vector<std::string> lines = split_lines(content);
            if (lines.empty()) {
                continue;
            }
            if (n_matches >= k_limit) {
                limit_reached = true;
                break;
            }
            for (size_t j = 0; j < lines.size(); j++) {
                if (re.run(lines[j].data(), lines[j].size(), false, caps)) {
                    const size_t first = context == 0 ? j : (j >= context ? j - context : 0);
                    const size_t last  = context == 0 ? j : std::min(j + context, lines.size() - 1);
                    for (size_t k = first; k <= last; k++) {
                        const char * sep = k == j ? ":" : "-";
                        text += shown + sep;
                        if (numbers) {
                            text += std::to_string(k + 1) + sep;
                        }
                        text += lines[k] + "\n";
                    }
                    if (context > 0) {
                        text += "--\n";
                    }
                    n_matches++;
                }
                if (j + 1 < lines.size() && n_matches >= k_limit) {
                    limit_reached = true;
                    break;
                }
            }
        }
        text += "\n---\nTotal matches: " + std::to_string(n_matches) + "\n";
        if (limit_reached) {
            text += common_string_format("[%zu matches limit reached. Narrow the path/pattern/include to see more.]\n",
                                         k_limit);
        }
        return json{ { "plain_text_response", text } };
    }
};

// ---------------------------------------------------------------------------------------------

struct tool_exec_shell_command : builtin_tool {
    static constexpr int    k_default_timeout_s = 10;
    static constexpr int    k_max_timeout_s     = 60;
    static constexpr size_t k_max_output        = 16384;

    explicit tool_exec_shell_command(const std::string & root) :
        builtin_tool(root, "exec_shell_command", "Execute shell command", true, true) {}

    json get_definition() const override {
        return function_def(
            "Execute a shell command and return its output (stdout and stderr combined).",
            { { "type", "object" },
              { "properties",
                { { "command", prop("string", "Shell command to execute") },
                  { "timeout",
                    prop("integer", common_string_format("Timeout in seconds (default 10, max %d)", k_max_timeout_s)) },
                  { "max_output_size",
                    prop("integer", common_string_format("Maximum output size in bytes (default %zu)", k_max_output)) } } },
              { "required", { "command" } } });
    }

    json invoke(const json & params, const stream * out) override {
        const std::string command = params.at("command").get<std::string>();
        const int         timeout = std::min(json_value(params, "timeout", k_default_timeout_s), k_max_timeout_s);
        const size_t      cap     = std::min<uint32_t>((uint32_t) json_value(params, "max_output_size", (int) k_max_output),
                                                       (uint32_t) k_max_output);

        auto              io      = make_tools_io(params, root);
        const std::string refused = io->refusal(".");
        if (!refused.empty()) {
            return error_of(refused);
        }
        // the command text is one argument of the shell, never spliced into another command line
        const std::vector<std::string> args = { "sh", "-c", command };
        if (out == nullptr) {
            const tools_run_result r    = io->run(args, cap, timeout, nullptr);
            std::string            text = r.output + common_string_format("\n[exit code: %d]", r.exit_code);
            if (r.timed_out) {
                text += " [exit due to timed out]";
            }
            return json{ { "plain_text_response", text } };
        }
        const auto going = [out]() { return !out->keep_going || out->keep_going(); };
        const tools_run_result r = io->run(args, cap, timeout, [out, &going](const std::string & piece) {
            out->push(piece);
            return going();
        });
        if (going()) {
            out->push(common_string_format("\n[exit code: %d]", r.exit_code) + (r.timed_out ? " [exit due to timed out]" : ""));
        }
        return nullptr;
    }
};

// ---------------------------------------------------------------------------------------------

struct tool_write_file : builtin_tool {
    explicit tool_write_file(const std::string & root) : builtin_tool(root, "write_file", "Write file", true, false) {}

    json get_definition() const override {
        return function_def("Write content to a file, creating it (including parent directories) if it does not exist. "
                            "May use with edit_file for more complex edits.",
                            { { "type", "object" },
                              { "properties",
                                { { "path", prop("string", "Path of the file to write") },
                                  { "content", prop("string", "Content to write") } } },
                              { "required", { "path", "content" } } });
    }

    json invoke(const json & params, const stream *) override {
        const std::string path    = params.at("path").get<std::string>();
        const std::string content = params.at("content").get<std::string>();

        auto              io      = make_tools_io(params, root);
        const std::string refused = io->refusal(path);
        if (!refused.empty()) {
            return error_of(refused);
        }
        if (!io->write_file(path, content)) {
            return error_of("failed to write file: " + path);
        }
        return json{ { "result", "file written successfully" }, { "path", path }, { "bytes", (uint64_t) content.size() } };
    }
};

// ---------------------------------------------------------------------------------------------

struct tool_get_datetime : builtin_tool {
    explicit tool_get_datetime(const std::string & root) :
        builtin_tool(root, "get_datetime", "Get Date & Time", false, false) {}

    json get_definition() const override {
        return function_def(
            "Returns the current date and time in UTC",
            { { "type", "object" },
              { "properties",
                { { "format",
                    prop("string", "strftime()-style format string for the output (default: \"%Y-%m-%dT%H:%M:%SZ\", e.g. "
                                   "ISO 8601). Choose your own format if you need something else, e.g. \"%A, %B %d %Y\" "
                                   "for a human-readable date.") } } } });
    }

    json invoke(const json & params, const stream *) override {
        const std::string format = json_value(params, "format", std::string("%Y-%m-%dT%H:%M:%SZ"));
        const std::time_t now    = std::time(nullptr);
        std::tm           tm{};
        gmtime_r(&now, &tm);
        char         buf[256];
        const size_t n = format.empty() ? 0 : std::strftime(buf, sizeof(buf), format.c_str(), &tm);
        if (n == 0) {
            return error_of("invalid format string");
        }
        return json{ { "result", std::string(buf, n) } };
    }
};

} // namespace

std::unique_ptr<server_tool> server_tools_make_edit_file(const std::string & root);

std::vector<std::unique_ptr<server_tool>> server_tools_make_builtin(const std::string & root) {
    std::vector<std::unique_ptr<server_tool>> t;
    t.push_back(std::make_unique<tool_read_file>(root));
    t.push_back(std::make_unique<tool_file_glob_search>(root));
    t.push_back(std::make_unique<tool_grep_search>(root));
    t.push_back(std::make_unique<tool_exec_shell_command>(root));
    t.push_back(std::make_unique<tool_write_file>(root));
    t.push_back(server_tools_make_edit_file(root));
    t.push_back(std::make_unique<tool_get_datetime>(root));
    return t;
}

bool path_glob_match(const std::string & pattern, const std::string & path) {
    if (pattern.find('/') == std::string::npos) {
        const size_t slash = path.rfind('/');
        return common_glob_match(pattern, slash == std::string::npos ? path : path.substr(slash + 1));
    }
    if (pattern.rfind("**/", 0) == 0) {
        return common_glob_match(pattern, path);
    }
    if (pattern[0] == '/') {
        return common_glob_match(pattern.substr(1), path);
    }
    return common_glob_match("**/" + pattern, path);
}
