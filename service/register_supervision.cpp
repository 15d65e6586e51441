// The supervision pass and its steps, bound into the submodule vexa._supervision so that a test can
// build a state and run one pass or one step of it; main itself never goes through here.
#include "service/dv_exchange.hpp"
#include "service/model_sync.hpp"
#include "service/supervision.hpp"

// The values of main that a pass reads or keeps.
#define VEXA_PASS_FIELDS(X)                                                                        \
    X(log)                                                                                         \
    X(key)                                                                                         \
    X(geo_token) X(debug) X(uuid) X(headers) X(api_uri) X(sys_proxy) X(api_proxy) X(mlvh_list)     \
        X(models_dict) X(models_list) X(dv_hash_last) X(dyn_wl_hash) X(dyn_bl_hash)                \
            X(dyn_erl_hash) X(dyn_openapi_hash) X(dyn_settings_hash) X(openapi_schemas_hash)       \
                X(openapi_schemas_data) X(nginx_hash) X(nginx_vhost_hash) X(nginx_upstream_hash)   \
                    X(nginx_dhparam_hash) X(nginx_certificate_hash) X(event_status)                \
                        X(ohl_loop_int) X(ohl_btime) X(kwaf_global_dir) X(models_dir) X(dv_fname)  \
                            X(dyn_db_dir) X(dyn_cc_db) X(dyn_wl_db) X(dyn_bl_db) X(dyn_erl_db)     \
                                X(dyn_settings_db) X(dyn_openapi_db) X(openapi_schemas_fname)      \
                                    X(nginx_base_dir) X(nginx_file) X(nginx_vhost_file)            \
                                        X(nginx_upstream_file) X(nginx_ssl_dh_dir)                 \
                                            X(nginx_ssl_crt_dir) X(nginx_ssl_key_dir)              \
                                                X(req_tmp_dir) X(get_openapi_base_uri)             \
                                                    X(set_dv_data_uri) X(get_dv_data_uri)          \
                                                        X(get_dv_hash_uri) X(get_nginx_status_uri) \
                                                            X(get_event_status_uri)                \
                                                                X(set_event_uri) X(get_vhosts_uri) \
                                                                    X(get_models_uri) X(models_max_bytes)

namespace vexa {

// Binds the state class first and then the functions that take it. Each function receives the
// caller's ServiceState by reference, so what one step writes into it is what the next call on the
// same object finds.
void register_supervision(py::module_ &m) {
    py::module_ sub =
        m.def_submodule("_supervision", "One supervision pass and its steps, for tests.");
    // Without py::dynamic_attr, assigning a name that is not bound below raises AttributeError
    // instead of silently creating an attribute.
    py::class_<ServiceState> state(sub, "ServiceState");
    state.def(py::init([] {
        // The unique_ptr hands ownership to the Python object, so the state lives as long as the
        // caller keeps that object.
        auto s = std::make_unique<ServiceState>();
#define VEXA_NONE(name) s->name = py::none();
        // A default-constructed py::object holds a null pointer, not None. Fields outside this
        // list, such as q_log and ql, stay null and get no Python attribute.
        VEXA_PASS_FIELDS(VEXA_NONE)
#undef VEXA_NONE
        return s;
    }));
// X(log) becomes the attribute "log" on &ServiceState::log. The members are plain py::object, so
// an assignment checks no type and a wrong value shows only when a step uses it.
#define VEXA_FIELD(name) state.def_readwrite(#name, &ServiceState::name);
    VEXA_PASS_FIELDS(VEXA_FIELD)
#undef VEXA_FIELD

    sub.def("supervision_pass", &supervision_pass, "state"_a);
    sub.def("hourly_block", &hourly_block, "state"_a);
    sub.def("sync_dynamic_databases", &sync_dynamic_databases, "state"_a);
    sub.def("sync_openapi_items", &sync_openapi_items, "state"_a);
    sub.def("republish_schemas", &republish_schemas, "state"_a);
    sub.def("sync_nginx_items", &sync_nginx_items, "state"_a);
    sub.def("probe_event_collector", &probe_event_collector, "state"_a);
    sub.def("dv_exchange", &dv_exchange, "state"_a);
    // Set mlvh_list to a list beforehand: None cannot be turned into one for the comparison. With
    // an empty list and an unchanged answer nothing is exchanged; a changed list goes through the
    // restart procedure, including its 5 s pause.
    sub.def("vhost_model_sync", &vhost_model_sync, "state"_a);
    sub.def("remove_old_request_files", &remove_old_request_files, "state"_a);
    sub.def("second_collector_probe", &second_collector_probe, "state"_a);
    sub.def("start_event_sender", &start_event_sender, "state"_a);
}

} // namespace vexa
