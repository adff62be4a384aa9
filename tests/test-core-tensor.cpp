// Contexts, tensor descriptors, views, names, layout predicates and the operation catalogue.

#include "fixtures/zarn-abort.h"
#include "zarn-impl.h"
#include "zarn.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Checks the lowest layer of the library: how a context hands out memory, what a new tensor or
// view contains, how names and layouts are judged, and how operations are described. Most tests
// build tensors in a small pool owned by this guard and compare fields, offsets and log text with
// worked-out numbers. The layout and shape tests need no pool and fill tensor structs by hand.
// Conditions that abort run in a child process. Memory is handed out in creation order, so
// expected offsets and object counts depend on the order of calls.
struct ctx_guard {
    zarn_context * ctx;
    explicit ctx_guard(size_t size, bool no_alloc = false) : ctx(zarn_init({ size, nullptr, no_alloc })) {}
    ~ctx_guard() { zarn_free(ctx); }
    ctx_guard(const ctx_guard &) = delete;
    ctx_guard & operator=(const ctx_guard &) = delete;
};

// Shared by the cases where a tensor does not fit its pool. The allocator logs the sizes first,
// and the tensor code then fails on the missing object.
const std::string k_obj_new = "zarn/src/zarn:#: ZARN_ASSERT(obj_new) failed";

TEST(core_context, fields_sizes_and_reset) {
    ctx_guard g(1000);
    // 1000 is not a multiple of 16, and the next one is 63 * 16 = 1008.
    EXPECT_EQ(zarn_get_mem_size(g.ctx), 1008u) << "rounded up to 16 when the library owns the pool";
    EXPECT_NE(zarn_get_mem_buffer(g.ctx), nullptr);
    EXPECT_EQ((uintptr_t) zarn_get_mem_buffer(g.ctx) % ZARN_MEM_ALIGN, 0u);
    EXPECT_EQ(zarn_used_mem(g.ctx), 0u);
    EXPECT_FALSE(zarn_get_no_alloc(g.ctx));
    EXPECT_EQ(g.ctx->n_objects, 0);

    zarn_tensor * t = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, 10);
    // 40 data bytes round up to 48
    EXPECT_EQ(zarn_used_mem(g.ctx), ZARN_OBJECT_SIZE + ZARN_TENSOR_SIZE + 48);
    // The data starts right behind the descriptor in the same object, so a tensor and its data
    // come and go together.
    EXPECT_EQ(t->data, (void *) (t + 1));
    EXPECT_EQ(g.ctx->n_objects, 1);

    zarn_set_no_alloc(g.ctx, true);
    zarn_tensor * u = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, 10);
    EXPECT_EQ(u->data, nullptr);
    // The second tensor adds only a header and a descriptor. The 48 bytes are still those of the
    // first tensor's data.
    EXPECT_EQ(zarn_used_mem(g.ctx), 2 * zarn_tensor_overhead() + 48);

    // Reset forgets the objects but keeps the pool and its size, so pointers to earlier tensors
    // must not be used after it.
    zarn_reset(g.ctx);
    EXPECT_EQ(zarn_used_mem(g.ctx), 0u);
    EXPECT_EQ(g.ctx->n_objects, 0);
    EXPECT_EQ(zarn_get_first_tensor(g.ctx), nullptr);
    EXPECT_EQ(zarn_get_mem_size(g.ctx), 1008u);

    zarn_reset(nullptr);
    zarn_free(nullptr);
}

TEST(core_context, caller_buffer_is_used_unrounded_and_not_freed) {
    alignas(16) static unsigned char pool[1000];
    zarn_context * ctx = zarn_init({ 999, pool, true });
    // The odd size is kept as given, since rounding it up to 1008 would run past the 1000 bytes
    // that the caller owns.
    EXPECT_EQ(zarn_get_mem_size(ctx), 999u);
    EXPECT_EQ(zarn_get_mem_buffer(ctx), pool);
    zarn_tensor * t = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 4);
    // The first object header sits at the very start of the pool, and the descriptor follows it.
    EXPECT_EQ((unsigned char *) t, pool + ZARN_OBJECT_SIZE);
    zarn_free(ctx);
    pool[0] = 1; // still ours
}

TEST(core_context, tensor_overhead_is_header_plus_descriptor) {
    // Both sizes are multiples of the alignment, so header, descriptor and data can follow each
    // other without gaps and each still starts aligned.
    EXPECT_EQ(ZARN_OBJECT_SIZE % ZARN_MEM_ALIGN, 0u);
    EXPECT_EQ(ZARN_TENSOR_SIZE % ZARN_MEM_ALIGN, 0u);
    EXPECT_EQ(zarn_tensor_overhead(), ZARN_OBJECT_SIZE + ZARN_TENSOR_SIZE);
}

TEST(core_context, pool_limits_log_then_abort) {
    // size 0 becomes a 16-byte pool: no tensor fits
    abort_result r = run_in_child([] {
        zarn_context * ctx = zarn_init({ 0, nullptr, true });
        // A wrong pool size leaves the child without an abort, so the parent's check of r.aborted
        // fails and the mistake is not hidden by a later assertion.
        if (zarn_get_mem_size(ctx) != 16) _exit(3);
        zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 1);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), k_obj_new);
    EXPECT_EQ(r.err, "zarn_new_object: not enough space in the context's memory pool (needed " +
                     std::to_string(zarn_tensor_overhead()) + ", available 16)\n");

    // exactly one no-alloc tensor fits
    r = run_in_child([] {
        zarn_context * ctx = zarn_init({ zarn_tensor_overhead(), nullptr, true });
        // The element count does not matter here, because without data the tensor takes just the
        // overhead. That fills the pool to the last byte.
        zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 1000);
        zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 1);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), k_obj_new);
    // The needed figure counts from the start of the pool and not just for the new object, hence
    // twice the overhead against one available.
    EXPECT_EQ(r.err, "zarn_new_object: not enough space in the context's memory pool (needed " +
                     std::to_string(2 * zarn_tensor_overhead()) + ", available " +
                     std::to_string(zarn_tensor_overhead()) + ")\n");
}

TEST(core_context, unaligned_caller_buffer_aborts) {
    abort_result r = run_in_child([] {
        alignas(16) static unsigned char pool[256];
        // The start is 4 bytes off a 16-byte boundary. The 200 bytes still lie inside the array,
        // so alignment is the only thing wrong with the request.
        zarn_init({ 200, pool + 4, false });
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn:#: ZARN_ASSERT(((uintptr_t) (ctx->mem_buffer))%ZARN_MEM_ALIGN == 0) failed");
}

TEST(core_context, object_size_overflow_is_refused_with_a_warning) {
    ctx_guard g(4096);
    zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, 4);
    log_capture cap;
    // SIZE_MAX - 15 is a multiple of 16, and so is this value, so rounding it up does not wrap.
    // The sum wraps only when the header and the end of the existing tensor are added, which is
    // the check under test.
    EXPECT_EQ(zarn_new_object(g.ctx, ZARN_OBJECT_TYPE_WORK_BUFFER, SIZE_MAX - 15 - 64), nullptr);
    EXPECT_EQ(cap.text.rfind("zarn_new_object: overflow detected in cur_end (", 0), 0u) << cap.text;
    // The refused request must leave the pool as it was, with one tensor and its 16 data bytes.
    EXPECT_EQ(zarn_used_mem(g.ctx), zarn_tensor_overhead() + 16);
}

TEST(core_context, work_buffers_and_iteration) {
    ctx_guard g(1 << 16);
    zarn_tensor * a = zarn_set_name(zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, 100), "a");
    void * buf = zarn_new_buffer(g.ctx, 10);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ((uintptr_t) buf % ZARN_MEM_ALIGN, 0u);
    zarn_tensor * b = zarn_set_name(zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F16, 8, 300), "b");
    // The name repeats that of the first tensor on purpose, so that the lookup below shows which
    // one wins.
    zarn_tensor * c = zarn_set_name(zarn_new_tensor_1d(g.ctx, ZARN_TYPE_I32, 3), "a");

    EXPECT_EQ(zarn_get_first_tensor(g.ctx), a);
    EXPECT_EQ(zarn_get_next_tensor(g.ctx, a), b) << "the work buffer is skipped";
    EXPECT_EQ(zarn_get_next_tensor(g.ctx, b), c);
    EXPECT_EQ(zarn_get_next_tensor(g.ctx, c), nullptr);
    EXPECT_EQ(zarn_get_tensor(g.ctx, "a"), a) << "first in creation order";
    EXPECT_EQ(zarn_get_tensor(g.ctx, "b"), b);
    EXPECT_EQ(zarn_get_tensor(g.ctx, "c"), nullptr);
    // The largest tensor is b with 8 * 300 elements of 2 bytes, or 4800 bytes, against 400 for the
    // first one.
    EXPECT_EQ(zarn_get_max_tensor_size(g.ctx), 8u * 300 * 2);
    EXPECT_EQ(g.ctx->n_objects, 3) << "only tensors are counted";

    ctx_guard empty(64);
    EXPECT_EQ(zarn_get_max_tensor_size(empty.ctx), 0u);

    log_capture cap;
    // A work buffer that does not fit gives null and not an abort, so callers have to check the
    // result. The 1000 bytes round up to 1008 and the header adds 32, which makes the 1040 in the
    // log.
    EXPECT_EQ(zarn_new_buffer(empty.ctx, 1000), nullptr);
    EXPECT_EQ(cap.text, "zarn_new_object: not enough space in the context's memory pool (needed 1040, available 64)\n");
}

TEST(core_context, print_objects_lists_each_object) {
    ctx_guard g(4096);
    zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, 4);
    zarn_new_buffer(g.ctx, 20);
    log_capture cap;
    zarn_print_objects(g.ctx);
    char expect[1024];
    const zarn_object * o1 = g.ctx->objects_begin;
    const zarn_object * o2 = o1->next;
    // Offsets point behind each object's header. The second one is therefore the first header, the
    // descriptor with its 16 data bytes, and one more header. The 20 requested bytes show as 32
    // after rounding. Pointers go through the same printf form as the library's, null included.
    snprintf(expect, sizeof(expect),
             "zarn_print_objects: objects in context %p:\n"
             " - zarn_object: type = 0, offset = %zu, size = %zu, next = %p\n"
             " - zarn_object: type = 2, offset = %zu, size = 32, next = %p\n"
             "zarn_print_objects: --- end ---\n",
             (void *) g.ctx, ZARN_OBJECT_SIZE, ZARN_TENSOR_SIZE + 16, (void *) o2,
             2 * ZARN_OBJECT_SIZE + ZARN_TENSOR_SIZE + 16, (void *) nullptr);
    EXPECT_EQ(cap.text, expect);
}

TEST(core_tensor, new_tensor_strides_and_defaults) {
    ctx_guard g(1 << 16);
    zarn_tensor * t = zarn_new_tensor_3d(g.ctx, ZARN_TYPE_Q4_0, 64, 3, 2);
    EXPECT_EQ(t->ne[0], 64); EXPECT_EQ(t->ne[1], 3); EXPECT_EQ(t->ne[2], 2); EXPECT_EQ(t->ne[3], 1);
    // This type stores 32 elements in a block of 18 bytes, and nb[0] is the size of a block. A row
    // of 64 is 2 blocks or 36 bytes, 3 rows make 108 and 2 slices make 216.
    EXPECT_EQ(t->nb[0], 18u); EXPECT_EQ(t->nb[1], 36u); EXPECT_EQ(t->nb[2], 108u); EXPECT_EQ(t->nb[3], 216u);
    EXPECT_EQ(t->op, ZARN_OP_NONE);
    EXPECT_EQ(t->flags, 0);
    EXPECT_EQ(t->buffer, nullptr);
    EXPECT_EQ(t->view_src, nullptr);
    EXPECT_EQ(t->extra, nullptr);
    EXPECT_STREQ(t->name, "");
    for (int i = 0; i < ZARN_MAX_SRC; ++i) EXPECT_EQ(t->src[i], nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(zarn_get_op_params_i32(t, i), 0);
    EXPECT_EQ(zarn_nbytes(t), 216u);
    EXPECT_EQ(zarn_nelements(t), 384);
    EXPECT_EQ(zarn_nrows(t), 6);
    // For a block type this is the size of a block, so multiplying it by the element count would
    // give far too much.
    EXPECT_EQ(zarn_element_size(t), 18u);
    EXPECT_EQ(zarn_get_data(t), (void *) (t + 1));
    EXPECT_EQ((void *) zarn_get_data_f32(t), zarn_get_data(t));

    const int64_t ne[4] = { 2, 3, 4, 5 };
    zarn_tensor * u = zarn_new_tensor(g.ctx, ZARN_TYPE_I16, 4, ne);
    EXPECT_EQ(u->nb[3], 2u * 2 * 3 * 4);
    zarn_tensor * d = zarn_dup_tensor(g.ctx, u);
    EXPECT_TRUE(zarn_are_same_shape(d, u));
    EXPECT_TRUE(zarn_are_same_stride(d, u));
    // The duplicate copies type and shape but gets memory of its own, unlike a view.
    EXPECT_NE(d->data, u->data);
    EXPECT_EQ(d->view_src, nullptr);

    zarn_tensor * e = zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F32, 0, 5);
    EXPECT_EQ(e->data, nullptr) << "no data bytes to place";
    // sizes whose product passes 64 bits before an empty dimension still make an empty tensor
    zarn_tensor * z = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, 515, 7, 1970337721876480, 0);
    EXPECT_EQ(zarn_nbytes(z), 0u);
    EXPECT_EQ(z->data, nullptr);
}

TEST(core_tensor, bad_type_or_rank_aborts) {
    struct bad_case { int type; int n_dims; const char * text; };
    const bad_case cases[] = {
        { 43, 1, "zarn/src/zarn:#: ZARN_ASSERT(type >= 0 && type < ZARN_TYPE_COUNT) failed" },
        { -1, 1, "zarn/src/zarn:#: ZARN_ASSERT(type >= 0 && type < ZARN_TYPE_COUNT) failed" },
        {  0, 0, "zarn/src/zarn:#: ZARN_ASSERT(n_dims >= 1 && n_dims <= ZARN_MAX_DIMS) failed" },
        {  0, 5, "zarn/src/zarn:#: ZARN_ASSERT(n_dims >= 1 && n_dims <= ZARN_MAX_DIMS) failed" },
        // a retired id has block size 0; sizing it would divide by zero
        {  4, 1, "zarn/src/zarn:#: ZARN_ASSERT(zarn_blck_size(type) != 0) failed" },
        // sizes whose bytes pass 64 bits must not wrap to a small pool object
        {  0, 4, "zarn/src/zarn:#: ZARN_ASSERT(!size_overflow) failed" },
        {  0, 1, "zarn/src/zarn:#: ZARN_ASSERT(!size_overflow) failed" },
        { 31, 1, "zarn/src/zarn:#: ZARN_ASSERT(zarn_blck_size(type) != 0) failed" },
    };
    for (const bad_case & c : cases) {
        abort_result r = run_in_child([&] {
            // The pool is small, so a size that wrapped round to a low number could fit and go
            // unnoticed. The assertion has to come before any memory is taken.
            zarn_context * ctx = zarn_init({ 4096, nullptr, false });
            const bool huge = strstr(c.text, "size_overflow") != nullptr;
            // The expected text selects the huge sizes. With one dimension, INT64_MAX elements of
            // 4 bytes pass 64 bits. With four, 32 * 2^40 * 2^40 is 2^85 elements. The array has
            // five entries, so the rank 5 case has a value for each dimension it claims.
            const int64_t ne[5] = { huge && c.n_dims == 1 ? INT64_MAX : 32, 1, huge ? 1ll << 40 : 1, huge ? 1ll << 40 : 1, 1 };
            zarn_new_tensor(ctx, (enum zarn_type) c.type, c.n_dims, ne);
        });
        EXPECT_TRUE(r.aborted) << c.text;
        EXPECT_EQ(strip_line(r.message), c.text);
    }
}

TEST(core_tensor, view_of_view_records_base_and_summed_offset) {
    ctx_guard g(1 << 16);
    zarn_tensor * t = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, 64);
    const int64_t ne = 8;
    zarn_tensor * v1 = zarn_new_tensor_impl(g.ctx, ZARN_TYPE_F32, 1, &ne, t, 16);
    // The offset is given relative to v1, which itself starts 16 bytes into t. The stored offset
    // is 16 + 8 = 24 from t, and v1 is left out of the link.
    zarn_tensor * v2 = zarn_new_tensor_impl(g.ctx, ZARN_TYPE_F32, 1, &ne, v1, 8);
    EXPECT_EQ(v1->view_src, t);
    EXPECT_EQ(v2->view_src, t);
    EXPECT_EQ(v2->view_offs, 24u);
    EXPECT_EQ(v2->data, (char *) t->data + 24);
    EXPECT_TRUE(zarn_is_view(v2));
    EXPECT_FALSE(zarn_is_view(t));

    const int64_t zero = 0;
    zarn_tensor * empty = zarn_new_tensor_impl(g.ctx, ZARN_TYPE_F32, 1, &zero, t, 1u << 30);
    EXPECT_EQ(empty->view_offs, (size_t) 1 << 30) << "an empty view is accepted at any offset";

    // the last byte exactly at the end is fine
    const int64_t n16 = 16;
    // 16 floats take 64 bytes, and 192 + 64 is exactly the 256 bytes of the source.
    zarn_tensor * tail = zarn_new_tensor_impl(g.ctx, ZARN_TYPE_F32, 1, &n16, t, 256 - 64);
    EXPECT_EQ(tail->data, (char *) t->data + 192);

    // no-alloc source: the view has no data either
    zarn_set_no_alloc(g.ctx, true);
    zarn_tensor * na = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, 64);
    zarn_tensor * nv = zarn_new_tensor_impl(g.ctx, ZARN_TYPE_F32, 1, &ne, na, 8);
    EXPECT_EQ(nv->data, nullptr);
}

TEST(core_tensor, view_past_its_source_aborts) {
    abort_result r = run_in_child([] {
        zarn_context * ctx = zarn_init({ 4096, nullptr, false });
        zarn_tensor * t = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 64);
        const int64_t ne = 16;
        // The offset is 196, one float further than the last that fits: 196 + 64 = 260 against 256
        // bytes.
        zarn_new_tensor_impl(ctx, ZARN_TYPE_F32, 1, &ne, t, 256 - 64 + 4);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message),
              "zarn/src/zarn:#: ZARN_ASSERT(view_src == NULL || data_size == 0 || data_size + view_offs <= zarn_nbytes(view_src)) failed");
}

TEST(core_tensor, view_tensor_and_dup_nodes) {
    ctx_guard g(1 << 16);
    zarn_tensor * a = zarn_set_name(zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F32, 4, 3), "x");
    // a transposed layout: the view copies the strides, not packed ones
    std::swap(a->ne[0], a->ne[1]);
    std::swap(a->nb[0], a->nb[1]);

    zarn_tensor * v = zarn_view_tensor(g.ctx, a);
    EXPECT_STREQ(v->name, "x (view)");
    EXPECT_EQ(v->view_src, a);
    EXPECT_EQ(v->view_offs, 0u);
    EXPECT_EQ(v->data, a->data);
    EXPECT_TRUE(zarn_are_same_stride(v, a));
    EXPECT_TRUE(zarn_are_same_shape(v, a));

    zarn_tensor * d = zarn_dup(g.ctx, a);
    EXPECT_EQ(d->op, ZARN_OP_DUP);
    EXPECT_EQ(d->src[0], a);
    EXPECT_EQ(d->src[1], nullptr);
    EXPECT_STREQ(d->name, "");
    EXPECT_EQ(d->view_src, nullptr);
    EXPECT_TRUE(zarn_are_same_shape(d, a));
    // The duplicate takes the shape but not the strides, so its layout is packed even though its
    // source is transposed.
    EXPECT_TRUE(zarn_is_contiguous(d));

    zarn_tensor * di = zarn_dup_inplace(g.ctx, a);
    EXPECT_EQ(di->op, ZARN_OP_DUP);
    EXPECT_EQ(di->src[0], a);
    // The in-place form writes into its source, so it is a view of a and takes the view's name,
    // while its operation and source are those of a normal duplicate.
    EXPECT_EQ(di->view_src, a);
    EXPECT_STREQ(di->name, "x (view)");
}

TEST(core_tensor, names_are_cut_at_63_characters) {
    ctx_guard g(4096);
    zarn_tensor * t = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, 1);
    const std::string longname(100, 'n');
    zarn_set_name(t, longname.c_str());
    EXPECT_EQ(std::string(zarn_get_name(t)), longname.substr(0, 63));
    EXPECT_EQ(zarn_format_name(t, "%s-%d", longname.c_str(), 5), t);
    // The formatted text is cut at the same length, so the suffix -5 is lost entirely.
    EXPECT_EQ(std::string(t->name), longname.substr(0, 63));
    zarn_format_name(t, "blk.%d.%s", 3, "attn");
    EXPECT_STREQ(t->name, "blk.3.attn");
    // the tensor's own name as an argument
    zarn_format_name(t, "%s (copy)", t->name);
    EXPECT_STREQ(t->name, "blk.3.attn (copy)");
    // Skipping the six characters of "blk.3." leaves the rest, again read from the buffer that is
    // being written.
    zarn_set_name(t, t->name + 6);
    EXPECT_STREQ(t->name, "attn (copy)");
}

TEST(core_tensor, unravel_index) {
    ctx_guard g(1 << 16);
    zarn_tensor * t = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, 5, 4, 3, 2);
    int64_t i0, i1, i2, i3;
    // One step in dimensions 1, 2 and 3 is worth 5, 20 and 60 elements, so index 119 splits into
    // 4, 3, 2 and 1.
    zarn_unravel_index(t, 1 * 60 + 2 * 20 + 3 * 5 + 4, &i0, &i1, &i2, &i3);
    EXPECT_EQ(i0, 4); EXPECT_EQ(i1, 3); EXPECT_EQ(i2, 2); EXPECT_EQ(i3, 1);
    int64_t only = -1;
    // A null output is skipped, so a caller can ask for one coordinate. Index 7 in rows of 5 lies
    // in row 1.
    zarn_unravel_index(t, 7, nullptr, &only, nullptr, nullptr);
    EXPECT_EQ(only, 1);
}

// One hand-made layout with the answer expected from each predicate. Strides are in bytes, and
// sizes count elements, including for block types.
struct layout_case {
    enum zarn_type type;
    int64_t ne[4];
    size_t  nb[4];
    // expected: contiguous, contiguous_1, contiguous_2, rows, to_2, to_3, allocated, channels, transposed, permuted
    bool c0, c1, c2, rows, to2, to3, alloc, chan, transposed, permuted;
    const char * why;
};

// Read a row by comparing each stride with the extent of the dimension below. With padded rows, 4
// floats take 16 bytes but the next row starts at 32, so the whole is not contiguous. From
// dimension 1 upwards it is, as 3 * 32 = 96. The transposed row covers 4 + 2 * 16 + 3 * 4 = 48
// bytes, exactly 12 floats, so it has no gaps although its order is permuted.
const layout_case k_layouts[] = {
    { ZARN_TYPE_F32, { 4, 3, 2, 1 }, { 4, 16, 48, 96 },
      1, 1, 1, 1, 1, 1, 1, 0, 0, 0, "packed" },
    { ZARN_TYPE_F32, { 4, 1, 3, 1 }, { 4, 64, 16, 48 },
      1, 0, 1, 1, 1, 1, 1, 0, 0, 1, "size-1 dimensions ignore their strides (dim 1's extent is 64 bytes)" },
    { ZARN_TYPE_F32, { 4, 3, 2, 1 }, { 4, 32, 96, 192 },
      0, 1, 1, 1, 0, 0, 0, 0, 0, 0, "rows padded to 32 bytes" },
    { ZARN_TYPE_F32, { 4, 3, 2, 2 }, { 4, 16, 64, 128 },
      0, 0, 1, 1, 1, 0, 0, 0, 0, 0, "slices padded" },
    { ZARN_TYPE_F32, { 3, 4, 1, 1 }, { 16, 4, 48, 48 },
      0, 0, 0, 0, 0, 0, 1, 0, 1, 1, "transposed: packed data, permuted dimensions" },
    { ZARN_TYPE_F32, { 1, 4, 1, 1 }, { 64, 4, 16, 16 },
      1, 1, 1, 1, 1, 1, 1, 0, 1, 1, "a single value per row counts as a packed row" },
    { ZARN_TYPE_Q4_0, { 64, 2, 1, 1 }, { 18, 36, 72, 72 },
      1, 1, 1, 1, 1, 1, 1, 0, 0, 0, "block rows" },
    { ZARN_TYPE_F32, { 2, 3, 4, 1 }, { 48, 192, 4, 768 },
      0, 0, 0, 0, 0, 0, 0, 1, 0, 1, "channels last" },
};

TEST(core_tensor, layout_predicates) {
    for (const layout_case & c : k_layouts) {
        SCOPED_TRACE(c.why);
        zarn_tensor t;
        // The struct has no context behind it, so every field not set below must be zero and not
        // left to chance.
        memset(&t, 0, sizeof(t));
        t.type = c.type;
        memcpy(t.ne, c.ne, sizeof(t.ne));
        memcpy(t.nb, c.nb, sizeof(t.nb));
        EXPECT_EQ(zarn_is_contiguous(&t), c.c0);
        // The plain form and the _0 form share one expected value, as do rows and to_1 below, so
        // each pair has to stay equal in meaning.
        EXPECT_EQ(zarn_is_contiguous_0(&t), c.c0);
        EXPECT_EQ(zarn_is_contiguous_1(&t), c.c1);
        EXPECT_EQ(zarn_is_contiguous_2(&t), c.c2);
        EXPECT_EQ(zarn_is_contiguous_rows(&t), c.rows);
        EXPECT_EQ(zarn_is_contiguous_to_1(&t), c.rows);
        EXPECT_EQ(zarn_is_contiguous_to_2(&t), c.to2);
        EXPECT_EQ(zarn_is_contiguous_to_3(&t), c.to3);
        EXPECT_EQ(zarn_is_contiguously_allocated(&t), c.alloc);
        EXPECT_EQ(zarn_is_contiguous_channels(&t), c.chan);
        EXPECT_EQ(zarn_is_transposed(&t), c.transposed);
        EXPECT_EQ(zarn_is_permuted(&t), c.permuted);
    }
}

// Fills in packed strides without allocating data, for predicates that judge only type, sizes and
// strides. The first size must be a whole number of blocks, because the division drops any rest. A
// size of 0 makes the strides above it 0 too.
zarn_tensor shape(int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, enum zarn_type type = ZARN_TYPE_F32) {
    zarn_tensor t;
    memset(&t, 0, sizeof(t));
    t.type = type;
    t.ne[0] = ne0; t.ne[1] = ne1; t.ne[2] = ne2; t.ne[3] = ne3;
    t.nb[0] = zarn_type_size(type);
    t.nb[1] = t.nb[0] * (size_t) (ne0 / zarn_blck_size(type));
    t.nb[2] = t.nb[1] * (size_t) ne1;
    t.nb[3] = t.nb[2] * (size_t) ne2;
    return t;
}

TEST(core_tensor, shape_predicates) {
    struct dims_case { zarn_tensor t; int n_dims; bool empty, scalar, vector, matrix, is3d; };
    // The dimension count is the position of the last size above 1. So 5x1x2 has three dimensions
    // despite the 1 in the middle, and 5x0 has one, because 0 is not above 1.
    const dims_case dims[] = {
        { shape(5, 1, 1, 1), 1, 0, 0, 1, 1, 1 },
        { shape(5, 1, 2, 1), 3, 0, 0, 0, 0, 1 },
        { shape(5, 2, 1, 1), 2, 0, 0, 0, 1, 1 },
        { shape(1, 1, 1, 7), 4, 0, 0, 0, 0, 0 },
        { shape(1, 1, 1, 1), 1, 0, 1, 1, 1, 1 },
        { shape(5, 0, 1, 1), 1, 1, 0, 0, 1, 1 },
    };
    for (const dims_case & c : dims) {
        SCOPED_TRACE(testing::Message() << c.t.ne[0] << "x" << c.t.ne[1] << "x" << c.t.ne[2] << "x" << c.t.ne[3]);
        EXPECT_EQ(zarn_n_dims(&c.t), c.n_dims);
        EXPECT_EQ(zarn_is_empty(&c.t), c.empty);
        EXPECT_EQ(zarn_is_scalar(&c.t), c.scalar);
        EXPECT_EQ(zarn_is_vector(&c.t), c.vector);
        EXPECT_EQ(zarn_is_matrix(&c.t), c.matrix);
        EXPECT_EQ(zarn_is_3d(&c.t), c.is3d);
    }

    struct pair_case { zarn_tensor a, b; bool repeat, repeat_rows, mul_mat, out_prod; const char * why; };
    // Repeating needs each size of b to be a multiple of the same size of a, unless both tensors
    // are empty. A matrix product needs equal ne0 and lets ne1 differ, with the outer two sizes as
    // multiples. So 4x3x2 with 4x5x6x3 can be multiplied, since 6 is a multiple of 2, but not
    // repeated, since 5 is no multiple of 3. An outer product compares ne1 in place of ne0.
    const pair_case pairs[] = {
        { shape(2, 3, 1, 1), shape(4, 6, 5, 1), 1, 0, 0, 0, "tiles" },
        { shape(2, 3, 1, 1), shape(2, 6, 5, 1), 1, 1, 1, 0, "same rows" },
        { shape(0, 3, 1, 1), shape(4, 6, 5, 1), 0, 0, 0, 0, "empty onto non-empty" },
        { shape(0, 3, 1, 1), shape(0, 6, 5, 1), 1, 1, 1, 0, "empty onto empty" },
        { shape(4, 3, 2, 1), shape(4, 5, 6, 3), 0, 0, 1, 0, "broadcast product" },
        { shape(4, 3, 0, 1), shape(4, 5, 0, 1), 1, 1, 1, 0, "ne2 0 onto 0 is a multiple" },
        { shape(4, 3, 0, 1), shape(4, 5, 3, 1), 0, 0, 0, 0, "ne2 3 onto 0 is not" },
        { shape(4, 3, 2, 1), shape(4, 5, 3, 1), 0, 0, 0, 0, "3 is no multiple of 2" },
        { shape(7, 5, 1, 1), shape(9, 5, 2, 2), 0, 0, 0, 1, "outer product over shared ne1" },
    };
    for (const pair_case & c : pairs) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(zarn_can_repeat(&c.a, &c.b), c.repeat);
        EXPECT_EQ(zarn_can_repeat_rows(&c.a, &c.b), c.repeat_rows);
        EXPECT_EQ(zarn_can_mul_mat(&c.a, &c.b), c.mul_mat);
        EXPECT_EQ(zarn_can_out_prod(&c.a, &c.b), c.out_prod);
    }

    zarn_tensor p = shape(5, 3, 2, 2);
    EXPECT_TRUE(zarn_is_padded_1d(&p));
    // Rows of 20 bytes are spread to 64, and the upper strides follow from that: 3 * 64 = 192 and
    // 2 * 192 = 384. Only the step between rows may have a gap, so 400 for the last stride is
    // refused.
    p.nb[1] = 64; p.nb[2] = 192; p.nb[3] = 384;
    EXPECT_TRUE(zarn_is_padded_1d(&p)) << "rows may be padded";
    p.nb[3] = 400;
    EXPECT_FALSE(zarn_is_padded_1d(&p));

    EXPECT_TRUE(zarn_is_multiple_of(6, 3));
    // Zero as divisor gets an answer of its own and no division: 0 counts as a multiple of 0, and
    // 3 does not. The shape checks above rely on this for empty dimensions.
    EXPECT_TRUE(zarn_is_multiple_of(0, 0));
    EXPECT_FALSE(zarn_is_multiple_of(3, 0));
    EXPECT_FALSE(zarn_is_multiple_of(4, 3));
}

// ---------------------------------------------------------------------------------------------
// Operation catalogue

#define OP(name) { ZARN_OP_##name, #name }
// The macro builds the enumerator and its text from the same word, so the two cannot drift apart
// inside a row.
struct op_name_case { enum zarn_op op; const char * name; };
// Rows must stand in the order of the ids, because the test uses the row number as the operation
// id. A new operation needs its row at the matching place, not just at the end.
const op_name_case k_op_names[] = {
    OP(NONE), OP(DUP), OP(ADD), OP(ADD_ID), OP(ADD1), OP(ACC), OP(SUB), OP(MUL), OP(DIV), OP(SQR),
    OP(SQRT), OP(LOG), OP(SIN), OP(COS), OP(SUM), OP(SUM_ROWS), OP(CUMSUM), OP(MEAN), OP(ARGMAX), OP(COUNT_EQUAL),
    OP(REPEAT), OP(REPEAT_BACK), OP(CONCAT), OP(SILU_BACK), OP(NORM), OP(RMS_NORM), OP(RMS_NORM_BACK), OP(GROUP_NORM),
    OP(L2_NORM), OP(MUL_MAT), OP(MUL_MAT_ID), OP(OUT_PROD), OP(SCALE), OP(SET), OP(CPY), OP(CONT), OP(RESHAPE),
    OP(VIEW), OP(PERMUTE), OP(TRANSPOSE), OP(GET_ROWS), OP(GET_ROWS_BACK), OP(SET_ROWS), OP(DIAG), OP(DIAG_MASK_INF),
    OP(DIAG_MASK_ZERO), OP(SOFT_MAX), OP(SOFT_MAX_BACK), OP(ROPE), OP(ROPE_BACK), OP(CLAMP), OP(CONV_TRANSPOSE_1D),
    OP(IM2COL), OP(IM2COL_BACK), OP(IM2COL_3D), OP(COL2IM_1D), OP(CONV_2D), OP(CONV_3D), OP(CONV_2D_DW),
    OP(CONV_TRANSPOSE_2D), OP(POOL_1D), OP(POOL_2D), OP(POOL_2D_BACK), OP(UPSCALE), OP(PAD), OP(PAD_REFLECT_1D),
    OP(ROLL), OP(ARANGE), OP(TIMESTEP_EMBEDDING), OP(ARGSORT), OP(TOP_K), OP(LEAKY_RELU), OP(TRI), OP(FILL),
    OP(FLASH_ATTN_EXT), OP(FLASH_ATTN_BACK), OP(SSM_CONV), OP(SSM_SCAN), OP(WIN_PART), OP(WIN_UNPART),
    OP(GET_REL_POS), OP(ADD_REL_POS), OP(RWKV_WKV6), OP(GATED_LINEAR_ATTN), OP(RWKV_WKV7), OP(SOLVE_TRI),
    OP(GATED_DELTA_NET), OP(LIGHTNING_INDEXER), OP(DSV4_HC_COMB), OP(DSV4_HC_PRE), OP(DSV4_HC_POST), OP(UNARY),
    OP(MAP_CUSTOM1), OP(MAP_CUSTOM2), OP(MAP_CUSTOM3), OP(CUSTOM), OP(CROSS_ENTROPY_LOSS),
    OP(CROSS_ENTROPY_LOSS_BACK), OP(OPT_STEP_ADAMW), OP(OPT_STEP_SGD), OP(GLU),
};
#undef OP

TEST(core_ops, names_match_enumerators_in_id_order) {
    // This has to stop the test on failure, because a table shorter than the count would be read
    // past its end by the loop.
    ASSERT_EQ(sizeof(k_op_names) / sizeof(k_op_names[0]), (size_t) ZARN_OP_COUNT);
    for (int i = 0; i < ZARN_OP_COUNT; ++i) {
        EXPECT_EQ((int) k_op_names[i].op, i) << k_op_names[i].name;
        EXPECT_STREQ(zarn_op_name(k_op_names[i].op), k_op_names[i].name);
    }
}

TEST(core_ops, symbols) {
    // Symbols end up inside Graphviz record labels, where a bare > has a meaning of its own. That
    // is why the arrows for set and copy carry a backslash.
    struct sym_case { enum zarn_op op; const char * symbol; };
    const sym_case cases[] = {
        { ZARN_OP_NONE, "none" }, { ZARN_OP_DUP, "x" }, { ZARN_OP_ADD, "x+y" }, { ZARN_OP_ADD1, "x+y" },
        { ZARN_OP_ACC, "view(x,nb,offset)+=y->x" }, { ZARN_OP_SQRT, "√x" }, { ZARN_OP_SUM_ROWS, "Σx_k" },
        { ZARN_OP_MEAN, "Σx/n" }, { ZARN_OP_MUL_MAT_ID, "X[i]*Y" }, { ZARN_OP_OUT_PROD, "X*Y" },
        { ZARN_OP_SET, "y-\\>view(x)" }, { ZARN_OP_CPY, "x-\\>y" },
        { ZARN_OP_SOFT_MAX, "soft_max(x)" }, { ZARN_OP_SIN, "sin(x)" }, { ZARN_OP_FLASH_ATTN_EXT, "flash_attn_ext(x)" },
        { ZARN_OP_UNARY, "unary(x)" }, { ZARN_OP_GLU, "glu(x)" }, { ZARN_OP_CUSTOM, "custom(x)" },
        { ZARN_OP_SOLVE_TRI, "A X = B, A triangular, solve X" }, { ZARN_OP_MAP_CUSTOM3, "map_custom(x,y,z)" },
        { ZARN_OP_OPT_STEP_SGD, "sgd(x)" }, { ZARN_OP_DSV4_HC_POST, "dsv4_hc_post(x, residual, post, comb)" },
    };
    for (const sym_case & c : cases) {
        EXPECT_STREQ(zarn_op_symbol(c.op), c.symbol) << zarn_op_name(c.op);
    }
    // every symbol not in the table is the lower-case name and "(x)"
    for (int i = 0; i < ZARN_OP_COUNT; ++i) {
        ASSERT_NE(zarn_op_symbol((enum zarn_op) i), nullptr) << i;
    }
}

TEST(core_ops, unary_and_glu_names) {
    const char * const unary[] = {
        "ABS", "SGN", "NEG", "STEP", "TANH", "ELU", "RELU", "SIGMOID", "GELU", "GELU_QUICK", "SILU",
        "HARDSWISH", "HARDSIGMOID", "EXP", "EXPM1", "SOFTPLUS", "GELU_ERF", "XIELU", "FLOOR", "CEIL", "ROUND", "TRUNC",
    };
    // The expected names are indexed by id, so a changed count must stop the test before the loop
    // runs.
    ASSERT_EQ(ZARN_UNARY_OP_COUNT, 22);
    for (int i = 0; i < ZARN_UNARY_OP_COUNT; ++i) {
        EXPECT_STREQ(zarn_unary_op_name((enum zarn_unary_op) i), unary[i]);
    }
    const char * const glu[] = { "REGLU", "GEGLU", "SWIGLU", "SWIGLU_OAI", "GEGLU_ERF", "GEGLU_QUICK" };
    ASSERT_EQ(ZARN_GLU_OP_COUNT, 6);
    for (int i = 0; i < ZARN_GLU_OP_COUNT; ++i) {
        EXPECT_STREQ(zarn_glu_op_name((enum zarn_glu_op) i), glu[i]);
    }
    // The ids are stored as plain integers in a tensor's parameters, so their values are pinned as
    // well as their names.
    EXPECT_EQ(ZARN_UNARY_OP_SILU, 10);
    EXPECT_EQ(ZARN_GLU_OP_SWIGLU, 2);
}

TEST(core_ops, desc_and_sub_operation_lookups) {
    ctx_guard g(4096, true);
    zarn_tensor * u = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, 4);
    u->op = ZARN_OP_UNARY;
    // Slot 0 holds which unary function is meant. The description reads it and gives SILU, where
    // the operation's own name would only say UNARY.
    zarn_set_op_params_i32(u, 0, ZARN_UNARY_OP_SILU);
    EXPECT_STREQ(zarn_op_desc(u), "SILU");
    EXPECT_EQ(zarn_get_unary_op(u), ZARN_UNARY_OP_SILU);

    zarn_tensor * glu = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, 4);
    glu->op = ZARN_OP_GLU;
    zarn_set_op_params_i32(glu, 0, ZARN_GLU_OP_SWIGLU);
    zarn_set_op_params_i32(glu, 1, 1); // swapped halves do not change the name
    EXPECT_STREQ(zarn_op_desc(glu), "SWIGLU");
    EXPECT_EQ(zarn_get_glu_op(glu), ZARN_GLU_OP_SWIGLU);

    zarn_tensor * mm = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, 4);
    mm->op = ZARN_OP_MUL_MAT;
    // An operation without sub-operations is described by its own name.
    EXPECT_STREQ(zarn_op_desc(mm), "MUL_MAT");

    // Slot 0 is filled for both tensors, so the number alone cannot tell a unary function from a
    // gated one. The getters therefore check the operation first and abort on the wrong kind.
    abort_result r = run_in_child([&] { zarn_get_unary_op(glu); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn:#: ZARN_ASSERT(tensor->op == ZARN_OP_UNARY) failed");
    r = run_in_child([&] { zarn_get_glu_op(u); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn:#: ZARN_ASSERT(tensor->op == ZARN_OP_GLU) failed");
}

TEST(core_ops, op_params_slots) {
    ctx_guard g(4096, true);
    zarn_tensor * t = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, 4);
    zarn_set_op_params_i32(t, 3, -7);
    zarn_set_op_params_f32(t, 15, 0.25f);
    EXPECT_EQ(zarn_get_op_params_i32(t, 3), -7);
    EXPECT_EQ(zarn_get_op_params_f32(t, 15), 0.25f);
    // Integer and float setters share the same slots, and a float is stored by its bits. For 0.25
    // the exponent field is 125, meaning 2^-2, and the fraction is zero, which gives 0x3E800000.
    EXPECT_EQ(zarn_get_op_params_i32(t, 15), 0x3E800000);
    for (int i : { 0, 1, 2, 4, 14 }) EXPECT_EQ(zarn_get_op_params_i32(t, i), 0) << "unnamed slots stay zero";

    // a 64-bit offset spans two slots, low half first
    const uint64_t offs = 0x0000000500000007ull;
    // The record is copied to the start of the parameters, so it replaces slots 0 and 1. The -7
    // set earlier in slot 3 lies behind its 8 bytes and must survive.
    zarn_set_op_params(t, &offs, sizeof(offs));
    EXPECT_EQ(zarn_get_op_params_i32(t, 0), 7);
    EXPECT_EQ(zarn_get_op_params_i32(t, 1), 5);
    EXPECT_EQ(zarn_get_op_params_i32(t, 3), -7) << "only the record's bytes are written";
}

TEST(core_ops, op_params_record_checks_report_the_internal_header) {
    abort_result r = run_in_child([] { int32_t v = 1; zarn_set_op_params(nullptr, &v, sizeof(v)); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/./zarn-impl:#: ZARN_ASSERT(tensor != NULL) failed");

    r = run_in_child([] {
        zarn_context * ctx = zarn_init({ 4096, nullptr, true });
        zarn_tensor * t = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 4);
        // One 4-byte slot more than the limit. The size has to be checked before copying, or the
        // extra bytes would land behind the parameter array.
        char record[ZARN_MAX_OP_PARAMS + 4] = {};
        zarn_set_op_params(t, record, sizeof(record));
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/./zarn-impl:#: ZARN_ASSERT(params_size <= ZARN_MAX_OP_PARAMS) failed");
}

} // namespace
