#define ZARN_FILE "common/download"
#include "download.h"

#include "log.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <stdexcept>

std::string common_params_model::get_name() const {
    if (!hf_repo.empty()) {
        return hf_repo;
    }
    if (!url.empty()) {
        return url;
    }
    return path;
}

// ---------------------------------------------------------------------------------------------
// The download layer's stand-ins

// The host of an address: after the scheme, before the path, without user information and port.
static std::string address_host(const std::string & url) {
    size_t start = url.find("://");
    start        = start == std::string::npos ? 0 : start + 3;
    std::string authority = url.substr(start, url.find('/', start) - start);
    const size_t at       = authority.rfind('@');
    if (at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority[0] == '[') {
        return authority.substr(1, authority.find(']') - 1);
    }
    return authority.substr(0, authority.find(':'));
}

static bool is_loopback_host(const std::string & host) {
    std::string h = host;
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return (char) std::tolower(c); });
    return h == "localhost" || h == "::1" || std::regex_match(h, std::regex("127(\\.[0-9]{1,3}){3}"));
}

namespace hf_cache {

std::string finalize_file(const hf_file & file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (file.final_path.empty() || file.local_path.empty() || !fs::exists(file.local_path, ec) ||
        fs::exists(fs::symlink_status(file.final_path, ec))) {
        return file.final_path;
    }
    fs::create_directories(fs::path(file.final_path).parent_path(), ec);
    fs::create_symlink(fs::relative(file.local_path, fs::path(file.final_path).parent_path(), ec), file.final_path, ec);
    if (ec) {
        LOG_WRN("%s: switching to degraded mode\n", __func__);
        fs::copy_file(file.local_path, file.final_path, fs::copy_options::overwrite_existing, ec);
    }
    return file.final_path;
}

} // namespace hf_cache

common_download_hf_plan common_download_get_hf_plan(const common_params_model & model,
                                                    const common_download_opts & opts) {
    if (opts.offline) {
        LOG_WRN("%s: no files of '%s' are in the model cache of this build\n", __func__, model.hf_repo.c_str());
        return {};
    }
    throw std::runtime_error("model hub downloads are not available in this build (repository '" + model.hf_repo +
                             "'); give the model file with -m");
}

std::vector<std::string> common_download_get_all_parts(const std::string & url) {
    static const std::regex split("-([0-9]{5})-of-([0-9]{5})\\.vorf$");
    std::smatch m;
    if (!std::regex_search(url, m, split)) {
        return { url };
    }
    const int n = std::stoi(m[2].str());
    std::vector<std::string> parts;
    for (int i = 1; i <= n; ++i) {
        parts.push_back(url.substr(0, (size_t) m.position(0)) + common_string_format("-%05d-of-%05d.vorf", i, n));
    }
    return parts;
}

int common_download_file_single(const std::string & url, const std::string & path, const common_download_opts & opts,
                                bool hub_file) {
    std::error_code ec;
    const bool      present = std::filesystem::exists(path, ec);
    if (opts.offline || (hub_file && present)) {
        if (present) {
            if (opts.callback) {
                opts.callback->on_done(url, true);
            }
            return 304;
        }
        LOG_ERR("%s: required file is not available in cache (offline mode): %s\n", __func__, path.c_str());
        return -1;
    }
    if (url.find("://") == std::string::npos) {
        throw std::invalid_argument("invalid URL: no scheme");
    }
    if (url.rfind("https://", 0) == 0) {
        throw std::runtime_error("HTTPS is not supported: " + url);
    }
    throw std::runtime_error("downloads are not available in this build: " + url);
}

void common_download_run_tasks(const std::vector<common_download_task> & tasks) {
    std::vector<std::future<int>> results;
    for (const auto & t : tasks) {
        results.push_back(std::async(std::launch::async, [&t] {
            return common_download_file_single(t.url, t.local_path, t.opts, t.hub_file);
        }));
    }
    std::exception_ptr first_error;
    for (size_t i = 0; i < results.size(); ++i) {
        try {
            const int status = results[i].get();
            if ((status < 200 || status > 399) && !first_error) {
                first_error = std::make_exception_ptr(std::runtime_error(common_string_format(
                    "Download '%s' failed with status code: %d", tasks[i].url.c_str(), status)));
            }
        } catch (...) {
            if (!first_error) {
                first_error = std::current_exception();
            }
        }
    }
    if (first_error) {
        std::rethrow_exception(first_error);
    }
}

__attribute__((weak)) std::string common_docker_resolve_model(const std::string & reference) {
    throw std::runtime_error("container registry downloads are not available in this build (model '" + reference +
                             "'); give the model file with -m");
}

// ---------------------------------------------------------------------------------------------
// Planning and applying

// The last path segment of an address, without fragment and query ("" when the address ends in "/").
static std::string url_file_name(const std::string & url) {
    std::string name   = url.substr(0, url.find('#'));
    name               = name.substr(0, name.find('?'));
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string common_get_default_local_path(const std::string & url) {
    return common_fs_get_cache_file(url_file_name(url));
}

static bool has_type(const common_params & params, enum common_speculative_type t) {
    return std::find(params.speculative.types.begin(), params.speculative.types.end(), t) !=
           params.speculative.types.end();
}

static bool is_present(const hf_cache::hf_file & f) {
    return !f.local_path.empty();
}

common_models_handler common_models_handler_init(const common_params & params, enum vomba_example ex) {
    common_models_handler h;
    common_download_opts & opts = h.opts;
    if (!params.hf_token.empty()) {
        const std::string endpoint = common_get_model_endpoint();
        if (is_loopback_host(address_host(endpoint))) {
            opts.token = params.hf_token;
        } else {
            static std::atomic<bool> logged{ false };
            if (!logged.exchange(true)) {
                LOG_WRN("%s: the hub token is withheld: downloads use plain HTTP and the hub endpoint %s is not on "
                        "this machine\n",
                        __func__, endpoint.c_str());
            }
        }
    }
    opts.offline      = params.offline;
    opts.fetch_mtp    = has_type(params, COMMON_SPECULATIVE_TYPE_DRAFT_MTP);
    opts.fetch_eagle3 = has_type(params, COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3);
    opts.fetch_dflash = has_type(params, COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH);
    opts.fetch_dspark = has_type(params, COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK);
    opts.fetch_mmproj = (ex == VOMBA_EXAMPLE_CHAT || ex == VOMBA_EXAMPLE_SERVER || ex == VOMBA_EXAMPLE_MTMD) &&
                        !params.no_mmproj && params.mmproj.path.empty() && params.mmproj.url.empty();

    if (!params.model.hf_repo.empty()) {
        h.model = common_download_get_hf_plan(params.model, opts);
    }
    if (!params.speculative.draft.model.hf_repo.empty()) {
        common_download_opts draft_opts = opts;
        if (params.speculative.types.size() == 1 && params.speculative.types[0] == COMMON_SPECULATIVE_TYPE_NONE) {
            draft_opts.fetch_mtp = draft_opts.fetch_eagle3 = draft_opts.fetch_dflash = draft_opts.fetch_dspark = true;
        }
        h.draft = common_download_get_hf_plan(params.speculative.draft.model, draft_opts);
    }
    if (!params.vocoder.model.hf_repo.empty()) {
        h.vocoder = common_download_get_hf_plan(params.vocoder.model, opts);
    }
    return h;
}

bool common_models_handler_is_preset_repo(const common_models_handler & handler) {
    return !handler.model.preset.url.empty();
}

void common_models_handler_apply(common_models_handler & h, common_params & params,
                                 common_download_callback * callback) {
    common_download_opts opts = h.opts;
    opts.callback             = callback;
    std::vector<common_download_task> tasks;
    const auto task = [&](const std::string & url, const std::string & path, bool hub, std::function<void()> done) {
        tasks.push_back({ opts, url, path, std::move(done), hub });
    };
    // a hub file: fetch the blob, then finalize it and hand the final path on
    const auto hub_task = [&](const hf_cache::hf_file & f, std::function<void(const std::string &)> use) {
        task(f.url, f.local_path, true, [f, use] {
            const std::string final_path = hf_cache::finalize_file(f);
            if (use) {
                use(final_path);
            }
        });
    };
    const auto add_plan_files = [&](const common_download_hf_plan & plan, common_params_model & model) {
        for (const auto & f : plan.files) {
            const bool primary = f.path == plan.primary.path;
            hub_task(f, [&model, primary](const std::string & path) {
                if (primary) {
                    model.path = path;
                }
            });
        }
    };

    for (common_params_model * m : { &params.model, &params.mmproj, &params.vocoder.model,
                                     &params.speculative.draft.model }) {
        if (!m->url.empty() && m->path.empty()) {
            m->path = common_get_default_local_path(m->url);
        }
    }

    if (!params.model.docker_repo.empty()) {
        // the registry pull leaves a local file: that file is the model, and no address is left to fetch
        params.model.path = common_docker_resolve_model(params.model.docker_repo);
        params.model.url.clear();
    }

    if (!params.model.url.empty()) {
        const std::vector<std::string> parts = common_download_get_all_parts(params.model.url);
        const bool        given_path = !params.model.path.empty() && parts.size() > 1;
        const std::string dir        = params.model.path.rfind('/') == std::string::npos
                                           ? std::string(".")
                                           : params.model.path.substr(0, params.model.path.rfind('/'));
        for (size_t i = 0; i < parts.size(); ++i) {
            std::string path;
            if (parts.size() == 1) {
                path = params.model.path.empty() ? common_get_default_local_path(parts[i]) : params.model.path;
            } else if (given_path) {
                path = dir + "/" + url_file_name(parts[i]);
            } else {
                path = common_get_default_local_path(parts[i]);
            }
            std::function<void()> done;
            if (i == 0) {
                done = [&params, path] { params.model.path = path; };
            }
            task(parts[i], path, false, std::move(done));
        }
    }
    for (common_params_model * m : { &params.mmproj, &params.vocoder.model, &params.speculative.draft.model }) {
        if (!m->url.empty()) {
            task(m->url, m->path, false, nullptr);
        }
    }

    common_download_hf_plan & draft = h.draft;
    if (!params.speculative.draft.model.hf_file.empty()) {
        draft.mtp = draft.dflash = draft.eagle3 = draft.dspark = {};
    }
    if (params.speculative.types.size() == 1 && params.speculative.types[0] == COMMON_SPECULATIVE_TYPE_NONE) {
        const std::pair<hf_cache::hf_file *, enum common_speculative_type> by_rank[] = {
            { &draft.mtp, COMMON_SPECULATIVE_TYPE_DRAFT_MTP },
            { &draft.dspark, COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK },
            { &draft.dflash, COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH },
            { &draft.eagle3, COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3 },
        };
        for (const auto & [file, type] : by_rank) {
            if (is_present(*file)) {
                params.speculative.types = { type };
                const hf_cache::hf_file chosen = *file;
                draft.mtp = draft.dflash = draft.eagle3 = draft.dspark = {};
                *file                                                  = chosen;
                break;
            }
        }
    }

    const auto heads = [](common_download_hf_plan & plan) {
        return std::vector<hf_cache::hf_file *>{ &plan.mtp, &plan.dflash, &plan.eagle3, &plan.dspark };
    };
    bool draft_provided = !params.speculative.draft.model.url.empty();
    if (params.speculative.draft.model.url.empty()) {
        bool has_head = false;
        for (hf_cache::hf_file * f : heads(draft)) {
            if (is_present(*f)) {
                has_head = true;
                hub_task(*f, [&params](const std::string & path) {
                    if (params.speculative.draft.model.path.empty()) {
                        params.speculative.draft.model.path = path;
                    }
                });
            }
        }
        if (!has_head && !draft.files.empty()) {
            add_plan_files(draft, params.speculative.draft.model);
        }
        draft_provided = has_head || !draft.files.empty();
    }
    if (!h.vocoder.files.empty()) {
        add_plan_files(h.vocoder, params.vocoder.model);
    }
    if (!h.model.files.empty()) {
        add_plan_files(h.model, params.model);
    }
    if (is_present(h.model.mmproj)) {
        hub_task(h.model.mmproj, [&params](const std::string & path) { params.mmproj.path = path; });
    }
    if (!draft_provided) {
        for (hf_cache::hf_file * f : heads(h.model)) {
            if (is_present(*f)) {
                hub_task(*f, [&params](const std::string & path) {
                    if (params.speculative.draft.model.get_name().empty()) {
                        params.speculative.draft.model.path = path;
                    }
                });
            }
        }
    }
    if (is_present(h.model.preset)) {
        hub_task(h.model.preset, [&params](const std::string & path) {
            params.preset_repo   = params.model.hf_repo;
            params.models_preset = path;
            params.model         = {};
        });
    }

    if (!params.offline) {
        std::vector<common_download_task> unique;
        std::set<std::string>             paths;
        for (const auto & t : tasks) {
            if (paths.insert(t.local_path).second) {
                LOG_DBG("download task: %s -> %s\n", t.url.c_str(), t.local_path.c_str());
                unique.push_back(t);
            }
        }
        common_download_run_tasks(unique);
    }
    for (const auto & t : tasks) {
        if (t.on_done) {
            t.on_done();
        }
    }
}
