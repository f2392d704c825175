"""Estimators: scores and fit times of the two fit scenarios against scikit-learn's peers.

For each batch_size (None, 128, -1) and random_state 0-9 the estimator is fitted on the fixed
split (test_size 0.2, random_state 42) of iris (VORNRegressor, R^2) and breast cancer
(VORNClassifier, accuracy), with the scenario settings (N 8, 500 epochs, lr 0.01). Each row
prints the min / median score on the test part, the same with 10 % of the test features set
to NaN (missing), and the min / median fit time. Peers are scored on the same split, with a
StandardScaler in front and mean imputation for the NaN case; peers with a random_state run
for the same seeds, interleaved with ours. Scores read higher-is-better; the threshold of
the scenarios is 0.95. Last, the eight scenario runs are timed together, in one process.

Usage: bench_estimators.py [number of seeds, default 10]
"""
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from sklearn.datasets import load_breast_cancer, load_iris
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.metrics import accuracy_score, r2_score
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPClassifier, MLPRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC, SVR

from tarvel.integrations.sklearn import acceptance
from tarvel.integrations.sklearn.vornsklearn import VORNClassifier, VORNRegressor

SEEDS = range(int(sys.argv[1]) if len(sys.argv) > 1 else 10)
BATCH_SIZES = (None, 128, -1)

SCENARIOS = {
    "iris (R^2)": (load_iris, VORNRegressor, "L1", r2_score, {
        "Ridge": lambda seed: Ridge(),
        "SVR": lambda seed: SVR(),
        "MLPRegressor": lambda seed: MLPRegressor(max_iter=2000, random_state=seed),
    }),
    "breast cancer (accuracy)": (load_breast_cancer, VORNClassifier, "cross_entropy",
                                 accuracy_score, {
        "LogisticRegression": lambda seed: LogisticRegression(),
        "SVC": lambda seed: SVC(),
        "MLPClassifier": lambda seed: MLPClassifier(max_iter=2000, random_state=seed),
    }),
}


def with_missing(X, fraction=0.1, seed=0):
    """A copy of X with `fraction` of its entries NaN, never a whole row."""
    rng = np.random.default_rng(seed)
    X = X.astype(float).copy()
    mask = rng.random(X.shape) < fraction
    full = mask.all(axis=1)
    mask[full, rng.integers(0, X.shape[1], full.sum())] = False
    X[mask] = np.nan
    return X


def summary(values, fmt):
    return f"{fmt.format(min(values))} / {fmt.format(statistics.median(values))}"


def main():
    print(__doc__.split("\n\n")[0])
    print(f"seeds {SEEDS.start}-{SEEDS.stop - 1}; columns: min / median\n")
    header = f"{'data':<26}{'model':<28}{'score':>17}{'score, 10% NaN':>19}{'fit s':>15}"
    print(header)
    print("-" * len(header))
    for name, (loader, estimator_class, loss, score_fn, peers) in SCENARIOS.items():
        data = loader()
        X_train, X_test, y_train, y_test = train_test_split(
            data.data, data.target, test_size=0.2, random_state=42)
        X_missing = with_missing(X_test)
        rows = {}
        for seed in SEEDS:
            for batch_size in BATCH_SIZES:
                model = estimator_class(hilbert_space_dim=8, epochs=500, random_state=seed,
                                        lr=0.01, loss=loss, device="cpu",
                                        batch_size=batch_size)
                start = time.perf_counter()
                model.fit(X_train, y_train)
                elapsed = time.perf_counter() - start
                row = rows.setdefault(f"{estimator_class.__name__} bs={batch_size}",
                                      ([], [], []))
                row[0].append(score_fn(y_test, model.predict(X_test)))
                row[1].append(score_fn(y_test, model.predict(X_missing)))
                row[2].append(elapsed)
            for peer_name, make in peers.items():
                peer = make_pipeline(SimpleImputer(), StandardScaler(), make(seed))
                start = time.perf_counter()
                peer.fit(X_train, y_train)
                elapsed = time.perf_counter() - start
                row = rows.setdefault(peer_name, ([], [], []))
                row[0].append(score_fn(y_test, peer.predict(X_test)))
                row[1].append(score_fn(y_test, peer.predict(X_missing)))
                row[2].append(elapsed)
        for model_name, (scores, missing, times) in rows.items():
            print(f"{name:<26}{model_name:<28}{summary(scores, '{:.4f}'):>17}"
                  f"{summary(missing, '{:.4f}'):>19}{summary(times, '{:.2f}'):>15}")
        print()

    start = time.perf_counter()
    for batch_size in BATCH_SIZES:
        acceptance.test_regressor(batch_size)
    for batch_size in BATCH_SIZES:
        acceptance.test_classifier(batch_size)
    with tempfile.TemporaryDirectory() as directory:
        acceptance.test_serialization_deserialization_model(Path(directory) / "r", None)
        acceptance.test_serialization_deserialization_classification_model(
            Path(directory) / "c", None)
    print(f"eight scenario runs, one process: {time.perf_counter() - start:.1f} s "
          f"(target: under 60 s)")


if __name__ == "__main__":
    main()
