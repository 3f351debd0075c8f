// The module's own allocation functions: the standard ones, except that a
// failure says how many bytes were asked for, so that MemoryError can carry
// the size. They are defined under the allocation functions' link names but
// kept hidden, so they serve only the module's own code and nothing else in
// the process (a C++ definition of operator new would be exported).
#include <cstddef>
#include <cstdlib>
#include <new>

#include "core/support.hpp"

namespace {

// The standard loop: try, then the new-handler, until it succeeds or there is
// no handler left.
void* allocate(std::size_t bytes, std::size_t align) {
  const std::size_t want = bytes == 0 ? 1 : bytes;
  for (;;) {
    void* p = nullptr;
    if (align <= alignof(std::max_align_t)) {
      p = std::malloc(want);
    } else if (posix_memalign(&p, align, want) != 0) {
      p = nullptr;
    }
    if (p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw orvex::AllocFailure(bytes);
    handler();
  }
}

}  // namespace

// operator new(size_t), new[](size_t), and their align_val_t forms.
extern "C" {
__attribute__((visibility("hidden"))) void* orvex_new(std::size_t) __asm__("_Znwm");
__attribute__((visibility("hidden"))) void* orvex_new_array(std::size_t) __asm__("_Znam");
__attribute__((visibility("hidden"))) void* orvex_new_aligned(std::size_t, std::size_t) __asm__(
    "_ZnwmSt11align_val_t");
__attribute__((visibility("hidden"))) void* orvex_new_array_aligned(std::size_t, std::size_t)
    __asm__("_ZnamSt11align_val_t");
}

void* orvex_new(std::size_t bytes) { return allocate(bytes, 0); }
void* orvex_new_array(std::size_t bytes) { return allocate(bytes, 0); }
void* orvex_new_aligned(std::size_t bytes, std::size_t align) { return allocate(bytes, align); }
void* orvex_new_array_aligned(std::size_t bytes, std::size_t align) {
  return allocate(bytes, align);
}
