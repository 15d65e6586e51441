#include "api_exchange/file_install.hpp"

#include "core/service_commands.hpp"

namespace vexa {

namespace {

constexpr const char *msg_file_updated = "File {} has been updated";
constexpr const char *msg_status_failed =
    "An error occurred while processing nginx-debug service status: {}";
constexpr const char *msg_command_done = "Command \"{}\" completed successfully";
constexpr const char *msg_command_failed = "An error occurred while executing command \"{}\": {}";
constexpr const char *msg_save_failed =
    "An error occurred while processing data in nginx_save_data: {}";

constexpr const char *text_not_plain_name = "item name {!r} is not a plain file name";

constexpr int mode_new_file = 0666;
constexpr int mode_private = 0600;

py::object os_module() {
    return py::module_::import("os");
}

// Beside the target, so the rename stays on one file system; random, so two installs of one
// target never share a temporary file; ending in ".tmp", so no include pattern of nginx matches it.
py::str temp_name(py::handle target) {
    py::str nonce = os_module().attr("urandom")(6).attr("hex")();
    return format("{}.{}.tmp", target, nonce);
}

void discard(py::handle path) {
    py::object os = os_module();
    if (truthy(os.attr("path").attr("lexists")(path)))
        os.attr("remove")(path);
}

void write_synced(py::handle temp, py::handle target, py::handle content, FileMode mode) {
    py::object os = os_module();
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    py::object fd =
        os.attr("open")(temp, flags, mode == FileMode::private_key ? mode_private : mode_new_file);
    py::object file;
    {
        AtExit close_descriptor([&] { os.attr("close")(fd); });
        file = py::module_::import("builtins").attr("open")(fd, "w");
        close_descriptor.dismiss();
    }
    Released closing(file);
    if (mode == FileMode::private_key)
        os.attr("fchmod")(fd, mode_private);
    else if (mode == FileMode::as_before && truthy(os.attr("path").attr("exists")(target)))
        os.attr("fchmod")(fd, py::module_::import("stat").attr("S_IMODE")(
                                  os.attr("stat")(target).attr("st_mode")));
    file.attr("write")(content);
    file.attr("flush")();
    os.attr("fsync")(fd);
}

// A name from a WAF API answer becomes part of a path: it must not lead out of the directory.
py::str item_path(py::handle dir, py::handle name, const char *suffix) {
    // name + suffix, so a name that is not text fails the way the interpreter says it.
    py::object file_name = checked(PyNumber_Add(name.ptr(), py::str(suffix).ptr()));
    py::object path = os_module().attr("path");
    for (const char *separator : {"sep", "altsep"}) {
        py::object sep = path.attr(separator);
        if (!sep.is_none() && has_member(file_name, sep))
            raise_error(PyExc_ValueError, format(text_not_plain_name, name));
    }
    return path.attr("join")(dir, file_name);
}

// The nginx service that answers: nginx-debug when it reports running, else nginx. Each call
// that replaced a file reloads by itself.
void reload_nginx(py::handle log) {
    const char *service = "nginx";
    if (auto failure = guarded([&] { service = nginx_service(); }))
        log_event(log, "error", "dyn", msg_status_failed, *failure);
    py::str r_cmd = format("service {} reload", service);
    // Its exit status is not looked at: a reload that nginx refuses leaves the old configuration
    // running, and nginx says why in its own log.
    if (auto failure = guarded([&] { run_service({service, "reload"}, true); }))
        log_event(log, "error", "dyn", msg_command_failed, r_cmd, *failure);
    else
        log_event(log, "info", "dyn", msg_command_done, r_cmd);
}

// Certificate and key are compared as a pair of digests, in either order.
bool install_certificate(py::handle fdir, py::handle data, py::handle log) {
    py::object name = data["name"];
    py::object certificate = data["certificate"];
    py::str crt_fname = item_path(fdir[py::int_(0)], name, ".crt");
    py::object certificate_key = data["certificate_key"];
    py::str key_fname = item_path(fdir[py::int_(1)], name, ".key");

    StagedFile crt(crt_fname, certificate, FileMode::fresh);
    StagedFile key(key_fname, certificate_key, FileMode::private_key);
    py::list fname_hash, fname_tmp_hash;
    fname_hash.append(file_digest(crt_fname));
    fname_hash.append(file_digest(key_fname));
    fname_tmp_hash.append(file_digest(crt.temp()));
    fname_tmp_hash.append(file_digest(key.temp()));
    fname_hash.attr("sort")();
    fname_tmp_hash.attr("sort")();
    if (py_equal(fname_hash, fname_tmp_hash))
        return false;

    crt.install();
    log_event(log, "info", "os", msg_file_updated, crt_fname);
    key.install();
    log_event(log, "info", "os", msg_file_updated, key_fname);
    return true;
}

bool install_file(py::handle t, py::handle fdir, py::handle fname, py::handle data,
                  py::handle log) {
    py::object target, content;
    if (py_equal(t, "dhparam")) {
        py::object name = data["name"];
        target = item_path(fdir, name, ".pem");
        content = data["dhparam"];
    } else {
        target = py::reinterpret_borrow<py::object>(fname);
        content = py::reinterpret_borrow<py::object>(data);
    }
    StagedFile staged(target, content, FileMode::fresh);
    if (py_equal(file_digest(staged.temp()), file_digest(target)))
        return false;
    staged.install();
    log_event(log, "info", "os", msg_file_updated, target);
    return true;
}

} // namespace

StagedFile::StagedFile(py::handle target, py::handle content, FileMode mode)
    : target_(os_module().attr("fsdecode")(target)), temp_(temp_name(target_)),
      removal_([this] { discard(temp_); }) {
    write_synced(temp_, target_, content, mode);
}

void StagedFile::install() {
    os_module().attr("replace")(temp_, target_);
    removal_.dismiss();
}

py::str file_digest(py::handle path) {
    py::object content = py::bytes("");
    try {
        content = read_file(path, "rb");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError))
            throw;
    }
    return py::module_::import("hashlib").attr("md5")(content).attr("hexdigest")();
}

void write_replacing(py::handle target, py::handle content, FileMode mode) {
    StagedFile staged(target, content, mode);
    staged.install();
}

bool install_item(py::handle t, py::handle fdir, py::handle fname, py::handle data,
                  py::handle log) {
    bool reload = false;
    auto failure = guarded([&] {
        reload = py_equal(t, "certificate") ? install_certificate(fdir, data, log)
                                            : install_file(t, fdir, fname, data, log);
    });
    if (failure) {
        // Whatever was replaced before the error stays, but nginx is not asked to read a
        // half-installed item.
        log_event(log, "error", "api", msg_save_failed, *failure);
        return false;
    }
    // A reload that cannot be run changes no installed file: the next reload picks them up.
    if (reload)
        reload_nginx(log);
    return true;
}

void nginx_save_data(py::object t, py::object fdir, py::object fname, py::object data,
                     py::object log) {
    install_item(t, fdir, fname, data, log);
}

} // namespace vexa
