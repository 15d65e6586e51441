"""OpenAPI inspection of a WAF record: the request view handed to the validation, and where the schema
comes from."""
import pytest

import vexa_core
from fixtures.openapi_requests import FAILS, cache, events_text, record  # noqa: F401 (cache: a fixture)


@pytest.fixture
def seen(monkeypatch, cache):
    """Records the request views handed to the validation and the selections made."""

    class Seen:
        views = []
        selections = []
        selected = {"/p": {"GET": {"args": FAILS}}}

    def validation(*args):
        Seen.views.append(dict(zip(["schema", "vhost", "request_id", "rmethod", "ruri", "rargs", "rbody",
                                    "rcookie", "rheader", "rct", "log", "debug"], args)))
        return "args#QUJD"

    def selection(schemas, vhost, request_id, log):
        Seen.selections.append(vhost)
        return Seen.selected

    monkeypatch.setattr(vexa_core, "openapi_request_validation", validation)
    monkeypatch.setattr(vexa_core, "openapi_schema_selection", selection)
    return Seen


def inspect(log, jdata, vhost="shop.test", debug=False):
    return vexa_core.openapi_inspection({"shop.test": {}}, jdata, vhost, "r1", log, debug)


@pytest.mark.parametrize(
    "args, rargs",
    [
        # an empty value is the empty text, a bare name nothing
        ("a=1&b=&c", {"a": "1", "b": "", "c": None}),
        ("a=b=c", {"a": "b=c"}),
        (" x = 1 ", {"x": "1"}),
        # a repeated name keeps every value, in order, at its first place
        ("a=1&&b=0&a=2", {"a": ["1", "2"], "b": "0"}),
        ("a=1& &b=2", {"a": "1", "": None, "b": "2"}),
        ("", {}),
        # names decoded as a form is; values as sent, until their delimiters are found
        ("q=%41+b&f%5Bk%5D=1", {"q": "%41+b", "f[k]": "1"}),
    ],
)
def test_view_of_query_arguments(log, events, seen, args, rargs):
    assert inspect(log, record(args=args)) == "args#QUJD"
    assert seen.views[-1]["rargs"] == rargs
    assert events.take() == []


def test_view_of_cookies_headers_and_content_type(log, events, seen):
    headers = "Content-Type: application/json\r\nX-Token:\r\nHost: shop.test:8080\r\nNoColon\r\nUser-Agent: old"
    inspect(log, record(cookie="sid=abc; theme=; t=YQ==", other_headers=headers, ua="", referer="https://r/"))
    view = seen.views[-1]
    assert view["rcookie"] == {"sid": "abc", "theme": "", "t": "YQ=="}
    assert view["rheader"] == {"Content-Type": "application/json", "X-Token": "", "Host": "shop.test:8080",
                               "User-Agent": "", "Referer": "https://r/"}
    assert list(view["rheader"]) == ["Content-Type", "X-Token", "Host", "User-Agent", "Referer"]
    assert view["rct"] == "application/json" and view["rmethod"] == "GET" and view["ruri"] == "/p"
    # a bare line feed does not end a header line; a spelling other than User-Agent stays beside it
    inspect(log, record(other_headers="A: 1\nB: 2\r\nuser-agent: x", ua=" UA "))
    assert seen.views[-1]["rheader"] == {"A": "1\nB: 2", "user-agent": "x", "User-Agent": " UA ", "Referer": ""}
    assert events.take() == []


@pytest.mark.parametrize(
    "headers, rct",
    [
        ("Content-Type: a\r\ncontent-type: b", "b"),
        ("content-type: b\r\nContent-Type: a", "a"),
        ("content-type:   Application/JSON; charset=UTF-8  ", "Application/JSON; charset=UTF-8"),
        ("X: y", ""),
    ],
)
def test_content_type(log, seen, headers, rct):
    inspect(log, record(other_headers=headers))
    assert seen.views[-1]["rct"] == rct


JSON = "Content-Type: application/json"


@pytest.mark.parametrize(
    "headers, body, rbody",
    [
        # no body is the empty byte string: the empty text is a JSON value
        (JSON, "", b""), (JSON, None, b""), ("", "", b""), (JSON, '""', ""), (JSON, "0", 0), (JSON, "false", False),
        (JSON, "[1, 2]", [1, 2]), (JSON, "null", None), (JSON, '{"a": 1}', {"a": 1}), (JSON, "a=1", "a=1"),
        (JSON, '"x"', "x"), ("Content-Type: Application/Problem+JSON; charset=utf-8", '{"a": 1}', {"a": 1}),
        # a form is read as the query is
        ("Content-Type: application/x-www-form-urlencoded", "a=1&t=x&t=y&q=", {"a": "1", "t": ["x", "y"], "q": ""}),
        # any other body is its text
        ("Content-Type: multipart/form-data; boundary=b", "--b\r\n--b--", "--b\r\n--b--"),
        ("", '{"a": 1}', '{"a": 1}'),
    ],
)
def test_view_of_body(log, events, seen, headers, body, rbody):
    inspect(log, record(other_headers=headers, body=body))
    got = seen.views[-1]["rbody"]
    assert (got, type(got)) == (rbody, type(rbody))
    assert events.take() == []


def test_zone_failures_are_logged_without_secrets(log, events, seen):
    # an empty Content-Type value is the empty text: no media type, nothing to log
    inspect(log, record(other_headers="Authorization: Bearer tok\r\nContent-Type:"))
    assert seen.views[-1]["rct"] == ""
    assert events.take() == []
    # zones that are not text: the zone stays empty and the inspection goes on
    inspect(log, record(args=5, cookie=["sid=abc"], other_headers=b"X: 1"))
    view = seen.views[-1]
    assert (view["rargs"], view["rcookie"], view["rheader"]) == ({}, {}, {})
    assert events_text(events) == [
        ("debug", "openapi", "An error occurred while processing request args for OpenAPI inspection: "
                             "'int' object has no attribute 'split' (5)"),
        ("debug", "openapi", "An error occurred while processing request cookies for OpenAPI inspection: "
                             "'list' object has no attribute 'split' ([])"),
        ("debug", "openapi", "An error occurred while processing request headers for OpenAPI inspection: "
                             "a bytes-like object is required, not 'str' ([])"),
    ]
    # a record without "referer" keeps the User-Agent; the message names what was parsed
    inspect(log, record(referer=None, other_headers="Cookie: sid=abc"))
    assert seen.views[-1]["rheader"] == {"Cookie": "sid=abc", "User-Agent": "UA/1"}
    [(_, _, msg)] = events_text(events)
    assert msg.endswith("'referer' (['Cookie', 'User-Agent'])") and "sid=abc" not in msg


@pytest.mark.parametrize("missing", ["args", "cookie", "other_headers", "ua", "body", "method"])
def test_missing_record_keys(log, events, seen, missing):
    before = len(seen.views)
    result = inspect(log, record(**{missing: None}))
    logged = events_text(events)
    if missing in ("args", "cookie", "other_headers", "method"):
        assert result == "" and len(seen.views) == before
        assert logged[-1] == ("error", "openapi", "An error occurred in OpenAPI inspection: '%s'" % missing)
    else:
        assert result == "args#QUJD"


def test_schema_from_cache_or_selection(log, events, seen, cache):
    cached = {"/c": {"GET": {"args": FAILS}}}
    table = {".shop.test": cached, "empty.test": {}}
    # the cache names the table entry; the schema comes from the handler's table
    cache.openapi_schemas = {"shop.test": ".shop.test", "empty.test": "empty.test", "old.test": "gone.test"}

    def inspect(log, jdata, vhost="shop.test"):
        return vexa_core.openapi_inspection(table, jdata, vhost, "r1", log, False)

    inspect(log, record())
    assert seen.selections == [] and seen.views[-1]["schema"] is cached
    inspect(log, record(), vhost="Shop.test")  # the cache key is compared exactly
    inspect(log, record(), vhost="empty.test")  # an empty entry is chosen again
    inspect(log, record(), vhost="old.test")  # a name this table lacks is no entry
    assert seen.selections == ["Shop.test", "empty.test", "old.test"]
    assert seen.views[-1]["schema"] == seen.selected
    # no schema for the host: no validation, nothing logged here
    seen.selected = {}
    n = len(seen.views)
    assert inspect(log, record(), vhost="none.test") == "" and len(seen.views) == n
    assert events.take() == []


def test_failing_validation_gives_empty_finding(log, events, seen, monkeypatch):
    def broken(*args):
        raise RuntimeError("validator down")

    monkeypatch.setattr(vexa_core, "openapi_request_validation", broken)
    assert inspect(log, record()) == ""
    assert events_text(events) == [("error", "openapi", "An error occurred in OpenAPI inspection: validator down")]
