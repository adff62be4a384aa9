// Saving and restoring state through buffers, session files and sequence files: a restored sequence
// continues exactly as an uninterrupted run; foreign, truncated and corrupted states are refused and
// leave the context usable.

#include "fixtures/context-fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Twelve tokens, decoded at positions 0 to 11. Later checks depend on this length: the next token
// goes to position 12, a full sequence reports 11 as its highest position, and both file headers
// carry a token count of 12.
const std::vector<int32_t> k_prompt = { 1, 17, 200, 3, 99, 255, 0, 42, 7, 128, 64, 5 };
const int32_t              k_next   = 90;

// Every context is built on the one shared model, so a payload saved by one context describes the
// same architecture and layers in the next.
context_ptr make_ctx(const vomba_context_params & p) {
    return context_ptr(vomba_init_from_model(shared_model().model, p));
}

// several sequences in one stream, so a payload of the one-sequence contexts fits
vomba_context_params shared_stream(uint32_t n_seq_max) {
    vomba_context_params p = test_params(256, n_seq_max);
    p.kv_unified = true;
    return p;
}

// Decodes the fixed next token and returns a copy of its logits, so the result outlives the
// context and any later decode. A failed decode or null logits are recorded as failures here; with
// null logits the caller gets an empty vector instead of a crash.
std::vector<float> decode_next(vomba_context * ctx, int32_t pos, int32_t seq) {
    test_batch n(seq_tokens({ k_next }, pos, seq));
    EXPECT_EQ(vomba_decode(ctx, n.batch), 0);
    const float * l = vomba_get_logits_ith(ctx, -1);
    EXPECT_NE(l, nullptr);
    return l ? std::vector<float>(l, l + 256) : std::vector<float>();
}

// A failing ASSERT leaves only this helper, not the calling test, which runs on with the failure
// recorded.
void decode_prompt(vomba_context * ctx, int32_t seq = 0, int32_t pos0 = 0) {
    test_batch b(seq_tokens(k_prompt, pos0, seq, false));
    ASSERT_EQ(vomba_decode(ctx, b.batch), 0);
}

// a prompt of other tokens, of the same length, into sequence 0
void decode_other_prompt(vomba_context * ctx) {
    // Twelve tokens again, so the sequence ends at position 11 just as the real prompt does.
    // Positions cannot tell the two prompts apart; only the logits of the next token can.
    test_batch b(seq_tokens({ 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12 }, 0, 0, false));
    ASSERT_EQ(vomba_decode(ctx, b.batch), 0);
}

// Only builds a name; nothing is created on disk. The process id keeps parallel test processes
// apart and the counter keeps calls within one process apart, even for the same label. The caller
// removes the file.
std::string temp_path(const char * what) {
    static int n = 0;
    return (std::filesystem::temp_directory_path() /
            ("vomba-state-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(n++)))
        .string();
}

// A file that cannot be opened gives an empty vector, so callers notice a missing file through
// their size checks.
std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Replaces any earlier content. The stream is closed on return, so the bytes are flushed before a
// test opens the path for loading.
void write_file(const std::string & path, const std::vector<uint8_t> & data) {
    std::ofstream f(path, std::ios::binary);
    f.write((const char *) data.data(), (std::streamsize) data.size());
}

// the logits of the uninterrupted run: the prompt, then the next token
const std::vector<float> & uninterrupted() {
    // Computed once, on the first call, and kept for the whole process. The values are copied out
    // of the context, which is freed when the lambda ends, so the returned reference stays valid
    // in every test.
    static std::vector<float> l = [] {
        context_ptr ctx = make_ctx(test_params());
        decode_prompt(ctx.get());
        return decode_next(ctx.get(), 12, 0);
    }();
    return l;
}

} // namespace

// Saves sequence 0 and loads it as sequence 1 of another context, so the payload must not be tied
// to the id it was saved under.
TEST(context_state, sequence_file_into_another_sequence) {
    context_ptr a = make_ctx(test_params());
    decode_prompt(a.get());
    const std::string path = temp_path("seq");
    const size_t written = vomba_state_seq_save_file(a.get(), path.c_str(), 0, k_prompt.data(), k_prompt.size());
    // The 12 header bytes and 12 tokens of 4 bytes make 60; anything beyond that is the sequence
    // state itself.
    ASSERT_GT(written, 12u + 4 * k_prompt.size());

    const std::vector<uint8_t> bytes = read_file(path);
    ASSERT_EQ(bytes.size(), written);
    // Three 4-byte fields, lowest byte first: the magic, version 2 and the token count 12.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
              (std::vector<uint8_t>{ 0x71, 0x73, 0x78, 0x71, 2, 0, 0, 0, 12, 0, 0, 0 }));

    context_ptr b = make_ctx(shared_stream(2));
    std::vector<vomba_token> tokens(32);
    size_t n_tokens = 0;
    EXPECT_EQ(vomba_state_seq_load_file(b.get(), path.c_str(), 1, tokens.data(), tokens.size(), &n_tokens), written);
    // The buffer has room for 32 tokens, so only the first n_tokens entries come from the file.
    EXPECT_EQ(std::vector<vomba_token>(tokens.begin(), tokens.begin() + n_tokens), k_prompt);
    // Position 11 is the last prompt token. Sequence 0 still reports -1, the value for an empty
    // sequence, so the load touched only its destination.
    EXPECT_EQ(vomba_memory_seq_pos_max(vomba_get_memory(b.get()), 1), 11);
    EXPECT_EQ(vomba_memory_seq_pos_max(vomba_get_memory(b.get()), 0), -1);

    const std::vector<float> got = decode_next(b.get(), 12, 1);
    // The sizes are compared first so that memcmp cannot read past the shorter vector. The
    // comparison is bit for bit: a restored cache has to give the very same floats, not merely
    // close ones.
    ASSERT_EQ(got.size(), uninterrupted().size());
    EXPECT_EQ(memcmp(got.data(), uninterrupted().data(), got.size() * sizeof(float)), 0);

    // too small a token buffer is refused before any state is read
    context_ptr c = make_ctx(test_params());
    // A capacity of 4 is below the 12 stored tokens.
    EXPECT_EQ(vomba_state_seq_load_file(c.get(), path.c_str(), 0, tokens.data(), 4, &n_tokens), 0u);
    EXPECT_EQ(vomba_memory_seq_pos_max(vomba_get_memory(c.get()), 0), -1);
    std::remove(path.c_str());
}

TEST(context_state, sequence_buffers_with_each_flag) {
    struct flag_case {
        uint32_t     flags;
        bool         same_context; // device-kept data belongs to the context that saved it
        const char * why;
    };
    const flag_case cases[] = {
        { 0, false, "plain" },
        { VOMBA_STATE_SEQ_FLAGS_SWA_ONLY, false, "window part only: a plain cache has just that part" },
        { VOMBA_STATE_SEQ_FLAGS_ON_DEVICE, true, "tensor data kept in device memory" },
    };
    for (const flag_case & c : cases) {
        SCOPED_TRACE(c.why);
        context_ptr a = make_ctx(shared_stream(3));
        decode_prompt(a.get());
        const size_t size = vomba_state_seq_get_size_ext(a.get(), 0, c.flags);
        // The first 8 bytes are only the magic and the sequence id, so a payload with any content
        // must be longer.
        ASSERT_GT(size, 8u);
        std::vector<uint8_t> buf(size);
        ASSERT_EQ(vomba_state_seq_get_data_ext(a.get(), buf.data(), buf.size(), 0, c.flags), size);
        // The magic comes first, then the id of the source sequence, 0 here, as four bytes. The id
        // names where the data came from; the destination is chosen by the caller when restoring.
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 8),
                  (std::vector<uint8_t>{ 0xD8, 0x3C, 0x14, 0xAF, 0, 0, 0, 0 }));
        // a buffer one byte short is reported, not overrun
        EXPECT_EQ(vomba_state_seq_get_data_ext(a.get(), buf.data(), buf.size() - 1, 0, c.flags), 0u);
        // Saved once more, because the refused call may have changed the buffer or, with the
        // device flag, the kept copy.
        ASSERT_EQ(vomba_state_seq_get_data_ext(a.get(), buf.data(), buf.size(), 0, c.flags), size);

        // When the source context is also the destination, b stays null and dst points into a;
        // otherwise b owns the new context for the rest of the iteration.
        context_ptr b = c.same_context ? nullptr : make_ctx(shared_stream(3));
        vomba_context * dst = c.same_context ? a.get() : b.get();
        // Restoring into sequence 2 while the payload names 0 also covers the move to another id
        // within the same context.
        EXPECT_EQ(vomba_state_seq_set_data_ext(dst, buf.data(), buf.size(), 2, c.flags), size);
        const std::vector<float> got = decode_next(dst, 12, 2);
        EXPECT_EQ(memcmp(got.data(), uninterrupted().data(), got.size() * sizeof(float)), 0);
    }
}

// The kept copy is what is restored, not the live cells: the source sequence may have moved on.
TEST(context_state, device_kept_sequence_outlives_its_source) {
    const uint32_t flags = VOMBA_STATE_SEQ_FLAGS_ON_DEVICE;
    context_ptr    a     = make_ctx(shared_stream(3));
    decode_prompt(a.get());
    std::vector<uint8_t> buf(vomba_state_seq_get_size_ext(a.get(), 0, flags));
    // only the plain values go into the buffer
    EXPECT_LT(buf.size(), vomba_state_seq_get_size(a.get(), 0));
    // This call is what puts the tensor data into device memory. The buffer it fills holds the
    // source id and the cell list, so it is useful only together with that kept copy.
    ASSERT_EQ(vomba_state_seq_get_data_ext(a.get(), buf.data(), buf.size(), 0, flags), buf.size());

    // sequence 0 is replaced by other tokens in the same cells
    vomba_memory_seq_rm(vomba_get_memory(a.get()), 0, -1, -1);
    decode_other_prompt(a.get());

    // restored twice, into two destinations, from the one kept copy
    for (int32_t dest : { 1, 2 }) {
        SCOPED_TRACE(dest);
        // A restore must not use up the kept copy; the second pass of the loop would fail if it
        // did.
        ASSERT_EQ(vomba_state_seq_set_data_ext(a.get(), buf.data(), buf.size(), dest, flags), buf.size());
        const std::vector<float> got = decode_next(a.get(), 12, dest);
        EXPECT_EQ(memcmp(got.data(), uninterrupted().data(), got.size() * sizeof(float)), 0);
        // the next destination takes the same cells, so the sums run in the same order
        vomba_memory_seq_rm(vomba_get_memory(a.get()), dest, -1, -1);
    }
}

// Each case damages a copy of one good buffer in a single way and restores it into sequence 2,
// which is empty at that point. The logged reason is checked as well as the zero result, so a case
// cannot pass by being refused for something else.
TEST(context_state, device_kept_sequence_refusals) {
    const uint32_t flags = VOMBA_STATE_SEQ_FLAGS_ON_DEVICE;
    context_ptr    a     = make_ctx(shared_stream(3));
    decode_prompt(a.get());
    std::vector<uint8_t> good(vomba_state_seq_get_size_ext(a.get(), 0, flags));
    ASSERT_EQ(vomba_state_seq_get_data_ext(a.get(), good.data(), good.size(), 0, flags), good.size());

    struct refusal_case {
        const char *                                              why;
        // Takes the bytes by value, so an edit never alters the good buffer the other cases start
        // from.
        std::function<std::vector<uint8_t>(std::vector<uint8_t>)> edit;
        const char *                                              logged;
    };
    const refusal_case cases[] = {
        { "a foreign magic",
          [](std::vector<uint8_t> b) {
              b[0] = 0;
              return b;
          },
          "wrong sequence state magic" },
        { "shorter than its header",
          [](std::vector<uint8_t> b) {
              // Six bytes hold the whole magic but only half of the sequence id.
              b.resize(6);
              return b;
          },
          "unexpectedly reached end of buffer" },
        { "a sequence with nothing kept",
          [](std::vector<uint8_t> b) {
              // Byte 4 is the lowest byte of the source id, so 0 becomes 1, a sequence that was
              // never saved.
              b[4] = 1;
              return b;
          },
          "no sequence state of seq_id 1 is kept in device memory" },
        { "bytes left over",
          [](std::vector<uint8_t> b) {
              // The restore has to consume the buffer exactly; one extra byte is enough for a
              // refusal.
              b.push_back(0);
              return b;
          },
          "bytes left after the sequence state" },
        { "a cell count the kept data does not hold",
          [](std::vector<uint8_t> b) {
              // the last of the 12 cells (position, id count, id) taken out of the cell list
              b[12] -= 1;
              // The cell list starts at offset 16, after the 4-byte cell count at offset 12.
              // Eleven cells of 12 bytes put the last one at 16 + 132 = 148. Lowering the count to
              // 11 and erasing bytes 148 to 159 keeps the buffer consistent in itself, so only the
              // comparison with the kept data can reject it.
              const size_t last = 16 + 11 * 12;
              b.erase(b.begin() + last, b.begin() + last + 12);
              return b;
          },
          "memory buffer mismatch" },
    };
    for (const refusal_case & c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<uint8_t> bad = c.edit(good);
        {
            // The capture covers just the refused call, so the message cannot come from the good
            // restore that follows.
            log_capture log;
            EXPECT_EQ(vomba_state_seq_set_data_ext(a.get(), bad.data(), bad.size(), 2, flags), 0u);
            EXPECT_TRUE(log.contains(c.logged));
        }
        // nothing half restored, and the kept copy still serves
        EXPECT_EQ(vomba_memory_seq_pos_max(vomba_get_memory(a.get()), 2), -1);
        ASSERT_EQ(vomba_state_seq_set_data_ext(a.get(), good.data(), good.size(), 2, flags), good.size());
        EXPECT_EQ(vomba_memory_seq_pos_max(vomba_get_memory(a.get()), 2), 11);
        // Emptied again so that the -1 check of the next case shows what its own refusal did.
        vomba_memory_seq_rm(vomba_get_memory(a.get()), 2, -1, -1);
    }

    // a save that fails keeps nothing that a later restore could mistake for it
    {
        log_capture log;
        // Four bytes cannot hold even the 8-byte header, so saving sequence 1 fails.
        EXPECT_EQ(vomba_state_seq_get_data_ext(a.get(), good.data(), 4, 1, flags), 0u);
        std::vector<uint8_t> named_1 = good;
        // The good buffer is made to name sequence 1. Restoring it would succeed only if the
        // failed save had left a copy behind under that id.
        named_1[4] = 1;
        EXPECT_EQ(vomba_state_seq_set_data_ext(a.get(), named_1.data(), named_1.size(), 2, flags), 0u);
        EXPECT_TRUE(log.contains("no sequence state of seq_id 1 is kept in device memory"));
    }
}

// A unified cache holds any id below 256 whatever n_seq_max is; such a sequence's payload still names it.
TEST(context_state, unified_cache_sequence_above_n_seq_max_round_trips) {
    context_ptr a = make_ctx(shared_stream(2));
    // Id 100 is far above the two sequences asked for, yet all the prompt's cells are stored under
    // it.
    decode_prompt(a.get(), 100);
    std::vector<uint8_t> buf(vomba_state_seq_get_size(a.get(), 100));
    ASSERT_EQ(vomba_state_seq_get_data(a.get(), buf.data(), buf.size(), 100), buf.size());

    context_ptr b = make_ctx(shared_stream(2));
    // The destination is an ordinary id, so the unusual one matters only as the source recorded in
    // the payload.
    ASSERT_EQ(vomba_state_seq_set_data(b.get(), buf.data(), buf.size(), 1), buf.size());
    const std::vector<float> got = decode_next(b.get(), 12, 1);
    EXPECT_EQ(memcmp(got.data(), uninterrupted().data(), got.size() * sizeof(float)), 0);
}

TEST(context_state, sequence_ids_outside_the_context_are_refused) {
    // Without the unified cache the valid ids are just 0 and 1, unlike in the test above.
    context_ptr a = make_ctx(test_params(256, 2)); // one stream per sequence
    decode_prompt(a.get());
    std::vector<uint8_t> buf(vomba_state_seq_get_size(a.get(), 0));
    // A valid payload is prepared first, so the set call in the loop has nothing to object to but
    // the id.
    ASSERT_EQ(vomba_state_seq_get_data(a.get(), buf.data(), buf.size(), 0), buf.size());
    const std::string path = temp_path("seq");
    std::vector<vomba_token> tokens(32);
    size_t n_tokens = 0;
    // These are a negative id, the first id past the two streams, both sides of the 256 limit that
    // applies to a unified cache, and one far beyond it.
    for (vomba_seq_id id : { -2, 2, 255, 256, 1000 }) {
        SCOPED_TRACE(id);
        log_capture log;
        EXPECT_EQ(vomba_state_seq_get_size(a.get(), id), 0u);
        EXPECT_EQ(vomba_state_seq_get_data(a.get(), buf.data(), buf.size(), id), 0u);
        EXPECT_EQ(vomba_state_seq_set_data(a.get(), buf.data(), buf.size(), id), 0u);
        EXPECT_EQ(vomba_state_seq_save_file(a.get(), path.c_str(), id, tokens.data(), 0), 0u);
        EXPECT_EQ(vomba_state_seq_load_file(a.get(), path.c_str(), id, tokens.data(), tokens.size(), &n_tokens), 0u);
        EXPECT_TRUE(log.contains("invalid seq_id = " + std::to_string(id)));
    }
    std::remove(path.c_str());
    // The refused calls must leave the live sequence as it was, still ending at position 11.
    EXPECT_EQ(vomba_memory_seq_pos_max(vomba_get_memory(a.get()), 0), 11);
}

// A stream copy still pending when a sequence is restored into its destination must not overwrite it.
TEST(context_state, pending_stream_copy_is_applied_before_restoring) {
    context_ptr a = make_ctx(test_params(256, 2));
    decode_prompt(a.get());
    std::vector<uint8_t> buf(vomba_state_seq_get_size(a.get(), 0));
    ASSERT_EQ(vomba_state_seq_get_data(a.get(), buf.data(), buf.size(), 0), buf.size());
    // Taken after the save, so the payload ends at position 11 and not at 12. The reference comes
    // from a context with the same parameters as b, so both runs use the same cache layout.
    const std::vector<float> want = decode_next(a.get(), 12, 0);

    context_ptr b = make_ctx(test_params(256, 2));
    decode_other_prompt(b.get());
    // Each sequence has its own stream here, so this copy is queued rather than carried out at
    // once.
    vomba_memory_seq_cp(vomba_get_memory(b.get()), 0, 1, -1, -1);
    // If the queued copy ran after this restore, at the next decode, it would put the other
    // prompt's data over the restored cells. Both prompts end at position 11, so only the logits
    // reveal which one is in sequence 1.
    ASSERT_EQ(vomba_state_seq_set_data(b.get(), buf.data(), buf.size(), 1), buf.size());
    const std::vector<float> got = decode_next(b.get(), 12, 1);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
}

TEST(context_state, session_file_round_trip) {
    context_ptr a = make_ctx(test_params());
    decode_prompt(a.get());
    const std::string path = temp_path("session");
    ASSERT_TRUE(vomba_state_save_file(a.get(), path.c_str(), k_prompt.data(), k_prompt.size()));
    const std::vector<uint8_t> bytes = read_file(path);
    ASSERT_GT(bytes.size(), 12u + 4 * k_prompt.size());
    // Laid out like the sequence file header but with another magic and version 9, so the two
    // kinds of file can be told apart.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
              (std::vector<uint8_t>{ 0x6E, 0x73, 0x78, 0x71, 9, 0, 0, 0, 12, 0, 0, 0 }));
    // the state opens with the architecture name
    const size_t at = 12 + 4 * k_prompt.size();
    // The state starts at 12 + 48 = 60. The name is stored as a 4-byte length, 5, followed by its
    // letters without a terminator, which makes 9 bytes.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + 9),
              (std::vector<uint8_t>{ 5, 0, 0, 0, 'v', 'o', 'm', 'b', 'a' }));

    context_ptr b = make_ctx(test_params());
    std::vector<vomba_token> tokens(32);
    size_t n_tokens = 0;
    ASSERT_TRUE(vomba_state_load_file(b.get(), path.c_str(), tokens.data(), tokens.size(), &n_tokens));
    EXPECT_EQ(n_tokens, k_prompt.size());
    const std::vector<float> got = decode_next(b.get(), 12, 0);
    EXPECT_EQ(memcmp(got.data(), uninterrupted().data(), got.size() * sizeof(float)), 0);

    // the whole state through a buffer, too
    const size_t size = vomba_state_get_size(a.get());
    std::vector<uint8_t> buf(size);
    ASSERT_EQ(vomba_state_get_data(a.get(), buf.data(), buf.size()), size);
    context_ptr c = make_ctx(test_params());
    // The return value is the number of bytes read, so equality means the whole buffer was
    // consumed.
    ASSERT_EQ(vomba_state_set_data(c.get(), buf.data(), buf.size()), size);
    const std::vector<float> got_c = decode_next(c.get(), 12, 0);
    EXPECT_EQ(memcmp(got_c.data(), uninterrupted().data(), got_c.size() * sizeof(float)), 0);
    std::remove(path.c_str());
}

TEST(context_state, pending_shift_is_applied_before_saving) {
    // the prompt decoded from position 20, moved back to 0, saved before any decode applied the shift
    context_ptr a = make_ctx(test_params());
    // The prompt sits at positions 20 to 31.
    decode_prompt(a.get(), 0, 20);
    // From position 20 to the end, every position moves by -20, giving 0 to 11. The cached data is
    // still rotated for the old positions at this point; saving it unchanged would pair positions
    // 0 to 11 with data made for 20 to 31.
    vomba_memory_seq_add(vomba_get_memory(a.get()), 0, 20, -1, -20);
    const size_t size = vomba_state_seq_get_size(a.get(), 0);
    std::vector<uint8_t> buf(size);
    ASSERT_EQ(vomba_state_seq_get_data(a.get(), buf.data(), buf.size(), 0), size);

    context_ptr b = make_ctx(test_params());
    ASSERT_EQ(vomba_state_seq_set_data(b.get(), buf.data(), buf.size(), 0), size);
    const std::vector<float> got = decode_next(b.get(), 12, 0);
    // The largest absolute difference and the largest logit magnitude, which together make the
    // tolerance relative: with a largest logit of 10, a difference of up to 0.001 passes.
    double d = 0.0, scale = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        d     = std::max(d, (double) std::fabs(got[i] - uninterrupted()[i]));
        scale = std::max(scale, (double) std::fabs(uninterrupted()[i]));
    }
    EXPECT_LE(d, 1e-4 * scale); // rotating by a delta rounds a little differently
}

TEST(context_state, refused_states_leave_the_context_usable) {
    context_ptr a = make_ctx(test_params());
    decode_prompt(a.get());
    const std::string path = temp_path("session");
    ASSERT_TRUE(vomba_state_save_file(a.get(), path.c_str(), k_prompt.data(), k_prompt.size()));
    const std::vector<uint8_t> good = read_file(path);
    // Offset 60, where the state begins; the edits below are counted from it.
    const size_t at = 12 + 4 * k_prompt.size();

    struct fault_case {
        const char *                                           why;
        std::function<std::vector<uint8_t>(std::vector<uint8_t>)> edit;
        // Lets a case vary the receiving context instead of the bytes.
        vomba_context_params                                   params;
        std::string                                            logged;
    };
    vomba_context_params fa = test_params();
    // This changes how the receiving cache lays out V, so an undamaged file no longer fits it.
    fa.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_ENABLED;
    const fault_case cases[] = {
        { "another architecture",
          [&](std::vector<uint8_t> b) {
              // The name's letters start at at + 4, so at + 8 is the fifth one and 'vomba' becomes
              // 'vombb'. The length stays valid, so the refusal comes from comparing names.
              b[at + 8] = 'b';
              return b;
          },
          test_params(), "error loading session file: wrong model arch: 'vombb' instead of 'vomba'" },
        { "values stored the other way", [](std::vector<uint8_t> b) { return b; }, fa,
          "state_read_data: incompatible V transposition" },
        { "cut in the middle",
          [](std::vector<uint8_t> b) {
              b.resize(b.size() / 2);
              return b;
          },
          test_params(), "failed to restore kv cache" },
        { "a name length beyond the file",
          [&](std::vector<uint8_t> b) {
              // The highest byte of the length turns 5 into 0x7F000005, about two billion, which
              // must be checked against the file's size before it is read.
              b[at + 3] = 0x7F;
              return b;
          },
          test_params(), "unexpectedly reached end of file" },
        { "a cell count beyond the cache",
          [&](std::vector<uint8_t> b) {
              // The cell count follows the 9 bytes of the name and one 4-byte field. Setting its
              // highest byte turns 12 into 0x4000000C, over a billion cells.
              b[at + 9 + 4 + 3] = 0x40;
              return b;
          },
          test_params(), "state_read_meta: not enough cells in kv cache" },
        { "a foreign magic",
          [](std::vector<uint8_t> b) {
              b[0] = 'x';
              return b;
          },
          test_params(), "unknown (magic, version) for session file" },
    };
    for (const fault_case & c : cases) {
        SCOPED_TRACE(c.why);
        const std::string bad = temp_path("bad");
        write_file(bad, c.edit(good));
        context_ptr b = make_ctx(c.params);
        // The context already holds a prompt, so the refusal happens on a cache in use and not
        // only on an empty one.
        decode_prompt(b.get(), 0);
        std::vector<vomba_token> tokens(32);
        size_t n_tokens = 0;
        {
            log_capture log;
            EXPECT_FALSE(vomba_state_load_file(b.get(), bad.c_str(), tokens.data(), tokens.size(), &n_tokens));
            EXPECT_TRUE(log.contains(c.logged));
        }
        // usable: a fresh prompt decodes (the memory may have been cleared by the refusal)
        vomba_memory_seq_rm(vomba_get_memory(b.get()), -1, -1, -1);
        decode_prompt(b.get(), 0);
        const std::vector<float> got = decode_next(b.get(), 12, 0);
        // With flash attention the logits are computed along another path and need not match bit
        // for bit; for that case the checks inside the decode helpers are enough.
        if (c.params.flash_attn_type != VOMBA_FLASH_ATTN_TYPE_ENABLED) {
            EXPECT_EQ(memcmp(got.data(), uninterrupted().data(), got.size() * sizeof(float)), 0);
        }
        std::remove(bad.c_str());
    }
    std::remove(path.c_str());

    // a sequence buffer with a foreign magic
    std::vector<uint8_t> buf(vomba_state_seq_get_size(a.get(), 0));
    ASSERT_EQ(vomba_state_seq_get_data(a.get(), buf.data(), buf.size(), 0), buf.size());
    // One changed byte of the magic, offered to the context that saved the buffer, so nothing else
    // can be the cause.
    buf[0] = 0;
    log_capture log;
    EXPECT_EQ(vomba_state_seq_set_data(a.get(), buf.data(), buf.size(), 0), 0u);
    EXPECT_TRUE(log.contains("wrong sequence state magic"));
}
