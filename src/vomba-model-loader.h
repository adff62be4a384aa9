#pragma once

// The loader of one model load: the model file and its split files opened, the metadata with the
// user's overrides, the index of every weight, weight creation in buffer types, memory maps and the
// weight data. It lives for one load; what the model keeps (maps, locks, contexts) is moved out.
// Every failure throws std::runtime_error with a message for the user; misuse aborts.

#include "vomba-arch.h"
#include "vomba-mmap.h"
#include "vomba.h"

#include "zarn-backend.h"
#include "zarn.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

struct vorf_context;
struct vomba_hparams;

using vomba_fver = uint32_t; // container version

// (device, buffer type) pairs, most preferred first.
using buft_list_t = std::vector<std::pair<zarn_backend_dev_t, zarn_backend_buffer_type_t>>;

struct zarn_context_deleter { void operator()(zarn_context * ctx) const { zarn_free(ctx); } };
using zarn_context_ptr = std::unique_ptr<zarn_context, zarn_context_deleter>;

struct vorf_context_deleter { void operator()(vorf_context * ctx) const; };
using vorf_context_ptr = std::unique_ptr<vorf_context, vorf_context_deleter>;

struct zarn_backend_buffer_deleter { void operator()(zarn_backend_buffer_t buf) const { zarn_backend_buffer_free(buf); } };
using zarn_backend_buffer_ptr = std::unique_ptr<zarn_backend_buffer, zarn_backend_buffer_deleter>;

using vomba_set_tensor_data_t = void (*)(struct zarn_tensor * tensor, void * user_data);

struct vomba_model_loader {
    // Tensor-creation flags (also the constants of vomba_model_base).
    static constexpr int TENSOR_NOT_REQUIRED  = 1;
    static constexpr int TENSOR_DUPLICATED = 2;
    static constexpr int TENSOR_UNUSED    = 4;
    static constexpr int TENSOR_FILE_ONLY = 8;

    // One index entry: which file holds the weight, where its data starts, its descriptor.
    struct vomba_tensor_weight {
        uint16_t      idx;
        size_t        offs;
        zarn_tensor * tensor;

        vomba_tensor_weight(const vomba_file * file, uint16_t idx, const struct vorf_context * vorf_ctx, zarn_tensor * tensor,
                            bool produced = false);
    };

    // Weights without a block prefix first, then by block number, then by name.
    struct weight_name_comparer {
        bool operator()(const std::string & a, const std::string & b) const;
    };

    struct zarn_backend_buft_comparator {
        bool operator()(const zarn_backend_buffer_type_t & lhs, const zarn_backend_buffer_type_t & rhs) const;
    };

    using buf_map_t = std::unordered_map<uint32_t, zarn_backend_buffer_t>;

    int      n_kv       = 0;
    int      n_tensors  = 0;
    int      n_created  = 0;
    uint64_t n_elements = 0;
    size_t   n_bytes    = 0;

    bool use_mmap      = false;
    bool use_direct_io = false;
    bool check_tensors = false;
    bool no_alloc      = false;
    bool load_mtp      = false;

    vomba_files files;
    vomba_ftype ftype = VOMBA_FTYPE_ALL_F32;
    vomba_fver  fver  = 0;

    vomba_mmaps mappings;

    std::map<std::string, vomba_tensor_weight, weight_name_comparer> weights_map;
    std::unordered_map<std::string, vomba_model_kv_override> kv_overrides;
    const vomba_model_tensor_buft_override * tensor_buft_overrides = nullptr;

    vorf_context_ptr meta_owned;
    vorf_context *   meta = nullptr; // meta_owned, or the caller's metadata

    vomba_set_tensor_data_t set_tensor_data    = nullptr;
    void *                  set_tensor_data_ud = nullptr;

    std::vector<zarn_context_ptr> contexts;

    std::string arch_name;
    LLM_KV      arch_kv = LLM_KV(LLM_ARCH_UNKNOWN);

    size_t size_done = 0;
    size_t size_data = 0;
    std::vector<std::pair<size_t, size_t>> mmaps_used;

    std::map<zarn_backend_buffer_type_t, zarn_context_ptr, zarn_backend_buft_comparator> ctx_map;

    uint64_t    n_moved_tensors = 0;
    std::string first_moved_tensor;
    std::string first_moved_type;
    std::string first_moved_from_buft;
    std::string first_moved_to_buft;

    vomba_model_loader(struct vorf_context * metadata, vomba_set_tensor_data_t set_tensor_data, void * set_tensor_data_ud,
                       const std::string & fname, std::vector<std::string> & splits, FILE * file,
                       vomba_load_mode load_mode, bool check_tensors, bool no_alloc, bool load_mtp,
                       const vomba_model_kv_override * param_overrides_p,
                       const vomba_model_tensor_buft_override * param_tensor_buft_overrides_p);
    ~vomba_model_loader();

    // Typed metadata reads. An override of the key is applied first when its tag fits; a missing key
    // throws when required and returns false otherwise. No conversion between stored types.
    bool get_key(const std::string & key, bool        & result, bool required = true);
    bool get_key(const std::string & key, float       & result, bool required = true);
    bool get_key(const std::string & key, uint32_t    & result, bool required = true);
    bool get_key(const std::string & key, int32_t     & result, bool required = true);
    bool get_key(const std::string & key, uint16_t    & result, bool required = true);
    bool get_key(const std::string & key, std::string & result, bool required = true);
    bool get_key(llm_kv kid, bool        & result, bool required = true);
    bool get_key(llm_kv kid, float       & result, bool required = true);
    bool get_key(llm_kv kid, uint32_t    & result, bool required = true);
    bool get_key(llm_kv kid, std::string & result, bool required = true);
    // Read as u32; a missing key sets -1 and returns false.
    bool get_key_pooling_type(llm_kv kid, int32_t & result, bool required = true);

    bool get_arr_n(const std::string & key, uint32_t & result, bool required = true);
    bool get_arr_n(llm_kv kid, uint32_t & result, bool required = true);

    bool get_arr(const std::string & key, std::vector<std::string> & result, bool required = true);
    bool get_arr(const std::string & key, std::vector<int32_t> & result, bool required = true);
    bool get_arr(const std::string & key, std::array<int32_t, 512> & result, bool required = true);
    bool get_arr(const std::string & key, std::array<uint32_t, 512> & result, bool required = true);
    bool get_arr(const std::string & key, std::array<int32_t, 4> & result, bool required = true);
    bool get_arr(const std::string & key, std::array<float, 512> & result, bool required = true);
    bool get_arr(llm_kv kid, std::vector<std::string> & result, bool required = true);
    bool get_arr(llm_kv kid, std::vector<int32_t> & result, bool required = true);
    bool get_arr(llm_kv kid, std::array<int32_t, 512> & result, bool required = true);
    bool get_arr(llm_kv kid, std::array<uint32_t, 512> & result, bool required = true);
    bool get_arr(llm_kv kid, std::array<int32_t, 4> & result, bool required = true);

    // A scalar (override honoured) repeated n times, or an array of exactly n values.
    bool get_key_or_arr(const std::string & key, uint32_t & result, bool required = true);
    bool get_key_or_arr(const std::string & key, std::array<int32_t, 4> & result, uint32_t n, bool required = true);
    bool get_key_or_arr(const std::string & key, std::array<uint32_t, 512> & result, uint32_t n, bool required = true);
    bool get_key_or_arr(const std::string & key, std::array<float, 512> & result, uint32_t n, bool required = true);
    bool get_key_or_arr(llm_kv kid, uint32_t & result, bool required = true);
    bool get_key_or_arr(llm_kv kid, std::array<int32_t, 4> & result, uint32_t n, bool required = true);
    bool get_key_or_arr(llm_kv kid, std::array<uint32_t, 512> & result, uint32_t n, bool required = true);
    bool get_key_or_arr(llm_kv kid, std::array<float, 512> & result, uint32_t n, bool required = true);

    std::string get_arch_name() const;
    llm_arch    get_arch() const;

    const vomba_tensor_weight * get_weight(const char * name) const;
    const vomba_tensor_weight & require_weight(const char * name) const;
    struct zarn_tensor * get_tensor_meta(const char * name) const;

    const struct zarn_tensor * check_tensor_dims(const std::string & name, const std::vector<int64_t> & ne, bool required) const;

    struct zarn_tensor * create_tensor(const vomba_hparams & hparams, const buft_list_t * buft_list_cpu,
                                       const buft_list_t * buft_list_input, const buft_list_t * buft_list_output,
                                       const buft_list_t * buft_list_layer, const LLM_TN_IMPL & tn,
                                       const std::initializer_list<int64_t> & ne, int flags);

    struct zarn_tensor * create_tensor_as_view(struct zarn_context * ctx, struct zarn_tensor * base, const std::string & name,
                                               const std::initializer_list<int64_t> & ne, size_t offset, bool required = true);

    void done_getting_tensors(bool partial = false) const;

    void init_mappings(bool prefetch = true, vomba_mlocks * mlock_mmaps = nullptr);
    void get_mapping_range(size_t * first, size_t * last, void ** addr, int idx, zarn_context * ctx) const;
    void load_data_for(struct zarn_tensor * cur) const;

    // Loads the data of one context; false when the progress callback cancelled.
    bool load_all_data(struct zarn_context * ctx, buf_map_t & bufs, vomba_mlocks * lmlocks,
                       vomba_progress_callback progress_callback, void * progress_callback_user_data);

    std::string ftype_name() const;
    void print_info() const;

  private:
    zarn_context * ctx_for_buft(zarn_backend_buffer_type_t buft, const vomba_hparams & hparams);
};

// The buffer type of list whose device can run op on the weight, or null.
zarn_backend_buffer_type_t vomba_select_weight_buft(const vomba_hparams & hparams, struct zarn_tensor * w, zarn_op op,
                                                    const buft_list_t * buft_list);
