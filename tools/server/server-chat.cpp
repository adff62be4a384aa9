/*
 * Turns a chat request into the parameters of a completion, and prompts with media into tokens.
 * oaicompat_chat_params_parse checks the body, collects each media item in out_files and leaves a
 * marker text in its place, then has the chat template render the prompt; files are stored in the
 * order of their markers in the messages. server_tokenize_mtmd takes such a text with its files
 * and joins the two again. Media arrives as a URL, a file below the media path or base64, under
 * one size limit. Faults in the request are mostly thrown as std::invalid_argument, which
 * separates them from failures such as a broken download.
 */
#include "server-chat.h"

#include "mtmd-helper.h"

#include "json-body.h"
#include "log.h"
#include "remote.h"
#include "server-schema.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>

// The function name is padded and cut to 12 characters, so read_media_file logs as read_media_f. A
// comma stands before the variable arguments, so a call needs at least one argument after the
// format.
#define SRV_INF(fmt, ...) LOG_INF("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_WRN(fmt, ...) LOG_WRN("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

// The marker is chosen on the first call and then stays the same for the life of the process, also
// when several threads ask at once. A prompt rendered with one marker could not be split by
// another.
const std::string & get_media_marker() {
    static std::string     marker;
    static std::once_flag once;
    std::call_once(once, [] {
        const char * env = std::getenv("VOMBA_MEDIA_MARKER");
        // An empty variable counts as unset. The random part of the default keeps ordinary message
        // text from being taken for a marker.
        marker           = env != nullptr && env[0] != '\0' ? std::string(env) : "<__media_" + random_string() + "__>";
    });
    return marker;
}

namespace {

// Standard base64; padding only at the end; anything else is refused instead of cut short.
bool base64_decode_strict(const std::string & text, std::vector<uint8_t> & out) {
    // Returns the 6-bit value, or -1 for any other character. Line breaks, spaces and the URL
    // variant's '-' and '_' are therefore refused, not skipped.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    out.clear();
    out.reserve(text.size() / 4 * 3);
    uint32_t acc  = 0;
    int      bits = 0;
    size_t   n    = 0; // alphabet characters seen
    size_t   i    = 0;
    for (; i < text.size() && text[i] != '='; ++i) {
        const int v = value(text[i]);
        if (v < 0) {
            return false;
        }
        // acc collects 6 bits per character and gives up a byte once 8 are waiting. For "TWFu", 19
        // and 22 make 1238 with 12 bits; shifted right by 4 that is 77, 'M', and 4 bits stay for
        // the next byte. Older bits remain above and are dropped by the cast to uint8_t.
        acc = (acc << 6) | (uint32_t) v;
        bits += 6;
        ++n;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((uint8_t) (acc >> bits));
        }
    }
    size_t pad = 0;
    for (; i < text.size(); ++i) {
        if (text[i] != '=') {
            return false;
        }
        ++pad;
    }
    // Padding may be left out, but if present it must complete a group of four: "TQ" and "TQ=="
    // pass, "TQ=" does not. One character left over holds just 6 bits, too few for a byte, so n %
    // 4 == 1 is refused.
    if (n % 4 == 1 || pad > 2 || (pad > 0 && (n + pad) % 4 != 0)) {
        return false;
    }
    // Text that decodes to no bytes is refused as well, so an empty string is an error and not an
    // empty file.
    return !out.empty();
}

std::vector<uint8_t> decode_media_base64(const std::string & text) {
    std::vector<uint8_t> bytes;
    if (!base64_decode_strict(text, bytes)) {
        throw std::invalid_argument("Invalid base64 value");
    }
    // The limit applies to the decoded bytes, so the base64 text itself may be about a third
    // longer.
    if (bytes.size() > SERVER_MEDIA_MAX_BYTES) {
        throw std::invalid_argument("media file is larger than 10 MiB");
    }
    return bytes;
}

std::vector<uint8_t> read_media_file(const std::string & media_path, const std::string & rel) {
    namespace fs = std::filesystem;
    // The name is checked as text before the file system is touched; the resolved path is checked
    // again below, since a link cannot be seen in the name.
    if (!common_fs_validate_filename(rel, true)) {
        throw std::invalid_argument("file path is not allowed: " + rel);
    }
    // resolved with symbolic links, so a link below the media path cannot point outside it
    std::error_code ec;
    const fs::path  base = fs::canonical(media_path, ec);
    // Resolved only if the base was, because a successful second call would clear ec and hide the
    // first error. canonical also fails for a path that does not exist, so a missing file ends
    // here.
    const fs::path  full = ec ? fs::path() : fs::canonical(fs::path(media_path) / rel, ec);
    if (ec) {
        throw std::invalid_argument("file does not exist or cannot be opened: " + rel);
    }
    // The slash at the end makes the comparison stop at a directory boundary: with the base
    // /srv/media, the path /srv/media2/a.png must not match.
    const std::string b = base.string() + "/";
    if (full.string().compare(0, b.size(), b) != 0) {
        throw std::invalid_argument("file path is not allowed: " + rel);
    }
    // Directories, pipes and devices are refused; reading a pipe, for example, could block without
    // end.
    if (!fs::is_regular_file(full, ec)) {
        throw std::invalid_argument("file does not exist or cannot be opened: " + rel);
    }
    SRV_INF("loading image from local file '%s'\n", (media_path + rel).c_str());
    std::ifstream f(full, std::ios::binary);
    if (!f) {
        throw std::invalid_argument("file does not exist or cannot be opened: " + rel);
    }
    std::vector<uint8_t> bytes;
    char                 buf[65536];
    // The last read usually comes up short and fails, yet gcount still tells how many bytes
    // arrived, so the tail is kept. Checking the size in the loop stops a large file at most one
    // buffer past the limit.
    while (f.read(buf, sizeof(buf)) || f.gcount() > 0) {
        bytes.insert(bytes.end(), buf, buf + f.gcount());
        if (bytes.size() > SERVER_MEDIA_MAX_BYTES) {
            throw std::invalid_argument("file is larger than 10 MiB: " + rel);
        }
    }
    return bytes;
}

} // namespace

// The prefix of text picks the source, and what matches none is decoded as bare base64. With both
// data flags off, a "data:" URL also falls through to that decoder and fails there, because ':' is
// not in the alphabet. On success exactly one file is appended.
void handle_media(server_media_files & out_files, const std::string & text, const std::string & media_path,
                  bool allow_data_url, bool audio_data_url) {
    if (text.rfind("http", 0) == 0) {
        const std::string shown = common_remote_url_for_log(text);
        SRV_INF("downloading image from '%s'\n", shown.c_str());
        common_remote_params p;
        p.timeout  = 10;
        p.max_size = (long) SERVER_MEDIA_MAX_BYTES;
        std::pair<long, std::vector<char>> res;
        // The two kinds of failure are told apart by the message text alone. It must stay equal to
        // what common_remote_get_content throws, or failed transfers would be reported as faults
        // of the request.
        try {
            res = common_remote_get_content(text, p);
        } catch (const std::runtime_error & e) {
            // a refused address or scheme is the request's fault
            if (std::string(e.what()) == "error: cannot make GET request") {
                throw;
            }
            throw std::invalid_argument(e.what());
        }
        // A reply outside 200 to 299 is a failed download, even if it came with a body; an error
        // page must not be decoded as an image.
        if (res.first < 200 || res.first >= 300) {
            throw std::runtime_error("Failed to download image");
        }
        SRV_INF("downloaded %zu bytes\n", res.second.size());
        out_files.emplace_back(res.second.begin(), res.second.end());
        return;
    }
    if (text.rfind("file://", 0) == 0) {
        if (media_path.empty()) {
            throw std::invalid_argument("file:// URLs are not allowed unless --media-path is specified");
        }
        out_files.push_back(read_media_file(media_path, text.substr(7)));
        return;
    }
    if ((allow_data_url || audio_data_url) && text.rfind("data:", 0) == 0) {
        // Base64 holds no comma, so a valid URL splits into exactly two parts, the header and the
        // data.
        const auto parts = common_string_split(text, ",");
        if (parts.size() != 2) {
            throw std::invalid_argument("Invalid uri-encoded base64 value");
        }
        const std::string & head = parts[0];
        const bool          ok   = (allow_data_url && head.rfind("data:image/", 0) == 0) ||
                              (audio_data_url && head.rfind("data:audio/", 0) == 0);
        if (!ok) {
            throw std::invalid_argument("Invalid uri format: " + head);
        }
        // The header must end in the encoding, as in data:image/png;base64. A URL with
        // percent-encoded data is refused here.
        if (head.size() < 6 || head.compare(head.size() - 6, 6, "base64") != 0) {
            throw std::invalid_argument("uri must be base64 encoded");
        }
        out_files.push_back(decode_media_base64(parts[1]));
        return;
    }
    out_files.push_back(decode_media_base64(text));
}

namespace {

// The request's tools and choice; a named function keeps that tool alone and requires a call.
void read_tool_choice(const json & body, common_chat_templates_inputs & inputs) {
    // Needs inputs.tools filled already, since a named function is looked up there and the list is
    // cut down in place. A null choice counts as absent.
    if (!body.contains("tool_choice") || body.at("tool_choice").is_null()) {
        inputs.tool_choice = COMMON_CHAT_TOOL_CHOICE_AUTO;
        return;
    }
    const json & tc = body.at("tool_choice");
    if (tc.is_string()) {
        inputs.tool_choice = common_chat_tool_choice_parse_oaicompat(tc.get<std::string>());
        return;
    }
    // The name stays empty for each wrong shape, such as another type, a missing function object
    // or a name that is not a string, so one test below covers them all.
    std::string name;
    if (tc.is_object() && tc.value("type", std::string()) == "function" && tc.contains("function") &&
        tc.at("function").is_object() && tc.at("function").contains("name") && tc.at("function").at("name").is_string()) {
        name = tc.at("function").at("name").get<std::string>();
    }
    if (name.empty()) {
        throw std::invalid_argument("Invalid tool_choice: expected \"auto\", \"none\", \"required\" or "
                                    "{\"type\": \"function\", \"function\": {\"name\": ...}}");
    }
    // With tools a and b and the choice b, the list becomes just b and the choice becomes
    // "required", which leaves the model no other tool to call.
    std::vector<common_chat_tool> kept;
    for (auto & t : inputs.tools) {
        if (t.name == name) {
            kept.push_back(t);
        }
    }
    if (kept.empty()) {
        throw std::invalid_argument("Invalid tool_choice: no tool named '" + name + "'");
    }
    inputs.tools       = std::move(kept);
    inputs.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
}

// The chat layer reports a malformed conversation as a runtime error; it is the client's fault.
template <typename F> auto client_fault(F && fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::invalid_argument &) {
        // This clause must stand before the general one: invalid_argument is a std::exception too,
        // and would otherwise be caught there and rebuilt.
        throw;
    } catch (const std::exception & e) {
        throw std::invalid_argument(e.what());
    }
}

} // namespace

// The n-th marker in the text stands for the n-th file, so both must have the same count and
// order; mtmd_tokenize reports a mismatch with a nonzero result.
server_tokens server_tokenize_mtmd(mtmd_context * mctx, const std::string & text, const server_media_files & files) {
    struct bitmap_deleter {
        void operator()(mtmd_bitmap * b) const { mtmd_bitmap_free(b); }
    };
    // Two parallel lists: owned frees the bitmaps on every way out, including a throw halfway
    // through the files, while bitmaps is the plain pointer array that the C interface takes.
    std::vector<std::unique_ptr<mtmd_bitmap, bitmap_deleter>> owned;
    std::vector<const mtmd_bitmap *>                          bitmaps;
    for (const std::vector<uint8_t> & f : files) {
        mtmd_helper_media m = mtmd_helper_bitmap_init_from_buf(mctx, f.data(), f.size());
        if (m.bitmap == nullptr) {
            throw std::invalid_argument("Failed to load image or audio file");
        }
        owned.emplace_back(m.bitmap);
        bitmaps.push_back(m.bitmap);
    }
    struct chunks_deleter {
        void operator()(mtmd_input_chunks * c) const { mtmd_input_chunks_free(c); }
    };
    std::unique_ptr<mtmd_input_chunks, chunks_deleter> chunks(mtmd_input_chunks_init());
    // Only borrows the characters of text, which must stay alive and unchanged until mtmd_tokenize
    // returns.
    mtmd_input_text in{ text.c_str(), text.size(), true, true };
    if (mtmd_tokenize(mctx, chunks.get(), &in, bitmaps.data(), bitmaps.size()) != 0) {
        throw std::invalid_argument("Failed to tokenize prompt");
    }
    server_tokens out(chunks.get(), true);
    // the last position must be text: it is the one whose logits start the answer
    if (!out.empty() && out[out.size() - 1] == -1) {
        throw std::invalid_argument("a prompt must not end with a media item");
    }
    return out;
}

// Accepts one object with prompt_string, an array with at least one such object, or the plain
// forms that tokenize_input_prompts handles. The first two give one entry per prompt, in the order
// of the request.
std::vector<server_tokens> server_tokenize_prompts(const vomba_vocab * vocab, mtmd_context * mctx, const json & prompts,
                                                   bool add_special, bool parse_special) {
    auto is_mtmd_object = [](const json & p) { return p.is_object() && p.contains("prompt_string"); };
    auto one = [&](const json & p) {
        // An object without multimodal_data is plain text, so it works even when the model has no
        // media context.
        if (!p.contains("multimodal_data")) {
            return server_tokens(tokenize_mixed(vocab, p.at("prompt_string"), add_special, parse_special), false);
        }
        if (mctx == nullptr) {
            throw std::invalid_argument("Multimodal data provided, but model does not support multimodal requests.");
        }
        const json & md = p.at("multimodal_data");
        if (!md.is_array()) {
            throw std::invalid_argument("\"multimodal_data\" must be an array of base64 strings");
        }
        server_media_files files;
        for (const json & e : md) {
            if (!e.is_string()) {
                throw std::invalid_argument("\"multimodal_data\" must be an array of base64 strings");
            }
            files.push_back(decode_media_base64(e.get<std::string>()));
        }
        if (!p.at("prompt_string").is_string()) {
            throw std::invalid_argument("\"prompt_string\" must be a string");
        }
        return server_tokenize_mtmd(mctx, p.at("prompt_string").get<std::string>(), files);
    };
    if (is_mtmd_object(prompts)) {
        std::vector<server_tokens> out;
        out.push_back(one(prompts));
        return out;
    }
    // One object is enough to make the array a list of prompts: ["a", {"prompt_string": "b"}]
    // gives two. Without an object the array is passed on whole, since a row of token ids can
    // itself be a single prompt.
    if (prompts.is_array() && !prompts.empty() && std::any_of(prompts.begin(), prompts.end(), is_mtmd_object)) {
        std::vector<server_tokens> out;
        for (const json & p : prompts) {
            if (is_mtmd_object(p)) {
                out.push_back(one(p));
            } else {
                auto t = tokenize_input_prompts(vocab, p, add_special, parse_special);
                // The element counts as one prompt, so the first result is taken; at() throws if
                // there is none.
                out.push_back(std::move(t.at(0)));
            }
        }
        return out;
    }
    return tokenize_input_prompts(vocab, prompts, add_special, parse_special);
}

// Changes body: media parts in its messages are replaced by markers, and their bytes are appended
// to out_files. The result starts with the values derived here; the remaining fields of body are
// merged in at the end.
json oaicompat_chat_params_parse(json & body, const server_chat_params & opt, server_media_files & out_files) {
    json llm_params;

    const json        tools     = json_value(body, "tools", json());
    const bool        has_tools = tools.is_array() && !tools.empty();
    const bool        stream    = json_value(body, "stream", false);
    // The string read below cannot represent a tool_choice given as an object, so this flag
    // records whether that form was used.
    const bool        tc_string = !body.contains("tool_choice") || body.at("tool_choice").is_string() ||
                           body.at("tool_choice").is_null();
    const std::string tool_choice = json_value(body, "tool_choice", std::string("auto"));

    if (!opt.use_jinja) {
        if (has_tools) {
            throw std::runtime_error("tools param requires --jinja flag");
        }
        if (!tc_string || tool_choice != "auto") {
            throw std::runtime_error("tool_choice param requires --jinja flag");
        }
    }

    // A single string is wrapped in an array because the template's own stop strings are appended
    // further down, and push_back on a JSON string would throw.
    if (body.contains("stop") && body.at("stop").is_string()) {
        llm_params["stop"] = json::array({ body.at("stop").get<std::string>() });
    } else {
        llm_params["stop"] = json_value(body, "stop", json::array());
    }

    json              json_schema = json_value(body, "json_schema", json());
    const std::string grammar     = json_value(body, "grammar", std::string());
    if (!json_schema.is_null() && !grammar.empty()) {
        throw std::invalid_argument("Cannot use both json_schema and grammar");
    }

    if (body.contains("response_format")) {
        const json        rf   = json_value(body, "response_format", json::object());
        const std::string type = json_value(rf, "type", std::string());
        if (type == "json_object") {
            // A schema inside response_format wins. Without one, a json_schema field that has
            // content is kept; otherwise the schema becomes {}, which admits any JSON value.
            if (rf.contains("schema") || json_schema.is_null() || json_schema.empty()) {
                json_schema = json_value(rf, "schema", json::object());
            }
        } else if (type == "json_schema") {
            const json js = json_value(rf, "json_schema", json::object());
            json_schema   = json_value(js, "schema", json::object());
        } else if (!type.empty() && type != "text") {
            throw std::invalid_argument("response_format type must be one of \"text\" or \"json_object\", but got: " + type);
        }
    }

    if (!body.is_object() || !body.contains("messages")) {
        throw std::invalid_argument("'messages' is required");
    }
    json & messages = body.at("messages");
    if (!messages.is_array()) {
        throw std::invalid_argument("Expected 'messages' to be an array");
    }
    if (messages.empty()) {
        throw std::invalid_argument("'messages' must hold at least one message");
    }
    // the chat APIs define no meaning for a negative temperature (the native API's greedy sampling)
    if (body.contains("temperature") && body.at("temperature").is_number() && body.at("temperature").get<double>() < 0) {
        throw std::invalid_argument("'temperature' must not be negative, got " + body.at("temperature").dump());
    }
    for (auto & msg : messages) {
        const std::string role = json_value(msg, "role", std::string());
        if (role != "assistant" && (!msg.is_object() || !msg.contains("content"))) {
            throw std::invalid_argument("All non-assistant messages must contain 'content'");
        }
        if (role == "assistant") {
            if (!msg.is_object() || (!msg.contains("content") && !msg.contains("tool_calls"))) {
                throw std::invalid_argument("Assistant message must contain either 'content' or 'tool_calls'!");
            }
            // An assistant message with nothing but tool calls has no content to scan for media.
            if (!msg.contains("content")) {
                continue;
            }
        }
        json & content = msg.at("content");
        if (content.is_null() || content.is_string()) {
            continue;
        }
        if (!content.is_array()) {
            throw std::invalid_argument("Expected 'content' to be a string or an array");
        }
        for (auto & p : content) {
            const std::string type = json_value(p, "type", std::string());
            std::string       key;
            if (type == "image_url") {
                if (!opt.allow_image) {
                    throw std::invalid_argument("image input is not supported - hint: if this is unexpected, you may need "
                                                "to provide the mmproj");
                }
                const json url = json_value(p, "image_url", json::object());
                // Files are appended in the order the parts are met, across all messages, which
                // keeps them in step with the markers written below.
                handle_media(out_files, json_value(url, "url", std::string()), opt.media_path, true);
                key = "image_url";
            } else if (type == "input_audio" || type == "input_video") {
                // Audio may also come as a data:audio/ URL. For video both data flags are off,
                // leaving an http or file URL or bare base64. The data field is used before url.
                const bool audio = type == "input_audio";
                if (!(audio ? opt.allow_audio : opt.allow_video)) {
                    throw std::invalid_argument(std::string(audio ? "audio" : "video") +
                                                " input is not supported - hint: if this is unexpected, you may need "
                                                "to provide the mmproj");
                }
                const json  item = json_value(p, type, json::object());
                std::string data = json_value(item, "data", std::string());
                if (data.empty()) {
                    data = json_value(item, "url", std::string());
                }
                handle_media(out_files, data, opt.media_path, false, audio);
                key = type;
            } else if (type == "text") {
                continue;
            } else {
                throw std::invalid_argument("unsupported content[].type");
            }
            // {"type": "image_url", "image_url": {...}} becomes {"type": "media_marker", "text":
            // marker}. Erasing the old key keeps the whole encoded file from travelling on with
            // the message.
            p["type"] = "media_marker";
            p["text"] = get_media_marker();
            p.erase(key);
        }
    }

    const auto caps = common_chat_templates_get_caps(opt.tmpls.get());

    common_chat_templates_inputs inputs;
    // Must follow the loop above, so that the parser sees markers instead of media parts.
    inputs.messages    = client_fault([&] { return common_chat_msgs_parse_oaicompat(messages); });
    inputs.tools       = client_fault([&] { return common_chat_tools_parse_oaicompat(tools); });
    client_fault([&] {
        read_tool_choice(body, inputs);
        return 0;
    });
    // No schema is an empty string, while the schema {} becomes the text "{}", so "any JSON" stays
    // distinct from "no constraint".
    inputs.json_schema = json_schema.is_null() ? std::string() : json_schema.dump();
    inputs.grammar     = grammar;
    inputs.use_jinja   = opt.use_jinja;
    const auto ptc     = caps.find("supports_parallel_tool_calls");
    // The request decides; when it is silent, parallel calls are on only if the template reports
    // support for them.
    inputs.parallel_tool_calls   = json_value(body, "parallel_tool_calls", ptc != caps.end() && ptc->second);
    inputs.add_generation_prompt = json_value(body, "add_generation_prompt", true);

    // Naming this field is enough to switch off the server's own prefill below, even if its value
    // parses to NONE. add_generation_prompt defaults to true, so a client that continues a message
    // must also send it as false.
    if (body.contains("continue_final_message")) {
        inputs.continue_final_message = common_chat_continuation_parse(body.at("continue_final_message"));
        if (inputs.continue_final_message != COMMON_CHAT_CONTINUATION_NONE && inputs.add_generation_prompt) {
            throw std::invalid_argument("Cannot set both add_generation_prompt and continue_final_message to true.");
        }
    } else if (opt.prefill_assistant && !inputs.messages.empty() && inputs.messages.back().role == "assistant") {
        if (inputs.messages.size() >= 2 && inputs.messages[inputs.messages.size() - 2].role == "assistant") {
            throw std::invalid_argument("Cannot have 2 or more assistant messages at the end of the list.");
        }
        // A closing assistant message is taken as the start of the answer. This overrides
        // add_generation_prompt from the request, since a new turn must not open after text that
        // is to be continued.
        inputs.continue_final_message = COMMON_CHAT_CONTINUATION_FINAL_MESSAGE;
        inputs.add_generation_prompt  = false;
    }

    inputs.reasoning_format = opt.reasoning_format;
    if (body.contains("reasoning_format") && body.at("reasoning_format").is_string()) {
        try {
            inputs.reasoning_format = common_reasoning_format_from_name(body.at("reasoning_format").get<std::string>());
        } catch (const std::runtime_error & e) {
            throw std::invalid_argument(e.what()); // the client named it
        }
    }
    // The server's setting comes first, then enable_thinking from the template arguments, then a
    // reasoning_effort of "none", which has the last word.
    inputs.enable_thinking = opt.enable_thinking;

    if (!inputs.tools.empty() && inputs.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE) {
        // Tests for the key alone, so an empty grammar is refused as well. With the choice "none"
        // tools do not count as in use and a grammar is allowed.
        if (body.contains("grammar")) {
            throw std::invalid_argument("Cannot use custom grammar constraints with tools.");
        }
        llm_params["parse_tool_calls"] = true;
    }

    inputs.chat_template_kwargs = opt.chat_template_kwargs;
    const json kwargs = json_value(body, "chat_template_kwargs", json::object());
    for (const auto & [k, v] : kwargs.items()) {
        // Request values replace the server's key by key and are stored as JSON text: true becomes
        // true without quotes, while a string keeps its quotes. The tests below rely on this, so
        // the string "false" is refused rather than read as a boolean.
        inputs.chat_template_kwargs[k] = v.dump();
    }
    const auto it = inputs.chat_template_kwargs.find("enable_thinking");
    if (it != inputs.chat_template_kwargs.end()) {
        if (it->second == "true") {
            inputs.enable_thinking = true;
        } else if (it->second == "false") {
            inputs.enable_thinking = false;
        } else if (!it->second.empty() && it->second[0] == '"') {
            throw std::invalid_argument("invalid type for \"enable_thinking\" (expected boolean, got string)");
        }
    }
    if (json_value(body, "reasoning_effort", std::string()) == "none") {
        inputs.enable_thinking = false;
    }
    inputs.force_pure_content = opt.skip_chat_parsing;

    const common_chat_params chat = common_chat_templates_apply(opt.tmpls.get(), inputs);

    llm_params["chat_format"] = (int32_t) chat.format;
    llm_params["prompt"]      = chat.prompt;
    if (!chat.grammar.empty()) {
        llm_params["grammar"]      = chat.grammar;
        llm_params["grammar_type"] = "tool_calls";
    }
    llm_params["grammar_lazy"]      = chat.grammar_lazy;
    llm_params["grammar_triggers"]  = server_grammar_triggers_to_json(chat.grammar_triggers);
    llm_params["preserved_tokens"]  = chat.preserved_tokens;
    llm_params["generation_prompt"] = chat.generation_prompt;
    for (const auto & s : chat.additional_stops) {
        llm_params["stop"].push_back(s);
    }
    if (!chat.parser.empty()) {
        llm_params["chat_parser"] = chat.parser;
    }
    llm_params["message_delimiters"] = chat.message_delimiters.to_json();

    // reasoning_budget_tokens wins over thinking_budget_tokens, and -1 means not given. With 256
    // and 1024 the budget is 256; with only the second it is 1024; with neither it is the server's
    // value.
    const int budget_default = json_value(body, "thinking_budget_tokens", -1);
    const int budget         = json_value(body, "reasoning_budget_tokens", budget_default);
    // Without an end tag there is nothing to close the thinking with, so no budget is passed on.
    if (!chat.thinking_end_tags.empty()) {
        llm_params["reasoning_budget_tokens"]    = budget == -1 ? opt.reasoning_budget : budget;
        llm_params["reasoning_budget_start_tag"] = chat.thinking_start_tag;
        llm_params["reasoning_budget_end_tags"]  = chat.thinking_end_tags;
        llm_params["reasoning_budget_message"] = json_value(body, "reasoning_budget_message", opt.reasoning_budget_message);
        llm_params["reasoning_control"]        = json_value(body, "reasoning_control", false);
    }

    if (json_value(body, "logprobs", false)) {
        if (has_tools && stream) {
            throw std::invalid_argument("logprobs is not supported with tools + stream");
        }
        // An absent or null value means 20. The range is tested as a double, so a huge integer
        // such as 4294967297 is refused instead of wrapping to a small one. 5.0 is refused too,
        // because it is not an integer.
        const json top = json_value(body, "top_logprobs", json(20));
        if (!top.is_null() && (!top.is_number_integer() || top.get<double>() < 0 || top.get<double>() > 20)) {
            throw std::invalid_argument("'top_logprobs' must be an integer from 0 to 20, got " + top.dump());
        }
        llm_params["n_probs"] = top.is_null() ? json(20) : top;
    } else if (body.contains("top_logprobs") && !body.at("top_logprobs").is_null()) {
        throw std::invalid_argument("top_logprobs requires logprobs to be set to true");
    }

    // Runs last, so the prompt, stop strings and other values derived above are already in
    // llm_params when the fields of body are merged.
    common_json_merge_missing(llm_params, body);
    return llm_params;
}
