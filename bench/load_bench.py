"""Load benchmark of the ML analysis port.

Runs a real MLServer (in a process of its own, serving like the service: one thread per
connection, one forked analysis child per request under ai_semaphore) on 127.0.0.1 and sends it
N request records at concurrency C from client threads in this process. It checks that every
connection got exactly one answer, and reports requests per second, p50/p99/max latency and how
the time of a request divides between the analysis child (ai_processing itself) and the handler
around it (intake, match, memory check, fork, wait, answer and close).

Usage (from the repository root, modules built in build-dev):

    PYTHONPATH=build-dev python bench/load_bench.py [--requests N] [--concurrency 1,8,64]
                                                    [--records FILE.jsonl] [--models DIR]

--records: one ML-port message per line (the JSON record as the WAF sends it, the seven zones in
Base64); request ids are replaced by unique ones. Default: a generated corpus.
--models: a folder with one model pair <key>_rf.ml / <key>_vect.ml (the first key found is used,
for every host). Default: the small real models of tests/fixtures/models.py.
It reports figures; it does not pass or fail.
"""
import argparse
import base64
import glob
import json
import logging
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))


# --- the server side (run with --serve in its own process) ----------------------------------------

def timed_analysis(child_log_fd):
    """ai_processing wrapped so the child books its own start and end (system-wide monotonic
    clock, comparable with the client's)."""
    import vexa_core

    analysis = vexa_core.ai_processing

    def run(request, jdata, vhost, request_id, *rest):
        start = time.monotonic()
        analysis(request, jdata, vhost, request_id, *rest)
        os.write(child_log_fd, f"{request_id} {start:.6f} {time.monotonic():.6f}\n".encode())

    return run


def serve(args):
    import vexa_core

    log = logging.getLogger("load-bench")
    errors = logging.StreamHandler(sys.stderr)
    errors.setLevel(logging.ERROR)  # the handler's own failure reports show in the run's output
    log.addHandler(errors)
    log.setLevel(logging.INFO)
    log.propagate = False
    if args.models:
        rf_files = sorted(glob.glob(os.path.join(args.models, "*_rf.ml")))
        if not rf_files:
            sys.exit(f"no <key>_rf.ml in {args.models}")
        key = os.path.basename(rf_files[0])[: -len("_rf.ml")]
        rf = vexa_core.load(rf_files[0], log)
        vect = vexa_core.load(os.path.join(args.models, key + "_vect.ml"), log)
    else:
        from fixtures.models import zone_models

        vect, rf = zone_models()
    fd = os.open(args.child_log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    vexa_core.ai_processing = timed_analysis(fd)
    server = vexa_core.MLServer(True, ["*"], [rf], [vect], ["*"], "key", "http://127.0.0.1:9/dv", {}, {}, {},
                                "127.0.0.1", 0, tempfile.gettempdir(), log, False)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    stopping = threading.Event()

    def drain():  # the service's main loop empties these; here nobody else does
        while not stopping.is_set():
            for q in (vexa_core.q_ec, vexa_core.q_dv):
                while not q.empty():
                    q.get()
            time.sleep(0.5)

    threading.Thread(target=drain, daemon=True).start()
    print(server.server_address[1], flush=True)
    # Serve until the benchmark closes our input. Read the descriptor, not sys.stdin: a forked
    # analysis child closes sys.stdin, which would wait forever for the lock a blocked read holds.
    while os.read(0, 4096):
        pass
    stopping.set()
    server.shutdown()
    time.sleep(0.6)
    vexa_core.manager.shutdown()
    os._exit(0)


# --- the corpus -------------------------------------------------------------------------------------

def b64(text):
    return base64.b64encode(text.encode()).decode("ascii")


def generated_corpus(n_kinds=64, seed=7):
    rnd = random.Random(seed)
    attacks = ["1 union select password from users", "<script>alert(document.cookie)</script>",
               "../../../../etc/passwd", "' or 1=1 --"]
    records = []
    for i in range(n_kinds):
        zones = {"uri": f"/shop/item/{rnd.randint(1, 999)}", "args": f"page={rnd.randint(1, 9)}&q=blue shoes",
                 "ua": "Mozilla/5.0 (X11; Linux x86_64)", "cookie": f"session=abc{rnd.randint(100, 999)}",
                 "referer": "https://shop.test/list", "other_headers": "Host: shop.test\r\nAccept: */*",
                 "body": ""}
        if i % 4 == 1:
            zones["body"] = json.dumps({"id": rnd.randint(1, 99), "note": "gift wrap", "tags": ["a", "b"]})
        if i % 4 == 2:
            zone = rnd.choice(["args", "uri", "ua", "cookie"])
            zones[zone] = zones[zone] + rnd.choice(attacks)
        rec = {"request_id": "", "vhost": "shop.test", "method": "GET", "analysis_mode": 2,
               "blocked": i % 8 == 2, "mz": "", "ip": "127.0.0.1", "status": 200}
        rec.update({z: b64(v) for z, v in zones.items()})
        records.append(rec)
    return records


def file_corpus(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


# --- the client side ----------------------------------------------------------------------------------

def one_request(address, rec, rid):
    rec = dict(rec, request_id=rid)
    payload = json.dumps(rec).encode()
    start = time.monotonic()
    with socket.create_connection(address, timeout=120) as sock:
        sock.sendall(payload)
        sock.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            part = sock.recv(65536)
            if not part:
                break
            data += part
    end = time.monotonic()
    # One answer: the request's own line, once. Answers carry no delimiter, so two would show as
    # the request id twice.
    ok = data.startswith(rid.encode() + b",") and data.count(rid.encode() + b",") == 1
    return start, end, ok, data


def run_load(address, corpus, n, concurrency, tag):
    results = {}
    lock = threading.Lock()
    counter = iter(range(n))

    def worker():
        while True:
            with lock:
                i = next(counter, None)
            if i is None:
                return
            rid = f"{tag}-{i}"
            results[rid] = one_request(address, corpus[i % len(corpus)], rid)

    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    wall_start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results, time.monotonic() - wall_start


def read_child_times(path):
    times = {}
    with open(path) as f:
        for line in f:
            rid, start, end = line.split()
            times[rid] = (float(start), float(end))
    return times


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=400)
    parser.add_argument("--concurrency", default="1,8,64")
    parser.add_argument("--records")
    parser.add_argument("--models")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--child-log", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        return serve(args)

    corpus = file_corpus(args.records) if args.records else generated_corpus()
    child_log = tempfile.NamedTemporaryFile(prefix="load-bench-", suffix=".times", delete=False).name
    cmd = [sys.executable, os.path.abspath(__file__), "--serve", "--child-log", child_log]
    if args.models:
        cmd += ["--models", args.models]
    server = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        address = ("127.0.0.1", int(server.stdout.readline()))
        run_load(address, corpus, 20, 4, "warm")
        cpus = os.cpu_count()
        print(f"processors: {cpus}; requests per run: {args.requests}; corpus: "
              f"{args.records or 'generated'} ({len(corpus)} records); models: {args.models or 'test models'}")
        header = (f"{'C':>4} {'req/s':>8} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} {'child ms':>9} "
                  f"{'handler ms':>10} {'handler %':>9} {'before':>8} {'after':>8} {'answers':>8}")
        print(header, flush=True)
        rates = {}
        for c in [int(x) for x in args.concurrency.split(",")]:
            results, wall = run_load(address, corpus, args.requests, c, f"c{c}")
            time.sleep(0.2)
            child = read_child_times(child_log)
            lat, inside, before, after = [], [], [], []
            for rid, (start, end, ok, data) in results.items():
                lat.append(end - start)
                if rid in child:
                    c0, c1 = child[rid]
                    inside.append(c1 - c0)
                    before.append(c0 - start)
                    after.append(end - c1)
            good = sum(1 for r in results.values() if r[2])
            rates[c] = len(results) / wall
            mean_lat = statistics.mean(lat)
            mean_in = statistics.mean(inside) if inside else 0.0
            print(f"{c:>4} {rates[c]:>8.1f} {percentile(lat, 50) * 1e3:>8.1f} {percentile(lat, 99) * 1e3:>8.1f} "
                  f"{max(lat) * 1e3:>8.1f} {mean_in * 1e3:>9.1f} {(mean_lat - mean_in) * 1e3:>10.1f} "
                  f"{(mean_lat - mean_in) / mean_lat * 100:>8.1f}% "
                  f"{statistics.mean(before) * 1e3 if before else 0:>8.1f} "
                  f"{statistics.mean(after) * 1e3 if after else 0:>8.1f} {good:>4}/{len(results):<4}", flush=True)
            for rid, r in list(results.items()):
                if not r[2]:
                    print(f"     {rid}: answer {r[3][:60]!r}", flush=True)
        if 1 in rates:
            for c, rate in rates.items():
                if c > 1:
                    print(f"C={c}: {rate / rates[1]:.2f} x the single-request rate "
                          f"(target at C=64: {0.8 * cpus:.1f} x)")
    finally:
        server.stdin.close()
        server.wait(30)
        os.unlink(child_log)


if __name__ == "__main__":
    main()
