// hnsw_self_knn: self-kNN through the HNSW comparison backend.
#include "core/dataset.hpp"
#include "core/hnsw.hpp"
#include "python/entries.hpp"

namespace orvex::py {

const char* const HNSW_SELF_KNN_DOC =
    "hnsw_self_knn(x, n_neighbors, metric=\"euclidean\", m=16, ef_construction=200, "
    "ef_search=64, quantize=\"none\", n_jobs=0, seed=0)\n--\n\n"
    "Build a compact HNSW index and return self-kNN \xe2\x80\x94 same `(indices, distances,\n"
    "stride)` layout as `build_and_self_knn`. A native graph-ANN comparison backend.";

namespace {

const Param HNSW_PARAMS[] = {
    {"x", Kind::Array, true},
    {"n_neighbors", Kind::Integer, true},
    {"metric", Kind::String, false},
    {"m", Kind::Integer, false},
    {"ef_construction", Kind::Integer, false},
    {"ef_search", Kind::Integer, false},
    {"quantize", Kind::String, false},
    {"n_jobs", Kind::Integer, false},
    {"seed", Kind::Integer, false},
};

// "" -> off; otherwise the ASCII-lower-cased text: "sq8" on, "none" and
// "fp32" off, anything else refused with the lower-cased text.
Quantize parse_quantize(const std::string& text) {
  if (text.empty()) return QUANTIZE_NONE;
  std::string lower = text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "sq8") return QUANTIZE_SQ8;
  if (lower == "none" || lower == "fp32") return QUANTIZE_NONE;
  value_error("unsupported quantize: " + lower);
}

}  // namespace

PyObject* hnsw_self_knn(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto a = match_args("hnsw_self_knn()", HNSW_PARAMS, args, kwargs);
    auto u64 = [&](std::size_t i, uint64_t dflt) {
      return a[i] ? to_u64(a[i], HNSW_PARAMS[i].name) : dflt;
    };
    // Conversions run in parameter order; the first failure raises.
    MatrixView x = to_matrix(a[0], "x");
    const uint64_t k = to_u64(a[1], "n_neighbors");
    const std::string metric_text = a[2] ? to_utf8(a[2], "metric") : std::string("euclidean");
    const uint64_t m = u64(3, 16);
    const uint64_t ef_construction = u64(4, 200);
    const uint64_t ef_search = u64(5, 64);
    const std::string quantize_text = a[6] ? to_utf8(a[6], "quantize") : std::string("none");
    const uint64_t n_jobs = u64(7, 0);
    const uint64_t seed = u64(8, 0);

    const Metric metric = parse_metric(metric_text);
    if (metric == METRIC_UNKNOWN) value_error("unsupported metric: " + metric_text);
    const Quantize quantize = parse_quantize(quantize_text);
    if (x.rows == 0) value_error("empty input matrix");

    const uint64_t n = x.rows, d = x.cols;
    std::vector<float> copy = copy_matrix(x);
    const HnswParams params{m, ef_construction, ef_search, seed, quantize};
    std::unique_ptr<CallPool> pool = make_call_pool(n_jobs);

    KnnResult result = without_gil([&] {
      Dataset ds = make_dataset(copy.data(), copy.size(), n, d, metric);
      return run_in_pool(pool.get(), [&] { return hnsw_build_self_knn(ds, params, k); });
    });
    return result_tuple(std::move(result));
  });
}

}  // namespace orvex::py
