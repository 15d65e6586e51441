"""Memory guard, model application on one zone, and the model inventory."""
import hashlib
import os
import time

import numpy
import psutil
import pytest

import vexa_core
from fixtures import models

LOW = "Not enough available memory ({} MB) to process request {}"
GIVE_UP = LOW + ", interrupted"
WAITING = LOW + ", waiting"
RESTART = "Kelvora AI ML will be restarted"
UNREADABLE = "Available memory could not be read to process request {}, interrupted"


def triples(records):
    return [(r["level"], r["category"], r["description"]) for r in records]


# ---------------------------------------------------------------- memory guard


class Timeline:
    """Readings taken through the module's seam and the service's waits, in the order they happen."""

    def __init__(self, monkeypatch, readings):
        self.steps = []
        self._readings = list(readings)
        timeline = self

        class WaitScale:
            def __float__(self):
                timeline.steps.append("wait")
                return 0.001

        monkeypatch.setattr(vexa_core, "wait_scale", WaitScale())
        monkeypatch.setattr(vexa_core, "get_available_memory", self._read)

    def _read(self, log):
        value = self._readings.pop(0) if len(self._readings) > 1 else self._readings[0]
        self.steps.append(value)
        return value


def expected_events(rid, mem, kind):
    return {
        "wait": [("warn", "os", WAITING.format(mem, rid))],
        "restart": [("fatal", "os", LOW.format(mem, rid)), ("info", "os", RESTART)],
        "give_up": [("error", "os", GIVE_UP.format(mem, rid))],
    }[kind]


@pytest.mark.parametrize(
    "minimum, readings, result, story",
    [
        (1024, [1025], 1025, [1025]),
        (1024, [1024, 2000], 2000, [1024, "wait", 2000]),
        (1024, [1024], False, [1024, "wait"] * 4 + [1024]),
        (1024, [700], False, [700]),
        (1024, [512], False, [512]),
        (1024, [300], False, [300, "wait", "wait"] * 4 + [300, "wait"]),
        (1024, [300, 1024, 3000], 3000, [300, "wait", "wait", 1024, "wait", 3000]),
        (800, [512], False, [512]),
        (800, [800], False, [800]),
        (800, [801], 801, [801]),
        (2048, [1024], False, [1024, "wait"] * 4 + [1024]),
        (2048, [2048, 2049], 2049, [2048, "wait", 2049]),
    ],
)
def test_memory_bands(monkeypatch, service_cmd, log, events, minimum, readings, result, story):
    timeline = Timeline(monkeypatch, readings)
    got = vexa_core.check_available_memory(minimum, "r-7", log)
    assert got == result and type(got) is type(result)
    assert timeline.steps == story

    # Each reading that did not pass says what it meant; a fifth one that did not pass ends it.
    expected, restarts = [], 0
    taken = [s for s in story if s != "wait"]
    for n, mem in enumerate(taken):
        if mem > minimum:
            break
        kind = "restart" if mem < 512 else "give_up" if mem < 1024 else "wait"
        expected += expected_events("r-7", mem, kind)
        restarts += kind == "restart"
        if kind == "give_up":
            break
        if n == 4:
            expected += expected_events("r-7", mem, "give_up")
    assert triples(events.take()) == expected
    assert service_cmd.calls() == ["vexa_main restart"] * restarts


def test_restart_pauses_five_then_three_seconds(monkeypatch, service_cmd, log):
    # The pauses scale through the one seam; at 1/100 the four attempts that restart take
    # 4 x (5 + 3) s = 0.32 s at least, the fifth one's pause another 0.05 s.
    monkeypatch.setattr(vexa_core, "wait_scale", 0.01)
    monkeypatch.setattr(vexa_core, "get_available_memory", lambda log: 100)
    start = time.monotonic()
    assert vexa_core.check_available_memory(1024, "r", log) is False
    assert time.monotonic() - start >= 0.37
    assert len(service_cmd.calls()) == 5


def test_restart_command_failing_does_not_stop_the_guard(monkeypatch, service_cmd, short_waits, log, events):
    service_cmd.exit_with("vexa_main restart", 3)
    monkeypatch.setattr(vexa_core, "get_available_memory", lambda log: 100)
    assert vexa_core.check_available_memory(1024, "r", log) is False
    assert service_cmd.calls() == ["vexa_main restart"] * 5


def test_restart_command_missing(monkeypatch, tmp_path, short_waits, log, events):
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr(vexa_core, "get_available_memory", lambda log: 100)
    assert vexa_core.check_available_memory(1024, "r", log) is False
    assert triples(events.take())[-1] == (
        "error", "os", "An error occurred in check_available_memory: [Errno 2] No such file or directory: 'service'")


def test_guard_reports_its_own_failure(monkeypatch, log, events):
    def broken(log):
        raise RuntimeError("sensor gone")

    monkeypatch.setattr(vexa_core, "get_available_memory", broken)
    assert vexa_core.check_available_memory(1024, "r", log) is False
    assert triples(events.take()) == [("error", "os", "An error occurred in check_available_memory: sensor gone")]


def test_guard_lets_interruptions_through(monkeypatch, log):
    def interrupted(log):
        raise KeyboardInterrupt

    monkeypatch.setattr(vexa_core, "get_available_memory", interrupted)
    with pytest.raises(KeyboardInterrupt):
        vexa_core.check_available_memory(1024, "r", log)


class NotANumber(tuple):
    def __str__(self):
        return "svmem(total=1, available='lots')"


@pytest.mark.parametrize(
    "reading, message",
    [
        (RuntimeError("no /proc"), "no /proc ()"),
        (NotANumber((1, "lots")),
         "unsupported operand type(s) for /: 'str' and 'int' (svmem(total=1, available='lots'))"),
    ],
)
def test_failed_reading_gives_minus_one(monkeypatch, log, events, reading, message):
    def virtual_memory():
        if isinstance(reading, Exception):
            raise reading
        return reading

    monkeypatch.setattr(psutil, "virtual_memory", virtual_memory)
    assert vexa_core.get_available_memory(log) == -1
    assert triples(events.take()) == [
        ("error", "os", "An error occurred while receiving available memory information: " + message)]


def test_reading_in_whole_megabytes(monkeypatch, log, events):
    real = psutil.virtual_memory()
    monkeypatch.setattr(psutil, "virtual_memory", lambda: real._replace(available=3 * 1048576 - 1))
    assert vexa_core.get_available_memory(log) == 2
    monkeypatch.undo()
    assert abs(vexa_core.get_available_memory(log) - psutil.virtual_memory().available // 1048576) < 256
    assert events.take() == []


MEMINFO = ("MemTotal: 16000000 kB\nMemFree: 1000000 kB\nMemAvailable: {avail} kB\nBuffers: 200000 kB\n"
           "Cached: 3000000 kB\nSwapCached: 0 kB\nActive: 4000000 kB\nInactive: 2000000 kB\n"
           "Shmem: 100000 kB\nSReclaimable: 300000 kB\nHugePages_Total: 0\n")


@pytest.mark.parametrize("meminfo, direct", [
    (MEMINFO.format(avail=12345678), True),
    (MEMINFO.format(avail=1048575), True),
    # An estimate above the total: the library gives the free memory instead.
    (MEMINFO.format(avail=17000000), True),
    # No estimate, or one of zero: the library makes its own.
    (MEMINFO.format(avail=0), False),
    (MEMINFO.replace("MemAvailable: {avail} kB\n", ""), False),
], ids=["usual", "just under a megabyte boundary", "above the total", "zero", "none"])
def test_reading_is_the_librarys(tmp_path, monkeypatch, log, events, meminfo, direct):
    """The kernel's figure, read without the library's per-call work where that gives its value."""
    (tmp_path / "meminfo").write_text(meminfo)
    monkeypatch.setattr(psutil, "PROCFS_PATH", str(tmp_path))
    want = int(psutil.virtual_memory().available / 1024 / 1024)
    if direct:
        monkeypatch.setattr(psutil._psplatform, "virtual_memory", lambda: 1 / 0)
    assert vexa_core.get_available_memory(log) == want
    assert events.take() == []


def test_failed_reading_refuses_without_restart(monkeypatch, service_cmd, short_waits, log, events):
    def virtual_memory():
        raise OSError("cannot read meminfo")

    monkeypatch.setattr(psutil, "virtual_memory", virtual_memory)
    assert vexa_core.check_available_memory(1024, "r-9", log) is False
    assert triples(events.take()) == [
        ("error", "os", "An error occurred while receiving available memory information: cannot read meminfo ()"),
        ("error", "os", UNREADABLE.format("r-9")),
    ]
    assert service_cmd.calls() == []


# ---------------------------------------------------------------- model application

DEBUG_STEPS = [
    "Transforming data of request {} ({}) in zone {}",
    "Predicting data of request {} ({}) in zone {}",
    "Transformed and predicted data of request {} ({}) in zone {}",
    "Predicted data of request {} ({}) in zone {}",
]


def debug_events(*steps):
    return [("debug", "ml", s.format("q1", "shop.test", "args")) for s in steps]


@pytest.fixture(scope="module")
def args_model():
    vects, rfs = models.zone_models()
    return rfs["args"], vects["args"]


def test_real_model_picks_out_attack_values(args_model, log, events):
    rf, vect = args_model
    values = [models.BENIGN[1], models.ATTACKS[0], models.BENIGN[5], models.ATTACKS[2], models.ATTACKS[0]]
    res = vexa_core.attack_analysis(rf, vect, "q1", "shop.test", "args", values, log, False)
    assert res == (True, [models.ATTACKS[0], models.ATTACKS[2], models.ATTACKS[0]])
    assert events.take() == []


def test_real_model_on_benign_values_with_debug(args_model, log, events):
    rf, vect = args_model
    res = vexa_core.attack_analysis(rf, vect, "q1", "shop.test", "args", models.BENIGN, log, 1)
    assert res == (False, [])
    assert triples(events.take()) == debug_events(*DEBUG_STEPS)


def test_model_files_round_trip(tmp_path, log, events):
    rf_path, vect_path = models.write_models(tmp_path, "all")
    rfs, vects = models.read_model_file(rf_path), models.read_model_file(vect_path)
    assert sorted(rfs) == sorted(vects) == sorted(vexa_core.zones)
    for z in vexa_core.zones:
        res = vexa_core.attack_analysis(rfs[z], vects[z], "q1", "h", z, [models.ATTACKS[3], "hello world"], log, 0)
        assert res == (True, [models.ATTACKS[3]])


class Vect:
    def __init__(self, fail=None):
        self.calls, self.fail = [], fail

    def transform(self, data):
        self.calls.append(list(data))
        if self.fail:
            raise self.fail
        return data


class Rf:
    def __init__(self, labels):
        self.labels, self.calls = labels, []

    def predict(self, h):
        self.calls.append(h)
        if isinstance(self.labels, BaseException):
            raise self.labels
        return self.labels


@pytest.mark.parametrize(
    "values, labels, result, error",
    [
        (["a", "b", "c"], [0, 0, 0], (False, []), None),
        (["a", "b", "c"], [0, 1, 1], (True, ["b", "c"]), None),
        (["a", "b", "c"], numpy.array([1, 0, 1]), (True, ["a", "c"]), None),
        (["v", "v"], [1, 1], (True, ["v", "v"]), None),
        (["a", "b"], [2, 0], (True, []), None),
        (["a", "b"], [1, -1], (False, []), None),
        # More labels than values: the flag stands, the values found before the failure are kept.
        (["a", "b"], [1, 1, 1], (True, ["a", "b"]), "list index out of range"),
        (["a"], ValueError("model mismatch"), (False, []), "model mismatch"),
        (["a"], [None], (False, []), "unsupported operand type(s) for +: 'int' and 'NoneType'"),
    ],
)
def test_labels_read(log, events, values, labels, result, error):
    vect, rf = Vect(), Rf(labels)
    assert vexa_core.attack_analysis(rf, vect, "q1", "shop.test", "args", values, log, False) == result
    assert vect.calls == [values] and rf.calls == [values]
    expected = [] if error is None else [
        ("error", "ml", "An error occurred while predicting data of request q1 (shop.test) in zone args: " + error)]
    assert triples(events.take()) == expected


def test_failure_messages_in_debug_order(log, events):
    res = vexa_core.attack_analysis(Rf([1]), Vect(KeyError("x")), "q1", "shop.test", "args", ["a"], log, True)
    assert res == (False, [])
    assert triples(events.take()) == debug_events(DEBUG_STEPS[0]) + [
        ("error", "ml", "An error occurred while predicting data of request q1 (shop.test) in zone args: 'x'")
    ] + debug_events(DEBUG_STEPS[3])


def test_model_application_lets_interruptions_through(log):
    with pytest.raises(KeyboardInterrupt):
        vexa_core.attack_analysis(Rf(KeyboardInterrupt()), Vect(), "q1", "h", "args", ["a"], log, False)


# ---------------------------------------------------------------- model inventory


def md5(*parts):
    return hashlib.md5(b"".join(parts)).hexdigest()


@pytest.mark.parametrize(
    "files, expected",
    [
        ({"x_rf.ml": b"R", "x_vect.ml": b"V"}, {"x": md5(b"R", b"V")}),
        ({"all_rf.ml": b"a1", "all_vect.ml": b"a2", "shop_rf.ml": b"s1", "shop_vect.ml": b"s2"},
         {"all": md5(b"a1", b"a2"), "shop": md5(b"s1", b"s2")}),
        # A name that begins another covers only its own files.
        ({"x_rf.ml": b"1", "x_vect.ml": b"2", "x.y_rf.ml": b"3", "x.y_vect.ml": b"4"},
         {"x": md5(b"1", b"2"), "x.y": md5(b"3", b"4")}),
        # Pattern characters in a name are taken literally.
        ({"[x]_rf.ml": b"1", "[x]_vect.ml": b"2", "x_rf.ml": b"3"}, {"[x]": md5(b"1", b"2"), "x": md5(b"3")}),
        ({"x_vect.ml": b"V"}, {}),
        ({"x_rf.ml": b"R"}, {"x": md5(b"R")}),
        ({"x_rf.ml": b""}, {"x": md5(b"")}),
        ({".hidden_rf.ml": b"R", "notes.txt": b"", "x_rf.ml.bak": b""}, {}),
    ],
)
def test_inventory(tmp_path, log, events, files, expected):
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    models_list, models_dict = vexa_core.get_models_dict(str(tmp_path), log)
    assert sorted(models_list) == sorted(expected) and models_dict == expected
    assert list(models_dict) == [n for n in models_list if n in models_dict]
    got = triples(events.take())
    assert sorted(got[:-1]) == sorted(("info", "os", "{} md5: {}".format(n, d)) for n, d in expected.items())
    assert got[-1] == ("info", "ml", "Models processing finished")


def test_inventory_of_real_model_files(tmp_path, log):
    rf_path, vect_path = models.write_models(tmp_path, "shop.test")
    with open(rf_path, "rb") as a, open(vect_path, "rb") as b:
        digest = md5(a.read(), b.read())
    assert vexa_core.get_models_dict(str(tmp_path), log) == (["shop.test"], {"shop.test": digest})


def test_inventory_of_missing_directory(tmp_path, log, events):
    assert vexa_core.get_models_dict(str(tmp_path / "absent"), log) == ([], {})
    assert triples(events.take()) == [("info", "ml", "Models processing finished")]


def test_inventory_stops_at_unreadable_file(tmp_path, log, events):
    (tmp_path / "x_rf.ml").write_bytes(b"R")
    (tmp_path / "x_vect.ml").mkdir()
    assert vexa_core.get_models_dict(str(tmp_path), log) == (["x"], {})
    assert triples(events.take()) == [(
        "error", "ml",
        "An error occurred while processing new models: [Errno 21] Is a directory: '{}'".format(
            os.path.join(str(tmp_path), "x_vect.ml")))]
