/*
 * Binds the generic walk of beam_search_impl.hpp to the library's entry points: a scratch is made
 * once with zeroed per-row flags, beam_search_in_scratch runs the walk with a tally that does
 * nothing and returns a view of the scratch's beam, and beam_search copies that view into its own
 * vector so a later search on the scratch cannot change it.
 */
#include "core/search/beam_search.hpp"

#include "core/search/beam_search_impl.hpp"

namespace orvex {

SearchScratch make_search_scratch(uint64_t n) {
  SearchScratch s;
  s.flags = zeroed<uint8_t>(n);
  s.touched.reserve(SCRATCH_TOUCHED_RESERVE);
  return s;
}

std::span<const Candidate> beam_search_in_scratch(const Dataset& ds, const Graph& graph,
                                                  std::span<const uint32_t> starts,
                                                  std::span<const float> query,
                                                  uint64_t width, SearchScratch& scratch) {
  NoTally tally;
  return beam_search_with(ds, graph, starts, query, width, scratch, tally);
}

std::vector<Candidate> beam_search(const Dataset& ds, const Graph& graph,
                                   std::span<const uint32_t> starts,
                                   std::span<const float> query, uint64_t width,
                                   SearchScratch& scratch) {
  const std::span<const Candidate> found =
      beam_search_in_scratch(ds, graph, starts, query, width, scratch);
  return std::vector<Candidate>(found.begin(), found.end());
}

}  // namespace orvex
