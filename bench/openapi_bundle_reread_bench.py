"""A bundle of a few hundred documents read again after one of its records changed, for one or more builds
side by side in one run.

Reports figures; it does not pass or fail. The documents are generated here (seeded): each host has
its own document of 20 to 60 paths, with shared component schemas reached by references, path, query
and header parameters and JSON bodies, about 40 KiB of JSON each. For example:

    python bench/openapi_bundle_reread_bench.py --build today="$BEFORE"/build-dev --build new=build-dev

Every build runs in its own subprocess (PYTHONPATH set to the build's folder), one after the other.
Measured in each, in one process:

- first read: the whole bundle, nothing read before;
- second read: the same bundle with one record's document changed (one more path), read by the same
  reader as the first;
- answers: requests made from every document (a conforming one and three with one wrong value each)
  inspected against the second read's table and against a fresh read of the same bundle (another
  reader, which compiles every record); the answers that differ are counted, and the answers of the
  builds are compared.
"""
import argparse
import json
import logging
import pathlib
import random
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))
from fixtures.values import b64  # noqa: E402
from openapi_documents import add_build_option, build_env, builds_of, drain_events  # noqa: E402


def component(rnd, k):
    properties = {"id": {"type": "integer", "minimum": 1}, "name": {"type": "string", "maxLength": 40},
                  "state": {"type": "string", "enum": ["open", "closed", "held"]},
                  "tags": {"type": "array", "items": {"type": "string"}},
                  "created": {"type": "string", "format": "date-time"}}
    for j in range(rnd.randint(3, 12)):
        properties["f%d" % j] = rnd.choice([{"type": "integer"}, {"type": "number"}, {"type": "boolean"},
                                            {"type": "string", "pattern": "^[a-z0-9-]+$"}])
    if k:
        properties["parent"] = {"$ref": "#/components/schemas/S%d" % (k - 1)}
    return {"type": "object", "properties": properties, "required": ["name"]}


def document(host, rnd, extra_paths=0):
    schemas = {"S%d" % k: component(rnd, k) for k in range(rnd.randint(6, 14))}
    paths = {}
    for p in range(rnd.randint(20, 60) + extra_paths):
        s = "#/components/schemas/S%d" % rnd.randrange(len(schemas))
        paths["/%s/r%d/{id}" % (host, p)] = {
            "get": {"parameters": [
                {"name": "id", "in": "path", "required": True, "schema": {"type": "integer"}},
                {"name": "limit", "in": "query", "schema": {"type": "integer", "maximum": 100}},
                {"name": "X-Trace", "in": "header", "schema": {"type": "string", "maxLength": 32}}]},
            "put": {"parameters": [{"name": "id", "in": "path", "required": True, "schema": {"type": "integer"}}],
                    "requestBody": {"required": True, "content": {"application/json": {"schema": {"$ref": s}}}}}}
    return {"openapi": "3.1.0", "info": {"title": host, "version": "1"}, "paths": paths,
            "components": {"schemas": schemas}}


def requests_of(host, doc):
    """A conforming request and three with one wrong value, on the document's first path."""
    path = next(iter(doc["paths"])).replace("{id}", "7")
    base = {"method": "GET", "uri": path, "args": "limit=5", "body": "", "cookie": "", "other_headers": "",
            "ua": "bench/1", "referer": ""}
    json_put = dict(base, method="PUT", args="", other_headers="Content-Type: application/json")
    return [base, dict(base, args="limit=500"), dict(base, uri=path.replace("/7", "/x")),
            dict(json_put, body='{"name": "a", "id": 3}'), dict(json_put, body='{"id": 0}')]


def worker(data_dir):
    import vexa_core as core
    core.wait_scale = 1.0
    log = logging.getLogger("bench")
    log.handlers[:] = [logging.NullHandler()]
    log.propagate = False
    data_dir = pathlib.Path(data_dir)
    first_text = (data_dir / "bundle.json").read_text()
    second_text = (data_dir / "changed.json").read_text()
    documents = json.loads((data_dir / "documents.json").read_text())
    out = {}
    start = time.perf_counter()
    core.openapi_schemas_processing(first_text, log)
    out["first_s"] = time.perf_counter() - start
    start = time.perf_counter()
    second = core.openapi_schemas_processing(second_text, log)
    out["second_s"] = time.perf_counter() - start
    fresh_log = logging.getLogger("bench.fresh")
    fresh = core.openapi_schemas_processing(second_text, fresh_log)
    answers, differ = [], 0
    for host, doc in documents.items():
        for jdata in requests_of(host, doc):
            got = []
            for table in (second, fresh):
                core.ns.openapi_schemas = {}
                got.append(core.openapi_inspection(table, dict(jdata), host, "r", log, False))
            differ += got[0] != got[1]
            answers.append(got[0])
    out["answers"] = answers
    out["differ"] = differ
    drain_events(core)
    json.dump(out, sys.stdout)


def prepare(where, hosts):
    rnd = random.Random(49)
    documents = {"h%d.test" % i: document("h%d" % i, rnd) for i in range(hosts)}
    records = [{"schema_name": h, "schema": b64(json.dumps(d))} for h, d in documents.items()]
    (where / "bundle.json").write_text(json.dumps({"schemas": records}))
    changed_host = "h%d.test" % (hosts // 2)
    documents[changed_host] = document("h%d" % (hosts // 2), random.Random(7), extra_paths=1)
    records[hosts // 2] = {"schema_name": changed_host, "schema": b64(json.dumps(documents[changed_host]))}
    (where / "changed.json").write_text(json.dumps({"schemas": records}))
    (where / "documents.json").write_text(json.dumps(documents))
    return (where / "bundle.json").stat().st_size // 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_build_option(parser)
    parser.add_argument("--hosts", type=int, default=300, help="documents in the bundle")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker)
    builds = builds_of(args)
    results = {}
    with tempfile.TemporaryDirectory() as where:
        kib = prepare(pathlib.Path(where), args.hosts)
        for name, folder in builds:
            run = subprocess.run([sys.executable, __file__, "--worker", where], env=build_env(folder),
                                 stdout=subprocess.PIPE, check=True)
            results[name] = json.loads(run.stdout)
    print("bundle: %d documents, %d KiB; one record changed between the reads" % (args.hosts, kib))
    print("%-10s %10s %10s %8s %10s %24s" % ("build", "first s", "second s", "ratio", "findings",
                                             "answers vs fresh read"))
    for n, _ in builds:
        r = results[n]
        print("%-10s %10.2f %10.2f %8.3f %10d %15d of %d differ" % (
            n, r["first_s"], r["second_s"], r["second_s"] / r["first_s"], sum(map(bool, r["answers"])),
            r["differ"], len(r["answers"])))
    first = results[builds[0][0]]["answers"]
    for n, _ in builds[1:]:
        differ = sum(a != b for a, b in zip(first, results[n]["answers"]))
        print("answers %s vs %s: %d of %d differ" % (n, builds[0][0], differ, len(first)))


if __name__ == "__main__":
    main()
