#pragma once

// Model presets: named sets of option values (the options the command line takes), read from an INI
// preset file, from the model cache, from a models directory or from a command line, layered, written
// back as INI text and turned into a child server's command line.
//
// Presets are plain values owned by their user. A preset context owns its option table and is read
// only after construction; several threads may read one context at once. Failures throw
// std::runtime_error with the message of the failing step; nothing is returned half-read.

#include "arg.h"

#include <map>
#include <set>
#include <string>
#include <vector>

struct common_preset_context;

struct common_preset {
    std::string                       name;
    std::map<common_arg, std::string> options; // by first spelling: each option at most once

    // Program path (when not empty), then each option's last spelling and value; a flag whose value is
    // a false word takes its negative spelling or is left out. Preset-only options are left out.
    std::vector<std::string> to_args(const std::string & bin_path = "") const;
    // One INI section of the preset.
    std::string              to_ini() const;
    // key: an environment name or any key of the context (spelling without dashes); throws when unknown.
    void set_option(const common_preset_context & ctx, const std::string & key, const std::string & value);
    void unset_option(const std::string & env);
    bool get_option(const std::string & env, std::string & value) const;
    // Every option of other, overwriting.
    void merge(const common_preset & other);
    // Runs each option's handler on params; a non-empty filter keeps only the options of those
    // environment names.
    void apply_to_params(common_params & params, const std::set<std::string> & filter = {}) const;
};

struct common_preset_context {
    common_params                     params;
    common_params_context             ctx_params;
    std::map<std::string, common_arg> options_by_key; // environment names and dash-less spellings

    explicit common_preset_context(enum vomba_example ex);
    common_preset_context(const common_preset_context &)             = delete;
    common_preset_context & operator=(const common_preset_context &) = delete;

    // One preset per section; the section "*" fills global. A value the option's handler refuses on the
    // command line is refused here too, naming the key and the preset.
    std::map<std::string, common_preset> load_from_ini(const std::string & path, common_preset & global) const;
    // The same over INI text; path only names the file in messages.
    std::map<std::string, common_preset> parse_ini(const std::string & text, const std::string & path,
                                                   common_preset & global) const;
    std::map<std::string, common_preset> load_from_cache() const;
    std::map<std::string, common_preset> load_from_models_dir(const std::string & dir) const;
    // The options of a command line, as the preset "default".
    common_preset                        load_from_args(int argc, char ** argv) const;

    // Each preset over a copy of base (the preset's values win).
    static std::map<std::string, common_preset> cascade(const common_preset &                        base,
                                                        const std::map<std::string, common_preset> & presets);
    // presets with the options of overriding set over them (added when not there).
    static std::map<std::string, common_preset> cascade(const std::map<std::string, common_preset> & presets,
                                                        const std::map<std::string, common_preset> & overriding);
};
