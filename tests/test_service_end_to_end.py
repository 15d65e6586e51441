"""The whole service as the service manager runs it: `vexa.main()` in a process of its own, its
machine paths under a temporary root, against the WAF API stand-in on loopback, with the recording
`service` command first on PATH acting on restarts the way the service manager would.

It checks the three ports' answers, the files installed, the DV records and events the stand-in
received, and a clean restart when the models arrive and again when the host list changes.
"""
import hashlib
import json
import os
import resource
import signal
import socket
import threading

import psutil
import pytest

from fixtures.process_tree import session_processes
from fixtures.servers import exchange, record
from fixtures.service_run import BASE, ServiceProcess, ServiceSetting, messages
from fixtures.waf_api_standin import COUNTRY_CODES, model_files
from fixtures.waiting import eventually

KEY = "e2e-key"
RESTART = "vexa_main restart"


class ManagedService:
    """The service manager's part: starts the service, and starts it anew on each restart order."""

    def __init__(self, root, recorder, env):
        self.root, self.recorder, self.env = root, recorder, env
        self.proc = None
        self.restarts_handled = 0
        self.log_mark = 0

    def start(self):
        self.log_mark = len(messages(self.root))
        self.proc = ServiceProcess(self.root, **self.env)

    def stop(self):
        if self.proc:
            self.proc.stop()
            self.proc = None

    def since_start(self):
        return messages(self.root)[self.log_mark:]

    def wait_for_log(self, text, timeout=60):
        def logged():
            ended = self.proc.proc.poll() is not None  # before reading: an ended process's log is whole
            if any(text in m for m in self.since_start()):
                return True
            if ended:
                raise AssertionError(f"service ended: {self.proc.stderr()}")
            return False

        eventually(logged, timeout, lambda: f"the log to show {text!r}; log since start: {self.since_start()}")

    def handle_restart(self, timeout=60):
        """Waits for the next `service vexa_main restart` and does what the manager does."""
        eventually(lambda: self.recorder.calls().count(RESTART) > self.restarts_handled, timeout,
                   lambda: f"a restart order; log since start: {self.since_start()}")
        self.restarts_handled += 1
        self.stop()
        self.start()


@pytest.fixture
def managed(tmp_path):
    setting = ServiceSetting(tmp_path, KEY, "geo-e2e")
    service = ManagedService(setting.root, setting.recorder, setting.env)
    service.standin, service.ports = setting.standin, setting.ports
    service.base = setting.root + BASE
    yield service
    service.stop()
    setting.close()


def address(service, name):
    return ("127.0.0.1", service.ports[name])


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def test_service_end_to_end(managed):
    standin, base = managed.standin, managed.base
    managed.start()
    managed.wait_for_log("Kelvora AI VEXA running on 127.0.0.1:{}".format(managed.ports["ml"]))

    # Management port: a reload order with the key's digest runs; a wrong digest runs nothing.
    digest = hashlib.sha1(KEY.encode()).hexdigest()
    assert exchange(address(managed, "mgmt"), {"command": "service nginx reload", "lic_key_sha1": digest}) == b""
    assert exchange(address(managed, "mgmt"), {"command": "service nginx restart", "lic_key_sha1": "0" * 40}) == b""
    reply = exchange(address(managed, "mgmt"), {"geoip": "10.0.0.1", "request_id": "g1"})
    assert json.loads(reply) == {"status": "fail", "request_id": "g1"}

    # First pass: the model archive arrives, the models are installed and a restart is ordered.
    managed.handle_restart()
    assert sorted(f for f in os.listdir(base + "/ml") if f.endswith(".ml")) == ["all_rf.ml", "all_vect.ml"]
    for name, data in model_files().items():
        with open(os.path.join(base, "ml", name), "rb") as f:
            assert f.read() == data
    assert not os.path.exists(base + "/ml/models.zip")
    calls = managed.recorder.calls()
    assert "nginx reload" in calls and "nginx restart" not in calls

    # The new process loads the models; the ML port judges requests with them.
    managed.wait_for_log("Kelvora AI VEXA running on")
    ml = address(managed, "ml")
    assert exchange(ml, record("benign-1", vhost="shop.test", args="page=2")) == b"benign-1,0"
    attack = exchange(ml, record("attack-1", vhost="shop.test", args="q=<script>alert(document.cookie)</script>"))
    assert attack.startswith(b"attack-1,1,")

    # The stand-in's items are installed; the OpenAPI port inspects with the synchronised schemas.
    managed.wait_for_log("Models processing finished")
    eventually(lambda: "/kw-api/set_dv_data_uri" in standin.paths(), 30, "the pass's DV upload")
    assert read(base + "/conf/nginx/nginx.conf") == standin.items["nginx"][1]
    assert read(base + "/conf/nginx/vhost.conf") == standin.items["vhost"][1]
    assert read(base + "/conf/global/db/wl.db") == "wl 127.0.0.2;"
    # The country codes from the vendor's stand-in, reached over HTTPS with its certificate checked.
    cc_db = base + "/conf/global/db/cc.db"
    eventually(lambda: os.path.exists(cc_db), 30, "the country-code table")
    assert json.loads(read(cc_db)) == {k: v for k, v in COUNTRY_CODES.items() if k != "status"}
    assert json.loads(read(base + "/conf/openapi/openapi_schemas.json")) == json.loads(
        standin.items["openapi_schemas"][1])
    assert read(base + "/ml/dv.json") == json.dumps(standin.dv_rows)
    api = address(managed, "api")
    assert exchange(api, record("oa-1", vhost="shop.test", analysis_mode=1, uri="/items/12")) == b"oa-1,0"
    finding = exchange(api, record("oa-2", vhost="shop.test", analysis_mode=1, uri="/items/twelve"))
    assert finding.startswith(b"oa-2,5,")

    # The attack went to DV; the events of both processes reached the collector.
    standin.wait_for(lambda: standin.dv_uploads, 30, "a DV upload")
    (uploaded,) = json.loads(standin.dv_uploads[0])
    assert uploaded["request_id"] == "attack-1"
    standin.wait_for(lambda: any("Kelvora AI VEXA running on" in e["description"] for e in standin.events), 30,
                     "the start-up events")
    assert not standin.refused

    # A changed host list makes the service restart; the new process serves the new list.
    standin.vhosts = ["*", "shop.test"]
    managed.wait_for_log("The list of Kelvora AI virtual hosts has been changed")
    managed.handle_restart()
    managed.wait_for_log("The list of Kelvora AI virtual hosts received from Kelvora WAF API: shop.test, *")
    managed.wait_for_log("Kelvora AI VEXA running on")
    assert exchange(ml, record("after-1", vhost="other.test", args="page=2")) == b"after-1,0"
    # shop.test has a pattern of its own now, and no models yet.
    assert exchange(ml, record("after-2", vhost="shop.test", args="page=2")) == b"after-2,2"
    assert managed.proc.proc.poll() is None
    errors = [m for m in managed.since_start() if m.startswith("An error occurred in")]
    assert errors == []


def test_sigterm_to_the_main_process_ends_every_process_of_the_service(managed):
    # Started with the common soft limit below its hard limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard // 2), hard))
    try:
        managed.start()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    managed.wait_for_log("Kelvora AI VEXA running on 127.0.0.1:{}".format(managed.ports["ml"]))
    main_pid = managed.proc.proc.pid
    processes = session_processes(main_pid)
    assert len(processes) >= 2  # the main process and the manager process at least
    # Each takes all the descriptors the system allows it: connections cost two each.
    for p in processes:
        soft, hard = p.rlimit(psutil.RLIMIT_NOFILE)
        assert soft == hard, p.cmdline()

    os.kill(main_pid, signal.SIGTERM)
    managed.proc.wait(10)
    eventually(lambda: session_processes(main_pid) == [], 5,
               lambda: "every process of the service to end: {}".format(session_processes(main_pid)))


def manager_process(main_pid):
    """The main process's first child: the manager, started when vexa_core is loaded."""
    return min(psutil.Process(main_pid).children(), key=lambda p: (p.create_time(), p.pid)).pid


def test_sigkill_to_the_main_process_leaves_nothing_that_holds_its_ports(managed):
    """Killed outright, the main process can clean nothing up: its manager, its analysis image, the
    helpers and their children end by themselves, stopped ones too, and the ports are free for the next
    start."""
    managed.start()
    managed.wait_for_log("Kelvora AI VEXA running on 127.0.0.1:{}".format(managed.ports["ml"]))
    main_pid = managed.proc.proc.pid

    def analysis_child():  # the analysis image's helpers' children: three levels below the main process
        below = [p for p in psutil.Process(main_pid).children() for p in p.children() for p in p.children()]
        return below and below[0]

    child = eventually(analysis_child, 30, "an analysis child forked ahead")
    helper = psutil.Process(child.ppid())
    for pid in (child.pid, helper.pid, helper.ppid(), manager_process(main_pid)):  # the image is the helper's parent
        os.kill(pid, signal.SIGSTOP)
    os.kill(main_pid, signal.SIGKILL)
    managed.proc.wait(10)
    eventually(lambda: session_processes(main_pid) == [], 10,
               lambda: "every process of the service to end: {}".format(session_processes(main_pid)))
    for port in managed.ports.values():
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.listen()


def test_sigkill_to_the_manager_ends_the_service_which_starts_again(managed):
    """The manager holds what every process shares: killed under load, the service ends at once with
    one entry, a restart order and a non-zero exit, and the service started again serves."""
    managed.start()
    managed.handle_restart()  # the models arrive
    managed.wait_for_log("Kelvora AI VEXA running on")
    ml = address(managed, "ml")
    assert exchange(ml, record("before", vhost="shop.test")) == b"before,0"
    stop = threading.Event()

    def load():
        k = 0
        while not stop.is_set():
            try:
                exchange(ml, record(f"load-{k}", vhost="shop.test"), timeout=10)
            except OSError:
                pass
            k += 1

    threads = [threading.Thread(target=load) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        os.kill(manager_process(managed.proc.proc.pid), signal.SIGKILL)
        assert managed.proc.wait(30) == 1
    finally:
        stop.set()
        for t in threads:
            t.join()
    ended = [m for m in managed.since_start() if "manager process ended" in m]
    assert ended == [f"Kelvora AI VEXA stops: its manager process ended (exit code {-signal.SIGKILL}); "
                     "it is to be started again"]
    assert len(managed.proc.stderr()) + len(managed.proc.stdout()) < 64 << 10
    managed.handle_restart()
    managed.wait_for_log("Kelvora AI VEXA running on")
    assert exchange(ml, record("after", vhost="shop.test")) == b"after,0"


def test_a_model_pair_that_does_not_fit_is_refused_and_fetched_again(managed):
    """A classifier beside a vectoriser of another training (a torn install, a bad archive) would
    answer every attack 0 with a prediction error per zone: it is refused at load instead, its
    host's requests are answered as without models, and the first pass asks for the pair again."""
    from sklearn.feature_extraction.text import TfidfVectorizer

    from fixtures.models import ATTACKS, BENIGN, write_model_file, zone_models

    ml_dir = os.path.join(managed.base, "ml")
    os.makedirs(ml_dir, exist_ok=True)
    with open(os.path.join(ml_dir, "all_rf.ml"), "wb") as f:
        f.write(model_files()["all_rf.ml"])
    zones = list(zone_models()[0])
    other = {z: TfidfVectorizer(analyzer="char_wb", ngram_range=(2, 4)).fit(ATTACKS + BENIGN) for z in zones}
    write_model_file(os.path.join(ml_dir, "all_vect.ml"), other)

    managed.start()
    managed.wait_for_log("Kelvora AI VEXA running on 127.0.0.1:{}".format(managed.ports["ml"]))
    ml = address(managed, "ml")
    attack = {"vhost": "shop.test", "args": "q=<script>alert(document.cookie)</script>"}
    assert exchange(ml, record("torn-1", **attack)) == b"torn-1,2"
    log = managed.since_start()
    refused = [m for m in log if "do not fit" in m]
    assert len(refused) == 1 and refused[0].startswith(
        "The models for virtual host * do not fit together and are not used: in zone ")
    assert not any("predicting" in m for m in log)

    # The pair is not reported as installed: the WAF API sends it again, and the new process uses it.
    managed.handle_restart()
    assert managed.standin.inventories[0] == {}
    managed.wait_for_log("Kelvora AI VEXA running on")
    assert exchange(ml, record("whole-1", **attack)).startswith(b"whole-1,1,")
    assert not any("do not fit" in m for m in managed.since_start())
