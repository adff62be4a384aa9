// LoRA adapters and control vectors: the graph builders cannot apply either yet, so every request for
// one fails with a reason rather than being accepted and silently ignored.

#include "vomba-impl.h"
#include "vomba.h"

struct vomba_adapter_lora * vomba_adapter_lora_init(struct vomba_model * model, const char * path_lora) {
    (void) model;
    VOMBA_LOG_ERROR("%s: failed to apply lora adapter: LoRA adapters are not available in this build ('%s')\n",
                    __func__, path_lora != nullptr ? path_lora : "");
    return nullptr;
}

void vomba_adapter_lora_free(struct vomba_adapter_lora * adapter) {
    (void) adapter; // none can exist
}

int32_t vomba_adapter_meta_val_str(const struct vomba_adapter_lora * adapter, const char * key, char * buf,
                                   size_t buf_size) {
    (void) adapter;
    (void) key;
    if (buf != nullptr && buf_size > 0) {
        buf[0] = '\0';
    }
    return -1;
}

int32_t vomba_set_adapters_lora(struct vomba_context * ctx, struct vomba_adapter_lora ** adapters, size_t n_adapters,
                                float * scales) {
    (void) ctx;
    ZARN_ASSERT((n_adapters == 0 || (adapters != nullptr && scales != nullptr)) && "invalid vomba_set_adapters_lora call");
    return 0;
}

int32_t vomba_set_adapter_cvec(struct vomba_context * ctx, const float * data, size_t len, int32_t n_embd,
                               int32_t il_start, int32_t il_end) {
    (void) ctx;
    (void) len;
    (void) n_embd;
    VOMBA_LOG_DEBUG("%s: il_start = %d, il_end = %d\n", "set_adapter_cvec", il_start, il_end);
    if (data == nullptr) {
        return 0; // switched off: nothing to apply
    }
    VOMBA_LOG_ERROR("%s: control vectors are not available in this build\n", __func__);
    return -1;
}
