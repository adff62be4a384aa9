/*
 * Fetches model files over HTTP into local paths and turns the user's choice of hub repository,
 * plain address or container registry into a list of downloads. A handler is built first and plans
 * the hub files; applying it adds the remaining tasks, runs one thread per distinct local path,
 * and then runs the completion callbacks that write the final paths back into the parameters. Each
 * thread ends up in the same single-file routine, which checks the cache, resumes parts, retries
 * and verifies digests. The threads share the progress bar's line table, which is guarded by a
 * mutex.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/download"
#include "download.h"

#include "log.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Progress bar

namespace {
// Guards the two variables below and also the terminal output, so that the cursor moves of one bar
// never mix with those of another download thread.
std::mutex                                  g_bar_mutex;
// Maps a bar to the terminal line it owns, counted from 0 in order of first drawing. The key is
// only an identity and is never dereferenced.
std::map<const common_progress_bar *, int> g_bar_lines;
// The number of lines handed out so far. It does not shrink while some bar is still registered,
// because a finished bar's line stays on screen and still counts when the cursor moves up; it
// returns to 0 once the table is empty.
int                                         g_bar_max_line = 0;
} // namespace

// Derives the label from the last part of the address and measures it in code points, since
// render() pads by screen columns and not by bytes. It has to run before the first on_update(),
// which draws with the name and width set here.
void common_progress_bar::on_start(const common_download_progress & p) {
    std::string n = p.url.substr(p.url.rfind('/') == std::string::npos ? 0 : p.url.rfind('/') + 1);
    n             = n.substr(0, n.find('?'));
    size_t points = 0;
    for (size_t i = 0; i < n.size(); ++i) {
        // UTF-8 continuation bytes have the bit pattern 10xxxxxx. They are skipped, so only the
        // first byte of a character is counted and a cut never lands inside one.
        if (((unsigned char) n[i] & 0xC0) == 0x80) {
            continue;
        }
        // At the 40th character the name is cut just before it and an ellipsis takes its place: 39
        // characters plus one make a width of exactly 40.
        if (++points == 40) {
            n     = n.substr(0, i) + "\xE2\x80\xA6";
            width = 40;
            name  = n;
            return;
        }
    }
    width = points;
    name  = n;
}

// Builds one line of text without any cursor control; on_update() adds that. A total of zero gives
// an empty bar and 0% instead of a division by zero.
std::string common_progress_bar::render(const common_download_progress & p) const {
    std::string out = "Downloading " + name + " ";
    // The bar's length in half cells, two to a column, so that name and bar together fill 55
    // columns. A name of width 10 leaves 90 half cells, which is 45 columns; the longest name, 40,
    // leaves 30, which is 15.
    const uint64_t w = width * 2 < 110 ? 110 - 2 * width : 0;
    const uint64_t n = p.total ? w * p.downloaded / p.total : 0;
    for (uint64_t i = 0; i < w; i += 2) {
        // One column stands for two half cells: a full dash when both are reached, a half dash
        // when only the first is, otherwise a space. With 90 half cells and half the bytes loaded,
        // n is 45, which gives 22 full dashes, one half dash and 22 spaces.
        out += i + 1 < n ? "\xE2\x94\x80" : i < n ? "\xE2\x95\xB4" : " ";
    }
    out += common_string_format("%4u", p.total ? (unsigned) (p.downloaded * 100 / p.total) : 0u) + "%";
    return out;
}

// Redraws this bar in place among the others. Nothing is drawn while the total is unknown or when
// standard output is not a terminal, so redirected output gets no escape sequences.
void common_progress_bar::on_update(const common_download_progress & p) {
    if (p.total == 0 || !isatty(1)) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_bar_mutex);
    auto it = g_bar_lines.find(this);
    // The first drawing claims a line. The newline pushes the cursor below it, which keeps the
    // cursor resting one line under the lowest bar.
    if (it == g_bar_lines.end()) {
        it = g_bar_lines.emplace(this, g_bar_max_line++).first;
        fputs("\n", stdout);
    }
    const int   up   = g_bar_max_line - it->second;
    std::string line = up > 0 ? common_string_format("\x1b[%dA", up) : "";
    // Erasing to the end of the line after the text removes what a longer earlier drawing may have
    // left there.
    line += "\r" + render(p) + "\x1b[K";
    if (up > 0) {
        line += common_string_format("\x1b[%dB", up);
    }
    line += "\r";
    fputs(line.c_str(), stdout);
    fflush(stdout);
    // A complete bar gives up its entry, but its text stays on screen. When it was the last one,
    // numbering starts afresh for the next group of downloads.
    if (p.downloaded == p.total) {
        g_bar_lines.erase(this);
        if (g_bar_lines.empty()) {
            g_bar_max_line = 0;
        }
    }
}

// Drops the entry of a download that ended before its bar was full. For a bar that on_update()
// already removed, the erase does nothing.
void common_progress_bar::on_done(const common_download_progress &, bool) {
    std::lock_guard<std::mutex> lock(g_bar_mutex);
    g_bar_lines.erase(this);
    if (g_bar_lines.empty()) {
        g_bar_max_line = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// SHA-256

namespace {

// An incremental digest: update() may be called many times with pieces of any size, then hex()
// once. hex() pads the state in place, so the object cannot be fed or read again afterwards.
struct sha256_state {
    uint32_t h[8] = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
    uint8_t  block[64];
    // Bytes waiting in the block. Between calls it stays below 64, because a full block is
    // compressed at once.
    size_t   fill  = 0;
    uint64_t bytes = 0;

    // Rotates right by n bits. n must lie between 1 and 31, since a shift of a 32-bit value by 32
    // is undefined; the calls here use fixed values in that range.
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    // Mixes one block of exactly 64 bytes into the state. The sums rely on unsigned 32-bit
    // wraparound, which the algorithm prescribes.
    void compress(const uint8_t * b) {
        static const uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
        };
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            // The bytes are read as big-endian words whatever the byte order of the machine. The
            // casts come before the shifts because a byte of 0x80 or more, promoted to a signed
            // int, must not be shifted by 24.
            w[i] = (uint32_t) b[4 * i] << 24 | (uint32_t) b[4 * i + 1] << 16 | (uint32_t) b[4 * i + 2] << 8 | b[4 * i + 3];
        }
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i]              = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // Two working variables have doubled names, bb and hh, because b is already the input
        // block and h the state.
        uint32_t a = h[0], bb = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & bb) ^ (a & c) ^ (bb & c));
            hh = g; g = f; f = e; e = d + t1; d = c; c = bb; bb = a; a = t1 + t2;
        }
        h[0] += a; h[1] += bb; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    }

    // Collects input until a block is full, so the result does not depend on how the data was
    // divided. 100 bytes given to a fresh state compress one block and leave 36 waiting.
    void update(const uint8_t * p, size_t n) {
        bytes += n;
        while (n > 0) {
            const size_t take = std::min(n, sizeof(block) - fill);
            memcpy(block + fill, p, take);
            fill += take;
            p += take;
            n -= take;
            if (fill == sizeof(block)) {
                compress(block);
                fill = 0;
            }
        }
    }

    std::string hex() {
        // Taken before the padding goes in, because update() counts the padding bytes as well and
        // the digest must carry the length of the message alone.
        const uint64_t bits = bytes * 8;
        const uint8_t  one  = 0x80, zero = 0;
        update(&one, 1);
        // Zeros are added until 8 bytes are left in the block for the length. A message of 55
        // bytes needs none after the 0x80 byte; one of 56 bytes stands at 57 by then, so the zeros
        // fill that block and run on to position 56 of the next.
        while (fill != 56) {
            update(&zero, 1);
        }
        uint8_t len[8];
        for (int i = 0; i < 8; ++i) {
            // The length goes in with its most significant byte first: i = 0 takes the top 8 bits
            // by a shift of 56, i = 7 the lowest by a shift of 0.
            len[i] = (uint8_t) (bits >> (56 - 8 * i));
        }
        update(len, 8);
        std::string out;
        for (uint32_t v : h) {
            out += common_string_format("%08x", v);
        }
        return out;
    }
};

} // namespace

// Returns the digest as 64 lowercase hex digits, or an empty string when the file cannot be opened
// or read. An empty result never equals an expected digest, so a caller that compares the two
// treats it as a mismatch.
std::string common_sha256_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "";
    }
    sha256_state s;
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), (std::streamsize) buf.size());
        // The last read usually comes up short and sets the stream's fail state, yet its bytes
        // still count: gcount() says how many arrived, and the loop ends only after they are
        // hashed.
        s.update((const uint8_t *) buf.data(), (size_t) in.gcount());
    }
    if (in.bad()) {
        return "";
    }
    return s.hex();
}

// ---------------------------------------------------------------------------------------------
// Single-file download

static bool iequal(const std::string & a, const std::string & b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower((unsigned char) x) == std::tolower((unsigned char) y);
           });
}

// Returns the value of the first header with that name. An absent header and one with an empty
// value both give an empty string; the found flag tells them apart.
static std::string header_value(const common_http_headers & h, const std::string & name, bool * found = nullptr) {
    for (const auto & [k, v] : h) {
        if (iequal(k, name)) {
            if (found) {
                *found = true;
            }
            return v;
        }
    }
    if (found) {
        *found = false;
    }
    return "";
}

// An address without its user information, for messages.
static std::string url_for_log(const std::string & url) {
    const size_t start = url.find("://");
    if (start == std::string::npos) {
        return url;
    }
    const size_t slash = url.find('/', start + 3);
    // The search for '@' runs backwards from the first slash after the host, so an '@' in the path
    // is not taken for the end of user information. When there is no such slash, it starts at the
    // end of the string.
    const size_t at    = url.rfind('@', slash == std::string::npos ? url.size() : slash);
    if (at == std::string::npos || at < start) {
        return url;
    }
    return url.substr(0, start + 3) + "****:****@" + url.substr(at + 1);
}

// The address as it may be logged: no user information, no port.
static std::string shown_url(const common_http_address & u) {
    return u.scheme + "://" + (u.user.empty() ? "" : "****:****@") + common_http_format_host(u.host) + u.path;
}

// Stores the server's etag beside the file as path + ".etag". The text goes to a temporary file
// that is then renamed, so a reader never meets a half-written etag. Failing to open or write it
// throws, while a failed rename is only logged.
static void write_etag(const std::string & path, const std::string & etag) {
    const std::string file = path + ".etag";
    const std::string tmp  = file + ".tmp";
    std::ofstream     out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error(common_string_format("error: failed to open file '%s'\n", file.c_str()));
    }
    out << etag;
    out.close();
    std::error_code ec;
    // Checked after close(), because buffered text may reach the disk only then and a full disk
    // would show up no earlier.
    if (!out) {
        fs::remove(tmp, ec);
        throw std::runtime_error(common_string_format("error: failed to write file '%s'\n", file.c_str()));
    }
    fs::rename(tmp, file, ec);
    if (ec) {
        LOG_ERR("%s: unable to rename file: %s to %s\n", "write_file", tmp.c_str(), file.c_str());
        fs::remove(tmp, ec);
        if (ec) {
            LOG_ERR("%s: unable to delete temporary file: %s\n", "write_file", tmp.c_str());
        }
        return;
    }
    LOG_DBG("%s: file etag saved: %s\n", "write_etag", file.c_str());
}

// Returns the first line of the stored etag, or an empty string when there is none or it cannot be
// read. The caller treats empty as unknown, which leads to a new download if the server sends an
// etag.
static std::string read_etag(const std::string & path) {
    const std::string file = path + ".etag";
    std::error_code   ec;
    if (!fs::exists(file, ec)) {
        return "";
    }
    std::ifstream in(file);
    if (!in) {
        LOG_ERR("%s: could not open .etag file for reading: %s\n", "read_etag", file.c_str());
        return "";
    }
    std::string line;
    std::getline(in, line);
    return line;
}

// Accepts plain decimal digits only, with no sign or spaces, and leaves v untouched on failure.
// Nineteen digits reach at most 9999999999999999999, which fits into 64 bits, so stoull cannot
// throw here.
static bool parse_u64(const std::string & s, uint64_t & v) {
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    v = std::stoull(s);
    return true;
}

// Brings one file up to date and returns 304 when the local copy is used, the HEAD request's 2xx
// status after a download, another status when HEAD fails with no local copy, or -1 when the
// transfer or a file operation fails. opts.callback must not be null;
// common_download_file_single() sees to that. Bytes are collected in a part file beside the target
// and renamed only when complete.
static int download_online(const std::string & url, const std::string & path, const common_download_opts & opts,
                           bool skip_etag) {
    std::error_code ec;
    const char *    fn = "common_download_file_single_online";
    // With skip_etag, existence alone decides: a file that is already there is used without any
    // request, and no etag is read or written for it.
    if (skip_etag && fs::exists(path, ec)) {
        LOG_DBG("%s: using cached file: %s\n", fn, path.c_str());
        return 304;
    }
    const common_http_address u = common_http_client(url).second; // refuses malformed and https addresses
    common_http_headers   headers = opts.headers;
    bool                  has_agent = false;
    header_value(headers, "User-Agent", &has_agent);
    if (!has_agent) {
        headers.emplace_back("User-Agent", std::string("vombakit/") + vomba_build_info());
    }
    if (!opts.token.empty()) {
        headers.emplace_back("Authorization", "Bearer " + opts.token);
    }
    const bool  present = fs::exists(path, ec);
    std::string stored_etag;
    if (present) {
        stored_etag = read_etag(path);
    } else {
        LOG_DBG("%s: no previous model file found %s\n", fn, path.c_str());
    }

    const common_http_response head = common_http_request(url, false, headers, nullptr, nullptr);
    if (head.status < 200 || head.status > 299) {
        LOG_INF("%s: HEAD failed, status: %d\n", fn, head.status);
        // An unreachable or refusing server does not invalidate a local copy; only when there is
        // none does the status become the result.
        if (present) {
            LOG_INF("%s: using cached file (HEAD failed): %s\n", fn, path.c_str());
            return 304;
        }
        return head.status;
    }
    const std::string etag = header_value(head.headers, "ETag");
    common_download_progress prog;
    prog.url = url;
    bool has_length = false;
    const std::string length = header_value(head.headers, "Content-Length", &has_length);
    if (has_length && !parse_u64(length, prog.total)) {
        LOG_WRN("%s: invalid Content-Length in HEAD response: %s\n", fn, length.c_str());
        // A total of 0 means the size is unknown. The GET response may still supply it, and
        // without it the size check after the transfer is skipped.
        prog.total = 0;
    }
    bool              has_ranges = false;
    const std::string ranges_v   = header_value(head.headers, "Accept-Ranges", &has_ranges);
    const bool        ranges     = has_ranges && ranges_v != "none";

    // A local copy stays when the server names no etag or the same one as before. If the stored
    // etag is missing or different, the copy is removed and fetched again.
    if (present) {
        if (etag.empty()) {
            LOG_DBG("%s: using cached file (no server etag): %s\n", fn, path.c_str());
            return 304;
        }
        if (!stored_etag.empty() && stored_etag == etag) {
            LOG_DBG("%s: using cached file (same etag): %s\n", fn, path.c_str());
            return 304;
        }
        fs::remove(path, ec);
        if (ec) {
            LOG_ERR("%s: unable to delete file: %s\n", fn, path.c_str());
            return -1;
        }
    }
    // An error is not looked at here: if the directory is missing, opening the part file below
    // fails and reports it.
    fs::create_directories(fs::path(path).parent_path(), ec);
    const std::string tmp = path + ".downloadInProgress";
    common_download_callback * cb = opts.callback;
    cb->on_start(prog);

    bool ok    = false;
    int  delay = 2;
    // Up to three attempts, with pauses of 2 and then 4 seconds between them. Inside the loop,
    // continue gives up this attempt but keeps the part file for the next, while break ends the
    // download.
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
        if (cb->is_cancelled()) {
            break;
        }
        if (attempt > 0) {
            LOG_WRN("%s: retrying after %d seconds...\n", fn, delay);
            std::this_thread::sleep_for(std::chrono::seconds(delay));
            delay *= 2;
        }
        uint64_t offset = 0;
        if (fs::exists(tmp, ec)) {
            // A part left by an earlier attempt or run is resumed only if the server announced
            // range support; otherwise it is deleted, since append mode would put the whole file
            // behind it.
            if (ranges) {
                offset = fs::file_size(tmp, ec);
                if (ec) {
                    offset = 0;
                }
            } else {
                fs::remove(tmp, ec);
                if (ec) {
                    LOG_ERR("%s: unable to delete file: %s\n", fn, tmp.c_str());
                    break;
                }
            }
        }
        // a part longer than the file is no part of it
        if (prog.total > 0 && offset > prog.total) {
            fs::remove(tmp, ec);
            offset = 0;
        }
        prog.downloaded = offset;
        LOG_DBG("%s: downloading from %s to %s (etag:%s)...\n", fn, shown_url(u).c_str(), tmp.c_str(), etag.c_str());
        // Append mode keeps the bytes of an earlier part and sends each write to the current end
        // of the file. After on_head() cuts the file to length 0, writing therefore starts at the
        // beginning with no seek.
        FILE * out = fopen(tmp.c_str(), "ab");
        if (out == nullptr) {
            LOG_ERR("%s: error opening local file for writing: %s\n", "common_pull_file", tmp.c_str());
            continue;
        }
        common_http_headers req = headers;
        if (ranges && offset > 0) {
            req.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
            // a changed file comes back whole instead of as the rest of another version
            if (!etag.empty()) {
                req.emplace_back("If-Range", etag);
            }
        }
        uint64_t since     = 0;
        bool     cancelled = false;
        // Judges the response headers before any body byte is written; returning false refuses the
        // body. A fresh request needs status 200 and a resumed one 206, except that a 200 to a
        // resumed request carrying an etag restarts the part from zero.
        const auto on_head = [&](const common_http_response & r) {
            if (offset > 0 && r.status == 200 && !etag.empty()) {
                // the server sends the whole file: start the part again
                if (fflush(out) != 0 || ftruncate(fileno(out), 0) != 0) {
                    return false;
                }
                offset          = 0;
                prog.downloaded = 0;
            } else if (offset > 0 && r.status != 206) {
                LOG_WRN("%s: server did not respond with 206 Partial Content for a resume request. Status: %d\n",
                        "common_pull_file", r.status);
                return false;
            } else if (offset == 0 && r.status != 200) {
                LOG_WRN("%s: download received non-successful status code: %d\n", "common_pull_file", r.status);
                return false;
            }
            bool has = false;
            const std::string len = header_value(r.headers, "Content-Length", &has);
            if (prog.total == 0 && has) {
                uint64_t v = 0;
                if (parse_u64(len, v)) {
                    // The length of a 206 response covers only the remaining bytes, so the offset
                    // is added: a part of 600 bytes and a length of 400 make a total of 1000.
                    // After a restart the offset is already 0 and the length counts alone.
                    prog.total = v + offset;
                } else {
                    LOG_WRN("%s: invalid Content-Length header: %s\n", "common_pull_file", len.c_str());
                }
            }
            return true;
        };
        const auto on_body = [&](const char * d, size_t n) {
            if (fwrite(d, 1, n, out) != n) {
                LOG_ERR("%s: error writing to file: %s\n", "common_pull_file", tmp.c_str());
                return false;
            }
            prog.downloaded += n;
            since += n;
            // Reports progress, and looks for cancellation, about once per thousandth of the file:
            // every 5000 bytes for one of 5000000. With an unknown total the threshold is 0, so
            // each chunk reports. Reaching the total always reports, which lets the bar draw its
            // 100%.
            if (since >= prog.total / 1000 || prog.downloaded == prog.total) {
                cb->on_update(prog);
                if (cb->is_cancelled()) {
                    cancelled = true;
                    return false;
                }
                since = 0;
            }
            return true;
        };
        common_http_response r;
        try {
            r = common_http_request(url, true, req, on_head, on_body);
        } catch (...) {
            fclose(out); // a redirect to an address that is refused
            throw;
        }
        // Closing flushes what is still buffered, so a failure here means lost bytes and counts as
        // a failed attempt. It also has to come before the size is read below.
        const bool closed = fclose(out) == 0;
        if (r.status < 0 || !r.error.empty() || !closed) {
            LOG_ERR("%s: download failed: %s (status: %d)\n", "common_pull_file",
                    r.error.empty() ? "write error" : r.error.c_str(), -1);
            if (cancelled) {
                break;
            }
            continue;
        }
        // a body that ended early or ran long is no complete file
        const uint64_t have = fs::file_size(tmp, ec);
        if (ec || (prog.total > 0 && have != prog.total)) {
            LOG_ERR("%s: download failed: %s (status: %d)\n", "common_pull_file", "size mismatch", -1);
            // A part that is too long cannot be repaired by appending and is deleted. One that is
            // too short stays, so the next attempt can continue it.
            if (!ec && have > prog.total) {
                fs::remove(tmp, ec);
            }
            continue;
        }
        ok = true;
    }
    if (ok && !opts.sha256.empty()) {
        const std::string got = common_sha256_file(tmp);
        // An exact string comparison, so the expected digest must be in lowercase, as hex() prints
        // it; the callers in this code convert theirs first. A part that fails is deleted so that
        // no later run resumes from its bytes.
        if (got != opts.sha256) {
            LOG_ERR("%s: digest mismatch for %s: expected sha256:%s, got sha256:%s\n", fn, url.c_str(),
                    opts.sha256.c_str(), got.c_str());
            fs::remove(tmp, ec);
            ok = false;
        }
    }
    if (ok) {
        // Only a complete part, checked against the digest if one was given, takes the final name,
        // so an interrupted transfer never shows up under path. The etag follows after the rename
        // and thus describes a file that is already in place.
        fs::rename(tmp, path, ec);
        if (ec) {
            LOG_ERR("%s: unable to rename file: %s to %s\n", fn, tmp.c_str(), path.c_str());
            ok = false;
        } else if (!etag.empty() && !skip_etag) {
            write_etag(path, etag);
        }
    }
    cb->on_done(prog, ok);
    // A cancelled download leaves no part behind, whereas one that failed through errors keeps it
    // for a later resume.
    if (cb->is_cancelled() && fs::exists(tmp, ec)) {
        fs::remove(tmp, ec);
        if (ec) {
            LOG_ERR("%s: unable to delete temporary file: %s\n", fn, tmp.c_str());
        }
    }
    if (!ok) {
        LOG_ERR("%s: download failed after %d attempts\n", fn, 3);
        return -1;
    }
    return head.status;
}

// Chooses between cache and network. Offline, the file must already exist: the result is 304, or
// -1 if it is missing, and no request is made. A given callback then still gets its start and end,
// with cached set, so that it can account for the file.
int common_download_file_single(const std::string & url, const std::string & path, const common_download_opts & opts,
                                bool hub_file) {
    std::error_code ec;
    if (opts.offline) {
        if (!fs::exists(path, ec)) {
            LOG_ERR("%s: required file is not available in cache (offline mode): %s\n", __func__, path.c_str());
            return -1;
        }
        LOG_DBG("%s: using cached file (offline mode): %s\n", __func__, path.c_str());
        if (opts.callback) {
            common_download_progress p;
            p.url    = url;
            p.cached = true;
            opts.callback->on_start(p);
            opts.callback->on_done(p, true);
        }
        return 304;
    }
    // The bar serves when the caller gave no callback. It lives on this stack frame, which is
    // enough because download_online() returns only when the transfer is over. The options are
    // copied because the caller's are const.
    common_progress_bar  bar;
    common_download_opts o = opts;
    if (o.callback == nullptr) {
        o.callback = &bar;
    }
    return download_online(url, path, o, hub_file);
}

// Runs all tasks at once, one thread each, and returns when the last has ended. It throws if any
// failed, but does not run the tasks' on_done callbacks; that is left to the caller.
void common_download_run_tasks(const std::vector<common_download_task> & tasks) {
    std::vector<std::future<int>> results;
    for (const auto & t : tasks) {
        // The launch policy forces a real thread; by default the library may put the work off
        // until get(). The task is captured by reference, which holds because every future is
        // waited for before this function returns.
        results.push_back(std::async(std::launch::async, [&t] {
            return common_download_file_single(t.url, t.local_path, t.opts, t.hub_file);
        }));
    }
    // every thread is waited for before an error leaves
    std::exception_ptr first_error;
    for (size_t i = 0; i < results.size(); ++i) {
        try {
            const int status = results[i].get();
            // 304 lies within the accepted range, so a cached file counts as success. The error
            // kept is the first in task order, not in time; later ones are dropped.
            if ((status < 200 || status > 399) && !first_error) {
                first_error = std::make_exception_ptr(std::runtime_error(common_string_format(
                    "Download '%s' failed with status code: %d", url_for_log(tasks[i].url).c_str(), status)));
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

// ---------------------------------------------------------------------------------------------
// Container registry

common_docker_ref common_docker_parse_ref(const std::string & reference) {
    common_docker_ref r;
    std::string       rest = reference;
    const size_t      slash = rest.find('/');
    if (slash != std::string::npos) {
        const std::string first = rest.substr(0, slash);
        // The first segment is a host only if it has a dot or a colon or is "localhost". Without
        // that test the namespace in "team/m" would be taken for a server.
        if (first.find('.') != std::string::npos || first.find(':') != std::string::npos || first == "localhost") {
            r.host = first;
            rest   = rest.substr(slash + 1);
        }
    }
    const size_t last_slash = rest.rfind('/');
    const size_t colon      = rest.rfind(':');
    // Only a colon behind the last slash separates a tag; one in front of it stays in the
    // repository part and is rejected by the pattern below.
    if (colon != std::string::npos && (last_slash == std::string::npos || colon > last_slash)) {
        r.repo = rest.substr(0, colon);
        r.tag  = rest.substr(colon + 1);
    } else {
        r.repo = rest;
        r.tag  = "latest";
    }
    if (r.host.empty() && r.repo.find('/') == std::string::npos) {
        r.repo = "ai/" + r.repo;
    }
    // The parts are later pasted into an address and a file name, so the patterns admit no
    // character with a meaning there: no '@', '?', '#' or space, and no repository segment that is
    // empty or "..".
    static const std::regex host_re("[A-Za-z0-9]([A-Za-z0-9.-]{0,252})(:[0-9]{1,5})?");
    static const std::regex part_re("[a-z0-9]+([._-][a-z0-9]+)*");
    static const std::regex tag_re("[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}");
    const auto bad = [&](const std::string & why) {
        return std::invalid_argument("invalid registry reference '" + reference + "': " + why);
    };
    if (!r.host.empty() && !std::regex_match(r.host, host_re)) {
        throw bad("malformed host");
    }
    if (r.repo.empty() || r.repo.size() > 255) {
        throw bad("malformed repository");
    }
    for (const std::string & part : common_string_split(r.repo, "/")) {
        if (!std::regex_match(part, part_re)) {
            throw bad("malformed repository");
        }
    }
    if (!std::regex_match(r.tag, tag_re)) {
        throw bad("malformed tag");
    }
    return r;
}

// 4 << 20 is 4194304 bytes, the 4 MiB named in the error message below. It limits the manifest
// only, not the model blob.
static constexpr int64_t k_manifest_max = 4 << 20;

// Derives the cache file from the reference alone, so an offline run finds what an earlier pull
// stored. Host "localhost:5000", repository "team/m" and tag "v1" become
// "localhost_5000_team_m_v1.vorf".
static std::string docker_local_path(const common_docker_ref & ref) {
    std::string name = ref.host + "_" + ref.repo;
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), ':', '_');
    return common_fs_get_cache_file(name + "_" + ref.tag + ".vorf");
}

// Pulls a model in two steps: the manifest names the digest of the model layer, then the blob with
// that digest is downloaded and its local path returned. Failures are logged and passed on to the
// caller, including JSON errors from a manifest with unexpected field types.
std::string common_docker_resolve_model(const std::string & reference) {
    using json = nlohmann::json;
    try {
        const common_docker_ref ref = common_docker_parse_ref(reference);
        LOG_INF("%s: Downloading Docker Model: %s:%s\n", __func__, ref.repo.c_str(), ref.tag.c_str());
        if (ref.host.empty()) {
            // the default registry is reached over https only
            throw std::runtime_error(common_http_https_refusal());
        }
        const std::string base = "http://" + ref.host + "/v2/";
        common_http_fetch_params mp;
        mp.headers  = { { "Accept",
                          "application/vnd.docker.distribution.manifest.v2+json,application/vnd.oci.image.manifest.v1+json" } };
        mp.max_size = k_manifest_max;
        std::pair<int64_t, std::vector<char>> res;
        try {
            res = common_http_get_content(base + ref.repo + "/manifests/" + ref.tag, mp);
        } catch (const std::runtime_error & e) {
            throw std::runtime_error(std::string(e.what()) + " (a manifest is at most 4 MiB)");
        }
        if (res.first != 200) {
            throw std::runtime_error("Failed to get Docker manifest, HTTP code: " + std::to_string(res.first));
        }
        const json manifest = json::parse(res.second.begin(), res.second.end());
        std::string digest;
        bool        found = false;
        if (manifest.is_object() && manifest.contains("layers") && manifest["layers"].is_array()) {
            // The first layer whose media type contains "vorf" wins and later ones are not looked
            // at. Entries that are no objects or lack a media type are passed over.
            for (const auto & layer : manifest["layers"]) {
                if (!layer.is_object() || !layer.contains("mediaType")) {
                    continue;
                }
                const std::string mt = layer.at("mediaType").get<std::string>();
                if (mt == "application/vnd.docker.ai.vorf.v3" || mt.find("vorf") != std::string::npos) {
                    digest = layer.at("digest").get<std::string>();
                    found  = true;
                    break;
                }
            }
        }
        if (!found) {
            throw std::runtime_error("No VORF layer found in Docker manifest");
        }
        static const std::regex digest_re("^sha256:([a-fA-F0-9]{64})$");
        // The digest comes from the server and becomes part of the blob address, so nothing but
        // "sha256:" and 64 hex digits gets through.
        if (!std::regex_match(digest, digest_re)) {
            throw std::runtime_error("Invalid OCI digest format received in manifest: " + digest);
        }
        // The 7 skips "sha256:". Lowercase is needed because the digest is later compared as text
        // with the one computed from the file.
        std::transform(digest.begin() + 7, digest.end(), digest.begin() + 7,
                       [](unsigned char c) { return (char) std::tolower(c); });
        LOG_DBG("%s: Using validated digest: %s\n", __func__, digest.c_str());

        const std::string path = docker_local_path(ref);

        common_download_opts opts;
        opts.sha256 = digest.substr(7);
        const int status = common_download_file_single(base + ref.repo + "/blobs/" + digest, path, opts, false);
        if (status < 200 || status > 399) {
            throw std::runtime_error("Failed to download Docker Model");
        }
        LOG_INF("%s: Downloaded Docker Model to: %s\n", __func__, path.c_str());
        return path;
    } catch (const std::exception & e) {
        LOG_ERR("%s: Docker Model download failed: %s\n", __func__, e.what());
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Planning and applying

// The host of an address: after the scheme, before the path, without user information and port.
static std::string address_host(const std::string & url) {
    try {
        return common_http_parse_url(url).host;
    } catch (const std::exception &) {
        return "";
    }
}

// The pattern has to match the whole name, so a host that merely begins with "127." and goes on
// with letters is not local.
static bool is_loopback_host(const std::string & host) {
    std::string h = host;
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return (char) std::tolower(c); });
    return h == "localhost" || h == "::1" || std::regex_match(h, std::regex("127(\\.[0-9]{1,3}){3}"));
}

// Scheme, host and port must all agree; another port on the same machine counts as elsewhere. An
// address that cannot be parsed matches nothing, which makes the caller drop the token.
static bool same_host(const std::string & a, const std::string & b) {
    try {
        const common_http_address x = common_http_parse_url(a);
        const common_http_address y = common_http_parse_url(b);
        return x.scheme == y.scheme && x.host == y.host && x.port == y.port;
    } catch (const std::exception &) {
        return false;
    }
}

// The last path segment of an address, without fragment and query ("" when the address ends in "/").
static std::string url_file_name(const std::string & url) {
    // Fragment and query go before the last slash is sought, because either may contain slashes:
    // "dir/m.vorf?x=a/b" gives "m.vorf" and not "b".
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

// Tells whether a plan filled this slot, not whether the file is on disk. Assigning {} to a slot
// empties it, which is how the apply step drops heads it does not want.
static bool is_present(const hf_cache::hf_file & f) {
    return !f.local_path.empty();
}

// Turns the parameters into download options and asks for a plan for each hub repository named:
// main model, draft and vocoder. Plans of repositories that were not named stay empty, and the
// apply step adds no tasks for them.
common_models_handler common_models_handler_init(const common_params & params, enum vomba_example ex) {
    common_models_handler h;
    common_download_opts & opts = h.opts;
    if (!params.hf_token.empty()) {
        const std::string endpoint = common_get_model_endpoint();
        // Downloads run over plain HTTP, so the token is handed on only when the hub endpoint is
        // on this machine and it never crosses a network. Otherwise the planning and the downloads
        // go on without it.
        if (is_loopback_host(address_host(endpoint))) {
            opts.token = params.hf_token;
        } else {
            static std::atomic<bool> logged{ false };
            // exchange() returns the old value, so the warning appears once per process even if
            // several threads get here together.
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
    // A projector is looked for only in the three programs listed, and only if the user neither
    // switched it off nor named one by path or address.
    opts.fetch_mmproj = (ex == VOMBA_EXAMPLE_CHAT || ex == VOMBA_EXAMPLE_SERVER || ex == VOMBA_EXAMPLE_MTMD) &&
                        !params.no_mmproj && params.mmproj.path.empty() && params.mmproj.url.empty();

    if (!params.model.hf_repo.empty()) {
        h.model = common_download_get_hf_plan(params.model, opts);
    }
    if (!params.speculative.draft.model.hf_repo.empty()) {
        common_download_opts draft_opts = opts;
        // With no speculative type chosen, every kind of head is requested for the draft
        // repository; the apply step then picks one by rank and sets the type to match.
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

// Works in three stages: it queues tasks for everything the parameters and plans ask for,
// downloads them, then runs the callbacks that store the final paths. It changes params and the
// draft plan in h along the way, and throws if a download fails.
void common_models_handler_apply(common_models_handler & h, common_params & params,
                                 common_download_callback * callback) {
    common_download_opts opts = h.opts;
    // One callback object is shared by all download threads, so it must cope with concurrent
    // calls. If it is null, each download makes its own progress bar.
    opts.callback             = callback;
    std::vector<common_download_task> tasks;
    const auto task = [&](const std::string & url, const std::string & path, bool hub, std::function<void()> done) {
        tasks.push_back({ opts, url, path, std::move(done), hub });
        // the hub token belongs to the hub: an address elsewhere does not get it
        if (!same_host(url, common_get_model_endpoint())) {
            tasks.back().opts.token.clear();
        }
    };
    // a hub file: fetch the blob, then finalize it and hand the final path on
    const auto hub_task = [&](const hf_cache::hf_file & f, std::function<void(const std::string &)> use) {
        tasks.push_back({ opts, f.url, f.local_path, nullptr, true });
        // a large file's object id is the digest of its bytes: checked before the file is kept
        if (f.oid.size() == 64) {
            tasks.back().opts.sha256 = f.oid;
            std::transform(f.oid.begin(), f.oid.end(), tasks.back().opts.sha256.begin(),
                           [](unsigned char c) { return (char) std::tolower(c); });
        }
        // Runs after the downloads and captures the file by value, so later changes to the plan's
        // slots do not affect it. The path handed on is the finalized one, not the local path the
        // bytes were written to.
        tasks.back().on_done = [f, use] {
            const std::string final_path = hf_cache::finalize_file(f);
            if (use) {
                use(final_path);
            }
        };
    };
    const auto add_plan_files = [&](const common_download_hf_plan & plan, common_params_model & model) {
        for (const auto & f : plan.files) {
            const bool primary = f.path == plan.primary.path;
            // Every file of the plan is fetched, but only the primary one sets the model path. The
            // model is captured by reference and belongs to params, which is still alive when the
            // callback runs.
            hub_task(f, [&model, primary](const std::string & path) {
                if (primary) {
                    model.path = path;
                }
            });
        }
    };

    for (common_params_model * m : { &params.model, &params.mmproj, &params.vocoder.model,
                                     &params.speculative.draft.model }) {
        // A path given by the user is kept. Filling in the rest here means that the tasks built
        // from addresses below can rely on a path being set.
        if (!m->url.empty() && m->path.empty()) {
            m->path = common_get_default_local_path(m->url);
        }
    }

    if (!params.model.docker_repo.empty()) {
        // the registry pull leaves a local file: that file is the model, and no address is left to fetch
        if (params.offline) {
            // offline, an earlier pull is used as it is
            params.model.path = docker_local_path(common_docker_parse_ref(params.model.docker_repo));
            if (!fs::exists(params.model.path)) {
                throw std::runtime_error("registry model '" + params.model.docker_repo +
                                         "' is not available in cache (offline mode)");
            }
        } else {
            params.model.path = common_docker_resolve_model(params.model.docker_repo);
        }
        // Without an address the block below adds no task, so the path just set is not replaced.
        params.model.url.clear();
    }

    if (!params.model.url.empty()) {
        // A split model becomes one task per part. Since the parts cannot share a single path,
        // only the directory of the given path is used and each part keeps its own name: with
        // "out/x.vorf", they all go to "out/" under their names from the address.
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
                // The first part is the one the model path points to; the other parts are
                // downloaded without touching params.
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
    // A file named explicitly in the draft repository takes precedence, so the heads found beside
    // it are dropped and the plan's own files are used further down.
    if (!params.speculative.draft.model.hf_file.empty()) {
        draft.mtp = draft.dflash = draft.eagle3 = draft.dspark = {};
    }
    // No type was chosen, so the first head present decides it, in the order of the table. If the
    // draft plan has both a dflash and an eagle3 head, dflash is taken; if it has none, the type
    // stays as it is.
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
                // The pointer leads into the draft plan itself, so the entry is copied before all
                // four slots are cleared and then put back.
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
    // Settles where the draft comes from: an explicit address first, then the draft repository's
    // head, then that repository's ordinary files, and only if all of these are lacking the heads
    // in the main model's repository.
    bool draft_provided = !params.speculative.draft.model.url.empty();
    if (params.speculative.draft.model.url.empty()) {
        bool has_head = false;
        for (hf_cache::hf_file * f : heads(draft)) {
            if (is_present(*f)) {
                has_head = true;
                hub_task(*f, [&params](const std::string & path) {
                    // A draft path that is already set stays. When several heads are queued, the
                    // first callback fills the path and the later ones leave it alone.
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
        // This task is queued last, and that order matters: its callback empties params.model,
        // including the path an earlier callback may have stored. The repository name has to be
        // copied before that reset.
        hub_task(h.model.preset, [&params](const std::string & path) {
            params.preset_repo   = params.model.hf_repo;
            params.models_preset = path;
            params.model         = {};
        });
    }

    {
        // offline, the same run finds the files missing from the cache
        std::vector<common_download_task> unique;
        std::set<std::string>             paths;
        for (const auto & t : tasks) {
            // Two threads must not append to the same part file, so each local path is downloaded
            // once, with the options of the first task that names it.
            if (paths.insert(t.local_path).second) {
                LOG_DBG("download task: %s -> %s\n", url_for_log(t.url).c_str(), t.local_path.c_str());
                unique.push_back(t);
            }
        }
        common_download_run_tasks(unique);
    }
    // Reached only if every download succeeded, since a failure has already thrown. The full list
    // is used, not the reduced one, so a task whose path was a duplicate still gets its callback.
    // They run one after another on the calling thread, in queue order, and so need no lock on
    // params.
    for (const auto & t : tasks) {
        if (t.on_done) {
            t.on_done();
        }
    }
}
