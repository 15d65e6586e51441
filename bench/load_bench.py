"""Load benchmark of the ML analysis port.

Runs a real MLServer (in a process of its own, serving like the service: one thread per
connection, one analysis child per request under ai_semaphore) on 127.0.0.1 and sends it N
request records at concurrency C from client threads in this process. It checks that every
connection got exactly one answer, and reports requests per second, p50/p99/max latency, how the
time of a request divides between the analysis child (ai_processing itself) and the handler
around it (intake, match, memory check, hand-over to the child, wait, answer and close), and the
processor time per request of the server's whole process tree (user + system: the server, its
manager, the analysis children's helper and every child, reaped ones included).

The realistic run (models and corpus of the production size class, made by the two seeded
generators in ../shared/bench-data/, into a folder outside the project that is filled on the first
run and reused afterwards), with the code of two builds side by side in one run:

    PYTHONPATH=build-dev .venv/bin/python bench/load_bench.py --bench-data "$BENCH_DATA" \
        --build before="$BEFORE"/build-dev --build after=build-dev --requests 300

--build LABEL=DIR (repeatable): serve with the modules built in DIR (PYTHONPATH=DIR for the server
process); the runs of the builds alternate for each C, so that a change of the machine's load hits
both. Without --build the modules on this process's path serve.
--bench-data OUT: OUT/corpus/requests.jsonl and the model pair in OUT/models, generated with
../shared/bench-data/make_corpus.py and train_models.py when missing (about a minute).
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

def timed_analysis(child_log):
    """ai_processing wrapped so the child books its own start and end (system-wide monotonic
    clock, comparable with the client's). The child opens the file itself: the analysis helper
    keeps none of the service's descriptors but its own and the log's, so a descriptor opened
    here would be closed in the helper and its number reused there."""
    import vexa_core

    analysis = vexa_core.ai_processing

    def run(request, jdata, vhost, request_id, *rest):
        if request_id.startswith("probe-"):
            fork_probe(child_log, request_id)
        start = time.monotonic()
        analysis(request, jdata, vhost, request_id, *rest)
        fd = os.open(child_log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, f"{request_id} {start:.6f} {time.monotonic():.6f}\n".encode())
        finally:
            os.close(fd)

    return run


def fork_probe(child_log, request_id, forks=30):
    """In an analysis child before its analysis (a fresh copy of its helper): the time of a bare
    fork, the new process's immediate exit and its reaping, which is the floor a request pays for
    its process (median wall time, and processor time of both processes); and the helper's size
    (resident set, proportional share, mappings)."""
    import resource

    def cpu():  # this process's and its reaped children's processor time
        return sum(sum(resource.getrusage(who)[:2]) for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN))

    spent = []
    cpu_start = cpu()
    for _ in range(forks):
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        spent.append(time.perf_counter() - start)
    cpu_each = (cpu() - cpu_start) / forks
    helper = os.getppid()
    size = {}
    with open(f"/proc/{helper}/smaps_rollup") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Rss", "Pss"):
                size[key] = int(value.split()[0])
    with open(f"/proc/{helper}/maps") as f:
        mappings = sum(1 for _ in f)
    fd = os.open(child_log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, f"probe {request_id} {statistics.median(spent) * 1e6:.0f} {cpu_each * 1e6:.0f} {size['Rss']} "
                     f"{size['Pss']} {mappings}\n".encode())
    finally:
        os.close(fd)


def bench_logger(name):
    """The server's logger: errors (the handler's own failure reports) show in the run's output."""
    log = logging.getLogger(name)
    errors = logging.StreamHandler(sys.stderr)
    errors.setLevel(logging.ERROR)
    log.addHandler(errors)
    log.setLevel(logging.INFO)
    log.propagate = False
    return log


def start_ml_server(vexa_core, rf, vect, log):
    """An MLServer on a free loopback port with one model pair for every host, serving on a thread."""
    server = vexa_core.MLServer(True, ["*"], [rf], [vect], ["*"], "key", "http://127.0.0.1:9/dv", {}, {}, {},
                                "127.0.0.1", 0, tempfile.gettempdir(), log, False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def serve_models(vexa_core, rf, vect, log):
    """An MLServer with one model pair for every host, serving on a thread, and a thread that empties
    the module's queues (the service's main loop does that; here nobody else does). Prints the port;
    gives the server and the step that ends the process."""
    server = start_ml_server(vexa_core, rf, vect, log)
    stopping = threading.Event()

    def drain():
        while not stopping.is_set():
            for q in (vexa_core.q_ec, vexa_core.q_dv):
                while not q.empty():
                    q.get()
            time.sleep(0.5)

    drainer = threading.Thread(target=drain, daemon=True)
    drainer.start()
    print(server.server_address[1], flush=True)

    def stop():  # ends this process once the server, the drain and the manager are down
        stopping.set()
        drainer.join()
        server.shutdown()
        time.sleep(0.6)
        vexa_core.manager.shutdown()
        os._exit(0)

    return server, stop


def prepare_models(vexa_core, rf, vect):
    """What the service does with a model pair once loaded, before any analysis child is forked
    (each build does what it has of it)."""
    if hasattr(vexa_core, "prepare_models"):
        vexa_core.prepare_models(rf, vect)
        return
    for name, models in (("prepare_forests", rf), ("prepare_vectorisers", vect)):
        if hasattr(vexa_core, name):
            getattr(vexa_core, name)(models)


def load_models(vexa_core, models, log):
    """(classifiers, vectorisers): the first model pair in the folder, or the test models."""
    if not models:
        from fixtures.models import zone_models

        vect, rf = zone_models()
        return rf, vect
    rf_files = sorted(glob.glob(os.path.join(models, "*_rf.ml")))
    if not rf_files:
        sys.exit(f"no <key>_rf.ml in {models}")
    key = os.path.basename(rf_files[0])[: -len("_rf.ml")]
    return vexa_core.load(rf_files[0], log), vexa_core.load(os.path.join(models, key + "_vect.ml"), log)


def warm_floor(args):
    """The same analysis as the port's, in this one warm process: ai_processing over the corpus on
    a socket pair, after one warming pass. Prints the processor time per request in ms and the
    answers' digest."""
    import hashlib

    import vexa_core

    log = bench_logger("load-bench-floor")
    rf, vect = load_models(vexa_core, args.models, log)
    prepare_models(vexa_core, rf, vect)
    corpus = file_corpus(args.records) if args.records else generated_corpus()
    zones = list(vexa_core.zones)

    def one(rec, rid):
        rec = dict(rec, request_id=rid)
        for old, new in (("blocked", "bt"), ("url", "uri")):  # as the handler renames them
            if old in rec:
                rec[new] = rec.pop(old)
        for z in zones:
            rec[z] = vexa_core.get_dyn_b64_v(rec, z, rid, log)
        ours, theirs = socket.socketpair()
        vexa_core.ai_processing(ours, rec, rec["vhost"], rid, f"{rid},3".encode(), f"{rid},4".encode(), "*",
                                rf, vect, rec.get("analysis_mode", 2), [], log, False)
        ours.close()
        answer = theirs.recv(1 << 20)
        theirs.close()
        for q in (vexa_core.q_ec, vexa_core.q_dv):
            while not q.empty():
                q.get()
        return answer

    n = min(args.requests, len(corpus))
    for i in range(min(n, 50)):
        one(corpus[i], f"w-{i}")
    start = time.process_time()
    for i in range(n):
        one(corpus[i], f"f-{i}")
    print(f"{(time.process_time() - start) / n * 1e3:.2f}", flush=True)


def serve(args):
    import vexa_core

    log = bench_logger("load-bench")
    vexa_core.ai_processing = timed_analysis(args.child_log)
    # As the service starts: the image the helpers are forked from comes before the models and their
    # library (a build without it forks the helpers from this process, models and all).
    if hasattr(vexa_core, "start_analysis_image"):
        vexa_core.start_analysis_image(log)
    rf, vect = load_models(vexa_core, args.models, log)
    prepare_models(vexa_core, rf, vect)
    _, stop = serve_models(vexa_core, rf, vect, log)
    # Serve until the benchmark closes our input. Read the descriptor, not sys.stdin: a forked
    # analysis child closes sys.stdin, which would wait forever for the lock a blocked read holds.
    while os.read(0, 4096):
        pass
    stop()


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
            if line.startswith("probe "):
                continue
            rid, start, end = line.split()
            times[rid] = (float(start), float(end))
    return times


def process_stats():
    """Every process's parent, and its counts from /proc/PID/stat from minflt on (minflt, cminflt,
    majflt, cmajflt, utime, stime, cutime, cstime), by pid."""
    stats = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        stats[int(name)] = (int(fields[1]), [int(v) for v in fields[7:15]])
    below = {}
    for pid, (ppid, _) in stats.items():
        below.setdefault(ppid, []).append(pid)
    return stats, below


def tree_cpu_seconds(root):
    """User + system time of the process `root` and all its descendants, including what their
    reaped children left in their counts (cutime, cstime); and their minor page faults, counted the
    same way (minflt, cminflt)."""
    stats, below = process_stats()
    total, faulted, stack = 0, 0, [root]
    while stack:
        pid = stack.pop()
        if pid in stats:
            v = stats[pid][1]
            total += sum(v[4:8])
            faulted += v[0] + v[1]
        stack += below.get(pid, [])
    return total / os.sysconf("SC_CLK_TCK"), faulted


def process_roles(root):
    """Processor time (seconds) of the server's processes by role, and the minor page faults of
    the analysis children: `service` the server process itself (its handler threads), `manager`
    the manager process, `helpers` the analysis image and its helpers on their own, `children` the
    analysis children (reaped ones through their helpers' counts, with those still waiting)."""
    stats, below = process_stats()
    tck = os.sysconf("SC_CLK_TCK")
    own = {pid: (v[4] + v[5]) / tck for pid, (_, v) in stats.items()}
    reaped = {pid: (v[6] + v[7]) / tck for pid, (_, v) in stats.items()}
    roles = dict(service=own.get(root, 0.0), manager=0.0, helpers=0.0, children=0.0, faults=0)
    for pid in below.get(root, []):
        helpers = below.get(pid, [])
        if not helpers:  # the manager has no children; the image has its helpers
            roles["manager"] += own[pid] + reaped[pid]
            continue
        roles["helpers"] += own[pid]
        for helper in helpers:
            roles["helpers"] += own[helper]
            roles["children"] += reaped[helper] + sum(own[c] for c in below.get(helper, []))
            roles["faults"] += stats[helper][1][1] + sum(stats[c][1][0] for c in below.get(helper, []))
    return roles


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def bench_data(out, generators):
    """The realistic corpus and models in `out`, generated by the shared seeded scripts in `generators`
    if missing."""
    corpus = os.path.join(out, "corpus", "requests.jsonl")
    models = os.path.join(out, "models")
    missing = not os.path.exists(corpus) or not glob.glob(os.path.join(models, "*_rf.ml"))
    if missing and not os.path.exists(os.path.join(generators, "make_corpus.py")):
        sys.exit(f"no generators of the realistic corpus and models in {generators}: name their folder "
                 "with --generators")
    if not os.path.exists(corpus):
        subprocess.run([sys.executable, os.path.join(generators, "make_corpus.py"), "--out",
                        os.path.dirname(corpus)], check=True)
    if not glob.glob(os.path.join(models, "*_rf.ml")):
        subprocess.run([sys.executable, os.path.join(generators, "train_models.py"), "--out", models], check=True)
    return corpus, models


def start_server(cmd, build, **popen):
    """A benchmark server process started with `cmd`, with the modules built in `build` (without one,
    those on this process's path): the process, and the loopback address whose port it prints first."""
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = os.path.abspath(build)
    process = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env, **popen)
    return process, ("127.0.0.1", int(process.stdout.readline()))


class Server:
    """One benchmark server process, with the modules of one build."""

    def __init__(self, label, build, models):
        self.label = label
        self.child_log = tempfile.NamedTemporaryFile(prefix="load-bench-", suffix=".times", delete=False).name
        cmd = [sys.executable, *(f"-W{o}" for o in sys.warnoptions), os.path.abspath(__file__), "--serve",
               "--child-log", self.child_log]
        if models:
            cmd += ["--models", models]
        self.process, self.address = start_server(cmd, build)

    def close(self):
        self.process.stdin.close()
        self.process.wait(30)
        os.unlink(self.child_log)


HEADER = (f"{'build':>8} {'C':>4} {'req/s':>8} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} {'child ms':>9} "
          f"{'handler ms':>10} {'handler %':>9} {'before':>8} {'after':>8} {'cpu ms':>7} {'faults':>7} {'answers':>8} "
          f"{'load':>5}")


def measured_run(server, corpus, n, c, phases=False):
    load = os.getloadavg()[0]
    roles_before = process_roles(server.process.pid)
    cpu_before, faults_before = tree_cpu_seconds(server.process.pid)
    results, wall = run_load(server.address, corpus, n, c, f"{server.label}-c{c}")
    time.sleep(0.2)
    cpu, faults = tree_cpu_seconds(server.process.pid)
    cpu, faults = cpu - cpu_before, faults - faults_before
    roles = {k: v - roles_before[k] for k, v in process_roles(server.process.pid).items()}
    child = read_child_times(server.child_log)
    lat, inside, before, after = [], [], [], []
    for rid, (start, end, ok, data) in results.items():
        lat.append(end - start)
        if rid in child:
            c0, c1 = child[rid]
            inside.append(c1 - c0)
            before.append(c0 - start)
            after.append(end - c1)
    good = sum(1 for r in results.values() if r[2])
    rate = len(results) / wall
    mean_lat = statistics.mean(lat)
    mean_in = statistics.mean(inside) if inside else 0.0
    print(f"{server.label:>8} {c:>4} {rate:>8.1f} {percentile(lat, 50) * 1e3:>8.1f} "
          f"{percentile(lat, 99) * 1e3:>8.1f} {max(lat) * 1e3:>8.1f} {mean_in * 1e3:>9.1f} "
          f"{(mean_lat - mean_in) * 1e3:>10.1f} {(mean_lat - mean_in) / mean_lat * 100:>8.1f}% "
          f"{statistics.mean(before) * 1e3 if before else 0:>8.1f} "
          f"{statistics.mean(after) * 1e3 if after else 0:>8.1f} {cpu / len(results) * 1e3:>7.1f} "
          f"{faults / len(results):>7.0f} "
          f"{good:>4}/{len(results):<4}{(load + os.getloadavg()[0]) / 2:>5.1f}", flush=True)
    if phases:
        print(f"{'':>8} {'':>4} phases per request: service {roles['service'] / n * 1e3:.2f} ms, manager "
              f"{roles['manager'] / n * 1e3:.2f} ms, image and helpers {roles['helpers'] / n * 1e3:.2f} ms, "
              f"children {roles['children'] / n * 1e3:.2f} ms (of which in the analysis {mean_in * 1e3:.2f} ms "
              f"wall), faults per child {roles['faults'] / n:.0f}", flush=True)
    for rid, r in list(results.items()):
        if not r[2]:
            print(f"     {rid}: answer {r[3][:60]!r}", flush=True)
    return rate, cpu / len(results)


def helper_probe(server, corpus, n=6):
    """The helper's size and the bare fork cost of its image, as its children find them (fork_probe),
    medians over n requests one at a time: (fork wall us, fork cpu us, RSS MB, PSS MB, mappings)."""
    run_load(server.address, corpus, n, 1, "probe")
    rows = []
    with open(server.child_log) as f:
        for line in f:
            if line.startswith("probe "):
                _, _, wall_us, cpu_us, rss, pss, maps = line.split()
                rows.append((float(wall_us), float(cpu_us), int(rss) / 1024, int(pss) / 1024, int(maps)))
    return tuple(statistics.median(r[i] for r in rows) for i in range(5))


def answers(server, corpus, concurrency=16):
    """Each record's answer, without its request id, for the whole corpus."""
    results, _ = run_load(server.address, corpus, len(corpus), concurrency, f"{server.label}-all")
    out = {}
    for rid, (_, _, ok, data) in results.items():
        i = int(rid.rsplit("-", 1)[1])
        out[i] = data[len(rid):] if ok else b"no single answer: " + data
    return out


def floor_ms(build, args):
    """Processor time per request of the same analysis in one warm process, with the build's code."""
    cmd = [sys.executable, *(f"-W{o}" for o in sys.warnoptions), os.path.abspath(__file__), "--warm-floor",
           "--requests", str(args.floor_requests)]
    if args.models:
        cmd += ["--models", args.models]
    if args.records:
        cmd += ["--records", args.records]
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = os.path.abspath(build)
    return float(subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, text=True).stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=400)
    parser.add_argument("--concurrency", default="1,8,64")
    parser.add_argument("--records")
    parser.add_argument("--models")
    parser.add_argument("--bench-data", metavar="OUT")
    # Beside the main checkout; a second worktree elsewhere names it.
    parser.add_argument("--generators", metavar="DIR",
                        default=os.path.join(HERE, "..", "..", "shared", "bench-data"))
    parser.add_argument("--build", action="append", default=[], metavar="LABEL=DIR")
    parser.add_argument("--compare-answers", action="store_true",
                        help="send the whole corpus to every build and compare the answers")
    parser.add_argument("--floor", action="store_true",
                        help="also measure the warm-loop floor of every build (the analysis in one process)")
    parser.add_argument("--floor-requests", type=int, default=500)
    parser.add_argument("--phases", action="store_true",
                        help="after each row, its processor time per request by process role")
    parser.add_argument("--warm-floor", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--child-log", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        return serve(args)
    if args.warm_floor:
        return warm_floor(args)

    if args.bench_data:
        args.records, args.models = bench_data(args.bench_data, args.generators)
    corpus = file_corpus(args.records) if args.records else generated_corpus()
    builds = [b.split("=", 1) for b in args.build] or [("this", None)]
    servers = []
    try:
        for label, build in builds:
            servers.append(Server(label, build, args.models))
        for server in servers:
            run_load(server.address, corpus, 20, 4, f"{server.label}-warm")
        print(f"processors: {os.cpu_count()}; requests per run: {args.requests}; corpus: "
              f"{args.records or 'generated'} ({len(corpus)} records); models: {args.models or 'test models'}")
        for server in servers:
            wall_us, cpu_us, rss, pss, maps = helper_probe(server, corpus)
            print(f"{server.label}: helper RSS {rss:.1f} MB, PSS {pss:.1f} MB, {maps:.0f} mappings; bare fork, "
                  f"exit and reap of its image: {cpu_us:.0f} us processor time, {wall_us:.0f} us wall", flush=True)
        print(HEADER, flush=True)
        # Every run of a C is kept (a C may be given more than once): the ratios below are means over
        # the side-by-side pairs, with their range.
        runs = {}
        for c in [int(x) for x in args.concurrency.split(",")]:
            for server in servers:
                runs.setdefault((server.label, c), []).append(
                    measured_run(server, corpus, args.requests, c, args.phases))
        rates = {key: statistics.mean(r for r, _ in found) for key, found in runs.items()}
        cpus = {key: statistics.mean(cpu for _, cpu in found) for key, found in runs.items()}
        for server in servers:
            if (server.label, 1) in rates:
                for (label, c), rate in rates.items():
                    if label == server.label and c > 1:
                        print(f"{label}: C={c} gives {rate / rates[label, 1]:.2f} x the single-request rate")

        def paired(label, first, c, which):
            ratios = [a[which] / b[which] for a, b in zip(runs[label, c], runs[first, c])]
            spread = f" (pairs {min(ratios):.2f}-{max(ratios):.2f})" if len(ratios) > 1 else ""
            return f"{statistics.mean(ratios):.2f} x{spread}"

        first = servers[0].label
        for server in servers[1:]:
            for (label, c) in runs:
                if label == server.label:
                    print(f"{label} / {first} at C={c}: cpu per request {paired(label, first, c, 1)}, "
                          f"throughput {paired(label, first, c, 0)}")
        if args.floor:
            for (label, build), server in zip(builds, servers):
                floor = floor_ms(build, args)
                ratios = ", ".join(f"C={c}: {cpus[label, c] * 1e3 / floor:.1f} x"
                                   for (lb, c) in cpus if lb == label)
                print(f"{label}: warm-loop floor {floor:.2f} ms per request; cpu per request / floor: {ratios}",
                      flush=True)
        if args.compare_answers:
            got = {server.label: answers(server, corpus) for server in servers}
            base = got[first]
            for label, theirs in got.items():
                if label == first:
                    continue
                differ = [i for i in range(len(corpus)) if theirs.get(i) != base.get(i)]
                print(f"answers of {label} and {first} on all {len(corpus)} records: "
                      f"{len(corpus) - len(differ)} identical, {len(differ)} differ", flush=True)
                for i in differ[:5]:
                    print(f"     record {i}: {base.get(i)[:80]!r} / {theirs.get(i)[:80]!r}")
            for label, theirs in got.items():
                unanswered = sum(1 for a in theirs.values() if a.startswith(b"no single answer"))
                print(f"{label}: {unanswered} of {len(corpus)} records without exactly one answer")
    finally:
        for server in servers:
            server.close()


if __name__ == "__main__":
    main()
