// The self-kNN query phase over a built graph: seconds and nanoseconds per
// distance evaluation of graph_self_knn (plain and warm) with several
// searches in flight per piece, and of reservoir_self_knn.
//
//   bench_self_knn [n=100000] [d=96] [threads=3] [repeat=3] [in_flight=1,2,4,8]
//                  [modes=beam,warm,reservoir]
//
// Rows: Gaussian clusters of unit spread around 1,000 centres of spread 3.
// The graph is built with the default parameters (32 kept candidates per
// row for the warm mode); the rows are searched in the build's leaf order,
// as the module does. Distance evaluations are counted in a separate pass
// with a watched copy of the search loop, so the timed path carries no
// counter. ns per distance is thread time: seconds x threads / evaluations.
// Every timed answer is compared bit for bit with the one-at-a-time answer.
#include <math.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/batch_query.hpp"
#include "core/build.hpp"
#include "core/random.hpp"
#include "core/search/beam_search_impl.hpp"
#include "core/support.hpp"
#include "benchmarks/bench_rows.hpp"

using namespace orvex;

namespace {

std::vector<float> clustered_rows(uint64_t n, uint64_t d, uint64_t seed) {
  return bench::clustered_rows(n, d, seed, 1000, 3.0f);
}

struct CountTally {
  const Graph* g;
  uint64_t distances = 0, expansions = 0, neighbours = 0;
  void distance() { ++distances; }
  void expanded(uint32_t u) {
    ++expansions;
    neighbours += neighbors(*g, u).size();
  }
};

std::vector<std::size_t> list_arg(int argc, char** argv, int i, const char* fallback) {
  std::stringstream ss(argc > i ? argv[i] : fallback);
  std::vector<std::size_t> out;
  for (std::string t; std::getline(ss, t, ',');) out.push_back(std::strtoull(t.c_str(), nullptr, 10));
  return out;
}

// Processor seconds of the whole process: on a shared core they count only
// the time this process ran, where the wall clock counts the others' too.
double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + 1e-6 * static_cast<double>(u.ru_utime.tv_usec);
}

bool same_bits(const KnnResult& a, const KnnResult& b) {
  return a.stride == b.stride && a.indices == b.indices &&
         std::memcmp(a.distances.data(), b.distances.data(), a.distances.size() * 4) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const uint64_t d = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 96;
  const uint64_t threads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 3;
  const int repeat = argc > 4 ? std::atoi(argv[4]) : 3;
  const std::vector<std::size_t> flights = list_arg(argc, argv, 5, "1,2,4,8");
  const std::string modes = argc > 6 ? argv[6] : "beam,warm";
  const uint64_t k = 10, beam_l = 64, keep = 32;

  auto pool = make_call_pool(threads);
  run_in_pool(pool.get(), [&] {
    const std::vector<float> x = clustered_rows(n, d, 7);
    const Dataset ds = make_dataset(x.data(), x.size(), n, d, METRIC_EUCLIDEAN);
    Stopwatch sw;
    const BuildResult built = build_index(ds, BuildParams{}, keep);
    std::printf("rows %llu x %llu, %d threads, build %.2f s, k %llu, beam_l %llu\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(d),
                current_threads(), sw.seconds(), static_cast<unsigned long long>(k),
                static_cast<unsigned long long>(beam_l));
    const std::vector<uint32_t> order = search_order(built.graph, n, built.visit);
    const uint64_t width = std::max(beam_l, self_knn_stride(n, k));
    for (const bool warm_mode : {false, true}) {
      const char* name = warm_mode ? "warm" : "beam";
      if (modes.find(name) == std::string::npos) continue;
      std::optional<CandidateLists> warm;
      if (warm_mode) warm = CandidateLists(built.candidates);
      // Evaluations per row, counted once.
      std::atomic<uint64_t> evals{0}, expansions{0}, scanned{0};
      parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        SearchScratch s = make_search_scratch(n);
        CountTally t{&built.graph};
        std::vector<uint32_t> starts;
        for (std::size_t i = lo; i < hi; ++i) {
          const uint32_t p = order[i];
          starts.assign(1, p);
          if (warm)
            for (const Candidate& c : (*warm)[p]) starts.push_back(c.id);
          beam_search_with(ds, built.graph, starts, ds.row(p), width, s, t);
        }
        evals += t.distances;
        expansions += t.expansions;
        scanned += t.neighbours;
      });
      std::printf("%s: per row %.1f distance evaluations, %.1f expansions, %.1f neighbours met\n",
                  name, static_cast<double>(evals.load()) / static_cast<double>(n),
                  static_cast<double>(expansions.load()) / static_cast<double>(n),
                  static_cast<double>(scanned.load()) / static_cast<double>(n));
      std::vector<double> best(flights.size(), 1e300), best_cpu(flights.size(), 1e300);
      KnnResult ref;
      for (int r = 0; r < repeat; ++r)
        for (std::size_t f = 0; f < flights.size(); ++f) {
          Stopwatch t;
          const double c0 = cpu_seconds();
          KnnResult got = graph_self_knn(ds, built.graph, warm, k, beam_l, built.visit, flights[f]);
          best[f] = std::min(best[f], t.seconds());
          best_cpu[f] = std::min(best_cpu[f], cpu_seconds() - c0);
          if (r == 0 && f == 0) ref = std::move(got);
          else if (!same_bits(got, ref)) std::printf("  answers differ! (in flight %zu)\n", flights[f]);
        }
      for (std::size_t f = 0; f < flights.size(); ++f)
        std::printf("  %s in flight %zu: %.3f s (%.3f s processor), %.1f ns per distance "
                    "(thread time)\n",
                    name, flights[f], best[f], best_cpu[f],
                    best[f] * 1e9 * static_cast<double>(current_threads()) /
                        static_cast<double>(evals.load()));
    }
    if (modes.find("reservoir") != std::string::npos) {
      // Distances: one per distinct gathered id other than the row itself.
      std::atomic<uint64_t> evals{0};
      parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        std::vector<uint32_t> g;
        uint64_t e = 0;
        for (std::size_t i = lo; i < hi; ++i) {
          const auto& list = built.candidates[i];
          g.clear();
          for (const Candidate& c : list) g.push_back(c.id);
          for (const uint32_t v : neighbors(built.graph, i)) g.push_back(v);
          for (std::size_t h = 0; h < std::min(list.size(), EXPAND_HEAD); ++h)
            for (const uint32_t v : neighbors(built.graph, list[h].id)) g.push_back(v);
          std::sort(g.begin(), g.end());
          g.erase(std::unique(g.begin(), g.end()), g.end());
          e += g.size() - static_cast<std::size_t>(std::count(g.begin(), g.end(), i));
        }
        evals += e;
      });
      double best = 1e300;
      KnnResult ref;
      for (int r = 0; r < repeat; ++r) {
        Stopwatch t;
        KnnResult got = reservoir_self_knn(ds, built.graph, CandidateLists(built.candidates), k,
                                           true, built.visit);
        best = std::min(best, t.seconds());
        if (r == 0) ref = std::move(got);
        else if (!same_bits(got, ref)) std::printf("  answers differ!\n");
      }
      std::printf("reservoir: per row %.1f distance evaluations; %.3f s, %.1f ns per distance "
                  "(thread time)\n",
                  static_cast<double>(evals.load()) / static_cast<double>(n), best,
                  best * 1e9 * static_cast<double>(current_threads()) /
                      static_cast<double>(evals.load()));
    }
  });
  return 0;
}
