"""Benchmark of the per-request analysis in a forked child, as the service runs it.

The service forks one analysis child per request from a process that has imported vexa_core and
loaded the models but never normalised anything itself. Whatever the child needs that was not built
before the fork (compiled expressions, tables, dependency callables) it builds again, every request.

For each request of the corpus of analysis_bench.py this forks one child per run (the service's
fork context), runs vexa_core.ai_processing there on a socket pair with the small real models, and
reports microseconds per request:

- "cold parent": the children of a parent that has never run an analysis (the service's case);
- "warm parent": the children of the same parent after it ran every request once in-process, so
  nothing is left to build at first use;
- "cold - warm": what each child spends building what it could have inherited.

Each figure is the analysis call timed inside the child; "child wall" is fork to join in the parent.

Usage: PYTHONPATH=build-dev python bench/fork_bench.py [--repeat N]
It reports figures; it does not pass or fail.
"""
import argparse
import logging
import multiprocessing
import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import pandas as pd  # noqa: E402

import vexa_core  # noqa: E402
from analysis_bench import CORPUS, HOST, ZONES, drain_queues, record  # noqa: E402
from fixtures.models import zone_models  # noqa: E402


def analyse(rec, rfs, vects, log, ours):
    vexa_core.ai_processing(ours, rec, HOST, "bench", b"bench,3", b"bench,4", HOST, rfs, vects, 2, [], log, False)


def normalise(rec, rfs, vects, log, ours):
    """The normaliser's part of an analysis alone: every zone, the white list and the model input."""
    boundary = vexa_core.is_boundary(rec["other_headers"], log)
    for z in ZONES:
        if rec[z]:
            text = vexa_core.req_data_normalization(z, rec[z], boundary, log, False)
            values = text.split("\r\n")
            for v in values:
                vexa_core.is_wl_zone(v, z)
            vexa_core.ai_data_normalization(values, z, log, False)


def timed(work, rec, rfs, vects, log, ours, times):
    start = time.perf_counter_ns()
    work(rec, rfs, vects, log, ours)
    times.send(time.perf_counter_ns() - start)


def in_child(work, rec, rfs, vects, log):
    """One request in a freshly forked child: (time of the work inside the child, fork-to-join wall)."""
    ours, theirs = socket.socketpair()
    ctx = multiprocessing.get_context("fork")  # the service's context
    receiving, sending = ctx.Pipe(duplex=False)
    start = time.perf_counter_ns()
    child = ctx.Process(target=timed, args=(work, rec, rfs, vects, log, ours, sending))
    child.start()
    child.join()
    wall = time.perf_counter_ns() - start
    elapsed = receiving.recv()
    ours.close()
    theirs.close()
    for end in (receiving, sending):
        end.close()
    drain_queues()
    return elapsed, wall


def measure(work, rfs, vects, log, repeat):
    rows = {}
    for name, zones in CORPUS:
        runs = [in_child(work, record(zones), rfs, vects, log) for _ in range(repeat)]
        rows[name] = (min(r[0] for r in runs) / 1000, min(r[1] for r in runs) / 1000)
    return rows


def report(title, cold, warm):
    print("\n" + title)
    print("{:<26}{:>14}{:>14}{:>14}{:>16}{:>16}".format("request", "cold parent", "warm parent", "cold - warm",
                                                        "child wall cold", "child wall warm"))
    for name, _ in CORPUS:
        c, w = cold[name], warm[name]
        print("{:<26}{:>14.0f}{:>14.0f}{:>14.0f}{:>16.0f}{:>16.0f}".format(name, c[0], w[0], c[0] - w[0], c[1], w[1]))
    mean = [statistics.mean(rows[n][i] for n, _ in CORPUS) for rows in (cold, warm) for i in (0, 1)]
    print("{:<26}{:>14.0f}{:>14.0f}{:>14.0f}{:>16.0f}{:>16.0f}".format("corpus mean", mean[0], mean[2],
                                                                         mean[0] - mean[2], mean[1], mean[3]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=10)
    args = parser.parse_args()

    log = logging.getLogger("bench")
    log.addHandler(logging.NullHandler())
    log.propagate = False
    vects, rfs = zone_models()
    vexa_core.ns.dv_data_df = pd.DataFrame(columns=ZONES)

    cold = {work: measure(work, rfs, vects, log, args.repeat) for work in (normalise, analyse)}
    # The parent now runs every request once itself: whatever is built at first use is built here.
    for _, zones in CORPUS:
        ours, theirs = socket.socketpair()
        analyse(record(zones), rfs, vects, log, ours)
        ours.close()
        theirs.close()
        drain_queues()
    warm = {work: measure(work, rfs, vects, log, args.repeat) for work in (normalise, analyse)}

    print("One forked child per request, microseconds, best of {} children".format(args.repeat))
    report("Normalisation only (every zone, white list, model input)", cold[normalise], warm[normalise])
    report("Whole analysis (ai_processing with the small real models)", cold[analyse], warm[analyse])


if __name__ == "__main__":
    main()
