"""Compiled OpenAPI schemas published to the manager, and each host's schema selected and cached."""
import threading

import pytest

import vexa_core
from fixtures.openapi_schemas import errors, op_compiled


def test_publication_of_the_same_schemas_sends_no_table_but_empties_the_cache(clean_cache):
    table = {"a.test": op_compiled("a")}
    vexa_core.update_openapi_schemas_data(table)
    number = vexa_core.ns.openapi_schemas_publication
    vexa_core.ns.openapi_schemas = {"a.test": "a.test"}
    vexa_core.update_openapi_schemas_data(dict(table))
    assert vexa_core.ns.openapi_schemas == {} and vexa_core.ns.openapi_schemas_publication == number
    # New schemas, or an equal table of other objects, are sent with a new number.
    for other in ({"a.test": op_compiled("b")}, {"a.test": op_compiled("a")}):
        vexa_core.update_openapi_schemas_data(other)
        assert vexa_core.ns.openapi_schemas_data == other
        assert vexa_core.ns.openapi_schemas_publication != number
        number = vexa_core.ns.openapi_schemas_publication


def lock_is_free(lock):
    if lock.acquire(False):
        lock.release()
        return True
    return False


def test_publication_empties_the_cache_every_time(clean_cache):
    table = {"shop.test": op_compiled("a")}
    for _ in range(2):
        vexa_core.ns.openapi_schemas = {"shop.test": op_compiled("old")}
        assert vexa_core.update_openapi_schemas_data(table) is None
        assert vexa_core.ns.openapi_schemas == {} and vexa_core.ns.openapi_schemas_data == table
    assert lock_is_free(vexa_core.openapi_schemas_lock)


class RecordingLock:
    def __init__(self, trail):
        self.lock, self.trail = threading.Lock(), trail

    def acquire(self, *args):
        self.trail.append("acquire")
        return self.lock.acquire(*args)

    def release(self):
        self.trail.append("release")
        self.lock.release()


class RecordingNamespace:
    def __init__(self, trail, failing=None):
        object.__setattr__(self, "trail", trail)
        object.__setattr__(self, "failing", failing)

    def __setattr__(self, name, value):
        if name == self.failing:
            raise ConnectionError("manager gone")
        self.trail.append(("set", name, value))

    def __getattr__(self, name):
        if name == self.failing:
            raise ConnectionError("manager gone")
        return {"cached.test": {}}


@pytest.mark.parametrize("failing, trail", [
    (None, ["acquire", ("set", "openapi_schemas", {}), ("set", "openapi_schemas_data", {"t": {}}),
            ("set", "openapi_schemas_publication", "new"), "release"]),
    ("openapi_schemas", ["acquire", "release"]),
    ("openapi_schemas_data", ["acquire", ("set", "openapi_schemas", {}), "release"]),
])
def test_publication_order_and_lock_release(monkeypatch, failing, trail):
    seen = []
    monkeypatch.setattr(vexa_core, "openapi_schemas_lock", RecordingLock(seen))
    monkeypatch.setattr(vexa_core, "ns", RecordingNamespace(seen, failing))
    if failing:
        with pytest.raises(ConnectionError, match="manager gone"):
            vexa_core.update_openapi_schemas_data({"t": {}})
    else:
        vexa_core.update_openapi_schemas_data({"t": {}})
    # The publication number is new with every publication that sends a table.
    seen = [("set", e[1], "new") if e[1:2] == ("openapi_schemas_publication",) else e for e in seen]
    assert seen == trail


# ---------------------------------------------------------------------------------------------
# Schema selection and cache

NOT_FOUND = "The relevant OpenAPI schema for {} is not found while processing request {}: "


@pytest.mark.parametrize("names, host, chosen", [
    ([], "shop.test", None),
    (["shop.test", ".shop.test"], "shop.test", "shop.test"),
    ([".shop.test"], "shop.test", ".shop.test"),
    ([".shop.test"], "api.shop.test", ".shop.test"),
    ([".shop.test"], "a.shop.test.other.test", ".shop.test"),
    ([".shop.test"], "myshop.test", None),
    (["*.shop.test"], "api.shop.test", "*.shop.test"),
    (["*.shop.test"], "shop.test", None),
    ([".shop.test", ".b.shop.test"], "a.b.shop.test", ".b.shop.test"),
    (["*", ".shop.test"], "other.test", "*"),
    (["*", ".shop.test"], "x.shop.test", ".shop.test"),
    (["*", "*.shop.test", "", "api.shop.test"], "api.shop.test", "api.shop.test"),
    (["shop.test"], "Shop.test", None),
    ([" shop.test "], "shop.test", " shop.test "),
    (["bücher.test"], "xn--bcher-kva.test", "bücher.test"),
    (["bücher.test"], "bücher.test", None),
    ([".bücher.test"], "www.xn--bcher-kva.test", ".bücher.test"),
])
def test_selection_table(clean_cache, log, names, host, chosen):
    table = {name: op_compiled(name or "empty") for name in names}
    result = vexa_core.openapi_schema_selection(table, host, "req-1", log)
    if chosen is None:
        assert result == {} and vexa_core.ns.openapi_schemas == {}
        assert log.entries == [("WARNING", NOT_FOUND.format(host, "req-1"))]
    else:
        assert result == table[chosen] and vexa_core.ns.openapi_schemas == {host: chosen}
        assert errors(log) == []


def test_empty_schema_is_cached_and_selected_again_after_publication(clean_cache, log):
    table = {"shop.test": {}, "other.test": op_compiled("o")}
    assert vexa_core.openapi_schema_selection(table, "shop.test", "r1", log) == {}
    assert vexa_core.openapi_schema_selection(table, "other.test", "r2", log) == op_compiled("o")
    assert vexa_core.ns.openapi_schemas == {"shop.test": "shop.test", "other.test": "other.test"}
    vexa_core.update_openapi_schemas_data(table)
    assert vexa_core.ns.openapi_schemas == {}
    vexa_core.openapi_schema_selection(table, "other.test", "r3", log)
    assert vexa_core.ns.openapi_schemas == {"other.test": "other.test"}
    assert log.entries == []


def test_failed_cache_update_still_returns_the_schema(clean_cache, log, monkeypatch):
    seen = []
    monkeypatch.setattr(vexa_core, "openapi_schemas_lock", RecordingLock(seen))
    monkeypatch.setattr(vexa_core, "ns", RecordingNamespace(seen, "openapi_schemas"))
    table = {"shop.test": op_compiled("s")}
    assert vexa_core.openapi_schema_selection(table, "shop.test", "r9", log) == op_compiled("s")
    assert seen == ["acquire", "release"]
    assert errors(log) == ["An error occurred while selecting OpenAPI schema for shop.test while processing "
                           "request r9: manager gone"]


def test_table_name_that_is_not_text(clean_cache, log):
    result = vexa_core.openapi_schema_selection({5: op_compiled("n"), "a.test": {}}, "b.test", "r2", log)
    assert result == {} and vexa_core.ns.openapi_schemas == {}
    assert errors(log)[-1].startswith(
        "An error occurred while selecting OpenAPI schema for b.test while processing request r2: ")


def test_cache_stops_growing_at_its_bound(clean_cache, log):
    full = {"h%d.shop.test" % i: ".shop.test" for i in range(1024)}
    vexa_core.ns.openapi_schemas = full
    table = {".shop.test": op_compiled("s")}
    assert vexa_core.openapi_schema_selection(table, "new.shop.test", "r1", log) == op_compiled("s")
    assert vexa_core.ns.openapi_schemas == full
    vexa_core.ns.openapi_schemas = dict(full, **{"h7.shop.test": "gone.test"})
    vexa_core.openapi_schema_selection(table, "h7.shop.test", "r2", log)
    assert vexa_core.ns.openapi_schemas["h7.shop.test"] == ".shop.test"


def test_concurrent_selections_keep_every_entry(clean_cache):
    import logging
    import multiprocessing

    table = {".shop.test": op_compiled("s")}

    def select(worker):
        quiet = logging.getLogger("selection-worker")
        for i in range(5):
            vexa_core.openapi_schema_selection(table, "w%d-%d.shop.test" % (worker, i), "r", quiet)

    ctx = multiprocessing.get_context("fork")
    workers = [ctx.Process(target=select, args=(w,)) for w in range(6)]
    for p in workers:
        p.start()
    for p in workers:
        p.join(30)
    assert [p.exitcode for p in workers] == [0] * 6
    assert sorted(vexa_core.ns.openapi_schemas) == sorted("w%d-%d.shop.test" % (w, i)
                                                         for w in range(6) for i in range(5))
