// The names vexa takes from vexa_core, bound one after the other in their fixed order, and main;
// then, in the submodule vexa._supervision, the supervision pass and its steps, so that a test can
// build a state and run one pass or one step of it (main itself never goes through there).
#include "core/failure_text.hpp"
#include "service/dv_exchange.hpp"
#include "service/main.hpp"
#include "service/model_sync.hpp"
#include "service/registry.hpp"
#include "service/supervision.hpp"

#include <array>
#include <memory>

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

// Every value of the state, None until a test sets it.
void bind_service_state(py::module_ &sub) {
    py::class_<ServiceState> state(sub, "ServiceState");
    state.def(py::init([] {
        auto s = std::make_unique<ServiceState>();
#define VEXA_NONE(name) s->name = py::none();
        VEXA_SERVICE_STATE_FIELDS(VEXA_NONE)
#undef VEXA_NONE
        return s;
    }));
#define VEXA_FIELD(name) state.def_readwrite(#name, &ServiceState::name);
    VEXA_SERVICE_STATE_FIELDS(VEXA_FIELD)
#undef VEXA_FIELD
}

void register_supervision(py::module_ &m) {
    py::module_ sub =
        m.def_submodule("_supervision", "One supervision pass and its steps, for tests.");
    bind_service_state(sub);
    sub.def("supervision_pass", &supervision_pass, "state"_a);
    sub.def("hourly_block", &hourly_block, "state"_a);
    sub.def("sync_dynamic_databases", &sync_dynamic_databases, "state"_a);
    sub.def("sync_openapi_items", &sync_openapi_items, "state"_a);
    sub.def("republish_schemas", &republish_schemas, "state"_a);
    sub.def("sync_nginx_items", &sync_nginx_items, "state"_a);
    sub.def("probe_event_collector", &probe_event_collector, "state"_a);
    sub.def("dv_exchange", &dv_exchange, "state"_a);
    sub.def("vhost_model_sync", &vhost_model_sync, "state"_a);
    sub.def("remove_old_request_files", &remove_old_request_files, "state"_a);
    sub.def("second_collector_probe", &second_collector_probe, "state"_a);
    sub.def("start_event_sender", &start_event_sender, "state"_a);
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
