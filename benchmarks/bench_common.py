"""Pieces the peer benchmarks share: data, exact ground truth, recall, peak memory."""
import platform
import resource

import numpy as np


def make_data(n, d, kind="clustered", seed=0):
    """n float32 rows of d columns.

    clustered: Gaussian blobs around max(n // 1000, 10) centres; gaussian:
    standard normal rows; uniform: rows uniform in the unit cube.
    """
    rng = np.random.default_rng(seed)
    if kind == "gaussian":
        return rng.standard_normal((n, d)).astype(np.float32)
    if kind == "uniform":
        return rng.random((n, d), dtype=np.float32)
    centres = rng.standard_normal((max(n // 1000, 10), d)).astype(np.float32) * 3
    return (centres[rng.integers(0, len(centres), n)] + rng.standard_normal((n, d))).astype(
        np.float32)


def peak_rss_mb():
    # VmHWM starts afresh at exec; ru_maxrss would carry the parent's peak.
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def reset_peak_rss():
    """Start VmHWM afresh from the current resident size (Linux 4.0+)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def drop_self(ids, k, rows=None):
    """The first k ids of each row other than the row's own id.

    rows gives each row's own id (default: its position)."""
    ids = np.asarray(ids)
    rows = np.arange(len(ids)) if rows is None else np.asarray(rows)
    out = np.empty((len(ids), k), dtype=np.int64)
    for i, (row, own) in enumerate(zip(ids, rows)):
        row = [j for j in row if j != own]
        out[i] = row[:k]
    return out


def exact_neighbours(x, queries, k, exclude=None, chunk=1000, block=20000):
    """Exact k nearest rows of x for each query, in float64.

    exclude[i] is a row id that query i may not return (its own row, for
    self-kNN). Returns (ids, squared distances), nearest first. Queries and
    base rows are walked in blocks so memory stays bounded on large inputs.
    """
    ids, d2s = [], []
    for start in range(0, len(queries), chunk):
        ex = None if exclude is None else np.asarray(exclude)[start:start + chunk]
        i, d = _exact_block(x, queries[start:start + chunk], k, ex, block)
        ids.append(i)
        d2s.append(d)
    return np.concatenate(ids), np.concatenate(d2s)


def _exact_block(x, queries, k, exclude, block):
    q = np.asarray(queries, dtype=np.float64)
    qq = (q * q).sum(1)[:, None]
    best_d = np.full((len(q), k), np.inf)
    best_i = np.zeros((len(q), k), dtype=np.int64)
    for start in range(0, len(x), block):
        b = x[start:start + block].astype(np.float64)
        d2 = qq + (b * b).sum(1)[None, :] - 2.0 * (q @ b.T)
        np.maximum(d2, 0.0, out=d2)
        if exclude is not None:
            local = exclude - start
            hit = (local >= 0) & (local < len(b))
            d2[np.nonzero(hit)[0], local[hit]] = np.inf
        cand_d = np.concatenate([best_d, d2], axis=1)
        cand_i = np.concatenate([best_i, np.arange(start, start + len(b))[None, :].repeat(len(q), 0)],
                                axis=1)
        part = np.argpartition(cand_d, k - 1, axis=1)[:, :k]
        best_d = np.take_along_axis(cand_d, part, 1)
        best_i = np.take_along_axis(cand_i, part, 1)
    order = np.argsort(best_d, axis=1, kind="stable")
    return np.take_along_axis(best_i, order, 1), np.take_along_axis(best_d, order, 1)


def recall_at_k(x, queries, found, kth_d2, chunk=1000):
    """Recall@k of found ids against an exact k-th squared distance per query.

    A found id counts when its exact float64 distance is within the true k-th
    distance, so exact ties at the boundary (duplicate rows) are not held
    against a method that returns the other of two equal rows. A repeated id
    counts once.
    """
    found = np.asarray(found, dtype=np.int64)
    kth_d2 = np.asarray(kth_d2, dtype=np.float64)
    hits = 0
    for start in range(0, len(found), chunk):
        f = found[start:start + chunk]
        q = np.asarray(queries[start:start + chunk], dtype=np.float64)
        kth = kth_d2[start:start + chunk]
        valid = (f >= 0) & (f < len(x))  # faiss pads short answers with -1
        rows = x[np.where(valid, f, 0).ravel()].astype(np.float64).reshape(len(f), f.shape[1], -1)
        d2 = ((rows - q[:, None, :]) ** 2).sum(-1)
        ok = valid & (d2 <= (kth + 1e-9 * np.maximum(kth, 1.0))[:, None])
        srt = np.sort(f, axis=1)
        first = np.ones_like(ok)
        first[:, 1:] = srt[:, 1:] != srt[:, :-1]
        # Count each distinct id once: hits among distinct ids only.
        order = np.argsort(f, axis=1, kind="stable")
        ok_sorted = np.take_along_axis(ok, order, 1)
        hits += int((ok_sorted & first).sum())
    return hits / found.size


def cpu_model():
    """The processor's model name, as /proc/cpuinfo gives it."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown processor"
