#pragma once

// The Metal backend: one backend per Metal device, whose buffers are shared, private or host-mapped.
// On a machine without a Metal device its registry lists no device (one log line says so); with
// ZARN_METAL_FAKE=1 it lists one recording device that computes the supported operators on the host.
// Backends are freed with zarn_backend_free, which waits for their work first. A backend object serves
// one caller at a time; graph computation returns before the device finished (see synchronize).

#include "zarn-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef bool (*zarn_metal_abort_callback)(void * data);

// Whether a Metal device exists here (or the recording one is enabled); logs nothing. The
// framework's registry lists the Metal backend only then, so the CPU road stays as it is.
bool               zarn_backend_metal_is_available(void);
// The registry (never null; without a device it lists none and logs one line saying so).
zarn_backend_reg_t zarn_backend_metal_reg(void);
// A backend on device 0, or null when there is no device.
zarn_backend_t     zarn_backend_metal_init(void);
// True for a Metal backend; false for null or any other backend.
bool               zarn_backend_is_metal(zarn_backend_t backend);
// The following three require a Metal backend (abort otherwise).
void               zarn_backend_metal_set_abort_callback(zarn_backend_t backend, zarn_metal_abort_callback callback, void * user_data);
bool               zarn_backend_metal_supports_family(zarn_backend_t backend, int family);
void               zarn_backend_metal_capture_next_compute(zarn_backend_t backend);

#ifdef __cplusplus
}
#endif
