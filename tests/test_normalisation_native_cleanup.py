"""The native clean-up chain and model-input clean-up held to the same rules written with the
interpreter's own facilities (re, codecs, html, unidecode): exhaustive short texts, every code
point for the case-insensitive classes, and generated corpora with adversarial values."""
import html
import itertools
import random
import re
import sys

import pytest
from unidecode import unidecode

import vexa_core

from fixtures.reference import data_urldecode as ref_urldecode

pytestmark = [pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore:Surrogate character")]

BS = "\\"
PERCENT_U = re.compile(r"%(u[\dabcdef]{4})", re.IGNORECASE)
U_PLUS = re.compile(r"u\+0000([\dabcdef]{4})", re.IGNORECASE)
CYRILLIC = re.compile("[\u0400-\u04FF]")
PRINTABLE = set(map(chr, range(0x20, 0x7F))) | set("\t\n\x0b\x0c\r")


def ref_chain(item, z="args", boundary=""):
    def step(f):
        nonlocal item
        try:
            item = f(item)
        except Exception:
            pass

    step(lambda v: PERCENT_U.sub(r"\\\1", v))
    step(lambda v: U_PLUS.sub(r"\\u\1", v))
    step(lambda v: CYRILLIC.sub("", v))
    step(lambda v: re.sub(r"(\\[AbBdDfnrsStvWzZ])", r"\\\1", re.sub(r"\\+", r"\\", v)))
    step(lambda v: v.encode("utf-8").decode("unicode_escape"))
    step(lambda v: v.encode("latin1").decode("utf-8"))
    step(unidecode)
    step(html.unescape)
    step(unidecode)
    item = ref_urldecode(item)
    item = "".join(ch for ch in item if ch in PRINTABLE)
    if not (z == "body" and boundary):
        item = re.sub(r"\s+", " ", item.replace("\n", " "))
    item = re.sub(r"^(\s*|-)$", "", item, flags=re.IGNORECASE)
    return item.strip()


def assert_chain_equal(items, log, z="args", boundary=""):
    for item in items:
        assert vexa_core._cleanup_chain(item, z, boundary, log, True) == ref_chain(item, z, boundary), repr(item)
    assert log.entries == []


# Characters that some step acts on, and their neighbours.
ALPHABET = ["%", "u", "U", "+", "0", "a", "F", BS, "n", "&", "é", "Ж", " ", "\n", "\t", "-", "\udc80", "\x85"]
TOKENS = ["%u", "%U", "u+0000", "U+0000", "0041", "00e9", "041f", "d800", BS, BS * 2, "x4", "N{DASH}",
          "N{LATIN SMALL LETTER A}", "'", "&", "&#", "x41;", "amp", "notit;", "%c0%ae", "%4", "1", "é",
          "Ж", "\u0663", "\uff21", "\t", "\n", " ", "-", "\udc80"]


@pytest.mark.parametrize("z, boundary", [("args", ""), ("body", "b0undary")])
def test_chain_over_every_short_text(log, z, boundary):
    alphabet = ALPHABET[:12] if z == "args" else ALPHABET[6:]
    for n in range(5):
        assert_chain_equal(("".join(t) for t in itertools.product(alphabet, repeat=n)), log, z, boundary)


def test_chain_over_every_short_token_sequence(log):
    for n in range(1, 4):
        assert_chain_equal(("".join(t) for t in itertools.product(TOKENS, repeat=n)), log)


def code_point_chunks(size=8192):
    for start in range(0, sys.maxunicode + 1, size):
        yield [chr(cp) for cp in range(start, min(start + size, sys.maxunicode + 1))]


@pytest.mark.parametrize("shape", [
    "%u{}0a0",  # the digit class of both escape forms, case-insensitive
    "%{}0000",  # their letter u, case-insensitive
    "{}",       # Cyrillic removal, escape decoding, transliteration of every character
])
def test_chain_over_every_code_point(log, shape):
    for chunk in code_point_chunks():
        item = "".join(shape.format(ch) for ch in chunk)
        assert vexa_core._cleanup_chain(item, "args", "", log, False) == ref_chain(item), (shape, hex(ord(chunk[0])))


WORDS = ["alpha", "Straße", "café", "naïve", "日本", "данные", "admin", "1 UNION SELECT", "<script>", "../.."]
ODD = ["%u00e9", "%U00E9", "%u041F", "%u00", "%ud800", "%u\u0663\u0663\u0663\u0663", "u+00000041", "U+0000D83D",
       "u+0000", BS, BS * 3, BS + "n", BS + "x41", BS + "x4", BS + "u0041", BS + "U0001F600", BS + "U00110000",
       BS + "N{DASH}", BS + "N{nope}", BS + "N", BS + "101", BS + "'", BS + "\n", "&amp", "&lt;", "&#0;", "&#x80;",
       "&#xD800;", "&#1114112;", "&notit;", "&#", "&#37;41", "%41", "%c0%ae", "%C0%AF", "%e9", "%", "%%", "\x00",
       "\x7f", "\x85", "\xa0", "\u2003", "\x1c", "\r\n", "\t", "\x0b", "\x0c", " ", "-", "\udc80", "\ud83d",
       "é", "Ж", "\U0001F600", "ſ", "K", "+", "==", "ǀ"]


def generated_item(rnd):
    if rnd.random() < 0.5:
        return rnd.choice(WORDS) + rnd.choice(["", "=", "+", " ", "%20", "&"]) + rnd.choice(WORDS)
    return "".join(rnd.choice(ODD if rnd.random() < 0.6 else WORDS) for _ in range(rnd.randrange(1, 9)))


@pytest.mark.parametrize("z, boundary", [("args", ""), ("body", "b0undary"), ("ua", "b0undary")])
def test_chain_over_generated_items(log, z, boundary):
    rnd = random.Random(19)
    assert_chain_equal([generated_item(rnd) for _ in range(20000)], log, z, boundary)


# --- transliteration ------------------------------------------------------------------------------

def test_transliteration_of_every_code_point():
    # A separator that passes unchanged keeps each character's replacement apart.
    for chunk in code_point_chunks():
        text = "\x00".join(chunk)
        assert vexa_core._transliterate(text).split("\x00") == unidecode(text).split("\x00"), hex(ord(chunk[0]))


MIXED = ["a", "Z ", "\x00", "\x7f", "\x80", "é", "ß", "\u0100", "Ж", "日本", "\u2003", "\ufffd", "\uffff",
         "\U0001F600", "\U0001D400", "\U000E0041", "\U000EFFFF", "\U000F0000", "\U0010FFFF", "\ud83d", "\udc80"]


def test_transliteration_of_mixed_texts():
    rnd = random.Random(4)
    texts = ["".join(rnd.choice(MIXED) for _ in range(rnd.randrange(1, 12))) for _ in range(20000)]
    for text in texts:
        assert vexa_core._transliterate(text) == unidecode(text), repr(text)


def test_transliteration_keeps_the_libraries_surrogate_warning():
    with pytest.warns(RuntimeWarning, match="Surrogate character"):
        assert vexa_core._transliterate("é\udc80") == "e"
    assert vexa_core._transliterate("plain") == "plain"


# --- model-input clean-up -------------------------------------------------------------------------

def ref_model_input(values, z):
    out = []
    for v in values:
        if not v.isdigit() and z in ("args", "body"):
            v = re.sub(r"\s+", " ", v.replace("+", " "))
        out.append(v)
    return out


@pytest.mark.parametrize("z", ["args", "body", "cookie"])
def test_model_input_over_every_short_text(log, z):
    alphabet = ["+", " ", "\t", "\n", "\u2003", "\x1c", "\x85", "a", "1", "²", "\u0663", "\udc80"]
    values = ["".join(t) for n in range(5) for t in itertools.product(alphabet, repeat=n)]
    data = list(values)
    assert vexa_core.ai_data_normalization(data, z, log, True) is data
    assert data == ref_model_input(values, z)
    assert log.entries == []


def test_model_input_over_every_code_point(log):
    values = ["".join(chunk) for chunk in code_point_chunks(64)] + [chr(cp) for cp in range(0x3000)]
    assert vexa_core.ai_data_normalization(list(values), "args", log, False) == ref_model_input(values, "args")


class Text(str):
    """A text subclass takes the general road and sees the same rules."""


def test_model_input_mixes_plain_and_other_values(log):
    data = ["a+b", Text("c + d"), "12", Text("34")]
    assert vexa_core.ai_data_normalization(data, "body", log, True) == ["a b", "c d", "12", "34"]
    assert vexa_core._cleanup_chain(Text("%u0041+&amp; \\x41"), "args", "", log, True) == "A+& A"
    assert log.entries == []
