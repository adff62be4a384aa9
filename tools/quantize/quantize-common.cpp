#include "quantize-common.h"

#include "zarn.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VOMBA_BUILD_NUMBER
#define VOMBA_BUILD_NUMBER 0
#endif
#ifndef VOMBA_BUILD_COMPILER
#define VOMBA_BUILD_COMPILER "unknown"
#endif
#ifndef VOMBA_BUILD_TARGET
#define VOMBA_BUILD_TARGET "unknown"
#endif

// the common logger's starting threshold; errors pass above 0
static const unsigned k_verbosity_thold = 3;

void quantize_log_error(const char * fmt, ...) {
    if (k_verbosity_thold == 0) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fflush(stderr);
}

bool string_parse_kv_override(const char * data, std::vector<vomba_model_kv_override> & overrides) {
    const char * sep = strchr(data, '=');
    if (sep == nullptr || sep - data >= 128 || sep == data) {
        quantize_log_error("%s: malformed KV override '%s'\n", __func__, data);
        return false;
    }
    vomba_model_kv_override kvo;
    memset(&kvo, 0, sizeof(kvo));
    memcpy(kvo.key, data, sep - data);
    kvo.key[sep - data] = 0;
    sep++;
    if (strncmp(sep, "int:", 4) == 0) {
        sep += 4;
        char * end = nullptr;
        errno = 0;
        kvo.tag = VOMBA_KV_OVERRIDE_TYPE_INT;
        kvo.val_i64 = strtoll(sep, &end, 10);
        if (end == sep || *end != 0 || errno != 0) {
            quantize_log_error("%s: invalid integer value for KV override '%s'\n", __func__, data);
            return false;
        }
    } else if (strncmp(sep, "float:", 6) == 0) {
        sep += 6;
        char * end = nullptr;
        kvo.tag = VOMBA_KV_OVERRIDE_TYPE_FLOAT;
        kvo.val_f64 = strtod(sep, &end);
        if (end == sep || *end != 0) {
            quantize_log_error("%s: invalid float value for KV override '%s'\n", __func__, data);
            return false;
        }
    } else if (strncmp(sep, "bool:", 5) == 0) {
        sep += 5;
        kvo.tag = VOMBA_KV_OVERRIDE_TYPE_BOOL;
        if (strcmp(sep, "true") == 0) {
            kvo.val_bool = true;
        } else if (strcmp(sep, "false") == 0) {
            kvo.val_bool = false;
        } else {
            quantize_log_error("%s: invalid boolean value for KV override '%s'\n", __func__, data);
            return false;
        }
    } else if (strncmp(sep, "str:", 4) == 0) {
        sep += 4;
        kvo.tag = VOMBA_KV_OVERRIDE_TYPE_STR;
        if (strlen(sep) > 127) {
            quantize_log_error("%s: malformed KV override '%s', value cannot exceed 127 chars\n", __func__, data);
            return false;
        }
        strncpy(kvo.val_str, sep, 127);
        kvo.val_str[127] = 0;
    } else {
        quantize_log_error("%s: invalid type for KV override '%s'\n", __func__, data);
        return false;
    }
    overrides.emplace_back(kvo);
    return true;
}

void vomba_print_build_info() {
    fprintf(stderr, "%s: build = %d (%s)\n", "main", (int) VOMBA_BUILD_NUMBER, zarn_commit());
    fprintf(stderr, "%s: built with %s for %s\n", "main", VOMBA_BUILD_COMPILER, VOMBA_BUILD_TARGET);
}
