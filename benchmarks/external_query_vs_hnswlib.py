"""OrvexIndex.query of two builds of the module against each other and hnswlib.

Clustered rows (the generator of self_knn_query_vs_hnswlib.py: 1,000 centres),
held-out queries, k 10. Every method runs in its own child process pinned to
--cores with --threads threads (hnswlib's num_threads alike), the module
children of both builds interleaved over --rounds rounds; each child builds
its index once and times every beam_l (or ef) --repeat times, and the best
time of all counts. Prints queries per second and recall@k (against exact
neighbours) per beam_l for each build, their ratio, whether the full outputs
are identical (sha256 of the indices and of the distances), and hnswlib's ef
sweep (M 16, ef_construction 200).

    python benchmarks/external_query_vs_hnswlib.py \\
        --module base=/work/baseline --module new=/tmp/new_module \\
        [--cores 3] [--threads 1] [--n 100000] [--d 128] [--queries 10000]
        [--beams 16,32,64,128,256] [--efs 16,32,64,128,256] [--metric euclidean]

Each --module names a directory holding one `_orvex` extension, put first on
the child's path; the first is the reference of the ratio.
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from self_knn_query_vs_hnswlib import clustered, exact_knn, parse_cores, recall  # noqa: E402


def thread_env(threads):
    env = dict(os.environ)
    for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
        env[v] = str(threads)
    return env


def child(args):
    os.sched_setaffinity(0, parse_cores(args.cores))
    data = np.load(args.data)
    x, qs, truth = data["x"], data["qs"], data["truth"]
    nq = len(qs)
    out = {}
    if args.child == "hnswlib":
        import hnswlib
        space = "cosine" if args.metric == "cosine" else "l2"
        h = hnswlib.Index(space=space, dim=x.shape[1])
        h.init_index(max_elements=len(x), M=16, ef_construction=200, random_seed=0)
        h.add_items(x, num_threads=args.threads)
        for _ in range(args.repeat):
            for ef in [int(v) for v in args.efs.split(",")]:
                h.set_ef(ef)
                t = time.perf_counter()
                ids, _ = h.knn_query(qs, k=args.k, num_threads=args.threads)
                el = time.perf_counter() - t
                key = str(ef)
                if key not in out or el < out[key]["seconds"]:
                    out[key] = {"seconds": el, "recall": recall(ids, truth)}
    else:
        sys.path.insert(0, args.module_dir)
        import _orvex
        assert os.path.dirname(os.path.abspath(_orvex.__file__)) == os.path.abspath(args.module_dir)
        index = _orvex.OrvexIndex(x, metric=args.metric, n_jobs=args.threads)
        for _ in range(args.repeat):
            for b in [int(v) for v in args.beams.split(",")]:
                t = time.perf_counter()
                ids, dist, s = index.query(qs, args.k, beam_l=b)
                el = time.perf_counter() - t
                key = str(b)
                if key not in out or el < out[key]["seconds"]:
                    out[key] = {
                        "seconds": el,
                        "recall": recall(ids.reshape(nq, s), truth),
                        "indices": hashlib.sha256(np.ascontiguousarray(ids).tobytes()).hexdigest(),
                        "distances": hashlib.sha256(np.ascontiguousarray(dist).tobytes()).hexdigest(),
                    }
    print(json.dumps(out))


def run_child(args, data, kind, module_dir=None):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, "--data", data,
           "--cores", args.cores, "--threads", str(args.threads), "--k", str(args.k),
           "--beams", args.beams, "--efs", args.efs, "--repeat", str(args.repeat),
           "--metric", args.metric]
    if module_dir:
        cmd += ["--module-dir", module_dir]
    res = subprocess.run(cmd, env=thread_env(args.threads), capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(f"child {kind} {module_dir or ''} failed:\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def merge(best, new):
    for key, v in new.items():
        if key not in best or v["seconds"] < best[key]["seconds"]:
            best[key] = v


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--module", action="append", default=[], metavar="NAME=DIR")
    ap.add_argument("--cores", default="3")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--d", type=int, default=128)
    ap.add_argument("--queries", type=int, default=10000)
    ap.add_argument("--centres", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--metric", default="euclidean", choices=["euclidean", "cosine"])
    ap.add_argument("--beams", default="16,32,64,128,256")
    ap.add_argument("--efs", default="16,32,64,128,256")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--no-hnswlib", action="store_true")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--data", help=argparse.SUPPRESS)
    ap.add_argument("--module-dir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    modules = [m.split("=", 1) for m in args.module]
    if not modules:
        sys.exit("name at least one --module NAME=DIR")

    os.sched_setaffinity(0, parse_cores(args.cores))
    x, qs = clustered(args.n, args.d, args.centres, seed=11, queries=args.queries)
    if args.metric == "cosine":
        xn = x / np.linalg.norm(x, axis=1, keepdims=True)
        qn = qs / np.linalg.norm(qs, axis=1, keepdims=True)
        truth = exact_knn(xn.astype(np.float32), qn.astype(np.float32), args.k)
    else:
        truth = exact_knn(x, qs, args.k)
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data.npz")
        np.savez(data, x=x, qs=qs, truth=truth)
        best = {name: {} for name, _ in modules}
        hnsw = {}
        for r in range(args.rounds):
            for name, path in modules:
                merge(best[name], run_child(args, data, "orvex", path))
            if r == 0 and not args.no_hnswlib:
                hnsw = run_child(args, data, "hnswlib")

    nq = args.queries
    print(f"## OrvexIndex.query: clustered {args.n} x {args.d}, {nq} held-out queries, "
          f"k {args.k}, {args.metric}, {args.threads} thread(s), cores {args.cores}, "
          f"best of {args.rounds} x {args.repeat}")
    ref = modules[0][0]
    head = f"{'beam_l':>6}"
    for name, _ in modules:
        head += f" {name + ' q/s':>12} {'recall':>7}"
    for name, _ in modules[1:]:
        head += f" {name + '/' + ref:>10} {'same':>5}"
    print(head)
    for b in args.beams.split(","):
        line = f"{b:>6}"
        for name, _ in modules:
            v = best[name][b]
            line += f" {nq / v['seconds']:12.0f} {v['recall']:7.4f}"
        r0 = best[ref][b]
        for name, _ in modules[1:]:
            v = best[name][b]
            same = v["indices"] == r0["indices"] and v["distances"] == r0["distances"]
            line += f" {r0['seconds'] / v['seconds']:9.2f}x {'yes' if same else 'NO':>5}"
        print(line)
    for name, _ in modules:
        for b in args.beams.split(","):
            v = best[name][b]
            print(f"  {name} beam_l {b}: indices {v['indices'][:16]} distances {v['distances'][:16]}")
    if hnsw:
        print(f"{'hnswlib ef':>10} {'q/s':>10} {'recall':>7}")
        for ef in args.efs.split(","):
            v = hnsw[ef]
            print(f"{ef:>10} {nq / v['seconds']:10.0f} {v['recall']:7.4f}")


if __name__ == "__main__":
    main()
