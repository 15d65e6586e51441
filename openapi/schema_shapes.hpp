// What a schema says about the shape of its values, read through references, allOf and
// alternatives: generators write a property's schema as allOf [{$ref}], as the forms of a oneOf,
// or as a list of types, and a request's texts are read by what those say.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The types that a schema names for its value, in order: its "type" (a text or a list of texts),
// or, where it has none, those of the branches of its anyOf, oneOf and allOf, references
// followed in `references`.
py::list named_types(py::handle schema, py::handle references);

// The schema of the array that `schema` describes: itself when its type is or includes array,
// else the first branch of its anyOf or oneOf that is one (references followed); nothing when it
// describes no array.
py::object array_branch(py::handle schema, py::handle references);

// The schema of the object that `schema` describes, the same way: itself when its type is or
// includes object, or it has no type and describes members, else the first branch of its anyOf
// or oneOf that does so; nothing when it describes no object.
py::object object_branch(py::handle schema, py::handle references);

// The properties that a body's schema gives its members: its own "properties", then those of its
// allOf parts and of its anyOf and oneOf alternatives, in that order, references followed. A
// name described in several places is described by the anyOf of those schemas, so that a type
// one of them allows is not lost. The schema's own "properties" object itself when it has no
// parts; nothing when it describes no member.
py::object composed_properties(py::handle schema, py::handle references);

} // namespace vexa
