"""The query phase of build_and_self_knn and OrvexIndex.query against hnswlib.

- self: build_and_self_knn on clustered rows (1,000 centres): the BUILD and
  QUERY seconds of its timing line, the whole call, and hnswlib's whole job
  (M 16, ef_construction 200, ef 64, k + 1 neighbours of every row) on the
  same cores with the same thread count, with recall@k of both on a sample
  of rows;
- one: the module alone with one thread;
- index: OrvexIndex.query queries per second over held-out rows at several
  beam_l, beside hnswlib knn_query at several ef.

    python benchmarks/self_knn_query_vs_hnswlib.py [--cores 0-2] [--threads 3]
        [--sizes 100000,300000,1000000] [--d 96] [--repeat 2]
        [--one-thread-n 100000] [--index-n 100000] [--index-d 128]
        [--skip self,one,index] [--no-hnswlib] [--digests FILE]

The process pins itself to --cores before the module starts its pools.
With --digests it only writes sha256 digests (indices, then distances) of the
full outputs on these inputs, for comparing two builds of the module.
"""
import argparse
import hashlib
import json
import os
import sys
import tempfile
import time

import numpy as np


def parse_cores(text):
    out = set()
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            out.update(range(int(a), int(b) + 1))
        else:
            out.add(int(part))
    return sorted(out)


def clustered(n, d, centres=1000, seed=0, queries=0):
    """Rows around `centres` Gaussian centres; `queries` more rows held out."""
    rng = np.random.default_rng(seed)
    c = rng.standard_normal((centres, d), dtype=np.float32) * np.float32(3.0)
    total = n + queries
    x = c[rng.integers(0, centres, total)] + rng.standard_normal((total, d), dtype=np.float32)
    x = np.ascontiguousarray(x, dtype=np.float32)
    return (x[:n].copy(), x[n:].copy()) if queries else x


def exact_knn(base, q, k, exclude=None, block=256):
    """The k nearest base rows of every row of q (float32 scan, float64 re-rank)."""
    norms = np.einsum("ij,ij->i", base, base)
    out = np.empty((len(q), k), dtype=np.int64)
    extra = k + 16
    for s in range(0, len(q), block):
        qb = q[s:s + block]
        d2 = norms[None, :] - 2.0 * (qb @ base.T)
        if exclude is not None:
            d2[np.arange(len(qb)), exclude[s:s + block]] = np.inf
        cand = np.argpartition(d2, extra, axis=1)[:, :extra]
        diff = base[cand].astype(np.float64) - qb[:, None, :].astype(np.float64)
        exact = np.einsum("ijk,ijk->ij", diff, diff)
        if exclude is not None:
            exact[cand == exclude[s:s + block, None]] = np.inf
        order = np.argsort(exact, axis=1, kind="stable")[:, :k]
        out[s:s + block] = np.take_along_axis(cand, order, axis=1)
    return out


def recall(found, truth):
    hits = sum(len(set(f.tolist()) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / truth.size


class Stderr:
    """Captures what the process itself writes to file descriptor 2."""

    def __enter__(self):
        sys.stderr.flush()
        self.tmp = tempfile.TemporaryFile(mode="w+b")
        self.saved = os.dup(2)
        os.dup2(self.tmp.fileno(), 2)
        return self

    def __exit__(self, *exc):
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.tmp.seek(0)
        self.text = self.tmp.read().decode("utf-8", "replace")
        self.tmp.close()


def orvex_self_knn(x, k, threads, mode=None):
    import _orvex
    os.environ["ORVEX_PROFILE"] = ""
    if mode:
        os.environ["ORVEX_QUERY"] = mode
    try:
        with Stderr() as err:
            t = time.perf_counter()
            res = _orvex.build_and_self_knn(x, k, n_jobs=threads)
            wall = time.perf_counter() - t
    finally:
        del os.environ["ORVEX_PROFILE"]
        os.environ.pop("ORVEX_QUERY", None)
    build = query = float("nan")
    for line in err.text.splitlines():
        if "BUILD=" in line:
            for tok in line.split():
                if tok.startswith("BUILD="):
                    build = float(tok[6:-1])
                elif tok.startswith("QUERY="):
                    query = float(tok[6:-1])
    return res, wall, build, query


def hnswlib_job(x, k, threads, ef=64):
    import hnswlib
    t = time.perf_counter()
    index = hnswlib.Index(space="l2", dim=x.shape[1])
    index.init_index(max_elements=len(x), M=16, ef_construction=200, random_seed=0)
    index.add_items(x, num_threads=threads)
    index.set_ef(ef)
    ids, _ = index.knn_query(x, k=k + 1, num_threads=threads)
    return ids, time.perf_counter() - t


def drop_self(ids, rows, k):
    out = np.empty((len(rows), k), dtype=np.int64)
    for j, i in enumerate(rows):
        r = [v for v in ids[i] if v != i]
        out[j] = r[:k]
    return out


def sample_rows(n, count=1000, seed=5):
    return np.sort(np.random.default_rng(seed).choice(n, size=min(n, count), replace=False))


def part_self_knn(args, sizes, d, threads, label):
    print(f"\n## build_and_self_knn vs hnswlib: clustered x {d}, {args.centres} centres, "
          f"k {args.k}, {threads} thread(s), cores {args.cores}")
    print(f"{'rows':>9} {'BUILD':>7} {'QUERY':>7} {'call':>7} {'recall':>7} | "
          f"{'hnswlib':>8} {'recall':>7} | {'speed-up':>8}")
    for n in sizes:
        x = clustered(n, d, args.centres, seed=n)
        rows = sample_rows(n)
        truth = exact_knn(x, x[rows], args.k, exclude=rows)
        best = None
        best_h = None
        for rep in range(args.repeat):
            res, wall, b, q = orvex_self_knn(x, args.k, threads)
            if best is None or wall < best[0]:
                ids, _, s = res
                rec = recall(ids.reshape(n, s)[rows, 1:args.k + 1], truth)
                best = (wall, b, q, rec)
            del res
            if label != "one" and not args.no_hnswlib:
                hids, hwall = hnswlib_job(x, args.k, threads)
                if best_h is None or hwall < best_h[0]:
                    best_h = (hwall, recall(drop_self(hids, rows, args.k), truth))
                del hids
        wall, b, q, rec = best
        line = f"{n:>9} {b:7.3f} {q:7.3f} {wall:7.3f} {rec:7.4f} | "
        if best_h:
            line += f"{best_h[0]:8.3f} {best_h[1]:7.4f} | {best_h[0] / wall:7.2f}x"
        print(line, flush=True)


def part_index_query(args, threads):
    import _orvex
    n, d, nq = args.index_n, args.index_d, args.index_queries
    x, qs = clustered(n, d, args.centres, seed=11, queries=nq)
    truth = exact_knn(x, qs, args.k)
    print(f"\n## OrvexIndex.query vs hnswlib knn_query: clustered {n} x {d}, {nq} held-out "
          f"queries, k {args.k}, {threads} thread(s), cores {args.cores}")
    index = _orvex.OrvexIndex(x, n_jobs=threads)
    h = None
    if not args.no_hnswlib:
        import hnswlib
        h = hnswlib.Index(space="l2", dim=d)
        h.init_index(max_elements=n, M=16, ef_construction=200, random_seed=0)
        h.add_items(x, num_threads=threads)
    beams = [int(v) for v in args.beams.split(",")]
    efs = [int(v) for v in args.efs.split(",")]
    best = {}
    for rep in range(args.repeat + 1):  # interleaved, best of all
        for b in beams:
            t = time.perf_counter()
            ids, _, s = index.query(qs, args.k, beam_l=b)
            el = time.perf_counter() - t
            if ("orvex", b) not in best or el < best[("orvex", b)][0]:
                best[("orvex", b)] = (el, recall(ids.reshape(nq, s), truth))
        if h is not None:
            for ef in efs:
                h.set_ef(ef)
                t = time.perf_counter()
                hids, _ = h.knn_query(qs, k=args.k, num_threads=threads)
                el = time.perf_counter() - t
                if ("hnswlib", ef) not in best or el < best[("hnswlib", ef)][0]:
                    best[("hnswlib", ef)] = (el, recall(hids, truth))
    print(f"{'method':>8} {'param':>12} {'q/s':>10} {'recall':>7}")
    for (name, p), (el, rec) in best.items():
        pname = f"beam_l {p}" if name == "orvex" else f"ef {p}"
        print(f"{name:>8} {pname:>12} {nq / el:10.0f} {rec:7.4f}")


def digests(args, path):
    """sha256 of indices and of distances of every full output of the benchmark inputs."""
    import _orvex
    out = {}

    def put(name, res):
        ids, dist, s = res
        out[name] = {"indices": hashlib.sha256(np.ascontiguousarray(ids).tobytes()).hexdigest(),
                     "distances": hashlib.sha256(np.ascontiguousarray(dist).tobytes()).hexdigest(),
                     "stride": int(s)}
        print(name, out[name]["indices"][:16], out[name]["distances"][:16], flush=True)

    for n in [int(v) for v in args.sizes.split(",")]:
        x = clustered(n, args.d, args.centres, seed=n)
        for mode in ["beam", "warm", "reservoir"] if n <= args.mode_digest_max else ["beam"]:
            put(f"clustered{n}x{args.d}_{mode}",
                orvex_self_knn(x, args.k, args.threads, mode)[0])
        del x
    x = clustered(args.one_thread_n, args.index_d, args.centres, seed=args.one_thread_n)
    put(f"clustered{args.one_thread_n}x{args.index_d}_beam_1job",
        orvex_self_knn(x, args.k, 1)[0])
    del x
    x, qs = clustered(args.index_n, args.index_d, args.centres, seed=11,
                      queries=args.index_queries)
    index = _orvex.OrvexIndex(x, n_jobs=args.threads)
    for b in [int(v) for v in args.beams.split(",")]:
        put(f"index{args.index_n}x{args.index_d}_query_beam{b}", index.query(qs, args.k, beam_l=b))
    with open(path, "w") as f:
        json.dump(out, f, indent=1, sort_keys=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cores", default="0-2")
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--sizes", default="100000,300000,1000000")
    ap.add_argument("--d", type=int, default=96)
    ap.add_argument("--centres", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--one-thread-n", type=int, default=100000)
    ap.add_argument("--index-n", type=int, default=100000)
    ap.add_argument("--index-d", type=int, default=128)
    ap.add_argument("--index-queries", type=int, default=10000)
    ap.add_argument("--beams", default="16,32,64,128,256")
    ap.add_argument("--efs", default="16,32,64,128")
    ap.add_argument("--skip", default="", help="parts to skip: self,one,index")
    ap.add_argument("--no-hnswlib", action="store_true")
    ap.add_argument("--digests", metavar="FILE")
    ap.add_argument("--mode-digest-max", type=int, default=300000)
    args = ap.parse_args()

    os.sched_setaffinity(0, parse_cores(args.cores))
    import _orvex
    print(f"_orvex from {os.path.dirname(_orvex.__file__)}; cores {args.cores}; "
          f"threads {args.threads}")
    if args.digests:
        digests(args, args.digests)
        return
    skip = set(filter(None, args.skip.split(",")))
    if "self" not in skip:
        part_self_knn(args, [int(v) for v in args.sizes.split(",")], args.d, args.threads, "all")
    if "one" not in skip:
        part_self_knn(args, [args.one_thread_n], args.index_d, 1, "one")
    if "index" not in skip:
        part_index_query(args, args.threads)


if __name__ == "__main__":
    main()
