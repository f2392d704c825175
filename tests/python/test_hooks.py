import os
import pickle
from pathlib import Path

import pytest

from tarvel.integrations.sklearn import hooks

NAMES = ("scaler.pkl", "weighted_layer.pkl", "model_parameters.pkl")
TRIPLE = {"scaler": {"mean": [1.0, 2.0]}, "weighted_layer_state_dict": {"weight": [3.0]},
          "model_parameters": {"params": {"epochs": 5}, "name": "x"}}


class Unpicklable:
    def __reduce__(self):
        raise pickle.PicklingError("rejected by the test")


def contents(directory: Path) -> dict:
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir())}


def test_round_trip_writes_the_bytes_of_pickle_dump(tmp_path):
    directory = tmp_path / "deep" / "er"
    hooks.save_states_pickle(directory)(**TRIPLE)
    expected = dict(zip(NAMES, (pickle.dumps(TRIPLE[k]) for k in TRIPLE)))
    assert contents(directory) == dict(sorted(expected.items()))
    loaded = hooks.load_states_pickle(path=directory)()
    assert type(loaded) is tuple and loaded == tuple(TRIPLE.values())
    assert contents(directory) == dict(sorted(expected.items()))  # loading changes nothing


def test_second_save_overwrites_and_defaults_are_fixed_at_load(tmp_path, monkeypatch):
    monkeypatch.setattr(hooks, "DEFAULT_SCALER_PKL_NAME", "other.pkl")
    hooks.save_states_pickle(tmp_path)(**TRIPLE)
    second = dict(TRIPLE, model_parameters={"second": True})
    hooks.save_states_pickle(tmp_path)(**second)
    assert sorted(os.listdir(tmp_path)) == sorted(NAMES)
    assert hooks.load_states_pickle(tmp_path)()[2] == {"second": True}


def test_custom_names_and_missing_files(tmp_path):
    names = {"scaler_pkl_name": "s", "weighted_layer_pkl_name": "w",
             "model_parameters_pkl_name": "m"}
    hooks.save_states_pickle(tmp_path, **names)(**TRIPLE)
    assert sorted(os.listdir(tmp_path)) == ["m", "s", "w"]
    assert hooks.load_states_pickle(tmp_path, **names)() == tuple(TRIPLE.values())
    with pytest.raises(FileNotFoundError):
        hooks.load_states_pickle(tmp_path)()


@pytest.mark.parametrize("call", [
    lambda p: hooks.save_states_pickle(p, "s.pkl"),
    lambda p: hooks.load_states_pickle(p, "s.pkl"),
    lambda p: hooks.save_states_pickle(p)(1, {}, {}),
    lambda p: hooks.load_states_pickle(p)(1),
])
def test_keyword_only_parameters(tmp_path, call):
    with pytest.raises(TypeError):
        call(tmp_path)


def test_path_is_used_as_given(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"x")
    save = hooks.save_states_pickle(blocker / "sub")  # making the hook touches nothing
    load = hooks.load_states_pickle(tmp_path / "missing")
    with pytest.raises(OSError):
        save(**TRIPLE)
    with pytest.raises(FileExistsError):
        hooks.save_states_pickle(blocker)(**TRIPLE)
    with pytest.raises(FileNotFoundError):
        load()
    assert sorted(os.listdir(tmp_path)) == ["file"]
    with pytest.raises(AttributeError):
        hooks.save_states_pickle(str(tmp_path))(**TRIPLE)
    with pytest.raises(TypeError):
        hooks.load_states_pickle(str(tmp_path))()
    with pytest.raises(FileNotFoundError):
        hooks.save_states_pickle(tmp_path, scaler_pkl_name="no/such.pkl")(**TRIPLE)
    assert sorted(os.listdir(tmp_path)) == ["file"]


@pytest.mark.parametrize("rejected", list(TRIPLE))
def test_rejected_object_leaves_earlier_save_intact(tmp_path, rejected):
    first = tmp_path / "first"
    with pytest.raises(pickle.PicklingError, match="rejected by the test"):
        hooks.save_states_pickle(first)(**dict(TRIPLE, **{rejected: Unpicklable()}))
    assert not first.exists()

    save = hooks.save_states_pickle(tmp_path / "state")
    save(**TRIPLE)
    before = contents(tmp_path / "state")
    with pytest.raises(pickle.PicklingError):
        save(**dict(TRIPLE, **{rejected: Unpicklable()}))
    assert contents(tmp_path / "state") == before
    assert hooks.load_states_pickle(tmp_path / "state")() == tuple(TRIPLE.values())


def test_failed_write_leaves_no_temporary_file(tmp_path):
    (tmp_path / NAMES[2]).mkdir()  # the last file cannot replace a directory
    with pytest.raises(IsADirectoryError):
        hooks.save_states_pickle(tmp_path)(**TRIPLE)
    assert sorted(os.listdir(tmp_path)) == sorted(NAMES)
    assert (tmp_path / NAMES[2]).is_dir()


def test_damaged_file_raises_the_unpicklers_error(tmp_path):
    hooks.save_states_pickle(tmp_path)(**TRIPLE)
    data = (tmp_path / NAMES[1]).read_bytes()
    (tmp_path / NAMES[1]).write_bytes(data[: len(data) // 2])
    with pytest.raises((EOFError, pickle.UnpicklingError)):
        hooks.load_states_pickle(tmp_path)()
