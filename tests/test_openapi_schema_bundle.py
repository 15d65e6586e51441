"""The bundle of OpenAPI documents from the WAF API: its records read, documents refused, bounded entries."""
import base64
import json

import pytest

import vexa_core
from fixtures.openapi_schemas import bundle, errors, op_compiled, petstore, qparam, rec, same
from fixtures.values import b64


def op_doc(param):
    return {"paths": {"/x": {"get": {"parameters": [qparam(param)]}}}}


NO_PATHS = {"info": {}}  # compiles to {} and logs the document message
NO_PATHS_MSG = "An error occurred while extracting data from OpenAPI schema ({'info': {}}): 'paths'"
BUNDLE_MSG = "An error occurred while processing OpenAPI schemas ({}): {}"


BROKEN_LINES = b64(json.dumps(op_doc("a")))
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
    ("without-name", bundle(rec("a", op_doc("a")), {"schema": b64(json.dumps(NO_PATHS))}, rec("c", op_doc("c"))),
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


def test_inspection_past_its_time_cap_gives_the_answer_without_finding(clean_cache, log, short_waits):
    table = vexa_core.openapi_schemas_processing(bundle(rec("double.test", doubling_doc(40, "allOf"))), log)
    assert table["double.test"] and errors(log) == []
    jdata = {"method": "POST", "uri": "/d", "args": "", "cookie": "", "ua": "", "referer": "",
             "other_headers": "Content-Type: application/json", "body": '"text"'}
    assert vexa_core.openapi_inspection(table, jdata, "double.test", "r1", log, False) == ""
    assert errors(log) == ["OpenAPI inspection of request r1 stopped after 0.005 s: its schema takes too long to "
                           "check"]


def shop_doc(i, limit):
    """A document of its own for host i: a templated path whose query parameter is bounded by `limit`."""
    return {"openapi": "3.1.0", "paths": {"/h%d/items/{id}" % i: {"get": {"parameters": [
        {"name": "id", "in": "path", "required": True, "schema": {"type": "integer"}},
        {"name": "n", "in": "query", "schema": {"type": "integer", "maximum": limit}}]}}}}


def test_a_changed_record_is_the_only_one_read_again(log):
    records = [rec("h%d.test" % i, shop_doc(i, 10)) for i in range(6)] + [rec("broken.test", NO_PATHS),
                                                                         {"schema_name": "bad.test", "schema": "abcde"}]
    first = vexa_core.openapi_schemas_processing(bundle(*records), log)
    assert len(errors(log)) == 2
    # host 2's document changes, and a host is added
    records[2] = rec("h2.test", shop_doc(2, 3))
    changed = bundle(*records, rec("h6.test", shop_doc(6, 10)))
    second = vexa_core.openapi_schemas_processing(changed, log)
    assert list(second) == ["h%d.test" % i for i in range(6)] + ["broken.test", "h6.test"]
    assert [second[name] is first[name] for name in first] == [True, True, False, True, True, True, True]
    # only what changed is reported: the faults of the records read before are not told again
    assert len(errors(log)) == 2
    # a reader of its own compiles everything, and every request is answered as from that fresh read
    fresh_log = type(log)()
    fresh = vexa_core.openapi_schemas_processing(changed, fresh_log)
    assert len(errors(fresh_log)) == 2 and fresh["h0.test"] is not second["h0.test"]
    assert json.dumps(second) == json.dumps(fresh)
    for i in range(7):
        for args in ["n=2", "n=5", "n=x", ""]:
            jdata = {"method": "GET", "uri": "/h%d/items/7" % i, "args": args, "body": "", "cookie": "",
                     "other_headers": "", "ua": "", "referer": ""}
            answers = [vexa_core.openapi_request_validation(table["h%d.test" % i], "h", "r1", "GET", jdata["uri"],
                                                            {"n": args[2:]} if args else {}, b"", {}, {}, "",
                                                            log, False) for table in (second, fresh)]
            assert answers[0] == answers[1]
            assert bool(answers[0]) == (args == "n=x" or (args == "n=5" and i == 2))
