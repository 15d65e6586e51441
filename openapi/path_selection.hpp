// Which path of a compiled document a request belongs to: the exact path first (one trailing "/"
// tolerated on either side), then the templates that fit it, the more literal first, each judged
// by its method and path variables; the same again without the path of a servers URL in front.
#pragma once

#include <memory>
#include <optional>

#include "core/py_boundary.hpp"
#include "openapi/document_paths.hpp"
#include "openapi/document_rules.hpp"

namespace vexa {

// What the selection is given: the compiled document, its rules and prepared paths, and the
// request's id, method and path, with the logger and the debug flag.
struct PathRequest {
    py::object schema, request_id, rmethod, ruri, log, debug;
    const DocumentRules &rules;
    std::shared_ptr<DocumentPaths> paths;
};

struct SelectedPath {
    // The document's path that the request belongs to, or nothing.
    py::object path = py::none();
    // The method whose zones judge the request: its own, GET for HEAD, or nothing (an OPTIONS
    // request that the document does not declare has nothing to check).
    py::object operation = py::none();
    // A method finding, or a path finding of a template's variables: it ends the validation.
    std::optional<py::object> finding;
};

SelectedPath select_path(const PathRequest &request);

// The zones of `operation` (as SelectedPath has it) of `path`: none for no operation.
py::object operation_entry(py::handle schema, py::handle path, py::handle operation);

} // namespace vexa
