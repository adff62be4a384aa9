#pragma once

// The process-wide asynchronous logger of the common layer and the server.
//
// Any thread may log: a message is formatted on the caller's thread into the next slot of a ring of
// 512 entries under one mutex, and the logger's worker thread writes the filled slots to the console
// and the optional log file. A full ring blocks the producer until the worker frees slots; a paused
// logger drops messages. Pause, flush, set-file, set-colours and free join the worker and must not be
// called from it. common_log_main() is created on first use and never destroyed.
//
// Call sites compare the verbosity threshold before formatting (the LOG macros below do that):
// errors need 1, warnings 2, ordinary information 3, detailed information 4, debug 5, plain output 0.

#include "zarn.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#ifndef COMMON_ATTRIBUTE_FORMAT
#    define COMMON_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#endif

enum log_colors {
    LOG_COLORS_AUTO     = -1,
    LOG_COLORS_DISABLED = 0,
    LOG_COLORS_ENABLED  = 1,
};

// Verbosity levels compared with the threshold.
#define LOG_LEVEL_OUTPUT 0
#define LOG_LEVEL_ERROR  1
#define LOG_LEVEL_WARN   2
#define LOG_LEVEL_INFO   3
#define LOG_LEVEL_DETAIL 4
#define LOG_LEVEL_DEBUG  5

// The threshold (initially 3); safe to read and set from any thread.
int  common_log_get_verbosity_thold(void);
void common_log_set_verbosity_thold(int verbosity);

// The colour codes in use: reset, bold, red, green, yellow, blue, magenta, cyan, white (empty when off).
enum common_log_color_id {
    COMMON_LOG_COLOR_RESET,
    COMMON_LOG_COLOR_BOLD,
    COMMON_LOG_COLOR_RED,
    COMMON_LOG_COLOR_GREEN,
    COMMON_LOG_COLOR_YELLOW,
    COMMON_LOG_COLOR_BLUE,
    COMMON_LOG_COLOR_MAGENTA,
    COMMON_LOG_COLOR_CYAN,
    COMMON_LOG_COLOR_WHITE,
};
const char * common_log_color(common_log_color_id id);

struct common_log;

// A new logger with a running worker (colours untouched). Never null; thread-creation failure throws.
struct common_log * common_log_init(void);
// The process-wide logger, created once with colours auto-detected.
struct common_log * common_log_main(void);
// Stops and frees a logger; null is ignored.
void common_log_free(struct common_log * log);

COMMON_ATTRIBUTE_FORMAT(3, 4)
void common_log_add(struct common_log * log, enum zarn_log_level level, const char * fmt, ...);
void common_log_addv(struct common_log * log, enum zarn_log_level level, const char * fmt, va_list args);

// Pause writes everything queued, then drops messages until resume; flush is pause then resume.
void common_log_pause (struct common_log * log);
void common_log_resume(struct common_log * log);
void common_log_flush (struct common_log * log);

// Opens the file for writing (truncated); null closes it. A file that cannot be opened is not reported.
void common_log_set_file      (struct common_log * log, const char * path);
// LOG_COLORS_AUTO, _DISABLED or _ENABLED; any other value aborts.
void common_log_set_colors    (struct common_log * log, enum log_colors colors);
void common_log_set_prefix    (struct common_log * log, bool prefix);
void common_log_set_timestamps(struct common_log * log, bool timestamps);

// The engine and tensor-library log callback: gates engine lines at 5, 4, 2, 1 and 4 for debug, info,
// warn, error and continuation, then adds them to the main logger verbatim.
void common_log_default_callback(enum zarn_log_level level, const char * text, void * user_data);

// The timestamp of a line t_us microseconds after the logger started: minutes (not wrapped), seconds,
// milliseconds and microseconds, "%d.%02d.%03d.%03d".
void common_log_timestamp_text(int64_t t_us, char * buf, size_t size);

// Colours make sense: NO_COLOR unset or empty, TERM not "dumb", and stdout or stderr a terminal.
bool common_tty_can_use_colors(void);

#define LOG_TMPL(level, verbosity, ...)                                      \
    do {                                                                     \
        if ((verbosity) <= common_log_get_verbosity_thold()) {               \
            common_log_add(common_log_main(), (level), __VA_ARGS__);         \
        }                                                                    \
    } while (0)

#define LOG(...)     LOG_TMPL(ZARN_LOG_LEVEL_NONE,  LOG_LEVEL_OUTPUT, __VA_ARGS__)
#define LOGV(verbosity, ...) LOG_TMPL(ZARN_LOG_LEVEL_NONE, verbosity, __VA_ARGS__)

#define LOG_INF(...) LOG_TMPL(ZARN_LOG_LEVEL_INFO,  LOG_LEVEL_INFO,   __VA_ARGS__)
#define LOG_WRN(...) LOG_TMPL(ZARN_LOG_LEVEL_WARN,  LOG_LEVEL_WARN,   __VA_ARGS__)
#define LOG_ERR(...) LOG_TMPL(ZARN_LOG_LEVEL_ERROR, LOG_LEVEL_ERROR,  __VA_ARGS__)
#define LOG_DBG(...) LOG_TMPL(ZARN_LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG,  __VA_ARGS__)
#define LOG_CNT(...) LOG_TMPL(ZARN_LOG_LEVEL_CONT,  LOG_LEVEL_INFO,   __VA_ARGS__)

#define LOG_INFV(verbosity, ...) LOG_TMPL(ZARN_LOG_LEVEL_INFO,  verbosity, __VA_ARGS__)
#define LOG_WRNV(verbosity, ...) LOG_TMPL(ZARN_LOG_LEVEL_WARN,  verbosity, __VA_ARGS__)
#define LOG_ERRV(verbosity, ...) LOG_TMPL(ZARN_LOG_LEVEL_ERROR, verbosity, __VA_ARGS__)
#define LOG_DBGV(verbosity, ...) LOG_TMPL(ZARN_LOG_LEVEL_DEBUG, verbosity, __VA_ARGS__)
#define LOG_CNTV(verbosity, ...) LOG_TMPL(ZARN_LOG_LEVEL_CONT,  verbosity, __VA_ARGS__)

// Tagged lines: a five-character tag ("cmn  ", "srv  ", "slot ", ...), the calling function right-aligned
// and cut to 12 columns, ": ", then the message.
#define LOG_TAG_TMPL(level, verbosity, tag, fmt, ...) \
    LOG_TMPL(level, verbosity, tag "%12.*s: " fmt, 12, __func__ __VA_OPT__(, ) __VA_ARGS__)

#define LOG_CMN_INF(fmt, ...) LOG_TAG_TMPL(ZARN_LOG_LEVEL_INFO,  LOG_LEVEL_INFO,   "cmn  ", fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_CMN_DET(fmt, ...) LOG_TAG_TMPL(ZARN_LOG_LEVEL_INFO,  LOG_LEVEL_DETAIL, "cmn  ", fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_CMN_WRN(fmt, ...) LOG_TAG_TMPL(ZARN_LOG_LEVEL_WARN,  LOG_LEVEL_WARN,   "cmn  ", fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_CMN_ERR(fmt, ...) LOG_TAG_TMPL(ZARN_LOG_LEVEL_ERROR, LOG_LEVEL_ERROR,  "cmn  ", fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_CMN_DBG(fmt, ...) LOG_TAG_TMPL(ZARN_LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG,  "cmn  ", fmt __VA_OPT__(, ) __VA_ARGS__)
