/*
 * Turns option values from INI text, cached models, a models directory or a command line into
 * presets, and presets back into arguments, INI text or parameter fields. INI text goes through
 * parse_ini_text, which knows only lines and sections, then through parse_ini, which looks up each
 * key in options_by_key and tries its value on scratch parameters before storing it. The other
 * loaders fill presets through set_option or straight from parsed arguments. The constructor must
 * have filled options_by_key before any lookup; the loaders only read it. Layering is done by
 * merge, where the preset merged last wins.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/preset"
#include "preset.h"

#include "arg-internal.h"
#include "download.h"
#include "log.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace {

// Strips the whole run of dashes at the front and leaves inner ones: "--ctx-size" gives
// "ctx-size". Text made only of dashes gives an empty string.
std::string rm_leading_dashes(const std::string & s) {
    size_t i = 0;
    while (i < s.size() && s[i] == '-') {
        ++i;
    }
    return s.substr(i);
}

// The null test has to come first, since comparing a std::string with a null char pointer is
// undefined.
bool has_env(const common_arg & opt, const std::string & env) {
    return opt.env != nullptr && env == opt.env;
}

// An option without a value hint is handled as a flag: to_args() then writes a spelling alone,
// chosen by the stored value.
bool takes_value(const common_arg & opt) {
    return opt.value_hint != nullptr;
}

// ---------------------------------------------------------------------------------------------
// The INI reader. Lines are headers, "key = value" lines, comments or blank; anything else (an
// indented key included) fails the whole file.

struct ini_line_reader {
    // Held by reference, so the text must outlive the reader. The helpers take a position and
    // return a new one; only parse_ini_text moves pos, once a whole line has been accepted.
    const std::string & text;
    size_t              pos = 0;

    bool at_end() const { return pos >= text.size(); }
    bool is_newline_at(size_t p) const { return p < text.size() && (text[p] == '\n' || text[p] == '\r'); }

    size_t skip_ws(size_t p) const {
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) {
            ++p;
        }
        return p;
    }
    // After a newline (or at the end): the start of the next line.
    size_t skip_newline(size_t p) const {
        // "\r\n" is consumed as one line end, and a lone '\r' or '\n' counts as one too. At any
        // other character the position comes back unchanged.
        if (p < text.size() && text[p] == '\r') {
            ++p;
            if (p < text.size() && text[p] == '\n') {
                ++p;
            }
        } else if (p < text.size() && text[p] == '\n') {
            ++p;
        }
        return p;
    }
    // ws, an optional comment, then a line end or the end; npos when something else follows.
    size_t eol(size_t p) const {
        // For "  ; note\r\nx=1" and p = 0 the blanks end at 2, the comment runs to 8, and the
        // result is 10, the position of 'x'.
        p = skip_ws(p);
        if (p < text.size() && (text[p] == ';' || text[p] == '#')) {
            while (p < text.size() && !is_newline_at(p)) {
                ++p;
            }
        }
        // A last line without a newline is still complete; the result is then the text size, which
        // ends the caller's loop.
        if (p >= text.size()) {
            return p;
        }
        return is_newline_at(p) ? skip_newline(p) : std::string::npos;
    }
    // Where the blanks before a comment, a line end or the end begin.
    bool is_eol_start(size_t p) const {
        // Looks past the blanks without consuming them. That lets a value keep inner blanks and
        // lose trailing ones: in "a b ; c" the blank after 'a' leads to 'b' and is kept, the one
        // after 'b' leads to ';' and ends the value.
        p = skip_ws(p);
        return p >= text.size() || text[p] == ';' || text[p] == '#' || is_newline_at(p);
    }
};

// The map keeps one value per key and sorts the keys, so file order is gone by the time parse_ini
// walks them.
struct ini_section {
    std::map<std::string, std::string> keys;
};

// False when the text is not a preset file.
bool parse_ini_text(const std::string & text, std::map<std::string, ini_section> & sections) {
    ini_line_reader r{ text };
    // Keys written before the first header belong to "default". The section is created only when
    // such a key is stored, so a file of comments yields no sections.
    std::string     current = "default";
    while (!r.at_end()) {
        const size_t p = r.pos;
        const char   c = text[p];
        if (c == '[') {
            size_t q     = r.skip_ws(p + 1);
            size_t start = q;
            // The name runs to the first ']' and must close on the same line. Blanks after '[' are
            // skipped, but blanks before ']' stay in the name.
            while (q < text.size() && text[q] != ']' && !r.is_newline_at(q)) {
                ++q;
            }
            // An empty name, as in "[]" or "[ ]", leaves q at start and fails the file.
            if (q > start && q < text.size() && text[q] == ']') {
                const size_t next = r.eol(q + 1);
                if (next != std::string::npos) {
                    current           = text.substr(start, q - start);
                    // A header seen again starts its section afresh, so the keys collected under
                    // its earlier occurrence are dropped.
                    sections[current] = ini_section{};
                    r.pos             = next;
                    continue;
                }
            }
            return false;
        }
        // The cast matters because isalpha is undefined for negative char values, which bytes
        // above 127 can be. A key starts with a letter or underscore; digits, dots and dashes may
        // only follow.
        if (std::isalpha((unsigned char) c) || c == '_') {
            size_t q = p + 1;
            while (q < text.size() && (std::isalnum((unsigned char) text[q]) || text[q] == '_' || text[q] == '.' ||
                                       text[q] == '-')) {
                ++q;
            }
            const std::string key = text.substr(p, q - p);
            q                     = r.skip_ws(q);
            if (q >= text.size() || text[q] != '=') {
                return false;
            }
            q                   = r.skip_ws(q + 1);
            const size_t vstart = q;
            // Stops at the end of the text too, as is_eol_start is true there. With nothing after
            // '=' the loop does not run and the value is empty. A '#' or ';' ends the value even
            // without a blank before it: "a#b" is read as "a".
            while (!r.is_eol_start(q)) {
                ++q;
            }
            const size_t next = r.eol(q);
            if (next == std::string::npos) {
                return false;
            }
            // A key repeated within a section keeps its last value.
            sections[current].keys[key] = text.substr(vstart, q - vstart);
            r.pos                       = next;
            continue;
        }
        // a comment line or a blank line
        const size_t next = r.eol(p);
        if (next == std::string::npos || next == p) {
            return false;
        }
        r.pos = next;
    }
    return true;
}

// "org/model:q4_k_m" names the tag Q4_K_M, "org/model:UD-q4_k_xl" the tag Q4_K_XL.
std::string normalize_preset_name(const std::string & name) {
    // These two names have a special meaning in parse_ini and pass through unchanged.
    if (name == "*" || name == "default") {
        return name;
    }
    // The last colon separates the tag, so earlier colons stay part of the model name.
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos) {
        return name;
    }
    const std::string tag = name.substr(colon + 1);
    // Takes what follows the last '-' or '.' of the tag, provided only letters, digits and
    // underscores remain up to the end: "v1.5-q8_0" gives "q8_0", upper-cased below to "Q8_0". A
    // tag without such a separator is used whole. The static makes the pattern compile once.
    static const std::regex re("[-.]([A-Z0-9_]+)$", std::regex::ECMAScript | std::regex::icase);
    std::smatch             m;
    std::string             new_tag = std::regex_search(tag, m, re) ? m[1].str() : tag;
    for (char & ch : new_tag) {
        ch = (char) std::toupper((unsigned char) ch);
    }
    return new_tag == tag ? name : name.substr(0, colon + 1) + new_tag;
}

// The value the command line would refuse for this option is refused in a preset as well: a child
// started with it would only fail later, far from the file that holds it.
void check_value(const common_arg & opt, const std::string & value) {
    // The handler runs only for its exceptions; what it writes goes into parameters that are
    // thrown away. Boolean and flag options have no check here, so their words pass as written.
    common_params scratch;
    if (opt.on_int) {
        opt.on_int(scratch, common_arg_parse_int(value));
    } else if (opt.on_string) {
        opt.on_string(scratch, value);
    } else if (opt.on_two_strings) {
        throw std::invalid_argument("option with two values is not supported in a preset");
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// common_preset

std::vector<std::string> common_preset::to_args(const std::string & bin_path) const {
    // Program path and values become separate elements without quoting, so a value with blanks
    // stays one argument. The order is that of the options map, not the order in which options
    // were set.
    std::vector<std::string> out;
    if (!bin_path.empty()) {
        out.push_back(bin_path);
    }
    for (const auto & [opt, value] : options) {
        if (opt.is_preset_only || opt.args.empty()) {
            continue;
        }
        const std::string spelling = opt.args.back();
        // Refused before anything is written for this option, since a preset stores a single
        // string per option and could not supply the second value.
        if (opt.value_hint_2 != nullptr) {
            throw std::runtime_error(common_string_format(
                "common_preset::to_args(): option '%s' has two values, which is not supported yet", spelling.c_str()));
        }
        // For a flag the stored word selects the spelling. With "--no-mmap" as negative spelling,
        // a stored "false" yields "--no-mmap"; without a negative spelling it yields nothing,
        // leaving the receiver's default in force.
        if (takes_value(opt)) {
            out.push_back(spelling);
            out.push_back(value);
        } else if (!common_arg_utils::is_falsey(value)) {
            out.push_back(spelling);
        } else if (!opt.neg_args.empty()) {
            out.emplace_back(opt.neg_args.back());
        }
    }
    return out;
}

std::string common_preset::to_ini() const {
    std::string out = "[" + name + "]\n";
    for (const auto & [opt, value] : options) {
        // Without a spelling there is no key to write. Preset-only options are written here,
        // unlike in to_args().
        if (opt.args.empty()) {
            continue;
        }
        std::string v = value;
        common_string_replace_all(v, "\n", "\\\n");
        // The dash-less spelling is the form under which options_by_key files an option, so
        // "--ctx-size" is written as "ctx-size = 4096".
        out += rm_leading_dashes(opt.args.back()) + " = " + v + "\n";
    }
    return out + "\n";
}

// An option already present is found by its environment name without consulting the context. Other
// keys, dash-less spellings included, go through options_by_key and either replace the equal entry
// or add a new one.
void common_preset::set_option(const common_preset_context & ctx, const std::string & key, const std::string & value) {
    for (auto & [opt, v] : options) {
        if (has_env(opt, key)) {
            v = value;
            return;
        }
    }
    const auto it = ctx.options_by_key.find(key);
    if (it == ctx.options_by_key.end()) {
        throw std::runtime_error(
            common_string_format("%s: option with env '%s' not found in ctx_params", "set_option", key.c_str()));
    }
    options[it->second] = value;
}

void common_preset::unset_option(const std::string & env) {
    for (auto it = options.begin(); it != options.end(); ++it) {
        if (has_env(it->first, env)) {
            // Erasing invalidates the iterator, so the loop has to be left at once. An absent
            // option is no error.
            options.erase(it);
            return;
        }
    }
}

// When the option is absent, value keeps what the caller put there.
bool common_preset::get_option(const std::string & env, std::string & value) const {
    for (const auto & [opt, v] : options) {
        if (has_env(opt, env)) {
            value = v;
            return true;
        }
    }
    return false;
}

void common_preset::merge(const common_preset & other) {
    for (const auto & [opt, v] : other.options) {
        // For an option present in both, only the value is replaced; the key object already in the
        // map stays.
        options[opt] = v;
    }
}

void common_preset::apply_to_params(common_params & params, const std::set<std::string> & filter) const {
    for (const auto & [opt, value] : options) {
        // An option without an environment name cannot be named by a filter, so any non-empty
        // filter leaves it out.
        if (!filter.empty() && (opt.env == nullptr || filter.count(opt.env) == 0)) {
            continue;
        }
        // The first handler that is set decides how the string is converted. If a conversion or
        // handler throws, the options before it have already been applied to params.
        if (opt.on_string) {
            opt.on_string(params, value);
        } else if (opt.on_int) {
            opt.on_int(params, common_arg_parse_int(value));
        } else if (opt.on_bool) {
            opt.on_bool(params, common_arg_utils::is_truthy(value));
        } else if (opt.on_two_strings) {
            throw std::runtime_error(
                common_string_format("%s: option with two values is not supported yet", "apply_to_params"));
        } else if (opt.on_flag) {
            opt.on_flag(params);
        } else {
            ZARN_ABORT("unknown handler type");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// common_preset_context

common_preset_context::common_preset_context(enum vomba_example ex) :
    ctx_params(common_params_parser_init(params, ex)) {
    // ctx_params is built from params, which therefore has to stay declared before it. The
    // preset-only options must be added before the loop below, or their keys would be missing from
    // options_by_key.
    common_params_add_preset_options(ctx_params.options);
    for (const common_arg & opt : ctx_params.options) {
        for (const std::string & env : opt.get_env()) {
            // Each key gets its own copy of the option. If two options claim one key, the later
            // one takes it.
            options_by_key[env] = opt;
        }
        for (const std::string & a : opt.get_args()) {
            options_by_key[rm_leading_dashes(a)] = opt;
        }
    }
}

std::map<std::string, common_preset> common_preset_context::load_from_ini(const std::string & path,
                                                                          common_preset &     global) const {
    // With an error code the test returns false instead of throwing a filesystem_error, so a path
    // that cannot be examined ends in the same message as a missing one.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        throw std::runtime_error("preset file does not exist: " + path);
    }
    // Binary mode leaves line ends as they are; the INI reader deals with "\r\n" itself.
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error("failed to open server preset file: " + path);
    }
    std::stringstream ss;
    // An empty file inserts nothing and sets the string stream's fail bit, which does no harm:
    // str() is still empty and parses to no presets.
    ss << f.rdbuf();
    return parse_ini(ss.str(), path, global);
}

std::map<std::string, common_preset> common_preset_context::parse_ini(const std::string & text,
                                                                      const std::string & path,
                                                                      common_preset &     global) const {
    std::map<std::string, ini_section> sections;
    if (!parse_ini_text(text, sections)) {
        throw std::runtime_error("failed to parse server config file: " + path);
    }
    std::map<std::string, common_preset> out;
    for (const auto & [section, content] : sections) {
        common_preset preset;
        preset.name = normalize_preset_name(section);
        LOG_DBG("loading preset: %s\n", preset.name.c_str());
        for (const auto & [key, written] : content.keys) {
            // Skipped before the lookup, so it needs no matching option and never reaches the
            // preset.
            if (key == "version") {
                continue;
            }
            LOG_DBG("option: %s = %s\n", key.c_str(), written.c_str());
            const auto it = options_by_key.find(key);
            if (it == options_by_key.end()) {
                throw std::runtime_error(common_string_format("option '%s' not recognized in preset '%s'", key.c_str(),
                                                              preset.name.c_str()));
            }
            const common_arg & opt   = it->second;
            std::string        value = written;
            // A negative spelling shares its option with the positive one, so the value is
            // inverted to keep one meaning per option. With "--no-mmap" as negative spelling,
            // "no-mmap = true" is stored as "false"; a word that is not truthy is stored as
            // "true".
            for (const char * neg : opt.neg_args) {
                if (key == rm_leading_dashes(neg)) {
                    value = common_arg_utils::is_truthy(written) ? "false" : "true";
                }
            }
            try {
                check_value(opt, value);
            } catch (const std::exception & e) {
                // The handler's message alone would not say where the value came from, so key,
                // preset and file are added, and callers see a std::runtime_error whatever the
                // handler threw.
                throw std::runtime_error(common_string_format("option '%s' in preset '%s' of %s: %s", key.c_str(),
                                                              preset.name.c_str(), path.c_str(), e.what()));
            }
            // Two spellings of one option in a section meet in the same entry. Keys come in sorted
            // order, so the later in that order wins, not the later in the file.
            preset.options[opt] = value;
            LOG_DBG("accepted option: %s = %s\n", key.c_str(), value.c_str());
        }
        // A file that only has "version" before its first header would otherwise produce an empty
        // "default" preset. Other sections without options are kept, as their name alone may
        // matter.
        if (section == "default" && preset.options.empty()) {
            continue;
        }
        // Replaces global as a whole, name included, and keeps the section out of the result.
        // Without a "*" section global is left untouched.
        if (section == "*") {
            global = preset;
            continue;
        }
        // Filed under the normalized name: sections "org/m:q4" and "org/m:Q4" share one entry, and
        // the one visited last replaces the other entirely.
        out[preset.name] = preset;
    }
    return out;
}

std::map<std::string, common_preset> common_preset_context::load_from_cache() const {
    std::map<std::string, common_preset> out;
    for (const common_cached_model_info & m : common_list_cached_models()) {
        common_preset preset;
        preset.name = m.to_string();
        // The preset's name doubles as the option's value. set_option throws if this context has
        // no option under that environment name.
        preset.set_option(*this, "VOMBA_ARG_HF_REPO", preset.name);
        out[preset.name] = preset;
    }
    return out;
}

std::map<std::string, common_preset> common_preset_context::load_from_models_dir(const std::string & dir) const {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        throw std::runtime_error(common_string_format("error: '%s' does not exist or is not a directory\n", dir.c_str()));
    }
    // The size test keeps n.size() - 5 from wrapping around for names shorter than the suffix.
    const auto is_model_file = [](const std::string & n) {
        return n.size() >= 5 && n.compare(n.size() - 5, 5, ".vorf") == 0;
    };
    struct local_model { std::string name, model_path, projector_path; };
    std::vector<local_model> found;
    for (const common_file_info & e : common_fs_list(dir, true)) {
        if (e.is_dir) {
            std::string projector, first_part, single;
            for (const common_file_info & f : common_fs_list(e.path, false)) {
                if (!is_model_file(f.name)) {
                    continue;
                }
                // Tested before the other cases so that a projector is never taken for the model
                // itself.
                if (f.name.find("mmproj") != std::string::npos) {
                    projector = f.path;
                } else if (f.name.find("-00001-of-") != std::string::npos) {
                    first_part = f.path;
                } else {
                    single = f.path;
                }
            }
            // Later parts of a split model land in single, so the first part must take precedence:
            // with "m-00001-of-00002.vorf" and "m-00002-of-00002.vorf" the first is chosen in
            // whatever order they are listed.
            const std::string model_path = !first_part.empty() ? first_part : single;
            // A directory holding no model, or only a projector, yields no preset.
            if (!model_path.empty()) {
                found.push_back({ e.name, model_path, projector });
            }
        } else if (is_model_file(e.name)) {
            std::string name = e.name;
            common_string_replace_all(name, ".vorf", "");
            found.push_back({ name, e.path, "" });
        }
    }
    std::map<std::string, common_preset> out;
    for (const local_model & m : found) {
        common_preset preset;
        preset.name = m.name;
        preset.set_option(*this, "VOMBA_ARG_MODEL", m.model_path);
        if (!m.projector_path.empty()) {
            preset.set_option(*this, "VOMBA_ARG_MMPROJ", m.projector_path);
        }
        // A directory "tiny" and a file "tiny.vorf" give the same name; the one found later stays.
        out[preset.name] = preset;
    }
    return out;
}

common_preset common_preset_context::load_from_args(int argc, char ** argv) const {
    common_preset preset;
    preset.name = "default";
    std::map<common_arg, std::string> values;
    // Parsed for the same example as the context.
    common_params_to_map(argc, argv, ctx_params.example, values);
    preset.options = std::move(values);
    return preset;
}

std::map<std::string, common_preset> common_preset_context::cascade(
    const common_preset & base, const std::map<std::string, common_preset> & presets) {
    std::map<std::string, common_preset> out;
    for (const auto & [name, preset] : presets) {
        common_preset p = base;
        // The copy of base brought its name along, so the preset's own has to be put back. With
        // base {a=1, b=2} and preset {b=3} the result is {a=1, b=3}.
        p.name          = preset.name;
        p.merge(preset);
        out[name] = p;
    }
    return out;
}

std::map<std::string, common_preset> common_preset_context::cascade(
    const std::map<std::string, common_preset> & presets, const std::map<std::string, common_preset> & overriding) {
    std::map<std::string, common_preset> out = presets;
    for (const auto & [name, preset] : overriding) {
        const auto it = out.find(name);
        if (it != out.end()) {
            // Merged option by option, so values that the overriding preset does not mention
            // survive; the name stays that of the existing preset.
            it->second.merge(preset);
        } else {
            out[name] = preset;
        }
    }
    return out;
}
