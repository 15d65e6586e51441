"""The per-request analysis: zone values, models, white list, exported false positives,
result line and DV record, run on real socket pairs with real scikit-learn models."""
import json
import multiprocessing
import re
import socket
import time
from functools import partial

import pandas as pd
import pytest
from fuzzywuzzy import process
from scipy.sparse import csr_matrix
from sklearn.feature_extraction.text import CountVectorizer
from sklearn.tree import DecisionTreeClassifier

import vexa_core
from fixtures.sockets import read_all
from fixtures.values import ZONES, b64, drain

RID = "req-7"
HOST = "shop.example.com"
URI_ATTACK = "/x/attack;'--"  # not excused by the built-in white list
ATTACK = "the quick brown attack jumps over the lazy dog again and again"


# --- small real models -------------------------------------------------------------------------

def _marks(pattern, text):
    return ["hit"] if re.search(pattern, text) else []


def keyword_pair(pattern="attack"):
    """A real vectoriser/classifier pair that labels exactly the values matching `pattern`."""
    vect = CountVectorizer(analyzer=partial(_marks, pattern), vocabulary=["hit"])
    rf = DecisionTreeClassifier().fit(csr_matrix([[0], [1]]), [0, 1])
    return vect, rf


class Recording:
    """A vectoriser that remembers the values each zone's model was given."""

    def __init__(self, inner, seen, zone):
        self.inner, self.seen, self.zone = inner, seen, zone

    def transform(self, texts):
        self.seen[self.zone] = list(texts)
        return self.inner.transform(texts)


def zone_models(pattern="attack", seen=None):
    vect, rf = keyword_pair(pattern)
    vects = {z: (Recording(vect, seen, z) if seen is not None else vect) for z in ZONES}
    return {z: rf for z in ZONES}, vects


# --- running one analysis -----------------------------------------------------------------------

class Analysis:
    """Runs ai_processing in-process on a socket pair and collects what it produced."""

    def __init__(self, log, monkeypatch):
        self.log = log
        self.monkeypatch = monkeypatch
        self.normalised = []
        self.normaliser = lambda z, data: data
        self.memory_calls = 0
        # The zone pass reads exactly the text the test gives: normalisation has its own tests.
        monkeypatch.setattr(vexa_core, "req_data_normalization", self._normalise)
        monkeypatch.setattr(vexa_core, "get_available_memory", self._memory)
        self.readings = None
        self.set_table(pd.DataFrame(columns=ZONES))
        drain(vexa_core.q_dv)

    def _normalise(self, z, data, boundary, log, debug):
        self.normalised.append((z, data, boundary))
        return self.normaliser(z, data)

    def _memory(self, log):
        self.memory_calls += 1
        return self.readings.pop(0) if self.readings else 4096

    def set_table(self, df):
        vexa_core.ns.dv_data_df = df

    def run(self, jdata, rf=None, vect=None, ml_vhost=HOST, vhost=HOST, mode=2, schemas=None, debug=False,
            peer_closed=False):
        if rf is None:
            rf, vect = zone_models()
        self.jdata = jdata
        ours, theirs = socket.socketpair()
        if peer_closed:
            theirs.close()
        try:
            vexa_core.ai_processing(ours, jdata, vhost, RID, (RID + ",3").encode(), (RID + ",4").encode(), ml_vhost,
                                    rf, vect, mode, schemas if schemas is not None else [], self.log, debug)
        finally:
            ours.close()
        answer = b"" if peer_closed else read_all(theirs)
        if not peer_closed:
            theirs.close()
        self.answer = answer.decode()
        self.raw = drain(vexa_core.q_dv)
        self.records = [json.loads(r) for r in self.raw]
        return self


def record(**zones):
    rec = {"request_id": RID, "vhost": HOST, "method": "GET"}
    rec.update({z: "" for z in ZONES})
    rec.update({"mz": "ARGS", "bt": 0, "analysis_mode": 2, "client_ip": "127.0.0.1"})
    rec.update(zones)
    return rec


@pytest.fixture
def analysis(log, monkeypatch):
    a = Analysis(log, monkeypatch)
    yield a
    vexa_core.ns.dv_data_df = pd.DataFrame(columns=ZONES)
    drain(vexa_core.q_dv)


# --- result line, category and DV record --------------------------------------------------------

FINDING = "args#" + b64("parameter id is not an integer")


@pytest.mark.parametrize("zones, bt, finding, answer, result, category", [
    ({"args": "page=2"}, 0, "", "req-7,0", "no signs of attack were detected", None),
    ({"args": "page=2"}, 1, "", "req-7,0", "no signs of attack were detected", "11"),
    ({"uri": URI_ATTACK, "args": "q=attack 1"}, 0, "", "req-7,1,URL|ARGS",
     "signs of an attack have been detected", 12),
    ({"uri": URI_ATTACK}, 1, "", "req-7,1,URL", "signs of an attack have been detected", 13),
    ({"args": "page=2"}, 0, FINDING, "req-7,5," + FINDING,
     "no signs of attack were detected, blocked by OpenAPI inspection", None),
    ({"body": "x attack y"}, "1", FINDING, "req-7,6,BODY," + FINDING,
     "signs of an attack have been detected, blocked by OpenAPI inspection", 13),
    # A WAF verdict other than 0 or 1 gives no category; the answer follows the models alone.
    ({"args": "a=attack<x>"}, 7, "", "req-7,1,ARGS", "signs of an attack have been detected", None),
    ({"args": "page=2"}, True, "", "req-7,0", "no signs of attack were detected", "11"),
])
def test_result_line_and_category(analysis, monkeypatch, zones, bt, finding, answer, result, category):
    monkeypatch.setattr(vexa_core, "openapi_inspection", lambda *a: finding, raising=False)
    run = analysis.run(record(bt=bt, **zones), mode=3, schemas={"*": {"/": {}}})
    assert run.answer == answer
    assert ("INFO", "Request req-7 (shop.example.com) processing result: " + result) in analysis.log.entries
    assert [r[0]["bt"] for r in run.records] == ([category] if category is not None else [])


def test_dv_record_of_models_verdict_is_exact(analysis):
    # Zones of three characters or fewer are not normalised; "mz" and "mz_origin" follow the
    # answer's zone order.
    rec = record(uri="/attack<x>/caf\u00e9", args="b=attack two\r\nc=calm", ua="Moz", mz="BODY|ARGS", bt=1)
    run = analysis.run(rec)
    assert run.answer == "req-7,1,URL|ARGS"
    origin = str({"uri": b64("/attack<x>/caf\u00e9"), "args": b64("b=attack two\r\nc=calm")})
    expected = [{"request_id": RID, "vhost": HOST, "method": "GET", "uri": "/attack<x>/caf\u00e9",
                 "args": "b=attack two", "ua": "Moz", "cookie": "", "referer": "", "other_headers": "",
                 "body": "", "mz": "uri|args", "bt": 13, "client_ip": "127.0.0.1", "mz_origin": origin}]
    assert run.raw == [json.dumps(expected)]
    assert "\\u00e9" in run.raw[0]


def test_dv_record_of_waf_verdict_is_the_record_as_received(analysis):
    rec = record(uri="/index.html", args="page=2\r\nsort=asc", mz="ARGS|URL", bt=1)
    expected = dict(rec, bt="11", mz_origin="{}")
    del expected["analysis_mode"]
    run = analysis.run(rec)
    assert run.answer == "req-7,0"
    assert run.raw == [json.dumps([expected])]


@pytest.mark.parametrize("change, message", [
    (lambda r: r.pop("mz"), "'mz'"),
    (lambda r: r.pop("bt"), "'bt'"),
    (lambda r: r.update(bt="yes"), "invalid literal for int() with base 10: 'yes'"),
    (lambda r: (r.update(body="a=1"), r.pop("other_headers")), "'other_headers'"),
])
def test_unusable_record_is_answered_with_code_3(analysis, change, message):
    rec = record(args="a=attack<x>")
    change(rec)
    run = analysis.run(rec)
    assert run.answer == "req-7,3"
    assert run.records == []
    assert analysis.log.entries[-1] == (
        "ERROR", "An error occurred while processing request req-7 (shop.example.com) by behavioral model: " + message)


def test_write_failure_on_closed_peer_is_logged_once(analysis):
    run = analysis.run(record(args="a=attack<x>"), peer_closed=True)
    assert run.records == []
    errors = analysis.log.messages("ERROR")
    assert len(errors) == 1 and errors[0].startswith(
        'An error occurred while processing result "3" for request req-7 (shop.example.com): ')
    assert not any("processing result:" in m for m in analysis.log.messages())


def test_failure_after_the_answer_sends_no_second_answer(analysis, monkeypatch):
    class BrokenQueue:
        def put(self, item):
            raise OSError("queue is gone")

        def empty(self):
            return True

    monkeypatch.setattr(vexa_core, "q_dv", BrokenQueue())
    run = analysis.run(record(args="a=attack<x>"))
    assert run.answer == "req-7,1,ARGS"
    assert analysis.log.entries[-1] == (
        "ERROR", "An error occurred while processing request req-7 (shop.example.com) by behavioral model: "
                 "queue is gone")


def test_debug_messages_in_order(analysis):
    analysis.run(record(uri="/ab", args="a=attack<x>"), debug=True)
    r = "req-7 (shop.example.com)"
    expected = [
        ("DEBUG", "Request {} is being prepared for processing by behavioral models"),
        ("INFO", "Request {} is processing by behavioral model"),
        ("DEBUG", "Request {} is processing in zone uri"),
        ("DEBUG", "Data successfully preprocessed for request {} in zone uri"),
        ("DEBUG", "Analysis of request req-7 is completed in zone uri: no anomaly detected"),
        ("DEBUG", "Request {} is processing in zone args"),
        ("DEBUG", "Data successfully preprocessed for request {} in zone args"),
        ("DEBUG", "Request {} is processing by behavioral model in zone args"),
        ("DEBUG", "WL is applying to request {} in zone args"),
        ("DEBUG", "WL has been applied to request {} in zone args"),
        ("DEBUG", "Request {} has been processed by behavioral model in zone args"),
        ("DEBUG", "Analysis of request req-7 is completed in zone args: anomaly detected"),
        ("INFO", "Request {} processing result: signs of an attack have been detected"),
        ("DEBUG", "Processing request {} by DV (BT: 12)"),
        ("DEBUG", "Request {} is processed by behavioral model"),
    ]
    # log_processing writes debug entries at info level; the event record keeps "debug".
    logged = iter(m for _, m in analysis.log.entries)
    for _, message in expected:
        message = message.format(r)
        assert any(m == message for m in logged), message


@pytest.mark.parametrize("step, warned", [(1.0, False), (2.0, True)])
def test_slow_white_list_is_reported(analysis, monkeypatch, step, warned):
    clock = iter(1000.0 + step * i for i in range(10 ** 6))
    monkeypatch.setattr(time, "time", lambda: next(clock))
    analysis.run(record(args="a=attack<x>"))
    slow = ("WARNING", "Applying WL to request req-7 (shop.example.com) in zone args was 2 sec.")
    assert (slow in analysis.log.entries) == warned


# --- zone values -------------------------------------------------------------------------------

L = 5120


@pytest.mark.parametrize("zone, text, values", [
    # Body lines longer than the model input are cut; a 1-character remainder is then too short.
    ("body", "~" * L, ["~" * L]),
    ("body", "." * (L + 1), ["." * L]),
    ("body", "-" * L + "_" * L + "efgh", ["-" * L, "_" * L, "efgh"]),
    # Only the body is cut.
    ("args", "#" * (L + 1), ["#" * (L + 1)]),
    # Lines are stripped before the length test, which drops values of three characters.
    ("cookie", "  a=1  \r\n abcd\r\nab\r\n\r\nk=v; x=y", ["abcd", "k=v; x=y"]),
    # "+" becomes a blank after the length test's input was formed: "+x y" reaches the model as "x y".
    ("args", "q=a++b\r\nq=a  b\r\n+x y", ["q=a b", "x y"]),
    # uri, ua and referer are one value, line breaks and all.
    ("uri", " /a\r\n/b ", ["/a\r\n/b"]),
    ("ua", "abc", []),
])
def test_values_given_to_the_zone_model(analysis, zone, text, values):
    seen = {}
    rf, vect = zone_models(seen=seen)
    analysis.run(record(**{zone: text}), rf=rf, vect=vect)
    assert sorted(seen.get(zone, [])) == sorted(values)


def test_short_zones_are_neither_normalised_nor_modelled_but_memory_is_checked(analysis):
    seen = {}
    rf, vect = zone_models(seen=seen)
    analysis.run(record(uri="/ab", args="a=12345"), rf=rf, vect=vect)
    assert [z for z, _, _ in analysis.normalised] == ["args"]
    assert list(seen) == ["args"]
    assert analysis.memory_calls == 7


MULTIPART_HEADERS = "Host: shop.example.com\r\nContent-Type: multipart/form-data; boundary=XyZ"


@pytest.mark.parametrize("body, values", [
    ("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfirst\tattack\r\n--XyZ\r\nplain part\r\n--XyZ--",
     ['Content-Disposition: form-data; name="a"', "first attack", "plain part"]),
    # A part without a blank line is one value; its line breaks become blanks.
    ("--XyZ\r\nline one\r\nline two\r\n--XyZ--", ["line one line two"]),
    # No part at all: the body is split into lines like any key/value zone.
    ("--XyZ--\r\n\r\n", ["--XyZ--"]),
])
def test_multipart_body_values(analysis, body, values):
    seen = {}
    rf, vect = zone_models(seen=seen)
    run = analysis.run(record(other_headers=MULTIPART_HEADERS, body=body), rf=rf, vect=vect)
    assert ("body", body, "XyZ") in analysis.normalised
    assert sorted(seen["body"]) == sorted(values)
    assert run.answer == ("req-7,1,BODY" if "attack" in body else "req-7,0")


def test_missing_model_for_a_zone(analysis):
    rf, vect = zone_models()
    del rf["uri"]
    run = analysis.run(record(uri=URI_ATTACK, args="a=attack<x>"), rf=rf, vect=vect)
    assert run.answer == "req-7,1,ARGS"
    assert analysis.log.messages("ERROR") == [
        "An error occurred while processing request req-7 (shop.example.com) by behavioral model in zone uri: 'uri'"]


def test_every_flagged_value_white_listed(analysis):
    rf, vect = zone_models(pattern=r"^\s*\d+\s*$")
    rec = record(args="12345\r\n 67890 ", bt=0)
    run = analysis.run(rec, rf=rf, vect=vect)
    assert run.answer == "req-7,0"
    assert run.jdata["args"] == "12345\r\n 67890 "
    assert run.records == []


def test_attack_values_replace_zone_text_once_each(analysis):
    run = analysis.run(record(args="a=attack<x>\r\nb=calm\r\na=attack<x>\r\n a=attack<x> \r\n+a=attack<x>"))
    assert run.jdata["args"] == "a=attack<x>"
    assert run.jdata["mz"] == "args"


def test_memory_guard_refusal_at_fourth_zone(analysis):
    analysis.readings = [4096, 4096, 4096, 700]
    run = analysis.run(record(uri=URI_ATTACK, args="a=attack<x>", cookie="c=attack<x>"), debug=True)
    assert run.answer == "req-7,4"
    assert run.records == []
    logged = [m for _, m in analysis.log.entries]
    assert logged[-1] == "Not enough available memory (700 MB) to process request req-7, interrupted"
    assert not any("processing result" in m for m in logged)


@pytest.mark.parametrize("mode, schemas, called", [
    (2, {"*": {"/": {}}}, False),
    (3, {}, False),
    (3, {"*": {"/": {}}}, True),
    ("3", {"*": {"/": {}}}, False),
])
def test_openapi_inspection_only_in_mode_3(analysis, monkeypatch, mode, schemas, called):
    calls = []

    def inspection(schemas_data, jdata, vhost, request_id, log, debug):
        calls.append((dict(jdata), vhost, request_id))
        return ""

    monkeypatch.setattr(vexa_core, "openapi_inspection", inspection, raising=False)
    analysis.normaliser = lambda z, data: data.lower()
    run = analysis.run(record(args="Page=2"), mode=mode, schemas=schemas)
    # The inspection sees the record as decoded, before normalisation.
    assert calls == ([(record(args="Page=2"), HOST, RID)] if called else [])
    assert run.jdata["args"] == "page=2"


# --- exported false positives ------------------------------------------------------------------

def variant(value, score):
    """A text whose best score against `value` under the default scorer is exactly `score`."""
    for k in range(1, 12):
        for p in range(len(value) - k + 1):
            w = value[:p] + "z" * k + value[p + k:]
            if process.extractOne(value, [w])[1] == score:
                return w
    raise AssertionError("no variant scores {}".format(score))


def table(rows):
    return pd.DataFrame([dict({"vhost": h}, **cells) for h, cells in rows], columns=["vhost"] + ZONES)


@pytest.mark.parametrize("score, explained", [(100, True), (95, True), (94, False)])
def test_suppression_threshold(analysis, score, explained):
    analysis.set_table(table([(HOST, {"args": "other\r\n" + variant(ATTACK, score)})]))
    run = analysis.run(record(args=ATTACK, bt=1))
    assert run.answer == ("req-7,0" if explained else "req-7,1,ARGS")
    assert [r[0]["bt"] for r in run.records] == (["11"] if explained else [13])
    applied = "The exported FP data has been applied to request req-7 (shop.example.com) in zone args"
    assert (("INFO", applied) in analysis.log.entries) == explained


def test_partly_explained_zone_keeps_the_rest(analysis):
    analysis.set_table(table([(HOST, {"args": ATTACK, "uri": "/elsewhere"})]))
    run = analysis.run(record(uri=URI_ATTACK, args=ATTACK + "\r\nq=attack 1\r\nq=attack 2"))
    assert run.answer == "req-7,1,URL|ARGS"
    assert sorted(run.jdata["args"].split("\r\n")) == ["q=attack 1", "q=attack 2"]


def test_explained_zone_leaves_mz_but_keeps_its_values(analysis):
    analysis.set_table(table([(HOST, {"args": ATTACK})]))
    run = analysis.run(record(uri=URI_ATTACK, args=ATTACK))
    assert run.answer == "req-7,1,URL"
    (rec,) = run.records[0]
    assert rec["mz"] == "uri" and rec["args"] == ATTACK
    assert rec["mz_origin"] == str({"uri": b64(URI_ATTACK)})


@pytest.mark.parametrize("ml_vhost, vhost, hosts, explained", [
    ("*", HOST, ["elsewhere.org"], True),
    (".example.com", "a.example.com", ["example.com"], True),
    (".example.com", "a.example.com", ["a.example.com"], True),
    (".example.com", "a.example.com", ["aexample.com"], False),
    ("*.example.com", "a.example.com", ["b.example.com"], True),
    ("*.example.com", "a.example.com", ["example.com"], False),
    # An exact pattern selects by the request's host name, whatever the pattern says.
    ("shop.example.com", "www.shop.example.com", ["www.shop.example.com"], True),
    ("shop.example.com", "www.shop.example.com", ["shop.example.com"], False),
])
def test_rows_selected_by_pattern_kind(analysis, ml_vhost, vhost, hosts, explained):
    analysis.set_table(table([(h, {"args": ATTACK}) for h in hosts] + [("unrelated.net", {"args": "x"})]))
    run = analysis.run(record(args=ATTACK), ml_vhost=ml_vhost, vhost=vhost)
    assert run.answer == ("req-7,0" if explained else "req-7,1,ARGS")


def test_no_row_for_host_explains_nothing(analysis):
    analysis.set_table(table([("other.net", {"args": ATTACK})]))
    run = analysis.run(record(args=ATTACK + "\r\n" + ATTACK + " "))
    assert run.answer == "req-7,1,ARGS"
    assert run.jdata["args"] == ATTACK


@pytest.mark.parametrize("extra, explained", [(0, True), (1, False)])
def test_suppression_size_limit(analysis, extra, explained):
    value = "attack " + "v" * (51200 - 7 + extra)
    analysis.set_table(table([(HOST, {"args": value})]))
    run = analysis.run(record(args=value))
    assert run.answer == ("req-7,0" if explained else "req-7,1,ARGS")
    too_large = ("WARNING", "Data of request req-7 (shop.example.com) is too large and exported FP will not apply")
    assert (too_large in analysis.log.entries) == (not explained)


def test_table_without_vhost_column_keeps_the_verdict(analysis):
    analysis.set_table(pd.DataFrame([{z: ATTACK for z in ZONES}]))
    run = analysis.run(record(args=ATTACK))
    assert run.answer == "req-7,1,ARGS"
    assert analysis.log.messages("ERROR") == [
        "An error occurred while processing exported FP data to request req-7 (shop.example.com): 'vhost'"]


def test_table_that_cannot_tell_its_rows_fails_a_flagged_request(analysis):
    analysis.set_table(None)
    # Only a request that the models flagged asks the table whether it has rows.
    assert analysis.run(record(args="page=2")).answer == "req-7,0"
    run = analysis.run(record(args=ATTACK))
    assert run.answer == "req-7,3"
    assert run.records == []
    assert analysis.log.messages("ERROR") == [
        "An error occurred while processing request req-7 (shop.example.com) by behavioral model: "
        "'NoneType' object has no attribute 'empty'"]


class CountingNamespace:
    """The manager's namespace holding a table, counting the reads of it."""

    def __init__(self, table):
        self.table, self.reads = table, 0

    @property
    def dv_data_df(self):
        self.reads += 1
        return self.table

    @dv_data_df.setter
    def dv_data_df(self, table):
        self.table = table


@pytest.mark.parametrize("args, reads", [("page=2", 0), (ATTACK, 1), (ATTACK + "\r\nq=attack 1", 1)],
                         ids=["not flagged", "explained", "partly explained"])
def test_table_is_read_only_for_a_flagged_request(analysis, monkeypatch, args, reads):
    rows = table([(HOST, {"args": ATTACK})])
    analysis.set_table(rows)
    want = analysis.run(record(args=args, bt=1))
    ns = CountingNamespace(rows)
    monkeypatch.setattr(vexa_core, "ns", ns)
    got = analysis.run(record(args=args, bt=1))
    assert ns.reads == reads
    assert (got.answer, got.raw) == (want.answer, want.raw) and want.raw


# --- in a forked analysis child -----------------------------------------------------------------

def test_forked_child_with_large_record_exits_without_waiting_for_the_queue(analysis, log):
    body = "\r\n".join("line {} attack {}".format(i, "p" * 200) for i in range(5000))  # about 1 MB
    rec = record(body=body, bt=0)
    rf, vect = zone_models()
    ours, theirs = socket.socketpair()
    child = multiprocessing.get_context("fork").Process(
        target=vexa_core.ai_processing,
        args=(ours, rec, HOST, RID, b"req-7,3", b"req-7,4", HOST, rf, vect, 2, [], log, False))
    started = time.time()
    child.start()
    ours.close()
    answer = read_all(theirs)
    theirs.close()
    child.join(30)
    assert child.exitcode == 0
    assert time.time() - started < 30
    assert answer == b"req-7,1,BODY"
    (item,) = drain(vexa_core.q_dv)
    (queued,) = json.loads(item)
    assert queued["bt"] == 12 and len(queued["body"].split("\r\n")) == 5000


# --- end to end: every routine real, the analysis in a forked child ----------------------------

SCHEMAS = {HOST: {"/search": {"GET": {"args": {"properties": {}, "required": ["never-sent"]}}}}}
SCRIPT = "q=<script>alert(document.cookie)</script>"


@pytest.mark.parametrize("zones, mode, schemas, answer", [
    ({"uri": "/index.html", "args": "page=2&sort=asc", "ua": "Mozilla/5.0 (X11; Linux x86_64)",
      "cookie": "session=abc123; lang=en-GB"}, 2, [], "0"),
    ({"uri": "/search", "args": SCRIPT}, 2, [], "1,ARGS"),
    ({"uri": "/search", "args": SCRIPT, "body": '{"a": 1}'}, 2, SCHEMAS, "1,ARGS"),
    ({"uri": "/search", "args": SCRIPT, "body": '{"a": 1}'}, 3, SCHEMAS, "6,ARGS,{finding}"),
    ({"uri": "/search", "args": "page=2", "body": '{"a": 1}'}, 3, SCHEMAS, "5,{finding}"),
])
def test_end_to_end_in_forked_child(log, monkeypatch, fresh_schema_cache, zones, mode, schemas, answer):
    from fixtures.models import zone_models as trained_models

    monkeypatch.setattr(vexa_core, "get_available_memory", lambda log: 4096)
    vexa_core.ns.dv_data_df = pd.DataFrame(columns=ZONES)
    drain(vexa_core.q_dv)
    vects, rfs = trained_models()
    rec = record(mz="", **zones)
    finding = vexa_core.openapi_inspection(SCHEMAS, dict(rec), HOST, RID, log, False) if mode == 3 else ""
    ours, theirs = socket.socketpair()
    child = multiprocessing.get_context("fork").Process(
        target=vexa_core.ai_processing,
        args=(ours, rec, HOST, RID, b"req-7,3", b"req-7,4", HOST, rfs, vects, mode, schemas, log, False))
    child.start()
    ours.close()
    got = read_all(theirs).decode()
    theirs.close()
    child.join(30)
    assert child.exitcode == 0
    assert finding.startswith("args#") or mode != 3
    assert got == "req-7," + answer.format(finding=finding)
    queued = [json.loads(r)[0] for r in drain(vexa_core.q_dv)]
    assert [(r["bt"], r["mz"]) for r in queued] == ([(12, "args")] if "ARGS" in answer else [])
