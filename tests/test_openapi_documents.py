"""OpenAPI documents compiled as real APIs write them: references anywhere in a request schema,
recursive schemas, request bodies given by reference, integer formats, each document by its own
version's rules, and a log that ordinary traffic leaves empty. Each row compiles a minimal
document, hands the table over as the service does (pickled), and inspects one request."""
import copy
import json
import pickle

import pytest

import vexa_core
from fixtures.openapi_requests import decode

# Each case starts from an empty schema-name cache: the tables differ from test to test.
pytestmark = pytest.mark.usefixtures("fresh_schema_cache")

JSON = "Content-Type: application/json"


def doc(version, paths, schemas=None, **components):
    components = {"schemas": schemas or {}, **components}
    return {"openapi": version, "paths": paths, "components": components}


def json_body(schema, **request_body):
    return {"requestBody": {"required": True, "content": {"application/json": {"schema": schema}}, **request_body}}


def ref(name, kind="schemas"):
    return {"$ref": "#/components/%s/%s" % (kind, name)}


PET = {"type": "object", "required": ["name"],
       "properties": {"name": {"type": "string"}, "age": {"type": "integer"}}}
NODE = {"type": "object", "properties": {"value": {"type": "integer"}, "next": ref("Node")}}

# Request schemas that reach their components through allOf, oneOf, anyOf, not, items,
# additionalProperties and nested properties, one path each.
COMBINED = doc("3.1.0", {
    "/all": {"post": json_body({"allOf": [ref("Pet"), {"type": "object", "properties": {"tag": {"type": "string"}}}]})},
    "/one": {"post": json_body({"oneOf": [ref("Pet"), {"type": "array"}]})},
    "/any": {"post": json_body({"anyOf": [ref("Pet")]})},
    "/not": {"post": json_body({"type": "object", "properties": {"kind": {"not": ref("Word")}}})},
    "/list": {"post": json_body({"type": "array", "items": {"allOf": [ref("Pet")]}})},
    "/map": {"post": json_body({"type": "object", "additionalProperties": ref("Pet")})},
    "/nested": {"post": json_body({"type": "object", "properties": {
        "owner": {"type": "object", "properties": {"pets": {"type": "array", "items": {"anyOf": [ref("Pet")]}}}}}})},
    "/tree": {"post": json_body(ref("Node"))},
    "/by-ref": {"post": {"requestBody": ref("NewPet", "requestBodies")}},
    "/ints": {"get": {"parameters": [{"name": "n", "in": "query", "schema": {"type": "integer", "format": "int32"}}]},
              "post": json_body({"type": "object", "properties": {"n": {"type": "integer", "format": "int64"}}})},
    "/pets": {"post": json_body({"type": "array", "items": ref("Pet")})},
    "/cache": {"post": json_body({"type": "object", "properties": {"cache": {"anyOf": [
        {"discriminator": {"propertyName": "type", "mapping": {"e": "#/components/schemas/Eph"}}, "oneOf": [ref("Eph")]},
        {"type": "null"}]}}})},
}, {"Pet": PET, "Node": NODE, "Word": {"type": "string"},
    "Eph": {"type": "object", "required": ["type"], "properties": {"type": {"type": "string", "enum": ["e"]}}}},
    requestBodies={"NewPet": {"required": True, "content": {"application/json": {"schema": ref("Pet")}}}})

OPENAPI30 = doc("3.0.3", {
    "/owners": {"post": json_body({"type": "object", "properties": {
        "pet": {"nullable": True, "allOf": [ref("Pet")]},
        "count": {"type": "integer", "minimum": 0, "exclusiveMinimum": True}}})},
    "/pets": {"post": json_body({"allOf": [ref("Stored")]})},
    "/ints": {"get": {"parameters": [{"name": "n", "in": "query", "schema": {"type": "integer", "format": "int32"}}]}},
}, {"Pet": PET, "Stored": {"type": "object", "required": ["id", "name"], "properties": {
    "id": {"type": "integer", "readOnly": True}, "name": {"type": "string"}}}})


def inspect(log, document, method, uri, body_text, args="", headers=JSON):
    table = {"api.test": vexa_core.openapi_schema_processing(copy.deepcopy(document), log)}
    # every handler reads its own copy of the published table
    table = pickle.loads(pickle.dumps(table))
    jdata = {"method": method, "uri": uri, "args": args, "body": body_text, "cookie": "",
             "other_headers": headers, "ua": "client/1", "referer": ""}
    return decoded(vexa_core.openapi_inspection(table, jdata, "api.test", "r1", log, False))


def decoded(finding):
    return decode(finding) if finding else ""


def body(value):
    return json.dumps(value)


ROWS = [
    # references inside combinators, items, additionalProperties and nested properties
    ("allof-part", COMBINED, "/all", body({"name": "rex", "tag": "x"}), ""),
    ("allof-part-wrong-type", COMBINED, "/all", body({"name": 5}), ("body", "name: 5 (type)")),
    ("oneof-part", COMBINED, "/one", body({"name": "rex"}), ""),
    ("anyof-part-missing-member", COMBINED, "/any", body({"age": 3}), ("body", "name (required)")),
    ("not-part", COMBINED, "/not", body({"kind": 3}), ""),
    ("not-part-matched", COMBINED, "/not", body({"kind": "cat"}), ("body", "kind: cat (not)")),
    ("items-allof", COMBINED, "/list", body([{"name": "a"}, {"name": 1}]), ("body", "name: 1 (type)")),
    ("additional-properties", COMBINED, "/map", body({"a": {"name": "x", "age": "old"}}), ("body", "age: old (type)")),
    ("nested-anyof", COMBINED, "/nested", body({"owner": {"pets": [{"name": "a"}]}}), ""),
    ("array-of-refs", COMBINED, "/pets", body([{"name": "a"}]), ""),
    # recursive schemas: any depth, judged where the wrong value is
    ("recursive", COMBINED, "/tree", body({"value": 1, "next": {"value": 2, "next": {"value": 3}}}), ""),
    ("recursive-deep-wrong-value", COMBINED, "/tree", body({"value": 1, "next": {"value": 2, "next": {"value": "x"}}}),
     ("body", "value: x (type)")),
    # a request body given by reference
    ("request-body-by-ref", COMBINED, "/by-ref", body({"name": "rex"}), ""),
    ("request-body-by-ref-wrong-type", COMBINED, "/by-ref", body({"name": []}), ("body", "name: [] (type)")),
    # a discriminator judges objects only; other values are judged by the combinator
    ("discriminator-beside-null", COMBINED, "/cache", body({"cache": None}), ""),
    ("discriminator-object", COMBINED, "/cache", body({"cache": {"type": "e"}}), ""),
    ("discriminator-text", COMBINED, "/cache", body({"cache": "e"}), ("body", "e (type)")),
    # integer formats: ranges, and whole numbers written with a point
    ("int64-written-with-point", COMBINED, "/ints", body({"n": 31616.0}), ""),
    ("int64-out-of-range", COMBINED, "/ints", body({"n": 2 ** 63}), ("body", "n: %d (format)" % 2 ** 63)),
    # OpenAPI 3.0: nullable beside allOf, boolean exclusiveMinimum, readOnly out of required
    ("nullable-beside-allof", OPENAPI30, "/owners", body({"pet": None}), ""),
    ("exclusive-minimum-boolean", OPENAPI30, "/owners", body({"count": 0}), ("body", "count: 0 (minimum)")),
    ("exclusive-minimum-passes", OPENAPI30, "/owners", body({"count": 1}), ""),
    ("read-only-through-allof", OPENAPI30, "/pets", body({"name": "rex"}), ""),
    ("read-only-present", OPENAPI30, "/pets", body({"id": 4, "name": "rex"}), ""),
]


@pytest.mark.parametrize("document, uri, body_text, finding", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_documents_as_real_apis_write_them(log, events, document, uri, body_text, finding):
    assert inspect(log, document, "POST", uri, body_text) == finding
    assert log.messages("ERROR") == []


@pytest.mark.parametrize("document", [COMBINED, OPENAPI30], ids=["3.1", "3.0"])
@pytest.mark.parametrize("value, finding", [
    ("2147483647", ""),
    ("-2147483648", ""),
    ("2147483648", ("args", "n: 2147483648 (format)")),
    ("ten", ("args", "n: ten (type)")),
])
def test_int32_query_value(log, document, value, finding):
    assert inspect(log, document, "GET", "/ints", "", args="n=" + value, headers="") == finding
    assert log.messages("ERROR") == []


# Ordinary traffic: bodies whose schemas have no top-level "properties" (allOf, oneOf, arrays,
# references), bodies that are lists, recursive schemas.
@pytest.mark.parametrize("uri, value", [
    ("/all", {"name": "rex"}), ("/one", [1, 2]), ("/list", [{"name": "a"}]), ("/pets", []),
    ("/tree", {"value": 1, "next": {"value": 2}}), ("/map", {}),
])
def test_ordinary_requests_write_no_error_entry_and_no_event(log, events, uri, value):
    assert inspect(log, COMBINED, "POST", uri, body(value)) == ""
    assert log.entries == [] and events.take() == []


def test_broken_references_and_schemas_are_reported_once_and_the_rest_still_checked(log, events):
    document = doc("3.1.0", {"/p": {"post": json_body({"allOf": [ref("Missing"), ref("Pet"),
                                                                  {"$ref": "other.json#/X"}]})},
                             "/q": {"post": json_body({"type": "object", "properties": {"n": {"type": 5}}})}},
                   {"Pet": PET})
    compiled = vexa_core.openapi_schema_processing(copy.deepcopy(document), log)
    table = {"api.test": compiled}
    compile_errors = log.messages("ERROR")
    assert len(compile_errors) == 2
    assert {"#/components/schemas/Missing" in m for m in compile_errors} == {True, False}
    assert {"other.json#/X" in m for m in compile_errors} == {True, False}
    log.entries.clear()
    events.take()
    for value, finding in [({"name": "rex"}, ""), ({"name": 1}, ("body", "name: 1 (type)"))] * 2:
        jdata = {"method": "POST", "uri": "/p", "args": "", "body": body(value), "cookie": "",
                 "other_headers": JSON, "ua": "", "referer": ""}
        got = vexa_core.openapi_inspection(pickle.loads(pickle.dumps(table)), jdata, "api.test", "r1", log, False)
        assert decoded(got) == finding
    assert log.entries == []
    # a schema that the validator rejects: one entry, however many requests meet it
    for _ in range(3):
        jdata = {"method": "POST", "uri": "/q", "args": "", "body": body({"n": 1}), "cookie": "",
                 "other_headers": JSON, "ua": "", "referer": ""}
        assert vexa_core.openapi_inspection(pickle.loads(pickle.dumps(table)), jdata, "api.test", "r1", log,
                                            False) == ""
    assert len(log.messages("ERROR")) == 1


def test_error_entry_of_a_broken_document_names_without_values(log):
    secret = "hunter2-" + "x" * 3000
    # a property schema that is no mapping (true, which 3.1 allows) fails the pre-check of its pair
    document = doc("3.1.0", {"/login": {"post": json_body({"type": "object", "properties": {
        "user": {"type": "string"}, "password": True}})}})
    assert inspect(log, document, "POST", "/login", body({"user": "user-7f3q", "password": secret})) == ""
    messages = log.messages("ERROR")
    [message] = [m for m in messages if m.startswith("An error occurred while OpenAPI pre-validating in body: ")]
    assert "['user', 'password']" in message and "POST /login" in message
    for m in messages:
        assert "hunter2" not in m and "user-7f3q" not in m and len(m) <= 1024 + 100


# Faults of the document that requests meet: a template naming one variable twice (a request
# whose segment repeats the variable literally leaves a value without a name), a pattern that
# does not compile. Each is logged the first time, without the request's values, and never again
# however many requests meet it.
FAULTY = doc("3.1.0", {
    "/d/{a}/{a}": {"get": {"parameters": [{"name": "a", "in": "path", "required": True, "schema": {"type": "string"}}]}},
    "/p": {"get": {"parameters": [{"name": "q", "in": "query", "schema": {"type": "string", "pattern": "(unclosed"}}]}},
})


@pytest.mark.parametrize("uri, args, entries", [
    ("/d/{a}/secret-1", "", ['An error occurred while processing request path "/d/{a}/{a}": list index out of range '
                             "(['GET'])"]),
    # the parameter whose schema is broken is passed over, pre-checks included
    ("/p", "q=secret-1", ["OpenAPI processing result for request r1 with unknown exception: '(unclosed' is not a "
                          "'regex'"]),
])
def test_document_faults_are_logged_once_however_many_requests_meet_them(log, uri, args, entries):
    table = {"api.test": vexa_core.openapi_schema_processing(copy.deepcopy(FAULTY), log)}
    for _ in range(3):
        jdata = {"method": "GET", "uri": uri, "args": args, "body": "", "cookie": "", "other_headers": "",
                 "ua": "", "referer": ""}
        assert vexa_core.openapi_inspection(pickle.loads(pickle.dumps(table)), jdata, "api.test", "r1", log,
                                            False) == ""
    assert log.messages("ERROR") == entries
