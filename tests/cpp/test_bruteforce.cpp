/*
 * Tests brute_force_self_knn, which returns each row's nearest rows as flat id and distance arrays
 * whose stride is at most k + 1. Each test builds a small Dataset through Rows and reads one
 * query's slice with row_ids. The tests pin the neighbour order and tie breaking among duplicates.
 * They also pin the stride when k is zero, exceeds the row count or nears its type's maximum,
 * along with zero rows under cosine, NaN faults, and identical output across pool sizes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/bruteforce.hpp"

using namespace orvex;

namespace {

struct Rows {
  std::vector<float> v;
  uint64_t n, d;
  Dataset ds(Metric m = METRIC_EUCLIDEAN) const { return make_dataset(v.data(), v.size(), n, d, m); }
};

// Row q spans indices [q*stride, (q+1)*stride); with stride 11, row 2 is entries 22 through 32.
std::vector<uint32_t> row_ids(const KnnResult& r, std::size_t q) {
  return {r.indices.begin() + q * r.stride, r.indices.begin() + (q + 1) * r.stride};
}

}  // namespace

TEST(BruteForce, MatchesAReferenceScan) {
  std::mt19937 gen(3);
  std::normal_distribution<float> g;
  Rows x{std::vector<float>(300 * 17), 300, 17};
  for (auto& f : x.v) f = g(gen);
  Dataset ds = x.ds();
  const uint64_t k = 10;
  KnnResult r = brute_force_self_knn(ds, k);
  // The stride is k + 1: the query itself, then its k neighbours.
  ASSERT_EQ(r.stride, 11u);
  for (std::size_t q = 0; q < x.n; ++q) {
    std::vector<std::pair<float, uint32_t>> all;
    for (uint32_t j = 0; j < x.n; ++j) all.push_back({l2_sq(ds.row(q), ds.row(j)), j});
    // A stable sort on distance keeps equal distances in ascending id order, which the result must
    // match; distances must equal the square root of l2_sq exactly.
    std::stable_sort(all.begin(), all.end(),
                     [](auto& a, auto& b) { return a.first < b.first; });
    EXPECT_EQ(r.indices[q * 11], q);
    for (std::size_t i = 1; i < 11; ++i) {
      EXPECT_EQ(r.indices[q * 11 + i], all[i].second);
      EXPECT_EQ(r.distances[q * 11 + i], std::sqrt(all[i].first));
    }
  }
}

TEST(BruteForce, SmallAndLargeK) {
  Rows x{{0, 1, 3, 7}, 4, 1};
  Dataset ds = x.ds();
  KnnResult r0 = brute_force_self_knn(ds, 0);
  EXPECT_EQ(r0.stride, 1u);
  EXPECT_EQ(r0.indices, (std::vector<uint32_t>{0, 1, 2, 3}));
  // Any k past n - 1 clamps the stride to n = 4, including the maximum, where k + 1 wraps to zero.
  for (uint64_t k : {uint64_t{3}, uint64_t{100}, ~uint64_t{0}, ~uint64_t{0} - 1}) {
    KnnResult r = brute_force_self_knn(ds, k);
    EXPECT_EQ(r.stride, 4u);
    EXPECT_EQ(row_ids(r, 3), (std::vector<uint32_t>{3, 2, 1, 0}));
    // Row 3 holds 7 and its nearest other row, row 2, holds 3, so the distance is 4.
    EXPECT_EQ(r.distances[3 * 4 + 1], 4.0f);
  }
  Rows one{{5, 5}, 1, 2};
  KnnResult r1 = brute_force_self_knn(one.ds(), 9);
  EXPECT_EQ(r1.stride, 1u);
  EXPECT_EQ(r1.indices, std::vector<uint32_t>{0});
  // With no rows, the stride is still 1 and the arrays are empty.
  Rows none{{}, 0, 3};
  KnnResult re = brute_force_self_knn(none.ds(), 4);
  EXPECT_EQ(re.stride, 1u);
  EXPECT_TRUE(re.indices.empty());
}

TEST(BruteForce, DuplicatesWithSmallerIds) {
  Rows x{{1, 1, 1, 1, 1, 1, 9, 9}, 4, 2};  // rows 0-2 identical
  KnnResult r = brute_force_self_knn(x.ds(), 1);
  EXPECT_EQ(row_ids(r, 0), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(row_ids(r, 1), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(row_ids(r, 2), (std::vector<uint32_t>{0, 1}));  // 2 is crowded out
  EXPECT_EQ(r.indices[6], 3u);
  // Entries 0 through 5 belong to rows 0-2, which are identical, so every distance there is 0.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.distances[i], 0.0f);

  Rows four{{2, 2, 2, 2}, 4, 1};
  KnnResult r2 = brute_force_self_knn(four.ds(), 2);
  EXPECT_EQ(row_ids(r2, 1), (std::vector<uint32_t>{1, 0, 2}));  // a swap, not a shift
  KnnResult rk0 = brute_force_self_knn(four.ds(), 0);
  // With k = 0, every row of identical points reports row 0 rather than itself.
  EXPECT_EQ(rk0.indices, (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST(BruteForce, CosineZeroRow) {
  Rows x{{0, 0, 3, 4}, 2, 2};
  KnnResult r = brute_force_self_knn(x.ds(METRIC_COSINE), 1);
  EXPECT_EQ(row_ids(r, 0), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(r.distances[0], 0.0f);
  // The zero row is at distance 0 from itself and 0.5 from row 1.
  EXPECT_NEAR(r.distances[1], 0.5f, 1e-6f);
}

TEST(BruteForce, NanFaultsUnlessStrideIsOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Rows x{{0, 0, 1, nan, 2, 2}, 3, 2};
  Dataset ds = x.ds();
  // Once there is a slot for a neighbour, the NaN distance raises Fault.
  EXPECT_THROW(brute_force_self_knn(ds, 1), Fault);
  KnnResult r = brute_force_self_knn(ds, 0);
  // Row 1's first entry (row 0, NaN distance) is never displaced: nothing is
  // strictly less than NaN. It reports as 0.
  EXPECT_EQ(r.indices, (std::vector<uint32_t>{0, 0, 2}));
  EXPECT_EQ(r.distances[1], 0.0f);
}

TEST(BruteForce, SameAnswerOnEveryPool) {
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> u(0, 3);  // many exact ties
  Rows x{std::vector<float>(500 * 4), 500, 4};
  for (auto& f : x.v) f = static_cast<float>(u(gen));
  Dataset ds = x.ds();
  // A one-worker pool gives the reference; every other pool size must match it exactly in both ids
  // and distances.
  KnnResult ref = run_in_pool(make_call_pool(1).get(), [&] { return brute_force_self_knn(ds, 7); });
  for (uint64_t jobs : {0, 2, 8}) {
    auto pool = make_call_pool(jobs);
    KnnResult r = run_in_pool(pool.get(), [&] { return brute_force_self_knn(ds, 7); });
    EXPECT_EQ(r.indices, ref.indices);
    EXPECT_EQ(r.distances, ref.distances);
  }
}
