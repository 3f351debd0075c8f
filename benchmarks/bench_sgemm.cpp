// Single-thread throughput of each kernel set on the leaf call G = X * X^T
// (X row-major, s x d), in two patterns:
//   s d set gflops          G in one call;
//   s d set gflops rows64   G 64 rows per call, as the leaf step makes it
//                           (each call packs the whole of X^T again).
// Used by sgemm_vs_numpy.py; runs on its own as well. Optional arguments
// name the kernel sets to time (all supported ones without).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "cpu/features.hpp"
#include "matmul/sgemm.hpp"

namespace {

using Driver = void (*)(uint64_t, uint64_t, uint64_t, float, const float*, int64_t, int64_t,
                        const float*, int64_t, int64_t, float, float*, int64_t, int64_t);

struct KernelSet {
  const char* name;
  Driver driver;
  bool supported;
};

// Rows of G per call in the leaf step's pattern.
constexpr uint64_t slab_rows = 64;

double best_seconds(Driver driver, uint64_t s, uint64_t d, bool slabs, const std::vector<float>& x,
                    std::vector<float>& g) {
  const int64_t sd = static_cast<int64_t>(d), ss = static_cast<int64_t>(s);
  const auto run = [&] {
    if (!slabs) {
      driver(s, d, s, 1.0f, x.data(), sd, 1, x.data(), 1, sd, 0.0f, g.data(), ss, 1);
      return;
    }
    for (uint64_t first = 0; first < s; first += slab_rows)
      driver(std::min(slab_rows, s - first), d, s, 1.0f, x.data() + first * d, sd, 1, x.data(), 1,
             sd, 0.0f, g.data(), ss, 1);
  };
  run();  // warm the caches and the page tables
  const double flops = 2.0 * double(s) * double(s) * double(d);
  // Enough repetitions for about 0.15 s per trial, best of five trials.
  const int reps = std::max(1, int(0.15 / (flops / 60e9)));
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
  const auto wanted = [&](const char* name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], name) == 0) return true;
    return false;
  };
  // The sets this processor runs under the build's cap.
  const uint32_t word = orvex::cpu_feature_word();
  const bool avx = (word & orvex::FEATURE_AVX) != 0;
  const bool fma = (word & orvex::FEATURE_FMA) != 0 && avx;
  const bool avx2 = (word & orvex::FEATURE_AVX2) != 0 && avx;
  const KernelSet sets[] = {
      {"sse2", orvex::sgemm_blocked_sse2, true},
      {"avx", orvex::sgemm_blocked_avx, avx},
      {"fma", orvex::sgemm_blocked_fma, fma},
      {"fma_avx2", orvex::sgemm_blocked_fma_avx2, fma && avx2},
  };
  const uint64_t shapes[][2] = {{2048, 96}, {2048, 128}, {4096, 128}, {2048, 960}, {512, 128}};
  std::mt19937 gen(12345);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (const auto& shape : shapes) {
    const uint64_t s = shape[0], d = shape[1];
    std::vector<float> x(s * d), g(s * s);
    for (float& v : x) v = dist(gen);
    for (const bool slabs : {false, true})
      for (const KernelSet& set : sets) {
        if (!set.supported || !wanted(set.name)) continue;
        const double seconds = best_seconds(set.driver, s, d, slabs, x, g);
        std::printf("%llu %llu %s %.2f%s\n", static_cast<unsigned long long>(s),
                    static_cast<unsigned long long>(d), set.name,
                    2.0 * double(s) * double(s) * double(d) / seconds / 1e9,
                    slabs ? " rows64" : "");
      }
  }
  return 0;
}
