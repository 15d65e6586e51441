"""The OpenAPI inspection port: server object, mode check, projection, schema-name test, answers."""
import base64
import json
import socket

import pytest

import vexa_core
from fixtures.servers import NULL, exchange, openapi_server, published_schemas, record, serving

COLS = ["request_id", "vhost", "method", "uri", "args", "ua", "cookie", "referer", "other_headers", "body"]


def int_error(value):
    try:
        int(value)
    except Exception as e:  # the interpreter's own text
        return str(e)


class Inspection:
    """Stands in for openapi_inspection_with_response: answers "inspected" and keeps its arguments."""

    def __init__(self):
        self.calls = []

    def __call__(self, request, kw_resp_default, table, jdata, vhost, request_id, log, debug):
        self.calls.append(dict(default=kw_resp_default, table=table, jdata=jdata, vhost=vhost,
                               request_id=request_id, debug=debug))
        request.sendall(b"inspected")


@pytest.fixture
def inspection(monkeypatch):
    stand_in = Inspection()
    monkeypatch.setattr(vexa_core, "openapi_inspection_with_response", stand_in)
    return stand_in


@pytest.fixture
def port(log):
    with serving(openapi_server(log)) as server:
        yield server.server_address


def errors(log):
    return [m for level, m in log.entries if level == "ERROR"]


def test_server_object():
    log = object()
    server = vexa_core.OpenAPIServer("k", {"http": "p"}, {"https": "q"}, {"h": "v"}, "127.0.0.1", 0, log, True)
    try:
        assert (server._key, server._sys_proxy, server._api_proxy, server._headers, server._log, server._debug) == (
            "k", {"http": "p"}, {"https": "q"}, {"h": "v"}, log, True)
        assert server.RequestHandlerClass is vexa_core.OpenAPIHandler
        assert server.socket.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR) == 1
        assert type(server).request_queue_size == 16384 and type(server).allow_reuse_address is True
        assert not hasattr(server, "_api_server_host")
    finally:
        server.server_close()


MODE_CASES = [
    # analysis_mode, answer, error entries
    (1, b"inspected", []),
    ("1", b"inspected", []),
    (" +1 ", b"inspected", []),
    (1.9, b"inspected", []),
    (True, b"inspected", []),
    (NULL, b"inspected", ["OpenAPI: an error occurred while extracting analysis_mode: " + int_error(None)]),
    (None, b"inspected", ["OpenAPI: an error occurred while extracting analysis_mode: 'analysis_mode'"]),
    ("1.0", b"inspected", ["OpenAPI: an error occurred while extracting analysis_mode: " + int_error("1.0")]),
    (2, b"req-1,4", ["OpenAPI: an error occurred while processing request req-1: incorrect analysis mode (2)"]),
    (0.5, b"req-1,4", ["OpenAPI: an error occurred while processing request req-1: incorrect analysis mode (0)"]),
]


@pytest.mark.parametrize("mode, answer, messages", MODE_CASES)
def test_analysis_mode(port, log, inspection, mode, answer, messages):
    with published_schemas({"*": {}}):
        # The zones would fail to decode: a refused mode must not get that far.
        rec = record(analysis_mode=mode, args=5, extra=1)
        assert exchange(port, rec) == answer
    if answer == b"req-1,4":
        assert errors(log) == messages
    else:
        assert errors(log)[:len(messages)] == messages
        assert errors(log)[len(messages):] == ["An error occurred while extracting args from request req-1: "
                                               "'int' object has no attribute 'encode'"]


def test_projection_and_decoding(port, log, inspection):
    rec = record(analysis_mode=1, uri=None, url="/from-url", ua="agent", blocked=1, mz="ARGS")
    with published_schemas({"shop.test": {"compiled": 1}}) as table:
        assert exchange(port, rec) == b"inspected"
    (call,) = inspection.calls
    assert list(call["jdata"]) == COLS  # exactly these members, in this order
    assert call["jdata"]["uri"] == "/from-url" and call["jdata"]["ua"] == "agent"
    assert call["jdata"]["args"] == "page=2" and call["jdata"]["body"] == ""
    assert (call["default"], call["table"], call["vhost"], call["request_id"], call["debug"]) == (
        b"req-1,0", table, "shop.test", "req-1", False)


def test_url_wins_over_uri(port, inspection):
    with published_schemas({"*": {}}):
        exchange(port, record(analysis_mode=1, uri="/uri", url="/url"))
    assert inspection.calls[0]["jdata"]["uri"] == "/url"


@pytest.mark.parametrize("rec, message", [
    (record(analysis_mode=1, method=None, x=1), "'method'"),
    (record(analysis_mode=1, body=None, x=1), "'body'"),
    (record(analysis_mode=1, request_id=7), "unsupported operand type(s) for +: 'int' and 'str'"),
], ids=["no-method", "no-body", "numeric-request-id"])
def test_records_that_get_no_answer(port, log, inspection, rec, message):
    with published_schemas({"*": {}}):
        assert exchange(port, rec) == b""
    assert errors(log) == ["OpenAPI: an error occurred while processing data: " + message]
    assert inspection.calls == []


SCHEMA_NAMES = [
    # table names, vhost as received, inspected
    (["example.com"], "example.com", True),
    (["example.com"], "Example.com", False),
    (["example.com"], "shop.example.com", False),
    ([".example.com"], "example.com", True),
    ([".example.com"], "shop.example.com", True),
    ([".example.com"], "a.example.com.test", True),
    ([".example.com"], "badexample.com", False),
    (["*.example.com"], "shop.example.com", True),
    (["*.example.com"], "example.com", False),
    (["*"], "anything.test", True),
    (["other.test", "*", "more.test"], "anything.test", True),
    ([], "example.com", False),
    (["bücher.test"], "xn--bcher-kva.test", True),
    (["bücher.test"], "bücher.test", False),
]


@pytest.mark.parametrize("names, vhost, inspected", SCHEMA_NAMES)
def test_schema_name_test(port, log, inspection, names, vhost, inspected):
    with published_schemas({name: {} for name in names}):
        answer = exchange(port, record(analysis_mode=1, vhost=vhost))
    assert answer == (b"inspected" if inspected else b"req-1,0")
    assert [c["vhost"] for c in inspection.calls] == ([vhost] if inspected else [])


def test_names_after_a_star_are_still_normalised(port, log, inspection, monkeypatch):
    seen = []
    real = vexa_core.idna_vhost_list_normalization
    monkeypatch.setattr(vexa_core, "idna_vhost_list_normalization", lambda v, lg: seen.append(v) or real(v, lg))
    with published_schemas({"*": {}, "a.test": {}, "b.test": {}}):
        assert exchange(port, record(analysis_mode=1, vhost="c.test")) == b"inspected"
    assert seen == ["*", "a.test", "b.test"]


def test_real_inspection_answers_with_its_finding(port, log):
    doc = {"openapi": "3.0.0", "info": {"title": "t"}, "paths": {"/pets": {"get": {"parameters": [
        {"name": "limit", "in": "query", "required": True, "schema": {"type": "integer"}}]}}}}
    bundle = json.dumps({"schemas": [{"schema_name": "shop.test",
                                      "schema": base64.b64encode(json.dumps(doc).encode()).decode()}]})
    with published_schemas(vexa_core.openapi_schemas_processing(bundle, log)):
        blocked = exchange(port, record(analysis_mode=1, uri="/pets", args="limit=abc"))
        passed = exchange(port, record(analysis_mode=1, uri="/pets", args="limit=5"))
    assert blocked.startswith(b"req-1,5,args#") and passed == b"req-1,0"
    assert ("INFO", "Request req-1 (shop.test) processing result: blocked by OpenAPI inspection") in log.entries
