// The screened carving and replica paths against literal forms that measure
// every (row, leader) and (row, leaf) pair with l2_sq, on inputs full of
// ties, non-finite values and sizes around the block and group edges.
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
#include "core/partition/ball_carving_impl.hpp"
#include "core/random.hpp"
#include "core/support.hpp"
#include "tests/cpp/fixtures.hpp"

using namespace orvex;

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

enum class Kind {
  identical,  // every row the same
  integers,   // coordinates in {0, 1, 2}: many duplicate rows and equal distances
  two_points, // every row one of two points: leaders that coincide
  uniform,
  nonfinite,  // integers with some NaN, infinite and huge rows
  tenths,     // coordinates in {0.1, 0.2, 0.3}: ties in exact arithmetic that rounding splits
};

std::vector<float> make_rows(Kind kind, uint64_t n, uint64_t d, uint64_t seed) {
  RandomStream s = stream_from_seed(seed);
  std::vector<float> v(n * d);
  for (uint64_t i = 0; i < n; ++i) {
    const bool second = draw_index(s, 2) == 1;
    const uint64_t special = draw_index(s, 50);
    for (uint64_t j = 0; j < d; ++j) {
      float& x = v[i * d + j];
      switch (kind) {
        case Kind::identical: x = 1.5f; break;
        case Kind::integers: x = static_cast<float>(draw_index(s, 3)); break;
        case Kind::two_points: x = second ? 3.0f : -1.0f; break;
        case Kind::uniform: x = unit_f32(next_word32(s)); break;
        case Kind::tenths: x = 0.1f * static_cast<float>(1 + draw_index(s, 3)); break;
        case Kind::nonfinite:
          x = static_cast<float>(draw_index(s, 3));
          if (special == 0) x = kNan;
          if (special == 1 && j == 0) x = kInf;
          if (special == 2) x = 3e25f;  // squared norm far past 2^100
          break;
      }
    }
  }
  return v;
}

// Carving as written: every id against every leader with l2_sq, strictly
// smaller wins, groups filled by push_back.
void literal_carve(const Dataset& ds, uint64_t c_max, std::vector<uint32_t> ids, uint64_t depth,
                   RandomStream& stream, Leaves& leaves) {
  const uint64_t s = ids.size();
  if (s <= c_max) {
    leaves.push_back(std::move(ids));
    return;
  }
  uint64_t k = 2 * s / c_max;
  if (k < 3) k = 2;
  k = std::min(k, s);
  const uint64_t m = std::min<uint64_t>(k, MAX_LEADERS);
  std::vector<uint32_t> order = ids;
  shuffle_from_end(stream, std::span<uint32_t>(order));
  std::vector<std::vector<uint32_t>> groups(m);
  for (const uint32_t id : ids) {
    float best = kInf;
    uint64_t which = 0;
    for (uint64_t j = 0; j < m; ++j) {
      const float dist = l2_sq_scalar(ds.row(id).data(), ds.row(order[j]).data(), ds.d);
      if (dist < best) {
        best = dist;
        which = j;
      }
    }
    groups[which].push_back(id);
  }
  const uint64_t balance = static_cast<uint64_t>(static_cast<double>(s) * CARVE_BALANCE);
  for (std::vector<uint32_t>& group : groups) {
    if (group.empty()) continue;
    if (group.size() <= c_max) {
      leaves.push_back(group);
    } else if (depth > CARVE_MAX_DEPTH || group.size() > balance) {
      shuffle_from_end(stream, std::span<uint32_t>(group));
      for (std::size_t i = 0; i < group.size(); i += c_max)
        leaves.emplace_back(group.begin() + i, group.begin() + std::min(group.size(), i + c_max));
    } else {
      literal_carve(ds, c_max, group, depth + 1, stream, leaves);
    }
  }
}

// The replica pairs as written: probes and candidates measured one by one,
// each row's choices taken by nearest_leaf_centroids (itself literal).
std::vector<ReplicaPair> literal_replicas(const Dataset& ds, uint64_t L,
                                          const std::vector<uint32_t>& home,
                                          const std::vector<float>& cents, uint64_t extra,
                                          uint64_t seed) {
  const uint64_t d = ds.d;
  std::vector<ReplicaPair> out;
  std::vector<uint32_t> all(L);
  std::iota(all.begin(), all.end(), uint32_t{0});
  PivotGroups pg;
  if (L >= GROUPED_MIN_LEAVES) pg = pivot_groups(cents, L, d, seed);
  for (uint32_t p = 0; p < ds.n; ++p) {
    std::vector<uint32_t> cand = all;
    if (L >= GROUPED_MIN_LEAVES) {
      std::vector<std::pair<float, uint32_t>> probes;
      for (uint32_t g = 0; g < pg.groups.size(); ++g)
        probes.push_back({l2_sq_scalar(ds.row(p).data(), pg.centroids.data() + g * d, d), g});
      std::stable_sort(probes.begin(), probes.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      cand.clear();
      for (uint64_t i = 0; i < GROUP_PROBES; ++i)
        for (const uint32_t c : pg.groups[probes[i].second]) cand.push_back(c);
    }
    for (const uint32_t c : nearest_leaf_centroids(ds.row(p), cents, d, extra, home[p], cand))
      out.push_back({c, p});
  }
  return out;
}

bool same_pairs(const std::vector<ReplicaPair>& a, const std::vector<ReplicaPair>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].leaf != b[i].leaf || a[i].row != b[i].row) return false;
  return true;
}

}  // namespace

TEST(CarveScreened, FirstMinIndexMatchesTheSequentialScan) {
  // Ties, signed zeros, NaN and infinities, at lengths around 16 and 64.
  const std::vector<float> pool = {0.0f, -0.0f, 1.0f, 1.0f, 2.0f, kNan, kInf, 0.5f};
  RandomStream s = stream_from_seed(5);
  for (const std::size_t count : {1u, 2u, 15u, 16u, 17u, 31u, 33u, 63u, 64u}) {
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<float> v(carving_detail::round_up_group(count), kInf);
      for (std::size_t j = 0; j < count; ++j) v[j] = pool[draw_index(s, pool.size())];
      if (trial % 7 == 0)
        for (std::size_t j = 0; j < count; ++j) v[j] = trial % 2 ? kNan : kInf;
      float best = kInf;
      uint64_t want = 0;
      for (std::size_t j = 0; j < count; ++j)
        if (v[j] < best) {
          best = v[j];
          want = j;
        }
      ASSERT_EQ(carving_detail::first_min_index(v.data(), count), want) << count << " " << trial;
    }
  }
}

TEST(ReplicasScreened, KthSmallestMatchesTheSortedList) {
  // Ties and infinities, k on both sides of the insertion limit, lists
  // shorter than k.
  const std::vector<float> pool = {0.0f, 1.0f, 1.0f, 2.0f, kInf, 0.5f, -3.0f};
  RandomStream s = stream_from_seed(6);
  for (const std::size_t len : {1u, 3u, 8u, 9u, 36u, 200u}) {
    for (uint64_t k = 0; k <= 12; ++k) {
      for (int trial = 0; trial < 20; ++trial) {
        std::vector<float> v(len);
        for (float& x : v) x = pool[draw_index(s, pool.size())];
        std::vector<float> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        const float want = k == 0 || len < k ? kInf : sorted[k - 1];
        ASSERT_EQ(carving_detail::kth_smallest(v, k), want) << len << " " << k;
      }
    }
  }
}

TEST(CarveScreened, SameLeavesAndDrawsAsTheLiteralForm) {
  struct Case {
    Kind kind;
    uint64_t n, d, c_max;
  };
  // c_max 32 with 1008, 1024 and 1040 ids gives 63, 64 and 64 (capped)
  // leaders; c_max 15 with 16..48 ids puts the last block of ids at 1..16.
  const Case cases[] = {
      {Kind::identical, 3000, 8, 200},   {Kind::integers, 6000, 5, 100},
      {Kind::integers, 4000, 96, 64},    {Kind::two_points, 3000, 7, 150},
      {Kind::uniform, 5000, 17, 80},     {Kind::nonfinite, 4000, 6, 100},
      {Kind::nonfinite, 3000, 33, 40},   {Kind::integers, 150, 3, 1},
      {Kind::uniform, 1008, 9, 32},      {Kind::integers, 1024, 9, 32},
      {Kind::uniform, 1040, 9, 32},      {Kind::uniform, 16, 4, 15},
      {Kind::integers, 17, 4, 15},       {Kind::uniform, 31, 4, 15},
      {Kind::integers, 32, 4, 15},       {Kind::uniform, 33, 4, 15},
      {Kind::integers, 48, 4, 15},       {Kind::integers, 2000, 0, 100},
      {Kind::uniform, 2000, 1, 50},      {Kind::tenths, 6000, 7, 60},
      {Kind::tenths, 5000, 96, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << ", n " << c.n
                                    << ", d " << c.d << ", c_max " << c.c_max);
    const std::vector<float> rows = make_rows(c.kind, c.n, c.d, c.n + c.d);
    const Dataset ds = make_dataset(rows.data(), rows.size(), c.n, c.d, METRIC_EUCLIDEAN);
    for (const uint64_t seed : {uint64_t{0}, uint64_t{77}}) {
      std::vector<uint32_t> ids(c.n);
      std::iota(ids.begin(), ids.end(), uint32_t{0});
      RandomStream s1 = stream_from_seed(seed), s2 = stream_from_seed(seed);
      Leaves fast, plain;
      carve(ds, c.c_max, ids, 0, s1, fast);
      literal_carve(ds, c.c_max, ids, 0, s2, plain);
      ASSERT_EQ(fast, plain) << seed;
      EXPECT_EQ(s1.counter, s2.counter);
      EXPECT_EQ(s1.pos, s2.pos);
    }
  }
}

// Steps big enough that their labelling is shared out over the pool: the
// same leaves and the same stream position as the literal form on 1, 2, 3
// and 8 threads, on duplicate-heavy, tie-heavy and clustered rows.
TEST(CarveScreened, SharedOutStepsGiveTheLiteralLeavesOnEveryThreadCount) {
  struct Case {
    const char* name;
    std::vector<float> rows;
    uint64_t n, d, c_max;
  };
  std::vector<Case> cases;
  cases.push_back({"integers", make_rows(Kind::integers, 20000, 8, 1), 20000, 8, 100});
  cases.push_back({"integers, d 96", make_rows(Kind::integers, 12000, 96, 2), 12000, 96, 300});
  cases.push_back({"two points", make_rows(Kind::two_points, 15000, 5, 3), 15000, 5, 200});
  cases.push_back({"identical", make_rows(Kind::identical, 9000, 4, 4), 9000, 4, 500});
  cases.push_back({"tenths", make_rows(Kind::tenths, 16000, 7, 5), 16000, 7, 16});
  cases.push_back({"nonfinite", make_rows(Kind::nonfinite, 12000, 6, 6), 12000, 6, 150});
  cases.push_back({"clustered", test::clustered(30000, 24, 40, 7), 30000, 24, 64});
  // Duplicates of a few clustered rows: equal distances to equal leaders.
  std::vector<float> dup = test::clustered(25000, 16, 20, 8);
  for (uint64_t i = 0; i < 25000; ++i)
    std::copy_n(dup.begin() + (i % 97) * 16, 16, dup.begin() + i * 16);
  cases.push_back({"clustered duplicates", dup, 25000, 16, 120});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first step holds many chunks of work, more than the threads.
    ASSERT_GT(c.n / carving_detail::CARVE_BLOCK,
              16 * carving_detail::CARVE_CHUNK_WORK / (carving_detail::CARVE_BLOCK * MAX_LEADERS));
    const Dataset ds = make_dataset(c.rows.data(), c.rows.size(), c.n, c.d, METRIC_EUCLIDEAN);
    std::vector<uint32_t> ids(c.n);
    std::iota(ids.begin(), ids.end(), uint32_t{0});
    RandomStream s0 = stream_from_seed(3);
    Leaves plain;
    literal_carve(ds, c.c_max, ids, 0, s0, plain);
    for (const uint64_t threads : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{8}}) {
      std::unique_ptr<CallPool> pool = make_call_pool(threads);
      RandomStream s1 = stream_from_seed(3);
      const Leaves fast = run_in_pool(pool.get(), [&] {
        Leaves out;
        carve(ds, c.c_max, ids, 0, s1, out);
        return out;
      });
      EXPECT_EQ(fast, plain) << threads << " threads";
      EXPECT_EQ(s1.counter, s0.counter) << threads << " threads";
      EXPECT_EQ(s1.pos, s0.pos) << threads << " threads";
    }
  }
}

TEST(CarveScreened, NonFiniteLeadersTurnScreeningOffForTheStep) {
  // Half the rows NaN or infinite: leaders among them leave every id to the
  // plain scan, which still ends like the literal form.
  const uint64_t n = 600, d = 4;
  std::vector<float> rows = make_rows(Kind::integers, n, d, 3);
  for (uint64_t i = 0; i < n; i += 2) rows[i * d + i % d] = i % 4 ? kNan : -kInf;
  const Dataset ds = make_dataset(rows.data(), rows.size(), n, d, METRIC_EUCLIDEAN);
  std::vector<uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), uint32_t{0});
  RandomStream s1 = stream_from_seed(9), s2 = stream_from_seed(9);
  Leaves fast, plain;
  carve(ds, 20, ids, 0, s1, fast);
  literal_carve(ds, 20, ids, 0, s2, plain);
  EXPECT_EQ(fast, plain);
  EXPECT_EQ(s1.counter, s2.counter);
}

TEST(ReplicasScreened, SamePairsAsTheLiteralForm) {
  struct Case {
    Kind rows, cents;
    uint64_t n, d, L, extra;
  };
  // Flat (up to 256 leaves) and grouped (from 257) paths; extra 1, 2, 3 and
  // one that takes every other leaf; integer rows and integer centroids give
  // equal distances everywhere.
  const Case cases[] = {
      {Kind::integers, Kind::integers, 1500, 4, 40, 1},
      {Kind::integers, Kind::integers, 1500, 4, 40, 3},
      {Kind::integers, Kind::integers, 300, 3, 20, 19},
      {Kind::uniform, Kind::uniform, 1500, 17, 256, 2},
      {Kind::integers, Kind::integers, 1500, 5, 257, 1},
      {Kind::integers, Kind::integers, 1500, 5, 290, 3},
      {Kind::uniform, Kind::uniform, 2500, 33, 300, 1},
      {Kind::identical, Kind::identical, 800, 6, 260, 2},
      {Kind::identical, Kind::identical, 800, 6, 30, 2},
      {Kind::two_points, Kind::two_points, 1200, 6, 270, 1},
      {Kind::nonfinite, Kind::integers, 1500, 4, 40, 2},
      {Kind::tenths, Kind::tenths, 2000, 7, 40, 1},
      {Kind::tenths, Kind::tenths, 2000, 9, 280, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rows " << static_cast<int>(c.rows) << ", n " << c.n
                                    << ", d " << c.d << ", L " << c.L << ", extra " << c.extra);
    std::vector<float> rows = make_rows(c.rows, c.n, c.d, 31 + c.L);
    if (c.rows == Kind::nonfinite)  // only huge rows: NaN and infinities fault on sorts
      for (float& x : rows)
        if (!std::isfinite(x)) x = 2e30f;
    const Dataset ds = make_dataset(rows.data(), rows.size(), c.n, c.d, METRIC_EUCLIDEAN);
    const std::vector<float> cents = make_rows(c.cents, c.L, c.d, 41 + c.L);
    std::vector<uint32_t> home(c.n);
    RandomStream s = stream_from_seed(c.n + c.L);
    for (uint32_t& h : home) h = static_cast<uint32_t>(draw_index(s, c.L));
    const std::vector<ReplicaPair> plain = literal_replicas(ds, c.L, home, cents, c.extra, 8);
    for (const uint64_t threads : {uint64_t{1}, uint64_t{2}}) {
      std::unique_ptr<CallPool> pool = make_call_pool(threads);
      const std::vector<ReplicaPair> fast = run_in_pool(
          pool.get(), [&] { return assign_replicas(ds, c.L, home, cents, c.extra, 8); });
      EXPECT_TRUE(same_pairs(fast, plain)) << threads << " threads";
    }
  }
}

TEST(ReplicasScreened, WholeCallMatchesLiteralStepsOnTieHeavyRows) {
  // Carved leaves, their centroids and the replicas of a whole call, against
  // the literal carving and replica forms, grouped path (L >= 257).
  const uint64_t n = 9000, d = 6, c_max = 30;
  const std::vector<float> rows = make_rows(Kind::integers, n, d, 12);
  const Dataset ds = make_dataset(rows.data(), rows.size(), n, d, METRIC_EUCLIDEAN);
  std::vector<uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), uint32_t{0});
  RandomStream st = stream_from_seed(5 ^ CARVE_RNG_TAG);
  Leaves leaves;
  literal_carve(ds, c_max, ids, 0, st, leaves);
  const uint64_t L = leaves.size();
  ASSERT_GE(L, GROUPED_MIN_LEAVES);
  const std::vector<uint32_t> home = leaf_of(leaves, n);
  const std::vector<float> cents = leaf_centroids(ds, leaves);
  for (const ReplicaPair& p : literal_replicas(ds, L, home, cents, 2, 5))
    leaves[p.leaf].push_back(p.row);
  EXPECT_EQ(ball_carving(ds, c_max, 3, 5), leaves);
}

TEST(ReplicasScreened, ScreeningNeedsItsMargin) {
  // Rows far from the origin and close together: S = |x|^2 + |y|^2 is some
  // 10^6 times the squared distances, so the rounding in A = S - 2g dwarfs
  // the gaps between leaders. With the margin E every pair lies strictly
  // inside (A - E, A + E) and the nearest leader stays a candidate, for every
  // form of dot_groups; without it the screening drops the nearest leader of
  // some rows, so the test shows that the margin is doing work.
  const uint64_t d = 96, m = 64, n = 256;
  std::vector<float> rows = make_rows(Kind::uniform, n + m, d, 4);
  for (float& x : rows) x += 1000.0f;
  std::vector<const float*> leaders(m), qs(n);
  for (uint64_t j = 0; j < m; ++j) leaders[j] = rows.data() + (n + j) * d;
  for (uint64_t i = 0; i < n; ++i) qs[i] = rows.data() + i * d;
  const auto norm = [&](const float* x) {
    float s = 0;
    for (uint64_t t = 0; t < d; ++t) s = s + x[t] * x[t];
    return s;
  };
  std::vector<float> nl(m);
  for (uint64_t j = 0; j < m; ++j) nl[j] = norm(leaders[j]);
  const std::vector<float> packed = group_rows(leaders.data(), m, d);
  ASSERT_TRUE(screening_fits(d));
  const float factor = screening_factor(d);
  std::vector<GroupsKernel> forms{dot_groups_scalar};
  for (const int level : test::run_levels()) forms.push_back(kernels_at(level).dot_groups);
  for (std::size_t f = 0; f < forms.size(); ++f) {
    std::vector<float> dots(n * m);
    for (uint64_t i = 0; i < n; i += 16)
      forms[f](qs.data() + i, 16, packed.data(), m, d, dots.data() + i * m, m);
    uint64_t dropped_without_margin = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const float nx = norm(qs[i]);
      std::vector<float> exact(m), a(m), e(m);
      uint64_t nearest = 0;
      for (uint64_t j = 0; j < m; ++j) {
        exact[j] = l2_sq_scalar(qs[i], leaders[j], d);
        if (exact[j] < exact[nearest]) nearest = j;
        const float sum = nx + nl[j];
        a[j] = sum - 2.0f * dots[i * m + j];
        e[j] = factor * sum + SCREEN_FLOOR;
        ASSERT_LT(a[j] - e[j], exact[j]) << "form " << f << " row " << i << " leader " << j;
        ASSERT_GT(a[j] + e[j], exact[j]) << "form " << f << " row " << i << " leader " << j;
      }
      // A leader is ruled out when its lower end lies above the smallest
      // upper end.
      float hi = kInf, a_min = kInf;
      for (uint64_t j = 0; j < m; ++j) {
        hi = std::min(hi, a[j] + e[j]);
        a_min = std::min(a_min, a[j]);
      }
      EXPECT_LE(a[nearest] - e[nearest], hi) << "form " << f << " row " << i;
      if (a[nearest] > a_min) ++dropped_without_margin;
    }
    EXPECT_GT(dropped_without_margin, 0u) << "form " << f;
  }
}

TEST(ReplicasScreened, CentroidsMatchTheLiteralSums) {
  // Members summed in member order from 0, coordinate by coordinate, then
  // scaled by the single-precision reciprocal; d 7 and 13 leave tails.
  for (const uint64_t d : {uint64_t{7}, uint64_t{13}}) {
    const uint64_t n = 3000;
    const std::vector<float> rows = make_rows(Kind::tenths, n, d, d);
    const Dataset ds = make_dataset(rows.data(), rows.size(), n, d, METRIC_EUCLIDEAN);
    const Leaves leaves = ball_carving(ds, 70, 1, 3);
    const std::vector<float> cents = leaf_centroids(ds, leaves);
    ASSERT_EQ(cents.size(), leaves.size() * d);
    for (std::size_t b = 0; b < leaves.size(); ++b) {
      std::vector<float> c(d, 0.0f);
      for (const uint32_t id : leaves[b])
        for (uint64_t j = 0; j < d; ++j) c[j] = c[j] + rows[id * d + j];
      const float f = 1.0f / static_cast<float>(leaves[b].size());
      for (uint64_t j = 0; j < d; ++j)
        ASSERT_EQ(std::bit_cast<uint32_t>(cents[b * d + j]), std::bit_cast<uint32_t>(c[j] * f));
    }
  }
}
