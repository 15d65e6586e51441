"""Zone data checks against compiled OpenAPI schemas, and the descriptions of what failed."""
import json
import subprocess
import sys

import jsonschema
import pytest

import vexa_core
from fixtures.openapi_requests import DETECTED, events_text


CHAIN = "1+" * 300000 + "1"


def prop(**kw):
    return {"properties": kw, "required": []}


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
