#pragma once

// vorf: the model container file (typed key/value metadata, tensor descriptors, aligned tensor data).
//
// Ownership: every vorf_context comes from vorf_init_empty or one of the readers and is released with
// vorf_free. The tensor context a reader creates on request (vorf_init_params.ctx) belongs to the caller,
// who frees it with zarn_free; the container's data pointer and its tensors' data point into it.
// Failure: a reader logs one or two lines starting with the function's name and returns null for any
// malformed or truncated input; it never hands out a partly filled context. The writers return false
// after logging. Misuse (an id out of range, a value read with the wrong type) ends the process through
// ZARN_ASSERT.
// Concurrency: a context has no lock. Getters may run on many threads at once while no thread changes
// the context; setters and tensor edits need exclusive access. Distinct sources may be read at once.

#include "zarn.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORF_MAGIC   "VORF"
#define VORF_VERSION 3

#define VORF_KEY_GENERAL_ALIGNMENT "general.alignment"
#define VORF_DEFAULT_ALIGNMENT     32

enum vorf_type {
    VORF_TYPE_UINT8   = 0,
    VORF_TYPE_INT8    = 1,
    VORF_TYPE_UINT16  = 2,
    VORF_TYPE_INT16   = 3,
    VORF_TYPE_UINT32  = 4,
    VORF_TYPE_INT32   = 5,
    VORF_TYPE_FLOAT32 = 6,
    VORF_TYPE_BOOL    = 7,
    VORF_TYPE_STRING  = 8,
    VORF_TYPE_ARRAY   = 9,
    VORF_TYPE_UINT64  = 10,
    VORF_TYPE_INT64   = 11,
    VORF_TYPE_FLOAT64 = 12,
    VORF_TYPE_COUNT,
};

struct vorf_context;

struct vorf_init_params {
    bool no_alloc;              // tensors get descriptors only; the data section is not read
    struct zarn_context ** ctx; // where the created tensor context is stored; null: none is created
};

// Copies up to len bytes from absolute position pos of the source into dst and returns the count copied;
// fewer than len means the source has ended or failed. Never called with len 0.
typedef size_t (*vorf_read_callback)(void * user_data, void * dst, uint64_t pos, size_t len);

// ---------------------------------------------------------------------------------------------
// Creating and reading

// Version 3, no keys, no tensors, alignment 32.
struct vorf_context * vorf_init_empty(void);

// Opens the file with mode "rb" and reads it; null on any failure (logged).
struct vorf_context * vorf_init_from_file(const char * fname, struct vorf_init_params params);

// Reads a container that starts at the file's current position; offsets stay absolute file positions.
// The caller keeps the file; its position afterwards is wherever the last read left it.
struct vorf_context * vorf_init_from_file_ptr(FILE * file, struct vorf_init_params params);

// Reads from memory; the buffer is needed only during the call. Null data or size 0 gives null silently.
struct vorf_context * vorf_init_from_buffer(const void * data, size_t size, struct vorf_init_params params);

// Reads size bytes through the callback in calls of at most max_chunk bytes (0: unlimited).
struct vorf_context * vorf_init_from_callback(vorf_read_callback read, void * user_data, size_t max_chunk,
                                              size_t size, struct vorf_init_params params);

// Null does nothing. The reader's tensor context is not touched.
void vorf_free(struct vorf_context * ctx);

// Value-type tables: name or null, size in bytes or 0 (strings and arrays are 0 too).
const char * vorf_type_name(enum vorf_type type);
size_t       vorf_type_size(enum vorf_type type);

// ---------------------------------------------------------------------------------------------
// The context as a whole

uint32_t vorf_get_version    (const struct vorf_context * ctx);
size_t   vorf_get_alignment  (const struct vorf_context * ctx); // as read; not changed by setting the key
size_t   vorf_get_data_offset(const struct vorf_context * ctx); // absolute position in the source

// ---------------------------------------------------------------------------------------------
// Keys and values. Ids index the ordered key list; returned texts and pointers stay valid until the
// list changes or the context is freed.

int64_t        vorf_get_n_kv    (const struct vorf_context * ctx);
int64_t        vorf_find_key    (const struct vorf_context * ctx, const char * key); // -1 when absent
const char *   vorf_get_key     (const struct vorf_context * ctx, int64_t key_id);
enum vorf_type vorf_get_kv_type (const struct vorf_context * ctx, int64_t key_id); // VORF_TYPE_ARRAY for arrays
enum vorf_type vorf_get_arr_type(const struct vorf_context * ctx, int64_t key_id); // arrays only
size_t         vorf_get_arr_n   (const struct vorf_context * ctx, int64_t key_id); // 1 for a scalar
const void *   vorf_get_arr_data(const struct vorf_context * ctx, int64_t key_id); // packed values; not for texts
const char *   vorf_get_arr_str (const struct vorf_context * ctx, int64_t key_id, size_t i);

// The one value of a pair of exactly that type (an array of one value is accepted); no conversion.
uint8_t      vorf_get_val_u8  (const struct vorf_context * ctx, int64_t key_id);
int8_t       vorf_get_val_i8  (const struct vorf_context * ctx, int64_t key_id);
uint16_t     vorf_get_val_u16 (const struct vorf_context * ctx, int64_t key_id);
int16_t      vorf_get_val_i16 (const struct vorf_context * ctx, int64_t key_id);
uint32_t     vorf_get_val_u32 (const struct vorf_context * ctx, int64_t key_id);
int32_t      vorf_get_val_i32 (const struct vorf_context * ctx, int64_t key_id);
float        vorf_get_val_f32 (const struct vorf_context * ctx, int64_t key_id);
bool         vorf_get_val_bool(const struct vorf_context * ctx, int64_t key_id);
const char * vorf_get_val_str (const struct vorf_context * ctx, int64_t key_id);
uint64_t     vorf_get_val_u64 (const struct vorf_context * ctx, int64_t key_id);
int64_t      vorf_get_val_i64 (const struct vorf_context * ctx, int64_t key_id);
double       vorf_get_val_f64 (const struct vorf_context * ctx, int64_t key_id);
const void * vorf_get_val_data(const struct vorf_context * ctx, int64_t key_id); // not for texts

// Removes the first pair with that key; returns its former index or -1.
int64_t vorf_remove_key(struct vorf_context * ctx, const char * key);

// Setters replace a pair with an equal key (which moves to the end) or append a new one. Everything is
// copied. "general.alignment" may only be set as a u32 power of two.
void vorf_set_val_u8  (struct vorf_context * ctx, const char * key, uint8_t      val);
void vorf_set_val_i8  (struct vorf_context * ctx, const char * key, int8_t       val);
void vorf_set_val_u16 (struct vorf_context * ctx, const char * key, uint16_t     val);
void vorf_set_val_i16 (struct vorf_context * ctx, const char * key, int16_t      val);
void vorf_set_val_u32 (struct vorf_context * ctx, const char * key, uint32_t     val);
void vorf_set_val_i32 (struct vorf_context * ctx, const char * key, int32_t      val);
void vorf_set_val_f32 (struct vorf_context * ctx, const char * key, float        val);
void vorf_set_val_bool(struct vorf_context * ctx, const char * key, bool         val);
void vorf_set_val_str (struct vorf_context * ctx, const char * key, const char * val);
void vorf_set_val_u64 (struct vorf_context * ctx, const char * key, uint64_t     val);
void vorf_set_val_i64 (struct vorf_context * ctx, const char * key, int64_t      val);
void vorf_set_val_f64 (struct vorf_context * ctx, const char * key, double       val);

// n values of a fixed-size type (not texts, not arrays).
void vorf_set_arr_data(struct vorf_context * ctx, const char * key, enum vorf_type type, const void * data, size_t n);
// n zero-terminated texts.
void vorf_set_arr_str (struct vorf_context * ctx, const char * key, const char ** data, size_t n);

// Copies every pair of src, in order, through the setters.
void vorf_set_kv(struct vorf_context * ctx, const struct vorf_context * src);

// ---------------------------------------------------------------------------------------------
// Tensor descriptors. Offsets are relative to the data section.

int64_t         vorf_get_n_tensors    (const struct vorf_context * ctx);
int64_t         vorf_find_tensor      (const struct vorf_context * ctx, const char * name); // -1 when absent
// The info's own 64-byte name storage; the caller may rename in place (at most 63 bytes and a zero).
char *          vorf_get_tensor_name  (const struct vorf_context * ctx, int64_t tensor_id);
size_t          vorf_get_tensor_offset(const struct vorf_context * ctx, int64_t tensor_id);
const int64_t * vorf_get_tensor_ne    (const struct vorf_context * ctx, int64_t tensor_id); // four sizes
enum zarn_type  vorf_get_tensor_type  (const struct vorf_context * ctx, int64_t tensor_id);
size_t          vorf_get_tensor_size  (const struct vorf_context * ctx, int64_t tensor_id); // bytes

// Appends a copy of the descriptor (its data pointer or backend buffer is where the writer takes the
// data from); the offset follows the previous tensor's padded size. A duplicate name ends the process.
void vorf_add_tensor(struct vorf_context * ctx, const struct zarn_tensor * tensor);
// Changes the element type and lays out the offsets of the tensors after it again.
void vorf_set_tensor_type(struct vorf_context * ctx, const char * name, enum zarn_type type);
// Points the tensor's data at the caller's memory, which must live until the container is written; the
// writer then takes the data from there, not from a backend buffer the descriptor came with.
void vorf_set_tensor_data(struct vorf_context * ctx, const char * name, const void * data);

// ---------------------------------------------------------------------------------------------
// Writing

// Writes the container (or only its metadata) through a temporary file in the same folder that is
// renamed into place, so a failed write leaves no partial file and keeps an older file intact; devices
// and pipes are written in place. Returns false after logging.
bool vorf_write_to_file(const struct vorf_context * ctx, const char * fname, bool only_meta);

// Writes at the file's current position and flushes; false after logging. The caller keeps the file.
bool vorf_write_to_file_ptr(const struct vorf_context * ctx, FILE * file, bool only_meta);

// Bytes of the metadata block (header, pairs, tensor infos and the padding after them); 0 on failure.
size_t vorf_get_meta_size(const struct vorf_context * ctx);
// Copies the metadata block into data, which holds vorf_get_meta_size bytes.
void   vorf_get_meta_data(const struct vorf_context * ctx, void * data);

#ifdef __cplusplus
}

#include <vector>

// Appends the container (or its metadata) to buf; with tensor data buf must be empty at the start.
// Returns false after logging when memory runs out.
bool vorf_write_to_buf(const struct vorf_context * ctx, std::vector<int8_t> & buf, bool only_meta);
#endif
