#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/metric.hpp"
#include "tests/cpp/fixtures.hpp"

using namespace orvex;

namespace {

// The lane order written out literally, element by element.
float l2_sq_reference(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t L = a.size(), P = L / 8 * 8;
  float s[16] = {};
  for (std::size_t i = 0; i < P; ++i) {
    float t = a[i] - b[i];
    volatile float sq = t * t;
    s[i % 16] = s[i % 16] + sq;
  }
  float A[4], B[4];
  for (int j = 0; j < 4; ++j) {
    A[j] = s[j] + s[8 + j];
    B[j] = s[4 + j] + s[12 + j];
  }
  float total = (((B[0] + B[1]) + B[2]) + B[3]) + (((A[0] + A[1]) + A[2]) + A[3]);
  for (std::size_t i = P; i < L; ++i) {
    float t = a[i] - b[i];
    volatile float sq = t * t;
    total = total + sq;
  }
  return total;
}

std::vector<L2SqKernel> l2_sq_forms() {
  std::vector<L2SqKernel> ks{l2_sq_scalar, kernels.l2_sq};
  for (const int level : test::run_levels()) ks.push_back(kernels_at(level).l2_sq);
  return ks;
}

}  // namespace

TEST(ParseMetric, Names) {
  struct Case {
    const char* text;
    Metric want;
  } cases[] = {
      {"l2", METRIC_EUCLIDEAN},      {"L2", METRIC_EUCLIDEAN},       {"euclidean", METRIC_EUCLIDEAN},
      {"EUCLIDIAN", METRIC_EUCLIDEAN}, {"cosine", METRIC_COSINE},    {"Angular", METRIC_COSINE},
      {"", METRIC_UNKNOWN},          {"euclid", METRIC_UNKNOWN},     {"l2 ", METRIC_UNKNOWN},
      {" l2", METRIC_UNKNOWN},       {"cos\xc3\xa9", METRIC_UNKNOWN}, {"dot", METRIC_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_metric(c.text), c.want) << "'" << c.text << "'";
}

TEST(L2Sq, EveryVariantFollowsTheLaneOrder) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<std::size_t> lens;
  for (std::size_t l = 0; l <= 40; ++l) lens.push_back(l);
  for (std::size_t l : {47, 63, 64, 65, 96, 100, 128, 129, 300, 960, 1001}) lens.push_back(l);
  for (std::size_t len : lens) {
    for (int rep = 0; rep < 5; ++rep) {
      std::vector<float> a(len), b(len + 3);
      for (auto& x : a) x = u(gen) * (rep + 1);
      for (auto& x : b) x = u(gen);
      std::vector<float> bl(b.begin(), b.begin() + len);
      const float want = l2_sq_reference(a, bl);
      for (auto k : l2_sq_forms())
        EXPECT_EQ(std::bit_cast<uint32_t>(k(a.data(), b.data(), len)),
                  std::bit_cast<uint32_t>(want))
            << "len " << len;
      EXPECT_EQ(std::bit_cast<uint32_t>(l2_sq(a, b)), std::bit_cast<uint32_t>(want));
    }
  }
}

TEST(L2Sq, SpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> a{1, 2, 3, inf, 5, 6, 7, 8, 9};
  std::vector<float> fin{1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (auto k : l2_sq_forms()) {
    EXPECT_TRUE(std::isnan(k(a.data(), a.data(), a.size())));
    const float z = k(fin.data(), fin.data(), fin.size());
    EXPECT_EQ(std::bit_cast<uint32_t>(z), 0u);  // +0
    EXPECT_EQ(std::bit_cast<uint32_t>(k(nullptr, nullptr, 0)), 0u);
  }
}

TEST(L2Sq, ShorterSecondOperandFaults) {
  std::vector<float> a(9, 1.0f), b(8, 1.0f);
  EXPECT_THROW(l2_sq(a, b), Fault);
  EXPECT_NO_THROW(l2_sq(std::span<const float>(b), std::span<const float>(a)));
}

TEST(ReportDistance, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (uint8_t norm : {0, 1}) {
    EXPECT_EQ(std::bit_cast<uint32_t>(report_distance(-0.0f, norm)), 0u);
    EXPECT_EQ(std::bit_cast<uint32_t>(report_distance(nan, norm)), 0u);
    EXPECT_EQ(std::bit_cast<uint32_t>(report_distance(-3.0f, norm)), 0u);
    EXPECT_EQ(report_distance(4.0f, norm), 2.0f);
  }
  EXPECT_EQ(report_distance(2.0f, 0), 1.4142135f);
  EXPECT_EQ(report_distance(2.0f, 1), 1.0f);
}

// The many-rows kernels give l2_sq's bits for every length and row count.
TEST(L2SqRows, SameBitsAsL2Sq) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  constexpr std::size_t ROW = 140;
  std::vector<float> pool(22 * ROW);
  for (auto& x : pool) x = u(gen);
  // Some rows of small integers, so that many sums tie exactly.
  for (std::size_t i = 10 * ROW; i < 16 * ROW; ++i) pool[i] = std::round(pool[i]);
  std::vector<L2SqRowsKernel> ks{l2_sq_rows, l2_sq_rows_single};
  for (const int level : test::run_levels()) ks.push_back(kernels_at(level).l2_sq_rows);
  for (std::size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 40, 48, 96, 100, 104, 128, 136}) {
    for (std::size_t count = 0; count <= 21; ++count) {
      std::vector<const float*> bs;
      for (std::size_t j = 0; j < count; ++j) bs.push_back(pool.data() + (j + 1) * ROW);
      for (std::size_t v = 0; v < ks.size(); ++v) {
        std::vector<float> got(count);
        ks[v](pool.data(), bs.data(), count, len, got.data());
        for (std::size_t j = 0; j < count; ++j)
          ASSERT_EQ(std::bit_cast<uint32_t>(got[j]),
                    std::bit_cast<uint32_t>(l2_sq_scalar(pool.data(), bs[j], len)))
              << "form " << v << " len " << len << " row " << j;
      }
    }
  }
}

// The grouped-rows kernels give l2_sq's bits for every length, for row
// counts that do not fill the last group and for any number of queries.
TEST(L2SqGroups, SameBitsAsL2Sq) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  constexpr std::size_t ROW = 300, ROWS = 37, QUERIES = 7;
  std::vector<float> pool((ROWS + QUERIES) * ROW);
  for (auto& x : pool) x = u(gen);
  // Rows of small integers (many exact ties), a duplicate row, a query equal
  // to a row, and rows holding an infinity or a NaN.
  for (std::size_t i = 10 * ROW; i < 20 * ROW; ++i) pool[i] = std::round(pool[i]);
  std::copy_n(pool.begin() + 3 * ROW, ROW, pool.begin() + 4 * ROW);
  std::copy_n(pool.begin() + 5 * ROW, ROW, pool.begin() + (ROWS + 1) * ROW);
  pool[21 * ROW + 2] = std::numeric_limits<float>::infinity();
  pool[22 * ROW + 130] = std::numeric_limits<float>::quiet_NaN();
  pool[23 * ROW + 270] = std::numeric_limits<float>::quiet_NaN();  // past the first chunk of 128
  std::vector<const float*> rows(ROWS), qs(QUERIES);
  for (std::size_t j = 0; j < ROWS; ++j) rows[j] = pool.data() + j * ROW;
  for (std::size_t q = 0; q < QUERIES; ++q) qs[q] = pool.data() + (ROWS + q) * ROW;
  struct Kernel {
    const char* name;
    void (*f)(const float* const*, std::size_t, const float*, std::size_t, std::size_t, float*,
              std::size_t);
  };
  std::vector<Kernel> ks{{"dispatch", l2_sq_groups}, {"scalar", l2_sq_groups_scalar}};
  for (const int level : test::run_levels())
    if (kernels_at(level).l2_sq_groups) ks.push_back({isa_name(level), kernels_at(level).l2_sq_groups});
  for (std::size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 40, 48, 96, 100, 104, 128, 136,
                          264, 300}) {
    for (std::size_t count : {0, 1, 15, 16, 17, 33, 37}) {
      const std::vector<float> grouped = group_rows(rows.data(), count, len);
      ASSERT_EQ(grouped.size(), (count + 15) / 16 * 16 * len);
      for (std::size_t nq : {0, 1, 2, 3, 5, 7}) {
        for (const Kernel& k : ks) {
          // Slots past each query's count rows must stay as they were.
          const std::size_t stride = count + 2;
          std::vector<float> out(nq * stride, -1.0f);
          k.f(qs.data(), nq, grouped.data(), count, len, out.data(), stride);
          for (std::size_t q = 0; q < nq; ++q) {
            for (std::size_t j = 0; j < count; ++j)
              ASSERT_EQ(std::bit_cast<uint32_t>(out[q * stride + j]),
                        std::bit_cast<uint32_t>(l2_sq_scalar(qs[q], rows[j], len)))
                  << k.name << " len " << len << " count " << count << " query " << q
                  << " row " << j;
            ASSERT_EQ(out[q * stride + count], -1.0f) << k.name;
            ASSERT_EQ(out[q * stride + count + 1], -1.0f) << k.name;
          }
        }
      }
    }
  }
}
