# End-to-end scenarios of the estimators, collected and run by pytest: two fit scenarios that
# must score above 0.95 on held-out data for each batch_size, and two that save an estimator
# through the pickle hooks, load it back and compare the scores. Saved state goes under
# .tests/artifacts, relative to the working directory, and is removed after each scenario.
import shutil
from collections.abc import Generator
from pathlib import Path

import pytest

from tarvel.integrations.sklearn.hooks import load_states_pickle, save_states_pickle
from tarvel.integrations.sklearn.vornsklearn import VORNClassifier, VORNRegressor
from sklearn.datasets import load_breast_cancer, load_iris
from sklearn.metrics import accuracy_score, r2_score
from sklearn.model_selection import train_test_split


@pytest.mark.parametrize("batch_size", [None, 128, -1])
def test_regressor(batch_size: int | None) -> None:
    dataset = load_iris()
    X = dataset.data
    Y = dataset.target
    X_train, X_test, Y_train, Y_test = train_test_split(X, Y, test_size=0.2, random_state=42)
    model = VORNRegressor(
        hilbert_space_dim=8,
        epochs=500,
        random_state=1,
        lr=0.01,
        loss="L1",
        device="cpu",
        batch_size=batch_size,
    )
    model.fit(X_train, Y_train)
    assert model._is_fitted
    y_pred = model.predict(X_test)
    r2 = r2_score(y_pred=y_pred, y_true=Y_test)
    assert r2 > 0.95


@pytest.mark.parametrize("batch_size", [None, 128, -1])
def test_classifier(batch_size: int | None) -> None:
    dataset = load_breast_cancer()
    X = dataset.data
    Y = dataset.target
    X_train, X_test, Y_train, Y_test = train_test_split(X, Y, test_size=0.2, random_state=42)
    model = VORNClassifier(
        hilbert_space_dim=8,
        epochs=500,
        random_state=1,
        lr=0.01,
        loss="cross_entropy",
        device="cpu",
        batch_size=batch_size,
    )
    model.fit(X_train, Y_train)
    assert model._is_fitted
    y_pred = model.predict(X_test)
    accuracy = accuracy_score(y_pred=y_pred, y_true=Y_test)
    assert accuracy > 0.95


@pytest.fixture
def save_model_path() -> Path:
    return Path(".tests/artifacts")


@pytest.fixture
def clean_up_artifacts(save_model_path: Path) -> Generator[None, None, None]:
    try:
        yield None
    finally:
        if save_model_path.exists():
            shutil.rmtree(save_model_path)


def test_serialization_deserialization_model(save_model_path: Path,
                                             clean_up_artifacts: None) -> None:
    dataset = load_iris()
    X = dataset.data
    Y = dataset.target
    X_train, X_test, Y_train, Y_test = train_test_split(X, Y, test_size=0.2, random_state=42)
    model = VORNRegressor(
        hilbert_space_dim=8,
        epochs=10,
        random_state=1,
        lr=0.01,
        loss="L1",
        device="cpu",
        batch_size=128,
    )
    model.save_model_fn = save_states_pickle(path=save_model_path)
    model.fit(X_train, Y_train)
    assert model._is_fitted
    model1_r2 = r2_score(y_pred=model.predict(X_test), y_true=Y_test)
    model.save()
    model_from_state = VORNRegressor.load(load_states_fn=load_states_pickle(path=save_model_path))
    assert model_from_state._is_fitted
    model2_r2 = r2_score(y_pred=model_from_state.predict(X_test), y_true=Y_test)
    r2_diff = model1_r2 - model2_r2
    assert r2_diff < 0.01


def test_serialization_deserialization_classification_model(save_model_path: Path,
                                                            clean_up_artifacts: None) -> None:
    dataset = load_breast_cancer()
    X = dataset.data
    Y = dataset.target
    X_train, X_test, Y_train, Y_test = train_test_split(X, Y, test_size=0.2, random_state=42)
    model = VORNClassifier(
        hilbert_space_dim=8,
        epochs=10,
        random_state=1,
        lr=0.01,
        loss="cross_entropy",
        device="cpu",
        batch_size=128,
    )
    model.save_model_fn = save_states_pickle(path=save_model_path)
    model.fit(X_train, Y_train)
    assert model._is_fitted
    model1_accuracy = accuracy_score(y_pred=model.predict(X_test), y_true=Y_test)
    model.save()
    model_from_state = VORNClassifier.load(
        load_states_fn=load_states_pickle(path=save_model_path))
    assert model_from_state._is_fitted
    model2_accuracy = accuracy_score(y_pred=model_from_state.predict(X_test), y_true=Y_test)
    accuracy_diff = model1_accuracy - model2_accuracy
    assert accuracy_diff < 0.01
