"""The README's hand-over of the graph to scikit-learn: the CSR recipe gives
the graph of KNeighborsTransformer(mode="distance")."""
import numpy as np
import pytest
from scipy.sparse import csr_matrix
from sklearn.neighbors import KNeighborsTransformer

import _orvex
from conftest import clustered


def knn_graph(x, k, **kwargs):
    ids, dists, stride = _orvex.build_and_self_knn(x, k, **kwargs)
    indptr = np.arange(0, len(x) * stride + 1, stride)
    return csr_matrix((dists.astype(np.float64), ids.astype(np.int64), indptr),
                      shape=(len(x), len(x)))


@pytest.mark.parametrize("kwargs", [{}, {"c_max": 64}], ids=["exact", "graph"])
def test_csr_recipe_matches_kneighbors_transformer(rng, kwargs):
    x = clustered(rng, 600, 8, centres=6)
    k = 12
    got = knn_graph(x, k, **kwargs)
    want = KNeighborsTransformer(n_neighbors=k, mode="distance").fit_transform(x)
    assert got.shape == want.shape and got.dtype == want.dtype
    np.testing.assert_array_equal(got.indptr, want.indptr)
    # Both list each row's neighbours nearest first, the row itself first at 0.
    np.testing.assert_array_equal(got.indices, want.indices)
    np.testing.assert_allclose(got.data, want.data, rtol=1e-5, atol=1e-5)
