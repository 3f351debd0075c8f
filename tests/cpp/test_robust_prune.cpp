#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/dataset.hpp"
#include "core/hashprune/reservoir.hpp"
#include "core/metric.hpp"
#include "core/robust_prune.hpp"
#include "tests/cpp/fixtures.hpp"

using namespace orvex;

namespace {

// Rows on a line, so that distances are easy to read: row i sits at x[i].
struct Line {
  std::vector<float> x;
  Dataset ds;
  explicit Line(std::vector<float> v) : x(std::move(v)) {
    ds = make_dataset(x.data(), x.size(), x.size(), 1, METRIC_EUCLIDEAN);
  }
  Candidate c(uint32_t p, uint32_t id) const {
    return {id, (x[p] - x[id]) * (x[p] - x[id])};
  }
};

std::vector<uint32_t> prune(const Line& l, uint32_t p, std::vector<uint32_t> ids, float alpha,
                            uint64_t r) {
  std::vector<Candidate> cands;
  for (uint32_t id : ids) cands.push_back(l.c(p, id));
  return robust_prune(l.ds, p, cands, alpha, r);
}

const float kNan = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(RobustPrune, GreedyCoverByAlpha) {
  // p = 0 at 0; rows at 1, 2, -1, 1 (a duplicate of row 1), 10.
  const Line l({0, 1, 2, -1, 1, 10});
  const std::vector<uint32_t> all = {5, 4, 3, 2, 1, 0};
  struct Case {
    float alpha;
    uint64_t r;
    std::vector<uint32_t> want;
  } cases[] = {
      // Row 1 first (distance 1, smaller id than its duplicate 4); it covers
      // 4 (dd = 0) and 2 (4 > 1.44 * 1), not 5 (100 > 1.44 * 81 is false);
      // -1 survives, and 5 is not covered by it either.
      {1.2f, 8, {1, 3, 5}},
      {1.2f, 2, {1, 3}},
      {1.2f, 1, {1}},
      // A larger alpha prunes less: 2 survives (4 > 9 * 1 is false), 5 too.
      {3.0f, 8, {1, 3, 2, 5}},
      {-3.0f, 8, {1, 3, 2, 5}},  // only the square is used
      // NaN prunes nothing: the first r candidates by (dist, id).
      {kNan, 4, {1, 3, 4, 2}},
      // alpha = 0: after the first choice only distance-0 candidates remain.
      {0.0f, 8, {1}},
  };
  for (const Case& c : cases) EXPECT_EQ(prune(l, 0, all, c.alpha, c.r), c.want) << c.alpha;
}

TEST(RobustPrune, ZeroDistancesAndSortOrder) {
  // Row 2 duplicates p: distance 0 is never pruned, whatever the alpha.
  const Line l({5, 6, 5, 4});
  EXPECT_EQ(prune(l, 0, {3, 2, 1}, 0.0f, 8), (std::vector<uint32_t>{2}));
  // With alpha = 0 both rows at distance 0 from p stay.
  const Line z({5, 5, 5, 7});
  EXPECT_EQ(prune(z, 0, {3, 2, 1}, 0.0f, 8), (std::vector<uint32_t>{1, 2}));
  // Equal distances come in id order; the input order does not matter.
  EXPECT_EQ(prune(l, 0, {3, 1}, kNan, 8), (std::vector<uint32_t>{1, 3}));
  // The row itself is dropped; an empty list gives nothing.
  EXPECT_EQ(prune(l, 0, {0}, 1.2f, 8), (std::vector<uint32_t>{}));
  EXPECT_EQ(prune(l, 0, {}, 1.2f, 8), (std::vector<uint32_t>{}));
}

TEST(RobustPrune, RowsReadOnlyByAPruningPass) {
  // Row 9 is outside the six rows. A lone candidate, or r = 0, reads no row
  // and so cannot fault; with a second candidate the first pass reads every
  // row, whether or not out is full after the first choice.
  const Line l({0, 1, 2, -1, 1, 10});
  std::vector<Candidate> lone = {{9, 1.0f}, {0, 0.0f}};
  EXPECT_EQ(robust_prune(l.ds, 0, lone, 1.2f, 4), (std::vector<uint32_t>{9}));
  std::vector<Candidate> two = {{1, 1.0f}, {9, 2.0f}};
  EXPECT_EQ(robust_prune(l.ds, 0, two, 1.2f, 0), (std::vector<uint32_t>{}));
  for (uint64_t r : {1u, 4u}) {
    std::vector<Candidate> c = {{9, 1.0f}, {1, 2.0f}};
    EXPECT_THROW(robust_prune(l.ds, 0, c, 1.2f, r), Fault) << r;
    c = {{1, 1.0f}, {9, 0.0f}};
    EXPECT_THROW(robust_prune(l.ds, 0, c, 1.2f, r), Fault) << r;
  }
}

TEST(RobustPrune, MatchesTheLiteralRuleOnTies) {
  // Small integer rows in 20 dimensions (d not a multiple of 8 or 16, so the
  // kernel's tail runs too), many exact duplicates and equal distances;
  // candidate distances rounded to bfloat16 as the reservoirs hold them, so
  // that many are equal and many prune ties (dist = a2 * dd exactly).
  const uint64_t n = 400, d = 20;
  std::mt19937 gen(11);
  std::vector<float> x(n * d);
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t t = 0; t < d; ++t)
      x[i * d + t] = i % 5 == 4 ? x[(i - 1) * d + t] : static_cast<float>(gen() % 3);
  const Dataset ds = make_dataset(x.data(), x.size(), n, d, METRIC_EUCLIDEAN);
  for (const float alpha : {1.0f, 1.2f, 2.0f, 0.0f}) {
    for (const uint64_t r : {uint64_t{1}, uint64_t{7}, uint64_t{16}, uint64_t{64}}) {
      for (uint32_t p = 0; p < 60; ++p) {
        // Up to 90 distinct candidates, p itself among them now and then.
        std::vector<Candidate> c;
        std::vector<uint8_t> used(n, 0);
        const std::size_t want = 1 + gen() % 90;
        while (c.size() < want) {
          const uint32_t id = static_cast<uint32_t>(gen() % n);
          if (used[id]) continue;
          used[id] = 1;
          c.push_back({id, bf16_widen(bf16_round(l2_sq(ds.row(p), ds.row(id))))});
        }
        const std::vector<uint32_t> expect = test::literal_prune(ds, p, c, alpha, r);
        for (const int level : test::run_levels()) {
          std::vector<Candidate> fast = c;
          EXPECT_EQ(robust_prune(ds, p, fast, alpha, r, kernels_at(level)), expect)
              << isa_name(level) << " alpha " << alpha << " r " << r << " p " << p;
        }
      }
    }
  }
}

TEST(FinalizeReservoirs, KeptListsAdjacencyAndDegrees) {
  const Line l({0, 1, 2, -1, 1, 10});
  const uint64_t n = 6, r = 3;
  auto filled = [&] {
    ReservoirCells cells = make_reservoir_cells(n, 8);
    // Row 0 gets every other row; rows 1 and 4 tie (same rounded distance).
    for (uint32_t id : {5, 4, 3, 2, 1})
      cells.insert(0, id, static_cast<uint16_t>(id), l.c(0, id).dist);
    cells.insert(2, 1, 0, 1.0f);
    // Row 5's reservoir is left empty.
    return cells;
  };
  for (uint64_t keep : {0u, 3u, 100u}) {
    ReservoirCells fresh = filled();
    std::vector<uint32_t> adj(n * r, 0xFFFFFFFF), deg(n, 0);
    const auto kept = finalize_reservoirs(fresh, adj, deg, keep, l.ds, 1.2f, r);
    ASSERT_EQ(kept.size(), n);
    if (keep == 0) {
      for (const auto& k : kept) EXPECT_TRUE(k.empty());
    } else {
      const std::size_t take = std::min<std::size_t>(keep, 5);
      ASSERT_EQ(kept[0].size(), take);
      const uint32_t order[] = {1, 3, 4, 2, 5};
      for (std::size_t t = 0; t < take; ++t) {
        EXPECT_EQ(kept[0][t].id, order[t]);
        EXPECT_EQ(kept[0][t].dist, bf16_widen(bf16_round(l.c(0, order[t]).dist)));
      }
      EXPECT_TRUE(kept[5].empty());
    }
    EXPECT_EQ(deg[0], 3u);
    EXPECT_EQ(adj[0], 1u);
    EXPECT_EQ(adj[1], 3u);
    EXPECT_EQ(adj[2], 5u);
    EXPECT_EQ(deg[2], 1u);
    EXPECT_EQ(adj[2 * r], 1u);
    EXPECT_EQ(adj[2 * r + 1], 0xFFFFFFFFu);
    EXPECT_EQ(deg[5], 0u);
    for (uint64_t s = 0; s < r; ++s) EXPECT_EQ(adj[5 * r + s], 0xFFFFFFFFu);
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(fresh.entries(i).empty());  // consumed
    // Walking the rows in another order, and writing the rows into the
    // reservoirs' own room, give the same result.
    const std::vector<uint32_t> visit = {5, 3, 1, 0, 2, 4};
    for (const bool in_place : {false, true}) {
      ReservoirCells again = filled();
      std::vector<uint32_t> adj2(n * r, 0xFFFFFFFF), deg2(n, 0);
      std::vector<std::vector<Candidate>> kept2;
      if (in_place) {
        kept2 = finalize_reservoirs_in_place(again, deg2, keep, l.ds, 1.2f, r, visit);
        const IdRows rows = again.take_rows(deg2);
        ASSERT_EQ(rows.offsets.size(), n + 1);
        for (uint64_t i = 0; i < n; ++i) {
          ASSERT_EQ(rows.offsets[i + 1] - rows.offsets[i], deg2[i]);
          for (uint32_t s = 0; s < deg2[i]; ++s) adj2[i * r + s] = rows.all()[rows.offsets[i] + s];
        }
        EXPECT_EQ(again.size(), 0u);
      } else {
        kept2 = finalize_reservoirs(again, adj2, deg2, keep, l.ds, 1.2f, r, visit);
      }
      EXPECT_EQ(adj2, adj) << in_place;
      EXPECT_EQ(deg2, deg) << in_place;
      ASSERT_EQ(kept2.size(), keep == 0 && in_place ? 0 : n);
      for (uint64_t i = 0; i < kept2.size(); ++i) {
        ASSERT_EQ(kept2[i].size(), kept[i].size());
        for (std::size_t t = 0; t < kept[i].size(); ++t) {
          EXPECT_EQ(kept2[i][t].id, kept[i][t].id);
          EXPECT_EQ(kept2[i][t].dist, kept[i][t].dist);
        }
      }
    }
  }
}

TEST(FinalizeReservoirs, PoisonedCellFaults) {
  const Line l({0, 1});
  ReservoirCells cells = make_reservoir_cells(2, 4);
  cells.lock(1).mark_poisoned();
  std::vector<uint32_t> adj(2 * 2, 0xFFFFFFFF), deg(2, 0);
  EXPECT_THROW(finalize_reservoirs(cells, adj, deg, 0, l.ds, 1.2f, 2), Fault);
}

