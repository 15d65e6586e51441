"""The zone classifier's native prediction held to the model library's own predict: forests fitted
here on small data (several class counts, integer and text labels), generated sparse rows (empty
rows, ties between classes, values on and next to the thresholds in single precision, repeated and
unsorted features), the zone values of a generated request corpus, and every case that must be
left to the library."""
import base64
import functools
import random
import socket

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.ensemble import ExtraTreesClassifier, RandomForestClassifier
from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer
from sklearn.tree import DecisionTreeClassifier

import vexa_core
from fixtures.corpus import make_corpus
from fixtures.models import ATTACKS, BENIGN, OwnForest, OwnVectoriser, as_class, train_pair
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
    vect, _ = fitted((0, 1), 15)
    rf = RandomForestClassifier(n_estimators=15, random_state=0)
    x = vect.transform(texts(random.Random(2), 200))
    rf.fit(x, [i % 2 for i in range(200)])
    vexa_core.prepare_forests({"args": rf, "uri": "not a model", "ua": DecisionTreeClassifier()})
    assert_as_library(rf, vect, x)
    rf.fit(x, ["s{}".format(i % 3) for i in range(200)])
    assert_as_library(rf, vect, x)


class OwnTree(DecisionTreeClassifier):
    pass


def training(vect):
    x = vect.transform(texts(random.Random(3), 40))
    return x, [i % 2 for i in range(40)]


def fit(model, vect, labels=None):
    x, y = training(vect)
    return model.fit(x, y if labels is None else labels)


def named_features(vect):
    x, y = training(vect)
    frame = pd.DataFrame(x.toarray(), columns=["f{}".format(i) for i in range(x.shape[1])])
    return RandomForestClassifier(n_estimators=5).fit(frame, y)


def tree_class(rf, cls):
    rf.estimators_[0].__class__ = cls
    return rf


def int64_indices(x):
    x.indices, x.indptr = x.indices.astype(np.int64), x.indptr.astype(np.int64)
    return x


def with_value(x, value):
    x = x.copy()
    x.data[0] = value
    return x


# Each gives (forest, vectoriser, rows) from a forest fitted here, its TF-IDF vectoriser and rows.
DECLINED = {
    "forest subclass": lambda rf, v, x: (fit(OwnForest(n_estimators=5), v), v, x),
    "other forest": lambda rf, v, x: (fit(ExtraTreesClassifier(n_estimators=5), v), v, x),
    "single tree": lambda rf, v, x: (fit(DecisionTreeClassifier(), v), v, x),
    "multi-output": lambda rf, v, x: (fit(RandomForestClassifier(5), v, [[i % 2, i % 3] for i in range(40)]), v, x),
    "fitted with feature names": lambda rf, v, x: (named_features(v), v, x),
    "several jobs": lambda rf, v, x: (rf.set_params(n_jobs=2), v, x),
    "verbose": lambda rf, v, x: (rf.set_params(verbose=1), v, x),
    "tree subclass": lambda rf, v, x: (tree_class(rf, OwnTree), v, x),
    "other vectoriser": lambda rf, v, x: (rf, CountVectorizer(), x),
    "dense rows": lambda rf, v, x: (rf, v, x.toarray()),
    "column rows": lambda rf, v, x: (rf, v, x.tocsc()),
    "64-bit indices": lambda rf, v, x: (rf, v, int64_indices(x)),
    "no rows": lambda rf, v, x: (rf, v, x[:0]),
    "too few columns": lambda rf, v, x: (rf, v, x[:, :-1]),
    "infinite value": lambda rf, v, x: (rf, v, with_value(x, np.inf)),
    "NaN value": lambda rf, v, x: (rf, v, with_value(x, np.nan)),
    "too large for single precision": lambda rf, v, x: (rf, v, with_value(x, 1e300)),
}


@pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")
@pytest.mark.parametrize("case", DECLINED.values(), ids=DECLINED.keys())
def test_left_to_the_library(case):
    vect, _ = fitted((0, 1), 15)
    x = vect.transform(["ab<", "", "x=1"])
    assert native(fit(RandomForestClassifier(n_estimators=5), vect), vect, x) is not None
    rf = fit(RandomForestClassifier(n_estimators=5), vect)
    assert native(*case(rf, vect, x)) is None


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


@pytest.mark.parametrize("forest_class, vectoriser_class", [
    (RandomForestClassifier, TfidfVectorizer), (OwnForest, TfidfVectorizer), (RandomForestClassifier, OwnVectoriser),
    (OwnForest, OwnVectoriser)], ids=["native", "own forest", "own vectoriser", "both own"])
def test_lean_models_answer_as_the_library(log, forest_class, vectoriser_class):
    """The models as a lean helper's children hold them: the native forms where the kernels answer,
    else the library's objects, unpickled from the lean form."""
    vect, rf = train_pair()
    vect, rf = as_class(vectoriser_class, vect), as_class(forest_class, rf)
    values = ATTACKS + BENIGN + texts(random.Random(3), 30)
    want = [v for v, label in zip(values, rf.predict(vect.transform(values))) if label == 1]
    (rfs,), (vects,) = vexa_core._lean_models([{"args": rf}], [{"args": vect}])
    res = vexa_core.attack_analysis(rfs["args"], vects["args"], "q1", "shop.test", "args", values, log, False)
    assert res == (bool(want), want) and want and log.entries == []


# --- the realistic corpus -------------------------------------------------------------------------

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


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_realistic_corpus_zones(log, monkeypatch):
    train, labels = make_corpus(200, 2)
    vects, rfs = {}, {}
    for z in ZONES:
        pairs = [(base64.b64decode(r[z]).decode("utf-8", "replace"), label) for r, label in zip(train, labels)]
        pairs = [(text, label) for text, label in pairs if text] or [("-", 0)]
        vects[z] = TfidfVectorizer(analyzer="char_wb", ngram_range=(2, 4), max_features=3000)
        x = vects[z].fit_transform([t for t, _ in pairs])
        rfs[z] = RandomForestClassifier(n_estimators=30, random_state=0).fit(x, [label for _, label in pairs])
    vexa_core.prepare_forests(rfs)
    records, _ = make_corpus(100, 1)
    seen = corpus_zone_values(records, log, monkeypatch)
    assert {z for z, _ in seen} == set(ZONES)
    flagged = 0
    for z, values in seen:
        x = vects[z].transform(values)
        assert_as_library(rfs[z], vects[z], x)
        flagged += int(rfs[z].predict(x).sum())
    assert flagged > 0
