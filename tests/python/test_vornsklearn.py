import inspect

import numpy as np
import pytest
import torch
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.utils.estimator_checks import parametrize_with_checks

from tarvel.integrations.sklearn.hooks import load_states_pickle, save_states_pickle
from tarvel.integrations.sklearn.vornsklearn import VORNClassifier, VORNRegressor

SMALL = dict(hilbert_space_dim=4, epochs=15, lr=0.05, output_operator_count=3)


# From scikit-learn 1.6 the checks that an estimator is known to fail are passed here rather
# than read from its tags.
_EXPECTED_FAILURES = (
    {"expected_failed_checks": lambda estimator: estimator._EXPECTED_FAILED_CHECKS}
    if "expected_failed_checks" in inspect.signature(parametrize_with_checks).parameters
    else {})


@parametrize_with_checks([VORNRegressor(**SMALL), VORNClassifier(**SMALL)], **_EXPECTED_FAILURES)
def test_sklearn_compatible_estimator(estimator, check):
    check(estimator)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    y = X @ np.array([1.0, -2.0, 0.5]) + 0.1 * rng.normal(size=60)
    labels = np.where(X[:, 0] + X[:, 1] > 0, "yes", "no")
    return X, y, labels


@pytest.fixture(params=["regressor", "classifier"])
def case(request, data):
    X, y, labels = data
    if request.param == "regressor":
        return VORNRegressor(random_state=3, **SMALL), X, y
    return VORNClassifier(random_state=3, **SMALL), X, labels


def test_parameters_and_clone(case):
    estimator, X, y = case
    params = estimator.get_params()
    for name in ("hilbert_space_dim", "epochs", "random_state", "lr", "loss", "device",
                 "batch_size"):
        assert name in params
    twin = clone(estimator)
    assert twin.get_params() == params and not twin._is_fitted
    assert estimator.fit(X, y) is estimator and estimator._is_fitted
    assert not clone(estimator)._is_fitted


def test_random_state_reproduces_and_spares_the_global_generator(case):
    estimator, X, y = case
    torch.manual_seed(123)
    state = torch.get_rng_state()
    first = clone(estimator).fit(X, y).predict(X)
    assert torch.equal(torch.get_rng_state(), state)
    np.testing.assert_array_equal(clone(estimator).fit(X, y).predict(X), first)
    other = clone(estimator).set_params(random_state=4).fit(X, y).predict(X)
    if first.dtype.kind == "f":
        assert not np.array_equal(other, first)


def test_batch_size_meanings(data):
    # 60 rows: None (at most 128 rows) and -1 (all rows) both train on the full batch.
    X, y, _ = data
    fit = lambda bs: VORNRegressor(random_state=0, batch_size=bs, **SMALL).fit(X, y).predict(X)
    full = fit(-1)
    np.testing.assert_array_equal(fit(None), full)
    np.testing.assert_array_equal(fit(60), full)
    assert not np.array_equal(fit(16), full)


def test_missing_features(case):
    estimator, X, y = case
    X = X.copy()
    X[::4, 1] = np.nan
    estimator.fit(X, y)
    X_test = X[:10].copy()
    X_test[:, 0] = np.nan
    assert len(estimator.predict(X_test)) == 10
    if hasattr(estimator, "predict_proba"):
        assert np.all(np.isfinite(estimator.predict_proba(X_test)))
    else:
        assert np.all(np.isfinite(estimator.predict(X_test)))
    X_test[3] = np.nan
    with pytest.raises(ValueError, match=r"^Input tensor contains all NaN rows: every feature is missing in row\(s\) \[3\];"):
        estimator.predict(X_test)
    with pytest.raises(ValueError, match="^Input tensor contains all NaN rows"):
        clone(estimator).fit(np.vstack([X, np.full((1, 3), np.nan)]), np.r_[y, y[:1]])


def test_errors(case, tmp_path):
    estimator, X, y = case
    with pytest.raises(NotFittedError):
        clone(estimator).predict(X)
    with pytest.raises(ValueError, match="loss must be one of"):
        clone(estimator).set_params(loss="hinge").fit(X, y)
    for bad in (0, -2, 1.5):
        with pytest.raises(ValueError, match="batch_size must be"):
            clone(estimator).set_params(batch_size=bad).fit(X, y)
    estimator.fit(X, y)
    with pytest.raises(ValueError, match="3 features"):
        estimator.predict(X[:, :2])
    with pytest.raises(ValueError, match="needs a save hook"):
        estimator.save()
    estimator.save_model_fn = save_states_pickle(tmp_path)
    estimator.save()
    other = VORNClassifier if isinstance(estimator, VORNRegressor) else VORNRegressor
    with pytest.raises(ValueError, match="saved state belongs to"):
        other.load(load_states_fn=load_states_pickle(tmp_path))


@pytest.mark.parametrize("name, value", [
    ("eps", -1.0), ("eps", float("nan")), ("eps", float("inf")),
    ("dropout_rate", 1.0), ("dropout_rate", -0.1), ("dropout_rate", float("nan")),
    ("hilbert_space_dim", 0), ("hilbert_space_dim", 4.0),
    ("epochs", 0), ("epochs", True),
    ("lr", 0.0), ("lr", -0.01), ("lr", float("inf")),
    ("output_operator_count", 0), ("num_threads", 0),
    ("random_state", 1.5), ("random_state", np.random.RandomState(0)), ("random_state", 2**64),
    ("device", "cuda:99"), ("device", "meta"), ("device", "no-such-device"),
])
def test_settings_are_checked_first_and_by_name(case, name, value):
    # The data has a row with every feature missing, an error of its own: the setting's
    # error comes first, before any work on the data.
    estimator, X, y = case
    X = np.vstack([X, np.full((1, 3), np.nan)])
    y = np.r_[y, y[:1]]
    with pytest.raises(ValueError, match=rf"^{name} must be "):
        estimator.set_params(**{name: value}).fit(X, y)
    assert not estimator._is_fitted


def test_settings_at_their_bounds_are_accepted(case):
    estimator, X, y = case
    estimator.set_params(hilbert_space_dim=1, epochs=1, eps=0.0, dropout_rate=0.0).fit(X, y)
    assert len(estimator.predict(X)) == len(X)


def test_regressor_losses_by_name(data):
    X, y, _ = data
    for loss in ("L1", "L2", "MSE"):
        VORNRegressor(loss=loss, random_state=0, **SMALL).fit(X, y)
    with pytest.raises(ValueError, match="'L1', 'L2', 'MSE'"):
        VORNRegressor(loss="cross_entropy").fit(X, y)
    with pytest.raises(ValueError, match="'cross_entropy'"):
        VORNClassifier(loss="L1").fit(X, y > 0)


def test_reload_predicts_exactly(case, tmp_path):
    estimator, X, y = case
    estimator.save_model_fn = save_states_pickle(tmp_path)
    estimator.fit(X, y).save()
    loaded = type(estimator).load(load_states_fn=load_states_pickle(tmp_path))
    assert loaded._is_fitted and loaded.save_model_fn is None
    assert loaded.get_params() == dict(estimator.get_params(), save_model_fn=None)
    X_test = X.copy()
    X_test[::3, 2] = np.nan
    np.testing.assert_array_equal(loaded.predict(X_test), estimator.predict(X_test))
    if hasattr(estimator, "predict_proba"):
        np.testing.assert_array_equal(loaded.classes_, estimator.classes_)
        np.testing.assert_array_equal(loaded.predict_proba(X_test),
                                      estimator.predict_proba(X_test))


def test_classifier_labels_and_probabilities(data):
    X, _, labels = data
    clf = VORNClassifier(random_state=0, **SMALL).fit(X, labels)
    np.testing.assert_array_equal(clf.classes_, ["no", "yes"])
    proba = clf.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-6)
    assert set(clf.predict(X)) <= {"no", "yes"}
    np.testing.assert_array_equal(clf.predict(X), clf.classes_[proba.argmax(axis=1)])
    assert clf.score(X, labels) > 0.8
    with pytest.raises(ValueError, match="label_smoothing must be"):
        clone(clf).set_params(label_smoothing=1.0).fit(X, labels)


def test_probabilities_sum_to_one_in_double_precision(data):
    X, _, _ = data
    labels = np.digitize(X[:, 0], [-0.5, 0.5])                        # three classes
    proba = VORNClassifier(random_state=0, **SMALL).fit(X, labels).predict_proba(X)
    assert proba.dtype == np.float64 and proba.shape == (60, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=4e-16)
    rng = np.random.default_rng(0)
    for row in proba:                       # numpy's own test of a probability vector
        rng.choice(len(row), p=row)


def test_single_class_is_an_error_and_keeps_the_fitted_state(data):
    X, _, labels = data
    clf = VORNClassifier(random_state=0, **SMALL)
    with pytest.raises(ValueError, match="only one class: 'yes'"):
        clf.fit(X, np.full(60, "yes"))
    assert not clf._is_fitted
    clf.fit(X, labels)
    before = clf.predict_proba(X)
    with pytest.raises(ValueError, match="at least 2 classes"):
        clf.fit(X, np.zeros(60, dtype=int))
    np.testing.assert_array_equal(clf.classes_, ["no", "yes"])
    np.testing.assert_array_equal(clf.predict_proba(X), before)


def test_two_dimensional_targets(data):
    X, y, _ = data
    Y = np.column_stack([y, -y])
    reg = VORNRegressor(random_state=0, **SMALL).fit(X, Y)
    assert reg.predict(X).shape == (60, 2)
    assert reg.fit(X, y).predict(X).shape == (60,)


def test_training_dropout_never_empties_a_row(data):
    # One present feature per row: the dropout often blanks it, and training must go on.
    X, y, _ = data
    X = np.where(np.arange(3) == (np.arange(60) % 3)[:, None], X, np.nan)
    reg = VORNRegressor(random_state=0, dropout_rate=0.9, **SMALL).fit(X, y)
    assert np.all(np.isfinite(reg.predict(X)))
