/*
 * Allocates a kNN result with rows times stride zero-filled entries, faulting if the size
 * overflows.
 */
#include "core/types.hpp"

#include "core/support.hpp"

namespace orvex {

KnnResult make_knn_result(uint64_t rows, uint64_t stride) {
  const uint64_t len = checked_mul(rows, stride);
  KnnResult out;
  out.indices = zeroed<uint32_t>(len);
  out.distances = zeroed<float>(len);
  out.stride = stride;
  return out;
}

}  // namespace orvex
