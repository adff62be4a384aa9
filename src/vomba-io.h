#pragma once

// The writer and reader through which the context and every memory module move their state. Plain
// values go through write/read; tensor data through write_tensor/read_tensor, which name a byte
// range of a tensor so that an implementation may move it straight between the device and its
// store. Both throw on failure (a full buffer, a short file); the state functions catch at the edge.

#include <cstddef>
#include <cstdint>
#include <string>

struct zarn_tensor;

struct vomba_io_write_i {
    vomba_io_write_i() = default;
    virtual ~vomba_io_write_i() = default;

    virtual void write(const void * src, size_t size) = 0;
    // size bytes of the tensor's data from byte offset within the tensor
    virtual void write_tensor(const zarn_tensor * tensor, size_t offset, size_t size) = 0;
    // bytes that passed through in this pass
    virtual size_t n_bytes() = 0;

    // u32 length, then the bytes without terminator
    void write_string(const std::string & str) {
        const uint32_t n = (uint32_t) str.size();
        write(&n, sizeof(n));
        write(str.data(), n);
    }
};

struct vomba_io_read_i {
    vomba_io_read_i() = default;
    virtual ~vomba_io_read_i() = default;

    virtual void read(void * dst, size_t size) = 0;
    virtual void read_tensor(zarn_tensor * tensor, size_t offset, size_t size) = 0;
    virtual size_t n_bytes() = 0;

    // The length comes from outside: the text is read in pieces, so a false length ends in the
    // reader's own short-read error instead of one huge allocation.
    void read_string(std::string & str) {
        uint32_t n = 0;
        read(&n, sizeof(n));
        str.clear();
        char buf[4096];
        while (n > 0) {
            const uint32_t k = n < sizeof(buf) ? n : (uint32_t) sizeof(buf);
            read(buf, k);
            str.append(buf, k);
            n -= k;
        }
    }
};
