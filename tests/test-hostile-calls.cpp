// Hostile sizes at the engine's plain functions that allocate for the caller: each row runs in a bounded child
// and expects the documented refusal, never gigabytes of memory or a wrapped length.

#include "fixtures/hostile.h"
#include "vomba.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <functional>

namespace {

long peak_resident_kib() {
    rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

bool batch_is_empty(const vomba_batch & b) {
    return !b.token && !b.embd && !b.pos && !b.n_seq_id && !b.seq_id && !b.logits && b.n_tokens == 0;
}

TEST(hostile_calls, batch_sizes) {
    struct size_case {
        int32_t      n_tokens, embd, n_seq;
        bool         refused;
        const char * why;
    };
    const size_case cases[] = {
        { 1 << 30, 1 << 20, 1 << 20, true, "the products overflow 64 bits" },
        { INT32_MAX, INT32_MAX, INT32_MAX, true, "every size at its largest" },
        { 1, INT32_MAX, 1, true, "one token whose embedding row alone is past the bound" },
        { 1, 0, INT32_MAX, true, "one token whose sequence-id list alone is past the bound" },
        { 2048, 1 << 20, 1, true, "embedding rows of 8 GiB together, just past the bound" },
        { 1 << 28, 0, 1, true, "token ids only, but one small list per token: the lists' own cost counts" },
        { 512, 64, 4, false, "an ordinary batch gets every array" },
        { 0, 0, 0, false, "an empty batch" },
    };
    for (const size_case & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(run_bounded([&] {
                      vomba_batch b  = vomba_batch_init(c.n_tokens, c.embd, c.n_seq);
                      const bool  ok = c.refused ? batch_is_empty(b)
                                                 : (c.embd > 0 ? b.embd && !b.token : b.token && !b.embd) && b.pos &&
                                                       b.n_seq_id && b.seq_id && b.seq_id[c.n_tokens] == nullptr &&
                                                       b.logits;
                      vomba_batch_free(b);
                      return ok;
                  }),
                  "ok");
    }
}

TEST(hostile_calls, chat_template_lengths) {
    // two messages of 1.1 GiB format to more than INT32_MAX bytes: refused before formatting (the peak resident
    // size does not grow by the gigabytes a formatted copy takes), nothing copied
    EXPECT_EQ(run_bounded([] {
                  const hostile_long_text big((size_t(11) << 30) / 10);
                  if (!big.text() || strlen(big.text()) != (size_t(11) << 30) / 10) return false;
                  const long before = peak_resident_kib();
                  const vomba_chat_message chat[] = { { "user", big.text() }, { "assistant", big.text() } };
                  char buf[8] = "keep";
                  return vomba_chat_apply_template("chatml", chat, 2, true, buf, (int32_t) sizeof(buf)) == -1 &&
                         std::string(buf) == "keep" && peak_resident_kib() - before < (256 << 10);
              }),
              "ok");
    // the same call with short messages formats them
    EXPECT_EQ(run_bounded([] {
                  const vomba_chat_message chat[] = { { "user", "hi" }, { "assistant", "ho" } };
                  char buf[128] = {};
                  const int32_t n = vomba_chat_apply_template("chatml", chat, 2, false, buf, (int32_t) sizeof(buf));
                  return n > 0 && n < (int32_t) sizeof(buf) && std::string(buf).find("hi") != std::string::npos;
              }),
              "ok");
}

} // namespace
