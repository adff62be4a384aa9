#pragma once

// A plain HTTP GET for content a request names (an image URL), not for model files. Only public hosts
// are reached: the name is resolved once, loopback, link-local, private, multicast and unspecified
// addresses are refused, and the connection goes to the address that was checked. Redirects are not
// followed (the caller sees the 3xx status). https is not built in.

#include <string>
#include <utility>
#include <vector>

struct common_remote_params {
    std::vector<std::string> headers;      // extra request header lines, "Name: value"
    long                     timeout  = 0; // seconds for connecting and for each read or write; 0: none
    long                     max_size = 0; // body bytes; 0: unlimited
};

// (status code, body). Throws std::runtime_error: "error: cannot make GET request" for a failed or
// cancelled transfer (too large, timed out), and a message of its own for a refused URL or address.
std::pair<long, std::vector<char>> common_remote_get_content(const std::string & url, const common_remote_params & params);

// The URL without credentials, query or fragment, for logging.
std::string common_remote_url_for_log(const std::string & url);
