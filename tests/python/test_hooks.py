import copy
import errno
import io
import inspect
import os
import pickle
from pathlib import Path, PosixPath

import joblib
import numpy as np
import pytest
from sklearn.model_selection import GridSearchCV

from tarvel.integrations.sklearn import hooks

NAMES = ("scaler.pkl", "weighted_layer.pkl", "model_parameters.pkl")
TRIPLE = {"scaler": {"mean": [1.0, 2.0]}, "weighted_layer_state_dict": {"weight": [3.0]},
          "model_parameters": {"params": {"epochs": 5}, "name": "x"}}
SECOND = {"scaler": {"mean": [4.0]}, "weighted_layer_state_dict": {"weight": [5.0, 6.0]},
          "model_parameters": {"params": {"epochs": 7}, "name": "y"}}


class Unpicklable:
    def __reduce__(self):
        raise pickle.PicklingError("rejected by the test")


def contents(directory: Path) -> dict:
    """Every entry under `directory`, hidden ones included: a file's bytes, None for a folder."""
    return {str(p.relative_to(directory)): p.read_bytes() if p.is_file() else None
            for p in sorted(directory.rglob("*"))}


def refuse_renames(monkeypatch, **refused):
    """os.replace fails for the renames that `refused` names, by the kind of file renamed (the
    new contents "tmp", an earlier file kept aside "old") and the final name."""
    real = os.replace

    def replace(src, dst, **kwargs):
        for kind, name in refused.items():
            if Path(src).suffix == "." + kind and Path(dst).name == name:
                raise PermissionError(errno.EACCES, f"renaming {kind} refused by the test", dst)
        real(src, dst, **kwargs)

    monkeypatch.setattr(os, "replace", replace)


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
    # The two files renamed before it are taken back: there was no earlier save to keep.
    assert os.listdir(tmp_path) == [NAMES[2]]
    assert (tmp_path / NAMES[2]).is_dir()


@pytest.mark.parametrize("blocked", NAMES)
def test_a_target_that_cannot_be_replaced_leaves_the_earlier_save_byte_identical(tmp_path,
                                                                                 blocked):
    save = hooks.save_states_pickle(tmp_path)
    save(**TRIPLE)
    (tmp_path / blocked).unlink()
    (tmp_path / blocked).mkdir()
    (tmp_path / blocked / "inside").write_bytes(b"kept")
    before = contents(tmp_path)
    with pytest.raises(IsADirectoryError):
        save(**SECOND)
    assert contents(tmp_path) == before


@pytest.mark.parametrize("hard_links", [True, False], ids=["hard-links", "no-hard-links"])
@pytest.mark.parametrize("failing", NAMES)
def test_failed_rename_leaves_the_earlier_save_byte_identical(tmp_path, monkeypatch, failing,
                                                              hard_links):
    save = hooks.save_states_pickle(tmp_path)
    save(**TRIPLE)
    before = contents(tmp_path)
    if not hard_links:
        def link(*args, **kwargs):
            raise PermissionError(errno.EPERM, "no hard links on this file system")
        monkeypatch.setattr(os, "link", link)
    refuse_renames(monkeypatch, tmp=failing)
    with pytest.raises(PermissionError, match="refused by the test"):
        save(**SECOND)
    monkeypatch.undo()
    assert contents(tmp_path) == before
    assert hooks.load_states_pickle(tmp_path)() == tuple(TRIPLE.values())
    save(**SECOND)  # and the next save goes through
    assert hooks.load_states_pickle(tmp_path)() == tuple(SECOND.values())


def test_failed_first_save_leaves_no_file(tmp_path, monkeypatch):
    refuse_renames(monkeypatch, tmp=NAMES[2])
    with pytest.raises(PermissionError):
        hooks.save_states_pickle(tmp_path)(**TRIPLE)
    assert contents(tmp_path) == {}


def test_an_earlier_file_that_cannot_be_put_back_is_named_in_the_error(tmp_path, monkeypatch):
    save = hooks.save_states_pickle(tmp_path)
    save(**TRIPLE)
    before = contents(tmp_path)
    refuse_renames(monkeypatch, tmp=NAMES[2], old=NAMES[0])
    with pytest.raises(PermissionError, match="renaming tmp refused") as raised:
        save(**SECOND)
    monkeypatch.undo()
    [note] = raised.value.__notes__
    kept = Path(note.rsplit(" ", 1)[-1])
    assert note.startswith(f"The earlier {tmp_path / NAMES[0]} could not be put back")
    assert kept.parent == tmp_path and kept.read_bytes() == before[NAMES[0]]
    after = contents(tmp_path)
    assert sorted(after) == sorted([kept.name, *NAMES])
    assert after[NAMES[0]] == pickle.dumps(SECOND["scaler"])
    assert {n: after[n] for n in NAMES[1:]} == {n: before[n] for n in NAMES[1:]}


def test_files_of_an_earlier_save_stay_in_place_while_a_save_renames(tmp_path, monkeypatch):
    save = hooks.save_states_pickle(tmp_path)
    save(**TRIPLE)
    real, present = os.replace, []

    def replace(src, dst, **kwargs):
        present.append(sorted(n for n in NAMES if (tmp_path / n).is_file()))
        real(src, dst, **kwargs)

    monkeypatch.setattr(os, "replace", replace)
    save(**SECOND)
    assert present == [sorted(NAMES)] * 3
    assert contents(tmp_path) == {n: pickle.dumps(v) for n, v in zip(NAMES, SECOND.values())}


def test_damaged_file_raises_the_unpicklers_error(tmp_path):
    hooks.save_states_pickle(tmp_path)(**TRIPLE)
    data = (tmp_path / NAMES[1]).read_bytes()
    (tmp_path / NAMES[1]).write_bytes(data[: len(data) // 2])
    with pytest.raises((EOFError, pickle.UnpicklingError)):
        hooks.load_states_pickle(tmp_path)()


def joblib_round_trip(hook):
    buffer = io.BytesIO()
    joblib.dump(hook, buffer)
    buffer.seek(0)
    return joblib.load(buffer)


@pytest.mark.parametrize("factory", [hooks.save_states_pickle, hooks.load_states_pickle])
@pytest.mark.parametrize("copier", [
    pytest.param(lambda h: pickle.loads(pickle.dumps(h)), id="pickle"),
    pytest.param(lambda h: pickle.loads(pickle.dumps(pickle.loads(pickle.dumps(h, protocol=0)))),
                 id="pickle-twice"),
    pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(copy.copy, id="copy"),
    pytest.param(joblib_round_trip, id="joblib"),
])
def test_hooks_pickle_and_copy_as_their_factory_call(tmp_path, factory, copier):
    hook = factory(tmp_path / "state", weighted_layer_pkl_name="w.pkl")
    again = copier(hook)
    assert again is not hook and type(again) is type(hook)
    assert repr(again) == repr(hook) == (
        f"{factory.__name__}({tmp_path / 'state'!r}, weighted_layer_pkl_name='w.pkl')")
    assert (again.__name__, again.__qualname__) == (hook.__name__, hook.__qualname__)
    assert str(inspect.signature(again)) == str(inspect.signature(hook))
    assert not (tmp_path / "state").exists()  # remaking the hook touched nothing either
    names = {"weighted_layer_pkl_name": "w.pkl"}
    if factory is hooks.save_states_pickle:
        again(**TRIPLE)
        assert hooks.load_states_pickle(tmp_path / "state", **names)() == tuple(TRIPLE.values())
    else:
        hooks.save_states_pickle(tmp_path / "state", **names)(**TRIPLE)
        assert again() == tuple(TRIPLE.values())


def test_hook_repr_is_the_factory_call_that_remakes_it(tmp_path):
    names = {"scaler_pkl_name": "s.pkl", "model_parameters_pkl_name": Path("m.pkl")}
    for factory in (hooks.save_states_pickle, hooks.load_states_pickle):
        hook = factory(tmp_path, **names)
        assert hook.__name__ == hook.__qualname__ == factory.__name__.replace("pickle", "pkl")
        made = eval(repr(hook), {factory.__name__: factory, "PosixPath": PosixPath})
        assert repr(made) == repr(hook) and "0x" not in repr(hook)
        assert pickle.loads(pickle.dumps(factory)) is factory
        with pytest.raises(TypeError):
            type(hook)()  # a hook exists only bound to a directory and names


def test_grid_search_in_two_processes_with_a_save_hook(tmp_path):
    from tarvel.integrations.sklearn.vornsklearn import VORNClassifier
    X = np.random.default_rng(0).normal(size=(24, 3))
    y = (X[:, 0] > 0).astype(int)
    estimator = VORNClassifier(hilbert_space_dim=2, epochs=2, loss="cross_entropy",
                               random_state=0,
                               save_model_fn=hooks.save_states_pickle(tmp_path / "best"))
    assert f"save_model_fn=save_states_pickle({tmp_path / 'best'!r})" in repr(estimator)
    search = GridSearchCV(estimator, {"lr": [0.01, 0.1]}, cv=2, n_jobs=2).fit(X, y)
    assert not (tmp_path / "best").exists()
    search.best_estimator_.save()
    assert sorted(os.listdir(tmp_path / "best")) == sorted(NAMES)
    loaded = VORNClassifier.load(load_states_fn=hooks.load_states_pickle(tmp_path / "best"))
    np.testing.assert_array_equal(loaded.predict(X), search.best_estimator_.predict(X))


@pytest.mark.parametrize("factory", [hooks.save_states_pickle, hooks.load_states_pickle])
@pytest.mark.parametrize("names", [
    {"scaler_pkl_name": "a.pkl", "weighted_layer_pkl_name": "a.pkl"},
    {"scaler_pkl_name": "a.pkl", "model_parameters_pkl_name": "./a.pkl"},
    {"weighted_layer_pkl_name": "model_parameters.pkl"},
    {"weighted_layer_pkl_name": Path("sub/w.pkl"), "model_parameters_pkl_name": "sub//w.pkl"},
])
def test_two_equal_file_names_are_refused_when_the_hook_is_made(tmp_path, factory, names):
    with pytest.raises(ValueError, match="name the same file"):
        factory(tmp_path / "state", **names)
    assert os.listdir(tmp_path) == []


# ---- names that reach one file by different spellings -----------------------------------------

@pytest.fixture
def saved(tmp_path, monkeypatch):
    """tmp_path as the working directory, holding an earlier save in "state" (which also holds a
    folder "sub" and "link.pkl", a symbolic link to its scaler.pkl) and "alias", a symbolic link
    to "state"; returns the directory's contents."""
    monkeypatch.chdir(tmp_path)
    hooks.save_states_pickle(tmp_path / "state")(**TRIPLE)
    (tmp_path / "state" / "sub").mkdir()
    (tmp_path / "state" / "link.pkl").symlink_to("scaler.pkl")
    (tmp_path / "alias").symlink_to("state")
    return contents(tmp_path)


def same_file(name):
    return (f"scaler_pkl_name 'scaler.pkl' and weighted_layer_pkl_name {name!r} name the same "
            "file: each of the three files needs its own name")


COLLIDING = {
    "absolute name, relative path": (Path("state"), lambda tmp: str(tmp / "state/scaler.pkl")),
    "relative name, absolute path": (None, lambda tmp: "../state/scaler.pkl"),
    "up from a folder": (Path("state"), lambda tmp: "sub/../scaler.pkl"),
    "dot": (Path("state"), lambda tmp: "./scaler.pkl"),
    "link to the directory": (Path("state"), lambda tmp: "../alias/scaler.pkl"),
    "path through the link": (Path("alias"), lambda tmp: str(tmp / "state/scaler.pkl")),
    "link to the file": (Path("state"), lambda tmp: "link.pkl"),
}


@pytest.mark.parametrize("path, name", COLLIDING.values(), ids=COLLIDING.keys())
def test_names_of_one_file_are_refused_when_the_save_hook_is_made(tmp_path, saved, path, name):
    path = tmp_path / "state" if path is None else path
    with pytest.raises(ValueError) as raised:
        hooks.save_states_pickle(path, weighted_layer_pkl_name=name(tmp_path))
    assert str(raised.value) == same_file(name(tmp_path))
    assert contents(tmp_path) == saved


def make_link(tmp_path):
    (tmp_path / "state" / "later").symlink_to(".")
    return tmp_path / "state"


def move_working_directory(tmp_path):
    hooks.save_states_pickle(tmp_path / "elsewhere" / "state")(**TRIPLE)
    os.chdir(tmp_path / "elsewhere")
    return tmp_path / "elsewhere" / "state"


@pytest.mark.parametrize("name, change", [
    (lambda tmp: "later/scaler.pkl", make_link),
    (lambda tmp: str(tmp / "elsewhere/state/scaler.pkl"), move_working_directory),
], ids=["a link made since", "working directory moved since"])
def test_the_save_looks_again_before_it_touches_anything(tmp_path, saved, name, change):
    save = hooks.save_states_pickle(Path("state"), weighted_layer_pkl_name=name(tmp_path))
    directory = change(tmp_path)  # the two names now reach one file
    before = contents(tmp_path)
    with pytest.raises(ValueError) as raised:
        save(**SECOND)
    assert str(raised.value) == same_file(name(tmp_path))
    assert contents(tmp_path) == before
    assert hooks.load_states_pickle(directory)() == tuple(TRIPLE.values())


@pytest.mark.parametrize("name", ["", ".", "sub/..", "../state"])
def test_a_name_of_the_directory_itself_is_refused(tmp_path, saved, name):
    with pytest.raises(ValueError) as raised:
        hooks.save_states_pickle(Path("state"), model_parameters_pkl_name=name)
    assert str(raised.value) == (
        f"model_parameters_pkl_name {name!r} names the directory itself, not a file in it")
    assert contents(tmp_path) == saved


def test_names_of_distinct_files_by_other_spellings_save_and_load(tmp_path, saved):
    names = {"scaler_pkl_name": "../alias/s.pkl", "weighted_layer_pkl_name": "sub/../w.pkl",
             "model_parameters_pkl_name": str(tmp_path / "state" / "sub" / "m.pkl")}
    hooks.save_states_pickle(Path("state"), **names)(**SECOND)
    assert hooks.load_states_pickle(Path("state"), **names)() == tuple(SECOND.values())
    assert sorted(os.listdir(tmp_path / "state")) == sorted([*NAMES, "link.pkl", "s.pkl", "sub",
                                                             "w.pkl"])
    assert os.listdir(tmp_path / "state" / "sub") == ["m.pkl"]
    assert hooks.load_states_pickle(Path("state"))() == tuple(TRIPLE.values())


@pytest.mark.parametrize("names", [
    {"weighted_layer_pkl_name": "sub/../scaler.pkl"},
    {"model_parameters_pkl_name": ""},
])
def test_a_str_path_still_fails_where_the_save_and_the_load_use_it(tmp_path, saved, names):
    save = hooks.save_states_pickle("state", **names)
    load = hooks.load_states_pickle("state", **names)
    with pytest.raises(AttributeError):
        save(**SECOND)
    with pytest.raises(TypeError):
        load()
    assert contents(tmp_path) == saved
