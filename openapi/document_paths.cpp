/*
 * Turns the paths of a compiled document into lookups that its requests share. document_paths
 * finds or makes the DocumentPaths of a document id; its constructor lists the paths and indexes
 * the texts that name one exactly. Template shapes and header zones are filled in on first use, or
 * ahead of time by prepare_all. Making any of these can let other threads run, so a finished
 * result is stored only after checking, or in a way that tolerates, that another thread came
 * first.
 */
#include "openapi/document_paths.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/kept_objects.hpp"
#include "core/py_boundary.hpp"
#include "openapi/form_values.hpp"
#include "openapi/header_parameters.hpp"
#include "openapi/schema_compiler.hpp"

namespace vexa {

namespace {

// The members that describe the document rather than one of its paths.
bool is_reserved_member(py::handle compiled, py::handle key) {
    // The name alone does not decide: a member with a reserved name but another type of value
    // counts as a path.
    return (py_equal(key, server_prefixes_key) && PyList_Check(member(compiled, key).ptr())) ||
           (py_equal(key, document_key) && PyDict_Check(member(compiled, key).ptr()));
}

// For "/pets/{id}" this gives brace 6, two segments and the prefix "/pets/". A key that is no
// text, or has no "{", keeps the defaults for the rest.
DocumentPath document_path(py::handle path) {
    DocumentPath p;
    p.path = py::reinterpret_borrow<py::object>(path);
    p.text = PyUnicode_Check(path.ptr());
    if (!p.text)
        return p;
    Py_ssize_t n = PyUnicode_GET_LENGTH(path.ptr());
    p.brace = PyUnicode_FindChar(path.ptr(), '{', 0, n, 1);
    // -2 is an error with an exception set, -1 means not found; tested first, or the error would
    // pass for a path without variables.
    if (p.brace == -2)
        throw py::error_already_set();
    if (p.brace < 0)
        return p;
    p.segment_count = count_segments(path);
    p.prefix = checked(PyUnicode_Substring(path.ptr(), 0, p.brace));
    return p;
}

// A new compilation has a new id: the record is emptied when it grows past its bound. Only read
// and written with the interpreter lock held; a request keeps the document it reads alive while
// other threads empty the record.
std::unordered_map<std::string, std::shared_ptr<DocumentPaths>> &prepared_documents() {
    static Lifelong<std::unordered_map<std::string, std::shared_ptr<DocumentPaths>>> prepared;
    return prepared.get();
}

} // namespace

// Counts each step from a "/" or the start into other text, so "//pets/1/" gives 2. `text` must be
// a str, as its length is read unchecked.
Py_ssize_t count_segments(py::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr()), count = 0;
    bool inside = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        bool slash = PyUnicode_READ_CHAR(text.ptr(), i) == '/';
        if (!slash && !inside)
            ++count;
        inside = !slash;
    }
    return count;
}

py::tuple path_segments(py::handle text) {
    py::list kept;
    for (auto part : text.attr("split")("/"))
        if (truthy(part))
            kept.append(part);
    return py::tuple(kept);
}

// The vectors run parallel to `segments`, so each pass adds one entry to every one of them; a
// segment that is no variable gets None as its name.
TemplateShape template_shape(py::handle path) {
    TemplateShape shape;
    shape.segments = path_segments(path);
    for (py::handle segment : shape.segments) {
        std::vector<SegmentPiece> pieces = segment_pieces(to_u32(segment));
        bool variable = is_variable_segment(pieces);
        shape.variable.push_back(variable);
        shape.mixed.push_back(is_mixed_segment(pieces));
        shape.names.push_back(variable ? segment.attr("replace")("{", "").attr("replace")("}", "")
                                       : py::none());
        shape.pieces.push_back(std::move(pieces));
    }
    return shape;
}

DocumentPaths::DocumentPaths(py::handle compiled) {
    for (auto key : compiled.attr("keys")())
        if (!is_reserved_member(compiled, key))
            paths_.push_back(document_path(key));
    shapes_.resize(paths_.size());
    py::dict exact;
    // The first path to claim a text keeps it: with "/pets" before "/pets/", a request for either
    // finds "/pets".
    auto names = [&](py::handle text, size_t i) {
        if (PyDict_SetDefault(exact.ptr(), text.ptr(), py::int_(i).ptr()) == nullptr)
            throw py::error_already_set();
    };
    py::object slash = py::str("/");
    for (size_t i = 0; i < paths_.size(); ++i) {
        const py::object &path = paths_[i].path;
        // One key that is no plain str leaves exact_ unset for the whole document, and exact_path
        // then answers nothing.
        if (!PyUnicode_CheckExact(path.ptr()))
            return;
        // The request paths that name it: the path itself, the path without its trailing "/"
        // and the path with one "/" more.
        names(path, i);
        Py_ssize_t n = PyUnicode_GET_LENGTH(path.ptr());
        if (n > 0 && PyUnicode_READ_CHAR(path.ptr(), n - 1) == '/')
            names(checked(PyUnicode_Substring(path.ptr(), 0, n - 1)), i);
        names(path + slash, i);
    }
    exact_ = exact;
}

std::optional<Py_ssize_t> DocumentPaths::exact_path(py::handle ruri) const {
    if (!exact_ || !PyUnicode_CheckExact(ruri.ptr()))
        return std::nullopt;
    py::object found = member_or_none(exact_, ruri);
    return found.is_none() ? -1 : found.cast<Py_ssize_t>();
}

// `i` must be below paths().size(). When cutting the path raises, the slot stays empty and the
// next call tries again.
std::shared_ptr<const TemplateShape> DocumentPaths::shape(size_t i) {
    if (shapes_[i])
        return shapes_[i];
    auto made = std::make_shared<const TemplateShape>(template_shape(paths_[i].path));
    // Making it ran the interpreter, and with it other threads: the first one made stays.
    if (!shapes_[i])
        shapes_[i] = std::move(made);
    return shapes_[i];
}

// Kept by path and method alone: later calls get the first result whatever `zone` they pass, so a
// pair must always come with the same zone.
HeaderZone DocumentPaths::header_zone(py::handle path, py::handle method, py::handle zone) {
    py::tuple key = py::make_tuple(path, method);
    py::object known = member_or_none(header_zones_, key);
    if (!known.is_none())
        return HeaderZone{py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(known.ptr(), 0)),
                          py::reinterpret_borrow<py::dict>(PyTuple_GET_ITEM(known.ptr(), 1))};
    HeaderZone made;
    made.zone = without_ignored_headers(zone);
    // Read from the reduced zone, so an ignored header has no spelling here.
    made.spellings = parameter_spellings(member(made.zone, "properties"));
    set_member(header_zones_, key, py::make_tuple(made.zone, made.spellings));
    return made;
}

void DocumentPaths::prepare_all(py::handle compiled) {
    for (size_t i = 0; i < paths_.size(); ++i) {
        let_others_run();
        const DocumentPath &p = paths_[i];
        // A path without variables is selected by exact match only and needs no shape.
        if (p.text && p.brace >= 0)
            shape(i);
        py::object operations = member(compiled, p.path);
        if (!PyDict_Check(operations.ptr()))
            continue;
        for (auto operation : py::reinterpret_borrow<py::dict>(operations)) {
            py::object header = member_or_none(operation.second, "header");
            if (PyDict_Check(header.ptr()) && has_member(header, "properties"))
                header_zone(p.path, operation.first, header);
        }
    }
}

std::shared_ptr<DocumentPaths> document_paths(py::handle compiled, const DocumentRules &rules) {
    if (rules.document_id.empty())
        return std::make_shared<DocumentPaths>(compiled);
    // Only the id is compared, so one id must always stand for the same compiled schema.
    auto found = prepared_documents().find(rules.document_id);
    if (found != prepared_documents().end())
        return found->second;
    auto made = std::make_shared<DocumentPaths>(compiled);
    if (prepared_documents().size() >= max_document_lookups)
        prepared_documents().clear();
    // Making it ran the interpreter: another thread may have recorded the document meanwhile.
    return prepared_documents().emplace(rules.document_id, std::move(made)).first->second;
}

// Has a lasting effect only for a document with an id; without one, the prepared object is dropped
// on return.
void prepare_document_paths(py::handle compiled, const DocumentRules &rules) {
    document_paths(compiled, rules)->prepare_all(compiled);
}

// Falls back to 1 when a new document is recorded at the bound.
size_t prepared_document_paths() {
    return prepared_documents().size();
}

} // namespace vexa
