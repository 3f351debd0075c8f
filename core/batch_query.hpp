// The drivers that answer questions from a built graph: self-kNN by one beam
// search per row (plain or warm-started), self-kNN from the build's kept
// candidate lists (reservoir mode), and batches of external queries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/dataset.hpp"
#include "core/graph.hpp"
#include "core/types.hpp"

namespace orvex {

// Leading kept candidates whose graph neighbours the reservoir mode gathers.
inline constexpr std::size_t EXPAND_HEAD = 6;

// The evenly spaced base rows that external queries pick their starts from:
// about SEED_POOL_FACTOR * sqrt(n) of them, at least the beam width, with the
// spacing computed from at most SEED_POOL_MAX of them.
inline constexpr double SEED_POOL_FACTOR = 4.0;
inline constexpr uint64_t SEED_POOL_MAX = 2048;
// Nearest sample rows that start each query's search.
inline constexpr std::size_t START_SEEDS = 16;
// External queries whose starts are chosen before any of them is searched,
// so that their searches can run in the order of their nearest starts:
// 64 bytes of starts each, 2 MB a chunk.
inline constexpr uint64_t QUERY_CHUNK = uint64_t{1} << 15;

// Searches that one piece of the self-kNN loop keeps in flight. Measured
// here (3 threads at 100k and 300k rows, one thread at 100k), two to eight
// interleaved searches were no faster than one: the batch prefetches of a
// single search already keep the core's miss slots full, and more searches
// only spread the prefetched rows over more cache. Kept as a setting so
// that larger inputs or other machines can be measured again.
inline constexpr std::size_t SELF_KNN_IN_FLIGHT = 1;
inline constexpr std::size_t MAX_IN_FLIGHT = 8;

// One list of Candidates per row, borrowed (the build's kept lists).
using CandidateLists = std::span<const std::vector<Candidate>>;

// Every row once, in breadth-first order over the graph's edges, each new
// search starting from the first unplaced row of `seeds` (all rows in id
// order when empty): rows placed next to each other are neighbours or share
// one, so searches that run in this order meet the same rows in cache. Ids
// and adjacency that name no row are passed over here (the searches fault
// on them).
std::vector<uint32_t> search_order(const Graph& graph, uint64_t n,
                                   std::span<const uint32_t> seeds = {});

// For every row, the row itself followed by the nearest rows that a beam
// search of width max(beam_l, stride) from the row finds; with `warm`, the
// ids of the row's list follow the row among the starts. Rows of
// stride = min(max(n,1), k+1), padded with (own id, 0).
// The rows are searched in search_order, started from `order` when it is
// not empty (a permutation of the row ids that keeps nearby rows together,
// the build's leaf order); the answers depend on neither.
// Each piece of the row loop keeps `in_flight` searches (1 to MAX_IN_FLIGHT)
// going at once, their steps interleaved so that one search's cache misses
// overlap another's work; the answers do not depend on it either.
KnnResult graph_self_knn(const Dataset& ds, const Graph& graph,
                         std::optional<CandidateLists> warm, uint64_t k, uint64_t beam_l,
                         std::span<const uint32_t> order = {},
                         std::size_t in_flight = SELF_KNN_IN_FLIGHT);

// For every row, the row itself followed by the nearest of its kept
// candidates and, with `expand`, of the graph neighbours of the row and of
// its first EXPAND_HEAD candidates, all measured afresh. No search.
// The rows are worked through in search_order, as for graph_self_knn.
KnnResult reservoir_self_knn(const Dataset& ds, const Graph& graph, CandidateLists kept,
                             uint64_t k, bool expand, std::span<const uint32_t> order = {});

// The spacing of the sample for n base rows and a beam of `width`. n = 0 is
// a division-by-zero fault.
uint64_t seed_step(uint64_t n, uint64_t width);

// The sample for n base rows and a beam of `width`: every step-th row id,
// ascending. n = 0 is a division-by-zero fault.
std::vector<uint32_t> seed_sample(uint64_t n, uint64_t width);

// What the external queries of one long-lived dataset share from call to
// call, made once: the sample of one spacing and a copy of its rows in the
// layout the sample scan reads (grouped by group_rows when the kernel table
// has a grouped scan, else row-major with the address of each row), and,
// with the grouped layout, the squared norms of the sample rows by which
// the scan is screened (empty when a row is too large to screen), and the
// walk of the sample that orders a call's searches (sample_walk). It
// serves every beam width whose sample has that spacing (for more than a
// few thousand rows, every width up to about 4 sqrt(n)); calls of other
// widths make their own sample.
struct QueryPrep {
  uint64_t step = 0;
  std::vector<uint32_t> sample;
  bool grouped = false;
  std::vector<float> packed;
  std::vector<const float*> sample_rows;  // row-major: the rows of `packed`
  std::vector<float> norms;               // grouped: screening norms, or empty
  std::vector<uint32_t> walk;             // per sample row: its rank in an order that
                                          // keeps nearby rows together

  QueryPrep() = default;
  QueryPrep(QueryPrep&&) = default;
  QueryPrep& operator=(QueryPrep&&) = default;
  QueryPrep(const QueryPrep&) = delete;
  QueryPrep& operator=(const QueryPrep&) = delete;
};

// A rank for each of m rows of d floats (a permutation of 0 .. m-1) under
// which nearby rows rank close together: the rows are halved recursively
// along the line through two far-apart rows of each part and ranked in the
// order of the parts. Queries searched in the rank of their nearest start go
// through the base region by region, each finding in cache rows that the
// queries before it pulled in; it orders the searches and decides no
// answer. Rows holding NaN or infinities are ranked too.
std::vector<uint32_t> sample_walk(const float* const* rows, std::size_t m, std::size_t d);

// The preparation for the rows of `ds` (at least one) and a beam of `width`.
QueryPrep prepare_queries(const Dataset& ds, uint64_t width);

// The ids of the START_SEEDS smallest of the sample distances `dists` (more
// than START_SEEDS of them; `ids[j]` names the row of `dists[j]`), ascending
// by distance, when that answer is unambiguous: those distances all differ
// and lie below every other. Then any selection keeps exactly these and the
// search's sort orders them one way, whatever order they come in. False
// (starts untouched) when a tie or a NaN could make the selection's own
// choice or its fault matter; the caller then runs the selection.
bool unambiguous_starts(std::span<const float> dists, std::span<const uint32_t> ids,
                        std::vector<uint32_t>& starts);

// The k nearest base rows of every query row (n_q rows of d floats in
// `queries`, used as given), found by a beam search of width
// max(beam_l, stride) from the START_SEEDS nearest sample rows. Rows of
// stride = min(max(n,1), k); a short answer repeats its last entry, an empty
// one is filled with (graph entry, 0).
// The queries are taken in chunks of QUERY_CHUNK: every query of a chunk has
// its starts chosen first, then the chunk's searches run in the order of
// their nearest starts along the sample's walk, so that queries near each
// other run one after another; each answer is the one its search gives
// alone, in any order and on any number of threads.
// With `prep` (made by prepare_queries from the same `ds`), the call takes
// the sample from it when the spacing matches, and its pieces reuse the
// search scratch their thread keeps from earlier such calls, so that a call
// of a few queries allocates and clears nothing in proportion to n. The
// answers are the same with it and without.
KnnResult query_batch(const Dataset& ds, const Graph& graph, std::span<const float> queries,
                      uint64_t n_q, uint64_t k, uint64_t beam_l,
                      const QueryPrep* prep = nullptr);

}  // namespace orvex
