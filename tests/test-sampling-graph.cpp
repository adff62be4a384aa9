// Samplers run inside a compute graph pick the same tokens as their host forms on the same logits and
// seed; the chain runs only its leading graph members in the graph and finishes the rest on the host.

#include "fixtures/sampling-common.h"
#include "vomba-sampler.h"
#include "vomba.h"

#include "zarn-alloc.h"
#include "zarn-backend.h"
#include "zarn-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

struct backend_deleter {
    void operator()(zarn_backend_t b) const { zarn_backend_free(b); }
};

// What one graph run of a chain leaves for the host.
struct graph_out {
    // Stays -1 when the graph picks no token. The vectors likewise stay empty when the graph
    // leaves no such tensor, and the host's finish tests for exactly that.
    vomba_token              sampled = -1;
    std::vector<float>       logits;
    std::vector<float>       probs;
    std::vector<vomba_token> candidates;
};

// Builds the chain's graph over one row of logits on the CPU backend, fills its inputs and computes it.
graph_out run_graph(zarn_backend_t backend, vomba_sampler * chain, const std::vector<float> & logits) {
    // The last field turns off data allocation: this context holds only tensor and graph
    // descriptions, with room for 512 tensors, and the graph allocator provides the memory for
    // their values later.
    zarn_init_params ip = { zarn_graph_overhead() + 512 * zarn_tensor_overhead(), nullptr, true };
    zarn_context * ctx = zarn_init(ip);
    zarn_tensor * inp = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, (int64_t) logits.size());
    zarn_set_input(inp);

    // Starts with nothing but the logits. The chain's members replace or fill in the fields as
    // they add their operations, so a field still null after backend_apply means no member
    // produced it.
    vomba_sampler_data data = { inp, nullptr, nullptr, nullptr, (int64_t) logits.size() };
    zarn_cgraph * gf = zarn_new_graph(ctx);
    chain->iface->backend_apply(chain, ctx, gf, &data);
    for (zarn_tensor * t : { data.sampled, data.probs, data.logits, data.candidates }) {
        if (t != nullptr) {
            // Marking a tensor as output keeps the allocator from giving its memory to a later
            // operation, so it can still be read after the run. Expanding the graph from each one
            // is needed because only what leads to an expanded tensor is computed.
            zarn_set_output(t);
            zarn_build_forward_expand(gf, t);
        }
    }
    zarn_gallocr_t galloc = zarn_gallocr_new(zarn_backend_get_default_buffer_type(backend));
    // Has to come before the inputs are set, as the tensors have no memory until now.
    EXPECT_TRUE(zarn_gallocr_alloc_graph(galloc, gf));
    zarn_backend_tensor_set(inp, logits.data(), 0, logits.size() * sizeof(float));
    // The members fill their own inputs, such as the penalty history, after allocation and before
    // the computation that reads them.
    chain->iface->backend_set_input(chain);
    EXPECT_EQ(zarn_backend_graph_compute(backend, gf), ZARN_STATUS_SUCCESS);

    graph_out out;
    if (data.sampled != nullptr) {
        zarn_backend_tensor_get(data.sampled, &out.sampled, 0, sizeof(int32_t));
    }
    // Copies a tensor's floats to the host, or leaves the vector empty if there is no tensor.
    auto get_f = [](zarn_tensor * t, std::vector<float> & v) {
        if (t != nullptr) {
            v.resize((size_t) zarn_nelements(t));
            zarn_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        }
    };
    get_f(data.logits, out.logits);
    get_f(data.probs, out.probs);
    if (data.candidates != nullptr) {
        out.candidates.resize((size_t) zarn_nelements(data.candidates));
        zarn_backend_tensor_get(data.candidates, out.candidates.data(), 0, out.candidates.size() * sizeof(int32_t));
    }
    // Everything wanted is in host vectors by now; freeing the allocator and the context ends the
    // life of the tensors.
    zarn_gallocr_free(galloc);
    zarn_free(ctx);
    return out;
}

// The host's finish of a graph run, as vomba_sampler_sample does it: the graph's token, else the
// remaining members over what the graph left.
vomba_token finish_on_host(vomba_sampler * chain, const graph_out & g, const std::vector<float> & logits) {
    // A token picked by the graph is final, and the host members are not run at all.
    if (g.sampled >= 0) {
        return g.sampled;
    }
    std::vector<vomba_token_data> cur;
    const std::vector<float> & row = g.logits.empty() ? logits : g.logits;
    for (size_t i = 0; i < row.size(); ++i) {
        // Once a member has narrowed the row, a position no longer equals a token id. After a
        // top-k of 20, position 0 can hold any of the 64 tokens, and only the candidates tensor
        // says which. Without that tensor the row is whole and the position is the id.
        const vomba_token id = g.candidates.empty() ? (vomba_token) i : g.candidates[i];
        // Probabilities are taken over only when there is one for each logit; otherwise they start
        // at 0.
        cur.push_back({ id, row[i], g.probs.size() == row.size() ? g.probs[i] : 0.0f });
    }
    // No selection is made yet and no order is promised, so a member that needs sorted candidates
    // has to sort them itself.
    vomba_token_data_array arr = { cur.data(), cur.size(), -1, false };
    chain->iface->apply(chain, &arr);
    return arr.selected >= 0 && arr.selected < (int64_t) arr.size ? arr.data[arr.selected].id : -1;
}

// Applies the chain without accepting. The test accepts later, at the same point for both chains,
// so their histories stay equal.
vomba_token sample_host(vomba_sampler * chain, const std::vector<float> & logits) {
    cands c = cands::from_logits(logits);
    chain->iface->apply(chain, &c.arr);
    return c.arr.selected >= 0 ? c.arr.data[c.arr.selected].id : -1;
}

sampler_ptr make_chain(const std::vector<std::function<vomba_sampler *()>> & members) {
    sampler_ptr chain(vomba_sampler_chain_init(vomba_sampler_chain_default_params()));
    // The list holds factories, so two calls with the same list give chains with equal seeds but
    // no shared state.
    for (const auto & m : members) {
        vomba_sampler_chain_add(chain.get(), m());
    }
    return chain;
}

// A row of logits with spread values and a few near ties, different at every step.
std::vector<float> logits_row(size_t n, uint32_t step) {
    // The seed depends on the step alone: the same step gives the same row again, which the
    // repeated steps of the main test rely on.
    std::mt19937 rng(1234 + step);
    std::normal_distribution<float> nd(0.0f, 2.0f);
    std::vector<float> v(n);
    for (auto & x : v) {
        x = nd(rng);
    }
    return v;
}

// Token 3 is listed twice, apart from its other entry, so its bias has to add up to 5 + 1.5 = 6.5.
// An implementation that overwrites would leave 1.5 and could pick another token.
const vomba_logit_bias k_bias[] = { { 3, 5.0f }, { 17, -100.0f }, { 3, 1.5f }, { 50, 2.0f } };

struct graph_case {
    const char *                                why;
    std::vector<std::function<vomba_sampler *()>> members;
    // Also the value expected from backend_init, which reports whether the whole chain can run in
    // the graph.
    bool                                        all_in_graph; // the graph itself picks the token
};

} // namespace

TEST(sampler_graph, graph_form_picks_the_host_token) {
    const std::vector<graph_case> cases = {
        { "greedy picks the largest logit", { [] { return vomba_sampler_init_greedy(); } }, true },
        { "dist draws from the same generator", { [] { return vomba_sampler_init_dist(42); } }, true },
        { "top-k leaves its candidates sorted as the host does",
          { [] { return vomba_sampler_init_top_k(40); }, [] { return vomba_sampler_init_dist(7); } }, true },
        { "top-k larger than the vocabulary keeps every candidate",
          { [] { return vomba_sampler_init_top_k(100000); }, [] { return vomba_sampler_init_dist(8); } }, true },
        { "top-p keeps up to the first position where the sum reaches p",
          { [] { return vomba_sampler_init_top_p(0.7f, 1); }, [] { return vomba_sampler_init_dist(9); } }, true },
        { "min-p drops the candidates far below the best",
          { [] { return vomba_sampler_init_min_p(0.05f, 1); }, [] { return vomba_sampler_init_dist(10); } }, true },
        { "temp rescales before the draw",
          { [] { return vomba_sampler_init_temp(0.6f); }, [] { return vomba_sampler_init_dist(11); } }, true },
        { "temp 0 leaves the single best candidate",
          { [] { return vomba_sampler_init_temp(0.0f); }, [] { return vomba_sampler_init_dist(12); } }, true },
        { "temp-ext with a range scales by the entropy (after a sorted top-k, so orders agree)",
          { [] { return vomba_sampler_init_top_k(50); }, [] { return vomba_sampler_init_temp_ext(0.8f, 0.5f, 1.0f); },
            [] { return vomba_sampler_init_dist(13); } },
          true },
        { "temp-ext without a range is plain temperature",
          { [] { return vomba_sampler_init_temp_ext(0.5f, 0.0f, 1.0f); }, [] { return vomba_sampler_init_dist(14); } },
          true },
        { "penalties over the whole row read the accepted history",
          { [] { return vomba_sampler_init_penalties(8, 1.5f, 0.4f, 0.3f); }, [] { return vomba_sampler_init_greedy(); } },
          true },
        { "penalties over candidates of an earlier top-k",
          { [] { return vomba_sampler_init_top_k(30); }, [] { return vomba_sampler_init_penalties(8, 1.5f, 0.4f, 0.3f); },
            [] { return vomba_sampler_init_dist(15); } },
          true },
        { "logit bias adds every entry of a token and skips none in range",
          { [] { return vomba_sampler_init_logit_bias(64, 4, k_bias); }, [] { return vomba_sampler_init_greedy(); } },
          true },
        { "a member without a graph form ends the graph run: the host finishes from top-k's candidates",
          { [] { return vomba_sampler_init_top_k(20); }, [] { return vomba_sampler_init_typical(0.9f, 1); },
            [] { return vomba_sampler_init_dist(16); } },
          false },
        { "a first member without a graph form keeps the whole chain on the host",
          { [] { return vomba_sampler_init_typical(0.9f, 1); }, [] { return vomba_sampler_init_top_k(20); },
            [] { return vomba_sampler_init_dist(17); } },
          false },
    };

    std::unique_ptr<zarn_backend, backend_deleter> backend(zarn_backend_cpu_init());
    ASSERT_NE(backend, nullptr);
    zarn_backend_buffer_type_t buft = zarn_backend_get_default_buffer_type(backend.get());

    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        sampler_ptr host  = make_chain(tc.members);
        sampler_ptr graph = make_chain(tc.members);
        // Only this chain is prepared for the graph, and it must be before run_graph is called.
        // The host chain is left as built and serves as the reference.
        const bool all = graph->iface->backend_init(graph.get(), buft);
        EXPECT_EQ(all, tc.all_in_graph);

        // Twelve steps over five different rows: step 5 repeats the row of step 0. The token
        // accepted then is five steps back, still inside the penalty window of 8, so it is
        // penalised when its row returns.
        for (uint32_t step = 0; step < 12; ++step) {
            // tokens of a recent step come back, so the penalty window has entries
            std::vector<float> logits = logits_row(64, step % 5);
            const vomba_token want = sample_host(host.get(), logits);
            const graph_out   g    = run_graph(backend.get(), graph.get(), logits);
            EXPECT_EQ(g.sampled >= 0, tc.all_in_graph) << "the graph picks exactly when every member ran in it";
            const vomba_token got = finish_on_host(graph.get(), g, logits);
            // Stops at the first difference, because accepting different tokens would give the
            // chains different histories and make later steps meaningless.
            ASSERT_EQ(got, want) << "step " << step;
            vomba_sampler_accept(host.get(), want);
            vomba_sampler_accept(graph.get(), got);
        }
    }
}

TEST(sampler_graph, names_show_support_after_init) {
    std::unique_ptr<zarn_backend, backend_deleter> backend(zarn_backend_cpu_init());
    sampler_ptr chain = make_chain({ [] { return vomba_sampler_init_top_k(4); }, [] { return vomba_sampler_init_greedy(); } });
    // Read before the init on purpose: the plus sign may appear only once a member is known to run
    // in the graph.
    EXPECT_STREQ(vomba_sampler_name(vomba_sampler_chain_get(chain.get(), 0)), "top-k");
    EXPECT_TRUE(chain->iface->backend_init(chain.get(), zarn_backend_get_default_buffer_type(backend.get())));
    EXPECT_STREQ(vomba_sampler_name(vomba_sampler_chain_get(chain.get(), 0)), "+top-k");
    EXPECT_STREQ(vomba_sampler_name(vomba_sampler_chain_get(chain.get(), 1)), "+greedy");
}

TEST(sampler_graph, penalties_pad_with_distinct_absent_tokens) {
    vomba_graph_penalty_state st;
    zarn_init_params ip = { 64 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true };
    zarn_context * ctx = zarn_init(ip);
    // The row has 10 logits, and the penalty window below is 5, so there are enough tokens outside
    // the history to fill the unused places.
    vomba_sampler_data data = { zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 10), nullptr, nullptr, nullptr, 10 };
    vomba_graph_penalties(ctx, &data, st, { 5, 1.2f, 0.0f, 0.0f });
    ASSERT_EQ(st.n_max, 5);
    std::unique_ptr<zarn_backend, backend_deleter> backend(zarn_backend_cpu_init());
    zarn_cgraph * gf = zarn_new_graph(ctx);
    // The penalties have replaced the logits in data by their result, so expanding from there
    // brings their input tensors into the graph to be allocated.
    zarn_build_forward_expand(gf, data.logits);
    zarn_gallocr_t galloc = zarn_gallocr_new(zarn_backend_get_default_buffer_type(backend.get()));
    ASSERT_TRUE(zarn_gallocr_alloc_graph(galloc, gf));
    // Three distinct tokens for five places: 0 seen twice, 1 and 4 once each. The two places left
    // go to 2 and 3, since 0, 1 and 4 are taken.
    vomba_graph_penalties_set_input(st, { { 0, 2 }, { 1, 1 }, { 4, 1 } });
    // one token repeated would have two workers write the same logit row
    EXPECT_EQ(st.ids, (std::vector<int32_t>{ 0, 1, 4, 2, 3 })) << "the smallest ids not in the history, each once";
    // Counts match the ids by position. Padding has count 0, which tells it apart from tokens that
    // were really seen.
    EXPECT_EQ(st.counts, (std::vector<int32_t>{ 2, 1, 1, 0, 0 }));
    zarn_gallocr_free(galloc);
    zarn_free(ctx);
}
