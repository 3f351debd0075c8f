#include "core/batch_query.hpp"

#include <algorithm>
#include <cmath>

#include "core/search/beam_search.hpp"
#include "core/search/beam_search_impl.hpp"

namespace orvex {

namespace {

// Room a piece's start list gets before it grows.
constexpr std::size_t START_LIST_RESERVE = 64;
// Room a piece's gathered-id list gets before it grows.
constexpr std::size_t GATHER_RESERVE = 64;

// Row q of the flat query list; a range past its end is an index fault.
std::span<const float> query_row(std::span<const float> queries, uint64_t q, uint64_t d) {
  uint64_t start, end;
  if (__builtin_mul_overflow(q, d, &start) || __builtin_add_overflow(start, d, &end))
      [[unlikely]]
    fault_range(q * d, q * d + d, queries.size(), std::source_location::current());
  return slice(queries, start, end);
}

}  // namespace

std::vector<uint32_t> seed_sample(uint64_t n, uint64_t width) {
  const uint64_t f = saturating_u64(std::floor(SEED_POOL_FACTOR * std::sqrt(static_cast<double>(n))));
  const uint64_t s = std::min(std::max(f, width), n);
  if (s == 0) fault("seed sample over an empty base: division by zero");
  const uint64_t step = std::max<uint64_t>(n / std::min(s, SEED_POOL_MAX), 1);
  const uint64_t count = n / step + (n % step != 0 ? 1 : 0);
  std::vector<uint32_t> ids = zeroed<uint32_t>(count);
  for (uint64_t i = 0; i < count; ++i) ids[i] = static_cast<uint32_t>(i * step);
  return ids;
}

KnnResult graph_self_knn(const Dataset& ds, const Graph& graph,
                         std::optional<CandidateLists> warm, uint64_t k, uint64_t beam_l) {
  const uint64_t n = ds.n;
  const uint64_t stride = self_knn_stride(n, k);
  const uint64_t width = std::max(beam_l, stride);
  KnnResult out = make_knn_result(n, stride);
  const uint8_t normalized = ds.normalized;

  struct Piece {
    SearchScratch scratch;
    std::vector<uint32_t> starts;
  };
  parallel_row_chunks(
      std::span<uint32_t>(out.indices), std::span<float>(out.distances), stride,
      [&] {
        Piece piece{make_search_scratch(n), {}};
        piece.starts.reserve(START_LIST_RESERVE);
        return piece;
      },
      [&](Piece& piece, std::size_t p, std::span<uint32_t> ids, std::span<float> dists) {
        const uint32_t self = static_cast<uint32_t>(p);
        piece.starts.clear();
        piece.starts.push_back(self);
        if (warm)
          for (const Candidate& c : at(*warm, p)) piece.starts.push_back(c.id);
        std::vector<Candidate> found =
            beam_search(ds, graph, piece.starts, ds.row(p), width, piece.scratch);

        // The row itself goes first, with the distance the search gave it.
        auto it = std::find_if(found.begin(), found.end(),
                               [self](const Candidate& c) { return c.id == self; });
        if (it == found.end())
          found.insert(found.begin(), Candidate{self, 0.0f});
        else
          std::rotate(found.begin(), it, it + 1);

        const std::size_t m = std::min<std::size_t>(found.size(), stride);
        for (std::size_t j = 0; j < m; ++j) {
          ids[j] = found[j].id;
          dists[j] = report_distance(found[j].dist, normalized);
        }
        for (std::size_t j = m; j < stride; ++j) {
          ids[j] = self;
          dists[j] = 0.0f;
        }
      });
  return out;
}

KnnResult reservoir_self_knn(const Dataset& ds, const Graph& graph, CandidateLists kept,
                             uint64_t k, bool expand) {
  const uint64_t n = ds.n;
  const uint64_t stride = self_knn_stride(n, k);
  KnnResult out = make_knn_result(n, stride);
  const uint8_t normalized = ds.normalized;

  struct Piece {
    std::vector<uint32_t> gathered;
    std::vector<DistId> pairs;
  };
  parallel_row_chunks(
      std::span<uint32_t>(out.indices), std::span<float>(out.distances), stride,
      [] {
        Piece piece;
        piece.gathered.reserve(GATHER_RESERVE);
        return piece;
      },
      [&](Piece& piece, std::size_t i, std::span<uint32_t> ids, std::span<float> dists) {
        const uint32_t self = static_cast<uint32_t>(i);
        const std::vector<Candidate>& list = at(kept, i);
        std::vector<uint32_t>& gathered = piece.gathered;
        gathered.clear();
        for (const Candidate& c : list) gathered.push_back(c.id);
        if (expand) {
          for (const uint32_t v : neighbors(graph, i)) gathered.push_back(v);
          const std::size_t head = std::min(list.size(), EXPAND_HEAD);
          for (std::size_t h = 0; h < head; ++h)
            for (const uint32_t v : neighbors(graph, list[h].id)) gathered.push_back(v);
        }
        std::sort(gathered.begin(), gathered.end());
        gathered.erase(std::unique(gathered.begin(), gathered.end()), gathered.end());

        std::vector<DistId>& pairs = piece.pairs;
        pairs.clear();
        const std::span<const float> a = ds.row(i);
        for (std::size_t j = 0; j < gathered.size(); ++j) {
          const uint32_t c = gathered[j];
          if (c == self) continue;
          if (j + 1 < gathered.size()) detail::prefetch_row(ds, gathered[j + 1]);
          pairs.push_back({l2_sq(a, ds.row(c)), c});
        }
        if (pairs.size() > k) {
          select_by_dist(std::span<DistId>(pairs), static_cast<std::size_t>(k));
          pairs.resize(static_cast<std::size_t>(k));
        }
        if (pairs.size() >= 2) sort_by_dist(std::span<DistId>(pairs));

        ids[0] = self;
        dists[0] = 0.0f;
        const std::size_t m = std::min<std::size_t>(pairs.size(), stride - 1);
        for (std::size_t j = 0; j < m; ++j) {
          ids[j + 1] = pairs[j].id;
          dists[j + 1] = report_distance(pairs[j].dist, normalized);
        }
        for (std::size_t j = m + 1; j < stride; ++j) {
          ids[j] = self;
          dists[j] = 0.0f;
        }
      });
  return out;
}

KnnResult query_batch(const Dataset& ds, const Graph& graph, std::span<const float> queries,
                      uint64_t n_q, uint64_t k, uint64_t beam_l) {
  const uint64_t n = ds.n;
  const uint64_t d = ds.d;
  const uint64_t stride = query_stride(n, k);
  const uint64_t width = std::max(beam_l, stride);
  const std::vector<uint32_t> sample = seed_sample(n, width);  // n = 0 faults here
  const std::size_t n_starts = std::min(sample.size(), START_SEEDS);
  KnnResult out = make_knn_result(n_q, stride);
  const uint8_t normalized = ds.normalized;
  const uint32_t entry = graph.entry;

  struct Piece {
    SearchScratch scratch;
    std::vector<DistId> pairs;
    std::vector<uint32_t> starts;
  };
  parallel_row_chunks(
      std::span<uint32_t>(out.indices), std::span<float>(out.distances), stride,
      [&] {
        Piece piece{make_search_scratch(n), {}, {}};
        piece.pairs.reserve(sample.size());
        piece.starts.reserve(n_starts);
        return piece;
      },
      [&](Piece& piece, std::size_t q, std::span<uint32_t> ids, std::span<float> dists) {
        const std::span<const float> qv = query_row(queries, q, d);
        std::vector<DistId>& pairs = piece.pairs;
        pairs.clear();
        for (std::size_t i = 0; i < sample.size(); ++i) {
          if (i + 1 < sample.size()) detail::prefetch_row(ds, sample[i + 1]);
          pairs.push_back({l2_sq(ds.row(sample[i]), qv), sample[i]});
        }
        // The nearest sample rows, left in the selection's order: the
        // search sorts its seeds itself.
        if (pairs.size() > START_SEEDS) select_by_dist(std::span<DistId>(pairs), START_SEEDS);
        piece.starts.clear();
        for (std::size_t i = 0; i < n_starts; ++i) piece.starts.push_back(pairs[i].id);

        const std::vector<Candidate> found =
            beam_search(ds, graph, piece.starts, qv, width, piece.scratch);
        if (found.empty()) {
          std::fill(ids.begin(), ids.end(), entry);
          std::fill(dists.begin(), dists.end(), 0.0f);
          return;
        }
        const std::size_t m = std::min<std::size_t>(found.size(), stride);
        for (std::size_t j = 0; j < m; ++j) {
          ids[j] = found[j].id;
          dists[j] = report_distance(found[j].dist, normalized);
        }
        for (std::size_t j = m; j < stride; ++j) {
          ids[j] = ids[m - 1];
          dists[j] = dists[m - 1];
        }
      });
  return out;
}

}  // namespace orvex
