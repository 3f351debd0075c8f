"""OrvexIndex.query against hnswlib by batch size: one query per call up to 10,000.

A persistent index is often asked one query or a few at a time. For each
metric this builds the index once per child process and sends the held-out
queries in calls of each batch size (1, 10, 100, 10000 by default), one
thread and several, and does the same with hnswlib (M 16, ef_construction
200, ef --ef). Every figure is queries per second with recall@k (against
exact neighbours, ties at the k-th distance counted as hits) beside it, and
beside each of the module's rows hnswlib's one-query rate at ef 16 and at
the smallest ef of --efs whose recall reaches the module's. For every build
of the module it also prints:
- one query per call as a share of the per-query rate inside the largest
  batch (one thread), and the fixed cost of a call: a one-query call's time
  minus the per-query time inside the largest batch;
- where a query's time goes inside the largest batch on one thread: the
  seed scan (measured as a call with k 1 and beam_l 1, whose search stops
  after a few expansions, so it is the scan plus a short search) and the
  rest, the search;
- whether each query answered alone gives the bits of the same query inside
  the batch, the sha256 of the full outputs at --digest-beams, the resident
  size after the build and the peak while answering those full batches.

    python benchmarks/index_query_vs_hnswlib.py --module new=build/py \\
        [--module base=/path/to/other/build] [--cores 6,7] [--threads 1,2]
        [--n 100000] [--d 128] [--queries 10000] [--metrics euclidean,cosine]
        [--batches 1,10,100,10000] [--beam 64] [--ef 64]
        [--efs 10,16,24,32,48,64,96,128,192,256] [--budget 2] [--repeat 2]
        [--digest-beams 16,32,64,128,256] [--no-hnswlib]

A child runs one build of the module (or hnswlib) for one metric, pinned to
the first t cores of --cores for t threads (the module's pool is sized by
its cores; hnswlib is built once on all of them and queried with
num_threads t). A batch size runs until --budget seconds have passed (at
least one call) or every query is sent; the best of --repeat runs counts.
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
from bench_common import cpu_model, peak_rss_mb, recall_at_k, reset_peak_rss  # noqa: E402
from self_knn_query_vs_hnswlib import clustered, exact_knn, parse_cores  # noqa: E402


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def sample_rows(n, width):
    """How many rows the module's seed sample holds for n rows and a beam width."""
    f = int(np.floor(4.0 * np.sqrt(float(n))))
    s = min(max(f, width), n)
    step = max(n // min(s, 2048), 1)
    return -(-n // step)


def digest(a):
    return hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()


def timed_calls(call, qs, batch, budget):
    """Send qs in calls of `batch` rows until the budget is spent; (seconds, answered, ids)."""
    nq = len(qs)
    found = []
    i = 0
    t0 = time.perf_counter()
    while i < nq:
        found.append(call(qs[i:i + batch]))
        i = min(i + batch, nq)
        if time.perf_counter() - t0 >= budget:
            break
    return time.perf_counter() - t0, i, found


def recall_rows(x, qs, metric):
    """The rows recall is measured on: unit rows under cosine."""
    if metric != "cosine":
        return x, qs
    return (x / np.linalg.norm(x, axis=1, keepdims=True),
            qs / np.linalg.norm(qs, axis=1, keepdims=True))


def load(args):
    data = np.load(args.data)
    return data["x"], data["qs"], data["truth"], data["kth"]


def module_child(args):
    cores = parse_cores(args.cores)[:args.threads]
    os.sched_setaffinity(0, cores)
    sys.path.insert(0, args.module_dir)
    import _orvex
    assert os.path.dirname(os.path.abspath(_orvex.__file__)) == os.path.abspath(args.module_dir)
    x, qs, truth, kth = load(args)
    rx, rq = recall_rows(x, qs, args.metric)
    nq, k = len(qs), truth.shape[1]
    index = _orvex.OrvexIndex(x, metric=args.metric, n_jobs=args.threads)
    out = {"rss_build": rss_mb()}

    def call(q, kk=k, beam=args.beam):
        return index.query(q, kk, beam_l=beam)

    batches = {}
    full = None
    for _ in range(args.repeat):
        for b in [int(v) for v in args.batches.split(",")]:
            sec, done, found = timed_calls(call, qs, b, args.budget)
            ids = np.concatenate([f[0] for f in found]).reshape(-1, k)[:done]
            if b >= nq:
                full = found[0]
            key = str(b)
            if key not in batches or done / sec > batches[key]["qps"]:
                batches[key] = {"qps": done / sec, "answered": done,
                                "recall": recall_at_k(rx, rq[:done], ids, kth[:done])}
    out["batches"] = batches
    if full is None:
        full = call(qs)
    # The seed scan alone, as closely as the entry allows: k 1, beam_l 1.
    best = None
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        call(qs, 1, 1)
        el = time.perf_counter() - t0
        best = el if best is None else min(best, el)
    out["scan_us"] = best / nq * 1e6
    # Alone against in the batch, bit for bit, on the first queries.
    alone = [call(qs[i:i + 1]) for i in range(min(nq, 500))]
    ids = np.concatenate([a[0] for a in alone])
    dists = np.concatenate([a[1] for a in alone])
    out["alone_same"] = bool(np.array_equal(ids, full[0][:ids.size])
                             and np.array_equal(dists.view(np.uint32),
                                                full[1][:dists.size].view(np.uint32)))
    del alone, found, full
    # The peak while answering whole batches (the batch runs above keep
    # their answers, which would count here).
    reset_peak_rss()
    out["digests"] = {}
    for beam in [int(v) for v in args.digest_beams.split(",")] if args.digest_beams else []:
        r = call(qs, k, beam)
        out["digests"][str(beam)] = [digest(r[0]), digest(r[1])]
    out["rss_peak"] = peak_rss_mb()
    print(json.dumps(out))


def hnswlib_child(args):
    import hnswlib
    cores = parse_cores(args.cores)
    os.sched_setaffinity(0, cores)
    x, qs, truth, kth = load(args)
    rx, rq = recall_rows(x, qs, args.metric)
    nq, k = len(qs), truth.shape[1]
    h = hnswlib.Index(space="cosine" if args.metric == "cosine" else "l2", dim=x.shape[1])
    h.init_index(max_elements=len(x), M=16, ef_construction=200, random_seed=0)
    h.add_items(x, num_threads=len(cores))
    out = {}
    for t in [int(v) for v in args.thread_list.split(",")]:
        os.sched_setaffinity(0, cores[:t])
        h.set_ef(args.ef)
        batches = {}
        for _ in range(args.repeat):
            for b in [int(v) for v in args.batches.split(",")]:
                sec, done, found = timed_calls(
                    lambda q: h.knn_query(q, k=k, num_threads=t), qs, b, args.budget)
                ids = np.concatenate([f[0] for f in found])[:done].astype(np.int64)
                key = str(b)
                if key not in batches or done / sec > batches[key]["qps"]:
                    batches[key] = {"qps": done / sec, "answered": done,
                                    "recall": recall_at_k(rx, rq[:done], ids, kth[:done])}
        out[str(t)] = batches
    os.sched_setaffinity(0, cores[:1])
    sweep = {}
    for ef in [int(v) for v in args.efs.split(",")]:
        h.set_ef(ef)
        ids = h.knn_query(qs, k=k, num_threads=1)[0].astype(np.int64)
        best = None
        for _ in range(args.repeat):
            sec, done, _ = timed_calls(lambda q: h.knn_query(q, k=k, num_threads=1), qs, 1,
                                       args.budget)
            best = done / sec if best is None else max(best, done / sec)
        sweep[str(ef)] = {"qps": best, "recall": recall_at_k(rx, rq, ids, kth)}
    out["one_query"] = sweep
    print(json.dumps(out))


def run_child(args, data, kind, extra):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, "--data", data,
           "--cores", args.cores, "--batches", args.batches, "--beam", str(args.beam),
           "--ef", str(args.ef), "--efs", args.efs, "--budget", str(args.budget),
           "--repeat", str(args.repeat), "--digest-beams", args.digest_beams] + extra
    env = dict(os.environ)
    for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[v] = "1"
    res = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(f"child {kind} {' '.join(extra)} failed:\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def matching_ef(sweep, target):
    """The smallest ef whose recall reaches the target, else the largest."""
    efs = sorted(sweep, key=int)
    for ef in efs:
        if sweep[ef]["recall"] >= target:
            return ef, True
    return efs[-1], False


def report(args, metric, modules, results, hnsw):
    nq = args.queries
    batches = args.batches.split(",")
    threads = args.threads.split(",")
    print(f"\n## clustered {args.n} x {args.d} ({args.centres} centres), {nq} held-out "
          f"queries, k {args.k}, {metric}, beam_l {args.beam}; cores {args.cores}; "
          f"{cpu_model()}")
    one = hnsw.get("one_query", {})
    head = f"{'threads':>7} {'batch':>6}"
    for name, _ in modules:
        head += f" {name + ' q/s':>12} {'recall':>6}"
    if hnsw:
        head += f" {'hnswlib ef' + str(args.ef) + ' q/s':>18} {'recall':>6}"
    print(head)
    for t in threads:
        for b in batches:
            line = f"{t:>7} {b:>6}"
            for name, _ in modules:
                v = results[(name, t)]["batches"][b]
                line += f" {v['qps']:12.0f} {v['recall']:6.4f}"
            if hnsw:
                v = hnsw[t][b]
                line += f" {v['qps']:18.0f} {v['recall']:6.4f}"
            print(line)
    if one:
        print("hnswlib one query per call, one thread:")
        print("  " + "  ".join(f"ef {ef}: {v['qps']:.0f} q/s recall {v['recall']:.4f}"
                               for ef, v in sorted(one.items(), key=lambda kv: int(kv[0]))))
    big = batches[-1]
    for name, _ in modules:
        r1 = results[(name, threads[0])]
        b = r1["batches"]
        per_big = 1e6 / b[big]["qps"]
        per_one = 1e6 / b["1"]["qps"] if "1" in b else float("nan")
        rec = b[big]["recall"]
        line = (f"{name}: one query per call {per_one:.1f} us = {per_big / per_one:.0%} of the "
                f"rate inside a batch of {big} ({per_big:.1f} us per query), {threads[0]} thread; "
                f"fixed cost of a call {per_one - per_big:.1f} us")
        print(line)
        if one:
            ef, reached = matching_ef(one, rec)
            print(f"  beside it, hnswlib one query per call: ef 16 {one['16']['qps']:.0f} q/s "
                  f"(recall {one['16']['recall']:.4f}); ef {ef} "
                  f"{'matches' if reached else 'stays below'} recall {rec:.4f}: "
                  f"{one[ef]['qps']:.0f} q/s (recall {one[ef]['recall']:.4f})")
        m = sample_rows(args.n, max(args.beam, args.k))
        print(f"  per query in the batch of {big}: seed scan (k 1, beam_l 1) {r1['scan_us']:.1f} us "
              f"over {m} sample rows ({r1['scan_us'] * 1e3 / m:.1f} ns per row), search "
              f"{per_big - r1['scan_us']:.1f} us")
        for t in threads:
            r = results[(name, t)]
            print(f"  {t} thread(s): alone = in batch: {'yes' if r['alone_same'] else 'NO'}; "
                  f"RSS after build {r['rss_build']:.0f} MB, peak while querying "
                  f"{r['rss_peak']:.0f} MB (full batches)")
        for beam, (di, dd) in sorted(r1["digests"].items(), key=lambda kv: int(kv[0])):
            same = all(results[(name, t)]["digests"][beam] == [di, dd] for t in threads)
            print(f"  beam_l {beam:>4}: indices {di[:16]} distances {dd[:16]}"
                  f"{'' if same else '  (differs between thread counts)'}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--module", action="append", default=[], metavar="NAME=DIR")
    ap.add_argument("--cores", default="6,7")
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--d", type=int, default=128)
    ap.add_argument("--queries", type=int, default=10000)
    ap.add_argument("--centres", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--metrics", default="euclidean,cosine")
    ap.add_argument("--batches", default="1,10,100,10000")
    ap.add_argument("--beam", type=int, default=64)
    ap.add_argument("--ef", type=int, default=64)
    ap.add_argument("--efs", default="10,16,24,32,48,64,96,128,192,256")
    ap.add_argument("--budget", type=float, default=2.0)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--digest-beams", default="16,32,64,128,256")
    ap.add_argument("--no-hnswlib", action="store_true")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--data", help=argparse.SUPPRESS)
    ap.add_argument("--module-dir", help=argparse.SUPPRESS)
    ap.add_argument("--metric", help=argparse.SUPPRESS)
    ap.add_argument("--thread-list", help=argparse.SUPPRESS)
    args, _ = ap.parse_known_args()
    if args.child:
        args.threads = int(args.threads)
        (module_child if args.child == "orvex" else hnswlib_child)(args)
        return
    modules = [m.split("=", 1) for m in args.module]
    if not modules:
        sys.exit("name at least one --module NAME=DIR")
    os.sched_setaffinity(0, parse_cores(args.cores))
    x, qs = clustered(args.n, args.d, args.centres, seed=11, queries=args.queries)
    for metric in args.metrics.split(","):
        rx, rq = x, qs
        if metric == "cosine":
            rx = (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)
            rq = (qs / np.linalg.norm(qs, axis=1, keepdims=True)).astype(np.float32)
        truth = exact_knn(rx, rq, args.k)
        last = rx[truth[:, -1]].astype(np.float64) - rq.astype(np.float64)
        kth = np.einsum("ij,ij->i", last, last)
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data.npz")
            np.savez(data, x=x, qs=qs, truth=truth, kth=kth)
            results = {}
            for t in args.threads.split(","):
                for name, path in modules:
                    results[(name, t)] = run_child(
                        args, data, "orvex",
                        ["--module-dir", os.path.abspath(path), "--metric", metric,
                         "--threads", t])
            hnsw = {}
            if not args.no_hnswlib:
                hnsw = run_child(args, data, "hnswlib",
                                 ["--metric", metric, "--thread-list", args.threads,
                                  "--threads", "1"])
        report(args, metric, modules, results, hnsw)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
