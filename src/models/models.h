#pragma once

// The architecture classes and the factory that maps an architecture id to its class.
// A new architecture: its class in src/models/<name>.cpp, its line in its family's source list
// (src/models/models*.cmake) and its line in VOMBA_MODEL_FACTORIES below.

#include "../vomba-model.h"

using vomba_model_make_fn = vomba_model * (*)(const vomba_model_params & params);

// A new model of the class of arch. Throws "unsupported model architecture: '<name>'" for an
// architecture without a class.
vomba_model * vomba_model_mapping(llm_arch arch, const vomba_model_params & params);

// The decoder graph of a block draft over deepseek4 layers (its architecture "dflash"); head_fn, when
// the draft has its Markov head, corrects the block's logits after them.
using vomba_dflash_head_fn = void (*)(llm_graph_context & g, const vomba_model & model);
llm_graph_context * vomba_dsv4_dflash_graph(const vomba_model & model, const llm_graph_params & params,
                                            vomba_dflash_head_fn head_fn);

// The keys every deepseek4 layer reads (query rank, window, experts, grouped output, stream mixing),
// for the model and for a block draft over its layers.
struct vomba_model_loader;
void vomba_dsv4_load_layer_keys(vomba_model_loader & ml, vomba_hparams & hp);

// A block draft's token embeddings and output head: its own, else those of the target it drafts for
// (cparams.ctx_other). Throws "<family> decoder requires the target model's ..." when neither has them.
struct vomba_cparams;
void vomba_draft_embd_and_head(const vomba_model & model, const vomba_cparams & cparams, const char * family,
                               zarn_tensor ** tok_embd, zarn_tensor ** head_w);

// Test support: a fixture class stands in for an architecture until reset with null.
void vomba_model_mapping_override(llm_arch arch, vomba_model_make_fn make);

// One line per architecture with a class: its id and the stem of its factory
// vomba_model_make_<stem>, defined beside the class in src/models/<name>.cpp. The factory table
// (models.cpp) is made from this list.
#define VOMBA_MODEL_FACTORIES(X)                 \
    X(LLM_ARCH_VOMBA, vomba)                     \
    X(LLM_ARCH_BAICHUAN, baichuan)               \
    X(LLM_ARCH_REFACT, refact)                   \
    X(LLM_ARCH_QWEN, qwen)                       \
    X(LLM_ARCH_QWEN2, qwen2)                     \
    X(LLM_ARCH_QWEN3, qwen3)                     \
    X(LLM_ARCH_ORION, orion)                     \
    X(LLM_ARCH_INTERNLM2, internlm2)             \
    X(LLM_ARCH_XVERSE, xverse)                   \
    X(LLM_ARCH_ARCEE, arcee)                     \
    X(LLM_ARCH_SMOLLM3, smollm3)                 \
    X(LLM_ARCH_SEED_OSS, seed_oss)               \
    X(LLM_ARCH_VOMBA_EMBED, vomba_embed)         \
    X(LLM_ARCH_MAINCODER, maincoder)             \
    X(LLM_ARCH_GEMMA, gemma)                     \
    X(LLM_ARCH_GEMMA2, gemma2)                   \
    X(LLM_ARCH_GEMMA3, gemma3)                   \
    X(LLM_ARCH_PHI2, phi2)                       \
    X(LLM_ARCH_PHI3, phi3)                       \
    X(LLM_ARCH_PHIMOE, phimoe)                   \
    X(LLM_ARCH_QWEN2VL, qwen2vl)                 \
    X(LLM_ARCH_QWEN3VL, qwen3vl)                 \
    X(LLM_ARCH_APERTUS, apertus)                 \
    X(LLM_ARCH_TALKIE, talkie)                   \
    X(LLM_ARCH_GRANITE, granite)                 \
    X(LLM_ARCH_GRANITEMOE, granite_moe)          \
    X(LLM_ARCH_MINICPM, minicpm)                 \
    X(LLM_ARCH_DECI, deci)                       \
    X(LLM_ARCH_NANBEIGE, nanbeige)               \
    X(LLM_ARCH_CHATGLM, chatglm)                 \
    X(LLM_ARCH_GLM4, glm4)                       \
    X(LLM_ARCH_EXAONE, exaone)                   \
    X(LLM_ARCH_EXAONE4, exaone4)                 \
    X(LLM_ARCH_ERNIE4_5, ernie4_5)               \
    X(LLM_ARCH_PADDLEOCR, paddleocr)             \
    X(LLM_ARCH_PLAMO, plamo)                     \
    X(LLM_ARCH_PLAMO3, plamo3)                   \
    X(LLM_ARCH_PLM, plm)                         \
    X(LLM_ARCH_MINICPM3, minicpm3)               \
    X(LLM_ARCH_HUNYUAN_VL, hunyuan_vl)           \
    X(LLM_ARCH_HUNYUAN_DENSE, hunyuan_dense)     \
    X(LLM_ARCH_PANGU_EMBEDDED, pangu_embed)      \
    X(LLM_ARCH_COMMAND_R, command_r)             \
    X(LLM_ARCH_COHERE2, cohere2)                 \
    X(LLM_ARCH_OLMO, olmo)                       \
    X(LLM_ARCH_OLMO2, olmo2)                     \
    X(LLM_ARCH_OPENELM, openelm)                 \
    X(LLM_ARCH_EAGLE3, eagle3)                   \
    X(LLM_ARCH_GEMMA4_ASSISTANT, gemma4_assistant) \
    X(LLM_ARCH_BITNET, bitnet)                   \
    X(LLM_ARCH_GPTNEOX, gptneox)                 \
    X(LLM_ARCH_FALCON, falcon)                   \
    X(LLM_ARCH_STABLELM, stablelm)               \
    X(LLM_ARCH_GPT2, gpt2)                       \
    X(LLM_ARCH_STARCODER, starcoder)             \
    X(LLM_ARCH_CODESHELL, codeshell)             \
    X(LLM_ARCH_STARCODER2, starcoder2)           \
    X(LLM_ARCH_NEMOTRON, nemotron)               \
    X(LLM_ARCH_JAIS2, jais2)                     \
    X(LLM_ARCH_BLOOM, bloom)                     \
    X(LLM_ARCH_MPT, mpt)                         \
    X(LLM_ARCH_JAIS, jais)                       \
    X(LLM_ARCH_GEMMA3N, gemma3n)                 \
    X(LLM_ARCH_CHAMELEON, chameleon)             \
    X(LLM_ARCH_COGVLM, cogvlm)                   \
    X(LLM_ARCH_QWEN3MOE, qwen3moe)               \
    X(LLM_ARCH_QWEN2MOE, qwen2moe)               \
    X(LLM_ARCH_QWEN3VLMOE, qwen3vlmoe)           \
    X(LLM_ARCH_OLMOE, olmoe)                     \
    X(LLM_ARCH_DEEPSEEK, deepseek)               \
    X(LLM_ARCH_DOTS1, dots1)                     \
    X(LLM_ARCH_HUNYUAN_MOE, hunyuan_moe)         \
    X(LLM_ARCH_BAILINGMOE, bailingmoe)           \
    X(LLM_ARCH_BAILINGMOE2, bailingmoe2)         \
    X(LLM_ARCH_MINIMAX_M2, minimax_m2)           \
    X(LLM_ARCH_MINIMAX_M3, minimax_m3)           \
    X(LLM_ARCH_ERNIE4_5_MOE, ernie4_5_moe)       \
    X(LLM_ARCH_DBRX, dbrx)                       \
    X(LLM_ARCH_ARCTIC, arctic)                   \
    X(LLM_ARCH_GROK, grok)                       \
    X(LLM_ARCH_GPT_OSS, openai_moe)              \
    X(LLM_ARCH_DEEPSEEK2, deepseek2)             \
    X(LLM_ARCH_DEEPSEEK2_OCR, deepseek2ocr)      \
    X(LLM_ARCH_MISTRAL4, mistral4)               \
    X(LLM_ARCH_DEEPSEEK32, deepseek32)           \
    X(LLM_ARCH_GLM_DSA, glm_dsa)                 \
    X(LLM_ARCH_HY_V3, hy_v3)                     \
    X(LLM_ARCH_COHERE2MOE, cohere2moe)           \
    X(LLM_ARCH_MIMO2, mimo2)                     \
    X(LLM_ARCH_STEP35, step35)                   \
    X(LLM_ARCH_DFLASH, dflash)                   \
    X(LLM_ARCH_DEEPSEEK4, deepseek4)             \
    X(LLM_ARCH_GLM4MOE, glm4_moe)                \
    X(LLM_ARCH_EXAONE_MOE, exaone_moe)           \
    X(LLM_ARCH_MELLUM, mellum)                   \
    X(LLM_ARCH_SMALLTHINKER, smallthinker)       \
    X(LLM_ARCH_AFMOE, afmoe)                     \
    X(LLM_ARCH_LAGUNA, laguna)                   \
    X(LLM_ARCH_GROVEMOE, grovemoe)               \
    X(LLM_ARCH_MISTRAL3, mistral3)               \
    X(LLM_ARCH_VOMBA4, vomba4)                   \
    X(LLM_ARCH_GEMMA4, gemma4)                   \
    X(LLM_ARCH_MAMBA, mamba)                     \
    X(LLM_ARCH_MAMBA2, mamba2)                   \
    X(LLM_ARCH_JAMBA, jamba)                     \
    X(LLM_ARCH_FALCON_H1, falcon_h1)             \
    X(LLM_ARCH_GRANITEHYBRID, granite_hybrid)    \
    X(LLM_ARCH_NEMOTRON_H, nemotron_h)           \
    X(LLM_ARCH_NEMOTRON_H_MOE, nemotron_h_moe)   \
    X(LLM_ARCH_LFM2, lfm2)                       \
    X(LLM_ARCH_LFM2MOE, lfm2moe)                 \
    X(LLM_ARCH_PLAMO2, plamo2)                   \
    X(LLM_ARCH_QWEN35, qwen35)                   \
    X(LLM_ARCH_QWEN35MOE, qwen35moe)             \
    X(LLM_ARCH_QWEN3NEXT, qwen3next)             \
    X(LLM_ARCH_KIMI_LINEAR, kimi_linear)         \
    X(LLM_ARCH_RWKV6, rwkv6)                     \
    X(LLM_ARCH_RWKV6QWEN2, rwkv6qwen2)           \
    X(LLM_ARCH_RWKV7, rwkv7)                     \
    X(LLM_ARCH_ARWKV7, arwkv7)                   \
    X(LLM_ARCH_BERT, bert)                       \
    X(LLM_ARCH_JINA_BERT_V2, jina_bert_v2)       \
    X(LLM_ARCH_JINA_BERT_V3, jina_bert_v3)       \
    X(LLM_ARCH_NOMIC_BERT, nomic_bert)           \
    X(LLM_ARCH_NOMIC_BERT_MOE, nomic_bert_moe)   \
    X(LLM_ARCH_EUROBERT, eurobert)               \
    X(LLM_ARCH_NEO_BERT, neo_bert)               \
    X(LLM_ARCH_MODERN_BERT, modern_bert)         \
    X(LLM_ARCH_GEMMA_EMBEDDING, gemma_embedding) \
    X(LLM_ARCH_T5, t5)                           \
    X(LLM_ARCH_T5ENCODER, t5encoder)             \
    X(LLM_ARCH_DREAM, dream)                     \
    X(LLM_ARCH_LLADA, llada)                     \
    X(LLM_ARCH_LLADA_MOE, llada_moe)             \
    X(LLM_ARCH_RND1, rnd1)                       \
    X(LLM_ARCH_WAVTOKENIZER_DEC, wavtokenizer_dec)

#define VOMBA_MODEL_DECLARE_FACTORY(arch, stem) vomba_model * vomba_model_make_##stem(const vomba_model_params & params);
VOMBA_MODEL_FACTORIES(VOMBA_MODEL_DECLARE_FACTORY)
#undef VOMBA_MODEL_DECLARE_FACTORY
