"""Graph build against its floor and against hnswlib, on the same cores.

For each size: the leaf+hashprune step beside the leaf multiplies alone for
the same leaves, and the build's phase lines for runs=1 and runs=2 (both from
the native program bench_leaf); then, in fresh processes pinned to the same
cores with the same thread count, the module's build (OrvexIndex) against
hnswlib's index build (M 16, ef_construction 200), best of `--repeat`
interleaved runs, and the peak memory above the input rows (VmHWM minus the
resident size once the rows are loaded) of build_and_self_knn(x, 10) against
hnswlib's build plus a k=11 query of every row.

  python benchmarks/build_vs_hnswlib.py [--cores 4-7] [--threads 4]
      [--sizes 100000x128,300000x96] [--centres 1000] [--repeat 2]
      [--bench build/rel/bench_leaf] [--digest-only]

--digest-only prints sha256 digests of build_and_self_knn(x, 10) outputs on
the same inputs, with whichever _orvex is first on PYTHONPATH, and of the
graph and kept lists that bench_leaf writes.
"""

import argparse
import hashlib
import os
import re
import subprocess
import sys
import time

import numpy as np

DATA_DIR = "/tmp/orvex-build-bench"


def rows_file(n, d, centres):
    """Clustered rows: unit Gaussians around `centres` centres of spread 2."""
    os.makedirs(DATA_DIR, exist_ok=True)
    base = os.path.join(DATA_DIR, f"rows_{n}x{d}_c{centres}")
    if not os.path.exists(base + ".npy"):
        rng = np.random.default_rng(20261216)
        c = (2.0 * rng.standard_normal((centres, d))).astype(np.float32)
        x = c[rng.integers(0, centres, n)]
        x += rng.standard_normal((n, d), dtype=np.float32)
        np.save(base + ".npy", x)
        with open(base + ".f32", "wb") as f:
            f.write(np.array([n, d], dtype="<u8").tobytes())
            f.write(np.ascontiguousarray(x, dtype="<f4").tobytes())
    return base


CHILD = r"""
import json, os, sys, time
import numpy as np
def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
x = np.load(sys.argv[1])
what, threads = sys.argv[2], int(sys.argv[3])
base = rss("VmRSS:")
t = time.perf_counter()
if what == "orvex-build":
    import _orvex
    idx = _orvex.OrvexIndex(x, n_jobs=threads)
elif what == "orvex-knn":
    import _orvex
    _orvex.build_and_self_knn(x, 10, n_jobs=threads)
else:
    import hnswlib
    idx = hnswlib.Index(space="l2", dim=x.shape[1])
    idx.init_index(max_elements=x.shape[0], M=16, ef_construction=200, random_seed=0)
    idx.set_num_threads(threads)
    idx.add_items(x)
    if what == "hnswlib-knn":
        idx.set_ef(64)
        idx.knn_query(x, k=11)
secs = time.perf_counter() - t
print(json.dumps({"secs": secs, "above": rss("VmHWM:") - base}))
"""


def child(cores, base, what, threads, env=None):
    out = subprocess.run(["taskset", "-c", cores, sys.executable, "-c", CHILD, base + ".npy",
                          what, str(threads)], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    import json
    return json.loads(out.stdout.strip().splitlines()[-1])


def digests(base, bench, cores, threads):
    import _orvex
    x = np.load(base + ".npy")
    ind, dist, stride = _orvex.build_and_self_knn(x, 10, n_jobs=threads)
    print(f"  {os.path.basename(base)} build_and_self_knn k=10: indices "
          f"{hashlib.sha256(ind.tobytes()).hexdigest()[:16]} distances "
          f"{hashlib.sha256(dist.tobytes()).hexdigest()[:16]} stride {stride}"
          f"  (module {_orvex.__file__})")
    if bench:
        dump = base + ".graph"
        subprocess.run(["taskset", "-c", cores, bench, base + ".f32", str(threads), "2", "0",
                        dump], check=True, capture_output=True)
        with open(dump, "rb") as f:
            print(f"  {os.path.basename(base)} graph+kept lists (runs=2, keep 32): "
                  f"{hashlib.sha256(f.read()).hexdigest()[:16]}  (bench {bench})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cores", default="4-7")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--sizes", default="100000x128,300000x96")
    ap.add_argument("--centres", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--bench", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                    "rel", "bench_leaf"))
    ap.add_argument("--digest-only", action="store_true")
    a = ap.parse_args()
    bench = os.path.abspath(a.bench) if a.bench else ""
    print(f"cores {a.cores}, {a.threads} threads for every method; centres {a.centres}")
    for size in a.sizes.split(","):
        n, d = (int(v) for v in size.lower().split("x"))
        base = rows_file(n, d, a.centres)
        if a.digest_only:
            digests(base, bench if os.path.exists(bench) else "", a.cores, a.threads)
            continue
        print(f"=== {n} x {d}")
        if os.path.exists(bench):
            out = subprocess.run(["taskset", "-c", a.cores, bench, base + ".f32",
                                  str(a.threads), "2", str(a.repeat)], capture_output=True, text=True,
                                 check=True)
            for line in (out.stdout + out.stderr).splitlines():
                if line.startswith("rows "):
                    continue
                print("  " + line)
        best = {}
        for _ in range(a.repeat):
            for what in ("orvex-build", "hnswlib-build", "orvex-knn", "hnswlib-knn"):
                r = child(a.cores, base, what, a.threads)
                b = best.setdefault(what, r)
                b["secs"] = min(b["secs"], r["secs"])
                b["above"] = min(b["above"], r["above"])
        mib = 1024.0 * 1024.0
        ob, hb = best["orvex-build"], best["hnswlib-build"]
        ok, hk = best["orvex-knn"], best["hnswlib-knn"]
        print(f"  build: module {ob['secs']:.2f} s, hnswlib {hb['secs']:.2f} s, "
              f"hnswlib / module {hb['secs'] / ob['secs']:.2f}x")
        print(f"  peak above input rows ({n * d * 4 / mib:.0f} MiB): build only: module "
              f"{ob['above'] / mib:.0f} MiB (the index keeps a row copy), hnswlib "
              f"{hb['above'] / mib:.0f} MiB")
        print(f"  self-kNN k=10 job: module {ok['secs']:.2f} s {ok['above'] / mib:.0f} MiB, "
              f"hnswlib build+query {hk['secs']:.2f} s {hk['above'] / mib:.0f} MiB, "
              f"memory module / hnswlib {ok['above'] / hk['above']:.2f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
