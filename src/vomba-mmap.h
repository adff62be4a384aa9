#pragma once

// Files with exact reads, read-only memory maps of whole files, and growing memory locks.
// Every failure throws std::runtime_error with the system's error text; none of the classes locks,
// so each object belongs to one thread at a time (a mapping may be read by many).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

struct vomba_file {
    // Opens by path with a system-library mode ("rb", "wb"). The direct-I/O request is accepted and
    // not acted on: reads go through the buffered stream and read_alignment() stays 1.
    vomba_file(const char * fname, const char * mode, bool use_direct_io = false);
    // Wraps a stream the caller keeps open; the position ends up at 0.
    explicit vomba_file(FILE * file);
    ~vomba_file();

    size_t tell() const;
    size_t size() const; // measured once at open
    size_t read_alignment() const;
    int    file_id() const; // the stream's descriptor

    void seek(size_t offset, int whence) const;

    // Reads exactly len bytes; a short read throws "unexpectedly reached end of file".
    void     read_raw(void * ptr, size_t len) const;
    void     read_raw_unsafe(void * ptr, size_t len) const;
    uint32_t read_u32() const;

    void write_raw(const void * ptr, size_t len) const;
    void write_u32(uint32_t val) const;

    struct impl;
  private:
    std::unique_ptr<impl> pimpl;
};

struct vomba_mmap {
    vomba_mmap(const vomba_mmap &) = delete;
    // Maps the whole file read-only. prefetch bytes from the start are advised as needed soon (none
    // with numa, which advises random access instead).
    vomba_mmap(struct vomba_file * file, size_t prefetch = (size_t) -1, bool numa = false);
    ~vomba_mmap();

    size_t size() const;
    void * addr() const;

    // Gives back the whole pages inside [first, last) of the file.
    void unmap_fragment(size_t first, size_t last);

    // The byte ranges still mapped, in order.
    std::vector<std::pair<size_t, size_t>> fragments() const;

    static const bool SUPPORTED;

    struct impl;
  private:
    std::unique_ptr<impl> pimpl;
};

struct vomba_mlock {
    vomba_mlock();
    ~vomba_mlock(); // does not unlock: pages stay locked until their memory is unmapped or freed

    void init(void * ptr);
    // Locks up to at least target bytes from the start address; after a failure nothing more is tried.
    void grow_to(size_t target_size);

    size_t locked_size() const;

    static const bool SUPPORTED;

    struct impl;
  private:
    std::unique_ptr<impl> pimpl;
};

size_t vomba_path_max();

using vomba_files = std::vector<std::unique_ptr<vomba_file>>;
using vomba_mmaps = std::vector<std::unique_ptr<vomba_mmap>>;
using vomba_mlocks = std::vector<std::unique_ptr<vomba_mlock>>;
