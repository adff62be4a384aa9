/*
 * Holds the table of file types behind both the usage text and the parsing of the type argument,
 * and looks types up by name. File types are sought in that table, first by name and then by
 * number, so the row order decides which name a shared number yields. Element types are sought
 * among the library's own type ids instead, where ZARN_TYPE_COUNT stands for no match.
 */
#include "quantize-types.h"

#include "vomba-quant.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Some rows share a file type: Q3_K and Q3_K_M, Q4_K and Q4_K_M, Q5_K and Q5_K_M, F32 and COPY. A
// lookup by number stops at the first, so the number of Q4_K_M gives the name "Q4_K", and moving
// COPY above F32 would turn the number of F32 into a copy run.
const std::vector<quant_option> QUANT_OPTIONS = {
    { "Q1_0",      VOMBA_FTYPE_MOSTLY_Q1_0,      " 1.125 bpw quantization",            },
    { "Q2_0",      VOMBA_FTYPE_MOSTLY_Q2_0,      " 2.25 bpw quantization (group 64)",  },
    { "Q4_0",      VOMBA_FTYPE_MOSTLY_Q4_0,      " 4.34G, +0.4685 ppl @ Vomba-3-8B",   },
    { "Q4_1",      VOMBA_FTYPE_MOSTLY_Q4_1,      " 4.78G, +0.4511 ppl @ Vomba-3-8B",   },
    { "MXFP4_MOE", VOMBA_FTYPE_MOSTLY_MXFP4_MOE, " MXFP4 MoE",                         },
    { "Q5_0",      VOMBA_FTYPE_MOSTLY_Q5_0,      " 5.21G, +0.1316 ppl @ Vomba-3-8B",   },
    { "Q5_1",      VOMBA_FTYPE_MOSTLY_Q5_1,      " 5.65G, +0.1062 ppl @ Vomba-3-8B",   },
    { "IQ2_XXS",   VOMBA_FTYPE_MOSTLY_IQ2_XXS,   " 2.06 bpw quantization",             },
    { "IQ2_XS",    VOMBA_FTYPE_MOSTLY_IQ2_XS,    " 2.31 bpw quantization",             },
    { "IQ2_S",     VOMBA_FTYPE_MOSTLY_IQ2_S,     " 2.5  bpw quantization",             },
    { "IQ2_M",     VOMBA_FTYPE_MOSTLY_IQ2_M,     " 2.7  bpw quantization",             },
    { "IQ1_S",     VOMBA_FTYPE_MOSTLY_IQ1_S,     " 1.56 bpw quantization",             },
    { "IQ1_M",     VOMBA_FTYPE_MOSTLY_IQ1_M,     " 1.75 bpw quantization",             },
    { "TQ1_0",     VOMBA_FTYPE_MOSTLY_TQ1_0,     " 1.69 bpw ternarization",            },
    { "TQ2_0",     VOMBA_FTYPE_MOSTLY_TQ2_0,     " 2.06 bpw ternarization",            },
    { "Q2_K",      VOMBA_FTYPE_MOSTLY_Q2_K,      " 2.96G, +3.5199 ppl @ Vomba-3-8B",   },
    { "Q2_K_S",    VOMBA_FTYPE_MOSTLY_Q2_K_S,    " 2.96G, +3.1836 ppl @ Vomba-3-8B",   },
    { "IQ3_XXS",   VOMBA_FTYPE_MOSTLY_IQ3_XXS,   " 3.06 bpw quantization",             },
    { "IQ3_S",     VOMBA_FTYPE_MOSTLY_IQ3_S,     " 3.44 bpw quantization",             },
    { "IQ3_M",     VOMBA_FTYPE_MOSTLY_IQ3_M,     " 3.66 bpw quantization mix",         },
    { "Q3_K",      VOMBA_FTYPE_MOSTLY_Q3_K_M,    "alias for Q3_K_M"                    },
    { "IQ3_XS",    VOMBA_FTYPE_MOSTLY_IQ3_XS,    " 3.3 bpw quantization",              },
    { "Q3_K_S",    VOMBA_FTYPE_MOSTLY_Q3_K_S,    " 3.41G, +1.6321 ppl @ Vomba-3-8B",   },
    { "Q3_K_M",    VOMBA_FTYPE_MOSTLY_Q3_K_M,    " 3.74G, +0.6569 ppl @ Vomba-3-8B",   },
    { "Q3_K_L",    VOMBA_FTYPE_MOSTLY_Q3_K_L,    " 4.03G, +0.5562 ppl @ Vomba-3-8B",   },
    { "IQ4_NL",    VOMBA_FTYPE_MOSTLY_IQ4_NL,    " 4.50 bpw non-linear quantization",  },
    { "IQ4_XS",    VOMBA_FTYPE_MOSTLY_IQ4_XS,    " 4.25 bpw non-linear quantization",  },
    { "Q4_K",      VOMBA_FTYPE_MOSTLY_Q4_K_M,    "alias for Q4_K_M",                   },
    { "Q4_K_S",    VOMBA_FTYPE_MOSTLY_Q4_K_S,    " 4.37G, +0.2689 ppl @ Vomba-3-8B",   },
    { "Q4_K_M",    VOMBA_FTYPE_MOSTLY_Q4_K_M,    " 4.58G, +0.1754 ppl @ Vomba-3-8B",   },
    { "Q5_K",      VOMBA_FTYPE_MOSTLY_Q5_K_M,    "alias for Q5_K_M",                   },
    { "Q5_K_S",    VOMBA_FTYPE_MOSTLY_Q5_K_S,    " 5.21G, +0.1049 ppl @ Vomba-3-8B",   },
    { "Q5_K_M",    VOMBA_FTYPE_MOSTLY_Q5_K_M,    " 5.33G, +0.0569 ppl @ Vomba-3-8B",   },
    { "Q6_K",      VOMBA_FTYPE_MOSTLY_Q6_K,      " 6.14G, +0.0217 ppl @ Vomba-3-8B",   },
    { "Q8_0",      VOMBA_FTYPE_MOSTLY_Q8_0,      " 7.96G, +0.0026 ppl @ Vomba-3-8B",   },
    { "F16",       VOMBA_FTYPE_MOSTLY_F16,       "14.00G, +0.0020 ppl @ Mistral-7B",   },
    { "BF16",      VOMBA_FTYPE_MOSTLY_BF16,      "14.00G, -0.0050 ppl @ Mistral-7B",   },
    { "F32",       VOMBA_FTYPE_ALL_F32,          "26.00G              @ 7B",           },
    // not a file type: the command line turns it into a plain copy
    { "COPY",      VOMBA_FTYPE_ALL_F32,          "only copy tensors, no quantizing",   },
};

// Asks the library for the main element type and rejects the IQ ones listed here. F32 is answered
// before that lookup, and COPY, which carries the same file type, passes with it. usage() splits
// the table into its two lists by this result.
bool ftype_is_available(vomba_ftype ftype) {
    if (ftype == VOMBA_FTYPE_ALL_F32) {
        return true;
    }
    switch (vomba_ftype_get_default_type(ftype)) {
        case ZARN_TYPE_IQ2_XXS: case ZARN_TYPE_IQ2_XS: case ZARN_TYPE_IQ2_S: case ZARN_TYPE_IQ3_XXS:
        case ZARN_TYPE_IQ3_S:   case ZARN_TYPE_IQ1_S:  case ZARN_TYPE_IQ1_M:
            return false;
        default:
            return true;
    }
}

// Unequal lengths end it at once, so "Q4_K" does not match "Q4_K_S". The casts matter because
// toupper is undefined for most negative char values.
static bool equal_icase(const std::string & a, const std::string & b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper((unsigned char) a[i]) != std::toupper((unsigned char) b[i])) {
            return false;
        }
    }
    return true;
}

// Both outputs are written only on a match. A false result is not always an error for the caller:
// the command line then takes its second positional argument for an output path.
bool try_parse_ftype(const std::string & ftype_str_in, vomba_ftype & ftype, std::string & ftype_str_out) {
    for (const quant_option & row : QUANT_OPTIONS) {
        if (equal_icase(row.name, ftype_str_in)) {
            ftype = row.ftype;
            ftype_str_out = row.name;
            return true;
        }
    }
    const char * s = ftype_str_in.c_str();
    char * end = nullptr;
    // strtol reports overflow through errno, so it is cleared first; end equal to s means no
    // digits were found, as with "model.vorf".
    errno = 0;
    const long v = strtol(s, &end, 10);
    if (end == s || errno != 0) {
        return false;
    }
    for (const quant_option & row : QUANT_OPTIONS) {
        if ((long) row.ftype == v) {
            ftype = row.ftype;
            ftype_str_out = row.name;
            return true;
        }
    }
    return false;
}

// Walks every id below ZARN_TYPE_COUNT and compares names without regard to case, so "Q8_0" finds
// q8_0. The count itself can serve as the failure value because the loop never returns it as a
// match.
zarn_type parse_zarn_type(const char * arg) {
    for (int i = 0; i < ZARN_TYPE_COUNT; ++i) {
        const zarn_type type = (zarn_type) i;
        const char * name = zarn_type_name(type);
        // retired ids keep a placeholder name but have no rows: never a match
        if (name != nullptr && zarn_blck_size(type) > 0 && strcasecmp(arg, name) == 0) {
            return type;
        }
    }
    fprintf(stderr, "\n%s: invalid zarn_type '%s'\n\n", __func__, arg);
    return ZARN_TYPE_COUNT;
}
