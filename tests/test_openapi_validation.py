"""Request checks against compiled OpenAPI schemas: zone data, method, request, inspection, answer."""
import base64
import copy
import json
import socket
import subprocess
import sys

import jsonschema
import pytest

import vexa_core
from fixtures.sockets import read_all

DETECTED = "anomaly detected by OpenAPI inspection"


def events_text(events):
    return [(e["level"], e["category"], e["description"]) for e in events.take()]


def decode(finding):
    tag, _, b64 = finding.partition("#")
    return tag, base64.b64decode(b64, validate=True).decode("utf-8")


CHAIN = "1+" * 300000 + "1"


def prop(**kw):
    return {"properties": kw, "required": []}


# ---------------------------------------------------------------------------------------------
# Zone data validation


@pytest.mark.parametrize(
    "z, d, s, verdict, d_after",
    [
        # uri: no pre-checks, a null stays and the validator judges it (nullable wherever it stands)
        ("uri", {"id": None}, prop(id={"type": "integer", "nullable": True}), [True], {"id": None}),
        ("uri", {"id": None}, prop(id={"type": "integer"}), [False, "id: None (type)"], {"id": None}),
        # nullable only when it is the boolean true itself
        ("args", {"a": None}, prop(a={"type": "integer", "nullable": "true"}), [False, "a: None (type)"],
         {"a": None}),
        ("args", {"a": None}, prop(a={"type": "integer", "nullable": 1}), [False, "a: None (type)"], {"a": None}),
        # pattern: found anywhere in the value; non-text values fail
        ("args", {"n": "abc1"}, prop(n={"type": "string", "pattern": "^[a-z]+$"}),
         [False, 'Pattern validation failed in path "/items/{id}" ("args")'], None),
        ("args", {"n": "abcdef"}, prop(n={"type": "string", "pattern": "abc"}), [True], None),
        ("args", {"n": "xabc"}, prop(n={"type": "string", "pattern": "abc"}), [True], None),
        ("args", {"n": "xab"}, prop(n={"type": "string", "pattern": "abc"}),
         [False, 'Pattern validation failed in path "/items/{id}" ("args")'], None),
        ("body", {"n": 5}, prop(n={"type": "string", "pattern": "abc"}),
         [False, 'Pattern validation failed in path "/items/{id}" ("body")'], None),
        # literal conversion of typed parameters
        ("args", {"n": "5"}, prop(n={"type": "integer"}), [True], {"n": 5}),
        ("args", {"n": "abc"}, prop(n={"type": "integer"}), [False, "n: abc (type)"], {"n": "abc"}),
        ("cookie", {"n": "[1, 2]"}, prop(n={"type": "array"}), [True], {"n": [1, 2]}),
        ("header", {"b": "True"}, prop(b={"type": "boolean"}), [True], {"b": True}),
        ("args", {"b": "true"}, prop(b={"type": "boolean"}), [True], {"b": True}),
        ("args", {"b": "false"}, prop(b={"type": "boolean"}), [True], {"b": False}),
        ("args", {"b": "yes"}, prop(b={"type": "boolean"}), [False, "b: yes (type)"], {"b": "yes"}),
        ("body", {"n": "5"}, prop(n={"type": "integer"}), [False, "n: 5 (type)"], {"n": "5"}),
        # an operator chain this long would overflow the parser's stack: it is not read
        ("args", {"n": CHAIN}, prop(n={"type": "integer"}), [False, "n: %s (type)" % CHAIN], {"n": CHAIN}),
        # float format wants a number: a whole one too, a text or a truth value not
        ("args", {"f": "1"}, prop(f={"type": "number", "format": "double"}), [True], {"f": 1}),
        ("args", {"f": "True"}, prop(f={"type": "number", "format": "double"}),
         [False, 'Float validation failed in path "/items/{id}" (args)'], {"f": True}),
        ("args", {"f": "1.0"}, prop(f={"type": "number", "format": "float"}), [True], {"f": 1.0}),
        ("body", {"f": 2}, prop(f={"type": "number", "format": "double"}), [True], None),
        ("body", {"f": "2"}, prop(f={"type": "number", "format": "double"}),
         [False, 'Float validation failed in path "/items/{id}" (body)'], None),
        ("body", {"f": 2.0}, prop(f={"type": "number", "format": "double"}), [True], None),
        # first failing pair in d's order decides
        ("args", {"a": "x1", "b": "1"},
         prop(b={"type": "number", "format": "float"}, a={"type": "string", "pattern": "^[a-z]+$"}),
         [False, 'Pattern validation failed in path "/items/{id}" ("args")'], None),
        # names without schema or without type: the validator alone
        ("args", {"zz": "1", "t": "1"}, prop(t={"maxLength": 0}), [False, "t: 1 (maxLength)"], {"zz": "1", "t": "1"}),
        # required failures list the schema's whole required list
        ("body", {}, {"properties": {}, "required": ["id", "name"]}, [False, "id', 'name (required)"], None),
        ("body", {}, {"properties": {}, "required": ["id"]}, [False, "id (required)"], None),
    ],
)
def test_data_validation_table(log, z, d, s, verdict, d_after):
    assert vexa_core.openapi_data_validation("", "r1", "/items/{id}", z, d, s, log, False) == verdict
    if d_after is not None:
        # types too: 1, 1.0 and True are equal as values
        assert [(k, type(v), v) for k, v in d.items()] == [(k, type(v), v) for k, v in d_after.items()]
    assert log.entries == []


def test_nullable_value_leaves_data_properties_and_required(log):
    d = {"a": None, "b": "2"}
    s = {"properties": {"a": {"type": "integer", "nullable": True}, "b": {"type": "integer"}},
         "required": ["a", "b", "a"]}
    assert vexa_core.openapi_data_validation("", "r1", "/p", "args", d, s, log, False) == [True]
    assert d == {"b": 2}
    assert s == {"properties": {"b": {"type": "integer"}}, "required": ["b"]}
    s2 = {"properties": {"a": {"type": "integer", "nullable": True}}}
    assert vexa_core.openapi_data_validation("", "r1", "/p", "cookie", {"a": None}, s2, log, False) == [True]
    assert s2 == {"properties": {}}


@pytest.mark.parametrize("debug", [False, True])
def test_detection_messages_follow_debug(log, events, debug):
    pattern_s = prop(n={"type": "string", "pattern": "^a"})
    assert vexa_core.openapi_data_validation("", "r9", "/p", "args", {"n": "b"}, pattern_s, log, debug)[0] is False
    assert vexa_core.openapi_data_validation("", "r9", "/p", "args", {"n": "1"}, prop(n={"type": "boolean"}),
                                        log, debug) == [False, "n: 1 (type)"]
    got = events_text(events)
    if not debug:
        assert got == [] and log.entries == []
        return
    assert got == [
        ("error", "openapi", 'OpenAPI processing result for request r9: %s (Pattern validation failed in path '
                             '"/p" ("args"))' % DETECTED),
        ("debug", "openapi", "OpenAPI processing result for request r9 in zone args: %s (n: 1 (type))" % DETECTED),
    ]
    assert [lv for lv, _ in log.entries] == ["ERROR", "INFO"]


def test_pre_check_errors_are_logged_directly_and_validation_goes_on(log, events):
    # a bad pattern fails its pair only: the next pair is still checked
    s = prop(a={"type": "string", "pattern": "("}, b={"type": "string", "pattern": "^x"})
    d = {"a": "v", "b": "y"}
    verdict = vexa_core.openapi_data_validation("", "r1", "/p", "args", d, s, log, False)
    assert verdict == [False, 'Pattern validation failed in path "/p" ("args")']
    [(level, msg)] = log.entries
    assert level == "ERROR"
    assert msg.startswith("An error occurred while OpenAPI pre-validating in args: missing ), unterminated subpattern")
    # the data's names and the operation, never the values or the schema
    assert msg.endswith(" (['a', 'b'] / /p)")
    # a schema without "properties" and a body that is a list are ordinary: no entry, and the
    # validator still judges them
    log.entries.clear()
    s = {"type": "object", "maxProperties": 0}
    assert vexa_core.openapi_data_validation("", "r1", "/p", "body", {"a": 1}, s, log, False) == [
        False, "{'a': 1} (maxProperties)"]
    assert vexa_core.openapi_data_validation("", "r1", "/p", "body", [1], {"properties": {}, "type": "array"}, log,
                                        False) == [True]
    assert vexa_core.openapi_data_validation("", "r1", "/p", "body", "pw=secret", {"properties": {}, "type": "object"},
                                        log, False) == [False, "pw=secret (type)"]
    assert log.entries == []
    assert events.take() == []


def test_failure_without_description_passes(log, events):
    # a schema the validator rejects is a failure of the check, not of the request
    verdict = vexa_core.openapi_data_validation("", "r1", "/p", "body", {"a": 1}, {"properties": {}, "type": 5}, log,
                                           False)
    assert verdict == [True]
    [(level, cat, msg)] = events_text(events)
    assert (level, cat) == ("error", "openapi")
    assert msg.startswith("OpenAPI processing result for request r1 with unknown exception: 5 is not valid")


def test_unresolvable_reference_is_not_a_finding(log, events):
    s = {"properties": {"a": {"$ref": "#/components/schemas/Pet"}}}
    assert vexa_core.openapi_data_validation("", "r1", "/p", "body", {"a": {"x": 1}}, s, log, True) == [True]
    [(level, _, msg)] = events_text(events)
    assert level == "error"
    assert msg == ("OpenAPI processing result for request r1 with unknown exception: "
                   "Unresolvable JSON pointer: 'components/schemas/Pet'")


def test_remote_references_are_never_fetched(log, events, api_stub, tmp_path):
    api_stub.answer("/pet.json", '{"type": "string"}', 200)
    local = tmp_path / "pet.json"
    local.write_text('{"type": "string"}')
    for ref in [api_stub.url("/pet.json"), local.as_uri()]:
        s = {"properties": {"a": {"$ref": ref}}}
        assert vexa_core.openapi_data_validation("", "r1", "/p", "body", {"a": 5}, s, log, False) == [True]
        [(_, _, msg)] = events_text(events)
        assert msg.endswith("remote reference %s is not fetched while validating a request" % ref)
    assert api_stub.requests == []


def test_cookie_and_header_values_stay_out_of_the_log(log, events):
    secret = "s3cr3t-session"
    s = prop(auth={"type": "string", "maxLength": 3})
    vexa_core.openapi_data_validation("", "r1", "/p", "cookie", {"sid": secret}, prop(sid={"type": "string", "pattern": "("}),
                                 log, True)
    vexa_core.openapi_data_validation("", "r1", "/p", "header", {"auth": secret}, s, log, True)
    logged = [m for _, m in log.entries] + [e[2] for e in events_text(events)]
    assert not [m for m in logged if secret in m]
    assert any("pre-validating in cookie" in m and "['sid']" in m for m in logged)
    assert "OpenAPI processing result for request r1 in zone header: %s (auth (maxLength))" % DETECTED in logged
    # the finding itself keeps the value: it is the WAF's own data
    d = {"auth": secret}
    assert vexa_core.openapi_data_validation("", "r1", "/p", "header", d, s, log, False)[1] == secret.join(
        ["auth: ", " (maxLength)"])


def validation_error(instance, schema):
    try:
        jsonschema.validate(instance, schema)
    except jsonschema.ValidationError as e:
        return e
    raise AssertionError("valid")


@pytest.mark.parametrize(
    "instance, schema, text",
    [
        ({"age": "abc"}, {"properties": {"age": {"type": "integer"}}}, "age: abc (type)"),
        (["a", "b", "x"], {"items": {"enum": ["a", "b"]}}, "2: x (enum)"),
        ({"a": 1}, {"additionalProperties": False}, "{'a': 1} (additionalProperties)"),
        ({}, {"required": ["id", "name"]}, "id', 'name (required)"),
        ({}, {"required": ["id"]}, "id (required)"),
        ({"a": {"b": [1, {"c": 2}]}}, {"properties": {"a": {"properties": {"b": {"items": {"type": "integer"}}}}}},
         "1: {'c': 2} (type)"),
    ],
)
def test_exception_handler_describes_validation_errors(log, events, instance, schema, text):
    assert vexa_core.openapi_exception_handler("", "r1", validation_error(instance, schema), log) == text
    assert events.take() == []


def test_exception_handler_unknown_cases(log, events):
    e = validation_error(1, {"type": "string"})
    e.validator = None
    assert vexa_core.openapi_exception_handler("dflt", "r1", e, log) == "dflt"
    unresolvable = jsonschema.RefResolutionError("Unresolvable JSON pointer: 'x'")
    assert vexa_core.openapi_exception_handler("", "r2", unresolvable, log) == ""
    assert vexa_core.openapi_exception_handler("", "r3", ValueError("boom"), log) == ""
    broken = validation_error(1, {"type": "string"})
    del broken.path
    assert vexa_core.openapi_exception_handler("", "r4", broken, log) == ""
    got = events_text(events)
    assert got[:3] == [
        ("error", "openapi", "OpenAPI processing result for request r1 with unknown scenario: None"),
        ("error", "openapi", "OpenAPI processing result for request r2 with unknown exception: "
                             "Unresolvable JSON pointer: 'x'"),
        ("error", "openapi", "OpenAPI processing result for request r3 with unknown exception: boom"),
    ]
    assert got[3][2].startswith("An error occurred in OpenAPI exception handler while processing request r4: ")


# ---------------------------------------------------------------------------------------------
# Method validation


@pytest.mark.parametrize(
    "methods, rmethod, verdict",
    [
        (("GET", "POST"), "POST", [True]),
        ({"GET"}, "DELETE", [False, 'Method "DELETE" is not allowed in path "/users/{id}"']),
        ((), "GET", [False, 'Method "GET" is not allowed in path "/users/{id}"']),
        (("GET",), "get", [False, 'Method "get" is not allowed in path "/users/{id}"']),
    ],
)
@pytest.mark.parametrize("debug", [False, True])
def test_method_validation(log, events, methods, rmethod, verdict, debug):
    assert vexa_core.openapi_method_validation("r1", rmethod, "/users/1", "/users/{id}", methods, log, debug) == verdict
    expected = []
    if debug and not verdict[0]:
        expected = [("error", "openapi", "OpenAPI processing result for request r1: %s (%s)" % (DETECTED, verdict[1]))]
    assert events_text(events) == expected


def test_method_validation_error_passes(log, events):
    assert vexa_core.openapi_method_validation("r1", "GET", "/users/1", "/users/{id}", 5, log, False) == [True]
    assert events_text(events) == [("error", "openapi", 'An error occurred while processing method "GET" of request '
                                    'with path "/users/1" by schema path "/users/{id}": argument of type \'int\' '
                                    'is not iterable')]


# ---------------------------------------------------------------------------------------------
# Request validation

FAILS = {"properties": {}, "required": ["never-sent"]}  # an args zone no request satisfies


def op(**zones):
    return zones


NO_BODY = object()


def validate(schema, ruri, method="GET", log=None, rargs=None, rbody=NO_BODY, rcookie=None, rheader=None, rct="",
             debug=False):
    rbody = {} if rbody is NO_BODY else rbody
    return vexa_core.openapi_request_validation(schema, "shop.test", "r1", method, ruri, rargs or {}, rbody,
                                           rcookie or {}, rheader or {}, rct, log, debug)


def method_finding(path, method="POST"):
    return "method#" + base64.b64encode(('Method "%s" is not allowed in path "%s"' % (method, path)).encode()).decode()


@pytest.mark.parametrize(
    "paths, ruri, selected",
    [
        (["/pets"], "/pets", "/pets"),
        (["/pets"], "/pets/", "/pets"),
        (["/pets/"], "/pets", "/pets/"),
        (["/pets"], "/pets//", None),
        (["/pets"], "/pet", None),
        # an exact match wins over every template, whatever the order
        (["/users/{id}", "/users/me"], "/users/me", "/users/me"),
        # a request path equal to a template's text is an exact match
        (["/users/{id}"], "/users/{id}", "/users/{id}"),
        (["/users/{id}"], "/users/7", "/users/{id}"),
        (["/users/{id}"], "/users/7/x", None),
        (["/a/{x}/b"], "/c/a/b", None),
        (["/a/{x}/b"], "/a/zz/b", "/a/{x}/b"),
        # a variable inside a segment
        (["/a/x{y}/b"], "/a/xq/b", "/a/x{y}/b"),
        (["/a/x{y}/b"], "/a/x/b", None),
        # structurally equal templates: the first one decides
        (["/v/{a}", "/v/{b}"], "/v/1", "/v/{a}"),
    ],
)
def test_path_selection(log, paths, ruri, selected):
    uri = {"properties": {}, "required": []}
    schema = {p: {"GET": op(uri=dict(uri))} for p in paths}
    expected = method_finding(selected) if selected else ""
    assert validate(schema, ruri, "POST", log) == expected


@pytest.mark.parametrize("method, expected", [("POST", ""), ("DELETE", method_finding("/u/{id}", "DELETE"))])
def test_first_fitting_template_with_the_method_decides(log, method, expected):
    # the method is reported only when no fitting template has it, against the first that fits
    schema = {"/u/{id}": {"GET": op(uri={"properties": {"id": {"type": "integer"}}, "required": ["id"]})},
              "/u/{key}": {"POST": op(uri={"properties": {"key": {"type": "integer"}}, "required": ["key"]})}}
    assert validate(schema, "/u/1", method, log) == expected


@pytest.mark.parametrize(
    "var_schema, segment, finding",
    [
        ({"type": "integer"}, "42", ""),
        ({"type": "integer"}, "abc", "id: abc (type)"),
        ({"type": "string"}, "123", ""),  # a text variable stays text
        ({"type": "string", "maxLength": 2}, "123", "id: 123 (maxLength)"),
        ({"type": ["string", "null"]}, "007", ""),
        ({"type": "boolean"}, "true", ""),
        ({"type": "boolean"}, "False", ""),
        ({"type": "number"}, "4.5", ""),
        ({"type": "array"}, "[1,2]", ""),
        ({}, "None", ""),
    ],
)
def test_path_variables(log, var_schema, segment, finding):
    schema = {"/items/{id}": {"GET": op(uri={"properties": {"id": var_schema}, "required": ["id"]})}}
    got = validate(schema, "/items/" + segment, log=log)
    assert (decode(got) if got else got) == (("path", finding) if finding else "")


# How the variables of one segment share the request segment: each takes the text up to the first
# place where the literal after it fits, the last literal ends the segment, a variable before
# another takes one character, and every variable takes at least one. Only `n` must be a number,
# so the finding shows the value it took; "" where the template does not fit or `n` is a number.
@pytest.mark.parametrize(
    "template, segment, finding",
    [
        ("{a}-{n}", "x-y-3", "n: y-3 (type)"),
        ("{a}-{n}", "x-3", ""),
        ("{n}.json", "a.b.json", "n: a.b (type)"),
        ("{n}.json", ".json", ""),
        ("{n}.json", "7.json.txt", ""),
        ("{a}{n}", "xyz", "n: yz (type)"),
        ("{a}{n}", "x", ""),
        ("v{n}", "vv", "n: v (type)"),
        ("v{n}", "w1", ""),
        ("{n}:go", "x:go:go", "n: x:go (type)"),
        ("{n}{}", "x{}", "n: x (type)"),
        ("{a}\U0001F600{n}", "\u00e9\U0001F600q", "n: q (type)"),
    ],
)
def test_variables_inside_a_segment(log, template, segment, finding):
    properties = {"a": {"type": "string"}, "n": {"type": "integer"}}
    schema = {"/r/" + template: {"GET": op(uri={"properties": properties, "required": []})}}
    got = validate(schema, "/r/" + segment, log=log)
    assert (decode(got) if got else got) == (("path", finding) if finding else "")


def test_path_variables_are_not_validated_after_an_exact_match(log):
    schema = {"/items/{id}": {"GET": op(uri={"properties": {"id": {"type": "integer"}}, "required": ["id"]})}}
    assert validate(schema, "/items/{id}", log=log) == ""


def test_variable_value_equal_to_a_static_segment(log, events):
    schema = {"/users/{name}/users": {"GET": op(uri={"properties": {"name": {"type": "string"}},
                                                     "required": ["name"]})}}
    assert decode(validate(schema, "/users/users/users", log=log)) == ("path", "name (required)")
    assert events_text(events) == [("debug", "openapi", "An error occurred while processing path list "
                                    "(('users', '{name}', 'users')/('users', 'users', 'users')) for request r1: "
                                    "empty list")]


def test_variable_segment_given_literally(log, events):
    schema = {"/a/{x}/{y}": {"GET": op(uri={"properties": {}, "required": []})}}
    assert validate(schema, "/a/{x}/{y}/", log=log) == ""  # exact (one trailing slash)
    assert events.take() == []
    assert validate(schema, "/a/{y}/{x}", log=log) == ""
    lists = "(('a', '{x}', '{y}')/('a', '{y}', '{x}')) for request r1"
    assert events_text(events) == [
        ("debug", "openapi", "An error occurred while processing path lists %s: identical data" % lists),
        ("debug", "openapi", "An error occurred while processing path list %s: empty list" % lists)]


def test_template_errors_move_on_to_the_next_template(log, events):
    # more values than names: an index error, and the next template is tried
    schema = {"/{a}/{a}/{b}": {"GET": op(uri={"properties": {}, "required": []})},
              "/{x}/{y}/{z}": {"GET": op(args=FAILS)}}
    assert decode(validate(schema, "/{a}/1/2", log=log))[0] == "args"
    [(level, _, msg)] = events_text(events)
    assert level == "error" and msg.startswith('An error occurred while processing request path "/{a}/{a}/{b}": ')
    assert "list index out of range" in msg


def test_template_without_path_parameters_is_selected(log, events):
    # an operation that declares no path parameter has no variable to check: it is the match
    schema = {"/t/{id}": {"GET": op(args=FAILS)}, "/t/{a}": {"GET": op()}}
    assert decode(validate(schema, "/t/1", log=log)) == ("args", "never-sent (required)")
    assert validate({"/t/{id}": {"GET": op()}}, "/t/1", log=log) == ""
    assert events.take() == []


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
    got = validate(schema, "/p", "POST", log, rbody="", rct=rct)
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
        ({"required": True, "content": {"application/json": {"schema": {"type": "object"}}}}, "",
         'Parameter "required" validation failed in path "/pets" (body)'),
        # every JSON value is a body, even 0, null, false or an empty object or array: it is validated
        ({"required": True, "content": {"application/json": {"schema": {"type": "object"}}}}, 0, "0 (type)"),
        ({"required": True, "content": {"application/json": {"schema": {"type": "object"}}}}, None, "None (type)"),
        ({"required": True, "content": {"application/json": {"schema": {"type": "boolean"}}}}, False, None),
        ({"required": True, "content": {"application/json": {"schema": {"type": "object"}}}}, {}, None),
        ({"required": True, "content": {"application/json": {"schema": {"type": "object"}}}}, [], "[] (type)"),
        ({"required": False, "content": {"application/json": {"schema": {"required": ["name"]}}}}, {},
         "name (required)"),
        # an optional body that is absent is not validated
        ({"required": False, "content": {"application/json": {"schema": {"required": ["name"]}}}}, "", None),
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
        validate(schema, "/pets", "POST", log, rbody="", rct="application/json", debug=debug)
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


# ---------------------------------------------------------------------------------------------
# Request inspection


@pytest.fixture
def cache():
    """The shared per-host cache, emptied around the test."""
    vexa_core.ns.openapi_schemas = {}
    yield vexa_core.ns
    vexa_core.ns.openapi_schemas = {}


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


def record(**zones):
    rec = {"method": "get", "uri": "/p", "args": "", "body": "", "cookie": "", "other_headers": "", "ua": "UA/1",
           "referer": ""}
    rec.update(zones)
    return {k: v for k, v in rec.items() if v is not None}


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
        (JSON, "", ""), (JSON, None, ""), ("", "", ""),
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
    assert seen.views[-1]["rbody"] == rbody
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


# ---------------------------------------------------------------------------------------------
# End to end on compiled documents: compiler, selection, inspection

PETSTORE = {
    "openapi": "3.1.0",
    "paths": {
        "/pets": {
            "get": {"parameters": [
                {"in": "query", "name": "limit", "required": False, "schema": {"type": "integer", "maximum": 100}},
                {"in": "header", "name": "X-Trace", "schema": {"type": "string", "pattern": "^[0-9a-f]+$"}},
            ]},
            "post": {"requestBody": {"required": True, "content": {
                "application/json": {"schema": {"$ref": "#/components/schemas/Pet"}},
                "application/*+json": {"schema": {"type": "object", "required": ["tag"]}},
            }}},
        },
        "/pets/{petId}": {
            "get": {"parameters": [{"in": "path", "name": "petId", "required": True, "schema": {"type": "integer"}},
                                   {"in": "cookie", "name": "theme", "schema": {"type": "string",
                                                                               "enum": ["dark", "light"]}}]},
        },
        "/users/{username}": {
            "get": {"parameters": [{"in": "path", "name": "username", "required": True,
                                    "schema": {"type": "string"}},
                                   {"in": "query", "name": "active", "schema": {"type": "boolean"}}]},
        },
    },
    "components": {"schemas": {"Pet": {"type": "object", "required": ["name"],
                                       "properties": {"name": {"type": "string"},
                                                      "age": {"type": "number", "format": "double"}}}}},
}


@pytest.fixture
def compiled(log):
    return {"shop.test": vexa_core.openapi_schema_processing(copy.deepcopy(PETSTORE), log)}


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


ESCAPE_TEXTS = ["'\\d+'", "['\\w', b'\\s']", "{'k': '\\.'}", "'\\\\d'", "'plain'", "'\\d"]

ESCAPE_SCRIPT = """
import ast, json, logging, sys, warnings
import vexa_core
texts = json.loads(sys.argv[1])
log = logging.getLogger("quiet")
log.addHandler(logging.NullHandler())
log.propagate = False
out = []
filters = list(warnings.filters)
for text in texts:
    d = {"n": text}
    vexa_core.openapi_data_validation("", "r1", "/p", "args", d, {"properties": {"n": {"type": "array"}}},
                                      log, False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            expected = ast.literal_eval(text)
        except Exception:
            expected = text
    out.append(repr(d["n"]) == repr(expected))
out.append(warnings.filters == filters)  # the process's warning filters are left as they were
print(json.dumps(out))
"""


def test_request_text_with_escapes_is_read_without_warnings_on_stderr():
    # Warnings shown however often they occur, as a service started with -W would show them.
    out = subprocess.run([sys.executable, "-W", "always", "-c", ESCAPE_SCRIPT, json.dumps(ESCAPE_TEXTS)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    assert json.loads(out.stdout) == [True] * (len(ESCAPE_TEXTS) + 1)
