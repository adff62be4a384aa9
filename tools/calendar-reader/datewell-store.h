#pragma once
// The calendar store the reader talks to: access status, an access request, calendars and the events of
// a time range. A store is used from one thread, except that request_access may call its completion
// from another thread. Stores report unreadable items on standard error and leave them out; they throw
// nothing.

#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class datewell_auth {
    NOT_DETERMINED,
    RESTRICTED,
    FULL_ACCESS,
    WRITE_ONLY,
    DENIED,
};

enum class datewell_calendar_type {
    LOCAL,
    CALDAV,
    EXCHANGE,
    SUBSCRIPTION,
    BIRTHDAY,
    OTHER,
};

struct datewell_calendar {
    std::string            id;
    std::string            title;
    std::string            source;   // title of the account the calendar belongs to
    datewell_calendar_type type     = datewell_calendar_type::LOCAL;
    bool                   writable = false;
};

struct datewell_event {
    std::optional<std::string> external_id;  // identifier shared with other stores and devices
    std::optional<std::string> event_id;     // identifier local to this store
    size_t                     calendar = 0; // index into the list calendars() returns
    std::optional<std::string> title;
    double                     start_s = 0;  // seconds since 1970-01-01 00:00 UTC
    std::optional<double>      end_s;
    bool                       all_day = false;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    bool                       cancelled = false;
};

class datewell_store {
public:
    virtual ~datewell_store() = default;

    virtual datewell_auth authorization_status() = 0;
    // Asks for access; `done` is called once, possibly on another thread, possibly never.
    virtual void request_access(std::function<void()> done) = 0;
    virtual const std::vector<datewell_calendar> & calendars() = 0;
    // Events of every calendar that overlap [from_s, to_s).
    virtual std::vector<datewell_event> events(double from_s, double to_s) = 0;
};
