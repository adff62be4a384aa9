// The tool registry and its endpoint: listing, plain calls and streamed calls.

#include "server-tools.h"

#include "server-common.h"
#include "server-errors.h"
#include "server-mcp.h"

#include "log.h"

#include <set>
#include <stdexcept>

#define SRV_INF(fmt, ...) LOG_INF("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_WRN(fmt, ...) LOG_WRN("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

json server_tool::to_json() const {
    return json{
        { "display_name", display_name },
        { "tool", name },
        { "type", type() },
        { "permissions", { { "write", permission_write } } },
        { "definition", get_definition() },
    };
}

void server_tool::stream::push(const std::string & text) const {
    if (text.empty()) {
        return;
    }
    auto r     = std::make_unique<server_tool_stream_result>();
    r->id      = id_task;
    r->chunk   = text;
    queue.send(std::move(r));
}

json server_tool_stream_result::to_json() {
    if (!done) {
        return json{ { "chunk", chunk } };
    }
    json j = { { "done", true } };
    if (!error.empty()) {
        j["error"] = error;
    }
    return j;
}

namespace {

const char * const k_shell_tool = "exec_shell_command";

// The answer of a streamed call: owns the worker thread, which it joins before the id is released.
struct server_tools_res : server_http_res {
    std::thread       worker;
    server_response * queue   = nullptr;
    int32_t           id_task = -1;

    ~server_tools_res() override {
        if (worker.joinable()) {
            worker.join();
        }
        if (queue != nullptr) {
            queue->remove_waiting_task_id(id_task);
        }
    }
};

void stream_worker(server_response & queue, int32_t id_task, const std::function<bool()> & should_stop,
                   server_tool * tool, json params) {
    const server_tool::stream out{ queue, id_task, [&should_stop]() { return !should_stop(); } };
    std::string               error;
    try {
        tool->invoke(params, &out);
    } catch (const std::exception & e) {
        error = e.what();
    } catch (...) {
        error = "An unknown error occurred";
    }
    auto r   = std::make_unique<server_tool_stream_result>();
    r->id    = id_task;
    r->done  = true;
    r->error = error;
    queue.send(std::move(r));
}

server_http_res_ptr tools_post(server_tools & reg, const server_http_req & req) {
    auto res = std::make_unique<server_tools_res>();

    std::string   tool_name;
    json          params;
    bool          stream = false;
    server_tool * tool   = nullptr;
    try {
        const json body = json::parse(req.body);
        tool_name       = body.at("tool").get<std::string>();
        params          = body.contains("params") ? body.at("params") : json::object();
        stream          = body.contains("stream") ? body.at("stream").get<bool>() : false;
        const std::string cwd = req.get_header("x-tool-cwd");
        if (!cwd.empty()) {
            params["cwd"] = cwd;
        }
    } catch (const json::exception & e) {
        throw std::invalid_argument(e.what());
    }

    tool = reg.find(tool_name);
    if (tool == nullptr) {
        throw server_status_error(404, "unknown tool \"" + tool_name + "\"");
    }

    if (!stream) {
        json result;
        try {
            result = tool->invoke(params, nullptr);
        } catch (const json::exception & e) {
            throw std::invalid_argument(e.what());
        }
        res->data = safe_json_to_str(result);
        return res;
    }

    if (!tool->is_streamable) {
        throw server_status_error(404, "tool \"" + tool_name + "\" does not support stream = true");
    }
    const int32_t id = reg.next_id.fetch_add(1);
    reg.queue.add_waiting_task_id(id);
    res->queue   = &reg.queue;
    res->id_task = id;
    res->worker  = std::thread(stream_worker, std::ref(reg.queue), id, std::cref(req.should_stop), tool, params);
    res->content_type = "text/event-stream";
    server_response * queue = &reg.queue;
    res->next = [queue, id](std::string & out) -> bool {
        server_task_result_ptr r   = queue->recv(id);
        auto *                 rec = dynamic_cast<server_tool_stream_result *>(r.get());
        if (rec == nullptr) {
            return false;
        }
        out = "data: " + safe_json_to_str(rec->to_json()) + "\n\n";
        if (rec->done) {
            queue->remove_waiting_task_id(id);
            return false;
        }
        return true;
    };
    return res;
}

} // namespace

const std::vector<std::string> & server_tools_builtin_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto & t : server_tools_make_builtin("/")) {
            n.push_back(t->name);
        }
        return n;
    }();
    return names;
}

void server_tools::setup(const std::vector<std::string> & names, server_mcp * mcp, const std::string & root_dir) {
    root = root_dir;
    if (!names.empty()) {
        if (!common_subproc::is_supported()) {
            throw std::runtime_error("subprocess is not enabled on this build");
        }
        const std::set<std::string> wanted(names.begin(), names.end());
        auto                        all   = server_tools_make_builtin(root);
        const auto &                known = server_tools_builtin_names();
        for (const std::string & n : names) {
            if (n != "all" && std::find(known.begin(), known.end(), n) == known.end()) {
                throw std::runtime_error(common_string_format("unknown tool \"%s\". available tools: %s", n.c_str(),
                                                              common_string_join(known, ", ").c_str()));
            }
        }
        tools.clear();
        for (auto & t : all) {
            // the shell runs anything: it is on only when named, never as part of "all"
            const bool by_all = wanted.count("all") != 0 && t->name != k_shell_tool;
            if (by_all || wanted.count(t->name) != 0) {
                tools.push_back(std::move(t));
            }
        }
        if (wanted.count("all") != 0 && wanted.count(k_shell_tool) == 0) {
            SRV_INF("\"all\" leaves %s out: name it to enable it\n", k_shell_tool);
        }
    }

    if (mcp != nullptr && mcp->has_servers()) {
        std::set<std::string> taken;
        for (const auto & t : tools) {
            taken.insert(t->name);
        }
        size_t n_added = 0;
        for (const server_mcp_tool_def & def : mcp->list_tools()) {
            const std::string full = def.server + "_" + def.name;
            if (!taken.insert(full).second) {
                SRV_WRN("MCP tool \"%s\" from server \"%s\" collides with an existing tool, skipping\n", full.c_str(),
                        def.server.c_str());
                continue;
            }
            tools.push_back(std::make_unique<server_mcp_tool>(def, *mcp));
            n_added++;
        }
        if (n_added > 0) {
            SRV_INF("Added %zu MCP tools\n", n_added);
        }
    }

    handle_get = [this](const server_http_req &) -> server_http_res_ptr {
        json list = json::array();
        for (const auto & t : tools) {
            list.push_back(t->to_json());
        }
        auto res  = std::make_unique<server_http_res>();
        res->data = safe_json_to_str(list);
        return res;
    };
    handle_post = [this](const server_http_req & req) { return tools_post(*this, req); };
}

server_tool * server_tools::find(const std::string & tool_name) const {
    for (const auto & t : tools) {
        if (t->name == tool_name) {
            return t.get();
        }
    }
    return nullptr;
}
