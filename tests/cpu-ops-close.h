#pragma once

// Comparison of f32 operator results with f64 references for the recurrence, mixing and training tests.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstddef>

inline constexpr double k_eps = FLT_EPSILON;

// f32 results against f64 values whose terms sum to mag in absolute value: n rounded steps of at most
// one ulp of mag each, doubled for the products; an infinite want must come back exactly. Reports the
// first mismatch and the count.
class close_check {
  public:
    void operator()(float got, double want, double mag, double n, const char * what, size_t i) {
        const double tol = 2.0 * n * k_eps * mag + 1e-30;
        const bool ok = std::isinf(want) ? (double) got == want : std::fabs((double) got - want) <= tol;
        if (!ok) {
            if (bad_++ == 0) {
                ADD_FAILURE() << what << " element " << i << ": got " << got << ", want " << want << " within " << tol;
            }
        }
    }
    ~close_check() { EXPECT_EQ(bad_, 0) << "elements off"; }

  private:
    int bad_ = 0;
};

