#define ZARN_FILE "src/models/models"
#include "models.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace {

struct arch_class {
    llm_arch            arch;
    const char *        class_name;
    vomba_model_make_fn make; // null until the class is built
};

template <typename T>
vomba_model * make(const vomba_model_params & params) {
    return new T(params);
}

// Every architecture with a class, in id order.
const arch_class k_arch_classes[] = {
    { LLM_ARCH_VOMBA, "vomba_model_vomba", make<vomba_model_vomba> },
    { LLM_ARCH_VOMBA4, "vomba_model_vomba4", nullptr },
    { LLM_ARCH_DECI, "vomba_model_deci", nullptr },
    { LLM_ARCH_FALCON, "vomba_model_falcon", nullptr },
    { LLM_ARCH_BAICHUAN, "vomba_model_baichuan", nullptr },
    { LLM_ARCH_GROK, "vomba_model_grok", nullptr },
    { LLM_ARCH_GPT2, "vomba_model_gpt2", nullptr },
    { LLM_ARCH_GPTNEOX, "vomba_model_gptneox", nullptr },
    { LLM_ARCH_MPT, "vomba_model_mpt", nullptr },
    { LLM_ARCH_STARCODER, "vomba_model_starcoder", nullptr },
    { LLM_ARCH_REFACT, "vomba_model_refact", nullptr },
    { LLM_ARCH_BERT, "vomba_model_bert", nullptr },
    { LLM_ARCH_MODERN_BERT, "vomba_model_modern_bert", nullptr },
    { LLM_ARCH_NOMIC_BERT, "vomba_model_nomic_bert", nullptr },
    { LLM_ARCH_NOMIC_BERT_MOE, "vomba_model_nomic_bert_moe", nullptr },
    { LLM_ARCH_NEO_BERT, "vomba_model_neo_bert", nullptr },
    { LLM_ARCH_JINA_BERT_V2, "vomba_model_jina_bert_v2", nullptr },
    { LLM_ARCH_JINA_BERT_V3, "vomba_model_jina_bert_v3", nullptr },
    { LLM_ARCH_EUROBERT, "vomba_model_eurobert", nullptr },
    { LLM_ARCH_BLOOM, "vomba_model_bloom", nullptr },
    { LLM_ARCH_STABLELM, "vomba_model_stablelm", nullptr },
    { LLM_ARCH_QWEN, "vomba_model_qwen", nullptr },
    { LLM_ARCH_QWEN2, "vomba_model_qwen2", nullptr },
    { LLM_ARCH_QWEN2MOE, "vomba_model_qwen2moe", nullptr },
    { LLM_ARCH_QWEN2VL, "vomba_model_qwen2vl", nullptr },
    { LLM_ARCH_QWEN3, "vomba_model_qwen3", nullptr },
    { LLM_ARCH_QWEN3MOE, "vomba_model_qwen3moe", nullptr },
    { LLM_ARCH_QWEN3NEXT, "vomba_model_qwen3next", nullptr },
    { LLM_ARCH_QWEN3VL, "vomba_model_qwen3vl", nullptr },
    { LLM_ARCH_QWEN3VLMOE, "vomba_model_qwen3vlmoe", nullptr },
    { LLM_ARCH_QWEN35, "vomba_model_qwen35", nullptr },
    { LLM_ARCH_QWEN35MOE, "vomba_model_qwen35moe", nullptr },
    { LLM_ARCH_PHI2, "vomba_model_phi2", nullptr },
    { LLM_ARCH_PHI3, "vomba_model_phi3", nullptr },
    { LLM_ARCH_PHIMOE, "vomba_model_phimoe", nullptr },
    { LLM_ARCH_PLAMO, "vomba_model_plamo", nullptr },
    { LLM_ARCH_PLAMO2, "vomba_model_plamo2", nullptr },
    { LLM_ARCH_PLAMO3, "vomba_model_plamo3", nullptr },
    { LLM_ARCH_CODESHELL, "vomba_model_codeshell", nullptr },
    { LLM_ARCH_ORION, "vomba_model_orion", nullptr },
    { LLM_ARCH_INTERNLM2, "vomba_model_internlm2", nullptr },
    { LLM_ARCH_MINICPM, "vomba_model_minicpm", nullptr },
    { LLM_ARCH_MINICPM3, "vomba_model_minicpm3", nullptr },
    { LLM_ARCH_GEMMA, "vomba_model_gemma", nullptr },
    { LLM_ARCH_GEMMA2, "vomba_model_gemma2", nullptr },
    { LLM_ARCH_GEMMA3, "vomba_model_gemma3", nullptr },
    { LLM_ARCH_GEMMA3N, "vomba_model_gemma3n", nullptr },
    { LLM_ARCH_GEMMA4, "vomba_model_gemma4", nullptr },
    { LLM_ARCH_GEMMA4_ASSISTANT, "vomba_model_gemma4_assistant", nullptr },
    { LLM_ARCH_GEMMA_EMBEDDING, "vomba_model_gemma_embedding", nullptr },
    { LLM_ARCH_STARCODER2, "vomba_model_starcoder2", nullptr },
    { LLM_ARCH_MAMBA, "vomba_model_mamba", nullptr },
    { LLM_ARCH_MAMBA2, "vomba_model_mamba2", nullptr },
    { LLM_ARCH_JAMBA, "vomba_model_jamba", nullptr },
    { LLM_ARCH_FALCON_H1, "vomba_model_falcon_h1", nullptr },
    { LLM_ARCH_XVERSE, "vomba_model_xverse", nullptr },
    { LLM_ARCH_COMMAND_R, "vomba_model_command_r", nullptr },
    { LLM_ARCH_COHERE2, "vomba_model_cohere2", nullptr },
    { LLM_ARCH_COHERE2MOE, "vomba_model_cohere2moe", nullptr },
    { LLM_ARCH_DBRX, "vomba_model_dbrx", nullptr },
    { LLM_ARCH_OLMO, "vomba_model_olmo", nullptr },
    { LLM_ARCH_OLMO2, "vomba_model_olmo2", nullptr },
    { LLM_ARCH_OLMOE, "vomba_model_olmoe", nullptr },
    { LLM_ARCH_OPENELM, "vomba_model_openelm", nullptr },
    { LLM_ARCH_ARCTIC, "vomba_model_arctic", nullptr },
    { LLM_ARCH_DEEPSEEK, "vomba_model_deepseek", nullptr },
    { LLM_ARCH_DEEPSEEK2, "vomba_model_deepseek2", nullptr },
    { LLM_ARCH_DEEPSEEK2_OCR, "vomba_model_deepseek2ocr", nullptr },
    { LLM_ARCH_DEEPSEEK32, "vomba_model_deepseek32", nullptr },
    { LLM_ARCH_DEEPSEEK4, "vomba_model_deepseek4", nullptr },
    { LLM_ARCH_CHATGLM, "vomba_model_chatglm", nullptr },
    { LLM_ARCH_GLM4, "vomba_model_glm4", nullptr },
    { LLM_ARCH_GLM4MOE, "vomba_model_glm4_moe", nullptr },
    { LLM_ARCH_GLM_DSA, "vomba_model_glm_dsa", nullptr },
    { LLM_ARCH_BITNET, "vomba_model_bitnet", nullptr },
    { LLM_ARCH_T5, "vomba_model_t5", nullptr },
    { LLM_ARCH_T5ENCODER, "vomba_model_t5encoder", nullptr },
    { LLM_ARCH_JAIS, "vomba_model_jais", nullptr },
    { LLM_ARCH_JAIS2, "vomba_model_jais2", nullptr },
    { LLM_ARCH_NEMOTRON, "vomba_model_nemotron", nullptr },
    { LLM_ARCH_NEMOTRON_H, "vomba_model_nemotron_h", nullptr },
    { LLM_ARCH_NEMOTRON_H_MOE, "vomba_model_nemotron_h_moe", nullptr },
    { LLM_ARCH_EXAONE, "vomba_model_exaone", nullptr },
    { LLM_ARCH_EXAONE4, "vomba_model_exaone4", nullptr },
    { LLM_ARCH_EXAONE_MOE, "vomba_model_exaone_moe", nullptr },
    { LLM_ARCH_RWKV6, "vomba_model_rwkv6", nullptr },
    { LLM_ARCH_RWKV6QWEN2, "vomba_model_rwkv6qwen2", nullptr },
    { LLM_ARCH_RWKV7, "vomba_model_rwkv7", nullptr },
    { LLM_ARCH_ARWKV7, "vomba_model_arwkv7", nullptr },
    { LLM_ARCH_GRANITE, "vomba_model_granite", nullptr },
    { LLM_ARCH_GRANITEMOE, "vomba_model_granite_moe", nullptr },
    { LLM_ARCH_GRANITEHYBRID, "vomba_model_granite_hybrid", nullptr },
    { LLM_ARCH_CHAMELEON, "vomba_model_chameleon", nullptr },
    { LLM_ARCH_WAVTOKENIZER_DEC, "vomba_model_wavtokenizer_dec", nullptr },
    { LLM_ARCH_PLM, "vomba_model_plm", nullptr },
    { LLM_ARCH_BAILINGMOE, "vomba_model_bailingmoe", nullptr },
    { LLM_ARCH_BAILINGMOE2, "vomba_model_bailingmoe2", nullptr },
    { LLM_ARCH_DOTS1, "vomba_model_dots1", nullptr },
    { LLM_ARCH_ARCEE, "vomba_model_arcee", nullptr },
    { LLM_ARCH_AFMOE, "vomba_model_afmoe", nullptr },
    { LLM_ARCH_LAGUNA, "vomba_model_laguna", nullptr },
    { LLM_ARCH_ERNIE4_5, "vomba_model_ernie4_5", nullptr },
    { LLM_ARCH_ERNIE4_5_MOE, "vomba_model_ernie4_5_moe", nullptr },
    { LLM_ARCH_HUNYUAN_MOE, "vomba_model_hunyuan_moe", nullptr },
    { LLM_ARCH_HUNYUAN_DENSE, "vomba_model_hunyuan_dense", nullptr },
    { LLM_ARCH_HUNYUAN_VL, "vomba_model_hunyuan_vl", nullptr },
    { LLM_ARCH_HY_V3, "vomba_model_hy_v3", nullptr },
    { LLM_ARCH_SMOLLM3, "vomba_model_smollm3", nullptr },
    { LLM_ARCH_GPT_OSS, "vomba_model_openai_moe", nullptr },
    { LLM_ARCH_LFM2, "vomba_model_lfm2", nullptr },
    { LLM_ARCH_LFM2MOE, "vomba_model_lfm2moe", nullptr },
    { LLM_ARCH_DREAM, "vomba_model_dream", nullptr },
    { LLM_ARCH_SMALLTHINKER, "vomba_model_smallthinker", nullptr },
    { LLM_ARCH_LLADA, "vomba_model_llada", nullptr },
    { LLM_ARCH_LLADA_MOE, "vomba_model_llada_moe", nullptr },
    { LLM_ARCH_SEED_OSS, "vomba_model_seed_oss", nullptr },
    { LLM_ARCH_GROVEMOE, "vomba_model_grovemoe", nullptr },
    { LLM_ARCH_APERTUS, "vomba_model_apertus", nullptr },
    { LLM_ARCH_MINIMAX_M2, "vomba_model_minimax_m2", nullptr },
    { LLM_ARCH_COGVLM, "vomba_model_cogvlm", nullptr },
    { LLM_ARCH_RND1, "vomba_model_rnd1", nullptr },
    { LLM_ARCH_PANGU_EMBEDDED, "vomba_model_pangu_embed", nullptr },
    { LLM_ARCH_MISTRAL3, "vomba_model_mistral3", nullptr },
    { LLM_ARCH_MISTRAL4, "vomba_model_mistral4", nullptr },
    { LLM_ARCH_PADDLEOCR, "vomba_model_paddleocr", nullptr },
    { LLM_ARCH_MIMO2, "vomba_model_mimo2", nullptr },
    { LLM_ARCH_STEP35, "vomba_model_step35", nullptr },
    { LLM_ARCH_VOMBA_EMBED, "vomba_model_vomba_embed", make<vomba_model_vomba_embed> },
    { LLM_ARCH_MAINCODER, "vomba_model_maincoder", nullptr },
    { LLM_ARCH_KIMI_LINEAR, "vomba_model_kimi_linear", nullptr },
    { LLM_ARCH_TALKIE, "vomba_model_talkie", nullptr },
    { LLM_ARCH_MELLUM, "vomba_model_mellum", nullptr },
    { LLM_ARCH_EAGLE3, "vomba_model_eagle3", nullptr },
    { LLM_ARCH_MINIMAX_M3, "vomba_model_minimax_m3", nullptr },
    { LLM_ARCH_DFLASH, "vomba_model_dflash", nullptr },
    { LLM_ARCH_NANBEIGE, "vomba_model_nanbeige", nullptr },
};

std::mutex & override_mutex() {
    static std::mutex m;
    return m;
}

std::map<llm_arch, vomba_model_make_fn> & overrides() {
    static std::map<llm_arch, vomba_model_make_fn> m;
    return m;
}

const arch_class * find_class(llm_arch arch) {
    for (const arch_class & c : k_arch_classes) {
        if (c.arch == arch) {
            return &c;
        }
    }
    return nullptr;
}

} // namespace

const char * vomba_model_class_name(llm_arch arch) {
    const arch_class * c = find_class(arch);
    return c != nullptr ? c->class_name : nullptr;
}

void vomba_model_mapping_override(llm_arch arch, vomba_model_make_fn make) {
    std::lock_guard<std::mutex> lock(override_mutex());
    if (make == nullptr) {
        overrides().erase(arch);
    } else {
        overrides()[arch] = make;
    }
}

vomba_model * vomba_model_mapping(llm_arch arch, const vomba_model_params & params) {
    {
        std::lock_guard<std::mutex> lock(override_mutex());
        const auto it = overrides().find(arch);
        if (it != overrides().end()) {
            return it->second(params);
        }
    }
    const arch_class * c = find_class(arch);
    if (c == nullptr || c->make == nullptr) {
        throw std::runtime_error(std::string("unsupported model architecture: '") + llm_arch_name(arch) + "'");
    }
    return c->make(params);
}
