#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/dataset.hpp"
#include "core/hashprune/hyperplanes.hpp"
#include "tests/cpp/fixtures.hpp"
#include "core/metric.hpp"
#include "core/random.hpp"

using namespace orvex;

namespace {

std::vector<float> random_rows(uint64_t n, uint64_t d, uint64_t seed) {
  RandomStream s = stream_from_seed(seed);
  std::vector<float> v(n * d);
  for (float& x : v) x = unit_f32(next_word32(s)) * 4.0f - 2.0f;
  return v;
}

}  // namespace

TEST(Hyperplanes, ConstantsHaveTheirBits) {
  EXPECT_EQ(std::bit_cast<uint32_t>(PLANE_U_MIN), 0x3089705Fu);
  EXPECT_EQ(std::bit_cast<uint32_t>(PLANE_TWO_PI), 0x40C90FDBu);
}

TEST(Hyperplanes, PlaneCountLimit) {
  // The limit is tested before the size, so a huge d still gets its text.
  testing::internal::CaptureStderr();
  for (const uint64_t d : {uint64_t{4}, ~uint64_t{0}}) {
    try {
      sample_hyperplanes(17, d, 0);
      ADD_FAILURE() << d;
    } catch (const Fault& f) {
      EXPECT_EQ(f.text(), "m must be <= 16 (code packs into u16)");
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(sample_hyperplanes(16, 3, 0).planes.size(), 48u);
  EXPECT_TRUE(sample_hyperplanes(0, 5, 0).planes.empty());
  EXPECT_TRUE(sample_hyperplanes(4, 0, 0).planes.empty());
}

// Each value is the cosine half of a Box-Muller pair: radius from the first
// word, angle from the second, in plane-major order; the sketch stream is
// keyed by the seed unchanged.
TEST(Hyperplanes, TwoWordsPerValueInOrder) {
  const uint64_t m = 5, d = 13;  // 65 values: 130 words, two refills and a bit
  const Hyperplanes hp = sample_hyperplanes(m, d, 77);
  ASSERT_EQ(hp.m, m);
  ASSERT_EQ(hp.d, d);
  RandomStream s = stream_from_seed(77);
  for (uint64_t j = 0; j < m * d; ++j) {
    const uint32_t w1 = next_word32(s), w2 = next_word32(s);
    float u1 = unit_f32(w1);
    if (!(u1 > PLANE_U_MIN)) u1 = PLANE_U_MIN;
    const float radius = std::sqrt(-2.0f * logf(u1));
    const float expected = cosf(unit_f32(w2) * PLANE_TWO_PI) * radius;
    ASSERT_EQ(std::bit_cast<uint32_t>(hp.planes[j]), std::bit_cast<uint32_t>(expected)) << j;
  }
  // Every value is bounded by the radius of the floored uniform.
  const float largest = std::sqrt(-2.0f * logf(PLANE_U_MIN));
  EXPECT_NEAR(largest, 6.44f, 0.01f);
  for (const float v : hp.planes) EXPECT_LE(std::fabs(v), largest);
  // Same seed, same planes.
  EXPECT_EQ(sample_hyperplanes(m, d, 77).planes, hp.planes);
}

TEST(Hyperplanes, ProjectionsAreSequentialDotProducts) {
  for (const uint64_t m : {uint64_t{1}, uint64_t{12}, uint64_t{16}})
  for (const bool cancelling : {false, true}) {
    const uint64_t n = 37, d = 29;
    std::vector<float> rows = random_rows(n, d, m);
    if (cancelling) {
      // Large values that cancel beside small ones, and repeated rows: any
      // other order of the adds changes the low bits of many sums.
      for (uint64_t i = 0; i < n; ++i)
        for (uint64_t c = 0; c < d; ++c)
          rows[i * d + c] = i % 4 == 3 ? rows[(i - 1) * d + c]
                            : c % 3 == 0 ? (c % 2 == 0 ? 1.0e7f : -1.0e7f) * float(1 + i % 3)
                                         : rows[i * d + c];
    }
    const Dataset ds = make_dataset(rows.data(), rows.size(), n, d, METRIC_EUCLIDEAN);
    const Hyperplanes hp = sample_hyperplanes(m, d, 5);
    const std::vector<float> proj = project_rows(hp, ds);
    ASSERT_EQ(proj.size(), n * m);
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t k = 0; k < m; ++k) {
        float acc = 0.0f;
        for (uint64_t c = 0; c < d; ++c) {
          const float prod = hp.planes[k * d + c] * rows[i * d + c];
          acc = acc + prod;
        }
        ASSERT_EQ(std::bit_cast<uint32_t>(proj[i * m + k]), std::bit_cast<uint32_t>(acc))
            << m << " " << i << " " << k;
      }
  }
  // d = 0: every projection is +0.0.
  const Dataset empty_rows = make_dataset(nullptr, 0, 3, 0, METRIC_EUCLIDEAN);
  const std::vector<float> zero = project_rows(sample_hyperplanes(4, 0, 1), empty_rows);
  ASSERT_EQ(zero.size(), 12u);
  for (const float v : zero) EXPECT_EQ(std::bit_cast<uint32_t>(v), 0u);
  // m = 0: no columns.
  EXPECT_TRUE(project_rows(sample_hyperplanes(0, 0, 1), empty_rows).empty());
}

TEST(SignCode, BitsAndEdgeCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Rows 0 and 1 differ on every plane; row 2 equals row 0 but for -0.0 and
  // a NaN on plane 3.
  const std::vector<float> proj = {0.0f, 1.0f, -2.0f, 3.0f,   //
                                   1.0f, 0.5f, -1.0f, -3.0f,  //
                                   -0.0f, 1.0f, -2.0f, nan};
  EXPECT_EQ(sign_code(proj, 4, 0, 0), 0xFu);  // self: all m low bits
  EXPECT_EQ(sign_code(proj, 4, 0, 1), 0b0101u);
  EXPECT_EQ(sign_code(proj, 4, 1, 0), 0b1010u);  // complements on the low bits
  EXPECT_EQ(sign_code(proj, 4, 0, 2), 0b0111u);  // -0 - 0 >= 0; NaN clears
  EXPECT_EQ(sign_code(proj, 4, 2, 2), 0b0111u);  // NaN even seen from itself
  EXPECT_EQ(sign_code(std::vector<float>{}, 0, 5, 9), 0u);  // m = 0

  // m = 16 uses all code bits; d = 0 makes every pair equal.
  const Dataset empty_rows = make_dataset(nullptr, 0, 4, 0, METRIC_EUCLIDEAN);
  const std::vector<float> flat = project_rows(sample_hyperplanes(16, 0, 1), empty_rows);
  for (uint64_t p = 0; p < 4; ++p)
    for (uint64_t c = 0; c < 4; ++c) EXPECT_EQ(sign_code(flat, 16, p, c), 0xFFFFu);
  testing::internal::CaptureStderr();
  EXPECT_THROW(sign_code(proj, 4, 0, 3), Fault);  // no row 3
  testing::internal::GetCapturedStderr();
}
