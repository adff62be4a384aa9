// Engine logging, text utilities and the process-level entry points.

#include "vomba-impl.h"
#include "vomba.h"

#include "zarn-abort.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

// Messages at and past the stack buffer's size arrive whole, with the level given.
TEST(engine_log, long_messages_arrive_whole) {
    struct row { size_t len; const char * why; };
    const row rows[] = {
        { 0, "empty text" },
        { 127, "fills the stack buffer" },
        { 128, "one past it: the heap path" },
        { 5000, "far past it" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        // A fresh capture for each row keeps the count at one entry; one shared across rows would
        // hold two by the second row. The empty text must still arrive as an entry of its own.
        log_capture cap;
        const std::string text(r.len, 'x');
        VOMBA_LOG_WARN("%s", text.c_str());
        ASSERT_EQ(cap.entries.size(), 1u);
        EXPECT_EQ(cap.entries[0].first, ZARN_LOG_LEVEL_WARN);
        EXPECT_EQ(cap.entries[0].second, text);
    }
}

// One installed pair serves the tensor library and the engine; null restores the default.
TEST(engine_log, one_callback_for_both_layers) {
    // The installed pair is saved here and put back at the end, because the null reset below would
    // otherwise stay in force for later tests in this process.
    zarn_log_callback before_cb = nullptr;
    void * before_ud = nullptr;
    vomba_log_get(&before_cb, &before_ud);
    {
        log_capture cap;
        zarn_log_callback cb = nullptr;
        void * ud = nullptr;
        // Reading the pair through the tensor library while the capture is alive shows that
        // installing it reached that layer too: the user data is the capture's own address.
        zarn_log_get(&cb, &ud);
        EXPECT_EQ(ud, &cap);
        VOMBA_LOG_INFO("%s: engine\n", "vomba_test");
        ASSERT_EQ(cap.entries.size(), 1u);
        EXPECT_EQ(cap.entries[0].second, "vomba_test: engine\n");
    }
    vomba_log_set(nullptr, nullptr);
    zarn_log_callback cb = nullptr;
    void * ud = nullptr;
    vomba_log_get(&cb, &ud);
    EXPECT_EQ(cb, zarn_log_callback_default);
    vomba_log_set(before_cb, before_ud);
}

TEST(engine_text, format_and_replace_all) {
    EXPECT_EQ(vomba_format("%s", ""), "");
    EXPECT_EQ(vomba_format("%d-%s", 7, "x"), "7-x");
    // 300 characters of output must come back uncut, so the length is compared rather than the
    // text.
    EXPECT_EQ(vomba_format("%s", std::string(300, 'a').c_str()).size(), 300u);

    struct row { const char * in; const char * search; const char * repl; const char * out; const char * why; };
    const row rows[] = {
        { "aaaa", "aa", "b", "bb", "non-overlapping, left to right" },
        { "aaa", "aa", "b", "ba", "the rest after a match is kept" },
        { "abc", "", "x", "abc", "empty search changes nothing" },
        { "a.b.c", ".", "..", "a..b..c", "replacements are not searched again" },
        { "abc", "d", "x", "abc", "no match" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        std::string s = r.in;
        // The string is edited in place. For "aaa" the match at 0 becomes "b" and the search goes
        // on at index 2, where the single "a" left cannot match, giving "ba".
        vomba_replace_all(s, r.search, r.repl);
        EXPECT_EQ(s, r.out);
    }
}

TEST(engine_text, tensor_shapes) {
    // Each dimension is right-aligned to six characters and joined by ", ". The width is a
    // minimum: the seven digits of the next case are printed whole.
    EXPECT_EQ(vomba_format_tensor_shape(std::vector<int64_t>{ 4096, 32 }), "  4096,     32");
    EXPECT_EQ(vomba_format_tensor_shape(std::vector<int64_t>{ 1234567 }), "1234567");
    EXPECT_THROW(vomba_format_tensor_shape(std::vector<int64_t>{}), std::out_of_range);
}

TEST(engine_text, time_meas_adds_elapsed_unless_disabled) {
    zarn_time_init();
    int64_t acc = 5;
    {
        // With the second argument true the start stays at -1, and leaving the scope must not
        // change the accumulator.
        vomba_time_meas tm(acc, true);
        EXPECT_EQ(tm.t_start_us, -1);
    }
    EXPECT_EQ(acc, 5);
    {
        // The elapsed time is added when the timer leaves its scope, so the sum is checked after
        // the brace. It may be zero microseconds, hence "at least 5".
        vomba_time_meas tm(acc);
        EXPECT_GE(tm.t_start_us, 0);
    }
    EXPECT_GE(acc, 5);
}

TEST(engine_entry, name_tables) {
    EXPECT_STREQ(vomba_flash_attn_type_name(VOMBA_FLASH_ATTN_TYPE_AUTO), "auto");
    EXPECT_STREQ(vomba_flash_attn_type_name(VOMBA_FLASH_ATTN_TYPE_DISABLED), "disabled");
    EXPECT_STREQ(vomba_flash_attn_type_name(VOMBA_FLASH_ATTN_TYPE_ENABLED), "enabled");

    // A value outside the enum aborts the process, so the call runs in a child and the parent
    // inspects its message.
    abort_result r = run_in_child([] { vomba_flash_attn_type_name((vomba_flash_attn_type) 7); });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.message.find("fatal error"), std::string::npos) << r.message;

    struct row { const char * text; vomba_load_mode mode; };
    const row rows[] = {
        { "none", VOMBA_LOAD_MODE_NONE },   { "mmap", VOMBA_LOAD_MODE_MMAP },
        { "mlock", VOMBA_LOAD_MODE_MLOCK }, { "mmap+mlock", VOMBA_LOAD_MODE_MMAP_MLOCK },
        { "dio", VOMBA_LOAD_MODE_DIO },
    };
    for (const row & rw : rows) {
        EXPECT_EQ(vomba_load_mode_from_str(rw.text), rw.mode) << rw.text;
        EXPECT_STREQ(vomba_load_mode_name(rw.mode), rw.text);
    }
    // Names match exactly: upper case, a trailing space or the two parts swapped are all rejected.
    for (const char * bad : { "MMAP", "", "mmap ", "mlock+mmap" }) {
        try {
            vomba_load_mode_from_str(bad);
            // Reached only when nothing was thrown; the failure is non-fatal, so the remaining
            // names are still tried.
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const std::invalid_argument & err) {
            EXPECT_EQ(std::string(err.what()), std::string("unknown load mode: ") + bad);
        }
    }
}

TEST(engine_entry, start_up_and_system_info) {
    vomba_backend_init();
    EXPECT_GT(zarn_backend_reg_count(), 0u);
    vomba_numa_init(ZARN_NUMA_STRATEGY_DISABLED);
    vomba_numa_init(ZARN_NUMA_STRATEGY_DISTRIBUTE);

    // Copied into a string so that the second call below cannot alter the text it is compared
    // with.
    const std::string info = vomba_print_system_info();
    EXPECT_EQ(info.rfind("CPU : ", 0), 0u) << info;
    EXPECT_EQ(info.substr(info.size() - 3), " | ") << info;
    // the text is rebuilt, not appended to
    EXPECT_EQ(std::string(vomba_print_system_info()), info);

    EXPECT_EQ(vomba_max_tensor_buft_overrides(), 4096u);
    const int64_t t0 = vomba_time_us();
    // Two reads can fall in the same microsecond, so equal times pass.
    EXPECT_GE(vomba_time_us(), t0);
    vomba_backend_free();
}
