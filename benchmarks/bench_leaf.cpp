// The leaf step beside its floor, on rows read from a file: for the leaves
// of the build's first partition run, the leaf+hashprune step (distance
// blocks, per-row selection, reservoir offers) against the leaf multiplies
// alone (gather and X * X^T of every leaf, same pool); then whole builds
// with their phase lines. Optionally writes the built graph and kept lists
// to a file, so that two builds can be compared by digest.
//
//   bench_leaf ROWS_FILE [threads=0 (all)] [runs=1] [repeat=3] [dump_file|-]
//              [c_max] [l_max] [fanout] [metric: l2|cosine]
//
// The settings after the dump file replace the defaults of BuildParams.
// ROWS_FILE: two little-endian uint64 (n, d), then n * d float32 row-major.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <oneapi/tbb/enumerable_thread_specific.h>

#include "core/build.hpp"
#include "core/dataset.hpp"
#include "core/hashprune/hyperplanes.hpp"
#include "core/hashprune/reservoir.hpp"
#include "core/leaf/gemm.hpp"
#include "core/partition/ball_carving.hpp"
#include "core/random.hpp"
#include "core/support.hpp"
#include "matmul/sgemm.hpp"

using namespace orvex;

namespace {

std::vector<float> read_rows(const char* path, uint64_t& n, uint64_t& d) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::perror(path);
    std::exit(1);
  }
  uint64_t head[2];
  if (std::fread(head, sizeof(uint64_t), 2, f) != 2) std::exit(1);
  n = head[0];
  d = head[1];
  std::vector<float> rows(n * d);
  if (std::fread(rows.data(), sizeof(float), rows.size(), f) != rows.size()) std::exit(1);
  std::fclose(f);
  return rows;
}

// Every leaf's gathered rows and full product X * X^T, as the leaf step's
// multiplies do them, with no selection and no offers.
void multiplies_alone(const Dataset& ds, const Leaves& leaves) {
  // One scratch per thread, kept across pieces, as the leaf step keeps its.
  tbb::enumerable_thread_specific<LeafScratch> scratch;
  parallel_for(leaves.size(), [&](std::size_t lo, std::size_t hi) {
    LeafScratch& w = scratch.local();
    for (std::size_t li = lo; li < hi; ++li) {
      const Leaf& leaf = leaves[li];
      const uint64_t c = leaf.size();
      if (c < 2) continue;
      gather_leaf(ds, leaf, w);
      fit(w.g, c * c);
      const int64_t sd = static_cast<int64_t>(ds.d), sc = static_cast<int64_t>(c);
      sgemm(c, ds.d, c, 1.0f, w.x.data(), sd, 1, w.x.data(), 1, sd, 0.0f,
            w.g.data(), sc, 1);
    }
  });
}

// Processor seconds of the whole process, all threads: on a shared machine
// less disturbed than wall time by other jobs.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double flops(const Leaves& leaves, uint64_t d) {
  double f = 0;
  for (const Leaf& l : leaves) f += 2.0 * static_cast<double>(l.size()) * l.size() * d;
  return f;
}

void dump(const char* path, const BuildResult& res) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::perror(path);
    std::exit(1);
  }
  const Graph& g = res.graph;
  std::fwrite(&g.entry, sizeof(g.entry), 1, f);
  std::fwrite(g.offsets.data(), sizeof(uint64_t), g.offsets.size(), f);
  std::fwrite(g.neighbor_ids.data(), sizeof(uint32_t), g.neighbor_ids.size(), f);
  for (const auto& list : res.candidates) {
    const uint64_t len = list.size();
    std::fwrite(&len, sizeof(len), 1, f);
    std::fwrite(list.data(), sizeof(Candidate), list.size(), f);
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bench_leaf ROWS_FILE [threads] [runs] [repeat] [dump_file|-] [c_max] "
                 "[l_max] [fanout] [l2|cosine]\n");
    return 2;
  }
  uint64_t n = 0, d = 0;
  const std::vector<float> rows = read_rows(argv[1], n, d);
  const uint64_t threads = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  const uint64_t runs = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  const int repeat = argc > 4 ? std::atoi(argv[4]) : 3;
  const char* dump_path = argc > 5 && std::strcmp(argv[5], "-") != 0 ? argv[5] : nullptr;
  BuildParams params;
  if (argc > 6) params.c_max = std::strtoull(argv[6], nullptr, 10);
  if (argc > 7) params.l_max = std::strtoull(argv[7], nullptr, 10);
  if (argc > 8) params.fanout = std::strtoull(argv[8], nullptr, 10);
  const bool cosine = argc > 9 && std::strcmp(argv[9], "cosine") == 0;
  std::unique_ptr<CallPool> pool = threads > 0 ? make_call_pool(threads) : nullptr;

  run_in_pool(pool.get(), [&] {
    const Dataset ds =
        make_dataset(rows.data(), rows.size(), n, d, cosine ? METRIC_COSINE : METRIC_EUCLIDEAN);
    std::printf("rows %llu x %llu%s; %d threads; m %llu, l_max %llu, fanout %llu, c_max %llu\n",
                (unsigned long long)n, (unsigned long long)d, cosine ? " (cosine)" : "",
                current_threads(),
                (unsigned long long)params.m, (unsigned long long)params.l_max,
                (unsigned long long)params.fanout, (unsigned long long)params.c_max);
    const Hyperplanes planes = sample_hyperplanes(params.m, d, params.seed);
    const std::vector<float> proj = project_rows(planes, ds);
    Stopwatch sw;
    const Leaves leaves = ball_carving(ds, params.c_max, params.fanout, params.seed);
    const double t_part = sw.seconds();
    std::printf("partition (run 1): %zu leaves, %.3f s; leaf multiplies %.1f Gflop\n",
                leaves.size(), t_part, flops(leaves, d) * 1e-9);
    double best_mul = 1e30, best_leaf = 1e30, cpu_mul = 1e30, cpu_leaf = 1e30;
    for (int rep = 0; rep < repeat; ++rep) {
      double cpu = cpu_seconds();
      sw.restart();
      multiplies_alone(ds, leaves);
      best_mul = std::min(best_mul, sw.seconds());
      cpu_mul = std::min(cpu_mul, cpu_seconds() - cpu);
      ReservoirCells cells = make_reservoir_cells(n, params.l_max);
      cpu = cpu_seconds();
      sw.restart();
      leaf_knn_hashprune(ds, params.l_max, proj, params.m, cells, leaves);
      best_leaf = std::min(best_leaf, sw.seconds());
      cpu_leaf = std::min(cpu_leaf, cpu_seconds() - cpu);
    }
    std::printf("leaf multiplies alone %.3f s (%.1f Gflop/s); leaf step %.3f s; ratio %.2f\n",
                best_mul, flops(leaves, d) * 1e-9 / best_mul, best_leaf, best_leaf / best_mul);
    std::printf("  processor time: multiplies %.3f s, leaf step %.3f s; ratio %.2f\n", cpu_mul,
                cpu_leaf, cpu_leaf / cpu_mul);
    std::printf("partition + leaf step %.3f s = %.2f x multiplies\n", t_part + best_leaf,
                (t_part + best_leaf) / best_mul);
    {
      // A second run's leaf step meets the reservoirs the first run filled.
      ReservoirCells cells = make_reservoir_cells(n, params.l_max);
      sw.restart();
      leaf_knn_hashprune(ds, params.l_max, proj, params.m, cells, leaves);
      const double first = sw.seconds();
      sw.restart();
      const Leaves second =
          ball_carving(ds, params.c_max, params.fanout, params.seed + RUN_SEED_STEP);
      const double t_part2 = sw.seconds();
      sw.restart();
      leaf_knn_hashprune(ds, params.l_max, proj, params.m, cells, second);
      std::printf("runs=2: run 1 leaf step %.3f s; run 2 partition %.3f s, leaf step %.3f s\n",
                  first, t_part2, sw.seconds());
    }
    std::fflush(stdout);

    setenv("ORVEX_PROFILE", "1", 1);
    for (uint64_t r = 1; r <= runs; ++r) {
      BuildParams p = params;
      p.runs = r;
      std::fprintf(stderr, "--- build, runs=%llu\n", (unsigned long long)r);
      sw.restart();
      const BuildResult res = build_index(ds, p, 32);
      std::fprintf(stderr, "build total %.3f s\n", sw.seconds());
      if (dump_path != nullptr && r == runs) dump(dump_path, res);
    }
    unsetenv("ORVEX_PROFILE");
  });
  return 0;
}
