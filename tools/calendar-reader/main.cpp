// brannic-datewell: prints calendar access, calendars or the events of a range as one line of JSON.

#include "datewell-core.h"
#include "datewell-ics.h"

#include <iostream>

int main(int argc, char ** argv) {
    datewell_ics_store store(datewell_ics_folder());
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return datewell_run(store, args, std::cout);
}
