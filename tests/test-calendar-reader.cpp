// Runs brannic-datewell on calendar folders made in a temporary directory and compares its output as
// parsed JSON.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sanitizers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The program must answer with exactly this text: usage_and_access_errors compares the whole error
// object for equality, so a change of wording or spacing in the program has to be repeated here.
const char * k_usage = "usage: status | request | calendars | events FROM_MS TO_MS";

// What one finished run left behind. rc stays -1 when a signal ended the program, so a crash can
// never be mistaken for one of the exit codes the tests expect.
struct run_result {
    std::string out;
    std::string err;
    int         rc = -1;
    json        value;  // the parsed line, null when the output is not one JSON line
};

// Binary mode keeps carriage returns and invalid UTF-8 bytes as the program wrote them. A file
// that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Owns one directory tree for the length of a scope: the constructor makes it and the destructor
// removes it with everything the runs left inside.
class temp_dir {
public:
    temp_dir() {
        std::string tmpl = (fs::temp_directory_path() / "datewell-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so it needs the writable buffer of a named
        // string. It creates the directory with mode 0700, which is why the permissions are
        // widened next.
        path = mkdtemp(tmpl.data());
        // reachable by the unprivileged user some cases run the program as
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    ~temp_dir() {
        std::error_code ec;
        // unreadable_folder_is_denied leaves its folder with no permissions, and an ordinary user
        // could not list or empty it. The loop gives the owner's rights back to an entry before
        // stepping into it, so this has to come before remove_all.
        for (auto & e : fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec)) {
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Work a run may do: every case is a small file, so a run past this much processor time is stuck. The
// bound is processor time so that a loaded machine cannot trip it; the wall-clock bound only ends a run
// that waits on something without working.
constexpr unsigned k_run_cpu_limit_s  = 5 * k_sanitizer_slowdown;
// A fixed number of seconds, unlike the processor limit, which grows with k_sanitizer_slowdown.
constexpr unsigned k_run_wall_limit_s = 120;

// Runs the program with exactly `env` as its environment (plus TZ=UTC unless given), optionally as an
// unprivileged user, and checks that it ended in time and printed one JSON value and one line feed.
run_result run(const std::vector<std::string> & args, std::map<std::string, std::string> env,
               const fs::path & scratch, uid_t as_user = 0) {
    // emplace leaves an existing key alone, so a TZ passed by run_in_zone wins over this default.
    env.emplace("TZ", "UTC");
    // The capture files have fixed names, so a second run in the same scratch directory overwrites
    // them. Earlier results stay valid because their text has been read into memory. They lie
    // beside the calendars folder, not in it, so the program does not meet them as calendar files.
    const fs::path out_path = scratch / "stdout.txt";
    const fs::path err_path = scratch / "stderr.txt";
    std::vector<std::string> argv_s = { DATEWELL_EXE };
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (auto & [k, v] : env) {
        env_s.push_back(k + "=" + v);
    }
    // These arrays point into the strings of argv_s and env_s, so both vectors must be complete by
    // now and stay unchanged until the exec. Building them before the fork leaves the child with
    // little more than system calls to make.
    std::vector<char *> argv, envp;
    for (auto & s : argv_s) argv.push_back(s.data());
    for (auto & s : env_s) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    const pid_t pid = fork();
    // The child reports its own setup failures through exit codes: 120 for the redirection, 121
    // for the change of user, 122 for a failed exec and 123 for the processor limit. The codes the
    // tests expect from the program are 0, 1 and 2, so the two groups do not mix.
    if (pid == 0) {
        const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The capture files are opened before the change of user because only the owner may create
        // files in the scratch directory. The open descriptors keep working afterwards.
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(120);
        // The group goes first: once setuid has given up the superuser's rights, setgid would be
        // refused. An as_user of 0 means keep the current user, not switch to root.
        if (as_user != 0 && (setgid(as_user) != 0 || setuid(as_user) != 0)) _exit(121);
        // Passing the soft limit raises SIGXCPU; a program that survives that gets SIGKILL at the
        // hard limit one second later. The parent therefore treats both signals as running out of
        // processor time.
        const rlimit cpu = { k_run_cpu_limit_s, k_run_cpu_limit_s + 1 };
        if (setrlimit(RLIMIT_CPU, &cpu) != 0) _exit(123);
        alarm(k_run_wall_limit_s);  // the pending alarm survives the exec and ends a run that hangs
        // execve returns only when it fails, so reaching the next line means the program could not
        // be started.
        execve(argv[0], argv.data(), envp.data());
        _exit(122);
    }
    run_result r;
    int status = 0;
    // The parent has no timeout of its own; the limits set in the child are what bring this wait
    // to an end.
    waitpid(pid, &status, 0);
    r.rc  = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Only the signals of the two limits get a message of their own. A death by another signal,
    // such as a segmentation fault, shows up as rc -1 and usually as missing output.
    EXPECT_FALSE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL))
        << "still working after " << k_run_cpu_limit_s << " s of processor time";
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        << "still running after " << k_run_wall_limit_s << " s";
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    // The only line feed must be the last byte: "{}\n" passes, while "{}" and "{}\n\n" both fail.
    // For the latter, find gives 2 but the last index is 3.
    EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n' && r.out.find('\n') == r.out.size() - 1)
        << "not one line: " << r.out;
    // With exceptions turned off, bad input gives a discarded value instead of throwing. The
    // checks here are EXPECT and not ASSERT because the ASSERT macros return without a value,
    // which a function returning run_result cannot do.
    r.value = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(r.value.is_discarded()) << "not JSON: " << r.out;
    return r;
}

// A calendar folder in a temporary directory, with the environment that points the program at it.
struct calendar_folder {
    // tmp has to be declared before dir, since members are initialised in declaration order and
    // dir is built from tmp.path.
    temp_dir tmp;
    // Only a path at first. Nothing exists there until make or write is called, and the tests use
    // a fresh object as the case of a user without a calendar folder.
    fs::path dir = tmp.path / "calendars";

    // Creating a directory that already exists is not an error, so write can call this for every
    // file.
    void make() { fs::create_directory(dir); }
    void write(const std::string & name, const std::string & text) {
        make();
        // The temporary stream is closed at the end of this statement, so the text has reached the
        // file before a run can start. Inserting a std::string writes its full length, embedded
        // NUL bytes included.
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    run_result run(const std::vector<std::string> & args, uid_t as_user = 0) {
        // The leading :: is needed because the member run hides the free function of the same
        // name.
        return ::run(args, { { "BRANNIC_DATEWELL_CALENDARS", dir.string() } }, tmp.path, as_user);
    }
    // Sets the zone the program sees as local, which decides where floating times and whole days
    // fall.
    run_result run_in_zone(const std::vector<std::string> & args, const std::string & tz) {
        return ::run(args, { { "BRANNIC_DATEWELL_CALENDARS", dir.string() }, { "TZ", tz } }, tmp.path);
    }
};

// Builds the object expected with exit code 2; "denied" gives {"error": "Calendar access is not
// allowed (denied)"}.
json access_error(const char * status) {
    return { { "error", std::string("Calendar access is not allowed (") + status + ")" } };
}

// Wraps the text in a minimal calendar. header and body must bring their own line endings, and
// leaving both empty gives a valid calendar without events.
std::string ics(const std::string & header, const std::string & body) {
    std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + header + body + "END:VCALENDAR\r\n";
    return s;
}

// Adds no properties of its own, so a test can leave out UID or DTEND, or put RRULE before
// DTSTART, and the program sees exactly that.
std::string vevent(const std::string & lines) {
    return "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n";
}

// Not a zone the library knows by name: only the file's own definition can place these times.
const char * k_eastern =
    "BEGIN:VTIMEZONE\r\nTZID:Test/Eastern\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nDTSTART:20070311T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nTZNAME:EDT\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nDTSTART:20071104T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nTZNAME:EST\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// 2024-03-01T00:00Z and 2024-03-31T00:00Z
const std::string k_march_from = "1709251200000";
// Midnight at the start of 31 March, 30 days after k_march_from, so the range stops short of the
// month's last day.
const std::string k_march_to   = "1711843200000";

}  // namespace

TEST(calendar_reader_access, status_follows_the_folder) {
    enum setup { NO_FOLDER, FOLDER, NOT_A_FOLDER };
    struct access_case { setup s; std::vector<std::string> args; json expected; int rc; const char * why; };
    // The exit codes follow one rule: status succeeds with 0 even when its answer is bad news,
    // while a command that needs the calendars exits with 2 when access is missing.
    const access_case cases[] = {
        { NO_FOLDER,    { "status" },    { { "status", "notDetermined" } }, 0, "no folder yet" },
        { NO_FOLDER,    { "calendars" }, access_error("notDetermined"),     2, "listing needs access" },
        { NO_FOLDER,    { "events", "0", "1" }, access_error("notDetermined"), 2, "events need access" },
        { FOLDER,       { "status" },    { { "status", "granted" } },       0, "readable folder" },
        { FOLDER,       { "calendars" }, { { "calendars", json::array() } }, 0, "empty folder" },
        { NOT_A_FOLDER, { "status" },    { { "status", "denied" } },        0, "a file where the folder belongs" },
        { NOT_A_FOLDER, { "calendars" }, access_error("denied"),            2, "a file cannot be listed" },
    };
    for (const access_case & c : cases) {
        // Attaches the case's description to every failure reported within this iteration,
        // including those raised inside run.
        SCOPED_TRACE(c.why);
        calendar_folder f;
        if (c.s == FOLDER) f.make();
        // An ordinary file now occupies the path where the folder should be, which must read as
        // denied and not as notDetermined.
        if (c.s == NOT_A_FOLDER) std::ofstream(f.dir) << "x";
        const run_result r = f.run(c.args);
        EXPECT_EQ(r.value, c.expected);
        EXPECT_EQ(r.rc, c.rc);
        // The bare command line is compared on raw output and exit code with the status run on the
        // same folder, so it is checked in the missing, present and blocked states alike.
        if (c.args == std::vector<std::string>{ "status" }) {
            const run_result bare = f.run({});
            EXPECT_EQ(bare.out, r.out) << "no arguments must behave like status";
            EXPECT_EQ(bare.rc, r.rc);
        }
    }
}

TEST(calendar_reader_access, unreadable_folder_is_denied) {
    calendar_folder f;
    f.write("a.ics", ics("", ""));
    // This has to follow the write, as a folder without permissions would not accept the file.
    fs::permissions(f.dir, fs::perms::none);
    // the superuser reads any folder, so the program then runs as an unprivileged user
    const uid_t as_user = geteuid() == 0 ? 65534 : 0;
    const run_result status = f.run({ "status" }, as_user);
    // 121 is the code run's child uses when it cannot change user; stopping here keeps a limit of
    // the test machine from looking like a wrong answer by the program.
    ASSERT_NE(status.rc, 121) << "cannot switch to an unprivileged user";
    EXPECT_EQ(status.value, json({ { "status", "denied" } }));
    EXPECT_EQ(status.rc, 0);
    const run_result list = f.run({ "calendars" }, as_user);
    EXPECT_EQ(list.value, access_error("denied"));
    EXPECT_EQ(list.rc, 2);
}

TEST(calendar_reader_access, request_creates_the_folder) {
    struct request_case { const char * var; const char * value; const char * folder; const char * why; };
    // Each row sets a single variable, and run hands over nothing else but TZ, so the tester's own
    // HOME cannot influence which folder is chosen.
    const request_case cases[] = {
        { "BRANNIC_DATEWELL_CALENDARS", "a/b/cals", "a/b/cals", "explicit folder with missing parents" },
        { "XDG_DATA_HOME", "data", "data/brannic-datewell/calendars", "data home" },
        { "HOME", "home", "home/.local/share/brannic-datewell/calendars", "home folder" },
    };
    for (const request_case & c : cases) {
        SCOPED_TRACE(c.why);
        temp_dir tmp;
        const std::map<std::string, std::string> env = { { c.var, (tmp.path / c.value).string() } };
        const fs::path folder = tmp.path / c.folder;
        EXPECT_EQ(run({ "status" }, env, tmp.path).value, json({ { "status", "notDetermined" } }));
        const run_result r = run({ "request" }, env, tmp.path);
        EXPECT_EQ(r.value, json({ { "status", "granted" } }));
        EXPECT_EQ(r.rc, 0);
        ASSERT_TRUE(fs::is_directory(folder));
        // The new folder must be open to its owner alone, mode 0700. The mask drops the special
        // bits, such as a set-group-ID bit that some systems pass down from the parent directory.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(run({ "status" }, env, tmp.path).value, json({ { "status", "granted" } }));
        EXPECT_EQ(run({ "request" }, env, tmp.path).value, json({ { "status", "granted" } })) << "asking again";
    }
}

TEST(calendar_reader_calendars, lists_each_file_and_skips_broken_ones) {
    calendar_folder f;
    f.write("work.ics", ics("X-WR-CALNAME:Work\\, shared\r\nX-WR-RELCALID:3F2A-work\r\n", ""));
    f.write("home.ics", ics("", vevent("UID:x\r\nDTSTART:20240301T100000Z\r\n")));
    f.write("broken.ics", "this is not a calendar\n");
    // A valid calendar under the wrong extension: it must be neither listed nor warned about.
    f.write("notes.txt", ics("", ""));
    const run_result r = f.run({ "calendars" });
    // Without the X-WR properties, id and title both fall back to the file name without its
    // extension. Array comparison respects order, so home has to come first even though the
    // identifier 3F2A-work would sort before it.
    const json expected = { { "calendars", {
        { { "id", "home" }, { "title", "home" }, { "source", "Local" }, { "type", "local" }, { "writable", true } },
        { { "id", "3F2A-work" }, { "title", "Work, shared" }, { "source", "Local" }, { "type", "local" },
          { "writable", true } },
    } } };
    EXPECT_EQ(r.value, expected);
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.err.find("broken.ics"), std::string::npos) << r.err;
    // One line feed means one warning: broken.ics is reported once, and notes.txt is passed over
    // in silence.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(calendar_reader_events, edge_cases) {
    calendar_folder f;
    // Seven events go in and six should come out, as the April one starts after the range. The
    // file's own zone matters for the lunch: clocks went forward that morning, so 12:00 is at
    // -0400, or 16:00Z, which is 1710086400000.
    f.write("home.ics", ics("", std::string(k_eastern) +
        vevent("UID:no-end\r\nDTSTART:20240301T100000Z\r\nSUMMARY:No end\r\n") +
        vevent("UID:empty-title\r\nDTSTART:20240301T120000Z\r\nDTEND:20240301T130000Z\r\nSUMMARY:\r\n"
               "STATUS:TENTATIVE\r\n") +
        vevent("DTSTART;VALUE=DATE:20240302\r\nDTEND;VALUE=DATE:20240303\r\n") +
        vevent("UID:cancelled\r\nDTSTART:20240304T080000Z\r\nDURATION:PT30M\r\nSUMMARY:Call\r\n"
               "LOCATION:Room 1\\, east\r\nDESCRIPTION:line one\\nline two\r\nSTATUS:CANCELLED\r\n") +
        vevent("UID:bad-text\r\nDTSTART:20240305T080000Z\r\nSUMMARY:caf\xe9 \xff\r\nSTATUS:CONFIRMED\r\n") +
        vevent("UID:zoned\r\nDTSTART;TZID=Test/Eastern:20240310T120000\r\n"
               "DTEND;TZID=Test/Eastern:20240310T130000\r\nSUMMARY:Lunch in New York\r\n") +
        vevent("UID:outside\r\nDTSTART:20240401T100000Z\r\nSUMMARY:April\r\n")));
    const run_result r = f.run({ "events", k_march_from, k_march_to });
    ASSERT_EQ(r.rc, 0) << r.out;
    ASSERT_TRUE(r.value.contains("events"));
    // A mutable copy, because the random identifier has to be taken out before the whole array can
    // be compared.
    json events = r.value["events"];
    ASSERT_EQ(events.size(), 6u) << r.out;

    // the event without any identifier gets a random one in the usual form, then calendar and start
    const std::string random_id = events[2]["id"];
    // The pattern fixes the 4 and the 8, 9, A or B that mark a random version 4 UUID. The part
    // after it is predictable: the calendar's id, then the start in milliseconds, here midnight
    // UTC on 2 March.
    EXPECT_TRUE(std::regex_match(random_id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                                       "[0-9A-F]{12}@home#1709337600000")))
        << random_id;
    events[2].erase("id");

    // Builds an expected event whose identifier is UID, calendar and start joined together. A null
    // id leaves the key out, matching the event whose random identifier was erased.
    auto ev = [](const char * id, const char * title, int64_t start, int64_t end, bool all_day,
                 const char * location, const char * notes, const char * status) {
        json e = { { "calendar", "home" }, { "source", "Local" }, { "type", "local" }, { "title", title },
                   { "start", start }, { "end", end }, { "allDay", all_day }, { "location", location },
                   { "notes", notes }, { "status", status } };
        if (id) e["id"] = std::string(id) + "@home#" + std::to_string(start);
        return e;
    };
    // An event without an end gets its start as end, TENTATIVE is reported as confirmed, and each
    // byte that is not valid UTF-8 turns into the replacement character, ef bf bd.
    const json expected = {
        ev("no-end", "No end", 1709287200000, 1709287200000, false, "", "", "confirmed"),
        ev("empty-title", "", 1709294400000, 1709298000000, false, "", "", "confirmed"),
        ev(nullptr, "(no title)", 1709337600000, 1709424000000, true, "", "", "confirmed"),
        ev("cancelled", "Call", 1709539200000, 1709541000000, false, "Room 1, east", "line one\nline two",
           "cancelled"),
        ev("bad-text", "caf\xef\xbf\xbd \xef\xbf\xbd", 1709625600000, 1709625600000, false, "", "", "confirmed"),
        ev("zoned", "Lunch in New York", 1710086400000, 1710090000000, false, "", "", "confirmed"),
    };
    EXPECT_EQ(events, expected);

    const run_result again = f.run({ "events", k_march_from, k_march_to });
    EXPECT_NE(again.value["events"][2]["id"], random_id) << "a new random identifier on every run";
}

TEST(calendar_reader_events, recurrences_expand_inside_the_range) {
    struct recur_case { std::string lines; std::string from, to; std::vector<int64_t> starts; const char * why; };
    // The first case shows why expansion must work in local time: 9:00 is 14:00Z on 4 March but
    // 13:00Z on 11 March, so the first two starts lie 167 hours apart, not 168. In the third,
    // UNTIL equals the start on 11 March and that occurrence still counts.
    const recur_case cases[] = {
        { "DTSTART;TZID=Test/Eastern:20200106T090000\r\nDTEND;TZID=Test/Eastern:20200106T100000\r\n"
          "RRULE:FREQ=WEEKLY;BYDAY=MO\r\n",
          "1709510400000", "1710892800000", { 1709560800000, 1710162000000, 1710766800000 },
          "weekly since 2020, three Mondays in range, 9:00 local across the clock change" },
        { "DTSTART:20240226T140000Z\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n",
          "1708905600000", "1711843200000", { 1708956000000, 1709560800000 }, "count ends the series" },
        { "DTSTART:20240226T140000Z\r\nRRULE:FREQ=WEEKLY;UNTIL=20240311T140000Z\r\n"
          "EXDATE:20240304T140000Z\r\n",
          "1708905600000", "1711843200000", { 1708956000000, 1710165600000 }, "until, and one date excluded" },
        { "DTSTART:19900101T060000Z\r\nDTEND:19900101T070000Z\r\nRRULE:FREQ=DAILY\r\n",
          "1709251200000", "1709424000000", { 1709272800000, 1709359200000 }, "daily since 1990, two days in range" },
        { "DTSTART:20240226T140000Z\r\nRDATE:20240301T090000Z\r\n",
          "1708905600000", "1711843200000", { 1708956000000, 1709283600000 }, "an extra date" },
    };
    for (const recur_case & c : cases) {
        SCOPED_TRACE(c.why);
        calendar_folder f;
        f.write("r.ics", ics("", std::string(k_eastern) + vevent("UID:series\r\nSUMMARY:Series\r\n" + c.lines)));
        const run_result r = f.run({ "events", c.from, c.to });
        ASSERT_EQ(r.rc, 0) << r.out;
        std::vector<int64_t> starts;
        std::set<std::string> ids;
        for (const json & e : r.value["events"]) {
            starts.push_back(e["start"]);
            ids.insert(e["id"].get<std::string>());
            // Occurrences share one UID, so the start is what tells them apart; the first of the
            // count case is series@r#1708956000000.
            EXPECT_EQ(e["id"], "series@r#" + std::to_string(e["start"].get<int64_t>()));
        }
        EXPECT_EQ(starts, c.starts) << r.out;
        EXPECT_EQ(ids.size(), starts.size()) << "occurrences need their own identifiers";
    }
}

TEST(calendar_reader_events, moved_occurrence_replaces_its_original) {
    calendar_folder f;
    // The series falls on 26 February, 4 March and 11 March at 14:00Z. RECURRENCE-ID names the
    // middle one, so its slot must vanish and the event on 5 March at 15:00Z appear instead, still
    // three in total.
    f.write("r.ics", ics("", vevent("UID:s\r\nDTSTART:20240226T140000Z\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"
                                    "SUMMARY:Weekly\r\n") +
                             vevent("UID:s\r\nRECURRENCE-ID:20240304T140000Z\r\nDTSTART:20240305T150000Z\r\n"
                                    "SUMMARY:Moved\r\n")));
    const run_result r = f.run({ "events", "1708905600000", "1711843200000" });
    std::vector<std::pair<int64_t, std::string>> got;
    for (const json & e : r.value["events"]) got.emplace_back(e["start"], e["title"]);
    const std::vector<std::pair<int64_t, std::string>> expected = {
        { 1708956000000, "Weekly" }, { 1709650800000, "Moved" }, { 1710165600000, "Weekly" } };
    EXPECT_EQ(got, expected) << r.out;
}

TEST(calendar_reader_commands, usage_and_access_errors) {
    const json usage = { { "error", k_usage } };
    struct command_case { std::vector<std::string> args; bool ok; const char * why; };
    // Bounds are plain decimal numbers, with fraction and exponent allowed. C's strtod would also
    // take "nan", "inf", "0x10" and " 1", so a parser built on it needs checks beyond success.
    // 9.3e18 lies just above the largest signed 64-bit value, about 9.22e18.
    const command_case cases[] = {
        { { "events", k_march_from, k_march_to }, true, "integers" },
        { { "events", "1709251200000.75", "1711843200000.5" }, true, "fractions" },
        { { "events", "1.7092512e12", "1.7118432E+12" }, true, "exponents" },
        { { "events", "0", "abc" }, false, "second bound not a number" },
        { { "events", "5" }, false, "one bound only" },
        { { "events" }, false, "no bounds" },
        { { "events", "nan", "1" }, false, "NaN" },
        { { "events", "0", "inf" }, false, "infinite" },
        { { "events", "-1e300", "0" }, false, "far outside 64-bit milliseconds" },
        { { "events", "0", "9.3e18" }, false, "just past 64-bit milliseconds" },
        { { "events", "", "1" }, false, "empty text" },
        { { "events", " 1", "2" }, false, "leading space" },
        { { "events", "0x10", "0x20" }, false, "hexadecimal" },
        { { "events", "1ms", "2" }, false, "trailing text" },
        { { "bogus" }, false, "unknown command" },
        { { "Status" }, false, "commands are case-sensitive" },
    };
    for (const command_case & c : cases) {
        SCOPED_TRACE(c.why);
        calendar_folder with_access;
        with_access.make();
        const run_result granted = with_access.run(c.args);
        if (c.ok) {
            EXPECT_EQ(granted.value, json({ { "events", json::array() } }));
            EXPECT_EQ(granted.rc, 0);
        } else {
            EXPECT_EQ(granted.value, usage);
            EXPECT_EQ(granted.rc, 1);
        }
        // The same arguments without a folder must give the access error and code 2, even for an
        // unknown command or a malformed bound: access is judged before the arguments.
        calendar_folder without_access;
        const run_result refused = without_access.run(c.args);
        EXPECT_EQ(refused.value, access_error("notDetermined"));
        EXPECT_EQ(refused.rc, 2);
    }
}

TEST(calendar_reader_events, times_and_lengths_follow_the_calendar_standard) {
    struct time_case { std::string lines; std::string tz; int64_t start, end; const char * why; };
    // In the New York gap, 02:30 on 8 March read at the earlier offset of -0500 is 07:30Z, or
    // 1772955000000. In the overlap, 01:30 on 1 November is first shown at -0400, so it is 05:30Z.
    // The last row runs from 12:00Z to 11:00Z the next day, as London has moved to +0100 by then:
    // 82800000 ms, or 23 hours.
    const time_case cases[] = {
        { "DTSTART;VALUE=DATE:20260110\r\n", "UTC", 1768003200000, 1768089600000,
          "a date without an end lasts that day" },
        { "DTSTART;VALUE=DATE:20260110\r\n", "America/New_York", 1768021200000, 1768107600000,
          "the day runs from local midnight to local midnight" },
        { "DTSTART;TZID=America/New_York:20260308T023000\r\n", "UTC", 1772955000000, 1772955000000,
          "a time the clock skips takes the offset before the gap" },
        { "DTSTART;TZID=America/New_York:20261101T013000\r\n", "UTC", 1793511000000, 1793511000000,
          "a time the clock shows twice is its first instant" },
        { "DTSTART;TZID=Europe/London:20260329T013000\r\n", "UTC", 1774747800000, 1774747800000,
          "gap east of New York's zone, from zero offset" },
        { "DTSTART;TZID=Europe/London:20261025T013000\r\n", "UTC", 1792888200000, 1792888200000,
          "overlap: summer time first" },
        { "DTSTART;TZID=Test/Eastern:20260308T023000\r\n", "UTC", 1772955000000, 1772955000000,
          "gap in a zone the file defines" },
        { "DTSTART;TZID=Test/Eastern:20261101T013000\r\n", "UTC", 1793511000000, 1793511000000,
          "overlap in a zone the file defines" },
        { "DTSTART:20260308T023000\r\n", "America/New_York", 1772955000000, 1772955000000,
          "floating time in the gap of the local zone" },
        { "DTSTART:20261101T013000\r\n", "America/New_York", 1793511000000, 1793511000000,
          "floating time in the overlap of the local zone" },
        { "DTSTART;TZID=Europe/London:20260329T003000\r\nDURATION:PT2H\r\n", "UTC", 1774744200000, 1774751400000,
          "hours are exact time across the change" },
        { "DTSTART;TZID=Europe/London:20260328T120000\r\nDURATION:P1D\r\n", "UTC", 1774699200000, 1774782000000,
          "a day is nominal: same wall time the next day, 23 hours later" },
    };
    for (const time_case & c : cases) {
        SCOPED_TRACE(c.why);
        calendar_folder f;
        // The zone definition goes into every file, though only the Test/Eastern rows refer to it.
        f.write("t.ics", ics("", std::string(k_eastern) + vevent("UID:t\r\n" + c.lines)));
        // 2026-01-01T00:00Z to 2027-01-01T00:00Z
        const run_result r = f.run_in_zone({ "events", "1767225600000", "1798761600000" }, c.tz);
        ASSERT_EQ(r.rc, 0) << r.out;
        // Must be an ASSERT, since the lines below index the first element.
        ASSERT_EQ(r.value["events"].size(), 1u) << r.out;
        EXPECT_EQ(r.value["events"][0]["start"], c.start);
        EXPECT_EQ(r.value["events"][0]["end"], c.end);
    }

    // The event began twelve hours before this range opens, so it is found only if events are
    // chosen by overlap and not by their start.
    calendar_folder f;
    f.write("t.ics", ics("", vevent("UID:d\r\nDTSTART;VALUE=DATE:20260110\r\n")));
    // 2026-01-10T12:00Z to 13:00Z
    EXPECT_EQ(f.run({ "events", "1768046400000", "1768050000000" }).value["events"].size(), 1u)
        << "an hour of the day finds the all-day event";
}

namespace {

// Joins line(0) to line(n - 1), giving large bodies whose parts can differ by index.
std::string many(size_t n, const std::function<std::string(size_t)> & line) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += line(i);
    return s;
}

}  // namespace

TEST(calendar_reader_hostile, small_files_cannot_stall_or_flood_the_reader) {
    const std::string k_cap_note = "printed the first 50000 events";
    // 2024-01-01 to 2027-01-01, and the 100 years before 2026
    const std::string three_years_from = "1704067200000", three_years_to = "1798761600000";
    // The lower bound is negative because 1926 lies before the Unix epoch; the program has to
    // accept a minus sign and times before 1970.
    const std::string century_from = "-1388534400000", century_to = "1767225600000";
    struct hostile_case {
        std::string body;
        std::string from, to;
        size_t      events;
        std::string note;  // part of standard error, empty for none
        const char * why;
    };
    // The counts follow from the ranges. Three years hold 366 + 365 + 365 = 1096 days, and
    // excluding the first 1000 leaves 96. Fifty events each second for one minute make 3000, so
    // the range's end is not included. 30 February never comes, so those rules leave only the
    // start itself.
    const hostile_case cases[] = {
        { vevent("UID:u\r\nDTSTART:19260101T000000Z\r\nRRULE:FREQ=SECONDLY\r\n"), century_from, century_to, 50000,
          k_cap_note, "identifier before the rule, at the cap: the rule is read once" },
        { vevent("RRULE:FREQ=SECONDLY\r\nDTSTART:19260101T000000Z\r\nUID:u\r\n"), century_from, century_to, 50000,
          k_cap_note, "rule before the identifier: the output stops at the cap" },
        { many(3, [](size_t i) { return vevent("UID:u" + std::to_string(i) +
                                               "\r\nDTSTART:19260101T000000Z\r\nRRULE:FREQ=MINUTELY\r\n"); }),
          century_from, century_to, 50000, k_cap_note, "the cap holds over several events" },
        { vevent("UID:u\r\nDTSTART:19260101T000000Z\r\nRRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30\r\n"),
          century_from, century_to, 1, "", "a secondly rule that never matches: only the start" },
        { vevent("UID:u\r\nDTSTART:19260101T000000Z\r\nRRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30;COUNT=5\r\n"),
          century_from, century_to, 1, "", "never matching with a count, which rules out skipping to the range" },
        { vevent("UID:u\r\nDTSTART:19260101T000000Z\r\nRRULE:FREQ=SECONDLY;BYHOUR=9;BYMINUTE=30;BYSECOND=0\r\n"),
          three_years_from, three_years_to, 1096, "", "secondly rule limited to one second a day" },
        { vevent("UID:u\r\nDTSTART:20240101T000000Z\r\nRRULE:FREQ=HOURLY;INTERVAL=12;BYMINUTE=0,30;COUNT=6\r\n"),
          three_years_from, three_years_to, 6, "", "hourly rule whose minutes expand each period, with a count" },
        { "BEGIN:VTIMEZONE\r\nTZID:Fast/Zone\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
          "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=SECONDLY\r\nEND:STANDARD\r\n"
          "BEGIN:DAYLIGHT\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
          "RRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n" +
              vevent("UID:z\r\nDTSTART;TZID=Fast/Zone:20250101T090000\r\n"),
          three_years_from, three_years_to, 1, "repeats more often than daily",
          "a time zone whose observances repeat every second" },
        { vevent("UID:x\r\nDTSTART:20240101T090000Z\r\nRRULE:FREQ=DAILY\r\n" +
                 many(1000, [](size_t i) {
                     // 19723 is the number of days from 1970-01-01 to 2024-01-01. The last index,
                     // 999, gives 26 September 2026, so the daily series survives from the 27th to
                     // the end of that year. A date without a time must exclude that day's 09:00
                     // occurrence.
                     const int64_t day = 19723 + int64_t(i);  // 2024-01-01 onwards
                     const time_t t = time_t(day * 86400);
                     char buf[32];
                     std::strftime(buf, sizeof buf, "%Y%m%d", std::gmtime(&t));
                     return std::string("EXDATE;VALUE=DATE:") + buf + "\r\n";
                 })),
          three_years_from, three_years_to, 96, "", "a thousand excluded dates on a daily series" },
        { vevent("UID:l\r\nDTSTART:20250101T090000Z\r\nDESCRIPTION:" + std::string(16 << 20, 'x') + "\r\n") +
              vevent("UID:m\r\nDTSTART:20250102T090000Z\r\n"),
          three_years_from, three_years_to, 2, "", "a 16 MiB line" },
        { many(50, [](size_t i) { return vevent("UID:s" + std::to_string(i) +
                                                "\r\nDTSTART:20000101T000000Z\r\nRRULE:FREQ=SECONDLY\r\n"); }),
          "1767225600000", "1767225660000", 3000, "", "fifty secondly events over one minute" },
        { vevent("UID:c\r\nDTSTART:20250101T090000Z\r\nRRULE:FREQ=DAILY;COUNT=2147483648\r\n"),
          "1767225600000", "1767484800000", 3, "", "a count past 32 bits still repeats" },
        { vevent("UID:n\r\nDTSTART:20250101T090000Z\r\nSUMMARY:bad" + std::string(1, '\0') + "title\r\n") +
              vevent("UID:o\r\nDTSTART:20250102T090000Z\r\nSUMMARY:fine\r\n"),
          three_years_from, three_years_to, 2, "holding a NUL byte", "a NUL byte costs its line, not the file" },
    };
    for (const hostile_case & c : cases) {
        SCOPED_TRACE(c.why);
        calendar_folder f;
        f.write("h.ics", ics("", c.body));
        const run_result r = f.run({ "events", c.from, c.to });
        // Recorded with ADD_FAILURE and continue because an ASSERT would leave the test and skip
        // the remaining cases. The error text is cut to 400 characters to keep a flood out of the
        // log.
        if (r.rc != 0 || !r.value.contains("events")) {
            ADD_FAILURE() << "exit " << r.rc << ": " << r.err.substr(0, 400);
            continue;
        }
        EXPECT_EQ(r.value["events"].size(), c.events) << r.err.substr(0, 400);
        if (c.note.empty()) {
            // A row without a note demands complete silence, so an unexpected warning fails it
            // even when the event count is right.
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        }
        // the cap keeps the earliest events
        if (c.events == 50000) {
            // The rows with 50000 events start their series in 1926 at exactly c.from, so the
            // first event kept must carry that very start.
            EXPECT_EQ(r.value["events"][0]["start"], std::stoll(c.from));
        }
    }
}
