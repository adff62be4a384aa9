// Turns printf-style arguments, tensor shapes and metadata values into text, and passes log
// messages to the tensor library's callback. Both formatters run vsnprintf up to twice, since the
// length is known only after a first pass. Array printing builds on the replace and format helpers
// below. A small timer adds its own lifetime to a counter held by the caller.
#define ZARN_FILE "src/vomba-impl"
#include "vomba-impl.h"

#include "vomba.h"
#include "vorf.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <sstream>

// Tries a stack buffer first and allocates only for long messages. The terminator needs a byte, so
// 127 characters still fit and 128 take the heap path. A negative length, vsnprintf's encoding
// error, logs nothing.
static void vomba_log_internal_v(zarn_log_level level, const char * format, va_list args) {
    va_list args_copy;
    // The first vsnprintf uses up args, so the second pass needs its own copy, made before that
    // call.
    va_copy(args_copy, args);
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    zarn_log_callback cb = nullptr;
    void * ud = nullptr;
    zarn_log_get(&cb, &ud);
    if (cb == nullptr) {
        cb = zarn_log_callback_default;
    }
    if (len >= 0 && len < (int) sizeof(buffer)) {
        cb(level, buffer, ud);
    } else if (len >= 0) {
        std::vector<char> big((size_t) len + 1);
        vsnprintf(big.data(), big.size(), format, args_copy);
        cb(level, big.data(), ud);
    }
    va_end(args_copy);
}

void vomba_log_internal(zarn_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    vomba_log_internal_v(level, format, args);
    va_end(args);
}

// The first pass only measures and the second writes. The extra byte holds the terminator, which
// the returned string leaves out.
std::string vomba_format(const char * fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    ZARN_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf((size_t) size + 1);
    const int size2 = vsnprintf(buf.data(), (size_t) size + 1, fmt, ap2);
    ZARN_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), (size_t) size);
}

void vomba_replace_all(std::string & s, const std::string & search, const std::string & replace) {
    // An empty search matches at every position without moving pos forward, so the loop would
    // never end.
    if (search.empty()) {
        return;
    }
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t found = s.find(search, pos);
        if (found == std::string::npos) {
            break;
        }
        out.append(s, pos, found - pos);
        out += replace;
        pos = found + search.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

// The first size stands outside the loop so that separators come only between sizes; {4096, 32}
// gives "  4096,     32". An empty vector makes at(0) throw std::out_of_range.
std::string vomba_format_tensor_shape(const std::vector<int64_t> & ne) {
    std::string out = vomba_format("%6lld", (long long) ne.at(0));
    for (size_t i = 1; i < ne.size(); ++i) {
        out += vomba_format(", %6lld", (long long) ne[i]);
    }
    return out;
}

std::string vomba_format_tensor_shape(const struct zarn_tensor * t) {
    return vomba_format_tensor_shape(std::vector<int64_t>(t->ne, t->ne + 4));
}

// The index i counts elements of the given type, not bytes.
static std::string vorf_data_to_str(enum vorf_type type, const void * data, size_t i) {
    switch (type) {
        case VORF_TYPE_UINT8:   return std::to_string(((const uint8_t  *) data)[i]);
        case VORF_TYPE_INT8:    return std::to_string(((const int8_t   *) data)[i]);
        case VORF_TYPE_UINT16:  return std::to_string(((const uint16_t *) data)[i]);
        case VORF_TYPE_INT16:   return std::to_string(((const int16_t  *) data)[i]);
        case VORF_TYPE_UINT32:  return std::to_string(((const uint32_t *) data)[i]);
        case VORF_TYPE_INT32:   return std::to_string(((const int32_t  *) data)[i]);
        case VORF_TYPE_UINT64:  return std::to_string(((const uint64_t *) data)[i]);
        case VORF_TYPE_INT64:   return std::to_string(((const int64_t  *) data)[i]);
        case VORF_TYPE_FLOAT32: return std::to_string(((const float    *) data)[i]);
        case VORF_TYPE_FLOAT64: return std::to_string(((const double   *) data)[i]);
        case VORF_TYPE_BOOL:    return ((const int8_t *) data)[i] != 0 ? "true" : "false";
        default:                return vomba_format("unknown type %d", (int) type);
    }
}

std::string vorf_kv_to_str(const struct vorf_context * ctx, int64_t key_id) {
    const enum vorf_type type = vorf_get_kv_type(ctx, key_id);
    switch (type) {
        case VORF_TYPE_STRING:
            return vorf_get_val_str(ctx, key_id);
        case VORF_TYPE_ARRAY: {
            const enum vorf_type arr_type = vorf_get_arr_type(ctx, key_id);
            const size_t n = vorf_get_arr_n(ctx, key_id);
            // Strings are fetched one by one in the loop, so no data pointer is requested for
            // them.
            const void * data = arr_type == VORF_TYPE_STRING ? nullptr : vorf_get_arr_data(ctx, key_id);
            std::stringstream ss;
            ss << "[";
            for (size_t j = 0; j < n; ++j) {
                if (arr_type == VORF_TYPE_STRING) {
                    std::string val = vorf_get_arr_str(ctx, key_id, j);
                    // Backslashes must be doubled before quotes are escaped. For a"b this gives
                    // a\"b; in the other order the backslash added for the quote would itself be
                    // doubled.
                    vomba_replace_all(val, "\\", "\\\\");
                    vomba_replace_all(val, "\"", "\\\"");
                    ss << '"' << val << '"';
                } else if (arr_type == VORF_TYPE_ARRAY) {
                    ss << "???";
                } else {
                    ss << vorf_data_to_str(arr_type, data, j);
                }
                // n is at least 1 inside the loop, so the unsigned n - 1 cannot wrap.
                if (j < n - 1) {
                    ss << ", ";
                }
            }
            ss << "]";
            return ss.str();
        }
        default:
            // A scalar is read as element 0 of its own data.
            return vorf_data_to_str(type, vorf_get_val_data(ctx, key_id), 0);
    }
}

// The member is a reference to the caller's counter, which must outlive this object. When
// disabled, the clock is not read and -1 tells the destructor to add nothing.
vomba_time_meas::vomba_time_meas(int64_t & t_acc, bool disable) : t_start_us(disable ? -1 : zarn_time_us()), t_acc(t_acc) {}

vomba_time_meas::~vomba_time_meas() {
    if (t_start_us >= 0) {
        t_acc += zarn_time_us() - t_start_us;
    }
}

// The engine logs through the tensor library's callback, so one installed pair serves both; a null
// callback gives the library's default, which writes the text unchanged to standard error and flushes.
void vomba_log_set(zarn_log_callback log_callback, void * user_data) {
    zarn_log_set(log_callback, user_data);
}

void vomba_log_get(zarn_log_callback * log_callback, void ** user_data) {
    zarn_log_get(log_callback, user_data);
}
