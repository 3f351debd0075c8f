"""build_and_self_knn on its exact route: answers, layouts, pools, results."""
import os
import subprocess
import sys

import numpy as np
import pytest

import _orvex
from conftest import exact_self_knn, needs_failing_allocations

f = _orvex.build_and_self_knn


@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
@pytest.mark.parametrize("n,d,k", [(1, 3, 5), (50, 7, 0), (200, 33, 10), (64, 128, 200)])
def test_matches_numpy(rng, metric, n, d, k):
    x = rng.standard_normal((n, d)).astype(np.float32)
    ids, dists, stride = f(x, k, metric=metric)
    want_ids, want_d, want_stride = exact_self_knn(x, k, metric)
    assert stride == want_stride == min(n, k + 1)
    assert ids.shape == dists.shape == (n * stride,)
    np.testing.assert_array_equal(ids.reshape(n, stride), want_ids)
    np.testing.assert_allclose(dists.reshape(n, stride), want_d, rtol=2e-5, atol=2e-6)


def test_result_arrays():
    x = np.arange(12, dtype=np.float32).reshape(4, 3)
    ids, dists, stride = f(x, 2)
    assert type(stride) is int and stride == 3
    for a, dt in ((ids, np.uint32), (dists, np.float32)):
        assert a.dtype == dt and a.ndim == 1 and a.size == 12
        assert a.flags.writeable and a.flags.c_contiguous and not a.flags.owndata
        assert a.base is not None
    ids[0] = 99  # writeable, owned through its base
    del dists
    assert ids[0] == 99


def test_duplicates_and_k_extremes():
    x = np.array([[1, 1], [1, 1], [1, 1], [9, 9]], dtype=np.float32)
    ids, dists, stride = f(x, 1)
    assert stride == 2
    assert ids.reshape(4, 2).tolist() == [[0, 1], [1, 0], [0, 1], [3, 0]]
    assert np.all(dists[:6] == 0)
    for k in (3, 10, 2**64 - 1, 2**64 - 2):
        _, _, s = f(x, k)
        assert s == 4
    ids, _, s = f(x, 0)
    assert s == 1 and ids.tolist() == [0, 0, 0, 3]


def test_layouts_give_the_answer_of_a_contiguous_copy(rng):
    base = rng.standard_normal((40, 12)).astype(np.float32)
    want = f(np.ascontiguousarray(base), 5)
    views = [
        np.asfortranarray(base),
        np.ascontiguousarray(base.T).T,
        base[::-1, ::-1][::-1, ::-1],
        np.ascontiguousarray(base[::-1])[::-1],
        np.ascontiguousarray(base[:, ::-1])[:, ::-1],
    ]
    big = np.zeros((80, 24), dtype=np.float32)
    big[::2, ::2] = base
    views.append(big[::2, ::2])
    for v in views:
        np.testing.assert_array_equal(v, base)
        got = f(v, 5)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


def test_zero_columns_and_subclass():
    ids, dists, s = f(np.zeros((3, 0), dtype=np.float32), 1)
    assert s == 2 and ids.tolist() == [0, 1, 1, 0, 0, 1] and not dists.any()

    class Sub(np.ndarray):
        pass

    x = np.eye(3, dtype=np.float32).view(Sub)
    assert f(x, 1)[2] == 2


def test_same_answer_for_every_pool(rng):
    x = rng.integers(0, 3, size=(600, 4)).astype(np.float32)  # many exact ties
    want = f(x, 7)
    for jobs in (1, 2, 3, 8, 70000, True):
        got = f(x, 7, n_jobs=jobs)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


def test_brute_force_bound_writes_no_timing_line():
    code = """
import numpy as np, _orvex
x = np.random.default_rng(0).standard_normal((2048, 4)).astype(np.float32)
print(_orvex.build_and_self_knn(x, 3)[2])
"""
    env = dict(os.environ, ORVEX_PROFILE="1")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         check=True)
    assert out.stdout.strip() == "4"
    assert out.stderr == ""


def test_nan_faults_and_module_keeps_working():
    x = np.ones((5, 3), dtype=np.float32)
    x[2, 1] = np.nan
    with pytest.raises(BaseException) as info:
        try:
            f(x, 2)
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("FaultException was caught as Exception")
    exc = info.value
    cls = type(exc)
    assert cls.__name__ == "FaultException"
    assert cls.__bases__ == (BaseException,)
    assert not issubclass(cls, Exception)
    assert len(exc.args) == 1 and str(exc) == exc.args[0] and "NaN" in str(exc)
    assert cls.__doc__ and "BaseException" in cls.__doc__
    # The same data with k = 0 answers; so does the next call.
    assert f(x, 0)[2] == 1
    assert f(np.eye(4, dtype=np.float32), 1)[2] == 2
    # the class is created once
    with pytest.raises(BaseException) as again:
        f(x, 1, n_jobs=2)
    assert type(again.value) is cls


def test_fault_report_goes_to_stderr(capfd):
    x = np.full((3, 2), np.nan, dtype=np.float32)
    with pytest.raises(BaseException):
        f(x, 1)
    # One report line per faulting thread.
    lines = capfd.readouterr().err.splitlines()
    assert lines and all(ln.startswith("orvex: fault") and "NaN" in ln for ln in lines)


@needs_failing_allocations
def test_failed_allocation_raises_memory_error():
    # A broadcast view is not row-major, so it is copied: 2^51 floats.
    x = np.broadcast_to(np.float32(1.0), (2048, 2**40))
    with pytest.raises(MemoryError) as info:
        f(x, 1)
    assert str(info.value) == f"memory allocation of {2**53} bytes failed"
    assert f(np.eye(2, dtype=np.float32), 1)[2] == 2


def test_inputs_past_the_exact_bound_take_the_graph_route():
    x = np.random.default_rng(4).standard_normal((101, 3)).astype(np.float32)
    ids, dists, stride = f(x, 4, c_max=100)
    assert stride == 5
    assert np.all(ids.reshape(101, 5)[:, 0] == np.arange(101))


@pytest.mark.parametrize(
    "route,floor",
    [(lambda y: f(y, 5, metric="cosine"), 1.0),
     (lambda y: f(y, 5, metric="cosine", c_max=64), 0.95),
     # One thread: parallel insertion makes the HNSW answer depend on the
     # interleaving, and its recall here on 300 rows ranges about 0.93-1.
     (lambda y: _orvex.hnsw_self_knn(y, 5, metric="cosine", n_jobs=1), 0.95)],
    ids=["exact", "graph", "hnsw"],
)
def test_cosine_rows_of_extreme_magnitude_keep_their_neighbours(rng, route, floor):
    # Squared norms that overflow (1e19) or underflow (1e-30) single precision.
    x = rng.standard_normal((300, 16)).astype(np.float32)
    y = x.copy()
    y[:100] *= np.float32(1e19)
    y[100:200] *= np.float32(1e-30)
    want_ids, want_d, stride = exact_self_knn(x, 5, "cosine")
    ids, dists, got_stride = route(y)
    assert got_stride == stride
    ids = ids.reshape(-1, stride)
    hits = np.mean([len(set(a) & set(b)) / stride for a, b in zip(ids, want_ids)])
    assert hits >= floor
    same = ids == want_ids
    np.testing.assert_allclose(dists.reshape(-1, stride)[same], want_d[same], atol=2e-6)
