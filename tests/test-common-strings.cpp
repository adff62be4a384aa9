/*
 * Checks the string, glob, JSON, UTF-8 and file system helpers of the common library, mostly
 * through tables of input, expected result and reason. A loop walks such a table and puts the
 * row's reason into a SCOPED_TRACE, so a failure names the row that caused it. Functions that
 * change their argument get a copy of the table's value, and functions that report through the log
 * run inside a capture whose text is compared afterwards. The tests that touch the disk work under
 * a directory named after the process id, which they clear before use and remove at the end.
 */
#include "common.h"
#include "json-body.h"
#include "json-depth.h"
#include "log.h"

#include "common-test-util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

// An escape that can't be decoded has to survive unchanged, backslash included, so text is never
// lost. A hex escape takes exactly two digits: \x414 becomes the byte 0x41, which is A, followed
// by an ordinary 4, while \x4 has too few digits and stays as written.
TEST(common_strings, escapes) {
    struct esc_case { std::string in; std::string want; const char * why; };
    const esc_case cases[] = {
        { "\\x41",       "A",            "hex escape" },
        { "\\xZZ",       "\\xZZ",        "not hex: kept" },
        { "a\\",         "a\\",          "trailing backslash kept" },
        { "\\x4",        "\\x4",         "one hex digit: kept" },
        { "a\\nb\\tc",   "a\nb\tc",      "line feed and tab" },
        { "\\'\\\"\\\\", "'\"\\",        "quotes and backslash" },
        { "\\q",         "\\q",          "unknown escape kept" },
        { "\\x414",      "A4",           "two digits only" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        // The function rewrites its argument in place, and the table is const, so it works on a
        // copy.
        std::string s = c.in;
        common_string_process_escapes(s);
        EXPECT_EQ(s, c.want);
    }
}

TEST(common_strings, kv_overrides) {
    struct kv_case { std::string in; bool ok; const char * message; const char * why; };
    // Both long inputs sit one byte past the longest accepted length of 127. The key case has a
    // valid type and value and the value case has a valid key, so a refusal can come only from the
    // length.
    const std::string long_key(128, 'k');
    const std::string long_str = "k=str:" + std::string(128, 'v');
    const kv_case cases[] = {
        { "general.name=str:abc", true,  "",                                   "string" },
        { "n=int:42",             true,  "",                                   "integer" },
        { "x=bool:yes",           false, "invalid boolean value for KV override 'x=bool:yes'", "bad boolean" },
        { long_key + "=int:1",    false, "malformed KV override '",            "key of 128 bytes" },
        { "novalue",              false, "malformed KV override 'novalue'",   "no equals sign" },
        { long_str,               false, "value cannot exceed 127 chars",      "string of 128 bytes" },
        { "x=list:1",             false, "invalid type for KV override 'x=list:1'", "unknown type" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<vomba_model_kv_override> kvs;
        bool ok = false;
        // The parser reports its verdict by return value and its reason through the log. The
        // lambda stores the verdict in ok by reference, and the helper hands back the text logged
        // meanwhile.
        const std::string log = common_test_captured_log([&] { ok = common_string_parse_kv_override(c.in.c_str(), kvs); });
        EXPECT_EQ(ok, c.ok);
        // A refused override must leave the vector as it was; an accepted one adds a single entry.
        EXPECT_EQ(kvs.size(), c.ok ? 1u : 0u);
        if (!c.ok) {
            EXPECT_NE(log.find("common_string_parse_kv_override: "), std::string::npos) << log;
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
            // rfind with start position 0 can match only at the very beginning, so this is a
            // starts-with test for the log prefix.
            EXPECT_EQ(log.rfind("cmn  ", 0), 0u) << log;
        }
    }
    // The table checks verdicts and counts; this part looks at the stored fields. ASSERT stops the
    // test before kvs[0] is read from an empty vector.
    std::vector<vomba_model_kv_override> kvs;
    ASSERT_TRUE(common_string_parse_kv_override("general.name=str:abc", kvs));
    EXPECT_STREQ(kvs[0].key, "general.name");
    EXPECT_EQ(kvs[0].tag, VOMBA_KV_OVERRIDE_TYPE_STR);
    EXPECT_STREQ(kvs[0].val_str, "abc");
}

// A single star and a question mark stay within one path part, while a double star also matches
// across slashes. The rows of many stars end in a b that their text of a's doesn't contain, so no
// split can match: a matcher that tried the combinations of star lengths one after another would
// need an enormous number of steps before answering false.
TEST(common_strings, glob_match) {
    struct glob_case { const char * pattern; const char * text; bool want; const char * why; };
    const glob_case cases[] = {
        { "*.vorf",      "a/b.vorf",     false, "* stops at /" },
        { "**.vorf",     "a/b.vorf",     true,  "** crosses /" },
        { "a?c",         "a/c",          false, "? never matches /" },
        { "a?c",         "abc",          true,  "? one character" },
        { "[!a]x",       "bx",           true,  "negated class" },
        { "[!a]x",       "ax",           false, "negated class refuses" },
        { "[abc",        "[abc",         true,  "unterminated class is literal" },
        { "[a-c]z",      "bz",           true,  "range" },
        { "[]]",         "]",            true,  "leading ] is a member" },
        { "*",           "",             true,  "star matches empty" },
        { "a*",          "a/b",          false, "star within one part" },
        { "**/x",        "a/b/x",        true,  "double star over parts" },
        { "*a*a*a*a*b",  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false,
          "many stars without backtracking blow-up" },
        { "**a**a**a**a**b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false,
          "many double stars" },
        { "*a*b",        "xaxb",         true,  "two stars" },
        { "models/*-Q4_K_M.vorf", "models/tiny-Q4_K_M.vorf", true, "a typical file pattern" },
        { "",            "",             true,  "both empty" },
        { "",            "a",            false, "empty pattern" },
    };
    for (const auto & c : cases) {
        // The label carries pattern and text as well as the reason, since several rows share a
        // pattern.
        SCOPED_TRACE(testing::Message() << c.pattern << " vs " << c.text << ": " << c.why);
        EXPECT_EQ(common_glob_match(std::string(c.pattern), std::string(c.text)), c.want);
    }
}

TEST(common_strings, json_depth) {
    // Puts n openers before n closers, so the deepest point lies in the middle. With "[" a repeat
    // adds one level; with {"a":[ it adds two, so 256 repeats reach exactly 512 levels and 257
    // reach 514.
    const auto nest = [](size_t n, const char * open, const char * close) {
        return common_string_repeat(open, n) + common_string_repeat(close, n);
    };
    struct depth_case { std::string text; bool ok; const char * why; };
    // Brackets inside a string must not count, so the check has to follow quotes and backslashes.
    // In the escaped quote row the string stays open and its 1000 braces are plain text. In the
    // escaped backslash row the string closes, and the 513 arrays after it count on top of the
    // outer one. In the stray closers row a counter allowed to drop to -600 would see the 513
    // openers end at -87 and miss them.
    const depth_case cases[] = {
        { nest(512, "[", "]"),                                   true,  "arrays at the limit" },
        { nest(513, "[", "]"),                                   false, "arrays one past it" },
        { nest(256, "{\"a\":[", "]}"),                            true,  "objects and arrays at the limit" },
        { nest(257, "{\"a\":[", "]}"),                            false, "objects and arrays one past it" },
        { "[\"" + std::string(100000, '[') + "\"]",              true,  "brackets inside a string" },
        { "[\"\\\"" + std::string(1000, '{') + "\"]",            true,  "an escaped quote keeps the string open" },
        { "[\"\\\\\"" + nest(513, "[", "]") + "]",               false, "an escaped backslash closes the string" },
        { std::string(600, ']') + nest(513, "[", "]"),           false, "stray closers hide no later opener" },
        { std::string(100000, '['),                              false, "never closed" },
        { "",                                                    true,  "empty text is the parser's to refuse" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        if (c.ok) {
            EXPECT_NO_THROW(common_json_check_depth(c.text));
        } else {
            // A plain EXPECT_THROW would check the type alone; catching the exception here lets
            // the message be compared too. ADD_FAILURE is reached only when the call returns
            // normally.
            try {
                common_json_check_depth(c.text);
                ADD_FAILURE() << "not refused";
            } catch (const std::invalid_argument & e) {
                EXPECT_STREQ(e.what(), "JSON nests deeper than 512 levels");
            }
        }
    }
}

// {"k0":0,"k1":1,...} with n members.
static std::string many_members(int n) {
    // The comma goes in front of a member, for all but the first, so no trailing comma needs
    // removing: n = 2 gives {"k0":0,"k1":1} and n = 0 gives {}.
    std::string out = "{";
    for (int i = 0; i < n; ++i) {
        out += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    return out + "}";
}

TEST(common_strings, client_json_parses_as_the_library_does) {
    // many members: past the short scan, so the index decides what is a repeated member
    std::string many = "{";
    // Leaves a trailing comma on purpose, because the repeated members are appended right after
    // it. Of the 40 keys k0 to k39, k7 then occurs again with a string and k39 with an array, so
    // one repeat refers to a place early in the object and the other to its last member.
    for (int i = 0; i < 40; ++i) {
        many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    many += "\"k7\":\"again\",\"k39\":[1]}";
    struct parse_case {
        std::string  text;
        const char * why;
    };
    // These rows hold no expected value: the library's own parse of the same text is the
    // reference. For {"a":1,"b":2,"a":3} that means a stays in front of b and ends up as 3.
    const parse_case same[] = {
        { R"({"b":1,"a":2,"c":{"z":1,"y":[true,null,"s"]}})", "members keep the client's order, nested too" },
        { R"({"a":1,"b":2,"a":3})", "a repeated member keeps its first place and its last value" },
        { many, "a repeated member found past the first few" },
        { R"([{"a":[]},{},[[]],-0.5,18446744073709551615,-9223372036854775808])", "arrays, empty containers, number kinds" },
        { R"("just a string")", "a bare value" },
        { " 12 ", "a bare number with spaces" },
        { many_members(COMMON_JSON_MAX_MEMBERS), "as many members as an object may have" },
        { R"({"a":"\u00e9\n"})", "escapes" },
    };
    for (const auto & c : same) {
        SCOPED_TRACE(c.why);
        const nlohmann::ordered_json got = common_json_parse_client(c.text);
        // Comparing the dumped text makes the order of members count as well as their values.
        EXPECT_EQ(got.dump(), nlohmann::ordered_json::parse(c.text).dump());
    }
    // The number rows are well-formed JSON whose value no double can hold, the largest being about
    // 1.8e308; the integer row is a 1 followed by 400 zeros. The last row wraps the oversized
    // object in an array, so the member limit has to hold for nested objects and not just for the
    // outermost one.
    const parse_case refused[] = {
        { "{\"a\":1e400}", "a number beyond a double" },
        { "[-1e400]", "a negative one, in an array" },
        { "{\"n\":1" + std::string(400, '0') + "}", "an integer too long for a double" },
        { "{\"a\":", "cut short" },
        { "", "empty" },
        { "{} x", "text after the value" },
        { std::string(600, '[') + std::string(600, ']'), "nested too deep" },
        { "[" + many_members(COMMON_JSON_MAX_MEMBERS + 1) + "]", "an object of one member too many" },
    };
    for (const auto & c : refused) {
        SCOPED_TRACE(c.why);
        // The library's own parse errors don't derive from std::invalid_argument, so this also
        // demands that none of them reaches the caller as it is.
        EXPECT_THROW(common_json_parse_client(c.text), std::invalid_argument);
    }
}

// The merge adds members the target lacks and never overwrites. In the first row a stays 2
// although the source says 9, and c and d are appended after the existing b and a in the source's
// order. A source that isn't an object has no members to offer and leaves the target alone.
TEST(common_strings, json_merge_keeps_what_is_there_and_appends_the_rest) {
    using oj = nlohmann::ordered_json;
    struct merge_case {
        oj           into;
        oj           from;
        oj           want;
        const char * why;
    };
    const merge_case cases[] = {
        { oj::parse(R"({"b":1,"a":2})"), oj::parse(R"({"a":9,"c":3,"d":4})"), oj::parse(R"({"b":1,"a":2,"c":3,"d":4})"),
          "a member there keeps its value; the others follow in their order" },
        { oj::object(), oj::parse(R"({"x":[1]})"), oj::parse(R"({"x":[1]})"), "into empty" },
        { oj::parse(R"({"a":1})"), oj::array({ 1 }), oj::parse(R"({"a":1})"), "from a list: nothing changes" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        // The merge changes its first argument, so the row's const value is copied first.
        oj got = c.into;
        common_json_merge_missing(got, c.from);
        EXPECT_EQ(got.dump(), c.want.dump());
    }
    // a clash at the end of a long object is found as well as one at its start
    oj big = oj::parse(many_members(100));
    // k99 is the last of the 100 members k0 to k99, so its clash is found only if the whole target
    // is searched. The string is dropped, k100 is new, and the size becomes 101.
    common_json_merge_missing(big, oj::parse(R"({"k99":"no","k100":100})"));
    EXPECT_EQ(big.size(), 101u);
    EXPECT_EQ(big["k99"], 99);
}

TEST(common_strings, validate_filename) {
    struct name_case { std::string name; bool subdirs; bool want; const char * why; };
    // The length limit counts bytes, with 255 still accepted. Allowing sub-directories lifts the
    // ban on the slash alone: absolute paths, a leading backslash and parent steps are refused
    // either way. The literal with the division slash is split in two because a hex escape takes
    // as many hex digits as follow, and the b would otherwise become part of \x95.
    const name_case cases[] = {
        { "",                        false, false, "empty" },
        { std::string(256, 'a'),     false, false, "256 bytes" },
        { std::string(255, 'a'),     false, true,  "255 bytes" },
        { " a",                      false, false, "leading space" },
        { "a ",                      false, false, "trailing space" },
        { "a.",                      false, false, "trailing dot" },
        { "..",                      false, false, "dot dot" },
        { "a..b",                    false, false, "dot dot inside" },
        { ".",                       false, false, "dot" },
        { "a:b",                     false, false, "colon" },
        { "a/b",                     false, false, "slash without sub-directories" },
        { "\xC0\x80",                false, false, "overlong NUL" },
        { "a\xE2\x88\x95" "b",       false, false, "division slash U+2215" },
        { "a\xFF",                   false, false, "invalid UTF-8" },
        { "model-Q4_K_M.vorf",       false, true,  "ordinary name" },
        { "dir/model.vorf",          true,  true,  "sub-directory allowed" },
        { "a/../b",                  true,  false, "parent in a sub-path" },
        { "/a",                      true,  false, "absolute path" },
        { "\\a",                     true,  false, "leading backslash" },
        { "caf\xC3\xA9.vorf",        false, true,  "non-ASCII letter" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(common_fs_validate_filename(c.name, c.subdirs), c.want);
    }
}

TEST(common_strings, path_is_inside_follows_symlinks) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    const fs::path base = fs::path(testing::TempDir()) / ("common-inside-" + std::to_string(getpid()));
    // Leftovers from an earlier run that used the same process id would make the link creation
    // below throw, as the names would already exist.
    fs::remove_all(base);
    fs::create_directories(base / "sub");
    // Four kinds of link are set up: one to the root directory, one whose target doesn't exist,
    // one with a relative target, and one that points at itself. A relative target is resolved
    // from the directory holding the link, so alias leads to sub inside the base.
    fs::create_directory_symlink("/", base / "escape");
    fs::create_symlink("/tmp/common-inside-nowhere/new.txt", base / "dangling");
    fs::create_symlink("sub", base / "alias");
    fs::create_symlink("loop", base / "loop");
    struct inside_case { const char * rel; bool want; const char * why; };
    // A comparison of path text alone would get several rows wrong. escape/etc looks as if it were
    // below the base but resolves to /etc, and dangling leads outside although nothing exists
    // there yet. alias/../sub goes to sub, up to the base and into sub again, so it stays inside.
    // For loop the answer must be false rather than an endless resolution.
    const inside_case cases[] = {
        { "sub/file",      true,  "plain sub-directory" },
        { "new/file",      true,  "not yet existing" },
        { "../x",          false, "parent" },
        { "escape/etc",    false, "symbolic link out of the base" },
        { "/etc/passwd",   false, "absolute" },
        { "dangling",      false, "a link to a file not yet made outside the base" },
        { "alias/../sub",  true,  "a link inside the base, then its parent" },
        { "alias/x",       true,  "a relative link to a sub-directory" },
        { "loop/x",        false, "a link to itself never resolves" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(common_fs_path_is_inside(base.string(), c.rel), c.want);
    }
    // remove_all deletes a symbolic link itself and doesn't follow it. The link to the root
    // directory depends on that: a replacement that followed links would start deleting the
    // machine's files.
    fs::remove_all(base);
}

TEST(common_strings, utf8) {
    struct complete_case { std::string s; bool want; const char * why; };
    // A lead byte tells how many bytes belong to the character: 0xE2 announces three, so one or
    // two bytes are still incomplete. Empty text has nothing pending and counts as complete, while
    // continuation bytes without a lead byte do not.
    const complete_case cases[] = {
        { "\xE2",             false, "lead byte alone" },
        { "\xE2\x82",         false, "one continuation missing" },
        { "\xE2\x82\xAC",     true,  "euro sign" },
        { "abc",              true,  "ASCII" },
        { "",                 true,  "empty" },
        { "\x82\x82\x82\x82", false, "only continuation bytes" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(common_utf8_is_complete(c.s), c.want);
    }
    EXPECT_EQ(common_parse_utf8_codepoint("\xE2\x82", 0).status, UTF8_PARSE_INCOMPLETE);
    EXPECT_EQ(common_parse_utf8_codepoint("\xE2\x41\x42", 0).status, UTF8_PARSE_INVALID);
    // Parsing starts at offset 1, behind the x, and bytes_consumed counts from there. The payload
    // bits of E2 82 AC are 0x2, 0x02 and 0x2C, which join to 0x2000 + 0x80 + 0x2C = 0x20AC.
    const utf8_parse_result euro = common_parse_utf8_codepoint("x\xE2\x82\xAC", 1);
    EXPECT_EQ(euro.status, UTF8_PARSE_SUCCESS);
    EXPECT_EQ(euro.codepoint, 0x20ACu);
    EXPECT_EQ(euro.bytes_consumed, 3u);
    // The four code points need one, two, three and four bytes in turn, so each encoded length is
    // covered.
    EXPECT_EQ(common_unicode_cpts_to_utf8({ 0x41, 0xE9, 0x20AC, 0x1F600 }), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // Unicode ends at 0x10FFFF, so this is the first value past it.
    EXPECT_THROW(common_unicode_cpt_to_utf8(0x110000), std::invalid_argument);
    // A stray continuation byte has length 1 and not 0, so a loop that steps by this length still
    // moves forward.
    EXPECT_EQ(common_utf8_sequence_length(0x82), 1u);
    EXPECT_EQ(common_utf8_sequence_length(0xF0), 4u);
}

TEST(common_strings, text_helpers) {
    // The longest run shared by both texts is searched, wherever it lies: in the middle here, at
    // the very end on the next line.
    EXPECT_EQ(common_string_lcs("xabcy", "zabcw"), "abc");
    EXPECT_EQ(common_string_lcs("xab", "yab"), "ab");
    EXPECT_EQ(common_string_lcs("", "ab"), "");
    EXPECT_EQ(common_string_strip(" \t\na b\r\v\f"), "a b");
    // The number of parts is the number of separators plus one. Two commas give three parts, the
    // last one empty, and text without a separator gives one part even when it is empty.
    EXPECT_EQ(common_string_split("a,b,", ","), (std::vector<std::string>{ "a", "b", "" }));
    EXPECT_EQ(common_string_split("", ","), (std::vector<std::string>{ "" }));
    EXPECT_EQ(common_string_join({ "a", "b" }, ", "), "a, b");
    EXPECT_EQ(common_string_join({}, ", "), "");
    EXPECT_EQ(common_string_repeat("ab", 3), "ababab");
    EXPECT_EQ(common_string_repeat("ab", 0), "");
    EXPECT_EQ(common_string_from(std::vector<int>{ 1, 2 }), "[ 1, 2 ]");
    // The opening "[ " and the closing " ]" are written even with nothing between them, hence the
    // two spaces.
    EXPECT_EQ(common_string_from(std::vector<int>{}), "[  ]");
    EXPECT_EQ(common_string_from(true), "true");
    std::string s = "aaa";
    // Matches are taken from left to right without overlap: the first two a's become b, the third
    // has no partner left, and the result is "ba".
    common_string_replace_all(s, "aa", "b");
    EXPECT_EQ(s, "ba");
    // An empty search text would match at every position, so it has to leave the string as it is.
    common_string_replace_all(s, "", "x");
    EXPECT_EQ(s, "ba");
    EXPECT_EQ(common_regex_escape("a.b*(c)\\"), "a\\.b\\*\\(c\\)\\\\");
    EXPECT_EQ(common_string_format("%s-%05d", "x", 42), "x-00042");
    const std::string ts = common_string_get_sortable_timestamp();
    // Fixed-width fields from the year down to nine fractional digits make the order of the text
    // the order of time. A field that lost its zero padding would fail the pattern and break that
    // order.
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        ts, testing::internal::RE("[0-9]{4}_[0-9]{2}_[0-9]{2}-[0-9]{2}_[0-9]{2}_[0-9]{2}\\.[0-9]{9}")))
        << ts;
}

// The places are tried in a fixed order: VOMBA_CACHE, XDG_CACHE_HOME, HOME, then the password
// database. A block therefore has to neutralise the variables that rank above the one it tests, or
// the settings of the machine running the test would decide the result. VOMBA_CACHE is used
// directly, with just a slash added, while the others get a vombakit sub-directory.
TEST(common_strings, cache_directory) {
    {
        common_test_env g("VOMBA_CACHE", "/tmp/vomba-cache-x");
        EXPECT_EQ(common_fs_get_cache_directory(), "/tmp/vomba-cache-x/");
    }
    {
        common_test_env g1("VOMBA_CACHE", nullptr);
        common_test_env g2("XDG_CACHE_HOME", "/tmp/xdg");
        EXPECT_EQ(common_fs_get_cache_directory(), "/tmp/xdg/vombakit/");
    }
    {
        common_test_env g1("VOMBA_CACHE", nullptr);
        common_test_env g2("XDG_CACHE_HOME", nullptr);
        common_test_env g3("HOME", "/home/someone");
        EXPECT_EQ(common_fs_get_cache_directory(), "/home/someone/.cache/vombakit/");
    }
    {
        // without HOME the password database names the home directory
        common_test_env g1("VOMBA_CACHE", nullptr);
        common_test_env g2("XDG_CACHE_HOME", nullptr);
        common_test_env g3("HOME", nullptr);
        std::string dir;
        // Whether a home directory is recorded depends on the user running the test. GTEST_SKIP
        // leaves the whole test, so this block has to stay the last one.
        try {
            dir = common_fs_get_cache_directory();
        } catch (const std::runtime_error &) {
            GTEST_SKIP() << "this user has no home directory in the password database";
        }
        // The part before /.cache differs from user to user, so only the tail is checked.
        EXPECT_NE(dir.find("/.cache/vombakit/"), std::string::npos) << dir;
    }
}

TEST(common_strings, directories_and_listing) {
    namespace fs = std::filesystem;
    const std::string base = testing::TempDir() + "common-fs-" + std::to_string(getpid()) + "/";
    fs::remove_all(base);
    ASSERT_TRUE(common_fs_create_directory_with_parents(base + "a/b/"));
    EXPECT_TRUE(common_fs_is_directory(base + "a/b"));
    { std::ofstream(base + "a/file.txt") << "12345"; }
    // file.txt is a regular file, so no directory can be made below it and the call must report
    // that by returning false.
    EXPECT_FALSE(common_fs_create_directory_with_parents(base + "a/file.txt/c/"));
    // The directory a now holds the sub-directory b and file.txt. With false the sub-directory is
    // left out, giving one entry; with true both are listed.
    auto files = common_fs_list(base + "a", false);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "file.txt");
    // The stream that wrote the five characters was a temporary, closed at the end of its
    // statement, so they are on disk by now.
    EXPECT_EQ(files[0].size, 5u);
    EXPECT_FALSE(files[0].is_dir);
    EXPECT_EQ(common_fs_list(base + "a", true).size(), 2u);
    // A path that can't be listed gives an empty list and no exception, and so does an empty path.
    EXPECT_TRUE(common_fs_list(base + "missing", true).empty());
    EXPECT_TRUE(common_fs_list("", true).empty());
    fs::remove_all(base);
}
