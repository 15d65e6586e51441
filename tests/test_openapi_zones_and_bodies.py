"""Request checks against compiled OpenAPI schemas: the zones in turn, the body by its media type,
and the finding handed back."""
import base64

import pytest

from fixtures.openapi_requests import ABSENT, DETECTED, FAILS, decode, events_text, op, validate


def test_zones_in_compiled_order_first_failure_wins(log):
    header_fails = {"properties": {"X-A": {"type": "string", "maxLength": 1}}, "required": []}
    cookie_fails = {"properties": {"c": {"type": "string", "maxLength": 1}}, "required": []}
    body = {"content": {"application/json": {"schema": {"type": "string"}}}}
    schema = {"/p": {"GET": op(args=FAILS, body=body, cookie=cookie_fails, header=header_fails)}}
    req = dict(rheader={"X-A": "long"}, rcookie={"c": "long"}, rbody={"a": 1}, rct="application/json")
    assert decode(validate(schema, "/p", log=log, **req)) == ("args", "never-sent (required)")
    del schema["/p"]["GET"]["args"]
    assert decode(validate(schema, "/p", log=log, **req)) == ("body", "{'a': 1} (type)")
    assert decode(validate(schema, "/p", log=log, **dict(req, rct="text/plain"))) == ("cookie", "c: long (maxLength)")
    assert decode(validate(schema, "/p", log=log, **dict(req, rcookie={}))) == ("body", "{'a': 1} (type)")
    # empty zones and zones without "properties" are not validated
    schema = {"/p": {"GET": op(args={}, cookie={"required": ["c"]}, header=header_fails)}}
    assert decode(validate(schema, "/p", log=log, rheader={"X-A": "ok"})) == ("header", "X-A: ok (maxLength)")


@pytest.mark.parametrize(
    "key, rct, applies",
    [
        ("application/json", "application/json", True),
        # media types are compared without their parameters, and in any letter case
        ("application/json", "application/json; charset=utf-8", True),
        ("application/JSON", "Application/json", True),
        ("application/*", "application/json; charset=utf-8", True),
        ("*/*", "application/json; charset=utf-8", True),
        ("application/*+json", "application/merge-patch+json", True),
        ("application/*+json", "application/json", False),
        ("*/*", "", False),
        ("*", "", True),
        ("text/*", "Text/plain", True),
        # every character of a key but "*" is literal
        ("application/vnd.a*", "application/vndXa", False),
        ("a|b/*", "b/x", False),
        ("text/(x*", "text/(xy", True),
        ("text/[*", "text/[", True),
        ("text/x?*", "text/", False),
    ],
)
def test_media_type_selection(log, events, key, rct, applies):
    # a required body that is missing shows whether the key applies, whatever its media type
    body = {"required": True, "content": {key: {"schema": {"type": "string"}}}}
    schema = {"/p": {"POST": op(body=body)}}
    got = validate(schema, "/p", "POST", log, rbody=ABSENT, rct=rct)
    assert (decode(got) if got else None) == (
        ("body", 'Parameter "required" validation failed in path "/p" (body)') if applies else None)
    assert events.take() == []


def test_exact_key_first_then_wildcards_in_order(log):
    content = {"*/*+json": {"schema": {"maxProperties": 0}}, "application/*+json": {"schema": {"type": "array"}},
               "application/ld+json": {"schema": {}}}
    schema = {"/p": {"POST": op(body={"content": content})}}
    # the exact key's schema is empty: the wildcards are searched, the first one wins
    assert decode(validate(schema, "/p", "POST", log, rbody={"a": 1}, rct="application/ld+json")) == (
        "body", "{'a': 1} (maxProperties)")


@pytest.mark.parametrize(
    "body, rbody, finding",
    [
        ({"required": True, "content": {"application/json": {"schema": {"type": "object"}}}}, ABSENT,
         'Parameter "required" validation failed in path "/pets" (body)'),
        # every JSON value is a body, even "", 0, null, false or an empty object or array: it is validated
        ({"required": True, "content": {"application/json": {"schema": {"type": "object"}}}}, "", " (type)"),
        ({"required": False, "content": {"application/json": {"schema": {"type": "object"}}}}, "", " (type)"),
        ({"content": {"application/json": {"schema": {"type": "string", "minLength": 1}}}}, "", " (minLength)"),
        ({"required": True, "content": {"application/json": {"schema": {"type": "string"}}}}, "", None),
        ({"required": False, "content": {"application/json": {"schema": {"type": "object"}}}}, False, "False (type)"),
        ({"required": True, "content": {"application/json": {"schema": {"type": "object"}}}}, 0, "0 (type)"),
        ({"required": True, "content": {"application/json": {"schema": {"type": "object"}}}}, None, "None (type)"),
        ({"required": True, "content": {"application/json": {"schema": {"type": "boolean"}}}}, False, None),
        ({"required": True, "content": {"application/json": {"schema": {"type": "object"}}}}, {}, None),
        ({"required": True, "content": {"application/json": {"schema": {"type": "object"}}}}, [], "[] (type)"),
        ({"required": False, "content": {"application/json": {"schema": {"required": ["name"]}}}}, {},
         "name (required)"),
        # an optional body that is absent is not validated
        ({"required": False, "content": {"application/json": {"schema": {"required": ["name"]}}}}, ABSENT, None),
        ({"content": {"application/json": {"schema": {"required": ["name"]}}}}, {}, "name (required)"),
        ({"required": True}, {}, None),
        ({"required": True, "content": {"text/plain": {"schema": {"type": "object"}}}}, {}, None),
        ({"required": True, "content": {"application/json": {"schema": {}}}}, {}, None),
        ({"required": True, "content": {"application/json": {}}}, {}, None),
    ],
)
def test_required_body(log, body, rbody, finding):
    schema = {"/pets": {"POST": op(body=body)}}
    got = validate(schema, "/pets", "POST", log, rbody=rbody, rct="application/json")
    if finding is None:
        assert got == ""
    else:
        tag, text = decode(got)
        assert tag == "body" and text.startswith(finding)


def test_required_body_detection_follows_debug(log, events):
    body = {"required": 1, "content": {"application/json": {"schema": {"type": "object"}}}}
    schema = {"/pets": {"POST": op(body=body)}}
    for debug in (False, True):
        validate(schema, "/pets", "POST", log, rbody=ABSENT, rct="application/json", debug=debug)
    assert [e for e in events_text(events) if e[0] == "error"] == [
        ("error", "openapi", 'OpenAPI processing result for request r1: %s (Parameter "required" validation failed '
                             'in path "/pets" (body))' % DETECTED)]


def test_failing_media_type_search_ends_the_validation(log, events):
    content = {"application/*": None, "text/plain": {"schema": {"type": "object"}}}
    schema = {"/p": {"POST": op(body={"content": content}, cookie={"properties": {"c": {"maxLength": 0}},
                                                                   "required": []})}}
    assert validate(schema, "/p", "POST", log, rcookie={"c": "x"}, rct="application/json") == ""
    [(level, _, msg)] = events_text(events)
    assert (level, msg) == ("error", "An error occurred while processing OpenAPI content-type (RE): argument of "
                                     "type 'NoneType' is not iterable (application/json / ('application/*', "
                                     "'text/plain'))")
    # reached through the exact key, the same object fails only its zone
    content = {"application/json": None}
    schema = {"/p": {"POST": op(body={"content": content}, cookie={"properties": {"c": {"maxLength": 0}},
                                                                   "required": []})}}
    assert decode(validate(schema, "/p", "POST", log, rcookie={"c": "x"}, rct="application/json")) == (
        "cookie", "c: x (maxLength)")
    # the entry names the zone and the operation, never the schema or the request's values
    assert events_text(events)[0][2] == (
        'An error occurred while processing data of request with path "/p", method "POST" and zone "body": '
        "argument of type 'NoneType' is not iterable (<NoneType withheld>)")


def test_media_type_keys_with_metacharacters_do_not_end_the_validation(log, events):
    content = {"application/(json*": {"schema": {"type": "object"}}}
    schema = {"/p": {"POST": op(body={"content": content}, cookie={"properties": {"c": {"maxLength": 0}},
                                                                   "required": []})}}
    assert decode(validate(schema, "/p", "POST", log, rcookie={"c": "x"}, rct="application/json")) == (
        "cookie", "c: x (maxLength)")
    assert events.take() == []


def test_finding_encoding(log):
    schema = {"/p": {"GET": op(args={"properties": {"q": {"maxLength": 1}}, "required": []})}}
    for value in ["x" * 300, "grüße ✓"]:
        got = validate(schema, "/p", log=log, rargs={"q": value})
        assert "\n" not in got and got.isascii()
        assert decode(got) == ("args", "q: %s (maxLength)" % value)
    # a lone surrogate in the description is escaped, not a reason to drop the finding
    got = validate(schema, "/p", log=log, rargs={"q": "a\udc80b"})
    assert base64.b64decode(got[5:]) == b"q: a\\udc80b (maxLength)"
    assert log.entries == []


def test_outer_failure_and_no_match(log, events):
    assert validate(None, "/p", log=log) == ""
    assert events_text(events) == [("error", "openapi", "An error occurred while iterating over OpenAPI schema "
                                                        "data: ('NoneType' object has no attribute 'keys')")]
    assert validate({"/q/{x}": {"GET": op(args=FAILS)}}, "/p", log=log, debug=True) == ""
    assert events_text(events) == [("debug", "openapi", "Request r1 (shop.test) is processing by OpenAPI inspection")]


def test_validation_changes_the_callers_values_and_never_the_schema(log):
    schema = {"/p": {"GET": op(args={"properties": {"n": {"type": "integer"}, "m": {"type": "integer",
                                                                                     "nullable": True}},
                                     "required": ["m"], "additionalProperties": False})}}
    rargs = {"n": "5", "m": None}
    assert validate(schema, "/p", log=log, rargs=rargs) == ""
    assert rargs == {"n": 5}
    # the next request reads the same compiled schema: a null dropped for one request stays allowed
    assert schema["/p"]["GET"]["args"] == {"properties": {"n": {"type": "integer"}, "m": {"type": "integer",
                                                                                       "nullable": True}},
                                           "required": ["m"], "additionalProperties": False}
    assert validate(schema, "/p", log=log, rargs={"n": "5", "m": "7"}) == ""
