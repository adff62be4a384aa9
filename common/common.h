#pragma once

// Shared helpers of the common layer: text formatting and splitting, escapes, metadata overrides,
// glob matching, file names and directories, the model cache, UTF-8, CPU parameters, token and
// batch helpers, prompt checkpoints, build information and the child-process interface.
//
// None of the free functions keep state between calls; all may run on any thread unless they take a
// context, which belongs to the thread that owns it. Failures of the caller's input throw
// std::invalid_argument, other failures std::runtime_error; broken invariants abort.

#include "sampling.h"
#include "vomba.h"
#include "zarn-backend.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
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
// The text with every byte sequence that is not a character the JSON writer accepts (a stray or missing
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF) replaced by U+FFFD. A character
// cut off by the end of the text is replaced too, unless tail is given: then it is left out and its bytes
// are stored there, since more text may complete it.
std::string       common_utf8_replace_invalid(const std::string & text, std::string * tail = nullptr);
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

// Throws std::invalid_argument "the model has no vocabulary" for a vocabulary without a tokenizer.
std::vector<vomba_token> common_tokenize(const struct vomba_vocab * vocab, const std::string & text, bool add_special,
                                         bool parse_special = false);
std::vector<vomba_token> common_tokenize(const struct vomba_context * ctx, const std::string & text, bool add_special,
                                         bool parse_special = false);
// Empty for every id without a vocabulary; std::invalid_argument for an id outside the vocabulary.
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

// One sequence's saved state at a point of a prompt: the target context's, the draft context's and the
// speculative decoder's. Copyable; main-thread use like the contexts it reads.
struct common_prompt_checkpoint {
    int64_t n_tokens = 0;  // prompt tokens the state covers
    int32_t id_task  = -1; // the task that made it
    int32_t pos_min  = 0;
    int32_t pos_max  = 0;

    std::vector<uint8_t> data_tgt;
    std::vector<uint8_t> data_dft;
    std::vector<uint8_t> data_spec;

    size_t size() const;
    bool   empty() const;
    void   clear();
    void   clear_tgt();
    void   clear_dft();
    void   update_pos(int64_t n_tokens, int32_t pos_min, int32_t pos_max);
    // Save or restore the sequence's state; a null context (or an empty buffer on load) does nothing and
    // succeeds. A size the engine disagrees with logs "checkpoint size mismatch: expected %zu, got %zu"
    // and gives false; after a failed load the engine has emptied the sequence.
    bool   update_tgt(struct vomba_context * ctx, vomba_seq_id seq, uint32_t flags);
    bool   update_dft(struct vomba_context * ctx, vomba_seq_id seq, uint32_t flags);
    bool   load_tgt(struct vomba_context * ctx, vomba_seq_id seq, uint32_t flags) const;
    bool   load_dft(struct vomba_context * ctx, vomba_seq_id seq, uint32_t flags) const;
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

// Optimizer parameters of the current epoch of the common_lr_opt userdata points to: the default
// parameters with both learning rates at get_lr(epoch) and both weight decays at wd.
struct zarn_opt_optimizer_params common_opt_lr_pars(void * userdata);

// A training dataset of i32 datapoints of vomba_n_ctx(ctx) tokens starting every stride tokens, each
// labelled with the same tokens shifted by one; (tokens - n_ctx - 1) / stride datapoints. Throws
// std::invalid_argument when that leaves none (stride 0, or fewer than n_ctx + 1 + stride tokens).
// The caller frees the dataset with zarn_opt_dataset_free.
zarn_opt_dataset_t common_opt_dataset_init(struct vomba_context * ctx, const std::vector<vomba_token> & tokens,
                                           int64_t stride);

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
// Child processes. A child gets pipes for its three standard streams. The object owns the child: its
// destructor closes the streams and, for a child not yet joined, kills it and collects its status, so no
// child outlives its owner unnoticed. A build configured with VOMBA_SUBPROCESS=OFF starts none:
// is_supported() is false there and every operation gives its empty answer. terminate() may run on
// another thread while one thread reads the child's output and one waits in join(); the rest belong to
// one thread at a time.

// Flags of create().
enum common_subproc_flag : int32_t {
    // The child's error output goes to its standard output pipe; stderr_file() is then null.
    COMMON_SUBPROC_MERGE_STDERR = 1,
};

struct common_subproc {
    uint64_t handle      = 0; // opaque: the process record, 0 when no child was created
    FILE *   stdin_fp    = nullptr;
    FILE *   stdout_fp   = nullptr;
    FILE *   stderr_fp   = nullptr;

    common_subproc() = default;
    ~common_subproc();
    common_subproc(const common_subproc &)             = delete;
    common_subproc & operator=(const common_subproc &) = delete;
    common_subproc(common_subproc && other) noexcept;
    common_subproc & operator=(common_subproc && other) noexcept;

    static bool is_supported();
    // Starts args[0] (searched on PATH when it has no slash) with the rest as its arguments. env holds
    // NAME=VALUE entries and replaces the environment; empty means the child inherits this process's.
    // cwd null or empty keeps the current directory. False (nothing started) for an empty argument list,
    // an object that already has a child, or a program that cannot be started.
    bool   create(const std::vector<std::string> & args, int32_t flags, const std::vector<std::string> & env,
                  const char * cwd);
    bool   has_handle() const;
    // True while the child runs (an ended child that was not joined yet is not alive).
    bool   alive();
    FILE * stdin_file();
    FILE * stdout_file();
    FILE * stderr_file();
    // Closes the child's standard input: it reads end of file.
    void   close_stdin();
    // Asks the child and the processes it started to end (SIGTERM), and kills them (SIGKILL) when they
    // are still there after timeout_ms; 0 kills at once. Returns without waiting when there is no child
    // or it has ended.
    void   terminate(int timeout_ms = 3000);
    // Waits for the child's end: its exit status, 128 + the signal number for a child ended by a
    // signal, -1 without a child. A second call gives the same status.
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

// ---------------------------------------------------------------------------------------------
// The configuration record and its sub-records. Plain values: copyable, handles not owned.

// Tool ids: which options an option table offers.
enum vomba_example {
    VOMBA_EXAMPLE_BATCHED,
    VOMBA_EXAMPLE_DEBUG,
    VOMBA_EXAMPLE_COMMON,
    VOMBA_EXAMPLE_SPECULATIVE,
    VOMBA_EXAMPLE_COMPLETION,
    VOMBA_EXAMPLE_CHAT,
    VOMBA_EXAMPLE_EMBEDDING,
    VOMBA_EXAMPLE_PERPLEXITY,
    VOMBA_EXAMPLE_RETRIEVAL,
    VOMBA_EXAMPLE_PASSKEY,
    VOMBA_EXAMPLE_IMATRIX,
    VOMBA_EXAMPLE_BATCHED_BENCH,
    VOMBA_EXAMPLE_SERVER,
    VOMBA_EXAMPLE_CONTROL_VECTOR,
    VOMBA_EXAMPLE_EXPORT_LORA,
    VOMBA_EXAMPLE_MTMD,
    VOMBA_EXAMPLE_LOOKUP,
    VOMBA_EXAMPLE_PARALLEL,
    VOMBA_EXAMPLE_TTS,
    VOMBA_EXAMPLE_DIFFUSION,
    VOMBA_EXAMPLE_FINETUNE,
    VOMBA_EXAMPLE_FIT,
    VOMBA_EXAMPLE_RESULTS,
    VOMBA_EXAMPLE_OUTPUT_ONLY,
    VOMBA_EXAMPLE_FETCH,
    VOMBA_EXAMPLE_TOKENIZE,

    VOMBA_EXAMPLE_COUNT,
};

enum common_reasoning_format {
    COMMON_REASONING_FORMAT_NONE            = 0,
    COMMON_REASONING_FORMAT_AUTO            = 1,
    COMMON_REASONING_FORMAT_DEEPSEEK_LEGACY = 2,
    COMMON_REASONING_FORMAT_DEEPSEEK        = 3,
};

enum common_grammar_trigger_type {
    COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN        = 0,
    COMMON_GRAMMAR_TRIGGER_TYPE_WORD         = 1,
    COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN      = 2,
    COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL = 3,
};

struct common_grammar_trigger {
    int32_t     type  = COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN;
    std::string value;
    vomba_token token = -1;
};

enum common_speculative_type : int { // fixed type: values read from settings may lie outside the list
    COMMON_SPECULATIVE_TYPE_NONE          = 0,
    COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE  = 1,
    COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3  = 2,
    COMMON_SPECULATIVE_TYPE_DRAFT_MTP     = 3,
    COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH  = 4,
    COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK  = 5,
    COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE  = 6,
    COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K   = 7,
    COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V = 8,
    COMMON_SPECULATIVE_TYPE_NGRAM_MOD     = 9,
    COMMON_SPECULATIVE_TYPE_NGRAM_CACHE   = 10,
};

// Bits of common_params_sampling::user_set: settings the user gave explicitly.
enum common_params_sampling_config : uint64_t {
    COMMON_PARAMS_SAMPLING_CONFIG_SAMPLERS        = 1 << 0,
    COMMON_PARAMS_SAMPLING_CONFIG_TOP_K           = 1 << 1,
    COMMON_PARAMS_SAMPLING_CONFIG_TOP_P           = 1 << 2,
    COMMON_PARAMS_SAMPLING_CONFIG_MIN_P           = 1 << 3,
    COMMON_PARAMS_SAMPLING_CONFIG_XTC_PROBABILITY = 1 << 4,
    COMMON_PARAMS_SAMPLING_CONFIG_XTC_THRESHOLD   = 1 << 5,
    COMMON_PARAMS_SAMPLING_CONFIG_TEMP            = 1 << 6,
    COMMON_PARAMS_SAMPLING_CONFIG_PENALTY_LAST_N  = 1 << 7,
    COMMON_PARAMS_SAMPLING_CONFIG_PENALTY_REPEAT  = 1 << 8,
    COMMON_PARAMS_SAMPLING_CONFIG_MIROSTAT        = 1 << 9,
    COMMON_PARAMS_SAMPLING_CONFIG_MIROSTAT_TAU    = 1 << 10,
    COMMON_PARAMS_SAMPLING_CONFIG_MIROSTAT_ETA    = 1 << 11,
};

struct common_params_model {
    std::string path;
    std::string url;
    std::string hf_repo;
    std::string hf_file;
    std::string docker_repo;

    // The hub repository, else the address, else the path; "" when none is set.
    std::string get_name() const;
};

struct common_params_sampling {
    uint32_t seed              = 0xFFFFFFFF; // random
    int32_t  history_length    = 64;
    int32_t  n_probs           = 0;
    int32_t  min_keep          = 0;
    int32_t  top_k             = 40;
    float    top_p             = 0.95f;
    float    min_p             = 0.05f;
    float    xtc_probability   = 0.00f;
    float    xtc_threshold     = 0.10f;
    float    typical_p         = 1.00f;
    float    temperature       = 0.80f;
    float    dynatemp_range    = 0.00f;
    float    dynatemp_exponent = 1.00f;
    int32_t  repeat_last_n     = 64;
    float    repeat_penalty    = 1.00f;
    float    frequency_penalty = 0.00f;
    float    presence_penalty  = 0.00f;
    float    dry_multiplier    = 0.0f;
    float    dry_base          = 1.75f;
    int32_t  dry_allowed_length = 2;
    int32_t  dry_penalty_last_n = -1;
    float    adaptive_target   = -1.0f;
    float    adaptive_decay    = 0.90f;
    int32_t  mirostat          = 0;
    float    top_n_sigma       = -1.00f;
    float    mirostat_tau      = 5.00f;
    float    mirostat_eta      = 0.10f;
    bool     ignore_eos        = false;
    bool     no_perf           = false;
    uint64_t user_set          = 0;

    std::vector<std::string> dry_sequence_breakers = { "\n", ":", "\"", "*" };

    std::vector<enum common_sampler_type> samplers = {
        COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_DRY,   COMMON_SAMPLER_TYPE_TOP_N_SIGMA,
        COMMON_SAMPLER_TYPE_TOP_K,     COMMON_SAMPLER_TYPE_TYPICAL_P, COMMON_SAMPLER_TYPE_TOP_P,
        COMMON_SAMPLER_TYPE_MIN_P,     COMMON_SAMPLER_TYPE_XTC,   COMMON_SAMPLER_TYPE_TEMPERATURE,
    };

    int32_t                             grammar_type = 0; // 0 none, 1 user grammar, 2 from a JSON schema
    std::string                         grammar;
    bool                                grammar_lazy = false;
    std::vector<common_grammar_trigger> grammar_triggers;
    std::set<vomba_token>               preserved_tokens;

    std::vector<vomba_logit_bias> logit_bias;
    std::vector<vomba_logit_bias> logit_bias_eog;

    std::string generation_prompt;

    int32_t                           reasoning_budget_tokens = -1;
    std::vector<vomba_token>          reasoning_budget_start;
    std::vector<std::vector<vomba_token>> reasoning_budget_end;
    std::vector<vomba_token>          reasoning_budget_forced;
    std::string                       reasoning_budget_message;
    bool                              reasoning_budget_always = false;

    bool backend_sampling = false;

    // The parameters as text for the log (at most 1023 bytes).
    std::string print() const;
};

struct common_params_speculative_ngram_cache {
    std::string lookup_cache_static;
    std::string lookup_cache_dynamic;
};

struct common_params_speculative_draft {
    int32_t n_max   = 3;
    int32_t n_min   = 0;
    float   p_split = 0.1f;
    float   p_min   = 0.0f;
    bool    backend_sampling = true;

    common_params_model model;

    struct vomba_context * ctx_tgt = nullptr;
    struct vomba_context * ctx_dft = nullptr;

    int32_t   n_gpu_layers = -1;
    zarn_type cache_type_k = ZARN_TYPE_F16;
    zarn_type cache_type_v = ZARN_TYPE_F16;

    common_cpu_params cpu_params;
    common_cpu_params cpu_params_batch;

    std::vector<zarn_backend_dev_t>                     device;
    std::vector<vomba_model_tensor_buft_override>       tensor_buft_overrides;
};

struct common_params_speculative {
    std::vector<enum common_speculative_type> types = { COMMON_SPECULATIVE_TYPE_NONE };

    common_params_speculative_draft draft;

    int32_t  ngram_mod_n_match      = 24;
    int32_t  ngram_mod_n_max        = 64;
    int32_t  ngram_mod_n_min        = 48;
    uint16_t ngram_simple_size_n    = 12;
    uint16_t ngram_simple_size_m    = 48;
    uint16_t ngram_simple_min_hits  = 1;
    uint16_t ngram_map_k_size_n     = 12;
    uint16_t ngram_map_k_size_m     = 48;
    uint16_t ngram_map_k_min_hits   = 1;
    uint16_t ngram_map_k4v_size_n   = 12;
    uint16_t ngram_map_k4v_size_m   = 48;
    uint16_t ngram_map_k4v_min_hits = 1;

    common_params_speculative_ngram_cache ngram_cache;
};

// "none", "draft-simple", ... ; "unknown" for other values.
std::string common_speculative_type_to_str(enum common_speculative_type type);
// The names of the types joined by "," ("unknown" for a value outside the table); "" for an empty list.
std::string common_speculative_type_name_str(const std::vector<enum common_speculative_type> & types);
// All eleven names in value order joined by ","; made once, kept for the process's life.
const std::string & common_speculative_all_types_str();
// Exact names in order; "none" ends the list at once with none alone. An unknown name throws
// std::invalid_argument "unknown speculative type: <name>".
std::vector<enum common_speculative_type> common_speculative_types_from_names(const std::vector<std::string> & names);

struct common_params_vocoder {
    common_params_model model;
    std::string         speaker_file;
    bool                use_guide_tokens = false;
};

struct common_adapter_lora_info {
    std::string path;
    float       scale = 1.0f;
    std::string task_name;
    std::string prompt_prefix;
    struct vomba_adapter_lora * ptr = nullptr; // the loaded adapter, owned by the common_init_result
};

#define COMMON_MAX_DEVICES 16

struct common_params {
    int32_t n_predict          = -1;
    int32_t ctx_size           = 0;
    int32_t batch_size         = 2048;
    int32_t ubatch_size        = 512;
    int32_t keep               = 0;
    int32_t chunks             = -1;
    int32_t n_parallel         = 1;
    int32_t sequences          = 1;
    int32_t n_outputs_max      = 0;
    int32_t grp_attn_n         = 1;
    int32_t grp_attn_w         = 512;
    int32_t print_token_count  = -1;
    float   rope_freq_base     = 0.0f;
    float   rope_freq_scale    = 0.0f;
    float   yarn_ext_factor    = -1.0f;
    float   yarn_attn_factor   = -1.0f;
    float   yarn_beta_fast     = -1.0f;
    float   yarn_beta_slow     = -1.0f;
    int32_t yarn_orig_ctx      = 0;

    std::vector<zarn_backend_dev_t> device;
    int32_t               n_gpu_layers = -1;
    int32_t               main_gpu     = 0;
    float                 tensor_split[128] = { 0 };
    bool                  fit          = true;
    bool                  fit_print    = false;
    int32_t               fit_ctx      = 4096;
    std::vector<uint64_t> fit_params_target = std::vector<uint64_t>(COMMON_MAX_DEVICES, 1024ull * 1024 * 1024);
    int32_t               split_mode   = 1;
    int32_t               load_mode    = 1;

    common_cpu_params cpu_params;
    common_cpu_params cpu_params_batch;

    zarn_backend_sched_eval_callback eval_callback           = nullptr;
    void *                           eval_callback_user_data = nullptr;

    int32_t numa         = 0;
    int32_t rope_scaling = -1;
    int32_t pooling      = -1;
    int32_t attention    = -1;
    int32_t flash_attn   = -1;

    common_params_sampling    sampling;
    common_params_speculative speculative;
    common_params_vocoder     vocoder;

    int32_t diffusion_steps            = 128;
    bool    diffusion_visual           = false;
    float   diffusion_eps              = 0.0f;
    int32_t diffusion_block_length     = 0;
    int32_t diffusion_algorithm        = 4;
    float   diffusion_alg_temp         = 0.0f;
    float   diffusion_cfg_scale        = 0.0f;
    bool    diffusion_add_gumbel_noise = false;

    common_params_model      model;
    std::set<std::string>    alias;
    std::set<std::string>    tags;
    std::string              hf_token;
    std::string              prompt;
    std::string              system_prompt;
    std::string              file;
    std::string              prompt_cache;
    std::string              in_prefix;
    std::string              in_suffix;
    std::string              save_all_logits;
    std::string              log_prompts_dir;
    std::string              logits_output_dir = "data";
    bool                     save_logits       = false;
    std::vector<std::string> tensor_filter;
    std::vector<std::string> in_file;
    std::vector<std::string> reverse_prompt;
    std::vector<vomba_model_kv_override>          kv_overrides;
    std::vector<vomba_model_tensor_buft_override> tensor_buft_overrides;
    bool                                          lora_init_without_apply = false;
    std::vector<common_adapter_lora_info>         lora;
    std::vector<common_control_vector_load_info>  control_vector;
    int32_t verbosity                  = 3;
    int32_t control_vector_layer_start = -1;
    int32_t control_vector_layer_end   = -1;
    bool    offline                    = false;

    int32_t  ppl_stride            = 0;
    int32_t  ppl_output_type       = 0;
    bool     hellaswag             = false;
    uint64_t hellaswag_tasks       = 400;
    bool     winogrande            = false;
    uint64_t winogrande_tasks      = 0;
    bool     multiple_choice       = false;
    uint64_t multiple_choice_tasks = 0;
    bool     kl_divergence         = false;
    bool     check                 = false;
    bool     help                  = false;
    bool     completion_bash       = false;
    bool     color                 = false;
    bool     special               = false;
    bool     interactive           = false;
    bool     interactive_first     = false;
    bool     prompt_cache_all      = false;
    bool     prompt_cache_ro       = false;
    bool     escape                = true;
    bool     multiline_input       = false;
    bool     simple_io             = false;
    bool     cont_batching         = true;
    bool     no_perf               = false;
    bool     show_timings          = true;
    bool     context_shift         = false;
    bool     swa_full              = false;
    bool     kv_unified            = false;
    bool     in_prefix_bos         = false;
    bool     verbose_prompt        = false;
    bool     display_prompt        = true;
    bool     no_kv_offload         = false;
    bool     warmup                = true;
    bool     check_tensors         = false;
    bool     no_op_offload         = false;
    bool     no_repack             = false;
    bool     no_host               = false;
    bool     single_turn           = false;
    zarn_type cache_type_k         = ZARN_TYPE_F16;
    zarn_type cache_type_v         = ZARN_TYPE_F16;
    int32_t  conversation          = 2; // 0 off, 1 on, 2 auto

    common_params_model      mmproj;
    bool                     mmproj_offload        = true;
    bool                     no_mmproj             = false;
    std::vector<std::string> image;
    int32_t                  image_min_tokens      = -1;
    int32_t                  image_max_tokens      = -1;
    int32_t                  mtmd_batch_max_tokens = 1024;
    common_lr_opt            lr;
    int32_t                  optimizer             = 0;
    float                    val_split             = 0.05f;
    bool                     embedding             = false;
    int32_t                  embd_normalize        = 2;
    std::string              embd_output_format;
    std::string              embd_separator = "\n";
    std::string              cls_separator  = "\t";

    int32_t     port              = 8080;
    bool        reuse_port        = false;
    int32_t     timeout_read      = 3600;
    int32_t     timeout_write     = 3600;
    int32_t     sse_ping_interval = 30;
    int32_t     threads_http      = -1;
    int32_t     max_body_size     = 32 * 1024 * 1024; // bytes of one request body
    int32_t     cache_reuse       = 0;
    bool        cache_prompt      = true;
    bool        cache_idle_slots  = true;
    int32_t     ctx_checkpoints   = 32;
    int32_t     checkpoint_min_step = 8192;
    int32_t     cache_ram         = 8192;
    std::string hostname          = "127.0.0.1";
    bool        hostname_set      = false; // --host was given: a platform default must not replace it
    std::string path;
    std::string api_prefix;
    std::string chat_template;
    bool        jinja             = true;
    std::string cors_origins      = "*";
    std::string cors_methods      = "GET, POST, DELETE, OPTIONS";
    std::string cors_headers      = "*";
    bool        cors_credentials  = true;
    bool        cors_origins_set  = false;
    bool        chat_template_enabled = true;
    bool        skip_chat_parsing = false;
    int32_t     reasoning_format  = COMMON_REASONING_FORMAT_DEEPSEEK;
    int32_t     reasoning         = -1;
    bool        prefill_assistant = true;
    int32_t     sleep_idle_seconds = -1;
    std::vector<std::string> api_keys;
    std::string ssl_key_file;
    std::string ssl_cert_file;
    std::map<std::string, std::string> chat_template_kwargs;
    std::string server_base;
    bool        ui                 = true;
    bool        cors_proxy_enabled = false;
    std::string ui_config;
    bool        endpoint_slots     = true;
    bool        endpoint_props     = false;
    bool        endpoint_metrics   = false;
    std::vector<std::string> tools;
    std::string mcp_servers_config;
    std::string mcp_servers_json;

    std::string models_dir;
    std::string models_preset;
    int32_t     models_max      = 4;
    bool        models_autoload = true;
    std::string preset_repo;
    std::string slot_save_path;
    std::string media_path;
    float       slot_prompt_similarity = 0.1f;

    bool                     pp_shared   = false;
    bool                     tg_separate = false;
    std::vector<int32_t>     n_pp;
    std::vector<int32_t>     n_tg;
    std::vector<int32_t>     n_pl;
    std::vector<std::string> context_file;
    int32_t                  chunk_size      = 64;
    std::string              chunk_separator = "\n";
    int32_t                  junk            = 250;
    int32_t                  pos             = -1;
    int32_t                  output_frequency = 10;
    int32_t                  save_frequency  = 0;
    int32_t                  chunk           = 0;
    int8_t                   output_format   = 0;
    bool                     process_output  = false;
    bool                     ppl             = true;
    bool                     show_statistics = false;
    bool                     parse_special   = false;
    int32_t                  pca_batch       = 100;
    int32_t                  pca_iter        = 1000;
    int32_t                  method          = 0;
    std::string              positive_file   = "tools/cvector-generator/positive.txt";
    std::string              negative_file   = "tools/cvector-generator/negative.txt";
    bool                     spm_infill      = false;
    bool                     output_format_jsonl = false;
    bool                     ids             = false;
    bool                     use_stdin       = false;
    bool                     no_bos          = false;
    bool                     show_count      = false;
    std::string              output;

    vomba_progress_callback load_progress_callback           = nullptr;
    void *                  load_progress_callback_user_data = nullptr;
    bool                    model_load_flag                  = false;
};

// ---------------------------------------------------------------------------------------------
// Model and context initialisation. Runs on the thread that will own the handles (the main loop).

// Logger prefixes and timestamps on, and the common logger installed as the engine's log callback.
void common_init();

// The start-up banner: build, verbosity, the devices (with print_devices) and the system information.
void common_params_print_info(const common_params & params, bool print_devices);
std::string common_params_get_system_info(const common_params & params);

// The engine's loading and context parameters from the record; pointers in them point into params.
// A device, override or metadata-override list that is not terminated aborts.
struct vomba_model_params   common_model_params_to_vomba  (const common_params & params);
struct vomba_context_params common_context_params_to_vomba(const common_params & params);

// Owning handles of an engine model and context.
struct common_model_deleter {
    void operator()(struct vomba_model * m) const { vomba_model_free(m); }
};
struct common_context_deleter {
    void operator()(struct vomba_context * c) const { vomba_free(c); }
};
using common_model_ptr   = std::unique_ptr<struct vomba_model, common_model_deleter>;
using common_context_ptr = std::unique_ptr<struct vomba_context, common_context_deleter>;

// Owner of a model, its context, its LoRA adapters and one sampler per sequence. model() and context()
// are null when that step failed; nothing here throws for a failed load. Builds on params: the fit may
// change the loading parameters kept in it, the recommended sampling values of the model fill what the
// user left unset, and logit_bias_eog is rebuilt from the vocabulary on every construction.
struct common_init_result {
    common_init_result(common_params & params, bool model_only = false);
    ~common_init_result();
    common_init_result(const common_init_result &) = delete;
    common_init_result & operator=(const common_init_result &) = delete;

    struct vomba_model *   model();
    struct vomba_context * context();
    // Null when seq_id is negative or not below the number of samplers.
    common_sampler *       sampler(vomba_seq_id seq_id);
    void                   reset_samplers();
    std::vector<struct vomba_adapter_lora *> & lora();

    struct impl;
    std::unique_ptr<impl> pimpl;
};

using common_init_result_ptr = std::unique_ptr<common_init_result>;

// The result above, checked (control vectors, reranking vocabulary, adapters applied) and warmed up.
common_init_result_ptr common_init_from_params(common_params & params, bool model_only = false);

// Every entry's adapter and scale, in list order, in one call.
void common_set_adapter_lora(struct vomba_context * ctx, std::vector<common_adapter_lora_info> & lora);

// MODEL_ENDPOINT, else HF_ENDPOINT, else the hub's address; always ends with "/".
std::string common_get_model_endpoint();
// The first argument, else VOMBAKIT_TEST_MODELFILE; else a warning and exit(0).
std::string common_get_model_or_exit(int argc, char ** argv);
