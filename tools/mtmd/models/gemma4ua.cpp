// Raw sample frames projected: one token per frame, RMS-normalised without a weight.

#include "models.h"

zarn_cgraph * clip_graph_gemma4ua::build() {
    zarn_tensor * inp = build_inp_raw(1);
    zarn_tensor * cur = zarn_cont(ctx0, zarn_transpose(ctx0, zarn_reshape_2d(ctx0, inp, img.nx, img.ny)));
    cur               = zarn_rms_norm(ctx0, cur, eps);
    cur               = build_mm(model.mm_input_proj_w, cur);
    cb(cur, "projected", -1);
    zarn_build_forward_expand(gf, cur);
    return gf;
}
