// Where an external query's time goes: the scan of the seed sample, the
// choice of its nearest rows, and the beam search from them.
//
// Usage: bench_seed_scan [n [d [queries [beam_l]]]]
//   defaults: 100000 rows of 128 floats, 10000 held-out queries, beam_l 64,
//   k 10, the graph of build_index with default parameters.
//
// Rows and queries are Gaussian clusters (1,000 centres with standard
// deviation 3 per coordinate, unit noise). Run it pinned to one core: every
// figure is per query on one thread. Two forms of the per-query work run in
// turn over all queries, each timed part by part with the search after it
// (so the sample rows compete with the search for the cache as they do in
// query_batch):
//   plain: one query at a time against the packed sample (l2_sq_rows), then
//          the selection of the 16 nearest (select_by_dist);
//   block: 16 queries at a time against the grouped sample (l2_sq_groups),
//          then unambiguous_starts, falling back to the selection.
// The two must choose the same start rows (checked). Also prints
// query_batch's own queries per second on one thread.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/batch_query.hpp"
#include "core/build.hpp"
#include "core/search/beam_search.hpp"

using namespace orvex;

namespace {

constexpr std::size_t K = 10;
constexpr std::size_t BLOCK = 16;

std::vector<float> clustered(std::size_t n, std::size_t d, const std::vector<float>& centres,
                             uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> g;
  const std::size_t clusters = centres.size() / d;
  std::uniform_int_distribution<std::size_t> pick(0, clusters - 1);
  std::vector<float> v(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    const float* c = centres.data() + pick(gen) * d;
    for (std::size_t j = 0; j < d; ++j) v[i * d + j] = c[j] + g(gen);
  }
  return v;
}

std::vector<uint32_t> sorted_by_distance(std::vector<uint32_t> ids, const float* qv,
                                         const Dataset& ds) {
  std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
    const float da = l2_sq(ds.row(a), {qv, ds.d}), db = l2_sq(ds.row(b), {qv, ds.d});
    return da != db ? da < db : a < b;
  });
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t d = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const std::size_t nq = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10000;
  const uint64_t beam_l = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 64;

  std::mt19937 gen(7);
  std::normal_distribution<float> g;
  std::vector<float> centres(1000 * d);
  for (auto& c : centres) c = 3.0f * g(gen);
  const std::vector<float> base = clustered(n, d, centres, 1);
  const std::vector<float> queries = clustered(nq, d, centres, 2);
  const Dataset ds = make_dataset(base.data(), base.size(), n, d, METRIC_EUCLIDEAN);
  Stopwatch sw;
  const Graph graph = build_index(ds, BuildParams{}, 0).graph;
  std::printf("rows %zu x %zu, %zu queries, beam_l %" PRIu64 ", k %zu; build %.1f s on %d "
              "thread(s)\n",
              n, d, nq, beam_l, K, sw.seconds(), current_threads());

  const uint64_t width = std::max<uint64_t>(beam_l, std::min<uint64_t>(K, n));
  const std::vector<uint32_t> sample = seed_sample(n, width);
  const std::size_t m = sample.size();
  std::vector<float> packed(m * d);
  std::vector<const float*> rows(m);
  for (std::size_t i = 0; i < m; ++i) {
    std::copy_n(base.data() + static_cast<std::size_t>(sample[i]) * d, d, packed.data() + i * d);
    rows[i] = packed.data() + i * d;
  }
  const std::vector<float> grouped = group_rows(rows.data(), m, d);
  SearchScratch scratch = make_search_scratch(n);
  std::vector<float> dists(BLOCK * m);
  std::vector<DistId> pairs;
  pairs.reserve(m);
  std::vector<uint32_t> starts;
  std::vector<std::vector<uint32_t>> plain_starts(nq);

  auto select = [&](const float* dist) {
    pairs.clear();
    for (std::size_t i = 0; i < m; ++i) pairs.push_back({dist[i], sample[i]});
    if (pairs.size() > START_SEEDS) select_by_dist(std::span<DistId>(pairs), START_SEEDS);
    starts.clear();
    for (std::size_t i = 0; i < std::min(m, START_SEEDS); ++i) starts.push_back(pairs[i].id);
  };

  struct Times {
    double scan = 0, select = 0, search = 0;
    double total() const { return scan + select + search; }
  };
  auto plain = [&] {
    Times t;
    for (std::size_t q = 0; q < nq; ++q) {
      const float* qv = queries.data() + q * d;
      Stopwatch s;
      kernels.l2_sq_rows(qv, rows.data(), m, d, dists.data());
      t.scan += s.seconds();
      s.restart();
      select(dists.data());
      t.select += s.seconds();
      plain_starts[q] = starts;
      s.restart();
      beam_search_in_scratch(ds, graph, starts, {qv, d}, width, scratch);
      t.search += s.seconds();
    }
    return t;
  };
  std::size_t fallbacks = 0, differ = 0;
  auto block = [&] {
    Times t;
    fallbacks = differ = 0;
    const float* qs[BLOCK];
    for (std::size_t b0 = 0; b0 < nq; b0 += BLOCK) {
      const std::size_t b1 = std::min(nq, b0 + BLOCK);
      for (std::size_t q = b0; q < b1; ++q) qs[q - b0] = queries.data() + q * d;
      Stopwatch s;
      kernels.l2_sq_groups(qs, b1 - b0, grouped.data(), m, d, dists.data(), m);
      t.scan += s.seconds();
      for (std::size_t q = b0; q < b1; ++q) {
        const float* dist = dists.data() + (q - b0) * m;
        s.restart();
        if (!unambiguous_starts({dist, m}, sample, starts)) {
          ++fallbacks;
          select(dist);
        }
        t.select += s.seconds();
        if (sorted_by_distance(starts, qs[q - b0], ds) !=
            sorted_by_distance(plain_starts[q], qs[q - b0], ds))
          ++differ;
        s.restart();
        beam_search_in_scratch(ds, graph, starts, {qs[q - b0], d}, width, scratch);
        t.search += s.seconds();
      }
    }
    return t;
  };

  Times best_plain, best_block;
  best_plain.scan = best_block.scan = 1e300;
  double best_batch = 1e300;
  for (int rep = 0; rep < 3; ++rep) {  // interleaved, best of three
    const Times p = plain();
    if (p.total() < best_plain.total()) best_plain = p;
    const Times b = block();
    if (b.total() < best_block.total()) best_block = b;
    Stopwatch s;
    const KnnResult r = query_batch(ds, graph, queries, nq, K, beam_l);
    best_batch = std::min(best_batch, s.seconds());
  }
  const double per = 1e6 / static_cast<double>(nq);
  auto show = [&](const char* name, const Times& t) {
    std::printf("%-6s scan %6.1f us (%5.1f ns per sample row)  select %5.1f us  search %6.1f us"
                "  seed share %4.1f%%  %6.0f q/s\n",
                name, t.scan * per, t.scan * per * 1e3 / static_cast<double>(m), t.select * per,
                t.search * per, 100.0 * (t.scan + t.select) / t.total(),
                static_cast<double>(nq) / t.total());
  };
  std::printf("sample rows %zu; per query on one thread:\n", m);
  show("plain", best_plain);
  show("block", best_block);
  std::printf("block selections that fell back to the selection: %zu; start sets that differ: "
              "%zu\n",
              fallbacks, differ);
  std::printf("query_batch: %.0f q/s on %d thread(s)\n", static_cast<double>(nq) / best_batch,
              current_threads());
  return differ == 0 ? 0 : 1;
}
