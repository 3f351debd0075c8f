/*
 * Checks leaf_distance_matrix against a reference built by gathering the chosen rows, forming
 * their Gram matrix with sgemm and applying norm[i] + norm[j] − 2·dot, clamped at zero. Entries
 * must match that reference bit for bit. The matrix must be symmetric with a zero diagonal and no
 * negative zeros. NaN results must be stored as +0, and an id past the row count must raise Fault.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/dataset.hpp"
#include "core/leaf/gemm.hpp"
#include "matmul/sgemm.hpp"

using namespace orvex;

TEST(LeafDistanceMatrix, NormsMinusTwiceTheProductClamped) {
  std::mt19937 gen(2);
  std::normal_distribution<float> g;
  const uint64_t n = 40, d = 37;
  std::vector<float> v(n * d);
  for (float& x : v) x = g(gen);
  // Row 7 copies row 3; in ids they sit at positions 1 and 2, which is the entry checked after the
  // loop.
  for (uint64_t j = 0; j < d; ++j) v[7 * d + j] = v[3 * d + j];  // a duplicate row
  for (Metric metric : {METRIC_EUCLIDEAN, METRIC_COSINE}) {
    const Dataset ds = make_dataset(v.data(), v.size(), n, d, metric);
    const std::vector<uint32_t> ids = {5, 3, 7, 0, 39, 12, 20, 21, 22, 1, 2};
    const std::size_t c = ids.size();
    const std::vector<float> dm = leaf_distance_matrix(ds, ids);
    ASSERT_EQ(dm.size(), c * c);
    // Reference: the same multiply on the gathered rows, then the formula.
    std::vector<float> x(c * d), gram(c * c);
    for (std::size_t i = 0; i < c; ++i)
      for (uint64_t j = 0; j < d; ++j) x[i * d + j] = ds.data[ids[i] * d + j];
    // B uses row stride 1 and column stride d, so it reads x transposed, and gram becomes the c×c
    // matrix of row dot products.
    sgemm(c, d, c, 1.0f, x.data(), d, 1, x.data(), 1, d, 0.0f, gram.data(), c, 1);
    for (std::size_t i = 0; i < c; ++i) {
      for (std::size_t j = 0; j < c; ++j) {
        // The reference keeps this grouping so that float rounding matches and the bitwise
        // comparison can hold.
        const float t = (ds.norms[ids[i]] + ds.norms[ids[j]]) -
                        (gram[i * c + j] + gram[i * c + j]);
        // A NaN t fails t > 0, so it becomes 0 as well, just like a negative t.
        const float want = i == j ? 0.0f : (t > 0.0f ? t : 0.0f);
        // Bit comparison tells −0 from +0, which a float == would not.
        EXPECT_EQ(std::bit_cast<uint32_t>(dm[i * c + j]), std::bit_cast<uint32_t>(want));
        EXPECT_EQ(std::bit_cast<uint32_t>(dm[i * c + j]), std::bit_cast<uint32_t>(dm[j * c + i]));
        EXPECT_FALSE(std::signbit(dm[i * c + j]));
      }
    }
    EXPECT_LT(dm[1 * c + 2], 1e-4f);  // the duplicates: zero or a rounding residue
  }
}

TEST(LeafDistanceMatrix, NanRowsGivePositiveZeroAndBadIdsFault) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rows are (1,2), (NaN,0) and (3,4), so every distance touching row 1, its diagonal
  // included, is NaN, while rows 0 and 2 give (3−1)² + (4−2)² = 8.
  std::vector<float> v = {1, 2, nan, 0, 3, 4};
  const Dataset ds = make_dataset(v.data(), v.size(), 3, 2, METRIC_EUCLIDEAN);
  const std::vector<float> dm = leaf_distance_matrix(ds, std::vector<uint32_t>{0, 1, 2});
  EXPECT_EQ(std::bit_cast<uint32_t>(dm[0 * 3 + 1]), 0u);  // NaN stored as +0
  EXPECT_EQ(std::bit_cast<uint32_t>(dm[1 * 3 + 1]), 0u);
  EXPECT_EQ(dm[0 * 3 + 2], 8.0f);
  // Id 3 is out of range for a three-row dataset.
  EXPECT_THROW(leaf_distance_matrix(ds, std::vector<uint32_t>{0, 3}), Fault);
}
