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
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

// A rule that yields more steps than this before the range ends (a secondly rule started decades ago)
// is cut off with a note on standard error rather than stalling the program.
static constexpr long k_max_recurrence_steps = 2000000;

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
        auto f = std::make_unique<parsed_file>();
        f->root = icalparser_parse_string(text.c_str());
        if (f->root && icalcomponent_isa(f->root) == ICAL_VCALENDAR_COMPONENT) {
            f->vcalendars.push_back(f->root);
        } else if (f->root) {
            for (icalcomponent * c = icalcomponent_get_first_component(f->root, ICAL_VCALENDAR_COMPONENT); c;
                 c = icalcomponent_get_next_component(f->root, ICAL_VCALENDAR_COMPONENT)) {
                f->vcalendars.push_back(c);
            }
        }
        if (f->vcalendars.empty()) {
            note("skipped " + path + ": not an iCalendar file");
            continue;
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

double seconds_of(const zoned_time & z) {
    if (z.zone && !z.t.is_date) {
        return double(icaltime_as_timet_with_zone(z.t, z.zone));
    }
    std::tm tm{};
    tm.tm_year  = z.t.year - 1900;
    tm.tm_mon   = z.t.month - 1;
    tm.tm_mday  = z.t.day;
    tm.tm_hour  = z.t.is_date ? 0 : z.t.hour;
    tm.tm_min   = z.t.is_date ? 0 : z.t.minute;
    tm.tm_sec   = z.t.is_date ? 0 : z.t.second;
    tm.tm_isdst = -1;
    return double(std::mktime(&tm));
}

// The wall time of a UTC instant in the zone of `like`.
icaltimetype wall_in_zone(double s, const zoned_time & like) {
    icaltimetype t;
    if (like.zone) {
        t = icaltime_from_timet_with_zone(time_t(s), like.t.is_date, like.zone);
    } else {
        const time_t tt = time_t(s);
        std::tm tm{};
        localtime_r(&tt, &tm);
        t = icaltime_null_time();
        t.year = tm.tm_year + 1900;
        t.month = tm.tm_mon + 1;
        t.day = tm.tm_mday;
        t.hour = tm.tm_hour;
        t.minute = tm.tm_min;
        t.second = tm.tm_sec;
        t.is_date = like.t.is_date;
    }
    t.zone = nullptr;
    if (t.is_date) {
        t.hour = t.minute = t.second = 0;
    }
    return t;
}

std::optional<std::string> text_property(icalcomponent * ev, icalproperty_kind kind) {
    icalproperty * p = icalcomponent_get_first_property(ev, kind);
    if (!p) {
        // the library drops a property written with an empty value and leaves an error note in its
        // place; the property was there, with an empty text
        const std::string dropped = std::string("No value for ") + icalproperty_kind_to_string(kind) + " property";
        for (icalproperty * e = icalcomponent_get_first_property(ev, ICAL_XLICERROR_PROPERTY); e;
             e = icalcomponent_get_next_property(ev, ICAL_XLICERROR_PROPERTY)) {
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
                    zoned_time e = occurrence;
                    e.t = icaltime_add(occurrence.t, icaltime_subtract(end.t, start.t));
                    return seconds_of(e);
                }
                return occurrence_s + (seconds_of(end) - seconds_of(start));
            }
            case END_DURATION: {
                zoned_time e = occurrence;
                e.t = icaltime_add(occurrence.t, duration);
                return seconds_of(e);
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
    if (icalproperty * uid = icalcomponent_get_first_property(m.ev, ICAL_UID_PROPERTY)) {
        const char * v = icalproperty_get_uid(uid);
        if (v && *v) {
            e.external_id = v;
        }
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
    return true;
}

static std::string uid_of(icalcomponent * ev) {
    icalproperty * p = icalcomponent_get_first_property(ev, ICAL_UID_PROPERTY);
    const char * v = p ? icalproperty_get_uid(p) : nullptr;
    return v ? v : "";
}

// Start times of a recurring event inside the range, from its rules and dates, without its exceptions.
static std::set<double> occurrence_starts(const master_event & m, double from_s, double to_s,
                                          double longest_s) {
    std::set<double> starts;
    const double dtstart_s = seconds_of(m.start);
    starts.insert(dtstart_s);

    for (icalproperty * rp = icalcomponent_get_first_property(m.ev, ICAL_RRULE_PROPERTY); rp;
         rp = icalcomponent_get_next_property(m.ev, ICAL_RRULE_PROPERTY)) {
        icalrecurrencetype rule = icalproperty_get_rrule(rp);
        if (rule.freq == ICAL_NO_RECURRENCE) {
            continue;
        }
        if (!icaltime_is_null_time(rule.until) && icaltime_is_utc(rule.until) && m.start.zone) {
            // compare the limit in the same wall clock the iterator steps in
            rule.until = icaltime_convert_to_zone(rule.until, const_cast<icaltimezone *>(m.start.zone));
        }
        rule.until.zone = nullptr;
        icalrecur_iterator * it = icalrecur_iterator_new(rule, m.start.t);
        if (!it) {
            continue;
        }
        // skip ahead to the range when the rule allows it (not with a count, which needs every step)
        const double jump_s = from_s - longest_s - 86400.0 * 2;
        if (rule.count == 0 && jump_s > dtstart_s) {
            icalrecur_iterator_set_start(it, wall_in_zone(jump_s, m.start));
        }
        long steps = 0;
        for (icaltimetype o = icalrecur_iterator_next(it); !icaltime_is_null_time(o);
             o = icalrecur_iterator_next(it)) {
            zoned_time z = m.start;
            z.t = o;
            z.t.zone = nullptr;
            const double s = seconds_of(z);
            if (s >= to_s) {
                break;
            }
            if (s + longest_s >= from_s) {
                starts.insert(s);
            }
            if (++steps >= k_max_recurrence_steps) {
                note("stopped expanding the recurrence of event '" + uid_of(m.ev) + "' after " +
                     std::to_string(steps) + " steps");
                break;
            }
        }
        icalrecur_iterator_free(it);
    }

    for (icalproperty * rp = icalcomponent_get_first_property(m.ev, ICAL_RDATE_PROPERTY); rp;
         rp = icalcomponent_get_next_property(m.ev, ICAL_RDATE_PROPERTY)) {
        const icaldatetimeperiodtype dp = icalproperty_get_rdate(rp);
        const icaltimetype t = !icaltime_is_null_time(dp.time) ? dp.time : dp.period.start;
        if (!icaltime_is_null_time(t)) {
            starts.insert(seconds_of(property_time(m.vcal, rp, t)));
        }
    }

    for (icalproperty * xp = icalcomponent_get_first_property(m.ev, ICAL_EXDATE_PROPERTY); xp;
         xp = icalcomponent_get_next_property(m.ev, ICAL_EXDATE_PROPERTY)) {
        const icaltimetype t = icalproperty_get_exdate(xp);
        if (icaltime_is_null_time(t)) {
            continue;
        }
        if (t.is_date && !m.start.t.is_date) {
            // a date excludes every occurrence that starts on that day
            for (auto i = starts.begin(); i != starts.end();) {
                const icaltimetype w = wall_in_zone(*i, m.start);
                i = (w.year == t.year && w.month == t.month && w.day == t.day) ? starts.erase(i) : std::next(i);
            }
        } else {
            starts.erase(seconds_of(property_time(m.vcal, xp, t)));
        }
    }
    return starts;
}

std::vector<datewell_event> datewell_ics_store::events(double from_s, double to_s) {
    load();
    std::vector<datewell_event> out;
    for (size_t ci = 0; ci < files.size(); ++ci) {
        for (icalcomponent * vcal : files[ci]->vcalendars) {
            // occurrences that a separate VEVENT with RECURRENCE-ID replaces, per UID
            std::map<std::string, std::set<double>> replaced;
            for (icalcomponent * ev = icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT); ev;
                 ev = icalcomponent_get_next_component(vcal, ICAL_VEVENT_COMPONENT)) {
                if (icalproperty * rid = icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY)) {
                    const icaltimetype t = icalproperty_get_recurrenceid(rid);
                    if (!icaltime_is_null_time(t)) {
                        replaced[uid_of(ev)].insert(seconds_of(property_time(vcal, rid, t)));
                    }
                }
            }

            for (icalcomponent * ev = icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT); ev;
                 ev = icalcomponent_get_next_component(vcal, ICAL_VEVENT_COMPONENT)) {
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
                    continue;
                }
                const double longest_s = std::max(0.0, m.end_for(m.start, start_s) - start_s) + 86400.0;
                const auto rep = replaced.find(uid_of(ev));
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
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const datewell_event & a, const datewell_event & b) { return a.start_s < b.start_s; });
    return out;
}
