"""Exact self-kNN: build_and_self_knn against a NumPy/BLAS brute force.

Both answer the same question on the same rows in the same process: the k+1
nearest rows of every row. NumPy computes ||x||^2 + ||y||^2 - 2 X.Y^T with
its BLAS (Y a separate copy of X, so the general multiply runs and not the
slower symmetric routine), then argpartition and a sort of the k+1 kept.

    python benchmarks/self_knn_vs_numpy.py [--n 2048] [--d 128] [--k 10]
"""
import argparse
import os
import time

import numpy as np

import _orvex

try:
    from threadpoolctl import threadpool_info
except ImportError:  # only used to report which BLAS kernel ran
    threadpool_info = None


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def numpy_knn(x, y, k):
    sq = (x * x).sum(1)
    d2 = sq[:, None] + sq[None, :] - 2.0 * (x @ y.T)
    part = np.argpartition(d2, k, axis=1)[:, : k + 1]
    pd = np.take_along_axis(d2, part, axis=1)
    order = np.argsort(pd, axis=1, kind="stable")
    return np.take_along_axis(part, order, axis=1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=2048)
    ap.add_argument("--d", type=int, default=128)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=15)
    a = ap.parse_args()

    rng = np.random.default_rng(0)
    x = rng.standard_normal((a.n, a.d)).astype(np.float32)
    y = x.copy()
    cores = os.cpu_count()

    _orvex.build_and_self_knn(x, a.k)  # warm the pool
    numpy_knn(x, y, a.k)
    t_all = best_of(lambda: _orvex.build_and_self_knn(x, a.k), a.repeat)
    t_one = best_of(lambda: _orvex.build_and_self_knn(x, a.k, n_jobs=1), max(3, a.repeat // 3))
    t_np = best_of(lambda: numpy_knn(x, y, a.k), a.repeat)

    ids, _, stride = _orvex.build_and_self_knn(x, a.k)
    ref = numpy_knn(x, y, a.k)
    agree = np.mean(np.sort(ids.reshape(a.n, stride), 1) == np.sort(ref, 1))

    blas = ""
    if threadpool_info is not None:
        info = [i for i in threadpool_info() if i.get("user_api") == "blas"]
        if info:
            blas = f"{info[0].get('internal_api')} {info[0].get('architecture')}, " \
                   f"{info[0].get('num_threads')} threads"

    print(f"exact self-kNN, {a.n} x {a.d} float32, k={a.k}, {cores} logical cores")
    print(f"{'method':<52}{'seconds':>10}{'ratio':>10}")
    print(f"{'numpy brute force (' + blas + ')':<52}{t_np:>10.4f}{1.0:>10.2f}")
    print(f"{'build_and_self_knn n_jobs=0 (all)':<52}{t_all:>10.4f}{t_np / t_all:>10.2f}")
    print(f"{'build_and_self_knn n_jobs=1':<52}{t_one:>10.4f}{t_np / t_one:>10.2f}")
    print(f"parallel speed-up (n_jobs=1 / all): {t_one / t_all:.2f}x")
    print(f"neighbour sets equal to numpy's: {agree:.4f}")


if __name__ == "__main__":
    main()
