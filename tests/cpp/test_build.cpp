#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/batch_query.hpp"
#include "core/bruteforce.hpp"
#include "core/build.hpp"
#include "core/dataset.hpp"
#include "core/metric.hpp"
#include "core/support.hpp"
#include "tests/cpp/fixtures.hpp"

using namespace orvex;
using orvex::test::clustered;

namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();

Dataset rows_of(const std::vector<float>& v, uint64_t n, uint64_t d,
                Metric metric = METRIC_EUCLIDEAN) {
  return make_dataset(v.data(), v.size(), n, d, metric);
}

std::string fault_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fault& e) {
    return e.text();
  }
  return "";
}

// Sets or clears ORVEX_PROFILE for one scope.
struct ProfileEnv {
  explicit ProfileEnv(const char* value) {
    if (value) setenv("ORVEX_PROFILE", value, 1);
    else unsetenv("ORVEX_PROFILE");
  }
  ~ProfileEnv() { unsetenv("ORVEX_PROFILE"); }
};

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

void expect_same(const BuildResult& a, const BuildResult& b) {
  EXPECT_EQ(a.graph.offsets, b.graph.offsets);
  EXPECT_EQ(a.graph.neighbor_ids, b.graph.neighbor_ids);
  EXPECT_EQ(a.graph.entry, b.graph.entry);
  ASSERT_EQ(a.candidates.size(), b.candidates.size());
  for (std::size_t i = 0; i < a.candidates.size(); ++i) {
    ASSERT_EQ(a.candidates[i].size(), b.candidates[i].size());
    for (std::size_t t = 0; t < a.candidates[i].size(); ++t) {
      EXPECT_EQ(a.candidates[i][t].id, b.candidates[i][t].id);
      EXPECT_EQ(a.candidates[i][t].dist, b.candidates[i][t].dist);
    }
  }
}

}  // namespace

// ------------------------------------------------------------ timing lines

TEST(TimingLines, Formats) {
  EXPECT_EQ(phase_text("sketch", 0.0123), "[orvex] sketch           0.012s");
  EXPECT_EQ(phase_text("leaf+hashprune", 1.5), "[orvex] leaf+hashprune   1.500s");
  EXPECT_EQ(phase_text("robustprune", 1234.5678), "[orvex] robustprune    1234.568s");
  EXPECT_EQ(phase_text("symmetrize", -1.0), "[orvex] symmetrize       0.000s");
  EXPECT_EQ(run_text(1, 3, 512, 2.0), "[orvex] run 1/3 leaves=512 repl=2.00x");
  EXPECT_EQ(run_text(2, 2, 7, 1.0 / 3.0), "[orvex] run 2/2 leaves=7 repl=0.33x");
}

TEST(TimingLines, ProfileEnvironment) {
  {
    ProfileEnv env(nullptr);
    EXPECT_FALSE(profile_enabled());
  }
  {
    ProfileEnv env("");
    EXPECT_TRUE(profile_enabled());
  }
  {
    ProfileEnv env("0");
    EXPECT_TRUE(profile_enabled());
  }
  {
    ProfileEnv env("\xff\xfe");
    EXPECT_FALSE(profile_enabled());
  }
}

TEST(TimingLines, OneLinePerPhaseAndRun) {
  const std::vector<float> v = clustered(300, 4, 3, 1);
  const Dataset ds = rows_of(v, 300, 4);
  BuildParams p;
  p.c_max = 64;
  p.runs = 3;
  {
    ProfileEnv env("");
    testing::internal::CaptureStderr();
    build_index(ds, p, 0);
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].rfind("[orvex] sketch         ", 0), 0u);
    for (int run = 1; run <= 3; ++run)
      EXPECT_EQ(lines[run].rfind(format("[orvex] run %d/3 leaves=", run), 0), 0u) << lines[run];
    EXPECT_EQ(lines[4].rfind("[orvex] leaf+hashprune ", 0), 0u);
    EXPECT_EQ(lines[5].rfind("[orvex] robustprune    ", 0), 0u);
    EXPECT_EQ(lines[6].rfind("[orvex] symmetrize     ", 0), 0u);
    for (const std::string& l : lines) EXPECT_EQ(l.back() == 's' || l.back() == 'x', true) << l;
  }
  {
    ProfileEnv env(nullptr);
    testing::internal::CaptureStderr();
    build_index(ds, p, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// ------------------------------------------------------------------ medoid

TEST(Medoid, FirstNearestToTheMean) {
  const struct {
    std::vector<float> rows;
    uint64_t n;
    uint32_t want;
  } cases[] = {
      {{0, 0, 2, 0, 1, 0}, 3, 2},        // the mean (1, 0) is row 2
      {{0, 0, 2, 0}, 2, 0},              // equal distances: the first
      {{5, 5}, 1, 0},                    // one row
      {{kNan, 0, 1, 1, 3, 3}, 3, 0},     // all NaN distances: row 0
      {{10, 0, 0, 0, 1, 0, 2, 0}, 4, 3},  // the mean (3.25, 0) is nearest row 3
  };
  for (const auto& c : cases) EXPECT_EQ(medoid(rows_of(c.rows, c.n, 2)), c.want) << c.n;
  const std::vector<float> overflow = {3e38f, 3e38f, 3e38f, 3e38f, 0, 0};
  EXPECT_EQ(medoid(rows_of(overflow, 3, 2)), 0u);  // the sum overflows: no finite distance
}

// The medoid's blocked parallel scan against one scan in row order, over
// many blocks: integer rows whose nearest rows tie across blocks (the
// earliest wins), and a NaN row (no distance wins: row 0).
TEST(Medoid, MatchesOneScanOnTies) {
  auto literal = [](const Dataset& ds) {
    std::vector<float> c(ds.d, 0.0f);
    for (uint64_t i = 0; i < ds.n; ++i)
      for (uint64_t j = 0; j < ds.d; ++j) c[j] = c[j] + ds.row(i)[j];
    const float inv = 1.0f / static_cast<float>(ds.n);
    for (float& x : c) x = x * inv;
    float best = std::numeric_limits<float>::infinity();
    uint32_t entry = 0;
    for (uint64_t i = 0; i < ds.n; ++i) {
      const float dist = l2_sq(ds.row(i), std::span<const float>(c));
      if (dist < best) {
        best = dist;
        entry = static_cast<uint32_t>(i);
      }
    }
    return entry;
  };
  const uint64_t n = 5000, d = 3;
  for (const int variant : {0, 1, 2}) {
    std::mt19937 gen(variant);
    std::vector<float> v(n * d);
    // Integer rows from three values: thousands of rows at each distance.
    for (float& x : v) x = static_cast<float>(gen() % 3);
    if (variant == 1)  // the tied nearest rows: every 997th, from row 996 on
      for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = 0; j < d; ++j) v[i * d + j] = i % 997 == 996 ? 1.0f : (i % 2) * 2.0f;
    if (variant == 2)  // NaN rows spoil the mean: every distance NaN, row 0
      v[1234 * d] = std::numeric_limits<float>::quiet_NaN();
    const Dataset ds = rows_of(v, n, d);
    const uint32_t want = literal(ds);
    for (uint64_t threads : {1u, 3u})
      EXPECT_EQ(run_in_pool(make_call_pool(threads).get(), [&] { return medoid(ds); }), want)
          << variant << " " << threads;
  }
}

// --------------------------------------------------------------- symmetrize

TEST(Symmetrize, UnionOfBothDirections) {
  // 5 rows, r = 3. Edges: 0->1, 1->0 (both ways), 0->2, 3->0; row 4 is alone.
  const std::vector<float> v = {0, 1, 2, 3, 4};
  const Dataset ds = rows_of(v, 5, 1);
  const uint32_t E = 0xFFFFFFFF;
  const std::vector<uint32_t> adj = {1, 2, E, 0, E, E, E, E, E, 0, E, E, E, E, E};
  const std::vector<uint32_t> deg = {2, 1, 0, 1, 0};
  const Graph g = symmetrize(ds, adj, deg, 3, 4);
  EXPECT_EQ(g.offsets, (std::vector<uint64_t>{0, 3, 4, 5, 6, 6}));
  EXPECT_EQ(g.neighbor_ids, (std::vector<uint32_t>{1, 2, 3, 0, 0, 0}));
  EXPECT_EQ(g.entry, 4u);
  // The same out-rows as compressed rows give the same graph; a row longer
  // than r faults.
  auto rows = [] {
    IdRows out;
    out.ids.reset(static_cast<uint32_t*>(std::malloc(4 * sizeof(uint32_t))));
    const uint32_t ids[] = {1, 2, 0, 0};
    std::copy(ids, ids + 4, out.ids.get());
    out.offsets = {0, 2, 3, 3, 4, 4};
    return out;
  };
  const Graph c = symmetrize_rows_of(ds, rows(), 3, 4);
  EXPECT_EQ(c.offsets, g.offsets);
  EXPECT_EQ(c.neighbor_ids, g.neighbor_ids);
  EXPECT_EQ(c.entry, 4u);
  EXPECT_THROW(symmetrize_rows_of(ds, rows(), 1, 4), Fault);
}

TEST(Symmetrize, OverflowingRowsKeepTheNearest) {
  // Row 0 at 0 is listed by rows 1..4 (at 4, 1, 3, 2): r = 3 keeps 1, 3, 4
  // (distances 4, 9, 16 are out; 1, 4, 9 in), in the selection's order. A row
  // with exactly r ids keeps them all, in id order.
  const std::vector<float> v = {0, 4, 1, 3, 2};
  const Dataset ds = rows_of(v, 5, 1);
  const uint32_t E = 0xFFFFFFFF;
  std::vector<uint32_t> adj = {E, E, E, 0, E, E, 0, E, E, 0, E, E, 0, E, E};
  std::vector<uint32_t> deg = {0, 1, 1, 1, 1};
  Graph g = symmetrize(ds, adj, deg, 3, 0);
  ASSERT_EQ(g.offsets[1], 3u);
  std::vector<uint32_t> row0(g.neighbor_ids.begin(), g.neighbor_ids.begin() + 3);
  std::sort(row0.begin(), row0.end());
  EXPECT_EQ(row0, (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(g.offsets, (std::vector<uint64_t>{0, 3, 4, 5, 6, 7}));

  const std::vector<uint32_t> adj4 = {E, E, E, E, 0, E, E, E, 0, E, E, E, 0, E, E, E, 0, E, E, E};
  g = symmetrize(ds, adj4, deg, 4, 0);
  EXPECT_EQ(std::vector<uint32_t>(g.neighbor_ids.begin(), g.neighbor_ids.begin() + 4),
            (std::vector<uint32_t>{1, 2, 3, 4}));

  // A NaN row in an overflowing row's distances faults; the same row under
  // the bound computes none.
  const std::vector<float> w = {0, 4, kNan, 3, 2};
  EXPECT_THROW(symmetrize(rows_of(w, 5, 1), adj, deg, 3, 0), Fault);
  EXPECT_NO_THROW(symmetrize(rows_of(w, 5, 1), adj4, deg, 4, 0));

  // Ids outside the rows and rows longer than r fault.
  adj[3] = 9;
  EXPECT_THROW(symmetrize(ds, adj, deg, 3, 0), Fault);
  adj[3] = 0;
  deg[1] = 4;
  EXPECT_THROW(symmetrize(ds, adj, deg, 3, 0), Fault);
}

TEST(Symmetrize, VisitOrderChangesNothing) {
  // 70,000 rows span two of the second pass's id steps, each walked in its
  // own share of the visit order.
  for (const uint64_t n : {uint64_t{300}, uint64_t{70000}}) {
    SCOPED_TRACE(n);
    const uint64_t d = 4, r = 5;
    const std::vector<float> v = clustered(n, d, 5, 17);
    const Dataset ds = rows_of(v, n, d);
    std::mt19937 gen(5);
    std::vector<uint32_t> adj(n * r, 0xFFFFFFFF), deg(n);
    for (uint64_t u = 0; u < n; ++u) {
      deg[u] = static_cast<uint32_t>(gen() % (r + 1));
      std::set<uint32_t> picked;
      while (picked.size() < deg[u]) {
        const uint32_t x = static_cast<uint32_t>(gen() % n);
        if (x != u) picked.insert(x);
      }
      std::copy(picked.begin(), picked.end(), adj.begin() + u * r);
    }
    std::vector<uint32_t> visit(n);
    std::iota(visit.begin(), visit.end(), 0u);
    std::shuffle(visit.begin(), visit.end(), gen);
    const Graph a = symmetrize(ds, adj, deg, r, 7);
    const Graph b = symmetrize(ds, adj, deg, r, 7, visit);
    EXPECT_EQ(a.offsets, b.offsets);
    EXPECT_EQ(a.neighbor_ids, b.neighbor_ids);
    // A repeated row (another missing) would let two workers write one row.
    std::vector<uint32_t> repeated = visit;
    repeated[1] = repeated[0];
    EXPECT_THROW(symmetrize(ds, adj, deg, r, 7, repeated), Fault);
    visit.pop_back();
    EXPECT_THROW(symmetrize(ds, adj, deg, r, 7, visit), Fault);
  }

  const Leaves leaves = {{3, 1}, {2, 3, 0}, {}};
  EXPECT_EQ(leaf_visit_order(leaves, 5), (std::vector<uint32_t>{3, 1, 2, 0, 4}));
}

// ----------------------------------------------------------------- build

TEST(BuildIndex, EmptyInputNeverFaults) {
  std::vector<float> none;
  const Dataset ds = rows_of(none, 0, 3);
  BuildParams p;
  p.m = 17;
  p.r = 0;
  p.c_max = 0;
  ProfileEnv env("");
  testing::internal::CaptureStderr();
  const BuildResult res = build_index(ds, p, 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(res.graph.offsets, (std::vector<uint64_t>{0}));
  EXPECT_TRUE(res.graph.neighbor_ids.empty());
  EXPECT_EQ(res.graph.entry, 0u);
  EXPECT_TRUE(res.candidates.empty());
}

TEST(BuildIndex, FaultOrder) {
  const std::vector<float> v = clustered(50, 3, 2, 4);
  const Dataset ds = rows_of(v, 50, 3);
  BuildParams p;
  p.m = 17;
  p.c_max = 0;
  p.r = 0;
  EXPECT_EQ(fault_text([&] { build_index(ds, p, 0); }), "m must be <= 16 (code packs into u16)");
  p.m = 16;
  EXPECT_EQ(fault_text([&] { build_index(ds, p, 0); }), "attempt to divide by zero (c_max is 0)");
  p.c_max = 16;
  p.runs = 2;
  // r = 0 faults only after every run: with profile on, its line comes after
  // both run lines and the leaf+hashprune line.
  ProfileEnv env("");
  testing::internal::CaptureStderr();
  EXPECT_EQ(fault_text([&] { build_index(ds, p, 0); }), "chunk size must be non-zero");
  const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1].rfind("[orvex] run 1/2", 0), 0u);
  EXPECT_EQ(lines[2].rfind("[orvex] run 2/2", 0), 0u);
  EXPECT_EQ(lines[3].rfind("[orvex] leaf+hashprune", 0), 0u);
}

TEST(BuildIndex, SmallCases) {
  {  // one row
    const std::vector<float> v = {1, 2};
    ProfileEnv env("");
    testing::internal::CaptureStderr();
    const BuildResult res = build_index(rows_of(v, 1, 2), BuildParams{}, 4);
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    EXPECT_EQ(res.graph.offsets, (std::vector<uint64_t>{0, 0}));
    EXPECT_EQ(res.graph.entry, 0u);
    ASSERT_EQ(res.candidates.size(), 1u);
    EXPECT_TRUE(res.candidates[0].empty());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "[orvex] run 1/1 leaves=1 repl=1.00x");
  }
  const std::vector<float> v = clustered(400, 5, 4, 9);
  const Dataset ds = rows_of(v, 400, 5);
  BuildParams p;
  p.c_max = 100;
  {  // runs 0 counts as 1
    BuildParams p0 = p;
    p0.runs = 0;
    expect_same(build_index(ds, p0, 2), build_index(ds, p, 2));
  }
  {  // l_max = 0: no edges, entry is the medoid, empty kept lists
    BuildParams pz = p;
    pz.l_max = 0;
    const BuildResult res = build_index(ds, pz, 3);
    EXPECT_TRUE(res.graph.neighbor_ids.empty());
    EXPECT_EQ(res.graph.offsets.size(), 401u);
    EXPECT_EQ(res.graph.entry, medoid(ds));
    for (const auto& c : res.candidates) EXPECT_TRUE(c.empty());
  }
  {  // keep
    const BuildResult none = build_index(ds, p, 0);
    ASSERT_EQ(none.candidates.size(), 400u);
    for (const auto& c : none.candidates) EXPECT_TRUE(c.empty());
    const BuildResult three = build_index(ds, p, 3);
    const BuildResult all = build_index(ds, p, 1000);
    expect_same(BuildResult{three.graph, {}}, BuildResult{none.graph, {}});
    for (std::size_t i = 0; i < 400; ++i) {
      const auto& c = three.candidates[i];
      EXPECT_EQ(c.size(), std::min<std::size_t>(3, all.candidates[i].size()));
      EXPECT_LE(all.candidates[i].size(), p.l_max);
      for (std::size_t t = 0; t < c.size(); ++t) {
        EXPECT_EQ(c[t].id, all.candidates[i][t].id);
        EXPECT_NE(c[t].id, i);
      }
      for (std::size_t t = 1; t < all.candidates[i].size(); ++t) {
        const Candidate& a = all.candidates[i][t - 1];
        const Candidate& b = all.candidates[i][t];
        EXPECT_TRUE(a.dist < b.dist || (a.dist == b.dist && a.id < b.id));
      }
    }
  }
  {  // m = 0: one code, so at most one candidate per row
    BuildParams pm = p;
    pm.m = 0;
    const BuildResult res = build_index(ds, pm, 100);
    for (const auto& c : res.candidates) EXPECT_LE(c.size(), 1u);
  }
}

// --------------------------------------------------------------- end to end

namespace {

double recall_at(const KnnResult& got, const KnnResult& truth, std::size_t k) {
  std::size_t hit = 0, rows = truth.indices.size() / truth.stride;
  for (std::size_t q = 0; q < rows; ++q) {
    std::set<uint32_t> t(truth.indices.begin() + q * truth.stride + 1,
                         truth.indices.begin() + q * truth.stride + 1 + k);
    for (std::size_t j = 1; j <= k; ++j) hit += t.count(got.indices[q * got.stride + j]);
  }
  return static_cast<double>(hit) / static_cast<double>(rows * k);
}

}  // namespace

TEST(BuildIndex, RecallAndSameGraphOnEveryThreadCount) {
  const uint64_t n = 4000, d = 16;
  const std::vector<float> v = clustered(n, d, 40, 21);
  for (Metric metric : {METRIC_EUCLIDEAN, METRIC_COSINE}) {
    const Dataset ds = rows_of(v, n, d, metric);
    BuildParams p;
    p.c_max = 512;  // several leaves
    const BuildResult ref = run_in_pool(make_call_pool(0).get(), [&] { return build_index(ds, p, 8); });
    for (uint64_t threads : {1u, 2u}) {
      const BuildResult other =
          run_in_pool(make_call_pool(threads).get(), [&] { return build_index(ds, p, 8); });
      expect_same(ref, other);
    }
    for (uint64_t u = 0; u < n; ++u) {
      const auto nb = neighbors(ref.graph, u);
      EXPECT_LE(nb.size(), p.r);
      for (uint32_t x : nb) EXPECT_NE(x, u);
    }
    const KnnResult truth = brute_force_self_knn(ds, 10);
    const KnnResult got = graph_self_knn(ds, ref.graph, std::nullopt, 10, 64);
    EXPECT_GE(recall_at(got, truth, 10), 0.95) << "metric " << int(metric);
  }
}

// ------------------------------------------------- tie-heavy faster paths

namespace {

// The symmetrisation step by step: the union of both directions filled in
// scan order, each row without itself, sorted and deduplicated, and cut by
// select_by_dist over the pairs in ascending id order.
Graph literal_symmetrize(const Dataset& ds, const std::vector<uint32_t>& adj,
                         const std::vector<uint32_t>& deg, uint64_t r, uint32_t entry) {
  const uint64_t n = deg.size();
  std::vector<std::vector<uint32_t>> unions(n);
  for (uint64_t u = 0; u < n; ++u)
    for (uint32_t t = 0; t < deg[u]; ++t) {
      const uint32_t v = adj[u * r + t];
      unions[u].push_back(v);
      unions[v].push_back(static_cast<uint32_t>(u));
    }
  std::vector<std::vector<uint32_t>> rows(n);
  for (uint64_t u = 0; u < n; ++u) {
    std::vector<uint32_t> list;
    for (uint32_t v : unions[u])
      if (v != u) list.push_back(v);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if (list.size() > r) {
      std::vector<DistId> pairs;
      for (uint32_t v : list) pairs.push_back(DistId{l2_sq(ds.row(u), ds.row(v)), v});
      select_by_dist(std::span<DistId>(pairs), r);
      list.clear();
      for (uint64_t t = 0; t < r; ++t) list.push_back(pairs[t].id);
    }
    rows[u] = std::move(list);
  }
  return graph_from_lists(std::move(rows), entry);
}

}  // namespace

// On rows whose distances tie at the cut (integer coordinates, duplicates),
// the symmetrisation equals its literal form, row order included.
TEST(Symmetrize, MatchesTheLiteralFormOnTies) {
  // 150,000 rows take the second pass through several steps, whose pages
  // are given back as it goes.
  // Messy out-rows come in any order, with repeated ids and the row's own id.
  const struct {
    uint64_t n, r;
    bool messy;
  } cases[] = {{400, 1, false}, {400, 3, false}, {400, 6, false}, {150000, 6, false},
               {400, 1, true},  {400, 6, true},  {70000, 5, true}};
  for (const auto& [n, r, messy] : cases) {
    SCOPED_TRACE(testing::Message() << n << " " << r << " " << messy);
    const uint64_t d = 2;
    std::mt19937 gen(static_cast<uint32_t>(r));
    std::vector<float> v(n * d);
    for (float& x : v) x = static_cast<float>(gen() % 3);
    const Dataset ds = rows_of(v, n, d);
    std::vector<uint32_t> adj(n * r, 0xFFFFFFFF), deg(n);
    for (uint64_t u = 0; u < n; ++u) {
      deg[u] = static_cast<uint32_t>(gen() % (r + 1));
      // Hubs: low ids are picked often, so their rows overflow.
      auto pick = [&] { return static_cast<uint32_t>(gen() % 2 ? gen() % 20 : gen() % n); };
      if (messy) {
        for (uint32_t t = 0; t < deg[u]; ++t) {
          const uint32_t roll = gen() % 8;
          adj[u * r + t] = roll == 0 ? static_cast<uint32_t>(u)
                           : roll == 1 && t > 0 ? adj[u * r + t - 1]
                                                : pick();
        }
        continue;
      }
      std::set<uint32_t> picked;
      while (picked.size() < deg[u]) {
        const uint32_t x = pick();
        if (x != u) picked.insert(x);
      }
      std::copy(picked.begin(), picked.end(), adj.begin() + u * r);
    }
    const Graph want = literal_symmetrize(ds, adj, deg, r, 3);
    // Three threads cut the rows unevenly; eight is the most count ranges.
    for (uint64_t threads : {1u, 3u, 8u}) {
      const Graph got =
          run_in_pool(make_call_pool(threads).get(), [&] { return symmetrize(ds, adj, deg, r, 3); });
      EXPECT_EQ(got.offsets, want.offsets) << r;
      EXPECT_EQ(got.neighbor_ids, want.neighbor_ids) << r;
      EXPECT_EQ(got.entry, want.entry);
      // The same rows, compressed, consumed by symmetrize_rows_of.
      IdRows rows;
      rows.offsets.assign(n + 1, 0);
      for (uint64_t u = 0; u < n; ++u) rows.offsets[u + 1] = rows.offsets[u] + deg[u];
      rows.ids.reset(static_cast<uint32_t*>(std::malloc(rows.offsets[n] * sizeof(uint32_t) + 4)));
      for (uint64_t u = 0; u < n; ++u)
        std::copy(adj.begin() + u * r, adj.begin() + u * r + deg[u],
                  rows.ids.get() + rows.offsets[u]);
      const Graph csr = run_in_pool(make_call_pool(threads).get(), [&] {
        return symmetrize_rows_of(ds, std::move(rows), r, 3);
      });
      EXPECT_EQ(csr.offsets, want.offsets) << r;
      EXPECT_EQ(csr.neighbor_ids, want.neighbor_ids) << r;
    }
  }
}

// Builds over duplicates and integer-valued rows (ties everywhere: leaf
// cuts, reservoir keys, pruning, symmetrisation) are the same on every
// thread count, with two runs.
TEST(BuildIndex, TieHeavyInputsSameOnEveryThreadCount) {
  const uint64_t n = 3000, d = 6;
  std::mt19937 gen(9);
  std::vector<float> v(n * d);
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t j = 0; j < d; ++j)
      v[i * d + j] = i % 5 == 0 ? v[(i / 5) * d + j] : static_cast<float>(gen() % 4);
  const Dataset ds = rows_of(v, n, d);
  BuildParams p;
  p.c_max = 300;
  p.runs = 2;
  p.l_max = 24;
  p.r = 12;
  const BuildResult ref = run_in_pool(make_call_pool(1).get(), [&] { return build_index(ds, p, 10); });
  for (uint64_t threads : {2u, 3u, 8u}) {
    const BuildResult other =
        run_in_pool(make_call_pool(threads).get(), [&] { return build_index(ds, p, 10); });
    expect_same(ref, other);
  }
}
