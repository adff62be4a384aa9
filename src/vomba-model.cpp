// Loads a model from a path, split files, an open stream or caller-supplied metadata, then serves
// queries about it. The public load calls meet in vomba_model_load_from_file_impl, which builds
// the loader, creates the model for its architecture and settles the device list. It then runs
// load_hparams, load_vocab, load_stats, print_info and load_tensors in that order, since later
// steps read what earlier ones left in hparams and pimpl. pimpl owns the buffers, file mappings
// and placement lists. A loaded model also picks its cache layout through choose_memory and tells
// a meta device how to cut each tensor over several devices.
#define ZARN_FILE "src/vomba-model"
#include "vomba-model.h"
#include "vomba-adapter.h"

#include "models/models.h"
#include "vomba-graph.h"
#include "vomba-herdo-compat.h"
#include "vomba-impl.h"
#include "vomba-kv-cache-dsa.h"
#include "vomba-kv-cache-iswa.h"
#include "vomba-kv-cache-dsv4.h"
#include "vomba-kv-cache.h"
#include "vomba-memory-hybrid.h"
#include "vomba-memory-recurrent.h"

#include "vorf.h"
#include "zarn-alloc.h"
#include "zarn-backend-meta.h"
#include "zarn-cpu.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <functional>
#include <numeric>
#include <regex>
#include <stdexcept>

// ---------------------------------------------------------------------------------------------
// private part

struct layer_dev {
    zarn_backend_dev_t  dev;
    // Not owned: it points at cpu_buft_list or at an entry of gpu_buft_list in the same impl.
    // Those lists must be complete before a layer_dev is made and must not be replaced afterwards.
    // A std::map leaves its entries in place when others are added, so earlier pointers stay
    // valid.
    const buft_list_t * buft_list;
};

// Holds what the model must own for its whole life: the weight contexts and buffers, the mapped
// files those buffers may point into, and the lists that decided where each layer went. The load
// steps fill it, and the accessors below only read it.
struct vomba_model::impl {
    uint64_t    n_elements = 0;
    size_t      n_bytes    = 0;
    std::string desc_str;
    vomba_ftype ftype = VOMBA_FTYPE_ALL_F32;

    // Taken over from the loader once the weight data has been read. Buffers built from a host
    // pointer refer straight into these mappings, so the mappings have to outlive ctxs_bufs.
    vomba_mmaps  mappings;
    // Locks on host buffers that load_tensors allocated itself, whereas mlock_mmaps is handed to
    // the loader for mapped files. Both stay empty unless the load mode asks for locking.
    vomba_mlocks mlock_bufs;
    vomba_mlocks mlock_mmaps;

    // Each weight context is paired with the buffers its tensors live in. A mapped context can
    // have one buffer for each source file; an allocated context has exactly one. With no_alloc
    // that single buffer is requested with size zero and only records the buffer type.
    std::vector<std::pair<zarn_context_ptr, std::vector<zarn_backend_buffer_ptr>>> ctxs_bufs;

    buft_list_t cpu_buft_list;
    std::map<zarn_backend_dev_t, buft_list_t> gpu_buft_list;

    layer_dev dev_input  = {};
    layer_dev dev_output = {};
    std::vector<layer_dev> dev_layer;

    // Remembered as a flag because the constructor drops the override list itself from params.
    bool has_tensor_overrides = false;
    // The model's own copy of the split weights. params.tensor_split points into this vector, so
    // resizing it after construction would leave that pointer dangling.
    std::vector<float> tensor_split;

    // the source file's metadata, for writing the model back
    vorf_context_ptr meta_src;

    // buffers go before the memory under them is unlocked and unmapped
    ~impl() {
        // Matches the reverse of the declaration order but spells it out, so that moving a member
        // in the struct cannot change it. Lists that point at other lists go first, then contexts
        // with their buffers, then the locks, and the mappings last.
        tensor_split.clear();
        dev_layer.clear();
        gpu_buft_list.clear();
        cpu_buft_list.clear();
        ctxs_bufs.clear();
        mlock_mmaps.clear();
        mlock_bufs.clear();
        mappings.clear();
    }
};

// Copies params and then cuts the copy loose from the caller's memory. A non-null tensor_split is
// read for vomba_max_devices() entries, which is 16 floats whatever the device count, so a caller
// with two devices must still pass an array of that length.
vomba_model::vomba_model(const vomba_model_params & params) : params(params), pimpl(std::make_unique<impl>()) {
    // An entry with a null pattern ends the override list. A non-null list that starts with that
    // entry therefore counts as having no overrides.
    pimpl->has_tensor_overrides = params.tensor_buft_overrides != nullptr && params.tensor_buft_overrides[0].pattern != nullptr;
    if (params.tensor_split != nullptr) {
        pimpl->tensor_split.assign(params.tensor_split, params.tensor_split + vomba_max_devices());
        this->params.tensor_split = pimpl->tensor_split.data();
    }
    // the caller's lists end with this call; the model keeps no pointer into them
    this->params.kv_overrides          = nullptr;
    this->params.tensor_buft_overrides = nullptr;
    this->params.devices               = nullptr;
}

// The body runs before the members are destroyed, so adapters are freed while the model's tensors,
// buffers and device list still exist.
vomba_model::~vomba_model() {
    // adapters still loaded go with their model (freeing one takes it out of the set)
    while (!loras.empty()) {
        // begin() is taken afresh on each pass, because an iterator kept across the call would
        // refer to an element that has been erased.
        vomba_adapter_lora_free(*loras.begin());
    }
}

std::string vomba_model::arch_name() const { return llm_arch_name(arch); }
std::string vomba_model::type_name() const { return llm_type_name(type); }
std::string vomba_model::desc() const { return pimpl->desc_str; }
size_t      vomba_model::size() const { return pimpl->n_bytes; }
size_t      vomba_model::n_tensors() const { return tensors_by_name.size(); }
size_t      vomba_model::n_devices() const { return devices.size(); }
uint64_t    vomba_model::n_elements() const { return pimpl->n_elements; }
vomba_ftype vomba_model::ftype() const { return pimpl->ftype; }
vomba_split_mode vomba_model::split_mode() const { return params.split_mode; }
const float * vomba_model::tensor_split() const { return params.tensor_split; }
bool vomba_model::has_tensor_overrides() const { return pimpl->has_tensor_overrides; }

// A negative setting means everything: with 32 layers it yields 33, the extra one being the
// output, which load_tensors places as if it were layer 32.
int32_t vomba_model::n_gpu_layers() const {
    return params.n_gpu_layers >= 0 ? params.n_gpu_layers : (int32_t) hparams.n_layer_all + 1;
}

// Throws std::out_of_range for an index past the last layer. It also throws for a model loaded
// with vocab_only, since load_tensors is what fills the list.
zarn_backend_dev_t vomba_model::dev_layer(int il) const { return pimpl->dev_layer.at((size_t) il).dev; }
zarn_backend_dev_t vomba_model::dev_output() const { return pimpl->dev_output.dev; }

// Sliding-window layers take the rope base stored in hparams and ignore the context's value, so a
// setting made on the context reaches only the other layers. get_rope_freq_scale follows the same
// rule for the scale.
float vomba_model::get_rope_freq_base(float ctx_rope_freq_base, int il) const {
    return hparams.is_swa((uint32_t) il) ? hparams.freq_base_swa : ctx_rope_freq_base;
}

float vomba_model::get_rope_freq_scale(float ctx_rope_freq_scale, int il) const {
    return hparams.is_swa((uint32_t) il) ? hparams.freq_scale_swa : ctx_rope_freq_scale;
}

// Explicit per-layer frequencies win. Otherwise the choice depends on the context length alone:
// with n_ctx_orig_yarn = 4096, a context of 4096 gets rope_short and one of 4097 gets rope_long.
// The result is null when the layer has no such tensor, and an index past the layers throws.
struct zarn_tensor * vomba_model::get_rope_factors(uint32_t n_ctx_seq, int il) const {
    const vomba_layer & layer = layers.at((size_t) il);
    if (layer.rope_freqs != nullptr) {
        return layer.rope_freqs;
    }
    return n_ctx_seq > hparams.n_ctx_orig_yarn ? layer.rope_long : layer.rope_short;
}

// A linear scan over a vector of pairs, comparing text. With a repeated name the first entry wins,
// and an unknown name gives null. The vector is filled in load_tensors after the tensors have been
// created, so earlier calls find nothing.
const struct zarn_tensor * vomba_model::get_tensor(const char * name) const {
    for (const auto & it : tensors_by_name) {
        if (it.first == name) {
            return it.second;
        }
    }
    return nullptr;
}

// Walks the layer's buffer types in order of preference and returns the first whose device can add
// two float vectors of n_embd entries. The order set by make_cpu_buft_list and make_gpu_buft_list
// therefore decides the result.
zarn_backend_buffer_type_t vomba_model::select_buft(int il) const {
    const buft_list_t * list = pimpl->dev_layer.at((size_t) il).buft_list;
    for (const auto & [dev, buft] : *list) {
        // A throwaway context with room for eight tensor headers and no data. The probe needs
        // three: two operands and the result.
        zarn_init_params params = { zarn_tensor_overhead() * 8, nullptr, true };
        zarn_context_ptr ctx { zarn_init(params) };
        if (!ctx) {
            throw std::runtime_error("failed to create zarn context");
        }
        // The zero-size buffer exists only to give the operands a buffer type, because a device's
        // answer can depend on where the operands are placed.
        zarn_backend_buffer_ptr buf { zarn_backend_buft_alloc_buffer(buft, 0) };
        zarn_tensor * a = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, hparams.n_embd);
        zarn_tensor * b = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, hparams.n_embd);
        zarn_tensor * op = zarn_add(ctx.get(), a, b);
        a->buffer = buf.get();
        b->buffer = buf.get();
        const bool ok = zarn_backend_dev_supports_op(dev, op);
        // Detaches the operands so that they do not refer to the probe buffer once it is released
        // at the end of this pass.
        a->buffer = nullptr;
        b->buffer = nullptr;
        if (ok) {
            return buft;
        }
    }
    throw std::runtime_error("no suitable buffer type found");
}

// Decides the kind of memory and its layer filters without allocating anything; create_memory
// turns the answer into an object. The order of the tests matters: special layouts return first,
// then recurrent and hybrid architectures, and only what is left reaches the ordinary cache
// choice. ctx_type 1 selects the next-token-prediction layers, and n_layer_companion is used only
// by the companion rule at the end.
vomba_memory_choice vomba_model::choose_memory(uint32_t ctx_type, uint32_t n_layer_companion) const {
    vomba_memory_choice c;
    const vomba_hparams & hp = hparams;
    const vomba_memory_traits t = memory_traits();
    const int32_t n = (int32_t) hp.n_layer();
    const bool mtp_ctx = ctx_type == 1;

    // The prediction blocks sit after the n ordinary layers. With n_layer() = 60 and one such
    // block, mtp_only accepts index 60 and no_mtp accepts 0 to 59.
    const auto mtp_only = [n](int32_t il) { return il >= n; };
    const auto no_mtp   = [n](int32_t il) { return il < n; };
    // Reports a broken assumption as an exception, so the caller gets an error it can handle
    // instead of an aborted process.
    auto check = [](bool ok, const char * text) {
        if (!ok) {
            throw std::runtime_error(text);
        }
    };

    switch (t.layout) {
        case vomba_memory_traits::LAYOUT_NONE:
            c.kind = VOMBA_MEMORY_NONE;
            return c;
        case vomba_memory_traits::LAYOUT_SPARSE:
            // A prediction context needs only a plain cache for its own layers. Any other context
            // gets the sparse-attention cache, restricted to the ordinary layers when prediction
            // blocks exist, so the two never cover the same layer.
            if (mtp_ctx && hp.n_layer_nextn > 0) {
                c.kind = VOMBA_MEMORY_KV_CACHE;
                c.filter_attn = mtp_only;
            } else {
                c.kind = VOMBA_MEMORY_KV_CACHE_DSA;
                if (hp.n_layer_nextn > 0) {
                    c.filter_attn = no_mtp;
                }
            }
            return c;
        case vomba_memory_traits::LAYOUT_COMPRESSED:
            // The compressed and windowed layouts both rely on a window type, so a file that
            // leaves it at none is rejected before a cache is built.
            check(hp.swa_type != VOMBA_SWA_TYPE_NONE, "hparams.swa_type != VOMBA_SWA_TYPE_NONE");
            if (mtp_ctx) {
                c.kind = VOMBA_MEMORY_KV_CACHE_ISWA;
                c.filter_attn = mtp_only;
            } else {
                c.kind = VOMBA_MEMORY_KV_CACHE_DSV4;
            }
            return c;
        case vomba_memory_traits::LAYOUT_WINDOWS:
            check(hp.swa_type != VOMBA_SWA_TYPE_NONE, "hparams.swa_type != VOMBA_SWA_TYPE_NONE");
            c.kind = VOMBA_MEMORY_KV_CACHE_ISWA;
            return c;
        case vomba_memory_traits::LAYOUT_DEFAULT:
            break;
    }

    // For this hybrid trait a prediction context is not treated as hybrid at all. It skips the
    // hybrid branch and reaches the ordinary cache choice further down, with mtp_only as its
    // filter.
    const bool nextn_hybrid = t.hybrid == vomba_memory_traits::HYBRID_NEXTN;

    if (llm_arch_is_recurrent(arch)) {
        c.kind = VOMBA_MEMORY_RECURRENT;
        return c;
    }

    // The lambdas capture a pointer to this model's hparams, not a copy, so the filters must not
    // be used after the model is gone.
    if (llm_arch_is_hybrid(arch) && !(nextn_hybrid && mtp_ctx)) {
        const vomba_hparams * h = &hparams;
        switch (t.hybrid) {
            case vomba_memory_traits::HYBRID_NEXTN:
                // Splits the ordinary layers in two: each index below n goes either to the
                // attention cache or to the recurrent state, and prediction blocks go to neither.
                c.filter_attn = [h, n](int32_t il) { return il < n && !h->is_recr((uint32_t) il); };
                c.filter_recr = [h, n](int32_t il) { return il < n && h->is_recr((uint32_t) il); };
                break;
            case vomba_memory_traits::HYBRID_FF_FREE:
                // Only layers with a feed-forward width of zero get memory here. A layer with a
                // non-zero n_ff is accepted by neither filter.
                c.filter_attn = [h](int32_t il) { return !h->is_recr((uint32_t) il) && h->n_ff((uint32_t) il) == 0; };
                c.filter_recr = [h](int32_t il) { return h->is_recr((uint32_t) il) && h->n_ff((uint32_t) il) == 0; };
                break;
            case vomba_memory_traits::HYBRID_EVERY_LAYER:
                // Each layer holds both kinds of state, so both filters accept all of them.
                c.filter_attn = [](int32_t) { return true; };
                c.filter_recr = [](int32_t) { return true; };
                break;
            // Leaves both filters empty, which hands the division of layers to the memory class.
            case vomba_memory_traits::HYBRID_DEFAULT:
                break;
        }
        c.kind = hp.swa_type != VOMBA_SWA_TYPE_NONE ? VOMBA_MEMORY_HYBRID_ISWA : VOMBA_MEMORY_HYBRID;
        return c;
    }

    if (t.kv_shared_from_start) {
        const int32_t s = hp.n_layer_kv_from_start;
        // The reuse rule below maps to s - 2 and s - 1, so fewer than two layers with their own
        // cache would give a negative index.
        check(s >= 2, "hparams.n_layer_kv_from_start >= 2");
        const vomba_hparams * h = &hparams;
        c.reuse = [h, s](int32_t il) -> int32_t {
            // Layers below s keep their own cache, marked by -1; later ones borrow. With s = 20,
            // windowed layer 25 reuses layer 18 and a full-attention layer 26 reuses layer 19.
            // This relies on the last two owning layers being one windowed and one full layer, in
            // that order.
            if (il < s) {
                return -1;
            }
            return h->is_swa((uint32_t) il) ? s - 2 : s - 1;
        };
    }
    // A prediction context of a hybrid model arrives here with no filter set and is limited to its
    // own blocks. Other models are filtered only if their traits ask for it and the file has such
    // blocks.
    if (nextn_hybrid && mtp_ctx) {
        c.filter_attn = mtp_only;
    } else if (t.nextn_apart && hp.n_layer_nextn > 0) {
        if (mtp_ctx) {
            c.filter_attn = mtp_only;
        } else {
            c.filter_attn = no_mtp;
        }
    }

    if (hp.swa_type != VOMBA_SWA_TYPE_NONE) {
        // The window type and the per-layer window flags have to agree: a type without a windowed
        // layer, or a windowed layer without a type, fails here instead of giving a cache that
        // does not fit the layers.
        check(hp.is_swa_any(), "hparams.is_swa_any()");
        c.kind = VOMBA_MEMORY_KV_CACHE_ISWA;
        if (t.companion_source) {
            const vomba_hparams * h = &hparams;
            const int32_t nc = (int32_t) n_layer_companion;
            c.source_is_companion = true;
            // Maps a layer of this model to one of the last two layers of the companion. With 30
            // companion layers, a windowed layer reads from 28 and any other from 29. The rule
            // captures the layer count by value, so it does not need the companion itself.
            c.reuse_source = [h, nc](int32_t il) { return h->is_swa((uint32_t) il) ? nc - 2 : nc - 1; };
        }
    } else {
        check(!hp.is_swa_any(), "!hparams.is_swa_any()");
        c.kind = VOMBA_MEMORY_KV_CACHE;
    }
    return c;
}

static const char * memory_kind_name(vomba_memory_kind kind) {
    switch (kind) {
        case VOMBA_MEMORY_NONE:          return "none";
        case VOMBA_MEMORY_KV_CACHE:      return "KV cache";
        case VOMBA_MEMORY_KV_CACHE_ISWA: return "sliding-window KV cache pair";
        case VOMBA_MEMORY_KV_CACHE_DSA:  return "sparse-attention KV cache";
        case VOMBA_MEMORY_KV_CACHE_DSV4: return "compressed-attention memory";
        case VOMBA_MEMORY_RECURRENT:     return "recurrent memory";
        case VOMBA_MEMORY_HYBRID:        return "hybrid memory";
        case VOMBA_MEMORY_HYBRID_ISWA:   return "sliding-window hybrid memory";
    }
    return "unknown";
}

// Builds the memory that choose_memory settled on; the caller owns the result. Null is a valid
// answer and means the architecture keeps no memory, while a kind without a case here throws.
vomba_memory_i * vomba_model::create_memory(const vomba_memory_params & params, const vomba_cparams & cparams) const {
    uint32_t n_layer_companion = 0;
    if (cparams.ctx_other != nullptr) {
        // The count stays zero without a companion context. That matters only to the companion
        // rule, and that path also insists on params.mem_other below.
        n_layer_companion = vomba_get_model(cparams.ctx_other)->hparams.n_layer();
    }
    const vomba_memory_choice c = choose_memory(params.ctx_type, n_layer_companion);

    switch (c.kind) {
        case VOMBA_MEMORY_NONE:
            return nullptr;
        case VOMBA_MEMORY_KV_CACHE:
            return new vomba_kv_cache(*this, hparams, params.type_k, params.type_v, !cparams.flash_attn,
                                      cparams.offload_kqv, cparams.kv_unified, cparams.n_ctx_seq, cparams.n_seq_max,
                                      1, hparams.n_swa, hparams.swa_type, nullptr, c.filter_attn, c.reuse, nullptr);
        case VOMBA_MEMORY_KV_CACHE_ISWA:
            // Checked before construction because the cache would otherwise get a null source
            // together with a rule that maps layers into it.
            if (c.source_is_companion && params.mem_other == nullptr) {
                throw std::runtime_error(arch_name() + " needs the memory of its companion context");
            }
            return new vomba_kv_cache_iswa(*this, params.type_k, params.type_v, !cparams.flash_attn, cparams.offload_kqv,
                                           params.swa_full, cparams.kv_unified, cparams.n_ctx_seq, cparams.n_seq_max,
                                           cparams.n_ubatch, 1, c.source_is_companion ? params.mem_other : nullptr,
                                           c.filter_attn, c.reuse, c.source_is_companion ? c.reuse_source : nullptr);
        case VOMBA_MEMORY_KV_CACHE_DSA:
            return new vomba_kv_cache_dsa(*this, params.type_k, params.type_v, !cparams.flash_attn,
                                          cparams.offload_kqv, cparams.kv_unified, cparams.n_ctx_seq,
                                          cparams.n_seq_max, 1, hparams.n_swa, hparams.swa_type, c.filter_attn,
                                          c.reuse);
        case VOMBA_MEMORY_KV_CACHE_DSV4:
            return new vomba_kv_cache_dsv4(*this, params.type_k, params.type_v, !cparams.flash_attn,
                                           cparams.offload_kqv, params.swa_full, cparams.kv_unified, cparams.n_ctx_seq,
                                           cparams.n_seq_max, cparams.n_ubatch, 1, cparams.n_rs_seq, c.filter_attn,
                                           c.reuse);
        case VOMBA_MEMORY_RECURRENT:
            // Recurrent state is kept as 32-bit floats whatever cache types the caller chose,
            // since type_k and type_v apply to attention caches only. At least one state cell is
            // requested even if n_seq_max is zero.
            return new vomba_memory_recurrent(*this, ZARN_TYPE_F32, ZARN_TYPE_F32, cparams.offload_kqv,
                                              std::max<uint32_t>(1, cparams.n_seq_max), cparams.n_seq_max,
                                              cparams.n_rs_seq, nullptr);
        case VOMBA_MEMORY_HYBRID:
            // Passes window type none explicitly, because choose_memory sends hybrid models with a
            // window type to the class handled in the next case.
            return new vomba_memory_hybrid(*this, params.type_k, params.type_v, !cparams.flash_attn, cparams.n_ctx_seq,
                                           1, hparams.n_swa, VOMBA_SWA_TYPE_NONE, ZARN_TYPE_F32, ZARN_TYPE_F32,
                                           std::max<uint32_t>(1, cparams.n_seq_max), cparams.n_seq_max,
                                           cparams.n_rs_seq, cparams.offload_kqv, cparams.kv_unified, c.filter_attn,
                                           c.filter_recr);
        case VOMBA_MEMORY_HYBRID_ISWA:
            return new vomba_memory_hybrid_iswa(*this, params.type_k, params.type_v, !cparams.flash_attn,
                                                params.swa_full, cparams.n_ctx_seq, cparams.n_ubatch, 1, ZARN_TYPE_F32,
                                                ZARN_TYPE_F32, std::max<uint32_t>(1, cparams.n_seq_max),
                                                cparams.n_seq_max, cparams.n_rs_seq, cparams.offload_kqv,
                                                cparams.kv_unified, c.filter_attn, c.filter_recr);
        default:
            break;
    }
    // Names both the memory kind and the architecture, so the message shows which combination
    // cannot be served.
    throw std::runtime_error(vomba_format("the %s of architecture '%s' is not available in this build",
                                    memory_kind_name(c.kind), arch_name().c_str()));
}

// The architecture's class builds the main graph; the shared tails are then added in a fixed
// order: pooling, sampling, then the dense output layers. set_outputs comes last because it can
// only mark tensors that have already been built. The graph belongs to the result object and not
// to llm, which is destroyed on return.
zarn_cgraph * vomba_model::build_graph(const llm_graph_params & params) const {
    std::unique_ptr<llm_graph_context> llm(build_arch_graph(params));

    llm->build_pooling(cls, cls_b, cls_out, cls_out_b, cls_norm);
    llm->build_sampling();
    llm->build_dense_out(dense_2_out_layers, dense_2_out_layers_b, dense_3_out_layers);

    llm->res->set_outputs(params);

    return llm->res->get_gf();
}

// Sums the bytes of weight memory by buffer type. Several contexts or mapped files can share a
// type, hence the += on an entry that starts at zero.
std::map<zarn_backend_buffer_type_t, size_t> vomba_model::memory_breakdown() const {
    std::map<zarn_backend_buffer_type_t, size_t> ret;
    for (const auto & [ctx, bufs] : pimpl->ctxs_bufs) {
        if (hparams.no_alloc) {
            // A no_alloc load attaches exactly one empty buffer to each context. Its size says
            // nothing, so the total is computed from the context's tensors as if they were to be
            // allocated in that type.
            ZARN_ASSERT(bufs.size() == 1);
            zarn_backend_buffer_type_t buft = zarn_backend_buffer_get_type(bufs[0].get());
            ret[buft] += zarn_backend_alloc_ctx_tensors_from_buft_size(ctx.get(), buft);
        } else {
            for (const auto & buf : bufs) {
                ret[zarn_backend_buffer_get_type(buf.get())] += zarn_backend_buffer_get_size(buf.get());
            }
        }
    }
    return ret;
}

const std::vector<std::pair<std::string, struct zarn_tensor *>> & vomba_internal_get_tensor_map(const struct vomba_model * model) {
    return model->tensors_by_name;
}

const struct vorf_context * vomba_model_source_metadata(const struct vomba_model * model) {
    // The copy made by load_hparams, owned by the model. It is null until that step has run.
    return model->pimpl->meta_src.get();
}

// ---------------------------------------------------------------------------------------------
// model base: load steps

vomba_model_base::vomba_model_base(const vomba_model_params & params) : vomba_model(params) {}

void vomba_model_base::load_stats(vomba_model_loader & ml) {
    pimpl->n_elements = ml.n_elements;
    pimpl->n_bytes    = ml.n_bytes;
}

// File values that break an invariant fail the load with the check's text.
#define VOMBA_LOAD_CHECK(cond) \
    do { if (!(cond)) throw std::runtime_error(#cond); } while (0)

// Reads the settings shared by the architectures, lets load_arch_hparams refine them, and then
// checks and derives the rest. Defaults are written before the optional keys are read, so a
// missing key leaves a usable value. Errors are thrown and gain a prefix in load_model_steps.
void vomba_model_base::load_hparams(vomba_model_loader & ml) {
    const vorf_context * ctx = ml.meta;

    for (int64_t i = 0; i < vorf_get_n_kv(ctx); i++) {
        // Arrays such as token lists are left out of the text map, so the metadata query functions
        // do not see them. They are still kept in meta_src below.
        if (vorf_get_kv_type(ctx, i) == VORF_TYPE_ARRAY) {
            continue;
        }
        meta_kv.emplace(vorf_get_key(ctx, i), vorf_kv_to_str(ctx, i));
    }
    // A full copy, arrays included, so that writing the model back does not depend on ml.meta
    // after the load.
    pimpl->meta_src.reset(vorf_init_empty());
    vorf_set_kv(pimpl->meta_src.get(), ctx);

    ml.get_key(LLM_KV_GENERAL_NAME, name, false);

    // A vocabulary-only load stops here with the general name and metadata set. The description
    // stays empty and ftype keeps its initial value, because both are filled at the end of this
    // method.
    if (hparams.vocab_only || ml.get_arch() == LLM_ARCH_CLIP) {
        return;
    }

    ml.get_key(LLM_KV_CONTEXT_LENGTH,        hparams.n_ctx_train);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH,      hparams.n_embd);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH_OUT,  hparams.n_embd_out_raw, false);
    ml.get_key(LLM_KV_ATTENTION_CAUSAL,      hparams.causal_attn, false);
    ml.get_key_pooling_type(LLM_KV_POOLING_TYPE, hparams.pooling_type, false);
    if (hparams.pooling_type < 0) {
        hparams.pooling_type = 0; // absent: the field keeps its value
    }
    ml.get_key(LLM_KV_BLOCK_COUNT, hparams.n_layer_all);
    // Later code indexes per-layer arrays up to n_layer_all - 1, so the count is bounded before
    // the first of them is filled. Zero is refused as well.
    VOMBA_LOAD_CHECK(hparams.n_layer_all > 0 && hparams.n_layer_all <= VOMBA_MAX_LAYERS);

    ml.get_key(LLM_KV_EXPERT_COUNT,            hparams.n_expert, false);
    ml.get_key(LLM_KV_EXPERT_USED_COUNT,       hparams.n_expert_used, false);
    ml.get_key(LLM_KV_EXPERT_GROUP_COUNT,      hparams.n_expert_groups, false);
    ml.get_key(LLM_KV_EXPERT_GROUP_USED_COUNT, hparams.n_group_used, false);

    // For architectures that say so, an expert count of 0 or 1 means an ordinary feed-forward
    // layer. Both counts are then set to zero, and a file that still declares expert groups is
    // contradictory and fails.
    if (arch_few_experts_are_none() && hparams.n_expert < 2) {
        hparams.n_expert      = 0;
        hparams.n_expert_used = 0;
        VOMBA_LOAD_CHECK(hparams.n_expert_groups == 0);
    } else {
        // Here the features length replaces the n_embd read above, and the embedding length
        // becomes the output width instead.
        if (arch == LLM_ARCH_WAVTOKENIZER_DEC) {
            ml.get_key(LLM_KV_FEATURES_LENGTH, hparams.n_embd);
            ml.get_key(LLM_KV_EMBEDDING_LENGTH, hparams.n_embd_out_raw);
            ml.get_key(LLM_KV_POSNET_EMBEDDING_LENGTH, hparams.posnet.n_embd);
            ml.get_key(LLM_KV_POSNET_BLOCK_COUNT, hparams.posnet.n_layer);
            ml.get_key(LLM_KV_CONVNEXT_EMBEDDING_LENGTH, hparams.convnext.n_embd);
            ml.get_key(LLM_KV_CONVNEXT_BLOCK_COUNT, hparams.convnext.n_layer);
        }
        VOMBA_LOAD_CHECK(hparams.n_expert <= VOMBA_MAX_EXPERTS);
        VOMBA_LOAD_CHECK(hparams.n_expert_used <= hparams.n_expert);
        if (hparams.n_expert > 0) {
            VOMBA_LOAD_CHECK(hparams.n_expert_used > 0);
            VOMBA_LOAD_CHECK(hparams.n_expert_groups < hparams.n_expert);
            // Groups must divide the experts evenly, and fewer groups are used than exist. 64
            // experts in 8 groups pass with 1 to 7 groups used; 60 experts in 8 groups fail, since
            // 60 % 8 is 4.
            if (hparams.n_expert_groups > 1) {
                VOMBA_LOAD_CHECK(hparams.n_expert % hparams.n_expert_groups == 0);
                VOMBA_LOAD_CHECK(hparams.n_group_used > 0);
                VOMBA_LOAD_CHECK(hparams.n_group_used < hparams.n_expert_groups);
            }
        } else {
            VOMBA_LOAD_CHECK(hparams.n_expert_used == 0);
            VOMBA_LOAD_CHECK(hparams.n_expert_groups == 0);
        }
    }

    // Clears the whole per-layer arrays first. The reads below cover only n_layer() entries, so
    // the tail keeps these values, and load_arch_hparams can later overwrite what its architecture
    // needs.
    std::fill(hparams.rope_sections.begin(), hparams.rope_sections.end(), 0);
    std::fill(hparams.swa_layers.begin(), hparams.swa_layers.end(), 0);
    std::fill(hparams.n_head_arr.begin(), hparams.n_head_arr.end(), 0);
    std::fill(hparams.n_head_kv_arr.begin(), hparams.n_head_kv_arr.end(), 0);
    std::fill(hparams.n_ff_arr.begin(), hparams.n_ff_arr.end(), 0);
    // This default depends on the architecture: in a purely recurrent model each layer starts out
    // marked as recurrent.
    std::fill(hparams.recurrent_layers.begin(), hparams.recurrent_layers.end(), llm_arch_is_recurrent(ml.get_arch()));
    std::fill(hparams.indexer_types.begin(), hparams.indexer_types.end(), 0);
    std::fill(hparams.xielu_alpha_n.begin(), hparams.xielu_alpha_n.end(), 0.0f);
    std::fill(hparams.xielu_alpha_p.begin(), hparams.xielu_alpha_p.end(), 0.0f);
    std::fill(hparams.xielu_beta.begin(), hparams.xielu_beta.end(), 0.0f);
    std::fill(hparams.xielu_eps.begin(), hparams.xielu_eps.end(), 0.0f);
    std::fill(hparams.swiglu_clamp_exp.begin(), hparams.swiglu_clamp_exp.end(), 0.0f);
    std::fill(hparams.swiglu_clamp_shexp.begin(), hparams.swiglu_clamp_shexp.end(), 0.0f);

    ml.get_key_or_arr(LLM_KV_FEED_FORWARD_LENGTH,  hparams.n_ff_arr,   hparams.n_layer(), false);
    ml.get_key_or_arr(LLM_KV_ATTENTION_HEAD_COUNT, hparams.n_head_arr, hparams.n_layer(), false);

    std::fill(hparams.deepstack_mapping_arr.begin(), hparams.deepstack_mapping_arr.end(), -1);

    // The copy must come before the read: a file without a separate key/value head count then gets
    // as many of those heads as query heads.
    hparams.n_head_kv_arr = hparams.n_head_arr;
    ml.get_key_or_arr(LLM_KV_ATTENTION_HEAD_COUNT_KV, hparams.n_head_kv_arr, hparams.n_layer(), false);

    bool rope_finetuned = false;
    ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, rope_finetuned, false);
    hparams.rope_finetuned = rope_finetuned;

    // Starts at the training length, so without the key get_rope_factors switches to the long
    // factors only beyond that length.
    hparams.n_ctx_orig_yarn = hparams.n_ctx_train;
    ml.get_key(LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH, hparams.n_ctx_orig_yarn, false);

    hparams.freq_base_train = 10000.0f;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE, hparams.freq_base_train, false);

    std::string rope_scaling("linear");
    ml.get_key(LLM_KV_ROPE_SCALING_TYPE, rope_scaling, false);
    // An unrecognised scaling name maps to the unspecified type, which the next check turns into a
    // load error.
    hparams.rope_scaling_type_train = vomba_rope_scaling_type_from_string(rope_scaling);
    VOMBA_LOAD_CHECK(hparams.rope_scaling_type_train != VOMBA_ROPE_SCALING_TYPE_UNSPECIFIED);

    float ropescale = 0.0f;
    // The second key is consulted only when the first is absent.
    if (!ml.get_key(LLM_KV_ROPE_SCALING_FACTOR, ropescale, false)) {
        ml.get_key(LLM_KV_ROPE_SCALE_LINEAR, ropescale, false);
    }
    // The file stores how far the context is stretched, while the rope code wants the inverse: a
    // factor of 4 becomes 0.25. Zero stands for no key and gives 1, which also avoids dividing by
    // zero.
    hparams.freq_scale_train = ropescale == 0.0f ? 1.0f : 1.0f / ropescale;

    ml.get_key(LLM_KV_ROPE_SCALING_ATTN_FACTOR, hparams.rope_attn_factor, false);
    ml.get_key(LLM_KV_ROPE_SCALING_ALPHA, hparams.rope_scaling_alpha, false);

    // Guards the divisions below; models without attention heads in layer 0 take the zero branch.
    // With n_embd = 4096 and 32 heads, the head size defaults to 128 for keys and values, and the
    // rope dimension follows the key size even when the file overrides it.
    if (hparams.n_head_arr[0] != 0) {
        hparams.n_embd_head_k_raw = hparams.n_embd / hparams.n_head_arr[0];
        ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH, hparams.n_embd_head_k_raw, false);

        hparams.n_embd_head_v_raw = hparams.n_embd / hparams.n_head_arr[0];
        ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH, hparams.n_embd_head_v_raw, false);

        hparams.n_rot_raw = hparams.n_embd_head_k_raw;
        ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT, hparams.n_rot_raw, false);

    } else {
        hparams.n_rot_raw = 0;
        hparams.n_embd_head_k_raw = 0;
        hparams.n_embd_head_v_raw = 0;
    }

    // The windowed sizes start from the values just settled, so a file needs its own keys only
    // where windowed layers differ.
    hparams.n_embd_head_k_swa = hparams.n_embd_head_k_raw;
    hparams.n_embd_head_v_swa = hparams.n_embd_head_v_raw;
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_SWA, hparams.n_embd_head_k_swa, false);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_SWA, hparams.n_embd_head_v_swa, false);
    hparams.n_rot_swa = hparams.n_rot_raw;
    ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT_SWA, hparams.n_rot_swa, false);

    ml.get_arr(LLM_KV_CLASSIFIER_OUTPUT_LABELS, classifier_labels, false);
    // With labels present, the classifier width is their number. Without them n_cls_out is left
    // untouched.
    if (!classifier_labels.empty()) {
        hparams.n_cls_out = (uint32_t) classifier_labels.size();
    }

    // Runs after the shared keys so that the architecture can read and adjust them, and before the
    // checks and derived values below, which depend on the result.
    load_arch_hparams(ml);

    // the layer count minus the next-token-prediction blocks is unsigned: it must not wrap (a draft
    // model made of such blocks only has as many as layers)
    if (hparams.n_layer_nextn > hparams.n_layer_all ||
        (hparams.n_layer_nextn == hparams.n_layer_all && hparams.needs_companion == 0)) {
        // With 4 layers in total, 5 prediction blocks would make the unsigned difference
        // 4294967295. Exactly 4 of 4 leaves no ordinary layer and passes only for a model that
        // needs a companion.
        throw std::runtime_error(vomba_format("n_layer_nextn (%u) must be smaller than the layer count (%u)",
                                        hparams.n_layer_nextn, hparams.n_layer_all));
    }

    pimpl->n_bytes  = ml.n_bytes;
    // Built once, from the type name as it stands after load_arch_hparams; desc() returns this
    // text from then on.
    pimpl->desc_str = arch_name() + " " + type_name() + " " + ml.ftype_name();
    pimpl->ftype    = ml.ftype;

    if (hparams.f_max_alibi_bias > 0.0f) {
        hparams.use_alibi = true;
    }
    hparams.rope_type = vomba_model_rope_type(this);
    vomba_hparams_check_runnable(hparams);
}

void vomba_model_base::load_vocab(vomba_model_loader & ml) {
    const LLM_KV kv(arch);
    vocab.load(ml, kv);
}

struct zarn_tensor * vomba_model_base::create_tensor(vomba_model_loader & loader, const LLM_TN_IMPL & tn,
                                                     const std::initializer_list<int64_t> & ne, int flags) {
    // Tensors outside the repeating layers carry block index -1 and get no layer list. The others
    // need dev_layer to be filled, which is why load_tensors places the layers before it creates
    // tensors.
    const buft_list_t * buft_list_layer = tn.bid == -1 ? nullptr : pimpl->dev_layer.at((size_t) tn.bid).buft_list;
    return loader.create_tensor(hparams, &pimpl->cpu_buft_list, pimpl->dev_input.buft_list, pimpl->dev_output.buft_list,
                                buft_list_layer, tn, ne, flags);
}

struct zarn_tensor * vomba_model_base::create_tensor(const LLM_TN_IMPL & tn, const std::initializer_list<int64_t> & ne, int flags) {
    // The loader pointer is set on entry to load_tensors, so this shorter form works only from
    // code that runs during that call.
    ZARN_ASSERT(ml != nullptr);
    return create_tensor(*ml, tn, ne, flags);
}

// Accepts either one fused query/key/value matrix or three separate ones. The fused form is tried
// first and ends the method when found, so a layer never has both. After the call, a non-null wqkv
// tells which form was loaded.
void vomba_model_base::create_tensor_qkv(vomba_layer & layer, int il, int64_t n_embd, int64_t n_embd_q, int64_t n_embd_k,
                                         int64_t n_embd_v, int flags) {
    ZARN_ASSERT(ml != nullptr);
    const LLM_TN tn(arch);
    // The output size is the sum of the three parts: widths of 4096, 1024 and 1024 give 6144. The
    // fused matrix is optional whatever flags says, because its absence simply leads to the
    // separate tensors.
    layer.wqkv = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, n_embd_q + n_embd_k + n_embd_v },
                               TENSOR_NOT_REQUIRED | TENSOR_FILE_ONLY);
    if (layer.wqkv != nullptr) {
        layer.bqkv = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "bias", il), { n_embd_q + n_embd_k + n_embd_v },
                                   TENSOR_NOT_REQUIRED | TENSOR_FILE_ONLY);
        return;
    }
    layer.wq = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, n_embd_q }, flags);
    layer.wk = create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", il), { n_embd, n_embd_k }, flags);
    layer.wv = create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", il), { n_embd, n_embd_v }, flags);
    // Biases are optional for the separate form, so a missing one leaves the field null instead of
    // failing the load.
    layer.bq = create_tensor(tn(LLM_TENSOR_ATTN_Q, "bias", il), { n_embd_q }, TENSOR_NOT_REQUIRED);
    layer.bk = create_tensor(tn(LLM_TENSOR_ATTN_K, "bias", il), { n_embd_k }, TENSOR_NOT_REQUIRED);
    layer.bv = create_tensor(tn(LLM_TENSOR_ATTN_V, "bias", il), { n_embd_v }, TENSOR_NOT_REQUIRED);
}

// Follows the same pattern for the routed experts: a fused gate-and-up tensor of width 2 * n_ff if
// the file has one, otherwise two tensors of width n_ff. Callers test ffn_gate_up_exps to learn
// which form they got.
void vomba_model_base::create_tensor_gate_up_exps(vomba_layer & layer, int il, int64_t n_embd, int64_t n_ff,
                                                  int64_t n_expert, int flags) {
    ZARN_ASSERT(ml != nullptr);
    const LLM_TN tn(arch);
    layer.ffn_gate_up_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_UP_EXPS, "weight", il), { n_embd, 2 * n_ff, n_expert },
                                           TENSOR_NOT_REQUIRED);
    if (layer.ffn_gate_up_exps != nullptr) {
        return;
    }
    layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff, n_expert }, flags);
    layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff, n_expert }, flags);
}

// ---------------------------------------------------------------------------------------------
// weight placement

static buft_list_t make_cpu_buft_list(const std::vector<vomba_device> & devices, bool use_extra_bufts, bool no_host) {
    // Order is preference, since select_buft takes the first type that works: accelerators, then
    // one host buffer type of a device, then the CPU's extra types, and the plain CPU type last as
    // the general fallback.
    buft_list_t buft_list;

    for (size_t i = 0; i < zarn_backend_dev_count(); ++i) {
        zarn_backend_dev_t dev = zarn_backend_dev_get(i);
        // An accelerator that shares the CPU's buffer type is skipped, because it would only place
        // the plain CPU type ahead of the more specific ones.
        if (zarn_backend_dev_type(dev) == ZARN_BACKEND_DEVICE_TYPE_ACCEL &&
            zarn_backend_dev_buffer_type(dev) != zarn_backend_cpu_buffer_type()) {
            buft_list.emplace_back(dev, zarn_backend_dev_buffer_type(dev));
        }
    }

    if (!no_host) {
        for (const auto & d : devices) {
            zarn_backend_buffer_type_t buft = zarn_backend_dev_host_buffer_type(d.dev);
            if (buft != nullptr) {
                buft_list.emplace_back(d.dev, buft);
                // One host buffer type is enough, so the first device that offers one decides.
                break;
            }
        }
    }

    if (use_extra_bufts) {
        zarn_backend_dev_t cpu_dev = zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU);
        if (cpu_dev == nullptr) {
            throw std::runtime_error(vomba_format("%s: no CPU backend found", __func__));
        }
        zarn_backend_reg_t cpu_reg = zarn_backend_dev_backend_reg(cpu_dev);
        // Looked up by name at run time because it is an optional entry point; a CPU backend
        // without it simply adds no extra types. The list it returns ends with a null entry.
        auto get_extra_bufts = (zarn_backend_dev_get_extra_bufts_t)
            zarn_backend_reg_get_proc_address(cpu_reg, "zarn_backend_dev_get_extra_bufts");
        if (get_extra_bufts != nullptr) {
            zarn_backend_buffer_type_t * extra = get_extra_bufts(cpu_dev);
            while (extra != nullptr && *extra != nullptr) {
                buft_list.emplace_back(cpu_dev, *extra);
                ++extra;
            }
        }
    }

    for (size_t i = 0; i < zarn_backend_dev_count(); ++i) {
        zarn_backend_dev_t dev = zarn_backend_dev_get(i);
        if (zarn_backend_dev_type(dev) == ZARN_BACKEND_DEVICE_TYPE_CPU) {
            buft_list.emplace_back(dev, zarn_backend_dev_buffer_type(dev));
        }
    }
    return buft_list;
}

typedef zarn_backend_buffer_type_t (*zarn_backend_split_buffer_type_t)(int main_device, const float * tensor_split);

// Lists the buffer types of one device: row-split type first if asked for, then its default type,
// then its extras. load_tensors appends the CPU list, so a tensor the device cannot hold still has
// somewhere to go.
static buft_list_t make_gpu_buft_list(zarn_backend_dev_t dev, vomba_split_mode split_mode, const float * tensor_split) {
    buft_list_t buft_list;
    if (zarn_backend_dev_is_meta(dev)) {
        // belongs to no registry: its own buffer type spreads the weights, no extra types
        buft_list.emplace_back(dev, zarn_backend_dev_buffer_type(dev));
        return buft_list;
    }
    zarn_backend_reg_t reg = zarn_backend_dev_backend_reg(dev);

    if (split_mode == VOMBA_SPLIT_MODE_ROW) {
        auto split_fn = (zarn_backend_split_buffer_type_t) zarn_backend_reg_get_proc_address(reg, "zarn_backend_split_buffer_type");
        if (split_fn == nullptr) {
            throw std::runtime_error(vomba_format("device %s does not support split buffers", zarn_backend_dev_name(dev)));
        }
        // split_fn wants the position within this backend's own registry, which can differ from
        // the position in the global device list. The largest size_t value marks a device that was
        // not found.
        size_t dev_index = (size_t) -1;
        for (size_t i = 0; i < zarn_backend_reg_dev_count(reg); ++i) {
            if (zarn_backend_reg_dev_get(reg, i) == dev) {
                dev_index = i;
                break;
            }
        }
        if (dev_index == (size_t) -1) {
            throw std::runtime_error(vomba_format("device %s not found in its backend reg", zarn_backend_dev_name(dev)));
        }
        zarn_backend_buffer_type_t buft = split_fn((int) dev_index, tensor_split);
        // A null result is accepted: the row split is then left out and the default type below
        // takes its place.
        if (buft != nullptr) {
            buft_list.emplace_back(dev, buft);
        }
    }

    buft_list.emplace_back(dev, zarn_backend_dev_buffer_type(dev));

    auto get_extra_bufts = (zarn_backend_dev_get_extra_bufts_t)
        zarn_backend_reg_get_proc_address(reg, "zarn_backend_dev_get_extra_bufts");
    if (get_extra_bufts != nullptr) {
        zarn_backend_buffer_type_t * extra = get_extra_bufts(dev);
        while (extra != nullptr && *extra != nullptr) {
            buft_list.emplace_back(dev, *extra);
            ++extra;
        }
    }
    return buft_list;
}

// Places layers on devices, creates the tensors, allocates or maps their buffers and finally reads
// the data. Returns false only when the data step reports that it was stopped; other failures
// throw.
bool vomba_model_base::load_tensors(vomba_model_loader & ml_ref) {
    ml = &ml_ref;
    // From here on ml is the loader reference and hides the member of the same name, which was set
    // just above for the shorter create_tensor form.
    vomba_model_loader & ml = ml_ref;

    const bool use_mlock = params.load_mode == VOMBA_LOAD_MODE_MLOCK || params.load_mode == VOMBA_LOAD_MODE_MMAP_MLOCK;

    VOMBA_LOG_INFO("%s: loading model tensors, this can take a while... (load_mode = %s)\n", __func__,
                   vomba_load_mode_name(params.load_mode));

    pimpl->cpu_buft_list = make_cpu_buft_list(devices, params.use_extra_bufts, params.no_host);
    for (const auto & d : devices) {
        buft_list_t buft_list = make_gpu_buft_list(d.dev, params.split_mode, params.tensor_split);
        // The CPU types go after the device's own, so they are reached only when nothing on the
        // device fits.
        buft_list.insert(buft_list.end(), pimpl->cpu_buft_list.begin(), pimpl->cpu_buft_list.end());
        pimpl->gpu_buft_list.emplace(d.dev, std::move(buft_list));
    }

    zarn_backend_dev_t cpu_dev = zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU);
    if (cpu_dev == nullptr) {
        throw std::runtime_error(vomba_format("%s: no CPU backend found", __func__));
    }

    const size_t n_dev = n_devices();
    std::vector<float> splits(n_dev);
    {
        // An array holding only zeros counts as no preference, the same as a null pointer, and
        // leads to the split by free memory.
        bool all_zero = true;
        if (params.tensor_split != nullptr) {
            for (size_t i = 0; i < n_dev; ++i) {
                if (params.tensor_split[i] != 0.0f) {
                    all_zero = false;
                    break;
                }
            }
        }
        if (!all_zero) {
            std::copy(params.tensor_split, params.tensor_split + n_dev, splits.begin());
        } else {
            for (size_t i = 0; i < n_dev; ++i) {
                size_t free = 0, total = 0;
                zarn_backend_dev_memory(devices[i].dev, &free, &total);
                // A device that reports neither free nor total memory is weighed by the CPU's
                // figures, since a weight of zero would give it no layers.
                if (free == 0 && total == 0) {
                    zarn_backend_dev_memory(cpu_dev, &free, &total);
                }
                splits[i] = (float) free;
            }
        }
        float split_sum = 0.0f;
        for (size_t i = 0; i < n_dev; ++i) {
            // Turns the weights into cumulative shares for the binary search below: 3 and 1 become
            // 3 and 4, then 0.75 and 1.0.
            split_sum += splits[i];
            splits[i] = split_sum;
        }
        for (size_t i = 0; i < n_dev; ++i) {
            // every device reporting no memory: split evenly rather than divide by zero
            splits[i] = split_sum > 0.0f ? splits[i] / split_sum : (float) (i + 1) / n_dev;
        }
    }

    const int n_layer_all = (int) hparams.n_layer_all;
    const int n_gpu = n_gpu_layers();
    // The last layers go to the devices and the first stay on the CPU, with the output counted as
    // one more layer. With 32 layers and n_gpu = 20 this is 33 - 20 = 13, so indices 13 to 31 and
    // the output, index 32, are offloaded.
    const int i_gpu_start = std::max(n_layer_all + 1 - n_gpu, 0);
    const int act_gpu_layers = devices.empty() ? 0 : std::min(n_gpu, n_layer_all + 1);

    auto get_layer_buft_list = [&](int il) -> layer_dev {
        // il can equal n_layer_all for the output, which has no window flag, so the bound is
        // tested first.
        const bool is_swa = il < n_layer_all && hparams.is_swa((uint32_t) il);
        if (il >= i_gpu_start && (il - i_gpu_start) < act_gpu_layers) {
            // The position within the offloaded range, from 0 to just below 1. With shares 0.75
            // and 1.0 and the 20 slots above, layer 27 gives 0.70 and lands on device 0, while
            // layer 28 gives 0.75 and lands on device 1, because upper_bound looks for a strictly
            // larger share.
            const float frac = float(il - i_gpu_start) / act_gpu_layers;
            const int layer_gpu = (int) (std::upper_bound(splits.begin(), splits.begin() + n_dev, frac) - splits.begin());
            // The clamp keeps the index in range should rounding leave the last cumulative share
            // no larger than frac.
            zarn_backend_dev_t dev = devices.at((size_t) std::min<int>(layer_gpu, (int) n_dev - 1)).dev;
            VOMBA_LOG_DEBUG("load_tensors: layer %3d assigned to device %s, is_swa = %d\n", il, zarn_backend_dev_name(dev), is_swa);
            return { dev, &pimpl->gpu_buft_list.at(dev) };
        }
        VOMBA_LOG_DEBUG("load_tensors: layer %3d assigned to device %s, is_swa = %d\n", il, zarn_backend_dev_name(cpu_dev), is_swa);
        return { cpu_dev, &pimpl->cpu_buft_list };
    };

    // The input stays on the CPU however many layers are offloaded.
    pimpl->dev_input = { cpu_dev, &pimpl->cpu_buft_list };
    pimpl->dev_layer.resize((size_t) n_layer_all);
    for (int il = 0; il < n_layer_all; ++il) {
        pimpl->dev_layer[(size_t) il] = get_layer_buft_list(il);
    }
    // The output uses the same rule under the index after the last layer, so it is the first thing
    // to be offloaded as n_gpu grows.
    pimpl->dev_output = get_layer_buft_list(n_layer_all);

    if (hparams.n_expert > 0 && hparams.n_expert_used == 0) {
        throw std::runtime_error("model has expert layers but no expert layers are used");
    }

    // Sized for all layers, prediction blocks included, before the architecture fills them by
    // index. Growing the vector later would invalidate references into it.
    layers.resize((size_t) n_layer_all);

    load_arch_tensors(ml);

    // per-tensor scales of the weights that have them
    {
        const LLM_TN tn(arch);
        struct scale_slot {
            llm_tensor tensor;
            // Pointers to members let one loop handle each weight: w is the matrix, s its scale
            // and in_s its input scale.
            zarn_tensor * vomba_layer::* w;
            zarn_tensor * vomba_layer::* s;
            zarn_tensor * vomba_layer::* in_s;
        };
        // k_in_order below refers to these rows by position, so inserting or moving a row means
        // updating those numbers too.
        static const scale_slot k_slots[] = {
            { LLM_TENSOR_ATTN_Q,          &vomba_layer::wq,             &vomba_layer::wq_s,             &vomba_layer::wq_in_s },
            { LLM_TENSOR_ATTN_K,          &vomba_layer::wk,             &vomba_layer::wk_s,             &vomba_layer::wk_in_s },
            { LLM_TENSOR_ATTN_V,          &vomba_layer::wv,             &vomba_layer::wv_s,             &vomba_layer::wv_in_s },
            { LLM_TENSOR_ATTN_OUTPUT,     &vomba_layer::wo,             &vomba_layer::wo_s,             &vomba_layer::wo_in_s },
            { LLM_TENSOR_ATTN_QKV,        &vomba_layer::wqkv,           &vomba_layer::wqkv_s,           &vomba_layer::wqkv_in_s },
            { LLM_TENSOR_ATTN_GATE,       &vomba_layer::wgate,          &vomba_layer::wgate_s,          &vomba_layer::wgate_in_s },
            { LLM_TENSOR_FFN_GATE,        &vomba_layer::ffn_gate,       &vomba_layer::ffn_gate_s,       &vomba_layer::ffn_gate_in_s },
            { LLM_TENSOR_FFN_DOWN,        &vomba_layer::ffn_down,       &vomba_layer::ffn_down_s,       &vomba_layer::ffn_down_in_s },
            { LLM_TENSOR_FFN_UP,          &vomba_layer::ffn_up,         &vomba_layer::ffn_up_s,         &vomba_layer::ffn_up_in_s },
            { LLM_TENSOR_FFN_GATE_SHEXP,  &vomba_layer::ffn_gate_shexp, &vomba_layer::ffn_gate_shexp_s, &vomba_layer::ffn_gate_shexp_in_s },
            { LLM_TENSOR_FFN_DOWN_SHEXP,  &vomba_layer::ffn_down_shexp, &vomba_layer::ffn_down_shexp_s, &vomba_layer::ffn_down_shexp_in_s },
            { LLM_TENSOR_FFN_UP_SHEXP,    &vomba_layer::ffn_up_shexp,   &vomba_layer::ffn_up_shexp_s,   &vomba_layer::ffn_up_shexp_in_s },
            { LLM_TENSOR_FFN_GATE_EXPS,   &vomba_layer::ffn_gate_exps,  &vomba_layer::ffn_gate_exps_s,  &vomba_layer::ffn_gate_exps_in_s },
            { LLM_TENSOR_FFN_DOWN_EXPS,   &vomba_layer::ffn_down_exps,  &vomba_layer::ffn_down_exps_s,  &vomba_layer::ffn_down_exps_in_s },
            { LLM_TENSOR_FFN_UP_EXPS,     &vomba_layer::ffn_up_exps,    &vomba_layer::ffn_up_exps_s,    &vomba_layer::ffn_up_exps_in_s },
            { LLM_TENSOR_SSM_IN,          &vomba_layer::ssm_in,         &vomba_layer::ssm_in_s,         &vomba_layer::ssm_in_in_s },
            { LLM_TENSOR_SSM_OUT,         &vomba_layer::ssm_out,        &vomba_layer::ssm_out_s,        &vomba_layer::ssm_out_in_s },
            { LLM_TENSOR_SSM_ALPHA,       &vomba_layer::ssm_alpha,      &vomba_layer::ssm_alpha_s,      &vomba_layer::ssm_alpha_in_s },
            { LLM_TENSOR_SSM_BETA,        &vomba_layer::ssm_beta,       &vomba_layer::ssm_beta_s,       &vomba_layer::ssm_beta_in_s },
            { LLM_TENSOR_NEXTN_EH_PROJ,   &vomba_layer::nextn_eh_proj,  &vomba_layer::nextn_eh_proj_s,  &vomba_layer::nextn_eh_proj_in_s },
            { LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, &vomba_layer::nextn_shared_head_head, &vomba_layer::nextn_shared_head_head_s, &vomba_layer::nextn_shared_head_head_in_s },
        };
        // the input-scale pass takes the routed experts before the shared ones
        static const int k_in_order[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 9, 10, 11, 15, 16, 17, 18, 19, 20 };
        // Runs after load_arch_tensors because it tests which weights exist. All output scales of
        // a layer are created before its input scales.
        for (int il = 0; il < n_layer_all; ++il) {
            vomba_layer & layer = layers[(size_t) il];
            for (const scale_slot & slot : k_slots) {
                // Skips absent weights, and also scales that the architecture has already created,
                // so none is requested twice.
                if (layer.*(slot.w) != nullptr && layer.*(slot.s) == nullptr) {
                    layer.*(slot.s) = create_tensor(tn(slot.tensor, "scale", il), { 1 }, TENSOR_NOT_REQUIRED);
                }
            }
            for (int k : k_in_order) {
                const scale_slot & slot = k_slots[k];
                if (layer.*(slot.w) != nullptr && layer.*(slot.in_s) == nullptr) {
                    layer.*(slot.in_s) = create_tensor(tn(slot.tensor, "input_scale", il), { 1 }, TENSOR_NOT_REQUIRED);
                }
            }
        }
        // The output matrix is a model-level tensor and gets its scales only in this one quantized
        // format.
        if (output != nullptr && output->type == ZARN_TYPE_NVFP4) {
            if (output_s == nullptr) {
                output_s = create_tensor(tn(LLM_TENSOR_OUTPUT, "scale"), { 1 }, TENSOR_NOT_REQUIRED);
            }
            if (output_in_s == nullptr) {
                output_in_s = create_tensor(tn(LLM_TENSOR_OUTPUT, "input_scale"), { 1 }, TENSOR_NOT_REQUIRED);
            }
        }
    }

    ml.done_getting_tensors();

    // Equal names mean that the output matrix is the token embedding itself. Scales meant for the
    // output would then belong to a matrix that is also used for lookups, so the combination is
    // refused.
    if (output != nullptr && tok_embd != nullptr && strcmp(output->name, tok_embd->name) == 0 &&
        output->type == ZARN_TYPE_NVFP4 && (output_s != nullptr || output_in_s != nullptr)) {
        throw std::runtime_error("a tied NVFP4 output matrix with output scales is not supported");
    }

    // Must happen before the contexts are moved out of ctx_map further down. The split-state
    // function also finds its reference tensors through this list and asserts that they exist. The
    // tensor pointers stay valid after the move, since only ownership changes hands.
    for (auto & it : ml.ctx_map) {
        zarn_context * ctx = it.second.get();
        for (zarn_tensor * t = zarn_get_first_tensor(ctx); t != nullptr; t = zarn_get_next_tensor(ctx, t)) {
            tensors_by_name.emplace_back(zarn_get_name(t), t);
        }
    }

    ml.init_mappings(true, use_mlock ? &pimpl->mlock_mmaps : nullptr);
    pimpl->mappings.reserve(ml.mappings.size());

    std::vector<std::pair<zarn_context *, vomba_model_loader::buf_map_t>> ctx_buf_maps;
    ctx_buf_maps.reserve(ml.ctx_map.size());
    pimpl->ctxs_bufs.reserve(ml.ctx_map.size() * std::max<size_t>(1, ml.files.size()));

    for (auto & it : ml.ctx_map) {
        zarn_backend_buffer_type_t buft = it.first;
        zarn_context * ctx = it.second.get();
        // A buffer type that ended up with no tensors gets no buffer; its context stays with the
        // loader.
        if (zarn_get_first_tensor(ctx) == nullptr) {
            continue;
        }

        zarn_backend_dev_t dev = zarn_backend_buft_get_device(buft);
        // Buffer types without a device of their own are treated as CPU memory when the
        // capabilities are queried.
        if (dev == nullptr) {
            dev = cpu_dev;
        }
        zarn_backend_dev_props props;
        zarn_backend_dev_get_props(dev, &props);
        const bool buffer_from_host_ptr_supported = props.caps.buffer_from_host_ptr;
        const bool is_default_buft = buft == zarn_backend_dev_buffer_type(dev);

        std::vector<zarn_backend_buffer_ptr> bufs;
        vomba_model_loader::buf_map_t buf_map;

        // Mapped files can be used in place only if the device accepts host pointers and the
        // tensors sit in its default type. Otherwise a buffer is allocated and the data is copied
        // into it later.
        if (ml.use_mmap && buffer_from_host_ptr_supported && is_default_buft) {
            if (ml.no_alloc) {
                throw std::runtime_error("weights without data cannot come from a memory map; use load mode none");
            }
            for (uint32_t idx = 0; idx < ml.files.size(); idx++) {
                void * addr = nullptr;
                size_t first, last;
                ml.get_mapping_range(&first, &last, &addr, (int) idx, ctx);
                // A split file without tensors for this context yields an empty range. It gets no
                // buffer and no entry in buf_map.
                if (first >= last) {
                    continue;
                }
                const size_t max_size = zarn_get_max_tensor_size(ctx);
                // Wraps only the part of the file that this context needs, from first up to but
                // not including last. The largest tensor size is passed along so that the device
                // can respect its own limits on a single allocation.
                zarn_backend_buffer_t buf = zarn_backend_dev_buffer_from_host_ptr(dev, (char *) addr + first, last - first, max_size);
                if (buf == nullptr) {
                    throw std::runtime_error(vomba_format("unable to allocate %s buffer", zarn_backend_buft_name(buft)));
                }
                bufs.emplace_back(buf);
                buf_map.emplace(idx, buf);
            }
        } else {
            zarn_backend_buffer_t buf = nullptr;
            if (ml.no_alloc) {
                // Records the buffer type without reserving memory; memory_breakdown later works
                // out the real size from the tensors.
                buf = zarn_backend_buft_alloc_buffer(buft, 0);
                if (buf != nullptr) {
                    for (zarn_tensor * t = zarn_get_first_tensor(ctx); t != nullptr; t = zarn_get_next_tensor(ctx, t)) {
                        // Marks each tensor as placed, so that later steps do not try to allocate
                        // it.
                        t->buffer = buf;
                    }
                }
            } else {
                buf = zarn_backend_alloc_ctx_tensors_from_buft(ctx, buft);
            }
            if (buf == nullptr) {
                throw std::runtime_error(vomba_format("unable to allocate %s buffer", zarn_backend_buft_name(buft)));
            }
            // Only memory the host can address can be locked, and a meta buffer has no single base
            // address to lock.
            if (use_mlock && zarn_backend_buffer_is_host(buf) && !zarn_backend_buffer_is_meta(buf)) {
                auto mlock_buf = std::make_unique<vomba_mlock>();
                mlock_buf->init(zarn_backend_buffer_get_base(buf));
                mlock_buf->grow_to(zarn_backend_buffer_get_size(buf));
                pimpl->mlock_bufs.emplace_back(std::move(mlock_buf));
            }
            bufs.emplace_back(buf);
            // One buffer serves the tensors from each source file, so every file index maps to it.
            // In the mapped case above each index has a buffer of its own.
            for (uint32_t idx = 0; idx < ml.files.size(); idx++) {
                buf_map.emplace(idx, buf);
            }
        }

        for (auto & buf : bufs) {
            // Tells the backend that these buffers hold weights, which lets its scheduler treat
            // them differently from scratch memory.
            zarn_backend_buffer_set_usage(buf.get(), ZARN_BACKEND_BUFFER_USAGE_WEIGHTS);
        }

        // Ownership of the context passes to the model, while ctx_buf_maps keeps a raw pointer for
        // the data step below. Moving the owning pointer does not move the context.
        zarn_context_ptr ctx_owned = std::move(it.second);
        ctx_buf_maps.emplace_back(ctx_owned.get(), std::move(buf_map));
        pimpl->ctxs_bufs.emplace_back(std::move(ctx_owned), std::move(bufs));
    }

    if (vomba_supports_gpu_offload()) {
        // Capped in case the caller asks for more than exists. With 32 layers and n_gpu = 20, the
        // log reads 19 repeating layers and 20/33 in total, the output being the twentieth.
        const int n_gpu_report = std::min(n_gpu, n_layer_all + 1);
        if (n_gpu_report >= 1) {
            VOMBA_LOG_INFO("%s: offloading output layer to GPU\n", __func__);
            VOMBA_LOG_INFO("%s: offloading %d repeating layers to GPU\n", __func__, n_gpu_report - 1);
        } else {
            VOMBA_LOG_INFO("%s: offloading %d repeating layers to GPU\n", __func__, n_gpu_report);
        }
        VOMBA_LOG_INFO("%s: offloaded %d/%d layers to GPU\n", __func__, n_gpu_report, n_layer_all + 1);
    }

    for (auto & [ctx, bufs] : pimpl->ctxs_bufs) {
        for (auto & buf : bufs) {
            VOMBA_LOG_INFO("%s: %12s model buffer size = %8.2f MiB\n", __func__, zarn_backend_buffer_name(buf.get()),
                           zarn_backend_buffer_get_size(buf.get()) / 1024.0 / 1024.0);
        }
    }

    // Ends the load with tensors described and placed but without data, so the mappings and the
    // architecture's final check are skipped.
    if (ml.no_alloc) {
        return true;
    }

    for (auto & [ctx, buf_map] : ctx_buf_maps) {
        // False means that the progress callback asked to stop. It travels up as -2, and the
        // half-loaded model is deleted there.
        if (!ml.load_all_data(ctx, buf_map, use_mlock ? &pimpl->mlock_mmaps : nullptr, params.progress_callback,
                              params.progress_callback_user_data)) {
            return false;
        }
    }

    // Moves the mappings into the model after the data step, which still needs them in the loader.
    // Without this, mapped weights would point at unmapped memory as soon as the loader is
    // destroyed.
    for (auto & mapping : ml.mappings) {
        pimpl->mappings.emplace_back(std::move(mapping));
    }
    ml.mappings.clear();
    // Lets the architecture inspect the weights now that their contents are in place.
    arch_check_loaded();
    return true;
}

// ---------------------------------------------------------------------------------------------
// description

static std::string per_layer_text(uint32_t n_layer_all, const std::function<int32_t(uint32_t)> & f) {
    // Shortens the log for values that do not vary: 32 in each layer prints as "32", while 8, 0, 8
    // prints as "[8, 0, 8]". No layers gives "[]".
    std::vector<int32_t> vals;
    for (uint32_t il = 0; il < n_layer_all; ++il) {
        vals.push_back(f(il));
    }
    if (vals.empty()) {
        return "[]";
    }
    if (std::all_of(vals.begin(), vals.end(), [&](int32_t v) { return v == vals[0]; })) {
        return std::to_string(vals[0]);
    }
    std::string s = "[";
    for (size_t i = 0; i < vals.size(); ++i) {
        s += std::to_string(vals[i]);
        if (i + 1 < vals.size()) {
            s += ", ";
        }
    }
    return s + "]";
}

// Logs what load_hparams settled. For a vocabulary-only load the middle block is skipped, as those
// fields were never read. It runs before load_tensors, so nothing here may depend on tensors.
void vomba_model::print_info() const {
    const std::string rope_scaling_type = vomba_rope_scaling_type_name(hparams.rope_scaling_type_train);
    const vomba_hparams & hp = hparams;
    const uint32_t n = hp.n_layer_all;

    VOMBA_LOG_INFO("%s: arch                  = %s\n", __func__, arch_name().c_str());
    VOMBA_LOG_INFO("%s: vocab_only            = %d\n", __func__, hp.vocab_only);
    VOMBA_LOG_INFO("%s: no_alloc              = %d\n", __func__, hp.no_alloc);

    if (!hp.vocab_only) {
        VOMBA_LOG_INFO("%s: n_ctx_train           = %u\n", __func__, hp.n_ctx_train);
        VOMBA_LOG_INFO("%s: n_embd_inp            = %u\n", __func__, hp.n_embd_inp());
        VOMBA_LOG_INFO("%s: n_embd                = %u\n", __func__, hp.n_embd);
        VOMBA_LOG_INFO("%s: n_embd_out            = %u\n", __func__, hp.n_embd_out());
        VOMBA_LOG_INFO("%s: n_layer               = %u\n", __func__, hp.n_layer());
        VOMBA_LOG_INFO("%s: n_layer_all           = %u\n", __func__, hp.n_layer_all);
        VOMBA_LOG_INFO("%s: n_head                = %s\n", __func__, per_layer_text(n, [&](uint32_t il) { return (int32_t) hp.n_head(il); }).c_str());
        VOMBA_LOG_INFO("%s: n_head_kv             = %s\n", __func__, per_layer_text(n, [&](uint32_t il) { return (int32_t) hp.n_head_kv(il); }).c_str());
        VOMBA_LOG_INFO("%s: n_rot                 = %u\n", __func__, hp.n_rot_raw);
        VOMBA_LOG_INFO("%s: n_swa                 = %u\n", __func__, hp.n_swa);
        VOMBA_LOG_INFO("%s: is_swa_any            = %u\n", __func__, hp.is_swa_any());
        VOMBA_LOG_INFO("%s: n_embd_head_k         = %u\n", __func__, hp.n_embd_head_k_raw);
        VOMBA_LOG_INFO("%s: n_embd_head_v         = %u\n", __func__, hp.n_embd_head_v_raw);
        VOMBA_LOG_INFO("%s: n_gqa                 = %s\n", __func__, per_layer_text(n, [&](uint32_t il) { return (int32_t) hp.n_gqa(il); }).c_str());
        VOMBA_LOG_INFO("%s: n_embd_k_gqa          = %s\n", __func__, per_layer_text(n, [&](uint32_t il) { return (int32_t) hp.n_embd_k_gqa(il); }).c_str());
        VOMBA_LOG_INFO("%s: n_embd_v_gqa          = %s\n", __func__, per_layer_text(n, [&](uint32_t il) { return (int32_t) hp.n_embd_v_gqa(il); }).c_str());
        VOMBA_LOG_INFO("%s: f_norm_eps            = %.1e\n", __func__, (double) hp.f_norm_eps);
        VOMBA_LOG_INFO("%s: f_norm_rms_eps        = %.1e\n", __func__, (double) hp.f_norm_rms_eps);
        VOMBA_LOG_INFO("%s: f_clamp_kqv           = %.1e\n", __func__, (double) hp.f_clamp_kqv);
        VOMBA_LOG_INFO("%s: f_max_alibi_bias      = %.1e\n", __func__, (double) hp.f_max_alibi_bias);
        VOMBA_LOG_INFO("%s: f_logit_scale         = %.1e\n", __func__, (double) hp.f_logit_scale);
        VOMBA_LOG_INFO("%s: f_attn_scale          = %.1e\n", __func__, (double) hp.f_attention_scale);
        VOMBA_LOG_INFO("%s: f_attn_value_scale    = %.4f\n", __func__, (double) hp.f_attn_value_scale);
        VOMBA_LOG_INFO("%s: n_ff                  = %s\n", __func__, per_layer_text(n, [&](uint32_t il) { return (int32_t) hp.n_ff(il); }).c_str());
        VOMBA_LOG_INFO("%s: n_expert              = %u\n", __func__, hp.n_expert);
        VOMBA_LOG_INFO("%s: n_expert_used         = %u\n", __func__, hp.n_expert_used);
        VOMBA_LOG_INFO("%s: n_expert_groups       = %d\n", __func__, (int) hp.n_expert_groups);
        VOMBA_LOG_INFO("%s: n_group_used          = %d\n", __func__, (int) hp.n_group_used);
        VOMBA_LOG_INFO("%s: causal attn           = %d\n", __func__, hp.causal_attn);
        VOMBA_LOG_INFO("%s: pooling type          = %d\n", __func__, hp.pooling_type);
        VOMBA_LOG_INFO("%s: rope type             = %d\n", __func__, hp.rope_type);
        VOMBA_LOG_INFO("%s: rope scaling          = %s\n", __func__, rope_scaling_type.c_str());
        VOMBA_LOG_INFO("%s: freq_base_train       = %.1f\n", __func__, (double) hp.freq_base_train);
        VOMBA_LOG_INFO("%s: freq_scale_train      = %g\n", __func__, (double) hp.freq_scale_train);
        if (hp.swa_type != VOMBA_SWA_TYPE_NONE) {
            VOMBA_LOG_INFO("%s: freq_base_swa         = %.1f\n", __func__, (double) hp.freq_base_swa);
            VOMBA_LOG_INFO("%s: freq_scale_swa        = %g\n", __func__, (double) hp.freq_scale_swa);
            VOMBA_LOG_INFO("%s: n_embd_head_k_swa     = %u\n", __func__, hp.n_embd_head_k_swa);
            VOMBA_LOG_INFO("%s: n_embd_head_v_swa     = %u\n", __func__, hp.n_embd_head_v_swa);
            VOMBA_LOG_INFO("%s: n_rot_swa             = %u\n", __func__, hp.n_rot_swa);
        }
        VOMBA_LOG_INFO("%s: n_ctx_orig_yarn       = %u\n", __func__, hp.n_ctx_orig_yarn);
        VOMBA_LOG_INFO("%s: rope_yarn_log_mul     = %.4f\n", __func__, (double) hp.rope_yarn_log_mul);
        VOMBA_LOG_INFO("%s: rope_finetuned        = %s\n", __func__, hp.rope_finetuned ? "yes" : "unknown");
        // only an architecture that reads a deep-stack mapping leaves an entry at 0 or above
        if (std::any_of(hp.deepstack_mapping_arr.begin(), hp.deepstack_mapping_arr.end(), [](int32_t v) { return v >= 0; })) {
            VOMBA_LOG_INFO("%s: deepstack_mapping_arr = %s\n", __func__,
                           per_layer_text(n, [&](uint32_t il) { return hp.deepstack_mapping_arr[il]; }).c_str());
        }
        if (std::any_of(hp.rope_sections.begin(), hp.rope_sections.end(), [](int32_t v) { return v != 0; })) {
            VOMBA_LOG_INFO("%s: mrope sections        = [%d, %d, %d, %d]\n", __func__, hp.rope_sections[0],
                           hp.rope_sections[1], hp.rope_sections[2], hp.rope_sections[3]);
        }
        if (!classifier_labels.empty()) {
            VOMBA_LOG_INFO("%s: n_cls_out             = %u\n", __func__, hp.n_cls_out);
            size_t i = 0;
            for (const auto & label : classifier_labels) {
                VOMBA_LOG_INFO("%s: cls_label[%2zu]         = %s\n", __func__, i++, label.c_str());
            }
        }
        VOMBA_LOG_INFO("%s: model type            = %s\n", __func__, type_name().c_str());
        // Picks the unit by size, so 7000000000 elements print as "7.00 B" and 350000 as "350.00
        // K". load_stats has to run first, or the count would be zero.
        const uint64_t ne = pimpl->n_elements;
        if (ne < 1000000ull) {
            VOMBA_LOG_INFO("%s: model params          = %.2f K\n", __func__, ne * 1e-3);
        } else if (ne < 1000000000ull) {
            VOMBA_LOG_INFO("%s: model params          = %.2f M\n", __func__, ne * 1e-6);
        } else if (ne < 1000000000000ull) {
            VOMBA_LOG_INFO("%s: model params          = %.2f B\n", __func__, ne * 1e-9);
        } else {
            VOMBA_LOG_INFO("%s: model params          = %.2f T\n", __func__, ne * 1e-12);
        }
        VOMBA_LOG_INFO("%s: general.name          = %s\n", __func__, name.c_str());

        arch_print_info(__func__);
    }

    vocab.print_info();
}

// ---------------------------------------------------------------------------------------------
// factory

vomba_model * vomba_model_create(llm_arch arch, const vomba_model_params & params) {
    // Creates the object for the architecture's class. arch is assigned afterwards, so
    // constructors cannot rely on it. The caller owns the result.
    vomba_model * model = vomba_model_mapping(arch, params);
    model->arch = arch;
    if (params.split_mode == VOMBA_SPLIT_MODE_TENSOR && !llm_arch_supports_sm_tensor(arch)) {
        // Frees the object before throwing, because the caller never receives the pointer.
        delete model;
        throw std::runtime_error(std::string("VOMBA_SPLIT_MODE_TENSOR not implemented for architecture '") + llm_arch_name(arch) + "'");
    }
    return model;
}

vomba_model * vomba_model_create(vomba_model_loader & ml, const vomba_model_params & params) {
    const llm_arch arch = ml.get_arch();
    // Checked here because this overload takes the architecture from the file; the message quotes
    // the name found there.
    if (arch == LLM_ARCH_UNKNOWN) {
        throw std::runtime_error("unknown model architecture: '" + ml.get_arch_name() + "'");
    }
    return vomba_model_create(arch, params);
}

// ---------------------------------------------------------------------------------------------
// public interface

struct vomba_model_params vomba_model_default_params(void) {
    vomba_model_params result = {};
    result.devices                     = nullptr;
    result.tensor_buft_overrides       = nullptr;
    // Negative means all layers plus the output, as n_gpu_layers() resolves it.
    result.n_gpu_layers                = -1;
    result.split_mode                  = VOMBA_SPLIT_MODE_LAYER;
    result.load_mode                   = VOMBA_LOAD_MODE_MMAP;
    result.main_gpu                    = 0;
    result.tensor_split                = nullptr;
    result.progress_callback           = nullptr;
    result.progress_callback_user_data = nullptr;
    result.kv_overrides                = nullptr;
    result.vocab_only                  = false;
    result.check_tensors               = false;
    result.use_extra_bufts             = true;
    result.no_host                     = false;
    result.no_alloc                    = false;
    result.load_mtp                    = false;
    return result;
}

size_t vomba_max_devices(void) {
    // Also the length of the tensor_split array that a caller must supply, since the model
    // constructor copies this many entries.
    return 16;
}

bool vomba_supports_rpc(void) {
    // Has a side effect: if no backend is registered yet, all of them are loaded before the
    // question is answered.
    if (zarn_backend_reg_count() == 0) {
        zarn_backend_load_all();
    }
    return zarn_backend_reg_by_name("RPC") != nullptr;
}

bool vomba_supports_gpu_offload(void) {
    if (zarn_backend_reg_count() == 0) {
        zarn_backend_load_all();
    }
    // An RPC backend counts as well, as it can offer remote devices even when this machine has
    // none.
    return zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_GPU) != nullptr ||
           zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_IGPU) != nullptr || vomba_supports_rpc();
}

void vomba_model_free(struct vomba_model * model) {
    delete model;
}

void vomba_free_model(struct vomba_model * model) {
    vomba_model_free(model);
}

const struct vomba_vocab * vomba_model_get_vocab(const struct vomba_model * model) { return &model->vocab; }

int32_t vomba_model_n_ctx_train(const struct vomba_model * model)   { return (int32_t) model->hparams.n_ctx_train; }
int32_t vomba_model_n_embd(const struct vomba_model * model)        { return (int32_t) model->hparams.n_embd; }
int32_t vomba_model_n_embd_inp(const struct vomba_model * model)    { return (int32_t) model->hparams.n_embd_inp(); }
int32_t vomba_model_n_embd_out(const struct vomba_model * model)    { return (int32_t) model->hparams.n_embd_out(); }
int32_t vomba_model_n_layer(const struct vomba_model * model)       { return (int32_t) model->hparams.n_layer(); }
int32_t vomba_model_n_layer_nextn(const struct vomba_model * model) { return (int32_t) model->hparams.n_layer_nextn; }
// Head counts can vary by layer; this and the next function report those of layer 0.
int32_t vomba_model_n_head(const struct vomba_model * model)        { return (int32_t) model->hparams.n_head(0); }
int32_t vomba_model_n_head_kv(const struct vomba_model * model)     { return (int32_t) model->hparams.n_head_kv(0); }
int32_t vomba_model_n_swa(const struct vomba_model * model) {
    // Reports no window for this architecture, although its hparams may hold one for its
    // compressed memory.
    return model->arch == LLM_ARCH_DEEPSEEK4 ? 0 : (int32_t) model->hparams.n_swa;
}
uint32_t vomba_model_n_cls_out(const struct vomba_model * model) { return model->hparams.n_cls_out; }
uint32_t vomba_model_n_expert(const struct vomba_model * model)  { return model->hparams.n_expert; }

int32_t vomba_n_ctx_train(const struct vomba_model * model) { return vomba_model_n_ctx_train(model); }
int32_t vomba_n_embd(const struct vomba_model * model)      { return vomba_model_n_embd(model); }
int32_t vomba_n_layer(const struct vomba_model * model)     { return vomba_model_n_layer(model); }
int32_t vomba_n_head(const struct vomba_model * model)      { return vomba_model_n_head(model); }

const char * vomba_model_cls_label(const struct vomba_model * model, uint32_t i) {
    // The text belongs to the model and is valid as long as the model is. An index past the labels
    // gives null.
    return i < model->classifier_labels.size() ? model->classifier_labels[i].c_str() : nullptr;
}

float vomba_model_rope_freq_scale_train(const struct vomba_model * model) { return model->hparams.freq_scale_train; }

int32_t vomba_model_rope_type(const struct vomba_model * model) {
    return model->arch_rope_type();
}

static int32_t write_meta_text(const std::string & text, char * buf, size_t buf_size) {
    // Returns the full length of the text, not what was written, so a result of buf_size or more
    // means it was cut. "vomba" into 4 bytes stores "vom" with its terminator and returns 5. A
    // size of zero writes nothing and just measures.
    return snprintf(buf, buf_size, "%s", text.c_str());
}

static int32_t write_absent(char * buf, size_t buf_size) {
    // Leaves an empty string, so a caller that ignores the -1 still reads a terminated buffer.
    // With size zero the buffer must not be touched.
    if (buf_size > 0) {
        buf[0] = '\0';
    }
    return -1;
}

int32_t vomba_model_meta_val_str(const struct vomba_model * model, const char * key, char * buf, size_t buf_size) {
    const auto it = model->meta_kv.find(key);
    if (it == model->meta_kv.end()) {
        return write_absent(buf, buf_size);
    }
    return write_meta_text(it->second, buf, buf_size);
}

int32_t vomba_model_meta_count(const struct vomba_model * model) {
    return (int32_t) model->meta_kv.size();
}

int32_t vomba_model_meta_key_by_index(const struct vomba_model * model, int32_t i, char * buf, size_t buf_size) {
    if (i < 0 || i >= (int32_t) model->meta_kv.size()) {
        return write_absent(buf, buf_size);
    }
    auto it = model->meta_kv.begin();
    // Key and value lookups by index walk the same container from its start, so the same i gives
    // matching halves of one entry. Each call costs time in proportion to i, and the range test
    // above keeps the walk inside the container.
    std::advance(it, i);
    return write_meta_text(it->first, buf, buf_size);
}

int32_t vomba_model_meta_val_str_by_index(const struct vomba_model * model, int32_t i, char * buf, size_t buf_size) {
    if (i < 0 || i >= (int32_t) model->meta_kv.size()) {
        return write_absent(buf, buf_size);
    }
    auto it = model->meta_kv.begin();
    std::advance(it, i);
    return write_meta_text(it->second, buf, buf_size);
}

const char * vomba_model_meta_key_str(int32_t i) {
    static const char * const k_keys[] = {
        "general.sampling.sequence", "general.sampling.top_k", "general.sampling.top_p", "general.sampling.min_p",
        "general.sampling.xtc_probability", "general.sampling.xtc_threshold", "general.sampling.temp",
        "general.sampling.penalty_last_n", "general.sampling.penalty_repeat", "general.sampling.mirostat",
        "general.sampling.mirostat_tau", "general.sampling.mirostat_eta",
    };
    // The bound repeats the number of entries in k_keys, so a new key needs this number raised as
    // well. Anything outside the range gives null, which lets a caller count up until it ends.
    return i >= 0 && i < 12 ? k_keys[i] : nullptr;
}

int32_t vomba_model_desc(const struct vomba_model * model, char * buf, size_t buf_size) {
    return write_meta_text(model->desc(), buf, buf_size);
}

uint64_t vomba_model_size(const struct vomba_model * model)     { return model->size(); }
uint64_t vomba_model_n_params(const struct vomba_model * model) { return model->n_elements(); }
enum vomba_ftype vomba_model_ftype(const struct vomba_model * model) { return model->ftype(); }

const char * vomba_model_chat_template(const struct vomba_model * model, const char * name) {
    // Builds the metadata key for the named template, a null name standing for the default one.
    // The returned text is owned by the model's metadata.
    const std::string key = LLM_KV(model->arch, name)(LLM_KV_TOKENIZER_CHAT_TEMPLATE);
    const auto it = model->meta_kv.find(key);
    if (it != model->meta_kv.end()) {
        return it->second.c_str();
    }
    // models of this shape carry no template of their own but the built-in one fits them
    if (name == nullptr && model->vocab.get_pre_type() == VOMBA_VOCAB_PRE_TYPE_TEKKEN && model->layers.size() == 40) {
        // Returns the name of a built-in template, not template text. The layer count is part of
        // the test, so this never applies to a vocabulary-only load, where layers is empty.
        return "mistral-v7-tekken";
    }
    return nullptr;
}

bool vomba_model_has_encoder(const struct vomba_model * model) {
    return model->arch_has_encoder();
}

bool vomba_model_has_decoder(const struct vomba_model * model) {
    return model->arch_has_decoder();
}

vomba_token vomba_model_decoder_start_token(const struct vomba_model * model) { return model->hparams.dec_start_token_id; }
bool vomba_model_is_recurrent(const struct vomba_model * model) { return llm_arch_is_recurrent(model->arch); }
bool vomba_model_is_hybrid(const struct vomba_model * model)    { return llm_arch_is_hybrid(model->arch); }
bool vomba_model_is_diffusion(const struct vomba_model * model) { return llm_arch_is_diffusion(model->arch); }

size_t vomba_model_n_devices(const struct vomba_model * model) { return model->devices.size(); }

zarn_backend_dev_t vomba_model_get_device(const struct vomba_model * model, int i) {
    if (i < 0 || (size_t) i >= model->devices.size()) {
        return nullptr;
    }
    // In tensor split mode the list holds just the one meta device, not the devices behind it.
    return model->devices[(size_t) i].dev;
}

const int32_t * vomba_model_target_layer_ids(const struct vomba_model * model) {
    // Null instead of a pointer to nothing, so callers can test the pointer alone. The count comes
    // from the next function.
    return model->target_layer_ids.empty() ? nullptr : model->target_layer_ids.data();
}

size_t vomba_model_target_layer_ids_n(const struct vomba_model * model) {
    return model->target_layer_ids.size();
}

bool vomba_model_has_nextn_state(const struct vomba_model * model) {
    return model->arch_has_nextn_state();
}

// ---------------------------------------------------------------------------------------------
// the load entries

static bool default_progress(float progress, void * user_data) {
    // user_data is the counter in vomba_model_load_from_file_impl. The first pass sets it to the
    // current percentage, so a jump from 10 to 50 prints one dot, not forty. Reaching 100 ends the
    // line.
    unsigned * cur_percentage_p = (unsigned *) user_data;
    const unsigned percentage = (unsigned) (100 * progress);
    while (percentage > *cur_percentage_p) {
        *cur_percentage_p = percentage;
        VOMBA_LOG_CONT(".");
        if (percentage >= 100) {
            VOMBA_LOG_CONT("\n");
        }
    }
    // True means carry on, so the default callback never cancels a load.
    return true;
}

// The meta device's view of the model's split states (the same record, the framework's types).
static zarn_backend_meta_split_state meta_split_state(const struct zarn_tensor * tensor, void * user_data) {
    const vomba_split_state s = vomba_meta_device_get_split_state(tensor, user_data);
    zarn_backend_meta_split_state out;
    memset(&out, 0, sizeof(out));
    out.axis = (zarn_backend_meta_split_axis) s.axis;
    // Guards the memcpy and the loop below: if either record changes the size of these arrays, the
    // build fails instead of copying the wrong amount.
    static_assert(sizeof(out.ne) == sizeof(s.ne) && sizeof(out.nr) == sizeof(s.nr), "split state layouts differ");
    memcpy(out.ne, s.ne, sizeof(out.ne));
    for (int i = 0; i < 16; ++i) {
        // Converted one by one because the repeat counts are signed in one record and unsigned in
        // the other.
        out.nr[i] = (uint32_t) s.nr[i];
    }
    out.n_segments = (uint32_t) s.n_segments;
    return out;
}

// Every weight and cache spread over the given devices by one meta device, the model's only device.
static bool prepare_meta_device(vomba_model & model, std::vector<zarn_backend_dev_t> devs) {
    if (devs.empty()) {
        VOMBA_LOG_ERROR("%s: VOMBA_SPLIT_MODE_TENSOR needs >= 1 devices\n", "vomba_prepare_model_devices");
        return false;
    }
    if (devs.size() > ZARN_BACKEND_META_MAX_DEVICES) {
        VOMBA_LOG_ERROR("%s: VOMBA_SPLIT_MODE_TENSOR takes at most %d devices, %zu given\n", "vomba_prepare_model_devices",
                        ZARN_BACKEND_META_MAX_DEVICES, devs.size());
        return false;
    }
    // The meta device keeps the address of split_record, which is a member of the model, so the
    // model must stay at the same address while the device is in use. Both fields are set first
    // because the callback reads them.
    model.split_record.n_devices = devs.size();
    model.split_record.model     = &model;
    zarn_backend_dev_t meta = zarn_backend_meta_device(devs.data(), devs.size(), meta_split_state, &model.split_record);
    // From here on the model sees a single device. Placement in load_tensors then treats it as one
    // target, and the division over real devices happens tensor by tensor in the split states.
    model.devices.clear();
    model.devices.push_back({ 0, meta, true });
    return true;
}

static bool prepare_devices(vomba_model & model, const vomba_model_params & params) {
    // params is the caller's struct here, which still has its device list; the model's own copy
    // had that pointer cleared in the constructor. A list ends with a null entry.
    if (params.split_mode == VOMBA_SPLIT_MODE_TENSOR) {
        std::vector<zarn_backend_dev_t> devs;
        if (params.devices != nullptr) {
            for (zarn_backend_dev_t * dev = params.devices; *dev != nullptr; ++dev) {
                devs.push_back(*dev);
            }
            if (!devs.empty()) {
                VOMBA_LOG_INFO("%s: creating a Meta device with %zu devices\n", "vomba_prepare_model_devices", devs.size());
                for (size_t i = 0; i < devs.size(); ++i) {
                    VOMBA_LOG_INFO("%s: - device %zu: %s\n", "vomba_prepare_model_devices", i, zarn_backend_dev_name(devs[i]));
                }
            }
        } else {
            for (size_t i = 0; i < zarn_backend_dev_count(); ++i) {
                zarn_backend_dev_t dev = zarn_backend_dev_get(i);
                // Devices that work in ordinary CPU memory are left out, because spreading weights
                // over them would gain nothing.
                if (zarn_backend_dev_buffer_type(dev) == zarn_backend_cpu_buffer_type()) {
                    VOMBA_LOG_INFO("%s: skipping %s (%s) for tensor parallelism\n", "vomba_prepare_model_devices",
                                   zarn_backend_dev_name(dev), zarn_backend_dev_description(dev));
                    continue;
                }
                devs.push_back(dev);
            }
            if (!devs.empty()) {
                VOMBA_LOG_INFO("%s: creating a Meta device for tensor parallelism from %zu devices:\n",
                               "vomba_prepare_model_devices", devs.size());
                for (size_t i = 0; i < devs.size(); ++i) {
                    VOMBA_LOG_INFO("%s: - device %zu: %s (%s)\n", "vomba_prepare_model_devices", i,
                                   zarn_backend_dev_name(devs[i]), zarn_backend_dev_description(devs[i]));
                }
            }
        }
        if (!prepare_meta_device(model, devs)) {
            return false;
        }
    } else if (params.devices != nullptr) {
        for (zarn_backend_dev_t * dev = params.devices; *dev != nullptr; ++dev) {
            model.devices.push_back({ 0, *dev });
        }
    } else {
        std::vector<zarn_backend_dev_t> rpc_servers;
        std::vector<zarn_backend_dev_t> gpus;
        zarn_backend_dev_t igpu = nullptr;
        for (size_t i = 0; i < zarn_backend_dev_count(); ++i) {
            zarn_backend_dev_t dev = zarn_backend_dev_get(i);
            switch (zarn_backend_dev_type(dev)) {
                case ZARN_BACKEND_DEVICE_TYPE_GPU: {
                    zarn_backend_reg_t reg = zarn_backend_dev_backend_reg(dev);
                    // Remote devices are collected apart so that they can be listed before the
                    // local ones; the break leaves the switch and skips the duplicate test.
                    if (strcmp(zarn_backend_reg_name(reg), "RPC") == 0) {
                        rpc_servers.push_back(dev);
                        break;
                    }
                    zarn_backend_dev_props props;
                    zarn_backend_dev_get_props(dev, &props);
                    bool skip = false;
                    for (zarn_backend_dev_t other : gpus) {
                        zarn_backend_dev_props oprops;
                        zarn_backend_dev_get_props(other, &oprops);
                        // The same hardware can be offered by two backends. Matching ids reveal
                        // it, and the one listed first is kept. A device without an id is never
                        // taken for a duplicate.
                        if (props.id != nullptr && oprops.id != nullptr &&
                            strcmp(props.id, oprops.id) == 0) {
                            VOMBA_LOG_INFO("%s: skipping device %s (%s) with id %s - already using device %s (%s) with the same id\n",
                                           "vomba_prepare_model_devices", zarn_backend_dev_name(dev),
                                           zarn_backend_dev_description(dev), props.id,
                                           zarn_backend_dev_name(other), zarn_backend_dev_description(other));
                            skip = true;
                            break;
                        }
                    }
                    if (!skip) {
                        gpus.push_back(dev);
                    }
                } break;
                case ZARN_BACKEND_DEVICE_TYPE_IGPU:
                    // Only the first integrated device is remembered, and it is used further down
                    // only when no local discrete device was found. Remote devices do not count
                    // for that test, so a remote one and an integrated one can be used together.
                    if (igpu == nullptr) {
                        igpu = dev;
                    }
                    break;
                default:
                    break;
            }
        }
        for (auto * d : rpc_servers) {
            model.devices.push_back({ 0, d });
        }
        for (auto * d : gpus) {
            model.devices.push_back({ 0, d });
        }
        if (gpus.empty() && igpu != nullptr) {
            model.devices.push_back({ 0, igpu });
        }
    }

    if (params.split_mode == VOMBA_SPLIT_MODE_NONE && !model.devices.empty()) {
        // A negative main_gpu drops the devices, which leaves the CPU for all layers. Otherwise it
        // is an index into the list just built, where automatic detection puts remote devices
        // first: with three devices, 1 keeps only the second.
        if (params.main_gpu < 0) {
            model.devices.clear();
        } else if ((size_t) params.main_gpu >= model.devices.size()) {
            VOMBA_LOG_ERROR("%s: invalid value for main_gpu: %d (available devices: %zu)\n", "vomba_prepare_model_devices",
                            params.main_gpu, model.devices.size());
            return false;
        } else {
            // Copied by value, because clear() destroys the element it came from.
            const vomba_device main = model.devices[(size_t) params.main_gpu];
            model.devices.clear();
            model.devices.push_back(main);
        }
    }

    for (const auto & d : model.devices) {
        zarn_backend_dev_props props;
        zarn_backend_dev_get_props(d.dev, &props);
        VOMBA_LOG_INFO("%s: using device %s (%s) (%s) - %zu MiB free\n", "vomba_prepare_model_devices",
                       zarn_backend_dev_name(d.dev), zarn_backend_dev_description(d.dev),
                       props.id ? props.id : "unknown id", props.memory_free / 1024 / 1024);
    }
    return true;
}

// 0 on success, -1 on error, -2 when cancelled
static int load_model_steps(vomba_model_loader & ml, vomba_model & model, const vomba_model_params & params) {
    model.t_start_us = zarn_time_us();
    model.t_load_us  = 0;
    model.hparams.vocab_only = params.vocab_only;
    model.hparams.no_alloc   = params.no_alloc;

    struct load_timer {
        vomba_model & model;
        // Runs on each way out of this function, exceptions and cancellation included, so the load
        // time is recorded in all cases.
        ~load_timer() { model.t_load_us += zarn_time_us() - model.t_start_us; }
    } timer { model };

    try {
        model.load_hparams(ml);
    } catch (const std::exception & err) {
        throw std::runtime_error("error loading model hyperparameters: " + std::string(err.what()));
    }
    try {
        model.load_vocab(ml);
    } catch (const std::exception & err) {
        throw std::runtime_error("error loading model vocabulary: " + std::string(err.what()));
    }
    // Called before print_info, which logs the element count.
    model.load_stats(ml);
    model.print_info();

    if (params.vocab_only) {
        VOMBA_LOG_INFO("%s: vocab only - skipping tensors\n", "vomba_model_load");
        return 0;
    }
    if (!model.load_tensors(ml)) {
        return -2;
    }
    return 0;
}

static struct vomba_model * vomba_model_load_from_file_impl(struct vorf_context * metadata,
                                                            vomba_set_tensor_data_t set_tensor_data,
                                                            void * set_tensor_data_ud, const std::string & path_model,
                                                            std::vector<std::string> & splits, FILE * file,
                                                            struct vomba_model_params params) {
    // Each term is 0 or 1, so the sum counts the sources given. Split files count through
    // path_model, which then holds the first of them.
    const int n_sources = (metadata != nullptr) + (!path_model.empty()) + (file != nullptr);
    if (n_sources != 1) {
        VOMBA_LOG_ERROR("%s: exactly one out metadata, path_model, and file must be defined\n", __func__);
        return nullptr;
    }

    // enum fields arrive as plain integers from callers: a value outside the enum selects no code path
    const int split_mode = vomba_enum_value(params.split_mode);
    if (split_mode < VOMBA_SPLIT_MODE_NONE || split_mode > VOMBA_SPLIT_MODE_TENSOR) {
        VOMBA_LOG_ERROR("%s: invalid split_mode = %d, expected %d to %d\n", __func__, split_mode,
                        VOMBA_SPLIT_MODE_NONE, VOMBA_SPLIT_MODE_TENSOR);
        return nullptr;
    }
    const int load_mode = vomba_enum_value(params.load_mode);
    if (load_mode < VOMBA_LOAD_MODE_NONE || load_mode > VOMBA_LOAD_MODE_DIO) {
        VOMBA_LOG_ERROR("%s: invalid load_mode = %d, expected %d to %d\n", __func__, load_mode,
                        VOMBA_LOAD_MODE_NONE, VOMBA_LOAD_MODE_DIO);
        return nullptr;
    }
    // Checks the tag of each override before the loader sees it. The list ends with an entry whose
    // key is empty.
    for (const vomba_model_kv_override * p = params.kv_overrides; p != nullptr && p->key[0] != 0; p++) {
        const int tag = vomba_enum_value(p->tag);
        if (tag < VOMBA_KV_OVERRIDE_TYPE_INT || tag > VOMBA_KV_OVERRIDE_TYPE_STR) {
            VOMBA_LOG_ERROR("%s: invalid type tag %d of the metadata override '%.128s', expected %d to %d\n", __func__,
                            tag, p->key, VOMBA_KV_OVERRIDE_TYPE_INT, VOMBA_KV_OVERRIDE_TYPE_STR);
            return nullptr;
        }
    }

    zarn_time_init();

    // A vocabulary-only load needs no device and may go ahead without backends.
    if (!params.vocab_only && zarn_backend_reg_count() == 0) {
        VOMBA_LOG_ERROR("%s: no backends are loaded. hint: use zarn_backend_load() or zarn_backend_load_all() to load a backend before calling this function\n", __func__);
        return nullptr;
    }

    // Lives as long as this call, which covers the whole load, so its address can serve as the
    // default callback's user data.
    unsigned cur_percentage = 0;
    if (params.progress_callback == nullptr) {
        params.progress_callback_user_data = &cur_percentage;
        params.progress_callback = default_progress;
    }

    // Declared outside the try block so that the failure path can delete a model created before an
    // exception. If creation itself failed it is still null, and deleting null does nothing.
    vomba_model * model = nullptr;
    int status = -1;
    std::string herdo_family; // a translated foreign file: its failures name the family
    try {
        vomba_model_loader ml(metadata, set_tensor_data, set_tensor_data_ud, path_model, splits, file, params.load_mode,
                              params.check_tensors, params.no_alloc, params.load_mtp, params.kv_overrides,
                              params.tensor_buft_overrides);
        // Read before the model is created, so that a later failure can already name the family of
        // the file.
        herdo_family = vomba_herdo_compat::applied_family(&ml);
        ml.print_info();

        // Devices are settled after the model exists, because in tensor split mode the meta device
        // needs the address of the model's split record.
        model = vomba_model_create(ml, params);

        if (!prepare_devices(*model, params)) {
            VOMBA_LOG_ERROR("%s: failed to load model\n", __func__);
            delete model;
            return nullptr;
        }
        if (dynamic_cast<vomba_model_base *>(model) == nullptr) {
            ZARN_ABORT("fatal error: model does not implement vomba_model_base");
        }
        status = load_model_steps(ml, *model, params);
    } catch (const std::exception & err) {
        // Adds the family to the message unless the text already begins with those 12 characters,
        // which avoids a doubled prefix.
        if (!herdo_family.empty() && std::strncmp(err.what(), "herdo-format", 12) != 0) {
            VOMBA_LOG_ERROR("%s: error loading model: herdo-format %s file could not be mapped: %s\n", "vomba_model_load",
                            herdo_family.c_str(), err.what());
        } else {
            VOMBA_LOG_ERROR("%s: error loading model: %s\n", "vomba_model_load", err.what());
        }
        status = -1;
    }

    if (status < 0) {
        // A cancelled load is logged as information and other failures as errors, but the caller
        // gets null in both cases.
        if (status == -2) {
            VOMBA_LOG_INFO("%s: cancelled model load\n", __func__);
        } else {
            VOMBA_LOG_ERROR("%s: failed to load model\n", __func__);
        }
        delete model;
        return nullptr;
    }
    return model;
}

struct vomba_model * vomba_model_load_from_file(const char * path_model, struct vomba_model_params params) {
    std::vector<std::string> splits = {};
    // A null path becomes an empty string, which the source count then reports as an error instead
    // of crashing in the string constructor.
    return vomba_model_load_from_file_impl(nullptr, nullptr, nullptr, path_model != nullptr ? path_model : "", splits,
                                           nullptr, params);
}

struct vomba_model * vomba_load_model_from_file(const char * path_model, struct vomba_model_params params) {
    return vomba_model_load_from_file(path_model, params);
}

struct vomba_model * vomba_model_load_from_splits(const char ** paths, size_t n_paths, struct vomba_model_params params) {
    if (n_paths == 0) {
        VOMBA_LOG_ERROR("%s: list of splits is empty\n", __func__);
        return nullptr;
    }
    std::vector<std::string> splits;
    for (size_t i = 0; i < n_paths; ++i) {
        splits.emplace_back(paths[i]);
    }
    // The first path stands for the model, and the full list tells the loader where the other
    // parts are. The order given by the caller is kept.
    return vomba_model_load_from_file_impl(nullptr, nullptr, nullptr, splits.front(), splits, nullptr, params);
}

struct vomba_model * vomba_model_load_from_file_ptr(FILE * file, struct vomba_model_params params) {
    if (file == nullptr) {
        VOMBA_LOG_ERROR("%s: file is NULL\n", __func__);
        return nullptr;
    }
    std::vector<std::string> splits = {};
    return vomba_model_load_from_file_impl(nullptr, nullptr, nullptr, "", splits, file, params);
}

struct vomba_model * vomba_model_init_from_user(struct vorf_context * metadata,
                                                void (*set_tensor_data)(struct zarn_tensor *, void *),
                                                void * set_tensor_data_ud, struct vomba_model_params params) {
    ZARN_ASSERT(metadata != nullptr);
    std::vector<std::string> splits = {};
    // The data comes through the callback and there is no file to map, so the caller's load mode
    // is overridden. Extra buffer types are switched off too.
    params.load_mode       = VOMBA_LOAD_MODE_NONE;
    params.use_extra_bufts = false;
    return vomba_model_load_from_file_impl(metadata, set_tensor_data, set_tensor_data_ud, "", splits, nullptr, params);
}

// ---------------------------------------------------------------------------------------------
// tensor split states

namespace {

// Groups tensor names that are cut by the same rule. The split-state function chooses segment
// sizes and step sizes by these values, while the axis comes from the pattern.
enum split_item {
    SPLIT_ITEM_NONE = 0,
    SPLIT_ITEM_ATTN_QKV_PROJ = 1,   // attn_q / attn_k / attn_v weight
    SPLIT_ITEM_ATTN_QKV_BIAS,       // their biases
    SPLIT_ITEM_ATTN_QKV_FUSED,      // attn_qkv weight
    SPLIT_ITEM_ATTN_QKV_FUSED_BIAS, // attn_qkv bias
    SPLIT_ITEM_ATTN_QK_NORM,
    SPLIT_ITEM_KV_CACHE_OR_SINKS,
    SPLIT_ITEM_ATTN_OUT,
    SPLIT_ITEM_ATTN_OUT_BIAS,
    SPLIT_ITEM_ATTN_GATE,
    SPLIT_ITEM_SSM_DT_A,
    SPLIT_ITEM_SSM_ALPHA_BETA,
    SPLIT_ITEM_SSM_CACHE,
    SPLIT_ITEM_SSM_CONV,
    SPLIT_ITEM_SSM_OUT,
    SPLIT_ITEM_FFN_UP_GATE,
    SPLIT_ITEM_FFN_UP_GATE_BIAS,
    SPLIT_ITEM_FFN_GATE_UP_FUSED,
    SPLIT_ITEM_FFN_DOWN,
    SPLIT_ITEM_FFN_DOWN_BIAS,
    SPLIT_ITEM_FFN_DOWN_EXPS_BIAS,
    SPLIT_ITEM_OUTPUT,
    SPLIT_ITEM_OUTPUT_BIAS,
};

// One rule of the table: a name pattern, its group and its usual axis, plus the tensor whose block
// size sets the step. Related tensors share a reference, so their cuts line up even when their own
// types differ.
struct split_pattern {
    std::regex  re;
    split_item  item;
    vomba_split_axis axis;
    const char * suffix;   // reference tensor; null: the tensor itself
    const char * fallback; // null: none
};

const std::vector<split_pattern> & split_patterns() {
    // Built on first use and kept, since compiling these expressions for each tensor would be
    // slow. Initialising a local static is thread-safe.
    static const std::vector<split_pattern> patterns = [] {
        // Suffixes of reference tensors. They are appended to a prefix such as "blk.12." to find
        // the tensor in the same layer.
        const char * ao = "attn_output.weight";
        const char * so = "ssm_out.weight";
        const char * fd = "ffn_down.weight";
        const char * fde = "ffn_down_exps.weight";
        std::vector<split_pattern> p;
        auto add = [&](const char * re, split_item item, vomba_split_axis axis, const char * suffix, const char * fallback) {
            p.push_back({ std::regex(re), item, axis, suffix, fallback });
        };
        add(R"(blk\.\d*\.attn_q.weight)",          SPLIT_ITEM_ATTN_QKV_PROJ, VOMBA_SPLIT_AXIS_1, ao, so);
        add(R"(blk\.\d*\.attn_(k|v).weight)",      SPLIT_ITEM_ATTN_QKV_PROJ, VOMBA_SPLIT_AXIS_1, ao, so);
        add(R"(blk\.\d*\.attn_q\.bias)",           SPLIT_ITEM_ATTN_QKV_BIAS, VOMBA_SPLIT_AXIS_0, ao, so);
        add(R"(blk\.\d*\.attn_(k|v)\.bias)",       SPLIT_ITEM_ATTN_QKV_BIAS, VOMBA_SPLIT_AXIS_0, ao, so);
        add(R"(blk\.\d*\.attn_qkv.weight)",        SPLIT_ITEM_ATTN_QKV_FUSED, VOMBA_SPLIT_AXIS_1, ao, so);
        add(R"(blk\.\d*\.attn_qkv.bias)",          SPLIT_ITEM_ATTN_QKV_FUSED_BIAS, VOMBA_SPLIT_AXIS_0, ao, so);
        add(R"(blk\.\d*\.attn_(q|k)_norm\.weight)", SPLIT_ITEM_ATTN_QK_NORM, VOMBA_SPLIT_AXIS_1, ao, nullptr);
        add(R"(cache_(k|v)_l\d*)",                 SPLIT_ITEM_KV_CACHE_OR_SINKS, VOMBA_SPLIT_AXIS_0, ao, nullptr);
        add(R"(blk\.\d*\.attn_sinks.weight)",      SPLIT_ITEM_KV_CACHE_OR_SINKS, VOMBA_SPLIT_AXIS_0, ao, nullptr);
        add(R"(blk\.\d*\.attn_output.weight)",     SPLIT_ITEM_ATTN_OUT, VOMBA_SPLIT_AXIS_0, nullptr, nullptr);
        add(R"(blk\.\d*\.attn_output.bias)",       SPLIT_ITEM_ATTN_OUT_BIAS, VOMBA_SPLIT_AXIS_MIRRORED, nullptr, nullptr);
        add(R"(blk\.\d*\.attn_gate.weight)",       SPLIT_ITEM_ATTN_GATE, VOMBA_SPLIT_AXIS_1, ao, so);
        add(R"(blk\.\d*\.ssm_dt.bias)",            SPLIT_ITEM_SSM_DT_A, VOMBA_SPLIT_AXIS_0, so, nullptr);
        add(R"(blk\.\d*\.ssm_a)",                  SPLIT_ITEM_SSM_DT_A, VOMBA_SPLIT_AXIS_0, so, nullptr);
        add(R"(blk\.\d*\.ssm_alpha.weight)",       SPLIT_ITEM_SSM_ALPHA_BETA, VOMBA_SPLIT_AXIS_1, so, nullptr);
        add(R"(blk\.\d*\.ssm_beta.weight)",        SPLIT_ITEM_SSM_ALPHA_BETA, VOMBA_SPLIT_AXIS_1, so, nullptr);
        add(R"(blk\.\d*\.ssm_ba.weight)",          SPLIT_ITEM_SSM_ALPHA_BETA, VOMBA_SPLIT_AXIS_1, so, nullptr);
        add(R"(cache_r_l\d*)",                     SPLIT_ITEM_SSM_CACHE, VOMBA_SPLIT_AXIS_0, so, nullptr);
        add(R"(cache_s_l\d*)",                     SPLIT_ITEM_SSM_CACHE, VOMBA_SPLIT_AXIS_0, so, nullptr);
        add(R"(blk\.\d*\.ssm_conv1d.weight)",      SPLIT_ITEM_SSM_CONV, VOMBA_SPLIT_AXIS_1, so, nullptr);
        add(R"(blk\.\d*\.ssm_out.weight)",         SPLIT_ITEM_SSM_OUT, VOMBA_SPLIT_AXIS_0, nullptr, nullptr);
        add(R"(blk\.\d*\.ffn_up(_exps)?.weight)",  SPLIT_ITEM_FFN_UP_GATE, VOMBA_SPLIT_AXIS_1, fd, fde);
        add(R"(blk\.\d*\.ffn_gate(_exps)?.weight)", SPLIT_ITEM_FFN_UP_GATE, VOMBA_SPLIT_AXIS_1, fd, fde);
        add(R"(blk\.\d*\.ffn_up(_exps)?.bias)",    SPLIT_ITEM_FFN_UP_GATE_BIAS, VOMBA_SPLIT_AXIS_0, fd, fde);
        add(R"(blk\.\d*\.ffn_gate(_exps)?.bias)",  SPLIT_ITEM_FFN_UP_GATE_BIAS, VOMBA_SPLIT_AXIS_0, fd, fde);
        add(R"(blk\.\d*\.ffn_gate_up(_exps)?.weight)", SPLIT_ITEM_FFN_GATE_UP_FUSED, VOMBA_SPLIT_AXIS_1, fd, fde);
        add(R"(blk\.\d*\.ffn_down(_exps)?.weight)", SPLIT_ITEM_FFN_DOWN, VOMBA_SPLIT_AXIS_0, fd, fde);
        add(R"(blk\.\d*\.ffn_down.bias)",          SPLIT_ITEM_FFN_DOWN_BIAS, VOMBA_SPLIT_AXIS_MIRRORED, nullptr, nullptr);
        add(R"(blk\.\d*\.ffn_down_exps.bias)",     SPLIT_ITEM_FFN_DOWN_EXPS_BIAS, VOMBA_SPLIT_AXIS_PARTIAL, nullptr, nullptr);
        add(R"(output\.weight)",                   SPLIT_ITEM_OUTPUT, VOMBA_SPLIT_AXIS_1, nullptr, nullptr);
        add(R"(output\.bias)",                     SPLIT_ITEM_OUTPUT_BIAS, VOMBA_SPLIT_AXIS_0, nullptr, nullptr);
        return p;
    }();
    return patterns;
}

int64_t lcm64(int64_t a, int64_t b) {
    // Zero stands for an unknown size and is passed on. The final loop reads a step of zero as do
    // not cut, so it never divides by it.
    if (a == 0 || b == 0) {
        return 0;
    }
    return std::lcm(a, b);
}

bool contains(const std::string & s, const char * part) {
    return s.find(part) != std::string::npos;
}

} // namespace

// Decides how one tensor is spread over n devices. The name picks a rule, the rule gives an axis,
// the axis length is broken into segments, and each segment is cut at multiples of its step in
// proportion to the device weights. Sizes go to ne[s * n + device] for segment s, and nr[s] says
// how often that segment repeats. A name without a rule is mirrored, so each device holds a full
// copy.
vomba_split_state vomba_meta_device_get_split_state(const struct zarn_tensor * tensor, void * user_data) {
    const auto * record = (const decltype(vomba_model::split_record) *) user_data;
    const vomba_model & model = *record->model;
    const vomba_hparams & hp = model.hparams;
    const int64_t n = (int64_t) record->n_devices;
    const std::string name = zarn_get_name(tensor);

    vomba_split_state ret;
    memset(&ret, 0, sizeof(ret));
    ret.axis = VOMBA_SPLIT_AXIS_MIRRORED;
    ret.nr[0] = 1;
    ret.n_segments = 1;

    const split_pattern * pat = nullptr;
    for (const auto & p : split_patterns()) {
        // regex_match needs the whole name to fit, and the first rule that fits wins. So
        // "blk.0.ffn_gate_up.weight" is not caught by the ffn_gate rule listed before it, and a
        // shared-expert weight finds no rule and is mirrored.
        if (std::regex_match(name, p.re)) {
            pat = &p;
            break;
        }
    }
    if (pat == nullptr) {
        return ret;
    }
    vomba_split_axis axis = pat->axis;
    // A norm with a single row has no heads to divide, so each device keeps a copy.
    if (pat->item == SPLIT_ITEM_ATTN_QK_NORM && tensor->ne[1] == 1) {
        axis = VOMBA_SPLIT_AXIS_MIRRORED;
    }
    if (pat->item == SPLIT_ITEM_OUTPUT_BIAS) {
        const zarn_tensor * output_weight = model.get_tensor("output.weight");
        ZARN_ASSERT(output_weight != nullptr);
    }

    // layer, prefix, reference tensor and rotation
    int il = 0;
    std::string prefix;
    bool is_layer = false;
    if (name.rfind("blk.", 0) == 0) {
        // For "blk.12.attn_q.weight" the search from position 4 finds the dot at 6, which gives
        // layer 12 and the prefix "blk.12.".
        const size_t length_prefix = name.find('.', 4);
        ZARN_ASSERT(length_prefix != std::string::npos);
        il = std::stoi(name.substr(4, length_prefix - 4));
        prefix = name.substr(0, length_prefix + 1);
        is_layer = true;
    } else if (name.rfind("cache_", 0) == 0) {
        // For "cache_k_l7" the marker is at position 7, so the layer is 7. Its prefix becomes
        // "blk.7.", which lets a cache follow the reference tensor of the layer it serves.
        const size_t layer_index_start = name.find("_l", 6);
        ZARN_ASSERT(layer_index_start != std::string::npos);
        il = std::stoi(name.substr(layer_index_start + 2));
        prefix = "blk." + std::to_string(il) + ".";
        is_layer = true;
    }

    const zarn_tensor * ref = tensor;
    if (pat->suffix != nullptr) {
        ref = model.get_tensor((prefix + pat->suffix).c_str());
        if (ref == nullptr) {
            // The reference can be missing, for instance ffn_down in a layer with routed experts,
            // and the fallback then has to exist. Rules without a fallback insist on their first
            // reference.
            ZARN_ASSERT(pat->fallback != nullptr);
            ref = model.get_tensor((prefix + pat->fallback).c_str());
            ZARN_ASSERT(ref != nullptr);
        }
    }
    // The step is built on the reference's block size, not the tensor's own, because quantized
    // data can only be cut between blocks.
    const int64_t b = zarn_blck_size(ref->type);

    // Rotation moves the last share, which absorbs the rounding, to another device from layer to
    // layer. Only earlier layers of the same kind are counted, so each kind rotates evenly: with n
    // = 2 and layers of one kind, layer 0 gives 0, layer 1 gives 1 and layer 2 gives 0 again.
    int64_t r = 0;
    if (is_layer) {
        for (int j = 0; j < il; ++j) {
            if (hp.is_recr((uint32_t) j) == hp.is_recr((uint32_t) il) && hp.is_swa((uint32_t) j) == hp.is_swa((uint32_t) il)) {
                ++r;
            }
        }
        r %= n;
    } else {
        // Tensors outside the layers are treated like the layer after the last one: 32 layers on 3
        // devices give 2.
        r = (int64_t) hp.n_layer() % n;
    }

    // Neither of these divides the tensor, so ne stays zero. They must leave before axis is used
    // as an index into the tensor's dimensions.
    if (axis == VOMBA_SPLIT_AXIS_MIRRORED || axis == VOMBA_SPLIT_AXIS_PARTIAL) {
        ret.axis = axis;
        return ret;
    }
    ret.axis = axis;

    const int64_t S = tensor->ne[axis];
    const bool qwen3next = model.arch == LLM_ARCH_QWEN3NEXT;
    const bool qwen35 = model.arch == LLM_ARCH_QWEN35 || model.arch == LLM_ARCH_QWEN35MOE;
    const bool is_ffn_up = contains(name, ".ffn_up.") || contains(name, ".ffn_up_exps.");
    const bool is_cache_r = name.rfind("cache_r_l", 0) == 0;
    const bool is_cache_s = name.rfind("cache_s_l", 0) == 0;
    const bool is_attn_gate = pat->item == SPLIT_ITEM_ATTN_GATE;
    const bool is_ssm_ba = contains(name, ".ssm_ba.");
    const bool is_alpha_beta = pat->item == SPLIT_ITEM_SSM_ALPHA_BETA && !is_ssm_ba;

    const int64_t d = hp.ssm_d_state;
    const int64_t t = hp.ssm_dt_rank;
    const int64_t g = hp.ssm_n_group;
    const int64_t c = hp.ssm_d_conv;
    // K and V are the widths of the parts packed into the linear-attention tensors. With d = 128,
    // g = 16 and t = 64, K is 2048 and V is 8192.
    const int64_t K = d * g;
    const int64_t V = d * t;

    // segments: (size, repeats)
    std::vector<std::pair<int64_t, int64_t>> segments;
    auto ffn_gate_up_fused = [&]() {
        const int64_t X = hp.n_ff_exp;
        // Gate and up lie one behind the other, so the axis is two runs of X that are cut alike.
        // Each device then holds matching pieces of both.
        ZARN_ASSERT(S == 2 * X);
        segments = { { X, 2 } };
    };
    if (!qwen3next && !qwen35) {
        if (pat->item == SPLIT_ITEM_ATTN_QKV_FUSED || pat->item == SPLIT_ITEM_ATTN_QKV_FUSED_BIAS) {
            const int64_t E = hp.n_embd;
            const int64_t G = hp.n_embd_v_gqa((uint32_t) il);
            ZARN_ASSERT((int64_t) hp.n_embd_k_gqa(0) == G);
            // A fused matrix cannot be cut as a single run, or one device would get only queries
            // and another only values. With E = 4096 and G = 1024 the length is 6144: one segment
            // of 4096 and one of 1024 that repeats twice.
            ZARN_ASSERT(S == E + 2 * G);
            segments = { { E, 1 }, { G, 2 } };
        } else if (is_ffn_up && (pat->item == SPLIT_ITEM_FFN_UP_GATE || pat->item == SPLIT_ITEM_FFN_UP_GATE_BIAS)) {
            const int64_t F = hp.n_ff((uint32_t) il);
            // Some feed-forward tensors hold two parts of width F in one matrix. A length of
            // exactly 2 * F shows this, and the halves are then cut alike.
            segments = S == 2 * F ? std::vector<std::pair<int64_t, int64_t>>{ { F, 2 } }
                                  : std::vector<std::pair<int64_t, int64_t>>{ { S, 1 } };
        } else if (pat->item == SPLIT_ITEM_FFN_GATE_UP_FUSED) {
            ffn_gate_up_fused();
        } else {
            segments = { { S, 1 } };
        }
    } else if (qwen3next) {
        if (pat->item == SPLIT_ITEM_ATTN_QKV_FUSED || pat->item == SPLIT_ITEM_SSM_CONV) {
            // Two parts of K and one of V lie in a row; with the numbers above, 2 * 2048 + 8192 =
            // 12288. V gets a segment of its own because its width differs.
            ZARN_ASSERT(S == 2 * K + V);
            segments = { { K, 2 }, { V, 1 } };
        } else if (pat->item == SPLIT_ITEM_FFN_GATE_UP_FUSED) {
            ffn_gate_up_fused();
        } else {
            segments = { { S, 1 } };
        }
    } else {
        // How many times K fits into V, as there are t / g value heads for each key head. With t =
        // 64 and g = 16 it is 4, so the 12288 entries become one segment of 2048 repeated 6 times.
        // A zero g gives 0 instead of a division by zero.
        const int64_t q = g != 0 ? t / g : 0;
        if (pat->item == SPLIT_ITEM_ATTN_QKV_FUSED || pat->item == SPLIT_ITEM_SSM_CONV) {
            ZARN_ASSERT(S == 2 * K + V);
            segments = { { K, q + 2 } };
        } else if (is_attn_gate || pat->item == SPLIT_ITEM_SSM_OUT) {
            segments = { { K, q } };
        } else if (pat->item == SPLIT_ITEM_SSM_DT_A || is_alpha_beta) {
            segments = { { g, q } };
        } else if (is_cache_r) {
            // The convolution state keeps c - 1 past columns for each of the q + 2 parts, so the
            // sizes follow the fused matrix, scaled by that number.
            segments = { { K * (c - 1), q + 2 } };
        } else if (is_cache_s) {
            segments = { { K * d, q } };
        } else if (pat->item == SPLIT_ITEM_FFN_GATE_UP_FUSED) {
            ffn_gate_up_fused();
        } else {
            segments = { { S, 1 } };
        }
    }

    // granularity per segment
    std::vector<int64_t> gran;
    // The rule for tensors tied to no head layout: feed-forward tensors are cut in steps of at
    // least 128 that also respect the block size, the rest at any index. It expects a single
    // segment.
    auto common_rule = [&]() {
        const bool ffn = pat->item == SPLIT_ITEM_FFN_UP_GATE || pat->item == SPLIT_ITEM_FFN_UP_GATE_BIAS ||
                         pat->item == SPLIT_ITEM_FFN_GATE_UP_FUSED || pat->item == SPLIT_ITEM_FFN_DOWN;
        ZARN_ASSERT(segments.size() == 1);
        gran = { ffn ? lcm64(b, 128) : 1 };
    };
    if (is_layer && hp.is_recr((uint32_t) il)) {
        // A common step for the recurrent layer that respects the quantization block, 128 and the
        // state size d together. With b = 32 and d = 128 it is 128, and a zero input leaves it at
        // 0, meaning no cut.
        const int64_t Q = (b == 0 || d == 0) ? 0 : lcm64(lcm64(b, 128), d);
        if (pat->item == SPLIT_ITEM_ATTN_QKV_FUSED || is_attn_gate || pat->item == SPLIT_ITEM_SSM_CONV ||
            pat->item == SPLIT_ITEM_SSM_OUT) {
            gran.assign(segments.size(), Q);
        } else if (pat->item == SPLIT_ITEM_SSM_DT_A || is_alpha_beta) {
            // These tensors have one entry for each head and not for each channel, so the step
            // shrinks by d. A cut then falls on the same head as in the wide tensors.
            gran.assign(segments.size(), d != 0 ? Q / d : 0);
        } else if (is_ssm_ba) {
            gran.assign(segments.size(), d != 0 ? 2 * (Q / d) : 0);
        } else if (is_cache_r) {
            gran.assign(segments.size(), Q * (c - 1));
        } else if (is_cache_s) {
            // The state holds d values for each channel, so the step grows by that factor for the
            // same reason.
            gran.assign(segments.size(), d * Q);
        } else {
            common_rule();
        }
    } else {
        const int64_t n_gqa = hp.n_gqa((uint32_t) il);
        // The query width served by one key/value head. With a head size of 128 and n_gqa = 4 it
        // is 512.
        const int64_t A = (int64_t) hp.n_embd_head_k((uint32_t) il) * n_gqa;
        int64_t h = b;
        if (b < 128) {
            // Raises a small block size towards 128 while n such steps do not cover A. With b =
            // 32, n = 2 and A = 512 it goes 32, 64, 128 and stops; with n = 4 and A = 256 it stops
            // at 64, because 4 * 64 already reaches 256.
            while (n * h < A) {
                if (h >= 64) {
                    h *= 2;
                    break;
                }
                h *= 2;
            }
        }
        // The smallest step that respects both h and a whole group of query heads. For h = 128 and
        // A = 512 it is 512, so a group that shares one key/value head is never torn apart.
        const int64_t L = lcm64(h, A);
        const bool is_attn_q = contains(name, ".attn_q.");
        const bool is_attn_kv = contains(name, ".attn_k.") || contains(name, ".attn_v.") ||
                                name.rfind("cache_k_l", 0) == 0 || name.rfind("cache_v_l", 0) == 0;
        if (contains(name, ".attn_sinks.")) {
            ZARN_ASSERT(segments.size() == 1);
            gran = { A != 0 ? (L / A) * n_gqa : 0 };
        } else if (is_attn_q && (pat->item == SPLIT_ITEM_ATTN_QKV_PROJ || pat->item == SPLIT_ITEM_ATTN_QKV_BIAS)) {
            ZARN_ASSERT(segments.size() == 1);
            // For these architectures the step covers two such groups, 1024 with the numbers
            // above.
            gran = { (qwen3next || qwen35) ? lcm64(h, 2 * A) : L };
        } else if (pat->item == SPLIT_ITEM_ATTN_OUT) {
            ZARN_ASSERT(segments.size() == 1);
            gran = { L };
        } else if (is_attn_kv) {
            ZARN_ASSERT(segments.size() == 1);
            // Keys and values are narrower by n_gqa, so their step is as well: 512 / 4 = 128, one
            // head. A query cut after k steps thus meets a key cut after k steps.
            gran = { n_gqa != 0 ? L / n_gqa : 0 };
        } else if (pat->item == SPLIT_ITEM_ATTN_QKV_FUSED || pat->item == SPLIT_ITEM_ATTN_QKV_FUSED_BIAS) {
            ZARN_ASSERT(segments.size() == 2);
            // One step for the query segment and one for the repeated key/value segment. 4096 /
            // 512 and 1024 / 128 both give 8 steps, so the devices get the same share of each.
            gran = { L, n_gqa != 0 ? L / n_gqa : 0 };
        } else {
            common_rule();
        }
    }
    ZARN_ASSERT(gran.size() == segments.size());
    // These are the capacities of nr and ne in the result; going past them would write outside the
    // record.
    ZARN_ASSERT(segments.size() <= 16 && (int64_t) segments.size() * n <= 256);

    // shares: cumulative weights in the rotated order
    const float * split = model.tensor_split();
    std::vector<float> C((size_t) n);
    float acc = 0.0f;
    for (int64_t k = 0; k < n; ++k) {
        // Weights are added in rotated order, so entry k belongs to device (k + r) % n. With
        // weights 3 and 1 and r = 1, the sums are 1 and 4. Without weights they all stay zero,
        // which selects the even split.
        acc += split != nullptr ? split[(k + r) % n] : 0.0f;
        C[(size_t) k] = acc;
    }
    const float T = n > 0 ? C[(size_t) (n - 1)] : 0.0f;

    for (size_t s = 0; s < segments.size(); ++s) {
        const int64_t Y = segments[s].first;
        const int64_t q = gran[s];
        int64_t prev = 0;
        for (int64_t k = 0; k + 1 < n; ++k) {
            int64_t B;
            // Boundary k is rounded down to a multiple of the step, and a device gets the distance
            // from the previous boundary. Continuing the example with Y = 4096 and a step of 128:
            // the boundary is 1 * 4096 / 4 = 1024, so device 1 gets 1024.
            if (q == 0) {
                B = 0;
            } else if (T != 0.0f) {
                B = (int64_t) (C[(size_t) k] * (float) Y / T);
                B = B / q * q;
            } else {
                // The even split: with Y = 100, n = 3 and a step of 32 the raw boundaries 33 and
                // 66 become 32 and 64, giving shares of 32, 32 and 36.
                B = (int64_t) (float) ((uint64_t) (k + 1) * (uint64_t) Y / (uint64_t) n);
                B = B / q * q;
            }
            ret.ne[s * n + (r + k) % n] = B - prev;
            prev = B;
        }
        // The last device in rotated order takes whatever remains, so the shares always add up to
        // Y, even if Y is no multiple of the step. In the weighted example device 0 gets 4096 -
        // 1024 = 3072. When the step is 0, this device receives the whole segment.
        ret.ne[s * n + (r + n - 1) % n] = Y - prev;
        ret.nr[s] = (int32_t) segments[s].second;
    }
    ret.n_segments = (int32_t) segments.size();
    return ret;
}
