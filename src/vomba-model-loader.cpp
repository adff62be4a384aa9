// Reads the metadata of a model stored in one or more container files, indexes its weights by
// name, and later brings the weight bytes into tensors. The constructor opens the sources and
// fills weights_map, files and contexts, which share one file index. After that the caller reads
// typed keys with get_key and get_arr, asks create_tensor for weights, which picks a buffer type
// and a context for each one, and checks the count with done_getting_tensors. init_mappings must
// run before load_all_data when there are files, since it computes the byte total that progress is
// measured against. With no files at all the loader works from bare metadata, and a callback
// supplies the tensor contents.
#define ZARN_FILE "src/vomba-model-loader"
#include "vomba-model-loader.h"

#include "vomba-hparams.h"
#include "vomba-herdo-compat.h"
#include "vomba-impl.h"

#include "vorf.h"
#include "zarn-alloc.h"
#include "zarn-backend-meta.h"
#include "zarn-cpu.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

void vorf_context_deleter::operator()(vorf_context * ctx) const { vorf_free(ctx); }

// ---------------------------------------------------------------------------------------------
// split paths and small names

int vomba_split_path(char * split_path, size_t maxlen, const char * path_prefix, int split_no, int split_count) {
    // Split numbers are 0-based in the code and 1-based in file names. Prefix "m" with split_no 0
    // and split_count 3 gives "m-00001-of-00003.vorf".
    static const char * const SPLIT_PATH_FORMAT = "%s-%05d-of-%05d.vorf";
    const int n = snprintf(split_path, maxlen, SPLIT_PATH_FORMAT, path_prefix, split_no + 1, split_count);
    // snprintf returns the length the full text needs, so a value of maxlen or more means the path
    // was cut. That case, like an encoding error, is reported as 0. The example above is 21
    // characters long and needs a maxlen of at least 22.
    if (n >= 0 && (size_t) n < maxlen) {
        return n;
    }
    return 0;
}

// Undoes vomba_split_path: builds the ending expected for this split number and count, and accepts
// the path only when it ends with exactly that text. The result is the prefix length, or 0 when
// the name doesn't match, so a file renamed to another number or count is rejected.
int vomba_split_prefix(char * split_prefix, size_t maxlen, const char * split_path, int split_no, int split_count) {
    const std::string str_split_path(split_path);
    char postfix[32];
    snprintf(postfix, sizeof(postfix), "-%05d-of-%05d.vorf", split_no + 1, split_count);
    const std::string str_postfix(postfix);

    // A path no longer than the ending would leave an empty prefix, which is refused because 0 is
    // the failure value. The test also keeps the unsigned subtraction below from wrapping.
    if (str_split_path.size() <= str_postfix.size()) {
        return 0;
    }
    const size_t size_prefix = str_split_path.size() - str_postfix.size();
    if (str_split_path.compare(size_prefix, std::string::npos, str_postfix) != 0) {
        return 0;
    }
    // The copy is cut to fit and is terminated whenever maxlen is above 0. The returned length is
    // that of the whole prefix, so a caller can detect a cut by comparing it with maxlen. With
    // maxlen 0 nothing is written and the length is still returned.
    if (maxlen > 0) {
        const size_t n = std::min(size_prefix, maxlen - 1);
        memcpy(split_prefix, split_path, n);
        split_prefix[n] = '\0';
    }
    return (int) size_prefix;
}

// The switch has no default label, so compilers can warn when a new mode lacks a name. A value
// outside the enum reaches the abort after the switch.
const char * vomba_load_mode_name(enum vomba_load_mode mode) {
    switch (mode) {
        case VOMBA_LOAD_MODE_NONE:       return "none";
        case VOMBA_LOAD_MODE_MMAP:       return "mmap";
        case VOMBA_LOAD_MODE_MLOCK:      return "mlock";
        case VOMBA_LOAD_MODE_MMAP_MLOCK: return "mmap+mlock";
        case VOMBA_LOAD_MODE_DIO:        return "dio";
    }
    ZARN_ABORT("fatal error");
}

static const char * override_type_name(int tag) {
    switch (tag) {
        case VOMBA_KV_OVERRIDE_TYPE_BOOL:  return "bool";
        case VOMBA_KV_OVERRIDE_TYPE_INT:   return "int";
        case VOMBA_KV_OVERRIDE_TYPE_FLOAT: return "float";
        case VOMBA_KV_OVERRIDE_TYPE_STR:   return "str";
    }
    return "unknown";
}

// ---------------------------------------------------------------------------------------------
// index entries and orders

vomba_model_loader::vomba_tensor_weight::vomba_tensor_weight(const vomba_file * file, uint16_t idx,
                                                             const struct vorf_context * vorf_ctx, zarn_tensor * tensor,
                                                             bool produced)
    : idx(idx), tensor(tensor) {
    // The descriptor carries shape and type, but the position of its data is known to the
    // container context, so the two are joined by tensor name.
    const int64_t tensor_idx = vorf_find_tensor(vorf_ctx, zarn_get_name(tensor));
    if (tensor_idx < 0) {
        throw std::runtime_error(vomba_format("tensor '%s' not found in the model", zarn_get_name(tensor)));
    }
    // The tensor's offset is relative to the start of the data section. Adding that start makes
    // offs an absolute file position, which the loading methods use directly for seeks and as an
    // offset into the mapping.
    offs = vorf_get_data_offset(vorf_ctx) + vorf_get_tensor_offset(vorf_ctx, tensor_idx);
    // a tensor a load operation produces is checked by it, range by range
    const size_t nbytes = produced ? 0 : zarn_nbytes(tensor);
    // The first comparison catches a sum that wrapped around in unsigned arithmetic, which the
    // second would otherwise accept. Data ending exactly at the file size is valid. For a produced
    // tensor nbytes is 0, so just the start offset is tested here.
    if (offs + nbytes < offs || offs + nbytes > file->size()) {
        throw std::runtime_error(vomba_format("tensor '%s' data is not within the file bounds, model is corrupted or incomplete",
                                        zarn_get_name(tensor)));
    }
}

// Extracts the block number from a weight name, or -1 when there is none. "blk.12.attn" gives 12,
// while "output.weight", "blk.x.y" and "blk.12" without a following dot give -1.
static int weight_block_number(const std::string & name) {
    int bid = -1;
    if (name.rfind("blk.", 0) == 0) {
        size_t pos = 4;
        int val = 0;
        bool digits = false;
        while (pos < name.size() && name[pos] >= '0' && name[pos] <= '9') {
            val = val * 10 + (name[pos] - '0');
            digits = true;
            ++pos;
            // Stops before a long run of digits can overflow int. The value is at most 100000000
            // before a multiplication, so it reaches at most 1000000009. If more digits follow,
            // the character at pos isn't a dot and the name counts as having no block.
            if (val > 100000000) {
                break;
            }
        }
        if (digits && pos < name.size() && name[pos] == '.') {
            bid = val;
        }
    }
    return bid;
}

// Orders weights by block number first, so "blk.2." comes before "blk.10.", which plain text order
// would reverse. Names without a block have number -1 and come first. The name comparison settles
// equal numbers, so two different names are never equivalent as map keys.
bool vomba_model_loader::weight_name_comparer::operator()(const std::string & a, const std::string & b) const {
    const int bid_a = weight_block_number(a);
    const int bid_b = weight_block_number(b);
    if (bid_a != bid_b) {
        return bid_a < bid_b;
    }
    return a < b;
}

// Compares buffer types by name and not by pointer, which makes the order the same from run to
// run. A map using this ordering treats two types with equal names as one key.
bool vomba_model_loader::zarn_backend_buft_comparator::operator()(const zarn_backend_buffer_type_t & lhs,
                                                                  const zarn_backend_buffer_type_t & rhs) const {
    return strcmp(zarn_backend_buft_name(lhs), zarn_backend_buft_name(rhs)) < 0;
}

// ---------------------------------------------------------------------------------------------
// construction

static int vomba_trace_level() {
    // The variable is read from the environment at the first call and kept for the life of the
    // process, so later changes to it have no effect. Text that doesn't start with a number counts
    // as 0 through atoi.
    static const int level = [] {
        const char * s = getenv("VOMBA_TRACE");
        return s != nullptr ? atoi(s) : 0;
    }();
    return level;
}

// Describes a key's type for logs and error messages. An array also shows its element type and
// length, which is why the array getters are called in that branch alone.
static std::string kv_type_text(const vorf_context * meta, int64_t i) {
    const enum vorf_type type = vorf_get_kv_type(meta, i);
    if (type == VORF_TYPE_ARRAY) {
        return vomba_format("%s[%s,%zu]", vorf_type_name(type), vorf_type_name(vorf_get_arr_type(meta, i)),
                      vorf_get_arr_n(meta, i));
    }
    return vorf_type_name(type);
}

// Translates the dominant tensor type into a file type for the constructor's guess. Q3_K, Q4_K and
// Q5_K map to their _M file types, since a tensor type by itself doesn't name a variant. A type
// without an entry clears *known and falls back to F32, so the caller can warn and carry on.
static vomba_ftype ftype_from_type(zarn_type type, bool * known) {
    *known = true;
    switch (type) {
        case ZARN_TYPE_F32:     return VOMBA_FTYPE_ALL_F32;
        case ZARN_TYPE_F16:     return VOMBA_FTYPE_MOSTLY_F16;
        case ZARN_TYPE_BF16:    return VOMBA_FTYPE_MOSTLY_BF16;
        case ZARN_TYPE_Q4_0:    return VOMBA_FTYPE_MOSTLY_Q4_0;
        case ZARN_TYPE_Q4_1:    return VOMBA_FTYPE_MOSTLY_Q4_1;
        case ZARN_TYPE_Q5_0:    return VOMBA_FTYPE_MOSTLY_Q5_0;
        case ZARN_TYPE_Q5_1:    return VOMBA_FTYPE_MOSTLY_Q5_1;
        case ZARN_TYPE_Q8_0:    return VOMBA_FTYPE_MOSTLY_Q8_0;
        case ZARN_TYPE_Q2_K:    return VOMBA_FTYPE_MOSTLY_Q2_K;
        case ZARN_TYPE_Q3_K:    return VOMBA_FTYPE_MOSTLY_Q3_K_M;
        case ZARN_TYPE_Q4_K:    return VOMBA_FTYPE_MOSTLY_Q4_K_M;
        case ZARN_TYPE_Q5_K:    return VOMBA_FTYPE_MOSTLY_Q5_K_M;
        case ZARN_TYPE_Q6_K:    return VOMBA_FTYPE_MOSTLY_Q6_K;
        case ZARN_TYPE_IQ2_XXS: return VOMBA_FTYPE_MOSTLY_IQ2_XXS;
        case ZARN_TYPE_IQ2_XS:  return VOMBA_FTYPE_MOSTLY_IQ2_XS;
        case ZARN_TYPE_IQ3_XXS: return VOMBA_FTYPE_MOSTLY_IQ3_XXS;
        case ZARN_TYPE_IQ1_S:   return VOMBA_FTYPE_MOSTLY_IQ1_S;
        case ZARN_TYPE_IQ4_NL:  return VOMBA_FTYPE_MOSTLY_IQ4_NL;
        case ZARN_TYPE_IQ3_S:   return VOMBA_FTYPE_MOSTLY_IQ3_S;
        case ZARN_TYPE_IQ2_S:   return VOMBA_FTYPE_MOSTLY_IQ2_S;
        case ZARN_TYPE_IQ4_XS:  return VOMBA_FTYPE_MOSTLY_IQ4_XS;
        case ZARN_TYPE_IQ1_M:   return VOMBA_FTYPE_MOSTLY_IQ1_M;
        case ZARN_TYPE_TQ1_0:   return VOMBA_FTYPE_MOSTLY_TQ1_0;
        case ZARN_TYPE_TQ2_0:   return VOMBA_FTYPE_MOSTLY_TQ2_0;
        case ZARN_TYPE_NVFP4:   return VOMBA_FTYPE_MOSTLY_NVFP4;
        case ZARN_TYPE_Q1_0:    return VOMBA_FTYPE_MOSTLY_Q1_0;
        case ZARN_TYPE_Q2_0:    return VOMBA_FTYPE_MOSTLY_Q2_0;
        default:
            *known = false;
            return VOMBA_FTYPE_ALL_F32;
    }
}

// Picks the first available source: a file name, then an open stream, then the metadata passed in.
// The last leaves files empty, which is what create_tensor and load_all_data test to switch to
// metadata mode. In the two file cases meta_owned owns the container context; in the third, meta
// is just the caller's pointer and must stay valid as long as the loader uses it.
vomba_model_loader::vomba_model_loader(struct vorf_context * metadata, vomba_set_tensor_data_t set_tensor_data,
                                       void * set_tensor_data_ud, const std::string & fname,
                                       std::vector<std::string> & splits, FILE * file, vomba_load_mode load_mode,
                                       bool check_tensors, bool no_alloc, bool load_mtp,
                                       const vomba_model_kv_override * param_overrides_p,
                                       const vomba_model_tensor_buft_override * param_tensor_buft_overrides_p)
    : set_tensor_data(set_tensor_data), set_tensor_data_ud(set_tensor_data_ud) {
    const int trace = vomba_trace_level();

    if (param_overrides_p != nullptr) {
        // The override list ends at an entry whose key is empty, so a caller must supply that
        // terminator. emplace doesn't replace an existing entry.
        for (const vomba_model_kv_override * p = param_overrides_p; p->key[0] != 0; p++) {
            kv_overrides.emplace(p->key, *p); // the first entry of a key wins
        }
    }
    // The pointer is kept and walked later in create_tensor, so the array and its pattern strings
    // must outlive the creation of tensors.
    tensor_buft_overrides = param_tensor_buft_overrides_p;

    // Plain MLOCK turns on neither mapping nor direct I/O. Locking isn't recorded here: it depends
    // on the vomba_mlocks lists the caller hands to init_mappings and load_all_data.
    use_mmap      = load_mode == VOMBA_LOAD_MODE_MMAP || load_mode == VOMBA_LOAD_MODE_MMAP_MLOCK;
    use_direct_io = load_mode == VOMBA_LOAD_MODE_DIO;

    // Adds the tensors of one opened container to weights_map. The matching vomba_file must
    // already be the last entry of files, because its size bounds the data check, and idx must be
    // its position there. Skipped tensors are left before any counting, so they add nothing to
    // n_elements or n_bytes and can't be found by name later.
    auto index_tensors = [&](zarn_context * ctx, const vorf_context * vctx, uint16_t idx, bool ask_skip) {
        for (zarn_tensor * cur = zarn_get_first_tensor(ctx); cur != nullptr; cur = zarn_get_next_tensor(ctx, cur)) {
            const std::string tensor_name = zarn_get_name(cur);
            if (ask_skip && vomba_herdo_compat::should_skip_tensor(this, tensor_name.c_str())) {
                continue;
            }
            // weights_map is shared by the splits, so this also catches a name that appears in two
            // different files. Without it emplace would silently keep the first one while both
            // were added to the totals.
            if (weights_map.find(tensor_name) != weights_map.end()) {
                throw std::runtime_error(vomba_format("invalid model: tensor '%s' is duplicated", tensor_name.c_str()));
            }
            n_elements += (uint64_t) zarn_nelements(cur);
            n_bytes    += zarn_nbytes(cur);
            // A tensor that a load operation produces need not have its full size present in the
            // file, so its weight entry is built without the length check.
            const bool produced = ask_skip && vomba_herdo_compat::has_text_load_op(this, tensor_name.c_str());
            weights_map.emplace(tensor_name, vomba_tensor_weight(files.back().get(), idx, vctx, cur, produced));
        }
    };

    if (!fname.empty()) {
        zarn_context * ctx = nullptr;
        // no_alloc limits the new context to descriptors, with no tensor data read. The context
        // goes into contexts and must stay there, because the entries of weights_map point at its
        // tensors.
        vorf_init_params params = { /*.no_alloc =*/ true, /*.ctx =*/ &ctx };
        meta_owned.reset(vorf_init_from_file(fname.c_str(), params));
        meta = meta_owned.get();
        if (meta == nullptr) {
            throw std::runtime_error(vomba_format("%s: failed to load model from %s", __func__, fname.c_str()));
        }
        contexts.emplace_back(ctx);

        // The architecture name has to be read with a key table for the unknown architecture, as
        // arch_kv depends on that very name. translate_metadata runs next and receives arch_name,
        // meta and ctx. The final arch_kv is built after it and before the split keys are
        // resolved.
        get_key(LLM_KV(LLM_ARCH_UNKNOWN)(LLM_KV_GENERAL_ARCHITECTURE), arch_name, false);
        // When translation applies, mapping is switched off here, so the loading methods take
        // their file-reading branches for this model.
        if (vomba_herdo_compat::translate_metadata(this, meta, ctx, arch_name, fname)) {
            use_mmap = false;
        }
        arch_kv = LLM_KV(llm_arch_from_string(arch_name));

        files.emplace_back(new vomba_file(fname.c_str(), "rb", use_direct_io));
        index_tensors(ctx, meta, 0, true);

        uint16_t n_split = 0;
        // The key is optional. If it is absent n_split stays 0, and both 0 and 1 mean that the
        // file already indexed is the whole model.
        get_key(arch_kv(LLM_KV_SPLIT_COUNT), n_split, false);

        if (n_split > 1) {
            uint16_t idx = 0;
            const std::string kv_split_no = arch_kv(LLM_KV_SPLIT_NO);
            get_key(kv_split_no, idx);
            // The first split is the one whose metadata becomes meta, so starting from a later one
            // would leave the loader with the wrong key-value pairs.
            if (idx != 0) {
                throw std::runtime_error(vomba_format("illegal split file idx: %d (file: %s), model must be loaded with the first split",
                                                idx, fname.c_str()));
            }

            // With no list from the caller, the names are derived from the first file.
            // "m-00001-of-00003.vorf" gives the prefix "m" and then three paths, the first file
            // included. splits is a reference, so the caller sees the generated list.
            if (splits.empty()) {
                std::vector<char> split_prefix(vomba_path_max(), 0);
                const int ret = vomba_split_prefix(split_prefix.data(), split_prefix.size(), fname.c_str(), idx, n_split);
                if (!ret) {
                    throw std::runtime_error(vomba_format("invalid split file name: %s", fname.c_str()));
                }
                std::vector<char> split_path(vomba_path_max(), 0);
                for (int i = 0; i < n_split; ++i) {
                    vomba_split_path(split_path.data(), split_path.size(), split_prefix.data(), i, n_split);
                    splits.emplace_back(split_path.data());
                }
            }

            // A list given by the caller must name the first file too, since entry idx is matched
            // with split idx and the loop below starts at 1.
            if (n_split != splits.size()) {
                throw std::runtime_error(vomba_format("invalid split count, given: %zu splits, but expected %d", splits.size(), n_split));
            }

            if (trace > 0) {
                VOMBA_LOG_INFO("%s: loading additional %d VORFs\n", __func__, n_split);
            }

            for (idx = 1; idx < n_split; idx++) {
                const char * fname_split = splits[idx].c_str();
                zarn_context * ctx_split = nullptr;
                vorf_init_params split_params = { /*.no_alloc =*/ true, /*.ctx =*/ &ctx_split };
                // This container context lives for one loop round. The data offsets it provides
                // are copied into the weight entries by index_tensors, while the descriptors they
                // point to stay alive through contexts.
                vorf_context_ptr ctx_vorf(vorf_init_from_file(fname_split, split_params));
                if (!ctx_vorf) {
                    throw std::runtime_error(vomba_format("%s: failed to load VORF split from %s", __func__, fname_split));
                }
                contexts.emplace_back(ctx_split);

                const int64_t kid = vorf_find_key(ctx_vorf.get(), kv_split_no.c_str());
                if (kid < 0) {
                    throw std::runtime_error(vomba_format("missing key %s in VORF split %s", kv_split_no.c_str(), fname_split));
                }
                // The u16 getter is reached only when the stored type is really u16. This reads
                // the split's own context directly, so key overrides play no part in it.
                if (vorf_get_kv_type(ctx_vorf.get(), kid) != VORF_TYPE_UINT16) {
                    throw std::runtime_error(vomba_format("key %s in VORF split %s has wrong type %s but expected type %s",
                                                    kv_split_no.c_str(), fname_split,
                                                    kv_type_text(ctx_vorf.get(), kid).c_str(), vorf_type_name(VORF_TYPE_UINT16)));
                }
                const int idx_vorf = vorf_get_val_u16(ctx_vorf.get(), kid);
                // Guards against paths listed in the wrong order or a file from another position.
                // The weight's idx selects the file to read from, so a mix-up must stop here.
                if (idx_vorf != idx) {
                    throw std::runtime_error(vomba_format("invalid split file idx: %d (file: %s), expected %d", idx_vorf, fname_split, idx));
                }

                files.emplace_back(new vomba_file(fname_split, "rb", use_direct_io));
                index_tensors(ctx_split, ctx_vorf.get(), idx, false);
            }

            // The first file states how many tensors the splits hold together, and a difference
            // from the index means that a file is incomplete or doesn't belong. n_tensors is used
            // as a scratch value here and is set again from the index below.
            get_key(arch_kv(LLM_KV_SPLIT_TENSORS_COUNT), n_tensors);
            if (n_tensors != (int) weights_map.size()) {
                throw std::runtime_error(vomba_format("corrupted model: %d tensors expected but %d found", n_tensors, (int) weights_map.size()));
            }

            VOMBA_LOG_INFO("%s: additional %d VORFs metadata loaded.\n", __func__, n_split - 1);
        }
    } else if (file != nullptr) {
        // Loads from a stream that the caller opened. This branch looks for no split files and
        // calls no metadata translation, so what the stream holds is treated as the whole model.
        zarn_context * ctx = nullptr;
        vorf_init_params params = { /*.no_alloc =*/ true, /*.ctx =*/ &ctx };
        meta_owned.reset(vorf_init_from_file_ptr(file, params));
        meta = meta_owned.get();
        if (meta == nullptr) {
            throw std::runtime_error(vomba_format("%s: failed to load model from file pointer", __func__));
        }
        contexts.emplace_back(ctx);
        get_key(LLM_KV(LLM_ARCH_UNKNOWN)(LLM_KV_GENERAL_ARCHITECTURE), arch_name, false);
        arch_kv = LLM_KV(llm_arch_from_string(arch_name));
        files.emplace_back(new vomba_file(file));
        index_tensors(ctx, meta, 0, true);
    } else {
        // Without files weights_map stays empty and n_tensors becomes 0. create_tensor then builds
        // descriptors from the requested shapes, and load_all_data asks set_tensor_data for
        // contents.
        meta = metadata;
        get_key(LLM_KV(LLM_ARCH_UNKNOWN)(LLM_KV_GENERAL_ARCHITECTURE), arch_name, false);
        arch_kv = LLM_KV(llm_arch_from_string(arch_name));
    }

    n_kv      = (int) vorf_get_n_kv(meta);
    n_tensors = (int) weights_map.size();
    fver      = vorf_get_version(meta);

    VOMBA_LOG_INFO("%s: loaded meta data with %d key-value pairs and %d tensors from %s (version %s)\n",
                   __func__, n_kv, n_tensors, fname.empty() ? "(file*)" : fname.c_str(), vomba_file_version_name(fver));

    // the file type: from the metadata, else guessed from the most common weight type
    {
        std::map<zarn_type, uint32_t> n_type;
        uint32_t   n_type_max = 0;
        zarn_type  type_max   = ZARN_TYPE_F32;
        for (const auto & it : weights_map) {
            const vomba_tensor_weight & w = it.second;
            const zarn_tensor * tensor = w.tensor;
            const uint32_t cnt = ++n_type[tensor->type];
            // The strict comparison keeps the type that reached the top count first, in the order
            // of weights_map. For the sequence F32, F16, F16, F32 the result is F16, because it
            // reaches 2 before F32 does. With no weights the initial F32 remains.
            if (cnt > n_type_max) {
                type_max   = tensor->type;
                n_type_max = cnt;
            }
            if (trace > 0) {
                VOMBA_LOG_INFO("%s: - tensor split %2d: %32s %-8s [ %s ] %8.2f MiB\n", __func__, w.idx, zarn_get_name(tensor),
                               zarn_type_name(tensor->type), vomba_format_tensor_shape(tensor).c_str(),
                               zarn_nbytes(tensor) / 1024.0 / 1024.0);
            }
        }

        bool known = true;
        ftype = ftype_from_type(type_max, &known);
        if (!known) {
            VOMBA_LOG_WARN("%s: unknown type %s\n", __func__, zarn_type_name(type_max));
        }
        // The guess is marked as such with a flag bit. If the metadata or an override names a file
        // type, that value replaces the whole field below, flag included.
        ftype = (vomba_ftype) (ftype | VOMBA_FTYPE_GUESSED);

        uint32_t ftype_val = 0;
        if (get_key(arch_kv(LLM_KV_GENERAL_FILE_TYPE), ftype_val, false)) {
            ftype = (vomba_ftype) ftype_val;
        }

        VOMBA_LOG_INFO("%s: Dumping metadata keys/values. Note: KV overrides do not apply in this output.\n", __func__);
        for (int64_t i = 0; i < n_kv; i++) {
            const char * name = vorf_get_key(meta, i);
            const std::string type_name = kv_type_text(meta, i);
            std::string value = vorf_kv_to_str(meta, i);
            // A value of 41 or more characters is cut to 37 plus three dots, giving 40. Newlines
            // are escaped afterwards to keep each entry on one log line, so the printed text can
            // be a little longer than 40.
            const size_t MAX_VALUE_LEN = 40;
            if (value.size() > MAX_VALUE_LEN) {
                value = vomba_format("%s...", value.substr(0, MAX_VALUE_LEN - 3).c_str());
            }
            vomba_replace_all(value, "\n", "\\n");
            VOMBA_LOG_INFO("%s: - kv %3d: %42s %-16s = %s\n", __func__, (int) i, name, type_name.c_str(), value.c_str());
        }

        for (const auto & kv : n_type) {
            VOMBA_LOG_INFO("%s: - type %4s: %4d tensors\n", __func__, zarn_type_name(kv.first), kv.second);
        }
    }

    // Falling back is enough, because the loading methods read through files whenever use_mmap is
    // false. This must be settled before init_mappings looks at the flag.
    if (use_mmap && !vomba_mmap::SUPPORTED) {
        VOMBA_LOG_WARN("%s: mmap is not supported on this platform\n", __func__);
        use_mmap = false;
    }

    // The parameters hide the members of the same name, so the assignments need this->.
    this->check_tensors = check_tensors;
    this->no_alloc      = no_alloc;
    this->load_mtp      = load_mtp;
}

// The compat functions were handed this object's address during construction and loading. The call
// tells them to let go of it before the address becomes invalid.
vomba_model_loader::~vomba_model_loader() { vomba_herdo_compat::forget(this); }

// ---------------------------------------------------------------------------------------------
// typed metadata

namespace {

// The override found under a key, applied only when its tag is the expected one.
const vomba_model_kv_override * validate_override(vomba_model_kv_override_type expected,
                                                  const vomba_model_kv_override * ovrd) {
    if (ovrd == nullptr) {
        return nullptr;
    }
    // An override of the wrong type isn't fatal. Returning null makes get_key_impl read the value
    // from the file as if no override had been given.
    if (ovrd->tag != expected) {
        VOMBA_LOG_WARN("%s: Warning: Bad metadata override type for key '%s', expected %s but got %s\n",
                       __func__, ovrd->key, override_type_name(expected), override_type_name(ovrd->tag));
        return nullptr;
    }
    VOMBA_LOG_INFO("%s: Using metadata override (%5s) '%s' = ", __func__, override_type_name(ovrd->tag), ovrd->key);
    switch (ovrd->tag) {
        case VOMBA_KV_OVERRIDE_TYPE_BOOL:  VOMBA_LOG_CONT("%s\n", ovrd->val_bool ? "true" : "false"); break;
        case VOMBA_KV_OVERRIDE_TYPE_INT:   VOMBA_LOG_CONT("%" PRId64 "\n", ovrd->val_i64); break;
        case VOMBA_KV_OVERRIDE_TYPE_FLOAT: VOMBA_LOG_CONT("%.6f\n", ovrd->val_f64); break;
        case VOMBA_KV_OVERRIDE_TYPE_STR:   VOMBA_LOG_CONT("%s\n", ovrd->val_str); break;
    }
    return ovrd;
}

// Ties a C++ result type to the one container type accepted for it and to the override tag that
// may replace it. The three integer types share the INT tag but keep separate container types. The
// primary template has no definition, so using get_key_impl with another type fails to compile.
template <typename T> struct kv_traits;
template <> struct kv_traits<bool>        { static constexpr vorf_type type = VORF_TYPE_BOOL;    static constexpr vomba_model_kv_override_type tag = VOMBA_KV_OVERRIDE_TYPE_BOOL;  };
template <> struct kv_traits<float>       { static constexpr vorf_type type = VORF_TYPE_FLOAT32; static constexpr vomba_model_kv_override_type tag = VOMBA_KV_OVERRIDE_TYPE_FLOAT; };
template <> struct kv_traits<uint32_t>    { static constexpr vorf_type type = VORF_TYPE_UINT32;  static constexpr vomba_model_kv_override_type tag = VOMBA_KV_OVERRIDE_TYPE_INT;   };
template <> struct kv_traits<int32_t>     { static constexpr vorf_type type = VORF_TYPE_INT32;   static constexpr vomba_model_kv_override_type tag = VOMBA_KV_OVERRIDE_TYPE_INT;   };
template <> struct kv_traits<uint16_t>    { static constexpr vorf_type type = VORF_TYPE_UINT16;  static constexpr vomba_model_kv_override_type tag = VOMBA_KV_OVERRIDE_TYPE_INT;   };
template <> struct kv_traits<std::string> { static constexpr vorf_type type = VORF_TYPE_STRING;  static constexpr vomba_model_kv_override_type tag = VOMBA_KV_OVERRIDE_TYPE_STR;   };

// Overloads chosen by the result type. The integer ones convert the 64-bit override by a cast, so
// -1 given for a uint32_t key becomes 4294967295.
void apply_override(const vomba_model_kv_override * o, bool & r)        { r = o->val_bool; }
void apply_override(const vomba_model_kv_override * o, float & r)       { r = (float) o->val_f64; }
void apply_override(const vomba_model_kv_override * o, uint32_t & r)    { r = (uint32_t) o->val_i64; }
void apply_override(const vomba_model_kv_override * o, int32_t & r)     { r = (int32_t) o->val_i64; }
void apply_override(const vomba_model_kv_override * o, uint16_t & r)    { r = (uint16_t) o->val_i64; }
void apply_override(const vomba_model_kv_override * o, std::string & r) { r = o->val_str; }

// The matching getters for values in the file. get_key_impl calls them after comparing the stored
// type with kv_traits, and that is their precondition.
void read_value(const vorf_context * ctx, int64_t k, bool & r)        { r = vorf_get_val_bool(ctx, k); }
void read_value(const vorf_context * ctx, int64_t k, float & r)       { r = vorf_get_val_f32(ctx, k); }
void read_value(const vorf_context * ctx, int64_t k, uint32_t & r)    { r = vorf_get_val_u32(ctx, k); }
void read_value(const vorf_context * ctx, int64_t k, int32_t & r)     { r = vorf_get_val_i32(ctx, k); }
void read_value(const vorf_context * ctx, int64_t k, uint16_t & r)    { r = vorf_get_val_u16(ctx, k); }
void read_value(const vorf_context * ctx, int64_t k, std::string & r) { r = vorf_get_val_str(ctx, k); }

// Looks in the overrides first and in the file second. An accepted override returns at once, so it
// also works for a key the file lacks, and the stored type isn't examined. When the key is missing
// and not required, result keeps its old value, which lets callers preset a default. A wrong
// stored type throws even for an optional key.
template <typename T>
bool get_key_impl(const vorf_context * meta, const std::unordered_map<std::string, vomba_model_kv_override> & overrides,
                  const std::string & key, T & result, bool required) {
    const auto it = overrides.find(key);
    const vomba_model_kv_override * ovrd = validate_override(kv_traits<T>::tag, it != overrides.end() ? &it->second : nullptr);
    if (ovrd != nullptr) {
        apply_override(ovrd, result);
        return true;
    }
    const int64_t kid = vorf_find_key(meta, key.c_str());
    if (kid < 0) {
        if (required) {
            throw std::runtime_error(vomba_format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    const vorf_type type = vorf_get_kv_type(meta, kid);
    // an array of one value would pass the container's getter; the key must be a plain scalar
    if (type != kv_traits<T>::type) {
        throw std::runtime_error(vomba_format("key %s has wrong type %s but expected type %s", key.c_str(),
                                        kv_type_text(meta, kid).c_str(), vorf_type_name(kv_traits<T>::type)));
    }
    read_value(meta, kid, result);
    return true;
}

// View of an array inside the container context; it owns nothing and is valid as long as that
// context. data is null for strings, which have no flat block to copy and are read one at a time
// with vorf_get_arr_str.
struct array_info {
    vorf_type    type;
    size_t       length;
    const void * data;
};

array_info get_array_info(const vorf_context * meta, int64_t kid) {
    const vorf_type type = vorf_get_arr_type(meta, kid);
    return { type, vorf_get_arr_n(meta, kid), type == VORF_TYPE_STRING ? nullptr : vorf_get_arr_data(meta, kid) };
}

[[noreturn]] void throw_array_mismatch(const std::string & key, const array_info & info, const char * expected) {
    throw std::runtime_error(vomba_format("array key %s has element type %s but expected %s", key.c_str(),
                                    vorf_type_name(info.type), expected));
}

[[noreturn]] void throw_array_type(const std::string & key) {
    throw std::runtime_error(vomba_format("%s is not a string/float32/uint32/int32 array", key.c_str()));
}

// The array key, or -1 (thrown when required).
int64_t find_array_key(const vorf_context * meta, const std::string & key, bool required) {
    const int64_t kid = vorf_find_key(meta, key.c_str());
    // A key that exists but isn't an array is treated like a missing one: the required case throws
    // the same message, and the optional case returns -1.
    if (kid < 0 || vorf_get_kv_type(meta, kid) != VORF_TYPE_ARRAY) {
        if (required) {
            throw std::runtime_error(vomba_format("array key not found in model: %s", key.c_str()));
        }
        return -1;
    }
    return kid;
}

// Copies an array key into the front of a fixed array. Entries past the stored length keep their
// old contents, so 3 values read into 512 slots leave 509 unchanged. The caller must have checked
// that kid refers to an array.
template <typename T, size_t N>
void fill_fixed_array(const vorf_context * meta, int64_t kid, const std::string & key, std::array<T, N> & result) {
    const array_info info = get_array_info(meta, kid);
    // Element types aren't converted between floats and integers. A float target takes f32 alone,
    // and an integer target takes u32, i32 or bool. The two error helpers separate a known but
    // mismatching type from one that isn't handled at all.
    if constexpr (std::is_same_v<T, float>) {
        if (info.type == VORF_TYPE_UINT32 || info.type == VORF_TYPE_INT32 || info.type == VORF_TYPE_BOOL ||
            info.type == VORF_TYPE_STRING) {
            throw_array_mismatch(key, info, "f32");
        }
        if (info.type != VORF_TYPE_FLOAT32) {
            throw_array_type(key);
        }
    } else {
        if (info.type == VORF_TYPE_STRING || info.type == VORF_TYPE_FLOAT32) {
            throw_array_mismatch(key, info, "u32, i32 or bool");
        }
        if (info.type != VORF_TYPE_UINT32 && info.type != VORF_TYPE_INT32 && info.type != VORF_TYPE_BOOL) {
            throw_array_type(key);
        }
    }
    // Must come before the copy loop, which relies on it to stay inside result.
    if (info.length > N) {
        throw std::runtime_error(vomba_format("array length %u for key %s exceeds max %u", (uint32_t) info.length, key.c_str(), (uint32_t) N));
    }
    for (size_t i = 0; i < info.length; ++i) {
        if constexpr (std::is_same_v<T, float>) {
            result[i] = ((const float *) info.data)[i];
        } else if (info.type == VORF_TYPE_BOOL) {
            // Stored booleans take one byte each, unlike the 4-byte integers below. Nonzero bytes
            // become exactly 1.
            result[i] = ((const int8_t *) info.data)[i] != 0 ? 1 : 0;
        } else {
            // The integer targets here are 4 bytes wide. Copying the bits means that a stored i32
            // of -1 read into a uint32_t array arrives as 4294967295.
            T v;
            memcpy(&v, (const char *) info.data + i * 4, 4); // u32 and i32 bit for bit
            result[i] = v;
        }
    }
}

} // namespace

// The public overloads exist because the template is local to this source file. The type of result
// selects the accepted container type, so reading a u32 key into an int32_t throws instead of
// converting.
bool vomba_model_loader::get_key(const std::string & key, bool & result, bool required)        { return get_key_impl(meta, kv_overrides, key, result, required); }
bool vomba_model_loader::get_key(const std::string & key, float & result, bool required)       { return get_key_impl(meta, kv_overrides, key, result, required); }
bool vomba_model_loader::get_key(const std::string & key, uint32_t & result, bool required)    { return get_key_impl(meta, kv_overrides, key, result, required); }
bool vomba_model_loader::get_key(const std::string & key, int32_t & result, bool required)     { return get_key_impl(meta, kv_overrides, key, result, required); }
bool vomba_model_loader::get_key(const std::string & key, uint16_t & result, bool required)    { return get_key_impl(meta, kv_overrides, key, result, required); }
bool vomba_model_loader::get_key(const std::string & key, std::string & result, bool required) { return get_key_impl(meta, kv_overrides, key, result, required); }
// These versions build the key name through arch_kv, so they give useful names once the
// constructor has set it from the architecture name.
bool vomba_model_loader::get_key(llm_kv kid, bool & result, bool required)        { return get_key(arch_kv(kid), result, required); }
bool vomba_model_loader::get_key(llm_kv kid, float & result, bool required)       { return get_key(arch_kv(kid), result, required); }
bool vomba_model_loader::get_key(llm_kv kid, uint32_t & result, bool required)    { return get_key(arch_kv(kid), result, required); }
bool vomba_model_loader::get_key(llm_kv kid, std::string & result, bool required) { return get_key(arch_kv(kid), result, required); }

// The file stores this value as u32 while callers want a signed result. Unlike get_key, it writes
// result even when an optional key is missing, setting it to -1.
bool vomba_model_loader::get_key_pooling_type(llm_kv kid, int32_t & result, bool required) {
    uint32_t tmp = 0;
    const bool found = get_key(kid, tmp, required);
    result = found ? (int32_t) tmp : -1;
    return found;
}

// Reports the length of an array without reading it. Overrides aren't consulted, as they hold
// scalars. A key that exists with a non-array type throws even when required is false, whereas
// get_arr treats it as missing.
bool vomba_model_loader::get_arr_n(const std::string & key, uint32_t & result, bool required) {
    const int64_t kid = vorf_find_key(meta, key.c_str());
    if (kid < 0) {
        if (required) {
            throw std::runtime_error(vomba_format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    if (vorf_get_kv_type(meta, kid) != VORF_TYPE_ARRAY) {
        throw std::runtime_error(vomba_format("key %s has wrong type %s but expected type %s", key.c_str(),
                                        kv_type_text(meta, kid).c_str(), vorf_type_name(VORF_TYPE_ARRAY)));
    }
    result = (uint32_t) vorf_get_arr_n(meta, kid);
    return true;
}

bool vomba_model_loader::get_arr_n(llm_kv kid, uint32_t & result, bool required) { return get_arr_n(arch_kv(kid), result, required); }

bool vomba_model_loader::get_arr(const std::string & key, std::vector<std::string> & result, bool required) {
    const int64_t kid = find_array_key(meta, key, required);
    if (kid < 0) {
        return false;
    }
    const array_info info = get_array_info(meta, kid);
    if (info.type == VORF_TYPE_UINT32 || info.type == VORF_TYPE_INT32 || info.type == VORF_TYPE_FLOAT32) {
        throw_array_mismatch(key, info, "str");
    }
    if (info.type != VORF_TYPE_STRING) {
        throw_array_type(key);
    }
    // Clearing waits until the type checks have passed, so a missing key or a throw above leaves
    // the caller's vector as it was.
    result.clear();
    for (size_t i = 0; i < info.length; ++i) {
        result.emplace_back(vorf_get_arr_str(meta, kid, i));
    }
    return true;
}

bool vomba_model_loader::get_arr(const std::string & key, std::vector<int32_t> & result, bool required) {
    const int64_t kid = find_array_key(meta, key, required);
    if (kid < 0) {
        return false;
    }
    const array_info info = get_array_info(meta, kid);
    if (info.type == VORF_TYPE_STRING || info.type == VORF_TYPE_FLOAT32) {
        throw_array_mismatch(key, info, "u32 or i32");
    }
    if (info.type != VORF_TYPE_UINT32 && info.type != VORF_TYPE_INT32) {
        throw_array_type(key);
    }
    result.resize(info.length);
    // An empty array may come with a null data pointer, and memcpy must not be given null even for
    // 0 bytes. u32 elements are copied bit for bit into the signed vector.
    if (info.length > 0) {
        memcpy(result.data(), info.data, info.length * sizeof(int32_t));
    }
    return true;
}

// Common body of the fixed-size get_arr overloads. A false result means that the array was left
// untouched.
template <typename T, size_t N>
static bool get_fixed_arr(vorf_context * meta, const std::string & key, std::array<T, N> & result, bool required) {
    const int64_t kid = find_array_key(meta, key, required);
    if (kid < 0) {
        return false;
    }
    fill_fixed_array(meta, kid, key, result);
    return true;
}

bool vomba_model_loader::get_arr(const std::string & key, std::array<int32_t, 512> & result, bool required)  { return get_fixed_arr(meta, key, result, required); }
bool vomba_model_loader::get_arr(const std::string & key, std::array<uint32_t, 512> & result, bool required) { return get_fixed_arr(meta, key, result, required); }
bool vomba_model_loader::get_arr(const std::string & key, std::array<int32_t, 4> & result, bool required)    { return get_fixed_arr(meta, key, result, required); }
bool vomba_model_loader::get_arr(const std::string & key, std::array<float, 512> & result, bool required)    { return get_fixed_arr(meta, key, result, required); }
bool vomba_model_loader::get_arr(llm_kv kid, std::vector<std::string> & result, bool required)   { return get_arr(arch_kv(kid), result, required); }
bool vomba_model_loader::get_arr(llm_kv kid, std::vector<int32_t> & result, bool required)       { return get_arr(arch_kv(kid), result, required); }
bool vomba_model_loader::get_arr(llm_kv kid, std::array<int32_t, 512> & result, bool required)   { return get_arr(arch_kv(kid), result, required); }
bool vomba_model_loader::get_arr(llm_kv kid, std::array<uint32_t, 512> & result, bool required)  { return get_arr(arch_kv(kid), result, required); }
bool vomba_model_loader::get_arr(llm_kv kid, std::array<int32_t, 4> & result, bool required)     { return get_arr(arch_kv(kid), result, required); }

// Scalar form: an array under this key is an error when required and counts as absent otherwise.
// The key is looked up in the file before get_key is called, so an override takes effect here only
// if the file has the key as a scalar.
bool vomba_model_loader::get_key_or_arr(const std::string & key, uint32_t & result, bool required) {
    const int64_t kid = vorf_find_key(meta, key.c_str());
    if (kid < 0) {
        if (required) {
            throw std::runtime_error(vomba_format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    if (vorf_get_kv_type(meta, kid) == VORF_TYPE_ARRAY) {
        if (required) {
            throw std::runtime_error(vomba_format("expected scalar, found array for key: %s", key.c_str()));
        }
        return false;
    }
    return get_key(key, result, required);
}

// Lets a per-layer value be stored either as an array of exactly n entries or as one scalar for
// the first n entries. With n = 32, a scalar 8 fills result[0] to result[31] and leaves the rest
// unchanged. An array is taken from the file as it stands, while the scalar goes through get_key
// and so can be overridden.
template <typename T, size_t N>
static bool get_key_or_arr_impl(vomba_model_loader & ml, const std::string & key, std::array<T, N> & result, uint32_t n,
                                bool required) {
    const int64_t kid = vorf_find_key(ml.meta, key.c_str());
    if (kid < 0) {
        if (required) {
            throw std::runtime_error(vomba_format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    // Protects the scalar loop below, which writes n entries into an array of N. The array branch
    // relies on it too, since its length must equal n.
    if (n > N) {
        throw std::runtime_error(vomba_format("n > N_MAX: %u > %u for key %s", n, (uint32_t) N, key.c_str()));
    }
    if (vorf_get_kv_type(ml.meta, kid) == VORF_TYPE_ARRAY) {
        const size_t len = vorf_get_arr_n(ml.meta, kid);
        if (len != n) {
            throw std::runtime_error(vomba_format("key %s has wrong array length; expected %u, got %u", key.c_str(), n, (uint32_t) len));
        }
        fill_fixed_array(ml.meta, kid, key, result);
        return true;
    }
    using scalar_t = std::conditional_t<std::is_same_v<T, float>, float, std::conditional_t<std::is_same_v<T, int32_t>, int32_t, uint32_t>>;
    // The scalar has the same type as the array elements, so a u32 array needs a u32 scalar in the
    // file. get_key throws on a different stored type.
    scalar_t value{};
    const bool ok = ml.get_key(key, value, required);
    if (!ok) {
        return false;
    }
    for (uint32_t i = 0; i < n; i++) {
        result[i] = (T) value;
    }
    return true;
}

bool vomba_model_loader::get_key_or_arr(const std::string & key, std::array<int32_t, 4> & result, uint32_t n, bool required)    { return get_key_or_arr_impl(*this, key, result, n, required); }
bool vomba_model_loader::get_key_or_arr(const std::string & key, std::array<uint32_t, 512> & result, uint32_t n, bool required) { return get_key_or_arr_impl(*this, key, result, n, required); }
bool vomba_model_loader::get_key_or_arr(const std::string & key, std::array<float, 512> & result, uint32_t n, bool required)    { return get_key_or_arr_impl(*this, key, result, n, required); }
bool vomba_model_loader::get_key_or_arr(llm_kv kid, uint32_t & result, bool required) { return get_key_or_arr(arch_kv(kid), result, required); }
bool vomba_model_loader::get_key_or_arr(llm_kv kid, std::array<int32_t, 4> & result, uint32_t n, bool required)    { return get_key_or_arr(arch_kv(kid), result, n, required); }
bool vomba_model_loader::get_key_or_arr(llm_kv kid, std::array<uint32_t, 512> & result, uint32_t n, bool required) { return get_key_or_arr(arch_kv(kid), result, n, required); }
bool vomba_model_loader::get_key_or_arr(llm_kv kid, std::array<float, 512> & result, uint32_t n, bool required)    { return get_key_or_arr(arch_kv(kid), result, n, required); }

std::string vomba_model_loader::get_arch_name() const { return arch_name; }
llm_arch    vomba_model_loader::get_arch() const { return arch_kv.arch; }

// The basis of the other weight lookups. The pointer refers to the entry inside weights_map and is
// valid while that entry exists; null means that the files hold no such tensor, or that it was
// skipped while indexing.
const vomba_model_loader::vomba_tensor_weight * vomba_model_loader::get_weight(const char * name) const {
    const auto pos = weights_map.find(name);
    return pos != weights_map.end() ? &pos->second : nullptr;
}

const vomba_model_loader::vomba_tensor_weight & vomba_model_loader::require_weight(const char * name) const {
    const vomba_tensor_weight * weight = get_weight(name);
    if (weight == nullptr) {
        throw std::runtime_error(vomba_format("%s: tensor '%s' not found", "require_weight", name));
    }
    return *weight;
}

struct zarn_tensor * vomba_model_loader::get_tensor_meta(const char * name) const {
    const vomba_tensor_weight * weight = get_weight(name);
    return weight != nullptr ? weight->tensor : nullptr;
}

std::string vomba_model_loader::ftype_name() const {
    return vomba_ftype_name(ftype);
}

void vomba_model_loader::print_info() const {
    VOMBA_LOG_INFO("%s: file format = %s\n", __func__, vomba_file_version_name(fver));
    VOMBA_LOG_INFO("%s: file type   = %s\n", __func__, vomba_ftype_name(ftype));
    // Average bits per stored value: 4500000 bytes for 8000000 elements give 4.50. The test avoids
    // a division by zero when nothing was indexed.
    const double bpw = n_elements > 0 ? n_bytes * 8.0 / n_elements : 0.0;
    if (n_bytes < 1024ull * 1024 * 1024) {
        VOMBA_LOG_INFO("%s: file size   = %.2f MiB (%.2f BPW) \n", __func__, n_bytes / 1024.0 / 1024.0, bpw);
    } else {
        VOMBA_LOG_INFO("%s: file size   = %.2f GiB (%.2f BPW) \n", __func__, n_bytes / 1024.0 / 1024.0 / 1024.0, bpw);
    }
}

// ---------------------------------------------------------------------------------------------
// weight creation

const struct zarn_tensor * vomba_model_loader::check_tensor_dims(const std::string & name, const std::vector<int64_t> & ne,
                                                                 bool required) const {
    const struct zarn_tensor * cur = get_tensor_meta(name.c_str());
    if (cur == nullptr) {
        // Being optional excuses absence alone. A tensor that is present with the wrong shape
        // throws below whatever required says.
        if (!required) {
            return nullptr;
        }
        throw std::runtime_error(vomba_format("%s: tensor '%s' not found", "check_tensor_dims", name.c_str()));
    }
    bool is_ok = true;
    for (size_t i = 0; i < 4; ++i) {
        // Dimensions the caller leaves out must be 1 in the file, so a request of {4096, 32000}
        // matches a stored 4096 x 32000 x 1 x 1. Entries of ne after the fourth aren't compared.
        const int64_t want = i < ne.size() ? ne[i] : 1;
        if (want != cur->ne[i]) {
            is_ok = false;
            break;
        }
    }
    if (!is_ok) {
        throw std::runtime_error(vomba_format("%s: tensor '%s' has wrong shape; expected %s, got %s", "check_tensor_dims",
                                        name.c_str(), vomba_format_tensor_shape(ne).c_str(),
                                        vomba_format_tensor_shape(cur).c_str()));
    }
    return cur;
}

// Builds the node that will consume w and asks the device whether it can run it.
static bool weight_buft_supported(const vomba_hparams & hparams, zarn_tensor * w, zarn_op op,
                                  zarn_backend_buffer_type_t buft, zarn_backend_dev_t dev) {
    ZARN_ASSERT(w != nullptr);
    if (op == ZARN_OP_NONE) {
        return true;
    }
    // The scratch context holds descriptors alone, with room for eight. The largest case,
    // ZARN_OP_SSM_SCAN, makes six operands and then the node itself; a new case with more tensors
    // needs a larger count. The context is released when the function returns or throws.
    zarn_init_params params = {
        /*.mem_size   =*/ zarn_tensor_overhead() * 8,
        /*.mem_buffer =*/ nullptr,
        /*.no_alloc   =*/ true,
    };
    zarn_context_ptr ctx_ptr { zarn_init(params) };
    if (!ctx_ptr) {
        throw std::runtime_error("failed to create zarn context");
    }
    zarn_context * ctx = ctx_ptr.get();

    // expert products need the number of experts a token uses; a file that leaves it 0 cannot load
    auto require_experts = [&]() {
        if (hparams.n_expert_used == 0) {
            throw std::runtime_error(vomba_format("tensor '%s' needs experts but the model uses none (n_expert_used = 0)", w->name));
        }
        return (int64_t) hparams.n_expert_used;
    };

    zarn_tensor * op_tensor = nullptr;
    switch (op) {
        case ZARN_OP_GET_ROWS: {
            zarn_tensor * b = zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, 512);
            op_tensor = zarn_get_rows(ctx, w, b);
        } break;
        case ZARN_OP_SET_ROWS: {
            // w holds the row indices: rows of one value written into a table of 512 rows
            zarn_tensor * a = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 1, 512);
            zarn_tensor * b = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 1, w->ne[0]);
            op_tensor = zarn_set_rows(ctx, a, b, w);
        } break;
        case ZARN_OP_MUL_MAT: {
            zarn_tensor * b = zarn_new_tensor_4d(ctx, ZARN_TYPE_F32, w->ne[0], 512, w->ne[2], w->ne[3]);
            op_tensor = zarn_mul_mat(ctx, w, b);
        } break;
        case ZARN_OP_MUL_MAT_ID: {
            const int64_t n_expert_used = require_experts();
            zarn_tensor * b = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, w->ne[0], n_expert_used, 512);
            zarn_tensor * ids = zarn_new_tensor_2d(ctx, ZARN_TYPE_I32, n_expert_used, 512);
            op_tensor = zarn_mul_mat_id(ctx, w, b, ids);
        } break;
        case ZARN_OP_ADD: {
            zarn_tensor * a = zarn_new_tensor_4d(ctx, ZARN_TYPE_F32, w->ne[0], w->ne[1], w->ne[2], w->ne[3]);
            op_tensor = zarn_add(ctx, a, w);
        } break;
        case ZARN_OP_ADD_ID: {
            const int64_t n_expert_used = require_experts();
            zarn_tensor * a = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, w->ne[0], n_expert_used, 512);
            zarn_tensor * c = zarn_new_tensor_2d(ctx, ZARN_TYPE_I32, n_expert_used, 512);
            op_tensor = zarn_add_id(ctx, a, w, c);
        } break;
        case ZARN_OP_MUL: {
            zarn_tensor * a = zarn_new_tensor_4d(ctx, ZARN_TYPE_F32, w->ne[0], w->ne[1], w->ne[2], w->ne[3]);
            op_tensor = zarn_mul(ctx, a, w);
        } break;
        case ZARN_OP_DIV: {
            zarn_tensor * a = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, w->ne[0]);
            op_tensor = zarn_div(ctx, a, w);
        } break;
        case ZARN_OP_ROPE: {
            const int n_embd_head = (int) hparams.n_embd_head_v(0);
            const int n_head = (int) hparams.n_head(0);
            zarn_tensor * a = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, n_embd_head, n_head, 512);
            zarn_tensor * b = zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, 512);
            op_tensor = zarn_rope_ext(ctx, a, b, w, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        } break;
        case ZARN_OP_SSM_CONV: {
            // The input is longer than the token count by the kernel width less one. For w->ne[0]
            // = 4 that gives 4 - 1 + 512 = 515.
            zarn_tensor * conv_x = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, w->ne[0] - 1 + 512, w->ne[1], 3);
            op_tensor = zarn_ssm_conv(ctx, conv_x, w);
        } break;
        case ZARN_OP_SSM_SCAN: {
            // A weight whose first dimension is 1 doesn't show the state size, so it comes from
            // the hyper-parameters. The test on n_head below avoids a division by zero, and a
            // group count of 0 is read as 1.
            const int64_t d_state  = w->ne[0] == 1 ? hparams.ssm_d_state : w->ne[0];
            const int64_t n_head   = w->ne[1];
            const int64_t head_dim = n_head > 0 ? hparams.ssm_d_inner / n_head : 0;
            const int64_t n_group  = hparams.ssm_n_group ? hparams.ssm_n_group : 1;
            const int64_t n_seq_tokens = 512;
            const int64_t n_seqs       = 3;
            zarn_tensor * s   = zarn_new_tensor_4d(ctx, ZARN_TYPE_F32, d_state, head_dim, n_head, n_seqs);
            zarn_tensor * x   = zarn_new_tensor_4d(ctx, ZARN_TYPE_F32, head_dim, n_head, n_seq_tokens, n_seqs);
            zarn_tensor * dt  = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, n_head, n_seq_tokens, n_seqs);
            zarn_tensor * B   = zarn_new_tensor_4d(ctx, ZARN_TYPE_F32, d_state, n_group, n_seq_tokens, n_seqs);
            zarn_tensor * C   = zarn_new_tensor_4d(ctx, ZARN_TYPE_F32, d_state, n_group, n_seq_tokens, n_seqs);
            zarn_tensor * ids = zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, n_seqs);
            op_tensor = zarn_ssm_scan(ctx, s, x, dt, w, B, C, ids);
        } break;
        case ZARN_OP_RWKV_WKV6: {
            const int64_t S = 123, H = 123, n_tokens = 123, n_seqs = 123;
            zarn_tensor * k = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, S, H, n_tokens);
            zarn_tensor * v = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, S, H, n_tokens);
            zarn_tensor * r = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, S, H, n_tokens);
            zarn_tensor * tf = w;
            zarn_tensor * td = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, S, H, n_tokens);
            zarn_tensor * state = zarn_new_tensor_4d(ctx, ZARN_TYPE_F32, S, n_seqs, S, H);
            op_tensor = zarn_rwkv_wkv6(ctx, k, v, r, tf, td, state);
        } break;
        case ZARN_OP_IM2COL: {
            const int n_embd_inp = (int) hparams.n_embd_inp();
            zarn_tensor * b = zarn_new_tensor_4d(ctx, ZARN_TYPE_F32, n_embd_inp, w->ne[1], 1, 1);
            op_tensor = zarn_im2col(ctx, w, b, 1, 0, 0, 0, 1, 0, false, ZARN_TYPE_F16);
        } break;
        case ZARN_OP_SCALE: {
            op_tensor = zarn_scale(ctx, w, 1.0f);
        } break;
        // An operation that the tensor table names but this switch doesn't handle stops the
        // program. Adding an operation to that table therefore means adding a case here.
        default:
            ZARN_ABORT("%s: missing test for op %s for tensor %s", "weight_buft_supported", zarn_op_name(op), w->name);
    }

    // The weight has no memory yet, so a zero-size buffer of the candidate type is attached to
    // show the device where it would live. It must be freed and reset afterwards: w is the shared
    // descriptor, and the next candidate starts with this same assertion.
    ZARN_ASSERT(w->buffer == nullptr);
    w->buffer = zarn_backend_buft_alloc_buffer(buft, 0);
    const bool op_supported = zarn_backend_dev_supports_op(dev, op_tensor);
    zarn_backend_buffer_free(w->buffer);
    w->buffer = nullptr;
    return op_supported;
}

// Tries the list in order and returns the first type whose device can run op with w, so the order
// of the list is the order of preference. Null means that no entry fits, and the callers decide
// whether that is an error.
zarn_backend_buffer_type_t vomba_select_weight_buft(const vomba_hparams & hparams, struct zarn_tensor * w, zarn_op op,
                                                    const buft_list_t * buft_list) {
    ZARN_ASSERT(!buft_list->empty());
    for (const auto & cur : *buft_list) {
        zarn_backend_dev_t         cur_dev  = cur.first;
        zarn_backend_buffer_type_t cur_buft = cur.second;
        if (weight_buft_supported(hparams, w, op, cur_buft, cur_dev)) {
            return cur_buft;
        }
    }
    return nullptr;
}

// Returns the context that collects the tensors of one buffer type, creating it at the first
// request. ctx_map keeps ownership, so callers must not free the result.
zarn_context * vomba_model_loader::ctx_for_buft(zarn_backend_buffer_type_t buft, const vomba_hparams & hparams) {
    const auto it = ctx_map.find(buft);
    if (it != ctx_map.end()) {
        return it->second.get();
    }
    const size_t n_layer = hparams.n_layer();
    // A context has a fixed size, so room is reserved up front for the indexed tensors plus some
    // extra per layer. With 291 tensors and 32 layers that is 291 + 64 + 1 = 356. Without files
    // n_tensors is 0, and the extra 256 per layer makes room instead: 0 + 64 + 1 + 8192 = 8257.
    size_t n_objects = (size_t) n_tensors + 2 * n_layer + 1;
    if (files.empty()) {
        n_objects += 256 * n_layer;
    }
    zarn_init_params params = {
        /*.mem_size   =*/ zarn_tensor_overhead() * n_objects,
        /*.mem_buffer =*/ nullptr,
        /*.no_alloc   =*/ true,
    };
    zarn_context * ctx = zarn_init(params);
    if (ctx == nullptr) {
        throw std::runtime_error("failed to create zarn context");
    }
    ctx_map.emplace(buft, ctx);
    return ctx;
}

// Creates the descriptor for one weight in the context of the buffer type chosen for it; no data
// is loaded here. The steps are: find or build the metadata, derive the operation that will use
// the weight, apply overrides or search the preferred list, then duplicate the descriptor. Null is
// returned for an absent optional tensor, for one marked unused, and for a file-only one when
// there are no files.
struct zarn_tensor * vomba_model_loader::create_tensor(const vomba_hparams & hparams, const buft_list_t * buft_list_cpu,
                                                       const buft_list_t * buft_list_input,
                                                       const buft_list_t * buft_list_output,
                                                       const buft_list_t * buft_list_layer, const LLM_TN_IMPL & tn,
                                                       const std::initializer_list<int64_t> & ne, int flags) {
    const std::string name = tn.str();
    const bool metadata_mode = files.empty();

    zarn_tensor * t_meta = nullptr;
    zarn_tensor   t_meta_synth; // metadata mode: a descriptor built from the request
    if (!metadata_mode) {
        t_meta = get_tensor_meta(name.c_str());
    } else {
        if (flags & TENSOR_FILE_ONLY) {
            return nullptr;
        }
        // The type comes from the metadata if the tensor is listed there, and is F32 otherwise.
        // The shape is always the requested one in this mode.
        zarn_type type = ZARN_TYPE_F32;
        const int64_t tid = vorf_find_tensor(meta, name.c_str());
        if (tid >= 0) {
            type = vorf_get_tensor_type(meta, tid);
        }
        // Sizes are checked before the strides are computed. Here an optional tensor with an empty
        // dimension counts as absent, while a required one is an error.
        for (int64_t v : ne) {
            if (v < 1) {
                if (flags & TENSOR_NOT_REQUIRED) {
                    return nullptr;
                }
                throw std::runtime_error(vomba_format("tensor '%s' has a size below 1 in its requested shape", name.c_str()));
            }
        }
        memset(&t_meta_synth, 0, sizeof(t_meta_synth));
        t_meta_synth.type = type;
        size_t i = 0;
        for (int64_t v : ne) {
            if (i < 4) {
                t_meta_synth.ne[i++] = v;
            }
        }
        for (; i < 4; ++i) {
            t_meta_synth.ne[i] = 1;
        }
        // packed strides, as the container reader lays them out
        const int64_t blck = zarn_blck_size(type);
        // A quantized row must consist of whole blocks. With blocks of 32 values a width of 100 is
        // refused. The first two tests come before the modulo, so a type without a block size
        // can't cause a division by zero.
        if (zarn_type_size(type) == 0 || blck <= 0 || t_meta_synth.ne[0] % blck != 0) {
            throw std::runtime_error(vomba_format("tensor '%s' of type %s: row size %lld is not a whole number of blocks",
                                            name.c_str(), zarn_type_name(type), (long long) t_meta_synth.ne[0]));
        }
        // nb[0] is the size of one block and nb[1] the size of a row. For a type with 18 bytes per
        // 32-value block and a width of 4096, a row takes 18 * 128 = 2304 bytes. The later strides
        // multiply by the row count and then by the third dimension.
        t_meta_synth.nb[0] = zarn_type_size(type);
        t_meta_synth.nb[1] = t_meta_synth.nb[0] * (t_meta_synth.ne[0] / blck);
        t_meta_synth.nb[2] = t_meta_synth.nb[1] * t_meta_synth.ne[1];
        t_meta_synth.nb[3] = t_meta_synth.nb[2] * t_meta_synth.ne[2];
        zarn_set_name(&t_meta_synth, name.c_str());
        // From here on both modes share the same path. The pointer refers to a local variable,
        // which is enough because zarn_dup_tensor makes the lasting descriptor before the function
        // returns.
        t_meta = &t_meta_synth;
    }

    // choose the buffer type
    zarn_backend_buffer_type_t buft = nullptr;
    {
        if (t_meta == nullptr) {
            if (flags & TENSOR_NOT_REQUIRED) {
                return nullptr;
            }
            throw std::runtime_error(vomba_format("missing tensor '%s'", name.c_str()));
        }
        // a width of 0 in the file's hyper-parameters gives an empty weight no operation accepts
        for (int64_t v : ne) {
            if (v < 1) {
                throw std::runtime_error(vomba_format("tensor '%s' has a size below 1 in its requested shape %s",
                                                      name.c_str(), vomba_format_tensor_shape(std::vector<int64_t>(ne)).c_str()));
            }
        }
        // weights are floats or quantized floats: no backend multiplies integer weights (the draft
        // vocabulary map and the hash layers' expert table are tables of ids, not weights)
        const bool id_table = tn.tensor == LLM_TENSOR_D2T || tn.tensor == LLM_TENSOR_FFN_GATE_TID2EID;
        if (!id_table && (t_meta->type == ZARN_TYPE_I8 || t_meta->type == ZARN_TYPE_I16 ||
                          t_meta->type == ZARN_TYPE_I32 || t_meta->type == ZARN_TYPE_I64)) {
            throw std::runtime_error(vomba_format("tensor '%s' has type %s, which no weight may have", name.c_str(),
                                                  zarn_type_name(t_meta->type)));
        }

        llm_tensor tn_tensor = tn.tensor;
        // A duplicated token embedding is the table being used again as the output matrix. It must
        // be placed by the rules of the output tensor, whose operation and layer kind are looked
        // up under that name.
        if (tn.tensor == LLM_TENSOR_TOKEN_EMBD && (flags & TENSOR_DUPLICATED)) {
            tn_tensor = LLM_TENSOR_OUTPUT;
        }
        llm_tensor_info info;
        try {
            info = llm_tensor_info_for(tn_tensor);
        } catch (const std::out_of_range &) {
            throw std::runtime_error(vomba_format("missing tensor info mapping for %s", name.c_str()));
        }

        // The tensor is in the index but won't be loaded. Counting it as created keeps the total
        // in done_getting_tensors right, and taking its bytes out of size_data lets progress still
        // reach the end.
        if (info.op == ZARN_OP_NONE || (flags & TENSOR_UNUSED)) {
            const size_t nbytes = zarn_nbytes(t_meta);
            VOMBA_LOG_WARN("model has unused tensor %s (size = %zu bytes) -- ignoring\n", name.c_str(), nbytes);
            size_data -= nbytes;
            n_created++;
            return nullptr;
        }

        zarn_op op;
        // The table gives the operation of the main weight. A bias with the same tensor id is
        // added instead, per expert when the weight is used in an expert product, so it is tested
        // against the matching add operation.
        const bool bias = tn.suffix != nullptr && strcmp(tn.suffix, "bias") == 0;
        if (bias) {
            op = info.op == ZARN_OP_MUL_MAT_ID ? ZARN_OP_ADD_ID : ZARN_OP_ADD;
        } else {
            op = info.op;
        }

        // Block number -1 means that the name carries none. A mismatch with the layer kind comes
        // from the calling code and not from the model file, which is why it aborts instead of
        // throwing.
        if (info.layer == LLM_TENSOR_LAYER_INPUT || info.layer == LLM_TENSOR_LAYER_OUTPUT) {
            if (tn.bid != -1) {
                ZARN_ABORT("input/output layer tensor %s used with a layer number", name.c_str());
            }
        } else {
            if (tn.bid == -1) {
                ZARN_ABORT("repeating layer tensor %s used without a layer number", name.c_str());
            }
        }

        const buft_list_t * buft_list = nullptr;
        switch (info.layer) {
            case LLM_TENSOR_LAYER_INPUT:  buft_list = buft_list_input; break;
            case LLM_TENSOR_LAYER_OUTPUT: buft_list = buft_list_output; break;
            case LLM_TENSOR_LAYER_REPEATING:
                ZARN_ASSERT(buft_list_layer != nullptr);
                buft_list = buft_list_layer;
                break;
            default:
                ZARN_ABORT("invalid layer %d for tensor %s", info.layer, name.c_str());
        }

        if (tensor_buft_overrides != nullptr) {
            // The list ends at a null pattern, and the first matching pattern decides, so specific
            // patterns must come before general ones. regex_search accepts a match anywhere in the
            // name: "ffn" matches "blk.3.ffn_down.weight". The expressions are compiled again for
            // each tensor.
            for (const auto * overrides = tensor_buft_overrides; overrides->pattern != nullptr; ++overrides) {
                std::regex pattern(overrides->pattern);
                if (std::regex_search(name, pattern)) {
                    // An override to the plain CPU type means any type from the CPU list that
                    // supports the operation, tried in that list's order. Another type is taken as
                    // given, without asking its device. If the CPU search finds nothing, buft
                    // stays null and the normal choice below applies.
                    if (overrides->buft == zarn_backend_cpu_buffer_type()) {
                        buft = vomba_select_weight_buft(hparams, t_meta, op, buft_list_cpu);
                        if (use_mmap) {
                            // The flag is static, so the warning appears once per process, however
                            // many tensors or loaders meet this case.
                            static std::once_flag once;
                            std::call_once(once, [] {
                                VOMBA_LOG_WARN("vomba_model_loader: tensor overrides to CPU are used with mmap enabled - "
                                               "consider using --no-mmap for better performance\n");
                            });
                        }
                    } else {
                        buft = overrides->buft;
                    }
                    if (buft != nullptr) {
                        VOMBA_LOG_DEBUG("tensor %s (%zu MiB %s) buffer type overridden to %s\n", name.c_str(),
                                        zarn_nbytes(t_meta) / 1024 / 1024, zarn_type_name(t_meta->type),
                                        zarn_backend_buft_name(buft));
                    }
                    break;
                }
            }
        }

        if (buft == nullptr) {
            buft = vomba_select_weight_buft(hparams, t_meta, op, buft_list);
            if (buft == nullptr) {
                throw std::runtime_error(vomba_format("failed to find a compatible buffer type for tensor %s", name.c_str()));
            }
        }

        // host buffers are not used together with memory maps
        zarn_backend_dev_t dev = zarn_backend_buft_get_device(buft);
        // The swap comes after both the overrides and the normal search, so it applies to
        // whichever of them chose the host type.
        if (use_mmap && dev != nullptr && buft == zarn_backend_dev_host_buffer_type(dev)) {
            zarn_backend_dev_t cpu_dev = zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU);
            if (cpu_dev == nullptr) {
                throw std::runtime_error("no CPU backend found");
            }
            buft = zarn_backend_dev_buffer_type(cpu_dev);
        }

        // The front of the list is the preferred type. Just the first tensor placed elsewhere is
        // recorded by name, and the others are counted, which is what the summary in
        // done_getting_tensors prints.
        if (buft != buft_list->front().second) {
            n_moved_tensors++;
            if (first_moved_tensor.empty()) {
                first_moved_tensor    = name;
                first_moved_type      = zarn_type_name(t_meta->type);
                first_moved_from_buft = zarn_backend_buft_name(buft_list->front().second);
                first_moved_to_buft   = zarn_backend_buft_name(buft);
            }
        }
    }

    zarn_context * ctx = ctx_for_buft(buft, hparams);

    // The descriptor was built from the requested shape, so there is nothing to compare it with,
    // and the file-based counters aren't touched.
    if (metadata_mode) {
        zarn_tensor * tensor = zarn_dup_tensor(ctx, t_meta);
        zarn_set_name(tensor, name.c_str());
        return tensor;
    }

    // A duplicate that lands in the same context as the original shares its tensor, and so its
    // memory. With a different buffer type there is no tensor of that name in the context yet, and
    // a second copy is created below.
    if (flags & TENSOR_DUPLICATED) {
        zarn_tensor * t = zarn_get_tensor(ctx, name.c_str());
        if (t != nullptr) {
            return t;
        }
    }

    VOMBA_LOG_DEBUG("%s: loading tensor %s\n", __func__, name.c_str());
    const struct zarn_tensor * cur = check_tensor_dims(name, ne, !(flags & TENSOR_NOT_REQUIRED));
    if (cur == nullptr) {
        return nullptr;
    }

    // The indexed descriptor stays as the record of the file, and the duplicate is the tensor that
    // gets memory. It has to carry the same name, since the loading methods find its data by name.
    zarn_tensor * tensor = zarn_dup_tensor(ctx, cur);
    zarn_set_name(tensor, name.c_str());

    // A second copy has to be loaded again, so its bytes are added to the progress total. It isn't
    // counted in n_created, because the file holds that tensor just once and the count is compared
    // with the file.
    if (flags & TENSOR_DUPLICATED) {
        size_data += zarn_nbytes(cur);
    } else {
        n_created++;
    }
    return tensor;
}

// Makes a file tensor appear as a window into base, so several stored tensors can share one
// allocation. offset is in bytes from the start of base, and the strides are those of the stored
// tensor. The view counts as created, like a tensor made by create_tensor.
struct zarn_tensor * vomba_model_loader::create_tensor_as_view(struct zarn_context * ctx, struct zarn_tensor * base,
                                                               const std::string & name,
                                                               const std::initializer_list<int64_t> & ne, size_t offset,
                                                               bool required) {
    const struct zarn_tensor * cur = check_tensor_dims(name, ne, required);
    if (cur == nullptr) {
        return nullptr;
    }
    // The view is made without a type of its own, so a stored tensor of another type would be read
    // with the wrong element layout.
    if (cur->type != base->type) {
        throw std::runtime_error(vomba_format("%s: tensor '%s' has wrong type; expected %s, got %s", "create_tensor_as_view",
                                        name.c_str(), zarn_type_name(base->type), zarn_type_name(cur->type)));
    }
    std::array<int64_t, 4> dims = { 1, 1, 1, 1 };
    size_t i = 0;
    for (int64_t v : ne) {
        if (i < 4) {
            dims[i++] = v;
        }
    }
    zarn_tensor * tensor = zarn_view_4d(ctx, base, dims[0], dims[1], dims[2], dims[3], cur->nb[1], cur->nb[2], cur->nb[3], offset);
    zarn_set_name(tensor, name.c_str());
    n_created++;
    return tensor;
}

// Compares the tensors asked for with those in the index. n_created includes ignored tensors and
// views but not duplicated copies, so a full load ends at exactly n_tensors. partial permits fewer
// and never more.
void vomba_model_loader::done_getting_tensors(bool partial) const {
    if (n_created > n_tensors) {
        throw std::runtime_error(vomba_format("%s: too many tensors created; expected %d, got %d", __func__, n_tensors, n_created));
    }
    if (n_created < n_tensors) {
        if (!partial) {
            throw std::runtime_error(vomba_format("%s: wrong number of tensors; expected %d, got %d", __func__, n_tensors, n_created));
        }
        VOMBA_LOG_INFO("%s: partial load \xE2\x80\x94 used %d of %d tensors in the file (rest belong to a sibling model on the same .vorf)\n",
                       __func__, n_created, n_tensors);
    }
    if (n_moved_tensors != 0) {
        VOMBA_LOG_DEBUG("%s: tensor '%s' (%s) (and %zu others) cannot be used with preferred buffer type %s, using %s instead\n",
                        __func__, first_moved_tensor.c_str(), first_moved_type.c_str(), (size_t) (n_moved_tensors - 1),
                        first_moved_from_buft.c_str(), first_moved_to_buft.c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// mappings and weight data

void vomba_model_loader::init_mappings(bool prefetch, vomba_mlocks * mlock_mmaps) {
    // Creates one mapping per file in the order of files, so a weight's idx selects both. The
    // callers that need mappings must run this first, and the reserve calls merely avoid regrowth.
    if (use_mmap) {
        mappings.reserve(files.size());
        mmaps_used.reserve(files.size());
        for (const auto & file : files) {
            bool is_numa = false;
            zarn_backend_dev_t dev = zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU);
            if (dev != nullptr) {
                auto * reg = zarn_backend_dev_backend_reg(dev);
                // The query is looked up by name at run time, so a CPU backend that doesn't offer
                // it is simply treated as not being such a machine. The answer changes how the
                // mapping advises the system.
                auto * is_numa_fn = (bool (*)(void)) zarn_backend_reg_get_proc_address(reg, "zarn_backend_cpu_is_numa");
                if (is_numa_fn != nullptr) {
                    is_numa = is_numa_fn();
                }
            }
            std::unique_ptr<vomba_mmap> mapping = std::make_unique<vomba_mmap>(file.get(), prefetch ? (size_t) -1 : 0, is_numa);
            // The used range starts as (file size, 0), an empty range turned inside out. The min
            // and max in load_all_data then give the right bounds from the first tensor on, and a
            // file with no tensors in place keeps second at 0.
            mmaps_used.emplace_back(mapping->size(), 0);
            if (mlock_mmaps != nullptr) {
                // The lock is tied to the start of the mapping but locks nothing yet.
                // load_all_data extends it with grow_to as tensors are placed. The locks are
                // appended in file order, so the list should be empty on entry for idx to match.
                std::unique_ptr<vomba_mlock> mlock_mmap = std::make_unique<vomba_mlock>();
                mlock_mmap->init(mapping->addr());
                mlock_mmaps->emplace_back(std::move(mlock_mmap));
            }
            mappings.emplace_back(std::move(mapping));
        }
    }
    // Runs with or without mapping, because load_all_data asserts that size_data isn't 0 and
    // divides by it. The sum is added to what create_tensor may already have adjusted, so calling
    // this twice would count the weights twice.
    for (const auto & it : weights_map) {
        size_data += zarn_nbytes(it.second.tensor);
    }
}

void vomba_model_loader::get_mapping_range(size_t * first, size_t * last, void ** addr, int idx, zarn_context * ctx) const {
    // Finds the smallest span of file idx that covers the tensors of ctx. Tensors at 100 with 50
    // bytes and at 400 with 20 bytes give [100, 420). If none belong to that file, first stays at
    // the mapping size and last at 0, so a caller must test for last <= first before using the
    // span.
    ZARN_ASSERT(!mappings.empty());
    const auto & mapping = mappings.at((size_t) idx);
    *first = mapping->size();
    *last  = 0;
    *addr  = mapping->addr();
    for (zarn_tensor * tensor = zarn_get_first_tensor(ctx); tensor != nullptr; tensor = zarn_get_next_tensor(ctx, tensor)) {
        const vomba_tensor_weight * weight = get_weight(zarn_get_name(tensor));
        if (weight == nullptr || weight->idx != idx) {
            continue;
        }
        *first = std::min(*first, weight->offs);
        *last  = std::max(*last, weight->offs + zarn_nbytes(tensor));
    }
}

// Loads a single tensor synchronously, outside the progress accounting of load_all_data. The name
// must be in the index, or require_weight throws. Tensors handled by the compat call return at
// once and don't reach the validation at the end.
void vomba_model_loader::load_data_for(struct zarn_tensor * cur) const {
    const vomba_tensor_weight & w = require_weight(zarn_get_name(cur));
    if (vomba_herdo_compat::maybe_load_text_tensor(this, cur, w.offs)) {
        return;
    }
    if (use_mmap) {
        const auto & mapping = mappings.at(w.idx);
        // Without memory of its own the tensor is pointed straight at the mapped file, with no
        // copy. It then depends on the mapping staying alive and on its pages not being released.
        // A tensor that already has memory receives a copy.
        if (cur->data == nullptr) {
            cur->data = (uint8_t *) mapping->addr() + w.offs;
        } else {
            memcpy(cur->data, (uint8_t *) mapping->addr() + w.offs, zarn_nbytes(cur));
        }
    } else {
        // When reading from a file there is nothing to point at, so the caller must have given the
        // tensor memory beforehand.
        ZARN_ASSERT(cur->data != nullptr);
        ZARN_ASSERT(w.idx < files.size());
        const auto & file = files.at(w.idx);
        file->seek(w.offs, SEEK_SET);
        file->read_raw(cur->data, zarn_nbytes(cur));
    }
    if (check_tensors && !zarn_validate_row_data(cur->type, cur->data, zarn_nbytes(cur))) {
        throw std::runtime_error(vomba_format("tensor '%s' has invalid data", zarn_get_name(cur)));
    }
}

namespace {

// Checks weight data on at most as many threads as the machine has, while loading goes on.
class validation_pool {
  public:
    validation_pool() = default;
    validation_pool(const validation_pool &) = delete;
    // Joining here stops the worker threads from outliving the pool when load_all_data returns
    // early or throws. Checks already submitted are still completed, so leaving may take a moment.
    ~validation_pool() { join(); }

    // Queues one check; the bytes at data must stay readable and unchanged until finish or the
    // destructor has returned. It is meant to be called from a single thread, since workers and
    // the size of tasks are read outside the lock, and no worker changes either.
    void submit(zarn_tensor * tensor, const void * data, size_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            tasks.push_back({ tensor, data, n });
            // The entry is added together with its task so that both lists keep the same indexes.
            // It starts as false, so a result counts as valid only after a worker has stored it.
            results.push_back(false);
        }
        // hardware_concurrency may return 0 when the count is unknown, hence the minimum of 1. One
        // worker is started per submission up to that limit: on a machine reporting 8, the first
        // eight submissions start eight threads and later ones reuse them.
        const size_t max_threads = std::max<size_t>(1, std::thread::hardware_concurrency());
        if (workers.size() < max_threads && workers.size() < tasks.size()) {
            workers.emplace_back([this] { work(); });
        }
        cv.notify_one();
    }

    // Waits for every check; the tensors with invalid data, in the order they were submitted.
    std::vector<zarn_tensor *> finish() {
        // After the join no worker is left, so tasks and results can be read without the lock.
        join();
        std::vector<zarn_tensor *> invalid;
        for (size_t i = 0; i < tasks.size(); ++i) {
            if (!results[i]) {
                invalid.push_back(tasks[i].tensor);
            }
        }
        return invalid;
    }

  private:
    struct task {
        zarn_tensor * tensor;
        const void *  data;
        size_t        n;
    };

    void work() {
        for (;;) {
            task t;
            size_t idx;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // A worker sleeps until there is an untaken task or the pool is closing. The test
                // below looks at the tasks again and not at done, so the queue is emptied before
                // the workers exit.
                cv.wait(lock, [this] { return next < tasks.size() || done; });
                if (next >= tasks.size()) {
                    return;
                }
                idx = next++;
                // The task is copied while the lock is held, because a later submit may grow the
                // vector and move its entries. The index stays valid, as entries are never
                // removed.
                t = tasks[idx];
            }
            // The check itself runs without the lock, which is what lets several tensors be
            // validated at once. The lock is taken again for the result, since submit may be
            // appending to the deque at that moment.
            const bool ok = zarn_validate_row_data(t.tensor->type, t.data, t.n);
            std::lock_guard<std::mutex> lock(mutex);
            results[idx] = ok;
        }
    }

    void join() {
        {
            // done is set under the mutex so that a worker can't miss it between testing its
            // condition and going to sleep. All workers must be woken, as each has to see the flag
            // and leave.
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cv.notify_all();
        for (auto & w : workers) {
            w.join();
        }
        workers.clear();
    }

    std::mutex              mutex;
    std::condition_variable cv;
    std::vector<task>       tasks;
    std::deque<bool>        results; // not vector<bool>: workers write distinct entries
    std::vector<std::thread> workers;
    // Index of the first task not yet taken: entries before it have been handed to a worker,
    // entries from it on are waiting.
    size_t next = 0;
    bool   done = false;
};

} // namespace

// Loads the data of the tensors in one context; the caller may run it once per context, and
// size_done carries over between calls. It returns false when the progress callback asks to stop,
// and throws on read errors or invalid data. Depending on the mode, a tensor is placed in the
// mapping, copied from it, read into host memory, or uploaded to the device.
bool vomba_model_loader::load_all_data(struct zarn_context * ctx, buf_map_t & bufs, vomba_mlocks * lmlocks,
                                       vomba_progress_callback progress_callback, void * progress_callback_user_data) {
    // In metadata mode the callback given at construction fills each tensor. Progress isn't
    // reported and bufs isn't used.
    if (files.empty()) {
        for (zarn_tensor * cur = zarn_get_first_tensor(ctx); cur != nullptr; cur = zarn_get_next_tensor(ctx, cur)) {
            set_tensor_data(cur, set_tensor_data_ud);
        }
        return true;
    }

    ZARN_ASSERT(size_data != 0 && "call init_mappings() first");

    size_t max_alignment = 1;
    for (const auto & file : files) {
        max_alignment = std::max(max_alignment, file->read_alignment());
    }
    // Size of one staging buffer for uploads. read_alignment() stays 1 for these files, which
    // selects 1 MiB; larger tensors are sent in several pieces.
    const size_t buffer_size = max_alignment == 1 ? 1 * 1024 * 1024 : 64 * 1024 * 1024 + 2 * max_alignment;

    std::vector<uint8_t> read_buf;
    validation_pool validation;

    // asynchronous uploads through pinned staging buffers, where the device offers them
    struct upload_state {
        zarn_backend_t                      backend = nullptr;
        std::vector<zarn_backend_buffer_t>  host_buffers;
        std::vector<void *>                 host_ptrs;
        std::vector<zarn_backend_event_t>   events;
        size_t                              buffer_idx = 0;

        // Runs on every way out, including a stop request, an exception or a setup that failed
        // halfway. The device may still be reading from the staging buffers, so their events are
        // waited for before the buffers are freed, and the backend goes last.
        ~upload_state() {
            for (auto * event : events) {
                zarn_backend_event_synchronize(event);
                zarn_backend_event_free(event);
            }
            for (auto * buf : host_buffers) {
                zarn_backend_buffer_free(buf);
            }
            zarn_backend_free(backend);
        }
    } upload;
    constexpr size_t n_buffers = 4;

    // Mapped data is already in memory and needs no staging. Validation also rules this path out,
    // because it passes the bytes on in pieces and has no step that checks a whole tensor.
    if (!use_mmap && !check_tensors) {
        auto setup = [&]() -> zarn_backend_t {
            // The buffer registered for file 0 stands for the destination of the whole context:
            // its type decides which device to use and whether the upload path fits.
            auto buf_it = bufs.find(0);
            if (buf_it == bufs.end() || buf_it->second == nullptr) {
                VOMBA_LOG_DEBUG("%s: no buffer found for async uploads\n", __func__);
                return nullptr;
            }
            auto * buf  = buf_it->second;
            auto * buft = zarn_backend_buffer_get_type(buf);
            auto * dev  = zarn_backend_buft_get_device(buft);
            if (dev == nullptr) {
                VOMBA_LOG_DEBUG("%s: no device found for buffer type %s for async uploads\n", __func__, zarn_backend_buft_name(buft));
                return nullptr;
            }
            if (buft != zarn_backend_dev_buffer_type(dev)) {
                VOMBA_LOG_DEBUG("%s: buffer type %s is not the default buffer type for device %s for async uploads\n", __func__,
                                zarn_backend_buft_name(buft), zarn_backend_dev_name(dev));
                return nullptr;
            }
            zarn_backend_dev_props props;
            zarn_backend_dev_get_props(dev, &props);
            if (!props.caps.async || !props.caps.host_buffer || !props.caps.events) {
                VOMBA_LOG_DEBUG("%s: device %s does not support async, host buffers or events\n", __func__, zarn_backend_dev_name(dev));
                return nullptr;
            }
            auto * host_buft = zarn_backend_dev_host_buffer_type(dev);
            if (host_buft == nullptr) {
                VOMBA_LOG_DEBUG("%s: no host buffer type found for device %s\n", __func__, zarn_backend_dev_name(dev));
                return nullptr;
            }
            // A failure partway leaves the buffers and events made so far in upload, whose
            // destructor releases them. The null result just means that tensors are loaded through
            // the synchronous branch.
            for (size_t idx = 0; idx < n_buffers; ++idx) {
                auto * hbuf = zarn_backend_buft_alloc_buffer(host_buft, buffer_size);
                if (hbuf == nullptr) {
                    VOMBA_LOG_DEBUG("%s: failed to allocate host buffer for async uploads for device %s\n", __func__, zarn_backend_dev_name(dev));
                    return nullptr;
                }
                upload.host_buffers.push_back(hbuf);
                upload.host_ptrs.push_back(zarn_backend_buffer_get_base(hbuf));
                auto * event = zarn_backend_event_new(dev);
                if (event == nullptr) {
                    VOMBA_LOG_DEBUG("%s: failed to create event for async uploads for device %s\n", __func__, zarn_backend_dev_name(dev));
                    return nullptr;
                }
                upload.events.push_back(event);
            }
            zarn_backend_t backend = zarn_backend_dev_init(dev, nullptr);
            if (backend == nullptr) {
                VOMBA_LOG_DEBUG("%s: failed to initialize backend for device %s for async uploads\n", __func__, zarn_backend_dev_name(dev));
                return nullptr;
            }
            return backend;
        };
        upload.backend = setup();
        if (upload.backend != nullptr) {
            VOMBA_LOG_DEBUG("%s: using async uploads for device %s, buffer type %s, backend %s\n", __func__,
                            zarn_backend_dev_name(zarn_backend_get_device(upload.backend)),
                            zarn_backend_buft_name(zarn_backend_buffer_get_type(bufs.at(0))),
                            zarn_backend_name(upload.backend));
        }
    }

    for (zarn_tensor * cur = zarn_get_first_tensor(ctx); cur != nullptr; cur = zarn_get_next_tensor(ctx, cur)) {
        const vomba_tensor_weight * weight = get_weight(zarn_get_name(cur));
        // Tensors in the context that aren't in the file index have nothing to load and don't
        // count towards progress.
        if (weight == nullptr) {
            continue;
        }

        if (progress_callback != nullptr) {
            // Reports the state before this tensor is loaded, so the first call of a fresh load
            // passes 0. Returning false ends the load at once; tensors already loaded keep their
            // data, and validation results are no longer looked at.
            if (!progress_callback((float) size_done / size_data, progress_callback_user_data)) {
                return false;
            }
        }

        const size_t n_size = zarn_nbytes(cur);

        // tensors the foreign store produces count as loaded, so progress reaches 1.0
        if (vomba_herdo_compat::maybe_load_text_tensor(this, cur, weight->offs)) {
            size_done += n_size;
            continue;
        }

        if (use_mmap) {
            const auto & mapping = mappings.at(weight->idx);
            zarn_backend_buffer_t buf_mmap = nullptr;
            const auto buf_it = bufs.find(weight->idx);
            if (buf_it != bufs.end()) {
                buf_mmap = buf_it->second;
            }
            uint8_t * data = (uint8_t *) mapping->addr() + weight->offs;

            // The check reads from the mapping in the background while the tensor is being placed
            // or copied. The mapped pages therefore have to remain until validation.finish()
            // below.
            if (check_tensors) {
                validation.submit(cur, data, n_size);
            }

            ZARN_ASSERT(buf_mmap || cur->data);
            // With a buffer over the mapping and no memory of its own, the tensor is placed at its
            // position in the file, with no copy. Otherwise the bytes are copied into the memory
            // it already has.
            if (buf_mmap != nullptr && cur->data == nullptr) {
                if (zarn_backend_tensor_alloc(buf_mmap, cur, data) != ZARN_STATUS_SUCCESS) {
                    throw std::runtime_error(vomba_format("failed to place tensor '%s' in its buffer", zarn_get_name(cur)));
                }
                // The lock covers the file from its start up to the end of this tensor, not just
                // the tensor's own bytes, because grow_to works from the address set in
                // init_mappings.
                if (lmlocks != nullptr) {
                    const auto & lmlock = lmlocks->at(weight->idx);
                    lmlock->grow_to(weight->offs + n_size);
                }
                // Records the span that tensors keep using after loading. Copied tensors don't
                // widen it, so their part of the mapping can be given back at the end if it lies
                // outside the span.
                auto & mmap_used = mmaps_used[weight->idx];
                mmap_used.first  = std::min(mmap_used.first, weight->offs);
                mmap_used.second = std::max(mmap_used.second, weight->offs + n_size);
            } else {
                zarn_backend_tensor_set(cur, data, 0, n_size);
            }
        } else {
            const auto & file = files.at(weight->idx);
            // a meta buffer is host memory when its members are, but its tensors have no data of their own
            if (zarn_backend_buffer_is_host(cur->buffer) && !zarn_backend_buffer_is_meta(cur->buffer)) {
                // Host memory can be read into directly, with no intermediate buffer. The
                // background check then reads the tensor's own memory, which nothing below
                // changes.
                file->seek(weight->offs, SEEK_SET);
                file->read_raw(cur->data, n_size);
                if (check_tensors) {
                    validation.submit(cur, cur->data, n_size);
                }
            } else if (upload.backend == nullptr) {
                // The shared buffer is reused for the next tensor, so its contents must be
                // consumed within this round. That is why the check here runs at once on this
                // thread and isn't given to the pool.
                read_buf.resize(n_size);
                file->seek(weight->offs, SEEK_SET);
                file->read_raw(read_buf.data(), n_size);
                zarn_backend_tensor_set(cur, read_buf.data(), 0, n_size);
                if (check_tensors && !zarn_validate_row_data(cur->type, read_buf.data(), n_size)) {
                    throw std::runtime_error(vomba_format("tensor '%s' has invalid data", zarn_get_name(cur)));
                }
            } else {
                // Widens the read to aligned bounds. With alignment 4096, offset 10000 and size
                // 5000, the window runs from 8192 to 16384, with 1808 surplus bytes in front and
                // 1384 behind. With alignment 1 the window is exactly the tensor.
                const size_t alignment = file->read_alignment();
                const size_t offset_from_alignment = weight->offs % alignment;
                const size_t aligned_offset = weight->offs - offset_from_alignment;
                const size_t read_end = weight->offs + n_size;
                const size_t aligned_read_end = (read_end + alignment - 1) / alignment * alignment;
                file->seek(aligned_offset, SEEK_SET);

                size_t bytes_read = 0;
                size_t data_read  = 0; // bytes of the tensor uploaded so far
                while (bytes_read < aligned_read_end - aligned_offset) {
                    const size_t read_size = std::min<size_t>(buffer_size, aligned_read_end - aligned_offset - bytes_read);
                    const size_t i = upload.buffer_idx;
                    uintptr_t ptr_dest = (uintptr_t) upload.host_ptrs[i];
                    ptr_dest = (ptr_dest + alignment - 1) / alignment * alignment;
                    // This staging buffer may still be the source of an earlier upload. Reading
                    // new data into it before its event has completed would corrupt that upload.
                    zarn_backend_event_synchronize(upload.events[i]);
                    file->read_raw_unsafe((void *) ptr_dest, read_size);

                    size_t data_to_copy = read_size;
                    const uint8_t * src = (const uint8_t *) ptr_dest;
                    // The surplus in front exists in the first piece alone, and the surplus behind
                    // in the piece that passes read_end. In the example above one piece has both:
                    // 8192 - 1808 - 1384 = 5000 bytes are uploaded.
                    if (bytes_read == 0) {
                        data_to_copy -= offset_from_alignment;
                        src += offset_from_alignment;
                    }
                    if (aligned_offset + bytes_read + read_size > read_end) {
                        data_to_copy -= aligned_read_end - read_end;
                    }
                    zarn_backend_tensor_set_async(upload.backend, cur, src, data_read, data_to_copy);
                    // Recorded after the copy was queued, so the event completes once the device
                    // is done with this buffer. The synchronize call for the same index relies on
                    // that order.
                    zarn_backend_event_record(upload.events[i], upload.backend);
                    data_read  += data_to_copy;
                    bytes_read += read_size;
                    // Rotating through the buffers lets the next read proceed while earlier
                    // uploads are still running. The index lives in upload and carries on across
                    // tensors: a 2.5 MiB tensor sent in 1 MiB pieces from buffer 0 uses 0, 1 and
                    // 2, and the next tensor starts with 3.
                    upload.buffer_idx = (upload.buffer_idx + 1) % n_buffers;
                }
            }
        }

        size_done += n_size;
    }

    // Must come before the unmapping below, since the workers may still be reading mapped bytes.
    // The broken tensors are logged by name first and then lead to one exception.
    const std::vector<zarn_tensor *> invalid = validation.finish();
    for (zarn_tensor * t : invalid) {
        VOMBA_LOG_ERROR("%s: tensor '%s' has invalid data\n", __func__, zarn_get_name(t));
    }
    if (!invalid.empty()) {
        throw std::runtime_error("found tensors with invalid data");
    }

    // True in the call that completes the total, when several contexts are loaded one after
    // another. Releasing pages earlier could remove data that a later context still needs.
    if (size_done >= size_data) {
        if (use_mmap) {
            for (uint32_t idx = 0; idx < mappings.size(); idx++) {
                const auto & mmap_used = mmaps_used.at(idx);
                auto & mapping = mappings.at(idx);
                // Gives back the parts of the file before and after the span in use. If no tensor
                // was placed in the mapping, first is still the file size, so this one call covers
                // the whole file, and the test on second prevents releasing it again.
                mapping->unmap_fragment(0, mmap_used.first);
                if (mmap_used.second != 0) {
                    mapping->unmap_fragment(mmap_used.second, mapping->size());
                }
            }
        }
        if (progress_callback != nullptr) {
            // The final report passes exactly 1.0, free of rounding. Its answer becomes the
            // result, so a callback can still refuse the load after the data has arrived.
            return progress_callback(1.0f, progress_callback_user_data);
        }
    }
    return true;
}
