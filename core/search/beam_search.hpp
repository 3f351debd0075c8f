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

// Bits of a row's flag byte. The flags of a row share one byte, so a
// search that checks whether a neighbour holds a beam slot and later marks
// it expanded touches one cache line per row, not two.
inline constexpr uint8_t FLAG_IN_BEAM = 1;   // the row holds a beam slot
inline constexpr uint8_t FLAG_EXPANDED = 2;  // the row was expanded in this search
// The row was measured and, the beam being full, is not strictly nearer
// than the beam's last entry: it was rejected, cut or evicted. Once full the
// beam stays full and its last distance never grows (an insertion pops the
// former last entry), so measuring such a row again, to the same bits,
// would reject it again: the search skips it and its answer is the same.
inline constexpr uint8_t FLAG_REJECTED = 4;
inline constexpr unsigned FLAG_BITS = 3;  // bits one search owns in a row's word

// The working state of one piece of a search loop. Between searches every
// flag is 0 and `touched` is empty; a search restores that before it
// returns, visiting only the ids in `touched`, so its cost follows the rows
// it touched rather than n. The other lists only keep their capacity from
// one search to the next, so a piece allocates nothing per search once they
// have grown.
struct SearchScratch {
  std::vector<uint8_t> flags;     // per row: FLAG_IN_BEAM | FLAG_EXPANDED | FLAG_REJECTED
  // Every row whose flags went from 0 to non-zero (an admission or a
  // rejection), in order; a row is never admitted again once it has left
  // the beam, so none is listed twice.
  std::vector<uint32_t> touched;
  std::vector<Candidate> beam;    // the beam, and the result of the last search
  // One expansion's neighbours that were neither in the beam nor rejected
  // when it opened, in adjacency order: their ids, rows and distances,
  // measured together.
  std::vector<uint32_t> batch_ids;
  std::vector<const float*> batch_rows;
  std::vector<float> batch_dists;
};

inline constexpr std::size_t SCRATCH_TOUCHED_RESERVE = 256;

// Zeroed flags for n rows and an empty `touched` with room for 256 ids.
SearchScratch make_search_scratch(uint64_t n);

// The at most `width` rows nearest to `query` that a best-first walk from
// `starts` reaches, ascending by squared distance, equal distances in their
// order of arrival (seeds in `starts` order before later arrivals), no row
// twice. `query` must hold at least d floats. `scratch` serves at least the
// dataset's n rows, is used by this call alone, and is clean on entry and on
// return.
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
