#pragma once

// vomba: the inference engine's public interface of plain functions on opaque handles.
//
// Ownership: a model from one of the load entries belongs to the caller and is released with
// vomba_model_free; strings returned by pointer (labels, chat template) belong to the model.
// Failure: the load entries log the reason and return null; query functions report absence by
// null or -1. No exception escapes a function of this header.
// Concurrency: a loaded model is read-only; its queries may run on any number of threads while no
// thread frees it.

#include "zarn.h"
#include "zarn-backend.h"
#include "zarn-cpu.h"
#include "zarn-opt.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// =============================================================================================
// Model loading and the model (begin)

struct vomba_model;
struct vomba_vocab;
struct vorf_context;

typedef int32_t vomba_token;

// Model file types; VOMBA_FTYPE_GUESSED marks a type guessed from the weights.
enum vomba_ftype {
    VOMBA_FTYPE_ALL_F32              = 0,
    VOMBA_FTYPE_MOSTLY_F16           = 1,
    VOMBA_FTYPE_MOSTLY_Q4_0          = 2,
    VOMBA_FTYPE_MOSTLY_Q4_1          = 3,
    VOMBA_FTYPE_MOSTLY_Q8_0          = 7,
    VOMBA_FTYPE_MOSTLY_Q5_0          = 8,
    VOMBA_FTYPE_MOSTLY_Q5_1          = 9,
    VOMBA_FTYPE_MOSTLY_Q2_K          = 10,
    VOMBA_FTYPE_MOSTLY_Q3_K_S        = 11,
    VOMBA_FTYPE_MOSTLY_Q3_K_M        = 12,
    VOMBA_FTYPE_MOSTLY_Q3_K_L        = 13,
    VOMBA_FTYPE_MOSTLY_Q4_K_S        = 14,
    VOMBA_FTYPE_MOSTLY_Q4_K_M        = 15,
    VOMBA_FTYPE_MOSTLY_Q5_K_S        = 16,
    VOMBA_FTYPE_MOSTLY_Q5_K_M        = 17,
    VOMBA_FTYPE_MOSTLY_Q6_K          = 18,
    VOMBA_FTYPE_MOSTLY_IQ2_XXS       = 19,
    VOMBA_FTYPE_MOSTLY_IQ2_XS        = 20,
    VOMBA_FTYPE_MOSTLY_Q2_K_S        = 21,
    VOMBA_FTYPE_MOSTLY_IQ3_XS        = 22,
    VOMBA_FTYPE_MOSTLY_IQ3_XXS       = 23,
    VOMBA_FTYPE_MOSTLY_IQ1_S         = 24,
    VOMBA_FTYPE_MOSTLY_IQ4_NL        = 25,
    VOMBA_FTYPE_MOSTLY_IQ3_S         = 26,
    VOMBA_FTYPE_MOSTLY_IQ3_M         = 27,
    VOMBA_FTYPE_MOSTLY_IQ2_S         = 28,
    VOMBA_FTYPE_MOSTLY_IQ2_M         = 29,
    VOMBA_FTYPE_MOSTLY_IQ4_XS        = 30,
    VOMBA_FTYPE_MOSTLY_IQ1_M         = 31,
    VOMBA_FTYPE_MOSTLY_BF16          = 32,
    VOMBA_FTYPE_MOSTLY_TQ1_0         = 36,
    VOMBA_FTYPE_MOSTLY_TQ2_0         = 37,
    VOMBA_FTYPE_MOSTLY_MXFP4_MOE     = 38,
    VOMBA_FTYPE_MOSTLY_NVFP4         = 39,
    VOMBA_FTYPE_MOSTLY_Q1_0          = 40,
    VOMBA_FTYPE_MOSTLY_Q2_0          = 41,

    VOMBA_FTYPE_GUESSED = 1024,
};

enum vomba_split_mode {
    VOMBA_SPLIT_MODE_NONE   = 0, // the main device only
    VOMBA_SPLIT_MODE_LAYER  = 1, // layers divided among the devices
    VOMBA_SPLIT_MODE_ROW    = 2, // rows of weights divided where a device offers split buffers
    VOMBA_SPLIT_MODE_TENSOR = 3, // every weight spread over the devices
};

enum vomba_load_mode {
    VOMBA_LOAD_MODE_NONE       = 0, // plain file reads
    VOMBA_LOAD_MODE_MMAP       = 1,
    VOMBA_LOAD_MODE_MLOCK      = 2, // reads into locked buffers
    VOMBA_LOAD_MODE_MMAP_MLOCK = 3,
    VOMBA_LOAD_MODE_DIO        = 4, // direct-I/O request; reads like mode 0 here
};

enum vomba_model_kv_override_type {
    VOMBA_KV_OVERRIDE_TYPE_INT   = 0,
    VOMBA_KV_OVERRIDE_TYPE_FLOAT = 1,
    VOMBA_KV_OVERRIDE_TYPE_BOOL  = 2,
    VOMBA_KV_OVERRIDE_TYPE_STR   = 3,
};

// One metadata override; a list ends with an entry whose key is empty.
struct vomba_model_kv_override {
    enum vomba_model_kv_override_type tag;

    char key[128];

    union {
        int64_t val_i64;
        double  val_f64;
        bool    val_bool;
        char    val_str[128];
    };
};

// Weights whose names match the pattern (ECMAScript, searched anywhere) go to buft; a list ends
// with a null pattern.
struct vomba_model_tensor_buft_override {
    const char * pattern;
    zarn_backend_buffer_type_t buft;
};

// progress in [0, 1]; returning false cancels the load.
typedef bool (*vomba_progress_callback)(float progress, void * user_data);

struct vomba_model_params {
    zarn_backend_dev_t * devices; // null-terminated; null lets the engine choose

    const struct vomba_model_tensor_buft_override * tensor_buft_overrides;

    int32_t               n_gpu_layers; // negative: all layers and the output
    enum vomba_split_mode split_mode;
    enum vomba_load_mode  load_mode;
    int32_t               main_gpu;

    const float * tensor_split; // vomba_max_devices() proportions, or null

    vomba_progress_callback progress_callback;
    void *                  progress_callback_user_data;

    const struct vomba_model_kv_override * kv_overrides;

    bool vocab_only;      // metadata and vocabulary only
    bool check_tensors;   // validate weight data while loading
    bool use_extra_bufts; // offer the CPU's extra buffer types for weights
    bool no_host;         // never place weights in a GPU's host buffer type
    bool no_alloc;        // weights without data
    bool load_mtp;        // also the next-token-prediction blocks
};

struct vomba_model_params vomba_model_default_params(void);

// Each returns a new model or null after logging why.
struct vomba_model * vomba_model_load_from_file(const char * path_model, struct vomba_model_params params);
struct vomba_model * vomba_model_load_from_splits(const char ** paths, size_t n_paths, struct vomba_model_params params);
struct vomba_model * vomba_model_load_from_file_ptr(FILE * file, struct vomba_model_params params);
// Metadata built by the caller; set_tensor_data fills each weight. Load mode none, no extra buffer types.
struct vomba_model * vomba_model_init_from_user(struct vorf_context * metadata,
                                                void (*set_tensor_data)(struct zarn_tensor *, void *),
                                                void * set_tensor_data_ud, struct vomba_model_params params);
// Older name of vomba_model_load_from_file.
struct vomba_model * vomba_load_model_from_file(const char * path_model, struct vomba_model_params params);

// Null is ignored.
void vomba_model_free(struct vomba_model * model);
void vomba_free_model(struct vomba_model * model);

// Writes the model to a new container file; false (logged) when the model cannot be saved or the
// write fails.
bool vomba_model_save_to_file(const struct vomba_model * model, const char * path_model);

// Split files: prefix + "-%05d-of-%05d.vorf" with split_no + 1. Returns the length, or 0 when it
// does not fit.
int vomba_split_path(char * split_path, size_t maxlen, const char * path_prefix, int split_no, int split_count);
// The prefix of a split path whose ending matches split_no and split_count; else 0, nothing written.
int vomba_split_prefix(char * split_prefix, size_t maxlen, const char * split_path, int split_no, int split_count);

bool   vomba_supports_mmap(void);
bool   vomba_supports_mlock(void);
bool   vomba_supports_gpu_offload(void);
bool   vomba_supports_rpc(void);
size_t vomba_max_devices(void);

const char * vomba_load_mode_name(enum vomba_load_mode mode);
const char * vomba_ftype_name(enum vomba_ftype ftype);
const char * vomba_file_version_name(uint32_t version);

// Queries of a loaded model.
const struct vomba_vocab * vomba_model_get_vocab(const struct vomba_model * model);

int32_t vomba_model_n_ctx_train  (const struct vomba_model * model);
int32_t vomba_model_n_embd       (const struct vomba_model * model);
int32_t vomba_model_n_embd_inp   (const struct vomba_model * model);
int32_t vomba_model_n_embd_out   (const struct vomba_model * model);
int32_t vomba_model_n_layer      (const struct vomba_model * model);
int32_t vomba_model_n_layer_nextn(const struct vomba_model * model);
int32_t vomba_model_n_head       (const struct vomba_model * model); // layer 0
int32_t vomba_model_n_head_kv    (const struct vomba_model * model); // layer 0
int32_t vomba_model_n_swa        (const struct vomba_model * model);
uint32_t vomba_model_n_cls_out   (const struct vomba_model * model);
uint32_t vomba_model_n_expert    (const struct vomba_model * model);

int32_t vomba_n_ctx_train(const struct vomba_model * model);
int32_t vomba_n_embd     (const struct vomba_model * model);
int32_t vomba_n_layer    (const struct vomba_model * model);
int32_t vomba_n_head     (const struct vomba_model * model);

// Label i, or null when i is not below their number.
const char * vomba_model_cls_label(const struct vomba_model * model, uint32_t i);

float vomba_model_rope_freq_scale_train(const struct vomba_model * model);

// -1 none, 0 normal, 2 neox, 8 multi-section, 40 interleaved multi-section
int32_t vomba_model_rope_type(const struct vomba_model * model);

// Metadata values as text (every non-array key). Buffer functions write at most buf_size bytes with
// a terminator and return the full length; an absent key or index gives -1 and an empty buffer.
int32_t vomba_model_meta_val_str(const struct vomba_model * model, const char * key, char * buf, size_t buf_size);
int32_t vomba_model_meta_count(const struct vomba_model * model);
int32_t vomba_model_meta_key_by_index(const struct vomba_model * model, int32_t i, char * buf, size_t buf_size);
int32_t vomba_model_meta_val_str_by_index(const struct vomba_model * model, int32_t i, char * buf, size_t buf_size);
// The key names of the recommended sampling settings, i = 0..11; null otherwise.
const char * vomba_model_meta_key_str(int32_t i);

// "arch size-class file-type" into buf.
int32_t vomba_model_desc(const struct vomba_model * model, char * buf, size_t buf_size);

uint64_t         vomba_model_size    (const struct vomba_model * model); // weight bytes
uint64_t         vomba_model_n_params(const struct vomba_model * model);
enum vomba_ftype vomba_model_ftype   (const struct vomba_model * model);

// The stored template ("tokenizer.chat_template", or with "." + name), or null.
const char * vomba_model_chat_template(const struct vomba_model * model, const char * name);

bool        vomba_model_has_encoder        (const struct vomba_model * model);
bool        vomba_model_has_decoder        (const struct vomba_model * model);
vomba_token vomba_model_decoder_start_token(const struct vomba_model * model);
bool        vomba_model_is_recurrent       (const struct vomba_model * model);
bool        vomba_model_is_hybrid          (const struct vomba_model * model);
bool        vomba_model_is_diffusion       (const struct vomba_model * model);

size_t             vomba_model_n_devices(const struct vomba_model * model);
zarn_backend_dev_t vomba_model_get_device(const struct vomba_model * model, int i); // null out of range

const int32_t * vomba_model_target_layer_ids(const struct vomba_model * model); // null when none
size_t          vomba_model_target_layer_ids_n(const struct vomba_model * model);
// Whether its decodes publish the hidden state next-token-prediction heads read (vomba_get_embeddings_nextn
// after vomba_set_embeddings_nextn); without it those rows are never written.
bool            vomba_model_has_nextn_state(const struct vomba_model * model);

// Model loading and the model (end)
// =============================================================================================

// =============================================================================================
// Batches (begin)
//
// A batch is a record of parallel arrays, one entry per token. Its arrays belong to whoever made
// them: vomba_batch_get_one borrows the caller's tokens, vomba_batch_init allocates arrays that
// vomba_batch_free releases. The engine reads a batch and never writes to it.

typedef int32_t vomba_pos;
typedef int32_t vomba_seq_id;

typedef struct vomba_batch {
    int32_t n_tokens;

    vomba_token *   token;    // token ids, or null when embd is given
    float *         embd;     // n_tokens rows of n_embd values, or null when token is given
    vomba_pos *     pos;      // positions (null: continue each sequence after the memory's last)
    int32_t *       n_seq_id; // sequence-id count of each token (null: 1)
    vomba_seq_id ** seq_id;   // the sequence ids of each token (null: sequence 0)
    int8_t *        logits;   // nonzero where the token's output is wanted (null: the last token)
} vomba_batch;

// A batch of n_tokens ids in the caller's array; nothing is allocated, every other array is null.
struct vomba_batch vomba_batch_get_one(vomba_token * tokens, int32_t n_tokens);

// A batch with room for n_tokens_alloc tokens (embd > 0: rows of embd floats instead of ids) of up
// to n_seq_max sequence ids each; n_tokens starts at 0 and the arrays are not initialised. Arrays
// that cannot be allocated stay null. Sizes whose arrays together would take more than
// VOMBA_BATCH_MAX_BYTES (each sequence-id list counted as at least 32 bytes) are refused: every
// array stays null.
#define VOMBA_BATCH_MAX_BYTES ((uint64_t) 8 << 30)
struct vomba_batch vomba_batch_init(int32_t n_tokens_alloc, int32_t embd, int32_t n_seq_max);

// Frees the arrays of a batch from vomba_batch_init.
void vomba_batch_free(struct vomba_batch batch);

// Batches (end)
// =============================================================================================

// =============================================================================================
// Vocabulary (begin)
//
// Functions that write into a caller's buffer return the count written, minus the count needed when the
// buffer is too small, or INT32_MIN when the request itself fails (an id outside the vocabulary, a special
// token the model lacks); the reason is logged as one line starting with the function's name.

#define VOMBA_TOKEN_NULL -1

enum vomba_vocab_type {
    VOMBA_VOCAB_TYPE_NONE   = 0, // models without a vocabulary
    VOMBA_VOCAB_TYPE_SPM    = 1, // score-driven merges with byte fallback
    VOMBA_VOCAB_TYPE_BPE    = 2, // byte-level BPE with pre-tokenizer splitting
    VOMBA_VOCAB_TYPE_WPM    = 3,
    VOMBA_VOCAB_TYPE_UGM    = 4,
    VOMBA_VOCAB_TYPE_RWKV   = 5,
    VOMBA_VOCAB_TYPE_PLAMO2 = 6,
};

// The token types stored in a model file.
enum vomba_token_type {
    VOMBA_TOKEN_TYPE_UNDEFINED    = 0,
    VOMBA_TOKEN_TYPE_NORMAL       = 1,
    VOMBA_TOKEN_TYPE_UNKNOWN      = 2,
    VOMBA_TOKEN_TYPE_CONTROL      = 3,
    VOMBA_TOKEN_TYPE_USER_DEFINED = 4,
    VOMBA_TOKEN_TYPE_UNUSED       = 5,
    VOMBA_TOKEN_TYPE_BYTE         = 6,
};

enum vomba_token_attr {
    VOMBA_TOKEN_ATTR_UNDEFINED    = 0,
    VOMBA_TOKEN_ATTR_UNKNOWN      = 1 << 0,
    VOMBA_TOKEN_ATTR_UNUSED       = 1 << 1,
    VOMBA_TOKEN_ATTR_NORMAL       = 1 << 2,
    VOMBA_TOKEN_ATTR_CONTROL      = 1 << 3,
    VOMBA_TOKEN_ATTR_USER_DEFINED = 1 << 4,
    VOMBA_TOKEN_ATTR_BYTE         = 1 << 5,
    VOMBA_TOKEN_ATTR_LSTRIP       = 1 << 7,
    VOMBA_TOKEN_ATTR_RSTRIP       = 1 << 8,
};

int32_t               vomba_vocab_n_tokens(const struct vomba_vocab * vocab);
enum vomba_vocab_type vomba_vocab_type    (const struct vomba_vocab * vocab);

// Per-token data; an id outside the vocabulary gives null, 0, VOMBA_TOKEN_ATTR_UNDEFINED or false.
const char *          vomba_vocab_get_text  (const struct vomba_vocab * vocab, vomba_token token);
float                 vomba_vocab_get_score (const struct vomba_vocab * vocab, vomba_token token);
enum vomba_token_attr vomba_vocab_get_attr  (const struct vomba_vocab * vocab, vomba_token token);
bool                  vomba_vocab_is_eog    (const struct vomba_vocab * vocab, vomba_token token); // end of generation
bool                  vomba_vocab_is_control(const struct vomba_vocab * vocab, vomba_token token);

// Special tokens; VOMBA_TOKEN_NULL when the model has none. The CLS token is the BOS token.
vomba_token vomba_vocab_bos (const struct vomba_vocab * vocab);
vomba_token vomba_vocab_eos (const struct vomba_vocab * vocab);
vomba_token vomba_vocab_eot (const struct vomba_vocab * vocab);
vomba_token vomba_vocab_sep (const struct vomba_vocab * vocab);
vomba_token vomba_vocab_nl  (const struct vomba_vocab * vocab);
vomba_token vomba_vocab_pad (const struct vomba_vocab * vocab);
vomba_token vomba_vocab_mask(const struct vomba_vocab * vocab);
vomba_token vomba_vocab_cls (const struct vomba_vocab * vocab);

vomba_token vomba_vocab_fim_pre(const struct vomba_vocab * vocab);
vomba_token vomba_vocab_fim_suf(const struct vomba_vocab * vocab);
vomba_token vomba_vocab_fim_mid(const struct vomba_vocab * vocab);
vomba_token vomba_vocab_fim_pad(const struct vomba_vocab * vocab);
vomba_token vomba_vocab_fim_rep(const struct vomba_vocab * vocab);
vomba_token vomba_vocab_fim_sep(const struct vomba_vocab * vocab);

bool vomba_vocab_get_add_bos(const struct vomba_vocab * vocab);
bool vomba_vocab_get_add_eos(const struct vomba_vocab * vocab);
bool vomba_vocab_get_add_sep(const struct vomba_vocab * vocab);

// The tokens samplers suppress; *n_tokens (when not null) receives their count.
const vomba_token * vomba_vocab_get_suppress_tokens(const struct vomba_vocab * vocab, int32_t * n_tokens);

// Older names of the same functions.
int32_t               vomba_n_vocab         (const struct vomba_vocab * vocab);
const char *          vomba_token_get_text  (const struct vomba_vocab * vocab, vomba_token token);
float                 vomba_token_get_score (const struct vomba_vocab * vocab, vomba_token token);
enum vomba_token_attr vomba_token_get_attr  (const struct vomba_vocab * vocab, vomba_token token);
bool                  vomba_token_is_eog    (const struct vomba_vocab * vocab, vomba_token token);
bool                  vomba_token_is_control(const struct vomba_vocab * vocab, vomba_token token);
vomba_token vomba_token_bos(const struct vomba_vocab * vocab);
vomba_token vomba_token_eos(const struct vomba_vocab * vocab);
vomba_token vomba_token_eot(const struct vomba_vocab * vocab);
vomba_token vomba_token_cls(const struct vomba_vocab * vocab);
vomba_token vomba_token_sep(const struct vomba_vocab * vocab);
vomba_token vomba_token_nl (const struct vomba_vocab * vocab);
vomba_token vomba_token_pad(const struct vomba_vocab * vocab);
vomba_token vomba_token_fim_pre(const struct vomba_vocab * vocab);
vomba_token vomba_token_fim_suf(const struct vomba_vocab * vocab);
vomba_token vomba_token_fim_mid(const struct vomba_vocab * vocab);
vomba_token vomba_token_fim_pad(const struct vomba_vocab * vocab);
vomba_token vomba_token_fim_rep(const struct vomba_vocab * vocab);
vomba_token vomba_token_fim_sep(const struct vomba_vocab * vocab);
bool vomba_add_bos_token(const struct vomba_vocab * vocab);
bool vomba_add_eos_token(const struct vomba_vocab * vocab);

// Tokenizes text_len bytes of text (no terminating zero needed). add_special adds the BOS/EOS/SEP tokens the
// model asks for; parse_special lets control tokens written in the text become tokens.
// Returns the number of tokens, minus that number when n_tokens_max is too small (nothing written; call
// again with room for it), or INT32_MIN when tokenization fails or vocab is null.
int32_t vomba_tokenize(const struct vomba_vocab * vocab, const char * text, int32_t text_len, vomba_token * tokens,
                       int32_t n_tokens_max, bool add_special, bool parse_special);

// Writes the text of one token (no terminating zero). lstrip: how many leading spaces may be dropped;
// special: render control tokens too. Returns the bytes written, minus the bytes needed, or INT32_MIN.
int32_t vomba_token_to_piece(const struct vomba_vocab * vocab, vomba_token token, char * buf, int32_t length,
                             int32_t lstrip, bool special);

// Joins the pieces of tokens into text (no terminating zero). remove_special drops the BOS/EOS the model adds;
// unparse_special renders control tokens. Returns the bytes written, minus the bytes needed, or INT32_MIN.
int32_t vomba_detokenize(const struct vomba_vocab * vocab, const vomba_token * tokens, int32_t n_tokens, char * text,
                         int32_t text_len_max, bool remove_special, bool unparse_special);

// Vocabulary (end)
// =============================================================================================

// =============================================================================================
// Built-in chat templates (begin)

// One message of a conversation; both texts zero-terminated, read only.
typedef struct vomba_chat_message {
    const char * role;
    const char * content;
} vomba_chat_message;

// Formats the conversation with a built-in template. tmpl is a built-in template name or the source text of
// a template the engine recognises; null means "chatml". add_ass appends the opening of the assistant's reply.
// Copies at most length bytes into buf as strncpy does (buf may be null with length 0) and returns the full
// length of the formatted text, or -1 when tmpl names no built-in template, the messages are malformed or
// the formatted text would be longer than INT32_MAX bytes.
int32_t vomba_chat_apply_template(const char * tmpl, const struct vomba_chat_message * chat, size_t n_msg, bool add_ass,
                                  char * buf, int32_t length);

// Stores pointers to the first len built-in template names (ascending byte order) into output and returns the
// number of names. The names live as long as the process; output may be null when len is 0.
int32_t vomba_chat_builtin_templates(const char ** output, size_t len);

// Built-in chat templates (end)
// =============================================================================================

// =============================================================================================
// Inference contexts (begin)
//
// A context is one running instance of a loaded model: its backends, compute buffers, sequence
// memory and output buffer. vomba_init_from_model returns a new context (or null after logging why)
// that the caller frees with vomba_free before the model; the memory handle and output pointers
// belong to the context. Output pointers stay valid until the next decode, encode or free.
// A context and its memory are used from one thread at a time; nothing here takes a lock.
// Failure: null, false or a negative status after one log line; no exception escapes.

struct vomba_context;
struct vomba_sampler;
struct vomba_memory_i;

typedef struct vomba_memory_i * vomba_memory_t;

enum vomba_rope_scaling_type {
    VOMBA_ROPE_SCALING_TYPE_UNSPECIFIED = -1,
    VOMBA_ROPE_SCALING_TYPE_NONE        = 0,
    VOMBA_ROPE_SCALING_TYPE_LINEAR      = 1,
    VOMBA_ROPE_SCALING_TYPE_YARN        = 2,
    VOMBA_ROPE_SCALING_TYPE_LONGROPE    = 3,
};

enum vomba_pooling_type {
    VOMBA_POOLING_TYPE_UNSPECIFIED = -1,
    VOMBA_POOLING_TYPE_NONE        = 0,
    VOMBA_POOLING_TYPE_MEAN        = 1,
    VOMBA_POOLING_TYPE_CLS         = 2,
    VOMBA_POOLING_TYPE_LAST        = 3,
    VOMBA_POOLING_TYPE_RANK        = 4, // classifier scores instead of an embedding
};

enum vomba_attention_type {
    VOMBA_ATTENTION_TYPE_UNSPECIFIED = -1,
    VOMBA_ATTENTION_TYPE_CAUSAL      = 0,
    VOMBA_ATTENTION_TYPE_NON_CAUSAL  = 1,
};

enum vomba_flash_attn_type {
    VOMBA_FLASH_ATTN_TYPE_AUTO     = -1,
    VOMBA_FLASH_ATTN_TYPE_DISABLED = 0,
    VOMBA_FLASH_ATTN_TYPE_ENABLED  = 1,
};

enum vomba_context_type {
    VOMBA_CONTEXT_TYPE_DEFAULT = 0,
    VOMBA_CONTEXT_TYPE_MTP     = 1, // runs the model's next-token-prediction head
};

struct vomba_sampler_seq_config {
    vomba_seq_id           seq_id;
    struct vomba_sampler * sampler; // a sampler chain
};

// Passed by value; the field order is part of the interface. Zero sizes and negative factors take
// the model's values.
struct vomba_context_params {
    uint32_t n_ctx;           // cells; 0: the model's training context
    uint32_t n_batch;         // most tokens one decode accepts
    uint32_t n_ubatch;        // micro-batch size; 0: n_batch
    uint32_t n_seq_max;       // parallel sequences, at most 256 (0 is taken as 1)
    uint32_t n_rs_seq;        // recurrent-state rollback slots per sequence
    uint32_t n_outputs_max;   // most output rows per decode; 0: n_batch
    int32_t  n_threads;       // for single-token graphs
    int32_t  n_threads_batch; // for graphs of more tokens

    enum vomba_context_type      ctx_type;
    enum vomba_rope_scaling_type rope_scaling_type;
    enum vomba_pooling_type      pooling_type;
    enum vomba_attention_type    attention_type;
    enum vomba_flash_attn_type   flash_attn_type;

    float    rope_freq_base;
    float    rope_freq_scale;
    float    yarn_ext_factor;
    float    yarn_attn_factor;
    float    yarn_beta_fast;
    float    yarn_beta_slow;
    uint32_t yarn_orig_ctx;
    float    reserved_f32; // never read

    zarn_backend_sched_eval_callback cb_eval;
    void *                           cb_eval_user_data;

    enum zarn_type type_k; // cached keys
    enum zarn_type type_v; // cached values

    zarn_abort_callback abort_callback; // polled during computation; true aborts it
    void *              abort_callback_data;

    bool embeddings;  // produce embeddings (every token becomes an output)
    bool offload_kqv; // KV data and attention on the devices
    bool no_perf;     // skip timing measurements
    bool op_offload;  // let host-resident operations run on devices
    bool swa_full;    // full-size caches for sliding-window layers
    bool kv_unified;  // one KV stream shared by all sequences

    struct vomba_sampler_seq_config * samplers;
    size_t                            n_samplers;

    struct vomba_context * ctx_other; // companion context (the target model of a draft head)
};

struct vomba_context_params vomba_context_default_params(void);

// Checks params against the model and returns a new context, or null after logging the reason.
struct vomba_context * vomba_init_from_model(struct vomba_model * model, struct vomba_context_params params);
// Older name of vomba_init_from_model.
struct vomba_context * vomba_new_context_with_model(struct vomba_model * model, struct vomba_context_params params);

// Null is ignored.
void vomba_free(struct vomba_context * ctx);

uint32_t vomba_n_ctx     (const struct vomba_context * ctx);
uint32_t vomba_n_ctx_seq (const struct vomba_context * ctx);
uint32_t vomba_n_batch   (const struct vomba_context * ctx);
uint32_t vomba_n_ubatch  (const struct vomba_context * ctx);
uint32_t vomba_n_seq_max (const struct vomba_context * ctx);
uint32_t vomba_n_rs_seq  (const struct vomba_context * ctx);

const struct vomba_model * vomba_get_model    (const struct vomba_context * ctx);
enum vomba_pooling_type    vomba_pooling_type (const struct vomba_context * ctx);
struct vomba_context *     vomba_get_ctx_other(const struct vomba_context * ctx);
// Null for a null context or one without memory.
vomba_memory_t             vomba_get_memory   (const struct vomba_context * ctx);

// The pools are the caller's; a null batch pool takes the first.
void vomba_attach_threadpool(struct vomba_context * ctx, zarn_threadpool_t threadpool, zarn_threadpool_t threadpool_batch);
void vomba_detach_threadpool(struct vomba_context * ctx);

void    vomba_set_n_threads    (struct vomba_context * ctx, int32_t n_threads, int32_t n_threads_batch);
int32_t vomba_n_threads        (struct vomba_context * ctx);
int32_t vomba_n_threads_batch  (struct vomba_context * ctx);

void vomba_set_abort_callback(struct vomba_context * ctx, zarn_abort_callback abort_callback, void * abort_callback_data);

void vomba_set_embeddings         (struct vomba_context * ctx, bool embeddings);
void vomba_set_embeddings_nextn   (struct vomba_context * ctx, bool value, bool masked);
// layer at most n_layer (n_layer: the input of the output norm).
void vomba_set_embeddings_layer_inp(struct vomba_context * ctx, int32_t layer, bool enable);
void vomba_set_nextn_layer_offset (struct vomba_context * ctx, int32_t offset);
void vomba_set_causal_attn        (struct vomba_context * ctx, bool causal_attn);
void vomba_set_warmup             (struct vomba_context * ctx, bool warmup);

// Waits for the computation and output copies of the last decode or encode.
void vomba_synchronize(struct vomba_context * ctx);

// Runs a batch through the model with the context's memory. Returns
//    0 success
//    1 no room in the memory for the batch (a smaller batch or a larger context may fit)
//    2 aborted by the abort callback
//   -1 invalid batch, -2 memory or allocation failure, -3 compute failure.
// After 2, -2 or -3 the memory keeps the micro-batches computed before the failure.
int32_t vomba_decode(struct vomba_context * ctx, struct vomba_batch batch);
// Runs a batch through the encoder (no memory, one micro-batch); the codes of vomba_decode but 1.
int32_t vomba_encode(struct vomba_context * ctx, struct vomba_batch batch);

// Outputs of the last decode or encode, after waiting for it. Rows of n_vocab logits or n_embd_out
// embedding values; i is the token's index in the batch, a negative i counts back from the last
// output row. A bad index gives null after a log line with the reason.
float * vomba_get_logits              (struct vomba_context * ctx);
float * vomba_get_logits_ith          (struct vomba_context * ctx, int32_t i);

// Sampling inside the compute graph. A chain attached to a sequence (not owned; keep it alive while
// attached, null detaches) runs its leading graph members in every graph the context builds; false
// when it cannot, and the sequence keeps host sampling. While any chain is attached a decode takes at
// most one output token per sequence. The accessors give what the graph left for output i: the
// chosen token (-1 for none), filtered logits and probabilities (null for none), candidate ids (the
// whole vocabulary in order for none) and their counts.
bool          vomba_set_sampler(struct vomba_context * ctx, vomba_seq_id seq_id, struct vomba_sampler * smpl);
vomba_token   vomba_get_sampled_token_ith           (struct vomba_context * ctx, int32_t i);
float *       vomba_get_sampled_probs_ith           (struct vomba_context * ctx, int32_t i);
float *       vomba_get_sampled_logits_ith          (struct vomba_context * ctx, int32_t i);
vomba_token * vomba_get_sampled_candidates_ith      (struct vomba_context * ctx, int32_t i);
uint32_t      vomba_get_sampled_candidates_count_ith(struct vomba_context * ctx, int32_t i);
uint32_t      vomba_get_sampled_logits_count_ith    (struct vomba_context * ctx, int32_t i);
uint32_t      vomba_get_sampled_probs_count_ith     (struct vomba_context * ctx, int32_t i);
float * vomba_get_embeddings          (struct vomba_context * ctx);
float * vomba_get_embeddings_ith      (struct vomba_context * ctx, int32_t i);
// The pooled embedding of a sequence, or null when the last call produced none.
float * vomba_get_embeddings_seq      (struct vomba_context * ctx, vomba_seq_id seq_id);
float * vomba_get_embeddings_nextn    (struct vomba_context * ctx);
float * vomba_get_embeddings_nextn_ith(struct vomba_context * ctx, int32_t i);
// Input states of a flagged layer, one row of n_embd per token of the last decode; null after a log
// line for a layer out of range or not flagged.
float * vomba_get_embeddings_layer_inp(struct vomba_context * ctx, int32_t layer);

// Builds and reserves the worst-case graph of one micro-batch shape; null after a log line.
struct zarn_cgraph * vomba_graph_reserve(struct vomba_context * ctx, uint32_t n_tokens, uint32_t n_seqs, uint32_t n_outputs);

struct vomba_perf_context_data {
    double  t_start_ms;
    double  t_load_ms;
    double  t_prompt_ms;     // batches of more than one token
    double  t_gen_ms;        // single-token batches
    int32_t n_prompt_tokens;
    int32_t n_gen_runs;
    int32_t n_graphs_reused; // graphs run again without a rebuild
};

struct vomba_perf_context_data vomba_perf_context      (const struct vomba_context * ctx);
void                           vomba_perf_context_print(const struct vomba_context * ctx);
void                           vomba_perf_context_reset(struct vomba_context * ctx);

// Sequence memory. Position ranges are [p0, p1); a negative p0 means from the start, a negative p1
// to the end. Sequence ids are 0 to 255 (-1: every sequence, where allowed). A null handle (a
// context without memory) gives the fixed answers noted.
void      vomba_memory_clear      (vomba_memory_t mem, bool data);
// false when the range cannot be removed (true for a null handle)
bool      vomba_memory_seq_rm     (vomba_memory_t mem, vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1);
void      vomba_memory_seq_cp     (vomba_memory_t mem, vomba_seq_id seq_id_src, vomba_seq_id seq_id_dst, vomba_pos p0, vomba_pos p1);
void      vomba_memory_seq_keep   (vomba_memory_t mem, vomba_seq_id seq_id);
// seq_add and seq_div change nothing, after a log line, on a memory that cannot shift positions
// (vomba_memory_can_shift false).
void      vomba_memory_seq_add    (vomba_memory_t mem, vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, vomba_pos delta);
// d must be positive; other divisors are refused with a log line.
void      vomba_memory_seq_div    (vomba_memory_t mem, vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, int d);
// -1 when the sequence holds nothing (or for a null handle)
vomba_pos vomba_memory_seq_pos_min(vomba_memory_t mem, vomba_seq_id seq_id);
vomba_pos vomba_memory_seq_pos_max(vomba_memory_t mem, vomba_seq_id seq_id);
bool      vomba_memory_can_shift  (vomba_memory_t mem);

// Inference contexts (end)
// =============================================================================================

// =============================================================================================
// Engine start-up, logging and small entry points (begin)

// Starts the tensor library's clock and tables and loads the backends when none is registered.
void vomba_backend_init(void);
// Strategy 0 does nothing; others are handed to the CPU backend.
void vomba_numa_init(enum zarn_numa_strategy numa);
void vomba_backend_free(void);

int64_t vomba_time_us(void);
size_t  vomba_max_tensor_buft_overrides(void);

// "auto", "disabled", "enabled"; another value ends the process.
const char * vomba_flash_attn_type_name(enum vomba_flash_attn_type flash_attn_type);

// The features of every backend that reports them, as one text valid until the next call.
const char * vomba_print_system_info(void);

// One callback for the tensor library and the engine; null restores the default (standard error).
void vomba_log_set(zarn_log_callback log_callback, void * user_data);
void vomba_log_get(zarn_log_callback * log_callback, void ** user_data);

// Engine start-up, logging and small entry points (end)
// =============================================================================================

// =============================================================================================
// Adapters (begin)
//
// LoRA adapters and control vectors. An adapter is loaded for one model and freed with it at the
// latest; a context applies any set of loaded adapters with their scales. Freeing an adapter takes it
// out of every context using it.

struct vomba_adapter_lora;

// Null after logging why.
struct vomba_adapter_lora * vomba_adapter_lora_init(struct vomba_model * model, const char * path_lora);
// Null is ignored.
void vomba_adapter_lora_free(struct vomba_adapter_lora * adapter);
// As vomba_model_meta_val_str, for the adapter's metadata.
int32_t vomba_adapter_meta_val_str(const struct vomba_adapter_lora * adapter, const char * key, char * buf,
                                   size_t buf_size);
// Metadata entries in one fixed order; i out of range gives -1 and an empty buffer.
int32_t vomba_adapter_meta_count(const struct vomba_adapter_lora * adapter);
int32_t vomba_adapter_meta_key_by_index(const struct vomba_adapter_lora * adapter, int32_t i, char * buf,
                                        size_t buf_size);
int32_t vomba_adapter_meta_val_str_by_index(const struct vomba_adapter_lora * adapter, int32_t i, char * buf,
                                            size_t buf_size);
// The activation tokens of an activated LoRA (none for a plain adapter); the adapter must not be null
// for the tokens.
uint64_t            vomba_adapter_get_alora_n_invocation_tokens(const struct vomba_adapter_lora * adapter);
const vomba_token * vomba_adapter_get_alora_invocation_tokens(const struct vomba_adapter_lora * adapter);
// Makes exactly these adapters active with these scales; 0 on success.
int32_t vomba_set_adapters_lora(struct vomba_context * ctx, struct vomba_adapter_lora ** adapters, size_t n_adapters,
                                float * scales);
// One direction of n_embd values per layer from layer 1, applied to layers il_start..il_end; a null data
// switches it off. 0 on success, -1 on failure.
int32_t vomba_set_adapter_cvec(struct vomba_context * ctx, const float * data, size_t len, int32_t n_embd,
                               int32_t il_start, int32_t il_end);

// Adapters (end)
// =============================================================================================

// =============================================================================================
// Sampling (begin)
//
// A sampler narrows, reweights or picks among the candidates of one output row. Every sampler, chain
// and grammar sampler is a vomba_sampler behind one interface table.
// Ownership: a constructor's result belongs to the caller until it is added to a chain, which then owns
// and frees it; vomba_sampler_chain_remove hands a member back. vomba_sampler_free releases a sampler
// and, for a chain, all its members.
// Failure: constructors never fail; neutral parameters give a no-op sampler named "?" + the sampler's
// name. Misuse (a sampler that picks nothing, cloning a stateful sampler without a clone operation,
// performance calls on something other than a chain) ends the process through an assertion.
// Concurrency: samplers take no locks; one sampler is used by one thread at a time.

// The seed that asks for a random one.
#define VOMBA_DEFAULT_SEED 0xFFFFFFFF

typedef struct vomba_token_data {
    vomba_token id;
    float       logit;
    float       p; // probability, set by soft-max
} vomba_token_data;

typedef struct vomba_token_data_array {
    vomba_token_data * data;     // not owned; a sampler may move it forward
    size_t             size;     // samplers may lower it, never raise it
    int64_t            selected; // index of the chosen candidate, -1 for none
    bool               sorted;   // descending by logit
} vomba_token_data_array;

typedef void * vomba_sampler_context_t;

// What a chain hands through the graph forms of its members: the current candidates' logits row, their
// probabilities, the chosen token and the candidate ids (null: the whole vocabulary in id order).
struct vomba_sampler_data {
    struct zarn_tensor * logits;
    struct zarn_tensor * probs;
    struct zarn_tensor * sampled;
    struct zarn_tensor * candidates;
    int64_t              n_vocab;
};

struct vomba_sampler;

// Only name and apply are required; every other slot may be null.
struct vomba_sampler_i {
    const char *           (*name)  (const struct vomba_sampler * smpl);
    void                   (*accept)(struct vomba_sampler * smpl, vomba_token token);
    void                   (*apply) (struct vomba_sampler * smpl, vomba_token_data_array * cur_p);
    void                   (*reset) (struct vomba_sampler * smpl);
    struct vomba_sampler * (*clone) (const struct vomba_sampler * smpl);
    void                   (*free)  (struct vomba_sampler * smpl); // releases ctx, not the object

    // graph forms
    bool (*backend_init)     (struct vomba_sampler * smpl, zarn_backend_buffer_type_t buft);
    void (*backend_accept)   (struct vomba_sampler * smpl, struct zarn_context * ctx, struct zarn_cgraph * gf,
                              struct zarn_tensor * selected_token);
    void (*backend_apply)    (struct vomba_sampler * smpl, struct zarn_context * ctx, struct zarn_cgraph * gf,
                              struct vomba_sampler_data * data);
    void (*backend_set_input)(struct vomba_sampler * smpl);
};

struct vomba_sampler {
    const struct vomba_sampler_i * iface; // static, never owned
    vomba_sampler_context_t        ctx;   // owned; released by iface->free
};

struct vomba_sampler_chain_params {
    bool no_perf; // true: no time is measured
};

// One fixed bias for one token.
typedef struct vomba_logit_bias {
    vomba_token token;
    float       bias;
} vomba_logit_bias;

struct vomba_perf_sampler_data {
    double  t_sample_ms;
    int32_t n_sample;
};

// Defaults: no_perf true.
struct vomba_sampler_chain_params vomba_sampler_chain_default_params(void);

// A sampler holding the two pointers; it owns ctx.
struct vomba_sampler * vomba_sampler_init(const struct vomba_sampler_i * iface, vomba_sampler_context_t ctx);

// "(null)" for a sampler without a table.
const char * vomba_sampler_name  (const struct vomba_sampler * smpl);
// accept, apply and reset ignore a null sampler (accept and reset also a missing slot). apply refuses an
// empty candidate array with a log line and sets selected to -1.
void         vomba_sampler_accept(struct vomba_sampler * smpl, vomba_token token);
void         vomba_sampler_apply (struct vomba_sampler * smpl, vomba_token_data_array * cur_p);
void         vomba_sampler_reset (struct vomba_sampler * smpl);
// Null for null; an independent copy with the same parameters and state.
struct vomba_sampler * vomba_sampler_clone(const struct vomba_sampler * smpl);
// Null is ignored.
void         vomba_sampler_free  (struct vomba_sampler * smpl);

// A chain runs its members in order; the last member normally picks the token.
struct vomba_sampler * vomba_sampler_chain_init(struct vomba_sampler_chain_params params);
// The chain takes ownership of smpl.
void                   vomba_sampler_chain_add(struct vomba_sampler * chain, struct vomba_sampler * smpl);
// -1 gives the chain itself; null for something that is not a chain or an index out of range.
struct vomba_sampler * vomba_sampler_chain_get(struct vomba_sampler * chain, int32_t i);
int                    vomba_sampler_chain_n  (const struct vomba_sampler * chain);
// Removes member i and hands it to the caller; null for an index out of range.
struct vomba_sampler * vomba_sampler_chain_remove(struct vomba_sampler * chain, int32_t i);

// Samplers that pick the token.
struct vomba_sampler * vomba_sampler_init_greedy(void);
struct vomba_sampler * vomba_sampler_init_dist  (uint32_t seed);

// Truncation and temperature.
struct vomba_sampler * vomba_sampler_init_top_k      (int32_t k);
struct vomba_sampler * vomba_sampler_init_top_p      (float p, size_t min_keep);
struct vomba_sampler * vomba_sampler_init_min_p      (float p, size_t min_keep);
struct vomba_sampler * vomba_sampler_init_typical    (float p, size_t min_keep);
struct vomba_sampler * vomba_sampler_init_temp       (float t);
// Entropy-driven temperature in [t - delta, t + delta].
struct vomba_sampler * vomba_sampler_init_temp_ext   (float t, float delta, float exponent);
struct vomba_sampler * vomba_sampler_init_top_n_sigma(float n);

// Removes, with probability p, every top candidate with probability >= t but the least likely of them.
struct vomba_sampler * vomba_sampler_init_xtc(float p, float t, size_t min_keep, uint32_t seed);
// Mirostat: steers the surprise of the chosen tokens towards tau; picks the token.
struct vomba_sampler * vomba_sampler_init_mirostat   (int32_t n_vocab, uint32_t seed, float tau, float eta, int32_t m);
struct vomba_sampler * vomba_sampler_init_mirostat_v2(uint32_t seed, float tau, float eta);
// Reshapes the logits around a target probability that adapts to the accepted tokens; picks the token.
struct vomba_sampler * vomba_sampler_init_adaptive_p (float target, float decay, uint32_t seed);

// Repetition, frequency and presence penalties over the last penalty_last_n accepted tokens.
struct vomba_sampler * vomba_sampler_init_penalties(int32_t penalty_last_n, float penalty_repeat, float penalty_freq,
                                                    float penalty_present);
// DRY: penalises the token that would extend a sequence already repeated in the history; the breakers
// stop a repeat. penalty_last_n -1 means the whole context.
struct vomba_sampler * vomba_sampler_init_dry(const struct vomba_vocab * vocab, int32_t n_ctx_train, float multiplier,
                                              float base, int32_t allowed_length, int32_t penalty_last_n,
                                              const char ** seq_breakers, size_t num_breakers);
struct vomba_sampler * vomba_sampler_init_logit_bias(int32_t n_vocab, int32_t n_logit_bias,
                                                     const vomba_logit_bias * logit_bias);
// Fill-in-the-middle: favours ending the fill when text candidates are weak; merges prefix candidates.
struct vomba_sampler * vomba_sampler_init_infill(const struct vomba_vocab * vocab);

// Grammar: masks every candidate the ZBNF grammar (start rule grammar_root) cannot continue with.
// A null or empty text gives a sampler that constrains nothing. Null, after one logged line, when the text
// does not parse, lacks the start rule or is left-recursive, or a trigger pattern does not compile.
// Accepting a token the grammar cannot take ends the grammar (it then lets only end-of-generation tokens
// through; vomba_sampler_grammar_failed says so); reset the sampler before its next use.
struct vomba_sampler * vomba_sampler_init_grammar(const struct vomba_vocab * vocab, const char * grammar_str,
                                                  const char * grammar_root);
// Lazy: constrains nothing until one of the trigger words appears in the generated text (searched as plain
// text) or a trigger token is generated; the grammar then takes the text from the trigger on.
struct vomba_sampler * vomba_sampler_init_grammar_lazy(const struct vomba_vocab * vocab, const char * grammar_str,
                                                       const char * grammar_root, const char ** trigger_words,
                                                       size_t num_trigger_words, const vomba_token * trigger_tokens,
                                                       size_t num_trigger_tokens);
// As the lazy form with regular expressions (ECMAScript): the grammar takes the text from the first capture
// group that matched something, else from the match. Patterns see the most recent 1024 bytes of text.
struct vomba_sampler * vomba_sampler_init_grammar_lazy_patterns(const struct vomba_vocab * vocab,
                                                                const char * grammar_str, const char * grammar_root,
                                                                const char ** trigger_patterns,
                                                                size_t num_trigger_patterns,
                                                                const vomba_token * trigger_tokens,
                                                                size_t num_trigger_tokens);

// Feeds text to a grammar sampler that is not waiting for a trigger, as if it had been generated (a
// generation prompt the grammar starts with). False, after one logged line, when the grammar cannot take
// it (the grammar has then ended), or smpl is no grammar sampler or waits for a trigger.
bool vomba_sampler_grammar_accept_text(struct vomba_sampler * smpl, const char * text);
// Whether a grammar sampler's grammar ended on a token or text it could not take, or on an end of
// generation before it was complete; cleared by a reset. False for any other sampler.
bool vomba_sampler_grammar_failed(const struct vomba_sampler * smpl);

// The resolved seed of dist and mirostat samplers; for a chain the last member's that has one;
// VOMBA_DEFAULT_SEED otherwise.
uint32_t vomba_sampler_get_seed(const struct vomba_sampler * smpl);

// Applies the sampler to output idx of ctx (logits, or what graph sampling left) and accepts the token it
// picks; returns that token. VOMBA_TOKEN_NULL, with a log line, when idx names no output row or the
// sampler picks nothing.
vomba_token vomba_sampler_sample(struct vomba_sampler * smpl, struct vomba_context * ctx, int32_t idx);

// Performance counters of a chain (anything else is a fatal error).
struct vomba_perf_sampler_data vomba_perf_sampler      (const struct vomba_sampler * chain);
void                           vomba_perf_sampler_print(const struct vomba_sampler * chain);
void                           vomba_perf_sampler_reset(struct vomba_sampler * chain);

// Sampling (end)
// =============================================================================================

// =============================================================================================
// State (begin)
//
// A context's whole state (its model's architecture and every sequence in its memory) or one
// sequence's state, saved into a caller buffer or a file and restored into a context of the same
// model. Sizes are in bytes; every function returns 0 or false after one logged line on failure (a
// short buffer, a foreign architecture, a payload the memory cannot place). A failed restore leaves
// the restored sequence (or, for the whole state, the memory) empty. Saving first applies pending
// position shifts and copies, so a saved state equals what the context holds.

// Sequence state flags: leave out the attention part that is not windowed; keep tensor data in
// device memory (not offered: refused).
#define VOMBA_STATE_SEQ_FLAGS_SWA_ONLY  1
#define VOMBA_STATE_SEQ_FLAGS_ON_DEVICE 2

size_t vomba_state_get_size(struct vomba_context * ctx);
size_t vomba_state_get_data(struct vomba_context * ctx, uint8_t * dst, size_t size);
size_t vomba_state_set_data(struct vomba_context * ctx, const uint8_t * src, size_t size);

// Session files: the tokens and the whole state.
bool vomba_state_load_file(struct vomba_context * ctx, const char * path_session, vomba_token * tokens_out,
                           size_t n_token_capacity, size_t * n_token_count_out);
bool vomba_state_save_file(struct vomba_context * ctx, const char * path_session, const vomba_token * tokens,
                           size_t n_token_count);

// One sequence; restoring goes into dest_seq_id, whatever sequence was saved.
size_t vomba_state_seq_get_size(struct vomba_context * ctx, vomba_seq_id seq_id);
size_t vomba_state_seq_get_data(struct vomba_context * ctx, uint8_t * dst, size_t size, vomba_seq_id seq_id);
size_t vomba_state_seq_set_data(struct vomba_context * ctx, const uint8_t * src, size_t size, vomba_seq_id dest_seq_id);
size_t vomba_state_seq_get_size_ext(struct vomba_context * ctx, vomba_seq_id seq_id, uint32_t flags);
size_t vomba_state_seq_get_data_ext(struct vomba_context * ctx, uint8_t * dst, size_t size, vomba_seq_id seq_id,
                                    uint32_t flags);
size_t vomba_state_seq_set_data_ext(struct vomba_context * ctx, const uint8_t * src, size_t size,
                                    vomba_seq_id dest_seq_id, uint32_t flags);

// Sequence files: the tokens and one sequence. Save returns the file size, load the bytes read.
size_t vomba_state_seq_save_file(struct vomba_context * ctx, const char * filepath, vomba_seq_id seq_id,
                                 const vomba_token * tokens, size_t n_token_count);
size_t vomba_state_seq_load_file(struct vomba_context * ctx, const char * filepath, vomba_seq_id dest_seq_id,
                                 vomba_token * tokens_out, size_t n_token_capacity, size_t * n_token_count_out);

// Older names: the unbounded forms trust the buffer to be large enough.
size_t vomba_get_state_size(struct vomba_context * ctx);
size_t vomba_copy_state_data(struct vomba_context * ctx, uint8_t * dst);
size_t vomba_set_state_data(struct vomba_context * ctx, const uint8_t * src);
bool   vomba_load_session_file(struct vomba_context * ctx, const char * path_session, vomba_token * tokens_out,
                               size_t n_token_capacity, size_t * n_token_count_out);
bool   vomba_save_session_file(struct vomba_context * ctx, const char * path_session, const vomba_token * tokens,
                               size_t n_token_count);

// State (end)
// =============================================================================================

// =============================================================================================
// Training (begin)
//
// A context fine-tunes the f32 weights of its model over a dataset of token sequences with next-token
// labels (zarn_opt_dataset of i32 data and labels, one context of tokens per datapoint). The model's
// weights change in place, so it must be loaded with load mode none (mapped weights are read-only).

// Chooses the weights to train; userdata as given.
typedef bool (*vomba_opt_param_filter)(const struct zarn_tensor * tensor, void * userdata);

// Accepts every weight.
bool vomba_opt_param_filter_all(const struct zarn_tensor * tensor, void * userdata);

struct vomba_opt_params {
    uint32_t n_ctx_train; // tokens per datapoint; 0: the context's n_ctx

    vomba_opt_param_filter param_filter;
    void *                 param_filter_ud;

    zarn_opt_get_optimizer_params get_opt_pars; // asked before every optimizer step
    void *                        get_opt_pars_ud;

    enum zarn_opt_optimizer_type optimizer_type;
};

// Once per context: sets the model's n_ctx_train and marks the weights the filter accepts (the token
// embedding and rope factors never). A context whose batch sizes do not divide n_ctx_train, or a
// model with mapped weights, ends the process with the reason.
void vomba_opt_init(struct vomba_context * ctx, struct vomba_model * model, struct vomba_opt_params params);

// Trains on the datapoints before idata_split and evaluates the rest (0 <= idata_split <= ndata).
// Returns false when a non-finite training loss stopped the epoch (that step was not applied).
bool vomba_opt_epoch(struct vomba_context * ctx, zarn_opt_dataset_t dataset, zarn_opt_result_t result_train,
                     zarn_opt_result_t result_eval, int64_t idata_split,
                     zarn_opt_epoch_callback callback_train, zarn_opt_epoch_callback callback_eval);

// Training (end)
// =============================================================================================

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// "none", "mmap", "mlock", "mmap+mlock", "dio" (exact); throws std::invalid_argument for another text.
enum vomba_load_mode vomba_load_mode_from_str(const char * text);
#endif
