"""The analysis children of the ML port, forked ahead by the server's helper process: a fresh
process per request, the state of the request, one answer per connection however the child ends,
the permits, and the helper's own end."""
import json
import logging
import multiprocessing
import os
import select
import signal
import socket
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import psutil
import pytest

import vexa_core
from fixtures.process_tree import children as children_of
from fixtures.servers import (child_processes, exchange, ml_server, openapi_server, published_schemas, record,
                              serving)
from fixtures.values import drain
from fixtures.waiting import eventually


def pid_child(request, jdata, vhost, request_id, *args):
    request.sendall(f"{request_id},{os.getpid()}".encode())


def parent_child(request, jdata, vhost, request_id, *args):
    """Answers with the process that forked it: its helper."""
    request.sendall(f"{request_id},{os.getppid()}".encode())


def quick_child(request, jdata, vhost, request_id, *args):
    request.sendall(f"{request_id},0".encode())


def killed_after_its_line(request, jdata, vhost, request_id, *args):
    request.sendall(f"{request_id},0".encode())
    os.kill(os.getpid(), signal.SIGKILL)


def state_child(request, jdata, vhost, request_id, kw_resp_3, kw_resp_4, ml_vhost, rf, vect, mode, schemas,
                log, debug):
    """Answers with the schema table it was handed and the false-positive table it reads."""
    table = vexa_core.ns.dv_data_df
    request.sendall(json.dumps({"schemas": schemas, "fp": None if table is None else table.to_dict("list")}).encode())


@pytest.fixture
def analysis(monkeypatch):
    """Chooses the analysis the children run; set before the server (and its helper) exists."""
    def use(target):
        monkeypatch.setattr(vexa_core, "ai_processing", target)
    return use


def image_and_helpers(before):
    """The analysis image that a server's construction added to this process's children (the
    helpers are forked from it, not from this process), and its children: the helpers."""
    (image,) = child_processes() - before
    return image, set(children_of(image))


@pytest.fixture
def helpers_of(monkeypatch):
    """The `count` helper processes that a server's construction forks from its analysis image."""
    def started(make_server, count):
        monkeypatch.setattr(vexa_core, "analysis_helpers", count)
        before = child_processes()
        server = make_server()
        _, helpers = image_and_helpers(before)
        assert len(helpers) == count
        return server, helpers
    return started


def gated_child(gate):
    """Answers once the file `gate` exists."""
    def child(request, jdata, vhost, request_id, *args):
        while not os.path.exists(gate):
            time.sleep(0.01)
        request.sendall(f"{request_id},0".encode())
    return child


def kill_and_wait(pid):
    """SIGKILL, and back once the process has ended (left unreaped for its parent's own wait)."""
    watch = os.pidfd_open(pid)
    try:
        os.kill(pid, signal.SIGKILL)
        select.select([watch], [], [])
    finally:
        os.close(watch)


def inet_sockets(pid):
    return psutil.Process(pid).net_connections("inet")


def idle_helper_descriptors(helper):
    """How many descriptors the helper holds once its children are forked ahead and wait."""
    def settled():
        before = len(os.listdir(f"/proc/{helper}/fd"))
        children = children_of(helper)
        time.sleep(0.1)
        same = len(children) == len(children_of(helper)) >= 8 and len(os.listdir(f"/proc/{helper}/fd")) == before
        return same and before

    return eventually(settled, 20, "the helper's children forked ahead")


def serve(log, **kw):
    kw.setdefault("mlvh_list", ["*"])
    kw.setdefault("models", ({"uri": "vectoriser"}, {"uri": "classifier"}))
    return serving(ml_server(log, **kw))


def send_all(address, ids, concurrency):
    with ThreadPoolExecutor(concurrency) as pool:
        return list(pool.map(lambda rid: exchange(address, record(request_id=rid)), ids))


def test_one_fresh_process_per_request(log, analysis, plenty_of_memory, helpers_of):
    analysis(pid_child)
    server, helpers = helpers_of(lambda: ml_server(log, mlvh_list=["*"], models=({}, {})), 2)
    ids = [f"r{i}" for i in range(200)]
    with serving(server):
        answers = send_all(server.server_address, ids, 8)
    pids = [int(a.decode().split(",")[1]) for a in answers]
    assert [a.decode().split(",")[0] for a in answers] == ids
    assert len(set(pids)) == 200 and not ({os.getpid()} | helpers) & set(pids)
    assert not log.messages("ERROR")


def parents(answers):
    return [int(a.decode().split(",")[1]) for a in answers]


def test_helpers_take_the_requests_in_turn_and_one_lost_is_replaced(log, analysis, plenty_of_memory, helpers_of):
    """While the lost helper is renewed its jobs go to the one alive; once renewed, the turn holds again."""
    analysis(parent_child)
    server, helpers = helpers_of(lambda: ml_server(log, mlvh_list=["*"], models=({}, {})), 2)
    image = psutil.Process(min(helpers)).ppid()
    lost, kept = sorted(helpers)
    with serving(server):
        first = parents(send_all(server.server_address, [f"a{i}" for i in range(20)], 4))
        threads_before = set(threading.enumerate())
        kill_and_wait(lost)
        second = parents(send_all(server.server_address, [f"b{i}" for i in range(20)], 4))
        (new,) = eventually(lambda: len(children_of(image)) == 2 and set(children_of(image)) - {kept, lost}, 20,
                            "the lost helper renewed")
        # The image forks the new helper before its slot takes jobs again; the renewal's own thread
        # (a daemon, unlike the request threads) ends only after that.
        eventually(lambda: not [t for t in threading.enumerate() if t.daemon and t not in threads_before], 20,
                   "the renewal's thread ended")
        third = parents(send_all(server.server_address, [f"c{i}" for i in range(20)], 4))
    assert sorted(first) == sorted([lost, kept] * 10)
    assert set(second) <= {new, kept}
    assert sorted(third) == sorted([new, kept] * 10)
    assert log.messages("ERROR") == [
        f"ML: the helper process of the analysis children ended (exit code {-signal.SIGKILL}); a new one is started"]


def test_children_see_the_state_of_the_request(log, analysis, plenty_of_memory):
    import pandas

    analysis(state_child)
    before = vexa_core.ns.dv_data_df
    fp_table = pandas.DataFrame({"vhost": ["shop.test"], "args": ["page=2"]})
    json_body = dict(analysis_mode=3, body='{"a": 1}')
    try:
        with serve(log) as server:
            first = json.loads(exchange(server.server_address, record(**json_body)))
            vexa_core.ns.dv_data_df = fp_table
            with published_schemas({"shop.test": {"/x": {}}}) as table:
                second = json.loads(exchange(server.server_address, record(**json_body)))
    finally:
        vexa_core.ns.dv_data_df = before
    assert first["schemas"] != table and second["schemas"] == table
    assert second["fp"] == fp_table.to_dict("list") != first["fp"]


def test_child_killed_after_its_line_gets_no_second_answer(log, analysis, plenty_of_memory):
    analysis(killed_after_its_line)
    with serve(log) as server:
        assert exchange(server.server_address, record()) == b"req-1,0"
    assert log.messages("ERROR") == [
        f"ML: a failure occurred while processing request req-1 (shop.test) by behavioral model: exit code "
        f"{-signal.SIGKILL}"]


def test_never_more_analyses_than_permits(log, analysis, plenty_of_memory, monkeypatch, tmp_path):
    spans = tmp_path / "spans"

    def slow_child(request, jdata, vhost, request_id, *args):
        start = time.monotonic()
        time.sleep(0.3)
        with open(spans, "a") as f:
            f.write(f"{start} {time.monotonic()}\n")
        request.sendall(f"{request_id},0".encode())

    monkeypatch.setattr(vexa_core, "ai_semaphore", multiprocessing.get_context("fork").Semaphore(2))
    analysis(slow_child)
    ids = [f"r{i}" for i in range(6)]
    with serve(log) as server:
        assert send_all(server.server_address, ids, 6) == [f"{rid},0".encode() for rid in ids]
    events = []
    for line in spans.read_text().split("\n")[:-1]:
        start, end = map(float, line.split())
        events += [(start, 1), (end, -1)]
    running = [0]
    for _, step in sorted(events):
        running.append(running[-1] + step)
    assert max(running) == 2


def test_every_connection_one_answer_at_64(log, analysis, plenty_of_memory):
    analysis(quick_child)
    ids = [f"r{i}" for i in range(64)]
    barrier = threading.Barrier(64)

    def one(rid):
        barrier.wait()
        return exchange(server.server_address, record(request_id=rid))

    with serve(log) as server:
        with ThreadPoolExecutor(64) as pool:
            answers = list(pool.map(one, ids))
    assert answers == [f"{rid},0".encode() for rid in ids]
    assert not log.messages("ERROR")


def test_helper_death(log, analysis, plenty_of_memory, helpers_of, tmp_path):
    """Requests that a child runs finish as usual, requests the helper still held go to the new
    helper and are analysed there."""
    started = tmp_path / "started"

    def slow_child(request, jdata, vhost, request_id, *args):
        with open(started, "a") as f:
            f.write(request_id + "\n")
        time.sleep(0.6)
        request.sendall(f"{request_id},0".encode())

    analysis(slow_child)
    server, (helper,) = helpers_of(lambda: ml_server(log, mlvh_list=["*"], models=({}, {})), 1)
    with serving(server), ThreadPoolExecutor(6) as pool:
        running = [pool.submit(exchange, server.server_address, record(request_id=f"run{i}")) for i in range(3)]
        eventually(lambda: started.exists() and len(started.read_text().split()) == 3, 20,
                   "three children running")
        os.kill(helper, signal.SIGSTOP)
        held = [pool.submit(exchange, server.server_address, record(request_id=f"held{i}")) for i in range(3)]
        # The running children finish first (a child still running when its helper dies ends with
        # it); meanwhile the three jobs wait on the stopped helper's control channel, unread.
        eventually(lambda: queued_jobs(helper) == 3, 20, lambda: f"{queued_jobs(helper)} jobs queued, not 3")
        eventually(lambda: all(f.done() for f in running), 20, "the running requests answered")
        assert queued_jobs(helper) == 3 and not any(f.done() for f in held)
        os.kill(helper, signal.SIGKILL)
        assert [f.result() for f in running] == [f"run{i},0".encode() for i in range(3)]
        assert [f.result() for f in held] == [f"held{i},0".encode() for i in range(3)]
        assert exchange(server.server_address, record(request_id="after")) == b"after,0"
    assert sorted(started.read_text().split()[3:6]) == [f"held{i}" for i in range(3)]
    assert log.messages("ERROR") == [
        f"ML: the helper process of the analysis children ended (exit code {-signal.SIGKILL}); a new one is started"]


# A job's message on a helper's control channel: its tag and its 8-byte id.
JOB_MESSAGE = 9


def queued_jobs(pid):
    """The jobs waiting unread on the process's control channel, from the receive queues of its
    sequenced-packet sockets as the kernel reports them (`ss`)."""
    out = subprocess.run(["ss", "-x", "-a", "-p", "-H"], capture_output=True, text=True, check=True).stdout
    queued = sum(int(line.split()[2]) for line in out.splitlines()
                 if line.startswith("u_seq") and f"pid={pid}," in line)
    assert queued % JOB_MESSAGE == 0
    return queued // JOB_MESSAGE


def timed_exchanges(address, ids, concurrency):
    """Each answer with how long it took, in seconds."""
    def one(rid):
        began = time.monotonic()
        answer = exchange(address, record(request_id=rid))
        return answer, time.monotonic() - began
    with ThreadPoolExecutor(concurrency) as pool:
        return list(pool.map(one, ids))


IMAGE_LOST = "ML: the analysis image that the helpers are forked from is lost ("


def test_a_stopped_image_with_a_helper_killed_leaves_the_port_answering(log, analysis, plenty_of_memory,
                                                                        helpers_of, service_cmd):
    """While the killed helper's renewal waits for the stopped image, every job goes to the helper
    alive, none waits for the image; the image that does not answer within its limit (5 s) is
    reported once, with one restart order, and the helper alive keeps serving."""
    analysis(parent_child)
    server, helpers = helpers_of(lambda: ml_server(log, mlvh_list=["*"], models=({}, {})), 2)
    lost, kept = sorted(helpers)
    image = psutil.Process(lost).ppid()
    with serving(server):
        os.kill(image, signal.SIGSTOP)
        try:
            kill_and_wait(lost)
            during = timed_exchanges(server.server_address, [f"a{i}" for i in range(40)], 8)
            eventually(lambda: any(m.startswith(IMAGE_LOST) for m in log.messages("ERROR")), 30,
                       "the image reported")
            after = timed_exchanges(server.server_address, [f"b{i}" for i in range(40)], 8)
        finally:
            os.kill(image, signal.SIGCONT)
    for batch, answers in (("a", during), ("b", after)):
        assert [a for a, _ in answers] == [f"{batch}{i},{kept}".encode() for i in range(40)]
        assert max(t for _, t in answers) < 5
    assert [m for m in log.messages("ERROR") if m.startswith("ML:")] == [
        IMAGE_LOST + "the analysis image did not answer within 5.0 s); no helper can be started until the service "
        "restarts"]
    assert service_cmd.calls() == ["vexa_main restart"]


def test_a_killed_image_is_reported_once_with_one_restart_order(log, analysis, plenty_of_memory, helpers_of,
                                                                  service_cmd):
    """A killed image takes its helpers with it: every request gets its 4 at once, and the image's
    end is one entry and one restart order, not one per request."""
    analysis(quick_child)
    server, helpers = helpers_of(lambda: ml_server(log, mlvh_list=["*"], models=({}, {})), 2)
    image = psutil.Process(min(helpers)).ppid()
    with serving(server):
        kill_and_wait(image)
        for helper in helpers:
            eventually(lambda: gone(helper), 20, "the helpers ended with their image")
        answers = send_all(server.server_address, [f"r{i}" for i in range(40)], 8)
    assert answers == [f"r{i},4".encode() for i in range(40)]
    assert len([m for m in log.messages("ERROR") if m.startswith(IMAGE_LOST)]) == 1
    assert service_cmd.calls() == ["vexa_main restart"]


def gone(pid):
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


def test_helper_and_children_hold_only_what_they_use(log, analysis, plenty_of_memory, helpers_of, tmp_path):
    """No helper nor child holds a listening socket or another connection's socket, a replacement
    helper forked while connections are in flight holds what the first one held, and the children
    running when their helper is killed end with it."""
    gate = tmp_path / "gate"
    analysis(gated_child(str(gate)))
    # The main process's other listening sockets.
    others = [openapi_server(log), vexa_core.MGMTServer("key", "token", {}, {}, "127.0.0.1", 0, log, False)]
    before = child_processes()
    server, (first,) = helpers_of(lambda: ml_server(log, mlvh_list=["*"], models=({}, {})), 1)
    port = server.server_address[1]
    idle_peers = []
    try:
        with serving(server), ThreadPoolExecutor(4) as pool:
            held = idle_helper_descriptors(first)
            assert all(inet_sockets(pid) == [] for pid in [first] + children_of(first))
            # Connections in flight while the replacement is forked: peers that have sent nothing yet,
            # and four analyses whose children wait at the gate.
            idle_peers = [socket.create_connection(server.server_address) for _ in range(5)]
            running = [pool.submit(exchange, server.server_address, record(request_id=f"r{i}")) for i in range(4)]

            def busy_children():
                busy = [pid for pid in children_of(first) if inet_sockets(pid)]
                return len(busy) == 4 and busy

            busy = eventually(busy_children, 20, "four children busy")
            for pid in busy:  # its own connection, nothing else
                (own,) = inet_sockets(pid)
                assert own.laddr.port == port

            image = psutil.Process(first).ppid()
            kill_and_wait(first)
            assert [f.result() for f in running] == [f"r{i},4".encode() for i in range(4)]
            # They end through the parent-death signal, which arrives on its own time.
            eventually(lambda: all(gone(pid) for pid in busy), 10, "the busy children end with their helper")
            (second,) = eventually(lambda: set(children_of(image)) - {first} or None, 20, "a new helper")
            assert idle_helper_descriptors(second) == held
            assert all(inet_sockets(pid) == [] for pid in [second] + children_of(second))
            for peer in idle_peers:
                peer.close()
            gate.touch()
            assert exchange(server.server_address, record(request_id="after")) == b"after,0"
    finally:
        for peer in idle_peers:
            peer.close()
        for other in others:
            other.server_close()


class KillsTheNewHelper(logging.Handler):
    """Kills the helper that a renewal has just started, before the handler's resend: the helper lost
    twice around one hand-over."""

    def __init__(self, image):
        super().__init__()
        self.image = image
        self.known = set(children_of(image))
        self.armed = True

    def emit(self, record):
        if self.armed and record.getMessage().startswith("ML: the helper process of the analysis children ended"):
            self.armed = False
            for pid in set(children_of(self.image)) - self.known:
                kill_and_wait(pid)


def test_every_connection_gets_one_line_when_the_helper_is_lost_twice(log, analysis, plenty_of_memory, helpers_of):
    analysis(quick_child)
    server, (first,) = helpers_of(lambda: ml_server(log, mlvh_list=["*"], models=({}, {})), 1)
    log.addHandler(KillsTheNewHelper(psutil.Process(first).ppid()))
    ids = [f"r{i}" for i in range(8)]
    with serving(server):
        kill_and_wait(first)
        # Alone, the first request meets both losses: its job is refused after the second.
        assert exchange(server.server_address, record(request_id="alone")) == b"alone,4"
        answers = send_all(server.server_address, ids, 8)
        assert exchange(server.server_address, record(request_id="after")) == b"after,0"
    assert [a.decode().rsplit(",", 1)[0] for a in answers] == ids
    codes = [a.decode().rsplit(",", 1)[1] for a in answers]
    assert set(codes) <= {"0", "4"}
    assert any(m.startswith("ML: an error occurred while submitting request alone") for m in log.messages("ERROR"))


def test_a_native_failure_in_a_child_ends_it_with_its_failure_code(log, analysis, plenty_of_memory, helpers_of,
                                                                   capfd):
    """A child that cannot allocate the job it reads fails like any failed analysis (the 4), and ends
    its own way, not through the process facility's exit path."""
    analysis(quick_child)
    server, (helper,) = helpers_of(lambda: ml_server(log, mlvh_list=["*"], models=({}, {})), 1)
    big = "a" * (36 << 20)  # read by the child in one allocation, beyond the allocator's heap
    with serving(server):
        idle_helper_descriptors(helper)
        for pid in children_of(helper):
            room = psutil.Process(pid).memory_info().vms + (16 << 20)
            psutil.Process(pid).rlimit(psutil.RLIMIT_AS, (room, room))
        assert exchange(server.server_address, record(request_id="big", body=big), timeout=120) == b"big,4"
    assert log.messages("ERROR") == [
        "ML: a failure occurred while processing request big (shop.test) by behavioral model: exit code 1"]
    err = capfd.readouterr().err
    assert "analysis child: " in err and "Traceback" not in err


def test_hung_helper_is_replaced(log, analysis, plenty_of_memory, helpers_of, monkeypatch):
    """A helper that stops serving holds no handler beyond its take limit (5 s, here its floor of 2 s)
    nor beyond its budget (60 s, here 1.2 s): the helper is replaced, its jobs get a 4, and the next
    request is served."""
    monkeypatch.setattr(vexa_core, "wait_scale", 0.02)
    analysis(quick_child)
    server, (helper,) = helpers_of(lambda: ml_server(log, mlvh_list=["*"], models=({}, {})), 1)
    ids = [f"r{i}" for i in range(4)]
    with serving(server):
        os.kill(helper, signal.SIGSTOP)
        answers = send_all(server.server_address, ids, 4)
        assert exchange(server.server_address, record(request_id="after")) == b"after,0"
    assert [a.decode().rsplit(",", 1)[0] for a in answers] == ids
    assert {a.decode().rsplit(",", 1)[1] for a in answers} <= {"0", "4"}
    assert any(m.startswith("ML: the helper process of the analysis children started no job within")
               for m in log.messages("ERROR"))


def test_closed_server_leaves_no_helper(log):
    before = child_processes()
    with serve(log):
        _, helpers = image_and_helpers(before)
        assert len(helpers) == vexa_core.analysis_helpers
    assert child_processes() <= before and all(gone(pid) for pid in helpers)


def test_children_log_through_the_service_queue(analysis, plenty_of_memory):
    """The service's logger puts on a process queue (its listener writes the file); what a child logs
    there and its events reach the service, although the child ends without the usual exit."""
    import logging
    from logutils.queue import QueueHandler

    def logging_child(request, jdata, vhost, request_id, kw_resp_3, kw_resp_4, ml_vhost, rf, vect, mode, schemas,
                      log, debug):
        vexa_core.log_processing(log, "info", "ml", f"child {request_id}")
        request.sendall(f"{request_id},0".encode())
        for k in range(100):  # the last thing before the child ends
            log.info(f"late {request_id} {k}")

    records = multiprocessing.get_context("fork").Queue(-1)
    messages = []
    reader = threading.Thread(target=lambda: messages.extend(iter(lambda: records.get().getMessage(), "end")))
    reader.start()  # the service's listener, which keeps the queue flowing
    log = logging.getLogger("vexa-children-queue")
    log.setLevel(logging.INFO)
    log.propagate = False
    handler = QueueHandler(records)
    log.addHandler(handler)
    analysis(logging_child)
    try:
        with serve(log) as server:
            assert send_all(server.server_address, [f"r{i}" for i in range(5)], 5) == [
                f"r{i},0".encode() for i in range(5)]
    finally:
        log.info("end")
        reader.join(10)
        log.removeHandler(handler)
    assert sorted(m for m in messages if m.startswith("child")) == [f"child r{i}" for i in range(5)]
    assert len([m for m in messages if m.startswith("late")]) == 500
    events = [e["description"] for e in drain(vexa_core.q_ec) if isinstance(e, dict)]
    assert sorted(e for e in events if e.startswith("child")) == [f"child r{i}" for i in range(5)]


def test_the_image_warm_up_reaches_neither_the_log_nor_the_manager(tmp_path):
    """The image analyses a few requests of its own before its first helper, with the module's real
    routines: none of their records reaches the log's file or its process queue, none of their events
    or DV records the manager's queues; a request served afterwards reaches all of them as before."""
    from logutils.queue import QueueHandler
    from fixtures.models import zone_models

    drain(vexa_core.q_ec), drain(vexa_core.q_dv)
    records = multiprocessing.get_context("fork").Queue(-1)
    log = logging.getLogger("vexa-warm-up-outlets")
    log.setLevel(logging.DEBUG)
    log.propagate = False
    written = tmp_path / "log"
    handlers = [logging.FileHandler(written), QueueHandler(records)]
    for handler in handlers:
        log.addHandler(handler)
    try:
        vects, rfs = zone_models()
        with serving(ml_server(log, debug=True, mlvh_list=["shop.test"], models=(vects, rfs))) as server:
            # The image has its models, warmed up, once the server exists.
            assert written.read_text() == "" and records.empty()
            assert drain(vexa_core.q_ec) == [] and drain(vexa_core.q_dv) == []
            answer = exchange(server.server_address, record(args="1 union select password from users", blocked=1))
    finally:
        for handler in handlers:
            log.removeHandler(handler)
            handler.close()
    assert answer == b"req-1,1,ARGS"
    assert "Request req-1 (shop.test) processing result" in written.read_text()
    assert "warm-up" not in written.read_text()
    events = [e["description"] for e in drain(vexa_core.q_ec) if isinstance(e, dict)]
    assert any("req-1" in e for e in events) and not any("warm-up" in e for e in events)
    assert [json.loads(r)[0]["request_id"] for r in drain(vexa_core.q_dv)] == ["req-1"]


def kernel_collapses_into_huge_pages():
    """Whether this kernel maps resident anonymous memory with huge pages when asked (Linux 6.1 and
    later, unless the system forbids huge pages)."""
    import ctypes
    import mmap
    huge = 2 << 20
    area = mmap.mmap(-1, 2 * huge, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    try:
        area.write(b"x" * (2 * huge))
        start = ctypes.addressof(ctypes.c_char.from_buffer(area))
        aligned = (start + huge - 1) & ~(huge - 1)
        libc = ctypes.CDLL(None, use_errno=True)
        libc.madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        return libc.madvise(aligned, huge, 25) == 0  # MADV_COLLAPSE
    finally:
        area.close()


def anon_huge_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("AnonHugePages:"):
                return int(line.split()[1])
    return 0


def test_helpers_fork_their_children_from_memory_in_huge_pages(log, analysis, plenty_of_memory, helpers_of):
    """Every fork copies the page tables of its parent: the helpers hold their memory in huge pages
    (one entry for 512 small pages), also after they have started and served."""
    if not kernel_collapses_into_huge_pages():
        pytest.skip("this kernel does not map memory with huge pages on request")
    analysis(quick_child)
    server, helpers = helpers_of(lambda: ml_server(log, mlvh_list=["*"], models=({}, {})), 2)
    with serving(server):
        assert send_all(server.server_address, [f"r{i}" for i in range(40)], 4) == [
            f"r{i},0".encode() for i in range(40)]
        for helper in helpers:
            # Most of an image's memory is the interpreter's objects and the C heap.
            assert anon_huge_kb(helper) >= 8 * 1024, helper
