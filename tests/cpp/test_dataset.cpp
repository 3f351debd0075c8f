#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/dataset.hpp"

using namespace orvex;

TEST(Dataset, EuclideanBorrowsRows) {
  std::vector<float> v{3, 4, 0, 1, 2, 2};
  Dataset ds = make_dataset(v.data(), v.size(), 3, 2, METRIC_EUCLIDEAN);
  EXPECT_EQ(ds.data.data(), v.data());
  EXPECT_EQ(ds.norms, (std::vector<float>{25, 1, 8}));
  EXPECT_EQ(ds.row(2)[0], 2.0f);
  EXPECT_EQ(ds.normalized, 0);
  EXPECT_THROW(ds.row(3), Fault);
}

TEST(Dataset, LengthMismatchFaultsWithBothValues) {
  std::vector<float> v(5);
  try {
    (void)make_dataset(v.data(), 5, 3, 2, METRIC_COSINE);
    FAIL();
  } catch (const Fault& f) {
    const std::string t = f.text();
    EXPECT_NE(t.find("data length must equal n*d"), std::string::npos);
    EXPECT_LT(t.find('5'), t.find('6'));
  }
}

TEST(Dataset, CosineNormalisesACopy) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> v{3, 4, 0,  //
                       0, 0, 0,  //
                       1, 1, 1,  //
                       inf, 1, 2,  //
                       nan, 1, 2};
  Dataset ds = make_dataset(v.data(), v.size(), 5, 3, METRIC_COSINE);
  EXPECT_NE(ds.data.data(), v.data());
  EXPECT_EQ(ds.normalized, 1);
  EXPECT_EQ(v[0], 3.0f);  // caller's rows untouched
  EXPECT_FLOAT_EQ(ds.row(0)[0], 0.6f);
  for (float x : ds.row(1)) EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(ds.norms[1], 0.0f);
  EXPECT_NEAR(ds.norms[2], 1.0f, 1e-6f);
  // h = 1/sqrt(s) in single precision, then one multiply per element.
  const float h = 1.0f / std::sqrt(3.0f);
  EXPECT_EQ(ds.row(2)[0], 1.0f * h);
  // s = +inf: finite elements become 0, the infinite one NaN.
  EXPECT_TRUE(std::isnan(ds.row(3)[0]));
  EXPECT_EQ(ds.row(3)[1], 0.0f);
  // a NaN row keeps its values
  EXPECT_TRUE(std::isnan(ds.row(4)[0]));
  EXPECT_EQ(ds.row(4)[2], 2.0f);
}

TEST(Dataset, LargeSumOfSquaresOverflowsToZeroRow) {
  std::vector<float> v{3e19f, 3e19f};
  Dataset ds = make_dataset(v.data(), 2, 1, 2, METRIC_COSINE);
  EXPECT_EQ(ds.row(0)[0], 0.0f);
  EXPECT_EQ(ds.row(0)[1], 0.0f);
}

TEST(Dataset, ZeroColumns) {
  Dataset ds = make_dataset(nullptr, 0, 5, 0, METRIC_EUCLIDEAN);
  EXPECT_TRUE(ds.norms.empty());
  for (uint64_t i = 0; i < 5; ++i) EXPECT_TRUE(ds.row(i).empty());
  EXPECT_EQ(l2_sq(ds.row(0), ds.row(1)), 0.0f);
  Dataset c = make_dataset(nullptr, 0, 5, 0, METRIC_COSINE);
  EXPECT_TRUE(c.owned.empty());
}
