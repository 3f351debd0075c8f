/*
 * Tests for the support layer: faults that carry text and report to stderr, an allocator whose
 * failures carry the byte count, checked indexing and arithmetic, sorts that fault on NaN,
 * parallel loops and call pools, locks that poison when a holder faults, UTF-8 environment lookup,
 * and stderr output helpers. Each test stands alone, and most check one or two rules through small
 * worked inputs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "core/support.hpp"
#include "core/types.hpp"

using namespace orvex;

namespace {
const float kNan = std::numeric_limits<float>::quiet_NaN();
}

// The stderr report is expected to name the calling source file, the message and the word
// "thread", so the location comes from the call site.
TEST(Fault, CarriesTextAndReportsToStderr) {
  testing::internal::CaptureStderr();
  try {
    fault("something broke");
    FAIL();
  } catch (const Fault& f) {
    EXPECT_EQ(f.text(), "something broke");
    EXPECT_STREQ(f.what(), "something broke");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tests/cpp/test_support.cpp"), std::string::npos) << err;
  EXPECT_NE(err.find("something broke"), std::string::npos);
  EXPECT_NE(err.find("thread"), std::string::npos);
}

TEST(AllocFailure, PerThreadStorageCarriesTheSize) {
#if defined(__SANITIZE_ADDRESS__)
  // The allocation of 2^62 bytes below must fail and throw; under this sanitizer it aborts the
  // process instead.
  GTEST_SKIP() << "AddressSanitizer aborts on an allocation it cannot satisfy";
#endif
  CacheAlignedAllocator<uint64_t> alloc;
  uint64_t* p = alloc.allocate(3);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 128, 0u);
  alloc.deallocate(p, 3);
  try {
    // 2^59 elements of 8 bytes each come to exactly 2^62 bytes, which fits in size_t but cannot be
    // satisfied.
    alloc.allocate(std::size_t{1} << 59);  // 2^62 bytes
    FAIL();
  } catch (const AllocFailure& a) {
    EXPECT_EQ(a.bytes(), std::size_t{1} << 62);
    EXPECT_STREQ(a.what(), "memory allocation of 4611686018427387904 bytes failed");
  }
  // 2^61 elements of 8 bytes is 2^64 bytes, which overflows a 64-bit size, so a Fault is thrown
  // before any allocation is tried.
  EXPECT_THROW(alloc.allocate(std::size_t{1} << 61), Fault);  // past the byte-count range
}

TEST(Checked, IndexRangeAndSizeFaults) {
  std::vector<int> v{1, 2, 3};
  EXPECT_EQ(at(v, 2), 3);
  EXPECT_THROW(at(v, 3), Fault);
  std::span<int> s(v);
  EXPECT_EQ(slice(s, 1, 3).size(), 2u);
  // A start after the end faults, as does an end past the size of 3 on the next line.
  EXPECT_THROW(slice(s, 2, 1), Fault);
  EXPECT_THROW(slice(s, 0, 4), Fault);
  // 2^40 times 2^30 is 2^70, which does not fit in 64 bits.
  EXPECT_THROW(checked_mul(uint64_t{1} << 40, uint64_t{1} << 30), Fault);
  EXPECT_THROW(checked_add(~uint64_t{0}, 1), Fault);
  // 2^62 floats of 4 bytes each is 2^64 bytes, so the size computation overflows.
  EXPECT_THROW(zeroed<float>(uint64_t{1} << 62), Fault);
}

TEST(Sorts, StableAndNanFaults) {
  // The sort is stable on dist: dist 0 gives id 4, then the dist-1 ids 1 and 3 in input order,
  // then the dist-2 ids 0 and 2, so the result is 4, 1, 3, 0, 2.
  std::vector<DistId> v{{2, 0}, {1, 1}, {2, 2}, {1, 3}, {0, 4}};
  sort_by_dist(std::span<DistId>(v));
  std::vector<uint32_t> ids;
  for (auto& e : v) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{4, 1, 3, 0, 2}));

  // Ties on dist are broken by id, not by input order: 5 comes before 2 in the input, but after it
  // in the result.
  std::vector<Candidate> c{{5, 1}, {2, 1}, {9, 0}, {1, 2}};
  sort_by_dist_id(std::span<Candidate>(c));
  EXPECT_EQ(c[0].id, 9u);
  EXPECT_EQ(c[1].id, 2u);
  EXPECT_EQ(c[2].id, 5u);

  std::vector<DistId> w{{3, 0}, {kNan, 1}, {1, 2}};
  EXPECT_THROW(sort_by_dist(std::span<DistId>(w)), Fault);
  std::vector<Candidate> wc{{0, 3}, {1, kNan}};
  EXPECT_THROW(sort_by_dist_id(std::span<Candidate>(wc)), Fault);
  std::vector<DistId> single{{kNan, 0}};
  // A lone NaN element is accepted; the fault is expected only when there are other elements to
  // order it against.
  EXPECT_NO_THROW(sort_by_dist(std::span<DistId>(single)));
}

TEST(Sorts, SelectKeepsTheSmallest) {
  std::vector<DistId> v;
  // Because 37 and 100 share no factor, the dists form a permutation of 0 to 99, so exactly ten of
  // them are below 10.
  for (uint32_t i = 0; i < 100; ++i) v.push_back({static_cast<float>((i * 37) % 100), i});
  select_by_dist(std::span<DistId>(v), 10);
  // Only membership of the first ten is checked, not their order.
  for (int i = 0; i < 10; ++i) EXPECT_LT(v[i].dist, 10.0f);
  v.push_back({kNan, 100});
  EXPECT_THROW(select_by_dist(std::span<DistId>(v), 50), Fault);
}

TEST(Parallel, LoopsCoverEveryIndexOnce) {
  const std::size_t n = 100000;
  std::vector<std::atomic<int>> hits(n);
  std::atomic<int> pieces{0};
  // The init callback always returns 0 but counts its calls, which shows how many pieces the loop
  // was split into.
  parallel_for_init(
      n, [&] { return pieces.fetch_add(1) * 0; },
      [&](int, std::size_t i) { hits[i].fetch_add(1); });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  EXPECT_GE(pieces.load(), 1);
  EXPECT_LT(pieces.load(), static_cast<int>(n));  // state per piece, not per index
}

TEST(Parallel, RowChunksAndZeroStride) {
  std::vector<uint32_t> a(30);
  std::vector<float> b(30);
  // With a stride of 3, the 30 elements form 10 rows, and row r covers indices 3r to 3r+2, so a[7]
  // is 2.
  parallel_row_chunks(
      std::span<uint32_t>(a), std::span<float>(b), 3, [] { return 0; },
      [](int, std::size_t r, std::span<uint32_t> x, std::span<float> y) {
        for (auto& v : x) v = static_cast<uint32_t>(r);
        for (auto& v : y) v = static_cast<float>(r);
      });
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(a[i], i / 3);
  bool ran = false;
  EXPECT_THROW(parallel_row_chunks(
                   std::span<uint32_t>(a), std::span<float>(b), 0, [] { return 0; },
                   [&](int, std::size_t, std::span<uint32_t>, std::span<float>) { ran = true; }),
               Fault);
  // A zero stride faults before any row body runs.
  EXPECT_FALSE(ran);
}

TEST(Parallel, FaultInTaskReachesCallerAndPoolStaysUsable) {
  auto pool = make_call_pool(4);
  ASSERT_NE(pool, nullptr);
  // Every piece faults, so the caller must see one of the Faults come out of run_in_pool whichever
  // piece runs first.
  EXPECT_THROW(run_in_pool(pool.get(), [] {
                 parallel_for(1000, [](std::size_t lo, std::size_t) {
                   if (lo > 0) fault("task failed");
                   fault("first piece failed");
                 });
               }),
               Fault);
  // Reusing the same pool after the fault shows it still runs work; the piece lengths must add up
  // to 100.
  int r = run_in_pool(pool.get(), [] {
    std::atomic<int> s{0};
    parallel_for(100, [&](std::size_t lo, std::size_t hi) { s += static_cast<int>(hi - lo); });
    return s.load();
  });
  EXPECT_EQ(r, 100);
  // With a null pool, the callable still runs and its value is returned.
  EXPECT_EQ(run_in_pool(nullptr, [] { return 7; }), 7);
}

TEST(Parallel, CallPoolSize) {
  EXPECT_EQ(make_call_pool(0), nullptr);
  auto one = make_call_pool(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(run_in_pool(one.get(), [] { return current_threads(); }), 1);
  auto two = make_call_pool(2);
  EXPECT_EQ(run_in_pool(two.get(), [] { return current_threads(); }), 2);
  // A request for the largest count is clamped to between 1 and 65535 threads.
  auto huge = make_call_pool(~uint64_t{0});
  ASSERT_NE(huge, nullptr);
  EXPECT_LE(huge->threads(), 65535);
  EXPECT_GE(huge->threads(), 1);
}

TEST(Parallel, JoinRunsBoth) {
  int a = 0, b = 0;
  join([&] { a = 1; }, [&] { b = 2; });
  EXPECT_EQ(a + b, 3);
}

// A fault while the lock is held poisons it: every later lock is refused,
// and a refused lock leaves it released for the next caller.
template <class Lock>
void expect_fault_while_holding_poisons(Lock& m) {
  EXPECT_FALSE(m.poisoned());
  try {
    auto g = m.lock();
    fault("holder failed");
  } catch (const Fault&) {
  }
  EXPECT_TRUE(m.poisoned());
  EXPECT_THROW((void)m.lock(), Fault);
  EXPECT_THROW((void)m.lock(), Fault);
}

TEST(PoisonMutex, FaultWhileHoldingPoisons) {
  PoisonMutex m;
  { auto g = m.lock(); }
  expect_fault_while_holding_poisons(m);
}

TEST(PoisonSpinLock, ExcludesAndPoisons) {
  PoisonSpinLock m;
  // Four threads add under the lock: no increment is lost.
  long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        const auto g = m.lock();
        // This read-modify-write is not atomic, so the total of 4 × 20000 = 80000 holds only if
        // the lock excludes the other threads.
        total = total + 1;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(total, 80000);
  expect_fault_while_holding_poisons(m);
  // A mark made while the lock is held outlives its release.
  PoisonSpinLock k;
  {
    auto g = k.lock();
    k.mark_poisoned();
  }
  EXPECT_TRUE(k.poisoned());
  EXPECT_THROW((void)k.lock(), Fault);
}

TEST(PoisonSharedMutex, FaultingReaderOrWriterPoisons) {
  // The scenario runs once with a faulting reader and once with a faulting writer, each time on a
  // fresh mutex.
  for (bool reader : {true, false}) {
    PoisonSharedMutex m;
    {
      auto r1 = m.read();
      auto r2 = m.read();  // readers share
    }
    { auto w = m.write(); }
    EXPECT_FALSE(m.poisoned());
    try {
      if (reader) {
        auto g = m.read();
        fault("holder failed");
      } else {
        auto g = m.write();
        fault("holder failed");
      }
    } catch (const Fault&) {
    }
    EXPECT_TRUE(m.poisoned());
    EXPECT_THROW((void)m.read(), Fault);
    EXPECT_THROW((void)m.write(), Fault);  // the refused read released the lock
    EXPECT_THROW((void)m.read(), Fault);
  }
}

TEST(Env, Utf8Values) {
  ::setenv("ORVEX_TEST_VAR", "", 1);
  // A variable that is set but empty yields an empty string, unlike an unset variable, which
  // yields nullopt.
  EXPECT_EQ(env_utf8("ORVEX_TEST_VAR"), std::optional<std::string>(""));
  ::setenv("ORVEX_TEST_VAR", "caf\xc3\xa9", 1);
  EXPECT_EQ(env_utf8("ORVEX_TEST_VAR"), std::optional<std::string>("caf\xc3\xa9"));
  ::setenv("ORVEX_TEST_VAR", "bad\xff", 1);
  // A value that is not valid UTF-8 gives nullopt rather than a partial string.
  EXPECT_EQ(env_utf8("ORVEX_TEST_VAR"), std::nullopt);
  ::setenv("ORVEX_TEST_VAR", "\xed\xa0\x80", 1);  // a surrogate
  EXPECT_EQ(env_utf8("ORVEX_TEST_VAR"), std::nullopt);
  ::unsetenv("ORVEX_TEST_VAR");
  EXPECT_EQ(env_utf8("ORVEX_TEST_VAR"), std::nullopt);
}

TEST(Stderr, LineAndClock) {
  testing::internal::CaptureStderr();
  stderr_line("[orvex] hello 0.000s");
  // The line gets a newline appended and is otherwise written unchanged.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[orvex] hello 0.000s\n");
  Stopwatch w;
  EXPECT_GE(w.seconds(), 0.0);
  // The format uses printf-style conversion, so 1.23456 is rounded to 1.235.
  EXPECT_EQ(format("%.3f", 1.23456), "1.235");
}
