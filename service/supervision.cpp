/*
 * Keeps the running service in step with its remote sources: an endless loop makes one pass after
 * another on the calling thread, with a pause between them. A pass downloads changed items,
 * publishes the schema table, exchanges data and models, clears old request files and hands events
 * to a sender thread. The steps pass results on through `ServiceState` and the files on disk, so
 * their order counts: the schema file is synced before it is read for publishing, and the
 * collector is probed before the sender is given the status.
 */
#include "service/supervision.hpp"

#include "core/scoped.hpp"
#include "service/dv_exchange.hpp"
#include "service/model_sync.hpp"
#include "service/service_constants.hpp"

namespace vexa {

namespace {

constexpr const char *msg_schemas_not_loaded = "An error occurred while loading data from {}: {}";
constexpr const char *msg_collector_down = "Event Collector is not available";
constexpr const char *msg_old_file_removed = "Removed file {}: creation date greater than {} days";
constexpr const char *msg_old_files_failed = "An error occurred while removing old files: {}";

py::module_ os_module() {
    return py::module_::import("os");
}

// One row of the item table: the routine polls the item's hash and downloads it when it changed.
// A true result is the hash to keep; false keeps the stored one, so a later pass asks again (after
// a failed download, once the item's pause is over).
void sync_item(ServiceState &s, py::object &stored_hash, py::object fname, py::object fdir,
               py::object url) {
    py::object phash = core_attr("pel_openapi_nginx_processing")(
        stored_hash, fname, fdir, url, s.key, s.headers, s.api_proxy, s.log, s.debug);
    if (truthy(phash))
        stored_hash = phash;
}

bool url_status(ServiceState &s, py::object url) {
    return truthy(core_attr("get_url_status")(url, s.headers, s.api_proxy, s.log));
}

} // namespace

void hourly_block(ServiceState &s) {
    py::object time = py::module_::import("time");
    py::object ohl_ctime = py::int_(time.attr("time")());
    py::object ohl_delta = ohl_ctime - s.ohl_btime;
    // Strictly greater, in whole seconds: with an interval of 3600, a pass at 3600 seconds does
    // nothing and one at 3601 downloads.
    if (!py_compare(ohl_delta, s.ohl_loop_int, Py_GT))
        return;
    core_attr("get_zozov")(s.dyn_cc_db, s.dyn_db_dir, s.geo_token, s.sys_proxy, s.headers, s.log);
    // The time read before the download, so the download's own duration counts towards the next
    // interval.
    s.ohl_btime = ohl_ctime;
}

void sync_dynamic_databases(ServiceState &s) {
    py::object fdir = s.kwaf_global_dir;
    py::object base_pel_uri = endpoint_url(s, "/get_");
    sync_item(s, s.dyn_wl_hash, s.dyn_wl_db, fdir, base_pel_uri + py::str("dyn_wl"));
    sync_item(s, s.dyn_bl_hash, s.dyn_bl_db, fdir, base_pel_uri + py::str("dyn_bl"));
    sync_item(s, s.dyn_erl_hash, s.dyn_erl_db, fdir, base_pel_uri + py::str("dyn_erl"));
    sync_item(s, s.dyn_settings_hash, s.dyn_settings_db, fdir,
              base_pel_uri + py::str("dyn_settings"));
}

void sync_openapi_items(ServiceState &s) {
    py::object fdir = s.kwaf_global_dir;
    sync_item(s, s.dyn_openapi_hash, s.dyn_openapi_db, fdir,
              s.get_openapi_base_uri + py::str("url"));
    sync_item(s, s.openapi_schemas_hash, s.openapi_schemas_fname, fdir,
              s.get_openapi_base_uri + py::str("schemas"));
}

void republish_schemas(ServiceState &s) {
    py::object update = core_attr("update_openapi_schemas_data");
    auto failure = guarded([&] {
        // A missing or empty file is no failure: the return leaves only the lambda, and the table
        // held from before is published again below.
        if (!truthy(os_module().attr("path").attr("exists")(s.openapi_schemas_fname)))
            return;
        py::object data = read_file(s.openapi_schemas_fname);
        if (!truthy(data))
            return;
        s.openapi_schemas_data = core_attr("openapi_schemas_processing")(data, s.log);
        // Inside the guard, so an exception from the update itself also ends in the empty table.
        update(s.openapi_schemas_data);
    });
    if (failure) {
        log_event(s.log, "error", "os", msg_schemas_not_loaded, s.openapi_schemas_fname, *failure);
        s.openapi_schemas_data = py::dict();
    }
    // Every pass publishes, also when nothing was read: a failure publishes the empty table.
    update(s.openapi_schemas_data);
}

void sync_nginx_items(ServiceState &s) {
    // One status request gates all five items; when it fails, their stored hashes stay as they are
    // for a later pass.
    if (!url_status(s, s.get_nginx_status_uri))
        return;
    py::object nginx_base_uri = endpoint_url(s, "/nginx/get_");
    py::object fdir = s.nginx_base_dir;
    sync_item(s, s.nginx_hash, s.nginx_file, fdir, nginx_base_uri + py::str("nginx"));
    sync_item(s, s.nginx_vhost_hash, s.nginx_vhost_file, fdir, nginx_base_uri + py::str("vhost"));
    sync_item(s, s.nginx_upstream_hash, s.nginx_upstream_file, fdir,
              nginx_base_uri + py::str("upstream"));
    // No file name for this item, only the directory.
    sync_item(s, s.nginx_dhparam_hash, py::none(), s.nginx_ssl_dh_dir,
              nginx_base_uri + py::str("dhparam"));
    // The certificate item spans two directories under a single hash, so both are handed over in
    // one call.
    py::list key_dirs;
    key_dirs.append(s.nginx_ssl_crt_dir);
    key_dirs.append(s.nginx_ssl_key_dir);
    sync_item(s, s.nginx_certificate_hash, py::none(), key_dirs,
              nginx_base_uri + py::str("certificate"));
}

// A failed probe only logs: `event_status` keeps the value it had.
void probe_event_collector(ServiceState &s) {
    if (url_status(s, s.get_event_status_uri))
        s.event_status = py::bool_(true);
    else
        log_event(s.log, "warn", "settings", py::str(msg_collector_down));
}

void remove_old_request_files(ServiceState &s) {
    // The guard encloses the whole walk: the first file that raises ends the sweep, and the
    // remaining files wait for the next pass.
    auto failure = guarded([&] {
        py::module_ os = os_module();
        py::object path = os.attr("path");
        int dp = old_request_file_days;
        py::object now = py::module_::import("time").attr("time")();
        // The cut-off in seconds since the epoch; 2 days, for example, would put it 172800 seconds
        // before now.
        py::object limit = now - py::float_(dp * 86400.0);
        if (!truthy(path.attr("exists")(s.req_tmp_dir)))
            return;
        for (py::handle name : os.attr("listdir")(s.req_tmp_dir)) {
            py::object fpath = path.attr("join")(s.req_tmp_dir, name);
            // Subdirectories are passed over, since `os.remove` raises on a directory and would
            // end the sweep.
            if (!truthy(path.attr("isfile")(fpath)))
                continue;
            // Age goes by last modification, so a file written to recently stays, however long ago
            // it was created.
            if (!py_compare(path.attr("getmtime")(fpath), limit, Py_LT))
                continue;
            os.attr("remove")(fpath);
            log_event(s.log, "info", "os", msg_old_file_removed, fpath, dp);
        }
    });
    if (failure)
        log_event(s.log, "error", "os", msg_old_files_failed, *failure);
}

// Asks again only while the status is false, so a collector that came up during the exchanges
// still counts for this pass's sender; a refusal here is not logged.
void second_collector_probe(ServiceState &s) {
    if (!truthy(s.event_status))
        s.event_status = py::bool_(url_status(s, s.get_event_status_uri));
}

void start_event_sender(ServiceState &s) {
    // The arguments are bound now: a later change of `event_status` does not reach a sender
    // already started. The thread is not joined, so a slow send does not hold up the pass.
    py::object thread =
        py::module_::import("threading")
            .attr("Thread")("target"_a = core_attr("send_log_to_event_collector"),
                            "args"_a = py::make_tuple(s.event_status, s.set_event_uri, s.key,
                                                      s.uuid, s.headers, s.api_proxy, s.log));
    thread.attr("start")();
}

void supervision_pass(ServiceState &s) {
    hourly_block(s);
    sync_dynamic_databases(s);
    sync_openapi_items(s);
    republish_schemas(s);
    sync_nginx_items(s);
    probe_event_collector(s);
    dv_exchange(s);
    vhost_model_sync(s);
    remove_old_request_files(s);
    second_collector_probe(s);
    start_event_sender(s);
}

void supervision_loop(ServiceState &s) {
    for (;;) {
        supervision_pass(s);
        // The pause starts when the pass ends, so the time between two starts is the pause plus
        // the length of the pass.
        wait_seconds(supervision_pause);
    }
}

} // namespace vexa
