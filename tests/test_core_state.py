"""Module state created at import, and the logging call."""
import multiprocessing
import os
import threading

import pytest

import vexa_core
from fixtures.values import ZONES, drain



def test_state_after_import():
    c = vexa_core
    assert c.cpu_count == multiprocessing.cpu_count()
    assert c.zones == ZONES
    assert c.b64_zone == ["uri", "args", "cookie", "other_headers", "body"]
    assert c.kv_zone == ["args", "cookie", "other_headers", "body"]
    assert (c.ai_processing_timeout, c.vexa_geoip_resp_timeout, c.limit_body, c.limit_data_dv) == (60, 2, 5120, 51200)
    assert c.zozov_api_uri.startswith("https://") and c.zozov_api_uri.endswith("/zozov/v1?")
    assert c.geoip_api_uri.startswith("https://") and c.geoip_api_uri.endswith("/geoip/v3?")
    assert c.vendor_tls_verify is True
    assert c.by_oi_desc == "by OpenAPI inspection"
    assert c.oi_block_desc == "blocked by OpenAPI inspection"
    assert c.oi_noblock_desc == "not blocked by OpenAPI inspection"
    assert c.openapi_detected_desc == "anomaly detected by OpenAPI inspection"
    assert c.ns.openapi_schemas == {} and c.ns.openapi_schemas_data == {}
    df = c.ns.dv_data_df
    assert list(df.columns) == ZONES and len(df) == 0


def test_server_and_handler_classes():
    import socketserver

    for server, handler, backlog in [("OpenAPIServer", "OpenAPIHandler", 16384),
                                     ("MLServer", "MLHandler", 4096), ("MGMTServer", "MGMTHandler", 4096)]:
        s, h = getattr(vexa_core, server), getattr(vexa_core, handler)
        assert s.__bases__ == (socketserver.ThreadingMixIn, socketserver.TCPServer)
        assert h.__bases__ == (socketserver.BaseRequestHandler,)
        assert s.allow_reuse_address is True and s.request_queue_size == backlog
        assert s.daemon_threads is False


def test_semaphore_admits_four_per_processor():
    sem = vexa_core.ai_semaphore
    permits = vexa_core.cpu_count * 4
    taken = 0
    try:
        for _ in range(permits):
            assert sem.acquire(timeout=1)
            taken += 1
        # The next holder waits, in another process too, until one permit is returned.
        ctx = multiprocessing.get_context("fork")
        got = ctx.Value("i", 0)

        def child():
            got.value = 1 if sem.acquire(timeout=5) else 0
            if got.value:
                sem.release()

        assert not sem.acquire(timeout=0.2)
        p = ctx.Process(target=child)
        p.start()
        sem.release()
        taken -= 1
        p.join(10)
        assert got.value == 1
    finally:
        for _ in range(taken):
            sem.release()


def test_namespace_copies_on_read_and_writes_across_processes(fresh_schema_cache):
    ns = vexa_core.ns
    ns.openapi_schemas = {"a": {"x": 1}}
    copy = ns.openapi_schemas
    copy["b"] = 2
    copy["a"]["x"] = 99
    assert ns.openapi_schemas == {"a": {"x": 1}}

    ctx = multiprocessing.get_context("fork")
    p = ctx.Process(target=lambda: setattr(vexa_core.ns, "openapi_schemas", {"from": "child"}))
    p.start()
    p.join(10)
    assert p.exitcode == 0
    assert ns.openapi_schemas == {"from": "child"}


def test_schema_lock_is_shared_by_processes():
    lock = vexa_core.openapi_schemas_lock
    ctx = multiprocessing.get_context("fork")
    got = ctx.Value("i", -1)

    def child():
        got.value = 1 if lock.acquire(timeout=0.2) else 0

    with lock:
        p = ctx.Process(target=child)
        p.start()
        p.join(10)
    assert got.value == 0


@pytest.mark.parametrize("queue_name", ["q_dv", "q_ec"])
def test_child_items_reach_parent_after_child_ended(queue_name):
    q = getattr(vexa_core, queue_name)
    drain(q)  # records left by earlier tests
    ctx = multiprocessing.get_context("fork")
    item = "x" * (5 * 1024 * 1024)

    def child():
        q.put("first")
        q.put(item)  # a whole request's worth: the child must still exit at once
        os._exit(0)

    p = ctx.Process(target=child)
    p.start()
    p.join(20)
    assert p.exitcode == 0, "the child waited at its exit for its queue items to be taken off"
    assert q.get(timeout=5) == "first"
    assert q.get(timeout=5) == item
    assert q.empty()


def test_queue_item_is_a_copy():
    record = {"a": [1]}
    vexa_core.q_dv.put(record)
    record["a"].append(2)
    assert vexa_core.q_dv.get(timeout=5) == {"a": [1]}


@pytest.mark.parametrize("level, entry", [
    ("warn", "WARNING"), ("error", "ERROR"), ("fatal", "ERROR"), ("debug", "INFO"),
    ("info", "INFO"), ("WARN", "INFO"), ("Warn", "INFO"), ("warning", "INFO"),
])
def test_log_processing_levels(log, events, level, entry):
    vexa_core.log_processing(log, level, "os", "text with %s and {}")
    assert log.entries == [(entry, "text with %s and {}")]
    [record] = events.take()
    assert list(record) == ["agent", "level", "category", "timestamp", "description"]
    assert record["agent"] == "vexa" and record["level"] == level and record["category"] == "os"
    assert record["description"] == "text with %s and {}"
    assert isinstance(record["timestamp"], int)


def test_log_processing_keeps_call_order_and_timestamps(log, events):
    import time

    before = int(time.time())
    vexa_core.log_processing(log, "info", "misc", "one")
    vexa_core.log_processing(log, "info", "misc", "two")
    after = int(time.time())
    # Other tests' background threads may log meanwhile; only these two calls matter.
    records = [r for r in events.take() if r["description"] in ("one", "two")]
    assert [r["description"] for r in records] == ["one", "two"]
    assert all(before <= r["timestamp"] <= after for r in records)


@pytest.mark.parametrize("stdout", ["captured", None])
def test_log_processing_never_raises(events, capsys, monkeypatch, stdout):
    class Broken:
        def info(self, message):
            raise RuntimeError("disk full")

    if stdout is None:
        monkeypatch.setattr("sys.stdout", None)  # a process without standard output
    vexa_core.log_processing(Broken(), "info", "os", "lost")
    expected = "An error occurred while storing event to queue: disk full\n" if stdout else ""
    assert capsys.readouterr().out == expected
    assert events.take() == []


def test_log_processing_lets_interruptions_through(events):
    class Interrupted:
        def info(self, message):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        vexa_core.log_processing(Interrupted(), "info", "os", "x")


def test_log_processing_from_threads_and_forked_children(log, events):
    ctx = multiprocessing.get_context("fork")
    p = ctx.Process(target=vexa_core.log_processing, args=(log, "info", "ml", "from child"))
    p.start()
    p.join(10)
    t = threading.Thread(target=vexa_core.log_processing, args=(log, "info", "ml", "from thread"))
    t.start()
    t.join()
    got = sorted(r["description"] for r in drain(vexa_core.q_ec))
    assert got == ["from child", "from thread"]
