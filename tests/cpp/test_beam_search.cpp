#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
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
  // Kept by the plain walk alone: measures of rows it had rejected, cut or
  // evicted before, and how many of them it then admitted (never, if the
  // search may skip them).
  int again = 0, admitted_again = 0;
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
  for (std::size_t i = 0; i < s.flags.size(); ++i) EXPECT_EQ(s.flags[i], 0) << "flags " << i;
}

std::vector<Candidate> plain_search(const Dataset& ds, const Graph& graph,
                                    const std::vector<uint32_t>& starts,
                                    std::span<const float> query, uint64_t L, Watch& w);

std::vector<Candidate> search(const Fixture& f, std::vector<uint32_t> starts, uint64_t width,
                              SearchScratch& s, Watch* w = nullptr) {
  Watch local;
  auto r = beam_search_with(f.ds, f.g, std::span<const uint32_t>(starts), std::span<const float>(Q0),
                            width, s, w ? *w : local);
  expect_clean(s);
  return std::vector<Candidate>(r.begin(), r.end());
}

}  // namespace

TEST(BeamSearch, FreshScratch) {
  SearchScratch s = make_search_scratch(7);
  EXPECT_EQ(s.flags.size(), 7u);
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
  EXPECT_EQ(w3.distances, 5);  // rows are measured before the full-beam test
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

TEST(BeamSearch, EvictedRowsAreNotMeasuredAgainWhenMet) {
  // Width 2. Expanding 0 fills the beam with 0 and 1, then 2 evicts 1.
  // Expanding 2 meets 1 again (it would fail the full-beam test: skipped)
  // and admits 3, which evicts the expanded row 0; expanding 3 meets 0
  // again (skipped, not expanded again).
  Fixture f({5, 6, 1, 2}, {{1, 2}, {}, {1, 3}, {0}});
  SearchScratch s = make_search_scratch(4);
  Watch w;
  auto r = search(f, {0}, 2, s, &w);
  EXPECT_EQ(ids(r), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(r[0].dist, 1.0f);
  EXPECT_EQ(r[1].dist, 4.0f);
  EXPECT_EQ(w.order, (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(w.distances, 4);
  Watch wp;
  const auto want = plain_search(f.ds, f.g, {0}, Q0, 2, wp);
  EXPECT_EQ(ids(want), ids(r));
  EXPECT_EQ(wp.distances, 6);  // the plain walk measures 1 and 0 again...
  EXPECT_EQ(wp.again, 2);
  EXPECT_EQ(wp.admitted_again, 0);  // ...and rejects them again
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

// ------------------------------------------- against the one-at-a-time walk

namespace {

// The search written out plainly: one distance at a time, the neighbours in
// adjacency order, two flag lists, a fresh beam sorted by the library's
// stable sort, every met row measured. The batched search must give the
// same entries, the same bits and the same expansion order, measuring every
// row but those this walk had already rejected, cut or evicted (which it
// counts in `again`, and must reject again).
std::vector<Candidate> plain_search(const Dataset& ds, const Graph& graph,
                                    const std::vector<uint32_t>& starts,
                                    std::span<const float> query, uint64_t L, Watch& w) {
  std::vector<uint8_t> in_beam(ds.n), expanded(ds.n), out(ds.n);
  std::vector<Candidate> beam;
  for (const uint32_t s : starts) {
    checked_index(s, ds.n);
    if (in_beam[s]) continue;
    beam.push_back({s, l2_sq(ds.row(s), query)});
    w.distance();
    in_beam[s] = 1;
  }
  if (beam.size() >= 2) sort_by_dist(std::span<Candidate>(beam));
  if (beam.size() > L) {
    for (std::size_t i = L; i < beam.size(); ++i) {
      in_beam[beam[i].id] = 0;
      out[beam[i].id] = 1;
    }
    beam.resize(L);
  }
  for (;;) {
    std::size_t i = 0;
    while (i < beam.size() && expanded[beam[i].id]) ++i;
    if (i == beam.size()) break;
    const uint32_t u = beam[i].id;
    expanded[u] = 1;
    w.expanded(u);
    for (const uint32_t v : neighbors(graph, u)) {
      checked_index(v, ds.n);
      if (in_beam[v]) continue;
      const float dist = l2_sq(ds.row(v), query);
      w.distance();
      const bool full = beam.size() >= L;
      const bool rejected = full && !(dist < beam.back().dist);
      w.again += out[v];
      w.admitted_again += out[v] && !rejected;
      if (rejected) {
        out[v] = 1;
        continue;
      }
      std::size_t pos = 0;
      while (pos < beam.size() && !dist_less(dist, beam[pos].dist)) ++pos;
      beam.insert(beam.begin() + static_cast<std::ptrdiff_t>(pos), Candidate{v, dist});
      in_beam[v] = 1;
      if (full) {
        in_beam[beam.back().id] = 0;
        out[beam.back().id] = 1;
        beam.pop_back();
      }
    }
  }
  return beam;
}

uint32_t bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Rows of small integers (many exact ties and duplicate rows), a random
// graph whose lists hold repeats and self-loops, repeated starts.
struct TieCase {
  std::vector<float> x;
  Dataset ds;
  Graph g;
  // With `bad_ids`, about one neighbour in 40 names no row.
  TieCase(std::mt19937& gen, std::size_t n, std::size_t d, std::size_t max_degree,
          bool bad_ids = false) {
    std::uniform_int_distribution<int> val(-2, 2);
    x.resize(n * d);
    for (float& v : x) v = static_cast<float>(val(gen));
    // A few exact copies of earlier rows.
    for (std::size_t i = 1; i < n; i += 3)
      std::copy_n(x.begin() + static_cast<std::ptrdiff_t>((gen() % i) * d), d,
                  x.begin() + static_cast<std::ptrdiff_t>(i * d));
    ds = make_dataset(x.data(), x.size(), n, d, METRIC_EUCLIDEAN);
    std::vector<std::vector<uint32_t>> adj(n);
    for (auto& list : adj) {
      const std::size_t deg = gen() % (max_degree + 1);
      for (std::size_t j = 0; j < deg; ++j)
        list.push_back(static_cast<uint32_t>(bad_ids && gen() % 40 == 0 ? n + gen() % 3
                                                                         : gen() % n));
    }
    g = graph_from_lists(std::move(adj), 0);
  }
};

}  // namespace

TEST(BeamSearch, BatchedSearchMatchesThePlainWalkOnTies) {
  std::mt19937 gen(12345);
  int cases = 0, again = 0;
  for (const std::size_t d : {1u, 3u, 8u, 17u, 40u}) {
    for (int rep = 0; rep < 40; ++rep) {
      const std::size_t n = 2 + gen() % 60;
      // Some lists longer than 64 entries, so the walk's marks span words.
      TieCase t(gen, n, d, 1 + gen() % (rep % 4 == 0 ? 150 : 24));
      SearchScratch s = make_search_scratch(n);
      std::uniform_int_distribution<int> val(-2, 2);
      for (int q = 0; q < 6; ++q) {
        std::vector<float> query(d);
        for (float& v : query) v = static_cast<float>(val(gen));
        if (q == 0) std::copy_n(t.x.begin(), d, query.begin());  // a query on a row
        std::vector<uint32_t> starts;
        const std::size_t ns = gen() % 20;
        for (std::size_t i = 0; i < ns; ++i) starts.push_back(static_cast<uint32_t>(gen() % n));
        const uint64_t width = gen() % (n + 3);
        Watch wp, wf;
        const auto want = plain_search(t.ds, t.g, starts, query, width, wp);
        const auto got_span = beam_search_with(t.ds, t.g, std::span<const uint32_t>(starts),
                                               std::span<const float>(query), width, s, wf);
        const std::vector<Candidate> got(got_span.begin(), got_span.end());
        expect_clean(s);
        ASSERT_EQ(got.size(), want.size()) << "d " << d << " rep " << rep << " q " << q;
        for (std::size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].id, want[i].id) << "d " << d << " rep " << rep << " at " << i;
          ASSERT_EQ(bits(got[i].dist), bits(want[i].dist));
        }
        ASSERT_EQ(wp.admitted_again, 0);
        ASSERT_EQ(wf.distances, wp.distances - wp.again);
        ASSERT_EQ(wf.order, wp.order);
        again += wp.again;
        // The public entries give the same list.
        const auto pub = beam_search(t.ds, t.g, starts, query, width, s);
        ASSERT_EQ(pub.size(), got.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(pub[i].id, got[i].id);
        ++cases;
      }
    }
  }
  EXPECT_EQ(cases, 5 * 40 * 6);
  EXPECT_GT(again, 1000);  // the skipped measures were exercised
}

TEST(BeamSearch, RowsThatLoseTheirSlotMidExpansionAreSkippedOnTheirTurn) {
  // Width 2, query at 0. Seeds 0 (25) and 1 (16) fill the beam; expanding 1
  // meets 2 (1) and 3 (4), which evict 0 and then 1, and then 0 and 1
  // again (both held slots when the expansion began): the plain walk
  // measures and rejects them, the search skips them; 4 (0) evicts 3 on
  // the way, and the same id repeated in the list costs one distance.
  Fixture f({5, 4, 1, 2, 0}, {{}, {2, 3, 0, 1, 4, 4, 2}, {}, {}, {}});
  SearchScratch s = make_search_scratch(5);
  Watch w;
  auto r = search(f, {0, 1}, 2, s, &w);
  EXPECT_EQ(ids(r), (std::vector<uint32_t>{4, 2}));
  Watch wp;
  const auto want = plain_search(f.ds, f.g, {0, 1}, Q0, 2, wp);
  EXPECT_EQ(ids(r), ids(want));
  EXPECT_EQ(wp.distances, 2 + 5);
  EXPECT_EQ(wp.again, 2);
  EXPECT_EQ(w.distances, 2 + 3);
  EXPECT_EQ(w.order, wp.order);
}

TEST(BeamSearch, IdsThatNameNoRowFaultWhereThePlainWalkFaults) {
  // Lists with ids past the rows, after rows that evict others: the same
  // distances and expansions happen before the fault, and the same fault.
  std::mt19937 gen(777);
  int faults = 0;
  for (int rep = 0; rep < 300; ++rep) {
    const std::size_t n = 2 + gen() % 50, d = 1 + gen() % 5;
    TieCase t(gen, n, d, 1 + gen() % 90, true);
    std::vector<float> query(d);
    for (float& v : query) v = static_cast<float>(static_cast<int>(gen() % 5) - 2);
    std::vector<uint32_t> starts{static_cast<uint32_t>(gen() % n)};
    const uint64_t width = 1 + gen() % 12;
    Watch wp, wf;
    std::string want_fault, got_fault;
    try {
      plain_search(t.ds, t.g, starts, query, width, wp);
    } catch (const Fault& e) {
      want_fault = e.text();
    }
    SearchScratch s = make_search_scratch(n);
    try {
      beam_search_with(t.ds, t.g, std::span<const uint32_t>(starts),
                       std::span<const float>(query), width, s, wf);
    } catch (const Fault& e) {
      got_fault = e.text();
    }
    ASSERT_EQ(got_fault, want_fault) << "rep " << rep;
    ASSERT_EQ(wf.distances, wp.distances - wp.again) << "rep " << rep;
    ASSERT_EQ(wf.order, wp.order) << "rep " << rep;
    faults += !want_fault.empty();
  }
  EXPECT_GT(faults, 50);
}
