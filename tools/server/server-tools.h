#pragma once

// Agent tools behind GET and POST "/tools": the abstract tool, the registry filled once at start-up,
// the file and process access every built-in tool goes through, and the built-in tools.
//
// The registry is filled by setup() on the main thread before the HTTP server serves; afterwards its
// tool list is only read. Tools keep no per-call state: one tool object may run on several HTTP
// workers at once, and a streamed call runs on a worker thread of its own. Tool failures in their own
// terms are results ({"error": ...}); malformed parameters throw and become HTTP errors.
//
// File access is confined to the server's folder (the directory it was started in): every path, after
// joining with the call's working directory and resolving symbolic links, must stay inside it.

#include "server-http.h"
#include "server-queue.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::ordered_json;

struct server_mcp;

struct server_tool {
    std::string name;
    std::string display_name;
    bool        permission_write = false;
    bool        is_streamable    = false;

    // Output channel of one streamed call; lives for that call on its worker thread.
    struct stream {
        server_response &     queue;
        int32_t               id_task;
        // True while the client is connected; may be empty.
        std::function<bool()> keep_going;

        // Sends one piece of output; an empty text sends nothing.
        void push(const std::string & text) const;
    };

    virtual ~server_tool() = default;
    // {"type": "function", "function": {"name", "description", "parameters"}}.
    virtual json        get_definition() const = 0;
    virtual std::string type() const { return "builtin"; }
    // out is null for a call that is not streamed. Throws for malformed parameters.
    virtual json        invoke(const json & params, const stream * out) = 0;

    // {"display_name", "tool", "type", "permissions": {"write"}, "definition"}.
    json to_json() const;
};

// One record of streamed tool output.
struct server_tool_stream_result : server_task_result {
    std::string chunk;
    bool        done = false;
    std::string error;

    json to_json() override;
};

struct server_tools {
    // Fixed after setup.
    std::vector<std::unique_ptr<server_tool>> tools;
    std::string                               root; // the folder file tools are confined to

    // Carries only server_tool_stream_result records.
    server_response      queue;
    std::atomic<int32_t> next_id{ 0 };

    server_http_handler handle_get;
    server_http_handler handle_post;

    // The built-in tools named ("all": every one) under the folder root, then the tools of the MCP
    // servers of mcp. Throws std::runtime_error for an unknown name or when child processes are
    // unsupported.
    void setup(const std::vector<std::string> & names, server_mcp * mcp, const std::string & root);

    server_tool * find(const std::string & name) const;
};

// The names of the built-in tools, in registration order.
const std::vector<std::string> & server_tools_builtin_names();

// ---------------------------------------------------------------------------------------------
// File and process access of one call

struct tools_run_result {
    std::string output;
    int         exit_code = -1;
    bool        timed_out = false;
};

// One piece of a child's output; false stops the child.
using tools_output_cb = std::function<bool(const std::string &)>;

struct tools_io {
    virtual ~tools_io() = default;

    // Empty when the path (and the call's working directory) stay inside the server's folder; else
    // the message for the client. Every operation below refuses such paths on its own as well.
    virtual std::string refusal(const std::string & path) const = 0;

    virtual bool is_directory(const std::string & path)                              = 0;
    virtual bool is_regular_file(const std::string & path)                           = 0;
    virtual bool file_size(const std::string & path, size_t & size)                  = 0;
    virtual bool read_file(const std::string & path, std::string & content)          = 0;
    // Creates missing parent directories, truncates and writes in place.
    virtual bool write_file(const std::string & path, const std::string & content)   = 0;
    // Files under the directory, relative to it with "/" separators; error set when it is none.
    virtual std::vector<std::string> list_files(const std::string & dir, std::string & error) = 0;
    // Runs args (no shell of its own) in the call's working directory; output capped at max_output
    // bytes, the child stopped after timeout_s seconds (0 or less: at once).
    virtual tools_run_result run(const std::vector<std::string> & args, size_t max_output, int timeout_s,
                                 const tools_output_cb & on_output) = 0;
};

struct tools_io_basic : tools_io {
    std::string root; // absolute
    std::string cwd;  // the call's working directory; empty: the root

    tools_io_basic(std::string root, std::string cwd) : root(std::move(root)), cwd(std::move(cwd)) {}

    // The path joined with the call's working directory (itself taken against the root) when relative.
    std::string resolve(const std::string & path) const;

    std::string refusal(const std::string & path) const override;
    bool        is_directory(const std::string & path) override;
    bool        is_regular_file(const std::string & path) override;
    bool        file_size(const std::string & path, size_t & size) override;
    bool        read_file(const std::string & path, std::string & content) override;
    bool        write_file(const std::string & path, const std::string & content) override;
    std::vector<std::string> list_files(const std::string & dir, std::string & error) override;
    tools_run_result         run(const std::vector<std::string> & args, size_t max_output, int timeout_s,
                                 const tools_output_cb & on_output) override;

    // The directory walk behind list_files when no version-control listing is at hand.
    std::vector<std::string> list_files_fallback(const std::string & resolved_dir);

  private:
    bool is_inside(const std::string & resolved) const;
};

// The access object of one call: "cwd" of the parameters under the folder root.
std::unique_ptr<tools_io> make_tools_io(const json & params, const std::string & root);

// Whether a relative path (with "/" separators) matches a glob: a pattern without "/" matches the last
// component, "**/..." and "/..." the whole path, any other pattern the path behind some directory.
bool path_glob_match(const std::string & pattern, const std::string & path);

// ---------------------------------------------------------------------------------------------
// Text operations of the edit tool. Pure functions of their arguments.

struct tools_edit {
    struct line_span {
        size_t start = 0;
        size_t end   = 0; // exclusive, after the line feed when there is one
    };
    struct matched_edit {
        size_t      index = 0;
        size_t      pos   = 0;
        size_t      len   = 0;
        std::string replacement;
    };

    // Without trailing spaces, tabs and carriage returns; typographic quotes, dashes and Unicode spaces
    // as their ASCII counterparts.
    static std::string              normalize_line_for_fuzzy_match(const std::string & line);
    // Every line normalized; as many line feeds as the text.
    static std::string              normalize_for_fuzzy_match(const std::string & text);
    static std::vector<std::string> split_lines_with_endings(const std::string & text);
    static std::vector<line_span>   get_line_spans(const std::string & text);
    // Edits sorted by position, positions counted from base. Throws std::out_of_range past the end.
    static std::string apply_replacements(const std::string & text, const std::vector<matched_edit> & edits,
                                          size_t base);
    // Edits located in the normalized text; only the lines they touch are taken from it, every other
    // line is the raw text's. Throws std::invalid_argument for an edit outside every line.
    static std::string apply_replacements_preserving_unchanged_lines(const std::string &               raw,
                                                                     const std::string &               normalized,
                                                                     const std::vector<matched_edit> & edits);
};

// The built-in tool objects, in registration order, confined to the folder root.
std::vector<std::unique_ptr<server_tool>> server_tools_make_builtin(const std::string & root);
