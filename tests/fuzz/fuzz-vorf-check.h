#pragma once

// The checks one fuzz input goes through, shared by the libFuzzer target and the corpus replay test.
// Whatever the bytes, every read must end in a context or null (no crash, leak or hang), and a context
// that was read must be written and read back unchanged.

#include "vorf.h"
#include "zarn.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vorf_fuzz {

inline void quiet_log(enum zarn_log_level, const char *, void *) {}

struct source {
    const uint8_t * data;
    size_t          size;
};

// A callback source that serves the bytes in small chunks, like a socket or a decompressor would.
inline size_t chunked_read(void * user_data, void * dst, uint64_t pos, size_t len) {
    const source * src = static_cast<const source *>(user_data);
    if (pos > src->size || len > src->size - pos) {
        return 0;
    }
    memcpy(dst, src->data + pos, len);
    return len;
}

inline std::vector<int8_t> meta_of(const vorf_context * ctx) {
    std::vector<int8_t> buf;
    vorf_write_to_buf(ctx, buf, true);
    return buf;
}

// Returns an empty text when every check holds, else what went wrong.
inline std::string check(const uint8_t * data, size_t size) {
    // metadata only, no tensor context
    vorf_init_params p_meta = { true, nullptr };
    vorf_context * meta = vorf_init_from_buffer(data, size, p_meta);

    // a huge alignment is valid but makes the writer pad by that much; round trips stay small
    const bool small_alignment = meta == nullptr || vorf_get_alignment(meta) <= (1u << 16);

    // the same through a callback in chunks of 3 bytes must agree
    {
        source src = { data, size };
        vorf_context * chunked = vorf_init_from_callback(chunked_read, &src, 3, size, p_meta);
        bool same = (meta == nullptr) == (chunked == nullptr);
        if (same && meta != nullptr) {
            same = vorf_get_data_offset(meta) == vorf_get_data_offset(chunked) &&
                   vorf_get_n_kv(meta) == vorf_get_n_kv(chunked) &&
                   vorf_get_n_tensors(meta) == vorf_get_n_tensors(chunked) &&
                   (!small_alignment || meta_of(meta) == meta_of(chunked));
        }
        vorf_free(chunked);
        if (!same) {
            vorf_free(meta);
            return "a chunked read differs from a whole read";
        }
    }

    // with the data section in a tensor context
    zarn_context * tctx = nullptr;
    vorf_init_params p_full = { false, &tctx };
    vorf_context * full = vorf_init_from_buffer(data, size, p_full);
    if (full != nullptr && meta == nullptr) {
        vorf_free(full);
        zarn_free(tctx);
        return "a full read succeeded where the metadata-only read failed";
    }
    if (full == nullptr && tctx != nullptr) {
        zarn_free(tctx);
        return "a failed read left a tensor context behind";
    }

    std::string err;
    if (meta != nullptr && small_alignment) {
        // the written metadata reads back and writes out the same bytes
        const std::vector<int8_t> m1 = meta_of(meta);
        vorf_context * again = vorf_init_from_buffer(m1.data(), m1.size(), p_meta);
        if (again == nullptr) {
            err = "written metadata does not read back";
        } else if (meta_of(again) != m1) {
            err = "written metadata changes when read back";
        }
        vorf_free(again);

        // every pair copies into a new context through the setters, which end the process on misuse
        vorf_context * copy = vorf_init_empty();
        vorf_set_kv(copy, meta);
        if (err.empty() && vorf_get_n_kv(copy) != vorf_get_n_kv(meta)) {
            err = "copying the pairs changes their number";
        }
        vorf_free(copy);
    }

    if (err.empty() && full != nullptr && small_alignment) {
        // point every info at its loaded data, write everything, read it back and compare the data
        for (int64_t i = 0; i < vorf_get_n_tensors(full); ++i) {
            const char * name = vorf_get_tensor_name(full, i);
            zarn_tensor * t = zarn_get_tensor(tctx, name);
            if (t == nullptr) {
                err = "the tensor context lacks a tensor";
                break;
            }
            vorf_set_tensor_data(full, name, t->data);
        }
        std::vector<int8_t> w;
        if (err.empty() && vorf_write_to_buf(full, w, false)) {
            zarn_context * tctx2 = nullptr;
            vorf_init_params p2 = { false, &tctx2 };
            vorf_context * back = vorf_init_from_buffer(w.data(), w.size(), p2);
            if (back == nullptr) {
                err = "a written container does not read back";
            } else {
                for (int64_t i = 0; err.empty() && i < vorf_get_n_tensors(full); ++i) {
                    const char * name = vorf_get_tensor_name(full, i);
                    const zarn_tensor * a = zarn_get_tensor(tctx, name);
                    const zarn_tensor * b = zarn_get_tensor(tctx2, name);
                    const size_t n = vorf_get_tensor_size(full, i);
                    if (b == nullptr || (n > 0 && memcmp(a->data, b->data, n) != 0)) {
                        err = "tensor data changes in a round trip";
                    }
                }
            }
            vorf_free(back);
            zarn_free(tctx2);
        }
    }

    vorf_free(meta);
    vorf_free(full);
    zarn_free(tctx);
    return err;
}

} // namespace vorf_fuzz
