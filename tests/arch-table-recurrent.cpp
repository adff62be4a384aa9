// Table rows of the state-space decoders: Mamba's scan with one decay per channel and state and a
// time step of low rank, Mamba-2's with one decay per head and B and C shared by groups of heads.

#include "arch-table.h"

namespace {

void mamba(tiny_model_spec & s) {
    s.opt.ssm         = 1;
    s.opt.ssm_d_state = 8;
    s.opt.ssm_d_conv  = 4;
    s.opt.ssm_dt_rank = 4;
}

void mamba2(tiny_model_spec & s, uint32_t n_head, uint32_t n_group) {
    s.opt.ssm         = 2;
    s.opt.ssm_d_state = 8;
    s.opt.ssm_d_conv  = 4;
    s.opt.ssm_dt_rank = n_head;
    s.opt.ssm_n_group = n_group;
}

} // namespace

const std::vector<arch_case> & arch_rows_recurrent() {
    static const std::vector<arch_case> rows = {
        { "mamba",  mamba, "?B", "one decay per channel and state, dt of rank 4, own head" },
        { "mamba",  [](tiny_model_spec & s) { mamba(s); s.tied_output = true; s.opt.ssm_d_conv = 2; }, "?B",
          "a convolution of width 2 (one stored column), tied head" },
        { "mamba",  [](tiny_model_spec & s) { mamba(s); s.opt.ssm_dt_b_c_rms = true; }, "?B",
          "dt, B and C RMS-normalised without weights" },
        { "mamba",  [](tiny_model_spec & s) { mamba(s); s.opt.ssm_bc_norms = true; }, "?B",
          "all three norm weights: normalised although the flag is off" },
        { "mamba",  [](tiny_model_spec & s) {
              mamba(s);
              s.opt.ssm_bc_norms = true;
              s.skip = [](const std::string & n) { return n.find("ssm_c_norm") != std::string::npos; };
          }, "?B", "only some norm weights: nothing normalised" },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 8, 2); }, "?B", "8 heads of 16, 2 groups, grouped norm" },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 4, 1); s.opt.ssm_d_conv = 3; }, "?B",
          "4 heads of 32 sharing one group, convolution of width 3" },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 16, 4); s.opt.ssm_d_inner = 96; s.opt.ssm_d_state = 17; }, "?B",
          "inner width 96 (not 2 n_embd), state 17: a scan tail past the 16-wide blocks" },
    };
    return rows;
}

const std::vector<load_fault_case> & arch_load_faults_recurrent() {
    static const std::vector<load_fault_case> rows = {
        { "mamba",  [](tiny_model_spec & s) { mamba(s); s.opt.ssm_d_inner = 96; }, "inner width 3/2 n_embd",
          "only an expansion factor of 2 is supported for now" },
        { "mamba",  [](tiny_model_spec & s) { mamba(s); s.opt.ssm_d_state = 0; }, "a state of width 0",
          "ssm.state_size = 0" },
        { "mamba",  [](tiny_model_spec & s) { mamba(s); s.opt.ssm_d_conv = 0; }, "a convolution of width 0",
          "ssm.conv_kernel = 0" },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 8, 2); s.opt.ssm_no_norm = true; }, "no grouped norm",
          nullptr },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 6, 2); }, "6 heads do not divide the inner width 128",
          "does not divide ssm.inner_size" },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 8, 3); }, "3 groups do not divide the inner width 128",
          "ssm.group_count = 3" },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 2, 4); }, "4 groups over 2 heads", "does not divide the 2 heads" },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 0, 1); }, "no heads", "ssm.time_step_rank (heads) = 0" },
    };
    return rows;
}
