#pragma once

// The layer loop shared by the dense decoders that differ from the reference decoder in a few
// places, each difference one option; an architecture's graph is this loop with its options.

#include "../vomba-graph.h"
#include "../vomba-model.h"

#include <initializer_list>
#include <tuple>

enum llm_dense_embd_scale {
    LLM_DENSE_EMBD_UNSCALED,
    LLM_DENSE_EMBD_SCALED,        // input rows times sqrt(n_embd)
    LLM_DENSE_EMBD_TOKENS_SCALED, // only rows of token ids; a batch of embeddings is taken as it is
};

// Closed to new flags: a difference a new architecture brings becomes a piece of the graph base's
// decoder kit (build_decoder_inputs, build_attn_input, build_ffn_tail, build_head) or a hook of its
// model class, so that this loop does not grow with every architecture.
struct llm_dense_options {
    llm_norm_type norm           = LLM_NORM_RMS; // of the attention, feed-forward and output norms
    bool          rotate         = true;  // rotary positions (false: none, or ALiBi in the soft-max) in the
                                          // layers the model's arch_layer_rotates answers
    uint32_t      rope_skip      = 0;     // > 0: layers il with (il + 1) % rope_skip == 0 are not rotated
    bool          rope_factors   = false; // the model's frequency factors in the rotation
    bool          qk_norm        = false; // per-head norms of Q and K after the rotation, in layers that have them
    bool          qk_norm_first  = false; // the Q and K norms precede the rotation
    bool          attn_out_bias  = false; // the layer's attention-output bias
    bool          relu_sqr_ffn   = false; // up, squared ReLU, down: no gate
    bool          post_attn_norm = false; // the feed-forward's norm is post_attention_norm
    bool          ffn_scales     = false; // the per-weight scale tensors of up, gate and down
    bool          output_bias    = false; // the model's output bias added to the logits
    bool          name_attn_out  = false; // report "attn_out" and the second "ffn_out"
    bool          record_inputs  = false; // layer inputs kept in the graph result's list
    bool          partial_rot    = false; // the rotation may cover only the first n_rot values of a head
    bool          rope_multi     = false; // sectioned rotation over the four positions of each token
    bool          windows        = false; // sliding-window layers: the cache pair, each layer's rope base and scale from the model
    llm_dense_embd_scale embd_scale = LLM_DENSE_EMBD_UNSCALED;
    bool          scale_q        = false; // Q times f_attention_scale (0: 1/sqrt(head)), scores not scaled again
    bool          post_norms     = false; // attn_post_norm on the attention output, ffn_post_norm on the feed-forward's
    bool          parallel_residual = false; // the feed-forward reads the attention's norm; both added at once
    llm_ffn_op_type ffn_op       = LLM_FFN_SILU; // of the feed-forward with a gate or without one
    bool          ffn_biases     = false; // the feed-forward's up and down biases
    bool          moe            = false; // routed experts in layers with a router
    bool          final_softcap  = false; // logits capped by f_final_logit_softcapping unless it is 0
    bool          deepstack      = false; // the first n_deepstack_layers add their block of the input rows
    llm_norm_type qk_norm_type   = LLM_NORM_RMS; // of the Q and K norms
    bool          logit_scale    = false; // logits times f_logit_scale unless it is 0
};

struct llm_graph_dense : public llm_graph_context {
    llm_graph_dense(const vomba_model & model, const llm_graph_params & params, const llm_dense_options & o);

  private:
    // The layer loop over an attention input of kind inp_attn_t.
    template <typename inp_attn_t> void build_layers(const vomba_model & model, const llm_dense_options & o);

    // Q, K and V of layer il from its normalised input: the Q/K norms, the rotation when rotate, Q's scale.
    std::tuple<zarn_tensor *, zarn_tensor *, zarn_tensor *> dense_qkv(const vomba_model & model, const vomba_layer & layer,
                                                                   zarn_tensor * cur, int il, zarn_tensor * inp_pos,
                                                                   bool rotate, const llm_dense_options & o) const;

    // The feed-forward of layer il on its normalised input: routed experts, squared ReLU or gated.
    zarn_tensor * dense_ffn(const vomba_layer & layer, zarn_tensor * cur, int il, const llm_dense_options & o) const;
};

// What the layer loop relies on, checked at load so that such a file fails to load instead of ending
// the process when the first graph is built: equal head counts in every layer, query heads a multiple
// of the KV heads, value heads as wide as key heads and, when rotates, a rotation over the whole head.
// Throws std::runtime_error with the fault.
void llm_dense_check_heads(const vomba_hparams & hp, bool rotates);

// The rotation of the sectioned models: one of the first three section sizes positive and the four
// covering at least one pair and at most the head. Throws std::runtime_error with the fault.
void llm_dense_check_sections(const vomba_hparams & hp);

// The global tensors of the reference decoder: the output matrix when the file has it, else (when
// may_tie) the token embedding again.
void llm_dense_global_tensors(vomba_model_base & m, bool may_tie = true);

// The per-layer tensors of the reference decoder: norms, Q/K/V of n_embd_head_k x n_head and the
// KV widths, the attention output, the feed-forward; heads and widths those of each layer.
struct llm_dense_tensor_options {
    bool rope_freqs          = false; // the optional frequency factors shared by every layer
    bool gate                = true;  // ffn_gate (else up and down only)
    bool attn_norm           = true;
    bool fused_qkv           = false; // attn_qkv only, without a bias (else fused or split, biases optional)
    bool ffn_norm            = true;
    bool post_attention_norm = false;
    bool qk_norm             = false; // attn_q_norm and attn_k_norm of one head
    bool qk_norm_rows        = false; // attn_q_norm and attn_k_norm over the whole Q and K rows
    bool optional_biases     = false; // attention-output and feed-forward biases when the file has them
    bool post_ffw_norm       = false; // post_ffw_norm on the feed-forward's output
    bool sub_norms           = false; // attn_sub_norm before the attention output, ffn_sub_norm before down
};
void llm_dense_layer_tensors(vomba_model_base & m, const llm_dense_tensor_options & o);

// The square-attention tensors of several dense decoders: untied output, Q/K/V widths n_embd and the
// KV width, the SwiGLU feed-forward; norm biases when with_norm_bias.
void llm_dense_square_tensors(vomba_model_base & m, bool with_norm_bias);

// The size class by layer count from a table of { n_layer, type } rows; unknown otherwise.
struct llm_size_row {
    uint32_t n_layer;
    llm_type type;
};
llm_type llm_size_by_layers(uint32_t n_layer, std::initializer_list<llm_size_row> rows);

// The Gemma family's global tensors: with own_output the reference decoder's, else the head is
// always the token embedding again.
void llm_gemma_global_tensors(vomba_model_base & m, bool own_output);

// The sliding-window layers of a Gemma file by its pattern (the last layer of each group of pattern
// layers attends fully; 0 windows every layer). A window of 0 tokens, or a pattern that windows no
// layer, leaves full attention everywhere and no window type.
void llm_gemma_set_windows(vomba_hparams & hp, uint32_t pattern);

// The per-layer token inputs of the Gemma decoders that have them (per_layer_token_embd, n_pl values
// per layer): [n_pl, n_layer, n_tokens] of the micro-batch's token ids times sqrt(n_pl) (its own token
// input, which becomes the result's), or [n_pl, n_layer, 1] of token 0's row for a batch of embeddings.
zarn_tensor * llm_gemma_inp_per_layer(const llm_graph_context & g, const vomba_model & model, int64_t n_pl);

// Those inputs mixed with per_layer_model_proj of the scaled input rows: [n_pl, n_tokens, n_layer], one
// matrix per layer.
zarn_tensor * llm_gemma_project_per_layer(const llm_graph_context & g, const vomba_model & model, zarn_tensor * inp_embd,
                                          zarn_tensor * inp_per_layer, int64_t n_pl);

// Layers from n_layer_kv_from_start on read the cache of layer n_layer_kv_from_start - 2 (windowed) or
// - 1 (full): the layer read must be of the reader's kind, or the cache would not hold it. Throws
// std::runtime_error.
void llm_gemma_check_shared_kv(const vomba_hparams & hp);

// A rotation over part of each head: at most the head, an even count. Throws std::runtime_error.
void llm_dense_check_partial_rot(const vomba_hparams & hp);

// Phi 3's layers (with moe, PhiMoE's: biased norms and attention output, routed experts) and its
// graph, which PhiMoE builds too.
void                llm_phi3_layer_tensors(vomba_model_base & m, bool moe);
llm_graph_context * llm_phi3_graph(const vomba_model & m, const llm_graph_params & params);

// Qwen 3's tensors (the reference decoder's with Q/K norms, and the optional classifier head), which
// Qwen3-VL loads too.
void llm_qwen3_tensors(vomba_model_base & m);

// The layers of the decoders with biased layer norms: attention and feed-forward norms with weight
// and bias, Q/K/V, the attention output and the ungated (or gated) feed-forward, each with its bias.
enum llm_dense_qkv_kind {
    LLM_DENSE_QKV_FUSED,          // attn_qkv with its bias
    LLM_DENSE_QKV_FUSED_OR_SPLIT, // attn_qkv when the file has it, else attn_q, attn_k, attn_v; biases optional
    LLM_DENSE_QKV_SPLIT,          // attn_q, attn_k, attn_v with their biases
};
struct llm_dense_biased_options {
    llm_dense_qkv_kind qkv        = LLM_DENSE_QKV_FUSED;
    int                bias_flags = 0;      // of the fused QKV, attention-output and feed-forward biases
    int                norm_bias_flags = 0; // of the two norms' biases
    bool               gate       = false;  // ffn_gate and its bias
};
void llm_dense_biased_layer_tensors(vomba_model_base & m, const llm_dense_biased_options & o = {});

// The global tensors of those decoders: the token embedding (with learned positions and an
// embedding norm where asked), the output norm with its bias and the head.
struct llm_dense_biased_globals {
    bool pos_table        = false; // position_embd of n_ctx_train rows
    bool pos_optional     = false; // ... only when the file has it
    bool embd_norm        = false; // token_embd_norm with its bias, placed with layer 0
    int  output_norm_b_flags = 0;
    bool tied_output      = true;  // without output.weight the head is the token embedding again
    bool embd_from_output = false; // without token_embd.weight the tokens are embedded by output.weight
};
void llm_dense_biased_global_tensors(vomba_model_base & m, const llm_dense_biased_globals & o = {});

// The heads of those decoders fill the width: n_head heads of the key size are n_embd values.
// Throws std::runtime_error with the fault.
void llm_dense_check_width(const vomba_hparams & hp);

// The graph of those decoders: learned positions when the model has a table, the embedding norm
// when it has one, biased layer norms, attention (rotated as asked, ALiBi when the model sets a
// maximum bias), the feed-forward and the head.
struct llm_biased_graph_options {
    bool              rotate   = false;
    llm_ffn_op_type   ffn_op   = LLM_FFN_GELU;
    llm_ffn_gate_type ffn_gate = LLM_FFN_SEQ;
    bool              kq_scale_head = false; // scores times 1 / head, not 1 / sqrt(head)
    bool              qk_norm_rows  = false; // the layer's Q/K layer norms over whole rows
};
llm_graph_context * llm_biased_graph(const vomba_model & model, const llm_graph_params & params,
                                     const llm_biased_graph_options & o);

// A single period from a key that must not hold an array (the load fails with "expected scalar, found
// array for key: ..."); dflt when the key is absent. Throws std::runtime_error.
uint32_t llm_scalar_period(vomba_model_loader & ml, llm_arch arch, llm_kv kid, uint32_t dflt);
