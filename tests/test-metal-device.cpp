// The Metal registry, device properties and support table from hand-built device descriptions,
// buffers and copies, events, the pipeline cache under threads, memory ranges and graph reordering.
#include "fixtures/log-capture.h"
#include "fixtures/metal-fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Sets an environment variable for the scope.
struct scoped_env {
    // Held as a string of its own so that the destructor can still name the variable when the
    // caller's pointer is gone.
    std::string name;
    // A null value means "make sure the variable is unset". An empty string is a value like
    // others: it leaves the variable set, which the bfloat row of the properties table depends on.
    scoped_env(const char * n, const char * v) : name(n) {
        if (v) {
            setenv(n, v, 1);
        } else {
            unsetenv(n);
        }
    }
    // The variable ends up unset whatever it held before the scope; an earlier value is not put
    // back.
    ~scoped_env() { unsetenv(name.c_str()); }
};

// Owns one device built from a hand-made description. It frees the device but leaves the
// description installed, so the tests using it call zarn_mtl_set_fake_device(nullptr) themselves
// at the end. Since the address of the description is handed over, the tests declare it before the
// holder, which makes it outlive the device.
struct device_holder {
    zarn_metal_device * dev;
    explicit device_holder(const zarn_mtl_device_desc & desc) {
        // The description has to be installed first: zarn_metal_device_init takes just an index
        // and gets no description from its caller.
        zarn_mtl_set_fake_device(&desc);
        dev = zarn_metal_device_init(0);
    }
    ~device_holder() { zarn_metal_device_free(dev); }
};

// One name lookup and its expected result; an id of 0 stands for a name without a match.
struct chip_case {
    const char * name;
    int          id;
    const char * why;
};

// The last two rows guard against loose matching: a missing prefix and a single trailing space
// both have to give 0, although "M2 Pro" is part of both names.
const chip_case k_chip_cases[] = {
    { "Apple M1",       1,  "first entry" },
    { "Apple M3 Max",   11, "a variant" },
    { "Apple M5 Ultra", 19, "last entry" },
    { "Apple M6",       0,  "not in the table" },
    { "M2 Pro",         0,  "no 'Apple ' prefix" },
    { "Apple M2 Pro ",  0,  "exact comparison" },
};

TEST(metal_device, chip_ids_by_name) {
    for (const chip_case & c : k_chip_cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(zarn_metal_chip_id(c.name), c.id) << c.name;
    }
}

// One device description, optionally one environment variable, and the properties expected from
// the two together.
struct props_case {
    const char *     name;
    std::vector<int> families;
    bool             unified;
    int              location;
    // Null when the row needs no variable. With a name given, env_value goes to setenv as it
    // stands, so "" still counts as set.
    const char *     env_name;
    const char *     env_value;
    // expected
    bool red, mm, bf16, tensor, shared;
    const char * why;
};

// Short names that keep the rows of the table below on one line.
const int A6 = ZARN_MTL_FAMILY_APPLE6, A7 = ZARN_MTL_FAMILY_APPLE7, M3 = ZARN_MTL_FAMILY_METAL3, M4 = ZARN_MTL_FAMILY_METAL4;

// Neighbouring rows differ in few inputs, so that a failure points at one rule. For example, { M3
// } gives reduction without matrix multiplication, while { A7, M3 } gives both. The two plain
// Radeon rows differ in location alone, 0 against 2, and that flips the shared-buffer result from
// false to true.
const props_case k_props_cases[] = {
    { "Apple M2 Max", { A6, A7, M3 }, true, 0, nullptr, nullptr, true, true, true, false, true, "a unified-memory device" },
    { "Apple M1", { A6 }, true, 0, nullptr, nullptr, false, false, true, false, true, "Apple6 alone: bfloat, no simdgroup ops" },
    { "AMD Radeon", { M3 }, false, 0, nullptr, nullptr, true, false, true, false, false, "discrete GPU: private buffers" },
    { "AMD Radeon", { M3 }, false, 2, nullptr, nullptr, true, false, true, false, true, "external GPU: shared buffers" },
    { "Apple M2", { A7, M3 }, true, 0, "ZARN_METAL_BF16_DISABLE", "", true, true, false, false, true, "bfloat switched off by the environment" },
    { "Apple M2", { A7, M3 }, true, 0, "ZARN_METAL_SHARED_BUFFERS_DISABLE", "1", true, true, true, false, false, "shared buffers switched off" },
    { "AMD Radeon", { M3 }, false, 0, "ZARN_METAL_SHARED_BUFFERS_ENABLE", "1", true, false, true, false, true, "shared buffers switched on" },
    { "Apple M4", { A7, M3, M4 }, true, 0, nullptr, nullptr, true, true, true, false, true, "Metal4 before M5: tensor API off" },
    { "Apple M5", { A7, M3, M4 }, true, 0, nullptr, nullptr, true, true, true, false, true, "M5: the tensor self-test fails here and turns it off" },
};

TEST(metal_device, properties_from_the_device_description) {
    for (const props_case & c : k_props_cases) {
        SCOPED_TRACE(c.why);
        // Rows without a variable name a placeholder and pass null, which merely unsets it. The
        // scope is opened before the holder because the switches have to be in the environment
        // when the device is created, and it closes after the device is freed.
        scoped_env env(c.env_name ? c.env_name : "ZARN_METAL_TEST_UNUSED", c.env_name ? c.env_value : nullptr);
        // A fresh description per row, so that no field carries over from the row before.
        zarn_mtl_device_desc desc;
        desc.name = c.name;
        desc.families = c.families;
        desc.has_unified_memory = c.unified;
        desc.location = c.location;
        device_holder h(desc);
        const zarn_metal_device_props & p = h.dev->props;
        EXPECT_EQ(p.has_simdgroup_reduction, c.red);
        EXPECT_EQ(p.has_simdgroup_mm, c.mm);
        EXPECT_EQ(p.has_bfloat, c.bf16);
        EXPECT_EQ(p.has_tensor, c.tensor);
        EXPECT_EQ(p.use_shared_buffers, c.shared);
        // The name is made from the device index, here 0, while the description repeats the name
        // given by the row.
        EXPECT_STREQ(p.name, "MTL0");
        EXPECT_STREQ(p.description, c.name);
        // The same threshold of 32 decides the offload test further down, where 31 columns are
        // refused and 32 accepted.
        EXPECT_EQ(p.op_offload_min_batch_size, 32);
        EXPECT_NE(h.dev->library, nullptr);
    }
    // The holder of the last row is already gone here; this removes the description it left
    // installed, which pointed to a local of the loop.
    zarn_mtl_set_fake_device(nullptr);
}

// Settles which switch wins when both are set. The properties table shows that the disabling one
// alone turns shared buffers off on a unified-memory device, so a true result here means that
// enabling has the last word.
TEST(metal_device, both_shared_buffer_switches_leave_shared_buffers_on) {
    scoped_env off("ZARN_METAL_SHARED_BUFFERS_DISABLE", "1");
    scoped_env on("ZARN_METAL_SHARED_BUFFERS_ENABLE", "1");
    zarn_mtl_device_desc desc;
    device_holder h(desc);
    EXPECT_TRUE(h.dev->props.use_shared_buffers);
    zarn_mtl_set_fake_device(nullptr);
}

TEST(metal_device, library_without_bfloat_has_no_bfloat_kernels) {
    zarn_mtl_device_desc desc;
    desc.families = { A7 }; // no Apple6, no Metal3: no bfloat
    device_holder h(desc);
    ASSERT_FALSE(h.dev->props.has_bfloat);
    // The binary searches below need this list in sorted order; on an unsorted one they could miss
    // a name that is there.
    const auto & names = zarn_mtl_library_function_names(h.dev->library->obj);
    // The f16 twin acts as a control: it shows that the list is filled, so the missing bf16 name
    // is not just the result of an empty list.
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), std::string("kernel_get_rows_f16")));
    EXPECT_FALSE(std::binary_search(names.begin(), names.end(), std::string("kernel_get_rows_bf16")));
    log_capture cap;
    // The kernel name serves both as the base function and as the cache key, and no function
    // constants are passed. Asking for an absent kernel has to come back with a null pipeline and
    // a log line rather than end the process.
    zarn_metal_pipeline_info info = zarn_metal_library_compile_pipeline(h.dev->library, "kernel_get_rows_bf16", "kernel_get_rows_bf16", nullptr);
    EXPECT_EQ(info.pipeline, nullptr);
    EXPECT_NE(cap.text.find("zarn_metal_library_compile_pipeline: failed to compile pipeline: base = 'kernel_get_rows_bf16', name = 'kernel_get_rows_bf16'\n"),
              std::string::npos) << cap.text;
    zarn_mtl_set_fake_device(nullptr);
}

// Support table -------------------------------------------------------------------------------------

struct support_case {
    // Shown through SCOPED_TRACE when the case fails, as the operator itself has no readable name
    // there.
    const char *                                 why;
    // Builds the operator together with its operands in the given context. The test asks whether
    // the operator is supported and does not compute it.
    std::function<zarn_tensor *(zarn_context *)> build;
    bool                                         want;
    // Picks one of the two devices the test creates: true for the default description, false for
    // the one with Apple6 alone.
    bool                                         reduction = true; // the device has simdgroup reduction
    // Support is decided in two stages, the kernel table and then the host executor. With false
    // both must agree, so a case can be refused although a kernel exists, as with the q4_K
    // product. With true the second stage is skipped and the answer shows the table's own rules.
    bool                                         table = false;    // by the capability table alone (no host executor asked)
};

// Shorthand for a 2-d tensor, a being the row length and b the number of rows.
zarn_tensor * m2(zarn_context * c, zarn_type t, int64_t a, int64_t b) { return zarn_new_tensor_2d(c, t, a, b); }

// Many refused cases sit next to an accepted one that differs in a single property, such as the
// element type or the head size, so that the pair pins down the rule and not merely the operator.
// Rows that give just three values run on the full device with both stages active.
const support_case k_support_cases[] = {
    { "copy f32 to q8_0", [](zarn_context * c) { return zarn_cpy(c, m2(c, ZARN_TYPE_F32, 64, 2), m2(c, ZARN_TYPE_Q8_0, 64, 2)); }, true },
    { "copy f16 to q8_0 has no kernel", [](zarn_context * c) { return zarn_cpy(c, m2(c, ZARN_TYPE_F16, 64, 2), m2(c, ZARN_TYPE_Q8_0, 64, 2)); }, false },
    { "q4_0 product", [](zarn_context * c) { return zarn_mul_mat(c, m2(c, ZARN_TYPE_Q4_0, 64, 4), m2(c, ZARN_TYPE_F32, 64, 1)); }, true },
    { "q4_K product: kernel table yes, host executor no", [](zarn_context * c) { return zarn_mul_mat(c, m2(c, ZARN_TYPE_Q4_K, 256, 4), m2(c, ZARN_TYPE_F32, 256, 1)); }, false },
    { "tq1_0 weights have no matrix kernel", [](zarn_context * c) { return zarn_mul_mat(c, m2(c, ZARN_TYPE_TQ1_0, 256, 4), m2(c, ZARN_TYPE_F32, 256, 1)); }, false },
    { "product without simdgroup reduction", [](zarn_context * c) { return zarn_mul_mat(c, m2(c, ZARN_TYPE_F32, 64, 4), m2(c, ZARN_TYPE_F32, 64, 1)); }, false, false },
    { "rms norm without simdgroup reduction", [](zarn_context * c) { return zarn_rms_norm(c, m2(c, ZARN_TYPE_F32, 64, 4), 1e-5f); }, false, false },
    { "add of f32 rows", [](zarn_context * c) { return zarn_add(c, m2(c, ZARN_TYPE_F32, 8, 4), m2(c, ZARN_TYPE_F32, 8, 4)); }, true },
    { "add of mixed types", [](zarn_context * c) { return zarn_add(c, m2(c, ZARN_TYPE_F32, 8, 4), m2(c, ZARN_TYPE_F16, 8, 4)); }, false },
    { "pad with a left padding of 1", [](zarn_context * c) { return zarn_pad_ext(c, m2(c, ZARN_TYPE_F32, 8, 4), 1, 0, 0, 0, 0, 0, 0, 0); }, false },
    { "argmax: table yes, host executor no", [](zarn_context * c) { return zarn_argmax(c, m2(c, ZARN_TYPE_F32, 8, 4)); }, false },
    { "get rows of q8_0", [](zarn_context * c) { return zarn_get_rows(c, m2(c, ZARN_TYPE_Q8_0, 64, 4), zarn_new_tensor_1d(c, ZARN_TYPE_I32, 2)); }, true },
    { "rope, adjacent pairs", [](zarn_context * c) {
          // The position tensor has 3 entries, matching the third dimension of the 8 x 2 x 3
          // input.
          return zarn_rope(c, zarn_new_tensor_3d(c, ZARN_TYPE_F32, 8, 2, 3), zarn_new_tensor_1d(c, ZARN_TYPE_I32, 3), 8, 0); }, true },
    // operators whose kernels exist for some types and shapes only (table alone)
    { "attention with heads of 128 and values of 64: no kernel for the pair", [](zarn_context * c) {
          // The head size is the row length of the query and key tensors, here 128; the value size
          // is the row length of the third one, here 64. They are varied separately because
          // kernels exist per pair, not per size.
          return zarn_flash_attn_ext(c, zarn_new_tensor_3d(c, ZARN_TYPE_F32, 128, 4, 2), zarn_new_tensor_3d(c, ZARN_TYPE_F16, 128, 32, 2),
                                     zarn_new_tensor_3d(c, ZARN_TYPE_F16, 64, 32, 2), nullptr, 1.0f, 0.0f, 0.0f); }, false, true, true },
    { "attention with heads of 192 and values of 128: a kernel pair", [](zarn_context * c) {
          return zarn_flash_attn_ext(c, zarn_new_tensor_3d(c, ZARN_TYPE_F32, 192, 4, 2), zarn_new_tensor_3d(c, ZARN_TYPE_F16, 192, 32, 2),
                                     zarn_new_tensor_3d(c, ZARN_TYPE_F16, 128, 32, 2), nullptr, 1.0f, 0.0f, 0.0f); }, true, true, true },
    { "argsort of f32 rows", [](zarn_context * c) { return zarn_argsort(c, m2(c, ZARN_TYPE_F32, 100, 3), ZARN_SORT_ORDER_ASC); }, true, true, true },
    { "argsort of f16 rows: f32 kernels only", [](zarn_context * c) { return zarn_argsort(c, m2(c, ZARN_TYPE_F16, 100, 3), ZARN_SORT_ORDER_ASC); },
      false, true, true },
    { "top_k of f16 rows: f32 kernels only", [](zarn_context * c) { return zarn_top_k(c, m2(c, ZARN_TYPE_F16, 100, 3), 4); }, false, true, true },
    { "expert product with f16 activations: per-slot kernels take f32 only", [](zarn_context * c) {
          // The weights and the index tensor are the same as in the next row; f16 instead of f32
          // in the activations is the sole difference, so that is what the refusal rests on.
          return zarn_mul_mat_id(c, zarn_new_tensor_3d(c, ZARN_TYPE_Q4_0, 64, 8, 4), zarn_new_tensor_3d(c, ZARN_TYPE_F16, 64, 1, 3),
                                 m2(c, ZARN_TYPE_I32, 2, 3)); }, false, true, true },
    { "expert product with f32 activations", [](zarn_context * c) {
          return zarn_mul_mat_id(c, zarn_new_tensor_3d(c, ZARN_TYPE_Q4_0, 64, 8, 4), zarn_new_tensor_3d(c, ZARN_TYPE_F32, 64, 1, 3),
                                 m2(c, ZARN_TYPE_I32, 2, 3)); }, true, true, true },
    { "transposed 1-d convolution of a non-contiguous input", [](zarn_context * c) {
          // Transposing the 4 x 7 tensor yields a 7 x 4 view whose rows are not contiguous. Its
          // second dimension, 4, still fits the third dimension of the 3 x 5 x 4 kernel, so the
          // operator itself is well formed and only the memory layout can be the reason for the
          // refusal.
          return zarn_conv_transpose_1d(c, zarn_new_tensor_3d(c, ZARN_TYPE_F32, 3, 5, 4), zarn_transpose(c, m2(c, ZARN_TYPE_F32, 4, 7)), 1, 0, 1); },
      false, true, true },
    { "rwkv6 with heads of 32: kernels for heads of 64 only", [](zarn_context * c) {
          // Heads of 32, two of them, for 3 tokens. The same tensor is reused for several
          // operands, which is fine here because shapes and types are what is examined. The last
          // operand has 32 * 32 values for each of the 2 heads.
          zarn_tensor * x = zarn_new_tensor_3d(c, ZARN_TYPE_F32, 32, 2, 3);
          return zarn_rwkv_wkv6(c, x, x, x, m2(c, ZARN_TYPE_F32, 32, 2), x, m2(c, ZARN_TYPE_F32, 32 * 32 * 2, 1)); }, false, true, true },
    { "rwkv6 with heads of 64", [](zarn_context * c) {
          // The same shapes with 64 in place of 32, including the 64 * 64 * 2 values of the last
          // operand.
          zarn_tensor * x = zarn_new_tensor_3d(c, ZARN_TYPE_F32, 64, 2, 3);
          return zarn_rwkv_wkv6(c, x, x, x, m2(c, ZARN_TYPE_F32, 64, 2), x, m2(c, ZARN_TYPE_F32, 64 * 64 * 2, 1)); }, true, true, true },
    { "gated delta net with rows of 96: kernels for 32, 64 and 128 only", [](zarn_context * c) {
          // Rows of 96 lie between two supported sizes, 64 and 128, so this would catch a check
          // that tests a range where it has to test for exact sizes.
          zarn_tensor * x = zarn_new_tensor_4d(c, ZARN_TYPE_F32, 96, 2, 3, 1);
          zarn_tensor * g = zarn_new_tensor_4d(c, ZARN_TYPE_F32, 1, 2, 3, 1);
          return zarn_gated_delta_net(c, x, x, x, g, g, zarn_new_tensor_4d(c, ZARN_TYPE_F32, 96, 96, 2, 1), 1); }, false, true, true },
    { "gated delta net with rows of 128", [](zarn_context * c) {
          // All dimensions but the row length are those of the case above; the square state grows
          // with it, from 96 x 96 x 2 to 128 x 128 x 2.
          zarn_tensor * x = zarn_new_tensor_4d(c, ZARN_TYPE_F32, 128, 2, 3, 1);
          zarn_tensor * g = zarn_new_tensor_4d(c, ZARN_TYPE_F32, 1, 2, 3, 1);
          return zarn_gated_delta_net(c, x, x, x, g, g, zarn_new_tensor_4d(c, ZARN_TYPE_F32, 128, 128, 2, 1), 1); }, true, true, true },
    { "2-d pooling of a non-contiguous source", [](zarn_context * c) {
          // The transposed source is a view with swapped strides, so its elements in a row are not
          // adjacent.
          return zarn_pool_2d(c, zarn_transpose(c, m2(c, ZARN_TYPE_F32, 8, 6)), ZARN_OP_POOL_MAX, 2, 2, 2, 2, 0.0f, 0.0f); }, false, true, true },
    { "out_prod is never taken", [](zarn_context * c) { return zarn_out_prod(c, m2(c, ZARN_TYPE_F32, 8, 4), m2(c, ZARN_TYPE_F32, 8, 4)); }, false },
};

TEST(metal_device, operator_support) {
    // One context takes the tensors of all cases and is not reset between them, hence the generous
    // room for 256 descriptors.
    zarn_context * ctx = zarn_init({ 256 * zarn_tensor_overhead(), nullptr, true });
    zarn_mtl_device_desc full, bare;
    // Per the properties table, Apple6 without Apple7 and Metal3 has no simdgroup reduction, which
    // is what the two reduction = false cases need.
    bare.families = { A6 };
    // Both devices live side by side. Creating the second installs another description, but the
    // first was already built from its own.
    device_holder with(full);
    device_holder without(bare);
    for (const support_case & c : k_support_cases) {
        SCOPED_TRACE(c.why);
        zarn_tensor * op = c.build(ctx);
        // The flag is global to the process, not tied to a device or operator, so it is put back
        // straight after the query. The check between is an EXPECT, which carries on after a
        // failure, so the reset is reached either way.
        zarn_metal_exec_set_table_only(c.table);
        EXPECT_EQ(zarn_metal_device_supports_op(c.reduction ? with.dev : without.dev, op), c.want);
        zarn_metal_exec_set_table_only(false);
    }
    zarn_free(ctx);
    zarn_mtl_set_fake_device(nullptr);
}

// Registry ------------------------------------------------------------------------------------------

TEST(metal_registry, without_a_device_lists_none_and_says_so) {
    // Opened before the registry is touched, so that the message logged while it is set up is
    // caught.
    log_capture cap;
    metal_install(nullptr);
    zarn_backend_reg_t reg = zarn_backend_metal_reg();
    EXPECT_STREQ(zarn_backend_reg_name(reg), "MTL");
    EXPECT_EQ(zarn_backend_reg_dev_count(reg), 0u);
    // With no device, creating a backend has to fail with null instead of aborting.
    EXPECT_EQ(zarn_backend_metal_init(), nullptr);
    // Compared as a whole, not searched: the calls above must together produce this one line, so
    // asking for the registry and then for a backend may not repeat it.
    EXPECT_EQ(cap.text, "zarn_backend_metal_reg: no Metal device on this machine (ZARN_METAL_FAKE=1 gives a recording device)\n");
    EXPECT_FALSE(zarn_backend_metal_is_available());
}

TEST(metal_registry, devices_and_their_buffer_types) {
    // Has to be set before metal_install and the registry call, since the number of devices is
    // settled from the environment there.
    scoped_env two("ZARN_METAL_DEVICES", "2");
    zarn_mtl_device_desc desc;
    metal_install(&desc);
    zarn_backend_reg_t reg = zarn_backend_metal_reg();
    ASSERT_EQ(zarn_backend_reg_dev_count(reg), 2u);
    zarn_backend_dev_t d0 = zarn_backend_reg_dev_get(reg, 0);
    zarn_backend_dev_t d1 = zarn_backend_reg_dev_get(reg, 1);
    EXPECT_STREQ(zarn_backend_dev_name(d0), "MTL0");
    EXPECT_STREQ(zarn_backend_dev_name(d1), "MTL1");
    // Both devices come from the one default description, so the second has the same description
    // text and differs in its name.
    EXPECT_STREQ(zarn_backend_dev_description(d1), "Apple M2 Max");
    EXPECT_EQ(zarn_backend_dev_type(d0), ZARN_BACKEND_DEVICE_TYPE_GPU);
    EXPECT_STREQ(zarn_backend_buft_name(zarn_backend_dev_buffer_type(d1)), "MTL1");
    EXPECT_TRUE(zarn_backend_dev_supports_buft(d1, zarn_backend_dev_buffer_type(d1)));
    // Buffer types belong to one device. Even two devices with equal properties must not accept
    // each other's.
    EXPECT_FALSE(zarn_backend_dev_supports_buft(d0, zarn_backend_dev_buffer_type(d1))) << "another device's type";
    EXPECT_FALSE(zarn_backend_dev_supports_buft(d0, zarn_backend_cpu_buffer_type()));
    zarn_backend_dev_props props;
    zarn_backend_dev_get_props(d0, &props);
    EXPECT_TRUE(props.caps.async);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_TRUE(props.caps.events);
    EXPECT_FALSE(props.caps.host_buffer);
    // An entry point the registry does not offer gives null, which callers have to test for before
    // casting.
    EXPECT_EQ(zarn_backend_reg_get_proc_address(reg, "zarn_backend_set_n_threads"), nullptr);
    // The lookup returns an untyped pointer, so the caller must cast it to the right function
    // type; nothing checks that the two agree.
    auto features = (zarn_backend_get_features_t) zarn_backend_reg_get_proc_address(reg, "zarn_backend_get_features");
    ASSERT_NE(features, nullptr);
    const zarn_backend_feature * f = features(reg);
    EXPECT_STREQ(f[0].name, "EMBED_LIBRARY");
    EXPECT_STREQ(f[0].value, "1");
    // The feature list carries no count: an entry with a null name ends it, and a loop over it
    // relies on that.
    EXPECT_EQ(f[1].name, nullptr);
}

// Without unified memory and with the default location, the default buffer type is the private
// one, told apart by its name suffix.
TEST(metal_registry, private_buffer_type_on_a_device_without_shared_buffers) {
    zarn_mtl_device_desc desc;
    desc.name = "AMD Radeon";
    desc.has_unified_memory = false;
    metal_install(&desc);
    zarn_backend_dev_t d0 = zarn_backend_reg_dev_get(zarn_backend_metal_reg(), 0);
    EXPECT_STREQ(zarn_backend_buft_name(zarn_backend_dev_buffer_type(d0)), "MTL0_Private");
    metal_install(nullptr);
}

TEST(metal_registry, offload_and_allocation_sizes) {
    metal_backend_ptr b = metal_backend();
    zarn_backend_dev_t dev = b->device;
    zarn_context * ctx = zarn_init({ 32 * zarn_tensor_overhead(), nullptr, true });
    zarn_tensor * w = m2(ctx, ZARN_TYPE_F32, 16, 16);
    // The columns of the second operand count as the batch. 31 and 32 are the two sides of the
    // threshold, which shows that 32 itself is included.
    EXPECT_FALSE(zarn_backend_dev_offload_op(dev, zarn_mul_mat(ctx, w, m2(ctx, ZARN_TYPE_F32, 16, 31)))) << "31 columns";
    EXPECT_TRUE(zarn_backend_dev_offload_op(dev, zarn_mul_mat(ctx, w, m2(ctx, ZARN_TYPE_F32, 16, 32)))) << "32 columns";
    EXPECT_FALSE(zarn_backend_dev_offload_op(dev, zarn_add(ctx, w, w)));
    // The result holds 250 indices of 4 bytes, 1000 bytes in all. The buffer type has to ask for
    // twice that, so allocation sizes must come from the buffer type and not from the tensor's
    // byte size.
    zarn_tensor * sorted = zarn_argsort(ctx, zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 250), ZARN_SORT_ORDER_ASC);
    EXPECT_EQ(zarn_backend_buft_get_alloc_size(zarn_backend_dev_buffer_type(dev), sorted), 2000u) << "argsort takes twice its 1000 bytes";
    zarn_free(ctx);
}

// Buffers -------------------------------------------------------------------------------------------

TEST(metal_buffers, private_bases_come_from_the_address_counter) {
    zarn_mtl_device_desc desc;
    device_holder h(desc);
    const size_t P = zarn_metal_page_size();
    // Private buffers have no host address, so their bases are made-up numbers for computing
    // offsets and must not be dereferenced. The expected 1024 holds only if nothing has advanced
    // the counter before. Asking for 10 bytes moves it by a full page, which puts the second base
    // at 1024 + P.
    zarn_metal_buffer * a = zarn_metal_buffer_init(h.dev, 10, false);
    zarn_metal_buffer * b = zarn_metal_buffer_init(h.dev, 10, false);
    EXPECT_EQ((uintptr_t) a->base, 1024u);
    EXPECT_EQ((uintptr_t) b->base, 1024u + P);
    EXPECT_FALSE(a->is_shared);
    // Size 0 is accepted: the buffer object exists with one view, but that view has a null device
    // buffer, so code walking the views has to allow for null.
    zarn_metal_buffer * empty = zarn_metal_buffer_init(h.dev, 0, true);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->n_views, 1);
    EXPECT_EQ(empty->views[0].metal, nullptr) << "a shared buffer of size 0 has no device buffer";
    // The buffers go first, as the device is freed by the holder at the end of the scope.
    zarn_metal_buffer_free(a);
    zarn_metal_buffer_free(b);
    zarn_metal_buffer_free(empty);
    zarn_mtl_set_fake_device(nullptr);
}

TEST(metal_buffers, mapped_views) {
    const size_t P = zarn_metal_page_size();
    zarn_mtl_device_desc desc;
    // A small limit of 8 pages forces the 20-page mapping below to be split; the one-page mapping
    // still fits into a single view.
    desc.max_buffer_length = 8 * P;
    device_holder h(desc);
    // Aligning the start can use up almost one page; the 42 pages leave ample room for the largest
    // mapping of 20.
    std::vector<uint8_t> mem(40 * P + 2 * P);
    // Rounds up to the next page boundary and leaves an aligned address as it is. With pages of
    // 4096, address 5000 becomes 8192 and 8192 stays.
    uint8_t * page = (uint8_t *) (((uintptr_t) mem.data() + P - 1) / P * P);

    // The pointer is deliberately 10 bytes into a page. The view has to start at the page itself,
    // which adds those 10 bytes to the 100 asked for, and the device buffer behind it is rounded
    // up to the whole page.
    zarn_metal_buffer * small = zarn_metal_buffer_map(h.dev, page + 10, 100, 100);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->n_views, 1);
    EXPECT_EQ(small->views[0].size, 110u) << "the view starts at the page";
    EXPECT_EQ(zarn_mtl_buffer_length(small->views[0].metal), P) << "backed by one page";
    zarn_metal_buffer_free(small);

    // 20 pages with tensors of at most 2 pages: views advance by 8 - (2 + 1) = 5 pages
    zarn_metal_buffer * big = zarn_metal_buffer_map(h.dev, page, 20 * P, 2 * P);
    ASSERT_NE(big, nullptr);
    // Views start at pages 0, 5, 10 and 15. The third reaches page 18, short of 20, so a fourth is
    // needed. Neighbours share 3 pages, more than the 2 of the largest tensor, which guarantees
    // that a tensor lies whole within at least one view wherever it starts.
    ASSERT_EQ(big->n_views, 4);
    for (int i = 0; i < big->n_views; i++) {
        EXPECT_EQ(big->views[i].data, page + 5 * P * i) << "view " << i;
    }
    EXPECT_EQ(big->views[3].size, 5 * P) << "the last view ends at the rounded end";

    // a tensor ending exactly at the end of view 0 is found there; one byte more goes to view 1
    zarn_context * ctx = zarn_init({ 4 * zarn_tensor_overhead(), nullptr, true });
    zarn_tensor * t = zarn_new_tensor_1d(ctx, ZARN_TYPE_I8, 64);
    // The address is set by hand, without an allocation. These 64 bytes occupy [8P - 64, 8P),
    // which lies inside view 0 and also inside view 1, as that one covers pages 5 to 13. The first
    // match has to win.
    t->data = page + 8 * P - 64;
    zarn_metal_buffer_id id = zarn_metal_buffer_get_id(big, t);
    EXPECT_EQ(id.metal, big->views[0].metal);
    EXPECT_EQ(id.offs, 8 * P - 64);
    // One byte further the tensor ends at 8P + 1 and no longer fits view 0. View 1 starts at 5P,
    // so the offset becomes 8P - 63 - 5P = 3P - 63.
    t->data = page + 8 * P - 63;
    id = zarn_metal_buffer_get_id(big, t);
    EXPECT_EQ(id.metal, big->views[1].metal);
    EXPECT_EQ(id.offs, 3 * P - 63);
    zarn_free(ctx);
    zarn_metal_buffer_free(big);
    zarn_mtl_set_fake_device(nullptr);
}

TEST(metal_buffers, private_tensor_fill_write_read_and_copy) {
    zarn_mtl_device_desc desc;
    desc.has_unified_memory = false; // private buffers by default
    metal_install(&desc);
    metal_backend_ptr b(zarn_backend_metal_init());
    ASSERT_NE(b, nullptr);
    zarn_context * ctx = zarn_init({ 4 * zarn_tensor_overhead(), nullptr, true });
    zarn_tensor * a = zarn_new_tensor_1d(ctx, ZARN_TYPE_I8, 32);
    zarn_tensor * c = zarn_new_tensor_1d(ctx, ZARN_TYPE_I8, 32);
    zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors(ctx, b.get());
    ASSERT_NE(buf, nullptr);
    EXPECT_STREQ(zarn_backend_buffer_name(buf), "MTL0_Private");
    std::vector<uint8_t> v(32);
    // Each byte gets a value of its own, so that a shifted or partial transfer shows up in the
    // comparison.
    for (int i = 0; i < 32; i++) {
        v[i] = (uint8_t) i;
    }
    zarn_backend_tensor_set(a, v.data(), 0, 32);
    // The arguments after the value are offset and size: bytes 8 to 11 are overwritten and both
    // neighbours, 7 and 12, must keep their values.
    zarn_backend_tensor_memset(a, 0xEE, 8, 4);
    std::vector<uint8_t> got(32);
    zarn_backend_tensor_get(a, got.data(), 0, 32);
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(got[i], (i >= 8 && i < 12) ? 0xEE : i) << "byte " << i;
    }
    // Both tensors lie in the same private buffer, so the copy has to apply the offset of each.
    zarn_backend_tensor_copy(a, c);
    std::vector<uint8_t> copied(32);
    zarn_backend_tensor_get(c, copied.data(), 0, 32);
    EXPECT_EQ(copied, got);
    // Clearing covers the buffer as a whole. The second tensor is read back because a fill that
    // stopped after the first one would leave it unchanged.
    zarn_backend_buffer_clear(buf, 7);
    zarn_backend_tensor_get(c, copied.data(), 0, 32);
    EXPECT_EQ(copied, std::vector<uint8_t>(32, 7));
    zarn_backend_buffer_free(buf);
    zarn_free(ctx);
    metal_install(nullptr);
}

TEST(metal_buffers, asynchronous_copies_and_events_between_backends) {
    metal_backend_ptr a = metal_backend();
    metal_backend_ptr b(zarn_backend_metal_init());
    zarn_context * ctx = zarn_init({ 4 * zarn_tensor_overhead(), nullptr, true });
    zarn_tensor * src = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 16);
    zarn_tensor * dst = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 16);
    zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors(ctx, a.get());
    std::vector<float> v(16);
    for (int i = 0; i < 16; i++) {
        // Multiples of 0.5 are exact in binary floating point, so the values can be compared for
        // equality at the end.
        v[i] = 0.5f * i;
    }
    zarn_backend_tensor_set_async(a.get(), src, v.data(), 0, 64);
    v.assign(16, -1.0f); // the caller's memory may be reused at once
    // between two Metal backends the copy is a blit that the destination's queue waits for
    EXPECT_TRUE(zarn_metal_cpy_tensor_async((zarn_metal_context *) a->context, (zarn_metal_context *) b->context, src, dst));
    // Recorded on the destination backend after the copy was queued there, so waiting for the
    // event also waits for the copy.
    zarn_backend_event_t ev = zarn_backend_event_new(b->device);
    ASSERT_NE(ev, nullptr);
    zarn_backend_event_record(ev, b.get());
    zarn_backend_event_synchronize(ev);
    std::vector<float> got(16, 0.0f);
    // The read is asynchronous: got must stay alive and may not be looked at until the synchronize
    // call below has returned.
    zarn_backend_tensor_get_async(b.get(), dst, got.data(), 0, 64);
    zarn_backend_synchronize(b.get());
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(got[i], 0.5f * i);
    }
    // The event, the buffer and the tensors are released while both backends still exist; those go
    // at the end of the scope.
    zarn_backend_event_free(ev);
    zarn_backend_buffer_free(buf);
    zarn_free(ctx);
}

// Pipeline cache ------------------------------------------------------------------------------------

TEST(metal_pipelines, one_compilation_per_key_under_threads) {
    zarn_mtl_device_desc desc;
    device_holder h(desc);
    zarn_metal_library * lib = h.dev->library;
    const char * bases[] = { "kernel_cpy_f32_f16", "kernel_get_rows_q4_0", "kernel_soft_max_f32", "kernel_rope_neox_f32" };
    // A baseline, because creating the device may already have made pipelines of its own. Only the
    // difference is compared later.
    const int before = zarn_mtl_device_n_pipelines_created(h.dev->mtl_device);
    std::atomic<int> nulls{0};
    std::vector<std::thread> threads;
    // 8 threads make 40 requests each, 320 in total, for 20 different keys.
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 40; k++) {
                // Starting at t makes the threads ask for different kernels at the same step. As 4
                // and 5 have no common factor, 20 successive values of k meet all 20 pairs of
                // kernel and suffix, so each thread goes through the full set twice.
                const char * base = bases[(t + k) % 4];
                char key[256];
                // The suffix changes the key and nothing else: no constants are passed, so the
                // same function is compiled under five separate names.
                snprintf(key, sizeof(key), "%s_v=%d", base, k % 5);
                // Looking up and compiling are two separate calls, so several threads can miss the
                // same key and all go on to compile it. The compile call therefore has to look
                // into the cache again before it builds, or the count below would exceed 20.
                zarn_metal_pipeline_info info = zarn_metal_library_get_pipeline(lib, key);
                if (info.pipeline == nullptr) {
                    info = zarn_metal_library_compile_pipeline(lib, base, key, nullptr);
                }
                if (info.pipeline == nullptr) {
                    // Failures are added up in an atomic and checked once on the main thread after
                    // the joins.
                    nulls++;
                }
            }
        });
    }
    for (auto & th : threads) {
        // The counters and the cache are read without a lock below, so all threads must have
        // finished first.
        th.join();
    }
    EXPECT_EQ(nulls.load(), 0);
    EXPECT_EQ(zarn_mtl_device_n_pipelines_created(h.dev->mtl_device) - before, 20) << "4 kernels x 5 keys, each compiled once";
    // An absolute size, unlike the count above: the cache must hold nothing besides the keys
    // requested here.
    EXPECT_EQ(lib->pipelines.size(), 20u);

    // a second request of a cached key logs nothing
    log_capture cap;
    // Calls the compile function directly, without the lookup, to show that it recognises a cached
    // key by itself.
    zarn_metal_pipeline_info again = zarn_metal_library_compile_pipeline(lib, "kernel_cpy_f32_f16", "kernel_cpy_f32_f16_v=0", nullptr);
    EXPECT_NE(again.pipeline, nullptr);
    EXPECT_EQ(cap.text.find("compiling pipeline"), std::string::npos);

    // a missing kernel: a null pipeline, the cache unchanged
    zarn_metal_pipeline_info miss = zarn_metal_library_compile_pipeline(lib, "kernel_does_not_exist", "kernel_does_not_exist", nullptr);
    EXPECT_EQ(miss.pipeline, nullptr);
    // A failed compilation must not leave a null entry behind under its key.
    EXPECT_EQ(lib->pipelines.size(), 20u);
    zarn_mtl_set_fake_device(nullptr);
}

TEST(metal_pipelines, undeclared_function_constant_fails_the_compilation) {
    zarn_mtl_device_desc desc;
    device_holder h(desc);
    zarn_metal_cv cv;
    // Constants are keyed by their index. 1300 is the value of FC_BIN in the stored kernel source,
    // which the last test looks up.
    cv.values[1300] = 0;
    EXPECT_NE(zarn_metal_library_compile_pipeline(h.dev->library, "kernel_bin_fuse_f32_f32_f32", "bin_ok", &cv).pipeline, nullptr);
    // The valid constant stays in the set, so the added index 1399 alone makes the second request
    // fail.
    cv.values[1399] = 1;
    // Needs a key different from the first one: asking for "bin_ok" again would return the cached
    // pipeline without compiling anything.
    EXPECT_EQ(zarn_metal_library_compile_pipeline(h.dev->library, "kernel_bin_fuse_f32_f32_f32", "bin_bad", &cv).pipeline, nullptr);
    zarn_mtl_set_fake_device(nullptr);
}

// Memory ranges and reordering ---------------------------------------------------------------------------

TEST(metal_ranges, overlap_rules) {
    metal_backend_ptr b = metal_backend();
    zarn_context * ctx = zarn_init({ 32 * zarn_tensor_overhead(), nullptr, true });
    zarn_tensor * base = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 64);
    zarn_tensor * other = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 64);
    zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors(ctx, b.get());
    // The base is 64 floats, 256 bytes. The two views cover [0, 128) and [128, 256), so they share
    // no byte, and a conflict between them can come only from counting the whole base.
    zarn_tensor * lo = zarn_view_1d(ctx, base, 32, 0);
    zarn_tensor * hi = zarn_view_1d(ctx, base, 32, 128);
    zarn_tensor * r_other = zarn_scale(ctx, other, 2.0f); // reads other
    zarn_tensor * r_base  = zarn_scale(ctx, base, 2.0f);  // reads base
    // The views were created after the allocation, so they have no address yet and have to be
    // initialised one by one.
    zarn_backend_view_init(lo);
    zarn_backend_view_init(hi);
    // results of these nodes live outside any buffer: each conflicts only with itself
    zarn_mem_ranges * m = zarn_mem_ranges_init(0);

    // reading what is only read passes
    ASSERT_TRUE(zarn_mem_ranges_add(m, r_base));
    // A second node reading the same tensor. Its result has not been allocated, so the base is the
    // one thing it shares with the recorded node.
    zarn_tensor * r_base2 = zarn_scale(ctx, base, 3.0f);
    EXPECT_TRUE(zarn_mem_ranges_check(m, r_base2)) << "two readers of one tensor";
    EXPECT_TRUE(zarn_mem_ranges_check(m, r_other)) << "another buffer range";
    // An in-place operator has its result in the operand's memory, which makes this node a writer
    // of lo.
    zarn_tensor * w_lo = zarn_scale_inplace(ctx, lo, 2.0f);
    EXPECT_FALSE(zarn_mem_ranges_check(m, w_lo)) << "writing a view of what a node reads: views count as their whole base";
    // Drops the recorded read, so that the next conflict can come only from the write to the upper
    // half.
    zarn_mem_ranges_reset(m);
    ASSERT_TRUE(zarn_mem_ranges_add(m, zarn_scale_inplace(ctx, hi, 2.0f)));
    EXPECT_FALSE(zarn_mem_ranges_check(m, zarn_scale(ctx, lo, 1.0f))) << "reading the other half of a written base";
    zarn_mem_ranges_reset(m);
    // The same node that was refused above now passes, which shows that the reset really emptied
    // the set.
    EXPECT_TRUE(zarn_mem_ranges_check(m, w_lo)) << "an empty set passes everything";
    zarn_mem_ranges_free(m);
    zarn_backend_buffer_free(buf);
    zarn_free(ctx);
}

TEST(metal_ranges, a_range_ending_where_a_written_one_begins_conflicts) {
    metal_backend_ptr b = metal_backend();
    zarn_context * ctx = zarn_init({ 8 * zarn_tensor_overhead(), nullptr, true });
    // Made by hand because the test needs two ranges that touch exactly, which an allocator would
    // not promise. Its address serves as the key of the ranges pushed below.
    zarn_backend_buffer buffer{};
    buffer.buft = zarn_backend_dev_buffer_type(b->device);
    zarn_tensor * lo = zarn_new_tensor_1d(ctx, ZARN_TYPE_I8, 100); // [4096, 4196)
    zarn_tensor * hi = zarn_new_tensor_1d(ctx, ZARN_TYPE_I8, 100); // [4196, 4296)
    lo->buffer = hi->buffer = &buffer;
    // Invented addresses: the range check compares them as numbers and nothing here reads or
    // writes the memory.
    lo->data = (void *) (uintptr_t) 4096;
    hi->data = (void *) (uintptr_t) 4196;
    zarn_tensor * read_lo = zarn_scale(ctx, lo, 1.0f); // results without a buffer: keyed by themselves
    zarn_tensor * read_hi = zarn_scale(ctx, hi, 1.0f);
    zarn_mem_ranges * m = zarn_mem_ranges_init(0);
    // The range is pushed directly as key, begin, end and a 1 for written, so that no operand of a
    // real node adds a second range. The comparison is inclusive on this side: the read range ends
    // at 4196 and the written one begins at 4196, which already conflicts.
    m->ranges.push_back({ (uint64_t) (uintptr_t) &buffer, 4196, 4296, 1 }); // hi written
    EXPECT_FALSE(zarn_mem_ranges_check(m, read_lo)) << "[4096, 4196) ends where the written range begins";
    zarn_mem_ranges_reset(m);
    // Here the order is swapped: the read range begins at 4196, where the written one ends, and it
    // passes. The check is not symmetric, so swapping its operands would change which neighbouring
    // tensors need a barrier.
    m->ranges.push_back({ (uint64_t) (uintptr_t) &buffer, 4096, 4196, 1 }); // lo written
    EXPECT_TRUE(zarn_mem_ranges_check(m, read_hi)) << "[4196, 4296) begins where the written range ends";
    zarn_mem_ranges_free(m);
    zarn_free(ctx);
}

TEST(metal_reorder, independent_node_moves_before_the_one_that_waits) {
    metal_backend_ptr b = metal_backend();
    // y in a buffer of its own: ranges that merely touch count as overlapping
    zarn_context * yctx = zarn_init({ 2 * zarn_tensor_overhead(), nullptr, true });
    zarn_tensor * y = zarn_new_tensor_1d(yctx, ZARN_TYPE_F32, 16);
    zarn_backend_buffer_t ybuf = zarn_backend_alloc_ctx_tensors(yctx, b.get());
    // The graph is kept in the same context as the tensors, so its own overhead is added to the
    // room for 32 descriptors.
    zarn_context * ctx = zarn_init({ 32 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
    zarn_tensor * x = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 16);
    zarn_tensor * A = zarn_scale(ctx, x, 2.0f);
    zarn_tensor * B = zarn_sqr(ctx, A);         // reads A: needs a barrier after A
    zarn_tensor * C = zarn_scale(ctx, y, 3.0f); // independent of both
    zarn_tensor * S = zarn_soft_max(ctx, y);    // independent, but not reorderable
    zarn_tensor * D = zarn_scale(ctx, y, 4.0f); // independent, behind the soft max
    zarn_cgraph * gf = zarn_new_graph(ctx);
    // Expanding B first pulls in A, on which it depends, ahead of it. The others add just
    // themselves, since x and y are plain inputs and not nodes. That gives the order A, B, C, S, D
    // checked below.
    for (zarn_tensor * t : { B, C, S, D }) {
        zarn_build_forward_expand(gf, t);
    }
    // Has to come before the optimisation: conflicts are found by comparing buffer ranges, so the
    // nodes need their addresses.
    zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors(ctx, b.get());
    // A copy of the pointers, because the optimisation rearranges the node array of the graph in
    // place.
    const std::vector<zarn_tensor *> before(gf->nodes, gf->nodes + gf->n_nodes);
    ASSERT_EQ(before, (std::vector<zarn_tensor *>{ A, B, C, S, D }));
    zarn_graph_optimize(gf);
    const std::vector<zarn_tensor *> after(gf->nodes, gf->nodes + gf->n_nodes);
    // C joins A before the barrier that B needs; the look-ahead stops at the soft max, so D stays behind it
    EXPECT_EQ(after, (std::vector<zarn_tensor *>{ A, C, B, S, D }));
    zarn_backend_buffer_free(buf);
    zarn_backend_buffer_free(ybuf);
    zarn_free(ctx);
    zarn_free(yctx);
}

} // namespace

namespace {

// Stored kernel source ------------------------------------------------------------------------------

// Kernel names the encoders build for the types the support table admits, looked up by the source scan
// of the library (bfloat kernels only in a library built with bfloat support).
TEST(metal_kernel_source, every_admitted_type_has_its_kernels) {
    zarn_mtl_device_desc desc;
    device_holder h(desc);
    // The bf16 names below exist only in a library built with bfloat, so without it the test would
    // report many missing kernels instead of the one cause.
    ASSERT_TRUE(h.dev->props.has_bfloat);
    const auto & names = zarn_mtl_library_function_names(h.dev->library->obj);
    // Relies on the list being sorted, as in the test for a library without bfloat.
    auto has = [&](const std::string & n) { return std::binary_search(names.begin(), names.end(), n); };
    // The quantised weight types expected to have both matrix-vector and matrix-matrix kernels.
    // Ternary tq1_0 is left out on purpose; its absence is checked at the end.
    const zarn_type weights[] = {
        ZARN_TYPE_Q1_0, ZARN_TYPE_Q2_0, ZARN_TYPE_Q4_0, ZARN_TYPE_Q4_1, ZARN_TYPE_Q5_0, ZARN_TYPE_Q5_1, ZARN_TYPE_Q8_0, ZARN_TYPE_MXFP4,
        ZARN_TYPE_Q2_K, ZARN_TYPE_Q3_K, ZARN_TYPE_Q4_K, ZARN_TYPE_Q5_K, ZARN_TYPE_Q6_K, ZARN_TYPE_IQ2_XXS, ZARN_TYPE_IQ2_XS,
        ZARN_TYPE_IQ3_XXS, ZARN_TYPE_IQ3_S, ZARN_TYPE_IQ2_S, ZARN_TYPE_IQ1_S, ZARN_TYPE_IQ1_M, ZARN_TYPE_IQ4_NL, ZARN_TYPE_IQ4_XS,
    };
    for (zarn_type t : weights) {
        // Kernel names are put together from the type's own name, so renaming a type without its
        // kernels would break the lookup at run time. This loop finds such a gap.
        const std::string tn = zarn_type_name(t);
        EXPECT_TRUE(has("kernel_mul_mv_" + tn + "_f32")) << tn;
        EXPECT_TRUE(has("kernel_mul_mm_" + tn + "_f32")) << tn;
        EXPECT_TRUE(has("kernel_get_rows_" + tn)) << tn;
    }
    for (const char * t : { "f32", "f16", "bf16" }) {
        for (const char * v : { "", "_4", "_short" }) {
            EXPECT_TRUE(has(std::string("kernel_mul_mv_") + t + "_f32" + v)) << t << v;
        }
    }
    // copies: every pair the support table admits
    zarn_context * ctx = zarn_init({ 4 * zarn_tensor_overhead(), nullptr, true });
    int n_pairs = 0;
    for (int s = 0; s < ZARN_TYPE_COUNT; s++) {
        for (int d = 0; d < ZARN_TYPE_COUNT; d++) {
            // Some numbers below ZARN_TYPE_COUNT are not usable types. They are skipped before a
            // tensor is built, as one with no name or a block size of 0 cannot be laid out.
            if (zarn_type_name((zarn_type) s) == nullptr || zarn_type_name((zarn_type) d) == nullptr ||
                zarn_blck_size((zarn_type) s) == 0 || zarn_blck_size((zarn_type) d) == 0) {
                continue;
            }
            // Rows of 256 elements, the length the q4_K and tq1_0 support cases use too, so that
            // types with large blocks also get whole rows.
            zarn_tensor * a = zarn_new_tensor_1d(ctx, (zarn_type) s, 256);
            zarn_tensor * b = zarn_new_tensor_1d(ctx, (zarn_type) d, 256);
            zarn_tensor * cp = zarn_cpy(ctx, a, b);
            // Asks the table alone: otherwise pairs that have a kernel but no host executor would
            // drop out and their names would go unchecked.
            zarn_metal_exec_set_table_only(true);
            const bool admitted = zarn_metal_device_supports_op(h.dev, cp);
            zarn_metal_exec_set_table_only(false);
            if (admitted) {
                n_pairs++;
                EXPECT_TRUE(has(std::string("kernel_cpy_") + zarn_type_name((zarn_type) s) + "_" + zarn_type_name((zarn_type) d)))
                    << zarn_type_name((zarn_type) s) << " -> " << zarn_type_name((zarn_type) d);
            }
            // Each pair takes 3 of the 4 descriptors the context has room for, so the next pair
            // would not fit without this.
            zarn_reset(ctx);
        }
    }
    // Keeps the loop from passing for nothing: if the table admitted no pair, no name would have
    // been looked up.
    EXPECT_GT(n_pairs, 20);
    zarn_free(ctx);
    for (const char * g : { "reglu", "geglu", "swiglu", "swiglu_oai", "geglu_erf", "geglu_quick" }) {
        EXPECT_TRUE(has(std::string("kernel_") + g + "_f32")) << g;
        EXPECT_TRUE(has(std::string("kernel_") + g + "_f16")) << g;
    }
    for (const char * v : { "norm", "neox", "multi", "vision" }) {
        EXPECT_TRUE(has(std::string("kernel_rope_") + v + "_f32")) << v;
    }
    // expert-routed products: every admitted weight type, both paths
    for (zarn_type t : weights) {
        const std::string tn = zarn_type_name(t);
        EXPECT_TRUE(has("kernel_mul_mv_id_" + tn + "_f32")) << tn;
        EXPECT_TRUE(has("kernel_mul_mm_id_" + tn + "_f32")) << tn;
    }
    // The row-mapping kernels carry a count in their name, so each count needs a kernel of its own
    // and there is none to fall back on.
    for (int n : { 1, 2, 4, 5, 6, 8, 10, 16, 22 }) {
        EXPECT_TRUE(has("kernel_mul_mm_id_map0_ne20_" + std::to_string(n))) << n;
    }
    // attention: every head-size pair and cache type the support table admits, the vector kernel where it is chosen
    {
        zarn_context * fctx = zarn_init({ 8 * zarn_tensor_overhead(), nullptr, true });
        // Stays on for the whole search and is turned off after the loops. The checks inside are
        // EXPECTs, so a missing kernel does not leave early with the global flag still set.
        zarn_metal_exec_set_table_only(true);
        int n_admitted = 0;
        for (zarn_type kt : { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_BF16, ZARN_TYPE_Q4_0, ZARN_TYPE_Q4_1, ZARN_TYPE_Q5_0, ZARN_TYPE_Q5_1, ZARN_TYPE_Q8_0 }) {
            // Tries far more pairs than have kernels and lets the support table choose. For dk =
            // 40 the inner loop gives dv = 32 alone; for dk = 96 it gives 32, 64 and 96.
            for (int dk = 32; dk <= 576; dk += 8) {
                for (int dv = 32; dv <= dk; dv += 32) {
                    // Rows of a quantised cache must consist of whole blocks. With blocks of 32,
                    // dk = 40 is dropped and dk = 64 stays. Skipping happens before any tensor is
                    // made, so the context needs no reset on this path.
                    if (dk % zarn_blck_size(kt) != 0 || dv % zarn_blck_size(kt) != 0) {
                        continue;
                    }
                    zarn_tensor * fa = zarn_flash_attn_ext(fctx, zarn_new_tensor_3d(fctx, ZARN_TYPE_F32, dk, 4, 2), zarn_new_tensor_3d(fctx, kt, dk, 32, 2),
                                                           zarn_new_tensor_3d(fctx, kt, dv, 32, 2), nullptr, 1.0f, 0.0f, 0.0f);
                    if (zarn_metal_device_supports_op(h.dev, fa)) {
                        n_admitted++;
                        // For f16 with heads of 192 and values of 128 this gives
                        // "f16_dk192_dv128", the pair the support table test accepts.
                        const std::string sfx = std::string(zarn_type_name(kt)) + "_dk" + std::to_string(dk) + "_dv" + std::to_string(dv);
                        EXPECT_TRUE(has("kernel_flash_attn_ext_" + sfx)) << sfx;
                        // The vector kernel is required just for head sizes divisible by 32: 64
                        // needs one, 48 does not.
                        if (dk % 32 == 0) {
                            EXPECT_TRUE(has("kernel_flash_attn_ext_vec_" + sfx)) << sfx;
                        }
                    }
                    // Each round makes four tensors, three operands and the result, in a context
                    // with room for eight.
                    zarn_reset(fctx);
                }
            }
        }
        // Like the pair count above, it fails if the table admitted nothing and the loops
        // therefore checked nothing.
        EXPECT_GT(n_admitted, 0);
        zarn_metal_exec_set_table_only(false);
        zarn_free(fctx);
    }
    EXPECT_TRUE(has("kernel_mul_mv_ext_q4_K_f32_r1_5"));
    // Agrees with the support table, which refuses a product with tq1_0 weights; admitting the
    // type there without adding a kernel would fail at compilation.
    EXPECT_FALSE(has("kernel_mul_mv_tq1_0_f32")) << "no matrix kernel for ternary weights";
    zarn_mtl_set_fake_device(nullptr);
}

TEST(metal_kernel_source, stored_text_sits_between_its_symbols) {
    // The two symbols mark the first byte and the one past the last, so the length is their
    // difference; the text is not treated as a terminated string.
    const size_t n = (size_t) (zarn_metallib_end - zarn_metallib_start);
    // Stops the test here if the text is missing or far too short, as the searches below would
    // then say nothing useful.
    ASSERT_GT(n, 1000u);
    const std::string src(zarn_metallib_start, n);
    // Searching backwards from position 0 can match at the very start and nowhere else, which
    // makes this a prefix test.
    EXPECT_EQ(src.rfind("// Kernel source of the Metal backend", 0), 0u);
    // Ties the index 1300 used in the function-constant test to the stored text. The spaces are
    // part of the search, so realigning the define in the source changes the outcome.
    EXPECT_NE(src.find("#define FC_BIN                       1300"), std::string::npos);
    EXPECT_NE(src.find("[[function_constant(FC_MUL_MM + 5)]]"), std::string::npos);
    // A zero byte inside would cut the text short for code that reads it as a C string, and a
    // terminator counted into the range would be found here as well.
    EXPECT_EQ(src.find('\0'), std::string::npos);
}

} // namespace
