#include "api_exchange/file_install.hpp"

#include "core/service_commands.hpp"

#include <vector>

namespace vexa {

namespace {

constexpr const char *msg_file_updated = "File {} has been updated";
constexpr const char *msg_save_failed =
    "An error occurred while processing data in nginx_save_data: {}";

constexpr const char *text_not_plain_name = "item name {!r} is not a plain file name";
constexpr const char *text_archive_too_large =
    "the archive unpacks to {} bytes, more than the {} bytes allowed";
constexpr const char *text_is_folder = "a file cannot replace the folder {}";
constexpr const char *text_not_folder = "a folder cannot replace the file {}";

// Inside the models' own folder, so that renaming out of it never crosses file systems. A fixed
// name: a folder left by an install that was cut off is removed by the next one.
constexpr const char *archive_staging_name = ".models.tmp";
constexpr int mode_staging = 0700;
// Beside the staging folder: the renames an install is about to make, relative to the models'
// folder. While it exists, the install is committed but perhaps not finished.
constexpr const char *archive_journal_name = ".models.journal";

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

void write_synced(py::handle temp, py::handle target, py::handle content, FileMode mode,
                  const char *encoding) {
    py::object os = os_module();
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    py::object fd =
        os.attr("open")(temp, flags, mode == FileMode::private_key ? mode_private : mode_new_file);
    py::object file;
    {
        AtExit close_descriptor([&] { os.attr("close")(fd); });
        py::object text_encoding = encoding ? py::object(py::str(encoding)) : py::none();
        file = py::module_::import("builtins").attr("open")(fd, "w", "encoding"_a = text_encoding);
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

void remove_tree(py::handle path) {
    if (truthy(os_module().attr("path").attr("lexists")(path)))
        py::module_::import("shutil").attr("rmtree")(path);
}

// The zip reader never writes more of a member than the member declares, so the declared sizes
// bound what an archive can put on the disk, whatever its compressed size.
void check_unpacked_size(py::handle members, py::handle max_bytes) {
    py::object total = py::int_(0);
    for (py::handle member : members)
        total = total + member.attr("file_size");
    if (py_compare(total, max_bytes, Py_GT))
        raise_error(PyExc_ValueError, format(text_archive_too_large, total, max_bytes));
}

void flush_to_disk(py::handle path) {
    py::object os = os_module();
    py::object fd = os.attr("open")(path, os.attr("O_RDONLY"));
    AtExit close_descriptor([&] { os.attr("close")(fd); });
    os.attr("fsync")(fd);
}

// A file cannot replace a folder, nor a folder a file: found before the first rename, so that
// such an archive changes nothing.
void check_target(py::handle target, bool folder) {
    py::object path = os_module().attr("path");
    if (truthy(path.attr("lexists")(target)) && truthy(path.attr("isdir")(target)) != folder)
        raise_error(PyExc_ValueError, format(folder ? text_not_folder : text_is_folder, target));
}

// The folders the targets need that do not exist yet, outermost first, each once. Every path on
// the way that exists must be a folder: a member below a file is refused here, before the first
// rename, like a file over a folder.
py::list missing_folders(py::handle needed) {
    py::object path = os_module().attr("path");
    py::dict missing; // an ordered set
    for (py::handle folder : needed) {
        std::vector<py::object> chain;
        py::object p = py::reinterpret_borrow<py::object>(folder);
        // Ends at the models' folder at the latest, which holds the staging folder.
        while (!truthy(path.attr("lexists")(p))) {
            chain.push_back(p);
            p = path.attr("dirname")(p);
        }
        check_target(p, true);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            missing[*it] = py::none();
    }
    return py::list(missing);
}

py::object json_module() {
    return py::module_::import("json");
}

// The renames of a committed install, each made when its extracted file is still in the staging
// folder: a rename already made is not made again, so finishing twice is finishing once. The
// folders renamed into are flushed, so that the journal is removed only after the renames last.
void finish_moves(py::handle dir, py::handle moves) {
    py::object os = os_module();
    py::object path = os.attr("path");
    py::dict renamed_into; // an ordered set
    for (py::handle move : moves) {
        py::object extracted = path.attr("join")(dir, move[py::int_(0)]);
        py::object target = path.attr("join")(dir, move[py::int_(1)]);
        if (truthy(path.attr("lexists")(extracted)))
            os.attr("replace")(extracted, target);
        renamed_into[path.attr("dirname")(target)] = py::none();
    }
    for (auto [folder, _] : renamed_into)
        flush_to_disk(folder);
}

// Whether any file of the archive differs from the one it replaces.
bool any_file_changes(py::handle moves) {
    for (py::handle move : moves)
        if (!py_equal(file_digest(move[py::int_(0)]), file_digest(move[py::int_(1)])))
            return true;
    return false;
}

} // namespace

StagedFile::StagedFile(py::handle target, py::handle content, FileMode mode, const char *encoding)
    : target_(os_module().attr("fsdecode")(target)), temp_(temp_name(target_)),
      removal_([this] { discard(temp_); }) {
    write_synced(temp_, target_, content, mode, encoding);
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

void write_replacing(py::handle target, py::handle content, FileMode mode, const char *encoding) {
    StagedFile staged(target, content, mode, encoding);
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
        run_nginx_command("reload", log, "dyn");
    return true;
}

void nginx_save_data(py::object t, py::object fdir, py::object fname, py::object data,
                     py::object log) {
    install_item(t, fdir, fname, data, log);
}

void finish_archive_install(py::handle dir) {
    py::object os = os_module();
    py::object path = os.attr("path");
    py::str journal = path.attr("join")(dir, archive_journal_name);
    if (truthy(path.attr("lexists")(journal))) {
        finish_moves(dir, json_module().attr("loads")(read_file(journal)));
        os.attr("remove")(journal);
        // Gone for good before the staging folder is used again: a journal that came back after
        // a power cut would name the files of the next install, staged but not committed.
        flush_to_disk(dir);
    }
    // A journal whose writing was cut off: the install never committed.
    py::module_ glob = py::module_::import("glob");
    for (py::handle unfinished :
         glob.attr("glob")(glob.attr("escape")(journal) + py::str(".*.tmp")))
        os.attr("remove")(unfinished);
    remove_tree(path.attr("join")(dir, archive_staging_name));
}

py::list install_archive_whole(py::handle archive, py::handle dir, py::handle max_bytes,
                               bool *files_changed) {
    py::object os = os_module();
    py::object path = os.attr("path");
    // An install cut off after its commit is finished before anything else is read or staged.
    finish_archive_install(dir);
    Released zf(py::module_::import("zipfile").attr("ZipFile")(
        py::module_::import("io").attr("BytesIO")(archive)));
    py::list members = zf->attr("infolist")();
    check_unpacked_size(members, max_bytes);

    py::str staging = path.attr("join")(dir, archive_staging_name);
    os.attr("mkdir")(staging, mode_staging);
    AtExit removal([&] { remove_tree(staging); });

    // Each extracted path once, in archive order: a name met twice holds its last member.
    py::dict staged; // extracted path -> whether it is a folder
    py::list names;
    for (py::handle member : members) {
        staged[zf->attr("extract")(member, staging)] = member.attr("is_dir")();
        names.append(member.attr("filename"));
    }
    py::list moves;  // (extracted file, target)
    py::dict needed; // the folders the targets need, each once (an ordered set)
    for (auto [extracted, folder] : staged) {
        py::object target = path.attr("join")(dir, path.attr("relpath")(extracted, staging));
        check_target(target, truthy(folder));
        if (truthy(folder)) {
            needed[target] = py::none();
            continue;
        }
        flush_to_disk(extracted);
        needed[path.attr("dirname")(target)] = py::none();
        moves.append(py::make_tuple(extracted, target));
    }

    // The folders next, so that a path that cannot be made fails while every old file is still
    // in place; the ones made so far go again when one fails.
    py::list to_make = missing_folders(needed);
    *files_changed = !to_make.empty() || any_file_changes(moves);
    py::list created;
    AtExit unmade([&] {
        for (size_t i = created.size(); i-- > 0;)
            silently([&] { os.attr("rmdir")(created[i]); });
    });
    for (py::handle folder : to_make) {
        os.attr("mkdir")(folder);
        created.append(folder);
    }
    unmade.dismiss();
    // The journal must not outlast what it names: the names of the extracted files (up to the
    // staging folder) and of the folders made are flushed before it is written, or a power cut
    // could leave a journal whose files are gone and an install finished by half.
    py::dict holding; // an ordered set of folders
    py::object top = path.attr("normpath")(staging);
    for (py::handle move : moves)
        for (py::object p = path.attr("dirname")(move[py::int_(0)]);; p = path.attr("dirname")(p)) {
            holding[p] = py::none();
            if (py_equal(p, top) || py_equal(path.attr("dirname")(p), p))
                break;
        }
    for (py::handle folder : created)
        holding[path.attr("dirname")(folder)] = py::none();
    for (auto [folder, _] : holding)
        flush_to_disk(folder);

    // Every member is on the disk and has its folder. The journal of the renames is the commit
    // point: written whole (or not at all) and flushed, it lets whoever reads the models next
    // finish renames a crash cut off, so a model's two files are seen old or new, never mixed.
    py::list journal_moves;
    for (py::handle move : moves)
        journal_moves.append(py::make_tuple(path.attr("relpath")(move[py::int_(0)], dir),
                                            path.attr("relpath")(move[py::int_(1)], dir)));
    py::str journal = path.attr("join")(dir, archive_journal_name);
    write_replacing(journal, json_module().attr("dumps")(journal_moves), FileMode::fresh);
    flush_to_disk(dir);
    // Committed: from here on the staging folder holds what the journal names, and only the
    // finisher removes it.
    removal.dismiss();
    finish_archive_install(dir);
    return names;
}

} // namespace vexa
