"""The ML analysis port: server object, record preparation, model match, memory wait, the forked
analysis child under its permit, and the handler's own answers, over real sockets."""
import json
import multiprocessing
import multiprocessing.managers
import os
import re
import signal
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import vexa_core
from fixtures.models import OwnForest, OwnVectoriser, as_class, zone_models
from fixtures.servers import (NULL, Raw, child_processes, exchange, ml_server, published_schemas, record,
                              reporting_child, serving)
from fixtures.values import drain
from fixtures.waiting import eventually

W = "www."


# --- stand-ins for the analysis, run in the real forked child ------------------------------------

def sleeping_child(request, *args):
    time.sleep(30)
    request.sendall(b"late")


def stubborn_child(request, *args):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    sleeping_child(request, *args)


def killed_child(request, *args):
    os.kill(os.getpid(), signal.SIGKILL)


def failing_exit_child(request, *args):
    os._exit(3)


def quick_child(request, jdata, vhost, request_id, *args):
    request.sendall((request_id + ",0").encode())


@pytest.fixture
def child(monkeypatch):
    """Chooses the analysis the handler's child runs."""
    monkeypatch.setattr(vexa_core, "ai_processing", reporting_child)

    def use(target):
        monkeypatch.setattr(vexa_core, "ai_processing", target)
    return use


def serve(log, **kw):
    kw.setdefault("models", ({"uri": "vectoriser"}, {"uri": "classifier"}))
    return serving(ml_server(log, **kw))


def entries(log, level=None):
    return [m for lv, m in log.entries if level is None or lv == level]


# --- the server object ---------------------------------------------------------------------------

def test_server_object(log):
    args = [True, ["a.test"], [{"uri": 1}], [{"uri": 2}], ["a.test", "*"], "k", "http://dv", {"s": 1}, {"a": 1},
            {"h": 1}, "127.0.0.1", 0, "/tmp/req", log, False]
    server = vexa_core.MLServer(*args)
    try:
        names = ["_is_predicting", "_models_vh", "_rf", "_vect", "_mlvh_list", "_key", "_set_dv_data_uri",
                 "_sys_proxy", "_api_proxy", "_headers", "_req_tmp_dir", "_log", "_debug"]
        assert [getattr(server, n) for n in names] == args[:10] + args[12:]
        assert server.RequestHandlerClass is vexa_core.MLHandler
        cls = vexa_core.MLServer
        assert (cls.timeout, cls.request_queue_size, cls.allow_reuse_address) == (90, 4096, True)
        assert (vexa_core.MGMTServer.timeout, vexa_core.MGMTServer.request_queue_size) == (90, 4096)
        assert not server.daemon_threads
        with pytest.raises(OSError):
            vexa_core.MLServer(*args[:11], server.server_address[1], *args[12:])
    finally:
        server.server_close()


def test_close_waits_for_every_handler_thread(log, child, plenty_of_memory, tmp_path):
    """Every connection is handled on a non-daemon thread of its own, and closing the server waits
    until each has ended."""
    gate, started = tmp_path / "gate", tmp_path / "started"

    def gated(request, jdata, vhost, request_id, *args):
        with open(started, "a") as f:
            f.write(request_id + "\n")
        while not gate.exists():
            time.sleep(0.01)
        request.sendall(f"{request_id},0".encode())

    child(gated)
    server = ml_server(log, mlvh_list=["*"], models=({}, {}))
    loop = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    loop.start()
    before = set(threading.enumerate())
    with ThreadPoolExecutor(3, thread_name_prefix="peer") as pool:
        answers = [pool.submit(exchange, server.server_address, record(request_id=f"r{i}")) for i in range(3)]
        eventually(lambda: started.exists() and len(started.read_text().split()) == 3, 20, "three analyses running")
        handlers = [t for t in set(threading.enumerate()) - before if not t.name.startswith("peer")]
        assert len(handlers) == 3 and not any(t.daemon for t in handlers)
        server.shutdown()
        closing = threading.Thread(target=server.server_close)
        closing.start()
        gate.touch()
        closing.join(30)
        assert not closing.is_alive() and not any(t.is_alive() for t in handlers)
        assert [f.result() for f in answers] == [f"r{i},0".encode() for i in range(3)]
    loop.join(10)


def test_empty_server_serves_and_a_second_bind_fails(log):
    with serving(ml_server(log)) as server:
        with pytest.raises(OSError):
            ml_server_on(log, server.server_address[1])
        assert exchange(server.server_address, record()) == b"req-1,2"
    assert ("INFO", "Request req-1 (shop.test) processing result: no models") in log.entries
    assert not [m for m in entries(log) if m.startswith("No models was applied")]


def test_manager_connection_passes_to_the_next_request_thread_never_to_a_child(log):
    local = multiprocessing.managers.BaseProxy._address_to_local[vexa_core.manager.address][0]
    seen = []

    def next_thread():
        seen.append(local.connection)  # a finished request's, not a new one
        seen.append(vexa_core.ns.openapi_schemas_data)

    with serving(ml_server(log)) as server:
        assert exchange(server.server_address, record()) == b"req-1,2"
        worker = threading.Thread(target=next_thread)
        worker.start()
        worker.join(10)
        assert not seen[0].closed and isinstance(seen[1], dict)

        assert exchange(server.server_address, record(request_id="req-2")) == b"req-2,2"
        reader, writer = os.pipe()
        pid = os.fork()
        if pid == 0:
            local.__dict__.clear()  # this thread's own, as a helper forked by the facility has it
            try:
                local.connection
                os.write(writer, b"inherited")
            except AttributeError:
                os.write(writer, b"own" if isinstance(vexa_core.ns.openapi_schemas_data, dict) else b"failed")
            os._exit(0)
        os.close(writer)
        os.waitpid(pid, 0)
        assert os.read(reader, 64) == b"own"
        os.close(reader)


def ml_server_on(log, port):
    return vexa_core.MLServer(False, [], [], [], [], "k", "", {}, {}, {}, "127.0.0.1", port, "/tmp", log, False)


# --- record preparation ----------------------------------------------------------------------------

@pytest.mark.parametrize("members, bt, uri", [
    (dict(blocked=1), 1, "/index.html"),
    (dict(blocked=0, bt=1), 0, "/index.html"),
    (dict(blocked=None, bt=1), 1, "/index.html"),
    (dict(uri="/u", url="/url"), 0, "/url"),
    (dict(uri=None, url="/url"), 0, "/url"),
])
def test_verdict_and_uri_keys(log, child, plenty_of_memory, members, bt, uri):
    with serve(log, mlvh_list=["*"]) as server:
        got = json.loads(exchange(server.server_address, record(**members)))
    assert "blocked" not in got["jdata"] and "url" not in got["jdata"]
    assert got["jdata"].get("bt") == bt and got["jdata"]["uri"] == uri


def test_zones_decoded_missing_ones_added(log, child, plenty_of_memory):
    rec = record(cookie=None, referer=None, args=Raw("abcde"), ua="agent", mz="ARGS", extra1=1, extra2=2)
    with serve(log, mlvh_list=["*"]) as server:
        got = json.loads(exchange(server.server_address, rec))
    jd = got["jdata"]
    assert (jd["cookie"], jd["referer"], jd["args"], jd["ua"], jd["mz"]) == ("", "", "", "agent", "ARGS")
    assert jd["analysis_mode"] == 2  # the member stays as received
    assert (got["kw_resp_3"], got["kw_resp_4"], got["rf"], got["vect"]) == ("req-1,3", "req-1,4", ["uri"], ["uri"])
    assert [m.split(":")[0] for m in entries(log, "ERROR")] == [
        "An error occurred while extracting args from request req-1",
        "An error occurred while extracting cookie from request req-1",
        "An error occurred while extracting referer from request req-1"]


def int_error(value):
    try:
        int(value)
    except Exception as e:
        return str(e)


MODE_CASES = [
    (2, 2, []), (3, 3, []), ("3", 3, []), (" 3 ", 3, []), (3.9, 3, []),
    ("3.0", 2, ["An error occurred while extracting analysis_mode: " + int_error("3.0")]),
    (NULL, 2, ["An error occurred while extracting analysis_mode: " + int_error(None)]),
    (None, 2, ["An error occurred while extracting analysis_mode: 'analysis_mode'"]),
    ([3], 2, ["An error occurred while extracting analysis_mode: " + int_error([3])]),
    (1, 2, ["ML: an error occurred while processing analysis_mode: 1"]),
    (4, 2, ["ML: an error occurred while processing analysis_mode: 4"]),
    (True, 2, ["ML: an error occurred while processing analysis_mode: 1"]),
]


@pytest.mark.parametrize("value, mode, messages", MODE_CASES)
def test_analysis_mode(log, child, plenty_of_memory, value, mode, messages):
    with serve(log, mlvh_list=["*"]) as server:
        got = json.loads(exchange(server.server_address, record(analysis_mode=value, extra=1)))
    assert got["mode"] == mode
    assert entries(log, "ERROR") == messages


@pytest.mark.parametrize("mode, body, table_reaches_child", [
    (3, '{"a": 1}', True), (3, "a=1", False), (2, '{"a": 1}', False),
])
def test_schema_table_only_in_mode_3_with_a_json_body(log, child, plenty_of_memory, mode, body,
                                                      table_reaches_child):
    # The child gets its host's entry only.
    with published_schemas({"other.test": {"/y": {}}, "shop.test": {"/x": {}}}):
        with serve(log, mlvh_list=["*"]) as server:
            got = json.loads(exchange(server.server_address, record(analysis_mode=mode, body=body)))
    assert got["schemas"] == ({"shop.test": {"/x": {}}} if table_reaches_child else [])


# --- the match -------------------------------------------------------------------------------------

MATCH_CASES = [
    # mlvh_list, models_vh, received host, ml_vhost (None: no models), host name handed on / logged
    (["shop.test"], ["shop.test"], W + "shop.test", "shop.test", "shop.test"),
    ([W + "shop.test", "shop.test"], None, W + "shop.test", W + "shop.test", W + "shop.test"),
    ([W + "shop.test", "shop.test"], None, "shop.test", "shop.test", "shop.test"),
    ([".blog.test"], None, "a.blog.test", ".blog.test", "a.blog.test"),
    ([".blog.test"], None, "blog.test", ".blog.test", "blog.test"),
    ([".blog.test"], None, "a.blog.testing", ".blog.test", "a.blog.testing"),
    (["*.api.test"], None, "x.api.test", "*.api.test", "x.api.test"),
    (["*.api.test"], None, "api.test", None, "api.test"),
    (["shop.test", "*"], ["*"], "shop.test", None, "shop.test"),
    (["shop.test"], None, W + "other.test", None, "other.test"),
    (["a.test", "*"], None, "b.test", "*", "b.test"),
    (["shop.test"], None, "a.www.shop.test", None, "a.shop.test"),  # every "www." goes, not just a prefix
]


@pytest.mark.parametrize("mlvh_list, models_vh, host, ml_vhost, handed_on", MATCH_CASES)
def test_match(log, child, plenty_of_memory, mlvh_list, models_vh, host, ml_vhost, handed_on):
    with serve(log, mlvh_list=mlvh_list, models_vh=models_vh, debug=True) as server:
        answer = exchange(server.server_address, record(vhost=host))
    if ml_vhost is None:
        assert answer == b"req-1,2"
        assert ("INFO", f"No models was applied: request req-1, server: {handed_on}") in log.entries
        assert ("INFO", f"Request req-1 ({handed_on}) processing result: no models") in log.entries
    else:
        got = json.loads(answer)
        assert (got["ml_vhost"], got["vhost"]) == (ml_vhost, handed_on)
        assert ("INFO", f"Models {ml_vhost} was applied: request req-1, server: {handed_on}") in log.entries
        assert ("INFO", f"Request req-1 ({handed_on}) submitted for processing by behavioral model "
                        f"{ml_vhost}") in log.entries


def test_models_of_the_matched_pattern(log, child, plenty_of_memory):
    args = [True, ["a.test", "b.test"], [{"rf_a": 1}, {"rf_b": 1}], [{"v_a": 1}, {"v_b": 1}], ["a.test", "b.test"],
            "k", "", {}, {}, {}, "127.0.0.1", 0, "/tmp", log, False]
    with serving(vexa_core.MLServer(*args)) as server:
        got = json.loads(exchange(server.server_address, record(vhost="b.test")))
    assert (got["rf"], got["vect"]) == (["rf_b"], ["v_b"])
    assert not [m for m in entries(log) if m.startswith("Models ")]  # only when debugging


@pytest.mark.parametrize("is_predicting, mlvh_list", [(False, ["*"]), (True, [])])
def test_no_model_set_answers_without_a_match(log, child, is_predicting, mlvh_list):
    args = [is_predicting, ["*"], [{}], [{}], mlvh_list, "k", "", {}, {}, {}, "127.0.0.1", 0, "/tmp", log, False]
    with serving(vexa_core.MLServer(*args)) as server:
        assert exchange(server.server_address, record(vhost=W + "shop.test")) == b"req-1,2"
    assert entries(log) == ["Request req-1 (www.shop.test) received from Kelvora WAF",
                            "Request req-1 (www.shop.test) processing result: no models"]


@pytest.mark.parametrize("body, inspected", [('{"a": 1}', True), ("a=1", False)])
def test_mode_3_without_models_lets_the_inspection_answer(log, monkeypatch, body, inspected):
    calls = []

    def inspection(request, default, table, jdata, vhost, request_id, log_, debug):
        calls.append((default, table, vhost))
        request.sendall(b"inspected")

    monkeypatch.setattr(vexa_core, "openapi_inspection_with_response", inspection)
    with published_schemas({"shop.test": {}}), serve(log, mlvh_list=["other.test"]) as server:
        answer = exchange(server.server_address, record(analysis_mode=3, body=body, vhost=W + "shop.test"))
    if inspected:
        assert answer == b"inspected" and calls == [(b"req-1,2", {"shop.test": {}}, "shop.test")]
        assert not [m for m in entries(log) if m.endswith("processing result: no models")]
    else:
        assert answer == b"req-1,2" and calls == []


# --- errors ------------------------------------------------------------------------------------------

def test_numeric_request_id_gets_no_answer(log, child):
    with serve(log, mlvh_list=["*"]) as server:
        assert exchange(server.server_address, record(request_id=5)) == b""
    assert entries(log, "ERROR") == [
        "ML: an error occurred while processing data: unsupported operand type(s) for +: 'int' and 'str'"]


def test_preparation_error_answers_2(log, child, monkeypatch):
    def broken(need, rid, lg):
        raise RuntimeError("no reading")

    monkeypatch.setattr(vexa_core, "check_available_memory", broken)
    with serve(log, mlvh_list=["*"]) as server:
        assert exchange(server.server_address, record()) == b"req-1,2"
    assert entries(log, "ERROR") == ["ML: an error occurred while preprocessing request req-1: no reading"]
    assert ("INFO", "Request req-1 (shop.test) processing result: no models") in log.entries


def test_error_answering_without_analysis(log, monkeypatch):
    def inspection(*args):
        raise RuntimeError("inspection down")

    monkeypatch.setattr(vexa_core, "openapi_inspection_with_response", inspection)
    with published_schemas({"x": {}}), serve(log) as server:
        assert exchange(server.server_address, record(analysis_mode=3, body="{}")) == b""
    assert entries(log, "ERROR") == [
        'ML: an error occurred while processing result "2" for request req-1 (shop.test): inspection down']


# --- memory wait -------------------------------------------------------------------------------------

@pytest.mark.parametrize("readings, answer, checks", [
    ([False] * 4, b"req-1,4", 4),
    ([False, False, False, 2048], b"req-1,0", 4),
    ([2048], b"req-1,0", 1),
])
def test_memory_wait(log, child, monkeypatch, readings, answer, checks):
    monkeypatch.setattr(vexa_core, "wait_scale", 0.01)  # 0.1 s pauses
    monkeypatch.setattr(vexa_core, "ai_processing_timeout", 300)  # the child still has 3 s
    calls = []

    def check(need, rid, lg):
        calls.append((need, rid))
        return readings[len(calls) - 1]

    monkeypatch.setattr(vexa_core, "check_available_memory", check)
    child(quick_child)
    semaphore_before = vexa_core.ai_semaphore.get_value()
    with serve(log, mlvh_list=["*"]) as server:
        assert exchange(server.server_address, record()) == answer
    assert calls == [(1024, "req-1")] * checks
    assert vexa_core.ai_semaphore.get_value() == semaphore_before


# --- the analysis child ---------------------------------------------------------------------------

def test_real_child_with_real_models(log):
    vects, rfs = zone_models()
    with serve(log, mlvh_list=["shop.test"], models=(vects, rfs)) as server:
        attack = exchange(server.server_address, record(args="1 union select password from users"))
        benign = exchange(server.server_address, record(request_id="req-2"))
    assert attack == b"req-1,1,ARGS" and benign == b"req-2,0"
    assert not [m for m in entries(log, "ERROR")]


@pytest.mark.parametrize("own", ["classifier", "vectoriser"])
def test_real_child_with_models_without_a_native_form(log, own):
    """A helper's child reads the models only from the lean form its image was given: the model
    without a native form is unpickled from it, and answers as the library does."""
    vects, rfs = zone_models()
    if own == "classifier":
        rfs = {z: as_class(OwnForest, m) for z, m in rfs.items()}
    else:
        vects = {z: as_class(OwnVectoriser, m) for z, m in vects.items()}
    with serve(log, mlvh_list=["shop.test"], models=(vects, rfs)) as server:
        attack = exchange(server.server_address, record(args="1 union select password from users"))
        benign = exchange(server.server_address, record(request_id="req-2"))
    assert attack == b"req-1,1,ARGS" and benign == b"req-2,0"
    assert not [m for m in entries(log, "ERROR")]


SHARED = ("ns", "q_ec", "q_dv")


def manager_refcounts():
    """The manager's count of references to each of the module's shared objects."""
    counts = dict(re.findall(r"(\w+):\s+refcount=(\d+)", vexa_core.manager._debug_info()))
    return {name: int(counts[getattr(vexa_core, name)._id]) for name in SHARED}


def shared_objects_child(request, jdata, vhost, request_id, *args):
    """Uses every shared object, then answers with the references the manager counts meanwhile (and
    whether it started with a manager connection, the one its handler lent it)."""
    lent = "connection" in vars(vexa_core.ns._tls)
    seen = vexa_core.ns.mark
    vexa_core.ns.mark = request_id
    vexa_core.q_dv.put(("dv", request_id, seen))
    vexa_core.q_ec.put(("ec", request_id))
    request.sendall(json.dumps([lent, manager_refcounts()]).encode())


def test_analysis_children_borrow_the_shared_objects(log, child, plenty_of_memory):
    vexa_core.ns.mark = "parent"
    before = manager_refcounts()
    child(shared_objects_child)
    with serve(log, mlvh_list=["*"]) as server:
        answers = [json.loads(exchange(server.server_address, record(request_id=f"r{i}"))) for i in range(25)]
    # No child takes references of its own, and none drops the service's at its exit; each uses the
    # connection its handler lent it.
    assert answers == [[True, before]] * 25
    assert manager_refcounts() == before
    # Everything a child did through them reached the parent, and they still serve the parent.
    assert drain(vexa_core.q_dv) == [("dv", f"r{i}", f"r{i - 1}" if i else "parent") for i in range(25)]
    assert [item for item in drain(vexa_core.q_ec) if isinstance(item, tuple)] == [("ec", f"r{i}") for i in range(25)]
    assert vexa_core.ns.mark == "r24"
    vexa_core.q_dv.put("again")
    assert vexa_core.q_dv.get(timeout=5) == "again"
    # Any other child of the process still takes its own references while it runs.
    reader, writer = multiprocessing.get_context("fork").Pipe(False)
    other = multiprocessing.get_context("fork").Process(target=lambda: writer.send(manager_refcounts()))
    other.start()
    assert reader.recv() == {name: count + 1 for name, count in before.items()}
    other.join(10)
    assert other.exitcode == 0 and manager_refcounts() == before


def cut_off_child(request, jdata, vhost, request_id, *args):
    if request_id == "cut":
        # A call on the lent manager connection whose reply comes a second later, to nobody: the
        # child ends before it.
        vexa_core.q_dv._tls.connection.send((vexa_core.q_dv._id, "get", (True, 1.0), {}))
        os.kill(os.getpid(), signal.SIGKILL)
    request.sendall(f"{request_id},{vexa_core.ns.mark}".encode())


def test_a_connection_lent_to_a_child_cut_off_mid_call_is_not_reused(log, child, plenty_of_memory, capfd):
    """Its next user (the handler's own event of the failure, first) would read the reply meant for
    the child."""
    vexa_core.ns.mark = "parent"
    drain(vexa_core.q_dv)
    child(cut_off_child)
    with serve(log, mlvh_list=["*"]) as server:
        assert exchange(server.server_address, record(request_id="cut")) == b"cut,4"
        answers = [exchange(server.server_address, record(request_id=f"r{i}"), timeout=20) for i in range(5)]
    assert answers == [f"r{i},parent".encode() for i in range(5)]
    assert "An error occurred while storing event" not in capfd.readouterr().out
    assert [e["description"] for e in drain(vexa_core.q_ec) if e["level"] == "error"] == [
        "ML: a failure occurred while processing request cut (shop.test) by behavioral model: exit code -9"]



def test_child_end_releases_the_permit_at_once(log, child, plenty_of_memory, monkeypatch):
    monkeypatch.setattr(vexa_core, "wait_scale", 10)  # a one-second poll would hold it 10 s
    child(quick_child)
    before = vexa_core.ai_semaphore.get_value()
    with serve(log, mlvh_list=["*"]) as server:
        start = time.monotonic()
        assert exchange(server.server_address, record()) == b"req-1,0"
        elapsed = time.monotonic() - start
    assert elapsed < 3
    assert vexa_core.ai_semaphore.get_value() == before


@pytest.mark.parametrize("target", [sleeping_child, stubborn_child])
def test_time_out_ends_the_child_before_answering_4(log, child, plenty_of_memory, monkeypatch, target):
    monkeypatch.setattr(vexa_core, "wait_scale", 0.01)  # the 60 s budget becomes 0.6 s
    child(target)
    before = vexa_core.ai_semaphore.get_value()
    children = child_processes()
    with serve(log, mlvh_list=["*"]) as server:
        start = time.monotonic()
        assert exchange(server.server_address, record()) == b"req-1,4"  # never followed by "late"
        assert 0.5 < time.monotonic() - start < 10
    assert entries(log, "ERROR") == [
        "ML: a timeout occurred while processing request req-1 (shop.test) by behavioral model"]
    assert child_processes() <= children  # earlier tests' children may be reaped meanwhile
    assert vexa_core.ai_semaphore.get_value() == before


@pytest.mark.parametrize("target, code", [(killed_child, -signal.SIGKILL), (failing_exit_child, 3)])
def test_failed_child_is_answered_at_once(log, child, plenty_of_memory, monkeypatch, target, code):
    monkeypatch.setattr(vexa_core, "wait_scale", 0.5)  # a 30 s budget, which must not be waited out
    child(target)
    with serve(log, mlvh_list=["*"]) as server:
        start = time.monotonic()
        assert exchange(server.server_address, record()) == b"req-1,4"
        assert time.monotonic() - start < 5
    assert entries(log, "ERROR") == [
        f"ML: a failure occurred while processing request req-1 (shop.test) by behavioral model: exit code {code}"]


def test_submission_error_ends_the_child(log, child, plenty_of_memory, monkeypatch):
    child(sleeping_child)
    monkeypatch.setattr(vexa_core, "ai_processing_timeout", "sixty")  # fails once the child runs
    monkeypatch.setattr(vexa_core, "get_available_memory", lambda lg: 777)
    before = vexa_core.ai_semaphore.get_value()
    children = child_processes()
    with serve(log, mlvh_list=["*"]) as server:
        assert exchange(server.server_address, record()) == b""
    (message,) = entries(log, "ERROR")
    assert message.startswith("ML: an error occurred while submitting request req-1 (777 MB memory available): ")
    assert child_processes() <= children  # earlier tests' children may be reaped meanwhile
    assert vexa_core.ai_semaphore.get_value() == before


def test_all_permits_in_use(log, child, plenty_of_memory, monkeypatch):
    import multiprocessing

    semaphore = multiprocessing.get_context("fork").Semaphore(1)
    monkeypatch.setattr(vexa_core, "ai_semaphore", semaphore)
    child(quick_child)
    semaphore.acquire()
    with serve(log, mlvh_list=["*"]) as server:
        sock = socket.create_connection(server.server_address)
        sock.sendall(json.dumps(record()).encode())
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(0.5)
        with pytest.raises(socket.timeout):
            sock.recv(100)  # waits for a permit, however long
        semaphore.release()
        sock.settimeout(10)
        assert sock.recv(100) == b"req-1,0"
        sock.close()
