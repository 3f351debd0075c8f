// The result record of every kNN producer and the two (id, distance) pairs
// that lists of candidates are made of.
#pragma once

#include <cstdint>
#include <vector>

namespace orvex {

// A row id and a squared distance. Sorted lists of these are ordered by
// distance, ties by the smaller id.
struct Candidate {
  uint32_t id;
  float dist;
};

// The same pair, distance first. Lists of these are ordered by distance
// alone with a stable sort, so ties keep their order of arrival.
struct DistId {
  float dist;
  uint32_t id;
};

// Row-major answers: row r occupies positions r*stride .. r*stride+stride-1
// of both lists; both start zero-filled.
struct KnnResult {
  std::vector<uint32_t> indices;
  std::vector<float> distances;
  uint64_t stride = 0;
};

// Both lists zero-filled, rows*stride long (the size is checked).
KnnResult make_knn_result(uint64_t rows, uint64_t stride);

// Row length of a self-kNN answer: min(max(n, 1), k + 1), with k + 1 taken
// without wrap-around.
inline uint64_t self_knn_stride(uint64_t n, uint64_t k) {
  const uint64_t cap = n > 0 ? n : 1;
  if (k >= cap) return cap;  // k + 1 > cap, also when k + 1 would wrap
  return k + 1;
}

// Row length of an external-query answer: min(max(n, 1), k).
inline uint64_t query_stride(uint64_t n, uint64_t k) {
  const uint64_t cap = n > 0 ? n : 1;
  return k < cap ? k : cap;
}

}  // namespace orvex
