#pragma once
// A calendar store over a folder of iCalendar files: each "*.ics" file is one calendar, its events are
// the file's VEVENTs with their recurrences expanded. A file that cannot be read or parsed is left out
// with one line on standard error.

#include "datewell-store.h"

#include <memory>
#include <string>
#include <vector>

// The folder: BRANNIC_DATEWELL_CALENDARS, else $XDG_DATA_HOME/brannic-datewell/calendars, else
// ~/.local/share/brannic-datewell/calendars. Empty when no home folder is known.
std::string datewell_ics_folder();

class datewell_ics_store : public datewell_store {
public:
    explicit datewell_ics_store(std::string folder);
    ~datewell_ics_store() override;

    // granted when the folder exists and can be read, notDetermined when it does not exist,
    // denied when it exists but cannot be read (or is not a folder)
    datewell_auth authorization_status() override;
    // creates the folder (mode 0700, with missing parents) and completes at once
    void request_access(std::function<void()> done) override;
    const std::vector<datewell_calendar> & calendars() override;
    std::vector<datewell_event> events(double from_s, double to_s) override;

    struct parsed_file;

private:
    void load();

    std::string                                 folder;
    bool                                        loaded = false;
    std::vector<datewell_calendar>              calendar_list;
    std::vector<std::unique_ptr<parsed_file>>   files;  // one per calendar, same order
};
