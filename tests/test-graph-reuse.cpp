// Graph parameters, results and reuse: which parameter changes forbid running a built graph again,
// how a result asks its inputs, and what it checks when flagging outputs.

#include "fixtures/graph-fixture.h"

#include "fixtures/zarn-abort.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The starting point of both sides of a comparison: one token, one output, causal. Each call makes
// a micro-batch of its own, so an edit of one side leaves the other alone.
llm_graph_params base_params() {
    llm_graph_params p;
    p.arch      = LLM_ARCH_VOMBA;
    p.ubatch    = make_ubatch({ 7 });
    p.n_outputs = 1;
    p.cparams.causal_attn = true;
    return p;
}

// Made-up addresses that can be compared but not followed: 0 gives 0x1000 and 1 gives 0x1010. The
// same i gives an equal pointer, which is how a case says same sampler or another one.
vomba_sampler * fake_sampler(int i) {
    return reinterpret_cast<vomba_sampler *>(static_cast<uintptr_t>(0x1000 + 16 * i));
}

struct reuse_case {
    const char * why;
    // Both sides start equal; stored belongs to the built graph and next wants to run it again. An
    // edit touches both sides when the case needs a state they share.
    std::function<void(llm_graph_params & stored, llm_graph_params & next)> edit;
    bool allowed;
};

const std::vector<float> k_embd_rows(64, 0.5f);

// Allowed are changes of content, which the inputs fill in anew, and of fields the check leaves
// out. Refused are changes of the counts, the kind of input, the compared settings or the objects
// the graph was built with.
const reuse_case k_reuse_cases[] = {
    { "same parameters", [](llm_graph_params &, llm_graph_params &) {}, true },
    { "another token, another position (only contents differ)",
      [](llm_graph_params &, llm_graph_params & n) { n.ubatch = make_ubatch({ 9 }, { 5 }); }, true },
    { "memory context, scheduler and callback are not compared",
      [](llm_graph_params &, llm_graph_params & n) {
          // The address of n is merely a pointer that differs from the stored one; nothing may
          // read through it. The control vector, adapter and cross data cases do the same.
          n.mctx = reinterpret_cast<const vomba_memory_context_i *>(&n);
          n.cb   = [](const vomba_ubatch &, zarn_tensor *, const char *, int) {};
      }, true },
    { "position planes are not compared",
      [](llm_graph_params &, llm_graph_params & n) { n.ubatch.n_pos = 4; }, true },
    { "one more token", [](llm_graph_params &, llm_graph_params & n) { n.ubatch = make_ubatch({ 7, 8 }); }, false },
    { "embeddings after tokens",
      [](llm_graph_params &, llm_graph_params & n) { n.ubatch = make_ubatch({ 7 }, {}, {}, {}, &k_embd_rows); }, false },
    { "tokens and embeddings on both sides",
      [](llm_graph_params & s, llm_graph_params & n) {
          s.ubatch.data->embd = k_embd_rows;
          // The pointer is taken after the assignment, which may move the vector's storage. The
          // token pointer stays, so the micro-batch holds both kinds.
          s.ubatch.embd = s.ubatch.data->embd.data();
          n.ubatch.data->embd = k_embd_rows;
          n.ubatch.embd = n.ubatch.data->embd.data();
      }, true },
    { "tokens and embeddings after tokens only",
      [](llm_graph_params &, llm_graph_params & n) {
          n.ubatch.data->embd = k_embd_rows;
          n.ubatch.embd = n.ubatch.data->embd.data();
      }, false },
    { "one more output row", [](llm_graph_params &, llm_graph_params & n) { n.n_outputs = 2; }, false },
    { "causal attention switched", [](llm_graph_params &, llm_graph_params & n) { n.cparams.causal_attn = false; }, false },
    { "embeddings switched", [](llm_graph_params &, llm_graph_params & n) { n.cparams.embeddings = true; }, false },
    { "next-token embeddings switched",
      [](llm_graph_params &, llm_graph_params & n) { n.cparams.embeddings_nextn = true; }, false },
    { "next-token layer offset", [](llm_graph_params &, llm_graph_params & n) { n.cparams.nextn_layer_offset = 1; }, false },
    { "flash attention is not compared (it re-reserves)",
      [](llm_graph_params &, llm_graph_params & n) { n.cparams.flash_attn = true; }, true },
    { "encoder graph", [](llm_graph_params &, llm_graph_params & n) { n.gtype = LLM_GRAPH_TYPE_ENCODER; }, false },
    { "other architecture", [](llm_graph_params &, llm_graph_params & n) { n.arch = LLM_ARCH_QWEN3; }, false },
    { "other control vector",
      [](llm_graph_params &, llm_graph_params & n) { n.cvec = reinterpret_cast<const vomba_adapter_cvec *>(&n); }, false },
    { "other adapter set",
      [](llm_graph_params &, llm_graph_params & n) { n.loras = reinterpret_cast<const vomba_adapter_loras *>(&n); }, false },
    { "other cross-attention data",
      [](llm_graph_params &, llm_graph_params & n) { n.cross = reinterpret_cast<const vomba_cross *>(&n); }, false },
    { "equal-sequence batches of the same sequence",
      [](llm_graph_params & s, llm_graph_params & n) {
          // Token and position differ while sequence 2 is the same: for equal-sequence batches the
          // sequence ids count, the contents still do not.
          s.ubatch = make_ubatch({ 7 }, { 3 }, { 2 }, {}, nullptr, 1, true, 1);
          n.ubatch = make_ubatch({ 8 }, { 4 }, { 2 }, {}, nullptr, 1, true, 1);
      }, true },
    { "equal-sequence batches of other sequences",
      [](llm_graph_params & s, llm_graph_params & n) {
          s.ubatch = make_ubatch({ 7 }, {}, { 2 }, {}, nullptr, 1, true, 1);
          n.ubatch = make_ubatch({ 7 }, {}, { 3 }, {}, nullptr, 1, true, 1);
      }, false },
    { "equal-sequence build whose micro-batch no longer holds its data",
      [](llm_graph_params & s, llm_graph_params & n) {
          s.ubatch = make_ubatch({ 7 }, {}, {}, {}, nullptr, 1, true, 1);
          n.ubatch = make_ubatch({ 7 }, {}, {}, {}, nullptr, 1, true, 1);
          // The ids are the same on both sides, but without its data the stored micro-batch cannot
          // show that, and the answer is no.
          s.ubatch.data.reset();
      }, false },
    { "equal-sequence flag differs",
      [](llm_graph_params &, llm_graph_params & n) { n.ubatch = make_ubatch({ 7 }, {}, {}, {}, nullptr, 1, true, 1); },
      false },
    { "same backend sampler, same sequence and outputs",
      [](llm_graph_params & s, llm_graph_params & n) {
          s.samplers[0] = fake_sampler(0);
          n.samplers[0] = fake_sampler(0);
      }, true },
    { "backend sampler on sequence 0, the token now of sequence 1",
      [](llm_graph_params & s, llm_graph_params & n) {
          s.samplers[0] = fake_sampler(0);
          n.samplers[0] = fake_sampler(0);
          // samplers is keyed by sequence id. The sampler itself is unchanged, but moving the
          // token to sequence 1 takes the output away from sequence 0, which the sampler was
          // attached to.
          n.ubatch = make_ubatch({ 7 }, {}, { 1 });
      }, false },
    { "backend sampler, output flag differs",
      [](llm_graph_params & s, llm_graph_params & n) {
          s.ubatch = make_ubatch({ 7, 8 }, {}, {}, { 0, 1 });
          n.ubatch = make_ubatch({ 7, 8 }, {}, {}, { 1, 0 });
          // One output on each side, token 1 in stored and token 0 in next, so the counts agree
          // and the position of the flag alone decides.
          s.n_outputs = n.n_outputs = 1;
          s.samplers[0] = n.samplers[0] = fake_sampler(0);
      }, false },
    { "another sampler object", [](llm_graph_params & s, llm_graph_params & n) {
          s.samplers[0] = fake_sampler(0);
          n.samplers[0] = fake_sampler(1);
      }, false },
    { "one more sampler", [](llm_graph_params & s, llm_graph_params & n) {
          s.samplers[0] = fake_sampler(0);
          n.samplers[0] = fake_sampler(0);
          // The entry for sequence 0 agrees, so looking up the stored entries alone would miss
          // this one; the number of samplers has to match too.
          n.samplers[1] = fake_sampler(1);
      }, false },
};

// An input that answers as told and counts the questions.
class probe_input : public llm_graph_input_i {
  public:
    // asked must not be null, as can_reuse counts through it; destroyed may be. Both are borrowed:
    // an input that got a destroyed list has to go before the list does, since its destructor
    // writes there.
    probe_input(bool answer, int * asked, std::vector<int> * destroyed, int id)
        : answer(answer), asked(asked), destroyed(destroyed), id(id) {}
    ~probe_input() override {
        if (destroyed != nullptr) {
            destroyed->push_back(id);
        }
    }
    void set_input(const vomba_ubatch *) override { ++filled; }
    bool can_reuse(const llm_graph_params &) override {
        ++*asked;
        return answer;
    }
    bool               answer;
    int *              asked;
    std::vector<int> * destroyed;
    int                id;
    int                filled = 0;
};

} // namespace

TEST(graph_params, allow_reuse) {
    for (const reuse_case & c : k_reuse_cases) {
        SCOPED_TRACE(c.why);
        llm_graph_params stored = base_params();
        llm_graph_params next   = base_params();
        c.edit(stored, next);
        EXPECT_EQ(stored.allow_reuse(next), c.allowed);
    }
}

TEST(graph_result, reuse_asks_every_input) {
    llm_graph_result res(64);
    const llm_graph_params p = base_params();
    EXPECT_FALSE(res.can_reuse(p)) << "a fresh result holds no build";

    res.set_params(p);
    EXPECT_TRUE(res.can_reuse(p)) << "no inputs, same parameters";

    int asked = 0;
    // The refusing input comes first: if the questions stopped at the first no, asked would be 1.
    res.add_input(std::make_unique<probe_input>(false, &asked, nullptr, 0));
    res.add_input(std::make_unique<probe_input>(true, &asked, nullptr, 1));
    EXPECT_FALSE(res.can_reuse(p));
    EXPECT_EQ(asked, 2) << "inputs after a refusal are still asked (they re-target their memory)";

    llm_graph_params other = p;
    other.n_outputs = 2;
    // The counter still holds the 2 from the earlier question, so it is set back to show that this
    // one reaches no input.
    asked = 0;
    EXPECT_FALSE(res.can_reuse(other));
    EXPECT_EQ(asked, 0) << "incompatible parameters are refused before the inputs";

    // a default input forbids reuse
    class plain_input : public llm_graph_input_i {
        void set_input(const vomba_ubatch *) override {}
    };
    llm_graph_result res2(64);
    res2.set_params(p);
    res2.add_input(std::make_unique<plain_input>());
    EXPECT_FALSE(res2.can_reuse(p));
}

TEST(graph_result, reset_clears_the_build) {
    llm_graph_result res(64);
    std::vector<int> destroyed;
    int asked = 0;
    for (int i = 0; i < 3; ++i) {
        // Ids 0, 1 and 2 follow the order of adding; each input writes its id when destroyed, so
        // the list shows the order in which they go.
        res.add_input(std::make_unique<probe_input>(true, &asked, &destroyed, i));
    }
    res.set_params(base_params());
    zarn_tensor * t = zarn_new_tensor_1d(res.get_ctx(), ZARN_TYPE_F32, 4);
    res.t_logits = t;
    res.t_layer_inp[3] = t;
    res.t_sampled_tokens[0] = t;
    res.add_fused_node({ 0, t, 0 });
    const size_t meta = res.buf_compute_meta.size();

    zarn_cgraph * gf = res.reset();
    EXPECT_EQ(gf, res.get_gf());
    EXPECT_EQ(zarn_graph_n_nodes(gf), 0);
    EXPECT_EQ(destroyed, (std::vector<int>{ 2, 1, 0 })) << "inputs go last added first";
    EXPECT_TRUE(res.inputs.empty());
    EXPECT_TRUE(res.fused_nodes.empty());
    EXPECT_EQ(res.t_logits, nullptr);
    // The layer slots keep their full number and turn null, so an index by layer stays valid after
    // a reset; the sampled tokens are emptied instead.
    EXPECT_EQ(res.t_layer_inp.size(), (size_t) VOMBA_MAX_LAYERS + 1);
    EXPECT_EQ(res.t_layer_inp[3], nullptr);
    EXPECT_TRUE(res.t_sampled_tokens.empty());
    // With the architecture back at unknown, the stored parameters no longer agree with
    // base_params(), and the question below is answered with no.
    EXPECT_EQ(res.params.arch, LLM_ARCH_UNKNOWN);
    EXPECT_FALSE(res.can_reuse(base_params()));
    EXPECT_EQ(res.buf_compute_meta.size(), meta);
    EXPECT_EQ(res.get_max_nodes(), 64);
}

TEST(graph_result, set_outputs_flags_results_and_kept_layer_inputs) {
    llm_graph_result res(64);
    zarn_context * ctx = res.get_ctx();
    res.t_logits = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 4);
    res.t_embd   = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 4);
    res.t_layer_inp[1] = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 4);
    // Layers 1 and 2 both have an input recorded, but the list below keeps only layer 1, so
    // recording alone must not flag a tensor.
    res.t_layer_inp[2] = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 4);
    res.t_sampled_probs[3] = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 4);
    llm_graph_params p = base_params();
    p.cparams.embd_layer_inp = { false, true, false };
    res.set_outputs(p);
    EXPECT_TRUE(res.t_logits->flags & ZARN_TENSOR_FLAG_OUTPUT);
    EXPECT_TRUE(res.t_embd->flags & ZARN_TENSOR_FLAG_OUTPUT);
    EXPECT_TRUE(res.t_layer_inp[1]->flags & ZARN_TENSOR_FLAG_OUTPUT);
    EXPECT_FALSE(res.t_layer_inp[2]->flags & ZARN_TENSOR_FLAG_OUTPUT) << "layer 2 is not kept";
    EXPECT_TRUE(res.t_sampled_probs[3]->flags & ZARN_TENSOR_FLAG_OUTPUT);

    // a kept layer whose input the builder never recorded
    p.cparams.embd_layer_inp = { false, false, false, true };
    // Asking to keep layer 3, whose slot is still null, ends in an assertion. That aborts, so it
    // is tried in a child.
    const abort_result r = run_in_child([&] { res.set_outputs(p); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message),
              "src/vomba-graph:#: ZARN_ASSERT(t_layer_inp[il] != nullptr && \"layer input tensor is null\") failed");
}

// VOMBA_GRAPH_RESULT_DEBUG: 1 logs the verdict, 2 also the parameter check and each input's answer.
TEST(graph_result, debug_levels) {
    struct debug_case {
        const char *             level;
        bool                     compatible;
        std::vector<std::string> lines;
    };
    // An incompatible call ends before any input is asked and so logs no verdict: level 2 gives
    // the reason, level 1 gives nothing. The count of 1 in the second case is the one probe added
    // below.
    const debug_case cases[] = {
        { "1", true, { "can_reuse: can reuse graph = 1\n" } },
        { "2", true,
          { "can_reuse: checking compatibility of 1 inputs:\n", "placeholder: can_reuse = 1\n",
            "can_reuse: can reuse graph = 1\n" } },
        { "2", false, { "can_reuse: cannot reuse graph due to incompatible graph parameters\n" } },
        { "1", false, {} },
    };
    for (const debug_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << (c.compatible ? "" : ", incompatible"));
        setenv("VOMBA_GRAPH_RESULT_DEBUG", c.level, 1);
        llm_graph_result res(64);
        // The level is read when the result is constructed, so the variable can go right away,
        // before can_reuse logs anything, and does not carry over into other tests.
        unsetenv("VOMBA_GRAPH_RESULT_DEBUG");
        int asked = 0;
        res.add_input(std::make_unique<probe_input>(true, &asked, nullptr, 0));
        llm_graph_params p = base_params();
        res.set_params(p);
        if (!c.compatible) {
            p.n_outputs = 2;
        }
        std::string want;
        for (const std::string & l : c.lines) {
            want += l;
        }
        // Started last, so that its text holds the lines of this one can_reuse call.
        log_capture log;
        res.can_reuse(p);
        EXPECT_EQ(log.text, want);
    }
}
