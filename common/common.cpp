#define ZARN_FILE "common/common"
#include "common.h"

#include "log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <pwd.h>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Strings

std::string common_string_format(const char * fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    ZARN_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf((size_t) size + 1);
    const int size2 = vsnprintf(buf.data(), (size_t) size + 1, fmt, ap2);
    ZARN_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), (size_t) size);
}

static bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string common_string_strip(const std::string & s) {
    size_t start = 0;
    size_t end   = s.size();
    while (start < end && is_c_space(s[start])) {
        start++;
    }
    while (end > start && is_c_space(s[end - 1])) {
        end--;
    }
    return s.substr(start, end - start);
}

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
                if (cur[j + 1] > best) {
                    best     = cur[j + 1];
                    best_end = i;
                }
            } else {
                cur[j + 1] = 0;
            }
        }
        std::swap(prev, cur);
    }
    return std::string(a.substr(best_end - best, best));
}

std::string common_string_get_sortable_timestamp() {
    using clock = std::chrono::system_clock;
    const auto        now = clock::now();
    const std::time_t t   = clock::to_time_t(now);
    std::tm           tm_local{};
    localtime_r(&t, &tm_local);
    char buf[64];
    std::strftime(buf, sizeof(buf), "%Y_%m_%d-%H_%M_%S", &tm_local);
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000LL;
    char ns_buf[16];
    snprintf(ns_buf, sizeof(ns_buf), "%09lld", ns);
    return std::string(buf) + "." + ns_buf;
}

void common_string_replace_all(std::string & s, const std::string & search, const std::string & replace) {
    if (search.empty()) {
        return;
    }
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
    static const std::regex special_chars("[.^$|()*+?\\[\\]{}\\\\]");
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

std::vector<std::string> common_string_split(const std::string & s, const std::string & separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    size_t end   = s.find(separator);
    while (end != std::string::npos) {
        parts.push_back(s.substr(start, end - start));
        start = end + separator.size();
        end   = s.find(separator, start);
    }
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
    const size_t n   = s.size();
    size_t       out = 0;
    for (size_t in = 0; in < n; ++in) {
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
                if (in + 2 < n) {
                    const char hex[3] = { s[in + 1], s[in + 2], 0 };
                    char *     end    = nullptr;
                    const long value  = strtol(hex, &end, 16);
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
                s[out++] = '\\';
                s[out++] = c;
                break;
        }
    }
    s.resize(out);
}

bool common_string_parse_kv_override(const char * data, std::vector<vomba_model_kv_override> & overrides) {
    const char * sep = strchr(data, '=');
    if (sep == nullptr || sep - data >= 128) {
        LOG_CMN_ERR("%s: malformed KV override '%s'\n", __func__, data);
        return false;
    }
    vomba_model_kv_override kvo{};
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
    if (pc == '?') {
        *next = p + 1;
        return c != '/';
    }
    if (pc == '[') {
        size_t q = p + 1;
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
        if (pattern[p] == 0 && t == n) {
            return true;
        }
        size_t next = 0;
        if (pattern[p] != 0 && t < n && glob_match_one(pattern, p, text[t], &next)) {
            p = next;
            t++;
            continue;
        }
        if (star && star_t < n && text[star_t] != '/') {
            star_t++;
            p = star_p;
            t = star_t;
            continue;
        }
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
        if (r.status != UTF8_PARSE_SUCCESS) {
            return false;
        }
        const uint32_t c = r.codepoint;
        if ((r.bytes_consumed == 2 && c < 0x80) || (r.bytes_consumed == 3 && c < 0x800) ||
            (r.bytes_consumed == 4 && c < 0x10000)) {
            return false; // overlong form
        }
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
    if (filename.front() == ' ' || filename.back() == ' ' || filename.back() == '.') {
        return false;
    }
    if (filename.find("..") != std::string::npos) {
        return false;
    }
    if (filename == ".") {
        return false;
    }
    return true;
}

bool common_fs_path_is_inside(const std::string & base, const std::string & rel) {
    std::error_code ec;
    const fs::path  base_abs = fs::weakly_canonical(fs::absolute(base, ec), ec);
    if (ec) {
        return false;
    }
    const fs::path joined = fs::weakly_canonical(fs::absolute(fs::path(base) / rel, ec), ec);
    if (ec) {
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
    if (stat(path.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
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

static std::string home_directory() {
    const char * home = getenv("HOME");
    if (home && home[0] != '\0') {
        return home;
    }
    // HOME unset (services, sandboxes): ask the password database
    std::vector<char> buf(16384);
    struct passwd     pw;
    struct passwd *   result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] != '\0') {
        return result->pw_dir;
    }
    throw std::runtime_error("cannot find the home directory: HOME is not set and the user has no home directory");
}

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
    if (dir.back() != DIRECTORY_SEPARATOR) {
        dir += DIRECTORY_SEPARATOR;
    }
    return dir;
}

std::string common_fs_get_cache_file(const std::string & filename) {
    ZARN_ASSERT(filename.find(DIRECTORY_SEPARATOR) == std::string::npos);
    const std::string dir = common_fs_get_cache_directory();
    if (!common_fs_create_directory_with_parents(dir)) {
        throw std::runtime_error("failed to create cache directory: " + dir);
    }
    return dir + filename;
}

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

std::ifstream common_fs_open_ifstream(const std::string & path, std::ios_base::openmode mode) {
    return std::ifstream(path, mode);
}

// ---------------------------------------------------------------------------------------------
// UTF-8

size_t common_utf8_sequence_length(unsigned char first_byte) {
    static const size_t lookup[16] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
    return lookup[first_byte >> 4];
}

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
    return false;
}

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
