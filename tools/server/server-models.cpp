// The router's model manager: the catalogue and its loading, child instances and their three
// threads, events and the reports of children.
#include "server-models.h"

#include "server-common.h"
#include "server-errors.h"
#include "server-schema.h"
#include "server-stream.h"

#include "arg.h"
#include "download.h"
#include "log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

// Merges model presets from the cache, a directory and an INI file into one map of records, and
// runs each started model as a child process on a local port. load() spawns the child plus a
// supervising thread with two helpers: a reader that turns state lines on the child's output into
// status changes, and a watcher that carries out stop requests. The map and the stop set are
// guarded by one mutex; cv announces record changes and cv_stop announces stop requests. Methods
// ending in _locked, and add_model(), expect the caller to hold that mutex.
#define SRV_INF(fmt, ...) LOG_INF("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
// All four macros paste a comma before the variadic part, so a call needs at least one argument
// after the format; a fixed text is passed through "%s". Width and precision are both 12, so the
// function name is padded or cut to 12 characters.
#define SRV_WRN(fmt, ...) LOG_WRN("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_ERR(fmt, ...) LOG_ERR("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_DBG(fmt, ...) LOG_DBG("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

extern char ** environ;

namespace {

constexpr const char k_child_state_prefix[] = "cmd_child_to_router:state:";
constexpr size_t     k_child_state_prefix_n = sizeof(k_child_state_prefix) - 1; // 26
constexpr const char k_router_exit_cmd[]    = "cmd_router_to_child:exit";

// The router's event, as a result of its event queue.
struct server_task_result_router : server_task_result {
    json event;

    json to_json() override { return event; }
    std::unique_ptr<server_task_result> clone() const override {
        return std::make_unique<server_task_result_router>(*this);
    }
};

// Turns a comma list into a set: pieces are stripped, empty ones dropped and repeats merged. For
// example "a, ,b,a" gives {a, b}.
std::set<std::string> split_names(const std::string & value) {
    std::set<std::string> out;
    for (const std::string & piece : common_string_split(value, ",")) {
        const std::string s = common_string_strip(piece);
        if (!s.empty()) {
            out.insert(s);
        }
    }
    return out;
}

// A hub token is never shown in logs or lists.
std::vector<std::string> masked_args(const std::vector<std::string> & args) {
    // Works on a copy, so the list that starts the child keeps the real value. The bound i + 1 <
    // size() also covers an empty list and an option in last place with no value after it.
    // {"-hft", "abc"} becomes {"-hft", "********"}.
    std::vector<std::string> out = args;
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == "-hft" || out[i] == "--hf-token") {
            out[i + 1] = "********";
        }
    }
    return out;
}

// Asks the kernel for a free TCP port by binding to port 0 and reading back the number it picked.
// Returns -1 when any of the calls fails; load() treats every result below 1 as a failure.
int free_local_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port        = 0;
    socklen_t len        = sizeof(addr);
    int       port       = -1;
    if (bind(fd, (sockaddr *) &addr, sizeof(addr)) == 0 && getsockname(fd, (sockaddr *) &addr, &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    // The socket is closed on both outcomes, and the port has to be released anyway so that the
    // child can bind it.
    close(fd);
    return port;
}

// Keys as one value of the key option: quoted where a comma or quote would split them.
std::string csv_keys(const std::vector<std::string> & keys) {
    std::string out;
    for (const std::string & k : keys) {
        if (!out.empty()) {
            out += ",";
        }
        // Inside quotes a quote is doubled, as in CSV. The keys a, b,c and d"e come out as
        // a,"b,c","d""e".
        if (k.find_first_of(",\"") != std::string::npos) {
            std::string q = k;
            common_string_replace_all(q, "\"", "\"\"");
            out += "\"" + q + "\"";
        } else {
            out += k;
        }
    }
    return out;
}

bool is_env_of(const std::string & entry, const char * name) {
    const size_t n = strlen(name);
    // The size test keeps entry[n] in range, and the '=' test stops a longer variable name with
    // the same beginning from matching: VOMBA_API_KEY does not match an entry for VOMBA_API_KEY_X.
    return entry.size() > n && entry.compare(0, n, name) == 0 && entry[n] == '=';
}

// Builds the data of a status_change event. The exit code is included only for an unloaded model,
// and null info or progress is left out instead of being sent as null.
json status_data(const server_models::update_status_args & args) {
    json data = { { "status", server_model_status_str(args.status) } };
    if (args.status == SERVER_MODEL_STATUS_UNLOADED) {
        data["exit_code"] = args.exit_code;
    }
    if (!args.info.is_null()) {
        data["info"] = args.info;
    }
    if (!args.progress.is_null()) {
        data["progress"] = args.progress;
    }
    return data;
}

void write_exit_command(server_subproc & sp) {
    FILE * in = sp.proc.stdin_file();
    if (in != nullptr) {
        fprintf(in, "%s\n", k_router_exit_cmd);
        // stdin is a buffered stream here; without the flush the command could stay in the
        // router's buffer and the child would not see it.
        fflush(in);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Records

const char * server_model_status_str(server_model_status status) {
    switch (status) {
        case SERVER_MODEL_STATUS_DOWNLOADING: return "downloading";
        case SERVER_MODEL_STATUS_DOWNLOADED:  return "downloaded";
        case SERVER_MODEL_STATUS_UNLOADED:    return "unloaded";
        case SERVER_MODEL_STATUS_LOADING:     return "loading";
        case SERVER_MODEL_STATUS_LOADED:      return "loaded";
        case SERVER_MODEL_STATUS_SLEEPING:    return "sleeping";
    }
    return "unknown";
}

bool server_model_status_is_running(server_model_status status) {
    // A loading child already counts as running, so it takes a slot of models_max. The two
    // download states do not, so a download neither uses a slot nor can be chosen by unload_lru().
    return status == SERVER_MODEL_STATUS_LOADING || status == SERVER_MODEL_STATUS_LOADED ||
           status == SERVER_MODEL_STATUS_SLEEPING;
}

// Drops options that belong to the router and must not reach a child's command line. also_model is
// set only for the router's own preset: that one is merged into every entry by load_models(), so a
// model path or alias left in it would spread to all of them.
void server_models_unset_reserved_args(common_preset & preset, bool also_model) {
    // the key file too: children get the router's keys through their environment
    for (const char * env : { "VOMBA_ARG_SSL_KEY_FILE", "VOMBA_ARG_SSL_CERT_FILE", "VOMBA_API_KEY",
                              "VOMBA_ARG_API_KEY_FILE", "VOMBA_ARG_MODELS_DIR", "VOMBA_ARG_MODELS_MAX",
                              "VOMBA_ARG_MODELS_PRESET", "VOMBA_ARG_MODELS_AUTOLOAD" }) {
        preset.unset_option(env);
    }
    if (also_model) {
        for (const char * env : { "VOMBA_ARG_MODEL", "VOMBA_ARG_MMPROJ", "VOMBA_ARG_ALIAS", "VOMBA_ARG_HF_REPO" }) {
            preset.unset_option(env);
        }
    }
}

// Rebuilds the child's command line from the preset and the current port, so it must run again
// whenever either changes; load() calls it after choosing a port. It overwrites the alias option
// in the preset with the record's name, so configured aliases must be read out before the call.
void server_model_meta::update_args(const common_preset_context & ctx, const std::string & bin_path) {
    server_models_unset_reserved_args(preset, false);
    preset.set_option(ctx, "VOMBA_ARG_HOST", "127.0.0.1");
    preset.set_option(ctx, "VOMBA_ARG_PORT", std::to_string(port));
    preset.set_option(ctx, "VOMBA_ARG_ALIAS", name);
    args                = preset.to_args(bin_path);
    const char * app_cmd = getenv("VOMBA_APP_CMD");
    if (app_cmd != nullptr && app_cmd[0] != '\0' && !bin_path.empty()) {
        // The sub-command goes directly behind the program path, ahead of all options.
        args.insert(args.begin() + 1, app_cmd);
    }
}

void server_model_meta::update_caps() {
    // this build reads no projector files: no entry accepts images or audio
    vision = false;
    audio  = false;
}

// ---------------------------------------------------------------------------------------------
// Conversation tracker

int64_t server_models::conv_model_tracker::remember(const std::string & conv_id, const std::string & model) {
    // An empty id or model stores nothing and returns 0, the same value generation() gives for an
    // unknown conversation.
    if (conv_id.empty() || model.empty()) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Each call takes a new number, even for a known conversation. A caller that kept an earlier
    // number can compare it with generation() to see whether the entry has been replaced since.
    const int64_t               gen = next_generation++;
    conversations[conv_id]          = { model, gen };
    return gen;
}

std::optional<std::string> server_models::conv_model_tracker::lookup(const std::string & conv_id) {
    if (conv_id.empty()) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(mutex);
    const auto                  it = conversations.find(conv_id);
    if (it == conversations.end()) {
        return std::nullopt;
    }
    return it->second.model;
}

void server_models::conv_model_tracker::forget(const std::string & conv_id) {
    if (conv_id.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    conversations.erase(conv_id);
}

int64_t server_models::conv_model_tracker::generation(const std::string & conv_id) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto                  it = conversations.find(conv_id);
    return it == conversations.end() ? 0 : it->second.generation;
}

// ---------------------------------------------------------------------------------------------
// Manager: construction and catalogue

server_models::server_models(const common_params & params, int argc, char ** argv) : base_params(params) {
    // The environment is copied once at construction; load() builds every child's environment from
    // this copy, so later changes to the router's own environment do not reach children.
    for (char ** e = environ; e != nullptr && *e != nullptr; ++e) {
        base_env.emplace_back(*e);
    }
    if (argv != nullptr) {
        base_preset = ctx_preset.load_from_args(argc, argv);
    } else {
        base_preset.name = "default";
    }
    // Runs before load_models(), which merges this preset into every entry.
    server_models_unset_reserved_args(base_preset, true);

    try {
        std::error_code ec;
        // The resolved path of the running binary is preferred over argv[0], which may be relative
        // or rely on PATH. If it cannot be read, argv[0] is used, or an empty path when there is
        // none.
        const auto      p = std::filesystem::canonical("/proc/self/exe", ec);
        if (ec) {
            throw std::runtime_error("cannot read /proc/self/exe: " + ec.message());
        }
        bin_path = p.string();
    } catch (const std::exception & e) {
        bin_path = argv != nullptr && argc > 0 ? argv[0] : "";
        SRV_WRN("failed to get server executable path: %s\n", e.what());
        SRV_WRN("using original argv[0] as fallback: %s\n", bin_path.c_str());
    }

    // A destructor does not run for an object whose constructor throws, so the clean-up has to be
    // done here. Otherwise the threads of children already started would be destroyed while
    // joinable, which ends the process.
    try {
        load_models();
    } catch (...) {
        // children of start-up models that did start are stopped before the error leaves
        unload_all();
        throw;
    }
}

server_models::~server_models() {
    // a joinable thread must not be destroyed: stop and join every child first
    unload_all();
}

// Checks names and aliases against all present records, then stores the new one. Names and aliases
// share one namespace, so a lookup has at most one answer. Every conflict throws before the map is
// touched. The caller holds the mutex.
void server_models::add_model(server_model_meta && meta) {
    if (instances.count(meta.name)) {
        throw std::runtime_error(common_string_format("model '%s' appears multiple times", meta.name.c_str()));
    }
    for (const auto & [other, inst] : instances) {
        if (inst.meta.aliases.count(meta.name)) {
            throw std::runtime_error(common_string_format("model name '%s' conflicts with alias of model '%s'",
                                                          meta.name.c_str(), other.c_str()));
        }
    }
    std::string v;
    // Aliases are read before update_args() below, which replaces this option with the model's own
    // name.
    if (meta.preset.get_option("VOMBA_ARG_ALIAS", v) && !v.empty()) {
        meta.aliases = split_names(v);
    }
    if (meta.preset.get_option("VOMBA_ARG_TAGS", v) && !v.empty()) {
        meta.tags = split_names(v);
    }
    for (const std::string & alias : meta.aliases) {
        // An alias equal to the model's own name is harmless and allowed; only another record's
        // name is a conflict.
        if (alias != meta.name && instances.count(alias)) {
            throw std::runtime_error(common_string_format("alias '%s' for model '%s' conflicts with existing model name",
                                                          alias.c_str(), meta.name.c_str()));
        }
        for (const auto & [other, inst] : instances) {
            if (inst.meta.aliases.count(alias)) {
                throw std::runtime_error(common_string_format("alias '%s' for model '%s' conflicts with alias of model '%s'",
                                                              alias.c_str(), meta.name.c_str(), other.c_str()));
            }
        }
    }
    meta.update_args(ctx_preset, bin_path);
    meta.update_caps();
    instance_t inst;
    inst.meta = std::move(meta);
    // The name is copied first, because the record that holds it is moved into the map in the same
    // call that needs it as the key.
    const std::string name = inst.meta.name;
    instances.emplace(name, std::move(inst));
}

bool server_models::has_model(const std::string & name) {
    std::lock_guard<std::mutex> lock(mutex);
    if (instances.count(name)) {
        return true;
    }
    for (const auto & [n, inst] : instances) {
        if (inst.meta.aliases.count(name)) {
            return true;
        }
    }
    return false;
}

// Looks a model up by name, then by alias, and returns a copy, so the caller can use it without
// the lock but sees a status that may already be out of date. A finished download leaves
// refresh_needed set, and the next lookup reloads the catalogue before it answers.
std::optional<server_model_meta> server_models::get_meta(const std::string & name) {
    bool refresh = false;
    {
        // The flag is read in a scope of its own, since load_models() takes the same mutex, which
        // is not recursive.
        std::lock_guard<std::mutex> lock(mutex);
        refresh = refresh_needed;
    }
    if (refresh) {
        load_models();
    }
    std::lock_guard<std::mutex> lock(mutex);
    const auto                  it = instances.find(name);
    if (it != instances.end()) {
        return it->second.meta;
    }
    for (const auto & [n, inst] : instances) {
        if (inst.meta.aliases.count(name)) {
            return inst.meta;
        }
    }
    return std::nullopt;
}

std::vector<server_model_meta> server_models::get_all_meta() {
    bool refresh = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        refresh = refresh_needed;
    }
    // Same order as in get_meta(): the reload must run with the mutex free.
    if (refresh) {
        load_models();
    }
    std::lock_guard<std::mutex>    lock(mutex);
    std::vector<server_model_meta> out;
    for (const auto & [n, inst] : instances) {
        out.push_back(inst.meta);
    }
    return out;
}

// Parses the per-model stop time-out in seconds. Records without the option keep their value; text
// without leading digits, or a number outside the int range, falls back to 10. So "30" gives 30
// and "abc" gives 10. A child gets its value when it is started, so a change applies from the next
// start.
void server_models::apply_stop_timeouts_locked() {
    for (auto & [name, inst] : instances) {
        std::string v;
        if (!inst.meta.preset.get_option("__PRESET_STOP_TIMEOUT", v)) {
            continue;
        }
        char *     end = nullptr;
        // strtol reports overflow only through errno and does not clear it on success, so an old
        // ERANGE would make a good value look invalid.
        errno          = 0;
        const long n   = strtol(v.c_str(), &end, 10);
        // The INT_MIN and INT_MAX tests matter where long has 64 bits: 3000000000 parses without
        // an error but does not fit the 32-bit field.
        if (end == v.c_str() || errno == ERANGE || n < INT_MIN || n > INT_MAX) {
            LOG_WRN("srv  %12.*s: invalid stop-timeout value '%s' for model '%s', using default %d seconds\n", 12,
                    "operator()", v.c_str(), name.c_str(), 10);
            inst.meta.stop_timeout = 10;
        } else {
            inst.meta.stop_timeout = (int32_t) n;
        }
    }
}

void server_models::log_models_locked(const std::set<std::string> & custom) {
    LOG_INF("srv  %12.*s: Available models (%zu) (*: custom preset)\n", 12, "operator()", instances.size());
    for (const auto & [name, inst] : instances) {
        std::string extra;
        if (!inst.meta.aliases.empty()) {
            extra += " (aliases: " + common_string_join(std::vector<std::string>(inst.meta.aliases.begin(),
                                                                                 inst.meta.aliases.end()), ", ") + ")";
        }
        if (!inst.meta.tags.empty()) {
            extra += " [tags: " + common_string_join(std::vector<std::string>(inst.meta.tags.begin(),
                                                                              inst.meta.tags.end()), ", ") + "]";
        }
        LOG_INF("srv  %12.*s:   %c %s%s\n", 12, "operator()", custom.count(name) ? '*' : ' ', name.c_str(),
                extra.c_str());
    }
}

// Builds the wanted catalogue from all sources, then either fills the empty map (first call) or
// brings the existing one into line with it. It takes the mutex itself and gives it up while it
// stops, joins or starts children, so it must be called without the lock.
void server_models::load_models() {
    // the sources are read without the lock
    std::map<std::string, common_preset> cached = ctx_preset.load_from_cache();
    SRV_INF("Loaded %zu cached model presets\n", cached.size());
    std::map<std::string, common_preset> local;
    if (!base_params.models_dir.empty()) {
        local = ctx_preset.load_from_models_dir(base_params.models_dir);
        SRV_INF("Loaded %zu local model presets from %s\n", local.size(), base_params.models_dir.c_str());
    }
    std::map<std::string, common_preset> custom;
    common_preset                        global;
    if (!base_params.models_preset.empty()) {
        custom = ctx_preset.load_from_ini(base_params.models_preset, global);
        SRV_INF("Loaded %zu custom model presets from %s\n", custom.size(), base_params.models_preset.c_str());
    }
    // The INI file's global section is laid under the entries of all three sources, not just those
    // of the INI file. Without an INI file it is an empty preset.
    cached = common_preset_context::cascade(global, cached);
    local  = common_preset_context::cascade(global, local);
    custom = common_preset_context::cascade(global, custom);

    std::map<std::string, common_preset>               final_presets;
    std::unordered_map<std::string, server_model_source> sources;
    // Sources are applied in rising priority. A directory entry replaces a cached one of the same
    // name completely, while an INI entry is merged into what is there. The last source to name a
    // model becomes its source, so a cached model that the INI file also names counts as PRESET,
    // and remove() then refuses it.
    for (auto & [n, p] : cached) {
        final_presets[n] = p;
        sources[n]       = SERVER_MODEL_SOURCE_CACHE;
    }
    for (auto & [n, p] : local) {
        final_presets[n] = p;
        sources[n]       = SERVER_MODEL_SOURCE_MODELS_DIR;
    }
    std::set<std::string> custom_names;
    for (auto & [n, p] : custom) {
        const auto it = final_presets.find(n);
        if (it != final_presets.end()) {
            it->second.merge(p);
        } else {
            final_presets[n] = p;
        }
        sources[n] = SERVER_MODEL_SOURCE_PRESET;
        custom_names.insert(n);
    }
    for (auto & [n, p] : final_presets) {
        p.merge(base_preset);
        p.name = n;
    }

    const auto new_record = [&](const std::string & n, const common_preset & p) {
        server_model_meta m;
        const auto        s = sources.find(n);
        m.source            = s != sources.end() ? s->second : SERVER_MODEL_SOURCE_PRESET;
        m.preset            = p;
        m.name              = n;
        return m;
    };
    const auto loads_on_startup = [](const server_model_meta & m) {
        std::string v;
        return m.preset.get_option("__PRESET_LOAD_ON_STARTUP", v) && common_arg_utils::is_truthy(v);
    };

    std::unique_lock<std::mutex> lock(mutex);
    refresh_needed = false;

    if (!first_load_done) {
        first_load_done = true;
        for (const auto & [n, p] : final_presets) {
            add_model(new_record(n, p));
        }
        apply_stop_timeouts_locked();
        log_models_locked(custom_names);
        std::vector<std::string> startup;
        for (const auto & [n, inst] : instances) {
            if (loads_on_startup(inst.meta)) {
                startup.push_back(n);
            }
        }
        // Checked before any child starts: with models_max 2 and three start-up models the call
        // throws with nothing running, where load() would otherwise evict the first model to make
        // room for the third.
        if (base_params.models_max > 0 && startup.size() > (size_t) base_params.models_max) {
            throw std::runtime_error(common_string_format("number of models to load on startup (%zu) exceeds models_max (%d)",
                                                          startup.size(), base_params.models_max));
        }
        // load() takes the mutex itself. The names were copied into a list first, so no iterator
        // into the map is held while it is free.
        lock.unlock();
        for (const std::string & n : startup) {
            SRV_INF("(startup) loading model %s\n", n.c_str());
            load(n);
        }
        return;
    }

    // reload: no child starts while records are replaced
    reloading = true;
    struct reload_guard {
        server_models & m;
        bool            armed = true;
        ~reload_guard() {
            if (armed) {
                std::lock_guard<std::mutex> l(m.mutex);
                m.reloading = false;
                m.cv.notify_all();
            }
        }
    };
    lock.unlock();
    reload_guard guard{ *this };
    lock.lock();

    // Reduces a preset to what counts as a change of the model. A stored preset has been through
    // update_args() and so carries host, port and alias, while a fresh one does not; comparing
    // them whole would make every running model look changed. It follows that a new alias alone
    // does not restart a model.
    const auto without_child_opts = [](common_preset p) {
        for (const char * env : { "VOMBA_ARG_HOST", "VOMBA_ARG_PORT", "VOMBA_ARG_ALIAS" }) {
            p.unset_option(env);
        }
        server_models_unset_reserved_args(p, false);
        std::map<std::string, std::string> out;
        for (const auto & [opt, v] : p.options) {
            out[opt.args.empty() ? "" : opt.args[0]] = v;
        }
        return out;
    };
    std::vector<std::string> to_stop;
    for (const auto & [n, inst] : instances) {
        if (!server_model_status_is_running(inst.meta.status)) {
            continue;
        }
        const auto f = final_presets.find(n);
        // A running model is stopped if its entry is gone or its options differ. If they are the
        // same it keeps running through the reload.
        if (f == final_presets.end() || without_child_opts(inst.meta.preset) != without_child_opts(f->second)) {
            to_stop.push_back(n);
        }
    }
    for (const std::string & n : to_stop) {
        SRV_INF("(reload) unloading model name=%s (source updated or removed)\n", n.c_str());
        // unload() locks the mutex and, for a running model, only requests the stop. All requests
        // go out first and the wait below covers them together.
        lock.unlock();
        unload(n);
        lock.lock();
    }
    cv.wait(lock, [&] {
        for (const std::string & n : to_stop) {
            const auto it = instances.find(n);
            // A record that has disappeared counts as stopped. The supervising thread sets
            // UNLOADED through update_status(), which signals cv and ends this wait.
            if (it != instances.end() && server_model_status_is_running(it->second.meta.status)) {
                return false;
            }
        }
        return true;
    });

    std::vector<std::thread> to_join;
    for (auto & [n, inst] : instances) {
        const bool stopped    = std::find(to_stop.begin(), to_stop.end(), n) != to_stop.end();
        const bool downloaded = inst.meta.status == SERVER_MODEL_STATUS_DOWNLOADED;
        const bool stale = !server_model_status_is_running(inst.meta.status) &&
                           inst.meta.status != SERVER_MODEL_STATUS_DOWNLOADING && final_presets.count(n) == 0;
        // Picks the threads of records that may be erased or updated below. They are moved out
        // under the lock but joined without it, because a supervising thread needs the mutex for
        // its last steps and would otherwise block against this one.
        if ((stopped || downloaded || stale) && inst.th.joinable()) {
            to_join.push_back(std::move(inst.th));
        }
    }
    lock.unlock();
    for (auto & t : to_join) {
        t.join();
    }
    lock.lock();

    for (auto it = instances.begin(); it != instances.end();) {
        const server_model_status st = it->second.meta.status;
        // The record of a finished download is only a placeholder. It is erased here, and if the
        // model is now in the cache, the loop further down adds it afresh with its preset.
        if (st == SERVER_MODEL_STATUS_DOWNLOADED) {
            if (it->second.th.joinable()) {
                ++it; // started again meanwhile
                continue;
            }
            it = instances.erase(it);
        } else if (st == SERVER_MODEL_STATUS_DOWNLOADING || final_presets.count(it->first)) {
            // The joinable test is needed because erasing a record destroys its thread object, and
            // destroying a joinable one ends the process.
            ++it;
        } else if (!server_model_status_is_running(st) && !it->second.th.joinable()) {
            SRV_INF("(reload) removing model name=%s (no longer in source)\n", it->first.c_str());
            it = instances.erase(it);
        } else {
            ++it;
        }
    }

    for (auto & [n, inst] : instances) {
        const auto f = final_presets.find(n);
        // Running records keep their preset and aliases, since their child was started with them.
        // Only idle records take over the new preset.
        if (server_model_status_is_running(inst.meta.status) || f == final_presets.end()) {
            continue;
        }
        inst.meta.preset = f->second;
        inst.meta.aliases.clear();
        std::string v;
        if (inst.meta.preset.get_option("VOMBA_ARG_ALIAS", v)) {
            for (const std::string & alias : split_names(v)) {
                std::string conflict;
                for (const auto & [other, oinst] : instances) {
                    // Unlike add_model(), a clash here costs only the alias, not the whole reload.
                    // If model b already holds "chat" and a now asks for it too, a warning is
                    // logged and a goes without that alias.
                    if (other != n && (other == alias || oinst.meta.aliases.count(alias))) {
                        conflict = other;
                        break;
                    }
                }
                if (!conflict.empty()) {
                    SRV_WRN("(reload) alias '%s' for model '%s' conflicts with model '%s', skipping\n", alias.c_str(),
                            n.c_str(), conflict.c_str());
                    continue;
                }
                inst.meta.aliases.insert(alias);
            }
        }
        inst.meta.tags.clear();
        if (inst.meta.preset.get_option("VOMBA_ARG_TAGS", v)) {
            inst.meta.tags = split_names(v);
        }
        inst.meta.exit_code = 0;
        // Comes after the aliases are read, because it overwrites the alias option of the preset
        // just copied in.
        inst.meta.update_args(ctx_preset, bin_path);
        inst.meta.update_caps();
    }

    std::vector<std::string> added;
    for (const auto & [n, p] : final_presets) {
        if (!instances.count(n)) {
            add_model(new_record(n, p));
            added.push_back(n);
        }
    }
    apply_stop_timeouts_locked();
    reloading   = false;
    guard.armed = false;
    cv.notify_all();
    log_models_locked(custom_names);
    std::vector<std::string> startup;
    // Only models new to the catalogue are started here. A model stopped above because its options
    // changed stays unloaded until something calls load() for it, as ensure_model_ready() does.
    for (const std::string & n : added) {
        if (loads_on_startup(instances.at(n).meta)) {
            startup.push_back(n);
        }
    }
    lock.unlock();
    for (const std::string & n : startup) {
        SRV_INF("(reload) loading new model %s\n", n.c_str());
        load(n);
    }
    notify_sse("models_reload", "*", json());
}

// ---------------------------------------------------------------------------------------------
// Events and child reports

void server_models::notify_sse(const std::string & event, const std::string & model, const json & data) {
    json ev = { { "model", model }, { "event", event } };
    if (!data.is_null()) {
        ev["data"] = data;
    }
    SRV_DBG("notifying SSE clients about event '%s' for model '%s': %s\n", event.c_str(), model.c_str(),
            safe_json_to_str(ev).c_str());
    server_task_result_router r;
    r.event = std::move(ev);
    sse_queue.broadcast(r);
}

// Records a new status, tells event listeners and wakes everyone waiting on cv. Null info or
// progress keeps the stored value, while the exit code is always overwritten. The event is sent
// even if the record is gone. As it goes out under the lock, events from this method keep the
// order of the changes.
void server_models::update_status(const std::string & name, const update_status_args & args) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto                  it = instances.find(name);
    if (it != instances.end()) {
        it->second.meta.status    = args.status;
        it->second.meta.exit_code = args.exit_code;
        if (!args.info.is_null()) {
            it->second.meta.info = args.info;
        }
        if (!args.progress.is_null()) {
            it->second.meta.progress = args.progress;
        }
    }
    notify_sse("status_change", name, status_data(args));
    cv.notify_all();
}

// Handles both progress and the end of a download, for a model that may no longer have a record;
// in that case only the event is sent. Events go out after the lock is released.
void server_models::update_download_progress(const std::string & name, const common_download_progress & p, bool done,
                                             bool success) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto                   it = instances.find(name);
    if (it == instances.end()) {
        lock.unlock();
        if (done) {
            cv.notify_all();
            notify_sse(success ? "download_finished" : "download_failed", name, json());
        } else {
            notify_sse("download_progress", name, json());
        }
        return;
    }
    if (done) {
        // A failed download gets the same status as a successful one; only the event name tells
        // them apart. Setting refresh_needed makes the next get_meta() or get_all_meta() rebuild
        // the catalogue, which drops this record and lists whatever is in the cache.
        it->second.meta.status = SERVER_MODEL_STATUS_DOWNLOADED;
        refresh_needed         = true;
        lock.unlock();
        cv.notify_all();
        notify_sse(success ? "download_finished" : "download_failed", name, json());
        return;
    }
    json & info = it->second.meta.info;
    if (!info.is_object() || !info.contains("progress")) {
        if (!info.is_object()) {
            info = json::object();
        }
        info["progress"] = nullptr;
    }
    // Progress is kept per URL, so a download of several files shows each one. After 512 of 2048
    // bytes the entry for that URL is {"done": 512, "total": 2048}; the null set above turns into
    // an object on this first indexed write.
    info["progress"][p.url] = { { "done", p.downloaded }, { "total", p.total } };
    // info refers into the record, which another thread may change or erase once the lock is free,
    // so the event gets a copy.
    const json copy         = info;
    lock.unlock();
    notify_sse("download_progress", name, copy);
}

void server_models::tell_child_exit_locked(const std::string & name) {
    const auto it = instances.find(name);
    if (it == instances.end()) {
        return;
    }
    write_exit_command(*it->second.subproc);
    // Besides marking the child as leaving, this makes its watcher return without sending a second
    // command or starting the kill time-out.
    it->second.subproc->exiting.store(true);
}

// Runs on the reader thread for each line with the state prefix. The rest of the line is JSON with
// a "state" and an optional "payload". Text that does not parse is logged and dropped; a value
// that is not an object, or an unknown state, has no effect. It must be called without the mutex,
// which the update methods take.
void server_models::handle_child_state(const std::string & name, const std::string & line) {
    json parsed;
    try {
        parsed = json::parse(line.substr(k_child_state_prefix_n));
    } catch (const std::exception & e) {
        SRV_ERR("failed to parse child state update for name=%s: %s\n", name.c_str(), e.what());
        return;
    }
    const std::string state   = parsed.is_object() ? json_value(parsed, "state", std::string()) : std::string();
    json              payload = parsed.is_object() && parsed.contains("payload") ? parsed.at("payload") : json();

    if (state == "loading") {
        update_status(name, { SERVER_MODEL_STATUS_LOADING, 0, json(), payload });
    } else if (state == "ready") {
        // An empty payload is passed on as null, so update_status() leaves the stored info alone
        // instead of replacing it with an empty object.
        const bool empty = payload.is_null() || ((payload.is_object() || payload.is_array()) && payload.empty());
        update_status(name, { SERVER_MODEL_STATUS_LOADED, 0, empty ? json() : payload, json() });
    } else if (state == "sleeping") {
        update_status(name, { SERVER_MODEL_STATUS_SLEEPING, 0, json(), json() });
    } else if (state == "downloading") {
        const json        obj    = payload.is_object() ? payload : json::object();
        const std::string result = json_value(obj, "result", std::string());
        const std::string url    = json_value(obj, "url", std::string());
        if (result == "download_finished" || result == "download_failed") {
            update_download_progress(name, {}, true, result == "download_finished");
            // Locked only now, because update_download_progress() takes the mutex itself. The
            // child has reported its result and is told to exit.
            std::lock_guard<std::mutex> lock(mutex);
            tell_child_exit_locked(name);
        } else if (!url.empty()) {
            common_download_progress p;
            p.url        = url;
            p.downloaded = json_value(obj, "downloaded", (uint64_t) 0);
            p.total      = json_value(obj, "total", (uint64_t) 0);
            update_download_progress(name, p, false, false);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Child lifecycle

std::string server_models::child_auth_header() const {
    // Children receive the router's whole key list through their environment, so the first key is
    // enough for requests to them. Without keys the header is empty.
    return base_params.api_keys.empty() ? std::string() : "Bearer " + base_params.api_keys[0];
}

// Waits until the record satisfies pred. A record that has been removed also ends the wait, so a
// caller must look it up again afterwards and not keep an old iterator.
void server_models::wait_locked(std::unique_lock<std::mutex> & lock, const std::string & name,
                                const std::function<bool(const server_model_meta &)> & pred) {
    cv.wait(lock, [&] {
        const auto it = instances.find(name);
        return it == instances.end() || pred(it->second.meta);
    });
}

void server_models::load(const std::string & name) {
    load(name, load_options{});
}

// Starts a child for a model and returns once it is spawned, not once it is ready. Given a record
// in opts.meta, it skips the catalogue check and the eviction, so the model need not be listed
// yet. Throws when the model is unknown, the limit is reached, no port is found or the spawn
// fails.
void server_models::load(const std::string & name, const load_options & opts) {
    if (!opts.meta) {
        if (!has_model(name)) {
            throw std::runtime_error("model name=" + name + " is not found");
        }
        // Called before the lock is taken, since it locks the mutex and waits for the evicted
        // child to end.
        unload_lru();
    }
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return !reloading; });

    server_model_meta meta;
    if (opts.meta) {
        meta = *opts.meta;
    } else {
        const auto it = instances.find(name);
        if (it == instances.end()) {
            throw std::runtime_error("model name=" + name + " is not found");
        }
        // From here on a copy is edited. The record changes only at the end, so a throw on the way
        // leaves it unloaded and ready for another try.
        meta = it->second.meta;
    }
    // A model that is already loading or loaded is left alone, so of two threads asking for it at
    // once the second simply returns.
    if (meta.status != SERVER_MODEL_STATUS_UNLOADED) {
        SRV_INF("model %s is not ready\n", name.c_str());
        return;
    }
    if (base_params.models_max > 0) {
        // Counted again under the lock: another thread may have started a model since unload_lru()
        // made room. It may also have evicted nothing, as when every running model was started
        // within the current millisecond.
        int n_running = 0;
        for (const auto & [n, inst] : instances) {
            n_running += server_model_status_is_running(inst.meta.status) ? 1 : 0;
        }
        if (n_running >= base_params.models_max) {
            throw std::runtime_error("model limit reached, try again later");
        }
    }
    const int port = free_local_port();
    if (port < 1) {
        throw std::runtime_error("failed to get a port number");
    }
    // Must be set before update_args() below, which writes the port into the command line.
    meta.port      = port;
    meta.status    = SERVER_MODEL_STATUS_LOADING;
    meta.info      = json();
    meta.last_used = zarn_time_ms();

    auto subproc = std::make_shared<server_subproc>();
    SRV_INF("spawning server instance with name=%s on port %d\n", name.c_str(), port);

    meta.update_args(ctx_preset, bin_path);
    std::vector<std::string> env;
    for (const std::string & e : base_env) {
        // the keys reach the child through its environment only, never its command line (process lists)
        if (!is_env_of(e, "VOMBA_API_KEY") && !is_env_of(e, "VOMBA_ARG_API_KEY_FILE") &&
            !is_env_of(e, "VOMBA_SERVER_ROUTER_PORT") && !is_env_of(e, "VOMBA_SERVER_CHILD_MODE")) {
            env.push_back(e);
        }
    }
    env.push_back("VOMBA_SERVER_ROUTER_PORT=" + std::to_string(base_params.port));
    if (!base_params.api_keys.empty()) {
        env.push_back("VOMBA_API_KEY=" + csv_keys(base_params.api_keys));
    }
    if (opts.mode == SERVER_CHILD_MODE_DOWNLOAD) {
        // Replaces LOADING, so the child does not count against models_max. The record's name
        // doubles as the repository to fetch.
        meta.status = SERVER_MODEL_STATUS_DOWNLOADING;
        env.push_back("VOMBA_SERVER_CHILD_MODE=download");
        env.push_back("VOMBA_ARG_HF_REPO=" + name);
    }
    SRV_INF("%s", "spawning server instance with args:\n");
    for (const std::string & a : masked_args(meta.args)) {
        SRV_INF("  %s\n", a.c_str());
    }
    // stderr is merged into stdout, so one reader sees the child's log and its state lines on a
    // single stream.
    if (!subproc->proc.create(meta.args, COMMON_SUBPROC_MERGE_STDERR, env, nullptr)) {
        throw std::runtime_error("failed to spawn server instance");
    }

    const int               stop_timeout = meta.stop_timeout;
    const server_child_mode mode         = opts.mode;
    // Supervises one child from start to exit. The shared pointer is captured by value, so the
    // process object outlives a replaced record. load() still holds the mutex here, so a report
    // from a very quick child waits until the record with its subprocess is in the map.
    std::thread th([this, name, subproc, port, stop_timeout, mode]() {
        FILE * out = subproc->proc.stdout_file();
        std::thread reader([this, name, out, port]() {
            if (out == nullptr) {
                SRV_ERR("failed to get stdout/stderr of child process for name=%s\n", name.c_str());
                return;
            }
            std::vector<char> buf(131072);
            // fgets returns at most 131071 characters at a time and pieces are not joined, so a
            // state line must fit in one piece. The loop ends when the child's output closes.
            while (fgets(buf.data(), (int) buf.size(), out) != nullptr) {
                const std::string piece(buf.data());
                if (common_log_get_verbosity_thold() >= 0) {
                    common_log_add(common_log_main(), ZARN_LOG_LEVEL_NONE, "[%5d] %s", port, piece.c_str());
                }
                if (piece.size() > 25 && piece.compare(0, k_child_state_prefix_n, k_child_state_prefix) == 0) {
                    handle_child_state(name, piece);
                }
            }
        });
        std::thread watcher([this, name, subproc, stop_timeout]() {
            std::unique_lock<std::mutex> lock(mutex);
            // Sleeps until a stop is requested or the child is on its way out. In the second case
            // there is nothing left to stop.
            cv_stop.wait(lock, [&] { return stopping_models.count(name) || subproc->exiting.load(); });
            if (subproc->exiting.load()) {
                return;
            }
            lock.unlock();
            SRV_INF("stopping model instance name=%s\n", name.c_str());
            {
                // Commands to a child are written under the mutex, here and in
                // tell_child_exit_locked(), so two threads cannot mix their output on the same
                // pipe.
                std::lock_guard<std::mutex> l(mutex);
                write_exit_command(*subproc);
            }
            const int64_t t0 = zarn_time_ms();
            lock.lock();
            for (;;) {
                // The supervising thread erases the name once the child's output has ended, which
                // means the exit command worked and no kill is needed.
                if (!stopping_models.count(name) || subproc->exiting.load()) {
                    return;
                }
                // With a stop time-out of 10 the child has 10000 ms from the command to leave. The
                // wait wakes at least once a second to check the clock, and earlier on a signal.
                if (zarn_time_ms() - t0 < (int64_t) stop_timeout * 1000) {
                    cv_stop.wait_for(lock, std::chrono::seconds(1));
                    continue;
                }
                lock.unlock();
                SRV_WRN("force-killing model instance name=%s after %d seconds timeout\n", name.c_str(), stop_timeout);
                subproc->proc.terminate(0);
                return;
            }
        });
        reader.join();
        // Set before the mutex is taken and signalled while it is held, so a watcher that has just
        // tested its condition but is not yet asleep cannot miss the wake-up.
        subproc->exiting.store(true);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A request left in the set would make the watcher of the next child with this name
            // stop it straight away.
            stopping_models.erase(name);
            cv_stop.notify_all();
        }
        // The watcher may still call terminate(), so it has to finish before the exit status is
        // collected.
        watcher.join();
        const int status = subproc->proc.join();
        // A serving child becomes UNLOADED here, which frees its slot and wakes waiters. The
        // status after a download comes from the child's own report through
        // update_download_progress(), so here waiters are only woken.
        if (mode == SERVER_CHILD_MODE_SERVE) {
            update_status(name, { SERVER_MODEL_STATUS_UNLOADED, status, json(), json() });
        } else {
            std::lock_guard<std::mutex> lock(mutex);
            cv.notify_all();
        }
        SRV_INF("instance name=%s exited with status %d\n", name.c_str(), status);
    });

    // Creates the record if there is none, which happens when opts.meta describes a model not in
    // the catalogue.
    auto & inst = instances[name];
    if (inst.subproc && inst.subproc->proc.alive()) {
        SRV_WRN("old process for model name=%s is still alive, this is unexpected\n", name.c_str());
        inst.subproc->proc.terminate(0);
    }
    if (inst.th.joinable()) {
        inst.th.join();
    }
    notify_sse("model_status", name,
               { { "status", mode == SERVER_CHILD_MODE_DOWNLOAD ? "downloading" : "loading" } });
    inst.subproc = subproc;
    inst.th      = std::move(th);
    inst.meta    = std::move(meta);
    cv.notify_all();
}

// Requests a stop and, for a running model, returns before the child has gone; a caller that needs
// it gone must wait for the status, as unload_lru() does. Unknown or idle models are left as they
// are.
void server_models::unload(const std::string & name) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto                   it = instances.find(name);
    if (it == instances.end()) {
        return;
    }
    const server_model_status st = it->second.meta.status;
    if (st == SERVER_MODEL_STATUS_DOWNLOADING) {
        SRV_INF("cancelling download for model name=%s\n", name.c_str());
        tell_child_exit_locked(name);
        wait_locked(lock, name, [](const server_model_meta & m) { return m.status != SERVER_MODEL_STATUS_DOWNLOADING; });
    } else if (server_model_status_is_running(st)) {
        SRV_INF("stopping model instance name=%s\n", name.c_str());
        // The name in the set is what the watcher waits for; it then sends the exit command and
        // keeps the time limit.
        stopping_models.insert(name);
        if (st == SERVER_MODEL_STATUS_LOADING) {
            SRV_WRN("model name=%s is still loading, force-killing\n", name.c_str());
            // A child that is still loading gets no grace period.
            it->second.subproc->proc.terminate(0);
        }
        cv_stop.notify_all();
    } else {
        SRV_WRN("model instance name=%s is not running\n", name.c_str());
    }
}

// Makes room for one more model by stopping the running one used longest ago, and returns when it
// is unloaded. With models_max 2 and last uses at 100 and 200, the model at 100 goes. Below the
// limit, or with a limit of 0 or less, it does nothing.
void server_models::unload_lru() {
    if (base_params.models_max <= 0) {
        return;
    }
    const int64_t now = zarn_time_ms();
    std::string   candidate;
    int           n_running = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        int64_t                     best = now;
        for (const auto & [n, inst] : instances) {
            if (!server_model_status_is_running(inst.meta.status)) {
                continue;
            }
            ++n_running;
            // Strictly older than now, so a model stamped in this very millisecond is not chosen.
            if (inst.meta.last_used < best) {
                best      = inst.meta.last_used;
                candidate = n;
            }
        }
    }
    if (candidate.empty() || n_running < base_params.models_max) {
        return;
    }
    SRV_INF("models_max limit reached, removing LRU name=%s\n", candidate.c_str());
    unload(candidate);
    std::unique_lock<std::mutex> lock(mutex);
    wait_locked(lock, candidate, [](const server_model_meta & m) { return m.status == SERVER_MODEL_STATUS_UNLOADED; });
}

// Stops all children and waits for their threads. Requests are sent to all of them before the
// first join, so the time-outs run side by side instead of adding up.
void server_models::unload_all() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto & [name, inst] : instances) {
            if (inst.meta.status == SERVER_MODEL_STATUS_DOWNLOADING) {
                SRV_INF("cancelling download for model name=%s\n", name.c_str());
                tell_child_exit_locked(name);
            } else if (server_model_status_is_running(inst.meta.status)) {
                SRV_INF("stopping model instance name=%s\n", name.c_str());
                stopping_models.insert(name);
                cv_stop.notify_all();
            }
            if (inst.th.joinable()) {
                // Joined after the lock is released, because each supervising thread needs the
                // mutex to finish.
                threads.push_back(std::move(inst.th));
            }
        }
    }
    for (auto & t : threads) {
        t.join();
    }
}

// Stops the model if needed, deletes its cached files and drops its record. Throws for an unknown
// model or one whose source is not the cache. Otherwise it returns true even if nothing was
// deleted; that case only shows in the log.
bool server_models::remove(const std::string & name) {
    std::unique_lock<std::mutex> lock(mutex);
    auto                         it = instances.find(name);
    if (it == instances.end()) {
        throw std::runtime_error("model name=" + name + " is not found");
    }
    if (it->second.meta.source != SERVER_MODEL_SOURCE_CACHE) {
        throw std::runtime_error("model name=" + name + " is not removable (not from cache)");
    }
    const server_model_status st = it->second.meta.status;
    if (st == SERVER_MODEL_STATUS_DOWNLOADING) {
        SRV_INF("cancelling download for model name=%s\n", name.c_str());
        tell_child_exit_locked(name);
    } else if (server_model_status_is_running(st)) {
        SRV_INF("stopping model instance name=%s\n", name.c_str());
        stopping_models.insert(name);
        if (st == SERVER_MODEL_STATUS_LOADING) {
            it->second.subproc->proc.terminate(0);
        }
        cv_stop.notify_all();
    }
    wait_locked(lock, name, [](const server_model_meta & m) {
        return m.status == SERVER_MODEL_STATUS_DOWNLOADED || m.status == SERVER_MODEL_STATUS_UNLOADED;
    });
    // The wait released the mutex, so the earlier iterator may be invalid and the record is looked
    // up again. The same holds after the join below.
    it = instances.find(name);
    if (it != instances.end()) {
        std::thread th = std::move(it->second.th);
        lock.unlock();
        if (th.joinable()) {
            th.join();
        }
        lock.lock();
    }
    // Runs with the mutex held, so no load() can start the model between deleting the files and
    // erasing the record.
    const bool ok = common_download_remove(name);
    if (!ok) {
        SRV_WRN("removing model name=%s from disk returned false (no cached files?)\n", name.c_str());
    }
    SRV_INF("removing model name=%s from cache (%s)\n", name.c_str(), ok ? "succeeded" : "partial");
    it = instances.find(name);
    // A joinable thread here means the model was started again while the mutex was free; its
    // record must stay.
    if (it != instances.end() && !it->second.th.joinable()) {
        instances.erase(it);
    }
    notify_sse("model_remove", name, json());
    return true;
}

// Loads the model if necessary and waits until it has left the loading state. Returns false if it
// was already loaded or sleeping and true otherwise; for the two download states it returns at
// once without waiting. Throws if the model is unknown, fails to load or takes too long.
bool server_models::ensure_model_ready(const std::string & name, int timeout_s) {
    const auto meta = get_meta(name);
    if (!meta) {
        throw std::runtime_error("model name=" + name + " is not found");
    }
    if (meta->status == SERVER_MODEL_STATUS_LOADED || meta->status == SERVER_MODEL_STATUS_SLEEPING) {
        return false;
    }
    if (meta->status == SERVER_MODEL_STATUS_DOWNLOADING || meta->status == SERVER_MODEL_STATUS_DOWNLOADED) {
        return true;
    }
    if (meta->status == SERVER_MODEL_STATUS_UNLOADED) {
        SRV_INF("model name=%s is not loaded, loading...\n", meta->name.c_str());
        // meta->name is used because the argument may be an alias, and load() finds records by
        // name only. If another thread started the model first, load() returns quietly and the
        // wait below covers that child.
        load(meta->name);
    }
    SRV_INF("waiting until model name=%s is fully loaded...\n", meta->name.c_str());
    std::unique_lock<std::mutex> lock(mutex);
    // bounded: a child stuck while loading must not hold the request past the server's time-out
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(timeout_s, 1));
    bool       gone     = false;
    server_model_meta last;
    const bool done = cv.wait_until(lock, deadline, [&] {
        const auto it = instances.find(meta->name);
        if (it == instances.end()) {
            gone = true;
            return true;
        }
        last = it->second.meta;
        return last.status != SERVER_MODEL_STATUS_LOADING;
    });
    if (!done) {
        throw std::runtime_error("model name=" + meta->name + " did not finish loading within " +
                                 std::to_string(timeout_s) + " seconds");
    }
    // A child that crashes while loading goes from LOADING to UNLOADED with its exit code, for
    // example 1, which ends the wait and is reported here as a failed load.
    if (gone || (last.status == SERVER_MODEL_STATUS_UNLOADED && last.exit_code != 0)) {
        throw std::runtime_error("model name=" + meta->name + " failed to load");
    }
    return true;
}

