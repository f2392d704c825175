import copy
import pickle

import pytest
import torch

from tarvel.functions.general import build_masked_hamiltonian
from tarvel.layers.dropout import DropoutLayer

import dropout_python  # bench/dropout_python.py: the steps in Python (conftest puts bench/ on the path)

NAN = float("nan")


def same(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and torch.equal(a.isnan(), b.isnan()) and (
        torch.equal(a.nan_to_num(), b.nan_to_num())
    )


class Recorder(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.lin = torch.nn.Linear(3, 2)
        self.seen = []

    def forward(self, x):
        self.seen.append(x)
        return x


def test_is_a_module_with_registered_children():
    under = Recorder()
    layer = DropoutLayer(under, 0.25)
    assert isinstance(layer, torch.nn.Module)
    assert dict(layer.named_children()) == {"underlying_layer": under, "dropout_layer": layer.dropout_layer}
    assert isinstance(layer.dropout_layer, torch.nn.Dropout) and layer.dropout_layer.p == 0.25
    assert layer.device == "cpu" and layer.training
    assert list(layer.state_dict()) == ["underlying_layer.lin.weight", "underlying_layer.lin.bias"]
    layer.eval()
    assert not under.training and not layer.dropout_layer.training
    layer.train()
    assert under.training and layer.dropout_layer.training


def test_deepcopy_and_pickle_keep_state():
    layer = DropoutLayer(torch.nn.Linear(4, 2), dropout_rate=0.5, device="meta")
    for clone in (copy.deepcopy(layer), pickle.loads(pickle.dumps(layer))):
        assert type(clone) is DropoutLayer
        assert clone.dropout_layer.p == 0.5 and clone.device == "meta"
        for k, v in layer.state_dict().items():
            assert torch.equal(clone.state_dict()[k], v)
        assert clone.underlying_layer is not layer.underlying_layer


def test_a_plain_callable_is_not_a_child():
    layer = DropoutLayer(lambda x: x * 2)
    assert list(layer.named_children()) == [("dropout_layer", layer.dropout_layer)]
    assert torch.equal(layer(torch.ones(2, 2)), torch.full((2, 2), 2.0))


def test_bad_rate_is_rejected_by_dropout():
    with pytest.raises(ValueError, match="dropout probability has to be between 0 and 1"):
        DropoutLayer(torch.nn.Identity(), 1.5)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("shape", [(60, 1), (60, 2), (40, 5), (0, 3), (100, 16)])
@pytest.mark.parametrize("rate", [0.1, 0.5, 0.9, 1.0])
def test_training_draws_match_the_reference(dtype, shape, rate):
    layer = DropoutLayer(torch.nn.Identity(), rate)
    x = torch.randn(*shape, dtype=dtype)
    torch.manual_seed(11)
    got = layer(x)
    next_got = torch.rand(4)
    torch.manual_seed(11)
    want = dropout_python.forward(layer.dropout_layer, layer.underlying_layer, x)
    assert same(got, want)
    assert torch.equal(next_got, torch.rand(4))  # same number of draws


@pytest.mark.parametrize("rate, train", [(0.0, True), (0.0, False), (0.7, False), (1.0, False)])
def test_zero_rate_or_eval_passes_an_exact_copy_without_drawing(rate, train):
    under = Recorder()
    layer = DropoutLayer(under, rate).train(train)
    x = torch.randn(8, 5)
    state = torch.get_rng_state()
    out = layer(x)
    assert torch.equal(torch.get_rng_state(), state)
    assert out is under.seen[0] and out is not x
    assert torch.equal(out, x) and out.data_ptr() != x.data_ptr()


def test_rate_one_keeps_one_uniform_entry_per_row():
    torch.manual_seed(0)
    x = torch.randn(3000, 4)
    out = DropoutLayer(torch.nn.Identity(), 1.0)(x)
    kept = ~out.isnan()
    assert torch.equal(kept.sum(1), torch.ones(3000, dtype=torch.long))
    assert torch.equal(out[kept], x[kept])
    share = kept.sum(0) / 3000.0
    assert torch.all((share - 0.25).abs() < 0.04)


def test_one_column_passes_unchanged():
    x = torch.randn(50, 1)
    assert torch.equal(DropoutLayer(torch.nn.Identity(), 0.8)(x), x)


def test_survivors_are_not_scaled_and_rate_is_read_each_call():
    layer = DropoutLayer(torch.nn.Identity(), 0.0)
    x = torch.rand(200, 10) + 1
    assert torch.equal(layer(x), x)
    layer.dropout_layer.p = 0.5
    out = layer(x)
    blank = out.isnan()
    assert 0.3 < blank.float().mean() < 0.7
    assert torch.equal(out[~blank], x[~blank])


def test_gradient_flows_to_entries_not_blanked():
    torch.manual_seed(4)
    x = torch.randn(30, 4, dtype=torch.float64)
    x[2, 1] = NAN  # a row that held NaN takes the other restoring path
    x.requires_grad_(True)
    before = x.detach().clone()
    seen = []

    def under(y):
        seen.append(y.detach().isnan())
        return y.masked_fill(y.isnan(), 0.0) * 3.0

    DropoutLayer(under, 0.9)(x).sum().backward()
    # Most rows were drawn in full and kept one entry, row 2 among them.
    kept = (~seen[0]).sum(1)
    assert kept.eq(1).sum() > 10 and kept.min() == 1 and kept[2] == 1
    assert torch.equal(x.grad, (~seen[0]).double() * 3.0)
    assert torch.equal(x.detach().isnan(), before.isnan())
    assert torch.equal(x.detach().nan_to_num(), before.nan_to_num())


def test_rows_with_nan_keep_one_present_entry():
    x = torch.tensor([[NAN, 1.0, 2.0, NAN], [NAN] * 4, [1.0, 2.0, 3.0, 4.0], [NAN, NAN, 5.0, NAN]])
    layer = DropoutLayer(torch.nn.Identity(), 1.0)
    torch.manual_seed(0)
    picks = torch.zeros(4)
    for _ in range(300):
        out = layer(x)
        present = ~out.isnan()
        assert out[1].isnan().all()  # arrived NaN throughout, passes as it came
        assert torch.equal(present.sum(1), torch.tensor([1, 0, 1, 1]))
        assert torch.equal(out[present], x[present])
        picks += present[0]
    assert picks[0] == 0 and picks[3] == 0
    assert 100 < picks[1] < 200 and 100 < picks[2] < 200


def test_output_with_nan_never_reaches_an_all_nan_row():
    torch.manual_seed(2)
    x = torch.randn(500, 3)
    x[torch.rand(500, 3) < 0.4] = NAN
    x[x.isnan().all(1), 0] = 0.5
    operators = torch.randn(3, 2, 2, dtype=torch.complex64)
    operators = operators + operators.mH
    layer = DropoutLayer(lambda y: build_masked_hamiltonian(operators, y), 0.7)
    for _ in range(20):
        assert layer(x).shape == (500, 2, 2)


def test_tensor_library_errors_reach_the_caller():
    layer = DropoutLayer(torch.nn.Identity(), 0.5)
    no_second_dim = r"^Dimension out of range \(expected to be in range of \[-1, 0\], but got 1\)$"
    for x in (torch.ones(4), torch.tensor(1.0)):
        with pytest.raises(IndexError, match=no_second_dim):
            layer(x)
    # Rows without columns: the column draw has an empty range.
    with pytest.raises(RuntimeError, match="random_ expects 'from' to be less than 'to'"):
        layer(torch.ones(3, 0))


@pytest.mark.parametrize("rate, shown", [(NAN, "nan"), (-0.5, "-0.5"), (1.5, "1.5"), (2.0, "2.0")])
@pytest.mark.parametrize("train", [True, False])
def test_a_rate_out_of_range_fails_at_the_call_as_nn_dropout_does(rate, shown, train):
    # NaN passes nn.Dropout's constructor, and p can be set on the inner module later.
    layer = DropoutLayer(torch.nn.Identity(), NAN if rate != rate else 0.5)
    layer.dropout_layer.p = rate
    layer.train(train)
    x = torch.ones(3, 2)
    with pytest.raises(ValueError, match=f"^dropout probability has to be between 0 and 1, but got {shown}$"):
        layer(x)
    assert torch.equal(x, torch.ones(3, 2))
