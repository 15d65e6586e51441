"""Time of one OpenAPI inspection on query strings of hostile shape.

Reports figures; it does not pass or fail. Run from the repository root with the modules built,
once per build to compare them:

    PYTHONPATH=build-dev python bench/openapi_shapes_bench.py [--scales 0.25,0.5,1]

Each shape is a query string against one operation whose parameters are an exploded integer array
(n), an unexploded integer array (c) and a deepObject of text members (f). At scale 1: 100,000
repeated names, a 1 MiB comma list, 50,000 deepObject keys, and 100,000 distinct values of a name of one
integer (s), each of which is judged. Beside the whole inspection stands the
pinned validator alone on the same values, item by item, as the inspection handed them to it before
long arrays were judged by their item types.
"""
import argparse
import logging
import time

import openapi_schema_validator as osv
from jsonschema.exceptions import best_match

import vexa_core as core

PARAMETERS = [
    {"name": "n", "in": "query", "schema": {"type": "array", "items": {"type": "integer"}}},
    {"name": "c", "in": "query", "explode": False, "schema": {"type": "array", "items": {"type": "integer"}}},
    {"name": "f", "in": "query", "style": "deepObject",
     "schema": {"type": "object", "additionalProperties": {"type": "string"}}},
    {"name": "s", "in": "query", "schema": {"type": "integer", "maximum": 10 ** 9}},
]
ZONE = {"properties": {p["name"]: p["schema"] for p in PARAMETERS}, "required": []}


def repeated_names(scale):
    count = int(100000 * scale)
    return "&".join(["n=1"] * count), {"n": [1] * count}


def repeated_failing_names(scale):
    count = int(100000 * scale)
    return "&".join(["n=x"] * count), {"n": ["x"] * count}


def comma_list(scale):
    count = int(1024 * 1024 * scale) // 2
    return "c=" + ",".join(["1"] * count), {"c": [1] * count}


def deep_object_keys(scale):
    count = int(50000 * scale)
    return "&".join("f[k%d]=v" % i for i in range(count)), {"f": {"k%d" % i: "v" for i in range(count)}}


def repeated_scalar(scale):
    count = int(100000 * scale)
    return "&".join("s=%d" % i for i in range(count)), {"s": [i for i in range(count)]}


SHAPES = {
    "repeated names": repeated_names,
    "repeated names, failing": repeated_failing_names,
    "comma list": comma_list,
    "deepObject keys": deep_object_keys,
    "repeated scalar values": repeated_scalar,
}


def inspection(table, args, log):
    core.ns.openapi_schemas = {}
    jdata = {"method": "GET", "uri": "/p", "args": args, "body": "", "cookie": "", "other_headers": "",
             "ua": "", "referer": ""}
    start = time.perf_counter()
    core.openapi_inspection(table, jdata, "api.test", "r1", log, False)
    return time.perf_counter() - start


def validator_alone(instance):
    start = time.perf_counter()
    validator = osv.OAS31Validator(ZONE, format_checker=osv.oas31_format_checker)
    if "s" in instance:
        # a name of one value: each of its values judged as the zone's, one call a value
        for value in instance["s"]:
            best_match(validator.iter_errors({"s": value}))
    else:
        best_match(validator.iter_errors(instance))
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scales", default="0.25,0.5,1")
    args = parser.parse_args()
    log = logging.getLogger("bench")
    log.addHandler(logging.NullHandler())
    log.propagate = False
    document = {"openapi": "3.1.0", "paths": {"/p": {"get": {"parameters": PARAMETERS}}}}
    table = {"api.test": core.openapi_schema_processing(document, log)}
    print("%-26s %6s %9s %11s %16s" % ("shape", "scale", "KB", "inspection", "validator alone"))
    for name, make in SHAPES.items():
        for scale in (float(s) for s in args.scales.split(",")):
            text, instance = make(scale)
            whole = inspection(table, text, log)
            alone = validator_alone(instance)
            print("%-26s %6.2f %9d %10.2fs %15.2fs" % (name, scale, len(text) // 1024, whole, alone))


if __name__ == "__main__":
    main()
