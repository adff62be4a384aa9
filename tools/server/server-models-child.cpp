// The child's side of the router's line protocol: state lines on standard output, the exit command
// on standard input, and the download-only child.
#include "server-models.h"

#include "server-common.h"

#include "download.h"
#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Pads or cuts the function name to 12 characters, so server_child_run_download is logged as
// "server_child". At least one argument must follow the format, which is why fixed texts are
// passed through "%s".
#define SRV_ERR(fmt, ...) LOG_ERR("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_INF(fmt, ...) LOG_INF("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

namespace {

constexpr const char k_child_state_cmd[] = "cmd_child_to_router:state:";
constexpr const char k_child_exit_cmd[]    = "cmd_router_to_child:exit";

} // namespace

// ---------------------------------------------------------------------------------------------
// Child side

static std::mutex g_child_mutex;

// Only the variable's presence counts, not its value.
bool server_child_is_child() {
    return getenv("VOMBA_SERVER_ROUTER_PORT") != nullptr;
}

// Unset or anything other than exactly "download" means serving.
server_child_mode server_child_get_mode() {
    const char * m = getenv("VOMBA_SERVER_CHILD_MODE");
    return m != nullptr && strcmp(m, "download") == 0 ? SERVER_CHILD_MODE_DOWNLOAD : SERVER_CHILD_MODE_SERVE;
}

// May be called from several threads: the mutex keeps state lines whole, and the log is paused so
// that its output does not land inside one. The flush before clears older output, and the one
// after sends the line at once, since stdout to a pipe is buffered.
void server_child_notify_to_router(const std::string & state, const json & payload) {
    const json                  msg = { { "state", state }, { "payload", payload } };
    const std::string           s   = safe_json_to_str(msg);
    std::lock_guard<std::mutex> lock(g_child_mutex);
    common_log_pause(common_log_main());
    fflush(stdout);
    fprintf(stdout, "%s%s\n", k_child_state_cmd, s.c_str());
    fflush(stdout);
    common_log_resume(common_log_main());
}

// The caller must join or detach the returned thread. It ends only after an exit command; the end
// of stdin ends the whole process, so the child does not outlive a router that has gone.
std::thread server_child_setup(std::function<void(int)> on_exit) {
    return std::thread([on_exit = std::move(on_exit)] {
        SRV_INF("%s", "child server monitoring thread started, waiting for EOF on stdin...\n");
        std::string line;
        for (;;) {
            line.clear();
            // An int, so that EOF stays distinct from a byte of value 255.
            int c;
            while ((c = fgetc(stdin)) != EOF && c != '\n') {
                line += (char) c;
            }
            if (c == EOF && line.empty()) {
                SRV_INF("%s", "EOF on stdin detected, forcing shutdown...\n");
                common_log_flush(common_log_main());
                // _exit runs no destructors or exit handlers, so the log is flushed by hand first.
                _exit(1);
            }
            // Tested before the EOF check below, so an exit command without a final line feed is
            // still obeyed.
            if (line.find(k_child_exit_cmd) != std::string::npos) {
                SRV_INF("%s", "exit command received, exiting...\n");
                on_exit(0);
                return;
            }
            if (c == EOF) {
                SRV_INF("%s", "EOF on stdin detected, forcing shutdown...\n");
                common_log_flush(common_log_main());
                _exit(1);
            }
        }
    });
}

namespace {

struct server_download_state : common_download_callback {
    std::function<bool()> cancel_check;
    int64_t               last_update_ms = 0;
    bool                  success        = false;

    void on_progress(const common_download_progress & p) {
        server_child_notify_to_router("downloading",
                                      { { "url", p.url }, { "downloaded", p.downloaded }, { "total", p.total } });
    }
    void on_start(const common_download_progress & p) override { on_progress(p); }
    void on_update(const common_download_progress & p) override {
        const int64_t now = zarn_time_ms();
        // Limits progress lines to one per 100 ms: of updates at 1000, 1050 and 1100, the second
        // is dropped. Start and done bypass this, so the final count is still sent.
        if (now - last_update_ms >= 100) {
            on_progress(p);
            last_update_ms = now;
        }
    }
    void on_done(const common_download_progress & p, bool) override { on_progress(p); }
    bool is_cancelled() const override { return cancel_check ? cancel_check() : false; }

    bool run(const common_params & params) {
        try {
            // Works on its own copy, as params is const. Standard exceptions become a false
            // result, which the caller reports to the router.
            common_params         p      = params;
            common_models_handler models = common_models_handler_init(p, VOMBA_EXAMPLE_SERVER);
            common_models_handler_apply(models, p, this);
            success = true;
        } catch (const std::exception & e) {
            SRV_ERR("download failed for model name=%s: %s\n", params.model.get_name().c_str(), e.what());
            success = false;
        }
        return success;
    }
};

} // namespace

int server_child_run_download(const common_params & params) {
    auto        cancelled = std::make_shared<std::atomic<bool>>(false);
    // The exit command only sets a flag here, which the download sees through is_cancelled, so the
    // result can still be reported.
    std::thread monitor   = server_child_setup([cancelled](int) { cancelled->store(true); });
    server_download_state st;
    st.cancel_check    = [cancelled] { return cancelled->load(); };
    const bool success = st.run(params);
    server_child_notify_to_router("downloading",
                                  { { "result", success ? "download_finished" : "download_failed" } });
    // Waits until the router has sent its exit command. If stdin ends instead, the monitor ends
    // the process with status 1; otherwise the status is 0 even for a failed download, whose
    // result travels in the message.
    monitor.join();
    SRV_INF("download completed %s\n", success ? "successfully" : "with errors");
    return 0;
}
