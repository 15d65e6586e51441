// The state of `main`: every value its phases set and hand on, held in one place for the life of
// the process. Start-up fills it phase by phase; the supervision loop reads it and keeps its
// hashes, timers and model inventory in it. It belongs to main's thread alone: servers and worker
// threads get values out of it only as arguments.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

struct ServiceState {
    // Logging frame: the queue, the rotating file handler and its listener, the logger "MAIN".
    py::object q_log, log_file, log_fh, formatter, ql, log, qh;

    // Start values, in the order they are set. Paths of the machine are already rooted (see
    // rooted()); so is every path formed from them below.
    py::object uuid_file, os_release, conf_base_dir;
    py::object key;                            // the installation key (a setting of the service)
    py::object geo_token;                      // the GeoIP token (a setting of the service)
    py::object models_max_bytes; // int: the most a model archive may unpack to (a setting)
    py::object debug;                          // bool
    py::object rf, vect, mlvh_list, models_vh; // lists
    py::object models_dict;                    // dict
    py::object get_vhosts_uri, get_models_uri;
    py::object is_predicting; // bool
    py::object dv_hash_last;
    py::object dyn_wl_hash, dyn_bl_hash, dyn_erl_hash, dyn_openapi_hash, dyn_settings_hash;
    py::object openapi_schemas_hash;
    py::object openapi_schemas_data; // dict: schema name -> compiled schema
    py::object nginx_hash, nginx_vhost_hash, nginx_upstream_hash, nginx_dhparam_hash,
        nginx_certificate_hash;
    py::object event_status; // bool, never reset once true
    py::object ohl_loop_int; // int, 3600
    py::object ohl_btime;    // int, seconds since the epoch

    // File layout under conf_base_dir.
    py::object kwaf_global_dir, vexa_conf_file, kwaf_conf_file, models_dir, ml_fnames, dv_fname,
        dyn_db_dir, dyn_cc_db, dyn_wl_db, dyn_bl_db, dyn_erl_db, dyn_settings_db, dyn_openapi_db,
        vexa_openapi_dir, openapi_schemas_fname, nginx_inc_file, nginx_base_dir, nginx_file,
        nginx_vhost_file, nginx_upstream_file, nginx_ssl_dir, nginx_ssl_dh_dir, nginx_ssl_crt_dir,
        nginx_ssl_key_dir, tmp_dir, req_tmp_dir;
    py::object vexa_dirs, api_files, pel_files, nginx_files, vexa_files; // lists
    py::object uuid; // md5 of the machine-id file, or "UUID-ERROR"

    // Service configuration (vexa.conf) and WAF configuration (kwaf.conf).
    py::object ml_server_host, ml_server_port;     // str, int
    py::object api_server_host, api_server_port;   // str, int
    py::object mgmt_server_host, mgmt_server_port; // str, int
    py::object headers;                            // dict: {"User-Agent": ...}
    py::object api_uri;                            // WAF API base URL
    py::object sys_proxy, api_proxy;               // proxy maps

    // WAF API endpoints formed once at start-up (get_vhosts_uri, get_models_uri above).
    py::object get_openapi_base_uri, set_dv_data_uri, get_dv_data_uri, get_dv_hash_uri,
        get_nginx_status_uri, get_event_status_uri, set_event_uri;

    // Start-up results: the model inventory and the three servers (which nothing reads later).
    py::object models_list;
    py::object mgmt_server, openapi_server, ml_server;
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
