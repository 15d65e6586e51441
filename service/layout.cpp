/*
 * Works out where the service keeps its files, derives a machine id and creates missing
 * directories and files. detect_system settles the base directory and the machine-id path, and
 * prepare_layout builds its paths from them, so it has to run second. Results travel through
 * ServiceState, where the configuration readers later pick up vexa_conf_file, kwaf_conf_file and
 * uuid. A failed system check or machine id is logged and the work goes on, while a directory or
 * file that can't be created is logged as fatal and orders a restart.
 */
#include "service/layout.hpp"

#include "core/scoped.hpp"
#include "service/service_constants.hpp"

namespace vexa {

constexpr const char *msg_os_release_failed = "An error occurred while processing {}: {}";
constexpr const char *msg_uuid_failed = "An error occurred while processing UUID: {}";
constexpr const char *msg_directory_failed = "An error occurred while creating directory {}: {}";
constexpr const char *msg_file_failed = "An error occurred while creating file {}: {}";

constexpr const char *uuid_error = "UUID-ERROR";

namespace {

py::module_ os_module() {
    return py::module_::import("os");
}

// Plain text joining that leaves slashes as they are: "/b" and "conf/global" give
// "/b/conf/global", while a parent ending in "/" gives a double slash.
py::str joined(py::handle parent, const char *component) {
    return py::str("{}/{}").attr("format")(parent, component);
}

py::object open_file(py::handle path, const char *mode) {
    return py::module_::import("builtins").attr("open")(path, mode);
}

bool entry_exists(py::handle path) {
    // Any entry counts, a dangling link included: nothing is created through a link.
    return truthy(os_module().attr("path").attr("lexists")(path));
}

// The order counts: a path built from another member must come after it, or it would join onto an
// unset or stale value. With a base of "/b", models_dir is "/b/ml", tmp_dir "/b/ml/tmp" and
// req_tmp_dir "/b/ml/tmp/requests".
void form_paths(ServiceState &s) {
    s.kwaf_global_dir = joined(s.conf_base_dir, "conf/global");
    s.vexa_conf_file = joined(s.conf_base_dir, "vexa.conf");
    s.kwaf_conf_file = joined(s.kwaf_global_dir, "kwaf.conf");
    s.models_dir = joined(s.conf_base_dir, "ml");
    // A wildcard pattern rather than one file, so it stays out of the lists of files to create.
    s.ml_fnames = joined(s.models_dir, "*.ml");
    s.dv_fname = joined(s.models_dir, "dv.json");
    s.dyn_db_dir = joined(s.kwaf_global_dir, "db");
    s.dyn_cc_db = joined(s.dyn_db_dir, "cc.db");
    s.dyn_wl_db = joined(s.dyn_db_dir, "wl.db");
    s.dyn_bl_db = joined(s.dyn_db_dir, "bl.db");
    s.dyn_erl_db = joined(s.dyn_db_dir, "erl.db");
    s.dyn_settings_db = joined(s.dyn_db_dir, "settings.db");
    s.dyn_openapi_db = joined(s.dyn_db_dir, "openapi.db");
    s.vexa_openapi_dir = joined(s.conf_base_dir, "conf/openapi");
    s.openapi_schemas_fname = joined(s.vexa_openapi_dir, "openapi_schemas.json");
    s.nginx_inc_file = joined(s.kwaf_global_dir, "nginx-inc.conf");
    s.nginx_base_dir = joined(s.conf_base_dir, "conf/nginx");
    s.nginx_file = joined(s.nginx_base_dir, "nginx.conf");
    s.nginx_vhost_file = joined(s.nginx_base_dir, "vhost.conf");
    s.nginx_upstream_file = joined(s.nginx_base_dir, "upstream.conf");
    s.nginx_ssl_dir = joined(s.nginx_base_dir, "ssl");
    s.nginx_ssl_dh_dir = joined(s.nginx_ssl_dir, "dhparam");
    s.nginx_ssl_crt_dir = joined(s.nginx_ssl_dir, "certs");
    s.nginx_ssl_key_dir = joined(s.nginx_ssl_dir, "private");
    s.tmp_dir = joined(s.models_dir, "tmp");
    s.req_tmp_dir = joined(s.tmp_dir, "requests");
}

void form_lists(ServiceState &s) {
    // Every parent stands before its children, so one start creates the whole tree.
    s.vexa_dirs =
        py::list(py::make_tuple(s.models_dir, s.tmp_dir, s.req_tmp_dir, s.kwaf_global_dir,
                                s.vexa_openapi_dir, s.nginx_base_dir, s.nginx_ssl_dir,
                                s.nginx_ssl_dh_dir, s.nginx_ssl_crt_dir, s.nginx_ssl_key_dir));
    s.api_files = py::list(py::make_tuple(s.openapi_schemas_fname, s.dv_fname));
    s.pel_files = py::list(py::make_tuple(s.dyn_cc_db, s.dyn_wl_db, s.dyn_bl_db, s.dyn_erl_db,
                                          s.dyn_settings_db, s.dyn_openapi_db));
    s.nginx_files = py::list(
        py::make_tuple(s.nginx_inc_file, s.nginx_file, s.nginx_vhost_file, s.nginx_upstream_file));
    // A path added to one of the three groups is created at start without further code; now 2 + 6
    // + 4 = 12 paths.
    py::list all;
    for (py::handle group : {s.api_files, s.pel_files, s.nginx_files})
        for (py::handle path : group)
            all.append(path);
    s.vexa_files = all;
}

// The id is the MD5 of the file's text as 32 hex digits, so it stays the same until that text
// changes.
void identify_machine(ServiceState &s) {
    auto failed = guarded([&] {
        py::object text = read_file(s.uuid_file);
        s.uuid = py::module_::import("hashlib")
                     .attr("md5")(text.attr("encode")("utf-8"))
                     .attr("hexdigest")();
    });
    if (failed) {
        // The fixed text keeps uuid usable for the User-Agent header; hosts that fail here share
        // it.
        s.uuid = py::str(uuid_error);
        log_event(s.log, "error", "os", msg_uuid_failed, *failed);
    }
}

// Each directory has its own guard, so after a failure the loop still tries the rest if
// restart_procedure returns.
void create_directories(ServiceState &s) {
    for (py::handle dir : s.vexa_dirs) {
        auto failed = guarded([&] {
            // Leaves the lambda, not the loop. An existing directory keeps its mode, as 0700
            // applies on creation only.
            if (entry_exists(dir))
                return;
            // Private keys are installed here: only the service's own user may look inside.
            if (py_equal(dir, s.nginx_ssl_key_dir))
                os_module().attr("mkdir")(dir, 0700);
            else
                os_module().attr("mkdir")(dir);
        });
        if (failed) {
            log_event(s.log, "fatal", "os", msg_directory_failed, dir, *failed);
            restart_procedure(s);
        }
    }
}

void create_empty_files(ServiceState &s) {
    for (py::handle path : s.vexa_files) {
        auto failed = guarded([&] {
            // Mode "w" empties an existing file, so this test is what preserves stored data across
            // restarts.
            if (!entry_exists(path))
                open_file(path, "w").attr("close")();
        });
        if (failed) {
            log_event(s.log, "fatal", "os", msg_file_failed, path, *failed);
            restart_procedure(s);
        }
    }
}

// Unlike the step before it, this overwrites: the include file is rewritten whole on each run, so
// it follows a changed base directory and loses manual edits.
void write_nginx_include(ServiceState &s) {
    auto failed = guarded([&] {
        py::list lines;
        lines.append(format("include {};", s.nginx_file));
        lines.append(format("include {};", s.nginx_vhost_file));
        lines.append(format("include {};", s.nginx_upstream_file));
        lines.append(format("include {}/dhparam/*.pem;", s.nginx_ssl_dir));
        lines.append(format("include {}/certs/*.crt;", s.nginx_ssl_dir));
        lines.append(format("include {}/private/*.key;", s.nginx_ssl_dir));
        Released f(open_file(s.nginx_inc_file, "w"));
        f->attr("write")(py::str("\n").attr("join")(lines));
    });
    if (failed) {
        log_event(s.log, "fatal", "os", msg_file_failed, s.nginx_inc_file, *failed);
        restart_procedure(s);
    }
}

} // namespace

// Trailing slashes of the root are dropped because the path brings its own: "/srv/t/" and "/etc/x"
// give "/srv/t/etc/x", and a root of "/" gives "/etc/x".
py::str rooted(const char *path) {
    py::object root = member_or(os_module().attr("environ"), root_env, py::str(""));
    if (!truthy(root))
        return py::str(path);
    return py::str(root.attr("rstrip")("/")) + py::str(path);
}

// The text is lower-cased, so "FreeBSD" matches too. If the file is absent, can't be read or lacks
// the word, both members keep their earlier values.
void detect_system(ServiceState &s) {
    auto failed = guarded([&] {
        if (!truthy(os_module().attr("path").attr("exists")(s.os_release)))
            return;
        py::object text = read_file(s.os_release).attr("lower")();
        if (has_member(text, "freebsd")) {
            s.conf_base_dir = rooted(freebsd_conf_base_path);
            s.uuid_file = rooted(freebsd_machine_id_path);
        }
    });
    if (failed)
        log_event(s.log, "error", "os", msg_os_release_failed, s.os_release, *failed);
}

// Directories precede files because opening a file for writing doesn't create its parent.
void prepare_layout(ServiceState &s) {
    form_paths(s);
    form_lists(s);
    identify_machine(s);
    create_directories(s);
    create_empty_files(s);
    write_nginx_include(s);
}

} // namespace vexa
