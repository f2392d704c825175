"""Estimators: scores and fit times against scikit-learn's peers, and the regressor's loss.

Every fit uses the fixed split (test_size 0.2, random_state 42) and the scenario settings
(N 8, 500 epochs, lr 0.01, device "cpu"), with random_state 0 to seeds-1. Scores read
higher-is-better: R^2 for the regressor, accuracy for the classifier.

scores     For each batch_size (None, 128, -1) and seed, VORNRegressor on iris (with "L1", as in
           the scenarios) and diabetes (its default loss), VORNClassifier on breast cancer and
           wine. Each row prints the min / median score on the test part, the same with 10 % of
           the test features set to NaN (missing), and the min / median fit time. Peers are
           scored on the same split, with a StandardScaler in front and mean imputation for the
           NaN case; peers with a random_state run for the same seeds, interleaved with ours.
           The scenarios' threshold is 0.95 on iris and breast cancer.
losses     VORNRegressor with each loss ("L1", "L2", "MSE") on iris and diabetes, batch_size None
           and -1 (128 trains like None on both), random_state 0 to loss-seeds-1, on the
           scenarios' split and four more (train_test_split's random_state 0-3): one row per
           split and batch size, with min / median R^2 of each loss and the median of each
           seed's R^2 difference to the default loss (positive: better than the default). The
           last lines sum up each data set over every run, also with 10 % of the test
           features missing; one split of 89 (diabetes) or 30 (iris) test rows alone decides
           little.
scenarios  The eight scenario runs timed together, in one process.

Usage: bench_estimators.py [seeds, default 10] [--loss-seeds N, default 5]
                           [--parts scores,losses,scenarios]
                           [--data iris,diabetes,breast_cancer,wine]
"""
import argparse
import inspect
import statistics
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris, load_wine
from sklearn.exceptions import ConvergenceWarning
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

BATCH_SIZES = (None, 128, -1)
LOSS_BATCH_SIZES = (None, -1)
LOSS_SPLITS = (42, 0, 1, 2, 3)      # the scenarios' split first, then four more
REGRESSOR_LOSSES = ("L1", "L2", "MSE")
DEFAULT_LOSS = inspect.signature(VORNRegressor).parameters["loss"].default

REGRESSION_PEERS = {
    "Ridge": lambda seed: Ridge(),
    "SVR": lambda seed: SVR(),
    "MLPRegressor": lambda seed: MLPRegressor(max_iter=2000, random_state=seed),
}
CLASSIFICATION_PEERS = {
    "LogisticRegression": lambda seed: LogisticRegression(),
    "SVC": lambda seed: SVC(),
    "MLPClassifier": lambda seed: MLPClassifier(max_iter=2000, random_state=seed),
}

# name: (loader, estimator class, loss (None: the estimator's default), score, peers)
DATA = {
    "iris": (load_iris, VORNRegressor, "L1", r2_score, REGRESSION_PEERS),
    "diabetes": (load_diabetes, VORNRegressor, None, r2_score, REGRESSION_PEERS),
    "breast_cancer": (load_breast_cancer, VORNClassifier, "cross_entropy", accuracy_score,
                      CLASSIFICATION_PEERS),
    "wine": (load_wine, VORNClassifier, "cross_entropy", accuracy_score, CLASSIFICATION_PEERS),
}
REGRESSION_DATA = [name for name, entry in DATA.items() if entry[1] is VORNRegressor]


def split(loader, seed=42):
    data = loader()
    return train_test_split(data.data, data.target, test_size=0.2, random_state=seed)


def make_model(estimator_class, loss, seed, batch_size):
    settings = dict(hilbert_space_dim=8, epochs=500, random_state=seed, lr=0.01,
                    device="cpu", batch_size=batch_size)
    if loss is not None:
        settings["loss"] = loss
    return estimator_class(**settings)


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


def scores(data_names, seeds):
    print(f"== scores (seeds {seeds.start}-{seeds.stop - 1}; columns: min / median)\n")
    header = f"{'data':<15}{'model':<38}{'score':>17}{'score, 10% NaN':>19}{'fit s':>15}"
    print(header)
    print("-" * len(header))
    for name in data_names:
        loader, estimator_class, loss, score_fn, peers = DATA[name]
        X_train, X_test, y_train, y_test = split(loader)
        X_missing = with_missing(X_test)
        rows = {}

        def record(model_name, model, start):
            elapsed = time.perf_counter() - start
            row = rows.setdefault(model_name, ([], [], []))
            row[0].append(score_fn(y_test, model.predict(X_test)))
            row[1].append(score_fn(y_test, model.predict(X_missing)))
            row[2].append(elapsed)

        label = f"{estimator_class.__name__} {loss or DEFAULT_LOSS}"
        for seed in seeds:
            for batch_size in BATCH_SIZES:
                model = make_model(estimator_class, loss, seed, batch_size)
                start = time.perf_counter()
                model.fit(X_train, y_train)
                record(f"{label} bs={batch_size}", model, start)
            for peer_name, make in peers.items():
                peer = make_pipeline(SimpleImputer(), StandardScaler(), make(seed))
                start = time.perf_counter()
                peer.fit(X_train, y_train)
                record(peer_name, peer, start)
        for model_name, (score, missing, times) in rows.items():
            print(f"{name:<15}{model_name:<38}{summary(score, '{:.4f}'):>17}"
                  f"{summary(missing, '{:.4f}'):>19}{summary(times, '{:.2f}'):>15}", flush=True)
        print()


def losses(data_names, seeds):
    print(f"== regressor losses (splits {', '.join(map(str, LOSS_SPLITS))}; seeds "
          f"{seeds.start}-{seeds.stop - 1}; columns: min / median R^2; default "
          f"{DEFAULT_LOSS!r})\n")
    others = [loss for loss in REGRESSOR_LOSSES if loss != DEFAULT_LOSS]
    header = (f"{'data':<10}{'split':>6}{'bs':>6}"
              + "".join(f"{loss:>19}" for loss in REGRESSOR_LOSSES)
              + "".join(f"{loss + ' - ' + DEFAULT_LOSS + ', median':>22}" for loss in others))
    print(header)
    print("-" * len(header))
    runs = {}  # (data, loss) -> [(R^2, R^2 with 10 % NaN)], one per split, batch size, seed
    for name in data_names:
        for split_seed in LOSS_SPLITS:
            X_train, X_test, y_train, y_test = split(DATA[name][0], split_seed)
            X_missing = with_missing(X_test)
            for batch_size in LOSS_BATCH_SIZES:
                r2 = {loss: [] for loss in REGRESSOR_LOSSES}
                for seed in seeds:
                    for loss in REGRESSOR_LOSSES:
                        model = make_model(VORNRegressor, loss, seed, batch_size)
                        model.fit(X_train, y_train)
                        r2[loss].append(r2_score(y_test, model.predict(X_test)))
                        runs.setdefault((name, loss), []).append(
                            (r2[loss][-1], r2_score(y_test, model.predict(X_missing))))
                gains = [statistics.median(a - b for a, b in zip(r2[loss], r2[DEFAULT_LOSS]))
                         for loss in others]
                print(f"{name:<10}{split_seed:>6}{str(batch_size):>6}"
                      + "".join(f"{summary(r2[loss], '{:.4f}'):>19}"
                                for loss in REGRESSOR_LOSSES)
                      + "".join(f"{gain:>+22.4f}" for gain in gains), flush=True)
    print()
    for name in data_names:
        default = runs[name, DEFAULT_LOSS]
        print(f"{name}, every split, batch size and seed ({len(default)} runs):")
        for loss in REGRESSOR_LOSSES:
            scores_ = runs[name, loss]
            line = (f"  {loss:<4} median R^2 {statistics.median(r for r, _ in scores_):.4f}, "
                    f"with 10% NaN {statistics.median(m for _, m in scores_):.4f}")
            if loss != DEFAULT_LOSS:
                better = sum(r > d for (r, _), (d, _) in zip(scores_, default))
                gain = statistics.median(r - d for (r, _), (d, _) in zip(scores_, default))
                line += (f"; minus {DEFAULT_LOSS}, median {gain:+.4f}; better in {better} of "
                         f"{len(default)} runs")
            print(line)
    print()


def scenarios():
    start = time.perf_counter()
    for batch_size in BATCH_SIZES:
        acceptance.test_regressor(batch_size)
    for batch_size in BATCH_SIZES:
        acceptance.test_classifier(batch_size)
    with tempfile.TemporaryDirectory() as directory:
        acceptance.test_serialization_deserialization_model(Path(directory) / "r", None)
        acceptance.test_serialization_deserialization_classification_model(
            Path(directory) / "c", None)
    print(f"== eight scenario runs, one process: {time.perf_counter() - start:.1f} s "
          f"(target: under 60 s)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("seeds", nargs="?", type=int, default=10)
    parser.add_argument("--loss-seeds", type=int, default=5)
    parser.add_argument("--parts", default="scores,losses,scenarios")
    parser.add_argument("--data", default=",".join(DATA))
    args = parser.parse_args()
    # MLPRegressor stops at its max_iter on diabetes without converging; its score stands.
    warnings.filterwarnings("ignore", category=ConvergenceWarning)
    seeds = range(args.seeds)
    parts = args.parts.split(",")
    data_names = args.data.split(",")
    for name in data_names:
        if name not in DATA:
            parser.error(f"unknown data set {name!r}; one of {', '.join(DATA)}")
    print(__doc__.split("\n\n")[0] + "\n")
    if "scores" in parts:
        scores(data_names, seeds)
    if "losses" in parts:
        losses([name for name in data_names if name in REGRESSION_DATA],
               range(args.loss_seeds))
    if "scenarios" in parts:
        scenarios()


if __name__ == "__main__":
    main()
