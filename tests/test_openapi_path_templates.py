"""Request checks against compiled OpenAPI schemas: the method, and the path template a request meets."""
import base64

import pytest

import vexa_core
from fixtures.openapi_requests import DETECTED, FAILS, decode, events_text, op, validate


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
# Path templates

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
