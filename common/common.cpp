/*
 * Collects the helpers that the rest of a language-model program leans on: string and glob
 * handling, path checks, UTF-8 decoding, CPU settings, tokenizing, batches and saved sequence
 * state, training parameters and control vectors. The pieces build on each other: file name checks
 * decode through the UTF-8 parser, cache paths go through the directory creation, and the
 * overloads taking a context look up its vocabulary and forward to the vocabulary versions.
 * Failures surface in three ways, so check which one a function uses: a false or marker result,
 * usually with a log line, an exception, or an assertion or abort that ends the process. Little
 * state is held here; contexts, batches and buffers belong to the callers.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/common"
#include "common.h"

#include "log.h"
#include "vorf.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <pwd.h>
#include <sched.h>
#include <regex>
#include <stdexcept>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Strings

std::string common_string_format(const char * fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    // The first vsnprintf consumes ap, so the second pass needs its own copy of the argument list.
    va_copy(ap2, ap);
    // With a null buffer and size 0, vsnprintf writes nothing and returns the length the text
    // would have, without the terminator. A negative result means a formatting error.
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    ZARN_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf((size_t) size + 1);
    const int size2 = vsnprintf(buf.data(), (size_t) size + 1, fmt, ap2);
    ZARN_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    // The buffer has one extra byte for the terminator vsnprintf writes; the explicit length keeps
    // that byte out of the result.
    return std::string(buf.data(), (size_t) size);
}

// A fixed ASCII set instead of isspace: the answer does not depend on the locale, and bytes of
// multi-byte UTF-8 characters, which may be negative as char, are compared without trouble.
static bool is_strip_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Both loops stop when start meets end, so a text of nothing but whitespace yields an empty string
// and s[end - 1] is not read with end at 0.
std::string common_string_strip(const std::string & s) {
    size_t start = 0;
    size_t end   = s.size();
    while (start < end && is_strip_space(s[start])) {
        start++;
    }
    while (end > start && is_strip_space(s[end - 1])) {
        end--;
    }
    return s.substr(start, end - start);
}

// Finds the longest common run of adjacent characters, not a subsequence with gaps. A cell holds
// the length of the common run ending at that pair of characters. For "xabcy" and "zabc" the run
// reaches 3 at i = 4, so the result is a.substr(4 - 3, 3) = "abc".
std::string common_string_lcs(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) {
        return "";
    }
    // two rows of the (|a|+1) x (|b|+1) table are enough: each cell reads only the previous row
    std::vector<uint64_t> prev(b.size() + 1, 0);
    std::vector<uint64_t> cur(b.size() + 1, 0);
    uint64_t best     = 0;
    size_t   best_end = 0;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = 0;
        for (size_t j = 0; j < b.size(); ++j) {
            if (a[i - 1] == b[j]) {
                cur[j + 1] = prev[j] + 1;
                // The strict comparison keeps the earliest of several equally long runs, counted
                // by where they end in a.
                if (cur[j + 1] > best) {
                    best     = cur[j + 1];
                    best_end = i;
                }
            } else {
                cur[j + 1] = 0;
            }
        }
        // The row just filled becomes the previous one. The stale values left in cur do no harm,
        // because the inner loop writes each cell on both branches.
        std::swap(prev, cur);
    }
    return std::string(a.substr(best_end - best, best));
}

// Builds a local-time stamp whose fields run from year to nanosecond with fixed widths, so
// comparing two of them as text compares them as times, as long as the local clock is not set
// back.
std::string common_string_get_sortable_timestamp() {
    using clock = std::chrono::system_clock;
    const auto        now = clock::now();
    const std::time_t t   = clock::to_time_t(now);
    std::tm           tm_local{};
    localtime_r(&t, &tm_local);
    char buf[64];
    std::strftime(buf, sizeof(buf), "%Y_%m_%d-%H_%M_%S", &tm_local);
    // The fraction comes from the same clock reading as the seconds; a second reading could fall
    // into the next second and pair the wrong parts.
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000LL;
    char ns_buf[16];
    // Zero padding to nine digits keeps the text order right: 5 ns becomes 000000005 and sorts
    // before 000000040.
    snprintf(ns_buf, sizeof(ns_buf), "%09lld", ns);
    return std::string(buf) + "." + ns_buf;
}

void common_string_replace_all(std::string & s, const std::string & search, const std::string & replace) {
    // An empty search text is found at every position without moving forward, so the loop below
    // would not end.
    if (search.empty()) {
        return;
    }
    // The result is built in a second string, and the search continues behind each match in the
    // original. Inserted text is therefore not searched again, and replace may contain search.
    // Replacing "aa" by "b" in "aaa" gives "ba".
    std::string out;
    out.reserve(s.size());
    size_t pos  = 0;
    size_t last = 0;
    while ((pos = s.find(search, last)) != std::string::npos) {
        out.append(s, last, pos - last);
        out += replace;
        last = pos + search.size();
    }
    out.append(s, last, std::string::npos);
    s.swap(out);
}

std::string common_regex_escape(const std::string & s) {
    // Static, so the expression is compiled once, on the first call.
    static const std::regex special_chars("[.^$|()*+?\\[\\]{}\\\\]");
    // In the replacement format "$&" stands for the whole match, so each special character is put
    // back with a backslash before it: "a.b" becomes "a\.b".
    return std::regex_replace(s, special_chars, "\\$&");
}

std::string common_string_join(const std::vector<std::string> & values, const std::string & separator) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += values[i];
    }
    return out;
}

// Keeps empty parts, so n separators give n + 1 parts: "a,,b" split at "," gives "a", "" and "b",
// and an empty text gives one empty part. The separator must not be empty, since start moves
// forward by its length.
std::vector<std::string> common_string_split(const std::string & s, const std::string & separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    size_t end   = s.find(separator);
    while (end != std::string::npos) {
        parts.push_back(s.substr(start, end - start));
        start = end + separator.size();
        end   = s.find(separator, start);
    }
    // What follows the last separator, possibly nothing; substr accepts a start equal to the size.
    parts.push_back(s.substr(start));
    return parts;
}

std::string common_string_repeat(const std::string & s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

std::string common_string_from(bool value) {
    return value ? "true" : "false";
}

std::string common_string_from(const std::vector<int> & values) {
    std::string out = "[ ";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += std::to_string(values[i]);
    }
    return out + " ]";
}

void common_string_process_escapes(std::string & s) {
    // Rewrites the string in place. An escape writes no more characters than it read, so out does
    // not overtake in and unread input is not overwritten.
    const size_t n   = s.size();
    size_t       out = 0;
    for (size_t in = 0; in < n; ++in) {
        // A backslash as the very last character has nothing to escape and is copied as it is.
        if (s[in] != '\\' || in + 1 >= n) {
            s[out++] = s[in];
            continue;
        }
        const char c = s[++in];
        switch (c) {
            case 'n':  s[out++] = '\n'; break;
            case 'r':  s[out++] = '\r'; break;
            case 't':  s[out++] = '\t'; break;
            case '\'': s[out++] = '\''; break;
            case '"':  s[out++] = '"';  break;
            case '\\': s[out++] = '\\'; break;
            case 'x':
                // Both digits must lie inside the string: in stands on the 'x', so they are at in
                // + 1 and in + 2.
                if (in + 2 < n) {
                    const char hex[3] = { s[in + 1], s[in + 2], 0 };
                    char *     end    = nullptr;
                    const long value  = strtol(hex, &end, 16);
                    // strtol must have consumed both characters. "\x41" becomes "A", while "\x4g"
                    // stops after one digit and falls through to the lines that keep the "\x"
                    // text, with "4g" then copied as ordinary characters.
                    if (end == hex + 2) {
                        in += 2;
                        s[out++] = (char) (value & 0xFF);
                        break;
                    }
                }
                s[out++] = '\\';
                s[out++] = 'x';
                break;
            default:
                // An unknown escape is kept with its backslash, so "\d" stays "\d".
                s[out++] = '\\';
                s[out++] = c;
                break;
        }
    }
    s.resize(out);
}

// Parses "key=type:value" and appends one entry, for example "a.b=int:5" gives key "a.b" with
// val_i64 5. The list is touched only at the end, so a rejected text leaves it unchanged. Numbers
// go through atoll and atof, which report no error, so "int:abc" is stored as 0.
bool common_string_parse_kv_override(const char * data, std::vector<vomba_model_kv_override> & overrides) {
    const char * sep = strchr(data, '=');
    // At most 127 characters of key are accepted, which leaves index 127 at the latest for the
    // terminator written below.
    if (sep == nullptr || sep - data >= 128) {
        LOG_CMN_ERR("%s: malformed KV override '%s'\n", __func__, data);
        return false;
    }
    vomba_model_kv_override kvo{};
    // strncpy with this count copies no terminator, because the key ends at '=' and not at a zero
    // byte; the next line adds it.
    std::strncpy(kvo.key, data, (size_t) (sep - data));
    kvo.key[sep - data] = 0;
    sep++;
    if (strncmp(sep, "int:", 4) == 0) {
        sep += 4;
        kvo.tag     = VOMBA_KV_OVERRIDE_TYPE_INT;
        kvo.val_i64 = std::atoll(sep);
    } else if (strncmp(sep, "float:", 6) == 0) {
        sep += 6;
        kvo.tag     = VOMBA_KV_OVERRIDE_TYPE_FLOAT;
        kvo.val_f64 = std::atof(sep);
    } else if (strncmp(sep, "bool:", 5) == 0) {
        sep += 5;
        kvo.tag = VOMBA_KV_OVERRIDE_TYPE_BOOL;
        if (std::strcmp(sep, "true") == 0) {
            kvo.val_bool = true;
        } else if (std::strcmp(sep, "false") == 0) {
            kvo.val_bool = false;
        } else {
            LOG_CMN_ERR("%s: invalid boolean value for KV override '%s'\n", __func__, data);
            return false;
        }
    } else if (strncmp(sep, "str:", 4) == 0) {
        sep += 4;
        kvo.tag = VOMBA_KV_OVERRIDE_TYPE_STR;
        // Longer strings are refused rather than cut, so an override is not stored with a
        // shortened value.
        if (strlen(sep) > 127) {
            LOG_CMN_ERR("%s: malformed KV override '%s', value cannot exceed 127 chars\n", __func__, data);
            return false;
        }
        std::strncpy(kvo.val_str, sep, 127);
        kvo.val_str[127] = 0;
    } else {
        LOG_CMN_ERR("%s: invalid type for KV override '%s'\n", __func__, data);
        return false;
    }
    overrides.emplace_back(std::move(kvo));
    return true;
}

// One pattern element at p against the text character c; sets *next to the element's end. A "[" without
// its closing "]" is a literal.
static bool glob_match_one(const char * pattern, size_t p, char c, size_t * next) {
    const char pc = pattern[p];
    // One character other than "/", so "?" cannot carry a match from one path part into the next.
    if (pc == '?') {
        *next = p + 1;
        return c != '/';
    }
    if (pc == '[') {
        size_t q = p + 1;
        // A "]" or "-" directly after the bracket is a member of the set, not its end or a range:
        // "[]a]" has its closing bracket at the last position.
        if (pattern[q] == ']' || pattern[q] == '-') {
            q++;
        }
        while (pattern[q] != 0 && pattern[q] != ']') {
            q++;
        }
        if (pattern[q] == ']') {
            const size_t close  = q;
            size_t       m      = p + 1;
            const bool   negate = pattern[m] == '!';
            if (negate) {
                m++;
            }
            bool matched = false;
            if (m < close && (pattern[m] == ']' || pattern[m] == '-')) {
                matched = pattern[m] == c;
                m++;
            }
            while (m < close) {
                // A range needs a character on both sides of the "-" before the closing bracket.
                // In "[a-c]" close is 4 and m is 1, so 3 < 4 makes it a range; in "[a-]" close is
                // 3, so "a" and "-" count as single members.
                if (m + 2 < close && pattern[m + 1] == '-') {
                    const signed char lo = (signed char) pattern[m];
                    const signed char hi = (signed char) pattern[m + 2];
                    const signed char sc = (signed char) c;
                    if (lo <= sc && sc <= hi) {
                        matched = true;
                    }
                    m += 3;
                } else {
                    if (pattern[m] == c) {
                        matched = true;
                    }
                    m++;
                }
            }
            *next = close + 1;
            // With negate set the outcome flips: the element matches when no member did.
            return matched != negate;
        }
    }
    *next = p + 1;
    return pc == c;
}

bool common_glob_match(const char * pattern, const char * text) {
    // Iterative matching with the last star remembered: "*" can only grow within one path part,
    // "**" anywhere, so the last "**" is the fallback when the last "*" meets a "/".
    const size_t n      = strlen(text);
    size_t       p      = 0;
    size_t       t      = 0;
    bool         star   = false;
    size_t       star_p = 0;
    size_t       star_t = 0;
    bool         dstar  = false;
    size_t       dstar_p = 0;
    size_t       dstar_t = 0;
    while (true) {
        // Tested before the single star, which would otherwise take the first character of "**".
        // An earlier single star is forgotten: from here on this "**" can absorb whatever that
        // star could have.
        if (pattern[p] == '*' && pattern[p + 1] == '*') {
            dstar   = true;
            dstar_p = p + 2;
            dstar_t = t;
            star    = false;
            p += 2;
            continue;
        }
        if (pattern[p] == '*') {
            star   = true;
            star_p = p + 1;
            star_t = t;
            p++;
            continue;
        }
        // Success needs both ends at once. A pattern that runs out early falls through to the
        // retries below, which give a star more text.
        if (pattern[p] == 0 && t == n) {
            return true;
        }
        size_t next = 0;
        if (pattern[p] != 0 && t < n && glob_match_one(pattern, p, text[t], &next)) {
            p = next;
            t++;
            continue;
        }
        // Let the last single star take one more character and resume right after it. The
        // character it would take must not be "/", which is what holds it to one path part.
        if (star && star_t < n && text[star_t] != '/') {
            star_t++;
            p = star_p;
            t = star_t;
            continue;
        }
        // Let the last "**" take one more character, "/" included. Single stars behind it are
        // recorded again when the pattern is rescanned, so the old one is dropped.
        if (dstar && dstar_t < n) {
            dstar_t++;
            p    = dstar_p;
            t    = dstar_t;
            star = false;
            continue;
        }
        return false;
    }
}

bool common_glob_match(const std::string & pattern, const std::string & text) {
    return common_glob_match(pattern.c_str(), text.c_str());
}

// ---------------------------------------------------------------------------------------------
// Files

bool common_fs_validate_filename(const std::string & filename, bool allow_subdirs) {
    // The limit counts bytes, not characters, so a name in a multi-byte script reaches it with
    // fewer characters.
    if (filename.empty() || filename.size() > 255) {
        return false;
    }
    // a leading separator would make the name absolute (or a network path) once joined to a base
    if (allow_subdirs && (filename[0] == '/' || filename[0] == '\\')) {
        return false;
    }
    size_t offset = 0;
    while (offset < filename.size()) {
        const utf8_parse_result r = common_parse_utf8_codepoint(filename, offset);
        // A sequence cut short by the end of the name is refused here just like an invalid one.
        if (r.status != UTF8_PARSE_SUCCESS) {
            return false;
        }
        const uint32_t c = r.codepoint;
        // The parser returns the decoded value without checking that the shortest form was used.
        // Without this test the two bytes C0 AF would decode to 0x2F, a "/", written in a way that
        // a byte-wise search does not see.
        if ((r.bytes_consumed == 2 && c < 0x80) || (r.bytes_consumed == 3 && c < 0x800) ||
            (r.bytes_consumed == 4 && c < 0x10000)) {
            return false; // overlong form
        }
        // Refuses control characters, surrogates, values beyond Unicode, characters that file
        // systems or shells treat specially, and a few such as U+2215 and U+FF0E that resemble a
        // slash or a dot.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2215 || c == 0x2216 || c == 0xFF0E || c == 0xFEFF ||
            c == 0xFFFD || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF || c == '*' || c == ':' || c == '?' ||
            c == '"' || c == '<' || c == '>' || c == '|') {
            return false;
        }
        if ((c == '/' || c == '\\') && !allow_subdirs) {
            return false;
        }
        offset += r.bytes_consumed;
    }
    // Looking at single bytes is enough here: the text has been decoded as valid UTF-8, in which a
    // space or dot byte is not part of a longer character.
    if (filename.front() == ' ' || filename.back() == ' ' || filename.back() == '.') {
        return false;
    }
    // Matches two dots anywhere, so "a..b" is refused along with "../a".
    if (filename.find("..") != std::string::npos) {
        return false;
    }
    if (filename == ".") {
        return false;
    }
    return true;
}

namespace {

// The absolute path with every symbolic link replaced by its target, component by component, so a
// link that points nowhere yet (a file about to be created through it) is judged by its target too.
// Empty after too many links, which is also how a loop of links ends.
fs::path common_fs_resolve_links(const fs::path & p) {
    std::error_code ec;
    fs::path        abs = fs::absolute(p, ec);
    if (ec) {
        return {};
    }
    std::vector<fs::path> todo;
    for (const fs::path & c : abs.relative_path()) {
        todo.push_back(c);
    }
    std::reverse(todo.begin(), todo.end());
    fs::path out    = abs.root_path();
    int      n_hops = 0;
    while (!todo.empty()) {
        const fs::path c = todo.back();
        todo.pop_back();
        if (c.empty() || c == ".") {
            continue;
        }
        if (c == "..") {
            // Taking the textual parent is right only because out no longer contains links: a ".."
            // behind a link then means the parent of the link's target. At the root, parent_path
            // gives the root again.
            out = out.parent_path();
            continue;
        }
        const fs::path next = out / c;
        // symlink_status looks at the entry itself and does not follow it. A name that does not
        // exist is not a link and is appended as it stands.
        if (!fs::is_symlink(fs::symlink_status(next, ec))) {
            out = next;
            continue;
        }
        if (++n_hops > 40) {
            return {};
        }
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) {
            return {};
        }
        // An absolute target starts over from its root. A relative one continues from out, which
        // still is the directory holding the link because next was not stored: with /a/l pointing
        // to ../b, out goes from /a to / and then to /b.
        if (target.is_absolute()) {
            out = target.root_path();
        }
        const fs::path        rest = target.relative_path();
        std::vector<fs::path> parts(rest.begin(), rest.end());
        // Pushed in reverse so that the first component of the target is on top of the stack and
        // handled next.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            todo.push_back(*it);
        }
    }
    return out;
}

} // namespace

// Compares whole components after links are resolved on both sides. For base "/srv/data" and rel
// "../data2/x" the third name is "data2" against "data", so the answer is false although the texts
// share a prefix. The base itself counts as inside. An absolute rel replaces the base when joined
// and so passes only if it leads back into it.
bool common_fs_path_is_inside(const std::string & base, const std::string & rel) {
    const fs::path base_abs = common_fs_resolve_links(base);
    const fs::path joined   = common_fs_resolve_links(fs::path(base) / rel);
    // An empty path is how the resolver reports failure; a path that cannot be resolved is treated
    // as outside.
    if (base_abs.empty() || joined.empty()) {
        return false;
    }
    auto b = base_abs.begin();
    auto j = joined.begin();
    for (; b != base_abs.end(); ++b, ++j) {
        if (b->empty()) {
            continue; // trailing separator of the base
        }
        if (j == joined.end() || *b != *j) {
            return false;
        }
    }
    return true;
}

bool common_fs_create_directory_with_parents(const std::string & path) {
    struct stat info;
    // An existing path settles the matter at once: true for a directory, false for anything else
    // of that name.
    if (stat(path.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
    // Starting at 1 skips a leading separator, so the empty prefix in front of the root is not
    // passed to mkdir.
    size_t pos = 1;
    while ((pos = path.find(DIRECTORY_SEPARATOR, pos)) != std::string::npos) {
        const std::string prefix = path.substr(0, pos);
        if (stat(prefix.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                return false;
            }
        } else if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
        pos++;
    }
    return true;
}

bool common_fs_is_directory(const std::string & path) {
    return fs::is_directory(fs::path(path));
}

// HOME wins when it is set and not empty. The returned text is copied into a string, which matters
// for the second path, where pw_dir points into the local buffer.
static std::string home_directory() {
    const char * home = getenv("HOME");
    if (home && home[0] != '\0') {
        return home;
    }
    // HOME unset (services, sandboxes): ask the password database
    std::vector<char> buf(16384);
    struct passwd     pw;
    struct passwd *   result = nullptr;
    // getpwuid_r returns 0 also when the user has no entry and then leaves result null, so both
    // need checking.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] != '\0') {
        return result->pw_dir;
    }
    throw std::runtime_error("cannot find the home directory: HOME is not set and the user has no home directory");
}

// Picks the first non-empty choice of VOMBA_CACHE, XDG_CACHE_HOME and the home directory.
// VOMBA_CACHE is used exactly as given, while the other two get a subdirectory of their own.
std::string common_fs_get_cache_directory() {
    std::string dir;
    const char * env = getenv("VOMBA_CACHE");
    if (env && env[0] != '\0') {
        dir = env;
    } else {
        const char * xdg = getenv("XDG_CACHE_HOME");
        if (xdg && xdg[0] != '\0') {
            dir = std::string(xdg) + "/vombakit";
        } else {
            dir = home_directory() + "/.cache/vombakit";
        }
    }
    // back() needs a non-empty string, which each branch above ensures. The closing separator
    // matters to common_fs_get_cache_file: it appends the name directly, and the directory
    // creation makes one directory per separator it meets, so the last one is included.
    if (dir.back() != DIRECTORY_SEPARATOR) {
        dir += DIRECTORY_SEPARATOR;
    }
    return dir;
}

std::string common_fs_get_cache_file(const std::string & filename) {
    // Only a plain name is accepted, since the directories above the file are created for the
    // cache directory alone. A separator in the name ends the process instead of returning an
    // error.
    ZARN_ASSERT(filename.find(DIRECTORY_SEPARATOR) == std::string::npos);
    const std::string dir = common_fs_get_cache_directory();
    if (!common_fs_create_directory_with_parents(dir)) {
        throw std::runtime_error("failed to create cache directory: " + dir);
    }
    return dir + filename;
}

// Lists one level only, in whatever order the directory iterator delivers; callers that need a
// stable order must sort. A missing path or one that is no directory gives an empty list.
std::vector<common_file_info> common_fs_list(const std::string & path, bool include_directories) {
    std::vector<common_file_info> files;
    if (path.empty()) {
        return files;
    }
    const fs::path dir(path);
    if (!fs::exists(dir) || !fs::is_directory(dir)) {
        return files;
    }
    for (const auto & entry : fs::directory_iterator(dir)) {
        std::error_code ec;
        // status follows links, so a link to a file is listed as a file. An entry that cannot be
        // examined, for example one deleted during the walk, is skipped without ending the
        // listing.
        const fs::file_status st = fs::status(entry.path(), ec);
        if (ec) {
            continue;
        }
        common_file_info info;
        info.path = entry.path().string();
        info.name = entry.path().filename().string();
        if (fs::is_regular_file(st)) {
            const auto size = fs::file_size(entry.path(), ec);
            info.size       = ec ? 0 : (uint64_t) size;
            info.is_dir     = false;
            files.push_back(std::move(info));
        } else if (fs::is_directory(st) && include_directories) {
            info.is_dir = true;
            files.push_back(std::move(info));
        }
    }
    return files;
}

// The stream is returned whether or not the file could be opened, so the caller has to test it.
std::ifstream common_fs_open_ifstream(const std::string & path, std::ios_base::openmode mode) {
    return std::ifstream(path, mode);
}

// ---------------------------------------------------------------------------------------------
// UTF-8

size_t common_utf8_sequence_length(unsigned char first_byte) {
    // Indexed by the high four bits of the byte: 0xE2 gives index 14 and length 3. Continuation
    // bytes, indexes 8 to 11, count as length 1, so a caller stepping by this length still moves
    // forward on malformed text.
    static const size_t lookup[16] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
    return lookup[first_byte >> 4];
}

// Decodes one character at offset. For E2 82 AC the lead leaves 2, then (2 << 6) | 0x02 = 0x82,
// then (0x82 << 6) | 0x2C = 0x20AC. On failure bytes_consumed is 0, so a loop must advance by
// itself. Overlong forms, surrogates and values above 0x10FFFF are reported as success, and
// callers who care test the code point.
utf8_parse_result common_parse_utf8_codepoint(std::string_view text, size_t offset) {
    const size_t n = text.size();
    if (offset >= n) {
        return { 0, 0, UTF8_PARSE_INCOMPLETE };
    }
    const auto byte = [&](size_t i) { return (unsigned char) text[offset + i]; };
    const auto cont = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return { lead, 1, UTF8_PARSE_SUCCESS };
    }
    // 0x80 to 0xBF are continuation bytes and cannot start a character.
    if (lead < 0xC0) {
        return { 0, 0, UTF8_PARSE_INVALID };
    }
    size_t   len;
    uint32_t cp;
    if (lead < 0xE0) {
        len = 2;
        cp  = lead & 0x1F;
    } else if (lead < 0xF0) {
        len = 3;
        cp  = lead & 0x0F;
    } else if (lead < 0xF8) {
        len = 4;
        cp  = lead & 0x07;
    } else {
        return { 0, 0, UTF8_PARSE_INVALID };
    }
    // The length is tested before the bytes are looked at, so E2 41 at the end of the text is
    // reported as incomplete, not invalid. common_utf8_replace_invalid tells the two apart
    // afterwards.
    if (offset + len - 1 >= n) {
        return { 0, 0, UTF8_PARSE_INCOMPLETE };
    }
    for (size_t i = 1; i < len; ++i) {
        if (!cont(i)) {
            return { 0, 0, UTF8_PARSE_INVALID };
        }
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    return { cp, len, UTF8_PARSE_SUCCESS };
}

// Tells whether the text ends on a character boundary; it does not validate the rest. It walks
// back at most four bytes to the last lead byte and compares the bytes present with the bytes
// needed: a text ending in E2 82 has i = 2 but needs 3, so it is incomplete.
bool common_utf8_is_complete(const std::string & s) {
    if (s.empty()) {
        return true;
    }
    for (size_t i = 1; i <= std::min<size_t>(4, s.size()); ++i) {
        const unsigned char c = (unsigned char) s[s.size() - i];
        if ((c & 0xC0) != 0x80) {
            const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return i >= need;
        }
    }
    // Nothing but continuation bytes in the last four, or in a shorter text: no lead byte they
    // could belong to.
    return false;
}

// Returns the text with each malformed piece replaced by U+FFFD. With tail given, an unfinished
// character at the end is moved there instead, so a caller receiving text in chunks can put it in
// front of the next one. tail is cleared first, so it must not be the same string as text.
std::string common_utf8_replace_invalid(const std::string & text, std::string * tail) {
    static const char * const replacement = "\xEF\xBF\xBD";
    std::string               out;
    out.reserve(text.size());
    if (tail) {
        tail->clear();
    }
    size_t i = 0;
    while (i < text.size()) {
        const utf8_parse_result r = common_parse_utf8_codepoint(text, i);
        if (r.status == UTF8_PARSE_SUCCESS) {
            const uint32_t c        = r.codepoint;
            const bool     overlong = (r.bytes_consumed == 2 && c < 0x80) || (r.bytes_consumed == 3 && c < 0x800) ||
                                  (r.bytes_consumed == 4 && c < 0x10000);
            if (overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
                // The parser accepted these bytes as one sequence, so the whole sequence becomes a
                // single replacement.
                out += replacement;
            } else {
                out.append(text, i, r.bytes_consumed);
            }
            i += r.bytes_consumed;
            continue;
        }
        // a sequence cut by the end is a character still to come only when every byte after its lead is a
        // continuation byte; otherwise its lead byte is as invalid as any other
        bool cut = r.status == UTF8_PARSE_INCOMPLETE;
        for (size_t k = i + 1; cut && k < text.size(); ++k) {
            cut = ((unsigned char) text[k] & 0xC0) == 0x80;
        }
        if (cut && tail) {
            tail->assign(text, i, std::string::npos);
            break;
        }
        out += replacement;
        // A cut sequence is covered by one replacement. For an invalid byte only that byte is
        // skipped, so what follows gets its own chance: E2 41 at the end becomes a replacement
        // followed by "A".
        i += cut ? text.size() - i : 1;
    }
    return out;
}

// Chooses the shortest form for the value: 0xE9 becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29.
// Surrogate values are encoded like others of three bytes; only values above 0x10FFFF throw.
std::string common_unicode_cpt_to_utf8(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back((char) cp);
    } else if (cp < 0x800) {
        out.push_back((char) (0xC0 | (cp >> 6)));
        out.push_back((char) (0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        out.push_back((char) (0xE0 | (cp >> 12)));
        out.push_back((char) (0x80 | ((cp >> 6) & 0x3F)));
        out.push_back((char) (0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back((char) (0xF0 | (cp >> 18)));
        out.push_back((char) (0x80 | ((cp >> 12) & 0x3F)));
        out.push_back((char) (0x80 | ((cp >> 6) & 0x3F)));
        out.push_back((char) (0x80 | (cp & 0x3F)));
    } else {
        throw std::invalid_argument("invalid codepoint");
    }
    return out;
}

std::string common_unicode_cpts_to_utf8(const std::vector<uint32_t> & cps) {
    std::string out;
    for (uint32_t cp : cps) {
        out += common_unicode_cpt_to_utf8(cp);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// CPU parameters

static int32_t cpu_count_physical_from_sysfs() {
    // distinct (package, core) pairs: hyper-threads of one core share both ids. Only the CPUs this
    // process may run on count: a process held to a few of them (taskset, a container's share) would
    // otherwise start a worker per core of the machine and crowd them onto its own.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // If the affinity cannot be read, the mask is ignored and the CPUs found are all counted.
    const bool have_mask = sched_getaffinity(0, sizeof(allowed), &allowed) == 0;
    std::vector<std::pair<long, long>> seen;
    std::error_code ec;
    // With the error code overload a missing directory gives an empty walk, the count stays 0 and
    // the caller falls back to another estimate.
    for (const auto & entry : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
        const std::string name = entry.path().filename().string();
        // Only "cpu" followed by digits names a processor; entries such as "cpufreq" in the same
        // directory are passed over.
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const long cpu = std::strtol(name.c_str() + 3, nullptr, 10);
        if (have_mask && (cpu >= CPU_SETSIZE || !CPU_ISSET((int) cpu, &allowed))) {
            continue;
        }
        std::ifstream pkg(entry.path() / "topology" / "physical_package_id");
        std::ifstream core(entry.path() / "topology" / "core_id");
        long p = -1;
        long c = -1;
        // A CPU without readable topology files is not counted.
        if (!(pkg >> p) || !(core >> c)) {
            continue;
        }
        if (std::find(seen.begin(), seen.end(), std::make_pair(p, c)) == seen.end()) {
            seen.emplace_back(p, c);
        }
    }
    return (int32_t) seen.size();
}

int32_t common_cpu_get_num_physical_cores() {
    const int32_t n = cpu_count_physical_from_sysfs();
    if (n > 0) {
        return n;
    }
    // Without topology the number of hardware threads is all there is. Above 4 it is halved on the
    // assumption of two threads per core, so 16 gives 8, while 4 stays 4. 0 means the library
    // could not tell.
    const unsigned hw = std::thread::hardware_concurrency();
    if (hw == 0) {
        return 4;
    }
    return hw > 4 ? (int32_t) (hw / 2) : (int32_t) hw;
}

int32_t common_cpu_get_num_math() {
    return common_cpu_get_num_physical_cores();
}

// Accepts "2-5", and either side may be left out: "3-" runs to the last CPU, "-3" starts at 0, and
// "-" selects the full range. Bits are only added, so several ranges can be combined in one mask.
// std::stoull throws if a given side does not start with a number.
bool common_parse_cpu_range(const std::string & range, bool (&boolmask)[COMMON_MAX_N_CPUS]) {
    const size_t dash = range.find('-');
    if (dash == std::string::npos) {
        LOG_CMN_ERR("%s", "Format of CPU range is invalid! Expected [<start>]-[<end>].\n");
        return false;
    }
    size_t start = 0;
    if (dash != 0) {
        start = std::stoull(range.substr(0, dash));
        if (start >= COMMON_MAX_N_CPUS) {
            LOG_CMN_ERR("%s", "Start index out of bounds!\n");
            return false;
        }
    }
    size_t end = COMMON_MAX_N_CPUS - 1;
    if (dash != range.size() - 1) {
        end = std::stoull(range.substr(dash + 1));
        if (end >= COMMON_MAX_N_CPUS) {
            LOG_CMN_ERR("%s", "End index out of bounds!\n");
            return false;
        }
    }
    for (size_t i = start; i <= end; ++i) {
        boolmask[i] = true;
    }
    return true;
}

// Reads a hexadecimal mask whose last digit stands for CPUs 0 to 3. For "0x1F" there are two
// digits: "1" has base 4 and sets CPU 4, "F" has base 0 and sets CPUs 0 to 3. Bits are only added,
// and those set before an invalid character stay set when false is returned.
bool common_parse_cpu_mask(const std::string & mask, bool (&boolmask)[COMMON_MAX_N_CPUS]) {
    size_t start = 0;
    if (mask.size() >= 2 && mask[0] == '0' && mask[1] == 'x') {
        start = 2;
    }
    const size_t n_digits = std::min(mask.size() - start, (size_t) 128);
    for (size_t i = start, d = 0; d < n_digits; ++i, ++d) {
        const char c = mask[i];
        int        v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            LOG_CMN_ERR("Invalid hex character '%c' at position %d\n", c, (int) i);
            return false;
        }
        // The first digit is the most significant, so the base counts down to 0 at the last digit.
        const size_t base = 4 * (n_digits - 1 - d);
        for (int b = 0; b < 4; ++b) {
            if (v & (1 << b)) {
                boolmask[base + b] = true;
            }
        }
    }
    return true;
}

// A negative thread count means "not chosen". With a role model the whole structure is copied,
// mask and priority included, not just the count. The role model should have been through this
// function first, or its own negative count is passed on.
void common_postprocess_cpu_params(common_cpu_params & cpuparams, const common_cpu_params * role_model) {
    if (cpuparams.n_threads < 0) {
        if (role_model != nullptr) {
            cpuparams = *role_model;
        } else {
            cpuparams.n_threads = common_cpu_get_num_math();
        }
    }
    int n_set = 0;
    for (bool b : cpuparams.cpumask) {
        n_set += b ? 1 : 0;
    }
    // Only a warning: the settings stay as they are. A mask without any bit set counts as no
    // restriction and is not reported.
    if (n_set > 0 && n_set < cpuparams.n_threads) {
        LOG_CMN_WRN("Not enough set bits in CPU mask (%d) to satisfy requested thread count: %d\n", n_set,
                    cpuparams.n_threads);
    }
}

bool common_set_process_priority(enum zarn_sched_priority prio) {
    // Returns without a system call, so asking for normal does not undo a priority set earlier.
    if (prio == ZARN_SCHED_PRIO_NORMAL) {
        return true;
    }
    int p = 0;
    // These are nice values, where a lower number means more CPU time. Going below the current
    // value normally needs privileges, so the raised levels can fail for an ordinary user, who
    // then gets the warning and false.
    switch (prio) {
        case ZARN_SCHED_PRIO_LOW:      p = 5;   break;
        case ZARN_SCHED_PRIO_MEDIUM:   p = -5;  break;
        case ZARN_SCHED_PRIO_HIGH:     p = -10; break;
        case ZARN_SCHED_PRIO_REALTIME: p = -20; break;
        default:                       p = 0;   break;
    }
    if (setpriority(PRIO_PROCESS, 0, p) != 0) {
        LOG_CMN_WRN("failed to set process priority %d : %s (%d)\n", (int) prio, strerror(errno), errno);
        return false;
    }
    return true;
}

struct zarn_threadpool_params common_threadpool_params_from_cpu_params(const common_cpu_params & params) {
    struct zarn_threadpool_params tpp;
    zarn_threadpool_params_init(&tpp, params.n_threads);
    // Without a valid mask the value that zarn_threadpool_params_init put there stays in place.
    if (params.mask_valid) {
        std::memcpy(&tpp.cpumask, &params.cpumask, COMMON_MAX_N_CPUS);
    }
    tpp.prio       = params.priority;
    tpp.poll       = params.poll;
    tpp.strict_cpu = params.strict_cpu;
    return tpp;
}

// ---------------------------------------------------------------------------------------------
// Tokens and batches

std::vector<vomba_token> common_tokenize(const struct vomba_vocab * vocab, const std::string & text, bool add_special,
                                         bool parse_special) {
    if (vocab != nullptr && vomba_vocab_type(vocab) == VOMBA_VOCAB_TYPE_NONE) {
        throw std::invalid_argument("the model has no vocabulary");
    }
    // Keeps the sum below within int: the text size plus the two special tokens cannot exceed
    // INT32_MAX.
    if (text.size() > (size_t) INT32_MAX - 2) {
        throw std::runtime_error("Tokenization failed: input text too large, tokenization result exceeds int32_t limit");
    }
    // First guess of one token per byte plus two special ones, so the second call below is needed
    // only when the tokenizer asks for more.
    int n_tokens = (int) text.size() + 2 * add_special;
    std::vector<vomba_token> result(n_tokens);
    n_tokens = vomba_tokenize(vocab, text.data(), (int32_t) text.size(), result.data(), (int32_t) result.size(),
                              add_special, parse_special);
    // Must come before the general negative case: INT32_MIN has no positive counterpart in 32
    // bits, so negating it would overflow.
    if (n_tokens == INT32_MIN) {
        throw std::runtime_error("Tokenization failed: input text too large, tokenization result exceeds int32_t limit");
    }
    // Another negative result is the required size with its sign flipped: -30 means that 30 tokens
    // are needed. The repeated call must then return exactly that number.
    if (n_tokens < 0) {
        result.resize(-n_tokens);
        const int check = vomba_tokenize(vocab, text.data(), (int32_t) text.size(), result.data(),
                                         (int32_t) result.size(), add_special, parse_special);
        ZARN_ASSERT(check == -n_tokens);
    } else {
        result.resize(n_tokens);
    }
    return result;
}

std::vector<vomba_token> common_tokenize(const struct vomba_context * ctx, const std::string & text, bool add_special,
                                         bool parse_special) {
    return common_tokenize(vomba_model_get_vocab(vomba_get_model(ctx)), text, add_special, parse_special);
}

std::string common_token_to_piece(const struct vomba_vocab * vocab, vomba_token token, bool special) {
    // without a vocabulary an id stands for no text
    if (vocab != nullptr && vomba_vocab_type(vocab) == VOMBA_VOCAB_TYPE_NONE) {
        return std::string();
    }
    // A small starting size that is corrected in either direction below: cut to the written
    // length, or enlarged when the negative result asks for more.
    std::string piece(22, '\0');
    const int n_chars = vomba_token_to_piece(vocab, token, &piece[0], (int32_t) piece.size(), 0, special);
    if (n_chars == INT32_MIN) {
        // an error, not a length to make room for
        throw std::invalid_argument("token " + std::to_string(token) + " is not in the vocabulary");
    }
    if (n_chars < 0) {
        piece.resize(-n_chars);
        const int check = vomba_token_to_piece(vocab, token, &piece[0], (int32_t) piece.size(), 0, special);
        ZARN_ASSERT(check == -n_chars);
    } else {
        piece.resize(n_chars);
    }
    return piece;
}

std::string common_token_to_piece(const struct vomba_context * ctx, vomba_token token, bool special) {
    return common_token_to_piece(vomba_model_get_vocab(vomba_get_model(ctx)), token, special);
}

// Follows the same pattern as common_tokenize: try with a guessed size, and on a negative result
// resize to its absolute value and call again. The final resize drops the unused rest.
std::string common_detokenize(const struct vomba_vocab * vocab, const std::vector<vomba_token> & tokens, bool special) {
    std::string text;
    text.resize(std::max<size_t>(22, tokens.size()));
    int32_t n_chars = vomba_detokenize(vocab, tokens.data(), (int32_t) tokens.size(), &text[0], (int32_t) text.size(),
                                       false, special);
    if (n_chars < 0) {
        text.resize(-n_chars);
        n_chars = vomba_detokenize(vocab, tokens.data(), (int32_t) tokens.size(), &text[0], (int32_t) text.size(),
                                   false, special);
        ZARN_ASSERT(n_chars <= (int32_t) text.size());
    }
    // The second call may need less than it asked for, which is why it is checked with <= and the
    // text is cut here.
    text.resize(n_chars);
    return text;
}

std::string common_detokenize(const struct vomba_context * ctx, const std::vector<vomba_token> & tokens, bool special) {
    return common_detokenize(vomba_model_get_vocab(vomba_get_model(ctx)), tokens, special);
}

std::string common_string_from(const struct vomba_context * ctx, const std::vector<vomba_token> & tokens) {
    std::string out = "[ ";
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += "'" + common_token_to_piece(ctx, tokens[i]) + "':" + std::to_string(tokens[i]);
    }
    return out + " ]";
}

// Reads pos, n_seq_id, seq_id and logits for each token, so the batch must have these arrays
// filled in. Only the first sequence id is printed, even when n_seq_id is larger.
std::string common_string_from(const struct vomba_context * ctx, const struct vomba_batch & batch) {
    std::string out = "[ ";
    for (int i = 0; i < batch.n_tokens; ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += "\n" + std::to_string(i) + ", token '" + common_token_to_piece(ctx, batch.token[i]) + "'" + ", pos " +
               std::to_string(batch.pos[i]) + ", n_seq_id " + std::to_string(batch.n_seq_id[i]) + ", seq_id " +
               std::to_string(batch.seq_id[i][0]) + ", logits " + std::to_string(batch.logits[i]);
    }
    return out + " ]";
}

// Resets the count only; the arrays stay allocated and common_batch_add overwrites them from the
// start.
void common_batch_clear(struct vomba_batch & batch) {
    batch.n_tokens = 0;
}

// Appends one token that may belong to several sequences. The number of ids is not checked here,
// so the batch must have been allocated with room for seq_ids.size() ids per token.
void common_batch_add(struct vomba_batch & batch, vomba_token id, vomba_pos pos,
                      const std::vector<vomba_seq_id> & seq_ids, bool logits) {
    // The per-token id pointer doubles as the capacity check: a null pointer in this slot marks
    // the end of the batch.
    ZARN_ASSERT(batch.seq_id[batch.n_tokens] && "vomba_batch size exceeded");
    batch.token[batch.n_tokens]    = id;
    batch.pos[batch.n_tokens]      = pos;
    batch.n_seq_id[batch.n_tokens] = (int32_t) seq_ids.size();
    for (size_t i = 0; i < seq_ids.size(); ++i) {
        batch.seq_id[batch.n_tokens][i] = seq_ids[i];
    }
    batch.logits[batch.n_tokens] = logits;
    batch.n_tokens++;
}

// Keeps plain pointers without taking ownership, so both contexts must outlive their use here. dft
// may be null; the operations then apply to the target alone.
void common_memory::init(struct vomba_context * tgt, struct vomba_context * dft) {
    ctx_tgt = tgt;
    ctx_dft = dft;
}

// Removes from the target first and from the draft only if that worked. Any failure aborts the
// process, because the two memories would no longer describe the same sequence; a return therefore
// always means true.
bool common_memory::seq_rm(vomba_seq_id seq, vomba_pos p0, vomba_pos p1) {
    bool ok = vomba_memory_seq_rm(vomba_get_memory(ctx_tgt), seq, p0, p1);
    if (ok && ctx_dft) {
        ok = vomba_memory_seq_rm(vomba_get_memory(ctx_dft), seq, p0, p1);
    }
    if (!ok) {
        ZARN_ABORT("failed to remove sequence %d with p0=%d, p1=%d\n", seq, p0, p1);
    }
    return true;
}

void common_memory::seq_cp(vomba_seq_id src, vomba_seq_id dst, vomba_pos p0, vomba_pos p1) {
    vomba_memory_seq_cp(vomba_get_memory(ctx_tgt), src, dst, p0, p1);
    if (ctx_dft) {
        vomba_memory_seq_cp(vomba_get_memory(ctx_dft), src, dst, p0, p1);
    }
}

void common_memory::seq_add(vomba_seq_id seq, vomba_pos p0, vomba_pos p1, vomba_pos delta) {
    vomba_memory_seq_add(vomba_get_memory(ctx_tgt), seq, p0, p1, delta);
    if (ctx_dft) {
        vomba_memory_seq_add(vomba_get_memory(ctx_dft), seq, p0, p1, delta);
    }
}

// Finds out by experiment what kind of removal the context supports. The experiment clears the
// context's memory before and after, so run it before any state worth keeping is in there.
common_context_seq_rm_type common_context_can_seq_rm(struct vomba_context * ctx) {
    vomba_memory_t mem = vomba_get_memory(ctx);
    if (mem == nullptr) {
        return COMMON_CONTEXT_SEQ_RM_TYPE_NO;
    }
    common_context_seq_rm_type res;
    vomba_memory_clear(mem, true);
    // Two tokens are the least that lets a part be removed while something remains. The ids do not
    // matter, as the result is thrown away.
    std::vector<vomba_token> tmp = { 0, 0 };
    const int32_t ret = vomba_decode(ctx, vomba_batch_get_one(tmp.data(), (int32_t) tmp.size()));
    if (ret != 0) {
        LOG_CMN_ERR("vomba_decode() failed: %d\n", ret);
        res = COMMON_CONTEXT_SEQ_RM_TYPE_NO;
    } else if (vomba_n_rs_seq(ctx) != 0) {
        LOG_CMN_DET("%s", "the context supports bounded partial sequence removal\n");
        res = COMMON_CONTEXT_SEQ_RM_TYPE_BOUNDED;
    } else if (vomba_memory_seq_rm(mem, 0, 1, -1)) {
        res = COMMON_CONTEXT_SEQ_RM_TYPE_PART;
    } else {
        LOG_CMN_DET("%s", "the context does not support partial sequence removal\n");
        res = COMMON_CONTEXT_SEQ_RM_TYPE_FULL;
    }
    vomba_memory_clear(mem, true);
    vomba_synchronize(ctx);
    return res;
}

size_t common_prompt_checkpoint::size() const {
    return data_tgt.size() + data_dft.size() + data_spec.size();
}

// Judged by the target data alone; draft or spec data without target data still counts as empty,
// although size() includes it.
bool common_prompt_checkpoint::empty() const {
    return data_tgt.empty();
}

void common_prompt_checkpoint::clear() {
    n_tokens = 0;
    id_task  = -1;
    pos_min  = 0;
    pos_max  = 0;
    data_tgt.clear();
    data_dft.clear();
    data_spec.clear();
}

void common_prompt_checkpoint::clear_tgt() {
    data_tgt.clear();
}

void common_prompt_checkpoint::clear_dft() {
    data_dft.clear();
}

// Only records the numbers. The state itself is captured by update_tgt and update_dft, and the
// caller has to keep the two in step.
void common_prompt_checkpoint::update_pos(int64_t n_tok, int32_t p_min, int32_t p_max) {
    n_tokens = n_tok;
    pos_min  = p_min;
    pos_max  = p_max;
}

// A mismatch is reported, not fatal: a server restores checkpoints for one request among many.
static bool checkpoint_save(std::vector<uint8_t> & buf, struct vomba_context * ctx, vomba_seq_id seq, uint32_t flags) {
    // No context, such as an absent draft, counts as success and leaves the buffer as it was.
    if (ctx == nullptr) {
        return true;
    }
    const size_t size = vomba_state_seq_get_size_ext(ctx, seq, flags);
    buf.resize(size);
    const size_t n = vomba_state_seq_get_data_ext(ctx, buf.data(), size, seq, flags);
    if (n != size) {
        LOG_CMN_ERR("checkpoint size mismatch: expected %zu, got %zu\n", size, n);
        // A partly written state must not be restored later. The empty buffer makes
        // checkpoint_load do nothing and still return true, so the result of the save is what
        // tells the caller that it failed.
        buf.clear();
        return false;
    }
    return true;
}

// Returning true also covers the case of nothing to restore, namely no context or an empty buffer;
// it does not prove that state was loaded.
static bool checkpoint_load(const std::vector<uint8_t> & buf, struct vomba_context * ctx, vomba_seq_id seq,
                            uint32_t flags) {
    if (ctx == nullptr || buf.empty()) {
        return true;
    }
    const size_t n = vomba_state_seq_set_data_ext(ctx, buf.data(), buf.size(), seq, flags);
    if (n != buf.size()) {
        LOG_CMN_ERR("checkpoint size mismatch: expected %zu, got %zu\n", buf.size(), n);
        return false;
    }
    return true;
}

bool common_prompt_checkpoint::update_tgt(struct vomba_context * ctx, vomba_seq_id seq, uint32_t flags) {
    return checkpoint_save(data_tgt, ctx, seq, flags);
}

bool common_prompt_checkpoint::update_dft(struct vomba_context * ctx, vomba_seq_id seq, uint32_t flags) {
    return checkpoint_save(data_dft, ctx, seq, flags);
}

bool common_prompt_checkpoint::load_tgt(struct vomba_context * ctx, vomba_seq_id seq, uint32_t flags) const {
    return checkpoint_load(data_tgt, ctx, seq, flags);
}

bool common_prompt_checkpoint::load_dft(struct vomba_context * ctx, vomba_seq_id seq, uint32_t flags) const {
    return checkpoint_load(data_dft, ctx, seq, flags);
}

// Decodes the last n_new entries of tokens and moves n_past along. With 10 tokens, n_new = 4 and
// n_past = 6, saving first decodes entries 6 to 8 and sets n_past to 9, then writes the file, then
// decodes entry 9 at position 9 and ends with n_past = 10. If only the last step fails, n_past
// keeps the 9.
bool common_prompt_batch_decode(struct vomba_context * ctx, const std::vector<vomba_token> & tokens, size_t n_new,
                                int32_t & n_past, int32_t n_batch, const std::string & state_path, bool save_state) {
    if (n_new == 0) {
        return true;
    }
    ZARN_ASSERT(n_new <= tokens.size());
    // vomba_batch_get_one takes a non-const pointer, hence the cast.
    vomba_token * first = const_cast<vomba_token *>(tokens.data()) + (tokens.size() - n_new);
    // With a single new token there is nothing to decode before it, so this path is not taken and
    // no file is written.
    if (save_state && n_new > 1) {
        ZARN_ASSERT(n_new <= (size_t) n_batch);
        if (vomba_decode(ctx, vomba_batch_get_one(first, (int32_t) n_new - 1)) != 0) {
            LOG_CMN_ERR("%s", "failed to eval\n");
            return false;
        }
        n_past += (int32_t) n_new - 1;
        // The file gets the full token list while the state stops one token earlier. After
        // loading, that last token must be decoded again, which also produces its logits;
        // common_replay_last_token does this.
        vomba_state_save_file(ctx, state_path.c_str(), tokens.data(), tokens.size());
        LOG_CMN_INF("saved session before last token to %s, n_new = %zu\n", state_path.c_str(), tokens.size());
        vomba_token last = tokens.back();
        vomba_batch batch = vomba_batch_get_one(&last, 1);
        vomba_pos   pos   = n_past;
        // Points to a local variable, which is enough because the batch is not used after this
        // block.
        batch.pos         = &pos;
        if (vomba_decode(ctx, batch) != 0) {
            LOG_CMN_ERR("%s", "failed to eval last token\n");
            return false;
        }
        n_past++;
        return true;
    }
    if (vomba_decode(ctx, vomba_batch_get_one(first, (int32_t) n_new)) != 0) {
        LOG_CMN_ERR("%s", "failed to eval\n");
        return false;
    }
    n_past += (int32_t) n_new;
    return true;
}

// Decodes one token at an explicit position. token and p live in this call only, and the batch
// pointing at them does not leave it.
bool common_replay_last_token(struct vomba_context * ctx, vomba_token token, int32_t pos) {
    vomba_batch batch = vomba_batch_get_one(&token, 1);
    vomba_pos   p     = pos;
    batch.pos         = &p;
    if (vomba_decode(ctx, batch) != 0) {
        LOG_ERR("%s: failed to replay last token\n", __func__);
        return false;
    }
    return true;
}

// Scales the vector by one factor found first, so inp and out may be the same array. For {3, -4},
// mode 2 divides by 5 and gives {0.6, -0.8}, mode 1 uses the general case and divides by 7, and
// mode -1 leaves the values as they are.
void common_embd_normalize(const float * inp, float * out, int n, int embd_norm) {
    if (n <= 0) {
        return;
    }
    double sum = 0.0;
    switch (embd_norm) {
        case -1: sum = 1.0; break;
        case 0:
            for (int i = 0; i < n; i++) {
                sum = std::max(sum, (double) std::fabs(inp[i]));
            }
            // Makes the largest absolute value come out as 32760, which fits a 16-bit integer: a
            // maximum of 2 gives a factor of 16380.
            sum /= 32760.0;
            break;
        case 2:
            for (int i = 0; i < n; i++) {
                sum += (double) (inp[i] * inp[i]);
            }
            sum = std::sqrt(sum);
            break;
        default:
            for (int i = 0; i < n; i++) {
                sum += std::pow(std::fabs((double) inp[i]), (double) embd_norm);
            }
            sum = std::pow(sum, 1.0 / embd_norm);
            break;
    }
    // A vector of zeros gets factor 0 and stays zero instead of being divided by zero.
    const float norm = sum > 0.0 ? (float) (1.0 / sum) : 0.0f;
    for (int i = 0; i < n; i++) {
        out[i] = inp[i] * norm;
    }
}

float common_embd_similarity_cos(const float * embd1, const float * embd2, int n) {
    double sum = 0.0, sum1 = 0.0, sum2 = 0.0;
    for (int i = 0; i < n; i++) {
        sum  += (double) (embd1[i] * embd2[i]);
        sum1 += (double) (embd1[i] * embd1[i]);
        sum2 += (double) (embd2[i] * embd2[i]);
    }
    // The angle to a zero vector is undefined, so the result is set by rule: two zero vectors
    // count as equal, and one against a non-zero vector as unrelated. This also avoids dividing by
    // zero.
    if (sum1 == 0.0 || sum2 == 0.0) {
        return sum1 == 0.0 && sum2 == 0.0 ? 1.0f : 0.0f;
    }
    return (float) (sum / (std::sqrt(sum1) * std::sqrt(sum2)));
}

// Prepares the decay from lr0 to lr_min and has to run before get_lr when lr_min is set.
// scale_epoch is the number of halvings per epoch: from 8e-4 to 1e-4 in 3 epochs takes log2(8) / 3
// = 1, so the rate halves each epoch.
void common_lr_opt::init() {
    if (lr_min > 0 && lr_min < lr0) {
        // A decay length that is unset or not shorter than the training is replaced by the whole
        // training.
        if (decay_epochs <= 0 || decay_epochs >= (float) epochs) {
            decay_epochs = (float) epochs;
        }
        scale_epoch = (float) (std::log(lr0 / lr_min) / 0.6931472 / decay_epochs);
    }
}

float common_lr_opt::get_lr(float e) const {
    // Without a minimum the rate is constant. Otherwise it falls exponentially and stays at lr_min
    // once decay_epochs is reached.
    const float r = lr_min <= 0 ? lr0 : e >= decay_epochs ? lr_min : lr0 * std::pow(2.0f, -scale_epoch * e);
    LOG_INF("epoch %.2g lr=%.2g\n", e, r);
    return r;
}

// Names are compared without regard to case. 2 stands for an unknown name, so callers must test
// for it.
int common_opt_get_optimizer(const char * name) {
    if (strcasecmp(name, "adamw") == 0) {
        return 0;
    }
    if (strcasecmp(name, "sgd") == 0) {
        return 1;
    }
    return 2;
}

// A callback whose userdata must point to a common_lr_opt. It reads d.epoch at each call, so the
// training loop has to advance that field for the rate to change.
struct zarn_opt_optimizer_params common_opt_lr_pars(void * userdata) {
    struct zarn_opt_optimizer_params result = zarn_opt_get_default_optimizer_params(nullptr);
    const common_lr_opt & d = *(const common_lr_opt *) userdata;
    // Both optimizers' fields are filled, so the callback need not know which one is in use.
    result.adamw.alpha = result.sgd.alpha = d.get_lr((float) d.epoch);
    result.adamw.wd    = result.sgd.wd    = d.wd;
    return result;
}

zarn_opt_dataset_t common_opt_dataset_init(struct vomba_context * ctx, const std::vector<vomba_token> & tokens,
                                           int64_t stride) {
    const int64_t ne_datapoint = vomba_n_ctx(ctx);
    const int64_t n_tokens     = (int64_t) tokens.size();
    // the dataset refuses zero datapoints by ending the process: say what was short here instead
    const int64_t ndata = stride > 0 && n_tokens > ne_datapoint ? (n_tokens - ne_datapoint - 1) / stride : 0;
    if (ndata < 1) {
        throw std::invalid_argument(common_string_format(
            "%s: %" PRId64 " tokens with stride %" PRId64 " make no datapoint of %" PRId64 " tokens "
            "(at least %" PRId64 " tokens are needed)", __func__, n_tokens, stride, ne_datapoint,
            ne_datapoint + 1 + std::max<int64_t>(stride, 1)));
    }

    zarn_opt_dataset_t result = zarn_opt_dataset_init(ZARN_TYPE_I32, ZARN_TYPE_I32, ne_datapoint, ne_datapoint, ndata, 1);
    int32_t * data   = (int32_t *) zarn_opt_dataset_data(result)->data;
    int32_t * labels = (int32_t *) zarn_opt_dataset_labels(result)->data;
    for (int64_t idata = 0; idata < ndata; ++idata) {
        // Labels are the same window moved one token ahead, so each position is trained to predict
        // the next token. With a window of 4 and stride 2, the second datapoint takes tokens 2 to
        // 5 and labels 3 to 6.
        memcpy(data   + idata * ne_datapoint, tokens.data() + idata * stride + 0, ne_datapoint * sizeof(int32_t));
        memcpy(labels + idata * ne_datapoint, tokens.data() + idata * stride + 1, ne_datapoint * sizeof(int32_t));
    }
    return result;
}

// Adds the lifetime of the object to t_acc, which is held by reference and must outlive it. A
// start of -1 marks a disabled measurement, which the destructor leaves out.
common_time_meas::common_time_meas(int64_t & t_acc, bool disable) :
    t_start_us(disable ? -1 : zarn_time_us()), t_acc(t_acc) {}

common_time_meas::~common_time_meas() {
    if (t_start_us >= 0) {
        t_acc += zarn_time_us() - t_start_us;
    }
}

// ---------------------------------------------------------------------------------------------
// Control vectors

// Layers are numbered like the engine's: a larger number cannot name a layer and would only size the
// table from untrusted text.
static constexpr int k_control_vector_max_layer = 512;

// Reads one file into a flat table of n_embd values per layer, starting with layer 1. n_embd stays
// -1 on failure, which is what the caller tests. Any invalid tensor rejects the whole file.
static common_control_vector_data common_control_vector_load_one(const common_control_vector_load_info & info) {
    const char * const func = "common_control_vector_load_one";
    common_control_vector_data result = { -1, {} };

    zarn_context *         zctx = nullptr;
    // With no_alloc false the tensor data is loaded as well, and zctx receives the context that
    // owns it; it is freed separately at the end.
    const vorf_init_params params = { /*.no_alloc =*/ false, /*.ctx =*/ &zctx };
    vorf_context *         vctx   = vorf_init_from_file(info.fname.c_str(), params);
    if (vctx == nullptr) {
        LOG_ERR("cmn  %12.*s: failed to load control vector file from %s\n", 12, func, info.fname.c_str());
        return result;
    }

    const int64_t n_tensors = vorf_get_n_tensors(vctx);
    bool          valid     = n_tensors > 0;
    if (n_tensors == 0) {
        LOG_WRN("cmn  %12.*s: no direction tensors found in %s\n", 12, func, info.fname.c_str());
    }

    for (int64_t i = 0; i < n_tensors && valid; i++) {
        const std::string name = vorf_get_tensor_name(vctx, i);

        int layer_idx = -1;
        const size_t dot = name.find('.');
        // Only names of the form "direction.<number>" are accepted; another name leaves layer_idx
        // at -1 and rejects the file.
        if (dot != std::string::npos && name.substr(0, dot) == "direction") {
            try {
                // stoi throws on text without a number and on values out of range; both are turned
                // into the invalid index -1.
                layer_idx = std::stoi(name.substr(dot + 1));
            } catch (...) {
                layer_idx = -1;
            }
        }
        if (layer_idx < 0) {
            LOG_ERR("cmn  %12.*s: invalid/unparsable direction tensor layer index in %s\n", 12, func,
                    info.fname.c_str());
            valid = false;
            // The checks leave the loop instead of returning, so that the two contexts are freed
            // below.
            break;
        }
        if (layer_idx == 0) {
            LOG_ERR("cmn  %12.*s: invalid (zero) direction tensor layer index in %s\n", 12, func, info.fname.c_str());
            valid = false;
            break;
        }
        if (layer_idx > k_control_vector_max_layer) {
            LOG_ERR("cmn  %12.*s: direction tensor layer index %d in %s is above the limit of %d\n", 12, func,
                    layer_idx, info.fname.c_str(), k_control_vector_max_layer);
            valid = false;
            break;
        }

        zarn_tensor * tensor = zarn_get_tensor(zctx, name.c_str());
        if (tensor == nullptr || tensor->type != ZARN_TYPE_F32) {
            LOG_ERR("cmn  %12.*s: invalid (non-F32) direction tensor type in %s\n", 12, func, info.fname.c_str());
            valid = false;
            break;
        }
        if (zarn_n_dims(tensor) != 1) {
            LOG_ERR("cmn  %12.*s: invalid (non-1D) direction tensor shape in %s\n", 12, func, info.fname.c_str());
            valid = false;
            break;
        }
        // The first tensor sets the width that the others must share.
        if (result.n_embd == -1) {
            result.n_embd = (int) zarn_nelements(tensor);
        } else if (zarn_nelements(tensor) != result.n_embd) {
            LOG_ERR("cmn  %12.*s: direction tensor in %s does not match previous dimensions\n", 12, func,
                    info.fname.c_str());
            valid = false;
            break;
        }

        // Layers may come in any order and with gaps; the table grows to the highest one and
        // missing layers stay zero. With n_embd = 4 and layer 3 it needs 12 values, and the layer
        // starts at offset 8.
        const size_t need = (size_t) result.n_embd * (size_t) layer_idx;
        if (result.data.size() < need) {
            result.data.resize(need, 0.0f);
        }
        const float * src = (const float *) tensor->data;
        float *       dst = result.data.data() + (size_t) result.n_embd * (size_t) (layer_idx - 1);
        for (int j = 0; j < result.n_embd; j++) {
            // Adds the scaled values to what is there instead of overwriting it.
            dst[j] = std::fma(info.strength, src[j], dst[j]);
        }
    }

    if (!valid) {
        LOG_WRN("cmn  %12.*s: skipping %s due to invalid direction tensors\n", 12, func, info.fname.c_str());
        result.n_embd = -1;
        result.data.clear();
    }

    // src pointed into memory owned by zctx, while result holds its own copies, so freeing both is
    // possible now.
    vorf_free(vctx);
    zarn_free(zctx);
    return result;
}

// Sums the vectors of several files. It is all or nothing: one unreadable file or a different
// width discards what was added so far. An empty list also ends with n_embd = -1 and the error
// message.
common_control_vector_data common_control_vector_load(const std::vector<common_control_vector_load_info> & load_infos) {
    common_control_vector_data result = { -1, {} };

    for (const auto & info : load_infos) {
        common_control_vector_data cur = common_control_vector_load_one(info);
        if (cur.n_embd == -1) {
            result.n_embd = -1;
            break;
        }
        if (result.n_embd != -1 && result.n_embd != cur.n_embd) {
            LOG_CMN_ERR("control vectors in %s does not match previous dimensions\n", info.fname.c_str());
            result.n_embd = -1;
            break;
        }
        // -1 here means that no file has been taken yet, so the first one is moved in as it is.
        if (result.n_embd == -1) {
            result = std::move(cur);
        } else {
            // Files may cover different numbers of layers. The table is widened with zeros to the
            // longer one, so layers missing from either side count as no change.
            result.data.resize(std::max(result.data.size(), cur.data.size()), 0.0f);
            for (size_t i = 0; i < cur.data.size(); i++) {
                result.data[i] += cur.data[i];
            }
        }
    }

    if (result.n_embd == -1) {
        LOG_CMN_ERR("%s", "no valid control vector files passed\n");
        result.data.clear();
    }
    return result;
}

// The enum value is the index into the table, so the names must stay in the order of the enum, and
// a new type needs its name at the matching place.
std::string common_speculative_type_to_str(enum common_speculative_type type) {
    static const char * const names[] = { "none", "draft-simple", "draft-eagle3", "draft-mtp", "draft-dflash",
                                          "draft-dspark", "ngram-simple", "ngram-map-k", "ngram-map-k4v",
                                          "ngram-mod", "ngram-cache" };
    const int i = (int) type;
    // Values outside the table, negative ones included, give "unknown" instead of reading past the
    // array.
    return i >= 0 && i < (int) (sizeof(names) / sizeof(names[0])) ? names[i] : "unknown";
}
