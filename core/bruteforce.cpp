#include "core/bruteforce.hpp"

#include <vector>

namespace orvex {

namespace {

// Distances are computed this many rows at a time.
constexpr std::size_t DIST_BLOCK = 256;

// Moves the last entry of buf[0..len) to just after the last entry whose
// distance is less than or equal to its own: what a stable sort by distance
// does to a sorted list with one new entry at its end. Comparisons with a NaN
// fault, as the sort's would.
inline void settle_last(DistId* buf, std::size_t len) {
  const DistId e = buf[len - 1];
  std::size_t i = len - 1;
  while (i > 0 && dist_less(e.dist, buf[i - 1].dist)) {
    buf[i] = buf[i - 1];
    --i;
  }
  buf[i] = e;
}

}  // namespace

KnnResult brute_force_self_knn(const Dataset& ds, uint64_t k) {
  const uint64_t n = ds.n;
  const uint64_t stride = self_knn_stride(n, k);
  KnnResult out = make_knn_result(n, stride);
  const uint8_t normalized = ds.normalized;

  // Row pointers for the many-rows distance kernel, which gives l2_sq's
  // bits several rows at a time.
  std::vector<const float*> rows(static_cast<std::size_t>(n));
  for (uint64_t j = 0; j < n; ++j) rows[j] = ds.row(j).data();

  parallel_row_chunks(
      std::span<uint32_t>(out.indices), std::span<float>(out.distances), stride,
      [] { return std::vector<float>(DIST_BLOCK); },
      [&](std::vector<float>& block, std::size_t q, std::span<uint32_t> ids,
          std::span<float> dists) {
        std::vector<DistId> buf;
        buf.reserve(stride + 1);
        const float* a = rows[q];
        for (uint64_t j0 = 0; j0 < n; j0 += DIST_BLOCK) {
          const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(DIST_BLOCK, n - j0));
          kernels.l2_sq_rows(a, rows.data() + j0, count, ds.d, block.data());
          for (std::size_t t = 0; t < count; ++t) {
            const float d = block[t];
            const auto j = static_cast<uint32_t>(j0 + t);
            if (buf.size() < stride) {
              buf.push_back({d, j});
              settle_last(buf.data(), buf.size());
            } else if (d < buf.back().dist) {
              buf.back() = {d, j};
              settle_last(buf.data(), buf.size());
            }
          }
        }
        for (std::size_t p = 0; p < buf.size(); ++p)
          if (buf[p].id == q) {
            std::swap(buf[0], buf[p]);
            break;
          }
        for (std::size_t i = 0; i < buf.size(); ++i) {
          ids[i] = buf[i].id;
          dists[i] = report_distance(buf[i].dist, normalized);
        }
      });
  return out;
}

}  // namespace orvex
