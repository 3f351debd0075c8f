#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "core/dataset.hpp"
#include "core/metric.hpp"
#include "core/partition/ball_carving.hpp"
#include "core/random.hpp"
#include "core/support.hpp"

using namespace orvex;

namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();

std::vector<float> uniform_rows(uint64_t n, uint64_t d, uint64_t seed, float scale = 1.0f,
                                float offset = 0.0f) {
  RandomStream s = stream_from_seed(seed);
  std::vector<float> v(n * d);
  for (float& x : v) x = offset + scale * unit_f32(next_word32(s));
  return v;
}

Dataset rows_of(const std::vector<float>& rows, uint64_t n, uint64_t d) {
  return make_dataset(rows.data(), rows.size(), n, d, METRIC_EUCLIDEAN);
}

std::vector<uint32_t> iota_ids(uint64_t from, uint64_t to) {
  std::vector<uint32_t> v(to - from);
  std::iota(v.begin(), v.end(), static_cast<uint32_t>(from));
  return v;
}

std::vector<uint32_t> shuffled(RandomStream& s, std::vector<uint32_t> v) {
  shuffle_from_end(s, std::span<uint32_t>(v));
  return v;
}

// What a fallback does to a group: one shuffle, then chunks front to back.
void append_chunks(RandomStream& s, std::vector<uint32_t> group, uint64_t c_max, Leaves& out) {
  shuffle_from_end(s, std::span<uint32_t>(group));
  for (std::size_t i = 0; i < group.size(); i += c_max)
    out.emplace_back(group.begin() + i, group.begin() + std::min(group.size(), i + c_max));
}

void expect_same_stream(const RandomStream& a, const RandomStream& b) {
  EXPECT_EQ(a.counter, b.counter);
  EXPECT_EQ(a.pos, b.pos);
}

// Every id 0..n-1 exactly once; every leaf holds 1..c_max ids.
void expect_partition(const Leaves& leaves, uint64_t n, uint64_t c_max) {
  std::vector<int> seen(n, 0);
  for (const Leaf& leaf : leaves) {
    EXPECT_GE(leaf.size(), 1u);
    EXPECT_LE(leaf.size(), c_max);
    for (const uint32_t id : leaf) {
      ASSERT_LT(id, n);
      ++seen[id];
    }
  }
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], 1) << i;
}

// Rows of cluster A (ids 0..a-1) and B (the rest), far apart; `jitter`
// spreads each cluster's rows, 0 makes them identical.
std::vector<float> two_clusters(uint64_t a, uint64_t n, uint64_t d, float jitter) {
  std::vector<float> rows = uniform_rows(n, d, 99, jitter);
  for (uint64_t i = a; i < n; ++i)
    for (uint64_t j = 0; j < d; ++j) rows[i * d + j] += 100.0f;
  return rows;
}

// The first carving seed whose leaders 0 and 1 fall into different clusters.
uint64_t seed_splitting(uint64_t a, uint64_t n) {
  for (uint64_t seed = 0;; ++seed) {
    RandomStream s = stream_from_seed(seed);
    const std::vector<uint32_t> order = shuffled(s, iota_ids(0, n));
    if ((order[0] < a) != (order[1] < a)) return seed;
  }
}

}  // namespace

TEST(Carve, SmallSetIsOneLeafWithoutDraws) {
  const std::vector<float> rows = uniform_rows(100, 3, 1);
  const Dataset ds = rows_of(rows, 100, 3);
  RandomStream s = stream_from_seed(4);
  Leaves leaves;
  carve(ds, 100, iota_ids(0, 100), 0, s, leaves);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0], iota_ids(0, 100));
  EXPECT_EQ(s.pos, 64u);
  EXPECT_EQ(s.counter, 0u);
  // One leaf: no replicas whatever the fanout.
  EXPECT_EQ(ball_carving(ds, 100, 5, 0), leaves);
}

TEST(Carve, ZeroLeafSizeFaults) {
  const std::vector<float> rows = uniform_rows(3, 2, 1);
  testing::internal::CaptureStderr();
  EXPECT_THROW(ball_carving(rows_of(rows, 3, 2), 0, 2, 0), Fault);
  testing::internal::GetCapturedStderr();
}

// 2049 ids, c_max 2048: two leaders; with one in each cluster the clusters
// come out as two ascending leaves in leader order, after exactly one full
// shuffle of the set.
TEST(Carve, TwoLeadersJustAboveLeafSize) {
  const uint64_t a = 1024, n = 2049, d = 4;
  const std::vector<float> rows = two_clusters(a, n, d, 1.0f);
  const Dataset ds = rows_of(rows, n, d);
  const uint64_t seed = seed_splitting(a, n);
  RandomStream s = stream_from_seed(seed), ref = stream_from_seed(seed);
  const std::vector<uint32_t> order = shuffled(ref, iota_ids(0, n));
  Leaves leaves;
  carve(ds, 2048, iota_ids(0, n), 0, s, leaves);
  const Leaves expected = order[0] < a ? Leaves{iota_ids(0, a), iota_ids(a, n)}
                                       : Leaves{iota_ids(a, n), iota_ids(0, a)};
  EXPECT_EQ(leaves, expected);
  expect_same_stream(s, ref);
}

// 3000 ids, c_max 2048: two leaders and a balance limit of 2700. Cluster A
// holds identical rows, so a carving step over A alone puts all of it into
// one group, which then exceeds that step's own limit.
TEST(Carve, BalanceLimitAndDepthCap) {
  const uint64_t n = 3000, d = 2, c_max = 2048;
  struct Case {
    uint64_t a;      // size of cluster A
    uint64_t depth;  // depth of the first step
    bool recurses;   // A is carved again one level deeper
  };
  for (const Case c : {Case{2700, 0, true}, Case{2700, 23, true}, Case{2700, 24, false},
                       Case{2701, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.a << " at depth " << c.depth);
    const std::vector<float> rows = two_clusters(c.a, n, d, 0.0f);
    const Dataset ds = rows_of(rows, n, d);
    const uint64_t seed = seed_splitting(c.a, n);
    RandomStream s = stream_from_seed(seed), ref = stream_from_seed(seed);

    const std::vector<uint32_t> order = shuffled(ref, iota_ids(0, n));
    Leaves of_a;
    if (c.recurses) shuffled(ref, iota_ids(0, c.a));  // the deeper step's leaders
    const bool a_first = order[0] < c.a;
    Leaves expected;
    if (!a_first) expected.push_back(iota_ids(c.a, n));
    append_chunks(ref, iota_ids(0, c.a), c_max, expected);
    if (a_first) expected.push_back(iota_ids(c.a, n));

    Leaves leaves;
    carve(ds, c_max, iota_ids(0, n), c.depth, s, leaves);
    EXPECT_EQ(leaves, expected);
    expect_same_stream(s, ref);
    const std::size_t chunk = a_first ? 0 : 1;
    EXPECT_EQ(leaves[chunk].size(), 2048u);
    EXPECT_EQ(leaves[chunk + 1].size(), c.a - 2048);
  }
}

// A whole run pinned against an independent implementation: three distinct
// points of eight rows each, so the first step carves, each eight-row group
// is carved again, falls back to two shuffled chunks, and the replicas meet
// tied centroids. Fixes the carving salt, the balance rule and every draw.
TEST(Carve, PinnedSmallRun) {
  const uint64_t n = 24, d = 2;
  std::vector<float> rows;
  for (uint64_t i = 0; i < n; ++i) {
    rows.push_back(static_cast<float>(i % 3));
    rows.push_back(static_cast<float>((i % 3) * (i % 2)));
  }
  const Dataset ds = rows_of(rows, n, d);
  const Leaves carved = {{4, 10, 16, 22}, {12, 9, 0, 21}, {3, 6, 18, 15},
                         {1, 7, 13, 19},  {5, 11, 17, 23}, {2, 8, 14, 20}};
  EXPECT_EQ(ball_carving(ds, 4, 1, 0), carved);
  const Leaves replicated = {
      {4, 10, 16, 22, 0, 1, 2, 3, 6, 7, 8, 9, 12, 13, 14, 15, 18, 19, 20, 21},
      {12, 9, 0, 21, 1, 3, 4, 6, 7, 10, 13, 15, 16, 18, 19, 22},
      {3, 6, 18, 15, 0, 4, 9, 10, 12, 16, 21, 22},
      {1, 7, 13, 19, 2, 5, 8, 11, 14, 17, 20, 23},
      {5, 11, 17, 23},
      {2, 8, 14, 20, 5, 11, 17, 23}};
  EXPECT_EQ(ball_carving(ds, 4, 3, 0), replicated);
}

// Identical rows, rows of no coordinates and all-NaN rows all put every id
// into the first leader's group, which falls back to chunks of one shuffled
// order.
TEST(Carve, NoDistinctDistancesGiveShuffledChunks) {
  const uint64_t n = 1000, d = 3, c_max = 300;
  const std::vector<float> same(n * d, 0.25f);
  const std::vector<float> nan(n * d, kNan);
  RandomStream ref = stream_from_seed(7 ^ CARVE_RNG_TAG);
  shuffled(ref, iota_ids(0, n));
  Leaves expected;
  append_chunks(ref, iota_ids(0, n), c_max, expected);
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(expected[3].size(), 100u);

  EXPECT_EQ(ball_carving(rows_of(same, n, d), c_max, 1, 7), expected);
  EXPECT_EQ(ball_carving(rows_of(nan, n, d), c_max, 1, 7), expected);
  EXPECT_EQ(ball_carving(make_dataset(nullptr, 0, n, 0, METRIC_EUCLIDEAN), c_max, 1, 7),
            expected);
  // Equal centroids: every row goes to the first other leaves, ascending.
  const Leaves rep = ball_carving(rows_of(same, n, d), c_max, 3, 7);
  for (std::size_t b = 0; b < 4; ++b) {
    Leaf want = expected[b];
    for (uint32_t id = 0; id < n; ++id) {
      const std::size_t home = std::find_if(expected.begin(), expected.end(), [&](const Leaf& l) {
                                 return std::find(l.begin(), l.end(), id) != l.end();
                               }) - expected.begin();
      const std::size_t first = home == 0 ? 1 : 0;
      const std::size_t second = home <= 1 ? 2 : 1;
      if (b == first || b == second) want.push_back(id);
    }
    EXPECT_EQ(rep[b], want) << b;
  }
  // NaN centroids: with two replicas per row the buffer sort meets a NaN;
  // with one no sort runs.
  testing::internal::CaptureStderr();
  EXPECT_THROW(ball_carving(rows_of(nan, n, d), c_max, 3, 7), Fault);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ball_carving(rows_of(nan, n, d), c_max, 2, 7).size(), 4u);
}

TEST(Carve, LeafSizeOne) {
  {
    // At most 64 ids: every id is a leader and its own leaf, in leader order.
    const std::vector<float> rows = uniform_rows(50, 3, 2);
    RandomStream ref = stream_from_seed(5 ^ CARVE_RNG_TAG);
    const std::vector<uint32_t> order = shuffled(ref, iota_ids(0, 50));
    const Leaves leaves = ball_carving(rows_of(rows, 50, 3), 1, 1, 5);
    ASSERT_EQ(leaves.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(leaves[i], Leaf{order[i]});
  }
  const std::vector<float> rows = uniform_rows(500, 3, 3);
  expect_partition(ball_carving(rows_of(rows, 500, 3), 1, 1, 5), 500, 1);
}

// Two leaves: every row is replicated into the other one, so both hold all
// rows, carved rows first, replicas ascending.
TEST(Replicas, TwoLeavesHoldEverything) {
  const uint64_t n = 600, d = 2;
  const std::vector<float> rows = two_clusters(300, n, d, 0.0f);
  for (const uint64_t fanout : {uint64_t{2}, uint64_t{10}}) {
    const Leaves carved = ball_carving(rows_of(rows, n, d), 300, 1, 3);
    const Leaves leaves = ball_carving(rows_of(rows, n, d), 300, fanout, 3);
    ASSERT_EQ(carved.size(), 2u);
    ASSERT_EQ(leaves.size(), 2u);
    for (int b = 0; b < 2; ++b) {
      Leaf others = carved[1 - b];
      std::sort(others.begin(), others.end());
      Leaf want = carved[b];
      want.insert(want.end(), others.begin(), others.end());
      EXPECT_EQ(leaves[b], want);
    }
  }
}

// The partition and its replicas are the same for 1, 2 and all threads, on
// the flat and the grouped replica path; every leaf reads its carved ids
// then its replicas ascending, and no row appears twice in a leaf.
TEST(Replicas, SameLeavesForEveryThreadCount) {
  struct Case {
    uint64_t n, c_max, fanout;
    bool grouped;
  };
  for (const Case c : {Case{12000, 256, 3, false}, Case{30000, 96, 3, true},
                       Case{3000, 200, 1000, false}}) {
    SCOPED_TRACE(testing::Message() << c.n << " rows, c_max " << c.c_max);
    const uint64_t d = 8;
    const std::vector<float> rows = uniform_rows(c.n, d, c.n);
    const Dataset ds = rows_of(rows, c.n, d);
    const Leaves carved = ball_carving(ds, c.c_max, 1, 11);
    expect_partition(carved, c.n, c.c_max);
    const uint64_t L = carved.size();
    ASSERT_EQ(L >= GROUPED_MIN_LEAVES, c.grouped) << L;
    const uint64_t extra = std::min(c.fanout - 1, L - 1);

    Leaves first;
    for (const uint64_t threads : {uint64_t{1}, uint64_t{2}, uint64_t{0}}) {
      std::unique_ptr<CallPool> pool = make_call_pool(threads);
      Leaves leaves =
          run_in_pool(pool.get(), [&] { return ball_carving(ds, c.c_max, c.fanout, 11); });
      if (threads == 1) first = leaves;
      EXPECT_EQ(leaves, first) << threads;
    }
    ASSERT_EQ(first.size(), L);
    uint64_t total = 0;
    for (uint64_t b = 0; b < L; ++b) {
      const Leaf& leaf = first[b];
      ASSERT_TRUE(std::equal(carved[b].begin(), carved[b].end(), leaf.begin()));
      const Leaf tail(leaf.begin() + carved[b].size(), leaf.end());
      EXPECT_TRUE(std::is_sorted(tail.begin(), tail.end()));
      Leaf all = leaf;
      std::sort(all.begin(), all.end());
      EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
      total += leaf.size();
    }
    if (L < GROUPED_MIN_LEAVES) {
      EXPECT_EQ(total, c.n * (1 + extra));  // flat: every row gets all its replicas
    } else {
      EXPECT_LE(total, c.n * (1 + extra));
      EXPECT_GT(total, c.n);
    }
    if (c.fanout >= L) {
      for (const Leaf& leaf : first) EXPECT_EQ(leaf.size(), c.n);
    }
  }
}

namespace {

// Straightforward forms of the two replica rules: whole candidate lists
// sorted stably by distance.
std::vector<uint32_t> nearest_by_sort(const float* row, const std::vector<float>& cents, uint64_t d,
                                      const std::vector<uint32_t>& candidates, uint32_t skip,
                                      uint64_t k) {
  std::vector<std::pair<float, uint32_t>> all;
  for (const uint32_t c : candidates)
    if (c != skip) all.push_back({l2_sq_scalar(row, cents.data() + c * d, d), c});
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i < all.size() && i < k; ++i) out.push_back(all[i].second);
  return out;
}

struct ReplicaFixture {
  uint64_t n = 1500, d = 6, L;
  std::vector<float> rows, cents;
  std::vector<uint32_t> home;

  explicit ReplicaFixture(uint64_t leaves) : L(leaves) {
    rows = uniform_rows(n, d, 21);
    cents = uniform_rows(L, d, 22);
    RandomStream s = stream_from_seed(23);
    for (uint64_t i = 0; i < n; ++i) home.push_back(static_cast<uint32_t>(draw_index(s, L)));
  }
};

}  // namespace

// 256 leaves take the flat path, 257 the grouped one (P = 17); 289 leaves
// still give 17 pivots, 290 give 18.
TEST(Replicas, FlatAndGroupedPathBoundaries) {
  const uint64_t extra = 2, seed = 31;
  for (const uint64_t L : {uint64_t{256}, uint64_t{257}, uint64_t{289}, uint64_t{290}}) {
    SCOPED_TRACE(testing::Message() << L << " leaves");
    const ReplicaFixture f(L);
    const Dataset ds = rows_of(f.rows, f.n, f.d);
    const std::vector<ReplicaPair> pairs =
        assign_replicas(ds, L, f.home, f.cents, extra, seed);
    const std::vector<uint32_t> all_leaves = iota_ids(0, L);

    const PivotGroups pg = pivot_groups(f.cents, L, f.d, seed);
    const uint64_t P = L == 256 ? 16 : L < 290 ? 17 : 18;
    ASSERT_EQ(pg.pivots.size(), P);
    {
      RandomStream s = stream_from_seed(seed ^ PIVOT_RNG_TAG);
      std::vector<uint64_t> order(L);
      std::iota(order.begin(), order.end(), uint64_t{0});
      shuffle_from_end(s, std::span<uint64_t>(order));
      EXPECT_TRUE(std::equal(pg.pivots.begin(), pg.pivots.end(), order.begin()));
    }
    if (L == 257) {  // from an independent implementation of the pivot stream
      EXPECT_EQ(pg.pivots, (std::vector<uint64_t>{181, 182, 109, 203, 104, 213, 210, 15, 24, 38,
                                                  136, 65, 223, 28, 140, 72, 73}));
    }
    // Every leaf sits in the group of its strictly nearest pivot.
    std::vector<int> seen(L, 0);
    for (uint64_t g = 0; g < P; ++g) {
      EXPECT_TRUE(std::is_sorted(pg.groups[g].begin(), pg.groups[g].end()));
      for (const uint32_t c : pg.groups[g]) {
        ++seen[c];
        for (uint64_t j = 0; j < P; ++j) {
          const float to_j = l2_sq_scalar(&f.cents[c * f.d], &f.cents[pg.pivots[j] * f.d], f.d);
          const float to_g = l2_sq_scalar(&f.cents[c * f.d], &f.cents[pg.pivots[g] * f.d], f.d);
          EXPECT_TRUE(j < g ? to_j > to_g : to_j >= to_g) << c;
        }
      }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(L));

    std::vector<ReplicaPair> flat, grouped;
    for (uint32_t p = 0; p < f.n; ++p) {
      const float* row = &f.rows[p * f.d];
      for (const uint32_t b : nearest_by_sort(row, f.cents, f.d, all_leaves, f.home[p], extra))
        flat.push_back({b, p});
      std::vector<std::pair<float, uint32_t>> probes;
      for (uint32_t g = 0; g < P; ++g)
        probes.push_back({l2_sq_scalar(row, &pg.centroids[g * f.d], f.d), g});
      std::stable_sort(probes.begin(), probes.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      std::vector<uint32_t> candidates;
      for (int i = 0; i < 3; ++i) {
        const auto& members = pg.groups[probes[i].second];
        candidates.insert(candidates.end(), members.begin(), members.end());
      }
      for (const uint32_t b : nearest_by_sort(row, f.cents, f.d, candidates, f.home[p], extra))
        grouped.push_back({b, p});
    }
    const auto same = [](const std::vector<ReplicaPair>& x, const std::vector<ReplicaPair>& y) {
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](auto u, auto v) {
               return u.leaf == v.leaf && u.row == v.row;
             });
    };
    if (L < GROUPED_MIN_LEAVES) {
      EXPECT_TRUE(same(pairs, flat));
    } else {
      EXPECT_TRUE(same(pairs, grouped));
      EXPECT_FALSE(same(pairs, flat));  // the probes do miss some nearest leaves
    }
  }
}

TEST(Replicas, NearestLeafTiesAndNaN) {
  // One-coordinate centroids: leaf 0 at 0, leaves 1 and 3 at 1, leaf 2 at -1.
  const std::vector<float> cents = {0.0f, 1.0f, -1.0f, 1.0f, kNan};
  const std::vector<float> row = {0.0f};
  const std::vector<uint32_t> up = {0, 1, 2, 3}, down = {3, 2, 1, 0};
  EXPECT_EQ(nearest_leaf_centroids(row, cents, 1, 1, 0, up), (std::vector<uint32_t>{1}));
  EXPECT_EQ(nearest_leaf_centroids(row, cents, 1, 3, 0, up), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(nearest_leaf_centroids(row, cents, 1, 2, 0, down), (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(nearest_leaf_centroids(row, cents, 1, 9, 1, up), (std::vector<uint32_t>{0, 2, 3}));
  // A NaN distance arriving at a full buffer is never taken...
  const std::vector<uint32_t> nan_last = {1, 2, 4};
  EXPECT_EQ(nearest_leaf_centroids(row, cents, 1, 2, 0, nan_last),
            (std::vector<uint32_t>{1, 2}));
  // ...with k = 1 nothing is sorted, so a NaN first candidate stays...
  const std::vector<uint32_t> nan_first = {4, 1, 2};
  EXPECT_EQ(nearest_leaf_centroids(row, cents, 1, 1, 0, nan_first), (std::vector<uint32_t>{4}));
  // ...and a NaN among the first k of a larger buffer faults.
  testing::internal::CaptureStderr();
  EXPECT_THROW(nearest_leaf_centroids(row, cents, 1, 2, 0, nan_first), Fault);
  testing::internal::GetCapturedStderr();
}

TEST(Replicas, NaNRowFaultsOnTheGroupedPath) {
  for (const uint64_t L : {uint64_t{100}, uint64_t{300}}) {
    ReplicaFixture f(L);
    f.rows[7 * f.d + 2] = kNan;
    const Dataset ds = rows_of(f.rows, f.n, f.d);
    testing::internal::CaptureStderr();
    if (L >= GROUPED_MIN_LEAVES) {
      // The probe buffer sorts three group distances.
      EXPECT_THROW(assign_replicas(ds, L, f.home, f.cents, 1, 0), Fault);
    } else {
      EXPECT_NO_THROW(assign_replicas(ds, L, f.home, f.cents, 1, 0));
      EXPECT_THROW(assign_replicas(ds, L, f.home, f.cents, 2, 0), Fault);
    }
    testing::internal::GetCapturedStderr();
  }
}

// All centroids equal: every leaf joins group 0, the other groups stay empty
// with zero centroids, and every row gets the first leaves other than its
// home, ascending.
TEST(Replicas, EqualCentroids) {
  for (const uint64_t L : {uint64_t{100}, uint64_t{300}}) {
    ReplicaFixture f(L);
    std::fill(f.cents.begin(), f.cents.end(), 0.5f);
    std::fill(f.rows.begin(), f.rows.end(), 0.5f);
    if (L >= GROUPED_MIN_LEAVES) {
      const PivotGroups pg = pivot_groups(f.cents, L, f.d, 0);
      EXPECT_EQ(pg.groups[0], iota_ids(0, L));
      for (std::size_t g = 1; g < pg.groups.size(); ++g) EXPECT_TRUE(pg.groups[g].empty());
      for (std::size_t j = 0; j < pg.centroids.size(); ++j)
        EXPECT_EQ(pg.centroids[j], j < f.d ? 0.5f : 0.0f);
    }
    const std::vector<ReplicaPair> pairs =
        assign_replicas(rows_of(f.rows, f.n, f.d), L, f.home, f.cents, 3, 0);
    ASSERT_EQ(pairs.size(), f.n * 3);
    for (uint32_t p = 0; p < f.n; ++p) {
      std::vector<uint32_t> want;
      for (uint32_t b = 0; want.size() < 3; ++b)
        if (b != f.home[p]) want.push_back(b);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pairs[p * 3 + i].row, p);
        EXPECT_EQ(pairs[p * 3 + i].leaf, want[i]);
      }
    }
  }
}

