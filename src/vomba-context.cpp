// Runs a model for a caller: settles the settings, splits batches into micro-batches, builds or
// reuses a compute graph for each and copies its results into one host buffer. Decode passes
// through sched_reserve, the memory's init_batch, output_reserve and process_ubatch. Copies out of
// the graph are asynchronous, so readers synchronize before touching a row. Rows may land out of
// batch order: decode records the exchanges in output_swaps and the getters apply them through
// output_reorder. Settings that set needs_reserve make the next decode or encode rebuild the
// scheduler. The C functions towards the end check arguments and turn exceptions into status codes
// or null.
#define ZARN_FILE "src/vomba-context"
#include "vomba-context.h"

#include "vomba-context-state-device.h"
#include "vomba-impl.h"
#include "vomba-kv-cells.h"
#include "vomba-model.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

//
// construction
//

// Bytes the process may still map under its address-space limit, or SIZE_MAX without one.
static size_t address_space_left() {
    // A failed query is treated like an unlimited one, so a system that cannot answer does not
    // shrink the context.
    rlimit lim = {};
    if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
        return SIZE_MAX;
    }
    // The first number in statm is the program's total mapped size in pages. If it cannot be read,
    // pages stays 0 and the whole limit counts as free.
    unsigned long long pages = 0;
    if (FILE * f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%llu", &pages) != 1) {
            pages = 0;
        }
        fclose(f);
    }
    // With 262144 pages of 4096 bytes, 1 GiB is in use, and a limit of 8 GiB leaves 7 GiB. The
    // comparison below comes before the subtraction because the unsigned difference would wrap
    // once usage has passed the limit.
    const size_t used = (size_t) pages * (size_t) sysconf(_SC_PAGE_SIZE);
    return lim.rlim_cur > used ? (size_t) (lim.rlim_cur - used) : 0;
}

// Rounds x up to a multiple of n: pad_to(1000, 256) is 1255 / 256 = 4, times 256 = 1024, while
// 1024 itself stays 1024 and 0 stays 0. n must not be zero and x + n - 1 must fit in 32 bits.
static uint32_t pad_to(uint32_t x, uint32_t n) {
    return ((x + n - 1) / n) * n;
}

// Settles cparams first, then creates what depends on them: backends, samplers, output buffer,
// memory, scheduler. The order matters, since n_batch is capped by n_ctx, n_ubatch by n_batch, and
// the buffers are sized from all three. Bad settings and failed allocations are thrown;
// vomba_init_from_model turns them into a null result.
vomba_context::vomba_context(const vomba_model & model, vomba_context_params params)
    : model(model), cparams{}, cvec(std::make_shared<vomba_adapter_cvec>()) {
    balloc = std::make_unique<vomba_batch_allocr>(model.hparams.n_pos_per_embd(),
                                                  model.hparams.pos_table ? (vomba_pos) model.hparams.n_ctx_train : 0);

    VOMBA_LOG_INFO("%s: constructing vomba_context\n", __func__);

    // The clock starts where the model's own loading started, so the load time that synchronize
    // takes after the first evaluation covers loading and that evaluation together.
    t_start_us = model.t_start_us;
    t_load_us  = model.t_load_us;

    const vomba_hparams & hparams = model.hparams;

    // Zero becomes one sequence, because n_ctx is divided by this number further down.
    cparams.n_seq_max = std::max(1u, params.n_seq_max);
    if (cparams.n_seq_max > VOMBA_MAX_SEQ) {
        throw std::runtime_error("n_seq_max must be <= " + std::to_string(VOMBA_MAX_SEQ));
    }

    cparams.n_rs_seq = params.n_rs_seq;
    if (cparams.n_rs_seq > 0 && !llm_arch_supports_rs_rollback(model.arch)) {
        VOMBA_LOG_DEBUG("%s: n_rs_seq=%u requested but model arch does not support recurrent partial rollback; clamping to 0\n",
                        __func__, cparams.n_rs_seq);
        cparams.n_rs_seq = 0;
    }

    cparams.n_threads        = params.n_threads;
    cparams.n_threads_batch  = params.n_threads_batch;
    // A negative YaRN parameter, which is the default, means the model's own value. The model's
    // extension factor may be negative too; that case is settled in the RoPE block below.
    cparams.yarn_ext_factor  = params.yarn_ext_factor  >= 0.0f ? params.yarn_ext_factor  : hparams.yarn_ext_factor;
    cparams.yarn_attn_factor = params.yarn_attn_factor >= 0.0f ? params.yarn_attn_factor : hparams.yarn_attn_factor;
    cparams.yarn_beta_fast   = params.yarn_beta_fast   >= 0.0f ? params.yarn_beta_fast   : hparams.yarn_beta_fast;
    cparams.yarn_beta_slow   = params.yarn_beta_slow   >= 0.0f ? params.yarn_beta_slow   : hparams.yarn_beta_slow;
    cparams.embeddings       = params.embeddings;
    cparams.offload_kqv      = params.offload_kqv;
    cparams.no_perf          = params.no_perf;

    cparams.embeddings_nextn        = false;
    cparams.embeddings_nextn_masked = false;
    cparams.warmup                  = false;

    // One entry more than there are layers, since set_embeddings_layer_inp accepts every index
    // from 0 up to and including n_layer(). Both vectors must keep the same length, as
    // output_reserve walks them with one index.
    cparams.embd_layer_inp.assign(hparams.n_layer() + 1, false);
    embd_layer_inp.assign(hparams.n_layer() + 1, {});

    cparams.ctx_type     = params.ctx_type;
    cparams.pooling_type = params.pooling_type;

    cparams.n_ctx           = params.n_ctx == 0 ? hparams.n_ctx_train : params.n_ctx;

    // a learned position table has no row at or past n_ctx_train: no sequence may grow beyond it
    if (hparams.pos_table) {
        // In a unified cache a single sequence may fill the whole context, so the limit applies to
        // all of n_ctx. Otherwise each sequence has its share: n_ctx = 4096 with 4 sequences is
        // 1024 each, and a table of 512 positions cuts n_ctx to 512 * 4 = 2048.
        const uint32_t n_seqs  = params.kv_unified ? 1 : cparams.n_seq_max;
        const uint32_t per_seq = cparams.n_ctx / n_seqs;
        if (per_seq > hparams.n_ctx_train) {
            VOMBA_LOG_WARN("%s: n_ctx_seq (%u) > n_ctx_train (%u): the model's learned positions end there, using "
                           "n_ctx_seq = %u\n", __func__, per_seq, hparams.n_ctx_train, hparams.n_ctx_train);
            cparams.n_ctx = hparams.n_ctx_train * n_seqs;
        }
    }

    // a model file may claim a trained context of billions of tokens: the default context keeps its cache
    // within half the free memory, and a context whose cache alone exceeds the machine's memory is refused
    // before anything is allocated
    {
        // Cache bytes for one token, summed over the layers. Two layers with 1024 key and 1024
        // value elements each, stored as F16 at two bytes, give 2 * (2048 + 2048) = 8192 bytes.
        double per_token = 0.0;
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            per_token += zarn_type_sizef(params.type_k) * hparams.n_embd_k_gqa(il) +
                         zarn_type_sizef(params.type_v) * hparams.n_embd_v_gqa(il);
        }
        // Without a CPU device, or if it reports no total, mem_total stays 0 and the size check
        // below is skipped.
        size_t mem_free = 0, mem_total = 0;
        if (zarn_backend_dev_t cpu = zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU)) {
            zarn_backend_dev_memory(cpu, &mem_free, &mem_total);
        }
        const double gib = 1024.0 * 1024.0 * 1024.0;
        if (per_token > 0.0 && mem_total > 0) {
            // each cell also keeps its positions and sequence set, which dominate for a small model
            per_token += 2.0 * sizeof(vomba_pos) + sizeof(vomba_kv_cell_ext) + sizeof(vomba_seq_set);
            const double need = per_token * cparams.n_ctx;
            // Half of the smaller of free memory and remaining address space. When the device
            // reports no free figure, its total is used instead.
            const double room = std::min((double) (mem_free > 0 ? mem_free : mem_total), (double) address_space_left()) / 2.0;
            if (params.n_ctx == 0 && need > room) {
                // Rounded down to a multiple of 256, with 256 as the floor. A room of 4 GiB at
                // 8300 bytes per token holds about 517465 tokens, which is 2021 whole blocks, so
                // fit = 517376. A size the caller asked for is not shrunk here; it is refused only
                // when it exceeds the machine's total memory.
                const uint32_t fit = (uint32_t) std::max(256.0, std::floor(room / per_token / 256.0) * 256.0);
                VOMBA_LOG_WARN("%s: the trained context of %u tokens needs %.1f GiB of cache, more than half the "
                               "free memory (%.1f GiB): using n_ctx = %u\n", __func__, cparams.n_ctx, need / gib,
                               2.0 * room / gib, fit);
                cparams.n_ctx = fit;
            } else if (need > (double) mem_total) {
                throw std::runtime_error(vomba_format("n_ctx = %u needs %.1f GiB of cache, more than the memory (%.1f GiB)",
                                                      cparams.n_ctx, need / gib, mem_total / gib));
            }
        }
    }
    // Zero stands for the model's trained value in both RoPE frequency settings, which is also
    // what the default parameters hold.
    cparams.rope_freq_base  = params.rope_freq_base  == 0.0f ? hparams.freq_base_train  : params.rope_freq_base;
    cparams.rope_freq_scale = params.rope_freq_scale == 0.0f ? hparams.freq_scale_train : params.rope_freq_scale;

    // First choice is the caller's value, then the one stored with the model, then the trained
    // context length.
    cparams.n_ctx_orig_yarn = params.yarn_orig_ctx != 0       ? params.yarn_orig_ctx :
                              hparams.n_ctx_orig_yarn != 0    ? hparams.n_ctx_orig_yarn :
                                                                hparams.n_ctx_train;

    cparams.cb_eval           = params.cb_eval;
    cparams.cb_eval_user_data = params.cb_eval_user_data;
    cparams.ctx_other         = nullptr;

    // companion contexts of draft heads
    const bool no_head = model.tok_embd == nullptr || model.output == nullptr;
    // With 1 a companion context is required in any case, with 2 only if this model lacks its
    // token embeddings or its output tensor. The companion's memory is handed to create_memory
    // further down, so it has to exist before this context.
    if (hparams.needs_companion == 1 || (hparams.needs_companion == 2 && no_head)) {
        if (params.ctx_other == nullptr) {
            throw std::runtime_error(std::string(llm_arch_name(model.arch)) +
                                     " requires ctx_other to be set (this warning is normal during memory fitting)");
        }
        cparams.ctx_other = params.ctx_other;
    }

    // backend samplers given with the parameters: chains only, attached once the backends exist
    for (size_t i = 0; params.samplers != nullptr && i < params.n_samplers; ++i) {
        if (vomba_sampler_chain_get(params.samplers[i].sampler, -1) == nullptr) {
            throw std::runtime_error("the backend samplers must be of type vomba_sampler_chain");
        }
    }

    // RoPE and YaRN
    {
        int32_t rope_scaling_type = params.rope_scaling_type;
        if (rope_scaling_type == VOMBA_ROPE_SCALING_TYPE_UNSPECIFIED) {
            rope_scaling_type = hparams.rope_scaling_type_train;
        }
        // Turning scaling off wins over a frequency scale given by the caller or the model.
        if (rope_scaling_type == VOMBA_ROPE_SCALING_TYPE_NONE) {
            cparams.rope_freq_scale = 1.0f;
        }
        // Still negative means that neither the caller nor the model decided: extension is then
        // fully on for YaRN scaling and off for the other types.
        if (cparams.yarn_ext_factor < 0.0f) {
            cparams.yarn_ext_factor = rope_scaling_type == VOMBA_ROPE_SCALING_TYPE_YARN ? 1.0f : 0.0f;
        }
        if (cparams.yarn_ext_factor != 0.0f) {
            // The frequency scale is the inverse of the stretch: a scale of 0.25 gives factor = 4
            // and L = ln 4, about 1.386.
            const float factor = 1.0f / cparams.rope_freq_scale;
            const float L      = logf(factor);
            const float mscale_all_dim = hparams.rope_yarn_log_mul;
            float a;
            if (mscale_all_dim == 0.0f) {
                a = factor <= 1.0f ? 1.0f : 0.1f * L + 1.0f;
            } else {
                // With mscale_all_dim = 0.707, factor 4 and no scaled flag, mscale is 1 and a =
                // 1.1386 / 1.0980, about 1.037. With the flag set, both terms are equal and a is
                // 1.
                const float mscale = (mscale_all_dim != 1.0f && hparams.yarn_mscale_scaled) ? mscale_all_dim : 1.0f;
                a = factor <= 1.0f ? 1.0f : (0.1f * mscale * L + 1.0f) / (0.1f * mscale_all_dim * L + 1.0f);
                VOMBA_LOG_WARN("%s: setting new yarn_attn_factor = %.4f (mscale == %.1f, mscale_all_dim = %.1f)\n",
                               __func__, a, mscale, mscale_all_dim);
            }
            // Dividing by 0.1 * L + 1 takes the standard YaRN magnitude back out of a. In the
            // plain case with factor 4, a is 1.1386 and the result is 1; in the 0.707 example it
            // is 1 / 1.0980, about 0.911. The result replaces the value taken from the parameters
            // above.
            cparams.yarn_attn_factor = a / (0.1f * L + 1.0f);
        }
        // The model's own attention factor is applied on top, whether or not extension is active.
        cparams.yarn_attn_factor *= hparams.rope_attn_factor;
    }

    // If the model names no pooling either, the context falls back to one embedding per token.
    if (cparams.pooling_type == VOMBA_POOLING_TYPE_UNSPECIFIED) {
        cparams.pooling_type = hparams.pooling_type == VOMBA_POOLING_TYPE_UNSPECIFIED ? VOMBA_POOLING_TYPE_NONE : hparams.pooling_type;
    }

    if (params.attention_type == VOMBA_ATTENTION_TYPE_UNSPECIFIED) {
        cparams.causal_attn = hparams.causal_attn;
    } else {
        cparams.causal_attn = params.attention_type == VOMBA_ATTENTION_TYPE_CAUSAL;
    }

    // Automatic mode starts out enabled and stays provisional: resolve_fused_ops tests it during
    // the first reservation and may switch it off.
    cparams.flash_attn      = params.flash_attn_type != VOMBA_FLASH_ATTN_TYPE_DISABLED;
    cparams.flash_attn_auto = params.flash_attn_type == VOMBA_FLASH_ATTN_TYPE_AUTO;

    // The fused operators follow the same scheme: assumed available, marked as undecided, and
    // switched off one by one if a probe finds them on the wrong device.
    cparams.gdn_fused_ar = cparams.gdn_fused_ch = cparams.gdn_fused_auto = true;
    cparams.lid_fused = cparams.lid_fused_auto = true;
    cparams.dsv4_hc_fused_pre = cparams.dsv4_hc_fused_comb = cparams.dsv4_hc_fused_post = cparams.dsv4_hc_fused_auto = true;

    // the batch never exceeds the context with causal attention
    cparams.n_batch  = cparams.causal_attn ? std::min(cparams.n_ctx, params.n_batch) : params.n_batch;
    // Zero takes over the batch size, and a micro-batch is never larger than a batch. With causal
    // attention, n_ctx = 512, n_batch = 2048 and n_ubatch = 0, both come out as 512. n_ctx is not
    // padded yet at this point, so n_ctx = 1000 caps the batch at 1000 although the context grows
    // to 1024 below.
    cparams.n_ubatch = std::min(cparams.n_batch, params.n_ubatch == 0 ? params.n_batch : params.n_ubatch);

    // For a model with an encoder the caller's limit is set aside, because an encoder pass can
    // output a row for each token of the batch.
    cparams.n_outputs_max = params.n_outputs_max != 0 && !vomba_model_has_encoder(&model) ? params.n_outputs_max : cparams.n_batch;

    cparams.op_offload        = params.op_offload;
    cparams.kv_unified        = params.kv_unified;
    cparams.pipeline_parallel = false;
    // the decoder's relative-position buckets are laid out over one cache stream
    if (hparams.keep_encoder_output && !cparams.kv_unified && cparams.n_seq_max > 1) {
        VOMBA_LOG_WARN("%s: the %s decoder needs one cache for all sequences: using a unified KV cache\n", __func__,
                       model.arch_name().c_str());
        cparams.kv_unified = true;
    }

    {
        // Only a value that atoi reads as a nonzero number disables reuse; an empty or non-numeric
        // value leaves it on.
        const char * env = getenv("VOMBA_GRAPH_REUSE_DISABLE");
        if (env != nullptr) {
            graph_reuse_disable = atoi(env) != 0;
        }
        if (graph_reuse_disable) {
            VOMBA_LOG_WARN("%s: graph reuse disabled\n", __func__);
        }
    }

    // context sizes
    cparams.n_ctx = pad_to(cparams.n_ctx, 256);
    // One shared cache lets a single sequence use all of it, so the limit per sequence equals the
    // total.
    if (cparams.kv_unified) {
        cparams.n_ctx_seq = cparams.n_ctx;
    } else {
        // The share is padded up and the total is then recomputed from it. With n_ctx = 1024 and 3
        // sequences, 1024 / 3 = 341 becomes 512 per sequence and n_ctx ends at 1536. More
        // sequences than cells would divide to 0, which is refused just below.
        cparams.n_ctx_seq = pad_to(cparams.n_ctx / cparams.n_seq_max, 256);
        if (cparams.n_ctx_seq == 0) {
            throw std::runtime_error("n_ctx_seq == 0");
        }
        if (cparams.n_ctx != cparams.n_ctx_seq * cparams.n_seq_max) {
            cparams.n_ctx = cparams.n_ctx_seq * cparams.n_seq_max;
            VOMBA_LOG_WARN("%s: n_ctx is not divisible by n_seq_max - rounding down to %u\n", __func__, cparams.n_ctx);
        }
    }

    // the padding may have passed the table's end again
    if (hparams.pos_table && cparams.n_ctx_seq > hparams.n_ctx_train) {
        // For a table of 1000 positions, 1024 after padding is cut back to 1000. In that case
        // n_ctx_seq is no longer a multiple of 256.
        cparams.n_ctx_seq = hparams.n_ctx_train;
        cparams.n_ctx     = cparams.kv_unified ? cparams.n_ctx_seq : cparams.n_ctx_seq * cparams.n_seq_max;
    }

    VOMBA_LOG_INFO("%s: n_seq_max     = %u\n", __func__, cparams.n_seq_max);
    VOMBA_LOG_INFO("%s: n_ctx         = %u\n", __func__, cparams.n_ctx);
    VOMBA_LOG_INFO("%s: n_ctx_seq     = %u\n", __func__, cparams.n_ctx_seq);
    VOMBA_LOG_INFO("%s: n_batch       = %u\n", __func__, cparams.n_batch);
    VOMBA_LOG_INFO("%s: n_ubatch      = %u\n", __func__, cparams.n_ubatch);
    VOMBA_LOG_INFO("%s: causal_attn   = %d\n", __func__, cparams.causal_attn);
    VOMBA_LOG_INFO("%s: flash_attn    = %s\n", __func__, vomba_flash_attn_type_name(params.flash_attn_type));
    VOMBA_LOG_INFO("%s: kv_unified    = %s\n", __func__, cparams.kv_unified ? "true" : "false");
    VOMBA_LOG_INFO("%s: freq_base     = %.1f\n", __func__, cparams.rope_freq_base);
    VOMBA_LOG_INFO("%s: freq_scale    = %g\n", __func__, cparams.rope_freq_scale);
    VOMBA_LOG_INFO("%s: n_rs_seq      = %u\n", __func__, cparams.n_rs_seq);
    VOMBA_LOG_INFO("%s: n_outputs_max = %u\n", __func__, cparams.n_outputs_max);

    if (cparams.n_ctx_seq < hparams.n_ctx_train) {
        VOMBA_LOG_INFO("%s: n_ctx_seq (%u) < n_ctx_train (%u) -- the full capacity of the model will not be utilized\n",
                       __func__, cparams.n_ctx_seq, hparams.n_ctx_train);
    }
    if (cparams.n_ctx_seq > hparams.n_ctx_train) {
        VOMBA_LOG_WARN("%s: n_ctx_seq (%u) > n_ctx_train (%u) -- possible training context overflow\n",
                       __func__, cparams.n_ctx_seq, hparams.n_ctx_train);
    }

    // A vocabulary-only context stops here with no backends, scheduler, memory or output buffer.
    // Code that can run on such a context has to allow for that, as synchronize does with its
    // check for a null scheduler and decode and encode do through sched_available.
    if (hparams.vocab_only) {
        return;
    }

    // backends: the model's devices, the accelerators, then the CPU
    for (const vomba_device & d : model.devices) {
        zarn_backend_t backend = zarn_backend_dev_init(d.dev, nullptr);
        if (backend == nullptr) {
            throw std::runtime_error(vomba_format("failed to initialize %s backend", zarn_backend_dev_name(d.dev)));
        }
        backends.emplace_back(backend);
    }
    for (size_t i = 0; i < zarn_backend_dev_count(); ++i) {
        zarn_backend_dev_t dev = zarn_backend_dev_get(i);
        if (zarn_backend_dev_type(dev) == ZARN_BACKEND_DEVICE_TYPE_ACCEL) {
            zarn_backend_t backend = zarn_backend_dev_init(dev, nullptr);
            if (backend == nullptr) {
                throw std::runtime_error(vomba_format("failed to initialize %s backend", zarn_backend_dev_name(dev)));
            }
            backends.emplace_back(backend);
        }
    }
    backend_cpu = zarn_backend_init_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (backend_cpu == nullptr) {
        throw std::runtime_error("failed to initialize CPU backend");
    }
    // The backends list owns this backend like the others; backend_cpu remains a plain pointer to
    // it, used later to recognise the CPU and to look up its functions.
    backends.emplace_back(backend_cpu);

    for (const auto & backend : backends) {
        zarn_backend_dev_t dev = zarn_backend_get_device(backend.get());
        zarn_backend_reg_t reg = dev != nullptr ? zarn_backend_dev_backend_reg(dev) : nullptr;
        if (reg != nullptr) {
            // Optional functions are looked up by name, so a backend that does not offer one is
            // simply left out of the list. graph_compute later walks these lists instead of
            // repeating the lookup.
            auto fn = (zarn_backend_set_n_threads_t) zarn_backend_reg_get_proc_address(reg, "zarn_backend_set_n_threads");
            if (fn != nullptr) {
                set_n_threads_fns.emplace_back(backend.get(), fn);
            }
            auto pool_fn = (void (*)(zarn_backend_t, zarn_threadpool_t)) zarn_backend_reg_get_proc_address(
                reg, "zarn_backend_blas_set_threadpool");
            if (pool_fn != nullptr) {
                set_cpu_pool_fns.emplace_back(backend.get(), pool_fn);
            }
        }
    }

    // Has to follow the creation of the backends, since it passes the callback to those in the
    // list at the time of the call.
    set_abort_callback(params.abort_callback, params.abort_callback_data);

    {
        const int32_t n_vocab = model.vocab.n_tokens();
        // An identity table: entry i holds token id i, for the whole vocabulary.
        sampling.token_ids_full_vocab.resize((size_t) std::max(n_vocab, 0));
        for (int32_t i = 0; i < n_vocab; ++i) {
            sampling.token_ids_full_vocab[(size_t) i] = i;
        }
        // Samplers are attached before the first output_reserve, because that call lays out the
        // sampling rows only when samplers are present.
        for (size_t i = 0; params.samplers != nullptr && i < params.n_samplers; ++i) {
            const vomba_sampler_seq_config & sc = params.samplers[i];
            if (set_sampler(sc.seq_id, sc.sampler)) {
                VOMBA_LOG_INFO("%s: setting backend sampler for seq_id %d (n = %d)\n", __func__, sc.seq_id,
                               vomba_sampler_chain_n(sc.sampler));
            }
        }
    }

    // output_reserve reports failure as 0 rows, so a result below the request is the error case.
    // The initial size is one row per sequence.
    if (output_reserve((int32_t) cparams.n_seq_max) < (int32_t) cparams.n_seq_max) {
        throw std::runtime_error("failed to reserve initial output buffer");
    }
    VOMBA_LOG_INFO("%s: %10s  output buffer size = %8.2f MiB\n", __func__, zarn_backend_buffer_name(buf_output.get()),
                   zarn_backend_buffer_get_size(buf_output.get()) / 1024.0 / 1024.0);

    {
        vomba_memory_params params_mem = {};
        params_mem.type_k   = params.type_k;
        params_mem.type_v   = params.type_v;
        params_mem.swa_full = params.swa_full;
        params_mem.ctx_type = (uint32_t) params.ctx_type;
        // A context with a companion builds its memory with access to the companion's memory;
        // otherwise there is none to refer to.
        params_mem.mem_other = cparams.ctx_other != nullptr ? cparams.ctx_other->get_memory() : nullptr;
        // The result may be null for a model that keeps no memory. decode then hands its batches
        // to encode, and the reservation runs without a memory context.
        memory.reset(model.create_memory(params_mem, cparams));
    }

    VOMBA_LOG_DEBUG("%s: enumerating backends\n", __func__);
    for (const auto & backend : backends) {
        zarn_backend_t b = backend.get();
        zarn_backend_dev_t dev = zarn_backend_get_device(b);
        zarn_backend_buffer_type_t buft = zarn_backend_get_default_buffer_type(b);
        if (dev != nullptr && zarn_backend_dev_type(dev) == ZARN_BACKEND_DEVICE_TYPE_CPU && !model.devices.empty()) {
            // pinned host memory of the first device makes copies to it fast
            zarn_backend_buffer_type_t host = zarn_backend_dev_host_buffer_type(model.devices[0].dev);
            if (host != nullptr) {
                buft = host;
            }
        }
        // The three vectors run in parallel: index i names the same backend in each. The scheduler
        // takes the first two as arrays, and the third records the compute buffer sizes.
        backend_ptrs.push_back(b);
        backend_bufts.push_back(buft);
        backend_buf_sizes.push_back(0);
    }
    VOMBA_LOG_DEBUG("%s: backend_ptrs.size() = %zu\n", __func__, backend_ptrs.size());

    {
        // Pipeline parallelism needs several devices, more GPU layers than n_layer(), a split by
        // layer, the cache on the devices and no tensor placed by hand.
        bool pp = model.n_devices() > 1 && model.n_gpu_layers() > (int32_t) hparams.n_layer() &&
                  model.split_mode() == VOMBA_SPLIT_MODE_LAYER && cparams.offload_kqv && !model.has_tensor_overrides();
        if (pp) {
            for (const auto & backend : backends) {
                zarn_backend_dev_t dev = zarn_backend_get_device(backend.get());
                if (dev == nullptr || zarn_backend_dev_type(dev) == ZARN_BACKEND_DEVICE_TYPE_CPU) {
                    continue;
                }
                zarn_backend_dev_props props;
                zarn_backend_dev_get_props(dev, &props);
                // One device without asynchronous compute or events is enough to rule it out, as
                // the stages could not overlap.
                if (!props.caps.async || !props.caps.events) {
                    pp = false;
                    break;
                }
            }
        }
        cparams.pipeline_parallel = pp;
        if (pp) {
            VOMBA_LOG_INFO("%s: pipeline parallelism enabled\n", __func__);
        }
    }

    // Comes last in the setup, because the worst-case graphs depend on the memory, the backend
    // arrays and the pipeline choice made above.
    sched_reserve();

    // Checked after the reservation, since an automatic flash attention setting is decided there
    // and may end up off.
    if (!cparams.flash_attn && zarn_is_quantized(params.type_v)) {
        throw std::runtime_error("quantized V cache was requested, but this requires Flash Attention");
    }
}

// The storage is created on first use, so contexts that do not ask for it pay nothing. The
// reference stays valid until the context is destroyed, as this function does not replace an
// existing object.
vomba_state_storage & vomba_context::get_state_storage() {
    if (!state_storage) {
        state_storage = std::make_unique<vomba_state_storage>();
    }
    return *state_storage;
}

// Waits for running work first, because that work may still write into buffers released below. It
// then compares the compute buffers with the sizes recorded at reservation.
vomba_context::~vomba_context() {
    synchronize();
    if (sched && !model.hparams.no_alloc) {
        for (size_t i = 0; i < backend_ptrs.size(); ++i) {
            zarn_backend_t backend = backend_ptrs[i];
            zarn_backend_buffer_type_t buft = backend_bufts[i];
            // A difference means that some graph needed another amount of memory than the worst
            // case measured by sched_reserve. Contexts without allocation are left out, since
            // their sizes were only planned.
            const size_t size_exp = backend_buf_sizes[i];
            const size_t size_act = zarn_backend_sched_get_buffer_size(sched.get(), backend);
            if (size_exp == size_act) {
                VOMBA_LOG_DEBUG("%s: %10s compute buffer size is %8.4f MiB, matches expectation of %8.4f MiB\n",
                                "~vomba_context", zarn_backend_buft_name(buft), size_act / (1024.0 * 1024.0),
                                size_exp / (1024.0 * 1024.0));
            } else {
                VOMBA_LOG_WARN("%s: %10s compute buffer size of %8.4f MiB, does not match expectation of %8.4f MiB\n",
                               "~vomba_context", zarn_backend_buft_name(buft), size_act / (1024.0 * 1024.0),
                               size_exp / (1024.0 * 1024.0));
            }
        }
    }
    release_adapters_lora();
    zarn_opt_free(opt_ctx);
    // graph results refer to the scheduler's allocations: release them first
    gf_res_last.reset();
    gf_res_reserve.reset();
    sched.reset();
    state_storage.reset();
    memory.reset();
    buf_output.reset();
}

//
// reservation
//

uint32_t vomba_context::graph_max_nodes(uint32_t n_tokens) const {
    // Gives an upper bound for the nodes of one graph, which sizes both the graph results and the
    // scheduler. For a large-graph architecture with 512 tokens and 300 tensors it is max(40 *
    // 512, 32 * 300) = 20480.
    const bool large = model.arch_large_graph();
    if (large) {
        return std::max<uint32_t>(40u * n_tokens, 32u * (uint32_t) model.n_tensors());
    }
    uint32_t n_lora_nodes = 0;
    // a term's nodes: the middle product, its scale, the column view (and the planes' reshapes), the
    // second product and the sum
    for (const vomba_adapter_lora * adapter : model.loras) {
        n_lora_nodes += 8u * (uint32_t) adapter->ab_map.size();
    }
    // For the other architectures, 300 tensors give max(1024, 2400) = 2400 nodes, and a LoRA
    // adapter with 200 entries adds 8 * 200 = 1600, for 4000 in all. Counting every adapter of the
    // model, applied or not, keeps the bound valid when one is switched on later.
    return std::max<uint32_t>(1024u, 8u * (uint32_t) model.n_tensors()) + n_lora_nodes;
}

// Rebuilds the scheduler and sizes its buffers for the largest graphs the context can meet, so
// that ordinary decodes need no new allocation. It does nothing unless needs_reserve is set, which
// makes it cheap to call at the start of each decode. Failures are thrown.
void vomba_context::sched_reserve() {
    if (!needs_reserve) {
        return;
    }
    needs_reserve = false;

    VOMBA_LOG_INFO("%s: reserving ...\n", __func__);
    // The scheduler and graph results replaced below may still be in use by an asynchronous
    // compute, so that has to finish first.
    synchronize();

    const int64_t t_start = zarn_time_us();

    // The worst case is a full micro-batch, or the whole context if that is smaller, with as many
    // output rows as allowed for that many tokens.
    const uint32_t n_tokens  = std::min(cparams.n_ctx, cparams.n_ubatch);
    const uint32_t n_seqs    = cparams.n_seq_max;
    const uint32_t n_outputs = std::min(cparams.n_outputs_max, n_tokens);

    const size_t max_nodes = graph_max_nodes(n_tokens);
    VOMBA_LOG_DEBUG("%s: max_nodes = %zu\n", __func__, max_nodes);

    // Replacing gf_res_last also drops the last computed graph, which was allocated by the old
    // scheduler and must not be reused with the new one.
    gf_res_last    = std::make_unique<llm_graph_result>((int64_t) max_nodes);
    gf_res_reserve = std::make_unique<llm_graph_result>((int64_t) max_nodes);

    sched.reset(zarn_backend_sched_new(backend_ptrs.data(), backend_bufts.data(), (int) backend_ptrs.size(), max_nodes,
                                       cparams.pipeline_parallel, cparams.op_offload));

    vomba_memory_context_ptr mctx;
    if (memory) {
        VOMBA_LOG_DEBUG("%s: reserving full memory module\n", __func__);
        // Asks the memory for a context that stands for a full cache, so that the graph is
        // measured at its largest.
        mctx = memory->init_full();
        if (!mctx) {
            throw std::runtime_error("failed to initialize memory module");
        }
    }

    VOMBA_LOG_DEBUG("%s: worst-case: n_tokens = %d, n_seqs = %d, n_outputs = %d\n", __func__, n_tokens, n_seqs, n_outputs);

    // Must run before the measurements, since each fused operator that is switched off changes the
    // graph that is to be measured.
    resolve_fused_ops(mctx.get(), n_seqs);

    const bool no_alloc = model.hparams.no_alloc;

    int n_splits_pp = -1;
    int n_nodes_pp  = -1;
    int n_splits_tg = -1;
    int n_nodes_tg  = -1;

    {
        // First the prompt graph. Without allocation this pass writes the planned size of each
        // backend into backend_buf_sizes; the two later passes measure into a scratch array and
        // leave those numbers alone.
        zarn_cgraph * gf = graph_reserve(n_tokens, n_seqs, n_outputs, mctx.get(), no_alloc,
                                         no_alloc ? backend_buf_sizes.data() : nullptr);
        if (gf == nullptr) {
            if (!cparams.pipeline_parallel) {
                throw std::runtime_error("failed to allocate compute pp buffers");
            }
            // Pipeline parallelism keeps extra copies of data and needs more memory, so it is
            // given up before the reservation is declared failed.
            VOMBA_LOG_WARN("%s: compute buffer allocation failed, retrying without pipeline parallelism\n", __func__);
            cparams.pipeline_parallel = false;
            // The choice is fixed when a scheduler is created, so switching it off takes a new
            // scheduler and a second attempt.
            sched.reset(zarn_backend_sched_new(backend_ptrs.data(), backend_bufts.data(), (int) backend_ptrs.size(),
                                               max_nodes, false, cparams.op_offload));
            gf = graph_reserve(n_tokens, n_seqs, n_outputs, mctx.get(), false, nullptr);
            if (gf == nullptr) {
                throw std::runtime_error("failed to allocate compute pp buffers");
            }
        }
        n_splits_pp = zarn_backend_sched_get_n_splits(sched.get());
        n_nodes_pp  = zarn_graph_n_nodes(gf);
    }

    {
        // The generation graph: one token per sequence, each of them an output.
        zarn_cgraph * gf = graph_reserve(n_seqs, n_seqs, n_seqs, mctx.get(), no_alloc, nullptr);
        if (gf == nullptr) {
            throw std::runtime_error("failed to allocate compute tg buffers");
        }
        n_splits_tg = zarn_backend_sched_get_n_splits(sched.get());
        n_nodes_tg  = zarn_graph_n_nodes(gf);
    }

    {
        // the prompt graph last, so the buffers fit the larger of the two
        zarn_cgraph * gf = graph_reserve(n_tokens, n_seqs, n_outputs, mctx.get(), no_alloc, nullptr);
        if (gf == nullptr) {
            throw std::runtime_error("failed to allocate compute pp buffers");
        }
    }

    for (size_t i = 0; i < backend_ptrs.size(); ++i) {
        zarn_backend_t backend = backend_ptrs[i];
        zarn_backend_buffer_type_t buft = backend_bufts[i];
        // Without allocation the sizes planned in the first pass stay in place; otherwise the
        // scheduler's real sizes are recorded, for the log, for memory_breakdown and for the check
        // in the destructor.
        if (!no_alloc) {
            backend_buf_sizes[i] = zarn_backend_sched_get_buffer_size(sched.get(), backend);
        }
        if (backend_buf_sizes[i] > 1) {
            VOMBA_LOG_INFO("%s: %10s compute buffer size = %8.2f MiB\n", __func__, zarn_backend_buft_name(buft),
                           backend_buf_sizes[i] / 1024.0 / 1024.0);
        }
    }

    if (n_nodes_pp == n_nodes_tg) {
        VOMBA_LOG_INFO("%s: graph nodes  = %d\n", __func__, n_nodes_pp);
    } else {
        VOMBA_LOG_INFO("%s: graph nodes  = %d (with bs=%d), %d (with bs=1)\n", __func__, n_nodes_pp, n_tokens, n_nodes_tg);
    }
    if (n_splits_pp == n_splits_tg) {
        VOMBA_LOG_INFO("%s: graph splits = %d\n", __func__, n_splits_pp);
    } else {
        VOMBA_LOG_INFO("%s: graph splits = %d (with bs=%d), %d (with bs=1)\n", __func__, n_splits_pp, n_tokens, n_splits_tg);
    }

    const int64_t t_end = zarn_time_us();
    VOMBA_LOG_INFO("%s: reserve took %.2f ms, sched copies = %d\n", __func__, (t_end - t_start) / 1000.0,
                   zarn_backend_sched_get_n_copies(sched.get()));
}

// An unknown context type throws. Its callers are graph_reserve and decode; decode makes the call
// inside its try block, so the exception becomes a failed micro-batch there.
llm_graph_type vomba_context::graph_type_of_ctx() const {
    switch (cparams.ctx_type) {
        case VOMBA_CONTEXT_TYPE_DEFAULT: return LLM_GRAPH_TYPE_DEFAULT;
        case VOMBA_CONTEXT_TYPE_MTP:     return LLM_GRAPH_TYPE_DECODER_MTP;
        default:                         throw std::runtime_error("Unsupported ctx type");
    }
}

// Builds a graph for a made-up micro-batch of the given shape, then allocates buffers for it or,
// with split_only, just plans them. It returns null if building or allocation fails and passes on
// exceptions. The graph lives in gf_res_reserve, so the next reservation replaces it. sizes may be
// given only together with split_only.
zarn_cgraph * vomba_context::graph_reserve(uint32_t n_tokens, uint32_t n_seqs, uint32_t n_outputs,
                                           const vomba_memory_context_i * mctx, bool split_only, size_t * sizes) {
    VOMBA_LOG_DEBUG("%s: reserving a graph for ubatch with n_tokens = %4u, n_seqs = %2u, n_outputs = %4u\n", __func__,
                    n_tokens, n_seqs, n_outputs);
    ZARN_ASSERT(n_outputs >= 1);

    // The micro-batch is laid out as equal parts per sequence, so the count is rounded up: 10
    // tokens for 4 sequences become 12, three each.
    if (n_tokens % n_seqs != 0) {
        n_tokens = ((n_tokens + (n_seqs - 1)) / n_seqs) * n_seqs;
        VOMBA_LOG_DEBUG("%s: making n_tokens a multiple of n_seqs - n_tokens = %u, n_seqs = %u, n_outputs = %u\n",
                        __func__, n_tokens, n_seqs, n_outputs);
    }

    // Resetting the scheduler drops the allocations of the last computed graph, so that graph is
    // forgotten too. Otherwise process_ubatch could take it for reusable.
    zarn_backend_sched_reset(sched.get());
    gf_res_last->reset();

    // graph_params reads the member n_outputs, so it is changed for the time of the build and put
    // back afterwards, also when the build throws.
    const int32_t save_n_outputs = this->n_outputs;
    this->n_outputs = (int32_t) n_outputs;

    vomba_batch_allocr balloc_rsv(model.hparams.n_pos_per_embd());
    vomba_ubatch ubatch = balloc_rsv.ubatch_reserve(n_tokens / n_seqs, n_seqs);

    // token i < n_seqs names sequence i and is an output; the other tokens keep no ids (their
    // pointers still lead to a zero, for readers that look at the first id)
    {
        std::vector<vomba_seq_id> & ids = ubatch.data->seq_id_data;
        ids.assign(ubatch.n_tokens, 0);
        // The pointers lead into ids, which belongs to the micro-batch's own data. The vector must
        // not be resized after this loop, or they would dangle.
        for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
            ubatch.seq_id[i] = &ids[i];
        }
        for (uint32_t i = 0; i < n_seqs && i < ubatch.n_tokens; ++i) {
            ids[i]             = (vomba_seq_id) i;
            ubatch.n_seq_id[i] = 1;
            ubatch.output[i]   = 1;
        }
    }

    zarn_cgraph * gf = nullptr;
    try {
        const llm_graph_type gtype = graph_type_of_ctx();

        llm_graph_params params = graph_params(gf_res_reserve.get(), ubatch, mctx, gtype);
        gf_res_reserve->reset();
        gf = model.build_graph(params);
    } catch (...) {
        this->n_outputs = save_n_outputs;
        throw;
    }
    this->n_outputs = save_n_outputs;

    if (gf == nullptr) {
        VOMBA_LOG_ERROR("%s: failed to build the worst-case graph\n", __func__);
        return nullptr;
    }

    if (split_only) {
        // planning without allocating: measure into a scratch array when no sizes are wanted
        std::vector<size_t> scratch(backend_ptrs.size(), 0);
        zarn_backend_sched_reserve_size(sched.get(), gf, sizes != nullptr ? sizes : scratch.data());
    } else {
        ZARN_ASSERT(!sizes);
        if (!zarn_backend_sched_reserve(sched.get(), gf)) {
            VOMBA_LOG_ERROR("%s: failed to allocate compute buffers\n", __func__);
            return nullptr;
        }
    }

    return gf;
}

// One entry of the table of optional operators: op is compared with the op recorded on fused graph
// nodes, name is for the log, and n_seq_tokens is the number of tokens per sequence in the test
// graph.
struct llm_fused_op_probe {
    int32_t      op;
    const char * name;
    int32_t      n_seq_tokens;
};

// Decides once per context which fused operators stay on. For each one it plans a small graph and
// checks that the scheduler puts the fused nodes on the same device as their layer. A mismatch
// usually means that the device lacks the operator, and running it elsewhere would move data
// between devices in that layer.
void vomba_context::resolve_fused_ops(const vomba_memory_context_i * mctx, uint32_t n_seqs) {
    auto probe = [&](const llm_fused_op_probe & p, bool & flag) {
        // An operator that is already off needs no graph built for it.
        if (!flag) {
            return;
        }
        // Every token is an output here. With 4 sequences, the entry with 16 tokens per sequence
        // gets a graph of 64 tokens and the others one of 4. The reservation is split_only, so no
        // compute buffers are allocated for the test.
        const uint32_t n_tokens = (uint32_t) p.n_seq_tokens * n_seqs;
        if (graph_reserve(n_tokens, n_seqs, n_tokens, mctx, true, nullptr) == nullptr) {
            throw std::runtime_error(std::string("failed to reserve graph for ") + p.name + " check");
        }
        // If the model's graph has no node of this kind, the loop finds nothing and the flag stays
        // on, which changes nothing for that model.
        for (const llm_graph_fused_node & node : gf_res_reserve->fused_nodes) {
            if (node.op != p.op) {
                continue;
            }
            ZARN_ASSERT(node.il >= 0);
            zarn_backend_dev_t dev_layer = model.dev_layer(node.il);
            zarn_backend_t backend = zarn_backend_sched_get_tensor_backend(sched.get(), node.tensor);
            zarn_backend_dev_t dev_node = backend != nullptr ? zarn_backend_get_device(backend) : nullptr;
            if (dev_node != dev_layer) {
                VOMBA_LOG_WARN("%s: layer %d is assigned to device %s but %s is assigned to device %s (usually due to missing support)\n",
                               "resolve_fused_ops", node.il, dev_layer ? zarn_backend_dev_name(dev_layer) : "none", p.name,
                               dev_node ? zarn_backend_dev_name(dev_node) : "none");
                // One misplaced layer switches the operator off for the whole context. The flag
                // refers straight into cparams, so the graphs of later probes are built with this
                // result.
                flag = false;
                VOMBA_LOG_WARN("%s: %s not supported, set to disabled\n", "resolve_fused_ops", p.name);
                return;
            }
        }
        VOMBA_LOG_INFO("%s: %s enabled\n", "resolve_fused_ops", p.name);
    };

    // The first number of each entry has to match the op value stored on the fused nodes, and the
    // order is used below, where entries are picked by index.
    static const llm_fused_op_probe k_probes[] = {
        { 0, "Flash Attention", 1 },
        { 1, "fused Gated Delta Net (autoregressive)", 1 },
        { 2, "fused Gated Delta Net (chunked)", 16 },
        { 3, "Lightning Indexer", 1 },
        { 4, "fused DeepSeek V4 HC pre", 1 },
        { 5, "fused DeepSeek V4 HC comb", 1 },
        { 6, "fused DeepSeek V4 HC post", 1 },
    };

    // The auto flag is cleared after the probe, so a later reservation keeps the decision instead
    // of testing again. Flash attention is settled first, and the following probes build their
    // graphs with that choice.
    if (cparams.flash_attn_auto) {
        probe(k_probes[0], cparams.flash_attn);
        cparams.flash_attn_auto = false;
    }
    if (cparams.gdn_fused_auto) {
        VOMBA_LOG_INFO("%s: resolving fused Gated Delta Net support:\n", __func__);
        probe(k_probes[1], cparams.gdn_fused_ar);
        probe(k_probes[2], cparams.gdn_fused_ch);
        cparams.gdn_fused_auto = false;
    }
    if (cparams.lid_fused_auto) {
        VOMBA_LOG_INFO("%s: resolving fused Lightning Indexer support:\n", __func__);
        probe(k_probes[3], cparams.lid_fused);
        cparams.lid_fused_auto = false;
    }
    if (cparams.dsv4_hc_fused_auto) {
        VOMBA_LOG_INFO("%s: resolving fused DeepSeek V4 HC support:\n", __func__);
        probe(k_probes[4], cparams.dsv4_hc_fused_pre);
        probe(k_probes[5], cparams.dsv4_hc_fused_comb);
        probe(k_probes[6], cparams.dsv4_hc_fused_post);
        cparams.dsv4_hc_fused_auto = false;
    }
}

//
// settings
//

static void * cpu_reg_entry(zarn_backend_t backend_cpu, const char * name) {
    // Finds a function of the CPU backend by name. The result is null when the backend has no
    // device, no registry or no such entry; callers cast it to the right type and must check it
    // before the call.
    zarn_backend_dev_t dev = zarn_backend_get_device(backend_cpu);
    zarn_backend_reg_t reg = dev != nullptr ? zarn_backend_dev_backend_reg(dev) : nullptr;
    return reg != nullptr ? zarn_backend_reg_get_proc_address(reg, name) : nullptr;
}

// The CPU backend keeps the pool of the last graph: a caller's pool must not stay there once the caller
// takes it back, or the next graph would touch it (to pause it) after the caller has freed it.
void vomba_context::forget_caller_threadpool() {
    // Without a caller's pool there is nothing to forget. A pool the context made itself is
    // handled in own_threadpool.
    if (backend_cpu == nullptr || (threadpool == nullptr && threadpool_batch == nullptr)) {
        return;
    }
    auto set_tp = (decltype(zarn_backend_cpu_set_threadpool) *) cpu_reg_entry(backend_cpu, "zarn_backend_cpu_set_threadpool");
    if (set_tp != nullptr) {
        set_tp(backend_cpu, nullptr);
    }
    for (const auto & [backend, fn] : set_cpu_pool_fns) {
        fn(backend, nullptr);
    }
}

// The caller keeps ownership of both pools and must keep them alive until they are replaced or
// detached. Without a separate batch pool, tp serves prompts as well. The backends drop the old
// pools first, since the caller may free those once this returns.
void vomba_context::attach_threadpool(zarn_threadpool_t tp, zarn_threadpool_t tp_batch) {
    VOMBA_LOG_DEBUG("%s: call\n", __func__);
    forget_caller_threadpool();
    threadpool       = tp;
    threadpool_batch = tp_batch != nullptr ? tp_batch : tp;
}

// After this call the next graph runs on a pool made by own_threadpool, and the caller may free
// its own.
void vomba_context::detach_threadpool() {
    VOMBA_LOG_DEBUG("%s: call\n", __func__);
    forget_caller_threadpool();
    threadpool       = nullptr;
    threadpool_batch = nullptr;
}

// Takes effect with the next graph. If the new count exceeds the context's own pool,
// own_threadpool replaces that pool with a larger one.
void vomba_context::set_n_threads(int32_t n_threads, int32_t n_threads_batch) {
    VOMBA_LOG_DEBUG("%s: n_threads = %d, n_threads_batch = %d\n", __func__, n_threads, n_threads_batch);
    cparams.n_threads       = n_threads;
    cparams.n_threads_batch = n_threads_batch;
}

// Stores the callback and passes it to those backends that offer an entry for it; the others
// cannot be interrupted. A compute that ends as aborted is reported by decode as 2.
void vomba_context::set_abort_callback(bool (*cb)(void * data), void * data) {
    VOMBA_LOG_DEBUG("%s: call\n", __func__);
    abort_callback      = cb;
    abort_callback_data = data;
    for (const auto & backend : backends) {
        zarn_backend_dev_t dev = zarn_backend_get_device(backend.get());
        zarn_backend_reg_t reg = dev != nullptr ? zarn_backend_dev_backend_reg(dev) : nullptr;
        if (reg == nullptr) {
            continue;
        }
        auto fn = (zarn_backend_set_abort_callback_t) zarn_backend_reg_get_proc_address(reg, "zarn_backend_set_abort_callback");
        if (fn != nullptr) {
            fn(backend.get(), abort_callback, abort_callback_data);
        }
    }
}

// Read at the next decode: embedding rows are then laid out in the output buffer and every token
// of the batch counts as an output.
void vomba_context::set_embeddings(bool value) {
    VOMBA_LOG_DEBUG("%s: value = %d\n", __func__, value);
    cparams.embeddings = value;
}

// masked selects how the rows are kept: one per output token if true, one per token of the batch
// if false. This decides the buffer size in output_reserve and the meaning of the index in
// get_embeddings_nextn_ith.
void vomba_context::set_embeddings_nextn(bool value, bool masked) {
    VOMBA_LOG_DEBUG("%s: value = %d, masked = %d\n", __func__, value, masked);
    cparams.embeddings_nextn        = value;
    cparams.embeddings_nextn_masked = masked;
}

// lid may equal n_layer(), the extra entry made in the constructor. A new reservation is requested
// because the set of tensors the graph has to expose changes.
void vomba_context::set_embeddings_layer_inp(int32_t lid, bool enable) {
    VOMBA_LOG_DEBUG("%s: lid = %d, enable = %d\n", __func__, lid, enable);
    ZARN_ASSERT(lid >= 0 && "lid <= model.hparams.n_layer()");
    ZARN_ASSERT((uint32_t) lid <= model.hparams.n_layer() && "lid <= model.hparams.n_layer()");
    cparams.embd_layer_inp[(size_t) lid] = enable;
    needs_reserve = true;
}

void vomba_context::set_nextn_layer_offset(int32_t offset) {
    cparams.nextn_layer_offset = offset;
}

// An unchanged value returns early, since a new reservation rebuilds the scheduler and its
// buffers. encode changes the field directly around its pass and so avoids that cost.
void vomba_context::set_causal_attn(bool value) {
    VOMBA_LOG_DEBUG("%s: value = %d\n", __func__, value);
    if (cparams.causal_attn == value) {
        return;
    }
    cparams.causal_attn = value;
    needs_reserve = true;
}

void vomba_context::set_warmup(bool value) {
    VOMBA_LOG_DEBUG("%s: value = %d\n", __func__, value);
    cparams.warmup = value;
}

//
// decode and encode
//

void vomba_context::synchronize() {
    // A vocabulary-only context has no scheduler and nothing to wait for.
    if (!sched) {
        return;
    }
    zarn_backend_sched_synchronize(sched.get());

    // Work is booked by the number of tokens queued since the last call: exactly one counts as a
    // generation step, more count as prompt. Two single-token decodes without a synchronize
    // between them therefore appear as a prompt of two tokens.
    if (n_queued_tokens == 1) {
        if (!cparams.no_perf) {
            t_gen_us += zarn_time_us() - t_compute_start_us;
        }
        n_gen_runs++;
    } else if (n_queued_tokens > 1) {
        if (!cparams.no_perf) {
            t_prompt_us += zarn_time_us() - t_compute_start_us;
        }
        n_prompt_tokens += (int32_t) n_queued_tokens;
    }

    // The first finished evaluation ends the load phase, so load time includes lazily read weights
    // and warm-up effects.
    if (n_queued_tokens > 0 && !evaluated_once) {
        t_load_us      = zarn_time_us() - t_start_us;
        evaluated_once = true;
    }

    // A zero start time tells the next decode or encode to start the clock. Several calls queued
    // in a row share one start and are timed together.
    n_queued_tokens    = 0;
    t_compute_start_us = 0;
}

// Carries out pending changes of the memory, or a defragmenting pass when optimize is set, then
// reserves again. It returns true if an update was run and false if there was nothing to do or it
// could not be prepared. A failed apply still returns true and is reported through
// memory_update_failed, which decode clears beforehand and checks afterwards.
bool vomba_context::memory_update(bool optimize) {
    if (!memory) {
        return false;
    }

    {
        vomba_memory_context_ptr mctx = memory->init_update(this, optimize);
        if (!mctx) {
            VOMBA_LOG_ERROR("%s: failed to prepare memory update\n", __func__);
            return false;
        }
        switch (mctx->get_status()) {
            case VOMBA_MEMORY_STATUS_SUCCESS:
                break;
            case VOMBA_MEMORY_STATUS_NO_UPDATE:
                // The usual case: nothing is pending, and the cost of a new reservation is
                // avoided.
                return false;
            case VOMBA_MEMORY_STATUS_FAILED_PREPARE:
            case VOMBA_MEMORY_STATUS_FAILED_COMPUTE:
                VOMBA_LOG_ERROR("%s: failed to prepare memory update\n", __func__);
                return false;
        }

        // The update may use the scheduler for graphs of its own, after which the last decode's
        // graph cannot be reused.
        gf_res_last->reset();

        if (!mctx->apply()) {
            VOMBA_LOG_ERROR("%s: failed to apply memory update\n", __func__);
            memory_update_failed = true;
        }
    }

    // the update may have changed the memory's layout: reserve the worst-case graph again
    {
        vomba_memory_context_ptr mctx = memory->init_full();
        if (!mctx) {
            throw std::runtime_error("failed to initialize memory context");
        }
        const uint32_t n_tokens  = std::min(cparams.n_ctx, cparams.n_ubatch);
        const uint32_t n_outputs = std::min(cparams.n_outputs_max, n_tokens);
        // A failure here is only logged, because process_ubatch allocates each new graph itself
        // and reports an error if that fails.
        if (graph_reserve(n_tokens, cparams.n_seq_max, n_outputs, mctx.get()) == nullptr) {
            VOMBA_LOG_ERROR("%s: failed to reserve graph after the memory update\n", __func__);
        }
    }

    return true;
}

// Gathers what a graph build depends on and is also what can_reuse compares with. It reads the
// context's current cparams and n_outputs, so callers set these first: decode counts the
// micro-batch's outputs, and encode switches causal attention off.
llm_graph_params vomba_context::graph_params(llm_graph_result * res, const vomba_ubatch & ubatch,
                                             const vomba_memory_context_i * mctx, llm_graph_type gtype) const {
    llm_graph_params p;
    p.arch        = model.arch;
    p.hparams     = model.hparams;
    p.cparams     = cparams;
    p.ubatch      = ubatch;
    p.gtype       = gtype;
    p.sched       = sched.get();
    p.backend_cpu = backend_cpu;
    p.cvec        = cvec.get();
    p.loras       = &loras;
    p.mctx        = mctx;
    p.cross       = &cross;
    p.samplers    = sampling.samplers;
    p.n_outputs   = (uint32_t) n_outputs;
    p.cb          = graph_get_cb();
    p.res         = res;
    return p;
}

// Returns the context's own pool, made when first needed and replaced only by a larger one. Null
// means that the CPU backend runs without a shared pool: for a single thread, without a CPU
// backend, when its functions are not found, or when creation fails.
zarn_threadpool_t vomba_context::own_threadpool(int32_t n_threads) {
    // A pool with room for more threads is good enough: one of 8 also serves a graph that asks for
    // 4.
    if (threadpool_own.pool != nullptr && threadpool_own.n_threads >= n_threads) {
        return threadpool_own.pool;
    }
    if (n_threads <= 1 || backend_cpu == nullptr) {
        return threadpool_own.pool;
    }
    auto new_fn  = (decltype(zarn_threadpool_new) *) cpu_reg_entry(backend_cpu, "zarn_threadpool_new");
    auto free_fn = (decltype(zarn_threadpool_free) *) cpu_reg_entry(backend_cpu, "zarn_threadpool_free");
    auto set_tp  = (decltype(zarn_backend_cpu_set_threadpool) *) cpu_reg_entry(backend_cpu, "zarn_backend_cpu_set_threadpool");
    if (new_fn == nullptr || free_fn == nullptr || set_tp == nullptr) {
        return nullptr;
    }
    // room for both thread counts, so that prompts and generation share one pool
    const int32_t n = std::max({ n_threads, cparams.n_threads, cparams.n_threads_batch });
    // The new size is the largest of the three counts. With 4 threads for generation and 8 for
    // prompts, the first call already makes 8, so switching between the two does not rebuild the
    // pool.
    if (threadpool_own.pool != nullptr) {
        // the backends must not keep the pool that is freed here
        set_tp(backend_cpu, nullptr);
        for (const auto & [backend, fn] : set_cpu_pool_fns) {
            fn(backend, nullptr);
        }
        threadpool_own.free_fn(threadpool_own.pool);
        threadpool_own.pool = nullptr;
    }
    zarn_threadpool_params tpp = zarn_threadpool_params_default(n);
    // Idle workers poll for the next graph for a few milliseconds, not the default's fifty times as
    // long: that still covers the gap between two generated tokens, but while a prompt's products run
    // on the BLAS backend's own threads they sleep instead of spinning beside them.
    tpp.poll = 1;
    threadpool_own.pool      = new_fn(&tpp);
    threadpool_own.n_threads = threadpool_own.pool != nullptr ? n : 0;
    threadpool_own.free_fn   = free_fn;
    if (threadpool_own.pool == nullptr) {
        VOMBA_LOG_WARN("%s: cannot make a pool of %d threads: each graph starts its own\n", __func__, n);
    }
    return threadpool_own.pool;
}

// Hands the graph to the scheduler and returns without waiting for the results; readers go through
// synchronize. batched picks the thread count and pool meant for prompts, otherwise those for
// single tokens are used.
zarn_status vomba_context::graph_compute(zarn_cgraph * gf, bool batched) {
    const int n_threads = batched ? cparams.n_threads_batch : cparams.n_threads;
    zarn_threadpool_t tp = batched ? threadpool_batch : threadpool;

    if (backend_cpu != nullptr) {
        // A pool attached by the caller takes precedence over the context's own.
        if (tp == nullptr) {
            tp = own_threadpool(n_threads);
        }
        // Set for every graph, also when tp is null, so that the backend does not hold on to the
        // pool of an earlier graph of the other kind.
        auto set_tp = (decltype(zarn_backend_cpu_set_threadpool) *) cpu_reg_entry(backend_cpu, "zarn_backend_cpu_set_threadpool");
        if (set_tp != nullptr) {
            set_tp(backend_cpu, tp);
        }
        for (const auto & [backend, fn] : set_cpu_pool_fns) {
            fn(backend, tp);
        }
    }

    // the CPU runs a graph of little work (a small model's token) on fewer workers than it may have
    int n_threads_cpu = n_threads;
    if (backend_cpu != nullptr) {
        auto for_work = (decltype(zarn_graph_n_threads_for_work) *) cpu_reg_entry(backend_cpu, "zarn_graph_n_threads_for_work");
        if (for_work != nullptr) {
            n_threads_cpu = for_work(gf, n_threads, tp);
        }
    }
    // The reduced count applies to the CPU backend alone; other backends that accept a thread
    // count get the configured one.
    for (const auto & [backend, fn] : set_n_threads_fns) {
        fn(backend, backend == backend_cpu ? n_threads_cpu : n_threads);
    }

    const zarn_status status = zarn_backend_sched_graph_compute_async(sched.get(), gf);
    if (status != ZARN_STATUS_SUCCESS) {
        VOMBA_LOG_ERROR("%s: zarn_backend_sched_graph_compute_async failed with error %d\n", "graph_compute", status);
    }
    return status;
}

// Makes the function that graph building calls for its tensors. It gives each tensor a name, such
// as norm-3 for layer 3, and pins a few of them to their layer's device. It captures this, so it
// must not outlive the context.
llm_graph_cb vomba_context::graph_get_cb() const {
    return [this](const vomba_ubatch & ubatch, zarn_tensor * cur, const char * name, int il) {
        if (il >= 0) {
            zarn_format_name(cur, "%s-%d", name, il);
        } else {
            zarn_set_name(cur, name);
        }

        // Tensors outside the layers have no layer device to be pinned to.
        if (il == -1) {
            return;
        }
        // with small batches the scheduler places these well itself
        if (ubatch.n_tokens >= 32 && !(model.n_gpu_layers() > (int32_t) model.hparams.n_layer())) {
            return;
        }
        // Reached with fewer than 32 tokens, or with more GPU layers than n_layer(). Of the layer
        // tensors only these two names are pinned; the scheduler chooses for the rest.
        if (strcmp(name, "norm") != 0 && strcmp(name, "l_last") != 0) {
            return;
        }
        zarn_backend_dev_t dev_layer = model.dev_layer(il);
        // If no backend matches the layer's device and supports the operation, nothing is pinned
        // and the scheduler's choice stands.
        for (const auto & backend : backends) {
            if (zarn_backend_get_device(backend.get()) == dev_layer && zarn_backend_supports_op(backend.get(), cur)) {
                zarn_backend_sched_set_tensor_backend(sched.get(), cur, backend.get());
            }
        }
    };
}

// Runs one micro-batch: applies the memory context, builds or reuses the graph, fills its inputs
// and starts the compute. On failure it returns null with the reason in ret. The result belongs to
// the context and is overwritten by the next micro-batch, so outputs must be fetched or queued for
// copying before then.
llm_graph_result * vomba_context::process_ubatch(const vomba_ubatch & ubatch, llm_graph_type gtype,
                                                 vomba_memory_context_i * mctx, zarn_status & ret) {
    // Comes before the graph is set up, so that graph and inputs see the memory as this
    // micro-batch needs it. An encoder pass gives no memory context and skips the step.
    if (mctx != nullptr && !mctx->apply()) {
        VOMBA_LOG_ERROR("%s: failed to apply memory context\n", __func__);
        ret = ZARN_STATUS_FAILED;
        return nullptr;
    }

    llm_graph_result * res = gf_res_last.get();
    llm_graph_params   params = graph_params(res, ubatch, mctx, gtype);

    // A graph can be kept if the new parameters lead to the same one, as for successive single
    // tokens; that saves building and allocation. Otherwise result and scheduler are both cleared
    // before the new graph is built.
    if (graph_reuse_disable || !res->can_reuse(params)) {
        res->reset();

        zarn_backend_sched_reset(sched.get());
        zarn_backend_sched_set_eval_callback(sched.get(), cparams.cb_eval, cparams.cb_eval_user_data);

        zarn_cgraph * gf = model.build_graph(params);
        if (gf == nullptr) {
            VOMBA_LOG_ERROR("%s: failed to initialize graph\n", __func__);
            ret = ZARN_STATUS_FAILED;
            return nullptr;
        }

        if (!zarn_backend_sched_alloc_graph(sched.get(), gf)) {
            VOMBA_LOG_ERROR("%s: failed to allocate graph\n", __func__);
            ret = ZARN_STATUS_ALLOC_FAILED;
            return nullptr;
        }
    } else {
        // With pipeline parallelism the previous run of this same graph may still be reading its
        // inputs, which set_inputs overwrites below, so it has to finish first.
        if (cparams.pipeline_parallel) {
            zarn_backend_sched_synchronize(sched.get());
        }
        n_graphs_reused++;
    }

    res->set_inputs(&ubatch);

    // More than one token counts as prompt work and uses the batch threads; a single token uses
    // the generation threads.
    const zarn_status status = graph_compute(res->get_gf(), ubatch.n_tokens > 1);
    if (status != ZARN_STATUS_SUCCESS) {
        VOMBA_LOG_ERROR("%s: failed to compute graph, compute status: %d\n", __func__, status);
        ret = status;
        return nullptr;
    }

    ret = ZARN_STATUS_SUCCESS;
    return res;
}

// Translates a failed compute status into decode's result: 2 for aborted, -2 for a failed
// allocation, -3 for other failures.
static int decode_status_of(zarn_status status) {
    switch (status) {
        case ZARN_STATUS_ABORTED:      return 2;
        case ZARN_STATUS_ALLOC_FAILED: return -2;
        case ZARN_STATUS_FAILED:       return -3;
        case ZARN_STATUS_SUCCESS:      break;
    }
    // Success ends up here as well: callers ask for a code only when there is no result, so
    // success at this point would break that rule.
    ZARN_ABORT("should not happen");
}

// Takes a failed micro-batch back out of the memory, so that cells without computed contents are
// not used later. For each sequence it removes everything from the lowest position in the
// micro-batch onwards: tokens of sequence 0 at positions 10 to 13 lead to seq_rm(0, 10, -1), where
// -1 leaves the end open.
void vomba_context::remove_failed_ubatch(const vomba_ubatch & ubatch) {
    if (!memory) {
        return;
    }
    vomba_pos pos_min[VOMBA_MAX_SEQ];
    // The largest position serves as the mark for a sequence that does not occur in the
    // micro-batch.
    std::fill(pos_min, pos_min + VOMBA_MAX_SEQ, std::numeric_limits<vomba_pos>::max());
    for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
        const vomba_seq_id s = ubatch.seq_id[i][0];
        pos_min[s] = std::min(pos_min[s], ubatch.pos[i]);
    }
    for (int s = 0; s < VOMBA_MAX_SEQ; ++s) {
        if (pos_min[s] == std::numeric_limits<vomba_pos>::max()) {
            continue;
        }
        VOMBA_LOG_WARN("%s: removing memory module entries for seq_id = %d, pos = [%d, +inf)\n", "decode", s, pos_min[s]);
        memory->seq_rm(s, pos_min[s], -1);
    }
}

// Runs the whole batch as one micro-batch without the memory and queues copies of its logits,
// embeddings or pooled rows. decode also comes here for models without a memory. Returns 0 on
// success, -1 for input it cannot accept, and otherwise the codes for allocation and compute
// failures.
int vomba_context::encode(const vomba_batch & batch_inp) {
    if (!batch_inp.token && !batch_inp.embd) {
        VOMBA_LOG_ERROR("%s: the batch has neither tokens nor embeddings\n", __func__);
        return -1;
    }

    if (!sched_available()) {
        return -1;
    }

    // a decoder that keeps a memory builds its graph over that memory: there is no encoder graph to run
    if (memory && !vomba_model_has_encoder(&model)) {
        VOMBA_LOG_ERROR("%s: the model has no encoder (architecture %s): use decode\n", __func__,
                        model.arch_name().c_str());
        return -1;
    }

    if (batch_inp.n_tokens <= 0) {
        VOMBA_LOG_ERROR("%s: n_tokens = %d, must be positive\n", __func__, batch_inp.n_tokens);
        return -1;
    }

    const vomba_hparams & hparams = model.hparams;
    // A unified cache takes any sequence id below VOMBA_MAX_SEQ; with separate streams, ids must
    // stay below n_seq_max. decode uses the same limit.
    const uint32_t n_seq_lim = cparams.kv_unified ? VOMBA_MAX_SEQ : cparams.n_seq_max;

    // a memory-less model asked for logits (diffusion steps) gives them for the batch's output rows
    // only; hidden states and an encoder pass cover every token
    const bool rows_asked = !memory && !cparams.embeddings && !cparams.embeddings_nextn;
    if (!balloc->init(batch_inp, model.vocab, nullptr, hparams.n_embd_inp_enc(), n_seq_lim, !rows_asked)) {
        VOMBA_LOG_ERROR("%s: failed to initialize batch\n", __func__);
        return -1;
    }

    const uint32_t n_tokens = balloc->get_n_tokens();
    const vomba_ubatch ubatch = balloc->split_simple(n_tokens);

    // The batch cannot be cut into smaller pieces, because attention in this pass is not causal
    // and each token may attend to all the others.
    if (cparams.n_ubatch < n_tokens) {
        VOMBA_LOG_ERROR("%s: encoder requires n_ubatch >= n_tokens (n_ubatch = %u, n_tokens = %u)\n", __func__,
                        cparams.n_ubatch, n_tokens);
        return -1;
    }

    // The vectors in embd_seq are targets of asynchronous copies. Clearing them frees their
    // storage, so pending copies must be done first.
    if (!embd_seq.empty()) {
        synchronize();
    }
    embd_seq.clear();

    if (t_compute_start_us == 0) {
        t_compute_start_us = zarn_time_us();
    }
    // Exchanges still pending belong to the previous batch's rows, which this call replaces.
    output_swaps.clear();

    sched_reserve();

    n_queued_tokens += n_tokens;

    const int64_t n_embd_out = hparams.n_embd_out();

    const uint32_t n_outputs_all = balloc->get_n_outputs();
    if (n_outputs_all == 0) {
        // no row asked for and no memory to fill: nothing to compute
        n_outputs = 0;
        return 0;
    }
    if (output_reserve((int32_t) n_outputs_all) < (int32_t) n_outputs_all) {
        VOMBA_LOG_ERROR("%s: could not reserve space for batch with %u outputs\n", __func__, n_outputs_all);
        return -2;
    }

    // rows in batch order, as the split keeps it
    int32_t n_rows = 0;
    for (uint32_t i = 0; i < n_tokens; ++i) {
        // Output flags 1, 0, 1 give the rows 0, -1, 1, where -1 marks a token without a row, which
        // output_resolve_row refuses.
        output_ids[i] = ubatch.output[i] != 0 ? n_rows++ : -1;
    }
    n_outputs = n_rows;

    // graph_params reads this flag, so it is switched off just for the build and compute. It is
    // restored before the result is checked, so the early return on failure does not leave it
    // changed.
    const bool causal_attn_org = cparams.causal_attn;
    cparams.causal_attn = false;

    zarn_status status;
    llm_graph_result * res = process_ubatch(ubatch, LLM_GRAPH_TYPE_ENCODER, nullptr, status);

    cparams.causal_attn = causal_attn_org;

    if (res == nullptr) {
        return decode_status_of(status);
    }

    // an encoder that publishes only hidden states has nothing for a context that wants logits
    if (!cparams.embeddings && !hparams.keep_encoder_output && res->get_logits() == nullptr &&
        !(cparams.embeddings_nextn && res->get_embd_nextn() != nullptr)) {
        VOMBA_LOG_ERROR("%s: the %s model gives no logits, only hidden states: create the context with embeddings "
                        "on\n", __func__, model.arch_name().c_str());
        return -1;
    }

    // The copy is only queued here; the values can be relied on after synchronize.
    if (logits.has_data() && res->get_logits() != nullptr) {
        zarn_tensor * t = res->get_logits();
        zarn_backend_t backend_res = zarn_backend_sched_get_tensor_backend(sched.get(), t);
        ZARN_ASSERT(backend_res != nullptr);
        const int64_t n_vocab = model.vocab.n_tokens();
        zarn_backend_tensor_get_async(backend_res, t, logits.data, 0, (size_t) n_outputs * n_vocab * sizeof(float));
    }
    // An encoder pass copies the logits of all its rows, so none is marked as left behind in the
    // graph.
    std::fill(sampling.logits_left.begin(), sampling.logits_left.end(), 0);

    // A pooled result takes precedence over the rows per token.
    zarn_tensor * t_embd = res->get_embd_pooled() != nullptr ? res->get_embd_pooled() : res->get_embd();
    if (embd.has_data() && t_embd != nullptr) {
        zarn_backend_t backend_embd = zarn_backend_sched_get_tensor_backend(sched.get(), t_embd);
        ZARN_ASSERT(backend_embd != nullptr);
        switch (cparams.pooling_type) {
            case VOMBA_POOLING_TYPE_NONE:
                ZARN_ASSERT((int64_t) n_tokens * n_embd_out <= (int64_t) embd.size);
                zarn_backend_tensor_get_async(backend_embd, t_embd, embd.data, 0, n_tokens * n_embd_out * sizeof(float));
                break;
            case VOMBA_POOLING_TYPE_MEAN:
            case VOMBA_POOLING_TYPE_CLS:
            case VOMBA_POOLING_TYPE_LAST:
            case VOMBA_POOLING_TYPE_RANK: {
                // Ranking gives one score per classifier output, so a row is n_cls_out wide
                // instead of the embedding width.
                const int64_t n_row = cparams.pooling_type == VOMBA_POOLING_TYPE_RANK ? hparams.n_cls_out : n_embd_out;
                for (uint32_t s = 0; s < ubatch.n_seqs_unq; ++s) {
                    const vomba_seq_id seq_id  = ubatch.seq_id_unq[s];
                    const int32_t      seq_idx = ubatch.seq_idx[seq_id];
                    std::vector<float> & out = embd_seq[seq_id];
                    out.resize((size_t) n_row);
                    // Reads the sequence's own row: with rows of 768 floats and index 2, the copy
                    // starts at byte 2 * 768 * 4 = 6144. The vector is sized before the copy is
                    // queued and must keep its storage until the copy is done.
                    zarn_backend_tensor_get_async(backend_embd, t_embd, out.data(), n_row * seq_idx * sizeof(float),
                                                  n_row * sizeof(float));
                }
                break;
            }
            default:
                ZARN_ABORT("unknown pooling type");
        }
    }

    // a draft head's encoder hands its rows on as next-token-head states
    if (cparams.embeddings_nextn && embd_nextn.has_data() && res->get_embd_nextn() != nullptr) {
        zarn_tensor * t = res->get_embd_nextn();
        zarn_backend_t backend_h = zarn_backend_sched_get_tensor_backend(sched.get(), t);
        ZARN_ASSERT(backend_h != nullptr);
        ZARN_ASSERT((int64_t) n_tokens * t->ne[0] <= (int64_t) embd_nextn.size);
        zarn_backend_tensor_get_async(backend_h, t, embd_nextn.data, 0, n_tokens * t->ne[0] * sizeof(float));
    }

    // Keeps the encoder's output for the decoder's cross attention. The copy into embd was
    // asynchronous, so it must finish before its values are duplicated here.
    if (hparams.keep_encoder_output && t_embd != nullptr) {
        synchronize();
        cross.n_embd = t_embd->ne[0];
        cross.n_enc  = t_embd->ne[1];
        cross.v_embd.assign(embd.data, embd.data + cross.n_embd * cross.n_enc);
        const vomba_batch & batch = balloc->get_batch();
        cross.seq_ids_enc.assign(n_tokens, {});
        // Remembers which sequences each encoded token belongs to, next to the hidden states of
        // the same token index.
        for (uint32_t i = 0; i < n_tokens; ++i) {
            for (int32_t s = 0; s < batch.n_seq_id[i]; ++s) {
                cross.seq_ids_enc[i].insert(batch.seq_id[i][s]);
            }
        }
    }

    return 0;
}

// The constructor returns early for a vocabulary-only model and creates no scheduler, so decode
// and encode ask this before doing any work.
bool vomba_context::sched_available() const {
    if (model.hparams.vocab_only) {
        VOMBA_LOG_ERROR("%s: the model was loaded without weights (vocabulary only): nothing can be computed\n", "decode");
        return false;
    }
    return true;
}

// Computes a batch and stores its tokens in the memory. Returns 0 on success, 1 if the memory has
// no room for the batch, 2 if the compute was aborted, -1 for invalid input, -2 for memory or
// allocation failures and -3 for failed computes or updates. If a later micro-batch fails, the
// earlier ones stay in the memory.
int vomba_context::decode(const vomba_batch & batch_inp) {
    if (!batch_inp.token && !batch_inp.embd) {
        VOMBA_LOG_ERROR("%s: the batch has neither tokens nor embeddings\n", __func__);
        return -1;
    }

    if (!sched_available()) {
        return -1;
    }

    // Models without a memory have no state to continue from, so their batch is computed in a
    // single pass.
    if (!memory) {
        VOMBA_LOG_DEBUG("%s: cannot decode batches with this context (calling encode() instead)\n", __func__);
        return encode(batch_inp);
    }

    if (batch_inp.n_tokens <= 0) {
        VOMBA_LOG_ERROR("%s: n_tokens == 0\n", __func__);
        return -1;
    }

    const vomba_hparams & hparams = model.hparams;

    // the decoder's cross attention reads what the last encode call left
    if (hparams.keep_encoder_output && cross.v_embd.empty()) {
        VOMBA_LOG_ERROR("%s: the %s decoder attends to an encoded input: call vomba_encode first\n", __func__,
                        model.arch_name().c_str());
        return -1;
    }

    const int64_t n_vocab    = model.vocab.n_tokens();
    const int64_t n_embd_out = hparams.n_embd_out();
    const uint32_t n_embd_inp = cparams.ctx_type == VOMBA_CONTEXT_TYPE_MTP && batch_inp.embd != nullptr ?
                                    hparams.n_embd_out() : hparams.n_embd_inp();

    // With embeddings on, each token needs a row, so the batch is initialised with all tokens as
    // outputs.
    const bool output_all = cparams.embeddings;
    const uint32_t n_seq_lim = cparams.kv_unified ? VOMBA_MAX_SEQ : cparams.n_seq_max;

    if (!balloc->init(batch_inp, model.vocab, memory.get(), n_embd_inp, n_seq_lim, output_all)) {
        VOMBA_LOG_ERROR("%s: failed to initialize batch\n", __func__);
        return -1;
    }

    const uint32_t n_tokens_all  = balloc->get_n_tokens();
    const uint32_t n_outputs_all = balloc->get_n_outputs();

    // a chain picks one token per sequence and call: a second output row of a sequence has no place
    if (!sampling.samplers.empty() && batch_inp.logits != nullptr) {
        std::map<vomba_seq_id, int32_t> per_seq;
        for (int32_t i = 0; i < batch_inp.n_tokens; ++i) {
            if (!batch_inp.logits[i]) {
                continue;
            }
            const int32_t n_seq = batch_inp.seq_id != nullptr ? batch_inp.n_seq_id[i] : 1;
            for (int32_t k = 0; k < n_seq; ++k) {
                const vomba_seq_id sid = batch_inp.seq_id != nullptr ? batch_inp.seq_id[i][k] : 0;
                // A token that belongs to several sequences counts once for each of them. Without
                // sequence ids, every token counts for sequence 0.
                if (++per_seq[sid] > 1) {
                    VOMBA_LOG_ERROR("%s: backend sampling requires at most one output token per sequence (seq_id %d had %d)\n",
                                    __func__, sid, per_seq[sid]);
                    return -1;
                }
            }
        }
    }

    if (output_all && n_outputs_all != n_tokens_all) {
        VOMBA_LOG_ERROR("%s: pooled embedding requires that all tokens are output (n_outputs_all = %d, n_tokens_all = %d)\n",
                        __func__, n_outputs_all, n_tokens_all);
        return -1;
    }

    // a batch larger than the context accepts is the caller's fault: refuse it rather than stop
    if (n_tokens_all > cparams.n_batch) {
        VOMBA_LOG_ERROR("%s: n_tokens_all = %u > n_batch = %u\n", __func__, n_tokens_all, cparams.n_batch);
        return -1;
    }
    // Without a causal mask a token may attend to later ones, so the whole batch must fit into one
    // micro-batch.
    if (!cparams.causal_attn && n_tokens_all > cparams.n_ubatch) {
        VOMBA_LOG_ERROR("%s: non-causal attention requires n_ubatch >= n_tokens (n_ubatch = %u, n_tokens = %u)\n",
                        __func__, cparams.n_ubatch, n_tokens_all);
        return -1;
    }

    // As in encode, pending copies into these vectors must finish before the vectors are freed.
    if (!embd_seq.empty()) {
        synchronize();
    }
    embd_seq.clear();

    if (t_compute_start_us == 0) {
        t_compute_start_us = zarn_time_us();
    }
    n_queued_tokens += n_tokens_all;

    output_swaps.clear();

    sched_reserve();

    // Changes to positions made since the last decode are carried out now, before the memory looks
    // for free cells and the graph reads them. The flag is cleared first so that it describes this
    // update alone.
    memory_update_failed = false;
    memory_update(false);
    if (memory_update_failed) {
        // positions the update was to correct are wrong: computing on them would give wrong outputs
        VOMBA_LOG_ERROR("%s: the pending memory update failed\n", __func__);
        return -3;
    }

    vomba_memory_context_ptr mctx;
    bool did_optimize = false;
    // Runs at most twice: a batch that finds no place gets one optimizing update and one more
    // attempt, and did_optimize prevents a third.
    while (true) {
        mctx = memory->init_batch(*balloc, cparams.n_ubatch, output_all);
        if (!mctx) {
            return -2;
        }
        switch (mctx->get_status()) {
            case VOMBA_MEMORY_STATUS_SUCCESS:
                break;
            case VOMBA_MEMORY_STATUS_NO_UPDATE:
                VOMBA_LOG_ERROR("%s: unexpected memory context status: %d\n", __func__, mctx->get_status());
                return -2;
            case VOMBA_MEMORY_STATUS_FAILED_PREPARE:
                if (!did_optimize) {
                    did_optimize = true;
                    if (memory_update(true)) {
                        VOMBA_LOG_DEBUG("%s: retrying batch size %d after cache optimization\n", __func__, balloc->get_n_tokens());
                        continue;
                    }
                }
                VOMBA_LOG_WARN("%s: failed to find a memory slot for batch of size %d\n", __func__, balloc->get_n_tokens());
                // Not an error of the batch itself: no part of it has been computed. The caller
                // can try a smaller batch or remove sequences first.
                return 1;
            case VOMBA_MEMORY_STATUS_FAILED_COMPUTE:
                VOMBA_LOG_ERROR("%s: compute failed while preparing batch of size %d\n", __func__, balloc->get_n_tokens());
                return -2;
        }
        break;
    }

    // Views into the output buffer are laid out anew here, so pointers from earlier getter calls
    // must not be used after this.
    if (output_reserve((int32_t) n_outputs_all) < (int32_t) n_outputs_all) {
        VOMBA_LOG_ERROR("%s: could not reserve space for batch with %d outputs\n", __func__, n_outputs_all);
        return -2;
    }

    // Two running offsets over the micro-batches, one in output rows and one in tokens. After a
    // first micro-batch of 512 tokens without outputs, token_offset is 512 and n_outputs_prev
    // still 0.
    int64_t n_outputs_prev = 0;
    uint64_t token_offset = 0;

    do {
        const vomba_ubatch & ubatch = mctx->get_ubatch();

        // For the length of the loop n_outputs holds the count of the current micro-batch, because
        // graph_params and the copies below read it. The total is set after the loop.
        if (n_outputs_all == n_tokens_all) {
            n_outputs = (int32_t) ubatch.n_tokens;
        } else {
            int32_t n = 0;
            for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
                n += ubatch.output[i] != 0;
            }
            n_outputs = n;
        }

        zarn_status status = ZARN_STATUS_FAILED;
        llm_graph_result * res = nullptr;
        // Exceptions are turned into a failed status here, so that the micro-batch is still
        // removed from the memory below.
        try {
            res = process_ubatch(ubatch, graph_type_of_ctx(), mctx.get(), status);
        } catch (const std::exception & err) {
            VOMBA_LOG_ERROR("%s: failed to compute micro-batch: %s\n", __func__, err.what());
            res    = nullptr;
            status = ZARN_STATUS_FAILED;
        }

        if (res == nullptr) {
            remove_failed_ubatch(ubatch);
            return decode_status_of(status);
        }

        // logits
        {
            zarn_tensor * t_logits = res->get_logits();
            const bool copy = host_needs_logits(res, ubatch);
            if (!sampling.logits_left.empty()) {
                const size_t end = std::min(sampling.logits_left.size(), (size_t) (n_outputs_prev + n_outputs));
                // A row whose logits stay in the graph is marked with 1, and get_logits_ith
                // refuses it later instead of returning stale numbers.
                for (size_t r = (size_t) n_outputs_prev; r < end; ++r) {
                    sampling.logits_left[r] = copy ? 0 : 1;
                }
            }
            if (logits.has_data() && t_logits != nullptr && n_outputs > 0 && copy) {
                zarn_backend_t backend_res = zarn_backend_sched_get_tensor_backend(sched.get(), t_logits);
                ZARN_ASSERT(backend_res != nullptr);
                ZARN_ASSERT(logits.data != nullptr);
                ZARN_ASSERT(n_outputs_prev + n_outputs <= n_outputs_all);
                ZARN_ASSERT((n_outputs_prev + n_outputs) * n_vocab <= (int64_t) logits.size);
                // The micro-batch's rows follow those of its predecessors: after 3 rows with a
                // vocabulary of 32000, the copy starts at float 96000.
                float * dst = logits.data + n_outputs_prev * n_vocab;
                zarn_backend_tensor_get_async(backend_res, t_logits, dst, 0, n_outputs * n_vocab * sizeof(float));
            }
        }

        // embeddings
        if (cparams.embeddings) {
            zarn_tensor * t_embd = res->get_embd_pooled() != nullptr ? res->get_embd_pooled() : res->get_embd();
            if (embd.has_data() && t_embd != nullptr && n_outputs > 0) {
                zarn_backend_t backend_embd = zarn_backend_sched_get_tensor_backend(sched.get(), t_embd);
                ZARN_ASSERT(backend_embd != nullptr);
                switch (cparams.pooling_type) {
                    case VOMBA_POOLING_TYPE_NONE: {
                        ZARN_ASSERT(embd.data != nullptr);
                        ZARN_ASSERT((n_outputs_prev + n_outputs) * n_embd_out <= (int64_t) embd.size);
                        float * dst = embd.data + n_outputs_prev * n_embd_out;
                        zarn_backend_tensor_get_async(backend_embd, t_embd, dst, 0, n_outputs * n_embd_out * sizeof(float));
                        break;
                    }
                    case VOMBA_POOLING_TYPE_MEAN:
                    case VOMBA_POOLING_TYPE_CLS:
                    case VOMBA_POOLING_TYPE_LAST:
                    case VOMBA_POOLING_TYPE_RANK: {
                        const int64_t n_row = cparams.pooling_type == VOMBA_POOLING_TYPE_RANK ? hparams.n_cls_out : n_embd_out;
                        // Pooled results are kept per sequence in embd_seq instead of in the
                        // shared output buffer, and get_embeddings_seq reads them from there.
                        for (uint32_t s = 0; s < ubatch.n_seqs_unq; ++s) {
                            const vomba_seq_id seq_id  = ubatch.seq_id_unq[s];
                            const int32_t      seq_idx = ubatch.seq_idx[seq_id];
                            std::vector<float> & out = embd_seq[seq_id];
                            out.resize((size_t) n_row);
                            zarn_backend_tensor_get_async(backend_embd, t_embd, out.data(),
                                                          n_row * seq_idx * sizeof(float), n_row * sizeof(float));
                        }
                        break;
                    }
                    default:
                        ZARN_ABORT("unknown pooling type");
                }
            }
        }

        extract_sampled(res, ubatch, n_outputs_prev);

        extract_layer_inputs(res, ubatch, token_offset);

        // next-token-head states: one row per token in batch order, or one per output row
        if (cparams.embeddings_nextn && embd_nextn.has_data() && res->get_embd_nextn() != nullptr &&
            cparams.pooling_type == VOMBA_POOLING_TYPE_NONE && !cparams.embeddings_nextn_masked) {
            ZARN_ASSERT(((int64_t) token_offset + ubatch.n_tokens) * n_embd_out <= (int64_t) embd_nextn.size);
            copy_token_rows(res->get_embd_nextn(), embd_nextn.data, n_embd_out, ubatch, token_offset);
        } else if (cparams.embeddings_nextn && embd_nextn.has_data() && res->get_embd_nextn() != nullptr &&
                   cparams.pooling_type == VOMBA_POOLING_TYPE_NONE) {
            zarn_tensor * t = res->get_embd_nextn();
            // Masked rows are counted like logits, one per output, so they use the output offset
            // and take part in the later reordering.
            const int64_t offset = n_outputs_prev;
            const int64_t n_rows = n_outputs;
            if (n_rows > 0) {
                zarn_backend_t backend_h = zarn_backend_sched_get_tensor_backend(sched.get(), t);
                ZARN_ASSERT(backend_h != nullptr);
                ZARN_ASSERT((offset + n_rows) * n_embd_out <= (int64_t) embd_nextn.size);
                zarn_backend_tensor_get_async(backend_h, t, embd_nextn.data + offset * n_embd_out, 0,
                                              n_rows * n_embd_out * sizeof(float));
            }
        }

        n_outputs_prev += n_outputs;
        token_offset   += ubatch.n_tokens;
    } while (mctx->next());

    // The getters count negative indices back from this number, so it has to be the batch total
    // again.
    n_outputs = (int32_t) n_outputs_all;

    // rows in batch order
    {
        // Entry i is the batch index of the token whose result sits in row i. Rows were written in
        // micro-batch order, which can differ from batch order when the split groups tokens by
        // sequence.
        std::vector<int32_t> & out_ids = balloc->get_out_ids();
        ZARN_ASSERT(out_ids.size() == (size_t) n_outputs);

        for (int64_t i = 0; i < n_outputs; ++i) {
            output_ids[(size_t) out_ids[(size_t) i]] = (int32_t) i;
        }

        bool sorted = true;
        for (int64_t i = 1; i < n_outputs; ++i) {
            if (out_ids[(size_t) i - 1] > out_ids[(size_t) i]) {
                sorted = false;
                break;
            }
        }

        if (!sorted && n_outputs > 1) {
            // A selection sort, which needs few swaps. They are recorded instead of carried out,
            // because the rows may still be arriving. For out_ids = 2, 0, 1 it swaps rows 0 and 1,
            // giving 0, 2, 1, then rows 1 and 2, giving 0, 1, 2.
            for (int32_t i = 0; i < n_outputs - 1; ++i) {
                int32_t j_min = i;
                for (int32_t j = i + 1; j < n_outputs; ++j) {
                    if (out_ids[(size_t) j] < out_ids[(size_t) j_min]) {
                        j_min = j;
                    }
                }
                if (j_min != i) {
                    std::swap(out_ids[(size_t) i], out_ids[(size_t) j_min]);
                    output_swaps.push_back({ (uint32_t) i, (uint32_t) j_min });
                }
            }
            // From here on output_ids describes the rows as they will be after the swaps, so every
            // reader has to run output_reorder before it looks up a row.
            std::fill(output_ids.begin(), output_ids.end(), -1);
            for (int32_t i = 0; i < n_outputs; ++i) {
                output_ids[(size_t) out_ids[(size_t) i]] = i;
            }
        }
    }

    return 0;
}

// Copies one row per token of the micro-batch to the place given by the token's index in the
// batch, so the result needs no reordering. With indices 4, 5, 9 it makes two copies: two rows
// starting at row 4, and one at row 9. The copies are asynchronous, so dst must stay valid until
// synchronize.
void vomba_context::copy_token_rows(zarn_tensor * t, float * dst, int64_t width, const vomba_ubatch & ubatch,
                                    uint64_t token_offset) {
    const int64_t n_tokens = ubatch.n_tokens;
    ZARN_ASSERT(n_tokens > 0);
    // The tensor must hold exactly one row of the given width per token; one reduced to the output
    // rows would be read at wrong places.
    ZARN_ASSERT(zarn_nbytes(t) == (size_t) (width * n_tokens) * sizeof(float));
    zarn_backend_t backend = zarn_backend_sched_get_tensor_backend(sched.get(), t);
    ZARN_ASSERT(backend != nullptr);
    // Without an index table the micro-batch is a consecutive piece of the batch that starts at
    // token_offset.
    auto batch_index = [&](int64_t i) { return ubatch.idx ? (int64_t) ubatch.idx[i] : (int64_t) token_offset + i; };
    const size_t row_bytes = (size_t) width * sizeof(float);
    // one copy per run of consecutive batch indices (the whole micro-batch for a split in batch order)
    for (int64_t i = 0; i < n_tokens;) {
        const int64_t b0 = batch_index(i);
        int64_t       n  = 1;
        while (i + n < n_tokens && batch_index(i + n) == b0 + n) {
            ++n;
        }
        zarn_backend_tensor_get_async(backend, t, dst + b0 * width, (size_t) i * row_bytes, (size_t) n * row_bytes);
        i += n;
    }
}

// Queues copies of the input states of the layers selected through set_embeddings_layer_inp, one
// row per token. A missing buffer or tensor throws, which vomba_decode reports as -3.
void vomba_context::extract_layer_inputs(llm_graph_result * res, const vomba_ubatch & ubatch, uint64_t token_offset) {
    bool any = false;
    for (bool b : cparams.embd_layer_inp) {
        any = any || b;
    }
    if (!any) {
        return;
    }
    const int64_t n_embd = model.hparams.n_embd;
    for (size_t il = 0; il < cparams.embd_layer_inp.size(); ++il) {
        if (!cparams.embd_layer_inp[il]) {
            continue;
        }
        buffer_view<float> & view = embd_layer_inp[il];
        if (!view.has_data()) {
            throw std::runtime_error("output layer input buffer not allocated");
        }
        zarn_tensor * t = il < res->t_layer_inp.size() ? res->t_layer_inp[il] : nullptr;
        if (t == nullptr) {
            throw std::runtime_error("layer input tensor not found");
        }
        ZARN_ASSERT(((int64_t) token_offset + ubatch.n_tokens) * n_embd <= (int64_t) view.size);
        copy_token_rows(t, view.data, n_embd, ubatch, token_offset);
    }
}

//
// output buffer
//

int32_t vomba_context::output_reserve(int32_t n_outputs_req) {
    // Lays out all host-side results in a single buffer: logits, embeddings, next-token-head rows,
    // layer inputs, then the sampling data. The buffer is replaced only when it is too small, but
    // the views are set again on each call, so earlier results are lost. Returns the number of
    // rows available, or 0 on failure.
    const vomba_hparams & hparams = model.hparams;

    // At least one row per sequence: a request for 1 in a context of 4 sequences reserves 4.
    const int64_t n_outputs_max = std::max<int64_t>(n_outputs_req, cparams.n_seq_max);

    // more rows than the context was made for: refuse instead of stopping the process
    if (n_outputs_max > (int64_t) cparams.n_outputs_max) {
        VOMBA_LOG_ERROR("%s: %" PRId64 " output rows requested, more than n_outputs_max = %u\n", __func__,
                        n_outputs_max, cparams.n_outputs_max);
        return 0;
    }

    const int64_t n_batch    = cparams.n_batch;
    const int64_t n_vocab    = model.vocab.n_tokens();
    const int64_t n_embd_out = hparams.n_embd_out();
    const int64_t n_embd     = hparams.n_embd;

    // An encoder whose output feeds a decoder needs the embedding rows even if the caller did not
    // ask for embeddings, since encode fills the cross attention data from them.
    const bool has_embd = hparams.keep_encoder_output || cparams.embeddings;

    const size_t logits_size = (size_t) (n_outputs_max * n_vocab);
    const size_t embd_size   = has_embd ? (size_t) (n_outputs_max * n_embd_out) : 0;
    // Unmasked rows exist for every token, so room for a full batch is taken; masked ones need
    // only the output rows.
    const size_t nextn_size  = !cparams.embeddings_nextn ? 0 :
                               (size_t) ((cparams.embeddings_nextn_masked ? n_outputs_max : n_batch) * n_embd_out);
    size_t layer_size = 0;
    for (bool b : cparams.embd_layer_inp) {
        layer_size += b ? (size_t) (n_batch * n_embd) : 0;
    }

    // Indexed by position in the batch, hence n_batch entries. n_batch is fixed in the
    // constructor, so sizing it once is enough.
    if (output_ids.empty()) {
        output_ids.resize((size_t) n_batch);
    }

    // Sampling needs three tables of rows times vocabulary, for logits, probabilities and
    // candidates, and one sampled id per row. With 2 rows and 1000 tokens that is 3 * 2 * 1000 + 2
    // = 6002 entries.
    const bool   has_sampling  = !sampling.samplers.empty();
    const size_t sampling_size = has_sampling ? (size_t) (3 * n_outputs_max * n_vocab + n_outputs_max) : 0;

    const size_t total = logits_size + embd_size + nextn_size + layer_size + sampling_size;
    const size_t new_size = total * sizeof(float);
    const size_t prev_size = buf_output ? zarn_backend_buffer_get_size(buf_output.get()) : 0;

    if (!buf_output || prev_size < new_size) {
        if (buf_output) {
            // Queued copies still point into the old buffer, so they must finish before it is
            // freed. The views are cleared as well, so that a failed allocation below does not
            // leave them pointing at freed memory.
            synchronize();
            buf_output.reset();
            logits = {};
            embd = {};
            embd_nextn = {};
            for (auto & v : embd_layer_inp) {
                v = {};
            }
            sampling.logits     = {};
            sampling.sampled    = {};
            sampling.probs      = {};
            sampling.candidates = {};
        }

        // Host memory of the output device is preferred, as copies from that device go there
        // faster; plain CPU memory is the fallback.
        zarn_backend_buffer_type_t buft = zarn_backend_cpu_buffer_type();
        zarn_backend_dev_t dev_out = model.dev_output();
        if (dev_out != nullptr) {
            zarn_backend_buffer_type_t host = zarn_backend_dev_host_buffer_type(dev_out);
            if (host != nullptr) {
                buft = host;
            }
        }

        buf_output.reset(zarn_backend_buft_alloc_buffer(buft, new_size));
        if (!buf_output) {
            VOMBA_LOG_ERROR("%s: failed to allocate output buffer of size %.2f MiB\n", __func__, new_size / (1024.0 * 1024.0));
            return 0;
        }
        zarn_backend_buffer_clear(buf_output.get(), 0);
    }

    // offset counts floats, not bytes. The sections below must advance it by the same sizes that
    // were summed into total, or the last one would run past the buffer.
    float * base = (float *) zarn_backend_buffer_get_base(buf_output.get());
    size_t offset = 0;

    logits = { base + offset, logits_size };
    offset += logits_size;

    embd = { embd_size > 0 ? base + offset : nullptr, embd_size };
    offset += embd_size;

    embd_nextn = { nextn_size > 0 ? base + offset : nullptr, nextn_size };
    offset += nextn_size;

    for (size_t il = 0; il < embd_layer_inp.size(); ++il) {
        if (cparams.embd_layer_inp[il]) {
            embd_layer_inp[il] = { base + offset, (size_t) (n_batch * n_embd) };
            offset += (size_t) (n_batch * n_embd);
        } else {
            embd_layer_inp[il] = {};
        }
    }

    // sampled token ids share the float buffer: both are four bytes wide
    static_assert(sizeof(vomba_token) == sizeof(float));
    if (has_sampling) {
        const size_t rows = (size_t) n_outputs_max;
        sampling.logits     = { base + offset, rows * (size_t) n_vocab };
        offset += rows * (size_t) n_vocab;
        sampling.probs      = { base + offset, rows * (size_t) n_vocab };
        offset += rows * (size_t) n_vocab;
        sampling.candidates = { (vomba_token *) (base + offset), rows * (size_t) n_vocab };
        offset += rows * (size_t) n_vocab;
        sampling.sampled    = { (vomba_token *) (base + offset), rows };
        offset += rows;
        // -1 marks a row for which no token was chosen in the graph.
        std::fill(sampling.sampled.data, sampling.sampled.data + rows, -1);
        sampling.logits_count.assign(rows, 0);
        sampling.logits_left.assign(rows, 0);
        sampling.probs_count.assign(rows, 0);
        sampling.candidates_count.assign(rows, 0);
    } else {
        sampling.logits     = {};
        sampling.probs      = {};
        sampling.candidates = {};
        sampling.sampled    = {};
        sampling.logits_count.clear();
        sampling.logits_left.clear();
        sampling.probs_count.clear();
        sampling.candidates_count.clear();
    }

    // No batch index has a row until the caller fills the table, so a lookup after a failed decode
    // is refused instead of pointing at old data.
    std::fill(output_ids.begin(), output_ids.end(), -1);
    this->n_outputs = 0;

    // May be larger than the request, so callers test for fewer rows than they asked for, not for
    // an exact match.
    return (int32_t) n_outputs_max;
}

// Carries out the swaps recorded by decode, in the order they were recorded, as each one builds on
// the result of those before it. The list is cleared at the end, so further getter calls cost
// nothing. The caller must have synchronized, otherwise a late copy would overwrite a swapped row.
void vomba_context::output_reorder() {
    const int64_t n_vocab    = model.vocab.n_tokens();
    const int64_t n_embd_out = model.hparams.n_embd_out();

    auto swap_rows = [](buffer_view<float> & v, int64_t width, uint32_t i0, uint32_t i1) {
        // Sections that were not laid out for this batch are empty and have nothing to swap.
        if (v.size == 0 || v.data == nullptr) {
            return;
        }
        for (int64_t k = 0; k < width; ++k) {
            std::swap(v.data[i0 * width + k], v.data[i1 * width + k]);
        }
    };

    // per-token rows are already in batch order; only output rows move
    for (const swap_info & s : output_swaps) {
        swap_rows(logits, n_vocab, s.i0, s.i1);
        swap_rows(embd, n_embd_out, s.i0, s.i1);
        // Unmasked next-token-head rows were already written by batch index, and swapping them
        // would put them in the wrong place.
        if (cparams.embeddings_nextn_masked) {
            swap_rows(embd_nextn, n_embd_out, s.i0, s.i1);
        }
        // The sampling tables are laid out together, so one check covers them. The counts and the
        // logits_left mark move with their rows, or they would describe a different token.
        if (sampling.sampled.has_data()) {
            swap_rows(sampling.logits, n_vocab, s.i0, s.i1);
            swap_rows(sampling.probs, n_vocab, s.i0, s.i1);
            for (int64_t k = 0; k < n_vocab; ++k) {
                std::swap(sampling.candidates.data[s.i0 * n_vocab + k], sampling.candidates.data[s.i1 * n_vocab + k]);
            }
            std::swap(sampling.sampled.data[s.i0], sampling.sampled.data[s.i1]);
            std::swap(sampling.logits_count[s.i0], sampling.logits_count[s.i1]);
            std::swap(sampling.logits_left[s.i0], sampling.logits_left[s.i1]);
            std::swap(sampling.probs_count[s.i0], sampling.probs_count[s.i1]);
            std::swap(sampling.candidates_count[s.i0], sampling.candidates_count[s.i1]);
        }
    }
    output_swaps.clear();
}

// Turns a caller's index into an output row. Zero and above is a position in the batch, looked up
// in output_ids; below zero counts back from the last row, so with 3 outputs, -1 is row 2 and -4
// is refused. Invalid indices throw, and the getters here catch that and return null.
uint32_t vomba_context::output_resolve_row(int32_t i) const {
    int64_t j = -1;
    if (i < 0) {
        j = n_outputs + i;
        if (j < 0) {
            throw std::runtime_error(vomba_format("corrupt output buffer (j=%lld, n_outputs=%d)", (long long) (uint32_t) j, n_outputs));
        }
    } else {
        if ((size_t) i >= output_ids.size()) {
            throw std::runtime_error(vomba_format("out of range [0, %zu)", output_ids.size()));
        }
        j = output_ids[(size_t) i];
        if (j < 0) {
            throw std::runtime_error(vomba_format("batch.logits[%d] != true", i));
        }
        if (j >= n_outputs) {
            throw std::runtime_error(vomba_format("corrupt output buffer (j=%lld, n_outputs=%d)", (long long) j, n_outputs));
        }
    }
    return (uint32_t) j;
}

// The rows are in batch order of the output tokens, without gaps for the others. The pointer holds
// until the next decode or encode.
float * vomba_context::get_logits() {
    output_reorder();
    return logits.data;
}

// Returns the row of one token, or null with a logged reason for an index out of range, a token
// that was not an output, or logits left in the graph.
float * vomba_context::get_logits_ith(int32_t i) {
    output_reorder();
    try {
        if (logits.data == nullptr) {
            throw std::runtime_error("no logits");
        }
        const uint32_t j = output_resolve_row(i);
        if (j < sampling.logits_left.size() && sampling.logits_left[j]) {
            throw std::runtime_error("the token was chosen in the graph; its logits were not copied");
        }
        // The row is widened to size_t first, since row times vocabulary size may exceed 32 bits.
        return logits.data + (size_t) j * model.vocab.n_tokens();
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: invalid logits id %d, reason: %s\n", __func__, i, err.what());
        return nullptr;
    }
}

float * vomba_context::get_embeddings() {
    output_reorder();
    return embd.data;
}

// Same index rules as get_logits_ith. These are the rows per token; pooled results come from
// get_embeddings_seq.
float * vomba_context::get_embeddings_ith(int32_t i) {
    output_reorder();
    try {
        if (embd.data == nullptr) {
            throw std::runtime_error("no embeddings");
        }
        const uint32_t j = output_resolve_row(i);
        return embd.data + (size_t) j * model.hparams.n_embd_out();
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: invalid embeddings id %d, reason: %s\n", __func__, i, err.what());
        return nullptr;
    }
}

// Null if the last batch gave no pooled result for the sequence, which is also the case without
// pooling. The vector is cleared by the next decode or encode.
float * vomba_context::get_embeddings_seq(vomba_seq_id seq_id) {
    auto it = embd_seq.find(seq_id);
    if (it == embd_seq.end()) {
        return nullptr;
    }
    return it->second.data();
}

float * vomba_context::get_embeddings_nextn() {
    output_reorder();
    return embd_nextn.data;
}

float * vomba_context::get_embeddings_nextn_ith(int32_t i) {
    output_reorder();
    const size_t n_embd_out = model.hparams.n_embd_out();
    try {
        if (embd_nextn.data == nullptr) {
            throw std::runtime_error("no nextn embeddings");
        }
        // Masked rows follow the output rows, so the usual lookup applies, including negative
        // indices.
        if (cparams.embeddings_nextn_masked) {
            const uint32_t j = output_resolve_row(i);
            return embd_nextn.data + (size_t) j * n_embd_out;
        }
        // Unmasked rows are addressed by position in the batch without a lookup, so negative
        // indices are not available here. The limit is the reserved size, a full n_batch of rows,
        // and not the number of tokens last decoded.
        if (i < 0 || ((size_t) i + 1) * n_embd_out > embd_nextn.size) {
            throw std::runtime_error(vomba_format("out of range [0, %zu)", embd_nextn.size / n_embd_out));
        }
        return embd_nextn.data + (size_t) i * n_embd_out;
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: invalid nextn embeddings id %d, reason: %s\n", __func__, i, err.what());
        return nullptr;
    }
}

// Gives the first of the rows for one layer, in batch order with one per token. Null if the layer
// was not selected when the output buffer was last laid out.
float * vomba_context::get_embeddings_layer_inp(uint32_t lid) {
    output_reorder();
    if (lid >= embd_layer_inp.size() || !embd_layer_inp[lid].has_data()) {
        VOMBA_LOG_ERROR("%s: layer %u has no input states (%zu layers)\n", __func__, lid, embd_layer_inp.size());
        return nullptr;
    }
    return embd_layer_inp[lid].data;
}

//
// performance and memory
//

vomba_perf_context_data vomba_context::perf_get_data() const {
    // Times are kept in microseconds and handed out in milliseconds.
    vomba_perf_context_data data = {};
    data.t_start_ms      = 1e-3 * t_start_us;
    data.t_load_ms       = 1e-3 * t_load_us;
    data.t_prompt_ms     = 1e-3 * t_prompt_us;
    data.t_gen_ms        = 1e-3 * t_gen_us;
    // Counts are at least 1, so that callers can divide times by them even when nothing has been
    // evaluated.
    data.n_prompt_tokens = std::max(1, n_prompt_tokens);
    data.n_gen_runs      = std::max(1, n_gen_runs);
    data.n_graphs_reused = std::max(0, n_graphs_reused);
    return data;
}

// Starts a new measuring period. The load time is kept, because it is measured once, at the first
// evaluation.
void vomba_context::perf_reset() {
    t_start_us      = zarn_time_us();
    t_prompt_us     = 0;
    t_gen_us        = 0;
    n_prompt_tokens = 0;
    n_gen_runs      = 0;
    n_graphs_reused = 0;
}

// Adds up memory by buffer type in three parts: model weights, the context's memory and compute
// buffers. Several backends may share a buffer type, hence the sums.
std::map<zarn_backend_buffer_type_t, vomba_memory_breakdown_data> vomba_context::memory_breakdown() const {
    std::map<zarn_backend_buffer_type_t, vomba_memory_breakdown_data> ret;
    for (const auto & [buft, size] : model.memory_breakdown()) {
        ret[buft].model += size;
    }
    if (memory) {
        for (const auto & [buft, size] : memory->memory_breakdown()) {
            ret[buft].context += size;
        }
    }
    if (sched) {
        for (size_t i = 0; i < backend_ptrs.size(); ++i) {
            zarn_backend_t backend = backend_ptrs[i];
            zarn_backend_buffer_type_t buft = zarn_backend_sched_get_buffer_type(sched.get(), backend);
            // Without allocation the scheduler holds no buffers, so the sizes planned by the
            // reservation stand in for them.
            ret[buft].compute += model.hparams.no_alloc ? backend_buf_sizes[i]
                                                        : zarn_backend_sched_get_buffer_size(sched.get(), backend);
        }
    }
    return ret;
}

//
// public interface
//

struct vomba_context_params vomba_context_default_params(void) {
    // Several defaults are marks that the constructor replaces: 0 for the RoPE frequencies and the
    // original YaRN context and -1 for the YaRN factors mean the model's values, the unspecified
    // types follow the model too, and n_outputs_max = 0 means n_batch.
    vomba_context_params result = {};
    result.n_ctx               = 512;
    result.n_batch             = 2048;
    result.n_ubatch            = 512;
    result.n_seq_max           = 1;
    result.n_rs_seq            = 0;
    result.n_outputs_max       = 0;
    result.n_threads           = 4;
    result.n_threads_batch     = 4;
    result.ctx_type            = VOMBA_CONTEXT_TYPE_DEFAULT;
    result.rope_scaling_type   = VOMBA_ROPE_SCALING_TYPE_UNSPECIFIED;
    result.pooling_type        = VOMBA_POOLING_TYPE_UNSPECIFIED;
    result.attention_type      = VOMBA_ATTENTION_TYPE_UNSPECIFIED;
    result.flash_attn_type     = VOMBA_FLASH_ATTN_TYPE_AUTO;
    result.rope_freq_base      = 0.0f;
    result.rope_freq_scale     = 0.0f;
    result.yarn_ext_factor     = -1.0f;
    result.yarn_attn_factor    = -1.0f;
    result.yarn_beta_fast      = -1.0f;
    result.yarn_beta_slow      = -1.0f;
    result.yarn_orig_ctx       = 0;
    result.reserved_f32        = -1.0f;
    result.cb_eval             = nullptr;
    result.cb_eval_user_data   = nullptr;
    result.type_k              = ZARN_TYPE_F16;
    result.type_v              = ZARN_TYPE_F16;
    result.abort_callback      = nullptr;
    result.abort_callback_data = nullptr;
    result.embeddings          = false;
    result.offload_kqv         = true;
    result.no_perf             = true;
    result.op_offload          = true;
    result.swa_full            = true;
    result.kv_unified          = false;
    result.samplers            = nullptr;
    result.n_samplers          = 0;
    result.ctx_other           = nullptr;
    return result;
}

// Checks and adjusts the parameters, then creates the context. The struct arrives by value, so
// changes such as a forced flash attention setting do not reach the caller's copy. Returns null
// with a logged reason on failure; a context that is returned is released with vomba_free.
struct vomba_context * vomba_init_from_model(struct vomba_model * model, struct vomba_context_params params) {
    if (model == nullptr) {
        VOMBA_LOG_ERROR("%s: model cannot be NULL\n", __func__);
        return nullptr;
    }
    const vomba_hparams & hparams = model->hparams;

    // enum fields arrive as plain integers from callers: a value outside the enum selects no code path
    struct enum_range { const char * name; int value, lo, hi; };
    const enum_range enums[] = {
        { "rope_scaling_type", vomba_enum_value(params.rope_scaling_type), VOMBA_ROPE_SCALING_TYPE_UNSPECIFIED, VOMBA_ROPE_SCALING_TYPE_LONGROPE },
        { "pooling_type",      vomba_enum_value(params.pooling_type),      VOMBA_POOLING_TYPE_UNSPECIFIED,      VOMBA_POOLING_TYPE_RANK },
        { "attention_type",    vomba_enum_value(params.attention_type),    VOMBA_ATTENTION_TYPE_UNSPECIFIED,    VOMBA_ATTENTION_TYPE_NON_CAUSAL },
        { "flash_attn_type",   vomba_enum_value(params.flash_attn_type),   VOMBA_FLASH_ATTN_TYPE_AUTO,          VOMBA_FLASH_ATTN_TYPE_ENABLED },
        { "ctx_type",          vomba_enum_value(params.ctx_type),          VOMBA_CONTEXT_TYPE_DEFAULT,          VOMBA_CONTEXT_TYPE_MTP },
    };
    for (const enum_range & e : enums) {
        if (e.value < e.lo || e.value > e.hi) {
            VOMBA_LOG_ERROR("%s: invalid %s = %d, expected %d to %d\n", __func__, e.name, e.value, e.lo, e.hi);
            return nullptr;
        }
    }
    // a cache holds floats written and read through the type's converters: integer and unknown types have none
    for (const auto & kv : { std::make_pair("type_k", vomba_enum_value(params.type_k)),
                             std::make_pair("type_v", vomba_enum_value(params.type_v)) }) {
        const int  t     = kv.second;
        // The range is checked before the number is used as a type, because the traits lookup and
        // the type name need a valid one.
        const bool known = t >= 0 && t < ZARN_TYPE_COUNT;
        bool       ok    = known;
        if (known) {
            const zarn_type          type = (zarn_type) t;
            const zarn_type_traits * tt   = zarn_get_type_traits(type);
            // The plain float types are accepted as they are; a quantized type needs converters in
            // both directions, since cache contents are both written and read.
            ok = type == ZARN_TYPE_F32 || type == ZARN_TYPE_F16 || type == ZARN_TYPE_BF16 ||
                 (tt->is_quantized && tt->blck_size > 0 && tt->to_float != nullptr && tt->from_float_ref != nullptr);
        }
        if (!ok) {
            VOMBA_LOG_ERROR("%s: invalid %s = %d (%s): not a cache type\n", __func__, kv.first, t,
                            known ? zarn_type_name((zarn_type) t) : "unknown");
            return nullptr;
        }
    }

    if (params.n_batch == 0 && params.n_ubatch == 0) {
        VOMBA_LOG_ERROR("%s: n_batch and n_ubatch cannot both be zero\n", __func__);
        return nullptr;
    }
    // a zero logical batch would resolve both batch sizes to zero
    if (params.n_batch == 0) {
        VOMBA_LOG_ERROR("%s: n_batch cannot be zero\n", __func__);
        return nullptr;
    }
    // n_ctx = 0 asks for the trained length, so that length has to be known.
    if (params.n_ctx == 0 && hparams.n_ctx_train == 0) {
        VOMBA_LOG_ERROR("%s: n_ctx and model->hparams.n_ctx_train cannot both be zero\n", __func__);
        return nullptr;
    }
    // the first reservation holds one output row per sequence
    if (params.n_outputs_max != 0 && params.n_outputs_max < std::max(1u, params.n_seq_max) && !vomba_model_has_encoder(model)) {
        VOMBA_LOG_ERROR("%s: n_outputs_max = %u is below n_seq_max = %u\n", __func__, params.n_outputs_max,
                        std::max(1u, params.n_seq_max));
        return nullptr;
    }

    if (params.flash_attn_type != VOMBA_FLASH_ATTN_TYPE_DISABLED && model->hparams.attn_kq_tanh) {
        VOMBA_LOG_WARN("%s: flash_attn is not compatible with %s - forcing off\n", __func__, llm_arch_name(model->arch));
        params.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_DISABLED;
    }

    // Runs after the check above, so a model that forces flash attention off is refused here when
    // its tensors are split. Automatic mode is fixed to enabled, which also skips the probe that
    // could switch it off.
    if (model->split_mode() == VOMBA_SPLIT_MODE_TENSOR && params.flash_attn_type != VOMBA_FLASH_ATTN_TYPE_ENABLED) {
        if (params.flash_attn_type == VOMBA_FLASH_ATTN_TYPE_AUTO) {
            VOMBA_LOG_INFO("%s: enabling flash_attn since it is required for SPLIT_MODE_TENSOR\n", __func__);
            params.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_ENABLED;
        } else {
            VOMBA_LOG_ERROR("%s: SPLIT_MODE_TENSOR requires flash_attn to be enabled\n", __func__);
            return nullptr;
        }
    }

    {
        zarn_type type_test = params.type_v;
        // These models need one type for both caches. Once the two are known to be equal, testing
        // either of them is enough.
        if (hparams.is_mla() || hparams.kv_same_types) {
            if (params.type_k != params.type_v) {
                VOMBA_LOG_ERROR("%s: model does not support different K (%s) and V (%s) cache types\n", __func__,
                                zarn_type_name(params.type_k), zarn_type_name(params.type_v));
                return nullptr;
            }
            type_test = params.type_k;
        }
        // A quantized value cache works only with flash attention: a context with it disabled is
        // refused, and automatic mode is fixed to enabled, so that the later probe cannot undo it.
        if (zarn_is_quantized(type_test)) {
            if (params.flash_attn_type == VOMBA_FLASH_ATTN_TYPE_DISABLED) {
                VOMBA_LOG_ERROR("%s: quantized V cache requires flash_attn to be enabled\n", __func__);
                return nullptr;
            }
            if (params.flash_attn_type == VOMBA_FLASH_ATTN_TYPE_AUTO) {
                VOMBA_LOG_INFO("%s: enabling flash_attn since it is required for quantized V cache\n", __func__);
                params.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_ENABLED;
            }
        }
    }

    // A quantized type stores whole blocks, so each head's row has to be a multiple of the block
    // size. With blocks of 32, a head width of 64 fits and 48 does not. It is tested for each
    // layer, as layers may differ in width.
    if (params.flash_attn_type != VOMBA_FLASH_ATTN_TYPE_DISABLED) {
        if (zarn_is_quantized(params.type_k)) {
            const uint32_t blck = (uint32_t) zarn_blck_size(params.type_k);
            for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
                if (hparams.n_embd_head_k(il) % blck != 0) {
                    VOMBA_LOG_ERROR("%s: K cache type %s with block size %u does not divide n_embd_head_k=%u\n", __func__,
                                    zarn_type_name(params.type_k), blck, hparams.n_embd_head_k(il));
                    return nullptr;
                }
            }
        }
        if (zarn_is_quantized(params.type_v)) {
            const uint32_t blck = (uint32_t) zarn_blck_size(params.type_v);
            for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
                if (hparams.n_embd_head_v(il) % blck != 0) {
                    VOMBA_LOG_ERROR("%s: V cache type %s with block size %u does not divide n_embd_head_v=%u\n", __func__,
                                    zarn_type_name(params.type_v), blck, hparams.n_embd_head_v(il));
                    return nullptr;
                }
            }
        }
    }

    // Only a warning: the caller's choice is used.
    if (params.pooling_type != VOMBA_POOLING_TYPE_UNSPECIFIED && params.pooling_type != hparams.pooling_type) {
        VOMBA_LOG_WARN("%s: model default pooling_type is [%d], but [%d] was specified\n", __func__, hparams.pooling_type,
                       params.pooling_type);
    }

    // a rank is the classifier head's score: without one there is nothing to rank by
    const int32_t pooling =
        params.pooling_type != VOMBA_POOLING_TYPE_UNSPECIFIED ? (int32_t) params.pooling_type : hparams.pooling_type;
    if (params.embeddings && pooling == VOMBA_POOLING_TYPE_RANK && model->cls == nullptr && model->cls_out == nullptr) {
        VOMBA_LOG_ERROR("%s: rank pooling needs a classifier head (cls.weight or cls.output.weight), which this %s "
                        "model does not have\n", __func__, model->arch_name().c_str());
        return nullptr;
    }

    if (params.ctx_type == VOMBA_CONTEXT_TYPE_MTP && hparams.n_layer_nextn == 0) {
        VOMBA_LOG_WARN("%s: context type MTP requested but model doesn't contain MTP layers\n", __func__);
        return nullptr;
    }

    // Failures inside the constructor end here. C++ does not run the context's own destructor in
    // that case, but members that were already built are released.
    try {
        return new vomba_context(*model, params);
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: failed to initialize the context: %s\n", __func__, err.what());
        return nullptr;
    }
}

struct vomba_context * vomba_new_context_with_model(struct vomba_model * model, struct vomba_context_params params) {
    return vomba_init_from_model(model, params);
}

// Waits for running work through the destructor. A null pointer is allowed, as delete ignores it.
void vomba_free(struct vomba_context * ctx) {
    delete ctx;
}

// The getters from here on use ctx without a check unless they test for null themselves. The sizes
// are the final ones after padding and capping, which can differ from the requested parameters.
uint32_t vomba_n_ctx(const struct vomba_context * ctx) { return ctx->n_ctx(); }
uint32_t vomba_n_ctx_seq(const struct vomba_context * ctx) { return ctx->n_ctx_seq(); }
uint32_t vomba_n_batch(const struct vomba_context * ctx) { return ctx->n_batch(); }
uint32_t vomba_n_ubatch(const struct vomba_context * ctx) { return ctx->n_ubatch(); }
uint32_t vomba_n_seq_max(const struct vomba_context * ctx) { return ctx->n_seq_max(); }
uint32_t vomba_n_rs_seq(const struct vomba_context * ctx) { return ctx->n_rs_seq(); }

const struct vomba_model * vomba_get_model(const struct vomba_context * ctx) {
    return &ctx->get_model();
}

enum vomba_pooling_type vomba_pooling_type(const struct vomba_context * ctx) {
    return ctx->pooling_type();
}

struct vomba_context * vomba_get_ctx_other(const struct vomba_context * ctx) {
    return ctx->get_cparams().ctx_other;
}

// Null for a null context and for a context without a memory. The vomba_memory functions below
// accept null, so the result can be passed on directly.
vomba_memory_t vomba_get_memory(const struct vomba_context * ctx) {
    return ctx != nullptr ? ctx->get_memory() : nullptr;
}

void vomba_attach_threadpool(struct vomba_context * ctx, zarn_threadpool_t threadpool, zarn_threadpool_t threadpool_batch) {
    ctx->attach_threadpool(threadpool, threadpool_batch);
}

void vomba_detach_threadpool(struct vomba_context * ctx) {
    ctx->detach_threadpool();
}

void vomba_set_n_threads(struct vomba_context * ctx, int32_t n_threads, int32_t n_threads_batch) {
    ctx->set_n_threads(n_threads, n_threads_batch);
}

int32_t vomba_n_threads(struct vomba_context * ctx) { return ctx->n_threads(); }
int32_t vomba_n_threads_batch(struct vomba_context * ctx) { return ctx->n_threads_batch(); }

void vomba_set_abort_callback(struct vomba_context * ctx, zarn_abort_callback abort_callback, void * abort_callback_data) {
    ctx->set_abort_callback(abort_callback, abort_callback_data);
}

void vomba_set_embeddings(struct vomba_context * ctx, bool embeddings) { ctx->set_embeddings(embeddings); }
void vomba_set_embeddings_nextn(struct vomba_context * ctx, bool value, bool masked) { ctx->set_embeddings_nextn(value, masked); }
void vomba_set_embeddings_layer_inp(struct vomba_context * ctx, int32_t layer, bool enable) {
    ctx->set_embeddings_layer_inp(layer, enable);
}
void vomba_set_nextn_layer_offset(struct vomba_context * ctx, int32_t offset) { ctx->set_nextn_layer_offset(offset); }
void vomba_set_causal_attn(struct vomba_context * ctx, bool causal_attn) { ctx->set_causal_attn(causal_attn); }
void vomba_set_warmup(struct vomba_context * ctx, bool warmup) { ctx->set_warmup(warmup); }

void vomba_synchronize(struct vomba_context * ctx) {
    ctx->synchronize();
}

// Keeps exceptions from reaching callers of the C interface. bad_alloc is caught first because it
// derives from std::exception; it gives -2 like other allocation failures, and the rest give -3.
int32_t vomba_decode(struct vomba_context * ctx, struct vomba_batch batch) {
    int ret;
    try {
        ret = ctx->decode(batch);
    } catch (const std::bad_alloc & err) {
        VOMBA_LOG_ERROR("%s: out of memory: %s\n", __func__, err.what());
        ret = -2;
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: %s\n", __func__, err.what());
        ret = -3;
    }
    // 1 is not logged as a failure: it tells the caller that no room was found, which can happen
    // in normal use.
    if (ret != 0 && ret != 1) {
        VOMBA_LOG_ERROR("%s: failed to decode, ret = %d\n", __func__, ret);
    }
    return ret;
}

// Same translation as in vomba_decode, except that every nonzero result counts as a failure here.
int32_t vomba_encode(struct vomba_context * ctx, struct vomba_batch batch) {
    int ret;
    try {
        ret = ctx->encode(batch);
    } catch (const std::bad_alloc & err) {
        VOMBA_LOG_ERROR("%s: out of memory: %s\n", __func__, err.what());
        ret = -2;
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: %s\n", __func__, err.what());
        ret = -3;
    }
    if (ret != 0) {
        VOMBA_LOG_ERROR("%s: failed to encode, ret = %d\n", __func__, ret);
    }
    return ret;
}

// Waiting comes first in this and the following getters: the rows are filled by asynchronous
// copies, and the reordering inside the getter needs them complete.
float * vomba_get_logits(struct vomba_context * ctx) {
    ctx->synchronize();
    return ctx->get_logits();
}

// Logits processed by a sampler in the graph are preferred if the token has them; otherwise the
// raw row is returned.
float * vomba_get_logits_ith(struct vomba_context * ctx, int32_t i) {
    ctx->synchronize();
    float * filtered = ctx->get_sampled_logits_ith(i);
    if (filtered != nullptr) {
        return filtered;
    }
    return ctx->get_logits_ith(i);
}

float * vomba_get_embeddings(struct vomba_context * ctx) {
    ctx->synchronize();
    return ctx->get_embeddings();
}

float * vomba_get_embeddings_ith(struct vomba_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_embeddings_ith(i);
}

float * vomba_get_embeddings_seq(struct vomba_context * ctx, vomba_seq_id seq_id) {
    ctx->synchronize();
    return ctx->get_embeddings_seq(seq_id);
}

float * vomba_get_embeddings_nextn(struct vomba_context * ctx) {
    ctx->synchronize();
    return ctx->get_embeddings_nextn();
}

float * vomba_get_embeddings_nextn_ith(struct vomba_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_embeddings_nextn_ith(i);
}

float * vomba_get_embeddings_layer_inp(struct vomba_context * ctx, int32_t layer) {
    ctx->synchronize();
    // Negative numbers are refused before the cast, which would turn them into very large layer
    // indices.
    if (layer < 0) {
        VOMBA_LOG_ERROR("%s: invalid layer %d\n", __func__, layer);
        return nullptr;
    }
    return ctx->get_embeddings_layer_inp((uint32_t) layer);
}

struct zarn_cgraph * vomba_graph_reserve(struct vomba_context * ctx, uint32_t n_tokens, uint32_t n_seqs, uint32_t n_outputs) {
    // the shape of one micro-batch: at least one token, sequence and output, none beyond the context's limits
    const uint32_t n_ubatch  = vomba_n_ubatch(ctx);
    const uint32_t n_seq_max = vomba_n_seq_max(ctx);
    if (n_tokens == 0 || n_tokens > n_ubatch || n_seqs == 0 || n_seqs > n_tokens || n_seqs > n_seq_max ||
        n_outputs == 0 || n_outputs > n_tokens) {
        VOMBA_LOG_ERROR("%s: invalid shape n_tokens = %u, n_seqs = %u, n_outputs = %u (need 1 <= n_outputs, n_seqs "
                        "<= n_tokens <= n_ubatch = %u, n_seqs <= n_seq_max = %u)\n",
                        __func__, n_tokens, n_seqs, n_outputs, n_ubatch, n_seq_max);
        return nullptr;
    }
    try {
        vomba_memory_context_ptr mctx;
        if (ctx->get_memory() != nullptr) {
            // A context without a memory passes a null memory context on, as the reservation in
            // the constructor does.
            mctx = ctx->get_memory()->init_full();
        }
        // The returned graph belongs to the context and is replaced by the next reservation. The
        // call also resets the scheduler, so the next decode builds its graph anew.
        return ctx->graph_reserve(n_tokens, n_seqs, n_outputs, mctx.get());
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: %s\n", __func__, err.what());
        return nullptr;
    }
}

// A null context gives a struct of zeros instead of a crash.
struct vomba_perf_context_data vomba_perf_context(const struct vomba_context * ctx) {
    if (ctx == nullptr) {
        return {};
    }
    return ctx->perf_get_data();
}

void vomba_perf_context_print(const struct vomba_context * ctx) {
    const vomba_perf_context_data data = vomba_perf_context(ctx);
    const double t_end_ms = 1e-3 * zarn_time_us();

    VOMBA_LOG_INFO("%s:        load time = %10.2f ms\n", __func__, data.t_load_ms);
    // 100 tokens in 50 ms print as 0.5 ms per token and 1000 / 50 * 100 = 2000 tokens per second.
    VOMBA_LOG_INFO("%s: prompt eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n",
                   __func__, data.t_prompt_ms, data.n_prompt_tokens, data.t_prompt_ms / data.n_prompt_tokens,
                   1e3 / data.t_prompt_ms * data.n_prompt_tokens);
    VOMBA_LOG_INFO("%s:        eval time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                   __func__, data.t_gen_ms, data.n_gen_runs, data.t_gen_ms / data.n_gen_runs,
                   1e3 / data.t_gen_ms * data.n_gen_runs);
    // Total time is wall time since the start of loading or the last reset, idle time included, so
    // it can be more than the sum of the parts above.
    VOMBA_LOG_INFO("%s:       total time = %10.2f ms / %5d tokens\n", __func__, (t_end_ms - data.t_start_ms),
                   (data.n_prompt_tokens + data.n_gen_runs));
    VOMBA_LOG_INFO("%s:    graphs reused = %10d\n", __func__, data.n_graphs_reused);
}

void vomba_perf_context_reset(struct vomba_context * ctx) {
    ctx->perf_reset();
}

std::map<zarn_backend_buffer_type_t, vomba_memory_breakdown_data> vomba_get_memory_breakdown(const struct vomba_context * ctx) {
    return ctx->memory_breakdown();
}

//
// sequence memory
//

// Sequence ids name rows of per-sequence tables: an id outside them would write past their end.
static bool seq_id_ok(const char * func, vomba_seq_id seq_id, bool allow_all) {
    // -1 stands for all sequences and is accepted only where the caller allows it, which here is
    // removal. Valid ids run from 0 to VOMBA_MAX_SEQ - 1.
    if ((seq_id >= 0 && seq_id < VOMBA_MAX_SEQ) || (allow_all && seq_id == -1)) {
        return true;
    }
    VOMBA_LOG_ERROR("%s: invalid seq_id = %d, not in [%d, %d)\n", func, seq_id, allow_all ? -1 : 0, VOMBA_MAX_SEQ);
    return false;
}

// Positions of a memory that cannot shift (several positions per token, caches that cannot re-rotate
// their keys) would stop the program when moved, here or at the next update: refused instead.
static bool shift_ok(const char * func, vomba_memory_t mem) {
    // Expects a memory that is not null; both callers have checked that before.
    if (mem->get_can_shift()) {
        return true;
    }
    VOMBA_LOG_ERROR("%s: this memory cannot shift positions, nothing changed\n", func);
    return false;
}

void vomba_memory_clear(vomba_memory_t mem, bool data) {
    // A null memory is accepted here and in the functions below, since contexts of models without
    // a memory return one. There is then nothing to clear.
    if (mem == nullptr) {
        return;
    }
    mem->clear(data);
}

// Without a memory there is nothing to remove, which counts as success. False means an invalid
// sequence id or a range that the memory could not remove.
bool vomba_memory_seq_rm(vomba_memory_t mem, vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1) {
    if (mem == nullptr) {
        return true;
    }
    if (!seq_id_ok(__func__, seq_id, true)) {
        return false;
    }
    return mem->seq_rm(seq_id, p0, p1);
}

void vomba_memory_seq_cp(vomba_memory_t mem, vomba_seq_id seq_id_src, vomba_seq_id seq_id_dst, vomba_pos p0, vomba_pos p1) {
    if (mem == nullptr) {
        return;
    }
    // Both ids are checked before anything is copied, so an invalid target leaves the memory
    // unchanged.
    if (!seq_id_ok(__func__, seq_id_src, false) || !seq_id_ok(__func__, seq_id_dst, false)) {
        return;
    }
    mem->seq_cp(seq_id_src, seq_id_dst, p0, p1);
}

void vomba_memory_seq_keep(vomba_memory_t mem, vomba_seq_id seq_id) {
    if (mem == nullptr) {
        return;
    }
    if (!seq_id_ok(__func__, seq_id, false)) {
        return;
    }
    mem->seq_keep(seq_id);
}

// Moves the positions of a sequence within the given range by delta. The cheap checks come first,
// and a refused call changes nothing; the reason is only logged, as there is no return value.
void vomba_memory_seq_add(vomba_memory_t mem, vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, vomba_pos delta) {
    if (mem == nullptr) {
        return;
    }
    if (!seq_id_ok(__func__, seq_id, false)) {
        return;
    }
    if (!shift_ok(__func__, mem)) {
        return;
    }
    // a shift past the largest position would overflow it (and the next position after it)
    const vomba_pos p_max = mem->seq_pos_max(seq_id);
    // The sum is formed in 64 bits, so the test itself cannot overflow. With a largest position of
    // 2147483000, a delta of 646 passes and 647 is refused, which keeps one value free for the
    // next token. A negative p_max means an empty sequence. The test uses the sequence's largest
    // position even if the range ends before it.
    if (delta > 0 && p_max >= 0 && (int64_t) p_max + delta >= std::numeric_limits<vomba_pos>::max()) {
        VOMBA_LOG_ERROR("%s: delta = %d moves position %d past the largest position %d\n", __func__, delta, p_max,
                        std::numeric_limits<vomba_pos>::max() - 1);
        return;
    }
    mem->seq_add(seq_id, p0, p1, delta);
}

// Divides positions in the range by d, under the same conditions as vomba_memory_seq_add. Dividing
// cannot pass the largest position, so no such test is needed here.
void vomba_memory_seq_div(vomba_memory_t mem, vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, int d) {
    if (mem == nullptr) {
        return;
    }
    if (!seq_id_ok(__func__, seq_id, false)) {
        return;
    }
    if (!shift_ok(__func__, mem)) {
        return;
    }
    // a zero divisor would crash, a negative one reverse the order of the positions
    if (d <= 0) {
        VOMBA_LOG_ERROR("%s: invalid divisor d = %d, must be positive\n", __func__, d);
        return;
    }
    mem->seq_div(seq_id, p0, p1, d);
}

// -1 is also the answer for a missing memory or an invalid id, so a caller cannot tell these cases
// apart by the result.
vomba_pos vomba_memory_seq_pos_min(vomba_memory_t mem, vomba_seq_id seq_id) {
    if (mem == nullptr) {
        return -1;
    }
    if (!seq_id_ok(__func__, seq_id, false)) {
        return -1;
    }
    return mem->seq_pos_min(seq_id);
}

vomba_pos vomba_memory_seq_pos_max(vomba_memory_t mem, vomba_seq_id seq_id) {
    if (mem == nullptr) {
        return -1;
    }
    if (!seq_id_ok(__func__, seq_id, false)) {
        return -1;
    }
    return mem->seq_pos_max(seq_id);
}

// Lets a caller ask beforehand whether vomba_memory_seq_add and vomba_memory_seq_div will be
// refused. A missing memory counts as unable to shift.
bool vomba_memory_can_shift(vomba_memory_t mem) {
    if (mem == nullptr) {
        return false;
    }
    return mem->get_can_shift();
}
