/*
 * Reads importance files and turns them into the weights and metadata overrides that the quantizer
 * takes. common_imatrix_load tries the container layout first and hands a file it cannot open that
 * way to the plain binary reader, which checks every length against the bytes left before
 * allocating. Both leave raw sums and counts in a common_imatrix. prepare_imatrix then divides
 * sums by counts, drops entries by name, and only after that takes pointers into the result's map,
 * so the map must not change while those pointers are in use.
 */
#include "imatrix.h"

#include "log.h"

#include "vorf.h"
#include "zarn.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>

namespace {

// A binary file read front to back that knows how much of it remains.
class legacy_reader {
  public:
    // Learns the size by seeking to the end and back. If the seek fails or reports no length, size
    // stays 0 and read refuses any request of one byte or more.
    explicit legacy_reader(const std::string & path) : f(fopen(path.c_str(), "rb")) {
        if (f && fseek(f, 0, SEEK_END) == 0) {
            const long n = ftell(f);
            size = n > 0 ? (uint64_t) n : 0;
            fseek(f, 0, SEEK_SET);
        }
    }
    ~legacy_reader() {
        if (f) {
            fclose(f);
        }
    }
    bool ok() const { return f != nullptr; }
    uint64_t remaining() const { return size - pos; }

    // Succeeds only when all n bytes arrive, and moves pos only then, so pos never passes size and
    // remaining() cannot wrap. A request for 0 bytes succeeds without touching the file.
    bool read(void * dst, uint64_t n) {
        // a length the file cannot hold is refused before anything is allocated for it
        if (n > remaining()) {
            return false;
        }
        if (n > 0 && fread(dst, 1, n, f) != n) {
            return false;
        }
        pos += n;
        return true;
    }
    // Takes the four bytes in the machine's own byte order.
    bool read_i32(int32_t & v) { return read(&v, sizeof(v)); }

  private:
    FILE *   f    = nullptr;
    uint64_t size = 0;
    uint64_t pos  = 0;
};

// Layout: an entry count, then for each entry a name length, the name, a call count, a value count
// and that many floats. On failure out may already hold the entries read before the bad one.
bool common_imatrix_load_legacy(const std::string & path, common_imatrix & out) {
    const char * func = "common_imatrix_load_legacy";
    legacy_reader in(path);
    if (!in.ok()) {
        LOG_ERR("%s: failed to open %s\n", func, path.c_str());
        return false;
    }
    int32_t n_entries = 0;
    if (!in.read_i32(n_entries) || n_entries < 1) {
        LOG_ERR("%s: no data in file %s\n", func, path.c_str());
        return false;
    }
    for (int32_t i = 0; i < n_entries; ++i) {
        int32_t len = 0;
        // The sign is tested before the cast, since a negative length would turn into a huge
        // unsigned one.
        if (!in.read_i32(len) || len < 0 || (uint64_t) len > in.remaining()) {
            LOG_ERR("%s: failed reading name for entry %d from %s\n", func, i + 1, path.c_str());
            return false;
        }
        // The extra zero byte ends the name, and the string built from the buffer stops at the
        // first zero byte.
        std::vector<char> name_buf((size_t) len + 1, 0);
        if (!in.read(name_buf.data(), (uint64_t) len)) {
            LOG_ERR("%s: failed reading name for entry %d from %s\n", func, i + 1, path.c_str());
            return false;
        }
        const std::string name(name_buf.data());
        int32_t ncall = 0;
        int32_t nval  = 0;
        if (!in.read_i32(ncall) || !in.read_i32(nval) || nval < 1) {
            LOG_ERR("%s: failed reading number of values for entry %d\n", func, i);
            return false;
        }
        // Checked before the resize, so a broken count cannot ask for a huge allocation: 1000
        // values need 4000 bytes left in the file.
        if ((uint64_t) nval * sizeof(float) > in.remaining()) {
            LOG_ERR("%s: failed reading data for entry %d\n", func, i);
            return false;
        }
        // A name that occurs twice keeps the values of its last entry.
        common_imatrix::entry & e = out.sums[name];
        e.values.resize((size_t) nval);
        if (!in.read(e.values.data(), (uint64_t) nval * sizeof(float))) {
            LOG_ERR("%s: failed reading data for entry %d\n", func, i);
            return false;
        }
        // This layout has one call count for the whole tensor, which prepare_imatrix uses as the
        // single divisor.
        e.counts.assign(1, ncall);
    }
    // optional trailer: chunk count and one dataset name
    if (in.remaining() > 0) {
        int32_t chunk_count = 0;
        // A trailer cut short does not fail the load; the fields it could not supply keep what
        // they had.
        if (in.read_i32(chunk_count)) {
            out.chunk_count = chunk_count;
            int32_t len = 0;
            if (in.read_i32(len) && len > 0 && (uint64_t) len <= in.remaining()) {
                std::vector<char> buf((size_t) len + 1, 0);
                if (in.read(buf.data(), (uint64_t) len)) {
                    out.datasets.emplace_back(buf.data());
                }
            }
        }
    }
    out.chunk_size = 0;
    out.is_legacy  = true;
    return true;
}

struct vorf_free_del {
    void operator()(vorf_context * c) const { vorf_free(c); }
};
struct zarn_free_del {
    void operator()(zarn_context * c) const { zarn_free(c); }
};

// The size test comes first because the subtraction would wrap for a string shorter than the
// suffix.
bool ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// Picks the layout by trial: a null from the container reader sends the path to the legacy reader,
// whose result is then final. Values are copied into out because both contexts are freed on
// return.
bool common_imatrix_load(const std::string & path, common_imatrix & out) {
    const char * func = "common_imatrix_load";
    zarn_context * zctx_raw = nullptr;
    vorf_init_params params = { /*no_alloc*/ false, &zctx_raw };
    std::unique_ptr<vorf_context, vorf_free_del> ctx(vorf_init_from_file(path.c_str(), params));
    // Wrapped only after the call above has had the chance to fill the raw pointer.
    std::unique_ptr<zarn_context, zarn_free_del> zctx(zctx_raw);
    if (!ctx) {
        return common_imatrix_load_legacy(path, out);
    }
    const int64_t n_tensors = vorf_get_n_tensors(ctx.get());
    if (n_tensors == 0) {
        LOG_ERR("%s: no data in file %s\n", func, path.c_str());
        return false;
    }

    const int64_t kid_datasets = vorf_find_key(ctx.get(), "imatrix.datasets");
    const int64_t kid_chunks   = vorf_find_key(ctx.get(), "imatrix.chunk_count");
    const int64_t kid_size     = vorf_find_key(ctx.get(), "imatrix.chunk_size");
    // Datasets of another type are passed over, unlike the two numbers below, whose wrong type
    // fails the load.
    if (kid_datasets >= 0 && vorf_get_kv_type(ctx.get(), kid_datasets) == VORF_TYPE_ARRAY &&
        vorf_get_arr_type(ctx.get(), kid_datasets) == VORF_TYPE_STRING) {
        const size_t n = vorf_get_arr_n(ctx.get(), kid_datasets);
        for (size_t i = 0; i < n; ++i) {
            out.datasets.emplace_back(vorf_get_arr_str(ctx.get(), kid_datasets, i));
        }
    }
    for (const auto & [kid, dst, key] : { std::tuple<int64_t, int32_t *, const char *>{ kid_chunks, &out.chunk_count, "imatrix.chunk_count" },
                                          std::tuple<int64_t, int32_t *, const char *>{ kid_size, &out.chunk_size, "imatrix.chunk_size" } }) {
        if (kid < 0) {
            continue;
        }
        if (vorf_get_kv_type(ctx.get(), kid) != VORF_TYPE_UINT32) {
            LOG_ERR("%s: key %s in %s is not a u32\n", func, key, path.c_str());
            return false;
        }
        *dst = (int32_t) vorf_get_val_u32(ctx.get(), kid);
    }
    // prepare_imatrix refuses a container file unless all three keys are there.
    out.has_metadata = kid_datasets >= 0 && kid_chunks >= 0 && kid_size >= 0;

    static const std::string k_sums = ".in_sum2";
    static const std::string k_counts = ".counts";
    std::map<std::string, std::pair<zarn_tensor *, zarn_tensor *>> pairs;
    for (int64_t i = 0; i < n_tensors; ++i) {
        const std::string name = vorf_get_tensor_name(ctx.get(), i);
        zarn_tensor * t = zarn_get_tensor(zctx.get(), name.c_str());
        if (t == nullptr) {
            continue;
        }
        // The base name joins the two tensors: "blk.0.attn_q.weight.in_sum2" and
        // "blk.0.attn_q.weight.counts" meet under "blk.0.attn_q.weight". Names with neither suffix
        // are ignored.
        if (ends_with(name, k_sums)) {
            pairs[name.substr(0, name.size() - k_sums.size())].first = t;
        } else if (ends_with(name, k_counts)) {
            pairs[name.substr(0, name.size() - k_counts.size())].second = t;
        }
    }
    for (const auto & [name, p] : pairs) {
        zarn_tensor * sums = p.first;
        zarn_tensor * counts = p.second;
        // A tensor whose partner never turned up still has null in the other half of its pair.
        if (sums == nullptr || counts == nullptr) {
            LOG_ERR("%s: mismatched sums and counts for %s\n", func, name.c_str());
            return false;
        }
        if (sums->type != ZARN_TYPE_F32 || counts->type != ZARN_TYPE_F32) {
            LOG_ERR("%s: sums and counts of %s must be f32\n", func, name.c_str());
            return false;
        }
        common_imatrix::entry & e = out.sums[name];
        const int64_t ns = zarn_nelements(sums);
        const int64_t nc = zarn_nelements(counts);
        e.values.assign((const float *) sums->data, (const float *) sums->data + ns);
        e.counts.resize((size_t) nc);
        for (int64_t j = 0; j < nc; ++j) {
            // Counts are stored as floats, so they are rounded to the nearest integer rather than
            // cut off.
            e.counts[j] = (int64_t) std::lround(((const float *) counts->data)[j]);
        }
    }
    return true;
}

bool prepare_imatrix(const std::string & imatrix_file, const std::vector<std::string> & included_weights,
                     const std::vector<std::string> & excluded_weights, prepared_imatrix & result,
                     std::vector<vomba_model_kv_override> & kv_overrides) {
    common_imatrix im;
    if (!common_imatrix_load(imatrix_file, im)) {
        common_log_flush(common_log_main()); // the reader's reason first
        fprintf(stderr, "%s: failed to load imatrix from '%s'\n", "load_imatrix", imatrix_file.c_str());
        return false;
    }
    if (!im.is_legacy && !im.has_metadata) {
        fprintf(stderr, "%s: missing imatrix metadata in file %s\n", "load_imatrix", imatrix_file.c_str());
        return false;
    }
    const bool trace = getenv("VOMBA_TRACE") != nullptr;
    auto & data = result.data;
    for (const auto & [name, e] : im.sums) {
        std::vector<float> & w = data[name];
        w.assign(e.values.size(), 0.0f);
        if (im.is_legacy) {
            const int64_t c = e.counts.empty() ? 0 : e.counts[0];
            for (size_t j = 0; j < w.size(); ++j) {
                // A sum of 6 over 3 calls gives 2; without a positive count the sum is kept
                // undivided.
                w[j] = c > 0 ? e.values[j] / (float) c : e.values[j];
            }
            if (trace) {
                printf("%s: loaded data (size = %6d, ncall = %6d) for '%s'\n", "load_imatrix", (int) w.size(), (int) c, name.c_str());
            }
        } else {
            int64_t max_count = 0;
            if (!e.counts.empty()) {
                const size_t n = e.counts.size();
                // Each expert owns a run of k values: 6 values with 2 counts give k = 3, and
                // expert 1 covers indices 3 to 5.
                const size_t k = e.values.size() / n;
                for (size_t ex = 0; ex < n; ++ex) {
                    const int64_t c = e.counts[ex];
                    max_count = std::max(max_count, c);
                    for (size_t j = ex * k; j < ex * k + k; ++j) {
                        // An expert that saw no tokens gets the same weight of 1 for all its
                        // values, which also avoids a division by zero.
                        w[j] = c > 0 ? e.values[j] / (float) c : 1.0f;
                    }
                }
            }
            if (trace) {
                // Shown in the trace only: 2048 tokens at a chunk size of 512 print as 4 chunks.
                const int n_chunks = im.chunk_size > 0 ? (int) ((double) max_count / im.chunk_size) : 0;
                printf("%s: loaded data (size = %6d, n_tokens = %6d, n_chunks = %6d) for '%s'\n", "load_imatrix",
                       (int) w.size(), (int) max_count, n_chunks, name.c_str());
            }
        }
    }
    if (!im.datasets.empty()) {
        printf("%s: imatrix datasets=['%s'", "load_imatrix", im.datasets[0].c_str());
        for (size_t i = 1; i < im.datasets.size(); ++i) {
            printf(", '%s'", im.datasets[i].c_str());
        }
        printf("]\n");
    }
    printf("%s: loaded %d importance matrix entries from %s computed on %d chunks\n", "load_imatrix", (int) data.size(),
           imatrix_file.c_str(), im.chunk_count);

    // An empty matrix is not a failure: entries stays empty, no overrides are added, and the
    // caller sets no matrix pointer.
    if (data.empty()) {
        return true;
    }
    for (const std::string & part : excluded_weights) {
        for (auto it = data.begin(); it != data.end();) {
            // A part matches anywhere in the name. The loop continues from the iterator erase
            // returns, as the erased one is no longer valid.
            it = it->first.find(part) != std::string::npos ? data.erase(it) : std::next(it);
        }
    }
    // With include parts given, an entry stays if it contains at least one of them; with none
    // given, nothing is dropped here.
    if (!included_weights.empty()) {
        for (auto it = data.begin(); it != data.end();) {
            bool keep = false;
            for (const std::string & part : included_weights) {
                keep = keep || it->first.find(part) != std::string::npos;
            }
            it = keep ? std::next(it) : data.erase(it);
        }
    }
    if (data.empty()) {
        return true;
    }
    printf("%s: have %d importance matrix entries\n", "prepare_imatrix", (int) data.size());
    for (const auto & [name, w] : data) {
        // These pointers lead into the map's keys and vectors, so this has to follow the
        // filtering: erasing an entry later would leave them dangling.
        result.entries.push_back({ name.c_str(), w.data(), (uint64_t) w.size() });
    }
    result.entries.push_back({ nullptr, nullptr, 0 });

    // The zeroed struct and the copy limits keep both strings zero-ended; a value longer than 127
    // bytes, such as a long path, is cut.
    auto add_str = [&](const char * key, const std::string & value) {
        vomba_model_kv_override o;
        memset(&o, 0, sizeof(o));
        o.tag = VOMBA_KV_OVERRIDE_TYPE_STR;
        strncpy(o.key, key, sizeof(o.key) - 1);
        strncpy(o.val_str, value.c_str(), 127);
        o.val_str[127] = 0;
        kv_overrides.push_back(o);
    };
    auto add_int = [&](const char * key, int64_t value) {
        vomba_model_kv_override o;
        memset(&o, 0, sizeof(o));
        o.tag = VOMBA_KV_OVERRIDE_TYPE_INT;
        strncpy(o.key, key, sizeof(o.key) - 1);
        o.val_i64 = value;
        kv_overrides.push_back(o);
    };
    add_str("quantize.imatrix.file", imatrix_file);
    if (!im.datasets.empty()) {
        add_str("quantize.imatrix.dataset", im.datasets[0]);
    }
    // Counts the entries left after filtering, not those in the file.
    add_int("quantize.imatrix.entries_count", (int64_t) data.size());
    if (im.chunk_count > 0) {
        add_int("quantize.imatrix.chunks_count", im.chunk_count);
    }
    return true;
}
