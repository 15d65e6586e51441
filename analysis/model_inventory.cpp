#include "analysis/model_inventory.hpp"

#include "api_exchange/file_install.hpp"
#include "core/py_boundary.hpp"
#include "core/scoped.hpp"

namespace vexa {

namespace {

constexpr const char *msg_model_digest = "{} md5: {}";
constexpr const char *msg_processing_new_models_failed =
    "An error occurred while processing new models: {}";

constexpr const char *classifier_suffix = "_rf.ml";
constexpr const char *vectoriser_suffix = "_vect.ml";

py::object path_join(py::handle directory, py::handle name) {
    return py::module_::import("os.path").attr("join")(directory, name);
}

void list_model_names(py::handle models_dir, py::list &models_list) {
    py::module_ os_path = py::module_::import("os.path");
    py::object pattern = path_join(models_dir, py::str("*") + py::str(classifier_suffix));
    for (py::handle f : py::module_::import("glob").attr("glob")(pattern))
        models_list.append(os_path.attr("basename")(f).attr("replace")(classifier_suffix, ""));
}

// Exactly the model's own two files, in this order, found by their literal names: a prefix
// match would fold the files of "x.y" into "x", and a downloaded name must not act as a pattern.
py::list model_files(py::handle models_dir, py::handle name) {
    py::module_ os_path = py::module_::import("os.path");
    py::list found;
    for (const char *suffix : {classifier_suffix, vectoriser_suffix}) {
        py::object path = path_join(models_dir, py::str(name) + py::str(suffix));
        if (truthy(os_path.attr("lexists")(path)))
            found.append(path);
    }
    return found;
}

py::str digest_of(const py::list &files) {
    py::object hsh = py::module_::import("hashlib").attr("md5")();
    for (py::handle af : files)
        hsh.attr("update")(read_file(af, "rb"));
    return hsh.attr("hexdigest")();
}

} // namespace

py::tuple get_models_dict(py::object models_dir, py::object log) {
    py::list models_list;
    py::dict models_dict;
    auto failure = guarded([&] {
        // A model's files from one install: what a crash left half renamed is finished first.
        finish_archive_install(models_dir);
        list_model_names(models_dir, models_list);
        if (!models_list.empty())
            models_list = py::list(py::set(models_list));
        for (py::handle g : models_list) {
            py::list fb = model_files(models_dir, g);
            if (fb.empty())
                continue;
            py::str shash = digest_of(fb);
            models_dict[g] = shash;
            log_event(log, "info", "os", msg_model_digest, g, shash);
        }
        log_event(log, "info", "ml", py::str("Models processing finished"));
    });
    if (failure)
        log_event(log, "error", "ml", msg_processing_new_models_failed, *failure);
    return py::make_tuple(models_list, models_dict);
}

} // namespace vexa
