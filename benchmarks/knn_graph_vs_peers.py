"""Self-kNN graphs: _orvex against hnswlib, faiss and pynndescent.

Every method answers the same question on the same rows with the same cores:
the k nearest other rows of every row. Each runs in a child process of its
own, so that its peak resident memory can be read; recall@k is measured on
a sample of rows against an exact scan.

    python benchmarks/knn_graph_vs_peers.py [--n 100000] [--d 128] [--k 10]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

from bench_common import drop_self, exact_neighbours, make_data, peak_rss_mb


def run_method(name, x, k):
    """The (n, k) neighbour ids of every row, without the row itself."""
    n = len(x)
    threads = os.cpu_count()
    if name.startswith("orvex"):
        import _orvex
        if name == "orvex":
            ids, _, s = _orvex.build_and_self_knn(x, k)
        elif name == "orvex-hnsw":
            ids, _, s = _orvex.hnsw_self_knn(x, k)
        else:
            ids, _, s = _orvex.hnsw_self_knn(x, k, quantize="sq8")
        return ids.reshape(n, s)[:, 1:]
    if name == "hnswlib":
        import hnswlib
        index = hnswlib.Index(space="l2", dim=x.shape[1])
        index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=0)
        index.add_items(x, num_threads=threads)
        index.set_ef(64)
        ids, _ = index.knn_query(x, k=k + 1, num_threads=threads)
        return drop_self(ids, k)
    if name == "faiss-hnsw":
        import faiss
        faiss.omp_set_num_threads(threads)
        index = faiss.IndexHNSWFlat(x.shape[1], 16)
        index.hnsw.efConstruction = 200
        index.add(x)
        index.hnsw.efSearch = 64
        _, ids = index.search(x, k + 1)
        return drop_self(ids, k)
    if name == "pynndescent":
        import pynndescent
        index = pynndescent.NNDescent(x, n_neighbors=k + 1, random_state=0, n_jobs=threads)
        ids, _ = index.neighbor_graph
        return drop_self(ids, k)
    raise ValueError(name)


def child(name, n, d, k, kind, sample_path):
    x = make_data(n, d, kind)
    t = time.perf_counter()
    ids = run_method(name, x, k)
    seconds = time.perf_counter() - t
    sample = np.load(sample_path)
    peak_mb = peak_rss_mb()
    print(json.dumps({"seconds": seconds, "peak_mb": peak_mb,
                      "ids": np.asarray(ids)[sample].tolist()}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--d", type=int, default=128)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--data", choices=["clustered", "gaussian"], default="clustered")
    ap.add_argument("--methods", default="orvex,orvex-hnsw,orvex-hnsw-sq8,hnswlib,faiss-hnsw,pynndescent")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--sample", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        child(a.child, a.n, a.d, a.k, a.data, a.sample)
        return

    x = make_data(a.n, a.d, a.data)
    rng = np.random.default_rng(1)
    sample = rng.choice(a.n, size=min(1000, a.n), replace=False)
    truth = exact_neighbours(x, x[sample], a.k, exclude=sample)[0]
    sample_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"orvex_sample_{os.getpid()}.npy")
    np.save(sample_path, sample)
    base_mb = x.nbytes / 2**20

    print(f"self-kNN graph, {a.n} x {a.d} float32 ({a.data}), k={a.k}, "
          f"{os.cpu_count()} logical cores; data {base_mb:.0f} MB")
    print(f"{'method':<16}{'seconds':>10}{'peak MB':>10}{'recall@k':>10}{'time ratio':>12}")
    first = None
    try:
        for name in a.methods.split(","):
            cmd = [sys.executable, __file__, "--child", name, "--n", str(a.n), "--d", str(a.d),
                   "--k", str(a.k), "--data", a.data, "--sample", sample_path]
            out = subprocess.run(cmd, capture_output=True, text=True)
            if out.returncode != 0:
                last = (out.stderr.strip().splitlines() or ["failed"])[-1]
                print(f"{name:<16}  not run: {last}")
                continue
            r = json.loads(out.stdout.strip().splitlines()[-1])
            found = np.asarray(r["ids"])
            rec = np.mean([len(set(f) & set(t)) / a.k for f, t in zip(found, truth)])
            first = first or r["seconds"]
            print(f"{name:<16}{r['seconds']:>10.2f}{r['peak_mb']:>10.0f}{rec:>10.4f}"
                  f"{r['seconds'] / first:>12.2f}")
    finally:
        os.remove(sample_path)


if __name__ == "__main__":
    main()
