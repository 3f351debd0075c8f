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
#include <cstddef>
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

void* checked(void* p, std::size_t bytes) {
  if (p == nullptr) throw orvex::AllocFailure(bytes);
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
