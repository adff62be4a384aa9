#pragma once

// Helpers of the option-table tests: a whole parse with what went to stderr, and one option's help block.

#include "arg.h"
#include "log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

struct parse_result {
    bool          ok = false;
    std::string   err;
    common_params params;
};

// Parses a command line for the server and captures what went to stderr (log lines included).
inline parse_result parse(std::vector<std::string> args, enum vomba_example ex = VOMBA_EXAMPLE_SERVER) {
    args.insert(args.begin(), "vomba-server");
    std::vector<char *> argv;
    for (auto & a : args) {
        argv.push_back(a.data());
    }
    parse_result r;
    common_log_set_colors(common_log_main(), LOG_COLORS_DISABLED);
    testing::internal::CaptureStderr();
    r.ok = common_params_parse((int) argv.size(), argv.data(), r.params, ex);
    common_log_flush(common_log_main());
    r.err = testing::internal::GetCapturedStderr();
    common_log_set_verbosity_thold(3);
    return r;
}

inline std::string help_block(const char * spelling) {
    common_params         p;
    common_params_context ctx = common_params_parser_init(p, VOMBA_EXAMPLE_SERVER);
    for (const auto & o : ctx.options) {
        for (const auto & a : o.get_args()) {
            if (a == spelling) {
                return o.to_string();
            }
        }
    }
    return "";
}


// One command line, whether it parses, a piece of the message when it does not, and a check of the record.
struct option_case {
    std::vector<std::string>                   args;
    bool                                       ok;
    const char *                               message;
    std::function<void(const common_params &)> check;
    const char *                               why;
};

inline void run_option_cases(const std::vector<option_case> & cases) {
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const parse_result r = parse(c.args);
        EXPECT_EQ(r.ok, c.ok) << r.err;
        if (!c.ok) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        if (c.ok && c.check) {
            c.check(r.params);
        }
    }
}
