#pragma once

#include "zarn-cpu.h"

// The processor's brand string (CPUID), or "" when it has none.
const char * zarn_cpu_brand(void);
