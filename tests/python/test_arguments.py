"""The binding layer's argument rules and error texts."""
import numpy as np
import pytest

import _orvex

f = _orvex.build_and_self_knn
X = np.eye(3, dtype=np.float32)


@pytest.mark.parametrize(
    "args,kwargs,exc,text",
    [
        ((X, 1) + (0,) * 13, {}, TypeError,
         "build_and_self_knn() takes from 2 to 14 positional arguments but 15 were given"),
        ((), {}, TypeError,
         "build_and_self_knn() missing 2 required positional arguments: 'x' and 'n_neighbors'"),
        ((X,), {}, TypeError,
         "build_and_self_knn() missing 1 required positional argument: 'n_neighbors'"),
        ((X, 3), {"k": 1}, TypeError,
         "build_and_self_knn() got an unexpected keyword argument 'k'"),
        ((X, 3), {"n_neighbors": 1}, TypeError,
         "build_and_self_knn() got multiple values for argument 'n_neighbors'"),
        (([[1.0]], 1), {}, TypeError, "argument 'x': 'list' object cannot be cast as 'ndarray'"),
        ((X.astype(np.float64), 1), {}, TypeError,
         "argument 'x': 'ndarray' object cannot be cast as 'ndarray'"),
        ((X[0], 1), {}, TypeError, "argument 'x': 'ndarray' object cannot be cast as 'ndarray'"),
        ((X[None], 1), {}, TypeError, "argument 'x': 'ndarray' object cannot be cast as 'ndarray'"),
        ((X.astype(">f4"), 1), {}, TypeError,
         "argument 'x': 'ndarray' object cannot be cast as 'ndarray'"),
        ((X, 1), {"metric": None}, TypeError,
         "argument 'metric': 'NoneType' object cannot be cast as 'str'"),
        ((X, 1), {"metric": b"l2"}, TypeError,
         "argument 'metric': 'bytes' object cannot be cast as 'str'"),
        ((X, 2.0), {}, TypeError,
         "argument 'n_neighbors': 'float' object cannot be interpreted as an integer"),
        ((X, 1), {"alpha": "x"}, TypeError, "argument 'alpha': must be real number, not str"),
        ((X, 1), {"metric": "L1"}, ValueError, "unsupported metric: L1"),
        ((X, 1), {"metric": "Cosine "}, ValueError, "unsupported metric: Cosine "),
        # Texts are kept whole, embedded NULs included.
        ((X, 1), {"metric": "cosine\0x"}, ValueError, "unsupported metric: cosine\0x"),
        ((X, 3), {"k\0x": 1}, TypeError,
         "build_and_self_knn() got an unexpected keyword argument 'k\0x'"),
        ((X[:0], 1), {}, ValueError, "empty input matrix"),
        ((X[:0], 1), {"metric": "bad"}, ValueError, "unsupported metric: bad"),
        ((X[:0], 1), {"seed": "0"}, TypeError,
         "argument 'seed': 'str' object cannot be interpreted as an integer"),
        ((X, 1), {"metric": 3, "n_jobs": 1.5}, TypeError,
         "argument 'metric': 'int' object cannot be cast as 'str'"),
    ],
)
def test_error_texts(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        f(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text


@pytest.mark.parametrize("name", ["n_neighbors", "m", "seed", "n_jobs", "c_max"])
@pytest.mark.parametrize("value", [-1, 2**64])
def test_out_of_range_integers_raise_overflow_unwrapped(name, value):
    kwargs = {"n_neighbors": 1, name: value}
    with pytest.raises(OverflowError) as info:
        f(X, **kwargs)
    assert not str(info.value).startswith("argument")


def test_surrogate_metric_raises_unicode_error():
    with pytest.raises(UnicodeEncodeError):
        f(X, 1, metric="\ud800")


def test_accepted_conversions():
    class Idx:
        def __index__(self):
            return 1

    class Flt:
        def __float__(self):
            return 1.5

    class Name(str):
        pass

    want = f(X, 1)
    for kwargs in ({"n_neighbors": True}, {"n_neighbors": Idx()}, {"n_neighbors": np.uint8(1)},
                   {"n_neighbors": 1, "alpha": 1}, {"n_neighbors": 1, "alpha": Flt()},
                   {"n_neighbors": 1, "metric": Name("EUCLIDIAN")},
                   {"n_neighbors": 1, "metric": "l2", "m": 2**64 - 1, "seed": 2**64 - 1}):
        got = f(X, **kwargs)
        np.testing.assert_array_equal(got[0], want[0])
    assert f(X, False)[2] == 1
    # every parameter by position
    got = f(X, 1, "angular", 12, 64, 64, 1.2, 64, 2, 256, 2048, 1, 0, 0)
    assert got[2] == 2
