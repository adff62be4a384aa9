// The input and projection of the next-token-prediction blocks.

#define ZARN_FILE "src/models/nextn"
#include "nextn.h"

#include <memory>
#include <stdexcept>

// Gives a draft graph its start and its end, with the block's own layers left to the caller in
// between. llm_nextn_block comes first, as its index selects the layer the other functions take.
// llm_nextn_build_input then makes the inputs, llm_nextn_project merges them into one state for
// the block, and llm_nextn_head turns the block's output into logits. Inputs and results are
// handed over through g.res.
int llm_nextn_block(const llm_graph_context & g, const vomba_model & model, const std::string & arch,
                    const std::string & block) {
    auto need = [](bool ok, const std::string & text) {
        if (!ok) {
            throw std::runtime_error(text);
        }
    };
    need(g.hparams.n_layer_nextn > 0, arch + " MTP requires n_layer_nextn > 0");
    const int32_t off = g.cparams.nextn_layer_offset;
    // With 2 trailing blocks the offsets 0 and 1 pass and 2 throws. This must hold before the
    // offset is used to index model.layers.
    need(off >= 0 && (uint32_t) off < g.hparams.n_layer_nextn, "nextn_layer_offset out of range [0, n_layer_nextn)");
    // The trailing blocks lie behind the main layers: 61 main layers and offset 1 give index 62.
    const int il = (int) g.hparams.n_layer() + off;
    const vomba_layer & layer = model.layers[(size_t) il];
    need(layer.nextn_eh_proj != nullptr, block + " missing nextn.eh_proj");
    need(layer.nextn_enorm != nullptr, block + " missing nextn.enorm");
    need(layer.nextn_hnorm != nullptr, block + " missing nextn.hnorm");
    return il;
}

llm_nextn_input llm_nextn_build_input(const llm_graph_context & g, const vomba_model & model, const vomba_layer & layer,
                                      int il) {
    zarn_context * ctx0 = g.ctx0;
    auto inp = std::make_unique<llm_graph_input_embd_h>(g.n_embd);
    // Ids and embeddings both get a tensor, whichever the batch carries; the choice between them
    // falls at r.tok.
    inp->tokens = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, g.n_tokens);
    zarn_set_input(inp->tokens);
    inp->embd = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, g.hparams.n_embd_inp(), g.n_tokens);
    zarn_set_input(inp->embd);
    inp->h = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, g.n_embd, g.n_tokens);
    zarn_set_name(inp->h, "mtp_h_input");
    zarn_set_input(inp->h);
    g.res->t_inp_tokens = inp->tokens;
    g.res->t_inp_embd   = inp->embd;
    llm_nextn_input r;
    zarn_tensor * table = layer.nextn_embed_tokens != nullptr ? layer.nextn_embed_tokens : model.tok_embd;
    r.tok = g.ubatch.token != nullptr ? zarn_get_rows(ctx0, table, inp->tokens) : inp->embd;
    g.cb(r.tok, "mtp_tok_embd", il);
    r.h = inp->h;
    // The move leaves inp null, so r.tok and r.h have to be read from it before this point.
    g.res->add_input(std::move(inp));
    return r;
}

zarn_tensor * llm_nextn_project(const llm_graph_context & g, const vomba_layer & layer, const llm_nextn_input & in,
                                llm_norm_type norm, int il) {
    zarn_tensor * hn = g.build_norm(in.h, layer.nextn_hnorm, nullptr, norm, il);
    g.cb(hn, "mtp_hnorm", il);
    zarn_tensor * en = g.build_norm(in.tok, layer.nextn_enorm, nullptr, norm, il);
    g.cb(en, "mtp_enorm", il);
    // Joins along the width: two rows of 2048 become one of 4096, with the token count unchanged.
    // The token half must stay first, as the columns of eh_proj are tied to that order.
    zarn_tensor * c = zarn_concat(g.ctx0, en, hn, 0);
    g.cb(c, "mtp_concat", il);
    zarn_tensor * z = g.build_lora_mm(layer.nextn_eh_proj, c, layer.nextn_eh_proj_s);
    g.cb(z, "mtp_eh_proj", il);
    return z;
}

void llm_nextn_head(const llm_graph_context & g, const vomba_model & model, const vomba_layer & layer, zarn_tensor * out,
                    zarn_tensor * out_ids, int il) {
    zarn_tensor * norm_w = layer.nextn_shared_head_norm != nullptr ? layer.nextn_shared_head_norm : model.output_norm;
    zarn_tensor * hh = g.build_norm(out, norm_w, nullptr, LLM_NORM_RMS, -1);
    g.cb(hh, "h_nextn", -1);
    g.res->t_embd_nextn = hh;
    // Rows are picked after the norm, so t_embd_nextn keeps all of them: 8 tokens with 1 output
    // give 8 states and 1 row of logits.
    zarn_tensor * r = zarn_get_rows(g.ctx0, hh, out_ids);
    g.cb(r, "mtp_shared_head_norm", il);
    zarn_tensor * logits = layer.nextn_shared_head_head != nullptr
                               ? g.build_lora_mm(layer.nextn_shared_head_head, r, layer.nextn_shared_head_head_s)
                               : g.build_lora_mm(model.output, r, model.output_s);
    g.cb(logits, "result_output", -1);
    g.res->t_logits = logits;
    zarn_build_forward_expand(g.gf, logits);
    zarn_build_forward_expand(g.gf, hh);
}
