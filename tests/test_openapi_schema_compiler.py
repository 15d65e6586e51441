"""The OpenAPI schema compiler: one document to the checks of each path, method and zone."""
import copy
import operator

import pytest

import vexa_core
from fixtures.openapi_schemas import errors, petstore, qparam, same, zone


PET = {"type": "object", "required": ["name"],
       "properties": {"name": {"type": "string"}, "description": {"type": "string"}, "tag": {"type": "string"},
                      "tags": {"type": "array", "items": {"type": "string"}}}}
PET_ID = zone({"petId": {"type": "integer"}}, ["petId"])


def test_petstore_compiles_per_path_method_and_zone(log):
    doc = petstore()
    compiled = vexa_core.openapi_schema_processing(doc, log)
    same(compiled, {
        "/pets": {
            "GET": {"args": zone({"limit": {"type": "integer"}})},
            "POST": {"body": {"required": True, "content": {
                "application/json": {"schema": {"nullable": True, **PET}},
                "application/xml": {"example": "<pet/>"}}}},
        },
        # "Get" and "get" are one method: the later replaces the earlier at its place. The
        # path-level petId reaches every operation, also one that has nothing of its own.
        "/pets/{petId}": {
            "GET": {"uri": PET_ID, "header": zone({"X-Trace": {"type": "string"}})},
            "DELETE": {"uri": PET_ID},
            "X-BATCH": {"args": zone({"ids": {"type": "array", "items": {"type": "integer", "minimum": 1}}})},
        },
        # an operation with nothing to check is recorded: its method is allowed
        "/health": {"GET": {}},
    })
    assert log.entries == []
    # Compiled in place: the body zone is the document's own object, and every reference to a
    # component yields that component itself.
    post = doc["paths"]["/pets"]["post"]
    assert compiled["/pets"]["POST"]["body"] is post["requestBody"]
    tag = doc["components"]["schemas"]["Tag"]
    pet_properties = compiled["/pets"]["POST"]["body"]["content"]["application/json"]["schema"]["properties"]
    assert pet_properties["tag"] is tag and pet_properties["tags"]["items"] is tag
    assert "in" not in doc["paths"]["/pets"]["get"]["parameters"][0]


def test_zone_order_and_parameter_rules(log):
    doc = {"paths": {"/p/{id}": {"post": {
        "parameters": [
            {"name": "h", "in": "header", "required": True, "schema": {"type": "string"}},
            {"name": "c", "in": "cookie", "required": False, "schema": {"type": "string"}},
            qparam("q1", required=0),
            qparam("q2"),
            {"name": "id", "in": "path", "required": True, "description": "the id", "schema": {"type": "string"}},
            qparam("dup", required=True),
            {"name": "dup", "in": "query", "required": True, "schema": {"type": "integer"}},
            {"name": "viacontent", "in": "query", "content": {"application/json": {}}},
            {"$ref": "#/components/parameters/P"},
            {"name": "other", "in": "body", "schema": {"type": "string"}},
        ],
        "requestBody": {"content": {"text/plain": {"schema": {"type": "string"}}}},
    }}}}
    compiled = vexa_core.openapi_schema_processing(doc, log)
    entry = compiled["/p/{id}"]["POST"]
    assert list(entry) == ["uri", "args", "body", "cookie", "header"]
    same(entry["uri"], zone({"id": {"type": "string"}}, ["id"]))
    same(entry["args"], zone({"q1": {"type": "string"}, "q2": {"type": "string"}, "dup": {"type": "integer"}},
                             ["dup", "dup"]))
    same(entry["cookie"], zone({"c": {"type": "string"}}))
    same(entry["header"], zone({"h": {"type": "string"}}, ["h"]))
    params = doc["paths"]["/p/{id}"]["post"]["parameters"]
    assert params[4] == {"name": "id", "required": True, "schema": {"type": "string"}}
    assert params[9]["in"] == "body"  # skipped, left as it was
    # a parameter reference that cannot be reached adds nothing; the resolution says why
    assert log.entries == [("ERROR", "An error occurred while processing object of schema: 'components' "
                                     "(['components', 'parameters', 'P'])")]


def test_operation_level_parameter_overrides_path_level(log):
    doc = {"paths": {"/i/{id}": {
        "parameters": [{"name": "id", "in": "path", "required": True, "schema": {"type": "integer"}},
                       qparam("lang")],
        "get": {"parameters": [{"name": "id", "in": "path", "required": True, "schema": {"type": "string"}},
                               qparam("id")]},
        "put": {"requestBody": {"content": {"application/json": {"schema": {"type": "object"}}}}},
    }}}
    compiled = vexa_core.openapi_schema_processing(doc, log)
    same(compiled["/i/{id}"]["GET"], {"uri": zone({"id": {"type": "string"}}, ["id"]),
                                      "args": zone({"lang": {"type": "string"}, "id": {"type": "string"}})})
    same(compiled["/i/{id}"]["PUT"]["uri"], zone({"id": {"type": "integer"}}, ["id"]))
    # Each operation compiled its own copies: the path item's list is untouched.
    assert doc["paths"]["/i/{id}"]["parameters"][0]["in"] == "path"


OTHER_FILE_MSG = ("An error occurred while processing $ref: only references into the document itself are followed: "
                  "other.json#/Pet (other.json#/Pet)")
MISSING_MSG = "An error occurred while processing object of schema: 'Missing' (['components', 'schemas', 'Missing'])"


# A reference that cannot be followed is reported once for the document and leaves its schema;
# one deeper than the compiler inlines stays for the validation to resolve.
@pytest.mark.parametrize("schema, expected, messages", [
    ({"$ref": "other.json#/Pet"}, {}, [OTHER_FILE_MSG]),
    ({"$ref": "other.json#/Pet", "items": {"$ref": "#/components/schemas/Id", "nullable": True}},
     {"items": {"nullable": True, "type": "integer"}}, [OTHER_FILE_MSG]),
    ({"type": "array", "items": {"$ref": "#/components/schemas/Id"}}, {"type": "array", "items": {"type": "integer"}},
     []),
    ({"$ref": "#/components/schemas/Missing", "type": "string"}, {"type": "string"}, [MISSING_MSG] * 2),
    ({"properties": {"a": {"$ref": "#/components/schemas/Id"}}},
     {"properties": {"a": {"$ref": "#/components/schemas/Id"}}}, []),
], ids=["other-file", "other-file-items", "array-items", "missing-target", "deeper-left-alone"])
def test_reference_handling_of_schemas(log, schema, expected, messages):
    doc = {"paths": {"/a": {"post": {"requestBody": {"content": {"application/json": {"schema": schema}}}},
                            "get": {"parameters": [qparam("p", schema=copy.deepcopy(schema))]}}},
           "components": {"schemas": {"Id": {"type": "integer", "description": "an id"}}}}
    compiled = vexa_core.openapi_schema_processing(doc, log)
    same(compiled["/a"]["POST"]["body"]["content"]["application/json"]["schema"], expected)
    same(compiled["/a"]["GET"]["args"]["properties"]["p"], expected)
    assert errors(log) == messages


@pytest.mark.parametrize("request_body, expected_body", [
    ({"$ref": "#/components/requestBodies/Pet"}, {"content": {}}),
    ({"description": "nothing else"}, None),
    ({"content": {"text/plain": {"example": "x"}, "a/b": "text", "c/d": ["schema"]}},
     {"content": {"text/plain": {"example": "x"}, "a/b": "text", "c/d": ["schema"]}}),
], ids=["reference-object", "description-only", "media-without-schema"])
def test_request_body_forms(log, request_body, expected_body):
    doc = {"paths": {"/a": {"post": {"requestBody": request_body}}},
           "components": {"requestBodies": {"Pet": {"content": {}}}}}
    compiled = vexa_core.openapi_schema_processing(doc, log)
    if expected_body is None:
        same(compiled, {"/a": {"POST": {}}})
    else:
        same(compiled, {"/a": {"POST": {"body": expected_body}}})
    assert log.entries == []


GET_Q = {"get": {"parameters": [qparam("q")]}}
GET_Q_ENTRY = {"GET": {"args": zone({"q": {"type": "string"}})}}


# The interpreter's text for reading a member of a text; it differs between versions.
STR_INDEX_ERROR = str(pytest.raises(TypeError, operator.getitem, "text", "requestBody").value)


def error_cases():
    # Each case: document, expected result, and the expected error messages as a function of
    # the document in its final state (messages show the objects as they were when logged).
    yield "no-paths", {"openapi": "3.0.0"}, {}, lambda d: [
        "An error occurred while extracting data from OpenAPI schema ({}): 'paths'".format(d)]
    yield "number-member-stops-document", {"paths": {
        "/a": copy.deepcopy(GET_Q), "/b": {**copy.deepcopy(GET_Q), "servers": 5, "post": {"parameters": [qparam("x")]}},
        "/c": copy.deepcopy(GET_Q)}}, {"/a": GET_Q_ENTRY, "/b": GET_Q_ENTRY}, lambda d: [
        "An error occurred while extracting data from OpenAPI schema ({}): argument of type 'int' is not iterable"
        .format(d)]
    yield "text-member-mentions-words", {"paths": {"/a": {"description": "send requestBody and parameters",
                                                          **copy.deepcopy(GET_Q)}}}, {"/a": GET_Q_ENTRY}, lambda d: [
        "An error occurred while processing OpenAPI schema (requestBody): {} (None)".format(STR_INDEX_ERROR),
        "An error occurred while processing OpenAPI schema (parameters): {} (None)".format(STR_INDEX_ERROR)]
    yield "request-body-number", {"paths": {"/a": {"get": {"requestBody": 3, "parameters": [qparam("q")]}}}}, \
        {"/a": GET_Q_ENTRY}, lambda d: [
        "An error occurred while processing OpenAPI schema (requestBody): argument of type 'int' is not iterable (3)"]
    yield "parameter-list-holds-number", {"paths": {"/a": {"post": {
        "parameters": [qparam("a"), 7, qparam("b")],
        "requestBody": {"content": {"text/plain": {"schema": {"type": "string"}}}}}}}}, \
        {"/a": {"POST": {"args": zone({"a": {"type": "string"}}),
                         "body": {"content": {"text/plain": {"schema": {"type": "string"}}}}}}}, lambda d: [
        "An error occurred while processing OpenAPI schema (parameters): argument of type 'int' is not iterable ({})"
        .format(d["paths"]["/a"]["post"]["parameters"])]
    yield "parameter-ref-not-text", {"paths": {"/a": {"get": {"parameters": [
        qparam("id", required=True, schema={"$ref": 5}), qparam("q")]}}}}, \
        {"/a": {"GET": {"args": zone({"q": {"type": "string"}}, ["id"])}}}, lambda d: [
        "An error occurred while processing OpenAPI schema (parameter: {}): 'int' object has no attribute "
        "'startswith' ({})".format(d["paths"]["/a"]["get"]["parameters"][0],
                                   # the list as it was then: q not yet compiled
                                   [d["paths"]["/a"]["get"]["parameters"][0], qparam("q")])]
    yield "parameter-ref-to-list", {"paths": {"/a": {"get": {"parameters": [
        qparam("id", schema={"$ref": "#/components/list"})]}}}, "components": {"list": ["a"]}}, \
        {"/a": {"GET": {}}}, lambda d: [
        "An error occurred while processing OpenAPI schema (parameter: {}): 'list' object is not a mapping ({})"
        .format(d["paths"]["/a"]["get"]["parameters"][0], d["paths"]["/a"]["get"]["parameters"])]


@pytest.mark.parametrize("doc, expected, messages", [c[1:] for c in error_cases()],
                         ids=[c[0] for c in error_cases()])
def test_compiler_error_levels(log, events, doc, expected, messages):
    compiled = vexa_core.openapi_schema_processing(doc, log)
    same(compiled, expected)
    assert log.entries == [("ERROR", m) for m in messages(doc)]
    assert [(e["level"], e["category"]) for e in events.take()] == [("error", "openapi")] * len(log.entries)
