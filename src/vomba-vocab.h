#pragma once

// The vocabulary of one model: token texts, scores and attributes, special tokens, merge ranks and the
// tokenizer built for them. Filled once by load, read-only afterwards: every other member may run on many
// threads at once. Member functions report failures by exceptions (std::runtime_error for a malformed
// vocabulary, std::out_of_range for an id outside it); the plain functions of vomba.h catch them.

#include "vomba-arch.h"
#include "vomba.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct vorf_context;
struct vomba_model_loader;

enum vomba_vocab_pre_type : int32_t {
    VOMBA_VOCAB_PRE_TYPE_DEFAULT        = 0,
    VOMBA_VOCAB_PRE_TYPE_VOMBA3         = 1,
    VOMBA_VOCAB_PRE_TYPE_DEEPSEEK_LLM   = 2,
    VOMBA_VOCAB_PRE_TYPE_DEEPSEEK_CODER = 3,
    VOMBA_VOCAB_PRE_TYPE_FALCON         = 4,
    VOMBA_VOCAB_PRE_TYPE_MPT            = 5,
    VOMBA_VOCAB_PRE_TYPE_STARCODER      = 6,
    VOMBA_VOCAB_PRE_TYPE_GPT_2          = 7,
    VOMBA_VOCAB_PRE_TYPE_REFACT         = 8,
    VOMBA_VOCAB_PRE_TYPE_COMMAND_R      = 9,
    VOMBA_VOCAB_PRE_TYPE_STABLELM2      = 10,
    VOMBA_VOCAB_PRE_TYPE_QWEN2          = 11,
    VOMBA_VOCAB_PRE_TYPE_OLMO           = 12,
    VOMBA_VOCAB_PRE_TYPE_DBRX           = 13,
    VOMBA_VOCAB_PRE_TYPE_SMAUG_BPE      = 14,
    VOMBA_VOCAB_PRE_TYPE_PORO_CHAT      = 15,
    VOMBA_VOCAB_PRE_TYPE_GLM4           = 17,
    VOMBA_VOCAB_PRE_TYPE_VIKING         = 18,
    VOMBA_VOCAB_PRE_TYPE_JAIS           = 19,
    VOMBA_VOCAB_PRE_TYPE_TEKKEN         = 20,
    VOMBA_VOCAB_PRE_TYPE_SMOLLM         = 21,
    VOMBA_VOCAB_PRE_TYPE_CODESHELL      = 22,
    VOMBA_VOCAB_PRE_TYPE_BLOOM          = 23,
    VOMBA_VOCAB_PRE_TYPE_GPT3_FINNISH   = 24,
    VOMBA_VOCAB_PRE_TYPE_EXAONE         = 25,
    VOMBA_VOCAB_PRE_TYPE_CHAMELEON      = 26,
    VOMBA_VOCAB_PRE_TYPE_MINERVA_7B     = 27,
    VOMBA_VOCAB_PRE_TYPE_DEEPSEEK_V3    = 28,
    VOMBA_VOCAB_PRE_TYPE_GPT_4O         = 29,
    VOMBA_VOCAB_PRE_TYPE_SUPERBPE       = 30,
    VOMBA_VOCAB_PRE_TYPE_TRILLION       = 31,
    VOMBA_VOCAB_PRE_TYPE_BAILINGMOE     = 32,
    VOMBA_VOCAB_PRE_TYPE_SEED_CODER     = 35,
    VOMBA_VOCAB_PRE_TYPE_HUNYUAN        = 36,
    VOMBA_VOCAB_PRE_TYPE_KIMI_K2        = 37,
    VOMBA_VOCAB_PRE_TYPE_HUNYUAN_DENSE  = 38,
    VOMBA_VOCAB_PRE_TYPE_GROK_2         = 39,
    VOMBA_VOCAB_PRE_TYPE_GRANITE_DOCLING = 40,
    VOMBA_VOCAB_PRE_TYPE_MINIMAX_M2     = 41,
    VOMBA_VOCAB_PRE_TYPE_AFMOE          = 42,
    VOMBA_VOCAB_PRE_TYPE_SOLAR_OPEN     = 43,
    VOMBA_VOCAB_PRE_TYPE_YOUTU          = 44,
    VOMBA_VOCAB_PRE_TYPE_EXAONE_MOE     = 45,
    VOMBA_VOCAB_PRE_TYPE_QWEN35         = 46,
    VOMBA_VOCAB_PRE_TYPE_TINY_AYA       = 47,
    VOMBA_VOCAB_PRE_TYPE_JOYAI_LLM      = 48,
    VOMBA_VOCAB_PRE_TYPE_JAIS_2         = 49,
    VOMBA_VOCAB_PRE_TYPE_GEMMA4         = 50,
    VOMBA_VOCAB_PRE_TYPE_SARVAM_MOE     = 51,
    VOMBA_VOCAB_PRE_TYPE_MINICPM5       = 52,
    VOMBA_VOCAB_PRE_TYPE_WHITESPACE     = 53,
    VOMBA_VOCAB_PRE_TYPE_GRANITE_EMBED_MULTI_97M = 54,
    VOMBA_VOCAB_PRE_TYPE_MELLUM2        = 55,
    VOMBA_VOCAB_PRE_TYPE_LAGUNA         = 56,
};

// The pre-tokenizer expressions of a pre type, in the order they apply; byte_encode tells whether the words
// are written in the byte-level alphabet.
std::vector<std::string> vomba_vocab_pre_type_exprs(int32_t pre_type, bool & byte_encode);

// What loading reads of a model's metadata. Arrays come straight from the container; scalars go through
// the typed reads, which the model loader overrides to apply its user overrides. A present key of another
// type throws std::runtime_error.
struct vomba_vocab_kv_source {
    explicit vomba_vocab_kv_source(const vorf_context * ctx) : ctx(ctx) {}
    virtual ~vomba_vocab_kv_source() = default;

    virtual bool get_str (const std::string & key, std::string & out) const;
    virtual bool get_u32 (const std::string & key, uint32_t & out) const;
    virtual bool get_bool(const std::string & key, bool & out) const;

    const vorf_context * ctx;
};

struct vomba_vocab {
    struct token_data {
        std::string      text;
        float            score;
        vomba_token_attr attr;
    };

    struct normalizer_options {
        bool lowercase     = true;
        bool strip_accents = true;
    };

    vomba_vocab();
    ~vomba_vocab();

    // Fills the vocabulary from the metadata; throws std::runtime_error with the reason on a bad vocabulary.
    void load(vomba_model_loader & ml, const LLM_KV & kv);
    void load(const vomba_vocab_kv_source & ml, const LLM_KV & kv);
    // The same straight from a container (no overrides), for the architecture named arch_name.
    void load(const vorf_context * ctx, const std::string & arch_name);

    enum vomba_vocab_type     get_type() const;
    enum vomba_vocab_pre_type get_pre_type() const;

    uint32_t    n_tokens() const;
    uint32_t    n_token_types() const;
    std::string type_name() const;
    std::string get_tokenizer_model() const;
    std::string get_tokenizer_pre() const;

    // Attribute tests; an id outside the vocabulary answers false.
    bool is_normal      (vomba_token id) const;
    bool is_unknown     (vomba_token id) const;
    bool is_control     (vomba_token id) const;
    bool is_byte        (vomba_token id) const;
    bool is_user_defined(vomba_token id) const;
    bool is_unused      (vomba_token id) const;
    bool is_eog         (vomba_token id) const;

    uint8_t     token_to_byte(vomba_token id) const;
    vomba_token byte_to_token(uint8_t ch) const;

    vomba_token text_to_token(std::string_view text) const;

    const token_data & get_token_data(vomba_token id) const;

    const char *     token_get_text (vomba_token id) const;
    float            token_get_score(vomba_token id) const;
    vomba_token_attr token_get_attr (vomba_token id) const;

    vomba_token token_bos() const;
    vomba_token token_eos() const;
    vomba_token token_eot() const;
    vomba_token token_eom() const;
    vomba_token token_unk() const;
    vomba_token token_sep() const;
    vomba_token token_nl () const;
    vomba_token token_pad() const;
    vomba_token token_mask() const;

    vomba_token token_prefix() const;
    vomba_token token_middle() const;
    vomba_token token_suffix() const;

    vomba_token token_fim_pre() const;
    vomba_token token_fim_suf() const;
    vomba_token token_fim_mid() const;
    vomba_token token_fim_pad() const;
    vomba_token token_fim_rep() const;
    vomba_token token_fim_sep() const;

    bool get_add_space_prefix          () const;
    bool get_add_bos                   () const;
    bool get_add_eos                   () const;
    bool get_add_sep                   () const;
    bool get_ignore_merges             () const;
    bool get_clean_spaces              () const;
    bool get_remove_extra_whitespaces  () const;
    bool get_escape_whitespaces        () const;
    bool get_treat_whitespace_as_suffix() const;

    const normalizer_options &       get_normalizer_opts() const;
    const std::vector<vomba_token> & get_suppress_tokens() const;

    int max_token_len() const;

    int find_bpe_rank(std::string_view token_left, std::string_view token_right) const;
    std::vector<std::string> get_bpe_merges() const;

    std::vector<char> get_precompiled_charsmap() const;

    // Buffer forms: the count written, or minus the count needed when the buffer is too small.
    int32_t tokenize(const char * text, int32_t text_len, vomba_token * tokens, int32_t n_tokens_max,
                     bool add_special, bool parse_special) const;
    std::vector<vomba_token> tokenize(const std::string & raw_text, bool add_special, bool parse_special = false) const;

    int32_t token_to_piece(vomba_token token, char * buf, int32_t length, int32_t lstrip, bool special) const;
    const std::string & token_to_piece(vomba_token token) const;

    int32_t detokenize(const vomba_token * tokens, int32_t n_tokens, char * text, int32_t text_len_max,
                       bool remove_special, bool unparse_special) const;
    std::string detokenize(const std::vector<vomba_token> & tokens, bool special) const;

    void print_info() const;

    struct impl;

private:
    std::unique_ptr<impl> pimpl;
};
