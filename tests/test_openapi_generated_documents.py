"""OpenAPI inspection on the patterns that document generators write everywhere: optional values
as alternatives with null, delimited arrays, whole amounts under float formats, multipart parts
described through allOf, patterns that match inside a value, templates that differ in one literal
segment, one broken parameter schema among sound ones, and nullable where authors put it. Each row
compiles a tiny document and inspects one request end to end: what the document allows passes,
and beside it the request that still gives its finding."""
import copy

import pytest

import vexa_core
from fixtures.openapi_requests import doc, inspect_document, param, row

pytestmark = pytest.mark.usefixtures("fresh_schema_cache")

FORM = "Content-Type: application/x-www-form-urlencoded"
JSON = "Content-Type: application/json"
MULTIPART = "Content-Type: multipart/form-data; boundary=XyZ"


def body(media_type, schema, **media):
    return {"requestBody": {"required": True, "content": {media_type: {"schema": schema, **media}}}}


def multipart(*fields):
    return "".join('--XyZ\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % field
                   for field in fields) + "--XyZ--\r\n"


OPTIONAL_INT = {"anyOf": [{"type": "integer"}, {"type": "null"}]}

# 1. optional values as FastAPI and 3.1 documents write them, in every zone
OPTIONALS = doc({
    "/items/{id}": {"get": {"parameters": [
        param("path", "id", OPTIONAL_INT, required=True),
        param("query", "limit", OPTIONAL_INT),
        param("query", "level", {"anyOf": [{"$ref": "#/components/schemas/Level"}, {"type": "null"}]}),
        param("query", "ids", {"anyOf": [{"type": "array", "items": {"type": "integer"}}, {"type": "null"}]}),
        param("query", "filter", {"type": "object", "properties": {"size": OPTIONAL_INT}},
              style="deepObject"),
        param("header", "X-Page", {"type": ["integer", "null"]}),
        param("cookie", "n", {"oneOf": [{"type": "integer", "minimum": 1}, {"type": "boolean"}]})]}},
    "/form": {"post": body("application/x-www-form-urlencoded", {
        "type": "object", "properties": {"count": OPTIONAL_INT}})},
    "/parts": {"post": body("multipart/form-data", {
        "type": "object", "properties": {"count": {"type": ["integer", "null"]}}})},
}, components={"schemas": {"Level": {"type": "integer", "enum": [1, 2, 3]}}})

# 2. arrays written unexploded with each style's delimiter
DELIMITED = doc({"/pets": {"get": {"parameters": [
    param("query", "pipes", {"type": "array", "items": {"type": "integer"}}, style="pipeDelimited"),
    param("query", "spaces", {"type": "array", "items": {"type": "integer"}}, style="spaceDelimited",
          explode=False),
    param("query", "tags", {"type": "array", "items": {"type": "string", "enum": ["a,b", "c"]}}, explode=False)]}}})

# 3. float-typed amounts
AMOUNTS = doc({"/pay": {
    "get": {"parameters": [param("query", "amount", {"type": "number", "format": "float"})]},
    "post": body("application/json", {"type": "object", "properties": {
        "amount": {"type": "number", "format": "double"},
        "lines": {"type": "array", "items": {"type": "object", "properties": {
            "price": {"type": "number", "format": "float"}}}}}})}})

# 4. multipart parts whose objects are reached through references, allOf and alternatives
UPLOADS = doc({"/upload": {"post": body("multipart/form-data", {"type": "object", "properties": {
    "meta": {"allOf": [{"$ref": "#/components/schemas/Meta"}]},
    "pet": {"oneOf": [{"$ref": "#/components/schemas/Cat"}, {"$ref": "#/components/schemas/Dog"}]},
    "metas": {"type": "array", "items": {"$ref": "#/components/schemas/Meta"}}}})}},
    components={"schemas": {
        "Meta": {"type": "object", "properties": {"seconds": {"type": "integer"}}},
        "Cat": {"type": "object", "required": ["meow"], "properties": {"meow": {"type": "boolean"}}},
        "Dog": {"type": "object", "required": ["bark"], "properties": {"bark": {"type": "boolean"}}}}})

HEX = "6e7b" * 8

# 5. a pattern found anywhere in the value
PATTERNS = doc({"/things": {
    "get": {"parameters": [param("query", "id", {"type": "string", "pattern": "[a-f0-9]{32}"})]},
    "post": body("application/json", {"type": "object", "properties": {
        "id": {"type": "string", "pattern": "[a-f0-9]{32}"}}})}})

# 6. templates that fit the same path, the less literal listed first
TEMPLATES = doc({
    "/tasks/{task_id}/{map_index}": {
        "get": {"parameters": [param("path", "task_id", {"type": "string"}, required=True),
                               param("path", "map_index", {"type": "integer"}, required=True)]},
        "patch": {"parameters": [param("path", "task_id", {"type": "string"}, required=True),
                                 param("path", "map_index", {"type": "integer"}, required=True)]}},
    "/tasks/{task_id}/dry_run": {"patch": {"parameters": [
        param("path", "task_id", {"type": "string", "maxLength": 4}, required=True)]}},
    # one literal segment each: the earlier one wins
    "/{kind}/items/{n}": {"get": {"parameters": [param("path", "kind", {"type": "string"}, required=True),
                                                 param("path", "n", {"type": "integer"}, required=True)]}},
    "/users/{name}/{n}": {"get": {"parameters": [param("path", "name", {"type": "string"}, required=True),
                                                 param("path", "n", {"type": "string"}, required=True)]}},
})

# 7. one parameter whose schema the meta-schema rejects ("required" is a list of names)
BROKEN = doc({"/search": {"get": {"parameters": [
    param("query", "good", {"type": "integer"}),
    param("query", "bad", {"type": "object", "properties": {"x": {"type": "string", "required": False}}}),
    param("header", "X-Good", {"type": "integer"})]}}})

# 8. nullable as 3.0 and 3.1 documents write it
NULLABLE_31 = doc({"/notes": {"post": body("application/json", {"type": "object", "properties": {
    "note": {"type": "string", "nullable": True},
    "owner": {"allOf": [{"$ref": "#/components/schemas/Owner"}], "nullable": True},
    "other": {"type": "string"}}})}},
    components={"schemas": {"Owner": {"type": "object", "properties": {"id": {"type": "integer"}}}}})
NULLABLE_30 = doc({"/notes": {"post": body("application/json", {"type": "object", "properties": {
    "owner": {"oneOf": [{"$ref": "#/components/schemas/Owner"}], "nullable": True},
    "tag": {"type": "string", "nullable": 1}}})}}, version="3.0.3",
    components={"schemas": {"Owner": {"type": "object", "properties": {"id": {"type": "integer"}}}}})


ROWS = [
    # -- 1. values under alternatives and type lists are read by the first type that takes them --
    row("path-any-of-null", OPTIONALS, "GET", "/items/7"),
    row("query-any-of-null", OPTIONALS, "GET", "/items/7", args="limit=3"),
    row("query-referenced-branch", OPTIONALS, "GET", "/items/7", args="level=2"),
    row("query-array-branch", OPTIONALS, "GET", "/items/7", args="ids=1&ids=2"),
    row("deep-object-member", OPTIONALS, "GET", "/items/7", args="filter[size]=3"),
    row("header-type-list", OPTIONALS, "GET", "/items/7", headers="X-Page: 2"),
    row("cookie-one-of", OPTIONALS, "GET", "/items/7", headers="Cookie: n=5"),
    row("form-field-any-of-null", OPTIONALS, "POST", "/form", headers=FORM, body="count=3"),
    row("multipart-field-type-list", OPTIONALS, "POST", "/parts", headers=MULTIPART, body=multipart(("count", "3"))),
    row("path-not-a-number", OPTIONALS, "GET", "/items/x", finding=("path", "id: x (anyOf)")),
    row("query-not-a-number", OPTIONALS, "GET", "/items/7", args="limit=3x", finding=("args", "limit: 3x (anyOf)")),
    row("query-null-never-from-text", OPTIONALS, "GET", "/items/7", args="limit=None",
        finding=("args", "limit: None (anyOf)")),
    row("query-referenced-branch-enum", OPTIONALS, "GET", "/items/7", args="level=5", finding=("args", "5 (enum)")),
    row("query-array-item", OPTIONALS, "GET", "/items/7", args="ids=1&ids=x", finding=("args", "1: x (type)")),
    row("header-not-a-number", OPTIONALS, "GET", "/items/7", headers="X-Page: two",
        finding=("header", "X-Page: two (type)")),
    row("cookie-below-minimum", OPTIONALS, "GET", "/items/7", headers="Cookie: n=0", finding=("cookie", "0 (minimum)")),
    row("form-field-not-a-number", OPTIONALS, "POST", "/form", headers=FORM, body="count=many",
        finding=("body", "count: many (anyOf)")),
    # -- 2. delimiters found before decoding; an encoded comma is data --
    row("pipe-delimited", DELIMITED, "GET", "/pets", args="pipes=1|2|3"),
    row("pipe-delimited-encoded", DELIMITED, "GET", "/pets", args="pipes=1%7C2"),
    row("space-delimited", DELIMITED, "GET", "/pets", args="spaces=1%202+3"),
    row("encoded-comma-is-data", DELIMITED, "GET", "/pets", args="tags=a%2Cb,c"),
    row("pipe-delimited-item", DELIMITED, "GET", "/pets", args="pipes=1|x", finding=("args", "1: x (type)")),
    row("comma-splits", DELIMITED, "GET", "/pets", args="tags=a,b,c", finding=("args", "0: a (enum)")),
    # -- 3. whole numbers are floats and doubles --
    row("whole-amount-in-query", AMOUNTS, "GET", "/pay", args="amount=100"),
    row("whole-amount-in-body", AMOUNTS, "POST", "/pay", headers=JSON, body='{"amount": 100, "lines": [{"price": 5}]}'),
    row("amount-as-text", AMOUNTS, "POST", "/pay", headers=JSON, body='{"amount": "100"}',
        finding=("body", 'Float validation failed in path "/pay" (body)')),
    row("nested-amount-as-text", AMOUNTS, "POST", "/pay", headers=JSON, body='{"lines": [{"price": "5"}]}',
        finding=("body", "price: 5 (type)")),
    # -- 4. multipart parts that are objects through allOf, alternatives and references --
    row("part-object-through-all-of", UPLOADS, "POST", "/upload", headers=MULTIPART,
        body=multipart(("meta", '{"seconds": 3}'))),
    row("part-object-through-one-of", UPLOADS, "POST", "/upload", headers=MULTIPART,
        body=multipart(("pet", '{"meow": true}'))),
    row("part-array-of-referenced-objects", UPLOADS, "POST", "/upload", headers=MULTIPART,
        body=multipart(("metas", '{"seconds": 1}'), ("metas", '{"seconds": 2}'))),
    # a form without a single field is an empty object
    row("empty-multipart-form", UPLOADS, "POST", "/upload", headers=MULTIPART, body="--XyZ--\r\n"),
    row("part-object-member-wrong", UPLOADS, "POST", "/upload", headers=MULTIPART,
        body=multipart(("meta", '{"seconds": "soon"}')), finding=("body", "seconds: soon (type)")),
    row("part-object-not-json", UPLOADS, "POST", "/upload", headers=MULTIPART, body=multipart(("pet", "cat")),
        finding=("body", "pet: cat (oneOf)")),
    # -- 5. a pattern is searched for, in the pre-checks as in the validator --
    row("pattern-after-a-prefix", PATTERNS, "GET", "/things", args="id=id-" + HEX),
    row("pattern-in-body", PATTERNS, "POST", "/things", headers=JSON, body='{"id": "id-%s"}' % HEX),
    row("pattern-nowhere", PATTERNS, "GET", "/things", args="id=id-xyz",
        finding=("args", 'Pattern validation failed in path "/things" ("args")')),
    # -- 6. the most literal fitting template wins --
    row("literal-segment-over-variable", TEMPLATES, "PATCH", "/tasks/t1/dry_run"),
    row("literal-template-judges-its-variables", TEMPLATES, "PATCH", "/tasks/t12345/dry_run",
        finding=("path", "task_id: t12345 (maxLength)")),
    row("variable-template-for-other-values", TEMPLATES, "PATCH", "/tasks/t1/x",
        finding=("path", "map_index: x (type)")),
    row("method-rule-within-the-order", TEMPLATES, "GET", "/tasks/t1/dry_run",
        finding=("path", "map_index: dry_run (type)")),
    row("earlier-literal-segment", TEMPLATES, "GET", "/users/items/x"),
    row("earlier-literal-segment-variables", TEMPLATES, "GET", "/books/items/x", finding=("path", "n: x (type)")),
    # -- 7. a broken parameter is passed over alone --
    row("others-of-the-zone-checked", BROKEN, "GET", "/search", args="good=abc&bad=1",
        finding=("args", "good: abc (type)")),
    row("other-zones-checked", BROKEN, "GET", "/search", args="bad=1", headers="X-Good: x",
        finding=("header", "X-Good: x (type)")),
    row("broken-parameter-not-judged", BROKEN, "GET", "/search", args="good=3&bad=1"),
    # -- 8. nullable: true allows null wherever it stands, in 3.0 and 3.1 alike; nowhere else --
    row("nullable-in-3.1", NULLABLE_31, "POST", "/notes", headers=JSON, body='{"note": null}'),
    row("nullable-beside-all-of-in-3.1", NULLABLE_31, "POST", "/notes", headers=JSON, body='{"owner": null}'),
    row("nullable-beside-one-of-in-3.0", NULLABLE_30, "POST", "/notes", headers=JSON, body='{"owner": null}'),
    row("not-nullable-in-3.1", NULLABLE_31, "POST", "/notes", headers=JSON, body='{"other": null}',
        finding=("body", "other: None (type)")),
    row("nullable-one-is-not-true", NULLABLE_30, "POST", "/notes", headers=JSON, body='{"tag": null}',
        finding=("body", "tag: None (type)")),
    row("nullable-object-still-judged", NULLABLE_31, "POST", "/notes", headers=JSON, body='{"owner": {"id": "x"}}',
        finding=("body", "id: x (type)")),
]


@pytest.mark.parametrize("document, method, uri, args, headers, body_text, finding", ROWS)
def test_generated_patterns(log, document, method, uri, args, headers, body_text, finding):
    assert inspect_document(log, document, method, uri, args, headers, body_text) == finding
    if document is not BROKEN:
        assert log.messages("ERROR") == []


def test_broken_parameter_reported_once_per_document(log):
    # a document of its own: what a process found about a document outlives the test that met it
    document = copy.deepcopy(BROKEN)
    document["paths"]["/reported-once"] = {"get": {}}
    table = {"api.test": vexa_core.openapi_schema_processing(document, log)}
    for args in ("good=abc", "good=1", "good=x&bad=2"):
        jdata = {"method": "GET", "uri": "/search", "args": args, "body": "", "cookie": "",
                 "other_headers": "", "ua": "", "referer": ""}
        vexa_core.openapi_inspection(table, jdata, "api.test", "r1", log, False)
    [entry] = log.messages("ERROR")
    assert "is not of type 'array'" in entry
