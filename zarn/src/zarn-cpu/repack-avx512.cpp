// AVX-512 forms of the interleaved kernels: the same tiles with the VNNI byte dot product.
#define ZARN_FILE "zarn/src/zarn-cpu/repack-avx512"
#include "zarn-cpu/repack.h"

#define ZARN_REPACK_FORM avx512
#define ZARN_REPACK_VNNI 1
#include "zarn-cpu/repack-x86.inc"
