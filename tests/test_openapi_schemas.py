"""OpenAPI schema compiler, local references, schema bundle and publication, schema selection."""
import base64
import copy
import operator
import json
import threading

import pytest

import vexa_core


def compiled_form(value):
    """A compiled schema, or each compiled schema of a table, without the member that describes
    its document (its own tests look at it)."""
    if not isinstance(value, dict):
        return value
    if isinstance(value.get("document"), dict) and "id" in value["document"]:
        return {k: v for k, v in value.items() if k != "document"}
    if value and all(isinstance(v, dict) for v in value.values()):
        return {k: compiled_form(v) if isinstance(v.get("document"), dict) else v for k, v in value.items()}
    return value


def same(actual, expected):
    """Equal, and with every mapping in the same member order."""
    if isinstance(expected, dict) and "document" not in expected:
        actual = compiled_form(actual)
    assert actual == expected
    assert json.dumps(actual) == json.dumps(expected)


def errors(log):
    return log.messages("ERROR")


def qparam(name, **extra):
    return {"name": name, "in": "query", "schema": {"type": "string"}, **extra}


def zone(properties=None, required=None):
    return {"properties": properties or {}, "required": required or []}


# ---------------------------------------------------------------------------------------------
# Schema compiler

def petstore():
    return {
        "openapi": "3.0.0",
        "info": {"title": "Pets", "description": "shop"},
        "paths": {
            "/pets": {
                "summary": "All pets",
                "get": {"parameters": [{"name": "limit", "in": "query", "description": "how many",
                                        "schema": {"type": "integer"}}],
                        "responses": {"200": {"description": "ok"}}},
                "post": {"requestBody": {
                    "description": "a pet", "required": True,
                    "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Pet",
                                                                "nullable": True}},
                                "application/xml": {"example": "<pet/>"}}}},
            },
            "/pets/{petId}": {
                "parameters": [{"name": "petId", "in": "path", "required": True, "schema": {"type": "integer"}}],
                "Get": {"parameters": [{"name": "verbose", "in": "query", "schema": {"type": "boolean"}}]},
                "get": {"parameters": [{"name": "X-Trace", "in": "header", "schema": {"type": "string"}}]},
                "delete": {"responses": {"204": {"description": "gone"}}},
                "x-batch": {"parameters": [{"name": "ids", "in": "query",
                                            "schema": {"type": "array",
                                                       "items": {"$ref": "#/components/schemas/Id"}}}]},
            },
            "/health": {"get": {"responses": {"200": {"description": "ok"}}}},
        },
        "components": {"schemas": {
            "Pet": {"type": "object", "description": "a pet", "required": ["name"],
                    "properties": {"name": {"type": "string", "description": "its name"},
                                   "description": {"type": "string"},
                                   "tag": {"$ref": "#/components/schemas/Tag", "example": "x"},
                                   "tags": {"type": "array", "items": {"$ref": "#/components/schemas/Tag"}}}},
            "Tag": {"type": "string", "description": "a tag"},
            "Id": {"type": "integer", "minimum": 1},
        }},
    }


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


# ---------------------------------------------------------------------------------------------
# Local reference resolution

def components(**schemas):
    return {"description": "the document", "components": {"schemas": schemas}}


@pytest.mark.parametrize("ref, keys", [
    ("#/components/schemas/Pet", None),
    ("#components//schemas/Pet", None),
    ("#/components/schemas/a~1b", None),
    ("other.json#/Pet", ["other.json", "Pet"]),
    ("#/components/schemas/Pet/allOf/0", ["components", "schemas", "Pet", "allOf", "0"]),
])
def test_reference_lookup(log, ref, keys):
    doc = components(Pet={"allOf": [{"type": "object"}]}, **{"a~1b": {"type": "string"}})
    target = vexa_core.openapi_ref_processing(doc, ref, log)
    if keys is None:
        assert target is doc["components"]["schemas"][ref.rsplit("/", 1)[1]]
        assert log.entries == []
    else:
        assert target == {}
        error = "'other.json'" if ref.startswith("other") else "list indices must be integers or slices, not str"
        assert errors(log) == ["An error occurred while processing object of schema: {} ({})".format(error, keys)]


def test_reference_to_the_whole_document(log):
    doc = components(Pet={"type": "object"})
    assert vexa_core.openapi_ref_processing(doc, "#", log) is doc
    assert "description" not in doc and log.entries == []
    assert vexa_core.openapi_object_processing(doc, [], log) is doc


def test_resolution_removes_documentation_but_keeps_a_description_property(log):
    doc = components(
        A={"description": "A", "required": ["b"], "properties": {
            "description": {"type": "string", "description": "free text of the item"},
            "b": {"$ref": "#/components/schemas/B", "nullable": True, "description": "to B"},
            "list": {"type": "array", "description": "Bs", "items": {"$ref": "#/components/schemas/B"}},
            "bad": {"$ref": "#/components/schemas/Nope"},
            "chained": {"$ref": "#/components/schemas/Alias"},
            "inline": {"type": "object", "properties": {"x": {"$ref": "#/components/schemas/B"}}}}},
        B={"description": "B", "properties": {"c": {"$ref": "#/components/schemas/C"}}},
        C={"type": "integer", "description": "C"},
        Alias={"$ref": "#/components/schemas/B"},
    )
    a = vexa_core.openapi_ref_processing(doc, "#/components/schemas/A", log)
    schemas = doc["components"]["schemas"]
    assert a is schemas["A"]
    same(a, {"required": ["b"], "properties": {
        "description": {"type": "string"},
        "b": {"properties": {"c": {"type": "integer"}}},
        "list": {"type": "array", "items": {"properties": {"c": {"type": "integer"}}}},
        "bad": {},
        "chained": {"$ref": "#/components/schemas/B"},
        "inline": {"type": "object", "properties": {"x": {"$ref": "#/components/schemas/B"}}}}})
    assert a["properties"]["b"] is schemas["B"] is a["properties"]["list"]["items"]
    assert a["properties"]["b"]["properties"]["c"] is schemas["C"]
    assert errors(log) == [
        "An error occurred while processing object of schema: 'Nope' (['components', 'schemas', 'Nope'])"]
    # A second resolution finds nothing left to do and yields the same object.
    assert vexa_core.openapi_ref_processing(doc, "#/components/schemas/A", log) is a and len(log.entries) == 1


NODE_REF = {"$ref": "#/components/schemas/Node"}


@pytest.mark.parametrize("schemas, ref, expected", [
    ({"Node": {"properties": {"value": {"type": "string"}, "next": NODE_REF}}},
     "Node", {"properties": {"value": {"type": "string"}, "next": NODE_REF}}),
    ({"Tree": {"properties": {"kids": {"type": "array", "items": {"$ref": "#/components/schemas/Tree"}}}}},
     "Tree", {"properties": {"kids": {"type": "array", "items": {"$ref": "#/components/schemas/Tree"}}}}),
    ({"A": {"properties": {"b": {"$ref": "#/components/schemas/B"}}},
      "B": {"properties": {"a": {"$ref": "#/components/schemas/A"}, "n": {"type": "number"}}}},
     "A", {"properties": {"b": {"properties": {"a": {"$ref": "#/components/schemas/A"}, "n": {"type": "number"}}}}}),
], ids=["self", "self-through-items", "mutual"])
def test_cyclic_references_stay_references(log, schemas, ref, expected):
    doc = components(**copy.deepcopy(schemas))
    same(vexa_core.openapi_ref_processing(doc, "#/components/schemas/" + ref, log), expected)
    assert log.entries == []


def test_very_long_reference_chain_is_inlined_to_a_bound(log):
    n = 3000
    doc = components(**{"S%d" % i: {"properties": {"next": {"$ref": "#/components/schemas/S%d" % (i + 1)}}}
                        for i in range(n)})
    result = vexa_core.openapi_ref_processing(doc, "#/components/schemas/S0", log)
    assert result is doc["components"]["schemas"]["S0"]
    depth, node = 0, result
    while "$ref" not in node["properties"]["next"]:
        depth, node = depth + 1, node["properties"]["next"]
    assert 0 < depth < 100 and log.entries == []


def nested(levels):
    value = {"type": "string"}
    for _ in range(levels):
        value = {"properties": {"p": value}}
    return value


@pytest.mark.parametrize("deep_paths, extra, failure", [
    # an inline schema nested too deep to hand over
    ({"/deep": {"post": {"requestBody": {"content": {"application/json": {"schema": nested(2000)}}}}}},
     {}, "maximum nesting depth exceeded in the compiled schema"),
    # a document-level failure in a document too deep for its own text form
    ({"/broken": {"get": 5}}, {"x-deep": nested(2000)}, "argument of type 'int' is not iterable"),
])
def test_deep_documents_never_raise(log, clean_cache, deep_paths, extra, failure):
    doc = {"paths": {"/ok": {"get": {"parameters": [qparam("q")]}}, **deep_paths}, **extra}
    compiled = vexa_core.openapi_schema_processing(doc, log)
    same(compiled, {"/ok": {"GET": {"args": zone({"q": {"type": "string"}})}}})
    vexa_core.update_openapi_schemas_data({"shop.test": compiled})  # handed to the manager process
    assert vexa_core.ns.openapi_schemas_data == {"shop.test": compiled}
    [message] = errors(log)
    assert message.startswith("An error occurred while extracting data from OpenAPI schema ({'paths': {'/ok': ")
    assert message.endswith("): " + failure) and "{...}" in message


@pytest.mark.parametrize("target, expected, message", [
    ("plain text", "plain text", None),
    ({"type": "string", "description": "d"}, {"type": "string"}, None),
    (5, {}, "An error occurred while processing $ref: argument of type 'int' is not iterable (['x'])"),
    (["properties"], {}, "An error occurred while processing $ref: list indices must be integers or slices, "
                         "not str (['x'])"),
])
def test_targets_of_every_kind(log, target, expected, message):
    doc = {"x": target}
    assert vexa_core.openapi_ref_processing(doc, "#/x", log) == expected
    assert errors(log) == ([message] if message else [])


def test_reference_that_is_not_text(log):
    assert vexa_core.openapi_ref_processing({}, ["#"], log) == {}
    assert errors(log) == ["An error occurred while processing $ref: 'list' object has no attribute 'replace' (['#'])"]


# ---------------------------------------------------------------------------------------------
# Schema bundle and publication

def b64(doc):
    return base64.b64encode(json.dumps(doc).encode("utf-8")).decode("ascii")


def rec(name, doc):
    return {"schema_name": name, "schema": b64(doc)}


def op_doc(param):
    return {"paths": {"/x": {"get": {"parameters": [qparam(param)]}}}}


def op_compiled(param):
    return {"/x": {"GET": {"args": zone({param: {"type": "string"}})}}}


NO_PATHS = {"info": {}}  # compiles to {} and logs the document message
NO_PATHS_MSG = "An error occurred while extracting data from OpenAPI schema ({'info': {}}): 'paths'"
BUNDLE_MSG = "An error occurred while processing OpenAPI schemas ({}): {}"


def bundle(*records, **top):
    return json.dumps({"schemas": list(records), **top})


BROKEN_LINES = b64(op_doc("a"))
BROKEN_LINES = "\n".join(BROKEN_LINES[i:i + 10] for i in range(0, len(BROKEN_LINES), 10))

RECORD_MSG = "An error occurred while processing the OpenAPI schema of {} in the bundle: {}"

BUNDLE_CASES = [
    ("empty", "", {}, [BUNDLE_MSG.format("", "Expecting value: line 1 column 1 (char 0)")]),
    ("no-schemas", "{}", {}, [BUNDLE_MSG.format("{}", "'schemas'")]),
    ("empty-list", bundle(), {}, []),
    ("skipped-records", bundle({"schema": ""}, {"schema": None, "schema_name": "n"}, {"schema_name": "s"},
                               {"schema": 0}, rec("a", op_doc("a"))), {"a": op_compiled("a")}, []),
    # A record that cannot be read costs its own name only.
    ("bad-base64-midway", bundle(rec("a", op_doc("a")), {"schema_name": "b", "schema": "abcde"}, rec("c", NO_PATHS)),
     {"a": op_compiled("a"), "c": {}},
     [RECORD_MSG.format("b", "Invalid base64-encoded string: number of data characters (5) cannot be 1 more "
                             "than a multiple of 4"), NO_PATHS_MSG]),
    ("non-ascii-base64", bundle({"schema_name": "b", "schema": "Zé"}), {},
     [RECORD_MSG.format("b", "string argument should contain only ASCII characters")]),
    ("not-utf8", bundle({"schema_name": "b", "schema": "/w=="}), {},
     [RECORD_MSG.format("b", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte")]),
    ("without-name", bundle(rec("a", op_doc("a")), {"schema": b64(NO_PATHS)}, rec("c", op_doc("c"))),
     {"a": op_compiled("a"), "c": op_compiled("c")}, [NO_PATHS_MSG, RECORD_MSG.format("record 1", "'schema_name'")]),
    ("line-breaks-and-trailer", bundle({"schema_name": "a", "schema": BROKEN_LINES + "tail"}),
     {"a": op_compiled("a")}, []),
    ("duplicate-names", bundle(rec("a", op_doc("a")), rec("b", op_doc("b")), rec("a", NO_PATHS)),
     {"a": {}, "b": op_compiled("b")}, [NO_PATHS_MSG]),
    ("schemas-text", json.dumps({"schemas": "schemas"}), {}, []),
    ("schemas-null", json.dumps({"schemas": None}), {}, ["...'NoneType' object is not iterable"]),
    ("top-level-list", "[1]", {}, ["...list indices must be integers or slices, not str"]),
]


@pytest.mark.parametrize("data, expected, messages", [c[1:] for c in BUNDLE_CASES], ids=[c[0] for c in BUNDLE_CASES])
def test_bundle_reading(log, data, expected, messages):
    table = vexa_core.openapi_schemas_processing(data, log)
    same(table, expected)
    # "..." stands for the bundle message around the failure's text, with the whole input first.
    assert errors(log) == [BUNDLE_MSG.format(data, m[3:]) if m.startswith("...") else m for m in messages]


def test_bundle_with_petstore(log):
    table = vexa_core.openapi_schemas_processing(bundle(rec("shop.test", petstore()), rec("*", {"paths": {}})), log)
    assert list(table) == ["shop.test", "*"]
    assert table["*"] == {} and set(table["shop.test"]) == {"/pets", "/pets/{petId}", "/health", "document"}
    assert log.entries == []


def doubling_doc(levels, by):
    """Component schemas each naming the next one twice: through properties a and b, or allOf."""
    def named(i):
        nxt = {"$ref": "#/components/schemas/L%d" % (i + 1)}
        if i == levels:
            return {"type": "string"}
        if by == "properties":
            return {"type": "object", "properties": {"a": nxt, "b": dict(nxt)}}
        return {"allOf": [nxt, dict(nxt)]}
    return {"openapi": "3.1.0", "components": {"schemas": {"L%d" % i: named(i) for i in range(levels + 1)}},
            "paths": {"/d": {"post": {"requestBody": {"content": {"application/json": {
                "schema": {"$ref": "#/components/schemas/L0"}}}}}}}}


REFUSED_MSG = "The OpenAPI schema of {} is refused: {}"


def test_document_whose_schemas_double_at_each_level_is_refused_and_the_rest_served(log):
    data = bundle(rec("a", op_doc("a")), rec("double.test", doubling_doc(40, "properties")), rec("c", op_doc("c")))
    table = vexa_core.openapi_schemas_processing(data, log)
    same(table, {"a": op_compiled("a"), "double.test": {}, "c": op_compiled("c")})
    assert errors(log) == [REFUSED_MSG.format(
        "double.test", "its schemas name one another too often to be checked (more than 500000 schemas when "
                       "every reference is followed)")]
    # The next read goes on as usual.
    again = bundle(rec("a", op_doc("b")))
    same(vexa_core.openapi_schemas_processing(again, log), {"a": op_compiled("b")})
    assert len(errors(log)) == 1


def test_document_over_its_time_budget_is_refused(log, short_waits):
    # 30 s scaled to 30 ms: the checks of a few hundred zones do not fit.
    doc = {"openapi": "3.1.0", "paths": {"/p%d" % i: {"get": {"parameters": [qparam("q%d" % i)]}}
                                        for i in range(3000)}}
    table = vexa_core.openapi_schemas_processing(bundle(rec("slow.test", doc), rec("a", op_doc("a"))), log)
    same(table, {"slow.test": {}, "a": op_compiled("a")})
    assert errors(log) == [REFUSED_MSG.format("slow.test", "its checks took longer than 0.03 s")]


def bounded(message):
    return len(message) < 2 * 1024 + 200


@pytest.mark.parametrize("bad, failure", [
    # nested too deep for the JSON reader
    (base64.b64encode(("[" * 100000 + "]" * 100000).encode()).decode(), "maximum recursion depth exceeded"),
    # a document in Latin-1
    (base64.b64encode(('{"paths": {}, "info": "caf\xe9' + "x" * 3_000_000 + '"}').encode("latin-1")).decode(),
     "'utf-8' codec can't decode byte 0xe9"),
])
def test_unreadable_document_costs_its_own_host_one_bounded_entry_once(log, bad, failure):
    data = bundle(rec("a", op_doc("a")), {"schema_name": "bad.test", "schema": bad}, rec("c", op_doc("c")))
    for _ in range(2):
        table = vexa_core.openapi_schemas_processing(data, log)
        same(table, {"a": op_compiled("a"), "c": op_compiled("c")})
    [entry] = errors(log)
    assert entry.startswith(RECORD_MSG.format("bad.test", "")) and failure in entry and bounded(entry)
    # Another logger, as another reader, is told again.
    other = type(log)()
    vexa_core.openapi_schemas_processing(data, other)
    assert errors(other) == [entry]


def test_unreadable_bundle_gives_one_bounded_entry_per_distinct_text(log):
    data = "{" + "x" * 3_000_000
    for _ in range(3):
        assert vexa_core.openapi_schemas_processing(data, log) == {}
    [entry] = errors(log)
    assert entry.startswith(BUNDLE_MSG.format("{" + "x" * 1023, "")[:-4]) and bounded(entry)
    assert "(3000001 characters)" in entry
    vexa_core.openapi_schemas_processing(data + "y", log)
    assert len(errors(log)) == 2


def test_same_bundle_read_again_gives_the_same_compiled_schemas(log):
    data = bundle(rec("a", op_doc("a")), rec("b", NO_PATHS))
    first = vexa_core.openapi_schemas_processing(data, log)
    second = vexa_core.openapi_schemas_processing(data, log)
    assert second is not first and second == first and second["a"] is first["a"]
    assert errors(log) == [NO_PATHS_MSG]


@pytest.fixture
def clean_cache():
    vexa_core.update_openapi_schemas_data({})
    yield
    vexa_core.update_openapi_schemas_data({})


def test_publication_of_the_same_schemas_sends_no_table_but_empties_the_cache(clean_cache):
    table = {"a.test": op_compiled("a")}
    vexa_core.update_openapi_schemas_data(table)
    number = vexa_core.ns.openapi_schemas_publication
    vexa_core.ns.openapi_schemas = {"a.test": "a.test"}
    vexa_core.update_openapi_schemas_data(dict(table))
    assert vexa_core.ns.openapi_schemas == {} and vexa_core.ns.openapi_schemas_publication == number
    # New schemas, or an equal table of other objects, are sent with a new number.
    for other in ({"a.test": op_compiled("b")}, {"a.test": op_compiled("a")}):
        vexa_core.update_openapi_schemas_data(other)
        assert vexa_core.ns.openapi_schemas_data == other
        assert vexa_core.ns.openapi_schemas_publication != number
        number = vexa_core.ns.openapi_schemas_publication


def test_inspection_past_its_time_cap_gives_the_answer_without_finding(clean_cache, log, short_waits):
    table = vexa_core.openapi_schemas_processing(bundle(rec("double.test", doubling_doc(40, "allOf"))), log)
    assert table["double.test"] and errors(log) == []
    jdata = {"method": "POST", "uri": "/d", "args": "", "cookie": "", "ua": "", "referer": "",
             "other_headers": "Content-Type: application/json", "body": '"text"'}
    assert vexa_core.openapi_inspection(table, jdata, "double.test", "r1", log, False) == ""
    assert errors(log) == ["OpenAPI inspection of request r1 stopped after 0.005 s: its schema takes too long to "
                           "check"]


def lock_is_free(lock):
    if lock.acquire(False):
        lock.release()
        return True
    return False


def test_publication_empties_the_cache_every_time(clean_cache):
    table = {"shop.test": op_compiled("a")}
    for _ in range(2):
        vexa_core.ns.openapi_schemas = {"shop.test": op_compiled("old")}
        assert vexa_core.update_openapi_schemas_data(table) is None
        assert vexa_core.ns.openapi_schemas == {} and vexa_core.ns.openapi_schemas_data == table
    assert lock_is_free(vexa_core.openapi_schemas_lock)


class RecordingLock:
    def __init__(self, trail):
        self.lock, self.trail = threading.Lock(), trail

    def acquire(self, *args):
        self.trail.append("acquire")
        return self.lock.acquire(*args)

    def release(self):
        self.trail.append("release")
        self.lock.release()


class RecordingNamespace:
    def __init__(self, trail, failing=None):
        object.__setattr__(self, "trail", trail)
        object.__setattr__(self, "failing", failing)

    def __setattr__(self, name, value):
        if name == self.failing:
            raise ConnectionError("manager gone")
        self.trail.append(("set", name, value))

    def __getattr__(self, name):
        if name == self.failing:
            raise ConnectionError("manager gone")
        return {"cached.test": {}}


@pytest.mark.parametrize("failing, trail", [
    (None, ["acquire", ("set", "openapi_schemas", {}), ("set", "openapi_schemas_data", {"t": {}}),
            ("set", "openapi_schemas_publication", "new"), "release"]),
    ("openapi_schemas", ["acquire", "release"]),
    ("openapi_schemas_data", ["acquire", ("set", "openapi_schemas", {}), "release"]),
])
def test_publication_order_and_lock_release(monkeypatch, failing, trail):
    seen = []
    monkeypatch.setattr(vexa_core, "openapi_schemas_lock", RecordingLock(seen))
    monkeypatch.setattr(vexa_core, "ns", RecordingNamespace(seen, failing))
    if failing:
        with pytest.raises(ConnectionError, match="manager gone"):
            vexa_core.update_openapi_schemas_data({"t": {}})
    else:
        vexa_core.update_openapi_schemas_data({"t": {}})
    # The publication number is new with every publication that sends a table.
    seen = [("set", e[1], "new") if e[1:2] == ("openapi_schemas_publication",) else e for e in seen]
    assert seen == trail


# ---------------------------------------------------------------------------------------------
# Schema selection and cache

NOT_FOUND = "The relevant OpenAPI schema for {} is not found while processing request {}: "


@pytest.mark.parametrize("names, host, chosen", [
    ([], "shop.test", None),
    (["shop.test", ".shop.test"], "shop.test", "shop.test"),
    ([".shop.test"], "shop.test", ".shop.test"),
    ([".shop.test"], "api.shop.test", ".shop.test"),
    ([".shop.test"], "a.shop.test.other.test", ".shop.test"),
    ([".shop.test"], "myshop.test", None),
    (["*.shop.test"], "api.shop.test", "*.shop.test"),
    (["*.shop.test"], "shop.test", None),
    ([".shop.test", ".b.shop.test"], "a.b.shop.test", ".b.shop.test"),
    (["*", ".shop.test"], "other.test", "*"),
    (["*", ".shop.test"], "x.shop.test", ".shop.test"),
    (["*", "*.shop.test", "", "api.shop.test"], "api.shop.test", "api.shop.test"),
    (["shop.test"], "Shop.test", None),
    ([" shop.test "], "shop.test", " shop.test "),
    (["bücher.test"], "xn--bcher-kva.test", "bücher.test"),
    (["bücher.test"], "bücher.test", None),
    ([".bücher.test"], "www.xn--bcher-kva.test", ".bücher.test"),
])
def test_selection_table(clean_cache, log, names, host, chosen):
    table = {name: op_compiled(name or "empty") for name in names}
    result = vexa_core.openapi_schema_selection(table, host, "req-1", log)
    if chosen is None:
        assert result == {} and vexa_core.ns.openapi_schemas == {}
        assert log.entries == [("WARNING", NOT_FOUND.format(host, "req-1"))]
    else:
        assert result == table[chosen] and vexa_core.ns.openapi_schemas == {host: chosen}
        assert errors(log) == []


def test_empty_schema_is_cached_and_selected_again_after_publication(clean_cache, log):
    table = {"shop.test": {}, "other.test": op_compiled("o")}
    assert vexa_core.openapi_schema_selection(table, "shop.test", "r1", log) == {}
    assert vexa_core.openapi_schema_selection(table, "other.test", "r2", log) == op_compiled("o")
    assert vexa_core.ns.openapi_schemas == {"shop.test": "shop.test", "other.test": "other.test"}
    vexa_core.update_openapi_schemas_data(table)
    assert vexa_core.ns.openapi_schemas == {}
    vexa_core.openapi_schema_selection(table, "other.test", "r3", log)
    assert vexa_core.ns.openapi_schemas == {"other.test": "other.test"}
    assert log.entries == []


def test_failed_cache_update_still_returns_the_schema(clean_cache, log, monkeypatch):
    seen = []
    monkeypatch.setattr(vexa_core, "openapi_schemas_lock", RecordingLock(seen))
    monkeypatch.setattr(vexa_core, "ns", RecordingNamespace(seen, "openapi_schemas"))
    table = {"shop.test": op_compiled("s")}
    assert vexa_core.openapi_schema_selection(table, "shop.test", "r9", log) == op_compiled("s")
    assert seen == ["acquire", "release"]
    assert errors(log) == ["An error occurred while selecting OpenAPI schema for shop.test while processing "
                           "request r9: manager gone"]


def test_table_name_that_is_not_text(clean_cache, log):
    result = vexa_core.openapi_schema_selection({5: op_compiled("n"), "a.test": {}}, "b.test", "r2", log)
    assert result == {} and vexa_core.ns.openapi_schemas == {}
    assert errors(log)[-1].startswith(
        "An error occurred while selecting OpenAPI schema for b.test while processing request r2: ")


def test_cache_stops_growing_at_its_bound(clean_cache, log):
    full = {"h%d.shop.test" % i: ".shop.test" for i in range(1024)}
    vexa_core.ns.openapi_schemas = full
    table = {".shop.test": op_compiled("s")}
    assert vexa_core.openapi_schema_selection(table, "new.shop.test", "r1", log) == op_compiled("s")
    assert vexa_core.ns.openapi_schemas == full
    vexa_core.ns.openapi_schemas = dict(full, **{"h7.shop.test": "gone.test"})
    vexa_core.openapi_schema_selection(table, "h7.shop.test", "r2", log)
    assert vexa_core.ns.openapi_schemas["h7.shop.test"] == ".shop.test"


def test_concurrent_selections_keep_every_entry(clean_cache):
    import logging
    import multiprocessing

    table = {".shop.test": op_compiled("s")}

    def select(worker):
        quiet = logging.getLogger("selection-worker")
        for i in range(5):
            vexa_core.openapi_schema_selection(table, "w%d-%d.shop.test" % (worker, i), "r", quiet)

    ctx = multiprocessing.get_context("fork")
    workers = [ctx.Process(target=select, args=(w,)) for w in range(6)]
    for p in workers:
        p.start()
    for p in workers:
        p.join(30)
    assert [p.exitcode for p in workers] == [0] * 6
    assert sorted(vexa_core.ns.openapi_schemas) == sorted("w%d-%d.shop.test" % (w, i)
                                                         for w in range(6) for i in range(5))
