#pragma once

// The layer loop shared by the dense decoders that differ from the reference decoder in a few
// places, each difference one option; an architecture's graph is this loop with its options.

#include "../vomba-graph.h"
#include "../vomba-model.h"

struct llm_dense_options {
    llm_norm_type norm           = LLM_NORM_RMS; // of the attention, feed-forward and output norms
    bool          rotate         = true;  // rotary positions (false: none, or ALiBi in the soft-max)
    uint32_t      rope_skip      = 0;     // > 0: layers il with (il + 1) % rope_skip == 0 are not rotated
    bool          rope_factors   = false; // the model's frequency factors in the rotation
    bool          qk_norm        = false; // per-head RMS norms of Q and K after the rotation
    bool          qk_norm_first  = false; // the Q and K norms precede the rotation
    bool          attn_out_bias  = false; // the layer's attention-output bias
    bool          relu_sqr_ffn   = false; // up, squared ReLU, down: no gate
    bool          post_attn_norm = false; // the feed-forward's norm is post_attention_norm
    bool          ffn_scales     = false; // the per-weight scale tensors of up, gate and down
    bool          output_bias    = false; // the model's output bias added to the logits
    bool          name_attn_out  = false; // report "attn_out" and the second "ffn_out"
    bool          record_inputs  = false; // layer inputs kept in the graph result's list
};

struct llm_graph_dense : public llm_graph_context {
    llm_graph_dense(const vomba_model & model, const llm_graph_params & params, const llm_dense_options & o);
};

// What the layer loop relies on, checked at load so that such a file fails to load instead of ending
// the process when the first graph is built: equal head counts in every layer, query heads a multiple
// of the KV heads, value heads as wide as key heads and, when rotates, a rotation over the whole head.
// Throws std::runtime_error with the fault.
void llm_dense_check_heads(const vomba_hparams & hp, bool rotates);

// The global tensors of the reference decoder: the output matrix when the file has it, else the
// token embedding again.
void llm_dense_global_tensors(vomba_model_base & m);

// The per-layer tensors of the reference decoder: norms, Q/K/V of n_embd_head_k x n_head and the
// KV widths, the attention output, the feed-forward.
struct llm_dense_tensor_options {
    bool rope_freqs          = false; // the optional frequency factors shared by every layer
    bool gate                = true;  // ffn_gate (else up and down only)
    bool ffn_norm            = true;
    bool post_attention_norm = false;
    bool qk_norm             = false; // attn_q_norm and attn_k_norm of one head
    bool optional_biases     = false; // attention-output and feed-forward biases when the file has them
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
