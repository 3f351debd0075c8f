// Compressed-row adjacency: the neighbours of row i are
// neighbor_ids[offsets[i] .. offsets[i+1]).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/support.hpp"

namespace orvex {

struct Graph {
  std::vector<uint64_t> offsets{0};  // n + 1 prefix sums, first 0
  std::vector<uint32_t> neighbor_ids;
  uint32_t entry = 0;  // the entry node of searches

  uint64_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

// Concatenates the lists (which are consumed) into a Graph.
Graph graph_from_lists(std::vector<std::vector<uint32_t>>&& lists, uint32_t entry);

// The neighbours of row i as a view; positions outside the lists fault.
inline std::span<const uint32_t> neighbors(
    const Graph& g, uint64_t i, std::source_location where = std::source_location::current()) {
  if (i + 1 >= g.offsets.size() || i + 1 == 0) [[unlikely]]
    fault_index(i + 1, g.offsets.size(), where);
  const uint64_t start = g.offsets[i], end = g.offsets[i + 1];
  if (start > end || end > g.neighbor_ids.size()) [[unlikely]]
    fault_range(start, end, g.neighbor_ids.size(), where);
  return std::span<const uint32_t>(g.neighbor_ids.data() + start, end - start);
}

}  // namespace orvex
