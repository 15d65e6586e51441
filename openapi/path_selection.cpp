#include "openapi/path_selection.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"
#include "openapi/data_validation.hpp"
#include "openapi/document_faults.hpp"
#include "openapi/form_values.hpp"
#include "openapi/header_parameters.hpp"
#include "openapi/method_validation.hpp"
#include "openapi/path_templates.hpp"
#include "openapi/path_variables.hpp"
#include "openapi/schema_compiler.hpp"
#include "openapi/secret_zones.hpp"
#include "openapi/verdicts.hpp"
#include "openapi/zone_check.hpp"

namespace vexa {

namespace {

constexpr const char *msg_identical_data =
    "An error occurred while processing path lists ({}/{}) for request {}: identical data";
constexpr const char *msg_empty_list =
    "An error occurred while processing path list ({}/{}) for request {}: empty list";
constexpr const char *msg_template_error =
    "An error occurred while processing request path \"{}\": {} ({})";

using Finding = std::optional<py::object>;

// The request path without the servers path prefix in front of it ("/v2/pets" without "/v2" is
// "/pets"), or nothing when the path does not begin with that prefix.
py::object without_prefix(py::handle ruri, py::handle prefix) {
    if (py_equal(ruri, prefix))
        return py::str("/");
    if (starts_with(ruri, py::reinterpret_borrow<py::object>(prefix) + py::str("/")))
        return slice_from(ruri, PyUnicode_GET_LENGTH(prefix.ptr()));
    return py::none();
}

// One selection: the request, the path it is tried as (without a servers prefix, when one is
// tried), and what the steps decide.
class PathSelection {
  public:
    explicit PathSelection(const PathRequest &request)
        : schema_(request.schema), request_id_(request.request_id), rmethod_(request.rmethod),
          ruri_(request.ruri), log_(request.log), debug_(request.debug), rules_(request.rules),
          paths_(request.paths) {}

    SelectedPath run() {
        SelectedPath selected;
        selected.finding = select_path();
        if (!selected.finding && !truthy(selected_path_))
            selected.finding = select_path_after_server_prefix();
        if (selected.finding || !truthy(selected_path_))
            return selected;
        if (!truthy(selected_method_))
            selected.finding = check_method(selected_path_, methods_of(selected_path_));
        if (selected.finding)
            return selected;
        selected.path = selected_path_;
        selected.operation = operation_method(selected_path_);
        return selected;
    }

  private:
    Finding select_path() {
        select_exact_path();
        if (truthy(selected_path_))
            return std::nullopt;
        return select_template();
    }

    // Clients send the documented paths behind the path of the server's URL. Only a request path
    // that fits no documented path as it stands is tried again without such a prefix.
    Finding select_path_after_server_prefix() {
        if (!has_member(schema_, server_prefixes_key))
            return std::nullopt;
        py::object prefixes = member(schema_, server_prefixes_key);
        if (!PyList_Check(prefixes.ptr()))
            return std::nullopt;
        py::object original = ruri_;
        for (auto prefix : prefixes) {
            py::object rest = without_prefix(original, prefix);
            if (rest.is_none())
                continue;
            ruri_ = rest;
            Finding finding = select_path();
            if (finding || truthy(selected_path_))
                return finding;
        }
        ruri_ = original;
        return std::nullopt;
    }

    // The operation whose zones the request is judged by, once its method has passed, by its
    // method in the document: HEAD is judged as GET, and an OPTIONS request that the document
    // does not declare has nothing to check (no method).
    py::object operation_method(py::handle path) {
        py::object operations = member(schema_, path);
        if (has_member(operations, rmethod_))
            return rmethod_;
        if (py_equal(rmethod_, "HEAD") && has_member(operations, "GET"))
            return py::str("GET");
        return py::none();
    }

    // One trailing "/" on either side is tolerated.
    void select_exact_path() {
        if (std::optional<Py_ssize_t> found = paths_->exact_path(ruri_)) {
            if (*found >= 0)
                selected_path_ = paths_->paths()[*found].path;
            return;
        }
        py::object slash = py::str("/"), with_slash;
        for (const DocumentPath &p : paths_->paths()) {
            bool same = py_equal(ruri_, p.path);
            if (!same && !with_slash)
                with_slash = ruri_ + slash;
            if (same || py_equal(with_slash, p.path) || py_equal(ruri_, p.path + slash)) {
                selected_path_ = p.path;
                return;
            }
        }
    }

    py::tuple methods_of(py::handle path) {
        return py::tuple(py::list(member(schema_, path).attr("keys")()));
    }

    Finding check_method(py::handle path, py::handle methods) {
        py::list r = openapi_method_validation(
            request_id_, rmethod_, ruri_, py::reinterpret_borrow<py::object>(path),
            py::reinterpret_borrow<py::object>(methods), log_, debug_);
        if (verdict_passed(r))
            return std::nullopt;
        return make_finding(py::str("method#"), verdict_description(r));
    }

    void log_template_error(const py::object &path, const py::str &failure) {
        // The path's methods by name: its schemas are the document's, and long.
        if (first_meeting(rules_.document_id, {path, py::str("template")}))
            log_event(log_, "error", "openapi", msg_template_error, path, quoted(failure),
                      names_only(member_or_none(schema_, path)));
    }

    // A template whose segments fit the request path, with what fitting it found, and how literal
    // it is: per segment 2 for literal text, 1 for literal text around variables, 0 for a
    // variable.
    struct FittingTemplate {
        py::object path;
        std::shared_ptr<const TemplateShape> shape;
        py::tuple path_list, ruri_list;
        py::dict inner_values;
        std::vector<bool> mixed;
        std::vector<int> literal;
        size_t literal_segments = 0;
    };

    // Concrete paths are matched before templated ones, and the same holds among templates: the
    // one with more literal segments is meant ("/tasks/{id}/dry_run" before "/tasks/{id}/{index}"),
    // then the one whose literal segments come first, then the one listed first.
    static bool more_literal(const FittingTemplate &a, const FittingTemplate &b) {
        if (a.literal_segments != b.literal_segments)
            return a.literal_segments > b.literal_segments;
        return a.literal > b.literal;
    }

    // In the order of more_literal, the first fitting template that documents the request's
    // method decides, through its path variables: "/batches/{id}" (GET) and "/batches/{id}:cancel"
    // (POST) both fit "/batches/0:cancel", and a POST there is meant for the second. Only when no
    // fitting template documents the method is the method reported, against the first in that
    // order. An error while trying a template moves the search on to the next.
    Finding select_template() {
        std::vector<FittingTemplate> fitting;
        ruri_list_.reset();
        Py_ssize_t ruri_segments = PyUnicode_Check(ruri_.ptr()) ? count_segments(ruri_) : -1;
        const std::vector<DocumentPath> &paths = paths_->paths();
        for (size_t i = 0; i < paths.size(); ++i) {
            const py::object &path = paths[i].path;
            if (!may_fit(paths[i], ruri_segments))
                continue;
            std::optional<FittingTemplate> fit;
            auto failure = guarded([&] { fit = fit_template(i); });
            if (failure)
                log_template_error(path, *failure);
            else if (fit)
                fitting.push_back(std::move(*fit));
        }
        std::stable_sort(fitting.begin(), fitting.end(), more_literal);
        for (const FittingTemplate &fit : fitting) {
            if (!method_allowed(rmethod_, methods_of(fit.path)))
                continue;
            Finding finding;
            auto failure = guarded([&] { finding = decide_template(fit); });
            if (failure) {
                log_template_error(fit.path, *failure);
                continue;
            }
            return finding;
        }
        if (!fitting.empty())
            return check_method(fitting.front().path, methods_of(fitting.front().path));
        return std::nullopt;
    }

    // Every template is looked at for every request: only those with a variable, as many
    // segments as the request path and the text before their first variable somewhere in the
    // path are fitted.
    bool may_fit(const DocumentPath &p, Py_ssize_t ruri_segments) {
        if (ruri_segments < 0 || !p.text)
            return has_member(p.path, "{") &&
                   has_member(ruri_, p.path.attr("partition")("{")[py::int_(0)]);
        if (p.brace < 0 || p.segment_count != ruri_segments)
            return false;
        Py_ssize_t found =
            PyUnicode_Find(ruri_.ptr(), p.prefix.ptr(), 0, PyUnicode_GET_LENGTH(ruri_.ptr()), 1);
        if (found == -2)
            throw py::error_already_set();
        return found >= 0;
    }

    // The request path's segments, cut once for all the templates it is fitted to.
    const py::tuple &ruri_list() {
        if (!ruri_list_)
            ruri_list_ = path_segments(ruri_);
        return *ruri_list_;
    }

    std::optional<FittingTemplate> fit_template(size_t i) {
        FittingTemplate fit;
        fit.path = paths_->paths()[i].path;
        fit.shape = paths_->shape(i);
        const TemplateShape &shape = *fit.shape;
        fit.path_list = shape.segments;
        fit.ruri_list = ruri_list();
        size_t n = fit.path_list.size();
        if (n != fit.ruri_list.size())
            return std::nullopt;
        // Variables inside a segment are read while fitting the segment; a segment that is one
        // variable is paired with its value when the template decides.
        fit.mixed.assign(n, false);
        fit.literal.assign(n, 0);
        for (size_t i = 0; i < n; ++i) {
            if (shape.variable[i])
                continue;
            fit.mixed[i] = shape.mixed[i];
            fit.literal[i] = fit.mixed[i] ? 1 : 2;
            ++fit.literal_segments;
            if (!fit.mixed[i]) {
                if (!py_equal(fit.path_list[i], fit.ruri_list[i]))
                    return std::nullopt;
                continue;
            }
            auto fitted = fit_segment(shape.pieces[i], to_u32(fit.ruri_list[i]));
            if (!fitted)
                return std::nullopt;
            for (const auto &[name, value] : *fitted)
                fit.inner_values[from_u32(name)] = from_u32(value);
        }
        return fit;
    }

    // The template that documents the method: its path variables checked; a path finding, or
    // nothing with the template selected.
    Finding decide_template(const FittingTemplate &fit) {
        const py::object &path = fit.path;
        const py::tuple &path_list = fit.path_list;
        const py::tuple &ruri_list = fit.ruri_list;
        py::list path_diff_list;
        for (size_t i = 0; i < path_list.size(); ++i)
            if (!has_member(ruri_list, path_list[i]) && fit.shape->variable[i])
                path_diff_list.append(fit.shape->names[i]);
        if (!truthy(path_diff_list) && !truthy(fit.inner_values))
            log_event(log_, "debug", "openapi", msg_identical_data, path_list, quoted(ruri_list),
                      quoted(request_id_));
        py::list ruri_diff_list;
        for (size_t i = 0; i < ruri_list.size(); ++i)
            if (!fit.mixed[i] && !has_member(path_list, ruri_list[i]))
                ruri_diff_list.append(ruri_list[i]);
        if (!truthy(ruri_diff_list) && !truthy(fit.inner_values))
            log_event(log_, "debug", "openapi", msg_empty_list, path_list, quoted(ruri_list),
                      quoted(request_id_));

        // An operation that declares no path parameter has no variable to check.
        py::object entry = operation_entry(schema_, path, operation_method(path));
        if (has_member(entry, "uri")) {
            py::object s = member(entry, "uri");
            py::dict d = path_variables(s, path_diff_list, ruri_diff_list, rules_.references);
            for (auto item : fit.inner_values)
                d[item.first] = path_value(s, item.first, percent_decoded(item.second, false),
                                           rules_.references);
            // How the path's parameters are written is no schema. Path variables skip the
            // pre-checks: they are judged by the validator alone.
            py::list r = validate_operation_zone(
                rules_, operation_label(rmethod_, path), py::str(""), py::str(""), request_id_,
                path, py::str("uri"), d, PyDict_Check(s.ptr()) ? zone_schema(s) : s, log_, debug_);
            if (!verdict_passed(r))
                return make_finding(py::str("path#"), verdict_description(r));
        }
        selected_path_ = path;
        selected_method_ = rmethod_;
        return std::nullopt;
    }

    py::object schema_, request_id_, rmethod_, ruri_, log_, debug_;
    const DocumentRules &rules_;
    std::shared_ptr<DocumentPaths> paths_;
    std::optional<py::tuple> ruri_list_;
    py::object selected_path_ = py::bool_(false);
    py::object selected_method_ = py::bool_(false);
};

} // namespace

py::object operation_entry(py::handle schema, py::handle path, py::handle operation) {
    if (operation.is_none())
        return py::dict();
    return member(member(schema, path), operation);
}

SelectedPath select_path(const PathRequest &request) {
    return PathSelection(request).run();
}

} // namespace vexa
