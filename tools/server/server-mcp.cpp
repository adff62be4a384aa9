// The MCP client: configuration, JSON-RPC transport over a child's standard streams, and the manager.

#include "server-mcp.h"

#include "server-common.h"
#include "server-schema.h"

#include "common.h"
#include "log.h"

#include "server-pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// ---------------------------------------------------------------------------------------------
// Configuration

std::vector<server_mcp_server_config> server_mcp_server_config::parse_cursor_format(const json & value) {
    std::vector<server_mcp_server_config> out;
    // A missing or wrongly shaped "mcpServers" gives an empty list rather than an exception, so
    // load_config_text only warns about it.
    if (!value.is_object() || !value.contains("mcpServers") || !value.at("mcpServers").is_object()) {
        return out;
    }
    for (const auto & [key, entry] : value.at("mcpServers").items()) {
        if (!entry.is_object()) {
            // the library's own type error, as for any other member of the wrong type
            (void) entry.at("command");
        }
        server_mcp_server_config c;
        c.name    = key;
        c.command = entry.contains("command") ? entry.at("command").get<std::string>() : std::string();
        c.cwd     = entry.contains("cwd") ? entry.at("cwd").get<std::string>() : std::string();
        // Fractions are cut off: 1500.9 becomes 1500, and 1e12 ends at 2147483647. Without this
        // member the default of 30000 stays.
        if (entry.contains("timeout_ms")) {
            const json & t = entry.at("timeout_ms");
            if (!t.is_number()) {
                (void) t.get<double>(); // throws the type error
            }
            // a value past the 32-bit range is held at its end rather than wrapped
            c.timeout_ms = (int32_t) std::clamp(std::trunc(t.get<double>()), (double) INT32_MIN, (double) INT32_MAX);
        }
        // An "args" that is not an array, like an "env" that is not an object, is passed over
        // silently; a non-string element inside either one throws.
        if (entry.contains("args") && entry.at("args").is_array()) {
            for (const json & a : entry.at("args")) {
                c.args.push_back(a.get<std::string>());
            }
        }
        if (entry.contains("env") && entry.at("env").is_object()) {
            for (const auto & [k, v] : entry.at("env").items()) {
                c.env[k] = v.get<std::string>();
            }
        }
        // Tested after the other members have been read, so a member of the wrong type throws even
        // in an entry that would be skipped.
        if (c.command.empty()) {
            LOG_WRN("MCP server '%s' has no command, skipping\n", c.name.c_str());
            continue;
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<server_mcp_server_config> server_mcp_server_config::parse_from_json(const std::string & text) {
    return parse_cursor_format(json::parse(text, nullptr, true, false));
}

// The whole text is parsed before the first append, so a text that throws leaves the list as it
// was.
void server_mcp::load_config_text(std::vector<server_mcp_server_config> & into, const std::string & text) {
    std::vector<server_mcp_server_config> parsed;
    try {
        parsed = server_mcp_server_config::parse_from_json(text);
    } catch (const std::exception & e) {
        throw std::runtime_error(std::string("failed to parse MCP config JSON: ") + e.what());
    }
    if (parsed.empty()) {
        LOG_WRN("%s", "MCP config: no servers found in JSON\n");
    }
    for (auto & c : parsed) {
        bool dup = false;
        // The list grows as this loop runs, and the entry already there wins. As start loads the
        // file first, a name in both the file and the inline JSON keeps the file's settings.
        for (const auto & have : into) {
            dup |= have.name == c.name;
        }
        if (dup) {
            LOG_WRN("MCP config: duplicate server name '%s', skipping\n", c.name.c_str());
            continue;
        }
        into.push_back(std::move(c));
    }
}

// ---------------------------------------------------------------------------------------------
// JSON-RPC transport: one request at a time, replies matched by id

struct server_mcp_transport {
    // Fixed after construction.
    std::string name;
    // Limit for one request and its reply. A first call also performs the handshake, which has a
    // limit of its own, so with 30000 it can take about 60 seconds.
    int32_t     timeout_ms = 30000;

    // Requests and notifications travel through out_pipe to the thread that feeds the child;
    // in_pipe brings the child's lines back to send_rpc.
    std::shared_ptr<server_pipe<std::string>> out_pipe = std::make_shared<server_pipe<std::string>>();
    std::shared_ptr<server_pipe<std::string>> in_pipe  = std::make_shared<server_pipe<std::string>>();

    virtual ~server_mcp_transport() = default;
    virtual bool start()           = 0;
    virtual void close()           = 0;
    virtual bool is_alive() const  = 0;
    // Takes request_mutex, which is not recursive: it must not be called from inside an exchange,
    // and it waits for one that is running.
    virtual std::string diagnostics() {
        std::lock_guard<std::mutex> lock(request_mutex);
        return last_error;
    }

    std::vector<server_mcp_tool_def> list_tools(const server_mcp_stop_fn & should_stop);
    json call_tool(const std::string & tool, const json & arguments, const server_mcp_stop_fn & should_stop);

  protected:
    // Guarded by request_mutex, held for one whole exchange.
    std::mutex                       request_mutex;
    // Used up by every request, failed ones included, so that a late reply can't be taken for the
    // answer to a newer request.
    uint64_t                         next_id     = 1;
    bool                             initialized = false;
    // Set by a failed handshake or tool listing and not cleared by a later success.
    std::string                      last_error;
    std::vector<server_mcp_tool_def> tools;

  private:
    json send_rpc(const json & request, const server_mcp_stop_fn & should_stop);
    bool ensure_init(const server_mcp_stop_fn & should_stop);
};

namespace {

// Has the shape of a JSON-RPC error reply, so callers handle a local failure and one reported by
// the server through the same path.
json local_failure(const char * message) {
    return json{ { "error", { { "code", -32603 }, { "message", message } } } };
}

// Without indentation the dump is a single line, and line feeds inside strings are escaped. The
// newline-delimited framing depends on this.
std::string wire(const json & message) {
    return message.dump(-1, ' ', false, json::error_handler_t::strict);
}

// The message of a reply's "error": the member itself when text, its "message" when an object.
std::string server_mcp_rpc_error_message(const json & reply) {
    if (reply.is_object() && reply.contains("error")) {
        const json & e = reply.at("error");
        if (e.is_string()) {
            return e.get<std::string>();
        }
        if (e.is_object()) {
            return e.contains("message") ? e.at("message").get<std::string>() : "unknown error";
        }
    }
    return "unknown error";
}

} // namespace

// The caller must hold request_mutex: there is one reader of in_pipe at a time, and a line with a
// foreign id is dropped, not kept for another request. The request must have an "id".
json server_mcp_transport::send_rpc(const json & request, const server_mcp_stop_fn & should_stop) {
    std::string line = wire(request);
    if (!out_pipe->write(std::move(line))) {
        return local_failure("transport closed");
    }
    // One deadline covers the whole wait. Unrelated lines from the child do not extend it.
    const auto deadline  = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const auto cancelled = [&should_stop]() { return should_stop && should_stop(); };
    for (;;) {
        std::string got;
        const bool  have = in_pipe->read(
            got, [&]() { return cancelled() || std::chrono::steady_clock::now() >= deadline; }, false);
        if (have) {
            json reply = json::parse(got, nullptr, false);
            // Lines that are not JSON, notifications and late replies are ignored. If request 2
            // timed out and its reply arrives while request 3 waits, 2 differs from 3 and the loop
            // reads on.
            if (!reply.is_discarded() && reply.is_object() && reply.contains("id") && reply.at("id") == request.at("id")) {
                return reply;
            }
            if (std::chrono::steady_clock::now() < deadline) {
                continue;
            }
        }
        // Cancellation is tested first, so it is reported as such even when the deadline has
        // passed too. A read that failed with neither reason present means the pipe was closed.
        if (cancelled()) {
            return local_failure("cancelled");
        }
        if (std::chrono::steady_clock::now() < deadline) {
            return local_failure("transport closed");
        }
        return local_failure("request timed out");
    }
}

// Runs the handshake once per transport, before the first real request. The caller must hold
// request_mutex. A failure leaves initialized false, so the next call tries again with a new id.
bool server_mcp_transport::ensure_init(const server_mcp_stop_fn & should_stop) {
    if (initialized) {
        return true;
    }
    const json req = {
        { "jsonrpc", "2.0" },
        { "id", next_id++ },
        { "method", "initialize" },
        { "params",
          { { "protocolVersion", "2024-11-05" },
            { "capabilities", json::object() },
            { "clientInfo", { { "name", "vombakit" }, { "version", "1.0" } } } } },
    };
    const json reply = send_rpc(req, should_stop);
    if (reply.is_object() && reply.contains("result")) {
        // A notification carries no id and gets no reply, so it is written directly instead of
        // through send_rpc, which would wait for an answer.
        std::string note = wire(json{ { "jsonrpc", "2.0" }, { "method", "notifications/initialized" } });
        out_pipe->write(std::move(note));
        initialized = true;
        return true;
    }
    last_error = "initialize failed: " + server_mcp_rpc_error_message(reply);
    return false;
}

std::vector<server_mcp_tool_def> server_mcp_transport::list_tools(const server_mcp_stop_fn & should_stop) {
    std::lock_guard<std::mutex> lock(request_mutex);
    if (!ensure_init(should_stop)) {
        return {};
    }
    // Only a non-empty list is cached; a server that reported no tools is asked again at the next
    // call.
    if (!tools.empty()) {
        return tools;
    }
    const json reply = send_rpc(json{ { "jsonrpc", "2.0" }, { "id", next_id++ }, { "method", "tools/list" } }, should_stop);
    if (!reply.is_object() || !reply.contains("result")) {
        last_error = "tools/list failed: " + server_mcp_rpc_error_message(reply);
        return {};
    }
    const json & result = reply.at("result");
    if (result.is_object() && result.contains("tools") && result.at("tools").is_array()) {
        for (const json & t : result.at("tools")) {
            server_mcp_tool_def d;
            d.server       = name;
            d.name         = t.contains("name") ? t.at("name").get<std::string>() : std::string();
            d.description  = t.contains("description") ? t.at("description").get<std::string>() : std::string();
            // The schema is kept as the server sent it; get_definition replaces anything that is
            // not an object.
            d.input_schema = t.contains("inputSchema") ? t.at("inputSchema") : json();
            tools.push_back(std::move(d));
        }
    }
    return tools;
}

// Holds request_mutex from handshake to reply, so calls to one server run one after another while
// calls to different servers can overlap. Failures come back as an "error" object whose value is
// plain text.
json server_mcp_transport::call_tool(const std::string & tool, const json & arguments,
                                     const server_mcp_stop_fn & should_stop) {
    std::lock_guard<std::mutex> lock(request_mutex);
    if (!ensure_init(should_stop)) {
        return json{ { "error", last_error } };
    }
    const json req = {
        { "jsonrpc", "2.0" },
        { "id", next_id++ },
        { "method", "tools/call" },
        { "params", { { "name", tool }, { "arguments", arguments } } },
    };
    const json reply = send_rpc(req, should_stop);
    if (!reply.is_object()) {
        return json{ { "error", "invalid response from MCP server" } };
    }
    // This covers both an error sent by the server and the local failures of send_rpc, such as a
    // timeout.
    if (reply.contains("error")) {
        return json{ { "error", server_mcp_rpc_error_message(reply) } };
    }
    if (!reply.contains("result")) {
        return json{ { "error", "invalid response from MCP server" } };
    }
    const json & result = reply.at("result");
    std::string  text;
    bool         first = true;
    if (result.is_object() && result.contains("content") && result.at("content").is_array()) {
        for (const json & item : result.at("content")) {
            // Only text items are kept: text "a", an image and text "b" give "a" and "b" joined by
            // one line feed.
            if (!item.is_object() || json_value(item, "type", std::string()) != "text") {
                continue;
            }
            // A flag rather than a test for empty text, so an empty first item still gets its
            // separator: "" and "b" give a line feed followed by "b".
            if (!first) {
                text += "\n";
            }
            text += item.contains("text") ? item.at("text").get<std::string>() : std::string();
            first = false;
        }
    }
    // A tool that ran and failed answers with a normal result marked isError. It is turned into an
    // "error" object here, with a fixed message if it sent no text.
    const bool is_error = result.is_object() && result.contains("isError") && result.at("isError").get<bool>();
    if (is_error) {
        return json{ { "error", text.empty() ? std::string("MCP tool returned an error") : text } };
    }
    return json{ { "plain_text_response", text } };
}

// ---------------------------------------------------------------------------------------------
// The stdio transport: a child process spoken to in newline-delimited JSON

namespace {

const size_t k_mcp_max_line    = 8u * 1024 * 1024;
const size_t k_mcp_stderr_tail = 4096;

// Lines of a stream until it ends, fails, running is cleared or on_line answers false. Lines keep no
// line feed nor a carriage return before it; empty lines are skipped; an unfinished line past 8 MiB is
// thrown away up to its line feed.
void server_mcp_pump_ndjson(FILE * f, const std::atomic<bool> & running,
                            const std::function<bool(std::string)> & on_line) {
    if (f == nullptr) {
        return;
    }
    const int fd = fileno(f);
    // Non-blocking, so a read can't hang when poll reported data that is no longer there; the read
    // then gives EAGAIN and the loop polls again.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string buf;
    bool        discard = false;
    char        chunk[4096];
    while (running.load()) {
        pollfd    p{ fd, POLLIN, 0 };
        // The wait is limited to 50 ms so that a cleared running flag is noticed even when the
        // child stays silent.
        const int rc = poll(&p, 1, 50);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (rc == 0) {
            continue;
        }
        // POLLHUP is left out on purpose: a child that has exited may still have unread bytes in
        // the pipe. They are read first, and the end shows as a read of 0 bytes.
        if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
            return;
        }
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return;
        }
        if (n == 0) {
            return;
        }
        // the bytes held from before end no line: only the new ones are searched, so a long line is read in
        // linear time rather than rescanned at every chunk
        size_t from = buf.size();
        buf.append(chunk, (size_t) n);
        // Still inside an oversized line: its bytes are dropped up to the line feed, and what
        // follows it is handled as usual. The buffer is emptied whenever it passes the limit, so
        // memory stays bounded however long the line is.
        if (discard) {
            const size_t lf = buf.find('\n', from);
            if (lf == std::string::npos) {
                if (buf.size() > k_mcp_max_line) {
                    buf.clear();
                }
                continue;
            }
            buf.erase(0, lf + 1);
            // After the erase the buffer holds only new bytes, now at the front, so the search has
            // to begin at 0.
            from = 0;
        }
        size_t start = 0;
        size_t lf    = 0;
        // The search starts at the new bytes but the line is cut from start. With "ab" held and
        // "c\nd" arriving, from is 2, the line feed is found at 3, the line is "abc" and "d" stays
        // in the buffer.
        while ((lf = buf.find('\n', std::max(start, from))) != std::string::npos) {
            std::string line = buf.substr(start, lf - start);
            start            = lf + 1;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.empty()) {
                continue;
            }
            if (!on_line(std::move(line))) {
                return;
            }
        }
        buf.erase(0, start);
        discard = false;
        // Measured after the complete lines have been removed, so only the unfinished rest counts
        // towards the limit.
        if (buf.size() > k_mcp_max_line) {
            LOG_WRN("MCP: dropping oversized line (> %zu bytes) from child pipe\n", k_mcp_max_line);
            buf.clear();
            discard = true;
        }
    }
}

} // namespace

// Runs one child with three threads: reader (stdout to in_pipe), writer (out_pipe to stdin) and
// errlog (stderr to the log and stderr_tail). The end of reader or writer ends the transport,
// while errlog has its own flag so that stderr can still be read after the others fail.
struct server_mcp_stdio : server_mcp_transport {
    struct process_handle {
        common_subproc proc;
        // The three streams are obtained from proc and are not closed separately here.
        FILE *         in  = nullptr;
        FILE *         out = nullptr;
        FILE *         err = nullptr;
    };

    server_mcp_server_config        config;
    std::unique_ptr<process_handle> proc;
    std::thread                     reader;
    std::thread                     writer;
    std::thread                     errlog;
    std::atomic<bool>               running{ false };
    std::atomic<bool>               err_running{ false }; // the stderr pump reads to the end unless this is cleared

    std::mutex              stderr_mutex;
    std::condition_variable stderr_cv;
    std::string             stderr_tail;      // guarded by stderr_mutex
    bool                    stderr_done = false; // guarded by stderr_mutex: the child's stderr has ended

    explicit server_mcp_stdio(const server_mcp_server_config & c) : config(c) {
        name               = c.name;
        timeout_ms         = c.timeout_ms;
        in_pipe->capacity  = 65536;
    }

    // The threads use this object's members, and destroying a joinable std::thread ends the
    // program, so they must be joined before the members go. After close() this does nothing.
    ~server_mcp_stdio() override { join_pumps(); }

    bool start() override {
        std::vector<std::string> args = { config.command };
        args.insert(args.end(), config.args.begin(), config.args.end());
        std::vector<std::string> env;
        // With own variables configured, the list is this process's environment without the
        // overridden keys, followed by the configured ones. If PATH is set in both, only the
        // configured PATH is passed, once.
        if (!config.env.empty()) {
            for (char ** e = environ; e != nullptr && *e != nullptr; e++) {
                const std::string entry(*e);
                const std::string key = entry.substr(0, entry.find('='));
                if (config.env.count(key) == 0) {
                    env.push_back(entry);
                }
            }
            for (const auto & [k, v] : config.env) {
                env.push_back(k + "=" + v);
            }
        }
        auto h = std::make_unique<process_handle>();
        // On failure proc is still null and no thread exists, so a later close() has nothing to
        // do.
        if (!h->proc.create(args, 0, env, config.cwd.empty() ? nullptr : config.cwd.c_str())) {
            LOG_WRN("MCP '%s': failed to spawn '%s'\n", name.c_str(), config.command.c_str());
            return false;
        }
        h->in  = h->proc.stdin_file();
        h->out = h->proc.stdout_file();
        h->err = h->proc.stderr_file();
        // The handle and both flags must be in place before the threads start: the threads
        // dereference proc at once, and a pump that finds its flag cleared returns immediately.
        proc   = std::move(h);
        running.store(true);
        err_running.store(true);
        reader = std::thread([this]() { reader_loop(); });
        writer = std::thread([this]() { writer_loop(); });
        errlog = std::thread([this]() { errlog_loop(); });
        return true;
    }

    void close() override { join_pumps(); }

    // False before start, after close, and as soon as the reader or the writer has given up.
    bool is_alive() const override { return running.load(); }

    std::string diagnostics() override {
        // The base call has released request_mutex by the time stderr_mutex is taken, so the two
        // are not held together here.
        std::string d = server_mcp_transport::diagnostics();
        std::lock_guard<std::mutex> lock(stderr_mutex);
        if (!stderr_tail.empty()) {
            d += (d.empty() ? "" : "; ") + std::string("last stderr: ") + stderr_tail;
        }
        return d;
    }

  private:
    void reader_loop() {
        server_mcp_pump_ndjson(proc->out, running, [this](std::string line) { return in_pipe->write(std::move(line)); });
        // If running is still set, the stream ended by itself or the pipe refused a line. If it is
        // already cleared, the transport is being closed or the writer has given up, and there is
        // nothing to wait for.
        if (running.load()) {
            await_stderr_end();
        }
        // Cleared before the pipes are closed, so a request woken by the closing already finds
        // is_alive false. Closing in_pipe releases a waiting send_rpc; closing out_pipe releases
        // the writer.
        running.store(false);
        out_pipe->close_write();
        in_pipe->close_write();
    }

    void writer_loop() {
        for (;;) {
            std::string line;
            if (!out_pipe->read(line, [this]() { return !running.load(); }, true)) {
                break;
            }
            line += '\n';
            if (proc->in == nullptr) {
                break;
            }
            const int fd = fileno(proc->in);
            // A child that does not read its input would block a plain write for good. Without
            // blocking, the loop can look at running between attempts.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            size_t done = 0;
            bool   ok   = true;
            while (ok && done < line.size()) {
                if (!running.load()) {
                    ok = false;
                    break;
                }
                // A write may take only part of the line: if 65536 of 100000 bytes go through, the
                // next attempt starts at that offset with 34464 left.
                const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
                if (n > 0) {
                    done += (size_t) n;
                    continue;
                }
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    // The pipe is full. After at most 50 ms the loop tries again; only a real poll
                    // failure or a broken pipe ends it.
                    pollfd    p{ fd, POLLOUT, 0 };
                    const int rc = poll(&p, 1, 50);
                    if ((rc < 0 && errno != EINTR) || (rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)) {
                        ok = false;
                    }
                    continue;
                }
                ok = false;
            }
            // A line cut short would run into the next one and spoil the framing, so the writer
            // ends the transport instead of going on with another request.
            if (!ok) {
                if (running.load()) {
                    await_stderr_end();
                }
                break;
            }
        }
        running.store(false);
        out_pipe->close_read();
        in_pipe->close_write();
    }

    // A child that dies writes its last words to stderr before its stdout ends, but the two pipes are read
    // by different threads: the death is made known only once stderr has been read to its end too (or
    // after a while, for a child whose own children keep it open).
    void await_stderr_end() {
        // Gives up after 5 seconds, and earlier once join_pumps clears err_running. The lock is
        // released during the wait, so errlog can go on storing lines.
        std::unique_lock<std::mutex> lock(stderr_mutex);
        stderr_cv.wait_for(lock, std::chrono::seconds(5), [this]() { return stderr_done || !err_running.load(); });
    }

    void errlog_loop() {
        server_mcp_pump_ndjson(proc->err, err_running, [this](std::string line) {
            // Each line is accepted whatever it holds, so stderr keeps being drained and the child
            // does not stall on a full pipe.
            LOG_DBG("MCP '%s' stderr: %s\n", name.c_str(), line.c_str());
            std::lock_guard<std::mutex> lock(stderr_mutex);
            stderr_tail += line + "\n";
            // Keeps the newest 4096 bytes: at 4100 the first 4 are removed, so the text may begin
            // in the middle of a line.
            if (stderr_tail.size() > k_mcp_stderr_tail) {
                stderr_tail.erase(0, stderr_tail.size() - k_mcp_stderr_tail);
            }
            return true;
        });
        // Reached however the pump ended, also when there was no stderr stream, so a waiting
        // reader or writer is released.
        std::lock_guard<std::mutex> lock(stderr_mutex);
        stderr_done = true;
        stderr_cv.notify_all();
    }

    // Stops everything in a fixed order and may be called again, as proc is null afterwards. It
    // joins the threads, so it must not run on one of them.
    void join_pumps() {
        if (!proc) {
            return;
        }
        {
            // The flag changes under the mutex that await_stderr_end waits with; otherwise the
            // change could fall between its test and its sleep, and the wake-up would be lost.
            std::lock_guard<std::mutex> lock(stderr_mutex);
            err_running.store(false);
            stderr_cv.notify_all();
        }
        running.store(false);
        out_pipe->close_write();
        in_pipe->close_write();
        proc->proc.terminate();
        // The loops read proc's streams until they return, so the handle may be released only
        // after all three are joined.
        for (std::thread * t : { &writer, &reader, &errlog }) {
            if (t->joinable()) {
                t->join();
            }
        }
        proc->proc.join();
        proc.reset();
    }
};

// ---------------------------------------------------------------------------------------------
// The manager

server_mcp::server_mcp() = default;

server_mcp::~server_mcp() {
    // Set first: get_or_create then hands out no transport, and the stop function of calls in
    // progress answers true.
    shutting_down.store(true);
    std::vector<std::shared_ptr<server_mcp_transport>> closing;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto & [n, t] : transports) {
            closing.push_back(std::move(t));
        }
        transports.clear();
    }
    // Closing joins threads, so it happens after the manager's mutex has been released.
    for (auto & t : closing) {
        t->close();
    }
}

// Fills configs without a lock, so it has to finish before other threads use the manager. Servers
// are asked one after another; one that can't be spawned is skipped with a warning.
void server_mcp::start(const common_params & params) {
    if (!params.mcp_servers_config.empty()) {
        std::ifstream f(params.mcp_servers_config, std::ios::binary);
        if (!f) {
            throw std::runtime_error("failed to open MCP config file: " + params.mcp_servers_config);
        }
        std::ostringstream ss;
        ss << f.rdbuf();
        load_config_text(configs, ss.str());
    }
    if (!params.mcp_servers_json.empty()) {
        load_config_text(configs, params.mcp_servers_json);
    }

    std::vector<server_mcp_tool_def> found;
    for (const server_mcp_server_config & c : configs) {
        auto t = std::make_shared<server_mcp_stdio>(c);
        if (!t->start()) {
            LOG_WRN("MCP warmup: failed to spawn '%s': %s\n", c.name.c_str(), t->diagnostics().c_str());
            continue;
        }
        // Handshake and listing share these 10 seconds, which cut short a longer timeout_ms. Three
        // servers that never answer therefore delay the start by about 30 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const auto listed   = t->list_tools([this, deadline]() {
            return shutting_down.load() || std::chrono::steady_clock::now() >= deadline;
        });
        if (listed.empty() && !t->diagnostics().empty()) {
            LOG_WRN("MCP warmup: '%s' gave no tools: %s\n", c.name.c_str(), t->diagnostics().c_str());
        }
        LOG_INF("MCP warmup: '%s' discovered %zu tools\n", c.name.c_str(), listed.size());
        found.insert(found.end(), listed.begin(), listed.end());
        // The child was started only for its tool list; the first call_tool for this server starts
        // a new one through get_or_create.
        t->close();
    }
    // The result is put in place in one step, so list_tools sees either no tools or the complete
    // list.
    std::lock_guard<std::mutex> lock(mutex);
    tools = std::move(found);
}

std::vector<server_mcp_tool_def> server_mcp::list_tools() const {
    std::lock_guard<std::mutex> lock(mutex);
    return tools;
}

// The pointer refers into configs and stays valid because that vector does not change after start.
const server_mcp_server_config * server_mcp::find_config(const std::string & server) const {
    for (const auto & c : configs) {
        if (c.name == server) {
            return &c;
        }
    }
    return nullptr;
}

// Returns the live transport for a server or starts one. Null means shutdown, an unknown name, a
// failed start or the pause after one. The mutex is held during the start, so two workers can't
// start two children for the same server.
std::shared_ptr<server_mcp_transport> server_mcp::get_or_create(const std::string & server) {
    std::shared_ptr<server_mcp_transport>              result;
    std::vector<std::shared_ptr<server_mcp_transport>> closing;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (shutting_down.load()) {
            return nullptr;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto ra  = retry_after.find(server);
        if (ra != retry_after.end()) {
            // A start that failed at second 100 blocks further attempts until second 105; until
            // then callers get null at once.
            if (now < ra->second) {
                return nullptr;
            }
            retry_after.erase(ra);
        }
        const auto it = transports.find(server);
        if (it != transports.end()) {
            // The shared pointer keeps the transport in existence for the caller even if another
            // worker removes it from the map meanwhile.
            if (it->second->is_alive()) {
                return it->second;
            }
            LOG_WRN("MCP '%s' is no longer alive: %s\n", server.c_str(), it->second->diagnostics().c_str());
            // A transport that died after a good start is replaced right away; the pause applies
            // only to failed starts.
            closing.push_back(it->second);
            transports.erase(it);
        }
        const server_mcp_server_config * c = find_config(server);
        if (c != nullptr) {
            auto t = std::make_shared<server_mcp_stdio>(*c);
            if (t->start() && t->is_alive()) {
                transports[server] = t;
                result             = t;
            } else {
                LOG_WRN("MCP '%s': failed to start: %s\n", server.c_str(), t->diagnostics().c_str());
                closing.push_back(t);
                retry_after[server] = now + std::chrono::seconds(5);
            }
        }
    }
    // Closing waits for threads and the child, so it is left until the mutex is free and other
    // servers stay reachable.
    for (auto & t : closing) {
        t->close();
    }
    return result;
}

json server_mcp::call_tool(const std::string & server, const std::string & tool, const json & arguments,
                           const server_mcp_stop_fn & should_stop) {
    auto t = get_or_create(server);
    if (!t) {
        return json{ { "error", "MCP server unavailable: " + server } };
    }
    // Capturing should_stop by reference is sound because the call returns before the reference
    // ends. It may be empty, hence the test before calling it.
    return t->call_tool(tool, arguments, [this, &should_stop]() {
        return shutting_down.load() || (should_stop && should_stop());
    });
}

server_mcp_tool::server_mcp_tool(server_mcp_tool_def d, server_mcp & m) : def(std::move(d)), mcp(m) {
    // Built from def because d has been moved from. Server "fs" with tool "read" gives "fs_read".
    name             = def.server + "_" + def.name;
    display_name     = name;
    permission_write = false;
    is_streamable    = false;
}

json server_mcp_tool::get_definition() const {
    return json{
        { "type", "function" },
        { "function",
          { { "name", name },
            { "description", def.description },
            { "parameters", def.input_schema.is_object() ? def.input_schema : json::object() } } },
    };
}

json server_mcp_tool::invoke(const json & params, const stream *) {
    // Uses the stored server and tool names, since the joined name can't be split reliably when
    // either part contains an underscore. With no stop function, the call ends by reply, failure,
    // timeout or shutdown.
    return mcp.call_tool(def.server, def.name, params, nullptr);
}
