#pragma once

// Model sources: turns the hub repositories, download addresses and container-registry references of
// common_params into local files. Planning asks the hub (or, offline, the cache) which files to fetch;
// applying runs the downloads and writes the local paths back into the record.
//
// The transfers themselves (hub listing, resumable HTTP downloads, registry pulls) belong to the download
// layer; this build has none, so an online hub plan, an http download and a registry pull fail with a
// message saying so, while offline use, local paths and the path write-back work. Planning and applying
// run on the caller's thread; the downloads of one apply run concurrently and call the progress callback
// from their threads.

#include "common.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hf_cache {

// One file of a hub repository.
struct hf_file {
    std::string path;       // inside the repository
    std::string url;        // download address
    std::string local_path; // the cache blob the download writes; empty: the file is not in the plan
    std::string final_path; // the snapshot entry the model is read from
    std::string oid;
    std::string repo_id;
};

// Makes the final path exist (a symbolic link to the blob, a copy when links fail) and returns it, even
// when neither exists.
std::string finalize_file(const hf_file & file);

} // namespace hf_cache

// Observer of downloads; called from the download threads.
struct common_download_callback {
    virtual ~common_download_callback() = default;
    virtual void on_start(const std::string & url) { (void) url; }
    virtual void on_update(const std::string & url, size_t done_bytes, size_t total_bytes) {
        (void) url;
        (void) done_bytes;
        (void) total_bytes;
    }
    virtual void on_done(const std::string & url, bool ok) {
        (void) url;
        (void) ok;
    }
    virtual bool is_cancelled() const { return false; }
};

struct common_download_opts {
    std::string                                      token; // sent as a bearer token; empty for none
    std::vector<std::pair<std::string, std::string>> headers;
    bool                                             offline      = false;
    bool                                             fetch_mmproj = false;
    bool                                             fetch_mtp    = false;
    bool                                             fetch_eagle3 = false;
    bool                                             fetch_dflash = false;
    bool                                             fetch_dspark = false;
    common_download_callback *                       callback     = nullptr; // not owned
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
// network in clear. Errors of the hub queries propagate.
common_models_handler common_models_handler_init(const common_params & params, enum vomba_example ex);

// Runs the plan and the direct downloads and writes the local paths back into the record (model,
// projector, vocoder, draft, speculative type of a draft head, preset). Throws when a download fails.
void common_models_handler_apply(common_models_handler & handler, common_params & params,
                                 common_download_callback * callback);

// True when the main repository is a preset repository.
bool common_models_handler_is_preset_repo(const common_models_handler & handler);

// The download layer. Every function may throw std::runtime_error.
common_download_hf_plan common_download_get_hf_plan(const common_params_model & model,
                                                    const common_download_opts & opts);
// Every part of a split model ("-00001-of-00003"), or the address alone.
std::vector<std::string> common_download_get_all_parts(const std::string & url);
// A status code: 304 for a file used as it is, -1 offline without the file; throws for an address without
// a scheme, an https address, and (in this build) any download.
int common_download_file_single(const std::string & url, const std::string & path, const common_download_opts & opts,
                                bool hub_file);
// All tasks at once, one thread each; throws "Download '<url>' failed with status code: <n>" for a status
// outside 200 to 399, or the exception of a task.
void common_download_run_tasks(const std::vector<common_download_task> & tasks);
// Pulls a registry model into the cache and returns its local path. This build has no registry client:
// the library's definition is weak and throws; a program (or a test) may supply its own.
std::string common_docker_resolve_model(const std::string & reference);
