"""scikit-learn estimators built from tarvel's Hamiltonian layers.

Each data point becomes a Hermitian matrix, its Hamiltonian, assembled from learned input
operators and the point's (standardized) features; the ground state of that matrix is read out
through learned output operators, and a linear layer turns the expectation values into the
prediction (regression) or the class logits (classification).

The pipeline of one forward pass, every step a call into tarvel:

    StandardScaler                      features standardized, NaN kept as a missing value
    DropoutLayer (training only)        random features blanked to NaN (missing)
    construct_hermitian_matrix          input operators A_k from learned diagonals/triangles
    build_masked_hamiltonian            H(x) = 1/2 sum_k (A_k - x_k I)^2 over present features
    eigenDecomp(H, eps=...)             eigenpairs with the regularized gradient
    <psi_0| B_j |psi_0>                 ground-state expectations of learned output operators
    torch.nn.Linear                     the weighted layer

Loading a saved state runs pickle: only load files that you trust.
"""
from __future__ import annotations

import contextlib
import inspect
import math
import numbers
from typing import Callable, Protocol

import numpy as np
import sklearn
import torch
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import StandardScaler
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_array

from tarvel.functions.general import build_masked_hamiltonian, construct_hermitian_matrix
from tarvel.initialization.normal import initialize_input_output_operators_normal
from tarvel.layers.dropout import DropoutLayer
from tarvel.linalg.spectrum import eigenDecomp


class SaveModelFn(Protocol):
    """A save hook: takes the estimator state triple by keyword and stores it."""

    def __call__(self, *, scaler: StandardScaler, weighted_layer_state_dict: dict,
                 model_parameters: dict) -> None: ...


#: A load hook: returns the estimator state triple (scaler, weighted layer state, parameters).
LoadStatesFn = Callable[[], tuple[StandardScaler, dict, dict]]

_OPERATOR_KEYS = ("input_diags", "input_triu", "output_diags", "output_triu")

# Input validation through scikit-learn's public function where the installed release has it
# (1.6 and later), through the estimator's own method on earlier releases, which have no
# public form of it. Either one checks X (and y), and sets or checks n_features_in_ and
# feature_names_in_.
try:
    from sklearn.utils.validation import validate_data as _sklearn_validate_data
except ImportError:
    if not hasattr(BaseEstimator, "_validate_data"):
        raise ImportError(
            f"scikit-learn {sklearn.__version__} has neither "
            "sklearn.utils.validation.validate_data nor BaseEstimator._validate_data; "
            "tarvel's estimators cannot validate their input with it.") from None

    def _sklearn_validate_data(estimator, X="no_validation", y="no_validation", **kwargs):
        return estimator._validate_data(X, y, **kwargs)

# The keyword that lets NaN through and still rejects infinities: ensure_all_finite since
# scikit-learn 1.6, force_all_finite before (removed later).
_ALLOW_NAN = {("ensure_all_finite" if "ensure_all_finite" in inspect.signature(check_array)
               .parameters else "force_all_finite"): "allow-nan"}


class _HamiltonianReadout(torch.nn.Module):
    """Features (T, F) -> outputs (T, n_outputs) through the ground state of H(x)."""

    def __init__(self, input_diags, input_triu, output_diags, output_triu, n_outputs, eps):
        super().__init__()
        n = input_diags.shape[1]
        self.eps = eps
        self.register_buffer("triu_indices",
                             torch.triu_indices(n, n, 1, device=input_diags.device))
        self.input_diags = torch.nn.Parameter(input_diags)
        self.input_triu = torch.nn.Parameter(input_triu)
        self.output_diags = torch.nn.Parameter(output_diags)
        self.output_triu = torch.nn.Parameter(output_triu)
        self.weighted_layer = torch.nn.Linear(output_diags.shape[0], n_outputs,
                                              device=input_diags.device,
                                              dtype=input_diags.dtype)

    def expectations(self, x):
        A = construct_hermitian_matrix(self.input_diags, self.input_triu, self.triu_indices)
        H = build_masked_hamiltonian(A, x)
        _, eigenvectors = eigenDecomp(H, eps=self.eps)
        ground = eigenvectors[..., 0]                                   # (T, N)
        B = construct_hermitian_matrix(self.output_diags, self.output_triu, self.triu_indices)
        # <psi|B_j|psi> is real for Hermitian B_j; the imaginary part is rounding only.
        return torch.einsum("ta,jab,tb->tj", ground.conj(), B, ground).real

    def forward(self, x):
        return self.weighted_layer(self.expectations(x))


@contextlib.contextmanager
def _torch_threads(count: int | None):
    """PyTorch's intra-op thread count set to `count` for the block (None: left as it is).

    The batches of small matrices here run fastest on one thread; with several, the many
    tiny parallel regions can cost far more than they save, above all on a busy machine.
    """
    previous = torch.get_num_threads()
    if count is None or count == previous:
        yield
        return
    torch.set_num_threads(count)
    try:
        yield
    finally:
        torch.set_num_threads(previous)


def _validate(estimator, X, y="no_validation", **kwargs):
    """X (and y) checked and converted: float64 or float32, NaN allowed, infinities not."""
    return _sklearn_validate_data(estimator, X, y, dtype=[np.float64, np.float32],
                                  **_ALLOW_NAN, **kwargs)


def _is_integer(value) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _is_real(value) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _check_no_empty_rows(X: np.ndarray) -> None:
    if X.shape[1] > 0 and np.isnan(X).all(axis=1).any():
        rows = np.flatnonzero(np.isnan(X).all(axis=1))
        # The masked builders' own rule and words, with the rows named.
        raise ValueError(
            f"Input tensor contains all NaN rows: every feature is missing in row(s) "
            f"{rows[:10].tolist()}{' ...' if rows.size > 10 else ''}; each row needs at least "
            f"one present feature.")


class _VORNBase(BaseEstimator):
    """Shared fitting, prediction and persistence of the two estimators."""

    _valid_losses: dict[str, Callable[[], torch.nn.Module]] = {}

    def __init__(self, *, hilbert_space_dim: int = 8, epochs: int = 500,
                 random_state: int | None = None, lr: float = 0.01, loss: str = "",
                 device: str = "cpu", batch_size: int | None = None,
                 output_operator_count: int = 6, dropout_rate: float = 0.25,
                 eps: float = 1e-8, num_threads: int | None = 1,
                 save_model_fn: SaveModelFn | None = None):
        self.hilbert_space_dim = hilbert_space_dim
        self.epochs = epochs
        self.random_state = random_state
        self.lr = lr
        self.loss = loss
        self.device = device
        self.batch_size = batch_size
        self.output_operator_count = output_operator_count
        self.dropout_rate = dropout_rate
        self.eps = eps
        self.num_threads = num_threads
        self.save_model_fn = save_model_fn

    # ---- state --------------------------------------------------------------------------
    @property
    def _is_fitted(self) -> bool:
        return hasattr(self, "network_")

    def __sklearn_is_fitted__(self) -> bool:
        return self._is_fitted

    def _check_fitted(self) -> None:
        if not self._is_fitted:
            raise NotFittedError(
                f"This {type(self).__name__} instance is not fitted yet. Call 'fit' with "
                "appropriate arguments before using this estimator.")

    _ROUNDING = ("predictions are computed in float32 on whole batches: rows can differ in "
                 "the last bits with the batch they are computed in")

    #: scikit-learn's estimator checks that these estimators fail, and why.
    _EXPECTED_FAILED_CHECKS = {"check_methods_sample_order_invariance": _ROUNDING,
                               "check_methods_subset_invariance": _ROUNDING}

    # Tags: _more_tags for scikit-learn before 1.6; __sklearn_tags__ from 1.6 on, defined only
    # where the base class has it, and there the expected failures go to the checks' own
    # expected_failed_checks instead.
    def _more_tags(self):
        return {"allow_nan": True, "_xfail_checks": dict(self._EXPECTED_FAILED_CHECKS)}

    if hasattr(BaseEstimator, "__sklearn_tags__"):
        def __sklearn_tags__(self):
            tags = super().__sklearn_tags__()
            tags.input_tags.allow_nan = True
            return tags

    # ---- checks -------------------------------------------------------------------------
    def _check_settings(self) -> None:
        """Every setting that fit uses, checked before any work; the error names the setting."""
        if not isinstance(self.loss, str) or self.loss not in self._valid_losses:
            valid = ", ".join(repr(name) for name in self._valid_losses)
            raise ValueError(f"loss must be one of {valid}; got {self.loss!r}.")
        for name in ("hilbert_space_dim", "epochs", "output_operator_count"):
            value = getattr(self, name)
            if not _is_integer(value) or value < 1:
                raise ValueError(f"{name} must be a positive integer; got {value!r}.")
        bs = self.batch_size
        if bs is not None and (not _is_integer(bs) or not (bs > 0 or bs == -1)):
            raise ValueError(f"batch_size must be a positive integer, -1 or None; got {bs!r}.")
        nt = self.num_threads
        if nt is not None and (not _is_integer(nt) or nt < 1):
            raise ValueError(f"num_threads must be a positive integer or None; got {nt!r}.")
        rs = self.random_state
        if rs is not None and (not _is_integer(rs) or not -2**63 <= rs < 2**64):
            # torch.manual_seed's range; a float was truncated and a generator object failed
            # in the middle of fit.
            raise ValueError(f"random_state must be None or an integer in [-2**63, 2**64); "
                             f"got {rs!r}.")
        if not (_is_real(self.lr) and math.isfinite(self.lr) and self.lr > 0):
            raise ValueError(f"lr must be a finite number > 0; got {self.lr!r}.")
        if not (_is_real(self.eps) and math.isfinite(self.eps) and self.eps >= 0):
            raise ValueError(f"eps must be a finite number >= 0; got {self.eps!r}.")
        if not (_is_real(self.dropout_rate) and 0 <= self.dropout_rate < 1):
            raise ValueError(f"dropout_rate must be a number in [0, 1); got "
                             f"{self.dropout_rate!r}.")
        try:
            # A tensor made on the device and read back: an unknown name, a device type this
            # build lacks (CUDA without CUDA) or one that cannot hold data all fail here.
            torch.zeros(1, device=torch.device(self.device)).cpu()
        except (RuntimeError, AssertionError, TypeError, ValueError,
                NotImplementedError) as error:
            raise ValueError(f"device must be a device that this PyTorch can use; got "
                             f"{self.device!r} ({error}).") from None

    def _criterion(self) -> torch.nn.Module:
        return self._valid_losses[self.loss]()

    def _resolve_batch_size(self, n_samples: int) -> int:
        """Rows per optimizer step: None -> min(128, n); -1 -> all rows; k -> min(k, n)."""
        if self.batch_size is None:
            return min(128, n_samples)
        if self.batch_size == -1:
            return n_samples
        return min(int(self.batch_size), n_samples)

    def _validate_X(self, X, reset: bool) -> np.ndarray:
        X = _validate(self, X, reset=reset)
        _check_no_empty_rows(X)
        return X

    def _to_tensor(self, scaler: StandardScaler, X: np.ndarray,
                   dtype: torch.dtype) -> torch.Tensor:
        X = np.ascontiguousarray(scaler.transform(X))
        return torch.as_tensor(X, dtype=dtype, device=self.device)

    # ---- training -----------------------------------------------------------------------
    def _fit(self, X, targets: torch.Tensor, n_outputs: int):
        """Trains on validated X (n, F) and targets already on the device."""
        n_samples, n_features = X.shape
        scaler = StandardScaler().fit(X)
        device = torch.device(self.device)
        devices = [device.index or 0] if device.type == "cuda" else []
        seeded = self.random_state is not None
        with _torch_threads(self.num_threads), \
                torch.random.fork_rng(devices=devices, enabled=seeded):
            if seeded:
                torch.manual_seed(int(self.random_state))
            diags, triu, out_diags, out_triu = initialize_input_output_operators_normal(
                n_features, self.output_operator_count, self.hilbert_space_dim,
                device=self.device)
            network = _HamiltonianReadout(diags, triu, out_diags, out_triu, n_outputs,
                                          self.eps)
            x_all = self._to_tensor(scaler, X, diags.dtype)
            # The dropout keeps one present feature in every row, also in rows that
            # have missing values already, so the masked builder always has one to use.
            model = DropoutLayer(network, self.dropout_rate, self.device)
            criterion = self._criterion()
            optimizer = torch.optim.Adam(model.parameters(), lr=self.lr)
            batch = self._resolve_batch_size(n_samples)
            # The step size falls from lr to zero along half a cosine over all the steps of
            # training: large steps early, ever finer ones as the weights settle.
            total_steps = max(1, self.epochs * -(-n_samples // batch))
            schedule = torch.optim.lr_scheduler.LambdaLR(
                optimizer, lambda step: 0.5 * (1.0 + math.cos(math.pi * step / total_steps)))
            parameters = list(network.parameters())
            # The weights that predict are the mean of the weights at the end of each epoch
            # of the second half of training: steadier than the last step's weights alone.
            averaging_from = self.epochs // 2
            averaged, averaged_count = None, 0
            model.train()
            for epoch in range(self.epochs):
                if batch >= n_samples:
                    order = [None]
                else:
                    order = torch.randperm(n_samples, device=device).split(batch)
                for rows in order:
                    xb = x_all if rows is None else x_all[rows]
                    yb = targets if rows is None else targets[rows]
                    optimizer.zero_grad(set_to_none=True)
                    loss = criterion(model(xb), yb)
                    loss.backward()
                    optimizer.step()
                    schedule.step()
                if epoch >= averaging_from:
                    averaged_count += 1
                    with torch.no_grad():
                        if averaged is None:
                            averaged = [p.detach().clone() for p in parameters]
                        else:
                            for mean, p in zip(averaged, parameters):
                                mean.add_(p - mean, alpha=1.0 / averaged_count)
            if averaged is not None:
                with torch.no_grad():
                    for p, mean in zip(parameters, averaged):
                        p.copy_(mean)
        network.eval()
        self.scaler_, self.network_ = scaler, network
        return self

    def _forward(self, X) -> torch.Tensor:
        self._check_fitted()
        X = self._validate_X(X, reset=False)
        with _torch_threads(self.num_threads), torch.no_grad():
            return self.network_(
                self._to_tensor(self.scaler_, X, self.network_.input_diags.dtype))

    # ---- persistence --------------------------------------------------------------------
    def _model_parameters(self) -> dict:
        params = self.get_params(deep=False)
        params.pop("save_model_fn", None)  # a hook is bound to this process, not to the model
        state = {
            "estimator": type(self).__name__,
            "params": params,
            "n_features_in": int(self.n_features_in_),
            "n_outputs": int(self.network_.weighted_layer.out_features),
            "eps": self.network_.eps,
        }
        for key in _OPERATOR_KEYS:
            state[key] = getattr(self.network_, key).detach().cpu().clone()
        if hasattr(self, "feature_names_in_"):
            state["feature_names_in"] = self.feature_names_in_
        return state

    def save(self) -> None:
        """Hands the state triple to `save_model_fn` (a save hook) by keyword."""
        if self.save_model_fn is None:
            raise ValueError(
                f"{type(self).__name__}.save() needs a save hook: set save_model_fn, for "
                "example to tarvel.integrations.sklearn.hooks.save_states_pickle(path=...).")
        self._check_fitted()
        self.save_model_fn(
            scaler=self.scaler_,
            weighted_layer_state_dict={k: v.detach().cpu().clone()
                                       for k, v in self.network_.weighted_layer
                                       .state_dict().items()},
            model_parameters=self._model_parameters(),
        )

    @classmethod
    def load(cls, load_states_fn: LoadStatesFn):
        """A fitted estimator rebuilt from the state triple that `load_states_fn` returns.

        The hooks of tarvel.integrations.sklearn.hooks unpickle their files: only load files
        that you trust.
        """
        scaler, weighted_layer_state_dict, model_parameters = load_states_fn()
        saved_as = model_parameters.get("estimator")
        if saved_as != cls.__name__:
            raise ValueError(f"The saved state belongs to {saved_as!r}, not to {cls.__name__!r}.")
        estimator = cls(**model_parameters["params"])
        device = torch.device(estimator.device)
        operators = [model_parameters[key].to(device) for key in _OPERATOR_KEYS]
        estimator.network_ = _HamiltonianReadout(*operators, model_parameters["n_outputs"],
                                                 model_parameters["eps"])
        estimator.network_.weighted_layer.load_state_dict(weighted_layer_state_dict)
        estimator.network_.eval()
        estimator.scaler_ = scaler
        estimator.n_features_in_ = model_parameters["n_features_in"]
        if "feature_names_in" in model_parameters:
            estimator.feature_names_in_ = model_parameters["feature_names_in"]
        estimator._restore_extra(model_parameters)
        return estimator

    def _restore_extra(self, model_parameters: dict) -> None:
        pass


class VORNRegressor(RegressorMixin, _VORNBase):
    """Regressor on the ground states of data-dependent Hamiltonians.

    Parameters
    ----------
    hilbert_space_dim : int >= 1, default 8
        Side N of every operator matrix.
    epochs : int >= 1, default 500
        Passes over the training data.
    random_state : int in [-2**63, 2**64) or None, default None
        Seeds every draw of `fit` (operators, weighted layer, shuffling, input dropout) on a
        private copy of PyTorch's generator state: the same value and the same num_threads
        give the same predictions (not across thread counts), and the caller's global
        generator is left as it was. None draws from the global one.
    lr : float > 0, default 0.01
        Adam's initial learning rate; it falls to zero along half a cosine over the
        optimizer steps of `fit` (epochs times the batches in an epoch).
    loss : {"L1", "L2", "MSE"}, default "MSE"
        Training loss; "L2" and "MSE" are both the mean squared error, "L1" is the mean
        absolute error. The squared error gave the higher R^2 on most splits of the diabetes
        and iris data (bench/bench_estimators.py, losses).
    device : str, default "cpu"
        A device that this PyTorch can use (a tensor is made on it and read back).
    batch_size : int, -1 or None, default None
        Rows per optimizer step, drawn anew each epoch. A positive size k uses mini-batches of
        k rows (all rows when k is at least their number); -1 trains on the whole training
        set at every step; None uses min(128, number of rows).
    output_operator_count : int, default 6
        Learned output operators whose ground-state expectations feed the weighted layer.
    dropout_rate : float in [0, 1), default 0.25
        Rate at which training features are blanked to missing values.
    eps : float >= 0, default 1e-8
        Regularizing epsilon of the eigendecomposition's gradient.
    num_threads : int or None, default 1
        PyTorch's intra-op thread count during `fit` and `predict`, restored afterwards (the
        setting is process-wide); None keeps PyTorch's own setting. One thread is fastest
        for these batches of small matrices.
    save_model_fn : SaveModelFn or None, default None
        Save hook that `save()` calls.

    `fit` checks every setting before any work, with a ValueError that names the setting.
    NaN in X is a missing feature, in `fit` and in `predict`; a row with every feature
    missing is a ValueError for the whole call. y may be 1-D or 2-D (several targets).
    """

    _valid_losses = {"L1": torch.nn.L1Loss, "L2": torch.nn.MSELoss, "MSE": torch.nn.MSELoss}

    def __init__(self, *, hilbert_space_dim: int = 8, epochs: int = 500,
                 random_state: int | None = None, lr: float = 0.01, loss: str = "MSE",
                 device: str = "cpu", batch_size: int | None = None,
                 output_operator_count: int = 6, dropout_rate: float = 0.25,
                 eps: float = 1e-8, num_threads: int | None = 1,
                 save_model_fn: SaveModelFn | None = None):
        super().__init__(hilbert_space_dim=hilbert_space_dim, epochs=epochs,
                         random_state=random_state, lr=lr, loss=loss, device=device,
                         batch_size=batch_size, output_operator_count=output_operator_count,
                         dropout_rate=dropout_rate, eps=eps, num_threads=num_threads,
                         save_model_fn=save_model_fn)

    def _more_tags(self):
        return {"multioutput": True}

    if hasattr(BaseEstimator, "__sklearn_tags__"):
        def __sklearn_tags__(self):
            tags = super().__sklearn_tags__()
            tags.target_tags.multi_output = True
            return tags

    def fit(self, X, y):
        """Trains on X (n_samples, n_features) and y (n_samples,) or (n_samples, n_targets)."""
        self._check_settings()
        X, y = _validate(self, X, y, multi_output=True, y_numeric=True)
        _check_no_empty_rows(X)
        self._y_1d = y.ndim == 1
        y2 = y.reshape(len(y), -1)
        dtype = torch.get_default_dtype()
        targets = torch.tensor(y2, dtype=dtype, device=self.device)
        return self._fit(X, targets, y2.shape[1])

    def predict(self, X):
        """Predictions (n_samples,), or (n_samples, n_targets) for a 2-D y."""
        out = self._forward(X).cpu().numpy().astype(np.float64)
        return out[:, 0] if self._y_1d else out

    def _model_parameters(self) -> dict:
        state = super()._model_parameters()
        state["y_1d"] = self._y_1d
        return state

    def _restore_extra(self, model_parameters: dict) -> None:
        self._y_1d = model_parameters["y_1d"]


class VORNClassifier(ClassifierMixin, _VORNBase):
    """Classifier on the ground states of data-dependent Hamiltonians.

    The weighted layer gives one logit per class; `predict_proba` is their softmax, taken in
    float64. Labels may be of any type (`classes_` keeps them, sorted); `fit` needs at least
    two classes. Parameters as for VORNRegressor, except `loss`, which is "cross_entropy" (the
    default and only value), and

    label_smoothing : float in [0, 1), default 0.1
        Label smoothing of the cross entropy: the training targets put this much of their
        weight evenly on all classes, which keeps the logits from growing without bound.
    """

    _valid_losses = {"cross_entropy": torch.nn.CrossEntropyLoss}

    def __init__(self, *, hilbert_space_dim: int = 8, epochs: int = 500,
                 random_state: int | None = None, lr: float = 0.01,
                 loss: str = "cross_entropy", device: str = "cpu",
                 batch_size: int | None = None, output_operator_count: int = 6,
                 dropout_rate: float = 0.25, eps: float = 1e-8,
                 num_threads: int | None = 1, label_smoothing: float = 0.1,
                 save_model_fn: SaveModelFn | None = None):
        super().__init__(hilbert_space_dim=hilbert_space_dim, epochs=epochs,
                         random_state=random_state, lr=lr, loss=loss, device=device,
                         batch_size=batch_size, output_operator_count=output_operator_count,
                         dropout_rate=dropout_rate, eps=eps, num_threads=num_threads,
                         save_model_fn=save_model_fn)
        self.label_smoothing = label_smoothing

    def _criterion(self) -> torch.nn.Module:
        return self._valid_losses[self.loss](label_smoothing=float(self.label_smoothing))

    def _check_settings(self) -> None:
        super()._check_settings()
        ls = self.label_smoothing
        if not (isinstance(ls, numbers.Real) and 0 <= ls < 1):
            raise ValueError(f"label_smoothing must be a number in [0, 1); got {ls!r}.")

    def fit(self, X, y):
        """Trains on X (n_samples, n_features) and class labels y (n_samples,)."""
        self._check_settings()
        X, y = _validate(self, X, y)
        _check_no_empty_rows(X)
        check_classification_targets(y)
        classes, encoded = np.unique(y, return_inverse=True)
        if len(classes) < 2:
            raise ValueError(
                f"{type(self).__name__} needs samples of at least 2 classes in the data, but "
                f"the data contains only one class: {classes[0]!r}.")
        targets = torch.tensor(encoded, dtype=torch.long, device=self.device)
        self._fit(X, targets, len(classes))
        self.classes_ = classes
        return self

    def predict_proba(self, X):
        """Class probabilities (n_samples, n_classes), columns in the order of `classes_`.

        The softmax runs in float64 on the logits, so that each row sums to 1 to double
        precision (as numpy's samplers demand of a probability vector).
        """
        return torch.softmax(self._forward(X).double(), dim=1).cpu().numpy()

    def predict(self, X):
        """The most probable class of each row, as a label from `classes_`."""
        logits = self._forward(X)
        return self.classes_[logits.argmax(dim=1).cpu().numpy()]

    def _model_parameters(self) -> dict:
        state = super()._model_parameters()
        state["classes"] = self.classes_
        return state

    def _restore_extra(self, model_parameters: dict) -> None:
        self.classes_ = model_parameters["classes"]
