#pragma once

// The routed mixture-of-experts decoder: its loaders' checks and tensors, and its layer loop, each
// difference of an architecture one option. The expert block itself is the decoder kit's
// build_moe_block; dense lead layers (those without a router) run the dense feed-forward.

#include "../vomba-graph.h"
#include "../vomba-model.h"

// The expert counts a layer with a router needs. Throws std::runtime_error "n_expert must be > 0"
// (or "... for <name>" when name is given), the same for n_expert_used.
void llm_moe_check_experts(const vomba_hparams & hp, const char * name);

// The expert width: the file's expert_feed_forward_length, else the feed-forward width of layer 0
// over the experts a token uses (0 without used experts, which the expert-count check then refuses).
int64_t llm_moe_width(const vomba_hparams & hp);

// The gating kind of the file's "expert_gating_func" when it has it (required: the key must be there),
// else fallback; 0 is the class's own kind, fallback. A value outside 0-4 throws std::runtime_error.
vomba_expert_gating_func_type llm_moe_gating(vomba_model_loader & ml, vomba_hparams & hp,
                                             vomba_expert_gating_func_type fallback, bool required = false);

// The per-layer tensors of the routed decoders.
struct llm_moe_tensor_options {
    const char * name           = nullptr; // in the expert-count messages
    int64_t      n_ff_exp       = 0;       // expert width
    int64_t      n_ff_shexp     = 0;       // > 0: shared experts of this total width
    bool         shexp_gate     = false;   // the shared output's one-logit gate ffn_gate_inp_shexp
    int          probs_bias     = -1;      // exp_probs_b.bias with these flags (-1: none)
    bool         biases         = false;   // router and expert biases
    bool         qk_norm        = false;   // attn_q_norm, attn_k_norm of one head
    bool         qk_norm_rows   = false;   // ... over the whole Q and K rows
    int          qk_norm_flags  = 0;       // of the Q/K norms (optional ones leave null handles)
    bool         rope_freqs     = false;   // the optional frequency factors shared by every layer
    bool         nextn_dense    = false;   // the next-token-prediction blocks have the dense feed-forward
    bool         fused_qkv      = false;   // attn_qkv only
    bool         sinks          = false;   // attn_sinks of one logit per head
    bool         attn_out_bias  = false;   // attn_output.bias
    llm_tensor   ffn_norm       = LLM_TENSOR_FFN_NORM; // the feed-forward's norm
    bool         gate_exps_optional  = false; // without ffn_gate_exps the experts are ungated
    int64_t      head           = 0;       // > 0: heads of this size, not the key length
    bool         kv_full        = false;   // K and V as wide as Q, whatever the KV head count
    bool         post_norms     = false;   // post_attention_norm and post_ffw_norm on the two blocks' outputs
    bool         interleave     = false;   // routed only the layers il with (il + 1) a multiple of n_moe_layer_step
                                           // (none when it is 0), the others dense
};
// Blocks past n_layer() (next-token-prediction blocks) get every tensor with the skip flag.
void llm_moe_layer_tensors(vomba_model_base & m, const llm_moe_tensor_options & o);

// The next-token-prediction tensors of the blocks past n_layer(), all skipped: the projection of the
// joined rows, its two norms, the optional embedding, head and head norm; with output_norm the
// block's layer_output_norm too.
void llm_moe_nextn_tensors(vomba_model_base & m, bool output_norm);

// The next-token-prediction block count of the file: fewer than its blocks. Throws std::runtime_error.
void llm_moe_read_nextn(vomba_model_loader & ml, vomba_hparams & hp);

// A gate on each attention value (or head) from the layer's normalised input, before the output
// projection: the layer's attn_gate through a sigmoid or a softplus.
enum llm_moe_attn_gate {
    LLM_MOE_ATTN_GATE_NONE,
    LLM_MOE_ATTN_GATE_SIGMOID,
    LLM_MOE_ATTN_GATE_SOFTPLUS,
};

// The per-token attention temperature on Q (after its rotation): in every layer, or only in the
// layers the model does not rotate.
enum llm_moe_attn_temp {
    LLM_MOE_ATTN_TEMP_NONE,
    LLM_MOE_ATTN_TEMP_ALL,
    LLM_MOE_ATTN_TEMP_UNROTATED,
};

struct llm_moe_graph_options {
    llm_norm_type         norm            = LLM_NORM_RMS;
    bool                  qk_norm_rows    = false; // the Q/K norms over whole rows, before the head split
    bool                  qk_norm_after_rope = false;
    bool                  rope_factors    = false; // the model's frequency factors in the rotation
    bool                  partial_rot     = false; // the rotation may cover part of a head
    bool                  windows         = false; // the window pair; window layers with the model's rope values
    bool                  sinks           = false; // the layer's attention sinks
    bool                  attn_out_bias   = false;
    const char *          ffn_norm_name   = "ffn_norm"; // the name of the feed-forward's norm
    bool                  record_inputs   = false; // layer inputs kept in the graph result's list
    const char *          residual        = "ffn_inp"; // the name of the attention's residual sum
    bool                  rope_multi      = false; // sectioned rotation over four positions per token
    bool                  deepstack       = false; // the first deep-stack layers add their block of the input rows
    bool                  window_no_yarn  = false; // with windows: window layers rotate without YaRN's factors
    bool                  router_on_input = false; // the router reads the layer input, before the attention
    bool                  window_own_rope = false; // with windows: window layers rotate over their own n_rot and the
                                                   // trained length, without YaRN's factors and betas
    llm_moe_attn_gate     attn_gate       = LLM_MOE_ATTN_GATE_NONE;
    bool                  post_norms      = false; // attn_post_norm on the attention output, ffn_post_norm on the feed-forward's
    bool                  embd_scale      = false; // input rows times sqrt(n_embd)
    llm_moe_attn_temp     attn_temp       = LLM_MOE_ATTN_TEMP_NONE;
    bool                  unit_qk_norm    = false; // rotated layers: Q and K RMS-normalised without weight after the rotation
    bool                  chunk_experts   = false; // the layer's chunk experts on the routed output, with the same
                                                   // router logits, added times expert_group_scale
    llm_moe_block_options moe;
};

struct llm_graph_moe : public llm_graph_context {
    llm_graph_moe(const vomba_model & model, const llm_graph_params & params, const llm_moe_graph_options & o);

  private:
    template <typename inp_attn_t> void build_layers(const vomba_model & model, const llm_moe_graph_options & o);

    // The attention values (before the output projection) times the activated gate: per value, or
    // per head when the gate has one column per head.
    zarn_tensor * build_attn_gate(zarn_tensor * attn, zarn_tensor * gate, llm_moe_attn_gate kind, int il) const;

    // The routed output moe plus its chunk experts' pass over it, times expert_group_scale.
    zarn_tensor * build_chunk_experts(const vomba_layer & layer, zarn_tensor * moe, zarn_tensor * logits,
                                      const llm_moe_block_options & o, int il) const;
};
