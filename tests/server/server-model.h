#pragma once

// What the server's tests and bench share: model files (a decoder of the fixture kit with a byte-level
// vocabulary, start, end and ChatML tokens, and a ChatML template) and starting vomba-server.

#include "fixtures/tiny-model.h"

#include <string>
#include <sys/types.h>
#include <vector>

struct server_model_options {
    bool fim             = false; // fill-in-the-middle tokens (prefix, suffix, middle, separator)
    bool rerank_template = false; // a "rerank" chat template
    // a SentencePiece vocabulary without ChatML tokens: the markers are plain text, and the tokenizer's
    // leading blank glues to their first character ("\u2581<")
    bool spm = false;
};

// Writes the decoder of spec (its vocabulary size is set here) with that vocabulary, under spec's
// architecture name; false when the file cannot be written.
bool server_model_write(const std::string & path, tiny_model_spec spec, const server_model_options & opt = {});

// Starts vomba-server (VOMBA_SERVER_BIN) with the arguments as a child process whose stdout and stderr
// go to log_path; returns its pid, -1 when it cannot be started.
pid_t server_spawn(const std::vector<std::string> & args, const std::string & log_path);
