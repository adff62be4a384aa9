#define ZARN_FILE "src/models/models"
#include "models.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace {

struct arch_class {
    llm_arch            arch;
    vomba_model_make_fn make;
};

// Every architecture with a class, in id order.
const arch_class k_arch_classes[] = {
    { LLM_ARCH_VOMBA,        vomba_model_make_vomba },
    { LLM_ARCH_BAICHUAN,     vomba_model_make_baichuan },
    { LLM_ARCH_REFACT,       vomba_model_make_refact },
    { LLM_ARCH_QWEN,         vomba_model_make_qwen },
    { LLM_ARCH_QWEN2,        vomba_model_make_qwen2 },
    { LLM_ARCH_QWEN3,        vomba_model_make_qwen3 },
    { LLM_ARCH_ORION,        vomba_model_make_orion },
    { LLM_ARCH_INTERNLM2,    vomba_model_make_internlm2 },
    { LLM_ARCH_XVERSE,       vomba_model_make_xverse },
    { LLM_ARCH_ARCEE,        vomba_model_make_arcee },
    { LLM_ARCH_SMOLLM3,      vomba_model_make_smollm3 },
    { LLM_ARCH_SEED_OSS,     vomba_model_make_seed_oss },
    { LLM_ARCH_VOMBA_EMBED,  vomba_model_make_vomba_embed },
    { LLM_ARCH_MAINCODER,    vomba_model_make_maincoder },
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
    if (c == nullptr) {
        throw std::runtime_error(std::string("unsupported model architecture: '") + llm_arch_name(arch) + "'");
    }
    return c->make(params);
}
