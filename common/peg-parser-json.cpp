// The arena's JSON form (writer and checking reader) and its one-line description.

#include "peg-parser.h"

#include "common.h"
#include "peg-internal.h"

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

using json         = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Indexed by variant.index() when writing, so entry i must name alternative i of
// common_peg_parser_variant. The reader compares against the same words as string literals, so a
// renamed entry has to be renamed in deserialize_parser_variant too, or saved arenas stop loading.
const char * const k_type_names[] = {
    "epsilon", "start", "end",    "literal", "sequence", "choice", "repetition", "and",  "not",  "any", "space",
    "chars",   "string", "until", "schema",  "rule",     "ref",    "atomic",     "tag",  "zbnf", "ac",
};
// Catches an alternative added without a name. It compares counts and not order, so two swapped
// entries would still compile and write the wrong type names.
static_assert(std::size(k_type_names) == std::variant_size_v<common_peg_parser_variant>);

// Writes one parser as an object with its type name plus the fields of the branch that matches its
// C++ type. A type that matches no branch, such as epsilon or any, gets "type" alone and compiles
// without complaint, so a new parser with fields needs a branch here and one in
// deserialize_parser_variant.
json serialize_parser_variant(const common_peg_parser_variant & variant) {
    json j;
    j["type"] = k_type_names[variant.index()];
    std::visit(
        [&j](const auto & p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, common_peg_literal_parser>) {
                j["literal"] = p.literal;
            } else if constexpr (std::is_same_v<T, common_peg_sequence_parser> ||
                                 std::is_same_v<T, common_peg_choice_parser>) {
                j["children"] = p.children;
            } else if constexpr (std::is_same_v<T, common_peg_repetition_parser>) {
                j["child"]     = p.child;
                j["min_count"] = p.min_count;
                j["max_count"] = p.max_count;
            } else if constexpr (std::is_same_v<T, common_peg_and_parser> || std::is_same_v<T, common_peg_not_parser> ||
                                 std::is_same_v<T, common_peg_atomic_parser>) {
                j["child"] = p.child;
            } else if constexpr (std::is_same_v<T, common_peg_chars_parser>) {
                j["pattern"] = p.pattern;
                // Created as an array up front so that a parser without ranges writes [] and not
                // null.
                json ranges  = json::array();
                for (const common_peg_char_range & r : p.ranges) {
                    ranges.push_back({ { "start", r.start }, { "end", r.end } });
                }
                j["ranges"]    = std::move(ranges);
                j["negated"]   = p.negated;
                j["min_count"] = p.min_count;
                j["max_count"] = p.max_count;
            } else if constexpr (std::is_same_v<T, common_peg_string_parser>) {
                // A single char travels as a one-byte string. A byte above 0x7F is not valid UTF-8
                // on its own, so save() would throw on it.
                j["delimiter"] = std::string(1, p.delimiter);
            } else if constexpr (std::is_same_v<T, common_peg_until_parser>) {
                j["delimiters"] = p.delimiters;
            } else if constexpr (std::is_same_v<T, common_peg_schema_parser>) {
                j["child"]  = p.child;
                j["name"]   = p.name;
                // A missing schema becomes JSON null, which the reader turns back into an empty
                // pointer. Converting to json sorts object keys by name: a schema {"b":1,"a":2} is
                // written, and later reloaded, as {"a":2,"b":1}.
                j["schema"] = p.schema ? json(*p.schema) : json(nullptr);
                j["raw"]    = p.raw;
            } else if constexpr (std::is_same_v<T, common_peg_rule_parser>) {
                j["name"]    = p.name;
                j["child"]   = p.child;
                j["trigger"] = p.trigger;
            } else if constexpr (std::is_same_v<T, common_peg_ref_parser>) {
                j["name"] = p.name;
            } else if constexpr (std::is_same_v<T, common_peg_tag_parser>) {
                j["child"] = p.child;
                j["tag"]   = p.tag;
            } else if constexpr (std::is_same_v<T, common_peg_zbnf_parser>) {
                j["child"]   = p.child;
                j["grammar"] = p.grammar;
            } else if constexpr (std::is_same_v<T, common_peg_ac_parser>) {
                j["child"]      = p.child;
                j["delimiters"] = p.delimiters;
            }
        },
        variant);
    return j;
}

// Being [[noreturn]] lets deserialize_parser_variant end in a call to it without a return
// statement. Wrong value types found by get<>() throw nlohmann's own exceptions instead, which are
// not std::runtime_error, so a caller that wants both kinds has to catch std::exception.
[[noreturn]] void fail(const std::string & msg) {
    throw std::runtime_error(msg);
}

// Tests presence and nothing about the value. Where a branch uses it, a field of the wrong type is
// caught by the get<>() that follows.
bool has_all(const json & j, std::initializer_list<const char *> keys) {
    for (const char * k : keys) {
        if (!j.contains(k)) {
            return false;
        }
    }
    return true;
}

// Reverses serialize_parser_variant for one parser, choosing the branch by the "type" string.
// Child ids are taken as they stand, because a parser may refer to one that comes later in the
// array; check_links compares them with the arena size once everything is loaded.
common_peg_parser_variant deserialize_parser_variant(const json & j) {
    if (!j.is_object() || !j.contains("type") || !j.at("type").is_string()) {
        fail("Parser variant JSON missing or invalid 'type' field");
    }
    const std::string type = j.at("type").get<std::string>();
    if (type == "epsilon") {
        return common_peg_epsilon_parser{};
    }
    if (type == "start") {
        return common_peg_start_parser{};
    }
    if (type == "end") {
        return common_peg_end_parser{};
    }
    if (type == "any") {
        return common_peg_any_parser{};
    }
    if (type == "space") {
        return common_peg_space_parser{};
    }
    if (type == "literal") {
        if (!j.contains("literal") || !j.at("literal").is_string()) {
            fail("literal parser missing or invalid 'literal' field");
        }
        return common_peg_literal_parser{ j.at("literal").get<std::string>() };
    }
    if (type == "sequence" || type == "choice") {
        if (!j.contains("children") || !j.at("children").is_array()) {
            fail(type + " parser missing or invalid 'children' field");
        }
        // Read as unsigned 64-bit numbers. A negative id such as -1 wraps to a huge value here and
        // is then rejected by check_links as out of range.
        auto children = j.at("children").get<std::vector<uint64_t>>();
        std::vector<common_peg_parser_id> ids(children.begin(), children.end());
        if (type == "sequence") {
            return common_peg_sequence_parser{ std::move(ids) };
        }
        return common_peg_choice_parser{ std::move(ids) };
    }
    if (type == "repetition") {
        if (!has_all(j, { "child", "min_count", "max_count" })) {
            fail("repetition parser missing required fields");
        }
        // A max_count of -1 stands for no upper bound, which is how the dumper prints it.
        return common_peg_repetition_parser{ j.at("child").get<uint64_t>(), j.at("min_count").get<int32_t>(),
                                             j.at("max_count").get<int32_t>() };
    }
    if (type == "and" || type == "not") {
        if (!j.contains("child")) {
            fail(type + " parser missing 'child' field");
        }
        const auto child = j.at("child").get<uint64_t>();
        if (type == "and") {
            return common_peg_and_parser{ child };
        }
        return common_peg_not_parser{ child };
    }
    if (type == "chars") {
        if (!has_all(j, { "pattern", "ranges", "negated", "min_count", "max_count" })) {
            fail("chars parser missing required fields");
        }
        common_peg_chars_parser p;
        p.pattern = j.at("pattern").get<std::string>();
        for (const json & r : j.at("ranges")) {
            // Checked per element because r.at() below needs an object holding both ends.
            if (!r.is_object() || !r.contains("start") || !r.contains("end")) {
                fail("char_range missing 'start' or 'end' field");
            }
            p.ranges.push_back({ r.at("start").get<uint32_t>(), r.at("end").get<uint32_t>() });
        }
        p.negated   = j.at("negated").get<bool>();
        p.min_count = j.at("min_count").get<int32_t>();
        p.max_count = j.at("max_count").get<int32_t>();
        return p;
    }
    if (type == "string") {
        if (!j.contains("delimiter")) {
            fail("string parser missing delimiter field.");
        }
        const std::string d = j.at("delimiter").get<std::string>();
        // Without this test d[0] would yield the terminating null character as the delimiter. For
        // a longer string, the first byte is the one used.
        if (d.empty()) {
            fail("string parser delimiter is empty.");
        }
        return common_peg_string_parser{ d[0] };
    }
    if (type == "until") {
        if (!j.contains("delimiters") || !j.at("delimiters").is_array()) {
            fail("until parser missing or invalid 'delimiters' field");
        }
        return common_peg_until_parser(j.at("delimiters").get<std::vector<std::string>>());
    }
    if (type == "schema") {
        if (!has_all(j, { "child", "name", "schema", "raw" })) {
            fail("schema parser missing required fields");
        }
        common_peg_schema_parser p;
        p.child = j.at("child").get<uint64_t>();
        p.name  = j.at("name").get<std::string>();
        // JSON null leaves p.schema empty, and the writer and the dumper both test for that.
        // Otherwise the schema is converted to ordered_json and held through a pointer to const.
        if (!j.at("schema").is_null()) {
            p.schema = std::make_shared<const ordered_json>(ordered_json(j.at("schema")));
        }
        p.raw = j.at("raw").get<bool>();
        return p;
    }
    if (type == "rule") {
        if (!has_all(j, { "name", "child", "trigger" })) {
            fail("rule parser missing required fields");
        }
        return common_peg_rule_parser{ j.at("name").get<std::string>(), j.at("child").get<uint64_t>(),
                                       j.at("trigger").get<bool>() };
    }
    if (type == "ref") {
        if (!j.contains("name") || !j.at("name").is_string()) {
            fail("ref parser missing or invalid 'name' field");
        }
        // A ref keeps the name of its target and no parser id, so check_links has no link to
        // follow from it.
        return common_peg_ref_parser{ j.at("name").get<std::string>() };
    }
    if (type == "atomic") {
        if (!j.contains("child")) {
            fail("atomic parser missing 'child' field");
        }
        return common_peg_atomic_parser{ j.at("child").get<uint64_t>() };
    }
    if (type == "tag") {
        if (!has_all(j, { "child", "tag" })) {
            fail("tag parser missing required fields");
        }
        return common_peg_tag_parser{ j.at("child").get<uint64_t>(), j.at("tag").get<std::string>() };
    }
    if (type == "zbnf") {
        if (!has_all(j, { "child", "grammar" })) {
            fail("zbnf parser missing required fields");
        }
        return common_peg_zbnf_parser{ j.at("child").get<uint64_t>(), j.at("grammar").get<std::string>() };
    }
    if (type == "ac") {
        // Unlike "until", which accepts an empty delimiter list, this type needs at least one
        // delimiter.
        if (!j.contains("child") || !j.contains("delimiters") || !j.at("delimiters").is_array() ||
            j.at("delimiters").empty()) {
            fail("ac parser requires 'child' and a non-empty 'delimiters' array");
        }
        return common_peg_ac_parser{ j.at("child").get<uint64_t>(), j.at("delimiters").get<std::vector<std::string>>() };
    }
    // Reached when no branch matched. The comparison is exact, so "Literal" is as unknown as a
    // misspelt name.
    fail("Unknown parser type: " + type);
}

// The child links of a parser, in order.
std::vector<common_peg_parser_id> children_of(const common_peg_parser_variant & v) {
    // Types with a single child are recognised by having a member called child, so a new type that
    // follows this naming is covered without a change. One that stores links under another name
    // needs its own branch, otherwise check_links would neither validate its ids nor see cycles
    // through it.
    return std::visit(
        [](const auto & p) -> std::vector<common_peg_parser_id> {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, common_peg_sequence_parser> || std::is_same_v<T, common_peg_choice_parser>) {
                return p.children;
            } else if constexpr (requires { p.child; }) {
                return { p.child };
            } else {
                return {};
            }
        },
        v);
}

// A loaded arena must be safe to parse, emit and describe: every child id names a parser, every cycle of
// child links passes through a rule parser (whose applications the parse budget bounds), and no chain of
// links between rule parsers is longer than the nesting limit, so the walks that stop at rules stay shallow.
void check_links(const common_peg_arena & arena) {
    // Runs in two passes. The first collects the links and rejects ids outside the arena; the
    // second searches for cycles and measures nesting. The order matters because the second pass
    // uses the ids as unchecked indexes into parsers, state, height and links.
    const size_t n = arena.parsers.size();
    std::vector<std::vector<common_peg_parser_id>> links(n);
    for (size_t i = 0; i < n; i++) {
        links[i] = children_of(arena.parsers[i]);
        for (const common_peg_parser_id c : links[i]) {
            if (c >= n) {
                fail("Parser " + std::to_string(i) + " references invalid parser ID: " + std::to_string(c));
            }
        }
    }
    auto is_rule = [&](size_t id) { return std::holds_alternative<common_peg_rule_parser>(arena.parsers[id]); };
    // height[i]: longest chain of links from i that ends at a rule parser or a leaf; rule parsers count 0
    // towards their parents. Iterative depth-first search over the links that do not enter a rule parser.
    enum : uint8_t { UNSEEN, ACTIVE, DONE };
    std::vector<uint8_t> state(n, UNSEEN);
    std::vector<size_t>  height(n, 0);
    struct frame {
        size_t id;
        size_t next;
    };
    // An explicit stack keeps a very long chain in the input from exhausting the call stack before
    // the nesting limit can report it.
    std::vector<frame> stack;
    // Starts from each parser not yet visited, not just from the root, so parsers that the root
    // cannot reach are checked as well.
    for (size_t s = 0; s < n; s++) {
        if (state[s] != UNSEEN) {
            continue;
        }
        stack.push_back({ s, 0 });
        state[s] = ACTIVE;
        while (!stack.empty()) {
            // This reference points into the vector and may dangle after the push_back below. That
            // is why f is not touched after the push, and the loop fetches the top frame again.
            frame & f = stack.back();
            if (f.next < links[f.id].size()) {
                // The position advances before the child is pushed, so when this frame is on top
                // again it goes on with the next link and does not repeat this one.
                const size_t c = links[f.id][f.next++];
                if (is_rule(c)) {
                    continue; // a rule starts a chain of its own
                }
                // A link back to a parser on the current path closes a cycle. If sequence 1 links
                // to repetition 2 and 2 links back to 1, the search goes 1, 2 and then finds 1
                // still ACTIVE. Were either of them a rule, the link into it would have been
                // skipped above and the pair accepted.
                if (state[c] == ACTIVE) {
                    fail("Parser " + std::to_string(c) + " is part of a cycle that passes through no rule parser");
                }
                if (state[c] == UNSEEN) {
                    state[c] = ACTIVE;
                    stack.push_back({ c, 0 });
                }
                continue;
            }
            // With its links used up, a parser's non-rule children are DONE, so their heights are
            // final. A literal has height 0, a repetition of it 1, and a sequence of that literal
            // and that repetition max(0 + 1, 1 + 1) = 2. A parser whose children are rules stays
            // at 0.
            size_t h = 0;
            for (const size_t c : links[f.id]) {
                if (!is_rule(c)) {
                    h = std::max(h, height[c] + 1);
                }
            }
            // A height equal to the limit still passes. Heights are finished from the bottom up,
            // so the error names a parser just past the limit and not the top of the chain.
            if (h > COMMON_PEG_MAX_NESTING) {
                fail("Parser " + std::to_string(f.id) + " nests deeper than " + std::to_string(COMMON_PEG_MAX_NESTING) +
                     " parsers");
            }
            height[f.id] = h;
            state[f.id]  = DONE;
            stack.pop_back();
        }
    }
}

}  // namespace

// A parser's id is its position in the "parsers" array, so the array must keep the arena's order
// for child ids, rule ids and the root to stay meaningful.
json common_peg_arena::to_json() const {
    json parsers_j = json::array();
    for (const common_peg_parser_variant & v : parsers) {
        parsers_j.push_back(serialize_parser_variant(v));
    }
    // Starts as an object because a default json value is null, and from_json would refuse null
    // for an arena without rules.
    json rules_j = json::object();
    for (const auto & [name, id] : rules) {
        rules_j[name] = id;
    }
    json doc;
    doc["parsers"] = std::move(parsers_j);
    doc["rules"]   = std::move(rules_j);
    doc["root"]    = static_cast<uint64_t>(root);
    return doc;
}

std::string common_peg_arena::save() const {
    // Gives compact output on one line with non-ASCII text left as UTF-8. In strict mode a string
    // that is not valid UTF-8 throws, so its bytes are not silently replaced or dropped.
    return to_json().dump(-1, ' ', false, json::error_handler_t::strict);
}

// Checks the outer shape and the size limits first, then builds the parsers, the rules and the
// root, and checks the links last. Any failure throws, so the caller gets a complete arena or
// none.
common_peg_arena common_peg_arena::from_json(const json & doc) {
    if (!doc.is_object() || !doc.contains("parsers") || !doc.at("parsers").is_array()) {
        fail("JSON missing or invalid 'parsers' array");
    }
    if (!doc.contains("rules") || !doc.at("rules").is_object()) {
        fail("JSON missing or invalid 'rules' object");
    }
    if (!doc.contains("root")) {
        fail("JSON missing 'root' field");
    }
    const json & parsers_j = doc.at("parsers");
    // Tested before reserve() and the parser loop, so an oversized document is refused before
    // memory is set aside for its parsers.
    if (parsers_j.size() > COMMON_PEG_MAX_PARSERS) {
        fail("Arena has " + std::to_string(parsers_j.size()) + " parsers, more than the limit of " +
             std::to_string(COMMON_PEG_MAX_PARSERS));
    }
    // schemas are written out and walked recursively later, so their nesting is bounded here
    if (common_json_nesting_exceeds(doc, COMMON_PEG_MAX_JSON_DEPTH)) {
        fail("Arena JSON nests deeper than " + std::to_string(COMMON_PEG_MAX_JSON_DEPTH) + " levels");
    }
    common_peg_arena arena;
    arena.parsers.reserve(parsers_j.size());
    for (const json & p : parsers_j) {
        // Appending in document order gives each parser the id it had when it was written.
        arena.parsers.push_back(deserialize_parser_variant(p));
    }
    const auto rules_map = doc.at("rules").get<std::map<std::string, uint64_t>>();
    for (const auto & [name, id] : rules_map) {
        // Rule ids are tested here because check_links looks at links between parsers and never
        // reads the rules map.
        if (id >= arena.parsers.size()) {
            fail("Rule '" + name + "' references invalid parser ID: " + std::to_string(id));
        }
        arena.rules[name] = id;
    }
    const auto root = doc.at("root").get<uint64_t>();
    // UINT64_MAX marks an arena without a root and is mapped to COMMON_PEG_INVALID_PARSER_ID
    // below. With zero parsers it is the one value accepted, since even root 0 fails 0 >= 0.
    if (root != UINT64_MAX && root >= arena.parsers.size()) {
        fail("Root references invalid parser ID: " + std::to_string(root));
    }
    arena.root = root == UINT64_MAX ? COMMON_PEG_INVALID_PARSER_ID : root;
    // Has to wait until the whole array is loaded, as links may point forward to later parsers.
    check_links(arena);
    return arena;
}

void common_peg_arena::load(const std::string & text) {
    // Parsing and checking work on a separate arena, so if either throws, this one keeps its
    // previous content.
    common_peg_arena loaded = from_json(json::parse(text));
    *this                   = std::move(loaded);
}

// ---------------------------------------------------------------------------------------------------------------
// description

namespace {

// Descriptions are for the log: past this depth or this many expanded parsers they are cut short, so a
// tag (which restarts cycle detection) in a cycle, or a graph that shares much below tags, still ends.
constexpr size_t k_dump_max_depth = 256;
// Counts expansions over a whole dump, while the depth limit applies to each path from the
// starting parser.
constexpr size_t k_dump_max_nodes = 100000;

std::string join_delimiters(const std::vector<std::string> & delims) {
    return common_string_join(delims, " | ");
}

// Holds the state of one description. n_expanded only grows, so a fresh dumper is needed for each
// dump, and the arena must outlive it because it is held by reference.
struct dumper {
    const common_peg_arena & arena;
    size_t                   n_expanded = 0;

    // Builds the text recursively. Ids stay in seen after their parser has been described, so
    // "[cycle]" also marks a repeat of a shared parser: a sequence that lists the same literal a
    // twice prints as Sequence(Literal(a), [cycle]).
    std::string describe(common_peg_parser_id id, std::unordered_set<common_peg_parser_id> & seen, size_t depth) {
        if (seen.count(id) != 0) {
            return "[cycle]";
        }
        if (depth >= k_dump_max_depth || n_expanded >= k_dump_max_nodes) {
            return "[...]";
        }
        // Marked before the children are visited, so a link back to this parser from below is
        // caught at once.
        seen.insert(id);
        n_expanded++;
        const common_peg_parser_variant & v = arena.parsers.at(id);
        // Passes on the same seen set, so siblings and deeper parsers all know what has been
        // printed. The tag branch does not use this helper.
        auto child = [&](common_peg_parser_id c) { return describe(c, seen, depth + 1); };
        auto list  = [&](const std::vector<common_peg_parser_id> & ids) {
            std::string out;
            for (size_t i = 0; i < ids.size(); i++) {
                if (i > 0) {
                    out += ", ";
                }
                out += child(ids[i]);
            }
            return out;
        };
        auto counts = [](int32_t min_count, int32_t max_count) {
            // counts(0, -1) gives "0, unbounded" and counts(1, 3) gives "1, 3".
            return std::to_string(min_count) + ", " + (max_count == -1 ? "unbounded" : std::to_string(max_count));
        };
        return std::visit(
            [&](const auto & p) -> std::string {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, common_peg_epsilon_parser>) {
                    return "Epsilon";
                } else if constexpr (std::is_same_v<T, common_peg_start_parser>) {
                    return "Start";
                } else if constexpr (std::is_same_v<T, common_peg_end_parser>) {
                    return "End";
                } else if constexpr (std::is_same_v<T, common_peg_literal_parser>) {
                    return "Literal(" + p.literal + ")";
                } else if constexpr (std::is_same_v<T, common_peg_sequence_parser>) {
                    return "Sequence(" + list(p.children) + ")";
                } else if constexpr (std::is_same_v<T, common_peg_choice_parser>) {
                    return "Choice(" + list(p.children) + ")";
                } else if constexpr (std::is_same_v<T, common_peg_repetition_parser>) {
                    return "Repetition(" + child(p.child) + ", " + counts(p.min_count, p.max_count) + ")";
                } else if constexpr (std::is_same_v<T, common_peg_and_parser>) {
                    return "And(" + child(p.child) + ")";
                } else if constexpr (std::is_same_v<T, common_peg_not_parser>) {
                    return "Not(" + child(p.child) + ")";
                } else if constexpr (std::is_same_v<T, common_peg_any_parser>) {
                    return "Any";
                } else if constexpr (std::is_same_v<T, common_peg_space_parser>) {
                    return "Space";
                } else if constexpr (std::is_same_v<T, common_peg_chars_parser>) {
                    return "CharRepeat(" + p.pattern + ", " + counts(p.min_count, p.max_count) + ")";
                } else if constexpr (std::is_same_v<T, common_peg_string_parser>) {
                    return "String(" + std::string(1, p.delimiter) + ")";
                } else if constexpr (std::is_same_v<T, common_peg_until_parser>) {
                    return "Until(" + join_delimiters(p.delimiters) + ")";
                } else if constexpr (std::is_same_v<T, common_peg_schema_parser>) {
                    const std::string s = p.schema ? p.schema->dump() : "null";
                    return "Schema(" + child(p.child) + ", " + s + ")";
                } else if constexpr (std::is_same_v<T, common_peg_rule_parser>) {
                    // A rule is expanded in place, whereas a ref prints just its name, so
                    // recursion written through refs does not lengthen the text.
                    return "Rule(" + p.name + ", " + child(p.child) + ")";
                } else if constexpr (std::is_same_v<T, common_peg_ref_parser>) {
                    return "Ref(" + p.name + ")";
                } else if constexpr (std::is_same_v<T, common_peg_atomic_parser>) {
                    return "Atomic(" + child(p.child) + ")";
                } else if constexpr (std::is_same_v<T, common_peg_tag_parser>) {
                    // An empty set lets parsers already printed outside the tag be written out in
                    // full inside it. Depth and n_expanded carry on unchanged, which is what ends
                    // a cycle that runs through a tag.
                    std::unordered_set<common_peg_parser_id> fresh;
                    return "Tag(" + p.tag + ", " + describe(p.child, fresh, depth + 1) + ")";
                } else if constexpr (std::is_same_v<T, common_peg_zbnf_parser>) {
                    return "Zbnf(" + p.grammar + ", " + child(p.child) + ")";
                } else {
                    // Takes whatever type the branches above left over, which is the ac parser. A
                    // new alternative without its own branch would land here, and compile only if
                    // it has both delimiters and child.
                    return "Ac(" + join_delimiters(p.delimiters) + ", " + child(p.child) + ")";
                }
            },
            v);
    }
};

}  // namespace

std::string common_peg_arena::dump(common_peg_parser_id id) const {
    // Called for its bounds check alone: an id outside the arena throws std::out_of_range.
    parsers.at(id);
    std::unordered_set<common_peg_parser_id> seen;
    dumper                                   d{ *this };
    return d.describe(id, seen, 0);
}
