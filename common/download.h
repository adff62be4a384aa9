#pragma once

// Model sources: turns the hub repositories, download addresses and container-registry references of
// common_params into local files. Planning asks the hub (or, offline, the cache) which files to fetch;
// applying runs the downloads and writes the local paths back into the record.
//
// Files of the hub live in a cache laid out as the hub's own (models--owner--name/blobs, refs, snapshots),
// so other tools reading that cache find them. Every transfer is plain HTTP: an https address is refused.
// A download is written under a temporary name and renamed only when complete. Planning and applying run
// on the caller's thread; the downloads of one apply run concurrently and call the progress observer from
// their threads.

#include "common.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
class Client;
}

// ---------------------------------------------------------------------------------------------
// HTTP client

struct common_http_address {
    std::string scheme;
    std::string user;
    std::string password;
    std::string host; // an IPv6 literal without brackets
    int         port = 0;
    std::string path; // query included; "/" when the address has none
};

// Throws std::runtime_error "invalid URL: no scheme", "unsupported URL scheme: <s>", "invalid IPv6 URL
// authority: <a>", "error: invalid URL format"; a port without digits throws the conversion's error.
common_http_address common_http_parse_url(const std::string & url);
// "[host]" for an IPv6 literal, the host otherwise.
std::string     common_http_format_host(const std::string & host);
// The message that refuses an https address.
std::string     common_http_https_refusal();
// Parses the address and makes a client for it (basic authentication from the user part); https throws
// the refusal. The client does not follow redirects itself: see common_http_request.
std::pair<std::unique_ptr<httplib::Client>, common_http_address> common_http_client(const std::string & url);

using common_http_headers = std::vector<std::pair<std::string, std::string>>;

struct common_http_response {
    int                 status = -1; // -1: no answer
    std::string         error;       // the client library's name of the failure when there was no answer
    common_http_headers headers;
    std::string         url;         // the address that answered, after redirects
};

// One request with redirects followed (at most 10), each hop checked: an https target is refused, and
// the "Authorization" header and the user part travel only to the host and port of the first address.
// on_body gets the body of the final answer chunk by chunk (the answer is passed first to on_head, which
// may return false to abort); returning false aborts. GET when get is true, else HEAD.
common_http_response common_http_request(const std::string & url, bool get, const common_http_headers & headers,
                                         const std::function<bool(const common_http_response &)> & on_head,
                                         const std::function<bool(const char *, size_t)> &        on_body,
                                         int64_t timeout_s = 0);

struct common_http_fetch_params {
    common_http_headers headers;
    int64_t             timeout  = 0; // seconds; 0 or less keeps the library's defaults
    int64_t             max_size = 0; // body bytes; 0 means no limit
};

// (status, body) of a GET; throws "error: cannot make GET request" without an answer or for a body over
// max_size, and the address errors above. A default "User-Agent" is added unless one is given.
std::pair<int64_t, std::vector<char>> common_http_get_content(const std::string & url,
                                                              const common_http_fetch_params & params);

// ---------------------------------------------------------------------------------------------
// The local hub cache

namespace hf_cache {

// One file of a hub repository.
struct hf_file {
    std::string path;       // inside the repository, "/"-separated
    std::string url;        // download address; empty for files found in the cache
    std::string local_path; // where the download writes (the blob when the snapshot entry is missing)
    std::string final_path; // the snapshot entry the model is read from
    std::string oid;
    std::string repo_id;
};

// VOMBA_CACHE, HF_HUB_CACHE, HUGGINGFACE_HUB_CACHE, HF_HOME/hub, XDG_CACHE_HOME/huggingface/hub,
// HOME/.cache/huggingface/hub, then the user database's home; throws "Failed to determine HF cache
// directory". get_cache_directory computes it once per process.
std::string compute_cache_directory();
std::string get_cache_directory();
std::string get_repo_path(const std::string & repo_id);

bool is_valid_repo_id(const std::string & repo_id);
bool is_valid_oid(const std::string & oid);
bool is_valid_commit(const std::string & commit);
// Lexically: rel is relative and base/rel stays in base.
bool is_valid_subpath(const std::string & base, const std::string & rel);
// A name from the network: a valid sub-path without NUL, backslash or empty parts, and, with links
// resolved, still inside base.
bool is_safe_network_path(const std::string & base, const std::string & rel);

// The files of the current commit of a repository (every cached repository for an empty id).
std::vector<hf_file> get_cached_files(const std::string & repo_id);
// Puts a finished download in place (a relative symbolic link to the blob, else the file moved) and returns
// final_path.
std::string          finalize_file(const hf_file & file);
bool                 remove_cached_repo(const std::string & repo_id);

// The parsed JSON of a 200 answer of the hub API; throws otherwise. Bodies above 16 MiB are refused.
nlohmann::json       api_get(const std::string & url, const std::string & token);
// The files of the repository's current commit on the hub; empty after logging when anything fails.
std::vector<hf_file> get_repo_files(const std::string & repo_id, const std::string & token);

} // namespace hf_cache

// ---------------------------------------------------------------------------------------------
// Progress

struct common_download_progress {
    std::string url;
    uint64_t    downloaded = 0; // bytes present so far, a resumed part included
    uint64_t    total      = 0; // 0 while not known
    bool        cached     = false;
};

// Observer of downloads; called from the download threads.
struct common_download_callback {
    virtual ~common_download_callback() = default;
    virtual void on_start(const common_download_progress & p)           = 0;
    virtual void on_update(const common_download_progress & p)          = 0;
    virtual void on_done(const common_download_progress & p, bool ok)   = 0;
    virtual bool is_cancelled() const { return false; }
};

// One line per running download on a terminal; draws nothing when standard output is not one.
class common_progress_bar : public common_download_callback {
  public:
    void on_start(const common_download_progress & p) override;
    void on_update(const common_download_progress & p) override;
    void on_done(const common_download_progress & p, bool ok) override;

    // The line drawn for p (without the cursor moves); for tests.
    std::string render(const common_download_progress & p) const;
    const std::string & shown_name() const { return name; }

  private:
    std::string name;
    size_t      width = 0;
};

// ---------------------------------------------------------------------------------------------
// Downloads and plans

struct common_download_opts {
    std::string         token; // sent as a bearer token; empty for none
    common_http_headers headers;
    bool                offline      = false;
    bool                fetch_mmproj = false;
    bool                fetch_mtp    = false;
    bool                fetch_eagle3 = false;
    bool                fetch_dflash = false;
    bool                fetch_dspark = false;
    common_download_callback * callback = nullptr; // not owned
    std::string         sha256;                    // when set, the finished bytes must have this digest
};

// What to fetch from one hub repository.
struct common_download_hf_plan {
    hf_cache::hf_file              primary;
    std::vector<hf_cache::hf_file> files; // the primary file and, for a split model, all its parts
    hf_cache::hf_file              mmproj;
    hf_cache::hf_file              mtp;
    hf_cache::hf_file              eagle3;
    hf_cache::hf_file              dflash;
    hf_cache::hf_file              dspark;
    hf_cache::hf_file              preset; // a repository with "preset.ini" plans that file alone
};

struct common_download_task {
    common_download_opts  opts;
    std::string           url;
    std::string           local_path;
    std::function<void()> on_done; // run after all downloads, on the caller's thread; may be empty
    bool                  hub_file = false; // an existing local file of a hub plan is used as it is
};

struct common_models_handler {
    common_download_hf_plan model;
    common_download_hf_plan draft;
    common_download_hf_plan vocoder;
    common_download_opts    opts; // without a callback
};

// The cache file a download address is stored in: the address's last path segment without query and
// fragment, in the cache directory (created when missing).
std::string common_get_default_local_path(const std::string & url);

// Plans the downloads of the record's hub repositories. The hub token goes into the options only when
// the hub endpoint is a loopback address: the transfers speak plain HTTP, so the token would cross the
// network in clear.
common_models_handler common_models_handler_init(const common_params & params, enum vomba_example ex);

// Runs the plan and the direct downloads and writes the local paths back into the record (model,
// projector, vocoder, draft, speculative type of a draft head, preset). Throws when a download fails or,
// offline, when a file is not in the cache.
void common_models_handler_apply(common_models_handler & handler, common_params & params,
                                 common_download_callback * callback);

// True when the main repository is a preset repository.
bool common_models_handler_is_preset_repo(const common_models_handler & handler);

// owner/name[:tag]; throws std::invalid_argument for a repository part without exactly one "/".
std::pair<std::string, std::string> common_download_split_repo_tag(const std::string & ref);

struct vorf_split_info {
    std::string prefix;
    std::string tag; // upper case; empty when none
    int         index = 0;
    int         count = 0;
};
vorf_split_info get_vorf_split_info(const std::string & name);
bool            vorf_filename_is_model(const std::string & path);
int             extract_quant_bits(const std::string & name);
// The companion of the model at model_path that fits best (deepest folder, then named by tag, then
// nearest in bits); an empty entry when none.
hf_cache::hf_file find_best_sibling(const std::vector<hf_cache::hf_file> & files, const std::string & model_path,
                                    const std::string & keyword, const std::string & tag);

common_download_hf_plan common_download_get_hf_plan(const common_params_model & model,
                                                    const common_download_opts & opts);
// Every part of a split model ("-00001-of-00003"), or the address alone.
std::vector<std::string> common_download_get_all_parts(const std::string & url);
// A status code: 304 for a file used as it is, 200-299 after a transfer, -1 for a local failure, else the
// server's failing status. Throws for a malformed or https address.
int common_download_file_single(const std::string & url, const std::string & path, const common_download_opts & opts,
                                bool hub_file);
// All tasks at once, one thread each; throws "Download '<url>' failed with status code: <n>" for a status
// outside 200 to 399, or the exception of a task.
void common_download_run_tasks(const std::vector<common_download_task> & tasks);

// A registry reference [host[:port]/]repository[:tag].
struct common_docker_ref {
    std::string host; // with ":port"; empty for the default registry
    std::string repo;
    std::string tag;
};
// Throws std::invalid_argument for a malformed reference.
common_docker_ref common_docker_parse_ref(const std::string & reference);
// Pulls a registry model into the cache and returns its local path; logs and throws on failure.
std::string common_docker_resolve_model(const std::string & reference);

// Lower-case hexadecimal SHA-256 of a file; empty when it cannot be read.
std::string common_sha256_file(const std::string & path);

struct common_cached_model_info {
    std::string repo;
    std::string tag;
    std::string to_string() const { return repo + ":" + tag; }
};
std::vector<common_cached_model_info> common_list_cached_models();
// owner/name removes the repository, owner/name:tag the files of that tag and the blobs nothing else uses.
bool common_download_remove(const std::string & ref);
