// Hostile input at the context's plain functions: batches for decode and encode, sequence-memory calls,
// context parameters, output queries and crafted model files. Each row runs in a bounded child and expects
// the documented error value (or a sound result), never a stop, a hang or gigabytes of memory.

#include "fixtures/context-fixture.h"
#include "fixtures/hostile.h"
#include "vomba.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// One check: row returns true when the calls behaved as expected, and why names the input for the
// failure trace. The body runs in a child, so it builds its own context and reports only through
// its return value.
struct hostile_row {
    std::function<bool()> row;
    const char *          why;
};

// EXPECT rather than ASSERT, so one failing row is reported under its own trace and the later rows
// still run.
void run_rows(const std::vector<hostile_row> & rows) {
    for (const hostile_row & r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(run_bounded(r.row), "ok");
    }
}

// A fresh context over the shared model; two sequences in separate streams.
context_ptr fresh(uint32_t n_seq_max = 2) {
    // 256 is the context size and n_seq_max the number of sequences, so by default only ids 0 and
    // 1 are valid.
    return context_ptr(vomba_init_from_model(shared_model().model, test_params(256, n_seq_max)));
}

// True only when decode returns 0. Rows that negate it therefore accept any non-zero result, while
// rows that need one exact error value call vomba_decode themselves.
bool decode_tokens(vomba_context * ctx, const std::vector<batch_token> & tokens) {
    test_batch b(tokens);
    return vomba_decode(ctx, b.batch) == 0;
}

TEST(hostile_context, memory_calls) {
    // The result is not used here: the call is made in the parent before the first child starts,
    // and the rows reach the same function again through fresh().
    shared_model();
    std::vector<hostile_row> rows;
    // Valid ids are 0 and 1, so 2 is the first one past the end; 7 and 255 lie further out.
    for (vomba_seq_id id : { 2, 7, 255 }) {
        // id is captured by value because the row is stored and runs only in run_rows, after this
        // loop variable is gone.
        rows.push_back({ [id] {
                             context_ptr    ctx = fresh();
                             vomba_memory_t mem = vomba_get_memory(ctx.get());
                             if (!decode_tokens(ctx.get(), seq_tokens({ 1, 2, 3 }))) return false;
                             // Sequence 0 holds three tokens, so the copy has real cells to work
                             // on. This call and the next three have their outcome checked only
                             // through the queries below and by the child reaching them.
                             vomba_memory_seq_cp(mem, 0, id, -1, -1);
                             vomba_memory_seq_add(mem, id, -1, -1, 5);
                             vomba_memory_seq_div(mem, id, -1, -1, 2);
                             vomba_memory_seq_keep(mem, id);
                             // The removal must report false and both position queries must give
                             // -1, their value for a sequence with no cells. A copy that had taken
                             // effect would show position 2 as the maximum instead.
                             return !vomba_memory_seq_rm(mem, id, -1, -1) && vomba_memory_seq_pos_max(mem, id) == -1 &&
                                    vomba_memory_seq_pos_min(mem, id) == -1;
                         },
                         id == 2 ? "sequence id just past n_seq_max" : id == 7 ? "sequence id between n_seq_max and 255"
                                                                              : "sequence id 255" });
    }
    rows.push_back({ [] {
                         context_ptr    ctx = fresh();
                         vomba_memory_t mem = vomba_get_memory(ctx.get());
                         if (!decode_tokens(ctx.get(), seq_tokens({ 1, 2, 3 }))) return false;
                         // The cells sit at positions 0, 1 and 2. Adding INT32_MAX already
                         // overflows at position 1, so the whole shift must be refused and the
                         // maximum must still be 2.
                         vomba_memory_seq_add(mem, 0, -1, -1, INT32_MAX);
                         if (vomba_memory_seq_pos_max(mem, 0) != 2) return false;
                         vomba_token t = 4;
                         // The one-token batch carries no positions, so its position follows from
                         // what the memory holds: 2 + 1 = 3. This shows the sequence can still be
                         // continued after the refused shift.
                         return vomba_decode(ctx.get(), vomba_batch_get_one(&t, 1)) == 0 &&
                                vomba_memory_seq_pos_max(mem, 0) == 3;
                     },
                     "seq_add with delta INT32_MAX is refused, the positions kept" });
    rows.push_back({ [] {
                         context_ptr    ctx = fresh();
                         vomba_memory_t mem = vomba_get_memory(ctx.get());
                         if (!decode_tokens(ctx.get(), seq_tokens({ 1, 2, 3 }))) return false;
                         // The range starts at 1, so position 0 stays put. Positions 1 and 2 plus
                         // INT32_MIN are negative without overflowing, and those cells are
                         // dropped, which leaves 0 as the maximum.
                         vomba_memory_seq_add(mem, 0, 1, -1, INT32_MIN);
                         return vomba_memory_seq_pos_max(mem, 0) == 0;
                     },
                     "seq_add with delta INT32_MIN drops the moved cells" });
    rows.push_back({ [] {
                         context_ptr ctx = fresh();
                         // No position could follow INT32_MAX in an int32_t, so it is not accepted
                         // as a token position.
                         return !decode_tokens(ctx.get(), seq_tokens({ 1 }, INT32_MAX));
                     },
                     "a token at position INT32_MAX is refused" });
    rows.push_back({ [] {
                         context_ptr ctx = fresh();
                         // INT32_MAX - 1 is still accepted. The batch below has no positions, so
                         // its token would land on INT32_MAX, the value the row above shows
                         // refused, and here the result must be exactly -1.
                         if (!decode_tokens(ctx.get(), seq_tokens({ 1 }, INT32_MAX - 1))) return false;
                         vomba_token t = 2;
                         return vomba_decode(ctx.get(), vomba_batch_get_one(&t, 1)) == -1;
                     },
                     "a batch without positions after the largest position is refused" });
    run_rows(rows);
}

TEST(hostile_context, decode_and_encode) {
    shared_model();
    const std::vector<hostile_row> rows = {
        { [] {
              // The zeroed batch leaves the token and embedding pointers null while n_tokens
              // claims 3 entries, so neither call may read the arrays on the strength of the
              // count.
              context_ptr ctx   = fresh();
              vomba_batch batch = {};
              batch.n_tokens    = 3;
              return vomba_decode(ctx.get(), batch) == -1 && vomba_encode(ctx.get(), batch) == -1;
          },
          "a batch with neither tokens nor embeddings" },
        { [] {
              context_ptr ctx = fresh();
              test_batch  b(seq_tokens({ 1, 2, 3 }));
              // Only the middle of three entries is null; looking at the first or last entry alone
              // would not find it.
              b.batch.seq_id[1] = nullptr;
              return vomba_decode(ctx.get(), b.batch) == -1;
          },
          "a batch whose seq_id[1] is null" },
        { [] {
              // The token itself is valid, so the count is the only reason for the refusal.
              context_ptr ctx = fresh();
              vomba_token t   = 1;
              return vomba_decode(ctx.get(), vomba_batch_get_one(&t, 0)) == -1 &&
                     vomba_decode(ctx.get(), vomba_batch_get_one(&t, -4)) == -1;
          },
          "zero and negative token counts" },
        { [] {
              context_ptr ctx   = fresh();
              // The first id is valid and the bad ones follow, one too large and one negative, so
              // both bounds must be checked for every token and not just the first.
              vomba_token bad[] = { 1, 100000, -3 };
              return vomba_decode(ctx.get(), vomba_batch_get_one(bad, 3)) == -1;
          },
          "token ids outside the vocabulary" },
        { [] {
              context_ptr ctx = fresh();
              vomba_token t[] = { 1, 2 };
              return vomba_encode(ctx.get(), vomba_batch_get_one(t, 2)) == -1;
          },
          "encode on a decoder-only model" },
        { [] {
              context_ptr ctx = fresh();
              // A successful decode comes first, so the null results below are due to the layer
              // index and not to a context that has never run.
              if (!decode_tokens(ctx.get(), seq_tokens({ 1, 2 }))) return false;
              return vomba_get_embeddings_layer_inp(ctx.get(), 1000) == nullptr &&
                     vomba_get_embeddings_layer_inp(ctx.get(), -1) == nullptr &&
                     vomba_get_embeddings_layer_inp(ctx.get(), INT32_MAX) == nullptr;
          },
          "layer input states of layers out of range" },
        { [] {
              context_ptr ctx = fresh();
              // The last call is the control: 4, 1, 1 must succeed on the same context after five
              // refusals, so null is not simply the answer to everything and the refusals leave
              // the context usable.
              return vomba_graph_reserve(ctx.get(), 0, 0, 0) == nullptr &&
                     vomba_graph_reserve(ctx.get(), 4, 0, 1) == nullptr &&
                     vomba_graph_reserve(ctx.get(), 4, 1, 0) == nullptr &&
                     vomba_graph_reserve(ctx.get(), 4, 1, 5) == nullptr &&
                     vomba_graph_reserve(ctx.get(), UINT32_MAX, 1, 1) == nullptr &&
                     vomba_graph_reserve(ctx.get(), 4, 1, 1) != nullptr;
          },
          "graph reservation with zeros and shapes past the limits" },
        { [] {
              context_ptr ctx = fresh();
              if (!decode_tokens(ctx.get(), seq_tokens({ 1, 2 }))) return false;
              vomba_sampler * s = vomba_sampler_init_greedy();
              // Only two tokens were decoded, so index 5 is past any output. INT32_MIN has no
              // positive counterpart in int32_t, so code that negates a negative index would
              // overflow on it. The result is kept in ok so the sampler can be freed before
              // returning.
              const bool ok = vomba_sampler_sample(s, ctx.get(), 5) == VOMBA_TOKEN_NULL &&
                              vomba_sampler_sample(s, ctx.get(), INT32_MIN) == VOMBA_TOKEN_NULL;
              vomba_sampler_free(s);
              return ok;
          },
          "sampling an output index out of range" },
    };
    run_rows(rows);
}

TEST(hostile_context, creation_parameters) {
    shared_model();
    // set changes one field of otherwise valid parameters, so a refused context can be put down to
    // that field.
    struct param_case {
        std::function<void(vomba_context_params &)> set;
        const char *                                why;
    };
    // hostile_set_enum stores numbers that are not enumerators. I32 and I8 are assigned directly
    // because they are real tensor types, just not accepted for the cache.
    const param_case cases[] = {
        { [](vomba_context_params & p) { hostile_set_enum(p.type_k, 1000); }, "type_k = 1000" },
        { [](vomba_context_params & p) { hostile_set_enum(p.type_k, -1); }, "type_k = -1" },
        { [](vomba_context_params & p) { p.type_k = ZARN_TYPE_I32; }, "type_k = I32" },
        { [](vomba_context_params & p) { p.type_v = ZARN_TYPE_I8; }, "type_v = I8" },
        { [](vomba_context_params & p) { hostile_set_enum(p.type_k, 4); }, "type_k a retired type number" },
        { [](vomba_context_params & p) { hostile_set_enum(p.flash_attn_type, 7); }, "flash attention 7" },
        { [](vomba_context_params & p) { hostile_set_enum(p.pooling_type, 99); }, "pooling type 99" },
        { [](vomba_context_params & p) { hostile_set_enum(p.pooling_type, -2); }, "pooling type -2" },
        { [](vomba_context_params & p) { hostile_set_enum(p.attention_type, 5); }, "attention type 5" },
        { [](vomba_context_params & p) { hostile_set_enum(p.rope_scaling_type, 42); }, "rope scaling 42" },
        { [](vomba_context_params & p) { hostile_set_enum(p.ctx_type, 9); }, "context type 9" },
        { [](vomba_context_params & p) { p.n_ctx = UINT32_MAX; }, "a context whose cache cannot fit" },
    };
    for (const param_case & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(run_bounded([&] {
                      vomba_context_params p = test_params(256, 1);
                      c.set(p);
                      // The temporary context_ptr owns whatever comes back, so a context created
                      // against expectation is released before the row reports failure.
                      return context_ptr(vomba_init_from_model(shared_model().model, p)) == nullptr;
                  }),
                  "ok");
    }
}

// Set by the log callback in loads_or_refuses, which is a plain function pointer and cannot
// capture a local. It only ever goes from false to true, and it is set inside the child that runs
// the row.
bool g_saw_bounded_ctx = false;

#ifndef HOSTILE_NO_MEMORY_LIMIT
// Headroom of 256 MiB (268435456 bytes) of address space, on top of what the process has already
// mapped when the limit is set.
constexpr size_t HOSTILE_BOUNDED_CONTEXT_ROOM = size_t(256) << 20;
#endif

// A crafted file: loading it fails with a message, or it loads and its first decode works or fails cleanly.
// bounded: the default context of the file is too large to fit and must have been cut down.
bool loads_or_refuses(const tiny_model & m, bool must_refuse, bool bounded) {
    // The process id in the name keeps children and parallel test runs from writing to the same
    // file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("vomba-hostile-" + std::to_string(getpid()) + ".vorf"))
                                 .string();
    if (!m.write(path)) {
        return false;
    }
    vomba_model * model = vomba_model_load_from_file(path.c_str(), vomba_model_default_params());
    // Removed straight after the load and before the null check, so a refused file is cleaned up
    // as well.
    std::filesystem::remove(path);
    if (model == nullptr) {
        return true;
    }
    // A model that loads although must_refuse is set starts with ok false. Later steps only
    // combine with &&, so nothing can turn it back to true, yet the rest still runs and is freed.
    bool ok = !must_refuse;
#ifdef HOSTILE_NO_MEMORY_LIMIT
    // The caller sets bounded only for rows that need not be refused, so ok is true here and a
    // successful load passes.
    if (bounded) {
        // half the free memory would really be taken under the sanitizers: the load is what this run checks
        vomba_model_free(model);
        return ok;
    }
#else
    if (bounded) {
        // what fits is bounded by the address space too: a tight limit keeps this row small and quick
        unsigned long long pages = 0;
        // The first field of statm is the total mapped size in pages. For example, 50000 pages of
        // 4096 bytes are 204800000 bytes, and the room above brings the limit to 473235456.
        if (FILE * f = fopen("/proc/self/statm", "r")) {
            pages = fscanf(f, "%llu", &pages) == 1 ? pages : 0;
            fclose(f);
        }
        const rlim_t as  = (rlim_t) pages * (rlim_t) sysconf(_SC_PAGE_SIZE) + HOSTILE_BOUNDED_CONTEXT_ROOM;
        const rlimit lim = { as, as };
        // Set after the load, so the model's own mappings are counted in pages, and before the
        // context is created, so the room is what the cache has to fit in. Lowering the hard limit
        // too is acceptable because it ends with the child.
        setrlimit(RLIMIT_AS, &lim);
    }
#endif
    // Installed after the load, so only messages from context creation onwards count. The flag is
    // sticky: later messages without the phrase do not clear it.
    vomba_log_set([](zarn_log_level, const char * text, void *) {
        g_saw_bounded_ctx = g_saw_bounded_ctx || std::string(text).find("free memory") != std::string::npos;
    }, nullptr);
    vomba_context_params p = test_params(0, 1); // the model's own context size
    p.n_batch = p.n_ubatch = 64;
    vomba_context * ctx = vomba_init_from_model(model, p);
    if (ctx != nullptr) {
        // A null context is also accepted, since it skips this block. One that exists must be
        // smaller than 2^31, the trained size in the bounded row, so a context left at full size
        // fails.
        ok = ok && vomba_n_ctx(ctx) < (1u << 31);
        vomba_token t[] = { 1, 2, 3 };
        const int32_t ret = vomba_decode(ctx, vomba_batch_get_one(t, 3));
        // Success and negative error values pass; a positive return value fails the row.
        ok = ok && (ret == 0 || ret < 0);
        vomba_free(ctx);
    }
    vomba_model_free(model);
    // The log message is required only for the bounded row, even when no context was created.
    // Other rows depend on ok alone.
    return ok && (!bounded || g_saw_bounded_ctx);
}

TEST(hostile_context, crafted_model_files) {
    // set changes the spec before the model is built, and edit, which may be null, changes the
    // finished tiny_model before it is written.
    struct file_case {
        std::function<void(tiny_model_spec &)> set;
        std::function<void(tiny_model &)>      edit;
        bool                                   refused;
        const char *                           why;
    };
    // The first row gives 24 / 8 = 3 values per head; rotary encoding turns values in pairs, so an
    // odd size cannot work. The second sets as many heads as embedding values, which leaves 1 per
    // head.
    const file_case cases[] = {
        { [](tiny_model_spec & s) { s.n_embd = 24; s.n_head = 8; s.n_head_kv = 4; }, nullptr, true,
          "an odd head size (3)" },
        { [](tiny_model_spec & s) { s.n_head = s.n_embd; s.n_head_kv = s.n_embd; }, nullptr, true, "head size 1" },
        { [](tiny_model_spec & s) { s.n_ff = 0; }, nullptr, true, "a feed-forward width of 0" },
        { [](tiny_model_spec & s) { s.n_embd = 0; }, nullptr, true, "an embedding width of 0" },
        { [](tiny_model_spec & s) { s.rms_eps = NAN; }, nullptr, true, "an RMS epsilon that is NaN" },
        { [](tiny_model_spec & s) { s.rms_eps = -1.0f; }, nullptr, true, "a negative RMS epsilon" },
        { [](tiny_model_spec & s) { s.rms_eps = INFINITY; }, nullptr, true, "an infinite RMS epsilon" },
        { [](tiny_model_spec & s) { s.skip = [](const std::string & n) { return n == "blk.0.ffn_up.weight"; }; },
          [](tiny_model & m) {
              // The spec leaves out the ordinary weight of this name, so the I32 tensor takes its
              // place instead of duplicating it. Name and shape stay right and the data has 4
              // bytes per element, which leaves the type as the only thing wrong.
              const auto & sp = m.spec();
              m.add_tensor("blk.0.ffn_up.weight", ZARN_TYPE_I32, { (int64_t) sp.n_embd, (int64_t) sp.n_ff },
                           std::vector<uint8_t>((size_t) sp.n_embd * sp.n_ff * 4, 0));
          },
          true, "a weight stored as I32" },
        { [](tiny_model_spec & s) { s.n_ctx = 1u << 31; }, nullptr, false,
          "a trained context of 2^31 with the default context size" },
    };
    for (const file_case & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(run_bounded([&] {
                      tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32);
                      c.set(spec);
                      tiny_model m(spec);
                      if (c.edit) {
                          c.edit(m);
                      }
                      // bounded is derived from the spec: only the row with n_ctx = 2^31 is both
                      // allowed to load and above 2^30.
                      return loads_or_refuses(m, c.refused, !c.refused && spec.n_ctx > (1u << 30));
                  }),
                  "ok");
    }
}

TEST(hostile_context, model_parameters) {
    struct param_case {
        std::function<void(vomba_model_params &, std::vector<vomba_model_kv_override> &)> set;
        const char *                                                                      why;
    };
    const param_case cases[] = {
        { [](vomba_model_params & p, auto &) { hostile_set_enum(p.load_mode, 17); }, "load mode 17" },
        { [](vomba_model_params & p, auto &) { hostile_set_enum(p.split_mode, -3); }, "split mode -3" },
        { [](vomba_model_params &, std::vector<vomba_model_kv_override> & o) {
              // The key is an ordinary one, so only the tag is invalid. Inserting at the front
              // keeps the zeroed element last, where it ends the list, which is handed over as a
              // bare pointer without a count.
              vomba_model_kv_override bad = {};
              hostile_set_enum(bad.tag, 77);
              snprintf(bad.key, sizeof(bad.key), "%s", "vomba.context_length");
              o.insert(o.begin(), bad);
          },
          "a metadata override with type tag 77" },
    };
    const tiny_model m(tiny_model_spec_reference(ZARN_TYPE_F32));
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("vomba-hostile-params-" + std::to_string(getpid()) + ".vorf"))
                                 .string();
    // One file serves all rows, so a failed write ends the test here; otherwise each load would
    // return null for lack of a file and the rows would pass for the wrong reason.
    ASSERT_TRUE(m.write(path));
    for (const param_case & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(run_bounded([&] {
                      vomba_model_params                   p = vomba_model_default_params();
                      std::vector<vomba_model_kv_override> overrides(1);
                      c.set(p, overrides);
                      // The pointer is taken only after set has run, because an insert may move
                      // the vector's storage.
                      p.kv_overrides      = overrides.data();
                      vomba_model * model = vomba_model_load_from_file(path.c_str(), p);
                      vomba_model_free(model);
                      return model == nullptr;
                  }),
                  "ok");
    }
    // The file stays until the last child has finished, since each one loads it from this path.
    std::filesystem::remove(path);
}

} // namespace
