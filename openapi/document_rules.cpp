#include "openapi/document_rules.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/py_boundary.hpp"
#include "openapi/schema_compiler.hpp"
#include "openapi/schema_verdicts.hpp"

namespace vexa {

namespace {

// Whether any mapping within `compiled` has a member "nullable". The walk keeps its own stack
// (a compiled document can nest deeper than C++ recursion should go) and visits an object once
// (resolved references share their targets).
bool holds_nullable(py::handle compiled) {
    std::vector<PyObject *> pending{compiled.ptr()};
    std::unordered_set<PyObject *> visited;
    while (!pending.empty()) {
        PyObject *node = pending.back();
        pending.pop_back();
        if (!visited.insert(node).second)
            continue;
        if (PyDict_Check(node)) {
            if (PyDict_GetItemString(node, "nullable"))
                return true;
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(node, &pos, &key, &value))
                pending.push_back(value);
        } else if (PyList_Check(node)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(node); ++i)
                pending.push_back(PyList_GET_ITEM(node, i));
        }
    }
    return false;
}

// What this process found, per compiled document, about "nullable"; emptied past its bound
// like the other records of documents.
std::unordered_map<std::string, bool> &nullable_documents() {
    static auto *found = new std::unordered_map<std::string, bool>();
    return *found;
}

bool document_uses_nullable(py::handle compiled, const std::string &id) {
    auto found = nullable_documents().find(id);
    if (found != nullable_documents().end())
        return found->second;
    bool uses = holds_nullable(compiled);
    if (nullable_documents().size() >= max_document_lookups)
        nullable_documents().clear();
    nullable_documents()[id] = uses;
    return uses;
}

} // namespace

DocumentRules document_rules(py::handle compiled) {
    DocumentRules rules;
    silently([&] {
        py::object document = member_or_none(compiled, py::str(document_key));
        if (!PyDict_Check(document.ptr()))
            return;
        DocumentRules read;
        py::object id = member_or_none(document, "id");
        if (PyUnicode_Check(id.ptr()))
            read.document_id = id.cast<std::string>();
        read.openapi30 = py_equal(member_or_none(document, "version"), "3.0");
        py::object references = member_or_none(document, "references");
        if (PyDict_Check(references.ptr()))
            read.references = references;
        if (!read.document_id.empty())
            read.nullable = document_uses_nullable(compiled, read.document_id);
        rules = read;
        adopt_verdicts(read.document_id, member_or_none(document, py::str(verdicts_key)));
    });
    return rules;
}

} // namespace vexa
