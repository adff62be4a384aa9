#pragma once

// One builder class per encoder family; each overrides build(), and build_mm or support_batch where the
// family differs (the builder table in clip-encode.cpp picks the class by projector type).

#include "../clip-graph.h"

struct clip_graph_llava : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_siglip : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_minicpmv : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_minicpmv4_6 : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_pixtral : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_paddleocr : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_vomba4 : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_qwen2vl : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
    // the patch embeddings of one or two frames, [n_patches_x, n_patches_y, n_embd]
    zarn_tensor * build_inp_with_temporal_merge();

  protected:
    zarn_tensor * group_2x2(zarn_tensor * x, int64_t C);
    zarn_tensor * rope(zarn_tensor * t, zarn_tensor * positions);
};

struct clip_graph_qwen3vl : clip_graph_qwen2vl {
    using clip_graph_qwen2vl::clip_graph_qwen2vl;
    zarn_cgraph * build() override;
};

struct clip_graph_internvl : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
    bool          support_batch() const override { return true; }
};

struct clip_graph_nemotron_v2_vl : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_cogvlm : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_kimivl : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;

  protected:
    zarn_cgraph * build_kimi(bool table_3d);
};

struct clip_graph_kimik25 : clip_graph_kimivl {
    using clip_graph_kimivl::clip_graph_kimivl;
    zarn_cgraph * build() override;
    zarn_tensor * resize_position_embeddings_3d(uint32_t mode);
};

struct clip_graph_dotsocr : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_glm4v : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_step3vl : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_minimax_m3 : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
    // rows rotate the second third of each head, columns the third; the first third stays
    zarn_tensor * apply_rope(zarn_tensor * x, zarn_tensor * pos_h, zarn_tensor * pos_w);
};

struct clip_graph_exaone4_5 : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_youtuvl : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_gemma4uv : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_mimovl : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
    // every product accumulates in f32
    zarn_tensor * build_mm(zarn_tensor * w, zarn_tensor * x) override;
};

struct clip_graph_hunyuanvl : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_gemma4v : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
    // the product between the clamp bounds the file gives the weight
    zarn_tensor * build_mm(zarn_tensor * w, zarn_tensor * x) override;
    bool          support_batch() const override { return true; }
};

struct clip_graph_yasa2 : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_deepseekocr : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;

  protected:
    // The SAM encoder over inp [W, H, 3, B]: its neck's output [w, h, channels, B], a quarter of the grid.
    zarn_tensor * build_sam(zarn_tensor * inp);
    // Rows of table picked by the named q_size x k_size index input, resized to 2 max(q, k) - 1 rows
    // first when it has another count: [features, k, q].
    zarn_tensor * get_rel_pos(zarn_tensor * table, zarn_tensor * indices, int q_size, int k_size);
};

struct clip_graph_deepseekocr2 : clip_graph_deepseekocr {
    using clip_graph_deepseekocr::clip_graph_deepseekocr;
    zarn_cgraph * build() override;
};

struct clip_graph_granite4_vision : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;

  private:
    // rows of x picked by a new i32 input of n entries under name
    zarn_tensor * gather(zarn_tensor * x, const std::string & name, int64_t n);
    zarn_tensor * build_block(const qf_block & block, zarn_tensor * h, int il, int offset, int side,
                              int window_side, int query_side, float block_eps);
};

struct clip_graph_mobilenetv5 : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;

  private:
    // x [W, H, C]: each pixel's channels RMS-normalised, times w when given
    zarn_tensor * rms_norm_2d(zarn_tensor * x, zarn_tensor * w, float norm_eps);
    // "same" padding of x for a kernel, stride and dilation per axis, the smaller half first
    zarn_tensor * pad_same_2d(zarn_tensor * x, int kernel_h, int kernel_w, int stride_h, int stride_w, int dilation_h = 1,
                              int dilation_w = 1);
    zarn_tensor * block_edge_residual(const clip_model::mobilenetv5_block & b, zarn_tensor * x, int stride);
    zarn_tensor * block_inverted_residual(const clip_model::mobilenetv5_block & b, zarn_tensor * x, int stride);
    zarn_tensor * block_attention(const clip_model::mobilenetv5_block & b, zarn_tensor * x);
};

struct clip_graph_qwen3a : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_gemma4ua : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

struct clip_graph_whisper_enc : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};

// Conformer-family audio encoders share the subsampling front end, the relative-position attention,
// the convolution module and the half-step feed-forward.
struct clip_graph_conformer : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;

  protected:
    enum class conv_norm_kind { affine, batch_stats };
    // the segment as a one-channel image through the five convolutions, then one token a time row: [n_embd, T]
    zarn_tensor * build_subsampling(const char * const names[5]);
    // softmax((q + u) k + shift((q + v) p)) / sqrt(d_head) with an optional mask; pos: [width, 2T - 1]
    zarn_tensor * build_rel_pos_attn(const clip_layer & l, zarn_tensor * cur, zarn_tensor * pos, zarn_tensor * mask, int il);
    // the same restricted to keys within 128 tokens: blocks of 256 queries over 512-key windows;
    // pos: [width, 257] (row o is distance 128 - o), mask: [257, T], band: [512, 256]
    zarn_tensor * build_rel_pos_attn_banded(const clip_layer & l, zarn_tensor * cur, zarn_tensor * pos, zarn_tensor * mask,
                                            zarn_tensor * band, int il);
    // pointwise, gated linear unit, depthwise over time (pad_left zeros before, K - 1 - pad_left after),
    // normalisation, SiLU, pointwise
    zarn_tensor * build_conv_module(const clip_layer & l, zarn_tensor * cur, int pad_left, conv_norm_kind kind, bool biases,
                                    int il);
    // x + 0.5 * FFN(norm(x)) with a SiLU feed-forward
    zarn_tensor * build_half_ffn(zarn_tensor * x, zarn_tensor * nw, zarn_tensor * nb, zarn_tensor * up, zarn_tensor * up_b,
                                 zarn_tensor * down, zarn_tensor * down_b, norm_type nt, float norm_eps, int il);
    // plain multi-head attention of q [E, Nq, B] over k, v [E, Nk, B]: [E, Nq, B]
    zarn_tensor * build_mha(zarn_tensor * q, zarn_tensor * k, zarn_tensor * v, int heads, float scale, zarn_tensor * mask);
};

struct clip_graph_parakeet : clip_graph_conformer {
    using clip_graph_conformer::clip_graph_conformer;
    zarn_cgraph * build() override;
};

struct clip_graph_granite_speech : clip_graph_conformer {
    using clip_graph_conformer::clip_graph_conformer;
    zarn_cgraph * build() override;
};

struct clip_graph_gemma4a : clip_graph_conformer {
    using clip_graph_conformer::clip_graph_conformer;
    zarn_cgraph * build() override;
    // clamps the product's input and result to the weight's stored range
    zarn_tensor * build_mm(zarn_tensor * w, zarn_tensor * x) override;
};

struct clip_graph_mimo_audio : clip_graph {
    using clip_graph::clip_graph;
    zarn_cgraph * build() override;
};
