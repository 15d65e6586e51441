#include "openapi/ref_resolution.hpp"

#include <vector>

#include "core/py_boundary.hpp"

namespace vexa {

namespace {

constexpr const char *msg_object_failed =
    "An error occurred while processing object of schema: {} ({})";
constexpr const char *msg_ref_failed = "An error occurred while processing $ref: {} ({})";

// The targets whose properties are being resolved, innermost last. A reference back to one of
// them (a schema that contains itself, directly or through others) would never end: it fails
// instead, and the outer levels keep what they resolved.
struct ResolutionChain {
    std::vector<PyObject *> targets;

    bool holds(py::handle target) const {
        for (PyObject *t : targets)
            if (t == target.ptr())
                return true;
        return false;
    }
};

class ChainEntry {
  public:
    ChainEntry(ResolutionChain &chain, py::handle target) : chain_(chain) {
        if (chain.holds(target))
            raise_error(PyExc_ValueError,
                        py::str("circular reference: the target is already being resolved"));
        if (chain.targets.size() >= static_cast<size_t>(max_nesting_depth))
            raise_error(PyExc_ValueError, py::str("maximum reference nesting depth exceeded"));
        chain.targets.push_back(target.ptr());
    }
    ~ChainEntry() { chain_.targets.pop_back(); }
    ChainEntry(const ChainEntry &) = delete;
    ChainEntry &operator=(const ChainEntry &) = delete;

  private:
    ResolutionChain &chain_;
};

// "#/components//schemas/Pet" -> ['components', 'schemas', 'Pet']. No pointer unescaping: a
// key is looked up exactly as written.
py::list key_list(py::handle ref) {
    py::object pieces = ref.attr("replace")("#", "").attr("split")("/");
    py::list keys;
    for (py::handle piece : pieces)
        if (truthy(piece))
            keys.append(piece);
    return keys;
}

py::object resolve(py::handle schema, py::handle ref, py::handle log, ResolutionChain &chain);

void resolve_property(py::handle schema, py::handle properties, py::handle name, py::handle log,
                      ResolutionChain &chain) {
    py::object property = member(properties, name);
    discard_member(property, "description");
    if (has_member(property, "$ref")) {
        set_member(properties, name, resolve(schema, member(property, "$ref"), log, chain));
    } else if (has_member(property, "items") && has_member(member(property, "items"), "$ref")) {
        set_member(property, "items",
                   resolve(schema, member(member(property, "items"), "$ref"), log, chain));
    }
}

// A property that happens to be called "description" is data, not documentation: it keeps its
// schema. Only the "description" keyword of the schemas themselves goes.
void resolve_properties(py::handle schema, py::handle target, py::handle log,
                        ResolutionChain &chain) {
    py::object properties = member(target, "properties");
    for (py::handle name : properties)
        resolve_property(schema, properties, name, log, chain);
    set_member(target, "properties", properties);
}

py::object resolve(py::handle schema, py::handle ref, py::handle log, ResolutionChain &chain) {
    py::object keys;
    py::object target;
    auto failure = guarded([&] {
        keys = key_list(ref);
        target = openapi_object_processing(py::reinterpret_borrow<py::object>(schema), keys,
                                           py::reinterpret_borrow<py::object>(log));
        ChainEntry entry(chain, target);
        if (has_member(target, "properties"))
            resolve_properties(schema, target, log, chain);
        discard_member(target, "description");
    });
    if (failure) {
        // The key list, or the reference itself when it could not be split into one.
        py::object shown = keys ? keys : py::reinterpret_borrow<py::object>(ref);
        log_event(log, "error", "openapi", msg_ref_failed, *failure, shown);
        return py::dict();
    }
    return target;
}

} // namespace

py::object openapi_object_processing(py::object schema, py::object path, py::object log) {
    py::object current = schema;
    auto failure = guarded([&] {
        for (py::handle key : path)
            current = member(current, key);
    });
    if (failure) {
        log_event(log, "error", "openapi", msg_object_failed, *failure, path);
        return py::dict();
    }
    return current;
}

py::object openapi_ref_processing(py::object schema, py::object ref, py::object log) {
    ResolutionChain chain;
    return resolve(schema, ref, log, chain);
}

} // namespace vexa
