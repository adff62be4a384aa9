// Weights interleaved across rows: every layout's converter, packer and kernels against the plain
// layout's dot products; the CPU_REPACK buffer in graphs at 1, 3 and 8 threads; a model loaded with and
// without repacking.
#include "log-capture.h"
#include "zarn-alloc.h"
#include "zarn-backend.h"
#include "zarn-cpu.h"
#include "zarn.h"

#include "zarn-cpu/cpu-features.h"
#include "zarn-cpu/repack.h"

#include "fixtures/cpu-forms.h"
#include "fixtures/tiny-model.h"
#include "fixtures/zarn-abort.h"
#include "fixtures/random-values.h"
#include "vomba.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using zarn::cpu::repack::layout_desc;

namespace {

std::vector<const layout_desc *> all_layouts() {
    size_t n = 0;
    const layout_desc * l = zarn::cpu::repack::layouts(&n);
    std::vector<const layout_desc *> v;
    for (size_t i = 0; i < n; i++) {
        v.push_back(&l[i]);
    }
    return v;
}

// Plain rows of the type from f32 values (nrow rows of n values).
std::vector<uint8_t> quantize_rows(zarn_type type, const std::vector<float> & v, int64_t nrow, int64_t n) {
    const size_t rs = zarn_row_size(type, n);
    std::vector<uint8_t> out(rs * (size_t) nrow);
    for (int64_t r = 0; r < nrow; r++) {
        zarn_get_type_traits_cpu(type)->from_float(v.data() + r * n, out.data() + r * rs, n);
    }
    return out;
}

// A bare tensor header over caller memory, as the converters see it.
zarn_tensor header(zarn_type type, int64_t ne0, int64_t ne1, void * data) {
    zarn_tensor t {};
    t.type = type;
    t.ne[0] = ne0; t.ne[1] = ne1; t.ne[2] = 1; t.ne[3] = 1;
    t.nb[0] = zarn_type_size(type);
    t.nb[1] = zarn_row_size(type, ne0);
    t.nb[2] = t.nb[1] * ne1;
    t.nb[3] = t.nb[2];
    t.data = data;
    std::snprintf(t.name, sizeof(t.name), "w");
    return t;
}

int64_t block_values(const layout_desc * L) {
    return zarn_blck_size(L->type);
}

struct form {
    const char *         name;
    zarn_repack_kernel_t gemv;
    zarn_repack_kernel_t gemm;
};

// The forms of a layout that this build has and this processor runs: the portable one, the entry,
// and each wide form by name.
std::vector<form> forms_of(const layout_desc * L) {
    std::vector<form> f = { { "generic", L->gemv_generic, L->gemm_generic }, { "entry", L->gemv, L->gemm } };
    for (const cpu_form & cf : cpu_wide_forms()) {
        const bool avx2 = std::string(cf.name) == "avx2";
        const zarn_repack_kernel_t gv = avx2 ? L->gemv_avx2 : L->gemv_avx512;
        const zarn_repack_kernel_t gm = avx2 ? L->gemm_avx2 : L->gemm_avx512;
        if (cf.runs && gv != nullptr && gm != nullptr) {
            f.push_back({ cf.name, gv, gm });
        }
    }
    // the AVX-VNNI prompt tiles run beside the AVX2 single-row kernels
    if (cpu_avxvnni_form().runs && L->gemm_avxvnni != nullptr && L->gemv_avx2 != nullptr) {
        f.push_back({ "avxvnni", L->gemv_avx2, L->gemm_avxvnni });
    }
    return f;
}

// One repacked weight, its plain rows and activations of act_rows rows: plain products by the type's
// dot product, and every form's gemv (each row alone) and gemm (whole groups of four).
struct product_case {
    const layout_desc * L;
    int64_t nrow, n, act_rows;
    std::vector<uint8_t> plain, image;
    std::vector<float>   act;
    std::vector<float>   want;     // [row m][column r] by the plain dot product
    std::vector<double>  abs_sum;  // sum of |w a| over the dequantized values, for the tolerance
    std::vector<uint8_t> act_rows_q;  // plain activation rows
    std::vector<uint8_t> act_packed;  // groups of four packed rows

    product_case(const layout_desc * l, int64_t nrow_, int64_t n_, int64_t act_rows_, uint32_t seed,
                 std::vector<uint8_t> plain_ = {}, std::vector<float> act_ = {})
        : L(l), nrow(nrow_), n(n_), act_rows(act_rows_), plain(std::move(plain_)), act(std::move(act_)) {
        if (plain.empty()) {
            plain = quantize_rows(L->type, random_values(nrow * n, seed), nrow, n);
        }
        if (act.empty()) {
            act = random_values(act_rows * n, seed + 1, -2.0f, 2.0f);
        }
        image.assign(plain.size(), 0);
        zarn_tensor t = header(L->type, n, nrow, image.data());
        EXPECT_EQ(L->repack(&t, plain.data(), plain.size()), 0);

        const zarn_type_traits_cpu * tr = zarn_get_type_traits_cpu(L->type);
        EXPECT_EQ(tr->vec_dot_type, L->act_type);
        const size_t ars = zarn_row_size(L->act_type, n);
        act_rows_q = quantize_rows(L->act_type, act, act_rows, n);
        act_packed.assign(ars * (size_t) act_rows, 0);
        for (int64_t g = 0; g + 4 <= act_rows; g += 4) {
            L->pack_mat(act.data() + g * n, act_packed.data() + g * ars, n);
        }
        const size_t wrs = zarn_row_size(L->type, n);
        std::vector<float> wf((size_t) n), af((size_t) n);
        want.assign((size_t) (act_rows * nrow), 0.0f);
        abs_sum.assign(want.size(), 0.0);
        for (int64_t m = 0; m < act_rows; m++) {
            dequant_act(act_rows_q.data() + m * ars, af);
            for (int64_t r = 0; r < nrow; r++) {
                tr->vec_dot((int) n, &want[m * nrow + r], 0, plain.data() + r * wrs, 0, act_rows_q.data() + m * ars, 0, 1);
                zarn_get_type_traits(L->type)->to_float(plain.data() + r * wrs, wf.data(), n);
                double s = 0;
                for (int64_t i = 0; i < n; i++) {
                    s += std::fabs((double) wf[i] * af[i]);
                }
                abs_sum[m * nrow + r] = s;
            }
        }
    }

    void dequant_act(const uint8_t * row, std::vector<float> & out) const {
        if (L->act_type == ZARN_TYPE_Q8_0) {
            zarn_get_type_traits(ZARN_TYPE_Q8_0)->to_float(row, out.data(), n);
            return;
        }
        for (int64_t b = 0; b < n / 256; b++) {
            const block_q8_K & k = ((const block_q8_K *) row)[b];
            for (int i = 0; i < 256; i++) {
                out[b * 256 + i] = k.d * k.qs[i];
            }
        }
    }

    // Both kernels of a form over all columns: gemv row by row, gemm over the whole groups of four.
    std::vector<float> run_gemv(const form & f) const {
        std::vector<float> out(want.size(), NAN);
        const size_t ars = zarn_row_size(L->act_type, n);
        for (int64_t m = 0; m < act_rows; m++) {
            f.gemv((int) n, out.data() + m * nrow, 1, image.data(), act_rows_q.data() + m * ars, 1, (int) nrow);
        }
        return out;
    }
    std::vector<float> run_gemm(const form & f) const {
        std::vector<float> out(want.size(), NAN);
        f.gemm((int) n, out.data(), (size_t) nrow, image.data(), act_packed.data(), (int) (act_rows / 4 * 4), (int) nrow);
        return out;
    }

    // f32 sums of block products: about one rounding of the running sum per step.
    double tolerance(size_t i) const {
        return (double) (n / 4 + 16) * 1.2e-7 * abs_sum[i] + 1e-6;
    }

    // Every form's gemv (row by row) and gemm (whole groups of four) against the plain products, bit
    // for bit or within the tolerance; gemm leaves the rows past the last group alone.
    void check_forms(bool exact) const {
        for (const form & f : forms_of(L)) {
            SCOPED_TRACE(f.name);
            const std::vector<float> gv = run_gemv(f);
            const std::vector<float> gm = run_gemm(f);
            for (size_t i = 0; i < want.size(); i++) {
                const double tol = exact ? 0.0 : tolerance(i);
                ASSERT_NEAR(gv[i], want[i], tol) << "gemv at " << i;
                if ((int64_t) i < act_rows / 4 * 4 * nrow) {
                    ASSERT_NEAR(gm[i], want[i], tol) << "gemm at " << i;
                } else {
                    ASSERT_TRUE(std::isnan(gm[i])) << "gemm wrote leftover row element " << i;
                }
            }
        }
    }
};

struct shape_case {
    int64_t rows_per_group; // multiples of the layout's C
    int64_t blocks;
    int64_t act_rows;
    const char * why;
};

const shape_case k_shapes[] = {
    { 1, 1, 4, "one group, one block, one gemm group" },
    { 3, 3, 9, "several groups and blocks, one row left for gemv" },
    { 2, 8, 6, "long rows, two leftover activation rows" },
    { 9, 2, 8, "sixteen-row panels side by side and a lone group after them, two activation groups" },
    { 7, 136, 4, "k in two parts of a kernel's weight rewrite, the second panel partly filled" },
    { 2, 3, 17, "enough activation groups for a tile to decode the weight codes once for all of them" },
    { 14, 260, 8, "panels in several chunks over k in three parts, a last chunk of four panels taken two at a time" },
    { 5, 2, 16, "decoded weight codes taken three groups and then two at a time" },
    { 4, 2, 16, "decoded weight codes taken three groups at a time and one left over" },
    { 11, 20, 16, "decoded weight codes over k in two parts and the weight groups in two panels" },
};

TEST(cpu_repack, kernels_match_plain_dot_products) {
    for (const layout_desc * L : all_layouts()) {
        for (const shape_case & s : k_shapes) {
            SCOPED_TRACE(testing::Message() << L->name << " groups=" << s.rows_per_group << " blocks=" << s.blocks << ": " << s.why);
            const product_case pc(L, s.rows_per_group * L->cols, s.blocks * block_values(L), s.act_rows, 7);
            pc.check_forms(false);
        }
        if (block_values(L) == 32) {
            SCOPED_TRACE(testing::Message() << L->name << ": rows longer than the 256 blocks a kernel prepares at once");
            const product_case pc(L, L->cols, 300 * 32, 4, 7);
            pc.check_forms(false);
        } else {
            SCOPED_TRACE(testing::Message() << L->name << ": rows longer than the 64 blocks a kernel prepares at once");
            const product_case pc(L, 3 * L->cols, 70 * QK_K, 4, 7);
            pc.check_forms(false);
        }
        {
            SCOPED_TRACE(testing::Message() << L->name << ": more weight groups than a prompt walk takes in one cache-sized panel, an odd count");
            const product_case pc(L, 17 * L->cols, 4096, 8, 7);
            pc.check_forms(false);
        }
        if (L->type == ZARN_TYPE_Q4_0 || L->type == ZARN_TYPE_Q8_0 || L->type == ZARN_TYPE_Q6_K) {
            // past the 2 MiB of activation sums (q6_K: codes) that a prompt call prepares once for
            // all its panels: each panel prepares its own
            SCOPED_TRACE(testing::Message() << L->name << ": more activation rows than a prompt call prepares at once");
            const product_case pc(L, L->cols, 70 * QK_K, block_values(L) == 32 ? 472 : 120, 7);
            pc.check_forms(false);
        }
    }
}

// A single-row product walks several far-apart parts of its columns together; each group of rows must
// still get the very bits it gets alone, whatever the group count (multiples of the split and not,
// q8_0 pairs with a lone group left), also across the parts of a row a kernel prepares at once (256
// blocks of 32 values, 64 of 256), and over the long ranges a kernel walks in its own way (a whole
// product at one thread: other stream counts), split evenly and with groups left over, also over
// rows longer than one prepared part; both walks a processor may be given (two far streams, or eight),
// each with its own short walk, and the one-stream short walk a bench may force.
TEST(cpu_repack, gemv_over_many_groups_gives_each_group_its_own_bits) {
    struct walk_case {
        int walk, short_walk;
        const char * why;
    };
    const walk_case walks[] = {
        { 2, 0, "two far streams, short ranges in two streams asked far ahead" },
        { 8, 0, "eight near streams, short ranges in four" },
        { 2, 1, "short ranges in one stream" },
    };
    for (const walk_case & wc : walks) {
        const int walk = wc.walk;
        SCOPED_TRACE(testing::Message() << "row walk of " << walk << " streams, short walk " << wc.short_walk << ": " << wc.why);
        zarn_cpu_row_walk_force_streams(walk);
        zarn_cpu_short_walk_force_streams(wc.short_walk);
        const std::vector<int> short_counts = { 1, 2, 3, 4, 5, 7, 8, 11, 16 };
        const std::vector<int> long_counts  = { 1, 2, 3, 4, 5, 7, 8, 11, 16, 128, 131, 135 };
        // the long walks over rows of many blocks, in several prepared parts
        const std::vector<int> long_row_counts = { 1, 2, 3, 4, 5, 7, 8, 11, 16, 128, 131 };
        for (const layout_desc * L : all_layouts()) {
            const int C = L->cols;
            const int64_t bv = block_values(L);
            for (int64_t blocks : { (int64_t) 2, (int64_t) 3, bv == 32 ? (int64_t) 300 : (int64_t) 70 }) {
                const int64_t n = blocks * bv;
                const std::vector<int> & group_counts = blocks == 2 ? long_counts : blocks == 3 ? short_counts : long_row_counts;
                const int64_t nrow = *std::max_element(group_counts.begin(), group_counts.end()) * (int64_t) C + C;
                const product_case pc(L, nrow, n, 1, 17);
                const size_t wrs = zarn_row_size(L->type, n);
                for (const form & f : forms_of(L)) {
                    for (int ng : group_counts) {
                        SCOPED_TRACE(testing::Message() << L->name << " " << f.name << " blocks=" << blocks << " groups=" << ng);
                        std::vector<float> all((size_t) nrow, NAN), alone((size_t) nrow, NAN);
                        f.gemv((int) n, all.data(), 1, pc.image.data(), pc.act_rows_q.data(), 1, ng * C);
                        for (int g = 0; g < ng; g++) {
                            f.gemv((int) n, alone.data() + g * C, 1, pc.image.data() + (size_t) g * C * wrs, pc.act_rows_q.data(), 1, C);
                        }
                        ASSERT_EQ(std::memcmp(all.data(), alone.data(), sizeof(float) * (size_t) (ng * C)), 0);
                        for (int64_t i = ng * C; i < nrow; i++) {
                            ASSERT_TRUE(std::isnan(all[i])) << "wrote past its columns at " << i;
                        }
                    }
                }
            }
        }
    }
    zarn_cpu_row_walk_force_streams(0);
    zarn_cpu_short_walk_force_streams(0);
}

// The 256-bit walks of routed slots (each slot its own groups of weight rows and its own activation
// row, several slots' streams together) give each slot the bits of the 256-bit one-row kernel on it
// alone: one slot, slots walked in pairs and with one left over, up to eight; one group (the lone
// group alone), groups paired first half with second, an odd count with its lone last group.
TEST(cpu_repack, slot_walks_give_each_slot_the_bits_of_gemv) {
    bool avx2 = false;
    for (const cpu_form & cf : cpu_wide_forms()) {
        avx2 = avx2 || (std::string(cf.name) == "avx2" && cf.runs);
    }
    if (!avx2) {
        GTEST_SKIP() << "no AVX2 here";
    }
    int tested = 0;
    for (const layout_desc * L : all_layouts()) {
        if (L->gemv_slots_avx2 == nullptr || L->gemv_avx2 == nullptr) {
            continue;
        }
        tested++;
        const int C = L->cols;
        const int64_t n = 3 * block_values(L), max_groups = 7, act_rows = 8;
        // slot s reads the groups from group 2s on: its neighbours' rows overlap, as two slots of one expert do
        const product_case pc(L, (2 * 8 + max_groups) * C, n, act_rows, 41);
        const size_t wrs = zarn_row_size(L->type, n), ars = zarn_row_size(L->act_type, n);
        for (int nr : { 1, 2, 3, 5, 8 }) {
            for (int groups : { 1, 2, 3, 4, 7 }) {
                SCOPED_TRACE(testing::Message() << L->name << " slots=" << nr << " groups=" << groups);
                std::vector<std::vector<float>> walked((size_t) nr, std::vector<float>((size_t) (groups + 1) * C, NAN));
                std::vector<float> alone((size_t) groups * C);
                const void * w[8];
                const void * a[8];
                float * dst[8];
                for (int s = 0; s < nr; s++) {
                    w[s]   = pc.image.data() + (size_t) (2 * s) * C * wrs;
                    a[s]   = pc.act_rows_q.data() + (size_t) ((3 * s + 1) % act_rows) * ars;
                    dst[s] = walked[(size_t) s].data();
                }
                L->gemv_slots_avx2((int) n, nr, groups, dst, w, a);
                for (int s = 0; s < nr; s++) {
                    L->gemv_avx2((int) n, alone.data(), 1, w[s], a[s], 1, groups * C);
                    ASSERT_EQ(std::memcmp(walked[(size_t) s].data(), alone.data(), alone.size() * sizeof(float)), 0) << "slot " << s;
                    for (int i = groups * C; i < (groups + 1) * C; i++) {
                        ASSERT_TRUE(std::isnan(walked[(size_t) s][(size_t) i])) << "slot " << s << " wrote past its rows at " << i;
                    }
                }
            }
        }
    }
    EXPECT_GE(tested, 1) << "no layout has a slot walk";
}

// A row of activations gets the same bits from a form's gemm, in a group of four, as from its gemv
// alone: the rows of a prompt and of a later single-token step (a speculative draft kept or decoded
// again) must not drift apart by the order their sums were taken in. Panels of sixteen weight rows,
// a lone group after them, k in several parts, and enough activation groups for a tile to decode the
// weight codes once for all of them; with super-blocks also k in parts of a few blocks and weight
// groups past a multiple of three (tiles of three, then of two), and activation groups walked a few
// at a time through parts of k (the running sums carried between parts, a last short run of groups),
// and long rows of more activation groups than a call prepares at once (slabs of them, a short last one).
TEST(cpu_repack, gemm_rows_get_the_bits_of_gemv) {
    for (const layout_desc * L : all_layouts()) {
        const int64_t bv = block_values(L);
        struct shape { int64_t groups, blocks, act_rows; };
        std::vector<shape> shapes = { { 9, 2, 16 }, { 9, bv == 32 ? 40 : 3, 16 } };
        if (bv != 32) {
            shapes.push_back({ 11, 9, 16 });
            shapes.push_back({ 8, 6, 44 });
            shapes.push_back({ 5, 56, 152 });
        }
        for (const shape & sh : shapes) {
            const int64_t blocks = sh.blocks;
            const product_case pc(L, sh.groups * L->cols, blocks * bv, sh.act_rows, 23);
            for (const form & f : forms_of(L)) {
                SCOPED_TRACE(testing::Message() << L->name << " " << f.name << " groups=" << sh.groups << " blocks=" << blocks
                                                << " act rows=" << sh.act_rows);
                const std::vector<float> gv = pc.run_gemv(f);
                const std::vector<float> gm = pc.run_gemm(f);
                ASSERT_EQ(std::memcmp(gv.data(), gm.data(), sizeof(float) * gv.size()), 0);
            }
        }
    }
}

// Workers' chunks of a prompt product: in order, without gap or overlap, over exactly the rows, each
// starting on a whole tile of the kernel's (or on an eight-row group for the kernels given slices).
TEST(cpu_repack, prompt_chunks_cover_the_rows_in_whole_tiles) {
    for (const layout_desc * L : all_layouts()) {
        for (const zarn_repack_kernel_t gemm : { L->gemm_generic, L->gemm_avx512 }) {
            if (gemm == nullptr) {
                continue;
            }
            const bool own = gemm == L->gemm_avx512 && L->avx512_tile_rows > 0;
            const int64_t unit = own ? L->avx512_tile_rows : std::max(L->cols, 8);
            for (const int64_t rows : { (int64_t) L->cols, (int64_t) 200, (int64_t) 4096, (int64_t) 4104, (int64_t) 14336 }) {
                for (const int nth : { 1, 3, 8, 11 }) {
                    SCOPED_TRACE(testing::Message() << L->name << (own ? " own panels" : " slices") << " rows=" << rows
                                                    << " threads=" << nth);
                    const int64_t nchunk = zarn::cpu::repack::gemm_chunks(L, gemm, rows, nth);
                    ASSERT_GE(nchunk, 1);
                    int64_t at = 0;
                    for (int64_t j = 0; j < nchunk; j++) {
                        int64_t first = -1, end = -1;
                        zarn::cpu::repack::gemm_chunk(L, gemm, rows, nchunk, j, first, end);
                        ASSERT_EQ(first, at) << "chunk " << j;
                        ASSERT_LE(first, end) << "chunk " << j;
                        ASSERT_EQ(first % unit, 0) << "chunk " << j;
                        at = end;
                    }
                    ASSERT_EQ(at, rows);
                }
            }
        }
    }
}

// The 512-bit q8_0, q4_0 and q6_K record tiles given the activation sums (for q6_K its re-laid codes)
// made once for a product: the bits of the same tiles summing as they go, on any slice of the rows and
// with k in several parts (q6_K: parts of four blocks, the last one short).
TEST(cpu_repack, tiles_given_activation_sums_keep_their_bits) {
    const cpu_form wide = cpu_wide_forms().back();
    if (!wide.runs) {
        GTEST_SKIP() << wide.why_not;
    }
    int checked = 0;
    for (const layout_desc * L : all_layouts()) {
        if (L->gemm_avx512_sums == nullptr || L->act_sums_avx512 == nullptr) {
            continue;
        }
        checked++;
        const int64_t qk = zarn_blck_size(L->type);
        // 136 rows: eight and a half panels of sixteen, the last one part full (17 eight-row groups: a
        // q6_K tile of three groups five times, then one of two)
        for (const int64_t blocks : qk == 32 ? std::vector<int64_t> { 3, 300 } : std::vector<int64_t> { 1, 9 }) {
            const int64_t nrow = 136, act_rows = 22;
            const product_case pc(L, nrow, blocks * qk, act_rows, 41);
            std::vector<uint8_t> sums_mem(zarn::cpu::repack::act_sums_bytes(L, (int) pc.n, (int) (act_rows / 4)) + 64);
            uint8_t * sums = (uint8_t *) (((uintptr_t) sums_mem.data() + 63) & ~(uintptr_t) 63);
            const size_t ars = zarn_row_size(L->act_type, pc.n);
            for (int64_t g = 0; g + 4 <= act_rows; g += 4) {
                L->act_sums_avx512((int) pc.n, pc.act_packed.data() + g * ars, (int) (g / 4), (int) (act_rows / 4), sums);
            }
            const size_t wrs = zarn_row_size(L->type, pc.n);
            for (const int64_t r0 : { (int64_t) 0, (int64_t) 48, (int64_t) 88 }) {
                SCOPED_TRACE(testing::Message() << L->name << " blocks=" << blocks << " rows from " << r0);
                const int cols = (int) (nrow - r0);
                std::vector<float> want(pc.want.size(), NAN), got(pc.want.size(), NAN);
                L->gemm_avx512((int) pc.n, want.data() + r0, (size_t) nrow, pc.image.data() + r0 * wrs, pc.act_packed.data(),
                               (int) (act_rows / 4 * 4), cols);
                L->gemm_avx512_sums((int) pc.n, got.data() + r0, (size_t) nrow, pc.image.data() + r0 * wrs, pc.act_packed.data(),
                                    (int) (act_rows / 4 * 4), cols, sums);
                ASSERT_EQ(std::memcmp(want.data(), got.data(), sizeof(float) * want.size()), 0);
            }
        }
    }
    EXPECT_EQ(checked, 3) << "the q8_0, q4_0 and q6_K record layouts take given sums";
}

// The 512-bit q4_K / q5_K tiles that put each activation row's outputs where a list says (a routed
// product's rows in their places): the bits of the strided tile, on a slice of the weight rows, only
// the slice's columns of the listed rows written, with and without decoded panels and with groups
// taken three, two and one at a time.
TEST(cpu_repack, tiles_into_listed_rows_keep_their_bits) {
    const cpu_form wide = cpu_wide_forms().back();
    if (!wide.runs) {
        GTEST_SKIP() << wide.why_not;
    }
    struct rows_case { int64_t groups, blocks, act_rows, r0; const char * why; };
    const rows_case cases[] = {
        { 5, 1, 8, 0, "two activation groups: records read as they are" },
        { 5, 2, 20, 8, "five activation groups: decoded panels, groups three then two, from the second group" },
        { 7, 9, 36, 16, "nine activation groups over k in parts, a lone group after two threes" },
    };
    int checked = 0;
    for (const layout_desc * L : all_layouts()) {
        if (L->gemm_rows_avx512 == nullptr) {
            continue;
        }
        checked++;
        for (const rows_case & c : cases) {
            SCOPED_TRACE(testing::Message() << L->name << ": " << c.why);
            const int64_t nrow = c.groups * 8;
            const product_case pc(L, nrow, c.blocks * QK_K, c.act_rows, 53);
            const size_t wrs = zarn_row_size(L->type, pc.n);
            const int cols = (int) (nrow - c.r0);
            std::vector<float> want(pc.want.size(), NAN);
            L->gemm_avx512((int) pc.n, want.data() + c.r0, (size_t) nrow, pc.image.data() + c.r0 * wrs, pc.act_packed.data(),
                           (int) c.act_rows, cols);
            // activation row j's outputs in row act_rows - 1 - j of a result with rows wider than the product
            const int64_t stride = nrow + 24;
            std::vector<float> got((size_t) (stride * c.act_rows), NAN);
            std::vector<float *> places((size_t) c.act_rows);
            for (int64_t j = 0; j < c.act_rows; j++) {
                places[(size_t) j] = got.data() + (c.act_rows - 1 - j) * stride;
            }
            L->gemm_rows_avx512((int) pc.n, places.data(), (size_t) c.r0, pc.image.data() + c.r0 * wrs, pc.act_packed.data(),
                                (int) c.act_rows, cols);
            for (int64_t j = 0; j < c.act_rows; j++) {
                const float * row = places[(size_t) j];
                for (int64_t r = 0; r < stride; r++) {
                    if (r < c.r0 || r >= nrow) {
                        ASSERT_TRUE(std::isnan(row[r])) << "row " << j << " written at column " << r;
                    } else {
                        ASSERT_EQ(std::memcmp(&row[r], &want[(size_t) (j * nrow + r)], sizeof(float)), 0)
                            << "row " << j << " column " << r;
                    }
                }
            }
        }
    }
    EXPECT_EQ(checked, 2) << "the q4_K and q5_K record layouts write listed rows";
}

// The 512-bit panels read straight from plain q8_0 rows: every output the bits the q8_0_4x8 gemv
// gives over the records of the same rows (and so its gemm), with the last activation group padded
// to four rows whose outputs, like every column past the rows asked for, stay unwritten.
TEST(cpu_repack, plain_q8_0_panels_get_the_bits_of_the_records) {
    const cpu_form wide = cpu_wide_forms().back();
    if (!wide.runs) {
        GTEST_SKIP() << wide.why_not;
    }
#ifdef ZARN_CPU_BUILD_AVX512
    const auto kernel = &zarn_gemm_q8_0_plain_panels_avx512;
    const layout_desc * L = nullptr;
    for (const layout_desc * l : all_layouts()) {
        L = std::string(l->name) == "q8_0_4x8" ? l : L;
    }
    ASSERT_NE(L, nullptr);
    const form f = { "avx512", L->gemv_avx512, L->gemm_avx512 };
    struct plain_case {
        int64_t rows, blocks, act_rows, pad_bytes;
        const char * why;
    };
    const plain_case cases[] = {
        { 16, 1, 4, 0, "one full panel, one block, one group" },
        { 68, 3, 9, 0, "four full panels and a partial one, one row in the padded group" },
        { 40, 300, 6, 0, "k in three parts of the panel rewrite, two rows in the padded group" },
        { 12, 2, 7, 0, "fewer rows than one panel, three rows in the padded group" },
        { 28, 5, 3, 0, "only a padded group" },
        { 20, 4, 8, 40, "rows further apart than their bytes" },
        { 56, 2, 8, 0, "four panels, the last half full, taken two at a time" },
        { 100, 260, 9, 0, "two chunks of panels over k in three parts: the first chunk takes every part's sums" },
    };
    for (const plain_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "rows=" << c.rows << " blocks=" << c.blocks << " act_rows=" << c.act_rows << ": " << c.why);
        const int64_t n = 32 * c.blocks;
        const product_case pc(L, c.rows, n, c.act_rows, 31);
        const std::vector<float> want = pc.run_gemv(f);
        // the packed groups, the last padded with zero rows
        const int64_t groups = (c.act_rows + 3) / 4;
        const size_t ars = zarn_row_size(ZARN_TYPE_Q8_0, n);
        std::vector<float> act4((size_t) (4 * groups * n), 0.0f);
        std::copy(pc.act.begin(), pc.act.end(), act4.begin());
        std::vector<uint8_t> packed(ars * (size_t) (4 * groups));
        for (int64_t g = 0; g < groups; g++) {
            L->pack_mat(act4.data() + 4 * g * n, packed.data() + 4 * g * ars, n);
        }
        const size_t wrs = zarn_row_size(ZARN_TYPE_Q8_0, n), stride = wrs + (size_t) c.pad_bytes;
        std::vector<uint8_t> rows(stride * (size_t) c.rows, 0xEE);
        for (int64_t r = 0; r < c.rows; r++) {
            std::memcpy(rows.data() + r * stride, pc.plain.data() + r * wrs, wrs);
        }
        // the groups' block sums computed in the call, and once beforehand for all calls
        std::vector<uint8_t> sums(zarn_q8_0_panel_sums_bytes((int) n, (int) groups));
        zarn_q8_0_panel_sums_avx512((int) n, packed.data(), (int) groups, sums.data());
        for (const void * given : { (const void *) nullptr, (const void *) sums.data() }) {
            // outputs by stride, or by a pointer per activation row (rows in reverse order, one column in)
            for (const bool by_row : { false, true }) {
                SCOPED_TRACE(testing::Message() << (given ? "sums given" : "sums in the call") << (by_row ? ", row pointers" : ", stride"));
                // two columns past the rows asked for and four rows past the activations
                const size_t out_stride = (size_t) c.rows + 2;
                const int64_t out_rows = 4 * groups + 4;
                std::vector<float> out(out_stride * (size_t) out_rows, NAN);
                auto place = [&](int64_t m) { return by_row ? (size_t) (out_rows - 1 - m) * out_stride + 1 : (size_t) m * out_stride; };
                if (by_row) {
                    // exactly one pointer per activation row: the padding rows' places are never asked for
                    std::vector<float *> dst_rows((size_t) c.act_rows);
                    for (int64_t m = 0; m < c.act_rows; m++) {
                        dst_rows[(size_t) m] = out.data() + place(m) - 1;
                    }
                    zarn_gemm_q8_0_plain_panels_rows_avx512((int) n, dst_rows.data(), 1, rows.data(), stride, packed.data(),
                                                            (int) c.act_rows, (int) c.rows, given);
                } else {
                    kernel((int) n, out.data(), out_stride, rows.data(), stride, packed.data(), (int) c.act_rows, (int) c.rows, given);
                }
                std::vector<char> expected(out.size(), 0);
                for (int64_t m = 0; m < c.act_rows; m++) {
                    for (int64_t r = 0; r < c.rows; r++) {
                        const size_t at = place(m) + (size_t) r;
                        expected[at] = 1;
                        const float got = out[at], w = want[(size_t) (m * c.rows + r)];
                        ASSERT_EQ(std::memcmp(&got, &w, sizeof(float)), 0) << "row " << m << " column " << r << ": " << got << " vs " << w;
                    }
                }
                for (size_t i = 0; i < out.size(); i++) {
                    ASSERT_TRUE(expected[i] || std::isnan(out[i])) << "wrote row " << i / out_stride << " column " << i % out_stride;
                }
            }
        }
    }
#endif
}

// Unit scales and small integer codes: every sum is an exact integer in f32, so every form and the
// plain dot product agree bit for bit.
TEST(cpu_repack, unit_scales_give_exact_equal_sums) {
    for (const layout_desc * L : all_layouts()) {
        if (block_values(L) != 32) {
            continue;
        }
        SCOPED_TRACE(L->name);
        const int64_t nrow = 2 * L->cols, n = 96, act_rows = 8;
        std::vector<uint8_t> plain = quantize_rows(L->type, random_values(nrow * n, 3), nrow, n);
        const size_t bs = zarn_type_size(L->type);
        for (size_t b = 0; b < plain.size() / bs; b++) {
            if (L->type == ZARN_TYPE_MXFP4) {
                plain[b * bs] = 128; // 2^(e - 128) halves the doubled code book: scale 1 for the codes
            } else {
                const zarn_fp16_t one = zarn_fp32_to_fp16(1.0f);
                std::memcpy(&plain[b * bs], &one, 2);
            }
        }
        // activations: small integers with 127 in every block, so the q8_0 scale is exactly 1
        std::mt19937 rng(5);
        std::vector<float> act((size_t) (act_rows * n));
        for (size_t i = 0; i < act.size(); i++) {
            act[i] = i % 32 == 0 ? 127.0f : (float) ((int) (rng() % 15) - 7);
        }
        const product_case pc(L, nrow, n, act_rows, 0, plain, act);
        pc.check_forms(true);
    }
}

// Every code at its largest magnitude against activations of full-range codes: sums that a kernel
// gathers in 16 bits before widening stay exact only within their bounds.
// lowest: q6_K codes of 0 (a weight of -32) instead of 63.
void set_extreme_codes(zarn_type type, std::vector<uint8_t> & plain, bool alternate, bool lowest = false) {
    const size_t bs = zarn_type_size(type);
    for (size_t b = 0; b < plain.size() / bs; b++) {
        uint8_t * blk = plain.data() + b * bs;
        auto fill = [&](size_t off, size_t len, uint8_t v) { std::memset(blk + off, v, len); };
        switch (type) {
            case ZARN_TYPE_Q4_0: fill(offsetof(block_q4_0, qs), sizeof(block_q4_0::qs), alternate ? 0x0F : 0xFF); break;
            case ZARN_TYPE_IQ4_NL: fill(offsetof(block_iq4_nl, qs), sizeof(block_iq4_nl::qs), alternate ? 0xF0 : 0x00); break;
            case ZARN_TYPE_MXFP4: fill(offsetof(block_mxfp4, qs), sizeof(block_mxfp4::qs), alternate ? 0xF7 : 0x77); break;
            case ZARN_TYPE_Q8_0:
                for (size_t i = 0; i < sizeof(block_q8_0::qs); i++) {
                    blk[offsetof(block_q8_0, qs) + i] = (uint8_t) (alternate && i % 2 ? -128 : 127); // -128 can come from a file
                }
                break;
            case ZARN_TYPE_Q4_K: fill(offsetof(block_q4_K, qs), sizeof(block_q4_K::qs), 0xFF); break;
            case ZARN_TYPE_Q5_K:
                fill(offsetof(block_q5_K, qs), sizeof(block_q5_K::qs), 0xFF);
                fill(offsetof(block_q5_K, qh), sizeof(block_q5_K::qh), 0xFF);
                break;
            case ZARN_TYPE_Q6_K:
                fill(offsetof(block_q6_K, ql), sizeof(block_q6_K::ql), lowest ? 0x00 : 0xFF);
                fill(offsetof(block_q6_K, qh), sizeof(block_q6_K::qh), lowest ? 0x00 : 0xFF);
                break;
            case ZARN_TYPE_Q2_K: fill(offsetof(block_q2_K, qs), sizeof(block_q2_K::qs), 0xFF); break;
            default: FAIL() << "no extreme codes for " << zarn_type_name(type);
        }
    }
}

TEST(cpu_repack, extreme_codes_keep_exact_block_sums) {
    struct extreme_case {
        bool alternate, lowest;
        int64_t act_rows;
        const char * why;
    };
    const extreme_case cases[] = {
        { false, false, 4, "one sign" },
        { true, false, 4, "alternating signs" },
        { false, false, 16, "one sign, enough activation groups for the weight codes to be decoded once" },
        { true, false, 16, "alternating signs, codes decoded once" },
        // eight products of -32 and 127 with their offset: the end of a 16-bit sum
        { false, true, 4, "q6_K codes of 0 against one sign" },
        { false, true, 16, "q6_K codes of 0 against one sign, codes decoded once" },
    };
    for (const layout_desc * L : all_layouts()) {
        for (const extreme_case & c : cases) {
            if (c.lowest && L->type != ZARN_TYPE_Q6_K) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << L->name << " act_rows=" << c.act_rows << ": " << c.why);
            const bool alternate = c.alternate;
            const int64_t nrow = 2 * L->cols, n = 2 * block_values(L), act_rows = c.act_rows;
            std::vector<uint8_t> plain = quantize_rows(L->type, random_values(nrow * n, 13), nrow, n);
            set_extreme_codes(L->type, plain, alternate, c.lowest);
            // constant magnitudes quantize to codes of 127 (q8_K: -127 and 127 by sign)
            std::vector<float> act((size_t) (act_rows * n));
            for (size_t i = 0; i < act.size(); i++) {
                act[i] = alternate && i % 2 ? -1.0f : 1.0f;
            }
            const product_case pc(L, nrow, n, act_rows, 0, plain, act);
            pc.check_forms(false);
        }
    }
}

// The AVX-VNNI prompt tiles take the exact integer block sums of the AVX2 tiles in fewer steps and
// then the same float steps: the same bits, also with codes at the ends of their ranges (a -128 q8_0
// weight, q5_K codes of 31 whose 16-bit pair sums come closest to saturating).
TEST(cpu_repack, avxvnni_prompt_tiles_get_the_bits_of_the_avx2_tiles) {
    const cpu_form vnni = cpu_avxvnni_form();
    if (!vnni.runs) {
        GTEST_SKIP() << vnni.why_not;
    }
    enum codes { random_codes, extreme_one_sign, extreme_alternating };
    struct vnni_case {
        const char * layout;
        int64_t groups, blocks, act_rows;
        codes kind;
        const char * why;
    };
    const vnni_case cases[] = {
        { "q8_0_4x8", 4, 3, 8, random_codes, "pairs of groups, two activation groups" },
        { "q8_0_4x8", 5, 2, 6, random_codes, "a lone group after the pairs, rows past the last group of four" },
        { "q8_0_4x8", 2, 300, 4, random_codes, "rows longer than the blocks a part holds" },
        { "q8_0_4x8", 3, 2, 4, extreme_alternating, "-128 and 127 weights against codes of 127 and -127" },
        { "q4_0_8x8", 3, 5, 8, random_codes, "several groups and blocks" },
        { "q4_0_8x8", 1, 300, 4, random_codes, "rows longer than the blocks a part holds" },
        { "q4_0_8x8", 2, 2, 4, extreme_one_sign, "codes of 15 against codes of 127" },
        { "q4_K_8x8", 3, 2, 8, random_codes, "several groups and super-blocks" },
        { "q4_K_8x8", 2, 2, 4, extreme_alternating, "codes of 15 against codes of alternating sign" },
        { "q5_K_8x8", 3, 2, 8, random_codes, "several groups and super-blocks" },
        { "q5_K_8x8", 2, 2, 4, extreme_one_sign, "codes of 31 against codes of 127" },
        { "q6_K_8x8", 3, 2, 8, random_codes, "several groups and super-blocks" },
        { "q6_K_8x8", 1, 70, 4, random_codes, "rows longer than the super-blocks a part prepares" },
        { "q6_K_8x8", 2, 2, 4, extreme_alternating, "codes of 63 against codes of alternating sign" },
        { "q4_0_8x8", 2, 3, 16, random_codes, "enough activation groups for the weight codes to be decoded once for all" },
        { "q8_0_4x8", 27, 2, 8, random_codes, "more rows than the panels rewritten at a time, the last panel half full" },
        { "q4_0_8x8", 13, 2, 8, random_codes, "more rows than the panels rewritten at a time, one panel left over" },
        { "q8_0_4x8", 8, 130, 4, random_codes, "four panels (two tiles of two) over two parts of k" },
        { "q4_K_8x8", 2, 2, 16, random_codes, "enough activation groups for the weight codes to be decoded once for all" },
        { "q5_K_8x8", 2, 2, 16, extreme_one_sign, "codes of 31 decoded once for all activation groups" },
    };
    for (const vnni_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.layout << " groups=" << c.groups << " blocks=" << c.blocks << ": " << c.why);
        const layout_desc * L = nullptr;
        for (const layout_desc * l : all_layouts()) {
            L = std::string(l->name) == c.layout ? l : L;
        }
        ASSERT_NE(L, nullptr);
        ASSERT_NE(L->gemm_avxvnni, nullptr) << "no AVX-VNNI tile";
        ASSERT_NE(L->gemm_avx2, nullptr);
        const int64_t nrow = c.groups * L->cols, n = c.blocks * block_values(L);
        std::vector<uint8_t> plain = quantize_rows(L->type, random_values(nrow * n, 41), nrow, n);
        std::vector<float> act = random_values(c.act_rows * n, 43, -3.0f, 3.0f);
        if (c.kind != random_codes) {
            const bool alternate = c.kind == extreme_alternating;
            set_extreme_codes(L->type, plain, alternate);
            for (size_t i = 0; i < act.size(); i++) {
                act[i] = alternate && i % 2 ? -1.0f : 1.0f;
            }
        }
        const product_case pc(L, nrow, n, c.act_rows, 0, plain, act);
        const std::vector<float> want = pc.run_gemm({ "avx2", L->gemv_avx2, L->gemm_avx2 });
        const std::vector<float> got = pc.run_gemm({ "avxvnni", L->gemv_avx2, L->gemm_avxvnni });
        ASSERT_EQ(std::memcmp(want.data(), got.data(), sizeof(float) * want.size()), 0);
        // and the plain products, within the rounding of the block sums
        pc.check_forms(false);
    }
}

TEST(cpu_repack, kernels_write_whole_groups_only) {
    for (const layout_desc * L : all_layouts()) {
        const int C = L->cols;
        const int64_t bv = block_values(L);
        const product_case pc(L, 2 * C, 2 * bv, 8, 11);
        for (const form & f : forms_of(L)) {
            SCOPED_TRACE(testing::Message() << L->name << " " << f.name);
            std::vector<float> out(64 * 64, -1.0f);
            // fewer columns than one group: nothing
            f.gemv((int) pc.n, out.data(), 1, pc.image.data(), pc.act_rows_q.data(), 1, C - 1);
            f.gemm((int) pc.n, out.data(), 64, pc.image.data(), pc.act_packed.data(), 8, C - 1);
            // fewer than four activation rows: nothing
            f.gemm((int) pc.n, out.data(), 64, pc.image.data(), pc.act_packed.data(), 3, 2 * C);
            for (float v : out) {
                ASSERT_EQ(v, -1.0f);
            }
            // a partial group of columns is left alone
            f.gemv((int) pc.n, out.data(), 1, pc.image.data(), pc.act_rows_q.data(), 1, C + C / 2);
            for (int c = 0; c < 2 * C; c++) {
                ASSERT_EQ(out[c] == -1.0f, c >= C) << "column " << c;
            }
            // no whole block: the covered outputs are zero
            std::fill(out.begin(), out.end(), -1.0f);
            f.gemm((int) (bv - 1), out.data(), 64, pc.image.data(), pc.act_packed.data(), 6, 2 * C);
            for (int m = 0; m < 8; m++) {
                for (int c = 0; c < 2 * C + 1; c++) {
                    ASSERT_EQ(out[m * 64 + c], (m < 4 && c < 2 * C) ? 0.0f : -1.0f) << "row " << m << " column " << c;
                }
            }
        }
    }
}

TEST(cpu_repack, unpacking_restores_the_plain_bytes) {
    for (const layout_desc * L : all_layouts()) {
        SCOPED_TRACE(L->name);
        const int64_t nrow = 3 * L->cols, n = 2 * block_values(L);
        const std::vector<uint8_t> plain = quantize_rows(L->type, random_values(nrow * n, 21), nrow, n);
        std::vector<uint8_t> image(plain.size()), back(plain.size());
        zarn_tensor t = header(L->type, n, nrow, image.data());
        ASSERT_EQ(L->repack(&t, plain.data(), plain.size()), 0);
        EXPECT_NE(image, plain);
        L->unpack(image.data(), back.data(), nrow, n / block_values(L));
        EXPECT_EQ(back, plain);
    }
}

TEST(cpu_repack, converters_refuse_row_counts_they_cannot_group) {
    for (const layout_desc * L : all_layouts()) {
        SCOPED_TRACE(L->name);
        const int64_t n = block_values(L);
        const int64_t nrow = L->cols + 2;
        const std::vector<uint8_t> plain = quantize_rows(L->type, random_values(nrow * n, 2), nrow, n);
        std::vector<uint8_t> image(plain.size(), 0xAB);
        zarn_tensor t = header(L->type, n, nrow, image.data());
        EXPECT_EQ(L->repack(&t, plain.data(), plain.size()), -1);
        EXPECT_EQ(image, std::vector<uint8_t>(plain.size(), 0xAB)) << "nothing written";
        // no rows at all: nothing to do
        zarn_tensor empty = header(L->type, n, 0, image.data());
        EXPECT_EQ(L->repack(&empty, nullptr, 0), 0);
    }
}

TEST(cpu_repack, converter_checks_are_fatal) {
    std::vector<uint8_t> plain(8 * sizeof(block_q4_0)), image(plain.size());
    zarn_tensor t = header(ZARN_TYPE_Q4_0, 32, 8, image.data());
    abort_result r = run_in_child([&] { repack_q4_0_to_q4_0_4_bl(&t, 4, plain.data(), plain.size() - 1); });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.message.find("ZARN_ASSERT(data_size == nrow * nblocks * sizeof(block_q4_0)) failed"), std::string::npos) << r.message;
    r = run_in_child([&] { repack_q4_0_to_q4_0_4_bl(&t, 2, plain.data(), plain.size()); });
    EXPECT_NE(r.message.find("ZARN_ASSERT(interleave_block == 4 || interleave_block == 8) failed"), std::string::npos) << r.message;
    zarn_tensor k = header(ZARN_TYPE_Q4_K, 256, 8, image.data());
    r = run_in_child([&] { repack_q6_K_to_q6_K_8_bl(&k, 4, plain.data(), 0); });
    EXPECT_NE(r.message.find("ZARN_ASSERT(t->type == ZARN_TYPE_Q6_K) failed"), std::string::npos) << r.message;
}

TEST(cpu_repack, q4_0_codes_become_twos_complement_nibbles) {
    const struct { uint8_t in, out; const char * why; } cases[] = {
        { 0x00, 0x88, "values -8, -8" },
        { 0x88, 0x00, "values 0, 0" },
        { 0xF7, 0x7F, "values -1 and 7" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<block_q4_0> plain(4);
        for (block_q4_0 & b : plain) {
            b.d = zarn_fp32_to_fp16(1.0f);
            std::memset(b.qs, c.in, sizeof(b.qs));
        }
        std::vector<uint8_t> image(sizeof(block_q4_0) * 4);
        zarn_tensor t = header(ZARN_TYPE_Q4_0, 32, 4, image.data());
        ASSERT_EQ(repack_q4_0_to_q4_0_4_bl(&t, 4, plain.data(), image.size()), 0);
        for (size_t i = 8; i < image.size(); i++) {
            ASSERT_EQ(image[i], c.out);
        }
    }
}

TEST(cpu_repack, packed_rows_equal_the_row_quantizer) {
    struct pack_case { zarn_type type; int width; int64_t k; const char * why; };
    const pack_case cases[] = {
        { ZARN_TYPE_Q8_0, 4, 96, "three blocks" },
        { ZARN_TYPE_Q8_0, 8, 64, "two blocks" },
        { ZARN_TYPE_Q8_K, 4, 512, "two super-blocks" },
        { ZARN_TYPE_Q8_K, 8, 300, "a partial super-block is ignored" },
        { ZARN_TYPE_Q8_K, 8, 768, "three super-blocks, each row's words in turn" },
    };
    for (const pack_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> rows = random_values(4 * c.k, 9, -3.0f, 3.0f);
        std::fill(rows.begin() + c.k, rows.begin() + c.k + 32, 0.0f); // a zero block in row 1
        const int64_t bv = zarn_blck_size(c.type);
        const int64_t nb = c.k / bv;
        std::vector<uint8_t> packed(zarn_type_size(c.type) * 4 * (size_t) nb + 16, 0xCD);
        if (c.type == ZARN_TYPE_Q8_0) {
            (c.width == 4 ? zarn_quantize_mat_q8_0_4x4 : zarn_quantize_mat_q8_0_4x8)(rows.data(), packed.data(), c.k);
        } else {
            (c.width == 4 ? zarn_quantize_mat_q8_K_4x4 : zarn_quantize_mat_q8_K_4x8)(rows.data(), packed.data(), c.k);
        }
        EXPECT_EQ(packed.back(), 0xCD) << "wrote past its records";
        // the same four rows quantized one by one, then put side by side: the packer's bytes
        std::vector<std::vector<uint8_t>> quantized(4, std::vector<uint8_t>(zarn_type_size(c.type) * (size_t) nb));
        const void * qrows[4];
        for (int m = 0; m < 4; m++) {
            zarn_get_type_traits_cpu(c.type)->from_float(rows.data() + m * c.k, quantized[(size_t) m].data(), nb * bv);
            qrows[m] = quantized[(size_t) m].data();
        }
        std::vector<uint8_t> joined(packed.size(), 0xCD);
        zarn_interleave_rows4(c.type, c.width, qrows, joined.data(), c.k);
        EXPECT_EQ(joined, packed) << "rows quantized first, then interleaved";
        // the entry runs a wide form where there is one: the portable form's bytes
        std::vector<uint8_t> portable(packed.size(), 0xCD);
        zarn_interleave_rows4_generic(c.type, c.width, qrows, portable.data(), c.k);
        EXPECT_EQ(joined, portable) << "interleaved by the entry and by the portable form";
        for (int m = 0; m < 4; m++) {
            std::vector<uint8_t> one(zarn_type_size(c.type) * (size_t) nb);
            zarn_get_type_traits_cpu(c.type)->from_float(rows.data() + m * c.k, one.data(), nb * bv);
            for (int64_t b = 0; b < nb; b++) {
                const int W = c.width;
                if (c.type == ZARN_TYPE_Q8_0) {
                    const auto & rec = ((const block_q8_0_rows4 *) packed.data())[b];
                    const auto & ref = ((const block_q8_0 *) one.data())[b];
                    ASSERT_EQ(rec.d[m], ref.d);
                    for (int i = 0; i < 32; i++) {
                        ASSERT_EQ(rec.qs[(i / W) * 4 * W + m * W + i % W], ref.qs[i]) << "row " << m << " value " << i;
                    }
                } else {
                    const auto & rec = ((const block_q8_K_rows4 *) packed.data())[b];
                    const auto & ref = ((const block_q8_K *) one.data())[b];
                    ASSERT_EQ(std::memcmp(&rec.d[m], &ref.d, 4), 0);
                    for (int i = 0; i < 256; i++) {
                        ASSERT_EQ(rec.qs[(i / W) * 4 * W + m * W + i % W], ref.qs[i]) << "row " << m << " value " << i;
                    }
                    for (int s = 0; s < 16; s++) {
                        ASSERT_EQ(rec.bsums[16 * (s / 4) + 4 * m + s % 4], ref.bsums[s]) << "row " << m << " sum " << s;
                    }
                }
            }
        }
    }
}

// The AVX2 and AVX-512 packers of four activation rows (and the AVX2 interleave of rows already
// quantized) give the bytes of the row quantizer's rows interleaved, as the portable packer does, for any values: ties,
// zero and tiny blocks, scales beyond half precision, blocks holding a NaN or an infinity, and rows
// longer than a run of blocks the AVX2 packer quantizes at a time.
TEST(cpu_repack, wide_q8_0_packer_gives_the_row_quantizers_bytes) {
    using packer = void (*)(const float *, void *, int64_t);
    struct pack_form { const char * name; bool runs; packer pack; };
    const std::vector<cpu_form> wide = cpu_wide_forms();
    const pack_form forms[] = { { "avx2", wide[0].runs, CPU_FORM_AVX2(zarn_quantize_mat_q8_0_4x8) },
                                { "avx512", wide.back().runs, CPU_FORM_AVX512(zarn_quantize_mat_q8_0_4x8) } };
    if (!wide[0].runs && !wide.back().runs) {
        GTEST_SKIP() << wide[0].why_not;
    }
    struct wide_pack_case {
        int64_t k;
        float lo, hi;
        std::function<void(std::vector<float> &, int64_t)> edit;
        const char * why;
    };
    const auto none = [](std::vector<float> &, int64_t) {};
    const wide_pack_case cases[] = {
        { 32, -3.0f, 3.0f, none, "one block" },
        { 2048, -3.0f, 3.0f, none, "a 2048-wide row" },
        { 96, -3.0f, 3.0f, [](std::vector<float> & v, int64_t k) { std::fill(v.begin() + k, v.begin() + k + 32, 0.0f); },
          "a zero block in row 1" },
        { 64, -1.0f, 1.0f,
          [](std::vector<float> & v, int64_t) {
              // amax 127: code = value, and halves that round away from zero
              for (int i = 0; i < 32; i++) v[i] = (float) (i - 16) + (i % 3 == 0 ? 0.5f : 0.0f);
              v[0] = -127.0f;
          },
          "halfway codes" },
        { 64, -1e-6f, 1e-6f, none, "scales below half precision's normal range" },
        { 64, -1e30f, 1e30f, none, "scales past half precision's largest" },
        { 96, -2.0f, 2.0f,
          [](std::vector<float> & v, int64_t k) {
              v[5] = NAN;
              v[k + 40] = INFINITY;
              v[3 * k + 70] = -INFINITY;
          },
          "a NaN and both infinities in three blocks" },
        { 64, -2.0f, 2.0f, [](std::vector<float> & v, int64_t k) { v[2 * k + 1] = -0.0f; v[2 * k] = -3.5f; }, "a negative zero, negative largest" },
        { 544, -3.0f, 3.0f,
          [](std::vector<float> & v, int64_t k) {
              v[2 * k + 5 * 32 + 7] = NAN;
              v[16 * 32 + 31] = -INFINITY;
          },
          "a NaN inside a run of sixteen blocks, an infinity in the lone block after it" },
        { 4160, -3.0f, 3.0f, [](std::vector<float> & v, int64_t k) { v[3 * k + 4100] = NAN; },
          "rows past two runs of 64 blocks, a NaN in the last run" },
    };
    for (const wide_pack_case & c : cases) {
        // the row quantizer's rows (the form it runs here), interleaved
        std::vector<float> rows = random_values(4 * c.k, 17, c.lo, c.hi);
        c.edit(rows, c.k);
        const size_t bytes = sizeof(block_q8_0_rows4) * (size_t) (c.k / 32);
        std::vector<uint8_t> plain(4 * zarn_row_size(ZARN_TYPE_Q8_0, c.k));
        const void * plain_rows[4];
        for (int m = 0; m < 4; m++) {
            plain_rows[m] = plain.data() + m * zarn_row_size(ZARN_TYPE_Q8_0, c.k);
            zarn_quantize_row_q8_0(rows.data() + m * c.k, (void *) plain_rows[m], c.k);
        }
        std::vector<uint8_t> want(bytes + 16, 0xCD);
        zarn_interleave_rows4_generic(ZARN_TYPE_Q8_0, 8, plain_rows, want.data(), c.k);
        for (const pack_form & f : forms) {
            if (!f.runs || f.pack == nullptr) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << f.name << ": " << c.why);
            std::vector<uint8_t> got(bytes + 16, 0xCD);
            f.pack(rows.data(), got.data(), c.k);
            EXPECT_EQ(got.back(), 0xCD) << "wrote past its records";
            for (size_t i = 0; i < bytes; i++) {
                ASSERT_EQ(got[i], want[i]) << "byte " << i << " of block " << i / sizeof(block_q8_0_rows4);
            }
            if (std::strcmp(f.name, "avx2") == 0) {
#ifdef ZARN_CPU_BUILD_AVX2
                std::vector<uint8_t> laid(bytes + 16, 0xCD);
                zarn_interleave_rows4_q8_0_8_avx2(plain_rows, laid.data(), c.k);
                ASSERT_EQ(std::memcmp(laid.data(), want.data(), bytes + 16), 0) << "the interleave of quantized rows";
#endif
            }
        }
    }
}

// The prompt tiles' q8_K packer (in its AVX-512 form where it runs) gives, for each row, the row
// quantizer's bytes: the codes in their interleaved places, the sixteen-code sums and the scale, for
// blocks whose largest magnitude comes with either sign (the first one found sets the codes' sign),
// zero blocks, ties, tiny scales whose inverse overflows and blocks holding a NaN or an infinity.
TEST(cpu_repack, q8_K_packer_gives_the_row_quantizers_bytes) {
    const cpu_form wide = cpu_wide_forms().back();
    if (!wide.runs) {
        GTEST_SKIP() << wide.why_not;
    }
#ifdef ZARN_CPU_BUILD_AVX512
    struct pack_case {
        int64_t k;
        float lo, hi;
        std::function<void(std::vector<float> &, int64_t)> edit;
        const char * why;
    };
    const auto none = [](std::vector<float> &, int64_t) {};
    const pack_case cases[] = {
        { 256, -3.0f, 3.0f, none, "one block" },
        { 2048, -3.0f, 3.0f, none, "a 2048-wide row" },
        { 512, -2.0f, 2.0f,
          [](std::vector<float> & v, int64_t k) {
              // +4 comes before -4 in row 0, -4 before +4 in row 2
              v[10] = 4.0f;
              v[200] = -4.0f;
              v[2 * k + 3] = -4.0f;
              v[2 * k + 250] = 4.0f;
          },
          "both signs of the largest magnitude" },
        { 512, -2.0f, 2.0f, [](std::vector<float> & v, int64_t k) { std::fill(v.begin() + k + 256, v.begin() + 2 * k, 0.0f); },
          "a zero block in row 1" },
        { 256, -1.0f, 1.0f,
          [](std::vector<float> & v, int64_t) {
              // largest -127: codes are the values, and halves that round to even
              for (int i = 0; i < 256; i++) v[i] = (float) (i % 200 - 100) + (i % 3 == 0 ? 0.5f : 0.0f);
              v[7] = -127.0f;
          },
          "halfway codes" },
        { 512, -1e-39f, 1e-39f, none, "subnormal blocks, whose scale's inverse overflows" },
        { 256, -1e30f, 1e30f, none, "large values" },
        { 768, -2.0f, 2.0f,
          [](std::vector<float> & v, int64_t k) {
              v[5] = NAN;
              v[k + 300] = INFINITY;
              v[3 * k + 700] = -INFINITY;
          },
          "a NaN and both infinities in three blocks" },
        { 256, -2.0f, 2.0f, [](std::vector<float> & v, int64_t k) { v[2 * k + 1] = -0.0f; v[2 * k + 100] = -3.5f; }, "a negative zero, negative largest" },
    };
    for (const pack_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> rows = random_values(4 * c.k, 23, c.lo, c.hi);
        c.edit(rows, c.k);
        const int64_t nb = c.k / QK_K;
        std::vector<block_q8_K> quantized((size_t) (4 * nb));
        const void * row_ptrs[4];
        for (int m = 0; m < 4; m++) {
            zarn_quantize_row_q8_K(rows.data() + m * c.k, quantized.data() + m * nb, c.k);
            row_ptrs[m] = quantized.data() + m * nb;
        }
        const size_t bytes = sizeof(block_q8_K_rows4) * (size_t) nb;
        std::vector<uint8_t> want(bytes + 16, 0xCD);
        zarn_interleave_rows4(ZARN_TYPE_Q8_K, 8, row_ptrs, want.data(), c.k);
        const struct { const char * name; void (*pack)(const float *, void *, int64_t); } packers[] = {
            { "avx512", zarn_quantize_mat_q8_K_4x8_avx512 },
            { "entry", zarn_quantize_mat_q8_K_4x8 },
        };
        for (const auto & pk : packers) {
            SCOPED_TRACE(pk.name);
            std::vector<uint8_t> got(bytes + 16, 0xCD);
            pk.pack(rows.data(), got.data(), c.k);
            EXPECT_EQ(got.back(), 0xCD) << "wrote past its records";
            for (size_t i = 0; i < bytes; i++) {
                ASSERT_EQ(got[i], want[i]) << "byte " << i % sizeof(block_q8_K_rows4) << " of block " << i / sizeof(block_q8_K_rows4);
            }
        }
    }
#else
    GTEST_SKIP() << "no AVX-512 forms in this build";
#endif
}

// ---------------------------------------------------------------------------------------------
// The buffer type in graphs

struct graph_run {
    zarn_context *        ctx = nullptr;
    zarn_backend_buffer_t wbuf = nullptr;
    zarn_backend_buffer_t abuf = nullptr;
    ~graph_run() {
        zarn_backend_buffer_free(wbuf);
        zarn_backend_buffer_free(abuf);
        zarn_free(ctx);
    }
};

zarn_tensor * new_weight(zarn_context * ctx, zarn_type type, int64_t ne0, int64_t ne1, int64_t ne2) {
    return ne2 > 1 ? zarn_new_tensor_3d(ctx, type, ne0, ne1, ne2) : zarn_new_tensor_2d(ctx, type, ne0, ne1);
}

// dst of MUL_MAT (or MUL_MAT_ID with n_used experts per token) with the weight in the given buffer type.
std::vector<float> run_product(zarn_backend_buffer_type_t wbuft, zarn_type type, int64_t ne0, int64_t ne1,
                               int64_t n_expert, int64_t n_tokens, int n_threads, const std::vector<uint8_t> & wbytes,
                               const std::vector<float> & act, const std::vector<int32_t> & ids, int64_t n_used,
                               std::vector<uint8_t> * read_back = nullptr) {
    graph_run g;
    zarn_init_params ip = { 16 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true };
    zarn_context * wctx = zarn_init(ip);
    zarn_tensor * w = new_weight(wctx, type, ne0, ne1, n_expert);
    g.wbuf = zarn_backend_alloc_ctx_tensors_from_buft(wctx, wbuft);
    zarn_backend_tensor_set(w, wbytes.data(), 0, wbytes.size());
    if (read_back != nullptr) {
        read_back->assign(wbytes.size(), 0);
        zarn_backend_tensor_get(w, read_back->data(), 0, wbytes.size());
    }

    g.ctx = zarn_init(ip);
    const bool moe = n_expert > 1;
    zarn_tensor * x = moe ? zarn_new_tensor_3d(g.ctx, ZARN_TYPE_F32, ne0, 1, n_tokens)
                          : zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F32, ne0, n_tokens);
    zarn_tensor * sel = moe ? zarn_new_tensor_2d(g.ctx, ZARN_TYPE_I32, n_used, n_tokens) : nullptr;
    zarn_tensor * out = moe ? zarn_mul_mat_id(g.ctx, w, x, sel) : zarn_mul_mat(g.ctx, w, x);
    zarn_cgraph * gf = zarn_new_graph(g.ctx);
    zarn_build_forward_expand(gf, out);
    zarn_backend_t be = zarn_backend_cpu_init();
    zarn_backend_cpu_set_n_threads(be, n_threads);
    zarn_gallocr_t galloc = zarn_gallocr_new(zarn_backend_cpu_buffer_type());
    EXPECT_TRUE(zarn_gallocr_alloc_graph(galloc, gf));
    zarn_backend_tensor_set(x, act.data(), 0, act.size() * sizeof(float));
    if (moe) {
        zarn_backend_tensor_set(sel, ids.data(), 0, ids.size() * sizeof(int32_t));
    }
    // a weight without a layout stays plain in the buffer and is computed on the plain road
    if (w->extra != nullptr) {
        EXPECT_TRUE(zarn_backend_supports_op(be, out));
    }
    EXPECT_EQ(zarn_backend_graph_compute(be, gf), ZARN_STATUS_SUCCESS);
    std::vector<float> res((size_t) zarn_nelements(out));
    zarn_backend_tensor_get(out, res.data(), 0, res.size() * sizeof(float));
    zarn_gallocr_free(galloc);
    zarn_backend_free(be);
    zarn_backend_buffer_free(g.wbuf);
    g.wbuf = nullptr;
    zarn_free(wctx);
    return res;
}

struct graph_case {
    zarn_type type;
    int64_t ne0, ne1, n_expert, n_tokens;
    const char * why;
};

const graph_case k_graph_cases[] = {
    { ZARN_TYPE_Q4_0, 256, 64, 1, 1, "one token: gemv only" },
    { ZARN_TYPE_Q4_0, 128, 96, 1, 6, "one gemm group, two gemv rows" },
    { ZARN_TYPE_Q4_0, 128, 100, 1, 37, "rows not a multiple of the interleave: stays plain" },
    { ZARN_TYPE_Q8_0, 256, 68, 1, 4, "q8_0 in groups of four, one gemm group" },
    { ZARN_TYPE_Q8_0, 128, 20, 1, 7, "q8_0 with an odd number of groups, leftover rows" },
    { ZARN_TYPE_Q8_0, 64, 30, 1, 5, "q8_0 rows not a multiple of four: stays plain" },
    { ZARN_TYPE_Q8_0, 128, 268, 1, 9, "67 groups over 34 chunks of about eight rows at 8 threads: chunks of one and two groups" },
    { ZARN_TYPE_Q4_K, 256, 536, 1, 6, "67 eight-row groups over 64 chunks at 8 threads, leftover rows" },
    { ZARN_TYPE_Q4_K, 512, 40, 1, 13, "super-blocks, leftover rows" },
    { ZARN_TYPE_Q4_K, 512, 200, 1, 1, "one token of super-blocks: chunks of whole groups from the counter" },
    { ZARN_TYPE_Q4_K, 256, 2048, 1, 1, "one token, 256 groups at 8 threads: shrinking chunks, then least ones, the last cut short" },
    { ZARN_TYPE_Q6_K, 256, 1000, 1, 1, "one q6_K token, 125 groups: chunks of the least length, the last cut short" },
    { ZARN_TYPE_Q6_K, 256, 72, 1, 1, "one q6_K token" },
    { ZARN_TYPE_Q8_0, 256, 68, 1, 1, "one q8_0 token in groups of four" },
    { ZARN_TYPE_Q4_K, 256, 36, 1, 8, "rows a multiple of four, not of eight: stays plain" },
    { ZARN_TYPE_Q6_K, 512, 24, 1, 6, "q6_K super-blocks, one gemm group, two gemv rows" },
    { ZARN_TYPE_Q6_K, 256, 20, 1, 1, "q6_K rows not a multiple of eight: stays plain" },
    { ZARN_TYPE_Q3_K, 256, 16, 1, 5, "a type without a layout here" },
    { ZARN_TYPE_Q4_K, 256, 56, 1, 1, "one token, seven groups: parts walked together and a leftover" },
    { ZARN_TYPE_Q5_K, 256, 40, 1, 1, "q5_K, one token, five groups" },
    { ZARN_TYPE_Q8_0, 256, 44, 1, 1, "q8_0, one token, eleven groups: five pairs and a lone group" },
    { ZARN_TYPE_Q4_0, 9 * 1024, 136, 1, 1, "q4_0, one token, rows past 256 blocks, seventeen groups" },
    { ZARN_TYPE_Q4_0, 64, 32, 4, 7, "experts" },
    { ZARN_TYPE_Q4_K, 256, 16, 3, 5, "experts of super-blocks" },
    { ZARN_TYPE_Q4_K, 256, 16, 3, 23, "experts of super-blocks with several four-row groups each and leftover rows" },
    { ZARN_TYPE_Q8_0, 128, 24, 4, 17, "q8_0 experts in four-row groups, an expert with leftover rows only" },
    { ZARN_TYPE_Q4_K, 256, 16, 2, 301, "experts with more rows than one worker's room for products, a last group filled up" },
    { ZARN_TYPE_Q8_0, 64, 1040, 2, 150, "q8_0 experts of blocks whose products outgrow the core's cache: slices of the weight rows, the last cut short" },
    { ZARN_TYPE_Q4_K, 256, 528, 2, 200, "q4_K experts' products in slices of the weight rows, the last cut short" },
    { ZARN_TYPE_Q5_K, 512, 24, 3, 41, "q5_K experts, each row's outputs put in place by the tile, copies of a last row among them" },
    { ZARN_TYPE_Q4_K, 256, 40, 3, 1, "one token's experts in chunks of sixteen rows, the last block of each cut short" },
    { ZARN_TYPE_Q4_0, 64, 32, 4, 1, "one token's q4_0 experts" },
    // prompts split in whole tiles of rows: the last chunk ragged, leftover activation rows
    { ZARN_TYPE_Q4_0, 256, 200, 1, 18, "q4_0 rows past four whole 48-row tiles, groups' sums made as they are packed" },
    { ZARN_TYPE_Q4_0, 128, 40, 1, 9, "q4_0 rows fewer than one tile" },
    { ZARN_TYPE_Q4_K, 256, 200, 1, 17, "q4_K, 25 eight-row groups: chunks of three groups and a lone last one" },
    { ZARN_TYPE_Q5_K, 256, 88, 1, 16, "q5_K, 11 groups: a last chunk of two" },
    { ZARN_TYPE_Q6_K, 256, 232, 1, 20, "q6_K decoded panels, 29 groups in chunks of three and a last of two" },
    { ZARN_TYPE_Q6_K, 9 * 256, 72, 1, 22, "q6_K activations re-laid once for all chunks, k in parts of 4, 4 and 1 blocks, leftover rows" },
    { ZARN_TYPE_Q6_K, 5 * 256, 40, 1, 522, "q6_K, 130 activation groups: running sums of a second block of groups, k in parts of 4 and 1" },
};

TEST(cpu_repack, graph_products_match_the_plain_buffer) {
    for (const graph_case & c : k_graph_cases) {
        const int64_t n_used = c.n_expert > 1 ? 2 : 1;
        const int64_t nrow = c.ne1 * c.n_expert;
        const std::vector<uint8_t> wbytes = quantize_rows(c.type, random_values(nrow * c.ne0, 31), nrow, c.ne0);
        const std::vector<float> act = random_values(c.ne0 * c.n_tokens, 32);
        std::vector<int32_t> ids;
        for (int64_t t = 0; t < c.n_tokens; t++) {
            ids.push_back((int32_t) (t % c.n_expert));
            // the same expert twice in one token's list must fit the row tables too
            ids.push_back((int32_t) (t % 3 == 0 ? t % c.n_expert : (t + 1) % c.n_expert));
        }
        if (n_used == 1) {
            ids.clear();
        }
        std::vector<float> one_thread;
        for (int threads : { 1, 3, 8 }) {
            SCOPED_TRACE(testing::Message() << zarn_type_name(c.type) << " " << c.ne0 << "x" << c.ne1 << " experts=" << c.n_expert
                                            << " tokens=" << c.n_tokens << " threads=" << threads << ": " << c.why);
            const std::vector<float> plain = run_product(zarn_backend_cpu_buffer_type(), c.type, c.ne0, c.ne1, c.n_expert,
                                                         c.n_tokens, threads, wbytes, act, ids, n_used);
            std::vector<uint8_t> back;
            const std::vector<float> rep = run_product(zarn_backend_cpu_repack_buffer_type(), c.type, c.ne0, c.ne1, c.n_expert,
                                                       c.n_tokens, threads, wbytes, act, ids, n_used, &back);
            EXPECT_EQ(back, wbytes) << "a read gives the plain layout back";
            ASSERT_EQ(plain.size(), rep.size());
            double scale = 0;
            for (float v : plain) {
                scale = std::max(scale, (double) std::fabs(v));
            }
            for (size_t i = 0; i < plain.size(); i++) {
                ASSERT_NEAR(rep[i], plain[i], 1e-5 * scale + 1e-6) << "element " << i;
            }
            // however the workers split the rows, each output keeps its bits
            if (threads == 1) {
                one_thread = rep;
            } else {
                ASSERT_EQ(std::memcmp(rep.data(), one_thread.data(), rep.size() * sizeof(float)), 0)
                    << "the bits at one thread";
            }
        }
    }
}

// A prompt product of weights in wbuft over activation planes (rows of `stride` values of which the
// first ne0 are read, so a stride past ne0 gathers them), on n_threads workers.
std::vector<float> run_plane_product(zarn_backend_buffer_type_t wbuft, zarn_type type, int64_t ne0, int64_t ne1, int64_t n_tokens,
                                     int64_t n_planes, int64_t stride, int n_threads, const std::vector<uint8_t> & wbytes,
                                     const std::vector<float> & act) {
    graph_run g;
    zarn_init_params ip = { 16 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true };
    zarn_context * wctx = zarn_init(ip);
    zarn_tensor * w = zarn_new_tensor_2d(wctx, type, ne0, ne1);
    g.wbuf = zarn_backend_alloc_ctx_tensors_from_buft(wctx, wbuft);
    zarn_backend_tensor_set(w, wbytes.data(), 0, wbytes.size());
    if (wbuft == zarn_backend_cpu_repack_buffer_type()) {
        EXPECT_NE(w->extra, nullptr) << "the weights take a layout";
    }
    g.ctx = zarn_init(ip);
    zarn_tensor * all = zarn_new_tensor_3d(g.ctx, ZARN_TYPE_F32, stride, n_tokens, n_planes);
    zarn_tensor * x = zarn_view_3d(g.ctx, all, ne0, n_tokens, n_planes, all->nb[1], all->nb[2], 0);
    zarn_tensor * out = zarn_mul_mat(g.ctx, w, x);
    zarn_cgraph * gf = zarn_new_graph(g.ctx);
    zarn_build_forward_expand(gf, out);
    zarn_backend_t be = zarn_backend_cpu_init();
    zarn_backend_cpu_set_n_threads(be, n_threads);
    zarn_gallocr_t galloc = zarn_gallocr_new(zarn_backend_cpu_buffer_type());
    EXPECT_TRUE(zarn_gallocr_alloc_graph(galloc, gf));
    zarn_backend_tensor_set(all, act.data(), 0, act.size() * sizeof(float));
    EXPECT_EQ(zarn_backend_graph_compute(be, gf), ZARN_STATUS_SUCCESS);
    std::vector<float> res((size_t) zarn_nelements(out));
    zarn_backend_tensor_get(out, res.data(), 0, res.size() * sizeof(float));
    zarn_gallocr_free(galloc);
    zarn_backend_free(be);
    zarn_backend_buffer_free(g.wbuf);
    g.wbuf = nullptr;
    zarn_free(wctx);
    return res;
}

// The workers of a prompt product take the packing of the activations and then the chunks of weight
// rows from one counter, a chunk waiting only for the packing to be done (or, forced, pack, meet at a
// barrier and take the chunks): either way every output keeps the bits of one worker's product, and
// no chunk reads an activation group before it is packed.
TEST(cpu_repack, prompt_steps_give_the_bits_of_one_worker) {
    struct step_case { zarn_type type; int64_t ne0, ne1, n_tokens, n_planes, stride; int threads; bool plain; const char * why; };
    const step_case cases[] = {
        { ZARN_TYPE_Q4_K, 256, 96, 9, 3, 256, 8, false, "three planes of two four-row groups and a single row: items numbered across planes" },
        { ZARN_TYPE_Q4_0, 128, 200, 4, 1, 128, 8, false, "one group to pack for eight workers: seven go straight to wait for it" },
        { ZARN_TYPE_Q4_0, 128, 64, 3, 2, 128, 3, false, "single rows only, no four-row group, over two planes" },
        { ZARN_TYPE_Q6_K, 512, 64, 13, 2, 520, 5, false, "strided activation rows gathered per worker before packing" },
        { ZARN_TYPE_Q5_K, 256, 400, 64, 1, 256, 8, false, "sixteen groups and fifty chunks: packing and chunks interleave in the counter" },
        { ZARN_TYPE_Q8_0, 256, 400, 37, 1, 256, 8, true,
          "plain q8_0 weights laid out per call where the 512-bit forms run: a last partial group padded with zero rows" },
    };
    for (const step_case & c : cases) {
        if (zarn_backend_cpu_repack_buffer_type() == nullptr) {
            GTEST_SKIP() << "no repacking buffer here";
        }
        const std::vector<uint8_t> wbytes = quantize_rows(c.type, random_values(c.ne1 * c.ne0, 51), c.ne1, c.ne0);
        const std::vector<float> act = random_values(c.stride * c.n_tokens * c.n_planes, 52);
        zarn_backend_buffer_type_t wbuft = c.plain ? zarn_backend_cpu_buffer_type() : zarn_backend_cpu_repack_buffer_type();
        const std::vector<float> one =
            run_plane_product(wbuft, c.type, c.ne0, c.ne1, c.n_tokens, c.n_planes, c.stride, 1, wbytes, act);
        for (bool barrier : { false, true }) {
            SCOPED_TRACE(testing::Message() << zarn_type_name(c.type) << " threads=" << c.threads
                                            << (barrier ? " with the barrier" : " one counter") << ": " << c.why);
            zarn_cpu_prompt_step_force_barrier(barrier);
            const std::vector<float> many =
                run_plane_product(wbuft, c.type, c.ne0, c.ne1, c.n_tokens, c.n_planes, c.stride, c.threads, wbytes, act);
            zarn_cpu_prompt_step_force_barrier(false);
            ASSERT_EQ(many.size(), one.size());
            EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(float)), 0) << "the bits at one worker";
        }
    }
}

// A routing table with an id outside the experts: the repacked experts, as the plain ones, leave that
// row zero and name the id, and compute the other rows, on one worker and on several.
TEST(cpu_repack, out_of_range_expert_ids_leave_their_rows_zero) {
    struct bad_case { zarn_type type; int64_t n_tokens; std::vector<int32_t> ids; const char * line; const char * why; };
    const bad_case cases[] = {
        { ZARN_TYPE_Q4_K, 5, { 0, 1, 2, 3, 1, 1, -1, 0, 2, 2 },
          "zarn_compute_forward_mul_mat_id: expert id 3 at slot 1 of token 1 outside 0..2", "several tokens, q4_K" },
        { ZARN_TYPE_Q4_0, 1, { 7, 2 }, "zarn_compute_forward_mul_mat_id: expert id 7 at slot 0 of token 0 outside 0..2",
          "one token, q4_0" },
    };
    const int64_t ne0 = 256, ne1 = 16, n_expert = 3, n_used = 2;
    for (const bad_case & c : cases) {
        const std::vector<uint8_t> wbytes = quantize_rows(c.type, random_values(ne1 * n_expert * ne0, 41), ne1 * n_expert, ne0);
        const std::vector<float> act = random_values(ne0 * c.n_tokens, 42);
        for (int threads : { 1, 3 }) {
            SCOPED_TRACE(testing::Message() << c.why << " threads=" << threads);
            const std::vector<float> plain = run_product(zarn_backend_cpu_buffer_type(), c.type, ne0, ne1, n_expert, c.n_tokens,
                                                         threads, wbytes, act, c.ids, n_used);
            log_capture logs;
            const std::vector<float> rep = run_product(zarn_backend_cpu_repack_buffer_type(), c.type, ne0, ne1, n_expert,
                                                       c.n_tokens, threads, wbytes, act, c.ids, n_used);
            EXPECT_NE(logs.text.find(std::string(c.line) + "\n"), std::string::npos) << logs.text;
            ASSERT_EQ(plain.size(), rep.size());
            for (size_t i = 0; i < plain.size(); i++) {
                const int32_t e = c.ids[i / (size_t) ne1];
                if (e < 0 || e >= n_expert) {
                    ASSERT_EQ(rep[i], 0.0f) << "element " << i;
                } else {
                    ASSERT_NEAR(rep[i], plain[i], 1e-5 * std::fabs(plain[i]) + 1e-4) << "element " << i;
                }
            }
        }
    }
}

TEST(cpu_repack, layout_choice_and_supported_operations) {
    zarn_init_params ip = { 64 * zarn_tensor_overhead(), nullptr, true };
    zarn_context * ctx = zarn_init(ip);
    zarn_backend_buffer_type_t rb = zarn_backend_cpu_repack_buffer_type();
    EXPECT_STREQ(zarn_backend_buft_name(rb), "CPU_REPACK");
    zarn_backend_dev_t dev = zarn_backend_buft_get_device(rb);
    ASSERT_NE(dev, nullptr);
    zarn_backend_buffer_t buf = zarn_backend_buft_alloc_buffer(rb, 0);

    const bool x86 = zarn_cpu_can_run_avx2();
    const bool avx2_form = x86 && !zarn_cpu_can_run_avx512();
    struct choice_case { zarn_type type; int64_t ne0, ne1; const char * layout; const char * why; };
    const choice_case choices[] = {
        { ZARN_TYPE_Q4_0, 64, 4096, x86 ? "q4_0_8x8" : nullptr, "q4_0 in groups of eight" },
        { ZARN_TYPE_Q4_0, 64, 4098, nullptr, "q4_0 rows not a multiple of eight" },
        { ZARN_TYPE_Q4_K, 256, 4100, nullptr, "q4_K rows a multiple of four only" },
        { ZARN_TYPE_Q8_0, 64, 4100, avx2_form ? "q8_0_4x8" : nullptr, "q8_0 in groups of four, where the AVX2 forms run" },
        { ZARN_TYPE_Q8_0, 64, 4102, nullptr, "q8_0 rows not a multiple of four" },
        { ZARN_TYPE_Q5_K, 256, 64, x86 ? "q5_K_8x8" : nullptr, "q5_K in groups of eight" },
        { ZARN_TYPE_Q6_K, 256, 64, x86 ? "q6_K_8x8" : nullptr, "q6_K in groups of eight" },
        { ZARN_TYPE_Q6_K, 256, 4100, nullptr, "q6_K rows a multiple of four only" },
        { ZARN_TYPE_Q2_K, 256, 64, x86 ? "q2_K_8x8" : nullptr, "q2_K in groups of eight" },
        { ZARN_TYPE_IQ4_NL, 64, 64, x86 ? "iq4_nl_8x8" : nullptr, "iq4_nl in groups of eight" },
        { ZARN_TYPE_MXFP4, 64, 64, x86 ? "mxfp4_8x8" : nullptr, "mxfp4 in groups of eight" },
        { ZARN_TYPE_F16, 64, 64, nullptr, "f16 has no layout" },
    };
    for (const choice_case & c : choices) {
        SCOPED_TRACE(c.why);
        zarn_tensor * w = zarn_new_tensor_2d(ctx, c.type, c.ne0, c.ne1);
        w->buffer = buf;
        const layout_desc * L = zarn::cpu::repack::layout_of(zarn_repack_get_optimal_repack_type(w));
        EXPECT_STREQ(L ? L->name : nullptr, c.layout);
        zarn_tensor * x = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, c.ne0, 8);
        EXPECT_EQ(zarn_backend_dev_supports_op(dev, zarn_mul_mat(ctx, w, x)), c.layout != nullptr);
    }
    if (x86) {
        zarn_tensor * w = zarn_new_tensor_2d(ctx, ZARN_TYPE_Q4_0, 64, 64);
        w->buffer = buf;
        zarn_tensor * x16 = zarn_new_tensor_2d(ctx, ZARN_TYPE_F16, 64, 8);
        EXPECT_FALSE(zarn_backend_dev_supports_op(dev, zarn_mul_mat(ctx, w, x16))) << "f16 activations";
        zarn_tensor * tok = zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, 4);
        EXPECT_FALSE(zarn_backend_dev_supports_op(dev, zarn_get_rows(ctx, w, tok))) << "an embedding stays plain";
        zarn_tensor * w3 = zarn_new_tensor_3d(ctx, ZARN_TYPE_Q4_0, 64, 64, 2);
        w3->buffer = buf;
        zarn_tensor * x3 = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, 64, 8, 2);
        EXPECT_FALSE(zarn_backend_dev_supports_op(dev, zarn_mul_mat(ctx, w3, x3))) << "three-dimensional MUL_MAT";
        zarn_tensor * ids = zarn_new_tensor_2d(ctx, ZARN_TYPE_I32, 1, 8);
        zarn_tensor * xid = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, 64, 1, 8);
        EXPECT_FALSE(zarn_backend_dev_supports_op(dev, zarn_mul_mat_id(ctx, w, xid, ids))) << "two-dimensional MUL_MAT_ID";
        EXPECT_TRUE(zarn_backend_dev_supports_op(dev, zarn_mul_mat_id(ctx, w3, xid, ids)));
    }
    zarn_backend_buffer_free(buf);
    zarn_free(ctx);
}

// ---------------------------------------------------------------------------------------------
// A model with and without repacking

std::vector<int32_t> greedy_tokens(const std::string & path, bool repack) {
    vomba_model_params mp = vomba_model_default_params();
    mp.use_extra_bufts = repack;
    vomba_model * model = vomba_model_load_from_file(path.c_str(), mp);
    EXPECT_NE(model, nullptr);
    if (model == nullptr) {
        return {};
    }
    vomba_context_params cp = vomba_context_default_params();
    cp.n_ctx = 64;
    cp.n_batch = 64;
    cp.n_ubatch = 64;
    cp.n_threads = 4;
    cp.n_threads_batch = 4;
    vomba_context * ctx = vomba_init_from_model(model, cp);
    EXPECT_NE(ctx, nullptr);
    std::vector<int32_t> tokens = { 1, 5, 9, 2, 7, 3 };
    const size_t n_prompt = tokens.size();
    const int n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(model));
    for (int step = 0; ctx != nullptr && step < 8; ++step) {
        vomba_batch b = vomba_batch_get_one(tokens.data() + (step == 0 ? 0 : tokens.size() - 1),
                                            step == 0 ? (int32_t) tokens.size() : 1);
        if (vomba_decode(ctx, b) != 0) {
            ADD_FAILURE() << "decode failed";
            break;
        }
        const float * logits = vomba_get_logits_ith(ctx, -1);
        int best = 0;
        for (int i = 1; i < n_vocab; ++i) {
            best = logits[i] > logits[best] ? i : best;
        }
        tokens.push_back(best);
    }
    vomba_free(ctx);
    vomba_model_free(model);
    return std::vector<int32_t>(tokens.begin() + (long) n_prompt, tokens.end());
}

TEST(cpu_repack, model_generates_the_same_greedy_tokens) {
    for (zarn_type type : { ZARN_TYPE_Q4_0, ZARN_TYPE_Q4_K, ZARN_TYPE_Q5_K, ZARN_TYPE_Q6_K, ZARN_TYPE_IQ4_NL, ZARN_TYPE_Q8_0 }) {
        SCOPED_TRACE(zarn_type_name(type));
        tiny_model_spec spec = tiny_model_spec_reference(type);
        spec.n_embd = 256;
        spec.n_ff = 512;
        tiny_model m(spec);
        const std::string path = testing::TempDir() + "repack-" + zarn_type_name(type) + "-" + std::to_string(getpid()) + ".vorf";
        ASSERT_TRUE(m.write(path));
        const std::vector<int32_t> plain = greedy_tokens(path, false);
        const std::vector<int32_t> rep = greedy_tokens(path, true);
        EXPECT_EQ(rep, plain);
        EXPECT_EQ(plain.size(), 8u);
        unlink(path.c_str());
    }
}

} // namespace
