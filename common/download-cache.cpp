/*
 * Keeps a local copy of hub repositories in the Hugging Face cache layout and asks the hub what a
 * repository holds. The online path resolves a branch to a commit, stores that commit under refs,
 * then turns the file tree of the commit into hf_file entries saying where to fetch each file and
 * where it belongs. After a download, finalize_file makes the blob visible in the snapshot folder.
 * The offline path builds the same kind of entries from refs and snapshots alone. Names from the
 * hub or the caller are validated before they become part of a path.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/download-cache"
#include "download.h"

#include "log.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;
using json   = nlohmann::json;

namespace hf_cache {

// Shared by all finalize_file calls in the process. It goes from false to true at the first link
// that cannot be made and is not reset, so later files are moved without trying a link again.
static std::atomic<bool> symlinks_disabled{ false };

std::string compute_cache_directory() {
    struct source { const char * var; std::vector<const char *> suffix; };
    // The order is the priority: the first variable that is set and not empty wins. The suffix is
    // appended to its value, so HF_HOME=/data/hf gives /data/hf/hub, while VOMBA_CACHE=/data/hf is
    // used as it stands.
    const source sources[] = {
        { "VOMBA_CACHE", {} },
        { "HF_HUB_CACHE", {} },
        { "HUGGINGFACE_HUB_CACHE", {} },
        { "HF_HOME", { "hub" } },
        { "XDG_CACHE_HOME", { "huggingface", "hub" } },
        { "HOME", { ".cache", "huggingface", "hub" } },
    };
    for (const auto & s : sources) {
        const char * v = std::getenv(s.var);
        if (v != nullptr && *v != '\0') {
            fs::path p = v;
            for (const char * part : s.suffix) {
                p /= part;
            }
            return p.string();
        }
    }
    // Reached when not even HOME has a value; the user database still knows the home directory.
    const passwd * pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
        return (fs::path(pw->pw_dir) / ".cache" / "huggingface" / "hub").string();
    }
    throw std::runtime_error("Failed to determine HF cache directory");
}

std::string get_cache_directory() {
    // Computed on the first call and kept, so later changes to the environment have no effect. If
    // the computation throws, the static stays uninitialized and the next call tries again.
    static const std::string root = compute_cache_directory();
    return root;
}

// Maps "org/name" to the folder "models--org--name". get_cached_files reverses this, which works
// because a valid id has no two separators in a row and so no "--" of its own. The id is not
// checked here; callers validate it first.
std::string get_repo_path(const std::string & repo_id) {
    std::string name = repo_id;
    common_string_replace_all(name, "/", "--");
    return (fs::path(get_cache_directory()) / ("models--" + name)).string();
}

static bool is_separator(char c) {
    return c == '-' || c == '.' || c == '/';
}

// Accepts "org/name" with exactly one slash. As '-', '.' and '/' may neither touch each other nor
// stand at an end, "a/..", "a--b/c" and "a-/b" all fail. That rules out parent folders in the path
// and keeps the folder name reversible.
bool is_valid_repo_id(const std::string & id) {
    if (id.empty() || id.size() > 256 || is_separator(id.front()) || is_separator(id.back())) {
        return false;
    }
    int slashes = 0;
    for (size_t i = 0; i < id.size(); ++i) {
        const unsigned char c = (unsigned char) id[i];
        if (is_separator((char) c)) {
            if (i > 0 && is_separator(id[i - 1])) {
                return false;
            }
            slashes += c == '/';
        } else if (!std::isalnum(c) && c != '_') {
            return false;
        }
    }
    return slashes == 1;
}

static bool is_hex(const std::string & s, size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A git object id has 40 hex digits (SHA-1), an LFS content id 64 (SHA-256).
bool is_valid_oid(const std::string & oid) {
    return is_hex(oid, 40) || is_hex(oid, 64);
}

bool is_valid_commit(const std::string & commit) {
    return is_hex(commit, 40);
}

// Compares path text only and follows no links. Both paths are normalized and matched component by
// component, so a sibling sharing a prefix does not pass: base /c/repo with rel ../repo2/x gives
// /c/repo2/x, and "repo2" differs from "repo". A rel that resolves to the base itself is accepted.
bool is_valid_subpath(const std::string & base, const std::string & rel) {
    const fs::path r = rel;
    if (r.has_root_directory() || r.has_root_name()) {
        return false;
    }
    std::error_code ec;
    const fs::path  b = fs::absolute(base, ec).lexically_normal();
    if (ec) {
        return false;
    }
    const fs::path t = (b / r).lexically_normal();
    auto           j = t.begin();
    for (auto i = b.begin(); i != b.end(); ++i) {
        // A base ending in a slash has an empty last component, which has no counterpart in the
        // joined path.
        if (i->empty()) {
            continue;
        }
        if (j == t.end() || *i != *j) {
            return false;
        }
        ++j;
    }
    return true;
}

bool is_safe_network_path(const std::string & base, const std::string & rel) {
    // The empty test must come first because back() needs at least one character. A zero byte
    // would cut the name short in system calls that take C strings.
    if (rel.empty() || rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos ||
        rel.find("//") != std::string::npos || rel.back() == '/') {
        return false;
    }
    for (const std::string & part : common_string_split(rel, "/")) {
        if (part == ".." || part == ".") {
            return false;
        }
    }
    // a link already in the cache must not lead a write outside
    return is_valid_subpath(base, rel) && common_fs_path_is_inside(base, rel);
}

// The commit of refs/main, else of the first valid ref.
static std::string get_cached_ref(const fs::path & repo) {
    const fs::path  refs = repo / "refs";
    std::error_code ec;
    if (!fs::is_directory(refs, ec)) {
        return "";
    }
    std::string first;
    // Directory order is unspecified, so without a main ref the result is whichever valid ref
    // comes up first.
    for (const auto & e : fs::directory_iterator(refs)) {
        if (!e.is_regular_file(ec)) {
            continue;
        }
        std::ifstream in(e.path());
        std::string   line;
        if (!std::getline(in, line) || line.empty()) {
            continue;
        }
        if (!is_valid_commit(line)) {
            LOG_WRN("%s: skip invalid commit: %s\n", "get_cached_ref", line.c_str());
            continue;
        }
        if (e.path().filename() == "main") {
            return line;
        }
        if (first.empty()) {
            first = line;
        }
    }
    return first;
}

// An empty repo_id lists every cached repository; otherwise only the matching one. No network is
// used, and a repository without a usable ref or without the snapshot of that commit is left out.
std::vector<hf_file> get_cached_files(const std::string & repo_id) {
    std::vector<hf_file> out;
    const fs::path       root = get_cache_directory();
    std::error_code      ec;
    if (!fs::exists(root, ec)) {
        return out;
    }
    if (!repo_id.empty() && !is_valid_repo_id(repo_id)) {
        LOG_WRN("%s: invalid repository: %s\n", "get_cached_files", repo_id.c_str());
        return out;
    }
    for (const auto & e : fs::directory_iterator(root)) {
        if (!e.is_directory(ec) || !fs::exists(fs::symlink_status(e.path() / "snapshots", ec))) {
            continue;
        }
        const std::string name = e.path().filename().string();
        if (name.rfind("models--", 0) != 0) {
            continue;
        }
        // Skips the 8 characters of "models--", then "org--name" becomes "org/name". The result is
        // validated again, since any folder may lie in the cache.
        std::string id = name.substr(8);
        common_string_replace_all(id, "--", "/");
        if (!is_valid_repo_id(id) || (!repo_id.empty() && id != repo_id)) {
            continue;
        }
        const std::string commit = get_cached_ref(e.path());
        if (commit.empty()) {
            continue;
        }
        const fs::path snap = e.path() / "snapshots" / commit;
        if (!fs::is_directory(snap, ec)) {
            continue;
        }
        for (const auto & f : fs::recursive_directory_iterator(snap)) {
            // Links count as files because finalize_file normally fills the snapshot with links to
            // blobs. The target is not looked at, so a link whose blob is gone is listed too.
            const bool link = f.is_symlink(ec);
            if (!link && !f.is_regular_file(ec)) {
                continue;
            }
            const std::string rel = f.path().lexically_relative(snap).generic_string();
            if (rel.empty()) {
                continue;
            }
            hf_file file;
            file.path       = rel;
            file.local_path = f.path().string();
            // Equal paths tell finalize_file that nothing is left to do.
            file.final_path = file.local_path;
            file.repo_id    = id;
            out.push_back(std::move(file));
        }
    }
    return out;
}

// Puts a downloaded blob at its place in the snapshot: by link if possible, else by move, else by
// copy. It returns final_path in every case, also when all three fail, so the return value does
// not prove that the file exists.
std::string finalize_file(const hf_file & file) {
    const std::string & src = file.local_path;
    const std::string & dst = file.final_path;
    std::error_code     ec;
    // symlink_status looks at the link itself, so a dangling link at dst counts as present and is
    // left alone.
    if (src == dst || fs::exists(fs::symlink_status(dst, ec)) || !fs::exists(src, ec)) {
        return dst;
    }
    const fs::path parent = fs::path(dst).parent_path();
    fs::create_directories(parent, ec);
    if (!symlinks_disabled.load()) {
        // A relative target keeps the link valid when the whole cache is moved. For blobs/abc and
        // a file directly in snapshots/123 it is ../../blobs/abc. The parent folder was created
        // above so that the path can be resolved against it.
        const fs::path target = fs::relative(src, parent, ec);
        if (!ec && !target.empty()) {
            fs::create_symlink(target, dst, ec);
            if (!ec) {
                return dst;
            }
        }
        // exchange returns the old value, so with several threads failing at once only one prints
        // the warnings.
        if (!symlinks_disabled.exchange(true)) {
            LOG_WRN("%s: failed to create symlink: %s\n", "finalize_file", ec.message().c_str());
            LOG_WRN("%s: switching to degraded mode\n", "finalize_file");
        }
    }
    // After a move the blob is no longer under blobs. A rename cannot cross file systems; the copy
    // that follows can, and it leaves the source in place.
    fs::rename(src, dst, ec);
    if (ec) {
        LOG_WRN("%s: failed to move file to snapshots: %s\n", "finalize_file", ec.message().c_str());
        fs::copy_file(src, dst, ec);
        if (ec) {
            LOG_ERR("%s: failed to copy file to snapshots: %s\n", "finalize_file", ec.message().c_str());
        }
    }
    return dst;
}

// The id is checked before a path is built from it, because the whole folder is deleted
// recursively. Returns true only if something was removed; a repository that was not cached gives
// false.
bool remove_cached_repo(const std::string & repo_id) {
    if (!is_valid_repo_id(repo_id)) {
        LOG_WRN("%s: invalid repository: %s\n", "remove_cached_repo", repo_id.c_str());
        return false;
    }
    const std::string dir = get_repo_path(repo_id);
    std::error_code   ec;
    const auto        n = fs::remove_all(dir, ec);
    if (ec) {
        LOG_ERR("%s: failed to remove repo cache %s: %s\n", "remove_cached_repo", dir.c_str(), ec.message().c_str());
        return false;
    }
    return n > 0 && n != static_cast<std::uintmax_t>(-1);
}

// The hub's token form: "hf_" then 34 to 253 letters and digits.
static bool is_valid_token(const std::string & t) {
    // The limits include the prefix: 3 + 34 = 37 and 3 + 253 = 256. Allowing only letters and
    // digits after it also keeps line breaks out of the Authorization header.
    if (t.size() < 37 || t.size() > 256 || t.rfind("hf_", 0) != 0) {
        return false;
    }
    return std::all_of(t.begin() + 3, t.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// 16 << 20 is 16777216 bytes; shifting back by 20 gives the 16 shown in the error message.
static constexpr int64_t k_api_max_body = 16 << 20;
static constexpr size_t  k_max_files    = 10000;

// Returns the parsed body of a 200 answer and throws in all other cases, including a body that is
// not JSON. A malformed token does not stop the request; it is sent without authentication.
json api_get(const std::string & url, const std::string & token) {
    common_http_headers headers = {
        { "User-Agent", std::string("vombakit/") + vomba_build_info() },
        { "Accept", "application/json" },
    };
    if (!token.empty()) {
        if (is_valid_token(token)) {
            headers.emplace_back("Authorization", "Bearer " + token);
        } else {
            LOG_WRN("%s: invalid token, authentication disabled\n", "api_get");
        }
    }
    std::string body;
    bool        too_big = false;
    const common_http_response r = common_http_request(url, true, headers, nullptr, [&](const char * d, size_t n) {
        body.append(d, n);
        // Tested after the append, so the body can exceed the limit by at most the last chunk
        // before the callback returns false.
        too_big = (int64_t) body.size() > k_api_max_body;
        return !too_big;
    });
    // Comes before the transport check so that an oversized answer is reported as such and not as
    // a general request error.
    if (too_big) {
        throw std::runtime_error("hub answer larger than " + std::to_string(k_api_max_body >> 20) + " MiB");
    }
    if (r.status < 0 || !r.error.empty()) {
        throw std::runtime_error("HTTPLIB failed: " + r.error);
    }
    if (r.status == 200) {
        return json::parse(body);
    }
    std::string err = body;
    // With exceptions turned off, a body that is not JSON gives a discarded value, for which
    // is_object() is false, and the raw text stays the message. A 404 with {"error":"not found"}
    // reads "GET failed (404): not found".
    const json  j   = json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
        err = j["error"].get<std::string>();
    }
    throw std::runtime_error("GET failed (" + std::to_string(r.status) + "): " + err);
}

// Writes to a temporary file beside the ref and renames it over the old one, so a reader sees
// either the old commit or the new one, not a partial write. Throws on failure, after removing the
// temporary file.
static void write_ref(const fs::path & ref, const std::string & commit) {
    std::error_code ec;
    fs::create_directories(ref.parent_path(), ec);
    const std::string tmp = ref.string() + ".tmp";
    bool              ok  = false;
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        // The flush brings out write errors such as a full disk before the rename replaces the old
        // ref. The enclosing block closes the file first.
        ok = out && (out << commit) && (out.flush(), (bool) out);
    }
    if (ok) {
        fs::rename(tmp, ref, ec);
        ok = !ec;
    }
    if (!ok) {
        fs::remove(tmp, ec);
        throw std::runtime_error("failed to write file: " + ref.string());
    }
}

// Picks the commit of "main", or of the first valid branch if there is no main, and records it for
// offline use by get_cached_ref. Returns an empty string on any failure, including a ref that
// could not be written.
static std::string get_repo_commit(const std::string & repo_id, const std::string & token) {
    try {
        const json j = api_get(common_get_model_endpoint() + "api/models/" + repo_id + "/refs", token);
        // contains() must precede each operator[]: on a const json object, reading a missing key
        // is undefined behaviour. The same holds for the loops over branches and files.
        if (!j.is_object() || !j.contains("branches") || !j["branches"].is_array()) {
            LOG_WRN("%s: missing 'branches' for '%s'\n", "get_repo_commit", repo_id.c_str());
            return "";
        }
        const fs::path refs = fs::path(get_repo_path(repo_id)) / "refs";
        std::string    name, commit;
        for (const auto & b : j["branches"]) {
            if (!b.is_object() || !b.contains("name") || !b["name"].is_string() || !b.contains("targetCommit") ||
                !b["targetCommit"].is_string()) {
                continue;
            }
            const std::string n = b["name"].get<std::string>();
            const std::string c = b["targetCommit"].get<std::string>();
            // checked from the repository folder, so a "refs" link leading outside counts too
            if (!is_safe_network_path(get_repo_path(repo_id), "refs/" + n)) {
                LOG_WRN("%s: skip invalid branch: %s\n", "get_repo_commit", n.c_str());
                continue;
            }
            if (!is_valid_commit(c)) {
                LOG_WRN("%s: skip invalid commit: %s\n", "get_repo_commit", c.c_str());
                continue;
            }
            // With branches dev, main, test, dev is taken first, main then replaces it and the
            // loop ends. Only the chosen branch gets a ref file.
            if (name.empty() || n == "main") {
                name   = n;
                commit = c;
            }
            if (n == "main") {
                break;
            }
        }
        if (name.empty()) {
            LOG_WRN("%s: no valid branch for '%s'\n", "get_repo_commit", repo_id.c_str());
            return "";
        }
        write_ref(refs / name, commit);
        return commit;
    } catch (const json::exception & e) {
        LOG_ERR("%s: JSON error: %s\n", "get_repo_commit", e.what());
    } catch (const std::exception & e) {
        LOG_ERR("%s: error: %s\n", "get_repo_commit", e.what());
    }
    return "";
}

// Lists the files of the repository's current commit without downloading them. Errors are logged,
// not thrown: a failed lookup gives an empty list, and a single bad entry is skipped.
std::vector<hf_file> get_repo_files(const std::string & repo_id, const std::string & token) {
    std::vector<hf_file> out;
    if (!is_valid_repo_id(repo_id)) {
        LOG_WRN("%s: invalid repository: %s\n", "get_repo_files", repo_id.c_str());
        return out;
    }
    const std::string commit = get_repo_commit(repo_id, token);
    if (commit.empty()) {
        LOG_WRN("%s: failed to resolve commit for %s\n", "get_repo_files", repo_id.c_str());
        return out;
    }
    try {
        const std::string endpoint = common_get_model_endpoint();
        // The tree is requested by commit, not by branch, so the listing, the URLs and the
        // snapshot folder agree even if the branch moves meanwhile.
        const json j = api_get(endpoint + "api/models/" + repo_id + "/tree/" + commit + "?recursive=true", token);
        if (!j.is_array()) {
            LOG_WRN("%s: response is not an array for '%s'\n", "get_repo_files", repo_id.c_str());
            return out;
        }
        // A listing above the limit is refused whole; a cut one would look like a complete
        // repository.
        if (j.size() > k_max_files) {
            LOG_ERR("%s: repository '%s' lists %zu files, more than %zu: refused\n", "get_repo_files",
                    repo_id.c_str(), j.size(), k_max_files);
            return out;
        }
        const fs::path repo = get_repo_path(repo_id);
        const fs::path snap = repo / "snapshots" / commit;
        for (const auto & e : j) {
            if (!e.is_object() || !e.contains("type") || e["type"] != "file" || !e.contains("path") ||
                !e["path"].is_string()) {
                continue;
            }
            const std::string path = e["path"].get<std::string>();
            std::string       oid;
            // For an LFS file the outer oid names the small pointer file, not the content, so only
            // the inner one is used. If that is missing, oid stays empty instead of falling back
            // to the outer one.
            if (e.contains("lfs") && e["lfs"].is_object()) {
                if (e["lfs"].contains("oid") && e["lfs"]["oid"].is_string()) {
                    oid = e["lfs"]["oid"].get<std::string>();
                }
            } else if (e.contains("oid") && e["oid"].is_string()) {
                oid = e["oid"].get<std::string>();
            }
            // Checked from the repository folder, so a "snapshots" link that leads elsewhere is
            // noticed as well.
            if (!is_safe_network_path(repo.string(), "snapshots/" + commit + "/" + path)) {
                LOG_WRN("%s: skip invalid path: %s\n", "get_repo_files", path.c_str());
                continue;
            }
            // The oid becomes a file name under blobs, so it must be plain hex. An empty one is
            // allowed and handled below.
            if (!oid.empty() && !is_valid_oid(oid)) {
                LOG_WRN("%s: skip invalid oid: %s\n", "get_repo_files", oid.c_str());
                continue;
            }
            hf_file f;
            f.repo_id    = repo_id;
            f.path       = path;
            f.oid        = oid;
            f.url        = endpoint + repo_id + "/resolve/" + commit + "/" + path;
            f.final_path = (snap / path).string();
            std::error_code ec;
            // With an oid and nothing yet in the snapshot, the file goes to blobs/<oid> and
            // finalize_file links it later. Otherwise both paths are equal and finalize_file
            // returns at once.
            if (!oid.empty() && !fs::exists(fs::symlink_status(f.final_path, ec))) {
                f.local_path = (repo / "blobs" / oid).string();
                if (!common_fs_path_is_inside(repo.string(), "blobs/" + oid)) {
                    LOG_WRN("%s: skip path leaving the cache: %s\n", "get_repo_files", f.local_path.c_str());
                    continue;
                }
            } else {
                f.local_path = f.final_path;
            }
            out.push_back(std::move(f));
        }
    } catch (const json::exception & e) {
        LOG_ERR("%s: JSON error: %s\n", "get_repo_files", e.what());
    } catch (const std::exception & e) {
        LOG_ERR("%s: error: %s\n", "get_repo_files", e.what());
    }
    return out;
}

} // namespace hf_cache
