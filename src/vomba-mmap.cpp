// Wraps a stdio stream, a read-only file mapping and a growing memory lock behind three pimpl
// classes, and turns file version and type numbers into display text. The mapping takes its length
// and descriptor from an open vomba_file, so that object has to come first. Stream and mapping
// failures throw std::runtime_error, while failed advice, unmapping or locking only logs a
// warning. The mapping is tracked as a list of fragments that shrinks as ranges are given back,
// and the destructor releases what remains. A lock needs init before grow_to.
#define ZARN_FILE "src/vomba-mmap"
#include "vomba-mmap.h"

#include "vomba-impl.h"
#include "vomba.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------
// vomba_file

struct vomba_file::impl {
    impl(const char * fname, const char * mode, bool /*use_direct_io*/) : path(fname) {
        fp = zarn_fopen(fname, mode);
        if (fp == nullptr) {
            throw std::runtime_error(vomba_format("failed to open %s: %s", fname, strerror(errno)));
        }
        owns_fp = true;
        measure_size();
    }

    // The caller keeps ownership, so the destructor leaves this stream open. Measuring still
    // rewinds it to the start, which discards any position the caller had set.
    explicit impl(FILE * file) : fp(file), owns_fp(false) {
        measure_size();
    }

    ~impl() {
        if (fp != nullptr && owns_fp) {
            std::fclose(fp);
        }
    }

    // The size is taken once, by seeking to the end; bytes written later do not change it. The
    // stream is left at offset 0, where the first read starts.
    void measure_size() {
        seek(0, SEEK_END);
        size = tell();
        seek(0, SEEK_SET);
    }

    size_t tell() const {
        const off_t ret = ftello(fp);
        if (ret == -1) {
            throw std::runtime_error(vomba_format("ftell error: %s", strerror(errno)));
        }
        return (size_t) ret;
    }

    void seek(size_t offset, int whence) const {
        // offset is unsigned, so with a 64-bit size_t a caller's -1 arrives as a huge value and is
        // refused before the cast to off_t could make it negative. Backward moves relative to
        // SEEK_CUR or SEEK_END are therefore not possible.
        if (offset > (size_t) LLONG_MAX || fseeko(fp, (off_t) offset, whence) != 0) {
            throw std::runtime_error(vomba_format("seek error: %s", strerror(errno)));
        }
    }

    void read_raw(void * ptr, size_t len) const {
        if (len == 0) {
            return;
        }
        // fread returns a short count both at end of file and on an error, so ferror tells them
        // apart; clearing errno keeps an older failure out of the message.
        errno = 0;
        const size_t n = std::fread(ptr, 1, len, fp);
        if (std::ferror(fp)) {
            throw std::runtime_error(vomba_format("read error: %s", strerror(errno)));
        }
        // a short read would leave stale bytes in the caller's buffer
        if (n != len) {
            throw std::runtime_error("unexpectedly reached end of file");
        }
    }

    void write_raw(const void * ptr, size_t len) const {
        // This early return is required: fwrite is asked for one item of len bytes and returns 0
        // for a zero-sized item, which the check below would report as an error.
        if (len == 0) {
            return;
        }
        errno = 0;
        const size_t n = std::fwrite(ptr, len, 1, fp);
        if (n != 1) {
            throw std::runtime_error(vomba_format("write error: %s", strerror(errno)));
        }
    }

    std::string path;
    size_t      alignment = 1;
    FILE *      fp        = nullptr;
    size_t      size      = 0;
    bool        owns_fp   = false;
};

vomba_file::vomba_file(const char * fname, const char * mode, bool use_direct_io)
    : pimpl(std::make_unique<impl>(fname, mode, use_direct_io)) {}
vomba_file::vomba_file(FILE * file) : pimpl(std::make_unique<impl>(file)) {}
vomba_file::~vomba_file() = default;

size_t vomba_file::tell() const { return pimpl->tell(); }
size_t vomba_file::size() const { return pimpl->size; }
size_t vomba_file::read_alignment() const { return pimpl->alignment; }
int    vomba_file::file_id() const { return fileno(pimpl->fp); }

void vomba_file::seek(size_t offset, int whence) const { pimpl->seek(offset, whence); }
void vomba_file::read_raw(void * ptr, size_t len) const { pimpl->read_raw(ptr, len); }
void vomba_file::read_raw_unsafe(void * ptr, size_t len) const { pimpl->read_raw(ptr, len); }

// The four bytes are taken in host byte order. A file that ends inside them throws instead of
// yielding a partly filled value.
uint32_t vomba_file::read_u32() const {
    uint32_t ret = 0;
    read_raw(&ret, sizeof(ret));
    return ret;
}

void vomba_file::write_raw(const void * ptr, size_t len) const { pimpl->write_raw(ptr, len); }
void vomba_file::write_u32(uint32_t val) const { write_raw(&val, sizeof(val)); }

// ---------------------------------------------------------------------------------------------
// vomba_mmap

static size_t vomba_page_size() {
    return (size_t) sysconf(_SC_PAGESIZE);
}

struct vomba_mmap::impl {
    impl(struct vomba_file * file, size_t prefetch, bool numa) {
        size = file->size();
        const int fd = file->file_id();
        // an empty file cannot be mapped; it has no weights either
        if (size == 0) {
            return;
        }
        // The mapping stays valid after the descriptor is closed, so it does not depend on the
        // vomba_file living on. Pages are read-only: a write through addr faults.
        addr = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (addr == MAP_FAILED) {
            addr = nullptr;
            throw std::runtime_error(vomba_format("mmap failed: %s", strerror(errno)));
        }
        if (numa) {
            // Prefetching works against random-access advice, so NUMA mode cancels it and the
            // WILLNEED block below is skipped.
            prefetch = 0;
            const int err = posix_madvise(addr, size, POSIX_MADV_RANDOM);
            if (err != 0) {
                VOMBA_LOG_WARN("warning: posix_madvise(.., POSIX_MADV_RANDOM) failed: %s\n", strerror(err));
            }
        }
#ifdef MADV_HUGEPAGE
        if (!numa) {
            // page faults then read the weights in 2 MiB pieces that map whole: a token reads every
            // weight once, and 4 KiB entries (a TLB miss and a prefetcher stop every 4 KiB) read
            // slower; only advice, so a kernel without large page-cache pages ignores it
            (void) madvise(addr, size, MADV_HUGEPAGE);
        }
#endif
        if (prefetch > 0) {
            // prefetch may be larger than the file; the cap keeps the advice inside the mapping.
            // posix_madvise returns its error number rather than setting errno, hence
            // strerror(err).
            const int err = posix_madvise(addr, std::min(size, prefetch), POSIX_MADV_WILLNEED);
            if (err != 0) {
                VOMBA_LOG_WARN("warning: posix_madvise(.., POSIX_MADV_WILLNEED) failed: %s\n", strerror(err));
            }
        }
        mapped_fragments.emplace_back(0, size);
    }

    // Shrinks a byte range to the whole pages inside it, rounding first up and last down, so a
    // page shared with bytes outside the range is kept. With 4096-byte pages, [100, 10000) becomes
    // [4096, 8192). The masks need a power-of-two page size.
    static void align_range(size_t * first, size_t * last, size_t page_size) {
        const size_t offset_in_page = *first & (page_size - 1);
        const size_t offset_to_page = offset_in_page == 0 ? 0 : page_size - offset_in_page;
        *first += offset_to_page;
        *last = *last & ~(page_size - 1);
        // A range that covers no whole page ends up empty: [100, 4000) rounds to first 4096 and
        // last 0, and last is then raised to 4096.
        if (*last <= *first) {
            *last = *first;
        }
    }

    // Offsets are bytes from the start of the mapping. Since last rounds down, a partial page at
    // the end of the file stays mapped until destruction: for 10000 bytes, unmapping [0, 10000)
    // leaves [8192, 10000).
    void unmap_fragment(size_t first, size_t last) {
        const size_t page_size = vomba_page_size();
        align_range(&first, &last, page_size);
        if (first >= last) {
            return;
        }
        ZARN_ASSERT(first % page_size == 0);
        ZARN_ASSERT(last % page_size == 0);

        // only pages still mapped are given back
        std::vector<std::pair<size_t, size_t>> new_fragments;
        for (const auto & frag : mapped_fragments) {
            // [a, b) is the overlap of this fragment with the range. It is empty for a range
            // already released, so munmap is not repeated on addresses the process may have reused
            // since.
            const size_t a = std::max(frag.first, first);
            const size_t b = std::min(frag.second, last);
            if (a < b && munmap((char *) addr + a, b - a) != 0) {
                VOMBA_LOG_WARN("warning: munmap failed: %s\n", strerror(errno));
            }
            // The range lies strictly inside the fragment and splits it in two: removing [8192,
            // 16384) from [0, 40960) keeps [0, 8192) and [16384, 40960). The next two branches
            // trim one end each, and the last keeps a fragment the range does not touch.
            if (frag.first < first && frag.second > last) {
                new_fragments.emplace_back(frag.first, first);
                new_fragments.emplace_back(last, frag.second);
            } else if (frag.first < first && frag.second > first) {
                new_fragments.emplace_back(frag.first, first);
            } else if (frag.first < last && frag.second > last) {
                new_fragments.emplace_back(last, frag.second);
            } else if (frag.first >= first && frag.second <= last) {
                // inside the range: gone
            } else {
                new_fragments.push_back(frag);
            }
        }
        mapped_fragments = std::move(new_fragments);
    }

    ~impl() {
        // Each fragment starts on a page boundary, because the first begins at 0 and later cuts
        // use aligned offsets; munmap requires that of its address.
        for (const auto & frag : mapped_fragments) {
            if (munmap((char *) addr + frag.first, frag.second - frag.first) != 0) {
                VOMBA_LOG_WARN("warning: munmap failed: %s\n", strerror(errno));
            }
        }
    }

    void * addr = nullptr;
    size_t size = 0;
    std::vector<std::pair<size_t, size_t>> mapped_fragments;
};

vomba_mmap::vomba_mmap(struct vomba_file * file, size_t prefetch, bool numa)
    : pimpl(std::make_unique<impl>(file, prefetch, numa)) {}
vomba_mmap::~vomba_mmap() = default;

size_t vomba_mmap::size() const { return pimpl->size; }
void * vomba_mmap::addr() const { return pimpl->addr; }
void   vomba_mmap::unmap_fragment(size_t first, size_t last) { pimpl->unmap_fragment(first, last); }
std::vector<std::pair<size_t, size_t>> vomba_mmap::fragments() const { return pimpl->mapped_fragments; }

const bool vomba_mmap::SUPPORTED = true;

// ---------------------------------------------------------------------------------------------
// vomba_mlock

struct vomba_mlock::impl {
    void init(void * ptr) {
        // One lock object serves one buffer: a second init with an address already set aborts
        // here.
        ZARN_ASSERT(addr == NULL && size == 0);
        addr = ptr;
    }

    // target_size is the total wanted from addr, not an increment, so repeated or smaller targets
    // do nothing.
    void grow_to(size_t target_size) {
        ZARN_ASSERT(addr);
        if (failed_already) {
            return;
        }
        const size_t page_size = vomba_page_size();
        // Rounds up so the last, partly used page is locked too. With 4096-byte pages and 4096
        // bytes already locked, a target of 5000 becomes 8192 and only the second page is passed
        // to mlock.
        target_size = (target_size + page_size - 1) & ~(page_size - 1);
        if (target_size <= size) {
            return;
        }
        if (mlock((char *) addr + size, target_size - size) != 0) {
            VOMBA_LOG_WARN("warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n%s",
                           target_size - size, size, strerror(errno), "");
            // The first failure ends all further attempts, so the warning appears once; size keeps
            // counting only what was really locked.
            failed_already = true;
            return;
        }
        size = target_size;
    }

    void * addr           = nullptr;
    size_t size           = 0;
    bool   failed_already = false;
};

vomba_mlock::vomba_mlock() : pimpl(std::make_unique<impl>()) {}
vomba_mlock::~vomba_mlock() = default;

void   vomba_mlock::init(void * ptr) { pimpl->init(ptr); }
void   vomba_mlock::grow_to(size_t target_size) { pimpl->grow_to(target_size); }
size_t vomba_mlock::locked_size() const { return pimpl->size; }

const bool vomba_mlock::SUPPORTED = true;

// ---------------------------------------------------------------------------------------------
// plain functions

size_t vomba_path_max() {
    return 1024;
}

bool vomba_supports_mmap(void) {
    return vomba_mmap::SUPPORTED;
}

bool vomba_supports_mlock(void) {
    return vomba_mlock::SUPPORTED;
}

const char * vomba_file_version_name(uint32_t version) {
    switch (version) {
        case 1: return "VORF V1 (support until nov 2023)";
        case 2: return "VORF V2";
        case 3: return "VORF V3 (latest)";
        default: return "unknown";
    }
}

// one string per entry: the plain name starts after the ten characters of "(guessed) "
static const char * const k_ftype_names[] = {
    "(guessed) all F32", "(guessed) F16", "(guessed) Q4_0", "(guessed) Q4_1",
    "(guessed) unknown, may not work", "(guessed) unknown, may not work", "(guessed) unknown, may not work",
    "(guessed) Q8_0", "(guessed) Q5_0", "(guessed) Q5_1", "(guessed) Q2_K - Medium", "(guessed) Q3_K - Small",
    "(guessed) Q3_K - Medium", "(guessed) Q3_K - Large", "(guessed) Q4_K - Small", "(guessed) Q4_K - Medium",
    "(guessed) Q5_K - Small", "(guessed) Q5_K - Medium", "(guessed) Q6_K", "(guessed) IQ2_XXS - 2.0625 bpw",
    "(guessed) IQ2_XS - 2.3125 bpw", "(guessed) Q2_K - Small", "(guessed) IQ3_XS - 3.3 bpw",
    "(guessed) IQ3_XXS - 3.0625 bpw", "(guessed) IQ1_S - 1.5625 bpw", "(guessed) IQ4_NL - 4.5 bpw",
    "(guessed) IQ3_S - 3.4375 bpw", "(guessed) IQ3_S mix - 3.66 bpw", "(guessed) IQ2_S - 2.5 bpw",
    "(guessed) IQ2_M - 2.7 bpw", "(guessed) IQ4_XS - 4.25 bpw", "(guessed) IQ1_M - 1.75 bpw", "(guessed) BF16",
    "(guessed) unknown, may not work", "(guessed) unknown, may not work", "(guessed) unknown, may not work",
    "(guessed) TQ1_0 - 1.69 bpw ternary", "(guessed) TQ2_0 - 2.06 bpw ternary", "(guessed) MXFP4 MoE",
    "(guessed) NVFP4", "(guessed) Q1_0", "(guessed) Q2_0",
};
// The file type number is the array index, so the unknown entries hold places that must not be
// removed. This checks the count, not the order.
static_assert(sizeof(k_ftype_names) / sizeof(k_ftype_names[0]) == 42, "one name per file type up to 41");

const char * vomba_ftype_name(enum vomba_ftype ftype) {
    const bool guessed = ((uint32_t) ftype & VOMBA_FTYPE_GUESSED) != 0;
    const uint32_t idx = (uint32_t) ftype & ~(uint32_t) VOMBA_FTYPE_GUESSED;
    // The fallback needs the same prefix as the table, because the return skips ten characters of
    // whichever string was picked. Type 7 gives "Q8_0", and with the guessed flag set "(guessed)
    // Q8_0".
    const char * name = idx < 42 ? k_ftype_names[idx] : "(guessed) unknown, may not work";
    return guessed ? name : name + 10;
}
