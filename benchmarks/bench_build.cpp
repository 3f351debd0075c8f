// Times the graph build on random clustered rows, phase by phase (the
// build's own timing lines), on all cores and on one, and measures peak
// memory and recall@10 of the self-kNN search over the built graph on a
// sample of rows against an exact blocked scan.
//
//   bench_build [n=100000] [d=128] [threads=0 (all) | 1 | both=2] [runs=1] [sample=1000]
//
// threads: 0 runs on all cores, 1 on one core, 2 runs both (all cores first).
#include <sys/resource.h>

#include <math.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "core/batch_query.hpp"
#include "core/build.hpp"
#include "core/dataset.hpp"
#include "core/random.hpp"
#include "core/support.hpp"
#include "benchmarks/bench_rows.hpp"

using namespace orvex;

namespace {

// Gaussian clusters of unit spread around n / 1000 centres of spread 2,
// generated in parallel from per-block streams.
std::vector<float> clustered_rows(uint64_t n, uint64_t d, uint64_t seed) {
  return bench::clustered_rows(n, d, seed, std::max<uint64_t>(16, n / 1000), 2.0f);
}

uint64_t arg(int argc, char** argv, int i, uint64_t fallback) {
  return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The exact 10 nearest other rows of each sample row, by a blocked scan over
// all rows (ties by the smaller id).
std::vector<std::vector<uint32_t>> exact_neighbours(const Dataset& ds,
                                                    const std::vector<uint32_t>& sample) {
  const std::size_t K = 10, BLOCK = 256;
  std::vector<std::vector<uint32_t>> out(sample.size());
  parallel_for(sample.size(), [&](std::size_t lo, std::size_t hi) {
    std::vector<const float*> rows(BLOCK);
    std::vector<float> dists(BLOCK);
    std::vector<std::pair<float, uint32_t>> best;
    for (std::size_t q = lo; q < hi; ++q) {
      const uint32_t p = sample[q];
      best.clear();
      for (uint64_t b = 0; b < ds.n; b += BLOCK) {
        const std::size_t cnt = std::min<uint64_t>(BLOCK, ds.n - b);
        for (std::size_t t = 0; t < cnt; ++t) rows[t] = ds.row(b + t).data();
        kernels.l2_sq_rows(ds.row(p).data(), rows.data(), cnt, ds.d, dists.data());
        for (std::size_t t = 0; t < cnt; ++t) {
          if (b + t == p) continue;
          const std::pair<float, uint32_t> e{dists[t], static_cast<uint32_t>(b + t)};
          if (best.size() < K) {
            best.push_back(e);
            std::push_heap(best.begin(), best.end());
          } else if (e < best.front()) {
            std::pop_heap(best.begin(), best.end());
            best.back() = e;
            std::push_heap(best.begin(), best.end());
          }
        }
      }
      for (const auto& e : best) out[q].push_back(e.second);
    }
  });
  return out;
}

void run(const Dataset& ds, const BuildParams& params, int threads, uint64_t sample_size) {
  std::unique_ptr<CallPool> pool = threads == 1 ? make_call_pool(1) : nullptr;
  std::printf("--- %s\n", threads == 1 ? "one core" : "all cores");
  std::fflush(stdout);
  Stopwatch sw;
  const BuildResult res = run_in_pool(pool.get(), [&] { return build_index(ds, params, 0); });
  const double t_build = sw.seconds();
  std::printf("build total %.3f s, edges %llu (%.1f per row), peak RSS %.0f MiB\n", t_build,
              static_cast<unsigned long long>(res.graph.neighbor_ids.size()),
              static_cast<double>(res.graph.neighbor_ids.size()) / static_cast<double>(ds.n),
              peak_rss_mib());
  if (threads == 1 || sample_size == 0) return;

  std::vector<uint32_t> sample;
  const uint64_t step = std::max<uint64_t>(1, ds.n / sample_size);
  for (uint64_t i = 0; i < ds.n && sample.size() < sample_size; i += step)
    sample.push_back(static_cast<uint32_t>(i));
  const std::vector<std::vector<uint32_t>> truth = exact_neighbours(ds, sample);
  sw.restart();
  const KnnResult got = graph_self_knn(ds, res.graph, std::nullopt, 10, 64);
  const double t_search = sw.seconds();
  std::size_t hit = 0;
  for (std::size_t q = 0; q < sample.size(); ++q) {
    const std::set<uint32_t> t(truth[q].begin(), truth[q].end());
    for (std::size_t j = 1; j < got.stride; ++j) hit += t.count(got.indices[sample[q] * got.stride + j]);
  }
  std::printf("graph_self_knn (k 10, beam_l 64) over all rows %.3f s; recall@10 on %zu rows %.4f\n",
              t_search, sample.size(),
              static_cast<double>(hit) / static_cast<double>(10 * sample.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = arg(argc, argv, 1, 100000);
  const uint64_t d = arg(argc, argv, 2, 128);
  const uint64_t threads = arg(argc, argv, 3, 2);
  const uint64_t runs = arg(argc, argv, 4, 1);
  const uint64_t sample = arg(argc, argv, 5, 1000);
  setenv("ORVEX_PROFILE", "1", 1);  // the build writes its phase lines to stderr

  const std::vector<float> rows = clustered_rows(n, d, 777);
  const Dataset ds = make_dataset(rows.data(), rows.size(), n, d, METRIC_EUCLIDEAN);
  BuildParams params;
  params.runs = runs;
  std::printf("rows %llu x %llu, clustered; defaults (m %llu, l_max %llu, r %llu, fanout %llu, "
              "c_max %llu, runs %llu, alpha %.2f); %d cores\n",
              (unsigned long long)n, (unsigned long long)d, (unsigned long long)params.m,
              (unsigned long long)params.l_max, (unsigned long long)params.r,
              (unsigned long long)params.fanout, (unsigned long long)params.c_max,
              (unsigned long long)params.runs, params.alpha, current_threads());
  if (threads != 1) run(ds, params, 0, sample);
  if (threads != 0) run(ds, params, 1, sample);
  return 0;
}
