"""Message intake: the receiver on real sockets, the JSON shape test, Base64 zone values."""
import itertools
import json
import socket
import threading
import time

import pytest

import vexa_core
from fixtures.values import b64


def send_pieces(sock, pieces, pause=0.05, close=False):
    def run():
        try:
            for piece in pieces:
                sock.sendall(piece)
                time.sleep(pause)
            if close:
                sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


class RecordingSocket:
    """The service's socket, with the size of every read it is asked for kept."""

    def __init__(self, sock):
        self.sock, self.asked = sock, []

    def fileno(self):
        return self.sock.fileno()

    def recv(self, n):
        self.asked.append(n)
        return self.sock.recv(n)


# Texts that the interpreter's reader accepts, each with "}" bytes inside (in strings, in inner
# objects) at which a transport may pause.
WHOLE = [
    '{"a": {"b": 1}, "c": "x}y"}',
    '{"vhost": "h", "body": "e30=", "q": {"}": "{}"}, "n": [1.5e+3, -0, 0.25E-2, NaN, -Infinity]}',
    '{"s": "\\"}\\\\}", "u": "\\ud800\\u00e9}", "t": true, "f": false, "z": null}',
    '{"l": [{"a": {}}, {"b": {"c": {}}}]}',
    '{"é}": "ü}"}',
]


@pytest.mark.parametrize("text", WHOLE)
def test_message_paused_after_inner_brace_arrives_whole(tcp_pair, text):
    json.loads(text)
    data = text.encode()
    cuts = [i + 1 for i, b in enumerate(data[:-1]) if b == ord("}")]
    assert cuts
    waf, service = tcp_pair
    for cut in cuts:
        send_pieces(waf, [data[:cut], data[cut:]])
        assert vexa_core.kw_socket_receiver(service) == data


def test_message_in_many_small_pieces(tcp_pair):
    waf, service = tcp_pair
    data = json.dumps({"k%d" % i: {"v": "}" * (i % 3)} for i in range(20)}).encode()
    send_pieces(waf, [data[i:i + 7] for i in range(0, len(data), 7)], pause=0.005)
    assert vexa_core.kw_socket_receiver(service) == data


def test_long_message_read_in_chunks_of_at_most_32768(tcp_pair):
    waf, service = tcp_pair
    data = json.dumps({"body": "x" * 150000, "inner": {"a": "}"}}).encode()
    send_pieces(waf, [data[i:i + 20000] for i in range(0, len(data), 20000)], pause=0.01)
    rec = RecordingSocket(service)
    assert vexa_core.kw_socket_receiver(rec) == data
    assert len(rec.asked) >= 5 and set(rec.asked) == {32768}


# Texts ending with "}" that no further bytes can make a JSON text: answered at once, with the
# peer still connected.
NEVER_JSON = [
    '{"a": 1}}', '{"a" 1}', '[1}', '{"a": 01}', '{"a": "\x01"}', '{"a": tru}', '{"a": 1,}',
    '\ufeff{}', '{} {}', '{"a": -}', '{"a": 1.}', '{"a": 1e}', '{"a": "\\x"}', '{"a": "\\u12g4"}',
    "{'a': 1}", '{"a": [1,]}', '{"a": infinity}', 'x{}',
]


@pytest.mark.parametrize("text", NEVER_JSON)
def test_broken_message_is_returned_at_once(tcp_pair, text, monkeypatch):
    with pytest.raises(ValueError):
        json.loads(text)
    monkeypatch.setattr(vexa_core, "wait_scale", 0.05)  # a wrong "wait for more" fails fast
    waf, service = tcp_pair
    waf.sendall(text.encode())
    assert vexa_core.kw_socket_receiver(service) == text.encode()


def test_message_after_line_end_waits_for_close(tcp_pair):
    waf, service = tcp_pair
    start = time.monotonic()
    send_pieces(waf, [b'{"a": 1}\n'], pause=0.3, close=True)
    assert vexa_core.kw_socket_receiver(service) == b'{"a": 1}\n'
    assert time.monotonic() - start >= 0.25


def test_peer_closing_at_once_gives_empty_bytes(tcp_pair):
    waf, service = tcp_pair
    waf.shutdown(socket.SHUT_WR)
    assert vexa_core.kw_socket_receiver(service) == b""


def test_silent_peer_times_out(tcp_pair, monkeypatch):
    monkeypatch.setattr(vexa_core, "wait_scale", 0.01)  # the 30 s idle limit becomes 0.3 s
    waf, service = tcp_pair
    waf.sendall(b'{"a": ')
    start = time.monotonic()
    with pytest.raises(socket.timeout):
        vexa_core.kw_socket_receiver(service)
    assert 0.2 <= time.monotonic() - start < 5


def test_dribbling_peer_is_ended_at_the_message_deadline(tcp_pair, monkeypatch):
    monkeypatch.setattr(vexa_core, "wait_scale", 0.01)  # idle 0.3 s, whole message 1.2 s
    waf, service = tcp_pair
    send_pieces(waf, [b'{"a": "'] + [b"x"] * 200, pause=0.1)  # each read well inside the idle limit
    start = time.monotonic()
    with pytest.raises(socket.timeout):
        vexa_core.kw_socket_receiver(service)
    assert 1.0 <= time.monotonic() - start < 5


def test_oversize_stream_is_refused(tcp_pair):
    waf, service = tcp_pair
    chunk = b"x" * (1 << 20)
    send_pieces(waf, [b'{"a": "'] + [chunk] * 65, pause=0)
    with pytest.raises(OSError, match="message longer than 67108864 bytes"):
        vexa_core.kw_socket_receiver(service)


def test_reset_connection_raises(tcp_pair):
    waf, service = tcp_pair
    waf.sendall(b'{"a": ')
    waf.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    waf.close()
    with pytest.raises(ConnectionResetError):
        vexa_core.kw_socket_receiver(service)


@pytest.mark.parametrize("data, expected", [
    ("{}", True), (' \n{"a": 1} \t', True), ("[]", True), ('[{}, {"a": [1]}]', True),
    ('{"a": NaN, "a": 2}', True), ('{"\\ud800": 1}', True), ('{"n": 123456789012345678901234567890}', True),
    ("[1]", False), ("[{}, 1]", False), ("[[{}]]", False), ('"a"', False), ("1", False), ("NaN", False),
    ("null", False), ("true", False), ("", False), ("{}{}", False), ('{"a": 1', False), ("\ufeff{}", False),
    ('{"a": "\x01"}', False), (None, False), (5, False), (b"{}", False), (bytearray(b'{"a": 1}'), False),
])
def test_is_json(data, expected):
    assert vexa_core.is_json(data) is expected


def ref_is_json(data):
    try:
        doc = json.loads(data)
    except Exception:
        return False
    return isinstance(doc, dict) or (isinstance(doc, list) and all(isinstance(i, dict) for i in doc))


class Text(str):
    pass


def test_is_json_equals_the_readers_verdict_over_every_short_text():
    # White space the reader skips and white space it does not, a mark it refuses, and the
    # characters that begin each kind of value.
    alphabet = [" ", "\t", "\n", "\r", "\x0b", "\xa0", "\ufeff", "{", "}", "[", "]", '"', "1", ","]
    texts = ["".join(t) for n in range(5) for t in itertools.product(alphabet, repeat=n)]
    for data in texts:
        assert vexa_core.is_json(data) is ref_is_json(data), repr(data)
    for data in [Text(" {}"), Text("x")]:
        assert vexa_core.is_json(data) is ref_is_json(data), repr(data)
    # Only a text can be a message, whatever the reader would make of bytes.
    for data in [b" {}", b"\xef\xbb\xbf{}", bytearray(b"[{}]"), b"1"]:
        assert vexa_core.is_json(data) is False, repr(data)


@pytest.mark.parametrize("depth", [100_000, 10_000_000])
def test_is_json_deep_nesting_is_false(depth):
    assert vexa_core.is_json('{"a": ' * depth + "1" + "}" * depth) is False
    assert vexa_core.is_json("[" * depth + "]" * depth) is False


def test_is_json_moderate_nesting_is_true():
    assert vexa_core.is_json('{"a": ' * 200 + "{}" + "}" * 200) is True


@pytest.mark.parametrize("value, expected", [
    (b64(b"hello"), "hello"),
    ("aGVs bG8=", "hello"),
    ("aGVsb\r\nG8=", "hello"),
    ("aGVsbG8=trailing text", "hello"),
    ("a-G_Vsb\u00e9G8=", "hello"),       # bytes outside the alphabet are skipped
    ("aG=VsbG8=", "hello"),               # "=" in the second place of a group is skipped
    (b64(b"A\xffB"), "AB"),
    (b64(b"\xc0\xafok\xed\xa0\x80"), "ok"),  # over-long form and encoded surrogate dropped
    (b64("zażółć €".encode()), "zażółć €"),
    ("", ""),
])
def test_get_dyn_b64_v(log, value, expected):
    assert vexa_core.get_dyn_b64_v({"body": value}, "body", "r1", log) == expected
    assert log.entries == []


@pytest.mark.parametrize("jdata", [
    {"body": "aGVsbG8"},        # unpadded, 7 characters
    {"body": "aGVsbG8=x"[:1]},  # one character left over
    {"uri": "aGVsbG8="},        # member missing
    {"body": 5},
    {"body": "\ud800QQ=="},     # cannot be encoded as UTF-8
])
def test_get_dyn_b64_v_failures(log, events, jdata):
    assert vexa_core.get_dyn_b64_v(jdata, "body", "req-7", log) == ""
    [(level, message)] = log.entries
    assert level == "ERROR" and message.startswith("An error occurred while extracting body from request req-7: ")
    [record] = events.take()
    assert (record["level"], record["category"]) == ("error", "parsing")
