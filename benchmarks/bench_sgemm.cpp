// Single-thread throughput of each kernel set on the leaf call G = X * X^T
// (X row-major, s x d). Prints one line per shape and set:
//   s d set gflops
// Used by sgemm_vs_numpy.py; runs on its own as well. An optional argument
// names the one kernel set to time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "matmul/sgemm.hpp"

namespace {

using Driver = void (*)(uint64_t, uint64_t, uint64_t, float, const float*, int64_t, int64_t,
                        const float*, int64_t, int64_t, float, float*, int64_t, int64_t);

struct KernelSet {
  const char* name;
  Driver driver;
  bool supported;
};

double best_seconds(Driver driver, uint64_t s, uint64_t d, const std::vector<float>& x,
                    std::vector<float>& g) {
  const auto run = [&] {
    driver(s, d, s, 1.0f, x.data(), static_cast<int64_t>(d), 1, x.data(), 1,
           static_cast<int64_t>(d), 0.0f, g.data(), static_cast<int64_t>(s), 1);
  };
  run();  // warm the caches and the page tables
  const double flops = 2.0 * double(s) * double(s) * double(d);
  // Enough repetitions for about 0.3 s per trial, best of five trials.
  const int reps = std::max(1, int(0.3 / (flops / 60e9)));
  double best = 1e30;
  for (int trial = 0; trial < 5; ++trial) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) run();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count() / reps);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const char* only = argc > 1 ? argv[1] : nullptr;
  __builtin_cpu_init();
  const bool avx = __builtin_cpu_supports("avx");
  const bool fma = __builtin_cpu_supports("fma") && avx;
  const bool avx2 = __builtin_cpu_supports("avx2") && avx;
  const KernelSet sets[] = {
      {"sse2", orvex::sgemm_blocked_sse2, true},
      {"avx", orvex::sgemm_blocked_avx, avx},
      {"fma", orvex::sgemm_blocked_fma, fma},
      {"fma_avx2", orvex::sgemm_blocked_fma_avx2, fma && avx2},
  };
  const uint64_t shapes[][2] = {{2048, 128}, {2048, 960}, {512, 128}};
  std::mt19937 gen(12345);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (const auto& shape : shapes) {
    const uint64_t s = shape[0], d = shape[1];
    std::vector<float> x(s * d), g(s * s);
    for (float& v : x) v = dist(gen);
    for (const KernelSet& set : sets) {
      if (!set.supported || (only != nullptr && std::strcmp(only, set.name) != 0)) continue;
      const double seconds = best_seconds(set.driver, s, d, x, g);
      std::printf("%llu %llu %s %.2f\n", static_cast<unsigned long long>(s),
                  static_cast<unsigned long long>(d), set.name,
                  2.0 * double(s) * double(s) * double(d) / seconds / 1e9);
    }
  }
  return 0;
}
