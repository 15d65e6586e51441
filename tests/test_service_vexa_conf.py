"""Start-up of the service's main program: vexa.conf, and how main ends.

main runs in a process of its own against a temporary machine root (VEXA_ROOT), with the
`service` recorder first on PATH and short waits.
"""
import os

import pytest

from fixtures.service_run import BASE, KWAF_CONF, log_entries, make_root, messages


DEFAULTS = {"debug": False, "ml": ["127.0.0.1", 5101], "api": ["127.0.0.1", 5102],
            "mgmt": ["127.0.0.1", 5103]}

# (id, vexa.conf or None, expected values over the defaults, messages of the options that failed)
VEXA_CONF_CASES = [
    ("absent", None, {}, []),
    ("section Main", "[Main]\ntcp_socket = 10.0.0.1:1\n", {}, []),
    ("capital option names", "[main]\nTCP_SOCKET = 127.0.0.2:6001\nDebug = ON\n",
     {"ml": ["127.0.0.2", 6001], "debug": True}, []),
    ("vexa_socket wins", "[main]\ntcp_socket=127.0.0.2:6001\nvexa_socket=127.0.0.3:6002\n",
     {"ml": ["127.0.0.3", 6002]}, []),
    ("bad vexa_socket", "[main]\ntcp_socket=127.0.0.2:6001\nvexa_socket=127.0.0.3:abc\n",
     {"ml": ["127.0.0.2", 6001]}, ["vexa_socket"]),
    ("all three", "[main]\ndebug=yes\nvexa_socket=127.0.0.4:7001\napi_socket = 127.0.0.5 : 7002\n"
     "mgmt_socket=127.0.0.6:7003\n",
     {"debug": True, "ml": ["127.0.0.4", 7001], "api": ["127.0.0.5 ", 7002],
      "mgmt": ["127.0.0.6", 7003]}, []),
    ("second colon", "[main]\napi_socket=127.0.0.5:7002:tail\n", {"api": ["127.0.0.5", 7002]}, []),
    ("empty host", "[main]\nmgmt_socket=:7003\n", {"mgmt": ["", 7003]}, []),
    ("no colon", "[main]\nmgmt_socket=7003\n", {}, []),
    ("remark after value", "[main]\napi_socket=127.0.0.5:7002 # local\n", {}, ["api_socket"]),
    ("debug 0", "[main]\ndebug=0\n", {"debug": False}, []),
    ("DEFAULT section", "[DEFAULT]\napi_socket=127.0.0.7:7100\n[main]\n",
     {"api": ["127.0.0.7", 7100]}, []),
    ("interpolation error", "[main]\ntcp_socket=127.0.0.1:%d\n", {}, ["tcp_socket"]),
]


def _addresses(state):
    return {"debug": state["debug"],
            "ml": [state["ml_server_host"], state["ml_server_port"]],
            "api": [state["api_server_host"], state["api_server_port"]],
            "mgmt": [state["mgmt_server_host"], state["mgmt_server_port"]]}


@pytest.fixture(scope="module")
def vexa_conf_runs(run_table):
    return run_table({
        case: (lambda root, c=conf: make_root(root, vexa_conf=c, kwaf_conf=KWAF_CONF))
        for case, conf, _, _ in VEXA_CONF_CASES})


@pytest.mark.parametrize("case_id, conf, expected, failed", VEXA_CONF_CASES,
                         ids=[c[0] for c in VEXA_CONF_CASES])
def test_vexa_conf(vexa_conf_runs, case_id, conf, expected, failed):
    root, state = vexa_conf_runs[case_id]
    assert _addresses(state) == {**DEFAULTS, **expected}
    conf_file = f"{root}{BASE}/vexa.conf"
    log = log_entries(root)
    errors = [m for level, m in log if level == "ERROR"]
    assert [e.split(": ")[0] for e in errors] == [
        f"An error occurred while processing {o} settings from {conf_file}" for o in failed]
    assert [m for m in messages(root) if not m.startswith("An error") and "Base URL" not in m] == [
        "START", "Reading configuration", "Configuration check is complete"]


@pytest.mark.parametrize("conf", [
    "tcp_socket=127.0.0.1:1\n[main]\n",
    "[main]\ndebug=1\ndebug=0\n",
    "[main]\n[main]\n",
    "[main]\njust a line\n",
], ids=["option before section", "option twice", "section twice", "not an option"])
def test_rejected_vexa_conf_ends_main(tmp_path, service, conf):
    root = make_root(tmp_path, vexa_conf=conf, kwaf_conf=KWAF_CONF)
    proc = service(root)
    assert proc.wait() == 0
    assert proc.stdout().strip() == "False"
    assert messages(root) == ["No configuration file vexa.conf found"]
    assert log_entries(root)[0][0] == "ERROR"


def test_an_error_that_ends_main_is_logged(tmp_path, service):
    root = make_root(tmp_path, vexa_conf="[main]\ndebug=maybe\n", kwaf_conf=KWAF_CONF)
    proc = service(root)
    assert proc.wait() != 0
    assert "ValueError: Not a boolean: maybe" in proc.stderr()
    assert log_entries(root) == [("ERROR", "Kelvora AI VEXA stopped on an error: Not a boolean: maybe")]


def test_a_restart_command_that_cannot_start_ends_main(tmp_path, service):
    root = make_root(tmp_path, kwaf_conf="")
    empty = tmp_path / "no-commands"
    empty.mkdir()
    proc = service(root, PATH=str(empty))
    assert proc.wait() != 0
    assert "FileNotFoundError" in proc.stderr()
    log = log_entries(root)
    assert log[-2] == ("INFO", "Kelvora AI VEXA will be restarted")
    assert log[-1][0] == "ERROR"
    assert log[-1][1].startswith("Kelvora AI VEXA stopped on an error: [Errno 2]")
    assert "'service'" in log[-1][1]


def test_without_log_directory_nothing_starts(tmp_path, service):
    root = make_root(tmp_path, log_dir=False, kwaf_conf=KWAF_CONF)
    proc = service(root)
    assert proc.wait() != 0
    assert "FileNotFoundError" in proc.stderr() and "vexa.log" in proc.stderr()
    assert not os.path.exists(f"{root}{BASE}/ml")
