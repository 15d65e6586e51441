// A compiled document's paths as every request reads them: its template paths cut into segments
// and each segment into its pieces, and its header zones without the headers that have no say,
// with their parameters' names by lower case. Made once per compiled document in this process and
// kept by the document's id; a compiled schema without an id is read anew by each call.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/py_boundary.hpp"
#include "openapi/document_rules.hpp"
#include "openapi/path_templates.hpp"

namespace vexa {

// A template path cut as a request fits it.
struct TemplateShape {
    // The non-empty segments between "/".
    py::tuple segments;
    // Per segment: its pieces, whether it is one variable ("{id}") and whether it mixes literal
    // text and variables ("{id}:cancel").
    std::vector<std::vector<SegmentPiece>> pieces;
    std::vector<bool> variable, mixed;
    // Per segment that is one variable: the segment without its braces (the variable's name).
    std::vector<py::object> names;
};

// The non-empty segments between "/" in the text `text`, as a tuple.
py::tuple path_segments(py::handle text);

// The number of non-empty segments between "/" in the text `text`, as path_segments gives them.
Py_ssize_t count_segments(py::handle text);

// The shape of the path `path`: raises as the interpreter's split does when `path` is no text.
TemplateShape template_shape(py::handle path);

// One member of the compiled schema that names a path, in the schema's order.
struct DocumentPath {
    py::object path;
    bool text = false;
    // For a path given as text: where its first "{" stands (-1 for a path without variables,
    // which only an exact match selects), its count of non-empty segments, and the text before
    // its first "{".
    Py_ssize_t brace = -1;
    Py_ssize_t segment_count = 0;
    py::object prefix;
};

// A header zone as the validator reads it.
struct HeaderZone {
    // The zone without the parameters that have no say (the zone itself when it has none).
    py::object zone;
    // Its parameters' names, lower-cased, to their spelling in the document.
    py::dict spellings;
};

class DocumentPaths {
  public:
    // Raises as the compiled schema's own keys() does when it is no mapping.
    explicit DocumentPaths(py::handle compiled);

    const std::vector<DocumentPath> &paths() const { return paths_; }

    // The place in paths() of the first path that `ruri` names exactly, one trailing "/" on
    // either side tolerated, or -1 for none; nothing when the paths or `ruri` are not all plain
    // texts (each path is compared in turn then).
    std::optional<Py_ssize_t> exact_path(py::handle ruri) const;

    // The shape of paths()[i], made the first time a request fits it.
    std::shared_ptr<const TemplateShape> shape(size_t i);

    // The header zone `zone` of operation `method` of `path`, made the first time it is asked for.
    HeaderZone header_zone(py::handle path, py::handle method, py::handle zone);

    // Every template's shape and every header zone made now.
    void prepare_all(py::handle compiled);

  private:
    std::vector<DocumentPath> paths_;
    // Each text that names a path exactly -> the place of the first path it names.
    py::object exact_;
    std::vector<std::shared_ptr<const TemplateShape>> shapes_;
    // (path, method) -> (zone, spellings)
    py::dict header_zones_;
};

// The paths of `compiled`, as this process prepared them for the document named by `rules`
// (prepared now when it has not met the document yet), or read anew for a schema without an id.
std::shared_ptr<DocumentPaths> document_paths(py::handle compiled, const DocumentRules &rules);

// Prepares every template and header zone of a compiled document for this process and the
// children it forks later.
void prepare_document_paths(py::handle compiled, const DocumentRules &rules);

// The per-process record of prepared documents, bounded by max_document_lookups.
size_t prepared_document_paths();

} // namespace vexa
