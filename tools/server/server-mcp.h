#pragma once

// The MCP client: configured servers ("mcpServers" JSON), JSON-RPC 2.0 over a child's standard streams,
// and the manager that discovers the servers' tools at start-up and forwards calls to them.
//
// server_mcp is created by the server's start-up, started once on the main thread before the tools are
// set up, and outlives every server_mcp_tool. list_tools and call_tool may run on any number of HTTP
// workers at once; shutdown() only sets a flag and may run on a signal-handling path. Transport
// failures come back as {"error": ...} objects, never as exceptions.

#include "server-tools.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using json = nlohmann::ordered_json;

struct common_params;

struct server_mcp_server_config {
    std::string                        name;
    std::string                        command;
    std::vector<std::string>           args;
    std::map<std::string, std::string> env;
    std::string                        cwd;
    int32_t                            timeout_ms = 30000;

    // The servers of {"mcpServers": {...}} in text order; entries without a command are left out.
    // Throws the JSON library's type error for a member of the wrong type.
    static std::vector<server_mcp_server_config> parse_cursor_format(const json & value);
    // Strict JSON (no comments); throws the JSON library's parse or type error.
    static std::vector<server_mcp_server_config> parse_from_json(const std::string & text);
};

struct server_mcp_tool_def {
    std::string server;
    std::string name;
    std::string description;
    json        input_schema; // null when the server gave none
};

// Answers true when the caller gives up; may be empty.
using server_mcp_stop_fn = std::function<bool()>;

struct server_mcp_transport;

struct server_mcp {
    // Fixed after start.
    std::vector<server_mcp_server_config> configs;

    server_mcp();
    ~server_mcp();
    server_mcp(const server_mcp &)             = delete;
    server_mcp & operator=(const server_mcp &) = delete;

    // Loads the configuration (file, then inline JSON) and asks every server for its tools. Throws
    // std::runtime_error for an unreadable file or malformed JSON.
    void start(const common_params & params);
    bool has_servers() const { return !configs.empty(); }
    std::vector<server_mcp_tool_def> list_tools() const;
    // {"plain_text_response": text} or {"error": message}.
    json call_tool(const std::string & server, const std::string & tool, const json & arguments,
                   const server_mcp_stop_fn & should_stop);
    void shutdown() { shutting_down.store(true); }

    // Appends the servers of one configuration text; a name already configured is skipped.
    static void load_config_text(std::vector<server_mcp_server_config> & into, const std::string & text);

  private:
    std::shared_ptr<server_mcp_transport> get_or_create(const std::string & server);
    const server_mcp_server_config *      find_config(const std::string & server) const;

    // Guarded by mutex.
    mutable std::mutex                                                     mutex;
    std::map<std::string, std::shared_ptr<server_mcp_transport>>           transports;
    std::map<std::string, std::chrono::steady_clock::time_point>           retry_after;
    std::vector<server_mcp_tool_def>                                       tools;

    std::atomic<bool> shutting_down{ false };
};

// An MCP server's tool at the tools endpoint, named "<server>_<tool>".
struct server_mcp_tool : server_tool {
    server_mcp_tool_def def;
    server_mcp &        mcp;

    server_mcp_tool(server_mcp_tool_def def, server_mcp & mcp);

    json        get_definition() const override;
    std::string type() const override { return "mcp"; }
    json        invoke(const json & params, const stream * out) override;
};
