"""OpenAPI inspection against an independent labelling on real documents: false alarms, misses
and time per request, side by side for two builds.

Reports figures; it does not pass or fail. The documents are read from a folder given on the
command line (every *.json, *.yaml and *.yml below it that is an OpenAPI 3.x document with paths;
YAML needs PyYAML, which --lib can add to the import path). A document with references to other
files is skipped: the inspection cannot follow them and neither can the labelling. For example,
with documents that PyPI packages ship, installed outside the checkout:

    pip install --no-deps --target "$SCRATCH/docs" toaztr-specs alertlogic-sdk-definitions
    pip install --no-deps --target "$SCRATCH/lib" pyyaml
    flock "$LOCK" python bench/openapi_labelling_bench.py "$SCRATCH/docs" --lib "$SCRATCH/lib" \\
        --build today="$OLD_BUILD" --build new=build-dev [--repeat 3] [--show 20]

Requests are made from each operation of a document the way generated clients send them, in
variants that every operation gets alike: the required parameters and body members only; all
parameters and members; the same with numbers sent as whole numbers (as JSON writers do for 100.0);
the same with null for the members whose schema allows it; arrays of two items in each array
parameter's style; one parameter of the wrong type; one body member of the wrong type. A client
that follows the document sends the first five; the last two are anomalies.

Labels come from the pinned validator (openapi-schema-validator, the document's version, the
request-side 3.0 class) applied directly to the values the client meant: each parameter's value and
the body, with the document's references resolved in the document, and "required" parameters and
bodies checked for presence. That validator makes mistakes of its own against OpenAPI, and these
are separated: a whole number fails its float and double formats (JSON does not tell 100 from
100.0); "nullable": true is read only beside "type" in a 3.0 document and nowhere in a 3.1 one;
3.0's binary format wants bytes where a request carries text; a readOnly property that a request
carries is flagged (OpenAPI says a client SHOULD NOT send it, not that the value is wrong); and a
schema that fails the meta-schema is judged (the library's validate() refuses it). A request whose
label changes once these are corrected is counted as a mistake of the labelling, by cause, and
judged by the corrected label. Requests that the labelling cannot judge are set apart: a path that
fits another operation's template as well (the document does not say which one is meant), and a
value on which the library raises. Against the corrected label: a false alarm is a request the
inspection flags that the document allows, a miss one it passes that the document forbids.

Every build runs in its own subprocess (PYTHONPATH set to the build's folder) on the same requests,
--pairs times, the builds in turn; the time of one inspection is the processor time of the thread
that inspects (so that other work on a shared machine weighs less), the mean over the rounds after
the first, and the median of that mean over the runs.
"""
import argparse
import base64
import collections
import json
import logging
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time
from urllib.parse import quote, quote_plus

import openapi_documents
from openapi_documents import (METHODS, add_build_option, build_env, builds_of, bundle_of, drain_events,
                               load_document, resolve)
from openapi_labeller import CORRECTIONS, Labeller

HOST = "api.test"

# ---------------------------------------------------------------------------------------------
# Documents


def external_references(node):
    if isinstance(node, dict):
        ref = node.get("$ref")
        if isinstance(ref, str) and not ref.startswith("#"):
            return True
        return any(external_references(v) for v in node.values())
    if isinstance(node, list):
        return any(external_references(v) for v in node)
    return False


def find_documents(folder):
    found, skipped = [], collections.Counter()
    for path in sorted(pathlib.Path(folder).rglob("*")):
        if path.suffix not in (".json", ".yaml", ".yml") or "dist-info" in str(path):
            continue
        try:
            doc = load_document(path)
        except ImportError:
            skipped["YAML without PyYAML"] += 1
            continue
        except Exception:
            continue
        if not (isinstance(doc, dict) and str(doc.get("openapi", "")).startswith("3.")
                and isinstance(doc.get("paths"), dict) and doc["paths"]):
            continue
        if external_references(doc):
            skipped["references to other files"] += 1
            continue
        found.append((str(path.relative_to(folder)), doc))
    return found, skipped


# ---------------------------------------------------------------------------------------------
# Values a client means, made from the schemas


STRING_FORMATS = {**openapi_documents.STRING_FORMATS, "ipv4": "10.0.0.1", "hostname": "a.test", "byte": "YWJj",
                  "binary": "\x89PNG"}


def kind_of(schema):
    kind = schema.get("type")
    if isinstance(kind, list):
        kind = next((k for k in kind if k != "null"), "null")
    if kind is None:
        if "properties" in schema or "additionalProperties" in schema:
            kind = "object"
        elif "items" in schema:
            kind = "array"
    return kind


def allows_null(doc, schema):
    schema = resolve(doc, schema)
    if not isinstance(schema, dict):
        return False
    if schema.get("nullable") is True:
        return True
    kind = schema.get("type")
    if kind == "null" or (isinstance(kind, list) and "null" in kind):
        return True
    return any(allows_null(doc, b) for key in ("anyOf", "oneOf") for b in schema.get(key, []) or [])


class Maker:
    """Values that a schema allows, as a client that follows the document makes them."""

    def __init__(self, doc, valid, whole=False, full=False, nulls=False):
        self.doc, self.valid, self.whole, self.full, self.nulls = doc, valid, whole, full, nulls

    def value(self, schema, depth=0):
        schema = resolve(self.doc, schema)
        if not isinstance(schema, dict) or depth > 8:
            return None
        # the document's own example or default, when it is one of the values the schema allows
        for key in ("example", "default"):
            if key in schema and not isinstance(schema[key], (dict, list)) and schema[key] is not None:
                if self.valid(schema, schema[key]):
                    return schema[key]
        if "const" in schema:
            return schema["const"]
        if schema.get("enum"):
            return next((e for e in schema["enum"] if e is not None), None)
        if "allOf" in schema:
            merged = {}
            for part in schema["allOf"]:
                value = self.value(part, depth + 1)
                if isinstance(value, dict):
                    merged.update(value)
                elif value is not None and not merged:
                    return value
            if "properties" in schema:
                merged.update(self.members(schema, depth))
            return merged
        for key in ("oneOf", "anyOf"):
            branches = [b for b in schema.get(key) or [] if resolve(self.doc, b).get("type") != "null"]
            if branches:
                return self.value(branches[0], depth + 1)
        kind = kind_of(schema)
        if kind == "object":
            return self.members(schema, depth)
        if kind == "array":
            return [self.value(schema.get("items", {}), depth + 1)]
        if kind == "integer":
            low = schema.get("minimum", 1)
            return int(low) + (1 if schema.get("exclusiveMinimum") is True else 0) if isinstance(low, (int, float)) else 1
        if kind == "number":
            low = schema.get("minimum", 0)
            low = low if isinstance(low, (int, float)) else 0
            return int(low) + 2 if self.whole else float(low) + 1.5
        if kind == "boolean":
            return True
        if kind == "null":
            return None
        text = STRING_FORMATS.get(schema.get("format"), "text")
        if isinstance(schema.get("minLength"), int):
            text = text + "x" * max(0, schema["minLength"] - len(text))
        return text[: schema["maxLength"]] if isinstance(schema.get("maxLength"), int) else text

    def members(self, schema, depth):
        properties = schema.get("properties", {}) or {}
        required = [n for n in schema.get("required", []) or [] if isinstance(n, str)]
        names = required + ([n for n in properties if n not in required] if self.full else [])
        made = {}
        for name in names:
            member = resolve(self.doc, properties.get(name, {"type": "string"}))
            if not isinstance(member, dict) or member.get("readOnly"):
                continue
            if self.nulls and name not in required and allows_null(self.doc, member):
                made[name] = None
            else:
                made[name] = self.value(member, depth + 1)
        return made


def wrong_value(doc, schema):
    """A value of the wrong type for the schema, or nothing when every value would do."""
    schema = resolve(doc, schema)
    kinds = set()
    for s in [schema] + [resolve(doc, b) for key in ("anyOf", "oneOf") for b in schema.get(key) or []]:
        if isinstance(s, dict):
            kind = s.get("type")
            kinds.update(kind if isinstance(kind, list) else [kind])
            if s.get("enum"):
                kinds.add("enum")
    kinds.discard(None)
    if not kinds or "string" in kinds and "enum" not in kinds:
        return None
    return "x!7"


# ---------------------------------------------------------------------------------------------
# Requests as clients write them


def text_of(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (dict, list)):
        return json.dumps(value)
    return str(value)


def query_pairs(parameter, value):
    name, style = parameter["name"], parameter.get("style", "form")
    explode = parameter.get("explode", style == "form")
    if isinstance(value, dict):
        if style == "deepObject":
            return ["%s[%s]=%s" % (quote_plus(name), quote_plus(k), quote_plus(text_of(v)))
                    for k, v in value.items() if v is not None and not isinstance(v, (dict, list))]
        return None  # objects in form style: not made
    if isinstance(value, list):
        if any(isinstance(v, (dict, list)) for v in value):
            return None  # arrays of objects in a query: not made
        if explode:
            return ["%s=%s" % (quote_plus(name), quote_plus(text_of(v))) for v in value]
        delimiter = {"pipeDelimited": "|", "spaceDelimited": " "}.get(style, ",")
        if delimiter == ",":
            return ["%s=%s" % (quote_plus(name), ",".join(quote_plus(text_of(v)) for v in value))]
        # a client encodes the joined value whole, as urlencode does
        return ["%s=%s" % (quote_plus(name), quote_plus(delimiter.join(text_of(v) for v in value)))]
    return ["%s=%s" % (quote_plus(name), quote_plus(text_of(value)))]


def media_of(content, wanted):
    for key, media in (content or {}).items():
        if key.split(";")[0].strip().lower() == wanted and isinstance(media, dict) and "schema" in media:
            return key, media
    return None, None


def multipart_body(doc, schema, value):
    properties = resolve(doc, schema).get("properties", {}) or {}
    parts = []
    for name, member in value.items():
        if member is None:
            continue
        s = resolve(doc, properties.get(name, {}))
        if s.get("format") == "binary":
            parts.append('Content-Disposition: form-data; name="%s"; filename="f.bin"\r\n\r\n%s' % (name, member))
            continue
        items = member if isinstance(member, list) and not any(isinstance(i, (dict, list)) for i in member) else [member]
        for item in items:
            parts.append('Content-Disposition: form-data; name="%s"\r\n\r\n%s' % (name, text_of(item)))
    return "".join("--XyZ\r\n%s\r\n" % p for p in parts) + "--XyZ--\r\n"


VARIANTS = ("required", "full", "whole", "nulls", "arrays", "wrong-parameter", "wrong-body")


def requests_of(doc, per_document, valid):
    made = []
    for template, item in doc["paths"].items():
        if not isinstance(item, dict):
            continue
        for method in METHODS:
            operation = item.get(method)
            if not isinstance(operation, dict):
                continue
            merged = {}
            for p in (item.get("parameters") or []) + (operation.get("parameters") or []):
                p = resolve(doc, p)
                if isinstance(p, dict) and "name" in p and p.get("in") in ("path", "query", "header", "cookie"):
                    merged[(p["name"], p["in"])] = p
            for variant in VARIANTS:
                request = make_request(doc, template, method, list(merged.values()), operation, variant, valid)
                if request:
                    made.append(request)
    random.Random(7).shuffle(made)
    return made[:per_document]


def make_request(doc, template, method, parameters, operation, variant, valid):
    maker = Maker(doc, valid, whole=variant == "whole", full=variant != "required", nulls=variant == "nulls")
    uri, args, headers, cookies, pieces = template, [], [], [], []
    wrong_done = variant != "wrong-parameter"
    for p in parameters:
        schema = p.get("schema")
        if not isinstance(schema, dict):
            return None
        if not p.get("required") and p["in"] != "path" and variant == "required":
            continue
        value = maker.value(schema)
        if variant == "arrays" and isinstance(value, list):
            value = value * 2
        if not wrong_done and p["in"] in ("query", "path", "header"):
            wrong = wrong_value(doc, schema)
            if wrong is not None:
                value, wrong_done = wrong, True
        if value is None:
            continue
        pieces.append({"name": p["name"], "in": p["in"], "schema": schema, "value": value})
        if p["in"] == "path":
            uri = uri.replace("{%s}" % p["name"], quote(text_of(value), safe=""))
        elif p["in"] == "query":
            pairs = query_pairs(p, value)
            if pairs is None:
                return None
            args += pairs
        elif p["in"] == "header":
            headers.append("%s: %s" % (p["name"], text_of(value)))
        else:
            cookies.append("%s=%s" % (p["name"], text_of(value)))
    if not wrong_done or "{" in uri:
        return None
    if variant == "arrays" and not any(isinstance(p["value"], list) for p in pieces):
        return None
    if variant == "nulls" and maker_has_no_nulls(doc, operation):
        return None
    body_text, body_piece, content_type = "", None, ""
    request_body = resolve(doc, operation.get("requestBody", {}))
    content = request_body.get("content") if isinstance(request_body, dict) else None
    for wanted in ("application/json", "application/x-www-form-urlencoded", "multipart/form-data"):
        key, media = media_of(content, wanted)
        if not media:
            continue
        value = maker.value(media["schema"])
        if variant == "wrong-body":
            # a form or multipart field carries text only: a wrong type is made in JSON bodies
            if wanted != "application/json" or not isinstance(value, dict) or not value:
                return None
            name = sorted(value)[0]
            value = {**value, name: {"unexpected": [1, 2]} if isinstance(value[name], str) else "unexpected"}
        if wanted == "application/json":
            body_text, content_type = json.dumps(value), "application/json"
        elif not isinstance(value, dict):
            continue
        elif wanted == "multipart/form-data":
            body_text, content_type = multipart_body(doc, media["schema"], value), "multipart/form-data; boundary=XyZ"
        else:
            if any(isinstance(v, (dict, list)) for v in value.values()):
                continue
            body_text = "&".join("%s=%s" % (quote_plus(k), quote_plus(text_of(v))) for k, v in value.items()
                                 if v is not None)
            value = {k: v for k, v in value.items() if v is not None}
            content_type = wanted
        body_piece = {"schema": media["schema"], "value": value, "media": wanted}
        break
    else:
        if variant == "wrong-body":
            return None
    if content_type:
        headers.insert(0, "Content-Type: " + content_type)
    jdata = {"method": method.upper(), "uri": uri, "args": "&".join(args), "cookie": "; ".join(cookies),
             "ua": "bench/1", "referer": "", "other_headers": "\r\n".join(headers), "body": body_text}
    required = [{"name": p["name"], "in": p["in"]} for p in parameters if p.get("required")]
    return {"variant": variant, "operation": "%s %s" % (method.upper(), template), "jdata": jdata,
            "pieces": pieces, "body": body_piece, "required": required,
            "body_required": bool(isinstance(request_body, dict) and request_body.get("required"))}


def template_fit(template, path):
    """The literal rank of a template that fits the path (literal segments, then where), or nothing."""
    import re
    wanted, given = [t for t in template.split("/") if t], [g for g in path.split("/") if g]
    if len(wanted) != len(given):
        return None
    rank = []
    for w, g in zip(wanted, given):
        if re.fullmatch(r"\{[^{}]+\}", w):
            rank.append(0)
        elif "{" in w:
            pattern = "".join(".+?" if p.startswith("{") else re.escape(p) for p in re.split(r"(\{[^{}]+\})", w) if p)
            if not re.fullmatch(pattern, g):
                return None
            rank.append(1)
        elif w != g:
            return None
        else:
            rank.append(2)
    return (sum(1 for r in rank if r), rank)


def ambiguous(doc, request):
    """Whether another operation's template fits the request path at least as well as its own:
    the document does not say which of the two the request is for."""
    method, own = request["operation"].split(" ", 1)
    mine = template_fit(own, request["jdata"]["uri"])
    for template, item in doc["paths"].items():
        if template == own or not isinstance(item, dict) or not isinstance(item.get(method.lower()), dict):
            continue
        theirs = template_fit(template, request["jdata"]["uri"])
        if theirs is not None and mine is not None and theirs >= mine:
            return True
    return False


def maker_has_no_nulls(doc, operation):
    request_body = resolve(doc, operation.get("requestBody", {}))
    for media in ((request_body or {}).get("content") or {}).values():
        schema = resolve(doc, (media or {}).get("schema", {}))
        if isinstance(schema, dict) and any(allows_null(doc, m) for m in (schema.get("properties") or {}).values()):
            return False
    return True


# ---------------------------------------------------------------------------------------------
# One build, in its own process


def run_child(args):
    import vexa_core as core
    log = logging.getLogger("bench")
    log.addHandler(logging.NullHandler())
    log.propagate = False
    work = json.loads(pathlib.Path(args.work).read_text())
    results = []
    for item in work:
        data = bundle_of(item["document"], HOST)
        table = core.openapi_schemas_processing(data, log)
        core.ns.openapi_schemas = {}
        findings, times = [], []
        for round_ in range(args.repeat):
            for request in item["requests"]:
                # the thread's processor time: other work on the machine does not count
                start = time.thread_time()
                got = core.openapi_inspection(table, dict(request), HOST, "r", log, False)
                if round_:
                    times.append(time.thread_time() - start)
                else:
                    findings.append(got)
        drain_events(core)
        results.append({"findings": findings, "ms": statistics.mean(times) * 1000 if times else 0.0})
    json.dump(results, sys.stdout)


def described(finding):
    if not finding:
        return ""
    tag, _, b64 = finding.partition("#")
    try:
        return tag + ": " + base64.b64decode(b64).decode("utf-8", "replace")
    except Exception:
        return finding


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("documents", help="a folder holding OpenAPI documents")
    parser.add_argument("--lib", action="append", default=[], help="a folder to import PyYAML from")
    add_build_option(parser)
    parser.add_argument("--repeat", type=int, default=3, help="rounds over each document's requests")
    parser.add_argument("--limit", type=int, default=400, help="requests per document at most")
    parser.add_argument("--show", type=int, default=0, help="disagreements to list per build")
    parser.add_argument("--pairs", type=int, default=1,
                        help="runs of each build, taken in turn; the time is the median of their means")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    args = parser.parse_args()
    sys.path[:0] = args.lib
    if args.child:
        return run_child(args)
    documents, skipped = find_documents(args.documents)
    for reason, n in skipped.items():
        print("documents skipped (%s): %d" % (reason, n))
    work, labels, mistake_causes = [], [], collections.Counter()
    for name, doc in documents:
        raw, fixed = Labeller(doc), Labeller(doc, CORRECTIONS.values())
        requests = requests_of(doc, args.limit, fixed.valid)
        labels.append([(raw.label(r), fixed.label(r), ambiguous(doc, r) or fixed.label(r) is None) for r in requests])
        single = {cause: Labeller(doc, [fix]) for cause, fix in CORRECTIONS.items()}
        for request, (r, f, unjudged) in zip(requests, labels[-1]):
            if r != f and not unjudged:
                mistake_causes[next((cause for cause, l in single.items() if l.label(request) == f),
                                    "several at once")] += 1
        work.append({"name": name, "document": doc, "requests": requests})
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump([{"document": w["document"], "requests": [r["jdata"] for r in w["requests"]]} for w in work], f)
    builds = builds_of(args)
    runs = {name: [] for name, _ in builds}
    try:
        for _ in range(args.pairs):
            for name, folder in builds:
                env = build_env(folder, *args.lib)
                command = [sys.executable, os.path.abspath(__file__), args.documents, "--child", "--work", f.name,
                           "--repeat", str(args.repeat)]
                done = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
                runs[name].append(json.loads(done.stdout))
    finally:
        os.unlink(f.name)
    figures = {}
    for name, results in runs.items():
        figures[name] = [{"findings": results[0][i]["findings"],
                          "ms": statistics.median(r[i]["ms"] for r in results)} for i in range(len(work))]
    print("%-44s %-6s %5s %6s %8s %6s %7s %7s %8s" % ("document", "build", "reqs", "anom", "lbl-mist", "unjdg",
                                                        "f.alarm", "misses", "ms / req"))
    totals = {name: collections.Counter() for name, _ in builds}
    causes = {name: collections.Counter() for name, _ in builds}
    for i, w in enumerate(work):
        n = len(w["requests"])
        anomalies = sum(1 for _, fixed, unjudged in labels[i] if fixed is False and not unjudged)
        mistakes = sum(1 for raw, fixed, unjudged in labels[i] if raw != fixed and not unjudged)
        unclear = sum(1 for _, _, unjudged in labels[i] if unjudged)
        for name, _ in builds:
            f = figures[name][i]
            alarms = misses = 0
            for request, (raw, fixed, unjudged), got in zip(w["requests"], labels[i], f["findings"]):
                if unjudged:
                    continue
                if got and fixed:
                    alarms += 1
                    causes[name][("false alarm", request["variant"], described(got)[:100])] += 1
                elif not got and not fixed:
                    misses += 1
                    causes[name][("miss", request["variant"], request["operation"][:60])] += 1
            t = totals[name]
            t.update({"requests": n, "anomalies": anomalies, "mistakes": mistakes, "alarms": alarms,
                      "misses": misses, "ambiguous": unclear})
            t["ms"] += f["ms"] * n
            print("%-44s %-6s %5d %6d %8d %6d %7d %7d %8.3f" % (w["name"][-44:], name, n, anomalies, mistakes,
                                                                unclear, alarms, misses, f["ms"]))
    print("labelling mistakes by cause: " + ", ".join("%s %d" % item for item in mistake_causes.most_common()))
    for name, _ in builds:
        t = totals[name]
        n = max(t["requests"], 1)
        judged = n - t["ambiguous"]
        print("all documents, %s: %d requests, %d not judged (a path that fits another operation as well, or the "
              "labelling's validator raising), %d anomalies; labelling mistakes %d (%.1f %% of those judged); false "
              "alarms %d (%.2f %% of the requests the document allows); misses %d (%.2f %% of the anomalies); "
              "%.3f ms / req"
              % (name, t["requests"], t["ambiguous"], t["anomalies"], t["mistakes"], t["mistakes"] / max(judged, 1) * 100,
                 t["alarms"], t["alarms"] / max(judged - t["anomalies"], 1) * 100, t["misses"],
                 t["misses"] / max(t["anomalies"], 1) * 100, t["ms"] / n))
        for (kind, variant, what), count in causes[name].most_common(args.show):
            print("   %4d %-11s %-15s %s" % (count, kind, variant, what))


if __name__ == "__main__":
    main()
