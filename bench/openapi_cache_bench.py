"""Cost of one OpenAPI inspection against the number of host names in the schema cache.

Reports figures; it does not pass or fail. Run from the repository root with the modules built:

    PYTHONPATH=build-dev python bench/openapi_cache_bench.py [--repeat N]
"""
import argparse
import logging
import time

import vexa_core as core


def document(paths=20):
    """An OpenAPI document of `paths` paths, each with a query parameter and a JSON body."""
    item = {
        "type": "object",
        "properties": {
            "name": {"type": "string", "maxLength": 64},
            "tags": {"type": "array", "items": {"type": "string", "pattern": "^[a-z]+$"}},
            "size": {"type": "integer", "minimum": 0, "maximum": 1000},
            "owner": {"type": "object", "properties": {"id": {"type": "integer"}, "mail": {"type": "string"}}},
        },
        "required": ["name"],
    }
    return {
        "openapi": "3.1.0",
        "paths": {
            "/things%d/{id}" % i: {
                "get": {"parameters": [{"in": "query", "name": "q", "schema": {"type": "string"}},
                                       {"in": "path", "name": "id", "required": True, "schema": {"type": "integer"}}]},
                "post": {"requestBody": {"content": {"application/json": {"schema": dict(item)}}}},
            }
            for i in range(paths)
        },
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=50)
    args = parser.parse_args()
    log = logging.getLogger("bench")
    log.addHandler(logging.NullHandler())
    log.propagate = False
    table = {".shop.test": core.openapi_schema_processing(document(), log)}
    jdata = {"method": "POST", "uri": "/things3/7", "args": "q=x", "cookie": "", "ua": "bench",
             "referer": "", "other_headers": "Content-Type: application/json",
             "body": '{"name": "a", "tags": ["x"], "size": 3}'}
    print("%8s %16s" % ("hosts", "ms / inspection"))
    for hosts in (1, 16, 128, 256):
        core.update_openapi_schemas_data(table)
        for i in range(hosts):
            core.openapi_schema_selection(table, "h%d.shop.test" % i, "r", log)
        core.openapi_inspection(table, jdata, "h0.shop.test", "r", log, False)
        start = time.perf_counter()
        for _ in range(args.repeat):
            core.openapi_inspection(table, jdata, "h0.shop.test", "r", log, False)
        print("%8d %16.2f" % (hosts, (time.perf_counter() - start) / args.repeat * 1000))
    core.update_openapi_schemas_data({})


if __name__ == "__main__":
    main()
