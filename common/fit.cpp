// Device memory projection, the breakdown table and the fit of the configuration to free memory.

#include "fit.h"

#include "common.h"
#include "log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

// Projects how much memory a model and its context would take on each device, prints that as a
// table, and changes the parameters until the projection fits the free memory. common_fit_params
// hands the caller's pointers to a fitter, whose run method first projects the parameters as
// given, then tries a smaller context, and last spreads layers over the devices. Each trial plan
// is written out as engine parameters by common_fit_apply_layer_plan and measured by loading the
// model again without allocation. The trials share the caller's tensor_split and override buffers,
// so the chosen plan has to be applied once more at the end. Failures travel as exceptions and
// become a status code only in common_fit_params.
#define FIT_INF(...) LOG_TMPL(ZARN_LOG_LEVEL_INFO, LOG_LEVEL_DETAIL, __VA_ARGS__)
#define FIT_WRN(...) LOG_TMPL(ZARN_LOG_LEVEL_WARN, LOG_LEVEL_WARN, __VA_ARGS__)
#define FIT_ERR(...) LOG_TMPL(ZARN_LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, __VA_ARGS__)

// Signed, so that dividing a negative deficit keeps its sign; with an unsigned divisor the deficit
// would turn into a huge positive number.
static constexpr int64_t k_mib = 1024 * 1024;

// The three parts added here are the whole of what counts as used, both in the table's "self"
// column and in every comparison with a target.
static size_t used_bytes(const vomba_memory_breakdown_data & mb) {
    return mb.model + mb.context + mb.compute;
}

// ---------------------------------------------------------------------------------------------
// Projection

namespace {

// The forwarding state lives for the process: an engine thread that fetched the forwarding callback just
// before it was restored can still call it safely, and it then reaches the saved callback.
struct log_forward_state {
    // Atomic because engine threads may read these while the thread that opens a scope writes
    // them. A null callback means there is nobody to forward to, and log_forward then drops the
    // message.
    std::atomic<zarn_log_callback> saved{ nullptr };
    std::atomic<void *>            saved_ud{ nullptr };
    std::atomic<int>               level{ ZARN_LOG_LEVEL_ERROR };
};
log_forward_state g_log_forward;

// Messages whose level is numerically below the threshold are not dropped but passed on as debug
// messages, so the saved callback still decides whether to show them. This keeps the engine's
// chatter from the repeated trial loads out of the normal log.
void log_forward(enum zarn_log_level level, const char * text, void * user_data) {
    (void) user_data;
    zarn_log_callback cb = g_log_forward.saved.load();
    if (cb == nullptr) {
        return;
    }
    const enum zarn_log_level out = (int) level < g_log_forward.level.load() ? ZARN_LOG_LEVEL_DEBUG : level;
    cb(out, text, g_log_forward.saved_ud.load());
}

// Installs the forwarding callback; the destructor puts the saved one back on every path.
struct log_forward_scope {
    zarn_log_callback prev    = nullptr;
    void *            prev_ud = nullptr;

    // Scopes must not nest or overlap: a second one would save log_forward itself as the callback
    // to forward to, and the first message would then call it without end.
    explicit log_forward_scope(enum zarn_log_level level) {
        vomba_log_get(&prev, &prev_ud);
        // The saved callback, its user data and the level are stored before log_forward is
        // installed, because an engine thread may call it at once and would otherwise find the old
        // values.
        g_log_forward.saved.store(prev);
        g_log_forward.saved_ud.store(prev_ud);
        g_log_forward.level.store((int) level);
        vomba_log_set(log_forward, nullptr);
    }
    ~log_forward_scope() { vomba_log_set(prev, prev_ud); }
    // A copy would restore the previous callback a second time, at the end of its own life.
    log_forward_scope(const log_forward_scope &) = delete;
};

// Model, context and host sums of a breakdown: per model device, the host, and the buffer types that
// belong to neither.
struct breakdown_sums {
    std::vector<vomba_memory_breakdown_data> dev;
    vomba_memory_breakdown_data              host;
    std::vector<std::pair<zarn_backend_buffer_type_t, vomba_memory_breakdown_data>> other;
};

void add_to(vomba_memory_breakdown_data & dst, const vomba_memory_breakdown_data & src) {
    dst.model += src.model;
    dst.context += src.context;
    dst.compute += src.compute;
}

// Sorts each buffer type of the context into exactly one bin. The host test comes first, so a host
// buffer type counts as host memory even when it belongs to a model device. What is left is
// matched by device against the model's list, and a type with no device or an unlisted one goes to
// other.
breakdown_sums sum_breakdown(const vomba_context * ctx) {
    const vomba_model * model = vomba_get_model(ctx);
    const size_t        nd    = vomba_model_n_devices(model);
    breakdown_sums      s;
    s.dev.resize(nd);
    for (const auto & [buft, mb] : vomba_get_memory_breakdown(ctx)) {
        if (zarn_backend_buft_is_host(buft)) {
            add_to(s.host, mb);
            continue;
        }
        zarn_backend_dev_t dev     = zarn_backend_buft_get_device(buft);
        bool               counted = false;
        for (size_t i = 0; i < nd && dev != nullptr; ++i) {
            if (vomba_model_get_device(model, (int) i) == dev) {
                add_to(s.dev[i], mb);
                counted = true;
                break;
            }
        }
        if (!counted) {
            s.other.emplace_back(buft, mb);
        }
    }
    return s;
}

} // namespace

// Loads the model and makes a context only to ask for their sizes, then pairs those with the
// memory each device reports. The result has one entry per model device in the model's order,
// followed by one for the host, so callers find the host at back(). Buffer types that belong to
// neither are left out of the result. Throws std::runtime_error when the model, the context or the
// CPU backend is not available.
std::vector<vomba_device_memory_data> common_get_device_memory_data_impl(
    const char * path_model, const struct vomba_model_params * mparams, const struct vomba_context_params * cparams,
    std::vector<zarn_backend_dev_t> & devs, uint32_t & hp_ngl, uint32_t & hp_n_ctx_train, uint32_t & hp_n_expert,
    enum zarn_log_level log_level) {
    // Declared first and therefore destroyed last, so the messages from freeing the context and
    // the model are still filtered.
    log_forward_scope log_scope(log_level);

    // Works on a copy, so the settings that turn the load into a dry run never reach the caller's
    // parameters.
    vomba_model_params mp = *mparams;
    mp.load_mode          = VOMBA_LOAD_MODE_NONE;
    mp.no_alloc           = true;
    // The model is declared before the context, so the context, which was made from it, is freed
    // first.
    common_model_ptr model(vomba_model_load_from_file(path_model, mp));
    if (!model) {
        throw std::runtime_error("failed to load model");
    }
    common_context_ptr ctx(vomba_init_from_model(model.get(), *cparams));
    if (!ctx) {
        throw std::runtime_error("failed to create vomba_context from model");
    }

    const size_t                          nd = vomba_model_n_devices(model.get());
    std::vector<vomba_device_memory_data> ret(nd + 1);

    const breakdown_sums sums = sum_breakdown(ctx.get());
    for (size_t i = 0; i < nd; ++i) {
        ret[i].mb = sums.dev[i];
    }
    ret[nd].mb = sums.host;

    zarn_backend_dev_t cpu = zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) {
        throw std::runtime_error("no CPU backend found");
    }
    size_t host_free  = 0;
    size_t host_total = 0;
    zarn_backend_dev_memory(cpu, &host_free, &host_total);
    ret[nd].total = (int64_t) host_total;
    ret[nd].free  = (int64_t) host_free;

    for (size_t i = 0; i < nd; ++i) {
        zarn_backend_dev_t dev   = vomba_model_get_device(model.get(), (int) i);
        size_t             free  = 0;
        size_t             total = 0;
        zarn_backend_dev_memory(dev, &free, &total);
        // A device that reports zero for both numbers is treated by its kind. A GPU keeps the
        // zeros, which leaves it no room in the fit; any other kind is given the host's numbers,
        // as it is taken to work in system memory.
        if (free == 0 && total == 0) {
            const enum zarn_backend_dev_type type = zarn_backend_dev_type(dev);
            if (type == ZARN_BACKEND_DEVICE_TYPE_GPU || type == ZARN_BACKEND_DEVICE_TYPE_IGPU) {
                LOG_WRN("%s: device %s did not report memory; --fit will not use it\n", __func__,
                        zarn_backend_dev_name(dev));
            } else {
                free  = host_free;
                total = host_total;
            }
        }
        ret[i].total = (int64_t) total;
        ret[i].free  = (int64_t) free;
    }

    // The fitter passes the same vector to every projection, so it is emptied first; otherwise the
    // devices would pile up from call to call.
    devs.clear();
    for (size_t i = 0; i < nd; ++i) {
        devs.push_back(vomba_model_get_device(model.get(), (int) i));
    }
    // This count leaves out the output layer. The fit therefore works with hp_ngl + 1 layers, and
    // index hp_ngl stands for the output layer.
    hp_ngl         = (uint32_t) (vomba_model_n_layer(model.get()) + vomba_model_n_layer_nextn(model.get()));
    hp_n_ctx_train = (uint32_t) vomba_model_n_ctx_train(model.get());
    hp_n_expert    = vomba_model_n_expert(model.get());

    common_memory_breakdown_print(ctx.get());
    return ret;
}

std::vector<common_device_memory_data> common_get_device_memory_data(
    const char * path_model, const struct vomba_model_params * mparams, const struct vomba_context_params * cparams,
    std::vector<zarn_backend_dev_t> & devs, uint32_t & hp_ngl, uint32_t & hp_n_ctx_train, uint32_t & hp_n_expert,
    enum zarn_log_level log_level) {
    std::vector<common_device_memory_data> ret;
    for (const vomba_device_memory_data & d : common_get_device_memory_data_impl(
             path_model, mparams, cparams, devs, hp_ngl, hp_n_ctx_train, hp_n_expert, log_level)) {
        ret.push_back({ d.total, d.free, d.mb });
    }
    return ret;
}

// Writes one line per device and a last one for the host: the name, then model, context and
// compute in whole MiB, separated by spaces. It goes to standard output rather than the log, and
// the flush makes it visible at once to a program reading the pipe.
void common_fit_print(const char * path_model, const struct vomba_model_params * mparams,
                      const struct vomba_context_params * cparams) {
    std::vector<zarn_backend_dev_t> devs;
    uint32_t                        hp_ngl = 0, hp_n_ctx_train = 0, hp_n_expert = 0;
    const std::vector<common_device_memory_data> dmd = common_get_device_memory_data(
        path_model, mparams, cparams, devs, hp_ngl, hp_n_ctx_train, hp_n_expert, ZARN_LOG_LEVEL_ERROR);
    // The loop pairs devs[i] with dmd[i] and takes the last entry for the host, which holds only
    // when there is exactly one entry more than devices.
    ZARN_ASSERT(dmd.size() == devs.size() + 1);
    auto print_row = [](const char * name, const vomba_memory_breakdown_data & mb) {
        printf("%s ", name);
        for (size_t v : { mb.model, mb.context, mb.compute }) {
            printf("%zu ", v / 1048576);
        }
        printf("\n");
    };
    for (size_t i = 0; i < devs.size(); ++i) {
        print_row(zarn_backend_dev_name(devs[i]), dmd[i].mb);
    }
    print_row("Host", dmd.back().mb);
    fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// Breakdown table

static std::string strip_vendor(std::string desc) {
    // Each prefix is tried once, in list order, on what the earlier ones left. A vendor stands
    // before its product lines, so a description that starts with both loses both in one pass.
    for (const char * prefix : { "NVIDIA ", "GeForce ", "Tesla ", "AMD ", "Radeon ", "Instinct " }) {
        const std::string p = prefix;
        if (desc.compare(0, p.size(), p) == 0) {
            desc.erase(0, p.size());
        }
    }
    return desc;
}

// Rounds down: 1048575 bytes give "0" and 1048576 give "1".
static std::string mib_text(size_t bytes) {
    return std::to_string(bytes >> 20);
}

// Builds all rows first, because the column widths are known only when every cell is, and then
// expands each row's format by hand. All three formats hold nine %s, one for the function name and
// eight for the cells, and their separators have equal lengths, so the columns line up. A new
// column needs a change in all three formats, the row type and both loops over the cells.
void common_memory_breakdown_print(const struct vomba_context * ctx) {
    using row = std::array<std::string, 9>; // the format, then eight cells
    static const char * k_header_fmt = "%s: | %s | %s   %s    %s   %s   %s   %s    %s |\n";
    static const char * k_device_fmt = "%s: | %s | %s = %s + (%s = %s + %s + %s) + %s |\n";
    static const char * k_host_fmt   = "%s: | %s | %s   %s    %s = %s + %s + %s    %s |\n";

    const vomba_model *  model = vomba_get_model(ctx);
    const breakdown_sums sums  = sum_breakdown(ctx);

    std::vector<row> rows;
    rows.push_back({ k_header_fmt, "memory breakdown [MiB]", "total", "free", "self", "model", "context", "compute",
                     "unaccounted" });
    for (size_t i = 0; i < sums.dev.size(); ++i) {
        zarn_backend_dev_t dev   = vomba_model_get_device(model, (int) i);
        size_t             free  = 0;
        size_t             total = 0;
        zarn_backend_dev_memory(dev, &free, &total);
        const vomba_memory_breakdown_data & mb   = sums.dev[i];
        const size_t                        self = used_bytes(mb);
        // What is in use on the device beyond this context. The casts matter because the result
        // can be negative: for a projection nothing is allocated yet, so 24576 total, 24000 free
        // and 20000 self give -19424 MiB.
        const int64_t unaccounted = ((int64_t) total - (int64_t) self - (int64_t) free) / k_mib;
        rows.push_back({ k_device_fmt,
                         std::string("  - ") + zarn_backend_dev_name(dev) + " (" +
                             strip_vendor(zarn_backend_dev_description(dev)) + ")",
                         mib_text(total), mib_text(free), mib_text(self), mib_text(mb.model), mib_text(mb.context),
                         mib_text(mb.compute), std::to_string(unaccounted) });
    }
    auto host_like = [&](const std::string & label, const vomba_memory_breakdown_data & mb) {
        rows.push_back({ k_host_fmt, label, "", "", mib_text(used_bytes(mb)), mib_text(mb.model), mib_text(mb.context),
                         mib_text(mb.compute), "" });
    };
    host_like("  - Host", sums.host);
    for (const auto & [buft, mb] : sums.other) {
        host_like(std::string("  - ") + zarn_backend_buft_name(buft), mb);
    }

    std::array<size_t, 9> width{};
    for (const row & r : rows) {
        // Starts at 1 because cell 0 holds the row's format and not text to show.
        for (size_t c = 1; c < 9; ++c) {
            width[c] = std::max(width[c], r[c].size());
        }
    }
    for (const row & r : rows) {
        std::string line;
        size_t      cell = 0;
        for (const char * f = r[0].c_str(); *f != '\0'; ++f) {
            if (f[0] == '%' && f[1] == 's') {
                ++f;
                if (cell == 0) {
                    line += __func__;
                } else {
                    const std::string & v   = r[cell];
                    const std::string   pad(width[cell] - v.size(), ' ');
                    // The label column is padded on its right side and the numbers on their left,
                    // so digits of equal weight stand under each other.
                    line += cell == 1 ? v + pad : pad + v;
                }
                ++cell;
            } else {
                line += *f;
            }
        }
        // The line goes through "%s" because it contains device names; a percent sign in one would
        // otherwise be read as a format directive.
        FIT_INF("%s", line.c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// Layer plans

static const char * k_fraction_suffix[5] = {
    nullptr,
    "\\.ffn_(gate|up|gate_up|down).*",
    "\\.ffn_(gate|gate_up|down).*",
    "\\.ffn_down.*",
    "\\.ffn_(up|down|gate_up|gate)_(ch|)exps",
};

static constexpr uint32_t k_max_pattern_layers = 1000;

// Gives the tensor name pattern of one layer, for example "blk\.12\.ffn_down.*" for fraction 3 and
// layer 12. The override entries keep only a char pointer, so the text has to outlive them: it
// lives in a static table and is not changed once filled. A fraction outside 1 to 4 aborts the
// process, while a layer index of 1000 or more throws.
const char * common_fit_layer_pattern(common_layer_fraction fraction, uint32_t il) {
    // entries are filled on first use without a lock: fits run one at a time, at start-up
    static std::array<std::array<std::string, k_max_pattern_layers>, 4> table;
    if ((int) fraction < 1 || (int) fraction > 4) {
        ZARN_ABORT("fatal error");
    }
    if (il >= k_max_pattern_layers) {
        throw std::runtime_error("at most " + std::to_string(k_max_pattern_layers) + " model layers are supported");
    }
    std::string & p = table[(size_t) fraction - 1][il];
    if (p.empty()) {
        p = "blk\\." + std::to_string(il) + k_fraction_suffix[fraction];
    }
    return p.c_str();
}

// Translates a plan into engine parameters: the total of offloaded layers, each device's share and
// a list of overrides for partial layers. The total must not exceed hp_ngl + 1, or the first layer
// index would wrap. Afterwards mparams points into the two caller's buffers, so these must live as
// long as mparams is used.
void common_fit_apply_layer_plan(const std::vector<common_fit_layers> &          plan,
                                 const std::vector<zarn_backend_buffer_type_t> & overflow_bufts, uint32_t hp_ngl,
                                 float * tensor_split, struct vomba_model_tensor_buft_override * tensor_buft_overrides,
                                 struct vomba_model_params * mparams) {
    const size_t nd = plan.size();
    uint32_t     ngl = 0;
    if (nd == 1) {
        ngl = plan[0].n_layer;
    } else {
        for (size_t j = 0; j < nd; ++j) {
            // The shares are plain layer counts. With a single device there is nothing to divide
            // and the buffer is not written, so it may be null there.
            tensor_split[j] = (float) plan[j].n_layer;
            ngl += plan[j].n_layer;
        }
    }
    mparams->n_gpu_layers = (int32_t) ngl;
    mparams->tensor_split = tensor_split;

    const size_t capacity = vomba_max_tensor_buft_overrides();
    size_t       n        = 0;
    // Offloaded layers are the last ones of the model. With hp_ngl 32 and 10 layers offloaded, il
    // starts at 23 and the devices cover 23 to 32, where 32 is the output layer.
    uint32_t     il       = hp_ngl - ngl + 1; // the first layer of device 0
    for (size_t j = 0; j < nd; ++j) {
        // the output layer (hp_ngl) has no experts: a device's partial layers are the ones before it
        const uint32_t end        = il + plan[j].n_layer;
        const uint32_t part_end   = end == hp_ngl + 1 ? end - 1 : end;
        // The partial layers are the last n_part ones of the device's range, cut to the range
        // itself. For il 23, 10 layers and n_part 4 with hp_ngl 32, end is 33, part_end 32 and
        // first_part 28, so layers 28 to 31 are partial. The inner min covers a last device
        // without layers: there il is 33 but part_end 32, and the unsigned difference would wrap.
        const uint32_t first_part = part_end - std::min(plan[j].n_part, part_end - std::min(part_end, il));
        for (uint32_t k = first_part; k < part_end; ++k) {
            // One slot is kept for the null entry that ends the list. The list is closed before
            // the throw too, so the buffer never stays without an end.
            if (n + 1 >= capacity) {
                tensor_buft_overrides[n]       = { nullptr, nullptr };
                mparams->tensor_buft_overrides = tensor_buft_overrides;
                throw common_params_fit_exception("vomba_max_tensor_buft_overrides() == " + std::to_string(capacity) +
                                                  " is insufficient for model");
            }
            // Only the first partial layer of a device uses its overflow type and overflow buffer.
            // The later ones send their expert tensors to the CPU.
            const bool first = k == first_part;
            tensor_buft_overrides[n++] = {
                common_fit_layer_pattern(first ? plan[j].overflow_type : COMMON_LAYER_FRACTION_MOE, k),
                first ? overflow_bufts[j] : zarn_backend_cpu_buffer_type(),
            };
        }
        il += plan[j].n_layer;
    }
    tensor_buft_overrides[n]       = { nullptr, nullptr };
    mparams->tensor_buft_overrides = tensor_buft_overrides;
}

// ---------------------------------------------------------------------------------------------
// The fit

namespace {

const char * fraction_name(common_layer_fraction f) {
    switch (f) {
        case COMMON_LAYER_FRACTION_ATTN: return "ATTN";
        case COMMON_LAYER_FRACTION_UP:   return "UP";
        case COMMON_LAYER_FRACTION_GATE: return "GATE";
        case COMMON_LAYER_FRACTION_MOE:  return "MOE";
    }
    return "?";
}

// Holds the caller's pointers and the model facts for one fit. devs, hp_ngl, n_ctx_train and
// n_expert have no meaningful value before the first project call, and each later call writes them
// again.
struct fitter {
    const char *                       path         = nullptr;
    vomba_model_params *               mparams      = nullptr;
    vomba_context_params *             cparams      = nullptr;
    float *                            tensor_split = nullptr;
    vomba_model_tensor_buft_override * overrides    = nullptr;
    zarn_log_level                     log_level    = ZARN_LOG_LEVEL_ERROR;

    std::vector<zarn_backend_dev_t> devs;
    uint32_t                        hp_ngl = 0, n_ctx_train = 0, n_expert = 0;

    // Reads the context parameters through the member pointer, so a new n_ctx must be stored in
    // cparams before the call to be part of the projection.
    std::vector<common_device_memory_data> project(const vomba_model_params & mp) {
        return common_get_device_memory_data(path, &mp, cparams, devs, hp_ngl, n_ctx_train, n_expert, log_level);
    }

    // Returns the bytes a plan would use on each device, leaving out the host. The model
    // parameters are a copy, so a rejected plan leaves the caller's untouched, but tensor_split
    // and overrides are the caller's real buffers and hold the latest trial afterwards. Each call
    // costs a full dry-run load, which is why the search tries to need few of them.
    std::vector<int64_t> measure(const std::vector<common_fit_layers> &          plan,
                                 const std::vector<zarn_backend_buffer_type_t> & bufts) {
        vomba_model_params mp = *mparams;
        common_fit_apply_layer_plan(plan, bufts, hp_ngl, tensor_split, overrides, &mp);
        const std::vector<common_device_memory_data> dmd = project(mp);
        FIT_INF("%s: memory for test allocation by device:\n", "common_params_fit_impl");
        std::vector<int64_t> mem(plan.size());
        for (size_t j = 0; j < plan.size(); ++j) {
            // Relies on the projection listing at least as many devices as the plan has entries,
            // in the same order.
            mem[j] = (int64_t) used_bytes(dmd[j].mb);
            FIT_INF("%s: id=%zu, n_layer=%2u, n_part=%2u, overflow_type=%d, mem=%6" PRId64 " MiB\n",
                    "common_params_fit_impl", j, plan[j].n_layer, plan[j].n_part, (int) plan[j].overflow_type,
                    mem[j] / k_mib);
        }
        return mem;
    }

    void run(const uint64_t * margins_in, size_t n_margins, uint32_t n_ctx_min);
};

// (target - mem) x delta / (mem_high - mem), kept within 1 .. delta - 1.
uint32_t interpolation_step(int64_t target, int64_t mem, int64_t mem_high, uint32_t delta) {
    const int64_t div = mem_high - mem;
    uint32_t      step = div == 0 ? 0 : (uint32_t) ((target - mem) * (int64_t) delta / div);
    step = std::max<uint32_t>(step, 1);
    step = std::min<uint32_t>(step, delta - 1);
    return step;
}

// Goes from the mildest change to the strongest and returns as soon as the targets are met: no
// change, a smaller context, then layers placed per device. For expert models the last stage first
// places layers without their experts and then turns as many as possible into full ones. Throws
// common_params_fit_exception when the caller's own settings or missing buffers forbid the next
// step.
void fitter::run(const uint64_t * margins_in, size_t n_margins, uint32_t n_ctx_min) {
    static const char * fn = "common_params_fit_impl";
    if (mparams->split_mode == VOMBA_SPLIT_MODE_TENSOR) {
        throw common_params_fit_exception("vomba_params_fit is not implemented for SPLIT_MODE_TENSOR, abort");
    }
    FIT_INF("%s: getting device memory data for initial parameters:\n", fn);
    const std::vector<common_device_memory_data> dmd = project(*mparams);
    const vomba_model_params defaults = vomba_model_default_params();
    const size_t             nd       = devs.size();

    // Without any device the host is the thing to fit, and it takes the first margin; so one
    // margin is needed even then.
    const size_t n_need = std::max<size_t>(nd, 1);
    if (margins_in == nullptr || n_margins < n_need) {
        throw common_params_fit_exception("fewer memory targets (" + std::to_string(n_margins) + ") than devices (" +
                                          std::to_string(n_need) + "), abort");
    }
    std::vector<int64_t> margin(n_need);
    for (size_t j = 0; j < n_need; ++j) {
        // Made signed because the margins are subtracted from free memory below, and a shortfall
        // has to come out negative.
        margin[j] = (int64_t) margins_in[j];
    }

    std::vector<std::string> labels;
    size_t                   label_width = 0;
    for (zarn_backend_dev_t d : devs) {
        labels.push_back(std::string(zarn_backend_dev_name(d)) + " (" + zarn_backend_dev_description(d) + ")");
        label_width = std::max(label_width, labels.back().size());
    }
    for (std::string & l : labels) {
        l.resize(label_width, ' ');
    }

    int64_t sum_used = 0, sum_free = 0, sum_margin = 0, surplus = 0;
    for (size_t j = 0; j < nd; ++j) {
        sum_used += (int64_t) used_bytes(dmd[j].mb);
        sum_free += dmd[j].free;
        sum_margin += margin[j];
    }
    if (nd >= 1) {
        std::vector<int64_t> free_after(nd);
        int64_t              sum_free_after = 0;
        bool                 all_met        = true;
        for (size_t j = 0; j < nd; ++j) {
            free_after[j] = dmd[j].free - (int64_t) used_bytes(dmd[j].mb);
            sum_free_after += free_after[j];
            all_met = all_met && free_after[j] >= margin[j];
        }
        if (nd >= 2) {
            FIT_INF("%s: projected memory use with initial parameters [MiB]:\n", fn);
            for (size_t j = 0; j < nd; ++j) {
                FIT_INF("%s:   - %s: %6" PRId64 " total, %6" PRId64 " used, %6" PRId64 " free vs. target of %6" PRId64
                        "\n",
                        fn, labels[j].c_str(), dmd[j].total / k_mib, (int64_t) used_bytes(dmd[j].mb) / k_mib,
                        free_after[j] / k_mib, margin[j] / k_mib);
            }
        }
        FIT_INF("%s: projected to use %" PRId64 " MiB of device memory vs. %" PRId64 " MiB of free device memory\n", fn,
                sum_used / k_mib, sum_free / k_mib);
        if (nd == 1 && free_after[0] >= margin[0]) {
            FIT_INF("%s: will leave %" PRId64 " >= %" PRId64 " MiB of free device memory, no changes needed\n", fn,
                    free_after[0] / k_mib, margin[0] / k_mib);
            return;
        }
        if (nd >= 2 && all_met) {
            FIT_INF("%s: targets for free memory can be met on all devices, no changes needed\n", fn);
            return;
        }
        // A sum over all devices, which can be positive although one device misses its target.
        // With 5 and 1 GiB left and margins of 2 GiB each, the surplus is 2 GiB: the context stays
        // as it is and only the layers are spread anew.
        surplus = sum_free_after - sum_margin;
    } else {
        const int64_t used  = (int64_t) used_bytes(dmd.back().mb);
        const int64_t total = dmd.back().total;
        FIT_INF("%s: projected to use %" PRId64 " MiB of host memory vs. %" PRId64 " MiB of total host memory\n", fn,
                used / k_mib, total / k_mib);
        if (total - used >= margin[0]) {
            FIT_INF("%s: will leave %" PRId64 " >= %" PRId64 " MiB of system memory, no changes needed\n", fn,
                    (total - used) / k_mib, margin[0] / k_mib);
            return;
        }
        // The host is judged by its total memory, not by what is free at the moment.
        surplus = total - used - margin[0];
    }

    if (surplus < 0) {
        if (nd <= 1) {
            FIT_INF("%s: cannot meet free memory target of %" PRId64 " MiB, need to reduce device memory by %" PRId64
                    " MiB\n",
                    fn, margin[0] / k_mib, -surplus / k_mib);
        } else {
            FIT_INF("%s: cannot meet free memory targets on all devices, need to use %" PRId64 " MiB less in total\n",
                    fn, -surplus / k_mib);
        }
        // Zero means the size was left open; any other value is the user's choice and is kept,
        // even if the fit then has to move more layers off the devices.
        if (cparams->n_ctx != 0) {
            FIT_INF("%s: context size set by user to %u -> no change\n", fn, cparams->n_ctx);
        } else if (n_ctx_min < n_ctx_train) {
            int64_t available = 0;
            if (nd == 0) {
                available = dmd.back().total - margin[0];
            } else if (nd == 1) {
                available = dmd[0].free - margin[0];
            } else {
                int64_t        model_bytes = 0;
                for (size_t j = 0; j < nd; ++j) {
                    model_bytes += (int64_t) dmd[j].mb.model;
                }
                // A negative n_gpu_layers becomes a very large unsigned number here, so min picks
                // hp_ngl, meaning all layers.
                const uint32_t n_offload = std::min(hp_ngl, (uint32_t) mparams->n_gpu_layers);
                const int64_t  per_layer = n_offload == 0 ? 0 : model_bytes / (int64_t) n_offload;
                const int64_t  d         = n_expert > 0 ? 6 : 2;
                // Whole layers do not divide evenly, so with several devices some room is held
                // back. With two devices and 400 MiB per layer that is 400 x 3 / 2 = 600 MiB for a
                // dense model and 400 x 3 / 6 = 200 MiB for one with experts, whose layers can be
                // split more finely.
                available = sum_free - sum_margin - per_layer * (int64_t) (nd + 1) / d;
            }
            // Has to count the same memory that available describes: the host without devices,
            // otherwise the sum over the devices.
            auto used_of = [&](const std::vector<common_device_memory_data> & v) {
                if (nd == 0) {
                    return (int64_t) used_bytes(v.back().mb);
                }
                int64_t s = 0;
                for (size_t j = 0; j < nd; ++j) {
                    s += (int64_t) used_bytes(v[j].mb);
                }
                return s;
            };
            // Written straight into the caller's parameters, because the projection reads it
            // there. The minimum stays if even that does not fit, and it is not taken back when a
            // later step throws.
            cparams->n_ctx                                  = n_ctx_min;
            const std::vector<common_device_memory_data> lo = project(*mparams);
            const int64_t                                used_min = used_of(lo);
            const int64_t                                saved    = used_of(dmd) - used_min;
            const int64_t                                span     = (int64_t) n_ctx_train - (int64_t) n_ctx_min;
            if (used_min < available) {
                // Context memory is taken to grow evenly with its size. For sizes 4096 to 131072
                // the span is 126976; if the minimum saves 12400 MiB and 3001 MiB are left above
                // it, q is 30730 and n becomes 34826, rounded down to 34816. The deficit puts the
                // full size above available, so q stays below span.
                const int64_t q = saved == 0 ? 0 : (available - used_min) * span / saved;
                uint32_t      n = (uint32_t) ((int64_t) n_ctx_min + q);
                n &= ~uint32_t(0xFF);
                // Rounding down to a multiple of 256 can land below the minimum: with a minimum of
                // 4100 and q 50, 4150 becomes 4096 and is raised to 4100 again.
                if (n <= n_ctx_min) {
                    n = n_ctx_min;
                }
                cparams->n_ctx = n;
                FIT_INF("%s: context size reduced from %u to %u -> need %" PRId64 " MiB less memory in total\n", fn,
                        n_ctx_train, n, (saved / span) * ((int64_t) n_ctx_train - (int64_t) n) / k_mib);
                // One device or the host needs nothing more once the total fits. With several
                // devices the total says nothing about each single one, so the layers still have
                // to be placed.
                if (nd <= 1) {
                    FIT_INF("%s: entire model can be fit by reducing context\n", fn);
                    return;
                }
                FIT_INF("%s: entire model should be fit across devices by reducing context\n", fn);
            } else {
                FIT_INF("%s: context size reduced from %u to %u -> need %" PRId64 " MiB less memory in total\n", fn,
                        n_ctx_train, n_ctx_min, saved / k_mib);
            }
        } else if (n_ctx_min == UINT32_MAX) {
            // This value of n_ctx_min asks for the model's full context; being the largest number,
            // it can never pass the test above.
            FIT_INF("%s: user has requested full context size of %u -> no change\n", fn, n_ctx_train);
        } else {
            FIT_INF("%s: default model context size is %u which is <= the min. context size of %u -> no change\n", fn,
                    n_ctx_train, n_ctx_min);
        }
    }

    // Without a device there are no layers to move, so the context was the only thing to reduce.
    if (nd == 0) {
        throw common_params_fit_exception("was unable to fit model into system memory by reducing context, abort");
    }

    // From here on the fit writes n_gpu_layers, tensor_split and the overrides, so each of them
    // must still be at its default. The test stands after the context step, which therefore also
    // works for a user who set the layers by hand.
    if (mparams->n_gpu_layers != defaults.n_gpu_layers) {
        throw common_params_fit_exception("n_gpu_layers already set by user to " +
                                          std::to_string(mparams->n_gpu_layers) + ", abort");
    }
    if (nd >= 2) {
        if (tensor_split == nullptr) {
            throw common_params_fit_exception("did not provide a buffer to write the tensor_split to, abort");
        }
        if (mparams->tensor_split != nullptr) {
            for (size_t j = 0; j < nd; ++j) {
                // An array of zeros counts as not set; only a non-zero share is a choice of the
                // user.
                if (mparams->tensor_split[j] != 0.0f) {
                    throw common_params_fit_exception("model_params::tensor_split already set by user, abort");
                }
            }
        }
        if (mparams->split_mode == VOMBA_SPLIT_MODE_ROW) {
            throw common_params_fit_exception(
                "changing weight allocation for VOMBA_SPLIT_MODE_ROW not implemented, abort");
        }
    }
    if (overrides == nullptr) {
        throw common_params_fit_exception("did not provide buffer to set tensor_buft_overrides, abort");
    }
    if (mparams->tensor_buft_overrides != nullptr &&
        (mparams->tensor_buft_overrides[0].pattern != nullptr || mparams->tensor_buft_overrides[0].buft != nullptr)) {
        throw common_params_fit_exception("model_params::tensor_buft_overrides already set by user, abort");
    }

    const bool has_experts    = n_expert > 0;
    int64_t    expert_surplus = 0;
    if (has_experts) {
        // Measures the model with the expert tensors of every layer in system memory. The sum of
        // what is then left beyond the margins tells whether there is any room for full layers;
        // without it the second stage is skipped.
        overrides[0]                    = { "blk\\.\\d+\\.ffn_(up|down|gate_up|gate)_(ch|)exps",
                                            zarn_backend_cpu_buffer_type() };
        overrides[1]                    = { nullptr, nullptr };
        mparams->tensor_buft_overrides = overrides;
        FIT_INF("%s: getting device memory data with all MoE tensors moved to system memory:\n", fn);
        const std::vector<common_device_memory_data> moe = project(*mparams);
        for (size_t j = 0; j < nd; ++j) {
            expert_surplus += moe[j].free - margin[j] - (int64_t) used_bytes(moe[j].mb);
        }
        if (expert_surplus > 0) {
            FIT_INF("%s: with only dense weights in device memory there is a total surplus of %" PRId64 " MiB\n", fn,
                    expert_surplus / k_mib);
        } else {
            FIT_INF("%s: with only dense weights in device memory there is still a total deficit of %" PRId64 " MiB\n",
                    fn, -expert_surplus / k_mib);
        }
        // Turns the list back into an empty one. mparams still points at this buffer, so the entry
        // would otherwise stay in force.
        overrides[0] = { nullptr, nullptr };
    }

    std::vector<int64_t> target(nd);
    for (size_t j = 0; j < nd; ++j) {
        // The most bytes the fit may place on this device. It can be negative when less than the
        // margin is free.
        target[j] = dmd[j].free - margin[j];
        FIT_INF("%s: id=%zu, target=%" PRId64 " MiB\n", fn, j, target[j] / k_mib);
    }
    std::vector<common_fit_layers>          plan(nd);
    std::vector<zarn_backend_buffer_type_t> bufts(nd, zarn_backend_cpu_buffer_type());
    // The empty plan is the lower end of the first search: it shows what a device uses with no
    // layers at all.
    std::vector<int64_t>                    mem = measure(plan, bufts);

    auto log_device = [&](size_t id) {
        if (has_experts) {
            FIT_INF("%s:   - %s: %2u layers (%2u overflowing), %6" PRId64 " MiB used, %6" PRId64 " MiB free\n", fn,
                    labels[id].c_str(), plan[id].n_layer, plan[id].n_part, mem[id] / k_mib,
                    (dmd[id].free - mem[id]) / k_mib);
        } else {
            FIT_INF("%s:   - %s: %2u layers, %6" PRId64 " MiB used, %6" PRId64 " MiB free\n", fn, labels[id].c_str(),
                    plan[id].n_layer, mem[id] / k_mib, (dmd[id].free - mem[id]) / k_mib);
        }
    };

    // dense layers (dense parts only, for an expert model), from the last device to the first
    FIT_INF(has_experts ? "%s: filling dense-only layers back-to-front:\n" : "%s: filling dense layers back-to-front:\n",
            fn);
    // The last device holds the end of the model, output layer included, so it chooses first and
    // each earlier one gets what is left. With hp_ngl 32 there are 33 layers; if the last device
    // takes 20, the one before it can get 13 at most.
    for (size_t idp1 = nd; idp1 > 0; --idp1) {
        const size_t id        = idp1 - 1;
        const bool   last      = id == nd - 1;
        uint32_t     remaining = hp_ngl + 1;
        for (size_t k = id + 1; k < nd; ++k) {
            remaining -= plan[k].n_layer;
        }
        std::vector<common_fit_layers> high = plan;
        high[id].n_layer                    = remaining;
        if (has_experts) {
            high[id].n_part = remaining - (last ? 1 : 0); // the output layer has no experts
        }
        if (remaining > 0) {
            std::vector<int64_t> mem_high = measure(high, bufts);
            // Everything that remains is tried first, so a device with enough room costs a single
            // measurement.
            if (mem_high[id] <= target[id]) {
                plan = high;
                mem  = mem_high;
                FIT_INF("%s: set ngl_per_device[%d].n_layer=%u\n", fn, (int) id, plan[id].n_layer);
            } else {
                uint32_t delta = high[id].n_layer - plan[id].n_layer;
                FIT_INF("%s: start filling device %u, delta=%u\n", fn, (unsigned) id, delta);
                // A search between plan and high, which was measured as too big. A trial that fits
                // becomes the new plan, one that does not becomes the new high, so the distance
                // shrinks each time. At a distance of 1 no layer count lies between them and plan
                // is kept.
                while (delta >= 2) {
                    const uint32_t step = interpolation_step(target[id], mem[id], mem_high[id], delta);
                    std::vector<common_fit_layers> test = plan;
                    test[id].n_layer += step;
                    if (has_experts) {
                        test[id].n_part += step - (last && plan[id].n_part == 0 ? 1 : 0);
                    }
                    std::vector<int64_t> mem_test = measure(test, bufts);
                    if (mem_test[id] <= target[id]) {
                        plan = test;
                        mem  = mem_test;
                        FIT_INF("%s: set ngl_per_device[%d].n_layer=%u\n", fn, (int) id, plan[id].n_layer);
                    } else {
                        high     = test;
                        mem_high = mem_test;
                        FIT_INF("%s: set ngl_per_device_high[%d].n_layer=%u\n", fn, (int) id, high[id].n_layer);
                    }
                    delta = high[id].n_layer - plan[id].n_layer;
                }
            }
        }
        log_device(id);
    }

    // full layers, from the first device on, with overflow to the next device or the host
    if (has_experts && expert_surplus > 0) {
        size_t id_dense_start = nd;
        // Walks down from the last device and stops at the first one without layers, so
        // id_dense_start is the start of the closing run of devices that have some. If the last
        // device has none it stays nd and the loop below does not run.
        for (size_t kp1 = nd; kp1 > 0 && plan[kp1 - 1].n_layer > 0; --kp1) {
            id_dense_start = kp1 - 1;
        }
        FIT_INF("%s: converting dense-only layers to full layers and filling them front-to-back with overflow to next "
                "device/system memory:\n",
                fn);
        size_t id = 0;
        // Device id takes layers from the devices at id_dense_start and after and holds them in
        // full. The loop goes on only while id + 1 <= id_dense_start, so id stays a valid index.
        for (; id_dense_start < nd; ++id) {
            const bool                     last = id == nd - 1;
            std::vector<common_fit_layers> high = plan;
            for (size_t k = id_dense_start; k < nd; ++k) {
                // The upper end of the search: all layers from id_dense_start on become full
                // layers of device id, except the output layer, which stays on the last device.
                // When k equals id the two changes of n_layer cancel, and only n_part drops to 0.
                const uint32_t move = high[k].n_layer - (k == nd - 1 ? 1 : 0);
                high[id].n_layer += move;
                high[k].n_layer -= move;
                high[k].n_part = 0;
            }
            std::vector<int64_t> mem_high = measure(high, bufts);
            if (mem_high[id] <= target[id]) {
                plan           = high;
                mem            = mem_high;
                id_dense_start = nd - 1;
                FIT_INF("%s: set ngl_per_device[%zu].(n_layer, n_part)=(%u, %u), id_dense_start=%zu\n", fn, id,
                        plan[id].n_layer, plan[id].n_part, id_dense_start);
            } else {
                // The search counts full layers and not all layers, because converting a device's
                // own partial layer leaves n_layer as it was.
                auto full = [](const common_fit_layers & l) { return l.n_layer - l.n_part; };
                uint32_t delta = full(high[id]) - full(plan[id]);
                while (delta >= 2) {
                    const uint32_t step = interpolation_step(target[id], mem[id], mem_high[id], delta);
                    std::vector<common_fit_layers> test = plan;
                    uint32_t                       taken = 0;
                    size_t                         start = nd;
                    // Collects step layers, device by device. With step 5 and partial counts of 3
                    // and 6, the first gives 3 and the second 2; start then names the second,
                    // which has 4 left. A device that gives exactly what was needed is passed
                    // over, and start stays nd when no partial layer is left.
                    for (size_t k = id_dense_start; k < nd; ++k) {
                        const uint32_t need = step - taken;
                        const uint32_t part = test[k].n_part;
                        const uint32_t take = std::min(part, need);
                        test[k].n_layer -= take;
                        test[k].n_part -= take;
                        test[id].n_layer += take;
                        taken += take;
                        if (part > need) {
                            start = k;
                            break;
                        }
                    }
                    std::vector<int64_t> mem_test = measure(test, bufts);
                    if (mem_test[id] <= target[id]) {
                        plan           = test;
                        mem            = mem_test;
                        // Has to change together with plan, since it names the first device in
                        // that plan that still has layers to give.
                        id_dense_start = start;
                        FIT_INF("%s: set ngl_per_device[%zu].(n_layer, n_part)=(%u, %u), id_dense_start=%zu\n", fn, id,
                                plan[id].n_layer, plan[id].n_part, id_dense_start);
                    } else {
                        high     = test;
                        mem_high = mem_test;
                        FIT_INF("%s: set ngl_per_device_high[%zu].(n_layer, n_part)=(%u, %u), id_dense_start_high=%zu\n",
                                fn, id, high[id].n_layer, high[id].n_part, start);
                    }
                    delta = full(high[id]) - full(plan[id]);
                }
            }

            // one more layer, part of it on the next device (or the host)
            const uint32_t keep = last ? 1 : 0;
            // Needs a partial layer to move; on the last device one layer more must be there, as
            // the output layer is not movable.
            if (id_dense_start < nd && plan[id_dense_start].n_layer > keep && plan[id_dense_start].n_part > 0) {
                std::vector<common_fit_layers> base = plan;
                base[id_dense_start].n_layer -= 1;
                base[id_dense_start].n_part -= 1;
                base[id].n_layer += 1;
                base[id].n_part += 1;
                // If the moved layer was the device's last partial one, the next conversion has to
                // begin one device later.
                const size_t start = id_dense_start + (base[id_dense_start].n_part == 0 ? 1 : 0);
                std::vector<zarn_backend_buffer_type_t> test_bufts = bufts;
                if (!last) {
                    // The part of the extra layer that does not stay here goes to the next device.
                    // The last device has no next one and keeps the CPU buffer type.
                    test_bufts[id] = zarn_backend_dev_buffer_type(devs[id + 1]);
                }
                auto try_fraction = [&](common_layer_fraction f) {
                    FIT_INF("%s: trying to fit one extra layer with overflow_type=LAYER_FRACTION_%s\n", fn,
                            fraction_name(f));
                    std::vector<common_fit_layers> test = base;
                    test[id].overflow_type              = f;
                    std::vector<int64_t> mem_test       = measure(test, test_bufts);
                    // The next device has to be checked as well because it receives the overflow.
                    // Plan, memory, buffer types and start are taken over only together, so a
                    // rejected trial changes nothing.
                    const bool ok = mem_test[id] < target[id] && (last || mem_test[id + 1] < target[id + 1]);
                    if (ok) {
                        plan           = test;
                        mem            = mem_test;
                        bufts          = test_bufts;
                        id_dense_start = start;
                        FIT_INF("%s: set ngl_per_device[%zu].(n_layer, n_part, overflow_type)=(%u, %u, %s), "
                                "id_dense_start=%zu\n",
                                fn, id, plan[id].n_layer, plan[id].n_part, fraction_name(f), id_dense_start);
                    }
                    return ok;
                };
                // UP is the first guess. If it fits, GATE is tried and replaces it on success,
                // while its failure leaves UP in place; if UP does not fit, ATTN is the last try.
                // So a device costs at most two measurements here.
                if (try_fraction(COMMON_LAYER_FRACTION_UP)) {
                    try_fraction(COMMON_LAYER_FRACTION_GATE);
                } else {
                    try_fraction(COMMON_LAYER_FRACTION_ATTN);
                }
            }
            log_device(id);
            // The device has reached the ones it takes layers from, so there is nothing further
            // along to pull forward. id is raised first because this device is already logged and
            // the loop below reports only the rest.
            if (id + 1 > id_dense_start) {
                ++id;
                break;
            }
        }
        for (size_t k = id; k < nd; ++k) {
            log_device(k);
        }
    }

    // The shared buffers still hold the last trial, which may have been a rejected one, so the
    // chosen plan is written again. This is also the only place where the caller's n_gpu_layers
    // and tensor_split are set.
    common_fit_apply_layer_plan(plan, bufts, hp_ngl, tensor_split, overrides, mparams);
}

} // namespace

// Returns 0 when the parameters fit, changed or not, 1 when the fit had to give up, and 2 for a
// runtime error such as a model that does not load. Other kinds of exceptions pass through. With 1
// or 2 a context size that was already reduced stays reduced. tensor_split needs room for one
// float per device, and tensor_buft_overrides for vomba_max_tensor_buft_overrides() entries.
int common_fit_params(const char * path_model, struct vomba_model_params * mparams,
                      struct vomba_context_params * cparams, float * tensor_split,
                      struct vomba_model_tensor_buft_override * tensor_buft_overrides, const uint64_t * margins,
                      size_t n_margins, uint32_t n_ctx_min, enum zarn_log_level log_level) {
    const int64_t t0     = vomba_time_us();
    int           status = 0;
    try {
        fitter f;
        f.path         = path_model;
        f.mparams      = mparams;
        f.cparams      = cparams;
        f.tensor_split = tensor_split;
        f.overrides    = tensor_buft_overrides;
        f.log_level    = log_level;
        f.run(margins, n_margins, n_ctx_min);
        FIT_INF("%s: successfully fit params to free device memory\n", __func__);
    } catch (const common_params_fit_exception & e) {
        FIT_WRN("%s: failed to fit params to free device memory: %s\n", __func__, e.what());
        status = 1;
    } catch (const std::runtime_error & e) {
        FIT_ERR("%s: encountered an error while trying to fit params to free device memory: %s\n", __func__, e.what());
        status = 2;
    }
    // Stands after the handlers, so the time is logged for failed fits too.
    FIT_INF("%s: fitting params to free memory took %.2f seconds\n", __func__, (double) (vomba_time_us() - t0) * 1e-6);
    return status;
}
