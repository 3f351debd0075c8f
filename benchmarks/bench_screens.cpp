// The grouped-rows kernels alone, every form this processor runs, in the
// shapes the partition and the seed scan give them:
//   dot_groups: 16 rows against m leaders (the carving: m 64) or against
//               many grouped centroids (the replica screens);
//   l2_sq_groups: 16 queries against the seed sample, beside l2_sq_rows one
//               query at a time over a row-major copy;
//   l2_sq_rows: one row against rows spread over a large pool, several
//               passes over the same rows (as in the pruning of candidates).
//
// Usage: bench_screens [d=96] [reps=5]
// Run it pinned to one core; each figure is the best of reps, in ns per
// (query, row) pair.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/kernels/table.hpp"
#include "core/metric.hpp"
#include "core/support.hpp"

using namespace orvex;

namespace {

template <class F>
double best_ns(int reps, double pairs, F&& f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    Stopwatch sw;
    f();
    best = std::min(best, sw.seconds());
  }
  return best * 1e9 / pairs;
}

volatile float sink;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t d = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 96;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  std::mt19937 gen(3);
  std::normal_distribution<float> g;
  const std::size_t pool_n = 200000;
  std::vector<float> pool(pool_n * d);
  for (float& x : pool) x = g(gen);
  std::uniform_int_distribution<std::size_t> pick(0, pool_n - 1);

  std::vector<int> levels;
  for (int level = ISA_SSE2; level <= isa_level(); ++level) levels.push_back(level);
  std::printf("d %zu, level %s; ns per (query, row) pair, best of %d\n", d,
              isa_name(isa_level()), reps);

  // dot_groups: blocks of 16 rows against m grouped rows.
  for (const std::size_t m : {std::size_t{64}, std::size_t{1024}}) {
    std::vector<const float*> rows(m);
    for (auto& r : rows) r = pool.data() + pick(gen) * d;
    const std::vector<float> packed = group_rows(rows.data(), m, d);
    const std::size_t stride = (m + 15) / 16 * 16, blocks = 2000000 / (16 * m) + 1;
    std::vector<float> out(16 * stride);
    for (const int level : levels) {
      const GroupsKernel k = kernels_at(level).dot_groups;
      const double ns = best_ns(reps, double(blocks) * 16 * m, [&] {
        for (std::size_t b = 0; b < blocks; ++b) {
          const float* qs[16];
          for (std::size_t q = 0; q < 16; ++q) qs[q] = pool.data() + ((b * 16 + q) % pool_n) * d;
          k(qs, 16, packed.data(), m, d, out.data(), stride);
          sink = out[b % m];
        }
      });
      std::printf("dot_groups   m %5zu  %-6s %7.3f\n", m, isa_name(level), ns);
    }
  }

  // l2_sq_groups against l2_sq_rows over a sample of m rows.
  {
    const std::size_t m = 1024, nq = 2048;
    std::vector<float> copy(m * d);
    std::vector<const float*> rows(m);
    for (std::size_t i = 0; i < m; ++i) {
      std::copy_n(pool.data() + pick(gen) * d, d, copy.data() + i * d);
      rows[i] = copy.data() + i * d;
    }
    const std::vector<float> packed = group_rows(rows.data(), m, d);
    std::vector<float> out(16 * m);
    for (const int level : levels) {
      const Kernels& ks = kernels_at(level);
      const double rows_ns = best_ns(reps, double(nq) * m, [&] {
        for (std::size_t q = 0; q < nq; ++q) {
          ks.l2_sq_rows(pool.data() + q * d, rows.data(), m, d, out.data());
          sink = out[q % m];
        }
      });
      std::printf("l2_sq_rows   seed   %-6s %7.3f\n", isa_name(level), rows_ns);
      if (ks.seed_rows != SeedRows::grouped) continue;  // the seed scan measures row-major
      const double groups_ns = best_ns(reps, double(nq) * m, [&] {
        for (std::size_t q0 = 0; q0 < nq; q0 += 16) {
          const float* qs[16];
          for (std::size_t q = 0; q < 16; ++q) qs[q] = pool.data() + (q0 + q) * d;
          ks.l2_sq_groups(qs, 16, packed.data(), m, d, out.data(), m);
          sink = out[q0 % m];
        }
      });
      std::printf("l2_sq_groups seed   %-6s %7.3f\n", isa_name(level), groups_ns);
    }
  }

  // l2_sq_rows over 256 rows spread across the pool, as in the pruning of
  // candidates: each set of rows is passed over 32 times, against 32 rows.
  {
    const std::size_t count = 256, sets = 500, passes = 32;
    std::vector<const float*> rows(sets * count);
    for (auto& r : rows) r = pool.data() + pick(gen) * d;
    std::vector<float> out(count);
    for (const int level : levels) {
      const L2SqRowsKernel k = kernels_at(level).l2_sq_rows;
      const double ns = best_ns(reps, double(sets) * passes * count, [&] {
        for (std::size_t c = 0; c < sets; ++c)
          for (std::size_t p = 0; p < passes; ++p) {
            k(rows[c * count + p], rows.data() + c * count, count, d, out.data());
            sink = out[p];
          }
      });
      std::printf("l2_sq_rows   spread %-6s %7.3f\n", isa_name(level), ns);
    }
  }
  return 0;
}
