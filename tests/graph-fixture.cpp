/*
 * Turns plain vectors into a micro-batch, pairs it with fixed context settings, and runs a model's
 * graph over it on the CPU backend. The runner owns one backend and one scheduler; the parameters
 * it hands out borrow both, so they must go back to the same runner while it is alive. A run
 * leaves its graph in the caller's result object, where a later run can pick it up again. Output
 * tensors are then copied out as rows of floats.
 */
#include "graph-fixture.h"

#include "fixtures/tiny-model.h"

#include "zarn-cpu.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

// The token count sets the size of everything, even when embd is given, so tokens must still hold
// one entry per embedding row. A non-empty pos needs n * n_pos values; non-empty seq and out need
// n each.
vomba_ubatch make_ubatch(const std::vector<int32_t> & tokens, const std::vector<int32_t> & pos,
                         const std::vector<int32_t> & seq, const std::vector<int8_t> & out,
                         const std::vector<float> * embd, uint32_t n_pos, bool equal_seqs, uint32_t n_seqs) {
    const uint32_t n = (uint32_t) tokens.size();
    auto d = std::make_shared<vomba_ubatch::data_t>();
    d->token.assign(tokens.begin(), tokens.end());
    if (embd != nullptr) {
        d->embd = *embd;
    }
    d->pos.resize((size_t) n * n_pos);
    for (uint32_t i = 0; i < n * n_pos; ++i) {
        // Default positions restart for each position dimension: 3 tokens with n_pos 2 give 0, 1,
        // 2, 0, 1, 2.
        d->pos[i] = pos.empty() ? (int32_t) (i % n) : pos[i];
    }
    d->n_seq_id.assign(n, 1);
    d->seq_id_data.resize(n);
    d->output.resize(n);
    std::set<int32_t> seen;
    for (uint32_t i = 0; i < n; ++i) {
        d->seq_id_data[i] = seq.empty() ? 0 : seq[i];
        d->output[i] = out.empty() ? 1 : out[i];
        seen.insert(d->seq_id_data[i]);
    }
    d->seq_id.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        // These pointers aim into seq_id_data, so that vector must not be resized from here on.
        d->seq_id[i] = &d->seq_id_data[i];
    }
    d->seq_idx.assign(VOMBA_MAX_SEQ, -1);
    for (int32_t s : seen) {
        // The set iterates in ascending order, so ids {2, 0, 2} give seq_id_unq {0, 2}, with
        // seq_idx[0] = 0, seq_idx[2] = 1 and -1 elsewhere. Ids must lie in 0 to VOMBA_MAX_SEQ - 1.
        d->seq_idx[(size_t) s] = (int32_t) d->seq_id_unq.size();
        d->seq_id_unq.push_back(s);
    }

    vomba_ubatch ub;
    ub.equal_seqs_flag = equal_seqs ? 1 : 0;
    ub.n_tokens        = n;
    ub.n_seqs          = n_seqs != 0 ? n_seqs : n;
    // With n_seqs left at 0 each token counts as its own sequence, giving 1 here; 6 tokens with
    // n_seqs 2 give 3. The test avoids dividing by zero for an empty batch.
    ub.n_seq_tokens    = ub.n_seqs != 0 ? n / ub.n_seqs : 0;
    ub.n_seqs_unq      = (uint32_t) d->seq_id_unq.size();
    ub.n_pos           = n_pos;
    ub.token           = embd == nullptr ? d->token.data() : nullptr;
    ub.embd            = embd != nullptr ? d->embd.data() : nullptr;
    ub.pos             = d->pos.data();
    ub.n_seq_id        = d->n_seq_id.data();
    ub.seq_id          = d->seq_id.data();
    ub.seq_id_unq      = d->seq_id_unq.data();
    ub.seq_idx         = d->seq_idx.data();
    ub.output          = d->output.data();
    // The raw pointers above refer to vectors inside d, which would be freed on return if the
    // batch did not hold on to it.
    ub.data            = d;
    return ub;
}

vomba_cparams test_cparams(const vomba_model & model, bool flash_attn, bool causal_attn, bool embeddings) {
    vomba_cparams c = {};
    c.n_ctx            = 256;
    c.n_ctx_seq        = 256;
    c.n_batch          = 256;
    c.n_ubatch         = 256;
    c.n_seq_max        = 1;
    c.n_outputs_max    = 256;
    c.n_threads        = 2;
    c.n_threads_batch  = 2;
    c.rope_freq_base   = model.hparams.freq_base_train;
    c.rope_freq_scale  = model.hparams.freq_scale_train;
    c.n_ctx_orig_yarn  = model.hparams.n_ctx_train;
    c.yarn_ext_factor  = 0.0f;
    c.yarn_attn_factor = 1.0f;
    c.yarn_beta_fast   = 32.0f;
    c.yarn_beta_slow   = 1.0f;
    c.embeddings       = embeddings;
    c.causal_attn      = causal_attn;
    c.offload_kqv      = true;
    c.flash_attn       = flash_attn;
    c.kv_unified       = true;
    c.pooling_type     = 0;
    return c;
}

cpu_graph_runner::cpu_graph_runner() {
    cpu = zarn_backend_init_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU, nullptr);
    // tiny graphs: one thread is fastest, and spinning workers only slow a loaded test machine down
    zarn_backend_cpu_set_n_threads(cpu, 1);
    zarn_backend_buffer_type_t buft = zarn_backend_get_default_buffer_type(cpu);
    sched = zarn_backend_sched_new(&cpu, &buft, 1, 16384, false, false);
}

cpu_graph_runner::~cpu_graph_runner() {
    // The scheduler was created over the backend, so it goes first.
    zarn_backend_sched_free(sched);
    zarn_backend_free(cpu);
}

llm_graph_params cpu_graph_runner::params(const vomba_model & model, const vomba_cparams & cparams,
                                          const vomba_ubatch & ubatch, uint32_t n_outputs, llm_graph_result * res,
                                          const vomba_memory_context_i * mctx) const {
    llm_graph_params p;
    p.arch        = model.arch;
    p.hparams     = model.hparams;
    p.cparams     = cparams;
    p.ubatch      = ubatch;
    p.gtype       = LLM_GRAPH_TYPE_DEFAULT;
    p.sched       = sched;
    p.backend_cpu = cpu;
    p.mctx        = mctx;
    p.n_outputs   = n_outputs;
    p.res         = res;
    return p;
}

// With reuse, p.res must already hold a graph that an earlier call allocated on this scheduler;
// only the inputs are written anew before computing.
bool cpu_graph_runner::run(const vomba_model & model, const llm_graph_params & p, bool reuse) {
    llm_graph_result * res = p.res;
    if (!reuse) {
        res->reset();
        std::unique_ptr<llm_graph_context> g(model.build_arch_graph(p));
        res->set_outputs(p);
        zarn_backend_sched_reset(sched);
        if (!zarn_backend_sched_alloc_graph(sched, res->get_gf())) {
            return false;
        }
    }
    // Inputs are written after allocation because their tensors have no memory before it.
    res->set_inputs(&p.ubatch);
    return zarn_backend_sched_graph_compute(sched, res->get_gf()) == ZARN_STATUS_SUCCESS;
}

std::vector<std::vector<float>> cpu_graph_runner::rows(const zarn_tensor * t) {
    std::vector<float> all((size_t) zarn_nelements(t));
    zarn_backend_tensor_get(t, all.data(), 0, all.size() * sizeof(float));
    std::vector<std::vector<float>> out;
    // Reads the tensor as 32-bit floats and flattens the higher dimensions: sizes 4 x 3 x 2 give 6
    // rows of 4. The first size must not be zero.
    for (int64_t r = 0; r < zarn_nelements(t) / t->ne[0]; ++r) {
        out.emplace_back(all.begin() + r * t->ne[0], all.begin() + (r + 1) * t->ne[0]);
    }
    return out;
}

vomba_model * load_tiny(const tiny_model & m, const char * name) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vomba-graph-" + std::to_string(getpid()) + "-" + name)).string();
    if (!m.write(path)) {
        return nullptr;
    }
    vomba_model_params mp = vomba_model_default_params();
    vomba_model * model = vomba_model_load_from_file(path.c_str(), mp);
    // The file is deleted whether or not the load succeeded; the process id in its name keeps
    // parallel test processes apart.
    std::remove(path.c_str());
    return model;
}
