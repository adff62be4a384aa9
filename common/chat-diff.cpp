// Streaming differences between two parses of one assistant message, and role delimiters with the
// message spans they cut out of a tokenized prompt.

#include "chat.h"
#include "log.h"

#include <algorithm>
#include <stdexcept>

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------------------------
// differences

static std::string string_diff(const std::string & prev, const std::string & cur) {
    // Both texts are parses of one growing string, so the delta is whatever follows the old text:
    // "Hel" and then "Hello" gives "lo". Equal texts give an empty delta through the next test.
    if (prev.empty()) {
        return cur;
    }
    if (cur.size() >= prev.size() && cur.compare(0, prev.size(), prev) == 0) {
        return cur.substr(prev.size());
    }
    if (prev.size() >= cur.size() && prev.compare(0, cur.size(), cur) == 0) {
        return ""; // shrank to a prefix of itself
    }
    // A delta can only append, so a text that departs from the old one, such as "abc" becoming
    // "abd", is an error.
    throw std::runtime_error("Invalid diff: '" + prev + "' not found at start of '" + cur + "'");
}

static bool starts_with(const std::string & s, const std::string & prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::vector<common_chat_msg_diff> common_chat_msg_diff::compute_diffs(const common_chat_msg & prev,
                                                                      const common_chat_msg & cur) {
    std::vector<common_chat_msg_diff> diffs;
    // Room for one reasoning diff, one content diff, one for the last known call and one per new
    // call. The size comparison keeps the unsigned subtraction from wrapping, because a shrunken
    // call list is rejected only further down.
    diffs.reserve(3 + (cur.tool_calls.size() > prev.tool_calls.size() ? cur.tool_calls.size() - prev.tool_calls.size()
                                                                       : 0));
    if (prev.reasoning_content != cur.reasoning_content) {
        common_chat_msg_diff d;
        d.reasoning_content_delta = string_diff(prev.reasoning_content, cur.reasoning_content);
        diffs.push_back(std::move(d));
    }
    if (prev.content != cur.content) {
        common_chat_msg_diff d;
        d.content_delta = string_diff(prev.content, cur.content);
        diffs.push_back(std::move(d));
    }
    // No diff can take back a reported call. Throwing here also keeps the index of the last
    // previous call valid in the current list below.
    if (cur.tool_calls.size() < prev.tool_calls.size()) {
        std::string err = "Invalid diff: now finding less tool calls!\n";
        auto list = [&err](const char * label, const std::vector<common_chat_tool_call> & calls) {
            err += "  " + std::string(label) + " (" + std::to_string(calls.size()) + "):\n";
            for (const auto & tc : calls) {
                err += "    - name: '" + tc.name + "', args: '" + tc.arguments + "'\n";
            }
        };
        list("Previous", prev.tool_calls);
        list("Current", cur.tool_calls);
        err += "  Current msg text content:\n" + cur.content + "\n";
        throw std::runtime_error(err);
    }
    // Of the previous calls only the last is compared, as the one that may still be growing; a
    // change in an earlier call produces no diff.
    if (!prev.tool_calls.empty()) {
        const size_t                  i = prev.tool_calls.size() - 1;
        const common_chat_tool_call & p = prev.tool_calls[i];
        const common_chat_tool_call & c = cur.tool_calls[i];
        // A name may still be arriving: "get_" growing to "get_time" passes, as does a name that
        // is empty on either side, while "get_time" turning into "set_time" throws.
        if (p.name != c.name && !p.name.empty() && !c.name.empty() && !starts_with(c.name, p.name)) {
            LOG_ERR("Tool call mismatch: prev='%s' new='%s'\n", p.name.c_str(), c.name.c_str());
            throw std::runtime_error("Invalid diff: tool call mismatch!");
        }
        const std::string args = string_diff(p.arguments, c.arguments);
        const bool        same = p.id == c.id && p.name == c.name;
        // If the name or id changed, both are sent whole rather than as suffixes; otherwise the
        // diff carries just the new arguments. Arguments {"a":1 growing to {"a":12} give the delta
        // 2}.
        if (!args.empty() || !same) {
            common_chat_msg_diff d;
            d.tool_call_index = i;
            if (!same) {
                d.tool_call_delta.name = c.name;
                d.tool_call_delta.id   = c.id;
            }
            d.tool_call_delta.arguments = args;
            diffs.push_back(std::move(d));
        }
    }
    for (size_t j = prev.tool_calls.size(); j < cur.tool_calls.size(); j++) {
        common_chat_msg_diff d;
        d.tool_call_index = j;
        d.tool_call_delta = cur.tool_calls[j];
        diffs.push_back(std::move(d));
    }
    return diffs;
}

// ---------------------------------------------------------------------------------------------------------------
// delimiters and spans

void common_chat_msg_spans::add(common_chat_role role, size_t start, size_t length) {
    spans.push_back({ role, start, length });
}

// The token list starts empty and split passes over such a marker, so tokenize has to run after
// the last add and before split.
void common_chat_msg_delimiters::add(common_chat_role role, const std::string & delimiter) {
    delimiters.push_back({ role, delimiter, {} });
}

// Writes the same two keys that the parse function reads. Tokens are left out, so a list read back
// has to be tokenized again.
json common_chat_msg_delimiters::to_json() const {
    json out = json::array();
    for (const auto & d : delimiters) {
        out.push_back({ { "role", common_chat_role_to_string(d.role) }, { "delimiter", d.delimiter } });
    }
    return out;
}

// A value that is not an array gives an empty list and elements that are not objects are skipped,
// but an object without a delimiter throws, as does a role or delimiter that is not a string.
common_chat_msg_delimiters common_chat_msg_delimiters_parse(const json & value) {
    common_chat_msg_delimiters out;
    if (!value.is_array()) {
        return out;
    }
    for (const auto & el : value) {
        if (!el.is_object()) {
            continue;
        }
        const std::string role  = el.contains("role") ? el.at("role").get<std::string>() : "";
        const std::string delim = el.contains("delimiter") ? el.at("delimiter").get<std::string>() : "";
        // The list comes from the request: an empty marker would match at every position and every extra
        // marker is tried at every position of every prompt.
        if (delim.empty()) {
            throw std::invalid_argument("message_delimiters: a delimiter must not be empty");
        }
        // Tested before the add, so a list of exactly the maximum length is still accepted.
        if (out.delimiters.size() >= COMMON_CHAT_MAX_MSG_DELIMITERS) {
            throw std::invalid_argument("message_delimiters: more than " +
                                        std::to_string(COMMON_CHAT_MAX_MSG_DELIMITERS) + " delimiters");
        }
        out.add(common_chat_role_from_string(role), delim);
    }
    return out;
}

void common_chat_msg_delimiters::tokenize(const vomba_vocab * vocab) {
    for (auto & d : delimiters) {
        d.tokens = common_tokenize(vocab, d.delimiter, false, true);
    }
}

common_chat_msg_spans common_chat_msg_delimiters::split(const std::vector<vomba_token> &   tokens,
                                                        const std::map<size_t, size_t> & skip) const {
    struct marker {
        common_chat_role role;
        size_t           pos;
    };
    std::vector<marker> markers;
    const size_t        n = tokens.size();
    auto                it = skip.begin();
    size_t              p  = 0;
    while (p < n) {
        // Each skip entry maps a start position to a token count that is jumped over without
        // looking for markers. An entry is used only when the scan lands exactly on its start, so
        // entries must not overlap; adjacent ones work.
        if (it != skip.end() && it->first == p) {
            p += it->second;
            ++it;
            continue;
        }
        for (const auto & d : delimiters) {
            // an empty token list would match everywhere; such a marker never opens a span
            if (d.tokens.empty() || p + d.tokens.size() > n) {
                continue;
            }
            if (std::equal(d.tokens.begin(), d.tokens.end(), tokens.begin() + (std::ptrdiff_t) p)) {
                // The first delimiter in list order wins at a position, so of two markers where
                // one begins with the other, the earlier entry decides the role.
                markers.push_back({ d.role, p });
                break;
            }
        }
        p++;
    }
    common_chat_msg_spans out;
    if (n == 0) {
        return out;
    }
    // The end of the prompt acts as a closing marker, so the last real span gets a length too.
    // Markers at 0 and 5 in 9 tokens give spans (0, 5) and (5, 4); tokens before the first marker
    // belong to no span.
    markers.push_back({ COMMON_CHAT_ROLE_UNKNOWN, n });
    out.spans.reserve(markers.size() - 1);
    for (size_t i = 0; i + 1 < markers.size(); i++) {
        out.add(markers[i].role, markers[i].pos, markers[i + 1].pos - markers[i].pos);
    }
    return out;
}
