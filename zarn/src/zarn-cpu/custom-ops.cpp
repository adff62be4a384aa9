// MAP_CUSTOM1..3 and CUSTOM: every worker calls the graph builder's function with its own index; the
// function divides the work.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-recurrent.h"

#include "zarn-impl.h"

#include <cstring>

namespace {

// Copies the record out of the node's raw parameter bytes, which avoids reading them through a
// pointer of another type. Each caller gets its own copy, but userdata still points to one object
// shared by all workers.
zarn_custom_op_params record_of(const zarn_tensor * dst) {
    zarn_custom_op_params p;
    memcpy(&p, dst->op_params, sizeof(p));
    return p;
}

} // namespace

// There is no barrier here or in the variants below, so workers may be inside the function at the
// same time.
void zarn_compute_forward_map_custom1(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_custom_op_params p = record_of(dst);
    p.fun.custom1(dst, dst->src[0], params->ith, params->nth, p.userdata);
}

void zarn_compute_forward_map_custom2(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_custom_op_params p = record_of(dst);
    p.fun.custom2(dst, dst->src[0], dst->src[1], params->ith, params->nth, p.userdata);
}

void zarn_compute_forward_map_custom3(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_custom_op_params p = record_of(dst);
    p.fun.custom3(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth, p.userdata);
}

// Passes no sources as arguments; the function can reach them through dst->src.
void zarn_compute_forward_custom(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_custom_op_params p = record_of(dst);
    p.fun.custom(dst, params->ith, params->nth, p.userdata);
}
