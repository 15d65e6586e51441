"""The zone classifier's native prediction held to the model library's own predict: forests fitted
here on small data (several class counts, integer and text labels), generated sparse rows (empty
rows, ties between classes, values on and next to the thresholds in single precision, repeated and
unsorted features), the zone values of the realistic request corpus, and every case that must be
left to the library."""
import base64
import functools
import json
import os
import random
import socket
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.ensemble import ExtraTreesClassifier, RandomForestClassifier
from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer
from sklearn.tree import DecisionTreeClassifier

import vexa_core
from fixtures.values import ZONES, drain

ALPHABET = "ab<>'=/ 19xyz;-"
LABEL_SETS = {
    "binary ints": [0, 1],
    "three ints": [0, 1, 2],
    "scattered ints": [-3, 5, 40, 7],
    "one class": [1],
    "binary text": ["attack", "benign"],
    "five texts": ["e", "a", "d", "b", "c"],
}


def native(rf, vect, x):
    return vexa_core._native_forest_predict(rf, vect, x)


def assert_as_library(rf, vect, x):
    want = rf.predict(x)
    got = native(rf, vect, x)
    assert got is not None, "the kernel declined"
    assert got.dtype == want.dtype and got.shape == want.shape
    assert (got == want).all()


def texts(rnd, n, longest=12):
    return ["".join(rnd.choice(ALPHABET) for _ in range(rnd.randint(0, longest))) for _ in range(n)]


@functools.lru_cache(maxsize=None)
def fitted(labels, n_trees, dtype=np.float64, seed=0):
    """A TF-IDF vectoriser and a forest fitted on random short texts with random labels."""
    rnd = random.Random(seed)
    train = texts(rnd, 80)
    vect = TfidfVectorizer(analyzer="char", ngram_range=(1, 2), dtype=dtype)
    x = vect.fit_transform(train)
    y = [labels[i % len(labels)] for i in range(len(train))]
    rnd.shuffle(y)
    rf = RandomForestClassifier(n_estimators=n_trees, random_state=seed).fit(x, y)
    return vect, rf


def thresholds(rf):
    """(feature, threshold) of every split of the forest."""
    splits = set()
    for tree in rf.estimators_:
        t = tree.tree_
        for node in np.flatnonzero(t.children_left != -1):
            splits.add((int(t.feature[node]), float(t.threshold[node])))
    return sorted(splits)


def on_thresholds(rf, cols, seed=0):
    """Rows with one feature on, or next to, a split's threshold, in double and single precision,
    over a few random other features; and rows that give a feature twice or out of order."""
    rnd = random.Random(seed)
    rows = []
    for f, t in thresholds(rf):
        t32 = np.float32(t)
        near = [t, float(t32), float(np.nextafter(t32, np.float32(-1))), float(np.nextafter(t32, np.float32(2))),
                float(np.nextafter(t, -1.0)), float(np.nextafter(t, 2.0)), (t + float(t32)) / 2, -0.0]
        for v in near:
            others = {rnd.randrange(cols): rnd.random() for _ in range(rnd.randint(0, 3))}
            others[f] = v
            rows.append(sorted(others.items()))
    rows += [[]] * 3
    return rows


def repeated(rf, cols, seed=0):
    """Rows that give a feature twice, and out of order."""
    rnd = random.Random(seed)
    rows = []
    for f, t in thresholds(rf):
        rows.append([(f, 1.0), (rnd.randrange(cols), 0.3), (f, t)])
        rows.append([(f, 0.0), (f, float(np.nextafter(np.float32(t), np.float32(2))))])
        rows.append([(f, t / 3), (f, t / 3), (f, t / 3 + 1e-9)])
    return rows


def csr(rows, cols, dtype=np.float64):
    data, indices, indptr = [], [], [0]
    for row in rows:
        indices += [f for f, _ in row]
        data += [v for _, v in row]
        indptr.append(len(indices))
    return sp.csr_matrix((np.array(data, dtype=dtype), np.array(indices, dtype=np.int32),
                          np.array(indptr, dtype=np.int32)), shape=(len(rows), cols))


@pytest.mark.parametrize("labels", LABEL_SETS.values(), ids=LABEL_SETS.keys())
@pytest.mark.parametrize("n_trees", [2, 15])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_native_answer_is_the_librarys(labels, n_trees, dtype):
    vect, rf = fitted(tuple(labels), n_trees, dtype)
    cols = len(vect.vocabulary_)
    generated = vect.transform(texts(random.Random(1), 300) + ["", "   ", "none of these: QQQ"])
    assert_as_library(rf, vect, generated)
    assert_as_library(rf, vect, csr(on_thresholds(rf, cols), cols, dtype))
    # Single-precision rows are read as they are: the last of a repeated feature counts. Double-
    # precision rows are cast by the library on a copy that sums repeated features: left to it.
    if thresholds(rf):  # a forest of one class has nothing to split on
        unordered = csr(repeated(rf, cols), cols, dtype)
        if dtype == np.float32:
            assert_as_library(rf, vect, unordered)
        else:
            assert native(rf, vect, unordered) is None
    for i in range(3):  # one row at a time, as most zones come
        assert_as_library(rf, vect, generated[i])


def test_ties_and_thresholds_are_reached():
    """The generated rows do reach what they are meant to: exact ties between classes, and values
    that the cast to single precision moves across a threshold."""
    vect, rf = fitted((0, 1), 2)
    proba = rf.predict_proba(vect.transform(texts(random.Random(1), 300)))
    assert ((proba == proba.max(axis=1, keepdims=True)).sum(axis=1) > 1).any()
    crossing = [t for _, t in thresholds(rf) if np.float32(np.nextafter(t, 2.0)) <= t]
    assert crossing


def test_forest_that_is_refitted_is_read_again():
    vect, rf0 = fitted((0, 1), 15)
    rf = RandomForestClassifier(n_estimators=15, random_state=0)
    x = vect.transform(texts(random.Random(2), 200))
    rf.fit(x, [i % 2 for i in range(200)])
    vexa_core.prepare_forests({"args": rf, "uri": "not a model", "ua": DecisionTreeClassifier()})
    assert_as_library(rf, vect, x)
    rf.fit(x, ["s{}".format(i % 3) for i in range(200)])
    assert_as_library(rf, vect, x)


class OwnForest(RandomForestClassifier):
    pass


class OwnTree(DecisionTreeClassifier):
    pass


def _x(vect, _rf):
    return vect.transform(["ab<", "", "x=1"])


def _fitted_like(make):
    def build():
        vect, _ = fitted((0, 1), 15)
        x = vect.transform(texts(random.Random(3), 80))
        return vect, make().fit(x, [i % 2 for i in range(80)]), None

    return build


def _changed(change, x=_x):
    """A forest fitted here and changed by `change`, which may also give other objects."""
    def build():
        vect, _ = fitted((0, 1), 15)
        rf = RandomForestClassifier(n_estimators=15, random_state=0).fit(x(vect, None), [0, 1, 1])
        out = change(vect, rf)
        return out if isinstance(out, tuple) else (vect, rf, None)

    return build


def _multi_output():
    vect, _ = fitted((0, 1), 15)
    x = vect.transform(texts(random.Random(3), 40))
    return vect, RandomForestClassifier(n_estimators=5).fit(x, np.array([[i % 2, i % 3] for i in range(40)])), None


def _named_features():
    vect, _ = fitted((0, 1), 15)
    x = vect.transform(texts(random.Random(3), 40))
    frame = pd.DataFrame(x.toarray(), columns=["f{}".format(i) for i in range(x.shape[1])])
    return vect, RandomForestClassifier(n_estimators=5).fit(frame, [i % 2 for i in range(40)]), None


def _own_tree(vect, rf):
    rf.estimators_[0].__class__ = OwnTree


def _with_x(make_x):
    return lambda vect, rf: (vect, rf, make_x(vect))


def _int64_indices(vect):
    x = _x(vect, None)
    x.indices, x.indptr = x.indices.astype(np.int64), x.indptr.astype(np.int64)
    return x


def _value(v):
    return lambda vect: csr([[(0, v)]], len(vect.vocabulary_))


# Each builds (vectoriser, forest, rows or None for the usual rows).
DECLINED = {
    "forest subclass": _fitted_like(lambda: OwnForest(n_estimators=5)),
    "other forest": _fitted_like(lambda: ExtraTreesClassifier(n_estimators=5)),
    "single tree": _fitted_like(DecisionTreeClassifier),
    "multi-output": _multi_output,
    "fitted with feature names": _named_features,
    "several jobs": _changed(lambda vect, rf: rf.set_params(n_jobs=2)),
    "verbose": _changed(lambda vect, rf: rf.set_params(verbose=1)),
    "tree subclass": _changed(_own_tree),
    "other vectoriser": _changed(lambda vect, rf: (CountVectorizer(), rf, _x(vect, rf))),
    "dense rows": _changed(_with_x(lambda vect: _x(vect, None).toarray())),
    "column rows": _changed(_with_x(lambda vect: _x(vect, None).tocsc())),
    "64-bit indices": _changed(_with_x(_int64_indices)),
    "no rows": _changed(_with_x(lambda vect: csr([], len(vect.vocabulary_)))),
    "too few columns": _changed(_with_x(lambda vect: sp.csr_matrix(_x(vect, None)[:, :-1]))),
    "infinite value": _changed(_with_x(_value(np.inf))),
    "NaN value": _changed(_with_x(_value(np.nan))),
    "too large for single precision": _changed(_with_x(_value(1e300))),
}


@pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")
@pytest.mark.parametrize("build", DECLINED.values(), ids=DECLINED.keys())
def test_left_to_the_library(build):
    vect, rf, x = build()
    x = _x(vect, rf) if x is None else x
    assert native(rf, vect, x) is None


def test_tree_that_cannot_be_trusted_is_declined():
    """A child that points back up would send the library round for ever."""
    vect, _ = fitted((0, 1), 15)
    x = vect.transform(texts(random.Random(1), 20))
    rf = RandomForestClassifier(n_estimators=5, random_state=0).fit(x, [i % 2 for i in range(20)])
    for tree in rf.estimators_:
        left = tree.tree_.children_left
        first_split = int(np.flatnonzero(left != -1)[0])
        left[first_split] = first_split
    assert native(rf, vect, x) is None


# --- the analysis uses it -------------------------------------------------------------------------

def test_attack_analysis_answers_natively_and_through_the_library(log):
    vect, rf = fitted((0, 1), 15, seed=7)
    values = texts(random.Random(8), 40)
    want = [v for v, label in zip(values, rf.predict(vect.transform(values))) if label == 1]
    # An instance whose predict fails: only the kernel can give the answer.
    rf_native = RandomForestClassifier()
    rf_native.__dict__.update(rf.__dict__)
    rf_native.predict = lambda h: 1 / 0
    fallback = OwnForest()
    fallback.__dict__.update(rf.__dict__)
    for model in (rf_native, fallback):
        res, found = vexa_core.attack_analysis(model, vect, "q1", "shop.test", "args", values, log, False)
        assert (res, found) == (bool(want), want) and log.entries == []


# --- the realistic corpus -------------------------------------------------------------------------

CORPUS_TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "shared", "bench-data", "make_corpus.py")


def make_corpus(directory, n, seed):
    subprocess.run([sys.executable, CORPUS_TOOL, "--out", str(directory), "--n", str(n), "--seed", str(seed)],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(str(directory), "requests.jsonl")) as f:
        records = [json.loads(line) for line in f]
    with open(os.path.join(str(directory), "neutral.jsonl")) as f:
        labels = [json.loads(line)["label"] for line in f]
    return records, labels


def corpus_zone_values(records, log, monkeypatch):
    """What the analysis gives each zone's classifier for each record: (zone, values)."""
    seen = []

    def recording(rf, vect, request_id, vhost, z, data_list, log, debug):
        seen.append((z, list(data_list)))
        return False, []

    monkeypatch.setattr(vexa_core, "attack_analysis", recording)
    vexa_core.ns.dv_data_df = pd.DataFrame(columns=ZONES)
    for rec in records:
        rec = dict(rec)
        for z in ZONES:
            rec[z] = vexa_core.get_dyn_b64_v(rec, z, rec["request_id"], log)
        ours, theirs = socket.socketpair()
        vexa_core.ai_processing(ours, rec, rec["vhost"], rec["request_id"], b"r,3", b"r,4", rec["vhost"],
                                dict.fromkeys(ZONES), dict.fromkeys(ZONES), 2, [], log, False)
        ours.close()
        theirs.close()
        drain(vexa_core.q_dv)
    return seen


@pytest.mark.skipif(not os.path.exists(CORPUS_TOOL), reason="the corpus generator is not beside the project")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_realistic_corpus_zones(tmp_path, log, monkeypatch):
    train, labels = make_corpus(tmp_path / "train", 200, 2)
    vects, rfs = {}, {}
    for z in ZONES:
        pairs = [(base64.b64decode(r[z]).decode("utf-8", "replace"), label) for r, label in zip(train, labels)]
        pairs = [(text, label) for text, label in pairs if text] or [("-", 0)]
        vects[z] = TfidfVectorizer(analyzer="char_wb", ngram_range=(2, 4), max_features=3000)
        x = vects[z].fit_transform([t for t, _ in pairs])
        rfs[z] = RandomForestClassifier(n_estimators=30, random_state=0).fit(x, [label for _, label in pairs])
    vexa_core.prepare_forests(rfs)
    records, _ = make_corpus(tmp_path / "test", 100, 1)
    seen = corpus_zone_values(records, log, monkeypatch)
    assert {z for z, _ in seen} == set(ZONES)
    flagged = 0
    for z, values in seen:
        x = vects[z].transform(values)
        assert_as_library(rfs[z], vects[z], x)
        flagged += int(rfs[z].predict(x).sum())
    assert flagged > 0
