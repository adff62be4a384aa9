// Replays every input of the character-map fuzz corpus (crashers once found, and seeds) through the fuzz checks.

#include "fuzz/fuzz-charsmap-check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

// Feeds each regular file of the corpus folder as raw bytes to the shared fuzz check, which
// reports through a string that must come back empty, while logging is diverted for the run and
// restored afterwards.
TEST(charsmap_corpus, every_input_loads_and_normalises_or_is_refused) {
    zarn_log_callback prev_cb = nullptr;
    void * prev_data = nullptr;
    zarn_log_get(&prev_cb, &prev_data);
    zarn_log_set(charsmap_fuzz::quiet_log, nullptr);

    size_t n_files = 0;
    for (const auto & entry : std::filesystem::directory_iterator(CHARSMAP_CORPUS_DIR)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(charsmap_fuzz::check(bytes.data(), bytes.size()), "");
        ++n_files;
    }
    zarn_log_set(prev_cb, prev_data);
    // Without this check an empty folder would let the loop pass without having tested anything.
    EXPECT_GT(n_files, 0u) << "the corpus folder " << CHARSMAP_CORPUS_DIR << " is empty";
}
