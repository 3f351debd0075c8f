// build_and_self_knn: exact brute force for small inputs.
#include <algorithm>

#include "core/bruteforce.hpp"
#include "core/dataset.hpp"
#include "python/entries.hpp"

namespace orvex::py {

const char* const BUILD_AND_SELF_KNN_DOC =
    "build_and_self_knn(x, n_neighbors, metric=\"euclidean\", m=12, l_max=64, r=64, alpha=1.2, "
    "beam_l=64, fanout=2, c_min=256, c_max=2048, runs=1, n_jobs=0, seed=0)\n--\n\n"
    "Build the index and return self-kNN as flat arrays.\n\n"
    "Returns `(indices, distances, stride)` where `indices`/`distances` are\n"
    "length `n * stride` row-major and `stride == k + 1` (self edge first).\n\n"
    "Phase 0 routes through exact brute force; later phases swap in the Orvex\n"
    "graph build + BeamSearch behind this same signature.";

namespace {

// Inputs up to this many rows (and at most c_max) are answered exactly.
constexpr uint64_t BRUTE_FORCE_CAP = 2048;

const Param SELF_KNN_PARAMS[] = {
    {"x", Kind::Array, true},      {"n_neighbors", Kind::Integer, true},
    {"metric", Kind::String, false}, {"m", Kind::Integer, false},
    {"l_max", Kind::Integer, false}, {"r", Kind::Integer, false},
    {"alpha", Kind::Float, false},   {"beam_l", Kind::Integer, false},
    {"fanout", Kind::Integer, false}, {"c_min", Kind::Integer, false},
    {"c_max", Kind::Integer, false}, {"runs", Kind::Integer, false},
    {"n_jobs", Kind::Integer, false}, {"seed", Kind::Integer, false},
};

}  // namespace

PyObject* build_and_self_knn(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto a = match_args("build_and_self_knn()", SELF_KNN_PARAMS, args, kwargs);
    auto u64 = [&](std::size_t i, uint64_t dflt) {
      return a[i] ? to_u64(a[i], SELF_KNN_PARAMS[i].name) : dflt;
    };
    // Conversions run in parameter order; the first failure raises.
    MatrixView x = to_matrix(a[0], "x");
    const uint64_t k = to_u64(a[1], "n_neighbors");
    const std::string metric_text = a[2] ? to_utf8(a[2], "metric") : std::string("euclidean");
    const uint64_t m = u64(3, 12);
    const uint64_t l_max = u64(4, 64);
    const uint64_t r = u64(5, 64);
    const float alpha = a[6] ? to_f32(a[6], "alpha") : 1.2f;
    const uint64_t beam_l = u64(7, 64);
    const uint64_t fanout = u64(8, 2);
    const uint64_t c_min = u64(9, 256);
    const uint64_t c_max = u64(10, 2048);
    const uint64_t runs = u64(11, 1);
    const uint64_t n_jobs = u64(12, 0);
    const uint64_t seed = u64(13, 0);
    (void)m, (void)l_max, (void)r, (void)alpha, (void)beam_l, (void)fanout, (void)c_min,
        (void)runs, (void)seed;

    const Metric metric = parse_metric(metric_text);
    if (metric == METRIC_UNKNOWN) value_error("unsupported metric: " + metric_text);
    if (x.rows == 0) value_error("empty input matrix");

    const uint64_t n = x.rows, d = x.cols;
    std::vector<float> copy;
    const float* rows = reinterpret_cast<const float*>(x.data);
    if (!x.row_major_in_place) {
      copy = copy_matrix(x);
      rows = copy.data();
    }
    std::unique_ptr<CallPool> pool = make_call_pool(n_jobs);

    // Larger inputs take the graph route, which is not available yet.
    const uint64_t bound = std::min(c_max, BRUTE_FORCE_CAP);
    if (n > bound) {
      PyErr_Format(PyExc_NotImplementedError,
                   "build_and_self_knn answers at most min(c_max, 2048) = %llu rows for now "
                   "(got %llu); the graph route is not available yet",
                   static_cast<unsigned long long>(bound), static_cast<unsigned long long>(n));
      throw PyErrorSet{};
    }

    KnnResult result = without_gil([&] {
      Dataset ds = make_dataset(rows, n * d, n, d, metric);
      return run_in_pool(pool.get(), [&] { return brute_force_self_knn(ds, k); });
    });
    return result_tuple(std::move(result));
  });
}

}  // namespace orvex::py
