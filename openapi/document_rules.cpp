/*
 * Reads a compiled schema's description member into a DocumentRules, where an id, references or
 * nullable value of an unexpected type leaves that field's default.
 */
#include "openapi/document_rules.hpp"

#include <string>

#include "core/py_boundary.hpp"
#include "openapi/schema_compiler.hpp"

namespace vexa {

DocumentRules document_rules(py::handle compiled) {
    DocumentRules rules;
    silently([&] {
        py::object document = member_or_none(compiled, py::str(document_key));
        if (!PyDict_Check(document.ptr()))
            return;
        // Filled apart from `rules` and assigned whole at the end, so an error part way leaves the
        // defaults, not a mix.
        DocumentRules read;
        py::object id = member_or_none(document, "id");
        if (PyUnicode_Check(id.ptr()))
            read.document_id = id.cast<std::string>();
        read.openapi30 = py_equal(member_or_none(document, "version"), "3.0");
        py::object references = member_or_none(document, "references");
        // Without a dict here, `references` stays a null object, which is not None.
        if (PyDict_Check(references.ptr()))
            read.references = references;
        // The compiler's answer; without one, "nullable" is read wherever it stands.
        py::object nullable = member_or_none(document, "nullable");
        if (PyBool_Check(nullable.ptr()))
            read.nullable = nullable.ptr() == Py_True;
        rules = read;
    });
    return rules;
}

} // namespace vexa
