"""Recall@10 and seconds of `build_and_self_knn` for a grid of parameter
settings on several kinds of data, to choose parameters for a target recall.

    python benchmarks/recall_by_parameters.py --cores 0-5 --threads 6
    python benchmarks/recall_by_parameters.py --cores 0 --threads 1 --datasets uniform

Data: clustered 100k x 128 (about 100 Gaussian blobs), uniform 100k x 32 (the
unit cube: no structure, the hard case), Fashion-MNIST 70k x 784 (Debian's
dataset-fashion-mnist) and, where `make bench-data` has made them, the words
100k x 384 sentence embeddings. Recall of the 10 nearest other rows against an
exact float64 scan on 1,000 sampled rows; each point is the best time of
--repeat calls in this process, pinned to --cores. Prints a markdown table.
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import exact_neighbours, make_data, recall_at_k  # noqa: E402
from iso_recall import FASHION_DIR, WORDS_FILE, fashion_rows, parse_cores  # noqa: E402

import _orvex  # noqa: E402

K = 10
SAMPLE = 1000

# (label, keyword arguments, ORVEX_QUERY or None)
SETTINGS = [
    ("defaults (`runs=1, beam_l=64`)", {}, None),
    ("`beam_l=16`", dict(beam_l=16), None),
    ("`beam_l=32`", dict(beam_l=32), None),
    ("`beam_l=128`", dict(beam_l=128), None),
    ("`beam_l=256`", dict(beam_l=256), None),
    ("`runs=2, beam_l=16`", dict(runs=2, beam_l=16), None),
    ("`runs=2`", dict(runs=2), None),
    ("`runs=2, beam_l=128`", dict(runs=2, beam_l=128), None),
    ("`runs=3, beam_l=128`", dict(runs=3, beam_l=128), None),
    ("`l_max=128`", dict(l_max=128), None),
    ("`ORVEX_QUERY=reservoir`", {}, "reservoir"),
]


def datasets(names):
    for name in names:
        if name == "clustered":
            yield "clustered 100k x 128", make_data(100_000, 128, "clustered", seed=0)
        elif name == "uniform":
            yield "uniform 100k x 32", make_data(100_000, 32, "uniform", seed=0)
        elif name == "fashion":
            if not os.path.isdir(FASHION_DIR):
                print(f"skipping fashion: {FASHION_DIR} is missing (Debian package "
                      "dataset-fashion-mnist)", file=sys.stderr)
                continue
            train, test = fashion_rows()
            yield "Fashion-MNIST 70k x 784", np.ascontiguousarray(np.concatenate([train, test]))
        elif name == "words":
            path = os.path.join(tempfile.gettempdir(), "orvex_iso_recall", WORDS_FILE)
            if not os.path.exists(path):
                print(f"skipping words: {path} is missing (make bench-data)", file=sys.stderr)
                continue
            with np.load(path) as z:
                yield "words 100k x 384 (MiniLM)", np.ascontiguousarray(z["rows"][:100_000])
        else:
            raise SystemExit(f"unknown data set {name}")


def run(x, kwargs, mode, threads):
    old = os.environ.get("ORVEX_QUERY")
    if mode:
        os.environ["ORVEX_QUERY"] = mode
    try:
        t = time.perf_counter()
        ids, _, stride = _orvex.build_and_self_knn(x, K, n_jobs=threads, **kwargs)
        return time.perf_counter() - t, ids.reshape(-1, stride)
    finally:
        if old is None:
            os.environ.pop("ORVEX_QUERY", None)
        else:
            os.environ["ORVEX_QUERY"] = old


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cores", default="0-5")
    ap.add_argument("--threads", type=int, default=0, help="n_jobs (default: one per core)")
    ap.add_argument("--datasets", default="clustered,uniform,fashion,words")
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    cores = [c for c in parse_cores(args.cores) if c in os.sched_getaffinity(0)]
    os.sched_setaffinity(0, cores)
    threads = args.threads or len(cores)
    columns, cells = [], {}
    for title, x in datasets(args.datasets.split(",")):
        rng = np.random.default_rng(1)
        sample = np.sort(rng.choice(len(x), size=SAMPLE, replace=False))
        _, d2 = exact_neighbours(x, x[sample], K, exclude=sample)
        columns.append(title)
        for label, kwargs, mode in SETTINGS:
            best, ids = min((run(x, kwargs, mode, threads) for _ in range(args.repeat)),
                            key=lambda r: r[0])
            # The 10 entries after the row's own id.
            found = np.array([[j for j in ids[i] if j != i][:K] for i in sample])
            rec = recall_at_k(x, x[sample], found, d2[:, -1])
            cells[(label, title)] = (best, rec)
            print(f"  {title}: {label}: {best:.2f} s, recall {rec:.4f}", file=sys.stderr,
                  flush=True)
    print(f"`n_jobs={threads}`, cores {args.cores}, best of {args.repeat}; "
          "each cell: seconds / recall@10\n")
    print("| parameters | " + " | ".join(columns) + " |")
    print("|---|" + "---|" * len(columns))
    for label, _, _ in SETTINGS:
        row = [f"{cells[(label, c)][0]:.2f} / {cells[(label, c)][1]:.3f}" for c in columns]
        print(f"| {label} | " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
