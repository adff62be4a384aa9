#define ZARN_FILE "zarn/src/zarn"
#include "zarn.h"

const char * zarn_version(void) { return "0.18.0"; }
