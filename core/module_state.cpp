// The state every process of the service shares, created once when vexa_core is loaded.
// Nothing here catches an error: a step that fails makes the import fail.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/bounded_queue.hpp"
#include "core/constants.hpp"
#include "core/manager_connections.hpp"
#include "core/process_limits.hpp"
#include "core/process_lock.hpp"
#include "core/py_boundary.hpp"
#include "core/py_classes.hpp"
#include "core/registry.hpp"

namespace vexa {

namespace {

template <size_t N> py::list text_list(const std::array<std::string_view, N> &items) {
    py::list out;
    for (auto item : items)
        out.append(py::str(item.data(), item.size()));
    return out;
}

std::string vendor_host(const char *env_name) {
    const char *value = std::getenv(env_name);
    return (value && *value) ? value : default_vendor_host;
}

void load_dependencies() {
    // logutils is only the main program's; every other dependency must be loadable here.
    for (const char *name :
         {"multiprocessing", "multiprocessing.managers", "socketserver", "json", "pandas", "numpy",
          "requests", "psutil", "pymemcache", "netaddr", "fuzzywuzzy.process", "unidecode",
          "url_normalize", "func_timeout", "openapi_schema_validator"})
        py::module_::import(name);
}

// Runs first in the manager process. A take of the DV backlog is sent as one message of a few
// megabytes; with the allocator's sliding threshold, the first such message freed made every later
// one come from the heap, where it stays resident. A fixed threshold keeps them mapped apart and
// given back whole when freed.
// The stop signals are the main program's to act on: a service manager signals every process of
// the service's group at once, and a manager that ended there would leave the main program's
// orderly stop without its queues. The manager still ends with the main program (above) or when
// the orderly stop shuts it down.
void start_manager(long parent) {
    end_with_parent(parent);
    ::mallopt(M_MMAP_THRESHOLD, manager_mmap_threshold);
    py::module_ signal = py::module_::import("signal");
    for (const char *name : {"SIGTERM", "SIGINT", "SIGHUP"})
        signal.attr("signal")(signal.attr(name), signal.attr("SIG_IGN"));
}

} // namespace

void create_module_state(py::module_ &m) {
    // Before the manager is forked and before any server thread exists.
    bound_allocator_arenas();
    gather_object_arenas();
    load_dependencies();
    py::object ctx = mp_context();

    int cpus = py::module_::import("multiprocessing").attr("cpu_count")().cast<int>();
    m.attr("cpu_count") = cpus;
    m.attr("ai_semaphore") = ctx.attr("Semaphore")(cpus * semaphore_permits_per_cpu);
    // Read by each ML server when it starts its helpers.
    m.attr("analysis_helpers") =
        (std::max(cpus, 1) + processors_per_analysis_helper - 1) / processors_per_analysis_helper;

    m.attr("zones") = text_list(zones);
    m.attr("b64_zone") = text_list(b64_zone);
    m.attr("kv_zone") = text_list(kv_zone);

    m.attr("ai_processing_timeout") = ai_processing_timeout;
    m.attr("vexa_geoip_resp_timeout") = vexa_geoip_resp_timeout;
    m.attr("limit_body") = limit_body;
    m.attr("limit_data_dv") = limit_data_dv;

    m.attr("zozov_api_uri") = "https://" + vendor_host(zozov_host_env) + "/zozov/v1?";
    m.attr("geoip_api_uri") = "https://" + vendor_host(geoip_host_env) + "/geoip/v3?";
    const char *ca_file = std::getenv(vendor_ca_file_env);
    m.attr("vendor_tls_verify") =
        (ca_file && *ca_file) ? py::object(py::str(ca_file)) : py::object(py::bool_(true));

    py::object manager = service_manager_class()("ctx"_a = ctx);
    manager.attr("start")(py::cpp_function(&start_manager),
                          py::make_tuple(static_cast<long>(::getpid())));
    install_proxy_connections(manager);
    m.attr("manager") = manager;
    py::object ns = manager.attr("Namespace")();
    m.attr("ns") = ns;
    ns.attr("openapi_schemas") = py::dict();
    ns.attr("openapi_schemas_data") = py::dict();
    // Read with every request: the table itself is fetched again only when this changes.
    ns.attr("openapi_schemas_publication") = py::none();

    // Taken in analysis children too: a child killed while it holds the lock must not keep it.
    register_process_lock(m);
    m.attr("openapi_schemas_lock") = m.attr("ProcessLock")();

    std::string by_oi(by_oi_desc);
    m.attr("by_oi_desc") = by_oi;
    m.attr("oi_block_desc") = "blocked " + by_oi;
    m.attr("oi_noblock_desc") = "not blocked " + by_oi;
    m.attr("openapi_detected_desc") = "anomaly detected " + by_oi;

    // The queues live in the manager process: a put is handed over at once, so neither a put
    // nor the exit of the child that made it waits for the service process to take items off,
    // however large they are. A multiprocessing.Queue would make an exiting child wait for its
    // feeder thread to push a large record through a pipe nobody reads for seconds.
    // DV records are bounded: under a sustained attack the analyses may queue them faster than
    // DV takes them, and neither this process nor the manager may grow with the backlog.
    m.attr("dv_queue_bound") = dv_queue_bound;
    m.attr("q_dv") = manager.attr("BoundedQueue")(dv_queue_bound);
    ns.attr("dv_data_df") =
        py::module_::import("pandas").attr("DataFrame")("columns"_a = text_list(zones));
    // Unbounded, as before; of the bounded queue's class for its take: the event sender empties a
    // backlog of records in one exchange with the manager.
    m.attr("q_ec") = manager.attr("BoundedQueue")();

    // Every wait of the service is multiplied by this; tests make it small.
    m.attr("wait_scale") = 1.0;
    // The items whose download failed, by data URL: (hash that failed, pause in seconds, when
    // the next attempt is due on the monotonic clock).
    m.attr("item_retries") = py::dict();
}

} // namespace vexa
