/*
 * Converts speculative decoding types to names and back by walking the enum from 0 up to a fixed
 * count and comparing with common_speculative_type_to_str, which is the one source of the
 * spellings.
 */
#include "common.h"

#include <stdexcept>

// The names of the speculative decoding types, shared by the options and the server's settings.

static const int k_n_speculative_types = 11;

std::string common_speculative_type_name_str(const std::vector<enum common_speculative_type> & types) {
    std::vector<std::string> names;
    for (const auto t : types) {
        names.push_back(common_speculative_type_to_str(t));
    }
    return common_string_join(names, ",");
}

// Built once, on first use; later calls return a reference to the same string.
const std::string & common_speculative_all_types_str() {
    static const std::string all = [] {
        std::vector<enum common_speculative_type> types;
        for (int i = 0; i < k_n_speculative_types; ++i) {
            types.push_back((enum common_speculative_type) i);
        }
        return common_speculative_type_name_str(types);
    }();
    return all;
}

std::vector<enum common_speculative_type> common_speculative_types_from_names(const std::vector<std::string> & names) {
    std::vector<enum common_speculative_type> out;
    for (const std::string & name : names) {
        int found = -1;
        for (int i = 0; i < k_n_speculative_types && found < 0; ++i) {
            if (name == common_speculative_type_to_str((enum common_speculative_type) i)) {
                found = i;
            }
        }
        if (found < 0) {
            throw std::invalid_argument("unknown speculative type: " + name);
        }
        // A NONE entry drops the types collected so far and ends the scan, so names after it are
        // not checked. Without it, duplicates and input order are kept.
        if (found == COMMON_SPECULATIVE_TYPE_NONE) {
            return { COMMON_SPECULATIVE_TYPE_NONE };
        }
        out.push_back((enum common_speculative_type) found);
    }
    return out;
}
