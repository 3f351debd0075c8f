// Best-first beam search over a Graph from caller-named start rows, and the
// per-row flags that one piece of a search loop reuses across its searches.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/dataset.hpp"
#include "core/graph.hpp"
#include "core/types.hpp"

namespace orvex {

// Flags of one search. Between searches every flag is 0 and `touched` is
// empty; a search restores that before it returns, visiting only the ids in
// `touched`, so its cost follows the rows it touched rather than n.
struct SearchScratch {
  std::vector<uint8_t> expanded;  // 1 once the row was expanded in this search
  std::vector<uint8_t> in_beam;   // 1 while the row holds a beam slot
  std::vector<uint32_t> touched;  // every 0 -> 1 change of in_beam, in order
};

inline constexpr std::size_t SCRATCH_TOUCHED_RESERVE = 256;

// Zeroed flags for n rows and an empty `touched` with room for 256 ids.
SearchScratch make_search_scratch(uint64_t n);

// The at most `width` rows nearest to `query` that a best-first walk from
// `starts` reaches, ascending by squared distance, equal distances in their
// order of arrival (seeds in `starts` order before later arrivals), no row
// twice. `query` must hold at least d floats. `scratch` serves the dataset's
// n rows, is used by this call alone, and is clean on entry and on return.
std::vector<Candidate> beam_search(const Dataset& ds, const Graph& graph,
                                   std::span<const uint32_t> starts,
                                   std::span<const float> query, uint64_t width,
                                   SearchScratch& scratch);

}  // namespace orvex
