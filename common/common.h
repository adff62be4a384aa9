#pragma once

// Shared helpers of the common layer: text formatting and splitting, escapes, metadata overrides,
// glob matching, file names and directories, the model cache, UTF-8, CPU parameters, token and
// batch helpers, prompt checkpoints, build information and the child-process interface.
//
// None of the free functions keep state between calls; all may run on any thread unless they take a
// context, which belongs to the thread that owns it. Failures of the caller's input throw
// std::invalid_argument, other failures std::runtime_error; broken invariants abort.

#include "vomba.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#ifndef COMMON_ATTRIBUTE_FORMAT
#    define COMMON_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#endif

#define DIRECTORY_SEPARATOR '/'

// ---------------------------------------------------------------------------------------------
// Strings

COMMON_ATTRIBUTE_FORMAT(1, 2)
std::string common_string_format(const char * fmt, ...);

// Without leading and trailing C-locale white space.
std::string common_string_strip(const std::string & s);
// The longest common substring; among equally long ones the one ending first in a.
std::string common_string_lcs(std::string_view a, std::string_view b);
// Local time "YYYY_MM_DD-HH_MM_SS.nnnnnnnnn".
std::string common_string_get_sortable_timestamp();
// Every non-overlapping occurrence, left to right; an empty search changes nothing.
void        common_string_replace_all(std::string & s, const std::string & search, const std::string & replace);
// A backslash before each regular-expression metacharacter.
std::string common_regex_escape(const std::string & s);
std::string common_string_join(const std::vector<std::string> & values, const std::string & separator);
// Every separator ends a part: "a,b," gives a, b and an empty part; "" gives one empty part.
std::vector<std::string> common_string_split(const std::string & s, const std::string & separator);
std::string common_string_repeat(const std::string & s, size_t n);

std::string common_string_from(bool value);
std::string common_string_from(const std::vector<int> & values);
std::string common_string_from(const struct vomba_context * ctx, const std::vector<vomba_token> & tokens);
std::string common_string_from(const struct vomba_context * ctx, const struct vomba_batch & batch);

// \n \r \t \' \" \\ and \xHH, in place; anything else is kept as written.
void common_string_process_escapes(std::string & s);

// Parses "KEY=TYPE:VALUE" (int, float, bool, str) and appends it; false after logging why.
bool common_string_parse_kv_override(const char * data, std::vector<vomba_model_kv_override> & overrides);

// "*" and "?" stop at "/", "**" crosses it, "[...]" and "[!...]" classes. Linear in time: no backtracking
// blow-up on many stars.
bool common_glob_match(const std::string & pattern, const std::string & text);
bool common_glob_match(const char * pattern, const char * text);

// ---------------------------------------------------------------------------------------------
// Files

// A safe file name: 1-255 bytes of valid UTF-8 without control, separator-lookalike or reserved
// characters, no "..", no leading blank, no trailing blank or dot. With allow_subdirs "/" and "\" may
// separate parts, but the name must not begin with one.
bool common_fs_validate_filename(const std::string & filename, bool allow_subdirs = false);
// true when base joined with rel (resolved, symbolic links included) stays inside base.
bool common_fs_path_is_inside(const std::string & base, const std::string & rel);
// Creates every missing directory before the last "/"; false when one cannot be made.
bool common_fs_create_directory_with_parents(const std::string & path);
bool common_fs_is_directory(const std::string & path);
// VOMBA_CACHE, else $XDG_CACHE_HOME/vombakit, else ~/.cache/vombakit; always ends with "/".
// Throws std::runtime_error when no home directory can be found.
std::string common_fs_get_cache_directory();
// The cache directory (created) plus a name without "/"; throws when the directory cannot be made.
std::string common_fs_get_cache_file(const std::string & filename);

struct common_file_info {
    std::string path;
    std::string name;
    uint64_t    size   = 0;
    bool        is_dir = false;
};
// Entries of one directory, not recursive; missing or non-directory paths give an empty list.
std::vector<common_file_info> common_fs_list(const std::string & path, bool include_directories);
std::ifstream common_fs_open_ifstream(const std::string & path, std::ios_base::openmode mode = std::ios_base::in);

// ---------------------------------------------------------------------------------------------
// UTF-8

enum utf8_parse_status {
    UTF8_PARSE_SUCCESS    = 0,
    UTF8_PARSE_INCOMPLETE = 1,
    UTF8_PARSE_INVALID    = 2,
};

struct utf8_parse_result {
    uint32_t          codepoint      = 0;
    uint64_t          bytes_consumed = 0;
    utf8_parse_status status         = UTF8_PARSE_INCOMPLETE;
};

size_t            common_utf8_sequence_length(unsigned char first_byte);
utf8_parse_result common_parse_utf8_codepoint(std::string_view text, size_t offset);
// false when the text ends inside a multi-byte character.
bool              common_utf8_is_complete(const std::string & s);
// Throws std::invalid_argument("invalid codepoint") above 0x10FFFF.
std::string       common_unicode_cpt_to_utf8(uint32_t cp);
std::string       common_unicode_cpts_to_utf8(const std::vector<uint32_t> & cps);

// ---------------------------------------------------------------------------------------------
// CPU parameters

#define COMMON_MAX_N_CPUS 512

// One CPU parameter set: threads, the CPUs they may run on, their priority and polling.
struct common_cpu_params {
    int                      n_threads                   = -1; // negative: not set
    bool                     cpumask[COMMON_MAX_N_CPUS]  = { false };
    bool                     mask_valid                  = false; // a mask or range was given
    enum zarn_sched_priority priority                    = ZARN_SCHED_PRIO_NORMAL;
    bool                     strict_cpu                  = false; // one worker per CPU of the mask
    uint32_t                 poll                        = 50;    // 0 to 100
};

// Performance cores (distinct package and core pairs), else half the hardware threads above 4.
int32_t common_cpu_get_num_physical_cores();
int32_t common_cpu_get_num_math();

// "[start]-[end]"; false after logging why. A part that is not a number throws std::invalid_argument.
bool common_parse_cpu_range(const std::string & range, bool (&boolmask)[COMMON_MAX_N_CPUS]);
// Hexadecimal, optional "0x"; the last digit covers CPUs 0-3. False after logging a bad character.
bool common_parse_cpu_mask(const std::string & mask, bool (&boolmask)[COMMON_MAX_N_CPUS]);
// Fills an unset thread count from the role model (or the core count) and warns about a short mask.
void common_postprocess_cpu_params(common_cpu_params & cpuparams, const common_cpu_params * role_model = nullptr);
// Sets the process's niceness for the priority; false (with a warning) when the process may not.
bool common_set_process_priority(enum zarn_sched_priority prio);

struct zarn_threadpool_params common_threadpool_params_from_cpu_params(const common_cpu_params & params);

// ---------------------------------------------------------------------------------------------
// Tokens and batches

std::vector<vomba_token> common_tokenize(const struct vomba_vocab * vocab, const std::string & text, bool add_special,
                                         bool parse_special = false);
std::vector<vomba_token> common_tokenize(const struct vomba_context * ctx, const std::string & text, bool add_special,
                                         bool parse_special = false);
std::string common_token_to_piece(const struct vomba_vocab * vocab, vomba_token token, bool special = true);
std::string common_token_to_piece(const struct vomba_context * ctx, vomba_token token, bool special = true);
std::string common_detokenize(const struct vomba_vocab * vocab, const std::vector<vomba_token> & tokens,
                              bool special = true);
std::string common_detokenize(const struct vomba_context * ctx, const std::vector<vomba_token> & tokens,
                              bool special = true);

void common_batch_clear(struct vomba_batch & batch);
// Appends one token; a batch without room aborts.
void common_batch_add(struct vomba_batch & batch, vomba_token id, vomba_pos pos,
                      const std::vector<vomba_seq_id> & seq_ids, bool logits);

// Sequence-memory edits applied to a target context and, when set, its draft context.
struct common_memory {
    struct vomba_context * ctx_tgt = nullptr;
    struct vomba_context * ctx_dft = nullptr;

    void init(struct vomba_context * tgt, struct vomba_context * dft);
    // Both removals must succeed; a failure aborts (callers ask only what the probe allows).
    bool seq_rm(vomba_seq_id seq, vomba_pos p0, vomba_pos p1);
    void seq_cp(vomba_seq_id src, vomba_seq_id dst, vomba_pos p0, vomba_pos p1);
    void seq_add(vomba_seq_id seq, vomba_pos p0, vomba_pos p1, vomba_pos delta);
};

enum common_context_seq_rm_type {
    COMMON_CONTEXT_SEQ_RM_TYPE_NO      = 0,
    COMMON_CONTEXT_SEQ_RM_TYPE_PART    = 1,
    COMMON_CONTEXT_SEQ_RM_TYPE_FULL    = 2,
    COMMON_CONTEXT_SEQ_RM_TYPE_BOUNDED = 3,
};

// What the context's memory can remove; decodes two tokens and clears the memory afterwards.
common_context_seq_rm_type common_context_can_seq_rm(struct vomba_context * ctx);

// One sequence's saved state at a point of a prompt, for the target and the draft context.
struct common_prompt_checkpoint {
    int64_t n_tokens = 0;
    int32_t pos_min  = 0;
    int32_t pos_max  = 0;

    std::vector<uint8_t> data_tgt;
    std::vector<uint8_t> data_dft;
    std::vector<uint8_t> data_dft_ext;

    size_t size() const;
    bool   empty() const;
    void   clear();
    void   clear_tgt();
    void   clear_dft();
    void   update_pos(int64_t n_tokens, int32_t pos_min, int32_t pos_max);
    // Save or restore the sequence's state; a null context (or an empty buffer on load) does nothing.
    // A size the engine disagrees with aborts.
    void   update_tgt(struct vomba_context * ctx, vomba_seq_id seq, uint32_t flags);
    void   update_dft(struct vomba_context * ctx, vomba_seq_id seq, uint32_t flags);
    void   load_tgt(struct vomba_context * ctx, vomba_seq_id seq, uint32_t flags) const;
    void   load_dft(struct vomba_context * ctx, vomba_seq_id seq, uint32_t flags) const;
};

// Decodes the last n_new of tokens at n_past (advanced by what was decoded); with save_state and more
// than one new token, saves a session file before the last token. False after logging a failure.
bool common_prompt_batch_decode(struct vomba_context * ctx, const std::vector<vomba_token> & tokens, size_t n_new,
                                int32_t & n_past, int32_t n_batch, const std::string & state_path, bool save_state);
bool common_replay_last_token(struct vomba_context * ctx, vomba_token token, int32_t pos);

// embd_norm: -1 none, 0 max-abs to the int16 range, 2 Euclidean, other p the p-norm.
void  common_embd_normalize(const float * inp, float * out, int n, int embd_norm);
float common_embd_similarity_cos(const float * embd1, const float * embd2, int n);

// The learning-rate schedule of the training driver: halves every fixed number of epochs down to lr_min.
struct common_lr_opt {
    float    lr0          = 1e-5f;
    float    lr_min       = -1;
    float    decay_epochs = -1;
    float    scale_epoch  = 0;
    float    wd           = 0;
    unsigned epochs       = 2;
    unsigned epoch        = 0;

    void  init();
    float get_lr(float e) const;
};

// "adamw" (any case) 0, "sgd" 1, anything else 2 (invalid).
int common_opt_get_optimizer(const char * name);

// Adds the microseconds of its scope to the counter (nothing when disabled).
struct common_time_meas {
    common_time_meas(int64_t & t_acc, bool disable = false);
    ~common_time_meas();
    common_time_meas(const common_time_meas &) = delete;

    const int64_t t_start_us; // -1 when disabled
    int64_t &     t_acc;
};

// ---------------------------------------------------------------------------------------------
// Build information (fixed when the program is built)

int          vomba_build_number();
const char * vomba_commit();
const char * vomba_compiler();
const char * vomba_build_target();
// "b<number>-<revision>", the same text on every call.
const char * vomba_build_info();
void         vomba_print_build_info();

// ---------------------------------------------------------------------------------------------
// Child processes: this build starts none, and every operation says so.

struct common_subproc {
    uint64_t handle      = 0;
    FILE *   stdin_fp    = nullptr;
    FILE *   stdout_fp   = nullptr;
    FILE *   stderr_fp   = nullptr;

    static bool is_supported();
    bool   create(const std::vector<std::string> & args, int32_t flags, const std::vector<std::string> & env,
                  const char * cwd);
    bool   has_handle() const;
    bool   alive();
    FILE * stdin_file();
    FILE * stdout_file();
    FILE * stderr_file();
    void   close_stdin();
    void   terminate();
    int    join();
};

// ---------------------------------------------------------------------------------------------
// Control vectors

struct common_control_vector_load_info {
    float       strength = 1.0f;
    std::string fname;
};

// n_embd -1 (and no data) when loading failed or nothing was loaded; layer L at n_embd * (L - 1).
struct common_control_vector_data {
    int                n_embd = -1;
    std::vector<float> data;
};

// Sums strength x direction of every file per layer; failures are logged, never thrown.
common_control_vector_data common_control_vector_load(const std::vector<common_control_vector_load_info> & load_infos);
