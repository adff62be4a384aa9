// The host executor of the recording device: computes one recorded dispatch from its kernel name,
// function constants, argument record and bindings, for the operators a dense text model needs.
// Each kernel computes its whole operator; the grid and threadgroup sizes are checked by the encoder
// tests, not replayed here.
#define ZARN_FILE "zarn/src/zarn-metal/zarn-metal-exec"
#include "zarn-metal-impl.h"
#include "zarn-metal-kargs.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// While this is set, zarn_metal_exec_supports accepts every operator without looking at its types,
// and zarn_metal_exec_dispatch reports a kernel name it doesn't recognise as done instead of
// failing. Kernels that do have a host form are still computed. It is atomic so that it can be
// switched while other threads query or dispatch.
std::atomic<bool> g_table_only{false};

// With a start position of 0, rfind can match only at the front, so a miss costs one comparison
// and not a search through the whole name.
bool has_prefix(const std::string & s, const char * p) {
    return s.rfind(p, 0) == 0;
}

bool has_suffix(const std::string & s, const char * p) {
    // The size test has to come before the compare: for a string shorter than the suffix, s.size()
    // - n would wrap around.
    const size_t n = strlen(p);
    return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

// Exact match only, for kernel names whose whole remainder is one type. ZARN_TYPE_COUNT stands for
// "no such type" here and in the helpers below.
zarn_type type_by_name(const std::string & name) {
    for (int t = 0; t < ZARN_TYPE_COUNT; t++) {
        const char * n = zarn_type_name((zarn_type) t);
        if (n != nullptr && name == n) {
            return (zarn_type) t;
        }
    }
    return ZARN_TYPE_COUNT;
}


// The type names at the start of s[from..], separated by underscores (type names hold underscores
// themselves, so the longest name that ends at an underscore or at the end wins).
std::vector<zarn_type> types_of(const std::string & s, size_t from) {
    std::vector<zarn_type> out;
    size_t pos = from;
    while (pos < s.size()) {
        zarn_type best = ZARN_TYPE_COUNT;
        size_t best_len = 0;
        for (int t = 0; t < ZARN_TYPE_COUNT; t++) {
            const char * n = zarn_type_name((zarn_type) t);
            const size_t len = n ? strlen(n) : 0;
            // A null type name has length 0, so len > best_len already fails and compare never
            // sees the null pointer.
            if (len > best_len && s.compare(pos, len, n) == 0 && (pos + len == s.size() || s[pos + len] == '_')) {
                best = (zarn_type) t;
                best_len = len;
            }
        }
        // The first word that isn't a type ends the list but keeps what was found, so a trailing
        // suffix such as "_4" does no harm. Callers judge the result by the number of types.
        if (best == ZARN_TYPE_COUNT) {
            break;
        }
        out.push_back(best);
        // The extra 1 skips the separating underscore. For "f32_f16", pos goes 0, 4, 8; 8 is past
        // the size of 7, which ends the loop.
        pos += best_len + 1;
    }
    return out;
}

// For names in which other words follow the type, where type_by_name on the remainder would find
// nothing.
zarn_type first_type(const std::string & s, size_t from) {
    auto t = types_of(s, from);
    return t.empty() ? ZARN_TYPE_COUNT : t[0];
}

// The binding's offset is already added, so executors index from zero. A missing binding and a
// binding without a buffer both give null, which each executor tests for the bindings it can't do
// without.
uint8_t * ptr(const zarn_mtl_dispatch & d, int index) {
    auto it = d.buffers.find(index);
    if (it == d.buffers.end() || it->second.buffer == nullptr) {
        return nullptr;
    }
    return zarn_mtl_buffer_contents(it->second.buffer) + it->second.offset;
}

// The argument record is the inline bytes at index 0. Its size must equal sizeof(T) exactly, so a
// record of another kernel or another layout is usually refused instead of being read with shifted
// fields. On failure *out stays unset, which is why executors call this first in their guard,
// before any field is used.
template <typename T> bool args_of(const zarn_mtl_dispatch & d, T * out) {
    auto it = d.bytes.find(0);
    if (it == d.bytes.end() || it->second.size() != sizeof(T)) {
        return false;
    }
    memcpy(out, it->second.data(), sizeof(T));
    return true;
}

// A function constant that wasn't recorded reads as def, so a caller for which 0 is not a neutral
// value must pass its own default.
int64_t cst(const zarn_mtl_dispatch & d, int index, int64_t def = 0) {
    auto it = d.constants.find(index);
    return it != d.constants.end() ? it->second : def;
}

// Goes through memcpy because byte strides and offsets need not leave p aligned for the type. An
// I32 becomes a float, which is exact only up to 2^24 in magnitude; code that must keep larger
// integers has to copy bytes instead.
float load(zarn_type t, const uint8_t * p) {
    switch (t) {
        case ZARN_TYPE_F32: { float v; memcpy(&v, p, 4); return v; }
        case ZARN_TYPE_F16: { zarn_fp16_t h; memcpy(&h, p, 2); return zarn_fp16_to_fp32(h); }
        case ZARN_TYPE_I32: { int32_t v; memcpy(&v, p, 4); return (float) v; }
        default: return 0.0f;
    }
}

// The counterpart of load. Conversion to I32 drops the fraction, so 2.9 is stored as 2 and -2.9 as
// -2.
void store(zarn_type t, uint8_t * p, float v) {
    switch (t) {
        case ZARN_TYPE_F32: memcpy(p, &v, 4); break;
        case ZARN_TYPE_F16: { zarn_fp16_t h = zarn_fp32_to_fp16(v); memcpy(p, &h, 2); break; }
        case ZARN_TYPE_I32: { int32_t i = (int32_t) v; memcpy(p, &i, 4); break; }
        default: break;
    }
}

// The types load and store can handle one element at a time.
bool is_plain(zarn_type t) {
    return t == ZARN_TYPE_F32 || t == ZARN_TYPE_F16 || t == ZARN_TYPE_I32;
}

// The types whose elements are packed in blocks. A single element has no address of its own, so
// these go through the type traits a row at a time.
bool is_block(zarn_type t) {
    return t == ZARN_TYPE_Q8_0 || t == ZARN_TYPE_Q4_0;
}

// Row of n values of type t at p, as floats.
void row_to_f32(zarn_type t, const uint8_t * p, float * y, int64_t n) {
    if (is_block(t)) {
        zarn_get_type_traits(t)->to_float(p, y, n);
        return;
    }
    // Plain elements are taken as adjacent, with no stride argument. A caller whose elements may
    // lie apart, such as exec_cpy, has to call load with its own stride.
    const size_t es = zarn_type_size(t);
    for (int64_t i = 0; i < n; i++) {
        y[i] = load(t, p + i * es);
    }
}

// Copies --------------------------------------------------------------------------------------------

bool exec_cpy(const zarn_mtl_dispatch & d, zarn_type ts, zarn_type td) {
    zarn_metal_kargs_cpy a;
    uint8_t * src = ptr(d, 1);
    uint8_t * dst = ptr(d, 2);
    if (!args_of(d, &a) || !src || !dst) {
        return false;
    }
    std::vector<float> row(a.ne00);
    const int64_t bsd = zarn_blck_size(td);
    for (int64_t i03 = 0; i03 < a.ne03; i03++) {
        for (int64_t i02 = 0; i02 < a.ne02; i02++) {
            for (int64_t i01 = 0; i01 < a.ne01; i01++) {
                const uint8_t * sr = src + i01 * a.nb01 + i02 * a.nb02 + i03 * a.nb03;
                // A plain source is read with stride nb00, so a permuted tensor whose row elements
                // aren't adjacent still gives the right row; a block source must have packed rows.
                if (is_block(ts)) {
                    row_to_f32(ts, sr, row.data(), a.ne00);
                } else {
                    for (int64_t i = 0; i < a.ne00; i++) {
                        row[i] = load(ts, sr + i * a.nb00);
                    }
                }
                // destination position of the row's first element, by flat index (reshapes row-major)
                int64_t n = ((i03 * a.ne02 + i02) * a.ne01 + i01) * a.ne00;
                // Peels the flat index into destination coordinates, outermost first. Copying 4 x
                // 6 into 8 x 3, source row 3 starts at n = 12, which gives i1 = 12 / 8 = 1 and i0
                // = 4.
                const int64_t i3 = n / (a.ne2 * a.ne1 * a.ne0);
                n -= i3 * a.ne2 * a.ne1 * a.ne0;
                const int64_t i2 = n / (a.ne1 * a.ne0);
                n -= i2 * a.ne1 * a.ne0;
                const int64_t i1 = n / a.ne0;
                const int64_t i0 = n - i1 * a.ne0;
                // For a block type nb0 is the stride of one block, so i0 is turned into a block
                // number first: with 32 elements per block, i0 = 64 is two strides. The row
                // therefore has to start on a block boundary.
                uint8_t * dr = dst + i0 / bsd * a.nb0 + i1 * a.nb1 + i2 * a.nb2 + i3 * a.nb3;
                if (is_block(td)) {
                    zarn_get_type_traits(td)->from_float_ref(row.data(), dr, a.ne00);
                } else {
                    // The whole source row is written with stride nb0 from one start address. A
                    // source row that spans several destination rows thus relies on those rows
                    // being packed, with nb1 = ne0 * nb0.
                    for (int64_t i = 0; i < a.ne00; i++) {
                        store(td, dr + i * a.nb0, row[i]);
                    }
                }
            }
        }
    }
    return true;
}

bool exec_get_rows(const zarn_mtl_dispatch & d, zarn_type ts) {
    zarn_metal_kargs_get_rows a;
    uint8_t * src = ptr(d, 1);
    uint8_t * ids = ptr(d, 2);
    uint8_t * dst = ptr(d, 3);
    if (!args_of(d, &a) || !src || !ids || !dst) {
        return false;
    }
    // Integer rows stay integers and every other source type is decoded to F32. Both are 4 bytes
    // wide, which is why the destination is stepped by 4 below.
    const zarn_type td = ts == ZARN_TYPE_I32 ? ZARN_TYPE_I32 : ZARN_TYPE_F32;
    std::vector<float> row(a.ne00);
    // the grid's y and z are the ids' dimensions 1 and 2
    for (uint32_t i12 = 0; i12 < d.grid[2]; i12++) {
        for (uint32_t i11 = 0; i11 < d.grid[1]; i11++) {
            for (int32_t i10 = 0; i10 < a.ne10; i10++) {
                int32_t r;
                memcpy(&r, ids + i10 * a.nb10 + i11 * a.nb11 + i12 * a.nb12, 4);
                // The ids' dimensions 1 and 2 also choose the source's dimensions 2 and 3, so each
                // plane of ids picks rows from its own plane. The id is used as it stands and must
                // be a valid row number; the cast keeps the byte offset in 64 bits.
                const uint8_t * sr = src + (int64_t) r * a.nb01 + i11 * a.nb02 + i12 * a.nb03;
                uint8_t * dr = dst + i10 * a.nb1 + i11 * a.nb2 + i12 * a.nb3;
                // Copied as bytes and not through load and store: as a float, 16777217 would come
                // back as 16777216.
                if (ts == ZARN_TYPE_I32) {
                    memcpy(dr, sr, (size_t) a.ne00 * 4);
                    continue;
                }
                row_to_f32(ts, sr, row.data(), a.ne00);
                for (int32_t i = 0; i < a.ne00; i++) {
                    store(td, dr + i * 4, row[i]);
                }
            }
        }
    }
    return true;
}

bool exec_set_rows(const zarn_mtl_dispatch & d, zarn_type ts, zarn_type ti, zarn_type td) {
    zarn_metal_kargs_set_rows a;
    uint8_t * src = ptr(d, 1);
    uint8_t * ids = ptr(d, 2);
    uint8_t * dst = ptr(d, 3);
    if (!args_of(d, &a) || !src || !ids || !dst) {
        return false;
    }
    // nk0 counts blocks of the destination type, not elements: nk0 = 2 with 32 elements per block
    // is a row of 64.
    const int64_t ne0 = (int64_t) a.nk0 * zarn_blck_size(td);
    std::vector<float> row(ne0);
    // grid y, z: the source's dimensions 2 and 3
    for (uint32_t i03 = 0; i03 < d.grid[2]; i03++) {
        for (uint32_t i02 = 0; i02 < d.grid[1]; i02++) {
            for (int32_t i01 = 0; i01 < a.ne01; i01++) {
                // The ids are broadcast over the source's planes: with ne11 = 1, the modulo gives
                // 0 for each i02 and one list of ids serves them all.
                const uint8_t * ip = ids + i01 * a.nb10 + (i02 % a.ne11) * a.nb11 + (i03 % a.ne12) * a.nb12;
                int64_t r;
                if (ti == ZARN_TYPE_I64) {
                    memcpy(&r, ip, 8);
                } else {
                    int32_t r32;
                    memcpy(&r32, ip, 4);
                    r = r32;
                }
                const uint8_t * sr = src + i01 * a.nb01 + i02 * a.nb02 + i03 * a.nb03;
                // The id selects the destination row, in the same plane as the source row. Rows
                // that no id names keep their contents, and if an id occurs twice the later source
                // row wins, because rows are written in order.
                uint8_t * dr = dst + r * a.nb1 + i02 * a.nb2 + i03 * a.nb3;
                row_to_f32(ts, sr, row.data(), ne0);
                if (is_block(td)) {
                    zarn_get_type_traits(td)->from_float_ref(row.data(), dr, ne0);
                } else {
                    for (int64_t i = 0; i < ne0; i++) {
                        store(td, dr + i * zarn_type_size(td), row[i]);
                    }
                }
            }
        }
    }
    return true;
}

bool exec_repeat(const zarn_mtl_dispatch & d, zarn_type t) {
    zarn_metal_kargs_repeat a;
    uint8_t * src = ptr(d, 1);
    uint8_t * dst = ptr(d, 2);
    if (!args_of(d, &a) || !src || !dst) {
        return false;
    }
    const size_t es = zarn_type_size(t);
    for (int i3 = 0; i3 < a.ne3; i3++) {
        for (int i2 = 0; i2 < a.ne2; i2++) {
            for (int i1 = 0; i1 < a.ne1; i1++) {
                for (int i0 = 0; i0 < a.ne0; i0++) {
                    // Elements are moved as bytes, so no value is converted. The modulo tiles the
                    // source along each dimension: ne00 = 2 and ne0 = 6 reads source columns 0 1 0
                    // 1 0 1.
                    memcpy(dst + i0 * a.nb0 + i1 * a.nb1 + i2 * a.nb2 + i3 * a.nb3,
                           src + (i0 % a.ne00) * a.nb00 + (i1 % a.ne01) * a.nb01 + (i2 % a.ne02) * a.nb02 + (i3 % a.ne03) * a.nb03, es);
                }
            }
        }
    }
    return true;
}

bool exec_concat(const zarn_mtl_dispatch & d, zarn_type t) {
    zarn_metal_kargs_concat a;
    uint8_t * s0 = ptr(d, 1);
    uint8_t * s1 = ptr(d, 2);
    uint8_t * dst = ptr(d, 3);
    if (!args_of(d, &a) || !s0 || !s1 || !dst || a.dim < 0 || a.dim > 3) {
        return false;
    }
    const size_t es = zarn_type_size(t);
    int o[4] = { 0, 0, 0, 0 };
    const int ne0s[4] = { a.ne00, a.ne01, a.ne02, a.ne03 };
    // Only the joined dimension gets an offset; the others stay 0 because both sources line up
    // there. a.dim indexes these arrays, hence its range check in the guard above.
    o[a.dim] = ne0s[a.dim];
    for (int i3 = 0; i3 < a.ne3; i3++) {
        for (int i2 = 0; i2 < a.ne2; i2++) {
            for (int i1 = 0; i1 < a.ne1; i1++) {
                for (int i0 = 0; i0 < a.ne0; i0++) {
                    const uint8_t * sp;
                    // Positions inside the first source's extents come from it and the rest from
                    // the second, shifted back by o. With dim = 1 and ne01 = 3, destination row 4
                    // is outside the first source and reads row 1 of the second.
                    if (i0 < a.ne00 && i1 < a.ne01 && i2 < a.ne02 && i3 < a.ne03) {
                        sp = s0 + i0 * a.nb00 + i1 * a.nb01 + i2 * a.nb02 + i3 * a.nb03;
                    } else {
                        sp = s1 + (i0 - o[0]) * a.nb10 + (i1 - o[1]) * a.nb11 + (i2 - o[2]) * a.nb12 + (i3 - o[3]) * a.nb13;
                    }
                    memcpy(dst + i0 * a.nb0 + i1 * a.nb1 + i2 * a.nb2 + i3 * a.nb3, sp, es);
                }
            }
        }
    }
    return true;
}

// Elementwise ---------------------------------------------------------------------------------------------

float gelu_tanh(float x) {
    // The tanh approximation of GELU, shared by the unary operator and geglu so that both give the
    // same values.
    return 0.5f * x * (1.0f + tanhf(0.79788456080286535587989211986876f * x * (1.0f + 0.044715f * x * x)));
}

float erf_as(float x) {
    // The polynomial approximates erf for non-negative arguments, hence fabsf; negative ones
    // follow from erf(-x) = -erf(x). At x = 0, t is 1, the coefficients add up to almost exactly
    // 1, and the result is almost exactly 0.
    const float t = 1.0f / (1.0f + 0.3275911f * fabsf(x));
    const float y = 1.0f - t * (0.254829592f + t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f)))) * expf(-x * x);
    return x < 0 ? -y : y;
}

// The code is the value of function constant 1200, so these numbers have to agree with whatever
// sets that constant. The argument record matters only to codes 10, 11, 12, 18 and 121. An unknown
// code yields NaN in every element, so a mismatch shows up in the output.
float unary_eval(int code, float x, const zarn_metal_kargs_unary & a) {
    switch (code) {
        case 10: return a.scale * x + a.bias;
        case 11: return a.val;
        case 12: return fminf(fmaxf(x, a.min), a.max);
        case 13: return x * x;
        case 14: return sqrtf(x);
        case 15: return sinf(x);
        case 16: return cosf(x);
        case 17: return logf(x);
        case 18: return x > 0 ? x : a.slope * x;
        case 100: return tanhf(x);
        case 101: return fmaxf(0.0f, x);
        case 102: return 1.0f / (1.0f + expf(-x));
        case 103: return gelu_tanh(x);
        case 104: return 0.5f * x * (1.0f + erf_as(x * 0.70710678118654752440084436210484f));
        case 105: return x / (1.0f + expf(-1.702f * x));
        case 106: return x / (1.0f + expf(-x));
        case 107: return x > 0 ? x : expf(x) - 1.0f;
        case 108: return -x;
        case 109: return fabsf(x);
        case 110: return (float) ((x > 0) - (x < 0));
        // The difference of the two comparisons is 1, 0 or -1; a NaN fails both and gives 0.
        case 111: return x > 0 ? 1.0f : 0.0f;
        case 112: return x * fmaxf(0.0f, fminf(1.0f, x / 6.0f + 0.5f));
        case 113: return fmaxf(0.0f, fminf(1.0f, x / 6.0f + 0.5f));
        case 114: return expf(x);
        // Softplus follows on the next case; this plain exponential overflows to infinity for x
        // above about 88.
        case 115: return x > 20.0f ? x : logf(1.0f + expf(x));
        // For large x, expf would overflow and turn the result into infinity. Above 20 the exact
        // value differs from x by about 2e-9, far less than a float can resolve there, so x itself
        // is returned.
        case 116: return expf(x) - 1.0f;
        case 117: return floorf(x);
        case 118: return ceilf(x);
        case 119: return roundf(x);
        case 120: return truncf(x);
        case 121: {
            const float gate = x > 0 ? 1.0f : 0.0f;
            const float yp = a.scale * x * x + a.bias * x;
            // Both branches are computed and then weighted by the gate. Capping the exponent at
            // a.val keeps yn from growing to infinity for large x; 0 * infinity in the sum below
            // would be NaN even though the gate has switched this branch off.
            const float yn = (expf(fminf(x, a.val)) - 1.0f - x) * a.slope + a.bias * x;
            return gate * yp + (1.0f - gate) * yn;
        }
        default: return NAN;
    }
}

bool exec_unary(const zarn_mtl_dispatch & d, zarn_type t, bool c4) {
    zarn_metal_kargs_unary a;
    uint8_t * src = ptr(d, 1);
    uint8_t * dst = ptr(d, 2);
    if (!args_of(d, &a) || !src || !dst) {
        return false;
    }
    const int code = (int) cst(d, 1200);
    // In the "_4" kernels ne00 counts groups of four, so ne00 = 16 means 64 elements. The loop
    // still works on single elements, with nb00 applied to each of them.
    const int ne00 = c4 ? a.ne00 * 4 : a.ne00;
    for (int i3 = 0; i3 < a.ne03; i3++) {
        for (int i2 = 0; i2 < a.ne02; i2++) {
            for (int i1 = 0; i1 < a.ne01; i1++) {
                for (int i0 = 0; i0 < ne00; i0++) {
                    const float x = load(t, src + i0 * a.nb00 + i1 * a.nb01 + i2 * a.nb02 + i3 * a.nb03);
                    store(t, dst + i0 * a.nb0 + i1 * a.nb1 + i2 * a.nb2 + i3 * a.nb3, unary_eval(code, x, a));
                }
            }
        }
    }
    return true;
}

bool exec_bin(const zarn_mtl_dispatch & d, zarn_type t, bool c4) {
    zarn_metal_kargs_bin a;
    uint8_t * s0 = ptr(d, 1);
    uint8_t * s1 = ptr(d, 2);
    uint8_t * dst = ptr(d, 3);
    if (!args_of(d, &a) || !s0 || !s1 || !dst) {
        return false;
    }
    const int op = (int) cst(d, 1300);
    // The number of second operands fused into this dispatch; without the constant it is a plain
    // operation with one.
    const int nf = (int) cst(d, 1301, 1);
    const int ne00 = c4 ? a.ne00 * 4 : a.ne00;
    const int ne10 = c4 ? a.ne10 * 4 : a.ne10;
    (void) ne00;
    const int ne0 = c4 ? a.ne0 * 4 : a.ne0;
    for (int i3 = 0; i3 < a.ne03; i3++) {
        for (int i2 = 0; i2 < a.ne02; i2++) {
            for (int i1 = 0; i1 < a.ne01; i1++) {
                // The second source is broadcast along every dimension by modulo, the row itself
                // included through i0 % ne10 below.
                const int j1 = i1 % a.ne11, j2 = i2 % a.ne12, j3 = i3 % a.ne13;
                for (int i0 = 0; i0 < ne0; i0++) {
                    // offs shifts the first source and the destination alike, so the operation can
                    // work on a region that starts inside both. v stays a float through the fused
                    // chain and is rounded to the type t once, when it is stored.
                    float v = load(t, s0 + a.offs + i0 * a.nb00 + i1 * a.nb01 + i2 * a.nb02 + i3 * a.nb03);
                    for (int f = 0; f < nf; f++) {
                        // All fused operands live in the one buffer bound at 2, each at its own
                        // byte offset o1[f], and share one shape and one set of strides. They
                        // apply left to right: op 1 on 10 with operands 3 and 2 gives (10 - 3) - 2
                        // = 5.
                        const float y = load(t, s1 + a.o1[f] + (i0 % ne10) * a.nb10 + j1 * a.nb11 + j2 * a.nb12 + j3 * a.nb13);
                        switch (op) {
                            case 0: v = v + y; break;
                            case 1: v = v - y; break;
                            case 2: v = v * y; break;
                            default: v = v / y; break;
                        }
                    }
                    store(t, dst + a.offs + i0 * a.nb0 + i1 * a.nb1 + i2 * a.nb2 + i3 * a.nb3, v);
                }
            }
        }
    }
    return true;
}

bool exec_glu(const zarn_mtl_dispatch & d, const std::string & kind, zarn_type t) {
    zarn_metal_kargs_glu a;
    uint8_t * s0 = ptr(d, 1);
    uint8_t * s1 = ptr(d, 2);
    uint8_t * dst = ptr(d, 3);
    if (!args_of(d, &a) || !s0 || !s1 || !dst) {
        return false;
    }
    const size_t es = zarn_type_size(t);
    // The grid's x is the number of rows over all higher dimensions together, so the planes must
    // follow each other without a gap for r * nb01 to reach them.
    for (uint32_t r = 0; r < d.grid[0]; r++) {
        for (int i = 0; i < a.ne0; i++) {
            // i00 and i10 are element offsets into the row, which lets both operands come from one
            // tensor: with ne0 = 4, i00 = 0 and i10 = 4, a row of 8 is split into its two halves.
            // x0 goes through the activation and x1 is multiplied in.
            float x0 = load(t, s0 + r * a.nb01 + (a.i00 + i) * es);
            float x1 = load(t, s1 + r * a.nb11 + (a.i10 + i) * es);
            float y;
            if (kind == "reglu") {
                y = x0 > 0 ? x0 * x1 : 0.0f;
            } else if (kind == "geglu") {
                y = gelu_tanh(x0) * x1;
            } else if (kind == "swiglu") {
                y = x0 / (1.0f + expf(-x0)) * x1;
            } else if (kind == "swiglu_oai") {
                // The gate is limited from above only, the other operand on both sides, and both
                // before the activation. The factor is 1 + x1, so x1 = 0 passes the gate through.
                x0 = fminf(x0, a.limit);
                x1 = fmaxf(fminf(x1, a.limit), -a.limit);
                y = (x0 / (1.0f + expf(-x0 * a.alpha))) * (1.0f + x1);
            } else if (kind == "geglu_erf") {
                y = 0.5f * x0 * (1.0f + erf_as(x0 * 0.70710678118654752440084436210484f)) * x1;
            } else {
                // What is left here is geglu_quick, the one kind of the dispatcher's list that has
                // no branch above.
                y = x0 / (1.0f + expf(-1.702f * x0)) * x1;
            }
            store(t, dst + r * a.nb1 + i * es, y);
        }
    }
    return true;
}

// Normalisation, soft max, rotary ----------------------------------------------------------------------------

bool exec_norm(const zarn_mtl_dispatch & d, bool rms, int n_fuse) {
    zarn_metal_kargs_norm a;
    uint8_t * src = ptr(d, 1);
    uint8_t * mul = ptr(d, 2);
    uint8_t * add = ptr(d, 3);
    uint8_t * dst = ptr(d, 4);
    // The factor and the addend aren't required here, because they are read only when n_fuse is at
    // least 2 or equal to 3. A fused dispatch has to bind them.
    if (!args_of(d, &a) || !src || !dst) {
        return false;
    }
    std::vector<float> y(a.ne00);
    // In the nef and nbf arrays, entry 0 describes the source, entry 1 the fused factor and entry
    // 2 the fused addend.
    for (int i3 = 0; i3 < a.nef3[0]; i3++) {
        for (int i2 = 0; i2 < a.nef2[0]; i2++) {
            for (int i1 = 0; i1 < a.nef1[0]; i1++) {
                const uint8_t * x = src + i1 * a.nbf1[0] + i2 * a.nbf2[0] + i3 * a.nbf3[0];
                double sum = 0.0;
                // The row is copied out before anything is written, so source and destination may
                // be the same memory. The sums below are kept in double to limit rounding over
                // long rows.
                for (int i = 0; i < a.ne00; i++) {
                    y[i] = load(ZARN_TYPE_F32, x + 4 * i);
                }
                float scale;
                if (rms) {
                    for (int i = 0; i < a.ne00; i++) {
                        sum += (double) y[i] * y[i];
                    }
                    // eps sits inside the root and keeps the scale finite for an all-zero row. For
                    // the row 3, 4 with a negligible eps, the mean square is 12.5, the scale about
                    // 0.283 and the result about 0.85, 1.13.
                    scale = 1.0f / sqrtf((float) (sum / a.ne00) + a.eps);
                } else {
                    for (int i = 0; i < a.ne00; i++) {
                        sum += y[i];
                    }
                    const float mean = (float) (sum / a.ne00);
                    double var = 0.0;
                    for (int i = 0; i < a.ne00; i++) {
                        // The mean is taken off in place, so the output loop can treat both modes
                        // alike. The row 1, 3 becomes -1, 1 with variance 1, which leaves the
                        // scale at about 1.
                        y[i] -= mean;
                        var += (double) y[i] * y[i];
                    }
                    scale = 1.0f / sqrtf((float) (var / a.ne00) + a.eps);
                }
                uint8_t * out = dst + i1 * a.nb1 + i2 * a.nb2 + i3 * a.nb3;
                for (int i = 0; i < a.ne00; i++) {
                    float v = y[i] * scale;
                    if (n_fuse >= 2) {
                        // The factor must come before the addend to give norm * mul + add. Both
                        // are broadcast over rows and planes by modulo but not along the row, so
                        // each needs a full row of ne00 values.
                        v *= load(ZARN_TYPE_F32, mul + (i1 % a.nef1[1]) * a.nbf1[1] + (i2 % a.nef2[1]) * a.nbf2[1] + (i3 % a.nef3[1]) * a.nbf3[1] + 4 * i);
                    }
                    if (n_fuse == 3) {
                        v += load(ZARN_TYPE_F32, add + (i1 % a.nef1[2]) * a.nbf1[2] + (i2 % a.nef2[2]) * a.nbf2[2] + (i3 % a.nef3[2]) * a.nbf3[2] + 4 * i);
                    }
                    store(ZARN_TYPE_F32, out + 4 * i, v);
                }
            }
        }
    }
    return true;
}

bool exec_soft_max(const zarn_mtl_dispatch & d, zarn_type tmask) {
    zarn_metal_kargs_soft_max a;
    uint8_t * src = ptr(d, 1);
    uint8_t * mask = ptr(d, 2);
    uint8_t * sinks = ptr(d, 3);
    uint8_t * dst = ptr(d, 4);
    if (!args_of(d, &a) || !src || !dst) {
        return false;
    }
    // an absent mask or sinks is bound as the source itself
    if (mask == src) {
        mask = nullptr;
    }
    if (sinks == src) {
        sinks = nullptr;
    }
    // The outermost extent is taken from the grid's z.
    const int ne03 = (int) d.grid[2];
    std::vector<float> v(a.ne00);
    for (int i3 = 0; i3 < ne03; i3++) {
        for (int i2 = 0; i2 < a.ne02; i2++) {
            float slope = 1.0f;
            if (a.max_bias > 0.0f) {
                const int h = i2;
                // Each head gets its own mask slope, in two series. With n_head_log2 = 8, heads 0
                // to 7 use m0 to the powers 1 to 8, and heads 8, 9, 10 use m1 to the powers 1, 3,
                // 5. Without max_bias the slope stays 1 and the mask is added as it is.
                slope = h < a.n_head_log2 ? powf(a.m0, (float) (h + 1)) : powf(a.m1, (float) (2 * (h - a.n_head_log2) + 1));
            }
            for (int i1 = 0; i1 < a.ne01; i1++) {
                const uint8_t * x = src + i1 * a.nb01 + i2 * a.nb02 + i3 * a.nb03;
                const uint8_t * m = mask ? mask + i1 * a.nb11 + (i2 % a.ne12) * a.nb12 + (i3 % a.ne13) * a.nb13 : nullptr;
                // A sink is one extra score per head. It takes part in the maximum here and in the
                // sum below but has no output element, so the row adds up to less than 1: scores
                // 0, 0 with a sink of 0 give 1/3 each.
                float mx = sinks ? load(ZARN_TYPE_F32, sinks + 4 * i2) : -INFINITY;
                for (int i = 0; i < a.ne00; i++) {
                    v[i] = load(ZARN_TYPE_F32, x + 4 * i) * a.scale + (m ? slope * load(tmask, m + i * zarn_type_size(tmask)) : 0.0f);
                    mx = fmaxf(mx, v[i]);
                }
                double sum = 0.0;
                for (int i = 0; i < a.ne00; i++) {
                    // Subtracting the maximum makes the largest exponent 0, so expf can't
                    // overflow, and the quotient stays the same. A mask value of minus infinity
                    // turns into a probability of 0.
                    v[i] = expf(v[i] - mx);
                    sum += v[i];
                }
                if (sinks) {
                    sum += expf(load(ZARN_TYPE_F32, sinks + 4 * i2) - mx);
                }
                uint8_t * out = dst + i1 * a.nb1 + i2 * a.nb2 + i3 * a.nb3;
                const float inv = (float) (1.0 / sum);
                for (int i = 0; i < a.ne00; i++) {
                    store(ZARN_TYPE_F32, out + 4 * i, v[i] * inv);
                }
            }
        }
    }
    return true;
}

// Solves for the pair index whose rotation makes r full turns over n_ctx_orig positions, that is,
// n_ctx_orig * base^(-2i / n_dims) = 2 * pi * r. exec_rope uses two such indices as the ends of
// its blending ramp.
float rope_yarn_corr(int n_dims, int n_ctx_orig, float r, float base) {
    return n_dims * logf(n_ctx_orig / (r * 2.0f * (float) M_PI)) / (2.0f * logf(base));
}

bool exec_rope(const zarn_mtl_dispatch & d, const std::string & kind, zarn_type t) {
    zarn_metal_kargs_rope a;
    uint8_t * src = ptr(d, 1);
    uint8_t * pos = ptr(d, 2);
    uint8_t * ff = ptr(d, 3);
    uint8_t * dst = ptr(d, 4);
    if (!args_of(d, &a) || !src || !pos || !dst) {
        return false;
    }
    const bool imrope  = cst(d, 800) != 0;
    const bool is_back = cst(d, 801) != 0;
    // Rounded outwards, down here and up for high, and kept within 0 and n_dims - 1.
    const float low  = fmaxf(0.0f, floorf(rope_yarn_corr(a.n_dims, a.n_ctx_orig, a.beta_fast, a.freq_base)));
    const float high = fminf((float) (a.n_dims - 1), ceilf(rope_yarn_corr(a.n_dims, a.n_ctx_orig, a.beta_slow, a.freq_base)));
    auto position = [&](int idx) {
        int32_t p;
        memcpy(&p, pos + 4 * idx, 4);
        return (float) p;
    };
    const bool vision = kind == "vision";
    // The "norm" kind rotates neighbouring elements i0 and i0 + 1; the others pair an element of
    // the first half with its counterpart in the second.
    const bool neox_like = kind != "norm";
    const int rot_end = vision ? 2 * a.n_dims : a.n_dims;
    const int sect_sum = a.sect_0 + a.sect_1 + a.sect_2 + a.sect_3;
    for (int i3 = 0; i3 < a.ne03; i3++) {
        for (int i2 = 0; i2 < a.ne02; i2++) {
            for (int i1 = 0; i1 < a.ne01; i1++) {
                const uint8_t * x = src + i1 * a.nb01 + i2 * a.nb02 + i3 * a.nb03;
                uint8_t * y = dst + i1 * a.nb1 + i2 * a.nb2 + i3 * a.nb3;
                for (int i0 = 0; i0 < a.ne0; i0 += 2) {
                    // Elements past the rotated part are copied unchanged at their own index: with
                    // ne0 = 64 and rot_end = 32, that is 32 to 63. The rotation covers exactly the
                    // elements below rot_end in either pairing, so the two never overlap.
                    if (i0 >= rot_end) {
                        store(t, y + i0 * a.nb0, load(t, x + i0 * a.nb00));
                        store(t, y + (i0 + 1) * a.nb0, load(t, x + (i0 + 1) * a.nb00));
                        continue;
                    }
                    float p = position(i2);
                    float exponent = (float) i0;
                    if (kind == "multi") {
                        // The position tensor holds four lists of ne02 values one after another,
                        // so i2 + k * ne02 is the position on axis k. The modulo starts the
                        // sections again if there are more pairs than they cover.
                        const int sector = (i0 / 2) % sect_sum;
                        if (imrope) {
                            // The axes are interleaved pair by pair until each section is used up.
                            // With sections 3, 2, 2, 0, sectors 0 to 6 take axes 0, 1, 2, 0, 1, 2,
                            // 0; whatever fits none of the three takes the fourth axis.
                            if (sector % 3 == 1 && sector < 3 * a.sect_1) {
                                p = position(i2 + a.ne02);
                            } else if (sector % 3 == 2 && sector < 3 * a.sect_2) {
                                p = position(i2 + 2 * a.ne02);
                            } else if (sector % 3 == 0 && sector < 3 * a.sect_0) {
                                p = position(i2);
                            } else {
                                p = position(i2 + 3 * a.ne02);
                            }
                        } else if (sector < a.sect_0) {
                            // Without interleaving, the sections are consecutive runs: with
                            // sections 16, 24, 24, pairs 0 to 15 use axis 0, 16 to 39 axis 1 and
                            // 40 to 63 axis 2.
                            p = position(i2);
                        } else if (sector < a.sect_0 + a.sect_1) {
                            p = position(i2 + a.ne02);
                        } else if (sector < a.sect_0 + a.sect_1 + a.sect_2) {
                            p = position(i2 + 2 * a.ne02);
                        } else {
                            p = position(i2 + 3 * a.ne02);
                        }
                    } else if (vision) {
                        // the first section's bounds decide: pairs below sect_0 take the first position
                        const int sector = (i0 / 2) % (a.sect_0 + a.sect_1);
                        int index;
                        if (sector < a.sect_0) {
                            p = position(i2);
                            index = sector;
                        } else {
                            p = position(i2 + a.ne02);
                            index = sector - a.sect_0;
                        }
                        // The frequencies start again in each section, unlike the other kinds,
                        // where the exponent runs on through the row. With sect_0 = 10, sector 12
                        // has index 2 and exponent 4.
                        exponent = 2.0f * index;
                    }
                    // The angle falls geometrically along the row: freq_base = 10000, n_dims = 4,
                    // i0 = 2 and position 3 give 3 * 10000^-0.5 = 0.03.
                    float theta = p * powf(a.freq_base, -exponent / a.n_dims);
                    // As in exec_soft_max, a binding equal to the source means the operand is
                    // absent. Otherwise there is one divisor per pair.
                    if (a.src2 && ff != src) {
                        theta /= load(ZARN_TYPE_F32, ff + 4 * (i0 / 2));
                    }
                    float theta_i = a.freq_scale * theta;
                    float mscale = a.attn_factor;
                    if (a.ext_factor != 0.0f) {
                        // The ramp is 1 up to pair low and falls to 0 at pair high, so early pairs
                        // keep more of the unscaled angle and late ones get the scaled angle. With
                        // low = 4, high = 8 and ext_factor = 1, pair 6 is an even mix. The 0.001
                        // guards the division when low and high meet.
                        const float ramp = 1.0f - fminf(1.0f, fmaxf(0.0f, ((float) (i0 / 2) - low) / fmaxf(0.001f, high - low)));
                        const float mix = ramp * a.ext_factor;
                        theta_i = theta_i * (1.0f - mix) + theta * mix;
                        // The magnitude grows with the context extension: freq_scale = 0.25 gives
                        // a factor of 1 + 0.1 * ln 4, about 1.14.
                        mscale *= 1.0f + 0.1f * logf(1.0f / a.freq_scale);
                    }
                    const float c = cosf(theta_i) * mscale;
                    float s = sinf(theta_i) * mscale;
                    // The backward pass turns by the opposite angle, for which flipping the sine
                    // is enough; the magnitude factor stays the same.
                    if (is_back) {
                        s = -s;
                    }
                    int j0 = i0, j1 = i0 + 1;
                    if (neox_like) {
                        j0 = i0 / 2;
                        // The partner lies half the rotated length away. For i0 = 2 and n_dims = 8
                        // the pair is 1 and 5; for vision, which rotates 2 * n_dims elements, it
                        // is 1 and 9.
                        j1 = i0 / 2 + (vision ? a.n_dims : a.n_dims / 2);
                    }
                    // Both elements are read before either is written, and no two pairs share an
                    // element, so the rotation also works in place.
                    const float x0 = load(t, x + j0 * a.nb00);
                    const float x1 = load(t, x + j1 * a.nb00);
                    store(t, y + j0 * a.nb0, x0 * c - x1 * s);
                    store(t, y + j1 * a.nb0, x0 * s + x1 * c);
                }
            }
        }
    }
    return true;
}

// Matrix products --------------------------------------------------------------------------------------------

struct mm_shape {
    // The shape exec_mul works from, so that one loop serves argument records with different
    // layouts. The 0 group is the weights, the 1 group the second factor, and ne0 and ne1 the
    // destination.
    int64_t  ne00, ne01, ne02, ne11, ne12, ne13;
    uint64_t nb01, nb02, nb03, nb10, nb11, nb12, nb13;
    // r2 and r3 say how many consecutive planes of the second factor share one plane of weights.
    int64_t  r2, r3, ne0, ne1;
};

// Output element i01 of column i11 is the dot product of weight row i01 with that column. The
// result is always packed F32, so it needs extents but no strides.
bool exec_mul(const zarn_mtl_dispatch & d, zarn_type tw, zarn_type tb, const mm_shape & s) {
    uint8_t * w = ptr(d, 1);
    uint8_t * b = ptr(d, 2);
    uint8_t * dst = ptr(d, 3);
    // r2 and r3 are divisors below, so a record with zero there is refused.
    if (!w || !b || !dst || s.r2 <= 0 || s.r3 <= 0) {
        return false;
    }
    std::vector<float> wr(s.ne00), br(s.ne00);
    for (int64_t i13 = 0; i13 < s.ne13; i13++) {
        for (int64_t i12 = 0; i12 < s.ne12; i12++) {
            for (int64_t i11 = 0; i11 < s.ne11; i11++) {
                const uint8_t * col = b + i11 * s.nb11 + i12 * s.nb12 + i13 * s.nb13;
                // Adjacent floats can be copied in one go; other types and strides are converted
                // element by element.
                if (tb == ZARN_TYPE_F32 && s.nb10 == 4) {
                    memcpy(br.data(), col, (size_t) s.ne00 * 4);
                } else {
                    for (int64_t k = 0; k < s.ne00; k++) {
                        br[k] = load(tb, col + k * s.nb10);
                    }
                }
                // With ne0 = 4, ne1 = 3 and ne12 = 2, column 2 of plane 1 starts at ((0 * 2 + 1) *
                // 3 + 2) * 4 = 20.
                float * out = (float *) (dst) + ((i13 * s.ne12 + i12) * s.ne1 + i11) * s.ne0;
                for (int64_t i01 = 0; i01 < s.ne01; i01++) {
                    // Integer division spreads the weight planes: with ne12 = 4 and r2 = 2, the
                    // planes of the second factor use weight planes 0, 0, 1, 1.
                    row_to_f32(tw, w + i01 * s.nb01 + (i12 / s.r2) * s.nb02 + (i13 / s.r3) * s.nb03, wr.data(), s.ne00);
                    // f32 accumulation, as the kernels' partial sums
                    float acc = 0.0f;
                    for (int64_t k = 0; k < s.ne00; k++) {
                        acc += wr[k] * br[k];
                    }
                    out[i01] = acc;
                }
            }
        }
    }
    return true;
}

bool exec_mul_mv(const zarn_mtl_dispatch & d, zarn_type tw, zarn_type tb, bool ext) {
    mm_shape s{};
    // The two kernel families have records of different layout, so the right one must be chosen
    // before args_of can check the size. ne13 is filled in below for both.
    if (ext) {
        zarn_metal_kargs_mul_mv_ext a;
        if (!args_of(d, &a)) {
            return false;
        }
        s = { a.ne00, a.ne01, a.ne02, a.ne11, a.ne12, 0, a.nb01, a.nb02, a.nb03, a.nb10, a.nb11, a.nb12, a.nb13, a.r2, a.r3, a.ne0, a.ne1 };
    } else {
        zarn_metal_kargs_mul_mv a;
        if (!args_of(d, &a)) {
            return false;
        }
        s = { a.ne00, a.ne01, a.ne02, a.ne11, a.ne12, 0, a.nb01, a.nb02, a.nb03, a.nb10, a.nb11, a.nb12, a.nb13, a.r2, a.r3, a.ne0, a.ne1 };
    }
    // The grid's z counts the planes of dimensions 2 and 3 together, so 6 planes with ne12 = 2
    // means ne13 = 3. An empty dimension 2 gives 0 and skips the product instead of dividing by
    // zero.
    s.ne13 = s.ne12 > 0 ? d.grid[2] / s.ne12 : 0;
    return exec_mul(d, tw, tb, s);
}

bool exec_mul_mm(const zarn_mtl_dispatch & d, zarn_type tw, zarn_type tb) {
    zarn_metal_kargs_mul_mm a;
    if (!args_of(d, &a)) {
        return false;
    }
    // The destination's extents stand in for the weight rows and the columns of the second factor,
    // which they equal in a matrix product. ne13 comes from function constant 703.
    mm_shape s = { a.ne00, a.ne0, a.ne02, a.ne1, a.ne12, cst(d, 703), a.nb01, a.nb02, a.nb03, a.nb10, a.nb11, a.nb12, a.nb13, a.r2, a.r3, a.ne0, a.ne1 };
    return exec_mul(d, tw, tb, s);
}

// The weight types the matrix products take; unlike is_plain, this leaves out I32.
bool mm_type(zarn_type t) {
    return t == ZARN_TYPE_F32 || t == ZARN_TYPE_F16 || t == ZARN_TYPE_Q8_0 || t == ZARN_TYPE_Q4_0;
}

bool exec_add_id(const zarn_mtl_dispatch & d) {
    zarn_metal_kargs_add_id a;
    uint8_t * s0 = ptr(d, 1);
    uint8_t * s1 = ptr(d, 2);
    uint8_t * ids = ptr(d, 3);
    uint8_t * dst = ptr(d, 4);
    if (!args_of(d, &a) || !s0 || !s1 || !ids || !dst) {
        return false;
    }
    // grid: rows (i1) by planes (i2) of the first source
    for (uint32_t i2 = 0; i2 < d.grid[1]; i2++) {
        for (uint32_t i1 = 0; i1 < d.grid[0]; i1++) {
            int32_t e;
            // Each row of each plane has its own id, which picks the row of the second source to
            // add. The destination is written packed, whatever the source strides are.
            memcpy(&e, ids + i2 * a.nb21 + 4 * i1, 4);
            const float * x = (const float *) (s0 + i1 * a.nb01 + i2 * a.nb02);
            const float * b = (const float *) (s1 + (int64_t) e * a.nb11);
            float * y = (float *) dst + ((int64_t) i2 * a.ne1 + i1) * a.ne0;
            for (int64_t i = 0; i < a.ne0; i++) {
                y[i] = x[i] + b[i];
            }
        }
    }
    return true;
}

bool exec_fwht(const zarn_mtl_dispatch & d, int n) {
    zarn_metal_kargs_fwht a;
    uint8_t * src = ptr(d, 1);
    uint8_t * dst = ptr(d, 2);
    if (!args_of(d, &a) || !src || !dst || n <= 0) {
        return false;
    }
    // This scale makes the transform its own inverse: applied twice, the plain butterflies
    // multiply a row by n, and the two factors of 1 / sqrt(n) cancel that.
    const float scale = 1.0f / sqrtf((float) n);
    std::vector<float> v(n);
    for (int r = 0; r < a.nrows; r++) {
        memcpy(v.data(), src + (size_t) r * n * 4, (size_t) n * 4);
        for (float & x : v) {
            x *= scale;
        }
        // Each pass combines values h apart and doubles h, so n must be a power of two for j + h
        // to stay inside the row. For n = 2, the row 1, 3 becomes 4, -2 before scaling, about
        // 2.83, -1.41 with it.
        for (int h = 1; h < n; h *= 2) {
            for (int i = 0; i < n; i += 2 * h) {
                for (int j = i; j < i + h; j++) {
                    const float x = v[j], y = v[j + h];
                    v[j] = x + y;
                    v[j + h] = x - y;
                }
            }
        }
        memcpy(dst + (size_t) r * n * 4, v.data(), (size_t) n * 4);
    }
    return true;
}

bool exec_memset_i64(const zarn_mtl_dispatch & d) {
    zarn_metal_kargs_memset a;
    uint8_t * dst = ptr(d, 1);
    if (!args_of(d, &a) || !dst) {
        return false;
    }
    // The number of values is the total thread count, grid times threadgroup size: a grid of 10
    // with 4 threads each fills 40 values, or 320 bytes. The cast makes the whole product 64 bits
    // wide.
    const uint64_t n = (uint64_t) d.grid[0] * d.grid[1] * d.grid[2] * d.tpg[0] * d.tpg[1] * d.tpg[2];
    for (uint64_t i = 0; i < n; i++) {
        memcpy(dst + 8 * i, &a.val, 8);
    }
    return true;
}

bool exec_count_equal(const zarn_mtl_dispatch & d) {
    zarn_metal_kargs_count_equal a;
    uint8_t * s0 = ptr(d, 1);
    uint8_t * s1 = ptr(d, 2);
    uint8_t * dst = ptr(d, 3);
    if (!args_of(d, &a) || !s0 || !s1 || !dst) {
        return false;
    }
    int64_t count;
    // The count is added to what the destination already holds, so it has to be set to zero
    // beforehand if only this dispatch is to count.
    memcpy(&count, dst, 8);
    for (int i3 = 0; i3 < a.ne03; i3++) {
        for (int i2 = 0; i2 < a.ne02; i2++) {
            for (int i1 = 0; i1 < a.ne01; i1++) {
                for (int i0 = 0; i0 < a.ne00; i0++) {
                    int32_t x, y;
                    // Both sources are compared as 32-bit integers over the first one's extents,
                    // without broadcasting, so their shapes must agree.
                    memcpy(&x, s0 + i0 * a.nb00 + i1 * a.nb01 + i2 * a.nb02 + i3 * a.nb03, 4);
                    memcpy(&y, s1 + i0 * a.nb10 + i1 * a.nb11 + i2 * a.nb12 + i3 * a.nb13, 4);
                    count += x == y;
                }
            }
        }
    }
    memcpy(dst, &count, 8);
    return true;
}

bool exec_silu_back(const zarn_mtl_dispatch & d) {
    zarn_metal_kargs_silu_back a;
    const float * dy = (const float *) ptr(d, 1);
    const float * x = (const float *) ptr(d, 2);
    float * dst = (float *) ptr(d, 3);
    if (!args_of(d, &a) || !dy || !x || !dst) {
        return false;
    }
    for (int64_t i = 0; i < a.ne; i++) {
        const float s = 1.0f / (1.0f + expf(-x[i]));
        // The derivative of x * sigmoid(x), written with s so that expf is called once per
        // element. At x = 0, s is 0.5 and the gradient is halved.
        dst[i] = dy[i] * s * (1.0f + x[i] * (1.0f - s));
    }
    return true;
}

bool exec_snake(const zarn_mtl_dispatch & d) {
    zarn_metal_kargs_snake k;
    const float * x = (const float *) ptr(d, 1);
    const float * a = (const float *) ptr(d, 2);
    const float * b = (const float *) ptr(d, 3);
    float * y = (float *) ptr(d, 4);
    if (!args_of(d, &k) || !x || !a || !b || !y) {
        return false;
    }
    for (int64_t i = 0; i < (int64_t) k.T * k.C; i++) {
        // Each run of T consecutive values shares one entry of a and one of b: with T = 100,
        // element 250 uses entry 2.
        const int64_t c = i / k.T;
        const float s = sinf(a[c] * x[i]);
        y[i] = x[i] + s * s * b[c];
    }
    return true;
}

// Parameters (and moments) updated in place; the hyper-parameters come last.
bool exec_opt_step_adamw(const zarn_mtl_dispatch & d) {
    zarn_metal_kargs_opt_step_adamw k;
    float * x = (float *) ptr(d, 1);
    const float * g = (const float *) ptr(d, 2);
    float * m = (float *) ptr(d, 3);
    float * v = (float *) ptr(d, 4);
    const float * h = (const float *) ptr(d, 5);
    if (!args_of(d, &k) || !x || !g || !m || !v || !h) {
        return false;
    }
    // The order of the hyper-parameter buffer is fixed by these indices. beta1h and beta2h are
    // ready-made factors for the moments; no step count is used here.
    const float alpha = h[0], beta1 = h[1], beta2 = h[2], eps = h[3], wd = h[4], beta1h = h[5], beta2h = h[6];
    for (int64_t i = 0; i < k.np; i++) {
        // Both moments are updated before the parameter, which uses their new values. The buffers
        // keep them without the beta1h and beta2h factors, which go only into the locals, or they
        // would build up from step to step.
        m[i] = m[i] * beta1 + g[i] * (1.0f - beta1);
        v[i] = v[i] * beta2 + g[i] * g[i] * (1.0f - beta2);
        const float mh = m[i] * beta1h;
        const float vh = sqrtf(v[i] * beta2h) + eps;
        // Weight decay shrinks the parameter directly and doesn't pass through the moments: alpha
        // = 0.1 and wd = 0.01 multiply x by 0.999 before the step is taken off.
        x[i] = x[i] * (1.0f - alpha * wd) - alpha * mh / vh;
    }
    return true;
}

bool exec_opt_step_sgd(const zarn_mtl_dispatch & d) {
    zarn_metal_kargs_opt_step_sgd k;
    float * x = (float *) ptr(d, 1);
    const float * g = (const float *) ptr(d, 2);
    const float * h = (const float *) ptr(d, 3);
    if (!args_of(d, &k) || !x || !g || !h) {
        return false;
    }
    for (int64_t i = 0; i < k.np; i++) {
        // h[0] is the step size and h[1] the weight decay. For x = 1, g = 2, h[0] = 0.1 and h[1] =
        // 0.5 the result is 0.95 - 0.2 = 0.75.
        x[i] = x[i] * (1.0f - h[0] * h[1]) - h[0] * g[i];
    }
    return true;
}

} // namespace

void zarn_metal_exec_set_table_only(bool table_only) {
    g_table_only.store(table_only);
}

// The answers here and the kernel names handled by zarn_metal_exec_dispatch have to be changed
// together, since an accepted operator is later expected to run there.
bool zarn_metal_exec_supports(const zarn_tensor * op) {
    if (g_table_only.load()) {
        return true;
    }
    const zarn_tensor * s0 = op->src[0];
    switch (op->op) {
        case ZARN_OP_NONE: case ZARN_OP_RESHAPE: case ZARN_OP_VIEW: case ZARN_OP_PERMUTE: case ZARN_OP_TRANSPOSE:
            return true;
        case ZARN_OP_DUP: case ZARN_OP_CPY: case ZARN_OP_CONT:
            // F32 and F16 convert to each other, to themselves and to the block types. A block
            // source can only be decoded to F32 or F16, so block to block is refused, and so are
            // integers.
            if (is_plain(s0->type) && s0->type != ZARN_TYPE_I32) {
                return op->type == ZARN_TYPE_F32 || op->type == ZARN_TYPE_F16 || is_block(op->type);
            }
            return is_block(s0->type) && (op->type == ZARN_TYPE_F32 || op->type == ZARN_TYPE_F16);
        case ZARN_OP_GET_ROWS:
            // I32 is allowed on top of the weight types because exec_get_rows copies such rows
            // unconverted.
            return mm_type(s0->type) || s0->type == ZARN_TYPE_I32;
        case ZARN_OP_SET_ROWS:
            return s0->type == ZARN_TYPE_F32 && (op->type == ZARN_TYPE_F32 || op->type == ZARN_TYPE_F16);
        case ZARN_OP_REPEAT: case ZARN_OP_CONCAT:
            return op->type == ZARN_TYPE_F32 || op->type == ZARN_TYPE_F16;
        case ZARN_OP_SET:
            return (op->type == ZARN_TYPE_F32 || op->type == ZARN_TYPE_F16) && s0->type == op->type && op->src[1]->type == op->type;
        case ZARN_OP_ACC:
            return true;
        case ZARN_OP_ADD_ID: case ZARN_OP_COUNT_EQUAL: case ZARN_OP_SILU_BACK:
            return true;
        case ZARN_OP_ADD: case ZARN_OP_SUB: case ZARN_OP_MUL: case ZARN_OP_DIV:
        case ZARN_OP_SQR: case ZARN_OP_SQRT: case ZARN_OP_LOG: case ZARN_OP_SIN: case ZARN_OP_COS: case ZARN_OP_SCALE:
        case ZARN_OP_CLAMP: case ZARN_OP_LEAKY_RELU: case ZARN_OP_FILL: case ZARN_OP_UNARY: case ZARN_OP_GLU:
            return true;
        case ZARN_OP_NORM: case ZARN_OP_RMS_NORM:
            return s0->type == ZARN_TYPE_F32 && op->type == ZARN_TYPE_F32;
        case ZARN_OP_SOFT_MAX:
            return s0->type == ZARN_TYPE_F32;
        case ZARN_OP_ROPE: case ZARN_OP_ROPE_BACK: {
            const int mode = zarn_get_op_params_i32(op, 2);
            const bool known = mode == 0 || mode == 2 || mode == 8 || mode == 24 || mode == 40;
            return known && (s0->type == ZARN_TYPE_F32 || s0->type == ZARN_TYPE_F16);
        }
        case ZARN_OP_MUL_MAT:
            return mm_type(s0->type) && op->src[1]->type == ZARN_TYPE_F32;
        case ZARN_OP_OPT_STEP_ADAMW: case ZARN_OP_OPT_STEP_SGD:
            return s0->type == ZARN_TYPE_F32;
        default:
            return false;
    }
}

// Kernels are told apart by name prefix, and the numbers passed along are the lengths of those
// prefixes, so the two must change together. False means the kernel was not computed.
bool zarn_metal_exec_dispatch(const zarn_mtl_dispatch & d) {
    const std::string & n = d.pipeline;
    if (has_prefix(n, "kernel_cpy_")) {
        auto w = types_of(n, 11);
        return w.size() == 2 && exec_cpy(d, w[0], w[1]);
    }
    if (has_prefix(n, "kernel_get_rows_")) {
        return exec_get_rows(d, type_by_name(n.substr(16)));
    }
    if (has_prefix(n, "kernel_set_rows_")) {
        auto w = types_of(n, 16);
        return w.size() == 3 && exec_set_rows(d, w[0], w[1], w[2]);
    }
    if (has_prefix(n, "kernel_repeat_")) {
        return exec_repeat(d, type_by_name(n.substr(14)));
    }
    if (has_prefix(n, "kernel_concat_")) {
        return exec_concat(d, type_by_name(n.substr(14)));
    }
    if (has_prefix(n, "kernel_unary_")) {
        return exec_unary(d, first_type(n, 13), has_suffix(n, "_4"));
    }
    if (has_prefix(n, "kernel_bin_fuse_")) {
        return exec_bin(d, first_type(n, 16), has_suffix(n, "_4"));
    }
    // "kernel_geglu_" is also a prefix of the erf and quick names, so the longer kinds come first.
    // Even a wrong hit would go on to the next kind, because a remainder such as "erf_f32" names
    // no type.
    for (const char * g : { "reglu", "geglu_erf", "geglu_quick", "swiglu_oai", "geglu", "swiglu" }) {
        const std::string pre = std::string("kernel_") + g + "_";
        if (has_prefix(n, pre.c_str())) {
            const zarn_type t = type_by_name(n.substr(pre.size()));
            if (t != ZARN_TYPE_COUNT) {
                return exec_glu(d, g, t);
            }
        }
    }
    if (has_prefix(n, "kernel_rms_norm") || has_prefix(n, "kernel_norm")) {
        // "_mul_add" contains "_mul" and has to be looked for first. The number counts the fused
        // steps: the norm alone is 1, with a factor 2, with factor and addend 3.
        const int n_fuse = n.find("_mul_add") != std::string::npos ? 3 : n.find("_mul") != std::string::npos ? 2 : 1;
        return exec_norm(d, has_prefix(n, "kernel_rms_norm"), n_fuse);
    }
    if (has_prefix(n, "kernel_soft_max_")) {
        return exec_soft_max(d, first_type(n, 16));
    }
    if (has_prefix(n, "kernel_rope_")) {
        // The kind runs to the next underscore and the type follows it: in "kernel_rope_multi_f32"
        // the underscore is at 17, the kind is "multi" and the type starts at 18.
        const size_t us = n.find('_', 12);
        return us != std::string::npos && exec_rope(d, n.substr(12, us - 12), first_type(n, us + 1));
    }
    if (n == "kernel_memset_i64") {
        return exec_memset_i64(d);
    }
    if (has_prefix(n, "kernel_count_equal_")) {
        return exec_count_equal(d);
    }
    if (n == "kernel_silu_back_f32") {
        return exec_silu_back(d);
    }
    if (n == "kernel_add_id") {
        return exec_add_id(d);
    }
    if (n == "kernel_snake_f32") {
        return exec_snake(d);
    }
    if (n == "kernel_opt_step_adamw_f32") {
        return exec_opt_step_adamw(d);
    }
    if (n == "kernel_opt_step_sgd_f32") {
        return exec_opt_step_sgd(d);
    }
    if (has_prefix(n, "kernel_fwht_f32_")) {
        // The row length is part of the name. atoi gives 0 if no number is there, and exec_fwht
        // refuses that.
        return exec_fwht(d, atoi(n.c_str() + 16));
    }
    // the expert-routed kernels have no host form
    const bool routed = has_prefix(n, "kernel_mul_mv_id_") || has_prefix(n, "kernel_mul_mm_id_");
    // Must come before the plain "kernel_mul_mv_" test, which these names also match; there, "ext"
    // would be read as a type and the dispatch would fail.
    if (!routed && has_prefix(n, "kernel_mul_mv_ext_")) {
        auto w = types_of(n, 18);
        return w.size() >= 2 && exec_mul_mv(d, w[0], w[1], true);
    }
    if (!routed && has_prefix(n, "kernel_mul_mv_")) {
        auto w = types_of(n, 14);
        return w.size() >= 2 && exec_mul_mv(d, w[0], w[1], false);
    }
    if (!routed && has_prefix(n, "kernel_mul_mm_")) {
        auto w = types_of(n, 14);
        return w.size() == 2 && exec_mul_mm(d, w[0], w[1]);
    }
    // Reached by names that no branch above took, the routed products among them. In this mode
    // they succeed without any output being written.
    if (g_table_only.load()) {
        return true;
    }
    ZARN_LOG_ERROR("%s: no host form for kernel '%s'\n", "zarn_metal_exec_dispatch", n.c_str());
    return false;
}
