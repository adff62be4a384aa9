/*
 * Decides which files of a model repository belong together, working almost entirely from their
 * names. Shard position, shared prefix and quantization tag are parsed out of a file name, and the
 * download plan, the cached model list and removal by tag all build on that one parser. Planning
 * takes a file listing from the hub or the cache, picks a primary model file, gathers its shards
 * and then looks for companion files near it. Removal works on cache entries on disk and must read
 * each link before deleting it, since the link is what leads to the stored blob.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/download-names"
#include "download.h"

#include "log.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>

// Gives one part more than there are delimiters, empty parts included, and never an empty vector:
// "" yields one empty string. Callers rely on this when they use parts[0] or pop_back unchecked.
static std::vector<std::string> split_char(const std::string & s, char d) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == d) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

static std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char) std::toupper(c); });
    return s;
}

static bool ends_with_vorf(const std::string & s) {
    return s.size() >= 5 && s.compare(s.size() - 5, 5, ".vorf") == 0;
}

// The first non-empty source wins, in the order tested; the local path is the last resort and may
// itself be empty.
std::string common_params_model::get_name() const {
    if (!hf_repo.empty()) {
        return hf_repo;
    }
    if (!docker_repo.empty()) {
        return docker_repo;
    }
    if (!url.empty()) {
        return url;
    }
    return path;
}

std::pair<std::string, std::string> common_download_split_repo_tag(const std::string & ref) {
    const std::vector<std::string> parts = split_char(ref, ':');
    const std::string              tag   = parts.size() >= 2 ? parts.back() : "";
    const std::string              repo  = parts[0];
    // The repository must contain exactly one slash. "user/model:Q8_0" gives the tag "Q8_0", and
    // "user/model" gives an empty tag.
    if (split_char(repo, '/').size() != 2) {
        throw std::invalid_argument("error: invalid HF repo format, expected <user>/<model>[:quant]\n");
    }
    return { repo, tag };
}

// "m-Q4_K_M-00002-of-00003.vorf" gives prefix "m-Q4_K_M", index 2, count 3 and tag "Q4_K_M". An
// unsplit file counts as part 1 of 1, and a name without the .vorf ending returns the default
// values. Directories stay in the prefix, so equal file names in different folders do not mix.
vorf_split_info get_vorf_split_info(const std::string & name) {
    vorf_split_info info;
    if (!ends_with_vorf(name)) {
        return info;
    }
    static const std::regex split_re("^(.+)-([0-9]{5})-of-([0-9]{5})$", std::regex::icase);
    static const std::regex tag_re("[-.]([A-Z0-9_]+)$", std::regex::icase);
    const std::string stem = name.substr(0, name.size() - 5);
    std::smatch       m;
    if (std::regex_match(stem, m, split_re)) {
        info.prefix = m[1].str();
        info.index  = std::stoi(m[2].str());
        info.count  = std::stoi(m[3].str());
    } else {
        info.prefix = stem;
        info.index  = 1;
        info.count  = 1;
    }
    // Searched in the prefix, not the stem, because a shard's stem ends in its part count. The tag
    // is simply the last piece after a dash or dot, so "m-instruct" yields "INSTRUCT".
    if (std::regex_search(info.prefix, m, tag_re)) {
        info.tag = upper(m[1].str());
    }
    return info;
}

// Any one part is enough to rebuild the whole set: "a-00002-of-00003.vorf" returns the names of
// parts 1 to 3. An unsplit name comes back alone.
std::vector<std::string> common_download_get_all_parts(const std::string & name) {
    const vorf_split_info info = get_vorf_split_info(name);
    if (info.count <= 1) {
        return { name };
    }
    std::vector<std::string> parts;
    for (int i = 1; i <= info.count; ++i) {
        parts.push_back(info.prefix + common_string_format("-%05d-of-%05d.vorf", i, info.count));
    }
    return parts;
}

bool vorf_filename_is_model(const std::string & path) {
    if (!ends_with_vorf(path)) {
        return false;
    }
    // Only the last path component is examined, so a directory name containing one of these words
    // does not exclude the file.
    const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    for (const char * k : { "mmproj", "imatrix", "mtp-", "eagle3-", "dflash-", "dspark-" }) {
        if (base.find(k) != std::string::npos) {
            return false;
        }
    }
    return true;
}

// Takes the first run of digits wherever it starts: "Q4_K_M" gives 4, "BF16" gives 16, and text
// without digits gives 0.
static int leading_number(const std::string & s) {
    const size_t d = s.find_first_of("0123456789");
    return d == std::string::npos ? 0 : std::stoi(s.substr(d));
}

int extract_quant_bits(const std::string & name) {
    return leading_number(get_vorf_split_info(name).tag);
}

// Picks the companion file closest to the model. A deeper shared directory outranks everything,
// then a name carrying the requested tag, then the smallest difference in bits; on a full tie the
// first listed stays. For "m-Q4_K_M.vorf" with no tag, "mmproj-Q8_0.vorf" (distance 4) beats
// "mmproj-F16.vorf" (distance 12). The result has an empty path when nothing qualifies.
hf_cache::hf_file find_best_sibling(const std::vector<hf_cache::hf_file> & files, const std::string & model_path,
                                    const std::string & keyword, const std::string & tag) {
    const std::string g      = upper(tag);
    const int         target = g.empty() ? extract_quant_bits(model_path) : leading_number(g);
    std::vector<std::string> mdirs = split_char(model_path, '/');
    mdirs.pop_back();
    const hf_cache::hf_file * best = nullptr;
    size_t best_depth = 0;
    bool   best_named = false;
    int    best_dist  = 0;
    for (const auto & f : files) {
        if (!ends_with_vorf(f.path) || (!keyword.empty() && f.path.find(keyword) == std::string::npos)) {
            continue;
        }
        std::vector<std::string> fdirs = split_char(f.path, '/');
        fdirs.pop_back();
        // A candidate must lie in the model's directory or one of its parents. The size test comes
        // first because std::equal would otherwise read past the end of mdirs.
        if (fdirs.size() > mdirs.size() || !std::equal(fdirs.begin(), fdirs.end(), mdirs.begin())) {
            continue;
        }
        const size_t depth = fdirs.size();
        const int    dist  = std::abs(extract_quant_bits(f.path) - target);
        const bool   named = !g.empty() && upper(f.path).find("-" + g + ".") != std::string::npos;
        const bool   better = best == nullptr || depth > best_depth ||
                            (depth == best_depth && named && !best_named) ||
                            (depth == best_depth && named == best_named && dist < best_dist);
        if (better) {
            best       = &f;
            best_depth = depth;
            best_named = named;
            best_dist  = dist;
        }
    }
    return best ? *best : hf_cache::hf_file{};
}

static void list_available_vorf_files(const std::vector<hf_cache::hf_file> & files) {
    LOG_INF("Available VORF files:\n");
    for (const auto & f : files) {
        if (ends_with_vorf(f.path)) {
            LOG_INF(" - %s\n", f.path.c_str());
        }
    }
}

// A quantization tag matches only where a name part begins and ends: "F16" is no part of "BF16".
static bool tag_matches(const std::string & path, const std::string & tag) {
    const std::string p = upper(path);
    const std::string t = upper(tag);
    // Resumes one character after a rejected hit, since a later occurrence may stand on proper
    // boundaries.
    for (size_t pos = p.find(t); pos != std::string::npos; pos = p.find(t, pos + 1)) {
        const bool left  = pos == 0 || p[pos - 1] == '-' || p[pos - 1] == '.' || p[pos - 1] == '/';
        const size_t end = pos + t.size();
        const bool right = end < p.size() && (p[end] == '.' || p[end] == '-');
        if (left && right) {
            return true;
        }
    }
    return false;
}

common_download_hf_plan common_download_get_hf_plan(const common_params_model & model,
                                                    const common_download_opts & opts) {
    common_download_hf_plan plan;
    const auto [repo, tag]  = common_download_split_repo_tag(model.hf_repo);
    std::vector<hf_cache::hf_file> files;
    if (!opts.offline) {
        files = hf_cache::get_repo_files(repo, opts.token);
    }
    // Also reached when the online listing came back empty, so a cached copy can still serve the
    // request.
    if (files.empty()) {
        files = hf_cache::get_cached_files(repo);
    }
    if (files.empty()) {
        return plan;
    }
    // A preset at the repository root ends planning at once, even when a specific file or tag was
    // requested.
    for (const auto & f : files) {
        if (f.path == "preset.ini") {
            plan.preset = f;
            return plan;
        }
    }
    // Keeps automatic selection from landing on a middle shard; an explicitly named file is not
    // filtered this way.
    const auto first_part = [](const hf_cache::hf_file & f) {
        const vorf_split_info i = get_vorf_split_info(f.path);
        return i.count < 2 || i.index == 1;
    };
    // Points into files, so that vector must stay unchanged until the plan has copied the entry.
    const hf_cache::hf_file * primary = nullptr;
    if (!model.hf_file.empty()) {
        for (const auto & f : files) {
            if (f.path == model.hf_file) {
                primary = &f;
                break;
            }
        }
        if (primary == nullptr) {
            LOG_ERR("%s: file '%s' not found in repository\n", __func__, model.hf_file.c_str());
            list_available_vorf_files(files);
            return plan;
        }
    } else {
        // Tags form the outer loop, so preference beats listing order: a Q4_K_M file wins over a
        // Q8_0 file listed earlier. An explicit tag gets no fallback, whereas without one the
        // first model file of any kind is accepted below.
        const std::vector<std::string> tags = tag.empty() ? std::vector<std::string>{ "Q4_K_M", "Q8_0" }
                                                          : std::vector<std::string>{ tag };
        for (const auto & t : tags) {
            for (const auto & f : files) {
                if (vorf_filename_is_model(f.path) && tag_matches(f.path, t) && first_part(f)) {
                    primary = &f;
                    break;
                }
            }
            if (primary) {
                break;
            }
        }
        if (primary == nullptr && tag.empty()) {
            for (const auto & f : files) {
                if (vorf_filename_is_model(f.path) && first_part(f)) {
                    primary = &f;
                    break;
                }
            }
        }
    }
    // A request for one of these companion files may succeed without a primary model, so the error
    // is held back until they have been searched for.
    const bool heads = opts.fetch_mtp || opts.fetch_eagle3 || opts.fetch_dflash || opts.fetch_dspark;
    if (primary == nullptr && !heads) {
        LOG_ERR("%s: no VORF files found in repository %s\n", __func__, repo.c_str());
        list_available_vorf_files(files);
        return plan;
    }
    if (primary) {
        plan.primary               = *primary;
        const vorf_split_info info = get_vorf_split_info(primary->path);
        if (info.count > 1) {
            for (const auto & f : files) {
                const vorf_split_info i = get_vorf_split_info(f.path);
                // Comparing the count as well as the prefix keeps apart two splits of the same
                // model into different numbers of parts.
                if (i.count == info.count && i.prefix == info.prefix) {
                    plan.files.push_back(f);
                }
            }
        } else {
            plan.files.push_back(*primary);
        }
    }
    // With an empty path, find_best_sibling accepts only files at the repository root.
    const std::string mpath = primary ? primary->path : "";
    if (opts.fetch_mmproj && primary) {
        // The user's tag is left out here, so the match follows the bit count of the primary file;
        // the searches below pass the tag on.
        plan.mmproj = find_best_sibling(files, mpath, "mmproj", "");
    }
    if (opts.fetch_mtp) {
        plan.mtp = find_best_sibling(files, mpath, "mtp-", tag);
    }
    if (opts.fetch_dflash) {
        plan.dflash = find_best_sibling(files, mpath, "dflash-", tag);
    }
    if (opts.fetch_eagle3) {
        plan.eagle3 = find_best_sibling(files, mpath, "eagle3-", tag);
    }
    if (opts.fetch_dspark) {
        plan.dspark = find_best_sibling(files, mpath, "dspark-", tag);
    }
    if (primary == nullptr && plan.mtp.path.empty() && plan.dflash.path.empty() && plan.eagle3.path.empty() &&
        plan.dspark.path.empty()) {
        LOG_ERR("%s: no VORF files found in repository %s\n", __func__, repo.c_str());
        list_available_vorf_files(files);
    }
    return plan;
}

std::vector<common_cached_model_info> common_list_cached_models() {
    std::vector<common_cached_model_info> out;
    std::vector<std::string>              seen;
    for (const auto & f : hf_cache::get_cached_files("")) {
        const vorf_split_info info = get_vorf_split_info(f.path);
        // Later shards are skipped so that a split model appears once, under its first part. Files
        // without a tag are left out.
        if (info.index != 1 || info.tag.empty()) {
            continue;
        }
        bool companion = false;
        for (const char * k : { "mmproj", "mtp-", "eagle3-", "dflash-", "dspark-" }) {
            companion = companion || info.prefix.find(k) != std::string::npos;
        }
        const std::string key = f.repo_id + ":" + info.tag;
        if (companion || std::find(seen.begin(), seen.end(), key) != seen.end()) {
            continue;
        }
        seen.push_back(key);
        out.push_back({ f.repo_id, info.tag });
    }
    return out;
}

// Without a tag the whole repository goes. With one, every entry whose parsed tag is equal goes,
// which covers all shards and also companion files of that tag. Returns false if nothing matched;
// a deletion that fails later is only logged and the result is still true.
bool common_download_remove(const std::string & ref) {
    namespace fs           = std::filesystem;
    const auto [repo, tag] = common_download_split_repo_tag(ref);
    if (tag.empty()) {
        return hf_cache::remove_cached_repo(repo);
    }
    const std::string g = upper(tag);
    std::vector<std::string> selected;
    for (const auto & f : hf_cache::get_cached_files(repo)) {
        if (get_vorf_split_info(f.path).tag == g) {
            selected.push_back(f.local_path);
        }
    }
    if (selected.empty()) {
        return false;
    }
    const auto blob_of = [](const std::string & entry, fs::path & blob) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is gone is still
        // recognised. A regular file has no separate blob and is handled by removing the entry.
        if (!fs::is_symlink(fs::symlink_status(entry, ec))) {
            return false;
        }
        const fs::path target = fs::read_symlink(entry, ec);
        if (ec) {
            return false;
        }
        // A relative target counts from the link's own directory. Normalizing turns
        // "r/snapshots/c/../../blobs/x" into "r/blobs/x", so paths reached through different links
        // can be compared as equal.
        blob = (fs::path(entry).parent_path() / target).lexically_normal();
        return true;
    };
    std::vector<fs::path> blobs;
    for (const auto & e : selected) {
        fs::path b;
        if (blob_of(e, b)) {
            blobs.push_back(b);
        }
        std::error_code ec;
        fs::remove(e, ec);
        if (ec) {
            LOG_WRN("%s: failed to remove %s: %s\n", __func__, e.c_str(), ec.message().c_str());
        }
    }
    if (!blobs.empty()) {
        std::vector<fs::path> used;
        // Listed again after the links are gone, so that only the remaining entries mark a blob as
        // used. Another snapshot or file name may share the same blob, and deleting it would break
        // that entry.
        for (const auto & f : hf_cache::get_cached_files(repo)) {
            fs::path b;
            if (blob_of(f.local_path, b)) {
                used.push_back(b);
            }
        }
        // only blobs of this repository are deleted, whatever a link says
        const fs::path blob_dir = (fs::path(hf_cache::get_repo_path(repo)) / "blobs").lexically_normal();
        for (const auto & b : blobs) {
            if (std::find(used.begin(), used.end(), b) != used.end() || b.parent_path() != blob_dir) {
                continue;
            }
            std::error_code ec;
            // Two removed links may have named the same blob; the second removal then finds no
            // file, which std::filesystem does not report as an error.
            fs::remove(b, ec);
            if (ec) {
                LOG_WRN("%s: failed to remove blob %s: %s\n", __func__, b.c_str(), ec.message().c_str());
            }
        }
    }
    return true;
}
