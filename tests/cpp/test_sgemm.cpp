#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <latch>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cpu/features.hpp"
#include "matmul/kernels.hpp"
#include "matmul/sgemm.hpp"

using namespace orvex;

namespace {

using Driver = void (*)(uint64_t, uint64_t, uint64_t, float, const float*, int64_t, int64_t,
                        const float*, int64_t, int64_t, float, float*, int64_t, int64_t);

// How a set rounds: two roundings per step (sse2, avx) or one (fma pair), and
// how it combines a tile with C.
enum class Arith { sse2, avx, fused };

struct KernelSet {
  const char* name;
  Driver driver;
  Arith arith;
  uint64_t tile_cols;
  bool supported;
};

std::vector<KernelSet> kernel_sets() {
  // The sets that this processor runs under the build's cap.
  const uint32_t word = cpu_feature_word();
  const bool avx = (word & FEATURE_AVX) != 0;
  const bool fma = avx && (word & FEATURE_FMA) != 0;
  const bool avx2 = avx && (word & FEATURE_AVX2) != 0;
  return {{"sse2", sgemm_blocked_sse2, Arith::sse2, 4, true},
          {"avx", sgemm_blocked_avx, Arith::avx, 8, avx},
          {"fma", sgemm_blocked_fma, Arith::fused, 8, fma},
          {"fma_avx2", sgemm_blocked_fma_avx2, Arith::fused, 8, fma && avx2}};
}

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

// The bit pattern as 0x........ (stream manipulators do not carry across the
// pieces of a gtest message).
std::string hex_bits(float v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(bits(v)));
  return text;
}

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();
// A NaN with a payload of its own, to tell untouched storage from results.
const float marker = std::bit_cast<float>(0x7FC0BEEFu);

// A strided matrix inside its own storage, which is padded around the
// elements so that stray reads (ASan) and writes (marker check) show.
enum class Layout { row_major, col_major, row_major_padded, reversed_rows, strided, one_row };

struct Matrix {
  std::vector<float> store;
  int64_t base = 0, row_stride = 0, col_stride = 0;
  uint64_t rows = 0, cols = 0;

  float* origin() { return store.data() + base; }
  float& at(uint64_t i, uint64_t j) {
    return store[static_cast<std::size_t>(base + int64_t(i) * row_stride + int64_t(j) * col_stride)];
  }
};

Matrix make_matrix(uint64_t rows, uint64_t cols, Layout layout, float fill) {
  Matrix mat;
  mat.rows = rows;
  mat.cols = cols;
  const int64_t r = int64_t(rows), c = int64_t(cols);
  switch (layout) {
    case Layout::row_major:
      mat.row_stride = c, mat.col_stride = 1;
      mat.store.assign(std::size_t(r * c), fill);
      break;
    case Layout::col_major:
      mat.row_stride = 1, mat.col_stride = r;
      mat.store.assign(std::size_t(r * c), fill);
      break;
    case Layout::row_major_padded:  // 3 spare elements per row and around
      mat.row_stride = c + 3, mat.col_stride = 1, mat.base = 3;
      mat.store.assign(std::size_t(r * (c + 3) + 6), fill);
      break;
    case Layout::reversed_rows:  // walked from the last row upwards
      mat.row_stride = -c, mat.col_stride = 1, mat.base = (r > 0 ? r - 1 : 0) * c;
      mat.store.assign(std::size_t(r * c), fill);
      break;
    case Layout::strided:  // neither stride 1: every other element, by columns
      mat.row_stride = 2, mat.col_stride = 2 * r + 1;
      mat.store.assign(std::size_t(std::max<int64_t>(1, 2 * r + (2 * r + 1) * c)), fill);
      break;
    case Layout::one_row:  // row stride 0: every row is the same stored row
      mat.row_stride = 0, mat.col_stride = 1;
      mat.store.assign(std::size_t(c), fill);
      break;
  }
  if (mat.store.empty()) mat.store.assign(1, fill);
  return mat;
}

void fill_random(Matrix& mat, std::mt19937& gen) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (uint64_t i = 0; i < mat.rows; ++i)
    for (uint64_t j = 0; j < mat.cols; ++j) mat.at(i, j) = dist(gen);
}

// The specified arithmetic written out per element: block-wise sums over
// depth blocks of 256, each block combined with C by the set's formula for a
// full or a border tile, with beta only in the first block.
Matrix reference(Arith arith, uint64_t tile_cols, uint64_t m, uint64_t k, uint64_t n,
                 float alpha, Matrix& a, Matrix& b, float beta, const Matrix& c_in) {
  Matrix c = c_in;
  const bool zero_beta = beta == 0.0f;
  for (uint64_t i = 0; i < m; ++i) {
    for (uint64_t j = 0; j < n; ++j) {
      float& out = c.at(i, j);
      if (k == 0) {
        out = zero_beta ? 0.0f : beta * out;
        continue;
      }
      const bool full = i / 8 * 8 + 8 <= m && j / tile_cols * tile_cols + tile_cols <= n;
      for (uint64_t pc = 0; pc < k; pc += 256) {
        float s = 0.0f;
        for (uint64_t l = pc; l < std::min(k, pc + 256); ++l) {
          if (arith == Arith::fused) {
            s = std::fma(a.at(i, l), b.at(l, j), s);
          } else {
            const float product = a.at(i, l) * b.at(l, j);
            s = s + product;
          }
        }
        const float bb = pc == 0 ? beta : 1.0f;
        const bool bz = bb == 0.0f;
        float x = out;
        if (arith == Arith::sse2) {
          const float t = alpha * s;
          out = bz ? t : t + bb * x;
        } else if (full) {
          const float add = bz ? 0.0f : bb * x;
          if (arith == Arith::avx) {
            const float t = alpha * s;
            out = t + add;
          } else {
            out = std::fma(alpha, s, add);
          }
        } else {
          float t;
          if (arith == Arith::avx) {
            const float scaled = alpha * s;
            t = scaled + 0.0f;
          } else {
            t = std::fma(alpha, s, 0.0f);
          }
          const float old = x * bb;
          out = bz ? t : old + t;
        }
      }
    }
  }
  return c;
}

// Bit equality of the whole storage: results and untouched padding alike.
::testing::AssertionResult same_bits(const Matrix& got, const Matrix& want) {
  for (std::size_t e = 0; e < want.store.size(); ++e)
    if (bits(got.store[e]) != bits(want.store[e]))
      return ::testing::AssertionFailure()
             << "storage element " << e << ": got " << got.store[e] << " ("
             << hex_bits(got.store[e]) << "), want " << want.store[e] << " ("
             << hex_bits(want.store[e]) << ")";
  return ::testing::AssertionSuccess();
}

void run(const KernelSet& set, uint64_t m, uint64_t k, uint64_t n, float alpha, Matrix& a,
         Matrix& b, float beta, Matrix& c) {
  set.driver(m, k, n, alpha, a.origin(), a.row_stride, a.col_stride, b.origin(), b.row_stride,
             b.col_stride, beta, c.origin(), c.row_stride, c.col_stride);
}

struct Shape {
  uint64_t m, k, n;
  float alpha, beta;
  Layout a, b, c;
};

const Shape shapes[] = {
    // single tiles, full and partial, shallow and odd depth
    {1, 1, 1, 1.0f, 0.0f, Layout::row_major, Layout::row_major, Layout::row_major},
    {8, 8, 8, 1.0f, 0.0f, Layout::row_major, Layout::row_major, Layout::row_major},
    {8, 5, 8, 0.1f, 0.5f, Layout::row_major, Layout::col_major, Layout::row_major},
    {3, 7, 5, 1.0f, 0.0f, Layout::row_major, Layout::row_major, Layout::row_major_padded},
    {3, 7, 5, 0.1f, 0.5f, Layout::col_major, Layout::row_major, Layout::strided},
    {16, 1, 12, 0.1f, 0.5f, Layout::row_major, Layout::col_major, Layout::col_major},
    // full and border tiles mixed, beta applied to an old C, two depth blocks
    {17, 300, 13, 0.1f, 0.5f, Layout::row_major, Layout::col_major, Layout::row_major_padded},
    {24, 40, 16, -1.0f, 1.0f, Layout::row_major, Layout::row_major, Layout::row_major},
    // a beta whose products are not exact: beta * C is rounded on its own
    {20, 270, 19, 0.7f, 0.3f, Layout::row_major, Layout::col_major, Layout::row_major},
    {20, 30, 19, 0.1f, 0.3f, Layout::col_major, Layout::row_major, Layout::col_major},
    // one further block of a single row, column or depth step
    {65, 33, 9, 1.0f, 0.0f, Layout::row_major, Layout::col_major, Layout::row_major},
    {9, 20, 1025, 0.1f, 0.5f, Layout::row_major, Layout::row_major, Layout::row_major},
    {12, 257, 12, 1.0f, 0.0f, Layout::row_major, Layout::col_major, Layout::row_major},
    {16, 513, 16, 0.1f, -2.0f, Layout::col_major, Layout::row_major, Layout::col_major},
    // column-major and strided C, negative strides on every operand
    {20, 30, 24, 0.1f, 0.5f, Layout::row_major, Layout::row_major, Layout::col_major},
    {20, 30, 24, 0.1f, 0.5f, Layout::row_major, Layout::row_major, Layout::strided},
    {19, 30, 21, 0.1f, 0.5f, Layout::reversed_rows, Layout::reversed_rows, Layout::reversed_rows},
    {16, 30, 16, 1.0f, 0.0f, Layout::strided, Layout::strided, Layout::strided},
    // zero strides on the read-only operands (one row of A, one row of B)
    {12, 9, 10, 0.1f, 0.5f, Layout::one_row, Layout::one_row, Layout::row_major},
};

std::string describe(const KernelSet& set, const Shape& s) {
  return std::string(set.name) + " " + std::to_string(s.m) + "x" + std::to_string(s.k) + "x" +
         std::to_string(s.n) + " alpha " + std::to_string(s.alpha) + " beta " +
         std::to_string(s.beta) + " layouts " + std::to_string(int(s.a)) +
         std::to_string(int(s.b)) + std::to_string(int(s.c));
}

}  // namespace

TEST(Sgemm, EveryKernelSetMatchesItsArithmeticBitForBit) {
  std::mt19937 gen(7);
  for (const Shape& s : shapes) {
    Matrix a = make_matrix(s.m, s.k, s.a, marker);
    Matrix b = make_matrix(s.k, s.n, s.b, marker);
    fill_random(a, gen);
    fill_random(b, gen);
    // With beta zero the old C is NaN: it must never be read.
    Matrix c0 = make_matrix(s.m, s.n, s.c, marker);
    if (s.beta == 0.0f)
      for (uint64_t i = 0; i < s.m; ++i)
        for (uint64_t j = 0; j < s.n; ++j) c0.at(i, j) = nan_f;
    else
      fill_random(c0, gen);
    for (const KernelSet& set : kernel_sets()) {
      if (!set.supported) continue;
      SCOPED_TRACE(describe(set, s));
      Matrix c = c0;
      run(set, s.m, s.k, s.n, s.alpha, a, b, s.beta, c);
      EXPECT_TRUE(same_bits(c, reference(set.arith, set.tile_cols, s.m, s.k, s.n, s.alpha, a, b,
                                         s.beta, c0)));
    }
  }
}

TEST(Sgemm, SpecialValuesOfAlphaBetaAndEmptyProducts) {
  std::mt19937 gen(11);
  struct Case {
    uint64_t m, k, n;
    float alpha, beta;
    float a_special;  // written into A(1, 0) when not zero
    const char* what;
  };
  const Case cases[] = {
      {0, 5, 7, 1.0f, 0.0f, 0.0f, "m = 0 leaves C alone"},
      {7, 5, 0, 1.0f, nan_f, 0.0f, "n = 0 leaves C alone, NaN beta too"},
      {9, 0, 11, 2.0f, 0.0f, 0.0f, "k = 0, beta 0: +0.0 everywhere"},
      {9, 0, 11, 2.0f, 3.0f, 0.0f, "k = 0 scales C by beta"},
      {9, 0, 11, 2.0f, nan_f, 0.0f, "k = 0, NaN beta"},
      {9, 0, 11, 2.0f, -0.0f, 0.0f, "k = 0, beta -0.0 is beta 0"},
      {9, 6, 11, 1.0f, -0.0f, 0.0f, "beta -0.0 is beta 0"},
      {9, 6, 11, 1.0f, nan_f, 0.0f, "NaN beta"},
      {9, 6, 11, 0.0f, 0.5f, inf_f, "alpha 0 with an infinity in A"},
      {9, 6, 11, 1.0f, 1.0f, nan_f, "NaN in A travels"},
  };
  for (const Case& cs : cases) {
    Matrix a = make_matrix(cs.m, cs.k, Layout::row_major, marker);
    Matrix b = make_matrix(cs.k, cs.n, Layout::row_major, marker);
    fill_random(a, gen);
    fill_random(b, gen);
    if (cs.a_special != 0.0f) a.at(1, 0) = cs.a_special;
    Matrix c0 = make_matrix(cs.m, cs.n, Layout::row_major_padded, marker);
    fill_random(c0, gen);
    if (cs.m > 2 && cs.n > 2 && cs.a_special == 0.0f) {
      c0.at(0, 0) = nan_f;
      c0.at(2, 1) = -inf_f;
      c0.at(1, 2) = inf_f;
    }
    for (const KernelSet& set : kernel_sets()) {
      if (!set.supported) continue;
      SCOPED_TRACE(std::string(set.name) + ": " + cs.what);
      Matrix c = c0;
      run(set, cs.m, cs.k, cs.n, cs.alpha, a, b, cs.beta, c);
      const Matrix want =
          reference(set.arith, set.tile_cols, cs.m, cs.k, cs.n, cs.alpha, a, b, cs.beta, c0);
      EXPECT_TRUE(same_bits(c, want));
      // What the reference encodes, stated directly.
      for (uint64_t i = 0; i < cs.m; ++i) {
        for (uint64_t j = 0; j < cs.n; ++j) {
          const float v = c.at(i, j);
          if (std::isnan(cs.beta)) {
            EXPECT_TRUE(std::isnan(v));
          }
          if (cs.beta == 0.0f && cs.a_special == 0.0f) {
            EXPECT_FALSE(std::isnan(v));
          }
          if (cs.k == 0 && cs.beta == 0.0f) {
            EXPECT_EQ(bits(v), 0u);
          }
          if (cs.a_special == inf_f && cs.k > 0) {
            EXPECT_EQ(std::isnan(v), i == 1);
          }
        }
      }
      if (cs.m == 0 || cs.n == 0) {
        EXPECT_TRUE(same_bits(c, c0));
      }
    }
  }
}

TEST(Sgemm, ZeroSumsAndSingleProducts) {
  for (const KernelSet& set : kernel_sets()) {
    if (!set.supported) continue;
    SCOPED_TRACE(set.name);
    // 1 x 1 x 1: the product rounded once; a zero product is stored as +0.0.
    const float a = 1.1f, b = 3.3f, neg = -1.0f, zero = 0.0f;
    float c = marker;
    set.driver(1, 1, 1, 1.0f, &a, 1, 1, &b, 1, 1, 0.0f, &c, 1, 1);
    EXPECT_EQ(bits(c), bits(static_cast<float>(double(a) * double(b))));
    set.driver(1, 1, 1, 1.0f, &zero, 1, 1, &neg, 1, 1, 0.0f, &c, 1, 1);
    EXPECT_EQ(bits(c), 0u);

    // Sums of +0.0 times alpha = -1: the 8x8 kernels add +0.0 and store
    // +0.0, the baseline kernel stores alpha * s = -0.0. Full and border
    // tiles alike.
    const std::vector<float> zeros(12 * 4, 0.0f), ones(4 * 12, 1.0f);
    std::vector<float> out(12 * 12, marker);
    set.driver(12, 4, 12, -1.0f, zeros.data(), 4, 1, ones.data(), 12, 1, 0.0f, out.data(), 12,
               1);
    const uint32_t want = set.arith == Arith::sse2 ? 0x80000000u : 0u;
    for (float v : out) EXPECT_EQ(bits(v), want);
  }
}

TEST(Sgemm, LeafGramMatrixIsExactlySymmetric) {
  // The build's leaf call: G = X * X^T for 9 rows of 300, G's old content
  // (NaN) never read.
  const uint64_t s = 9, d = 300;
  std::mt19937 gen(3);
  Matrix x = make_matrix(s, d, Layout::row_major, marker);
  fill_random(x, gen);
  Matrix xt;  // the same storage read as the transpose
  xt.store = x.store, xt.rows = d, xt.cols = s, xt.row_stride = 1, xt.col_stride = d;
  for (const KernelSet& set : kernel_sets()) {
    if (!set.supported) continue;
    SCOPED_TRACE(set.name);
    Matrix g = make_matrix(s, s, Layout::row_major, nan_f);
    const Matrix g0 = g;
    set.driver(s, d, s, 1.0f, x.origin(), int64_t(d), 1, x.origin(), 1, int64_t(d), 0.0f,
               g.origin(), int64_t(s), 1);
    EXPECT_TRUE(same_bits(g, reference(set.arith, set.tile_cols, s, d, s, 1.0f, x, xt, 0.0f, g0)));
    for (uint64_t i = 0; i < s; ++i)
      for (uint64_t j = 0; j < s; ++j) {
        EXPECT_FALSE(std::isnan(g.at(i, j)));
        EXPECT_EQ(bits(g.at(i, j)), bits(g.at(j, i))) << i << ", " << j;
      }
  }
}

TEST(Sgemm, FusedTileKernelTakesItsStepsInDepthOrderAtEveryDepth) {
  // The fused kernel runs eight steps per pass and the rest one or four at a
  // time: every depth remainder, both orientations (the exchanged one puts B
  // before A in the walk) and both C formulas, against the step rule written
  // out. Small integers show a product landing in the wrong element exactly
  // (many equal values, exact sums); random values show the order.
  if ((cpu_feature_word() & FEATURE_FMA) == 0) GTEST_SKIP();
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::uniform_int_distribution<int> small(-3, 3);
  constexpr uint64_t max_depth = 256;
  // A and B panels in one aligned block, as in the driver's scratch.
  alignas(32) static float panels[2 * 8 * max_depth];
  float* const pa = panels;
  float* const pb = panels + 8 * max_depth;
  std::vector<uint64_t> depths;
  for (uint64_t d = 1; d <= 40; ++d) depths.push_back(d);
  for (uint64_t d : {63, 64, 65, 127, 128, 129, 191, 192, 193, 249, 250, 251, 252, 253, 254,
                     255, 256})
    depths.push_back(d);
  for (const bool integers : {true, false}) {
    for (float& v : panels) v = integers ? float(small(gen)) : dist(gen);
    for (const uint64_t depth : depths) {
      for (const bool col_major : {false, true}) {
        for (const bool with_beta : {false, true}) {
          SCOPED_TRACE(std::string(integers ? "integers" : "random") + " depth " +
                       std::to_string(depth) + (col_major ? " col-major" : " row-major") +
                       (with_beta ? " beta 0.5" : " beta 0"));
          const float alpha = with_beta ? 0.1f : 1.0f, beta = with_beta ? 0.5f : 0.0f;
          // The tile inside 72 floats with a spare float after each row
          // (row-major) or column (col-major): only the tile is written.
          float c[72], want[72];
          for (float& v : c) v = with_beta ? dist(gen) : nan_f;
          std::memcpy(want, c, sizeof c);
          const int64_t rs = col_major ? 1 : 9, cs = col_major ? 9 : 1;
          for (uint64_t i = 0; i < 8; ++i)
            for (uint64_t j = 0; j < 8; ++j) {
              float sum = 0.0f;
              for (uint64_t l = 0; l < depth; ++l)
                sum = std::fma(pa[8 * l + i], pb[8 * l + j], sum);
              float& x = want[int64_t(i) * rs + int64_t(j) * cs];
              x = std::fma(alpha, sum, with_beta ? beta * x : 0.0f);
            }
          tile_kernel_fma(depth, alpha, pa, pb, beta, c, rs, cs);
          for (int e = 0; e < 72; ++e)
            ASSERT_EQ(bits(c[e]), bits(want[e])) << "storage element " << e;
        }
      }
    }
  }
}

TEST(Sgemm, TwelveColumnKernelGivesEachElementItsFullTileValue) {
  // The fused sets' 8 + 4 column kernel against the step rule written out:
  // every depth remainder of its four-step loop, the four extra columns from
  // either half of their panel, contiguous and strided rows of C, both C
  // formulas, integer panels (a product in the wrong element shows exactly)
  // and random ones (the order shows). Only the 8 x 12 elements are written.
  if ((cpu_feature_word() & FEATURE_FMA) == 0) GTEST_SKIP();
  std::mt19937 gen(19);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::uniform_int_distribution<int> small(-3, 3);
  constexpr uint64_t max_depth = 256;
  alignas(32) static float panels[3 * 8 * max_depth];
  const float* const pa = panels;
  const float* const pb = panels + 8 * max_depth;
  const float* const ph = panels + 16 * max_depth;
  std::vector<uint64_t> depths;
  for (uint64_t d = 1; d <= 13; ++d) depths.push_back(d);
  for (uint64_t d : {95, 96, 97, 127, 128, 129, 254, 255, 256}) depths.push_back(d);
  for (const bool integers : {true, false}) {
    for (float& v : panels) v = integers ? float(small(gen)) : dist(gen);
    for (const uint64_t depth : depths)
      for (const uint64_t half : {0, 4})
        for (const bool strided : {false, true})
          for (const bool with_beta : {false, true}) {
            SCOPED_TRACE(std::string(integers ? "integers" : "random") + " depth " +
                         std::to_string(depth) + " half " + std::to_string(half) +
                         (strided ? " strided" : " contiguous") +
                         (with_beta ? " beta 0.5" : " beta 0"));
            const float alpha = with_beta ? 0.1f : 1.0f, beta = with_beta ? 0.5f : 0.0f;
            // 8 rows of 12 columns (the extra 4 after the tile), a spare
            // float after each row; strided: every other float of 26.
            const int64_t cs = strided ? 2 : 1, rs = strided ? 26 : 13;
            float c[8 * 26], want[8 * 26];
            for (float& v : c) v = with_beta ? dist(gen) : nan_f;
            std::memcpy(want, c, sizeof c);
            for (uint64_t i = 0; i < 8; ++i)
              for (uint64_t j = 0; j < 12; ++j) {
                const float* const q = j < 8 ? pb + j : ph + half + (j - 8);
                float sum = 0.0f;
                for (uint64_t l = 0; l < depth; ++l) sum = std::fma(pa[8 * l + i], q[8 * l], sum);
                float& x = want[int64_t(i) * rs + int64_t(j) * cs];
                x = std::fma(alpha, sum, with_beta ? beta * x : 0.0f);
              }
            wide_tile_kernel_fma(depth, alpha, pa, pb, ph + half, beta, c, c + 8 * cs, rs, cs);
            for (std::size_t e = 0; e < std::size(c); ++e)
              ASSERT_EQ(bits(c[e]), bits(want[e])) << "storage element " << e;
          }
  }
}

TEST(Sgemm, ColumnGroupsAndTheirBordersOnTieHeavyInputs) {
  // Sizes around the groups of three column tiles that the fused sets take
  // at once (n = 23 ... 49 and past a column block), with border rows inside
  // a group, several depth blocks and every C layout, on integer-valued
  // operands with repeated rows and columns (many equal sums) and on random
  // ones; every set against its arithmetic, and fma against fma_avx2.
  struct Case {
    uint64_t m, k, n;
    float alpha, beta;
    Layout c;
  };
  const Case cases[] = {
      {8, 7, 24, 1.0f, 0.0f, Layout::row_major},
      {16, 4, 23, 1.0f, 0.0f, Layout::row_major},
      {13, 130, 25, 0.1f, 0.5f, Layout::row_major_padded},
      {64, 96, 48, 1.0f, 0.0f, Layout::row_major},
      {65, 128, 49, 1.0f, 0.0f, Layout::row_major},
      {72, 300, 47, 0.7f, 0.3f, Layout::strided},
      {9, 257, 1049, 1.0f, 0.0f, Layout::row_major},
      {20, 30, 40, 0.1f, 0.5f, Layout::reversed_rows},
      {24, 30, 40, 0.1f, 0.5f, Layout::col_major},
  };
  std::mt19937 gen(23);
  std::uniform_int_distribution<int> small(-2, 2);
  for (const bool integers : {true, false}) {
    for (const Case& t : cases) {
      Matrix a = make_matrix(t.m, t.k, Layout::row_major, marker);
      Matrix b = make_matrix(t.k, t.n, Layout::col_major, marker);
      if (integers) {
        for (uint64_t i = 0; i < t.m; ++i)
          for (uint64_t l = 0; l < t.k; ++l) a.at(i, l) = i % 3 == 1 ? a.at(i - 1, l) : float(small(gen));
        for (uint64_t l = 0; l < t.k; ++l)
          for (uint64_t j = 0; j < t.n; ++j) b.at(l, j) = j % 4 == 2 ? b.at(l, j - 1) : float(small(gen));
      } else {
        fill_random(a, gen);
        fill_random(b, gen);
      }
      Matrix c0 = make_matrix(t.m, t.n, t.c, marker);
      for (uint64_t i = 0; i < t.m; ++i)
        for (uint64_t j = 0; j < t.n; ++j)
          c0.at(i, j) = t.beta == 0.0f ? nan_f : (integers ? float(small(gen)) : 0.25f * float(j));
      std::vector<Matrix> fused;
      for (const KernelSet& set : kernel_sets()) {
        if (!set.supported) continue;
        SCOPED_TRACE(std::string(set.name) + (integers ? " integers " : " random ") +
                     std::to_string(t.m) + "x" + std::to_string(t.k) + "x" +
                     std::to_string(t.n) + " layout " + std::to_string(int(t.c)));
        Matrix c = c0;
        run(set, t.m, t.k, t.n, t.alpha, a, b, t.beta, c);
        EXPECT_TRUE(same_bits(c, reference(set.arith, set.tile_cols, t.m, t.k, t.n, t.alpha, a, b,
                                           t.beta, c0)));
        if (set.arith == Arith::fused) fused.push_back(c);
      }
      if (fused.size() == 2) {
        EXPECT_TRUE(same_bits(fused[0], fused[1]));
      }
    }
  }
}

TEST(Sgemm, PackedBGivesSgemmsBitsInEveryRowBlock) {
  // The leaf's use: X^T packed once, then G's rows taken a block at a time
  // (blocks on tile boundaries and a ragged last one), against one sgemm of
  // the whole product. Sizes cross the column groups, a column block and
  // several depth blocks; tie-heavy integer rows (repeats, so many equal
  // sums) and random ones; the packed buffer reused from a larger leaf.
  struct Case {
    uint64_t c, d, block;
  };
  const Case cases[] = {{2, 3, 64}, {23, 7, 8}, {49, 256, 16}, {100, 257, 64},
                        {1100, 520, 64}, {130, 784, 40}};
  std::mt19937 gen(41);
  std::uniform_int_distribution<int> small(-2, 2);
  PackedB xt;
  for (const bool integers : {true, false}) {
    for (const Case& t : cases) {
      SCOPED_TRACE(std::string(integers ? "integers " : "random ") + std::to_string(t.c) + "x" +
                   std::to_string(t.d) + " block " + std::to_string(t.block));
      std::vector<float> x(t.c * t.d);
      for (uint64_t i = 0; i < t.c; ++i)
        for (uint64_t l = 0; l < t.d; ++l)
          x[i * t.d + l] = integers ? (i % 3 == 2 ? x[(i - 1) * t.d + l] : float(small(gen)))
                                    : std::uniform_real_distribution<float>(-1.0f, 1.0f)(gen);
      const int64_t sd = int64_t(t.d), sc = int64_t(t.c);
      std::vector<float> whole(t.c * t.c, nan_f), rows(t.c * t.c, nan_f);
      sgemm(t.c, t.d, t.c, 1.0f, x.data(), sd, 1, x.data(), 1, sd, 0.0f, whole.data(), sc, 1);
      pack_b(t.d, t.c, x.data(), 1, sd, xt);
      EXPECT_EQ(xt.k(), t.d);
      EXPECT_EQ(xt.n(), t.c);
      for (uint64_t first = 0; first < t.c; first += t.block) {
        const uint64_t m = std::min(t.block, t.c - first);
        sgemm_packed_b(m, t.d, t.c, 1.0f, x.data() + first * t.d, sd, 1, xt, 0.0f,
                       rows.data() + first * t.c, sc, 1);
      }
      for (std::size_t e = 0; e < whole.size(); ++e)
        ASSERT_EQ(bits(rows[e]), bits(whole[e])) << "element " << e;
    }
  }
  // Alpha, beta and a column-major C take the same path as in sgemm.
  std::vector<float> a(30 * 20), b(20 * 40);
  for (float& v : a) v = float(small(gen)) * 0.1f;
  for (float& v : b) v = float(small(gen)) * 0.3f;
  std::vector<float> c1(30 * 40), c2;
  for (std::size_t e = 0; e < c1.size(); ++e) c1[e] = 0.25f * float(e % 7);
  c2 = c1;
  sgemm(30, 20, 40, 0.1f, a.data(), 20, 1, b.data(), 40, 1, 0.5f, c1.data(), 1, 30);
  pack_b(20, 40, b.data(), 40, 1, xt);
  sgemm_packed_b(30, 20, 40, 0.1f, a.data(), 20, 1, xt, 0.5f, c2.data(), 1, 30);
  for (std::size_t e = 0; e < c1.size(); ++e) ASSERT_EQ(bits(c1[e]), bits(c2[e])) << e;
}

TEST(Sgemm, DispatchPicksTheFastestSupportedSet) {
  // The compiler's own detector as a witness of the feature word, under the
  // build's cap, which holds for the multiply too.
  __builtin_cpu_init();
  const bool avx = ORVEX_MAX_ISA_LEVEL >= 1 && __builtin_cpu_supports("avx");
  const bool fma = ORVEX_MAX_ISA_LEVEL >= 2 && avx && __builtin_cpu_supports("fma");
  const bool avx2 = ORVEX_MAX_ISA_LEVEL >= 2 && avx && __builtin_cpu_supports("avx2");
  const SimdLevel want = fma ? (avx2 ? SimdLevel::fma_avx2 : SimdLevel::fma)
                             : (avx ? SimdLevel::avx : SimdLevel::sse2);
  // On the development machine (FMA and AVX2) this is fma_avx2.
  EXPECT_EQ(choose_simd_level(), want);

  // sgemm gives the chosen set's bits, which differ from the unfused sets'
  // for products that are not exact.
  const uint64_t m = 20, k = 50, n = 20;
  std::mt19937 gen(5);
  Matrix a = make_matrix(m, k, Layout::row_major, marker);
  Matrix b = make_matrix(k, n, Layout::row_major, marker);
  fill_random(a, gen);
  fill_random(b, gen);
  Matrix via_sgemm = make_matrix(m, n, Layout::row_major, 0.0f);
  Matrix via_set = via_sgemm, via_sse2 = via_sgemm;
  sgemm(m, k, n, 1.0f, a.origin(), a.row_stride, a.col_stride, b.origin(), b.row_stride,
        b.col_stride, 0.0f, via_sgemm.origin(), via_sgemm.row_stride, via_sgemm.col_stride);
  const std::vector<KernelSet> sets = kernel_sets();  // in SimdLevel order
  run(sets[static_cast<std::size_t>(want)], m, k, n, 1.0f, a, b, 0.0f, via_set);
  run(sets[0], m, k, n, 1.0f, a, b, 0.0f, via_sse2);
  EXPECT_TRUE(same_bits(via_sgemm, via_set));
  if (fma) {
    EXPECT_NE(via_sgemm.store, via_sse2.store);
  }
}

TEST(Sgemm, PackingWritesBitCopiesAndZeroLanes) {
  // Both packing routines against the layout written out: panels of width W,
  // step-major, +0.0 past the last lane, for unit, strided and negative
  // strides.
  const bool avx2 = (cpu_feature_word() & FEATURE_AVX2) != 0;
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  const int64_t rows = 40, cols = 40;
  std::vector<float> src(rows * cols);
  for (float& v : src) v = dist(gen);
  src[5] = -0.0f;
  src[6] = nan_f;
  struct Case {
    uint64_t depth, len, width;
    int64_t base, panel_stride, depth_stride;
  };
  const Case cases[] = {
      {19, 8, 8, 0, cols, 1},            // lanes are rows (transposing)
      {19, 21, 8, 0, cols, 1},           // with a partial last panel
      {40, 24, 8, 0, cols, 1},           // deep enough to fetch the next rows ahead
      {17, 16, 8, 0, 1, cols},           // lanes side by side
      {17, 13, 4, 0, 1, cols},           // baseline B panels
      {9, 11, 4, 0, cols, 1},
      {10, 16, 8, (rows - 1) * cols, -cols, 1},  // rows walked upwards
      {7, 9, 8, 3, 2, 3 * cols},          // neither stride 1
  };
  for (const Case& cs : cases) {
    const uint64_t panels = (cs.len + cs.width - 1) / cs.width;
    std::vector<float> want(panels * cs.width * cs.depth);
    for (uint64_t p = 0; p < panels; ++p)
      for (uint64_t l = 0; l < cs.depth; ++l)
        for (uint64_t t = 0; t < cs.width; ++t) {
          const uint64_t lane = p * cs.width + t;
          want[p * cs.width * cs.depth + l * cs.width + t] =
              lane < cs.len ? src[std::size_t(cs.base + int64_t(lane) * cs.panel_stride +
                                              int64_t(l) * cs.depth_stride)]
                            : 0.0f;
        }
    std::vector<float> got(want.size(), marker);
    pack_panels(cs.depth, cs.len, got.data(), src.data() + cs.base, cs.panel_stride,
                cs.depth_stride, cs.width);
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(float)))
        << "pack_panels depth " << cs.depth << " len " << cs.len;
    if (avx2) {
      std::fill(got.begin(), got.end(), marker);
      pack_panels_avx2(cs.depth, cs.len, got.data(), src.data() + cs.base, cs.panel_stride,
                       cs.depth_stride, cs.width);
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(float)))
          << "pack_panels_avx2 depth " << cs.depth << " len " << cs.len;
    }
  }
}

TEST(Sgemm, ConcurrentCallsKeepTheirOwnTileBuffers) {
  // Border tiles pass through the per-thread tile buffer: threads running
  // at once, each on its own shape, get what they get alone, every time.
  const uint64_t m = 13, k = 70, n = 11;
  std::mt19937 gen(13);
  Matrix a = make_matrix(m, k, Layout::row_major, marker);
  Matrix b = make_matrix(k, n, Layout::row_major, marker);
  fill_random(a, gen);
  fill_random(b, gen);
  constexpr int threads = 4;
  const auto multiply = [&](int t, Matrix& c) {
    sgemm(m - t, k, n, 1.0f + t, a.origin(), a.row_stride, 1, b.origin(), b.row_stride, 1, 0.0f,
          c.origin(), c.row_stride, 1);
  };
  std::vector<Matrix> alone;
  for (int t = 0; t < threads; ++t) {
    alone.push_back(make_matrix(m, n, Layout::row_major, 0.0f));
    multiply(t, alone[t]);
  }
  std::vector<int> mismatches(threads, 0);
  std::latch start(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      Matrix c = make_matrix(m, n, Layout::row_major, 0.0f);
      start.arrive_and_wait();
      for (int round = 0; round < 2000; ++round) {
        multiply(t, c);
        mismatches[t] += std::memcmp(c.store.data(), alone[t].store.data(),
                                     c.store.size() * sizeof(float)) != 0;
      }
    });
  for (std::thread& th : pool) th.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}
