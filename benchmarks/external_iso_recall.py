"""OrvexIndex.query at equal recall against the HNSW peers, on real data.

Data sets (--sets):
- fashion: Fashion-MNIST, the 60,000 training images as the base and the
  10,000 test images as the queries, Euclidean (Debian package
  dataset-fashion-mnist);
- words: 100,000 English words as sentence embeddings and 10,000 held-out
  words as the queries, cosine (benchmarks/make_words.py, `make bench-data`);
- tight: 1,000 tight clusters of 100 rows each in 128 dimensions (100,000
  rows) and 10,000 held-out rows of the same clusters as the queries,
  Euclidean. An evenly spaced seed sample misses part of these clusters and
  few graph edges cross between them: the case where a wider beam_l, or an
  HNSW index, is the remedy.

Methods: every --module build of the module over --beams (NAME=DIR, or
NAME=DIR:key=value,... to build the index with those OrvexIndex arguments,
e.g. rich=build/py:runs=2,fanout=3,l_max=32); hnswlib (M 16,
ef_construction 200) over --efs; faiss IndexHNSWFlat (M 32, efConstruction
40 and 200) over --efs. Each runs in its own child process pinned to the
first t cores of --cores for t threads (--threads); the module's pool is
sized by its cores, a peer is built on all of --cores and queried with t
threads. Every query set goes in one call (a batch of all queries); the best
of --repeat runs counts. Recall@10 is against an exact float64 scan (a found
row within the true 10th distance counts). For the module it also times one
query per call (--lone queries) at every beam_l, and prints the sha256 of
the full outputs at every beam_l, so that two builds can be checked for
identical answers.

Prints, per data set and thread count, the fastest setting of each method
that reaches each recall of --targets, with its queries per second, and the
module's rate as a multiple of the best peer's.

    python benchmarks/external_iso_recall.py --module new=build/py \\
        [--module base=/path/to/other/build] [--module rich=build/py:runs=2,fanout=3] [--cores 1,2] [--threads 1,2]
        [--sets fashion,words,tight] [--beams 8,10,12,16,24,32,48,64,96,128]
        [--efs 10,12,16,24,32,48,64,96,128,192,256] [--targets 0.95,0.99,0.999]
        [--repeat 2] [--lone 1000] [--no-peers] [--cache /tmp/orvex_iso_recall]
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
from bench_common import cpu_model, recall_at_k  # noqa: E402
from iso_recall import FASHION_DIR, WORDS_FILE, fashion_rows, parse_cores, words_rows  # noqa: E402

K = 10


def thread_env(threads):
    env = dict(os.environ)
    for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
        env[v] = str(threads)
    return env


def tight_clusters(clusters=1000, per=100, held=10, d=128, seed=5):
    """Rows of `clusters` tight Gaussian clusters; `held` more rows of each
    cluster are the queries."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, d)).astype(np.float32)
    rows = centres[:, None, :] + 0.2 * rng.standard_normal((clusters, per + held, d)).astype(
        np.float32)
    base = rows[:, :per].reshape(-1, d)
    queries = rows[:, per:].reshape(-1, d)
    return (np.ascontiguousarray(base[rng.permutation(len(base))]),
            np.ascontiguousarray(queries[rng.permutation(len(queries))]))


def exact_kth(x, q, k, chunk=500):
    """The exact k-th squared distance (float64) of every query."""
    x64 = x.astype(np.float64)
    xn = (x64 * x64).sum(1)
    out = np.empty(len(q))
    for s in range(0, len(q), chunk):
        qq = q[s:s + chunk].astype(np.float64)
        d2 = xn[None, :] - 2.0 * (qq @ x64.T) + (qq * qq).sum(1)[:, None]
        out[s:s + chunk] = np.partition(d2, k - 1, axis=1)[:, k - 1]
    return out


def load_set(name, cache):
    """(base, queries, metric) of a data set; cosine rows come unnormalised."""
    if name == "fashion":
        train, test = fashion_rows()
        return np.ascontiguousarray(train), np.ascontiguousarray(test), "euclidean"
    if name == "words":
        own, held = words_rows(cache)
        return (np.ascontiguousarray(own, dtype=np.float32),
                np.ascontiguousarray(held, dtype=np.float32), "cosine")
    if name == "tight":
        base, queries = tight_clusters()
        return base, queries, "euclidean"
    raise SystemExit(f"unknown data set {name}")


def prepared(name, cache, tmp):
    """A file holding the base, the queries (normalised under cosine for the
    truth and the peers) and the exact 10th distances."""
    base, queries, metric = load_set(name, cache)
    if metric == "cosine":
        bn = base / np.linalg.norm(base, axis=1, keepdims=True)
        qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    else:
        bn, qn = base, queries
    kth = exact_kth(bn, qn, K)
    path = os.path.join(tmp, f"{name}.npz")
    np.savez(path, x=base, qs=queries, xn=bn.astype(np.float32), qn=qn.astype(np.float32),
             kth=kth, metric=np.array(metric))
    return path


def build_args(text):
    """OrvexIndex keyword arguments from "key=value,key=value" (integers, or
    floats where they hold a point)."""
    out = {}
    for item in filter(None, text.split(",")):
        key, _, value = item.partition("=")
        out[key] = float(value) if "." in value else int(value)
    return out


def best_time(f, repeat):
    best, res = None, None
    for _ in range(repeat):
        t = time.perf_counter()
        r = f()
        el = time.perf_counter() - t
        if best is None or el < best:
            best, res = el, r
    return best, res


def child(args):
    cores = parse_cores(args.cores)
    data = np.load(args.data)
    metric = str(data["metric"])
    xn, qn, kth = data["xn"], data["qn"], data["kth"]
    nq = len(qn)
    out = {}
    threads = [int(t) for t in args.threads.split(",")]
    efs = [int(v) for v in args.efs.split(",")]
    if args.child == "module":
        os.sched_setaffinity(0, cores[:threads[0]])
        sys.path.insert(0, args.module_dir)
        import _orvex
        assert os.path.dirname(os.path.abspath(_orvex.__file__)) == os.path.abspath(args.module_dir)
        x, qs = data["x"], data["qs"]
        t0 = time.perf_counter()
        index = _orvex.OrvexIndex(x, metric=metric, **build_args(args.build_args))
        out["build_s"] = time.perf_counter() - t0
        lone = min(args.lone, nq)
        for b in [int(v) for v in args.beams.split(",")]:
            el, (ids, dist, s) = best_time(lambda: index.query(qs, K, beam_l=b), args.repeat)
            rec = recall_at_k(xn, qn, ids.reshape(nq, s), kth)
            row = {"qps": nq / el, "recall": rec,
                   "digest": hashlib.sha256(np.ascontiguousarray(ids).tobytes()
                                            + np.ascontiguousarray(dist).tobytes()).hexdigest()[:16]}
            if lone:
                one = [qs[i:i + 1] for i in range(lone)]
                el1, got = best_time(lambda: [index.query(q, K, beam_l=b) for q in one], 1)
                row["lone_qps"] = lone / el1
                row["lone_same"] = all(
                    np.array_equal(g[0], ids[i * K:(i + 1) * K])
                    and np.array_equal(g[1].view(np.uint32), dist[i * K:(i + 1) * K].view(np.uint32))
                    for i, g in enumerate(got))
            out[str(b)] = row
        print(json.dumps({str(threads[0]): out}))
        return
    os.sched_setaffinity(0, cores)
    res = {}
    if args.child == "hnswlib":
        import hnswlib
        h = hnswlib.Index(space="l2", dim=xn.shape[1])
        h.init_index(max_elements=len(xn), M=16, ef_construction=200, random_seed=0)
        h.add_items(xn, num_threads=len(cores))
        for t in threads:
            r = {}
            for ef in efs:
                h.set_ef(max(ef, K))
                el, (ids, _) = best_time(lambda: h.knn_query(qn, k=K, num_threads=t), args.repeat)
                r[str(ef)] = {"qps": nq / el, "recall": recall_at_k(xn, qn, ids, kth)}
            res[str(t)] = r
    else:
        import faiss
        efc = int(args.child.split("_")[1])
        faiss.omp_set_num_threads(len(cores))
        ix = faiss.IndexHNSWFlat(xn.shape[1], 32)
        ix.hnsw.efConstruction = efc
        ix.add(xn)
        for t in threads:
            faiss.omp_set_num_threads(t)
            r = {}
            for ef in efs:
                ix.hnsw.efSearch = max(ef, K)
                el, (_, ids) = best_time(lambda: ix.search(qn, K), args.repeat)
                r[str(ef)] = {"qps": nq / el, "recall": recall_at_k(xn, qn, ids, kth)}
            res[str(t)] = r
    print(json.dumps(res))


def run_child(args, data, kind, threads, module_dir=None):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, "--data", data,
           "--cores", args.cores, "--threads", threads, "--beams", args.beams,
           "--efs", args.efs, "--repeat", str(args.repeat), "--lone", str(args.lone)]
    if module_dir:
        mdir, _, bargs = module_dir.partition(":")
        cmd += ["--module-dir", os.path.abspath(mdir), "--build-args", bargs]
    first = int(threads.split(",")[0])
    res = subprocess.run(cmd, env=thread_env(first), capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(f"child {kind} {module_dir or ''} failed:\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def fastest(rows, target):
    """(setting, qps) of the fastest setting reaching the target recall."""
    best = None
    for key, r in rows.items():
        if not isinstance(r, dict) or r["recall"] < target:
            continue
        if best is None or r["qps"] > best[1]:
            best = (key, r["qps"], r.get("lone_qps"))
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--module", action="append", default=[], metavar="NAME=DIR")
    ap.add_argument("--cores", default="1,2")
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--sets", default="fashion,words,tight")
    ap.add_argument("--beams", default="8,10,12,16,24,32,48,64,96,128")
    ap.add_argument("--efs", default="10,12,16,24,32,48,64,96,128,192,256")
    ap.add_argument("--targets", default="0.95,0.99,0.999")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--lone", type=int, default=1000)
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--cache", default="/tmp/orvex_iso_recall")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--data", help=argparse.SUPPRESS)
    ap.add_argument("--module-dir", help=argparse.SUPPRESS)
    ap.add_argument("--build-args", default="", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    modules = [m.split("=", 1) for m in args.module]
    if not modules:
        sys.exit("name at least one --module NAME=DIR")
    threads = [t for t in args.threads.split(",")]
    targets = [float(t) for t in args.targets.split(",")]
    print(f"# {cpu_model()}; cores {args.cores}; threads {args.threads}; batch = all queries "
          f"in one call; recall@{K}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.sets.split(","):
            if name == "fashion" and not os.path.isdir(FASHION_DIR):
                print(f"skipping fashion: {FASHION_DIR} is missing", flush=True)
                continue
            if name == "words" and not os.path.exists(os.path.join(args.cache, WORDS_FILE)):
                print(f"skipping words: {os.path.join(args.cache, WORDS_FILE)} is missing",
                      flush=True)
                continue
            data = prepared(name, args.cache, tmp)
            results = {}
            for mname, mdir in modules:
                results[mname] = {}
                for t in threads:
                    results[mname].update(run_child(args, data, "module", t, mdir))
            peers = [] if args.no_peers else ["hnswlib", "faiss_40", "faiss_200"]
            for p in peers:
                results[p] = run_child(args, data, p, args.threads)
            print(f"\n## {name}", flush=True)
            for t in threads:
                print(f"\n{t} thread(s): queries per second of each method's fastest setting "
                      f"reaching the recall (setting in brackets)")
                print("| recall | " + " | ".join(results) + " | " +
                      " | ".join(f"{m} / best peer" for m, _ in modules) + " |")
                print("|---" * (len(results) + len(modules) + 1) + "|")
                for target in targets:
                    cells, best_peer, mod = [], None, {}
                    for m in results:
                        f = fastest(results[m][t], target)
                        if f is None:
                            cells.append("-")
                            continue
                        cells.append(f"{f[1]:,.0f} ({f[0]})")
                        if m in peers:
                            best_peer = max(best_peer or 0, f[1])
                        else:
                            mod[m] = f[1]
                    ratios = [f"{mod[m] / best_peer:.2f}x" if m in mod and best_peer else "-"
                              for m, _ in modules]
                    print(f"| {target} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")
                for mname, _ in modules:
                    print(f"\n{mname}, {t} thread(s), build {results[mname][t]['build_s']:.1f} s: "
                          f"beam_l -> recall, batch q/s, one query per call q/s (share of "
                          f"batch), alone == in batch, digest")
                    for b, r in results[mname][t].items():
                        if not isinstance(r, dict):
                            continue
                        lone = (f"{r['lone_qps']:,.0f} ({r['lone_qps'] / r['qps']:.0%}) "
                                f"{r['lone_same']}" if "lone_qps" in r else "-")
                        print(f"  {b:>4}: {r['recall']:.4f}  {r['qps']:8,.0f}  {lone}  {r['digest']}")
                for p in peers:
                    sweep = ", ".join(f"{e}: {r['recall']:.4f} {r['qps']:,.0f}"
                                      for e, r in results[p][t].items())
                    print(f"{p}, {t} thread(s), ef -> recall q/s: {sweep}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
