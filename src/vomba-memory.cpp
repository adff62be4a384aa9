// Reduces two statuses to one by testing for failure before anything else, so a failed s1 still
// surfaces when s0 succeeded, and of two failures s0's is the one returned.
#define ZARN_FILE "src/vomba-memory"
#include "vomba-memory.h"

vomba_memory_status vomba_memory_status_combine(vomba_memory_status s0, vomba_memory_status s1) {
    if (vomba_memory_status_is_fail(s0)) {
        return s0;
    }
    if (vomba_memory_status_is_fail(s1)) {
        return s1;
    }
    if (s0 == VOMBA_MEMORY_STATUS_NO_UPDATE && s1 == VOMBA_MEMORY_STATUS_NO_UPDATE) {
        return VOMBA_MEMORY_STATUS_NO_UPDATE;
    }
    return VOMBA_MEMORY_STATUS_SUCCESS;
}

bool vomba_memory_status_is_fail(vomba_memory_status status) {
    return status == VOMBA_MEMORY_STATUS_FAILED_PREPARE || status == VOMBA_MEMORY_STATUS_FAILED_COMPUTE;
}
