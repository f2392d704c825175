import numpy as np
import pytest
import torch

from tarvel import constants
from tarvel.constants import CTYPE_MAP, NP_TYPE_MAP, ctype, nptype


def test_default_follows_default_dtype_at_call_time(default_dtype):
    default_dtype(torch.float32)
    assert ctype() is torch.complex64 and nptype() is np.float32
    default_dtype(torch.float64)
    assert ctype() is torch.complex128 and nptype() is np.float64
    assert ctype(dtype=None) is torch.complex128


@pytest.mark.parametrize(
    "dtype, expected",
    [(torch.float64, torch.complex128), (torch.double, torch.complex128), (torch.float32, torch.complex64)],
)
def test_ctype_rows(dtype, expected):
    assert ctype(dtype) is expected


@pytest.mark.parametrize("key", [torch.complex64, torch.float16, torch.int64, False, 0])
def test_ctype_without_row_raises_key_error_with_the_key(key):
    with pytest.raises(KeyError) as info:
        ctype(key)
    assert info.value.args == (key,)


def test_nptype_rows_and_errors():
    assert nptype(torch.complex128) is np.complex128
    assert nptype(dtype=torch.bool) is bool
    with pytest.raises(KeyError):
        nptype(torch.bfloat16)
    with pytest.raises(TypeError):
        nptype([])


def test_half_precision_default(default_dtype):
    default_dtype(torch.float16)
    assert nptype() is np.float16
    with pytest.raises(KeyError):
        ctype()


def test_rows_added_by_a_caller_take_effect():
    CTYPE_MAP[torch.float16] = torch.complex32
    NP_TYPE_MAP[torch.bfloat16] = np.float32
    try:
        assert ctype(torch.float16) is torch.complex32
        assert nptype(torch.bfloat16) is np.float32
    finally:
        del CTYPE_MAP[torch.float16]
        del NP_TYPE_MAP[torch.bfloat16]


def test_a_rebound_map_is_the_one_looked_up(monkeypatch):
    monkeypatch.setattr(constants, "CTYPE_MAP", {torch.float32: torch.complex128})
    assert ctype(torch.float32) is torch.complex128
