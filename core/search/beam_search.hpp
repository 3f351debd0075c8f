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

// Bits of a row's flag byte. Both flags of a row share one byte, so a
// search that checks whether a neighbour holds a beam slot and later marks
// it expanded touches one cache line per row, not two.
inline constexpr uint8_t FLAG_IN_BEAM = 1;   // the row holds a beam slot
inline constexpr uint8_t FLAG_EXPANDED = 2;  // the row was expanded in this search

// The working state of one piece of a search loop. Between searches every
// flag is 0 and `touched` is empty; a search restores that before it
// returns, visiting only the ids in `touched`, so its cost follows the rows
// it touched rather than n. The other lists only keep their capacity from
// one search to the next, so a piece allocates nothing per search once they
// have grown.
struct SearchScratch {
  std::vector<uint8_t> flags;     // per row: FLAG_IN_BEAM | FLAG_EXPANDED
  std::vector<uint32_t> touched;  // every 0 -> 1 change of FLAG_IN_BEAM, in order
  std::vector<Candidate> beam;    // the beam, and the result of the last search
  // One expansion's unflagged neighbours: their place in the adjacency,
  // their rows and their distances, measured together, and the places the
  // walk over the adjacency visits.
  std::vector<uint32_t> batch_at;
  std::vector<const float*> batch_rows;
  std::vector<float> batch_dists;
  std::vector<uint64_t> batch_marks;  // a bit per adjacency place still to walk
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

// The same search, its result left in the scratch: the view holds until the
// next search on the same scratch.
std::span<const Candidate> beam_search_in_scratch(const Dataset& ds, const Graph& graph,
                                                  std::span<const uint32_t> starts,
                                                  std::span<const float> query,
                                                  uint64_t width, SearchScratch& scratch);

}  // namespace orvex
