#pragma once

// Shared helpers of the common layer: text formatting and splitting, escapes, metadata overrides,
// glob matching, file names and directories, the model cache, UTF-8, CPU parameters, token and
// batch helpers, prompt checkpoints, build information and the child-process interface.
//
// None of the free functions keep state between calls; all may run on any thread unless they take a
// context, which belongs to the thread that owns it. Failures of the caller's input throw
// std::invalid_argument, other failures std::runtime_error; broken invariants abort.

#include "vomba.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#ifndef COMMON_ATTRIBUTE_FORMAT
#    define COMMON_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#endif

#define DIRECTORY_SEPARATOR '/'

// ---------------------------------------------------------------------------------------------
// Strings

COMMON_ATTRIBUTE_FORMAT(1, 2)
std::string common_string_format(const char * fmt, ...);

// Without leading and trailing C-locale white space.
std::string common_string_strip(const std::string & s);
// The longest common substring; among equally long ones the one ending first in a.
std::string common_string_lcs(std::string_view a, std::string_view b);
// Local time "YYYY_MM_DD-HH_MM_SS.nnnnnnnnn".
std::string common_string_get_sortable_timestamp();
// Every non-overlapping occurrence, left to right; an empty search changes nothing.
void        common_string_replace_all(std::string & s, const std::string & search, const std::string & replace);
// A backslash before each regular-expression metacharacter.
std::string common_regex_escape(const std::string & s);
std::string common_string_join(const std::vector<std::string> & values, const std::string & separator);
// Every separator ends a part: "a,b," gives a, b and an empty part; "" gives one empty part.
std::vector<std::string> common_string_split(const std::string & s, const std::string & separator);
std::string common_string_repeat(const std::string & s, size_t n);

std::string common_string_from(bool value);
std::string common_string_from(const std::vector<int> & values);
std::string common_string_from(const struct vomba_context * ctx, const std::vector<vomba_token> & tokens);
std::string common_string_from(const struct vomba_context * ctx, const struct vomba_batch & batch);

// \n \r \t \' \" \\ and \xHH, in place; anything else is kept as written.
void common_string_process_escapes(std::string & s);

// Parses "KEY=TYPE:VALUE" (int, float, bool, str) and appends it; false after logging why.
bool common_string_parse_kv_override(const char * data, std::vector<vomba_model_kv_override> & overrides);

// "*" and "?" stop at "/", "**" crosses it, "[...]" and "[!...]" classes. Linear in time: no backtracking
// blow-up on many stars.
bool common_glob_match(const std::string & pattern, const std::string & text);
bool common_glob_match(const char * pattern, const char * text);

// ---------------------------------------------------------------------------------------------
// Files

// A safe file name: 1-255 bytes of valid UTF-8 without control, separator-lookalike or reserved
// characters, no "..", no leading blank, no trailing blank or dot. With allow_subdirs "/" and "\" may
// separate parts, but the name must not begin with one.
bool common_fs_validate_filename(const std::string & filename, bool allow_subdirs = false);
// true when base joined with rel (resolved, symbolic links included) stays inside base.
bool common_fs_path_is_inside(const std::string & base, const std::string & rel);
// Creates every missing directory before the last "/"; false when one cannot be made.
bool common_fs_create_directory_with_parents(const std::string & path);
bool common_fs_is_directory(const std::string & path);
// VOMBA_CACHE, else $XDG_CACHE_HOME/vombakit, else ~/.cache/vombakit; always ends with "/".
// Throws std::runtime_error when no home directory can be found.
std::string common_fs_get_cache_directory();
// The cache directory (created) plus a name without "/"; throws when the directory cannot be made.
std::string common_fs_get_cache_file(const std::string & filename);

struct common_file_info {
    std::string path;
    std::string name;
    uint64_t    size   = 0;
    bool        is_dir = false;
};
// Entries of one directory, not recursive; missing or non-directory paths give an empty list.
std::vector<common_file_info> common_fs_list(const std::string & path, bool include_directories);
std::ifstream common_fs_open_ifstream(const std::string & path, std::ios_base::openmode mode = std::ios_base::in);

// ---------------------------------------------------------------------------------------------
// UTF-8

enum utf8_parse_status {
    UTF8_PARSE_SUCCESS    = 0,
    UTF8_PARSE_INCOMPLETE = 1,
    UTF8_PARSE_INVALID    = 2,
};

struct utf8_parse_result {
    uint32_t          codepoint      = 0;
    uint64_t          bytes_consumed = 0;
    utf8_parse_status status         = UTF8_PARSE_INCOMPLETE;
};

size_t            common_utf8_sequence_length(unsigned char first_byte);
utf8_parse_result common_parse_utf8_codepoint(std::string_view text, size_t offset);
// false when the text ends inside a multi-byte character.
bool              common_utf8_is_complete(const std::string & s);
// Throws std::invalid_argument("invalid codepoint") above 0x10FFFF.
std::string       common_unicode_cpt_to_utf8(uint32_t cp);
std::string       common_unicode_cpts_to_utf8(const std::vector<uint32_t> & cps);
