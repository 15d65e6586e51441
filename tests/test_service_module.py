"""Loading the service's program module: the core's names it binds, and a name missing.
"""
import os
import subprocess
import sys

from fixtures.service_run import service_env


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
