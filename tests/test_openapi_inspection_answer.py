"""OpenAPI inspection end to end on compiled documents, and its answer on the WAF's connection."""
import socket

import pytest

import vexa_core
from fixtures.openapi_requests import cache, compiled, decode, events_text, record  # noqa: F401 (fixtures)
from fixtures.sockets import read_all


# ---------------------------------------------------------------------------------------------
# End to end on compiled documents: compiler, selection, inspection

@pytest.mark.parametrize(
    "method, uri, args, headers, body, finding",
    [
        ("GET", "/pets", "limit=10", "", "", ""),
        ("GET", "/pets/", "limit=1000", "", "", ("args", "limit: 1000 (maximum)")),
        ("GET", "/pets", "limit=ten", "", "", ("args", "limit: ten (type)")),
        ("GET", "/pets", "", "X-Trace: xyz", "", ("header", 'Pattern validation failed in path "/pets" ("header")')),
        ("DELETE", "/pets", "", "", "", ("method", 'Method "DELETE" is not allowed in path "/pets"')),
        ("POST", "/pets", "", "Content-Type: application/json", '{"name": "rex", "age": 2.5}', ""),
        ("POST", "/pets", "", "Content-Type: application/json", '{"name": "rex", "age": 2}', ""),
        ("POST", "/pets", "", "Content-Type: application/json", '{"name": "rex", "age": "2"}',
         ("body", 'Float validation failed in path "/pets" (body)')),
        ("POST", "/pets", "", "Content-Type: application/json", '{"age": 2.5}', ("body", "name (required)")),
        ("POST", "/pets", "", "Content-Type: application/json", "", ("body", 'Parameter "required" validation '
                                                                             'failed in path "/pets" (body)')),
        ("POST", "/pets", "", "Content-Type: application/merge-patch+json", "{}", ("body", "tag (required)")),
        ("POST", "/pets", "", "Content-Type: application/ld+json", '{"a": 1}', ("body", "tag (required)")),
        ("POST", "/pets", "", "Content-Type: text/plain", "hello", ""),
        ("GET", "/pets/12", "", "Cookie: x", "", ""),
        ("GET", "/pets/rex", "", "", "", ("path", "petId: rex (type)")),
        ("GET", "/users/123", "active=true", "", "", ""),
        ("GET", "/users/123", "active=maybe", "", "", ("args", "active: maybe (type)")),
        ("GET", "/unknown", "", "", "", ""),
    ],
)
def test_inspection_on_a_compiled_document(log, cache, compiled, method, uri, args, headers, body, finding):
    jdata = record(method=method, uri=uri, args=args, other_headers=headers, body=body)
    got = vexa_core.openapi_inspection(compiled, jdata, "shop.test", "r1", log, False)
    assert (decode(got) if got else "") == finding


def test_compiled_cookie_zone_and_cache_entry(log, cache, compiled):
    jdata = record(uri="/pets/3", cookie="theme=neon; sid=secret")
    got = vexa_core.openapi_inspection(compiled, jdata, "shop.test", "r1", log, True)
    assert decode(got) == ("cookie", "theme: neon (enum)")
    assert list(cache.openapi_schemas) == ["shop.test"]
    assert not [m for _, m in log.entries if "secret" in m]


# ---------------------------------------------------------------------------------------------
# Inspection answer


def received(peer):
    peer.shutdown(socket.SHUT_WR)
    return read_all(peer)


@pytest.fixture
def finding(monkeypatch):
    box = {"value": ""}

    def inspection(openapi_schemas_data, jdata, vhost, request_id, log, debug):
        if isinstance(box["value"], Exception):
            raise box["value"]
        return box["value"]

    monkeypatch.setattr(vexa_core, "openapi_inspection", inspection)
    return box


def answer(socket_pair, log, request_id="17", vhost="shop.test", debug=False, default=b"17,0"):
    ours, _ = socket_pair
    vexa_core.openapi_inspection_with_response(ours, default, {}, record(), vhost, request_id, log, debug)
    ours.shutdown(socket.SHUT_WR)


@pytest.mark.parametrize("debug", [False, True])
def test_answer_with_finding(socket_pair, log, events, finding, debug):
    finding["value"] = "body#QUJD"
    answer(socket_pair, log, debug=debug)
    assert received(socket_pair[1]) == b"17,5,body#QUJD"
    assert events_text(events) == [("info", "openapi",
                                    "Request 17 (shop.test) processing result: blocked by OpenAPI inspection")]


@pytest.mark.parametrize("debug", [False, True])
def test_answer_without_finding(socket_pair, log, events, finding, debug):
    answer(socket_pair, log, debug=debug, default=b"17,0")
    assert received(socket_pair[1]) == b"17,0"
    expected = [("info", "openapi", "Request 17 (shop.test) processing result: not blocked by OpenAPI inspection")]
    assert events_text(events) == (expected if debug else [])


def test_failed_inspection_sends_the_default(socket_pair, log, events, finding):
    finding["value"] = RuntimeError("cache unreachable")
    answer(socket_pair, log, default=b"17,2")
    assert received(socket_pair[1]) == b"17,2"
    assert events_text(events) == [("error", "openapi",
                                    "An error occurred in openapi_inspection_with_response: cache unreachable")]
    # an answer that cannot be built is replaced by the default as well
    finding["value"] = "x"
    ours, peer = socket.socketpair()
    vexa_core.openapi_inspection_with_response(ours, b"9,0", {}, record(), "shop.test", 9, log, False)
    ours.close()
    assert received(peer) == b"9,0"
    peer.close()


def test_broken_connection_reaches_the_caller(log, events, finding):
    finding["value"] = "body#QUJD"
    ours, peer = socket.socketpair()
    peer.close()
    with pytest.raises(OSError):
        vexa_core.openapi_inspection_with_response(ours, b"17,0", {}, record(), "shop.test", "17", log, False)
    ours.close()
    [(level, _, msg)] = events_text(events)
    assert level == "error" and msg.startswith("An error occurred in openapi_inspection_with_response: ")


def test_one_answer_per_connection(socket_pair, log, events, finding):
    class Host(str):
        def __str__(self):
            raise ValueError("unprintable host")

    finding["value"] = "path#QUJD"
    answer(socket_pair, log, vhost=Host("shop.test"))
    assert received(socket_pair[1]) == b"17,5,path#QUJD"
    assert events_text(events) == [("error", "openapi",
                                    "An error occurred in openapi_inspection_with_response: unprintable host")]


def test_answer_end_to_end_on_a_compiled_document(socket_pair, log, cache, compiled):
    ours, peer = socket_pair
    jdata = record(method="DELETE", uri="/pets")
    vexa_core.openapi_inspection_with_response(ours, b"r1,0", compiled, jdata, "shop.test", "r1", log, False)
    ours.shutdown(socket.SHUT_WR)
    got = received(peer)
    assert got.startswith(b"r1,5,method#")
    assert decode(got[5:].decode()) == ("method", 'Method "DELETE" is not allowed in path "/pets"')
