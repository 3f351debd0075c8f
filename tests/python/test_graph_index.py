"""The graph index from Python: build_and_self_knn's graph route,
build_and_query and OrvexIndex."""
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import _orvex
from conftest import clustered, exact_knn, needs_failing_allocations, recall

N, D, K = 4000, 24, 10


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(2024)
    x = clustered(rng, N, D)
    q = clustered(rng, 300, D)
    return x, q, exact_knn(x, x, K + 1), exact_knn(x, q, K)


def fault_class():
    try:
        _orvex.build_and_query(np.eye(3, dtype=np.float32), np.eye(3, dtype=np.float32), 0)
    except BaseException as e:  # noqa: BLE001
        return type(e)
    raise AssertionError("no fault")


@pytest.mark.parametrize("mode", [None, "beam", "warm", "reservoir", "", "Warm"])
def test_self_knn_graph_route_recall(data, monkeypatch, mode):
    x, _, truth, _ = data
    if mode is None:
        monkeypatch.delenv("ORVEX_QUERY", raising=False)
    else:
        monkeypatch.setenv("ORVEX_QUERY", mode)
    ids, dists, stride = _orvex.build_and_self_knn(x, K, c_max=1000)
    assert stride == K + 1
    ids = ids.reshape(N, stride)
    assert np.all(ids[:, 0] == np.arange(N)) and np.all(dists.reshape(N, stride)[:, 0] == 0)
    assert recall(ids[:, 1:], truth[:, 1:]) >= 0.95


def test_self_knn_same_answer_for_every_pool(data):
    x = data[0]
    want = _orvex.build_and_self_knn(x, K, c_max=1000, seed=3)
    for jobs in (1, 3, 0):
        got = _orvex.build_and_self_knn(x, K, c_max=1000, seed=3, n_jobs=jobs)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


def test_build_and_query_recall_and_layout(data):
    x, q, _, truth = data
    ids, dists, stride = _orvex.build_and_query(x, q, K)
    assert stride == K and ids.shape == dists.shape == (len(q) * K,)
    assert recall(ids.reshape(-1, K), truth) >= 0.95
    d = dists.reshape(-1, K)
    assert np.all(np.diff(d, axis=1) >= 0)
    ref = np.sqrt(((q[:, None, :].astype(np.float64) - x[ids.reshape(-1, K)]) ** 2).sum(-1))
    np.testing.assert_allclose(d, ref, rtol=1e-4, atol=1e-4)
    # k larger than the base: one row of every base id
    small = x[:50]
    ids, _, stride = _orvex.build_and_query(small, q[:2], 80)
    assert stride == 50 and sorted(ids[:50].tolist()) == list(range(50))


def test_index_matches_build_and_query(data):
    x, q, _, _ = data
    for metric in ("euclidean", "COSINE"):
        one_shot = _orvex.build_and_query(x, q, K, metric=metric, beam_l=80, seed=5)
        index = _orvex.OrvexIndex(x, metric=metric, seed=5)
        got = index.query(q, K, beam_l=80)
        np.testing.assert_array_equal(got[0], one_shot[0])
        np.testing.assert_array_equal(got[1], one_shot[1])
        assert got[2] == one_shot[2] == K


@pytest.mark.parametrize("entry", ["index", "build_and_query"])
def test_cosine_queries_are_compared_by_direction(data, entry):
    x, q, _, _ = data
    q = q[:100]
    if entry == "index":
        index = _orvex.OrvexIndex(x, metric="cosine")
        run = lambda qq: index.query(qq, K)  # noqa: E731
    else:
        run = lambda qq: _orvex.build_and_query(x, qq, K, metric="cosine")  # noqa: E731
    ids, dists, _ = run(q)
    assert np.all((dists >= 0) & (dists <= 2))
    # Powers of two scale the normalised rows exactly: the same bits.
    for s in (0.5, 4.0, 2.0**40):
        got = run(q * np.float32(s))
        np.testing.assert_array_equal(got[0], ids)
        np.testing.assert_array_equal(got[1], dists)
    # Other multiples, down to squared norms that underflow: within rounding.
    for s in (1e6, 3e19, 1e-30):
        got_ids, got_d, _ = run(q * np.float32(s))
        same = got_ids == ids
        assert same.mean() >= 0.99
        np.testing.assert_allclose(got_d[same], dists[same], atol=1e-6)
    # A query twice as long as a base row finds it at distance 0; a zero
    # query stays zero, at 0.5 from every unit row.
    ids, dists, _ = run(np.vstack([2 * x[:5], np.zeros((1, D), np.float32)]))
    assert ids.reshape(-1, K)[:5, 0].tolist() == list(range(5))
    assert np.all(dists.reshape(-1, K)[:5, 0] < 1e-6)
    np.testing.assert_allclose(dists.reshape(-1, K)[5], 0.5, rtol=1e-6)


def test_index_is_a_snapshot_and_layouts_agree(data):
    x, q, _, _ = data
    x = x[:1500].copy()
    index = _orvex.OrvexIndex(x)
    want = index.query(q, 5)
    x[:] = 0  # the index keeps its own copy
    np.testing.assert_array_equal(index.query(q, 5)[0], want[0])
    other = _orvex.OrvexIndex(np.asfortranarray(data[0][:1500]))
    got = other.query(np.asfortranarray(q), 5)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    # Rows at an odd byte address (a contiguous but unaligned buffer).
    raw = np.zeros(data[0][:1500].nbytes + 1, np.uint8)
    odd = np.frombuffer(raw.data, np.float32, count=data[0][:1500].size, offset=1)
    odd = odd.reshape(1500, -1)
    odd[:] = data[0][:1500]
    assert not odd.flags["ALIGNED"]
    got = _orvex.OrvexIndex(odd).query(q, 5)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


def test_index_queries_from_many_threads(data):
    x, q, _, _ = data
    index = _orvex.OrvexIndex(x)
    want = index.query(q, K)
    results = [None] * 6

    def work(i):
        results[i] = index.query(q, K)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r[0], want[0])


def same_bits(got, want):
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1].view(np.uint32), want[1].view(np.uint32))
    assert got[2] == want[2]


def joined(parts):
    return (np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts]),
            parts[0][2])


@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_index_answers_alone_in_batches_and_from_threads(data, metric):
    x, q, _, _ = data
    q = q[:48]
    index = _orvex.OrvexIndex(x, metric=metric)
    # 400 lies past the widths whose sample the index keeps (about 4 sqrt(n)).
    beams = (16, 64, 400)
    want = {b: index.query(q, K, beam_l=b) for b in beams}
    one_shot = _orvex.build_and_query(x, q, K, metric=metric, beam_l=400)
    same_bits(want[400], one_shot)
    for b in beams:
        same_bits(joined([index.query(q[i:i + 1], K, beam_l=b) for i in range(len(q))]), want[b])
        same_bits(joined([index.query(q[i:i + 5], K, beam_l=b) for i in range(0, len(q), 5)]),
                  want[b])

    # Threads at once on one index, each sending queries alone and in
    # batches, in its own order.
    start = threading.Barrier(6)
    failures = []

    def work(t):
        start.wait()
        try:
            for r in range(3):
                b = beams[(t + r) % len(beams)]
                got = [index.query(q[i:i + 1], K, beam_l=b) for i in range(len(q))]
                same_bits(joined(got), want[b])
                same_bits(index.query(q, K, beam_l=b), want[b])
        except AssertionError as e:
            failures.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures[0]


def test_index_type():
    T = _orvex.OrvexIndex
    assert T.__module__ == "builtins"
    assert T.__name__ == "OrvexIndex"
    # Python 3.9 drops the signature from the docstring of a type made from a spec.
    assert T.__text_signature__ == (None if sys.version_info < (3, 10) else (
        '(x, metric="euclidean", m=12, l_max=64, r=64, alpha=1.2, fanout=2, c_min=256, '
        "c_max=2048, runs=1, n_jobs=0, seed=0)"))
    assert T.query.__text_signature__ == "($self, queries, n_neighbors, beam_l=64)"
    assert T.__doc__.startswith("A persistent Orvex index: build once, query many.")
    assert set(vars(T)) - {"__new__", "query", "__doc__", "__module__", "__text_signature__"} \
        <= {"__dict__", "__weakref__"} - set(vars(T))
    with pytest.raises(TypeError):
        class Sub(T):  # noqa: F841
            pass
    index = T(np.eye(4, dtype=np.float32))
    with pytest.raises(AttributeError):
        index.anything = 1
    with pytest.raises(TypeError):
        T.query(object(), np.eye(4, dtype=np.float32), 1)


def test_index_query_edges():
    index = _orvex.OrvexIndex(np.eye(4, dtype=np.float32))
    ids, dists, stride = index.query(np.zeros((0, 4), dtype=np.float32), 3)
    assert ids.size == dists.size == 0 and stride == 3
    assert index.query(np.eye(4, dtype=np.float32), 9)[2] == 4
    with pytest.raises(ValueError, match=r"^query dim 3 != base dim 4$"):
        index.query(np.zeros((2, 3), dtype=np.float32), 1)
    with pytest.raises(fault_class()):
        index.query(np.eye(4, dtype=np.float32), 0)


@needs_failing_allocations
def test_failed_allocations_raise_memory_error_with_the_size():
    index = _orvex.OrvexIndex(np.eye(4, dtype=np.float32))
    huge = np.broadcast_to(np.zeros((1, 4), np.float32), (2**58, 4))  # copied: 2^62 bytes
    with pytest.raises(MemoryError, match=rf"^memory allocation of {2**62} bytes failed$"):
        index.query(huge, 1)
    assert index.query(np.eye(4, dtype=np.float32), 1)[2] == 1
    # The reservoirs' block: 8-byte entries, l_max of them for each of 3000 rows.
    x = np.random.default_rng(3).standard_normal((3000, 8)).astype(np.float32)
    with pytest.raises(MemoryError) as info:
        _orvex.build_and_self_knn(x, 5, l_max=2**40)
    assert str(info.value) == f"memory allocation of {3000 * 2**40 * 8} bytes failed"
    assert _orvex.build_and_self_knn(x, 5)[2] == 6


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: _orvex.OrvexIndex(), TypeError,
         "OrvexIndex.__new__() missing 1 required positional argument: 'x'"),
        (lambda: _orvex.OrvexIndex(np.eye(2, dtype=np.float32), beam_l=3), TypeError,
         "OrvexIndex.__new__() got an unexpected keyword argument 'beam_l'"),
        (lambda: _orvex.OrvexIndex(np.zeros((0, 2), np.float32), metric="x"), ValueError,
         "unsupported metric: x"),
        (lambda: _orvex.OrvexIndex(np.zeros((0, 2), np.float32)), ValueError, "empty base matrix"),
        (lambda: _orvex.OrvexIndex(np.eye(2, dtype=np.float32)).query(), TypeError,
         "OrvexIndex.query() missing 2 required positional arguments: 'queries' and 'n_neighbors'"),
        (lambda: _orvex.build_and_query(np.eye(2, dtype=np.float32), np.zeros((0, 2), np.float32), 1),
         ValueError, "empty base or query matrix"),
        (lambda: _orvex.build_and_query(np.zeros((2, 4), np.float32), np.zeros((2, 3), np.float32), 1),
         ValueError, "query dim 3 != base dim 4"),
        (lambda: _orvex.build_and_query(np.zeros((0, 4), np.float32), np.zeros((2, 3), np.float32), 1,
                                        metric="dot"),
         ValueError, "unsupported metric: dot"),
        (lambda: _orvex.build_and_query(np.eye(2, dtype=np.float32), [[1.0, 2.0]], 1), TypeError,
         "argument 'queries': 'list' object cannot be cast as 'ndarray'"),
    ],
)
def test_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and str(info.value) == text


@pytest.mark.parametrize(
    "kwargs,text",
    [
        ({"m": 17}, "m must be <= 16 (code packs into u16)"),
        ({"r": 0}, None),
        ({"c_max": 0}, None),
    ],
)
def test_build_faults(kwargs, text):
    x = np.random.default_rng(1).standard_normal((50, 3)).astype(np.float32)
    cls = fault_class()
    for call in (lambda: _orvex.OrvexIndex(x, **kwargs),
                 lambda: _orvex.build_and_query(x, x, 2, **kwargs)):
        with pytest.raises(cls) as info:
            call()
        if text:
            assert str(info.value) == text
    # c_max = 0 also sends small inputs down the graph route
    if "c_max" in kwargs:
        with pytest.raises(cls):
            _orvex.build_and_self_knn(x, 2, **kwargs)
    with pytest.raises(cls):
        _orvex.OrvexIndex(np.zeros((10, 0), dtype=np.float32))


PHASE = r"\[orvex\] (sketch        |leaf\+hashprune|robustprune   |symmetrize    ) +\d+\.\d{3}s"


def run_profiled(code, **env):
    e = dict(os.environ, ORVEX_PROFILE="", **env)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=e,
                         check=True)
    return out.stderr.splitlines()


def test_timing_lines():
    code = """
import numpy as np, _orvex
x = np.random.default_rng(0).standard_normal((2049, 8)).astype(np.float32)
_orvex.build_and_self_knn(x, 5)
"""
    lines = run_profiled(code, ORVEX_QUERY="Warm")
    assert len(lines) == 6, lines
    assert re.fullmatch(PHASE, lines[0]) and lines[0].startswith("[orvex] sketch ")
    assert re.fullmatch(r"\[orvex\] run 1/1 leaves=\d+ repl=\d+\.\d\dx", lines[1])
    for ln in lines[2:5]:
        assert re.fullmatch(PHASE, ln), ln
    assert re.fullmatch(r"\[orvex\] BUILD=\d+\.\d{3}s QUERY=\d+\.\d{3}s \[Warm\]", lines[5])

    code = """
import numpy as np, _orvex
x = np.random.default_rng(0).standard_normal((300, 8)).astype(np.float32)
_orvex.build_and_query(x, x[:7], 3, runs=0, beam_l=17)
"""
    lines = run_profiled(code)
    assert len(lines) == 6 and lines[1].startswith("[orvex] run 1/1 ")
    assert re.fullmatch(
        r"\[orvex\] BUILD=\d+\.\d{3}s QUERY=\d+\.\d{3}s \[7 queries, runs=0, beam_l=17\]", lines[5])
