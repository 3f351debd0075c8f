"""Self-kNN of one cached data set at a list of settings: seconds and recall@10 per call.

A targeted sweep beside benchmarks/iso_recall.py's frontier search, for the
points near a frontier that the search did not reach. It reads the rows and
the exact neighbours that iso_recall.py cached (run it, or `make bench-data`
and one iso_recall.py run, first). Each setting is one build_and_self_knn
call "c_max,fanout,l_max,r,beam_l,runs", or "pynn,N" for pynndescent with
n_neighbors N (its numba compile on a small input first, then two full runs,
the second counted). One JSON line per setting.

    taskset -c 0-4 python benchmarks/self_knn_sweep.py build/py fashion-70000x784 5 \\
        "1024,3,32,64,48,1;2048,2,64,64,64,1;pynn,40"
"""

import json
import os
import sys
import tempfile
import time

import numpy as np
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orvex
from bench_common import recall_at_k, drop_self
kind = sys.argv[2]; th = int(sys.argv[3])
cache = os.path.join(tempfile.gettempdir(), "orvex_iso_recall")
x = np.load(os.path.join(cache, f"{kind}.base.npy"))
n = len(x)
tr = np.load(os.path.join(cache, f"{kind}.truth.npz"))
sample, kth = tr[f"self_{n}_sample"], tr[f"self_{n}_kth"]
metric = "cosine" if kind.startswith("words") else "euclidean"
xn = x / np.linalg.norm(x, axis=1, keepdims=True) if metric == "cosine" else x
for spec in sys.argv[4].split(";"):
    if spec.startswith("pynn"):
        import pynndescent
        from bench_common import make_data
        nn = int(spec.split(",")[1])
        pynndescent.NNDescent(make_data(2000, x.shape[1], "gaussian", seed=5), n_neighbors=nn, random_state=0, n_jobs=th, metric=metric).neighbor_graph
        for attempt in range(2):
            t = time.perf_counter()
            ids, _ = pynndescent.NNDescent(x, n_neighbors=nn, random_state=0, n_jobs=th, metric=metric).neighbor_graph
            sec = time.perf_counter() - t
        o = drop_self(ids[sample], 10, rows=sample)
        print(json.dumps({"cfg": spec, "sec": round(sec, 3), "recall": round(recall_at_k(xn, xn[sample], o, kth), 4)}), flush=True)
        continue
    c, f, l, r, b, runs = (int(v) for v in spec.split(","))
    t = time.perf_counter()
    ids, _, s = _orvex.build_and_self_knn(x, 10, metric=metric, n_jobs=th, c_max=c, fanout=f, l_max=l, r=r, beam_l=b, runs=runs)
    sec = time.perf_counter() - t
    o = drop_self(ids.reshape(n, s)[sample], 10, rows=sample)
    print(json.dumps({"cfg": spec, "sec": round(sec, 3), "recall": round(recall_at_k(xn, xn[sample], o, kth), 4)}), flush=True)
