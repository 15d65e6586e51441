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


def call(i):
    return "base64_decode('%s')" % payload(i)


def repeated(make, megabytes):
    parts, size, i = [], 0, 0
    while size < megabytes * 1e6:
        parts.append(make(i))
        size += len(parts[-1])
        i += 1
    return "".join(parts), i


def rebuilding(megabytes):
    # the first decoding is the sixth wrapper again, which its own turn replaces later
    text, count = repeated(call, megabytes)
    return "base64_decode('%s')" % base64.b64encode(call(5).encode()).decode() + text, count + 1


def nested(megabytes):
    # each turn of the one wrapper text rebuilds it from the text around the place it replaced
    m = int(megabytes * 1e6 / 37)
    return "base64_decode('" * m + "xyz" + "')" * m + "base64_decode('xyz')" * m, m + 1


KINDS = {
    "distinct decoder calls": lambda mb: repeated(call, mb),
    "distinct data URIs": lambda mb: repeated(lambda i: "data:text/html;base64,%s " % payload(i), mb),
    "identical decoder calls": lambda mb: repeated(lambda i: call(0), mb),
    "a decoding rebuilding one": rebuilding,
    "nested decoder calls": nested,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="0.25,0.5,1,2,4")
    args = parser.parse_args()
    log = logging.getLogger("bench")
    log.addHandler(logging.NullHandler())
    log.propagate = False
    print("%-26s %8s %10s %10s" % ("item", "MB", "wrappers", "seconds"))
    for kind in KINDS:
        for mb in (float(s) for s in args.sizes.split(",")):
            text, count = KINDS[kind](mb)
            start = time.perf_counter()
            core.req_data_normalization("args", text, "", log, False)  # one item: no "&" or "="
            print("%-26s %8.2f %10d %10.2f" % (kind, len(text) / 1e6, count, time.perf_counter() - start))


if __name__ == "__main__":
    main()
