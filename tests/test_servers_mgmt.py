"""The management port over real sockets on 127.0.0.1: nginx commands, GeoIP lookups, bad input."""
import hashlib
import json
import random
import socket
import struct
import threading
import time

import pytest
from pymemcache.client.base import Client

import vexa_core
from fixtures.api_stub import Answer
from fixtures.sockets import read_all
from fixtures.waiting import eventually

KEY = "install-key-7f3a"
DIGEST = hashlib.sha1(KEY.encode()).hexdigest()
GEO_TOKEN = "geo-t0ken"
NO_PROXY = {"http": None, "https": None}
HEADERS = {"User-Agent": "vexa-test"}
PATH = "/geoip/v3"
ERROR_REPLY = b'{"status": "error"}'
RECEIVED = "Nginx reload/restart request received from Kelvora WAF"
KEY_MISMATCH = "An error occurred during key validation: the hash from the keys does not match"
REFUSED = 'An error occurred while checking the command: command "{}" not in the allowed list'
PROCESSING = "MGMT: an error occurred while processing data: {}"
RECEIVE_FAILED = "MGMT: an error occurred while receiving the request from Kelvora WAF: "


class Mgmt:
    """A real MGMTServer on an ephemeral loopback port, serving in a thread of its own."""

    def __init__(self, log, key=KEY):
        self.log = log
        self.server = vexa_core.MGMTServer(key, GEO_TOKEN, NO_PROXY, HEADERS, "127.0.0.1", 0, log, False)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=20)

    def exchange(self, payload):
        """Sends one message, ends the sending side and gives everything read until the close."""
        if isinstance(payload, (dict, list)):
            payload = json.dumps(payload)
        if isinstance(payload, str):
            payload = payload.encode()
        with self.connect() as s:
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
            return read_all(s)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def mgmt(log):
    servers = []

    def start(key=KEY):
        servers.append(Mgmt(log, key))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


def command(cmd="service nginx reload", digest=DIGEST, **more):
    message = {"command": cmd, **more}
    if digest is not None:
        message["lic_key_sha1"] = digest
    return message


def test_server_keeps_its_settings_and_listens(log):
    server = vexa_core.MGMTServer(KEY, GEO_TOKEN, NO_PROXY, HEADERS, "127.0.0.1", 0, log, True)
    try:
        assert (server._key, server._geo_token, server._sys_proxy, server._headers, server._log,
                server._debug) == (KEY, GEO_TOKEN, NO_PROXY, HEADERS, log, True)
        assert server.RequestHandlerClass is vexa_core.MGMTHandler
        assert server.socket.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR) == 1
        assert not hasattr(server, "_mgmt_server_port")
        # A second server on a held address fails with the binding error.
        with pytest.raises(OSError):
            vexa_core.MGMTServer(KEY, GEO_TOKEN, NO_PROXY, HEADERS, "127.0.0.1",
                                 server.server_address[1], log, False)
    finally:
        server.server_close()


@pytest.mark.parametrize("message, probe, calls, logged", [
    (command(), 3, ["nginx-debug status", "nginx reload"],
     [RECEIVED, 'Command "service nginx reload" received from Kelvora WAF',
      'Command "service nginx reload" completed successfully']),
    (command("service nginx restart"), 3, ["nginx-debug status", "nginx restart"],
     [RECEIVED, 'Command "service nginx restart" received from Kelvora WAF',
      'Command "service nginx restart" completed successfully']),
    # With the debug build running, the command is switched over to it.
    (command("service nginx restart"), 0, ["nginx-debug status", "nginx-debug restart"],
     [RECEIVED, 'Command "service nginx-debug restart" received from Kelvora WAF',
      'Command "service nginx-debug restart" completed successfully']),
    # A message with both members is a command message and gets no reply.
    (command(geoip="8.8.8.8", request_id=4), 3, ["nginx-debug status", "nginx reload"],
     [RECEIVED, 'Command "service nginx reload" received from Kelvora WAF',
      'Command "service nginx reload" completed successfully']),
    (command(digest=DIGEST.upper()), 0, [], [RECEIVED, KEY_MISMATCH]),
    (command(digest=hashlib.sha1(b"other").hexdigest()), 0, [], [RECEIVED, KEY_MISMATCH]),
    (command(digest=DIGEST + " "), 0, [], [RECEIVED, KEY_MISMATCH]),
    (command(digest=int(DIGEST[:12], 16)), 0, [], [RECEIVED, KEY_MISMATCH]),
    (command(digest="é" * 40), 0, [], [RECEIVED, KEY_MISMATCH]),
    (command(digest=None), 0, [], [RECEIVED, PROCESSING.format("'lic_key_sha1'")]),
    (command("service nginx reload "), 0, [], [RECEIVED, REFUSED.format("service nginx reload ")]),
    (command("service  nginx reload"), 0, [], [RECEIVED, REFUSED.format("service  nginx reload")]),
    (command("SERVICE NGINX RELOAD"), 0, [], [RECEIVED, REFUSED.format("SERVICE NGINX RELOAD")]),
    (command("service nginx stop"), 0, [], [RECEIVED, REFUSED.format("service nginx stop")]),
    (command("service nginx reload; id"), 0, [], [RECEIVED, REFUSED.format("service nginx reload; id")]),
    (command(["service", "nginx", "reload"]), 0, [],
     [RECEIVED, REFUSED.format(["service", "nginx", "reload"])]),
])
def test_command_table(mgmt, service_cmd, log, message, probe, calls, logged):
    service_cmd.exit_with("nginx-debug status", probe)
    assert mgmt().exchange(message) == b""
    assert service_cmd.calls() == calls
    assert log.messages() == logged


def test_empty_key_refuses_every_command(mgmt, service_cmd, log):
    # The digest of an empty key is public: it opens nothing.
    assert mgmt(key="").exchange(command(digest=hashlib.sha1(b"").hexdigest())) == b""
    assert service_cmd.calls() == []
    assert log.messages() == [RECEIVED, KEY_MISMATCH]


def test_command_without_service_manager(mgmt, tmp_path, monkeypatch, log):
    empty = tmp_path / "no-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    assert mgmt().exchange(command()) == b""
    probe, received, failed = log.messages()[1:]
    assert probe.startswith("An error occurred while processing nginx-debug service status: ")
    assert received == 'Command "service nginx reload" received from Kelvora WAF'
    assert failed.startswith('An error occurred while executing command "service nginx reload": ')
    assert "service" in failed


def test_commands_on_parallel_connections_run_independently(mgmt, service_cmd):
    service_cmd.exit_with("nginx-debug status", 3)
    server = mgmt()
    threads = [threading.Thread(target=server.exchange, args=(command(),)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(service_cmd.calls()) == ["nginx reload"] * 8 + ["nginx-debug status"] * 8


@pytest.fixture
def geo(vendor_geo, memcached, monkeypatch):
    """The vendor's GeoIP endpoint served on loopback; cache entries of the test's addresses removed."""
    client = Client(memcached)
    used = []

    def address():
        a = "8.{}.{}.{}".format(*random.sample(range(1, 250), 3))
        client.delete("geoip_" + a, noreply=False)
        used.append(a)
        return a

    vendor_geo.address = address
    yield vendor_geo
    for a in used:
        client.delete("geoip_" + a)
    client.close()


VENDOR = {"cc": "NL", "mobile": False, "proxy": True, "hosting": False, "crawler": False, "status": "success"}


@pytest.mark.parametrize("extra, reply_id, logged_id", [
    ({"request_id": "abc-1"}, "abc-1", " (ID: abc-1)"),
    ({"request_id": 17}, "17", " (ID: 17)"),
    ({}, "0", " (ID: 0)"),
    ({"request_id": ""}, "", ""),
])
def test_geoip_success_reply(mgmt, geo, log, extra, reply_id, logged_id):
    geo.answer(PATH, json.dumps(VENDOR))
    ip = geo.address()
    raw = mgmt().exchange({"geoip": ip, **extra})
    reply = json.loads(raw)
    assert list(reply) == ["mobile", "proxy", "hosting", "crawler", "status", "request_id", "country"]
    assert reply == {"mobile": False, "proxy": True, "hosting": False, "crawler": False,
                     "status": "success", "request_id": reply_id, "country": "NL"}
    assert raw == json.dumps(reply).encode()
    assert log.messages() == [
        f"GeoIP request for {ip} received from Kelvora WAF{logged_id}",
        f"GeoIP request for {ip} (NL) has been processed successfully{logged_id}",
    ]
    assert [r.query for r in geo.requests] == [f"geo_token={GEO_TOKEN}&ip={ip}"]


def test_geoip_reply_escapes_non_ascii(mgmt, geo):
    geo.answer(PATH, json.dumps({"status": "success", "cc": "ÅL"}))
    raw = mgmt().exchange({"geoip": geo.address(), "request_id": "ü"})
    assert raw == b'{"status": "success", "request_id": "\\u00fc", "country": "\\u00c5L"}'


@pytest.mark.parametrize("ip, vendor", [
    ("127.0.0.1", VENDOR),
    ("10.1.2.3", VENDOR),
    ("224.0.0.1", VENDOR),
    (None, {"cc": "", "status": "success"}),
    (None, {"cc": "NL", "status": "fail"}),
    (None, {"status": "success"}),
])
def test_geoip_fail_reply(mgmt, geo, log, ip, vendor):
    geo.answer(PATH, json.dumps(vendor))
    ip = ip or geo.address()
    assert json.loads(mgmt().exchange({"geoip": ip, "request_id": "r9"})) == {"status": "fail",
                                                                               "request_id": "r9"}
    assert log.messages()[-1] == f"GeoIP request for {ip} has been processed unsuccessfully (ID: r9)"


def test_geoip_answer_within_the_limit_from_a_slow_endpoint(mgmt, geo, log, monkeypatch):
    # The limit is 2 s times the wait scale: 0.1 s here, against an endpoint that takes 30 s.
    monkeypatch.setattr(vexa_core, "wait_scale", 0.05)
    release = threading.Event()

    def slow(request):
        release.wait(30)
        return Answer(200, json.dumps(VENDOR))

    geo.script(PATH, slow)
    ip = geo.address()
    server = mgmt()
    started = time.monotonic()
    raw = server.exchange({"geoip": ip, "request_id": 5})
    took = time.monotonic() - started
    release.set()
    assert json.loads(raw) == {"status": "fail", "request_id": "5"}
    assert 0.09 <= took < 1.5  # neither the endpoint's 30 s nor the unscaled 2 s
    assert log.messages()[1:] == [
        f"A timeout occurred while receiving GeoIP data for {ip}",
        f"GeoIP request for {ip} has been processed unsuccessfully (ID: 5)",
    ]
    assert log.entries[1][0] == "WARNING"


@pytest.mark.parametrize("message, reply, logged", [
    ({}, ERROR_REPLY, ["MGMT: an error occurred while processing data: unknown command ({})"]),
    ({"request_id": 3}, ERROR_REPLY,
     ["MGMT: an error occurred while processing data: unknown command ({'request_id': 3})"]),
    ("", ERROR_REPLY, ["MGMT: an empty data was received from Kelvora WAF"]),
    ('"text"', ERROR_REPLY,
     ['MGMT: an error occurred while processing request: data not in JSON format: "text"']),
    ('{"command": ', ERROR_REPLY,
     ['MGMT: an error occurred while processing request: data not in JSON format: {"command": ']),
    # Accepted by the shape test, yet not an object: a processing failure without a reply.
    ([], b"", [PROCESSING.format("the message is not a JSON object")]),
    ([command()], b"", [PROCESSING.format("the message is not a JSON object")]),
])
def test_messages_of_neither_kind(mgmt, service_cmd, log, message, reply, logged):
    assert mgmt().exchange(message) == reply
    assert log.messages() == logged
    assert service_cmd.calls() == []


def send_oversize(sock):
    chunk = b"[" * (1 << 20)
    try:
        for _ in range(80):
            sock.sendall(chunk)
    except OSError:
        pass


def reset_mid_message(sock):
    sock.sendall(b'{"geoip": "8.8.')
    time.sleep(0.1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


@pytest.mark.parametrize("case", ["not utf-8", "oversize", "silent peer", "reset"])
def test_bad_input_then_a_good_request(mgmt, log, monkeypatch, case):
    # The idle limit of a connection is scaled: 30 s times 0.02.
    monkeypatch.setattr(vexa_core, "wait_scale", 0.02)
    server = mgmt()
    s = server.connect()
    try:
        if case == "not utf-8":
            s.sendall(b'{"geoip": "\xff\xfe"}')
        elif case == "oversize":
            sender = threading.Thread(target=send_oversize, args=(s,))
            sender.start()
        elif case == "reset":
            reset_mid_message(s)
        if case != "reset":
            try:
                reply = read_all(s)
            except ConnectionResetError:
                reply = b""
            # An oversize sender may see its connection closed before it can read the reply.
            assert reply == ERROR_REPLY or (case == "oversize" and reply == b"")
        if case == "oversize":
            sender.join()
    finally:
        s.close()
    eventually(log.messages, 5, "the failure to be logged")
    (failure,) = log.messages()
    assert failure.startswith(RECEIVE_FAILED)
    assert log.entries[0][0] == "ERROR"
    # The server goes on serving.
    assert server.exchange({}) == ERROR_REPLY


def test_silent_cache_costs_no_thread(mgmt, geo, log, silent_server, monkeypatch):
    # A listener on the cache's port that accepts and never answers: each lookup gives up on the
    # cache well inside the 2 s limit, asks the vendor and answers; no thread stays blocked.
    silent_server.silent = 10**6
    monkeypatch.setattr(vexa_core, "geoip_cache_server", ("127.0.0.1", silent_server.port))
    geo.answer(PATH, json.dumps(VENDOR))
    server = mgmt()
    # The threads themselves, not their count: a thread of an earlier test may end meanwhile.
    threads_before = set(threading.enumerate())
    for _ in range(4):
        reply = json.loads(server.exchange({"geoip": geo.address(), "request_id": "s1"}))
        assert reply["country"] == "NL"
    deadline = time.monotonic() + 5
    while set(threading.enumerate()) - threads_before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert set(threading.enumerate()) - threads_before == set()
    cache_errors = [m for m in log.messages("ERROR")
                    if m.startswith("An error occurred while processing GeoIP data from memcached: ")]
    assert len(cache_errors) == 4
