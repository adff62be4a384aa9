#pragma once

// Engine-internal helpers shared by the engine's units: logging, text formatting, shapes.

#include "zarn.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

struct vorf_context;

#ifdef __GNUC__
#    define VOMBA_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#    define VOMBA_ATTRIBUTE_FORMAT(...)
#endif

// Formats the message (no length limit) and hands it to the installed log callback; no level filter.
VOMBA_ATTRIBUTE_FORMAT(2, 3)
void vomba_log_internal(zarn_log_level level, const char * format, ...);

#define VOMBA_LOG(...)       vomba_log_internal(ZARN_LOG_LEVEL_NONE , __VA_ARGS__)
#define VOMBA_LOG_INFO(...)  vomba_log_internal(ZARN_LOG_LEVEL_INFO , __VA_ARGS__)
#define VOMBA_LOG_WARN(...)  vomba_log_internal(ZARN_LOG_LEVEL_WARN , __VA_ARGS__)
#define VOMBA_LOG_ERROR(...) vomba_log_internal(ZARN_LOG_LEVEL_ERROR, __VA_ARGS__)
#define VOMBA_LOG_DEBUG(...) vomba_log_internal(ZARN_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define VOMBA_LOG_CONT(...)  vomba_log_internal(ZARN_LOG_LEVEL_CONT , __VA_ARGS__)

// The integer stored in an enum field filled by a caller, read without loading it as the enum: a value
// outside the enum is then an ordinary number to refuse.
template <typename E> int vomba_enum_value(const E & e) {
    std::underlying_type_t<E> v;
    memcpy(&v, &e, sizeof(v));
    return (int) v;
}

// printf into a new string.
VOMBA_ATTRIBUTE_FORMAT(1, 2)
std::string vomba_format(const char * fmt, ...);

// Replaces every occurrence left to right; replacements are not searched again. Empty search: no change.
void vomba_replace_all(std::string & s, const std::string & search, const std::string & replace);

// Sizes printed "%6lld" and joined by ", ".
std::string vomba_format_tensor_shape(const std::vector<int64_t> & ne);
std::string vomba_format_tensor_shape(const struct zarn_tensor * t);

// A metadata value as text: scalars plainly, arrays as "[a, b]" with quoted, escaped strings.
std::string vorf_kv_to_str(const struct vorf_context * ctx, int64_t key_id);

// Adds the microseconds from construction to destruction to an accumulator; disabled measures nothing.
struct vomba_time_meas {
    vomba_time_meas(int64_t & t_acc, bool disable = false);
    ~vomba_time_meas();

    const int64_t t_start_us; // -1 when disabled
    int64_t &     t_acc;
};
