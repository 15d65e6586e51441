"""Benchmark of the zone classifier: the library's predict against the native prediction.

Runs the request records of a corpus through vexa_core.ai_processing in-process once, recording
what each zone's classifier is given (the zone's values after normalisation), then times per zone,
over exactly those calls, on the transformed rows:
  library     rf.predict(h)
  native      the native prediction of a forest read beforehand (as the service reads its forests
              when it loads them, before any analysis child is forked)
  unread      the native prediction of a forest read in the call (what a child would pay if the
              forests were not read before the fork)
and checks that every native answer equals the library's.

Usage (models and corpus made by ../shared/bench-data/ scripts):
  PYTHONPATH=build-dev python bench/forest_predict_bench.py --records CORPUS/requests.jsonl --models MODELS
It reports figures; it does not pass or fail.
"""
import argparse
import copy
import gzip
import json
import logging
import os
import pickle
import socket
import time
from collections import defaultdict

import numpy as np
import pandas as pd

import vexa_core


def read_model_file(path):
    with gzip.open(path, "rb") as f:
        return pickle.loads(f.read(), encoding="bytes")


def zone_calls(records, log):
    """(zone, values) for every call of a zone's model while the records are analysed."""
    seen = []

    def recording(rf, vect, request_id, vhost, z, data_list, log, debug):
        seen.append((z, list(data_list)))
        return False, []

    real = vexa_core.attack_analysis
    vexa_core.attack_analysis = recording
    vexa_core.ns.dv_data_df = pd.DataFrame(columns=list(vexa_core.zones))
    try:
        for rec in records:
            rec = dict(rec)
            for z in vexa_core.zones:
                rec[z] = vexa_core.get_dyn_b64_v(rec, z, rec["request_id"], log)
            ours, theirs = socket.socketpair()
            models = dict.fromkeys(vexa_core.zones)
            vexa_core.ai_processing(ours, rec, rec["vhost"], rec["request_id"], b"b,3", b"b,4", rec["vhost"],
                                    models, models, 2, [], log, False)
            ours.close()
            theirs.close()
            for q in (vexa_core.q_dv, vexa_core.q_ec):
                while not q.empty():
                    q.get()
    finally:
        vexa_core.attack_analysis = real
    return seen


def best_per_call(fn, inputs, repeat):
    """Best over `repeat` passes of the mean time of one call, in milliseconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for h in inputs:
            fn(h)
        best = min(best, (time.perf_counter() - start) / len(inputs))
    return best * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", required=True, help="requests.jsonl of make_corpus.py")
    parser.add_argument("--models", required=True, help="directory with all_rf.ml and all_vect.ml")
    parser.add_argument("--limit", type=int, default=300, help="records analysed (default 300)")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    log = logging.getLogger("bench")
    log.addHandler(logging.NullHandler())
    log.propagate = False
    rfs = read_model_file(os.path.join(args.models, "all_rf.ml"))
    vects = read_model_file(os.path.join(args.models, "all_vect.ml"))
    start = time.perf_counter()
    vexa_core.prepare_forests(rfs)
    read_ms = (time.perf_counter() - start) * 1e3

    with open(args.records) as f:
        records = [json.loads(line) for line in f if line.strip()][: args.limit]
    calls = defaultdict(list)
    for z, values in zone_calls(records, log):
        calls[z].append(vects[z].transform(values))

    print("Zone classifier per call (ms, best of {} passes over the zone's calls from {} records)".format(
        args.repeat, len(records)))
    print("{:<15}{:>7}{:>7}{:>8}{:>10}{:>10}{:>10}{:>9}{:>12}".format(
        "zone", "calls", "rows", "trees", "library", "native", "unread", "ratio", "mismatches"))
    totals = defaultdict(float)
    for z in vexa_core.zones:
        if z not in calls:
            continue
        rf, vect, inputs = rfs[z], vects[z], calls[z]
        mismatches = 0
        for h in inputs:
            got = vexa_core._native_forest_predict(rf, vect, h)
            want = rf.predict(h)
            mismatches += got is None or got.dtype != want.dtype or not np.array_equal(got, want)
        library = best_per_call(rf.predict, inputs, args.repeat)
        native = best_per_call(lambda h: vexa_core._native_forest_predict(rf, vect, h), inputs, args.repeat)
        # A shallow copy is a forest not read yet (the same trees, another object).
        copying = best_per_call(lambda h: copy.copy(rf), inputs, args.repeat)
        unread = best_per_call(lambda h: vexa_core._native_forest_predict(copy.copy(rf), vect, h), inputs,
                               args.repeat) - copying
        rows = sum(h.shape[0] for h in inputs) / len(inputs)
        print("{:<15}{:>7}{:>7.1f}{:>8}{:>10.3f}{:>10.3f}{:>10.3f}{:>8.0f}x{:>12}".format(
            z, len(inputs), rows, len(rf.estimators_), library, native, unread, library / native, mismatches))
        for name, value in (("library", library), ("native", native), ("unread", unread)):
            totals[name] += value * len(inputs) / len(records)
    print("\nPer request (ms, the zones' calls per record): library {library:.2f}, native {native:.2f}, "
          "unread {unread:.2f}".format(**totals))
    print("Reading all {} forests beforehand: {:.2f} ms, once per load".format(len(rfs), read_ms))


if __name__ == "__main__":
    main()
    time.sleep(0.6)
    vexa_core.manager.shutdown()
    os._exit(0)
