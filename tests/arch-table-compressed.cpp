// Table rows of the window-pair expert decoders landed with compressed attention: per-layer window
// flags with their own rotary base, per-layer head counts, attention sinks, the constant scale on the
// attention output, half rotation with factors in full layers, per-head output gates, limited SwiGLU,
// sigmoid routing with a selection bias, a dense lead layer, next-token-prediction blocks in the file;
// block-sparse attention over the best blocks of cells an indexer scores.

#include "arch-table.h"

#include <string>

namespace {

// Gives the rows a builder with a single parameter and the fixture's default arguments. Rows that
// need other arguments call the fixture's function from a lambda instead; step35 and minimax_m3
// below work the same way.
void mimo2(tiny_model_spec & s) { tiny_model_spec_mimo2(s); }

void step35(tiny_model_spec & s) { tiny_model_spec_step35(s); }

// layer 0 raw and hash-routed, layer 1 CSA with its indexer, layer 2 HCA (no block completes in 16 tokens)
void deepseek4(tiny_model_spec & s) { tiny_model_spec_deepseek4(s, { 0, 4, 128 }); }

// a one-layer block draft over the inputs of target layers 1 and 3
void dflash(tiny_model_spec & s) {
    // The draft itself has one layer; the indices 1 and 3 refer to layers of the target model, not
    // of this one.
    s.n_layer            = 1;
    s.opt.dflash_targets = { 1, 3 };
    s.opt.dflash_block   = 4;
}

// the same draft over one deepseek4 layer without compression
void dflash_dsv4(tiny_model_spec & s) {
    // The list holds one compression ratio per layer, so { 0 } makes a single uncompressed layer,
    // here with a window of 32. Hash routing is switched off because it would otherwise claim
    // layer 0, the only one there is.
    tiny_model_spec_deepseek4(s, { 0 }, 32);
    s.opt.dsv4.hash_layers = 0;
    s.opt.dflash_targets   = { 1, 3 };
    s.opt.dflash_block     = 4;
}

// every layer's SwiGLU limited: the experts' at 0.5, the shared and dense blocks' at 0.6
void step35_limited(tiny_model_spec & s) {
    // Each limit is set for the reference and written to the file, and both places must hold the
    // same number. The two limits differ on purpose of the comparison: with equal values, a loader
    // that swapped them would still match.
    step35(s);
    s.opt.swiglu_limit_exp   = 0.5f;
    s.opt.swiglu_limit_shexp = 0.6f;
    kv_f32(s, "swiglu_clamp_exp", 0.5f);
    kv_f32(s, "swiglu_clamp_shexp", 0.6f);
}

// block-sparse attention needs flash attention; without it every layer attends densely
void flash_on(vomba_context_params & p) { p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_ENABLED; }

// The base of the fault rows below. Their messages show its shape: a context of 256 in 64 blocks,
// so blocks of 4, with 2 blocks kept and 2 KV heads.
void minimax_m3(tiny_model_spec & s) { tiny_model_spec_minimax_m3(s); }

// with flash attention, which rounds the dense lead layer's Q, K and V to half precision
void minimax_m3_fa(tiny_model_spec & s, uint32_t block, uint32_t top_k, uint32_t local) {
    // Worked through for blocks of 4, two kept, one of them local, over 16 tokens: tokens 0 to 7
    // see at most two blocks, so nothing is dropped. Token 8 opens the third block, keeps it as
    // its own and has to choose one of the two before it.
    tiny_model_spec_minimax_m3(s, block, top_k, local);
    // Belongs with flash_on in the row: this flag makes the reference round as flash attention
    // does, while flash_on enables it in the context. Setting one without the other compares two
    // different computations.
    s.opt.flash_half = true;
}

// n layers of one head count, every third one full, the rest windowed
void mimo2_layers(tiny_model_spec & s, uint32_t n) {
    tiny_model_spec_mimo2(s);
    s.n_layer = n;
    // The fixture's per-layer lists are sized for its own layers and would not fit n of them.
    // Emptied head lists leave one head count for the whole model; the window flags are rebuilt
    // below, one for each layer, because the loader refuses a list of another length.
    s.opt.layer_heads.clear();
    s.opt.layer_heads_kv.clear();
    s.opt.swa_flags.clear();
    for (uint32_t il = 0; il < n; ++il) {
        // 1 marks a windowed layer and 0 a full one: layers 0 and 1 are windowed, layer 2 is full,
        // and so on. For 48 layers that gives 32 windowed and 16 full.
        s.opt.swa_flags.push_back(il % 3 == 2 ? 0 : 1);
    }
}

} // namespace

// Rows read as in the other tables: architecture, builder, expected size label, reason. Some add a
// function that edits the context parameters before the run, needed where the behaviour depends on
// the context and not on the file, as with block-sparse attention. Without flash attention a
// sparse row would attend densely.
const std::vector<arch_case> & arch_rows_compressed() {
    static const std::vector<arch_case> rows = {
        { "mimo2", mimo2, "?B",
          "layers 1, 2 windowed with base 500 and fewer heads, sinks, a dense layer 0, sigmoid routing with a bias" },
        { "mimo2", [](tiny_model_spec & s) { tiny_model_spec_mimo2(s, 0, 0.5f); }, "?B",
          "value scale 0.5: the attention output halved before the residual" },
        { "mimo2", [](tiny_model_spec & s) { tiny_model_spec_mimo2(s, 0, 1.0f); }, "?B",
          "value scale 1 in the file: no scale" },
        { "mimo2", [](tiny_model_spec & s) {
              mimo2(s);
              // The reference gets a flag for each of the four layers while the file gets a single
              // number, so the outputs agree only if the loader applies that number to all layers.
              s.opt.swa_flags = { 1, 1, 1, 1 };
              kv_u32(s, "attention.sliding_window_pattern", 1);
          }, "?B", "a pattern of one value 1: every layer windowed" },
        { "mimo2", [](tiny_model_spec & s) {
              mimo2(s);
              // With no windowed layer there is nothing for a windowed cache to hold, which
              // exercises the plain cache on the same architecture.
              s.opt.swa_flags = { 0, 0, 0, 0 };
          }, "?B", "no window layer: the plain cache" },
        { "mimo2", [](tiny_model_spec & s) { tiny_model_spec_mimo2(s, 1); }, "?B",
          "a next-token-prediction block in the file, not loaded: four layers run" },
        { "mimo2", [](tiny_model_spec & s) { mimo2_layers(s, 48); }, "310B.A15B", "48 layers" },
        { "deepseek4", deepseek4, "?B",
          "streams mixed around every block; raw, CSA and HCA layers; the indexer keeps 2 entries; layer 0 routes by id" },
        { "deepseek4", [](tiny_model_spec & s) { tiny_model_spec_deepseek4(s, { 4, 0 }, 4); }, "?B",
          "a window of 4: what it drops is seen through the chosen compressed entries" },
        { "deepseek4", [](tiny_model_spec & s) {
              tiny_model_spec_deepseek4(s, { 4, 4 }, 8);
              // In 16 tokens a ratio of 4 completes 16 / 4 = 4 compressed entries, fewer than the
              // 8 the indexer may keep, so its choice drops nothing.
              s.opt.dsv4.top_k       = 8;
              s.opt.dsv4.n_iter      = 1;
              // Without hash layers the first layer is routed by its scores like the rest.
              s.opt.dsv4.hash_layers = 0;
          }, "?B", "every entry kept, one Sinkhorn step, no hash layer" },
        { "deepseek4", [](tiny_model_spec & s) {
              // Four ratios for four blocks in the file, the last of them the prediction block: 4
              // - 1 = 3 layers run.
              tiny_model_spec_deepseek4(s, { 0, 4, 128, 0 });
              s.opt.n_nextn = 1;
          }, "?B", "a next-token-prediction block in the file, not loaded: three layers run" },
        { "deepseek4", [](tiny_model_spec & s) {
              deepseek4(s);
              // Two different limits, so applying the experts' limit to the shared expert would
              // show in the logits.
              s.opt.dsv4.clamp_exp   = 0.3f;
              s.opt.dsv4.clamp_shexp = 0.4f;
          }, "?B", "experts' gates at most 0.3 and up products within 0.3, the shared expert's within 0.4" },
        { "minimax-m3", [](tiny_model_spec & s) { minimax_m3_fa(s, 4, 2, 1); }, "?B",
          "blocks of 4, each head keeps its own block and its best other one: from token 8 on the choice drops cells",
          flash_on },
        { "minimax-m3", [](tiny_model_spec & s) { minimax_m3_fa(s, 2, 3, 2); }, "?B",
          "blocks of 2, the two nearest always kept and one more chosen", flash_on },
        { "minimax-m3", [](tiny_model_spec & s) { minimax_m3_fa(s, 8, 1, 1); }, "?B",
          "one block of 8 kept: only the query's own block is seen", flash_on },
        { "minimax-m3", [](tiny_model_spec & s) {
              minimax_m3_fa(s, 4, 2, 1);
              // Tells the reference that cached keys and values are rounded to half precision; it
              // matches the two cache types set in the context below.
              s.opt.kv_half = true;
          }, "?B", "a half-precision cache: the chosen cells' rows gathered and cast back to it",
          [](vomba_context_params & p) {
              // Still required here: the cache types alone would not bring in the sparse path
              // whose gathered rows this row is about.
              flash_on(p);
              p.type_k = ZARN_TYPE_F16;
              p.type_v = ZARN_TYPE_F16;
          } },
        { "minimax-m3", [](tiny_model_spec & s) { tiny_model_spec_minimax_m3(s, 4, 4, 1); }, "?B",
          "as many blocks kept as the prompt fills: every cell seen, as without flash attention" },
        { "step35", step35, "?B",
          "window layers rotate the whole head, full ones half with factors; per-head gates, Q/K norms, shared expert" },
        { "step35", step35_limited, "?B", "SwiGLU limited in the experts (0.5) and the shared and dense blocks (0.6)" },
        { "step35", [](tiny_model_spec & s) {
              // Reverses what step35 has just set, so it has to come after it. Each reference
              // option has a partner in the file: moe_gating with expert_gating_func, both 1 for
              // softmax, and moe_unnormed = false with expert_weights_norm = true.
              step35(s);
              s.opt.attn_gate          = 0;
              s.opt.attn_gate_per_head = false;
              s.opt.moe_unnormed       = false;
              s.opt.moe_gating         = 1;
              kv_u32(s, "expert_gating_func", 1);
              kv_bool(s, "expert_weights_norm", true);
          }, "?B", "no attention gate; softmax routing from the file, weights summing to 1" },
        { "step35", [](tiny_model_spec & s) { tiny_model_spec_step35(s, 1); }, "?B",
          "a next-token-prediction block in the file, not loaded: four layers run" },
    };
    return rows;
}

// Each row spoils one value of a builder that otherwise loads, mostly by writing a key after the
// builder's own. The block limits follow from the context of 256: 256 / 3 leaves a remainder, 512
// exceeds it, and blocks of 4 give 64 places, so keeping 65 is one too many. Zero is tried as well
// wherever a count must be positive.
const std::vector<load_fault_case> & arch_load_faults_compressed() {
    static const std::vector<load_fault_case> rows = {
        { "deepseek4", [](tiny_model_spec & s) { deepseek4(s); kv_u32(s, "hyper_connection.count", 0); },
          "no residual streams", "DeepSeek-V4 hyper_connection.count is 0; the streams need 4" },
        { "deepseek4", [](tiny_model_spec & s) { deepseek4(s); kv_u32(s, "hyper_connection.count", 3); },
          "three streams", "DeepSeek-V4 hyper_connection.count is 3; the streams need 4" },
        { "deepseek4", [](tiny_model_spec & s) { deepseek4(s); kv_u32(s, "hyper_connection.sinkhorn_iterations", 0); },
          "no Sinkhorn step", "sinkhorn_iterations must be at least 1" },
        { "deepseek4", [](tiny_model_spec & s) { deepseek4(s); kv_u32(s, "expert_gating_func", 2); },
          "sigmoid routing", "DeepSeek-V4 loader currently expects sqrtsoftplus MoE scoring" },
        { "deepseek4", [](tiny_model_spec & s) { tiny_model_spec_deepseek4(s, { 0, 4, 128 }, 64); },
          "a block of 128 longer than the window of 64", "has compression ratio 128, larger than the sliding window 64" },
        { "deepseek4", [](tiny_model_spec & s) {
              deepseek4(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  // Written as an array through the file context, since kv_u32 stores a single
                  // number. Its length fits the three layers, so the value 2 is the one thing
                  // wrong.
                  const uint32_t r[3] = { 0, 2, 0 };
                  vorf_set_arr_data(c, (p + "attention.compress_ratios").c_str(), VORF_TYPE_UINT32, r, 3);
              });
          }, "a ratio of 2", "only supports compression ratios 0, 4, and 128" },
        { "deepseek4", [](tiny_model_spec & s) {
              deepseek4(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  // The reverse of the row above: both ratios are supported, but the third layer
                  // has none.
                  const uint32_t r[2] = { 0, 4 };
                  vorf_set_arr_data(c, (p + "attention.compress_ratios").c_str(), VORF_TYPE_UINT32, r, 2);
              });
          }, "two ratios for three layers", "DeepSeek-V4 compress_ratios is shorter than block_count" },
        { "minimax-m3", [](tiny_model_spec & s) { minimax_m3(s); kv_u32(s, "attention.indexer.block_size", 0); },
          "blocks of no cell", "indexer.block_size must be > 0" },
        { "minimax-m3", [](tiny_model_spec & s) { minimax_m3(s); kv_u32(s, "attention.indexer.block_size", 3); },
          "blocks of 3 do not divide the context of 256", "indexer.block_size 3 must divide" },
        { "minimax-m3", [](tiny_model_spec & s) { minimax_m3(s); kv_u32(s, "attention.indexer.block_size", 512); },
          "one block longer than the context", "indexer.block_size 512 must divide" },
        { "minimax-m3", [](tiny_model_spec & s) { minimax_m3(s); kv_u32(s, "attention.indexer.top_k", 0); },
          "no block kept", "indexer.top_k 0 must be 1 to the 64 blocks" },
        { "minimax-m3", [](tiny_model_spec & s) { minimax_m3(s); kv_u32(s, "attention.indexer.top_k", 65); },
          "more blocks kept than the context holds", "indexer.top_k 65 must be 1 to the 64 blocks" },
        { "minimax-m3", [](tiny_model_spec & s) { minimax_m3(s); kv_u32(s, "attention.indexer.local_blocks", 3); },
          "more local blocks than places", "indexer.local_blocks 3 exceeds top_k 2" },
        { "minimax-m3", [](tiny_model_spec & s) { minimax_m3(s); kv_u32(s, "attention.indexer.head_count", 4); },
          "an indexer head per query head, not per key/value head", "indexer.head_count 4 must equal the 2 KV heads" },
        { "minimax-m3", [](tiny_model_spec & s) { minimax_m3(s); kv_u32(s, "attention.indexer.key_length", 8); },
          "indexer keys narrower than the rotation", "indexer.key_length 8 is narrower than the 16 rotated values" },
        { "minimax-m3", [](tiny_model_spec & s) { minimax_m3(s); kv_u32(s, "expert_gating_func", 0); },
          "no gating kind", "invalid expert gating function 0" },
        { "minimax-m3", [](tiny_model_spec & s) {
              minimax_m3(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  // Removing a key is different from writing 0: it checks that the loader demands
                  // the key and does not fall back to a default. The expected text is the full key
                  // name with its architecture prefix.
                  vorf_remove_key(c, (p + "attention.indexer.local_blocks").c_str());
              });
          }, "the local block count is required", "minimax-m3.attention.indexer.local_blocks" },
        { "minimax-m3", [](tiny_model_spec & s) {
              minimax_m3(s);
              // An exact name, so block 2 alone loses the tensor and the other expert layers keep
              // theirs; the loader has to check layer by layer.
              s.skip = [](const std::string & name) { return name == "blk.2.indexer.k_proj.weight"; };
          }, "an expert layer without its indexer keys", "blk.2.indexer.k_proj.weight" },
        { "minimax-m3", [](tiny_model_spec & s) {
              minimax_m3(s);
              // Block 1 is the first after the dense lead layer and so the first to need this
              // bias.
              s.skip = [](const std::string & name) { return name == "blk.1.exp_probs_b.bias"; };
          }, "the selection bias is required", "blk.1.exp_probs_b.bias" },
        { "step35", [](tiny_model_spec & s) { step35(s); kv_u32(s, "nextn_predict_layers", 4); },
          "as many next-token-prediction blocks as blocks", "n_layer_nextn must be < n_layer_impl" },
        { "step35", [](tiny_model_spec & s) {
              step35(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  // Only the window's length goes; what the builder says about which layers are
                  // windowed is not touched.
                  vorf_remove_key(c, (p + "attention.sliding_window").c_str());
              });
          }, "the window is required", "step35.attention.sliding_window" },
        { "dflash", [](tiny_model_spec & s) {
              dflash(s);
              // The option stays set in the spec while its key is taken out of the file, so the
              // loader has no target layers to read.
              add_kv(s, [](vorf_context * c, const std::string & p) { vorf_remove_key(c, (p + "target_layers").c_str()); });
          }, "no target layers to read", "DFlash model requires 'target_layers' in VORF metadata" },
        { "dflash", [](tiny_model_spec & s) { dflash(s); kv_u32(s, "hyper_connection.count", 4); },
          "streams without the keys of deepseek4 layers", "dflash.attention.q_lora_rank" },
        { "dflash", [](tiny_model_spec & s) {
              dflash_dsv4(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  // One ratio for the one draft layer, so the length is right. The value 4 is
                  // accepted for a deepseek4 model, which shows that the draft applies a stricter
                  // rule of its own.
                  const uint32_t r[1] = { 4 };
                  vorf_set_arr_data(c, (p + "attention.compress_ratios").c_str(), VORF_TYPE_UINT32, r, 1);
              });
          }, "a draft layer with compressed keys", "DSpark DSV4 draft expects uncompressed attention on all stages" },
        { "dflash", [](tiny_model_spec & s) { dflash_dsv4(s); kv_u32(s, "expert_gating_func", 2); },
          "sigmoid routing in the draft", "DSpark DSV4 draft expects sqrtsoftplus MoE scoring" },
        { "dflash", [](tiny_model_spec & s) { dflash_dsv4(s); kv_u32(s, "hyper_connection.count", 3); },
          "three streams in the draft", "DSpark DSV4 draft hyper_connection.count is 3; the streams need 4" },
        { "dflash", [](tiny_model_spec & s) { dflash_dsv4(s); kv_u32(s, "attention.sliding_window", 0); },
          "a draft without a window", "hparams.n_swa > 0" },
        { "mimo2", [](tiny_model_spec & s) { mimo2(s); kv_u32(s, "nextn_predict_layers", 4); },
          "as many next-token-prediction blocks as blocks", "n_layer_nextn must be < n_layer_impl" },
        { "mimo2", [](tiny_model_spec & s) {
              mimo2(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  // Without the flags nothing says which layers are windowed, and the loader must
                  // not assume a pattern.
                  vorf_remove_key(c, (p + "attention.sliding_window_pattern").c_str());
              });
          }, "the per-layer window flags are required", "mimo2.attention.sliding_window_pattern" },
        { "mimo2", [](tiny_model_spec & s) { mimo2(s); s.opt.swa_flags = { 0, 1 }; },
          "window flags for two of four layers" },
        { "mimo2", [](tiny_model_spec & s) {
              mimo2(s);
              // Drops the tensor by name and leaves tied_output alone. Like the row before it,
              // this one gives no message text, only the reason.
              s.skip = [](const std::string & name) { return name == "output.weight"; };
          }, "no output: the head is not tied" },
    };
    return rows;
}
