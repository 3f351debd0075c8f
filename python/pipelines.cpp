/*
 * Builds a graph index over a dataset and answers external queries or self-kNN from it, timing the
 * build and the query phase and writing one stderr line when profiling is on. Self-kNN uses exact
 * brute force for small inputs. Otherwise the ORVEX_QUERY mode sets how many candidates the build
 * keeps and which search reads them.
 */
#include "python/pipelines.hpp"

#include <algorithm>
#include <optional>

#include "core/batch_query.hpp"
#include "core/bruteforce.hpp"

namespace orvex {

std::string query_mode() { return env_utf8("ORVEX_QUERY").value_or("beam"); }

uint64_t keep_for_mode(const std::string& mode, uint64_t l_max, uint64_t k) {
  if (mode == "beam") return 0;
  // Adding one would overflow at UINT64_MAX, so that value is kept as it is. For example, k=10 and
  // l_max=64 give min(64, max(32, 11)) = 32, and k=50 gives 51. Any mode but "beam", an unknown
  // one included, keeps candidates.
  const uint64_t k1 = k == UINT64_MAX ? UINT64_MAX : k + 1;
  return std::min(l_max, std::max(MIN_WARM_KEEP, k1));
}

KnnResult build_and_query_pipeline(const Dataset& ds, const BuildParams& params,
                                   std::span<const float> queries, uint64_t n_q, uint64_t k,
                                   uint64_t beam_l, uint64_t runs) {
  const bool profile = profile_enabled();
  Stopwatch build_clock;
  Graph graph;
  {
    BuildResult built = build_index(ds, params, 0);
    graph = std::move(built.graph);
  }  // the (empty) candidate lists go here
  const double build_s = build_clock.seconds();

  Stopwatch query_clock;
  KnnResult knn = query_batch(ds, graph, queries, n_q, k, beam_l);
  if (profile)
    stderr_line(format("[orvex] BUILD=%.3fs QUERY=%.3fs [%llu queries, runs=%llu, beam_l=%llu]",
                       build_s, query_clock.seconds(), static_cast<unsigned long long>(n_q),
                       static_cast<unsigned long long>(runs),
                       static_cast<unsigned long long>(beam_l)));
  return knn;
}

KnnResult build_and_self_knn_pipeline(uint64_t n, const BuildParams& params, const Dataset& ds,
                                      uint64_t k, uint64_t beam_l) {
  // For example, c_max=256 sends inputs of up to 256 rows to brute force, while the default
  // c_max=2048 allows up to 2048.
  if (n <= std::min(params.c_max, BRUTE_FORCE_CAP)) return brute_force_self_knn(ds, k);

  const bool profile = profile_enabled();
  const std::string mode = query_mode();
  const uint64_t keep = keep_for_mode(mode, params.l_max, k);

  Stopwatch build_clock;
  BuildResult built = build_index(ds, params, keep);
  const double build_s = build_clock.seconds();

  Stopwatch query_clock;
  KnnResult knn;
  // "warm" seeds the graph search with the kept candidates and "reservoir" answers from them; any
  // other value, unknown strings included, runs the plain graph search.
  if (mode == "warm")
    knn = graph_self_knn(ds, built.graph, CandidateLists(built.candidates), k, beam_l,
                         built.visit);
  else if (mode == "reservoir")
    knn = reservoir_self_knn(ds, built.graph, CandidateLists(built.candidates), k, true,
                             built.visit);
  else
    knn = graph_self_knn(ds, built.graph, std::nullopt, k, beam_l, built.visit);
  if (profile)
    stderr_line(format("[orvex] BUILD=%.3fs QUERY=%.3fs [%s]", build_s, query_clock.seconds(),
                       mode.c_str()));
  return knn;
}

}  // namespace orvex
