// Throughput of external queries over an exact kNN graph.
//
// Usage: bench_query [n [d [queries [degree [beam_l]]]]]
//   defaults: 100000 rows of 128 floats, 10000 held-out queries, the exact
//   32 nearest neighbours of every row as its edges, beam_l 64, k 10.
//
// Rows and queries are Gaussian clusters (200 centres drawn from N(0, 1) per
// coordinate, rows at N(0, 0.6²) around a uniformly chosen centre). The exact
// graph and the ground truth come from a blocked dot-product scan
// (|x|² + |y|² - 2 x·y) over all pairs; each row's few dozen best are then
// re-measured with l2_sq and re-sorted, so rounding of the dot products does
// not decide the order. Prints queries per second of query_batch on all
// cores and on one core, recall@10, and the distance evaluations per query
// (counted in a separate pass with a watched copy of the search loop, so the
// timed library path carries no counter), and, on one thread, the time per
// query of the seed-sample scan and of the search, with nanoseconds per
// distance evaluation of each.
#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "core/batch_query.hpp"
#include "core/search/beam_search_impl.hpp"

using namespace orvex;

namespace {

constexpr std::size_t CLUSTERS = 200;
constexpr float CENTRE_SIGMA = 1.0f;
constexpr float NOISE_SIGMA = 0.6f;
constexpr std::size_t K = 10;
constexpr std::size_t RESCORE_SLACK = 8;  // extra candidates kept for the re-measure
constexpr std::size_t COL_BLOCK = 8;      // columns per packed block
constexpr std::size_t ROW_TILE = 128;     // rows that share one pass over a panel
constexpr std::size_t PANEL_BLOCKS = 64;  // column blocks per panel (512 columns)

void make_clustered(std::size_t rows, std::size_t d, std::vector<float>& centres, uint32_t seed,
                    std::vector<float>& out) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> g;
  if (centres.empty()) {
    centres.resize(CLUSTERS * d);
    for (auto& c : centres) c = CENTRE_SIGMA * g(gen);
  }
  std::uniform_int_distribution<std::size_t> pick(0, CLUSTERS - 1);
  out.resize(rows * d);
  for (std::size_t i = 0; i < rows; ++i) {
    const float* c = centres.data() + pick(gen) * d;
    for (std::size_t j = 0; j < d; ++j) out[i * d + j] = c[j] + NOISE_SIGMA * g(gen);
  }
}

// Base rows packed as blocks of 8 columns, dimension-major inside a block;
// padding columns are zero and carry an infinite norm.
struct Packed {
  std::vector<float> data;
  std::vector<float> norms;
  std::size_t blocks = 0;
};

Packed pack(const std::vector<float>& base, std::size_t n, std::size_t d) {
  Packed p;
  p.blocks = (n + COL_BLOCK - 1) / COL_BLOCK;
  p.data.assign(p.blocks * COL_BLOCK * d, 0.0f);
  p.norms.assign(p.blocks * COL_BLOCK, INFINITY);
  for (std::size_t j = 0; j < n; ++j) {
    float s = 0;
    for (std::size_t t = 0; t < d; ++t) {
      const float v = base[j * d + t];
      p.data[(j / COL_BLOCK) * COL_BLOCK * d + t * COL_BLOCK + j % COL_BLOCK] = v;
      s += v * v;
    }
    p.norms[j] = s;
  }
  return p;
}

// Dot products of 4 rows with one packed block of 8 columns.
inline void dot4x8(const float* const x[4], const float* y, std::size_t d, float out[4][8]) {
  __m128 a[4][2];
  for (auto& r : a) r[0] = r[1] = _mm_setzero_ps();
  for (std::size_t t = 0; t < d; ++t) {
    const __m128 y0 = _mm_load_ps(y + t * 8), y1 = _mm_load_ps(y + t * 8 + 4);
    for (int r = 0; r < 4; ++r) {
      const __m128 b = _mm_set1_ps(x[r][t]);
      a[r][0] = _mm_add_ps(a[r][0], _mm_mul_ps(b, y0));
      a[r][1] = _mm_add_ps(a[r][1], _mm_mul_ps(b, y1));
    }
  }
  for (int r = 0; r < 4; ++r) {
    _mm_storeu_ps(out[r], a[r][0]);
    _mm_storeu_ps(out[r] + 4, a[r][1]);
  }
}

// A sorted buffer of the `cap` smallest (distance, id) seen.
struct TopList {
  std::vector<DistId> v;
  std::size_t cap;
  float worst() const { return v.size() < cap ? INFINITY : v.back().dist; }
  void offer(float dist, uint32_t id) {
    if (v.size() == cap) v.pop_back();
    auto it = std::upper_bound(v.begin(), v.end(), dist,
                               [](float a, const DistId& b) { return a < b.dist; });
    v.insert(it, DistId{dist, id});
  }
};

// For each row of `rows` (m rows of d), the `want` nearest base rows by l2_sq,
// optionally skipping the row's own id (self-kNN).
std::vector<std::vector<uint32_t>> exact_knn(const std::vector<float>& rows, std::size_t m,
                                             const std::vector<float>& base, std::size_t d, const Packed& p, std::size_t want,
                                             bool skip_self) {
  std::vector<std::vector<uint32_t>> out(m);
  const std::size_t keep = want + RESCORE_SLACK + (skip_self ? 1 : 0);
  const std::size_t tiles = (m + ROW_TILE - 1) / ROW_TILE;
  parallel_for(tiles, [&](std::size_t lo, std::size_t hi) {
    std::vector<float> pad(4 * d, 0.0f);
    for (std::size_t tile = lo; tile < hi; ++tile) {
      const std::size_t r0 = tile * ROW_TILE, r1 = std::min(m, r0 + ROW_TILE);
      std::vector<TopList> top(r1 - r0, TopList{{}, keep});
      std::vector<float> rnorm(r1 - r0);
      for (std::size_t i = r0; i < r1; ++i) {
        float s = 0;
        for (std::size_t t = 0; t < d; ++t) s += rows[i * d + t] * rows[i * d + t];
        rnorm[i - r0] = s;
        top[i - r0].v.reserve(keep + 1);
      }
      for (std::size_t b0 = 0; b0 < p.blocks; b0 += PANEL_BLOCKS) {
        const std::size_t b1 = std::min(p.blocks, b0 + PANEL_BLOCKS);
        for (std::size_t i = r0; i < r1; i += 4) {
          const float* x[4];
          for (std::size_t r = 0; r < 4; ++r)
            x[r] = i + r < r1 ? rows.data() + (i + r) * d : pad.data();
          for (std::size_t b = b0; b < b1; ++b) {
            float dot[4][8];
            dot4x8(x, p.data.data() + b * COL_BLOCK * d, d, dot);
            for (std::size_t r = 0; r < 4 && i + r < r1; ++r) {
              TopList& tl = top[i + r - r0];
              float w = tl.worst();
              for (std::size_t c = 0; c < COL_BLOCK; ++c) {
                const float dist = rnorm[i + r - r0] + p.norms[b * COL_BLOCK + c] - 2.0f * dot[r][c];
                if (dist < w) {
                  tl.offer(dist, static_cast<uint32_t>(b * COL_BLOCK + c));
                  w = tl.worst();
                }
              }
            }
          }
        }
      }
      for (std::size_t i = r0; i < r1; ++i) {
        std::vector<Candidate> c;
        for (const DistId& e : top[i - r0].v) {
          if (skip_self && e.id == i) continue;
          const std::span<const float> a(rows.data() + i * d, d), b(base.data() + e.id * d, d);
          c.push_back({e.id, l2_sq(a, b)});
        }
        sort_by_dist_id(std::span<Candidate>(c));
        for (std::size_t j = 0; j < std::min(want, c.size()); ++j) out[i].push_back(c[j].id);
      }
    }
  });
  return out;
}

struct CountTally {
  uint64_t distances = 0;
  void distance() { ++distances; }
  void expanded(uint32_t) {}
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t d = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const std::size_t nq = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10000;
  const std::size_t degree = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 32;
  const uint64_t beam_l = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 64;

  std::vector<float> centres, base, queries;
  make_clustered(n, d, centres, 1, base);
  make_clustered(nq, d, centres, 2, queries);
  Dataset ds = make_dataset(base.data(), base.size(), n, d, METRIC_EUCLIDEAN);

  Stopwatch sw;
  const Packed p = pack(base, n, d);
  std::vector<std::vector<uint32_t>> adj = exact_knn(base, n, base, d, p, degree, true);
  const std::vector<std::vector<uint32_t>> truth = exact_knn(queries, nq, base, d, p, K, false);
  const double prep = sw.seconds();
  Graph g = graph_from_lists(std::move(adj), 0);
  std::printf("rows %zu x %zu, %zu queries, exact %zu-NN graph, beam_l %" PRIu64
              ", k %zu (exact graph and truth: %.1f s)\n",
              n, d, nq, degree, beam_l, K, prep);

  auto timed = [&](CallPool* pool, int reps) {
    double best = 1e300;
    KnnResult r;
    for (int i = 0; i < reps; ++i) {
      Stopwatch t;
      r = run_in_pool(pool, [&] { return query_batch(ds, g, queries, nq, K, beam_l); });
      best = std::min(best, t.seconds());
    }
    return std::make_pair(best, std::move(r));
  };
  auto all_pool = make_call_pool(0);
  auto one_pool = make_call_pool(1);
  auto [t_all, r_all] = timed(all_pool.get(), 5);
  auto [t_one, r_one] = timed(one_pool.get(), 2);

  std::size_t hits = 0;
  for (std::size_t q = 0; q < nq; ++q) {
    const std::set<uint32_t> t(truth[q].begin(), truth[q].end());
    for (std::size_t j = 0; j < K; ++j) hits += t.count(r_all.indices[q * r_all.stride + j]);
  }

  // Distance evaluations: the same per-query work as query_batch, with the
  // search loop watched; its answers must match the timed ones.
  const uint64_t stride = std::min<uint64_t>(K, n);
  const uint64_t width = std::max(beam_l, stride);
  const std::vector<uint32_t> sample = seed_sample(n, width);
  std::atomic<uint64_t> search_evals{0};
  std::atomic<bool> same{true};
  parallel_for(nq, [&](std::size_t lo, std::size_t hi) {
    SearchScratch s = make_search_scratch(n);
    CountTally tally;
    std::vector<DistId> pairs;
    for (std::size_t q = lo; q < hi; ++q) {
      const std::span<const float> qv(queries.data() + q * d, d);
      pairs.clear();
      for (const uint32_t id : sample) pairs.push_back({l2_sq(ds.row(id), qv), id});
      if (pairs.size() > START_SEEDS) select_by_dist(std::span<DistId>(pairs), START_SEEDS);
      std::vector<uint32_t> starts;
      for (std::size_t i = 0; i < std::min(pairs.size(), START_SEEDS); ++i)
        starts.push_back(pairs[i].id);
      const auto found = beam_search_with(ds, g, starts, qv, width, s, tally);
      for (std::size_t j = 0; j < std::min<std::size_t>(stride, found.size()); ++j)
        if (found[j].id != r_all.indices[q * stride + j]) same = false;
    }
    search_evals += tally.distances;
  });

  const double per_q_search = static_cast<double>(search_evals.load()) / static_cast<double>(nq);
  std::printf("all cores (%d threads): %.0f queries/s (%.3f s)\n", current_threads(),
              static_cast<double>(nq) / t_all, t_all);
  std::printf("one core:              %.0f queries/s (%.3f s)\n", static_cast<double>(nq) / t_one,
              t_one);
  std::printf("recall@%zu: %.4f\n", K, static_cast<double>(hits) / static_cast<double>(nq * K));
  std::printf("distance evaluations per query: %.1f (seed sample %zu + search %.1f)%s\n",
              static_cast<double>(sample.size()) + per_q_search, sample.size(), per_q_search,
              same ? "" : "  [watched answers differ!]");
  if (r_one.indices != r_all.indices) std::printf("one-core answers differ!\n");

  // Where one query's time goes, on one thread: the scan of the packed seed
  // sample (as query_batch lays it out) and the search from its nearest rows.
  {
    std::vector<float> packed(sample.size() * d);
    std::vector<const float*> rows(sample.size());
    for (std::size_t i = 0; i < sample.size(); ++i) {
      std::copy_n(base.data() + static_cast<std::size_t>(sample[i]) * d, d, packed.data() + i * d);
      rows[i] = packed.data() + i * d;
    }
    SearchScratch s = make_search_scratch(n);
    std::vector<float> dists(sample.size());
    std::vector<DistId> pairs;
    std::vector<uint32_t> starts;
    double t_seed = 0, t_search = 0;
    for (std::size_t q = 0; q < nq; ++q) {
      const std::span<const float> qv(queries.data() + q * d, d);
      Stopwatch t;
      kernels.l2_sq_rows(qv.data(), rows.data(), rows.size(), d, dists.data());
      pairs.clear();
      for (std::size_t i = 0; i < sample.size(); ++i) pairs.push_back({dists[i], sample[i]});
      if (pairs.size() > START_SEEDS) select_by_dist(std::span<DistId>(pairs), START_SEEDS);
      starts.clear();
      for (std::size_t i = 0; i < std::min(pairs.size(), START_SEEDS); ++i)
        starts.push_back(pairs[i].id);
      t_seed += t.seconds();
      t.restart();
      beam_search_in_scratch(ds, g, starts, qv, width, s);
      t_search += t.seconds();
    }
    const double evals = static_cast<double>(nq);
    std::printf("one thread, per query: seed scan %.1f us (%.1f ns per distance), search %.1f us "
                "(%.1f ns per distance)\n",
                t_seed * 1e6 / evals, t_seed * 1e9 / (evals * static_cast<double>(sample.size())),
                t_search * 1e6 / evals, t_search * 1e9 / static_cast<double>(search_evals.load()));
  }
  return 0;
}
