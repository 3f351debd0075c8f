"""A first look at _orvex: the exact 10-NN graph of 2,000 clustered points,
then the graph index on 50,000 points, checked against an exact scan.

Run with `make demo`.
"""
import time

import numpy as np

import _orvex


def main():
    rng = np.random.default_rng(7)
    n, d, k = 2000, 64, 10
    centres = rng.standard_normal((20, d)).astype(np.float32) * 4
    x = (centres[rng.integers(0, 20, n)] + rng.standard_normal((n, d))).astype(np.float32)

    t = time.perf_counter()
    ids, dists, stride = _orvex.build_and_self_knn(x, k)
    seconds = time.perf_counter() - t
    ids = ids.reshape(n, stride)
    dists = dists.reshape(n, stride)

    # The same question answered by NumPy in float64.
    x64 = x.astype(np.float64)
    d2 = ((x64[:, None, :] - x64[None, :, :]) ** 2).sum(-1)
    ref = np.argsort(d2, axis=1, kind="stable")[:, :stride]
    same = np.mean(np.sort(ids, 1) == np.sort(ref, 1))
    err = np.abs(dists - np.sqrt(np.take_along_axis(d2, ids.astype(np.int64), 1))).max()

    print(f"_orvex {_orvex.__version__}: exact self-kNN of {n} x {d} float32 rows, k = {k}")
    print(f"  time: {seconds * 1000:.1f} ms   row length (stride): {stride}")
    print(f"  row 0: ids {ids[0].tolist()}")
    print(f"         distances [{', '.join(f'{v:.3f}' for v in dists[0])}]")
    print(f"  neighbour sets equal to NumPy's: {same:.2%}, largest distance error {err:.2e}")
    if same < 1.0 or err > 1e-3:
        raise SystemExit("mismatch against NumPy")

    # Past min(c_max, 2048) rows the call builds the graph index instead.
    n = 50000
    x = (centres[rng.integers(0, 20, n)] + rng.standard_normal((n, d))).astype(np.float32)
    t = time.perf_counter()
    ids, dists, stride = _orvex.build_and_self_knn(x, k)
    seconds = time.perf_counter() - t
    ids = ids.reshape(n, stride)
    sample = rng.choice(n, 200, replace=False)
    xs = x[sample].astype(np.float64)
    d2 = (xs * xs).sum(1)[:, None] + (x.astype(np.float64) ** 2).sum(1)[None, :] \
        - 2 * xs @ x.astype(np.float64).T
    truth = np.argsort(d2, axis=1, kind="stable")[:, :stride]
    rec = np.mean([len(set(a) & set(b)) / stride for a, b in zip(ids[sample], truth)])
    print(f"graph index: self-kNN of {n} x {d} rows, k = {k}")
    print(f"  time: {seconds:.2f} s   recall@{stride} on 200 sampled rows: {rec:.4f}")
    if rec < 0.9:
        raise SystemExit("recall below 0.9")


if __name__ == "__main__":
    main()
