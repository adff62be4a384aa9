// Reads, edits and writes a container made of a magic and version header, a list of typed
// key/value pairs, a list of tensor descriptors and an aligned data section. The vorf_init_from_*
// functions wrap a file, a buffer or a callback in a vorf_reader, and vorf_init_from_reader parses
// it front to back into a vorf_context, creating a zarn_context with the tensors on request.
// Changing the alignment key, a tensor's type or the tensor list also recomputes the data offsets.
// Writing sends the same layout through write_container to a vorf_writer_base that targets memory
// or a stream. Tensor data attached to a context is borrowed by pointer, so it must stay valid
// until the context has been written.
#define ZARN_FILE "zarn/src/vorf"
#include "vorf.h"
#include "zarn-backend.h"
#include "zarn-quants.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint64_t k_max_string_len = uint64_t(1) << 30; // longest key, text value or tensor name accepted
// Bounding the element count also keeps byte counts from wrapping: 2^30 elements of at most 8
// bytes make 2^33, far below 2^64.
constexpr uint64_t k_max_array_n    = uint64_t(1) << 30;
constexpr uint64_t k_max_tensors    = 53624256028225440ULL;
constexpr uint64_t k_max_kv         = 230584300921369395ULL;

// Both tables are indexed by the vorf_type value, so their entries must stay in the order of the
// enum. A size of 0 marks str and arr, which have no fixed element size; code that divides by an
// entry has to rule those two out first.
constexpr size_t k_type_size[VORF_TYPE_COUNT] = { 1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8 };
constexpr const char * k_type_name[VORF_TYPE_COUNT] = {
    "u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64",
};

// The primary template is declared but not defined, so using vorf_kv with a C++ type that has no
// mapping below fails to compile instead of storing a wrong type code.
template <typename T> struct type_to_vorf_type;
template <> struct type_to_vorf_type<uint8_t>     { static constexpr vorf_type value = VORF_TYPE_UINT8;   };
template <> struct type_to_vorf_type<int8_t>      { static constexpr vorf_type value = VORF_TYPE_INT8;    };
template <> struct type_to_vorf_type<uint16_t>    { static constexpr vorf_type value = VORF_TYPE_UINT16;  };
template <> struct type_to_vorf_type<int16_t>     { static constexpr vorf_type value = VORF_TYPE_INT16;   };
template <> struct type_to_vorf_type<uint32_t>    { static constexpr vorf_type value = VORF_TYPE_UINT32;  };
template <> struct type_to_vorf_type<int32_t>     { static constexpr vorf_type value = VORF_TYPE_INT32;   };
template <> struct type_to_vorf_type<float>       { static constexpr vorf_type value = VORF_TYPE_FLOAT32; };
template <> struct type_to_vorf_type<bool>        { static constexpr vorf_type value = VORF_TYPE_BOOL;    };
template <> struct type_to_vorf_type<std::string> { static constexpr vorf_type value = VORF_TYPE_STRING;  };
template <> struct type_to_vorf_type<uint64_t>    { static constexpr vorf_type value = VORF_TYPE_UINT64;  };
template <> struct type_to_vorf_type<int64_t>     { static constexpr vorf_type value = VORF_TYPE_INT64;   };
template <> struct type_to_vorf_type<double>      { static constexpr vorf_type value = VORF_TYPE_FLOAT64; };

// x & (x - 1) clears the lowest set bit, so only a power of two becomes 0: 32 & 31 is 0, while 48
// & 47 is 32. Zero is excluded explicitly because it would pass the bit test.
bool is_power_of_2(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

// Rounds x up to a multiple of the power of two a; false when that does not fit in 64 bits.
bool pad_checked(uint64_t x, uint64_t a, uint64_t & out) {
    // The limit is moved to the right-hand side so that the test itself cannot wrap. a must be a
    // non-zero power of two, otherwise the mask below does not describe a multiple of a.
    if (x > std::numeric_limits<uint64_t>::max() - (a - 1)) {
        return false;
    }
    // With x = 100 and a = 32 this is 131 with the low five bits cleared, giving 128; x = 128
    // gives 159 and stays at 128.
    out = (x + a - 1) & ~(a - 1);
    return true;
}


// Derives the strides of a gap-free tensor from its type and sizes, both of which must be set
// already. With a block size of 1, a type size of 4 and sizes {3, 2, 1, 1} the strides become 4,
// 12, 24 and 24.
void set_packed_strides(zarn_tensor & t) {
    t.nb[0] = zarn_type_size(t.type);
    // A row is counted in blocks, not elements, since a type may pack several elements into one
    // block. The division is exact only when ne[0] is a multiple of the block size, which the
    // reader and vorf_set_tensor_type check before they call this.
    t.nb[1] = t.nb[0] * (t.ne[0] / zarn_blck_size(t.type));
    for (int i = 2; i < ZARN_MAX_DIMS; ++i) {
        t.nb[i] = t.nb[i - 1] * t.ne[i - 1];
    }
}

} // namespace

// One key with its value or values. Texts live in data_string and everything else in data, so
// exactly one of the two vectors is in use, chosen by type. A value that is not an array holds
// exactly one element, which get_ne asserts.
struct vorf_kv {
    std::string key;
    // Kept apart from the element count, because an array of one element and a single value are
    // stored differently in the container.
    bool        is_array = false;
    // The element type, also for arrays; that a value is an array is told by is_array and not by
    // VORF_TYPE_ARRAY.
    vorf_type   type     = VORF_TYPE_UINT8;

    std::vector<int8_t>      data;        // fixed-size values, packed little-endian
    std::vector<std::string> data_string; // texts

    // Stores a single value. The type code follows from T, so the caller's C++ type decides what
    // is written to the container.
    template <typename T>
    vorf_kv(const std::string & key, const T & value)
            : key(key), is_array(false), type(type_to_vorf_type<T>::value) {
        ZARN_ASSERT(!key.empty());
        if constexpr (std::is_same_v<T, std::string>) {
            data_string.push_back(value);
        } else if constexpr (std::is_same_v<T, bool>) {
            // A bool is stored as one byte of 0 or 1, which matches its table size of 1 and does
            // not depend on how the compiler represents bool.
            data.push_back(value ? 1 : 0);
        } else {
            data.resize(sizeof(T));
            memcpy(data.data(), &value, sizeof(T));
        }
    }

    // For a std::vector argument this overload is more specialized than the single-value one, so
    // overload resolution picks it and the value is marked as an array, even when it is empty or
    // has one element.
    template <typename T>
    vorf_kv(const std::string & key, const std::vector<T> & value)
            : key(key), is_array(true), type(type_to_vorf_type<T>::value) {
        ZARN_ASSERT(!key.empty());
        if constexpr (std::is_same_v<T, std::string>) {
            data_string = value;
        } else if constexpr (std::is_same_v<T, bool>) {
            data.resize(value.size());
            // std::vector<bool> packs its elements into bits and has no data() to copy from, so
            // each element is expanded to its own byte.
            for (size_t i = 0; i < value.size(); ++i) {
                data[i] = value[i] ? 1 : 0;
            }
        } else {
            data.resize(value.size() * sizeof(T));
            // An empty vector may return a null data pointer, which memcpy must not be given even
            // for 0 bytes.
            if (!value.empty()) {
                memcpy(data.data(), value.data(), data.size());
            }
        }
    }

    // An array of a fixed-size type from raw packed bytes.
    vorf_kv(const std::string & key, vorf_type type, std::vector<int8_t> && bytes)
            : key(key), is_array(true), type(type), data(std::move(bytes)) {
        // Only the key is checked here. The byte count has to be a multiple of the type's size,
        // which both callers ensure by sizing the vector as count times element size; get_ne
        // asserts it later.
        ZARN_ASSERT(!key.empty());
    }

    // Derives the element count from the storage instead of keeping a separate field that could
    // drift from it: 12 bytes of u32 are 3 elements. Texts are counted directly.
    size_t get_ne() const {
        size_t ne;
        if (type == VORF_TYPE_STRING) {
            ne = data_string.size();
        } else {
            const size_t type_size = k_type_size[type];
            // The size is tested before the remainder is taken, so a type without a fixed size
            // ends in the assertion and not in a division by zero.
            ZARN_ASSERT(type_size > 0 && data.size() % type_size == 0);
            ne = data.size() / type_size;
        }
        ZARN_ASSERT(is_array || ne == 1);
        return ne;
    }

    // Returns a reference into the entry's own storage, so it lasts only as long as the entry
    // stays in place. T must match the stored type exactly; an i32 is not handed out as a u32.
    template <typename T>
    const T & get_val(size_t i = 0) const {
        ZARN_ASSERT(type_to_vorf_type<T>::value == type);
        if constexpr (std::is_same_v<T, std::string>) {
            ZARN_ASSERT(data_string.size() >= i + 1);
            return data_string[i];
        } else {
            const size_t type_size = k_type_size[type];
            ZARN_ASSERT(data.size() % type_size == 0);
            // Requires room for the whole element i, not just its first byte: for a u32 at i = 2
            // at least 12 bytes must be present.
            ZARN_ASSERT(data.size() >= (i + 1) * type_size);
            return reinterpret_cast<const T *>(data.data())[i];
        }
    }
};

// A descriptor copied by value plus its place in the data section. The copy owns its name, sizes
// and strides, but the data pointer inside it refers to memory owned elsewhere.
struct vorf_tensor_info {
    zarn_tensor t;      // name, type, sizes, strides; data pointer and buffer for tensors added from memory
    uint64_t    offset; // relative to the data section
};

// The parsed or hand-built container. The order of info is the order of the data section, and
// every offset depends on the tensors before it. offset, size and data are filled in only by
// reading, so a context from vorf_init_empty keeps them at 0 and null.
struct vorf_context {
    uint32_t version = VORF_VERSION;

    std::vector<vorf_kv>          kv;
    std::vector<vorf_tensor_info> info;

    // Set while reading from the alignment key. Offset computation and writing do not use this
    // field but ask layout_alignment, which looks at the current key list.
    size_t alignment   = VORF_DEFAULT_ALIGNMENT;
    size_t offset      = 0; // absolute position of the data section in its source
    size_t size        = 0; // bytes of the data section
    // Points at the blob tensor inside the zarn_context created by the reader, and stays null when
    // no data was loaded. It is not owned here and becomes invalid once that zarn_context is
    // freed.
    void * data        = nullptr;
};

namespace {

// The alignment a written file will declare and a reader will apply: the key when set, else the default.
// The setters only let a u32 power of two in, so any stored key is usable.
size_t layout_alignment(const vorf_context * ctx) {
    for (const vorf_kv & kv : ctx->kv) {
        if (strcmp(kv.key.c_str(), VORF_KEY_GENERAL_ALIGNMENT) == 0) {
            // A single value and an array of one u32 both count as set, since the reader accepts
            // either form for this key.
            if (kv.type == VORF_TYPE_UINT32 && kv.get_ne() == 1) {
                return kv.get_val<uint32_t>();
            }
            break;
        }
    }
    return VORF_DEFAULT_ALIGNMENT;
}

// Offsets of the tensors from index first on follow the padded sizes of those before them.
void relayout_offsets(vorf_context * ctx, size_t first) {
    // Looked up once, as the alignment cannot change during the loop. The offsets before first
    // must already be right, because each new offset builds on its predecessor.
    const size_t alignment = layout_alignment(ctx);
    for (size_t i = first; i < ctx->info.size(); ++i) {
        if (i == 0) {
            ctx->info[i].offset = 0;
            continue;
        }
        const vorf_tensor_info & prev = ctx->info[i - 1];
        // With an alignment of 32 and tensors of 100, 40 and 8 bytes, the offsets become 0, 128
        // and 192: 100 is padded to 128 and 40 to 64.
        ctx->info[i].offset = prev.offset + ZARN_PAD(zarn_nbytes(&prev.t), alignment);
    }
}

bool is_alignment_key(const char * key) {
    return strcmp(key, VORF_KEY_GENERAL_ALIGNMENT) == 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// State for reading from a stdio stream. pos has to match the real stream position when reading
// starts, or the first read would take its bytes from the wrong place without seeking.
struct vorf_file_source {
    FILE *   file;
    uint64_t pos; // where the callback believes the stream to be
};

// A borrowed view of the caller's memory, used only while the init call runs.
struct vorf_buffer_source {
    const uint8_t * data;
    size_t          size;
};

// Returns the number of bytes delivered. A failed seek is reported as 0 bytes, which vorf_reader
// treats like any short read and turns into a failure.
size_t vorf_file_reader_callback(void * user_data, void * dst, uint64_t pos, size_t len) {
    ZARN_ASSERT(len > 0);
    vorf_file_source * src = static_cast<vorf_file_source *>(user_data);
    // Seeking only on a mismatch leaves sequential reads to the stream's buffering. The usual
    // mismatch is the skipped padding before the data section, where the reader raises its
    // position without reading.
    if (pos != src->pos) {
        // off_t is signed, so a position above the int64 maximum is refused before the cast could
        // make it negative.
        if (pos > uint64_t(std::numeric_limits<int64_t>::max()) || fseeko(src->file, off_t(pos), SEEK_SET) != 0) {
            return 0;
        }
        src->pos = pos;
    }
    const size_t nread = fread(dst, 1, len, src->file);
    // Advanced by what was really read, so the recorded position also agrees with the stream after
    // a short read.
    src->pos += nread;
    return nread;
}

size_t vorf_buffer_reader_callback(void * user_data, void * dst, uint64_t pos, size_t len) {
    ZARN_ASSERT(len > 0);
    const vorf_buffer_source * src = static_cast<const vorf_buffer_source *>(user_data);
    // Comparing len with size - pos avoids the sum pos + len, which could wrap. The first test
    // guarantees that the subtraction does not go below zero.
    if (pos > src->size || len > src->size - pos) {
        return 0;
    }
    memcpy(dst, src->data + pos, len);
    return len;
}

// Sequential reader over any callback. pos is absolute in the source and nbytes_remain is the
// budget after it; both move together, and a request beyond the budget fails before the callback
// is asked.
struct vorf_reader {
    vorf_read_callback read_cb;
    void *             user_data;
    // The largest length passed to one callback call. It must not be 0, as the read loop would
    // then make no progress; vorf_init_from_callback maps 0 to the 64-bit maximum.
    uint64_t           max_chunk;
    uint64_t           pos;
    uint64_t           nbytes_remain;

    // Fills dst with exactly n bytes or returns false, in which case dst may be partly written.
    // Every other read method ends up here, so the budget and the chunk limit are enforced in one
    // place.
    bool read_raw(void * dst, uint64_t n) {
        if (read_cb == nullptr || nbytes_remain < n) {
            return false;
        }
        // Reading nothing succeeds without a call, since the callbacks assert a length above 0.
        // Empty strings and an empty data section depend on this.
        if (n == 0) {
            return true;
        }
        uint8_t * out = static_cast<uint8_t *>(dst);
        uint64_t total_nread = 0;
        bool short_read = false;
        while (total_nread < n) {
            // With n = 10 and a chunk limit of 4 the callback is asked for 4, 4 and 2 bytes.
            const uint64_t chunk = std::min(n - total_nread, max_chunk);
            // Refuses a chunk whose end position would pass 2^64 - 1; written as a subtraction
            // because the sum is the very thing that would wrap.
            if (pos + total_nread > std::numeric_limits<uint64_t>::max() - chunk) {
                short_read = true;
                break;
            }
            const size_t nread = read_cb(user_data, out + total_nread, pos + total_nread, size_t(chunk));
            // A callback that claims more than it was asked for has overrun dst, so this stops the
            // process of reading instead of carrying on with a wrong count.
            ZARN_ASSERT(nread <= chunk);
            total_nread += nread;
            ZARN_ASSERT(total_nread <= nbytes_remain);
            if (nread < chunk) {
                short_read = true;
                break;
            }
        }
        // The position advances even after a short read, while the budget drops to 0, so every
        // later read of at least one byte fails at once.
        pos += total_nread;
        // a source that failed once is not trusted for later reads
        nbytes_remain = short_read ? 0 : nbytes_remain - total_nread;
        return total_nread == n;
    }

    template <typename T>
    bool read(T & dst) {
        // A bool takes one byte in the container and any non-zero value counts as true. Reading
        // the byte into a uint8_t first avoids a bool object with a representation other than 0 or
        // 1.
        if constexpr (std::is_same_v<T, bool>) {
            uint8_t b;
            if (!read_raw(&b, 1)) {
                return false;
            }
            dst = b != 0;
            return true;
        } else if constexpr (std::is_same_v<T, std::string>) {
            return read_string(dst);
        } else {
            // Numbers are copied as raw bytes, so the host's byte order has to be the
            // little-endian order of the container.
            return read_raw(&dst, sizeof(T));
        }
    }

    // Reads a 64-bit length followed by that many bytes without a terminator. Both limits are
    // tested before the resize, so a corrupt length cannot cause an allocation larger than the
    // bytes the source still claims to have.
    bool read_string(std::string & dst) {
        uint64_t len;
        if (!read_raw(&len, sizeof(len))) {
            return false;
        }
        if (len > k_max_string_len) {
            ZARN_LOG_ERROR("%s: string length %llu exceeds maximum %llu\n", "read",
                           (unsigned long long) len, (unsigned long long) k_max_string_len);
            return false;
        }
        if (len > nbytes_remain) {
            ZARN_LOG_ERROR("%s: string length %llu exceeds remaining file size %llu bytes\n", "read",
                           (unsigned long long) len, (unsigned long long) nbytes_remain);
            return false;
        }
        // May throw length_error or bad_alloc; the callers catch both so that the log can say
        // which key or tensor was being read.
        dst.resize(len);
        return read_raw(dst.data(), len);
    }

    // n values of a fixed-size type, checked against the remaining bytes before any memory is taken.
    template <typename T>
    bool read_list(std::vector<int8_t> & dst, uint64_t n) {
        // The order matters: once n is at most 2^30, multiplying by a size of at most 8 cannot
        // wrap, so the comparison with the remaining bytes is exact.
        if (n > k_max_array_n || n * sizeof(T) > nbytes_remain) {
            return false;
        }
        dst.resize(n * sizeof(T));
        if constexpr (std::is_same_v<T, bool>) {
            for (uint64_t i = 0; i < n; ++i) {
                bool b;
                if (!read(b)) {
                    return false;
                }
                // Normalizes each byte to 0 or 1, so bool arrays read from a container look the
                // same as those set through the vorf_kv constructor.
                dst[i] = b ? 1 : 0;
            }
        } else {
            for (uint64_t i = 0; i < n; ++i) {
                if (!read_raw(dst.data() + i * sizeof(T), sizeof(T))) {
                    return false;
                }
            }
        }
        return true;
    }

    // n texts; each needs at least its 8-byte length, and the list grows as texts arrive.
    bool read_list(std::vector<std::string> & dst, uint64_t n) {
        // A cheap lower bound: with 80 bytes left at most 10 texts can follow, because each costs
        // 8 bytes for its length even when it is empty.
        if (n > k_max_array_n || n * 8 > nbytes_remain) {
            return false;
        }
        for (uint64_t i = 0; i < n; ++i) {
            std::string s;
            if (!read_string(s)) {
                return false;
            }
            dst.push_back(std::move(s));
        }
        return true;
    }
};

// Reads one value or n values of type T and appends a single entry to kv. The entry is added only
// after the read has succeeded, so a failure leaves the list as it was. The caller has already
// checked the key for emptiness and duplicates.
template <typename T>
bool vorf_read_emplace_helper(vorf_reader & gr, std::vector<vorf_kv> & kv, const std::string & key,
                              bool is_array, uint64_t n) {
    try {
        if (is_array) {
            if constexpr (std::is_same_v<T, std::string>) {
                std::vector<std::string> value;
                if (!gr.read_list(value, n)) {
                    return false;
                }
                kv.emplace_back(key, value);
            } else {
                std::vector<int8_t> bytes;
                if (!gr.read_list<T>(bytes, n)) {
                    return false;
                }
                // Moving the bytes into the entry avoids holding a large array twice.
                kv.emplace_back(key, type_to_vorf_type<T>::value, std::move(bytes));
            }
        } else {
            T value;
            if (!gr.read(value)) {
                return false;
            }
            kv.emplace_back(key, value);
        }
    } catch (const std::length_error &) {
        ZARN_LOG_ERROR("%s: encountered length_error while reading value for key '%s'\n", __func__, key.c_str());
        return false;
    } catch (const std::bad_alloc &) {
        ZARN_LOG_ERROR("%s: encountered bad_alloc error while reading value for key '%s'\n", __func__, key.c_str());
        return false;
    }
    return true;
}

bool read_kv_value(vorf_reader & gr, std::vector<vorf_kv> & kv, const std::string & key, bool is_array,
                   uint64_t n, vorf_type type) {
    // Turns the run-time type code into a template argument. The switch has no default, so
    // compilers that check enum coverage can point out a type added to the enum but not handled
    // here.
    switch (type) {
        case VORF_TYPE_UINT8:   return vorf_read_emplace_helper<uint8_t>    (gr, kv, key, is_array, n);
        case VORF_TYPE_INT8:    return vorf_read_emplace_helper<int8_t>     (gr, kv, key, is_array, n);
        case VORF_TYPE_UINT16:  return vorf_read_emplace_helper<uint16_t>   (gr, kv, key, is_array, n);
        case VORF_TYPE_INT16:   return vorf_read_emplace_helper<int16_t>    (gr, kv, key, is_array, n);
        case VORF_TYPE_UINT32:  return vorf_read_emplace_helper<uint32_t>   (gr, kv, key, is_array, n);
        case VORF_TYPE_INT32:   return vorf_read_emplace_helper<int32_t>    (gr, kv, key, is_array, n);
        case VORF_TYPE_FLOAT32: return vorf_read_emplace_helper<float>      (gr, kv, key, is_array, n);
        case VORF_TYPE_BOOL:    return vorf_read_emplace_helper<bool>       (gr, kv, key, is_array, n);
        case VORF_TYPE_STRING:  return vorf_read_emplace_helper<std::string>(gr, kv, key, is_array, n);
        case VORF_TYPE_UINT64:  return vorf_read_emplace_helper<uint64_t>   (gr, kv, key, is_array, n);
        case VORF_TYPE_INT64:   return vorf_read_emplace_helper<int64_t>    (gr, kv, key, is_array, n);
        case VORF_TYPE_FLOAT64: return vorf_read_emplace_helper<double>     (gr, kv, key, is_array, n);
        // Neither is an element type; the caller rejects both before calling, so this path only
        // makes the function complete.
        case VORF_TYPE_ARRAY:
        case VORF_TYPE_COUNT:
            break;
    }
    return false;
}

// Byte size of a packed tensor, (elements / block) * block bytes; the reader has checked it fits.
uint64_t packed_nbytes(const zarn_tensor & t) {
    // An empty dimension means that no bytes are stored. With sizes {5, 0, 1, 1} the result is 0,
    // and the data section does not advance for this tensor.
    for (int i = 0; i < ZARN_MAX_DIMS; ++i) {
        if (t.ne[i] <= 0) {
            return 0;
        }
    }
    const uint64_t n = uint64_t(t.ne[0]) * uint64_t(t.ne[1]) * uint64_t(t.ne[2]) * uint64_t(t.ne[3]);
    // For a type with 32 elements per block and 18 bytes per block, sizes {64, 2, 1, 1} give 128
    // elements, 4 blocks and 72 bytes. Dividing first keeps the product within what
    // read_tensor_infos has checked.
    return n / uint64_t(zarn_blck_size(t.type)) * zarn_type_size(t.type);
}

// Reads the tensor-info records; each failure logs its own line and the caller adds the section's line.
bool read_tensor_infos(vorf_reader & gr, vorf_context * ctx, int64_t n_tensors) {
    const char * func = "vorf_init_from_reader";
    std::unordered_map<std::string, int64_t> seen; // earlier names, so duplicates cost no quadratic scan
    for (int64_t i = 0; i < n_tensors; ++i) {
        vorf_tensor_info info;
        // Zeroing leaves the data pointer and the buffer null, so a tensor that was only read from
        // a container has no data source until vorf_set_tensor_data provides one.
        memset(&info, 0, sizeof(info));

        std::string name;
        try {
            if (!gr.read(name)) {
                return false;
            }
        } catch (const std::length_error &) {
            ZARN_LOG_ERROR("%s: encountered length_error while reading tensor name %" PRIi64 "\n", func, i);
            return false;
        } catch (const std::bad_alloc &) {
            ZARN_LOG_ERROR("%s: encountered bad_alloc error while reading tensor name %" PRIi64 "\n", func, i);
            return false;
        }
        // Equality is refused as well, because one byte is needed for the terminator written
        // below.
        if (name.length() >= ZARN_MAX_NAME) {
            ZARN_LOG_ERROR("%s: tensor name %" PRIi64 " is too long: %zu >= %d\n", func, i, name.length(), ZARN_MAX_NAME);
            return false;
        }
        memcpy(info.t.name, name.data(), name.length());
        info.t.name[name.length()] = '\0';
        {
            // names compare as zero-terminated strings, like every later lookup
            auto [it, inserted] = seen.emplace(std::string(info.t.name), i);
            if (!inserted) {
                ZARN_LOG_ERROR("%s: duplicate tensor name '%s' for tensors %" PRIi64 " and %" PRIi64 "\n",
                               func, info.t.name, it->second, i);
                return false;
            }
        }

        uint32_t n_dims = 0;
        if (!gr.read(n_dims)) {
            return false;
        }
        // Checked before the loop below writes to ne[j], which has room for ZARN_MAX_DIMS entries
        // only.
        if (n_dims > ZARN_MAX_DIMS) {
            ZARN_LOG_ERROR("%s: tensor '%s' has invalid number of dimensions: %u > %u\n", func, info.t.name,
                           n_dims, uint32_t(ZARN_MAX_DIMS));
            return false;
        }
        // Dimensions the record leaves out count as 1, the neutral value for the element count. A
        // record with 0 dimensions therefore describes one element.
        for (int j = 0; j < ZARN_MAX_DIMS; ++j) {
            info.t.ne[j] = 1;
        }
        for (uint32_t j = 0; j < n_dims; ++j) {
            if (!gr.read(info.t.ne[j])) {
                return false;
            }
            if (info.t.ne[j] < 0) {
                ZARN_LOG_ERROR("%s: tensor '%s' dimension %u has invalid number of elements: %" PRIi64 " < 0\n",
                               func, info.t.name, j, info.t.ne[j]);
                return false;
            }
        }

        // The three tests run left to right, so each product on the left was proven to fit by the
        // test before it. With ne[0] = 2^40 and ne[1] = 2^30 the limit is 2^33 - 1 and the shape
        // is rejected without the product being formed.
        const int64_t * ne = info.t.ne;
        constexpr int64_t k_max = std::numeric_limits<int64_t>::max();
        // a divisor of 0 passes: a tensor with an empty dimension holds nothing
        if ((ne[1] != 0 && ne[0] >= k_max / ne[1]) ||
            (ne[2] != 0 && ne[0] * ne[1] >= k_max / ne[2]) ||
            (ne[3] != 0 && ne[0] * ne[1] * ne[2] >= k_max / ne[3])) {
            ZARN_LOG_ERROR("%s: total number of elements in tensor '%s' with shape "
                           "(%" PRIi64 ", %" PRIi64 ", %" PRIi64 ", %" PRIi64 ") is >= %" PRIi64 "\n",
                           func, info.t.name, ne[0], ne[1], ne[2], ne[3], k_max);
            return false;
        }

        int32_t type = -1;
        if (!gr.read(type)) {
            return false;
        }
        if (type < 0 || type >= ZARN_TYPE_COUNT) {
            ZARN_LOG_ERROR("%s: tensor '%s' has invalid zarn type %d. should be in [0, %d)\n", func, info.t.name,
                           type, int(ZARN_TYPE_COUNT));
            return false;
        }
        const int64_t blck_size = zarn_blck_size(zarn_type(type));
        // The block size is compared with 0 first, so the remainder is never taken by 0. A row has
        // to consist of whole blocks for the strides and byte size to be exact.
        if (blck_size == 0 || ne[0] % blck_size != 0) {
            ZARN_LOG_ERROR("%s: tensor '%s' of type %d (%s) has %lld elements per row, not a multiple of block size (%lld)\n",
                           func, info.t.name, type, zarn_type_name(zarn_type(type)), (long long) ne[0],
                           (long long) blck_size);
            return false;
        }
        // Types that zarn_quant_is_grid_type reports are refused here regardless of shape, before
        // the descriptor is given a type.
        if (zarn_quant_is_grid_type((enum zarn_type) type)) {
            ZARN_LOG_ERROR("%s: tensor '%s' has type %s, which is not supported\n", func, info.t.name,
                           zarn_type_name(zarn_type(type)));
            return false;
        }
        info.t.type = zarn_type(type);

        {
            // The product fits, as the shape test above has bounded it. The byte size needs a test
            // of its own, because an element or block can take several bytes.
            const uint64_t n_el = uint64_t(ne[0]) * uint64_t(ne[1]) * uint64_t(ne[2]) * uint64_t(ne[3]);
            uint64_t nbytes;
            if (__builtin_mul_overflow(n_el / uint64_t(blck_size), uint64_t(zarn_type_size(info.t.type)), &nbytes)) {
                ZARN_LOG_ERROR("%s: tensor '%s' with shape (%" PRIi64 ", %" PRIi64 ", %" PRIi64 ", %" PRIi64 ") "
                               "has a size in bytes > %zu\n",
                               func, info.t.name, ne[0], ne[1], ne[2], ne[3], std::numeric_limits<size_t>::max());
                return false;
            }
        }

        // Needs both the type and the sizes, so it can run only after all of the checks above.
        set_packed_strides(info.t);

        // Taken as it stands here; vorf_init_from_reader compares it with the offset that follows
        // from the sizes of the earlier tensors.
        if (!gr.read(info.offset)) {
            return false;
        }
        ctx->info.push_back(info);
    }
    return true;
}

// Parses the whole container in stream order. Returns a context owned by the caller, or null after
// logging; on failure neither the vorf_context nor a zarn_context is left behind. The tensor
// context is built last, once all metadata has been validated.
struct vorf_context * vorf_init_from_reader(vorf_reader & gr, const vorf_init_params & params) {
    const char * func = __func__;
    if (params.ctx != nullptr) {
        *params.ctx = nullptr; // the slot holds a defined value whatever the outcome
    }

    // Deletes the context on every early return and on exceptions. The success paths set ctx to
    // null first, which makes the delete a no-op and hands ownership to the caller.
    struct context_guard {
        vorf_context * ctx;
        ~context_guard() { delete ctx; }
    };

    vorf_context * ctx = nullptr;
    try {
        ctx = new vorf_context;
    } catch (const std::bad_alloc &) {
        ZARN_LOG_ERROR("%s: failed to allocate the context\n", func);
        return nullptr;
    }
    context_guard guard{ctx};
    zarn_context * ctx_data = nullptr; // the caller's once created; freed again on any later failure

    // The vectors and maps below can throw while they grow; the handler at the end turns that into
    // a logged failure, so no standard exception leaves through the public init functions.
    try {
        // magic
        {
            char magic[4];
            if (!gr.read_raw(magic, sizeof(magic))) {
                ZARN_LOG_ERROR("%s: failed to read magic\n", func);
                return nullptr;
            }
            if (memcmp(magic, VORF_MAGIC, sizeof(magic)) != 0) {
                char shown[4];
                for (int i = 0; i < 4; ++i) {
                    // Replaces unprintable bytes with '?' so that an arbitrary binary file cannot
                    // put control characters into the log. The cast is needed because isprint is
                    // undefined for negative values.
                    shown[i] = isprint(static_cast<unsigned char>(magic[i])) ? magic[i] : '?';
                }
                ZARN_LOG_ERROR("%s: invalid magic characters: '%c%c%c%c', expected 'VORF'\n", func,
                               shown[0], shown[1], shown[2], shown[3]);
                return nullptr;
            }
        }

        // header
        {
            if (!gr.read(ctx->version)) {
                ZARN_LOG_ERROR("%s: failed to read header\n", func);
                return nullptr;
            }
            const uint32_t v = ctx->version;
            bool bad = true;
            // Tested before the byte-order check, since 0 also has its low 16 bits clear and would
            // get the misleading message about endianness.
            if (v == 0) {
                ZARN_LOG_ERROR("%s: bad VORF version: %u\n", func, v);
            } else if ((v & 0x0000FFFFu) == 0) {
                ZARN_LOG_ERROR("%s: failed to load model: this VORF file version %u is extremely large, "
                               "is there a mismatch between the host and model endianness?\n", func, v);
            } else if (v == 1) {
                ZARN_LOG_ERROR("%s: VORFv1 is no longer supported, please use a more up-to-date version\n", func);
            } else if (v > VORF_VERSION) {
                ZARN_LOG_ERROR("%s: this VORF file is version %u but this software only supports up to version %d\n",
                               func, v, VORF_VERSION);
            } else {
                bad = false;
            }
            if (bad) {
                ZARN_LOG_ERROR("%s: failed to read header\n", func);
                return nullptr;
            }
        }

        int64_t n_tensors = 0;
        int64_t n_kv      = 0;
        {
            if (!gr.read(n_tensors)) {
                ZARN_LOG_ERROR("%s: failed to read header\n", func);
                return nullptr;
            }
            // The unsigned comparison covers both ends of the range: -1 becomes 2^64 - 1 and fails
            // like any count that is too large.
            if (uint64_t(n_tensors) > k_max_tensors) {
                ZARN_LOG_ERROR("%s: number of tensors is %lli but must be in [0, %zu]\n", func,
                               (long long) n_tensors, size_t(k_max_tensors));
                ZARN_LOG_ERROR("%s: failed to read header\n", func);
                return nullptr;
            }
            if (!gr.read(n_kv)) {
                ZARN_LOG_ERROR("%s: failed to read header\n", func);
                return nullptr;
            }
            if (uint64_t(n_kv) > k_max_kv) {
                ZARN_LOG_ERROR("%s: number of key value pairs is %lli but must be in [0, %zu]\n", func,
                               (long long) n_kv, size_t(k_max_kv));
                ZARN_LOG_ERROR("%s: failed to read header\n", func);
                return nullptr;
            }
        }

        // key/value pairs; the lists grow as records arrive, never from the counts
        {
            bool ok = true;
            std::unordered_map<std::string, int64_t> seen;
            // Each pass appends exactly one entry or ends the loop with ok set to false, which is
            // what the count assertion after the loop relies on.
            for (int64_t i = 0; ok && i < n_kv; ++i) {
                std::string key;
                try {
                    ok = gr.read(key);
                } catch (const std::length_error &) {
                    ZARN_LOG_ERROR("%s: encountered length_error while reading key %lli\n", func, (long long) i);
                    ok = false;
                } catch (const std::bad_alloc &) {
                    ZARN_LOG_ERROR("%s: encountered bad_alloc error while reading key %lli\n", func, (long long) i);
                    ok = false;
                }
                if (!ok) {
                    break;
                }
                if (key.empty() || key[0] == '\0') { // a key is used as a zero-terminated string
                    ZARN_LOG_ERROR("%s: key %lli is empty\n", func, (long long) i);
                    ok = false;
                    break;
                }
                {
                    // compared up to a zero byte, as every lookup and setter compares keys; two keys
                    // equal that way could not both be found or copied
                    auto [it, inserted] = seen.emplace(std::string(key.c_str()), i);
                    if (!inserted) {
                        ZARN_LOG_ERROR("%s: duplicate key '%s' for tensors %zu and %lli \n", func, key.c_str(),
                                       size_t(it->second), (long long) i);
                        ok = false;
                        break;
                    }
                }
                // codes stay plain integers until checked: an enum may not hold any other value
                int32_t  type     = -1;
                bool     is_array = false;
                // Stays 1 for a single value; only an array record carries a count of its own.
                uint64_t n        = 1;
                if (!gr.read(type)) {
                    ok = false;
                    break;
                }
                if (type == VORF_TYPE_ARRAY) {
                    // An array record holds the array code, then the element type, then the count,
                    // so type is read a second time and now means the element type.
                    is_array = true;
                    if (!gr.read(type) || !gr.read(n)) {
                        ok = false;
                        break;
                    }
                }
                // Rejecting VORF_TYPE_ARRAY at this point rules out arrays of arrays, which
                // vorf_kv has no way to hold. It also keeps the size-0 array entry out of later
                // divisions.
                if (type < 0 || type >= VORF_TYPE_COUNT || type == VORF_TYPE_ARRAY) {
                    ZARN_LOG_ERROR("%s: key '%s' has invalid VORF type %d\n", func, key.c_str(), int(type));
                    ok = false;
                    break;
                }
                ok = read_kv_value(gr, ctx->kv, key, is_array, n, vorf_type(type));
            }
            if (!ok) {
                ZARN_LOG_ERROR("%s: failed to read key-value pairs\n", func);
                return nullptr;
            }
            ZARN_ASSERT(int64_t(ctx->kv.size()) == n_kv);
        }

        // alignment
        {
            // Has to run after all pairs are read and before the data section is located, because
            // the alignment decides where that section starts.
            const int64_t key_id = vorf_find_key(ctx, VORF_KEY_GENERAL_ALIGNMENT);
            if (key_id >= 0) {
                const vorf_kv & kv = ctx->kv[key_id];
                // The division is by a non-zero size: texts are counted separately and array
                // element types were refused while reading. An empty array gives 0 and is rejected
                // below.
                const size_t n = kv.type == VORF_TYPE_STRING ? kv.data_string.size() : kv.data.size() / k_type_size[kv.type];
                if (kv.type != VORF_TYPE_UINT32 || n != 1) {
                    ZARN_LOG_ERROR("%s: %s must hold exactly one u32 value, not %zu of type %s\n", func,
                                   VORF_KEY_GENERAL_ALIGNMENT, n, k_type_name[kv.type]);
                    return nullptr;
                }
                const uint32_t alignment = kv.get_val<uint32_t>();
                // The padding arithmetic works with masks, which are valid only for a power of
                // two; 0 is refused by the same test.
                if (!is_power_of_2(alignment)) {
                    ZARN_LOG_ERROR("%s: alignment %zu is not a power of 2\n", func, size_t(alignment));
                    return nullptr;
                }
                ctx->alignment = alignment;
            }
        }

        // tensor infos
        if (!read_tensor_infos(gr, ctx, n_tensors)) {
            ZARN_LOG_ERROR("%s: failed to read tensor info\n", func);
            return nullptr;
        }
        ZARN_ASSERT(int64_t(ctx->info.size()) == n_tensors);

        // data section
        if (n_tensors > 0) {
            uint64_t data_offset;
            const uint64_t end = gr.pos + gr.nbytes_remain; // the callback sources never exceed 2^64 - 1
            // With a position of 100 and an alignment of 32 the data starts at 128 and 28 bytes
            // are skipped. The source must reach at least that far, otherwise the subtraction
            // below would take more than remains.
            if (!pad_checked(gr.pos, ctx->alignment, data_offset) || data_offset > end) {
                ZARN_LOG_ERROR("%s: failed to seek to beginning of data section\n", func);
                return nullptr;
            }
            gr.nbytes_remain -= data_offset - gr.pos;
            gr.pos = data_offset;
        }
        ctx->offset = gr.pos;
        {
            // Recomputes the only layout that is accepted: first tensor at 0, each next one right
            // after the padded end of the one before. With an alignment of 32, sizes 100 and 40
            // require offsets 0 and 128 and give a section of 192 bytes. Gaps, overlaps and
            // reordered offsets all fail here.
            uint64_t running = 0;
            for (const vorf_tensor_info & ti : ctx->info) {
                if (ti.offset != running) {
                    ZARN_LOG_ERROR("%s: tensor '%s' has offset %llu, expected %zu\n", func, ti.t.name,
                                   (unsigned long long) ti.offset, size_t(running));
                    ZARN_LOG_ERROR("%s: failed to read tensor data\n", func);
                    return nullptr;
                }
                const uint64_t nbytes = packed_nbytes(ti.t);
                uint64_t padded;
                if (!pad_checked(nbytes, ctx->alignment, padded) || running > std::numeric_limits<uint64_t>::max() - padded) {
                    ZARN_LOG_ERROR("%s: tensor '%s' size overflow, cannot accumulate size %zu + %zu\n", func, ti.t.name,
                                   size_t(running), size_t(nbytes));
                    return nullptr;
                }
                running += padded;
            }
            // Includes the padding after the last tensor, so a source that stops right after the
            // last tensor's unpadded bytes does not satisfy a load of the data.
            ctx->size = running;
        }

        // The caller wants metadata only. No data is read, and ctx->data stays null.
        if (params.ctx == nullptr) {
            guard.ctx = nullptr;
            return ctx;
        }

        // tensor context; its size is checked against the source before any memory is taken for it
        const bool load_data = !params.no_alloc;
        // nbytes_remain was already reduced by the skipped padding, so it counts from the start of
        // the data section.
        if (load_data && ctx->size > gr.nbytes_remain) {
            ZARN_LOG_ERROR("%s: data section of %zu bytes exceeds remaining file size %llu bytes\n", func,
                           ctx->size, (unsigned long long) gr.nbytes_remain);
            ZARN_LOG_ERROR("%s: failed to read tensor data binary blob\n", func);
            *params.ctx = nullptr;
            return nullptr;
        }
        size_t mem_size;
        {
            // One descriptor for each tensor, plus one for the blob that holds the data of all of
            // them when data is loaded.
            const size_t n_desc = ctx->info.size() + (load_data ? 1 : 0);
            bool overflow = __builtin_mul_overflow(n_desc, zarn_tensor_overhead(), &mem_size);
            // Every addition is checked, and the size must also fit in an int64_t because it
            // becomes the blob's element count.
            if (load_data) {
                // the pool rounds each object to its alignment; leave room for the blob's rounding
                overflow = overflow || __builtin_add_overflow(mem_size, ctx->size, &mem_size) ||
                           __builtin_add_overflow(mem_size, size_t(ZARN_MEM_ALIGN), &mem_size) ||
                           ctx->size > size_t(std::numeric_limits<int64_t>::max());
            }
            if (overflow) {
                ZARN_LOG_ERROR("%s: memory size overflow while allocating zarn context\n", func);
                *params.ctx = nullptr;
                return nullptr;
            }
        }
        {
            // zarn_init ends the process when its pool cannot be had; ask for the memory first
            void * probe = mem_size > 0 ? zarn_aligned_malloc(mem_size) : nullptr;
            if (mem_size > 0 && probe == nullptr) {
                ZARN_LOG_ERROR("%s: failed to initialize zarn context for storing tensors\n", func);
                *params.ctx = nullptr;
                return nullptr;
            }
            // Only the fact that the allocation worked matters; the memory is returned so that
            // zarn_init can take it.
            zarn_aligned_free(probe, mem_size);
        }
        zarn_init_params ip = { mem_size, nullptr, !load_data };
        ctx_data = zarn_init(ip);
        *params.ctx = ctx_data;
        if (ctx_data == nullptr) {
            ZARN_LOG_ERROR("%s: failed to initialize zarn context for storing tensors\n", func);
            return nullptr;
        }

        // The whole data section is read in one go into a single byte tensor, and the named
        // tensors then become views into it. This has to happen while the context still allocates,
        // before no_alloc is switched on below.
        if (load_data) {
            zarn_tensor * blob = zarn_new_tensor_1d(ctx_data, ZARN_TYPE_I8, int64_t(ctx->size));
            // For a section of 0 bytes the read succeeds without touching the source.
            if (blob == nullptr || !gr.read_raw(blob->data, ctx->size)) {
                ZARN_LOG_ERROR("%s: failed to read tensor data binary blob\n", func);
                // The guard covers the vorf_context only, so the tensor context is freed by hand
                // on each failure after its creation.
                zarn_free(ctx_data);
                *params.ctx = nullptr;
                return nullptr;
            }
            zarn_set_name(blob, "VORF tensor data binary blob");
            ctx->data = blob->data;
        }

        // From here on new tensors get a descriptor but no memory of their own, since their data
        // is already in the blob or is not wanted. Without this the pool would have to hold the
        // data twice.
        zarn_set_no_alloc(ctx_data, true);
        for (const vorf_tensor_info & ti : ctx->info) {
            zarn_tensor * cur = zarn_new_tensor(ctx_data, ti.t.type, ZARN_MAX_DIMS, ti.t.ne);
            if (cur == nullptr) {
                ZARN_LOG_ERROR("%s: failed to create tensors\n", func);
                zarn_free(ctx_data);
                *params.ctx = nullptr;
                return nullptr;
            }
            zarn_set_name(cur, ti.t.name);
            if (load_data) {
                // ti.offset was verified against the running layout, so the tensor lies inside the
                // blob. It stays valid only as long as the zarn_context that owns the blob.
                cur->data = static_cast<char *>(ctx->data) + ti.offset;
            }
        }
        // Gives the caller back a context with the allocation mode it asked for, not the temporary
        // one used in the loop.
        zarn_set_no_alloc(ctx_data, params.no_alloc);
    } catch (const std::exception & e) {
        ZARN_LOG_ERROR("%s: failed to read VORF data: %s\n", func, e.what());
        // ctx_data is non-null only if creation succeeded before the exception, so this frees the
        // tensor context exactly when there is one.
        if (ctx_data != nullptr) {
            zarn_free(ctx_data);
            *params.ctx = nullptr;
        }
        return nullptr;
    }

    guard.ctx = nullptr;
    return ctx;
}

} // namespace

// Starts a context for building a container by hand, with the default version and no keys or
// tensors. The caller releases it with vorf_free.
struct vorf_context * vorf_init_empty(void) {
    try {
        return new vorf_context;
    } catch (const std::bad_alloc &) {
        ZARN_LOG_ERROR("%s: failed to allocate the context\n", __func__);
        return nullptr;
    }
}

struct vorf_context * vorf_init_from_file(const char * fname, struct vorf_init_params params) {
    FILE * file = zarn_fopen(fname, "rb");
    if (file == nullptr) {
        ZARN_LOG_ERROR("%s: failed to open VORF file '%s' (%s)\n", __func__, fname, strerror(errno));
        return nullptr;
    }
    // The stream can be closed right after parsing, because the context keeps copies of the
    // metadata and any loaded data sits in the tensor context.
    vorf_context * result = vorf_init_from_file_ptr(file, params);
    fclose(file);
    return result;
}

// Parses from the stream's current position, which allows a container to start in the middle of a
// file. The stream stays open and remains the caller's. A stream that cannot report its position
// yields null.
struct vorf_context * vorf_init_from_file_ptr(FILE * file, struct vorf_init_params params) {
    if (file == nullptr) {
        return nullptr;
    }
    const off_t start = ftello(file);
    if (start < 0) {
        return nullptr;
    }
    // Stays 0 when the end cannot be found, which makes the very first read fail instead of
    // trusting an unknown length.
    uint64_t available = 0;
    if (fseeko(file, 0, SEEK_END) == 0) {
        const off_t end = ftello(file);
        if (end >= start) {
            available = uint64_t(end - start);
        }
    }
    // The stream has to return to start, because the source below records that position and the
    // callback skips seeking when it believes the position is right.
    if (fseeko(file, start, SEEK_SET) != 0) {
        available = 0;
    }
    vorf_file_source src = { file, uint64_t(start) };
    // Reading starts at the absolute file position, so the data offset reported later is counted
    // from the beginning of the file.
    vorf_reader gr = { vorf_file_reader_callback, &src, std::numeric_limits<uint64_t>::max(), uint64_t(start), available };
    return vorf_init_from_reader(gr, params);
}

struct vorf_context * vorf_init_from_buffer(const void * data, size_t size, struct vorf_init_params params) {
    if (data == nullptr || size == 0) {
        return nullptr;
    }
    vorf_buffer_source src = { static_cast<const uint8_t *>(data), size };
    // Positions count from the start of the buffer. Loaded tensor data is copied into the tensor
    // context, so the buffer may be released after the call.
    vorf_reader gr = { vorf_buffer_reader_callback, &src, std::numeric_limits<uint64_t>::max(), 0, size };
    return vorf_init_from_reader(gr, params);
}

// size is the caller's statement of how many bytes the source holds; it serves as the limit for
// every length check, and the callback is never asked for a position beyond it.
struct vorf_context * vorf_init_from_callback(vorf_read_callback read, void * user_data, size_t max_chunk,
                                              size_t size, struct vorf_init_params params) {
    if (read == nullptr) {
        return nullptr;
    }
    // 0 stands for no limit. Passed on unchanged it would make every chunk 0 bytes long and the
    // read loop would not end.
    const uint64_t chunk = max_chunk == 0 ? std::numeric_limits<uint64_t>::max() : max_chunk;
    vorf_reader gr = { read, user_data, chunk, 0, size };
    return vorf_init_from_reader(gr, params);
}

// Frees the metadata only. A zarn_context obtained through params.ctx is separate and has to be
// freed by its owner, and borrowed tensor data is left alone.
void vorf_free(struct vorf_context * ctx) {
    delete ctx;
}

const char * vorf_type_name(enum vorf_type type) {
    // The cast to int also catches negative codes; anything outside the table gives null instead
    // of an out-of-bounds read.
    return int(type) >= 0 && type < VORF_TYPE_COUNT ? k_type_name[type] : nullptr;
}

// Returns 0 for texts, arrays and codes outside the table; vorf_set_arr_data uses that to refuse
// types it cannot copy as raw bytes.
size_t vorf_type_size(enum vorf_type type) {
    return int(type) >= 0 && type < VORF_TYPE_COUNT ? k_type_size[type] : 0;
}

// ---------------------------------------------------------------------------------------------
// The context

uint32_t vorf_get_version(const struct vorf_context * ctx) {
    return ctx->version;
}

size_t vorf_get_alignment(const struct vorf_context * ctx) {
    return ctx->alignment;
}

size_t vorf_get_data_offset(const struct vorf_context * ctx) {
    return ctx->offset;
}

// ---------------------------------------------------------------------------------------------
// Keys and values

#define VORF_CHECK_KEY_ID(ctx, key_id) ZARN_ASSERT(key_id >= 0 && key_id < vorf_get_n_kv(ctx))
// Both checks refuse a negative id, so the -1 that vorf_find_key and vorf_find_tensor return for a
// missing name has to be handled by the caller before it is used as an id.
#define VORF_CHECK_TENSOR_ID(ctx, tensor_id) ZARN_ASSERT(tensor_id >= 0 && tensor_id < vorf_get_n_tensors(ctx))

int64_t vorf_get_n_kv(const struct vorf_context * ctx) {
    return int64_t(ctx->kv.size());
}

// Linear scan that returns the index of the first match or -1. The index is a position in the
// list, so removing or replacing a key can make it stale.
int64_t vorf_find_key(const struct vorf_context * ctx, const char * key) {
    for (size_t i = 0; i < ctx->kv.size(); ++i) {
        if (strcmp(key, ctx->kv[i].key.c_str()) == 0) {
            return int64_t(i);
        }
    }
    return -1;
}

// The pointer belongs to the entry and should not be kept across calls that add or remove keys,
// since those can move the entries.
const char * vorf_get_key(const struct vorf_context * ctx, int64_t key_id) {
    VORF_CHECK_KEY_ID(ctx, key_id);
    return ctx->kv[key_id].key.c_str();
}

enum vorf_type vorf_get_kv_type(const struct vorf_context * ctx, int64_t key_id) {
    VORF_CHECK_KEY_ID(ctx, key_id);
    // Arrays are reported as VORF_TYPE_ARRAY whatever they hold; vorf_get_arr_type then gives the
    // element type.
    return ctx->kv[key_id].is_array ? VORF_TYPE_ARRAY : ctx->kv[key_id].type;
}

enum vorf_type vorf_get_arr_type(const struct vorf_context * ctx, int64_t key_id) {
    VORF_CHECK_KEY_ID(ctx, key_id);
    ZARN_ASSERT(ctx->kv[key_id].is_array);
    return ctx->kv[key_id].type;
}

// Also works for a single value, where the result is 1.
size_t vorf_get_arr_n(const struct vorf_context * ctx, int64_t key_id) {
    VORF_CHECK_KEY_ID(ctx, key_id);
    return ctx->kv[key_id].get_ne();
}

const void * vorf_get_arr_data(const struct vorf_context * ctx, int64_t key_id) {
    VORF_CHECK_KEY_ID(ctx, key_id);
    ZARN_ASSERT(ctx->kv[key_id].type != VORF_TYPE_STRING);
    // An empty array always gives null, so callers do not see a pointer they could not read from.
    return ctx->kv[key_id].data.empty() ? nullptr : ctx->kv[key_id].data.data();
}

const char * vorf_get_arr_str(const struct vorf_context * ctx, int64_t key_id, size_t i) {
    VORF_CHECK_KEY_ID(ctx, key_id);
    ZARN_ASSERT(ctx->kv[key_id].type == VORF_TYPE_STRING);
    return ctx->kv[key_id].get_val<std::string>(i).c_str();
}

namespace {

// Common path of the typed getters. The value must have exactly one element and the exact type of
// T, as no conversion takes place; an array of length 1 is accepted too.
template <typename T>
const T & get_scalar(const vorf_context * ctx, int64_t key_id) {
    VORF_CHECK_KEY_ID(ctx, key_id);
    ZARN_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<T>();
}

} // namespace

uint8_t  vorf_get_val_u8 (const struct vorf_context * ctx, int64_t key_id) { return get_scalar<uint8_t> (ctx, key_id); }
int8_t   vorf_get_val_i8 (const struct vorf_context * ctx, int64_t key_id) { return get_scalar<int8_t>  (ctx, key_id); }
uint16_t vorf_get_val_u16(const struct vorf_context * ctx, int64_t key_id) { return get_scalar<uint16_t>(ctx, key_id); }
int16_t  vorf_get_val_i16(const struct vorf_context * ctx, int64_t key_id) { return get_scalar<int16_t> (ctx, key_id); }
uint32_t vorf_get_val_u32(const struct vorf_context * ctx, int64_t key_id) { return get_scalar<uint32_t>(ctx, key_id); }
int32_t  vorf_get_val_i32(const struct vorf_context * ctx, int64_t key_id) { return get_scalar<int32_t> (ctx, key_id); }
float    vorf_get_val_f32(const struct vorf_context * ctx, int64_t key_id) { return get_scalar<float>   (ctx, key_id); }
uint64_t vorf_get_val_u64(const struct vorf_context * ctx, int64_t key_id) { return get_scalar<uint64_t>(ctx, key_id); }
int64_t  vorf_get_val_i64(const struct vorf_context * ctx, int64_t key_id) { return get_scalar<int64_t> (ctx, key_id); }
double   vorf_get_val_f64(const struct vorf_context * ctx, int64_t key_id) { return get_scalar<double>  (ctx, key_id); }

bool vorf_get_val_bool(const struct vorf_context * ctx, int64_t key_id) {
    VORF_CHECK_KEY_ID(ctx, key_id);
    ZARN_ASSERT(ctx->kv[key_id].get_ne() == 1);
    ZARN_ASSERT(ctx->kv[key_id].type == VORF_TYPE_BOOL);
    // Compares the stored byte with 0 instead of viewing the int8_t storage as a bool object.
    return ctx->kv[key_id].data[0] != 0;
}

const char * vorf_get_val_str(const struct vorf_context * ctx, int64_t key_id) {
    return get_scalar<std::string>(ctx, key_id).c_str();
}

// Gives untyped access to the single value's bytes, whose number is vorf_type_size of its type.
// Texts are excluded because they are not kept in data.
const void * vorf_get_val_data(const struct vorf_context * ctx, int64_t key_id) {
    VORF_CHECK_KEY_ID(ctx, key_id);
    ZARN_ASSERT(ctx->kv[key_id].get_ne() == 1);
    ZARN_ASSERT(ctx->kv[key_id].type != VORF_TYPE_STRING);
    return ctx->kv[key_id].data.data();
}

// Returns the index the key had, or -1 if it was absent. The entries behind it move down by one:
// after removing index 2, the former index 3 is found at 2.
int64_t vorf_remove_key(struct vorf_context * ctx, const char * key) {
    const int64_t key_id = vorf_find_key(ctx, key);
    if (key_id >= 0) {
        ctx->kv.erase(ctx->kv.begin() + key_id);
        if (is_alignment_key(key)) {
            // Without the key the default alignment applies again, so all of the tensor offsets
            // have to be recomputed.
            relayout_offsets(ctx, 0);
        }
    }
    return key_id;
}

namespace {

// Shared by the single-value setters. An existing key is removed and the new entry appended, so
// replacing a value moves the key to the end of the list. The alignment is validated before
// anything changes.
template <typename T>
void set_value(vorf_context * ctx, const char * key, const T & value) {
    if (is_alignment_key(key)) {
        if constexpr (std::is_same_v<T, uint32_t>) {
            ZARN_ASSERT(value > 0 && (value & (value - 1)) == 0 && "general.alignment must be a power of 2");
        } else {
            ZARN_ABORT("general.alignment must be type u32");
        }
    }
    vorf_remove_key(ctx, key);
    ctx->kv.emplace_back(key, value);
    if (is_alignment_key(key)) {
        // The removal above has laid the tensors out for the default alignment at best; the new
        // value takes effect only now that it is in the list.
        relayout_offsets(ctx, 0);
    }
}

} // namespace

void vorf_set_val_u8  (struct vorf_context * ctx, const char * key, uint8_t  val) { set_value(ctx, key, val); }
void vorf_set_val_i8  (struct vorf_context * ctx, const char * key, int8_t   val) { set_value(ctx, key, val); }
void vorf_set_val_u16 (struct vorf_context * ctx, const char * key, uint16_t val) { set_value(ctx, key, val); }
void vorf_set_val_i16 (struct vorf_context * ctx, const char * key, int16_t  val) { set_value(ctx, key, val); }
void vorf_set_val_u32 (struct vorf_context * ctx, const char * key, uint32_t val) { set_value(ctx, key, val); }
void vorf_set_val_i32 (struct vorf_context * ctx, const char * key, int32_t  val) { set_value(ctx, key, val); }
void vorf_set_val_f32 (struct vorf_context * ctx, const char * key, float    val) { set_value(ctx, key, val); }
void vorf_set_val_bool(struct vorf_context * ctx, const char * key, bool     val) { set_value(ctx, key, val); }
void vorf_set_val_u64 (struct vorf_context * ctx, const char * key, uint64_t val) { set_value(ctx, key, val); }
void vorf_set_val_i64 (struct vorf_context * ctx, const char * key, int64_t  val) { set_value(ctx, key, val); }
void vorf_set_val_f64 (struct vorf_context * ctx, const char * key, double   val) { set_value(ctx, key, val); }

void vorf_set_val_str(struct vorf_context * ctx, const char * key, const char * val) {
    set_value(ctx, key, std::string(val));
}

// Replaces the key with an array of n values copied from data. The copy is complete before the old
// entry is removed, so data may point into that old entry. With n = 0 data is not read and may be
// null.
void vorf_set_arr_data(struct vorf_context * ctx, const char * key, enum vorf_type type, const void * data, size_t n) {
    if (is_alignment_key(key)) {
        ZARN_ABORT("general.alignment must be type u32");
    }
    // Texts have no fixed size and are refused here; they go through vorf_set_arr_str.
    ZARN_ASSERT(vorf_type_size(type) > 0);
    const size_t nbytes = n * vorf_type_size(type);
    std::vector<int8_t> bytes(nbytes);
    if (nbytes > 0) {
        memcpy(bytes.data(), data, nbytes);
    }
    vorf_remove_key(ctx, key);
    ctx->kv.emplace_back(key, type, std::move(bytes));
}

void vorf_set_arr_str(struct vorf_context * ctx, const char * key, const char ** data, size_t n) {
    if (is_alignment_key(key)) {
        ZARN_ABORT("general.alignment must be type u32");
    }
    // The texts are copied before the old entry is dropped, for the case that the pointers in data
    // refer to its strings.
    std::vector<std::string> texts;
    texts.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        texts.emplace_back(data[i]);
    }
    vorf_remove_key(ctx, key);
    ctx->kv.emplace_back(key, texts);
}

// Copies all pairs of src into ctx through the public setters, so keys present in both take the
// value from src and other keys of ctx are kept. src has to be a different context, because the
// setters modify the list of ctx while src's list is being walked.
void vorf_set_kv(struct vorf_context * ctx, const struct vorf_context * src) {
    for (const vorf_kv & kv : src->kv) {
        const char * key = kv.key.c_str();
        if (is_alignment_key(key)) {
            // a read file may hold it as an array of one u32, which the array setter refuses
            vorf_set_val_u32(ctx, key, kv.get_val<uint32_t>());
            continue;
        }
        if (!kv.is_array) {
            switch (kv.type) {
                case VORF_TYPE_UINT8:   vorf_set_val_u8  (ctx, key, kv.get_val<uint8_t>());  break;
                case VORF_TYPE_INT8:    vorf_set_val_i8  (ctx, key, kv.get_val<int8_t>());   break;
                case VORF_TYPE_UINT16:  vorf_set_val_u16 (ctx, key, kv.get_val<uint16_t>()); break;
                case VORF_TYPE_INT16:   vorf_set_val_i16 (ctx, key, kv.get_val<int16_t>());  break;
                case VORF_TYPE_UINT32:  vorf_set_val_u32 (ctx, key, kv.get_val<uint32_t>()); break;
                case VORF_TYPE_INT32:   vorf_set_val_i32 (ctx, key, kv.get_val<int32_t>());  break;
                case VORF_TYPE_FLOAT32: vorf_set_val_f32 (ctx, key, kv.get_val<float>());    break;
                case VORF_TYPE_BOOL:    vorf_set_val_bool(ctx, key, kv.data[0] != 0);         break;
                case VORF_TYPE_STRING:  vorf_set_val_str (ctx, key, kv.get_val<std::string>().c_str()); break;
                case VORF_TYPE_UINT64:  vorf_set_val_u64 (ctx, key, kv.get_val<uint64_t>()); break;
                case VORF_TYPE_INT64:   vorf_set_val_i64 (ctx, key, kv.get_val<int64_t>());  break;
                case VORF_TYPE_FLOAT64: vorf_set_val_f64 (ctx, key, kv.get_val<double>());   break;
                default: ZARN_ABORT("invalid type");
            }
            continue;
        }
        if (kv.type == VORF_TYPE_STRING) {
            // Borrowed pointers into src that only need to last until vorf_set_arr_str has copied
            // the texts.
            std::vector<const char *> texts;
            texts.reserve(kv.data_string.size());
            for (const std::string & s : kv.data_string) {
                texts.push_back(s.c_str());
            }
            vorf_set_arr_str(ctx, key, texts.data(), texts.size());
        } else if (int(kv.type) >= 0 && kv.type < VORF_TYPE_COUNT && k_type_size[kv.type] > 0) {
            vorf_set_arr_data(ctx, key, kv.type, kv.data.data(), kv.get_ne());
        } else {
            ZARN_ABORT("invalid type");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Tensor descriptors

int64_t vorf_get_n_tensors(const struct vorf_context * ctx) {
    return int64_t(ctx->info.size());
}

int64_t vorf_find_tensor(const struct vorf_context * ctx, const char * name) {
    for (size_t i = 0; i < ctx->info.size(); ++i) {
        if (strcmp(name, ctx->info[i].t.name) == 0) {
            return int64_t(i);
        }
    }
    return -1;
}

// Gives out the name in the descriptor itself. A caller that renames through it has to keep names
// unique, since lookups return the first match and the duplicate checks run only while reading and
// in vorf_add_tensor.
char * vorf_get_tensor_name(const struct vorf_context * ctx, int64_t tensor_id) {
    VORF_CHECK_TENSOR_ID(ctx, tensor_id);
    // the storage is the context's own and callers rename in place
    return const_cast<char *>(ctx->info[tensor_id].t.name);
}

// Relative to the data section; for a context that was read, adding vorf_get_data_offset gives the
// position in the source.
size_t vorf_get_tensor_offset(const struct vorf_context * ctx, int64_t tensor_id) {
    VORF_CHECK_TENSOR_ID(ctx, tensor_id);
    return ctx->info[tensor_id].offset;
}

const int64_t * vorf_get_tensor_ne(const struct vorf_context * ctx, int64_t tensor_id) {
    VORF_CHECK_TENSOR_ID(ctx, tensor_id);
    return ctx->info[tensor_id].t.ne;
}

enum zarn_type vorf_get_tensor_type(const struct vorf_context * ctx, int64_t tensor_id) {
    VORF_CHECK_TENSOR_ID(ctx, tensor_id);
    return ctx->info[tensor_id].t.type;
}

// The size without padding, so the distance to the next tensor's offset can be larger.
size_t vorf_get_tensor_size(const struct vorf_context * ctx, int64_t tensor_id) {
    VORF_CHECK_TENSOR_ID(ctx, tensor_id);
    return zarn_nbytes(&ctx->info[tensor_id].t);
}

// Appends a copy of the descriptor. The tensor's data is not copied, so its memory or backend
// buffer has to live until the data is written. A name that is already present aborts.
void vorf_add_tensor(struct vorf_context * ctx, const struct zarn_tensor * tensor) {
    ZARN_ASSERT(tensor);
    if (vorf_find_tensor(ctx, tensor->name) != -1) {
        ZARN_ABORT("duplicate tensor name: %s", tensor->name);
    }
    vorf_tensor_info info;
    info.t      = *tensor;
    info.offset = 0;
    ctx->info.push_back(info);
    // Only the new last tensor needs an offset, as appending does not affect those before it.
    // After a tensor at offset 0 with 100 bytes and an alignment of 32 it lands at 128.
    relayout_offsets(ctx, ctx->info.size() - 1);
}

// Changes how a tensor is described, not its bytes. The data pointer stays as it is, so data in
// the new type has to be supplied with vorf_set_tensor_data before a full write.
void vorf_set_tensor_type(struct vorf_context * ctx, const char * name, enum zarn_type type) {
    const int64_t tensor_id = vorf_find_tensor(ctx, name);
    if (tensor_id < 0) {
        ZARN_ABORT("tensor not found: %s", name);
    }
    zarn_tensor & t = ctx->info[tensor_id].t;
    const int64_t blck_size = zarn_blck_size(type);
    ZARN_ASSERT(blck_size > 0 && t.ne[0] % blck_size == 0 && "tensor data is not a multiple of the block size");
    t.type = type;
    set_packed_strides(t);
    // The tensor's own offset depends only on its predecessors, so the recomputation starts with
    // the next one; for the last tensor the loop does nothing.
    relayout_offsets(ctx, size_t(tensor_id) + 1);
}

// Borrows data until the context is written. It must hold at least as many bytes as
// vorf_get_tensor_size reports at that time, so the type is best set first.
void vorf_set_tensor_data(struct vorf_context * ctx, const char * name, const void * data) {
    const int64_t tensor_id = vorf_find_tensor(ctx, name);
    if (tensor_id < 0) {
        ZARN_ABORT("tensor not found: %s", name);
    }
    // the caller's memory becomes the source: a buffer's get would take this host address for its own
    ctx->info[tensor_id].t.data   = const_cast<void *>(data);
    ctx->info[tensor_id].t.buffer = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Encodes the container's records; a subclass only decides where the bytes go. Each override of
// write has to keep written_bytes current, because padding and the start of the data section are
// derived from it.
struct vorf_writer_base {
    size_t written_bytes = 0;

    virtual ~vorf_writer_base() = default;
    virtual void write(int8_t val) = 0;
    virtual void write(const std::vector<int8_t> & val) = 0;
    virtual void write_tensor_data(const vorf_tensor_info & info, size_t offset_data, size_t alignment) = 0;

    template <typename T>
    void write_number(T val) {
        uint8_t bytes[sizeof(T)];
        memcpy(bytes, &val, sizeof(T)); // little-endian host
        for (size_t i = 0; i < sizeof(T); ++i) {
            write(int8_t(bytes[i]));
        }
    }

    // Writes the length as 64 bits and then the bytes without a terminator, which is the form
    // read_string expects. A text of 3 bytes takes 11.
    void write_str(const char * s, size_t n) {
        write_number(uint64_t(n));
        for (size_t i = 0; i < n; ++i) {
            write(int8_t(s[i]));
        }
    }

    // The std::string form writes the full size including any zero bytes, while the const char *
    // form stops at the first one.
    void write_str(const std::string & s) { write_str(s.data(), s.size()); }
    void write_str(const char * s) { write_str(s, strlen(s)); }

    // Mirror image of the reader's key/value loop, so the field order of the two must change
    // together. An array of three u16 under the key "ab" takes 8 + 2 + 4 + 4 + 8 + 6 = 32 bytes.
    void write_kv(const vorf_kv & kv) {
        const size_t ne = kv.get_ne();
        write_str(kv.key);
        if (kv.is_array) {
            write_number(int32_t(VORF_TYPE_ARRAY));
            write_number(int32_t(kv.type));
            write_number(uint64_t(ne));
        } else {
            write_number(int32_t(kv.type));
        }
        switch (kv.type) {
            case VORF_TYPE_UINT8:
            case VORF_TYPE_INT8:
            case VORF_TYPE_UINT16:
            case VORF_TYPE_INT16:
            case VORF_TYPE_UINT32:
            case VORF_TYPE_INT32:
            case VORF_TYPE_FLOAT32:
            case VORF_TYPE_UINT64:
            case VORF_TYPE_INT64:
            case VORF_TYPE_FLOAT64:
                // data already holds the packed little-endian bytes, so single values and arrays
                // go out unchanged in one block.
                write(kv.data);
                break;
            case VORF_TYPE_BOOL:
                for (size_t i = 0; i < ne; ++i) {
                    write(kv.data[i]);
                }
                break;
            case VORF_TYPE_STRING:
                for (size_t i = 0; i < ne; ++i) {
                    write_str(kv.data_string[i]);
                }
                break;
            default:
                ZARN_ABORT("invalid type");
        }
    }

    // Writes name, dimension count, sizes, type and offset in the order in which read_tensor_infos
    // reads them.
    void write_tensor_meta(const vorf_tensor_info & info) {
        write_str(info.t.name);
        // every size up to the last that is not 1, so an empty trailing dimension survives
        uint32_t n_dims = 1;
        // Sizes {4, 1, 3, 1} are written as three dimensions and {4, 1, 1, 1} as one. The reader
        // fills the dropped ones with 1 again, so the shape is preserved.
        for (uint32_t i = ZARN_MAX_DIMS; i > 1; --i) {
            if (info.t.ne[i - 1] != 1) {
                n_dims = i;
                break;
            }
        }
        write_number(n_dims);
        for (uint32_t j = 0; j < n_dims; ++j) {
            write_number(int64_t(info.t.ne[j]));
        }
        write_number(int32_t(info.t.type));
        write_number(uint64_t(info.offset));
    }

    void pad(size_t alignment) {
        // With 100 bytes written and an alignment of 32 the remainder is 4 and 28 zero bytes
        // follow; at an exact multiple nothing is added.
        const size_t rem = written_bytes % alignment;
        if (rem != 0) {
            write(std::vector<int8_t>(alignment - rem, 0)); // one block: alignments reach 2^31
        }
    }

    // n bytes of the tensor's data, from its backend buffer or from host memory
    static void copy_tensor_data(const vorf_tensor_info & info, void * dst, size_t n) {
        // The buffer decides first, because the data pointer of a tensor in a backend buffer need
        // not be readable by the host.
        if (info.t.buffer != nullptr) {
            zarn_backend_tensor_get(&info.t, dst, 0, n);
            return;
        }
        ZARN_ASSERT(info.t.data);
        memcpy(dst, info.t.data, n);
    }
};

// Appends to a vector owned by the caller, which has to outlive the writer.
struct vorf_writer_buf final : public vorf_writer_base {
    std::vector<int8_t> & buf;

    explicit vorf_writer_buf(std::vector<int8_t> & buf) : buf(buf) {}

    void write(int8_t val) override {
        buf.push_back(val);
        written_bytes++;
    }

    void write(const std::vector<int8_t> & val) override {
        buf.insert(buf.end(), val.begin(), val.end());
        written_bytes += val.size();
    }

    void write_tensor_data(const vorf_tensor_info & info, size_t offset_data, size_t alignment) override {
        // offset_data is a count of written bytes while buf.size() includes earlier content, so
        // buf has to be empty at the start when tensor data is written. The check also confirms
        // that the data lands exactly where the descriptor says.
        ZARN_ASSERT(buf.size() - offset_data == info.offset);
        ZARN_ASSERT(zarn_is_contiguous(&info.t));
        const size_t nbytes = zarn_nbytes(&info.t);
        const size_t start  = buf.size();
        // Growing the buffer first lets the data be copied straight into place, without a
        // temporary copy of the tensor.
        buf.resize(start + nbytes);
        if (nbytes > 0) {
            copy_tensor_data(info, buf.data() + start, nbytes);
        }
        written_bytes += nbytes;
        pad(alignment);
    }
};

// Writes to a stream it does not own. Errors are thrown as runtime_error, which spares
// write_container a check after every write; vorf_write_to_file_ptr catches them.
struct vorf_writer_file final : public vorf_writer_base {
    FILE * file;

    explicit vorf_writer_file(FILE * file) : file(file) {}

    void write(int8_t val) override {
        const int real_val = fputc(uint8_t(val), file);
        written_bytes++;
        // fputc returns the byte as an unsigned char or EOF, so the comparison has to be unsigned:
        // for -1 a successful call returns 255.
        if (real_val != uint8_t(val)) {
            throw std::runtime_error("unexpected fputc result '" + std::to_string(real_val) + "' instead of '" +
                                     std::to_string(int(uint8_t(val))) + "'");
        }
    }

    void write(const std::vector<int8_t> & val) override {
        const size_t nwrite = val.empty() ? 0 : fwrite(val.data(), 1, val.size(), file);
        written_bytes += val.size();
        if (nwrite != val.size()) {
            throw std::runtime_error("unexpected fwrite number of bytes written, '" + std::to_string(nwrite) +
                                     "' instead of '" + std::to_string(val.size()) + "'");
        }
    }

    void write_tensor_data(const vorf_tensor_info & info, size_t offset_data, size_t alignment) override {
        // Fails when a tensor's size no longer agrees with the offsets laid out earlier, before
        // its bytes are written at the wrong place.
        ZARN_ASSERT(written_bytes - offset_data == info.offset);
        ZARN_ASSERT(zarn_is_contiguous(&info.t));
        const size_t nbytes = zarn_nbytes(&info.t);
        // The data goes through a temporary of the tensor's full size, since a backend buffer can
        // only be copied out to memory. Only one tensor is held at a time.
        std::vector<int8_t> tmp(nbytes);
        if (nbytes > 0) {
            copy_tensor_data(info, tmp.data(), nbytes);
        }
        write(tmp);
        pad(alignment);
    }
};

// Writes the sections in the order the reader consumes them, tensor count before key count. The
// alignment is the one relayout_offsets used, which is why the offsets stored in the descriptors
// match the positions reached here.
void write_container(const vorf_context * ctx, vorf_writer_base & w, bool only_meta) {
    const size_t alignment = layout_alignment(ctx);

    for (int i = 0; i < 4; ++i) {
        w.write(int8_t(VORF_MAGIC[i]));
    }
    w.write_number(uint32_t(ctx->version));
    w.write_number(uint64_t(ctx->info.size()));
    w.write_number(uint64_t(ctx->kv.size()));
    for (const vorf_kv & kv : ctx->kv) {
        w.write_kv(kv);
    }
    for (const vorf_tensor_info & info : ctx->info) {
        w.write_tensor_meta(info);
    }
    // Also done for metadata alone, so the size of the metadata equals the position at which the
    // data section would start.
    w.pad(alignment);

    if (only_meta) {
        return;
    }
    const size_t offset_data = w.written_bytes;
    for (const vorf_tensor_info & info : ctx->info) {
        w.write_tensor_data(info, offset_data, alignment);
    }
}

// Mode of a new file: what the process's umask allows of rw-rw-rw-, read without changing the umask.
mode_t new_file_mode() {
    // Fallback for when the status file cannot be opened or has no such line; it leads to 0644.
    mode_t mask = 022;
    if (FILE * f = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof(line), f)) {
            unsigned int m;
            if (sscanf(line, "Umask: %o", &m) == 1) {
                mask = mode_t(m);
                break;
            }
        }
        fclose(f);
    }
    // A umask of 027, for example, gives 0640. No execute bits are ever set.
    return 0666 & ~mask;
}

} // namespace

// Returns false when memory runs out, in which case buf may already hold part of the output and
// should be discarded.
bool vorf_write_to_buf(const struct vorf_context * ctx, std::vector<int8_t> & buf, bool only_meta) {
    try {
        vorf_writer_buf w(buf);
        write_container(ctx, w, only_meta);
    } catch (const std::bad_alloc &) {
        ZARN_LOG_ERROR("%s: out of memory while writing VORF data\n", __func__);
        return false;
    }
    return true;
}

// Writes from the stream's current position and leaves it open. After a failure the stream may
// contain an incomplete container.
bool vorf_write_to_file_ptr(const struct vorf_context * ctx, FILE * file, bool only_meta) {
    ZARN_ASSERT(file);
    try {
        vorf_writer_file w(file);
        write_container(ctx, w, only_meta);
        // success means the bytes reached the system, not just the stream's buffer
        if (fflush(file) != 0) {
            throw std::runtime_error(std::string("fflush failed (") + strerror(errno) + ")");
        }
    } catch (const std::exception & e) {
        ZARN_LOG_ERROR("%s: failed to write VORF data: %s\n", __func__, e.what());
        return false;
    }
    return true;
}

// Replaces a regular file as a whole or leaves it as it was. The result is true only after the
// data was written, the stream closed without error and the new file moved into place.
bool vorf_write_to_file(const struct vorf_context * ctx, const char * fname, bool only_meta) {
    struct stat st;
    const bool exists = stat(fname, &st) == 0;

    if (exists && !S_ISREG(st.st_mode)) {
        // a device or pipe is written in place; renaming over it would replace the node itself
        FILE * file = zarn_fopen(fname, "wb");
        if (file == nullptr) {
            ZARN_LOG_ERROR("%s: failed to open file '%s' for writing VORF data\n", __func__, fname);
            return false;
        }
        bool ok = vorf_write_to_file_ptr(ctx, file, only_meta);
        if (!ok) {
            ZARN_LOG_ERROR("%s: failed to write VORF data into '%s'\n", __func__, fname);
        }
        // The stream is closed in any case, as fclose comes first in the condition; testing ok
        // second keeps an earlier failure from being logged twice.
        if (fclose(file) != 0 && ok) {
            ZARN_LOG_ERROR("%s: failed to close '%s' (%s)\n", __func__, fname, strerror(errno));
            ok = false;
        }
        return ok;
    }

    if (exists && access(fname, W_OK) != 0) {
        // renaming would replace a file that opening it for writing would refuse
        ZARN_LOG_ERROR("%s: failed to open file '%s' for writing VORF data\n", __func__, fname);
        return false;
    }

    // write beside the target and rename into place: a failure leaves no partial file behind
    std::string tmp_name;
    FILE * file = nullptr;
    try {
        // The temporary file sits in the target's directory, because rename works only within one
        // file system. mkstemp replaces the six X characters in this string, so tmp_name holds the
        // real name afterwards.
        tmp_name = std::string(fname) + ".tmp-XXXXXX";
    } catch (const std::bad_alloc &) {
        ZARN_LOG_ERROR("%s: failed to open file '%s' for writing VORF data\n", __func__, fname);
        return false;
    }
    const int fd = mkstemp(tmp_name.data());
    if (fd >= 0) {
        // mkstemp creates the file readable and writable by its owner only, so the mode is set
        // explicitly: an existing file's permission bits are carried over, and a new file gets
        // what a plain open would have given.
        fchmod(fd, exists ? (st.st_mode & 07777) : new_file_mode());
        file = fdopen(fd, "wb");
        if (file == nullptr) {
            // fdopen takes over the descriptor only on success; otherwise it is closed here and
            // the empty file removed.
            close(fd);
            unlink(tmp_name.c_str());
        }
    }
    if (file == nullptr) {
        ZARN_LOG_ERROR("%s: failed to open file '%s' for writing VORF data\n", __func__, fname);
        return false;
    }

    bool ok = vorf_write_to_file_ptr(ctx, file, only_meta);
    if (!ok) {
        ZARN_LOG_ERROR("%s: failed to write VORF data into '%s'\n", __func__, fname);
    }
    // Closing must come before the rename, since a write error may show up only at this point and
    // the target must not be replaced by a damaged file.
    if (fclose(file) != 0 && ok) {
        ZARN_LOG_ERROR("%s: failed to close '%s' (%s)\n", __func__, fname, strerror(errno));
        ok = false;
    }
    // rename swaps the name in one step, so other processes see either the old file or the
    // complete new one.
    if (ok && rename(tmp_name.c_str(), fname) != 0) {
        ZARN_LOG_ERROR("%s: failed to rename '%s' to '%s' (%s)\n", __func__, tmp_name.c_str(), fname, strerror(errno));
        ok = false;
    }
    if (!ok) {
        unlink(tmp_name.c_str());
    }
    return ok;
}

// Serializes all metadata to measure it, including the final padding, so it costs as much as a
// metadata write. Returns 0 when memory runs out.
size_t vorf_get_meta_size(const struct vorf_context * ctx) {
    std::vector<int8_t> buf;
    if (!vorf_write_to_buf(ctx, buf, true)) {
        return 0;
    }
    return buf.size();
}

// data needs room for vorf_get_meta_size bytes, taken from the same context without changes in
// between. If the serialization fails, data is left untouched.
void vorf_get_meta_data(const struct vorf_context * ctx, void * data) {
    std::vector<int8_t> buf;
    if (!vorf_write_to_buf(ctx, buf, true)) {
        return;
    }
    memcpy(data, buf.data(), buf.size());
}
