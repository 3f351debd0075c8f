#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/batch_query.hpp"
#include "core/metric.hpp"
#include "core/bruteforce.hpp"
#include "core/search/beam_search.hpp"
#include "tests/cpp/fixtures.hpp"

using namespace orvex;
using orvex::test::clustered;

namespace {

struct Rows {
  std::vector<float> v;
  uint64_t n, d;
  Dataset ds(Metric m = METRIC_EUCLIDEAN) const {
    return make_dataset(v.data(), v.size(), n, d, m);
  }
};

Graph edgeless(std::size_t n) { return graph_from_lists(std::vector<std::vector<uint32_t>>(n), 0); }

Graph complete(std::size_t n) {
  std::vector<std::vector<uint32_t>> adj(n);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = 0; j < n; ++j)
      if (i != j) adj[i].push_back(j);
  return graph_from_lists(std::move(adj), 0);
}

std::vector<uint32_t> row_ids(const KnnResult& r, std::size_t q) {
  return {r.indices.begin() + q * r.stride, r.indices.begin() + (q + 1) * r.stride};
}
std::vector<float> row_dists(const KnnResult& r, std::size_t q) {
  return {r.distances.begin() + q * r.stride, r.distances.begin() + (q + 1) * r.stride};
}

std::vector<Candidate> cands(std::vector<uint32_t> ids) {
  std::vector<Candidate> out;
  for (uint32_t id : ids) out.push_back({id, 123.0f});  // distances are never read
  return out;
}

}  // namespace

// ------------------------------------------------------------ seed_sample

TEST(SeedSample, WorkedSizes) {
  struct Case {
    uint64_t n, width, step, size;
  };
  // Width max(64, 10) = 64, as for beam_l 64 and k 10.
  for (const Case& c : {Case{5, 64, 1, 5}, Case{100, 64, 1, 100}, Case{1000, 64, 7, 143},
                        Case{10000, 64, 25, 400}, Case{1000000, 64, 488, 2050},
                        Case{4095, 3000, 1, 4095}, Case{1, 0, 1, 1}}) {
    const std::vector<uint32_t> s = seed_sample(c.n, c.width);
    ASSERT_EQ(s.size(), c.size) << "n " << c.n;
    for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], i * c.step) << "n " << c.n;
  }
  EXPECT_THROW(seed_sample(0, 64), Fault);
}

// ------------------------------------------------------------ query_batch

TEST(QueryBatch, SmallBaseStartsFromEveryRowInIdOrder) {
  // Edgeless graph: the answer is the seeds sorted by distance, so the
  // order of equal distances shows the order of the starts.
  Rows x{{3, 1, 1, 2, 0, 1, 5, 2, 4, 1}, 10, 1};
  Dataset ds = x.ds();
  Graph g = edgeless(10);
  const std::vector<float> q{1};
  KnnResult r = query_batch(ds, g, q, 1, 10, 64);
  EXPECT_EQ(r.stride, 10u);
  EXPECT_EQ(row_ids(r, 0), (std::vector<uint32_t>{1, 2, 5, 9, 3, 4, 7, 0, 8, 6}));
  EXPECT_EQ(row_dists(r, 0), (std::vector<float>{0, 0, 0, 0, 1, 1, 1, 2, 3, 4}));
}

TEST(QueryBatch, SixteenNearestSampleRowsStartAndShortRowsRepeatTheLast) {
  // n = 100: the sample is every row; the 16 nearest to the query start and,
  // with no edges, are all the search finds. A stride of 20 repeats the 16th.
  Rows x{std::vector<float>(100), 100, 1};
  for (int i = 0; i < 100; ++i) x.v[i] = static_cast<float>((i * 37) % 100);
  Dataset ds = x.ds();
  Graph g = edgeless(100);
  const std::vector<float> q{50.25f};
  KnnResult r = query_batch(ds, g, q, 1, 20, 64);
  ASSERT_EQ(r.stride, 20u);
  std::vector<float> vals;
  for (std::size_t j = 0; j < 16; ++j) vals.push_back(x.v[r.indices[j]]);
  EXPECT_EQ(vals, (std::vector<float>{50, 51, 49, 52, 48, 53, 47, 54, 46, 55, 45, 56, 44, 57, 43, 58}));
  for (std::size_t j = 16; j < 20; ++j) {
    EXPECT_EQ(r.indices[j], r.indices[15]);
    EXPECT_EQ(r.distances[j], r.distances[15]);
  }
  EXPECT_FLOAT_EQ(r.distances[15], 7.75f);

  // k >= n: stride n, here 100; over a complete graph every row is found.
  KnnResult all = query_batch(ds, complete(100), q, 1, 500, 64);
  ASSERT_EQ(all.stride, 100u);
  EXPECT_EQ(std::set<uint32_t>(all.indices.begin(), all.indices.end()).size(), 100u);
}

TEST(QueryBatch, StridesAndFaults) {
  Rows x{{0, 1, 2, 3}, 4, 1};
  Dataset ds = x.ds();
  Graph g = complete(4);
  const std::vector<float> q{0.4f, 2.6f};
  KnnResult none = query_batch(ds, g, {}, 0, 3, 64);
  EXPECT_EQ(none.stride, 3u);
  EXPECT_TRUE(none.indices.empty());
  KnnResult two = query_batch(ds, g, q, 2, 2, 64);
  EXPECT_EQ(two.indices, (std::vector<uint32_t>{0, 1, 3, 2}));
  EXPECT_FLOAT_EQ(two.distances[0], 0.4f);
  EXPECT_FLOAT_EQ(two.distances[3], 0.6f);

  EXPECT_THROW(query_batch(ds, g, q, 2, 0, 64), Fault);   // k = 0: zero chunk length
  EXPECT_THROW(query_batch(ds, g, {}, 0, 0, 64), Fault);  // also without queries
  Rows empty{{}, 0, 1};
  Dataset e = empty.ds();
  EXPECT_THROW(query_batch(e, edgeless(0), q, 2, 1, 64), Fault);  // n = 0: division by zero
  EXPECT_THROW(query_batch(ds, g, q, 3, 1, 64), Fault);  // queries list too short
  EXPECT_THROW(query_batch(ds, g, q, 2, 1, ~uint64_t{0}), Fault);  // beam not addressable

  // Which fault comes first: an empty base before k = 0, and k = 0 before
  // any query row is read.
  auto text = [](auto&& call) {
    try {
      call();
    } catch (const Fault& f) {
      return f.text();
    }
    return std::string("no fault");
  };
  EXPECT_NE(text([&] { query_batch(e, edgeless(0), q, 2, 0, 64); }).find("division by zero"),
            std::string::npos);
  EXPECT_EQ(text([&] { query_batch(ds, g, q, 3, 0, 64); }), "chunk size must be non-zero");
}

TEST(QueryBatch, CosineQueriesAreUsedAsGiven) {
  Rows x{{3, 4, 0, 1}, 2, 2};
  Dataset ds = x.ds(METRIC_COSINE);
  const std::vector<float> q{1.2f, 1.6f};  // norm 2, along row 0
  KnnResult r = query_batch(ds, complete(2), q, 1, 1, 64);
  EXPECT_EQ(r.indices[0], 0u);
  EXPECT_NEAR(r.distances[0], 0.5f, 1e-6f);
}

TEST(QueryBatch, NanQueryFaultsInTheSeedSelection) {
  Rows x{std::vector<float>(40), 40, 1};
  Dataset ds = x.ds();
  const std::vector<float> q{std::numeric_limits<float>::quiet_NaN()};
  EXPECT_THROW(query_batch(ds, edgeless(40), q, 1, 1, 64), Fault);
}

// A search that faults mid-way leaves flags set in its scratch; a thread's
// kept scratch is dropped then, so the next prepared call on that thread
// answers as before the fault (with the stale flags its seeds would be
// skipped and the row filled with the entry).
TEST(QueryBatch, PreparedCallAfterAFaultInTheSearchAnswersAsBefore) {
  Rows x{{3, 1, 1, 2, 0, 1, 5, 2, 4, 1}, 10, 1};
  Dataset ds = x.ds();
  const Graph g = complete(10);
  const QueryPrep prep = prepare_queries(ds, 64);
  const std::vector<float> q{2.5f}, nan{std::numeric_limits<float>::quiet_NaN()};
  const KnnResult before = query_batch(ds, g, q, 1, 3, 64, &prep);
  // Ten sample rows, all of them starts: the NaN faults in the seeds' sort,
  // after their flags are set.
  EXPECT_THROW(query_batch(ds, g, nan, 1, 3, 64, &prep), Fault);
  const KnnResult after = query_batch(ds, g, q, 1, 3, 64, &prep);
  EXPECT_EQ(after.indices, before.indices);
  EXPECT_EQ(after.distances, before.distances);
  EXPECT_EQ(before.indices, (std::vector<uint32_t>{0, 3, 7}));
}

// The walk that orders a call's searches: rows on a line, shuffled, rank so
// that every aligned block of ranks covers one stretch of the line; rows
// holding NaN and infinities still get a permutation.
TEST(SampleWalk, KeepsNearbyRowsTogether) {
  constexpr std::size_t M = 64;
  std::vector<float> line(M);
  for (std::size_t i = 0; i < M; ++i) line[i] = static_cast<float>((i * 37) % M);  // shuffled
  std::vector<const float*> rows(M);
  for (std::size_t i = 0; i < M; ++i) rows[i] = &line[i];
  const std::vector<uint32_t> rank = sample_walk(rows.data(), M, 1);
  std::vector<float> at(M);
  for (std::size_t i = 0; i < M; ++i) at[rank[i]] = line[i];
  for (std::size_t block = 2; block <= M; block *= 2)
    for (std::size_t r0 = 0; r0 < M; r0 += block) {
      const auto [lo, hi] = std::minmax_element(at.begin() + r0, at.begin() + r0 + block);
      EXPECT_EQ(*hi - *lo, static_cast<float>(block - 1)) << "ranks " << r0 << " + " << block;
    }

  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> odd{1, 2, std::numeric_limits<float>::quiet_NaN(), 0, inf, 4, -inf, 3, 2};
  std::vector<const float*> odd_rows(odd.size());
  for (std::size_t i = 0; i < odd.size(); ++i) odd_rows[i] = &odd[i];
  std::vector<uint32_t> got = sample_walk(odd_rows.data(), odd.size(), 1);
  std::sort(got.begin(), got.end());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i);
}

// ---------------------------------------------------------- graph_self_knn

TEST(GraphSelfKnn, StridesSelfFirstAndPadding) {
  Rows x{{0, 1, 3, 7}, 4, 1};
  Dataset ds = x.ds();
  Graph g = complete(4);
  KnnResult r0 = graph_self_knn(ds, g, std::nullopt, 0, 0);
  EXPECT_EQ(r0.stride, 1u);
  EXPECT_EQ(r0.indices, (std::vector<uint32_t>{0, 1, 2, 3}));
  KnnResult rn = graph_self_knn(ds, g, std::nullopt, 100, 64);
  EXPECT_EQ(rn.stride, 4u);
  EXPECT_EQ(row_ids(rn, 3), (std::vector<uint32_t>{3, 2, 1, 0}));
  EXPECT_EQ(row_dists(rn, 3), (std::vector<float>{0, 4, 6, 7}));
  Rows none{{}, 0, 2};
  KnnResult re = graph_self_knn(none.ds(), edgeless(0), std::nullopt, 5, 64);
  EXPECT_EQ(re.stride, 1u);
  EXPECT_TRUE(re.indices.empty());

  // No edges and no warm starts: the row alone, padded with itself.
  KnnResult rp = graph_self_knn(ds, edgeless(4), std::nullopt, 2, 64);
  EXPECT_EQ(row_ids(rp, 2), (std::vector<uint32_t>{2, 2, 2}));
  EXPECT_EQ(row_dists(rp, 2), (std::vector<float>{0, 0, 0}));
}

TEST(GraphSelfKnn, WarmStartsFollowTheRow) {
  Rows x{{0, 1, 3, 7}, 4, 1};
  Dataset ds = x.ds();
  const std::vector<std::vector<Candidate>> warm{cands({3, 1}), cands({}), cands({1, 2, 2}),
                                                 cands({0})};
  KnnResult r = graph_self_knn(ds, edgeless(4), warm, 2, 64);
  EXPECT_EQ(row_ids(r, 0), (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(row_ids(r, 1), (std::vector<uint32_t>{1, 1, 1}));
  EXPECT_EQ(row_ids(r, 2), (std::vector<uint32_t>{2, 1, 2}));
  EXPECT_EQ(row_dists(r, 2), (std::vector<float>{0, 2, 0}));
  EXPECT_EQ(row_ids(r, 3), (std::vector<uint32_t>{3, 0, 3}));
  // Fewer lists than rows.
  const std::vector<std::vector<Candidate>> short_warm(3);
  EXPECT_THROW(graph_self_knn(ds, edgeless(4), short_warm, 2, 64), Fault);
}

TEST(GraphSelfKnn, DuplicatesFollowTheRowItself) {
  Rows x{{1, 1, 1, 1, 1, 1, 9, 9}, 4, 2};  // rows 0-2 identical
  KnnResult r = graph_self_knn(x.ds(), complete(4), std::nullopt, 2, 64);
  EXPECT_EQ(row_ids(r, 2), (std::vector<uint32_t>{2, 0, 1}));
  EXPECT_EQ(row_dists(r, 2), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(row_ids(r, 1), (std::vector<uint32_t>{1, 0, 2}));
}

// ------------------------------------------------------ reservoir_self_knn

TEST(ReservoirSelfKnn, GatherMeasureAndPad) {
  // Row i sits at x = i.
  Rows x{std::vector<float>(12), 12, 1};
  for (int i = 0; i < 12; ++i) x.v[i] = static_cast<float>(i);
  Dataset ds = x.ds();
  std::vector<std::vector<uint32_t>> adj(12);
  adj[0] = {5};
  for (uint32_t c = 1; c <= 7; ++c) adj[c] = {c + 4 <= 11 ? c + 4 : 11, 0};
  Graph g = graph_from_lists(std::move(adj), 0);
  std::vector<std::vector<Candidate>> kept(12);
  kept[0] = cands({3, 1, 2, 0, 4, 6, 7});  // own id included; 7 is past the head

  // Without expansion: only the list, measured afresh, own id skipped.
  KnnResult r = reservoir_self_knn(ds, g, kept, 11, false);
  EXPECT_EQ(row_ids(r, 0), (std::vector<uint32_t>{0, 1, 2, 3, 4, 6, 7, 0, 0, 0, 0, 0}));
  EXPECT_EQ(row_dists(r, 0), (std::vector<float>{0, 1, 2, 3, 4, 6, 7, 0, 0, 0, 0, 0}));
  EXPECT_EQ(row_ids(r, 5), std::vector<uint32_t>(12, 5));  // empty list, no expansion

  // With expansion: the row's own neighbours (5) and those of the first six
  // list entries (3->7, 1->5, 2->6, 0->5, 4->8, 6->10), not those of 7 (11).
  KnnResult re = reservoir_self_knn(ds, g, kept, 11, true);
  EXPECT_EQ(row_ids(re, 0), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 0, 0}));
  // A row without list gathers only its own neighbours.
  EXPECT_EQ(row_ids(re, 3), (std::vector<uint32_t>{3, 0, 7, 3, 3, 3, 3, 3, 3, 3, 3, 3}));

  // k cuts the pairs to the nearest.
  KnnResult rk = reservoir_self_knn(ds, g, kept, 2, true);
  EXPECT_EQ(row_ids(rk, 0), (std::vector<uint32_t>{0, 1, 2}));

  const std::vector<std::vector<Candidate>> short_kept(11);
  EXPECT_THROW(reservoir_self_knn(ds, g, short_kept, 2, false), Fault);
}

TEST(ReservoirSelfKnn, EqualDistancesInIdOrder) {
  Rows x{{0, 2, -2, 2, 5}, 5, 1};
  Dataset ds = x.ds();
  std::vector<std::vector<Candidate>> kept(5);
  kept[0] = cands({3, 4, 2, 1});
  KnnResult r = reservoir_self_knn(ds, edgeless(5), kept, 4, false);
  EXPECT_EQ(row_ids(r, 0), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // Ids naming no row fault.
  kept[1] = cands({9});
  EXPECT_THROW(reservoir_self_knn(ds, edgeless(5), kept, 4, false), Fault);
}

// ------------------------------------------------- recall and threads

namespace {

// Recall of `got` against `truth` over slots [from, from + want) of each row.
double recall(const KnnResult& got, const KnnResult& truth, std::size_t rows, std::size_t from,
              std::size_t want) {
  std::size_t hit = 0;
  for (std::size_t q = 0; q < rows; ++q) {
    std::set<uint32_t> t(truth.indices.begin() + q * truth.stride + from,
                         truth.indices.begin() + q * truth.stride + from + want);
    for (std::size_t j = from; j < from + want; ++j)
      hit += t.count(got.indices[q * got.stride + j]);
  }
  return static_cast<double>(hit) / static_cast<double>(rows * want);
}

struct Clustered : ::testing::Test {
  static constexpr std::size_t N = 3000, D = 24, NQ = 300, K = 10;
  Rows x{clustered(N + NQ, D, 30, 7, 4.0f), N, D};
  std::vector<float> queries{x.v.begin() + N * D, x.v.end()};
  Dataset ds;
  Graph g;
  std::vector<std::vector<Candidate>> lists;  // the exact 16 nearest of every row
  void SetUp() override {
    x.v.resize(N * D);
    ds = x.ds();
    KnnResult nn = brute_force_self_knn(ds, 16);
    std::vector<std::vector<uint32_t>> adj(N);
    lists.resize(N);
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t j = 0; j < nn.stride; ++j) {
        const uint32_t id = nn.indices[i * nn.stride + j];
        if (id == i) continue;
        adj[i].push_back(id);
        lists[i].push_back({id, nn.distances[i * nn.stride + j]});
      }
    g = graph_from_lists(std::move(adj), 0);
  }
  // Exact answers for the queries by a plain scan.
  KnnResult exact_queries() const {
    KnnResult t = make_knn_result(NQ, K);
    for (std::size_t q = 0; q < NQ; ++q) {
      std::vector<DistId> all;
      for (uint32_t j = 0; j < N; ++j)
        all.push_back({l2_sq(ds.row(j), std::span<const float>(queries).subspan(q * D, D)), j});
      std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.dist < b.dist; });
      for (std::size_t j = 0; j < K; ++j) t.indices[q * K + j] = all[j].id;
    }
    return t;
  }
};

}  // namespace

TEST_F(Clustered, RecallOverAnExactGraph) {
  const KnnResult truth = brute_force_self_knn(ds, K);
  const KnnResult plain = graph_self_knn(ds, g, std::nullopt, K, 64);
  EXPECT_GE(recall(plain, truth, N, 1, K), 0.99);
  for (std::size_t i = 0; i < N; ++i) ASSERT_EQ(plain.indices[i * plain.stride], i);
  const KnnResult res = reservoir_self_knn(ds, g, lists, K, true);
  EXPECT_GE(recall(res, truth, N, 1, K), 0.99);

  const KnnResult qt = exact_queries();
  const KnnResult qr = query_batch(ds, g, queries, NQ, K, 64);
  EXPECT_GE(recall(qr, qt, NQ, 0, K), 0.95);
}

TEST_F(Clustered, SameAnswersOnOneAndAllThreads) {
  auto all_modes = [&] {
    return std::vector<KnnResult>{graph_self_knn(ds, g, std::nullopt, K, 32),
                                  graph_self_knn(ds, g, lists, K, 32),
                                  reservoir_self_knn(ds, g, lists, K, true),
                                  query_batch(ds, g, queries, NQ, K, 32)};
  };
  const auto one = run_in_pool(make_call_pool(1).get(), all_modes);
  const auto many = run_in_pool(make_call_pool(0).get(), all_modes);
  ASSERT_EQ(one.size(), many.size());
  for (std::size_t m = 0; m < one.size(); ++m) {
    EXPECT_EQ(one[m].stride, many[m].stride);
    EXPECT_EQ(one[m].indices, many[m].indices) << "mode " << m;
    EXPECT_EQ(one[m].distances, many[m].distances) << "mode " << m;
  }
}

// ------------------------------------- against the plain one-row-at-a-time forms

namespace {

// The drivers written out plainly: rows in id order on one thread, one
// distance at a time, the search's own list. The library's drivers (row
// order, batched distances, packed sample, results in the scratch) must
// give the same bits.
KnnResult plain_graph_self_knn(const Dataset& ds, const Graph& g,
                               const std::vector<std::vector<Candidate>>* warm, uint64_t k,
                               uint64_t beam_l) {
  const uint64_t stride = self_knn_stride(ds.n, k);
  KnnResult out = make_knn_result(ds.n, stride);
  SearchScratch s = make_search_scratch(ds.n);
  for (uint32_t p = 0; p < ds.n; ++p) {
    std::vector<uint32_t> starts{p};
    if (warm)
      for (const Candidate& c : (*warm)[p]) starts.push_back(c.id);
    std::vector<Candidate> found =
        beam_search(ds, g, starts, ds.row(p), std::max(beam_l, stride), s);
    auto it = std::find_if(found.begin(), found.end(), [p](auto& c) { return c.id == p; });
    if (it == found.end())
      found.insert(found.begin(), Candidate{p, 0.0f});
    else
      std::rotate(found.begin(), it, it + 1);
    for (std::size_t j = 0; j < stride; ++j) {
      const bool have = j < found.size();
      out.indices[p * stride + j] = have ? found[j].id : p;
      out.distances[p * stride + j] = have ? report_distance(found[j].dist, ds.normalized) : 0.0f;
    }
  }
  return out;
}

KnnResult plain_reservoir_self_knn(const Dataset& ds, const Graph& g,
                                   const std::vector<std::vector<Candidate>>& kept, uint64_t k,
                                   bool expand) {
  const uint64_t stride = self_knn_stride(ds.n, k);
  KnnResult out = make_knn_result(ds.n, stride);
  for (uint32_t i = 0; i < ds.n; ++i) {
    std::vector<uint32_t> ids;
    for (const Candidate& c : kept[i]) ids.push_back(c.id);
    if (expand) {
      for (uint32_t v : neighbors(g, i)) ids.push_back(v);
      for (std::size_t h = 0; h < std::min(kept[i].size(), EXPAND_HEAD); ++h)
        for (uint32_t v : neighbors(g, kept[i][h].id)) ids.push_back(v);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<DistId> pairs;
    for (uint32_t c : ids)
      if (c != i) pairs.push_back({l2_sq(ds.row(i), ds.row(c)), c});
    if (pairs.size() > k) {
      select_by_dist(std::span<DistId>(pairs), k);
      pairs.resize(k);
    }
    if (pairs.size() >= 2) sort_by_dist(std::span<DistId>(pairs));
    for (std::size_t j = 0; j < stride; ++j) {
      const bool have = j >= 1 && j - 1 < pairs.size();
      out.indices[i * stride + j] = have ? pairs[j - 1].id : i;
      out.distances[i * stride + j] =
          have ? report_distance(pairs[j - 1].dist, ds.normalized) : 0.0f;
    }
  }
  return out;
}

KnnResult plain_query_batch(const Dataset& ds, const Graph& g, const std::vector<float>& qs,
                            uint64_t n_q, uint64_t k, uint64_t beam_l) {
  const uint64_t stride = query_stride(ds.n, k);
  const uint64_t width = std::max(beam_l, stride);
  const std::vector<uint32_t> sample = seed_sample(ds.n, width);
  KnnResult out = make_knn_result(n_q, stride);
  SearchScratch s = make_search_scratch(ds.n);
  for (std::size_t q = 0; q < n_q; ++q) {
    const std::span<const float> qv = std::span<const float>(qs).subspan(q * ds.d, ds.d);
    std::vector<DistId> pairs;
    for (uint32_t id : sample) pairs.push_back({l2_sq(ds.row(id), qv), id});
    if (pairs.size() > START_SEEDS) select_by_dist(std::span<DistId>(pairs), START_SEEDS);
    std::vector<uint32_t> starts;
    for (std::size_t i = 0; i < std::min(sample.size(), START_SEEDS); ++i)
      starts.push_back(pairs[i].id);
    const std::vector<Candidate> found = beam_search(ds, g, starts, qv, width, s);
    for (std::size_t j = 0; j < stride; ++j) {
      const std::size_t at_j = std::min(j, found.size() - 1);
      out.indices[q * stride + j] = found.empty() ? g.entry : found[at_j].id;
      out.distances[q * stride + j] =
          found.empty() ? 0.0f : report_distance(found[at_j].dist, ds.normalized);
    }
  }
  return out;
}

void expect_same_bits(const KnnResult& got, const KnnResult& want, const std::string& what) {
  ASSERT_EQ(got.stride, want.stride) << what;
  ASSERT_EQ(got.indices, want.indices) << what;
  ASSERT_EQ(got.distances.size(), want.distances.size()) << what;
  ASSERT_EQ(0, std::memcmp(got.distances.data(), want.distances.data(),
                           got.distances.size() * sizeof(float)))
      << what;
}

// Integer-valued rows with many exact duplicates, a sparse random graph with
// repeats and self-loops, kept lists of random ids (own id included).
struct TieInput {
  Rows x;
  std::vector<float> queries;
  Graph g;
  std::vector<std::vector<Candidate>> lists;
  std::vector<uint32_t> order;
  TieInput(uint32_t seed, std::size_t n, std::size_t d, std::size_t nq,
           std::size_t max_degree = 11)
      : x{{}, n, d} {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> val(-2, 2);
    x.v.resize(n * d);
    for (float& v : x.v) v = static_cast<float>(val(gen));
    for (std::size_t i = 1; i < n; i += 4)
      std::copy_n(x.v.begin() + static_cast<std::ptrdiff_t>((gen() % i) * d), d,
                  x.v.begin() + static_cast<std::ptrdiff_t>(i * d));
    queries.resize(nq * d);
    for (float& v : queries) v = static_cast<float>(val(gen));
    std::vector<std::vector<uint32_t>> adj(n);
    for (auto& a : adj)
      for (std::size_t j = gen() % (max_degree + 1); j > 0; --j)
        a.push_back(static_cast<uint32_t>(gen() % n));
    g = graph_from_lists(std::move(adj), static_cast<uint32_t>(gen() % n));
    lists.resize(n);
    for (auto& l : lists)
      for (std::size_t j = gen() % 10; j > 0; --j)
        l.push_back({static_cast<uint32_t>(gen() % n), 0.0f});
    order.resize(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), gen);
  }
};

}  // namespace

TEST(FastPaths, SameBitsAsThePlainFormsOnTies) {
  std::vector<std::unique_ptr<CallPool>> pools;
  for (const uint64_t threads : {1, 3, 0}) pools.push_back(make_call_pool(threads));
  for (const auto& [n, d] : std::vector<std::pair<std::size_t, std::size_t>>{
           {40, 1}, {300, 3}, {400, 8}, {300, 17}, {200, 40}}) {
    for (const Metric m : {METRIC_EUCLIDEAN, METRIC_COSINE}) {
      TieInput t(static_cast<uint32_t>(n * 31 + d + m), n, d, 40);
      const Dataset ds = t.x.ds(m);
      for (const uint64_t k : {uint64_t{0}, uint64_t{4}, uint64_t{n + 5}}) {
        const std::string what = "n " + std::to_string(n) + " d " + std::to_string(d) +
                                 " metric " + std::to_string(m) + " k " + std::to_string(k);
        const KnnResult plain = plain_graph_self_knn(ds, t.g, nullptr, k, 8);
        const KnnResult warm = plain_graph_self_knn(ds, t.g, &t.lists, k, 8);
        const KnnResult res = plain_reservoir_self_knn(ds, t.g, t.lists, k, true);
        const KnnResult res0 = plain_reservoir_self_knn(ds, t.g, t.lists, k, false);
        std::vector<KnnResult> queries;
        for (const uint64_t beam_l : {uint64_t{1}, uint64_t{16}, uint64_t{70}})
          if (k > 0) queries.push_back(plain_query_batch(ds, t.g, t.queries, 40, k, beam_l));
        for (std::size_t pi = 0; pi < pools.size(); ++pi) {
          run_in_pool(pools[pi].get(), [&] {
            for (const bool ordered : {false, true}) {
              const std::span<const uint32_t> order =
                  ordered ? std::span<const uint32_t>(t.order) : std::span<const uint32_t>();
              const std::string w = what + " pool " + std::to_string(pi) +
                                    (ordered ? " ordered" : "");
              expect_same_bits(graph_self_knn(ds, t.g, std::nullopt, k, 8, order), plain,
                               "plain " + w);
              expect_same_bits(graph_self_knn(ds, t.g, t.lists, k, 8, order), warm, "warm " + w);
              expect_same_bits(reservoir_self_knn(ds, t.g, t.lists, k, true, order), res,
                               "reservoir " + w);
              expect_same_bits(reservoir_self_knn(ds, t.g, t.lists, k, false, order), res0,
                               "reservoir unexpanded " + w);
            }
            std::size_t qi = 0;
            for (const uint64_t beam_l : {uint64_t{1}, uint64_t{16}, uint64_t{70}})
              if (k > 0)
                expect_same_bits(query_batch(ds, t.g, t.queries, 40, k, beam_l), queries[qi++],
                                 "query beam_l " + std::to_string(beam_l) + " " + what);
          });
        }
      }
    }
  }
}

// Prepared calls, as the index makes them: a Dataset that took over its
// rows, the sample of width 64 packed once; each query alone, batches of 5
// and the whole batch of 40, widths whose sample the preparation holds and
// widths whose sample it does not (300 at n = 5000), on 1, 3 and all
// threads, against the plain form over make_dataset's Dataset. Datasets of
// different sizes follow each other, so a thread's kept scratch serves
// smaller datasets than it was made for.
TEST(FastPaths, PreparedCallsGiveThePlainBits) {
  std::vector<std::unique_ptr<CallPool>> pools;
  for (const uint64_t threads : {1, 3, 0}) pools.push_back(make_call_pool(threads));
  for (const auto& [n, d] : std::vector<std::pair<std::size_t, std::size_t>>{
           {40, 1}, {300, 3}, {5000, 8}, {400, 17}}) {
    for (const Metric m : {METRIC_EUCLIDEAN, METRIC_COSINE}) {
      constexpr std::size_t NQ = 40;
      TieInput t(static_cast<uint32_t>(n * 7 + d + m), n, d, NQ);
      const Dataset made = t.x.ds(m);
      const Dataset ds = adopt_dataset(std::vector<float>(t.x.v), n, d, m);
      ASSERT_EQ(ds.data.size(), made.data.size());
      ASSERT_EQ(0, std::memcmp(ds.data.data(), made.data.data(), ds.data.size() * sizeof(float)));
      ASSERT_EQ(ds.norms.size(), made.norms.size());
      ASSERT_EQ(0, std::memcmp(ds.norms.data(), made.norms.data(), ds.norms.size() * sizeof(float)));
      const QueryPrep prep = prepare_queries(ds, 64);
      for (const uint64_t k : {uint64_t{4}, uint64_t{n + 5}}) {
        for (const uint64_t beam_l : {uint64_t{1}, uint64_t{16}, uint64_t{64}, uint64_t{300}}) {
          const std::string what = "n " + std::to_string(n) + " d " + std::to_string(d) +
                                   " metric " + std::to_string(m) + " k " + std::to_string(k) +
                                   " beam_l " + std::to_string(beam_l);
          const KnnResult want = plain_query_batch(made, t.g, t.queries, NQ, k, beam_l);
          const std::size_t w = static_cast<std::size_t>(want.stride);
          for (std::size_t pi = 0; pi < pools.size(); ++pi) {
            run_in_pool(pools[pi].get(), [&] {
              const std::string wp = what + " pool " + std::to_string(pi);
              expect_same_bits(query_batch(ds, t.g, t.queries, NQ, k, beam_l, &prep), want,
                               "whole " + wp);
              for (const std::size_t batch : {std::size_t{1}, std::size_t{5}})
                for (std::size_t q0 = 0; q0 < NQ; q0 += batch) {
                  const KnnResult got = query_batch(
                      ds, t.g, std::span<const float>(t.queries).subspan(q0 * d, batch * d),
                      batch, k, beam_l, &prep);
                  ASSERT_EQ(got.stride, want.stride) << wp;
                  for (std::size_t j = 0; j < batch * w; ++j) {
                    ASSERT_EQ(got.indices[j], want.indices[q0 * w + j])
                        << "batch " << batch << " from " << q0 << " " << wp;
                    ASSERT_EQ(0, std::memcmp(&got.distances[j], &want.distances[q0 * w + j],
                                             sizeof(float)))
                        << "batch " << batch << " from " << q0 << " " << wp;
                  }
                }
            });
          }
        }
      }
    }
  }
}

// A call of more queries than one chunk of chosen starts: every query is
// answered where it stands, whichever chunk and search order it falls in,
// and a list that ends inside the last chunk faults.
TEST(FastPaths, QueriesBeyondOneChunkGiveThePlainBits) {
  constexpr std::size_t N = 400, D = 3, NQ = QUERY_CHUNK + 70;
  TieInput t(91, N, D, NQ);
  const Dataset ds = t.x.ds(METRIC_EUCLIDEAN);
  const KnnResult want = plain_query_batch(ds, t.g, t.queries, NQ, 5, 16);
  for (const uint64_t threads : {1, 0}) {
    const KnnResult got = run_in_pool(make_call_pool(threads).get(), [&] {
      return query_batch(ds, t.g, t.queries, NQ, 5, 16);
    });
    expect_same_bits(got, want, "threads " + std::to_string(threads));
  }
  const std::span<const float> short_list(t.queries.data(), (NQ - 3) * D + 1);
  EXPECT_THROW(query_batch(ds, t.g, short_list, NQ, 5, 16), Fault);
}

// Several searches in flight per piece: each row's answer is the one its
// search gives alone, whatever searches run beside it (rows that share
// duplicates and neighbours, lists longer than 64 entries, widths below and
// above the stride), on 1, 3 and all threads.
TEST(FastPaths, InterleavedSearchesGiveTheOneAtATimeBits) {
  std::vector<std::unique_ptr<CallPool>> pools;
  for (const uint64_t threads : {1, 3, 0}) pools.push_back(make_call_pool(threads));
  for (const auto& [n, d, degree] : std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>{
           {50, 1, 11}, {300, 3, 11}, {500, 4, 90}, {250, 17, 30}}) {
    for (const Metric m : {METRIC_EUCLIDEAN, METRIC_COSINE}) {
      TieInput t(static_cast<uint32_t>(n * 7 + d + m), n, d, 0, degree);
      const Dataset ds = t.x.ds(m);
      for (const auto& [k, beam_l] : std::vector<std::pair<uint64_t, uint64_t>>{
               {3, 2}, {6, 8}, {uint64_t{n} + 1, 16}}) {
        const KnnResult plain = plain_graph_self_knn(ds, t.g, nullptr, k, beam_l);
        const KnnResult warm = plain_graph_self_knn(ds, t.g, &t.lists, k, beam_l);
        for (std::size_t pi = 0; pi < pools.size(); ++pi)
          run_in_pool(pools[pi].get(), [&] {
            for (const std::size_t flight : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                             std::size_t{5}, MAX_IN_FLIGHT}) {
              const std::string w = "n " + std::to_string(n) + " d " + std::to_string(d) +
                                    " metric " + std::to_string(m) + " k " + std::to_string(k) +
                                    " pool " + std::to_string(pi) + " in flight " +
                                    std::to_string(flight);
              expect_same_bits(graph_self_knn(ds, t.g, std::nullopt, k, beam_l, t.order, flight),
                               plain, "plain " + w);
              expect_same_bits(graph_self_knn(ds, t.g, t.lists, k, beam_l, t.order, flight), warm,
                               "warm " + w);
            }
          });
      }
    }
  }
  const Dataset ds = Rows{{0, 1, 3, 7}, 4, 1}.ds();
  EXPECT_THROW(graph_self_knn(ds, complete(4), std::nullopt, 2, 8, {}, 0), Fault);
  EXPECT_THROW(graph_self_knn(ds, complete(4), std::nullopt, 2, 8, {}, MAX_IN_FLIGHT + 1), Fault);
}

// With several searches in flight, a row whose list names no row faults as
// it does alone.
TEST(FastPaths, InterleavedSearchesFault) {
  const Rows x{{0, 1, 3, 7, 8, 9}, 6, 1};
  const Dataset ds = x.ds();
  const Graph g = graph_from_lists({{1}, {2}, {3, 40}, {4}, {5}, {0}}, 0);
  for (const std::size_t flight : {std::size_t{1}, std::size_t{4}})
    EXPECT_THROW(graph_self_knn(ds, g, std::nullopt, 2, 8, {}, flight), Fault);
}

TEST(FastPaths, RowOrderMustCoverTheRows) {
  Rows x{{0, 1, 3, 7}, 4, 1};
  const Dataset ds = x.ds();
  const std::vector<std::vector<Candidate>> kept(4);
  const std::vector<uint32_t> short_order{0, 1, 2}, bad_order{0, 1, 2, 9};
  EXPECT_THROW(graph_self_knn(ds, complete(4), std::nullopt, 2, 8, short_order), Fault);
  EXPECT_THROW(graph_self_knn(ds, complete(4), std::nullopt, 2, 8, bad_order), Fault);
  EXPECT_THROW(reservoir_self_knn(ds, complete(4), kept, 2, true, bad_order), Fault);
}

TEST(SearchOrder, BreadthFirstFromTheSeedsAndEveryRowOnce) {
  // Two components, 0-1-2 and 3-4, and an isolated row 5; row 4 lists an id
  // that names no row, which is passed over.
  const Graph g = graph_from_lists({{1}, {0, 2}, {1}, {4}, {3, 9}, {}}, 0);
  EXPECT_EQ(search_order(g, 6), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  const std::vector<uint32_t> seeds{4, 5, 2, 0, 1, 3};
  EXPECT_EQ(search_order(g, 6, seeds), (std::vector<uint32_t>{4, 3, 5, 2, 1, 0}));
  const std::vector<uint32_t> bad{0, 7};
  EXPECT_THROW(search_order(g, 6, bad), Fault);
  // A permutation on a random graph with repeats and self-loops.
  TieInput t(3, 500, 2, 0);
  std::vector<uint32_t> o = search_order(t.g, 500, t.order);
  std::sort(o.begin(), o.end());
  for (uint32_t i = 0; i < 500; ++i) ASSERT_EQ(o[i], i);
}

// ------------------------------------------- start rows without the selection

namespace {

// The selection's start rows as query_batch's plain form takes them, as
// (distance, id) pairs in the order the search's stable sort gives them.
std::vector<DistId> selected_seeds(const std::vector<float>& dist,
                                   const std::vector<uint32_t>& ids) {
  std::vector<DistId> pairs;
  for (std::size_t i = 0; i < dist.size(); ++i) pairs.push_back({dist[i], ids[i]});
  select_by_dist(std::span<DistId>(pairs), START_SEEDS);
  pairs.resize(START_SEEDS);
  sort_by_dist(std::span<DistId>(pairs));
  return pairs;
}

}  // namespace

TEST(UnambiguousStarts, TheSelectionsSeedsOrFallBack) {
  std::mt19937 gen(3);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::size_t m;
    int values;  // distances drawn from 0 .. values-1 (0: distinct reals)
    bool fast;   // whether the answer must be taken without the selection
    std::vector<std::pair<std::size_t, float>> set;  // positions given a fixed value
  };
  const std::vector<Case> cases{
      {"distinct", 1266, 0, true, {}},
      {"distinct, seventeen", 17, 0, true, {}},
      {"distinct, eighteen", 18, 0, true, {}},
      {"infinite far rows", 300, 0, true, {{5, inf}, {299, inf}}},
      {"the 16th and 17th tie", 40, 0, false, {{0, -3.0f}, {1, -3.0f}}},
      {"a tie inside the nearest", 40, 0, false, {{0, -5.0f}, {1, -5.0f}}},
      {"a NaN among the first", 40, 0, false, {{3, nan}}},
      {"a NaN far off", 1266, 0, false, {{1000, nan}}},
      {"integers", 300, 30, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<float> dist(c.m);
    std::uniform_real_distribution<float> u(0.0f, 100.0f);
    std::uniform_int_distribution<int> iv(0, std::max(c.values - 1, 0));
    for (float& v : dist) v = c.values ? static_cast<float>(iv(gen)) : u(gen);
    std::vector<uint32_t> ids(c.m);
    for (std::size_t i = 0; i < c.m; ++i) ids[i] = static_cast<uint32_t>(7 * i + 1);
    // "the 16th and 17th tie": 15 rows below -3, then two at -3.
    if (std::string(c.what) == "the 16th and 17th tie")
      for (std::size_t i = 2; i < 17; ++i) dist[i] = -10.0f - static_cast<float>(i);
    for (const auto& [at, v] : c.set) dist[at] = v;

    std::vector<uint32_t> starts{99};
    const bool fast = unambiguous_starts(dist, ids, starts);
    EXPECT_EQ(fast, c.fast) << c.what;
    if (!fast) {
      EXPECT_EQ(starts, std::vector<uint32_t>{99}) << c.what;  // untouched
      continue;
    }
    const std::vector<DistId> want = selected_seeds(dist, ids);
    ASSERT_EQ(starts.size(), START_SEEDS) << c.what;
    for (std::size_t i = 0; i < START_SEEDS; ++i) EXPECT_EQ(starts[i], want[i].id) << c.what;
  }
  // Sixteen or fewer distances are never chosen here: every one starts.
  std::vector<float> few(16, 1.0f);
  std::vector<uint32_t> few_ids(16), starts;
  EXPECT_FALSE(unambiguous_starts(few, few_ids, starts));
}

// query_batch with the fast start rows against the plain form, on clustered
// rows where most queries take the fast path, with duplicate rows and
// queries equal to rows; 37 queries (blocks of 16 do not divide them), both
// metrics, 1, 3 and all threads.
TEST_F(Clustered, QueryBatchSameBitsAsThePlainForm) {
  Rows y = x;
  for (std::size_t i = 0; i < 40; ++i)  // duplicates of other rows
    std::copy_n(y.v.begin() + static_cast<std::ptrdiff_t>((i * 37 + 5) * D), D,
                y.v.begin() + static_cast<std::ptrdiff_t>((i * 13 + 2) * D));
  std::vector<float> qs(queries.begin(), queries.begin() + 37 * D);
  for (std::size_t q = 0; q < 37; q += 4)  // queries equal to rows
    std::copy_n(y.v.begin() + static_cast<std::ptrdiff_t>(q * 11 * D), D,
                qs.begin() + static_cast<std::ptrdiff_t>(q * D));
  for (const Metric m : {METRIC_EUCLIDEAN, METRIC_COSINE}) {
    const Dataset dy = y.ds(m);
    for (const uint64_t beam_l : {uint64_t{8}, uint64_t{64}}) {
      const KnnResult want = plain_query_batch(dy, g, qs, 37, K, beam_l);
      for (const uint64_t threads : {1, 3, 0}) {
        const KnnResult got = run_in_pool(make_call_pool(threads).get(), [&] {
          return query_batch(dy, g, qs, 37, K, beam_l);
        });
        expect_same_bits(got, want,
                         "metric " + std::to_string(m) + " beam_l " + std::to_string(beam_l) +
                             " threads " + std::to_string(threads));
      }
    }
  }
}

// The sample scan screened by dot products: rows far from the origin whose
// distances to the queries are a few units, so that the dot products'
// rounding (tens of units at these norms) far exceeds the gaps between
// distances and the starts are decided by the margin, beside rows far
// enough away to be screened out; some sample rows are duplicated and
// some queries equal rows, so that both the screened choice and its
// fall-back to the full scan (on a tie at the cut) are taken. Prepared and
// unprepared calls, alone and in batches, on 1 and all threads, against the
// plain form.
TEST(FastPaths, ScreenedSampleScanGivesThePlainStarts) {
  constexpr std::size_t N = 3000, D = 8, NQ = 48;
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> small(-3.0f, 3.0f);
  Rows x{std::vector<float>(N * D), N, D};
  for (std::size_t i = 0; i < N; ++i) {
    const float far = i % 3 == 0 ? 200.0f : 0.0f;
    for (std::size_t t = 0; t < D; ++t)
      x.v[i * D + t] = 4096.0f + far * static_cast<float>(t % 2) + small(gen);
  }
  const uint64_t step = seed_step(N, 64);
  for (std::size_t j = 0; (j + 1) * step < N; j += 10)
    std::copy_n(x.v.begin() + static_cast<std::ptrdiff_t>(j * step * D), D,
                x.v.begin() + static_cast<std::ptrdiff_t>((j + 1) * step * D));
  std::vector<float> qs(NQ * D);
  for (std::size_t q = 0; q < NQ; ++q)
    for (std::size_t t = 0; t < D; ++t)
      qs[q * D + t] = q % 4 == 0 ? x.v[(q * 61 % N) * D + t] : 4096.0f + small(gen);
  std::vector<std::vector<uint32_t>> adj(N);
  for (uint32_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < 8; ++j) adj[i].push_back(static_cast<uint32_t>(gen() % N));
  const Graph g = graph_from_lists(std::move(adj), 0);
  for (const Metric m : {METRIC_EUCLIDEAN, METRIC_COSINE}) {
    const Dataset made = x.ds(m);
    const Dataset ds = adopt_dataset(std::vector<float>(x.v), N, D, m);
    const QueryPrep prep = prepare_queries(ds, 64);
    for (const uint64_t beam_l : {uint64_t{16}, uint64_t{64}}) {
      const KnnResult want = plain_query_batch(made, g, qs, NQ, 10, beam_l);
      const std::string what = "metric " + std::to_string(m) + " beam_l " + std::to_string(beam_l);
      for (const uint64_t threads : {1, 0})
        run_in_pool(make_call_pool(threads).get(), [&] {
          expect_same_bits(query_batch(made, g, qs, NQ, 10, beam_l), want, "unprepared " + what);
          expect_same_bits(query_batch(ds, g, qs, NQ, 10, beam_l, &prep), want, "prepared " + what);
          for (std::size_t q = 0; q < NQ; ++q) {
            const KnnResult one = query_batch(
                ds, g, std::span<const float>(qs).subspan(q * D, D), 1, 10, beam_l, &prep);
            ASSERT_EQ(one.indices, row_ids(want, q)) << "alone " << q << " " << what;
            ASSERT_EQ(0, std::memcmp(one.distances.data(), want.distances.data() + q * 10,
                                     10 * sizeof(float)))
                << "alone " << q << " " << what;
          }
        });
    }
  }
}

TEST(FastPaths, LoneQueryScreenNeedsItsMargin) {
  // Rows far from the origin and close together, as the sample of a base
  // that lies off centre: S = |q|^2 + |r|^2 is some 10^6 times the squared
  // distances, so the rounding in A = S - 2g dwarfs the gaps between rows.
  // With the margin E every exact distance lies strictly inside
  // (A - E, A + E) for every form of the lone query's dot products; without
  // it, the screen would drop the nearest row of some queries. Lengths
  // cover a tail of fewer than four steps and a partial last group; every
  // level's dot_groups for one query (the AVX2 form has its own path).
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const std::size_t d : {std::size_t{3}, std::size_t{97}, std::size_t{784}}) {
    const std::size_t m = 45, nq = 48;
    std::vector<float> rows(m * d), qs(nq * d);
    for (float& x : rows) x = 1000.0f + u(gen);
    for (float& x : qs) x = 1000.0f + u(gen);
    std::vector<const float*> ptrs(m);
    for (std::size_t j = 0; j < m; ++j) ptrs[j] = rows.data() + j * d;
    const std::vector<float> packed = group_rows(ptrs.data(), m, d);
    ASSERT_TRUE(screening_fits(d));
    const float factor = screening_factor(d);
    const std::vector<int> levels = test::run_levels();
    for (std::size_t f = 0; f < levels.size(); ++f) {
      uint64_t dropped_without_margin = 0;
      for (std::size_t q = 0; q < nq; ++q) {
        const float* qv = qs.data() + q * d;
        std::vector<float> dots(m);
        kernels_at(levels[f]).dot_groups(&qv, 1, packed.data(), m, d, dots.data(), m);
        const float qn = sq_norm(qv, d);
        std::size_t nearest = 0;
        std::vector<float> exact(m), a(m);
        float best_hi = std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < m; ++j) {
          exact[j] = l2_sq_scalar(qv, ptrs[j], d);
          if (exact[j] < exact[nearest]) nearest = j;
          const float sum = qn + sq_norm(ptrs[j], d);
          a[j] = sum - 2.0f * dots[j];
          const float e = factor * sum + SCREEN_FLOOR;
          ASSERT_LT(a[j] - e, exact[j]) << "d " << d << " form " << f << " q " << q << " j " << j;
          ASSERT_GT(a[j] + e, exact[j]) << "d " << d << " form " << f << " q " << q << " j " << j;
          best_hi = std::min(best_hi, a[j]);
        }
        // Margin 0: the nearest row is kept only if its estimate is the
        // smallest one.
        dropped_without_margin += a[nearest] > best_hi;
      }
      if (d >= 97) {
        EXPECT_GT(dropped_without_margin, 0u) << "d " << d << " form " << f;
      }
    }
  }
}
