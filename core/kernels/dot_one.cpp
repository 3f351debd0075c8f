/*
 * Runs the lone query through dot_groups_scalar as a batch of one, stride count.
 */
#include "core/kernels/dot_one.hpp"

#include "core/metric.hpp"

namespace orvex {

void dot_one_groups(const float* q, const float* groups, std::size_t count, std::size_t len,
                    float* out) {
  dot_groups_scalar(&q, 1, groups, count, len, out, count);
}

}  // namespace orvex
