"""Model files: real gzip-pickled scikit-learn models load; pickles naming other code are refused."""
import gzip
import os
import pickle
import warnings

import numpy as np
import pytest
import scipy.sparse
from sklearn.ensemble import RandomForestClassifier
from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer
from sklearn.linear_model import LogisticRegression

import vexa_core

TEXTS = ["select * from users where 1=1", "hello world", "<script>alert(1)</script>", "plain words here",
         "union select 1,2,3 --", "good morning"]
LABELS = [1, 0, 1, 0, 1, 0]


def write_model_file(path, obj, protocol=pickle.HIGHEST_PROTOCOL):
    with gzip.open(path, "wb") as f:
        f.write(pickle.dumps(obj, protocol=protocol))
    return str(path)


@pytest.fixture(scope="module")
def trained():
    """Per-zone vectorisers and classifiers, as the model files of one host hold them."""
    vect = {"uri": TfidfVectorizer(analyzer="char", ngram_range=(1, 3)), "args": CountVectorizer()}
    rf = {}
    for zone, v in vect.items():
        x = v.fit_transform(TEXTS)
        rf[zone] = RandomForestClassifier(n_estimators=3, random_state=np.random.RandomState(1)).fit(x, LABELS)
    rf["body"] = LogisticRegression().fit(vect["uri"].transform(TEXTS), LABELS)
    vect["body"] = vect["uri"]
    return vect, rf


@pytest.mark.parametrize("protocol", [0, 2, 4, 5])
def test_real_models_load_and_predict(tmp_path, log, trained, protocol):
    vect, rf = trained
    vect_file = write_model_file(tmp_path / "example.com_vect.ml", vect, protocol)
    rf_file = write_model_file(tmp_path / "example.com_rf.ml", rf, protocol)
    loaded_vect = vexa_core.load(vect_file, log)
    loaded_rf = vexa_core.load(rf_file, log)
    assert log.entries == []
    assert sorted(loaded_vect) == sorted(loaded_rf) == ["args", "body", "uri"]
    for zone in loaded_rf:
        got = loaded_rf[zone].predict(loaded_vect[zone].transform(TEXTS))
        want = rf[zone].predict(vect[zone].transform(TEXTS))
        assert list(got) == list(want)


def test_arrays_sparse_matrices_and_plain_values_load(tmp_path, log):
    obj = {"m": scipy.sparse.csr_matrix(np.eye(3)), "a": np.arange(4, dtype=np.int32), "f": np.float64(2.5),
           "s": {1, 2}, "fs": frozenset("ab"), "b": b"raw", "c": 1 + 2j, "t": (1, None, True)}
    for protocol in (2, 5):  # protocol 2 names builtins as the earlier major version did
        loaded = vexa_core.load(write_model_file(tmp_path / "x.ml", obj, protocol), log)
        assert (loaded["m"] != obj["m"]).nnz == 0 and loaded["a"].dtype == np.int32
        assert {k: v for k, v in loaded.items() if k not in ("m", "a")} == \
            {k: v for k, v in obj.items() if k not in ("m", "a")}
    assert log.entries == []


class RunsCommand:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, ("touch %s" % self.marker,))


def global_pickle(module, name, arg):
    """A protocol-0 pickle that calls module.name(arg)."""
    return ("c%s\n%s\n(V%s\ntR." % (module, name, arg)).encode()


@pytest.mark.parametrize("module, name", [
    ("os", "system"), ("posix", "system"), ("subprocess", "getoutput"), ("builtins", "eval"),
    ("builtins", "getattr"), ("__builtin__", "eval"), ("numpy", "memmap"), ("numpy", "load"),
    ("numpy.testing._private.utils", "runstring"), ("numpy.f2py.__main__", "main"), ("sklearn", "datasets"),
    ("sklearn.utils", "_joblib"), ("scipy", "io"), ("antigravity", "webbrowser"),
])
def test_pickles_naming_other_code_are_refused(tmp_path, log, events, module, name):
    marker = tmp_path / "ran"
    path = tmp_path / "evil.ml"
    with gzip.open(path, "wb") as f:
        f.write(global_pickle(module, name, "touch %s" % marker))
    assert vexa_core.load(str(path), log) is False
    assert not marker.exists()
    [(level, text)] = log.entries
    assert level == "ERROR" and text.startswith("An error occurred while loading file %s: " % path)
    assert [(r["level"], r["category"]) for r in events.take()] == [("error", "os")]


def test_reduce_to_os_system_does_not_run(tmp_path, log):
    marker = tmp_path / "ran"
    path = write_model_file(tmp_path / "m.ml", {"body": RunsCommand(marker)})
    assert vexa_core.load(path, log) is False
    assert not marker.exists()
    assert "forbidden" in log.messages()[0]


def test_missing_file(tmp_path, log, events):
    path = str(tmp_path / "nothing.ml")
    assert vexa_core.load(path, log) is False
    assert log.entries == [("ERROR", "Could not load file %s: not found" % path)]
    assert [(r["level"], r["category"]) for r in events.take()] == [("error", "os")]


@pytest.mark.parametrize("kind", ["not gzip", "not a pickle", "truncated", "directory"])
def test_unreadable_files(tmp_path, log, kind):
    path = tmp_path / "m.ml"
    if kind == "not gzip":
        path.write_bytes(b"plain bytes")
    elif kind == "not a pickle":
        with gzip.open(path, "wb") as f:
            f.write(b"no pickle at all")
    elif kind == "truncated":
        path.write_bytes(gzip.compress(pickle.dumps({"a": list(range(1000))}))[:-30])
    else:
        path.mkdir()
    assert vexa_core.load(str(path), log) is False
    [(level, text)] = log.entries
    assert level == "ERROR" and text.startswith("An error occurred while loading file %s: " % path)


def test_empty_mapping_and_warning_filter(tmp_path, log):
    path = write_model_file(tmp_path / "empty.ml", {})
    with warnings.catch_warnings():
        warnings.resetwarnings()
        for _ in range(2):
            assert vexa_core.load(path, log) == {}
        assert ("ignore", None, UserWarning, None, 0) in warnings.filters
        with warnings.catch_warnings(record=True) as seen:
            warnings.warn("hidden", UserWarning)
        assert seen == []
    assert log.entries == []
