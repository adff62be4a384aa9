#pragma once

// Importance-matrix files (a container file, or the older plain binary layout) and their preparation
// into per-tensor weights for the quantizer.

#include "vomba-quant.h"
#include "vomba.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

struct common_imatrix {
    struct entry {
        std::vector<float>   values; // summed squared activations, one run per expert
        std::vector<int64_t> counts; // tokens behind the sums, one per expert
    };
    std::map<std::string, entry> sums;
    std::vector<std::string>     datasets;
    int32_t chunk_count  = 0;
    int32_t chunk_size   = 0;
    bool    is_legacy    = false;
    bool    has_metadata = false;
};

// Reads either layout into out (empty on entry); false after an error line for a missing, malformed
// or truncated file.
bool common_imatrix_load(const std::string & path, common_imatrix & out);

// The importance weights handed to the quantizer, owned here for the length of the run.
struct prepared_imatrix {
    std::unordered_map<std::string, std::vector<float>> data;
    std::vector<imatrix_entry> entries; // ends with {null, null, 0} when not empty
};

// Loads the file, turns sums into averages, filters by the include and exclude parts, fills result
// and appends the "quantize.imatrix.*" overrides; false after a message on a load failure.
bool prepare_imatrix(const std::string & imatrix_file, const std::vector<std::string> & included_weights,
                     const std::vector<std::string> & excluded_weights, prepared_imatrix & result,
                     std::vector<vomba_model_kv_override> & kv_overrides);
