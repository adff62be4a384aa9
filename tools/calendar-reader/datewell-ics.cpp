#include "datewell-ics.h"

extern "C" {
#include <libical/ical.h>
}

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

// A rule that takes more steps than this before the range ends is cut off with a note on standard
// error rather than stalling the program.
static constexpr long k_max_recurrence_steps = 2000000;

// The most events one query returns (the earliest ones), with a note on standard error when more fall
// in the range: a few bytes of rule can otherwise fill any range with occurrences.
static constexpr size_t k_max_events = 50000;

struct datewell_ics_store::parsed_file {
    icalcomponent * root = nullptr;
    std::vector<icalcomponent *> vcalendars;

    ~parsed_file() {
        if (root) {
            icalcomponent_free(root);
        }
    }
};

static void note(const std::string & text) {
    std::fprintf(stderr, "brannic-datewell: %s\n", text.c_str());
}

std::string datewell_ics_folder() {
    const char * explicit_dir = std::getenv("BRANNIC_DATEWELL_CALENDARS");
    if (explicit_dir && *explicit_dir) {
        return explicit_dir;
    }
    const char * data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && data_home[0] == '/') {  // relative values are ignored, as for every XDG variable
        return std::string(data_home) + "/brannic-datewell/calendars";
    }
    std::string home;
    if (const char * h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd * pw = getpwuid(getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    if (home.empty()) {
        return "";
    }
    return home + "/.local/share/brannic-datewell/calendars";
}

datewell_ics_store::datewell_ics_store(std::string folder_) : folder(std::move(folder_)) {
    // malformed input must come back as an error value, never abort the program
    icalerror_set_errors_are_fatal(0);
}

datewell_ics_store::~datewell_ics_store() = default;

datewell_auth datewell_ics_store::authorization_status() {
    if (folder.empty()) {
        return datewell_auth::NOT_DETERMINED;
    }
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? datewell_auth::NOT_DETERMINED : datewell_auth::DENIED;
    }
    if (!S_ISDIR(st.st_mode) || access(folder.c_str(), R_OK | X_OK) != 0) {
        return datewell_auth::DENIED;
    }
    // a folder whose permission bits allow reading can still refuse it (as for a user without rights)
    DIR * d = opendir(folder.c_str());
    if (!d) {
        return datewell_auth::DENIED;
    }
    closedir(d);
    return datewell_auth::FULL_ACCESS;
}

void datewell_ics_store::request_access(std::function<void()> done) {
    if (!folder.empty()) {
        for (size_t pos = 1; pos <= folder.size(); ++pos) {
            if (pos == folder.size() || folder[pos] == '/') {
                const std::string part = folder.substr(0, pos);
                if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                    note("cannot create " + part + ": " + std::strerror(errno));
                    break;
                }
            }
        }
    }
    done();
}

// Unescapes the TEXT escapes of a property value the library hands back raw (extension properties).
static std::string unescape_text(const char * s) {
    std::string r;
    for (; s && *s; ++s) {
        if (*s == '\\' && s[1]) {
            ++s;
            r += (*s == 'n' || *s == 'N') ? '\n' : *s;
        } else {
            r += *s;
        }
    }
    return r;
}

static std::optional<std::string> x_property(icalcomponent * vcal, const char * name) {
    for (icalproperty * p = icalcomponent_get_first_property(vcal, ICAL_X_PROPERTY); p;
         p = icalcomponent_get_next_property(vcal, ICAL_X_PROPERTY)) {
        const char * n = icalproperty_get_x_name(p);
        if (n && strcasecmp(n, name) == 0) {
            return unescape_text(icalproperty_get_x(p));
        }
    }
    return std::nullopt;
}

static bool read_file(const std::string & path, std::string & text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        return false;
    }
    text = ss.str();
    return true;
}

// Every property of one kind, gathered before any is used: the library keeps one property iterator per
// component, which any other lookup on that component resets.
static std::vector<icalproperty *> properties_of(icalcomponent * c, icalproperty_kind kind) {
    std::vector<icalproperty *> r;
    for (icalproperty * p = icalcomponent_get_first_property(c, kind); p; p = icalcomponent_get_next_property(c, kind)) {
        r.push_back(p);
    }
    return r;
}

static std::vector<icalcomponent *> components_of(icalcomponent * c, icalcomponent_kind kind) {
    std::vector<icalcomponent *> r;
    for (icalcomponent * s = icalcomponent_get_first_component(c, kind); s;
         s = icalcomponent_get_next_component(c, kind)) {
        r.push_back(s);
    }
    return r;
}

namespace {

// Hands the parser one physical line at a time, as fgets would; finding the line end only inside the
// piece asked for keeps a very long line linear to read.
struct line_source {
    const std::string & text;
    size_t              pos = 0;
};

char * next_line_piece(char * s, size_t size, void * d) {
    line_source & src = *static_cast<line_source *>(d);
    if (src.pos >= src.text.size() || size < 2) {
        return nullptr;
    }
    const size_t avail = std::min(size - 1, src.text.size() - src.pos);
    const char * from  = src.text.data() + src.pos;
    const void * nl    = std::memchr(from, '\n', avail);
    const size_t n     = nl ? size_t(static_cast<const char *>(nl) - from) + 1 : avail;
    std::memcpy(s, from, n);
    s[n] = '\0';
    src.pos += n;
    return s;
}

}  // namespace

// A recurrence rule's COUNT past the int range makes the library drop the whole rule; no range can
// reach so many occurrences, so it is held at the largest int instead.
static void hold_count(std::string & line) {
    if (line.size() < 6 || strncasecmp(line.c_str(), "RRULE", 5) != 0 || (line[5] != ':' && line[5] != ';')) {
        return;
    }
    for (size_t i = line.find(':'); i != std::string::npos && i < line.size(); i = line.find(';', i + 1)) {
        if (strncasecmp(line.c_str() + i + 1, "COUNT=", 6) != 0) {
            continue;
        }
        const size_t digits = i + 7;
        size_t       end    = digits;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') {
            ++end;
        }
        const std::string value = line.substr(digits, end - digits);
        const size_t      first = value.find_first_not_of('0');
        const std::string sig   = first == std::string::npos ? "" : value.substr(first);
        if (sig.size() > 10 || (sig.size() == 10 && sig > "2147483647")) {
            line.replace(digits, end - digits, "2147483647");
        }
        return;
    }
}

// The text as the parser is given it. Content lines (a line with its folded continuations) that hold a
// NUL byte are left out, as the parser reads C strings and one such byte would cut the file short
// there; returns how many were.
static size_t prepare_text(std::string & text) {
    std::string kept;
    kept.reserve(text.size());
    size_t dropped = 0;
    size_t pos     = 0;
    while (pos < text.size()) {
        size_t end = pos;
        do {  // one content line: a physical line and every following line that starts with a blank
            const void * nl = std::memchr(text.data() + end, '\n', text.size() - end);
            end = nl ? size_t(static_cast<const char *>(nl) - text.data()) + 1 : text.size();
        } while (end < text.size() && (text[end] == ' ' || text[end] == '\t'));
        if (std::memchr(text.data() + pos, '\0', end - pos)) {
            ++dropped;
        } else if ((text[pos] == 'R' || text[pos] == 'r') && end - pos < 4096) {
            std::string line = text.substr(pos, end - pos);
            hold_count(line);
            kept += line;
        } else {
            kept.append(text, pos, end - pos);
        }
        pos = end;
    }
    text = std::move(kept);
    return dropped;
}

// Observances repeating more often than daily would make the library expand the zone's changes one
// step at a time for decades; they are left out of the zone.
static void drop_fast_observances(icalcomponent * vcal, const std::string & path) {
    for (icalcomponent * tz : components_of(vcal, ICAL_VTIMEZONE_COMPONENT)) {
        for (icalcomponent * obs : components_of(tz, ICAL_ANY_COMPONENT)) {
            const icalcomponent_kind k = icalcomponent_isa(obs);
            if (k != ICAL_XSTANDARD_COMPONENT && k != ICAL_XDAYLIGHT_COMPONENT) {
                continue;
            }
            bool too_fast = false;
            for (icalproperty * rp : properties_of(obs, ICAL_RRULE_PROPERTY)) {
                const icalrecurrencetype rule = icalproperty_get_rrule(rp);
                too_fast = too_fast || (rule.freq != ICAL_NO_RECURRENCE && rule.freq < ICAL_DAILY_RECURRENCE);
            }
            if (too_fast) {
                icalproperty * id = icalcomponent_get_first_property(tz, ICAL_TZID_PROPERTY);
                const char *   tzid = id ? icalproperty_get_tzid(id) : nullptr;
                note("left out an observance of time zone '" + std::string(tzid ? tzid : "") + "' in " + path +
                     ": it repeats more often than daily");
                icalcomponent_remove_component(tz, obs);
                icalcomponent_free(obs);
            }
        }
    }
}

void datewell_ics_store::load() {
    if (loaded) {
        return;
    }
    loaded = true;
    DIR * d = opendir(folder.c_str());
    if (!d) {
        note("cannot read " + folder + ": " + std::strerror(errno));
        return;
    }
    std::vector<std::string> names;
    while (const dirent * e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ics") == 0) {
            names.push_back(name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());

    for (const std::string & name : names) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        std::string text;
        if (!read_file(path, text)) {
            note("skipped " + path + ": " + std::strerror(errno));
            continue;
        }
        if (const size_t dropped = prepare_text(text)) {
            note("skipped " + std::to_string(dropped) + " line(s) of " + path + " holding a NUL byte");
        }
        auto f = std::make_unique<parsed_file>();
        {
            line_source src{ text };
            icalparser * parser = icalparser_new();
            icalparser_set_gen_data(parser, &src);
            f->root = icalparser_parse(parser, next_line_piece);
            icalparser_free(parser);
        }
        if (f->root && icalcomponent_isa(f->root) == ICAL_VCALENDAR_COMPONENT) {
            f->vcalendars.push_back(f->root);
        } else if (f->root) {
            f->vcalendars = components_of(f->root, ICAL_VCALENDAR_COMPONENT);
        }
        if (f->vcalendars.empty()) {
            note("skipped " + path + ": not an iCalendar file");
            continue;
        }
        for (icalcomponent * vcal : f->vcalendars) {
            drop_fast_observances(vcal, path);
        }
        const std::string stem = name.substr(0, name.size() - 4);
        datewell_calendar c;
        c.id       = x_property(f->vcalendars[0], "X-WR-RELCALID").value_or(stem);
        c.title    = x_property(f->vcalendars[0], "X-WR-CALNAME").value_or(stem);
        c.source   = "Local";
        c.type     = datewell_calendar_type::LOCAL;
        c.writable = access(path.c_str(), W_OK) == 0;
        calendar_list.push_back(std::move(c));
        files.push_back(std::move(f));
    }
}

const std::vector<datewell_calendar> & datewell_ics_store::calendars() {
    load();
    return calendar_list;
}

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int & y, int & m, int & d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp  = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yoe + era * 400 + (m <= 2));
}

int64_t floor_div(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// A wall-clock reading as seconds on a clock without zone changes: days since 1970 times 86400 plus the
// time of day. Wall-time arithmetic (nominal days, recurrence steps) is plain addition on it.
int64_t wall_seconds(const icaltimetype & t) {
    const int64_t day = days_from_civil(t.year, t.month, t.day);
    return day * 86400 + (t.is_date ? 0 : int64_t(t.hour) * 3600 + t.minute * 60 + t.second);
}

icaltimetype wall_time(int64_t w, bool is_date) {
    icaltimetype t = icaltime_null_time();
    const int64_t day = floor_div(w, 86400);
    const int64_t sec = w - day * 86400;
    civil_from_days(day, t.year, t.month, t.day);
    t.is_date = is_date ? 1 : 0;
    if (!is_date) {
        t.hour   = int(sec / 3600);
        t.minute = int(sec / 60 % 60);
        t.second = int(sec % 60);
    }
    return t;
}

// UTC offset in seconds in effect at an instant; a null zone is the system's local zone.
int64_t offset_at(const icaltimezone * zone, int64_t s) {
    if (zone) {
        icaltimetype u = icaltime_from_timet_with_zone(time_t(s), 0, icaltimezone_get_utc_timezone());
        int is_daylight = 0;
        return icaltimezone_get_utc_offset_of_utc_time(const_cast<icaltimezone *>(zone), &u, &is_daylight);
    }
    const time_t tt = time_t(s);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm.tm_gmtoff;
}

// The instant of a wall reading in a zone. A reading the clock skips (a daylight-saving gap) is taken
// with the offset in effect before the gap; one the clock shows twice is its first instant.
int64_t instant_of(const icaltimezone * zone, int64_t w) {
    const int64_t early = offset_at(zone, w - 86400);
    const int64_t late  = offset_at(zone, w + 86400);
    const int64_t te    = w - early;
    if (early == late) {
        return te;
    }
    const int64_t tl      = w - late;
    const bool    early_ok = offset_at(zone, te) == early;
    const bool    late_ok  = offset_at(zone, tl) == late;
    if (early_ok && late_ok) {
        return std::min(te, tl);
    }
    return late_ok && !early_ok ? tl : te;
}

// A wall-clock time and the zone it is read in; a null zone is floating (read in the local zone).
struct zoned_time {
    icaltimetype         t{};
    const icaltimezone * zone = nullptr;
};

zoned_time property_time(icalcomponent * vcal, icalproperty * p, icaltimetype t) {
    zoned_time r;
    r.t = t;
    if (icaltime_is_utc(t)) {
        r.zone = icaltimezone_get_utc_timezone();
    } else if (!t.is_date) {
        if (icalparameter * tz = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER)) {
            const char * tzid = icalparameter_get_tzid(tz);
            if (tzid) {
                icaltimezone * z = icalcomponent_get_timezone(vcal, tzid);
                if (!z) {
                    z = icaltimezone_get_builtin_timezone(tzid);
                }
                if (!z) {
                    z = icaltimezone_get_builtin_timezone_from_tzid(tzid);
                }
                r.zone = z;
            }
        }
    }
    r.t.zone = nullptr;  // the zone travels beside the wall time so recurrences step in wall time
    return r;
}

// Dates are read in the local zone.
const icaltimezone * reading_zone(const zoned_time & z) {
    return z.t.is_date ? nullptr : z.zone;
}

double seconds_of(const zoned_time & z) {
    return double(instant_of(reading_zone(z), wall_seconds(z.t)));
}

// The wall time of a UTC instant in the zone of `like`.
icaltimetype wall_in_zone(double s, const zoned_time & like) {
    const int64_t i = int64_t(std::floor(s));
    icaltimetype t  = wall_time(i + offset_at(reading_zone(like), i), like.t.is_date);
    t.zone = nullptr;
    return t;
}

std::optional<std::string> text_property(icalcomponent * ev, icalproperty_kind kind) {
    icalproperty * p = icalcomponent_get_first_property(ev, kind);
    if (!p) {
        // the library drops a property written with an empty value and leaves an error note in its
        // place; the property was there, with an empty text
        const std::string dropped = std::string("No value for ") + icalproperty_kind_to_string(kind) + " property";
        for (icalproperty * e : properties_of(ev, ICAL_XLICERROR_PROPERTY)) {
            const char * text = icalproperty_get_xlicerror(e);
            if (text && std::strncmp(text, dropped.c_str(), dropped.size()) == 0) {
                return std::string();
            }
        }
        return std::nullopt;
    }
    const char * v = nullptr;
    if (icalvalue * value = icalproperty_get_value(p)) {
        v = icalvalue_get_text(value);
    }
    return std::string(v ? v : "");
}

// One VEVENT as the store sees it: its start, how its end follows from a start, and its texts.
struct master_event {
    icalcomponent * vcal = nullptr;
    icalcomponent * ev   = nullptr;
    std::string     uid;
    zoned_time      start;
    enum { NO_END, END_TIME, END_DURATION } end_kind = NO_END;
    zoned_time          end;
    icaldurationtype    duration{};

    double end_for(const zoned_time & occurrence, double occurrence_s) const {
        switch (end_kind) {
            case END_TIME: {
                const bool same_zone = end.zone == start.zone && end.t.is_date == start.t.is_date;
                if (same_zone) {
                    // nominal length, so an occurrence across a daylight-saving change keeps its wall times
                    const int64_t w = wall_seconds(occurrence.t) + (wall_seconds(end.t) - wall_seconds(start.t));
                    return double(instant_of(reading_zone(occurrence), w));
                }
                return occurrence_s + (seconds_of(end) - seconds_of(start));
            }
            case END_DURATION: {
                // weeks and days are nominal (same wall time on a later day), hours and less exact time
                const int64_t sign    = duration.is_neg ? -1 : 1;
                const int64_t days    = int64_t(duration.weeks) * 7 + duration.days;
                const int64_t exact_s = int64_t(duration.hours) * 3600 + int64_t(duration.minutes) * 60 +
                                        duration.seconds;
                const double day_end =
                    days == 0 ? occurrence_s
                              : double(instant_of(reading_zone(occurrence),
                                                  wall_seconds(occurrence.t) + sign * days * 86400));
                return day_end + double(sign * exact_s);
            }
            default:
                return occurrence_s;
        }
    }
};

bool overlaps(double start, double end, double from, double to) {
    return start < to && (end > from || start >= from);
}

}  // namespace

static datewell_event make_event(const master_event & m, size_t calendar, double start_s, double end_s) {
    datewell_event e;
    e.calendar = calendar;
    if (!m.uid.empty()) {
        e.external_id = m.uid;
    }
    e.title    = text_property(m.ev, ICAL_SUMMARY_PROPERTY);
    e.location = text_property(m.ev, ICAL_LOCATION_PROPERTY);
    e.notes    = text_property(m.ev, ICAL_DESCRIPTION_PROPERTY);
    e.start_s  = start_s;
    if (m.end_kind != master_event::NO_END) {
        e.end_s = end_s;
    }
    e.all_day = m.start.t.is_date != 0;
    if (icalproperty * st = icalcomponent_get_first_property(m.ev, ICAL_STATUS_PROPERTY)) {
        e.cancelled = icalproperty_get_status(st) == ICAL_STATUS_CANCELLED;
    }
    return e;
}

static std::string uid_of(icalcomponent * ev) {
    icalproperty * p = icalcomponent_get_first_property(ev, ICAL_UID_PROPERTY);
    const char * v = p ? icalproperty_get_uid(p) : nullptr;
    return v ? v : "";
}

static bool read_master(icalcomponent * vcal, icalcomponent * ev, master_event & m) {
    icalproperty * ds = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
    if (!ds) {
        return false;
    }
    const icaltimetype t = icalproperty_get_dtstart(ds);
    if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) {
        return false;
    }
    m.vcal  = vcal;
    m.ev    = ev;
    m.uid   = uid_of(ev);
    m.start = property_time(vcal, ds, t);
    if (icalproperty * de = icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY)) {
        const icaltimetype et = icalproperty_get_dtend(de);
        if (!icaltime_is_null_time(et) && icaltime_is_valid_time(et)) {
            m.end_kind = master_event::END_TIME;
            m.end      = property_time(vcal, de, et);
        }
    } else if (icalproperty * du = icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY)) {
        const icaldurationtype d = icalproperty_get_duration(du);
        if (!icaldurationtype_is_bad_duration(d)) {
            m.end_kind = master_event::END_DURATION;
            m.duration = d;
        }
    }
    if (m.end_kind == master_event::NO_END && m.start.t.is_date) {
        // an event on a date with no end lasts that one day
        m.end_kind = master_event::END_DURATION;
        m.duration = icaldurationtype_null_duration();
        m.duration.days = 1;
    }
    return true;
}

namespace {

// The limits on the work for one event: steps of the rule's own loop and occurrences kept.
struct expansion_limits {
    long   steps       = 0;
    size_t occurrences = 0;
};

std::vector<int> by_list(const short * values, size_t size) {
    std::vector<int> r;
    for (size_t i = 0; i < size && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
        r.push_back(values[i]);
    }
    return r;
}

bool has(const std::vector<int> & list, int v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

int days_in_month(int y, int m) {
    static const int k_days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : k_days[m - 1];
}

// A rule that steps by hours, minutes or seconds, expanded in wall time by this loop (as the iCalendar
// standard has it, every BY part limits, except that BYMINUTE and BYSECOND expand an hour and BYSECOND a
// minute), so that every step is counted and a day, hour or minute the rule cannot match is passed in
// one step. The library's own iterator steps through such a rule one period at a time inside one call.
class sub_daily_rule {
public:
    explicit sub_daily_rule(const icalrecurrencetype & rule) {
        unit = rule.freq == ICAL_HOURLY_RECURRENCE ? 3600 : rule.freq == ICAL_MINUTELY_RECURRENCE ? 60 : 1;
        step = int64_t(std::max<short>(rule.interval, 1)) * unit;
        months = by_list(rule.by_month, ICAL_BY_MONTH_SIZE);
        for (int & mo : months) {
            mo = icalrecurrencetype_month_month(short(mo));
        }
        month_days = by_list(rule.by_month_day, ICAL_BY_MONTHDAY_SIZE);
        year_days  = by_list(rule.by_year_day, ICAL_BY_YEARDAY_SIZE);
        for (int day : by_list(rule.by_day, ICAL_BY_DAY_SIZE)) {
            week_days.push_back(int(icalrecurrencetype_day_day_of_week(short(day))) - 1);  // 0 is Sunday
        }
        hours   = by_list(rule.by_hour, ICAL_BY_HOUR_SIZE);
        minutes = by_list(rule.by_minute, ICAL_BY_MINUTE_SIZE);
        seconds = by_list(rule.by_second, ICAL_BY_SECOND_SIZE);
        set_pos = by_list(rule.by_set_pos, ICAL_BY_SETPOS_SIZE);
        plain = months.empty() && month_days.empty() && year_days.empty() && week_days.empty() && hours.empty() &&
                minutes.empty() && seconds.empty() && set_pos.empty();
    }

    // True when every occurrence is one step: the n-th step is the n-th occurrence.
    bool one_per_step() const { return plain; }
    int64_t step_seconds() const { return step; }

    // The first wall time after `w` whose day, hour and minute the rule can match, or none when `w`'s
    // own can.
    std::optional<int64_t> next_possible(int64_t w) const {
        const int64_t day = floor_div(w, 86400);
        int y, m, d;
        civil_from_days(day, y, m, d);
        if (!months.empty() && !has(months, m)) {
            const int ny = m == 12 ? y + 1 : y;
            const int nm = m == 12 ? 1 : m + 1;
            return days_from_civil(ny, nm, 1) * 86400;
        }
        if (!day_matches(day, y, m, d)) {
            return (day + 1) * 86400;
        }
        const int64_t sec = w - day * 86400;
        if (!hours.empty() && !has(hours, int(sec / 3600))) {
            return day * 86400 + (sec / 3600 + 1) * 3600;
        }
        if (unit == 1 && !minutes.empty() && !has(minutes, int(sec / 60 % 60))) {
            return day * 86400 + (sec / 60 + 1) * 60;
        }
        return std::nullopt;
    }

    // The occurrences of the period that starts at wall time `p`, in order.
    void period(int64_t p, std::vector<int64_t> & out) const {
        out.clear();
        const int64_t day  = floor_div(p, 86400);
        const int64_t sec  = p - day * 86400;
        const int64_t hour = sec / 3600;
        const int     min  = int(sec / 60 % 60);
        const int     s    = int(sec % 60);
        if (unit == 1) {
            if (seconds.empty() || has(seconds, s)) {
                out.push_back(p);
            }
        } else {
            const std::vector<int> own_min = { min };
            const std::vector<int> own_sec = { s };
            const std::vector<int> & mins  = unit == 3600 && !minutes.empty() ? minutes : own_min;
            const std::vector<int> & secs  = !seconds.empty() ? seconds : own_sec;
            for (int mi : mins) {
                if (unit == 60 && !minutes.empty() && !has(minutes, mi)) {
                    continue;
                }
                for (int se : secs) {
                    if (mi >= 0 && mi < 60 && se >= 0 && se < 60) {
                        out.push_back(day * 86400 + hour * 3600 + mi * 60 + se);
                    }
                }
            }
            std::sort(out.begin(), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
        }
        if (!set_pos.empty()) {
            std::vector<int64_t> picked;
            const int n = int(out.size());
            for (int pos : set_pos) {
                const int i = pos > 0 ? pos - 1 : n + pos;
                if (i >= 0 && i < n) {
                    picked.push_back(out[i]);
                }
            }
            std::sort(picked.begin(), picked.end());
            picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
            out = std::move(picked);
        }
    }

private:
    bool day_matches(int64_t day, int y, int m, int d) const {
        if (!month_days.empty()) {
            const int dim = days_in_month(y, m);
            bool ok = false;
            for (int md : month_days) {
                ok = ok || md == d || (md < 0 && dim + 1 + md == d);
            }
            if (!ok) {
                return false;
            }
        }
        if (!year_days.empty()) {
            const int yd  = int(day - days_from_civil(y, 1, 1)) + 1;
            const int diy = int(days_from_civil(y + 1, 1, 1) - days_from_civil(y, 1, 1));
            bool ok = false;
            for (int v : year_days) {
                ok = ok || v == yd || (v < 0 && diy + 1 + v == yd);
            }
            if (!ok) {
                return false;
            }
        }
        if (!week_days.empty()) {
            const int wd = int(((day % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
            if (!has(week_days, wd)) {
                return false;
            }
        }
        return true;
    }

    int64_t          unit = 1;
    int64_t          step = 1;
    std::vector<int> months, month_days, year_days, week_days, hours, minutes, seconds, set_pos;
    bool             plain = true;
};

}  // namespace

// Whether an occurrence starting at `s` (wall time `z`) reaches into a range starting at `from_s`:
// only those are kept and count against the cap, the lead-in before the range does not.
static bool reaches_range(const master_event & m, const zoned_time & z, double s, double from_s) {
    return s >= from_s || m.end_for(z, s) > from_s;
}

// Notes once that an event's expansion was cut short, and by which limit.
static void note_cut(const master_event & m, const char * what, long limit) {
    note("stopped expanding the recurrence of event '" + m.uid + "' after " + std::to_string(limit) + " " + what);
}

// Occurrence starts of one sub-daily rule inside the range; `longest_s` bounds how long before the
// range an occurrence can start and still reach into it.
static void expand_sub_daily(const master_event & m, const icalrecurrencetype & rule, int count, double from_s,
                             double to_s, double longest_s, std::set<double> & starts, expansion_limits & used) {
    const int64_t        start_w = wall_seconds(m.start.t);
    const sub_daily_rule r(rule);
    const int64_t        step    = r.step_seconds();
    int64_t              until_w = INT64_MAX;
    if (!icaltime_is_null_time(rule.until)) {
        until_w = wall_seconds(rule.until) + (rule.until.is_date ? 86399 : 0);
    }
    // the start itself is the first occurrence; later ones are counted from it
    long long n_seen = 1;
    int64_t   k      = 1;
    // the first period worth stepping from, in wall time (an hour early for a repeated hour)
    const int64_t lead_w = wall_seconds(wall_in_zone(from_s - longest_s, m.start)) - 3600;
    if (lead_w > start_w && (count == 0 || r.one_per_step())) {
        k = std::max<int64_t>(1, (lead_w - start_w) / step);
        n_seen = k;
    }
    std::vector<int64_t> candidates;
    while (true) {
        if (count > 0 && n_seen >= count) {
            return;
        }
        if (++used.steps > k_max_recurrence_steps) {
            note_cut(m, "steps", k_max_recurrence_steps);
            return;
        }
        const int64_t p = start_w + k * step;
        if (p > until_w || double(p) > to_s + 86400.0) {
            return;
        }
        if (const std::optional<int64_t> next = r.next_possible(p)) {
            k = std::max<int64_t>(k + 1, (*next - start_w + step - 1) / step);
            continue;
        }
        r.period(p, candidates);
        for (int64_t w : candidates) {
            if (w <= start_w || w > until_w) {
                continue;
            }
            if (count > 0 && n_seen >= count) {
                return;
            }
            ++n_seen;
            zoned_time z = m.start;
            z.t = wall_time(w, false);
            const double s = seconds_of(z);
            if (s >= to_s) {
                return;
            }
            if (reaches_range(m, z, s, from_s)) {
                starts.insert(s);
                if (++used.occurrences >= k_max_events) {
                    note_cut(m, "occurrences", k_max_events);
                    return;
                }
            }
        }
        ++k;
    }
}

// Occurrence starts of one rule of a day or longer, stepped by the library's iterator.
static void expand_with_library(const master_event & m, icalrecurrencetype rule, double from_s, double to_s,
                                double longest_s, std::set<double> & starts, expansion_limits & used) {
    const double dtstart_s = seconds_of(m.start);
    icalrecur_iterator * it = icalrecur_iterator_new(rule, m.start.t);
    if (!it) {
        return;
    }
    // skip ahead to the range when the rule allows it (not with a count, which needs every step)
    const double jump_s = from_s - longest_s - 86400.0 * 2;
    if (rule.count == 0 && jump_s > dtstart_s) {
        icalrecur_iterator_set_start(it, wall_in_zone(jump_s, m.start));
    }
    for (icaltimetype o = icalrecur_iterator_next(it); !icaltime_is_null_time(o); o = icalrecur_iterator_next(it)) {
        zoned_time z = m.start;
        z.t = o;
        z.t.zone = nullptr;
        const double s = seconds_of(z);
        if (s >= to_s) {
            break;
        }
        if (reaches_range(m, z, s, from_s)) {
            starts.insert(s);
            if (++used.occurrences >= k_max_events) {
                note_cut(m, "occurrences", k_max_events);
                break;
            }
        }
        if (++used.steps >= k_max_recurrence_steps) {
            note_cut(m, "steps", k_max_recurrence_steps);
            break;
        }
    }
    icalrecur_iterator_free(it);
}

// Start times of a recurring event inside the range, from its rules and dates, without its exceptions.
static std::set<double> occurrence_starts(const master_event & m, double from_s, double to_s,
                                          double longest_s) {
    std::set<double> starts;
    starts.insert(seconds_of(m.start));
    expansion_limits used;

    for (icalproperty * rp : properties_of(m.ev, ICAL_RRULE_PROPERTY)) {
        icalrecurrencetype rule = icalproperty_get_rrule(rp);
        if (rule.freq == ICAL_NO_RECURRENCE) {
            continue;
        }
        if (!icaltime_is_null_time(rule.until) && icaltime_is_utc(rule.until) && m.start.zone) {
            // compare the limit in the same wall clock the rule steps in
            zoned_time u;
            u.t    = rule.until;
            u.zone = icaltimezone_get_utc_timezone();
            rule.until = wall_in_zone(seconds_of(u), m.start);
        }
        rule.until.zone = nullptr;
        if (rule.freq < ICAL_DAILY_RECURRENCE) {
            expand_sub_daily(m, rule, rule.count, from_s, to_s, longest_s, starts, used);
        } else {
            expand_with_library(m, rule, from_s, to_s, longest_s, starts, used);
        }
        if (used.steps >= k_max_recurrence_steps || used.occurrences >= k_max_events) {
            break;
        }
    }

    for (icalproperty * rp : properties_of(m.ev, ICAL_RDATE_PROPERTY)) {
        const icaldatetimeperiodtype dp = icalproperty_get_rdate(rp);
        const icaltimetype t = !icaltime_is_null_time(dp.time) ? dp.time : dp.period.start;
        if (!icaltime_is_null_time(t)) {
            starts.insert(seconds_of(property_time(m.vcal, rp, t)));
        }
    }

    // a date excludes every occurrence that starts on that day: gathered first, then one pass
    std::set<int64_t> excluded_days;
    for (icalproperty * xp : properties_of(m.ev, ICAL_EXDATE_PROPERTY)) {
        const icaltimetype t = icalproperty_get_exdate(xp);
        if (icaltime_is_null_time(t)) {
            continue;
        }
        if (t.is_date && !m.start.t.is_date) {
            excluded_days.insert(days_from_civil(t.year, t.month, t.day));
        } else {
            starts.erase(seconds_of(property_time(m.vcal, xp, t)));
        }
    }
    if (!excluded_days.empty()) {
        for (auto i = starts.begin(); i != starts.end();) {
            const icaltimetype w = wall_in_zone(*i, m.start);
            i = excluded_days.count(days_from_civil(w.year, w.month, w.day)) ? starts.erase(i) : std::next(i);
        }
    }
    return starts;
}

// Keeps the earliest events, so that the list never holds much more than the cap.
static void keep_earliest(std::vector<datewell_event> & out, size_t cap) {
    std::stable_sort(out.begin(), out.end(),
                     [](const datewell_event & a, const datewell_event & b) { return a.start_s < b.start_s; });
    if (out.size() > cap) {
        out.resize(cap);
    }
}

std::vector<datewell_event> datewell_ics_store::events(double from_s, double to_s) {
    load();
    std::vector<datewell_event> out;
    bool cut = false;
    for (size_t ci = 0; ci < files.size(); ++ci) {
        for (icalcomponent * vcal : files[ci]->vcalendars) {
            const std::vector<icalcomponent *> vevents = components_of(vcal, ICAL_VEVENT_COMPONENT);
            // occurrences that a separate VEVENT with RECURRENCE-ID replaces, per UID
            std::map<std::string, std::set<double>> replaced;
            for (icalcomponent * ev : vevents) {
                if (icalproperty * rid = icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY)) {
                    const icaltimetype t = icalproperty_get_recurrenceid(rid);
                    if (!icaltime_is_null_time(t)) {
                        replaced[uid_of(ev)].insert(seconds_of(property_time(vcal, rid, t)));
                    }
                }
            }

            for (icalcomponent * ev : vevents) {
                master_event m;
                if (!read_master(vcal, ev, m)) {
                    continue;  // an event without a valid start has no place in any range
                }
                const double start_s = seconds_of(m.start);
                const bool recurring = icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY) == nullptr &&
                                       (icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY) ||
                                        icalcomponent_get_first_property(ev, ICAL_RDATE_PROPERTY));
                if (!recurring) {
                    const double end_s = m.end_for(m.start, start_s);
                    if (overlaps(start_s, end_s, from_s, to_s)) {
                        out.push_back(make_event(m, ci, start_s, end_s));
                    }
                } else {
                    const double length_s  = std::max(0.0, m.end_for(m.start, start_s) - start_s);
                    // a daylight-saving change inside an occurrence moves its end by at most a few hours
                    const double longest_s = length_s + 3 * 3600.0;
                    const auto rep = replaced.find(m.uid);
                    for (double s : occurrence_starts(m, from_s, to_s, longest_s)) {
                        if (rep != replaced.end() && rep->second.count(s)) {
                            continue;
                        }
                        zoned_time z = m.start;
                        z.t = wall_in_zone(s, m.start);
                        const double end_s = m.end_for(z, s);
                        if (overlaps(s, end_s, from_s, to_s)) {
                            out.push_back(make_event(m, ci, s, end_s));
                        }
                    }
                }
                if (out.size() > 2 * k_max_events) {
                    keep_earliest(out, k_max_events);
                    cut = true;
                }
            }
        }
    }
    keep_earliest(out, k_max_events);
    if (cut || out.size() == k_max_events) {
        note("printed the first " + std::to_string(out.size()) + " events of the range; later ones are left out");
    }
    return out;
}
