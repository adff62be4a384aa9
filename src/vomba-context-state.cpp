// Runs one traversal of the state against interchangeable readers and writers. The public
// functions at the end check the sequence id where there is one, let settle() apply pending work
// before data is moved, and call a helper that picks the io object for a byte count, a caller
// buffer, a file or device storage. The helper then drives the memory module's state_write or
// state_read through that object. Write and read passes must handle the same fields in the same
// order, since the payload carries no field names. Failures inside a pass are thrown, then logged
// and turned into 0 or false before they reach the caller.
#define ZARN_FILE "src/vomba-context-state"

// Saving and restoring a context's state: the whole state (architecture name and the memory
// payload) or one sequence's memory payload, into caller buffers, session files ('qxsn') and
// sequence files ('qxsq'). Everything read comes from outside and is checked against what remains.

#include "vomba-context.h"
#include "vomba-context-state-device.h"
#include "vomba-impl.h"
#include "vomba-io.h"
#include "vomba-memory.h"
#include "vomba-mmap.h"
#include "vomba-model.h"

#include "zarn-backend.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const uint32_t k_session_magic   = 0x7178736E; // 'qxsn'
// The loaders accept exactly this value, and likewise k_seq_version, so a change to the written
// layout needs a new number or old files will be misread instead of refused.
const uint32_t k_session_version = 9;
const uint32_t k_seq_magic       = 0x71787371; // 'qxsq'
const uint32_t k_seq_version     = 2;
// Opens a sequence state held in a caller buffer. Sequence files do not contain it; they start
// with k_seq_magic and go from the tokens straight to the memory's payload.
const uint32_t k_io_magic        = 0xAF143CD8;

// Counts bytes only.
class vomba_io_write_dummy : public vomba_io_write_i {
  public:
    // start accounts for bytes that are written outside the counted pass, such as the header in
    // state_seq_get_size.
    explicit vomba_io_write_dummy(size_t start = 0, bool on_device = false) : size_written(start), on_device(on_device) {}

    void write(const void *, size_t size) override { size_written += size; }

    void write_tensor(const zarn_tensor *, size_t, size_t size) override {
        // With on_device set, tensor ranges stay out of the caller's buffer, so they must not add
        // to its size either.
        if (!on_device) {
            size_written += size;
        }
    }

    size_t n_bytes() override { return size_written; }

  private:
    size_t size_written = 0;
    bool   on_device    = false;
};

// Into a caller buffer; tensor data is fetched once the pass has laid out the payload.
class vomba_io_write_host : public vomba_io_write_i {
  public:
    vomba_io_write_host(uint8_t * p, size_t len) : ptr(p), buf_size(len) {}
    // The tensor bytes reach the buffer here, after the helper has worked out its return value.
    // The buffer and the recorded tensors must therefore outlive this object.
    ~vomba_io_write_host() override { flush(); }

    void write(const void * src, size_t size) override {
        if (size > buf_size) {
            throw std::runtime_error("unexpectedly reached end of buffer");
        }
        memcpy(ptr, src, size);
        ptr += size;
        size_written += size;
        buf_size -= size;
    }

    void write_tensor(const zarn_tensor * tensor, size_t offset, size_t size) override {
        if (size > buf_size) {
            throw std::runtime_error("unexpectedly reached end of buffer");
        }
        // Space is reserved now and filled by flush(). In a 100-byte buffer, an 8-byte write
        // followed by a 64-byte tensor leaves ptr at 72 and 28 bytes free, although the 64 bytes
        // have not been fetched yet.
        pending.push_back({ tensor, ptr, offset, size });
        ptr += size;
        size_written += size;
        buf_size -= size;
    }

    size_t n_bytes() override { return size_written; }

    // the recorded reads, in order
    void flush() {
        for (const auto & p : pending) {
            zarn_backend_tensor_get(p.tensor, p.dst, p.offset, p.size);
        }
        // Makes a second flush harmless: after an explicit call the destructor finds nothing left
        // to do.
        pending.clear();
    }

  private:
    struct record {
        const zarn_tensor * tensor;
        uint8_t *           dst;
        size_t              offset;
        size_t              size;
    };

    uint8_t *           ptr;
    size_t              buf_size     = 0;
    size_t              size_written = 0;
    std::vector<record> pending;
};

// From a caller buffer; tensor data is stored once the pass is through.
class vomba_io_read_host : public vomba_io_read_i {
  public:
    vomba_io_read_host(const uint8_t * p, size_t len) : ptr(p), buf_size(len) {}
    // Tensors receive their data here, when the helper's local reader goes out of scope, so the
    // source buffer must stay readable until the helper has returned.
    ~vomba_io_read_host() override { flush(); }

    void read(void * dst, size_t size) override {
        if (size > buf_size) {
            throw std::runtime_error("unexpectedly reached end of buffer");
        }
        memcpy(dst, ptr, size);
        ptr += size;
        size_read += size;
        buf_size -= size;
    }

    void read_tensor(zarn_tensor * tensor, size_t offset, size_t size) override {
        if (size > buf_size) {
            throw std::runtime_error("unexpectedly reached end of buffer");
        }
        // Remembers a pointer into the caller's buffer, not a copy of the bytes. Advancing ptr
        // keeps the plain values that follow at the right position.
        pending.push_back({ tensor, ptr, offset, size });
        ptr += size;
        size_read += size;
        buf_size -= size;
    }

    size_t n_bytes() override { return size_read; }

    // Stores the ranges in the order they were recorded, so where two ranges overlap the later one
    // wins.
    void flush() {
        for (const auto & p : pending) {
            zarn_backend_tensor_set(p.tensor, p.src, p.offset, p.size);
        }
        pending.clear();
    }

  private:
    struct record {
        zarn_tensor *   tensor;
        const uint8_t * src;
        size_t          offset;
        size_t          size;
    };

    const uint8_t *     ptr;
    size_t              buf_size  = 0;
    size_t              size_read = 0;
    std::vector<record> pending;
};

// Unlike the buffer writer it defers nothing: each tensor range is fetched and appended at once,
// because the file position has to follow the order of the pass.
class vomba_io_write_file : public vomba_io_write_i {
  public:
    explicit vomba_io_write_file(vomba_file * f) : file(f) {}

    void write(const void * src, size_t size) override {
        file->write_raw(src, size);
        size_written += size;
    }

    void write_tensor(const zarn_tensor * tensor, size_t offset, size_t size) override {
        // One staging buffer serves all tensors, so memory use follows the largest single range
        // rather than the whole state.
        temp_buffer.resize(size);
        zarn_backend_tensor_get(tensor, temp_buffer.data(), offset, size);
        write(temp_buffer.data(), temp_buffer.size());
    }

    size_t n_bytes() override { return size_written; }

  private:
    vomba_file *         file;
    size_t               size_written = 0;
    std::vector<uint8_t> temp_buffer;
};

// Reads straight through the file and sets each tensor as soon as its bytes arrive. size_read
// counts what passed through this object alone, not the file position, and the loaders rely on
// that difference.
class vomba_io_read_file : public vomba_io_read_i {
  public:
    explicit vomba_io_read_file(vomba_file * f) : file(f) {}

    void read(void * dst, size_t size) override {
        // nothing beyond the end of the file, whatever a count in it says
        if (size > file->size() - file->tell()) {
            throw std::runtime_error("unexpectedly reached end of file");
        }
        file->read_raw(dst, size);
        size_read += size;
    }

    void read_tensor(zarn_tensor * tensor, size_t offset, size_t size) override {
        // read() repeats this test, but it has to come before the resize as well: otherwise a
        // damaged size in the file could ask for a huge allocation before the shortage is noticed.
        if (size > file->size() - file->tell()) {
            throw std::runtime_error("unexpectedly reached end of file");
        }
        temp_buffer.resize(size);
        read(temp_buffer.data(), size);
        zarn_backend_tensor_set(tensor, temp_buffer.data(), offset, size);
    }

    size_t n_bytes() override { return size_read; }

  private:
    vomba_file *         file;
    size_t               size_read = 0;
    std::vector<uint8_t> temp_buffer;
};

// Sequence ids name rows of per-sequence tables; -1 stands for every sequence.
bool seq_id_ok(const vomba_context & ctx, const char * func, vomba_seq_id seq_id) {
    // A unified cache accepts ids up to the library limit, otherwise the context's own maximum
    // applies. With n_seq_max() at 4 and no unified cache, -1 to 3 pass and 4 is refused.
    const int32_t n_seq_lim = ctx.get_cparams().kv_unified ? VOMBA_MAX_SEQ : (int32_t) ctx.n_seq_max();
    if (seq_id >= -1 && seq_id < n_seq_lim) {
        return true;
    }
    VOMBA_LOG_ERROR("%s: invalid seq_id = %d, not in [-1, %d)\n", func, seq_id, n_seq_lim);
    return false;
}

// Whatever the memory removes after a failed restore: the destination, never cells without their data.
void drop_restored(vomba_context & ctx, vomba_seq_id dest_seq_id) {
    // A context may have no memory module, in which case there is nothing to undo. Id -1 was
    // restored as the whole memory, so it is also cleared as a whole.
    if (vomba_memory_i * mem = ctx.get_memory()) {
        if (dest_seq_id == -1) {
            mem->clear(true);
        } else {
            mem->seq_rm(dest_seq_id, -1, -1);
        }
    }
}

// Shared by the size query, the buffer save and the session file, so all three agree on the
// layout. Without a memory module the state consists of the architecture name alone.
size_t state_write_data(vomba_context & ctx, vomba_io_write_i & io) {
    VOMBA_LOG_DEBUG("%s: writing state\n", __func__);
    VOMBA_LOG_DEBUG("%s: - writing model info\n", __func__);
    io.write_string(llm_arch_name(ctx.get_model().arch));
    if (vomba_memory_i * mem = ctx.get_memory()) {
        VOMBA_LOG_DEBUG("%s: - writing memory module\n", __func__);
        mem->state_write(io, -1, 0);
    }
    return io.n_bytes();
}

size_t state_read_data(vomba_context & ctx, vomba_io_read_i & io) {
    VOMBA_LOG_DEBUG("%s: reading state\n", __func__);
    VOMBA_LOG_DEBUG("%s: - reading model info\n", __func__);
    std::string arch;
    io.read_string(arch);
    const std::string want = llm_arch_name(ctx.get_model().arch);
    // Compared before the memory module reads anything, so a state of another architecture is
    // refused while the context's memory is still untouched.
    if (arch != want) {
        throw std::runtime_error(vomba_format("wrong model arch: '%s' instead of '%s'", arch.c_str(), want.c_str()));
    }
    if (vomba_memory_i * mem = ctx.get_memory()) {
        VOMBA_LOG_DEBUG("%s: - reading memory module\n", __func__);
        mem->state_read(io, -1, 0);
    }
    // The count covers the architecture name as well as the payload; state_load_file compares it
    // with the bytes that were left in the file.
    return io.n_bytes();
}

// Pending shifts and stream copies are applied first: a saved state must equal what the context holds,
// and a pending copy applied after a restore would overwrite what was restored.
bool settle(vomba_context & ctx, const char * func) {
    // Comes before the update so that the memory is not changed under work still in progress.
    ctx.synchronize();
    try {
        ctx.memory_update(false);
        return true;
    } catch (const std::exception & err) {
        // func is the name of the public function, so the log shows which call failed rather than
        // this helper.
        VOMBA_LOG_ERROR("%s: failed to apply pending memory updates: %s\n", func, err.what());
        return false;
    }
}

size_t state_get_data(vomba_context & ctx, uint8_t * dst, size_t size) {
    // Declared outside the try block: its destructor fetches the tensor data after the return
    // value has been computed, so the returned size counts bytes reserved by the pass.
    vomba_io_write_host io(dst, size);
    try {
        return state_write_data(ctx, io);
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: error saving state: %s\n", __func__, err.what());
        return 0;
    }
}

size_t state_set_data(vomba_context & ctx, const uint8_t * src, size_t size) {
    // As in state_get_data, the tensors are set by the destructor when this function is left,
    // after the plain values have been read and the architecture has been accepted.
    vomba_io_read_host io(src, size);
    try {
        return state_read_data(ctx, io);
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: error loading state: %s\n", __func__, err.what());
        return 0;
    }
}

size_t state_seq_get_size(vomba_context & ctx, vomba_seq_id seq_id, uint32_t flags) {
    // The 8 bytes are the magic and the sequence id that seq_write_pass puts ahead of the payload;
    // this function calls the memory module directly and has to add them itself. A payload of 100
    // bytes is reported as 108.
    vomba_io_write_dummy io(8, (flags & 2) != 0);
    try {
        if (vomba_memory_i * mem = ctx.get_memory()) {
            mem->state_write(io, seq_id, flags);
        }
        return io.n_bytes();
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: error getting state size: %s\n", __func__, err.what());
        return 0;
    }
}

// One sequence's state through any writer: the header, then the memory's payload.
size_t seq_write_pass(vomba_context & ctx, vomba_io_write_i & io, vomba_seq_id seq_id, uint32_t flags) {
    io.write(&k_io_magic, sizeof(k_io_magic));
    // The device restore looks up the kept copies by this id, so it must be the id the state was
    // saved under, not a later destination.
    io.write(&seq_id, sizeof(seq_id));
    if (vomba_memory_i * mem = ctx.get_memory()) {
        mem->state_write(io, seq_id, flags);
    }
    return io.n_bytes();
}

// The mirror of seq_write_pass; the stored sequence id is not used.
size_t seq_read_pass(vomba_context & ctx, vomba_io_read_i & io, vomba_seq_id dest_seq_id, uint32_t flags) {
    uint32_t magic = 0;
    io.read(&magic, sizeof(magic));
    // Tested before the memory module is called, so a foreign buffer changes nothing in the
    // destination.
    if (magic != k_io_magic) {
        throw std::runtime_error("wrong sequence state magic");
    }
    vomba_seq_id seq_id_read = 0;
    io.read(&seq_id_read, sizeof(seq_id_read));
    if (vomba_memory_i * mem = ctx.get_memory()) {
        mem->state_read(io, dest_seq_id, flags);
    }
    return io.n_bytes();
}

// With the device flag the tensor data is copied into buffers the context keeps for seq_id, and only
// the plain values enter dst.
size_t state_seq_get_data_device(vomba_context & ctx, vomba_seq_id seq_id, uint8_t * dst, size_t size,
                                 uint32_t flags) {
    auto &                seqs    = ctx.get_state_storage().seqs;
    // Creates the entry on a first save. The reference stays valid while the writer uses it, since
    // inserting into a std::map does not move its elements.
    vomba_seq_storage &   storage = seqs[seq_id];
    vomba_io_write_device io(dst, size, storage);
    bool                  copying = false;
    try {
        const size_t n = seq_write_pass(ctx, io, seq_id, flags);
        // Separates two kinds of failure. Until here the pass has only listed ranges and earlier
        // kept copies are intact; from here on finish() may have overwritten some of them.
        copying = true;
        // Needs the complete list of ranges, so it follows the pass. n was taken before and counts
        // the plain values in dst, not the bytes copied on the device.
        io.finish();
        return n;
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: error saving state: %s\n", "state_seq_get_data", err.what());
        // copies cut short match no buffer: nothing kept is better than a mix of two saves
        if (copying || storage.empty()) {
            // The empty case is the entry that the lookup above has just created. Left in place,
            // it would let a later restore find the sequence although nothing was saved for it.
            seqs.erase(seq_id);
        }
        return 0;
    }
}

size_t state_seq_get_data(vomba_context & ctx, vomba_seq_id seq_id, uint8_t * dst, size_t size, uint32_t flags) {
    // The same flag has to be given when restoring: a buffer written this way holds no tensor
    // bytes, and the host reader would look for them in it.
    if (flags & VOMBA_STATE_SEQ_FLAGS_ON_DEVICE) {
        return state_seq_get_data_device(ctx, seq_id, dst, size, flags);
    }
    vomba_io_write_host io(dst, size);
    try {
        return seq_write_pass(ctx, io, seq_id, flags);
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: error saving state: %s\n", __func__, err.what());
        return 0;
    }
}

// The buffer names the sequence whose kept data it goes with; that data may be restored into any
// destination, any number of times.
size_t state_seq_set_data_device(vomba_context & ctx, vomba_seq_id dest_seq_id, const uint8_t * src, size_t size,
                                 uint32_t flags) {
    // Stays false while the header is checked, so a bad buffer or an unknown id leaves the
    // destination alone. Once the pass has begun, the memory module may already have set up cells,
    // and these are dropped on failure.
    bool reading = false;
    try {
        // The header is copied directly from src below, without the reader's bounds check, so its
        // 8 bytes must be known to exist.
        if (size < 8) {
            throw std::runtime_error("unexpectedly reached end of buffer");
        }
        uint32_t magic = 0;
        memcpy(&magic, src, sizeof(magic));
        if (magic != k_io_magic) {
            throw std::runtime_error("wrong sequence state magic");
        }
        // The id is needed before the reader can be built, because the reader takes that
        // sequence's storage. For a buffer saved from sequence 2 and restored into 5, the copies
        // of 2 are looked up and the memory module is given 5.
        vomba_seq_id seq_id_read = 0;
        memcpy(&seq_id_read, src + 4, sizeof(seq_id_read));
        const auto & seqs = ctx.get_state_storage().seqs;
        const auto   it   = seqs.find(seq_id_read);
        if (it == seqs.end()) {
            throw std::runtime_error(vomba_format("no sequence state of seq_id %d is kept in device memory", seq_id_read));
        }

        // Starts at src again, not behind the header: seq_read_pass reads and checks the same 8
        // bytes itself.
        vomba_io_read_device io(src, size, it->second);
        reading = true;
        const size_t n = seq_read_pass(ctx, io, dest_seq_id, flags);
        // Throws if bytes are left over or the kept copies do not fit; reading is true by then, so
        // the destination is dropped.
        io.finish();
        return n;
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: error loading state: %s\n", "state_seq_set_data", err.what());
        if (reading) {
            drop_restored(ctx, dest_seq_id);
        }
        return 0;
    }
}

size_t state_seq_set_data(vomba_context & ctx, vomba_seq_id dest_seq_id, const uint8_t * src, size_t size,
                          uint32_t flags) {
    if (flags & VOMBA_STATE_SEQ_FLAGS_ON_DEVICE) {
        return state_seq_set_data_device(ctx, dest_seq_id, src, size, flags);
    }
    // Lives outside the try block so that the tensors are set when the function is left, once the
    // pass has recorded all ranges.
    vomba_io_read_host io(src, size);
    try {
        return seq_read_pass(ctx, io, dest_seq_id, flags);
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: error loading state: %s\n", __func__, err.what());
        return 0;
    }
}

bool state_save_file(vomba_context & ctx, const char * path, const vomba_token * tokens, size_t n_token_count) {
    vomba_file file(path, "wb");
    // Fixes the order state_load_file expects: magic, version, token count, tokens, then the state
    // up to the end of the file. The state has no length field; the loader derives it from the
    // file size.
    file.write_u32(k_session_magic);
    file.write_u32(k_session_version);
    file.write_u32((uint32_t) n_token_count);
    file.write_raw(tokens, sizeof(vomba_token) * n_token_count);
    vomba_io_write_file io(&file);
    state_write_data(ctx, io);
    return true;
}

bool state_load_file(vomba_context & ctx, const char * path, vomba_token * tokens_out, size_t n_token_capacity,
                     size_t * n_token_count_out) {
    vomba_file file(path, "rb");
    {
        // A separate reader for the header, so that its bytes are not counted in n_read below.
        vomba_io_read_file head(&file);
        uint32_t magic   = 0;
        uint32_t version = 0;
        head.read(&magic, sizeof(magic));
        head.read(&version, sizeof(version));
        if (magic != k_session_magic || version != k_session_version) {
            VOMBA_LOG_ERROR("%s: unknown (magic, version) for session file: %08x, %08x\n", __func__, magic, version);
            return false;
        }
        uint32_t n_token_count = 0;
        head.read(&n_token_count, sizeof(n_token_count));
        // Has to precede the token read, since tokens_out has room for n_token_capacity entries
        // and the count comes from the file.
        if (n_token_count > n_token_capacity) {
            VOMBA_LOG_ERROR("%s: token count in session file exceeded capacity! %u > %zu\n", __func__, n_token_count,
                            n_token_capacity);
            return false;
        }
        head.read(tokens_out, sizeof(vomba_token) * n_token_count);
        // The count is optional for the caller; a null pointer skips it.
        if (n_token_count_out) {
            *n_token_count_out = n_token_count;
        }
    }
    // Taken after the tokens, so it is the size of the state alone. In a 1000-byte file with three
    // 4-byte tokens, header and tokens take 12 + 12 bytes and 976 remain.
    const size_t n_state_size_expected = file.size() - file.tell();
    vomba_io_read_file io(&file);
    const size_t n_read = state_read_data(ctx, io);
    // A session file must be used up exactly. Bytes left over mean that it was written for a
    // different layout of the memory, even if each single read succeeded.
    if (n_read != n_state_size_expected) {
        VOMBA_LOG_ERROR("%s: did not read all of the session file data! size %zu, got %zu\n", __func__,
                        n_state_size_expected, n_read);
        return false;
    }
    return true;
}

size_t state_seq_save_file(vomba_context & ctx, const char * path, vomba_seq_id seq_id, const vomba_token * tokens,
                           size_t n_token_count) {
    vomba_file file(path, "wb");
    file.write_u32(k_seq_magic);
    file.write_u32(k_seq_version);
    file.write_u32((uint32_t) n_token_count);
    file.write_raw(tokens, sizeof(vomba_token) * n_token_count);
    vomba_io_write_file io(&file);
    if (vomba_memory_i * mem = ctx.get_memory()) {
        // Writes the payload without the magic and sequence id of the buffer format, so file
        // contents and buffers from state_seq_get_data are not interchangeable.
        mem->state_write(io, seq_id, 0);
    }
    const size_t res = file.tell();
    // Ties the file position to the writer's own count. With two 4-byte tokens and a 500-byte
    // payload both sides are 12 + 8 + 500 = 520, which is also the returned size.
    ZARN_ASSERT(res == sizeof(uint32_t) * 3 + sizeof(vomba_token) * n_token_count + io.n_bytes());
    return res;
}

size_t state_seq_load_file(vomba_context & ctx, const char * path, vomba_seq_id dest_seq_id, vomba_token * tokens_out,
                           size_t n_token_capacity, size_t * n_token_count_out) {
    vomba_file file(path, "rb");
    size_t * n_count_out = n_token_count_out;
    // Kept apart from the optional output, because the final assertion needs the count even when
    // the caller passes no pointer for it.
    size_t   n_count     = 0;
    {
        vomba_io_read_file head(&file);
        uint32_t magic   = 0;
        uint32_t version = 0;
        head.read(&magic, sizeof(magic));
        head.read(&version, sizeof(version));
        if (magic != k_seq_magic || version != k_seq_version) {
            VOMBA_LOG_ERROR("%s: unknown (magic, version) for sequence state file: %08x, %08x\n", __func__, magic,
                            version);
            return 0;
        }
        uint32_t n_token_count = 0;
        head.read(&n_token_count, sizeof(n_token_count));
        // As with session files, the stored count is compared with the caller's capacity before a
        // token is copied.
        if (n_token_count > n_token_capacity) {
            VOMBA_LOG_ERROR("%s: token count in sequence state file exceeded capacity! %u > %zu\n", __func__,
                            n_token_count, n_token_capacity);
            return 0;
        }
        head.read(tokens_out, sizeof(vomba_token) * n_token_count);
        n_count = n_token_count;
        if (n_count_out) {
            *n_count_out = n_token_count;
        }
    }
    const size_t state_size = file.size() - file.tell();
    vomba_io_read_file io(&file);
    if (vomba_memory_i * mem = ctx.get_memory()) {
        mem->state_read(io, dest_seq_id, 0);
    }
    const size_t nread = io.n_bytes();
    // Nothing read counts as a failure; this also covers a context without a memory module, where
    // state_read is never called.
    if (nread == 0) {
        VOMBA_LOG_ERROR("%s: failed to restore sequence state\n", __func__);
        return 0;
    }
    ZARN_ASSERT(nread <= state_size);
    // The position must equal header, tokens and payload together. Unlike the session loader, this
    // one does not require the payload to reach the end of the file.
    ZARN_ASSERT(nread + sizeof(uint32_t) * 3 + sizeof(vomba_token) * n_count == file.tell());
    return file.tell();
}

} // namespace

//
// plain-function entry points
//

size_t vomba_state_get_size(struct vomba_context * ctx) {
    // A dry run of the save: the same pass is made with a writer that adds up sizes and copies
    // nothing.
    vomba_io_write_dummy io;
    try {
        return state_write_data(*ctx, io);
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: error getting state size: %s\n", __func__, err.what());
        return 0;
    }
}

size_t vomba_get_state_size(struct vomba_context * ctx) {
    return vomba_state_get_size(ctx);
}

size_t vomba_state_get_data(struct vomba_context * ctx, uint8_t * dst, size_t size) {
    // Must succeed before the pass starts; on failure dst has not been written to.
    if (!settle(*ctx, __func__)) {
        return 0;
    }
    return state_get_data(*ctx, dst, size);
}

size_t vomba_copy_state_data(struct vomba_context * ctx, uint8_t * dst) {
    if (!settle(*ctx, __func__)) {
        return 0;
    }
    // This form receives no buffer size, so the bounds check in the writer cannot trigger. The
    // caller must provide at least as many bytes as the state takes.
    return state_get_data(*ctx, dst, SIZE_MAX);
}

size_t vomba_state_set_data(struct vomba_context * ctx, const uint8_t * src, size_t size) {
    if (!settle(*ctx, __func__)) {
        return 0;
    }
    return state_set_data(*ctx, src, size);
}

size_t vomba_set_state_data(struct vomba_context * ctx, const uint8_t * src) {
    if (!settle(*ctx, __func__)) {
        return 0;
    }
    // Without a size from the caller, the extent of the read is set by the contents of src, which
    // must hold a complete state.
    return state_set_data(*ctx, src, SIZE_MAX);
}

bool vomba_state_load_file(struct vomba_context * ctx, const char * path_session, vomba_token * tokens_out,
                           size_t n_token_capacity, size_t * n_token_count_out) {
    if (!settle(*ctx, __func__)) {
        return false;
    }
    // The file helpers throw on short files and mismatches and have no handler of their own, so
    // exceptions are turned into false here.
    try {
        return state_load_file(*ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: error loading session file: %s\n", __func__, err.what());
        return false;
    }
}

bool vomba_load_session_file(struct vomba_context * ctx, const char * path_session, vomba_token * tokens_out,
                             size_t n_token_capacity, size_t * n_token_count_out) {
    return vomba_state_load_file(ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
}

bool vomba_state_save_file(struct vomba_context * ctx, const char * path_session, const vomba_token * tokens,
                           size_t n_token_count) {
    if (!settle(*ctx, __func__)) {
        return false;
    }
    try {
        return state_save_file(*ctx, path_session, tokens, n_token_count);
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: error saving session file: %s\n", __func__, err.what());
        return false;
    }
}

bool vomba_save_session_file(struct vomba_context * ctx, const char * path_session, const vomba_token * tokens,
                             size_t n_token_count) {
    return vomba_state_save_file(ctx, path_session, tokens, n_token_count);
}

size_t vomba_state_seq_get_size(struct vomba_context * ctx, vomba_seq_id seq_id) {
    return vomba_state_seq_get_size_ext(ctx, seq_id, 0);
}

size_t vomba_state_seq_get_size_ext(struct vomba_context * ctx, vomba_seq_id seq_id, uint32_t flags) {
    if (!seq_id_ok(*ctx, __func__, seq_id)) {
        return 0;
    }
    // No data moves here. Pass the same flags as for the later save, since they reach the memory
    // module and can change what it writes.
    return state_seq_get_size(*ctx, seq_id, flags);
}

size_t vomba_state_seq_get_data(struct vomba_context * ctx, uint8_t * dst, size_t size, vomba_seq_id seq_id) {
    return vomba_state_seq_get_data_ext(ctx, dst, size, seq_id, 0);
}

size_t vomba_state_seq_get_data_ext(struct vomba_context * ctx, uint8_t * dst, size_t size, vomba_seq_id seq_id,
                                    uint32_t flags) {
    // The id is tested first, so an invalid one is refused without waiting for the context or
    // applying updates.
    if (!seq_id_ok(*ctx, __func__, seq_id) || !settle(*ctx, __func__)) {
        return 0;
    }
    return state_seq_get_data(*ctx, seq_id, dst, size, flags);
}

size_t vomba_state_seq_set_data(struct vomba_context * ctx, const uint8_t * src, size_t size, vomba_seq_id dest_seq_id) {
    return vomba_state_seq_set_data_ext(ctx, src, size, dest_seq_id, 0);
}

size_t vomba_state_seq_set_data_ext(struct vomba_context * ctx, const uint8_t * src, size_t size,
                                    vomba_seq_id dest_seq_id, uint32_t flags) {
    // Here the check applies to the destination. The id stored inside src is not used on the host
    // path and serves only as a lookup key on the device path.
    if (!seq_id_ok(*ctx, __func__, dest_seq_id) || !settle(*ctx, __func__)) {
        return 0;
    }
    return state_seq_set_data(*ctx, dest_seq_id, src, size, flags);
}

size_t vomba_state_seq_save_file(struct vomba_context * ctx, const char * filepath, vomba_seq_id seq_id,
                                 const vomba_token * tokens, size_t n_token_count) {
    if (!seq_id_ok(*ctx, __func__, seq_id) || !settle(*ctx, __func__)) {
        return 0;
    }
    try {
        // On success this is the size of the whole file including header and tokens, not just the
        // sequence payload.
        return state_seq_save_file(*ctx, filepath, seq_id, tokens, n_token_count);
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: error saving sequence state file: %s\n", __func__, err.what());
        return 0;
    }
}

size_t vomba_state_seq_load_file(struct vomba_context * ctx, const char * filepath, vomba_seq_id dest_seq_id,
                                 vomba_token * tokens_out, size_t n_token_capacity, size_t * n_token_count_out) {
    // Pending updates are applied before the file is opened, so a failure there leaves tokens_out
    // and the count untouched.
    if (!seq_id_ok(*ctx, __func__, dest_seq_id) || !settle(*ctx, __func__)) {
        return 0;
    }
    try {
        return state_seq_load_file(*ctx, filepath, dest_seq_id, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: error loading sequence state file: %s\n", __func__, err.what());
        return 0;
    }
}
