"""The three ports under peers that mean harm: what a peer sends reaches the log and the event
collector only as a bounded quote, and idle connections cannot hold a port: at its cap, the one
silent longest is closed for a new connection, while threads stay bounded and no connection that
sent its message is dropped."""
import hashlib
import json
import re
import socket
import threading
import time

import pytest

import vexa_core
from fixtures.servers import ERROR_REPLY, exchange, ml_server, openapi_server, record, serving
from fixtures.sockets import read_all
from fixtures.values import drain
from fixtures.waiting import eventually

KEY = "faults-key"
BIG = 5 * 1024 * 1024
QUOTE = re.compile(r" … \((\d+) characters\)")


def mgmt_server(log):
    return vexa_core.MGMTServer(KEY, "token", {}, {}, "127.0.0.1", 0, log, False)


MAKERS = {"ml": ml_server, "openapi": openapi_server, "mgmt": mgmt_server}
SERVER_CLASSES = {"ml": vexa_core.MLServer, "openapi": vexa_core.OpenAPIServer, "mgmt": vexa_core.MGMTServer}

HOSTILE = [
    # port, message, what the quoted text is
    ("ml", b"x" * BIG, "not JSON"),
    ("openapi", b"x" * BIG, "not JSON"),
    ("mgmt", b"x" * BIG, "not JSON"),
    ("mgmt", json.dumps({"neither": "y" * BIG}).encode(), "unknown kind"),
    ("mgmt", json.dumps({"command": "z" * BIG, "lic_key_sha1": hashlib.sha1(KEY.encode()).hexdigest()}).encode(),
     "refused command"),
    ("ml", json.dumps(record(request_id="r" * BIG, vhost="v" * BIG)).encode(), "request id and host"),
]


@pytest.mark.parametrize("port, message, kind", HOSTILE, ids=[f"{p}-{k}" for p, _, k in HOSTILE])
def test_peer_text_is_quoted_bounded(log, port, message, kind):
    # At the service's own waits: shortened, the receive deadline (120 s) would leave a few
    # milliseconds for a 5 MB message, which a busy machine does not deliver in time.
    drain(vexa_core.q_ec)
    with serving(MAKERS[port](log)) as server:
        reply = exchange(server.server_address, message)
    assert reply in (ERROR_REPLY, b"", b"r" * BIG + b",2")
    events = drain(vexa_core.q_ec)
    texts = log.messages() + [v for e in events for v in e.values() if isinstance(v, str)]
    assert texts
    for t in texts:  # each quote at most 1,024 characters of peer text, the rest of a message short
        assert len(t) < 1024 * max(1, len(QUOTE.findall(t))) + 300
    counts = [int(n) for t in texts for n in QUOTE.findall(t)]
    assert counts and min(counts) >= BIG


GOOD = {  # port: a good request and its answer
    "ml": (record(), b"req-1,2"),
    "openapi": (record(analysis_mode=1), b"req-1,0"),
    "mgmt": ({"geoip": "8.8.8.8", "request_id": "g1"}, None),
}
CLOSED_FOR_NEWER = "closed for a newer connection"


def geoip_answer(ip, *args):
    return {"cc": "DE", "status": "success"}


@pytest.mark.parametrize("port", ["ml", "openapi", "mgmt"])
def test_idle_connections_at_the_cap_make_room_for_a_good_request(log, monkeypatch, port):
    # At the service's own waits: an idle peer keeps its connection 30 s unless room is made.
    cap = 4
    monkeypatch.setattr(vexa_core, "wait_scale", 1.0)
    monkeypatch.setattr(SERVER_CLASSES[port], "connection_cap", cap)
    monkeypatch.setattr(vexa_core, "get_geoip", geoip_answer)
    message, answer = GOOD[port]
    threads_before = threading.active_count()
    idle = []
    with serving(MAKERS[port](log)) as server:
        try:
            for round_ in range(3):  # the port full of idle peers, then more of them
                idle += [socket.create_connection(server.server_address) for _ in range(2 * cap)]
                started = time.monotonic()
                reply = exchange(server.server_address, message, timeout=10)
                assert time.monotonic() - started < 2
                if answer is not None:
                    assert reply == answer
                else:
                    assert json.loads(reply)["country"] == "DE"
                # The cap's threads; those of the connections closed for newer ones end at once.
                eventually(lambda: threading.active_count() - threads_before <= cap + 1, 10,
                           lambda: f"{threading.active_count() - threads_before} threads for {cap} connections")
            # The oldest were closed for newer ones, each with the error reply; the newest are still
            # held and end as ordinary empty messages when their peer goes.
            for sock in idle[:-cap]:
                sock.settimeout(10)
                assert sock.recv(100) == ERROR_REPLY
        finally:
            for sock in idle:
                sock.close()
    errors = log.messages("ERROR")
    assert errors and all(CLOSED_FOR_NEWER in m for m in errors), errors


def test_connections_that_sent_their_message_are_never_closed_for_newer(log, monkeypatch):
    cap = 2
    monkeypatch.setattr(vexa_core, "wait_scale", 1.0)
    monkeypatch.setattr(vexa_core.MGMTServer, "connection_cap", cap)
    journal = []  # ("start" or "end", request id) of each lookup, in order

    def slow_geoip_answer(ip, *args):
        journal.append(("start", ip))
        time.sleep(0.5)
        journal.append(("end", ip))
        return geoip_answer(ip)

    monkeypatch.setattr(vexa_core, "get_geoip", slow_geoip_answer)
    with serving(mgmt_server(log)) as server:
        results = {}

        def lookup(k):
            # The request id as the address: the journal tells the lookups apart.
            results[k] = exchange(server.server_address, {"geoip": k, "request_id": k}, timeout=10)

        busy = [threading.Thread(target=lookup, args=(f"busy-{k}",)) for k in range(cap)]
        for t in busy:
            t.start()
        eventually(lambda: sum(what == "start" for what, _ in journal) == cap, 10, "both lookups under way")
        idle = [socket.create_connection(server.server_address) for _ in range(cap)]
        try:
            lookup("late")
            for t in busy:
                t.join(10)
        finally:
            for sock in idle:
                sock.close()
    assert {k: json.loads(v)["country"] for k, v in results.items()} == {"busy-0": "DE", "busy-1": "DE",
                                                                         "late": "DE"}
    # The busy connections kept their slots: the late one had one only once a lookup had ended.
    assert journal.index(("start", "late")) > journal.index(next(e for e in journal if e[0] == "end")), journal


def test_a_port_at_its_cap_still_shuts_down(log, monkeypatch):
    monkeypatch.setattr(vexa_core, "wait_scale", 1.0)
    monkeypatch.setattr(vexa_core.OpenAPIServer, "connection_cap", 1)
    server = openapi_server(log)
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    held = [socket.create_connection(server.server_address) for _ in range(2)]
    try:
        time.sleep(0.1)
        started = time.monotonic()
        server.shutdown()
        assert time.monotonic() - started < 2
    finally:
        for sock in held:
            sock.close()
        server.server_close()
        thread.join(10)


def test_connections_leave_nothing_behind_in_the_after_fork_registry(log, short_waits):
    # Each connection's thread uses the manager's proxies; nothing it registers may outlive it.
    from multiprocessing import util

    with serving(ml_server(log)) as server:
        assert exchange(server.server_address, record()) == b"req-1,2"
        before = len(util._afterfork_registry)
        for i in range(50):
            assert exchange(server.server_address, record(request_id=f"r{i}")) == f"r{i},2".encode()
        assert len(util._afterfork_registry) == before


def test_a_burst_beyond_the_old_backlog_waits_and_is_answered(log):
    """300 connections at once, more than a backlog of 64 holds: each completes its connection while the
    accept loop is not even running, and each is answered once it runs. The kernel caps every backlog at
    net.core.somaxconn (4,096 on current kernels, 128 on older ones): the burst stays within it."""
    with open("/proc/sys/net/core/somaxconn") as f:
        burst = min(300, int(f.read()))
    assert burst > 64
    server = ml_server(log)
    try:
        socks = []
        try:
            for k in range(burst):
                sock = socket.create_connection(server.server_address, timeout=0.5)
                socks.append(sock)
                sock.sendall(json.dumps(record(request_id=f"b{k}")).encode())
                sock.shutdown(socket.SHUT_WR)
            thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
            thread.start()
            try:
                replies = []
                for sock in socks:
                    sock.settimeout(30)
                    replies.append(read_all(sock, 30))
            finally:
                server.shutdown()
                thread.join(10)
        finally:
            for sock in socks:
                sock.close()
    finally:
        server.server_close()
    assert replies == [f"b{k},2".encode() for k in range(burst)]
