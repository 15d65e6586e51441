"""Base64 and URL decoding of items, the character clean-up chain, model-input clean-up,
zone names and the match-zone origin."""
import base64
import itertools
import random
import re
import urllib.parse

import pytest

import vexa_core
from fixtures import reference
from fixtures.values import b64

REWRITE_FAILED = "An error occurred while normalizing data from URL-encoded format: {} ({})"
DECODE_FAILED = "An error occurred while decoding data from URL-encoded format: {}"


def re_type_error(value):
    """The interpreter's own text for a pattern applied to a non-text (it differs between versions)."""
    try:
        re.sub("x", "", value)
    except TypeError as e:
        return str(e)


def random_escaped_text(rnd, length):
    """Text mixing escapes of every byte value, over-long forms, stray percent signs,
    ASCII, non-ASCII characters and lone surrogates."""
    pieces = []
    for _ in range(length):
        kind = rnd.randrange(9)
        if kind == 0:
            pieces.append("%{:02x}".format(rnd.randrange(256)))
        elif kind == 1:
            pieces.append("%{:02X}".format(rnd.choice([0xC0, 0xC1, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0x80, 0xBF, 0xA0, 0x9F])))
        elif kind == 2:
            pieces.append(rnd.choice(["%c0%a", "%C0%A", "%25", "%2", "%", "%%", "%g1", "%c0%"]))
        elif kind == 3:
            pieces.append(rnd.choice("0123456789abcdefABCDEFgG+/ =&"))
        elif kind == 4:
            pieces.append(rnd.choice(["é", "中", "\U0001F600", "\udc80", "\ud800", "K", "ſ", "\x80"]))
        else:
            pieces.append("%{:02x}".format(rnd.choice([0x41, 0x2E, 0x2F, 0x25, 0xE4, 0xBD, 0xA0, 0xC3, 0xA9])))
    return "".join(pieces)


# --- URL decoding -----------------------------------------------------------------------------

@pytest.mark.parametrize("data, expected", [
    ("%c0%ae%c0%ae%c0%af", "../"),
    ("%252e%252e%252f", "../"),
    ("%25c0%25ae", "."),
    ("%25c0%25af", "/"),
    ("%25252e", "%2e"),
    ("%e4%bd%a0", "\u4f60"),
    ("%ff", "\ufffd"),
    ("%c1%9c", "\ufffd\ufffd"),
    ("%c0%ag", "\ufffd%ag"),
    ("%C0%AF", "/"),
    ("%c0%AE", "."),
    ("%C0%Af", "/"),
    ("a+b", "a+b"),
    ("100%", "100%"),
    ("", ""),
    ("plain text, no escapes é", "plain text, no escapes é"),
    ("%e4%bd", "\ufffd"),                # truncated sequence: one replacement
    ("%e4é%bd%a0", "\ufffdé\ufffd\ufffd"),  # no escape sequence reaches across non-ASCII text
    ("%ed%a0%80", "\ufffd\ufffd\ufffd"),  # encoded surrogate
    ("%f4%90%80%80", "\ufffd" * 4),       # above U+10FFFF
])
def test_data_urldecode_table(decoders, log, data, expected):
    assert decoders.data_urldecode(data, log) == expected
    assert log.entries == []


@pytest.mark.parametrize("data, expected", [
    ("%c0%ae", "%2e"),
    ("%C0%AF", "%2F"),
    ("%C0%Af", "%2f"),
    ("x%c0%a9%c0%aFy", "x%29%2Fy"),
    ("%c0%ag", "%c0%ag"),
    ("%c0%80 %c1%9c %c0%b0", "%c0%80 %c1%9c %c0%b0"),
])
def test_overlong_escape_rewrite(decoders, log, data, expected):
    assert decoders.urldecode_spec_char_replace(data, log) == expected


def test_url_decoding_equals_the_interpreters_over_generated_text(log):
    rnd = random.Random(20261217)
    for _ in range(20000):
        s = random_escaped_text(rnd, rnd.randrange(12))
        assert vexa_core.urldecode_spec_char_replace(s, log) == reference.urldecode_spec_char_replace(s), ascii(s)
        assert vexa_core.data_urldecode(s, log) == reference.data_urldecode(s), ascii(s)
    assert log.entries == []


def test_data_urldecode_of_a_non_text_logs_twice_and_returns_it(log):
    assert vexa_core.data_urldecode(5, log) == 5
    assert log.entries == [
        ("ERROR", REWRITE_FAILED.format(re_type_error(5), 5)),
        ("ERROR", DECODE_FAILED.format("argument of type 'int' is not iterable")),
    ]


def test_spec_char_replace_of_a_non_text_returns_it(log):
    value = [1]
    assert vexa_core.urldecode_spec_char_replace(value, log) is value
    assert log.entries == [("ERROR", REWRITE_FAILED.format(re_type_error(value), value))]


# --- Base64 -----------------------------------------------------------------------------------

@pytest.mark.parametrize("s, expected", [
    ("", True),
    ("dGVzdA==", True),
    ("test", True),             # canonical, though the bytes are not UTF-8
    ("dGVzdA", False),          # padding missing
    ("dGVzdA===", False),
    ("dGVz\ndA==", False),
    ("dGVz dA==", False),
    ("dGVzdé==", False),
    ("QR==", False),            # bits beyond the data are not zero
    ("QQ==", True),
    ("1234", False), ("12345678", False), ("1234==", False), ("123=", False),
    ("12a4", True),
    ("\udc80AAA", False),       # cannot be encoded as UTF-8
])
def test_is_base64_table(decoders, s, expected):
    assert decoders.is_base64(s) is expected


def test_is_base64_equals_the_round_trip_over_generated_text():
    rnd = random.Random(7)
    alphabet = "AQgwB/+9az=====\n é٣"
    for _ in range(30000):
        if rnd.random() < 0.4:
            s = base64.b64encode(bytes(rnd.randrange(256) for _ in range(rnd.randrange(7)))).decode()
            if s and rnd.random() < 0.5:
                i = rnd.randrange(len(s))
                s = s[:i] + rnd.choice(alphabet) + s[i + 1:]
        else:
            s = "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(10)))
        assert vexa_core.is_base64(s) is reference.is_base64(s), ascii(s)


def test_is_base64_raises_for_a_non_text():
    with pytest.raises(TypeError, match="expected string or bytes-like object"):
        vexa_core.is_base64(5)


@pytest.mark.parametrize("item, expected", [
    ("", ""),
    (b64("hello world"), "hello world"),
    (b64("hello worl"), "hello worl"),                  # padding "=="
    (b64("hello worl").rstrip("="), "hello worl"),      # through the third candidate
    (b64("hello wor1d").rstrip("="), "hello wor1d"),    # one "=" removed: second candidate
    (b64("hello worl").replace("=", "%3D"), "hello worl"),
    (b64("%41bc"), "Abc"),                              # decoded text is percent-decoded again
    ("test", "test"),                                   # decodes to bytes that are not UTF-8
    ("QQ", "QQ"), ("QQ=", "QQ="), ("QQ==", "A"),        # short items are never decoded
    ("1234", "1234"),
    ("abc!", "abc!"),
])
def test_zone_b64decode_preprocessing_table(decoders, log, item, expected):
    assert decoders.zone_b64decode_preprocessing(item, log) == expected
    assert log.entries == []


def test_zone_b64decode_preprocessing_equals_the_reference_over_generated_items(log):
    rnd = random.Random(11)
    words = ["admin", "é", "%41", "<script>", "1 or 1=1", "\x00", "%c0%ae", "中"]
    for _ in range(5000):
        text = "".join(rnd.choice(words) for _ in range(rnd.randrange(4)))
        item = base64.b64encode(text.encode()).decode()
        item = rnd.choice([item, item.rstrip("="), item.replace("=", "%3D"), urllib.parse.quote(item),
                           item[1:], "%" + item])
        assert vexa_core.zone_b64decode_preprocessing(item, log) == reference.zone_b64decode_preprocessing(item), item
    assert log.entries == []


@pytest.mark.parametrize("alphabet, longest", [
    # padding, escapes of "=" and "%", an over-long escape, digits, letters outside the alphabet
    (["%", "3", "D", "2", "5", "c", "0", "a", "=", "Q", "é"], 5),
    (["QQ", "YQ", "%3D", "%3d", "=", "%", "%25", "%c0%a", "1", "é", "%e9", "%C3%A9", "+/"], 4),
])
def test_base64_tests_over_every_short_text(log, alphabet, longest):
    for n in range(longest + 1):
        for item in map("".join, itertools.product(alphabet, repeat=n)):
            assert vexa_core.zone_b64decode_preprocessing(item, log) == reference.zone_b64decode_preprocessing(item), item
            assert vexa_core.is_base64(item) is reference.is_base64(item), item
    assert log.entries == []


def test_zone_b64decode_preprocessing_returns_a_non_text_unchanged(log):
    value = 1234
    assert vexa_core.zone_b64decode_preprocessing(value, log) is value
    assert log.entries == []


def test_zone_b64decode_replaces_text_elements_in_place(log):
    data = [7, b64("admin"), "plain", None]
    assert vexa_core.zone_b64decode(data, "args", log) is data
    assert data == [7, "admin", "plain", None]
    assert vexa_core.zone_b64decode([], "args", log) == []
    assert log.entries == []


def test_zone_b64decode_logs_each_element_it_cannot_store(log):
    data = (b64("admin"), 3, "x")
    assert vexa_core.zone_b64decode(data, "cookie", log) is data
    msg = ("An error occurred while updating the value to data decoded in Base64 in zone cookie: "
           "'tuple' object does not support item assignment")
    assert log.entries == [("ERROR", msg), ("ERROR", msg)]


def test_zone_b64decode_of_a_non_iterable_raises(log):
    with pytest.raises(TypeError):
        vexa_core.zone_b64decode(5, "uri", log)


# --- character clean-up chain ---------------------------------------------------------------

BS = "\\"


@pytest.mark.parametrize("item, expected", [
    ("%u0041", "A"),
    ("u+00000041", "A"),
    ("U+00000041", "A"),
    ("%U0041", BS + "U0041"),
    ("Привет", ""),
    ("%u041f", "P"),
    ("a" + BS + "nb", "a" + BS + "nb"),
    ("a" + BS * 4 + "nb", "a" + BS + "nb"),
    ("x" + BS + "ay", "xy"),
    (BS + "x41" + BS, BS + "x41" + BS),
    (BS + "x4 " + BS + "u0041", BS + "x4 " + BS + "u0041"),
    (BS + "101", "A"),
    ("it" + BS + "'s", "it's"),
    (BS + "N{LATIN SMALL LETTER A}", "a"),
    ("café", "cafe"),
    ("caf" + BS + "u00e9", "cafe"),
    ("é" + BS + "u0439", "A(c)i"),  # the latin1 round trip fails on the decoded U+0439
    ("&lt;b&gt;", "<b>"),
    ("&#x41;", "A"),
    ("a&#11;b", "ab"),
    ("&amp", "&"),
    ("&notit;", "!it;"),
    ("&#37;41", "A"),
    ("%c0%ae%c0%ae%c0%af", "../"),
    ("a\tb\r\nc", "a b c"),
    ("-", ""),
    ("   ", ""),
    (" - ", "-"),
    ("-\n", "-"),
    ("a\x00b\x7fc\x85d", "abcd"),
    ("\udc80x", "x"),
])
@pytest.mark.filterwarnings("ignore:Surrogate character")
def test_cleanup_chain_table(log, item, expected):
    assert vexa_core._cleanup_chain(item, "args", "", log, True) == expected
    assert log.entries == []


@pytest.mark.parametrize("item, expected", [
    ("&#" + "0" * 5000 + "65", "A"),
    ("&#" + "0" * 5000 + "65;&amp;x", "A&x"),
    ("&amp;&#" + "9" * 5000 + ";x", "&x"),  # U+FFFD, which the transliteration then drops
    ("&#" + "1" * 5000 + "&lt;", "<"),
    ("&#x" + "0" * 5000 + "41;", "A"),
])
def test_cleanup_chain_decimal_references_longer_than_the_interpreter_converts(log, item, expected):
    assert vexa_core._cleanup_chain(item, "args", "", log, True) == expected


@pytest.mark.parametrize("item, expected", [
    ("a\tb\r\nc", "a\tb\r\nc"),
    ("-\n", ""),
    ("  x  \n  y ", "x  \n  y"),
])
def test_cleanup_chain_keeps_the_layout_of_a_multipart_body(log, item, expected):
    assert vexa_core._cleanup_chain(item, "body", "----b0undary", log, False) == expected
    # the same body without a boundary, or another zone with one, is folded
    assert vexa_core._cleanup_chain(item, "body", "", log, False) == vexa_core._cleanup_chain(item, "args", "b", log, False)


LINE_FEED_FAILED = 'An error occurred while replacing "\n" or "\r\n" in request data: {}, {}'


def test_cleanup_chain_logs_failures_of_the_layout_steps_only_with_debug(log):
    # A value that is not text survives every step; only the four layout steps report it.
    assert len(LINE_FEED_FAILED) == 69
    assert vexa_core._cleanup_chain(5, "uri", "", log, False) == 5
    assert log.entries[:2] == [
        ("ERROR", REWRITE_FAILED.format(re_type_error(5), 5)),
        ("ERROR", DECODE_FAILED.format("argument of type 'int' is not iterable")),
    ]
    assert len(log.entries) == 2
    log.entries.clear()
    assert vexa_core._cleanup_chain(5, "uri", "", log, True) == 5
    messages = [m for _, m in log.entries[2:]]
    assert messages == [
        LINE_FEED_FAILED.format(5, "'int' object has no attribute 'replace'"),
        "An error occurred while removing many spaces in request data: 5, " + re_type_error(5),
        "An error occurred while removing empty line in request data: 5, " + re_type_error(5),
        "An error occurred while removing whitespace in request data: 5, 'int' object has no attribute 'strip'",
    ]


# --- model-input clean-up -----------------------------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    ("a+b", "a b"),
    ("a++b", "a b"),
    ("a+ +b", "a b"),
    ("a\t\nb", "a b"),
    ("+x+", " x "),
    ("123", "123"),
    ("²³", "²³"),
    ("1+23", "1 23"),
    ("1 23", "1 23"),
    ("a\u2003\u00a0b", "a b"),
    ("", ""),
])
@pytest.mark.parametrize("zone", ["args", "body"])
def test_ai_data_normalization_in_form_zones(log, zone, value, expected):
    data = [value]
    assert vexa_core.ai_data_normalization(data, zone, log, True) is data
    assert data == [expected]
    assert log.entries == []


@pytest.mark.parametrize("zone", ["uri", "ua", "cookie", "referer", "other_headers"])
def test_ai_data_normalization_leaves_other_zones(log, zone):
    data = ["a+b", "x  y"]
    assert vexa_core.ai_data_normalization(data, zone, log, False) is data
    assert data == ["a+b", "x  y"]


@pytest.mark.parametrize("debug", [False, True])
def test_ai_data_normalization_returns_the_entry_copy_on_failure(log, debug):
    data = ["a+b", 5, "c+d"]
    result = vexa_core.ai_data_normalization(data, "args", log, debug)
    assert result == ["a+b", 5, "c+d"] and result is not data
    assert data[0] == "a b"
    assert log.entries == [("ERROR", "An error occurred in ai_data_normalization function: "
                                     "'int' object has no attribute 'isdigit'")]


def test_ai_data_normalization_of_an_empty_list_and_a_non_list(log):
    assert vexa_core.ai_data_normalization([], "args", log, True) == []
    assert log.entries == []
    with pytest.raises(AttributeError):
        vexa_core.ai_data_normalization(("a+b",), "args", log, True)


# --- zone names and match-zone origin ---------------------------------------------------------------

@pytest.mark.parametrize("z, expected", [
    ("uri|args|ua|cookie|referer|other_headers|body", "URL|ARGS|User-Agent|Cookie|Referer|HEADERS|BODY"),
    ("other_headers|uri", "HEADERS|URL"),
    ("", ""),
    ("quality", "qUser-Agentlity"),
])
def test_zone_replace(z, expected):
    assert vexa_core.zone_replace(z) == expected


def test_zone_replace_raises_for_a_non_text():
    with pytest.raises(AttributeError):
        vexa_core.zone_replace(None)


@pytest.mark.parametrize("znlst, expected", [
    (["uri", "args", "body"], "{'uri': 'L2luZGV4LnBocD9hPTE=', 'args': 'eD0nMScgb3IgMT0x', 'body': ''}"),
    ([], "{}"),
    (["ua", "uri", "ua"], "{'ua': '0J/RgNC40LLQtdGC', 'uri': 'L2luZGV4LnBocD9hPTE='}"),
])
def test_mz_origin_gen(log, znlst, expected):
    record = {"uri": "/index.php?a=1", "args": "x='1' or 1=1", "body": "", "ua": "Привет"}
    assert vexa_core.mz_origin_gen(record, znlst, "r1", log) == expected
    assert log.entries == []


@pytest.mark.parametrize("record, error", [
    ({"uri": "/"}, "'args'"),
    ({"args": 5}, "'int' object has no attribute 'encode'"),
    ({"args": "\udc80"}, "'utf-8' codec can't encode character '\\udc80' in position 0: surrogates not allowed"),
])
def test_mz_origin_gen_failures(log, record, error):
    assert vexa_core.mz_origin_gen(record, ["args"], "req-9", log) is False
    assert log.entries == [("ERROR", "An error occurred while generating mz_origin for request req-9: " + error)]
