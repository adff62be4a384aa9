/*
 * Prints to stdout the usage text, a bash completion script and the list of devices other than
 * CPUs. The first two walk the same option table through one grouping step, so they show options
 * in the same group order. That step hands out pointers into the table, which must therefore stay
 * unchanged until printing ends. The device list uses no option table and asks the backend
 * registry instead.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/arg-usage"
#include "arg-internal.h"

#include <cstdio>

// ---------------------------------------------------------------------------------------------
// Usage text, bash completion and the device list

namespace {

struct option_groups {
    std::vector<const common_arg *> common;
    std::vector<const common_arg *> sampling;
    std::vector<const common_arg *> spec;
    std::vector<const common_arg *> example;
};

// The tests run in order and the first match wins: an option marked as sampling and also listed
// for the current example appears under sampling only. Each option lands in exactly one list, in
// table order.
option_groups group_options(const common_params_context & ctx) {
    option_groups g;
    for (const auto & opt : ctx.options) {
        if (opt.is_sampling) {
            g.sampling.push_back(&opt);
        } else if (opt.is_spec) {
            g.spec.push_back(&opt);
        } else if (opt.in_example(ctx.example)) {
            g.example.push_back(&opt);
        } else {
            g.common.push_back(&opt);
        }
    }
    return g;
}

} // namespace

void common_params_print_usage(const common_params_context & ctx) {
    const option_groups g = group_options(ctx);
    const std::pair<const char *, const std::vector<const common_arg *> *> groups[] = {
        { "common params", &g.common },
        { "sampling params", &g.sampling },
        { "speculative params", &g.spec },
        { "example-specific params", &g.example },
    };
    // Cleared only when a group is really printed, so skipped empty groups never cause blank lines
    // ahead of the first heading.
    bool first = true;
    for (const auto & [name, opts] : groups) {
        if (opts->empty()) {
            continue;
        }
        printf("%s----- %s -----\n\n", first ? "" : "\n\n", name);
        first = false;
        for (const common_arg * opt : *opts) {
            printf("%s", opt->to_string().c_str());
        }
    }
}

void common_params_print_completion(const common_params_context & ctx) {
    const option_groups g = group_options(ctx);
    printf("_vomba_completions() {\n");
    printf("    local cur prev opts\n");
    printf("    COMPREPLY=()\n");
    printf("    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n");
    printf("    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n\n");
    printf("    opts=\"");
    for (const auto * opts : { &g.common, &g.sampling, &g.spec, &g.example }) {
        for (const common_arg * opt : *opts) {
            for (const char * a : opt->args) {
                printf("%s ", a);
            }
        }
    }
    printf("\"\n\n");
    printf("    case \"$prev\" in\n");
    const std::pair<const char *, const char *> file_cases[] = {
        { "--model|-m", "vorf" },
        { "--grammar-file", "zbnf" },
        { "--chat-template-file", "jinja" },
    };
    // The -X pattern drops every file name that lacks the extension, so --grammar-file offers only
    // *.zbnf files. The second compgen adds directories, without which the user could not complete
    // a path into a subdirectory.
    for (const auto & [words, ext] : file_cases) {
        printf("        %s)\n", words);
        printf("            COMPREPLY=( $(compgen -f -X '!*.%s' -- \"$cur\") $(compgen -d -- \"$cur\") )\n", ext);
        printf("            return 0\n");
        printf("            ;;\n");
    }
    // The catch-all must follow the file cases, since bash takes the first pattern that matches.
    printf("        *)\n");
    printf("            COMPREPLY=( $(compgen -W \"${opts}\" -- \"$cur\") )\n");
    printf("            return 0\n");
    printf("            ;;\n");
    printf("    esac\n");
    printf("}\n\n");
    // the programs of this build that read this option table, in byte order
    static const char * const programs[] = { "vomba-server" };
    for (const char * prog : programs) {
        printf("complete -F _vomba_completions %s\n", prog);
    }
}

void common_print_available_devices() {
    // Backends have to be loaded before the count is read, or the devices of those not yet loaded
    // would be absent from the list.
    zarn_backend_load_all();
    std::vector<zarn_backend_dev_t> devices;
    for (size_t i = 0; i < zarn_backend_dev_count(); ++i) {
        zarn_backend_dev_t dev = zarn_backend_dev_get(i);
        if (zarn_backend_dev_type(dev) != ZARN_BACKEND_DEVICE_TYPE_CPU) {
            devices.push_back(dev);
        }
    }
    printf("Available devices:\n");
    if (devices.empty()) {
        printf("  (none)\n");
    }
    for (zarn_backend_dev_t dev : devices) {
        size_t free_bytes  = 0;
        size_t total_bytes = 0;
        zarn_backend_dev_memory(dev, &free_bytes, &total_bytes);
        // Integer division rounds down to whole MiB: 1572864 free bytes, which is 1.5 MiB, print
        // as 1.
        printf("  %s: %s (%zu MiB, %zu MiB free)\n", zarn_backend_dev_name(dev), zarn_backend_dev_description(dev),
               total_bytes / (1024 * 1024), free_bytes / (1024 * 1024));
    }
}
