"""The zone vectoriser's native transform held to the model library's own transform, byte for byte:
every configuration the kernel takes, over generated text with the Unicode case mappings that
change a text's length or depend on context, white space of every kind, empty, short and very long
words, small request corpora made from the test models' strings (and the benchmarks' realistic
corpus when VEXA_REALISTIC_DATA names it); and every vectoriser, setting and input it must leave to the
library."""
import base64
import gzip
import json
import os
import pickle
import random
import sys
import urllib.parse

import numpy as np
import pytest
from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer

import vexa_core
from fixtures.corpus import make_corpus
from fixtures.models import ATTACKS, BENIGN, train_pair
from fixtures.values import ZONES

WHITE_SPACE = "".join(chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace())
# Look like white space, or sit next to it, but are not: they stay inside a word.
NOT_WHITE_SPACE = "\u200b\ufeff\u180e\u00ad\x00"
# Lowercasing that changes the length ('İ'), depends on the neighbours (a final sigma), or leaves
# a text as it is ('ß', 'ﬁ'); an uppercase sharp s, a Kelvin sign, title case, astral letters.
CASES = ["İ", "ß", "ẞ", "Σ", "ΟΔΟΣ", "ΣΑΣ.", "ﬁ", "K", "ǅ", "Ꭰ", "𐐀", "😀", "Ä", "é", "ǰ"]
LETTERS = "abcxyz<>'=/;-%19AZ" + "".join(CASES)


def word(rnd):
    kind = rnd.random()
    if kind < 0.02:
        return "".join(rnd.choice(LETTERS) for _ in range(rnd.randint(300, 3000)))
    if kind < 0.15:
        return rnd.choice(LETTERS)
    return "".join(rnd.choice(LETTERS + NOT_WHITE_SPACE) for _ in range(rnd.randint(1, 9)))


def text(rnd):
    parts = [rnd.choice(WHITE_SPACE) * rnd.randint(0, 3)]
    for _ in range(rnd.randint(0, 8)):
        parts += [word(rnd), rnd.choice(WHITE_SPACE) * rnd.randint(1, 3)]
    return "".join(parts[:-1] if rnd.random() < 0.5 else parts)


def generated(n, seed):
    rnd = random.Random(seed)
    return [text(rnd) for _ in range(n)] + ["", " ", WHITE_SPACE, "a", "ab", " ".join(CASES)]


def requests(n, seed):
    """Zone values of a small request corpus: the test models' strings joined, URL- and
    Base64-encoded, in the mixtures a WAF sees."""
    rnd = random.Random(seed)
    pieces = ATTACKS + BENIGN
    out = []
    for _ in range(n):
        value = "&".join(rnd.choice(pieces) for _ in range(rnd.randint(1, 4)))
        form = rnd.random()
        if form < 0.3:
            value = urllib.parse.quote(value)
        elif form < 0.4:
            value = base64.b64encode(value.encode()).decode()
        out.append(value)
    return out


def assert_as_library(vect, docs):
    want = vect.transform(docs)
    got = vexa_core._native_tfidf_transform(vect, docs)
    assert got is not None, "the kernel declined"
    data, indices, indptr, shape = got
    assert shape == want.shape
    assert indptr.dtype == want.indptr.dtype and indptr.tolist() == want.indptr.tolist()
    assert indices.dtype == want.indices.dtype and indices.tolist() == want.indices.tolist()
    assert data.dtype == want.data.dtype and data.tobytes() == want.data.tobytes()


TRAIN = generated(200, 1) + requests(200, 2)

ACCEPTED = {
    "the service's models": dict(ngram_range=(2, 4), dtype=np.float32),
    "test models": dict(ngram_range=(1, 3)),
    "single n": dict(ngram_range=(3, 3)),
    "long n-grams": dict(ngram_range=(4, 9), dtype=np.float32),
    "not lowercased": dict(ngram_range=(1, 4), lowercase=False),
    "plain idf": dict(ngram_range=(2, 4), smooth_idf=False, dtype=np.float32),
    "few features": dict(ngram_range=(2, 4), max_features=300, dtype=np.float32),
    "pruned by frequency": dict(ngram_range=(1, 3), min_df=3, max_df=0.5),
    "given vocabulary": dict(ngram_range=(1, 2), vocabulary=["a ", " a", "ab", "ß", " i̇", "σ ", "ς "]),
}


@pytest.mark.parametrize("params", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_native_transform_is_the_librarys(params):
    vect = TfidfVectorizer(analyzer="char_wb", **params).fit(TRAIN)
    assert_as_library(vect, generated(200, 3))
    assert_as_library(vect, requests(200, 4))
    assert_as_library(vect, [""])


def own_preprocessor(text):
    return text.upper()


class OwnVectoriser(TfidfVectorizer):
    pass


def fitted(**params):
    return TfidfVectorizer(analyzer="char_wb", ngram_range=(2, 4), **params).fit(TRAIN)


def changed(vect, **settings):
    for name, value in settings.items():
        setattr(vect, name, value)
    return vect


# Each gives a vectoriser the kernel must leave to the library.
DECLINED = {
    "characters across words": lambda: TfidfVectorizer(analyzer="char").fit(TRAIN),
    "words": lambda: TfidfVectorizer().fit(TRAIN),
    "own analyzer": lambda: TfidfVectorizer(analyzer=str.split).fit(TRAIN),
    "accents stripped": lambda: fitted(strip_accents="unicode"),
    "own preprocessor": lambda: fitted(preprocessor=own_preprocessor),
    "binary counts": lambda: fitted(binary=True),
    "l1 norm": lambda: fitted(norm="l1"),
    "no norm": lambda: fitted(norm=None),
    "sublinear tf": lambda: fitted(sublinear_tf=True),
    "no idf": lambda: fitted(use_idf=False),
    "file names as input": lambda: changed(fitted(), input="filename"),
    "half precision": lambda: changed(fitted(), dtype=np.float16),
    "idf in another precision": lambda: changed(fitted(dtype=np.float32), idf_=fitted().idf_.astype(np.float64)),
    "idf not finite": lambda: changed(fitted(), idf_=np.full(len(fitted().vocabulary_), np.inf)),
    "subclass": lambda: OwnVectoriser(analyzer="char_wb").fit(TRAIN),
    "counts only": lambda: CountVectorizer(analyzer="char_wb").fit(TRAIN),
    "not fitted": lambda: TfidfVectorizer(analyzer="char_wb"),
}


@pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")
@pytest.mark.parametrize("make", DECLINED.values(), ids=DECLINED.keys())
def test_left_to_the_library(make):
    assert vexa_core._native_tfidf_transform(make(), ["ab cd", "x"]) is None


class Text(str):
    def lower(self):
        return "changed"


@pytest.mark.parametrize("docs", [[], ("ab", "cd"), ["ab", b"cd"], ["ab", Text("CD")], ["ab", None], "ab cd"],
                         ids=["empty", "tuple", "bytes", "str subclass", "None", "one string"])
def test_inputs_left_to_the_library(docs):
    assert vexa_core._native_tfidf_transform(fitted(), docs) is None


def test_a_changed_setting_is_seen():
    vect = fitted()
    docs = requests(50, 5)
    assert_as_library(vect, docs)
    vect.strip_accents = "ascii"
    assert vexa_core._native_tfidf_transform(vect, docs) is None
    vect.strip_accents = None
    vect.lowercase = False
    assert_as_library(vect, docs + ["ABC Ab"])
    vect.fit(docs)
    assert_as_library(vect, docs + TRAIN[:50])


def test_attack_analysis_answers_without_the_library(log):
    """The zone's rows go from the native transform to the native forest: neither the library's
    transform nor its predict is called, and the answer is theirs."""
    vect, rf = train_pair()
    values = requests(60, 6)
    want = [v for v, label in zip(values, rf.predict(vect.transform(values))) if label == 1]
    assert want

    def failing(*args):
        raise AssertionError("the library was asked")

    vect.transform = rf.predict = failing
    got = vexa_core.attack_analysis(rf, vect, "q1", "shop.test", "args", values, log, False)
    assert got == (True, want) and log.entries == []


# --- the realistic corpus -------------------------------------------------------------------------

REALISTIC = os.environ.get("VEXA_REALISTIC_DATA", "")


def assert_zones_as_library(vects, records):
    """The lines of every zone of the records, decoded, each record's lines one batch, through that
    zone's vectoriser."""
    for z, vect in vects.items():
        zone = [base64.b64decode(r.get(z, "")).decode("utf-8", "replace") for r in records]
        batches = [[v for v in text.split("\r\n") if v] for text in zone]
        for batch in [b for b in batches if b]:
            assert_as_library(vect, batch)


def test_realistic_corpus():
    """Vectorisers of the service's settings fitted per zone on a request corpus generated from the
    suite's strings, and requests of another generation through them; where VEXA_REALISTIC_DATA
    names the benchmarks' generated models and corpus, those too."""
    train, _ = make_corpus(200, 2)
    vects = {}
    for z in ZONES:
        texts = [base64.b64decode(r[z]).decode("utf-8", "replace") for r in train]
        vects[z] = TfidfVectorizer(analyzer="char_wb", ngram_range=(2, 4), max_features=3000,
                                   dtype=np.float32).fit([t for t in texts if t] or ["-"])
    assert_zones_as_library(vects, make_corpus(150, 1)[0])
    if not os.path.isdir(REALISTIC):
        return
    with gzip.open(os.path.join(REALISTIC, "models", "all_vect.ml"), "rb") as f:
        vects = pickle.load(f)
    with open(os.path.join(REALISTIC, "corpus", "requests.jsonl")) as f:
        records = [json.loads(line) for line in f]
    assert_zones_as_library(vects, records)
