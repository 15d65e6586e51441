"""The WAF API status probe against the stand-in: the answer table and a refused connection."""
import pytest

import vexa_core

NO_PROXY = {"http": None, "https": None}
HEADERS = {"User-Agent": "vexa-test"}
PATH = "/nginx/get_status"


@pytest.mark.parametrize("status, body, expected", [
    (200, "", False),
    (204, "", False),
    (200, '{"is_active": false}', True),
    (209, "the service is_active now", True),
    (200, '{"status": "down"}', False),
    (200, "IS_ACTIVE Is_Active", False),
    (210, "is_active", False),
    (404, "is_active", False),
    (503, "is_active", False),
])
def test_answer_table(api_stub, log, status, body, expected):
    api_stub.answer(PATH, body, status)
    assert vexa_core.get_url_status(api_stub.url(PATH), HEADERS, NO_PROXY, log) is expected
    assert log.messages() == []
    [req] = api_stub.requests
    assert (req.method, req.query, req.body) == ("GET", "", b"")
    assert req.headers["User-Agent"] == "vexa-test"


def test_refused_connection(log, events, refused_url):
    url = refused_url + PATH
    assert vexa_core.get_url_status(url, HEADERS, NO_PROXY, log) is False
    [msg] = log.messages("ERROR")
    assert msg.startswith(f"An error occurred while receiving data from {url}: ")
    assert [(e["level"], e["category"]) for e in events.take()] == [("error", "network")]


def test_unusable_url_is_an_api_failure(log, events):
    assert vexa_core.get_url_status("not a url", HEADERS, NO_PROXY, log) is False
    assert log.messages()[0].startswith("An error occurred while receiving data from not a url: ")
    assert [e["category"] for e in events.take()] == ["api"]
