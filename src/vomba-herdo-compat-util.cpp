#include "vomba-herdo-compat-util.h"

#include "vomba-impl.h"

#include "zarn-cpu.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace vomba_herdo_compat {

bool enabled() {
    const char * v = std::getenv("HERDO_VOMBAKIT_COMPAT");
    return v == nullptr || std::strcmp(v, "0") != 0;
}

void herdo_compat_log(bool error, const char * fmt, ...) {
    char    buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    vomba_log_internal(error ? ZARN_LOG_LEVEL_ERROR : ZARN_LOG_LEVEL_INFO, "%s", buf);
}

namespace detail {

namespace {

using owner_key = std::pair<const void *, std::string>;

// Each table has its own lock; none is held while another is taken or while a file is read.
std::mutex                                               g_skip_mutex;
std::map<const void *, std::vector<std::string>>         g_skip;
std::mutex                                               g_mmap_mutex;
std::set<const void *>                                   g_mmap_off;
std::mutex                                               g_ops_mutex;
std::map<owner_key, LoadOp>                              g_ops;
std::mutex                                               g_family_mutex;
std::map<const void *, std::string>                      g_family;
std::mutex                                               g_totals_mutex;
totals                                                   g_totals = { 0, 0, 0.0 };

thread_local session g_session;

size_t file_size_of(const std::string & path) {
    FILE * f = zarn_fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return 0;
    }
    size_t size = 0;
    if (fseeko(f, 0, SEEK_END) == 0) {
        const off_t end = ftello(f);
        size = end > 0 ? (size_t) end : 0;
    }
    fclose(f);
    return size;
}

zarn_to_float_t to_float_of(zarn_type type) {
    const zarn_type_traits * tr = zarn_get_type_traits(type);
    return tr != nullptr ? tr->to_float : nullptr;
}

// Converts n values of a stored type into f32; false for a type without converter.
bool convert_to_f32(zarn_type type, const uint8_t * src, float * dst, int64_t n) {
    if (type == ZARN_TYPE_F32) {
        memcpy(dst, src, (size_t) n * sizeof(float));
        return true;
    }
    zarn_to_float_t cvt = to_float_of(type);
    if (cvt == nullptr) {
        return false;
    }
    cvt(src, dst, n);
    return true;
}

} // namespace

void begin_session(const void * owner, const std::string & path) {
    forget_owner(owner);
    g_session = session{ owner, path, path.empty() ? 0 : file_size_of(path), "" };
}

void end_session() { g_session = session{}; }

session & current() { return g_session; }

void refuse(const char * fmt, ...) {
    char    buf[768];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    const std::string family = g_session.family.empty() ? std::string("foreign") : g_session.family;
    throw std::runtime_error("herdo-format " + family + " file: " + buf);
}

void add_skip_prefix(const void * owner, const std::string & prefix) {
    std::lock_guard<std::mutex> lock(g_skip_mutex);
    g_skip[owner].push_back(prefix);
}

bool should_skip_tensor_prefix(const void * owner, const char * name) {
    std::lock_guard<std::mutex> lock(g_skip_mutex);
    const auto it = g_skip.find(owner);
    if (it == g_skip.end()) {
        return false;
    }
    for (const std::string & p : it->second) {
        if (std::strncmp(name, p.c_str(), p.size()) == 0) {
            return true;
        }
    }
    return false;
}

void disable_mmap_for(const void * owner) {
    std::lock_guard<std::mutex> lock(g_mmap_mutex);
    g_mmap_off.insert(owner);
}

bool is_mmap_disabled_for(const void * owner) {
    std::lock_guard<std::mutex> lock(g_mmap_mutex);
    return g_mmap_off.count(owner) != 0;
}

void register_load_op(const void * owner, const std::string & name, LoadOp op) {
    std::lock_guard<std::mutex> lock(g_ops_mutex);
    g_ops[owner_key(owner, name)] = std::move(op);
}

bool take_load_op(const void * owner, const std::string & name, LoadOp & out) {
    std::lock_guard<std::mutex> lock(g_ops_mutex);
    const auto it = g_ops.find(owner_key(owner, name));
    if (it == g_ops.end()) {
        return false;
    }
    out = std::move(it->second);
    g_ops.erase(it);
    return true;
}

bool has_load_op(const void * owner, const std::string & name) {
    std::lock_guard<std::mutex> lock(g_ops_mutex);
    return g_ops.count(owner_key(owner, name)) != 0;
}

void set_family(const void * owner, const std::string & family) {
    g_session.family = family;
    std::lock_guard<std::mutex> lock(g_family_mutex);
    g_family[owner] = family;
}

std::string family_of(const void * owner) {
    std::lock_guard<std::mutex> lock(g_family_mutex);
    const auto it = g_family.find(owner);
    return it == g_family.end() ? std::string() : it->second;
}

void forget_owner(const void * owner) {
    {
        std::lock_guard<std::mutex> lock(g_skip_mutex);
        g_skip.erase(owner);
    }
    {
        std::lock_guard<std::mutex> lock(g_mmap_mutex);
        g_mmap_off.erase(owner);
    }
    {
        std::lock_guard<std::mutex> lock(g_ops_mutex);
        for (auto it = g_ops.begin(); it != g_ops.end();) {
            it = it->first.first == owner ? g_ops.erase(it) : std::next(it);
        }
    }
    std::lock_guard<std::mutex> lock(g_family_mutex);
    g_family.erase(owner);
}

bool read_at(const std::string & path, size_t offset, void * buf, size_t size) {
    FILE * f = zarn_fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fprintf(stderr, "%s: open failed path=%s offset=%zu size=%zu errno=%d (%s)\n", "read_at", path.c_str(), offset,
                size, errno, strerror(errno));
        return false;
    }
    errno = 0;
    if (fseeko(f, (off_t) offset, SEEK_SET) != 0) {
        fprintf(stderr, "%s: seek failed path=%s offset=%zu size=%zu errno=%d (%s)\n", "read_at", path.c_str(), offset,
                size, errno, strerror(errno));
        fclose(f);
        return false;
    }
    const size_t got = size == 0 ? 0 : fread(buf, 1, size, f);
    if (got != size) {
        fprintf(stderr, "%s: read failed path=%s offset=%zu size=%zu got=%zu errno=%d (%s) ferror=%d\n", "read_at",
                path.c_str(), offset, size, got, errno, strerror(errno), ferror(f));
        fclose(f);
        return false;
    }
    fclose(f);
    return true;
}

bool load_tensor_with_op(zarn_tensor * tensor, const std::string & path, zarn_backend_buffer_type_t buft, LoadOp & op) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto ms_since = [&]() {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    const size_t n = zarn_nbytes(tensor);
    std::vector<uint8_t> staging(n, 0);
    if (!op.transform) {
        throw std::logic_error("load operation without a transform");
    }
    if (!op.transform(path, staging.data(), n)) {
        herdo_compat_log(true, "%s: %s failed for %s after %.3f ms\n", "load_tensor_with_op", op.name,
                         zarn_get_name(tensor), ms_since());
        return false;
    }
    if (buft == nullptr || zarn_backend_buft_is_host(buft)) {
        if (tensor->data == nullptr) {
            herdo_compat_log(true, "%s: no destination for %s (no buffer, no data)\n", "write_tensor_data",
                             zarn_get_name(tensor));
            return false;
        }
        if (n > 0) {
            memcpy(tensor->data, staging.data(), n);
        }
    } else {
        zarn_backend_tensor_set(tensor, staging.data(), 0, n);
    }
    const double d = ms_since();
    totals t;
    {
        std::lock_guard<std::mutex> lock(g_totals_mutex);
        g_totals.ops += 1;
        g_totals.bytes += n;
        g_totals.ms += d;
        t = g_totals;
    }
    herdo_compat_log(false,
                     "compat tensor transform: op=%s tensor=%s bytes=%zu duration_ms=%.3f total_ops=%llu "
                     "total_bytes=%zu total_ms=%.3f\n",
                     op.name, zarn_get_name(tensor), n, d, (unsigned long long) t.ops, t.bytes, t.ms);
    return true;
}

totals transform_totals() {
    std::lock_guard<std::mutex> lock(g_totals_mutex);
    return g_totals;
}

// ---------------------------------------------------------------------------------------------
// key edits

bool has_key(const vorf_context * m, const char * key) { return vorf_find_key(m, key) >= 0; }

bool get_u32(const vorf_context * m, const char * key, uint32_t & out) {
    const int64_t id = vorf_find_key(m, key);
    if (id < 0) {
        return false;
    }
    switch (vorf_get_kv_type(m, id)) {
        case VORF_TYPE_UINT32: out = vorf_get_val_u32(m, id); return true;
        case VORF_TYPE_INT32: {
            const int32_t v = vorf_get_val_i32(m, id);
            if (v < 0) {
                return false;
            }
            out = (uint32_t) v;
            return true;
        }
        default: return false;
    }
}

bool get_f32(const vorf_context * m, const char * key, float & out) {
    const int64_t id = vorf_find_key(m, key);
    if (id < 0 || vorf_get_kv_type(m, id) != VORF_TYPE_FLOAT32) {
        return false;
    }
    out = vorf_get_val_f32(m, id);
    return true;
}

void copy_u32_kv(vorf_context * m, const char * src, const char * dst) {
    uint32_t v = 0;
    if (!has_key(m, dst) && get_u32(m, src, v)) {
        vorf_set_val_u32(m, dst, v);
    }
}

void copy_f32_kv(vorf_context * m, const char * src, const char * dst) {
    float v = 0.0f;
    if (!has_key(m, dst) && get_f32(m, src, v)) {
        vorf_set_val_f32(m, dst, v);
    }
}

void copy_kv(vorf_context * m, const char * src, const char * dst) {
    const int64_t id = vorf_find_key(m, src);
    if (id < 0 || has_key(m, dst)) {
        return;
    }
    switch (vorf_get_kv_type(m, id)) {
        case VORF_TYPE_UINT8:   vorf_set_val_u8(m, dst, vorf_get_val_u8(m, id)); break;
        case VORF_TYPE_INT8:    vorf_set_val_i8(m, dst, vorf_get_val_i8(m, id)); break;
        case VORF_TYPE_UINT16:  vorf_set_val_u16(m, dst, vorf_get_val_u16(m, id)); break;
        case VORF_TYPE_INT16:   vorf_set_val_i16(m, dst, vorf_get_val_i16(m, id)); break;
        case VORF_TYPE_UINT32:  vorf_set_val_u32(m, dst, vorf_get_val_u32(m, id)); break;
        case VORF_TYPE_INT32:   vorf_set_val_i32(m, dst, vorf_get_val_i32(m, id)); break;
        case VORF_TYPE_FLOAT32: vorf_set_val_f32(m, dst, vorf_get_val_f32(m, id)); break;
        case VORF_TYPE_BOOL:    vorf_set_val_bool(m, dst, vorf_get_val_bool(m, id)); break;
        case VORF_TYPE_UINT64:  vorf_set_val_u64(m, dst, vorf_get_val_u64(m, id)); break;
        case VORF_TYPE_INT64:   vorf_set_val_i64(m, dst, vorf_get_val_i64(m, id)); break;
        case VORF_TYPE_FLOAT64: vorf_set_val_f64(m, dst, vorf_get_val_f64(m, id)); break;
        case VORF_TYPE_STRING: {
            const std::string v = vorf_get_val_str(m, id);
            vorf_set_val_str(m, dst, v.c_str());
            break;
        }
        case VORF_TYPE_ARRAY: {
            const vorf_type at = vorf_get_arr_type(m, id);
            const size_t    n  = vorf_get_arr_n(m, id);
            if (at == VORF_TYPE_STRING) {
                std::vector<std::string>  texts(n);
                std::vector<const char *> ptrs(n);
                for (size_t i = 0; i < n; ++i) {
                    texts[i] = vorf_get_arr_str(m, id, i);
                }
                for (size_t i = 0; i < n; ++i) {
                    ptrs[i] = texts[i].c_str();
                }
                vorf_set_arr_str(m, dst, ptrs.data(), n);
            } else if (at != VORF_TYPE_ARRAY) {
                // copied out first: setting a key may move the source's storage
                const uint8_t *      p = (const uint8_t *) vorf_get_arr_data(m, id);
                std::vector<uint8_t> raw(p, p + n * vorf_type_size(at));
                vorf_set_arr_data(m, dst, at, raw.data(), n);
            }
            break;
        }
        default: break;
    }
}

void rename_kv_prefix(vorf_context * m, const std::string & from, const std::string & to) {
    std::vector<std::string> keys;
    for (int64_t i = 0; i < vorf_get_n_kv(m); ++i) {
        const std::string k = vorf_get_key(m, i);
        if (k.compare(0, from.size(), from) == 0) {
            keys.push_back(k);
        }
    }
    for (const std::string & k : keys) {
        copy_kv(m, k.c_str(), (to + k.substr(from.size())).c_str());
    }
}

void inject_u32_if_missing(vorf_context * m, const char * key, uint32_t v) {
    if (!has_key(m, key)) {
        vorf_set_val_u32(m, key, v);
    }
}

void inject_f32_if_missing(vorf_context * m, const char * key, float v) {
    if (!has_key(m, key)) {
        vorf_set_val_f32(m, key, v);
    }
}

void inject_str_if_missing(vorf_context * m, const char * key, const char * v) {
    if (!has_key(m, key)) {
        vorf_set_val_str(m, key, v);
    }
}

void inject_bool_if_missing(vorf_context * m, const char * key, bool v) {
    if (!has_key(m, key)) {
        vorf_set_val_bool(m, key, v);
    }
}

void inject_f32_arr_if_missing(vorf_context * m, const char * key, const float * v, size_t n) {
    if (!has_key(m, key)) {
        vorf_set_arr_data(m, key, VORF_TYPE_FLOAT32, v, n);
    }
}

void truncate_str_arr(vorf_context * m, const char * key, size_t n) {
    const int64_t id = vorf_find_key(m, key);
    if (id < 0 || vorf_get_kv_type(m, id) != VORF_TYPE_ARRAY || vorf_get_arr_type(m, id) != VORF_TYPE_STRING ||
        vorf_get_arr_n(m, id) <= n) {
        return;
    }
    std::vector<std::string>  texts(n);
    std::vector<const char *> ptrs(n);
    for (size_t i = 0; i < n; ++i) {
        texts[i] = vorf_get_arr_str(m, id, i);
    }
    for (size_t i = 0; i < n; ++i) {
        ptrs[i] = texts[i].c_str();
    }
    vorf_set_arr_str(m, key, ptrs.data(), n);
}

void truncate_data_arr(vorf_context * m, const char * key, vorf_type type, size_t elem_size, size_t n) {
    const int64_t id = vorf_find_key(m, key);
    if (id < 0 || vorf_get_kv_type(m, id) != VORF_TYPE_ARRAY || vorf_get_arr_type(m, id) != type ||
        vorf_get_arr_n(m, id) <= n) {
        return;
    }
    const uint8_t *      p = (const uint8_t *) vorf_get_arr_data(m, id);
    std::vector<uint8_t> raw(p, p + n * elem_size);
    vorf_set_arr_data(m, key, type, raw.data(), n);
}

bool string_kv_equals(const vorf_context * m, const char * key, const char * text) {
    const int64_t id = vorf_find_key(m, key);
    return id >= 0 && vorf_get_kv_type(m, id) == VORF_TYPE_STRING && std::strcmp(vorf_get_val_str(m, id), text) == 0;
}

bool token_at_equals(const vorf_context * m, size_t index, const char * text) {
    const int64_t id = vorf_find_key(m, "tokenizer.zarn.tokens");
    return id >= 0 && vorf_get_kv_type(m, id) == VORF_TYPE_ARRAY && vorf_get_arr_type(m, id) == VORF_TYPE_STRING &&
           index < vorf_get_arr_n(m, id) && std::strcmp(vorf_get_arr_str(m, id, index), text) == 0;
}

bool get_i32_arr(const vorf_context * m, const char * key, std::vector<int64_t> & out, bool i32_only_nonneg) {
    const int64_t id = vorf_find_key(m, key);
    if (id < 0 || vorf_get_kv_type(m, id) != VORF_TYPE_ARRAY) {
        return false;
    }
    const vorf_type at = vorf_get_arr_type(m, id);
    if (at != VORF_TYPE_INT32 && at != VORF_TYPE_UINT32) {
        return false;
    }
    const size_t n = vorf_get_arr_n(m, id);
    out.clear();
    for (size_t i = 0; i < n; ++i) {
        if (at == VORF_TYPE_INT32) {
            const int32_t v = ((const int32_t *) vorf_get_arr_data(m, id))[i];
            if (i32_only_nonneg && v < 0) {
                continue;
            }
            out.push_back(v);
        } else {
            out.push_back(((const uint32_t *) vorf_get_arr_data(m, id))[i]);
        }
    }
    return true;
}

void collapse_u32_array_to_max(vorf_context * m, const char * key, uint32_t def) {
    const int64_t id = vorf_find_key(m, key);
    if (id < 0 || vorf_get_kv_type(m, id) != VORF_TYPE_ARRAY) {
        return;
    }
    const vorf_type at = vorf_get_arr_type(m, id);
    if (at != VORF_TYPE_INT32 && at != VORF_TYPE_UINT32) {
        return;
    }
    uint32_t        mx = 0;
    const uint32_t * p = (const uint32_t *) vorf_get_arr_data(m, id);
    for (size_t i = 0; i < vorf_get_arr_n(m, id); ++i) {
        mx = std::max(mx, p[i]);
    }
    const uint32_t v = mx != 0 ? mx : def;
    if (v != 0) {
        vorf_remove_key(m, key);
        vorf_set_val_u32(m, key, v);
    }
}

// ---------------------------------------------------------------------------------------------
// tensor-table edits

bool any_tensor_with_prefix(const zarn_context * ctx, const char * prefix) {
    const size_t n = std::strlen(prefix);
    for (zarn_tensor * t = zarn_get_first_tensor(ctx); t != nullptr; t = zarn_get_next_tensor(ctx, t)) {
        if (std::strncmp(zarn_get_name(t), prefix, n) == 0) {
            return true;
        }
    }
    return false;
}

bool rename_tensor(vorf_context * m, zarn_context * ctx, const std::string & from, const std::string & to) {
    const int64_t id = vorf_find_tensor(m, from.c_str());
    if (id < 0) {
        return false;
    }
    char * field = vorf_get_tensor_name(m, id);
    const size_t n = std::min<size_t>(to.size(), 63);
    memcpy(field, to.data(), n);
    field[n] = '\0';
    zarn_tensor * t = zarn_get_tensor(ctx, from.c_str());
    if (t != nullptr) {
        zarn_set_name(t, to.c_str());
    }
    return true;
}

void rename_tensors_containing(vorf_context * m, zarn_context * ctx, const std::string & needle,
                               const std::string & replacement) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int64_t i = 0; i < vorf_get_n_tensors(m); ++i) {
        std::string  name = vorf_get_tensor_name(m, i);
        const size_t pos  = name.find(needle);
        if (pos != std::string::npos) {
            std::string to = name;
            to.replace(pos, needle.size(), replacement);
            pairs.emplace_back(name, to);
        }
    }
    for (const auto & p : pairs) {
        rename_tensor(m, ctx, p.first, p.second);
    }
}

static void recompute_strides(zarn_tensor * t) {
    t->nb[0] = zarn_type_size(t->type);
    t->nb[1] = t->nb[0] * (t->ne[0] / zarn_blck_size(t->type));
    t->nb[2] = t->nb[1] * t->ne[1];
    t->nb[3] = t->nb[2] * t->ne[2];
}

void set_tensor_type(zarn_tensor * t, zarn_type type) {
    t->type = type;
    recompute_strides(t);
}

void set_tensor_shape(zarn_tensor * t, const std::vector<int64_t> & ne) {
    for (int d = 0; d < 4; ++d) {
        t->ne[d] = d < (int) ne.size() ? ne[(size_t) d] : 1;
    }
    recompute_strides(t);
}

bool reclaim_slot_as(vorf_context * m, zarn_context * ctx, const std::string & from, const std::string & to,
                     const std::vector<int64_t> & ne, zarn_type type) {
    if (!rename_tensor(m, ctx, from, to)) {
        return false;
    }
    zarn_tensor * t = zarn_get_tensor(ctx, to.c_str());
    if (t == nullptr) {
        return false;
    }
    t->type = type;
    set_tensor_shape(t, ne);
    return true;
}

size_t tensor_file_offset(const vorf_context * m, const char * name) {
    const int64_t id = vorf_find_tensor(m, name);
    return id < 0 ? 0 : vorf_get_data_offset(m) + vorf_get_tensor_offset(m, id);
}

std::vector<int64_t> tensor_shape(const zarn_tensor * t) {
    const int d = zarn_n_dims(t);
    return std::vector<int64_t>(t->ne, t->ne + d);
}

bool parse_tensor_index(const std::string & name, const std::string & prefix, uint32_t & index, std::string & rest) {
    if (name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    size_t   pos = prefix.size();
    uint64_t v   = 0;
    size_t   nd  = 0;
    while (pos < name.size() && name[pos] >= '0' && name[pos] <= '9') {
        v = v * 10 + (uint64_t) (name[pos] - '0');
        ++pos;
        if (++nd > 10) {
            return false;
        }
    }
    if (nd == 0 || pos >= name.size() || name[pos] != '.' || v > 0xFFFFFFFFull) {
        return false;
    }
    index = (uint32_t) v;
    rest  = name.substr(pos + 1);
    return true;
}

bool stored_source(const vorf_context * m, const std::string & name, source & out) {
    const int64_t id = vorf_find_tensor(m, name.c_str());
    if (id < 0) {
        return false;
    }
    source s;
    s.name   = name;
    s.offset = vorf_get_data_offset(m) + vorf_get_tensor_offset(m, id);
    s.size   = vorf_get_tensor_size(m, id);
    s.type   = vorf_get_tensor_type(m, id);
    const int64_t * ne = vorf_get_tensor_ne(m, id);
    s.ne.assign(ne, ne + 4);
    s.n = ne[0] * ne[1] * ne[2] * ne[3];
    // the declared type and shape must give the stored byte count
    const int64_t blck = zarn_blck_size(s.type);
    if (blck <= 0 || ne[0] % blck != 0 ||
        zarn_row_size(s.type, ne[0]) * (size_t) (ne[1] * ne[2] * ne[3]) != s.size) {
        refuse("tensor '%s' of type %s and shape [%lld %lld %lld %lld] does not hold %zu bytes", name.c_str(),
               zarn_type_name(s.type), (long long) ne[0], (long long) ne[1], (long long) ne[2], (long long) ne[3],
               s.size);
    }
    const size_t fsize = g_session.file_size;
    if (s.offset > fsize || s.size > fsize - s.offset) {
        refuse("tensor '%s' ends at %zu, past the end of the file (%zu)", name.c_str(), s.offset + s.size, fsize);
    }
    out = std::move(s);
    return true;
}

// ---------------------------------------------------------------------------------------------
// load operations

void promote_tensor_to_f32(vorf_context * m, zarn_context * ctx, const std::string & name) {
    zarn_tensor * t = zarn_get_tensor(ctx, name.c_str());
    if (vorf_find_tensor(m, name.c_str()) < 0 || t == nullptr || t->type != ZARN_TYPE_F16) {
        return;
    }
    source s;
    stored_source(m, name, s);
    if (s.type != ZARN_TYPE_F16 || s.n != zarn_nelements(t)) {
        refuse("tensor '%s' is declared %s, not the f16 of %lld values to promote", name.c_str(),
               zarn_type_name(s.type), (long long) zarn_nelements(t));
    }
    set_tensor_type(t, ZARN_TYPE_F32);
    LoadOp op;
    op.name      = "F16->F32 promote";
    op.transform = [s](const std::string & path, uint8_t * dst, size_t size) {
        if (size != (size_t) s.n * sizeof(float)) {
            return false;
        }
        std::vector<zarn_fp16_t> h((size_t) s.n);
        if (!read_at(path, s.offset, h.data(), s.size)) {
            return false;
        }
        float * out = (float *) dst;
        for (int64_t i = 0; i < s.n; ++i) {
            out[i] = zarn_fp16_to_fp32(h[(size_t) i]);
        }
        return true;
    };
    register_load_op(g_session.owner, name, std::move(op));
}

void register_concat_load(vorf_context * m, const std::string & target, const std::vector<std::string> & sources) {
    std::vector<source> srcs;
    for (const std::string & n : sources) {
        source s;
        if (!stored_source(m, n, s)) {
            return;
        }
        srcs.push_back(std::move(s));
    }
    LoadOp op;
    op.name      = "concat sources";
    op.transform = [srcs](const std::string & path, uint8_t * dst, size_t size) {
        size_t total = 0;
        for (const source & s : srcs) {
            total += s.size;
        }
        if (total != size) {
            return false;
        }
        for (const source & s : srcs) {
            if (!read_at(path, s.offset, dst, s.size)) {
                return false;
            }
            dst += s.size;
        }
        return true;
    };
    register_load_op(g_session.owner, target, std::move(op));
}

void register_concat_load_to_f32(vorf_context * m, zarn_context * ctx, const std::string & target,
                                 const std::vector<std::string> & sources) {
    std::vector<source> srcs;
    for (const std::string & n : sources) {
        source s;
        if (zarn_get_tensor(ctx, n.c_str()) == nullptr || !stored_source(m, n, s)) {
            return;
        }
        srcs.push_back(std::move(s));
    }
    LoadOp op;
    op.name      = "concat sources (mixed types -> F32)";
    op.transform = [srcs](const std::string & path, uint8_t * dst, size_t size) {
        size_t total = 0;
        for (const source & s : srcs) {
            total += (size_t) s.n;
        }
        if (size != total * sizeof(float)) {
            return false;
        }
        float * out = (float *) dst;
        for (const source & s : srcs) {
            std::vector<uint8_t> raw(s.size);
            if (!read_at(path, s.offset, raw.data(), s.size) || !convert_to_f32(s.type, raw.data(), out, s.n)) {
                return false;
            }
            out += s.n;
        }
        return true;
    };
    register_load_op(g_session.owner, target, std::move(op));
}

bool read_tensor_as_f32(const std::string & path, const source & s, std::vector<float> & out) {
    out.resize((size_t) s.n);
    std::vector<uint8_t> raw(s.size);
    return read_at(path, s.offset, raw.data(), s.size) && convert_to_f32(s.type, raw.data(), out.data(), s.n);
}

transform_fn interleave_gate_up(size_t gate_off, size_t up_off, size_t s, int64_t n_expert) {
    return [=](const std::string & path, uint8_t * dst, size_t size) {
        if (size != 2 * s * (size_t) std::max<int64_t>(n_expert, 0)) {
            return false;
        }
        for (int64_t e = 0; e < n_expert; ++e) {
            if (!read_at(path, gate_off + (size_t) e * s, dst, s) || !read_at(path, up_off + (size_t) e * s, dst + s, s)) {
                return false;
            }
            dst += 2 * s;
        }
        return true;
    };
}

transform_fn add_one_shift(const source & s) {
    return [s](const std::string & path, uint8_t * dst, size_t size) {
        if (size != (size_t) s.n * sizeof(float)) {
            return false;
        }
        float * out = (float *) dst;
        if (s.type == ZARN_TYPE_F32) {
            if (size != s.size || !read_at(path, s.offset, out, s.size)) {
                return false;
            }
        } else {
            std::vector<uint8_t> raw(s.size);
            if (!read_at(path, s.offset, raw.data(), s.size) || !convert_to_f32(s.type, raw.data(), out, s.n)) {
                return false;
            }
        }
        for (int64_t i = 0; i < s.n; ++i) {
            out[i] += 1.0f;
        }
        return true;
    };
}

transform_fn qk_row_permute(const source & s, int64_t rows, int64_t heads, size_t row_size) {
    const int64_t d    = rows / heads;
    const int64_t half = d / 2;
    return [=](const std::string & path, uint8_t * dst, size_t size) {
        if (size != s.size || row_size * (size_t) rows != s.size) {
            return false;
        }
        std::vector<uint8_t> raw(s.size);
        if (!read_at(path, s.offset, raw.data(), s.size)) {
            return false;
        }
        for (int64_t i = 0; i < rows; ++i) {
            const int64_t b   = i % d;
            const int64_t src = (i - b) + b / 2 + (i % 2 == 1 ? half : 0);
            memcpy(dst + (size_t) i * row_size, raw.data() + (size_t) src * row_size, row_size);
        }
        return true;
    };
}

transform_fn zero_fill() {
    return [](const std::string &, uint8_t * dst, size_t size) {
        if (size > 0) {
            memset(dst, 0, size);
        }
        return true;
    };
}

transform_fn temporal_slice(const source & s, int64_t plane, int64_t channels, int64_t out_channels, int slice) {
    return [=](const std::string & path, uint8_t * dst, size_t size) {
        const int64_t n_out = plane * channels * out_channels;
        if (size != (size_t) n_out * sizeof(float) || s.type != ZARN_TYPE_F16 || s.n != 2 * n_out) {
            return false;
        }
        std::vector<zarn_fp16_t> h((size_t) s.n);
        if (!read_at(path, s.offset, h.data(), s.size)) {
            return false;
        }
        float * out = (float *) dst;
        for (int64_t o = 0; o < out_channels; ++o) {
            for (int64_t c = 0; c < channels; ++c) {
                for (int64_t k = 0; k < plane; ++k) {
                    out[plane * (c + o * channels) + k] =
                        zarn_fp16_to_fp32(h[(size_t) (plane * (2 * (c + o * channels) + slice) + k)]);
                }
            }
        }
        return true;
    };
}

transform_fn resample_positions(const source & s, int64_t width, int64_t n_pos, int64_t grid, int64_t src_grid) {
    // where component j of source position p is, by the stored sizes
    std::vector<int64_t> sh;
    for (int d = 0; d < 4; ++d) {
        sh.push_back(s.ne[(size_t) d]);
    }
    while (sh.size() > 1 && sh.back() == 1) {
        sh.pop_back();
    }
    const bool pos_major = (sh.size() == 2 && sh[0] == width) || (sh.size() == 3 && sh[0] == 1);
    return [=](const std::string & path, uint8_t * dst, size_t size) {
        std::vector<float> v;
        if (!read_tensor_as_f32(path, s, v)) {
            return false;
        }
        if ((int64_t) v.size() != width * n_pos || size != (size_t) (width * grid * grid) * sizeof(float)) {
            return false;
        }
        if (grid == 0 || width == 0) {
            return true;
        }
        const auto at = [&](int64_t r, int64_t c, int64_t j) {
            const int64_t p = r * src_grid + c;
            return pos_major ? v[(size_t) (p * width + j)] : v[(size_t) (p + j * n_pos)];
        };
        float * out = (float *) dst;
        for (int64_t y = 0; y < grid; ++y) {
            const double  sy = grid == 1 ? 0.0 : (double) (src_grid - 1) * (double) y / (double) (grid - 1);
            const int64_t y0 = (int64_t) std::floor(sy);
            const int64_t y1 = std::min<int64_t>(src_grid - 1, y0 + 1);
            const float   wy = (float) (sy - (double) y0);
            for (int64_t x = 0; x < grid; ++x) {
                const double  sx = grid == 1 ? 0.0 : (double) (src_grid - 1) * (double) x / (double) (grid - 1);
                const int64_t x0 = (int64_t) std::floor(sx);
                const int64_t x1 = std::min<int64_t>(src_grid - 1, x0 + 1);
                const float   wx = (float) (sx - (double) x0);
                for (int64_t j = 0; j < width; ++j) {
                    const float top = std::fma(at(y0, x0, j), 1.0f - wx, at(y0, x1, j) * wx);
                    const float bot = std::fma(at(y1, x0, j), 1.0f - wx, at(y1, x1, j) * wx);
                    out[(y * grid + x) * width + j] = std::fma(top, 1.0f - wy, bot * wy);
                }
            }
        }
        return true;
    };
}

transform_fn patch_embd_copy(const source & s, int64_t units, int64_t width) {
    return [=](const std::string & path, uint8_t * dst, size_t size) {
        std::vector<float> v;
        if (!read_tensor_as_f32(path, s, v)) {
            return false;
        }
        if (size != v.size() * sizeof(float) || (int64_t) v.size() != units * width) {
            return false;
        }
        memcpy(dst, v.data(), size);
        return true;
    };
}

} // namespace detail
} // namespace vomba_herdo_compat
