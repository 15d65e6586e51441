"""What every request reads from its compiled document (the template paths cut into segments and
pieces, the header zones without the headers that have no say, their names by lower case) is
prepared once per document in the process: the answers are those of a compiled schema without a
document id, which is read anew by every call."""
import copy
import uuid

import pytest

import vexa_core
from fixtures.openapi_requests import validate
from fixtures.openapi_schemas import bundle, rec

BOUND = 1024  # documents a process keeps prepared


def path_param(name, schema):
    return {"in": "path", "name": name, "required": True, "schema": schema}


def header(name, schema, **extra):
    return {"in": "header", "name": name, "schema": schema, **extra}


INTEGER = {"type": "integer"}
HEX = {"type": "string", "pattern": "^[0-9a-f]+$"}

DOCUMENT = {
    "openapi": "3.1.0",
    "servers": [{"url": "https://api.test/api"}],
    "paths": {
        "/batches/{id}": {"get": {"parameters": [path_param("id", INTEGER)]}},
        "/batches/{id}:cancel": {"post": {"parameters": [path_param("id", INTEGER)]}},
        "/tasks/{id}/{index}": {"get": {"parameters": [path_param("id", {"type": "string"}),
                                                       path_param("index", INTEGER)]}},
        "/tasks/{id}/dry_run": {"get": {"parameters": [path_param("id", {"type": "string", "maxLength": 3})]}},
        "/files/{name}.json": {"get": {"parameters": [path_param("name", {"type": "string", "pattern": "^[a-z]+$"})]}},
        "/v{major}/status": {"get": {"parameters": [
            path_param("major", INTEGER),
            header("X-Trace", HEX),
            header("X-Count", INTEGER),
            # settled by the media types and the security schemes: no say over a request
            header("Authorization", {"type": "string", "maxLength": 1}, required=True),
            header("accept", {"type": "string", "enum": ["x"]}),
        ]}},
        "/static": {"get": {"parameters": [header("X-Trace", HEX)]}},
        "/reports/": {"get": {"parameters": [header("X-Trace", HEX)]}},
        "/reports": {"post": {}},
    },
}

# method, request path, headers, the finding's tag ("" for none)
REQUESTS = [
    ("GET", "/batches/7", {}, ""),
    ("GET", "/batches/x", {}, "path"),
    ("DELETE", "/batches/7", {}, "method"),
    # mixed segments: the template that documents the method is the one meant
    ("POST", "/batches/7:cancel", {}, ""),
    ("POST", "/batches/x:cancel", {}, "path"),
    ("GET", "/batches/7:cancel", {}, "path"),
    ("GET", "/files/abc.json", {}, ""),
    ("GET", "/files/ABC.json", {}, "path"),
    ("GET", "/files/abc.xml", {}, ""),
    # the more literal template first, then the variable one
    ("GET", "/tasks/ab/dry_run", {}, ""),
    ("GET", "/tasks/abcd/dry_run", {}, "path"),
    ("GET", "/tasks/abcd/5", {}, ""),
    ("GET", "/tasks/ab/x", {}, "path"),
    ("GET", "/vx/status", {}, "path"),
    # behind the servers path
    ("GET", "/api/batches/x", {}, "path"),
    ("GET", "/api/tasks/ab/5", {}, ""),
    # header names in any letter case; the ignored headers neither required nor checked
    ("GET", "/v2/status", {}, ""),
    ("GET", "/v2/status", {"x-trace": "zz"}, "header"),
    ("GET", "/v2/status", {"X-TRACE": "ab12"}, ""),
    ("GET", "/v2/status", {"x-count": "x"}, "header"),
    ("GET", "/v2/status", {"X-Count": "3", "authorization": "Bearer long", "Accept": "text/html"}, ""),
    ("HEAD", "/v2/status", {"x-Trace": "zz"}, "header"),
    ("GET", "/static", {"x-trace": "zz"}, "header"),
    ("GET", "/static/", {"X-Trace": "ab"}, ""),
    # exact paths: one trailing "/" on either side, the first path in the document's order
    ("GET", "/reports", {"X-Trace": "zz"}, "header"),
    ("POST", "/reports", {}, "method"),
    ("GET", "/reports/", {}, ""),
    ("GET", "/reports//", {}, ""),
    ("GET", "/static//", {"X-Trace": "zz"}, ""),
]


def compiled(document, log):
    return vexa_core.openapi_schema_processing(copy.deepcopy(document), log)


def without_id(schema):
    """The same compiled schema without its document id: nothing of it is kept between calls."""
    anonymous = dict(schema)
    anonymous["document"] = {k: v for k, v in schema["document"].items() if k != "id"}
    return anonymous


def tag(finding):
    return finding.partition("#")[0] if finding else ""


def answers(schema, log):
    return [tag(validate(schema, uri, method=method, log=log, rheader=dict(headers)))
            for method, uri, headers, _ in REQUESTS]


def unique(document):
    """The document with a path of its own: a new document id, which no earlier test prepared."""
    document = copy.deepcopy(document)
    document["paths"]["/unique-%s/{x}" % uuid.uuid4().hex] = {"get": {}}
    return document


def recorded_after(before, added=1):
    """What the record holds after `added` new documents, emptied when it reached its bound."""
    return before + added if before + added <= BOUND else added


def test_prepared_document_answers_as_one_read_anew_by_each_call(log):
    schema = compiled(unique(DOCUMENT), log)
    expected = [r[3] for r in REQUESTS]
    before = vexa_core._prepared_document_paths()
    assert answers(schema, log) == expected
    assert vexa_core._prepared_document_paths() == recorded_after(before)
    # met again, and by another copy of the document (as each request of a child gets one)
    assert answers(schema, log) == expected
    assert answers(copy.deepcopy(schema), log) == expected
    assert vexa_core._prepared_document_paths() == recorded_after(before)
    assert answers(without_id(schema), log) == expected
    assert vexa_core._prepared_document_paths() == recorded_after(before)


def test_bundle_read_prepares_each_document_before_its_requests(log):
    document = unique(DOCUMENT)
    data = bundle(rec("api.test", document))
    before = vexa_core._prepared_document_paths()
    table = vexa_core.openapi_schemas_processing(data, log)
    assert vexa_core._prepared_document_paths() == recorded_after(before)
    assert answers(table["api.test"], log) == [r[3] for r in REQUESTS]
    assert vexa_core._prepared_document_paths() == recorded_after(before)


def test_record_of_prepared_documents_is_bounded(log):
    run, sizes = uuid.uuid4().hex, []
    for i in range(BOUND + 100):
        schema = {"/items/{id}": {"GET": {}}, "document": {"id": "%s-%d" % (run, i), "version": "3.1"}}
        assert validate(schema, "/items/7", method="POST", log=log).startswith("method#")
        assert validate(schema, "/items/7", log=log) == ""
        sizes.append(vexa_core._prepared_document_paths())
        assert sizes[-1] <= BOUND
    # the documents are recorded: the record fills up to its bound before it is emptied
    assert max(sizes) == BOUND
    assert log.messages("ERROR") == []


def styled(declared):
    """Each parameter zone with a parameter that declares how it is written, or not."""
    def written(parameter, style, explode=None):
        if declared:
            parameter["style"] = style
            if explode is not None:
                parameter["explode"] = explode
        return parameter
    return {"openapi": "3.0.3", "paths": {"/items/{id}": {"get": {"parameters": [
        written(path_param("id", INTEGER), "simple", False),
        written({"in": "query", "name": "ids", "schema": {"type": "array", "items": INTEGER}}, "form", False),
        written(header("X-Tags", {"type": "string", "maxLength": 5}), "simple"),
        written({"in": "cookie", "name": "theme", "schema": {"type": "string", "enum": ["dark"]}}, "form", True),
    ]}}}}


STYLED_REQUESTS = [
    ("/items/7", "ids=1,2", {"X-Tags": "a,b"}, {"theme": "dark"}, ""),
    ("/items/x", "", {}, {}, "path"),
    ("/items/7", "ids=1,x", {}, {}, "args"),
    ("/items/7", "", {"x-tags": "a,b,c,d"}, {}, "header"),
    ("/items/7", "", {}, {"theme": "a,b"}, "cookie"),
]


def test_every_parameter_zone_records_the_styles_its_parameters_declare(log):
    schema = compiled(styled(True), log)["/items/{id}"]["GET"]
    assert {zone: schema[zone].get("encoding") for zone in ("uri", "args", "cookie", "header")} == {
        "uri": {"id": {"style": "simple", "explode": False}},
        "args": {"ids": {"style": "form", "explode": False}},
        "cookie": {"theme": {"style": "form", "explode": True}},
        "header": {"X-Tags": {"style": "simple"}},
    }
    assert all("encoding" not in zone for zone in compiled(styled(False), log)["/items/{id}"]["GET"].values())


@pytest.mark.parametrize("declared", [True, False], ids=["declared", "defaults"])
def test_declared_styles_are_no_schema(log, declared):
    schema = compiled(styled(declared), log)
    expected = [r[4] for r in STYLED_REQUESTS]
    if not declared:
        expected[0] = "args"  # the default explodes the array: "1,2" is one item
    got = []
    for uri, args, headers, cookies, _ in STYLED_REQUESTS:
        pairs = {}
        for piece in filter(None, args.split("&")):
            name, _, value = piece.partition("=")
            pairs[name] = value
        got.append(tag(validate(schema, uri, log=log, rargs=pairs, rheader=dict(headers), rcookie=dict(cookies))))
    assert got == expected
    assert log.messages("ERROR") == []


def test_broken_schema_of_a_header_without_say_leaves_the_other_headers_checked(log):
    """A header that has no say is no part of the zone a request is judged by: its broken schema
    neither passes the zone over nor is reported, whether the bundle read prepared the document or
    the request meets it first."""
    document = unique({"openapi": "3.1.0", "paths": {"/status": {"get": {"parameters": [
        header("X-Count", INTEGER),
        header("Authorization", {"type": "no-such-type"}),
    ]}}}})
    prepared = vexa_core.openapi_schemas_processing(bundle(rec("api.test", document)), log)["api.test"]
    for schema in (prepared, without_id(compiled(document, log))):
        assert tag(validate(schema, "/status", log=log, rheader={"X-Count": "x"})) == "header"
        assert tag(validate(schema, "/status", log=log, rheader={"X-Count": "3"})) == ""
    assert log.messages("ERROR") == []
