"""Self-kNN of one iso-recall data set at a list of settings: seconds and recall@10 per call.

A targeted sweep beside benchmarks/iso_recall.py's frontier search, for the
points near a frontier that the search did not reach. Every setting runs as
one of iso_recall.py's own jobs, in its own child process, on the same data,
ground truth and recall (the data set is prepared and cached as iso_recall.py
does it). A setting is "c_max,fanout,l_max,r,beam_l,runs" for one
build_and_self_knn call, or "pynn,N" for pynndescent with n_neighbors N (its
numba compile on a small input first, then two full runs, the second
counted). One JSON line per setting; every method gets one thread per core of
--cores.

    python benchmarks/self_knn_sweep.py fashion --cores 0-4 [--module build/py] \\
        --settings "1024,3,32,64,48,1;2048,2,64,64,64,1;pynn,40"
"""
import argparse
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import iso_recall  # noqa: E402
from bench_common import cpu_model  # noqa: E402

KNOBS = ("c_max", "fanout", "l_max", "r", "beam_l", "runs")


def job_of(setting, n):
    if setting.startswith("pynn,"):
        return dict(method="pynndescent", task="self", n=n,
                    config=dict(n_neighbors=int(setting.split(",")[1])))
    values = [int(v) for v in setting.split(",")]
    if len(values) != len(KNOBS):
        sys.exit(f"a setting names {', '.join(KNOBS)}: {setting}")
    return iso_recall.orvex_job(n, dict(zip(KNOBS, values)), stage="sweep")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("dataset", choices=sorted(iso_recall.DATASETS))
    ap.add_argument("--settings", required=True)
    ap.add_argument("--cores", default="0-5")
    ap.add_argument("--module", help="directory of the _orvex build to run (default: the "
                                     "installed one)")
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "orvex_iso_recall"))
    args = ap.parse_args()

    cores = iso_recall.parse_cores(args.cores)
    os.sched_setaffinity(0, cores)
    threads = len(cores)
    os.makedirs(args.cache, exist_ok=True)
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
        env[var] = str(threads)
    env["NUMBA_CACHE_DIR"] = os.path.join(args.cache, "numba")
    path = [os.path.abspath(args.module)] if args.module else []
    env["PYTHONPATH"] = os.pathsep.join(path + [HERE] + [p for p in [env.get("PYTHONPATH")] if p])

    _, paths = iso_recall.prepare(args.dataset, False, args.cache)
    n = iso_recall.dataset_shape(args.dataset, False)[0]
    metric = iso_recall.DATASETS[args.dataset].get("metric", "euclidean")
    print(f"# {cpu_model()}; {args.dataset}; cores {args.cores}, {threads} threads", flush=True)
    for setting in args.settings.split(";"):
        job = job_of(setting, n)
        job.update(threads=threads, base=paths["base.npy"], extbase=paths["extbase.npy"],
                   queries=paths["queries.npy"], truth=paths["truth.npz"], metric=metric)
        points, _, err = iso_recall.run_job(job, args, env)
        if err:
            print(json.dumps(dict(setting=setting, error=err)), flush=True)
            continue
        for p in points:
            print(json.dumps(dict(setting=setting, seconds=round(p["seconds"], 3),
                                  recall=round(p["recall"], 4), build_s=p.get("build_s"),
                                  query_s=p.get("query_s"))), flush=True)


if __name__ == "__main__":
    main()
