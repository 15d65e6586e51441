"""Time of the zone normaliser on one item holding many embedded Base64 payloads.

Reports figures; it does not pass or fail. Run from the repository root with the modules built:

    PYTHONPATH=build-dev python bench/payload_scaling_bench.py [--sizes 0.25,0.5,1,2,4]
"""
import argparse
import base64
import logging
import time

import vexa_core as core


def payload(i):
    return base64.b64encode(("<i>%07d</i>" % i).encode()).decode()  # 15 bytes: no padding


KINDS = {
    "distinct decoder calls": lambda i: "base64_decode('%s')" % payload(i),
    "distinct data URIs": lambda i: "data:text/html;base64,%s " % payload(i),
    "identical decoder calls": lambda i: "base64_decode('%s')" % payload(0),
}


def item(kind, megabytes):
    make, parts, size, i = KINDS[kind], [], 0, 0
    while size < megabytes * 1e6:
        parts.append(make(i))
        size += len(parts[-1])
        i += 1
    return "".join(parts), i


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="0.25,0.5,1,2,4")
    args = parser.parse_args()
    log = logging.getLogger("bench")
    log.addHandler(logging.NullHandler())
    log.propagate = False
    print("%-26s %8s %10s %10s" % ("item", "MB", "payloads", "seconds"))
    for kind in KINDS:
        for mb in (float(s) for s in args.sizes.split(",")):
            text, count = item(kind, mb)
            start = time.perf_counter()
            core.req_data_normalization("args", text, "", log, False)  # one item: no "&" or "="
            print("%-26s %8.2f %10d %10.2f" % (kind, mb, count, time.perf_counter() - start))


if __name__ == "__main__":
    main()
