/*
 * Checks that graph_from_lists flattens adjacency lists into offsets and concatenated ids with the
 * given entry, and that neighbors faults on missing nodes or broken offsets.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/graph.hpp"

using namespace orvex;

TEST(Graph, FromLists) {
  std::vector<std::vector<uint32_t>> lists{{1, 2}, {}, {0}};
  Graph g = graph_from_lists(std::move(lists), 2);
  // List i spans offsets i to i+1, so the empty list of node 1 shows up as the repeated 2.
  EXPECT_EQ(g.offsets, (std::vector<uint64_t>{0, 2, 2, 3}));
  EXPECT_EQ(g.neighbor_ids, (std::vector<uint32_t>{1, 2, 0}));
  EXPECT_EQ(g.entry, 2u);
  EXPECT_TRUE(neighbors(g, 1).empty());
  EXPECT_EQ(neighbors(g, 2)[0], 0u);
  EXPECT_THROW(neighbors(g, 3), Fault);
  Graph e = graph_from_lists({}, 7);
  EXPECT_EQ(e.offsets, (std::vector<uint64_t>{0}));
  EXPECT_EQ(e.entry, 7u);
}

TEST(Graph, BrokenOffsetsFault) {
  Graph g;
  g.offsets = {0, 3, 2};
  g.neighbor_ids = {1, 2, 3};
  EXPECT_THROW(neighbors(g, 1), Fault);  // start > end
  g.offsets = {0, 4};
  EXPECT_THROW(neighbors(g, 0), Fault);  // past the ids
}
