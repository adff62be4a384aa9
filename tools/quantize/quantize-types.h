#pragma once

// The table of file types the program offers, and the lookups of a file type and an element type by name.

#include "vomba.h"
#include "zarn.h"

#include <string>
#include <vector>

struct quant_option {
    std::string name;
    vomba_ftype ftype;
    std::string desc;
};

// Every row, in the order the usage text lists them; fixed for the life of the process.
extern const std::vector<quant_option> QUANT_OPTIONS;

// Whether text names a row, by name (any case) or by number (leading blanks skipped, trailing
// characters ignored; a number selects the first row carrying it). Fills the file type and the row's name.
bool try_parse_ftype(const std::string & ftype_str_in, vomba_ftype & ftype, std::string & ftype_str_out);

// Whether a file type can be made: not when its main element type is one of the IQ grid formats,
// whose point tables are not built in.
bool ftype_is_available(vomba_ftype ftype);

// The element type whose name equals arg without regard to case; ZARN_TYPE_COUNT after a message on
// standard error when none does.
zarn_type parse_zarn_type(const char * arg);
