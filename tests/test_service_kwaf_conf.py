"""Start-up of the service's main program: kwaf.conf, the WAF API endpoint table it gives, and
the restart ordered without a base URL.

main runs in a process of its own against a temporary machine root (VEXA_ROOT), with the
`service` recorder first on PATH and short waits.
"""
import pytest

from fixtures.service_run import BASE, log_entries, make_root, messages, start_up_state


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
