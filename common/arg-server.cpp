#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/arg-server"
#include "arg-internal.h"

#include "chat.h"
#include "log.h"

#include <nlohmann/json.hpp>

#include <sstream>
#include <stdexcept>

// ---------------------------------------------------------------------------------------------
// Server options: agent tools, web UI, embeddings, keys, TLS files, templates, time-outs, caches,
// monitoring, directories, the router's catalogue, reasoning and slots.

// Stores a directory option: it must name an existing directory and always ends in '/'.
static void set_directory(std::string & field, const std::string & value) {
    field = value;
    if (!common_fs_is_directory(value)) {
        throw std::invalid_argument("not a directory: " + value);
    }
    if (field.back() != '/') {
        field += '/';
    }
}

static std::string builtin_templates_help(const char * first_line) {
    return common_string_format("%s (default: template taken from model's metadata)\nif suffix/prefix are specified, "
                                "template will be disabled\nonly commonly used templates are accepted (unless --jinja "
                                "is set before this flag):\nlist of built-in templates:\n%s",
                                first_line, common_list_builtin_chat_templates().c_str());
}

void common_arg_register_server(common_params_context & ctx) {
    common_params & params = ctx.params;
    const auto add = [&](common_arg a) { common_arg_add(ctx, std::move(a)); };
    using ex_list = std::initializer_list<enum vomba_example>;
    const ex_list server      = { VOMBA_EXAMPLE_SERVER };
    const ex_list chat_tools  = { VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT };
    const char * const cors_note = "\nnote: for security reasons, this will limit --cors-origins to localhost by default";

    add(common_arg({ "--ui-mcp-proxy", "--webui-mcp-proxy" }, { "--no-ui-mcp-proxy", "--no-webui-mcp-proxy" },
                   "experimental: whether to enable MCP CORS proxy - do not enable in untrusted environments (default: "
                   "disabled)",
                   [](common_params & p, bool v) { p.cors_proxy_enabled = v; })
            .set_env("VOMBA_ARG_UI_MCP_PROXY")
            .set_examples(server));
    add(common_arg({ "--tools" }, "TOOL1,TOOL2,...",
                   std::string("experimental: whether to enable built-in tools for AI agents - do not enable in "
                               "untrusted environments (default: no tools)\nspecify \"all\" to enable all "
                               "tools but exec_shell_command, which runs only when named\navailable tools: read_file, file_glob_search, grep_search, exec_shell_command, "
                               "write_file, edit_file, get_datetime") +
                       cors_note,
                   [](common_params & p, const std::string & v) { p.tools = common_parse_csv_row(v); })
            .set_env("VOMBA_ARG_TOOLS")
            .set_examples(server));
    add(common_arg({ "--mcp-servers-config" }, "PATH",
                   std::string("experimental: path to JSON file with MCP server definitions (Cursor-compatible "
                               "format) - do not enable in untrusted environments (default: none)") +
                       cors_note,
                   [](common_params & p, const std::string & v) { p.mcp_servers_config = v; })
            .set_env("VOMBA_ARG_MCP_SERVERS_CONFIG")
            .set_examples(server));
    add(common_arg({ "--mcp-servers-json" }, "JSON",
                   std::string("experimental: inline JSON with MCP server definitions (Cursor-compatible format) - do "
                               "not enable in untrusted environments (default: none)") +
                       cors_note,
                   [](common_params & p, const std::string & v) { p.mcp_servers_json = v; })
            .set_env("VOMBA_ARG_MCP_SERVERS_JSON")
            .set_examples(server));
    add(common_arg({ "-ag", "--agent" }, { "-no-ag", "--no-agent" },
                   std::string("whether to enable CORS proxy and all built-in tools but the shell command - do not "
                               "enable in untrusted environments (default: disabled)") +
                       cors_note,
                   [](common_params & p, bool v) {
                       p.tools.clear();
                       if (v) {
                           p.tools.emplace_back("all");
                       }
                       p.cors_proxy_enabled = v;
                   })
            .set_env("VOMBA_ARG_AGENT")
            .set_examples(server));
    add(common_arg({ "--ui", "--webui" }, { "--no-ui", "--no-webui" },
                   common_string_format("whether to enable the Web UI (default: %s)", common_arg_enabled_str(params.ui)),
                   [](common_params & p, bool v) { p.ui = v; })
            .set_env("VOMBA_ARG_UI")
            .set_examples(server));
    add(common_arg({ "--embedding", "--embeddings" },
                   common_string_format("restrict to only support embedding use case; use only with dedicated "
                                        "embedding models (default: %s)",
                                        common_arg_enabled_str(params.embedding)),
                   [](common_params & p) { p.embedding = true; })
            .set_env("VOMBA_ARG_EMBEDDINGS")
            .set_examples({ VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_DEBUG }));
    add(common_arg({ "--rerank", "--reranking" }, "enable reranking endpoint on server (default: disabled)",
                   [](common_params & p) {
                       p.embedding = true;
                       p.pooling   = VOMBA_POOLING_TYPE_RANK;
                   })
            .set_env("VOMBA_ARG_RERANKING")
            .set_examples(server));
    add(common_arg({ "--api-key" }, "KEY",
                   "API key to use for authentication, multiple keys can be provided as a comma-separated list "
                   "(default: none)",
                   [](common_params & p, const std::string & v) {
                       for (const std::string & key : common_parse_csv_row(v)) {
                           if (!key.empty()) {
                               p.api_keys.push_back(key);
                           }
                       }
                   })
            .set_env("VOMBA_API_KEY")
            .set_examples(server));
    add(common_arg({ "--api-key-file" }, "FNAME",
                   "path to file containing API keys, one per line; lines starting with a hash are treated as comments "
                   "(default: none)",
                   [](common_params & p, const std::string & v) {
                       std::istringstream file(common_read_file(v, k_arg_max_small_file_bytes));
                       // a key never holds surrounding blanks or the '\r' of a CRLF file: a client cannot send them
                       std::string line;
                       while (std::getline(file, line)) {
                           const std::string key = common_string_strip(line);
                           if (!key.empty() && key[0] != '#') {
                               p.api_keys.push_back(key);
                           }
                       }
                   })
            .set_env("VOMBA_ARG_API_KEY_FILE")
            .set_examples(server));
    add(common_arg({ "--ssl-key-file" }, "FNAME", "path to file a PEM-encoded SSL private key",
                   [](common_params & p, const std::string & v) { p.ssl_key_file = v; })
            .set_env("VOMBA_ARG_SSL_KEY_FILE")
            .set_examples(server));
    add(common_arg({ "--ssl-cert-file" }, "FNAME", "path to file a PEM-encoded SSL certificate",
                   [](common_params & p, const std::string & v) { p.ssl_cert_file = v; })
            .set_env("VOMBA_ARG_SSL_CERT_FILE")
            .set_examples(server));
    add(common_arg({ "--chat-template-kwargs" }, "STRING",
                   "sets additional params for the json template parser, must be a valid json object string, e.g. "
                   "'{\"key1\":\"value1\",\"key2\":\"value2\"}'",
                   [](common_params & p, const std::string & v) {
                       const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(v);
                       for (const auto & item : parsed.items()) {
                           if (item.key() == "enable_thinking") {
                               LOG_WRN("Setting 'enable_thinking' via --chat-template-kwargs is deprecated. Use "
                                       "--reasoning on / --reasoning off instead.\n");
                           }
                           p.chat_template_kwargs[item.key()] = item.value().dump();
                       }
                   })
            .set_env("VOMBA_ARG_CHAT_TEMPLATE_KWARGS")
            .set_examples({ VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "-to", "--timeout" }, "N",
                   common_string_format("server read/write timeout in seconds (default: %d)", params.timeout_read),
                   [](common_params & p, int v) {
                       p.timeout_read  = v;
                       p.timeout_write = v;
                   })
            .set_env("VOMBA_ARG_TIMEOUT")
            .set_examples(server));
    add(common_arg({ "--sse-ping-interval" }, "N",
                   common_string_format("server SSE ping interval in seconds (-1 = disabled, default: %d)",
                                        params.sse_ping_interval),
                   [](common_params & p, int v) { p.sse_ping_interval = v; })
            .set_env("VOMBA_ARG_SSE_PING_INTERVAL")
            .set_examples(server));
    add(common_arg({ "--threads-http" }, "N",
                   common_string_format("number of threads used to process HTTP requests (default: %d)",
                                        params.threads_http),
                   [](common_params & p, int v) { p.threads_http = v; })
            .set_env("VOMBA_ARG_THREADS_HTTP")
            .set_examples(server));
    add(common_arg({ "--max-body-size" }, "N",
                   common_string_format("largest request body in bytes the server reads; larger ones are refused "
                                        "with 413 (default: %d)",
                                        params.max_body_size),
                   [](common_params & p, int v) {
                       if (v < 1) {
                           throw std::invalid_argument("invalid value: must be at least 1");
                       }
                       p.max_body_size = v;
                   })
            .set_env("VOMBA_ARG_MAX_BODY_SIZE")
            .set_examples(server));
    add(common_arg({ "--cache-prompt" }, { "--no-cache-prompt" },
                   common_string_format("whether to enable prompt caching (default: %s)",
                                        common_arg_enabled_str(params.cache_prompt)),
                   [](common_params & p, bool v) { p.cache_prompt = v; })
            .set_env("VOMBA_ARG_CACHE_PROMPT")
            .set_examples(server));
    add(common_arg({ "--cache-reuse" }, "N",
                   common_string_format("min chunk size to attempt reusing from the cache via KV shifting, requires "
                                        "prompt caching to be enabled (default: %d)",
                                        params.cache_reuse),
                   [](common_params & p, int v) { p.cache_reuse = v; })
            .set_env("VOMBA_ARG_CACHE_REUSE")
            .set_examples(server));
    add(common_arg({ "--metrics" },
                   common_string_format("enable prometheus compatible metrics endpoint (default: %s)",
                                        common_arg_enabled_str(params.endpoint_metrics)),
                   [](common_params & p) { p.endpoint_metrics = true; })
            .set_env("VOMBA_ARG_ENDPOINT_METRICS")
            .set_examples(server));
    add(common_arg({ "--props" },
                   common_string_format("enable changing global properties via POST /props (default: %s)",
                                        common_arg_enabled_str(params.endpoint_props)),
                   [](common_params & p) { p.endpoint_props = true; })
            .set_env("VOMBA_ARG_ENDPOINT_PROPS")
            .set_examples(server));
    add(common_arg({ "--slots" }, { "--no-slots" },
                   common_string_format("expose slots monitoring endpoint (default: %s)",
                                        common_arg_enabled_str(params.endpoint_slots)),
                   [](common_params & p, bool v) { p.endpoint_slots = v; })
            .set_env("VOMBA_ARG_ENDPOINT_SLOTS")
            .set_examples(server));
    add(common_arg({ "--slot-save-path" }, "PATH", "path to save slot kv cache (default: disabled)",
                   [](common_params & p, const std::string & v) { set_directory(p.slot_save_path, v); })
            .set_examples(server));
    add(common_arg({ "--media-path" }, "PATH",
                   "directory for loading local media files; files can be accessed via file:// URLs using relative "
                   "paths (default: disabled)",
                   [](common_params & p, const std::string & v) { set_directory(p.media_path, v); })
            .set_examples(server));
    add(common_arg({ "--models-dir" }, "PATH", "directory containing models for the router server (default: disabled)",
                   [](common_params & p, const std::string & v) { p.models_dir = v; })
            .set_env("VOMBA_ARG_MODELS_DIR")
            .set_examples(server));
    add(common_arg({ "--models-preset" }, "PATH",
                   "path to INI file containing model presets for the router server (default: disabled)",
                   [](common_params & p, const std::string & v) { p.models_preset = v; })
            .set_env("VOMBA_ARG_MODELS_PRESET")
            .set_examples(server));
    add(common_arg({ "--models-max" }, "N",
                   common_string_format("for router server, maximum number of models to load simultaneously "
                                        "(default: %d, 0 = unlimited)",
                                        params.models_max),
                   [](common_params & p, int v) { p.models_max = v; })
            .set_env("VOMBA_ARG_MODELS_MAX")
            .set_examples(server));
    add(common_arg({ "--models-autoload" }, { "--no-models-autoload" },
                   common_string_format("for router server, whether to automatically load models (default: %s)",
                                        common_arg_enabled_str(params.models_autoload)),
                   [](common_params & p, bool v) { p.models_autoload = v; })
            .set_env("VOMBA_ARG_MODELS_AUTOLOAD")
            .set_examples(server));
    add(common_arg({ "--jinja" }, { "--no-jinja" },
                   common_string_format("whether to use jinja template engine for chat (default: %s)",
                                        common_arg_enabled_str(params.jinja)),
                   [](common_params & p, bool v) { p.jinja = v; })
            .set_env("VOMBA_ARG_JINJA")
            .set_examples({ VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT, VOMBA_EXAMPLE_MTMD }));
    add(common_arg({ "--reasoning-format" }, "FORMAT",
                   "controls whether thought tags are allowed and/or extracted from the response, and in which format "
                   "they're returned; one of:\n- none: leaves thoughts unparsed in `message.content`\n- deepseek: puts "
                   "thoughts in `message.reasoning_content`\n- deepseek-legacy: keeps `<think>` tags in "
                   "`message.content` while also populating `message.reasoning_content`\n(default: auto)",
                   [](common_params & p, const std::string & v) { p.reasoning_format = common_reasoning_format_from_name(v); })
            .set_env("VOMBA_ARG_THINK")
            .set_examples(chat_tools));
    add(common_arg({ "-rea", "--reasoning" }, "[on|off|auto]",
                   "Use reasoning/thinking in the chat ('on', 'off', or 'auto', default: 'auto' (detect from template))",
                   [](common_params & p, const std::string & v) {
                       if (common_arg_utils::is_truthy(v)) {
                           p.reasoning                               = 1;
                           p.chat_template_kwargs["enable_thinking"] = "true";
                       } else if (common_arg_utils::is_falsey(v)) {
                           p.reasoning                               = 0;
                           p.chat_template_kwargs["enable_thinking"] = "false";
                       } else if (common_arg_utils::is_autoy(v)) {
                           p.reasoning = -1;
                       } else {
                           throw std::invalid_argument(
                               common_string_format("error: unknown value for --reasoning: '%s'\n", v.c_str()));
                       }
                   })
            .set_env("VOMBA_ARG_REASONING")
            .set_examples(chat_tools));
    add(common_arg({ "--reasoning-budget" }, "N",
                   "token budget for thinking: -1 for unrestricted, 0 for immediate end, N>0 for token budget "
                   "(default: -1)",
                   [](common_params & p, int v) {
                       if (v < -1) {
                           throw std::invalid_argument("invalid value");
                       }
                       p.sampling.reasoning_budget_tokens = v;
                   })
            .set_env("VOMBA_ARG_THINK_BUDGET")
            .set_examples(chat_tools));
    add(common_arg({ "--reasoning-budget-message" }, "MESSAGE",
                   "message injected before the end-of-thinking tag when reasoning budget is exhausted (default: none)",
                   [](common_params & p, const std::string & v) { p.sampling.reasoning_budget_message = v; })
            .set_env("VOMBA_ARG_THINK_BUDGET_MESSAGE")
            .set_examples(chat_tools));
    add(common_arg({ "--reasoning-preserve" }, { "--no-reasoning-preserve" },
                   "preserve reasoning trace in the full history, not just the last assistant message (default: "
                   "template default)\ncompatible with certain templates having 'supports_preserve_reasoning' "
                   "capability",
                   [](common_params & p, bool v) { p.chat_template_kwargs["preserve_reasoning"] = v ? "true" : "false"; })
            .set_env("VOMBA_ARG_REASONING_PRESERVE")
            .set_examples(chat_tools));
    add(common_arg({ "--chat-template" }, "JINJA_TEMPLATE", builtin_templates_help("set custom jinja chat template"),
                   [](common_params & p, const std::string & v) { p.chat_template = v; })
            .set_env("VOMBA_ARG_CHAT_TEMPLATE")
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_MTMD }));
    add(common_arg({ "--chat-template-file" }, "JINJA_TEMPLATE_FILE",
                   builtin_templates_help("set custom jinja chat template file"),
                   [](common_params & p, const std::string & v) {
                       p.chat_template = common_read_file(v, k_arg_max_template_file_bytes);
                   })
            .set_env("VOMBA_ARG_CHAT_TEMPLATE_FILE")
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT, VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--skip-chat-parsing" }, { "--no-skip-chat-parsing" },
                   "force a pure content parser, even if a Jinja template is specified; model will output everything "
                   "in the content section, including any reasoning and/or tool calls (default: disabled)",
                   [](common_params & p, bool v) { p.skip_chat_parsing = v; })
            .set_env("VOMBA_ARG_SKIP_CHAT_PARSING")
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT, VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--prefill-assistant" }, { "--no-prefill-assistant" },
                   "whether to prefill the assistant's response if the last message is an assistant message (default: "
                   "prefill enabled)\nwhen this flag is set, if the last message is an assistant message then it will "
                   "be treated as a full message and not prefilled\n",
                   [](common_params & p, bool v) { p.prefill_assistant = v; })
            .set_env("VOMBA_ARG_PREFILL_ASSISTANT")
            .set_examples(server));
    add(common_arg({ "-sps", "--slot-prompt-similarity" }, "SIMILARITY",
                   common_string_format("how much the prompt of a request must match the prompt of a slot in order to "
                                        "use that slot (default: %.2f, 0.0 = disabled)\n",
                                        params.slot_prompt_similarity),
                   [](common_params & p, const std::string & v) { p.slot_prompt_similarity = common_arg_parse_float(v); })
            .set_examples(server));
    add(common_arg({ "--lora-init-without-apply" },
                   common_string_format("load LoRA adapters without applying them (apply later via POST "
                                        "/lora-adapters) (default: %s)",
                                        common_arg_enabled_str(params.lora_init_without_apply)),
                   [](common_params & p) { p.lora_init_without_apply = true; })
            .set_examples(server));
    add(common_arg({ "--sleep-idle-seconds" }, "SECONDS",
                   common_string_format("number of seconds of idleness after which the server will sleep (default: "
                                        "%d; -1 = disabled)",
                                        params.sleep_idle_seconds),
                   [](common_params & p, int v) {
                       if (v == 0 || v < -1) {
                           throw std::invalid_argument("invalid value: cannot be 0 or less than -1");
                       }
                       p.sleep_idle_seconds = v;
                   })
            .set_examples(server));
    add(common_arg({ "--simple-io" },
                   "use basic console input and output, for subprocesses and limited consoles",
                   [](common_params & p) { p.simple_io = true; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT }));
}
