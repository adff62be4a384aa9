// AVX2 forms of the interleaved kernels (byte products summed through 16-bit pairs).
#define ZARN_FILE "zarn/src/zarn-cpu/repack-avx2"
#include "zarn-cpu/repack.h"

#define ZARN_REPACK_FORM avx2
#define ZARN_REPACK_VNNI 0
#define ZARN_REPACK_ZMM 0
#include "zarn-cpu/repack-x86.inc"
