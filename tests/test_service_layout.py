"""Start-up of the service's main program: the file layout it makes, the system it detects and
the machine identifier.

main runs in a process of its own against a temporary machine root (VEXA_ROOT), with the
`service` recorder first on PATH and short waits.
"""
import hashlib
import os
import stat
import time

import pytest

from fixtures.service_run import (BASE, FREEBSD_BASE, KWAF_CONF, log_entries, make_root, messages,
                                  start_up_state)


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
