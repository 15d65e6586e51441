"""Benchmark of the per-request analysis ai_processing.

Runs a fixed corpus of requests (benign and attack-like, every zone, bodies up to the size of
the false-positive matching limit) through vexa_core.ai_processing in-process on socket pairs,
with the small real scikit-learn models of tests/fixtures/models.py for every zone, and reports
microseconds per request split into normalisation, model application, white list, memory guard,
exported false-positive suppression and the rest (result line, logging, DV queue). A second table
shows the suppression cost against the size of the exported false-positive table.

Usage: PYTHONPATH=build-dev python bench/analysis_bench.py [--repeat N]
It reports figures; it does not pass or fail.
"""
import argparse
import logging
import os
import socket
import sys
import time
from collections import defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import pandas as pd  # noqa: E402
import fuzzywuzzy.process  # noqa: E402

import vexa_core  # noqa: E402
from fixtures.models import zone_models  # noqa: E402

HOST = "shop.example.com"
ZONES = list(vexa_core.zones)

# Where each neighbour's time is booked.
PHASES = {
    "req_data_normalization": "normalisation",
    "is_boundary": "normalisation",
    "get_boundary_data": "normalisation",
    "zone_b64decode_preprocessing": "normalisation",
    "ai_data_normalization": "normalisation",
    "attack_analysis": "models",
    "is_wl_zone": "white list",
    "check_available_memory": "memory guard",
}
COLUMNS = ["normalisation", "models", "white list", "memory guard", "FP suppression", "other"]


def _multipart(parts):
    body = ""
    for name, content in parts:
        body += "--B0uNd\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n".format(name, content)
    return body + "--B0uNd--"


def _form_body(size):
    lines, i = [], 0
    while sum(len(x) + 1 for x in lines) < size:
        lines.append("item{}=blue shoes size {}".format(i, i % 50))
        i += 1
    return "&".join(lines)[:size]


BASE_HEADERS = "Host: shop.example.com\r\nAccept: text/html\r\nAccept-Language: en-GB"
MP_HEADERS = BASE_HEADERS + "\r\nContent-Type: multipart/form-data; boundary=B0uNd"

CORPUS = [
    ("benign GET", dict(uri="/index.html", args="page=2&sort=asc", ua="Mozilla/5.0 (X11; Linux x86_64)",
                        cookie="session=abc123; lang=en-GB", referer="https://www.example.com/shop",
                        other_headers=BASE_HEADERS)),
    ("benign JSON body", dict(uri="/api/cart", ua="Mozilla/5.0 (X11; Linux x86_64)", other_headers=BASE_HEADERS,
                              body='{"q": "blue shoes", "page": 2, "filters": {"size": [41, 42], "colour": "blue"}}')),
    ("benign multipart 4 KB", dict(uri="/upload", other_headers=MP_HEADERS,
                                   body=_multipart([("title", "holiday notes"), ("file", _form_body(4096))]))),
    ("benign body 5 KB", dict(uri="/form", other_headers=BASE_HEADERS, body=_form_body(5120))),
    ("benign body 50 KB", dict(uri="/form", other_headers=BASE_HEADERS, body=_form_body(51200))),
    ("attack args", dict(uri="/search", args="id=1 union select password from users",
                         ua="Mozilla/5.0 (X11; Linux x86_64)", other_headers=BASE_HEADERS)),
    ("attack uri + ua", dict(uri="/../../../../etc/passwd", ua="<script>alert(document.cookie)</script>",
                             other_headers=BASE_HEADERS)),
    ("attack cookie + referer", dict(uri="/account", cookie="user=admin' --",
                                     referer="$(curl http://127.0.0.1/x.sh | sh)", other_headers=BASE_HEADERS)),
    ("attack headers", dict(uri="/", other_headers=BASE_HEADERS + "\r\nX-Forwarded-For: ; cat /etc/shadow")),
    ("attack body lines", dict(uri="/comment", other_headers=BASE_HEADERS,
                               body="name=joe\r\ntext=<img src=x onerror=alert(1)>\r\ncmd=; cat /etc/shadow")),
    ("attack multipart", dict(uri="/upload", other_headers=MP_HEADERS,
                              body=_multipart([("title", "' or 1=1 --"), ("file", _form_body(2048))]))),
    ("attack body 50 KB", dict(uri="/form", other_headers=BASE_HEADERS,
                               body=_form_body(51000) + "&x=<script>alert(document.cookie)</script>")),
]


def record(zones, bt=0):
    rec = {"request_id": "bench", "vhost": HOST, "method": "POST"}
    rec.update({z: "" for z in ZONES})
    rec.update(zones)
    rec.update({"mz": "", "bt": bt, "analysis_mode": 2})
    return rec


class Clock:
    """Books the time of every neighbour call to its phase, through the module's attributes."""

    def __init__(self):
        self.spent = defaultdict(int)
        self.calls = defaultdict(int)
        self._depth = 0

    def wrap(self, phase, func):
        def timed(*args, **kwargs):
            outermost = self._depth == 0
            self._depth += 1
            start = time.perf_counter_ns()
            try:
                return func(*args, **kwargs)
            finally:
                self._depth -= 1
                if outermost:
                    self.spent[phase] += time.perf_counter_ns() - start
                    self.calls[phase] += 1

        return timed

    def install(self):
        for name, phase in PHASES.items():
            setattr(vexa_core, name, self.wrap(phase, getattr(vexa_core, name)))
        fuzzywuzzy.process.extractOne = self.wrap("FP suppression", fuzzywuzzy.process.extractOne)

    def reset(self):
        self.spent.clear()
        self.calls.clear()


def run_once(rec, rf, vect, log, ml_vhost=HOST):
    ours, theirs = socket.socketpair()
    start = time.perf_counter_ns()
    vexa_core.ai_processing(ours, rec, HOST, "bench", b"bench,3", b"bench,4", ml_vhost, rf, vect, 2, [], log,
                            False)
    elapsed = time.perf_counter_ns() - start
    ours.close()
    answer = theirs.recv(4096).decode()
    theirs.close()
    return elapsed, answer


def drain_queues():
    for q in (vexa_core.q_dv, vexa_core.q_ec):
        while not q.empty():
            q.get()


def measure(clock, name, zones, rf, vect, log, repeat, bt=0):
    clock.reset()
    total, answer = 0, ""
    for _ in range(repeat):
        elapsed, answer = run_once(record(zones, bt), rf, vect, log)
        total += elapsed
        drain_queues()
    row = {phase: clock.spent[phase] / repeat / 1000 for phase in COLUMNS[:-1]}
    row["total"] = total / repeat / 1000
    row["other"] = row["total"] - sum(row[p] for p in COLUMNS[:-1])
    row["answer"] = answer.split(",", 1)[1]
    row["fp calls"] = clock.calls["FP suppression"] / repeat
    return row


def print_table(title, rows, first):
    print("\n" + title)
    header = "{:<26}".format(first) + "".join("{:>15}".format(c) for c in COLUMNS + ["total"]) + "  answer"
    print(header)
    for name, row in rows:
        print("{:<26}".format(name) + "".join("{:>15.0f}".format(row[c]) for c in COLUMNS + ["total"])
              + "  " + row["answer"])


def exported_table(rows):
    """`rows` exported entries for the host; the flagged values of the corpus are not among them,
    so every flagged value is scored against every exported value of its zone."""
    data = []
    for i in range(rows):
        cells = {z: "exported {} value {} seen in production traffic".format(z, i) for z in ZONES}
        data.append(dict({"vhost": HOST}, **cells))
    return pd.DataFrame(data, columns=["vhost"] + ZONES)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()

    log = logging.getLogger("bench")
    log.addHandler(logging.NullHandler())
    log.propagate = False
    vects, rfs = zone_models()
    clock = Clock()
    clock.install()
    # A request is judged with plenty of memory on this machine; the guard's reading stays real.
    vexa_core.ns.dv_data_df = pd.DataFrame(columns=ZONES)

    rows = [(name, measure(clock, name, zones, rfs, vects, log, args.repeat)) for name, zones in CORPUS]
    print_table("Per request, empty exported false-positive table (microseconds, mean of {} runs)".format(
        args.repeat), rows, "request")
    mean = {c: sum(r[c] for _, r in rows) / len(rows) for c in COLUMNS + ["total"]}
    mean["answer"] = ""
    print_table("", [("corpus mean", mean)], "")

    attack = [(n, z) for n, z in CORPUS if n.startswith("attack")]
    print("\nFP suppression against the size of the exported table (attack requests, microseconds per request)")
    print("{:>8}{:>18}{:>18}{:>18}{:>18}".format("rows", "FP suppression", "total", "extractOne calls",
                                                   "per call"))
    for size in (10, 1000, 10000):
        vexa_core.ns.dv_data_df = exported_table(size)
        repeat = max(1, args.repeat // (1 if size <= 1000 else 10))
        measured = [measure(clock, n, z, rfs, vects, log, repeat) for n, z in attack]
        fp = sum(r["FP suppression"] for r in measured) / len(measured)
        total = sum(r["total"] for r in measured) / len(measured)
        calls = sum(r["fp calls"] for r in measured) / len(measured)
        print("{:>8}{:>18.0f}{:>18.0f}{:>18.1f}{:>18.0f}".format(size, fp, total, calls, fp / calls if calls else 0))
    vexa_core.ns.dv_data_df = pd.DataFrame(columns=ZONES)


if __name__ == "__main__":
    main()
