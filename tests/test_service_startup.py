"""Start-up of the service's main program: file layout, machine identifier, vexa.conf, kwaf.conf,
the WAF API endpoint table, the model set, the order in which the ports open, and how main ends.

main runs in a process of its own against a temporary machine root (VEXA_ROOT), with the
`service` recorder first on PATH and short waits.
"""
import hashlib
import os
import socket
import stat
import subprocess
import sys
import time

import pytest

import vexa_core
from fixtures.api_stub import ApiStub
from fixtures.models import write_models
from fixtures.service_command import ServiceRecorder
from fixtures.service_run import (BASE, FREEBSD_BASE, ServiceProcess, log_entries, make_root,
                                  messages, service_env, start_up_state, start_up_states)
from fixtures.sockets import free_port
from fixtures.waiting import eventually

KWAF_CONF = "kwaf_api_conf host=127.0.0.1:9;\n"
API_URI = "http://127.0.0.1:9/kw-api/"

DIRS = ["ml", "ml/tmp", "ml/tmp/requests", "conf/global", "conf/openapi", "conf/nginx",
        "conf/nginx/ssl", "conf/nginx/ssl/dhparam", "conf/nginx/ssl/certs",
        "conf/nginx/ssl/private"]
FILES = ["conf/openapi/openapi_schemas.json", "ml/dv.json", "conf/global/db/cc.db",
         "conf/global/db/wl.db", "conf/global/db/bl.db", "conf/global/db/erl.db",
         "conf/global/db/settings.db", "conf/global/db/openapi.db", "conf/global/nginx-inc.conf",
         "conf/nginx/nginx.conf", "conf/nginx/vhost.conf", "conf/nginx/upstream.conf"]


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def include_text(b):
    return "\n".join([
        f"include {b}/conf/nginx/nginx.conf;",
        f"include {b}/conf/nginx/vhost.conf;",
        f"include {b}/conf/nginx/upstream.conf;",
        f"include {b}/conf/nginx/ssl/dhparam/*.pem;",
        f"include {b}/conf/nginx/ssl/certs/*.crt;",
        f"include {b}/conf/nginx/ssl/private/*.key;",
    ])


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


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


# --- the module ------------------------------------------------------------------------------------

CORE_NAMES = ["add_url_schema", "pel_openapi_nginx_processing", "bind_socket", "get_api_and_proxy",
              "get_zozov", "get_url_status", "init_session", "load", "get_vhosts_list",
              "get_models_dict", "is_base64", "log_processing", "send_log_to_event_collector",
              "openapi_schemas_processing", "q_dv", "dv_sender", "update_dv_data_df",
              "update_openapi_schemas_data", "vhost_normalization", "MLServer", "MLHandler",
              "OpenAPIServer", "OpenAPIHandler", "MGMTServer", "MGMTHandler"]


def _python(code, tmp_path):
    """Runs code in a fresh interpreter, vexa_core prepared as for a service process."""
    fixtures = os.path.join(os.path.dirname(__file__), "fixtures")
    prelude = (f"import sys\nsys.path.insert(0, {fixtures!r})\n"
               "import service_core\nservice_core.prepare()\nimport vexa_core\n")
    return subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True,
                          timeout=60, env=service_env(VEXA_ROOT=str(tmp_path)))


def test_loading_binds_the_core_names_in_order_and_starts_nothing(tmp_path):
    out = _python("import vexa\n"
                  "names = [n for n in vars(vexa) if not n.startswith('_') and n != 'main']\n"
                  "print(names)\n"
                  "print(all(getattr(vexa, n) is getattr(vexa_core, n) for n in names))\n"
                  "print(callable(vexa.main))\n", tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [repr(CORE_NAMES), "True", "True"]
    assert not os.path.exists(tmp_path / "var")


def test_a_name_missing_from_the_core_fails_the_import(tmp_path):
    out = _python("del vexa_core.get_zozov\nimport vexa\n", tmp_path)
    assert out.returncode != 0
    assert "ImportError: cannot import name 'get_zozov' from 'vexa_core'" in out.stderr


# --- file layout and machine identifier ---------------------------------------------------------


def test_fresh_installation_gets_the_whole_layout(tmp_path, service_cmd):
    root = make_root(tmp_path, kwaf_conf=KWAF_CONF)
    state = start_up_state(root)
    b = root + BASE

    assert state["conf_base_dir"] == b
    assert state["vexa_dirs"] == [f"{b}/{d}" for d in DIRS]
    assert state["vexa_files"] == [f"{b}/{f}" for f in FILES]
    for d in DIRS:
        assert os.path.isdir(f"{b}/{d}"), d
    for f in FILES:
        assert os.path.isfile(f"{b}/{f}"), f
        if not f.endswith("nginx-inc.conf"):
            assert os.path.getsize(f"{b}/{f}") == 0, f
    with open(f"{b}/conf/global/nginx-inc.conf", newline="") as f:
        assert f.read() == include_text(b)
    # The private-key directory is the service's own, whatever the file-creation mask.
    assert stat.S_IMODE(os.stat(f"{b}/conf/nginx/ssl/private").st_mode) & 0o077 == 0
    assert all(level == "INFO" for level, _ in log_entries(root))
    assert service_cmd.calls() == []


@pytest.mark.parametrize("value, limit", [(None, 1 << 30), ("5000", 5000), ("5k", 1 << 30)])
def test_model_archive_size_setting(tmp_path, service_cmd, value, limit):
    root = make_root(tmp_path, kwaf_conf=KWAF_CONF)
    env = {} if value is None else {"VEXA_MODELS_MAX_BYTES": value}
    assert start_up_state(root, **env)["models_max_bytes"] == limit


def test_a_second_start_leaves_everything_but_the_include_file(tmp_path, service_cmd):
    root = make_root(tmp_path, kwaf_conf=KWAF_CONF)
    b = root + BASE
    # What the WAF or an earlier start left: content, odd kinds of entries, old times.
    os.makedirs(f"{b}/ml")
    with open(f"{b}/ml/tmp", "w") as f:  # a directory path that is a plain file
        f.write("not a directory")
    os.makedirs(f"{b}/conf/global/db/wl.db")  # a file path that is a directory
    os.makedirs(f"{b}/conf/nginx")
    with open(f"{b}/conf/nginx/nginx.conf", "w") as f:
        f.write("events {}\n")
    with open(f"{b}/conf/global/nginx-inc.conf", "w") as f:
        f.write("stale")
    old = time.time() - 86400
    os.utime(f"{b}/conf/nginx/nginx.conf", (old, old))

    state = start_up_state(root)

    assert state["api_uri"] == API_URI
    with open(f"{b}/ml/tmp") as f:
        assert f.read() == "not a directory"
    assert os.path.isdir(f"{b}/conf/global/db/wl.db")
    with open(f"{b}/conf/nginx/nginx.conf") as f:
        assert f.read() == "events {}\n"
    assert os.path.getmtime(f"{b}/conf/nginx/nginx.conf") == pytest.approx(old)
    with open(f"{b}/conf/global/nginx-inc.conf") as f:
        assert f.read() == include_text(b)
    # ml/tmp is a file, so its child cannot be made: the one failure of this start.
    errors = [m for level, m in log_entries(root) if level == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith(
        f"An error occurred while creating directory {b}/ml/tmp/requests: ")
    assert service_cmd.calls() == ["vexa_main restart"]


SYSTEMS = {
    "none": (None, False),
    "debian": ('NAME="Debian GNU/Linux"\nID=debian\n', False),
    "FreeBSD": ("NAME=FreeBSD\nVERSION=13.2\n", True),
    "FREEBSD": ('PRETTY_NAME="FREEBSD 14"\n', True),
    "freebsd-in-url": ("ID_LIKE=something\nHOME_URL=https://www.freebsd.org/\n", True),
    "unreadable": ("directory", False),
}


def _system_root(os_release):
    def build(root):
        make_root(root, machine_id="linux-id\n", kwaf_conf=KWAF_CONF)
        make_root(root, machine_id=None, base=FREEBSD_BASE, kwaf_conf=KWAF_CONF)
        os.makedirs(f"{root}/var/lib/dbus")
        with open(f"{root}/var/lib/dbus/machine-id", "w") as f:
            f.write("bsd-id\n")
        if os_release == "directory":
            os.makedirs(f"{root}/etc/os-release")
        elif os_release is not None:
            with open(f"{root}/etc/os-release", "w") as f:
                f.write(os_release)
        return root

    return build


@pytest.fixture(scope="module")
def system_runs(run_table):
    return run_table({case: _system_root(os_release) for case, (os_release, _) in SYSTEMS.items()})


@pytest.mark.parametrize("case", SYSTEMS)
def test_system_detection_chooses_base_and_machine_id(system_runs, case):
    os_release, freebsd = SYSTEMS[case]
    root, state = system_runs[case]
    b = root + (FREEBSD_BASE if freebsd else BASE)
    assert state["conf_base_dir"] == b
    assert state["uuid"] == md5("bsd-id\n" if freebsd else "linux-id\n")
    with open(f"{b}/conf/global/nginx-inc.conf") as f:
        assert f.read() == include_text(b)
    errors = [m for level, m in log_entries(root) if level == "ERROR"]
    if os_release == "directory":
        assert len(errors) == 1
        assert errors[0].startswith(f"An error occurred while processing {root}/etc/os-release: ")
    else:
        assert errors == []


MACHINE_IDS = {
    "line-end": ("0123456789abcdef\n", md5("0123456789abcdef\n")),
    "no-line-end": ("0123456789abcdef", md5("0123456789abcdef")),
    "crlf": ("0123456789abcdef\r\n", md5("0123456789abcdef\n")),
    "empty": ("", md5("")),
    "missing": (None, "UUID-ERROR"),
}


@pytest.fixture(scope="module")
def machine_id_runs(run_table):
    return run_table({
        case: (lambda root, c=content: make_root(root, machine_id=c, kwaf_conf=KWAF_CONF))
        for case, (content, _) in MACHINE_IDS.items()})


@pytest.mark.parametrize("case", MACHINE_IDS)
def test_machine_identifier(machine_id_runs, case):
    content, uuid = MACHINE_IDS[case]
    root, state = machine_id_runs[case]
    assert state["uuid"] == uuid
    assert state["headers"] == {"User-Agent": f"Kelvora AI VEXA Service ({uuid})"}
    errors = [m for level, m in log_entries(root) if level == "ERROR"]
    if content is None:
        assert len(errors) == 1 and errors[0].startswith("An error occurred while processing UUID: ")
        # Start-up goes on.
        assert os.path.isdir(f"{root}{BASE}/ml/tmp/requests")
    else:
        assert errors == []


def test_missing_db_directory_fails_each_waf_database_file(tmp_path, service_cmd):
    # The restart command's exit status is not looked at.
    service_cmd.exit_with("vexa_main restart", 1)
    root = make_root(tmp_path, waf_dirs=False, kwaf_conf=KWAF_CONF)
    b = root + BASE
    state = start_up_state(root)
    names = ["cc.db", "wl.db", "bl.db", "erl.db", "settings.db", "openapi.db"]
    fatal = [m for level, m in log_entries(root) if level == "ERROR"]
    assert [m.split(": ")[0] for m in fatal] == [
        f"An error occurred while creating file {b}/conf/global/db/{n}" for n in names]
    assert service_cmd.calls() == ["vexa_main restart"] * 6
    assert not os.path.exists(f"{b}/conf/global/db")
    # Each failure is followed by the restart procedure, and main carries on.
    restarts = [m for m in messages(root) if m == "Kelvora AI VEXA will be restarted"]
    assert len(restarts) == 6 and state["api_uri"] == API_URI


def test_missing_conf_directory(tmp_path, service):
    """Only the model directories can be made; the rest fails entry by entry, the include file last."""
    root = make_root(tmp_path, waf_dirs=False)
    b = root + BASE
    proc = service(root)
    log = proc.wait_for(lambda m: any(x.startswith("File not found: ") for x in m))

    failures = [m.split(": ")[0] for m in log if m.startswith("An error occurred while creating")]
    conf_dirs = [d for d in DIRS if d.startswith("conf/")]
    conf_files = [f for f in FILES if f.startswith("conf/")]
    assert failures == (
        [f"An error occurred while creating directory {b}/{d}" for d in conf_dirs]
        + [f"An error occurred while creating file {b}/{f}" for f in conf_files]
        + [f"An error occurred while creating file {b}/conf/global/nginx-inc.conf"])
    assert log.count("Kelvora AI VEXA will be restarted") == len(failures)
    for d in ["ml", "ml/tmp", "ml/tmp/requests"]:
        assert os.path.isdir(f"{b}/{d}")
    assert os.path.isfile(f"{b}/ml/dv.json")
    assert not os.path.exists(f"{b}/conf")


# --- vexa.conf ------------------------------------------------------------------------------------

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


# --- kwaf.conf -------------------------------------------------------------------------------------

NO_PROXY = {"http": None, "https": None}

# (id, kwaf.conf, api_uri, sys_proxy, api_proxy)
KWAF_CONF_CASES = [
    ("host only", "kwaf_api_conf host=api.local;\n", "http://api.local/kw-api/", {}, {}),
    ("host with kw-api", "kwaf_api_conf host=https://api.local/kw-api;\n",
     "https://api.local/kw-api", {}, {}),
    ("tokens", "kwaf_api_conf host=api.local sys_proxy=none api_proxy=proxy.local:3128;\n",
     "http://api.local/kw-api/", NO_PROXY,
     {"http": "http://proxy.local:3128", "https": "http://proxy.local:3128"}),
    ("sys none, directive none", "kwaf_api_conf host=api.local sys_proxy=none;\n"
     "kwaf_sys_proxy none;\n", "http://api.local/kw-api/", NO_PROXY, {}),
    ("directive before line", "kwaf_sys_proxy none;\n"
     "kwaf_api_conf host=api.local sys_proxy=none;\n", "http://api.local/kw-api/", NO_PROXY, {}),
    ("directives win", "kwaf_api_proxy proxy.local:8080;\n"
     "kwaf_api_conf host=api.local api_proxy=other.local:1 sys_proxy=other.local:2;\n"
     "  kwaf_sys_proxy https://sys.local:3128;\n", "http://api.local/kw-api/",
     {"http": "https://sys.local:3128", "https": "https://sys.local:3128"},
     {"http": "http://proxy.local:8080", "https": "http://proxy.local:8080"}),
    ("blank before semicolon", "kwaf_api_conf host=api.local;\nkwaf_api_proxy proxy.local ;\n",
     "http://api.local/kw-api/", {}, {}),
    ("commented and prefixed", "kwaf_api_conf host=api.local;\n# kwaf_api_conf host=other.local;\n"
     "set kwaf_api_conf host=third.local;\n", "http://api.local/kw-api/", {}, {}),
    ("second line holds host", "kwaf_api_conf sys_proxy=sys.local:1;\n"
     "kwaf_api_conf host=api.local api_proxy=api.local:2;\n", "http://api.local/kw-api/",
     {"http": "http://sys.local:1", "https": "http://sys.local:1"},
     {"http": "http://api.local:2", "https": "http://api.local:2"}),
    ("last host wins", "kwaf_api_conf host=first.local;\nkwaf_api_conf host=second.local;\n",
     "http://second.local/kw-api/", {}, {}),
]


@pytest.fixture(scope="module")
def kwaf_conf_runs(run_table):
    return run_table({case: (lambda root, c=conf: make_root(root, kwaf_conf=c))
                      for case, conf, _, _, _ in KWAF_CONF_CASES})


@pytest.mark.parametrize("case_id, conf, api_uri, sys_proxy, api_proxy", KWAF_CONF_CASES,
                         ids=[c[0] for c in KWAF_CONF_CASES])
def test_kwaf_conf_directives(kwaf_conf_runs, case_id, conf, api_uri, sys_proxy, api_proxy):
    _, state = kwaf_conf_runs[case_id]
    assert (state["api_uri"], state["sys_proxy"], state["api_proxy"]) == (
        api_uri, sys_proxy, api_proxy)


def test_main_waits_for_kwaf_conf_then_restarts_without_base_url(tmp_path, service):
    root = make_root(tmp_path)
    kwaf_conf = f"{root}{BASE}/conf/global/kwaf.conf"
    proc = service(root)
    proc.wait_for(lambda m: m.count(f"File not found: {kwaf_conf}") >= 3)
    with open(kwaf_conf, "w") as f:
        f.write("kwaf_api_conf host=none sys_proxy=sys.local:1;\n")
    assert proc.wait() == 0
    assert proc.stdout().strip() == "False"
    log = log_entries(root)
    assert log[-2:] == [("ERROR", f"Kelvora WAF API URL is not set in {kwaf_conf}"),
                        ("INFO", "Kelvora AI VEXA will be restarted")]
    assert all(m == f"File not found: {kwaf_conf}" for _, m in log[3:-2])
    with open(tmp_path / "service-bin" / "service.calls") as f:
        assert f.read() == "vexa_main restart\n"


# --- endpoint table -------------------------------------------------------------------------------

ENDPOINTS = {
    "get_openapi_base_uri": "get_openapi_",
    "set_dv_data_uri": "set_dv_data_uri",
    "get_dv_data_uri": "get_dv_data_uri",
    "get_dv_hash_uri": "get_dv_hash_uri",
    "get_nginx_status_uri": "nginx/get_status",
    "get_event_status_uri": "get_event_status",
    "set_event_uri": "set_event",
    "get_vhosts_uri": "get_vhosts_list",
    "get_models_uri": "get_models_uri",
}


HOSTS = ["127.0.0.1:9", "http://127.0.0.1:9/kw-api", "HTTP://127.0.0.1:9/kw-api/"]


@pytest.fixture(scope="module")
def endpoint_runs(run_table):
    return run_table({host: (lambda root, h=host: make_root(
        root, kwaf_conf=f"kwaf_api_conf host={h};\n")) for host in HOSTS})


@pytest.mark.parametrize("host", HOSTS)
def test_endpoint_table(endpoint_runs, host):
    root, state = endpoint_runs[host]
    for name, path in ENDPOINTS.items():
        assert state[name] == "http://127.0.0.1:9/kw-api/" + path, name
    assert [m for m in messages(root) if "Base URL" in m] == [
        f"Kelvora WAF API Base URL: {state['api_uri']}"]


def test_proxies_are_logged_without_credentials(tmp_path, service_cmd):
    conf = ("kwaf_api_conf host=127.0.0.1:9 sys_proxy=http://alice:s3cret@sys.local:3128;\n"
            "kwaf_api_proxy https://bob:hunter2@api.local:8443;\n")
    root = make_root(tmp_path, kwaf_conf=conf)
    state = start_up_state(root)
    assert state["api_proxy"]["http"] == "https://bob:hunter2@api.local:8443"
    log = messages(root)
    assert log[-3:] == ["Kelvora WAF API Base URL: http://127.0.0.1:9/kw-api/",
                        "System proxy server: http://***@sys.local:3128",
                        "API proxy server: https://***@api.local:8443"]
    with open(f"{root}/var/log/kwaf/vexa.log") as f:
        text = f.read()
    assert "s3cret" not in text and "hunter2" not in text


NO_BASE_URL = {"no directive": "", "empty host": "kwaf_api_conf host=;\n",
               "host none": "kwaf_api_conf host=none;\n",
               "no host token": "kwaf_api_conf sys_proxy=sys.local:1;\n"}


@pytest.fixture(scope="module")
def no_base_url_runs(run_table, batch_service_cmd):
    before = len(batch_service_cmd.calls())
    runs = run_table({case: (lambda root, c=conf: make_root(root, kwaf_conf=c))
                      for case, conf in NO_BASE_URL.items()})
    # One restart per start-up.
    assert batch_service_cmd.calls()[before:] == ["vexa_main restart"] * len(NO_BASE_URL)
    return runs


@pytest.mark.parametrize("case", NO_BASE_URL)
def test_no_base_url_orders_a_restart(no_base_url_runs, case):
    root, state = no_base_url_runs[case]
    assert state is False
    kwaf_conf = f"{root}{BASE}/conf/global/kwaf.conf"
    assert log_entries(root)[-2:] == [
        ("ERROR", f"Kelvora WAF API URL is not set in {kwaf_conf}"),
        ("INFO", "Kelvora AI VEXA will be restarted")]
    assert not any("proxy server" in m for m in messages(root))


# --- host list, model set and the order in which the ports open -----------------------------------

def _servers_built():
    import socketserver

    return all(getattr(vexa_core, name).__init__ is not socketserver.TCPServer.__init__
               for name in ("MGMTServer", "OpenAPIServer", "MLServer"))


needs_host_list = pytest.mark.skipif(not hasattr(vexa_core, "get_vhosts_list"),
                                     reason="the host-list exchange is not in this build")
needs_servers = pytest.mark.skipif(not (hasattr(vexa_core, "get_vhosts_list") and _servers_built()),
                                   reason="the server constructors are not in this build")


def host_list_answer(patterns):
    return repr({"status": "success", "vhosts_list": repr(patterns)})


# (id, host list, model files: model key -> "pair" | "rf only" | "bad vect", debug)
MODEL_CASES = {
    "loaded and refused": (
        ["*", "*.shop.test", "sub_shop.test", "api.test", "half.test", "broken.test"],
        {"all": "pair", "sub_shop.test": "pair", "half.test": "rf only", "broken.test": "bad vect"},
        False),
    "none loaded": (["api.test"], {}, False),
    "none loaded, debug": (["api.test"], {}, True),
    "empty host list": ([], {"all": "pair"}, True),
}


def _model_root(api_stub, case, patterns, files, debug):
    def build(root):
        prefix = f"/{len(api_stub.answers)}"
        api_stub.answer(prefix + "/kw-api/get_vhosts_list", host_list_answer(patterns))
        make_root(root, kwaf_conf=f"kwaf_api_conf host={api_stub.base}{prefix};\n",
                  vexa_conf="[main]\ndebug = %s\n" % ("on" if debug else "off"))
        models_dir = f"{root}{BASE}/ml"
        for key, kind in files.items():
            rf_path, vect_path = write_models(models_dir, key)
            if kind == "rf only":
                os.remove(vect_path)
            elif kind == "bad vect":
                with open(vect_path, "wb") as f:
                    f.write(b"not a model file")
        return root

    return build


@pytest.fixture(scope="module")
def model_runs(tmp_path_factory, batch_service_cmd):
    stub = ApiStub()
    try:
        roots = {case: _model_root(stub, case, *spec)(str(tmp_path_factory.mktemp("models")))
                 for case, spec in MODEL_CASES.items()}
        path = batch_service_cmd.directory + os.pathsep + os.environ["PATH"]
        states = start_up_states(list(roots.values()), with_models=True, PATH=path,
                                 VEXA_LIC_KEY="lic-0001")
        keys = [r.body for r in stub.requests]
    finally:
        stub.close()
    return {case: (root, state) for (case, root), state in zip(roots.items(), states)}, keys


@needs_host_list
@pytest.mark.parametrize("case", MODEL_CASES)
def test_model_pairs_loaded_or_refused(model_runs, case):
    runs, keys = model_runs
    patterns, files, debug = MODEL_CASES[case]
    root, state = runs[case]
    # "*" has the model key "all"; "*.shop.test" and "sub_shop.test" share "sub_shop.test".
    loaded = [p for p in state["mlvh_list"]
              if p == "*" or p in ("*.shop.test", "sub_shop.test")]
    assert sorted(state["mlvh_list"]) == sorted(patterns)
    if not patterns:
        # No inventory is taken for an empty list.
        assert (state["models_list"], state["models_dict"]) == ([], {})
        loaded = []
    else:
        assert sorted(state["models_list"]) == sorted(files)
        assert sorted(state["models_dict"]) == sorted(files)
    assert state["models_vh"] == loaded
    zones = list(vexa_core.zones)
    assert state["rf"] == [dict.fromkeys(zones, "RandomForestClassifier")] * len(loaded)
    assert state["vect"] == [dict.fromkeys(zones, "TfidfVectorizer")] * len(loaded)
    assert state["is_predicting"] is bool(loaded)
    log = messages(root)
    assert ("Models have not been loaded" in log) is (debug and bool(patterns) and not loaded)
    if case == "loaded and refused":
        # The refused vectoriser is reported by the loader, the missing one by nobody.
        assert [m for m in log if m.startswith("An error occurred while loading file")] == [
            m for m in log if "broken.test_vect.ml" in m]
        assert not any("half.test" in m for m in log if "error" in m.lower())
        assert not any(m.startswith("An error occurred while loading models") for m in log)
    # The installation key reaches the WAF API, never the log.
    assert all(b"lic-0001" in k for k in keys)
    assert not any("lic-0001" in m for m in log)


@needs_servers
def test_ml_port_opens_only_after_the_host_list(tmp_path, service, api_stub):
    ports = {"ml": free_port(), "api": free_port(), "mgmt": free_port()}
    api_stub.answer("/kw-api/get_vhosts_list", "unavailable", status=503)
    root = make_root(tmp_path, kwaf_conf=f"kwaf_api_conf host={api_stub.base};\n",
                     vexa_conf="[main]\nvexa_socket=127.0.0.1:{ml}\napi_socket=127.0.0.1:{api}\n"
                               "mgmt_socket=127.0.0.1:{mgmt}\n".format(**ports))
    write_models(f"{root}{BASE}/ml", "all")
    # A schema bundle that cannot be read leaves an empty table; the inspection port opens anyway.
    os.makedirs(f"{root}{BASE}/conf/openapi/openapi_schemas.json")

    proc = service(root)
    proc.wait_for(lambda m: f"OpenAPI inspection running on 127.0.0.1:{ports['api']}" in m)
    eventually(lambda: sum(r.path.endswith("get_vhosts_list") for r in api_stub.requests) >= 2, 10,
               "a second request for the host list")
    assert answers(ports["mgmt"]) and answers(ports["api"])
    assert not answers(ports["ml"])

    api_stub.answer("/kw-api/get_vhosts_list", host_list_answer(["*"]))
    log = proc.wait_for(lambda m: f"Kelvora AI VEXA running on 127.0.0.1:{ports['ml']}" in m)
    assert answers(ports["ml"])
    started = [m for m in log if " running on " in m]
    assert started == [f"Management Service Interface running on 127.0.0.1:{ports['mgmt']}",
                       f"OpenAPI inspection running on 127.0.0.1:{ports['api']}",
                       f"Kelvora AI VEXA running on 127.0.0.1:{ports['ml']}"]
    # Start-up reports the unreadable bundle once, before the inspection port opens; the
    # supervision passes that follow report it again on their own.
    schema_error = [m for m in log[:log.index(started[1])]
                    if m.startswith("An error occurred while loading data from")]
    assert len(schema_error) == 1


@needs_servers
def test_management_port_in_use_holds_start_up(tmp_path, service, api_stub):
    ports = {"ml": free_port(), "api": free_port()}
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    mgmt = busy.getsockname()[1]
    root = make_root(tmp_path, kwaf_conf=f"kwaf_api_conf host={api_stub.base};\n",
                     vexa_conf=f"[main]\nvexa_socket=127.0.0.1:{ports['ml']}\n"
                               f"api_socket=127.0.0.1:{ports['api']}\nmgmt_socket=127.0.0.1:{mgmt}\n")
    proc = service(root)
    bind_error = f"An error occurred while binding the socket to 127.0.0.1:{mgmt}: "
    log = proc.wait_for(lambda m: sum(x.startswith(bind_error) for x in m) >= 3)
    assert not any(" running on " in m for m in log)
    assert not answers(ports["api"])
    busy.close()
    proc.wait_for(lambda m: f"Management Service Interface running on 127.0.0.1:{mgmt}" in m)
