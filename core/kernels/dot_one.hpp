// One query's screening dot products with grouped rows (core/metric.hpp's
// group_rows layout): out[j] ~ dot(q, row j) over len floats for the `count`
// rows, summed in no fixed order, for screening only. A lone query has no
// other query to share the passes of dot_groups with, so its sums are cut
// across the depth instead: several independent lane sums per group keep
// the multiply-adds from waiting on each other, and the scan runs at the
// speed the grouped rows stream in. The bound of dot_groups holds: every
// term passes through at most len roundings.
#pragma once

#include <cstddef>

namespace orvex {

// Plain form: dot_groups_scalar for the one query.
void dot_one_groups(const float* q, const float* groups, std::size_t count, std::size_t len,
                    float* out);
// Needs AVX2 and FMA.
void dot_one_groups_avx2(const float* q, const float* groups, std::size_t count,
                         std::size_t len, float* out);

}  // namespace orvex
