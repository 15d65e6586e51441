#include "openapi/validator_classes.hpp"

#include <cmath>
#include <unordered_map>
#include <utility>

#include "core/kept_objects.hpp"
#include "core/py_boundary.hpp"
#include "openapi/format_checks.hpp"

namespace vexa {

namespace {

constexpr const char *text_remote_ref_refused =
    "remote reference {} is not fetched while validating a request";

void refuse_remote_reference(py::object url) {
    raise_error(PyExc_ValueError, format(text_remote_ref_refused, url));
}

// A schema whose "nullable" is not the boolean true, as its other keywords judge a null: the same
// schema without "nullable", made once per schema object. The record holds each schema it was
// made for, so no other object can take that schema's address while its copy is kept; compiled
// schemas never change once published, and the copies a request makes of its zone schema are
// changed before they are validated, never after. Emptied past its bound, like the records of
// documents; only touched with the interpreter lock held.
constexpr size_t max_nullable_copies = 4096;

py::object without_nullable(py::handle schema) {
    using Copies = std::unordered_map<PyObject *, std::pair<py::object, py::object>>;
    static Lifelong<Copies> made;
    Copies &copies = made.get();
    auto found = copies.find(schema.ptr());
    if (found != copies.end())
        return found->second.second;
    py::dict without = checked(PyDict_Copy(schema.ptr()));
    remove_member(without, "nullable");
    // What the record let go of is released once the record is whole again.
    Copies released;
    if (copies.size() >= max_nullable_copies)
        released.swap(copies);
    auto placed =
        copies.emplace(schema.ptr(), std::make_pair(py::reinterpret_borrow<py::object>(schema),
                                                    std::move(without)));
    return placed.first->second.second;
}

// "nullable": true lets null through the whole schema object that carries it, beside allOf,
// oneOf or a reference as much as beside "type", in 3.0 documents and in the 3.1 documents that
// are still written with it. Only the boolean true itself counts: under any other "nullable" a
// null is judged by the keywords alone (the library's 3.0 "type" takes any value equal to true).
py::object nullable_aware(py::object keyword) {
    return py::cpp_function([keyword](py::object validator, py::object value, py::object instance,
                                      py::object schema) -> py::object {
        if (instance.is_none() && PyDict_Check(schema.ptr())) {
            py::handle nullable = borrowed_member<"nullable">(schema);
            if (nullable.ptr() == Py_True)
                return py::tuple();
            if (nullable)
                return keyword(validator, value, instance, without_nullable(schema));
        }
        return keyword(validator, value, instance, schema);
    });
}

// The keywords that can fail a null. The others (properties, required, items, bounds, lengths,
// pattern ...) judge only values of their own kind and let a null through unwrapped, which spares
// a call per keyword and value.
constexpr const char *null_failing_keywords[] = {"type",        "enum",  "const", "allOf",
                                                 "anyOf",       "oneOf", "not",   "$ref",
                                                 "$dynamicRef", "if",    "format"};

py::dict nullable_keywords(py::dict keywords) {
    py::dict wrapped = keywords.attr("copy")();
    for (const char *name : null_failing_keywords)
        if (has_member(keywords, name))
            wrapped[name] = nullable_aware(py::reinterpret_borrow<py::object>(keywords[name]));
    return wrapped;
}

// The library reads a discriminator's property from whatever value it meets, and raises on one
// that is not an object (a text beside the object forms of a oneOf, a null of anyOf [.., null]):
// a request that the document allows then ends the check with an error entry. Only an object can
// hold the discriminating property; any other value is judged by the combinator alone.
py::object discriminating_objects_only(py::object with_discriminator, py::object plain) {
    return py::cpp_function([with_discriminator, plain](py::object validator, py::object value,
                                                        py::object instance, py::object schema) {
        return PyDict_Check(instance.ptr()) ? with_discriminator(validator, value, instance, schema)
                                            : plain(validator, value, instance, schema);
    });
}

// The library divides a number by a fractional multipleOf and takes the quotient's ratio, which an
// infinite number (a client's 1e999 reads as one) does not have: the validation ended with an
// error. An infinite number is a multiple of nothing.
py::object finite_multiples(py::object keyword) {
    return py::cpp_function([keyword](py::object validator, py::object value, py::object instance,
                                      py::object schema) -> py::object {
        if (!PyFloat_Check(instance.ptr()) || std::isfinite(PyFloat_AS_DOUBLE(instance.ptr())))
            return keyword(validator, value, instance, schema);
        py::list errors;
        errors.append(py::module_::import("jsonschema.exceptions")
                          .attr("ValidationError")(
                              format("{} is not a multiple of {}", py::repr(instance), value)));
        return errors;
    });
}

py::dict keywords_for_any_value(py::object validators) {
    py::module_ plain = py::module_::import("jsonschema._validators");
    // A copy: the library's classes keep their own keywords.
    py::dict adjusted = validators.attr("copy")();
    for (const char *keyword : {"allOf", "oneOf", "anyOf"})
        adjusted[keyword] = discriminating_objects_only(
            py::reinterpret_borrow<py::object>(adjusted[keyword]), plain.attr(keyword));
    adjusted["multipleOf"] =
        finite_multiples(py::reinterpret_borrow<py::object>(adjusted["multipleOf"]));
    return adjusted;
}

py::object extended(py::handle base, py::dict keywords) {
    return py::module_::import("jsonschema.validators")
        .attr("extend")(base, "validators"_a = keywords);
}

// 3.1's own validator, and one that also reads "nullable": every keyword wrapped costs a call
// more per keyword, paid only by the documents that use it.
py::object openapi31_validator_class(bool nullable) {
    py::object base = py::module_::import("openapi_schema_validator").attr("OAS31Validator");
    py::dict keywords = keywords_for_any_value(base.attr("VALIDATORS"));
    return extended(base, nullable ? nullable_keywords(keywords) : keywords);
}

py::object openapi30_validator_class() {
    py::module_ osv = py::module_::import("openapi_schema_validator");
    py::module_ keywords = py::module_::import("openapi_schema_validator._validators");
    py::object base = osv.attr("OAS30Validator");
    py::dict adjusted = keywords_for_any_value(base.attr("VALIDATORS"));
    adjusted["required"] = keywords.attr("write_required");
    adjusted["readOnly"] = keywords.attr("not_implemented");
    adjusted["writeOnly"] = keywords.attr("not_implemented");
    return extended(base, nullable_keywords(adjusted));
}

} // namespace

// Validating a request never reaches the network or the file system: references outside the
// schema fail like any unresolvable reference.
py::object local_resolver(py::handle validator_class, py::handle schema, py::object lookup) {
    py::dict options;
    options["id_of"] = validator_class.attr("ID_OF");
    if (lookup)
        options["remote_cache"] = lookup;
    py::object resolver = py::module_::import("jsonschema")
                              .attr("RefResolver")
                              .attr("from_schema")(schema, **options);
    resolver.attr("resolve_remote") = py::cpp_function(&refuse_remote_reference);
    return resolver;
}

const Validators &validators() {
    static Lifelong<Validators> built;
    return built.get([] {
        py::module_ osv = py::module_::import("openapi_schema_validator");
        Validators v;
        v.oas31 = openapi31_validator_class(false);
        v.oas31_nullable = openapi31_validator_class(true);
        v.oas30 = openapi30_validator_class();
        v.formats31 = ranged_format_checker(osv.attr("oas31_format_checker"));
        v.formats30 = ranged_format_checker(osv.attr("oas30_format_checker"));
        v.best_match = py::module_::import("jsonschema.exceptions").attr("best_match");
        return v;
    });
}

// The schema is checked against the validator's meta-schema, as the library's own validate()
// does; that check gets a local resolver too, so a meta-schema that the library's store lacks
// can never be fetched over the network.
py::object meta_checker(py::handle cls) {
    py::object meta_schema = cls.attr("META_SCHEMA");
    py::object meta_cls = py::module_::import("jsonschema.validators")
                              .attr("validator_for")(meta_schema, "default"_a = cls);
    return meta_cls(meta_schema, "format_checker"_a = meta_cls.attr("FORMAT_CHECKER"),
                    "resolver"_a = local_resolver(meta_cls, meta_schema));
}

// A checker's resolver keeps the scope of the check under way and what it looked up: one
// checker serves the checks of one thread in turn, and most of a check's time is the resolver
// learning the meta-schema, so a run of checks shares one (given as `checker`).
void check_schema(py::handle cls, py::handle schema, py::object checker) {
    if (!checker)
        checker = meta_checker(cls);
    for (py::handle error : checker.attr("iter_errors")(schema)) {
        py::object failure = py::module_::import("jsonschema.exceptions")
                                 .attr("SchemaError")
                                 .attr("create_from")(error);
        raise_error(py::type::handle_of(failure), failure);
    }
}

py::object validator_class(const DocumentRules &rules) {
    if (rules.openapi30)
        return validators().oas30;
    return rules.nullable ? validators().oas31_nullable : validators().oas31;
}

} // namespace vexa
