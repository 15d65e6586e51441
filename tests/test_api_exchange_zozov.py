"""Country-code download from a stand-in ZozOV endpoint, installed by the real file installer."""

import pytest

import vexa_core

TOKEN = "s3cr3t-t0ken"
NO_PROXY = {"http": None, "https": None}
HEADERS = {"User-Agent": "vexa-test"}
PATH = "/zozov/v1"
REFUSED = "An error occurred while processing the data for from ZozOV server: {}"
UNREADABLE = "An error occurred while processing data from ZozOV server: {}"
RECEIVING = "An error occurred while receiving data from ZozOV server: "


@pytest.fixture
def cc_db(tmp_path, service_cmd):
    service_cmd.exit_with("nginx-debug status", 3)
    return tmp_path / "cc.db"


def download(cc_db, log):
    assert vexa_core.get_zozov(str(cc_db), str(cc_db.parent), TOKEN, NO_PROXY, HEADERS, log) is None


def reloads(service_cmd):
    return [c for c in service_cmd.calls() if c.endswith("reload")]


def test_table_is_installed_once_and_only_when_changed(vendor_geo, cc_db, service_cmd, log):
    vendor_geo.answer(PATH, '{"US": {"name": "United States"}, "status": "success", "DE": "Deutschland – ü"}')
    download(cc_db, log)
    assert cc_db.read_text() == '{"US": {"name": "United States"}, "DE": "Deutschland \\u2013 \\u00fc"}'
    assert [r.query for r in vendor_geo.requests] == [f"geo_token={TOKEN}"]
    assert vendor_geo.requests[0].headers["User-Agent"] == "vexa-test"
    assert reloads(service_cmd) == ["nginx reload"]
    assert log.messages()[0] == f"File {cc_db} has been updated"

    # The same table again: nothing replaced, no reload.
    log.entries.clear()
    download(cc_db, log)
    assert reloads(service_cmd) == ["nginx reload"]
    assert log.messages() == []


def test_answer_with_only_the_status_installs_an_empty_table(vendor_geo, cc_db, log):
    vendor_geo.answer(PATH, '{"status": "success"}')
    download(cc_db, log)
    assert cc_db.read_text() == "{}"


@pytest.mark.parametrize("status, body, message", [
    (200, '{"status": "fail", "US": "x"}', None),
    (200, '{"US": "x"}', None),
    (200, "{}", None),
    (200, "[]", None),
    (200, "not json", UNREADABLE.format("Expecting value: line 1 column 1 (char 0)")),
    (200, '["status"]', UNREADABLE.format("list indices must be integers or slices, not str")),
    (200, "7", UNREADABLE.format("argument of type 'int' is not iterable")),
    (210, '{"status": "success"}', REFUSED.format("<Response [210]>")),
    (403, '{"status": "success"}', REFUSED.format("<Response [403]>")),
])
def test_answers_that_install_nothing(vendor_geo, cc_db, service_cmd, log, events, status, body, message):
    vendor_geo.answer(PATH, body, status)
    download(cc_db, log)
    assert not cc_db.exists()
    assert reloads(service_cmd) == []
    assert log.messages() == ([message] if message else [])
    assert [e["category"] for e in events.take()] == (["geo"] if message else [])


def test_refused_connection_never_shows_the_token(cc_db, log, events, monkeypatch, refused_url):
    monkeypatch.setattr(vexa_core, "zozov_api_uri", refused_url + PATH + "?")
    download(cc_db, log)
    [msg] = log.messages()
    assert msg.startswith(RECEIVING) and "geo_token=***" in msg and TOKEN not in msg
    [event] = events.take()
    assert event["category"] == "network" and TOKEN not in event["description"]
    assert not cc_db.exists()


def test_read_timeout_is_a_geo_failure(cc_db, log, events, short_timeouts, silent_server, monkeypatch):
    monkeypatch.setattr(vexa_core, "zozov_api_uri", silent_server.url + PATH + "?")
    download(cc_db, log)
    assert short_timeouts == [5]
    [msg] = log.messages()
    assert msg.startswith(RECEIVING) and "Read timed out" in msg and TOKEN not in msg
    assert [e["category"] for e in events.take()] == ["geo"]
