#pragma once

// Model files of the server's tests and bench: a decoder of the fixture kit with a byte-level
// vocabulary, start, end and ChatML tokens, and a ChatML template.

#include "fixtures/tiny-model.h"

#include <string>

struct server_model_options {
    bool fim             = false; // fill-in-the-middle tokens (prefix, suffix, middle, separator)
    bool rerank_template = false; // a "rerank" chat template
};

// Writes the decoder of spec (its vocabulary size is set here) with that vocabulary, under spec's
// architecture name; false when the file cannot be written.
bool server_model_write(const std::string & path, tiny_model_spec spec, const server_model_options & opt = {});
