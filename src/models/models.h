#pragma once

// The architecture classes and the factory that maps an architecture id to its class.
// A new architecture: its class in src/models/<name>.cpp, listed in src/models/models.cmake, its
// factory declared here and set in its row of the factory table (models.cpp).

#include "../vomba-model.h"

using vomba_model_make_fn = vomba_model * (*)(const vomba_model_params & params);

// A new model of the class of arch. Throws "unsupported model architecture: '<name>'" for an
// architecture without a class.
vomba_model * vomba_model_mapping(llm_arch arch, const vomba_model_params & params);

// Test support: a fixture class stands in for an architecture until reset with null.
void vomba_model_mapping_override(llm_arch arch, vomba_model_make_fn make);

// One factory per architecture, each defined beside its class.
vomba_model * vomba_model_make_vomba(const vomba_model_params & params);
vomba_model * vomba_model_make_vomba_embed(const vomba_model_params & params);
vomba_model * vomba_model_make_arcee(const vomba_model_params & params);
vomba_model * vomba_model_make_baichuan(const vomba_model_params & params);
vomba_model * vomba_model_make_internlm2(const vomba_model_params & params);
vomba_model * vomba_model_make_xverse(const vomba_model_params & params);
vomba_model * vomba_model_make_orion(const vomba_model_params & params);
vomba_model * vomba_model_make_smollm3(const vomba_model_params & params);
vomba_model * vomba_model_make_seed_oss(const vomba_model_params & params);
vomba_model * vomba_model_make_maincoder(const vomba_model_params & params);
vomba_model * vomba_model_make_refact(const vomba_model_params & params);
vomba_model * vomba_model_make_qwen(const vomba_model_params & params);
vomba_model * vomba_model_make_qwen2(const vomba_model_params & params);
vomba_model * vomba_model_make_qwen3(const vomba_model_params & params);
