// The container format: the validating reader over hand-built bytes, the context's keys and tensors,
// and the writer to memory and disk.

#include "fixtures/vorf-builder.h"
#include "fixtures/zarn-abort.h"
#include "vorf.h"
#include "zarn-alloc.h"
#include "zarn-backend.h"
#include "zarn.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Largest single allocation while a check runs, to show that no count read from a file sizes memory.

static size_t g_max_alloc   = 0;
// Switched on only around the read being measured, so that test tables, traces and earlier reads
// do not count towards the maximum.
static bool   g_track_alloc = false;

// not inlined, so the compiler never pairs a new expression with the free inside
__attribute__((noinline)) void * operator new(size_t n) {
    // Records the size asked for, before malloc runs, so a huge request is noticed even when it
    // then fails.
    if (g_track_alloc && n > g_max_alloc) {
        g_max_alloc = n;
    }
    // malloc(0) may return null, which would look like running out of memory, so an empty request
    // takes one byte.
    if (void * p = malloc(n ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
// the nothrow form too, so every allocation the deletes below free comes from malloc
__attribute__((noinline)) void * operator new(size_t n, const std::nothrow_t &) noexcept {
    if (g_track_alloc && n > g_max_alloc) {
        g_max_alloc = n;
    }
    // Failure comes back as null here instead of an exception, as callers of the nothrow form
    // expect.
    return malloc(n ? n : 1);
}
// Both the plain and the sized delete are replaced, because the compiler may call either one and
// each must hand the pointer back to free.
__attribute__((noinline)) void operator delete(void * p) noexcept { free(p); }
__attribute__((noinline)) void operator delete(void * p, size_t) noexcept { free(p); }

namespace {

// The prefix of the reader's own log lines. Lines about string lengths start with "read: "
// instead, so the expected logs below add this one only where it belongs.
const std::string H = "vorf_init_from_reader: ";

// Hand-built container bytes, little-endian.
struct raw {
    // The bytes built so far. Each append returns the same object, so a whole container is one
    // chained expression that ends by taking this field.
    std::vector<uint8_t> b;

    // The source must lie outside b, because the insert may move b's storage while it still reads
    // from p.
    raw & bytes(const void * p, size_t n) {
        const uint8_t * q = static_cast<const uint8_t *>(p);
        b.insert(b.end(), q, q + n);
        return *this;
    }
    // Copies the value as it lies in memory, so the bytes come out little-endian only on a
    // little-endian host. Callers go through the fixed-width wrappers below, which settle how many
    // bytes are written.
    template <typename T> raw & num(T v) { return bytes(&v, sizeof(v)); }
    raw & u8(uint8_t v)   { return num(v); }
    raw & u16(uint16_t v) { return num(v); }
    raw & u32(uint32_t v) { return num(v); }
    raw & i32(int32_t v)  { return num(v); }
    raw & u64(uint64_t v) { return num(v); }
    raw & i64(int64_t v)  { return num(v); }
    raw & text(const std::string & s) { return bytes(s.data(), s.size()); }
    // A text is a 64-bit length followed by its bytes, with no terminator, so keys and names with
    // zero bytes inside can be written too.
    raw & str(const std::string & s) { return u64(s.size()).text(s); }
    // Writes 24 bytes: 4 of magic, 4 of version and two 8-byte counts. The counts are taken as
    // given and need not agree with what follows, which is how several malformed cases are made.
    raw & header(uint32_t version, int64_t n_tensors, int64_t n_kv) {
        return text("VORF").u32(version).i64(n_tensors).i64(n_kv);
    }
    raw & kv_u32(const std::string & key, uint32_t v) { return str(key).i32(VORF_TYPE_UINT32).u32(v); }
    // Writes name, dimension count, sizes, element type and offset, in that order. Nothing is
    // checked, so a negative size, an unknown type or a wrong offset goes through to the reader
    // unchanged.
    raw & info(const std::string & name, std::vector<int64_t> ne, int32_t type, uint64_t offset) {
        str(name).u32(uint32_t(ne.size()));
        for (int64_t n : ne) {
            i64(n);
        }
        return i32(type).u64(offset);
    }
    // Pads to a multiple of a counted from the start of b, and adds nothing if the size already
    // fits. The value a must not be 0.
    raw & pad(size_t a) {
        while (b.size() % a != 0) {
            b.push_back(0);
        }
        return *this;
    }
    raw & zeros(size_t n) {
        b.resize(b.size() + n, 0);
        return *this;
    }
};

// Starts a fresh chain. The appends return a reference to this temporary, so taking .b at the end
// copies the bytes out before the temporary goes away.
raw R() { return raw(); }

// Owns both contexts of one read and frees them when it leaves scope, so a test may return early
// from an ASSERT without cleaning up.
struct read_result {
    vorf_context * ctx  = nullptr;
    zarn_context * tctx = nullptr;
    std::string    log;

    read_result() = default;
    // The source gives up both pointers, or each context would be freed twice. Declaring this move
    // also removes the implicit copy, which would have the same effect.
    read_result(read_result && o) noexcept : ctx(o.ctx), tctx(o.tctx), log(std::move(o.log)) { o.ctx = nullptr; o.tctx = nullptr; }
    ~read_result() {
        // After a failed read or a move both pointers are null, so both frees are called with null
        // as a matter of course.
        vorf_free(ctx);
        zarn_free(tctx);
    }
};

// Reads bytes from memory; with_tensors asks for a tensor context, load_data for the data section too.
read_result read_bytes(const std::vector<uint8_t> & bytes, bool with_tensors = false, bool load_data = false) {
    read_result r;
    // Must exist before the read starts, since the lines logged by the reader are what most
    // callers compare.
    log_capture cap;
    // a sentinel shows whether the reader stored null into the slot on failure
    r.tctx = with_tensors ? reinterpret_cast<zarn_context *>(uintptr_t(1)) : nullptr;
    // The first field is true for a metadata-only read, hence the negation. Without a tensor
    // context the slot itself is null, not merely a slot that holds null.
    vorf_init_params p = { !load_data, with_tensors ? &r.tctx : nullptr };
    r.ctx = vorf_init_from_buffer(bytes.data(), bytes.size(), p);
    // The sentinel is not a real context, so it has to be replaced by null before r is destroyed,
    // or the destructor would pass address 1 to zarn_free.
    if (r.tctx == reinterpret_cast<zarn_context *>(uintptr_t(1))) {
        r.tctx = nullptr;
        ADD_FAILURE() << "the reader left the tensor-context slot untouched";
    }
    r.log = cap.text;
    return r;
}

// Writes a context's metadata again without its tensor data. Two contexts with equal pairs and
// tensor infos give equal bytes, so one comparison covers them all.
std::vector<int8_t> meta_of(const vorf_context * ctx) {
    std::vector<int8_t> buf;
    EXPECT_TRUE(vorf_write_to_buf(ctx, buf, true));
    return buf;
}

// The process id in the folder name keeps test processes that run side by side apart. The folder
// is created, the file is not, so a test can also ask for a path that does not exist.
std::string temp_path(const std::string & name) {
    const std::string dir = testing::TempDir() + "vorf-test-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    return dir + "/" + name;
}

// Reads raw bytes, without skipping white space. A file that cannot be opened gives an empty
// vector, not an error, so comparisons against it should expect some content.
std::vector<uint8_t> file_bytes(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Names in a folder that start with prefix (left-over temporary files).
std::vector<std::string> entries_starting_with(const std::string & dir, const std::string & prefix) {
    std::vector<std::string> out;
    // Lists only the folder itself, not its subfolders, and throws if the folder is missing.
    for (const auto & e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(prefix, 0) == 0) {
            out.push_back(n);
        }
    }
    return out;
}

// Builds the expected line for a bad row length. The type name and block size come from the
// library's own tables, so the cases need not repeat them, even for a retired type.
std::string type_line(const std::string & name, int type, int64_t ne0) {
    char buf[256];
    snprintf(buf, sizeof(buf), "tensor '%s' of type %d (%s) has %lld elements per row, not a multiple of block size (%lld)\n",
             name.c_str(), type, zarn_type_name(zarn_type(type)), (long long) ne0,
             (long long) zarn_blck_size(zarn_type(type)));
    return buf;
}

// The closing lines of the three parsing stages. A fault with a message of its own logs that first
// and the stage line after it; a source that simply ends too early mostly logs the stage line
// alone.
const std::string KV  = H + "failed to read key-value pairs\n";
const std::string HDR = H + "failed to read header\n";
const std::string TI  = H + "failed to read tensor info\n";

// ---------------------------------------------------------------------------------------------
// Reader: malformed input

struct reader_case {
    const char *         why;
    // The whole source, not a fragment, so each case runs from the magic up to the point where it
    // fails.
    std::vector<uint8_t> bytes;
    std::string          log; // every line the read logs, in order
};

std::vector<reader_case> malformed_cases() {
    // 2^60 elements of 8 bytes are 2^63 bytes. One such tensor still fits in 64 bits, but two add
    // up to 2^64, which does not, so the last case below reaches the check on the running sum.
    const int64_t big = int64_t(1) << 60;
    // The cases follow the order in which a container is read. In the byte order case the bytes 0,
    // 0, 0, 3 read as 3 * 2^24 = 50331648, which is version 3 seen from the other end. The shape
    // 2^32 by 2^31 has 2^63 elements, one more than a signed 64-bit count can hold, and 2^61
    // elements of 8 bytes make 2^64 bytes.
    return {
        { "fewer than 4 bytes", R().text("VOR").b, H + "failed to read magic\n" },
        { "wrong magic", R().text("VORG").u32(3).i64(0).i64(0).b,
          H + "invalid magic characters: 'VORG', expected 'VORF'\n" },
        { "unprintable magic bytes", R().u8(0).text("O").u8(0x7f).text("F").b,
          H + "invalid magic characters: '?O?F', expected 'VORF'\n" },
        { "version 0", R().header(0, 0, 0).b, H + "bad VORF version: 0\n" + HDR },
        { "other byte order", R().text("VORF").u8(0).u8(0).u8(0).u8(3).i64(0).i64(0).b,
          H + "failed to load model: this VORF file version 50331648 is extremely large, is there a mismatch "
              "between the host and model endianness?\n" + HDR },
        { "version 1", R().header(1, 0, 0).b, H + "VORFv1 is no longer supported, please use a more up-to-date version\n" + HDR },
        { "version 4", R().header(4, 0, 0).b,
          H + "this VORF file is version 4 but this software only supports up to version 3\n" + HDR },
        { "cut inside the version", R().text("VORF").u16(3).b, HDR },
        { "cut inside the counts", R().text("VORF").u32(3).i64(0).u32(0).b, HDR },
        { "tensor count -1", R().header(3, -1, 0).b,
          H + "number of tensors is -1 but must be in [0, 53624256028225440]\n" + HDR },
        { "key/value count past its limit", R().header(3, 0, 230584300921369396LL).b,
          H + "number of key value pairs is 230584300921369396 but must be in [0, 230584300921369395]\n" + HDR },
        { "fewer pairs than counted", R().header(3, 0, 2).kv_u32("a", 1).b, KV },
        { "empty key", R().header(3, 0, 1).kv_u32("", 1).b, H + "key 0 is empty\n" + KV },
        { "key starting with a zero byte", R().header(3, 0, 1).kv_u32(std::string("\0k", 2), 1).b, H + "key 0 is empty\n" + KV },
        { "duplicate key", R().header(3, 0, 2).kv_u32("a", 1).kv_u32("a", 2).b,
          H + "duplicate key 'a' for tensors 0 and 1 \n" + KV },
        { "keys equal up to a zero byte", R().header(3, 0, 2).kv_u32(std::string("a\0x", 3), 1).kv_u32(std::string("a\0y", 3), 2).b,
          H + "duplicate key 'a' for tensors 0 and 1 \n" + KV },
        { "array of arrays", R().header(3, 0, 1).str("a").i32(9).i32(9).u64(0).b,
          H + "key 'a' has invalid VORF type 9\n" + KV },
        { "value type 13", R().header(3, 0, 1).str("a").i32(13).u32(0).b, H + "key 'a' has invalid VORF type 13\n" + KV },
        { "negative value type", R().header(3, 0, 1).str("a").i32(-1).u32(0).b,
          H + "key 'a' has invalid VORF type -1\n" + KV },
        { "string length past 2^30", R().header(3, 0, 1).u64((1u << 30) + 1).b,
          "read: string length 1073741825 exceeds maximum 1073741824\n" + KV },
        { "string longer than the rest", R().header(3, 0, 1).u64(100).text("abc").b,
          "read: string length 100 exceeds remaining file size 3 bytes\n" + KV },
        { "text value longer than the rest", R().header(3, 0, 1).str("a").i32(VORF_TYPE_STRING).u64(9).text("xy").b,
          "read: string length 9 exceeds remaining file size 2 bytes\n" + KV },
        { "array count past the rest", R().header(3, 0, 1).str("a").i32(9).i32(VORF_TYPE_UINT32).u64(1000).u32(1).b, KV },
        { "text array count past the rest", R().header(3, 0, 1).str("a").i32(9).i32(VORF_TYPE_STRING).u64(1000).str("x").b, KV },
        { "array count past 2^30", R().header(3, 0, 1).str("a").i32(9).i32(VORF_TYPE_UINT8).u64((1u << 30) + 1).b, KV },
        { "cut inside a value", R().header(3, 0, 1).str("a").i32(VORF_TYPE_UINT32).u16(1).b, KV },
        { "alignment 48", R().header(3, 0, 1).kv_u32("general.alignment", 48).b, H + "alignment 48 is not a power of 2\n" },
        { "alignment 0", R().header(3, 0, 1).kv_u32("general.alignment", 0).b, H + "alignment 0 is not a power of 2\n" },
        { "alignment stored as u64", R().header(3, 0, 1).str("general.alignment").i32(VORF_TYPE_UINT64).u64(32).b,
          H + "general.alignment must hold exactly one u32 value, not 1 of type u64\n" },
        { "alignment as an array of two", R().header(3, 0, 1).str("general.alignment").i32(9).i32(VORF_TYPE_UINT32).u64(2).u32(32).u32(32).b,
          H + "general.alignment must hold exactly one u32 value, not 2 of type u32\n" },
        { "tensor name of 64 bytes", R().header(3, 1, 0).info(std::string(64, 'n'), {4}, ZARN_TYPE_F32, 0).b,
          H + "tensor name 0 is too long: 64 >= 64\n" + TI },
        { "duplicate tensor name", R().header(3, 2, 0).info("t", {4}, ZARN_TYPE_F32, 0).info("t", {4}, ZARN_TYPE_F32, 32).b,
          H + "duplicate tensor name 't' for tensors 0 and 1\n" + TI },
        { "names equal up to a zero byte", R().header(3, 2, 0).info(std::string("t\0a", 3), {4}, 0, 0).info(std::string("t\0b", 3), {4}, 0, 32).b,
          H + "duplicate tensor name 't' for tensors 0 and 1\n" + TI },
        { "five dimensions", R().header(3, 1, 0).str("t").u32(5).b,
          H + "tensor 't' has invalid number of dimensions: 5 > 4\n" + TI },
        { "negative size", R().header(3, 1, 0).info("t", {4, -2}, ZARN_TYPE_F32, 0).b,
          H + "tensor 't' dimension 1 has invalid number of elements: -2 < 0\n" + TI },
        { "element count past 2^63", R().header(3, 1, 0).info("t", {int64_t(1) << 32, int64_t(1) << 31}, ZARN_TYPE_F32, 0).b,
          H + "total number of elements in tensor 't' with shape (4294967296, 2147483648, 1, 1) is >= 9223372036854775807\n" + TI },
        { "element type 43", R().header(3, 1, 0).info("t", {4}, 43, 0).b,
          H + "tensor 't' has invalid zarn type 43. should be in [0, 43)\n" + TI },
        { "element type -1", R().header(3, 1, 0).info("t", {4}, -1, 0).b,
          H + "tensor 't' has invalid zarn type -1. should be in [0, 43)\n" + TI },
        { "retired element type", R().header(3, 1, 0).info("t", {32}, 4, 0).b, H + type_line("t", 4, 32) + TI },
        { "row not a whole number of blocks", R().header(3, 1, 0).info("t", {33}, ZARN_TYPE_Q4_0, 0).b,
          H + type_line("t", ZARN_TYPE_Q4_0, 33) + TI },
        { "grid format without tables", R().header(3, 1, 0).info("t", {256}, ZARN_TYPE_IQ2_XXS, 0).b,
          H + "tensor 't' has type " + zarn_type_name(ZARN_TYPE_IQ2_XXS) + ", which is not supported\n" + TI },
        { "byte size past 2^64", R().header(3, 1, 0).info("t", {int64_t(1) << 61}, ZARN_TYPE_F64, 0).b,
          H + "tensor 't' with shape (2305843009213693952, 1, 1, 1) has a size in bytes > 18446744073709551615\n" + TI },
        { "cut inside a tensor info", R().header(3, 1, 0).str("t").u32(1).i64(4).b, TI },
        { "data section beyond the end", R().header(3, 1, 0).info("t", {4}, ZARN_TYPE_F32, 0).b,
          H + "failed to seek to beginning of data section\n" },
        { "first offset not 0", R().header(3, 1, 0).info("t", {4}, ZARN_TYPE_F32, 32).pad(32).zeros(64).b,
          H + "tensor 't' has offset 32, expected 0\n" + H + "failed to read tensor data\n" },
        { "second offset not after the padded first", R().header(3, 2, 0).info("a", {4}, ZARN_TYPE_F32, 0).info("b", {4}, ZARN_TYPE_F32, 16).pad(32).zeros(64).b,
          H + "tensor 'b' has offset 16, expected 32\n" + H + "failed to read tensor data\n" },
        { "data size past 2^64", R().header(3, 2, 0).info("a", {big}, ZARN_TYPE_F64, 0).info("b", {big}, ZARN_TYPE_F64, uint64_t(1) << 63).pad(32).b,
          H + "tensor 'b' size overflow, cannot accumulate size 9223372036854775808 + 9223372036854775808\n" },
    };
}

TEST(vorf_reader, malformed_input_fails_with_its_lines) {
    for (const reader_case & c : malformed_cases()) {
        SCOPED_TRACE(c.why);
        read_result r = read_bytes(c.bytes);
        EXPECT_EQ(r.ctx, nullptr);
        // The log is compared whole, so a missing line, an extra line or a changed order fails as
        // well as a changed word.
        EXPECT_EQ(r.log, c.log);
        // with a tensor context asked for, the same lines and a null slot
        read_result rt = read_bytes(c.bytes, true, true);
        EXPECT_EQ(rt.ctx, nullptr);
        EXPECT_EQ(rt.tctx, nullptr);
        EXPECT_EQ(rt.log, c.log);
    }
}

// Cuts one valid container at each length short of the full one, so each boundary between fields,
// and each place inside a field, is a cut once.
TEST(vorf_reader, every_truncation_of_a_valid_file_fails) {
    vorf_builder b;
    b.set_str("general.name", "t").set_arr_str("tok", {"a", "bc"}).set_u32("n", 7);
    b.tensor_f32("w", {3, 2}, {1, 2, 3, 4, 5, 6}).tensor("q", ZARN_TYPE_Q8_0, {32});
    const std::vector<uint8_t> full = b.bytes();
    // The size of the metadata with its padding, which is also where the data section starts. It
    // is the shortest cut that a metadata-only read accepts.
    const size_t meta = b.bytes(true).size();
    // Starts at 1 because an empty source returns null without logging, which would break the
    // check that the log has text.
    for (size_t n = 1; n < full.size(); ++n) {
        SCOPED_TRACE("first " + std::to_string(n) + " bytes");
        std::vector<uint8_t> cut(full.begin(), full.begin() + n);
        // Even a cut inside the padding after the last tensor must fail: "w" takes 24 bytes padded
        // to 32 and "q" 34 padded to 64, and all 96 belong to the data section.
        read_result r = read_bytes(cut, true, true);
        EXPECT_EQ(r.ctx, nullptr);
        EXPECT_FALSE(r.log.empty());
        // metadata-only reading needs nothing after the data offset
        read_result m = read_bytes(cut, true, false);
        // Compares the two conditions as one, so a cut just below the metadata size must fail and
        // a cut exactly at it must succeed without a single byte of data.
        EXPECT_EQ(m.ctx != nullptr, n >= meta);
    }
}

TEST(vorf_reader, reader_checks_data_size_before_allocating) {
    // a claimed data section larger than the source must fail with a line, not take the memory first
    struct data_case { const char * why; int64_t ne0; size_t data_bytes; std::string log; };
    // 8 floats need 32 bytes and only 10 are there. 2^40 floats need 4398046511104 bytes, so a
    // reader that allocated before checking would ask for 4 TiB here.
    const data_case cases[] = {
        { "file cut inside the data section", 8, 10,
          H + "data section of 32 bytes exceeds remaining file size 10 bytes\n" + H + "failed to read tensor data binary blob\n" },
        { "tensor of 4 TiB in a tiny file", int64_t(1) << 40, 0,
          H + "data section of 4398046511104 bytes exceeds remaining file size 0 bytes\n" + H + "failed to read tensor data binary blob\n" },
    };
    for (const data_case & c : cases) {
        SCOPED_TRACE(c.why);
        // The padding completes the metadata, so the zeros after it are all that remains for the
        // data section and the logged remainder equals data_bytes.
        const std::vector<uint8_t> bytes = R().header(3, 1, 0).info("t", {c.ne0}, ZARN_TYPE_F32, 0).pad(32).zeros(c.data_bytes).b;
        read_result full = read_bytes(bytes, true, true);
        EXPECT_EQ(full.ctx, nullptr);
        EXPECT_EQ(full.tctx, nullptr);
        EXPECT_EQ(full.log, c.log);
        // The same bytes are acceptable when the data is not loaded: the size then comes from
        // shape and type alone, and the source is not asked to hold it.
        read_result meta = read_bytes(bytes, true, false);
        ASSERT_NE(meta.ctx, nullptr) << meta.log;
        EXPECT_EQ(vorf_get_tensor_size(meta.ctx, 0), size_t(c.ne0) * 4);
    }
}

TEST(vorf_reader, reader_never_reserves_memory_from_a_count) {
    struct count_case { const char * why; std::vector<uint8_t> bytes; };
    // The claimed pair count, tensor count and string length lie within the ranges the reader
    // accepts, so the range checks let them pass and only the handling of the actual bytes can
    // stop the read.
    const count_case cases[] = {
        { "2^57 pairs claimed", R().header(3, 0, int64_t(1) << 57).kv_u32("a", 1).b },
        { "2^55 tensors claimed", R().header(3, int64_t(1) << 55, 0).info("t", {4}, ZARN_TYPE_F32, 0).b },
        { "2^30 texts claimed", R().header(3, 0, 1).str("a").i32(9).i32(VORF_TYPE_STRING).u64(1u << 30).str("x").b },
        { "2^30 u64 values claimed", R().header(3, 0, 1).str("a").i32(9).i32(VORF_TYPE_UINT64).u64(1u << 30).u64(1).b },
        { "string of 2^30 bytes claimed", R().header(3, 0, 1).u64(1u << 30).text("abc").b },
    };
    for (const count_case & c : cases) {
        SCOPED_TRACE(c.why);
        // The maximum must start from 0 for each case, or a large allocation in one case would be
        // blamed on the ones after it.
        g_max_alloc   = 0;
        g_track_alloc = true;
        // Tracking covers just this call. The source bytes already exist, so what is measured is
        // the reader, the log capture and the small copies in read_bytes.
        read_result r = read_bytes(c.bytes, true, true);
        g_track_alloc = false;
        EXPECT_EQ(r.ctx, nullptr);
        EXPECT_FALSE(r.log.empty());
        // far more than any honest structure for a source of under 100 bytes, far less than the claims
        EXPECT_LT(g_max_alloc, size_t(64 * 1024)) << r.log;
    }
}

// ---------------------------------------------------------------------------------------------
// Reader: accepted edge cases

TEST(vorf_reader, accepts_edge_values) {
    {
        SCOPED_TRACE("version 2 reads like 3 and keeps its number");
        // The number has to survive as 2 even though the layout is read as for version 3, so
        // callers can still tell the two apart.
        read_result r = read_bytes(R().header(2, 0, 1).kv_u32("a", 1).b);
        ASSERT_NE(r.ctx, nullptr) << r.log;
        EXPECT_EQ(vorf_get_version(r.ctx), 2u);
    }
    {
        SCOPED_TRACE("tensor name of 63 bytes");
        // With its terminator the name fills the 64-byte field exactly. One more byte is the "64
        // >= 64" failure among the malformed cases.
        const std::string name(63, 'n');
        read_result r = read_bytes(R().header(3, 1, 0).info(name, {4}, ZARN_TYPE_F32, 0).pad(32).zeros(32).b, true, true);
        ASSERT_NE(r.ctx, nullptr) << r.log;
        EXPECT_STREQ(vorf_get_tensor_name(r.ctx, 0), name.c_str());
        EXPECT_NE(zarn_get_tensor(r.tctx, name.c_str()), nullptr);
    }
    {
        SCOPED_TRACE("bool stored as 2 reads as true and is kept as 1");
        // The byte 2 is neither of the two values a bool may hold in memory. The reader has to
        // turn it into 1, since keeping the raw byte would make comparing or writing the value
        // unreliable.
        read_result r = read_bytes(R().header(3, 0, 1).str("b").i32(VORF_TYPE_BOOL).u8(2).b);
        ASSERT_NE(r.ctx, nullptr) << r.log;
        EXPECT_TRUE(vorf_get_val_bool(r.ctx, 0));
        EXPECT_EQ(*static_cast<const uint8_t *>(vorf_get_val_data(r.ctx, 0)), 1);
    }
    {
        SCOPED_TRACE("empty array");
        read_result r = read_bytes(R().header(3, 0, 1).str("e").i32(9).i32(VORF_TYPE_INT32).u64(0).b);
        ASSERT_NE(r.ctx, nullptr) << r.log;
        // An array reports the array type here whatever it holds, and that stays true with no
        // elements; the element type has a getter of its own.
        EXPECT_EQ(vorf_get_kv_type(r.ctx, 0), VORF_TYPE_ARRAY);
        EXPECT_EQ(vorf_get_arr_n(r.ctx, 0), 0u);
    }
    {
        SCOPED_TRACE("no tensors: data right after the pairs, unpadded");
        // The container is 41 bytes: 24 of header and 17 for the pair. With no tensors the data
        // offset is that unaligned 41, so the alignment of offsets can be relied on only when
        // there is at least one tensor.
        const std::vector<uint8_t> bytes = R().header(3, 0, 1).kv_u32("a", 1).b;
        read_result r = read_bytes(bytes, true, true);
        ASSERT_NE(r.ctx, nullptr) << r.log;
        EXPECT_EQ(vorf_get_data_offset(r.ctx), bytes.size());
        EXPECT_EQ(vorf_get_n_tensors(r.ctx), 0);
    }
    {
        SCOPED_TRACE("alignment 64 moves the data offset");
        // The metadata is 24 bytes of header, 33 for the pair and 33 for the info, 90 in all.
        // Alignment 64 moves the data to 128, while the default of 32 would put it at 96, so the
        // checks can tell which one was used.
        const std::vector<uint8_t> bytes = R().header(3, 1, 1).kv_u32("general.alignment", 64).info("t", {4}, ZARN_TYPE_F32, 0).pad(64).zeros(64).b;
        read_result r = read_bytes(bytes, true, true);
        ASSERT_NE(r.ctx, nullptr) << r.log;
        EXPECT_EQ(vorf_get_alignment(r.ctx), 64u);
        EXPECT_EQ(vorf_get_data_offset(r.ctx) % 64, 0u);
        EXPECT_EQ(vorf_get_data_offset(r.ctx), bytes.size() - 64);
    }
    {
        SCOPED_TRACE("dimension count 0 is a single value; a size of 0 takes no room");
        // The single value takes 4 bytes padded to 32. The empty tensor then starts at 32 and adds
        // nothing, so "next" starts at 32 as well: two tensors may share an offset when one of
        // them is empty.
        const std::vector<uint8_t> bytes = R().header(3, 3, 0)
            .info("one", {}, ZARN_TYPE_F32, 0).info("empty", {4, 0, 3}, ZARN_TYPE_F32, 32).info("next", {4}, ZARN_TYPE_F32, 32)
            .pad(32).zeros(64).b;
        read_result r = read_bytes(bytes, true, true);
        ASSERT_NE(r.ctx, nullptr) << r.log;
        // The size array has four entries whatever the file stored, with 1 in the unused places,
        // which is why four can be read for a tensor with no dimensions.
        const int64_t * ne = vorf_get_tensor_ne(r.ctx, 0);
        EXPECT_EQ(std::vector<int64_t>(ne, ne + 4), std::vector<int64_t>({1, 1, 1, 1}));
        EXPECT_EQ(vorf_get_tensor_size(r.ctx, 1), 0u);
        EXPECT_EQ(vorf_get_tensor_offset(r.ctx, 2), 32u);
    }
}

TEST(vorf_reader, tensors_point_into_one_blob) {
    vorf_builder b;
    b.tensor_f32("a", {3}, {1, 2, 3}).tensor_f32("b", {2, 2}, {4, 5, 6, 7});
    read_result r = read_bytes(b.bytes(), true, true);
    ASSERT_NE(r.ctx, nullptr) << r.log;
    // The loaded data is itself a tensor in the same context, under this fixed name, so code that
    // walks the context meets one more tensor than the file lists.
    const zarn_tensor * blob = zarn_get_tensor(r.tctx, "VORF tensor data binary blob");
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->type, ZARN_TYPE_I8);
    EXPECT_EQ(blob->ne[0], 64); // 12 bytes padded to 32, then 16 padded to 32
    const zarn_tensor * tb = zarn_get_tensor(r.tctx, "b");
    ASSERT_NE(tb, nullptr);
    // "b" has no memory of its own but points 32 bytes into the blob, just past the padded 12
    // bytes of "a", so both become invalid together when the context is freed.
    EXPECT_EQ(static_cast<const char *>(tb->data), static_cast<const char *>(blob->data) + 32);
    EXPECT_EQ(static_cast<const float *>(tb->data)[3], 7.0f);
    EXPECT_EQ(tb->ne[1], 2);

    // metadata only: descriptors without data and no blob
    read_result m = read_bytes(b.bytes(), true, false);
    ASSERT_NE(m.ctx, nullptr);
    EXPECT_EQ(zarn_get_tensor(m.tctx, "VORF tensor data binary blob"), nullptr);
    ASSERT_NE(zarn_get_tensor(m.tctx, "a"), nullptr);
    // The descriptor exists and can be used for its shape, but a caller has to supply memory
    // before touching the values.
    EXPECT_EQ(zarn_get_tensor(m.tctx, "a")->data, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Reader: sources

struct chunk_source {
    // Only borrowed: the vector must outlive each read made through this source.
    const std::vector<uint8_t> * bytes;
    size_t fail_at = SIZE_MAX; // calls at or past this position return short
    size_t max_len = 0;        // the largest length asked for
};

size_t chunk_read(void * ud, void * dst, uint64_t pos, size_t len) {
    chunk_source * s = static_cast<chunk_source *>(ud);
    // Recorded before the range checks, so a request that is then refused or cut short still
    // counts.
    s->max_len = std::max(s->max_len, len);
    if (pos + len > s->fail_at) {
        // Hands over the bytes before the failure point and no more. With fail_at 40, a request
        // for 4 bytes at 38 returns 2, and a request starting at 40 returns 0.
        const size_t n = pos < s->fail_at ? s->fail_at - pos : 0;
        memcpy(dst, s->bytes->data() + pos, n);
        return n;
    }
    // The length is compared with what is left instead of adding it to the position, so a very
    // large position cannot wrap around and pass.
    if (pos > s->bytes->size() || len > s->bytes->size() - pos) {
        return 0;
    }
    memcpy(dst, s->bytes->data() + pos, len);
    return len;
}

// Fills a container with scalars, a text array that includes an empty text, a float array and two
// tensors. Other tests rely on its exact contents, such as element 5 of the first tensor, so a
// change here reaches them.
void fill_sample(vorf_builder & b) {
    b.set_str("general.architecture", "vomba").set_u32("vomba.block_count", 2).set_f32("eps", 1e-5f);
    b.set_arr_str("tokenizer.tokens", {"<s>", "</s>", "hello", ""});
    b.set_arr<float>("tokenizer.scores", VORF_TYPE_FLOAT32, {0.5f, -1.0f, 2.0f, 0.0f});
    std::vector<float> w(24);
    for (size_t i = 0; i < w.size(); ++i) {
        // Steps of a quarter are exact in a float, so element 5 is exactly 1.25 and can be
        // compared without a tolerance.
        w[i] = float(i) * 0.25f;
    }
    b.tensor_f32("token_embd.weight", {6, 4}, w);
    // A Q8_0 block packs 32 elements into 34 bytes, so two rows of 32 need 68 bytes. They are raw
    // bytes, not meaningful weights, since they are only copied and compared.
    std::vector<uint8_t> q(34 * 2);
    for (size_t i = 0; i < q.size(); ++i) {
        q[i] = uint8_t(i * 7);
    }
    b.tensor("blk.0.attn_q.weight", ZARN_TYPE_Q8_0, {32, 2}, q);
}

TEST(vorf_reader, callback_in_chunks_of_one_byte_equals_reading_whole) {
    vorf_builder b;
    fill_sample(b);
    const std::vector<uint8_t> bytes = b.bytes();
    read_result whole = read_bytes(bytes, true, true);
    ASSERT_NE(whole.ctx, nullptr) << whole.log;

    // Chunks of 1 byte split each number and text, and 5 falls across field boundaries. The value
    // 0 sets no limit, so no largest request is expected for it.
    for (size_t chunk : {size_t(1), size_t(5), size_t(0)}) {
        SCOPED_TRACE("max chunk " + std::to_string(chunk));
        chunk_source src = { &bytes };
        zarn_context * tctx = nullptr;
        vorf_init_params p = { false, &tctx };
        vorf_context * ctx = vorf_init_from_callback(chunk_read, &src, chunk, bytes.size(), p);
        ASSERT_NE(ctx, nullptr);
        if (chunk != 0) {
            // Equality shows two things: no request went over the limit, and the reader did ask
            // for full chunks.
            EXPECT_EQ(src.max_len, chunk);
        }
        // The rewritten metadata covers pairs and tensor infos but no data, so the tensor bytes
        // are compared separately below.
        EXPECT_EQ(meta_of(ctx), meta_of(whole.ctx));
        EXPECT_EQ(vorf_get_data_offset(ctx), vorf_get_data_offset(whole.ctx));
        for (const char * name : {"token_embd.weight", "blk.0.attn_q.weight"}) {
            const zarn_tensor * a = zarn_get_tensor(whole.tctx, name);
            const zarn_tensor * c = zarn_get_tensor(tctx, name);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(memcmp(a->data, c->data, zarn_nbytes(a)), 0) << name;
        }
        // These contexts come straight from the reader, not wrapped in a read_result, so each
        // round has to free them itself.
        vorf_free(ctx);
        zarn_free(tctx);
    }
}

TEST(vorf_reader, source_that_fails_midway_ends_the_read) {
    vorf_builder b;
    fill_sample(b);
    const std::vector<uint8_t> bytes = b.bytes();
    const size_t meta = b.bytes(true).size();
    struct fail_case { const char * why; size_t fail_at; std::string log; };
    // Position 40 lies inside the first key: the header takes 24 bytes and the key's length 8, so
    // only 8 of the key's 20 bytes arrive. Position meta + 8 is 8 bytes into the data section.
    const fail_case cases[] = {
        { "inside the pairs", 40, KV },
        { "inside the data section", meta + 8, H + "failed to read tensor data binary blob\n" },
    };
    for (const fail_case & c : cases) {
        SCOPED_TRACE(c.why);
        chunk_source src = { &bytes, c.fail_at };
        zarn_context * tctx = nullptr;
        vorf_init_params p = { false, &tctx };
        log_capture cap;
        // The source claims its full size, so the check of the remaining size passes and only the
        // short read can reveal the failure. That is why no "exceeds remaining file size" line is
        // expected.
        vorf_context * ctx = vorf_init_from_callback(chunk_read, &src, 1, bytes.size(), p);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(tctx, nullptr);
        EXPECT_EQ(cap.text, c.log);
    }
}

// These calls are refused before anything is parsed. The capture spans them all, so one empty log
// at the end proves that none of them wrote a line.
TEST(vorf_reader, null_and_empty_sources_give_null_silently) {
    log_capture cap;
    vorf_init_params p = { true, nullptr };
    const uint8_t byte = 0;
    // The pointer is valid here and only the size is 0; the next call has it the other way round,
    // so each condition is tested alone.
    EXPECT_EQ(vorf_init_from_buffer(&byte, 0, p), nullptr);
    EXPECT_EQ(vorf_init_from_buffer(nullptr, 10, p), nullptr);
    EXPECT_EQ(vorf_init_from_callback(nullptr, nullptr, 0, 10, p), nullptr);
    EXPECT_EQ(vorf_init_from_file_ptr(nullptr, p), nullptr);
    EXPECT_EQ(cap.text, "");
}

TEST(vorf_reader, missing_file_names_the_path_and_reason) {
    // The folder is created by temp_path, so the open can fail only because of the missing file,
    // and the reason in the message is fixed.
    const std::string path = temp_path("does-not-exist.vorf");
    log_capture cap;
    vorf_init_params p = { true, nullptr };
    EXPECT_EQ(vorf_init_from_file(path.c_str(), p), nullptr);
    EXPECT_EQ(cap.text, "vorf_init_from_file: failed to open VORF file '" + path + "' (No such file or directory)\n");
}

TEST(vorf_reader, file_opened_at_an_offset_reports_absolute_positions) {
    vorf_builder b;
    fill_sample(b);
    const std::vector<uint8_t> container = b.bytes();
    const size_t meta = b.bytes(true).size();

    struct offset_case { const char * why; size_t prefix; };
    // With 64 bytes in front, positions in the file and in the container agree modulo 32, so the
    // container's own padding ends at the aligned offset. With 100 they differ by 4, and the
    // offset the reader aligns in the file is not where the container put its data.
    const offset_case cases[] = {
        { "prefix a multiple of the alignment: the data lines up", 64 },
        { "prefix off the alignment: the data offset is aligned absolutely", 100 },
    };
    for (const offset_case & c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = temp_path("offset.bin");
        {
            // The filler differs from the magic, so a reader that went back to the start of the
            // file would fail at once.
            std::vector<uint8_t> all(c.prefix, 0xAB);
            all.insert(all.end(), container.begin(), container.end());
            // The stream is a temporary that is flushed and closed at the end of this statement,
            // before the file is opened again below.
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(all.data()), std::streamsize(all.size()));
        }
        FILE * f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // The reader takes the current position as the start of the container, so the seek has to
        // come first.
        ASSERT_EQ(fseek(f, long(c.prefix), SEEK_SET), 0);
        zarn_context * tctx = nullptr;
        // Off the alignment only the metadata is read, because the data would be taken from the
        // wrong place. The flag is therefore true for 100 and false for 64.
        vorf_init_params p = { c.prefix % 32 != 0, &tctx };
        log_capture cap;
        vorf_context * ctx = vorf_init_from_file_ptr(f, p);
        // The file stays the caller's to close. It can be closed before the tensor is checked,
        // because the values were already copied into the tensor context.
        fclose(f);
        ASSERT_NE(ctx, nullptr) << cap.text;
        const size_t off = vorf_get_data_offset(ctx);
        EXPECT_EQ(off % 32, 0u);
        if (c.prefix % 32 == 0) {
            EXPECT_EQ(off, c.prefix + meta);
            const zarn_tensor * t = zarn_get_tensor(tctx, "token_embd.weight");
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(static_cast<const float *>(t->data)[5], 1.25f);
        } else {
            EXPECT_GT(off, c.prefix);
            // The infos end at or before the container's padded metadata, and aligning a position
            // up to 32 adds at most 31, which gives this upper bound.
            EXPECT_LE(off, c.prefix + meta + 31);
        }
        vorf_free(ctx);
        zarn_free(tctx);
    }
}

// ---------------------------------------------------------------------------------------------
// Context

TEST(vorf_context, keys_find_replace_and_remove) {
    vorf_context * ctx = vorf_init_empty();
    EXPECT_EQ(vorf_get_version(ctx), 3u);
    EXPECT_EQ(vorf_get_alignment(ctx), 32u);
    EXPECT_EQ(vorf_get_data_offset(ctx), 0u);
    vorf_set_val_u32(ctx, "a", 1);
    vorf_set_val_str(ctx, "b", "text");
    vorf_set_val_i8(ctx, "c", -3);
    // A missing key is an ordinary answer of -1 from both calls, and removing one changes nothing.
    // An index out of range ends the process instead, so a lookup result has to be checked before
    // it is used.
    EXPECT_EQ(vorf_find_key(ctx, "missing"), -1);
    EXPECT_EQ(vorf_remove_key(ctx, "missing"), -1);
    EXPECT_EQ(vorf_get_n_kv(ctx), 3);

    // setting an existing key keeps the count, takes the new type and moves the pair to the end
    vorf_set_val_f64(ctx, "a", 2.5);
    EXPECT_EQ(vorf_get_n_kv(ctx), 3);
    // The order is now b, c, a, so indexes taken before a set may point at a different pair
    // afterwards.
    EXPECT_EQ(vorf_find_key(ctx, "a"), 2);
    EXPECT_EQ(vorf_get_kv_type(ctx, 2), VORF_TYPE_FLOAT64);
    EXPECT_EQ(vorf_get_val_f64(ctx, 2), 2.5);

    EXPECT_EQ(vorf_get_arr_n(ctx, vorf_find_key(ctx, "b")), 1u); // a scalar text counts one
    // Returns the index the pair had. The later pairs move down by one, so "c" goes from 1 to 0.
    EXPECT_EQ(vorf_remove_key(ctx, "b"), 0);
    EXPECT_EQ(vorf_get_n_kv(ctx), 2);
    EXPECT_STREQ(vorf_get_key(ctx, 0), "c");
    EXPECT_EQ(vorf_get_val_i8(ctx, 0), -3);
    vorf_free(ctx);
}

TEST(vorf_context, type_tables) {
    EXPECT_STREQ(vorf_type_name(VORF_TYPE_ARRAY), "arr");
    EXPECT_STREQ(vorf_type_name(VORF_TYPE_FLOAT64), "f64");
    // An unknown type gives null instead of ending the process, so the name must be checked before
    // it is printed.
    EXPECT_EQ(vorf_type_name(vorf_type(13)), nullptr);
    // A text has no fixed size, so 0 stands for that. Multiplying a count by this size works only
    // for the other types, which is why the round-trip test below treats texts apart.
    EXPECT_EQ(vorf_type_size(VORF_TYPE_STRING), 0u);
    EXPECT_EQ(vorf_type_size(VORF_TYPE_UINT16), 2u);
}

TEST(vorf_context, scalar_getter_accepts_an_array_of_one) {
    vorf_context * ctx = vorf_init_empty();
    const uint32_t one[1] = { 9 };
    vorf_set_arr_data(ctx, "one", VORF_TYPE_UINT32, one, 1);
    // The value getters ask for exactly one element of the right type, not for a scalar. The same
    // call on two values ends the process, as the misuse test shows.
    EXPECT_EQ(vorf_get_val_u32(ctx, 0), 9u);
    EXPECT_EQ(vorf_get_arr_type(ctx, 0), VORF_TYPE_UINT32);
    vorf_free(ctx);
}

TEST(vorf_context, misuse_ends_the_process_with_its_message) {
    struct misuse_case { const char * why; std::function<void(vorf_context *)> fn; std::string message; };
    // The messages have # where the source position stands, so they do not depend on line numbers
    // in the library. In the alignment case 48 is refused because 48 & 47 is 32, and only a power
    // of two gives 0 there.
    const misuse_case cases[] = {
        { "u32 getter on an i32", [](vorf_context * c) { vorf_set_val_i32(c, "k", 1); vorf_get_val_u32(c, 0); },
          "zarn/src/vorf:#: ZARN_ASSERT(type_to_vorf_type<T>::value == type) failed" },
        { "scalar getter on two values", [](vorf_context * c) { const uint32_t v[2] = {1, 2}; vorf_set_arr_data(c, "k", VORF_TYPE_UINT32, v, 2); vorf_get_val_u32(c, 0); },
          "zarn/src/vorf:#: ZARN_ASSERT(ctx->kv[key_id].get_ne() == 1) failed" },
        { "array type of a scalar", [](vorf_context * c) { vorf_set_val_i32(c, "k", 1); vorf_get_arr_type(c, 0); },
          "zarn/src/vorf:#: ZARN_ASSERT(ctx->kv[key_id].is_array) failed" },
        { "key id out of range", [](vorf_context * c) { vorf_get_key(c, 0); },
          "zarn/src/vorf:#: ZARN_ASSERT(key_id >= 0 && key_id < vorf_get_n_kv(ctx)) failed" },
        { "tensor id out of range", [](vorf_context * c) { vorf_get_tensor_offset(c, -1); },
          "zarn/src/vorf:#: ZARN_ASSERT(tensor_id >= 0 && tensor_id < vorf_get_n_tensors(ctx)) failed" },
        { "alignment as a text", [](vorf_context * c) { vorf_set_val_str(c, "general.alignment", "32"); },
          "zarn/src/vorf:#: general.alignment must be type u32" },
        { "alignment 48", [](vorf_context * c) { vorf_set_val_u32(c, "general.alignment", 48); },
          "zarn/src/vorf:#: ZARN_ASSERT(value > 0 && (value & (value - 1)) == 0 && \"general.alignment must be a power of 2\") failed" },
        { "tensor added twice", [](vorf_context * c) { zarn_tensor t{}; t.type = ZARN_TYPE_F32; t.ne[0] = t.ne[1] = t.ne[2] = t.ne[3] = 1; strcpy(t.name, "w"); vorf_add_tensor(c, &t); vorf_add_tensor(c, &t); },
          "zarn/src/vorf:#: duplicate tensor name: w" },
        { "type of a missing tensor", [](vorf_context * c) { vorf_set_tensor_type(c, "nope", ZARN_TYPE_F16); },
          "zarn/src/vorf:#: tensor not found: nope" },
    };
    for (const misuse_case & c : cases) {
        SCOPED_TRACE(c.why);
        // Each misuse ends its process, so it runs in a child and the test itself goes on. Nothing
        // frees the context, which goes away with the child.
        abort_result r = run_in_child([&] {
            vorf_context * ctx = vorf_init_empty();
            c.fn(ctx);
        });
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(strip_line(r.message), c.message);
    }
}

TEST(vorf_context, offsets_follow_padded_sizes) {
    vorf_builder b;
    // With 32-byte alignment the 100 bytes of "a" take 128 and the 40 of "b" take 64, which puts
    // "b" at 128 and "c" at 192.
    b.tensor("a", ZARN_TYPE_I32, {25}).tensor("b", ZARN_TYPE_I8, {40}).tensor("c", ZARN_TYPE_I8, {7});
    vorf_context * ctx = b.ctx();
    EXPECT_EQ(vorf_get_tensor_offset(ctx, 0), 0u);
    EXPECT_EQ(vorf_get_tensor_offset(ctx, 1), 128u);
    EXPECT_EQ(vorf_get_tensor_offset(ctx, 2), 192u);
    // a smaller first tensor moves the others down; it keeps its own offset
    vorf_set_tensor_type(ctx, "a", ZARN_TYPE_F16);
    // 25 elements of 2 bytes are 50, padded to 64. "b" moves to 64 and "c" to 64 + 64 = 128, so
    // offsets read before a type change must be read again.
    EXPECT_EQ(vorf_get_tensor_size(ctx, 0), 50u);
    EXPECT_EQ(vorf_get_tensor_offset(ctx, 0), 0u);
    EXPECT_EQ(vorf_get_tensor_offset(ctx, 1), 64u);
    EXPECT_EQ(vorf_get_tensor_offset(ctx, 2), 128u);
    EXPECT_EQ(vorf_get_tensor_type(ctx, 0), ZARN_TYPE_F16);
}

TEST(vorf_context, alignment_key_set_after_tensors_still_reads_back) {
    // the stored key is what a reader applies, so offsets and padding follow it
    vorf_builder b;
    // Both tensors are added while the alignment is still 32, which places "b" at 32. Setting the
    // key afterwards has to move it to 64.
    b.tensor_f32("a", {3}, {1, 2, 3}).tensor_f32("b", {1}, {4});
    b.set_u32("general.alignment", 64);
    EXPECT_EQ(vorf_get_alignment(b.ctx()), 32u); // still the alignment the context was made with
    EXPECT_EQ(vorf_get_tensor_offset(b.ctx(), 1), 64u);
    read_result r = read_bytes(b.bytes(), true, true);
    ASSERT_NE(r.ctx, nullptr) << r.log;
    EXPECT_EQ(vorf_get_alignment(r.ctx), 64u);
    EXPECT_EQ(vorf_get_tensor_offset(r.ctx, 1), 64u);
    // Proves that the writer padded the data with the same alignment the reader applies; otherwise
    // "b" would be read from the padding after "a".
    EXPECT_EQ(static_cast<const float *>(zarn_get_tensor(r.tctx, "b")->data)[0], 4.0f);

    // Without the key a reader falls back to 32, so the offsets have to go back as well for the
    // file to read again.
    vorf_remove_key(b.ctx(), "general.alignment");
    EXPECT_EQ(vorf_get_tensor_offset(b.ctx(), 1), 32u);
    read_result r2 = read_bytes(b.bytes(), true, true);
    ASSERT_NE(r2.ctx, nullptr) << r2.log;
}

TEST(vorf_context, set_kv_copies_every_pair_in_order) {
    vorf_builder src;
    src.set_str("general.name", "x").set_arr_str("texts", {"a", "b", "c"}).set_u32("general.alignment", 64);
    src.set_arr<int16_t>("shorts", VORF_TYPE_INT16, {-1, 2});
    read_result r = read_bytes(src.bytes());
    ASSERT_NE(r.ctx, nullptr) << r.log;

    vorf_context * dst = vorf_init_empty();
    // Has a different type from the source's pair on purpose, so the copy must replace the type as
    // well as the value.
    vorf_set_val_u8(dst, "general.name", 1); // replaced, moves to the source's place
    vorf_set_val_u8(dst, "keep", 2);
    vorf_set_kv(dst, r.ctx);
    // "general.name" is taken out and added again, leaving "keep" first and the four source pairs
    // after it in their own order: 1 + 4 = 5.
    ASSERT_EQ(vorf_get_n_kv(dst), 5);
    EXPECT_STREQ(vorf_get_key(dst, 0), "keep");
    EXPECT_STREQ(vorf_get_val_str(dst, 1), "x");
    EXPECT_EQ(vorf_get_arr_n(dst, 2), 3u);
    EXPECT_STREQ(vorf_get_arr_str(dst, 2, 2), "c");
    EXPECT_EQ(vorf_get_val_u32(dst, 3), 64u);
    EXPECT_EQ(static_cast<const int16_t *>(vorf_get_arr_data(dst, 4))[0], -1);
    vorf_free(dst);
}

TEST(vorf_context, set_kv_of_a_read_file_never_aborts) {
    // the reader accepts the alignment as an array of one u32, which the array setter refuses
    read_result r = read_bytes(R().header(3, 0, 2).str("general.alignment").i32(9).i32(VORF_TYPE_UINT32).u64(1).u32(64)
                                   .kv_u32(std::string("k\0tail", 6), 3).b);
    ASSERT_NE(r.ctx, nullptr) << r.log;
    vorf_context * dst = vorf_init_empty();
    vorf_set_kv(dst, r.ctx); // before the fix this ended the process
    // Both pairs must arrive. The scalar getter below works whether the alignment was stored as an
    // array of one or as a plain value.
    EXPECT_EQ(vorf_get_n_kv(dst), 2);
    EXPECT_EQ(vorf_get_val_u32(dst, vorf_find_key(dst, "general.alignment")), 64u);
    // The key was stored as "k", a zero byte and "tail", but it is found by the part before the
    // zero byte, in line with how the reader treats such keys as duplicates.
    EXPECT_EQ(vorf_get_val_u32(dst, vorf_find_key(dst, "k")), 3u);
    vorf_free(dst);
}

TEST(vorf_context, tensor_renamed_in_place_is_found_by_its_new_name) {
    vorf_builder b;
    b.tensor_f32("old.weight", {2});
    // The returned pointer leads into the context's own storage and may be written. The new name
    // has to fit in ZARN_MAX_NAME bytes with its terminator, which the snprintf below ensures.
    char * name = vorf_get_tensor_name(b.ctx(), 0);
    snprintf(name, ZARN_MAX_NAME, "%s", "new.weight");
    // Lookup has to go by the names as they are now; an index built when the tensor was added
    // would still answer to the old one.
    EXPECT_EQ(vorf_find_tensor(b.ctx(), "new.weight"), 0);
    EXPECT_EQ(vorf_find_tensor(b.ctx(), "old.weight"), -1);
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(vorf_writer, empty_context_writes_32_bytes) {
    vorf_context * ctx = vorf_init_empty();
    // The 24 bytes of header are padded with 8 zeros to 32, so even a container without content
    // has aligned metadata.
    const std::vector<uint8_t> expected = R().header(3, 0, 0).zeros(8).b;
    EXPECT_EQ(vorf_get_meta_size(ctx), 32u);
    std::vector<int8_t> buf;
    ASSERT_TRUE(vorf_write_to_buf(ctx, buf, false));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.end()), expected);
    // The caller provides the memory here, and it must hold at least the reported metadata size,
    // because the next call is given no length to check against.
    std::vector<uint8_t> meta(vorf_get_meta_size(ctx));
    vorf_get_meta_data(ctx, meta.data());
    EXPECT_EQ(meta, expected);

    const std::string path = temp_path("empty.vorf");
    ASSERT_TRUE(vorf_write_to_file(ctx, path.c_str(), false));
    EXPECT_EQ(file_bytes(path), expected);
    vorf_free(ctx);
}

TEST(vorf_writer, encodes_pairs_and_infos_byte_for_byte) {
    // header(3, n_tensors, 1) then exactly these bytes, before the final padding
    struct enc_case { const char * why; std::function<void(vorf_builder &)> fill; std::vector<uint8_t> body; };
    // The expected bytes spell out the type numbers and, for the u32 value, each byte in turn: 5,
    // 0, 0, 0. Changed constants or byte order would break existing files even if writer and
    // reader still agreed with each other, and this is where it shows.
    const enc_case cases[] = {
        { "scalar u32", [](vorf_builder & b) { b.set_u32("a", 5); },
          R().u64(1).text("a").i32(4).u8(5).u8(0).u8(0).u8(0).b },
        { "array of two texts", [](vorf_builder & b) { b.set_arr_str("s", {"xy", "z"}); },
          R().str("s").i32(9).i32(8).u64(2).str("xy").str("z").b },
        { "bool true", [](vorf_builder & b) { b.set_bool("t", true); }, R().str("t").i32(7).u8(1).b },
    };
    for (const enc_case & c : cases) {
        SCOPED_TRACE(c.why);
        vorf_builder b;
        c.fill(b);
        std::vector<uint8_t> expected = R().header(3, 0, 1).b;
        expected.insert(expected.end(), c.body.begin(), c.body.end());
        // The first case has 24 + 17 = 41 bytes and is padded to 64. The padding belongs to the
        // metadata even when no tensor follows.
        while (expected.size() % 32 != 0) {
            expected.push_back(0);
        }
        EXPECT_EQ(b.bytes(), expected);
    }
}

TEST(vorf_writer, writer_keeps_dimensions_up_to_the_last_that_is_not_1) {
    struct dims_case { const char * why; std::vector<int64_t> ne; std::vector<int64_t> written; };
    // Trailing ones are dropped but at least one size is kept, so {1, 1, 1, 1} becomes {1}. A
    // trailing 0 is not a 1, so {4, 1, 0} keeps all three; dropping it would turn an empty tensor
    // into one with 4 elements.
    const dims_case cases[] = {
        { "trailing empty dimension", {4, 1, 0}, {4, 1, 0} },
        { "a row", {4096, 1, 1, 1}, {4096} },
        { "one value", {1, 1, 1, 1}, {1} },
        { "empty row", {0}, {0} },
        { "inner 1 kept", {2, 1, 3}, {2, 1, 3} },
    };
    for (const dims_case & c : cases) {
        SCOPED_TRACE(c.why);
        vorf_builder b;
        b.tensor("t", ZARN_TYPE_F32, c.ne);
        std::vector<uint8_t> expected = R().header(3, 1, 0).info("t", c.written, ZARN_TYPE_F32, 0).pad(32).b;
        const std::vector<uint8_t> meta = b.bytes(true);
        EXPECT_EQ(meta, expected);

        read_result r = read_bytes(b.bytes(), true, true);
        ASSERT_NE(r.ctx, nullptr) << r.log;
        std::vector<int64_t> ne4 = c.ne;
        // The reader fills the missing sizes with 1, so dropping trailing ones loses nothing and
        // the expected shape is filled up the same way.
        ne4.resize(4, 1);
        const int64_t * got = vorf_get_tensor_ne(r.ctx, 0);
        EXPECT_EQ(std::vector<int64_t>(got, got + 4), ne4);
    }
}

TEST(vorf_writer, pads_tensor_data_and_stops_after_metadata_when_asked) {
    vorf_builder b;
    b.tensor_f32("t", {3}, {1, 2, 3});
    const std::vector<uint8_t> meta = b.bytes(true);
    const std::vector<uint8_t> full = b.bytes();
    EXPECT_EQ(meta.size() % 32, 0u);
    EXPECT_EQ(vorf_get_meta_size(b.ctx()), meta.size());
    ASSERT_EQ(full.size(), meta.size() + 32); // 12 bytes of data, 20 of padding
    // The metadata must be the same whether or not data follows, because its size is also the
    // position where the data starts.
    EXPECT_TRUE(std::equal(meta.begin(), meta.end(), full.begin()));
    float v[3];
    // Copied instead of cast, since the bytes come from a plain byte vector and are read here as
    // floats.
    memcpy(v, full.data() + meta.size(), sizeof(v));
    EXPECT_EQ(v[2], 3.0f);
    EXPECT_EQ(std::vector<uint8_t>(full.end() - 20, full.end()), std::vector<uint8_t>(20, 0));

    // metadata of a context whose infos carry no data, such as one just read
    read_result r = read_bytes(full);
    ASSERT_NE(r.ctx, nullptr);
    // Writing metadata must not touch the tensor data, which this context does not have, and must
    // give back the same bytes it was read from.
    const std::vector<int8_t> again = meta_of(r.ctx);
    EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.end()), meta);
}

TEST(vorf_writer, round_trip_of_every_value_type_and_several_tensor_types) {
    vorf_builder b;
    // The values lie where a wrong width or sign would change them: 200 does not fit in an i8,
    // 60000 in an i16, 4000000000 in an i32, nor 18000000000000000000 in an i64.
    b.set_u8("u8", 200).set_i8("i8", -100).set_u16("u16", 60000).set_i16("i16", -30000)
     .set_u32("u32", 4000000000u).set_i32("i32", -2000000000).set_f32("f32", 1.5f).set_bool("bool", true)
     .set_str("str", "h\xc3\xa9llo").set_u64("u64", 18000000000000000000ull).set_i64("i64", -9000000000000000000ll)
     .set_f64("f64", -0.125);
    b.set_arr<uint8_t>("a.u8", VORF_TYPE_UINT8, {1, 2, 255})
     .set_arr<int32_t>("a.i32", VORF_TYPE_INT32, {-1, 0, 7})
     .set_arr<double>("a.f64", VORF_TYPE_FLOAT64, {0.5, 1e300})
     .set_arr<uint8_t>("a.bool", VORF_TYPE_BOOL, {1, 0, 1})
     .set_arr_str("a.str", {"one", "", "three"});
    b.set_u32("general.alignment", 64);

    // The buffers match the tensors below: 4 * 2 elements of 2 bytes, two Q4_K blocks of 144 bytes
    // for 256 elements each, and 3 elements of 4 bytes. The fill patterns differ, so swapped
    // tensors would be noticed.
    std::vector<uint8_t> f16(2 * 8), q4k(144 * 2), i32(4 * 3);
    for (size_t i = 0; i < f16.size(); ++i) f16[i] = uint8_t(i + 1);
    for (size_t i = 0; i < q4k.size(); ++i) q4k[i] = uint8_t(i * 31);
    for (size_t i = 0; i < i32.size(); ++i) i32[i] = uint8_t(200 - i);
    b.tensor_f32("f32", {2, 3}, {1, 2, 3, 4, 5, 6});
    b.tensor("f16", ZARN_TYPE_F16, {4, 2}, f16);
    b.tensor("q4_K", ZARN_TYPE_Q4_K, {256, 2}, q4k);
    b.tensor("i32", ZARN_TYPE_I32, {3}, i32);
    // With alignment 64 the five tensors start at 0, 64, 128, 448 and 512: the two Q4_K rows take
    // 288 bytes padded to 320, and this empty tensor adds nothing after the last one.
    b.tensor("empty", ZARN_TYPE_F32, {4, 1, 0});

    const std::string path = temp_path("round-trip.vorf");
    ASSERT_TRUE(b.write(path));
    // The file writer and the memory writer must agree byte for byte, so the in-memory bytes can
    // serve as the reference for the tensor data further down.
    EXPECT_EQ(file_bytes(path), b.bytes());

    zarn_context * tctx = nullptr;
    vorf_init_params p = { false, &tctx };
    vorf_context * ctx = vorf_init_from_file(path.c_str(), p);
    ASSERT_NE(ctx, nullptr);
    const vorf_context * src = b.ctx();

    ASSERT_EQ(vorf_get_n_kv(ctx), vorf_get_n_kv(src));
    for (int64_t i = 0; i < vorf_get_n_kv(src); ++i) {
        SCOPED_TRACE(vorf_get_key(src, i));
        EXPECT_STREQ(vorf_get_key(ctx, i), vorf_get_key(src, i));
        ASSERT_EQ(vorf_get_kv_type(ctx, i), vorf_get_kv_type(src, i));
        const bool is_arr = vorf_get_kv_type(src, i) == VORF_TYPE_ARRAY;
        // For an array the outer type only says that it is one, so the comparison needs the
        // element type; for a scalar the pair's own type serves.
        const vorf_type t = is_arr ? vorf_get_arr_type(src, i) : vorf_get_kv_type(src, i);
        ASSERT_EQ(vorf_get_arr_n(ctx, i), vorf_get_arr_n(src, i));
        if (t == VORF_TYPE_STRING) {
            // A scalar text counts as one element, so the same loop covers single texts and
            // arrays.
            for (size_t j = 0; j < vorf_get_arr_n(src, i); ++j) {
                EXPECT_STREQ(vorf_get_arr_str(ctx, i, j), vorf_get_arr_str(src, i, j));
            }
        } else {
            EXPECT_EQ(memcmp(vorf_get_arr_data(ctx, i), vorf_get_arr_data(src, i), vorf_get_arr_n(src, i) * vorf_type_size(t)), 0);
        }
    }
    EXPECT_EQ(vorf_get_val_f32(ctx, vorf_find_key(ctx, "f32")), 1.5f);
    EXPECT_STREQ(vorf_get_val_str(ctx, vorf_find_key(ctx, "str")), "h\xc3\xa9llo");
    EXPECT_EQ(vorf_get_val_i64(ctx, vorf_find_key(ctx, "i64")), -9000000000000000000ll);
    EXPECT_EQ(vorf_get_alignment(ctx), 64u);
    EXPECT_EQ(vorf_get_version(ctx), 3u);

    ASSERT_EQ(vorf_get_n_tensors(ctx), vorf_get_n_tensors(src));
    for (int64_t i = 0; i < vorf_get_n_tensors(src); ++i) {
        SCOPED_TRACE(vorf_get_tensor_name(src, i));
        EXPECT_STREQ(vorf_get_tensor_name(ctx, i), vorf_get_tensor_name(src, i));
        EXPECT_EQ(vorf_get_tensor_type(ctx, i), vorf_get_tensor_type(src, i));
        EXPECT_EQ(vorf_get_tensor_offset(ctx, i), vorf_get_tensor_offset(src, i));
        const int64_t * a = vorf_get_tensor_ne(ctx, i);
        const int64_t * e = vorf_get_tensor_ne(src, i);
        EXPECT_EQ(std::vector<int64_t>(a, a + 4), std::vector<int64_t>(e, e + 4));
        const size_t n = vorf_get_tensor_size(src, i);
        ASSERT_EQ(vorf_get_tensor_size(ctx, i), n);
        const zarn_tensor * t = zarn_get_tensor(tctx, vorf_get_tensor_name(src, i));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->type, vorf_get_tensor_type(src, i));
        // The empty tensor has no bytes to compare, so its data pointer is left alone.
        if (n > 0) {
            const std::vector<uint8_t> bytes = b.bytes();
            const size_t meta = b.bytes(true).size();
            // The expected bytes are found the way a reader would find them: the start of the data
            // section plus the tensor's offset.
            EXPECT_EQ(memcmp(t->data, bytes.data() + meta + vorf_get_tensor_offset(src, i), n), 0);
        }
    }
    vorf_free(ctx);
    zarn_free(tctx);
}

TEST(vorf_writer, data_comes_from_the_backend_buffer_or_the_memory_set_later) {
    // The context has room for descriptors only; the tensor's memory comes from the backend buffer
    // allocated below.
    zarn_init_params ip = { 2 * zarn_tensor_overhead(), nullptr, true };
    zarn_context * tctx = zarn_init(ip);
    zarn_tensor * t = zarn_new_tensor_2d(tctx, ZARN_TYPE_F32, 2, 2);
    zarn_set_name(t, "w");
    zarn_backend_buffer_t buffer = zarn_backend_alloc_ctx_tensors_from_buft(tctx, zarn_backend_cpu_buffer_type());
    ASSERT_NE(buffer, nullptr);
    const float in_buffer[4] = { 1, 2, 3, 4 };
    zarn_backend_tensor_set(t, in_buffer, 0, sizeof(in_buffer));
    const float elsewhere[4] = { 9, 8, 7, 6 };

    struct source_case { const char * why; bool set_data; const float * expected; };
    // The same tensor is added in both cases and only the second sets host memory afterwards. The
    // two arrays share no value at the same place, so the result tells which source was written.
    const source_case cases[] = {
        { "descriptor in a backend buffer", false, in_buffer },
        // a host address handed to the buffer's get would be read as the buffer's own
        { "host memory set after adding", true, elsewhere },
    };
    for (const source_case & c : cases) {
        SCOPED_TRACE(c.why);
        vorf_context * ctx = vorf_init_empty();
        vorf_add_tensor(ctx, t);
        if (c.set_data) {
            // The memory is attached by name, so the tensor has to be added first. Only the
            // pointer's contents at the time of writing matter to this test, and the array
            // outlives the write.
            vorf_set_tensor_data(ctx, "w", elsewhere);
        }
        std::vector<int8_t> out;
        ASSERT_TRUE(vorf_write_to_buf(ctx, out, false));
        read_result r = read_bytes(std::vector<uint8_t>(out.begin(), out.end()), true, true);
        ASSERT_NE(r.ctx, nullptr) << r.log;
        const float * got = static_cast<const float *>(zarn_get_tensor(r.tctx, "w")->data);
        EXPECT_EQ(std::vector<float>(got, got + 4), std::vector<float>(c.expected, c.expected + 4));
        vorf_free(ctx);
    }
    // The buffer and context are released after both cases, since each case adds the same tensor
    // to a new container context.
    zarn_backend_buffer_free(buffer);
    zarn_free(tctx);
}

TEST(vorf_writer, write_to_full_device_fails_with_its_lines_and_leaves_no_file) {
    vorf_builder b;
    fill_sample(b);
    // Counted before and compared afterwards, because the folder is shared with the system and may
    // already hold such a name.
    const size_t before = entries_starting_with("/dev", "full.").size();
    log_capture cap;
    // On Linux this device refuses each write as if the disk were full. The small container fits
    // in the stream's buffer, so the error appears only at the flush, as the expected line says.
    EXPECT_FALSE(b.write("/dev/full"));
    EXPECT_EQ(cap.text,
              "vorf_write_to_file_ptr: failed to write VORF data: fflush failed (No space left on device)\n"
              "vorf_write_to_file: failed to write VORF data into '/dev/full'\n");
    EXPECT_EQ(entries_starting_with("/dev", "full.").size(), before);
}

TEST(vorf_writer, failed_write_leaves_no_partial_file_and_keeps_the_old_one) {
    vorf_builder small;
    small.set_str("general.name", "old");
    const std::string path = temp_path("kept.vorf");
    ASSERT_TRUE(small.write(path));
    // Kept as bytes, so the check after the failed write covers the whole content and not just
    // that the file still exists.
    const std::vector<uint8_t> old_bytes = file_bytes(path);

    vorf_builder big;
    // 256 KiB of data against a limit of 64 KiB, so the write starts normally and fails with part
    // of the file already out.
    big.tensor("w", ZARN_TYPE_I8, {256 * 1024});

    // a file-size limit makes the write fail part way, like a full disk
    struct rlimit prev;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &prev), 0);
    struct sigaction ign = {}, prev_sig = {};
    // By default this signal ends the process when the limit is passed. Ignored, it lets the write
    // return an error that the writer can report.
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &prev_sig);
    struct rlimit lim = prev;
    // Only the soft limit is lowered, because a process without special rights could not raise the
    // hard one again.
    lim.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    // The result and the log are carried out of the block, so the checks run after the limit is
    // lifted and their own output is not cut off by it.
    bool ok;
    std::string log;
    {
        log_capture cap;
        ok = big.write(path);
        log = cap.text;
    }
    // The limit and the signal handling belong to the whole process, so both have to be put back
    // before other tests write files.
    setrlimit(RLIMIT_FSIZE, &prev);
    sigaction(SIGXFSZ, &prev_sig, nullptr);

    EXPECT_FALSE(ok);
    // Only the start of the line is checked, since the step that fails and the system's reason
    // depend on how the data is buffered.
    EXPECT_NE(log.find("vorf_write_to_file_ptr: failed to write VORF data: "), std::string::npos) << log;
    EXPECT_NE(log.find("vorf_write_to_file: failed to write VORF data into '" + path + "'\n"), std::string::npos) << log;
    EXPECT_EQ(file_bytes(path), old_bytes);
    const std::string dir = std::filesystem::path(path).parent_path().string();
    // The dot at the end of the prefix leaves out "kept.vorf" itself, so only left-over files
    // named after it would be listed.
    EXPECT_EQ(entries_starting_with(dir, "kept.vorf."), std::vector<std::string>());
}

TEST(vorf_writer, unopenable_path_fails_with_one_line) {
    vorf_builder b;
    // temp_path creates its base folder but not this one, so the target's parent is missing and no
    // file can be opened there.
    const std::string path = temp_path("no-such-dir") + "/x.vorf";
    log_capture cap;
    EXPECT_FALSE(b.write(path));
    // The failure comes before any data is written, so the second line of a failed write must not
    // appear.
    EXPECT_EQ(cap.text, "vorf_write_to_file: failed to open file '" + path + "' for writing VORF data\n");
}

TEST(vorf_writer, new_file_gets_the_usual_permissions) {
    vorf_builder b;
    const std::string path = temp_path("mode.vorf");
    // A file left from an earlier run could pass on its old permissions, so the write has to start
    // without one.
    std::filesystem::remove(path);
    // The mask is set to a known value, because the result depends on it, and put back after the
    // write, since it applies to the whole process.
    const mode_t mask = umask(022);
    ASSERT_TRUE(b.write(path));
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask 0777 drops the file type bits. The usual 0666 without the bits in 022 is 0644; a
    // file made for its owner alone, as mkstemp does, would show 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

} // namespace
