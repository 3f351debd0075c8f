// build_and_self_knn: exact brute force for small inputs, the graph index
// for larger ones.
#include "core/dataset.hpp"
#include "python/entries.hpp"
#include "python/pipelines.hpp"

namespace orvex::py {

// Same text-signature convention as the other entries; the `stride == k + 1` layout puts each
// row's own id first.
const char* const BUILD_AND_SELF_KNN_DOC =
    "build_and_self_knn(x, n_neighbors, metric=\"euclidean\", m=12, l_max=64, r=64, alpha=1.2, "
    "beam_l=64, fanout=2, c_min=256, c_max=2048, runs=1, n_jobs=0, seed=0)\n--\n\n"
    "Build the index and return self-kNN as flat arrays.\n\n"
    "Returns `(indices, distances, stride)` where `indices`/`distances` are\n"
    "length `n * stride` row-major and `stride == k + 1` (self edge first).\n\n"
    "Phase 0 routes through exact brute force; later phases swap in the Orvex\n"
    "graph build + BeamSearch behind this same signature.";

namespace {

// beam_l sits between the head and tail build parameters, so its positional slot matches where the
// signature in the docstring places it.
const Param PARAMS[] = {
    {"x", Kind::Array, true},
    {"n_neighbors", Kind::Integer, true},
    ORVEX_BUILD_PARAMS_HEAD,
    {"beam_l", Kind::Integer, false, 64},
    ORVEX_BUILD_PARAMS_TAIL,
};

}  // namespace

PyObject* build_and_self_knn(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a("build_and_self_knn()", PARAMS, args, kwargs);
    const Metric metric = metric_or_raise(a.str("metric"));
    MatrixView& x = a.array("x");
    if (x.rows == 0) value_error("empty input matrix");

    const uint64_t n = x.rows, d = x.cols;
    // A row-major input is read where NumPy keeps it.
    std::vector<float> copy;
    // When x is already row-major in place, no copy is made; NumPy's buffer must then stay alive
    // through the build, which it does because x stays held until the call returns.
    const float* rows = reinterpret_cast<const float*>(x.data);
    if (!x.row_major_in_place) {
      copy = copy_matrix(x);
      rows = copy.data();
    }
    const BuildParams params = build_params_from(a, metric);
    const uint64_t k = a.u64("n_neighbors"), beam_l = a.u64("beam_l");
    std::unique_ptr<CallPool> pool = make_call_pool(a.u64("n_jobs"));

    KnnResult result = without_gil([&] {
      // n * d floats, which equals copy.size() when a copy was made.
      Dataset ds = make_dataset(rows, n * d, n, d, metric);
      // The pipeline chooses between brute force and the graph route by row count, so a small
      // input never builds a graph.
      return run_in_pool(pool.get(),
                         [&] { return build_and_self_knn_pipeline(n, params, ds, k, beam_l); });
    });
    // Builds the `(indices, distances, stride)` tuple once the interpreter lock is held again.
    return result_tuple(std::move(result));
  });
}

}  // namespace orvex::py
