"""The module object itself: contents, docstrings, signatures, re-import, running
out of memory."""
import inspect
import subprocess
import sys

import _orvex
from conftest import needs_failing_allocations

FULL_ORDER = ["build_and_self_knn", "build_and_query", "hnsw_self_knn", "OrvexIndex", "__version__"]

SELF_KNN_SIG = (
    '(x, n_neighbors, metric="euclidean", m=12, l_max=64, r=64, alpha=1.2, beam_l=64, '
    "fanout=2, c_min=256, c_max=2048, runs=1, n_jobs=0, seed=0)"
)


def test_contents_version_and_doc():
    assert _orvex.__version__ == "0.1.1"
    assert _orvex.__doc__ == ""
    # __all__ lists the members in their fixed order (those built so far).
    assert _orvex.__all__ == [n for n in FULL_ORDER if hasattr(_orvex, n)]
    assert "build_and_self_knn" in _orvex.__all__
    assert not hasattr(_orvex, "FaultException")


def test_self_knn_signature_and_docstring():
    f = _orvex.build_and_self_knn
    assert f.__module__ == "_orvex"
    assert f.__text_signature__ == SELF_KNN_SIG
    assert str(inspect.signature(f)) == SELF_KNN_SIG.replace('"', "'")
    assert f.__doc__ == (
        "Build the index and return self-kNN as flat arrays.\n\n"
        "Returns `(indices, distances, stride)` where `indices`/`distances` are\n"
        "length `n * stride` row-major and `stride == k + 1` (self edge first).\n\n"
        "Phase 0 routes through exact brute force; later phases swap in the Orvex\n"
        "graph build + BeamSearch behind this same signature."
    )


def test_build_and_query_signature_and_docstring():
    f = _orvex.build_and_query
    assert f.__text_signature__ == (
        '(x, queries, n_neighbors, metric="euclidean", m=12, l_max=64, r=64, alpha=1.2, '
        "beam_l=64, fanout=2, c_min=256, c_max=2048, runs=1, n_jobs=0, seed=0)")
    assert f.__doc__ == (
        "Build a Orvex index over `x` (the base set) and return k-NN for an external\n"
        "`queries` set \u2014 the ANN-benchmark path (held-out queries vs. self-kNN).\n\n"
        "Returns `(indices, distances, stride)` with `indices`/`distances` length\n"
        "`n_q * stride`, `stride == n_neighbors` (no self edge). `beam_l` is the\n"
        "search-side recall/speed knob; `runs` is the build-side one.")


def test_second_initialisation_fails_and_first_module_stays():
    code = """
import sys, numpy as np
import _orvex
first = _orvex
del sys.modules["_orvex"]
try:
    import _orvex
except ImportError as e:
    print("ImportError", "once" in str(e))
else:
    print("imported again")
i, d, s = first.build_and_self_knn(np.eye(3, dtype=np.float32), 1)
print(s, i.tolist())
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split("\n")[:2] == ["ImportError True", "2 [0, 1, 1, 0, 2, 0]"]


@needs_failing_allocations
def test_running_out_of_address_space_raises_memory_error_with_the_size():
    # A real shortage: 40 MB of address space left to the calls below. The
    # first allocation past it fails; which one that is depends on the entry.
    code = """
import resource
import numpy as np, _orvex

def vm_size():
    with open("/proc/self/status") as f:
        return next(int(ln.split()[1]) * 1024 for ln in f if ln.startswith("VmSize:"))

x = np.random.default_rng(0).standard_normal((100_000, 64)).astype(np.float32)
# The pool's threads and their heaps are made before the limit.
_orvex.build_and_self_knn(x[:3000], 5)
_orvex.hnsw_self_knn(x[:3000], 5)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 40 * 2**20, resource.RLIM_INFINITY))
for call in (lambda: _orvex.build_and_self_knn(x, 5), lambda: _orvex.OrvexIndex(x),
             lambda: _orvex.hnsw_self_knn(x, 5, m=1)):
    try:
        call()
        print("no error")
    except MemoryError as e:
        print(e)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(_orvex.build_and_self_knn(x[:3000], 5)[2])
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    n = 100_000
    assert out.stdout.splitlines() == [
        # The reservoirs' block (l_max = 64 entries of 8 bytes per row), after
        # the graph index's smaller buffers; OrvexIndex's copy of the rows fits.
        f"memory allocation of {n * 64 * 8} bytes failed",
        f"memory allocation of {n * 64 * 8} bytes failed",
        # HNSW's cache-aligned neighbour lists: m = 1 puts every row on all 25
        # levels, a 128-byte list each (the copy of the rows fits).
        f"memory allocation of {n * 25 * 128} bytes failed",
        "6",
    ]
    assert out.stderr == ""
