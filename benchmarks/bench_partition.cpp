// Times one run's partition (ball carving, then replicas) on random normal
// rows, or on rows around 1,000 normal centres, and counts the l2_sq
// evaluations per row (the dot products that screen leaders and leaves out
// beforehand are not counted).
//
//   bench_partition [n=1000000] [d=96] [c_max=2048] [fanout=2] [seed=0]
//                   [clustered=0] [reps=1]
//
// With reps > 1 each step is timed that many times and the best is shown.
//
// The timed calls are the library's own. The counts come from a second pass
// through a counting instantiation of the same algorithms, on one thread,
// whose leaves are checked against the timed ones.
#include <math.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/dataset.hpp"
#include "core/metric.hpp"
#include "core/partition/ball_carving.hpp"
#include "core/partition/ball_carving_impl.hpp"
#include "core/random.hpp"
#include "core/support.hpp"

using namespace orvex;

namespace {

struct CountingDistance {
  uint64_t* count;
  void operator()(const float* a, const float* const* bs, std::size_t n, std::size_t d,
                  float* out) const {
    *count += n;
    kernels.l2_sq_rows(a, bs, n, d, out);
  }
};

// Standard normal rows, generated in parallel from per-block streams.
std::vector<float> normal_rows(uint64_t n, uint64_t d, uint64_t seed) {
  std::vector<float> rows(n * d);
  const uint64_t block = 4096;
  parallel_for((n + block - 1) / block, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t b = lo; b < hi; ++b) {
      RandomStream s = stream_from_seed(seed + 0x1000 * b + 1);
      const uint64_t end = std::min(n, (b + 1) * block) * d;
      for (uint64_t i = b * block * d; i < end; ++i) {
        float u1 = unit_f32(next_word32(s));
        if (u1 < 1e-9f) u1 = 1e-9f;
        const float u2 = unit_f32(next_word32(s));
        rows[i] = sqrtf(-2.0f * logf(u1)) * cosf(6.2831855f * u2);
      }
    }
  });
  return rows;
}

// Rows around 1,000 centres of spread 3, each row a centre plus standard
// normal noise.
std::vector<float> clustered_rows(uint64_t n, uint64_t d, uint64_t seed) {
  const uint64_t centres = 1000;
  std::vector<float> c = normal_rows(centres, d, seed ^ 0xC3);
  std::vector<float> rows = normal_rows(n, d, seed);
  RandomStream s = stream_from_seed(seed ^ 0x5E);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t k = draw_index(s, centres);
    for (uint64_t j = 0; j < d; ++j) rows[i * d + j] += 3.0f * c[k * d + j];
  }
  return rows;
}

uint64_t arg(int argc, char** argv, int i, uint64_t fallback) {
  return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = arg(argc, argv, 1, 1000000);
  const uint64_t d = arg(argc, argv, 2, 96);
  const uint64_t c_max = arg(argc, argv, 3, 2048);
  const uint64_t fanout = arg(argc, argv, 4, 2);
  const uint64_t seed = arg(argc, argv, 5, 0);
  const bool clustered = arg(argc, argv, 6, 0) != 0;
  const uint64_t reps = std::max<uint64_t>(1, arg(argc, argv, 7, 1));

  const std::vector<float> rows =
      clustered ? clustered_rows(n, d, 12345) : normal_rows(n, d, 12345);
  const Dataset ds = make_dataset(rows.data(), rows.size(), n, d, METRIC_EUCLIDEAN);
  std::printf("%s rows %llu x %llu, c_max %llu, fanout %llu, seed %llu, threads %d\n",
              clustered ? "clustered" : "normal", (unsigned long long)n, (unsigned long long)d, (unsigned long long)c_max,
              (unsigned long long)fanout, (unsigned long long)seed, current_threads());

  // The same steps one by one, each the best of `reps`.
  Stopwatch sw;
  Leaves leaves;
  double t_carve = 1e30, t_cents = 1e30, t_replicas = 1e30;
  for (uint64_t r = 0; r < reps; ++r) {
    leaves.clear();
    sw.restart();
    std::vector<uint32_t> ids(n);
    for (uint64_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>(i);
    RandomStream stream = stream_from_seed(seed ^ CARVE_RNG_TAG);
    carve(ds, c_max, std::move(ids), 0, stream, leaves);
    t_carve = std::min(t_carve, sw.seconds());
  }
  const uint64_t L = leaves.size();
  const uint64_t extra = std::min(fanout - 1, L - 1);
  std::vector<uint32_t> home;
  std::vector<float> cents;
  for (uint64_t r = 0; r < reps; ++r) {
    sw.restart();
    home = leaf_of(leaves, n);
    cents = leaf_centroids(ds, leaves);
    t_cents = std::min(t_cents, sw.seconds());
  }
  std::vector<ReplicaPair> pairs;
  for (uint64_t r = 0; r < reps; ++r) {
    sw.restart();
    pairs = assign_replicas(ds, L, home, cents, extra, seed);
    t_replicas = std::min(t_replicas, sw.seconds());
  }
  sw.restart();
  for (const ReplicaPair& p : pairs) leaves[p.leaf].push_back(p.row);
  const double t_append = sw.seconds();

  // The whole call, as the build makes it (warm: after the steps above).
  Stopwatch whole;
  const Leaves reference = ball_carving(ds, c_max, fanout, seed);
  const double t_whole = whole.seconds();

  double t_replicas_1 = 0;
  {
    std::unique_ptr<CallPool> one = make_call_pool(1);
    Stopwatch s1;
    run_in_pool(one.get(), [&] { assign_replicas(ds, L, home, cents, extra, seed); });
    t_replicas_1 = s1.seconds();
  }

  // Distance evaluations, counted on one thread.
  uint64_t carve_count = 0, replica_count = 0;
  Leaves counted;
  {
    std::unique_ptr<CallPool> one = make_call_pool(1);
    run_in_pool(one.get(), [&] {
      std::vector<uint32_t> ids(n);
      for (uint64_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>(i);
      RandomStream stream = stream_from_seed(seed ^ CARVE_RNG_TAG);
      carving_detail::carve(ds, c_max, std::move(ids), 0, stream, counted,
                            CountingDistance{&carve_count});
      const std::vector<ReplicaPair> cp = carving_detail::assign_replicas(
          ds, L, home, cents, extra, seed, CountingDistance{&replica_count});
      for (const ReplicaPair& p : cp) counted[p.leaf].push_back(p.row);
    });
  }
  if (counted != reference || leaves != reference) {
    std::printf("MISMATCH between the timed and the counted leaves\n");
    return 1;
  }

  uint64_t total = 0;
  for (const Leaf& leaf : reference) total += leaf.size();
  std::printf("leaves %llu, replication %.3fx, replica pairs %llu\n", (unsigned long long)L,
              static_cast<double>(total) / static_cast<double>(n),
              (unsigned long long)pairs.size());
  std::printf("ball_carving (whole call)   %8.3f s\n", t_whole);
  std::printf("  carve                     %8.3f s\n", t_carve);
  std::printf("  leaf_of + centroids       %8.3f s\n", t_cents);
  std::printf("  assign_replicas (all)     %8.3f s   (1 thread: %.3f s, speed-up %.1fx)\n",
              t_replicas, t_replicas_1, t_replicas_1 / t_replicas);
  std::printf("  append replicas           %8.3f s\n", t_append);
  std::printf("l2_sq evaluations per row (those screening leaves): carving %.2f, replicas %.2f, total %.2f\n",
              static_cast<double>(carve_count) / static_cast<double>(n),
              static_cast<double>(replica_count) / static_cast<double>(n),
              static_cast<double>(carve_count + replica_count) / static_cast<double>(n));
  return 0;
}
