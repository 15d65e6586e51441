"""OpenAPI inspection on requests that real clients send: what the document allows passes, what it
forbids is still found. Each row compiles a minimal document and inspects one request end to end."""
import base64
import copy

import pytest

import vexa_core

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


def method_not_allowed(method, path):
    return "method", 'Method "%s" is not allowed in path "%s"' % (method, path)


ROWS = [
    # -- decisions: each of these is answered otherwise without them --
    # parameters by reference count; every operation is recorded
    ("ref-parameter", REFERENCED, "GET", "/pets", "limit=5", "", "", ""),
    ("path-level-ref-parameter", REFERENCED, "GET", "/pets/abc", "", "", "", ("path", "id: abc (type)")),
    ("operation-without-checks", REFERENCED, "GET", "/health", "", "", "", ""),
    # bodies are read as what they are
    ("form-body", BODIES, "POST", "/pets", "name=rex&age=3", FORM, "name=rex&age=3", ""),
    ("binary-upload", BODIES, "PUT", "/upload", "", "Content-Type: application/octet-stream", "\x89PNG\r\n", ""),
    ("empty-json-object", BODIES, "POST", "/pets/json", "", JSON, "{}", ""),
    # media types compared without their parameters
    ("charset", BODIES, "POST", "/strict", "", "Content-Type: application/json; charset=utf-8", '{"age": 2}',
     ("body", "name (required)")),
    # form-style query arrays
    ("repeated-array", ARRAYS, "GET", "/pets", "tags=a&tags=b", "", "", ""),
    ("single-item-array", ARRAYS, "GET", "/pets", "status=sold", "", "", ""),
    ("unexploded-array", ARRAYS, "GET", "/pets", "ids=1,2,3", "", "", ""),
    # an empty value is an empty text
    ("empty-string", EMPTY_TEXT, "GET", "/search", "q=", "", "", ""),
    # deepObject
    ("deep-object", DEEP, "GET", "/pets", "filter[color]=red&filter[size]=3", "", "", ""),
    # readOnly properties are not required in requests
    ("read-only", READ_ONLY, "POST", "/pets", "", JSON, '{"name": "rex"}', ""),
    # HEAD follows GET, OPTIONS preflights pass
    ("head", METHODS, "HEAD", "/pets", "limit=3", "", "", ""),
    ("options", METHODS, "OPTIONS", "/orders", "", "", "", ""),
    # the servers path prefix
    ("server-prefix", SERVERS, "GET", "/v2/pets", "limit=ten", "", "", ("args", "limit: ten (type)")),
    ("server-variables", SERVERS, "GET", "/v3/pets", "limit=ten", "", "", ("args", "limit: ten (type)")),
    ("relative-server", SERVERS, "GET", "/relative/pets", "limit=ten", "", "", ("args", "limit: ten (type)")),
    # -- findings that stay --
    ("undeclared-method", REFERENCED, "DELETE", "/pets", "", "", "", method_not_allowed("DELETE", "/pets")),
    ("undeclared-method-of-recorded-path", REFERENCED, "POST", "/health", "", "", "",
     method_not_allowed("POST", "/health")),
    ("wrong-type-in-ref-parameter", REFERENCED, "GET", "/pets", "limit=ten", "", "", ("args", "limit: ten (type)")),
    ("wrong-type-form-field", BODIES, "POST", "/pets", "", FORM, "name=rex&age=old", ("body", "age: old (type)")),
    ("form-field-missing", BODIES, "POST", "/pets", "", FORM, "age=3", ("body", "name (required)")),
    ("required-form-body-absent", BODIES, "POST", "/pets", "", FORM, "",
     ("body", 'Parameter "required" validation failed in path "/pets" (body)')),
    ("required-upload-absent", BODIES, "POST", "/upload", "", "Content-Type: multipart/form-data; boundary=XyZ", "",
     ("body", 'Parameter "required" validation failed in path "/upload" (body)')),
    ("wrong-array-item", ARRAYS, "GET", "/pets", "n=1&n=x", "", "", ("args", "1: x (type)")),
    ("wrong-unexploded-item", ARRAYS, "GET", "/pets", "ids=1,x", "", "", ("args", "1: x (type)")),
    ("array-item-not-in-enum", ARRAYS, "GET", "/pets", "status=lost", "", "", ("args", "0: lost (enum)")),
    ("empty-integer", EMPTY_TEXT, "GET", "/search", "q=a&page=", "", "", ("args", "page: None (type)")),
    ("deep-object-wrong-member", DEEP, "GET", "/pets", "filter[size]=big", "", "", ("args", "size: big (type)")),
    ("deep-object-unknown-member", DEEP, "GET", "/pets", "filter[x]=1", "", "",
     ("args", "filter: {'x': '1'} (additionalProperties)")),
    ("deep-object-absent", DEEP, "GET", "/pets", "", "", "", ("args", "filter (required)")),
    ("json-body-against-schema", BODIES, "POST", "/strict", "", JSON, '{"name": 5}', ("body", "name: 5 (type)")),
    ("read-only-others-still-required", READ_ONLY, "POST", "/pets", "", JSON, '{"id": 1}', ("body", "name (required)")),
    ("head-judged-as-get", METHODS, "HEAD", "/pets", "limit=ten", "", "", ("args", "limit: ten (type)")),
    ("head-without-get", METHODS, "HEAD", "/orders", "", "", "", method_not_allowed("HEAD", "/orders")),
    ("no-prefix-as-documented", SERVERS, "GET", "/pets", "limit=ten", "", "", ("args", "limit: ten (type)")),
    ("prefix-not-at-segment", SERVERS, "GET", "/v2pets", "limit=ten", "", "", ""),
    # -- passes as before --
    ("multipart-upload", BODIES, "POST", "/upload", "", "Content-Type: multipart/form-data; boundary=XyZ",
     "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n\x89PNG\r\n--XyZ--", ""),
    ("path-that-fits-as-it-stands", SERVERS, "PUT", "/v2/legacy", "", "", "", method_not_allowed("PUT", "/v2/legacy")),
]


def decode(finding):
    tag, _, b64 = finding.partition("#")
    return tag, base64.b64decode(b64, validate=True).decode("utf-8")


def inspect(log, document, method, uri, args, headers, body_text):
    vexa_core.ns.openapi_schemas = {}
    table = {"api.test": vexa_core.openapi_schema_processing(document, log)}
    jdata = {"method": method, "uri": uri, "args": args, "body": body_text, "cookie": "",
             "other_headers": headers, "ua": "client/1", "referer": ""}
    got = vexa_core.openapi_inspection(table, jdata, "api.test", "r1", log, False)
    return decode(got) if got else ""


@pytest.mark.parametrize("document, method, uri, args, headers, body_text, finding", [r[1:] for r in ROWS],
                         ids=[r[0] for r in ROWS])
def test_request_as_the_document_allows_it(log, document, method, uri, args, headers, body_text, finding):
    assert inspect(log, copy.deepcopy(document), method, uri, args, headers, body_text) == finding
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
    assert set(document) == {"id", "version"}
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
