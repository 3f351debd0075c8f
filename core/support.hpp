// What every module of the library shares: the fault type and its report,
// the failed-allocation type, checked index and size helpers, the
// parallel-loop layer over the thread pool, the poisoning mutex, NaN-checking
// sorts and selections, the clock, and the environment and standard-error
// helpers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

namespace orvex {

// ---------------------------------------------------------------- faults

// An invariant of the system was violated. The report (thread, place, text)
// is written to standard error once, where the fault is raised; the exception
// then unwinds through pool joins to the caller, which turns it into the
// Python-level FaultException.
class Fault : public std::exception {
 public:
  explicit Fault(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Writes the fault report and throws.
[[noreturn]] void fault(std::string text,
                        std::source_location where = std::source_location::current());

// Writes the report for a fault that arose outside our own checks (for
// example a capacity overflow inside the standard library), without throwing.
void report_fault(std::string_view text, std::source_location where);

inline void ensure(bool ok, const char* text,
                   std::source_location where = std::source_location::current()) {
  if (!ok) [[unlikely]] fault(text, where);
}

[[noreturn]] void fault_not_equal(const char* text, uint64_t left, uint64_t right,
                                  std::source_location where);

// Equality assertion: the report carries both values, left first.
inline void ensure_eq(uint64_t left, uint64_t right, const char* text,
                      std::source_location where = std::source_location::current()) {
  if (left != right) [[unlikely]] fault_not_equal(text, left, right, where);
}

[[noreturn]] void fault_index(uint64_t index, uint64_t len, std::source_location where);
[[noreturn]] void fault_range(uint64_t start, uint64_t end, uint64_t len,
                              std::source_location where);
[[noreturn]] void fault_capacity(std::source_location where);

// An allocation of our own code that the heap could not supply, with the
// size it asked for; its text is the one the caller reports (MemoryError's).
class AllocFailure : public std::bad_alloc {
 public:
  explicit AllocFailure(std::size_t bytes) noexcept;
  const char* what() const noexcept override { return text_; }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  std::size_t bytes_;
  char text_[64];  // formed here: no allocation once the heap has failed
};

// ------------------------------------------------ checked index helpers

inline std::size_t checked_index(std::size_t i, std::size_t len,
                                 std::source_location where = std::source_location::current()) {
  if (i >= len) [[unlikely]] fault_index(i, len, where);
  return i;
}

template <class T>
inline T& at(std::span<T> s, std::size_t i,
             std::source_location where = std::source_location::current()) {
  return s[checked_index(i, s.size(), where)];
}

template <class T>
inline T& at(std::vector<T>& v, std::size_t i,
             std::source_location where = std::source_location::current()) {
  return v[checked_index(i, v.size(), where)];
}

template <class T>
inline const T& at(const std::vector<T>& v, std::size_t i,
                   std::source_location where = std::source_location::current()) {
  return v[checked_index(i, v.size(), where)];
}

// The elements [start, end) of s; a range that is reversed or passes the end
// is an index fault.
template <class T>
inline std::span<T> slice(std::span<T> s, std::size_t start, std::size_t end,
                          std::source_location where = std::source_location::current()) {
  if (start > end || end > s.size()) [[unlikely]] fault_range(start, end, s.size(), where);
  return s.subspan(start, end - start);
}

// Size arithmetic that would overflow is a capacity overflow fault.
inline uint64_t checked_mul(uint64_t a, uint64_t b,
                            std::source_location where = std::source_location::current()) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) [[unlikely]] fault_capacity(where);
  return r;
}

inline uint64_t checked_add(uint64_t a, uint64_t b,
                            std::source_location where = std::source_location::current()) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) [[unlikely]] fault_capacity(where);
  return r;
}

// A length that must fit the address space (bytes = count * elem_size).
inline std::size_t checked_len(uint64_t count, std::size_t elem_size,
                               std::source_location where = std::source_location::current()) {
  uint64_t bytes = checked_mul(count, elem_size, where);
  if (bytes > static_cast<uint64_t>(PTRDIFF_MAX)) [[unlikely]] fault_capacity(where);
  return static_cast<std::size_t>(count);
}

// A zero-filled vector of `count` elements, with the count checked first.
template <class T>
inline std::vector<T> zeroed(uint64_t count,
                             std::source_location where = std::source_location::current()) {
  return std::vector<T>(checked_len(count, sizeof(T), where));
}

// Double -> unsigned 64-bit, saturating: NaN and negative values give 0,
// values past the range the largest value.
inline uint64_t saturating_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

// A cache hint for the `count` floats at p (a row about to be read).
inline void prefetch_floats(const float* p, std::size_t count) {
  const char* c = reinterpret_cast<const char*>(p);
  for (std::size_t off = 0; off < count * sizeof(float); off += 64) __builtin_prefetch(c + off);
}

// ------------------------------------------------------- thread pools
//
// The process-wide pool is oneTBB's default arena, created on first use with
// one worker per logical processor (or what the process's affinity allows).
// A call pool is a private arena for one call. Every parallel loop runs on
// the pool of the thread that starts it.

class CallPool {
 public:
  explicit CallPool(int threads);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  int threads() const noexcept { return threads_; }
  tbb::task_arena& arena() noexcept { return arena_; }

 private:
  int threads_;
  tbb::task_arena arena_;
};

// The largest private pool the module asks for.
inline constexpr uint64_t MAX_CALL_POOL_THREADS = 65535;

// A private pool of min(n_jobs, 65535) threads, or none for n_jobs = 0 or
// when the pool cannot be built (the call then runs on the default pool).
// The request is capped at what the thread pool can actually supply.
std::unique_ptr<CallPool> make_call_pool(uint64_t n_jobs) noexcept;

// Runs `work` on the pool: inline without one; otherwise inside the private
// arena (the caller joins it and waits). An exception thrown anywhere in the
// work re-throws here.
template <class F>
auto run_in_pool(CallPool* pool, F&& work) -> decltype(work()) {
  using R = decltype(work());
  if (pool == nullptr) return work();
  if constexpr (std::is_void_v<R>) {
    pool->arena().execute([&] { work(); });
  } else {
    std::optional<R> out;
    pool->arena().execute([&] { out.emplace(work()); });
    return std::move(*out);
  }
}

// Cache-line-aligned storage for the thread pool's per-thread containers
// (in place of the pool's own allocator, whose failures carry no size).
template <class T>
struct CacheAlignedAllocator {
  using value_type = T;
  static constexpr std::size_t ALIGN = 128;  // what the pool's own allocator gives

  CacheAlignedAllocator() = default;
  template <class U>
  CacheAlignedAllocator(const CacheAlignedAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    const std::size_t bytes = checked_len(count, sizeof(T)) * sizeof(T);
    void* p = ::operator new(bytes, std::align_val_t(ALIGN), std::nothrow);
    if (p == nullptr) throw AllocFailure(bytes);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t(ALIGN)); }

  template <class U>
  bool operator==(const CacheAlignedAllocator<U>&) const noexcept {
    return true;
  }
};

// Number of threads of the pool the current thread runs on.
inline int current_threads() { return tbb::this_task_arena::max_concurrency(); }

// Parallel loop over [0, n), split by halving; `body(lo, hi)` is called once
// per piece, so state created at the top of the body is per-piece state.
template <class Body>
void parallel_for(std::size_t n, Body&& body) {
  if (n == 0) return;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// Parallel loop over [0, n) with state made once per piece by `init()`;
// `body(state, i)` runs for every index of the piece in increasing order.
template <class Init, class Body>
void parallel_for_init(std::size_t n, Init&& init, Body&& body) {
  parallel_for(n, [&](std::size_t lo, std::size_t hi) {
    auto state = init();
    for (std::size_t i = lo; i < hi; ++i) body(state, i);
  });
}

[[noreturn]] void fault_zero_chunk(std::source_location where);

// Parallel loop over the rows of two output lists cut into chunks of
// `stride` entries (row r owns entries r*stride .. r*stride+stride-1 of
// both), with per-piece state. A zero stride is a fault, raised before any
// row is worked on.
template <class A, class B, class Init, class Body>
void parallel_row_chunks(std::span<A> a, std::span<B> b, std::size_t stride, Init&& init,
                         Body&& body,
                         std::source_location where = std::source_location::current()) {
  if (stride == 0) [[unlikely]] fault_zero_chunk(where);
  const std::size_t rows = a.size() / stride;
  ensure(rows * stride == a.size() && a.size() == b.size(), "row chunks do not cover the output",
         where);
  parallel_for(rows, [&](std::size_t lo, std::size_t hi) {
    auto state = init();
    for (std::size_t r = lo; r < hi; ++r)
      body(state, r, a.subspan(r * stride, stride), b.subspan(r * stride, stride));
  });
}

// Fork-join: runs both closures, possibly in parallel, and returns when both
// have finished.
template <class F, class G>
void join(F&& f, G&& g) {
  tbb::parallel_invoke(std::forward<F>(f), std::forward<G>(g));
}

// ------------------------------------------------------ poisoning mutex

// A mutex whose holder may fault: the lock is released on unwind and
// marked, and every later acquisition of a marked lock is a fault.
class PoisonMutex {
 public:
  class Guard {
   public:
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_)
        m_->poisoned_.store(true, std::memory_order_relaxed);
      m_->m_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* m) : m_(m), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* m_;
    int exceptions_;
  };

  [[nodiscard]] Guard lock(std::source_location where = std::source_location::current()) {
    m_.lock();
    if (poisoned_.load(std::memory_order_relaxed)) [[unlikely]] {
      m_.unlock();
      fault_poisoned(where);
    }
    return Guard(this);
  }

  // Also read and marked outside the lock (by the finalisation, by tests),
  // so the mark is atomic; the mutex orders it for lockers.
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }
  void mark_poisoned() noexcept { poisoned_.store(true, std::memory_order_relaxed); }

 private:
  friend class PoisonSpinLock;
  [[noreturn]] static void fault_poisoned(std::source_location where);
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
};

// A one-byte lock that poisons like PoisonMutex, for the many small cells
// of which only a few are ever wanted at once (a holder keeps it for a few
// hundred nanoseconds): a waiter spins briefly, then yields its processor.
class PoisonSpinLock {
 public:
  class Guard {
   public:
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_)
        m_->state_.store(POISONED, std::memory_order_release);
      else
        m_->state_.fetch_and(static_cast<uint8_t>(~HELD), std::memory_order_release);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    friend class PoisonSpinLock;
    explicit Guard(PoisonSpinLock* m) : m_(m), exceptions_(std::uncaught_exceptions()) {}
    PoisonSpinLock* m_;
    int exceptions_;
  };

  [[nodiscard]] Guard lock(std::source_location where = std::source_location::current()) {
    for (unsigned tries = 0;; ++tries) {
      uint8_t s = state_.load(std::memory_order_relaxed);
      if (s == 0 &&
          state_.compare_exchange_weak(s, HELD, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return Guard(this);
      if ((s & POISONED) != 0) [[unlikely]]
        PoisonMutex::fault_poisoned(where);
      wait_a_little(tries);
    }
  }

  bool poisoned() const noexcept {
    return (state_.load(std::memory_order_relaxed) & POISONED) != 0;
  }
  void mark_poisoned() noexcept { state_.fetch_or(POISONED, std::memory_order_relaxed); }

 private:
  static constexpr uint8_t HELD = 1;
  static constexpr uint8_t POISONED = 2;
  static void wait_a_little(unsigned tries);
  std::atomic<uint8_t> state_{0};
};
static_assert(sizeof(PoisonSpinLock) == 1);

// A reader-writer lock that poisons like PoisonMutex: a holder (reader or
// writer) that unwinds marks it, and every later acquisition faults.
class PoisonSharedMutex {
 public:
  template <bool Shared>
  class Guard {
   public:
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_)
        m_->poisoned_.store(true, std::memory_order_relaxed);
      if constexpr (Shared) m_->m_.unlock_shared();
      else m_->m_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    friend class PoisonSharedMutex;
    explicit Guard(PoisonSharedMutex* m) : m_(m), exceptions_(std::uncaught_exceptions()) {}
    PoisonSharedMutex* m_;
    int exceptions_;
  };

  [[nodiscard]] Guard<true> read(std::source_location where = std::source_location::current()) {
    m_.lock_shared();
    if (poisoned_.load(std::memory_order_relaxed)) [[unlikely]] {
      m_.unlock_shared();
      fault_poisoned(where);
    }
    return Guard<true>(this);
  }

  [[nodiscard]] Guard<false> write(std::source_location where = std::source_location::current()) {
    m_.lock();
    if (poisoned_.load(std::memory_order_relaxed)) [[unlikely]] {
      m_.unlock();
      fault_poisoned(where);
    }
    return Guard<false>(this);
  }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

 private:
  [[noreturn]] static void fault_poisoned(std::source_location where);
  std::shared_mutex m_;
  std::atomic<bool> poisoned_{false};  // readers may mark it concurrently
};

// -------------------------------------------- NaN-checking sort helpers
//
// Distances compare numerically; an unordered comparison (a NaN) is a fault
// that aborts the call. The helpers work on any pair type with `dist`
// (and, for sort_by_dist_id, `id`) members.

[[noreturn]] void fault_nan_compare(std::source_location where);

// a < b, faulting when the two are unordered.
inline bool dist_less(float a, float b,
                      std::source_location where = std::source_location::current()) {
  if (std::isunordered(a, b)) [[unlikely]] fault_nan_compare(where);
  return a < b;
}

// Stable sort by distance alone: equal distances keep their order.
template <class T>
void sort_by_dist(std::span<T> v, std::source_location where = std::source_location::current()) {
  std::stable_sort(v.begin(), v.end(),
                   [where](const T& a, const T& b) { return dist_less(a.dist, b.dist, where); });
}

// After the call the first k entries carry the k smallest distances; which of
// several entries tied at the k-th distance are among them is the selection's.
template <class T>
void select_by_dist(std::span<T> v, std::size_t k,
                    std::source_location where = std::source_location::current()) {
  if (k >= v.size()) return;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end(),
                   [where](const T& a, const T& b) { return dist_less(a.dist, b.dist, where); });
}

// Stable sort by distance, ties by the smaller id.
template <class T>
void sort_by_dist_id(std::span<T> v,
                     std::source_location where = std::source_location::current()) {
  std::stable_sort(v.begin(), v.end(), [where](const T& a, const T& b) {
    if (std::isunordered(a.dist, b.dist)) [[unlikely]] fault_nan_compare(where);
    if (a.dist != b.dist) return a.dist < b.dist;
    return a.id < b.id;
  });
}

// ---------------------------------------------------------------- clock

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  void restart() { start_ = std::chrono::steady_clock::now(); }

 private:
  std::chrono::steady_clock::time_point start_;
};

// ------------------------------------------- environment and stderr

// The value of an environment variable, or none when it is absent or not
// valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// Writes one line (a newline is appended) to the process's standard error
// with a single write. With no valid standard error the line is dropped;
// any other failed write is a fault.
void stderr_line(std::string_view line);

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orvex
