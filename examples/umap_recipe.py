"""The README's UMAP recipe on scikit-learn's handwritten digits: UMAP on the
graph from _orvex, next to UMAP with its own neighbour search, compared by how
well a 5-NN classifier separates the digits in each embedding.

Needs umap-learn (`pip install umap-learn`); without it the script says so
and exits. Run with `.venv/bin/python examples/umap_recipe.py`.
"""
import sys

import numpy as np

import _orvex

try:
    import umap
except ImportError:
    print("umap-learn is not installed: pip install umap-learn")
    sys.exit(0)
from sklearn.datasets import load_digits
from sklearn.model_selection import cross_val_score
from sklearn.neighbors import KNeighborsClassifier


def accuracy(embedding, labels):
    return cross_val_score(KNeighborsClassifier(5), embedding, labels, cv=5).mean()


def main():
    x, labels = load_digits(return_X_y=True)
    x = x.astype(np.float32)
    n, k = len(x), 15

    # The recipe: UMAP's n_neighbors counts the row itself, so ask for one fewer.
    ids, dists, stride = _orvex.build_and_self_knn(x, k - 1)
    knn = (ids.reshape(n, stride).astype(np.int64), dists.reshape(n, stride))
    ours = umap.UMAP(n_neighbors=k, precomputed_knn=knn, random_state=0).fit_transform(x)
    theirs = umap.UMAP(n_neighbors=k, random_state=0).fit_transform(x)

    print(f"UMAP of {n} digits ({x.shape[1]} features), n_neighbors = {k}")
    print(f"  5-NN accuracy in the embedding, graph from _orvex: {accuracy(ours, labels):.3f}")
    print(f"  5-NN accuracy in the embedding, UMAP's own search: {accuracy(theirs, labels):.3f}")


if __name__ == "__main__":
    main()
