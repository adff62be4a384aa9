#pragma once

// The architecture classes and the factory that maps an architecture id to its class.
// A new architecture: its class in src/models/<name>.cpp, declared here, and its make function
// set in the factory's row (models.cpp).

#include "../vomba-model.h"

using vomba_model_make_fn = vomba_model * (*)(const vomba_model_params & params);

// A new model of the class of arch. Throws "unsupported model architecture: '<name>'" for an
// architecture without a class, also one whose class is not built yet.
vomba_model * vomba_model_mapping(llm_arch arch, const vomba_model_params & params);

// The class name the architecture maps to, or null for an id without a class.
const char * vomba_model_class_name(llm_arch arch);

// Test support: a fixture class stands in for an architecture until reset with null.
void vomba_model_mapping_override(llm_arch arch, vomba_model_make_fn make);
