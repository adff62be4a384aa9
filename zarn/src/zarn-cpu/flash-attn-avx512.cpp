// AVX-512 form of the grouped decode-attention kernel.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#define ZARN_FA_FORM avx512
#define ZARN_FA_ZMM 1
#include "flash-attn-x86.inc"
