#pragma once

// The rows of the architecture table test. The table's own file holds the first families; further
// families keep their rows in files of their own, returned by the functions below.

#include "fixtures/tiny-model.h"

#include <functional>
#include <vector>

struct arch_case {
    const char *                           arch;
    std::function<void(tiny_model_spec &)> set;  // the architecture's options, keys and shape
    const char *                           size; // the size class in the model description
    const char *                           why;
};

struct load_fault_case {
    const char *                           arch;
    std::function<void(tiny_model_spec &)> set;
    const char *                           why;
    const char *                           message = nullptr; // a text the load error holds
};

// Rows of the decoders in src/models/{apertus,talkie,granite,deci,nanbeige,glm,exaone,ernie,plamo,
// latent,hunyuan}.cpp.
const std::vector<arch_case> &       arch_rows_dense_more();
const std::vector<load_fault_case> & arch_load_faults_dense_more();
// Rows of the cache-shift check among them.
const std::vector<arch_case> &       arch_shift_rows_dense_more();
