"""What a document's compiled form settles once for all its requests: whether any of it says
"nullable" (read from the compiled form, also by a child handed only its host's entry, never found
by walking the document again), a parameter zone's "required" kept as written while the
meta-schema checks each name once, and a null under a "nullable" that is not the boolean true
judged by the schema's other keywords, request after request."""
import copy
import pickle

import pytest

import vexa_core
from fixtures.openapi_requests import decode, doc, param

pytestmark = pytest.mark.usefixtures("fresh_schema_cache")

JSON = "Content-Type: application/json"


def body(schema):
    return {"requestBody": {"content": {"application/json": {"schema": schema}}}}


def says_nullable(value):
    """Whether any mapping within value has a member "nullable": what the rules once learnt by
    walking the compiled document."""
    pending, seen = [value], set()
    while pending:
        node = pending.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, dict):
            if "nullable" in node:
                return True
            pending.extend(node.values())
        elif isinstance(node, list):
            pending.extend(node)
    return False


def inspect(log, table, method, uri, args="", headers="", body_text=""):
    """The decoded finding of one request against a table already compiled, "" for none."""
    jdata = {"method": method, "uri": uri, "args": args, "body": body_text, "cookie": "",
             "other_headers": headers, "ua": "client/1", "referer": ""}
    got = vexa_core.openapi_inspection(table, jdata, "api.test", "r1", log, False)
    return decode(got) if got else ""


NULLABLE_TEXT = {"type": "string", "nullable": True}

DOCUMENTS = [
    ("none", doc({"/a": {"get": {"parameters": [param("query", "n", {"type": "integer"})]},
                         "post": body({"type": "object", "properties": {"s": {"type": "string"}}})}}), False),
    ("none-3.0", doc({"/a": {"post": body({"type": "object"})}}, version="3.0.3"), False),
    ("in-a-parameter", doc({"/a": {"get": {"parameters": [param("query", "n", NULLABLE_TEXT)]}}}), True),
    ("deep-in-a-body", doc({"/a": {"post": body({"type": "object", "properties": {"o": {
        "type": "object", "properties": {"s": {"type": "string", "nullable": False}}}}})}}), True),
    ("only-in-a-referenced-component", doc(
        {"/a": {"post": body({"allOf": [{"$ref": "#/components/schemas/N"}]})}},
        components={"schemas": {"N": NULLABLE_TEXT}}), True),
    ("only-in-a-component-never-referenced", doc(
        {"/a": {"post": body({"type": "object"})}}, components={"schemas": {"N": NULLABLE_TEXT}}), False),
    ("as-data-in-an-enumeration", doc({"/a": {"post": body({"enum": [{"nullable": 1}]})}}), True),
]


@pytest.mark.parametrize("document, expected", [d[1:] for d in DOCUMENTS], ids=[d[0] for d in DOCUMENTS])
def test_compiled_document_carries_the_nullable_answer(log, document, expected):
    compiled = vexa_core.openapi_schema_processing(copy.deepcopy(document), log)
    described = dict(compiled["document"])
    answer = described.pop("nullable")
    assert answer is expected
    assert answer is says_nullable({**compiled, "document": described})


NOTES = doc({"/notes": {"post": body({"type": "object", "properties": {"o": {
    "type": "object", "properties": {"note": NULLABLE_TEXT}}}})}})


def test_the_rules_read_the_answer_a_child_is_handed(log):
    # a child is handed its host's entry as a copy made by pickling, and validates with it alone
    entry = pickle.loads(pickle.dumps(vexa_core.openapi_schema_processing(copy.deepcopy(NOTES), log), 4))
    table = {"api.test": entry}
    null_note = ("POST", "/notes", "", JSON, '{"o": {"note": null}}')
    assert inspect(log, table, *null_note) == ""
    # the answer decides, not a walk of the schemas: said false, "nullable" is read nowhere in 3.1
    entry["document"]["nullable"] = False
    assert inspect(log, table, *null_note) == ("body", "note: None (type)")
    # a compiled form without the answer reads "nullable" wherever it stands
    del entry["document"]["nullable"]
    assert inspect(log, table, *null_note) == ""
    assert log.messages("ERROR") == []


NOT_TRUE = [
    ("type-false", {"type": "integer", "nullable": False}, ("body", "n: None (type)")),
    ("type-yes", {"type": "integer", "nullable": "yes"}, ("body", "n: None (type)")),
    ("type-one", {"type": "integer", "nullable": 1}, ("body", "n: None (type)")),
    ("enum-false", {"enum": [1, 2], "nullable": False}, ("body", "n: None (enum)")),
    ("all-of-yes", {"allOf": [{"type": "integer"}], "nullable": "yes"}, ("body", "n: None (type)")),
    ("true", {"type": "integer", "nullable": True}, ""),
]


@pytest.mark.parametrize("version", ["3.0.3", "3.1.0"])
@pytest.mark.parametrize("schema, expected", [c[1:] for c in NOT_TRUE], ids=[c[0] for c in NOT_TRUE])
def test_null_under_a_nullable_that_is_not_true(log, version, schema, expected):
    document = doc({"/n": {"post": body({"type": "object", "properties": {"n": schema, "m": schema}})}},
                   version=version)
    table = {"api.test": vexa_core.openapi_schema_processing(document, log)}
    # the same schema met again, in this request and the next, is judged the same
    for text in ('{"n": null}', '{"m": 1, "n": null}', '{"n": null}'):
        assert inspect(log, table, "POST", "/n", "", JSON, text) == expected
    assert log.messages("ERROR") == []


TWICE = [param("query", "q", {"type": "string"}, required=True),
         param("query", "q", {"type": "string"}, required=True),
         param("query", "r", {"type": "integer"})]
BROKEN = param("query", "bad", {"type": 5})


@pytest.mark.parametrize("version", ["3.0.3", "3.1.0"])
@pytest.mark.parametrize("parameters, required, args, expected, errors", [
    # a name required twice is listed twice, and a request without it is answered with the list
    (TWICE, ["q", "q"], "r=1", ("args", "q', 'q (required)"), 0),
    (TWICE, ["q", "q"], "q=a&r=x", ("args", "r: x (type)"), 0),
    # nothing required: an empty list, which the meta-schema is never shown
    (TWICE[2:], [], "r=x", ("args", "r: x (type)"), 0),
    (TWICE[2:], [], "r=1", "", 0),
    # a broken parameter beside them is passed over; the rest is checked as each name once
    (TWICE + [BROKEN], ["q", "q"], "r=1", ("args", "q (required)"), 1),
    (TWICE[2:] + [BROKEN], [], "r=x&bad=1", ("args", "r: x (type)"), 1),
], ids=["twice-missing", "twice-present", "empty-failing", "empty-passing", "twice-beside-broken",
        "empty-beside-broken"])
def test_parameter_zone_required_as_written(log, version, parameters, required, args, expected, errors):
    document = doc({"/s": {"get": {"parameters": copy.deepcopy(parameters)}}}, version=version)
    table = {"api.test": vexa_core.openapi_schema_processing(document, log)}
    assert table["api.test"]["/s"]["GET"]["args"]["required"] == required
    for _ in range(2):
        assert inspect(log, table, "GET", "/s", args) == expected
    assert len(log.messages("ERROR")) == errors
