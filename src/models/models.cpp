// Turns an architecture id into a newly created model. A lookup tries the overrides first, then
// the constant table expanded from VOMBA_MODEL_FACTORIES, and throws when neither knows the id.
// The override map is shared, changeable state, so both public functions take the same mutex
// before touching it; the table never changes and is read without a lock.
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

// Every architecture with a class.
#define VOMBA_MODEL_TABLE_ROW(arch, stem) { arch, vomba_model_make_##stem },
const arch_class k_arch_classes[] = { VOMBA_MODEL_FACTORIES(VOMBA_MODEL_TABLE_ROW) };
#undef VOMBA_MODEL_TABLE_ROW

std::mutex & override_mutex() {
    static std::mutex m;
    return m;
}

// Callers must hold override_mutex() for as long as they use the map or an iterator into it.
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
    // Erasing an id that has no override does nothing, so a reset may be repeated.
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
            // The override's factory runs with the lock still held, so it must not call either
            // public function here: std::mutex is not recursive. Factories from the table run
            // after the lock is released.
            return it->second(params);
        }
    }
    const arch_class * c = find_class(arch);
    if (c == nullptr) {
        throw std::runtime_error(std::string("unsupported model architecture: '") + llm_arch_name(arch) + "'");
    }
    return c->make(params);
}
