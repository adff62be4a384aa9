#pragma once

// The model of the common-layer tests: the tiny reference decoder with a byte-level vocabulary (one
// token per byte), a beginning token added to prompts, an end token and a long control token, loaded
// once per process.

#include "vomba.h"

#include <functional>
#include <string>

struct vorf_context;

struct common_test_model {
    vomba_model * model = nullptr;
    vomba_token   bos   = -1;
    vomba_token   eos   = -1;
    vomba_token   long_special = -1; // its text is longer than 22 bytes
    std::string   long_special_text;
    std::string   path;
};

const common_test_model & common_shared_model();

// Writes the shared model's file to path: with_vocab false leaves the dummy vocabulary (no beginning,
// end or end-of-generation token); extra_kv adds metadata last. Returns the file's model record
// (model null) or aborts when the file cannot be written.
common_test_model common_test_write_model(const std::string & path, bool with_vocab = true,
                                          const std::function<void(vorf_context *)> & extra_kv = nullptr);

// A context over the shared model (free with vomba_free).
vomba_context * common_test_context(uint32_t n_ctx = 256, uint32_t n_seq_max = 1);
