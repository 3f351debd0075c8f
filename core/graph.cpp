/*
 * Flattens per-row neighbour lists into a Graph: lists {5,7}, {}, {9} give offsets 0,2,2,3 and
 * neighbor_ids 5,7,9, and each list's memory is released once it has been copied.
 */
#include "core/graph.hpp"

namespace orvex {

Graph graph_from_lists(std::vector<std::vector<uint32_t>>&& lists, uint32_t entry) {
  Graph g;
  g.offsets.clear();
  g.offsets.reserve(lists.size() + 1);
  g.offsets.push_back(0);
  uint64_t total = 0;
  // The total is summed first so that neighbor_ids is reserved only once.
  for (const auto& l : lists) total = checked_add(total, l.size());
  g.neighbor_ids.reserve(checked_len(total, sizeof(uint32_t)));
  for (auto& l : lists) {
    g.neighbor_ids.insert(g.neighbor_ids.end(), l.begin(), l.end());
    g.offsets.push_back(g.neighbor_ids.size());
    std::vector<uint32_t>().swap(l);
  }
  std::vector<std::vector<uint32_t>>().swap(lists);
  g.entry = entry;
  return g;
}

}  // namespace orvex
