"""One supervision pass, and its steps, on a prepared state: real HTTP against the WAF API stand-in
or a scripted stub, real files, the recording `service` command, short waits."""
import base64
import io
import json
import os
import subprocess
import sys
import threading
import time
import zipfile
from pathlib import Path

import pytest

import vexa
import vexa_core
from fixtures import small_disk
from fixtures.api_stub import Answer
from fixtures.values import RecordingLogger, drain
from fixtures.waf_api_standin import inventory_digest, model_files
from fixtures.waiting import eventually

sup = vexa._supervision
KEY = "test-key"
RESTART = "vexa_main restart"


def build_state(base_dir, api_base, log, mlvh_list=("*",)):
    """The state main hands to its loop, under a temporary configuration base directory."""
    b = str(base_dir)
    s = sup.ServiceState()
    s.log, s.key, s.geo_token, s.debug = log, KEY, "", False
    s.uuid = "0" * 32
    s.headers = {"User-Agent": "Kelvora AI VEXA Service (test)"}
    s.api_uri, s.sys_proxy, s.api_proxy = api_base + "/", {}, {}
    s.mlvh_list, s.models_dict, s.models_list = list(mlvh_list), {}, []
    s.models_max_bytes = 1 << 30
    for name in ("dv_hash_last", "dyn_wl_hash", "dyn_bl_hash", "dyn_erl_hash", "dyn_openapi_hash",
                 "dyn_settings_hash", "openapi_schemas_hash", "nginx_hash", "nginx_vhost_hash",
                 "nginx_upstream_hash", "nginx_dhparam_hash", "nginx_certificate_hash"):
        setattr(s, name, "")
    s.openapi_schemas_data = {}
    s.event_status, s.ohl_loop_int, s.ohl_btime = False, 3600, int(time.time())
    s.kwaf_global_dir = f"{b}/conf/global"
    s.models_dir = f"{b}/ml"
    s.dv_fname = f"{b}/ml/dv.json"
    s.dyn_db_dir = f"{b}/conf/global/db"
    for name in ("cc", "wl", "bl", "erl", "settings", "openapi"):
        setattr(s, f"dyn_{name}_db", f"{b}/conf/global/db/{name}.db")
    s.openapi_schemas_fname = f"{b}/conf/openapi/openapi_schemas.json"
    s.nginx_base_dir = f"{b}/conf/nginx"
    s.nginx_file, s.nginx_vhost_file, s.nginx_upstream_file = (
        f"{b}/conf/nginx/{n}.conf" for n in ("nginx", "vhost", "upstream"))
    s.nginx_ssl_dh_dir, s.nginx_ssl_crt_dir, s.nginx_ssl_key_dir = (
        f"{b}/conf/nginx/ssl/{n}" for n in ("dhparam", "certs", "private"))
    s.req_tmp_dir = f"{b}/ml/tmp/requests"
    for d in (s.dyn_db_dir, s.req_tmp_dir, os.path.dirname(s.openapi_schemas_fname), s.nginx_ssl_dh_dir,
              s.nginx_ssl_crt_dir, s.nginx_ssl_key_dir):
        os.makedirs(d, exist_ok=True)
    for path in (s.dv_fname, s.openapi_schemas_fname):
        open(path, "w").close()
    api = api_base.rstrip("/")
    s.get_openapi_base_uri = api + "/get_openapi_"
    for name in ("set_dv_data_uri", "get_dv_data_uri", "get_dv_hash_uri", "get_models_uri"):
        setattr(s, name, f"{api}/{name}")
    s.get_nginx_status_uri = api + "/nginx/get_status"
    s.get_event_status_uri = api + "/get_event_status"
    s.set_event_uri = api + "/set_event"
    s.get_vhosts_uri = api + "/get_vhosts_list"
    return s


class Calls:
    """Recording replacements of vexa_core routines, read by the pass at each use."""

    def __init__(self, monkeypatch):
        self.calls = []
        self.monkeypatch = monkeypatch

    def replace(self, name, result=None, effect=None):
        def fake(*args):
            self.calls.append((name, args))
            if effect:
                return effect(*args)
            return result

        self.monkeypatch.setattr(vexa_core, name, fake, raising=False)

    def of(self, name):
        return [args for n, args in self.calls if n == name]


@pytest.fixture
def calls(monkeypatch):
    return Calls(monkeypatch)


@pytest.fixture
def published(calls):
    """update_dv_data_df recorded (the shared table stays as the module made it)."""
    calls.replace("update_dv_data_df")
    calls.replace("dv_sender")
    return calls


def joining_senders(step, s):
    """Runs a step and waits for the senders it starts: every sender, and one only, is counted.
    They are threads of this process; the stub's own threads are daemons and are left alone."""
    before = set(threading.enumerate())
    step(s)
    for thread in set(threading.enumerate()) - before:
        if not thread.daemon:
            thread.join(10)


def messages(events):
    return [(e["level"], e["category"], e["description"]) for e in events.take()]


# --- virtual hosts and models ----------------------------------------------------------------


class HostList:
    current = ["*"]


@pytest.fixture
def hosts(calls):
    """The host list of each pass; the start-up list unless a test changes it."""
    h = HostList()
    calls.replace("get_vhosts_list", effect=lambda prev, *rest: list(h.current))
    return h


def models_answers(api_stub, answers):
    """Scripts get_models_uri: one (status, body) per request, 304 once they are used up."""
    seen = []

    def answer(rec):
        seen.append(json.loads(base64.b64decode(rec.body)))
        status, body = answers.pop(0) if answers else (304, b"")
        return Answer(status, body)

    api_stub.script("/get_models_uri", answer)
    return seen


def zip_b64(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for name, data in members:
            zf.writestr(name, data)
    return base64.b64encode(buf.getvalue())


def test_archive_is_installed_reported_and_restarts(tmp_path, waf_api, log, events, hosts, service_cmd,
                                                    short_waits):
    s = build_state(tmp_path / "kwaf", waf_api.base, log)
    sup.vhost_model_sync(s)
    files = sorted(os.listdir(s.models_dir))
    assert files == ["all_rf.ml", "all_vect.ml", "dv.json", "tmp"]
    # A second request reports the new inventory; the stand-in then answers 304.
    digest = inventory_digest(model_files(), "all")
    assert waf_api.inventories == [{}, {"all": digest}]
    assert s.models_dict == {"all": digest}
    got = messages(events)
    assert ("info", "os", "Models extracted: all_rf.ml") in got
    assert ("info", "os", "Models extracted: all_vect.ml") in got
    assert got[-1] == ("info", "os", "Kelvora AI VEXA will be restarted")
    assert service_cmd.calls() == [RESTART]
    assert not waf_api.refused


def test_unchanged_models_and_hosts_do_nothing(tmp_path, waf_api, log, events, hosts, service_cmd, short_waits):
    s = build_state(tmp_path / "kwaf", waf_api.base, log)
    for name, data in model_files().items():
        (tmp_path / "kwaf" / "ml" / name).write_bytes(data)
    s.models_list, s.models_dict = vexa_core.get_models_dict(s.models_dir, log)
    events.take()
    sup.vhost_model_sync(s)
    assert messages(events) == [] and service_cmd.calls() == []


@pytest.mark.parametrize(
    "start, now, model_requests",
    [
        ([], [], 0),
        ([], ["*"], 0),
        (["*"], [], 1),
    ],
)
def test_changed_host_list_restarts(tmp_path, api_stub, log, events, hosts, service_cmd, short_waits, start, now,
                                    model_requests):
    seen = models_answers(api_stub, [])
    s = build_state(tmp_path / "kwaf", api_stub.url(), log, mlvh_list=start)
    hosts.current = now
    sup.vhost_model_sync(s)
    assert len(seen) == model_requests
    changed = start != now
    got = messages(events)
    assert (("info", "ml", "The list of Kelvora AI virtual hosts has been changed") in got) == changed
    assert service_cmd.calls() == ([RESTART] if changed else [])


def test_archive_members_stay_inside_the_models_directory(tmp_path, api_stub, log, events, hosts, service_cmd,
                                                          short_waits):
    body = zip_b64([("../escaped_rf.ml", b"a"), ("/abs/x_vect.ml", b"b"), ("sub/./../y.ml", b"c"),
                    ("dir/", b"")])
    models_answers(api_stub, [(202, body)])
    s = build_state(tmp_path / "kwaf", api_stub.url(), log)
    sup.vhost_model_sync(s)
    ml = tmp_path / "kwaf" / "ml"
    inside = sorted(str(p.relative_to(ml)) for p in ml.rglob("*"))
    assert inside == ["abs", "abs/x_vect.ml", "dir", "dv.json", "escaped_rf.ml", "sub", "sub/y.ml", "tmp",
                      "tmp/requests"]
    assert not (tmp_path / "kwaf" / "escaped_rf.ml").exists()
    assert not os.path.exists("/abs/x_vect.ml")


OLD_PAIR = {"all_rf.ml": b"old classifier", "all_vect.ml": b"old vectoriser"}
NEW_PAIR = [("all_rf.ml", b"new classifier " * 8000), ("all_vect.ml", b"new vectoriser " * 8000)]
MIB = 1 << 20


def zip_bytes(members, method=zipfile.ZIP_STORED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as zf:
        for name, data in members:
            zf.writestr(name, data)
    return buf.getvalue()


def archive_of(case):
    if case == "damaged second member":
        raw = bytearray(zip_bytes(NEW_PAIR))
        raw[raw.index(NEW_PAIR[1][1])] ^= 0xFF
        return bytes(raw)
    if case == "over the size cap":
        # A few kilobytes that unpack to 1.2 MiB.
        return zip_bytes([("all_rf.ml", bytes(600 << 10)), ("all_vect.ml", bytes(600 << 10))], zipfile.ZIP_DEFLATED)
    if case == "file over a folder":
        return zip_bytes(NEW_PAIR + [("tmp", b"not a folder")])
    if case == "member below a file":
        return zip_bytes(NEW_PAIR + [("new/x.ml", b"x"), ("dv.json/x.ml", b"below a file")])
    return zip_bytes(NEW_PAIR)


def sync_over_old_pair(base, api_base, max_bytes, leave=None):
    """One model sync over an installed model pair: what the log said, the model files' content and
    the models directory's listing before and after. JSON-able, so it can run on a small disk."""
    log = RecordingLogger()
    s = build_state(base, api_base, log)
    s.models_max_bytes = max_bytes
    for name, data in OLD_PAIR.items():
        Path(s.models_dir, name).write_bytes(data)
    if leave is not None:
        small_disk.fill(base, leave)
    before = sorted(os.listdir(s.models_dir))
    sup.vhost_model_sync(s)
    return {"log": log.entries, "before": before, "after": sorted(os.listdir(s.models_dir)),
            "files": {name: Path(s.models_dir, name).read_bytes().hex() for name in OLD_PAIR}}


def sync_on_small_disk(base, api_base, max_bytes, leave):
    vexa_core.wait_scale = 0.001
    vexa_core.get_vhosts_list = lambda prev, *rest: list(prev)
    return sync_over_old_pair(base, api_base, max_bytes, leave)


@pytest.mark.parametrize(
    "case, error",
    [
        ("good", None),
        ("damaged second member", "Bad CRC-32 for file 'all_vect.ml'"),
        ("over the size cap", "the archive unpacks to 1228800 bytes, more than the 1048576 bytes allowed"),
        ("full disk", "[Errno 28] No space left on device"),
        ("file over a folder", "a file cannot replace the folder {models}/tmp"),
        ("member below a file", "a folder cannot replace the file {models}/dv.json"),
    ],
)
def test_archive_is_installed_whole_or_not_at_all(tmp_path, api_stub, hosts, service_cmd, short_waits, case,
                                                  error):
    models_answers(api_stub, [(202, base64.b64encode(archive_of(case)))])
    base = tmp_path / "kwaf"
    if case == "full disk":
        base.mkdir()
        if not small_disk.available(base):
            pytest.skip("no tmpfs can be mounted in a private mount namespace here")
        # Room for the first new member, not for the second.
        got = small_disk.run_on_small_disk(base, "1m", "test_service_supervision:sync_on_small_disk", str(base),
                                           api_stub.url(), 1 << 30, 180 << 10)
    else:
        got = sync_over_old_pair(base, api_stub.url(), MIB if case == "over the size cap" else 1 << 30)
    extracted = [m for _, m in got["log"] if m.startswith("Models extracted")]
    failures = [(lv, m) for lv, m in got["log"] if m.startswith("An error occurred")]
    # Nothing left behind either way.
    assert got["after"] == got["before"] == ["all_rf.ml", "all_vect.ml", "dv.json", "tmp"]
    if error is None:
        assert got["files"] == {name: data.hex() for name, data in NEW_PAIR}
        assert extracted == ["Models extracted: all_rf.ml", "Models extracted: all_vect.ml"] and failures == []
        assert service_cmd.calls() == [RESTART]
        return
    # The old pair byte for byte, the error said, no restart.
    assert got["files"] == {name: data.hex() for name, data in OLD_PAIR.items()}
    assert extracted == []
    error = error.format(models=base / "ml")
    assert failures == [("ERROR", "An error occurred while receiving the models from Kelvora WAF API: " + error)]
    assert service_cmd.calls() == []


def sync_dying_at_rename(base, api_base, fatal):
    """A model sync over the installed pair, in a child that dies as the kernel's OOM killer would,
    just before its `fatal`-th rename."""
    vexa_core.wait_scale = 0.001
    vexa_core.get_vhosts_list = lambda prev, *rest: list(prev)
    real, renames = os.replace, []

    def replace(src, dst):
        renames.append(dst)
        if len(renames) == fatal:
            os._exit(9)
        real(src, dst)

    os.replace = replace
    sup.vhost_model_sync(build_state(base, api_base, RecordingLogger()))
    return renames


@pytest.mark.parametrize("fatal, torn, whole", [
    (1, False, OLD_PAIR),  # the journal of the renames never landed: nothing was committed
    (2, False, dict(NEW_PAIR)),  # committed, no file renamed yet
    (3, True, dict(NEW_PAIR)),  # between the classifier's rename and the vectoriser's
])
def test_a_death_between_the_renames_leaves_a_whole_pair(tmp_path, api_stub, service_cmd, fatal, torn, whole):
    models_answers(api_stub, [(202, base64.b64encode(zip_bytes(NEW_PAIR)))])
    ml = tmp_path / "kwaf" / "ml"
    ml.mkdir(parents=True)
    for name, data in OLD_PAIR.items():
        (ml / name).write_bytes(data)
    args = json.dumps([str(tmp_path / "kwaf"), api_stub.url(), fatal])
    done = subprocess.run([sys.executable, "-m", "fixtures.small_disk", "test_service_supervision:sync_dying_at_rename",
                           args], env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 9, done.stderr
    new = [(ml / name).read_bytes() == data for name, data in NEW_PAIR]
    assert (new[0] != new[1]) is torn
    # Whoever reads the models next (the start-up's inventory, the next sync) finishes the install.
    _, inventory = vexa_core.get_models_dict(str(ml), RecordingLogger())
    assert {name: (ml / name).read_bytes() for name in OLD_PAIR} == whole
    assert inventory == {"all": inventory_digest(whole, "all")}
    assert sorted(os.listdir(ml)) == ["all_rf.ml", "all_vect.ml", "dv.json", "tmp"]


def test_the_journal_never_outlasts_what_it_names(tmp_path, api_stub, log, hosts, service_cmd, short_waits,
                                                  monkeypatch):
    """A power cut keeps only what was flushed: the staged files' names before the journal naming them
    is written, and the renames before the journal is removed."""
    models_answers(api_stub, [(202, base64.b64encode(zip_bytes(NEW_PAIR)))])
    s = build_state(tmp_path / "kwaf", api_stub.url(), log)
    ml = os.path.normpath(s.models_dir)
    steps, opened = [], {}
    real_open, real_fsync, real_replace, real_remove = os.open, os.fsync, os.replace, os.remove

    def open_(path, *args, **kwargs):
        fd = real_open(path, *args, **kwargs)
        opened[fd] = os.path.normpath(os.fsdecode(path))
        return fd

    def fsync(fd):
        steps.append(("flush", opened.get(fd)))
        real_fsync(fd)

    def replace(src, dst):
        steps.append(("rename", os.path.basename(dst)))
        real_replace(src, dst)

    def remove(path):
        steps.append(("remove", os.path.basename(path)))
        real_remove(path)

    for name, fake in [("open", open_), ("fsync", fsync), ("replace", replace), ("remove", remove)]:
        monkeypatch.setattr(os, name, fake)
    sup.vhost_model_sync(s)
    monkeypatch.undo()
    committed = steps.index(("rename", ".models.journal"))
    assert ("flush", os.path.join(ml, ".models.tmp")) in steps[:committed]
    finished = steps.index(("remove", ".models.journal"))
    last_rename = max(steps.index(("rename", name)) for name, _ in NEW_PAIR)
    assert ("flush", ml) in steps[last_rename:finished]
    assert ("flush", ml) in steps[finished:]
    assert {name: (Path(ml) / name).read_bytes() for name, _ in NEW_PAIR} == dict(NEW_PAIR)


def test_an_archive_of_the_installed_files_orders_no_restart(tmp_path, api_stub, log, events, hosts, service_cmd,
                                                             short_waits):
    models_answers(api_stub, [(202, base64.b64encode(zip_bytes(list(OLD_PAIR.items()))))])
    s = build_state(tmp_path / "kwaf", api_stub.url(), log)
    for name, data in OLD_PAIR.items():
        Path(s.models_dir, name).write_bytes(data)
    sup.vhost_model_sync(s)
    assert s.models_dict == {"all": inventory_digest(OLD_PAIR, "all")}
    assert [m for m in messages(events) if "Models extracted" in m[2]] == [
        ("info", "os", "Models extracted: all_rf.ml"), ("info", "os", "Models extracted: all_vect.ml")]
    assert service_cmd.calls() == []


def test_deletion_list(tmp_path, api_stub, log, events, hosts, service_cmd, short_waits):
    ml = tmp_path / "kwaf" / "ml"
    s = build_state(tmp_path / "kwaf", api_stub.url(), log)
    for name in ("a_rf.ml", "a_vect.ml", "b_rf.ml", "ab_rf.ml", "ab_vect.ml", "c*_rf.ml"):
        (ml / name).write_bytes(b"m")
    (ml / "d_rf.ml").mkdir()
    (tmp_path / "kwaf" / "outside_rf.ml").write_bytes(b"m")
    models_answers(api_stub, [(203, repr(["a:1", 7, "b", "../outside", "c*", "d", ":x"]).encode())])
    sup.vhost_model_sync(s)
    assert sorted(os.listdir(ml)) == ["ab_rf.ml", "ab_vect.ml", "d_rf.ml", "dv.json", "tmp"]
    assert (tmp_path / "kwaf" / "outside_rf.ml").exists()
    got = [m for m in messages(events) if "removed" in m[2] or "removing" in m[2]]
    assert [m[2] for m in got] == [
        "Models removed: a",
        "An error occurred while removing the models (7): 'int' object has no attribute 'partition'",
        "Models removed: b",
        "Models removed: ../outside",
        "Models removed: c*",
        got[5][2],
        "Models removed: ",
    ]
    assert got[5][2].startswith("An error occurred while removing the models (d): ")
    assert service_cmd.calls() == [RESTART]


@pytest.mark.parametrize(
    "status, message",
    [
        (304, None),
        (500, ("error", "api", "An error occurred while receiving data from {}: <Response [500]>")),
    ],
)
def test_answers_without_models(tmp_path, api_stub, log, events, hosts, service_cmd, short_waits, status, message):
    models_answers(api_stub, [(status, b"")])
    s = build_state(tmp_path / "kwaf", api_stub.url(), log)
    sup.vhost_model_sync(s)
    expected = [] if message is None else [(message[0], message[1], message[2].format(s.get_models_uri))]
    assert messages(events) == expected
    assert service_cmd.calls() == []


def test_exhausted_process_restarts_twice(tmp_path, api_stub, log, events, hosts, calls, service_cmd, short_waits):
    s = build_state(tmp_path / "kwaf", api_stub.url(), log)
    hosts.current = ["other"]
    calls.replace("init_session", effect=lambda: (_ for _ in ()).throw(OSError(24, "Too many open files")))
    sup.vhost_model_sync(s)
    got = messages(events)
    assert ("error", "api", "An error occurred while receiving the models from Kelvora WAF API: "
            "[Errno 24] Too many open files") in got
    restarts = [m[0] for m in got if m[2] == "Kelvora AI VEXA will be restarted"]
    assert restarts == ["error", "info"]
    assert service_cmd.calls() == [RESTART, RESTART]


# --- DV exchange -------------------------------------------------------------------------------


def test_dv_table_is_downloaded_once_per_hash(tmp_path, waf_api, log, events, published):
    s = build_state(tmp_path / "kwaf", waf_api.base, log)
    sup.dv_exchange(s)
    with open(s.dv_fname, encoding="utf-8") as f:
        assert f.read() == json.dumps(waf_api.dv_rows)
    (table,), = published.of("update_dv_data_df")
    assert list(table["args"]) == ["q=select from the menu"] and s.dv_hash_last == "dv-1"
    sup.dv_exchange(s)
    assert waf_api.paths().count("/kw-api/get_dv_data_uri") == 1
    waf_api.dv_hash, waf_api.dv_rows = "dv-2", []
    sup.dv_exchange(s)
    assert Path(s.dv_fname).read_text() == "[]" and published.of("update_dv_data_df")[-1][0].shape == (0, 0)
    assert messages(events) == []


@pytest.mark.parametrize(
    "status, body, stored, remembered",
    [
        (500, b"", None, ""),
        (200, b"", "[]", "H"),
        (200, base64.b64encode(b"[]") + b"\n", "[]", "H"),
        (200, base64.b64encode(b"not json"), "not json", ""),
    ],
)
def test_dv_hash_is_remembered_only_after_publication(tmp_path, api_stub, log, events, published, status, body,
                                                      stored, remembered):
    api_stub.answer("/get_dv_hash_uri", b"H")
    api_stub.answer("/get_dv_data_uri", body, status)
    s = build_state(tmp_path / "kwaf", api_stub.url(), log)
    sup.dv_exchange(s)
    assert Path(s.dv_fname).read_text() == (stored or "")
    assert s.dv_hash_last == remembered
    assert len(published.of("update_dv_data_df")) == (1 if remembered else 0)
    got = messages(events)
    assert bool(got) == (not remembered)
    if got:
        assert got[0][:2] == ("error", "api") and s.get_dv_data_uri in got[0][2]
    # The same cookie key went with both requests.
    assert {r.headers.get("Cookie") for r in api_stub.requests} == {"key=" + KEY}


OLD_DV = [{"vhost": "old", "args": "a=1"}]


def dv_exchange_on_small_disk(base, api_base, leave):
    published = []
    vexa_core.update_dv_data_df = lambda table: published.append(table.to_dict("records"))
    log = RecordingLogger()
    s = build_state(base, api_base, log)
    Path(s.dv_fname).write_text(json.dumps(OLD_DV))
    small_disk.fill(base, leave)
    sup.dv_exchange(s)
    return {"log": log.entries, "dv": Path(s.dv_fname).read_text(), "listing": sorted(os.listdir(s.models_dir)),
            "published": published, "remembered": s.dv_hash_last}


def test_dv_file_is_replaced_whole_or_kept(tmp_path, api_stub):
    base = tmp_path / "kwaf"
    base.mkdir()
    if not small_disk.available(base):
        pytest.skip("no tmpfs can be mounted in a private mount namespace here")
    rows = [{"vhost": f"site{i}.example", "args": "q=" + "x" * 100} for i in range(2000)]
    api_stub.answer("/get_dv_hash_uri", b"H")
    api_stub.answer("/get_dv_data_uri", base64.b64encode(json.dumps(rows).encode()))
    got = small_disk.run_on_small_disk(base, "1m", "test_service_supervision:dv_exchange_on_small_disk", str(base),
                                       api_stub.url(), 64 << 10)
    # The old table stays, is read back and published again; no temporary file is left; the next
    # pass asks again.
    assert got["dv"] == json.dumps(OLD_DV) and got["listing"] == ["dv.json", "tmp"]
    assert got["published"] == [OLD_DV] and got["remembered"] == ""
    assert got["log"] == [["ERROR", f"An error occurred during saving data to {base}/ml/dv.json: "
                                    "[Errno 28] No space left on device"]]


def test_dv_queue_is_drained_into_one_sender(tmp_path, api_stub, log, published):
    api_stub.answer("/get_dv_hash_uri", b"")
    s = build_state(tmp_path / "kwaf", api_stub.url(), log)
    drain(vexa_core.q_dv)
    for item in ('[{"a": 1}]', "", '[{"b": 2}]', '[{"c": 3}]'):
        vexa_core.q_dv.put(item)
    joining_senders(sup.dv_exchange, s)
    (args,) = published.of("dv_sender")
    assert args[0] == ['[{"a": 1}]', '[{"b": 2}]', '[{"c": 3}]']
    assert args[1:5] == (s.set_dv_data_uri, {}, s.headers, {"key": KEY})
    joining_senders(sup.dv_exchange, s)
    assert len(published.of("dv_sender")) == 1


def test_no_dv_exchange_without_hosts(tmp_path, api_stub, log, published):
    s = build_state(tmp_path / "kwaf", api_stub.url(), log, mlvh_list=[])
    vexa_core.q_dv.put('[{"a": 1}]')
    sup.dv_exchange(s)
    assert api_stub.requests == [] and drain(vexa_core.q_dv) == ['[{"a": 1}]']


# --- the other steps of a pass -------------------------------------------------------------------


def test_item_hashes_follow_the_routine(tmp_path, log, calls):
    s = build_state(tmp_path / "kwaf", "http://127.0.0.1:9/kw-api", log)
    results = {"get_dyn_wl": "h1", "get_dyn_bl": False, "get_openapi_url": "none", "get_openapi_schemas": ""}
    calls.replace("pel_openapi_nginx_processing",
                  effect=lambda last, f, d, url, *rest: results.get(url.rsplit("/", 1)[-1], "x"))
    s.dyn_bl_hash = "old"
    sup.sync_dynamic_databases(s)
    sup.sync_openapi_items(s)
    assert (s.dyn_wl_hash, s.dyn_bl_hash, s.dyn_erl_hash, s.dyn_openapi_hash, s.openapi_schemas_hash) == (
        "h1", "old", "x", "none", "")
    urls = [a[3] for a in calls.of("pel_openapi_nginx_processing")]
    assert urls == ["http://127.0.0.1:9/kw-api/get_dyn_wl", "http://127.0.0.1:9/kw-api/get_dyn_bl",
                    "http://127.0.0.1:9/kw-api/get_dyn_erl", "http://127.0.0.1:9/kw-api/get_dyn_settings",
                    "http://127.0.0.1:9/kw-api/get_openapi_url", "http://127.0.0.1:9/kw-api/get_openapi_schemas"]
    assert {a[2] for a in calls.of("pel_openapi_nginx_processing")} == {s.kwaf_global_dir}


@pytest.mark.parametrize("available", [True, False])
def test_nginx_items_only_when_available(tmp_path, log, calls, available):
    s = build_state(tmp_path / "kwaf", "http://127.0.0.1:9/kw-api", log)
    calls.replace("get_url_status", available)
    calls.replace("pel_openapi_nginx_processing", "h")
    sup.sync_nginx_items(s)
    got = [(a[1], a[2], a[3].rsplit("/", 1)[-1]) for a in calls.of("pel_openapi_nginx_processing")]
    assert got == ([] if not available else [
        (s.nginx_file, s.nginx_base_dir, "get_nginx"), (s.nginx_vhost_file, s.nginx_base_dir, "get_vhost"),
        (s.nginx_upstream_file, s.nginx_base_dir, "get_upstream"), (None, s.nginx_ssl_dh_dir, "get_dhparam"),
        (None, [s.nginx_ssl_crt_dir, s.nginx_ssl_key_dir], "get_certificate")])
    assert s.nginx_certificate_hash == ("h" if available else "")


@pytest.mark.parametrize("content, readable, published", [
    (None, True, {"kept": 1}), ("", True, {"kept": 1}), ("{bundle}", True, {"compiled": 1}), ("x", False, {})])
def test_schema_table_is_republished_every_pass(tmp_path, log, events, calls, content, readable, published):
    s = build_state(tmp_path / "kwaf", "http://127.0.0.1:9/kw-api", log)
    s.openapi_schemas_data = {"kept": 1}
    os.remove(s.openapi_schemas_fname)
    if content is not None:
        if readable:
            Path(s.openapi_schemas_fname).write_text(content)
        else:
            os.mkdir(s.openapi_schemas_fname)
    calls.replace("openapi_schemas_processing", {"compiled": 1})
    calls.replace("update_openapi_schemas_data")
    sup.republish_schemas(s)
    pubs = [a[0] for a in calls.of("update_openapi_schemas_data")]
    assert pubs[-1] == published and len(pubs) == (2 if content == "{bundle}" else 1)
    got = messages(events)
    assert bool(got) == (not readable)
    if got:
        assert got[0][:2] == ("error", "os") and s.openapi_schemas_fname in got[0][2]


def test_old_request_files_are_removed(tmp_path, log, events):
    s = build_state(tmp_path / "kwaf", "http://127.0.0.1:9/kw-api", log)
    now = time.time()
    ages = {"fresh": 0, "older": 5 * 86400 + 60, "ancient": 30 * 86400}
    for name, age in ages.items():
        path = os.path.join(s.req_tmp_dir, name)
        open(path, "w").close()
        os.utime(path, (now - age, now - age))
    old_dir = os.path.join(s.req_tmp_dir, "subdir")
    os.mkdir(old_dir)
    os.utime(old_dir, (now - 90 * 86400, now - 90 * 86400))
    sup.remove_old_request_files(s)
    assert sorted(os.listdir(s.req_tmp_dir)) == ["fresh", "subdir"]
    got = sorted(messages(events))
    assert got == sorted(("info", "os", f"Removed file {s.req_tmp_dir}/{n}: creation date greater than 5 days")
                         for n in ("older", "ancient"))
    os.rmdir(old_dir)
    os.remove(os.path.join(s.req_tmp_dir, "fresh"))
    os.rmdir(s.req_tmp_dir)
    sup.remove_old_request_files(s)
    assert messages(events) == []


@pytest.mark.parametrize("first, second, status, warned", [
    (False, False, False, True), (False, True, True, True), (True, False, True, False)])
def test_event_collector_probes_and_sender(tmp_path, log, events, calls, first, second, status, warned):
    s = build_state(tmp_path / "kwaf", "http://127.0.0.1:9/kw-api", log)
    answers = [first, second]
    calls.replace("get_url_status", effect=lambda *a: answers.pop(0))
    calls.replace("send_log_to_event_collector")
    sup.probe_event_collector(s)
    sup.second_collector_probe(s)
    joining_senders(sup.start_event_sender, s)
    assert s.event_status is status
    (args,) = calls.of("send_log_to_event_collector")
    assert args == (status, s.set_event_uri, KEY, s.uuid, s.headers, {}, log)
    assert (("warn", "settings", "Event Collector is not available") in messages(events)) == warned


@pytest.mark.parametrize("delta, refreshed", [(3600, False), (3601, True)])
def test_hourly_block(tmp_path, log, calls, delta, refreshed):
    s = build_state(tmp_path / "kwaf", "http://127.0.0.1:9/kw-api", log)
    start = int(time.time()) - delta
    s.ohl_btime = start
    calls.replace("get_zozov")
    sup.hourly_block(s)
    assert len(calls.of("get_zozov")) == int(refreshed)
    assert (s.ohl_btime != start) == refreshed


DROPPED = "{} DV records were dropped: the queue of records for Kelvora WAF DV was full"


def test_dv_queue_is_bounded_and_its_losses_logged_once_a_minute(tmp_path, api_stub, log, events, published):
    api_stub.answer("/get_dv_hash_uri", b"")
    s = build_state(tmp_path / "kwaf", api_stub.url(), log)
    bound = vexa_core.dv_queue_bound
    for i in range(bound + 5):
        vexa_core.q_dv.put(f'[{{"n": {i}}}]')  # never waits, however full
    assert vexa_core.q_dv.qsize() == bound
    joining_senders(sup.dv_exchange, s)
    # The records that fitted go to the sender in queue order; the five others are counted.
    (args,) = published.of("dv_sender")
    assert args[0] == [f'[{{"n": {i}}}]' for i in range(bound)]
    assert messages(events) == [("warn", "api", DROPPED.format(5))]
    for i in range(bound + 3):
        vexa_core.q_dv.put("[]")
    joining_senders(sup.dv_exchange, s)
    assert messages(events) == []  # within the minute: counted, not logged yet
    s.dv_drops_logged_at = time.monotonic() - 61
    joining_senders(sup.dv_exchange, s)
    assert messages(events) == [("warn", "api", DROPPED.format(3))]


def test_records_wait_on_the_queue_while_the_sender_sends(tmp_path, api_stub, log, calls):
    api_stub.answer("/get_dv_hash_uri", b"")
    calls.replace("update_dv_data_df")
    release = threading.Event()
    calls.replace("dv_sender", effect=lambda *args: release.wait(10))
    s = build_state(tmp_path / "kwaf", api_stub.url(), log)
    vexa_core.q_dv.put("[1]")
    sup.dv_exchange(s)
    # The call is recorded on the sender's own thread, some time after its start.
    eventually(lambda: calls.of("dv_sender"), 10, "the first sender to be sending")
    vexa_core.q_dv.put("[2]")
    sup.dv_exchange(s)
    assert len(calls.of("dv_sender")) == 1 and vexa_core.q_dv.qsize() == 1
    release.set()
    s.dv_sender.join(10)
    sup.dv_exchange(s)
    s.dv_sender.join(10)
    assert [args[0] for args in calls.of("dv_sender")] == [["[1]"], ["[2]"]]
