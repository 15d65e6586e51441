"""Kill-storm benchmark of the ML analysis port: processes killed under load, as the kernel's
out-of-memory killer or an operator would.

Runs a real MLServer (in a process of its own, with the service's logging frame: a logger putting on
a process queue whose listener thread writes the log file, and the real analysis with real models)
on 127.0.0.1 under steady load from client threads in this process, and meanwhile kills with SIGKILL
a busy analysis child every --every seconds and, every --helper-every kills, a helper. Each second
it reads how far the log file, the event records and the DV records have come. The storm ends after
--kills kills, or as soon as the log has not grown for --stalled seconds (the service wedged). Then
the load stops and --after requests are timed: are they answered at their usual speed, and do the
log, the events and the DV records still grow?

With the code of two builds side by side:

    PYTHONPATH=build-dev .venv/bin/python bench/kill_storm_bench.py \\
        --build before="$BEFORE"/build-dev --build after=build-dev --kills 3000

--build LABEL=DIR (repeatable): serve with the modules built in DIR. Without --build the modules
on this process's path serve. --models: a folder with one model pair <key>_rf.ml / <key>_vect.ml
(default: the small real models of tests/fixtures/models.py). The server runs at a quarter of the
service's waits (--wait-scale), as a 60 s analysis budget would make a wedged run last hours.
It reports figures; it does not pass or fail.
"""
import argparse
import json
import os
import random
import signal
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from fixtures.process_tree import busy_children, children, kill_group, kill_one  # noqa: E402
from load_bench import (generated_corpus, load_models, one_request, prepare_models, run_load,  # noqa: E402
                        start_ml_server, start_server)


# --- the server side (run with --serve in its own process) ----------------------------------------

def serve(args):
    import vexa_core
    from fixtures.service_log import queue_logger

    vexa_core.wait_scale = args.wait_scale
    log, _ = queue_logger(args.log_file, "kill-storm", "%(asctime)s %(levelname)s %(message)s")
    rf, vect = load_models(vexa_core, args.models, log)
    prepare_models(vexa_core, rf, vect)
    server = start_ml_server(vexa_core, rf, vect, log)

    def count_queues():  # the supervision loop's part: takes the records off, here counting them
        counts = {"events": 0, "dv": 0}
        while True:
            for name, q in (("events", vexa_core.q_ec), ("dv", vexa_core.q_dv)):
                while not q.empty():
                    q.get()
                    counts[name] += 1
            with open(args.counts_file + ".new", "w") as f:
                json.dump(counts, f)
            os.replace(args.counts_file + ".new", args.counts_file)
            time.sleep(0.2)

    threading.Thread(target=count_queues, daemon=True).start()
    print(server.server_address[1], flush=True)
    while os.read(0, 4096):  # until the benchmark closes our input
        pass
    os._exit(0)


# --- the client side ----------------------------------------------------------------------------------

class Server:
    """One benchmark server process, with the modules of one build, in a session of its own."""

    def __init__(self, label, build, args):
        self.label = label
        self.dir = tempfile.mkdtemp(prefix="kill-storm-")
        self.log_file = os.path.join(self.dir, "vexa.log")
        self.counts_file = os.path.join(self.dir, "counts.json")
        cmd = [sys.executable, os.path.abspath(__file__), "--serve", "--log-file", self.log_file,
               "--counts-file", self.counts_file, "--wait-scale", str(args.wait_scale)]
        if args.models:
            cmd += ["--models", args.models]
        self.process, self.address = start_server(cmd, build, start_new_session=True)

    def helpers(self):
        """The server's descendants whose children are all without children: the helpers, whichever
        process forks them (the server itself, or an image process the server started)."""
        found, level = [], children(self.process.pid)
        while level:
            below = {pid: children(pid) for pid in level}
            found += [pid for pid, kids in below.items() if kids and not any(children(k) for k in kids)]
            level = [k for kids in below.values() for k in kids]
        return found

    def progress(self):
        """(log bytes, event records, DV records) so far."""
        try:
            with open(self.counts_file) as f:
                counts = json.load(f)
        except (OSError, ValueError):
            counts = {"events": 0, "dv": 0}
        return os.path.getsize(self.log_file), counts["events"], counts["dv"]

    def close(self):
        kill_group(self.process, 30)  # a wedged server may not end on its own


def timed_requests(server, corpus, n, concurrency, tag):
    """Latencies in ms of n requests at the given concurrency, and how many got their one answer."""
    results, _ = run_load(server.address, corpus, n, concurrency, tag)
    return [(end - start) * 1000 for start, end, _, _ in results.values()], sum(r[2] for r in results.values())


def storm(server, corpus, args):
    rng = random.Random(args.seed)
    stop = threading.Event()
    answered = [0]

    def load(t):
        k = 0
        while not stop.is_set():
            one_request(server.address, corpus[(t * 7919 + k) % len(corpus)], f"load{t}-{k}")
            answered[0] += 1
            k += 1

    threads = [threading.Thread(target=load, args=(t,)) for t in range(args.concurrency)]
    for t in threads:
        t.start()
    kills, start = 0, time.monotonic()
    last_growth, last_progress, next_look = start, server.progress(), start + 1
    wedged = None
    while kills < args.kills:
        helpers = server.helpers()
        kills += kill_one(helpers if kills % args.helper_every == args.helper_every - 1 else busy_children(helpers),
                          rng)
        time.sleep(args.every)
        now = time.monotonic()
        if now >= next_look:
            next_look = now + 1
            progress = server.progress()
            if progress[0] != last_progress[0]:
                last_growth = now
            last_progress = progress
            if now - last_growth >= args.stalled:
                wedged = (kills, last_growth - start)
                break
    seconds = time.monotonic() - start
    stop.set()
    for t in threads:
        t.join()
    return kills, seconds, wedged, answered[0]


def stopped_helper(server, corpus, args):
    """Load at C = --concurrency, one helper stopped (SIGSTOP) after 3 s, the load kept for
    --stop-seconds more: the answers after the stop, the longest stretch without one, the 4s, and
    whether the stopped helper is still there at the end (not replaced)."""
    stop = threading.Event()
    answers = []  # (time of the answer, its code)

    def load(t):
        k = 0
        while not stop.is_set():
            _, end, _, data = one_request(server.address, corpus[(t * 7919 + k) % len(corpus)], f"load{t}-{k}")
            answers.append((end, data.rsplit(b",", 1)[-1]))
            k += 1

    threads = [threading.Thread(target=load, args=(t,)) for t in range(args.concurrency)]
    for t in threads:
        t.start()
    time.sleep(3)
    stopped = server.helpers()[0]
    os.kill(stopped, signal.SIGSTOP)
    stopped_at = time.monotonic()
    time.sleep(args.stop_seconds)
    still_there = os.path.exists(f"/proc/{stopped}") and "T" in open(f"/proc/{stopped}/stat").read().split()[2]
    stop.set()
    for t in threads:
        t.join()
    after = sorted(a for a in answers if a[0] >= stopped_at)
    times = [stopped_at] + [a[0] for a in after if a[0] <= stopped_at + args.stop_seconds]
    gap = max(b - a for a, b in zip(times, times[1:])) if len(times) > 1 else args.stop_seconds
    fours = sum(code == b"4" for _, code in after)
    print(f"{server.label:>8} {len(times) - 1:>8} {gap:>8.1f} {fours:>5} {'yes' if still_there else 'no':>13}",
          flush=True)


HEADER = (f"{'build':>8} {'kills':>6} {'s':>6} {'wedged at':>16} {'answers':>8} {'p50 before':>10} "
          f"{'p50 after':>10} {'after ok':>8} {'log +B':>9} {'events +':>8} {'dv +':>6}")


def run(label, build, corpus, args):
    server = Server(label, build, args)
    if args.stop_seconds:
        try:
            timed_requests(server, corpus, 32, 8, "warm")
            stopped_helper(server, corpus, args)
        finally:
            server.close()
        return
    try:
        timed_requests(server, corpus, 32, 8, "warm")
        before, _ = timed_requests(server, corpus, args.after, 8, "before")
        kills, seconds, wedged, answered = storm(server, corpus, args)
        time.sleep(1)  # what the storm's last requests log
        log0, events0, dv0 = server.progress()
        after, ok = timed_requests(server, corpus, args.after, 8, "after")
        time.sleep(1)
        log1, events1, dv1 = server.progress()
        wedge = f"{wedged[0]} kills, {wedged[1]:.0f} s" if wedged else "-"
        print(f"{label:>8} {kills:>6} {seconds:>6.0f} {wedge:>16} {answered:>8} "
              f"{statistics.median(before):>10.0f} {statistics.median(after):>10.0f} {ok:>4}/{args.after:<3} "
              f"{log1 - log0:>9} {events1 - events0:>8} {dv1 - dv0:>6}", flush=True)
    finally:
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kills", type=int, default=3000)
    parser.add_argument("--every", type=float, default=0.03, help="seconds between kills")
    parser.add_argument("--helper-every", type=int, default=100, help="one kill in so many is a helper's")
    parser.add_argument("--stalled", type=float, default=10, help="seconds without log growth: wedged")
    parser.add_argument("--concurrency", type=int, default=8)
    parser.add_argument("--after", type=int, default=32, help="requests timed after the storm")
    parser.add_argument("--wait-scale", type=float, default=0.25)
    parser.add_argument("--seed", type=int, default=37)
    parser.add_argument("--stop-seconds", type=float, default=0,
                        help="instead of the storm: stop a helper and keep the load this long")
    parser.add_argument("--models")
    parser.add_argument("--build", action="append", default=[], metavar="LABEL=DIR")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--log-file", help=argparse.SUPPRESS)
    parser.add_argument("--counts-file", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args)
        return
    corpus = generated_corpus()
    builds = [b.split("=", 1) for b in args.build] or [("this", None)]
    if args.stop_seconds:
        print(f"one helper stopped under load, C = {args.concurrency}, for {args.stop_seconds:.0f} s; "
              f"waits x {args.wait_scale}; load {os.getloadavg()[0]:.1f}", flush=True)
        print(f"{'build':>8} {'answers':>8} {'max gap':>8} {'4s':>5} {'still stopped':>13}", flush=True)
        for label, build in builds:
            run(label, build, corpus, args)
        return
    print(f"{args.kills} kills, one every {args.every * 1000:.0f} ms (a helper one in {args.helper_every}), "
          f"C = {args.concurrency}, waits x {args.wait_scale}; {os.cpu_count()} processors, "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    print(HEADER, flush=True)
    for label, build in builds:
        run(label, build, corpus, args)


if __name__ == "__main__":
    main()
