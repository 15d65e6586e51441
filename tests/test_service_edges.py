"""The service at its edges: a log disk that fills up and empties again, and the signals an operator's
tools send to a running service: SIGHUP, which log rotation sends, opens the log again while serving
goes on; SIGINT and SIGTERM stop it in order, every process of it with it."""
import contextlib
import logging
import os
import re
import signal
import socket

import pytest

import vexa_core
from fixtures import small_disk
from fixtures.process_tree import session_processes
from fixtures.servers import exchange, record
from fixtures.service_run import LOG, ServiceProcess, ServiceSetting, log_entries
from fixtures.waiting import eventually

KEY = "edges-key"

FORMAT = "%(asctime)s %(name)-12s %(levelname)-8s %(message)s"


def file_handler(path):
    handler = vexa_core.LogFileHandler(path, maxBytes=52428800, backupCount=5)
    handler.setFormatter(logging.Formatter(FORMAT))
    return handler


def entry(k):
    return logging.LogRecord("MAIN", logging.INFO, __file__, 1, f"request {k} received " + "x" * 200, None, None)


def test_a_full_log_disk_is_reported_once_not_per_record(capsys):
    handler = file_handler("/dev/full")
    try:
        for k in range(2000):
            handler.handle(entry(k))
    finally:
        with contextlib.suppress(OSError):  # what is still buffered cannot be written either
            handler.close()
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and len(err) < 300, err
    assert "The log file /dev/full cannot be written: [Errno 28] No space left on device" in err


def log_on_filling_disk(directory):
    """On a small disk: a minute of failures, the next minute's count, then the disk emptied."""
    import io
    import sys
    import time

    stderr, sys.stderr = sys.stderr, io.StringIO()
    path = os.path.join(directory, "vexa.log")
    handler = file_handler(path)
    handler.handle(entry("first"))
    small_disk.fill(directory, 0)
    for k in range(2000):
        handler.handle(entry(k))
    within_the_minute = sys.stderr.getvalue()
    vexa_core.wait_scale = 0.0001  # the minute becomes 6 ms
    time.sleep(0.01)
    handler.handle(entry("one more lost"))
    os.remove(os.path.join(directory, "filler"))
    time.sleep(0.01)
    handler.handle(entry("back"))
    handler.close()
    report, sys.stderr = sys.stderr.getvalue(), stderr
    with open(path) as f:
        written = f.read()
    return {"within_the_minute": within_the_minute, "report": report,
            "written": ["request first" in written, "request back" in written]}


def test_log_records_lost_on_a_full_disk_are_counted_and_the_log_resumes(tmp_path):
    directory = tmp_path / "log"
    directory.mkdir()
    if not small_disk.available(directory):
        pytest.skip("mounting a small file system needs root")
    got = small_disk.run_on_small_disk(directory, "64k", "test_service_edges:log_on_filling_disk", str(directory))
    assert got["within_the_minute"].count("\n") == 1, got
    lines = got["report"].splitlines()
    assert len(lines) == 3, lines
    lost = re.match(r"(\d+) more log record\(s\) could not be written to .*vexa.log: \[Errno 28\]", lines[1])
    assert lost and 1900 <= int(lost.group(1)) <= 2000, lines  # all but what the disk's last bytes took
    assert lines[2].endswith("is written again; 0 log record(s) could not be written since the last report")
    assert got["written"] == [True, True]


@pytest.fixture
def running(tmp_path):
    """The whole service, started against the WAF API stand-in, serving on its three ports."""
    setting = ServiceSetting(tmp_path, KEY, "geo-edges")
    service = ServiceProcess(setting.root, **setting.env)
    service.ports, service.recorder = setting.ports, setting.recorder
    try:
        service.wait_for(lambda log: f"Kelvora AI VEXA running on 127.0.0.1:{setting.ports['ml']}" in log, 60)
        yield service
    finally:
        service.stop()
        setting.close()


def answers(service):
    ml = ("127.0.0.1", service.ports["ml"])
    return exchange(ml, record("edge-1", vhost="shop.test"), timeout=10)


def test_sighup_opens_the_log_again_and_the_service_keeps_serving(running):
    log_file = running.root + LOG
    os.rename(log_file, log_file + ".1")  # what a rotation script does before it signals
    os.kill(running.proc.pid, signal.SIGHUP)
    eventually(lambda: os.path.exists(log_file), 10, "the log file opened again")
    running.wait_for(lambda log: any("received SIGHUP" in m for m in log), 10)
    assert answers(running) == b"edge-1,2"
    assert running.proc.poll() is None
    # The entry is in the new file (with whatever came after the reopening), not in the renamed one.
    with open(log_file + ".1") as f:
        assert "received SIGHUP" not in f.read()
    assert "vexa_main restart" not in running.recorder.calls()


# A service manager stops a service by signalling every process of its group at once.
@pytest.mark.parametrize("signum, whole_group", [(signal.SIGINT, False), (signal.SIGTERM, False),
                                                 (signal.SIGTERM, True)],
                         ids=["SIGINT", "SIGTERM", "SIGTERM-to-the-group"])
def test_sigint_and_sigterm_stop_the_service_in_order(running, signum, whole_group):
    main_pid = running.proc.pid
    assert answers(running) == b"edge-1,2"
    eventually(lambda: len(session_processes(main_pid)) >= 4, 30,
               "the manager, the analysis image and its helpers")
    if whole_group:
        os.killpg(main_pid, signum)
    else:
        os.kill(main_pid, signum)
    assert running.wait(30) == 0
    eventually(lambda: session_processes(main_pid) == [], 10,
               lambda: "every process of the service to end: {}".format(session_processes(main_pid)))
    entries = log_entries(running.root)
    name = signal.Signals(signum).name
    stop = [k for k, (_, m) in enumerate(entries) if m == f"Kelvora AI VEXA stops: {name} received"]
    assert len(stop) == 1, entries[-10:]
    assert [e for e in entries[stop[0]:] if e[0] in ("ERROR", "WARNING")] == []
    assert "vexa_main restart" not in running.recorder.calls()
    assert running.stderr() == ""
    for port in running.ports.values():
        with socket.socket() as s:
            s.bind(("127.0.0.1", port))
