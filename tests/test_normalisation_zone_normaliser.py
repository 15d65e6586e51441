"""The zone normaliser end to end: each zone kind, its stages, the assembly and the failures."""
import json
import re
import time

import pytest

import vexa_core
from fixtures.values import b64


def _accepted_json(data):
    try:
        value = json.loads(data)
    except ValueError:
        return False
    return isinstance(value, dict) or (isinstance(value, list) and all(isinstance(v, dict) for v in value))


@pytest.fixture(autouse=True)
def json_test(monkeypatch):
    """The JSON test is a neighbour routine; stand in for it only where the module lacks it."""
    if not hasattr(vexa_core, "is_json"):
        monkeypatch.setattr(vexa_core, "is_json", _accepted_json, raising=False)


def norm(z, data, log, boundary="", debug=False):
    return vexa_core.req_data_normalization(z, data, boundary, log, debug)


def lines(result):
    return result.split("\r\n") if result else []


# --- URI -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("uri, expected", [
    ("/a/" + b64("hello") + "/x/", "/a/hello/x/"),
    ("/a/" + b64("hello")[:-1] + "/x", "/a/hello/x"),
    ("/index.php", "/index.php"),
    ("/a/./b/../c", "/a/c"),
    ("/a%252F%252Fb/", "/a//b/"),
    ("/p/%25c0%25ae%25c0%25ae/q", "/p/../q"),
    ("/A%7eB/Hello World", "/A~B/Hello World"),
    ("/q?x=1&y=" + b64("union select"), "/q?x=1&y=" + b64("union select")),
])
def test_uri(log, uri, expected):
    assert norm("uri", uri, log) == expected
    assert norm("url", uri, log) == expected
    assert log.entries == []


@pytest.mark.parametrize("debug", [True, False])
def test_uri_normalisation_failure_keeps_text(log, debug):
    assert norm("url", "http://[::1/", log, debug=debug) == "http://[::1/"
    expected = [("ERROR", "An error occurred while normalization request data in uri: http://[::1/, Invalid IPv6 URL")]
    assert log.entries == (expected if debug else [])


def test_uri_that_is_not_text_raises(log):
    with pytest.raises(AttributeError):
        norm("uri", 123, log)


# --- JSON bodies -----------------------------------------------------------------------------------

@pytest.mark.parametrize("body, expected", [
    ({"q": b64("hello")}, ["hello", "q"]),
    ({"q": b64("hello")[:-1], "r": b64("hell")[:-2]}, ["aGVsbG8", "hell", "q", "r"]),
    ({"n": 123, "t": True, "z": None}, ["123", "n", "None", "t", "True", "z"]),
    ({"f": 1e16, "g": 1.0, "h": 1.5}, ["1.0", "1.5", "1e+16", "f", "g", "h"]),
    ({"a": {"b": "x"}}, ["a", "b", "x"]),
    ({"a": [1, {"b": 2}]}, ["1", "2", "a", "b"]),
    ({"a": [[1, 2], 3]}, ["3", "[1, 2]", "a"]),
    ({"a": [{"b": {"c": "d"}}]}, ["a", "b", "c", "d", "{'c': 'd'}"]),
    ({"a": ["it's", 'say "x"']}, ["a", "it's", 'say "x"']),
    ({"a": [["it's", 'q"', 7]]}, ["[\"it's\", 'q\"', 7]", "a"]),
    ([{"a": "x"}, {"b": "y"}], ["a", "b", "x", "y"]),
    ({"a": "x&y=z"}, ["a", "x&y=z"]),
    ({"k": "%3Cb%3E"}, ["<b>", "k"]),
    ({"q": "//79", "r": "7aCA"}, ["//79", "7aCA", "q", "r"]),  # Base64 of bytes that are not UTF-8
])
def test_json_body(log, body, expected):
    assert lines(norm("body", json.dumps(body), log)) == expected
    assert log.entries == []


@pytest.mark.parametrize("text, expected", [
    ('{"a": 1, "a": 2}', "2\r\na"),
    ("{}", "{}"),
    ("[]", "[]"),
    ('  {"k": "v"}\n', "k\r\nv"),
])
def test_json_body_text(log, text, expected):
    assert norm("body", text, log) == expected


def test_json_values_fold_white_space_before_decoding(log):
    # In a multipart body the clean-up keeps line breaks; the JSON stage has folded them already.
    body = json.dumps({"k": "a \r\n\t b", "m": b64("hi")[:2] + "\n" + b64("hi")[2:]})
    assert lines(norm("body", body, log, boundary="bnd")) == ["a b", "aG k=", "k", "m"]


def test_json_white_space_is_the_interpreters(log):
    every_code_point = "".join(map(chr, range(0x110000)))
    spaces = re.findall(r"\s", every_code_point)
    near_misses = ["\x1b", "\u180e", "\u200c", "\ufeff", "\u2060"]
    values = {"k%03d" % i: "a" + c + "b%d" % i for i, c in enumerate(spaces + near_misses)}
    result = lines(norm("body", json.dumps(values), log, boundary="bnd"))
    n = len(spaces)
    assert result == sorted(["a b%d" % i for i in range(n)] + ["ab%d" % (n + i) for i in range(len(near_misses))]
                            + list(values), key=str.lower)


def test_json_parse_failure_falls_back_to_key_value_splitting(log, monkeypatch):
    monkeypatch.setattr(vexa_core, "is_json", lambda data: True, raising=False)
    assert norm("body", "a=1&b=" + b64("<x>"), log) == "a=1\r\nb=<x>"
    assert log.entries == [("ERROR", "An error occurred while processing the data in zone body in JSON format: "
                                     "Expecting value: line 1 column 1 (char 0)")]


def test_deep_json_body_is_caught(log, monkeypatch):
    monkeypatch.setattr(vexa_core, "is_json", lambda data: True, raising=False)
    body = '{"a": ' + "[" * 920 + "]" * 920 + "}"
    assert norm("body", body, log) == body
    [(level, message)] = log.entries
    assert level == "ERROR" and message.startswith(
        "An error occurred while processing the data in zone body in JSON format: maximum recursion depth exceeded")


# --- key/value zones ------------------------------------------------------------------------------

@pytest.mark.parametrize("z, text, expected", [
    ("args", "a=1&b=2&a=1", ["a=1", "b=2"]),
    ("args", "a=1&&b=2&", ["a=1", "b=2"]),
    ("args", "a=", ["a"]),
    ("args", "a=b=c", ["a=b=c"]),
    ("args", "=x", ["=x"]),
    ("args", "p=" + b64("word"), ["p=word"]),
    ("args", b64("hello"), ["hello"]),
    ("args", "abc=", ["abc="]),
    ("args", "&&&&", ["&&&&"]),
    ("args", "&&" + b64("x=1"), ["x=1"]),
    ("args", "", []),
    ("args", "k=YWI", ["k=YWI"]),
    ("args", "k=YWJj", ["k=abc"]),
    ("args", b64("key") + "=v", [b64("key") + "=v"]),
    ("args", b64("key") + "=", ["key"]),
    ("args", "  padded  ", ["padded"]),
    ("body", "a=1&b=" + b64("<script>"), ["a=1", "b=<script>"]),
    ("cookie", "a=b; c=d", ["a=b", "c=d"]),
    ("cookie", "sid=" + b64("admin'--"), ["sid=admin'--"]),
    ("other_headers", "Host:example", ["Host: example"]),
    ("other_headers", "X-T: Bearer " + b64("token!"), ["X-T: Bearer token!"]),
    ("other_headers", "X: a    b   c", ["X: a b c"]),
    ("other_headers", "plain " + b64("word"), ["plain " + b64("word")]),
    ("other_headers", "X-Empty:", ["X-Empty"]),
    ("other_headers", b64("word") + " " + b64("word") + ":", ["word word"]),
    ("other_headers", "Accept: */*\r\nHost: h", ["Accept: */*", "Host: h"]),
])
def test_key_value_zones(log, z, text, expected):
    assert lines(norm(z, text, log)) == expected
    assert log.entries == []


def test_zone_without_separators(log, monkeypatch):
    monkeypatch.setattr(vexa_core, "kv_zone", vexa_core.kv_zone + ["ua"])
    monkeypatch.setattr(vexa_core, "b64_zone", vexa_core.b64_zone + ["ua"])
    assert norm("ua", b64("hello world"), log) == "hello world"
    assert log.entries == [("ERROR", "Zone ua is not defined while k/v processing"),
                           ("ERROR", "Delimiter for zone ua is not set")]


def test_zone_lists_are_read_when_used(log, monkeypatch):
    monkeypatch.setattr(vexa_core, "b64_zone", ["uri"])
    assert norm("args", "a=" + b64("hello") + "&x=data:text/html;base64," + b64("<p>"), log) == \
        "a=" + b64("hello") + "&x=data:text/html;base64," + b64("<p>")


# --- embedded payloads ----------------------------------------------------------------------------

P = b64("<script>alert(1)</script>")
DECODED = "<script>alert(1)</script>"


@pytest.mark.parametrize("z, text, expected", [
    ("args", "x=data:text/html;base64," + P, "x=" + DECODED),
    ("args", "x=DATA + :+ T E X T / H T M L ; BASE64 , " + P, "x=" + DECODED),
    ("args", "x=data%3Atext%2Fhtml%3Bbase64%2C" + P, "x=" + DECODED),
    ("args", "x=data:text/html;base64," + P + " then data:text/html;base64," + P, "x=" + DECODED + " then " + DECODED),
    ("args", "x=data:image/png;base64," + P, "x=data:image/png;base64," + P),
    ("args", "x=data:text/html;base64,abc", "x=abc"),
    ("args", "x=data:%0Atext/html;base64," + P, "x=data: text/html;base64," + P),
    ("args", "x=base64_decode('" + P + "')", "x=" + DECODED),
    ("args", 'x=BASE64_DECODE ("' + P + "')", "x=" + DECODED),
    ("args", "x=base64_decode('" + P + "' )", "x=base64_decode('" + P + "' )"),
    ("args", "x=base64_decode('" + b64("<b>?>") + "++ ')", "x=<b>?>"),
    ("args", "x=base64_decode('" + b64("<b>?>") + '+ "+)', "x=base64_decode('" + b64("<b>?>") + '+ "+)'),
    ("args", "x=base64_decode(\"ab+/==+ ')", "x=ab+/=="),
    ("args", "x=data:text/html;base64," + b64("a base64_decode('" + b64("evil") + "') b"), "x=a evil b"),
    ("ua", "Mozilla data:text/html;base64," + P, "Mozilla data:text/html;base64," + P),
    ("referer", "http://h/?q=base64_decode('" + P + "')", "http://h/?q=base64_decode('" + P + "')"),
])
def test_embedded_payloads(log, z, text, expected):
    assert norm(z, text, log) == expected


def test_unclosed_decoder_call_is_not_quadratic(log):
    # A payload run that never meets its closing quote: the "+" it shares with the white space
    # after it must not be re-split at every length.
    text = "x=base64_decode('" + "+" * 200000
    started = time.monotonic()
    assert norm("args", text, log) == text
    assert time.monotonic() - started < 5


# --- assembly -------------------------------------------------------------------------------------

def test_items_differing_in_case_stay_next_to_each_other(log):
    result = lines(norm("args", "zz&Admin&admin&ADMIN&b", log))
    assert sorted(result[:3]) == ["ADMIN", "Admin", "admin"] and result[3:] == ["b", "zz"]


@pytest.mark.parametrize("z, text, expected", [
    ("args", "B=1&a=2", "a=2\r\nB=1"),
    ("args", "a=1&a=%31", "a=1"),
    ("args", "a=1&%0D%0A", "a=1"),
    ("args", "-&%20&&", ""),
    ("ua", "\u041f\u0440\u0438\u0432\u0435\u0442", ""),
    ("ua", "caf\u00e9 \u041f", "cafe"),
    ("referer", "http://h/a?x=1&y=2", "http://h/a?x=1&y=2"),
])
def test_assembly(log, z, text, expected):
    assert norm(z, text, log) == expected


def test_arguments_by_name(log):
    assert vexa_core.req_data_normalization(z="cookie", data="b=1;a=2", boundary="", log=log, debug=False) == \
        "a=2\r\nb=1"


# --- the JSON collector on its own ----------------------------------------------------------------

def test_get_keys_values_order_and_identity():
    keys, values = [], []
    doc = {"b": {"c": 1}, "a": [1, {"x": [2]}, [3, 4]], "0": None}
    out = vexa_core.get_keys_values(doc, keys, values)
    assert out == (["0", "x", "a", "c", "b"], [None, 2, 1, [2], [3, 4], 1])
    assert out[0] is keys and out[1] is values


@pytest.mark.parametrize("value", [[1, "a", None], "text", 5, None])
def test_get_keys_values_collects_nothing_outside_objects(value):
    assert vexa_core.get_keys_values(value, [], []) == ([], [])


def test_get_keys_values_bounds_nesting():
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        vexa_core.get_keys_values({"a": deep}, [], [])
