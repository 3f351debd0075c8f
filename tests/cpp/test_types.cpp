/*
 * Checks that make_knn_result zero-fills rows × k slots (3 × 2 gives 6) and faults on overflow,
 * and fixes the expected strides for zero, small and near-maximum arguments.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/support.hpp"
#include "core/types.hpp"

using namespace orvex;

TEST(KnnResult, StridesAndZeroFill) {
  KnnResult r = make_knn_result(3, 2);
  EXPECT_EQ(r.indices, std::vector<uint32_t>(6, 0));
  EXPECT_EQ(r.distances, std::vector<float>(6, 0.0f));
  const uint64_t max = ~uint64_t{0};
  EXPECT_EQ(self_knn_stride(10, 0), 1u);
  EXPECT_EQ(self_knn_stride(10, 9), 10u);
  EXPECT_EQ(self_knn_stride(10, 100), 10u);
  // Neither max nor max-1 wraps around; both stay capped at 10.
  EXPECT_EQ(self_knn_stride(10, max), 10u);
  EXPECT_EQ(self_knn_stride(10, max - 1), 10u);
  EXPECT_EQ(self_knn_stride(0, 5), 1u);
  EXPECT_EQ(query_stride(10, 0), 0u);
  EXPECT_EQ(query_stride(10, 3), 3u);
  EXPECT_EQ(query_stride(0, 3), 1u);
  EXPECT_THROW(make_knn_result(max, 2), Fault);
}
