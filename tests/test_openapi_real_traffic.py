"""OpenAPI inspection on requests that real clients send: what the document allows passes, what it
forbids is still found. Each row compiles a minimal document and inspects one request end to end."""
import ast
import copy
import numbers
from urllib.parse import quote, unquote, unquote_plus

import pytest
from jsonschema.exceptions import best_match
from openapi_schema_validator import OAS31Validator, oas31_format_checker

import vexa_core
from fixtures.openapi_requests import inspect_document, row

# Each case starts from an empty schema-name cache: the tables differ from test to test.
pytestmark = pytest.mark.usefixtures("fresh_schema_cache")

FORM = "Content-Type: application/x-www-form-urlencoded"
JSON = "Content-Type: application/json"


def doc(paths, **top):
    return {"openapi": "3.1.0", "paths": paths, **top}


def query(name, schema, **extra):
    return {"name": name, "in": "query", "schema": schema, **extra}


def body(media_type, schema, required=True, **media):
    return {"requestBody": {"required": required, "content": {media_type: {"schema": schema, **media}}}}


PET = {"type": "object", "required": ["name"],
       "properties": {"name": {"type": "string"}, "age": {"type": "integer"}}}

# Parameters given as references, at the operation and at the path item.
REFERENCED = doc(
    {"/pets": {"get": {"parameters": [{"$ref": "#/components/parameters/Limit"}]}, "post": body("application/json", PET)},
     "/pets/{id}": {"parameters": [{"$ref": "#/components/parameters/Id"}], "get": {}},
     "/health": {"get": {"responses": {"200": {"description": "ok"}}}, "put": body("application/json", PET)}},
    components={"parameters": {
        "Limit": {"name": "limit", "in": "query", "schema": {"type": "integer"}},
        "Id": {"name": "id", "in": "path", "required": True, "schema": {"type": "integer"}}}},
)

BODIES = doc({
    "/pets": {"post": body("application/x-www-form-urlencoded", PET)},
    "/pets/json": {"post": body("application/json", {"type": "object", "properties": {"name": {"type": "string"}}})},
    "/upload": {"post": body("multipart/form-data", {"type": "object", "required": ["file"],
                                                     "properties": {"file": {"type": "string", "format": "binary"}}}),
                "put": body("application/octet-stream", {"type": "string", "format": "binary"})},
    "/strict": {"post": body("application/json", PET)},
})

ARRAYS = doc({"/pets": {"get": {"parameters": [
    query("tags", {"type": "array", "items": {"type": "string"}}),
    query("status", {"type": "array", "items": {"type": "string", "enum": ["available", "sold"]}}),
    query("ids", {"type": "array", "items": {"type": "integer"}}, explode=False),
    query("n", {"type": "array", "items": {"type": "integer"}}),
]}}})

EMPTY_TEXT = doc({"/search": {"get": {"parameters": [query("q", {"type": "string"}, required=True),
                                                     query("page", {"type": "integer"})]}}})

DEEP = doc({"/pets": {"get": {"parameters": [query(
    "filter", {"type": "object", "additionalProperties": False,
               "properties": {"color": {"type": "string"}, "size": {"type": "integer"}}},
    style="deepObject", required=True)]}}})

READ_ONLY = doc({"/pets": {"post": body("application/json", {"$ref": "#/components/schemas/Pet"})}},
                components={"schemas": {"Pet": {"type": "object", "required": ["id", "name"], "properties": {
                    "id": {"type": "integer", "readOnly": True}, "name": {"type": "string"}}}}})

METHODS = doc({"/pets": {"get": {"parameters": [query("limit", {"type": "integer"})]}},
               "/orders": {"post": body("application/json", PET)}})

SERVERS = doc({"/pets": {"get": {"parameters": [query("limit", {"type": "integer"})]}},
               "/v2/legacy": {"get": {}}},
              servers=[{"url": "https://api.test/v2/"},
                       {"url": "{scheme}://api.test/{base}",
                        "variables": {"scheme": {"default": "https"}, "base": {"default": "v3"}}},
                       {"url": "/relative"}])


def header(name, schema, **extra):
    return {"name": name, "in": "header", "schema": schema, **extra}


HEADERS = doc({
    "/h": {"get": {"parameters": [header("X-Api-Version", {"type": "integer"}, required=True),
                                  header("X-Note", {"type": "string"})]}},
    # described by the media types and the security schemes: such parameters have no say
    "/ignored": {"get": {"parameters": [
        header("Content-Type", {"type": "string", "enum": ["text/csv"]}, required=True),
        header("accept", {"type": "string", "enum": ["text/csv"]}, required=True),
        header("Authorization", {"type": "string", "pattern": "^Basic "}, required=True)]}},
})

ENCODED = doc({
    "/s": {"get": {"parameters": [
        query("filter", {"type": "object", "additionalProperties": False, "properties": {"type": {"type": "string"}}},
              style="deepObject"),
        query("n", {"type": "number"}),
        query("at", {"type": "string", "pattern": "^[0-9-]+T[0-9:]+Z$"}),
        query("q", {"type": "string", "enum": ["a b"]}),
        query("expand", {"type": "array", "items": {"type": "string", "enum": ["owner"]}})]}},
    "/files/{name}": {"get": {"parameters": [
        {"name": "name", "in": "path", "required": True, "schema": {"type": "string", "enum": ["a/b+c"]}}]}},
})

MULTIPART = "Content-Type: multipart/form-data; boundary=XyZ"


def multipart(*fields):
    """Parts of (name, value) or (name, value, the part's own Content-Type)."""
    parts = []
    for name, value, *content_type in fields:
        file = '; filename="%s.bin"' % name if name.startswith("file") else ""
        headers = "".join("\r\nContent-Type: " + t for t in content_type)
        parts.append('--XyZ\r\nContent-Disposition: form-data; name="%s"%s%s\r\n\r\n%s\r\n'
                     % (name, file, headers, value))
    return "".join(parts) + "--XyZ--\r\n"


FORMS = doc({"/upload": {"post": body("multipart/form-data", {
    "type": "object", "required": ["file", "count"],
    "properties": {"file": {"type": "string"}, "count": {"type": "integer"},
                   "tags": {"type": "array", "items": {"type": "string"}}}})}})

# what the parts of real uploads carry: alternatives without a top-level type, JSON objects
PARTS = doc({"/parts": {"post": body("multipart/form-data", {"type": "object", "properties": {
    "model": {"anyOf": [{"type": "string"}, {"type": "string", "enum": ["w-1"]}]},
    "stream": {"anyOf": [{"type": "boolean"}, {"type": "null"}]},
    "expires": {"type": "object", "properties": {"seconds": {"type": "integer"}}},
    "meta": {"type": "object"},
    "names": {"type": "array", "items": {"type": "string"}}}},
    encoding={"meta": {"contentType": "text/plain"}})},
    "/form": {"post": body("application/x-www-form-urlencoded", {"type": "object", "properties": {
        "stream": {"anyOf": [{"type": "boolean"}, {"type": "null"}]}}})}})

SEGMENTS = doc({
    "/batches/{id}:cancel": {"post": {"parameters": [
        {"name": "id", "in": "path", "required": True, "schema": {"type": "integer"}}]}},
    "/v{major}/reports/{name}.json": {"get": {"parameters": [
        {"name": "major", "in": "path", "required": True, "schema": {"type": "integer"}},
        {"name": "name", "in": "path", "required": True, "schema": {"type": "string"}}]}},
    "/v1/reports/latest.json": {"get": {}},
})


UPLOAD_30 = doc({"/upload": {"post": body("multipart/form-data", {
    "type": "object", "properties": {"file": {"type": "string", "format": "binary"}}})}}, openapi="3.0.3")

# a template that takes the whole segment comes first, as real documents list them
BATCHES = doc({
    "/v2/batches/{id}": {"get": {"parameters": [
        {"name": "id", "in": "path", "required": True, "schema": {"type": "string"}}]}},
    "/v2/batches/{id}:cancel": {"post": {"parameters": [
        {"name": "id", "in": "path", "required": True, "schema": {"type": "integer"}}]}},
})

DEEP_MAP = doc({"/m": {"get": {"parameters": [query(
    "f", {"type": "object", "properties": {"name": {"type": "string"}}, "additionalProperties": {"type": "integer"}},
    style="deepObject")]}}})


def method_not_allowed(method, path):
    return "method", 'Method "%s" is not allowed in path "%s"' % (method, path)


ROWS = [
    # -- how each kind of request is read: the document allows these, or flags them for what they hold --
    # parameters by reference count; every operation is recorded
    row("ref-parameter", REFERENCED, "GET", "/pets", args="limit=5"),
    row("path-level-ref-parameter", REFERENCED, "GET", "/pets/abc", finding=("path", "id: abc (type)")),
    row("operation-without-checks", REFERENCED, "GET", "/health"),
    # bodies are read as what they are
    row("form-body", BODIES, "POST", "/pets", args="name=rex&age=3", headers=FORM, body="name=rex&age=3"),
    row("binary-upload", BODIES, "PUT", "/upload", headers="Content-Type: application/octet-stream",
        body="\x89PNG\r\n"),
    row("empty-json-object", BODIES, "POST", "/pets/json", headers=JSON, body="{}"),
    # media types compared without their parameters
    row("charset", BODIES, "POST", "/strict", headers="Content-Type: application/json; charset=utf-8",
        body='{"age": 2}', finding=("body", "name (required)")),
    # form-style query arrays
    row("repeated-array", ARRAYS, "GET", "/pets", args="tags=a&tags=b"),
    row("single-item-array", ARRAYS, "GET", "/pets", args="status=sold"),
    row("unexploded-array", ARRAYS, "GET", "/pets", args="ids=1,2,3"),
    # an empty value is an empty text
    row("empty-string", EMPTY_TEXT, "GET", "/search", args="q="),
    # deepObject
    row("deep-object", DEEP, "GET", "/pets", args="filter[color]=red&filter[size]=3"),
    # readOnly properties are not required in requests
    row("read-only", READ_ONLY, "POST", "/pets", headers=JSON, body='{"name": "rex"}'),
    # HEAD follows GET, OPTIONS preflights pass
    row("head", METHODS, "HEAD", "/pets", args="limit=3"),
    row("options", METHODS, "OPTIONS", "/orders"),
    # the servers path prefix
    row("server-prefix", SERVERS, "GET", "/v2/pets", args="limit=ten", finding=("args", "limit: ten (type)")),
    row("server-variables", SERVERS, "GET", "/v3/pets", args="limit=ten", finding=("args", "limit: ten (type)")),
    row("relative-server", SERVERS, "GET", "/relative/pets", args="limit=ten", finding=("args", "limit: ten (type)")),
    # header names in any letter case; Accept, Content-Type and Authorization parameters have no say
    row("header-any-case", HEADERS, "GET", "/h", headers="x-api-version: 2"),
    row("ignored-headers", HEADERS, "GET", "/ignored",
        headers="Content-Type: application/json\r\nAuthorization: Bearer t"),
    # names and values decoded as a form is, path variables after the match
    row("encoded-query", ENCODED, "GET", "/s", args="filter%5Btype%5D=x&n=1e%2B90&at=2024-01-01T00%3A00%3A00Z&q=a+b"),
    row("encoded-path-variable", ENCODED, "GET", "/files/a%2Fb+c"),
    # empty values alike in every zone
    row("empty-header-text", HEADERS, "GET", "/h", headers="X-Api-Version: 1\r\nX-Note:"),
    row("empty-array", ENCODED, "GET", "/s", args="expand="),
    # a body that is not what its media type says is judged as the text it is
    row("json-body-not-json", BODIES, "POST", "/strict", headers=JSON, body="name=rex",
        finding=("body", "name=rex (type)")),
    # multipart fields
    row("multipart-field-missing", FORMS, "POST", "/upload", headers=MULTIPART, body=multipart(("file", "\x89PNG")),
        finding=("body", "file', 'count (required)")),  # a "required" finding names the whole list
    row("multipart-not-split", FORMS, "POST", "/upload", headers=MULTIPART, body="garbage",
        finding=("body", "garbage (type)")),
    # variables inside a segment
    row("variable-inside-segment", SEGMENTS, "POST", "/batches/abc:cancel", finding=("path", "id: abc (type)")),
    row("variables-around-literals", SEGMENTS, "GET", "/vx/reports/q1.json", finding=("path", "major: x (type)")),
    # the first fitting template that documents the method is the one meant
    row("method-of-a-later-template", BATCHES, "POST", "/v2/batches/0:cancel"),
    row("variables-of-a-later-template", BATCHES, "POST", "/v2/batches/x:cancel", finding=("path", "id: x (type)")),
    # multipart parts read as what they are
    row("empty-part-of-text-alternatives", PARTS, "POST", "/parts", headers=MULTIPART, body=multipart(("model", ""))),
    row("part-read-by-a-branch-type", PARTS, "POST", "/parts", headers=MULTIPART, body=multipart(("stream", "false"))),
    row("form-field-read-by-a-branch-type", PARTS, "POST", "/form", headers=FORM, body="stream=true"),
    row("json-part", PARTS, "POST", "/parts", headers=MULTIPART,
        body=multipart(("expires", '{"seconds": 3600}', "application/json; charset=utf-8"))),
    row("object-part-json-by-default", PARTS, "POST", "/parts", headers=MULTIPART,
        body=multipart(("expires", '{"seconds": 3600}'))),
    row("file-part-of-a-3.0-document", UPLOAD_30, "POST", "/upload", headers=MULTIPART,
        body=multipart(("file", "\x89PNG"))),
    # deepObject members beyond the properties
    row("deep-object-additional-member", DEEP_MAP, "GET", "/m", args="f[k]=1&f[name]=x"),
    # -- what the document forbids, flagged; a path that no template fits, not judged --
    row("undeclared-method", REFERENCED, "DELETE", "/pets", finding=method_not_allowed("DELETE", "/pets")),
    row("undeclared-method-of-recorded-path", REFERENCED, "POST", "/health",
        finding=method_not_allowed("POST", "/health")),
    row("wrong-type-in-ref-parameter", REFERENCED, "GET", "/pets", args="limit=ten",
        finding=("args", "limit: ten (type)")),
    row("wrong-type-form-field", BODIES, "POST", "/pets", headers=FORM, body="name=rex&age=old",
        finding=("body", "age: old (type)")),
    row("form-field-missing", BODIES, "POST", "/pets", headers=FORM, body="age=3", finding=("body", "name (required)")),
    row("required-form-body-absent", BODIES, "POST", "/pets", headers=FORM,
        finding=("body", 'Parameter "required" validation failed in path "/pets" (body)')),
    row("required-upload-absent", BODIES, "POST", "/upload", headers="Content-Type: multipart/form-data; boundary=XyZ",
        finding=("body", 'Parameter "required" validation failed in path "/upload" (body)')),
    row("wrong-array-item", ARRAYS, "GET", "/pets", args="n=1&n=x", finding=("args", "1: x (type)")),
    row("wrong-unexploded-item", ARRAYS, "GET", "/pets", args="ids=1,x", finding=("args", "1: x (type)")),
    row("array-item-not-in-enum", ARRAYS, "GET", "/pets", args="status=lost", finding=("args", "0: lost (enum)")),
    row("empty-integer", EMPTY_TEXT, "GET", "/search", args="q=a&page=", finding=("args", "page: None (type)")),
    row("deep-object-wrong-member", DEEP, "GET", "/pets", args="filter[size]=big",
        finding=("args", "size: big (type)")),
    row("deep-object-unknown-member", DEEP, "GET", "/pets", args="filter[x]=1",
        finding=("args", "filter: {'x': '1'} (additionalProperties)")),
    row("deep-object-absent", DEEP, "GET", "/pets", finding=("args", "filter (required)")),
    row("json-body-against-schema", BODIES, "POST", "/strict", headers=JSON, body='{"name": 5}',
        finding=("body", "name: 5 (type)")),
    row("read-only-others-still-required", READ_ONLY, "POST", "/pets", headers=JSON, body='{"id": 1}',
        finding=("body", "name (required)")),
    row("head-judged-as-get", METHODS, "HEAD", "/pets", args="limit=ten", finding=("args", "limit: ten (type)")),
    row("head-without-get", METHODS, "HEAD", "/orders", finding=method_not_allowed("HEAD", "/orders")),
    row("no-prefix-as-documented", SERVERS, "GET", "/pets", args="limit=ten", finding=("args", "limit: ten (type)")),
    row("prefix-not-at-segment", SERVERS, "GET", "/v2pets", args="limit=ten"),
    row("lower-case-header-wrong-value", HEADERS, "GET", "/h", headers="x-api-version: two",
        finding=("header", "X-Api-Version: two (type)")),
    row("encoded-value-not-a-number", ENCODED, "GET", "/s", args="n=1%2Bx", finding=("args", "n: 1+x (type)")),
    row("multipart-field-wrong-type", FORMS, "POST", "/upload", headers=MULTIPART,
        body=multipart(("file", "\x89PNG"), ("count", "many")), finding=("body", "count: many (type)")),
    row("segment-literal-must-fit", SEGMENTS, "POST", "/batches/7:resume"),
    row("exact-literal-path-wins", SEGMENTS, "POST", "/v1/reports/latest.json",
        finding=method_not_allowed("POST", "/v1/reports/latest.json")),
    # reported against the most literal template that fits
    row("no-fitting-template-documents-the-method", BATCHES, "DELETE", "/v2/batches/0:cancel",
        finding=method_not_allowed("DELETE", "/v2/batches/{id}:cancel")),
    row("json-part-wrong-member", PARTS, "POST", "/parts", headers=MULTIPART,
        body=multipart(("expires", '{"seconds": "soon"}', "application/json")),
        finding=("body", "seconds: soon (type)")),
    row("json-part-not-json", PARTS, "POST", "/parts", headers=MULTIPART, body=multipart(("expires", "soon")),
        finding=("body", "expires: soon (type)")),
    # the encoding says the part is text, and its text is no object
    row("object-part-declared-text", PARTS, "POST", "/parts", headers=MULTIPART, body=multipart(("meta", '{"a": 1}')),
        finding=("body", 'meta: {"a": 1} (type)')),
    row("deep-object-additional-member-wrong", DEEP_MAP, "GET", "/m", args="f[k]=x", finding=("args", "k: x (type)")),
    # -- edge cases of multipart boundaries, segment variables and server prefixes --
    row("multipart-boundary-after-charset", FORMS, "POST", "/upload",
        headers='Content-Type: multipart/form-data; charset=utf-8; boundary="XyZ"',
        body=multipart(("file", "x"), ("count", "x")), finding=("body", "count: x (type)")),
    row("multipart-fields-read-by-type", FORMS, "POST", "/upload", headers=MULTIPART,
        body=multipart(("file", "\x89PNG"), ("count", "3"), ("tags", "a"), ("tags", "b"))),
    row("variables-inside-segments", SEGMENTS, "GET", "/v2/reports/q1.2024.json"),
    row("multipart-upload", BODIES, "POST", "/upload", headers="Content-Type: multipart/form-data; boundary=XyZ",
        body="--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n\x89PNG\r\n--XyZ--"),
    # an array of plain values is one text part an item, never JSON
    row("text-parts-of-an-array", PARTS, "POST", "/parts", headers=MULTIPART,
        body=multipart(("names", "5"), ("names", "[1]"))),
    row("path-that-fits-as-it-stands", SERVERS, "PUT", "/v2/legacy", finding=method_not_allowed("PUT", "/v2/legacy")),
]


@pytest.mark.parametrize("document, method, uri, args, headers, body_text, finding", ROWS)
def test_request_as_the_document_allows_it(log, document, method, uri, args, headers, body_text, finding):
    assert inspect_document(log, copy.deepcopy(document), method, uri, args, headers, body_text) == finding
    assert log.messages("ERROR") == []


def test_compiled_form_of_references_encodings_and_servers(log):
    compiled = vexa_core.openapi_schema_processing(
        doc({"/a/{id}": {"parameters": [{"$ref": "#/components/parameters/Id"}],
                         "get": {"parameters": [query("ids", {"type": "array"}, explode=False),
                                                {"$ref": "#/components/parameters/Id"}]},
                         "delete": {}}},
            servers=[{"url": "https://h.test"}, {"url": "https://h.test/v1/"}, {"url": "/v1"}],
            components={"parameters": {"Id": {"name": "id", "in": "path", "required": True,
                                              "schema": {"type": "string"}}}}),
        log)
    uri = {"properties": {"id": {"type": "string"}}, "required": ["id"]}
    # the operation's own reference overrides the path item's; the component is copied, not consumed
    document = compiled.pop("document")
    assert compiled == {
        "/a/{id}": {"GET": {"uri": uri, "args": {"properties": {"ids": {"type": "array"}}, "required": [],
                                                 "encoding": {"ids": {"explode": False}}}},
                    "DELETE": {"uri": uri}},
        "servers": ["/v1"],
    }
    assert set(document) == {"id", "version", "nullable"} and document["nullable"] is False
    assert log.entries == []


def test_form_values_that_are_not_pairs_fail_the_zone_only(log, events):
    schema = {"/f": {"POST": {"body": {"content": {"application/x-www-form-urlencoded": {"schema": PET}}}}},
              "/q": {"GET": {"args": {"properties": {"n": {"type": "integer"}}, "required": []}}}}
    got = vexa_core.openapi_request_validation(schema, "api.test", "r1", "POST", "/f", {}, "name=rex", {}, {},
                                               FORM[len("Content-Type: "):], log, False)
    assert got == ""
    got = vexa_core.openapi_request_validation(schema, "api.test", "r1", "GET", "/q", ["n=1"], {}, {}, {}, "",
                                               log, False)
    assert got == ""
    [body_error, args_error] = [e["description"] for e in events.take()]
    assert body_error.startswith('An error occurred while processing data of request with path "/f", method "POST" '
                                 'and zone "body": \'str\' object is not a mapping')
    assert "zone \"args\": 'list' object is not a mapping" in args_error


ODD_ESCAPES = ["%41+b", "%zz%4", "100%", "%%41", "%C3%A9", "%C3", "%E2%82x", "é%A9", "%c3%a9%F0%9F%98%80", "a+%2B"]


@pytest.mark.parametrize("raw", ODD_ESCAPES)
def test_values_decoded_as_the_interpreter_unquotes(log, raw):
    # query values as a form (+ a blank), path variables as a URL path (+ stays)
    never = {"type": "string", "enum": ["-"]}
    document = doc({"/v/{p}": {"get": {"parameters": [
        query("q", never), {"name": "p", "in": "path", "required": True, "schema": never}]}}})
    got = inspect_document(log, copy.deepcopy(document), "GET", "/v/-", "q=" + raw, "", "")
    assert got == ("args", "q: %s (enum)" % unquote_plus(raw))
    got = inspect_document(log, copy.deepcopy(document), "GET", "/v/" + raw, "", "", "")
    assert got == ("path", "p: %s (enum)" % unquote(raw))


LITERALS = ["0", "000", "-0", "+5", "--5", "007", "-007", "1_000", "12345678901234567890", "1.", ".5", "01.5", "1e3",
            "1E+3", "-2.5e-3", "1e", ".", "-", "1x", "x", "set", "set()", "True", "None", "Truex", "abc def", "x'1'",
            "[1, 2]", "'s'", "1j"]


@pytest.mark.parametrize("text", LITERALS)
def test_numbers_read_as_literals(log, text):
    # a value is what the interpreter's literal reader makes of it, or its text; "not" shows a number as read
    try:
        value = ast.literal_eval(text)
    except Exception:
        value = text
    document = doc({"/n": {"get": {"parameters": [
        query("n", {"type": "array", "items": {"type": "number", "not": {}}})]}}})
    got = inspect_document(log, document, "GET", "/n", "n=" + quote(text), "", "")
    number = isinstance(value, numbers.Number) and not isinstance(value, bool)
    assert got == ("args", "0: %s (%s)" % (value, "not" if number else "type"))


def integers(n, at=None):
    return [(at or {}).get(i, i) for i in range(n)]


LONG = [
    # zone values, zone schema properties
    ({"n": integers(40)}, {"n": {"type": "array", "items": {"type": "integer"}}}),
    ({"n": integers(40, {17: "x", 30: "y"})}, {"n": {"type": "array", "items": {"type": "integer"}}}),
    ({"n": integers(40, {3: True})}, {"n": {"type": "array", "items": {"type": "integer", "title": "n"}}}),
    ({"n": integers(40, {5: 2.0})}, {"n": {"type": "array", "items": {"type": "integer"}}}),
    ({"n": integers(40, {5: 2.5, 9: "x"})}, {"n": {"type": "array", "items": {"type": "number"}}}),
    # a shallower failure elsewhere wins; of two failing arrays the first in order
    ({"n": integers(40, {1: "x"}), "limit": "ten"},
     {"n": {"type": "array", "items": {"type": "integer"}}, "limit": {"type": "integer"}}),
    ({"m": ["a"] * 39 + [7], "n": integers(40, {0: "x"})},
     {"n": {"type": "array", "items": {"type": "integer"}}, "m": {"type": "array", "items": {"type": "string"}}}),
    # array keywords of their own: the validator judges the whole array
    ({"n": integers(40, {2: "x"})}, {"n": {"type": "array", "maxItems": 3, "items": {"type": "integer"}}}),
    ({"f": {"k%d" % i: "v" for i in range(40)}}, {"f": {"type": "object", "additionalProperties": {"type": "string"}}}),
    ({"f": dict({"k%d" % i: "v" for i in range(40)}, k7=7)},
     {"f": {"type": "object", "additionalProperties": {"type": "string"}}}),
]


@pytest.mark.parametrize("values, properties", LONG)
def test_long_arrays_judged_as_the_validator_judges_them(log, values, properties):
    schema = {"properties": properties, "required": []}
    error = best_match(OAS31Validator(copy.deepcopy(schema), format_checker=oas31_format_checker)
                       .iter_errors(copy.deepcopy(values)))
    expected = [True] if error is None else [False, "%s: %s (%s)" % (error.path[-1], error.instance, error.validator)]
    assert vexa_core.openapi_data_validation("", "r1", "/p", "args", values, schema, log, False) == expected
