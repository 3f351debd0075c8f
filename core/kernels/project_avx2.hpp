// The sketch's projections built for AVX2 (the plain form and its contract:
// core/hashprune/hyperplanes.hpp, project_rows_portable).
#pragma once

#include <cstdint>

namespace orvex {

void project_rows_avx2(const float* planes_t, const float* rows, uint64_t n, uint64_t d,
                       uint64_t m, float* proj);

}  // namespace orvex
