#include "core/bruteforce.hpp"

#include <vector>

namespace orvex {

namespace {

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

  parallel_row_chunks(
      std::span<uint32_t>(out.indices), std::span<float>(out.distances), stride,
      [] { return 0; },
      [&](int, std::size_t q, std::span<uint32_t> ids, std::span<float> dists) {
        std::vector<DistId> buf;
        buf.reserve(stride + 1);
        const std::span<const float> a = ds.row(q);
        for (uint64_t j = 0; j < n; ++j) {
          const float d = l2_sq(a, ds.row(j));
          if (buf.size() < stride) {
            buf.push_back({d, static_cast<uint32_t>(j)});
            settle_last(buf.data(), buf.size());
          } else if (d < buf.back().dist) {
            buf.back() = {d, static_cast<uint32_t>(j)};
            settle_last(buf.data(), buf.size());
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
