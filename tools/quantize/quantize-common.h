#pragma once

// Build information of the program, printed at start-up.

// Two lines on standard error: the build number and revision, the compiler and target.
void vomba_print_build_info();
