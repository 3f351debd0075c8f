#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "core/dataset.hpp"
#include "core/hashprune/hyperplanes.hpp"
#include "core/hashprune/reservoir.hpp"
#include "core/hashprune/row_scan.hpp"
#include "core/metric.hpp"
#include "core/leaf/gemm.hpp"
#include "core/support.hpp"
#include "tests/cpp/fixtures.hpp"

using namespace orvex;

namespace {

float f(uint32_t bits) { return std::bit_cast<float>(bits); }

using Entry = std::tuple<uint32_t, uint16_t, uint16_t>;  // id, code, dist bits

std::vector<Entry> content(std::span<const ReservoirEntry> entries) {
  std::vector<Entry> v;
  for (const ReservoirEntry& e : entries) v.emplace_back(e.id, e.code, e.dist);
  std::sort(v.begin(), v.end());
  return v;
}
std::vector<Entry> content(const Reservoir& res) { return content(res.entries); }

struct Offer {
  uint32_t id;
  uint16_t code;
  float dist;
};

}  // namespace

TEST(Bfloat16, Rounding) {
  const struct {
    uint32_t in;
    uint16_t out;
  } cases[] = {
      {0x3F808000, 0x3F80},  // tie, even stays
      {0x3F818000, 0x3F82},  // tie, odd goes up
      {0x3F808001, 0x3F81},  // above the tie
      {0x3F807FFF, 0x3F80},  // below the tie
      {0x00000000, 0x0000},
      {0x80000000, 0x8000},  // -0 keeps its sign
      {0x7F800000, 0x7F80},  // +inf
      {0xFF800000, 0xFF80},  // -inf
      {0x7F7FFFFF, 0x7F80},  // the largest float carries into infinity
      {0x7FC00000, 0x7FC0},  // quiet NaN
      {0x7F800001, 0x7FC0},  // signalling NaN with a low payload becomes quiet
      {0xFFA12345, 0xFFE1},  // sign and upper payload kept
      {0x00018000, 0x0002},  // subnormal tie, odd goes up
  };
  for (const auto& c : cases) EXPECT_EQ(bf16_round(f(c.in)), c.out) << std::hex << c.in;
}

TEST(Bfloat16, Widening) {
  EXPECT_EQ(std::bit_cast<uint32_t>(bf16_widen(0x3F82)), 0x3F820000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(bf16_widen(0x7F80)), 0x7F800000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(bf16_widen(0x7F81)), 0x7FC10000u);  // NaN made quiet
  EXPECT_EQ(std::bit_cast<uint32_t>(bf16_widen(0xFF81)), 0xFFC10000u);
  EXPECT_TRUE(std::isnan(bf16_widen(0x7F81)));
}

TEST(ReservoirInsert, PerCodeWinner) {
  Reservoir res = make_reservoir(4);
  EXPECT_EQ(res.capacity, 4u);
  EXPECT_GE(res.entries.capacity(), 4u);
  reservoir_insert(res, 7, 1, 2.0f);
  reservoir_insert(res, 9, 1, 3.0f);  // same code, farther: dropped
  EXPECT_EQ(content(res), (std::vector<Entry>{{7, 1, 0x4000}}));
  reservoir_insert(res, 5, 1, 2.0f);  // same code, as near, smaller id: wins, code kept
  EXPECT_EQ(content(res), (std::vector<Entry>{{5, 1, 0x4000}}));
  // Below bfloat16 precision the distances count as equal: the id decides.
  reservoir_insert(res, 6, 1, std::nextafter(2.0f, 0.0f));
  EXPECT_EQ(content(res), (std::vector<Entry>{{5, 1, 0x4000}}));
  reservoir_insert(res, 4, 1, std::nextafter(2.0f, 3.0f));
  EXPECT_EQ(content(res), (std::vector<Entry>{{4, 1, 0x4000}}));
  reservoir_insert(res, 8, 1, 1.0f);  // nearer wins whatever its id
  EXPECT_EQ(content(res), (std::vector<Entry>{{8, 1, 0x3F80}}));
  reservoir_insert(res, 8, 1, 1.0f);  // a repeated offer changes nothing
  EXPECT_EQ(res.entries.size(), 1u);
}

TEST(ReservoirInsert, FullReservoirEvictsTheLargest) {
  Reservoir res = make_reservoir(3);
  const std::size_t room = res.entries.capacity();
  reservoir_insert(res, 1, 10, 1.0f);
  reservoir_insert(res, 2, 20, 4.0f);
  reservoir_insert(res, 3, 30, 4.0f);
  // Full: a new code competes with the largest by (dist, id), entry 3.
  reservoir_insert(res, 9, 40, 4.0f);  // as far, larger id: dropped
  EXPECT_EQ(content(res), (std::vector<Entry>{{1, 10, 0x3F80}, {2, 20, 0x4080}, {3, 30, 0x4080}}));
  reservoir_insert(res, 0, 40, 4.0f);  // as far, smaller id: replaces entry 3 with its code
  EXPECT_EQ(content(res), (std::vector<Entry>{{0, 40, 0x4080}, {1, 10, 0x3F80}, {2, 20, 0x4080}}));
  // Code 30 was evicted: a later offer with it is a new code.
  reservoir_insert(res, 5, 30, 0.5f);
  EXPECT_EQ(content(res), (std::vector<Entry>{{0, 40, 0x4080}, {1, 10, 0x3F80}, {5, 30, 0x3F00}}));
  EXPECT_EQ(res.entries.size(), 3u);
  EXPECT_EQ(res.entries.capacity(), room);  // never grows
}

TEST(ReservoirInsert, CapacityZeroFaultsAndOneCodeHoldsOne) {
  Reservoir empty = make_reservoir(0);
  EXPECT_THROW(reservoir_insert(empty, 1, 0, 1.0f), Fault);
  Reservoir res = make_reservoir(8);
  for (uint32_t id = 20; id > 0; --id) reservoir_insert(res, id, 0, static_cast<float>(id % 7));
  EXPECT_EQ(content(res), (std::vector<Entry>{{7, 0, 0x0000}}));
}

// The entry set depends on the multiset of offers alone: shuffled orders,
// offered from several threads at once under the cell's lock, agree.
TEST(ReservoirInsert, OrderIndependence) {
  std::mt19937 gen(3);
  std::vector<Offer> offers;
  for (uint32_t id = 0; id < 400; ++id) {
    const uint16_t code = static_cast<uint16_t>(gen() % 40);  // fixed per id
    // Coarse distances make many rounded ties.
    const float dist = static_cast<float>(gen() % 50) * 0.25f + (gen() % 3) * 1e-4f;
    offers.push_back({id, code, dist});
    if (id % 3 == 0) offers.push_back({id, code, dist});  // repeats
  }
  for (uint64_t capacity : {1u, 5u, 16u, 40u, 64u}) {
    std::vector<Entry> first;
    for (int trial = 0; trial < 6; ++trial) {
      std::shuffle(offers.begin(), offers.end(), gen);
      ReservoirCells cells(1, capacity);
      std::vector<std::thread> threads;
      const std::size_t parts = 4;
      for (std::size_t t = 0; t < parts; ++t) {
        threads.emplace_back([&, t] {
          for (std::size_t i = t; i < offers.size(); i += parts) {
            const auto guard = cells.lock(0).lock();
            cells.insert(0, offers[i].id, offers[i].code, offers[i].dist);
          }
        });
      }
      for (auto& th : threads) th.join();
      const std::vector<Entry> got = content(cells.entries(0));
      Reservoir plain = make_reservoir(capacity);  // the one-vector form, one thread
      for (const Offer& o : offers) reservoir_insert(plain, o.id, o.code, o.dist);
      EXPECT_EQ(content(plain), got);
      EXPECT_EQ(got.size(), std::min<uint64_t>(capacity, 40));
      if (trial == 0) {
        first = got;
        // The reference: per code the smallest (rounded, id), then the
        // `capacity` smallest of those.
        std::vector<std::tuple<float, uint32_t, uint16_t>> best(40, {INFINITY, 0, 0});
        for (const Offer& o : offers) {
          const auto key = std::make_tuple(bf16_widen(bf16_round(o.dist)), o.id, o.code);
          if (key < best[o.code]) best[o.code] = key;
        }
        std::sort(best.begin(), best.end());
        std::vector<Entry> want;
        for (std::size_t i = 0; i < capacity && i < best.size(); ++i)
          want.emplace_back(std::get<1>(best[i]), std::get<2>(best[i]),
                            bf16_round(std::get<0>(best[i])));
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "capacity " << capacity;
      } else {
        EXPECT_EQ(got, first) << "capacity " << capacity;
      }
    }
  }
}

TEST(ReservoirCells, MadeEmptyWithRoom) {
  ReservoirCells cells = make_reservoir_cells(5, 7);
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_EQ(cells.capacity(), 7u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(cells.entries(i).empty());
    EXPECT_FALSE(cells.lock(i).poisoned());
  }
  EXPECT_THROW(cells.entries(5), Fault);
  EXPECT_THROW(make_reservoir_cells(uint64_t{1} << 40, uint64_t{1} << 40), Fault);
}

TEST(ReservoirCells, BlockTheHeapCannotSupplyCarriesItsSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer aborts on an allocation it cannot satisfy";
#endif
  // About 2^54 bytes: within the byte-count range, beyond any address space.
  try {
    make_reservoir_cells(3000, uint64_t{1} << 40);
    FAIL();
  } catch (const AllocFailure& a) {
    EXPECT_EQ(a.bytes(), 3000 * (uint64_t{1} << 43));
    EXPECT_STREQ(a.what(), "memory allocation of 26388279066624000 bytes failed");
  }
}

// ---------------------------------------------------------------- leaf step

namespace {

struct LeafFixture {
  std::vector<float> rows;
  Dataset ds;
  std::vector<float> proj;
  uint64_t m;
  LeafFixture(std::vector<float> v, uint64_t n, uint64_t d, uint64_t m_)
      : rows(std::move(v)), m(m_) {
    ds = make_dataset(rows.data(), rows.size(), n, d, METRIC_EUCLIDEAN);
    proj = project_rows(sample_hyperplanes(m, d, 5), ds);
  }
};

}  // namespace

TEST(LeafKnnHashprune, OffersFellowMembersNearestFirst) {
  // Rows on a line: 0, 1, 3, 7, 7 (a duplicate), and a loner.
  LeafFixture fx({0, 1, 3, 7, 7, 100}, 6, 1, 1);
  ReservoirCells cells = make_reservoir_cells(6, 64);
  const Leaves leaves = {{0, 1, 2, 3, 4}, {5}};
  leaf_knn_hashprune(fx.ds, 64, fx.proj, fx.m, cells, leaves);
  EXPECT_TRUE(cells.entries(5).empty());  // a one-row leaf offers nothing
  for (uint32_t p = 0; p < 5; ++p) {
    const std::span<const ReservoirEntry> res = cells.entries(p);
    // With one plane the codes split the line into two sides, so at most two
    // entries: the nearest member on each side.
    EXPECT_LE(res.size(), 2u);
    for (const ReservoirEntry& e : res) {
      EXPECT_NE(e.id, p);  // never itself
      EXPECT_EQ(e.code, sign_code(fx.proj, fx.m, p, e.id));
      const float dd = (fx.rows[p] - fx.rows[e.id]) * (fx.rows[p] - fx.rows[e.id]);
      EXPECT_EQ(e.dist, bf16_round(dd));
    }
  }
  // The duplicates see each other at distance 0, never negative.
  bool found = false;
  for (const ReservoirEntry& e : cells.entries(3))
    if (e.id == 4) found = (e.dist == 0);
  EXPECT_TRUE(found);
}

TEST(LeafKnnHashprune, TwoRowsSymmetricAndLmaxZero) {
  LeafFixture fx({0, 0, 3, 4}, 2, 2, 12);
  ReservoirCells cells = make_reservoir_cells(2, 4);
  leaf_knn_hashprune(fx.ds, 4, fx.proj, fx.m, cells, Leaves{{1, 0}});
  ASSERT_EQ(cells.entries(0).size(), 1u);
  ASSERT_EQ(cells.entries(1).size(), 1u);
  EXPECT_EQ(cells.entries(0)[0].id, 1u);
  EXPECT_EQ(cells.entries(1)[0].id, 0u);
  EXPECT_EQ(cells.entries(0)[0].dist, bf16_round(25.0f));
  EXPECT_EQ(cells.entries(1)[0].dist, cells.entries(0)[0].dist);

  ReservoirCells none = make_reservoir_cells(2, 0);
  EXPECT_NO_THROW(leaf_knn_hashprune(fx.ds, 0, fx.proj, fx.m, none, Leaves{{0, 1}}));
  EXPECT_TRUE(none.entries(0).empty());
}

TEST(LeafKnnHashprune, MatchesDirectInsertsOfTheNearest) {
  std::mt19937 gen(11);
  std::normal_distribution<float> g;
  const uint64_t n = 300, d = 9, l_max = 6;  // m = 4: 16 codes, so many reservoirs fill
  std::vector<float> v(n * d);
  for (float& x : v) x = g(gen);
  LeafFixture fx(v, n, d, 4);
  Leaves leaves = {{}, {}, {}};
  for (uint32_t i = 0; i < n; ++i) {
    leaves[i % 3].push_back(i);
    if (i % 5 == 0) leaves[(i + 1) % 3].push_back(i);  // replicas: offers from two leaves
  }
  ReservoirCells cells = make_reservoir_cells(n, l_max);
  leaf_knn_hashprune(fx.ds, l_max, fx.proj, fx.m, cells, leaves);
  // Reference: the k nearest by the leaf's own matrix, offered one by one
  // through reservoir_insert. Distances are distinct, so the selection has
  // no ties to decide, and the content must agree exactly.
  std::vector<Reservoir> ref(n, make_reservoir(l_max));
  for (const Leaf& leaf : leaves) {
    const std::vector<float> dm = leaf_distance_matrix(fx.ds, leaf);
    const std::size_t c = leaf.size();
    for (std::size_t i = 0; i < c; ++i) {
      std::vector<std::pair<float, uint32_t>> all;
      for (std::size_t j = 0; j < c; ++j)
        if (j != i) all.emplace_back(dm[i * c + j], leaf[j]);
      std::sort(all.begin(), all.end());
      for (std::size_t t = 0; t < l_max; ++t)
        reservoir_insert(ref[leaf[i]], all[t].second,
                         sign_code(fx.proj, fx.m, leaf[i], all[t].second), all[t].first);
    }
  }
  std::size_t full = 0;
  for (uint32_t p = 0; p < n; ++p) {
    EXPECT_EQ(content(cells.entries(p)), content(ref[p])) << "row " << p;
    full += cells.entries(p).size() == l_max;
  }
  EXPECT_GT(full, n / 10);  // the eviction path is exercised
}

// A leaf far past c_max (replicas can make one) has its row blocks spread
// over the pool; the reservoirs must still be those of the plain offers.
TEST(LeafKnnHashprune, LargeLeafMatchesDirectInserts) {
  std::mt19937 gen(8);
  std::normal_distribution<float> g;
  const uint64_t n = 4500, d = 3, l_max = 8;
  std::vector<float> v(n * d);
  for (float& x : v) x = g(gen);
  LeafFixture fx(v, n, d, 6);
  Leaf big(n);
  std::iota(big.begin(), big.end(), 0u);
  std::shuffle(big.begin(), big.end(), gen);
  const Leaves leaves = {big, {7, 8, 9}};
  ReservoirCells cells = make_reservoir_cells(n, l_max);
  leaf_knn_hashprune(fx.ds, l_max, fx.proj, fx.m, cells, leaves);
  std::vector<Reservoir> ref(n, make_reservoir(l_max));
  for (const Leaf& leaf : leaves) {
    const std::vector<float> dm = leaf_distance_matrix(fx.ds, leaf);
    const std::size_t c = leaf.size();
    std::vector<std::pair<float, uint32_t>> all;
    for (std::size_t i = 0; i < c; ++i) {
      all.clear();
      for (std::size_t j = 0; j < c; ++j)
        if (j != i) all.emplace_back(dm[i * c + j], leaf[j]);
      const std::size_t k = std::min<std::size_t>(l_max, all.size());
      std::partial_sort(all.begin(), all.begin() + k, all.end());
      for (std::size_t t = 0; t < k; ++t)
        reservoir_insert(ref[leaf[i]], all[t].second,
                         sign_code(fx.proj, fx.m, leaf[i], all[t].second), all[t].first);
    }
  }
  for (uint32_t p = 0; p < n; ++p) EXPECT_EQ(content(cells.entries(p)), content(ref[p])) << p;
}

TEST(LeafKnnHashprune, NoColumnsFaultsAndPoisonedCellFaults) {
  std::vector<float> none;
  Dataset ds = make_dataset(none.data(), 0, 3, 0, METRIC_EUCLIDEAN);
  std::vector<float> proj = project_rows(sample_hyperplanes(2, 0, 1), ds);
  ReservoirCells cells = make_reservoir_cells(3, 4);
  EXPECT_NO_THROW(leaf_knn_hashprune(ds, 4, proj, 2, cells, Leaves{{0}, {1}}));
  EXPECT_THROW(leaf_knn_hashprune(ds, 4, proj, 2, cells, Leaves{{0, 1}}), Fault);

  LeafFixture fx({0, 1, 2}, 3, 1, 1);
  ReservoirCells c2 = make_reservoir_cells(3, 4);
  c2.lock(1).mark_poisoned();
  EXPECT_THROW(leaf_knn_hashprune(fx.ds, 4, fx.proj, fx.m, c2, Leaves{{0, 1, 2}}), Fault);
}

// ------------------------------------------------- tie-heavy faster paths

namespace {

// Rows of leaf distances with many ties: integer values below `levels`
// (levels 0: all distinct), some +inf; the diagonal is 0 as in the matrix.
std::vector<float> tie_row(std::size_t c, std::size_t i, uint32_t levels, std::mt19937& gen) {
  std::vector<float> row(c);
  std::uniform_real_distribution<float> u(0.5f, 400.0f);
  for (std::size_t j = 0; j < c; ++j) {
    if (levels == 0) row[j] = u(gen);
    else row[j] = static_cast<float>(gen() % levels);
    if (gen() % 97 == 0) row[j] = std::numeric_limits<float>::infinity();
  }
  row[i] = 0.0f;
  return row;
}

std::vector<std::pair<uint32_t, uint32_t>> members(std::span<const DistId> v) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const DistId& p : v) out.emplace_back(std::bit_cast<uint32_t>(p.dist), p.id);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The histogram-bound selection offers the same members as the sampled one,
// whose choice among members tied at the k-th distance the graph follows,
// nearest first.
TEST(LeafRowNearest, SameMembersAsTheSampledSelection) {
  std::mt19937 gen(3);
  RowSelectScratch fast, sampled;
  std::size_t cases = 0;
  for (const std::size_t c : {2u, 3u, 40u, 66u, 140u, 300u, 2100u}) {
    for (const uint32_t levels : {0u, 1u, 2u, 7u, 60u, 5000u}) {
      for (const std::size_t k : {1u, 7u, 64u, 257u, 5000u}) {
        const std::size_t kk = std::min(k, c - 1);
        for (int rep = 0; rep < 6; ++rep) {
          const std::size_t i = gen() % c;
          const std::vector<float> row = tie_row(c, i, levels, gen);
          const std::span<DistId> a = leaf_row_nearest(row, i, kk, fast);
          for (std::size_t t = 1; t < a.size(); ++t) ASSERT_LE(a[t - 1].dist, a[t].dist);
          std::vector<std::pair<uint32_t, uint32_t>> got;
          for (const DistId& p : a) got.emplace_back(std::bit_cast<uint32_t>(p.dist), p.id);
          const std::vector<std::pair<uint32_t, uint32_t>> want =
              members(leaf_row_nearest_sampled(row, i, kk, sampled));
          ASSERT_EQ(got.size(), kk);
          ASSERT_EQ(members(a), want)
              << "c " << c << " levels " << levels << " k " << kk << " i " << i;
          // Without a tie at the k-th distance: the first k of all others
          // sorted by (distance, position), in that order.
          std::vector<std::pair<uint32_t, uint32_t>> all;
          for (std::size_t j = 0; j < c; ++j)
            if (j != i) all.emplace_back(std::bit_cast<uint32_t>(row[j]), j);
          std::sort(all.begin(), all.end());
          if (kk == c - 1 || all[kk - 1].first != all[kk].first) {
            ASSERT_EQ(got, std::vector(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kk)))
                << "c " << c << " levels " << levels << " k " << kk << " i " << i;
          }
          ++cases;
        }
      }
    }
  }
  EXPECT_GT(cases, 500u);
}

// Whole leaf steps, two runs into the same cells (the second meets full
// reservoirs), on rows with duplicates, integer coordinates and distances
// equal after bfloat16 rounding: the same reservoirs as one reservoir_insert
// per offer of the sampled selection.
TEST(LeafKnnHashprune, TieHeavyLeavesMatchInsertsOfTheSampledSelection) {
  struct Case {
    const char* name;
    uint64_t n, d, l_max, m;
    int kind;  // 0 integer coordinates 0..2; 1 duplicates of 40 rows; 2 near-equal distances
  };
  const Case cases[] = {
      {"integer", 1500, 3, 6, 4, 0},
      {"integer", 1500, 3, 64, 12, 0},
      {"duplicates", 1200, 5, 8, 6, 1},
      {"bf16-equal", 1300, 4, 16, 8, 2},
      // Codes wider than 12 bits: the offers find their code's entry by a scan.
      {"integer", 1500, 3, 64, 16, 0},
      {"bf16-equal", 1300, 4, 16, 13, 2},
  };
  for (const Case& cs : cases) {
    std::mt19937 gen(static_cast<uint32_t>(cs.n + cs.l_max));
    std::normal_distribution<float> g;
    std::vector<float> v(cs.n * cs.d);
    for (uint64_t i = 0; i < cs.n; ++i)
      for (uint64_t j = 0; j < cs.d; ++j) {
        float& x = v[i * cs.d + j];
        if (cs.kind == 0) x = static_cast<float>(gen() % 3);
        else if (cs.kind == 1) x = static_cast<float>((i % 40) * 3 + j);
        else x = 10.0f + (j == 0 ? 1.0f : 0.0f) * static_cast<float>(i % 7) + 1e-4f * g(gen);
      }
    LeafFixture fx(v, cs.n, cs.d, cs.m);
    ReservoirCells cells = make_reservoir_cells(cs.n, cs.l_max);
    std::vector<Reservoir> ref(cs.n, make_reservoir(cs.l_max));
    for (uint32_t run = 0; run < 2; ++run) {
      Leaves leaves(4);
      for (uint32_t i = 0; i < cs.n; ++i) {
        leaves[(i + run) % 3].push_back(i);
        if (i % 4 == run) leaves[3].push_back(i);  // replicas, and a leaf of 300-375 rows
      }
      leaves.push_back({0});
      leaf_knn_hashprune(fx.ds, cs.l_max, fx.proj, fx.m, cells, leaves);
      RowSelectScratch scratch;
      for (const Leaf& leaf : leaves) {
        const std::size_t c = leaf.size();
        if (c < 2) continue;
        const std::vector<float> dm = leaf_distance_matrix(fx.ds, leaf);
        const std::size_t k = std::min<std::size_t>(c - 1, cs.l_max);
        for (std::size_t i = 0; i < c; ++i) {
          for (const DistId& p : leaf_row_nearest_sampled(
                   std::span<const float>(dm.data() + i * c, c), i, k, scratch))
            reservoir_insert(ref[leaf[i]], leaf[p.id], sign_code(fx.proj, fx.m, leaf[i], leaf[p.id]),
                             p.dist);
        }
      }
    }
    for (uint32_t p = 0; p < cs.n; ++p)
      ASSERT_EQ(content(cells.entries(p)), content(ref[p])) << cs.name << " row " << p;
  }
}
