// The one detector of the processor: its feature word, the build's cap on
// instruction sets, and the level and name that the kernel table and the
// multiply both derive from the word.
#pragma once

#include <stdint.h>

namespace orvex {

// Bits of the feature word. A set counts only when the processor reports
// it and the operating system saves its registers (XCR0).
inline constexpr uint32_t FEATURE_DETECTED = 1u << 0;  // keeps the word non-zero
inline constexpr uint32_t FEATURE_AVX = 1u << 1;
inline constexpr uint32_t FEATURE_FMA = 1u << 2;
inline constexpr uint32_t FEATURE_AVX2 = 1u << 3;
inline constexpr uint32_t FEATURE_AVX512F = 1u << 4;

// The process-wide feature word: zero until detection has run, constant and
// non-zero afterwards, with the sets above the build option ORVEX_MAX_ISA
// cleared (so that a wider machine can test and time the narrower forms).
// Reads the word; if it is still zero, detects, stores and returns the fresh
// answer (concurrent first readers may each store the same value). The
// word is first read while the module loads, so detection runs once.
uint32_t cpu_feature_word();

// Instruction-set levels, each including the ones below it. AVX2 counts
// only together with FMA (every processor with AVX2 but one old line has
// both); AVX-512 means AVX-512F on top of that.
enum IsaLevel : int { ISA_SSE2 = 0, ISA_AVX = 1, ISA_AVX2 = 2, ISA_AVX512 = 3 };
inline constexpr int ISA_LEVELS = 4;

// The widest level that a feature word allows.
int isa_level_of(uint32_t word);

// The widest level this processor runs under the cap: isa_level_of the word.
int isa_level();

// "sse2", "avx", "avx2" or "avx512"; "unknown" outside 0 .. ISA_LEVELS - 1.
const char* isa_name(int level);

}  // namespace orvex
