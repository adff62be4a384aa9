// The decoder half of an audio codec: codes embedded, a kernel-7 convolution along time, a position
// network of residual convolution blocks around one attention block over all frames and a final group
// norm, ConvNeXt blocks (depthwise convolution, layer norm, GELU feed-forward, per-channel gain) and
// a linear head per frame. No memory, no mask and no logits: the frames are its embeddings.

#define ZARN_FILE "src/models/wavtokenizer-dec"
#include "models.h"

#include "../vomba-graph.h"
#include "../vomba-impl.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// The position network's block kinds by index.
enum posnet_kind { POSNET_RESIDUAL, POSNET_ATTN, POSNET_NORM };

// The index alone fixes a block's kind. The graph constructor and load_arch_tensors both ask this
// function, so a block reads the weights that were created for its kind; a new kind or order has
// to be handled in both switches. Valid indices are 0 to 5, and 6 or more throws.
posnet_kind posnet_kind_of(uint32_t i) {
    switch (i) {
        case 0: case 1: case 3: case 4: return POSNET_RESIDUAL;
        case 2: return POSNET_ATTN;
        case 5: return POSNET_NORM;
        default: throw std::runtime_error("unknown posnet layer");
    }
}

// The constructor builds the whole graph, giving one output vector per input code. Convolutions
// take frames along ne0 and channels along ne1, while layer norm, the feed-forward, the gain and
// the head take channels along ne0. The transposes between stages switch between these two
// layouts, so a step moved across one of them would work along the wrong axis.
struct llm_graph_wavtokenizer_dec : public llm_graph_context {
    llm_graph_wavtokenizer_dec(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
        // frames along ne0, so that the convolutions run along time
        zarn_tensor * cur = zarn_cont(ctx0, zarn_transpose(ctx0, build_inp_embd(model.tok_embd)));
        // The kernel spans 7 frames, 3 on either side of the centre, and maps n_embd channels to
        // the position network's width. The bias has shape { 1, C }, so one value per channel is
        // spread over the frames.
        cur = zarn_add(ctx0, zarn_conv_1d_ph(ctx0, model.conv1d, cur, 1, 1), model.conv1d_b);

        // With fewer than 6 layers the sequence is cut short: a count of 2 builds the two leading
        // residual blocks and neither the attention block nor the final norm.
        for (uint32_t i = 0; i < hparams.posnet.n_layer; ++i) {
            const vomba_layer_posnet & b = model.layers[i].posnet;
            zarn_tensor * x = cur;
            switch (posnet_kind_of(i)) {
                case POSNET_RESIDUAL: {
                    zarn_tensor * h = build_norm(cur, b.norm1, b.norm1_b, LLM_NORM_GROUP, 0);
                    // The activation is h times sigmoid(h), so it lets small negative values
                    // through: 2 becomes about 1.76 and -2 about -0.24.
                    h = zarn_mul(ctx0, zarn_sigmoid(ctx0, h), h);
                    h = zarn_add(ctx0, zarn_conv_1d_ph(ctx0, b.conv1, h, 1, 1), b.conv1_b);
                    h = build_norm(h, b.norm2, b.norm2_b, LLM_NORM_GROUP, 0);
                    h = zarn_mul(ctx0, zarn_sigmoid(ctx0, h), h);
                    h = zarn_add(ctx0, zarn_conv_1d_ph(ctx0, b.conv2, h, 1, 1), b.conv2_b);
                    // The block adds its result to its unchanged input, which requires both
                    // convolutions to keep the frame count and the channel count.
                    cur = zarn_add(ctx0, x, h);
                } break;
                case POSNET_ATTN: {
                    zarn_tensor * h = build_norm(cur, b.attn_norm, b.attn_norm_b, LLM_NORM_GROUP, 0);
                    // The query, key, value and output kernels have width 1, so these convolutions
                    // act as a linear map on one frame at a time. Frames are mixed by the
                    // attention product alone.
                    zarn_tensor * q = zarn_add(ctx0, zarn_conv_1d_ph(ctx0, b.attn_q, h, 1, 1), b.attn_q_b);
                    zarn_tensor * k = zarn_add(ctx0, zarn_conv_1d_ph(ctx0, b.attn_k, h, 1, 1), b.attn_k_b);
                    zarn_tensor * v = zarn_add(ctx0, zarn_conv_1d_ph(ctx0, b.attn_v, h, 1, 1), b.attn_v_b);
                    // Queries and keys get channels along ne0 because the product below sums over
                    // that axis, which leaves a frames by frames score matrix with the keys along
                    // ne0. The values keep frames along ne0 for the second product.
                    q = zarn_cont(ctx0, zarn_transpose(ctx0, q));
                    k = zarn_cont(ctx0, zarn_transpose(ctx0, k));
                    // every frame attends to every frame of the micro-batch
                    zarn_tensor * kq = zarn_mul_mat(ctx0, k, q);
                    // The scores are divided by the square root of the full width, as there is a
                    // single head: a width of 64 gives a factor of 1/8. The softmax normalises
                    // over the keys, so the weights for one query frame add up to 1.
                    kq = zarn_soft_max_ext(ctx0, kq, nullptr, 1.0f / sqrtf((float) hparams.posnet.n_embd), 0.0f);
                    // This sums the values over the key frames. The result has frames along ne0
                    // again, so it can enter the output convolution without a transpose.
                    h = zarn_mul_mat(ctx0, kq, v);
                    h = zarn_add(ctx0, zarn_conv_1d_ph(ctx0, b.attn_o, h, 1, 1), b.attn_o_b);
                    cur = zarn_add(ctx0, x, h);
                } break;
                case POSNET_NORM:
                    // This kind has no residual sum; the normalised frames replace the input. It
                    // reuses the attn_norm fields, which the loader fills for this kind too.
                    cur = build_norm(cur, b.attn_norm, b.attn_norm_b, LLM_NORM_GROUP, 0);
                    break;
            }
        }

        // The weights of this layer norm have shape { C }, so channels must lie along ne0 here.
        // The result is turned back afterwards because the ConvNeXt blocks start with a
        // convolution.
        cur = zarn_cont(ctx0, zarn_transpose(ctx0, cur));
        cur = build_norm(cur, model.tok_norm, model.tok_norm_b, LLM_NORM, 0);
        zarn_tensor * inpL = zarn_cont(ctx0, zarn_transpose(ctx0, cur));

        // Between blocks inpL carries the residual stream with frames along ne0. The index starts
        // at 0 again, so layer record i serves position-network block i as well as ConvNeXt block
        // i.
        for (uint32_t i = 0; i < hparams.convnext.n_layer; ++i) {
            const vomba_layer_convnext & b = model.layers[i].convnext;
            // The depthwise kernel has one filter of 7 frames per channel and does not mix
            // channels; that is left to the feed-forward below.
            cur = zarn_add(ctx0, zarn_conv_1d_dw_ph(ctx0, b.dw, inpL, 1, 1), b.dw_b);
            cur = zarn_cont(ctx0, zarn_transpose(ctx0, cur));
            cur = build_norm(cur, b.norm, b.norm_b, LLM_NORM, -1);
            cur = build_ffn(cur, { .up = b.pw1, .up_b = b.pw1_b, .down = b.pw2, .down_b = b.pw2_b }, LLM_FFN_GELU,
                            LLM_FFN_SEQ, (int) i);
            // The gain holds one factor per channel and scales the branch before the residual sum.
            // It has to be applied while channels are still along ne0.
            cur = zarn_mul(ctx0, cur, b.gamma);
            inpL = zarn_add(ctx0, zarn_cont(ctx0, zarn_transpose(ctx0, cur)), inpL);
        }

        cur = zarn_cont(ctx0, zarn_transpose(ctx0, inpL));
        cur = build_norm(cur, model.output_norm, model.output_norm_b, LLM_NORM, -1);
        // The head maps each frame from the ConvNeXt width to n_embd_out values, so the result is
        // laid out as output values by frames.
        cur = zarn_add(ctx0, build_lora_mm(model.output, cur, model.output_s), model.output_b);
        cb(cur, "result_embd", -1);
        res->t_embd = cur;
        zarn_build_forward_expand(gf, cur);
    }
};

struct vomba_model_wavtokenizer_dec : public vomba_model_base {
    explicit vomba_model_wavtokenizer_dec(const vomba_model_params & params) : vomba_model_base(params) {}

    // No rotary embedding is used, and the attention takes no position input. The order of the
    // frames enters through the convolutions.
    int32_t arch_rope_type() const override { return -1; }
    bool    arch_layer_rotates(int) const override { return false; }

    // Nothing is carried from one micro-batch to the next. Convolutions and attention see the
    // frames of the current one, so splitting a sequence changes the output near the cut and the
    // attention result throughout.
    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        t.layout = vomba_memory_traits::LAYOUT_NONE;
        return t;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        ml.get_key(LLM_KV_ATTENTION_GROUP_NORM_EPSILON, hparams.f_norm_group_eps);
        ml.get_key(LLM_KV_ATTENTION_GROUP_NORM_GROUPS, hparams.n_norm_groups);
        // posnet_kind_of knows six indices. Checking the count here rejects the model before
        // tensors are created or a graph is built.
        if (hparams.posnet.n_layer > 6) {
            throw std::runtime_error("unknown posnet layer");
        }
        // both block stacks keep their weights in the layer records
        const uint32_t n_blocks = std::max(hparams.posnet.n_layer, hparams.convnext.n_layer);
        // The two stacks share the records instead of following one another, so the larger count
        // decides: 6 position-network and 12 ConvNeXt blocks need 12 records, not 18.
        if (hparams.n_layer() < n_blocks) {
            throw std::runtime_error(vomba_format("wavtokenizer-dec: %u layer records for %u position-network and %u "
                                                  "ConvNeXt blocks", hparams.n_layer(), hparams.posnet.n_layer,
                                                  hparams.convnext.n_layer));
        }
        // No projection stands between the two stacks, so the output of the first enters the
        // second at the same width.
        if (hparams.posnet.n_embd != hparams.convnext.n_embd) {
            throw std::runtime_error(vomba_format("wavtokenizer-dec: position-network width %u differs from the ConvNeXt "
                                                  "width %u", hparams.posnet.n_embd, hparams.convnext.n_embd));
        }
        // the group norm splits the channels into equal groups
        if (hparams.n_norm_groups == 0 || hparams.posnet.n_embd % hparams.n_norm_groups != 0) {
            // The zero test comes first in the condition because a remainder by 0 is undefined.
            // For example, 768 channels in 32 groups give 24 per group, while 100 channels leave a
            // remainder of 4 and are refused.
            throw std::runtime_error(vomba_format("wavtokenizer-dec: %u channels do not split into %u groups",
                                                  hparams.posnet.n_embd, hparams.n_norm_groups));
        }
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        // C and C2 are equal once load_arch_hparams has passed, so that check has to run before
        // this method.
        const int64_t n_embd = hparams.n_embd, C = hparams.posnet.n_embd, C2 = hparams.convnext.n_embd;
        // Layer 0's feed-forward size is used for the whole ConvNeXt stack, so the blocks cannot
        // differ in it.
        const int64_t n_ff = hparams.n_ff(0), n_out = hparams.n_embd_out();
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, (int64_t) vocab.n_tokens() }, 0);
        conv1d   = create_tensor(tn(LLM_TENSOR_CONV1D, "weight", 0), { 7, n_embd, C }, 0);
        conv1d_b = create_tensor(tn(LLM_TENSOR_CONV1D, "bias", 0), { 1, C }, 0);
        for (uint32_t i = 0; i < hparams.posnet.n_layer; ++i) {
            vomba_layer_posnet & b = layers[i].posnet;
            const int il = (int) i;
            switch (posnet_kind_of(i)) {
                case POSNET_RESIDUAL:
                    // Weights applied with frames along ne0 have shape { 1, C }, so they broadcast
                    // over time. The layer norm weights further down are plain { C }, since
                    // channels come first there.
                    b.norm1   = create_tensor(tn(LLM_TENSOR_POSNET_NORM1, "weight", il), { 1, C }, 0);
                    b.norm1_b = create_tensor(tn(LLM_TENSOR_POSNET_NORM1, "bias", il), { 1, C }, 0);
                    b.conv1   = create_tensor(tn(LLM_TENSOR_POSNET_CONV1, "weight", il), { 3, C, C }, 0);
                    b.conv1_b = create_tensor(tn(LLM_TENSOR_POSNET_CONV1, "bias", il), { 1, C }, 0);
                    b.norm2   = create_tensor(tn(LLM_TENSOR_POSNET_NORM2, "weight", il), { 1, C }, 0);
                    b.norm2_b = create_tensor(tn(LLM_TENSOR_POSNET_NORM2, "bias", il), { 1, C }, 0);
                    b.conv2   = create_tensor(tn(LLM_TENSOR_POSNET_CONV2, "weight", il), { 3, C, C }, 0);
                    b.conv2_b = create_tensor(tn(LLM_TENSOR_POSNET_CONV2, "bias", il), { 1, C }, 0);
                    break;
                case POSNET_ATTN:
                    b.attn_norm   = create_tensor(tn(LLM_TENSOR_POSNET_ATTN_NORM, "weight", il), { 1, C }, 0);
                    b.attn_norm_b = create_tensor(tn(LLM_TENSOR_POSNET_ATTN_NORM, "bias", il), { 1, C }, 0);
                    b.attn_q      = create_tensor(tn(LLM_TENSOR_POSNET_ATTN_Q, "weight", il), { 1, C, C }, 0);
                    b.attn_q_b    = create_tensor(tn(LLM_TENSOR_POSNET_ATTN_Q, "bias", il), { 1, C }, 0);
                    b.attn_k      = create_tensor(tn(LLM_TENSOR_POSNET_ATTN_K, "weight", il), { 1, C, C }, 0);
                    b.attn_k_b    = create_tensor(tn(LLM_TENSOR_POSNET_ATTN_K, "bias", il), { 1, C }, 0);
                    b.attn_v      = create_tensor(tn(LLM_TENSOR_POSNET_ATTN_V, "weight", il), { 1, C, C }, 0);
                    b.attn_v_b    = create_tensor(tn(LLM_TENSOR_POSNET_ATTN_V, "bias", il), { 1, C }, 0);
                    b.attn_o      = create_tensor(tn(LLM_TENSOR_POSNET_ATTN_OUTPUT, "weight", il), { 1, C, C }, 0);
                    b.attn_o_b    = create_tensor(tn(LLM_TENSOR_POSNET_ATTN_OUTPUT, "bias", il), { 1, C }, 0);
                    break;
                case POSNET_NORM:
                    b.attn_norm   = create_tensor(tn(LLM_TENSOR_POSNET_ATTN_NORM, "weight", il), { 1, C }, 0);
                    b.attn_norm_b = create_tensor(tn(LLM_TENSOR_POSNET_ATTN_NORM, "bias", il), { 1, C }, 0);
                    break;
            }
        }
        tok_norm   = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0), { C }, 0);
        tok_norm_b = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "bias", 0), { C }, 0);
        for (uint32_t i = 0; i < hparams.convnext.n_layer; ++i) {
            vomba_layer_convnext & b = layers[i].convnext;
            const int il = (int) i;
            b.dw     = create_tensor(tn(LLM_TENSOR_CONVNEXT_DW, "weight", il), { 7, 1, C2 }, 0);
            b.dw_b   = create_tensor(tn(LLM_TENSOR_CONVNEXT_DW, "bias", il), { 1, C2 }, 0);
            b.norm   = create_tensor(tn(LLM_TENSOR_CONVNEXT_NORM, "weight", il), { C2 }, 0);
            b.norm_b = create_tensor(tn(LLM_TENSOR_CONVNEXT_NORM, "bias", il), { C2 }, 0);
            b.pw1    = create_tensor(tn(LLM_TENSOR_CONVNEXT_PW1, "weight", il), { C2, n_ff }, 0);
            b.pw1_b  = create_tensor(tn(LLM_TENSOR_CONVNEXT_PW1, "bias", il), { n_ff }, 0);
            b.pw2    = create_tensor(tn(LLM_TENSOR_CONVNEXT_PW2, "weight", il), { n_ff, C2 }, 0);
            b.pw2_b  = create_tensor(tn(LLM_TENSOR_CONVNEXT_PW2, "bias", il), { C2 }, 0);
            b.gamma  = create_tensor(tn(LLM_TENSOR_CONVNEXT_GAMMA, "weight", il), { C2 }, 0);
        }
        output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { C2 }, 0);
        output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { C2 }, 0);
        output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { C2, n_out }, 0);
        output_b      = create_tensor(tn(LLM_TENSOR_OUTPUT, "bias"), { n_out }, 0);
    }

    // Constructing the context builds the graph. Nothing here keeps or frees the returned object.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_wavtokenizer_dec(*this, params);
    }
};

} // namespace

// The model type sits in an unnamed namespace, so code elsewhere obtains it through this function.
vomba_model * vomba_model_make_wavtokenizer_dec(const vomba_model_params & params) {
    return new vomba_model_wavtokenizer_dec(params);
}
