#pragma once

// Sequence state kept in device buffers owned by the context: the writer puts only the small plain
// values into the caller's buffer and copies the tensor ranges device to device into buffers kept
// per sequence and buffer type (reused while the layout stays the same); the reader takes the plain
// values from the caller's buffer and copies the kept data back into the ranges it is asked for.

#include "vomba-io.h"
#include "vomba.h"

#include "zarn-backend.h"
#include "zarn.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// The kept copies of one sequence in one buffer type.
struct vomba_memory_buffer {
    vomba_memory_buffer() = default;
    ~vomba_memory_buffer();

    vomba_memory_buffer(const vomba_memory_buffer &)             = delete;
    vomba_memory_buffer & operator=(const vomba_memory_buffer &) = delete;
    vomba_memory_buffer(vomba_memory_buffer && other) noexcept;
    vomba_memory_buffer & operator=(vomba_memory_buffer && other) noexcept;

    int32_t  n_tensors  = 0;
    uint64_t total_size = 0; // bytes of the kept ranges, without alignment padding

    zarn_backend_buffer_t buf = nullptr; // the kept copies
    zarn_context *        ctx = nullptr; // descriptors of the views and copies

    std::vector<zarn_tensor *> src_views; // 1-D views of the live state tensors
    std::vector<zarn_tensor *> copies;    // 1-D tensors in buf, one per view

  private:
    void release();
};

using vomba_seq_storage = std::map<zarn_backend_buffer_type_t, vomba_memory_buffer>;

// Every sequence's kept state of one context.
struct vomba_state_storage {
    std::map<vomba_seq_id, vomba_seq_storage> seqs;
};

struct vomba_io_write_device : public vomba_io_write_i {
    vomba_io_write_device(uint8_t * dst, size_t size, vomba_seq_storage & storage);

    void   write(const void * src, size_t size) override;
    void   write_tensor(const zarn_tensor * tensor, size_t offset, size_t size) override; // recorded only
    size_t n_bytes() override; // plain values only

    // Copies the recorded ranges into the kept buffers, after a pass that succeeded.
    void finish();

  private:
    struct record {
        const zarn_tensor * tensor;
        size_t              offset;
        size_t              size;
    };

    uint8_t *           ptr;
    size_t              buf_size;
    size_t              size_written = 0;
    vomba_seq_storage & storage;
    std::vector<record> pending;
};

struct vomba_io_read_device : public vomba_io_read_i {
    vomba_io_read_device(const uint8_t * src, size_t size, const vomba_seq_storage & storage);

    void   read(void * dst, size_t size) override;
    void   read_tensor(zarn_tensor * tensor, size_t offset, size_t size) override; // recorded only
    size_t n_bytes() override;

    // Copies the kept data into the recorded ranges, after a pass that succeeded. Throws
    // std::runtime_error when the kept data does not fit the ranges or bytes of the buffer are left.
    void finish();

  private:
    struct record {
        zarn_tensor * tensor;
        size_t        offset;
        size_t        size;
    };

    const uint8_t *           ptr;
    size_t                    buf_size;
    size_t                    size_read = 0;
    const vomba_seq_storage & storage;
    std::vector<record>       pending;
};
