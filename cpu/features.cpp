// Detection of the processor's instruction sets by cpuid and xgetbv, the
// build's cap applied to the answer, and the level it gives.
#include "cpu/features.hpp"

#include <cpuid.h>

#include <atomic>

#ifndef ORVEX_MAX_ISA_LEVEL
#define ORVEX_MAX_ISA_LEVEL 3
#endif

namespace orvex {

namespace {

std::atomic<uint32_t> feature_word{0};

uint32_t detect_features() {
  uint32_t word = FEATURE_DETECTED;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return word;
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  const bool avx = (ecx & bit_AVX) != 0;
  const bool fma = (ecx & bit_FMA) != 0;
  if (!osxsave || !avx) return word;
  // The 256-bit registers count only when the OS saves their state (XCR0:
  // SSE and AVX state), the 512-bit ones only with the opmask and both
  // halves of the upper registers too.
  unsigned xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 0x6u) != 0x6u) return word;
  word |= FEATURE_AVX;
  if (fma) word |= FEATURE_FMA;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
    if ((ebx & bit_AVX2) != 0) word |= FEATURE_AVX2;
    if ((ebx & bit_AVX512F) != 0 && (xcr0_lo & 0xE6u) == 0xE6u) word |= FEATURE_AVX512F;
  }
  // The cap: the sets of every level above it are cleared.
  if (ORVEX_MAX_ISA_LEVEL < ISA_AVX512) word &= ~FEATURE_AVX512F;
  if (ORVEX_MAX_ISA_LEVEL < ISA_AVX2) word &= ~(FEATURE_FMA | FEATURE_AVX2);
  if (ORVEX_MAX_ISA_LEVEL < ISA_AVX) word &= ~FEATURE_AVX;
  return word;
}

}  // namespace

uint32_t cpu_feature_word() {
  uint32_t word = feature_word.load(std::memory_order_relaxed);
  if (word == 0) {
    word = detect_features();
    feature_word.store(word, std::memory_order_relaxed);
  }
  return word;
}

int isa_level_of(uint32_t word) {
  if ((word & FEATURE_AVX) == 0) return ISA_SSE2;
  if ((word & FEATURE_AVX2) == 0 || (word & FEATURE_FMA) == 0) return ISA_AVX;
  if ((word & FEATURE_AVX512F) == 0) return ISA_AVX2;
  return ISA_AVX512;
}

int isa_level() { return isa_level_of(cpu_feature_word()); }

const char* isa_name(int level) {
  static const char* const names[ISA_LEVELS] = {"sse2", "avx", "avx2", "avx512"};
  return level >= 0 && level < ISA_LEVELS ? names[level] : "unknown";
}

}  // namespace orvex
