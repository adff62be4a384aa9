/*
 * Builds the options that decide where a model's tensors go and which adapters, control vectors
 * and metadata overrides are applied. Registration creates the option objects, with help texts
 * that show the defaults held in the context at that moment; the handlers inside them turn the
 * argument text into fields of the params they are given. Rejected text leaves a handler as an
 * exception, and fields parsed before the bad one may already be stored. Tensor overrides hold
 * bare pointers to pattern text, so generated or user-given patterns go through one process-wide
 * list first.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/arg-devices"
#include "arg-internal.h"

#include "log.h"

#include <list>
#include <map>
#include <regex>
#include <stdexcept>

// ---------------------------------------------------------------------------------------------
// Device placement and adapter options

const char * const common_arg_expert_pattern = "\\.ffn_(up|down|gate|gate_up)_(ch|)exps";

// Pattern texts of the overrides: the overrides hold them as plain pointers, so they live until the
// process ends. A list keeps every text at its place while it grows.
static std::list<std::string> & override_patterns() {
    // Built on the first call and shared by both functions that append overrides. Entries must not
    // be erased or edited, because the pointers handed out earlier refer to the characters of
    // these strings.
    static std::list<std::string> patterns;
    return patterns;
}

// Turns a comma-separated list of names into a list of device handles ended by a null pointer. Two
// valid names give three entries, and "none" on its own gives just the null. The order typed is
// kept, and a name given twice appears twice.
std::vector<zarn_backend_dev_t> common_arg_parse_device_list(const std::string & value) {
    std::vector<zarn_backend_dev_t> devices;
    const std::vector<std::string>  names = common_string_split(value, ",");
    // "none" has its special meaning only as the sole entry; inside a longer list it is looked up
    // like a device name. This path returns before any backend is loaded.
    if (names.size() == 1 && names[0] == "none") {
        devices.push_back(nullptr);
        return devices;
    }
    // The lookup by name can find only registered devices, so loading has to come before the loop.
    zarn_backend_load_all();
    for (const std::string & name : names) {
        zarn_backend_dev_t dev = zarn_backend_dev_by_name(name.c_str());
        // An unknown name and a CPU device are refused with the same message, so a null in the
        // result can only be the terminator.
        if (dev == nullptr || zarn_backend_dev_type(dev) == ZARN_BACKEND_DEVICE_TYPE_CPU) {
            throw std::invalid_argument(common_string_format("invalid device: %s", name.c_str()));
        }
        devices.push_back(dev);
    }
    // The end mark for code that walks the list without a size; it must stay last.
    devices.push_back(nullptr);
    return devices;
}

// Appends one override per "pattern=buffer type" piece, in the order typed, and keeps what the
// vector already holds. If a later piece throws, the overrides from the pieces before it remain in
// the vector.
void common_arg_parse_tensor_buffer_overrides(const std::string & value,
                                              std::vector<vomba_model_tensor_buft_override> & overrides) {
    zarn_backend_load_all();
    std::map<std::string, zarn_backend_buffer_type_t> by_name;
    for (size_t i = 0; i < zarn_backend_dev_count(); ++i) {
        zarn_backend_buffer_type_t buft = zarn_backend_dev_buffer_type(zarn_backend_dev_get(i));
        // A device without a buffer type offers nothing to select. Devices whose buffer types
        // share a name fall together into one map entry, and the last one read stays.
        if (buft != nullptr) {
            by_name[zarn_backend_buft_name(buft)] = buft;
        }
    }
    for (const std::string & piece : common_string_split(value, ",")) {
        // The split is at the first '=', so a pattern can't contain one, and anything after it
        // belongs to the buffer type name. A comma can't appear in a pattern either, since the
        // value was cut at commas before this point.
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            throw std::invalid_argument("invalid value");
        }
        const std::string pattern = piece.substr(0, eq);
        const auto        it      = by_name.find(piece.substr(eq + 1));
        // The name must match exactly. On a miss the known names are printed in sorted order, as
        // the map keeps them, before the exception leaves.
        if (it == by_name.end()) {
            printf("Available buffer types:\n");
            for (const auto & entry : by_name) {
                printf("  %s\n", entry.first.c_str());
            }
            throw std::invalid_argument("unknown buffer type");
        }
        // Store the text first, then take the pointer from the stored copy: the local string is
        // gone at the end of this iteration, and a pointer into it would dangle.
        override_patterns().push_back(pattern);
        overrides.push_back({ override_patterns().back().c_str(), it->second });
    }
}

// Adds one CPU override for each of the layers 0 to n - 1. With n = 2 the patterns start with
// "blk\.0" and "blk\.1"; n = 0 adds nothing, and a negative n is refused before anything is added.
void common_arg_add_layer_expert_overrides(int n, std::vector<vomba_model_tensor_buft_override> & overrides) {
    if (n < 0) {
        throw std::invalid_argument("invalid value");
    }
    for (int i = 0; i < n; ++i) {
        // The shared expert pattern begins with an escaped dot, which closes the layer number: the
        // text for layer 1 matches "blk.1.ffn_up_exps" but not "blk.10.ffn_up_exps".
        override_patterns().push_back(common_string_format("blk\\.%d%s", i, common_arg_expert_pattern));
        overrides.push_back({ override_patterns().back().c_str(), zarn_backend_cpu_buffer_type() });
    }
}

// Only prints; the setting has already been stored by the handler that calls this, and parsing
// goes on.
static void warn_without_gpu(const char * setting) {
    if (!vomba_supports_gpu_offload()) {
        fprintf(stderr, "warning: vombakit was compiled without support for GPU offload. Setting %s has no effect.\n",
                setting);
    }
}

// Pieces between runs of ',' and '/'; a leading run gives an empty first piece, a trailing run nothing.
// A size in MiB as bytes; a size whose bytes do not fit 64 bits is refused instead of wrapping.
static uint64_t mib_to_bytes(const std::string & v) {
    // The upper limit is 2^43 - 1 MiB, so the largest shifted result is 2^63 - 2^20 and no bits
    // are lost. The range has to be checked before the shift, as a wrapped result would look like
    // a valid small size. "1024" gives 1073741824.
    return (uint64_t) common_arg_parse_integer(v, 0, (long long) (UINT64_MAX >> 20 >> 1)) << 20;
}

// Cuts a per-device value such as "3,1" or "3/1" into its texts without converting them. A run of
// separators counts as one, so "3,/1" also gives two pieces.
static std::vector<std::string> split_device_values(const std::string & value) {
    static const std::regex   separators("[,/]+");
    std::vector<std::string>  pieces(std::sregex_token_iterator(value.begin(), value.end(), separators, -1),
                                     std::sregex_token_iterator());
    // Guarantees at least one piece, so a caller may read the first one without checking the size.
    if (pieces.empty()) {
        pieces.emplace_back();
    }
    // Callers rely on this bound: the tensor split handler loops up to the device maximum and
    // would otherwise silently drop the surplus values.
    if (pieces.size() > vomba_max_devices()) {
        throw std::invalid_argument(common_string_format("got %zu input configs, but system only has %zu devices",
                                                         pieces.size(), vomba_max_devices()));
    }
    return pieces;
}

// Maps a word to a bool through the shared truthy and falsey tests. A word that passes neither is
// an error, so a typo such as "onn" doesn't quietly turn the setting off.
static bool fit_word(const std::string & v, const char * option) {
    if (common_arg_utils::is_truthy(v)) {
        return true;
    }
    if (common_arg_utils::is_falsey(v)) {
        return false;
    }
    throw std::runtime_error(common_string_format("error: unknown value for %s: '%s'\n", option, v.c_str()));
}

// "FNAME:SCALE" fields of one comma-separated row.
template <typename F> static void for_each_scaled(const std::string & value, const char * format_error, F && fn) {
    for (const std::string & field : common_parse_csv_row(value)) {
        const std::vector<std::string> parts = common_string_split(field, ":");
        // Exactly one colon is accepted. A field without a scale gives one part, and a file name
        // that itself holds a colon gives three; both are refused with the caller's format text.
        if (parts.size() != 2) {
            throw std::invalid_argument(format_error);
        }
        fn(parts[0], common_arg_parse_float(parts[1]));
    }
}

void common_arg_register_devices(common_params_context & ctx) {
    common_params & params = ctx.params;
    const auto add = [&](common_arg a) { common_arg_add(ctx, std::move(a)); };

    // The handler assigns the whole list, so a repeated option replaces the earlier devices, while
    // the tensor overrides below accumulate.
    add(common_arg({ "-dev", "--device" }, "<dev1,dev2,..>",
                   "comma-separated list of devices to use for offloading (none = don't offload)\nuse --list-devices to "
                   "see a list of available devices",
                   [](common_params & p, const std::string & v) { p.device = common_arg_parse_device_list(v); })
            .set_env("VOMBA_ARG_DEVICE"));
    // The handler ends the process with status 0, so nothing after it on the command line is acted
    // on.
    add(common_arg({ "--list-devices" }, "print list of available devices and exit", [](common_params &) {
        common_print_available_devices();
        exit(0);
    }));
    add(common_arg({ "-ot", "--override-tensor" }, "<tensor name pattern>=<buffer type>,...",
                   "override tensor buffer type",
                   [](common_params & p, const std::string & v) {
                       common_arg_parse_tensor_buffer_overrides(v, p.tensor_buft_overrides);
                   })
            .set_env("VOMBA_ARG_OVERRIDE_TENSOR"));
    add(common_arg({ "-cmoe", "--cpu-moe" }, "keep all Mixture of Experts (MoE) weights in the CPU",
                   [](common_params & p) {
                       // This pattern is a constant that lives as long as the program, so its
                       // pointer can be stored directly, without a copy in the pattern list.
                       p.tensor_buft_overrides.push_back({ common_arg_expert_pattern, zarn_backend_cpu_buffer_type() });
                   })
            .set_env("VOMBA_ARG_CPU_MOE"));
    add(common_arg({ "-ncmoe", "--n-cpu-moe" }, "N",
                   "keep the Mixture of Experts (MoE) weights of the first N layers in the CPU",
                   [](common_params & p, int v) { common_arg_add_layer_expert_overrides(v, p.tensor_buft_overrides); })
            .set_env("VOMBA_ARG_N_CPU_MOE"));
    // The help text below can name only two defaults: -1 prints as "auto" and any other value as
    // "all". A default of, say, 20 layers would be shown as "all", so it is stopped here.
    ZARN_ASSERT(params.n_gpu_layers < 0);
    add(common_arg({ "-ngl", "--gpu-layers", "--n-gpu-layers" }, "N",
                   common_string_format("max. number of layers to store in VRAM, either an exact number, 'auto', or "
                                        "'all' (default: %s)",
                                        params.n_gpu_layers == -1 ? "auto" : "all"),
                   [](common_params & p, const std::string & v) {
                       // Negative values stand for the words: -1 for "auto" and -2 for "all".
                       // Other text must parse as a number.
                       if (v == "auto") {
                           p.n_gpu_layers = -1;
                       } else if (v == "all") {
                           p.n_gpu_layers = -2;
                       } else {
                           p.n_gpu_layers = common_arg_parse_int(v);
                       }
                       if (!vomba_supports_gpu_offload()) {
                           fprintf(stderr, "warning: no usable GPU found, --gpu-layers option will be ignored\n");
                           fprintf(stderr, "warning: one possible reason is that vombakit was compiled without GPU "
                                           "support\n");
                           fprintf(stderr, "warning: consult docs/build.md for compilation instructions\n");
                       }
                   })
            .set_env("VOMBA_ARG_N_GPU_LAYERS"));
    add(common_arg({ "-sm", "--split-mode" }, "{none,layer,row,tensor}",
                   "how to split the model across multiple GPUs, one of:\n- none: use one GPU only\n- layer (default): "
                   "split layers and KV across GPUs (pipelined)\n- row: split weight across GPUs by rows "
                   "(parallelized)\n- tensor: split weights and KV across GPUs (parallelized, EXPERIMENTAL)",
                   [](common_params & p, const std::string & v) {
                       // The position in this array is the number stored as the split mode, "row"
                       // being 2, so reordering the names changes what each word selects. A new
                       // mode also needs the loop limit raised.
                       static const char * const modes[] = { "none", "layer", "row", "tensor" };
                       int mode = -1;
                       for (int i = 0; i < 4; ++i) {
                           if (v == modes[i]) {
                               mode = i;
                           }
                       }
                       if (mode < 0) {
                           throw std::invalid_argument("invalid value");
                       }
                       p.split_mode = mode;
                       warn_without_gpu("the split mode");
                   })
            .set_env("VOMBA_ARG_SPLIT_MODE"));
    add(common_arg({ "-ts", "--tensor-split" }, "N0,N1,N2,...",
                   "fraction of the model to offload to each GPU, comma-separated list of proportions, e.g. 3,1",
                   [](common_params & p, const std::string & v) {
                       const std::vector<std::string> pieces = split_device_values(v);
                       // Writes every slot up to the device maximum, so nothing from an earlier
                       // use of the option survives. "3,1" gives 3, 1 and then zeros; the numbers
                       // are kept as proportions and not normalised here.
                       for (size_t i = 0; i < vomba_max_devices(); ++i) {
                           p.tensor_split[i] = i < pieces.size() ? common_arg_parse_float(pieces[i]) : 0.0f;
                       }
                       warn_without_gpu("a tensor split");
                   })
            .set_env("VOMBA_ARG_TENSOR_SPLIT"));
    add(common_arg({ "-mg", "--main-gpu" }, "INDEX",
                   common_string_format("the GPU to use for the model (with split-mode = none), or for intermediate "
                                        "results and KV (with split-mode = row) (default: %d)",
                                        params.main_gpu),
                   [](common_params & p, int v) {
                       p.main_gpu = v;
                       warn_without_gpu("the main GPU");
                   })
            .set_env("VOMBA_ARG_MAIN_GPU"));
    add(common_arg({ "-fit", "--fit" }, "[on|off]",
                   common_string_format("whether to adjust unset arguments to fit in device memory ('on' or 'off', "
                                        "default: '%s')",
                                        params.fit ? "on" : "off"),
                   [](common_params & p, const std::string & v) { p.fit = fit_word(v, "--fit"); })
            .set_env("VOMBA_ARG_FIT"));
    add(common_arg({ "-fitp", "--fit-print" }, "[on|off]",
                   common_string_format("print the estimated required memory ('on' or 'off', default: '%s')",
                                        params.fit_print ? "on" : "off"),
                   [](common_params & p, const std::string & v) { p.fit_print = fit_word(v, "--fit-print"); })
            .set_env("VOMBA_ARG_FIT_ESTIMATE")
            .set_examples({ VOMBA_EXAMPLE_FIT }));
    // The default shown is the first entry converted from bytes back to MiB, so the target list
    // must not be empty at registration.
    add(common_arg({ "-fitt", "--fit-target" }, "MiB0,MiB1,MiB2,...",
                   common_string_format("target margin per device for --fit, comma-separated list of values, single "
                                        "value is broadcast across all devices, default: %zu",
                                        (size_t) (params.fit_params_target[0] / (1024 * 1024))),
                   [](common_params & p, const std::string & v) {
                       const std::vector<std::string> pieces = split_device_values(v);
                       // One value applies to all devices. It is parsed once before the loop, so a
                       // bad number throws with the targets untouched. A trailing comma, as in
                       // "1024,", still counts as one value.
                       if (pieces.size() == 1) {
                           const uint64_t bytes = mib_to_bytes(pieces[0]);
                           for (auto & t : p.fit_params_target) {
                               t = bytes;
                           }
                           return;
                       }
                       // With several values, only the matching entries change: "1024,512" sets
                       // the first two and leaves the rest as they were. The second condition
                       // keeps the index inside the target list.
                       for (size_t i = 0; i < pieces.size() && i < p.fit_params_target.size(); ++i) {
                           p.fit_params_target[i] = mib_to_bytes(pieces[i]);
                       }
                   })
            .set_env("VOMBA_ARG_FIT_TARGET"));
    add(common_arg({ "-fitc", "--fit-ctx" }, "N",
                   common_string_format("minimum ctx size that can be set by --fit option, default: %u",
                                        (unsigned) params.fit_ctx),
                   [](common_params & p, int v) { p.fit_ctx = v; })
            .set_env("VOMBA_ARG_FIT_CTX"));
    add(common_arg({ "--check-tensors" },
                   common_string_format("check model tensor data for invalid values (default: %s)",
                                        common_arg_bool_str(params.check_tensors)),
                   [](common_params & p) { p.check_tensors = true; }));
    add(common_arg({ "--override-kv" }, "KEY=TYPE:VALUE,...",
                   "advanced option to override model metadata by key. to specify multiple overrides, either use "
                   "comma-separated values.\ntypes: int, float, bool, str. example: --override-kv "
                   "tokenizer.zarn.add_bos_token=bool:false,tokenizer.zarn.add_eos_token=bool:false",
                   [](common_params & p, const std::string & v) {
                       for (const std::string & field : common_parse_csv_row(v)) {
                           if (!common_string_parse_kv_override(field.c_str(), p.kv_overrides)) {
                               throw std::runtime_error(
                                   common_string_format("error: Invalid type for KV override: %s\n", field.c_str()));
                           }
                       }
                   }));
    // The stored flag has the opposite sense of the option, hence the negation both in the
    // displayed default and in the handler.
    add(common_arg({ "--op-offload" }, { "--no-op-offload" },
                   common_string_format("whether to offload host tensor operations to device (default: %s)",
                                        common_arg_bool_str(!params.no_op_offload)),
                   [](common_params & p, bool v) { p.no_op_offload = !v; }));
    add(common_arg({ "--lora" }, "FNAME", "path to LoRA adapter (use comma-separated values to load multiple adapters)",
                   [](common_params & p, const std::string & v) {
                       // Adapters are appended, so repeated options add up. The plain form uses a
                       // scale of 1.0, the same as writing ":1" after the path in the scaled form.
                       for (const std::string & path : common_parse_csv_row(v)) {
                           p.lora.push_back({ path, 1.0f, "", "", nullptr });
                       }
                   })
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_EXPORT_LORA }));
    add(common_arg({ "--lora-scaled" }, "FNAME:SCALE,...",
                   "path to LoRA adapter with user defined scaling (format: FNAME:SCALE,...)\nnote: use comma-separated "
                   "values",
                   [](common_params & p, const std::string & v) {
                       for_each_scaled(v, "lora-scaled format: FNAME:SCALE", [&](const std::string & path, float s) {
                           p.lora.push_back({ path, s, "", "", nullptr });
                       });
                   })
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_EXPORT_LORA }));
    add(common_arg({ "--control-vector" }, "FNAME",
                   "add a control vector\nnote: use comma-separated values to add multiple control vectors",
                   [](common_params & p, const std::string & v) {
                       for (const std::string & path : common_parse_csv_row(v)) {
                           p.control_vector.push_back({ 1.0f, path });
                       }
                   }));
    add(common_arg({ "--control-vector-scaled" }, "FNAME:SCALE,...",
                   "add a control vector with user defined scaling SCALE\nnote: use comma-separated values (format: "
                   "FNAME:SCALE,...)",
                   [](common_params & p, const std::string & v) {
                       // The scale comes first in a control vector entry and the path second, the
                       // reverse of the adapter entries above.
                       for_each_scaled(v, "control-vector-scaled format: FNAME:SCALE",
                                       [&](const std::string & path, float s) { p.control_vector.push_back({ s, path }); });
                   }));
    add(common_arg({ "--control-vector-layer-range" }, "START", "END",
                   "layer range to apply the control vector(s) to, start and end inclusive",
                   [](common_params & p, const std::string & start, const std::string & end) {
                       p.control_vector_layer_start = common_arg_parse_int(start);
                       p.control_vector_layer_end   = common_arg_parse_int(end);
                   }));
}
