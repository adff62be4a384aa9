// Child processes in a build that starts none: every operation gives its empty answer, so callers
// report "subprocess is not enabled on this build".
#include "common.h"

common_subproc::~common_subproc() = default;
common_subproc::common_subproc(common_subproc &&) noexcept {}
common_subproc & common_subproc::operator=(common_subproc &&) noexcept { return *this; }

bool   common_subproc::is_supported() { return false; }
bool   common_subproc::create(const std::vector<std::string> &, int32_t, const std::vector<std::string> &,
                              const char *) { return false; }
bool   common_subproc::has_handle() const { return false; }
bool   common_subproc::alive() { return false; }
FILE * common_subproc::stdin_file() { return nullptr; }
FILE * common_subproc::stdout_file() { return nullptr; }
FILE * common_subproc::stderr_file() { return nullptr; }
void   common_subproc::close_stdin() {}
void   common_subproc::terminate(int) {}
int    common_subproc::join() { return -1; }
