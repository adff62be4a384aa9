#pragma once

// The pieces of the herdo translation: per-owner tables, the positioned read, the metadata and
// tensor-table edits the family handlers are written with, and the load operations they register.

#include "vomba-herdo-compat.h"

#include "vorf.h"
#include "zarn.h"

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vomba_herdo_compat {

// One line through the engine's logger: info, or error when error is set.
void herdo_compat_log(bool error, const char * fmt, ...) __attribute__((format(printf, 2, 3)));

namespace detail {

// Fills exactly the destination from the file at path; false on any mismatch or failed read.
using transform_fn = std::function<bool(const std::string & path, uint8_t * dst, size_t size)>;

struct LoadOp {
    transform_fn transform;
    const char * name = nullptr;
};

// The translation under way on this thread: whose entries it makes, the file and its size, and the
// family being applied, for the checks and their messages.
struct session {
    const void * owner     = nullptr;
    std::string  path;
    size_t       file_size = 0;
    std::string  family;
};
// Starts a session for owner (its old entries are dropped); the file size is measured here.
void begin_session(const void * owner, const std::string & path);
void end_session();
session & current();

// A file the translation cannot use: "herdo-format <family> file: <what>".
[[noreturn]] void refuse(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

void add_skip_prefix(const void * owner, const std::string & prefix);
bool should_skip_tensor_prefix(const void * owner, const char * name);
void disable_mmap_for(const void * owner);
bool is_mmap_disabled_for(const void * owner);
void register_load_op(const void * owner, const std::string & name, LoadOp op);
bool take_load_op(const void * owner, const std::string & name, LoadOp & out);
bool has_load_op(const void * owner, const std::string & name);
void set_family(const void * owner, const std::string & family);
std::string family_of(const void * owner);
void forget_owner(const void * owner);

// Reads exactly size bytes at an absolute offset; false (with a line on standard error) otherwise.
bool read_at(const std::string & path, size_t offset, void * buf, size_t size);

// Runs a load operation into the tensor; false (logged) when it fails or has no destination.
bool load_tensor_with_op(zarn_tensor * tensor, const std::string & path, zarn_backend_buffer_type_t buft, LoadOp & op);

// Totals of the transforms done in this process.
struct totals { uint64_t ops; size_t bytes; double ms; };
totals transform_totals();

// ---- key edits
bool has_key(const vorf_context * m, const char * key);
bool get_u32(const vorf_context * m, const char * key, uint32_t & out); // u32 or a non-negative i32
bool get_f32(const vorf_context * m, const char * key, float & out);
void copy_u32_kv(vorf_context * m, const char * src, const char * dst);
void copy_f32_kv(vorf_context * m, const char * src, const char * dst);
void copy_kv(vorf_context * m, const char * src, const char * dst);
void rename_kv_prefix(vorf_context * m, const std::string & from, const std::string & to);
void inject_u32_if_missing(vorf_context * m, const char * key, uint32_t v);
void inject_f32_if_missing(vorf_context * m, const char * key, float v);
void inject_str_if_missing(vorf_context * m, const char * key, const char * v);
void inject_bool_if_missing(vorf_context * m, const char * key, bool v);
void inject_f32_arr_if_missing(vorf_context * m, const char * key, const float * v, size_t n);
void truncate_str_arr(vorf_context * m, const char * key, size_t n);
void truncate_data_arr(vorf_context * m, const char * key, vorf_type type, size_t elem_size, size_t n);
bool string_kv_equals(const vorf_context * m, const char * key, const char * text);
bool token_at_equals(const vorf_context * m, size_t index, const char * text);
void collapse_u32_array_to_max(vorf_context * m, const char * key, uint32_t def);
// Elements of an i32 or u32 array as 32-bit values; false when the key is not such an array.
bool get_i32_arr(const vorf_context * m, const char * key, std::vector<int64_t> & out, bool i32_only_nonneg = false);

// ---- tensor-table edits
bool any_tensor_with_prefix(const zarn_context * ctx, const char * prefix);
bool rename_tensor(vorf_context * m, zarn_context * ctx, const std::string & from, const std::string & to);
void rename_tensors_containing(vorf_context * m, zarn_context * ctx, const std::string & needle,
                               const std::string & replacement);
void set_tensor_type(zarn_tensor * t, zarn_type type);
void set_tensor_shape(zarn_tensor * t, const std::vector<int64_t> & ne);
bool reclaim_slot_as(vorf_context * m, zarn_context * ctx, const std::string & from, const std::string & to,
                     const std::vector<int64_t> & ne, zarn_type type);
size_t tensor_file_offset(const vorf_context * m, const char * name);
std::vector<int64_t> tensor_shape(const zarn_tensor * t);
// (index, rest) of prefix + decimal + "." + rest.
bool parse_tensor_index(const std::string & name, const std::string & prefix, uint32_t & index, std::string & rest);

// A stored source of a transform: where it is, its declared type, size and element count. Checked
// against the file size and against the type's bytes for its shape before it is recorded.
struct source {
    std::string name;
    size_t      offset = 0;
    size_t      size   = 0;
    zarn_type   type   = ZARN_TYPE_F32;
    int64_t     n      = 0;
    std::vector<int64_t> ne;
};
// The source as the container declares it; false when absent; refuses one outside the file.
bool stored_source(const vorf_context * m, const std::string & name, source & out);

// ---- generic load operations
void promote_tensor_to_f32(vorf_context * m, zarn_context * ctx, const std::string & name);
void register_concat_load(vorf_context * m, const std::string & target, const std::vector<std::string> & sources);
void register_concat_load_to_f32(vorf_context * m, zarn_context * ctx, const std::string & target,
                                 const std::vector<std::string> & sources);
bool read_tensor_as_f32(const std::string & path, const source & s, std::vector<float> & out);

// ---- model-specific transforms (parameters computed by the handlers)
transform_fn interleave_gate_up(size_t gate_off, size_t up_off, size_t per_expert, int64_t n_expert);
transform_fn add_one_shift(const source & s);
transform_fn qk_row_permute(const source & s, int64_t rows, int64_t heads, size_t row_size);
transform_fn zero_fill();
transform_fn temporal_slice(const source & s, int64_t plane, int64_t channels, int64_t out_channels, int slice);
transform_fn resample_positions(const source & s, int64_t width, int64_t n_pos, int64_t grid, int64_t src_grid);
transform_fn patch_embd_copy(const source & s, int64_t units, int64_t width);

} // namespace detail
} // namespace vomba_herdo_compat
