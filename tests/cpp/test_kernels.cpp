// Every kernel family at every instruction-set level this processor runs
// (under the build's cap), through the table, against the plain form of
// level 0 or the literal rule it follows, on inputs with many ties.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/dataset.hpp"
#include "core/hashprune/reservoir.hpp"
#include "core/hashprune/row_scan.hpp"
#include "core/hnsw.hpp"
#include "core/kernels/table.hpp"
#include "core/metric.hpp"
#include "core/robust_prune.hpp"
#include "cpu/features.hpp"
#include "tests/cpp/fixtures.hpp"

using namespace orvex;

namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

std::vector<float> uniform_rows(std::size_t n, std::size_t d, unsigned seed, float shift) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> v(n * d);
  for (float& x : v) x = u(gen) + shift;
  return v;
}

// The lane order written out literally, element by element.
float l2_sq_reference(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t L = a.size(), P = L / 8 * 8;
  float s[16] = {};
  for (std::size_t i = 0; i < P; ++i) {
    float t = a[i] - b[i];
    volatile float sq = t * t;
    s[i % 16] = s[i % 16] + sq;
  }
  float A[4], B[4];
  for (int j = 0; j < 4; ++j) {
    A[j] = s[j] + s[8 + j];
    B[j] = s[4 + j] + s[12 + j];
  }
  float total = (((B[0] + B[1]) + B[2]) + B[3]) + (((A[0] + A[1]) + A[2]) + A[3]);
  for (std::size_t i = P; i < L; ++i) {
    float t = a[i] - b[i];
    volatile float sq = t * t;
    total = total + sq;
  }
  return total;
}

std::vector<L2SqKernel> l2_sq_forms() {
  std::vector<L2SqKernel> ks{l2_sq_scalar};
  for (const int level : test::run_levels()) ks.push_back(kernels_at(level).l2_sq);
  return ks;
}

}  // namespace

// ------------------------------------------------------------------ table

TEST(KernelTable, RowsAndTheProcessLevel) {
  for (int level = 0; level < ISA_LEVELS; ++level) EXPECT_EQ(kernels_at(level).level, level);
  EXPECT_EQ(kernels_at(-1).level, ISA_SSE2);
  EXPECT_EQ(kernels_at(ISA_LEVELS).level, ISA_LEVELS - 1);
  EXPECT_EQ(kernels.level, isa_level());
  EXPECT_LE(isa_level(), ORVEX_MAX_ISA_LEVEL);
  // The plain row measures one query at a time and every pruning pair.
  EXPECT_EQ(kernels_at(ISA_SSE2).seed_rows, SeedRows::row_major);
  EXPECT_EQ(kernels_at(ISA_SSE2).prune_passes, PrunePasses::measured);
  EXPECT_EQ(std::string(isa_name(ISA_AVX2)), "avx2");
  EXPECT_EQ(std::string(isa_name(7)), "unknown");
}

// The feature word against the compiler's own detector, under the cap: a
// processor with AVX2 and FMA runs (and so tests) the AVX2 forms unless the
// build caps it lower.
TEST(KernelTable, DetectorAgreesWithTheCompiler) {
  __builtin_cpu_init();
  int want = ISA_SSE2;
  if (__builtin_cpu_supports("avx")) want = ISA_AVX;
  if (want == ISA_AVX && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    want = ISA_AVX2;
  if (want == ISA_AVX2 && __builtin_cpu_supports("avx512f")) want = ISA_AVX512;
  want = std::min(want, ORVEX_MAX_ISA_LEVEL);
  const uint32_t word = cpu_feature_word();
  EXPECT_NE(word & FEATURE_DETECTED, 0u);
  EXPECT_EQ(isa_level(), want);
  EXPECT_EQ(isa_level_of(word), want);
  EXPECT_EQ(test::run_levels().back(), want);
  EXPECT_EQ((word & FEATURE_AVX) != 0, want >= ISA_AVX);
  EXPECT_EQ((word & FEATURE_AVX512F) != 0, want >= ISA_AVX512);
}

// --------------------------------------------------------------------- l2

TEST(L2Sq, EveryFormFollowsTheLaneOrder) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<std::size_t> lens;
  for (std::size_t l = 0; l <= 40; ++l) lens.push_back(l);
  for (std::size_t l : {47, 63, 64, 65, 96, 100, 128, 129, 300, 960, 1001}) lens.push_back(l);
  for (std::size_t len : lens) {
    for (int rep = 0; rep < 5; ++rep) {
      std::vector<float> a(len), b(len + 3);
      for (auto& x : a) x = u(gen) * (rep + 1);
      for (auto& x : b) x = u(gen);
      std::vector<float> bl(b.begin(), b.begin() + len);
      const float want = l2_sq_reference(a, bl);
      for (auto k : l2_sq_forms())
        EXPECT_EQ(std::bit_cast<uint32_t>(k(a.data(), b.data(), len)),
                  std::bit_cast<uint32_t>(want))
            << "len " << len;
      EXPECT_EQ(std::bit_cast<uint32_t>(l2_sq(a, b)), std::bit_cast<uint32_t>(want));
    }
  }
}

TEST(L2Sq, SpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> a{1, 2, 3, inf, 5, 6, 7, 8, 9};
  std::vector<float> fin{1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (auto k : l2_sq_forms()) {
    EXPECT_TRUE(std::isnan(k(a.data(), a.data(), a.size())));
    const float z = k(fin.data(), fin.data(), fin.size());
    EXPECT_EQ(std::bit_cast<uint32_t>(z), 0u);  // +0
    EXPECT_EQ(std::bit_cast<uint32_t>(k(nullptr, nullptr, 0)), 0u);
  }
}

// The many-rows kernels give l2_sq's bits for every length and row count.
TEST(L2SqRows, SameBitsAsL2Sq) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  constexpr std::size_t ROW = 140;
  std::vector<float> pool(22 * ROW);
  for (auto& x : pool) x = u(gen);
  // Some rows of small integers, so that many sums tie exactly.
  for (std::size_t i = 10 * ROW; i < 16 * ROW; ++i) pool[i] = std::round(pool[i]);
  std::vector<L2SqRowsKernel> ks;
  for (const int level : test::run_levels()) ks.push_back(kernels_at(level).l2_sq_rows);
  for (std::size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 40, 48, 96, 100, 104, 128, 136}) {
    for (std::size_t count = 0; count <= 21; ++count) {
      std::vector<const float*> bs;
      for (std::size_t j = 0; j < count; ++j) bs.push_back(pool.data() + (j + 1) * ROW);
      for (std::size_t v = 0; v < ks.size(); ++v) {
        std::vector<float> got(count);
        ks[v](pool.data(), bs.data(), count, len, got.data());
        for (std::size_t j = 0; j < count; ++j)
          ASSERT_EQ(std::bit_cast<uint32_t>(got[j]),
                    std::bit_cast<uint32_t>(l2_sq_scalar(pool.data(), bs[j], len)))
              << "form " << v << " len " << len << " row " << j;
      }
    }
  }
}

// The grouped-rows kernels give l2_sq's bits for every length, for row
// counts that do not fill the last group and for any number of queries.
TEST(L2SqGroups, SameBitsAsL2Sq) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  constexpr std::size_t ROW = 300, ROWS = 37, QUERIES = 7;
  std::vector<float> pool((ROWS + QUERIES) * ROW);
  for (auto& x : pool) x = u(gen);
  // Rows of small integers (many exact ties), a duplicate row, a query equal
  // to a row, and rows holding an infinity or a NaN.
  for (std::size_t i = 10 * ROW; i < 20 * ROW; ++i) pool[i] = std::round(pool[i]);
  std::copy_n(pool.begin() + 3 * ROW, ROW, pool.begin() + 4 * ROW);
  std::copy_n(pool.begin() + 5 * ROW, ROW, pool.begin() + (ROWS + 1) * ROW);
  pool[21 * ROW + 2] = std::numeric_limits<float>::infinity();
  pool[22 * ROW + 130] = std::numeric_limits<float>::quiet_NaN();
  pool[23 * ROW + 270] = std::numeric_limits<float>::quiet_NaN();  // past the first chunk of 128
  std::vector<const float*> rows(ROWS), qs(QUERIES);
  for (std::size_t j = 0; j < ROWS; ++j) rows[j] = pool.data() + j * ROW;
  for (std::size_t q = 0; q < QUERIES; ++q) qs[q] = pool.data() + (ROWS + q) * ROW;
  struct Kernel {
    const char* name;
    void (*f)(const float* const*, std::size_t, const float*, std::size_t, std::size_t, float*,
              std::size_t);
  };
  std::vector<Kernel> ks;
  for (const int level : test::run_levels()) ks.push_back({isa_name(level), kernels_at(level).l2_sq_groups});
  for (std::size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 40, 48, 96, 100, 104, 128, 136,
                          264, 300}) {
    for (std::size_t count : {0, 1, 15, 16, 17, 33, 37}) {
      const std::vector<float> grouped = group_rows(rows.data(), count, len);
      ASSERT_EQ(grouped.size(), (count + 15) / 16 * 16 * len);
      for (std::size_t nq : {0, 1, 2, 3, 5, 7}) {
        for (const Kernel& k : ks) {
          // Slots past each query's count rows must stay as they were.
          const std::size_t stride = count + 2;
          std::vector<float> out(nq * stride, -1.0f);
          k.f(qs.data(), nq, grouped.data(), count, len, out.data(), stride);
          for (std::size_t q = 0; q < nq; ++q) {
            for (std::size_t j = 0; j < count; ++j)
              ASSERT_EQ(std::bit_cast<uint32_t>(out[q * stride + j]),
                        std::bit_cast<uint32_t>(l2_sq_scalar(qs[q], rows[j], len)))
                  << k.name << " len " << len << " count " << count << " query " << q
                  << " row " << j;
            ASSERT_EQ(out[q * stride + count], -1.0f) << k.name;
            ASSERT_EQ(out[q * stride + count + 1], -1.0f) << k.name;
          }
        }
      }
    }
  }
}

// ------------------------------------------------------------- screens

TEST(GramUpper, EveryFormGivesTheDotProducts) {
  std::mt19937 gen(3);
  for (const int level : test::run_levels()) {
    const GramKernel gram = kernels_at(level).gram_upper;
    for (const std::size_t len : {1, 5, 8, 9, 16, 17, 96}) {
      // Every remainder of the six-row tiles and of the column blocks (8, 16
      // and 32 wide), and a list past one block of 64.
      for (std::size_t count = 1; count <= 70; count += count < 34 ? 1 : 36) {
        std::vector<float> x(count * len);
        for (float& v : x) v = static_cast<float>(static_cast<int>(gen() % 21) - 10) * 0.25f;
        std::vector<const float*> rows(count);
        for (std::size_t j = 0; j < count; ++j) rows[j] = x.data() + j * len;
        const std::size_t stride = (count + 15) / 16 * 16;
        std::vector<float> xt(len * stride), g(gram_rows(count) * stride);
        gram(rows.data(), count, len, xt.data(), g.data(), stride);
        for (std::size_t i = 0; i < count; ++i)
          for (std::size_t j = i; j < count; ++j) {
            double exact = 0.0;
            for (std::size_t t = 0; t < len; ++t) exact += double(rows[i][t]) * double(rows[j][t]);
            // Quarters of small integers: every product and partial sum is exact.
            ASSERT_EQ(double(g[i * stride + j]), exact)
                << isa_name(level) << " " << len << " " << count << " " << i << " " << j;
          }
      }
    }
  }
}

// Rows of the Gram made on demand hold the whole Gram's bits wherever a
// screen may read them: from `from`, in every block of 8 columns holding a
// live bit. Sparse and dense live bits (lone blocks and pairs), every tail,
// lists that fill the last block of their stride or not.
TEST(GramRows, MadeRowsHaveTheWholeGramsBits) {
  if (isa_level() < ISA_AVX2) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 gen(5);
  for (const std::size_t len : {1, 9, 37, 96})
    for (const std::size_t count : {2, 7, 16, 61, 130}) {
      const std::vector<float> x = uniform_rows(count, len, 7, -0.5f);
      std::vector<const float*> rows(count);
      for (std::size_t j = 0; j < count; ++j) rows[j] = x.data() + j * len;
      const std::size_t stride = (count + 15) / 16 * 16;
      std::vector<float> xt(len * stride), whole(gram_rows(count) * stride);
      gram_upper_avx2(rows.data(), count, len, xt.data(), whole.data(), stride);
      std::fill(xt.begin(), xt.end(), kNan);
      gram_transpose_avx2(rows.data(), count, len, xt.data(), stride);
      for (int trial = 0; trial < 30; ++trial) {
        const unsigned density = 1 + trial % 4;  // a quarter .. all
        std::vector<uint64_t> live(stride / 64 + 1, 0);
        for (std::size_t j = 0; j < count; ++j)
          if (gen() % 4 < density) live[j / 64] |= uint64_t{1} << (j % 64);
        const std::size_t from = (gen() % count) & ~std::size_t{7};
        const std::size_t taken = 1 + gen() % 6;
        std::vector<uint32_t> which(taken);
        for (uint32_t& i : which) i = static_cast<uint32_t>(gen() % count);
        std::vector<float> g(gram_rows(count) * stride, kNan);
        gram_rows_avx2(rows.data(), which.data(), taken, len, xt.data(), g.data(), stride,
                       live.data(), from);
        for (const uint32_t i : which)
          for (std::size_t j = std::max<std::size_t>(i, from); j < count; ++j) {
            const std::size_t b = j & ~std::size_t{7};
            if (((live[b / 64] >> (b % 64)) & 0xFFu) == 0) continue;
            ASSERT_EQ(std::bit_cast<uint32_t>(g[i * stride + j]),
                      std::bit_cast<uint32_t>(whole[i * stride + j]))
                << len << " " << count << " trial " << trial << " " << i << " " << j;
          }
      }
    }
}

TEST(DotGroups, EveryFormStaysWithinItsBound) {
  // Not bit-stable by design, but every level's form within the rounding
  // bound screening uses; query counts that leave every remainder of a pass
  // of several queries, and a last group that is not full.
  for (const uint64_t d : {uint64_t{1}, uint64_t{5}, uint64_t{37}, uint64_t{96}}) {
    const uint64_t count = 21, nq = 11;
    const std::vector<float> rows = uniform_rows(count, d, 1, 0.0f);
    const std::vector<float> qv = uniform_rows(nq, d, 2, -0.5f);
    std::vector<const float*> rp(count), qp(nq);
    for (uint64_t j = 0; j < count; ++j) rp[j] = rows.data() + j * d;
    for (uint64_t q = 0; q < nq; ++q) qp[q] = qv.data() + q * d;
    const std::vector<float> packed = group_rows(rp.data(), count, d);
    const double gamma = d * 0x1p-24 / (1 - d * 0x1p-24);
    std::vector<GroupsKernel> forms;
    for (const int level : test::run_levels()) forms.push_back(kernels_at(level).dot_groups);
    for (std::size_t f = 0; f < forms.size(); ++f)
      for (const uint64_t used : {uint64_t{1}, uint64_t{2}, uint64_t{3}, nq}) {
        std::vector<float> out(nq * 32, kNan);
        forms[f](qp.data(), used, packed.data(), count, d, out.data(), 32);
        for (uint64_t q = 0; q < nq; ++q)
          for (uint64_t j = 0; j < 32; ++j) {
            if (q >= used || j >= count) {  // nothing else is written
              EXPECT_TRUE(std::isnan(out[q * 32 + j])) << "form " << f << " d " << d;
              continue;
            }
            double exact = 0, mag = 0;
            for (uint64_t t = 0; t < d; ++t) {
              exact += double(qp[q][t]) * rp[j][t];
              mag += std::fabs(double(qp[q][t]) * rp[j][t]);
            }
            EXPECT_LE(std::fabs(out[q * 32 + j] - exact), gamma * mag)
                << "form " << f << " d " << d << " query " << q << " row " << j;
          }
      }
  }
}

// ------------------------------------------------------------------ prune

// Every level's pruning passes, and every level's screened passes (the
// plain screened form among them), against the rule written out.
TEST(PruneScreened, EveryFormMatchesTheLiteralRule) {
  // Rows the screen must get right: values in tenths (whose squared
  // distances round, so that alpha^2 * dd lands next to the candidates'
  // distances), full 16-float blocks and a tail (d 96 and 37), duplicates,
  // lists longer than one word of live bits, and rows the screen must leave
  // to l2_sq (huge, infinite, NaN).
  std::vector<Kernels> forms;
  for (const int level : test::run_levels()) {
    forms.push_back(kernels_at(level));
    forms.push_back(kernels_at(level));
    forms.back().prune_passes = PrunePasses::screened;
  }
  for (const uint64_t d : {uint64_t{96}, uint64_t{37}}) {
    const uint64_t n = 300;
    std::mt19937 gen(static_cast<unsigned>(d));
    std::vector<float> x(n * d);
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t t = 0; t < d; ++t)
        x[i * d + t] = i % 7 == 6 ? x[(i - 1) * d + t] : 0.1f * static_cast<float>(gen() % 4);
    for (uint64_t t = 0; t < d; ++t) {
      x[250 * d + t] = 0x1p60f * static_cast<float>(t % 3);  // squared norm past 2^100
      x[251 * d + t] = t == 3 ? kInf : 0.0f;
      x[252 * d + t] = t == 5 ? kNan : 0.1f;
    }
    const Dataset ds = make_dataset(x.data(), x.size(), n, d, METRIC_EUCLIDEAN);
    for (const float alpha : {1.2f, 1.0f, 1.5f}) {
      for (uint32_t p = 0; p < 40; ++p) {
        std::vector<Candidate> c;
        std::vector<uint8_t> used(n, 0);
        const std::size_t want = 2 + gen() % 200;
        while (c.size() < want) {
          const uint32_t id = static_cast<uint32_t>(gen() % n);
          if (used[id]) continue;
          used[id] = 1;
          float dist = bf16_widen(bf16_round(l2_sq(ds.row(p), ds.row(id))));
          if (id >= 250 && id <= 252) dist = static_cast<float>(gen() % 4);  // a finite distance
          c.push_back({id, dist});
        }
        // The screen's boundary: some candidates exactly at alpha^2 times
        // their distance to the first one.
        sort_by_dist_id(std::span<Candidate>(c));
        const float a2 = alpha * alpha;
        for (std::size_t j = 1; j < c.size() && c[0].id < 250; j += 5)
          if (c[j].id < 250 || c[j].id > 252)
            c[j].dist = a2 * l2_sq(ds.row(c[0].id), ds.row(c[j].id));
        for (const uint64_t r : {uint64_t{2}, uint64_t{16}, uint64_t{64}, uint64_t{256}}) {
          const std::vector<uint32_t> expect = test::literal_prune(ds, p, c, alpha, r);
          for (const Kernels& k : forms) {
            std::vector<Candidate> fast = c;
            EXPECT_EQ(robust_prune(ds, p, fast, alpha, r, k), expect)
                << isa_name(k.level) << (k.prune_passes == PrunePasses::screened ? " screened" : "")
                << " d " << d << " alpha " << alpha << " r " << r << " p " << p;
          }
        }
      }
    }
  }
}

namespace {

// One level's screened passes over the sorted candidates c of p, called
// with the buffers robust_prune_into gives them (which screens no list
// longer than its limit, so longer ones are tried here).
std::vector<uint32_t> screened_direct(const Kernels& k, const Dataset& ds,
                                      const std::vector<Candidate>& c, float alpha, uint64_t r) {
  const std::size_t count = c.size(), d = ds.d, stride = (count + 15) / 16 * 16;
  std::vector<const float*> rows(count);
  std::vector<uint32_t> ids(count);
  std::vector<float> xt(d * stride), gram(gram_rows(count) * stride), pad(2 * stride, 0.0f);
  for (std::size_t j = 0; j < count; ++j) {
    rows[j] = ds.row(c[j].id).data();
    ids[j] = c[j].id;
    const float nj = ds.norms[c[j].id];
    pad[j] = nj >= 0.0f && nj < SCREEN_NORM_LIMIT ? nj : kNan;
    pad[stride + j] = c[j].dist;
  }
  std::vector<uint64_t> bits(stride / 64 + 1, 0);
  std::vector<uint32_t> open(count);
  std::vector<const float*> open_rows(count + 8);
  std::vector<float> exact(count + 8);
  const ScreenBuffers b{xt.data(),   gram.data(),      pad.data(),       pad.data() + stride,
                        bits.data(), open.data(), open_rows.data(), exact.data()};
  std::vector<uint32_t> out(r);
  out[0] = ids[0];
  out.resize(k.prune_screened(rows.data(), ids.data(), count, stride, d, alpha * alpha,
                              screening_factor(d), SCREEN_FLOOR, r, b, out.data()));
  return out;
}

}  // namespace

// Lists on either side of the lazy passes' limit of 1024 tracked rows, with
// the ties and the rows left to l2_sq of the test above, run to the end
// (r = the list's length) so that many batches of rows are made.
TEST(PruneScreened, LongListsOnBothSidesOfTheLazyLimit) {
  const uint64_t n = 1400, d = 24;
  std::mt19937 gen(11);
  std::vector<float> x(n * d);
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t t = 0; t < d; ++t)
      x[i * d + t] = i % 7 == 6 ? x[(i - 1) * d + t] : 0.1f * static_cast<float>(gen() % 4);
  for (uint64_t t = 0; t < d; ++t) {
    x[1350 * d + t] = 0x1p60f * static_cast<float>(t % 3);
    x[1351 * d + t] = t == 3 ? kInf : 0.0f;
    x[1352 * d + t] = t == 5 ? kNan : 0.1f;
  }
  const Dataset ds = make_dataset(x.data(), x.size(), n, d, METRIC_EUCLIDEAN);
  for (const std::size_t count : {1000, 1024, 1025, 1300})
    for (const float alpha : {1.0f, 1.2f}) {
      const uint32_t p = static_cast<uint32_t>(gen() % 1350);
      std::vector<uint32_t> perm(n);
      for (uint32_t i = 0; i < n; ++i) perm[i] = i;
      std::shuffle(perm.begin(), perm.end(), gen);
      std::vector<Candidate> c;
      for (const uint32_t id : perm) {
        if (c.size() == count) break;
        if (id == p) continue;
        float dist = bf16_widen(bf16_round(l2_sq(ds.row(p), ds.row(id))));
        if (id >= 1350 && id <= 1352) dist = static_cast<float>(gen() % 4);
        c.push_back({id, dist});
      }
      sort_by_dist_id(std::span<Candidate>(c));
      const float a2 = alpha * alpha;
      for (std::size_t j = 1; j < c.size() && c[0].id < 1350; j += 5)
        if (c[j].id < 1350 || c[j].id > 1352)
          c[j].dist = a2 * l2_sq(ds.row(c[0].id), ds.row(c[j].id));
      sort_by_dist_id(std::span<Candidate>(c));
      for (const uint64_t r : {uint64_t{64}, uint64_t{count}}) {
        const std::vector<uint32_t> expect = test::literal_prune(ds, p, c, alpha, r);
        for (const int level : test::run_levels())
          EXPECT_EQ(screened_direct(kernels_at(level), ds, c, alpha, r), expect)
              << isa_name(level) << " count " << count << " alpha " << alpha << " r " << r;
      }
    }
}

// ---------------------------------------------------------------- project

// The sketch's projections give the plain form's bits for every plane
// count and every remainder of the four-rows pass.
TEST(ProjectRows, EveryFormGivesThePlainBits) {
  std::mt19937 gen(21);
  for (const uint64_t d : {uint64_t{1}, uint64_t{7}, uint64_t{29}}) {
    std::vector<float> pt(d * MAX_PLANES);
    for (float& v : pt) v = static_cast<float>(static_cast<int>(gen() % 7) - 3) * 0.3f;
    for (const uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{4}, uint64_t{9}}) {
      std::vector<float> rows(n * d);
      for (float& v : rows) v = gen() % 5 == 0 ? -0.0f : 0.1f * static_cast<float>(gen() % 9);
      for (const uint64_t m : {uint64_t{1}, uint64_t{5}, uint64_t{16}}) {
        std::vector<float> want(n * m + 1, -1.0f);
        kernels_at(ISA_SSE2).project_rows(pt.data(), rows.data(), n, d, m, want.data());
        for (const int level : test::run_levels()) {
          std::vector<float> got(n * m + 1, -1.0f);
          kernels_at(level).project_rows(pt.data(), rows.data(), n, d, m, got.data());
          EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
              << isa_name(level) << " d " << d << " n " << n << " m " << m;
        }
      }
    }
  }
}

// -------------------------------------------------------------------- sq8

// The quantiser's code distance, one pair and many rows, gives the plain
// bits for lengths around the blocks of eight and every remainder of the
// four-rows pass; codes of few values, so that many terms tie.
TEST(Sq8L2Sq, EveryFormGivesThePlainBits) {
  std::mt19937 gen(13);
  for (const std::size_t d : {0, 1, 7, 8, 9, 15, 16, 17, 33, 96}) {
    const std::size_t rows_n = 9;
    std::vector<uint8_t> codes(rows_n * d);
    for (uint8_t& c : codes) c = static_cast<uint8_t>(gen() % 3 == 0 ? 255 : gen() % 4);
    std::vector<float> w(d);
    for (float& v : w) v = 0.25f * static_cast<float>(1 + gen() % 8);
    std::vector<const uint8_t*> rows(rows_n);
    for (std::size_t i = 0; i < rows_n; ++i) rows[i] = codes.data() + i * d;
    const Kernels& plain = kernels_at(ISA_SSE2);
    for (const int level : test::run_levels()) {
      const Kernels& k = kernels_at(level);
      for (std::size_t b = 0; b < rows_n; ++b)
        EXPECT_EQ(std::bit_cast<uint32_t>(k.sq8_l2_sq(rows[0], rows[b], w.data(), d)),
                  std::bit_cast<uint32_t>(plain.sq8_l2_sq(rows[0], rows[b], w.data(), d)))
            << isa_name(level) << " d " << d << " row " << b;
      for (std::size_t count = 0; count <= rows_n; ++count) {
        std::vector<float> want(count), got(count);
        plain.sq8_l2_sq_rows(rows[1], rows.data(), count, w.data(), d, want.data());
        k.sq8_l2_sq_rows(rows[1], rows.data(), count, w.data(), d, got.data());
        for (std::size_t j = 0; j < count; ++j)
          EXPECT_EQ(std::bit_cast<uint32_t>(got[j]), std::bit_cast<uint32_t>(want[j]))
              << isa_name(level) << " d " << d << " count " << count << " row " << j;
      }
    }
  }
}

// --------------------------------------------------------- rowscan, keys

TEST(RowScan, EveryFormMatchesThePlainOne) {
  for (const int level : test::run_levels()) {
    const Kernels& k = kernels_at(level);
    // Rows of few distinct values (+0, +inf and repeats, so that many equal
    // the bound), of lengths around the 4-, 8- and 16-lane steps, with the
    // row's own position at either end, inside, and either side of a step
    // (so that the others before or after it are fewer or more than a step).
    std::mt19937 gen(3);
    const float inf = std::numeric_limits<float>::infinity();
    const float values[] = {0.0f, 0.5f, 1.0f, 1.0f, 2.0f, 7.0f, inf};
    for (const std::size_t c : {2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 15u, 16u, 17u, 23u, 24u, 25u,
                                31u, 33u, 100u, 2048u}) {
      std::vector<float> row(c);
      for (float& v : row) v = values[gen() % std::size(values)];
      std::vector<std::size_t> selves = {0, c / 2, c - 1};
      for (const std::size_t s : {std::size_t{7}, std::size_t{8}}) {
        if (s >= c) continue;
        selves.push_back(s);
        selves.push_back(c - 1 - s);
      }
      for (const std::size_t self : selves) {
        uint32_t lo_a, hi_a, lo_b, hi_b;
        range_scalar(row.data(), c, self, lo_a, hi_a);
        k.range(row.data(), c, self, lo_b, hi_b);
        EXPECT_EQ(lo_a, lo_b) << c << " " << self;
        EXPECT_EQ(hi_a, hi_b) << c << " " << self;
        for (const float bound : {0.0f, 1.0f, 2.0f, inf}) {
          const uint32_t b = std::bit_cast<uint32_t>(bound);
          std::vector<uint32_t> a(c), w(c);
          const std::size_t na = keep_below_scalar(row.data(), c, self, b, a.data());
          const std::size_t nw = k.keep_below(row.data(), c, self, b, w.data());
          ASSERT_EQ(na, nw) << c << " " << self << " " << bound;
          a.resize(na);
          w.resize(nw);
          EXPECT_EQ(a, w) << c << " " << self << " " << bound;
        }
      }
    }
  }
}

// The wide sort of held keys against std::sort, for every length it takes:
// keys of few distinct distances (ties broken by position), whole keys
// repeated, and all-ones keys (the sort's own padding value).
TEST(SortKeys, EveryFormMatchesStdSort) {
  for (const int level : test::run_levels()) {
    const Kernels& k = kernels_at(level);
    std::mt19937_64 gen(5);
    for (std::size_t len = 0; len <= SORT_KEYS_MAX; ++len) {
      for (const uint64_t levels : {1u, 3u, 1000u}) {
        for (const int kind : {0, 1, 2}) {
          std::vector<uint64_t> keys(len + 1, 0x5A5A5A5A5A5A5A5Au);  // one past the end stays
          for (std::size_t t = 0; t < len; ++t) {
            const uint64_t pos = kind == 1 ? gen() % 4 : t;
            keys[t] = ((gen() % levels) << 32) | pos;
            if (kind == 2 && gen() % 5 == 0) keys[t] = ~uint64_t{0};
          }
          std::vector<uint64_t> want = keys;
          std::sort(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(len));
          k.sort_keys(keys.data(), len);
          ASSERT_EQ(keys, want) << "len " << len << " levels " << levels << " kind " << kind;
        }
      }
    }
  }
}

// The wide order statistic of 64 values against nth_element, for every
// rank, on values with many copies (+0, +inf, all ones among them).
TEST(RankOf64, EveryFormMatchesNthElement) {
  for (const int level : test::run_levels()) {
    const Kernels& k = kernels_at(level);
    std::mt19937 gen(9);
    const uint32_t inf = std::bit_cast<uint32_t>(std::numeric_limits<float>::infinity());
    for (const uint32_t levels : {1u, 2u, 5u, 64u, 100000u}) {
      for (int rep = 0; rep < 4; ++rep) {
        std::vector<uint32_t> v(64);
        for (uint32_t& x : v) {
          x = gen() % levels;
          if (gen() % 9 == 0) x = rep == 3 ? 0xFFFFFFFFu : inf;
        }
        for (std::size_t rank = 0; rank < 64; ++rank) {
          std::vector<uint32_t> w = v;
          std::nth_element(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(rank), w.end());
          ASSERT_EQ(k.rank_of_64(v.data(), rank), w[rank]) << levels << " " << rank;
          ASSERT_EQ(rank_of_64_scalar(v.data(), rank), w[rank]) << levels << " " << rank;
        }
      }
    }
  }
}

// The wide cut to the SMALLEST_KEYS smallest keys and the next one, against
// a whole std::sort, over one to many blocks of 64, on tie-heavy keys.
TEST(SmallestKeys, EveryFormMatchesTheSortedPrefix) {
  for (const int level : test::run_levels()) {
    const Kernels& k = kernels_at(level);
    std::mt19937_64 gen(7);
    for (std::size_t len = 1; len <= 700; len += len < 140 ? 1 : 37) {
      for (const uint64_t levels : {1u, 3u, 1000u}) {
        std::vector<uint64_t> keys(len);
        for (std::size_t t = 0; t < len; ++t) keys[t] = ((gen() % levels) << 32) | t;
        std::shuffle(keys.begin(), keys.end(), gen);
        std::vector<uint64_t> want = keys;
        std::sort(want.begin(), want.end());
        std::vector<uint64_t> scalar = keys;
        const uint64_t next = k.smallest_keys(keys.data(), len);
        const uint64_t next_scalar = smallest_keys_scalar(scalar.data(), len);
        const std::size_t head = std::min(len, SMALLEST_KEYS);
        const uint64_t want_next = len > SMALLEST_KEYS ? want[SMALLEST_KEYS] : ~uint64_t{0};
        ASSERT_EQ(std::vector(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(head)),
                  std::vector(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(head)))
            << "len " << len << " levels " << levels;
        ASSERT_EQ(next, want_next) << "len " << len << " levels " << levels;
        ASSERT_EQ(std::vector(scalar.begin(), scalar.begin() + static_cast<std::ptrdiff_t>(head)),
                  std::vector(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(head)));
        ASSERT_EQ(next_scalar, want_next) << "len " << len << " levels " << levels;
      }
    }
  }
}
