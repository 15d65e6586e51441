"""The OpenAPI schema compiler's reading of local references: look-up, cycles, depth, targets."""
import copy

import pytest

import vexa_core
from fixtures.openapi_schemas import errors, qparam, same, zone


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
