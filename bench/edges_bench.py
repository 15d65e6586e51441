"""The service's edges, measured from outside against a whole running service, for two builds side by side.

Each scenario starts `vexa.main()` afresh (the launcher of the tests, tests/fixtures/service_main.py) against
the WAF API stand-in on 127.0.0.1, at the service's own waits (nothing shortened), with the build's modules
first on the path, and acts as the WAF, a misbehaving client, an operator's tools and a full disk would:

- idle: 300 idle connections held on each of the three ports for --idle-seconds (a connection the service
  closes is opened again at once), while each port gets one good request a second; reported per port: the
  longest and median answer time, the requests not answered within 10 s, and how many idle connections the
  service closed.
- burst: 2,000 requests on the ML port from 500 concurrent connections; reported: connections reset or
  refused, other failures, the longest answer, and the kernel's listen-overflow counter's rise.
- signals: SIGHUP to the main process (is it alive 3 s later, does it answer, what did it log, did it order a
  restart), then SIGINT (its exit status within 30 s, the processes of its session still there 5 s later,
  its entries after the signal, whether its ports still answer).
- full log disk: the log directory on a 256 KiB tmpfs in a mount namespace of the service's own, filled
  once the service runs; 2,000 requests on the ML port at 50 concurrent; reported: what the service wrote
  on standard error, then, with the space given back, whether the log is written again.

The service has the stand-in's models (it is started again on its restart order once they arrive), except
in the full-disk scenario, whose ML port answers without them.

    flock /tmp/bench.lock .venv/bin/python bench/edges_bench.py \
        --build before=installed --build after=build-dev [--idle-seconds 60] [--only idle,burst,...]

--build LABEL=DIR: the modules built in DIR (PYTHONPATH=DIR); `installed` serves with the package installed
in the interpreter's environment. It reports figures; it does not pass or fail.
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import resource
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from fixtures.process_tree import kill_group, session_processes  # noqa: E402
from fixtures.servers import record  # noqa: E402
from fixtures.service_run import LAUNCHER, LOG, ServiceSetting  # noqa: E402
from fixtures.sockets import exchange  # noqa: E402

KEY = "edges-bench-key"
RESTART = "vexa_main restart"
MOUNT_THEN_RUN = 'mount -t tmpfs -o size=256k tmpfs "$1" && shift && exec "$@"'


class Service:
    """One run of the service for one build: its root, stand-ins, ports and process."""

    def __init__(self, build, scratch, small_log_disk=False):
        self.build, self.small_log_disk = build, small_log_disk
        self.setting = ServiceSetting(pathlib.Path(tempfile.mkdtemp(dir=scratch)), KEY, "geo-bench")
        self.root, self.ports, self.recorder = self.setting.root, self.setting.ports, self.setting.recorder
        self.env = dict(os.environ, **self.setting.env, VEXA_ROOT=self.root)
        self.env.pop("VEXA_TEST_WAIT_SCALE", None)  # the service's own waits
        if build == "installed":
            self.env.pop("PYTHONPATH", None)
        else:
            self.env["PYTHONPATH"] = os.path.abspath(build)
        self.err_path = os.path.join(self.root, "service.err")
        self.proc = None

    def address(self, name):
        return ("127.0.0.1", self.ports[name])

    def start(self):
        argv = [sys.executable, LAUNCHER, "main"]
        if self.small_log_disk:
            argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNT_THEN_RUN, "sh",
                    self.root + os.path.dirname(LOG)] + argv
        self.mark = len(self.log()) if self.proc else 0
        with open(self.err_path, "a") as err:
            self.proc = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL, stderr=err,
                                         start_new_session=True)

    def log_path(self):
        """The log as the service sees it (inside its own mount namespace when it has one)."""
        if self.small_log_disk:
            return f"/proc/{self.proc.pid}/root{self.root}{LOG}"
        return self.root + LOG

    def log(self):
        try:
            with open(self.log_path()) as f:
                return f.read()
        except OSError:
            return ""

    def wait_for_log(self, text, timeout=120):
        """Waits until the log holds the text since the last start."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log()[self.mark:]:
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.2)
        return False

    def wait_running(self):
        return self.wait_for_log(f"Kelvora AI VEXA running on 127.0.0.1:{self.ports['ml']}")

    def start_with_models(self):
        """Started, then started again on the restart order its first pass gives when the models arrive."""
        self.start()
        deadline = time.monotonic() + 120
        while RESTART not in self.recorder.calls() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.kill()
        self.start()
        return self.wait_running()

    def kill(self):
        if self.proc:
            kill_group(self.proc)

    def close(self):
        self.kill()
        self.setting.close()


GOOD = {
    "ml": lambda k: record(f"good-{k}", vhost="shop.test"),
    "api": lambda k: record(f"good-{k}", vhost="shop.test", analysis_mode=1),
    "mgmt": lambda k: {"geoip": "10.0.0.1", "request_id": f"good-{k}"},
}


def idle_scenario(service, seconds, per_port=300):
    stop = threading.Event()
    closed = {name: 0 for name in service.ports}

    def keep_idle(name):
        socks = []
        try:
            for _ in range(per_port):
                socks.append(socket.create_connection(service.address(name), timeout=10))
            while not stop.is_set():
                readable, _, _ = select.select(socks, [], [], 0.2)
                for sock in readable:  # answered or closed by the service: open another one
                    socks.remove(sock)
                    sock.close()
                    closed[name] += 1
                    try:
                        socks.append(socket.create_connection(service.address(name), timeout=10))
                    except OSError:
                        pass
        finally:
            for sock in socks:
                sock.close()

    keepers = [threading.Thread(target=keep_idle, args=(name,), daemon=True) for name in service.ports]
    for t in keepers:
        t.start()
    time.sleep(2)  # every idle connection made
    times = {name: [] for name in service.ports}
    failed = {name: 0 for name in service.ports}
    started = time.monotonic()
    k = 0

    def good(name, k):
        t0 = time.monotonic()
        try:
            reply = exchange(service.address(name), GOOD[name](k), timeout=10)
            ok = bool(reply) and b"error" not in reply
        except OSError:
            ok = False
        if ok:
            times[name].append(time.monotonic() - t0)
        else:
            failed[name] += 1

    while time.monotonic() - started < seconds:
        threads = [threading.Thread(target=good, args=(name, k)) for name in service.ports]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        k += 1
        time.sleep(max(0.0, started + k - time.monotonic()))
    stop.set()
    for t in keepers:
        t.join(30)
    return {name: {"requests": len(times[name]) + failed[name], "failed": failed[name],
                   "longest_s": round(max(times[name]), 3) if times[name] else None,
                   "median_s": round(statistics.median(times[name]), 3) if times[name] else None,
                   "idle_closed_by_service": closed[name]} for name in service.ports}


def listen_overflows():
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:]))["ListenOverflows"])
    return 0


def burst_scenario(service, requests=2000, concurrency=500):
    before = listen_overflows()
    results = []

    def one(k):
        t0 = time.monotonic()
        try:
            reply = exchange(service.address("ml"), record(f"burst-{k}", vhost="shop.test"), timeout=60)
            return ("answered" if reply.startswith(f"burst-{k},".encode()) else "other answer", time.monotonic() - t0)
        except (ConnectionResetError, ConnectionRefusedError, BrokenPipeError):
            return ("reset", time.monotonic() - t0)
        except OSError:
            return ("failed", time.monotonic() - t0)

    with concurrent.futures.ThreadPoolExecutor(concurrency) as pool:
        results = list(pool.map(one, range(requests)))
    kinds = [kind for kind, _ in results]
    return {"answered": kinds.count("answered"), "reset": kinds.count("reset"), "failed": kinds.count("failed"),
            "other_answer": kinds.count("other answer"),
            "longest_s": round(max(t for _, t in results), 3),
            "listen_overflows": listen_overflows() - before}


def answers(service, name="ml"):
    try:
        return bool(exchange(service.address(name), GOOD[name]("signal"), timeout=5))
    except OSError:
        return False


def entry(line):
    """The level and message of a log line, without its time and logger name."""
    return " ".join(line.split()[3:])


def signals_scenario(service):
    result = {}
    pid = service.proc.pid
    before = len(service.log().splitlines())
    orders = service.recorder.calls().count(RESTART)
    os.kill(pid, signal.SIGHUP)
    time.sleep(3)
    alive = service.proc.poll() is None
    result["SIGHUP"] = {"alive_3s_later": alive, "exit_status": service.proc.returncode,
                        "answers": alive and answers(service),
                        "entries": [entry(line) for line in service.log().splitlines()[before:]
                                    if "SIGHUP" in line or "stop" in line],
                        "restart_orders": service.recorder.calls().count(RESTART) - orders}
    if not alive:  # started again, with the models it has now, for the next signal
        service.kill()
        service.start()
        if not service.wait_running():
            return result
        pid = service.proc.pid
    processes = len(session_processes(pid))
    before = len(service.log().splitlines())
    os.kill(pid, signal.SIGINT)
    try:
        status = service.proc.wait(30)
    except subprocess.TimeoutExpired:
        status = "still running after 30 s"
    time.sleep(5)
    left = session_processes(pid)
    result["SIGINT"] = {"processes_before": processes, "exit_status": status, "processes_left_5s_later": len(left),
                        "entries_after": [entry(line) for line in service.log().splitlines()[before:]
                                          if "ERROR" in line or "stop" in line][:5],
                        "ports_answering": {name: answers(service, name) for name in service.ports}}
    return result


def full_log_disk_scenario(service, requests=2000, concurrency=50):
    service.start()
    if not service.wait_running():
        return {"error": "the service did not start: " + open(service.err_path).read()[-2000:]}
    err_before = os.path.getsize(service.err_path)
    log_dir = os.path.dirname(service.log_path())
    st = os.statvfs(log_dir)
    with open(os.path.join(log_dir, "filler"), "wb") as f:
        try:
            f.write(b"\0" * (st.f_bavail * st.f_frsize))
        except OSError:
            pass
    with concurrent.futures.ThreadPoolExecutor(concurrency) as pool:
        replies = list(pool.map(lambda k: exchange(service.address("ml"), record(f"full-{k}", vhost="shop.test"),
                                                       timeout=10),
                                range(requests)))
    time.sleep(2)  # what the log's listener still had queued
    err_bytes = os.path.getsize(service.err_path) - err_before
    with open(service.err_path) as f:
        f.seek(err_before)
        err_text = f.read()
    os.remove(os.path.join(log_dir, "filler"))
    exchange(service.address("ml"), record("after-space", vhost="shop.test"), timeout=10)
    resumed = service.wait_for_log("Request after-space", 30)
    return {"answered": sum(1 for r in replies if r), "stderr_bytes": err_bytes,
            "stderr_lines": err_text.count("\n"), "stderr_first_line": err_text.split("\n", 1)[0][:200],
            "log_written_again": resumed, "service_alive": service.proc.poll() is None}


def run(build, scenarios, idle_seconds, scratch):
    figures = {}
    for name, scenario in (("idle", lambda service: idle_scenario(service, idle_seconds)),
                           ("burst", burst_scenario), ("signals", signals_scenario)):
        if name not in scenarios:
            continue
        service = Service(build, scratch)  # each on a service of its own, its log free of the others'
        try:
            if service.start_with_models():
                figures[name] = scenario(service)
            else:
                figures[name] = {"error": "the service did not start: " + open(service.err_path).read()[-2000:]}
        finally:
            service.close()
    if "log" in scenarios:
        service = Service(build, scratch, small_log_disk=True)
        try:
            figures["full_log_disk"] = full_log_disk_scenario(service)
        finally:
            service.close()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", action="append", required=True, help="LABEL=DIR, or LABEL=installed")
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--only", default="idle,burst,signals,log")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    scenarios = args.only.split(",")
    with tempfile.TemporaryDirectory() as scratch:
        for spec in args.build:
            label, build = spec.split("=", 1)
            figures = run(build, scenarios, args.idle_seconds, scratch)
            print(json.dumps({label: figures}, indent=1), flush=True)


if __name__ == "__main__":
    main()
