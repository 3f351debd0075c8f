// hnsw_self_knn: self-kNN through the HNSW comparison backend.
#include "core/dataset.hpp"
#include "core/hnsw.hpp"
#include "python/entries.hpp"

namespace orvex::py {

// The first line and the `--` line follow CPython's convention for a text signature that
// introspection reads; the text after the blank line is the help shown to users.
const char* const HNSW_SELF_KNN_DOC =
    "hnsw_self_knn(x, n_neighbors, metric=\"euclidean\", m=16, ef_construction=200, "
    "ef_search=64, quantize=\"none\", n_jobs=0, seed=0)\n--\n\n"
    "Build a compact HNSW index and return self-kNN \xe2\x80\x94 same `(indices, distances,\n"
    "stride)` layout as `build_and_self_knn`. A native graph-ANN comparison backend.";

namespace {

// Two required parameters, then optional ones whose defaults match those written in the docstring
// signature; the metric and quantize strings are checked only after parsing, by metric_or_raise
// and parse_quantize.
const Param HNSW_PARAMS[] = {
    {"x", Kind::Array, true},
    {"n_neighbors", Kind::Integer, true},
    {"metric", Kind::String, false, 0, 0.0f, "euclidean"},
    {"m", Kind::Integer, false, 16},
    {"ef_construction", Kind::Integer, false, 200},
    {"ef_search", Kind::Integer, false, 64},
    {"quantize", Kind::String, false, 0, 0.0f, "none"},
    {"n_jobs", Kind::Integer, false, 0},
    {"seed", Kind::Integer, false, 0},
};

// "" -> off; otherwise the ASCII-lower-cased text: "sq8" on, "none" and
// "fp32" off, anything else refused with the lower-cased text.
Quantize parse_quantize(const std::string& text) {
  if (text.empty()) return QUANTIZE_NONE;
  std::string lower = text;
  // Only ASCII letters are lowered, so "SQ8" becomes "sq8" while any other byte is kept as it is.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "sq8") return QUANTIZE_SQ8;
  if (lower == "none" || lower == "fp32") return QUANTIZE_NONE;
  value_error("unsupported quantize: " + lower);
}

}  // namespace

PyObject* hnsw_self_knn(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a("hnsw_self_knn()", HNSW_PARAMS, args, kwargs);
    // Metric and quantize are checked before the row count, so an empty matrix passed with a bad
    // quantize reports the quantize error.
    const Metric metric = metric_or_raise(a.str("metric"));
    const Quantize quantize = parse_quantize(a.str("quantize"));
    MatrixView& x = a.array("x");
    if (x.rows == 0) value_error("empty input matrix");

    const uint64_t n = x.rows, d = x.cols;
    // The rows are always copied here, so the dataset built below reads this vector, which lives
    // until the call returns.
    std::vector<float> copy = copy_matrix(x);
    // Positional initialisation: the order m, ef_construction, ef_search, seed, quantize must
    // match the field order of HnswParams.
    const HnswParams params{a.u64("m"), a.u64("ef_construction"), a.u64("ef_search"),
                            a.u64("seed"), quantize};
    const uint64_t k = a.u64("n_neighbors");
    std::unique_ptr<CallPool> pool = make_call_pool(a.u64("n_jobs"));

    // Nothing inside this lambda touches a Python object, because the interpreter lock is released
    // while it runs.
    KnnResult result = without_gil([&] {
      Dataset ds = make_dataset(copy.data(), copy.size(), n, d, metric);
      return run_in_pool(pool.get(), [&] { return hnsw_build_self_knn(ds, params, k); });
    });
    // Packs the result into the `(indices, distances, stride)` tuple that the docstring describes.
    return result_tuple(std::move(result));
  });
}

}  // namespace orvex::py
