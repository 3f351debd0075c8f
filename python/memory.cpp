// The module's own allocation functions: the process's operator new, except
// that a failure says how many bytes were asked for, so that MemoryError can
// carry the size. They are defined under the allocation functions' link names
// but kept hidden, so they serve only the module's own code and nothing else
// in the process (a C++ definition of operator new would be exported).
//
// Each one takes its memory from the process's own non-throwing form of the
// same operator new (which runs the new-handler loop), and the module defines
// no operator delete: its deletes, sized and aligned ones included, are the
// process's, and they match how the memory was taken. So does memory that
// crosses to or from other libraries, and a sanitizer that tracks how each
// block was allocated sees operator new paired with operator delete.
//
// Large blocks are marked for transparent huge pages before anything touches
// them. Where the system leaves huge pages to the program's advice (a common
// setting), the index's rows and graph lists and the build's large buffers
// would otherwise sit on 4 KiB pages, and the searches, which jump between
// rows of a many-megabyte matrix, would miss the TLB on nearly every row.
// The advice changes no content; where huge pages are off it does nothing.
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

#include "core/support.hpp"

extern "C" {
__attribute__((visibility("hidden"))) void* orvex_new(std::size_t) __asm__("_Znwm");
__attribute__((visibility("hidden"))) void* orvex_new_array(std::size_t) __asm__("_Znam");
__attribute__((visibility("hidden"))) void* orvex_new_aligned(std::size_t, std::size_t) __asm__(
    "_ZnwmSt11align_val_t");
__attribute__((visibility("hidden"))) void* orvex_new_array_aligned(std::size_t, std::size_t)
    __asm__("_ZnamSt11align_val_t");
}

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{1} << 21;
// Blocks smaller than this are left alone: they gain little, and the heap
// may hand out memory that was touched before.
constexpr std::size_t HUGE_ADVICE_MIN = std::size_t{8} << 20;

void advise_huge_pages(void* p, std::size_t bytes) {
  if (bytes < HUGE_ADVICE_MIN) return;
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(HUGE_PAGE - 1);
  if (hi <= lo) return;
  const int saved = errno;  // advice only: a refusal is not an error of the caller's
  madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
  errno = saved;
}

void* checked(void* p, std::size_t bytes) {
  if (p == nullptr) throw orvex::AllocFailure(bytes);
  advise_huge_pages(p, bytes);
  return p;
}

}  // namespace

void* orvex_new(std::size_t bytes) { return checked(::operator new(bytes, std::nothrow), bytes); }
void* orvex_new_array(std::size_t bytes) {
  return checked(::operator new[](bytes, std::nothrow), bytes);
}
void* orvex_new_aligned(std::size_t bytes, std::size_t align) {
  return checked(::operator new(bytes, std::align_val_t(align), std::nothrow), bytes);
}
void* orvex_new_array_aligned(std::size_t bytes, std::size_t align) {
  return checked(::operator new[](bytes, std::align_val_t(align), std::nothrow), bytes);
}
