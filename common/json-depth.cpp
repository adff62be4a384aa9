#include "json-depth.h"

#include <stdexcept>
#include <string>

void common_json_check_depth(std::string_view text, int max_depth) {
    int  depth     = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i; // the escaped character cannot end the string
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                throw std::invalid_argument("JSON nests deeper than " + std::to_string(max_depth) + " levels");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // a stray closer is the parser's to report; it must not hide later openers
            --depth;
        }
    }
}
