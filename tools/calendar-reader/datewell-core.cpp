/*
 * Turns one command and its arguments into a single line of JSON on the output stream and an exit
 * status. Status and request are answered without access; anything else first needs full access,
 * then reads the store and maps its calendars and events to JSON objects. Times enter as
 * milliseconds, go to the store in seconds and come back out as whole milliseconds. Events name
 * their calendar by its position in the store's calendar list, so the two are joined here. The
 * ordered JSON type keeps keys in the order written.
 */
#include "datewell-core.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <semaphore>

using json = nlohmann::ordered_json;

static const char * status_name(datewell_auth a) {
    switch (a) {
        case datewell_auth::NOT_DETERMINED: return "notDetermined";
        case datewell_auth::RESTRICTED:     return "restricted";
        case datewell_auth::FULL_ACCESS:    return "granted";
        // Any value without a case above reads as denied, so an unexpected state is not reported
        // as access.
        default:                            return "denied";
    }
}

static const char * type_name(datewell_calendar_type t) {
    switch (t) {
        case datewell_calendar_type::LOCAL:        return "local";
        case datewell_calendar_type::CALDAV:       return "caldav";
        case datewell_calendar_type::EXCHANGE:     return "exchange";
        case datewell_calendar_type::SUBSCRIPTION: return "subscription";
        case datewell_calendar_type::BIRTHDAY:     return "birthday";
        default:                                   return "other";
    }
}

// Text that is not valid UTF-8 becomes U+FFFD instead of failing the whole line.
static void out_line(std::ostream & out, const json & value) {
    std::string text;
    try {
        text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception &) {
        return;
    }
    // dump escapes line breaks inside strings, so this newline is the only one and each result
    // stays on one line.
    out << text << '\n';
    out.flush();
}

static json error_object(const std::string & message) {
    return json{ { "error", message } };
}

static std::string random_uuid() {
    std::random_device rd;
    uint8_t b[16];
    // Four 32-bit draws fill the 16 bytes, low byte first.
    for (int i = 0; i < 16; i += 4) {
        const uint32_t v = rd();
        for (int k = 0; k < 4; ++k) {
            b[i + k] = uint8_t(v >> (8 * k));
        }
    }
    b[6] = uint8_t((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = uint8_t((b[8] & 0x3f) | 0x80);  // variant 1
    static const char hex[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            s += '-';
        }
        s += hex[b[i] >> 4];
        s += hex[b[i] & 15];
    }
    return s;
}

// Seconds to whole milliseconds, truncated toward zero and held inside the 64-bit range.
static int64_t to_ms(double s) {
    const double ms = std::trunc(s * 1000.0);
    // Written as a negated comparison so that NaN, which fails every comparison, also ends here.
    // Casting NaN or an out-of-range double to an integer is undefined, so both limits are tested
    // before the cast. For example, 1.9996 s becomes 1999.6 and then 1999.
    if (!(ms > -9223372036854775808.0)) {
        return INT64_MIN;
    }
    if (!(ms < 9223372036854775808.0)) {
        return INT64_MAX;
    }
    return int64_t(ms);
}

bool datewell_parse_ms(const std::string & text, double & ms) {
    const char * first = text.data();
    const char * last  = text.data() + text.size();
    // from_chars accepts a minus sign but no plus, so a plus is skipped by hand. The second check
    // keeps "+-5" from being read as -5.
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') {
            return false;
        }
    }
    double v = 0;
    const auto res = std::from_chars(first, last, v, std::chars_format::general);
    // Empty text fails with an error code, while "12x" parses as 12 but stops before the end; both
    // are refused.
    if (res.ec != std::errc() || res.ptr != last) {
        return false;
    }
    // NaN, infinities and values whose milliseconds do not fit in 64 bits make no time
    if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0) {
        return false;
    }
    // Written only on success, so a failed parse leaves the caller's value as it was.
    ms = v;
    return true;
}

static json calendar_object(const datewell_calendar & c) {
    return json{
        { "id",       c.id },
        { "title",    c.title },
        { "source",   c.source },
        { "type",     type_name(c.type) },
        { "writable", c.writable },
    };
}

static json event_object(const datewell_event & e, const std::vector<datewell_calendar> & calendars) {
    static const datewell_calendar k_none{};
    // An index beyond the list falls back to a default calendar instead of reading out of bounds.
    const datewell_calendar & c = e.calendar < calendars.size() ? calendars[e.calendar] : k_none;
    const int64_t start = to_ms(e.start_s);
    // An event without an end is given its start as the end, so it has zero length.
    const int64_t end   = to_ms(e.end_s ? *e.end_s : e.start_s);
    // With neither identifier present the id is random, so it differs each time the event is
    // printed.
    std::string id = e.external_id ? *e.external_id : e.event_id ? *e.event_id : random_uuid();
    // Occurrences of a recurring event can share an identifier, so the calendar and start are
    // appended: "a" in calendar "work" at 1.5 s becomes "a@work#1500".
    id += "@" + c.id + "#" + std::to_string(start);
    return json{
        { "id",       id },
        { "calendar", c.title },
        { "source",   c.source },
        { "type",     type_name(c.type) },
        { "title",    e.title ? *e.title : std::string("(no title)") },
        { "start",    start },
        { "end",      end },
        { "allDay",   e.all_day },
        { "location", e.location.value_or("") },
        { "notes",    e.notes.value_or("") },
        { "status",   e.cancelled ? "cancelled" : "confirmed" },
    };
}

int datewell_run(datewell_store & store, const std::vector<std::string> & args, std::ostream & out,
                 std::chrono::milliseconds request_timeout) {
    const std::string command = args.empty() ? "status" : args[0];

    if (command == "status") {
        out_line(out, json{ { "status", status_name(store.authorization_status()) } });
        return 0;
    }
    if (command == "request") {
        // shared so a completion that arrives after the time-out still has a semaphore to signal
        auto done = std::make_shared<std::binary_semaphore>(0);
        store.request_access([done] { done->release(); });
        (void) done->try_acquire_for(request_timeout);
        out_line(out, json{ { "status", status_name(store.authorization_status()) } });
        return 0;
    }

    // access is checked before the command is recognised
    const datewell_auth auth = store.authorization_status();
    if (auth != datewell_auth::FULL_ACCESS) {
        out_line(out, error_object(std::string("Calendar access is not allowed (") + status_name(auth) + ")"));
        return 2;
    }

    if (command == "calendars") {
        json list = json::array();
        for (const datewell_calendar & c : store.calendars()) {
            list.push_back(calendar_object(c));
        }
        out_line(out, json{ { "calendars", list } });
        return 0;
    }

    double from_ms = 0;
    double to_ms_value = 0;
    // The size test comes first so the arguments are not indexed when absent. A missing or
    // malformed time falls through to the usage error; arguments after the third are ignored.
    if (command == "events" && args.size() >= 3 && datewell_parse_ms(args[1], from_ms) &&
        datewell_parse_ms(args[2], to_ms_value)) {
        const std::vector<datewell_event> events = store.events(from_ms / 1000.0, to_ms_value / 1000.0);
        const std::vector<datewell_calendar> & calendars = store.calendars();
        json list = json::array();
        for (const datewell_event & e : events) {
            list.push_back(event_object(e, calendars));
        }
        out_line(out, json{ { "events", list } });
        return 0;
    }

    out_line(out, error_object("usage: status | request | calendars | events FROM_MS TO_MS"));
    return 1;
}
