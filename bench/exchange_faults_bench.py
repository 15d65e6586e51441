"""The exchanges with the WAF API, tried from outside against the running service.

Each scenario runs the whole service (`vexa.main()` through tests/fixtures/service_main.py, its
machine paths under a temporary root) against the WAF API stand-in of tests/fixtures, reached
through a small front on 127.0.0.1 that can misbehave on one path, as a broken proxy or middlebox
would:

- torn:      the main process is killed (SIGKILL, as the kernel's OOM killer would) just before it
             renames the vectoriser of a new model pair over the old one; then the service is started
             again with the WAF API refusing model requests, and attacks are sent to the ML port.
             Reported: the answers, and how many prediction errors the log holds.
- drip:      the DV hash answer is dripped one byte every 5 s (30 bytes); reported: how long the
             supervision pass was held (from the dripped request to the service's next request).
- redirect:  the DV hash request is answered 302 to another listener; reported: whether that
             listener received the installation key.
- dv:        a sustained attack: N requests (default 20,000) at concurrency C, every one of them
             flagged (the WAF's own verdict "blocked"), with the realistic models; reported: the DV
             records the WAF API received during the round and after it, the records of requests
             answered more than 20 s before the round's end that were still missing at its end, and
             the manager process's resident memory (start, peak, 20 s after the round).

    flock /tmp/bench.lock /work/main/.venv/bin/python -W ignore bench/exchange_faults_bench.py \
        --build before= --build after=build-dev --bench-data "$BENCH_DATA" [--scenario torn,drip,redirect,dv]

--build LABEL=DIR: the modules built in DIR (an empty DIR: the ones installed in the interpreter's
environment). --bench-data: the realistic corpus and models (../shared/bench-data), for "dv".
It reports figures; it does not pass or fail.
"""
import argparse
import base64
import gzip
import io
import json
import os
import pickle
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import psutil

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path.insert(0, TESTS)

from fixtures.process_tree import kill_group  # noqa: E402
from fixtures.service_run import BASE, LAUNCHER, make_root, messages  # noqa: E402
from fixtures.sockets import exchange, free_port, serve_each  # noqa: E402
from fixtures.waf_api_standin import WafApiStandin, model_files  # noqa: E402

KEY = "bench-key"
# Run instead of the launcher in the torn scenario: the main process dies just before the rename
# that would put a new vectoriser in place.
DYING_LAUNCHER = """
import os, runpy, signal, sys
real = os.replace
def replace(src, dst, *a, **kw):
    if str(dst).endswith("_vect.ml"):
        os.kill(os.getpid(), signal.SIGKILL)
    return real(src, dst, *a, **kw)
os.replace = replace
sys.argv = [sys.argv[1], "main"]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


# --- the WAF API, and a front that can misbehave on one path -----------------------------------


class Front:
    """Forwards every request to the stand-in, except on `path`: there `misbehave(conn)` answers."""

    def __init__(self, standin, path=None, misbehave=None):
        self.standin, self.path, self.misbehave = standin, path, misbehave
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.base = f"http://127.0.0.1:{self.sock.getsockname()[1]}/kw-api"
        self.seen = []  # (monotonic time, path)
        serve_each(self.sock, self._one, own_thread=True)

    def _one(self, conn):
        with conn:
            f = conn.makefile("rb")
            line = f.readline().decode("latin-1")
            if not line:
                return
            method, target, _ = line.split(" ", 2)
            headers = {}
            while True:
                h = f.readline().decode("latin-1")
                if h in ("\r\n", "\n", ""):
                    break
                k, v = h.split(":", 1)
                headers[k.strip()] = v.strip()
            body = f.read(int(headers.get("Content-Length", 0) or 0))
            self.seen.append((time.monotonic(), target))
            if self.path and target.split("?")[0].endswith(self.path):
                self.misbehave(conn)
                return
            req = urllib.request.Request(self.standin.base + target[len("/kw-api"):], data=body or None,
                                         method=method,
                                         headers={k: v for k, v in headers.items() if k.lower() != "host"})
            try:
                with urllib.request.urlopen(req, timeout=30) as r:
                    status, payload = r.status, r.read()
            except urllib.error.HTTPError as e:
                status, payload = e.code, e.read()
            conn.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(payload))
                         + payload)

    def close(self):
        self.sock.close()


def drip(conn, gap=5.0, length=30):
    head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % length
    conn.sendall(head)
    for _ in range(length):
        time.sleep(gap)
        try:
            conn.sendall(b"x")
        except OSError:
            return


class Thief:
    """Another listener on 127.0.0.1: records the headers of every request it gets."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}/elsewhere"
        self.headers = []
        serve_each(self.sock, self._answer)

    def _answer(self, conn):
        with conn:
            self.headers.append(conn.recv(65536).decode("latin-1"))
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")


# --- the service -------------------------------------------------------------------------------


class Service:
    def __init__(self, build, root, api_base, launcher=LAUNCHER):
        self.root = root
        self.ports = {n: free_port() for n in ("ml", "api", "mgmt")}
        if not os.path.exists(root + BASE + "/vexa.conf"):
            make_root(root, kwaf_conf=f"kwaf_api_conf host={api_base};\n",
                      vexa_conf="[main]\ntcp_socket = 127.0.0.1:{ml}\napi_socket = 127.0.0.1:{api}\n"
                                "mgmt_socket = 127.0.0.1:{mgmt}\n".format(**self.ports))
        else:
            self.ports = json.load(open(root + "/ports.json"))
        json.dump(self.ports, open(root + "/ports.json", "w"))
        bin_dir = os.path.join(root, "service-bin")
        os.makedirs(bin_dir, exist_ok=True)
        for name in ("service",):
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        paths = [build] if build else []
        env = dict(os.environ, VEXA_ROOT=root, VEXA_LIC_KEY=KEY, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                   PYTHONPATH=os.pathsep.join(paths + [TESTS, os.path.join(TESTS, "fixtures")]))
        env.pop("VEXA_TEST_WAIT_SCALE", None)
        self.log_mark = len(messages(root))
        self.proc = subprocess.Popen([sys.executable, launcher, *([LAUNCHER] if launcher != LAUNCHER else []),
                                      "main"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)

    def log(self):
        return messages(self.root)[self.log_mark:]

    def wait_for(self, text, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in m for m in self.log()):
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def manager(self):
        children = psutil.Process(self.proc.pid).children()
        return min(children, key=lambda p: (p.create_time(), p.pid))

    def stop(self):
        kill_group(self.proc)


def record(rid, args="page=2", blocked=0):
    from fixtures.servers import record as waf_record

    return waf_record(rid, vhost="shop.test", args=args, blocked=blocked)


# --- scenarios -----------------------------------------------------------------------------------


def other_models():
    """A pair from another training: its vectorisers give another number of features."""
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.feature_extraction.text import TfidfVectorizer

    from fixtures.models import ATTACKS, BENIGN

    import vexa_core

    files, vects, rfs = {}, {}, {}
    for z in vexa_core.zones:
        v = TfidfVectorizer(analyzer="char_wb", ngram_range=(1, 4)).fit(ATTACKS + BENIGN)
        rfs[z] = RandomForestClassifier(n_estimators=15, random_state=0).fit(
            v.transform(ATTACKS + BENIGN), [1] * len(ATTACKS) + [0] * len(BENIGN))
        vects[z] = v
    for suffix, obj in (("_rf.ml", rfs), ("_vect.ml", vects)):
        buf = io.BytesIO()
        with gzip.GzipFile(fileobj=buf, mode="wb", mtime=0) as f:
            pickle.dump(obj, f)
        files["all" + suffix] = buf.getvalue()
    return files


def scenario_torn(build, work):
    standin = WafApiStandin(KEY)
    standin.models = other_models()
    front = Front(standin)
    root = os.path.join(work, "root")
    ml_dir = root + BASE + "/ml"
    os.makedirs(ml_dir, exist_ok=True)
    for name, data in model_files().items():
        open(os.path.join(ml_dir, name), "wb").write(data)
    try:
        dying = os.path.join(work, "dying.py")
        open(dying, "w").write(DYING_LAUNCHER)
        svc = Service(build, root, front.base, launcher=dying)
        svc.proc.wait(180)
        died = svc.proc.returncode
        svc.stop()
        files = {n: open(os.path.join(ml_dir, n), "rb").read() for n in ("all_rf.ml", "all_vect.ml")}
        new = standin.models
        state = {n: ("new" if files[n] == new[n] else "old" if files[n] == model_files()[n] else "other")
                 for n in files}
        # The WAF API now refuses model requests.
        front.path, front.misbehave = "get_models_uri", lambda c: c.sendall(
            b"HTTP/1.1 503 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        svc = Service(build, root, front.base)
        svc.wait_for("Kelvora AI VEXA running on")
        ml = ("127.0.0.1", svc.ports["ml"])
        answers = [exchange(ml, record(f"attack-{i}", "q=<script>alert(document.cookie)</script>")) for i in range(5)]
        time.sleep(60)
        log = svc.log()
        svc.stop()
        errors = [m for m in log if "predicting" in m]
        return {"main process": f"exit {died}", "files on disk after the kill": state,
                "attack answers": sorted({a.decode().split(",", 1)[1] for a in answers}),
                "prediction errors in 60 s": len(errors),
                "refusals": [m for m in log if "do not fit" in m],
                "first errors": [m for m in log if m.startswith("An error")][:2],
                "restarts ordered": sum("will be restarted" in m for m in log)}
    finally:
        front.close()
        standin.close()


def scenario_drip(build, work):
    standin = WafApiStandin(KEY)
    front = Front(standin, "get_dv_hash_uri", drip)
    try:
        svc = Service(build, os.path.join(work, "root"), front.base)
        svc.wait_for("Kelvora AI VEXA running on")
        # The first pass installs the stand-in's models and orders a restart, which the scripted
        # `service` command does not carry out: the process goes on with its passes.
        deadline = time.monotonic() + 240
        held = None
        while time.monotonic() < deadline and held is None:
            time.sleep(1)
            seen = list(front.seen)
            starts = [t for t, p in seen if p.endswith("get_dv_hash_uri")]
            if starts:
                after = [t for t, p in seen if t > starts[0] and not p.endswith("get_dv_hash_uri")]
                if after:
                    held = after[0] - starts[0]
        log = svc.log()
        svc.stop()
        return {"pass held (s)": None if held is None else round(held, 1),
                "logged": [m for m in log if "get_dv_hash_uri" in m][:2]}
    finally:
        front.close()
        standin.close()


def scenario_redirect(build, work):
    standin = WafApiStandin(KEY)
    thief = Thief()
    front = Front(standin, "get_dv_hash_uri", lambda c: c.sendall(
        b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % thief.url.encode()))
    try:
        svc = Service(build, os.path.join(work, "root"), front.base)
        svc.wait_for("Kelvora AI VEXA running on")
        # Until the pass after the redirected request asks for the host list.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            seen = list(front.seen)
            hashes = [t for t, p in seen if p.endswith("get_dv_hash_uri")]
            if hashes and any(t > hashes[0] and p.endswith("get_vhosts_list") for t, p in seen):
                break
            time.sleep(0.5)
        log = svc.log()
        svc.stop()
        return {"the other listener got requests": len(thief.headers),
                "and the key": any(KEY in h for h in thief.headers),
                "logged": [m for m in log if "get_dv_hash_uri" in m][:1]}
    finally:
        front.close()
        standin.close()


def scenario_dv(build, work, bench_data, requests, concurrency, rate):
    models = os.path.join(bench_data, "models")
    standin = WafApiStandin(KEY)
    standin.models = {n: open(os.path.join(models, n), "rb").read() for n in ("all_rf.ml", "all_vect.ml")}
    arrivals = []  # (monotonic time, request id) of each DV record the WAF API received
    route = standin._route

    def recording_route(name, headers, body):
        if name == "set_dv_data_uri":
            rows = json.loads(base64.b64decode(body).decode("utf-8"))
            arrivals.append((time.monotonic(), rows[0].get("request_id") if rows else None))
            return 200, "ok"
        return route(name, headers, body)

    standin._route = recording_route
    root = os.path.join(work, "root")
    ml_dir = root + BASE + "/ml"
    os.makedirs(ml_dir, exist_ok=True)
    for n, data in standin.models.items():
        open(os.path.join(ml_dir, n), "wb").write(data)
    corpus = [json.loads(line) for line in open(os.path.join(bench_data, "corpus", "requests.jsonl"))]
    try:
        svc = Service(build, root, standin.base)
        svc.wait_for("Kelvora AI VEXA running on", 180)
        time.sleep(15)  # the first pass, and the manager settled
        manager = svc.manager()
        rss = []  # (time, bytes)
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                try:
                    rss.append((time.monotonic(), manager.memory_info().rss))
                except psutil.Error:
                    return
                time.sleep(0.5)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        time.sleep(1)
        start_rss = rss[0][1]
        answered = {}  # request id -> monotonic time of the answer
        lock = threading.Lock()
        next_index = [0]

        def client():
            while True:
                with lock:
                    i = next_index[0]
                    next_index[0] += 1
                if i >= requests:
                    return
                if rate:  # request i is sent no earlier than i / rate seconds into the round
                    time.sleep(max(0.0, t0 + i / rate - time.monotonic()))
                rec = dict(corpus[i % len(corpus)])
                rec["request_id"] = f"dv-{i}"
                rec["blocked"] = 1
                try:
                    out = exchange(("127.0.0.1", svc.ports["ml"]), rec, timeout=120)
                except OSError:
                    continue
                if out:
                    answered[rec["request_id"]] = time.monotonic()

        threads = [threading.Thread(target=client) for _ in range(concurrency)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        end = time.monotonic()
        got_by_end = {rid for t, rid in arrivals if t <= end}
        old = [rid for rid, t in answered.items() if t < end - 20]
        missing_old = [rid for rid in old if rid not in got_by_end]
        time.sleep(20)
        after20 = [b for t, b in rss if t >= end + 19]
        sampling.set()
        log = svc.log()
        svc.stop()
        mb = 1 << 20
        return {"requests": requests, "answered": len(answered), "seconds": round(end - t0, 1),
                "records received during the round": len(got_by_end),
                "still missing at the round's end": len(answered) - len(got_by_end),
                "of requests answered > 20 s before the end, missing": len(missing_old),
                "records received 20 s after": len(arrivals),
                "manager MB start": round(start_rss / mb, 1),
                "manager MB peak": round(max(b for _, b in rss) / mb, 1),
                "manager MB 20 s after": round((after20[-1] if after20 else rss[-1][1]) / mb, 1),
                "drops logged": [m for m in log if "were dropped" in m][:3]}
    finally:
        standin.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", default=[])
    parser.add_argument("--scenario", default="torn,drip,redirect,dv")
    parser.add_argument("--bench-data")
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--concurrency", type=int, default=64)
    parser.add_argument("--rate", type=float, default=0, help="requests per second at most (dv)")
    parser.add_argument("--keep", action="store_true", help="keep the scenarios' folders (printed)")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.build] or [["this", ""]]
    for scenario in args.scenario.split(","):
        for label, build in builds:
            build = os.path.abspath(build) if build else ""
            work = tempfile.mkdtemp(prefix=f"exchange-{scenario}-")
            try:
                if scenario == "dv":
                    result = scenario_dv(build, work, args.bench_data, args.requests, args.concurrency,
                                         args.rate)
                else:
                    result = globals()["scenario_" + scenario](build, work)
            finally:
                if args.keep:
                    print("kept", work, flush=True)
                else:
                    shutil.rmtree(work, ignore_errors=True)
            print(f"{scenario:9} {label:7} {json.dumps(result)}", flush=True)


if __name__ == "__main__":
    main()
