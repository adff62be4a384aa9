// Type choice without weights: the file-type table, candidates, the mixture rules and the shape fallback.

#include "quantize-support.h"

#include "../tools/quantize/quantize-types.h"

#include "vomba-quant.h"
#include "vomba.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks which element type each tensor gets for a chosen file type, from names and shapes alone.
// make_model() builds a model from metadata, vomba_quant_init() turns it and the parameters into a
// state, and compute() runs the choice over the list from dense_tensors(); type_of() then looks up
// one result by name. The order of the list is part of the input, since some rules count tensors
// as they go by. One state can serve several computations because its counters restart each time.
struct model_deleter {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};
// Local variables are destroyed in reverse order, so declaring the state after the model, as the
// tests do, frees the state first. unique_ptr does not call its deleter on a null pointer, so a
// failed init needs no special handling.
struct state_deleter {
    void operator()(quantize_state_impl * s) const { vomba_quant_free(s); }
};
using model_ptr = std::unique_ptr<vomba_model, model_deleter>;
using state_ptr = std::unique_ptr<quantize_state_impl, state_deleter>;

// The defaults give 32 / 8 = 4 query heads per key-value head, the ratio called G in the cases
// below, and 4096 / 32 = 128 as the head size. The parameters are the properties that mixture
// rules look at. A description the library refuses gives an empty pointer.
model_ptr make_model(uint32_t n_layer, uint32_t n_expert = 0, uint32_t n_head = 32, uint32_t n_head_kv = 8,
                     const char * arch = "vomba") {
    vomba_quant_model_desc d = {};
    d.arch          = arch;
    d.n_embd        = 4096;
    d.n_ff          = 14336;
    d.n_layer       = n_layer;
    d.n_head        = n_head;
    d.n_head_kv     = n_head_kv;
    d.n_expert      = n_expert;
    d.n_embd_head_k = 128;
    return model_ptr(vomba_quant_model_from_metadata(&d));
}

// The weights of a dense decoder in the loader's order: unnumbered first, then by block and name.
std::vector<zarn_tensor> dense_tensors(uint32_t n_layer, bool with_output = true, int64_t n_expert = 0) {
    // Row lengths are multiples of 256 (4096 = 16 * 256, 14336 = 56 * 256), so the shape fallback
    // does not interfere with tests of the mixture rules.
    std::vector<zarn_tensor> t;
    // Leaving out output.weight makes the token embedding count as the output matrix, which can
    // change the type it gets.
    if (with_output) {
        t.push_back(quant_test_tensor("output.weight", { 4096, 32000 }));
    }
    t.push_back(quant_test_tensor("output_norm.weight", { 4096 }));
    t.push_back(quant_test_tensor("token_embd.weight", { 4096, 32000 }));
    // A dense block has nine tensors and one with experts ten, so 32 dense layers give 3 + 32 * 9
    // = 291. attn_v and ffn_down each occur once per dense layer and in layer order, so their
    // running count equals the layer number.
    for (uint32_t il = 0; il < n_layer; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        t.push_back(quant_test_tensor(p + "attn_k.weight", { 4096, 1024 }));
        t.push_back(quant_test_tensor(p + "attn_norm.weight", { 4096 }));
        t.push_back(quant_test_tensor(p + "attn_output.weight", { 4096, 4096 }));
        t.push_back(quant_test_tensor(p + "attn_q.weight", { 4096, 4096 }));
        t.push_back(quant_test_tensor(p + "attn_v.weight", { 4096, 1024 }));
        if (n_expert > 0) {
            // The third dimension stacks the experts in one tensor; the row length is the same as
            // in the dense form.
            t.push_back(quant_test_tensor(p + "ffn_down_exps.weight", { 14336, 4096, n_expert }));
            t.push_back(quant_test_tensor(p + "ffn_gate_exps.weight", { 4096, 14336, n_expert }));
            t.push_back(quant_test_tensor(p + "ffn_gate_inp.weight", { 4096, n_expert }));
            t.push_back(quant_test_tensor(p + "ffn_up_exps.weight", { 4096, 14336, n_expert }));
        } else {
            t.push_back(quant_test_tensor(p + "ffn_down.weight", { 14336, 4096 }));
            t.push_back(quant_test_tensor(p + "ffn_gate.weight", { 4096, 14336 }));
            t.push_back(quant_test_tensor(p + "ffn_up.weight", { 4096, 14336 }));
        }
        t.push_back(quant_test_tensor(p + "ffn_norm.weight", { 4096 }));
    }
    return t;
}

// The library takes an array of pointers, so this borrows the addresses of the caller's tensors
// for the length of the call. Results come back in the same positions. Without ok a failure is not
// reported, so a test that must tell success from failure passes it.
std::vector<zarn_type> compute(quantize_state_impl * s, vomba_ftype ftype, const std::vector<zarn_tensor> & tensors,
                               bool * ok = nullptr) {
    std::vector<const zarn_tensor *> ptrs;
    for (const zarn_tensor & t : tensors) {
        ptrs.push_back(&t);
    }
    // Prefilled with ZARN_TYPE_COUNT, which is no real type, so an entry left unwritten does not
    // look like a choice.
    std::vector<zarn_type> out(tensors.size(), ZARN_TYPE_COUNT);
    const bool r = vomba_quant_compute_types(s, ftype, ptrs.data(), out.data(), ptrs.size());
    if (ok) {
        *ok = r;
    }
    return out;
}

// types must come from a computation over the same tensors, because the two are matched by index.
// "absent" is no type name, so a mistyped tensor name makes the comparison fail.
std::string type_of(const std::vector<zarn_tensor> & tensors, const std::vector<zarn_type> & types, const std::string & name) {
    for (size_t i = 0; i < tensors.size(); ++i) {
        if (name == tensors[i].name) {
            return zarn_type_name(types[i]);
        }
    }
    return "absent";
}

// Some rows share a number: 15 belongs to both Q4_K and Q4_K_M, and 0 to both F32 and COPY. Row
// order therefore decides what a number yields, while a name picks its own row.
TEST(quantize_ftype, try_parse_ftype_table) {
    struct parse_case { const char * text; bool ok; int ftype; const char * name; const char * why; };
    const parse_case cases[] = {
        { "q4_k_m", true,  15, "Q4_K_M", "names match without regard to case" },
        { "Q4_K_M", true,  15, "Q4_K_M", "the canonical spelling"             },
        { "15",     true,  15, "Q4_K",   "a number selects the first row with it: the alias" },
        { "12",     true,  12, "Q3_K",   "the Q3_K alias comes before Q3_K_M" },
        { "17",     true,  17, "Q5_K",   "the Q5_K alias comes before Q5_K_M" },
        { "copy",   true,  0,  "COPY",   "COPY is reached by its name"        },
        { "0",      true,  0,  "F32",    "0 is F32, never COPY"               },
        { "12x",    true,  12, "Q3_K",   "trailing characters are ignored"    },
        { " 7",     true,  7,  "Q8_0",   "leading blanks are skipped"         },
        { "4",      false, 0,  "",       "a number no row carries"            },
        { "Q9_K",   false, 0,  "",       "no such name"                       },
        { "",       false, 0,  "",       "empty text"                         },
    };
    for (const parse_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "': " << c.why);
        // -1 is no file type, so a parse that reports success without writing the result cannot
        // pass, not even for F32, whose value is 0.
        vomba_ftype ftype = (vomba_ftype) -1;
        std::string name;
        EXPECT_EQ(try_parse_ftype(c.text, ftype, name), c.ok);
        if (c.ok) {
            EXPECT_EQ((int) ftype, c.ftype);
            EXPECT_EQ(name, c.name);
        }
    }
}

TEST(quantize_ftype, table_rows_and_default_types) {
    // The order matters as well as the size: COPY shares the number 0 with F32 and has to stay
    // behind it for "0" to parse as F32.
    ASSERT_EQ(QUANT_OPTIONS.size(), 39u);
    EXPECT_EQ(QUANT_OPTIONS.front().name, "Q1_0");
    EXPECT_EQ(QUANT_OPTIONS.back().name, "COPY");
    for (const quant_option & row : QUANT_OPTIONS) {
        SCOPED_TRACE(row.name);
        EXPECT_NE(vomba_ftype_get_default_type(row.ftype), ZARN_TYPE_COUNT) << "every row has an element type";
    }
    // ZARN_TYPE_COUNT stands for "no such file type" here. 4 is also the number that
    // try_parse_ftype turns down above.
    for (int f : { 4, 5, 6, 33, 34, 35, 39, 42 }) {
        EXPECT_EQ(vomba_ftype_get_default_type((vomba_ftype) f), ZARN_TYPE_COUNT) << "file type " << f;
    }
    // The default element type need not carry the file type's name: IQ2_S starts from iq2_xs and
    // IQ3_M from iq3_s.
    EXPECT_EQ(vomba_ftype_get_default_type(VOMBA_FTYPE_MOSTLY_IQ2_S), ZARN_TYPE_IQ2_XS);
    EXPECT_EQ(vomba_ftype_get_default_type(VOMBA_FTYPE_MOSTLY_IQ3_M), ZARN_TYPE_IQ3_S);
    EXPECT_EQ(vomba_ftype_get_default_type(VOMBA_FTYPE_MOSTLY_MXFP4_MOE), ZARN_TYPE_MXFP4);
}

// Upper and lower case both match. ZARN_TYPE_COUNT means no match, so a caller must test for it
// before using the result.
TEST(quantize_ftype, element_type_names) {
    EXPECT_EQ(parse_zarn_type("Q8_0"), ZARN_TYPE_Q8_0);
    EXPECT_EQ(parse_zarn_type("q4_k"), ZARN_TYPE_Q4_K);
    EXPECT_EQ(parse_zarn_type("bf16"), ZARN_TYPE_BF16);
    EXPECT_EQ(parse_zarn_type("DEPRECATED"), ZARN_TYPE_COUNT) << "retired ids are never a match";
    EXPECT_EQ(parse_zarn_type("q9_9"), ZARN_TYPE_COUNT);
}

TEST(quantize_types, candidates) {
    model_ptr model = make_model(4);
    ASSERT_TRUE(model);
    vomba_model_quantize_params p = vomba_model_quantize_default_params();
    state_ptr s(vomba_quant_init(model.get(), &p));
    ASSERT_TRUE(s);
    // Shapes are chosen so that one reason decides. The norm and the router have two dimensions
    // and end in .weight, so their names exclude them, while { 4096, 1, 1, 1 } has the name of a
    // good candidate and fails for its shape.
    struct cand_case { zarn_tensor t; bool want; const char * why; };
    const cand_case cases[] = {
        { quant_test_tensor("blk.0.attn_q.weight", { 4096, 4096 }),      true,  "a weight matrix"                },
        { quant_test_tensor("blk.0.attn_norm.weight", { 4096, 2 }),      false, "norms never"                    },
        { quant_test_tensor("blk.0.ffn_up.bias", { 4096 }),              false, "one dimension, not a weight"    },
        { quant_test_tensor("blk.3.ffn_gate_inp.weight", { 4096, 8 }),   false, "the expert router stays"        },
        { quant_test_tensor("position_embd.weight", { 4096, 512 }),      false, "the position embedding"         },
        { quant_test_tensor("token_types.weight", { 4096, 2 }),          false, "the token-type embedding"       },
        { quant_test_tensor("blk.0.attn_q.weight", { 4096, 1, 1, 1 }),   false, "trailing sizes of 1 do not count" },
        { quant_test_tensor("output.weight", { 4096, 32000 }),           true,  "output while it is quantized"   },
    };
    for (const cand_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.t.name << ": " << c.why);
        EXPECT_EQ(vomba_quant_tensor_allows_quantization(s.get(), &c.t), c.want);
    }
    // The switch is set before a second state is made and the check goes through that state; s was
    // built while the output matrix was still to be quantized.
    p.quantize_output_tensor = false;
    state_ptr s2(vomba_quant_init(model.get(), &p));
    const zarn_tensor out = quant_test_tensor("output.weight", { 4096, 32000 });
    EXPECT_FALSE(vomba_quant_tensor_allows_quantization(s2.get(), &out)) << "--leave-output-tensor";
}

// more_bits_layer on the running count of a 32-layer stack: i < 4, i >= 28, or (i - 4) mod 3 == 2.
bool more_bits_32(int i) {
    // The bounds are 32 / 8 = 4 and 7 * 32 / 8 = 28. Layers 0 to 3 qualify, then 6, 9, 12 and so
    // on to 27, then 28 to 31, sixteen in all. The first test short-circuits, so i - 4 is not
    // negative when the remainder is taken.
    return i < 4 || i >= 28 || (i - 4) % 3 == 2;
}

// Q4_K_M raises the output matrix to q6_K, and in the layers picked by more_bits_32() also attn_v
// and ffn_down. Layer 4 gives (4 - 4) % 3 = 0 and stays at q4_K; layer 6 gives 2 and is raised.
TEST(quantize_types, q4_k_m_on_32_dense_layers) {
    model_ptr model = make_model(32);
    ASSERT_TRUE(model);
    vomba_model_quantize_params p = vomba_model_quantize_default_params();
    state_ptr s(vomba_quant_init(model.get(), &p));
    const std::vector<zarn_tensor> t = dense_tensors(32);
    bool ok = false;
    const std::vector<zarn_type> types = compute(s.get(), VOMBA_FTYPE_MOSTLY_Q4_K_M, t, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(type_of(t, types, "output.weight"), "q6_K");
    EXPECT_EQ(type_of(t, types, "token_embd.weight"), "q4_K") << "not the output matrix: the default type";
    EXPECT_EQ(type_of(t, types, "output_norm.weight"), "f32");
    for (int il = 0; il < 32; ++il) {
        SCOPED_TRACE(testing::Message() << "layer " << il);
        const std::string p = "blk." + std::to_string(il) + ".";
        const std::string more = more_bits_32(il) ? "q6_K" : "q4_K";
        EXPECT_EQ(type_of(t, types, p + "attn_v.weight"), more);
        EXPECT_EQ(type_of(t, types, p + "ffn_down.weight"), more);
        EXPECT_EQ(type_of(t, types, p + "attn_q.weight"), "q4_K");
        EXPECT_EQ(type_of(t, types, p + "attn_k.weight"), "q4_K");
        EXPECT_EQ(type_of(t, types, p + "attn_output.weight"), "q4_K");
        EXPECT_EQ(type_of(t, types, p + "ffn_gate.weight"), "q4_K");
        EXPECT_EQ(type_of(t, types, p + "ffn_up.weight"), "q4_K");
        EXPECT_EQ(type_of(t, types, p + "attn_norm.weight"), "f32");
    }
    // the same state again gives the same answer: counters start afresh each time
    EXPECT_EQ(compute(s.get(), VOMBA_FTYPE_MOSTLY_Q4_K_M, t), types);
}

TEST(quantize_types, mixtures_by_file_type) {
    struct mix_case { vomba_ftype ftype; const char * tensor; const char * want; const char * why; };
    // Position decides several rows. With 32 layers n/16 is 2, so under Q3_K_M the ffn_down of
    // layer 1 gets q5_K and that of layer 9 gets q4_K. For attn_v the rule counts tensors seen,
    // and the first two are those of layers 0 and 1.
    const mix_case cases[] = {
        { VOMBA_FTYPE_MOSTLY_Q3_K_M, "blk.0.attn_v.weight",      "q5_K", "the first two attention-V tensors"   },
        { VOMBA_FTYPE_MOSTLY_Q3_K_M, "blk.1.attn_v.weight",      "q5_K", "the first two attention-V tensors"   },
        { VOMBA_FTYPE_MOSTLY_Q3_K_M, "blk.2.attn_v.weight",      "q4_K", "later ones"                          },
        { VOMBA_FTYPE_MOSTLY_Q3_K_M, "blk.1.ffn_down.weight",    "q5_K", "below n/16"                          },
        { VOMBA_FTYPE_MOSTLY_Q3_K_M, "blk.9.ffn_down.weight",    "q4_K", "not falcon"                          },
        { VOMBA_FTYPE_MOSTLY_Q3_K_M, "blk.9.attn_output.weight", "q4_K", "Q3_K_M raises attn_output"           },
        { VOMBA_FTYPE_MOSTLY_Q8_0,   "output.weight",            "q8_0", "q8_0 output stays"                   },
        { VOMBA_FTYPE_MOSTLY_Q8_0,   "blk.0.attn_v.weight",      "q8_0", "no rule changes q8_0"                },
        { VOMBA_FTYPE_MOSTLY_Q2_K,   "blk.5.ffn_down.weight",    "q3_K", "Q2_K raises ffn_down"                },
        { VOMBA_FTYPE_MOSTLY_Q2_K,   "blk.5.attn_v.weight",      "q4_K", "G = 4"                               },
        { VOMBA_FTYPE_MOSTLY_Q5_K_M, "blk.0.ffn_down.weight",    "q6_K", "early layers"                        },
        { VOMBA_FTYPE_MOSTLY_Q6_K,   "token_embd.weight",        "q6_K", "the default type"                    },
        { VOMBA_FTYPE_MOSTLY_F16,    "blk.0.attn_v.weight",      "f16",  "plain file types skip every rule"    },
        { VOMBA_FTYPE_MOSTLY_F16,    "blk.0.attn_norm.weight",   "f32",  "non-candidates keep their type"      },
        { VOMBA_FTYPE_MOSTLY_IQ4_XS, "blk.0.ffn_down.weight",    "q5_K", "early, no importance matrix"         },
        { VOMBA_FTYPE_MOSTLY_IQ4_XS, "blk.0.attn_v.weight",      "q5_K", "G = 4"                               },
        { VOMBA_FTYPE_MOSTLY_TQ2_0,  "token_embd.weight",        "q4_K", "ternary file types"                  },
    };
    model_ptr model = make_model(32);
    vomba_model_quantize_params p = vomba_model_quantize_default_params();
    // One state goes through all these file types in turn, so a counter or flag carried over from
    // the previous case would show up as a wrong type.
    state_ptr s(vomba_quant_init(model.get(), &p));
    const std::vector<zarn_tensor> t = dense_tensors(32);
    for (const mix_case & c : cases) {
        SCOPED_TRACE(testing::Message() << vomba_ftype_name(c.ftype) << " " << c.tensor << ": " << c.why);
        bool ok = false;
        // The whole list is computed although one tensor is checked, because the counting rules
        // depend on the tensors before it.
        const std::vector<zarn_type> types = compute(s.get(), c.ftype, t, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(type_of(t, types, c.tensor), c.want);
    }
}

// Eight experts raise attn_v and attn_k to q8_0 and attn_output to q5_K, where the dense model
// under the same file type gives q4_K or q6_K. The router is no candidate and keeps f32.
TEST(quantize_types, eight_experts) {
    model_ptr model = make_model(4, 8);
    ASSERT_TRUE(model);
    vomba_model_quantize_params p = vomba_model_quantize_default_params();
    state_ptr s(vomba_quant_init(model.get(), &p));
    const std::vector<zarn_tensor> t = dense_tensors(4, true, 8);
    bool ok = false;
    const std::vector<zarn_type> types = compute(s.get(), VOMBA_FTYPE_MOSTLY_Q4_K_M, t, &ok);
    ASSERT_TRUE(ok);
    // For ffn_down_exps, layers 0 and 1 leave remainders 0 and 1 and stay at q4_K. Layer 2 leaves
    // 2 and layer 3 reaches the upper bound, so both get q6_K.
    for (int il = 0; il < 4; ++il) {
        SCOPED_TRACE(testing::Message() << "layer " << il);
        const std::string p = "blk." + std::to_string(il) + ".";
        EXPECT_EQ(type_of(t, types, p + "attn_v.weight"), "q8_0");
        EXPECT_EQ(type_of(t, types, p + "attn_k.weight"), "q8_0");
        EXPECT_EQ(type_of(t, types, p + "attn_output.weight"), "q5_K");
        EXPECT_EQ(type_of(t, types, p + "ffn_gate_inp.weight"), "f32");
        // the layer comes from the name: 4 layers, n/8 = 0, 7n/8 = 3
        EXPECT_EQ(type_of(t, types, p + "ffn_down_exps.weight"), (il >= 3 || (il - 0) % 3 == 2) ? "q6_K" : "q4_K");
    }
    EXPECT_EQ(type_of(t, types, "output.weight"), "q6_K");

    // MXFP4_MOE: experts mxfp4, everything else q8_0
    const std::vector<zarn_type> mx = compute(s.get(), VOMBA_FTYPE_MOSTLY_MXFP4_MOE, t, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(type_of(t, mx, "blk.1.ffn_up_exps.weight"), "mxfp4");
    EXPECT_EQ(type_of(t, mx, "blk.1.attn_q.weight"), "q8_0");
    EXPECT_EQ(type_of(t, mx, "output.weight"), "q8_0");

    // a feed-forward name without a block number cannot be placed
    std::vector<zarn_tensor> bad = { quant_test_tensor("ffn_down_exps.weight", { 14336, 4096, 8 }) };
    // compute() overwrites ok, so the true left from the earlier calls cannot hide a failure. The
    // returned types are ignored, since the result flag and the message are what count here.
    log_capture log;
    compute(s.get(), VOMBA_FTYPE_MOSTLY_Q4_K_M, bad, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.contains("Failed to determine layer for tensor ffn_down_exps.weight")) << log.text;
    // Block 9 can be read from the name but lies outside the model's layers 0 to 3. The limit has
    // to come from the model, because the list holds just this one tensor.
    bad = { quant_test_tensor("blk.9.ffn_down_exps.weight", { 14336, 4096, 8 }) };
    compute(s.get(), VOMBA_FTYPE_MOSTLY_Q4_K_M, bad, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.contains("Bad layer 9 for tensor blk.9.ffn_down_exps.weight. Must be in [0, 4)")) << log.text;
}

TEST(quantize_types, low_bit_rows_and_70b) {
    // G = 8 and G = 1 under IQ2_XXS (the rule's result is still a type; the run refuses grid types)
    model_ptr g8 = make_model(8, 0, 32, 4);
    // 32 / 32 = 1 here, while the model above has 32 / 4 = 8. Both get the same tensor list, so
    // different answers come from the head counts in the description.
    model_ptr g1 = make_model(8, 0, 32, 32);
    vomba_model_quantize_params p = vomba_model_quantize_default_params();
    state_ptr s8(vomba_quant_init(g8.get(), &p));
    state_ptr s1(vomba_quant_init(g1.get(), &p));
    const std::vector<zarn_tensor> t = dense_tensors(8, false);
    EXPECT_EQ(type_of(t, compute(s8.get(), VOMBA_FTYPE_MOSTLY_IQ2_XXS, t), "blk.0.attn_v.weight"), "q4_K");
    EXPECT_EQ(type_of(t, compute(s1.get(), VOMBA_FTYPE_MOSTLY_IQ2_XXS, t), "blk.0.attn_v.weight"), "q2_K");
    EXPECT_EQ(type_of(t, compute(s1.get(), VOMBA_FTYPE_MOSTLY_IQ2_XXS, t), "token_embd.weight"), "q5_K")
        << "without output.weight the token embedding is the output matrix";

    // an 80-layer vomba with grouped heads is the 70B size: q3_K raised to q5_K
    model_ptr big = make_model(80, 0, 64, 8);
    // Layer 40, checked below, is one the more-bits rule would not pick: for 80 layers the bounds
    // are 10 and 70, and (40 - 10) % 3 = 0. The raise to q5_K therefore does not come from its
    // position.
    state_ptr sb(vomba_quant_init(big.get(), &p));
    const std::vector<zarn_tensor> tb = dense_tensors(80);
    EXPECT_EQ(type_of(tb, compute(sb.get(), VOMBA_FTYPE_MOSTLY_Q3_K_S, tb), "blk.40.attn_v.weight"), "q5_K");
}

// The side-by-side block of "falcon" keeps its own rules; "vomba" on the same tensors shows they differ.
TEST(quantize_types, parallel_block_rows) {
    // Each row holds one expected type per architecture. ffn_down is checked at layer 8 because (8
    // - 4) % 3 = 1 puts it outside the layers with more bits.
    struct block_case { vomba_ftype ftype; const char * tensor; const char * falcon; const char * vomba; const char * why; };
    const block_case cases[] = {
        { VOMBA_FTYPE_MOSTLY_Q4_K_M, "output.weight",            "q8_0", "q6_K", "the output matrix at 8 bits"     },
        { VOMBA_FTYPE_MOSTLY_Q3_K_L, "blk.9.attn_output.weight", "q4_K", "q5_K", "its own attention-output rule"   },
        { VOMBA_FTYPE_MOSTLY_Q3_K_M, "blk.8.ffn_down.weight",    "q3_K", "q4_K", "a layer without more bits"       },
        { VOMBA_FTYPE_MOSTLY_Q3_K_L, "blk.8.ffn_down.weight",    "q4_K", "q5_K", "Q3_K_L's lower feed-forward"     },
    };
    // Layers, experts and heads equal the defaults used for the other model, so arch is the one
    // difference between the two.
    model_ptr falcon = make_model(32, 0, 32, 8, "falcon");
    model_ptr vomba  = make_model(32);
    ASSERT_TRUE(falcon);
    ASSERT_TRUE(vomba);
    vomba_model_quantize_params p = vomba_model_quantize_default_params();
    state_ptr sf(vomba_quant_init(falcon.get(), &p));
    state_ptr sv(vomba_quant_init(vomba.get(), &p));
    const std::vector<zarn_tensor> t = dense_tensors(32);
    for (const block_case & c : cases) {
        SCOPED_TRACE(testing::Message() << vomba_ftype_name(c.ftype) << " " << c.tensor << ": " << c.why);
        EXPECT_EQ(type_of(t, compute(sf.get(), c.ftype, t), c.tensor), c.falcon);
        EXPECT_EQ(type_of(t, compute(sv.get(), c.ftype, t), c.tensor), c.vomba);
    }
}

TEST(quantize_types, patterns_and_pure) {
    model_ptr model = make_model(4);
    vomba_model_quantize_params p = vomba_model_quantize_default_params();
    // The pattern is looked for inside the name, so attn_v matches blk.0.attn_v.weight. The list
    // ends at the null name.
    const vomba_model_tensor_type tt[] = { { "attn_v", ZARN_TYPE_Q8_0 }, { nullptr, ZARN_TYPE_COUNT } };
    p.tensor_types = tt;
    state_ptr s(vomba_quant_init(model.get(), &p));
    const std::vector<zarn_tensor> t = dense_tensors(4);
    log_capture log;
    const std::vector<zarn_type> types = compute(s.get(), VOMBA_FTYPE_MOSTLY_Q4_K_M, t);
    EXPECT_EQ(type_of(t, types, "blk.0.attn_v.weight"), "q8_0");
    // The log names the type being replaced. Layer 0 has q4_K to replace: with four layers the
    // bounds are 0 and 3, and 0 % 3 = 0 earns no extra bits.
    EXPECT_TRUE(log.contains("applying manual override: q4_K -> q8_0")) << log.text;

    // The patterns are taken out so that the second state shows pure alone. It also lowers the
    // output matrix, which the mixture would put at q6_K.
    p.tensor_types = nullptr;
    p.pure = true;
    state_ptr sp(vomba_quant_init(model.get(), &p));
    const std::vector<zarn_type> pure = compute(sp.get(), VOMBA_FTYPE_MOSTLY_Q4_K_M, t);
    for (size_t i = 0; i < t.size(); ++i) {
        SCOPED_TRACE(t[i].name);
        // The expectation is built from the candidate test itself: a candidate gets q4_K wherever
        // it stands, and the other tensors keep f32.
        EXPECT_EQ(pure[i], vomba_quant_tensor_allows_quantization(sp.get(), &t[i]) ? ZARN_TYPE_Q4_K : ZARN_TYPE_F32);
    }

    // The group opened in this pattern is not closed, so it is no valid regular expression. The
    // error has to surface at init, as a null state, before any tensor is looked at.
    const vomba_model_tensor_type broken[] = { { "attn_(v", ZARN_TYPE_Q8_0 }, { nullptr, ZARN_TYPE_COUNT } };
    p.tensor_types = broken;
    EXPECT_EQ(vomba_quant_init(model.get(), &p), nullptr) << "a pattern that does not compile";
}

TEST(quantize_types, shape_fallback) {
    model_ptr model = make_model(4);
    vomba_model_quantize_params p = vomba_model_quantize_default_params();
    // pure keeps the mixture rules out, so the starting type is the file type's default and a
    // different result comes from the shape alone.
    p.pure = true;
    state_ptr s(vomba_quant_init(model.get(), &p));
    struct fb_case { vomba_ftype ftype; int64_t ncols; bool ok; const char * want; const char * log; const char * why; };
    // 4000 = 15 * 256 + 160 does not fill blocks of 256, but 4000 = 125 * 32 fits q5_0. 4001 = 125
    // * 32 + 1 fits neither, so a q4_K request ends at f16. q8_0 has no next step, so there the
    // same width makes the whole computation fail.
    const fb_case cases[] = {
        { VOMBA_FTYPE_MOSTLY_Q4_K_M, 4096, true,  "q4_K", "",                                                   "fits"                  },
        { VOMBA_FTYPE_MOSTLY_Q4_K_M, 4000, true,  "q5_0", "ncols   4000 not divisible by 256 (required for type    q4_K) -> falling back to    q5_0",
          "4000 is a multiple of 32" },
        { VOMBA_FTYPE_MOSTLY_Q4_K_M, 4001, true,  "f16",  "(WARNING: must use F16 due to unusual shape) -> falling back to     f16",
          "no block size divides 4001" },
        { VOMBA_FTYPE_MOSTLY_Q6_K,   4000, true,  "q8_0", "falling back to    q8_0",                            "q6_K falls back to q8_0" },
        { VOMBA_FTYPE_MOSTLY_Q8_0,   4001, false, "",     "no tensor type fallback is defined for type q8_0",   "q8_0 has no fallback"  },
    };
    for (const fb_case & c : cases) {
        SCOPED_TRACE(testing::Message() << vomba_ftype_name(c.ftype) << " ncols " << c.ncols << ": " << c.why);
        // ncols becomes the row length, the dimension that is divided into blocks; the 64 rows
        // play no part in whether a type fits.
        const std::vector<zarn_tensor> t = { quant_test_tensor("blk.0.attn_q.weight", { c.ncols, 64 }) };
        log_capture log;
        bool ok = false;
        const std::vector<zarn_type> types = compute(s.get(), c.ftype, t, &ok);
        EXPECT_EQ(ok, c.ok);
        // A refused shape has no expected type, so for it just the result flag and the log are
        // checked.
        if (c.ok) {
            EXPECT_STREQ(zarn_type_name(types[0]), c.want);
        }
        EXPECT_TRUE(log.contains(c.log)) << log.text;
    }
}

// One description is changed step by step: no layers, then 513, then an unknown architecture. Each
// must give null, which callers such as make_model() pass on as an empty pointer.
TEST(quantize_types, model_description_limits) {
    vomba_quant_model_desc d = {};
    d.arch = "vomba";
    d.n_layer = 0;
    log_capture log;
    EXPECT_EQ(vomba_quant_model_from_metadata(&d), nullptr);
    d.n_layer = 513;
    EXPECT_EQ(vomba_quant_model_from_metadata(&d), nullptr);
    // The layer count goes back to a small one first, so that it cannot be what causes the refusal
    // of the unknown architecture.
    d.n_layer = 2;
    d.arch = "no-such-arch";
    EXPECT_EQ(vomba_quant_model_from_metadata(&d), nullptr);
}

} // namespace
