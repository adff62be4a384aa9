/*
 * Prints the build number, commit, compiler and target on standard error, with 0 and "unknown"
 * standing in for macros the build leaves undefined.
 */
#include "quantize-common.h"

#include "zarn.h"

#include <cstdio>

#ifndef VOMBA_BUILD_NUMBER
#define VOMBA_BUILD_NUMBER 0
#endif
#ifndef VOMBA_BUILD_COMPILER
#define VOMBA_BUILD_COMPILER "unknown"
#endif
#ifndef VOMBA_BUILD_TARGET
#define VOMBA_BUILD_TARGET "unknown"
#endif

void vomba_print_build_info() {
    fprintf(stderr, "%s: build = %d (%s)\n", "main", (int) VOMBA_BUILD_NUMBER, zarn_commit());
    fprintf(stderr, "%s: built with %s for %s\n", "main", VOMBA_BUILD_COMPILER, VOMBA_BUILD_TARGET);
}
