"""Item synchronisation with the WAF API: file installer, download and conversion, hash poll."""
import ast
import json
import os
import socket
import stat
import time
from types import SimpleNamespace

import pytest

import vexa_core
from fixtures.api_stub import Answer

SAVE_FAILED = "An error occurred while processing data in nginx_save_data: "
MARKER = "{'status': 'success'}"


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def all_files(*dirs):
    return sorted(os.path.join(d, f) for d in dirs for f in os.listdir(d))


def cert(name="site", crt="CRT\n", key="KEY\n"):
    return {"name": name, "certificate": crt, "certificate_key": key}


def error_of(func, *args):
    """The interpreter's own text for the error that func raises."""
    try:
        func(*args)
    except Exception as e:  # noqa: BLE001
        return str(e)
    raise AssertionError("no error")


def text_write_error(value):
    """The interpreter's text for writing value to a text file."""
    with open(os.devnull, "w") as f:
        return error_of(f.write, value)


def said(events):
    return [(e["level"], e["category"], e["description"]) for e in events.take()]


@pytest.fixture
def dirs(tmp_path):
    """The service's layout: databases under ".../kwaf/conf/global/db/", certificates, keys, dhparam."""
    d = SimpleNamespace(
        db=tmp_path / "kwaf" / "conf" / "global" / "db",
        nginx=tmp_path / "kwaf" / "conf" / "nginx",
        crt=tmp_path / "certs",
        key=tmp_path / "private",
        dh=tmp_path / "dh",
    )
    for path in vars(d).values():
        path.mkdir(parents=True)
    d.pair = [str(d.crt), str(d.key)]
    d.all = [str(p) for p in vars(d).values() if not isinstance(p, list)]
    return d


# ---------------------------------------------------------------- file installer


def test_new_certificate_pair_is_installed_then_nginx_reloaded_once(dirs, service_cmd, log, events):
    vexa_core.nginx_save_data("certificate", dirs.pair, "ignored", cert(), log)

    crt, key = dirs.crt / "site.crt", dirs.key / "site.key"
    assert (crt.read_text(), key.read_text()) == ("CRT\n", "KEY\n")
    assert mode(key) == 0o600 and mode(crt) == 0o666 & ~umask()
    assert all_files(dirs.crt, dirs.key) == [str(crt), str(key)]  # no temporary file left
    assert said(events) == [
        ("info", "os", f"File {crt} has been updated"),
        ("info", "os", f"File {key} has been updated"),
        ("info", "dyn", 'Command "service nginx-debug reload" completed successfully'),
    ]
    assert service_cmd.calls() == ["nginx-debug status", "nginx-debug reload"]


@pytest.mark.parametrize(
    "new, replaced",
    [
        (cert(), False),
        (cert(crt="KEY\n", key="CRT\n"), False),  # the pair of digests is compared, in any order
        (cert(key="NEW KEY\n"), True),  # one changed: both are installed
        (cert(crt="", key=""), True),
    ],
)
def test_certificate_pair_replaced_only_when_its_digests_change(dirs, service_cmd, log, new, replaced):
    crt, key = dirs.crt / "site.crt", dirs.key / "site.key"
    crt.write_text("CRT\n")
    key.write_text("KEY\n")
    key.chmod(0o644)
    before = (crt.stat().st_ino, key.stat().st_ino)

    vexa_core.nginx_save_data("certificate", dirs.pair, None, new, log)

    assert all_files(dirs.crt, dirs.key) == [str(crt), str(key)]
    if replaced:
        assert (crt.read_text(), key.read_text()) == (new["certificate"], new["certificate_key"])
        assert crt.stat().st_ino != before[0] and key.stat().st_ino != before[1]
        assert mode(key) == 0o600
        assert len(log.messages()) == 3 and service_cmd.calls()[-1] == "nginx-debug reload"
    else:
        assert (crt.stat().st_ino, key.stat().st_ino) == before
        assert log.entries == [] and service_cmd.calls() == []


@pytest.mark.parametrize("t", ["dyn_db", "cc", "dhparam"])
def test_whole_file_is_replaced_only_when_its_content_changes(dirs, service_cmd, log, t):
    target = dirs.dh / "group.pem" if t == "dhparam" else dirs.db / "cc.db"

    def install(text):
        if t == "dhparam":  # the name decides the target; fname has no effect
            vexa_core.nginx_save_data(t, str(dirs.dh), "ignored", {"name": "group", "dhparam": text}, log)
        else:
            vexa_core.nginx_save_data(t, None, str(target), text, log)

    install("")  # empty content for a missing target is no change
    assert not target.exists() and log.entries == [] and service_cmd.calls() == []

    install("one\u00e9\n")
    first = target.stat().st_ino
    assert target.read_text() == "one\u00e9\n" and mode(target) == 0o666 & ~umask()
    install("one\u00e9\n")
    assert target.stat().st_ino == first
    install("two\n")
    assert target.read_text() == "two\n" and target.stat().st_ino != first

    assert all_files(target.parent) == [str(target)]
    assert log.messages() == [f"File {target} has been updated",
                              'Command "service nginx-debug reload" completed successfully'] * 2
    assert service_cmd.calls() == ["nginx-debug status", "nginx-debug reload"] * 2


@pytest.mark.parametrize(
    "t, item, error",
    [
        ("certificate", cert(name="../escape"), "item name '../escape' is not a plain file name"),
        ("certificate", cert(name="sub/site"), "item name 'sub/site' is not a plain file name"),
        ("dhparam", {"name": "/tmp/x", "dhparam": "P"}, "item name '/tmp/x' is not a plain file name"),
        ("certificate", {"name": "site", "certificate": "C"}, "'certificate_key'"),
        # the certificate's temporary file goes too
        ("certificate", cert(key=5), text_write_error(5)),
        ("dhparam", {"name": 7, "dhparam": "P"}, error_of(lambda: 7 + ".pem")),
    ],
)
def test_unusable_item_installs_nothing(dirs, service_cmd, log, events, t, item, error):
    fdir = dirs.pair if t == "certificate" else str(dirs.dh)
    vexa_core.nginx_save_data(t, fdir, None, item, log)
    assert said(events) == [("error", "api", SAVE_FAILED + error)]
    assert all_files(*dirs.all) == [] and service_cmd.calls() == []


def test_failed_install_keeps_the_old_file(dirs, service_cmd, log):
    target = dirs.db / "wl.db"
    target.write_text("old\n")
    inode = target.stat().st_ino
    vexa_core.nginx_save_data("dyn_db", None, str(target), b"not text", log)
    assert target.read_text() == "old\n" and target.stat().st_ino == inode
    assert all_files(dirs.db) == [str(target)] and service_cmd.calls() == []
    assert log.messages() == [SAVE_FAILED + text_write_error(b"x")]


def test_missing_directory_is_not_created(dirs, log):
    target = dirs.db / "missing" / "cc.db"
    vexa_core.nginx_save_data("cc", None, str(target), "x", log)
    assert not target.parent.exists()
    assert log.messages()[0].startswith(SAVE_FAILED + "[Errno 2] No such file or directory")


@pytest.mark.parametrize(
    "status_exit, reload_exit, command",
    [(0, 0, "nginx-debug reload"), (3, 0, "nginx reload"), (3, 1, "nginx reload"), (0, 7, "nginx-debug reload")],
)
def test_reload_command(dirs, service_cmd, log, status_exit, reload_exit, command):
    service_cmd.exit_with("nginx-debug status", status_exit)
    service_cmd.exit_with(command, reload_exit)
    vexa_core.nginx_save_data("dyn_db", None, str(dirs.db / "bl.db"), "x", log)
    assert service_cmd.calls() == ["nginx-debug status", command]
    assert log.messages()[-1] == f'Command "service {command}" completed successfully'


def test_reload_that_cannot_run_touches_no_file(dirs, tmp_path, monkeypatch, log, events):
    empty = tmp_path / "no-service"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    target = dirs.db / "erl.db"
    vexa_core.nginx_save_data("dyn_db", None, str(target), "rules\n", log)
    assert target.read_text() == "rules\n"
    assert said(events) == [
        ("info", "os", f"File {target} has been updated"),
        ("error", "dyn", "An error occurred while processing nginx-debug service status: "
                         "[Errno 2] No such file or directory: 'service'"),
        ("error", "dyn", 'An error occurred while executing command "service nginx reload": '
                         "[Errno 2] No such file or directory: 'service'"),
    ]


# ---------------------------------------------------------------- download and conversion


def download(api_stub, path, log, fname=None, fdir=None):
    vexa_core.pel_openapi_nginx_get_data(api_stub.url(path), fname, fdir, {"key": "k"}, {}, {}, log)


SETTINGS_ANSWER = "{'status': 'success', 'a': 'x kwaf_limit  10', 'b': ''}"


@pytest.mark.parametrize(
    "answer, content",
    [
        (SETTINGS_ANSWER, '{"a": "x 10"}\n{"b": ""}'),
        ("{'status': 'success', 'a': 'kwaf_limit 1 kwaf_limit\\t2', 'n': 0, 'l': ['x']}",
         '{"a": "1 2"}\n{"n": 0}\n{"l": ["x"]}'),
        ("{'a': 'xkwaf_limitless \u00e9', \"status\": \"success\"}", '{"a": "xless \\u00e9"}'),
        ("{'status': 'success'}", ""),
    ],
)
def test_settings_answer_becomes_one_json_line_per_setting(dirs, api_stub, service_cmd, log, answer, content):
    target = dirs.db / "settings.db"
    target.write_text("old")
    api_stub.answer("/get_dyn_settings", answer, headers={"Content-Type": "text/plain; charset=utf-8"})
    download(api_stub, "/get_dyn_settings", log, str(target), str(dirs.db))
    assert target.read_text() == content
    assert service_cmd.calls()[-1] == "nginx-debug reload"


RECEIVE_FAILED = "An error occurred while receiving data from {}: "
NOT_SUCCESS = 'An error occurred while receiving data from {}: the data has no "success" status'


@pytest.mark.parametrize(
    "path, target, answer, message",
    [
        ("/get_dyn_settings", "settings.db", "{'status': 'fail'}", NOT_SUCCESS),
        ("/get_dyn_settings", "settings.db", "{}", NOT_SUCCESS),
        ("/get_dyn_settings", "settings.db", "not a literal",
         RECEIVE_FAILED + error_of(ast.literal_eval, "not a literal")),
        ("/get_dyn_settings", "settings.db", "{'status': 'success', 'n': 5}",
         RECEIVE_FAILED + error_of(lambda: "kwaf_limit" in 5)),
        ("/get_dyn_wl", "wl.db", '{"status": "success"}\n1.2.3.4\n', NOT_SUCCESS + " marker"),
        ("/get_openapi_url", "openapi.db", "{broken",
         "An error occurred while reading data in JSON format from {}: " + error_of(json.loads, "{broken")),
    ],
)
def test_answer_that_is_not_content_leaves_the_installed_file(
        dirs, api_stub, service_cmd, log, events, path, target, answer, message):
    target = dirs.db / target
    target.write_text("old")
    api_stub.answer(path, answer)
    download(api_stub, path, log, str(target), str(dirs.db))
    assert target.read_text() == "old" and service_cmd.calls() == []
    assert said(events)[1:] == [("error", "api", message.format(api_stub.url(path)))]


@pytest.mark.parametrize(
    "answer, content",
    [
        (MARKER + "\n10.0.0.1\n10.0.0.2\n", "10.0.0.1\n10.0.0.2"),
        ("  a" + MARKER + "b\n  c  \n", "ab\n  c"),
    ],
)
def test_marked_database_loses_its_marker_and_outer_white_space(dirs, api_stub, service_cmd, log, answer, content):
    target = dirs.db / "bl.db"
    api_stub.answer("/get_dyn_bl", answer)
    download(api_stub, "/get_dyn_bl", log, str(target))
    assert target.read_text() == content and service_cmd.calls()[-1] == "nginx-debug reload"


def test_openapi_data_is_written_as_received(dirs, api_stub, service_cmd, log):
    answer = '{"b":  1, "a": [true]}'
    api_stub.answer("/get_openapi_url", answer)
    api_stub.answer("/get_openapi_schemas", answer)
    bundle = dirs.nginx.parent / "openapi_schemas.json"
    download(api_stub, "/get_openapi_url", log, str(dirs.db / "openapi.db"))
    download(api_stub, "/get_openapi_schemas", log, str(bundle))
    assert (dirs.db / "openapi.db").read_text() == answer and bundle.read_text() == answer
    assert service_cmd.calls() == ["nginx-debug status", "nginx-debug reload"]  # the bundle: no reload


@pytest.mark.parametrize(
    "path, query",
    [("/nginx/get_nginx", "format=nginx"), ("/nginx/get_vhost", "format=nginx"),
     ("/nginx/get_upstream", "format=nginx"), ("/nginx/get_vhostx", "")],
)
def test_nginx_configuration_is_written_exactly_without_reload(dirs, api_stub, service_cmd, log, events, path, query):
    target = dirs.nginx / "vhost.conf"
    target.write_text("old")
    target.chmod(0o640)
    inode = target.stat().st_ino
    answer = "  server { listen 80; }\n\n"
    api_stub.answer(path, answer)
    download(api_stub, path, log, str(target))

    assert [r.query for r in api_stub.requests] == [query]
    assert target.read_text() == answer and target.stat().st_ino != inode and mode(target) == 0o640
    assert all_files(dirs.nginx) == [str(target)] and service_cmd.calls() == []
    url = api_stub.url(path) + ("?" + query if query else "")
    assert said(events) == [("info", "api", f"Request data from {url}: <Response [200]>")]


def test_error_status_writes_nothing(dirs, api_stub, service_cmd, log, events):
    target = dirs.nginx / "nginx.conf"
    api_stub.answer("/nginx/get_nginx", "oops", status=500)
    download(api_stub, "/nginx/get_nginx", log, str(target))
    url = api_stub.url("/nginx/get_nginx?format=nginx")
    assert said(events) == [("info", "api", f"Request data from {url}: <Response [500]>"),
                            ("error", "api", f"An error occurred while receiving data from {url}: <Response [500]>")]
    assert not target.exists()


def test_refused_connection_is_a_network_error(dirs, log, events):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{s.getsockname()[1]}/get_dyn_wl"
    vexa_core.pel_openapi_nginx_get_data(url, str(dirs.db / "wl.db"), None, {"key": "k"}, {}, {}, log)
    [(level, category, text)] = said(events)
    assert (level, category) == ("error", "network")
    assert text.startswith(f"An error occurred while receiving data from {url}: ")
    assert all_files(dirs.db) == []


def items(status, configuration=None, **extra):
    return json.dumps({"status": status, "configuration": configuration, **extra})


def test_certificate_list_goes_to_the_installer_item_by_item(dirs, api_stub, service_cmd, log, events):
    api_stub.answer("/nginx/get_certificate", items("success", [
        cert("one"), cert("../bad"), cert("two"), {"certificate": "no name"}, cert("three")]))
    download(api_stub, "/nginx/get_certificate", log, None, dirs.pair)
    assert all_files(dirs.crt) == [str(dirs.crt / "one.crt"), str(dirs.crt / "two.crt")]
    messages = [m for _, _, m in said(events)]
    assert messages[-1] == "An error occurred while saving data to file None: 'name'"
    assert SAVE_FAILED + "item name '../bad' is not a plain file name" in messages
    assert service_cmd.calls().count("nginx-debug reload") == 2


@pytest.mark.parametrize("answer", [items("none"), items("success", [])])
@pytest.mark.parametrize("path", ["/nginx/get_certificate", "/nginx/get_dhparam"])
def test_no_items_resets_their_directories(dirs, api_stub, service_cmd, log, events, path, answer):
    modes = {dirs.crt: 0o755, dirs.key: 0o700, dirs.dh: 0o750}
    for d, m in modes.items():
        (d / "left.over").write_text("x")
        (d / "old" / "deeper").mkdir(parents=True)
        (d / "linked").symlink_to(d / "old")
        d.chmod(m)
    api_stub.answer(path, answer)
    certificates = path.endswith("certificate")
    download(api_stub, path, log, None, dirs.pair if certificates else str(dirs.dh))
    emptied = [dirs.crt, dirs.key] if certificates else [dirs.dh]
    kept = [dirs.dh] if certificates else [dirs.crt, dirs.key]
    assert all(d.is_dir() and all_files(d) == [] for d in emptied)
    assert all(all_files(d) == [str(d / n) for n in ("left.over", "linked", "old")] for d in kept)
    # Emptied, not re-made: the private-key folder stays private.
    assert {d: mode(d) for d in modes} == modes
    assert len(said(events)) == 1 and service_cmd.calls() == []


@pytest.mark.parametrize(
    "answer, tail",
    [
        (items("fail", description="no licence"), "no licence"),
        (items("odd"), "{'status': 'odd', 'configuration': None}"),
        ("[1, 2]", "the data is not in JSON format: [1, 2]"),
        ("{not json", error_of(json.loads, "{not json")),
        (json.dumps({"status": "fail"}), "'description'"),
    ],
)
def test_certificate_answer_that_is_not_a_list(dirs, api_stub, service_cmd, log, events, answer, tail):
    (dirs.crt / "site.crt").write_text("x")
    api_stub.answer("/nginx/get_certificate", answer)
    download(api_stub, "/nginx/get_certificate", log, None, dirs.pair)
    url = api_stub.url("/nginx/get_certificate")
    assert said(events)[1:] == [("error", "api", f"An error occurred while receiving data from {url}: {tail}")]
    assert all_files(dirs.crt, dirs.key) == [str(dirs.crt / "site.crt")]


# ---------------------------------------------------------------- hash poll and synchronisation step


def step(api_stub, path, last_hash, log, fname=None, fdir=None, headers=None, debug=False, key="k"):
    return vexa_core.pel_openapi_nginx_processing(last_hash, fname, fdir, api_stub.url(path), key,
                                             headers if headers is not None else {}, {}, log, debug)


def data_requests(api_stub, path):
    return sum(1 for r in api_stub.requests if r.path == path)


def test_hash_sequence_decides_the_downloads(dirs, api_stub, service_cmd, log):
    target = dirs.db / "wl.db"
    api_stub.answer("/get_dyn_wl", MARKER + "\nentry\n")
    sequence = [  # (answer hash, stored hash, download runs)
        ("A", "", True), ("A", "A", False), ("B", "A", True), ("none", "B", True), ("none", "none", False),
    ]
    for current, stored, downloads in sequence:
        body = "{'status': 'none'}" if current == "none" else f"{{'status': 'success', 'hash': '{current}'}}"
        api_stub.answer("/get_dyn_wl_hash", body)
        before = data_requests(api_stub, "/get_dyn_wl")
        assert step(api_stub, "/get_dyn_wl", stored, log, str(target)) == current
        assert data_requests(api_stub, "/get_dyn_wl") - before == int(downloads), (current, stored)
    assert target.read_text() == "entry"


API = "An error occurred while processing data from {}: "


@pytest.mark.parametrize(
    "path, body, status, result, message",
    [
        ("/get_dyn_bl_hash", "{'status': 'success', 'hash': 'abc'}", 200, "abc", None),
        ("/get_dyn_bl_hash", '{"status": "success", "hash": 42}', 200, "42", None),
        ("/get_dyn_bl_hash", "{'status': 'success', 'hash': ''}", 200, "", None),
        ("/get_dyn_bl_hash", "{'status': 'none'}", 201, "none", None),
        ("/get_dyn_bl_hash", "{'status': 'fail'}", 200, False, None),
        ("/get_dyn_bl_hash", "", 200, False, None),
        ("/get_dyn_bl_hash", "{'state': 'ok'}", 200, False, None),
        ("/get_dyn_bl_hash", "{'note': 'status'}", 200, False, API + "'status'"),
        ("/get_dyn_bl_hash", "{'status': 'success'}", 200, False, API + "'hash'"),
        ("/get_dyn_bl_hash", '{"status": "success", "hash": "a", "x": true}', 200, False,
         API + error_of(ast.literal_eval, "true").split(" at ")[0]),
        ("/get_dyn_bl_hash", "['status']", 200, False, API + error_of(lambda listed=["status"]: listed["status"])),
        ("/nginx/get_vhost_hash", '{"status": "success", "hash": "n1"}', 200, "n1", None),
        ("/nginx/get_vhost_hash", "{'status': 'success', 'hash': 'n1'}", 200, False,
         API + error_of(json.loads, "{'status': 'success', 'hash': 'n1'}")),
        ("/get_dyn_bl_hash", "{'status': 'success', 'hash': 'abc'}", 210, False,
         "An error occurred while receiving data from {}: <Response [210]>"),
        ("/get_dyn_bl_hash", "{'status': 'success', 'hash': 'abc'}", 404, False,
         "An error occurred while receiving data from {}: <Response [404]>"),
    ],
)
def test_hash_answers(api_stub, log, events, path, body, status, result, message):
    api_stub.answer(path, body, status=status)
    url = api_stub.url(path)
    assert vexa_core.pel_openapi_nginx_get_hash(url, {"key": "k"}, {}, {}, log, False) == result
    taken = said(events)
    if message is None:
        assert taken == []
    else:
        [(level, category, text)] = taken
        assert (level, category) == ("error", "api") and text.startswith(message.format(url))


@pytest.mark.parametrize("debug", [True, False])
def test_debug_adds_the_request_message_first(api_stub, log, events, debug):
    url = api_stub.url("/get_dyn_erl_hash")
    assert vexa_core.pel_openapi_nginx_get_hash(url, {"key": "k"}, {}, {}, log, debug) is False
    expected = [("error", "api", f"An error occurred while receiving data from {url}: <Response [404]>")]
    if debug:
        expected.insert(0, ("debug", "api", f"Request data from {url}: <Response [404]>"))
    assert said(events) == expected


def test_empty_hash_url_asks_nothing(api_stub, log):
    assert vexa_core.pel_openapi_nginx_get_hash("", {"key": "k"}, {}, {}, log, True) is None
    assert api_stub.requests == [] and log.entries == []


def test_empty_or_missing_hash_downloads_nothing(api_stub, log):
    api_stub.answer("/get_dyn_wl_hash", "{'status': 'success', 'hash': ''}")
    assert step(api_stub, "/get_dyn_wl", "A", log) is False
    assert [r.path for r in api_stub.requests] == ["/get_dyn_wl_hash"]


@pytest.mark.parametrize(
    "path, data, body, content_type",
    [
        ("/get_openapi_url", "{}", b'{"key": "k\\u00e9"}', "application/json"),
        ("/get_dyn_wl", MARKER, b"key=k%C3%A9", "application/x-www-form-urlencoded"),
        ("/nginx/get_vhost", "", b"key=k%C3%A9", "application/x-www-form-urlencoded"),
    ],
)
def test_both_requests_carry_the_key_in_the_same_body(dirs, api_stub, log, path, data, body, content_type):
    notation = '{{"status": "success", "hash": "{}"}}' if "/nginx/" in path else "{{'status': 'success', 'hash': '{}'}}"
    api_stub.answer(path + "_hash", notation.format("h1"))
    api_stub.answer(path, data)
    headers = {"User-Agent": "vexa-test"}
    assert step(api_stub, path, "", log, str(dirs.nginx / "out"), headers=headers, key="k\u00e9") == "h1"
    assert headers == {"User-Agent": "vexa-test"}
    assert [r.path for r in api_stub.requests] == [path + "_hash", path]
    for r in api_stub.requests:
        sent = {k.lower(): v for k, v in r.headers.items()}
        assert (r.body, sent["content-type"], sent["user-agent"]) == (body, content_type, "vexa-test")


def test_failed_download_keeps_the_stored_hash_until_it_succeeds(dirs, api_stub, service_cmd, log, short_waits):
    target = dirs.db / "wl.db"
    target.write_text("old")
    api_stub.answer("/get_dyn_wl_hash", "{'status': 'success', 'hash': 'B'}")
    api_stub.answer("/get_dyn_wl", "busy", status=503)
    assert step(api_stub, "/get_dyn_wl", "A", log, str(target)) is False
    api_stub.answer("/get_dyn_wl", "no marker")
    time.sleep(0.05)  # past the first pause
    assert step(api_stub, "/get_dyn_wl", "A", log, str(target)) is False
    assert target.read_text() == "old"
    api_stub.answer("/get_dyn_wl", MARKER + "new")
    time.sleep(0.05)
    assert step(api_stub, "/get_dyn_wl", "A", log, str(target)) == "B"
    assert target.read_text() == "new"


def test_never_installable_item_is_asked_for_on_a_growing_pause(dirs, api_stub, service_cmd, log, monkeypatch):
    """A settings answer of "none" can never be installed. Pauses of 10, 20, 40 s (scaled by 0.02):
    each download comes after its pause and before the doubled one; a new hash is downloaded at
    once, and a success ends the doubling."""
    scale = 0.02
    monkeypatch.setattr(vexa_core, "wait_scale", scale)
    fetched = []

    def settings(rec):
        fetched.append(time.monotonic())
        return Answer(200, answers["data"])

    answers = {"data": "{'status': 'none'}"}
    api_stub.script("/get_dyn_settings", settings)
    fname = str(dirs.db / "settings.db")

    def passes_until(downloads, limit=5.0):
        """Steps every 5 ms, as passes would, until the item has been fetched `downloads` times."""
        results = []
        deadline = time.monotonic() + limit
        while len(fetched) < downloads and time.monotonic() < deadline:
            results.append(step(api_stub, "/get_dyn_settings", "", log, fname))
            time.sleep(0.005)
        assert len(fetched) == downloads
        return results

    def gaps():
        return [b - a for a, b in zip(fetched, fetched[1:])]

    def hash_is(h):
        api_stub.answer("/get_dyn_settings_hash", f"{{'status': 'success', 'hash': '{h}'}}")

    hash_is("S1")
    assert set(passes_until(4)) == {False}
    for gap, pause in zip(gaps(), (10, 20, 40)):
        assert pause * scale <= gap < 2 * pause * scale
    # Each download logged its error; the passes in between logged nothing.
    assert log.messages("ERROR") == [NOT_SUCCESS.format(api_stub.url("/get_dyn_settings"))] * 4

    hash_is("S2")
    passes_until(5)
    assert fetched[4] - fetched[3] < 10 * scale
    answers["data"] = "{'status': 'success', 'a': '1'}"
    hash_is("S3")
    assert passes_until(6)[-1] == "S3"
    answers["data"] = "{'status': 'none'}"
    hash_is("S4")
    passes_until(8)
    assert 10 * scale <= gaps()[-1] < 20 * scale


def test_unreachable_proxy_is_a_network_error_named_by_the_hash_url(api_stub, log, events):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        proxy = f"http://user:secret@127.0.0.1:{s.getsockname()[1]}"
    url = api_stub.url("/get_dyn_wl")
    assert vexa_core.pel_openapi_nginx_processing("", None, None, url, "k", {}, {"http": proxy}, log, False) is False
    [(level, category, text)] = said(events)
    assert (level, category) == ("error", "network") and "secret" not in text
    assert text.startswith(f"An error occurred while receiving data from {url}_hash: ")
    assert api_stub.requests == []


def test_malformed_step_arguments_are_reported(log, events):
    assert vexa_core.pel_openapi_nginx_processing("", None, None, None, "k", {}, {}, log, False) is False
    assert said(events) == [("error", "api", "An error occurred in pel_openapi_nginx_processing: "
                             + error_of(lambda: None + "_hash"))]
