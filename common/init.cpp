// Model and context initialisation from the configuration record: logging start-up, the banner, the
// engine parameters, the owner of model, context, adapters and samplers, its checks and warm-up.

#include "common.h"
#include "fit.h"
#include "log.h"
#include "sampling.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

// Routes the engine's log lines into the common log through the default callback, which gets no
// user data. Engine lines emitted before this call do not pass through that callback, so call it
// before loading a model.
void common_init() {
    common_log_set_prefix(common_log_main(), true);
    common_log_set_timestamps(common_log_main(), true);
    vomba_log_set(common_log_default_callback, nullptr);
}

// Builds the one-line summary printed by common_params_print_info. With 8 threads, 16 batch
// threads and 32 hardware threads it starts "system_info: n_threads = 8 (n_threads_batch = 16) /
// 32 | ". The standard allows hardware_concurrency to return 0 when the count is unknown.
std::string common_params_get_system_info(const common_params & params) {
    std::string s = "system_info: n_threads = " + std::to_string(params.cpu_params.n_threads);
    // -1 means no separate batch thread count was set; common_context_params_to_vomba resolves the
    // same value to the generation thread count.
    if (params.cpu_params_batch.n_threads != -1) {
        s += " (n_threads_batch = " + std::to_string(params.cpu_params_batch.n_threads) + ")";
    }
    s += " / " + std::to_string(std::thread::hardware_concurrency()) + " | " + vomba_print_system_info();
    return s;
}

// The verbosity line is logged at info level and everything else at detail level, so a quiet run
// can still tell the user how to get more output. Devices are queried only when print_devices is
// set.
void common_params_print_info(const common_params & params, bool print_devices) {
    LOG_CMN_DET("%s: build %d (%s) with %s for %s%s\n", __func__, vomba_build_number(), vomba_commit(),
                vomba_compiler(), vomba_build_target(), "");
    LOG_CMN_INF("%s: verbosity = %d (adjust with the `-lv N` CLI arg)\n", __func__, common_log_get_verbosity_thold());
    if (print_devices) {
        LOG_CMN_DET("device_info:\n");
        for (size_t i = 0; i < zarn_backend_dev_count(); ++i) {
            zarn_backend_dev_t dev = zarn_backend_dev_get(i);
            size_t free = 0;
            size_t total = 0;
            zarn_backend_dev_memory(dev, &free, &total);
            // Shifting right by 20 turns bytes into whole MiB, rounding down: 8589934592 bytes
            // print as 8192.
            LOG_CMN_DET("  - %-8s: %s (%zu MiB, %zu MiB free)\n", zarn_backend_dev_name(dev),
                        zarn_backend_dev_description(dev), total >> 20, free >> 20);
        }
    }
    LOG_CMN_DET("%s\n", common_params_get_system_info(params).c_str());
}

// True when at least one configured speculative type is in the given set; an empty configuration
// gives false.
static bool has_draft_type(const common_params & params, std::initializer_list<common_speculative_type> types) {
    for (common_speculative_type t : params.speculative.types) {
        if (std::find(types.begin(), types.end(), t) != types.end()) {
            return true;
        }
    }
    return false;
}

// The result borrows from params instead of copying: the device list, both override lists, the
// tensor split and the progress user data are plain pointers into it. params must outlive the
// returned struct, and those vectors must not be resized while it is in use. Lists that are empty
// leave the engine's default pointer in place.
struct vomba_model_params common_model_params_to_vomba(const common_params & params) {
    vomba_model_params mp = vomba_model_default_params();
    if (!params.device.empty()) {
        // The engine receives a bare pointer without a length, so the closing null entry is what
        // ends the list. The two override lists below follow the same rule with a null pattern and
        // an empty key.
        ZARN_ASSERT(params.device.back() == nullptr && "Device list not terminated with a null entry");
        mp.devices = const_cast<zarn_backend_dev_t *>(params.device.data());
    }
    if (!params.tensor_buft_overrides.empty()) {
        ZARN_ASSERT(params.tensor_buft_overrides.back().pattern == nullptr &&
                    "Tensor buffer overrides not terminated with empty pattern");
        mp.tensor_buft_overrides = params.tensor_buft_overrides.data();
    }
    mp.n_gpu_layers                = params.n_gpu_layers;
    mp.split_mode                  = (enum vomba_split_mode) params.split_mode;
    mp.load_mode                   = (enum vomba_load_mode) params.load_mode;
    mp.main_gpu                    = params.main_gpu;
    mp.tensor_split                = params.tensor_split;
    mp.progress_callback           = params.load_progress_callback;
    mp.progress_callback_user_data = params.load_progress_callback_user_data;
    if (!params.kv_overrides.empty()) {
        ZARN_ASSERT(params.kv_overrides.back().key[0] == 0 && "KV overrides not terminated with empty key");
        mp.kv_overrides = params.kv_overrides.data();
    }
    mp.check_tensors   = params.check_tensors;
    // The configuration stores this as a negative switch while the engine takes a positive one,
    // hence the inversion; offload_kqv and op_offload in the context parameters are inverted
    // likewise.
    mp.use_extra_bufts = !params.no_repack;
    mp.no_host         = params.no_host;
    mp.no_alloc        = false;
    mp.load_mtp        = has_draft_type(params, { COMMON_SPECULATIVE_TYPE_DRAFT_MTP });
    return mp;
}

// Translates the context half of the record. Sizes are signed in the record and unsigned in the
// engine, so a plain cast turns a negative number into a huge one; the fields wrapped in std::max
// are clamped to 0 first. A ctx_size of 0 passes through, and the constructor then sizes the
// samplers by the model's training context.
struct vomba_context_params common_context_params_to_vomba(const common_params & params) {
    vomba_context_params cp = vomba_context_default_params();
    cp.n_ctx     = (uint32_t) params.ctx_size;
    cp.n_batch   = (uint32_t) params.batch_size;
    cp.n_ubatch  = (uint32_t) params.ubatch_size;
    cp.n_seq_max = (uint32_t) params.n_parallel;
    // Non-zero only for the four draft types listed, where it equals the maximum draft length:
    // n_max 16 gives 16, and a negative n_max gives 0. Other speculative types leave it at 0.
    cp.n_rs_seq  = has_draft_type(params, { COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3, COMMON_SPECULATIVE_TYPE_DRAFT_MTP,
                                            COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK })
                       ? (uint32_t) std::max(0, params.speculative.draft.n_max)
                       : 0;
    cp.n_outputs_max     = (uint32_t) std::max(0, params.n_outputs_max);
    cp.n_threads         = params.cpu_params.n_threads;
    cp.n_threads_batch   = params.cpu_params_batch.n_threads == -1 ? params.cpu_params.n_threads
                                                                   : params.cpu_params_batch.n_threads;
    cp.rope_scaling_type = (enum vomba_rope_scaling_type) params.rope_scaling;
    cp.pooling_type      = (enum vomba_pooling_type) params.pooling;
    cp.attention_type    = (enum vomba_attention_type) params.attention;
    cp.flash_attn_type   = (enum vomba_flash_attn_type) params.flash_attn;
    cp.rope_freq_base    = params.rope_freq_base;
    cp.rope_freq_scale   = params.rope_freq_scale;
    cp.yarn_ext_factor   = params.yarn_ext_factor;
    cp.yarn_attn_factor  = params.yarn_attn_factor;
    cp.yarn_beta_fast    = params.yarn_beta_fast;
    cp.yarn_beta_slow    = params.yarn_beta_slow;
    cp.yarn_orig_ctx     = (uint32_t) params.yarn_orig_ctx;
    cp.cb_eval           = params.eval_callback;
    cp.cb_eval_user_data = params.eval_callback_user_data;
    cp.type_k            = params.cache_type_k;
    cp.type_v            = params.cache_type_v;
    cp.embeddings        = params.embedding;
    cp.offload_kqv       = !params.no_kv_offload;
    cp.no_perf           = params.no_perf;
    cp.op_offload        = !params.no_op_offload;
    cp.swa_full          = params.swa_full;
    cp.kv_unified        = params.kv_unified;
    return cp;
}

// ---------------------------------------------------------------------------------------------
// common_init_result

namespace {
// Lets unique_ptr release an adapter through the engine's own free function instead of delete.
struct lora_deleter {
    void operator()(vomba_adapter_lora * a) const { vomba_adapter_lora_free(a); }
};
} // namespace

// Owns everything the engine handed out during initialisation. samplers_seq_config and lora_view
// hold raw pointers into samplers and lora, so they must never outlive or be changed independently
// of those vectors.
struct common_init_result::impl {
    common_model_ptr                                                model;
    common_context_ptr                                              context;
    std::vector<std::unique_ptr<vomba_adapter_lora, lora_deleter>> lora;
    std::vector<common_sampler_ptr>                                 samplers;
    std::vector<vomba_sampler_seq_config>                           samplers_seq_config;

    // Non-owning mirror of lora in load order, kept because lora() hands out a vector of raw
    // pointers.
    std::vector<vomba_adapter_lora *> lora_view;

    // Tears down in reverse order of dependency: the raw views go before the objects they point
    // at, adapters and context go before the model they were created from. Popping from the back
    // also fixes the order inside each vector, which a plain clear() leaves unspecified.
    ~impl() {
        samplers_seq_config.clear();
        while (!samplers.empty()) {
            samplers.pop_back();
        }
        lora_view.clear();
        while (!lora.empty()) {
            lora.pop_back();
        }
        context.reset();
        model.reset();
    }
};

// The twelve recommended sampling settings a model may carry, in the order of their key index.
namespace {
enum class meta_kind { SEQUENCE, INT, FLOAT };
// Describes where one model setting is stored. INT rows set i32 and FLOAT rows set f32, as
// pointers to members; a SEQUENCE row sets neither, because its text is parsed into the sampler
// list.
struct meta_sampling_row {
    meta_kind kind;
    int32_t common_params_sampling::* i32 = nullptr;
    float   common_params_sampling::* f32 = nullptr;
};
// The row index serves twice: as the engine's metadata key index and as the bit number in
// user_set. Inserting or reordering rows therefore shifts both; top_k, for example, is row 1 and
// bit 1, temperature row 6 and bit 6.
const meta_sampling_row k_meta_sampling[12] = {
    { meta_kind::SEQUENCE },
    { meta_kind::INT, &common_params_sampling::top_k },
    { meta_kind::FLOAT, nullptr, &common_params_sampling::top_p },
    { meta_kind::FLOAT, nullptr, &common_params_sampling::min_p },
    { meta_kind::FLOAT, nullptr, &common_params_sampling::xtc_probability },
    { meta_kind::FLOAT, nullptr, &common_params_sampling::xtc_threshold },
    { meta_kind::FLOAT, nullptr, &common_params_sampling::temperature },
    { meta_kind::INT, &common_params_sampling::repeat_last_n },
    { meta_kind::FLOAT, nullptr, &common_params_sampling::repeat_penalty },
    { meta_kind::INT, &common_params_sampling::mirostat },
    { meta_kind::FLOAT, nullptr, &common_params_sampling::mirostat_tau },
    { meta_kind::FLOAT, nullptr, &common_params_sampling::mirostat_eta },
};
} // namespace

// Fills sampling settings from the model's metadata, but lets anything the user set explicitly
// win. The values are written into the caller's record, so they remain visible after
// initialisation.
static void apply_model_sampling_defaults(const vomba_model * model, common_params_sampling & sp) {
    for (int32_t i = 0; i < 12; ++i) {
        // The bit is tested in 64-bit arithmetic to match the width of the mask. A user who set
        // the temperature has bit 6 on, so row 6 is skipped and the model's value is not even
        // read.
        if ((sp.user_set & (uint64_t(1) << i)) != 0) {
            continue;
        }
        const meta_sampling_row & row = k_meta_sampling[i];
        char buf[512];
        const size_t size = row.kind == meta_kind::SEQUENCE ? 512 : row.kind == meta_kind::INT ? 64 : 128;
        // A missing key or an empty value leaves the current setting untouched.
        if (vomba_model_meta_val_str(model, vomba_model_meta_key_str(i), buf, size) <= 0 || buf[0] == '\0') {
            continue;
        }
        char * end = nullptr;
        switch (row.kind) {
            case meta_kind::SEQUENCE:
                sp.samplers = common_sampler_types_from_names(common_string_split(buf, ";"));
                break;
            case meta_kind::INT: {
                // strtol leaves end at buf when no digits were read, so text such as "abc" keeps
                // the old value while "40" is stored as 40. Trailing characters are tolerated:
                // "40x" also gives 40.
                const long v = std::strtol(buf, &end, 10);
                // the sampler chain knows mirostat versions 0 to 2 only: another would stop it at its start
                if (row.i32 == &common_params_sampling::mirostat && end != buf && (v < 0 || v > 2)) {
                    LOG_CMN_WRN("%s: ignoring the model's mirostat version %ld (0, 1 or 2)\n", __func__, v);
                    break;
                }
                if (end != buf) {
                    sp.*row.i32 = (int32_t) v;
                }
                break;
            }
            case meta_kind::FLOAT: {
                const float v = std::strtof(buf, &end);
                if (end != buf) {
                    sp.*row.f32 = v;
                }
                break;
            }
        }
    }
}

// Compares token and bias, counting two NaN biases as equal. NaN never equals itself under ==, so
// without this a NaN entry would stop the trailing copy from being recognised in
// rebuild_eog_biases.
static bool same_bias(const vomba_logit_bias & a, const vomba_logit_bias & b) {
    return a.token == b.token && (a.bias == b.bias || (std::isnan(a.bias) && std::isnan(b.bias)));
}

// The end-of-generation biases are rebuilt on every call: a second initialisation with the same record
// (the server reloads after sleeping) must not grow either list. What an earlier call appended to
// logit_bias is the trailing copy of the earlier logit_bias_eog; it is taken off before appending again.
static void rebuild_eog_biases(const vomba_vocab * vocab, common_params_sampling & sp) {
    // prev is a reference to the list that is cleared further down, so the comparison and the
    // trimming must come first. Example: logit_bias {5, 2, 7} with an earlier eog list {2, 7} has
    // a matching tail and shrinks to {5}. If the earlier run had ignore_eos off, nothing was
    // appended, and a tail that differs is kept.
    const std::vector<vomba_logit_bias> & prev = sp.logit_bias_eog;
    if (!prev.empty() && sp.logit_bias.size() >= prev.size() &&
        std::equal(prev.begin(), prev.end(), sp.logit_bias.end() - (ptrdiff_t) prev.size(), same_bias)) {
        sp.logit_bias.resize(sp.logit_bias.size() - prev.size());
    }
    // The eog list is filled even when ignore_eos is off; that flag decides only whether the
    // entries are also copied into the active logit_bias.
    sp.logit_bias_eog.clear();
    const int32_t n_vocab = vomba_vocab_n_tokens(vocab);
    for (vomba_token id = 0; id < n_vocab; ++id) {
        if (vomba_vocab_is_eog(vocab, id)) {
            LOG_CMN_DET("added %s logit bias = %f\n", common_token_to_piece(vocab, id, true).c_str(), -INFINITY);
            sp.logit_bias_eog.push_back({ id, -INFINITY });
        }
    }
    if (sp.ignore_eos) {
        sp.logit_bias.insert(sp.logit_bias.end(), sp.logit_bias_eog.begin(), sp.logit_bias_eog.end());
    }
}

// Runs the stages in dependency order: fit, model, adapters, sampling settings, samplers, context.
// A stage that fails is not thrown from here but ends construction early or leaves a null member,
// so callers must test model() and context(). params is modified along the way: adapter pointers,
// sampling values, biases and possibly the tensor split and overrides.
common_init_result::common_init_result(common_params & params, bool model_only) : pimpl(std::make_unique<impl>()) {
    vomba_model_params   mparams = common_model_params_to_vomba(params);
    vomba_context_params cparams = common_context_params_to_vomba(params);

    // The fit adjusts mparams and cparams, not the record, so a reduced context size appears in
    // cparams.n_ctx while params.ctx_size keeps its value. The tensor split and the override list
    // are the exception, as they are written straight into params' own storage. That is why it
    // must run before the model is loaded.
    if (params.fit) {
        LOG_CMN_DET("%s", "fitting params to device memory ...\n");
        LOG_CMN_DET("%s", "(for bugs during this step try to reproduce them with -fit off, or provide --verbose logs "
                          "if the bug only occurs with -fit on)\n");
        // the fit writes up to the override capacity into the buffer: a shorter list is no buffer
        vomba_model_tensor_buft_override * overrides =
            params.tensor_buft_overrides.size() >= vomba_max_tensor_buft_overrides() ? params.tensor_buft_overrides.data()
                                                                                     : nullptr;
        // the outcome is not examined: loading goes on with whatever the fit left
        common_fit_params(params.model.path.c_str(), &mparams, &cparams, params.tensor_split, overrides,
                          params.fit_params_target.data(), params.fit_params_target.size(), (uint32_t) params.fit_ctx,
                          params.verbosity <= 4 ? ZARN_LOG_LEVEL_ERROR : ZARN_LOG_LEVEL_DEBUG);
    }

    pimpl->model.reset(vomba_model_load_from_file(params.model.path.c_str(), mparams));
    // A model-only caller stops here: no adapters, samplers or context exist, and the sampling
    // settings in params stay as they were.
    if (!pimpl->model || model_only) {
        return;
    }
    vomba_model * model = pimpl->model.get();

    // Pointers from an earlier initialisation refer to adapters that another owner held. All are
    // cleared before the first load, so that a failure halfway leaves no stale pointer in the
    // later entries.
    for (common_adapter_lora_info & la : params.lora) {
        la.ptr = nullptr;
    }
    for (common_adapter_lora_info & la : params.lora) {
        std::unique_ptr<vomba_adapter_lora, lora_deleter> adapter(vomba_adapter_lora_init(model, la.path.c_str()));
        // Returning here leaves the model loaded but the context null, which
        // common_init_from_params reports as a context failure.
        if (!adapter) {
            LOG_CMN_ERR("failed to load lora adapter '%s'\n", la.path.c_str());
            return;
        }
        char buf[1024];
        // la.ptr is a borrowed pointer for common_set_adapter_lora; ownership moves to pimpl->lora
        // at the end of the loop body. It is valid only as long as this result lives.
        la.ptr = adapter.get();
        vomba_adapter_meta_val_str(adapter.get(), "adapter.lora.task_name", buf, sizeof(buf));
        la.task_name = buf;
        vomba_adapter_meta_val_str(adapter.get(), "adapter.lora.prompt_prefix", buf, sizeof(buf));
        la.prompt_prefix = buf;
        pimpl->lora_view.push_back(adapter.get());
        pimpl->lora.push_back(std::move(adapter));
    }

    common_params_sampling & sp = params.sampling;
    apply_model_sampling_defaults(model, sp);

    const vomba_vocab * vocab = vomba_model_get_vocab(model);
    // Must precede rebuild_eog_biases, which reads the flag: with it cleared, no end-of-generation
    // bias is copied into logit_bias.
    if (sp.ignore_eos && vomba_vocab_eos(vocab) == -1) {
        LOG_CMN_WRN("%s", "vocab does not have an EOS token, ignoring --ignore-eos\n");
        sp.ignore_eos = false;
    }
    rebuild_eog_biases(vocab, sp);

    // At least one sampler is made, even when n_seq_max is 0. Sequence j gets samplers[j], so ids
    // run from 0 to n_seq - 1.
    const uint32_t n_seq = std::max<uint32_t>(1, cparams.n_seq_max);
    // Read from cparams rather than params, so that a context size reduced by the fit reaches the
    // samplers. 0 stands for the model's training context.
    const int      n_ctx_sampler = cparams.n_ctx != 0 ? (int) cparams.n_ctx : vomba_model_n_ctx_train(model);
    pimpl->samplers.resize(n_seq);
    pimpl->samplers_seq_config.resize(n_seq);
    for (uint32_t j = 0; j < n_seq; ++j) {
        pimpl->samplers[j].reset(common_sampler_init(model, sp, n_ctx_sampler));
        pimpl->samplers_seq_config[j] = { (vomba_seq_id) j, common_sampler_get(pimpl->samplers[j].get()) };
    }
    // The context parameters take a bare pointer to the configuration vector. It is therefore
    // sized and filled beforehand, must not be resized afterwards, and the samplers have to exist
    // before the context is created.
    if (sp.backend_sampling) {
        cparams.samplers   = pimpl->samplers_seq_config.data();
        cparams.n_samplers = pimpl->samplers_seq_config.size();
    }

    pimpl->context.reset(vomba_init_from_model(model, cparams));
    if (!pimpl->context) {
        LOG_CMN_ERR("failed to create context with model '%s'\n", params.model.path.c_str());
    }
}

common_init_result::~common_init_result() = default;

vomba_model * common_init_result::model() {
    return pimpl->model.get();
}

vomba_context * common_init_result::context() {
    return pimpl->context.get();
}

// Returns a borrowed pointer, or null for an id out of range. After a model-only or failed load
// the vector is empty, so every id gives null.
common_sampler * common_init_result::sampler(vomba_seq_id seq_id) {
    if (seq_id < 0 || (size_t) seq_id >= pimpl->samplers.size()) {
        return nullptr;
    }
    return pimpl->samplers[(size_t) seq_id].get();
}

// Resets the state of every sequence's sampler; warm_up calls it last so that generation starts
// fresh.
void common_init_result::reset_samplers() {
    for (common_sampler_ptr & s : pimpl->samplers) {
        vomba_sampler_reset(common_sampler_get(s.get()));
    }
}

// Exposes the borrowed view by reference. Changing the returned vector neither frees nor adopts an
// adapter.
std::vector<vomba_adapter_lora *> & common_init_result::lora() {
    return pimpl->lora_view;
}

// ---------------------------------------------------------------------------------------------
// common_init_from_params

void common_set_adapter_lora(vomba_context * ctx, std::vector<common_adapter_lora_info> & lora) {
    // Builds two parallel arrays, since the engine pairs adapters[i] with scales[i]. The pointers
    // are those stored by the constructor, so this must run after loading and before the result is
    // destroyed.
    std::vector<vomba_adapter_lora *> adapters;
    std::vector<float>                scales;
    for (common_adapter_lora_info & la : lora) {
        adapters.push_back(la.ptr);
        scales.push_back(la.scale);
    }
    vomba_set_adapters_lora(ctx, adapters.data(), adapters.size(), scales.data());
}

// Runs a tiny input through the model once, then removes its traces. It needs a result whose model
// and context are both non-null.
static void warm_up(common_init_result & res, const common_params & params) {
    vomba_model *       model = res.model();
    vomba_context *     lctx  = res.context();
    const vomba_vocab * vocab = vomba_model_get_vocab(model);

    LOG_CMN_DET("%s", "warming up the model with an empty run - please wait ... (--no-warmup to disable)\n");
    std::vector<vomba_token> tokens;
    const vomba_token bos = vomba_vocab_bos(vocab);
    const vomba_token eos = vomba_vocab_eos(vocab);
    if (bos != -1) {
        tokens.push_back(bos);
    }
    if (eos != -1) {
        tokens.push_back(eos);
    }
    // A vocabulary with neither BOS nor EOS still needs some input, so token 0 is used.
    if (tokens.empty()) {
        tokens.push_back(0);
    }
    if (vomba_model_has_encoder(model)) {
        vomba_encode(lctx, vomba_batch_get_one(tokens.data(), (int32_t) tokens.size()));
        vomba_token start = vomba_model_decoder_start_token(model);
        // After encoding, the decoder gets a single token: the model's own start token, or BOS
        // when it defines none.
        tokens = { start == -1 ? bos : start };
    }
    if (vomba_model_has_decoder(model)) {
        // Keeps the run within the configured batch: with batch_size 1 and the tokens BOS and EOS,
        // only BOS is decoded. The inner maximum stops a zero or negative batch size from becoming
        // an empty or, after the cast, huge limit.
        const int32_t n = (int32_t) std::min<size_t>(tokens.size(), (size_t) std::max(1, params.batch_size));
        vomba_decode(lctx, vomba_batch_get_one(tokens.data(), n));
    }
    // The dummy tokens must not stay in the context's memory, where they would precede the first
    // real prompt. Synchronising before the counters are reset keeps pending warm-up work out of
    // later timings.
    vomba_memory_clear(vomba_get_memory(lctx), true);
    vomba_synchronize(lctx);
    vomba_perf_context_reset(lctx);
    res.reset_samplers();
}

// Builds the result, then applies the settings that need a live context. The returned pointer is
// never null, even on failure; success shows in model() and, unless model_only was asked for, in
// context().
common_init_result_ptr common_init_from_params(common_params & params, bool model_only) {
    common_init_result_ptr res = std::make_unique<common_init_result>(params, model_only);

    vomba_model * model = res->model();
    if (model == nullptr) {
        LOG_CMN_ERR("failed to load model '%s'\n", params.model.path.c_str());
        return res;
    }
    if (model_only) {
        return res;
    }
    vomba_context * lctx = res->context();
    if (lctx == nullptr) {
        LOG_CMN_ERR("failed to create context with model '%s'\n", params.model.path.c_str());
        return res;
    }

    // The flag is cleared in the caller's record, so code that consults params later will not
    // attempt a shift this context cannot do.
    if (params.context_shift && !vomba_memory_can_shift(vomba_get_memory(lctx))) {
        LOG_CMN_WRN("%s", "KV cache shifting is not supported for this context, disabling KV cache shifting\n");
        params.context_shift = false;
    }

    if (!params.control_vector.empty()) {
        // Layer bounds below 1 mean "not given" and become the full range: for a 32-layer model, 0
        // and 0 turn into 1 and 32. The resolved numbers are stored in params.
        if (params.control_vector_layer_start < 1) {
            params.control_vector_layer_start = 1;
        }
        if (params.control_vector_layer_end < 1) {
            params.control_vector_layer_end = vomba_model_n_layer(model);
        }
        const common_control_vector_data cvec = common_control_vector_load(params.control_vector);
        // An n_embd of -1 is how the loader signals failure, so it is tested before the data is
        // used.
        if (cvec.n_embd == -1) {
            return res;
        }
        if (vomba_set_adapter_cvec(lctx, cvec.data.data(), cvec.data.size(), cvec.n_embd,
                                   params.control_vector_layer_start, params.control_vector_layer_end) != 0) {
            return res;
        }
    }

    // Ranking needs special tokens to assemble its input: BOS, plus one of EOS, SEP or a rerank
    // template. The checks only warn, but an unmet requirement returns at once, without applying
    // adapters or warming up.
    if (vomba_pooling_type(lctx) == VOMBA_POOLING_TYPE_RANK) {
        const vomba_vocab * vocab   = vomba_model_get_vocab(model);
        const bool          has_bos = vomba_vocab_bos(vocab) != -1;
        const bool          has_eos = vomba_vocab_eos(vocab) != -1;
        const bool          has_sep = vomba_vocab_sep(vocab) != -1;
        const bool          has_rerank_template = vomba_model_chat_template(model, "rerank") != nullptr;
        if (!has_bos) {
            LOG_CMN_WRN("%s", "vocab does not have a  BOS token, reranking will not work\n");
        }
        if (!has_eos && !has_sep && !has_rerank_template) {
            LOG_CMN_WRN("%s", "vocab does not have an EOS token, SEP token, or rerank prompt. Reranking will not work\n");
            return res;
        }
        if (!has_eos) {
            LOG_CMN_WRN("%s", "vocab does not have an EOS token, using SEP token as fallback\n");
        }
        // Delayed until here instead of returning at the first BOS check, so that a vocabulary
        // lacking several tokens gets all its warnings in one run.
        if (!has_bos) {
            return res;
        }
    }

    // With this flag the adapters stay loaded and reachable through lora() and params.lora, but
    // none is active until common_set_adapter_lora is called.
    if (!params.lora_init_without_apply) {
        common_set_adapter_lora(lctx, params.lora);
    }

    // Comes last, so the empty run already includes the control vector and the adapters that were
    // applied.
    if (params.warmup) {
        warm_up(*res, params);
    }
    return res;
}

// ---------------------------------------------------------------------------------------------
// Small helpers

std::string common_get_model_endpoint() {
    // The first non-empty variable wins, so MODEL_ENDPOINT overrides HF_ENDPOINT, and the public
    // hub is the fallback.
    for (const char * name : { "MODEL_ENDPOINT", "HF_ENDPOINT" }) {
        const char * v = std::getenv(name);
        if (v != nullptr) {
            std::string s = v;
            // an empty value counts as unset: "/" alone is no address
            if (s.empty()) {
                continue;
            }
            if (s.back() != '/') {
                s += '/';
            }
            return s;
        }
    }
    return "https://huggingface.co/";
}

std::string common_get_model_or_exit(int argc, char ** argv) {
    // The command-line argument takes precedence over the environment variable, and an empty
    // variable counts as unset.
    if (argc > 1) {
        return argv[1];
    }
    const char * env = std::getenv("VOMBAKIT_TEST_MODELFILE");
    if (env != nullptr && env[0] != '\0') {
        return env;
    }
    fprintf(stderr,
            "\x1b[33mWARNING: No model file provided. Skipping this test. Set VOMBAKIT_TEST_MODELFILE=<vorf_model_path> "
            "to silence this warning and run this test.\n\x1b[0m");
    // Exit status 0 makes a test without a model count as passed rather than failed. The function
    // does not return in this case, so callers need no check for a missing path.
    exit(0);
}
