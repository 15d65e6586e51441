"""DV uploads against the stand-in WAF API, and the table published through the manager namespace."""
import base64
import multiprocessing
import threading
import time

import pandas as pd
import pytest

import vexa_core
from fixtures.api_stub import ApiStub
from fixtures.waiting import eventually

NO_PROXY = {"http": None, "https": None}
HEADERS = {"User-Agent": "vexa-test"}
COOKIE = {"key": "the-key"}
PATH = "/set_dv_data_uri"
PREPARING = "The data is being prepared for sending to Kelvora WAF DV"
SENT = "The request has been sent to Kelvora WAF DV: {}"
RETRY = "An error occurred while interacting with Kelvora WAF DV, retrying after 30 seconds: {}"
SEND_FAILED = "An error occurred while sending data to {}: "


def send(url, records, log, debug=False):
    vexa_core.dv_sender(records, url, NO_PROXY, HEADERS, COOKIE, log, debug)


def uploads(stub):
    return [r for r in stub.requests if r.path == PATH]


@pytest.mark.parametrize("records, debug, messages", [
    ([], True, [PREPARING]),
    ([], False, []),
    (["", None, ""], True, [PREPARING]),
    (iter(["", ""]), False, []),
])
def test_nothing_to_send(api_stub, log, records, debug, messages):
    send(api_stub.url(PATH), records, log, debug)
    assert log.messages() == messages
    assert api_stub.requests == []


def test_body_is_the_records_base64_and_nothing_else(api_stub, log, events):
    api_stub.answer(PATH, status=204)
    record = '[{"uri": "/zażółć?a=1", "id": "r1"}]'
    send(api_stub.url(PATH), [record, "", "second"], log)
    first, second = uploads(api_stub)
    assert first.method == "POST"
    assert first.body == base64.b64encode(record.encode("utf-8"))
    assert second.body == b"c2Vjb25k"
    assert first.headers["Cookie"] == "key=the-key"
    assert first.headers["User-Agent"] == "vexa-test"
    assert "Content-Type" not in first.headers
    assert log.messages() == [SENT.format("<Response [204]>")] * 2
    assert [(e["level"], e["category"]) for e in events.take()] == [("info", "api")] * 2


@pytest.mark.parametrize("statuses", [
    [204],
    [226, 500, 200],
    [300, 503, 503, 209],
])
def test_refused_uploads_are_repeated_until_taken(api_stub, log, events, short_waits, statuses):
    stamps = []

    def serve(rec):
        stamps.append(time.monotonic())
        return next_answer(rec)

    api_stub.answer_in_turn(PATH, [(s, b"") for s in statuses])
    next_answer = api_stub.answers[PATH]
    api_stub.script(PATH, serve)
    send(api_stub.url(PATH), ["one record"], log)

    bodies = [r.body for r in uploads(api_stub)]
    assert bodies == [base64.b64encode(b"one record")] * len(statuses)
    expected = [RETRY.format(f"<Response [{s}]>") for s in statuses[:-1]]
    assert log.messages() == expected + [SENT.format(f"<Response [{statuses[-1]}]>")]
    levels = [(e["level"], e["category"]) for e in events.take()]
    assert levels == [("error", "api")] * (len(statuses) - 1) + [("info", "api")]
    assert all(b - a >= 30 * short_waits.wait_scale for a, b in zip(stamps, stamps[1:]))


def test_record_is_kept_through_a_refused_connection(log, events, monkeypatch, refused_url):
    # Nothing listens on the port at first; the stand-in opens it after the first failure.
    monkeypatch.setattr(vexa_core, "wait_scale", 0.02)
    port = int(refused_url.rsplit(":", 1)[1])
    url = refused_url + PATH
    worker = threading.Thread(target=send, args=(url, ["first", "second"], log))
    worker.start()
    eventually(log.messages, 10, "the first failure to be logged")
    stub = ApiStub(port)
    try:
        stub.answer(PATH, status=200)
        worker.join(10)
        assert not worker.is_alive()
        assert [r.body for r in uploads(stub)] == [b"Zmlyc3Q=", b"c2Vjb25k"]
    finally:
        stub.close()
    msgs = log.messages()
    assert msgs[0].startswith(SEND_FAILED.format(url)) and "Connection refused" in msgs[0]
    assert msgs[1:] == [SENT.format("<Response [200]>")] * 2
    assert [e["category"] for e in events.take()] == ["network", "api", "api"]


def test_upload_without_answer_times_out_and_is_repeated(log, events, short_waits, short_timeouts,
                                                         silent_server):
    url = silent_server.url + PATH
    send(url, ["r"], log)
    assert short_timeouts == [30, 30]
    assert silent_server.requests == 2
    msgs = log.messages()
    assert msgs[0].startswith(SEND_FAILED.format(url)) and "Read timed out" in msgs[0]
    assert msgs[1] == SENT.format("<Response [200]>")
    assert [e["category"] for e in events.take()] == ["api", "api"]


def test_record_that_cannot_be_sent_is_dropped(api_stub, log, events, short_waits):
    api_stub.answer(PATH, status=200)
    send(api_stub.url(PATH), [5, "after"], log)
    msgs = log.messages()
    assert msgs[0].startswith("An error occurred while encoding data before sending to Kelvora WAF DV: ")
    assert msgs[1].startswith(SEND_FAILED.format(api_stub.url(PATH)))
    assert msgs[2] == SENT.format("<Response [200]>")
    assert [r.body for r in uploads(api_stub)] == [b"YWZ0ZXI="]
    assert [e["category"] for e in events.take()] == ["api", "api", "api"]


def test_a_list_that_cannot_be_read_ends_the_run(log):
    send("http://127.0.0.1:9/x", 42, log)
    assert log.messages() == ["An error occurred in dv_sender: 'int' object is not iterable"]


@pytest.fixture
def restore_dv_table():
    before = vexa_core.ns.dv_data_df
    yield
    vexa_core.ns.dv_data_df = before


def test_published_table_is_read_by_other_processes(restore_dv_table):
    table = pd.DataFrame([{z: f"{z}-fp" for z in vexa_core.zones}], columns=list(vexa_core.zones))
    assert vexa_core.update_dv_data_df(table) is None
    ctx = multiprocessing.get_context("fork")
    parent, child = ctx.Pipe()

    def read_table(conn):
        conn.send(vexa_core.ns.dv_data_df.to_dict("records"))
        conn.close()

    proc = ctx.Process(target=read_table, args=(child,))
    proc.start()
    got = parent.recv()
    proc.join(10)
    assert got == table.to_dict("records")
    assert list(vexa_core.ns.dv_data_df.columns) == list(vexa_core.zones)


def test_a_backlog_goes_over_a_few_kept_connections(api_stub, log):
    api_stub.answer(PATH, status=200)
    accepted = []
    get_request = api_stub.server.get_request
    api_stub.server.get_request = lambda: accepted.append(1) or get_request()
    records = [f'[{{"id": "r{i}"}}]' for i in range(300)]
    send(api_stub.url(PATH), records, log)
    assert sorted(base64.b64decode(r.body).decode() for r in uploads(api_stub)) == sorted(records)
    assert 1 < len(accepted) <= 8  # a few kept connections, not one per record
    assert log.messages() == [SENT.format("<Response [200]>")] * 300
