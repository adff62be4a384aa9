#pragma once
// The reader's commands over any calendar store: prints one line of JSON to `out` and returns the exit
// status (0 done, 1 usage error, 2 no access).

#include "datewell-store.h"

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

int datewell_run(datewell_store & store, const std::vector<std::string> & args, std::ostream & out,
                 std::chrono::milliseconds request_timeout = std::chrono::seconds(120));

// A number of milliseconds as the command line gives it: decimal, fractions and exponents allowed,
// finite and inside the 64-bit millisecond range. False for anything else.
bool datewell_parse_ms(const std::string & text, double & ms);
