/*
 * Fault reporting and small process services. Each fault_* helper builds its message with format;
 * report_fault writes it to standard error as one line tagged with the thread id and source place,
 * and fault then throws Fault with the same text. Also here: the poisoned-lock faults, the spin
 * lock's back-off, a oneTBB arena pool sized to the machine, UTF-8-checked environment reads, and
 * line output to standard error.
 */
#include "core/support.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include <oneapi/tbb/info.h>

namespace orvex {

namespace {

// Writes all of `s` to fd 2, retrying on partial writes and EINTR. Returns
// 0 on success, else the errno of the failed write.
int write_fd2(std::string_view s) {
  while (!s.empty()) {
    ssize_t w = ::write(2, s.data(), s.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    s.remove_prefix(static_cast<std::size_t>(w));
  }
  return 0;
}

}  // namespace

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // The first pass only measures: len counts characters without the terminator, e.g. 5 for "%d:%d"
  // with 12 and 34. The list was copied first because this pass consumes ap.
  int len = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (len > 0) {
    out.resize(static_cast<std::size_t>(len));
    // The size passed is one more than out's length, so vsnprintf's closing null goes into the
    // terminator slot std::string already keeps and all len characters are written.
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return out;
}

void report_fault(std::string_view text, std::source_location where) {
  // One write, so that reports of faults on several threads never mix.
  std::string line = format("orvex: fault on thread %ld at %s:%u: ",
                            static_cast<long>(::syscall(SYS_gettid)), where.file_name(),
                            static_cast<unsigned>(where.line()));
  line.append(text);
  line.push_back('\n');
  (void)write_fd2(line);
}

// Reports before throwing, so the text reaches standard error even if the Fault is caught and
// dropped; the text is moved into the exception only after report_fault has used it.
void fault(std::string text, std::source_location where) {
  report_fault(text, where);
  throw Fault(std::move(text));
}

void fault_not_equal(const char* text, uint64_t left, uint64_t right,
                     std::source_location where) {
  fault(format("%s (left: %llu, right: %llu)", text, static_cast<unsigned long long>(left),
               static_cast<unsigned long long>(right)),
        where);
}

void fault_index(uint64_t index, uint64_t len, std::source_location where) {
  fault(format("index out of bounds: the len is %llu but the index is %llu",
               static_cast<unsigned long long>(len), static_cast<unsigned long long>(index)),
        where);
}

// A reversed range is reported first, even when end also exceeds len: start 5, end 3, len 10 gives
// the "starts at 5 but ends at 3" message. fault throws, so only one message is made.
void fault_range(uint64_t start, uint64_t end, uint64_t len, std::source_location where) {
  if (start > end)
    fault(format("slice index starts at %llu but ends at %llu",
                 static_cast<unsigned long long>(start), static_cast<unsigned long long>(end)),
          where);
  fault(format("range end index %llu out of range for slice of length %llu",
               static_cast<unsigned long long>(end), static_cast<unsigned long long>(len)),
        where);
}

void fault_capacity(std::source_location where) { fault("capacity overflow", where); }

AllocFailure::AllocFailure(std::size_t bytes) noexcept : bytes_(bytes) {
  std::snprintf(text_, sizeof text_, "memory allocation of %zu bytes failed", bytes);
}

void fault_zero_chunk(std::source_location where) { fault("chunk size must be non-zero", where); }

void fault_nan_compare(std::source_location where) {
  fault("distance comparison met a NaN", where);
}

void PoisonMutex::fault_poisoned(std::source_location where) {
  fault("lock poisoned by a task that faulted while holding it", where);
}

// For the first 64 tries only a pause hint is issued on x86 (nothing elsewhere); later tries yield
// the thread to the scheduler.
void PoisonSpinLock::wait_a_little(unsigned tries) {
  if (tries < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else {
    std::this_thread::yield();
  }
}

void PoisonSharedMutex::fault_poisoned(std::source_location where) {
  fault("lock poisoned by a task that faulted while holding it", where);
}

// ------------------------------------------------------------ pools

CallPool::CallPool(int threads) : threads_(threads), arena_(threads) { arena_.initialize(); }

CallPool::~CallPool() {
  // Workers leave the arena on their own; nothing waits for them here.
  arena_.terminate();
}

// Zero jobs gives no pool. Otherwise the thread count is n_jobs capped by MAX_CALL_POOL_THREADS
// and by oneTBB's default concurrency, whose cap is at least 1. Any exception while building also
// yields nullptr.
std::unique_ptr<CallPool> make_call_pool(uint64_t n_jobs) noexcept {
  if (n_jobs == 0) return nullptr;
  try {
    uint64_t want = std::min(n_jobs, MAX_CALL_POOL_THREADS);
    // oneTBB warns on standard error when an arena asks for more threads
    // than the machine can supply; ask for no more than that.
    uint64_t cap = static_cast<uint64_t>(std::max(1, tbb::info::default_concurrency()));
    return std::make_unique<CallPool>(static_cast<int>(std::min(want, cap)));
  } catch (...) {
    return nullptr;
  }
}

// ------------------------------------------------ environment, stderr

namespace {

// 0xC3 0xA9 decodes to U+00E9 and passes; 0xC0 0x80 decodes to 0 in two bytes and fails as
// overlong.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t j = 1; j < len; ++j) {
      unsigned char cc = static_cast<unsigned char>(s[i + j]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

// The newline is joined to the line so both go to write_fd2 together; a closed standard error
// (EBADF) is ignored, any other write error faults.
void stderr_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  int err = write_fd2(buf);
  if (err == 0 || err == EBADF) return;
  fault(format("failed printing to stderr: errno %d", err));
}

}  // namespace orvex
