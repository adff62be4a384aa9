// Batch validation and completion, and the three ways of cutting micro-batches.

#include "fixtures/memory-batches.h"
#include "fixtures/vocab-fixtures.h"
#include "fixtures/zarn-abort.h"
#include "vomba-batch.h"
#include "vomba-memory.h"
#include "vomba-vocab.h"
#include "vorf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// A memory that only answers position queries.
struct fake_memory : public vomba_memory_i {
    // Both ends are inclusive, so { 0, 9 } means that position 9 is stored and the next free one
    // is 10. A sequence without an entry counts as empty.
    std::map<vomba_seq_id, std::pair<vomba_pos, vomba_pos>> ranges; // sequence -> [min, max]

    // The context-building calls return null and the editing calls do nothing, so this fake fits
    // only code that asks for a sequence's lowest and highest position.
    vomba_memory_context_ptr init_batch(vomba_batch_allocr &, uint32_t, bool) override { return nullptr; }
    vomba_memory_context_ptr init_full() override { return nullptr; }
    vomba_memory_context_ptr init_update(vomba_context *, bool) override { return nullptr; }
    bool get_can_shift() const override { return false; }
    void clear(bool) override {}
    bool seq_rm(vomba_seq_id, vomba_pos, vomba_pos) override { return true; }
    void seq_cp(vomba_seq_id, vomba_seq_id, vomba_pos, vomba_pos) override {}
    void seq_keep(vomba_seq_id) override {}
    void seq_add(vomba_seq_id, vomba_pos, vomba_pos, vomba_pos) override {}
    void seq_div(vomba_seq_id, vomba_pos, vomba_pos, int) override {}
    vomba_pos seq_pos_min(vomba_seq_id s) const override {
        auto it = ranges.find(s);
        // -1 marks a sequence with nothing stored. It also makes "last position plus one" come out
        // as 0, the start expected for a batch on an empty memory.
        return it == ranges.end() ? -1 : it->second.first;
    }
    vomba_pos seq_pos_max(vomba_seq_id s) const override {
        auto it = ranges.find(s);
        return it == ranges.end() ? -1 : it->second.second;
    }
    std::map<zarn_backend_buffer_type_t, size_t> memory_breakdown() const override { return {}; }
    void state_write(vomba_io_write_i &, vomba_seq_id, uint32_t) const override {}
    void state_read(vomba_io_read_i &, vomba_seq_id, uint32_t) override {}
};

// A batch of token ids with optional arrays; empty vectors become null pointers.
struct batch_arrays {
    std::vector<vomba_token>                 token;
    std::vector<vomba_pos>                   pos;
    std::vector<std::vector<vomba_seq_id>>   seq;
    // make() fills this from the list sizes when it is empty. A case that sets it keeps its own
    // counts, even ones that contradict the lists, such as { 1, 0 } beside two one-element lists.
    std::vector<int32_t>                     n_seq_id; // given only when non-empty
    std::vector<int8_t>                      logits;
    // Backing store for the batch's seq_id table. Its entries point into the inner vectors of seq.
    std::vector<vomba_seq_id *>              seq_ptrs;

    // The returned batch owns nothing: its pointers lead into this object's vectors. The object
    // must outlive the batch, and its vectors must not be resized while the batch is in use.
    vomba_batch make() {
        vomba_batch b = {};
        b.n_tokens = (int32_t) token.size();
        b.token    = token.data();
        b.pos      = pos.empty() ? nullptr : pos.data();
        if (!seq.empty()) {
            // Cleared first so that a repeated make() does not append a second set of pointers
            // behind the first.
            seq_ptrs.clear();
            for (auto & s : seq) {
                seq_ptrs.push_back(s.data());
            }
            // The table ends with a null pointer, one entry past the last token, the same layout
            // that vomba_batch_init gives.
            seq_ptrs.push_back(nullptr);
            b.seq_id = seq_ptrs.data();
            if (n_seq_id.empty()) {
                for (auto & s : seq) {
                    n_seq_id.push_back((int32_t) s.size());
                }
            }
        }
        // Set outside the block above so that a case can give counts without any lists, which init
        // is expected to refuse when a count is not 1.
        b.n_seq_id = n_seq_id.empty() ? nullptr : n_seq_id.data();
        b.logits   = logits.empty() ? nullptr : logits.data();
        return b;
    }
};

// Token i gets id i, so the ids read back from a micro-batch are also the batch indices of its
// tokens.
std::vector<vomba_token> iota_tokens(int n) {
    std::vector<vomba_token> t(n);
    for (int i = 0; i < n; ++i) {
        t[i] = i;
    }
    return t;
}

// The numbers belong to the gap case: the memory ends at X = 9, so the batch should start at 10,
// but it starts at Y = 11. The four lines are one string because init reports them as a single log
// entry.
const char * k_inconsistent =
    "init: the tokens of sequence 0 in the input batch have inconsistent sequence positions:\n"
    " - the last position stored in the memory module of the context (i.e. the KV cache) for sequence 0 is X = 9\n"
    " - the tokens for sequence 0 in the input batch have a starting position of Y = 11\n"
    " it is required that the sequence positions remain consecutive: Y = X + 1\n";

// One row of input arrays with the expected outcome. The rows are filled by position, so the order
// of the fields matters; an input vector left empty reaches init as a null pointer.
struct init_case {
    const char *                           why;
    std::vector<vomba_token>               token;
    std::vector<vomba_pos>                 pos;
    std::vector<std::vector<vomba_seq_id>> seq;
    std::vector<int32_t>                   n_seq_id;
    std::vector<int8_t>                    logits;
    // False passes a null memory, which drops the check against stored positions altogether. That
    // differs from true with an empty mem, where the memory is asked and answers -1.
    bool                                   with_memory;
    std::map<vomba_seq_id, std::pair<vomba_pos, vomba_pos>> mem;
    uint32_t                               n_seq_max;
    bool                                   output_all;
    std::string                            error; // the one error line; empty: accepted
    // Compared only for accepted batches; refused rows leave it and want_out empty.
    std::vector<vomba_pos>                 want_pos;
    std::vector<int8_t>                    want_out;
};

// Without flags only the last token is an output, hence { 0, 0, 1 } for three tokens. Missing
// positions continue each sequence: with both memories ending at 4, tokens { 0 } and { 1 } both
// get 5, and the token shared by { 0, 1 } then gets 6. Positions may repeat within a sequence, but
// may neither go back nor skip. Sequence ids run from 0 to n_seq_max - 1, so id 4 is refused when
// the maximum is 4.
const init_case k_init_cases[] = {
    { "three tokens on an empty memory", { 1, 2, 3 }, {}, {}, {}, {}, true, {}, 1, false, "", { 0, 1, 2 }, { 0, 0, 1 } },
    { "three tokens, every output", { 1, 2, 3 }, {}, {}, {}, {}, true, {}, 1, true, "", { 0, 1, 2 }, { 1, 1, 1 } },
    { "positions continue after the memory", { 1, 2 }, {}, {}, {}, {}, true, { { 0, { 0, 9 } } }, 1, false, "",
      { 10, 11 }, { 0, 1 } },
    { "start one past the memory's last position", { 1, 2 }, { 10, 11 }, {}, {}, {}, true, { { 0, { 0, 9 } } }, 1,
      false, "", { 10, 11 }, { 0, 1 } },
    { "a gap after the memory's last position", { 1, 2 }, { 11, 12 }, {}, {}, {}, true, { { 0, { 0, 9 } } }, 1, false,
      k_inconsistent, {}, {} },
    { "without memory any start passes", { 1, 2 }, { 11, 12 }, {}, {}, {}, false, {}, 1, false, "", { 11, 12 },
      { 0, 1 } },
    { "positions 3 and 5 leave a hole", { 1, 2 }, { 3, 5 }, {}, {}, {}, false, {}, 1, false,
      "init: sequence 0 positions are not continuous\n", {}, {} },
    { "positions 5 then 4 go back", { 1, 2 }, { 5, 4 }, {}, {}, {}, false, {}, 1, false,
      "init: sequence 0 positions are decreasing (not allowed)\n", {}, {} },
    { "repeated positions pass", { 1, 2, 3 }, { 5, 5, 6 }, {}, {}, {}, false, {}, 1, false, "", { 5, 5, 6 },
      { 0, 0, 1 } },
    { "coupled sequences whose memory ranges differ", { 1 }, { 5 }, { { 2, 5 } }, {}, {}, true,
      { { 2, { 0, 4 } }, { 5, { 1, 4 } } }, 8, false,
      "init: sequence 5 is coupled to 2 in the input batch, but have divereged\n", {}, {} },
    { "coupled sequences with equal ranges", { 1 }, { 5 }, { { 2, 5 } }, {}, {}, true,
      { { 2, { 0, 4 } }, { 5, { 0, 4 } } }, 8, false, "", { 5 }, { 1 } },
    { "a shared token takes its first sequence's next position", { 1, 2, 3 }, {}, { { 0 }, { 1 }, { 0, 1 } }, {}, {},
      true, { { 0, { 0, 4 } }, { 1, { 0, 4 } } }, 2, false, "", { 5, 5, 6 }, { 0, 0, 1 } },
    { "more than 256 sequences", { 1 }, {}, {}, {}, {}, false, {}, 257, false, "init: n_seq_max = 257 > 256\n", {},
      {} },
    { "token id equal to the vocabulary size", { 1, 256 }, {}, {}, {}, {}, false, {}, 1, false,
      "init: invalid token[1] = 256\n", {}, {} },
    { "negative token id", { -1 }, {}, {}, {}, {}, false, {}, 1, false, "init: invalid token[0] = -1\n", {}, {} },
    { "negative sequence id", { 1 }, {}, { { -1 } }, {}, {}, false, {}, 4, false,
      "init: invalid seq_id[0][0] = -1 >= 4\n", {}, {} },
    { "sequence id equal to n_seq_max", { 1, 2 }, {}, { { 0 }, { 1, 4 } }, {}, {}, false, {}, 4, false,
      "init: invalid seq_id[1][1] = 4 >= 4\n", {}, {} },
    { "a token with no sequence", { 1, 2 }, {}, { { 0 }, { 1 } }, { 1, 0 }, {}, false, {}, 4, false,
      "init: invalid n_seq_id[1] = 0, expected 1 to 4\n", {}, {} },
    { "more sequence ids than sequences", { 1 }, {}, { { 0, 1, 2 } }, { 3 }, {}, false, {}, 2, false,
      "init: invalid n_seq_id[0] = 3, expected 1 to 2\n", {}, {} },
    { "a sequence listed twice for one token", { 1, 2 }, {}, { { 0 }, { 1, 2, 1 } }, {}, {}, false, {}, 4, false,
      "init: duplicate seq_id[1][2] = 1 (also seq_id[1][0])\n", {}, {} },
    { "counts above 1 without lists", { 1, 2 }, {}, {}, { 1, 2 }, {}, false, {}, 4, false,
      "init: invalid n_seq_id[1] = 2, a batch without seq_id lists needs 1\n", {}, {} },
    { "a negative position", { 1, 2 }, { 0, -1 }, {}, {}, {}, false, {}, 1, false,
      "init: invalid pos[1] = -1, positions must not be negative\n", {}, {} },
    { "caller's output flags", { 1, 2, 3 }, {}, {}, {}, { 1, 0, 1 }, false, {}, 1, false, "", { 0, 1, 2 },
      { 1, 0, 1 } },
};

TEST(batch_allocr, init_table) {
    const vomba_vocab & vocab = memory_batches_vocab();
    // one allocator also takes every case in turn: nothing of an earlier batch, accepted or refused, may
    // show in a later one
    vomba_batch_allocr shared(1);
    for (const init_case & c : k_init_cases) {
        SCOPED_TRACE(c.why);

        batch_arrays a;
        a.token    = c.token;
        a.pos      = c.pos;
        a.seq      = c.seq;
        a.n_seq_id = c.n_seq_id;
        a.logits   = c.logits;
        // Both allocators below read this same batch, so the second one also depends on the first
        // leaving the caller's arrays unchanged.
        vomba_batch b = a.make();

        fake_memory mem;
        mem.ranges = c.mem;

        vomba_batch_allocr fresh(1);
        // The fresh allocator must come first: the range checks further down use its state as the
        // reference for the reused one.
        for (vomba_batch_allocr * balloc : { &fresh, &shared }) {
            SCOPED_TRACE(balloc == &fresh ? "fresh allocator" : "reused allocator");
            // Called ahead of the capture, so that anything the fixture logs is not counted among
            // the errors of init.
            memory_batches_vocab();
            log_capture log;
            const bool ok = balloc->init(b, vocab, c.with_memory ? &mem : nullptr, 16, c.n_seq_max, c.output_all);

            const std::vector<std::string> errors = log.at(ZARN_LOG_LEVEL_ERROR);
            if (!c.error.empty()) {
                EXPECT_FALSE(ok);
                // Refusal must give exactly one error entry, and the size has to be asserted
                // before errors[0] is read.
                ASSERT_EQ(errors.size(), 1u);
                EXPECT_EQ(errors[0], c.error);
                // Goes on to the other allocator, not to the next case. A refused init leaves no
                // batch to inspect, but the reused allocator must still take the cases that
                // follow.
                continue;
            }
            ASSERT_TRUE(ok);
            EXPECT_TRUE(errors.empty());

            const vomba_batch & w = balloc->get_batch();
            // The caller may have passed null for these arrays; init has to supply them. They are
            // asserted non-null because the vectors below are built straight from the pointers.
            ASSERT_NE(w.pos, nullptr);
            ASSERT_NE(w.logits, nullptr);
            ASSERT_NE(w.seq_id, nullptr);
            ASSERT_NE(w.n_seq_id, nullptr);
            EXPECT_EQ(std::vector<vomba_pos>(w.pos, w.pos + w.n_tokens), c.want_pos);
            EXPECT_EQ(std::vector<int8_t>(w.logits, w.logits + w.n_tokens), c.want_out);

            uint32_t n_out = 0;
            for (int8_t o : c.want_out) {
                n_out += o != 0;
            }
            EXPECT_EQ(balloc->get_n_outputs(), n_out);
            // A batch without lists puts its tokens in sequence 0, with one id each, and the
            // completed table keeps the null entry after the last token.
            if (c.seq.empty()) {
                for (int32_t i = 0; i < w.n_tokens; ++i) {
                    EXPECT_EQ(w.n_seq_id[i], 1);
                    EXPECT_EQ(w.seq_id[i][0], 0);
                }
                EXPECT_EQ(w.seq_id[w.n_tokens], nullptr);
            }
            // Eight ids cover the largest n_seq_max among the accepted rows. For the fresh
            // allocator this compares it with itself; for the reused one, a range left from an
            // earlier case would differ here, since an unused sequence must read -1.
            for (vomba_seq_id s = 0; s < 8; ++s) {
                EXPECT_EQ(balloc->seq_pos_min(s), fresh.seq_pos_min(s)) << "sequence " << s;
                EXPECT_EQ(balloc->seq_pos_max(s), fresh.seq_pos_max(s)) << "sequence " << s;
            }
            // the micro-batch lists exactly the batch's sequences
            balloc->split_reset();
            // 64 is more than the tokens of any row, so the whole batch lands in one micro-batch.
            const vomba_ubatch u = balloc->split_simple(64);
            ASSERT_EQ(u.n_tokens, (uint32_t) w.n_tokens);
            for (uint32_t k = 0; k < u.n_seqs_unq; ++k) {
                // seq_idx is the inverse of seq_id_unq: looking up the k-th listed sequence must
                // lead back to k.
                EXPECT_EQ(u.seq_idx[u.seq_id_unq[k]], (int32_t) k);
                // A listed sequence has at least one token in the batch, so its lowest position
                // cannot be -1.
                EXPECT_GE(balloc->seq_pos_min(u.seq_id_unq[k]), 0);
            }
        }
    }
}

TEST(batch_allocr, output_override_keeps_caller_array) {
    batch_arrays a;
    a.token  = { 1, 2, 3 };
    // Two of the three tokens are unmarked while init is asked for all outputs, so the request
    // conflicts with the flags and must cause a warning, not a refusal.
    a.logits = { 0, 0, 1 };
    vomba_batch b = a.make();

    vomba_batch_allocr balloc(1);
    memory_batches_vocab();
    log_capture log;
    ASSERT_TRUE(balloc.init(b, memory_batches_vocab(), nullptr, 16, 1, true));

    const std::vector<std::string> warns = log.at(ZARN_LOG_LEVEL_WARN);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0], "init: embeddings required but some input tokens were not marked as outputs -> overriding\n");
    EXPECT_EQ(balloc.get_n_outputs(), 3u);
    EXPECT_EQ(std::vector<int8_t>(balloc.get_batch().logits, balloc.get_batch().logits + 3),
              (std::vector<int8_t>{ 1, 1, 1 }));
    // The override goes into flags held by the allocator; the caller's array must keep its old
    // values.
    EXPECT_EQ(a.logits, (std::vector<int8_t>{ 0, 0, 1 }));
}

TEST(batch_allocr, coupling_and_sequence_ranges) {
    batch_arrays a;
    a.token = { 1, 2 };
    a.pos   = { 7, 8 };
    // Token 0 belongs to both sequences, which couples them. Sequence 2 therefore spans 7 to 8,
    // while sequence 5 has the single position 7.
    a.seq   = { { 2, 5 }, { 2 } };
    vomba_batch b = a.make();

    vomba_batch_allocr balloc(1);
    ASSERT_TRUE(balloc.init(b, memory_batches_vocab(), nullptr, 16, 8, false));
    EXPECT_EQ(balloc.seq_pos_min(2), 7);
    EXPECT_EQ(balloc.seq_pos_max(2), 8);
    EXPECT_EQ(balloc.seq_pos_min(5), 7);
    EXPECT_EQ(balloc.seq_pos_max(5), 7);
    // Sequence 0 is below n_seq_max but has no token, so it reads -1.
    EXPECT_EQ(balloc.seq_pos_min(0), -1);
    // sequence 5 is coupled to 2: a sequential split is refused
    memory_batches_vocab();
    log_capture log;
    // The second argument asks for a sequential split. Refusal shows as a micro-batch with no
    // tokens plus one error, so callers have to look at n_tokens.
    vomba_ubatch u = balloc.split_equal(4, true, 0);
    EXPECT_EQ(u.n_tokens, 0u);
    const auto errors = log.at(ZARN_LOG_LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "split_equal: sequential split is not supported when there are coupled sequences in the input "
                         "batch (you may need to use the -kvu flag)\n");
}

struct mrope_case {
    const char * why;
    bool         embd;
    // Position of the first token; the second gets start + 1. The memory ends at 4, so the values
    // 3, 4 and 9 fall before, on and after that limit.
    vomba_pos    start;
    std::string  error;
};

// An allocator made with 4 positions per token follows a looser rule than Y = X + 1. Token ids
// need X < Y, so a jump from 4 to 9 passes; embeddings need only X <= Y, so they may start on 4
// itself.
TEST(batch_allocr, multi_position_models) {
    // Contains Y = 4, so it suits only the row that starts at 4; the row that starts at 3 writes
    // out its own text.
    const std::string head =
        "init: the tokens of sequence 0 in the input batch have inconsistent sequence positions:\n"
        " - the last position stored in the memory module of the context (i.e. the KV cache) for sequence 0 is X = 4\n"
        " - the tokens for sequence 0 in the input batch have a starting position of Y = 4\n";
    const mrope_case cases[] = {
        { "embeddings may start at the last position", true, 4, "" },
        { "token ids may not", false, 4, head + " for M-RoPE, it is required that the position satisfies: X < Y\n" },
        { "embeddings before the last position", true, 3,
          "init: the tokens of sequence 0 in the input batch have inconsistent sequence positions:\n"
          " - the last position stored in the memory module of the context (i.e. the KV cache) for sequence 0 is X = 4\n"
          " - the tokens for sequence 0 in the input batch have a starting position of Y = 3\n"
          " for M-RoPE, it is required that the position satisfies: X <= Y\n" },
        { "token ids after the last position, with a gap", false, 9, "" },
    };
    const uint32_t n_embd = 4;
    for (const mrope_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float>     embd(2 * n_embd, 0.5f);
        std::vector<vomba_token> tok = { 1, 2 };
        // Positions are stored plane by plane: token i of plane j is at pos[j * 2 + i]. A start of
        // 4 gives 4, 5 repeated four times.
        std::vector<vomba_pos> pos(4 * 2);
        for (int j = 0; j < 4; ++j) {
            pos[j * 2 + 0] = c.start;
            pos[j * 2 + 1] = c.start + 1;
        }
        // Sequence lists stay null, so both tokens belong to sequence 0, the one for which the
        // fake memory has a range.
        vomba_batch b = {};
        b.n_tokens = 2;
        if (c.embd) {
            b.embd = embd.data();
        } else {
            b.token = tok.data();
        }
        b.pos = pos.data();

        fake_memory mem;
        mem.ranges[0] = { 0, 4 };
        vomba_batch_allocr balloc(4);
        memory_batches_vocab();
    log_capture log;
        const bool ok = balloc.init(b, memory_batches_vocab(), &mem, n_embd, 1, false);
        const auto errors = log.at(ZARN_LOG_LEVEL_ERROR);
        if (c.error.empty()) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(errors.empty());
        } else {
            EXPECT_FALSE(ok);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], c.error);
        }
    }

    // embeddings without positions cannot be given several planes
    std::vector<float> embd(2 * n_embd, 0.5f);
    vomba_batch b = {};
    b.n_tokens = 2;
    b.embd     = embd.data();
    vomba_batch_allocr balloc(4);
    memory_batches_vocab();
    log_capture log;
    // Refused even with no memory to compare against: positions can be made up for token ids, but
    // not for embeddings with several planes.
    EXPECT_FALSE(balloc.init(b, memory_batches_vocab(), nullptr, n_embd, 1, false));
    const auto errors = log.at(ZARN_LOG_LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "init: a batch of embeddings for a model with 4 positions per token must give its positions\n");
}

TEST(batch_allocr, empty_batch_is_a_programming_error) {
    // The failed assertion aborts the process, so it runs in a child and the remaining tests can
    // go on.
    abort_result r = run_in_child([] {
        vomba_batch b = {};
        vomba_batch_allocr balloc(1);
        balloc.init(b, memory_batches_vocab(), nullptr, 16, 1, false);
    });
    EXPECT_TRUE(r.aborted);
    // The expected text has # in place of the source line number, so edits that move the assertion
    // do not break the test.
    EXPECT_EQ(strip_line(r.message), "src/vomba-batch:#: ZARN_ASSERT(batch.n_tokens > 0) failed");
}

//
// splits
//

enum split_kind { SPLIT_SIMPLE, SPLIT_EQUAL, SPLIT_SEQ };

struct want_ubatch {
    std::vector<int> tokens; // batch indices (the token ids equal them)
    // A simple split counts each token as its own sequence, so 4 tokens give 4. The other splits
    // count the sequence sets taken together.
    uint32_t         n_seqs;
};

// One batch, one way of cutting it, and the micro-batches expected in order. The empty micro-batch
// that ends the splitting is not listed.
struct split_case {
    const char *                           why;
    std::vector<std::vector<vomba_seq_id>> seq; // per token
    split_kind                             kind;
    uint32_t                               n_ubatch;
    // Used by split_equal only. Gathered sequence ids must then follow one another: with 0, 1 and
    // 3 present, 0 and 1 go together and 3 waits for the next micro-batch.
    bool                                   sequential;
    // Used by split_equal only. With 10 tokens, a limit of 8 and a tail of 3, taking 8 would leave
    // just 2, so 7 are taken and the last 3 stay together.
    uint32_t                               n_keep_tail;
    std::vector<want_ubatch>               want;
};

std::vector<std::vector<vomba_seq_id>> same_seq(int n, vomba_seq_id s) {
    return std::vector<std::vector<vomba_seq_id>>(n, { s });
}

// The first list is taken by value and extended, so b's tokens follow a's in batch order: five
// tokens of one sequence and three of another get indices 0 to 4 and 5 to 7.
std::vector<std::vector<vomba_seq_id>> concat(std::vector<std::vector<vomba_seq_id>> a,
                                              const std::vector<std::vector<vomba_seq_id>> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An equal split takes the same number from each set: for 5 and 3 tokens that is 3 each, { 0, 1,
// 2, 5, 6, 7 }, then the remaining { 3, 4 }. Sets that share a sequence cannot be side by side.
// With 3 and 4 tokens, a limit of 6 and a tail of 2, taking 3 + 3 would strand one token, so the
// second set goes back whole. A seq split moves only to equal or smaller sets: after { 0 } it
// skips { 0, 1 } and takes the next { 0 }.
const split_case k_split_cases[] = {
    { "simple: 10 tokens by 4", same_seq(10, 0), SPLIT_SIMPLE, 4, false, 0,
      { { { 0, 1, 2, 3 }, 4 }, { { 4, 5, 6, 7 }, 4 }, { { 8, 9 }, 2 } } },
    { "equal: 5 and 3 tokens of two sequences", concat(same_seq(5, 0), same_seq(3, 1)), SPLIT_EQUAL, 8, false, 0,
      { { { 0, 1, 2, 5, 6, 7 }, 2 }, { { 3, 4 }, 1 } } },
    { "equal: one token per micro-batch", { { 0 }, { 1 }, { 0 }, { 1 } }, SPLIT_EQUAL, 1, false, 0,
      { { { 0 }, 1 }, { { 1 }, 1 }, { { 2 }, 1 }, { { 3 }, 1 } } },
    { "equal: overlapping sets go apart", { { 0, 1 }, { 0, 1 }, { 0 }, { 0 } }, SPLIT_EQUAL, 8, false, 0,
      { { { 0, 1 }, 1 }, { { 2, 3 }, 1 } } },
    { "seq: shared tokens, then one sequence", { { 0, 1 }, { 0, 1 }, { 0 }, { 0 } }, SPLIT_SEQ, 8, false, 0,
      { { { 0, 1, 2, 3 }, 1 } } },
    { "seq: never back to a larger set", { { 0 }, { 0, 1 }, { 0 } }, SPLIT_SEQ, 8, false, 0,
      { { { 0, 2 }, 1 }, { { 1 }, 1 } } },
    { "seq: at most n_ubatch tokens", same_seq(5, 3), SPLIT_SEQ, 2, false, 0,
      { { { 0, 1 }, 1 }, { { 2, 3 }, 1 }, { { 4 }, 1 } } },
    { "equal: a short tail is kept together", same_seq(10, 0), SPLIT_EQUAL, 8, false, 3,
      { { { 0, 1, 2, 3, 4, 5, 6 }, 1 }, { { 7, 8, 9 }, 1 } } },
    { "equal: a tail that fits is taken whole", concat(same_seq(5, 0), same_seq(5, 1)), SPLIT_EQUAL, 8, false, 2,
      { { { 0, 1, 2, 3, 4 }, 1 }, { { 5, 6, 7, 8, 9 }, 1 } } },
    { "equal: the sets after a short tail go back", concat(same_seq(3, 0), same_seq(4, 1)), SPLIT_EQUAL, 6, false, 2,
      { { { 0, 1, 2 }, 1 }, { { 3, 4, 5, 6 }, 1 } } },
    { "equal sequential: a missing id ends the gathering", concat(concat(same_seq(2, 0), same_seq(2, 1)), same_seq(2, 3)),
      SPLIT_EQUAL, 8, true, 0, { { { 0, 1, 2, 3 }, 2 }, { { 4, 5 }, 1 } } },
};

TEST(batch_allocr, split_table) {
    for (const split_case & c : k_split_cases) {
        SCOPED_TRACE(c.why);
        batch_arrays a;
        a.token = iota_tokens((int) c.seq.size());
        a.seq   = c.seq;
        // Each token is marked as an output, so the output ids checked at the end cover the entire
        // batch.
        a.logits.assign(c.seq.size(), 1);
        vomba_batch b = a.make();

        vomba_batch_allocr balloc(1);
        ASSERT_TRUE(balloc.init(b, memory_batches_vocab(), nullptr, 16, 8, false));

        std::vector<int> placed;
        balloc.split_reset();
        // The loop has no bound of its own. It ends at the empty micro-batch, or at the assertion
        // on k if a split yields more than expected.
        for (size_t k = 0;; ++k) {
            vomba_ubatch u = c.kind == SPLIT_SIMPLE ? balloc.split_simple(c.n_ubatch)
                           : c.kind == SPLIT_EQUAL  ? balloc.split_equal(c.n_ubatch, c.sequential, c.n_keep_tail)
                                                    : balloc.split_seq(c.n_ubatch);
            if (u.n_tokens == 0) {
                // k is the number of non-empty micro-batches so far, so this catches a split that
                // stops too early.
                EXPECT_EQ(k, c.want.size()) << "micro-batches";
                EXPECT_EQ(u.data, nullptr);
                break;
            }
            ASSERT_LT(k, c.want.size());
            SCOPED_TRACE(testing::Message() << "micro-batch " << k);
            std::vector<int> got(u.token, u.token + u.n_tokens);
            EXPECT_EQ(got, c.want[k].tokens);
            EXPECT_EQ(u.n_seqs, c.want[k].n_seqs);
            // With 6 tokens in 2 sequences each has 3; in a simple split, where n_seqs equals
            // n_tokens, it is 1.
            EXPECT_EQ(u.n_seq_tokens, u.n_tokens / u.n_seqs);
            EXPECT_EQ(u.equal_seqs(), c.kind != SPLIT_SIMPLE);
            placed.insert(placed.end(), got.begin(), got.end());
        }
        // Splitting is complete only if no token was left out.
        EXPECT_EQ(balloc.get_n_used(), balloc.get_n_tokens());
        // every output token, in placement order
        std::vector<int> out(balloc.get_out_ids().begin(), balloc.get_out_ids().end());
        // Placement order can differ from batch order: the 5 and 3 token case gives 0, 1, 2, 5, 6,
        // 7, 3, 4. Reading outputs back by batch index depends on this mapping.
        EXPECT_EQ(out, placed);
    }
}

TEST(batch_allocr, ubatch_fields) {
    batch_arrays a;
    a.token  = { 10, 11, 12 };
    a.pos    = { 4, 5, 6 };
    // The middle token is in both sequences, so sequence 3 covers positions 4 and 5, and sequence
    // 1 covers 5 and 6; both are continuous.
    a.seq    = { { 3 }, { 1, 3 }, { 1 } };
    a.logits = { 0, 1, 0 };
    vomba_batch b = a.make();

    vomba_batch_allocr balloc(4);
    ASSERT_TRUE(balloc.init(b, memory_batches_vocab(), nullptr, 16, 4, false));
    // No split_reset is called here: a successful init already leaves the allocator ready to split
    // from the first token.
    vomba_ubatch u = balloc.split_simple(8);
    ASSERT_EQ(u.n_tokens, 3u);
    EXPECT_EQ(u.n_seqs_unq, 2u);
    // The unique ids come out in ascending order, although sequence 3 appears first in the batch.
    EXPECT_EQ(std::vector<vomba_seq_id>(u.seq_id_unq, u.seq_id_unq + 2), (std::vector<vomba_seq_id>{ 1, 3 }));
    // -1 means that the sequence has no token in this micro-batch; sequences 1 and 3 map to their
    // places 0 and 1 in the list above.
    EXPECT_EQ(u.seq_idx[0], -1);
    EXPECT_EQ(u.seq_idx[1], 0);
    EXPECT_EQ(u.seq_idx[3], 1);
    EXPECT_EQ(u.n_pos, 4u);
    // a token batch repeats its position in every plane
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(std::vector<vomba_pos>(u.pos + j * 3, u.pos + j * 3 + 3), (std::vector<vomba_pos>{ 4, 5, 6 }));
    }
    EXPECT_EQ(u.n_seq_id[1], 2);
    EXPECT_EQ(u.seq_id[1][0], 1);
    EXPECT_EQ(u.seq_id[1][1], 3);
    EXPECT_EQ(u.embd, nullptr);
    EXPECT_EQ(std::vector<int8_t>(u.output, u.output + 3), (std::vector<int8_t>{ 0, 1, 0 }));

    // the micro-batch owns its data: it survives the next batch
    vomba_ubatch copy = u;
    batch_arrays a2;
    a2.token = { 1 };
    vomba_batch b2 = a2.make();
    // This init replaces the allocator's batch with a single token. Pointers into the allocator's
    // own arrays would no longer show the three-token data read below.
    ASSERT_TRUE(balloc.init(b2, memory_batches_vocab(), nullptr, 16, 4, false));
    EXPECT_EQ(copy.token[2], 12);
    EXPECT_EQ(copy.seq_id[1][1], 3);
}

TEST(batch_allocr, embedding_planes) {
    const uint32_t n_embd = 3;
    std::vector<float> embd = { 0, 1, 2, 10, 11, 12 };
    // two tokens, four planes
    std::vector<vomba_pos> pos = { 1, 2, 11, 12, 21, 22, 31, 32 };
    vomba_batch b = {};
    b.n_tokens = 2;
    b.embd     = embd.data();
    b.pos      = pos.data();

    vomba_batch_allocr balloc(4);
    ASSERT_TRUE(balloc.init(b, memory_batches_vocab(), nullptr, n_embd, 1, false));
    balloc.split_reset();
    vomba_ubatch u0 = balloc.split_simple(1);
    vomba_ubatch u1 = balloc.split_simple(1);
    EXPECT_EQ(u1.token, nullptr);
    EXPECT_EQ(std::vector<float>(u1.embd, u1.embd + 3), (std::vector<float>{ 10, 11, 12 }));
    // Cutting the batch changes the stride: the planes were 2 apart in the input and are 1 apart
    // in a one-token micro-batch, so positions must be gathered plane by plane, not copied as one
    // block.
    EXPECT_EQ(std::vector<vomba_pos>(u1.pos, u1.pos + 4), (std::vector<vomba_pos>{ 2, 12, 22, 32 }));
    // Checked after the second split, which must not have overwritten the first micro-batch.
    EXPECT_EQ(std::vector<vomba_pos>(u0.pos, u0.pos + 4), (std::vector<vomba_pos>{ 1, 11, 21, 31 }));

    // tokens beside their hidden-state rows give one plane only, which every plane repeats
    std::vector<vomba_token> tok = { 7, 8 };
    std::vector<vomba_pos> pos1 = { 5, 6 };
    // Copies the pointers, so bt still has the embedding rows of b; only the tokens and positions
    // are then set differently.
    vomba_batch bt = b;
    bt.token = tok.data();
    // Just two values for two tokens. With token ids present, init must read one plane only;
    // reading four would run past the end of pos1.
    bt.pos   = pos1.data();
    ASSERT_TRUE(balloc.init(bt, memory_batches_vocab(), nullptr, n_embd, 1, false));
    balloc.split_reset();
    vomba_ubatch ut = balloc.split_simple(2);
    ASSERT_EQ(ut.n_tokens, 2u);
    EXPECT_EQ(std::vector<float>(ut.embd, ut.embd + 6), embd);
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(std::vector<vomba_pos>(ut.pos + j * 2, ut.pos + j * 2 + 2), pos1) << "plane " << j;
    }
}

TEST(batch_allocr, ubatch_reserve) {
    vomba_batch_allocr balloc(1);
    // Needs no init. The arguments are tokens per sequence and number of sequences, so 4 and 2
    // give 8 tokens.
    vomba_ubatch u = balloc.ubatch_reserve(4, 2);
    EXPECT_EQ(u.n_tokens, 8u);
    EXPECT_EQ(u.n_seq_tokens, 4u);
    EXPECT_EQ(u.n_seqs, 2u);
    EXPECT_EQ(u.n_seqs_unq, 2u);
    EXPECT_TRUE(u.equal_seqs());
    EXPECT_EQ(std::vector<vomba_seq_id>(u.seq_id_unq, u.seq_id_unq + 2), (std::vector<vomba_seq_id>{ 0, 1 }));
    EXPECT_EQ(u.seq_idx[0], 0);
    EXPECT_EQ(u.seq_idx[1], 1);
    EXPECT_EQ(u.seq_idx[2], -1);
    EXPECT_NE(u.token, nullptr);
    EXPECT_EQ(u.embd, nullptr);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(u.token[i], 0);
        EXPECT_EQ(u.pos[i], 0);
        EXPECT_EQ(u.n_seq_id[i], 0);
        // The tokens carry no sequence lists, only null pointers with a count of 0, so code that
        // gets a reserved micro-batch must not follow seq_id[i].
        EXPECT_EQ(u.seq_id[i], nullptr);
        EXPECT_EQ(u.output[i], 0);
    }
    // Reserving leaves the allocator's own batch empty.
    EXPECT_EQ(balloc.get_n_tokens(), 0u);
}

TEST(batch_allocr, debug_printout) {
    // The variable is set only around the constructor, so the debug level must be picked up there.
    // Unsetting it right after keeps allocators of later tests quiet.
    setenv("VOMBA_BATCH_DEBUG", "1", 1);
    vomba_batch_allocr balloc(1);
    unsetenv("VOMBA_BATCH_DEBUG");

    batch_arrays a;
    a.token = { 65, 66 };
    a.pos   = { 0, 1 };
    a.seq   = { { 0, 2 }, { 0 } };
    vomba_batch b = a.make();

    memory_batches_vocab();
    log_capture log;
    ASSERT_TRUE(balloc.init(b, memory_batches_vocab(), nullptr, 16, 4, false));
    const auto lines = log.at(ZARN_LOG_LEVEL_DEBUG);
    // Looks for an exact line anywhere in the debug output, so neither the order of lines nor
    // extra lines matter.
    auto has = [&](const std::string & l) {
        for (const auto & x : lines) {
            if (x == l) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(has("init: input batch info:\n"));
    EXPECT_TRUE(has("ubatch_print:   n_seqs_unq   = 2\n"));
    EXPECT_TRUE(has("ubatch_print:   seq_id_unq = [ 0 2 ]\n"));
    // One character per possible sequence, 256 in all: sequence 0 has index 0, sequence 1 is
    // absent and shows a dot, sequence 2 has index 1, and 253 dots follow.
    EXPECT_TRUE(has("ubatch_print:   seq_idx    = [0.1" + std::string(253, '.') + "]\n"));
    // The ids are printed in columns, with a dot for a sequence the token lacks: { 0, 2 } reads
    // 0.2 and { 0 } reads 0.. in the next line.
    EXPECT_TRUE(has("ubatch_print:     0: id =     65 (               A), pos =    0, n_seq_id =  2, seq_id = [0.2], output = 0\n"));
    EXPECT_TRUE(has("ubatch_print:     1: id =     66 (               B), pos =    1, n_seq_id =  1, seq_id = [0..], output = 1\n"));
    EXPECT_TRUE(has("init:     0: pos = [   0,    1], cpl = -\n"));
    // The coupling from token 0 is listed under the higher id: sequence 2 names 0, while sequence
    // 0 shows a dash.
    EXPECT_TRUE(has("init:     2: pos = [   0,    0], cpl = 0 \n"));
}

TEST(batch_public, init_and_free) {
    // An embedding size of 0 selects token ids; a non-zero size, as in the second batch below,
    // allocates embeddings and leaves token null.
    vomba_batch b = vomba_batch_init(4, 0, 3);
    ASSERT_NE(b.token, nullptr);
    EXPECT_EQ(b.embd, nullptr);
    EXPECT_EQ(b.n_tokens, 0);
    ASSERT_NE(b.seq_id, nullptr);
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(b.seq_id[i], nullptr);
        // Index 2 is the last of the 3 slots per token, so the write touches the end of the
        // allocation.
        b.seq_id[i][2] = 1; // room for n_seq_max ids
    }
    EXPECT_EQ(b.seq_id[4], nullptr);
    vomba_batch_free(b);

    vomba_batch e = vomba_batch_init(2, 8, 1);
    EXPECT_EQ(e.token, nullptr);
    ASSERT_NE(e.embd, nullptr);
    // 2 tokens of 8 floats make 16, so 15 is the last valid index.
    e.embd[15] = 1.0f;
    vomba_batch_free(e);

    vomba_token t[2] = { 5, 6 };
    // The batch borrows the caller's array and leaves the other arrays null for init to complete.
    // It is not passed to vomba_batch_free, since t lives on the stack.
    vomba_batch g = vomba_batch_get_one(t, 2);
    EXPECT_EQ(g.n_tokens, 2);
    EXPECT_EQ(g.token, t);
    EXPECT_EQ(g.pos, nullptr);
    EXPECT_EQ(g.seq_id, nullptr);
    EXPECT_EQ(g.logits, nullptr);
}

} // namespace
