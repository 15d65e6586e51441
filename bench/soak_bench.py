"""Memory soak of the ML analysis port: does the service grow with the requests it has served?

Runs a real MLServer in a process of its own (as load_bench.py does: one thread per connection,
one forked analysis child per request) and sends it blocks of request records at concurrency C.
After each block it asks the server process for its figures, taken after a full garbage
collection:

  rss       resident memory of the server process (MB)
  blocks    memory blocks held by the interpreter's allocator (sys.getallocatedblocks)
  trimmed   resident memory after handing free heap memory back to the system (malloc_trim)
  manager   resident memory of the manager process (MB)
  helper    resident memory of the analysis children's helper processes, summed (MB)
  threads   threads of the server process

Blocks that grow with the requests are Python objects kept alive (a leak; the run then lists the
object types whose counts grew most); resident memory that grows while blocks stay flat and that
malloc_trim gives back is the C allocator keeping freed memory (fragmentation), not a leak.

Usage (from the repository root, modules built in build-dev):

    PYTHONPATH=build-dev python bench/soak_bench.py [--blocks 10] [--block-requests 2000]
                                                    [--concurrency 16] [--max-minutes 30]
                                                    [--records FILE --models DIR]
                                                    [--facility-local]

--records and --models as in load_bench.py (a corpus of ML-port messages, a folder with one model
pair); without them, a generated corpus and the small test models. --lock FILE holds that lock
file (flock) only while a block of requests runs, so that benchmarks of others that take the same
lock run between the blocks of a long soak (the idle server keeps its memory meanwhile).

--facility-local gives the manager's proxies the interpreter's own per-thread connection local, as
the service had before it made its own: for a comparison run.

It stops after --max-minutes even when blocks remain. It reports figures; it does not pass or fail.
"""
import argparse
import collections
import contextlib
import ctypes
import fcntl
import gc
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import load_bench  # noqa: E402


# --- the server side (run with --serve in its own process) ----------------------------------------

def type_counts():
    return collections.Counter(type(o).__name__ for o in gc.get_objects())


def figures(psutil, vexa_core, baseline_types):
    gc.collect()
    me = psutil.Process()
    manager = psutil.Process(vexa_core.manager._process.pid)
    # The helpers are the other children of this process (the analysis children are their own).
    helpers = [p for p in me.children() if p.pid != manager.pid and p.status() != psutil.STATUS_ZOMBIE]
    out = {"rss": me.memory_info().rss / 2**20, "blocks": sys.getallocatedblocks(),
           "manager": manager.memory_info().rss / 2**20, "threads": threading.active_count(),
           "helper": sum(p.memory_info().rss for p in helpers) / 2**20}
    counts = type_counts()
    grown = counts - baseline_types
    out["grown_types"] = grown.most_common(8)
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    out["trimmed"] = me.memory_info().rss / 2**20
    return out


def use_the_facilitys_own_local(vexa_core):
    """The proxies' per-thread connection local as the interpreter's facility makes it (one more
    after-fork entry per thread that uses it): the state before the service made its own."""
    from multiprocessing import util

    local = util.ForkAwareLocal()
    for name in ("ns", "q_ec", "q_dv"):
        getattr(vexa_core, name)._tls = local


def take_off_the_queues(vexa_core):
    """The event and DV records taken off their queues as the service's senders do, so that the
    manager holds only what is in flight."""
    def run():
        while True:
            for queue in (vexa_core.q_ec, vexa_core.q_dv):
                queue.take()
            time.sleep(0.5)

    threading.Thread(target=run, daemon=True).start()


def serve(facility_local, models):
    import psutil
    import vexa_core

    if facility_local:
        use_the_facilitys_own_local(vexa_core)
    take_off_the_queues(vexa_core)
    log = load_bench.bench_logger("soak-bench")
    rf, vect = load_bench.load_models(vexa_core, models, log)
    load_bench.prepare_models(vexa_core, rf, vect)
    _, stop = load_bench.serve_models(vexa_core, rf, vect, log)
    baseline = None
    # Commands on the descriptor, not sys.stdin: a forked analysis child closes sys.stdin.
    pending = b""
    while True:
        chunk = os.read(0, 4096)
        if not chunk:
            break
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if line == b"baseline":
                gc.collect()
                baseline = type_counts()
            result = figures(psutil, vexa_core, baseline or collections.Counter())
            print(json.dumps(result), flush=True)
    stop()


# --- the client side ----------------------------------------------------------------------------------

@contextlib.contextmanager
def held(lock_path):
    if not lock_path:
        yield
        return
    with open(lock_path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--blocks", type=int, default=10)
    parser.add_argument("--block-requests", type=int, default=2000)
    parser.add_argument("--concurrency", type=int, default=16)
    parser.add_argument("--warm-up", type=int, default=1000)
    parser.add_argument("--max-minutes", type=float, default=30)
    parser.add_argument("--records")
    parser.add_argument("--models")
    parser.add_argument("--lock", metavar="FILE", help="held (flock) while each block runs")
    parser.add_argument("--facility-local", action="store_true",
                        help="the proxies' connection local as the interpreter makes it (for comparison)")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        return serve(args.facility_local, args.models)

    corpus = load_bench.file_corpus(args.records) if args.records else load_bench.generated_corpus()
    cmd = [sys.executable, os.path.abspath(__file__), "--serve"] + (["--facility-local"] if args.facility_local else [])
    if args.models:
        cmd += ["--models", args.models]
    server = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(command="stats"):
        server.stdin.write(command + "\n")
        server.stdin.flush()
        return json.loads(server.stdout.readline())

    deadline = time.monotonic() + args.max_minutes * 60
    try:
        address = ("127.0.0.1", int(server.stdout.readline()))
        with held(args.lock):
            load_bench.run_load(address, corpus, args.warm_up, args.concurrency, "warm")
        first = ask("baseline")
        print(f"warm-up {args.warm_up} requests; blocks of {args.block_requests} at C = {args.concurrency}; "
              f"corpus: {args.records or 'generated'}; models: {args.models or 'test models'}")
        print(f"{'served':>8} {'req/s':>7} {'rss MB':>8} {'blocks':>9} {'trimmed':>8} {'manager':>8} "
              f"{'helper':>7} {'threads':>7} {'bad':>4}")
        print(f"{0:>8} {'':>7} {first['rss']:>8.1f} {first['blocks']:>9} {first['trimmed']:>8.1f} "
              f"{first['manager']:>8.1f} {first['helper']:>7.1f} {first['threads']:>7}", flush=True)
        served, last = 0, first
        curve = [(0, first)]
        for block in range(args.blocks):
            if time.monotonic() > deadline:
                print("time limit reached")
                break
            with held(args.lock):
                results, wall = load_bench.run_load(address, corpus, args.block_requests, args.concurrency,
                                                    f"b{block}")
            served += len(results)
            bad = sum(1 for r in results.values() if not r[2])
            last = ask()
            curve.append((served, last))
            print(f"{served:>8} {len(results) / wall:>7.1f} {last['rss']:>8.1f} {last['blocks']:>9} "
                  f"{last['trimmed']:>8.1f} {last['manager']:>8.1f} {last['helper']:>7.1f} {last['threads']:>7} "
                  f"{bad:>4}", flush=True)
        if served:
            per = lambda key: (last[key] - first[key]) * (2**20 if key != "blocks" else 1) / served  # noqa: E731
            print(f"per request: rss {per('rss'):.0f} B, trimmed {per('trimmed'):.0f} B, "
                  f"blocks {per('blocks'):.3f}, manager {per('manager'):.0f} B, helper {per('helper'):.0f} B")
            # The level a process settles at shows in the second half alone.
            mid_served, mid = min(curve, key=lambda point: abs(point[0] - served / 2))
            if served > mid_served:
                half = lambda key: (last[key] - mid[key]) * 2**20 / (served - mid_served)  # noqa: E731
                print(f"second half ({mid_served} to {served}): rss {half('rss'):.0f} B per request, "
                      f"manager {half('manager'):.0f} B, helper {half('helper'):.0f} B")
            print("object types grown since the warm-up:", last["grown_types"])
    finally:
        server.stdin.close()
        server.wait(30)


if __name__ == "__main__":
    main()
