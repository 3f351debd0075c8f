#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/search/beam_search.hpp"
#include "core/search/beam_search_impl.hpp"

using namespace orvex;

namespace {

// One-dimensional rows: with the query at 0 a row's squared distance is x².
struct Fixture {
  std::vector<float> x;
  Dataset ds;
  Graph g;
  Fixture(std::vector<float> values, std::vector<std::vector<uint32_t>> adj)
      : x(std::move(values)),
        ds(make_dataset(x.data(), x.size(), x.size(), 1, METRIC_EUCLIDEAN)),
        g(graph_from_lists(std::move(adj), 0)) {}
};

struct Watch {
  int distances = 0;
  std::vector<uint32_t> order;  // expansions
  void distance() { ++distances; }
  void expanded(uint32_t u) { order.push_back(u); }
};

const std::vector<float> Q0{0.0f};

std::vector<uint32_t> ids(const std::vector<Candidate>& r) {
  std::vector<uint32_t> out;
  for (const Candidate& c : r) out.push_back(c.id);
  return out;
}

void expect_clean(const SearchScratch& s) {
  EXPECT_TRUE(s.touched.empty());
  for (std::size_t i = 0; i < s.in_beam.size(); ++i) {
    EXPECT_EQ(s.in_beam[i], 0) << "in_beam " << i;
    EXPECT_EQ(s.expanded[i], 0) << "expanded " << i;
  }
}

std::vector<Candidate> search(const Fixture& f, std::vector<uint32_t> starts, uint64_t width,
                              SearchScratch& s, Watch* w = nullptr) {
  Watch local;
  auto r = beam_search_with(f.ds, f.g, std::span<const uint32_t>(starts), std::span<const float>(Q0),
                            width, s, w ? *w : local);
  expect_clean(s);
  return r;
}

}  // namespace

TEST(BeamSearch, FreshScratch) {
  SearchScratch s = make_search_scratch(7);
  EXPECT_EQ(s.in_beam.size(), 7u);
  EXPECT_EQ(s.expanded.size(), 7u);
  EXPECT_GE(s.touched.capacity(), 256u);
  expect_clean(s);
}

TEST(BeamSearch, EmptyStartsZeroWidthAndRepeats) {
  Fixture f({5, 1, 3, 1, 4, 2}, {{1}, {0}, {}, {}, {}, {}});
  SearchScratch s = make_search_scratch(6);
  EXPECT_TRUE(search(f, {}, 4, s).empty());
  EXPECT_TRUE(search(f, {0, 1, 2}, 0, s).empty());  // every seed cut, flags cleared

  Watch w;
  auto r = search(f, {5, 5, 3}, 4, s, &w);
  EXPECT_EQ(ids(r), (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(w.distances, 2);  // the second 5 costs nothing
  EXPECT_EQ(r[0].dist, 1.0f);
  EXPECT_EQ(r[1].dist, 4.0f);
}

TEST(BeamSearch, EdgelessGraphKeepsSeedOrderOnTies) {
  Fixture f({5, 1, 3, 1, 4}, {{}, {}, {}, {}, {}});
  SearchScratch s = make_search_scratch(5);
  // Rows 3 and 1 tie; 3 comes first in the starts and stays first.
  EXPECT_EQ(ids(search(f, {0, 3, 1, 2, 3}, 3, s)), (std::vector<uint32_t>{3, 1, 2}));
  EXPECT_EQ(ids(search(f, {0, 1, 3, 2, 4}, 10, s)), (std::vector<uint32_t>{1, 3, 2, 4, 0}));
}

TEST(BeamSearch, FullBeamRejectsEqualsWhileOpenBeamAdmitsThemAfter) {
  // Rows 1, 2 and 3 lie at the same distance; row 4 beyond.
  Fixture f({1, 2, -2, 2, 3}, {{1, 2, 3, 4}, {}, {}, {}, {}});
  SearchScratch s = make_search_scratch(5);
  Watch w3;
  EXPECT_EQ(ids(search(f, {0}, 3, s, &w3)), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(w3.distances, 5);  // rejected rows were still measured
  EXPECT_EQ(ids(search(f, {0}, 4, s)), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(ids(search(f, {0}, 9, s)), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // Row 0 arrives at the seed's distance and goes after it; row 2, nearer,
  // goes in front of both.
  Fixture g({2, 2, 1}, {{2}, {0}, {}});
  SearchScratch s2 = make_search_scratch(3);
  EXPECT_EQ(ids(search(g, {1}, 3, s2)), (std::vector<uint32_t>{2, 1, 0}));
}

TEST(BeamSearch, BetterArrivalIsExpandedBeforeWaitingRows) {
  // Expanding seed 0 admits row 2, nearer than the waiting seed 1: the next
  // choice scans from the front and takes 2.
  Fixture f({10, 20, 1, 30}, {{2}, {}, {3}, {}});
  SearchScratch s = make_search_scratch(4);
  Watch w;
  auto r = search(f, {0, 1}, 8, s, &w);
  EXPECT_EQ(w.order, (std::vector<uint32_t>{0, 2, 1, 3}));
  EXPECT_EQ(ids(r), (std::vector<uint32_t>{2, 0, 1, 3}));
}

TEST(BeamSearch, EvictedRowsAreMeasuredAgainWhenMet) {
  // Width 2. Expanding 0 fills the beam with 0 and 1, then 2 evicts 1.
  // Expanding 2 meets 1 again (measured, rejected) and admits 3, which
  // evicts the expanded row 0; expanding 3 meets 0 again (measured,
  // rejected, not expanded again).
  Fixture f({5, 6, 1, 2}, {{1, 2}, {}, {1, 3}, {0}});
  SearchScratch s = make_search_scratch(4);
  Watch w;
  auto r = search(f, {0}, 2, s, &w);
  EXPECT_EQ(ids(r), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(r[0].dist, 1.0f);
  EXPECT_EQ(r[1].dist, 4.0f);
  EXPECT_EQ(w.order, (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(w.distances, 6);
  // The same scratch answers the same again, and so does a fresh one.
  EXPECT_EQ(ids(search(f, {0}, 2, s)), ids(r));
  SearchScratch fresh = make_search_scratch(4);
  EXPECT_EQ(ids(search(f, {0}, 2, fresh)), ids(r));
}

TEST(BeamSearch, PublicEntryMatchesTheWatchedLoop) {
  Fixture f({4, 3, 2, 1, 0.5f}, {{1}, {2}, {3}, {4}, {0}});
  SearchScratch s = make_search_scratch(5);
  const std::vector<uint32_t> starts{0};
  auto r = beam_search(f.ds, f.g, starts, Q0, 2, s);
  expect_clean(s);
  EXPECT_EQ(ids(r), (std::vector<uint32_t>{4, 3}));
}

TEST(BeamSearch, NanDistances) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Fixture f({nan, 1, 2}, {{1, 2}, {}, {}});
  SearchScratch s = make_search_scratch(3);
  EXPECT_THROW(search(f, {0, 1}, 4, s), Fault);  // the seed sort meets the NaN
  SearchScratch s2 = make_search_scratch(3);
  // One NaN seed in a full beam of width 1: every neighbour fails the
  // strict test without a fault.
  auto r = search(f, {0}, 1, s2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, 0u);
  // With room left, placing a neighbour compares it with the NaN.
  SearchScratch s3 = make_search_scratch(3);
  EXPECT_THROW(search(f, {0}, 2, s3), Fault);
}

TEST(BeamSearch, Faults) {
  Fixture f({1, 2, 3}, {{1, 7}, {}, {}});
  const std::vector<float> empty_query;
  auto run = [&](std::vector<uint32_t> starts, uint64_t width, std::span<const float> q) {
    SearchScratch s = make_search_scratch(3);
    return beam_search(f.ds, f.g, starts, q, width, s);
  };
  EXPECT_THROW(run({3}, 4, Q0), Fault);                     // start names no row
  EXPECT_THROW(run({0}, 4, Q0), Fault);                     // neighbour 7 names no row
  EXPECT_THROW(run({1}, 4, empty_query), Fault);            // query shorter than d
  EXPECT_THROW(run({1}, ~uint64_t{0}, Q0), Fault);          // beam not addressable
  EXPECT_THROW(run({1}, uint64_t{1} << 61, Q0), Fault);
  EXPECT_THROW(run({1}, (uint64_t{1} << 60) - 1, Q0), Fault);  // 2^63 bytes
  EXPECT_EQ(run({1}, (uint64_t{1} << 60) - 2, Q0).size(), 1u);  // 2^63 - 8 bytes fit
  EXPECT_EQ(run({1}, uint64_t{1} << 40, Q0).size(), 1u);    // room follows the rows
  // The width is checked before any start is looked at.
  try {
    run({3}, ~uint64_t{0}, Q0);
    ADD_FAILURE() << "no fault";
  } catch (const Fault& e) {
    EXPECT_EQ(e.text(), "capacity overflow");
  }
  Fixture short_graph({1, 2, 3}, {{1}});                     // rows 1, 2 have no adjacency
  SearchScratch s = make_search_scratch(3);
  EXPECT_THROW(beam_search(short_graph.ds, short_graph.g, std::vector<uint32_t>{0}, Q0, 4, s),
               Fault);
}
