"""HNSW self-kNN: hnsw_self_knn (float and sq8) against hnswlib.

All three answer the same question on the same rows in the same process,
on all cores: the 10 nearest other rows of every row, from a graph built
with M=16 and ef_construction=200 and searched with ef=64. Build and query
are timed together, best of --repeat runs (the systems take turns, so load
from elsewhere on the machine falls on all of them alike). Recall@10 is
measured on a sample of rows against an exact NumPy scan over all rows.

    python benchmarks/hnsw_vs_hnswlib.py [--n 100000] [--d 128] [--sample 2000] [--repeat 2]
"""
import argparse
import os
import time

import numpy as np

import _orvex

try:
    import hnswlib
except ImportError:
    hnswlib = None

K = 10
M = 16
EF_CONSTRUCTION = 200
EF = 64


def clustered(rng, n, d, clusters):
    centres = rng.standard_normal((clusters, d)).astype(np.float32) * 2.0
    labels = rng.integers(0, clusters, n)
    return (centres[labels] + rng.standard_normal((n, d), dtype=np.float32)).astype(np.float32)


def exact_neighbours(x, rows, k):
    """The k nearest other rows of each sampled row, by blocks of the Gram matrix."""
    q = x[rows].astype(np.float64)
    xx = x.astype(np.float64)
    sq = (xx * xx).sum(1)
    d2 = (q * q).sum(1)[:, None] + sq[None, :] - 2.0 * q @ xx.T
    d2[np.arange(len(rows)), rows] = np.inf  # not the row itself
    part = np.argpartition(d2, k, axis=1)[:, :k]
    return part


def recall(found, truth):
    hits = sum(len(set(a) & set(b)) for a, b in zip(found, truth))
    return hits / truth.size


def others(ids_rows, rows, k):
    """Drop each row's own id and keep the first k of the rest."""
    return [[i for i in r if i != q][:k] for r, q in zip(ids_rows, rows)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--d", type=int, default=128)
    ap.add_argument("--clusters", type=int, default=100)
    ap.add_argument("--sample", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()

    rng = np.random.default_rng(args.seed)
    x = clustered(rng, args.n, args.d, args.clusters)
    rows = rng.choice(args.n, size=min(args.sample, args.n), replace=False)
    truth = exact_neighbours(x, rows, K)
    cores = os.cpu_count()
    print(f"n={args.n} d={args.d} clusters={args.clusters} k={K} M={M} "
          f"ef_construction={EF_CONSTRUCTION} ef={EF} cores={cores} recall sample={len(rows)}")
    print(f"{'system':<24}{'build+query s':>15}{'recall@10':>11}")

    def ours(quantize):
        ids, _, stride = _orvex.hnsw_self_knn(x, K, m=M, ef_construction=EF_CONSTRUCTION,
                                              ef_search=EF, quantize=quantize)
        return ids.reshape(-1, stride)

    def peer():
        index = hnswlib.Index(space="l2", dim=args.d)
        index.init_index(max_elements=args.n, ef_construction=EF_CONSTRUCTION, M=M,
                         random_seed=0)
        index.add_items(x, num_threads=-1)
        index.set_ef(EF)
        labels, _ = index.knn_query(x, k=K + 1, num_threads=-1)
        return labels

    systems = {"hnsw_self_knn none": lambda: ours("none"),
               "hnsw_self_knn sq8": lambda: ours("sq8")}
    if hnswlib is not None:
        systems["hnswlib"] = peer
    best = {name: float("inf") for name in systems}
    found = {}
    for _ in range(args.repeat):
        for name, run in systems.items():
            t = time.perf_counter()
            out = run()
            best[name] = min(best[name], time.perf_counter() - t)
            found[name] = others(out[rows].tolist(), rows, K)
    for name in systems:
        print(f"{name:<24}{best[name]:>15.2f}{recall(found[name], truth):>11.4f}")
    if hnswlib is None:
        print("hnswlib not installed: pip install hnswlib")
        return
    for name in ("hnsw_self_knn none", "hnsw_self_knn sq8"):
        print(f"time ratio {name} / hnswlib: {best[name] / best['hnswlib']:.2f}")

if __name__ == "__main__":
    main()
