import os

import numpy as np
import pytest

# The Makefile's sanitizer target sets this for its pytest run against the
# module built with AddressSanitizer.
SANITIZED = os.environ.get("ORVEX_TEST_SANITIZED") == "1"

# AddressSanitizer aborts the process on an allocation it cannot satisfy
# instead of failing it, and it reserves more address space than any limit
# these tests set, so tests of failed allocations cannot run against it.
needs_failing_allocations = pytest.mark.skipif(
    SANITIZED, reason="AddressSanitizer aborts on an allocation it cannot satisfy")


def exact_self_knn(x, k, metric="euclidean"):
    """NumPy reference: ids sorted by (distance, id), own id first."""
    x = np.asarray(x, dtype=np.float64)
    if metric == "cosine":
        norms = np.linalg.norm(x, axis=1, keepdims=True)
        x = np.where(norms > 0, x / np.where(norms > 0, norms, 1), x)
    d2 = ((x[:, None, :] - x[None, :, :]) ** 2).sum(-1)
    n = len(x)
    stride = min(n, k + 1)
    order = np.lexsort((np.broadcast_to(np.arange(n), d2.shape), d2), axis=1)[:, :stride]
    dist = np.take_along_axis(d2, order, axis=1)
    rep = np.sqrt(dist) if metric != "cosine" else dist / 2
    return order, rep, stride


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


def clustered(rng, n, d, centres=30, spread=1.0):
    c = rng.standard_normal((centres, d)).astype(np.float32) * 4
    return (c[rng.integers(0, centres, n)] + spread * rng.standard_normal((n, d))).astype(np.float32)


def exact_knn(base, queries, k):
    """Ids of the k nearest base rows of every query (float64, squared L2)."""
    b = base.astype(np.float64)
    q = queries.astype(np.float64)
    d2 = (q * q).sum(1)[:, None] + (b * b).sum(1)[None, :] - 2 * q @ b.T
    return np.argsort(d2, axis=1, kind="stable")[:, :k]


def recall(found, truth):
    hits = sum(len(set(f) & set(t)) for f, t in zip(found, truth))
    return hits / truth.size
