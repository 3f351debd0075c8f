/*
 * Exercises the HNSW parts from the bottom up: seeded level draws, the epoch visit set, the
 * single-layer search checked slot by slot against a hand-written two-heap search, neighbour
 * selection and closest, insertion with reverse links and overflow re-selection, the SQ8
 * quantiser's codes and summation order, and then the self-kNN driver. Small line datasets and
 * one-level frozen graphs make each distance the square of a coordinate gap, so the expected heaps
 * and lists can be traced by hand. Clustered Gaussian rows and brute force supply the recall
 * checks, and single-worker pools give results that can be compared entry for entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "core/bruteforce.hpp"
#include "core/hnsw.hpp"
#include "core/random.hpp"

using namespace orvex;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Holds the coordinates that a Dataset made by ds reads; a Euclidean Dataset points into v instead
// of copying it, so a Rows value must outlive every Dataset built from it.
struct Rows {
  std::vector<float> v;
  uint64_t n, d;
  Dataset ds(Metric m = METRIC_EUCLIDEAN) const {
    return make_dataset(v.data(), v.size(), n, d, m);
  }
};

// Points on a line, one coordinate each.
Rows line(std::vector<float> xs) {
  // n is taken before xs is moved into the result, because the moved-from vector can no longer be
  // relied on for its size.
  const uint64_t n = xs.size();
  return Rows{std::move(xs), n, 1};
}

// A one-level frozen graph from adjacency lists.
HnswIndex one_level(std::vector<std::vector<uint32_t>> lists) {
  HnswIndex g;
  // Node i gets a single level, level 0, holding list i, so ids are positions in lists.
  for (auto& l : lists) g.graph.push_back({std::move(l)});
  return g;
}

std::vector<uint32_t> ids_of(const std::vector<Candidate>& c) {
  std::vector<uint32_t> out;
  for (const auto& e : c) out.push_back(e.id);
  return out;
}

// For checks where only membership matters and the heap's storage order is not the point.
std::set<uint32_t> id_set(const std::vector<Candidate>& c) {
  std::set<uint32_t> out;
  for (const auto& e : c) out.insert(e.id);
  return out;
}

// Row q of a flat result is the slice [q * stride, (q + 1) * stride) of indices.
std::vector<uint32_t> row_ids(const KnnResult& r, std::size_t q) {
  return {r.indices.begin() + q * r.stride, r.indices.begin() + (q + 1) * r.stride};
}

// Gaussian clusters around uniformly drawn centres.
Rows clustered(uint64_t n, uint64_t d, uint64_t clusters, uint32_t seed) {
  // A fixed mt19937 seed makes the rows the same on every run; each row picks its centre by gen()
  // % clusters and adds unit Gaussian noise to each coordinate.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centres(clusters * d);
  for (auto& c : centres) c = u(gen);
  Rows x{std::vector<float>(n * d), n, d};
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t c = gen() % clusters;
    for (uint64_t j = 0; j < d; ++j) x.v[i * d + j] = centres[c * d + j] + g(gen);
  }
  return x;
}

// Counts, over all query rows, the returned ids that appear in the truth row, divided by every
// returned slot; with stride 11 and 3000 rows the denominator is 33000.
double recall(const KnnResult& got, const KnnResult& want) {
  EXPECT_EQ(got.stride, want.stride);
  const std::size_t n = got.indices.size() / got.stride;
  std::size_t hits = 0;
  for (std::size_t q = 0; q < n; ++q) {
    const auto w = row_ids(want, q);
    const std::set<uint32_t> truth(w.begin(), w.end());
    for (uint32_t id : row_ids(got, q)) hits += truth.count(id);
  }
  return static_cast<double>(hits) / static_cast<double>(got.indices.size());
}

}  // namespace

// ------------------------------------------------------------------ levels

TEST(HnswLevels, FixedBySeedMAndN) {
  // The same seed, m and n give the same levels; a different seed changes them.
  const auto a = draw_levels(5000, 16, 7);
  EXPECT_EQ(a, draw_levels(5000, 16, 7));
  EXPECT_NE(a, draw_levels(5000, 16, 8));
  // level[i] is the i-th draw: a shorter run is a prefix.
  const auto prefix = draw_levels(100, 16, 7);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), a.begin()));

  // The first level from its definition.
  RandomStream s = stream_from_seed(7 ^ 0x484E5357ull);
  // The stream is seeded from the seed XOR a fixed tag, and u is held at 1e-12 or more so the log
  // stays finite; then level = floor(-ln u / ln m). For m 16 and u 0.05, -ln u is about 3.00 and
  // ln 16 about 2.77, giving level 1.
  const double u = std::max(unit_f64(next_word64(s)), 1e-12);
  EXPECT_EQ(a[0], static_cast<uint64_t>(std::floor(-std::log(u) * (1.0 / std::log(16.0)))));

  // P(level >= 1) = 1/m.
  const auto big = draw_levels(160000, 16, 1);
  const auto above = std::count_if(big.begin(), big.end(), [](uint64_t l) { return l >= 1; });
  // A level of at least 1 means u below 1/m, so about 10000 of the 160000 draws; the 0.003
  // tolerance allows roughly 480 either way.
  EXPECT_NEAR(static_cast<double>(above) / 160000.0, 1.0 / 16.0, 0.003);
  EXPECT_LE(*std::max_element(big.begin(), big.end()), 19u);
}

TEST(HnswLevels, ExtremesOfM) {
  for (uint64_t l : draw_levels(200, 0, 3)) EXPECT_EQ(l, 0u);
  // With m 1 the factor 1 / ln m is infinite, so every level sits at LEVEL_CAP; m 0 and the
  // largest m give level 0, and n 0 gives no draws.
  for (uint64_t l : draw_levels(200, 1, 3)) EXPECT_EQ(l, LEVEL_CAP);
  for (uint64_t l : draw_levels(20000, 2, 3)) EXPECT_LE(l, LEVEL_CAP);
  for (uint64_t l : draw_levels(200, UINT64_MAX, 3)) EXPECT_EQ(l, 0u);
  EXPECT_TRUE(draw_levels(0, 16, 3).empty());
}

// ------------------------------------------------------------- visit marks

TEST(HnswVisited, EpochWrapSweepsMarks) {
  VisitedSet v(0);
  // Even a set for zero nodes keeps one mark slot.
  EXPECT_EQ(v.marks.size(), 1u);
  VisitedSet s(4);
  s.start();
  s.mark(2);
  EXPECT_TRUE(s.visited(2));
  s.start();
  EXPECT_FALSE(s.visited(2));
  // Starting from the largest epoch, start() wraps to epoch 1 and clears every mark, so a mark
  // left from an old epoch can never equal a new epoch and read as visited.
  s.epoch = UINT32_MAX;
  s.mark(1);
  s.start();
  EXPECT_EQ(s.epoch, 1u);
  for (uint32_t m : s.marks) EXPECT_EQ(m, 0u);
  // Marks are range-checked: id 4 in a set of four nodes faults.
  EXPECT_THROW(s.mark(4), Fault);
}

// ------------------------------------------------------------ layer search

TEST(HnswSearchLayer, ResultInHeapStorageOrder) {
  // From node 0 at x = 0: neighbours at distances 9, 4, 1 with ef 3; the
  // result heap's array is returned as it stands.
  const Rows x = line({0, 3, 2, 1});
  const Dataset ds = x.ds();
  const HnswIndex g = one_level({{1, 2, 3}, {}, {}, {}});
  VisitedSet vs(4);
  // From entry 0, nodes 1 (9) and 2 (4) fill the heap; node 3 (1) enters the full heap at slot 3
  // and sifts above 0, and popping the worst, node 1, moves 2 to the root and 0 into slot 2, which
  // gives [2, 3, 0].
  const auto w = search_layer(HnswSpace{&ds}, g, 0, 0, 3, 0, vs);
  EXPECT_EQ(ids_of(w), (std::vector<uint32_t>{2, 3, 0}));
  EXPECT_EQ(w[0].dist, 4.0f);
  EXPECT_EQ(w[1].dist, 1.0f);
  EXPECT_EQ(w[2].dist, 0.0f);
}

TEST(HnswSearchLayer, AdmissionAndStopRules) {
  VisitedSet vs(8);
  {
    // A neighbour at exactly the worst distance is not admitted into a full
    // heap, even with a smaller id.
    const Rows x = line({0, -1, 1, 2});
    const Dataset ds = x.ds();
    const HnswIndex g = one_level({{3, 2, 1}, {}, {}, {}});
    // With ef 2: 3 (4) fills the heap, 2 (1) evicts 3, and 1 (1) ties the worst kept distance, so
    // it stays out.
    const auto w = search_layer(HnswSpace{&ds}, g, 0, 0, 2, 0, vs);
    EXPECT_EQ(id_set(w), (std::set<uint32_t>{0, 2}));
  }
  {
    // A popped candidate at exactly the worst distance is still expanded.
    const Rows x = line({0, 1, 100, 100, 0.5f});
    const Dataset ds = x.ds();
    const HnswIndex g = one_level({{1}, {4}, {}, {}, {}});
    // Node 1 at distance 1 fills the heap, then pops at exactly the worst distance; expanding it
    // reaches node 4 at 0.25, which evicts 1. Stopping on equal distances would have missed node
    // 4.
    const auto w = search_layer(HnswSpace{&ds}, g, 0, 0, 2, 0, vs);
    EXPECT_EQ(id_set(w), (std::set<uint32_t>{0, 4}));
  }
  {
    // ef 0 is ef 1; an entry with an empty list gives itself alone.
    const Rows x = line({0, 1, 2, 3});
    const Dataset ds = x.ds();
    const HnswIndex g = one_level({{1}, {0, 2}, {1, 3}, {2}});
    // Query row 0 from entry 3 with one slot: each expansion swaps in the nearer neighbour, 2 then
    // 1 then 0, and the search stops when node 3 at 9 pops above the kept 0.
    const auto w0 = search_layer(HnswSpace{&ds}, g, 0, 3, 0, 0, vs);
    const auto w1 = search_layer(HnswSpace{&ds}, g, 0, 3, 1, 0, vs);
    EXPECT_EQ(ids_of(w0), (std::vector<uint32_t>{0}));
    EXPECT_EQ(ids_of(w1), ids_of(w0));
    const HnswIndex lonely = one_level({{}, {}, {}, {}});
    // Distances are squared: node 2 lies 2 from the query, so 4.
    const auto e = search_layer(HnswSpace{&ds}, lonely, 0, 2, 5, 0, vs);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].id, 2u);
    EXPECT_EQ(e[0].dist, 4.0f);
  }
}

TEST(HnswSearchLayer, WideSearchReturnsEveryReachableNodeOnce) {
  // A cycle of 12 plus two nodes that no list reaches.
  std::vector<float> xs;
  std::vector<std::vector<uint32_t>> lists;
  for (uint32_t i = 0; i < 14; ++i) {
    xs.push_back(static_cast<float>(i * i % 7));
    // Positions are i * i mod 7; the twelve cycle nodes link to steps +1, -1 and +5, while nodes
    // 12 and 13 link only to 0 and no list names them.
    lists.push_back(i < 12 ? std::vector<uint32_t>{(i + 1) % 12, (i + 11) % 12, (i + 5) % 12}
                           : std::vector<uint32_t>{0});
  }
  const Rows x = line(xs);
  const Dataset ds = x.ds();
  const HnswIndex g = one_level(lists);
  VisitedSet vs(14);
  for (uint64_t ef : {12u, 100u}) {
    // Query 13 from entry 4: with room for all twelve, each cycle node appears exactly once, and
    // node 13 is never reached, although it is the query.
    const auto w = search_layer(HnswSpace{&ds}, g, 13, 4, ef, 0, vs);
    auto ids = ids_of(w);
    std::sort(ids.begin(), ids.end());
    std::vector<uint32_t> want(12);
    for (uint32_t i = 0; i < 12; ++i) want[i] = i;
    EXPECT_EQ(ids, want);
  }
  // With ef 5 the heap holds at most five nodes.
  const auto w5 = search_layer(HnswSpace{&ds}, g, 13, 4, 5, 0, vs);
  EXPECT_EQ(w5.size(), 5u);
}

// The search one neighbour at a time, with the heaps written out from their
// definition: a reference for the storage order of the result.
std::vector<Candidate> reference_search(const std::function<float(uint32_t, uint32_t)>& dist,
                                        const std::vector<std::vector<uint32_t>>& lists,
                                        uint32_t q, uint32_t entry, uint64_t ef) {
  using E = std::pair<uint32_t, uint32_t>;  // (key, id)
  // Sift-up on an array heap of (key, id) pairs; max picks a max-heap, otherwise a min-heap, and
  // pairs compare by key first, then id.
  auto push = [](std::vector<E>& h, E e, bool max) {
    h.push_back(e);
    std::size_t k = h.size() - 1;
    // The new element moves up only while its parent is strictly out of order, so an equal parent
    // stays above it.
    while (k > 0 && !(max ? h[(k - 1) / 2] >= e : h[(k - 1) / 2] <= e)) {
      h[k] = h[(k - 1) / 2];
      k = (k - 1) / 2;
    }
    h[k] = e;
  };
  // Pops the root by moving the hole down to a leaf along the preferred child, without comparing
  // the last element, then sifting that element up from the hole; the array layout this leaves is
  // what search_layer's output must match.
  auto pop = [&](std::vector<E>& h, bool max) {
    const E x = h.back();
    h.pop_back();
    if (h.empty()) return x;
    const E top = h[0];
    std::size_t k = 0;
    while (2 * k + 2 < h.size()) {
      const std::size_t l = 2 * k + 1, r = l + 1;
      // On equal children the right one is chosen, in both the max and the min heap.
      const std::size_t c = (max ? h[l] <= h[r] : h[r] <= h[l]) ? r : l;
      h[k] = h[c];
      k = c;
    }
    // A hole with only a left child, on the last level, moves there too.
    if (2 * k + 1 < h.size()) {
      h[k] = h[2 * k + 1];
      k = 2 * k + 1;
    }
    while (k > 0 && !(max ? h[(k - 1) / 2] >= x : h[(k - 1) / 2] <= x)) {
      h[k] = h[(k - 1) / 2];
      k = (k - 1) / 2;
    }
    h[k] = x;
    return top;
  };
  // For non-negative floats the bit pattern orders like the value, and a positive NaN's bits
  // exceed those of infinity, so NaN ranks as the worst distance.
  auto key = [](float d) { return std::bit_cast<uint32_t>(d); };
  std::vector<E> cand, result;
  // Nodes are marked when first met, so a node rejected once is not measured again through another
  // list.
  std::set<uint32_t> seen{entry};
  const float d0 = dist(q, entry);
  push(cand, {key(d0), entry}, false);
  push(result, {key(d0), entry}, true);
  while (!cand.empty()) {
    const E c = pop(cand, false);
    // The search stops only when the heap is full and the popped candidate is strictly worse than
    // the worst kept; a tie is still expanded.
    if (result.size() >= ef && c.first > result[0].first) break;
    for (uint32_t v : lists[c.second]) {
      if (!seen.insert(v).second) continue;
      const uint32_t k = key(dist(q, v));
      const bool full = result.size() >= ef;
      // A neighbour is admitted to a full heap only with a key strictly below the worst kept key.
      if (full && k >= result[0].first) continue;
      push(cand, {k, v}, false);
      push(result, {k, v}, true);
      // Pushing before popping keeps ef entries and fixes where the survivors sit in the array.
      if (full) pop(result, true);
    }
  }
  std::vector<Candidate> out;
  // The result heap is returned in storage order, with keys turned back into distances.
  for (const E& e : result) out.push_back({e.second, std::bit_cast<float>(e.first)});
  return out;
}

TEST(HnswSearchLayer, MatchesOneAtATimeSearch) {
  // Integer coordinates give many equal distances; the lists repeat members,
  // name their owner and share nodes, and one visit set serves every search.
  std::mt19937 gen(5);
  const uint32_t n = 40;
  Rows x{std::vector<float>(n * 3), n, 3};
  // Coordinates in 0..3 give many equal distances, so tie handling decides the slots.
  for (auto& v : x.v) v = static_cast<float>(gen() % 4);
  const Dataset ds = x.ds();
  const Sq8Store codes = sq8_train_encode(ds);
  VisitedSet vs(n);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::vector<uint32_t>> lists(n);
    for (auto& l : lists)
      for (uint32_t t = gen() % 7; t > 0; --t) l.push_back(gen() % n);
    const HnswIndex g = one_level(lists);
    // The build graph gets the same lists at level 0, so both graph forms must give identical
    // slots.
    HnswBuildGraph b = make_build_graph(std::vector<uint64_t>(n, 0));
    for (uint32_t i = 0; i < n; ++i) b.list(i, 0).ids = lists[i];
    const uint32_t q = gen() % n, entry = gen() % n;
    const uint64_t ef = gen() % 12;
    const auto rows = [&](uint32_t a, uint32_t c) { return l2_sq(ds.row(a), ds.row(c)); };
    const auto sq8 = [&](uint32_t a, uint32_t c) { return sq8_l2_sq(codes, a, c); };
    for (bool use_codes : {false, true}) {
      const HnswSpace sp{&ds, use_codes ? &codes : nullptr};
      std::vector<Candidate> want;
      // The reference runs with ef raised to 1 because search_layer treats ef 0 as 1.
      if (use_codes) want = reference_search(sq8, lists, q, entry, std::max<uint64_t>(ef, 1));
      else want = reference_search(rows, lists, q, entry, std::max<uint64_t>(ef, 1));
      // Slots are compared id by id and distance bit by bit, for both distances and both graph
      // forms.
      for (const auto& got : {search_layer(sp, g, q, entry, ef, 0, vs),
                              search_layer(sp, b, q, entry, ef, 0, vs)}) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t t = 0; t < got.size(); ++t) {
          EXPECT_EQ(got[t].id, want[t].id) << "round " << round << " slot " << t;
          EXPECT_EQ(std::bit_cast<uint32_t>(got[t].dist), std::bit_cast<uint32_t>(want[t].dist));
        }
      }
    }
  }
}

TEST(HnswSearchLayer, BuildGraphVariantAndItsFaults) {
  const Rows x = line({0, 3, 2, 1});
  const Dataset ds = x.ds();
  // Node 0 has levels 0 and 1, the others only level 0.
  HnswBuildGraph b = make_build_graph(std::vector<uint64_t>{1, 0, 0, 0});
  b.list(0, 0).ids = {1, 2, 3};
  VisitedSet vs(4);
  EXPECT_EQ(ids_of(search_layer(HnswSpace{&ds}, b, 0, 0, 3, 0, vs)),
            (std::vector<uint32_t>{2, 3, 0}));
  // Node 1 lacks level 1, and node 7 does not exist; both fault rather than read past the lists.
  EXPECT_THROW(search_layer(HnswSpace{&ds}, b, 0, 1, 3, 1, vs), Fault);  // node 1 lacks level 1
  EXPECT_THROW(search_layer(HnswSpace{&ds}, b, 0, 7, 3, 0, vs), Fault);  // no such node
  // Once a list's lock is poisoned, searching through it and freezing the graph both fault.
  b.list(0, 0).lock.mark_poisoned();
  EXPECT_THROW(search_layer(HnswSpace{&ds}, b, 0, 0, 3, 0, vs), Fault);
  EXPECT_THROW(freeze_graph(b), Fault);
}

TEST(HnswSearchLayer, NaNDistancesOrderLastWithoutFault) {
  const Rows x = line({0, NaN, 1, 2});
  const Dataset ds = x.ds();
  const HnswIndex g = one_level({{1, 2, 3}, {}, {}, {}});
  VisitedSet vs(4);
  // The NaN node fills the heap first; node 3 at 4 then compares below the NaN key and evicts it.
  const auto w = search_layer(HnswSpace{&ds}, g, 0, 0, 3, 0, vs);
  auto ids = ids_of(w);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 2, 3}));  // the NaN node was evicted as the worst
}

// ------------------------------------------------------ neighbour selection

TEST(HnswSelect, KeepsSpreadOutNeighbours) {
  // base 0 at the origin; 1 at x=1; 2 at x=2 (nearer 1 than the base);
  // 3 at x=-1.5; 4 at (0.5, 1), exactly as far from 1 as from the base.
  const Rows x{{0, 0, 1, 0, 2, 0, -1.5f, 0, 0.5f, 1}, 5, 2};
  const Dataset ds = x.ds();
  const HnswSpace sp{&ds};
  auto cands = [&](std::vector<uint32_t> ids) {
    std::vector<Candidate> c;
    for (uint32_t id : ids) c.push_back({id, l2_sq(ds.row(0), ds.row(id))});
    return c;
  };
  auto c = cands({2, 4, 0, 3, 1});
  // Sorted: 0 (0), 1 (1), 4 (1.25), 3 (2.25), 2 (4). The base 0 is skipped; 4 is 1.25 from node 1,
  // equal to its distance from the base, so it is kept; node 2 is 1 from node 1, nearer than the
  // base at 4, so it is dropped. A candidate goes only when a kept one is strictly nearer to it
  // than the base is.
  EXPECT_EQ(select_neighbors(sp, c, 0, 10), (std::vector<uint32_t>{1, 4, 3}));
  EXPECT_EQ(c[0].id, 0u);  // sorted in place
  c = cands({2, 4, 0, 3, 1});
  // A limit of 2 stops after 1 and 4.
  EXPECT_EQ(select_neighbors(sp, c, 0, 2), (std::vector<uint32_t>{1, 4}));
  c = cands({2, 4, 3, 1});
  EXPECT_TRUE(select_neighbors(sp, c, 0, 0).empty());
  c = cands({0});
  // A list holding only the base gives nothing.
  EXPECT_TRUE(select_neighbors(sp, c, 0, 5).empty());
}

TEST(HnswSelect, DuplicatesAndNaN) {
  // Rows 1 and 2 identical.
  const Rows x = line({0, 1, 1, 0});
  const Dataset ds = x.ds();
  const HnswSpace sp{&ds};
  std::vector<Candidate> c{{2, 1.0f}, {1, 1.0f}};
  // Sorted by distance with ties by id, 1 comes first; node 2 lies 0 from node 1, below its
  // distance 1 from the base, so it is dropped.
  EXPECT_EQ(select_neighbors(sp, c, 0, 4), (std::vector<uint32_t>{1}));
  // Both at distance 0 from the base: both kept.
  const Rows y = line({1, 1, 1});
  const Dataset dy = y.ds();
  c = {{2, 0.0f}, {1, 0.0f}};
  // Node 2's distance 0 to node 1 is not strictly below its distance 0 to the base, so both stay.
  EXPECT_EQ(select_neighbors(HnswSpace{&dy}, c, 0, 4), (std::vector<uint32_t>{1, 2}));

  c = {{1, NaN}};
  // A lone NaN candidate is kept; one NaN among several faults.
  EXPECT_EQ(select_neighbors(sp, c, 0, 4), (std::vector<uint32_t>{1}));
  c = {{1, NaN}, {2, 1.0f}};
  EXPECT_THROW(select_neighbors(sp, c, 0, 4), Fault);
}

TEST(HnswClosest, FirstOfSmallestAndNaNFault) {
  const std::vector<Candidate> tie{{7, 1.0f}, {3, 1.0f}};
  // Ties go to the first in list order, not to the smaller id.
  EXPECT_EQ(closest(tie), 7u);
  const std::vector<Candidate> later{{7, 1.0f}, {3, 0.5f}, {2, 0.5f}};
  EXPECT_EQ(closest(later), 3u);
  // An empty list gives no value rather than a fault.
  EXPECT_FALSE(closest({}).has_value());
  const std::vector<Candidate> one{{5, NaN}};
  EXPECT_EQ(closest(one), 5u);
  const std::vector<Candidate> bad{{5, 1.0f}, {6, NaN}};
  // A single NaN entry is returned, but a NaN next to another entry faults.
  EXPECT_THROW(closest(bad), Fault);
}

// ------------------------------------------------------------------ insert

TEST(HnswInsert, LinksBothWaysAndRaisesTheEntry) {
  const Rows x = line({0, 1, 2});
  const Dataset ds = x.ds();
  const std::vector<uint64_t> levels{0, 2, 1};
  HnswBuildGraph g = make_build_graph(levels);
  EntryPoint ep;
  ep.max_level = levels[0];
  const HnswParams p;
  VisitedSet vs(3);
  // Node 1 at level 2 is above the current top level 0, so it links only at level 0 and becomes
  // the entry with its own level.
  hnsw_insert(HnswSpace{&ds}, g, ep, levels, p, 1, vs);
  EXPECT_EQ(ep.entry, 1u);
  EXPECT_EQ(ep.max_level, 2u);
  EXPECT_EQ(g.list(1, 0).ids, (std::vector<uint32_t>{0}));
  EXPECT_EQ(g.list(0, 0).ids, (std::vector<uint32_t>{1}));
  EXPECT_TRUE(g.list(1, 1).ids.empty());  // above the top it read: nothing yet

  hnsw_insert(HnswSpace{&ds}, g, ep, levels, p, 2, vs);
  EXPECT_EQ(ep.entry, 1u);  // level 1 does not exceed 2
  EXPECT_EQ(g.list(2, 1).ids, (std::vector<uint32_t>{1}));
  EXPECT_EQ(g.list(1, 1).ids, (std::vector<uint32_t>{2}));
  // From node 2's view node 0 is dropped, because node 1 is nearer to 0 (1) than node 2 is (4);
  // the reverse link 1 to 2 is appended after 0.
  EXPECT_EQ(g.list(2, 0).ids, (std::vector<uint32_t>{1}));  // 0 lies behind 1
  EXPECT_EQ(g.list(1, 0).ids, (std::vector<uint32_t>{0, 2}));
}

TEST(HnswInsert, OverflowReselectsTheNeighboursList) {
  // m = 1: level 0 keeps two links. Node 0 at the origin gets a third
  // reverse link, and the re-selection from its own point of view (all
  // three at distance 1, ties by id) keeps 1 and 2.
  const Rows x{{0, 0, 1, 0, -1, 0, 0, 1}, 4, 2};
  const Dataset ds = x.ds();
  const std::vector<uint64_t> levels{0, 0, 0, 0};
  HnswBuildGraph g = make_build_graph(levels);
  EntryPoint ep;
  HnswParams p;
  p.m = 1;
  VisitedSet vs(4);
  // From node 3's view, nodes 1 and 2 lie at distance 2 but only 1 from node 0, so node 3 keeps 0
  // alone.
  for (uint32_t i = 1; i < 4; ++i) hnsw_insert(HnswSpace{&ds}, g, ep, levels, p, i, vs);
  // The re-selection drops node 3, the third in id order, once two links are kept.
  EXPECT_EQ(g.list(0, 0).ids, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(g.list(3, 0).ids, (std::vector<uint32_t>{0}));
}

TEST(HnswInsert, FaultInAReselectionPoisonsThatListOnly) {
  // Node 0 already links 1 and 2 (row 2 is NaN). Inserting 3 with width 1
  // finds only 0, so 0's list overflows and its re-selection sorts a NaN
  // distance while 0's lock is held.
  const Rows x = line({0, 5, NaN, 0.1f});
  const Dataset ds = x.ds();
  const std::vector<uint64_t> levels{0, 0, 0, 0};
  HnswBuildGraph g = make_build_graph(levels);
  g.list(0, 0).ids = {1, 2};
  EntryPoint ep;
  HnswParams p;
  p.m = 1;
  p.ef_construction = 1;
  VisitedSet vs(4);
  EXPECT_THROW(hnsw_insert(HnswSpace{&ds}, g, ep, levels, p, 3, vs), Fault);
  // Only node 0's list is poisoned; node 3's own list was already written as {0}, and the entry
  // point stays usable.
  EXPECT_TRUE(g.list(0, 0).lock.poisoned());
  EXPECT_FALSE(g.list(3, 0).lock.poisoned());
  EXPECT_EQ(g.list(3, 0).ids, (std::vector<uint32_t>{0}));
  EXPECT_FALSE(ep.lock.poisoned());
  EXPECT_THROW(freeze_graph(g), Fault);
}

// --------------------------------------------------------------- quantiser

TEST(HnswSq8, TrainingEdgeCases) {
  {
    const Rows x{{}, 0, 3};
    const Sq8Store s = sq8_train_encode(x.ds());
    // With no rows, every weight is 1 and there are no codes.
    EXPECT_TRUE(s.codes.empty());
    EXPECT_EQ(s.weights, (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(s.d, 3u);
  }
  {
    const Rows x{{}, 4, 0};
    const Sq8Store s = sq8_train_encode(x.ds());
    EXPECT_TRUE(s.codes.empty() && s.weights.empty());
    // With no columns, any pair of ids has distance 0, even an id past the rows.
    EXPECT_EQ(sq8_l2_sq(s, 0, 3), 0.0f);
  }
  {
    // dim 0 constant; dim 1 from 0 to 255; dim 2 from -1 to 4 with a NaN.
    const Rows x{{5, 7, -1,  //
                  5, 0.5f, NaN,  //
                  5, 1.5f, 4,  //
                  5, 0, 0,  //
                  5, 255, 1.5f},
                 5, 3};
    const Sq8Store s = sq8_train_encode(x.ds());
    // A constant column and a column spanning exactly 255 both get weight 1.
    EXPECT_EQ(s.weights[0], 1.0f);
    EXPECT_EQ(s.weights[1], 1.0f);
    const float scale2 = 5.0f / 255.0f;
    // Column 2 spans -1 to 4, so its step is 5/255 and its weight is the step squared: the
    // weighted squared code gap stands for the squared coordinate gap.
    EXPECT_EQ(s.weights[2], scale2 * scale2);
    const std::vector<uint8_t> want{0, 7, 0,  //
                                    0, 1, 0,  //
                                    0, 2, 255,  //
                                    0, 0, static_cast<uint8_t>(std::round(1.0f / scale2)),
                                    0, 255, static_cast<uint8_t>(std::round(2.5f / scale2))};
    // Codes count steps above the column's minimum; the NaN entry codes as 0.
    EXPECT_EQ(s.codes, want);
    EXPECT_EQ(sq8_l2_sq(s, 0, 0), 0.0f);
  }
  {
    // An infinite value: all codes 0 there, every distance NaN.
    const Rows x{{0, 1, Inf, 2}, 2, 2};
    const Sq8Store s = sq8_train_encode(x.ds());
    EXPECT_EQ(s.codes[0], 0);
    EXPECT_EQ(s.codes[2], 0);
    // One infinite value turns every distance into NaN, not just those of its own row.
    EXPECT_TRUE(std::isnan(sq8_l2_sq(s, 0, 1)));
  }
}

TEST(HnswSq8, DistanceSumsInItsFixedOrder) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> w(0.001f, 3.0f);
  for (uint64_t d : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 128u}) {
    Sq8Store s;
    s.d = d;
    s.codes.resize(3 * d);
    for (auto& c : s.codes) c = static_cast<uint8_t>(gen());
    for (uint64_t j = 0; j < d; ++j) s.weights.push_back(w(gen));
    // The reference: two sets of four lane sums over blocks of eight, then
    // the tail left to right.
    const auto ref = [&](uint64_t a, uint64_t b) {
      auto term = [&](uint64_t j) {
        const float diff = static_cast<float>(s.codes[a * d + j]) - static_cast<float>(s.codes[b * d + j]);
        // The volatile store rounds weight * diff to a float before the second multiply, so the
        // compiler cannot fuse the two into one multiply-add.
        const volatile float p = s.weights[j] * diff;
        return p * diff;
      };
      float lo[4] = {0, 0, 0, 0}, hi[4] = {0, 0, 0, 0};
      // Lanes 0-3 of each block of eight go to lo and lanes 4-7 to hi, each lane summed across
      // blocks; d 7 has no block and d 8 no tail.
      for (uint64_t t = 0; t < d / 8; ++t)
        for (int l = 0; l < 4; ++l) {
          lo[l] += term(8 * t + l);
          hi[l] += term(8 * t + 4 + l);
        }
      // Each set of four is added left to right, then the two totals, then the tail terms in
      // order.
      float total = (((lo[0] + lo[1]) + lo[2]) + lo[3]) + (((hi[0] + hi[1]) + hi[2]) + hi[3]);
      for (uint64_t j = d / 8 * 8; j < d; ++j) total += term(j);
      return total;
    };
    for (auto [a, b] : {std::pair<uint64_t, uint64_t>{0, 1}, {1, 2}, {2, 0}}) {
      const uint32_t want = std::bit_cast<uint32_t>(ref(a, b));
      EXPECT_EQ(std::bit_cast<uint32_t>(sq8_l2_sq(s, a, b)), want) << "d=" << d;
      // Swapping rows only flips the sign of diff, and w * (-x) * (-x) rounds exactly as w * x *
      // x, so the order of the rows cannot change the bits.
      EXPECT_EQ(std::bit_cast<uint32_t>(sq8_l2_sq(s, a, b)),
                std::bit_cast<uint32_t>(sq8_l2_sq(s, b, a)));
    }
    EXPECT_EQ(sq8_l2_sq(s, 1, 1), 0.0f);
    // The rows form: five rows against row 0, so the four-at-once path and
    // the rest both run.
    const std::vector<uint64_t> idx{0, 1, 2, 1, 2};
    std::vector<const uint8_t*> rows;
    for (uint64_t i : idx) rows.push_back(s.codes.data() + i * d);
    std::vector<float> got(5);
    kernels.sq8_l2_sq_rows(rows[0], rows.data(), 5, s.weights.data(), d, got.data());
    for (std::size_t t = 0; t < 5; ++t)
      EXPECT_EQ(std::bit_cast<uint32_t>(got[t]), std::bit_cast<uint32_t>(sq8_l2_sq(s, 0, idx[t])));
    // Row 3 is past the three stored rows, and a weight list shorter than d also faults.
    if (d > 0) {
      EXPECT_THROW(sq8_l2_sq(s, 0, 3), Fault);
      s.weights.pop_back();
      EXPECT_THROW(sq8_l2_sq(s, 0, 1), Fault);
    }
  }
}

TEST(HnswSq8, CosineCodesUnitVectors) {
  const Rows x{{3, 4, 30, 40, -3, -4}, 3, 2};
  const Sq8Store s = sq8_train_encode(x.ds(METRIC_COSINE));
  // Rows 0 and 1 normalise to the same unit vector, row 2 to its opposite.
  EXPECT_EQ(s.codes, (std::vector<uint8_t>{255, 255, 255, 255, 0, 0}));
  // The unit rows are (0.6, 0.8) twice and (-0.6, -0.8), so column 0 spans 1.2 and its extremes
  // code as 255 and 0.
  const float scale0 = 1.2f / 255.0f;
  EXPECT_NEAR(s.weights[0], scale0 * scale0, 1e-10);
}

// ------------------------------------------------------------------ driver

TEST(HnswDriver, SmallAndDegenerateInputs) {
  const HnswParams p;
  {
    const Rows x{{}, 0, 3};
    for (Quantize qz : {QUANTIZE_NONE, QUANTIZE_SQ8}) {
      HnswParams pq = p;
      pq.quantize = qz;
      // No rows give an empty result with stride 1 under both quantise modes.
      const KnnResult r = hnsw_build_self_knn(x.ds(), pq, 5);
      EXPECT_TRUE(r.indices.empty() && r.distances.empty());
      EXPECT_EQ(r.stride, 1u);
    }
  }
  {
    const Rows x{{1, 2}, 1, 2};
    // Stride is the smaller of k + 1 and n, so one row gives one slot however large k is.
    const KnnResult r = hnsw_build_self_knn(x.ds(), p, 10);
    EXPECT_EQ(r.stride, 1u);
    EXPECT_EQ(r.indices, (std::vector<uint32_t>{0}));
    EXPECT_EQ(r.distances, (std::vector<float>{0}));
  }
  {
    // Exact duplicates with smaller ids come first and may crowd a row out.
    const Rows x{{1, 1, 1, 1, 1, 1, 9, 9}, 4, 2};
    const KnnResult r = hnsw_build_self_knn(x.ds(), p, 1);
    EXPECT_EQ(r.stride, 2u);
    // Rows 0, 1 and 2 are equal; each of their two slots goes to ids 0 and 1, so row 2 loses its
    // own id. Row 3 gets itself, then 0 as the smallest of three equal ids, at the plain distance
    // sqrt(8^2 + 8^2).
    EXPECT_EQ(r.indices, (std::vector<uint32_t>{0, 1, 0, 1, 0, 1, 3, 0}));
    EXPECT_EQ(r.distances[7], std::sqrt(128.0f));
    const KnnResult k0 = hnsw_build_self_knn(x.ds(), p, 0);
    // One slot per row: the equal rows all name 0, row 3 names itself.
    EXPECT_EQ(k0.indices, (std::vector<uint32_t>{0, 0, 0, 3}));
    // k + 1 is capped at n without overflow, even for the largest k.
    for (uint64_t k : {3ull, 100ull, ~0ull}) EXPECT_EQ(hnsw_build_self_knn(x.ds(), p, k).stride, 4u);
  }
}

TEST(HnswDriver, ZeroLinksAnswersFromNodeZero) {
  const Rows x = line({5, 1, 2, 3, 5});
  HnswParams p;
  p.m = 0;
  p.ef_construction = 0;
  p.ef_search = 0;
  const KnnResult r = hnsw_build_self_knn(x.ds(), p, 3);
  ASSERT_EQ(r.stride, 4u);
  // With no links, a search can reach only node 0; each row holds its nearest of itself and node 0
  // first, and its own id fills the spare slots. Row 4 equals row 0, so the smaller id comes
  // first.
  EXPECT_EQ(row_ids(r, 0), (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(row_ids(r, 2), (std::vector<uint32_t>{2, 0, 2, 2}));
  EXPECT_EQ(r.distances[2 * 4 + 1], 3.0f);
  EXPECT_EQ(r.distances[2 * 4 + 2], 0.0f);
  EXPECT_EQ(row_ids(r, 4), (std::vector<uint32_t>{0, 4, 4, 4}));  // equal to row 0
  const KnnResult one = hnsw_build_self_knn(x.ds(), p, 0);
  // With one slot, row 4 names 0, equal in distance and smaller in id.
  EXPECT_EQ(one.indices, (std::vector<uint32_t>{0, 1, 2, 3, 0}));
}

TEST(HnswDriver, QueryWidthIsAtLeastTheStride) {
  // Every answer asks for all 60 rows: with ef_search 0 the level-0 search
  // still keeps `stride` nodes, exactly as when ef_search is the stride. One
  // worker fixes the graph, so the two answers must agree entry for entry.
  const Rows x = clustered(60, 4, 3, 8);
  auto pool = make_call_pool(1);
  ASSERT_TRUE(pool);
  const Dataset ds = x.ds();
  auto run = [&](uint64_t ef_search) {
    HnswParams p;
    p.ef_search = ef_search;
    return run_in_pool(pool.get(), [&] { return hnsw_build_self_knn(ds, p, 59); });
  };
  const KnnResult zero = run(0), wide = run(60);
  ASSERT_EQ(zero.stride, 60u);
  EXPECT_EQ(zero.indices, wide.indices);
  EXPECT_EQ(zero.distances, wide.distances);
  const auto ids = row_ids(zero, 5);
  // Row 5's 60 slots name more than 30 distinct ids, so the wide search fills its width rather
  // than padding with one id.
  EXPECT_GT(std::set<uint32_t>(ids.begin(), ids.end()).size(), 30u);
}

TEST(HnswDriver, ExtremeParametersComplete) {
  const Rows x = clustered(300, 8, 5, 2);
  for (uint64_t m : {1u, 2u}) {
    HnswParams p;
    p.m = m;
    p.ef_construction = 0;
    // Minimal links with ef_construction 0 still finish, and every row lists its own id.
    const KnnResult r = hnsw_build_self_knn(x.ds(), p, 5);
    EXPECT_EQ(r.stride, 6u);
    for (std::size_t q = 0; q < 300; ++q) {
      const auto ids = row_ids(r, q);
      EXPECT_TRUE(std::find(ids.begin(), ids.end(), q) != ids.end());
    }
  }
}

TEST(HnswDriver, NaNRowFaults) {
  Rows x = clustered(200, 4, 3, 5);
  x.v[50 * 4 + 1] = NaN;
  // A single NaN coordinate in one row faults the whole build.
  EXPECT_THROW(hnsw_build_self_knn(x.ds(), HnswParams{}, 5), Fault);
}

TEST(HnswDriver, RecallAgainstBruteForce) {
  const Rows x = clustered(3000, 32, 30, 9);
  const KnnResult truth = brute_force_self_knn(x.ds(), 10);
  HnswParams p;
  const KnnResult r = hnsw_build_self_knn(x.ds(), p, 10);
  EXPECT_EQ(r.stride, 11u);
  // Stride 11 is k + 1; at least 95% of returned ids must be in the brute-force rows.
  EXPECT_GE(recall(r, truth), 0.95);
  // The reported distances are exact even when codes drive the search.
  p.quantize = QUANTIZE_SQ8;
  const KnnResult q = hnsw_build_self_knn(x.ds(), p, 10);
  EXPECT_GE(recall(q, truth), 0.9);
  const Dataset ds = x.ds();
  for (std::size_t row = 0; row < 3000; row += 97)
    for (std::size_t j = 0; j < 11; ++j) {
      const uint32_t id = q.indices[row * 11 + j];
      // Every 97th row is checked: the reported value is the square root of the exact squared
      // distance on the rows, compared exactly, even though codes steered the search.
      EXPECT_EQ(q.distances[row * 11 + j], std::sqrt(l2_sq(ds.row(row), ds.row(id))));
    }

  // Cosine: half the squared distance of the unit rows.
  const KnnResult ct = brute_force_self_knn(x.ds(METRIC_COSINE), 10);
  const KnnResult c = hnsw_build_self_knn(x.ds(METRIC_COSINE), HnswParams{}, 10);
  EXPECT_GE(recall(c, ct), 0.95);
  // Unit rows are at most 2 apart, so half their squared distance lies between 0 and 2.
  for (float v : c.distances) EXPECT_TRUE(v >= 0.0f && v <= 2.0f);
}

TEST(HnswDriver, OneWorkerIsReproducible) {
  const Rows x = clustered(1500, 16, 20, 4);
  for (Quantize qz : {QUANTIZE_NONE, QUANTIZE_SQ8}) {
    HnswParams p;
    p.quantize = qz;
    p.seed = 42;
    auto pool = make_call_pool(1);
    ASSERT_TRUE(pool);
    const Dataset ds = x.ds();
    const KnnResult a = run_in_pool(pool.get(), [&] { return hnsw_build_self_knn(ds, p, 10); });
    const KnnResult b = run_in_pool(pool.get(), [&] { return hnsw_build_self_knn(ds, p, 10); });
    // With one worker and a fixed seed, two builds match entry for entry under both quantise
    // modes.
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_EQ(a.distances, b.distances);
  }
}
