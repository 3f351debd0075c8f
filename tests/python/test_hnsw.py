"""hnsw_self_knn: arguments, quantize switch, result layout, recall."""
import inspect

import numpy as np
import pytest

import _orvex
from conftest import clustered, exact_knn, recall

f = _orvex.hnsw_self_knn
X = np.eye(3, dtype=np.float32)

SIG = ('(x, n_neighbors, metric="euclidean", m=16, ef_construction=200, ef_search=64, '
       'quantize="none", n_jobs=0, seed=0)')


def test_signature_and_docstring():
    assert f.__module__ == "_orvex"
    assert f.__text_signature__ == SIG
    assert str(inspect.signature(f)) == SIG.replace('"', "'")
    assert f.__doc__ == (
        "Build a compact HNSW index and return self-kNN \u2014 same `(indices, distances,\n"
        "stride)` layout as `build_and_self_knn`. A native graph-ANN comparison backend."
    )


@pytest.mark.parametrize(
    "args,kwargs,exc,text",
    [
        ((X, 1) + (0,) * 8, {}, TypeError,
         "hnsw_self_knn() takes from 2 to 9 positional arguments but 10 were given"),
        ((), {}, TypeError,
         "hnsw_self_knn() missing 2 required positional arguments: 'x' and 'n_neighbors'"),
        ((X, 1), {"ef": 3}, TypeError, "hnsw_self_knn() got an unexpected keyword argument 'ef'"),
        ((X, 1, "l2"), {"metric": "l2"}, TypeError,
         "hnsw_self_knn() got multiple values for argument 'metric'"),
        ((X.astype(np.float64), 1), {}, TypeError,
         "argument 'x': 'ndarray' object cannot be cast as 'ndarray'"),
        ((X, 1), {"quantize": None}, TypeError,
         "argument 'quantize': 'NoneType' object cannot be cast as 'str'"),
        ((X, 1), {"ef_search": 1.0}, TypeError,
         "argument 'ef_search': 'float' object cannot be interpreted as an integer"),
        # The type of a later argument is checked before any value.
        ((X[:0], 1), {"metric": "bad", "quantize": "bad", "seed": "0"}, TypeError,
         "argument 'seed': 'str' object cannot be interpreted as an integer"),
        ((X, 1), {"metric": "L1", "quantize": "FP16"}, ValueError, "unsupported metric: L1"),
        ((X[:0], 1), {"quantize": "FP16"}, ValueError, "unsupported quantize: fp16"),
        ((X, 1), {"quantize": " sq8"}, ValueError, "unsupported quantize:  sq8"),
        ((X, 1), {"quantize": "SQ8 "}, ValueError, "unsupported quantize: sq8 "),
        ((X, 1), {"quantize": "Ñone"}, ValueError, "unsupported quantize: Ñone"),
        ((X, 1), {"quantize": "SQ8\0"}, ValueError, "unsupported quantize: sq8\0"),
        ((X[:0], 1), {}, ValueError, "empty input matrix"),
    ],
)
def test_error_texts(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        f(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text


@pytest.mark.parametrize("name", ["n_neighbors", "m", "ef_construction", "ef_search", "n_jobs",
                                  "seed"])
def test_out_of_range_integers_raise_overflow(name):
    kwargs = {"n_neighbors": 1, name: -1}
    with pytest.raises(OverflowError):
        f(X, **kwargs)


def test_quantize_spellings(rng):
    x = clustered(rng, 400, 16, 8)
    # One worker: the build is fixed, so equal switches give equal answers.
    off = f(x, 5, n_jobs=1)
    on = f(x, 5, quantize="sq8", n_jobs=1)
    for q in ("", "NONE", "None", "fp32", "FP32"):
        r = f(x, 5, quantize=q, n_jobs=1)
        np.testing.assert_array_equal(r[0], off[0])
    for q in ("SQ8", "Sq8"):
        r = f(x, 5, quantize=q, n_jobs=1)
        np.testing.assert_array_equal(r[0], on[0])


def test_result_layout_and_extremes():
    x = np.array([[1, 1], [1, 1], [1, 1], [9, 9]], dtype=np.float32)
    ids, dists, stride = f(x, 1)
    assert type(stride) is int and stride == 2
    for a, dt in ((ids, np.uint32), (dists, np.float32)):
        assert a.dtype == dt and a.ndim == 1 and a.size == 8
        assert a.flags.writeable and not a.flags.owndata and a.base is not None
    # Exact duplicates with smaller ids come first; row 2 is crowded out.
    assert ids.reshape(4, 2).tolist() == [[0, 1], [0, 1], [0, 1], [3, 0]]
    np.testing.assert_allclose(dists.reshape(4, 2)[3], [0, np.sqrt(128)], rtol=1e-6)
    for k in (3, 2**64 - 1):
        assert f(x, k)[2] == 4
    ids, dists, stride = f(x, 0)
    assert stride == 1 and ids.tolist() == [0, 0, 0, 3]
    ids, dists, stride = f(np.ones((1, 0), np.float32), 5)
    assert (ids.tolist(), dists.tolist(), stride) == ([0], [0.0], 1)
    ids, dists, stride = f(np.ones((5, 0), np.float32), 2)
    assert stride == 3 and dists.tolist() == [0.0] * 15
    # m = 0: no links; every search ends at node 0.
    ids, _, stride = f(np.arange(5, dtype=np.float32)[:, None] + 1, 2, m=0, ef_search=0)
    assert ids.reshape(5, 3).tolist() == [[0, 0, 0], [1, 0, 1], [2, 0, 2], [3, 0, 3], [4, 0, 4]]


def test_layouts_are_read_in_logical_order(rng):
    x = clustered(rng, 300, 12, 6)
    want = f(x, 4, n_jobs=1)
    for view in (np.asfortranarray(x), x[::-1][::-1], np.ascontiguousarray(x.T).T):
        got = f(view, 4, n_jobs=1)
        np.testing.assert_array_equal(got[0], want[0])


@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
@pytest.mark.parametrize("quantize,floor", [("none", 0.95), ("sq8", 0.9)])
def test_recall_against_exact(rng, metric, quantize, floor):
    x = clustered(rng, 1500, 24, 20)
    ids, dists, stride = f(x, 10, metric=metric, quantize=quantize, seed=3)
    xx = x.astype(np.float64)
    if metric == "cosine":
        xx /= np.linalg.norm(xx, axis=1, keepdims=True)
    assert stride == 11
    assert recall(ids.reshape(-1, stride), exact_knn(xx, xx, stride)) >= floor
    # Reported distances are exact for whatever rows were found.
    got = ids.reshape(-1, stride)
    d2 = ((xx[:, None, :] - xx[got]) ** 2).sum(-1)
    rep = np.sqrt(d2) if metric == "euclidean" else d2 / 2
    np.testing.assert_allclose(dists.reshape(-1, stride), rep, rtol=1e-4, atol=1e-5)


def test_fault_is_base_exception_and_module_stays_usable():
    x = np.random.default_rng(0).standard_normal((200, 4)).astype(np.float32)
    x[17, 2] = np.nan
    with pytest.raises(BaseException) as info:
        try:
            f(x, 5)
        except Exception:  # a fault must not be an Exception
            pytest.fail("fault caught as Exception")
    assert type(info.value).__name__ == "FaultException"
    assert f(X, 1)[2] == 2
