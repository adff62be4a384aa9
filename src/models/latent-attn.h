#pragma once

// The latent attention of the deepseek2 graph, callable from other graphs: the query heads split into
// an unrotated and a rotated part, one normalised key/value latent per token and one rotated key head
// shared by all heads; attended over the cached latents (absorbed) or expanded per head.

#include "../vomba-graph.h"

struct vomba_layer;

struct llm_latent_start {
    zarn_tensor * q_nope = nullptr; // {nope, n_head, n_tokens}
    zarn_tensor * q_pe   = nullptr; // {n_rot, n_head, n_tokens}, rotated
    zarn_tensor * kv_c   = nullptr; // {n_lora_kv, n_tokens}, normalised
    zarn_tensor * k_pe   = nullptr; // {n_rot, 1, n_tokens}, rotated
};

struct llm_latent_qkv {
    zarn_tensor * q = nullptr; // {n_lora_kv + n_rot, n_head, n_tokens}
    zarn_tensor * k = nullptr; // {n_lora_kv + n_rot, 1, n_tokens}
    zarn_tensor * v = nullptr; // {n_lora_kv, 1, n_tokens}
};

// The attention scale of the latent heads, corrected for the rotary frequency scale.
float llm_latent_kq_scale(const vomba_hparams & hp, float freq_scale, float attn_factor);

// inp_pos null: the positional parts are left unrotated.
llm_latent_start llm_latent_begin(const llm_graph_context & g, const vomba_layer & layer, zarn_tensor * cur,
                                  zarn_tensor * inp_pos, int il);

// The same from a query already projected, q {head * n_head, n_tokens}; callbacks named with prefix.
llm_latent_start llm_latent_split(const llm_graph_context & g, const vomba_layer & layer, zarn_tensor * q,
                                  zarn_tensor * cur, zarn_tensor * inp_pos, int il, const char * prefix = "");

// The key up-projection folded into the queries: query, key and value over the cached latents.
llm_latent_qkv llm_latent_absorb(const llm_graph_context & g, const vomba_layer & layer, const llm_latent_start & s,
                                 int il, const char * prefix = "");

// The key up-projection folded into the queries, the value up-projection after the attention: only the
// latent and the rotated key are cached. attn_scale: a per-token query factor, or null.
zarn_tensor * llm_latent_attn_absorbed(const llm_graph_context & g, const vomba_layer & layer, zarn_tensor * cur,
                                       zarn_tensor * inp_pos, zarn_tensor * attn_scale, llm_graph_input_attn_k * inp,
                                       float kq_scale, int il);

// The latent expanded into per-head keys and values, the shared rotated key copied to every head.
zarn_tensor * llm_latent_attn_expanded(const llm_graph_context & g, const vomba_layer & layer, zarn_tensor * cur,
                                       zarn_tensor * inp_pos, zarn_tensor * attn_scale, llm_graph_input_attn_kv * inp,
                                       float kq_scale, int il);
