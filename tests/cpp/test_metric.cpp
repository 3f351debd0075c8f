/*
 * Tests metric name parsing, the length check in l2_sq and how report_distance turns a stored
 * value into a reported one under both flag values.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/metric.hpp"
#include "tests/cpp/fixtures.hpp"

using namespace orvex;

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

TEST(L2Sq, ShorterSecondOperandFaults) {
  std::vector<float> a(9, 1.0f), b(8, 1.0f);
  EXPECT_THROW(l2_sq(a, b), Fault);
  // Swapping the operands makes the second one longer, which does not fault.
  EXPECT_NO_THROW(l2_sq(std::span<const float>(b), std::span<const float>(a)));
}

TEST(ReportDistance, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (uint8_t norm : {0, 1}) {
    // Negative zero, NaN and negative inputs all come back with the bits of +0.
    EXPECT_EQ(std::bit_cast<uint32_t>(report_distance(-0.0f, norm)), 0u);
    EXPECT_EQ(std::bit_cast<uint32_t>(report_distance(nan, norm)), 0u);
    EXPECT_EQ(std::bit_cast<uint32_t>(report_distance(-3.0f, norm)), 0u);
    EXPECT_EQ(report_distance(4.0f, norm), 2.0f);
  }
  // Flag 0 takes the square root of 2, while flag 1 gives 1; both flags send 4 to 2.
  EXPECT_EQ(report_distance(2.0f, 0), 1.4142135f);
  EXPECT_EQ(report_distance(2.0f, 1), 1.0f);
}

