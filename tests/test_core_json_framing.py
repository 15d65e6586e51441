"""The receiver's JSON framing held to the interpreter's JSON reader over generated texts."""
import json
import random

import pytest

import vexa_core


def _string(rnd):
    pieces = []
    for _ in range(rnd.randrange(6)):
        kind = rnd.random()
        if kind < 0.5:
            pieces.append(rnd.choice("ab Z09:,{}[]'/"))
        elif kind < 0.7:
            pieces.append(rnd.choice(['\\"', "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"]))
        elif kind < 0.85:
            pieces.append("\\u{:04x}".format(rnd.choice([0x41, 0xE9, 0x4F60, 0xD800, 0xDC00, 0x0])))
        else:
            pieces.append(rnd.choice(["é", "你", "\U0001F600"]))
    return '"' + "".join(pieces) + '"'


def _number(rnd):
    text = rnd.choice(["", "-"]) + rnd.choice(["0", "7", "120", "98765"])
    if rnd.random() < 0.4:
        text += "." + rnd.choice(["0", "5", "25"])
    if rnd.random() < 0.3:
        text += rnd.choice("eE") + rnd.choice(["", "+", "-"]) + rnd.choice(["1", "10"])
    return text


def _space(rnd):
    return "".join(rnd.choice(" \t\r\n") for _ in range(rnd.choice([0, 0, 0, 1, 2])))


def _value(rnd, depth):
    kind = rnd.random() if depth < 4 else rnd.random() * 0.5
    if kind < 0.15:
        return _string(rnd)
    if kind < 0.3:
        return _number(rnd)
    if kind < 0.45:
        return rnd.choice(["true", "false", "null", "NaN", "Infinity", "-Infinity"])
    if kind < 0.7:
        items = [_space(rnd) + _value(rnd, depth + 1) + _space(rnd) for _ in range(rnd.randrange(4))]
        return "[" + ",".join(items) + "]" if items else "[" + _space(rnd) + "]"
    members = [_space(rnd) + _string(rnd) + _space(rnd) + ":" + _space(rnd) + _value(rnd, depth + 1) + _space(rnd)
               for _ in range(rnd.randrange(4))]
    return "{" + ",".join(members) + "}" if members else "{" + _space(rnd) + "}"


def _accepted(data):
    try:
        json.loads(data)
        return True
    except ValueError:
        return False


def _texts(seed, count):
    rnd = random.Random(seed)
    for _ in range(count):
        yield (_space(rnd) + _value(rnd, 0) + _space(rnd)).encode("utf-8")


def test_generated_texts_and_every_prefix_agree_with_the_reader():
    for data in _texts(11, 1500):
        assert vexa_core._json_framing_verdict(data) == "complete", data
        for end in range(len(data)):
            prefix = data[:end]
            verdict = vexa_core._json_framing_verdict(prefix)
            # A beginning of a JSON text is never refused, and it is whole exactly when the reader
            # takes it.
            assert verdict != "invalid", prefix
            assert (verdict == "complete") == _accepted(prefix), prefix


def test_damaged_texts_are_complete_exactly_when_the_reader_takes_them():
    rnd = random.Random(12)
    for data in _texts(13, 1500):
        if not data:
            continue
        i = rnd.randrange(len(data))
        damaged = data[:i] + rnd.choice([b"", b",", b"}", b"]", b":", b'"', b"x", b"0", b" ", b"\\"]) + data[i + 1:]
        try:
            damaged.decode("utf-8")
        except UnicodeDecodeError:
            continue  # the framing judges the JSON grammar of ASCII and UTF-8 texts only
        assert (vexa_core._json_framing_verdict(damaged) == "complete") == _accepted(damaged), damaged


@pytest.mark.parametrize("data, verdict", [
    (b"", "unfinished"), (b"  ", "unfinished"), (b"{}", "complete"), (b'{"a": [1, 2]} ', "complete"),
    (b'{"a": ', "unfinished"), (b"{}}", "invalid"), (b"{} {}", "invalid"), (b"[1,]", "invalid"),
    (b'"\x01"', "invalid"), (b"01", "invalid"), (b"tru", "unfinished"), (b"trux", "invalid"),
])
def test_framing_table(data, verdict):
    assert vexa_core._json_framing_verdict(data) == verdict
