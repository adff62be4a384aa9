// AVX-512 forms of the interleaved kernels: the same tiles with the VNNI byte dot product, panels of
// sixteen weight rows (one row per 32-bit lane) for the q8_0 products of groups of four activation
// rows, and 512-bit tiles for the q4_0, q4_K, q5_K and q6_K products of four activation rows (q6_K
// with two neighbouring eight-row groups per register) and for the q4_0, q4_K, q5_K and q6_K products
// of one.
#define ZARN_FILE "zarn/src/zarn-cpu/repack-avx512"
#include "zarn-cpu/repack.h"

#define ZARN_REPACK_FORM avx512
#define ZARN_REPACK_VNNI 1
#define ZARN_REPACK_ZMM 1
#include "zarn-cpu/repack-x86.inc"
