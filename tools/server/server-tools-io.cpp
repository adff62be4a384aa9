// File and process access of the built-in tools, confined to the server's folder.

#include "server-tools.h"

#include "server-schema.h"

#include "common.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

namespace fs = std::filesystem;

namespace {

const size_t k_listing_max_output = 8u * 1024 * 1024;
const int    k_listing_timeout_s  = 15;

const std::unordered_set<std::string> & junk_dir_names() {
    static const std::unordered_set<std::string> names = {
        ".git", ".svn", ".hg", "node_modules", "__pycache__", ".venv", "venv",
        "dist", "build", "target", ".cache", ".idea", ".vscode",
    };
    return names;
}

std::string join_rel(const std::string & prefix, const std::string & name) {
    return prefix.empty() ? name : prefix + "/" + name;
}

std::string slashes(std::string s) {
    for (char & c : s) {
        if (c == '\\') {
            c = '/';
        }
    }
    return s;
}

} // namespace

std::unique_ptr<tools_io> make_tools_io(const json & params, const std::string & root) {
    return std::make_unique<tools_io_basic>(root, json_value(params, "cwd", std::string()));
}

std::string tools_io_basic::resolve(const std::string & path) const {
    fs::path base = root;
    if (!cwd.empty()) {
        base /= cwd; // an absolute working directory replaces the root
    }
    const fs::path p(path);
    if (p.has_root_directory()) {
        return path;
    }
    return (base / p).string();
}

bool tools_io_basic::is_inside(const std::string & resolved) const {
    return common_fs_path_is_inside(root, resolved);
}

std::string tools_io_basic::refusal(const std::string & path) const {
    if (!cwd.empty() && !common_fs_path_is_inside(root, cwd)) {
        return "the working directory " + cwd + " is outside the server's folder";
    }
    if (!is_inside(resolve(path))) {
        return "access denied: " + path + " is outside the server's folder";
    }
    return "";
}

bool tools_io_basic::is_directory(const std::string & path) {
    const std::string r = resolve(path);
    std::error_code   ec;
    return is_inside(r) && fs::is_directory(r, ec);
}

bool tools_io_basic::is_regular_file(const std::string & path) {
    const std::string r = resolve(path);
    std::error_code   ec;
    return is_inside(r) && fs::is_regular_file(r, ec);
}

bool tools_io_basic::file_size(const std::string & path, size_t & size) {
    const std::string r = resolve(path);
    std::error_code   ec;
    if (!is_inside(r) || !fs::is_regular_file(r, ec)) {
        return false;
    }
    const auto n = fs::file_size(r, ec);
    if (ec) {
        return false;
    }
    size = (size_t) n;
    return true;
}

bool tools_io_basic::read_file(const std::string & path, std::string & content) {
    const std::string r = resolve(path);
    std::error_code   ec;
    // a directory opens as a stream on this platform and reads as nothing
    if (!is_inside(r) || fs::is_directory(r, ec)) {
        return false;
    }
    std::ifstream f(r, std::ios::binary);
    if (!f) {
        return false;
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    content = ss.str();
    return true;
}

bool tools_io_basic::write_file(const std::string & path, const std::string & content) {
    const std::string r = resolve(path);
    if (!is_inside(r)) {
        return false;
    }
    const fs::path  p(r);
    std::error_code ec;
    if (p.has_parent_path()) {
        fs::create_directories(p.parent_path(), ec);
        if (ec) {
            return false;
        }
        // a link among the new directories could not have been seen before they existed
        if (!is_inside(r)) {
            return false;
        }
    }
    std::ofstream f(r, std::ios::binary | std::ios::trunc);
    if (!f) {
        return false;
    }
    f.write(content.data(), (std::streamsize) content.size());
    f.flush();
    return f.good();
}

std::vector<std::string> tools_io_basic::list_files(const std::string & dir, std::string & error) {
    error.clear();
    const std::string r = resolve(dir);
    if (!is_directory(dir)) {
        error = "path does not exist or is not a directory: " + dir;
        return {};
    }
    const tools_run_result git = run({ "git", "-C", r, "ls-files", "--cached", "--others", "--exclude-standard" },
                                     k_listing_max_output, k_listing_timeout_s, nullptr);
    if (git.exit_code != 0 || git.timed_out) {
        return list_files_fallback(r);
    }
    std::vector<std::string> out;
    std::istringstream       ss(git.output);
    std::string              line;
    while (std::getline(ss, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        line = slashes(line);
        const std::string full = (fs::path(r) / line).string();
        std::error_code   ec;
        if (fs::is_regular_file(full, ec) && is_inside(full)) {
            out.push_back(line);
        }
    }
    return out;
}

std::vector<std::string> tools_io_basic::list_files_fallback(const std::string & resolved_dir) {
    std::vector<std::string>                      out;
    std::vector<std::pair<fs::path, std::string>> stack = { { fs::path(resolved_dir), "" } };
    // directory links are followed: the set of real directories seen ends a loop of links
    std::set<fs::path> seen;
    while (!stack.empty()) {
        auto [dir, prefix] = stack.back();
        stack.pop_back();
        std::error_code ec;
        const fs::path  real = fs::canonical(dir, ec);
        if (ec || !seen.insert(real).second) {
            continue;
        }
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        if (ec) {
            continue;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) {
                break;
            }
            const fs::path    p    = it->path();
            const std::string name = p.filename().string();
            std::error_code   ec2;
            if (fs::is_directory(p, ec2)) {
                if (junk_dir_names().count(name) == 0 && is_inside(p.string())) {
                    stack.push_back({ p, join_rel(prefix, name) });
                }
            } else if (fs::is_regular_file(p, ec2)) {
                if (is_inside(p.string())) {
                    out.push_back(slashes(join_rel(prefix, name)));
                }
            }
        }
    }
    return out;
}

tools_run_result tools_io_basic::run(const std::vector<std::string> & args, size_t max_output, int timeout_s,
                                     const tools_output_cb & on_output) {
    tools_run_result res;
    if (!cwd.empty() && !common_fs_path_is_inside(root, cwd)) {
        res.output = "failed to spawn process";
        return res;
    }
    const std::string dir = cwd.empty() ? root : resolve(".");

    common_subproc proc;
    // one pipe for both streams: the output reads as the terminal would show it, and a child that
    // writes much to its error stream cannot block on a pipe nobody reads
    if (!proc.create(args, COMMON_SUBPROC_MERGE_STDERR, {}, dir.c_str())) {
        res.output = "failed to spawn process";
        return res;
    }

    std::atomic<bool> finished{ false };
    std::atomic<bool> timed_out{ false };
    std::thread       watchdog([&]() {
        const auto start = std::chrono::steady_clock::now();
        while (!finished.load()) {
            if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(timeout_s)) {
                timed_out.store(true);
                proc.terminate();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    std::string output;
    bool        cut = false;
    FILE *      out = proc.stdout_file();
    char        buf[4096];
    while (out != nullptr && fgets(buf, sizeof(buf), out) != nullptr) {
        const std::string piece(buf);
        if (cut) {
            continue; // keep reading so the child can finish writing
        }
        if (output.size() + piece.size() > max_output) {
            const std::string rest = piece.substr(0, max_output - output.size());
            output += rest;
            cut = true;
            if (on_output && !rest.empty()) {
                on_output(rest);
            }
            continue;
        }
        output += piece;
        if (on_output && !on_output(piece)) {
            proc.terminate();
            break;
        }
    }

    finished.store(true);
    watchdog.join();
    res.exit_code = proc.join();
    res.output    = output;
    res.timed_out = timed_out.load();
    if (cut) {
        res.output += "\n[output truncated]";
    }
    return res;
}
