// LoRA adapters and control vectors: loading adapter files, registering them with their model, and the
// per-context state the graph builders read (vomba_adapter_lora::get_weight, vomba_adapter_cvec::apply_to).

#include "vomba-adapter.h"

#include "vomba-arch.h"
#include "vomba-context.h"
#include "vomba-impl.h"
#include "vomba-model.h"
#include "vomba.h"

#include "vorf.h"
#include "zarn-alloc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

namespace {
// Orders buffer types by name, not by handle, so the maps below count two handles with equal names
// as one key and share one tensor context between them. The walk over such a map then also follows
// the names, not pointer values.
struct buft_by_name {
    bool operator()(zarn_backend_buffer_type_t lhs, zarn_backend_buffer_type_t rhs) const {
        return strcmp(zarn_backend_buft_name(lhs), zarn_backend_buft_name(rhs)) < 0;
    }
};

// A suffix longer than the string gives false; the size test comes first because the subtraction
// would otherwise wrap around.
bool ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Each search restarts at the front after an erase, so text that joins up into a new match is
// removed too. The pattern must not be empty: an empty one is found at position 0 forever and the
// loop would not end.
std::string remove_all(std::string s, const std::string & what) {
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what)) {
        s.erase(p, what.size());
    }
    return s;
}
} // namespace

//
// control vector
//

zarn_tensor * vomba_adapter_cvec::tensor_for(int il) const {
    // Both ends of the layer range are inclusive. The size test covers a control vector that was
    // never initialised (no tensors yet) and an end equal to the layer count. With the range at
    // -1..-1, the state after clearing, no layer passes.
    if (il < 0 || il < layer_start || il > layer_end || (size_t) il >= tensors.size()) {
        return nullptr;
    }
    return tensors[(size_t) il];
}

// Adds the layer's direction to cur as a graph node. Where the layer has none, cur itself comes
// back, so an inactive control vector adds nothing to the graph.
zarn_tensor * vomba_adapter_cvec::apply_to(zarn_context * ctx, zarn_tensor * cur, int il) const {
    zarn_tensor * layer_dir = tensor_for(il);
    if (layer_dir == nullptr) {
        return cur;
    }
    return zarn_add(ctx, cur, layer_dir);
}

// Creates one zero-filled f32 direction of n_embd values per layer from 1 up, in the buffer type
// the model selects for that layer. Layers with the same buffer type share a context and a buffer.
// It must run on an empty object, which the asserts enforce.
bool vomba_adapter_cvec::init(const vomba_model & model) {
    const vomba_hparams & hparams = model.hparams;
    ZARN_ASSERT(tensors.empty() && "tensors.empty()");
    ZARN_ASSERT(ctxs.empty() && "ctxs.empty()");
    ZARN_ASSERT(bufs.empty() && "bufs.empty()");

    std::map<zarn_backend_buffer_type_t, zarn_context *, buft_by_name> ctx_map;
    const int n_layer = (int) hparams.n_layer();

    // Layer 0 has no direction. The null entry keeps the vector index equal to the layer number,
    // and also makes tensors non-empty even for a one-layer model, which apply takes as the sign
    // that init has run.
    tensors.push_back(nullptr);
    for (int il = 1; il < n_layer; ++il) {
        zarn_backend_buffer_type_t buft = model.select_buft(il);
        auto it = ctx_map.find(buft);
        zarn_context * ctx = nullptr;
        if (it == ctx_map.end()) {
            // Room for n_layer tensor headers is enough for any split over buffer types, since at
            // most n_layer - 1 tensors are created in total. The values live in the buffers
            // allocated further down.
            zarn_init_params params = { (size_t) n_layer * zarn_tensor_overhead(), nullptr, true };
            ctx = zarn_init(params);
            if (ctx == nullptr) {
                VOMBA_LOG_ERROR("%s: failed to allocate context for control vector\n", __func__);
                return false;
            }
            ctx_map[buft] = ctx;
            ctxs.emplace_back(ctx);
        } else {
            ctx = it->second;
        }
        tensors.push_back(zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, (int64_t) hparams.n_embd));
    }

    // Runs only after the tensors of all layers exist, because a single allocation serves
    // everything a context holds.
    for (auto & [buft, ctx] : ctx_map) {
        zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        if (buf == nullptr) {
            VOMBA_LOG_ERROR("%s: failed to allocate buffer for control vector\n", __func__);
            return false;
        }
        // Zeroed so that a layer the caller's data never reaches adds nothing to the result.
        zarn_backend_buffer_clear(buf, 0);
        bufs.emplace_back(buf);
    }
    return true;
}

// Null data only switches the vector off by emptying the range; tensors and buffers stay for a
// later call. Otherwise the arguments are checked before anything is changed, so a rejected call
// leaves the earlier range and values in force.
bool vomba_adapter_cvec::apply(const vomba_model & model, const float * data, size_t len, int32_t n_embd,
                               int32_t il_start, int32_t il_end) {
    const vomba_hparams & hparams = model.hparams;
    if (data == nullptr) {
        layer_start = -1;
        layer_end   = -1;
        return true;
    }
    if (n_embd != (int32_t) hparams.n_embd) {
        VOMBA_LOG_ERROR("%s: control vector n_embd does not match model\n", __func__);
        return false;
    }
    // the range must lie in the model; an end of n_layer (one past the last) is how callers say "to the end"
    const int32_t n_layer = (int32_t) hparams.n_layer();
    if (il_start < 0 || il_end < il_start || il_start >= n_layer || il_end > n_layer) {
        VOMBA_LOG_ERROR("%s: control vector layer range %d..%d is outside the model's %d layers\n", __func__,
                        il_start, il_end, n_layer);
        return false;
    }
    // Memory is taken on the first call that brings data; later calls overwrite the same tensors.
    if (tensors.empty() && !init(model)) {
        return false;
    }
    layer_start = il_start;
    layer_end   = il_end;
    for (int32_t il = 1; il < n_layer; ++il) {
        // The data starts with layer 1, as layer 0 has no direction. With n_embd 4096, layer 3
        // starts at value 8192 and is copied only if len is at least 12288. Layers outside
        // il_start..il_end are copied as well; the range decides at graph building which of them
        // count.
        const size_t off = (size_t) n_embd * (size_t) (il - 1);
        if (len >= off + (size_t) n_embd) {
            zarn_backend_tensor_set(tensors[(size_t) il], data + off, 0, (size_t) n_embd * sizeof(float));
        }
    }
    return true;
}

//
// LoRA adapter
//

vomba_adapter_lora_weight * vomba_adapter_lora::get_weight(const zarn_tensor * w) {
    auto it = ab_map.find(w->name);
    return it == ab_map.end() ? nullptr : &it->second;
}

// Works in a fixed order: read the metadata, check it, pair the tensors, create their counterparts
// per buffer type, allocate, then copy the data from the file. Failures are thrown, and what was
// built so far hangs on the adapter, which the caller deletes.
static void adapter_lora_init_impl(vomba_model & model, const char * path_lora, vomba_adapter_lora & adapter) {
    static const char * fn = "vomba_adapter_lora_init_impl";
    VOMBA_LOG_INFO("%s: loading lora adapter from '%s' ...\n", fn, path_lora);

    zarn_context * ctx_init = nullptr;
    // Only the tensor descriptions are loaded here; the values are read from the file at the end,
    // once their destination is known.
    vorf_init_params meta_params = { /* no_alloc */ true, /* ctx */ &ctx_init };
    vorf_context_ptr ctx_vorf { vorf_init_from_file(path_lora, meta_params) };
    // Has to follow the call above, which fills ctx_init. The tensor pointers gathered in ab_meta
    // point into this context, so it must live until the last set_tensor call.
    zarn_context_ptr ctx_meta { ctx_init };
    if (!ctx_vorf) {
        throw std::runtime_error(std::string("failed to load lora adapter file from ") + path_lora);
    }

    VOMBA_LOG_INFO("%s: Dumping metadata keys/values.\n", fn);
    const int64_t n_kv = vorf_get_n_kv(ctx_vorf.get());
    for (int64_t i = 0; i < n_kv; ++i) {
        const char *   key  = vorf_get_key(ctx_vorf.get(), i);
        const vorf_type type = vorf_get_kv_type(ctx_vorf.get(), i);
        std::string type_name = vorf_type_name(type);
        if (type == VORF_TYPE_ARRAY) {
            type_name = vomba_format("%s[%s,%zu]", type_name.c_str(), vorf_type_name(vorf_get_arr_type(ctx_vorf.get(), i)),
                                     vorf_get_arr_n(ctx_vorf.get(), i));
        }
        const std::string value = vorf_kv_to_str(ctx_vorf.get(), i);
        // Only the log line is shortened: a value of 41 characters shows its first 37 and three
        // dots, 40 in all. The adapter keeps the full value, and arrays are logged but not kept.
        std::string shown = value.size() > 40 ? value.substr(0, 37) + "..." : value;
        vomba_replace_all(shown, "\n", "\\n");
        VOMBA_LOG_INFO("%s: - kv %3d: %42s %-16s = %s\n", fn, (int) i, key, type_name.c_str(), shown.c_str());
        if (type != VORF_TYPE_ARRAY) {
            adapter.vorf_kv.emplace(key, value);
        }
    }

    // a key of the wrong type fails the load rather than reading garbage
    auto key_id = [&](const char * key, vorf_type want) -> int64_t {
        // A missing key is no error here and gives a negative id; each caller decides what absence
        // means.
        const int64_t id = vorf_find_key(ctx_vorf.get(), key);
        if (id >= 0 && vorf_get_kv_type(ctx_vorf.get(), id) != want) {
            throw std::runtime_error(std::string("invalid vorf type for ") + key);
        }
        return id;
    };
    auto str_of = [&](const char * key) -> std::string {
        const int64_t id = key_id(key, VORF_TYPE_STRING);
        // A missing key reads as an empty string, so a file without general.type or adapter.type
        // fails the comparisons below.
        return id < 0 ? std::string() : std::string(vorf_get_val_str(ctx_vorf.get(), id));
    };

    const std::string general_type = str_of("general.type");
    if (general_type != "adapter") {
        throw std::runtime_error("expect general.type to be 'adapter', but got: " + general_type);
    }
    const std::string arch_name = str_of("general.architecture");
    if (llm_arch_from_string(arch_name) != model.arch) {
        throw std::runtime_error("model arch and LoRA arch mismatch");
    }
    const std::string adapter_type = str_of("adapter.type");
    if (adapter_type != "lora") {
        throw std::runtime_error("expect adapter.type to be 'lora', but got: " + adapter_type);
    }
    const int64_t alpha_id = key_id("adapter.lora.alpha", VORF_TYPE_FLOAT32);
    // Without the key, alpha keeps the value the adapter was constructed with.
    if (alpha_id >= 0) {
        adapter.alpha = vorf_get_val_f32(ctx_vorf.get(), alpha_id);
    }
    {
        const char *  key = "adapter.alora.invocation_tokens";
        const int64_t id  = key_id(key, VORF_TYPE_ARRAY);
        if (id >= 0) {
            if (vorf_get_arr_type(ctx_vorf.get(), id) != VORF_TYPE_UINT32) {
                throw std::runtime_error(std::string("invalid vorf element type for ") + key);
            }
            const size_t     n   = vorf_get_arr_n(ctx_vorf.get(), id);
            const uint32_t * tok = (const uint32_t *) vorf_get_arr_data(ctx_vorf.get(), id);
            // The array is copied, since the memory behind tok belongs to the file context, which
            // is gone when this function returns.
            adapter.alora_invocation_tokens.assign(tok, tok + n);
        }
    }

    // pair the tensors by the name of the weight they adapt
    struct pair_meta {
        zarn_tensor * a = nullptr;
        zarn_tensor * b = nullptr;
    };
    std::map<std::string, pair_meta> ab_meta;
    for (zarn_tensor * cur = zarn_get_first_tensor(ctx_meta.get()); cur != nullptr;
         cur = zarn_get_next_tensor(ctx_meta.get(), cur)) {
        const std::string name(cur->name);
        if (ends_with(name, ".lora_a")) {
            // The key is the bare weight name: "blk.0.attn_q.weight.lora_a" and
            // "blk.0.attn_q.weight.lora_b" both land under "blk.0.attn_q.weight", in whichever
            // order the file lists them.
            ab_meta[remove_all(name, ".lora_a")].a = cur;
        } else if (ends_with(name, ".lora_b")) {
            ab_meta[remove_all(name, ".lora_b")].b = cur;
        } else if (ends_with(name, "_norm.weight")) {
            // Norm tensors are passed over: they are not loaded and do not count in the final
            // total. Any other unknown suffix fails the load.
            continue;
        } else {
            throw std::runtime_error("LoRA tensor '" + name + "' has unexpected suffix");
        }
    }

    zarn_backend_dev_t cpu_dev = zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU);
    if (cpu_dev == nullptr) {
        throw std::runtime_error(vomba_format("%s: no CPU backend found", fn));
    }
    std::vector<zarn_backend_buffer_type_t> extra_bufts;
    {
        zarn_backend_reg_t cpu_reg = zarn_backend_dev_backend_reg(cpu_dev);
        // The lookup is by name and may find nothing, in which case the list of extra buffer types
        // stays empty. The returned list ends with a null entry.
        auto get_extra_bufts = (zarn_backend_dev_get_extra_bufts_t)
            zarn_backend_reg_get_proc_address(cpu_reg, "zarn_backend_dev_get_extra_bufts");
        if (get_extra_bufts != nullptr) {
            for (zarn_backend_buffer_type_t * e = get_extra_bufts(cpu_dev); e != nullptr && *e != nullptr; ++e) {
                extra_bufts.push_back(*e);
            }
        }
    }

    std::map<zarn_backend_buffer_type_t, zarn_context *, buft_by_name> ctx_map;
    const int64_t n_file_tensors = vorf_get_n_tensors(ctx_vorf.get());
    for (const auto & [name, w] : ab_meta) {
        if (w.a == nullptr || w.b == nullptr) {
            throw std::runtime_error("LoRA tensor pair for '" + name + "' is missing one component");
        }
        const zarn_tensor * model_tensor = model.get_tensor(name.c_str());
        if (model_tensor == nullptr) {
            throw std::runtime_error("LoRA tensor '" + name + "' does not exist in base model (hint: maybe wrong base model?)");
        }

        // The pair goes into the buffer type of the weight it adapts, except that a weight in one
        // of the extra CPU types gets its pair in the ordinary CPU type.
        zarn_backend_buffer_type_t buft = zarn_backend_buffer_get_type(model_tensor->buffer);
        if (std::find(extra_bufts.begin(), extra_bufts.end(), buft) != extra_bufts.end()) {
            VOMBA_LOG_WARN("%s: lora for '%s' cannot use buft '%s', fallback to CPU\n", fn, model_tensor->name,
                           zarn_backend_buft_name(buft));
            buft = zarn_backend_dev_buffer_type(cpu_dev);
        }
        VOMBA_LOG_DEBUG("%s: lora for '%s' -> '%s'\n", fn, model_tensor->name, zarn_backend_buft_name(buft));

        zarn_context * dev_ctx = nullptr;
        auto it = ctx_map.find(buft);
        if (it == ctx_map.end()) {
            // Sized for the tensor count of the whole file, which suffices for each context even
            // if all pairs share one buffer type.
            zarn_init_params params = { (size_t) n_file_tensors * zarn_tensor_overhead(), nullptr, true };
            dev_ctx = zarn_init(params);
            if (dev_ctx == nullptr) {
                throw std::runtime_error("failed to create a tensor context for the lora adapter");
            }
            ctx_map[buft] = dev_ctx;
            adapter.ctxs.emplace_back(dev_ctx);
        } else {
            dev_ctx = it->second;
        }

        // the rank must agree between the halves too, for the embedding as for any other weight
        if (ends_with(name, "token_embd.weight")) {
            // For the embedding, rank is the first dimension of both halves. A 4096 x 32000
            // embedding with rank 8 needs a of 8 x 32000 and b of 8 x 4096.
            if (model_tensor->ne[0] != w.b->ne[1] || model_tensor->ne[1] != w.a->ne[1] || w.a->ne[0] != w.b->ne[0]) {
                throw std::runtime_error("tensor '" + name + "' has incorrect shape (hint: maybe wrong base model?)");
            }
        } else {
            // an expert weight takes one pair per expert, a plain weight a single pair
            if (model_tensor->ne[0] != w.a->ne[0] || model_tensor->ne[1] != w.b->ne[1] ||
                model_tensor->ne[2] != w.a->ne[2] || model_tensor->ne[2] != w.b->ne[2] ||
                model_tensor->ne[3] != w.a->ne[3] || model_tensor->ne[3] != w.b->ne[3]) {
                throw std::runtime_error("tensor '" + name + "' has incorrect shape (hint: maybe wrong base model?)");
            }
            if (w.a->ne[1] != w.b->ne[0]) {
                throw std::runtime_error("lora_a tensor is not transposed (hint: adapter from \"finetune\" example is no "
                                         "longer supported)");
            }
        }

        // A plain weight's second half is kept transposed, in the file's type (rank rows of n_out values):
        // its term multiplies and adds whole rows of results (an outer product), with no horizontal sum
        // per short row. f16 rows of a length the CPU kernels cannot step through in 32s are summed one
        // value at a time by the routed products: an expert pair's second half of small rank is kept in
        // f32 (the same values) instead. An embedding pair stays as it is (its rows are looked up).
        const bool expert = w.b->ne[2] > 1;
        // Restricted to f32 and f16 because the transposition below moves single elements of a
        // fixed byte size.
        const bool b_t    = !expert && !ends_with(name, "token_embd.weight") && zarn_n_dims(w.b) <= 2 &&
                            (w.b->type == ZARN_TYPE_F32 || w.b->type == ZARN_TYPE_F16);
        // An f16 expert half of rank 8 becomes f32, while one of rank 64 keeps its type, 64 being
        // a multiple of 32.
        const bool b_f32  = expert && w.b->type == ZARN_TYPE_F16 && w.b->ne[0] % 32 != 0;
        zarn_tensor * tensor_a = zarn_dup_tensor(dev_ctx, w.a);
        // The dimensions are swapped here: a file tensor of 8 x 1024 becomes 1024 x 8. The flag
        // stored with the pair records this, for set_tensor and for whoever reads the weight.
        zarn_tensor * tensor_b = b_t   ? zarn_new_tensor_2d(dev_ctx, w.b->type, w.b->ne[1], w.b->ne[0])
                               : b_f32 ? zarn_new_tensor(dev_ctx, ZARN_TYPE_F32, zarn_n_dims(w.b), w.b->ne)
                                       : zarn_dup_tensor(dev_ctx, w.b);
        zarn_set_name(tensor_a, w.a->name);
        zarn_set_name(tensor_b, w.b->name);
        adapter.ab_map[name] = { tensor_a, tensor_b, b_t };
    }

    // Waits until all pairs have been checked and created, so a bad shape or a missing half fails
    // before any buffer is allocated.
    for (auto & [buft, dev_ctx] : ctx_map) {
        zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors_from_buft(dev_ctx, buft);
        if (buf == nullptr) {
            throw std::runtime_error("failed to allocate buffer for lora adapter\n");
        }
        VOMBA_LOG_INFO("%s: %10s LoRA buffer size = %8.2f MiB\n", fn, zarn_backend_buffer_name(buf),
                       zarn_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
        adapter.bufs.emplace_back(buf);
    }

    {
        FILE * f = fopen(path_lora, "rb");
        if (f == nullptr) {
            throw std::runtime_error(std::string("failed to open lora adapter file ") + path_lora);
        }
        // Closes the file on the throwing paths too.
        std::unique_ptr<FILE, int (*)(FILE *)> file(f, fclose);
        std::vector<uint8_t> read_buf;
        // Copies one tensor from the file into its allocated counterpart in one of three ways:
        // transposed, unchanged, or widened from f16 to f32. Size and offset come from the file's
        // tensor, as the counterpart may differ in shape or type.
        auto set_tensor = [&](zarn_tensor * orig, zarn_tensor * dev, bool transposed) {
            const int64_t id = vorf_find_tensor(ctx_vorf.get(), orig->name);
            const size_t  offs  = vorf_get_data_offset(ctx_vorf.get()) + vorf_get_tensor_offset(ctx_vorf.get(), id);
            const size_t  size  = zarn_nbytes(orig);
            read_buf.resize(size);
            if (fseek(file.get(), (long) offs, SEEK_SET) != 0 || fread(read_buf.data(), 1, size, file.get()) != size) {
                throw std::runtime_error(std::string("failed to read the data of lora tensor ") + orig->name);
            }
            if (transposed) {
                // the transposed second half: element (r, j) of the file's rows goes to (j, r)
                const size_t es = zarn_type_size(orig->type);
                const int64_t rank = orig->ne[0], n_out = orig->ne[1];
                std::vector<uint8_t> t(size);
                for (int64_t j = 0; j < n_out; j++) {
                    for (int64_t r = 0; r < rank; r++) {
                        // With rank 2 and n_out 3, the element for r = 0, j = 2 moves from
                        // position 4 to position 2. The byte count stays the same, since only the
                        // order changes.
                        memcpy(t.data() + (size_t) (r * n_out + j) * es, read_buf.data() + (size_t) (j * rank + r) * es, es);
                    }
                }
                zarn_backend_tensor_set(dev, t.data(), 0, size);
                return;
            }
            if (dev->type == orig->type) {
                zarn_backend_tensor_set(dev, read_buf.data(), 0, size);
                return;
            }
            // Only the b_f32 case gets here, so the source is f16 and the destination f32, twice
            // the bytes that were read.
            std::vector<float> values((size_t) zarn_nelements(orig));
            zarn_fp16_to_fp32_row((const zarn_fp16_t *) read_buf.data(), values.data(), zarn_nelements(orig));
            zarn_backend_tensor_set(dev, values.data(), 0, zarn_nbytes(dev));
        };
        for (auto & [name, w] : adapter.ab_map) {
            // The lookup cannot miss, because ab_map was filled from the keys of ab_meta.
            const pair_meta & orig = ab_meta.at(name);
            set_tensor(orig.a, w.a, false);
            set_tensor(orig.b, w.b, w.b_t);
        }
    }

    // Registered last, so the model does not list an adapter whose data is still incomplete.
    model.loras.insert(&adapter);
    VOMBA_LOG_INFO("%s: loaded %zu tensors from lora file\n", fn, adapter.ab_map.size() * 2);
}

// Turns exceptions from the loader into an error log and a null result, deleting the half-built
// adapter on the way. On success the adapter is released with vomba_adapter_lora_free.
struct vomba_adapter_lora * vomba_adapter_lora_init(struct vomba_model * model, const char * path_lora) {
    auto * adapter = new vomba_adapter_lora(model);
    try {
        adapter_lora_init_impl(*model, path_lora, *adapter);
        return adapter;
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: failed to apply lora adapter: %s\n", __func__, err.what());
        model->loras.erase(adapter);
        delete adapter;
    }
    return nullptr;
}

void vomba_adapter_lora_free(struct vomba_adapter_lora * adapter) {
    if (adapter == nullptr) {
        return;
    }
    // no context may go on reading the pairs once they are gone
    for (vomba_context * ctx : adapter->users) {
        ctx->drop_adapter_lora(adapter);
    }
    if (adapter->model != nullptr) {
        adapter->model->loras.erase(adapter);
    }
    delete adapter;
}

// Returns the length of the whole text without the terminator, even when it was cut. "lora" into a
// buffer of 3 stores "lo" and returns 4, so a result of buf_size or more tells the caller to retry
// with a larger buffer.
static int32_t write_text(const std::string & s, char * buf, size_t buf_size) {
    return snprintf(buf, buf_size, "%s", s.c_str());
}

// The answer for an unknown key or index: -1, with the buffer made an empty string if there is
// room for one.
static int32_t write_none(char * buf, size_t buf_size) {
    if (buf != nullptr && buf_size > 0) {
        buf[0] = '\0';
    }
    return -1;
}

int32_t vomba_adapter_meta_val_str(const struct vomba_adapter_lora * adapter, const char * key, char * buf,
                                   size_t buf_size) {
    const auto it = adapter->vorf_kv.find(key);
    if (it == adapter->vorf_kv.end()) {
        return write_none(buf, buf_size);
    }
    return write_text(it->second, buf, buf_size);
}

int32_t vomba_adapter_meta_count(const struct vomba_adapter_lora * adapter) {
    return (int32_t) adapter->vorf_kv.size();
}

// The index counts in the iteration order of vorf_kv, which need not be the order in the file. The
// value lookup by index walks the same container, so equal indices give a matching key and value.
// Arrays were not stored and have no index.
int32_t vomba_adapter_meta_key_by_index(const struct vomba_adapter_lora * adapter, int32_t i, char * buf,
                                        size_t buf_size) {
    if (i < 0 || i >= (int32_t) adapter->vorf_kv.size()) {
        return write_none(buf, buf_size);
    }
    auto it = adapter->vorf_kv.begin();
    std::advance(it, i);
    return write_text(it->first, buf, buf_size);
}

int32_t vomba_adapter_meta_val_str_by_index(const struct vomba_adapter_lora * adapter, int32_t i, char * buf,
                                            size_t buf_size) {
    if (i < 0 || i >= (int32_t) adapter->vorf_kv.size()) {
        return write_none(buf, buf_size);
    }
    auto it = adapter->vorf_kv.begin();
    std::advance(it, i);
    return write_text(it->second, buf, buf_size);
}

uint64_t vomba_adapter_get_alora_n_invocation_tokens(const struct vomba_adapter_lora * adapter) {
    return adapter == nullptr ? 0 : (uint64_t) adapter->alora_invocation_tokens.size();
}

// The pointer refers to the adapter's own storage and ends with it. Unlike the count above, which
// gives 0 for a null adapter, this asserts that there is one.
const vomba_token * vomba_adapter_get_alora_invocation_tokens(const struct vomba_adapter_lora * adapter) {
    ZARN_ASSERT(adapter && "adapter");
    return adapter->alora_invocation_tokens.data();
}

//
// context side
//

bool vomba_context::adapters_lora_are_same(vomba_adapter_lora ** adapters, size_t n, float * scales) const {
    VOMBA_LOG_DEBUG("%s: adapters = %p\n", __func__, (void *) adapters);
    size_t n_active = 0;
    for (size_t i = 0; i < n; ++i) {
        if (scales[i] == 0.0f) {
            continue;
        }
        const auto it = loras.find(adapters[i]);
        if (it == loras.end() || it->second != scales[i]) {
            return false;
        }
        ++n_active;
    }
    return n_active == loras.size();
}

// Replaces the whole set instead of adding to it, so n = 0 removes all adapters. An unchanged set
// returns early and leaves needs_reserve untouched.
void vomba_context::set_adapters_lora(vomba_adapter_lora ** adapters, size_t n, float * scales) {
    VOMBA_LOG_DEBUG("%s: adapters = %p\n", __func__, (void *) adapters);
    if (adapters_lora_are_same(adapters, n, scales)) {
        return;
    }
    vomba_adapter_loras next;
    for (size_t i = 0; i < n; ++i) {
        if (scales[i] != 0.0f) {
            next.emplace(adapters[i], scales[i]);
        }
    }
    // Unlinking the old set must come before linking the new one: an adapter in both is erased and
    // then inserted again, whereas the other order would leave it without this context in users
    // and freeing it would not reach the context.
    for (auto & [a, s] : loras) {
        a->users.erase(this);
    }
    for (auto & [a, s] : next) {
        a->users.insert(this);
    }
    loras.swap(next);
    needs_reserve = true;
}

// The context's half of freeing an adapter; needs_reserve is raised only if the adapter was in use
// here.
void vomba_context::drop_adapter_lora(vomba_adapter_lora * adapter) {
    if (loras.erase(adapter) > 0) {
        needs_reserve = true;
    }
}

// The opposite direction to drop_adapter_lora: the context takes itself out of the users of each
// adapter, so that freeing one later does not call back into this context.
void vomba_context::release_adapters_lora() {
    for (auto & [a, s] : loras) {
        a->users.erase(this);
    }
    loras.clear();
}

bool vomba_context::set_adapter_cvec(const float * data, size_t len, int32_t n_embd, int32_t il_start,
                                     int32_t il_end) {
    VOMBA_LOG_DEBUG("%s: il_start = %d, il_end = %d\n", __func__, il_start, il_end);
    const bool ok = cvec->apply(model, data, len, n_embd, il_start, il_end);
    // Raised whatever apply returned, also when the vector was only switched off.
    needs_reserve = true;
    return ok;
}

int32_t vomba_set_adapters_lora(struct vomba_context * ctx, struct vomba_adapter_lora ** adapters, size_t n_adapters,
                                float * scales) {
    // Null arrays are accepted only together with a count of 0, the call that clears the set.
    ZARN_ASSERT((n_adapters == 0 || (adapters != nullptr && scales != nullptr)) && "invalid vomba_set_adapters_lora call");
    ctx->set_adapters_lora(adapters, n_adapters, scales);
    return 0;
}

int32_t vomba_set_adapter_cvec(struct vomba_context * ctx, const float * data, size_t len, int32_t n_embd,
                               int32_t il_start, int32_t il_end) {
    // Null data counts as success and gives 0; -1 stands for a wrong n_embd, a bad layer range or
    // a failed allocation.
    return ctx->set_adapter_cvec(data, len, n_embd, il_start, il_end) ? 0 : -1;
}
