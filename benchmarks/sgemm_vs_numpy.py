#!/usr/bin/env python3
"""Single-thread GFLOP/s of the leaf call G = X * X^T for every kernel set of
our sgemm, beside NumPy's float32 X @ Y.T (Y a copy of X, so that OpenBLAS
runs its general sgemm rather than its symmetric rank-k routine), measured in
the same run: G in one call, and G 64 rows per call as the leaf step makes it
("rows64": each call packs the whole of Y^T again, on both sides).

OpenBLAS is measured twice, each time in a subprocess limited to one thread
with threadpoolctl: on its AVX2 kernels (OPENBLAS_CORETYPE=Haswell) to compare
like with like, and on the kernels it picks itself (AVX-512 on a processor
that has it). OPENBLAS_L2_SIZE is unset in both.

Usage: python3 benchmarks/sgemm_vs_numpy.py [--bench build/cpp/bench_sgemm] [--rounds 3]
                                             [--baseline OTHER_BENCH_SGEMM] [--sets fma,fma_avx2]
Build the program first with -DORVEX_BUILD_BENCH=ON. With --baseline, a second
build of the program (an older commit, say) runs in the same rounds, so that
both face the same machine load, and its rows follow with "(baseline)".
"""

import argparse
import json
import os
import subprocess
import sys
import time

SHAPES = [(2048, 96), (2048, 128), (4096, 128), (2048, 960), (512, 128)]
SETS = ["sse2", "avx", "fma", "fma_avx2"]


def numpy_worker():
    """Runs in a subprocess: prints the OpenBLAS kernel and GFLOP/s per shape as JSON."""
    import numpy as np
    from threadpoolctl import threadpool_info, threadpool_limits

    with threadpool_limits(limits=1):
        blas = [i for i in threadpool_info() if i.get("user_api") == "blas"]
        kernel = ",".join(f"{i.get('internal_api')} {i.get('architecture')}" for i in blas)
        threads = [i.get("num_threads") for i in blas]
        rng = np.random.default_rng(12345)
        results = {}
        for s, d in SHAPES:
            x = rng.uniform(-1.0, 1.0, size=(s, d)).astype(np.float32)
            y = x.copy()
            g = np.empty((s, s), dtype=np.float32)
            slabs = [(x[f:f + 64], g[f:f + 64]) for f in range(0, s, 64)]

            def whole():
                np.matmul(x, y.T, out=g)

            def rows64():
                for xs, gs in slabs:
                    np.matmul(xs, y.T, out=gs)

            flops = 2.0 * s * s * d
            for mode, run in (("", whole), (" rows64", rows64)):
                run()  # warm up
                # Same method as bench_sgemm: about 0.15 s per trial, best of five.
                reps = max(1, int(0.15 / (flops / 60e9)))
                best = float("inf")
                for _ in range(5):
                    t0 = time.perf_counter()
                    for _ in range(reps):
                        run()
                    best = min(best, (time.perf_counter() - t0) / reps)
                results[f"{s}x{d}{mode}"] = flops / best / 1e9
    print(json.dumps({"kernel": kernel, "threads": threads, "gflops": results}))


def run_numpy(coretype):
    env = dict(os.environ)
    env.pop("OPENBLAS_L2_SIZE", None)
    env.pop("OPENBLAS_CORETYPE", None)
    if coretype is not None:
        env["OPENBLAS_CORETYPE"] = coretype
    out = subprocess.run([sys.executable, __file__, "--numpy-worker"], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def run_bench(path, sets):
    out = subprocess.run([path] + sets, check=True, capture_output=True, text=True).stdout
    results = {}
    for line in out.split("\n"):
        if line.strip():
            # s d set gflops [rows64]; older builds print only the first four.
            s, d, name, gflops, *mode = line.split()
            results[(f"{s}x{d}" + "".join(" " + m for m in mode), name)] = float(gflops)
    return results


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bench", default=os.path.join(here, "..", "build", "cpp", "bench_sgemm"))
    parser.add_argument("--rounds", type=int, default=3,
                        help="alternate the measurements this many times, keep the best of each")
    parser.add_argument("--baseline", help="a second bench_sgemm, timed in the same rounds")
    parser.add_argument("--sets", default=",".join(SETS),
                        help="comma-separated kernel sets of ours to time (default: all)")
    parser.add_argument("--numpy-worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.numpy_worker:
        numpy_worker()
        return

    ours, base, avx2, native = {}, {}, {}, {}
    kernels = {}
    for _ in range(max(1, args.rounds)):
        for path, store in ((args.bench, ours), (args.baseline, base)):
            if path is None:
                continue
            for key, value in run_bench(path, args.sets.split(",")).items():
                store[key] = max(store.get(key, 0.0), value)
        for label, coretype, store in (("avx2", "Haswell", avx2), ("native", None, native)):
            res = run_numpy(coretype)
            kernels[label] = (res["kernel"], res["threads"])
            for key, value in res["gflops"].items():
                store[key] = max(store.get(key, 0.0), value)

    print(f"OpenBLAS, OPENBLAS_CORETYPE=Haswell: {kernels['avx2'][0]} threads {kernels['avx2'][1]}")
    print(f"OpenBLAS, own choice:               {kernels['native'][0]} threads {kernels['native'][1]}")
    print(f"GFLOP/s of G = X X^T, one thread, best of {args.rounds} rounds"
          " (rows64: G 64 rows per call)\n")
    head = ["X shape"] + SETS + ["OpenBLAS AVX2", "OpenBLAS own", "fma_avx2 / AVX2"]
    rows = []
    for label, store in (("", ours), (" (baseline)", base)):
        if not store:
            continue
        for (s, d), mode in ((shape, mode) for mode in ("", " rows64") for shape in SHAPES):
            key = f"{s}x{d}{mode}"
            if not any((key, n) in store for n in SETS):
                continue
            row = [f"{s} x {d}{mode}{label}"]
            row += [f"{store[(key, n)]:.1f}" if (key, n) in store else "-" for n in SETS]
            row += [f"{avx2[key]:.1f}", f"{native[key]:.1f}"]
            row.append(f"{store[(key, 'fma_avx2')] / avx2[key]:.0%}"
                       if (key, "fma_avx2") in store else "-")
            rows.append(row)
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    print("  ".join(h.rjust(w) for h, w in zip(head, widths)))
    for r in rows:
        print("  ".join(c.rjust(w) for c, w in zip(r, widths)))


if __name__ == "__main__":
    main()
