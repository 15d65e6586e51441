"""The schema table as the request handlers read it: a publication number with every request, the
table itself only by a request that inspects and only when a publication changed it, and in a
mode-3 analysis child only the entry of the request's host with the verdicts of its checks."""
import json

import pytest

import vexa_core
from fixtures.openapi_schemas import bundle, rec
from fixtures.servers import exchange, ml_server, openapi_server, record, reporting_child, serving


class CountingNamespace:
    """The shared namespace, with the names read from it counted."""

    def __init__(self, ns):
        object.__setattr__(self, "ns", ns)
        object.__setattr__(self, "reads", [])

    def __getattr__(self, name):
        self.reads.append(name)
        return getattr(self.ns, name)

    def __setattr__(self, name, value):
        setattr(self.ns, name, value)


@pytest.fixture
def counted(monkeypatch):
    ns = CountingNamespace(vexa_core.ns)
    monkeypatch.setattr(vexa_core, "ns", ns)
    yield ns
    vexa_core.update_openapi_schemas_data({})


def int_param_doc(kind):
    return {"openapi": "3.1.0", "paths": {"/x": {"get": {"parameters": [
        {"name": "n", "in": "query", "schema": {"type": kind}}]}}}}


def compiled(kind, log):
    return vexa_core.openapi_schemas_processing(bundle(rec("shop.test", int_param_doc(kind))), log)


def test_openapi_port_fetches_the_table_once_per_publication(log, counted):
    vexa_core.update_openapi_schemas_data(compiled("integer", log))
    rec = record(analysis_mode=1, uri="/x", args="n=x")
    with serving(openapi_server(log)) as server:
        answers = [exchange(server.server_address, rec) for _ in range(3)]
        assert counted.reads.count("openapi_schemas_data") == 1
        vexa_core.update_openapi_schemas_data(compiled("string", log))
        answers.append(exchange(server.server_address, rec))
    assert [a.startswith(b"req-1,5,args#") for a in answers] == [True] * 3 + [False]
    assert counted.reads.count("openapi_schemas_data") == 2
    assert counted.reads.count("openapi_schemas_publication") == 4


@pytest.mark.parametrize("mode, body, reads_table", [(2, '{"a": 1}', False), (3, "a=1", False), (3, '{"a": 1}', True)])
def test_ml_port_reads_the_table_only_to_inspect(log, counted, mode, body, reads_table):
    vexa_core.update_openapi_schemas_data({"other.test": {}})
    with serving(ml_server(log)) as server:
        exchange(server.server_address, record(analysis_mode=mode, body=body))
    assert ("openapi_schemas_data" in counted.reads) == reads_table


def test_mode_3_child_gets_its_host_entry_with_the_verdicts(log, monkeypatch, plenty_of_memory):
    monkeypatch.setattr(vexa_core, "ai_processing", reporting_child)
    table = compiled("integer", log)
    table["other.test"] = table["shop.test"].copy()
    with serving(ml_server(log, mlvh_list=["shop.test"], models_vh=["shop.test"])) as server:
        vexa_core.update_openapi_schemas_data(table)
        try:
            got = json.loads(exchange(server.server_address, record(analysis_mode=3, body='{"a": 1}')))
        finally:
            vexa_core.update_openapi_schemas_data({})
    assert list(got["schemas"]) == ["shop.test"]
    document = got["schemas"]["shop.test"]["document"]
    assert document["verdicts"] == {"GET /x\nargs\n": True}
    assert {k: v for k, v in document.items() if k != "verdicts"} == table["shop.test"]["document"]
    assert "verdicts" not in table["shop.test"]["document"]
