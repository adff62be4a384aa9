/*
 * Rewrites the request bodies of three other API styles, Responses, Anthropic Messages and audio
 * transcription, into the shape of a chat completions body. Each converter builds a new JSON
 * value, leaves the given body untouched and throws std::invalid_argument for input it refuses to
 * translate. The Responses and transcription converters start from a copy of the body and change
 * what differs; the Anthropic one starts from an empty object, so a field it does not name is not
 * carried over. Messages are appended in input order by helpers, and the Responses helper also
 * looks at the last message to decide whether to extend it.
 */
#include "server-convert.h"

#include "server-schema.h"

#include "chat.h"
#include "log.h"

#include <stdexcept>

// The function name is cut to 12 characters, so server_chat_convert_responses_to_chatcmpl logs as
// "server_chat_". At least one argument must follow the format, because the comma before
// __VA_ARGS__ stays.
#define SRV_WRN(fmt, ...) LOG_WRN("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

namespace {

// The type is tested before get<std::string>(), which throws on a value that is not a string.
// contains() is false for anything but an object, so callers may pass an arbitrary JSON value here
// and to has_string.
bool is_string_eq(const json & obj, const char * key, const char * want) {
    return obj.contains(key) && obj.at(key).is_string() && obj.at(key).get<std::string>() == want;
}

bool has_string(const json & obj, const char * key) {
    return obj.contains(key) && obj.at(key).is_string();
}

std::string str_of(const json & obj, const char * key) {
    return json_value(obj, key, std::string());
}

// Parts of a Responses input message (user, system, developer).
json responses_input_parts(const json & content) {
    // Parts are rebuilt from the keys read here instead of being copied, so other keys of a part
    // do not reach the chat message. One part of an unaccepted type fails the whole request.
    json parts = json::array();
    for (const json & part : content) {
        const std::string type = str_of(part, "type");
        if (type == "input_text") {
            if (!part.is_object() || !part.contains("text")) {
                throw std::invalid_argument("'Input text' requires 'text'");
            }
            parts.push_back({ { "text", part.at("text") }, { "type", "text" } });
        } else if (type == "input_image") {
            if (!part.is_object() || !part.contains("image_url")) {
                throw std::invalid_argument("'image_url' is required");
            }
            // Responses gives the image URL directly under "image_url"; a chat part holds an
            // object there, with the URL one level deeper under "url".
            parts.push_back({ { "image_url", { { "url", part.at("image_url") } } }, { "type", "image_url" } });
        } else if (type == "input_file") {
            throw std::invalid_argument("'input_file' is not supported by vombakit at this moment");
        } else {
            throw std::invalid_argument("'type' must be one of 'input_text', 'input_image', or 'input_file'");
        }
    }
    return parts;
}

// Parts of an earlier assistant answer.
json responses_output_parts(const json & item) {
    // An item without a content array gives an empty list, not an error, so an assistant message
    // may arrive without any parts.
    json parts = json::array();
    if (!item.contains("content") || !item.at("content").is_array()) {
        return parts;
    }
    for (const json & part : item.at("content")) {
        const std::string type = str_of(part, "type");
        // "input_text" has to be accepted for an assistant too: responses_input_item wraps plain
        // string content under that type before it calls this function.
        if (type == "output_text" || type == "input_text") {
            if (!part.is_object() || !has_string(part, "text")) {
                throw std::invalid_argument("'Output text' requires 'text'");
            }
            parts.push_back({ { "text", part.at("text") }, { "type", "text" } });
        } else if (type == "refusal") {
            if (!part.is_object() || !has_string(part, "refusal")) {
                throw std::invalid_argument("'Refusal' requires 'refusal'");
            }
            parts.push_back({ { "refusal", part.at("refusal") }, { "type", "refusal" } });
        } else {
            throw std::invalid_argument("'type' must be one of 'output_text' or 'refusal'");
        }
    }
    return parts;
}

// Appends one Responses item to messages, or folds it into the last one. The API lists reasoning,
// answer and calls as separate items, while a chat message holds them together: a reasoning item,
// an assistant message and a function_call in a row become one assistant message with
// reasoning_content, content and tool_calls. A tool output in between ends the run, since the last
// role is then "tool". The item is taken by value because the branches edit it.
void responses_input_item(json item, json & messages) {
    // assistant-side items join an assistant message that ends the list
    const bool merge = !messages.empty() && json_value(messages.back(), "role", std::string()) == "assistant";

    // Must come before the branches, which test for array content: "hi" becomes one input_text
    // part, and from there string and array content take the same path.
    if (item.is_object() && item.contains("content") && item.at("content").is_string()) {
        item["content"] = json::array({ { { "text", item.at("content") }, { "type", "input_text" } } });
    }
    const bool obj = item.is_object();

    if (obj && item.contains("content") && item.at("content").is_array() &&
        (is_string_eq(item, "role", "user") || is_string_eq(item, "role", "system") ||
         is_string_eq(item, "role", "developer"))) {
        json parts = responses_input_parts(item.at("content"));
        // "type" and "status" belong to the Responses item, not to a chat message. The rest of the
        // item, such as its role, is kept.
        item.erase("type");
        item.erase("status");
        item["content"] = std::move(parts);
        messages.push_back(std::move(item));
    } else if (obj && is_string_eq(item, "role", "assistant") && is_string_eq(item, "type", "message")) {
        json parts = responses_output_parts(item);
        if (merge) {
            json & prev = messages.back();
            // The message being extended may have been opened by a function_call, which creates it
            // without any content.
            if (!prev.contains("content") || !prev.at("content").is_array()) {
                prev["content"] = json::array();
            }
            for (auto & p : parts) {
                prev["content"].push_back(std::move(p));
            }
        } else {
            item.erase("status");
            item.erase("type");
            item["content"] = std::move(parts);
            messages.push_back(std::move(item));
        }
    } else if (obj && has_string(item, "arguments") && has_string(item, "call_id") && has_string(item, "name") &&
               is_string_eq(item, "type", "function_call")) {
        // "call_id" becomes the chat call's "id"; the matching function_call_output carries the
        // same value over as "tool_call_id", which ties the result to its call.
        json call = {
            { "function", { { "arguments", item.at("arguments") }, { "name", item.at("name") } } },
            { "id", item.at("call_id") },
            { "type", "function" },
        };
        if (merge) {
            json & prev = messages.back();
            // The first call after an answer or a reasoning item finds no list yet; further calls
            // in a row are added to the same list, as parallel calls of one turn.
            if (!prev.contains("tool_calls") || !prev.at("tool_calls").is_array()) {
                prev["tool_calls"] = json::array();
            }
            prev["tool_calls"].push_back(std::move(call));
        } else {
            messages.push_back({ { "role", "assistant" }, { "tool_calls", json::array({ std::move(call) }) } });
        }
    } else if (obj && has_string(item, "call_id") && item.contains("output") &&
               (item.at("output").is_string() || item.at("output").is_array()) &&
               is_string_eq(item, "type", "function_call_output")) {
        json output = item.at("output");
        // A string output passes through as it is. In an array each element must be input_text and
        // only its type is renamed, in place, in the local copy.
        if (output.is_array()) {
            for (json & el : output) {
                if (!el.is_object() || !is_string_eq(el, "type", "input_text")) {
                    throw std::invalid_argument("Output of tool call should be 'Input text'");
                }
                el["type"] = "text";
            }
        }
        messages.push_back({ { "content", std::move(output) }, { "role", "tool" }, { "tool_call_id", item.at("call_id") } });
    } else if (obj && item.contains("summary") && item.at("summary").is_array() && is_string_eq(item, "type", "reasoning")) {
        // "summary" serves only to recognise the item. The reasoning text is taken from the first
        // content entry, so a missing or empty content array is an error here, unlike for an
        // assistant message.
        if (!item.contains("content") || !item.at("content").is_array()) {
            throw std::invalid_argument("item['content'] is not an array");
        }
        const json & content = item.at("content");
        if (content.empty()) {
            throw std::invalid_argument("item['content'] is empty");
        }
        if (!content[0].is_object() || !has_string(content[0], "text")) {
            throw std::invalid_argument("item['content']['text'] is not a string");
        }
        const json text = content[0].at("text");
        if (merge) {
            messages.back()["reasoning_content"] = text;
        } else {
            messages.push_back({ { "role", "assistant" }, { "content", json::array() }, { "reasoning_content", text } });
        }
    } else {
        throw std::invalid_argument("Cannot determine type of 'item'");
    }
}

// An image source block as an image part; null for a source type we do not read.
json anthropic_image_part(const json & block) {
    const json        source = json_value(block, "source", json::object());
    const std::string type   = str_of(source, "type");
    std::string       url;
    if (type == "url") {
        url = str_of(source, "url");
    } else if (type == "base64") {
        // Inline data becomes a data URL, so both source types end up in the same "url" field:
        // media_type "image/png" with data "AAAA" gives "data:image/png;base64,AAAA". Without a
        // media_type, image/jpeg is assumed.
        url = "data:" + json_value(source, "media_type", std::string("image/jpeg")) + ";base64," + str_of(source, "data");
    } else {
        return nullptr;
    }
    return { { "type", "image_url" }, { "image_url", { { "url", url } } } };
}

// Turns a tool_result block into a chat message of role "tool". Missing content gives an empty
// string; blocks other than text and image add nothing.
json anthropic_tool_result(const json & block) {
    const std::string id      = str_of(block, "tool_use_id");
    const json        content = json_value(block, "content", json());
    json              c       = "";
    if (content.is_string()) {
        c = content;
    } else if (content.is_array()) {
        json        parts = json::array();
        std::string text;
        bool        media = false;
        for (const json & el : content) {
            const std::string type = str_of(el, "type");
            if (type == "text") {
                const std::string t = str_of(el, "text");
                text += t;
                parts.push_back({ { "type", "text" }, { "text", t } });
            } else if (type == "image") {
                media       = true;
                json part   = anthropic_image_part(el);
                if (!part.is_null()) {
                    parts.push_back(std::move(part));
                }
            }
        }
        // The text is collected twice, joined and as parts, because the choice depends on whether
        // an image turns up later. Texts "a" and "b" alone give the string "ab"; with a readable
        // image among them the content is a list of three parts.
        c = media ? parts : json(text);
    }
    return { { "role", "tool" }, { "tool_call_id", id }, { "content", c } };
}

// The Messages API has two roles (a system prompt is the top-level "system") and a closed set of blocks.
void anthropic_check_message(const json & msg) {
    if (!msg.is_object()) {
        throw std::invalid_argument(std::string("each message must be an object, got ") + msg.type_name());
    }
    const std::string role = str_of(msg, "role");
    if (role != "user" && role != "assistant") {
        throw std::invalid_argument("message role '" + role +
                                    "' is not one of 'user' and 'assistant' (a system prompt goes in 'system')");
    }
    // String or missing content has no blocks to check; anthropic_message deals with both cases.
    if (!msg.contains("content") || !msg.at("content").is_array()) {
        return;
    }
    // A type listed here is accepted, not necessarily converted: anthropic_message has branches
    // for text, thinking, image, tool_use and tool_result, and the others pass the check but leave
    // nothing in the chat messages. A new type needs an entry here as well as a branch there.
    static const char * const k_blocks[] = { "text", "image", "document", "tool_use", "tool_result", "thinking",
                                             "redacted_thinking", "search_result", "server_tool_use",
                                             "web_search_tool_result" };
    for (const json & block : msg.at("content")) {
        const std::string type = str_of(block, "type");
        bool              known = false;
        for (const char * k : k_blocks) {
            known |= type == k;
        }
        if (!known) {
            throw std::invalid_argument("unknown content block type '" + type + "'");
        }
    }
}

// Splits one Anthropic message into at most one chat message of the same role, followed by one
// "tool" message for each tool_result block, since chat completions has a role of its own for tool
// results.
void anthropic_message(const json & msg, json & messages) {
    const std::string role = str_of(msg, "role");
    // An assistant message without content is dropped, while one of another role is passed on
    // unchanged.
    if (!msg.is_object() || !msg.contains("content")) {
        if (role != "assistant") {
            messages.push_back(msg);
        }
        return;
    }
    if (!msg.at("content").is_array()) {
        messages.push_back(msg);
        return;
    }
    json        parts      = json::array();
    json        tool_calls = json::array();
    json        tool_msgs  = json::array();
    std::string reasoning;
    bool        has_call = false;
    for (const json & block : msg.at("content")) {
        const std::string type = str_of(block, "type");
        if (type == "text") {
            parts.push_back(block);
        } else if (type == "thinking") {
            reasoning += str_of(block, "thinking");
        } else if (type == "image") {
            json part = anthropic_image_part(block);
            if (!part.is_null()) {
                parts.push_back(std::move(part));
            }
        } else if (type == "tool_use") {
            // Chat arguments are a string holding JSON, not an object, hence the dump(): the input
            // {"n":1} is sent as the text of that object, and a missing input as "{}".
            tool_calls.push_back({
                { "id", str_of(block, "id") },
                { "type", "function" },
                { "function",
                  { { "name", str_of(block, "name") },
                    { "arguments", json_value(block, "input", json::object()).dump() } } },
            });
            has_call = true;
        } else if (type == "tool_result") {
            tool_msgs.push_back(anthropic_tool_result(block));
        }
    }
    // A message made up only of tool_result blocks ends up with no parts, calls or reasoning, and
    // must not leave an empty user message beside its tool messages.
    if (!parts.empty() || has_call || !reasoning.empty()) {
        json out         = { { "role", role } };
        // A turn with only calls or reasoning still gets a content key, as an empty string and not
        // an empty list.
        out["content"]   = parts.empty() ? json("") : parts;
        if (!tool_calls.empty()) {
            out["tool_calls"] = std::move(tool_calls);
        }
        if (!reasoning.empty()) {
            out["reasoning_content"] = reasoning;
        }
        messages.push_back(std::move(out));
    }
    for (auto & t : tool_msgs) {
        messages.push_back(std::move(t));
    }
}

} // namespace

json server_chat_convert_responses_to_chatcmpl(const json & body) {
    if (!body.is_object() || !body.contains("input")) {
        throw std::invalid_argument("'input' is required");
    }
    // An absent or empty id is accepted; the conversation has to come complete in "input".
    if (!json_value(body, "previous_response_id", std::string()).empty()) {
        throw std::invalid_argument("vombakit does not support 'previous_response_id'.");
    }
    const json input  = body.at("input");
    // Starting from a copy lets fields with the same meaning in both APIs pass through without
    // being named. Keys are read from body and erased from result, so an erase never removes a
    // value that is still to be read.
    json       result = body;
    result.erase("input");
    json messages = json::array();

    // Added before the input is walked, so the instructions come first in the conversation.
    if (body.contains("instructions")) {
        messages.push_back({ { "role", "system" }, { "content", str_of(body, "instructions") } });
        result.erase("instructions");
    }
    if (input.is_string()) {
        messages.push_back({ { "role", "user" }, { "content", input } });
    } else if (input.is_array()) {
        for (const json & item : input) {
            responses_input_item(item, messages);
        }
    } else {
        throw std::invalid_argument("'input' must be a string or array of objects");
    }
    result["messages"] = std::move(messages);

    if (body.contains("tools")) {
        if (!body.at("tools").is_array()) {
            throw std::invalid_argument("'tools' must be an array of objects");
        }
        json tools = json::array();
        for (const json & tool : body.at("tools")) {
            const std::string type = str_of(tool, "type");
            // A tool of another type is skipped with a warning instead of failing the request, so
            // the remaining functions stay usable.
            if (type != "function") {
                SRV_WRN("unsupported Responses tool type '%s' skipped\n", type.c_str());
                continue;
            }
            // Responses keeps a function's fields beside "type", chat nests them under "function":
            // {type: function, name: f} becomes {type: function, function: {name: f, strict:
            // true}}. An explicit "strict" is kept, including false.
            json fn = tool;
            fn.erase("type");
            if (!fn.contains("strict")) {
                fn["strict"] = true;
            }
            tools.push_back({ { "type", "function" }, { "function", std::move(fn) } });
        }
        result.erase("tools");
        // When every tool was skipped the key stays absent, instead of being an empty list.
        if (!tools.empty()) {
            result["tools"] = std::move(tools);
        }
    }
    if (body.contains("max_output_tokens")) {
        result.erase("max_output_tokens");
        result["max_tokens"] = body.at("max_output_tokens");
    }
    // a structured answer asked for in "text" is the chat body's response_format, or it would not be applied
    if (body.contains("text") && body.at("text").is_object() && body.at("text").contains("format") &&
        !body.contains("response_format")) {
        const json &      f    = body.at("text").at("format");
        const std::string type = str_of(f, "type");
        // As with tools, the schema's fields sit beside "type" and move one level down, and keys
        // the client left out stay out. Any other format type adds no response_format.
        if (type == "json_schema") {
            json js = json::object();
            for (const char * key : { "name", "description", "schema", "strict" }) {
                if (f.contains(key)) {
                    js[key] = f.at(key);
                }
            }
            result["response_format"] = { { "type", "json_schema" }, { "json_schema", std::move(js) } };
        } else if (type == "json_object") {
            result["response_format"] = { { "type", "json_object" } };
        }
    }
    if (body.contains("reasoning")) {
        const json & r = body.at("reasoning");
        // Only the effort has a counterpart here; the rest of the "reasoning" object is dropped
        // with it.
        if (r.is_object() && r.contains("effort")) {
            result["reasoning_effort"] = r.at("effort");
        }
        result.erase("reasoning");
    }
    return result;
}

// Overwrites, in place, the five characters after "cch=" in a text that starts with the billing
// header, so that two system texts differing only there become identical. Other texts are left
// alone.
void normalize_anthropic_billing_header(std::string & text) {
    static const std::string prefix = "x-anthropic-billing-header:";
    if (text.size() < 31 || text.compare(0, prefix.size(), prefix) != 0) {
        return;
    }
    const size_t pos = text.find("cch=", prefix.size());
    if (pos == std::string::npos) {
        return;
    }
    // The value must be exactly five characters closed by a semicolon: "cch=a1b2c;" becomes
    // "cch=fffff;". With "cch=" at 30 the value fills 34 to 38 and the semicolon is at 39, which
    // is pos + 9. The size test comes first to keep the index inside the text. Any other layout is
    // logged and stays unchanged.
    if (pos + 9 < text.size() && text[pos + 9] == ';') {
        text.replace(pos + 4, 5, "fffff");
        return;
    }
    // the system text is the client's prompt: its size is enough to find the request
    LOG_ERRV(1, "anthropic string not as expected (%zu bytes)\n", text.size());
}

json server_chat_convert_anthropic_to_oai(const json & body) {
    json       result   = json::object();
    json       messages = json::array();
    const json system   = json_value(body, "system", json());
    if (!system.is_null()) {
        std::string text;
        if (system.is_string()) {
            text = system.get<std::string>();
            normalize_anthropic_billing_header(text);
        } else if (system.is_array()) {
            // Text blocks are joined without a separator. The header is looked for in each block
            // before joining, because it is recognised only at the very start of a text.
            for (const json & block : system) {
                if (str_of(block, "type") == "text") {
                    std::string t = str_of(block, "text");
                    normalize_anthropic_billing_header(t);
                    text += t;
                }
            }
        }
        messages.push_back({ { "role", "system" }, { "content", text } });
    }
    if (!body.is_object() || !body.contains("messages")) {
        throw std::invalid_argument("'messages' is required");
    }
    if (!body.at("messages").is_array()) {
        throw std::invalid_argument(std::string("'messages' must be a list of messages, got ") +
                                    body.at("messages").type_name());
    }
    // The check runs first because anthropic_message silently ignores block types it does not
    // know.
    for (const json & msg : body.at("messages")) {
        anthropic_check_message(msg);
        anthropic_message(msg, messages);
    }
    result["messages"] = std::move(messages);

    if (body.contains("tools") && body.at("tools").is_array()) {
        json tools = json::array();
        // "input_schema" is the chat format's "parameters"; a tool without one gets an empty
        // object. This list has to be in result before tool_choice is handled, which filters it.
        for (const json & tool : body.at("tools")) {
            tools.push_back({
                { "type", "function" },
                { "function",
                  { { "name", str_of(tool, "name") },
                    { "description", str_of(tool, "description") },
                    { "parameters", tool.is_object() && tool.contains("input_schema") ? tool.at("input_schema")
                                                                                      : json::object() } } },
            });
        }
        result["tools"] = std::move(tools);
    }
    if (body.contains("tool_choice") && body.at("tool_choice").is_object()) {
        const json &      tc   = body.at("tool_choice");
        const std::string type = str_of(tc, "type");
        // the client's way to ask for at most one call
        if (tc.contains("disable_parallel_tool_use") && tc.at("disable_parallel_tool_use").is_boolean()) {
            // The flag has the opposite sense in the two APIs: disable true becomes
            // parallel_tool_calls false. A value that is not a boolean is ignored.
            result["parallel_tool_calls"] = !tc.at("disable_parallel_tool_use").get<bool>();
        }
        if (type == "auto") {
            result["tool_choice"] = "auto";
        } else if (type == "none") {
            result["tool_choice"] = "none";
        } else if (type == "any") {
            // "any" means that some tool must be called, which chat completions calls "required".
            result["tool_choice"] = "required";
        } else if (type == "tool") {
            // the one named tool is the only one the model may call
            const std::string name = str_of(tc, "name");
            // Naming a tool is expressed by narrowing the list: with tools a and b and the name b,
            // only b stays and "required" then forces that call. Without a name the list stays
            // whole and any of its tools satisfies the choice.
            if (!name.empty()) {
                json kept = json::array();
                if (result.contains("tools")) {
                    for (const json & t : result.at("tools")) {
                        if (t.at("function").at("name") == name) {
                            kept.push_back(t);
                        }
                    }
                }
                // Caught here, since "required" with an empty list would demand a call that no
                // tool can answer.
                if (kept.empty()) {
                    throw std::invalid_argument("tool_choice names the tool '" + name + "', which is not in 'tools'");
                }
                result["tools"] = std::move(kept);
            }
            result["tool_choice"] = "required";
        }
    }
    if (body.contains("stop_sequences")) {
        result["stop"] = body.at("stop_sequences");
    }
    // The result always carries a limit, 4096 when the client gave none.
    result["max_tokens"] = body.contains("max_tokens") ? body.at("max_tokens") : json(4096);
    for (const char * key : { "temperature", "top_p", "top_k", "stream", "chat_template_kwargs" }) {
        if (body.contains(key)) {
            result[key] = body.at(key);
        }
    }
    if (body.contains("thinking")) {
        const json thinking = json_value(body, "thinking", json::object());
        // Only "enabled" sets a budget, 10000 tokens if none is given; for another type the key
        // stays absent.
        if (str_of(thinking, "type") == "enabled") {
            result["thinking_budget_tokens"] = json_value(thinking, "budget_tokens", 10000);
        }
    }
    if (body.contains("metadata")) {
        const json        meta = json_value(body, "metadata", json::object());
        const std::string user = str_of(meta, "user_id");
        if (!user.empty()) {
            result["__metadata_user_id"] = user;
        }
    }
    return result;
}

// Builds a chat request around one uploaded audio file: the bytes go to out_files and the user
// message holds the instruction followed by the marker.
json convert_transcriptions_to_chatcmpl(const json & body, const common_chat_templates * tmpls,
                                        const std::map<std::string, uploaded_file> & files,
                                        std::vector<std::vector<uint8_t>> & out_files, const std::string & marker) {
    // Cleared first, so that on success out_files holds exactly one entry, matching the single
    // marker in the prompt.
    out_files.clear();
    auto file = files.find("file");
    if (file == files.end()) {
        throw std::invalid_argument("No input file found for transcription");
    }
    out_files.push_back(file->second.data);

    std::string       prompt          = str_of(body, "prompt");
    const std::string language        = str_of(body, "language");
    const std::string response_format = json_value(body, "response_format", std::string("json"));
    if (response_format != "json") {
        throw std::invalid_argument("Only 'json' response_format is supported for transcription");
    }
    const common_chat_prompt_preset preset = common_chat_get_asr_prompt(tmpls);
    // The client's prompt replaces only the preset's user text; the preset's system text is added
    // below in either case.
    if (prompt.empty()) {
        prompt = preset.user;
    }
    if (!language.empty()) {
        prompt += " (language: " + language + ")";
    }
    // The marker goes last, after the language note: the prompt "Transcribe" with language "en"
    // gives "Transcribe (language: en)" and then the marker.
    prompt += marker;

    json messages = json::array();
    if (!preset.system.empty()) {
        messages.push_back({ { "role", "system" }, { "content", preset.system } });
    }
    messages.push_back({ { "role", "user" }, { "content", prompt } });

    json result        = body;
    result["messages"] = std::move(messages);
    // The form's fields are read as strings, so the flag is compared with the text "true" and
    // stored as a boolean; without the field, streaming is off.
    result["stream"]   = json_value(body, "stream", std::string("false")) == "true";
    if (body.contains("max_tokens")) {
        // Also converted from text. stoull throws std::invalid_argument when there is no number to
        // read and std::out_of_range when it does not fit.
        result["max_tokens"] = (uint64_t) std::stoull(body.at("max_tokens").get<std::string>(), nullptr, 10);
    }
    if (body.contains("temperature")) {
        result["temperature"] = (double) std::stof(body.at("temperature").get<std::string>());
    }
    return result;
}
