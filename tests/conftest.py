import os
import socket
import subprocess
import threading
import time

import pytest

import vexa_core

from fixtures import reference
from fixtures.api_stub import ApiStub
from fixtures.service_command import ServiceRecorder
from fixtures.service_run import ServiceProcess, start_up_states
from fixtures.sockets import free_port, serve_each, tcp_pair as make_tcp_pair
from fixtures.values import RecordingLogger, drain
from fixtures.waiting import eventually


@pytest.fixture(autouse=True)
def leave_queues_empty():
    """Routines under test log through log_processing and queue DV records: leave nothing on the
    module's queues to later tests."""
    yield
    for queue in (vexa_core.q_ec, vexa_core.q_dv):
        while not queue.empty():
            queue.get()


@pytest.fixture(autouse=True)
def forget_item_retries():
    """Items whose download failed wait out their pause in the module's state: a later test that
    happens to get the same stub URL starts without it."""
    yield
    vexa_core.item_retries.clear()


@pytest.fixture(params=["reference", "vexa_core"])
def decoders(request):
    """The item decoders: the interpreter-based reference and the module. A case table run on both
    fails on the reference when its expected value is not what the interpreter's facilities give."""
    return reference if request.param == "reference" else vexa_core


@pytest.fixture
def fresh_schema_cache():
    """The OpenAPI inspection remembers each host's schema name in the shared namespace: a test
    that inspects starts without what an earlier test left there, and leaves nothing behind."""
    vexa_core.ns.openapi_schemas = {}
    yield
    vexa_core.ns.openapi_schemas = {}


@pytest.fixture
def clean_cache():
    """No compiled OpenAPI schemas published and the per-host cache empty, before the test and after."""
    vexa_core.update_openapi_schemas_data({})
    yield
    vexa_core.update_openapi_schemas_data({})


@pytest.fixture
def short_waits(monkeypatch):
    """Every wait of the service goes through one seam; make them all short."""
    monkeypatch.setattr(vexa_core, "wait_scale", 0.001)
    return vexa_core


@pytest.fixture
def plenty_of_memory(monkeypatch):
    """Every memory check of the ML port finds enough."""
    monkeypatch.setattr(vexa_core, "check_available_memory", lambda need, rid, log: 4096)


@pytest.fixture
def log():
    return RecordingLogger()


@pytest.fixture
def events():
    """Event records queued by log_processing during the test."""
    drain(vexa_core.q_ec)

    class Events:
        def take(self):
            return drain(vexa_core.q_ec)

    return Events()


@pytest.fixture
def tcp_pair():
    """A connected loopback TCP pair: (the WAF's end, the service's end)."""
    waf, service = make_tcp_pair()
    yield waf, service
    for s in (waf, service):
        s.close()


@pytest.fixture
def socket_pair():
    """A connected socket pair: (the routine's end, the peer's end, which times out after 2 s)."""
    ours, peer = socket.socketpair()
    peer.settimeout(2)
    yield ours, peer
    ours.close()
    peer.close()


@pytest.fixture
def api_stub():
    stub = ApiStub()
    yield stub
    stub.close()


@pytest.fixture
def service_cmd(tmp_path, monkeypatch):
    d = tmp_path / "service-bin"
    d.mkdir()
    rec = ServiceRecorder(str(d))
    monkeypatch.setenv("PATH", str(d) + os.pathsep + os.environ.get("PATH", ""))
    return rec


@pytest.fixture(scope="session")
def memcached():
    """A real memcached on 127.0.0.1:11211 (started by `make test`; started here if missing)."""
    addr = ("127.0.0.1", 11211)

    def reachable():
        try:
            with socket.create_connection(addr, timeout=1):
                return True
        except OSError:
            return False

    if not reachable():
        subprocess.run(["memcached", "-d", "-u", "root", "-l", "127.0.0.1", "-p", "11211"], check=False)
        eventually(reachable, 5, "memcached on 127.0.0.1:11211")
    return addr


@pytest.fixture
def waf_api():
    """The stand-in of the WAF API with its host list, model archive, items and DV data."""
    from fixtures.waf_api_standin import WafApiStandin

    standin = WafApiStandin("test-key")
    yield standin
    standin.close()


@pytest.fixture
def refused_url():
    return f"http://127.0.0.1:{free_port()}"


@pytest.fixture
def vendor_geo(api_stub, monkeypatch):
    """The vendor's GeoIP and ZozOV endpoints served by the stand-in (paths /geoip/v3, /zozov/v1)."""
    monkeypatch.setattr(vexa_core, "geoip_api_uri", api_stub.url("/geoip/v3?"))
    monkeypatch.setattr(vexa_core, "zozov_api_uri", api_stub.url("/zozov/v1?"))
    return api_stub


@pytest.fixture
def short_timeouts(monkeypatch):
    """Sessions whose request time-outs are cut to 0.3 s; the time-outs asked for are kept."""
    import requests

    asked = []

    class Session(requests.Session):
        def request(self, *args, **kwargs):
            asked.append(kwargs.get("timeout"))
            if kwargs.get("timeout") is not None:
                kwargs["timeout"] = 0.3
            return super().request(*args, **kwargs)

    def init_session():
        session = Session()
        session.trust_env = False
        return session

    monkeypatch.setattr(vexa_core, "init_session", init_session)
    return asked


class SilentServer:
    """Accepts connections on 127.0.0.1 and answers the first `silent` of them never."""

    def __init__(self, silent=1):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.silent = silent
        self.held = []
        self.requests = 0
        serve_each(self.sock, self._answer)

    def _answer(self, conn):
        conn.recv(65536)
        self.requests += 1
        if self.requests <= self.silent:
            self.held.append(conn)
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        conn.close()

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


@pytest.fixture
def silent_server():
    server = SilentServer()
    yield server
    server.close()


class DrippingServer:
    """Answers every request on 127.0.0.1 with a 200 whose bytes come one at a time, `gap` seconds
    apart: from the status line on (`part` "headers") or once the headers are whole ("body"; "last
    body": with the header "Connection: close", which gives the socket up to the answer)."""

    def __init__(self, part, gap=0.2, body_length=100):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.part, self.gap, self.body_length = part, gap, body_length
        self.cut_off = threading.Event()
        serve_each(self.sock, self._drip, own_thread=True)

    def _drip(self, conn):
        with conn:
            conn.recv(65536)
            closing = b"Connection: close\r\n" if self.part == "last body" else b""
            head = b"HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n\r\n" % (closing, self.body_length)
            answer = head + b"x" * self.body_length
            if self.part != "headers":
                conn.sendall(head)
                answer = answer[len(head):]
            for i in range(len(answer)):
                try:
                    conn.sendall(answer[i:i + 1])
                except OSError:
                    self.cut_off.set()
                    return
                time.sleep(self.gap)

    def close(self):
        self.sock.close()


@pytest.fixture(scope="module")
def batch_service_cmd(tmp_path_factory):
    """One `service` recorder for the start-ups of a whole table, run in one process."""
    return ServiceRecorder(str(tmp_path_factory.mktemp("service-bin")))


@pytest.fixture(scope="module")
def run_table(tmp_path_factory, batch_service_cmd):
    """run_table({case id: build(root) -> root}) -> {case id: (root, start-up values)}."""

    def run(builders):
        roots = {case: build(str(tmp_path_factory.mktemp("root"))) for case, build in builders.items()}
        path = batch_service_cmd.directory + os.pathsep + os.environ["PATH"]
        states = start_up_states(list(roots.values()), PATH=path)
        return {case: (root, state) for (case, root), state in zip(roots.items(), states)}

    return run


@pytest.fixture
def service(service_cmd):
    """Starts main in its own process group; every group is killed at the end of the test."""
    started = []

    def start(root, **env):
        proc = ServiceProcess(root, **env)
        started.append(proc)
        return proc

    yield start
    for proc in started:
        proc.stop()
