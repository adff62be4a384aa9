#pragma once

// Shared records of the encoder runtime: projector types with their names, the encoder's
// hyper-parameters, its weights, preprocessed images and batches, and the library's logger.
// Everything here is filled while a projector file loads and read-only afterwards.

#include "zarn.h"

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

enum projector_type : int32_t {
    PROJECTOR_TYPE_MLP             = 0,
    PROJECTOR_TYPE_MLP_NORM        = 1,
    PROJECTOR_TYPE_LDP             = 2,
    PROJECTOR_TYPE_LDPV2           = 3,
    PROJECTOR_TYPE_RESAMPLER       = 4,
    PROJECTOR_TYPE_ADAPTER         = 5,
    PROJECTOR_TYPE_QWEN2VL_MERGER  = 6,
    PROJECTOR_TYPE_QWEN3VL_MERGER  = 7,
    PROJECTOR_TYPE_STEP3VL         = 8,
    PROJECTOR_TYPE_GEMMA3          = 9,
    PROJECTOR_TYPE_GEMMA3NV        = 10,
    PROJECTOR_TYPE_GEMMA3NA        = 11,
    PROJECTOR_TYPE_GEMMA4V         = 12,
    PROJECTOR_TYPE_GEMMA4A         = 13,
    PROJECTOR_TYPE_GEMMA4UV        = 14,
    PROJECTOR_TYPE_GEMMA4UA        = 15,
    PROJECTOR_TYPE_PHI4            = 16,
    PROJECTOR_TYPE_IDEFICS3        = 17,
    PROJECTOR_TYPE_PIXTRAL         = 18,
    PROJECTOR_TYPE_QWEN25VL_MERGER = 19,
    PROJECTOR_TYPE_ULTRAVOX        = 20,
    PROJECTOR_TYPE_INTERNVL        = 21,
    PROJECTOR_TYPE_VOMBA4          = 22,
    PROJECTOR_TYPE_QWEN2A          = 23,
    PROJECTOR_TYPE_QWEN3A          = 24,
    PROJECTOR_TYPE_GLMA            = 25,
    PROJECTOR_TYPE_QWEN25O         = 26,
    PROJECTOR_TYPE_VOXTRAL         = 27,
    PROJECTOR_TYPE_MERALION        = 28,
    PROJECTOR_TYPE_MUSICFLAMINGO   = 29,
    PROJECTOR_TYPE_LFM2            = 30,
    PROJECTOR_TYPE_KIMIVL          = 31,
    PROJECTOR_TYPE_PADDLEOCR       = 32,
    PROJECTOR_TYPE_LIGHTONOCR      = 33,
    PROJECTOR_TYPE_COGVLM          = 34,
    PROJECTOR_TYPE_JANUS_PRO       = 35,
    PROJECTOR_TYPE_DOTS_OCR        = 36,
    PROJECTOR_TYPE_DEEPSEEKOCR     = 37,
    PROJECTOR_TYPE_DEEPSEEKOCR2    = 38,
    PROJECTOR_TYPE_LFM2A           = 39,
    PROJECTOR_TYPE_GLM4V           = 40,
    PROJECTOR_TYPE_YOUTUVL         = 41,
    PROJECTOR_TYPE_YASA2           = 42,
    PROJECTOR_TYPE_KIMIK25         = 43,
    PROJECTOR_TYPE_NEMOTRON_V2_VL  = 44,
    PROJECTOR_TYPE_HUNYUANVL       = 45,
    PROJECTOR_TYPE_PARAKEET        = 46,
    PROJECTOR_TYPE_EXAONE4_5       = 47,
    PROJECTOR_TYPE_MINICPMV4_6     = 48,
    PROJECTOR_TYPE_GRANITE_SPEECH  = 49,
    PROJECTOR_TYPE_MIMOVL          = 50,
    PROJECTOR_TYPE_MINIMAX_M3      = 51,
    PROJECTOR_TYPE_GRANITE4_VISION = 52,
    PROJECTOR_TYPE_MIMO_AUDIO      = 53,
    PROJECTOR_TYPE_UNKNOWN         = 54,
};

// Value to name; values 1 and 54 have none.
extern const std::map<projector_type, std::string> PROJECTOR_TYPE_NAMES;

// The first value whose name equals s exactly, PROJECTOR_TYPE_UNKNOWN when none.
projector_type clip_projector_type_from_name(const std::string & s);
// The name of a value, empty when it has none.
std::string clip_projector_type_name(projector_type t);

enum clip_modality { CLIP_MODALITY_VISION = 0, CLIP_MODALITY_AUDIO = 1 };

enum resize_algo {
    RESIZE_ALGO_BILINEAR       = 0,
    RESIZE_ALGO_BICUBIC        = 1,
    RESIZE_ALGO_BICUBIC_PILLOW = 2,
    RESIZE_ALGO_LANCZOS_PILLOW = 3,
};

enum pad_style {
    PAD_STYLE_NONE         = 0,
    PAD_STYLE_CENTER       = 1,
    PAD_STYLE_CENTER_ROUND = 2,
};

enum ffn_op_type {
    FFN_OP_GELU       = 0,
    FFN_OP_GELU_ERF   = 1,
    FFN_OP_SILU       = 2,
    FFN_OP_GELU_QUICK = 3,
    FFN_OP_RELU_SQR   = 4,
};

enum norm_type { NORM_TYPE_NORMAL = 0, NORM_TYPE_RMS = 1 };

enum patch_merge_type { PATCH_MERGE_FLAT = 0, PATCH_MERGE_SPATIAL_UNPAD = 1 };

struct clip_image_size {
    int32_t width  = 0;
    int32_t height = 0;
};

struct clip_hparams {
    int32_t image_size     = 0;
    int32_t patch_size     = 0;
    int32_t n_embd         = 0;
    int32_t n_ff           = 0;
    int32_t projection_dim = 0;
    int32_t n_head         = 0;
    int32_t n_head_kv      = 0;
    int32_t head_dim       = 0;
    int32_t n_layer        = 0;
    int32_t n_merge        = 1;

    int32_t     image_longest_edge = 0;
    int32_t     image_min_pixels   = -1;
    int32_t     image_max_pixels   = -1;
    resize_algo image_resize_algo  = RESIZE_ALGO_BICUBIC;
    pad_style   image_pad_style    = PAD_STYLE_CENTER;
    uint8_t     image_pad_color[3] = { 0, 0, 0 };

    std::vector<clip_image_size> image_res_candidates;
    int32_t preproc_min_tiles = 0;
    int32_t preproc_max_tiles = 0;
    int32_t tile_size         = 0;

    resize_algo refined_resize_algo   = RESIZE_ALGO_BICUBIC;
    resize_algo overview_resize_algo  = RESIZE_ALGO_BILINEAR;
    pad_style   refined_pad_style     = PAD_STYLE_CENTER;
    pad_style   overview_pad_style    = PAD_STYLE_NONE;
    uint8_t     refined_pad_color[3]  = { 0, 0, 0 };
    uint8_t     overview_pad_color[3] = { 0, 0, 0 };

    float image_mean[3] = { 0, 0, 0 };
    float image_std[3]  = { 1, 1, 1 };

    int32_t warmup_image_size = 0;
    int32_t warmup_audio_size = 3000;

    ffn_op_type      ffn_op              = FFN_OP_GELU;
    patch_merge_type mm_patch_merge_type = PATCH_MERGE_FLAT;

    float eps        = 1e-6f;
    float rope_theta = 0.0f;

    std::vector<int32_t> feature_layers;
    int32_t              attn_window_size = 0;
    int32_t              n_wa_pattern     = 0;
    std::set<int32_t>    wa_layer_indexes;
    std::vector<int32_t> wa_pattern_mode;

    int32_t sam_n_layer = 0;
    int32_t sam_n_head  = 0;
    int32_t sam_n_embd  = 0;

    std::vector<int32_t> proj_spatial_offsets;
    int32_t              proj_query_side  = 0;
    int32_t              proj_window_side = 0;

    int32_t n_mel_bins                 = 0;
    int32_t proj_stack_factor          = 0;
    int32_t subsampling_factor         = 0;
    int32_t audio_chunk_size           = 0;
    int32_t audio_conv_kernel_size     = 0;
    int32_t audio_max_pos_emb          = 0;
    int32_t audio_proj_window_size     = 0;
    int32_t audio_proj_downsample_rate = 0;
    int32_t audio_proj_head_count      = 0;
    int32_t audio_chunk_len            = -1;
    int32_t audio_sample_rate          = -1;
    int32_t audio_n_fft                = -1;
    int32_t audio_window_len           = -1;
    int32_t audio_hop_len              = -1;

    std::vector<float> mel_filters;
    std::vector<float> window;

    int32_t              rvq_num_quantizers = 0;
    std::vector<int32_t> rvq_codebook_size;
    int32_t              local_block_count  = 0;
    int32_t              local_group_size   = 0;

    bool    has_llava_proj     = false;
    int32_t minicpmv_version   = 0;
    int32_t minicpmv_query_num = 0;
    int32_t vit_merger_layer   = 0;

    int32_t custom_image_min_tokens = -1;
    int32_t custom_image_max_tokens = -1;

    // The pixel budgets for token counts between n_min and n_max (the user's counts win when set).
    void set_limit_image_tokens(int n_min, int n_max);
};

// One encoder block; a weight the file lacks stays null.
struct clip_layer {
    zarn_tensor * ln_1_w = nullptr, * ln_1_b = nullptr;
    zarn_tensor * k_w = nullptr, * k_b = nullptr, * q_w = nullptr, * q_b = nullptr, * v_w = nullptr, * v_b = nullptr;
    zarn_tensor * qkv_w = nullptr, * qkv_b = nullptr;
    zarn_tensor * o_w = nullptr, * o_b = nullptr;
    zarn_tensor * attn_sinks = nullptr;
    zarn_tensor * k_norm = nullptr, * q_norm = nullptr;
    zarn_tensor * attn_post_norm_w = nullptr;
    zarn_tensor * ff_up_w = nullptr, * ff_up_b = nullptr, * ff_gate_w = nullptr, * ff_gate_b = nullptr;
    zarn_tensor * ff_down_w = nullptr, * ff_down_b = nullptr;
    zarn_tensor * ln_2_w = nullptr, * ln_2_b = nullptr;
    zarn_tensor * ff_post_norm_w = nullptr;
    zarn_tensor * ls_1_w = nullptr, * ls_2_w = nullptr;
    zarn_tensor * out_scale_w = nullptr;
    zarn_tensor * deepstack_norm_w = nullptr, * deepstack_norm_b = nullptr;
    zarn_tensor * deepstack_fc1_w = nullptr, * deepstack_fc1_b = nullptr;
    zarn_tensor * deepstack_fc2_w = nullptr, * deepstack_fc2_b = nullptr;
    // SAM blocks: the relative position tables of the rows and the columns
    zarn_tensor * rel_pos_h = nullptr, * rel_pos_w = nullptr;
    // conformer blocks: the second feed-forward module, relative positions and the convolution module
    zarn_tensor * ff_norm_w = nullptr, * ff_norm_b = nullptr, * ff_norm_1_w = nullptr, * ff_norm_1_b = nullptr;
    zarn_tensor * ff_up_1_w = nullptr, * ff_up_1_b = nullptr, * ff_down_1_w = nullptr, * ff_down_1_b = nullptr;
    zarn_tensor * pos_bias_u = nullptr, * pos_bias_v = nullptr;
    zarn_tensor * norm_conv_w = nullptr, * norm_conv_b = nullptr;
    zarn_tensor * linear_pos_w = nullptr;
    zarn_tensor * conv_norm_w = nullptr, * conv_norm_b = nullptr, * conv_norm_mean = nullptr, * conv_norm_var = nullptr;
    zarn_tensor * conv_dw_w = nullptr, * conv_dw_b = nullptr, * conv_pw1_w = nullptr, * conv_pw1_b = nullptr;
    zarn_tensor * conv_pw2_w = nullptr, * conv_pw2_b = nullptr;
    zarn_tensor * attn_pre_norm_w = nullptr, * attn_k_rel_w = nullptr, * per_dim_scale_w = nullptr;
    zarn_tensor * per_dim_k_scale_w = nullptr, * ff_post_norm_1_w = nullptr;
    zarn_tensor * attn_rel_pos_emb = nullptr;
    // query-former blocks: cross-attention
    zarn_tensor * cross_attn_q_w = nullptr, * cross_attn_q_b = nullptr, * cross_attn_k_w = nullptr, * cross_attn_k_b = nullptr;
    zarn_tensor * cross_attn_v_w = nullptr, * cross_attn_v_b = nullptr, * cross_attn_o_w = nullptr, * cross_attn_o_b = nullptr;
    zarn_tensor * cross_attn_norm_w = nullptr, * cross_attn_norm_b = nullptr;
};

// A query-former projector: learned queries, their norm, the blocks and the final projection.
struct qf_block {
    zarn_tensor * query = nullptr;
    zarn_tensor * norm_w = nullptr, * norm_b = nullptr;
    zarn_tensor * linear_w = nullptr, * linear_b = nullptr;
    // granite4_vision: the query grid's norm and the window patches' positions
    zarn_tensor * post_norm_w = nullptr, * post_norm_b = nullptr;
    zarn_tensor * img_pos = nullptr;
    std::vector<clip_layer> layers;
};

// The weights of one encoder. Fields of families this build has no graph for are added with them.
struct clip_model {
    clip_modality  modality  = CLIP_MODALITY_VISION;
    projector_type proj_type = PROJECTOR_TYPE_MLP;
    clip_hparams   hparams;

    zarn_tensor * class_embedding     = nullptr;
    zarn_tensor * patch_embeddings_0  = nullptr;
    zarn_tensor * patch_embeddings_1  = nullptr;
    zarn_tensor * patch_bias          = nullptr;
    zarn_tensor * position_embeddings = nullptr;
    zarn_tensor * norm_embd_w = nullptr, * norm_embd_b = nullptr;
    zarn_tensor * pre_ln_w = nullptr, * pre_ln_b = nullptr;

    std::vector<clip_layer> layers;
    int32_t                 n_deepstack_layers = 0;
    int32_t                 n_mmproj_embd_translated = 0; // a translated foreign file's output width (0: none)

    zarn_tensor * post_ln_w = nullptr, * post_ln_b = nullptr;

    zarn_tensor * mm_fc_w = nullptr, * mm_fc_b = nullptr;
    zarn_tensor * mm_ffn_up_w = nullptr, * mm_ffn_up_b = nullptr;
    zarn_tensor * mm_ffn_down_w = nullptr, * mm_ffn_down_b = nullptr;
    zarn_tensor * mm_input_norm_w = nullptr, * mm_input_norm_b = nullptr;
    zarn_tensor * mm_0_w = nullptr, * mm_0_b = nullptr;
    zarn_tensor * mm_1_w = nullptr, * mm_1_b = nullptr;
    zarn_tensor * mm_2_w = nullptr, * mm_2_b = nullptr;
    zarn_tensor * mm_3_w = nullptr, * mm_3_b = nullptr;
    zarn_tensor * mm_4_w = nullptr, * mm_4_b = nullptr;
    zarn_tensor * image_newline = nullptr;

    // ldp / ldpv2 / adapter
    zarn_tensor * mm_adapter_conv_w = nullptr, * mm_adapter_conv_b = nullptr;
    zarn_tensor * mm_model_mlp_0_w = nullptr, * mm_model_mlp_0_b = nullptr;
    zarn_tensor * mm_model_mlp_1_w = nullptr, * mm_model_mlp_1_b = nullptr;
    zarn_tensor * mm_model_mlp_2_w = nullptr, * mm_model_mlp_2_b = nullptr;
    zarn_tensor * mm_model_mlp_3_w = nullptr, * mm_model_mlp_3_b = nullptr;
    zarn_tensor * mm_model_peg_0_w = nullptr, * mm_model_peg_0_b = nullptr;
    // the two ldp mobile blocks: [block][role] with the roles of ldp_role
    zarn_tensor * mm_model_block[2][10] = {};

    // resampler
    zarn_tensor * mm_model_pos_embed_k = nullptr;
    zarn_tensor * mm_model_query       = nullptr;
    zarn_tensor * mm_model_proj        = nullptr;
    zarn_tensor * mm_model_proj_b      = nullptr;
    zarn_tensor * mm_model_kv_proj     = nullptr;
    zarn_tensor * mm_model_attn_q_w = nullptr, * mm_model_attn_q_b = nullptr;
    zarn_tensor * mm_model_attn_k_w = nullptr, * mm_model_attn_k_b = nullptr;
    zarn_tensor * mm_model_attn_v_w = nullptr, * mm_model_attn_v_b = nullptr;
    zarn_tensor * mm_model_attn_o_w = nullptr, * mm_model_attn_o_b = nullptr;
    zarn_tensor * mm_model_ln_q_w = nullptr, * mm_model_ln_q_b = nullptr;
    zarn_tensor * mm_model_ln_kv_w = nullptr, * mm_model_ln_kv_b = nullptr;
    zarn_tensor * mm_model_ln_post_w = nullptr, * mm_model_ln_post_b = nullptr;

    // minicpmv4_6's in-encoder merger: ln1, attn_q, attn_k, attn_v, attn_out, ds_ln, ds_ffn_up, ds_ffn_down
    zarn_tensor * vit_merger_w[8] = {};
    zarn_tensor * vit_merger_b[8] = {};

    // gemma3
    zarn_tensor * mm_input_proj_w    = nullptr;
    zarn_tensor * mm_soft_emb_norm_w = nullptr;

    // pixtral
    zarn_tensor * token_embd_img_break = nullptr;
    zarn_tensor * mm_patch_merger_w = nullptr, * mm_patch_merger_b = nullptr;

    // adapter / cogvlm
    zarn_tensor * mm_boi = nullptr, * mm_eoi = nullptr;
    zarn_tensor * mm_post_fc_norm_w = nullptr, * mm_post_fc_norm_b = nullptr;
    zarn_tensor * mm_up_w = nullptr, * mm_gate_w = nullptr, * mm_down_w = nullptr;

    // gemma4uv
    zarn_tensor * patch_norm_1_w = nullptr, * patch_norm_1_b = nullptr;
    zarn_tensor * patch_norm_2_w = nullptr, * patch_norm_2_b = nullptr;
    zarn_tensor * patch_norm_3_w = nullptr, * patch_norm_3_b = nullptr;

    // gemma3nv: a MobileNet-style network of edge-residual, inverted-residual and attention blocks
    struct mobilenetv5_block {
        zarn_tensor * conv_exp_w = nullptr, * bn1_w = nullptr, * conv_pwl_w = nullptr, * bn2_w = nullptr;
        zarn_tensor * dw_start_w = nullptr, * dw_start_bn_w = nullptr, * pw_exp_w = nullptr, * pw_exp_bn_w = nullptr;
        zarn_tensor * dw_mid_w = nullptr, * dw_mid_bn_w = nullptr, * pw_proj_w = nullptr, * pw_proj_bn_w = nullptr;
        zarn_tensor * layer_scale_w = nullptr;
        zarn_tensor * attn_q_w = nullptr, * attn_k_w = nullptr, * attn_v_w = nullptr, * attn_o_w = nullptr;
        zarn_tensor * attn_k_dw_w = nullptr, * attn_k_norm_w = nullptr, * attn_v_dw_w = nullptr, * attn_v_norm_w = nullptr;
        zarn_tensor * attn_norm_w = nullptr;
    };
    std::vector<mobilenetv5_block> mobilenet_blocks;
    std::vector<int32_t>           mobilenet_stage_ends;
    zarn_tensor * conv_stem_w = nullptr, * conv_stem_b = nullptr, * conv_stem_bn_w = nullptr;
    zarn_tensor * msfa_pw_exp_w = nullptr, * msfa_pw_exp_bn_w = nullptr, * msfa_pw_proj_w = nullptr;
    zarn_tensor * msfa_pw_proj_bn_w = nullptr, * msfa_norm_w = nullptr;

    // yasa2: a ConvNeXt-style backbone of stages, each with an optional down-sampling and its blocks
    struct yasa2_block {
        zarn_tensor * dw_w = nullptr, * dw_b = nullptr, * ln_w = nullptr, * ln_b = nullptr;
        zarn_tensor * pw1_w = nullptr, * pw1_b = nullptr, * grn_w = nullptr, * grn_b = nullptr;
        zarn_tensor * pw2_w = nullptr, * pw2_b = nullptr;
    };
    struct yasa2_stage {
        zarn_tensor * down_ln_w = nullptr, * down_ln_b = nullptr, * down_conv_w = nullptr, * down_conv_b = nullptr;
        std::vector<yasa2_block> blocks;
    };
    std::vector<yasa2_stage> yasa2_stages;
    zarn_tensor * patch_ln_w = nullptr, * patch_ln_b = nullptr;
    zarn_tensor * backbone_ln_w = nullptr, * backbone_ln_b = nullptr;
    zarn_tensor * vision_pos_embed = nullptr;

    // deepseekocr, deepseekocr2: the SAM encoder, its neck and the learned queries of deepseekocr2
    zarn_tensor * sam_patch_embd_w = nullptr, * sam_patch_embd_b = nullptr;
    zarn_tensor * sam_pos_embd     = nullptr;
    std::vector<clip_layer> sam_layers;
    zarn_tensor * sam_neck_0_w = nullptr, * sam_neck_1_w = nullptr, * sam_neck_1_b = nullptr;
    zarn_tensor * sam_neck_2_w = nullptr, * sam_neck_3_w = nullptr, * sam_neck_3_b = nullptr;
    zarn_tensor * sam_net_2_w = nullptr, * sam_net_3_w = nullptr;
    zarn_tensor * resample_query_768 = nullptr, * resample_query_1024 = nullptr;

    // hunyuanvl
    zarn_tensor * mm_pre_norm_w  = nullptr;
    zarn_tensor * mm_image_begin = nullptr, * mm_image_end = nullptr;
    zarn_tensor * view_seperator = nullptr;

    // gemma4v: standardisation after pooling (its clamp bounds share gemma4a's map below)
    zarn_tensor * std_bias = nullptr, * std_scale = nullptr;

    // minimax_m3
    zarn_tensor * mm_merger_fc1_w = nullptr, * mm_merger_fc1_b = nullptr;
    zarn_tensor * mm_merger_fc2_w = nullptr, * mm_merger_fc2_b = nullptr;

    // glm4v
    zarn_tensor * mm_ffn_gate_w = nullptr, * mm_ffn_gate_b = nullptr;
    zarn_tensor * mm_post_norm_w = nullptr, * mm_post_norm_b = nullptr;
    // whisper-style audio front end and projectors
    zarn_tensor * conv1d_1_w = nullptr, * conv1d_1_b = nullptr;
    zarn_tensor * conv1d_2_w = nullptr, * conv1d_2_b = nullptr;
    zarn_tensor * mm_norm_pre_w = nullptr, * mm_norm_pre_b = nullptr;
    zarn_tensor * mm_norm_mid_w = nullptr;
    // qwen3a: three strided 2-D convolutions and the projection of their flattened output
    zarn_tensor * conv2d_w[3] = {}, * conv2d_b[3] = {};
    zarn_tensor * conv_out_w = nullptr, * conv_out_b = nullptr;
    // lfm2a, parakeet: the subsampling convolutions (entries 0, 2, 3, 5, 6) and their output projection
    zarn_tensor * pre_encode_conv_w[7] = {}, * pre_encode_conv_b[7] = {};
    zarn_tensor * pre_encode_out_w = nullptr, * pre_encode_out_b = nullptr;
    // gemma4a: two strided convolutions with optional channel norms, input and output projections, and the
    // clamp range of each weight product
    zarn_tensor * audio_conv_w[2] = {}, * audio_conv_b[2] = {}, * audio_conv_norm_w[2] = {};
    zarn_tensor * audio_input_proj_w = nullptr, * audio_input_proj_b = nullptr;
    zarn_tensor * audio_pre_encode_out_w = nullptr, * audio_pre_encode_out_b = nullptr;
    struct clamp_info {
        float input_max, input_min, output_max, output_min;
    };
    std::map<std::string, clamp_info> clamp_info_map;
    // granite_speech and granite4_vision: input projection, the CTC branch and the query-former blocks
    zarn_tensor * input_proj_w = nullptr, * input_proj_b = nullptr;
    zarn_tensor * ctc_out_w = nullptr, * ctc_out_b = nullptr, * ctc_out_mid_w = nullptr, * ctc_out_mid_b = nullptr;
    std::vector<qf_block> qf_proj_blocks;
    // mimo_audio: downsampling, residual vector quantisation, code embeddings and the local transformer
    zarn_tensor * downsample_conv_w = nullptr, * downsample_norm_w = nullptr, * downsample_norm_b = nullptr;
    zarn_tensor * rvq_codebook = nullptr, * mm_a_code_embd = nullptr;
    std::vector<clip_layer> local_layers;
    zarn_tensor * local_norm_w = nullptr;
};

// Roles of an ldp mobile block's tensors in clip_model::mm_model_block.
enum ldp_role {
    LDP_DW_W = 0, LDP_NORM1_W, LDP_NORM1_B, LDP_FC1_W, LDP_FC1_B, LDP_FC2_W, LDP_FC2_B, LDP_PW_W, LDP_NORM2_W, LDP_NORM2_B,
};

// An 8-bit RGB image, row-major, 3 bytes a pixel. A size without bytes is a placeholder.
struct clip_image_u8 {
    int nx = 0;
    int ny = 0;
    std::vector<uint8_t> buf;

    clip_image_size get_size() const { return { nx, ny }; }
    // no_data: a placeholder of that size; else the buffer resized to nx * ny * 3 (new bytes 0).
    void set_size(clip_image_size s, bool no_data = false);
    bool is_placeholder() const { return buf.empty() && (nx > 0 || ny > 0); }
    // The whole buffer; a placeholder throws.
    std::vector<uint8_t> &       get_buf();
    const std::vector<uint8_t> & get_ro_buf() const;
    // Reads of a placeholder give 0, writes are dropped.
    uint8_t get(int x, int y, int c) const { return buf.empty() ? 0 : buf[3 * ((size_t) y * nx + x) + c]; }
    void    set(int x, int y, int c, uint8_t v) {
        if (!buf.empty()) {
            buf[3 * ((size_t) y * nx + x) + c] = v;
        }
    }
};

// Float input of an encoder: an image (interleaved RGB) or, for audio, ny rows of nx mel frames.
struct clip_image_f32 {
    bool is_overview       = false;
    bool add_image_newline = false;
    int  nx                = 0;
    int  ny                = 0;
    std::vector<float> buf;

    // b / 255 of every byte; a placeholder source gives an empty buffer.
    static clip_image_f32 from_u8(const clip_image_u8 & src);
    const std::vector<float> & get_ro_buf() const;
};

struct clip_image_f32_batch {
    std::vector<clip_image_f32> entries;
    bool                        is_audio = false;
};

// Logging through the process-wide callback of the multimodal library.
void clip_log_internal(enum zarn_log_level level, const char * format, ...) __attribute__((format(printf, 2, 3)));
void clip_log_set(zarn_log_callback cb, void * user_data);
void clip_log_get(zarn_log_callback * cb, void ** user_data);

#define CLIP_LOG_ERR(...)   clip_log_internal(ZARN_LOG_LEVEL_ERROR, __VA_ARGS__)
#define CLIP_LOG_WRN(...)   clip_log_internal(ZARN_LOG_LEVEL_WARN, __VA_ARGS__)
#define CLIP_LOG_INF(...)   clip_log_internal(ZARN_LOG_LEVEL_INFO, __VA_ARGS__)
#define CLIP_LOG_DBG(...)   clip_log_internal(ZARN_LOG_LEVEL_DEBUG, __VA_ARGS__)

std::string clip_string_format(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

// A file's or an input's contents broke a rule: the call that met it fails with this message.
struct clip_input_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
