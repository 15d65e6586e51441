"""The intake both record ports share, and bad input on each of them, over real sockets."""
import json
import socket
import threading

import pytest

from fixtures.servers import ERROR_REPLY, NULL, Raw, exchange, ml_server, openapi_server, read_all, record, serving
from fixtures.waiting import eventually

PORTS = {
    # name: (make server, prefix, answer to a good record without models or schemas, arrival level)
    "ml": (ml_server, "ML: ", b"req-1,2", "INFO"),
    "openapi": (openapi_server, "OpenAPI: ", b"req-1,0", None),
}


@pytest.fixture(params=sorted(PORTS))
def port(request, log, short_waits):
    make, prefix, good_answer, arrival = PORTS[request.param]
    mode = 2 if request.param == "ml" else 1
    with serving(make(log)) as server:
        yield server.server_address, log, prefix, record(analysis_mode=mode), good_answer, arrival


def members(n):
    rec = {"request_id": "req-1", "vhost": "shop.test"}
    rec.update({f"m{i}": i for i in range(n - 2)})
    return json.dumps(rec)


def utf8_error(data):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as e:
        return str(e)


BAD_UTF8 = b'{"request_id": "\xff"}'

INTAKE_CASES = [
    # message, level, intake message after the prefix
    ("empty", b"", "INFO", "an empty data was received from Kelvora WAF"),
    ("json-string", b'"text"', "WARNING",
     'an error occurred while processing request: data not in JSON format: "text"'),
    ("json-null", b"null", "WARNING", "an error occurred while processing request: data not in JSON format: null"),
    ("array-of-numbers", b"[1, 2]", "WARNING",
     "an error occurred while processing request: data not in JSON format: [1, 2]"),
    ("truncated", b'{"request_id": "r', "WARNING",
     'an error occurred while processing request: data not in JSON format: {"request_id": "r'),
    ("not-utf8", BAD_UTF8, "ERROR",
     "an error occurred while receiving the request from Kelvora WAF: " + utf8_error(BAD_UTF8)),
    ("14-members", members(14).encode(), "ERROR",
     "invalid number of elements in JSON received from Kelvora WAF: 14 element(s)"),
    ("duplicate-counted-once", (members(14)[:-1] + ', "m0": 0}').encode(), "ERROR",
     "invalid number of elements in JSON received from Kelvora WAF: 14 element(s)"),
    ("empty-array", b"[]", "ERROR", "invalid number of elements in JSON received from Kelvora WAF: 0 element(s)"),
    ("array-of-15-objects", json.dumps([{}] * 15).encode(), "ERROR",
     "an error occurred while extracting vhost/request_id: list indices must be integers or slices, not str"),
    ("no-request-id", json.dumps(record(request_id=None, extra=1)).encode(), "ERROR",
     "an error occurred while extracting vhost/request_id: 'request_id'"),
    ("neither", json.dumps(record(request_id=None, vhost=None, x1=1, x2=2)).encode(), "ERROR",
     "an error occurred while extracting vhost/request_id: 'vhost'"),
]


@pytest.mark.parametrize("message, level, text", [c[1:] for c in INTAKE_CASES], ids=[c[0] for c in INTAKE_CASES])
def test_refused_messages_get_the_error_reply(port, message, level, text):
    address, log, prefix, _, _, _ = port
    assert exchange(address, message) == ERROR_REPLY
    assert log.entries == [(level, prefix + text)]


@pytest.mark.parametrize("debug", [False, True])
def test_accepted_record_and_its_arrival_entry(log, short_waits, debug):
    for make, prefix, good_answer, arrival in PORTS.values():
        log.entries.clear()
        with serving(make(log, debug=debug)) as server:
            mode = 2 if prefix == "ML: " else 1
            assert exchange(server.server_address, record(analysis_mode=mode)) == good_answer
        arrived = [e for e in log.entries if e[1] == "Request req-1 (shop.test) received from Kelvora WAF"]
        # The ML port logs every arrival; the OpenAPI port only when debugging (at debug level).
        assert arrived == ([("INFO", arrived[0][1])] if arrival or debug else [])


def test_fifteen_members_pass_the_count(port):
    address, log, prefix, good, good_answer, _ = port
    assert len(good) == 15
    assert exchange(address, good) == good_answer
    assert not [m for _, m in log.entries if "invalid number" in m]


def test_namespace_failure_closes_without_answer(port, monkeypatch):
    import vexa_core

    address, log, _, good, _, _ = port

    class Unreachable:
        def __getattr__(self, name):
            raise ConnectionRefusedError(111, "Connection refused")

    monkeypatch.setattr(vexa_core, "ns", Unreachable())
    monkeypatch.setattr("socketserver.BaseServer.handle_error", lambda self, request, address: None)
    try:
        reply = exchange(address, good)
    except OSError:  # closed with the record unread: the peer may see a reset
        reply = b""
    assert reply == b""
    assert log.entries == []


# --- bad input: every kind ends with the specified reply or a closed connection, and the port
# --- answers the next good record -------------------------------------------------------------

def send_then_reset(address, payload):
    sock = socket.create_connection(address)
    sock.sendall(payload)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()
    return None


def silent_peer(address, _):
    with socket.create_connection(address) as sock:
        return read_all(sock, timeout=10)  # the idle limit (30 s, scaled down here) ends it


def oversize(address, _):
    sock = socket.create_connection(address)
    chunk = b"x" * (1 << 20)
    received = b""
    try:
        sock.sendall(b'{"a": "')
        for _ in range(70):
            sock.sendall(chunk)
        sock.shutdown(socket.SHUT_WR)
        received = read_all(sock, timeout=30)
    except (ConnectionResetError, BrokenPipeError):
        pass
    finally:
        sock.close()
    return received


def plain(address, payload):
    return exchange(address, payload)


BAD_INPUT = [
    ("not-utf8", plain, BAD_UTF8, {ERROR_REPLY}),
    ("truncated-json", plain, b'{"request_id": "req-1", "vhost": ', {ERROR_REPLY}),
    ("over-size-cap", oversize, None, {ERROR_REPLY, b""}),
    ("silent-open-peer", silent_peer, None, {ERROR_REPLY}),
    ("reset-mid-message", send_then_reset, b'{"request_id": "req-1", "vh', {None}),
]


@pytest.mark.parametrize("send, payload, replies", [c[1:] for c in BAD_INPUT], ids=[c[0] for c in BAD_INPUT])
def test_bad_input_then_a_good_record(port, send, payload, replies):
    address, log, prefix, good, good_answer, _ = port
    threads_before = threading.active_count()
    assert send(address, payload) in replies
    assert exchange(address, good) == good_answer
    # No handler thread is left hanging.
    eventually(lambda: threading.active_count() <= threads_before, 5, "the handler threads to end")


@pytest.mark.parametrize("zone_value", [5, Raw("%%%not base64%%%"), NULL, {"a": 1}], ids=["number", "bad-length", "null", "map"])
def test_zones_that_are_not_base64_text_decode_to_nothing(port, zone_value):
    address, log, prefix, good, good_answer, _ = port
    rec = record(analysis_mode=good["analysis_mode"], args=zone_value, ua=zone_value)
    assert exchange(address, rec) == good_answer
    failed = [m for _, m in log.entries if m.startswith("An error occurred while extracting")]
    assert [m.split(" from request")[0] for m in failed] == [
        "An error occurred while extracting args", "An error occurred while extracting ua"]
