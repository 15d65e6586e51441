// The names vexa takes from vexa_core, bound one after the other in their fixed order, and main.
#include "core/failure_text.hpp"
#include "service/main.hpp"
#include "service/registry.hpp"
#include "service/supervision.hpp"

#include <array>

namespace vexa {

constexpr const char *text_missing_name = "cannot import name '{}' from 'vexa_core'";

namespace {

constexpr std::array<const char *, 25> core_names = {
    "add_url_schema",
    "pel_openapi_nginx_processing",
    "bind_socket",
    "get_api_and_proxy",
    "get_zozov",
    "get_url_status",
    "init_session",
    "load",
    "get_vhosts_list",
    "get_models_dict",
    "is_base64",
    "log_processing",
    "send_log_to_event_collector",
    "openapi_schemas_processing",
    "q_dv",
    "dv_sender",
    "update_dv_data_df",
    "update_openapi_schemas_data",
    "vhost_normalization",
    "MLServer",
    "MLHandler",
    "OpenAPIServer",
    "OpenAPIHandler",
    "MGMTServer",
    "MGMTHandler",
};

// `from vexa_core import name`: a name the core does not define fails the import and says which.
void bind_core_name(py::module_ &m, py::module_ &core, const char *name) {
    if (!py::hasattr(core, name))
        raise_error(PyExc_ImportError, format(text_missing_name, py::str(name)));
    m.attr(name) = core.attr(name);
}

} // namespace

void register_service(py::module_ &m) {
    // Loading vexa_core creates the process-shared queues, lock and manager process: all of it
    // exists before main can run.
    py::module_ core = py::module_::import("vexa_core");
    for (const char *name : core_names)
        bind_core_name(m, core, name);
    // Built here, so that no thread or forked child compiles the masking expressions.
    prepare_failure_text();
    m.def("main", &service_main);
    // Bound for the tests only.
    m.def("_start_up_state", &start_up_state, "with_models"_a = false);
    register_supervision(m);
}

} // namespace vexa
