// The graph builder of each projector type, batch encoding with the family's named inputs, and the
// output sizes the multimodal core plans with.

#include "clip-graph.h"
#include "models/models.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

// Turns a batch of preprocessed images, or one audio clip, into embedding vectors by running the
// graph that belongs to the loaded projector type. Two tables keyed by that type drive the work:
// one picks the graph builder, the other the function that fills the graph's named index, position
// and mask inputs. Encoding must build the graph, allocate it, fill the inputs, compute and then
// read the last node, in that order. The size functions predict from the same hyperparameters and
// tensors how many tokens and how wide a vector come out, and encoding fails when the predicted
// token count differs from the graph's.
void clip_warmup(clip_ctx & ctx, const clip_image_f32_batch & batch);

namespace {

using builder_fn = std::unique_ptr<clip_graph> (*)(clip_ctx *, const clip_image_f32 &);

// Gives the constructors of all builder classes one plain function signature, so that their
// addresses fit builder_fn and can sit in a table. T must convert to clip_graph and be
// constructible from the context and one image.
template <typename T>
std::unique_ptr<clip_graph> make_builder(clip_ctx * ctx, const clip_image_f32 & img) {
    return std::make_unique<T>(ctx, img);
}

// The builder class of each projector type this build has a graph for.
const std::map<projector_type, builder_fn> & builder_table() {
    // Built on the first call and shared by later ones. Several projector types may map to one
    // class. A type listed here but not in inputs_table() is encoded with only "inp_raw" filled,
    // so a graph that declares further inputs needs an entry in both tables.
    static const std::map<projector_type, builder_fn> table = {
        { PROJECTOR_TYPE_MLP, make_builder<clip_graph_llava> },
        { PROJECTOR_TYPE_MLP_NORM, make_builder<clip_graph_llava> },
        { PROJECTOR_TYPE_LDP, make_builder<clip_graph_llava> },
        { PROJECTOR_TYPE_LDPV2, make_builder<clip_graph_llava> },
        { PROJECTOR_TYPE_ADAPTER, make_builder<clip_graph_llava> },
        { PROJECTOR_TYPE_GEMMA3, make_builder<clip_graph_siglip> },
        { PROJECTOR_TYPE_PHI4, make_builder<clip_graph_siglip> },
        { PROJECTOR_TYPE_IDEFICS3, make_builder<clip_graph_siglip> },
        { PROJECTOR_TYPE_LFM2, make_builder<clip_graph_siglip> },
        { PROJECTOR_TYPE_JANUS_PRO, make_builder<clip_graph_siglip> },
        { PROJECTOR_TYPE_RESAMPLER, make_builder<clip_graph_minicpmv> },
        { PROJECTOR_TYPE_MINICPMV4_6, make_builder<clip_graph_minicpmv4_6> },
        { PROJECTOR_TYPE_PIXTRAL, make_builder<clip_graph_pixtral> },
        { PROJECTOR_TYPE_LIGHTONOCR, make_builder<clip_graph_pixtral> },
        { PROJECTOR_TYPE_PADDLEOCR, make_builder<clip_graph_paddleocr> },
        { PROJECTOR_TYPE_VOMBA4, make_builder<clip_graph_vomba4> },
        { PROJECTOR_TYPE_QWEN2VL_MERGER, make_builder<clip_graph_qwen2vl> },
        { PROJECTOR_TYPE_QWEN25VL_MERGER, make_builder<clip_graph_qwen2vl> },
        { PROJECTOR_TYPE_QWEN3VL_MERGER, make_builder<clip_graph_qwen3vl> },
        { PROJECTOR_TYPE_INTERNVL, make_builder<clip_graph_internvl> },
        { PROJECTOR_TYPE_NEMOTRON_V2_VL, make_builder<clip_graph_nemotron_v2_vl> },
        { PROJECTOR_TYPE_COGVLM, make_builder<clip_graph_cogvlm> },
        { PROJECTOR_TYPE_KIMIVL, make_builder<clip_graph_kimivl> },
        { PROJECTOR_TYPE_KIMIK25, make_builder<clip_graph_kimik25> },
        { PROJECTOR_TYPE_DOTS_OCR, make_builder<clip_graph_dotsocr> },
        { PROJECTOR_TYPE_GLM4V, make_builder<clip_graph_glm4v> },
        { PROJECTOR_TYPE_STEP3VL, make_builder<clip_graph_step3vl> },
        { PROJECTOR_TYPE_MINIMAX_M3, make_builder<clip_graph_minimax_m3> },
        { PROJECTOR_TYPE_EXAONE4_5, make_builder<clip_graph_exaone4_5> },
        { PROJECTOR_TYPE_YOUTUVL, make_builder<clip_graph_youtuvl> },
        { PROJECTOR_TYPE_GEMMA4UV, make_builder<clip_graph_gemma4uv> },
        { PROJECTOR_TYPE_GEMMA4V, make_builder<clip_graph_gemma4v> },
        { PROJECTOR_TYPE_HUNYUANVL, make_builder<clip_graph_hunyuanvl> },
        { PROJECTOR_TYPE_MIMOVL, make_builder<clip_graph_mimovl> },
        { PROJECTOR_TYPE_YASA2, make_builder<clip_graph_yasa2> },
        { PROJECTOR_TYPE_DEEPSEEKOCR, make_builder<clip_graph_deepseekocr> },
        { PROJECTOR_TYPE_DEEPSEEKOCR2, make_builder<clip_graph_deepseekocr2> },
        { PROJECTOR_TYPE_GRANITE4_VISION, make_builder<clip_graph_granite4_vision> },
        { PROJECTOR_TYPE_GEMMA3NV, make_builder<clip_graph_mobilenetv5> },
        { PROJECTOR_TYPE_ULTRAVOX, make_builder<clip_graph_whisper_enc> },
        { PROJECTOR_TYPE_QWEN2A, make_builder<clip_graph_whisper_enc> },
        { PROJECTOR_TYPE_GLMA, make_builder<clip_graph_whisper_enc> },
        { PROJECTOR_TYPE_VOXTRAL, make_builder<clip_graph_whisper_enc> },
        { PROJECTOR_TYPE_MERALION, make_builder<clip_graph_whisper_enc> },
        { PROJECTOR_TYPE_MUSICFLAMINGO, make_builder<clip_graph_whisper_enc> },
        { PROJECTOR_TYPE_GEMMA4UA, make_builder<clip_graph_gemma4ua> },
        { PROJECTOR_TYPE_QWEN3A, make_builder<clip_graph_qwen3a> },
        { PROJECTOR_TYPE_LFM2A, make_builder<clip_graph_conformer> },
        { PROJECTOR_TYPE_PARAKEET, make_builder<clip_graph_parakeet> },
        { PROJECTOR_TYPE_GEMMA4A, make_builder<clip_graph_gemma4a> },
        { PROJECTOR_TYPE_GRANITE_SPEECH, make_builder<clip_graph_granite_speech> },
        { PROJECTOR_TYPE_MIMO_AUDIO, make_builder<clip_graph_mimo_audio> },
    };
    return table;
}

// n counts elements, not bytes. The number of bytes copied comes from the tensor, so type and
// count are checked first; otherwise the copy could read past the end of data.
void set_input(zarn_cgraph * gf, const char * name, const void * data, size_t n, zarn_type type) {
    zarn_tensor * cur = zarn_graph_get_tensor(gf, name);
    // A name the graph does not declare ends the process, so each inputs function must set exactly
    // the names that its graph creates under the same hyperparameters.
    if (cur == nullptr) {
        ZARN_ABORT("Failed to get tensor %s", name);
    }
    if (!(cur->flags & ZARN_TENSOR_FLAG_INPUT)) {
        ZARN_ABORT("Tensor %s is not an input tensor", name);
    }
    ZARN_ASSERT(cur->type == type);
    ZARN_ASSERT(zarn_nelements(cur) == (int64_t) n);
    zarn_backend_tensor_set(cur, data, 0, zarn_nbytes(cur));
}

void set_input_f32(zarn_cgraph * gf, const char * name, const std::vector<float> & v) {
    set_input(gf, name, v.data(), v.size(), ZARN_TYPE_F32);
}

void set_input_i32(zarn_cgraph * gf, const char * name, const std::vector<int32_t> & v) {
    set_input(gf, name, v.data(), v.size(), ZARN_TYPE_I32);
}

// Returns n consecutive values: iota(3, 1) gives 1, 2, 3. n must not be negative, because it is
// converted to size_t for the allocation.
std::vector<int32_t> iota(int n, int start = 0) {
    std::vector<int32_t> v((size_t) n);
    for (int i = 0; i < n; i++) {
        v[i] = start + i;
    }
    return v;
}

// The named inputs each family's graph declares, beside the raw image.
using inputs_fn = void (*)(const clip_ctx &, zarn_cgraph *, int pos_w, int pos_h);

// With a class embedding the sequence has one token more than the patches, and that token holds
// index 0. A 24 x 24 grid then gets positions 0 to 576, and "patches" lists 1 to 576 so that the
// class token is left out; without the embedding, "patches" starts at 0.
void inputs_llava(const clip_ctx & ctx, zarn_cgraph * gf, int pos_w, int pos_h) {
    const int  np  = pos_w * pos_h;
    const bool cls = ctx.model.class_embedding != nullptr;
    set_input_i32(gf, "positions", iota(np + (cls ? 1 : 0)));
    // The "patches" input is set only for models with the llava projector, in step with the graph.
    if (ctx.model.hparams.has_llava_proj) {
        set_input_i32(gf, "patches", iota(np, cls ? 1 : 0));
    }
}

// Same positions as inputs_llava, with one more for a class embedding, but no "patches" selection.
void inputs_adapter(const clip_ctx & ctx, zarn_cgraph * gf, int pos_w, int pos_h) {
    set_input_i32(gf, "positions", iota(pos_w * pos_h + (ctx.model.class_embedding != nullptr ? 1 : 0)));
}

void inputs_resampler(const clip_ctx & ctx, zarn_cgraph * gf, int pos_w, int pos_h) {
    const int            np = pos_w * pos_h;
    std::vector<int32_t> positions((size_t) np);
    for (int i = 0; i < pos_h; i++) {
        for (int j = 0; j < pos_w; j++) {
            // Spreads the grid over a table of 70 x 70 positions, whatever the image size. With
            // pos_h = 35 and pos_w = 28, patch (10, 7) goes to row 20 and column floor(17.5) = 17,
            // which is entry 20 * 70 + 17 = 1417.
            const int bh = (int) std::floor((double) i * 70 / pos_h);
            const int bw = (int) std::floor((double) j * 70 / pos_w);
            positions[(size_t) i * pos_w + j] = bh * 70 + bw;
        }
    }
    set_input_i32(gf, "positions", positions);
    const int          num_positions = np + (ctx.model.class_embedding != nullptr ? 1 : 0);
    std::vector<float> ph((size_t) num_positions), pw((size_t) num_positions);
    for (int k = 0; k < num_positions; k++) {
        // Integer division and remainder give the raster row and column. They are stored as floats
        // because these two inputs are F32 here, while inputs_pos_hw sends inputs of the same
        // names as integers.
        ph[k] = (float) (k / pos_w);
        pw[k] = (float) (k % pos_w);
    }
    set_input_f32(gf, "pos_h", ph);
    set_input_f32(gf, "pos_w", pw);
    // A quarter of the output width: the frequency count follows the projector's embedding size,
    // not the encoder's.
    const int          n4 = clip_n_mmproj_embd(&ctx) / 4;
    std::vector<float> omega((size_t) n4);
    for (int k = 0; k < n4; k++) {
        // Frequencies fall geometrically from 1 towards 1/10000. With n4 = 256, k = 128 gives
        // 10000^-0.5 = 0.01.
        omega[k] = 1.0f / std::pow(10000.0f, (float) k / (float) n4);
    }
    set_input_f32(gf, "omega", omega);
}

// Raster row and column as integers: with pos_w = 4, k = 6 gives row 1, column 2. A class
// embedding adds one entry at the end, which the same formula places at row pos_h, column 0.
void inputs_pos_hw(const clip_ctx & ctx, zarn_cgraph * gf, int pos_w, int pos_h) {
    const int            n = pos_w * pos_h + (ctx.model.class_embedding != nullptr ? 1 : 0);
    std::vector<int32_t> ph((size_t) n), pw((size_t) n);
    for (int k = 0; k < n; k++) {
        ph[k] = k / pos_w;
        pw[k] = k % pos_w;
    }
    set_input_i32(gf, "pos_h", ph);
    set_input_i32(gf, "pos_w", pw);
}

void inputs_vomba4(const clip_ctx &, zarn_cgraph * gf, int pos_w, int pos_h) {
    const int            np = pos_w * pos_h;
    // One entry more than there are patches. The loop fills the first np entries, so the last one
    // keeps 0 in both lists.
    std::vector<int32_t> ph((size_t) np + 1, 0), pw((size_t) np + 1, 0);
    for (int k = 0; k < np; k++) {
        // Patch coordinates start at 1, which keeps 0 for the extra entry alone. With pos_w = 3, k
        // = 4 gives row 2, column 2.
        ph[k] = k / pos_w + 1;
        pw[k] = k % pos_w + 1;
    }
    set_input_i32(gf, "pos_h", ph);
    set_input_i32(gf, "pos_w", pw);
}

void inputs_paddleocr(const clip_ctx & ctx, zarn_cgraph * gf, int pos_w, int pos_h) {
    const int            np = pos_w * pos_h;
    const int            m  = ctx.model.hparams.n_merge;
    // Four sections of np values each: row, column, then row and column again.
    std::vector<int32_t> pos((size_t) 4 * np, 0);
    int                  i  = 0;
    // The dy loop lies outside the x loop, so for m = 2 and even sides the patches come out in
    // plain raster order, a whole row at a time; inputs_mrope_blocks keeps each block together
    // instead. m must be positive or y and x would not advance.
    for (int y = 0; y < pos_h; y += m) {
        for (int dy = 0; dy < 2; dy++) {
            for (int x = 0; x < pos_w; x += m) {
                for (int dx = 0; dx < 2; dx++) {
                    // With odd sides the 2 x 2 steps visit more cells than there are patches: a 3
                    // x 3 grid has 9 patches but 16 visits. The break leaves only the dx loop, yet
                    // i stays at np, so the later passes write nothing either.
                    if (i >= np) {
                        break;
                    }
                    pos[i]          = y + dy;
                    pos[np + i]     = x + dx;
                    pos[2 * np + i] = y + dy;
                    pos[3 * np + i] = x + dx;
                    i++;
                }
            }
        }
    }
    set_input_i32(gf, "positions", pos);
}

// D(a, b) of a rows x cols grid: the patch (a + 2r, b + 2c) of every 2 x 2 block, blocks in raster order
std::vector<int32_t> block_pick(int rows, int cols, int a, int b) {
    std::vector<int32_t> v;
    // Halving rounds down, so an odd last row or column belongs to no block and is not listed.
    for (int r = 0; r < rows / 2; r++) {
        for (int c = 0; c < cols / 2; c++) {
            // For a 4 x 4 grid with a = 1 and b = 0 the result is 4, 6, 12, 14: the lower left
            // patch of each of the four blocks.
            v.push_back((a + 2 * r) * cols + b + 2 * c);
        }
    }
    return v;
}

// Prepares up to two rounds of 2 x 2 merging. The final round is present in both cases; the
// earlier one, whose inputs start with "vit_merger_", is added when n_merge is not 2.
void inputs_minicpmv4_6(const clip_ctx & ctx, zarn_cgraph * gf, int pos_w, int pos_h) {
    const int            np = pos_w * pos_h;
    std::vector<int32_t> positions((size_t) np);
    for (int i = 0; i < pos_h; i++) {
        for (int j = 0; j < pos_w; j++) {
            // The same 70 x 70 bucketing as in inputs_resampler.
            positions[(size_t) i * pos_w + j] =
                (int) std::floor((double) i * 70 / pos_h) * 70 + (int) std::floor((double) j * 70 / pos_w);
        }
    }
    set_input_i32(gf, "positions", positions);
    // The size of the grid that the final merge works on; it shrinks below if the earlier merge
    // runs.
    int rows = pos_h, cols = pos_w;
    if (ctx.model.hparams.n_merge != 2) {
        std::vector<int32_t> idx, inv((size_t) np);
        for (int r = 0; r < rows / 2; r++) {
            for (int c = 0; c < cols / 2; c++) {
                for (int k = 0; k < 4; k++) {
                    // k / 2 is the row and k % 2 the column inside the block, so each block's four
                    // patches become neighbours in the new order.
                    idx.push_back((2 * r + k / 2) * cols + 2 * c + k % 2);
                }
            }
        }
        // Brings the list to one entry per patch, the length the inverse needs. With even sides it
        // has that length already.
        idx.resize((size_t) np, 0);
        for (int k = 0; k < np; k++) {
            // The inverse puts patches back in raster order. With cols = 4, slot 2 holds patch 4
            // (row 1, column 0), so inv[4] = 2.
            inv[(size_t) idx[k]] = k;
        }
        set_input_i32(gf, "vit_merger_window_idx", idx);
        set_input_i32(gf, "vit_merger_inv_window_idx", inv);
        std::vector<float> mask((size_t) np * np, -FLT_MAX);
        for (int q = 0; q < np; q++) {
            for (int k = 0; k < np; k++) {
                // In window order a block takes four consecutive slots, so equal quotients mean
                // the same block. Those pairs get 0 and all others the lowest float, which
                // confines attention to the block. The mask has np * np entries, so its size grows
                // with the square of the patch count.
                if (q / 4 == k / 4) {
                    mask[(size_t) q * np + k] = 0.0f;
                }
            }
        }
        set_input_f32(gf, "vit_merger_window_mask", mask);
        for (int k = 0; k < 4; k++) {
            // List k collects one corner of every block, in the order upper left, upper right,
            // lower left, lower right.
            set_input_i32(gf, ("vit_merger_ds_idx_" + std::to_string(k)).c_str(), block_pick(rows, cols, k / 2, k % 2));
        }
        // The final merge must index the grid left by the first one: an 8 x 8 patch grid becomes 4
        // x 4, and each "merger_ds_idx_" list then has 4 entries.
        rows /= 2;
        cols /= 2;
    }
    for (int k = 0; k < 4; k++) {
        set_input_i32(gf, ("merger_ds_idx_" + std::to_string(k)).c_str(), block_pick(rows, cols, k / 2, k % 2));
    }
}

// (row, column) of every patch, four per 2 x 2 block in block-raster order, in four sections
void inputs_mrope_blocks(const clip_ctx & ctx, zarn_cgraph * gf, int pos_w, int pos_h) {
    const int            np = pos_w * pos_h;
    const int            m  = ctx.model.hparams.n_merge;
    std::vector<int32_t> pos((size_t) 4 * np, 0);
    int                  i = 0;
    for (int y = 0; y < pos_h; y += m) {
        for (int x = 0; x < pos_w; x += m) {
            // Four patches are written per step whatever m is, and i < np stops the writing once
            // every slot is used.
            for (int k = 0; k < 4 && i < np; k++, i++) {
                // With pos_w = 4 and m = 2, slots 4 to 7 belong to the second block and hold
                // (0,2), (0,3), (1,2), (1,3).
                pos[i]          = y + k / 2;
                pos[np + i]     = x + k % 2;
                pos[2 * np + i] = y + k / 2;
                pos[3 * np + i] = x + k % 2;
            }
        }
    }
    set_input_i32(gf, "positions", pos);
}

// 2 x 2 blocks gathered into square windows of blocks; positions follow the window order
void inputs_windowed(const clip_ctx & ctx, zarn_cgraph * gf, int pos_w, int pos_h, bool windowed) {
    const clip_hparams & h  = ctx.model.hparams;
    const int            np = pos_w * pos_h;
    // The unit of reordering is a block of four patches; uh and uw count blocks. Both patch sides
    // have to be even, so that these counts cover the whole grid that the position loop walks.
    const int            uh = pos_h / 2, uw = pos_w / 2;
    // idx leads from a block's raster number to its slot in window order, and inv leads from the
    // slot back to the block.
    std::vector<int32_t> idx((size_t) uh * uw), inv((size_t) uh * uw);
    for (int k = 0; k < uh * uw; k++) {
        // Without windows both maps stay the identity, and the positions below come out in
        // block-raster order.
        idx[k] = inv[k] = k;
    }
    if (windowed) {
        // Converts the window from pixels to blocks, using 112 pixels when no size is configured.
        // With a patch size of 14 that is 112 / 14 = 8 patches, or 4 blocks a side.
        const int w = ((h.attn_window_size > 0 ? h.attn_window_size : 112) / h.patch_size) / 2;
        // A width of 0 would keep the window loops from advancing. The exception is caught in
        // clip_image_batch_encode, which then returns false.
        if (w < 1) {
            throw clip_input_error("window units > 0");
        }
        std::vector<float> mask((size_t) np * np, std::numeric_limits<float>::lowest());
        int                dst = 0;
        for (int r0 = 0; r0 < uh; r0 += w) {
            for (int c0 = 0; c0 < uw; c0 += w) {
                const int first = dst;
                // The min() cuts windows at the right and bottom borders, so these may hold fewer
                // than w * w blocks; dst still counts without gaps.
                for (int r = r0; r < std::min(r0 + w, uh); r++) {
                    for (int c = c0; c < std::min(c0 + w, uw); c++) {
                        const int src = r * uw + c;
                        idx[src]      = dst;
                        inv[dst]      = src;
                        dst++;
                    }
                }
                // The blocks of this window took slots first to dst - 1, which are patches 4 *
                // first to 4 * dst - 1. Opening only that square lets patches attend within their
                // own window.
                for (int q = 4 * first; q < 4 * dst; q++) {
                    for (int k = 4 * first; k < 4 * dst; k++) {
                        mask[(size_t) q * np + k] = 0.0f;
                    }
                }
            }
        }
        // Set only in the windowed case, since set_input aborts on a name the graph does not have.
        set_input_i32(gf, "window_idx", idx);
        set_input_i32(gf, "inv_window_idx", inv);
        set_input_f32(gf, "window_mask", mask);
    }
    std::vector<int32_t> pos((size_t) 4 * np, 0);
    int                  a = 0;
    for (int y = 0; y < pos_h; y += 2) {
        for (int x = 0; x < pos_w; x += 2, a += 4) {
            for (int k = 0; k < 4; k++) {
                // a is a multiple of 4, so a / 4 is the block's raster number and k its patch.
                // With uw = 4 and w = 2, block 4 (second row, first column) has slot 2, so its
                // patches land at 8 to 11.
                const int at = (a + k) % 4 + 4 * idx[(size_t) ((a + k) / 4)];
                if (at >= np) {
                    continue;
                }
                pos[at]          = y + k / 2;
                pos[np + at]     = x + k % 2;
                pos[2 * np + at] = y + k / 2;
                pos[3 * np + at] = x + k % 2;
            }
        }
    }
    set_input_i32(gf, "positions", pos);
}

// A positive n_wa_pattern turns windowing on; otherwise only "positions" is set.
void inputs_qwen25vl(const clip_ctx & ctx, zarn_cgraph * gf, int pos_w, int pos_h) {
    inputs_windowed(ctx, gf, pos_w, pos_h, ctx.model.hparams.n_wa_pattern > 0);
}

// (row, column) of every patch in raster order, in four sections
void inputs_raster_sections(const clip_ctx &, zarn_cgraph * gf, int pos_w, int pos_h) {
    const int            np = pos_w * pos_h;
    std::vector<int32_t> pos((size_t) 4 * np);
    for (int k = 0; k < np; k++) {
        // Row goes to sections 0 and 2, column to sections 1 and 3. With pos_w = 4, patch 5 has
        // row 1 and column 1.
        pos[k] = pos[2 * np + k] = k / pos_w;
        pos[np + k] = pos[3 * np + k] = k % pos_w;
    }
    set_input_i32(gf, "positions", pos);
}

// row and column of each patch, m x m blocks in block-raster order, rows then columns inside
void inputs_minimax(const clip_ctx & ctx, zarn_cgraph * gf, int pos_w, int pos_h) {
    const int            m = ctx.model.hparams.n_merge;
    std::vector<int32_t> ph, pw;
    // Only whole blocks are listed. With m = 2 and pos_w = 5 the last column is left out, so the
    // lists can be shorter than pos_w * pos_h. m must be at least 1 for the loops to advance.
    for (int by = 0; by + m <= pos_h; by += m) {
        for (int bx = 0; bx + m <= pos_w; bx += m) {
            for (int dy = 0; dy < m; dy++) {
                for (int dx = 0; dx < m; dx++) {
                    ph.push_back(by + dy);
                    pw.push_back(bx + dx);
                }
            }
        }
    }
    set_input_i32(gf, "minimax_pos_h", ph);
    set_input_i32(gf, "minimax_pos_w", pw);
}

// Same layout as inputs_qwen25vl, but windowing depends on whether any layer indexes are listed
// for it.
void inputs_youtuvl(const clip_ctx & ctx, zarn_cgraph * gf, int pos_w, int pos_h) {
    inputs_windowed(ctx, gf, pos_w, pos_h, !ctx.model.hparams.wa_layer_indexes.empty());
}

// x is the column and y the row: with pos_w = 3, patch 7 gets x = 1, y = 2.
void inputs_pos_xy(const clip_ctx &, zarn_cgraph * gf, int pos_w, int pos_h) {
    const int            np = pos_w * pos_h;
    std::vector<int32_t> px((size_t) np), py((size_t) np);
    for (int k = 0; k < np; k++) {
        px[k] = k % pos_w;
        py[k] = k / pos_w;
    }
    set_input_i32(gf, "pos_x", px);
    set_input_i32(gf, "pos_y", py);
}

// Patches of m x m blocks in block-raster order (rows inside a block); the blocks also listed column by
// column; a band mask of the window width over the token order.
void inputs_mimovl(const clip_ctx & ctx, zarn_cgraph * gf, int pos_w, int pos_h) {
    const clip_hparams & h  = ctx.model.hparams;
    const int            m  = h.n_merge;
    const int            np = pos_w * pos_h;
    const int            bw = pos_w / m, bh = pos_h / m;
    // Holds m * m consecutive entries for each block, which lets the column-wise pass below copy
    // whole blocks by their raster number.
    std::vector<int32_t> row, col;
    for (int by = 0; by < bh; by++) {
        for (int bx = 0; bx < bw; bx++) {
            for (int dy = 0; dy < m; dy++) {
                for (int dx = 0; dx < m; dx++) {
                    row.push_back(by * m + dy);
                    col.push_back(bx * m + dx);
                }
            }
        }
    }
    std::vector<float>   idx_col((size_t) bw * bh);
    std::vector<int32_t> row_c, col_c;
    for (int bc = 0; bc < bw; bc++) {
        for (int br = 0; br < bh; br++) {
            const int src = bc + bw * br;
            // Slot br + bh * bc runs down the block columns. With bw = 3 and bh = 2, slot 2 (top
            // of the second column) takes raster block 1. The index is kept as a float because the
            // input is F32.
            idx_col[(size_t) (br + bh * bc)] = (float) src;
            for (int k = 0; k < m * m; k++) {
                // Only the order of the blocks changes; the patches inside a block keep theirs.
                row_c.push_back(row[(size_t) (src * m * m + k)]);
                col_c.push_back(col[(size_t) (src * m * m + k)]);
            }
        }
    }
    // Fills two of the four sections, row then column, and leaves the other two at 0. Slots beyond
    // the last whole block also stay 0.
    auto sections = [np](const std::vector<int32_t> & r, const std::vector<int32_t> & c) {
        std::vector<int32_t> p((size_t) 4 * np, 0);
        for (int k = 0; k < np && k < (int) r.size(); k++) {
            p[(size_t) k]      = r[(size_t) k];
            p[(size_t) np + k] = c[(size_t) k];
        }
        return p;
    };
    set_input_i32(gf, "mimovl_positions_row", sections(row, col));
    set_input_i32(gf, "mimovl_positions_col", sections(row_c, col_c));
    set_input_f32(gf, "mimovl_idx_col", idx_col);
    const int w = h.attn_window_size;
    if (w <= 0) {
        throw clip_input_error("window > 0");
    }
    std::vector<float> mask((size_t) np * np, std::numeric_limits<float>::lowest());
    for (int q = 0; q < np; q++) {
        // A token sees neighbours at most w places away in token order, cut off at the ends. With
        // w = 2, token 0 sees 0 to 2 and token 5 sees 3 to 7 if there are that many.
        for (int k = std::max(0, q - w); k <= std::min(np - 1, q + w); k++) {
            mask[(size_t) q * np + k] = 0.0f;
        }
    }
    set_input_f32(gf, "mimovl_window_mask", mask);
}

// The stored square position table resampled bilinearly to the patch grid, raster order.
void inputs_hunyuanvl(const clip_ctx & ctx, zarn_cgraph * gf, int pos_w, int pos_h) {
    zarn_tensor * t = ctx.model.position_embeddings;
    if (t == nullptr) {
        throw clip_input_error("model.position_embeddings != nullptr");
    }
    const int64_t E = t->ne[0], n_pos = t->ne[1];
    const int64_t G = (int64_t) std::llround(std::sqrt((double) n_pos));
    // The table must be a square grid of floats: 1024 rows give G = 32, while 1000 rows are
    // refused. The type matters because the bytes are read straight into a float vector below.
    if (G * G != n_pos || t->type != ZARN_TYPE_F32) {
        throw clip_input_error("(int64_t)n_grid * n_grid == n_pos");
    }
    std::vector<float> tab((size_t) (E * n_pos));
    // Copies the table out of the backend into host memory, since the interpolation runs here and
    // not in the graph.
    zarn_backend_tensor_get(t, tab.data(), 0, tab.size() * sizeof(float));
    std::vector<float> out((size_t) E * pos_w * pos_h);
    auto axis = [G](int i, int n, int & a0, int & a1, float & wt) {
        // Maps the centre of target cell i to a table coordinate. With G = 32 and n = 16, cell 0
        // gives 0.5 / (16.1 / 32) - 0.5, about 0.494, so it blends entries 0 and 1 nearly evenly.
        const float s  = ((float) i + 0.5f) / (((float) n + 0.1f) / (float) G) - 0.5f;
        const int   fl = (int) std::floor(s);
        // Cells near the border can map outside the table. With G = 32 and n = 64, cell 0 gives
        // about -0.25; both neighbours clamp to 0 and so does the weight, which repeats the edge
        // entry.
        a0 = std::clamp(fl, 0, (int) G - 1);
        a1 = std::clamp(fl + 1, 0, (int) G - 1);
        wt = std::clamp(s - (float) a0, 0.0f, 1.0f);
    };
    for (int i = 0; i < pos_h; i++) {
        int   y0, y1;
        float wy;
        axis(i, pos_h, y0, y1, wy);
        for (int j = 0; j < pos_w; j++) {
            int   x0, x1;
            float wx;
            axis(j, pos_w, x0, x1, wx);
            float *       o  = out.data() + ((size_t) i * pos_w + j) * E;
            const float * a  = tab.data() + ((size_t) y0 * G + x0) * E;
            const float * b  = tab.data() + ((size_t) y0 * G + x1) * E;
            const float * c  = tab.data() + ((size_t) y1 * G + x0) * E;
            const float * d  = tab.data() + ((size_t) y1 * G + x1) * E;
            for (int64_t e = 0; e < E; e++) {
                // The four weights add up to 1, so equal corner vectors are passed through
                // unchanged, apart from rounding.
                o[e] = (1 - wy) * (1 - wx) * a[e] + (1 - wy) * wx * b[e] + wy * (1 - wx) * c[e] + wy * wx * d[e];
            }
        }
    }
    set_input_f32(gf, "hunyuanvl_pos_embd", out);
}

// Relative-position rows q - k + size - 1 of the windows and of the tile grid; deepseekocr2 adds the
// positions of its image and query tokens and the mask that lets the queries see the image and the
// queries up to themselves.
void inputs_deepseekocr(const clip_ctx & ctx, zarn_cgraph * gf, int pos_w, int pos_h) {
    // Accepts a square grid or a column of whole square tiles, such as 40 x 80; all other shapes
    // are refused.
    if (!(pos_w == pos_h || (pos_h >= pos_w && pos_h % pos_w == 0))) {
        throw clip_input_error("(pos_w == pos_h) || (pos_h >= pos_w && pos_h % pos_w == 0)");
    }
    auto rel = [](int size) {
        std::vector<int32_t> v((size_t) size * size);
        for (int q = 0; q < size; q++) {
            for (int k = 0; k < size; k++) {
                // The added size - 1 shifts the differences to 0 up to 2 * size - 2. For size =
                // 14, q = 0 with k = 13 gives 0, and q = 13 with k = 0 gives 26.
                v[(size_t) q * size + k] = q - k + size - 1;
            }
        }
        return v;
    };
    set_input_i32(gf, "rel_pos_indices_local", rel(ctx.model.hparams.attn_window_size));
    // The side of one tile is enough, because stacked tiles are each pos_w square.
    set_input_i32(gf, "rel_pos_indices_global", rel(pos_w));
    if (ctx.model.proj_type == PROJECTOR_TYPE_DEEPSEEKOCR2) {
        // There is one image token per 16 patches and an equal number of queries after them. A 16
        // x 16 grid gives q = 16 and d = 32.
        const int          q = pos_w * pos_h / 16, d = 2 * q;
        std::vector<float> mask((size_t) d * d, -1e9f);
        for (int r = 0; r < d; r++) {
            for (int c = 0; c < d; c++) {
                // Rows are the tokens that look, columns the ones looked at. With q = 16, image
                // row 3 sees columns 0 to 15, and query row 20 sees 0 to 20.
                if (c < q || (r >= q && c <= r)) {
                    mask[(size_t) r * d + c] = 0.0f;
                }
            }
        }
        set_input_f32(gf, "qwen2_attn_mask", mask);
        set_input_i32(gf, "positions", iota(d));
    }
}

// Per query-former block: the patches in window order, the queries in window order and back, and the
// patch each spatial query takes from its 2 x 2 block.
void inputs_granite4_vision(const clip_ctx & ctx, zarn_cgraph * gf, int pos_w, int) {
    const clip_hparams & h = ctx.model.hparams;
    const int            n = pos_w, W = h.proj_window_side, Q = h.proj_query_side;
    if (W < 1 || Q < 1) {
        throw clip_input_error("window_side > 0 && query_side > 0");
    }
    // nw windows per side, and S is the side of the grid formed by all queries. With n = 24, W = 8
    // and Q = 4 there are 3 windows a side and S = 12.
    const int nw = n / W, S = nw * Q;
    auto window_order = [](int side, int windows, int wside) {
        std::vector<int32_t> v((size_t) side * side, 0);
        int                  k = 0;
        for (int wy = 0; wy < windows; wy++) {
            for (int wx = 0; wx < windows; wx++) {
                for (int y = 0; y < wside; y++) {
                    for (int x = 0; x < wside; x++) {
                        // Slot k in window order holds this raster index. With side 4 and windows
                        // of 2, slot 4 starts the second window and holds patch 2.
                        v[(size_t) k++] = (wy * wside + y) * side + wx * wside + x;
                    }
                }
            }
        }
        return v;
    };
    const std::vector<int32_t> win = window_order(n, nw, W), qwin = window_order(S, nw, Q);
    std::vector<int32_t>       unwin(qwin.size());
    for (size_t t = 0; t < qwin.size(); t++) {
        // Turns the query order round, so that window results can be put back in raster order.
        // Every slot gets written, because S is an exact multiple of Q.
        unwin[(size_t) qwin[t]] = (int32_t) t;
    }
    // Each feature layer has its own set of input names. The window lists are the same for all of
    // them; only the spatial choice differs.
    for (size_t k = 0; k < h.feature_layers.size(); k++) {
        const std::string p = "g4v_blk" + std::to_string(k) + "_";
        set_input_i32(gf, (p + "win_idx").c_str(), win);
        set_input_i32(gf, (p + "qwin_idx").c_str(), qwin);
        set_input_i32(gf, (p + "unwin_idx").c_str(), unwin);
        const int o = h.proj_spatial_offsets[k];
        // A negative offset marks a block without spatial sampling, and no "spatial_idx" is set
        // for it.
        if (o >= 0) {
            std::vector<int32_t> sp;
            for (int r = 0; r < n / 2; r++) {
                for (int c = 0; c < n / 2; c++) {
                    // Bit 0 of the offset picks the column and bit 1 the row inside each 2 x 2
                    // block. With n = 4 and o = 2, the block at r = 0, c = 1 gives (0 + 1) * 4 + 2
                    // = 6.
                    sp.push_back((o & 1) + (2 * r + ((o >> 1) & 1)) * n + 2 * c);
                }
            }
            set_input_i32(gf, (p + "spatial_idx").c_str(), sp);
        }
    }
}

// Stands in for types that inputs_table() does not list: their graphs get "inp_raw" alone.
void inputs_none(const clip_ctx &, zarn_cgraph *, int, int) {}

// The audio families get the frame count as pos_w (their patch size is 1).

// 512-wide interleaved (sin, cos) rows for the relative positions n - 1 down to -(n - 1)
void inputs_lfm2a(const clip_ctx & ctx, zarn_cgraph * gf, int nx, int ny) {
    clip_image_f32 img;
    img.nx = nx, img.ny = ny;
    const int          n = clip_n_output_tokens(&ctx, img);
    std::vector<float> pe((size_t) (2 * n - 1) * 512);
    for (int r = 0; r < 2 * n - 1; r++) {
        // Rows run from the largest positive offset to the largest negative one. For n = 3 they
        // are 2, 1, 0, -1, -2, which is 2 * n - 1 = 5 rows.
        const int p = n - 1 - r;
        for (int k = 0; k < 256; k++) {
            const double inv = std::exp(-0.017988946039015984 * 2.0 * k);
            const float  a   = (float) (p * inv);
            pe[(size_t) r * 512 + 2 * k]     = std::sin(a);
            pe[(size_t) r * 512 + 2 * k + 1] = std::cos(a);
        }
    }
    set_input_f32(gf, "pos_emb", pe);
}

void inputs_parakeet(const clip_ctx & ctx, zarn_cgraph * gf, int nx, int) {
    const clip_hparams & h = ctx.model.hparams;
    // Frames left after subsampling, rounded up: 100 frames with a factor of 8 give 13. Keys from
    // v onwards are padding.
    const int            v = (nx + h.subsampling_factor - 1) / h.subsampling_factor;
    zarn_tensor *        m = zarn_graph_get_tensor(gf, "attn_mask");
    ZARN_ASSERT(m != nullptr);
    // The shape is taken from the tensor itself, since the graph decides between a full and a
    // banded mask.
    const int64_t      c = m->ne[0], r = m->ne[1];
    std::vector<float> mask((size_t) (c * r));
    for (int64_t row = 0; row < r; row++) {
        for (int64_t col = 0; col < c; col++) {
            // In a square mask the column is the key. Otherwise columns are offsets around the
            // row's own frame: with c = 5, row 10 covers keys 8 to 12. Keys before the start or in
            // the padding are blocked.
            const int64_t key = c == r ? col : row - c / 2 + col;
            mask[(size_t) (row * c + col)] = key >= 0 && key < v ? 0.0f : -1e30f;
        }
    }
    set_input_f32(gf, "attn_mask", mask);
    zarn_tensor * lm = zarn_graph_get_tensor(gf, "local_mask");
    // Only some graphs declare this tensor, so its absence is normal; it also selects the offset
    // formula at the end.
    if (lm != nullptr) {
        const int64_t      lc = lm->ne[0], lr = lm->ne[1];
        std::vector<float> band((size_t) (lc * lr), 0.0f);
        for (int64_t row = 0; row < lr; row++) {
            for (int64_t col = 0; col < lc; col++) {
                // Marks a diagonal band of lc - lr + 1 ones per row. With lr = 4 and lc = 6, row 1
                // has ones in columns 1 to 3.
                band[(size_t) (row * lc + col)] = col - row >= 0 && col - row <= lc - lr ? 1.0f : 0.0f;
            }
        }
        set_input_f32(gf, "local_mask", band);
    }
    const int          E = h.n_embd;
    std::vector<float> freqs((size_t) E / 2);
    for (int k = 0; k < E / 2; k++) {
        freqs[(size_t) k] = std::exp(-9.2103405f * 2.0f * (float) k / (float) E);
    }
    set_input_f32(gf, "pos_freqs", freqs);
    zarn_tensor * rp = zarn_graph_get_tensor(gf, "rel_positions");
    ZARN_ASSERT(rp != nullptr);
    const int64_t      R = zarn_nelements(rp);
    std::vector<float> rel((size_t) R);
    for (int64_t k = 0; k < R; k++) {
        // For an odd R both forms agree: R = 5 gives 2 down to -2. For an even R they start one
        // apart: R = 6 starts at 3 with the local mask and at 2 without it.
        rel[(size_t) k] = (float) (lm != nullptr ? R / 2 - k : (R + 1) / 2 - 1 - k);
    }
    set_input_f32(gf, "rel_positions", rel);
}

// blocks of 12 queries over 24 keys (12 of left context), and the 13 relative offsets 12 .. 0
void inputs_gemma4a(const clip_ctx & ctx, zarn_cgraph * gf, int nx, int) {
    // The frame count uses the same formula as clip_n_output_tokens, and the block count rounds
    // up. 100 input frames give n = 25 and 3 blocks, the last one mostly padding.
    const int          n = (nx - 1) / 4 + 1, chunks = (n - 1 + 12) / 12;
    std::vector<float> mask((size_t) chunks * 12 * 24, -1e9f);
    for (int c = 0; c < chunks; c++) {
        for (int q = 0; q < 12; q++) {
            const int t = 12 * c + q;
            // Rows past the last real frame fail t < n and stay masked for every key.
            for (int s = 0; s < 24 && t < n; s++) {
                const int k = 12 * c - 12 + s;
                // Each frame sees itself and up to 11 earlier frames. Block 1, query 3 is frame 15
                // and sees frames 4 to 15, found at s = 4 to 15. In block 0 the left context lies
                // before the start and stays masked.
                if (k >= 0 && k <= n - 1 && k >= t - 11 && k <= t) {
                    mask[((size_t) c * 12 + q) * 24 + s] = 0.0f;
                }
            }
        }
    }
    set_input_f32(gf, "kq_mask", mask);
    const int          E = ctx.model.hparams.n_embd, half = E / 2;
    std::vector<float> pe((size_t) E * 13, 0.0f);
    for (int r = 0; r < 13 && E >= 2; r++) {
        const float p = (float) (12 - r);
        for (int k = 0; k < half; k++) {
            // The max() avoids a division by zero when half is 1.
            const float inv = std::exp(-9.2103405f * (float) k / (float) std::max(half - 1, 1));
            // Sines fill the first half of a row and cosines the second, unlike the interleaved
            // rows of inputs_lfm2a.
            pe[(size_t) r * E + k]        = std::sin(p * inv);
            pe[(size_t) r * E + half + k] = std::cos(p * inv);
        }
    }
    set_input_f32(gf, "pos_emb", pe);
}

void inputs_granite_speech(const clip_ctx & ctx, zarn_cgraph * gf, int nx, int) {
    const int            C = ctx.model.hparams.audio_chunk_size, P = ctx.model.hparams.audio_max_pos_emb;
    std::vector<int32_t> dists((size_t) C * C);
    for (int i = 0; i < C; i++) {
        for (int j = 0; j < C; j++) {
            // Distances inside a block lie between -(C - 1) and C - 1, and adding P makes them
            // table rows. With C = 200 and P = 512, i = 0 and j = 199 give 313. P must be at least
            // C - 1 to keep the rows from going negative.
            dists[(size_t) i * C + j] = std::clamp(i - j, -C, C) + P;
        }
    }
    set_input_i32(gf, "attn_dists", dists);
    // The mask is set only if the last block is partly filled. With 450 frames and C = 200 there
    // are 3 blocks and rem = 50, so keys 50 to 199 of the last one are blocked.
    if (nx % C != 0) {
        const int          chunks = (nx + C - 1) / C, rem = nx % C;
        std::vector<float> mask((size_t) chunks * C * C, 0.0f);
        // the padded keys of the last block; padded query rows are dropped, so they keep finite entries
        for (int i = 0; i < C; i++) {
            for (int j = rem; j < C; j++) {
                mask[((size_t) (chunks - 1) * C + i) * C + j] = -INFINITY;
            }
        }
        set_input_f32(gf, "attn_mask", mask);
    }
}

void inputs_mimo_audio(const clip_ctx & ctx, zarn_cgraph * gf, int nx, int) {
    const clip_hparams & h = ctx.model.hparams;
    // T is the frame count after halving with rounding up: 100 frames give 50.
    const int            T = (nx - 1) / 2 + 1, W = h.attn_window_size, G = h.local_group_size;
    const float          lo = std::numeric_limits<float>::lowest();
    set_input_i32(gf, "mimo_audio_positions", iota(T));
    std::vector<float> full((size_t) T * T, 0.0f), win((size_t) T * T, 0.0f);
    for (int r = 0; r < T; r++) {
        for (int c = 0; c < T; c++) {
            full[(size_t) r * T + c] = c > r ? lo : 0.0f;
            // Blocks later frames, as the full mask does, and also frames more than W back. With W
            // = 2, frame 5 sees 3 to 5.
            win[(size_t) r * T + c]  = c > r || r - c > W ? lo : 0.0f;
        }
    }
    set_input_f32(gf, "mimo_audio_full_mask", full);
    set_input_f32(gf, "mimo_audio_window_mask", win);
    // A whole number of groups of G, with the same group count as clip_n_output_tokens returns.
    // For 100 frames and G = 4 that is (4 + 24) / 4 = 7 groups, so L = 28.
    const int            L = G * ((G + ((nx - 1) / 2 - 1) / 2) / G);
    std::vector<int32_t> lp((size_t) L);
    std::vector<float>   lm((size_t) L * L);
    for (int k = 0; k < L; k++) {
        lp[(size_t) k] = k % G;
        for (int c = 0; c < L; c++) {
            // Frames attend within their own group only, and their positions restart at 0 in each
            // group.
            lm[(size_t) k * L + c] = k / G == c / G ? 0.0f : lo;
        }
    }
    set_input_i32(gf, "mimo_audio_local_positions", lp);
    set_input_f32(gf, "mimo_audio_local_mask", lm);
}

const std::map<projector_type, inputs_fn> & inputs_table() {
    // Several types share one function where their graphs declare the same names. Each function
    // has to agree with the graph on when an optional input exists, because setting an undeclared
    // one aborts.
    static const std::map<projector_type, inputs_fn> table = {
        { PROJECTOR_TYPE_MLP, inputs_llava },         { PROJECTOR_TYPE_MLP_NORM, inputs_llava },
        { PROJECTOR_TYPE_LDP, inputs_llava },         { PROJECTOR_TYPE_LDPV2, inputs_llava },
        { PROJECTOR_TYPE_ADAPTER, inputs_adapter },   { PROJECTOR_TYPE_RESAMPLER, inputs_resampler },
        { PROJECTOR_TYPE_PIXTRAL, inputs_pos_hw },    { PROJECTOR_TYPE_LIGHTONOCR, inputs_pos_hw },
        { PROJECTOR_TYPE_VOMBA4, inputs_vomba4 },     { PROJECTOR_TYPE_PADDLEOCR, inputs_paddleocr },
        { PROJECTOR_TYPE_MINICPMV4_6, inputs_minicpmv4_6 },
        { PROJECTOR_TYPE_QWEN2VL_MERGER, inputs_mrope_blocks }, { PROJECTOR_TYPE_QWEN3VL_MERGER, inputs_mrope_blocks },
        { PROJECTOR_TYPE_QWEN25VL_MERGER, inputs_qwen25vl }, { PROJECTOR_TYPE_KIMIVL, inputs_pos_hw },
        { PROJECTOR_TYPE_KIMIK25, inputs_pos_hw },    { PROJECTOR_TYPE_STEP3VL, inputs_pos_hw },
        { PROJECTOR_TYPE_MINIMAX_M3, inputs_minimax },  { PROJECTOR_TYPE_EXAONE4_5, inputs_qwen25vl },
        { PROJECTOR_TYPE_YOUTUVL, inputs_youtuvl },     { PROJECTOR_TYPE_GEMMA4UV, inputs_pos_xy },
        { PROJECTOR_TYPE_DOTS_OCR, inputs_raster_sections }, { PROJECTOR_TYPE_GLM4V, inputs_mrope_blocks },
        { PROJECTOR_TYPE_GEMMA4V, inputs_pos_xy },      { PROJECTOR_TYPE_MIMOVL, inputs_mimovl },
        { PROJECTOR_TYPE_HUNYUANVL, inputs_hunyuanvl },
        { PROJECTOR_TYPE_DEEPSEEKOCR, inputs_deepseekocr }, { PROJECTOR_TYPE_DEEPSEEKOCR2, inputs_deepseekocr },
        { PROJECTOR_TYPE_GRANITE4_VISION, inputs_granite4_vision },
        { PROJECTOR_TYPE_LFM2A, inputs_lfm2a },       { PROJECTOR_TYPE_PARAKEET, inputs_parakeet },
        { PROJECTOR_TYPE_GEMMA4A, inputs_gemma4a },   { PROJECTOR_TYPE_GRANITE_SPEECH, inputs_granite_speech },
        { PROJECTOR_TYPE_MIMO_AUDIO, inputs_mimo_audio },
    };
    return table;
}

} // namespace

// Lets a caller test a type first; clip_get_graph_builder aborts on one that has no entry.
bool clip_has_graph_builder(projector_type t) {
    return builder_table().count(t) != 0;
}

std::unique_ptr<clip_graph> clip_get_graph_builder(clip_ctx * ctx, const clip_image_f32_batch & imgs) {
    auto it = builder_table().find(ctx->model.proj_type);
    if (it == builder_table().end()) {
        ZARN_ABORT("missing cgraph builder");
    }
    ZARN_ASSERT(!imgs.entries.empty());
    // The builder is constructed from the first entry alone, so the rest of the batch is expected
    // to have the same size; clip_image_batch_encode checks this for images.
    auto b     = it->second(ctx, imgs.entries[0]);
    // Stores a pointer, not a copy: the batch must stay alive and in place as long as the builder
    // is used.
    b->imgs    = &imgs;
    b->n_batch = (int32_t) imgs.entries.size();
    return b;
}

bool clip_support_batch(const clip_ctx * ctx) {
    return ctx->support_batch;
}

void clip_set_debug_output_embeddings(clip_ctx * ctx, bool enable) {
    ctx->debug_output_embeddings = enable;
}

// Returns false for an empty or oversized batch, input that does not fit, and failed allocation or
// compute. out must already have the exact output size, or be empty to run without fetching the
// result.
bool clip_image_batch_encode(clip_ctx * ctx, int n_threads, const clip_image_f32_batch & imgs, std::vector<float> & out) {
    const int  n_entries = (int) imgs.entries.size();
    const auto t         = ctx->model.proj_type;
    if (n_entries == 0) {
        CLIP_LOG_ERR("%s: batch is empty\n", "clip_image_batch_encode");
        return false;
    }
    if (!ctx->support_batch) {
        // Without batch support, several entries are accepted only as frames to be merged into one
        // set of tokens: two for these types, none beyond the first for others.
        const int limit =
            t == PROJECTOR_TYPE_QWEN2VL_MERGER || t == PROJECTOR_TYPE_QWEN3VL_MERGER || t == PROJECTOR_TYPE_QWEN25VL_MERGER
                ? 2
                : 1;
        if (n_entries > limit) {
            CLIP_LOG_ERR("%s: batch size %d exceeds maximum supported batch/temporal-merge size %d\n",
                         "clip_image_batch_encode", n_entries, limit);
            return false;
        }
    }
    const clip_image_f32 & first = imgs.entries[0];
    for (const clip_image_f32 & e : imgs.entries) {
        if (e.buf.empty()) {
            // Thrown before the try block begins, so the caller receives the exception here
            // instead of a false result.
            throw clip_input_error("this clip_image_f32 is a placeholder");
        }
    }
    try {
        // Warm-up gets the real batch and has to come before the scheduler is reset for this
        // graph.
        if (!ctx->is_allocated) {
            clip_warmup(*ctx, imgs);
        }
        zarn_backend_sched_reset(ctx->sched);
        zarn_cgraph * gf = nullptr;
        {
            // The builder is destroyed at the end of this scope while gf is used until the end of
            // the run, so the graph's memory must not belong to the builder.
            auto builder = clip_get_graph_builder(ctx, imgs);
            gf           = builder->build();
        }
        // Has to come before any input is set, since the values are written into the tensors'
        // allocated memory.
        if (!zarn_backend_sched_alloc_graph(ctx->sched, gf)) {
            CLIP_LOG_ERR("%s: failed to allocate the graph\n", "clip_image_batch_encode");
            return false;
        }

        zarn_tensor * inp = zarn_graph_get_tensor(gf, "inp_raw");
        ZARN_ASSERT(inp != nullptr);
        if (imgs.is_audio) {
            if (n_entries != 1) {
                throw clip_input_error("imgs.entries.size() == 1");
            }
            // Audio is a single array of nx frames by ny values, copied in its stored order, with
            // no split into channels.
            if ((size_t) first.nx * (size_t) first.ny != first.buf.size()) {
                throw clip_input_error("(size_t)n_step * n_mel == buf.size()");
            }
            if (zarn_nelements(inp) != (int64_t) first.buf.size()) {
                throw clip_input_error("zarn_nelements(cur) == (int64_t)values.size()");
            }
            set_input_f32(gf, "inp_raw", first.buf);
        } else {
            const size_t         plane = (size_t) first.nx * (size_t) first.ny;
            std::vector<float>   data(plane * 3 * (size_t) n_entries, 0.0f);
            for (int b = 0; b < n_entries; b++) {
                const clip_image_f32 & e = imgs.entries[b];
                CLIP_LOG_DBG("%s: copying image %d/%d to input buffer (nx=%d, ny=%d)\n", "clip_image_batch_encode", b + 1,
                             n_entries, first.nx, first.ny);
                // an entry of another size than the first would be read past its own data
                if (e.nx != first.nx || e.ny != first.ny || e.buf.size() != plane * 3) {
                    throw clip_input_error("zarn_nelements(cur) == (int64_t)values.size()");
                }
                float * dst = data.data() + (size_t) b * plane * 3;
                for (int y = 0; y < first.ny; y++) {
                    for (int x = 0; x < first.nx; x++) {
                        const size_t p = (size_t) y * first.nx + x;
                        for (int c = 0; c < 3; c++) {
                            // Changes pixel-interleaved channels into one plane per channel. For a
                            // 2 x 2 image, channel 2 of pixel 1 moves from index 5 to index 2 * 4
                            // + 1 = 9; entry b starts b * 12 floats further on.
                            dst[c * plane + p] = e.buf[p * 3 + c];
                        }
                    }
                }
            }
            if (zarn_nelements(inp) != (int64_t) data.size()) {
                throw clip_input_error("zarn_nelements(cur) == (int64_t)values.size()");
            }
            set_input_f32(gf, "inp_raw", data);
        }

        const int ps = ctx->model.hparams.patch_size;
        // Passes the size in whole patches. For a patch size of 14, a 448 x 336 image arrives as
        // 32 x 24.
        auto      in = inputs_table().find(t);
        (in != inputs_table().end() ? in->second : inputs_none)(*ctx, gf, first.nx / ps, first.ny / ps);

        zarn_backend_dev_t dev = zarn_backend_get_device(ctx->backend_cpu);
        zarn_backend_reg_t reg = dev != nullptr ? zarn_backend_dev_backend_reg(dev) : nullptr;
        if (reg != nullptr) {
            // The setter is looked up by name, and the thread count is left as it is if the
            // backend does not offer it.
            auto set_threads = (zarn_backend_set_n_threads_t) zarn_backend_reg_get_proc_address(reg, "zarn_backend_set_n_threads");
            if (set_threads != nullptr) {
                set_threads(ctx->backend_cpu, n_threads);
            }
        }
        const zarn_status st = zarn_backend_sched_graph_compute(ctx->sched, gf);
        if (st != ZARN_STATUS_SUCCESS) {
            CLIP_LOG_ERR("%s: zarn_backend_sched_graph_compute failed with error %d\n", "clip_image_batch_encode", (int) st);
            return false;
        }
        // The last node is the output, so a builder must add its final embedding tensor last.
        zarn_tensor * embd     = zarn_graph_node(gf, -1);
        // With batch support every entry has its own tokens; otherwise two merged frames count as
        // one. For 64 tokens an image, two entries are expected to give 128 or 64.
        const int     expected = clip_n_output_tokens(ctx, first) * (ctx->support_batch ? n_entries : 1);
        if (embd->ne[1] * embd->ne[2] != expected) {
            CLIP_LOG_ERR("%s: expected output %d tokens, got %d\n", "clip_image_batch_encode", expected,
                         (int) (embd->ne[1] * embd->ne[2]));
            throw clip_input_error("Invalid number of output tokens");
        }
        CLIP_LOG_DBG("%s: output embedding shape [%d, %d, %d]\n", "clip_image_batch_encode", (int) embd->ne[0],
                     (int) embd->ne[1], (int) embd->ne[2]);
        if (out.empty()) {
            CLIP_LOG_WRN("%s: output buffer is empty, skipping copy\n", "clip_image_batch_encode");
        } else {
            // A buffer of the wrong size ends the process: the copy below writes the tensor's full
            // byte count into it.
            if (out.size() != (size_t) zarn_nelements(embd)) {
                CLIP_LOG_ERR("%s: output buffer has %zu elements but expected %zu\n", "clip_image_batch_encode",
                             out.size(), (size_t) zarn_nelements(embd));
                ZARN_ABORT("Output buffer size mismatch");
            }
            zarn_backend_tensor_get(embd, out.data(), 0, zarn_nbytes(embd));
        }
        if (ctx->debug_output_embeddings && !out.empty()) {
            const int64_t w = embd->ne[0];
            CLIP_LOG_INF("\n=== MTMD_DEBUG_EMBEDDINGS ===\n");
            CLIP_LOG_INF("Shape: [%lld, %lld]\n", (long long) embd->ne[0], (long long) embd->ne[1]);
            // Minimum and maximum start from the first value, which is why the block requires a
            // buffer that is not empty.
            float sum = 0, sq = 0, mn = out[0], mx = out[0];
            for (float v : out) {
                sum += v;
                sq += v * v;
                mn = std::min(mn, v);
                mx = std::max(mx, v);
            }
            const float mean = sum / (float) out.size();
            CLIP_LOG_INF("Token 0 (first %d values) computed\n", (int) std::min<int64_t>(16, w));
            // Rounding can push the variance of nearly equal values slightly below zero; the max()
            // keeps the square root from returning NaN.
            CLIP_LOG_INF("Stats: mean=%.6f, std=%.6f, min=%.6f, max=%.6f, sum=%.6f\n", mean,
                         std::sqrt(std::max(0.0f, sq / (float) out.size() - mean * mean)), mn, mx, sum);
            CLIP_LOG_INF("=== END MTMD_DEBUG_EMBEDDINGS ===\n\n");
        }
        return true;
    } catch (const clip_input_error & e) {
        // Only input errors become a false result; other exception types pass on to the caller.
        CLIP_LOG_ERR("%s: %s\n", "clip_image_batch_encode", e.what());
        return false;
    }
}

// Wraps a copy of the image in a batch of one, so all the rules of clip_image_batch_encode apply.
bool clip_image_encode(clip_ctx * ctx, int n_threads, const clip_image_f32 & img, std::vector<float> & out) {
    clip_image_f32_batch b;
    b.entries.push_back(img);
    b.is_audio = false;
    return clip_image_batch_encode(ctx, n_threads, b, out);
}

// Must match what each graph really produces, because clip_image_batch_encode rejects a run whose
// count differs. A change to a projector's merging or pooling needs the same change here.
int32_t clip_n_output_tokens(const clip_ctx * ctx, const clip_image_f32 & img) {
    const clip_hparams & h  = ctx->model.hparams;
    const clip_model &   m  = ctx->model;
    const int            ps = h.patch_size;
    const int            px = img.nx / ps, py = img.ny / ps, np = px * py, mg = h.n_merge;
    // Division rounded up for positive values: cdiv(10, 4) = 3.
    auto                 cdiv = [](int a, int b) { return (a + b - 1) / b; };
    switch (m.proj_type) {
        case PROJECTOR_TYPE_MLP: case PROJECTOR_TYPE_MLP_NORM: case PROJECTOR_TYPE_PHI4: case PROJECTOR_TYPE_JANUS_PRO:
            return np;
        case PROJECTOR_TYPE_LDP: case PROJECTOR_TYPE_LDPV2: case PROJECTOR_TYPE_ADAPTER:
            // A quarter of the patches, plus two tokens when the model has an mm_boi tensor.
            return np / 4 + (m.mm_boi != nullptr ? 2 : 0);
        case PROJECTOR_TYPE_RESAMPLER:
            // These models return a fixed number of queries whatever the image size; an explicit
            // count takes precedence over the one implied by the version.
            if (h.minicpmv_query_num > 0) {
                return h.minicpmv_query_num;
            }
            if (h.minicpmv_version == 2) {
                return 96;
            }
            if ((h.minicpmv_version >= 3 && h.minicpmv_version <= 6) || h.minicpmv_version == 100045) {
                return 64;
            }
            ZARN_ABORT("Unknown minicpmv version");
        case PROJECTOR_TYPE_QWEN2VL_MERGER: case PROJECTOR_TYPE_QWEN3VL_MERGER: case PROJECTOR_TYPE_QWEN25VL_MERGER:
        case PROJECTOR_TYPE_GLM4V: case PROJECTOR_TYPE_YOUTUVL: case PROJECTOR_TYPE_EXAONE4_5: case PROJECTOR_TYPE_MIMOVL:
        case PROJECTOR_TYPE_MINIMAX_M3:
            // Each side is rounded down to whole pairs of patches: with a patch size of 14, 70
            // pixels count as 2.
            return (img.nx / (2 * ps)) * (img.ny / (2 * ps));
        case PROJECTOR_TYPE_STEP3VL:
            return (img.nx / (ps * mg)) * (img.ny / (ps * mg));
        case PROJECTOR_TYPE_GEMMA3: case PROJECTOR_TYPE_GEMMA4V: case PROJECTOR_TYPE_GEMMA4UV: case PROJECTOR_TYPE_IDEFICS3:
        case PROJECTOR_TYPE_INTERNVL: case PROJECTOR_TYPE_VOMBA4: case PROJECTOR_TYPE_NEMOTRON_V2_VL:
        case PROJECTOR_TYPE_MINICPMV4_6:
            return np / (mg * mg);
        case PROJECTOR_TYPE_PIXTRAL: case PROJECTOR_TYPE_LIGHTONOCR: {
            const int rows = py / mg, cols = px / mg;
            // A break token stands between rows but not after the last one: 3 rows of 4 give 12 +
            // 2 = 14.
            return rows * cols + (m.token_embd_img_break != nullptr ? rows - 1 : 0);
        }
        case PROJECTOR_TYPE_LFM2: case PROJECTOR_TYPE_KIMIVL: case PROJECTOR_TYPE_KIMIK25:
            // Rounds each side up, so a partly covered block at the border still counts.
            return cdiv(img.ny, mg * ps) * cdiv(img.nx, mg * ps);
        case PROJECTOR_TYPE_PADDLEOCR: case PROJECTOR_TYPE_DOTS_OCR:
            // Rounds the total patch count up, not each side.
            return cdiv(np, mg * mg);
        case PROJECTOR_TYPE_COGVLM:
            return np + 2;
        case PROJECTOR_TYPE_HUNYUANVL:
            // Every row carries one extra token and the whole image two more: 4 rows of 6 give 4 *
            // 7 + 2 = 30.
            return (py / mg) * (px / mg + 1) + 2;
        case PROJECTOR_TYPE_DEEPSEEKOCR: {
            const int n = np / 16;
            if (img.is_overview) {
                const int s = (int) std::sqrt((float) n);
                // One extra token per row and one at the end. 4096 patches give n = 256 and s =
                // 16, so 256 + 16 + 1 = 273.
                return s * s + s + 1;
            }
            if (img.ny >= img.nx && img.nx > 0 && img.ny % img.nx == 0) {
                const int c = img.nx / (4 * ps), k = img.ny / img.nx;
                // k square tiles stacked vertically, with c extra tokens in total. A 768 x 1536
                // image with patch size 16 has c = 12 and k = 2, so 288 + 12 = 300.
                return c * c * k + c;
            }
            return n;
        }
        case PROJECTOR_TYPE_DEEPSEEKOCR2:
            return np / 16 + (img.is_overview ? 1 : 0);
        case PROJECTOR_TYPE_GEMMA3NV: {
            // the stem and each stage's first block halve the side ("same" padding rounds up); the
            // fusion keeps the third stage's resolution when there are four stages; then at most 16
            auto half = [](int n) { return (n + 1) / 2; };
            // Only the width is used; the result is a square.
            int  side = img.nx;
            if (m.conv_stem_w != nullptr) {
                side = half(side);
            }
            const auto & ends = m.mobilenet_stage_ends;
            int          keep = side;
            for (size_t i = 0; i < m.mobilenet_blocks.size(); i++) {
                const auto & b     = m.mobilenet_blocks[i];
                // A stage starts at block 0 or right after a block listed as a stage end.
                const bool   start = i == 0 || std::find(ends.begin(), ends.end(), (int32_t) i - 1) != ends.end();
                if (start && (b.conv_exp_w != nullptr || b.dw_mid_w != nullptr)) {
                    side = half(side);
                }
                if (ends.size() >= 4 && (int32_t) i == ends[2]) {
                    keep = side;
                }
            }
            if (ends.size() < 4) {
                keep = side;
            }
            // If the stem and every stage start halve the side, 768 pixels shrink to 384, 192, 96
            // and 48 by the third stage; the cap then gives 16 * 16 = 256 tokens.
            const int out = keep > 16 ? 16 : keep;
            return out * out;
        }
        case PROJECTOR_TYPE_GRANITE4_VISION: {
            // Whole windows per side times queries per window side: 24 patches with windows of 8
            // and 4 queries give 12, so 144 tokens before the optional newline. An unset window
            // size yields 0 instead of dividing by zero.
            const int s = h.proj_window_side > 0 ? (px / h.proj_window_side) * h.proj_query_side : 0;
            return s * s + (img.add_image_newline ? 1 : 0);
        }
        case PROJECTOR_TYPE_YASA2: {
            // each down-sampling convolution (stride 2, no padding), then the pool to at most 8 a side
            int sx = px, sy = py;
            for (const auto & st : m.yasa2_stages) {
                if (st.down_conv_w != nullptr) {
                    sx = (sx - (int) st.down_conv_w->ne[0]) / 2 + 1;
                    sy = (sy - (int) st.down_conv_w->ne[1]) / 2 + 1;
                }
            }
            // A side used up by the convolutions yields no tokens; returning here also prevents a
            // division by zero in the next step.
            if (sx < 1 || sy < 1) {
                return 0;
            }
            // The pooling width is chosen for each side: 16 is pooled by 2 to 8, while 5 keeps a
            // width of 1 and stays 5.
            const int kx = std::max(1, sx / std::min(sx, 8)), ky = std::max(1, sy / std::min(sy, 8));
            return (sx / kx) * (sy / ky);
        }
        case PROJECTOR_TYPE_GEMMA4UA:
            return img.nx;
        case PROJECTOR_TYPE_GEMMA4A:
            return (img.nx - 1) / 4 + 1;
        case PROJECTOR_TYPE_LFM2A:
            // Three halvings, each rounded up: 100 frames become 50, 25 and then 13.
            return cdiv(cdiv(cdiv(img.nx, 2), 2), 2);
        case PROJECTOR_TYPE_PARAKEET:
            return cdiv(img.nx, h.subsampling_factor);
        case PROJECTOR_TYPE_GRANITE_SPEECH:
            // Partly filled windows count as full ones. With windows of 15 and a rate of 5, 100
            // frames give 7 * 3 = 21.
            return cdiv(img.nx, h.audio_proj_window_size) * (h.audio_proj_window_size / h.audio_proj_downsample_rate);
        case PROJECTOR_TYPE_MIMO_AUDIO: {
            const int G = h.local_group_size;
            return (G + ((img.nx - 1) / 2 - 1) / 2) / G;
        }
        case PROJECTOR_TYPE_QWEN3A: {
            // three stride-2 convolutions with padding 1 over each chunk of 100 frames
            int t = 100;
            for (int i = 0; i < 3; i++) {
                const int k = m.conv2d_w[i] != nullptr ? (int) m.conv2d_w[i]->ne[0] : 3;
                // With kernels of 3, one chunk shrinks from 100 to 50, 25 and 13. Only whole
                // chunks count, so 300 frames give 39 tokens.
                t           = (t + 2 - k) / 2 + 1;
            }
            return (img.nx / 100) * t;
        }
        case PROJECTOR_TYPE_ULTRAVOX: case PROJECTOR_TYPE_QWEN2A: case PROJECTOR_TYPE_GLMA: case PROJECTOR_TYPE_VOXTRAL:
        case PROJECTOR_TYPE_MERALION: case PROJECTOR_TYPE_MUSICFLAMINGO: {
            // the stride-2 convolution, the pair pooling where it applies, then whole stacks with the
            // last one zero-padded (no frames dropped)
            const int  kw     = m.conv1d_2_w != nullptr ? (int) m.conv1d_2_w->ne[0] : 3;
            // With a kernel of 3, 3000 frames become 2999 / 2 + 1 = 1500.
            int        n      = (img.nx + 2 * (kw / 2) - kw) / 2 + 1;
            const auto t      = m.proj_type;
            if (t == PROJECTOR_TYPE_QWEN2A || t == PROJECTOR_TYPE_VOXTRAL || t == PROJECTOR_TYPE_MUSICFLAMINGO) {
                n /= 2;
            }
            if (t == PROJECTOR_TYPE_ULTRAVOX || t == PROJECTOR_TYPE_VOXTRAL || t == PROJECTOR_TYPE_MERALION ||
                t == PROJECTOR_TYPE_GLMA) {
                ZARN_ASSERT(h.proj_stack_factor > 0);
                // Follows the pair pooling, so the order matters for the count. 1500 frames in
                // stacks of 8 give 188, the last stack being half full.
                n = cdiv(n, h.proj_stack_factor);
            }
            return n + (t == PROJECTOR_TYPE_GLMA ? 2 : 0);
        }
        default:
            ZARN_ABORT("unsupported projector type");
    }
}

// For types in neither this switch nor the one in clip_n_output_tokens_y, the whole count is
// returned as a single row, and the two functions multiply to the total.
int32_t clip_n_output_tokens_x(const clip_ctx * ctx, const clip_image_f32 & img) {
    const int ps = ctx->model.hparams.patch_size;
    switch (ctx->model.proj_type) {
        case PROJECTOR_TYPE_QWEN2VL_MERGER: case PROJECTOR_TYPE_QWEN3VL_MERGER: case PROJECTOR_TYPE_QWEN25VL_MERGER:
        case PROJECTOR_TYPE_PADDLEOCR: case PROJECTOR_TYPE_GLM4V: case PROJECTOR_TYPE_YOUTUVL: case PROJECTOR_TYPE_HUNYUANVL:
        case PROJECTOR_TYPE_EXAONE4_5: case PROJECTOR_TYPE_MIMOVL:
            // Counts merged image columns only; extra tokens, such as those clip_n_output_tokens
            // adds per row for PROJECTOR_TYPE_HUNYUANVL, are not included.
            return img.nx / ps / 2;
        case PROJECTOR_TYPE_DEEPSEEKOCR: case PROJECTOR_TYPE_DEEPSEEKOCR2:
            return img.nx / ps / 4;
        case PROJECTOR_TYPE_STEP3VL:
            return img.nx / (ps * ctx->model.hparams.n_merge);
        default:
            return clip_n_output_tokens(ctx, img);
    }
}

int32_t clip_n_output_tokens_y(const clip_ctx * ctx, const clip_image_f32 & img) {
    const int ps = ctx->model.hparams.patch_size;
    switch (ctx->model.proj_type) {
        case PROJECTOR_TYPE_QWEN2VL_MERGER: case PROJECTOR_TYPE_QWEN3VL_MERGER: case PROJECTOR_TYPE_QWEN25VL_MERGER:
        case PROJECTOR_TYPE_PADDLEOCR: case PROJECTOR_TYPE_GLM4V: case PROJECTOR_TYPE_YOUTUVL: case PROJECTOR_TYPE_HUNYUANVL:
        case PROJECTOR_TYPE_EXAONE4_5: case PROJECTOR_TYPE_MIMOVL:
            return img.ny / ps / 2;
        case PROJECTOR_TYPE_STEP3VL:
            return img.ny / (ps * ctx->model.hparams.n_merge);
        default:
            // Types without a two-dimensional layout here report one row.
            return 1;
    }
}

// Reads the output width from the shape of a projector tensor, so the model must be loaded and the
// tensor for its type present. Which tensor and which axis hold the width depends on the type.
int32_t clip_n_mmproj_embd(const clip_ctx * ctx) {
    const clip_model & m = ctx->model;
    // A positive translated width overrides the tensor shapes for every type.
    if (m.n_mmproj_embd_translated > 0) {
        return m.n_mmproj_embd_translated;
    }
    switch (m.proj_type) {
        case PROJECTOR_TYPE_MLP_NORM:  return (int32_t) m.mm_3_b->ne[0];
        case PROJECTOR_TYPE_LDP:       return (int32_t) m.mm_model_block[1][LDP_NORM2_B]->ne[0];
        case PROJECTOR_TYPE_LDPV2:     return (int32_t) m.mm_model_peg_0_b->ne[0];
        case PROJECTOR_TYPE_RESAMPLER: return (int32_t) m.mm_model_proj->ne[0];
        case PROJECTOR_TYPE_ADAPTER:   return (int32_t) m.mm_model_mlp_3_w->ne[1];
        case PROJECTOR_TYPE_QWEN2VL_MERGER: case PROJECTOR_TYPE_QWEN25VL_MERGER: case PROJECTOR_TYPE_YOUTUVL:
        case PROJECTOR_TYPE_EXAONE4_5: case PROJECTOR_TYPE_JANUS_PRO:
            return (int32_t) m.mm_1_b->ne[0];
        case PROJECTOR_TYPE_QWEN3VL_MERGER:
            // The features of each deepstack layer widen the same vector: a width of 2048 with 3
            // such layers gives 8192.
            return (int32_t) (m.mm_1_b->ne[0] * (1 + m.n_deepstack_layers));
        case PROJECTOR_TYPE_INTERNVL: case PROJECTOR_TYPE_NEMOTRON_V2_VL:
            return (int32_t) m.mm_3_w->ne[1];
        case PROJECTOR_TYPE_COGVLM:
            return (int32_t) m.mm_down_w->ne[1];
        case PROJECTOR_TYPE_MINIMAX_M3:
            return (int32_t) m.mm_merger_fc2_b->ne[0];
        case PROJECTOR_TYPE_GEMMA4UV: case PROJECTOR_TYPE_GEMMA4V:
            return (int32_t) m.mm_input_proj_w->ne[1];
        case PROJECTOR_TYPE_MIMOVL:
            return (int32_t) m.mm_1_w->ne[1];
        case PROJECTOR_TYPE_GRANITE4_VISION:
            // Each projector block contributes projection_dim values to one vector.
            return (int32_t) (m.hparams.projection_dim * (int32_t) m.qf_proj_blocks.size());
        case PROJECTOR_TYPE_STEP3VL: case PROJECTOR_TYPE_VOMBA4: case PROJECTOR_TYPE_HUNYUANVL:
            return (int32_t) m.mm_model_proj->ne[1];
        case PROJECTOR_TYPE_GEMMA3: case PROJECTOR_TYPE_GEMMA3NV:
            return (int32_t) m.mm_input_proj_w->ne[0];
        case PROJECTOR_TYPE_IDEFICS3: case PROJECTOR_TYPE_QWEN2A: case PROJECTOR_TYPE_DEEPSEEKOCR:
        case PROJECTOR_TYPE_DEEPSEEKOCR2:
            return (int32_t) m.mm_fc_w->ne[1];
        case PROJECTOR_TYPE_MERALION:
            return (int32_t) m.mm_3_w->ne[1];
        case PROJECTOR_TYPE_GEMMA4UA: case PROJECTOR_TYPE_GEMMA4A:
            return (int32_t) m.mm_input_proj_w->ne[1];
        case PROJECTOR_TYPE_LFM2A:
            return (int32_t) m.position_embeddings->ne[0];
        case PROJECTOR_TYPE_PARAKEET:
            return (int32_t) m.mm_1_w->ne[1];
        case PROJECTOR_TYPE_GRANITE_SPEECH:
            return (int32_t) m.qf_proj_blocks.at(0).linear_w->ne[1];
        case PROJECTOR_TYPE_GLM4V: case PROJECTOR_TYPE_MINICPMV4_6:
            return (int32_t) m.mm_ffn_down_w->ne[1];
        case PROJECTOR_TYPE_GEMMA3NA: case PROJECTOR_TYPE_QWEN25O: case PROJECTOR_TYPE_UNKNOWN:
            ZARN_ABORT("Unknown projector type");
        default:
            // Types without a case of their own use this tensor; one whose width is held elsewhere
            // needs a case above.
            return (int32_t) m.mm_2_w->ne[1];
    }
}

// Has to agree with the entry limit in clip_image_batch_encode, which names the same three types.
int32_t clip_model_n_temporal_merge(const clip_ctx * ctx) {
    const auto t = ctx->model.proj_type;
    return t == PROJECTOR_TYPE_QWEN2VL_MERGER || t == PROJECTOR_TYPE_QWEN3VL_MERGER || t == PROJECTOR_TYPE_QWEN25VL_MERGER
               ? 2
               : 1;
}

const char * clip_patch_merge_type(const clip_ctx * ctx) {
    return ctx->model.hparams.mm_patch_merge_type == PATCH_MERGE_SPATIAL_UNPAD ? "spatial_unpad" : "flat";
}

bool clip_is_llava(const clip_ctx * ctx) {
    return ctx->model.hparams.has_llava_proj;
}

// A context has a single modality, so this and clip_has_audio_encoder are never both true.
bool clip_has_vision_encoder(const clip_ctx * ctx) {
    return ctx->model.modality == CLIP_MODALITY_VISION;
}

bool clip_has_audio_encoder(const clip_ctx * ctx) {
    return ctx->model.modality == CLIP_MODALITY_AUDIO;
}

projector_type clip_get_projector_type(const clip_ctx * ctx) {
    return ctx->model.proj_type;
}

// The reference points into the context and is valid only as long as the context exists.
const clip_hparams & clip_get_hparams(const clip_ctx * ctx) {
    return ctx->model.hparams;
}
