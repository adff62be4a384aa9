// The n-gram drafts: the lookup cache and its file, the history search, the key map and the hashed table.

#include "ngram-cache.h"
#include "ngram-map.h"
#include "ngram-mod.h"
#include "speculative.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using tokens = std::vector<vomba_token>;

// Tests in one run share the process id, so each file in use needs its own tag.
std::string temp_path(const std::string & tag) {
    return testing::TempDir() + "ngram-" + tag + "-" + std::to_string(getpid()) + ".bin";
}

std::string read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Truncates, so a test can write case after case to one path without bytes of a longer earlier
// case remaining.
void write_file(const std::string & path, const std::string & bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize) bytes.size());
}

// The 64-bit parameter lets one list hold both -1 and 0x80000000; the cast then keeps the low 32
// bits. So 5 becomes 05 00 00 00 and -1 becomes FF FF FF FF.
std::string le32(std::initializer_list<int64_t> values) {
    std::string s;
    for (int64_t v : values) {
        const uint32_t u = (uint32_t) v;
        for (int i = 0; i < 4; ++i) {
            s.push_back((char) ((u >> (8 * i)) & 0xFF));
        }
    }
    return s;
}

common_ngram ngram_of(const tokens & t) {
    return common_ngram(t.data(), (int) t.size());
}

} // namespace

TEST(ngram_cache, update_counts_the_continuations_of_the_new_positions) {
    struct update_case {
        tokens seq;
        // How many tokens at the end of seq count as new. In 1 2 1 2 with one new token only the
        // final 2 is counted, as the follower of (1) and of (2 1); with four, (1) is followed by 2
        // twice.
        int    n_new;
        std::vector<std::pair<tokens, common_ngram_cache_part>> expected;
        const char * why;
    };
    const update_case cases[] = {
        { { 1, 2, 1, 2 }, 4, { { { 1 }, { { 2, 2 } } }, { { 2 }, { { 1, 1 } } }, { { 1, 2 }, { { 1, 1 } } }, { { 2, 1 }, { { 2, 1 } } } },
          "whole list, sizes 1 and 2" },
        { { 1, 2, 1, 2 }, 1, { { { 1 }, { { 2, 1 } } }, { { 2, 1 }, { { 2, 1 } } } }, "only the last position" },
        { { 7 }, 1, {}, "a position before the n-gram size is never counted" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_ngram_cache cache;
        common_ngram_cache_update(cache, 1, 2, c.seq, c.n_new, false);
        // The size is compared as well because the loop below looks up expected n-grams only and
        // would not notice an extra one.
        EXPECT_EQ(cache.size(), c.expected.size());
        for (const auto & [ng, part] : c.expected) {
            const auto it = cache.find(ngram_of(ng));
            // Has to be an ASSERT: the next line dereferences the iterator.
            ASSERT_NE(it, cache.end());
            EXPECT_EQ(it->second, part);
        }
    }
}

TEST(ngram_cache, drafting_follows_the_thresholds_and_static_weights) {
    const vomba_token A = 10, B = 11;
    struct draft_case {
        std::vector<std::pair<tokens, common_ngram_cache_part>> context;
        std::vector<std::pair<tokens, common_ngram_cache_part>> statics;
        // The history without the sampled token. The loop appends 5, so 3 4 becomes 3 4 5 and can
        // match the context key (3 4 5) and the static key (4 5).
        tokens seq;
        tokens expected; // after the sampled token
        const char * why;
    };
    // Shares are taken from the counts: 3 of 4 is 75 percent and passes 66, while 2 of 4 is 50 and
    // fails. In the last case 30000000 times the static weight of 100 is 3000000000, above the
    // signed 32-bit limit of 2147483647.
    const draft_case cases[] = {
        { { { { 5 }, { { A, 3 }, { B, 1 } } } }, {}, { 1, 2 }, { A }, "3 of 4 meets 66 percent" },
        { { { { 5 }, { { A, 2 }, { B, 2 } } } }, {}, { 1, 2 }, {}, "2 of 4 fails 66 percent" },
        { { { { 3, 4, 5 }, { { A, 1 }, { B, 1 } } } }, { { { 4, 5 }, { { B, 1 } } } }, { 3, 4 }, { B },
          "static weight 100 picks B, 1 of 2 meets 50 percent at size 3" },
        { {}, {}, { 5 }, {}, "one token of history drafts nothing" },
        { { { { 3, 4, 5 }, { { A, 30000000 }, { B, 1 } } } }, { { { 4, 5 }, { { B, 30000000 } } } }, { 3, 4 }, { B },
          "B's weighted score passes 2^31 and still outranks A (a 32-bit product drafts A)" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_ngram_cache ctx, dyn, stat;
        for (const auto & [ng, part] : c.context) {
            ctx[ngram_of(ng)] = part;
        }
        for (const auto & [ng, part] : c.statics) {
            stat[ngram_of(ng)] = part;
        }
        tokens seq = c.seq;
        seq.push_back(5); // the sampled token ends the sequence
        // The draft goes in holding the sampled token, and new tokens are appended after it; that
        // is why the comparison skips the first element.
        tokens draft = { 5 };
        common_ngram_cache_draft(seq, draft, 1, 1, 4, ctx, dyn, stat);
        EXPECT_EQ(tokens(draft.begin() + 1, draft.end()), c.expected);
    }
}

TEST(ngram_cache, file_round_trips_and_has_the_record_layout) {
    common_ngram_cache cache;
    cache[ngram_of({ 5, 7 })] = { { 9, 3 } };
    const std::string path = temp_path("save");
    ASSERT_TRUE(common_ngram_cache_save(cache, path));
    // One record is four n-gram slots, unused ones filled with -1, then the number of
    // continuations, then a token and a count for each. Here that makes seven 32-bit values, 28
    // bytes.
    EXPECT_EQ(read_file(path), le32({ 5, 7, -1, -1, 1, 9, 3 }));

    cache[ngram_of({ 1 })]          = { { 2, 4 }, { 3, 1 } };
    // A full n-gram without padding, with the largest signed 32-bit value as both token and count.
    // This cache is compared after loading, so the test does not depend on the order of records in
    // the file.
    cache[ngram_of({ 1, 2, 3, 4 })] = { { 0x7FFFFFFF, 0x7FFFFFFF } };
    ASSERT_TRUE(common_ngram_cache_save(cache, path));
    EXPECT_EQ(common_ngram_cache_load(path), cache);
    std::remove(path.c_str());
}

TEST(ngram_cache, save_reports_a_file_it_cannot_write) {
    common_ngram_cache cache;
    cache[ngram_of({ 1 })] = { { 2, 1 } };
    // The folder does not exist, and the failure has to come back as false, not as an exception.
    EXPECT_FALSE(common_ngram_cache_save(cache, testing::TempDir() + "no-such-folder/x/cache.bin"));
}

TEST(ngram_cache, malformed_files_are_refused) {
    // Two continuations make 36 bytes: 16 for the n-gram, 4 for the number of continuations, 8 for
    // each pair. A cut at 16 therefore loses that number, and a cut at 30 ends two bytes into the
    // second pair.
    const std::string record = le32({ 5, 7, -1, -1, 2, 9, 3, 4, 1 });
    struct bad_case {
        std::string bytes;
        const char * message; // part of the error; null: loads
        size_t       n_ngrams;
        const char * why;
    };
    // Fewer than 16 bytes after the last record cannot hold an n-gram and are ignored, but once an
    // n-gram is complete the rest of its record must follow. 0x7FFFFFFF pairs would need about 16
    // GiB, so the count in the file cannot be used to reserve memory.
    const bad_case cases[] = {
        { record + std::string(10, '\x01'), nullptr, 1, "a fragment shorter than an n-gram at the end is ignored" },
        { record.substr(0, 16), "cut short", 0, "cut before the token count" },
        { record.substr(0, 30), "cut short", 0, "cut inside the token pairs" },
        { le32({ 1, -1, -1, -1, 0 }), "ntokens > 0", 0, "no tokens" },
        { le32({ 1, -1, -1, -1, 1, 2, 0 }), "count > 0", 0, "a zero count" },
        { le32({ 1, -1, -1, -1, 0x80000000 }), "ntokens > 0", 0, "a count of 2^31 reads as negative" },
        { le32({ 1, -1, -1, -1, 0x7FFFFFFF, 2, 1 }), "cut short", 0, "a huge count with little data: nothing reserved" },
        { "", nullptr, 0, "an empty file is an empty cache" },
    };
    const std::string path = temp_path("bad");
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        write_file(path, c.bytes);
        if (c.message == nullptr) {
            EXPECT_EQ(common_ngram_cache_load(path).size(), c.n_ngrams);
            continue;
        }
        try {
            common_ngram_cache_load(path);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error & e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            // The message has to name the file as well as the problem.
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
    std::remove(path.c_str());
    // The path was removed just above, so this is the case of a file that cannot be opened, which
    // has its own exception type.
    EXPECT_THROW(common_ngram_cache_load(path), std::ios_base::failure);
}

TEST(ngram_cache, merge_adds_counts) {
    common_ngram_cache target, source;
    target[ngram_of({ 1 })] = { { 2, 2 }, { 3, 1 } };
    source[ngram_of({ 1 })] = { { 2, 1 } };
    source[ngram_of({ 4 })] = { { 5, 1 } };
    common_ngram_cache_merge(target, source);
    // Counts for the same continuation are summed, 2 + 1 = 3; a continuation known only to the
    // target keeps its count, and an n-gram known only to the source is added.
    EXPECT_EQ(target[ngram_of({ 1 })], (common_ngram_cache_part{ { 2, 3 }, { 3, 1 } }));
    EXPECT_EQ(target[ngram_of({ 4 })], (common_ngram_cache_part{ { 5, 1 } }));
}

TEST(ngram_cache, a_new_request_does_not_draft_from_the_previous_one) {
    common_params_speculative params;
    auto impl = common_speculative_impl_ngram_cache_make(params, 1, 8, "", "");
    std::vector<common_speculative_draft_params> dp(1);
    tokens prompt_a = { 1, 2, 1, 2, 1, 2, 1, 2, 1, 2 };
    tokens result;
    // The entry holds pointers to the prompt and the result, so both must outlive the draft call.
    // The sampled token 1 has been followed by 2 throughout the prompt.
    dp[0] = { true, -1, (int32_t) prompt_a.size(), 1, &prompt_a, &result };
    impl->draft(dp);
    ASSERT_FALSE(result.empty()) << "the first request's own history drafts";

    tokens prompt_b = { 7, 8, 9 };
    // Has to discard the counts of the first prompt. The second request also samples 1, so if they
    // remained it would draft the 2 that followed 1 there.
    impl->begin(0, prompt_b);
    // Emptied by hand, so that tokens left from the first draft are not taken for a new one.
    result.clear();
    dp[0] = { true, -1, (int32_t) prompt_b.size(), 1, &prompt_b, &result };
    impl->draft(dp);
    EXPECT_TRUE(result.empty()) << "the previous request's counts drafted this one";
}

TEST(ngram_cache, unreadable_cache_file_fails_the_set_up) {
    const std::string bad     = temp_path("setup");
    // Never written, so this path stands for a file that does not exist.
    const std::string missing = temp_path("missing");
    write_file(bad, le32({ 1, -1, -1, -1, 0 }));
    struct file_case {
        std::string  path_static, path_dynamic;
        const char * message;
        const char * why;
    };
    const file_case cases[] = {
        { bad, "", "Couldn't read static lookup cache", "a malformed static file" },
        { "", missing, "Couldn't read dynamic lookup cache: Unable to open file ", "a dynamic file that does not exist" },
        { missing, "", "Couldn't read static lookup cache: Unable to open file ", "a static file that does not exist" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_params_speculative params;
        // A second kind of draft that needs no file is requested too: an unreadable cache has to
        // fail the whole set-up, not just drop its own part.
        params.types                            = { COMMON_SPECULATIVE_TYPE_NGRAM_MOD, COMMON_SPECULATIVE_TYPE_NGRAM_CACHE };
        params.ngram_cache.lookup_cache_static  = c.path_static;
        params.ngram_cache.lookup_cache_dynamic = c.path_dynamic;
        try {
            // When the set-up throws, the call to free is never reached; if it does succeed, the
            // object is released before the failure is recorded.
            common_speculative_free(common_speculative_init(params, 1));
            ADD_FAILURE() << "set up";
        } catch (const common_speculative_file_error & e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            // One of the two paths is empty in each case, so joining them gives the path that the
            // message must contain.
            EXPECT_NE(std::string(e.what()).find(c.path_static + c.path_dynamic), std::string::npos) << e.what();
        }
    }
    std::remove(bad.c_str());
}

TEST(ngram_cache, dynamic_file_gets_what_the_sequences_counted) {
    const std::string path = temp_path("dynamic");
    common_ngram_cache loaded;
    loaded[ngram_of({ 5, 7 })] = { { 9, 3 } };
    loaded[ngram_of({ 1 })]    = { { 2, 1 } };
    ASSERT_TRUE(common_ngram_cache_save(loaded, path));
    const std::string before = read_file(path);

    // drafts with a prompt and its last sampled token; an earlier request's counts are kept across begin
    const auto run = [&](const std::vector<tokens> & requests) {
        common_params_speculative params;
        // Goes out of scope when run returns, and the file is read after that, so by then the
        // counts must have been written.
        auto impl = common_speculative_impl_ngram_cache_make(params, 2, 8, "", path);
        std::vector<common_speculative_draft_params> dp(2);
        for (size_t r = 0; r < requests.size(); ++r) {
            // Requests 0 and 2 go to sequence 0 and request 1 to sequence 1, so one sequence
            // begins a second request while the counts of its first one still have to reach the
            // file.
            const vomba_seq_id seq = (vomba_seq_id) (r % 2);
            // The last token is split off and passed as the sampled one, so a request needs at
            // least one token: 1 2 1 2 3 gives the prompt 1 2 1 2 and the sampled token 3.
            tokens prompt(requests[r].begin(), requests[r].end() - 1);
            tokens result;
            impl->begin(seq, prompt);
            dp[seq] = { true, -1, (int32_t) prompt.size(), requests[r].back(), &prompt, &result };
            impl->draft(dp);
            // Clears the pointers to prompt and result, which die with this pass, and keeps this
            // sequence out of the next pass's draft for the other one.
            dp[seq] = {};
        }
    };

    run({});
    EXPECT_EQ(read_file(path), before) << "nothing counted: the file stays as it was";

    const std::vector<tokens> requests = { { 1, 2, 1, 2, 3 }, { 4, 5, 4 }, { 1, 2, 6 } };
    run(requests);
    common_ngram_cache expected = loaded;
    for (const auto & r : requests) {
        // Each request is counted in a cache of its own and then merged, so no n-gram spans the
        // end of one request and the start of the next.
        common_ngram_cache counted;
        common_ngram_cache_update(counted, 1, COMMON_NGRAM_MAX, r, (int) r.size(), false);
        common_ngram_cache_merge(expected, counted);
    }
    EXPECT_EQ(common_ngram_cache_load(path), expected) << "the loaded counts plus every request of both sequences";

    // A new instance starts from the file the previous run wrote and adds one count, 8 followed by
    // 8.
    run({ { 8, 8 } });
    common_ngram_cache counted;
    common_ngram_cache_update(counted, 1, COMMON_NGRAM_MAX, { 8, 8 }, 2, false);
    common_ngram_cache_merge(expected, counted);
    EXPECT_EQ(common_ngram_cache_load(path), expected) << "a second run adds to what the first one wrote";
    std::remove(path.c_str());
}

TEST(ngram_cache, save_replaces_the_file_through_a_renamed_temporary) {
    // A folder of its own lets the rmdir at the end detect any stray file.
    const std::string dir = testing::TempDir() + "ngram-dir-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string path = dir + "/cache.bin";
    write_file(path, "old");
    // chmod is not subject to the umask, so the mode is exactly 0640 before the save and can be
    // compared exactly after it.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    common_ngram_cache cache;
    cache[ngram_of({ 1 })] = { { 2, 1 } };
    ASSERT_TRUE(common_ngram_cache_save(cache, path));
    EXPECT_EQ(common_ngram_cache_load(path), cache);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file's permissions are kept";
    std::remove(path.c_str());
    // rmdir succeeds on an empty folder only, so with the cache itself removed a leftover
    // temporary file makes it fail.
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "a temporary file was left beside the cache";
}

TEST(ngram_simple, drafts_what_followed_the_latest_earlier_key) {
    struct simple_case {
        // n is the length of the key, whose last token is the sampled one, and m is the most
        // tokens to draft.
        uint16_t n, m;
        tokens   history;
        vomba_token sampled;
        tokens   expected;
        const char * why;
    };
    // In the first case the key is (6 7). Its latest earlier occurrence starts at index 4, and
    // only 5 6 follow it, so two tokens come back instead of three. In the third, six tokens are
    // not more than 2 + 3 + 1.
    const simple_case cases[] = {
        { 2, 3, { 5, 6, 7, 5, 6, 7, 5, 6 }, 7, { 5, 6 }, "match at 4, two tokens left to copy" },
        { 3, 2, { 1, 2, 3, 4, 1, 2, 3, 4, 1, 2 }, 3, {}, "m below n never drafts" },
        { 2, 3, { 5, 6, 7, 5, 6, 7 }, 5, {}, "history not longer than n + m + 1" },
        { 2, 2, { 1, 2, 3, 4, 5, 6, 7, 8 }, 9, {}, "no earlier occurrence" },
        { 1, 2, { 9, 1, 2, 3, 1, 2 }, 1, { 2 }, "size 1 key: the latest occurrence at 4 leaves one token" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_ngram_simple_config cfg;
        cfg.size_n = c.n;
        cfg.size_m = c.m;
        EXPECT_EQ(common_ngram_simple_draft(cfg, c.history, c.sampled), c.expected);
    }
}

namespace {

// A history in which the key (1 2) occurs at position 3 with value 3 4 after it, followed by enough tokens.
tokens map_history() {
    // The final 1 forms the key (1 2) again, together with the sampled token 2 that the test
    // passes.
    return { 9, 9, 9, 1, 2, 3, 4, 8, 8, 8, 8, 8, 8, 1 };
}

} // namespace

TEST(ngram_map, four_value_counts_decide_whether_to_draft) {
    struct slots_case {
        // Hits of the four values stored for one key. The leading value must have at least twice
        // the hits of the others together: with 2 others it needs 4, so 4 drafts and 3 does not.
        std::vector<uint16_t> hits;
        bool drafts;
        const char * why;
    };
    const slots_case cases[] = {
        { { 4, 1, 1, 0 }, true, "4 against 2 others: 4 >= 4" },
        { { 3, 2, 0, 0 }, false, "3 against 2 others: 3 < 4" },
        { { 2, 0, 0, 0 }, true, "one value only" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_ngram_map map(2, 2, false, 1);
        const tokens h = map_history();
        common_ngram_map_key key;
        key.key_idx  = 3;
        // Lies beyond the 14 tokens of the history, so the draft call does not count again and the
        // hits set below decide the result.
        key.scan_idx = 1000; // counted already
        for (size_t i = 0; i < c.hits.size(); ++i) {
            // The first value starts at index 5, where 3 4 stands in the history, and that is the
            // draft expected below. A slot without hits gets index 0.
            key.values[i].value_idx  = c.hits[i] ? 5 + i : 0;
            key.values[i].value_hits = c.hits[i];
            key.values[i].value_len  = 2;
        }
        map.keys.push_back(key);
        tokens draft;
        common_ngram_map_draft(map, h, 2, draft);
        EXPECT_EQ(!draft.empty(), c.drafts);
        if (c.drafts) {
            EXPECT_EQ(draft, (tokens{ 3, 4 }));
        }
    }
}

TEST(ngram_map, accepted_counts_limit_the_next_draft) {
    struct accept_case {
        bool     key_only;
        uint16_t min_hits;
        int      n_accepted; // -1: no accept between the two drafts
        size_t   first, second;
        const char * why;
    };
    const accept_case cases[] = {
        { true, 1, 0, 3, 0, "nothing accepted: the key drafts nothing any more" },
        { true, 1, 2, 3, 2, "two accepted: at most two next time" },
        { true, 1, -1, 3, 3, "no accept: full length again" },
        { false, 2, -1, 0, 3, "min_hits 2: the first match does not draft, the second may" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_ngram_map map(2, 3, c.key_only, c.min_hits);
        // With the sampled token 8 the last two tokens are (7 8), the same as at index 1, so a
        // full draft is 20 21 22.
        const tokens h = { 1, 7, 8, 20, 21, 22, 5, 5, 5, 5, 5, 5, 7 };
        common_ngram_map_begin(map, h);
        tokens d1;
        common_ngram_map_draft(map, h, 8, d1);
        EXPECT_EQ(d1.size(), c.first);
        if (c.n_accepted >= 0) {
            // Applies to the draft made just before. The accepted number becomes the limit for the
            // same key, so 2 shortens the next draft from three tokens to two and 0 stops it.
            common_ngram_map_accept(map, (uint16_t) c.n_accepted);
        }
        tokens d2;
        common_ngram_map_draft(map, h, 8, d2);
        EXPECT_EQ(d2.size(), c.second);
    }
}

TEST(ngram_map, shorter_history_at_begin_drops_keys_beyond_the_change) {
    common_ngram_map map(2, 3, true, 1);
    tokens h = { 1, 7, 8, 20, 21, 22, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 7 };
    // Records the length of 17 tokens, which the later begin with three tokens is compared
    // against.
    common_ngram_map_begin(map, h);
    tokens d;
    common_ngram_map_draft(map, h, 8, d);
    ASSERT_EQ(map.keys.size(), 1u);
    h.resize(3); // cleanup position 0: every key goes
    common_ngram_map_begin(map, h);
    EXPECT_TRUE(map.keys.empty());
    EXPECT_EQ(map.size_last_begin, 3u);
}

TEST(ngram_map, a_history_that_shrank_without_begin_does_not_stop_the_process) {
    common_ngram_map map(2, 3, true, 1);
    tokens h = { 1, 7, 8, 20, 21, 22, 5, 5, 5, 5, 5, 5, 7 };
    tokens d;
    common_ngram_map_draft(map, h, 8, d);
    EXPECT_EQ(d, (tokens{ 20, 21, 22 }));
    // Two tokens go and one returns, leaving 12 where the map has already seen 13. The end is
    // still 7, so the sampled 8 forms the same key and the match at index 1 still gives the same
    // draft.
    h.pop_back();
    h.pop_back();
    h.push_back(7);
    tokens d2;
    common_ngram_map_draft(map, h, 8, d2);
    EXPECT_EQ(d2, (tokens{ 20, 21, 22 }));
}

TEST(ngram_mod, chains_lookups_until_a_miss) {
    struct mod_case {
        int32_t n_max, n_min;
        tokens  expected;
        const char * why;
    };
    // With keys of one token the history 3 4 3 5 teaches 3 -> 4, 4 -> 3 and then 3 -> 5, the later
    // follower replacing the earlier. n_min is applied when a miss ends the chain; a chain that
    // stops because it reached n_max is kept even if it is shorter.
    const mod_case cases[] = {
        { 4, 1, { 5 }, "3 -> 5, then a miss at 5" },
        { 4, 2, {}, "the miss comes before n_min" },
        { 0, 0, {}, "n_max 0 never drafts" },
        { 1, 3, { 5 }, "a full chain of n_max stays though shorter than n_min" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_params_speculative params;
        params.ngram_mod_n_match = 1;
        params.ngram_mod_n_max   = c.n_max;
        params.ngram_mod_n_min   = c.n_min;
        auto impl = common_speculative_impl_ngram_mod_make(params, 1);
        const tokens history = { 3, 4, 3, 5 };
        impl->begin(0, history);
        tokens result;
        std::vector<common_speculative_draft_params> dp(1);
        dp[0] = { true, -1, 4, 3, &history, &result };
        impl->draft(dp);
        EXPECT_EQ(result, c.expected);
    }
}

TEST(ngram_mod, table_keeps_the_latest_follower) {
    common_ngram_mod mod(1, 1024);
    const tokens h = { 3, 4, 3, 5 };
    // Stops one token before the end, because add reads the token after the key as its follower.
    for (size_t i = 0; i + 1 < h.size(); ++i) {
        mod.add(h.data() + i);
    }
    const vomba_token three = 3, four = 4, five = 5;
    EXPECT_EQ(mod.get(&three), 5);
    EXPECT_EQ(mod.get(&four), 3);
    EXPECT_EQ(mod.get(&five), -1);
    // Three adds fill two entries, since 3 -> 5 overwrote 3 -> 4. The last 5 never had a follower
    // and so has no entry.
    EXPECT_EQ(mod.get_used(), 2u);
    mod.reset();
    EXPECT_EQ(mod.get(&three), -1);
    EXPECT_EQ(mod.get_used(), 0u);
}

TEST(ngram_mod, five_low_acceptances_in_a_row_empty_the_table) {
    struct streak_case {
        std::vector<int> accepted; // of 8 drafted, one draft before each
        bool still_drafts;
        const char * why;
    };
    // 1 of 8 is 0.125 and counts as low, while 2 of 8 is 0.25 and does not. The last case has
    // eight low results but never five in a row.
    const streak_case cases[] = {
        { { 1, 1, 1, 1 }, true, "four low drafts keep the table" },
        { { 1, 1, 1, 1, 1 }, false, "the fifth resets it" },
        { { 1, 1, 1, 1, 2, 1, 1, 1, 1 }, true, "2 of 8 (0.25) clears the streak" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_params_speculative params;
        params.ngram_mod_n_match = 1;
        params.ngram_mod_n_max   = 8;
        params.ngram_mod_n_min   = 1;
        auto impl = common_speculative_impl_ngram_mod_make(params, 1);
        // Starting from 1 each token leads to the next, so the chain 2 to 9 gives exactly the
        // eight tokens of n_max.
        const tokens history = { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
        impl->begin(0, history);
        std::vector<common_speculative_draft_params> dp(1);
        tokens result;
        for (int n : c.accepted) {
            result.clear();
            dp[0] = { true, -1, 9, 1, &history, &result };
            impl->draft(dp);
            // Checked before each accept, so a table emptied too early fails here and not in the
            // final draft.
            ASSERT_EQ(result.size(), 8u);
            impl->accept(0, (uint16_t) n, false);
        }
        result.clear();
        dp[0] = { true, -1, 9, 1, &history, &result };
        // Passes the same history again, so an empty result also shows that a draft does not
        // refill the table from tokens it has already seen.
        impl->draft(dp);
        EXPECT_EQ(!result.empty(), c.still_drafts);
    }
}
