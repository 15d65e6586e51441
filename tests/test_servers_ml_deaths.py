"""Processes of the ML port killed or stopped under load, as the kernel's out-of-memory killer, an
operator or the service itself would: the log, the events and the DV records keep flowing, a record
cut off by its writer's end never arrives in part, and a stopped helper holds no request past the
take limit."""
import multiprocessing
import os
import random
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import platform

import psutil
import pytest

import vexa_core
from fixtures.process_tree import busy_children, children, kill_one
from fixtures.servers import exchange, ml_server, record, serving
from fixtures.service_log import queue_logger
from fixtures.values import drain
from fixtures.waiting import eventually

SILENT = "ML: the helper process of the analysis children started no job within"


@pytest.fixture
def service_log(tmp_path):
    """The service's logging frame: a logger putting on a process queue, whose listener thread writes
    the log file. Gives the logger and a reader of the file's lines."""
    path = tmp_path / "vexa.log"
    log, close = queue_logger(path, f"vexa-deaths-{path.parent.name}")
    yield log, lambda: path.read_text(errors="replace").splitlines()
    close()


def chatty_child(request, jdata, vhost, request_id, kw_resp_3, kw_resp_4, ml_vhost, rf, vect, mode, schemas,
                 log, debug):
    """Logs and queues as an analysis does, with long entries, so that a kill often finds it writing."""
    for k in range(3):
        log.info(f"step {request_id} {k} " + "x" * 30000)
    vexa_core.log_processing(log, "info", "ml", f"child {request_id}")
    vexa_core.q_dv.put({"request_id": request_id})
    request.sendall(f"{request_id},0".encode())


def helpers():
    """The children of the analysis image, this process's child that has children of its own (the
    manager has none)."""
    return [helper for image in children(os.getpid()) for helper in children(image)]


def steady_load(address, stop, answers, concurrency):
    def one_thread(t):
        k = 0
        while not stop.is_set():
            rid = f"load{t}-{k}"
            answers.append((rid, exchange(address, record(request_id=rid), timeout=120)))
            k += 1

    pool = ThreadPoolExecutor(concurrency)
    return pool, [pool.submit(one_thread, t) for t in range(concurrency)]


def test_random_kills_under_load_leave_the_log_events_and_dv_flowing(service_log, plenty_of_memory, monkeypatch):
    log, lines = service_log
    monkeypatch.setattr(vexa_core, "ai_processing", chatty_child)
    monkeypatch.setattr(vexa_core, "analysis_helpers", 2)
    monkeypatch.setattr(vexa_core, "wait_scale", 0.25)  # a 15 s budget, a take limit of 1.25 s
    drain(vexa_core.q_ec), drain(vexa_core.q_dv)
    rng = random.Random(37)
    stop, answers = threading.Event(), []
    with serving(ml_server(log, mlvh_list=["*"], models=({}, {}))) as server:
        pool, load = steady_load(server.server_address, stop, answers, 4)
        kills = 0
        try:
            eventually(lambda: len(answers) >= 8, 60, "the load under way")
            deadline = time.monotonic() + 300
            while kills < 120:
                assert time.monotonic() < deadline, f"{kills} kills only: no process left to kill"
                kills += kill_one(helpers() if kills % 40 == 39 else busy_children(helpers()), rng)
                time.sleep(rng.uniform(0, 0.01))
        finally:
            stop.set()
            for f in load:
                f.result()
            pool.shutdown()
        drain(vexa_core.q_ec), drain(vexa_core.q_dv)
        size = len(lines())
        ids = [f"after{i}" for i in range(16)]
        with ThreadPoolExecutor(4) as after:
            assert list(after.map(lambda rid: exchange(server.server_address, record(request_id=rid)), ids)) == [
                f"{rid},0".encode() for rid in ids]
    assert all(a in (f"{rid},0".encode(), f"{rid},4".encode()) for rid, a in answers)
    eventually(lambda: all(f"INFO child {rid}" in lines()[size:] for rid in ids), 60,
               "the entries of the requests after the kills")
    events = [e["description"] for e in drain(vexa_core.q_ec) if isinstance(e, dict)]
    assert set(f"child {rid}" for rid in ids) <= set(events)
    assert set(ids) <= {r["request_id"] for r in drain(vexa_core.q_dv) if isinstance(r, dict)}
    # Every entry written is whole: none is the part of one.
    for line in lines():
        if line.startswith("INFO step "):
            assert line.endswith("x" * 30000)


SENDTO = {"x86_64": 44, "aarch64": 206}.get(platform.machine())


def cut_off_while_logging(request, jdata, vhost, request_id, kw_resp_3, kw_resp_4, ml_vhost, rf, vect, mode,
                          schemas, log, debug):
    """Ends by SIGKILL while it writes a 64 MiB entry: once its thread is seen waiting in a send."""
    writer = threading.get_native_id()
    writing = threading.Event()

    def in_send():
        with open(f"/proc/self/task/{writer}/syscall") as f:
            return f.read().split()[0] == str(SENDTO)

    def killer():
        writing.wait()
        while not in_send():
            pass
        os.kill(os.getpid(), signal.SIGKILL)

    threading.Thread(target=killer, daemon=True).start()
    log.info("before " + request_id)
    entry = "huge " + "y" * (64 << 20)
    writing.set()
    log.info(entry)


@pytest.mark.skipif(SENDTO is None, reason="the send system call's number is known for x86_64 and aarch64")
def test_a_record_cut_off_by_its_writer_s_end_is_dropped_whole(service_log, plenty_of_memory, monkeypatch):
    log, lines = service_log

    def child(request, jdata, vhost, request_id, *args):
        if request_id == "cut":
            cut_off_while_logging(request, jdata, vhost, request_id, *args)
        log.info("whole " + request_id)
        request.sendall(f"{request_id},0".encode())

    monkeypatch.setattr(vexa_core, "ai_processing", child)
    with serving(ml_server(log, mlvh_list=["*"], models=({}, {}))) as server:
        assert exchange(server.server_address, record(request_id="cut"), timeout=120) == b"cut,4"
        assert exchange(server.server_address, record(request_id="next")) == b"next,0"
    eventually(lambda: "INFO whole next" in lines(), 30, "the next request's entry")
    text = lines()
    assert "INFO before cut" in text
    assert not any("huge" in line or line.startswith("y") for line in text)
    assert (f"ERROR ML: a failure occurred while processing request cut (shop.test) by behavioral model: exit code "
            f"{-signal.SIGKILL}") in text


def test_a_stopped_helper_under_load_is_replaced_and_its_jobs_served(log, plenty_of_memory, monkeypatch):
    def child(request, jdata, vhost, request_id, *args):
        request.sendall(f"{request_id},0".encode())

    monkeypatch.setattr(vexa_core, "ai_processing", child)
    monkeypatch.setattr(vexa_core, "analysis_helpers", 2)
    monkeypatch.setattr(vexa_core, "wait_scale", 0.2)  # a 12 s budget; the take limit stays at its 2 s floor
    stop, answers = threading.Event(), []
    with serving(ml_server(log, mlvh_list=["*"], models=({}, {}))) as server:
        started = eventually(lambda: len(helpers()) == 2 and helpers(), 30, "the helpers' children forked ahead")
        pool, load = steady_load(server.server_address, stop, answers, 16)
        try:
            eventually(lambda: len(answers) >= 32, 60, "the load under way")
            stopped = started[0]
            os.kill(stopped, signal.SIGSTOP)
            at_stop = len(answers)
            eventually(lambda: any(m.startswith(SILENT) for m in log.messages("ERROR")), 30,
                       "the stopped helper found silent")
            # Answers keep flowing, also for the jobs the stopped helper had been given.
            eventually(lambda: len(answers) >= at_stop + 64, 60, "answers after the stop")
        finally:
            stop.set()
            for f in load:
                f.result()
            pool.shutdown()
        assert not psutil.pid_exists(stopped) or psutil.Process(stopped).status() == psutil.STATUS_ZOMBIE
    assert all(a == f"{rid},0".encode() for rid, a in answers)
    assert set(log.messages("ERROR")) == {f"{SILENT} 2.0 s; it is ended and a new one is started"}


def test_the_schema_cache_lock_is_free_once_its_holder_is_killed():
    """Analysis children take it to remember a host's schema: one killed meanwhile must not keep it."""
    lock = vexa_core.openapi_schemas_lock
    ctx = multiprocessing.get_context("fork")
    held = ctx.Event()

    def hold():
        lock.acquire()
        held.set()
        time.sleep(60)

    holder = ctx.Process(target=hold)
    holder.start()
    try:
        assert held.wait(30)
        assert not lock.acquire(False)
    finally:
        holder.kill()
        holder.join()
    assert lock.acquire(False)
    lock.release()
    with lock:
        assert not lock.acquire(False)
