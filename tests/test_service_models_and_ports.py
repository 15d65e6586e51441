"""Start-up of the service's main program: the host list, the model set and the order in which
the ports open.

main runs in a process of its own against a temporary machine root (VEXA_ROOT), with the
`service` recorder first on PATH and short waits.
"""
import os
import socket

import pytest

import vexa_core
from fixtures.api_stub import ApiStub
from fixtures.models import write_models
from fixtures.service_run import BASE, make_root, messages, start_up_states
from fixtures.sockets import free_port
from fixtures.waiting import eventually


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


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
