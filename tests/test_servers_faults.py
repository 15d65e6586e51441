"""The three ports under peers that mean harm: what a peer sends reaches the log and the event
collector only as a bounded quote, and idle connections beyond a port's cap wait in the listen
backlog instead of taking threads, while a good request is still answered."""
import hashlib
import json
import re
import socket
import threading
import time

import pytest

import vexa_core
from fixtures.servers import ERROR_REPLY, exchange, ml_server, openapi_server, record, serving
from fixtures.values import drain

KEY = "faults-key"
BIG = 5 * 1024 * 1024
QUOTE = re.compile(r" … \((\d+) characters\)")


def mgmt_server(log):
    return vexa_core.MGMTServer(KEY, "token", {}, {}, "127.0.0.1", 0, log, False)


MAKERS = {"ml": ml_server, "openapi": openapi_server, "mgmt": mgmt_server}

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


def test_over_cap_idle_connections_wait_and_a_good_request_is_answered(log, monkeypatch):
    cap = 4
    # The idle limit of a connection (30 s) becomes 0.15 s: each round of idle peers holds the
    # port that long before the next round is accepted.
    monkeypatch.setattr(vexa_core, "wait_scale", 0.005)
    monkeypatch.setattr(vexa_core.MLServer, "connection_cap", cap)
    threads_before = threading.active_count()
    with serving(ml_server(log)) as server:
        idle = [socket.create_connection(server.server_address) for _ in range(2 * cap)]
        try:
            time.sleep(0.05)
            # Only `cap` connections have a thread; the rest wait in the backlog.
            assert threading.active_count() - threads_before <= cap + 1
            started = time.monotonic()
            assert exchange(server.server_address, record(), timeout=10) == b"req-1,2"
            assert time.monotonic() - started < 1.0
            for sock in idle:
                sock.settimeout(5)
                assert sock.recv(100) == ERROR_REPLY  # each dropped at its own idle limit
        finally:
            for sock in idle:
                sock.close()
    failures = [m for m in log.messages("ERROR") if "timed out" not in m]
    assert failures == []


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
