/*
 * Works out which types, array, object or members a schema describes, following references before
 * each schema is read. named_types and composed_properties walk nested compositions with a depth
 * budget that drops by one per level, while array_branch and object_branch look just one level
 * into the alternatives. The functions keep no state between calls and write only to containers
 * they create, yet their results can hold the schemas' own objects, so changing a result in place
 * may change the document.
 */
#include "openapi/schema_shapes.hpp"

#include "core/py_boundary.hpp"
#include "openapi/ref_resolution.hpp"

namespace vexa {

namespace {

// Compositions nest (anyOf [anyOf [...], {type: null}], allOf [{$ref: Base}] where Base is an
// allOf again), but never deeply in real documents; a reference loop stops here too.
constexpr int max_branch_depth = 4;

constexpr const char *branch_keywords[] = {"anyOf", "oneOf", "allOf"};
// allOf is absent because its parts apply together: one part alone does not stand for the whole
// schema, as an alternative does.
constexpr const char *alternative_keywords[] = {"anyOf", "oneOf"};

py::object schema_type(py::handle schema) {
    return member_or_none(schema, "type");
}

bool names_type(py::handle schema, const char *wanted) {
    // A list type counts when it includes the name, so ["array", "null"] names array.
    py::object type = schema_type(schema);
    return py_equal(type, wanted) || (PyList_Check(type.ptr()) && has_member(type, wanted));
}

// Appends without removing duplicates: anyOf of two string branches yields "string" twice.
void add_branch_types(py::handle schema, py::handle references, py::list &types, int depth) {
    py::object s = followed(schema, references);
    py::object type = schema_type(s);
    if (PyUnicode_Check(type.ptr())) {
        types.append(type);
        return;
    }
    if (PyList_Check(type.ptr())) {
        for (py::handle t : type)
            types.append(t);
        return;
    }
    // Only a missing type leads into the branches. With a starting depth of 4, the schema and four
    // levels below it are read.
    if (!type.is_none() || depth == 0)
        return;
    for (const char *alternatives : branch_keywords) {
        py::object branches = member_or_none(s, py::str(alternatives));
        if (PyList_Check(branches.ptr()))
            for (py::handle branch : branches)
                add_branch_types(branch, references, types, depth - 1);
    }
}

bool describes_object(py::handle s) {
    if (names_type(s, "object"))
        return true;
    // Untyped schemas often imply an object by their members; a stated type such as "string"
    // overrules that hint.
    return schema_type(s).is_none() &&
           (has_member(s, "properties") || has_member(s, "additionalProperties"));
}

// Each name's property schemas, in the order they are met.
void describe(py::dict &described, py::handle name, py::handle schema) {
    py::object schemas = member_or_none(described, name);
    if (schemas.is_none()) {
        schemas = py::list();
        described[name] = schemas;
    }
    append(schemas, py::reinterpret_borrow<py::object>(schema));
}

void gather_properties(py::handle schema, py::handle references, py::dict &described, int depth) {
    py::object s = followed(schema, references);
    if (!PyDict_Check(s.ptr()))
        return;
    py::object properties = member_or_none(s, "properties");
    if (PyDict_Check(properties.ptr()))
        for (auto item : py::reinterpret_borrow<py::dict>(properties))
            describe(described, item.first, item.second);
    // The depth test comes after the schema's own properties are taken, so the deepest level
    // reached still contributes its members.
    if (depth == 0)
        return;
    // This order decides the order of the schemas gathered under a name, and differs from
    // branch_keywords by taking allOf first.
    for (const char *parts : {"allOf", "anyOf", "oneOf"}) {
        py::object branches = member_or_none(s, py::str(parts));
        if (PyList_Check(branches.ptr()))
            for (py::handle branch : branches)
                gather_properties(branch, references, described, depth - 1);
    }
}

// The first branch of the anyOf or oneOf of `s` that `fits`, references followed; nothing when
// none does.
template <class Fits> py::object first_alternative(py::handle s, py::handle references, Fits fits) {
    for (const char *alternatives : alternative_keywords) {
        py::object branches = member_or_none(s, py::str(alternatives));
        if (!PyList_Check(branches.ptr()))
            continue;
        for (py::handle branch : branches) {
            py::object b = followed(branch, references);
            if (fits(b))
                return b;
        }
    }
    return py::none();
}

bool has_parts(py::handle s) {
    for (const char *parts : branch_keywords)
        if (has_member(s, py::str(parts)))
            return true;
    return false;
}

} // namespace

py::list named_types(py::handle schema, py::handle references) {
    py::list types;
    add_branch_types(schema, references, types, max_branch_depth);
    return types;
}

py::object array_branch(py::handle schema, py::handle references) {
    py::object s = followed(schema, references);
    if (names_type(s, "array"))
        return s;
    if (!schema_type(s).is_none())
        return py::none();
    return first_alternative(s, references,
                             [](py::handle b) { return py_equal(schema_type(b), "array"); });
}

py::object object_branch(py::handle schema, py::handle references) {
    py::object s = followed(schema, references);
    if (describes_object(s))
        return s;
    // A list type without "object" still goes on to the alternatives; any other stated type ends
    // the search.
    if (!schema_type(s).is_none() && !PyList_Check(schema_type(s).ptr()))
        return py::none();
    return first_alternative(s, references, describes_object);
}

py::object composed_properties(py::handle schema, py::handle references, Described described) {
    py::object s = followed(schema, references);
    if (!PyDict_Check(s.ptr()))
        return py::none();
    if (!has_parts(s))
        return member_or_none(s, "properties");
    py::dict by_name;
    gather_properties(s, references, by_name, max_branch_depth);
    if (by_name.empty())
        return py::none();
    // With allOf a value must satisfy every gathered schema, with anyOf at least one.
    const char *combined = described == Described::by_all ? "allOf" : "anyOf";
    py::dict properties;
    for (auto item : by_name) {
        // A name met once keeps its schema unwrapped; "id" met in two parts A and B becomes
        // {"anyOf": [A, B]} or the allOf form.
        if (PyList_GET_SIZE(item.second.ptr()) == 1) {
            properties[item.first] = py::handle(PyList_GET_ITEM(item.second.ptr(), 0));
            continue;
        }
        py::dict schemas;
        set_member(schemas, combined, item.second);
        properties[item.first] = schemas;
    }
    return properties;
}

} // namespace vexa
