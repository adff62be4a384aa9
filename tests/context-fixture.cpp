/*
 * Loads the tiny reference model through a temporary file and supplies what tests run over it:
 * context settings, filled batches, a log capture and a row comparison. The token list from
 * seq_tokens is what test_batch takes. test_batch and context_log undo in their destructors what
 * their constructors set up. The log callback is shared state, so nested context_log objects must
 * end in reverse order of creation.
 */
#include "context-fixture.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

reference_model::reference_model(zarn_type type) : file(tiny_model_spec_reference(type)), ref(file) {
    static int n_written = 0;
    // The process id keeps parallel test processes apart, and the counter keeps models within one
    // process apart.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("vomba-context-" + std::to_string(getpid()) + "-" + std::to_string(n_written++) + ".vorf"))
                                 .string();
    if (!file.write(path)) {
        throw std::runtime_error("cannot write " + path);
    }
    vomba_backend_init();
    vomba_model_params mp = vomba_model_default_params();
    model = vomba_model_load_from_file(path.c_str(), mp);
    // Deleted before the null check, so the throw below leaves no file behind.
    std::remove(path.c_str());
    if (model == nullptr) {
        throw std::runtime_error("cannot load the tiny reference model");
    }
}

reference_model::~reference_model() {
    vomba_model_free(model);
}

reference_model & shared_model() {
    static reference_model m;
    return m;
}

vomba_context_params test_params(uint32_t n_ctx, uint32_t n_seq_max) {
    vomba_context_params p = vomba_context_default_params();
    p.n_ctx           = n_ctx;
    p.n_batch         = n_ctx;
    p.n_ubatch        = n_ctx;
    p.n_seq_max       = n_seq_max;
    p.n_threads       = 2;
    p.n_threads_batch = 2;
    p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_DISABLED;
    p.type_k          = ZARN_TYPE_F32;
    p.type_v          = ZARN_TYPE_F32;
    return p;
}

test_batch::test_batch(const std::vector<batch_token> & tokens) {
    // Sized for the token with the most sequences: lists { 0 } and { 0, 1 } give 2.
    int32_t n_seq_max = 1;
    for (const batch_token & t : tokens) {
        n_seq_max = std::max<int32_t>(n_seq_max, (int32_t) t.seq.size());
    }
    // An empty list still allocates one slot, while n_tokens stays 0.
    batch = vomba_batch_init((int32_t) std::max<size_t>(tokens.size(), 1), 0, n_seq_max);
    batch.n_tokens = (int32_t) tokens.size();
    for (size_t i = 0; i < tokens.size(); ++i) {
        batch.token[i]    = tokens[i].token;
        batch.pos[i]      = tokens[i].pos;
        batch.n_seq_id[i] = (int32_t) tokens[i].seq.size();
        for (size_t s = 0; s < tokens[i].seq.size(); ++s) {
            batch.seq_id[i][s] = tokens[i].seq[s];
        }
        batch.logits[i] = tokens[i].output ? 1 : 0;
    }
}

test_batch::~test_batch() {
    vomba_batch_free(batch);
}

// With tokens { 5, 6, 7 } and pos0 4 the positions are 4, 5 and 6; with all_outputs false only the
// 7 is an output.
std::vector<batch_token> seq_tokens(const std::vector<int32_t> & tokens, int32_t pos0, int32_t seq, bool all_outputs) {
    std::vector<batch_token> out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        out.push_back({ tokens[i], pos0 + (int32_t) i, { seq }, all_outputs || i + 1 == tokens.size() });
    }
    return out;
}

context_log::context_log() {
    vomba_log_get(&prev_cb, &prev_ud);
    // The object's own address is registered, so it must stay in place while alive. Each text is
    // copied into a string.
    vomba_log_set(
        [](zarn_log_level level, const char * text, void * ud) {
            ((context_log *) ud)->lines.emplace_back(level, text);
        },
        this);
}

context_log::~context_log() {
    vomba_log_set(prev_cb, prev_ud);
}

// Looks at one captured entry at a time, so a text split over two callback calls is not found.
bool context_log::has(const std::string & text) const {
    for (const auto & l : lines) {
        if (l.second.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// got must hold at least want.size() values. For got { 1, -2.5 } and want { 1, -2 } the result is
// { 0.5, 2 }; an empty want gives { 0, 0 }.
std::pair<double, double> row_diff(const float * got, const std::vector<double> & want) {
    double diff = 0.0, scale = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        diff  = std::max(diff, std::fabs((double) got[i] - want[i]));
        scale = std::max(scale, std::fabs(want[i]));
    }
    return { diff, scale };
}
