"""Values a client can send to make the OpenAPI check fail instead of judging: numbers longer than
the interpreter converts (in every zone), integers that it cannot write back as text, infinite
numbers, values nested deeper than the validator can follow. Each is judged as the value it is,
the rest of the request is checked as usual, and no entry of the log grows with what the client
sent."""
import copy
import json
import pickle
import sys

import pytest

import vexa_core
from fixtures.openapi_requests import decode
from fixtures.values import RecordingLogger

pytestmark = pytest.mark.usefixtures("fresh_schema_cache")

LIMIT = sys.get_int_max_str_digits()
N = "9" * (LIMIT + 700)  # past the interpreter's conversion limit
HEX = "0x" + "f" * 4000  # converts, but has more decimal digits than the limit
DEEP = '{"next": ' * 300 + "{}" + "}" * 300
NESTED_PATTERN = "(" * 5000 + ")" * 5000
BOUNDARY = "b0und"
# The longest entry a message may make: the quoted text's bound, its "… (N characters)" and the
# message's own words.
LONGEST_ENTRY = 1024 + 200


def integer(**bounds):
    return {"type": "integer", **bounds}


def parameter(name, where, schema, **written):
    return {"name": name, "in": where, "schema": schema, **written}


FIELDS = {"type": "object", "properties": {"n": integer(), "kind": {"type": "string", "enum": ["a", "b"]}}}
DOCUMENT = {"openapi": "3.1.0", "paths": {
    "/users/{id}": {"post": {
        "parameters": [
            parameter("id", "path", integer(maximum=1000), required=True),
            parameter("tags", "query", {"type": "array", "items": integer()}, explode=False),
            parameter("filter", "query", {"type": "object", "properties": {"n": integer()}},
                      style="deepObject", explode=True),
            parameter("q", "query", integer(format="int32")),
            parameter("m", "query", {"type": "number", "multipleOf": 0.01}),
            parameter("c", "cookie", integer(maximum=10)),
            parameter("X-Count", "header", integer(minimum=0)),
        ],
        "requestBody": {"content": {
            "application/json": {"schema": {"type": "object", "properties": {
                "kind": {"type": "string", "enum": ["a", "b"]},
                "count": integer(maximum=10),
                "node": {"$ref": "#/components/schemas/Node"},
                "expression": {"type": "string", "format": "regex"}}}},
            "application/x-www-form-urlencoded": {"schema": FIELDS},
            "multipart/form-data": {"schema": FIELDS},
        }},
    }},
    "/items/{key}": {"get": {"parameters": [parameter("key", "path", integer(), required=True)]}},
}, "components": {"schemas": {"Node": {"type": "object", "properties": {"next": {"$ref": "#/components/schemas/Node"}}}}}}

JSON = "Content-Type: application/json"
FORM = "Content-Type: application/x-www-form-urlencoded"
MULTIPART = "Content-Type: multipart/form-data; boundary=" + BOUNDARY
WRONG_KIND = json.dumps({"kind": "zzz"})  # the real violation: an enum that the body breaks


def multipart(**fields):
    parts = ["--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (BOUNDARY, k, v)
             for k, v in fields.items()]
    return "".join(parts) + "--%s--\r\n" % BOUNDARY


ROWS = [
    # path variables: the long variable that filled the log, bounded and unbounded
    ("path-over-maximum", "POST", "/users/" + N, "", "", JSON, WRONG_KIND, ("path", "id: %s (maximum)" % N)),
    ("path-negative-without-minimum", "POST", "/users/-" + N, "", "", JSON, WRONG_KIND, ("path", "id: -%s (type)" % N)),
    ("path-unbounded", "GET", "/items/" + N[:4400], "", "", "", "", ("path", "key: %s (type)" % N[:4400])),
    # query: an item of an unexploded array, a deepObject member, an int32, hex, an infinite number
    ("query-array-item", "POST", "/users/5", "tags=1,2," + N, "", JSON, WRONG_KIND, ("args", "2: %s (type)" % N)),
    ("deep-object-member", "POST", "/users/5", "filter[n]=" + N, "", JSON, WRONG_KIND, ("args", "n: %s (type)" % N)),
    ("query-int32", "POST", "/users/5", "q=" + N, "", JSON, WRONG_KIND, ("args", "q: %s (format)" % N)),
    ("query-hex", "POST", "/users/5", "q=" + HEX, "", JSON, WRONG_KIND, ("args", "q: %s (type)" % HEX)),
    ("query-infinite-multiple", "POST", "/users/5", "m=1e999", "", JSON, WRONG_KIND, ("args", "m: inf (multipleOf)")),
    # cookie and header: the bound that the sign breaks, before a later violation or alone
    ("cookie-over-maximum", "POST", "/users/5", "", "c=" + N, JSON + "\r\nX-Count: -1", "{}",
     ("cookie", "c: %s (maximum)" % N)),
    ("header-under-minimum", "POST", "/users/5", "", "", JSON + "\r\nX-Count: -" + N, "{}",
     ("header", "X-Count: -%s (minimum)" % N)),
    # form and multipart fields, beside a wrong enum in the same body
    ("form-field", "POST", "/users/5", "", "", FORM, "kind=zzz&n=" + N, ("body", "n: %s (type)" % N)),
    ("multipart-field", "POST", "/users/5", "", "", MULTIPART, multipart(kind="zzz", n=N), ("body", "n: %s (type)" % N)),
    # JSON: nested past what the validator follows, a pattern nested past what the compiler reads
    ("json-nested-deep", "POST", "/users/5", "", "", JSON, '{"kind": "zzz", "node": %s}' % DEEP,
     ("body", 'Nesting validation failed in path "/users/{id}" (body)')),
    ("json-regex-too-nested", "POST", "/users/5", "", "", JSON, json.dumps({"expression": NESTED_PATTERN}),
     ("body", "expression: %s (format)" % NESTED_PATTERN)),
    # a JSON text of digits is text, however long: no bound of a number applies to it
    ("json-text-of-digits", "POST", "/users/5", "", "", JSON, json.dumps({"count": N}), ("body", "count: %s (type)" % N)),
]


@pytest.fixture(scope="module")
def table():
    log = RecordingLogger()
    compiled = vexa_core.openapi_schema_processing(copy.deepcopy(DOCUMENT), log)
    assert log.entries == []
    return {"api.test": compiled}


def inspect(table, log, method, uri, args, cookie, headers, body, debug):
    jdata = {"method": method, "uri": uri, "args": args, "body": body, "cookie": cookie,
             "other_headers": headers, "ua": "client/1", "referer": ""}
    # every handler reads its own copy of the published table
    found = vexa_core.openapi_inspection(pickle.loads(pickle.dumps(table)), jdata, "api.test", "r1", log, debug)
    return decode(found) if found else ""


@pytest.mark.parametrize("method, uri, args, cookie, headers, body, finding", [r[1:] for r in ROWS],
                         ids=[r[0] for r in ROWS])
def test_hostile_value_is_judged_and_the_rest_of_the_request_checked(
        table, log, events, method, uri, args, cookie, headers, body, finding):
    assert inspect(table, log, method, uri, args, cookie, headers, body, False) == finding
    assert log.messages("ERROR") == []


def test_no_entry_grows_with_the_request(table, log, events, capsys):
    for _, *request, _ in ROWS:
        inspect(table, log, *request, True)
    longest = max(log.entries, key=lambda e: len(e[1]))
    with capsys.disabled():
        print("\nlongest log entry of the hostile table: %d characters (%s)" % (len(longest[1]), longest[0]))
    assert len(longest[1]) <= LONGEST_ENTRY
