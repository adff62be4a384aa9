// AVX-VNNI forms of the interleaved prompt tiles: AVX2 code with the VEX byte dot products, for
// processors that have them without AVX-512.
#define ZARN_FILE "zarn/src/zarn-cpu/repack-avxvnni"
#include "zarn-cpu/repack.h"

#define ZARN_REPACK_FORM avxvnni
#define ZARN_REPACK_VNNI 1
#define ZARN_REPACK_ZMM 0
#define ZARN_REPACK_AVXVNNI 1
#include "zarn-cpu/repack-x86.inc"
