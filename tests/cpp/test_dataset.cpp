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

// Rows too large or too small for their squared norm to be an ordinary float
// still become the unit row of their direction; subnormal entries included.
TEST(Dataset, CosineRowsOfExtremeMagnitudeAreNormalised) {
  const std::vector<float> dir{3, -4, 0, 12};  // norm 13
  for (float scale : {3e19f, 1e30f, 2e37f, 1e-23f, 1e-30f, 1e-40f}) {
    std::vector<float> v;
    for (float x : dir) v.push_back(x * scale);
    Dataset ds = make_dataset(v.data(), v.size(), 1, 4, METRIC_COSINE);
    for (std::size_t j = 0; j < 4; ++j)
      EXPECT_NEAR(ds.row(0)[j], dir[j] / 13.0f, 1e-6f) << "scale " << scale;
    EXPECT_NEAR(ds.norms[0], 1.0f, 1e-6f) << "scale " << scale;
  }
  // The same rule for a query copy: a single-entry row of the smallest
  // subnormal, and a mixed row where only the largest entries count.
  std::vector<float> q{0, std::numeric_limits<float>::denorm_min(), 0, 2e30f, 1.0f, -2e30f};
  normalize_rows(q, 3);
  EXPECT_EQ(q[0], 0.0f);
  EXPECT_EQ(q[1], 1.0f);
  EXPECT_EQ(q[2], 0.0f);
  EXPECT_NEAR(q[3], std::sqrt(0.5f), 1e-6f);
  EXPECT_LT(q[4], 1e-30f);  // 1 / (2e30 * sqrt 2)
  EXPECT_NEAR(q[5], -std::sqrt(0.5f), 1e-6f);
}

// Rows whose squared norm is an ordinary float take the single-precision rule
// alone, bit for bit, the smallest and largest such sums included.
TEST(Dataset, CosineOrdinaryRowsKeepTheSinglePrecisionRule) {
  std::vector<float> v{1.1e-19f, 2.0f * 1.1e-19f, 1e19f, 1.5e19f, 0.3f, 0.7f};
  std::vector<float> want = v;
  for (std::size_t i = 0; i < 3; ++i) {
    float* r = want.data() + 2 * i;
    const float s = r[0] * r[0] + r[1] * r[1];
    ASSERT_TRUE(std::isnormal(s));
    const float h = 1.0f / std::sqrt(s);
    r[0] = r[0] * h;
    r[1] = r[1] * h;
  }
  normalize_rows(v, 2);
  EXPECT_EQ(v, want);
}

TEST(Dataset, ZeroColumns) {
  Dataset ds = make_dataset(nullptr, 0, 5, 0, METRIC_EUCLIDEAN);
  EXPECT_TRUE(ds.norms.empty());
  for (uint64_t i = 0; i < 5; ++i) EXPECT_TRUE(ds.row(i).empty());
  EXPECT_EQ(l2_sq(ds.row(0), ds.row(1)), 0.0f);
  Dataset c = make_dataset(nullptr, 0, 5, 0, METRIC_COSINE);
  EXPECT_TRUE(c.owned.empty());
}
