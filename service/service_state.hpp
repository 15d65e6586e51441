// The state of `main`: every value its phases set and hand on, held in one place for the life of
// the process. Start-up fills it phase by phase; the supervision loop reads it and keeps its
// hashes, timers and model inventory in it. It belongs to main's thread alone: servers and worker
// threads get values out of it only as arguments.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Every value of the state, one per line. The struct below, its binding for the tests
// (vexa._supervision.ServiceState) and the values start-up reports to them (vexa._start_up_state)
// are all made from this one list.
// clang-format off
#define VEXA_SERVICE_STATE_FIELDS(X)                                                               \
    /* Logging frame: the queue, the rotating file handler and its listener, the logger "MAIN". */ \
    X(q_log)                                                                                       \
    X(log_file)                                                                                    \
    X(log_fh)                                                                                      \
    X(formatter)                                                                                   \
    X(ql)                                                                                          \
    X(log)                                                                                         \
    X(qh)                                                                                          \
                                                                                                   \
    /* Start values, in the order they are set. Paths of the machine are already rooted (see       \
       rooted()); so is every path formed from them below. */                                      \
    X(uuid_file)                                                                                   \
    X(os_release)                                                                                  \
    X(conf_base_dir)                                                                               \
    X(key) /* the installation key (a setting of the service) */                                   \
    X(geo_token) /* the GeoIP token (a setting of the service) */                                  \
    X(models_max_bytes) /* int: the most a model archive may unpack to (a setting) */              \
    X(debug) /* bool */                                                                            \
    X(rf) /* list */                                                                               \
    X(vect) /* list */                                                                             \
    X(mlvh_list) /* list */                                                                        \
    X(models_vh) /* list */                                                                        \
    X(models_dict) /* dict */                                                                      \
    X(get_vhosts_uri)                                                                              \
    X(get_models_uri)                                                                              \
    X(is_predicting) /* bool */                                                                    \
    X(dv_hash_last)                                                                                \
    X(dyn_wl_hash)                                                                                 \
    X(dyn_bl_hash)                                                                                 \
    X(dyn_erl_hash)                                                                                \
    X(dyn_openapi_hash)                                                                            \
    X(dyn_settings_hash)                                                                           \
    X(openapi_schemas_hash)                                                                        \
    X(openapi_schemas_data) /* dict: schema name -> compiled schema */                             \
    X(nginx_hash)                                                                                  \
    X(nginx_vhost_hash)                                                                            \
    X(nginx_upstream_hash)                                                                         \
    X(nginx_dhparam_hash)                                                                          \
    X(nginx_certificate_hash)                                                                      \
    X(event_status) /* bool, never reset once true */                                              \
    X(ohl_loop_int) /* int, 3600 */                                                                \
    X(ohl_btime) /* int, seconds since the epoch */                                                \
    X(dv_sender) /* the DV sender thread last started */                                           \
    X(dv_drops_logged_at) /* float, monotonic seconds: dropped DV records last asked for */        \
                                                                                                   \
    /* File layout under conf_base_dir. */                                                         \
    X(kwaf_global_dir)                                                                             \
    X(vexa_conf_file)                                                                              \
    X(kwaf_conf_file)                                                                              \
    X(models_dir)                                                                                  \
    X(ml_fnames)                                                                                   \
    X(dv_fname)                                                                                    \
    X(dyn_db_dir)                                                                                  \
    X(dyn_cc_db)                                                                                   \
    X(dyn_wl_db)                                                                                   \
    X(dyn_bl_db)                                                                                   \
    X(dyn_erl_db)                                                                                  \
    X(dyn_settings_db)                                                                             \
    X(dyn_openapi_db)                                                                              \
    X(vexa_openapi_dir)                                                                            \
    X(openapi_schemas_fname)                                                                       \
    X(nginx_inc_file)                                                                              \
    X(nginx_base_dir)                                                                              \
    X(nginx_file)                                                                                  \
    X(nginx_vhost_file)                                                                            \
    X(nginx_upstream_file)                                                                         \
    X(nginx_ssl_dir)                                                                               \
    X(nginx_ssl_dh_dir)                                                                            \
    X(nginx_ssl_crt_dir)                                                                           \
    X(nginx_ssl_key_dir)                                                                           \
    X(tmp_dir)                                                                                     \
    X(req_tmp_dir)                                                                                 \
    X(vexa_dirs) /* list */                                                                        \
    X(api_files) /* list */                                                                        \
    X(pel_files) /* list */                                                                        \
    X(nginx_files) /* list */                                                                      \
    X(vexa_files) /* list */                                                                       \
    X(uuid) /* md5 of the machine-id file, or "UUID-ERROR" */                                      \
                                                                                                   \
    /* Service configuration (vexa.conf) and WAF configuration (kwaf.conf). */                     \
    X(ml_server_host) /* str */                                                                    \
    X(ml_server_port) /* int */                                                                    \
    X(api_server_host) /* str */                                                                   \
    X(api_server_port) /* int */                                                                   \
    X(mgmt_server_host) /* str */                                                                  \
    X(mgmt_server_port) /* int */                                                                  \
    X(headers) /* dict: {"User-Agent": ...} */                                                     \
    X(api_uri) /* WAF API base URL */                                                              \
    X(sys_proxy) /* proxy map */                                                                   \
    X(api_proxy) /* proxy map */                                                                   \
                                                                                                   \
    /* WAF API endpoints formed once at start-up (get_vhosts_uri, get_models_uri above). */        \
    X(get_openapi_base_uri)                                                                        \
    X(set_dv_data_uri)                                                                             \
    X(get_dv_data_uri)                                                                             \
    X(get_dv_hash_uri)                                                                             \
    X(get_nginx_status_uri)                                                                        \
    X(get_event_status_uri)                                                                        \
    X(set_event_uri)                                                                               \
                                                                                                   \
    /* Start-up results: the model inventory and the three servers (which nothing reads later). */ \
    X(models_list)                                                                                 \
    X(mgmt_server)                                                                                 \
    X(openapi_server)                                                                              \
    X(ml_server)
// clang-format on

struct ServiceState {
#define VEXA_DECLARE_FIELD(name) py::object name;
    VEXA_SERVICE_STATE_FIELDS(VEXA_DECLARE_FIELD)
#undef VEXA_DECLARE_FIELD
};

// The restart procedure: logs "Kelvora AI VEXA will be restarted" (category "os", the given level),
// pauses 5 s, runs `service vexa_main restart` and waits for it; the exit status is ignored and a
// failure to start the command raises.
void restart_procedure(ServiceState &state, const char *level = "info");

// url_normalize(api_uri + path): how every WAF API URL is formed, once at start-up and per pass.
py::object endpoint_url(const ServiceState &state, const char *path);

// A fixed path of the machine as the service reads or writes it: the path itself, or, when the
// environment variable VEXA_ROOT is set (tests, the local run), that directory followed by the
// path.
py::str rooted(const char *path);

// The supervision loop: the last phase of main; repeats its pass and never returns.
void supervision_loop(ServiceState &state);

} // namespace vexa
