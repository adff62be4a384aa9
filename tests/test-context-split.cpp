// The tensor-parallel split mode: the tiny reference model spread over two CPU members of a meta
// device decodes to the logits of the same model on one device, and the load and context refuse
// what the mode cannot run.

#include "fixtures/context-fixture.h"

#include "zarn-backend-meta.h"
#include "zarn-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Twelve tokens, all below the vocabulary size of 256; the steps that follow the prompt start at
// position 12.
const std::vector<int32_t> k_prompt = { 1, 17, 200, 3, 99, 255, 0, 42, 7, 128, 64, 5 };
constexpr int32_t k_n_vocab = 256;

zarn_backend_dev_t cpu_dev() {
    return zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU);
}

// Split mode 3 over the CPU device given twice, with the given split weights (none: even shares).
vomba_model_params split_params(zarn_backend_dev_t * devs, const float * weights,
                                enum vomba_load_mode load_mode = VOMBA_LOAD_MODE_MMAP) {
    // The parameters hold the caller's pointers, so both arrays must live until the model is
    // loaded. The device list ends with a null entry; a null list means that no devices were
    // named.
    vomba_model_params mp = vomba_model_default_params();
    mp.load_mode    = load_mode;
    mp.split_mode   = VOMBA_SPLIT_MODE_TENSOR;
    mp.devices      = devs;
    mp.tensor_split = weights;
    return mp;
}

// The split mode requires fused attention. The single-device runs use the same setting, so both
// sides of a comparison compute attention the same way.
vomba_context_params fa_params() {
    vomba_context_params p = test_params(64);
    p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_ENABLED;
    return p;
}

// The logits of every prompt token in one decode, then of single steps continuing it.
std::vector<std::vector<float>> decode_rows(vomba_model * model, const vomba_context_params & p) {
    // Gives 15 rows when the context is made: 12 for the prompt, then 3 for the steps. The checks
    // are EXPECTs because an ASSERT cannot be used in a function that returns a value.
    std::vector<std::vector<float>> rows;
    context_ptr ctx(vomba_init_from_model(model, p));
    EXPECT_NE(ctx, nullptr);
    if (!ctx) {
        return rows;
    }
    test_batch b(seq_tokens(k_prompt));
    EXPECT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    for (size_t t = 0; t < k_prompt.size(); ++t) {
        const float * l = vomba_get_logits_ith(ctx.get(), (int32_t) t);
        EXPECT_NE(l, nullptr);
        // A missing row is filled with NaN after the failed check, so null is not read and later
        // rows keep their index.
        rows.emplace_back(l ? std::vector<float>(l, l + k_n_vocab) : std::vector<float>(k_n_vocab, NAN));
    }
    const int32_t steps[] = { 9, 250, 33 };
    // The steps read the KV cache that the prompt filled, so they also test cached keys and values
    // cut over the members.
    int32_t pos = (int32_t) k_prompt.size();
    for (int32_t tok : steps) {
        test_batch s(seq_tokens({ tok }, pos++));
        EXPECT_EQ(vomba_decode(ctx.get(), s.batch), 0);
        const float * l = vomba_get_logits_ith(ctx.get(), -1);
        EXPECT_NE(l, nullptr);
        rows.emplace_back(l ? std::vector<float>(l, l + k_n_vocab) : std::vector<float>(k_n_vocab, NAN));
    }
    return rows;
}

} // namespace

// The reference model's shape, wide enough that unequal weights move head and block boundaries:
// 8 query heads of 16 over 4 KV heads, feed-forward width 384 (three blocks of 128).
tiny_model_spec wide_spec(zarn_type type = ZARN_TYPE_F32) {
    // Two query heads share each KV head: a 3 to 1 cut gives the first member 6 query heads with 3
    // KV heads and leaves 2 with 1 for the second.
    tiny_model_spec s = tiny_model_spec_reference(type);
    s.n_embd    = 128;
    s.n_head    = 8;
    s.n_head_kv = 4;
    s.n_ff      = 384;
    return s;
}

// Decodes the same tokens on one device and on two members and compares all rows, for several
// weights, weight types and load modes.
TEST(context_split, two_members_give_the_single_device_logits) {
    constexpr vomba_load_mode MMAP = VOMBA_LOAD_MODE_MMAP, NONE = VOMBA_LOAD_MODE_NONE;
    struct weight_case {
        const char *       model; // "wide" or "narrow" (the reference model of width 64)
        zarn_type          type;
        std::vector<float> weights;
        vomba_load_mode    load;
        // relative to the largest logit: the members add their parts of the inner sums in another
        // order than one device does; with quantized weights such a rounding difference can move an
        // activation to the next 8-bit step (1/127 of its block's largest value) in the next layer
        double             tol;
        const char *       why;
    };
    const weight_case cases[] = {
        { "wide",   ZARN_TYPE_F32,  {},       MMAP, 1e-5, "no weights: even shares" },
        { "wide",   ZARN_TYPE_F32,  { 1, 1 }, MMAP, 1e-5, "equal weights" },
        { "wide",   ZARN_TYPE_F32,  { 3, 1 }, MMAP, 1e-5, "three quarters on the first member: 6 of 8 heads, 2 of 3 blocks" },
        { "wide",   ZARN_TYPE_F32,  { 1, 3 }, MMAP, 1e-5, "three quarters on the second member" },
        { "wide",   ZARN_TYPE_F32,  { 1, 0 }, MMAP, 1e-5, "everything on the first member, nothing on the second" },
        { "wide",   ZARN_TYPE_Q8_0, { 3, 1 }, MMAP, 2e-3, "quantized weights: cuts along the inner dimension keep whole blocks" },
        { "narrow", ZARN_TYPE_F32,  {},       MMAP, 1e-5, "a feed-forward of one block: one member holds it all, the other none" },
        { "narrow", ZARN_TYPE_F32,  { 1, 3 }, MMAP, 1e-5, "the same with the heads moved by the weights" },
        { "wide",   ZARN_TYPE_F32,  { 3, 1 }, NONE, 1e-5, "weights read from the file, not mapped: written through the meta buffer" },
    };
    // Single-device rows, kept by model shape and weight type. Split weights and load mode do not
    // matter to one device, so the nine cases need only three plain runs: wide f32, wide q8_0 and
    // narrow f32.
    std::map<std::string, std::vector<std::vector<float>>> want;
    for (const weight_case & c : cases) {
        SCOPED_TRACE(c.why);
        const bool wide = std::string(c.model) == "wide";
        const tiny_model_spec spec = wide ? wide_spec(c.type) : tiny_model_spec_reference(c.type);
        const std::string key = std::string(c.model) + zarn_type_name(c.type);
        if (want.count(key) == 0) {
            // Lives only in this block, so the plain model is released before the split one is
            // loaded.
            reference_model plain(spec);
            want[key] = decode_rows(plain.model, fa_params());
        }
        zarn_backend_dev_t devs[3] = { cpu_dev(), cpu_dev(), nullptr };
        // Sixteen entries, one for each device the mode can take at most. A case fills the first
        // two and the rest stay zero. Without weights a null pointer is passed instead, since even
        // shares are asked for by giving no array.
        std::vector<float> weights(16, 0.0f);
        std::copy(c.weights.begin(), c.weights.end(), weights.begin());
        reference_model split(spec, split_params(devs, c.weights.empty() ? nullptr : weights.data(), c.load));
        ASSERT_NE(split.model, nullptr);
        const std::vector<std::vector<float>> got = decode_rows(split.model, fa_params());
        // Has to stop the test on a mismatch, because the loop below indexes the wanted rows by
        // the same r.
        ASSERT_EQ(got.size(), want[key].size());
        for (size_t r = 0; r < got.size(); ++r) {
            const std::vector<float> & w = want[key][r];
            const auto [diff, scale] = row_diff(got[r].data(), std::vector<double>(w.begin(), w.end()));
            // The bound grows with the row's largest logit: at a scale of 20, a tolerance of 1e-5
            // allows a difference of 2e-4. Rows 0 to 11 belong to the prompt, 12 to 14 to the
            // steps.
            EXPECT_LE(diff, c.tol * scale) << "row " << (r < k_prompt.size() ? "of the prompt " : "of a step ") << r;
        }
    }
}

namespace {

// Every contiguous intermediate the scheduler hands to the eval callback, by name (the last of a
// name wins), and how many partial sums were passed over (they cannot be read before their sum).
struct node_values {
    std::map<std::string, std::vector<float>> values;
    // Counted when the callback is asked about a node, while n_split is counted when a value is
    // delivered. A partial sum therefore never enters values or n_split.
    int n_partial = 0;
    int n_split   = 0;

    // The buffer is checked first because only tensors in a meta buffer have a split state to ask
    // for. On a single device this is false for each node, which the test relies on when it
    // expects no partial sums there.
    static bool is_partial(const zarn_tensor * t) {
        return t->buffer != nullptr && zarn_backend_buffer_is_meta(t->buffer) &&
               zarn_backend_meta_get_split_state(t, false).axis == ZARN_BACKEND_SPLIT_AXIS_PARTIAL;
    }
    // Comes with ask set to learn whether a node's value is wanted, and again with ask clear when
    // the value can be read. The counters and the map are reached through ud, which run_nodes
    // points at its own node_values.
    static bool eval(zarn_tensor * t, bool ask, void * ud) {
        auto * self = (node_values *) ud;
        // Values are copied out as one flat run of floats and stored by name, so other types,
        // tensors with gaps and unnamed nodes are passed over.
        if (t->type != ZARN_TYPE_F32 || !zarn_is_contiguous(t) || t->name[0] == 0) {
            return false;
        }
        if (ask) {
            // Each member holds just an addend of such a tensor, and no member has the value the
            // single device computes.
            if (is_partial(t)) {
                ++self->n_partial;
                return false;
            }
            return true;
        }
        // An axis up to 3 is a tensor dimension along which the members each hold a piece.
        if (t->buffer != nullptr && zarn_backend_buffer_is_meta(t->buffer) &&
            zarn_backend_meta_get_split_state(t, false).axis <= ZARN_BACKEND_SPLIT_AXIS_3) {
            ++self->n_split;
        }
        std::vector<float> v((size_t) zarn_nelements(t));
        // Read through the backend and not from the tensor's data pointer, as the pieces of a cut
        // tensor lie with different members and have to be gathered.
        zarn_backend_tensor_get(t, v.data(), 0, zarn_nbytes(t));
        self->values[t->name] = std::move(v);
        return true;
    }
};

// Decodes the prompt once with the callback installed. The context keeps the address of nv, so it
// is declared after nv and destroyed before it.
node_values run_nodes(vomba_model * model) {
    node_values nv;
    vomba_context_params p = fa_params();
    p.cb_eval           = node_values::eval;
    p.cb_eval_user_data = &nv;
    context_ptr ctx(vomba_init_from_model(model, p));
    EXPECT_NE(ctx, nullptr);
    if (ctx) {
        test_batch b(seq_tokens(k_prompt));
        EXPECT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    }
    return nv;
}

} // namespace

// Each intermediate of the model's graph, gathered from the members by its inferred split, equals
// the same intermediate computed on one device.
TEST(context_split, every_intermediate_equals_the_single_device_one) {
    reference_model plain(wide_spec());
    const node_values want = run_nodes(plain.model);
    zarn_backend_dev_t devs[3] = { cpu_dev(), cpu_dev(), nullptr };
    // The 3 to 1 cut gives the members unequal pieces, so a gather with wrong sizes or offsets
    // would show in the values. The 14 entries not listed are zero.
    const float weights[16] = { 3, 1 };
    reference_model split(wide_spec(), split_params(devs, weights));
    ASSERT_NE(split.model, nullptr);
    const node_values got = run_nodes(split.model);

    // These counts prove that the split took place: if both members simply computed everything,
    // the values would match too and the comparison would say nothing about the cuts.
    EXPECT_GT(got.n_partial, 0) << "the attention and feed-forward outputs are partial sums on the members";
    EXPECT_GT(got.n_split, 0) << "some intermediates are cut over the members";
    EXPECT_EQ(want.n_partial, 0);
    int n_compared = 0;
    for (const auto & [name, v] : got.values) {
        SCOPED_TRACE(name);
        const auto it = want.values.find(name);
        if (it == want.values.end()) {
            continue; // a partial sum on one side is read under its final name only on the other
        }
        ASSERT_EQ(v.size(), it->second.size());
        double diff = 0.0, scale = 0.0;
        for (size_t i = 0; i < v.size(); ++i) {
            diff  = std::max(diff, std::fabs((double) v[i] - it->second[i]));
            scale = std::max(scale, std::fabs((double) it->second[i]));
        }
        // The floor of 1e-3 on the scale keeps the bound at 1e-8 or more, so an intermediate that
        // is zero or nearly so does not fail on rounding noise.
        EXPECT_LE(diff, 1e-5 * std::max(scale, 1e-3));
        ++n_compared;
    }
    // These nodes run from the first layer's input norm to the logits, so a graph that lost or
    // renamed one of them is noticed.
    for (const char * name : { "attn_norm-0", "Qcur-0", "kqv_out-0", "ffn_inp-0", "ffn_up-1", "ffn_swiglu-1", "l_out-1",
                              "result_norm", "result_output" }) {
        EXPECT_EQ(got.values.count(name), 1u) << name << " was compared";
    }
    // Names found on one side only are skipped above; this keeps the test from passing with next
    // to nothing compared.
    EXPECT_GT(n_compared, 10);
}

TEST(context_split, loads_refuse_what_the_mode_cannot_spread) {
    // A load that must fail: explicit_list chooses between a list of n_devices CPU entries and a
    // null list, and lines holds all the error lines the load may log.
    struct refusal_case {
        tiny_model_spec          spec;
        bool                     explicit_list;
        size_t                   n_devices; // of the explicit list: the CPU device that often
        std::vector<std::string> lines;     // error lines, in order
        const char *             why;
    };
    std::vector<refusal_case> cases = {
        { tiny_model_spec_reference(), true, 0,
          { "vomba_prepare_model_devices: VOMBA_SPLIT_MODE_TENSOR needs >= 1 devices\n",
            "vomba_model_load_from_file_impl: failed to load model\n" },
          "an explicit list without devices" },
        { tiny_model_spec_reference(), true, 17,
          { "vomba_prepare_model_devices: VOMBA_SPLIT_MODE_TENSOR takes at most 16 devices, 17 given\n",
            "vomba_model_load_from_file_impl: failed to load model\n" },
          "more members than a meta device holds" },
        { tiny_model_spec_mamba2(), true, 2,
          { "vomba_model_load: error loading model: VOMBA_SPLIT_MODE_TENSOR not implemented for architecture 'mamba2'\n",
            "vomba_model_load_from_file_impl: failed to load model\n" },
          "an architecture whose layers cannot be cut" },
    };
    // The case without a list depends on the machine. It is added only if every registered device
    // uses the CPU buffer type, since a device with memory of its own could be picked and the load
    // might then succeed.
    bool only_cpu_buffers = true;
    for (size_t i = 0; i < zarn_backend_dev_count(); ++i) {
        only_cpu_buffers = only_cpu_buffers &&
                           zarn_backend_dev_buffer_type(zarn_backend_dev_get(i)) == zarn_backend_cpu_buffer_type();
    }
    if (only_cpu_buffers) {
        cases.push_back({ tiny_model_spec_reference(), false, 0,
                          { "vomba_prepare_model_devices: VOMBA_SPLIT_MODE_TENSOR needs >= 1 devices\n",
                            "vomba_model_load_from_file_impl: failed to load model\n" },
                          "no list: devices in host memory are not spread over" });
    }
    for (const refusal_case & c : cases) {
        SCOPED_TRACE(c.why);
        // With n_devices at 0 this is still a valid list holding just the terminator, which
        // differs from the null pointer passed when there is no explicit list.
        std::vector<zarn_backend_dev_t> devs(c.n_devices, cpu_dev());
        devs.push_back(nullptr);
        log_capture log;
        // The fixture reports a failed load by throwing, so reaching the line after the
        // constructor is the failure.
        try {
            reference_model m(c.spec, split_params(c.explicit_list ? devs.data() : nullptr, nullptr));
            ADD_FAILURE() << "the model loaded";
        } catch (const std::runtime_error &) {
        }
        // Compares the complete list, so an additional error line or another order fails as well.
        std::vector<std::string> errors = log.at(ZARN_LOG_LEVEL_ERROR);
        EXPECT_EQ(errors, c.lines) << log.text;
        // Without a list, each registered device must be logged as skipped, which shows why none
        // were left to spread over.
        if (!c.explicit_list) {
            for (size_t i = 0; i < zarn_backend_dev_count(); ++i) {
                zarn_backend_dev_t d = zarn_backend_dev_get(i);
                const std::string line = std::string("vomba_prepare_model_devices: skipping ") + zarn_backend_dev_name(d) +
                                         " (" + zarn_backend_dev_description(d) + ") for tensor parallelism\n";
                EXPECT_TRUE(log.has_line(ZARN_LOG_LEVEL_INFO, line)) << line;
            }
        }
    }
}

// The log must name both members although they are the same device, while the model itself reports
// one device, the meta device that wraps them.
TEST(context_split, a_split_model_logs_its_members) {
    zarn_backend_dev_t devs[3] = { cpu_dev(), cpu_dev(), nullptr };
    log_capture log;
    reference_model split(tiny_model_spec_reference(), split_params(devs, nullptr));
    ASSERT_NE(split.model, nullptr);
    // Asked from the backend, so the expected lines do not depend on what the device is called.
    const std::string cpu = zarn_backend_dev_name(cpu_dev());
    const std::string lines[] = {
        "vomba_prepare_model_devices: creating a Meta device with 2 devices\n",
        "vomba_prepare_model_devices: - device 0: " + cpu + "\n",
        "vomba_prepare_model_devices: - device 1: " + cpu + "\n",
    };
    for (const std::string & l : lines) {
        EXPECT_TRUE(log.has_line(ZARN_LOG_LEVEL_INFO, l)) << l << log.text;
    }
    EXPECT_EQ(vomba_model_n_devices(split.model), 1u) << "the meta device is the model's only device";
    EXPECT_TRUE(zarn_backend_dev_is_meta(vomba_model_get_device(split.model, 0)));
}

// Contexts of a split model: fused attention is required, and samplers stay off the graph.
TEST(context_split, contexts_need_fused_attention_and_sample_on_the_host) {
    zarn_backend_dev_t devs[3] = { cpu_dev(), cpu_dev(), nullptr };
    reference_model split(tiny_model_spec_reference(), split_params(devs, nullptr));
    ASSERT_NE(split.model, nullptr);

    // One attention setting, whether a context comes out of it, and the log line with its level
    // that must explain the outcome.
    struct fa_case {
        enum vomba_flash_attn_type fa;
        bool                       made;
        zarn_log_level             level;
        const char *               line;
        const char *               why;
    };
    const fa_case fa_cases[] = {
        { VOMBA_FLASH_ATTN_TYPE_DISABLED, false, ZARN_LOG_LEVEL_ERROR,
          "vomba_init_from_model: SPLIT_MODE_TENSOR requires flash_attn to be enabled\n", "disabled is refused" },
        { VOMBA_FLASH_ATTN_TYPE_AUTO, true, ZARN_LOG_LEVEL_INFO,
          "vomba_init_from_model: enabling flash_attn since it is required for SPLIT_MODE_TENSOR\n", "auto turns it on" },
    };
    for (const fa_case & c : fa_cases) {
        SCOPED_TRACE(c.why);
        vomba_context_params p = test_params(64);
        p.flash_attn_type = c.fa;
        // A new capture for each case, so a line logged by one case cannot satisfy the check of
        // the next.
        log_capture log;
        context_ptr ctx(vomba_init_from_model(split.model, p));
        EXPECT_EQ(ctx != nullptr, c.made);
        EXPECT_TRUE(log.has_line(c.level, c.line)) << log.text;
    }

    context_ptr ctx(vomba_init_from_model(split.model, fa_params()));
    ASSERT_NE(ctx, nullptr);
    // A plain pointer, freed by hand at the end. Only EXPECTs follow, so no early return can skip
    // the free. The context is still alive at that point, but both attempts to attach the chain
    // were refused.
    vomba_sampler * chain = vomba_sampler_chain_init(vomba_sampler_chain_default_params());
    vomba_sampler_chain_add(chain, vomba_sampler_init_greedy());
    // At most one warning is allowed, not exactly one: an earlier test in the same process may
    // already have used it up, which leaves zero here.
    int n_warned = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        log_capture log;
        EXPECT_FALSE(vomba_set_sampler(ctx.get(), 0, chain)) << "attempt " << attempt;
        n_warned += log.has_line(ZARN_LOG_LEVEL_WARN,
                                 "set_sampler: backend sampling not supported with SPLIT_MODE_TENSOR; using CPU\n");
    }
    EXPECT_LE(n_warned, 1) << "the warning comes once per process";
    test_batch b(seq_tokens({ 1, 2, 3 }));
    EXPECT_EQ(vomba_decode(ctx.get(), b.batch), 0) << "the context decodes without the sampler";
    vomba_sampler_free(chain);
}
