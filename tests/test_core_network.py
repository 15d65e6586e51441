"""Event-collector sender against a stand-in collector, the port probe, the HTTP session factory."""
import base64
import json
import socket
import threading
import time

import pytest
import requests

import vexa_core
from fixtures.api_stub import ApiStub
from fixtures.sockets import free_port

NO_PROXY = {"http": None, "https": None}


def queue_record(description, level="info", category="misc", **extra):
    record = {"agent": "vexa", "level": level, "category": category, "timestamp": 1700000000,
              "description": description}
    record.update(extra)
    vexa_core.q_ec.put(record)


def run_sender(api_stub, log, event_status=True, headers=None):
    headers = {"User-Agent": "vexa-test"} if headers is None else headers
    return vexa_core.send_log_to_event_collector(event_status, api_stub.url("/set_event"), "the-key", "the-uuid",
                                                 headers, NO_PROXY, log)


def sent_bodies(api_stub):
    return [r.body for r in api_stub.requests if r.path == "/set_event"]


def test_records_are_posted_as_one_batch(api_stub, log, events):
    api_stub.answer("/set_event", '{"status": "success"}')
    queue_record("first", level="warn", category="os")
    queue_record("zażółć – ünïcode")
    headers = {"User-Agent": "vexa-test"}
    assert run_sender(api_stub, log, headers=headers) is True
    assert headers == {"User-Agent": "vexa-test"}

    [req] = api_stub.requests
    assert req.method == "POST" and req.headers["Content-type"] == "application/json"
    assert req.headers["User-Agent"] == "vexa-test"
    req.body.decode("ascii")  # non-ASCII only as \u escapes
    batch = json.loads(req.body)
    assert list(batch) == ["key", "events"] and batch["key"] == "the-key"
    first, second = batch["events"]
    assert list(first) == ["ip", "uuid", "agent", "level", "category", "timestamp", "description"]
    assert first["ip"] == second["ip"] and first["ip"]
    socket.inet_aton(first["ip"])
    assert (first["uuid"], first["agent"], first["level"], first["category"], first["timestamp"]) == \
        ("the-uuid", "vexa", "warn", "os", 1700000000)
    assert base64.b64decode(first["description"]) == b"first"
    assert base64.b64decode(second["description"]).decode("utf-8") == "zażółć – ünïcode"
    assert log.entries == [] and events.take() == []


def test_event_backlog_is_never_bounded_and_goes_in_one_batch(api_stub, log, events):
    api_stub.answer("/set_event", '{"status": "success"}')
    count = vexa_core.dv_queue_bound + 10  # more than the DV records' bound
    for i in range(count):
        queue_record(f"r{i}")
    assert run_sender(api_stub, log) is True
    [body] = sent_bodies(api_stub)
    assert [base64.b64decode(e["description"]) for e in json.loads(body)["events"]] == \
        [f"r{i}".encode() for i in range(count)]
    assert events.take() == []


@pytest.mark.parametrize("event_status", [False, True])
def test_inactive_collector_gets_empty_batch_and_queue_is_emptied(api_stub, log, events, event_status):
    api_stub.answer("/set_event", '{"status": "success"}')
    if not event_status:
        queue_record("dropped")
    assert run_sender(api_stub, log, event_status=event_status) is True
    assert [json.loads(b) for b in sent_bodies(api_stub)] == [{"key": "the-key", "events": []}]
    assert events.take() == []


def test_record_that_cannot_become_an_event_is_skipped(api_stub, log, events):
    api_stub.answer("/set_event", '{"status": "success"}')
    queue_record(5)
    queue_record("surrogate \ud800")
    vexa_core.q_ec.put({"agent": "vexa", "description": "no level"})
    queue_record("kept")
    assert run_sender(api_stub, log) is True
    [body] = sent_bodies(api_stub)
    assert [base64.b64decode(e["description"]) for e in json.loads(body)["events"]] == [b"kept"]
    assert len(log.messages("ERROR")) == 3
    assert all(m.startswith("An error occurred while processing event message: ") for m in log.messages())
    assert [(r["level"], r["category"]) for r in events.take()] == [("error", "misc")] * 3


@pytest.mark.parametrize("status, body, result, message", [
    (200, '{"status": "success", "more": 1}', True, False),
    (201, '{"status": "success"}', True, False),
    (200, '{"status": "fail"}', False, False),
    (200, "{}", False, False),
    (200, '["status", "success"]', False, False),  # JSON but not an object: just unsuccessful
    (200, '"success"', False, False),
    (204, "", False, True),
    (200, "not json", False, True),
    (500, '{"status": "success"}', False, False),
    (302, "", False, False),
])
def test_collector_answers(api_stub, log, events, status, body, result, message):
    api_stub.answer("/set_event", body, status)
    assert run_sender(api_stub, log) is result
    if message:
        [(level, text)] = log.entries
        assert level == "ERROR"
        assert text.startswith("An error occurred while processing data from %s: " % api_stub.url("/set_event"))
        assert [(r["level"], r["category"]) for r in events.take()] == [("error", "api")]
    else:
        assert log.entries == []


def test_refused_connection_is_a_network_error(log, events):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        url = "http://127.0.0.1:%d/set_event" % s.getsockname()[1]
    queue_record("lost")
    assert vexa_core.send_log_to_event_collector(True, url, "k", "u", {}, NO_PROXY, log) is False
    [(level, text)] = log.entries
    assert level == "ERROR" and text.startswith("An error occurred while sending data to %s: " % url)
    assert "Connection refused" in text
    [record] = events.take()
    assert (record["level"], record["category"]) == ("error", "network")


def test_other_send_errors_are_api_errors(api_stub, log, events):
    # A header value the client refuses is not a network failure.
    assert run_sender(api_stub, log, headers={"X-Bad": "a\nb"}) is False
    [record] = events.take()
    assert record["category"] == "api"
    assert record["description"].startswith("An error occurred while sending data to ")


def test_overlapping_runs_send_each_record_once(api_stub, log, events):
    api_stub.answer("/set_event", '{"status": "success"}')
    for i in range(200):
        queue_record("r%d" % i)
    runs = [threading.Thread(target=run_sender, args=(api_stub, log)) for _ in range(2)]
    for t in runs:
        t.start()
    for t in runs:
        t.join(30)
    sent = [base64.b64decode(e["description"]).decode()
            for body in sent_bodies(api_stub) for e in json.loads(body)["events"]]
    assert len(sent_bodies(api_stub)) == 2
    assert sorted(sent) == sorted("r%d" % i for i in range(200))
    assert events.take() == []


def test_bind_socket_free_port_stays_free(log):
    port = free_port()
    assert vexa_core.bind_socket("127.0.0.1", port, log) is True
    with socket.socket() as s:
        s.bind(("127.0.0.1", port))  # without SO_REUSEADDR: the probe left nothing behind
    assert log.entries == []


def test_bind_socket_port_in_use(log, events):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        assert vexa_core.bind_socket("127.0.0.1", port, log) is False
    [(level, text)] = log.entries
    assert level == "ERROR"
    assert text.startswith("An error occurred while binding the socket to 127.0.0.1:%d: " % port)
    assert "Address already in use" in text
    assert [(r["level"], r["category"]) for r in events.take()] == [("error", "network")]


def test_bind_socket_port_in_time_wait(log):
    with socket.socket() as listener:
        # as the service's servers do; Linux lets a port be reused only when both sides asked
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        client = socket.create_connection(("127.0.0.1", port))
        served, _ = listener.accept()
        served.close()  # the side that closes first keeps the port in TIME_WAIT
        client.close()
    assert vexa_core.bind_socket("127.0.0.1", port, log) is True


@pytest.mark.parametrize("host", ["192.0.2.123", "no-such-host.invalid"])
def test_bind_socket_unusable_address(log, host):
    assert vexa_core.bind_socket(host, free_port(), log) is False
    assert log.messages("ERROR")[0].startswith("An error occurred while binding the socket to %s:" % host)


@pytest.mark.parametrize("port, error", [(70000, OverflowError), (-1, OverflowError), ("80", TypeError)])
def test_bind_socket_raises_for_non_socket_errors(log, port, error):
    with pytest.raises(error):
        vexa_core.bind_socket("127.0.0.1", port, log)
    assert log.entries == []


def test_init_session_ignores_environment(api_stub, monkeypatch):
    api_stub.answer("/ping", "pong")
    dead_proxy = "http://127.0.0.1:%d" % free_port()
    for var in ("http_proxy", "HTTP_PROXY", "all_proxy"):
        monkeypatch.setenv(var, dead_proxy)
    for var in ("no_proxy", "NO_PROXY"):
        monkeypatch.delenv(var, raising=False)
    with pytest.raises(requests.exceptions.ProxyError):
        requests.Session().get(api_stub.url("/ping"), timeout=5)
    first, second = vexa_core.init_session(), vexa_core.init_session()
    assert isinstance(first, requests.Session) and first is not second
    assert first.trust_env is False
    assert first.get(api_stub.url("/ping"), timeout=5).text == "pong"


# --- the whole exchange against one clock, and no redirect -------------------------------------


@pytest.mark.parametrize("part", ["headers", "body", "last body"])
@pytest.mark.parametrize("method", ["get", "post"])
def test_a_dripping_answer_is_ended_by_the_deadline(part, method):
    from conftest import DrippingServer
    from fixtures.waiting import eventually

    # 100 bytes 0.2 s apart: the whole answer would take 20 s and more, each read only 0.2 s.
    server = DrippingServer(part)
    try:
        session = vexa_core.init_session()
        started = time.monotonic()
        with pytest.raises(requests.exceptions.Timeout, match="no whole answer within 1 seconds"):
            getattr(session, method)(server.url + "/x", timeout=1, proxies=NO_PROXY)
        assert time.monotonic() - started < 10
        # The connection itself was ended, not left dripping behind the caller.
        eventually(server.cut_off.is_set, 10, "the dripping connection to be ended")
    finally:
        server.close()


_EXIT_CHILD = """
import atexit, sys, threading

# Registered first, so it runs last: after the module's own steps at exit, before finalisation.
atexit.register(lambda: print([t.name for t in threading.enumerate() if "watchdog" in t.name]))
import vexa_core
vexa_core.init_session().get(sys.argv[1], timeout=5, proxies={"http": None, "https": None})
"""


def test_the_watchdog_is_gone_before_the_interpreter_is_finalised(api_stub):
    # A daemon thread that wakes during finalisation crashes the exit now and then.
    import os
    import subprocess
    import sys

    api_stub.answer("/ping", "pong")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", _EXIT_CHILD, api_stub.url("/ping")], env=env, capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "[]\n"), done.stderr


def test_an_answer_within_the_time_is_untouched(api_stub):
    api_stub.answer("/ping", "pong" * 1000)
    session = vexa_core.init_session()
    for _ in range(3):  # over one kept connection
        assert session.post(api_stub.url("/ping"), data=b"x", timeout=5).text == "pong" * 1000


SECRET = "the-secret-key"


def _hash_poll_form(url, path, log):
    return vexa_core.pel_openapi_nginx_get_hash(url, {"key": SECRET}, {}, NO_PROXY, log, False)


def _hash_poll_json(url, path, log):
    return vexa_core.pel_openapi_nginx_get_hash(url, json.dumps({"key": SECRET}),
                                                {"Content-type": "application/json"}, NO_PROXY, log, False)


def _dv_upload(url, path, log):
    return vexa_core.dv_sender(["record"], url, NO_PROXY, {}, {"key": SECRET}, log, False)


def _zozov(url, path, log):
    return vexa_core.get_zozov(str(path / "cc.db"), str(path), SECRET, NO_PROXY, {}, log)


@pytest.mark.parametrize("status", [302, 307, 308])
@pytest.mark.parametrize("exchange, path", [
    (_hash_poll_form, "/get_dyn_wl_hash"),
    (_hash_poll_json, "/get_openapi_url_hash"),
    (_dv_upload, "/set_dv_data_uri"),
    (_zozov, "/zozov/v1"),
])
def test_a_redirect_is_refused_and_the_key_stays_home(api_stub, vendor_geo, log, short_waits, tmp_path, exchange,
                                                      path, status):
    other = ApiStub()
    try:
        other.answer(path, '{"status": "success", "hash": "stolen"}')
        api_stub.answer(path, b"", status, headers={"Location": other.url(path) + "?moved=1"})
        result = exchange(api_stub.url(path) if exchange is not _zozov else None, tmp_path, log)
        assert other.requests == []
        assert result in (None, False)
        [message] = [m for m in log.messages() if "redirects" in m]
        assert f"the answer {status} redirects to another address, which is not followed" in message
        assert SECRET not in "".join(log.messages())
    finally:
        other.close()
