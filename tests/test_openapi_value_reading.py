"""How a request's values are read for their schemas, inspected end to end against small documents: the
types of form and multipart fields found through the body schema's composition, deepObject members under
alternatives, and every value of a name sent more than once."""
import pytest

from fixtures.openapi_requests import doc, inspect_document, param

PET = {"type": "object", "properties": {
    "ears": {"type": "object", "properties": {"healthy": {"type": "boolean"}}},
    "age": {"type": "integer"},
    "name": {"type": "string"}}}
OTHER = {"type": "object", "properties": {"tag": {"type": "string"}, "count": {"type": "integer"}}}
TAGGED = dict(OTHER, required=["tag"])
COMPONENTS = {"schemas": {"Pet": PET, "Other": OTHER, "Tagged": TAGGED}}
# Shapes whose failures the validator words by the alternative that failed: only the zone is compared.
ALTERNATIVES = {"allOf with oneOf beside", "anyOf", "oneOf of an allOf"}

MULTIPART_SHAPES = {
    "own properties": {"$ref": "#/components/schemas/Pet"},
    "allOf alone": {"allOf": [{"$ref": "#/components/schemas/Pet"}]},
    "allOf with oneOf beside": {"allOf": [{"$ref": "#/components/schemas/Pet"}],
                                "oneOf": [{"$ref": "#/components/schemas/Tagged"}, {"not": {"required": ["tag"]}}]},
    "allOf of two parts": {"allOf": [{"$ref": "#/components/schemas/Other"},
                                     {"properties": {"ears": PET["properties"]["ears"],
                                                     "age": {"type": "integer"}}}]},
    "anyOf": {"anyOf": [{"$ref": "#/components/schemas/Pet"}, {"$ref": "#/components/schemas/Tagged"}]},
    "oneOf of an allOf": {"oneOf": [{"allOf": [{"$ref": "#/components/schemas/Pet"}]}]},
}


def multipart(*parts):
    body = "".join('--XyZ\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % p for p in parts)
    return "Content-Type: multipart/form-data; boundary=XyZ", body + "--XyZ--"


def body_document(schema, media="multipart/form-data"):
    return doc({"/pets": {"post": {"requestBody": {"content": {media: {"schema": schema}}}}}},
               components=COMPONENTS)


@pytest.mark.parametrize("shape", list(MULTIPART_SHAPES))
@pytest.mark.parametrize(
    "parts, finding",
    [
        # a part without a Content-Type of its own holds JSON for an object property
        ((("ears", '{"healthy": true}'),), ""),
        ((("ears", '{"healthy": 5}'),), ("body", "healthy: 5 (type)")),
        # a text field is read by its property's type, wherever the schema gives it
        ((("age", "3"), ("ears", "{}")), ""),
        ((("age", "old"),), ("body", "age: old (type)")),
    ],
)
def test_multipart_fields_read_through_the_body_schema_composition(log, shape, parts, finding):
    headers, body = multipart(*parts)
    got = inspect_document(log, body_document(MULTIPART_SHAPES[shape]), "POST", "/pets", "", headers, body)
    if shape in ALTERNATIVES and finding:
        got, finding = got[0], finding[0]
    assert got == finding


def test_form_fields_read_through_allof(log):
    document = body_document({"allOf": [{"$ref": "#/components/schemas/Pet"}]},
                             "application/x-www-form-urlencoded")
    form = "Content-Type: application/x-www-form-urlencoded"
    assert inspect_document(log, document, "POST", "/pets", "", form, "age=3&name=rex") == ""
    assert inspect_document(log, document, "POST", "/pets", "", form, "age=x") == ("body", "age: x (type)")


RANGE = {"type": "object", "properties": {"gt": {"type": "integer"}, "lte": {"type": "integer"}},
         "additionalProperties": False}
DEEP_SHAPES = {
    "anyOf object first": {"anyOf": [RANGE, {"type": "integer"}]},
    "anyOf object second": {"anyOf": [{"type": "integer"}, RANGE]},
    "oneOf by reference": {"oneOf": [{"$ref": "#/components/schemas/Range"}, {"type": "integer"}]},
    "allOf by reference": {"allOf": [{"$ref": "#/components/schemas/Range"}]},
    "type list": dict(RANGE, type=["object", "null"]),
    "plain object": RANGE,
}


@pytest.mark.parametrize("shape", list(DEEP_SHAPES))
@pytest.mark.parametrize(
    "args, finding",
    [
        ("created[gt]=5", ""),
        ("created[gt]=5&created[lte]=9", ""),
        ("created[gt]=x", "created"),
    ],
)
def test_deep_object_members_read_by_the_first_object_alternative(log, shape, args, finding):
    document = doc({"/events": {"get": {"parameters": [
        param("query", "created", DEEP_SHAPES[shape], style="deepObject", explode=True)]}}},
        components={"schemas": {"Range": RANGE}})
    got = inspect_document(log, document, "GET", "/events", args, "", "")
    # a member that no alternative takes fails the whole parameter, in the words of its schema
    assert (got[0] if got else "") == ("args" if finding else "")
    if finding:
        assert got[1].startswith(("created: {'gt': 'x'}", "gt: x (type)"))


QUERY = doc({"/items": {"get": {"parameters": [
    param("query", "before", {"type": "number"}),
    param("query", "code", {"type": "string", "pattern": "^[a-z]+$"}),
    param("query", "ids", {"type": "array", "items": {"type": "integer"}}),
    param("cookie", "n", {"type": "integer"}),
]}, "post": {"requestBody": {"content": {
    "application/x-www-form-urlencoded": {"schema": {"type": "object", "properties": {"n": {"type": "integer"}}}},
    "multipart/form-data": {"schema": {"type": "object", "properties": {"n": {"type": "integer"}}}}}}}}})
FORM = "Content-Type: application/x-www-form-urlencoded"


@pytest.mark.parametrize(
    "method, args, headers, body, finding",
    [
        # every value of a name sent more than once is judged, whichever comes first
        ("GET", "before=false&before=-2.5", "", "", ("args", "before: false (type)")),
        ("GET", "before=-2.5&before=false", "", "", ("args", "before: false (type)")),
        ("GET", "before=1&before=x&before=y", "", "", ("args", "before: x (type)")),
        ("GET", "before=1&before=2.5&before=1", "", "", ""),
        ("GET", "before=x", "", "", ("args", "before: x (type)")),
        ("GET", "before=", "", "", ("args", "before: None (type)")),
        # a pre-check's failure keeps its own text
        ("GET", "code=abc&code=ABC", "", "", ("args", 'Pattern validation failed in path "/items" ("args")')),
        # many values: one pass finds the one that fails
        ("GET", "&".join("before=%d" % i for i in range(3000)) + "&before=x", "", "", ("args", "before: x (type)")),
        ("GET", "&".join("before=%d" % i for i in range(3000)), "", "", ""),
        # an array is still its values, each read by the item schema
        ("GET", "ids=1&ids=2", "", "", ""),
        ("GET", "ids=1&ids=x", "", "", ("args", "1: x (type)")),
        # cookies, form fields and multipart fields alike
        ("GET", "", "Cookie: n=1; n=x", "", ("cookie", "n: x (type)")),
        ("GET", "", "Cookie: n=x; n=1", "", ("cookie", "n: x (type)")),
        ("GET", "", "Cookie: n=1; n=2", "", ""),
        ("POST", "", FORM, "n=1&n=x", ("body", "n: x (type)")),
        ("POST", "", FORM, "n=1&n=2", ""),
        ("POST", "", multipart(("n", "1"), ("n", "x"))[0], multipart(("n", "1"), ("n", "x"))[1],
         ("body", "n: x (type)")),
    ],
)
def test_every_value_of_a_repeated_name_is_judged(log, method, args, headers, body, finding):
    assert inspect_document(log, QUERY, method, "/items", args, headers, body) == finding
    assert [e for e in log.entries if e[0] == "ERROR"] == []
