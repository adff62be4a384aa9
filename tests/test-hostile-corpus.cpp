// Replays every input of the tokenizer and grammar fuzz corpora (crashers once found, and seeds) through
// the fuzz checks.

#include "fuzz/fuzz-grammar-check.h"
#include "fuzz/fuzz-tokenize-check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

// Passes each regular file directly inside dir to check, whose empty return means a pass; any
// other text shows up in the failure message. Logging is muted meanwhile, and the earlier callback
// is put back together with its user data.
void replay(const char * dir, const std::function<std::string(const uint8_t *, size_t)> & check) {
    zarn_log_callback prev_cb   = nullptr;
    void *            prev_data = nullptr;
    zarn_log_get(&prev_cb, &prev_data);
    zarn_log_set([](enum zarn_log_level, const char *, void *) {}, nullptr);
    size_t n_files = 0;
    for (const auto & entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration. An empty
        // file gives size 0, and data() may then be null.
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(check(bytes.data(), bytes.size()), "");
        ++n_files;
    }
    zarn_log_set(prev_cb, prev_data);
    // Without this count a folder holding no regular files would pass unnoticed.
    EXPECT_GT(n_files, 0u) << "the corpus folder " << dir << " is empty";
}

TEST(tokenize_corpus, every_input_tokenizes_and_detokenizes) {
    replay(TOKENIZE_CORPUS_DIR, tokenize_fuzz::check);
}

TEST(grammar_corpus, every_input_parses_matches_or_is_refused) {
    replay(GRAMMAR_CORPUS_DIR, grammar_fuzz::check);
}

} // namespace
