#include "openapi/ref_resolution.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/kept_objects.hpp"
#include "core/py_boundary.hpp"

namespace vexa {

namespace {

constexpr const char *msg_object_failed =
    "An error occurred while processing object of schema: {} ({})";
constexpr const char *msg_ref_failed = "An error occurred while processing $ref: {} ({})";

// References nested deeper than this inside one resolution stay references, like those that
// lead back to a target under resolution: inlining keeps compiled schemas shallow enough to be
// handed between processes, and the validation resolves what is left.
constexpr size_t max_inlined_depth = 32;

bool on_chain(const ResolutionSession &session, py::handle target) {
    for (PyObject *t : session.chain)
        if (t == target.ptr())
            return true;
    return false;
}

class ChainEntry {
  public:
    ChainEntry(ResolutionSession &session, py::handle target) : session_(session) {
        session.chain.push_back(target.ptr());
    }
    ~ChainEntry() { session_.chain.pop_back(); }
    ChainEntry(const ChainEntry &) = delete;
    ChainEntry &operator=(const ChainEntry &) = delete;

  private:
    ResolutionSession &session_;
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

// The target, or nothing when the reference is to stay as it is.
py::object resolve(py::handle schema, py::handle ref, py::handle log, ResolutionSession &session);

void resolve_property(py::handle schema, py::handle properties, py::handle name, py::handle log,
                      ResolutionSession &session) {
    let_others_run();
    py::object property = member(properties, name);
    discard_member(property, "description");
    if (has_member(property, "$ref")) {
        if (py::object target = resolve(schema, member(property, "$ref"), log, session))
            set_member(properties, name, target);
    } else if (has_member(property, "items") && has_member(member(property, "items"), "$ref")) {
        if (py::object target =
                resolve(schema, member(member(property, "items"), "$ref"), log, session))
            set_member(property, "items", target);
    }
}

// A property that happens to be called "description" is data, not documentation: it keeps its
// schema. Only the "description" keyword of the schemas themselves goes.
void resolve_properties(py::handle schema, py::handle target, py::handle log,
                        ResolutionSession &session) {
    py::object properties = member(target, "properties");
    for (py::handle name : properties)
        resolve_property(schema, properties, name, log, session);
    set_member(target, "properties", properties);
}

py::object resolve(py::handle schema, py::handle ref, py::handle log, ResolutionSession &session) {
    py::object keys;
    py::object target;
    bool kept = false;
    auto failure = guarded([&] {
        keys = key_list(ref);
        target = openapi_object_processing(py::reinterpret_borrow<py::object>(schema), keys,
                                           py::reinterpret_borrow<py::object>(log));
        if (on_chain(session, target) || session.chain.size() >= max_inlined_depth) {
            kept = true;
            return;
        }
        if (session.resolved.count(target.ptr()))
            return;
        ChainEntry entry(session, target);
        if (has_member(target, "properties"))
            resolve_properties(schema, target, log, session);
        discard_member(target, "description");
        // An empty mapping stands for every failed lookup: it is never taken for resolved.
        if (truthy(target))
            session.resolved.insert(target.ptr());
    });
    if (kept)
        return py::object();
    if (failure) {
        // The key list, or the reference itself when it could not be split into one.
        py::object shown = keys ? keys : py::reinterpret_borrow<py::object>(ref);
        log_event(log, "error", "openapi", msg_ref_failed, *failure, shown);
        return py::dict();
    }
    return target;
}

} // namespace

namespace {

// A member name as UTF-8; a name that is not text, or holds a lone surrogate, is none of the
// keywords looked for (empty).
std::string_view keyword_name(py::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        return {};
    const char *utf8 = PyUnicode_AsUTF8(key.ptr());
    if (!utf8) {
        PyErr_Clear();
        return {};
    }
    return utf8;
}

// Members whose values are data (examples, defaults, enumerations, extensions), not schemas.
bool holds_data(py::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        return true;
    std::string_view name = keyword_name(key);
    return name == "enum" || name == "const" || name == "example" || name == "examples" ||
           name == "default" || name.substr(0, 2) == "x-";
}

// Members of a schema that document it: no validator keyword reads them.
bool is_documentation(py::handle key) {
    std::string_view name = keyword_name(key);
    return name == "title" || name == "description" || name == "example" || name == "examples" ||
           name == "externalDocs" || name.substr(0, 2) == "x-";
}

// Members whose values are mappings from a name to a schema: every value is walked, whatever the
// name (a property may be called "default").
bool holds_named_schemas(py::handle key) {
    std::string_view name = keyword_name(key);
    return name == "properties" || name == "patternProperties" || name == "$defs" ||
           name == "definitions" || name == "dependentSchemas";
}

class TargetCollector {
  public:
    TargetCollector(py::handle document, py::handle log)
        : document_(py::reinterpret_borrow<py::object>(document)), log_(log) {
        unquote_ = py::module_::import("urllib.parse").attr("unquote");
    }

    void walk(py::handle start) {
        pending_.emplace_back(py::reinterpret_borrow<py::object>(start), false);
        while (!pending_.empty()) {
            auto [node, named] = std::move(pending_.back());
            pending_.pop_back();
            let_others_run();
            if (PyList_Check(node.ptr())) {
                for (py::handle item : node)
                    pending_.emplace_back(py::reinterpret_borrow<py::object>(item), false);
                continue;
            }
            if (!PyDict_Check(node.ptr()) || !visited_.insert(node.ptr()).second)
                continue;
            if (!named) {
                follow_references(node);
                drop_documentation(node);
            }
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(node.ptr(), &pos, &key, &value))
                if (named || !holds_data(key))
                    pending_.emplace_back(py::reinterpret_borrow<py::object>(value),
                                          !named && holds_named_schemas(key));
        }
    }

    py::dict targets() const { return root_; }

  private:
    void follow_references(py::handle schema) {
        py::handle ref = borrowed_member<"$ref">(schema);
        if (ref && PyUnicode_Check(ref.ptr()) && !follow(ref))
            remove_member(schema, "$ref");
        // A discriminator's mapping names schemas by reference texts of its own.
        py::handle mapping = borrowed_member<"mapping">(borrowed_member<"discriminator">(schema));
        if (mapping && PyDict_Check(mapping.ptr())) {
            PyObject *name, *text;
            Py_ssize_t pos = 0;
            while (PyDict_Next(mapping.ptr(), &pos, &name, &text))
                if (PyUnicode_Check(text) && starts_with(text, "#"))
                    follow(text);
        }
    }

    // Titles, descriptions, examples and extensions never decide a validation; every request
    // handler copies the compiled table, and they were half of it on real documents.
    static void drop_documentation(py::handle schema) {
        std::vector<py::object> dropped;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(schema.ptr(), &pos, &key, &value))
            if (is_documentation(key))
                dropped.push_back(py::reinterpret_borrow<py::object>(key));
        for (const py::object &name : dropped)
            remove_member(schema, name);
    }

    // Whether the reference resolves; its target is then placed and walked in turn.
    bool follow(py::handle ref) {
        py::object target;
        auto failure = guarded([&] {
            if (!starts_with(ref, "#/"))
                raise_error(
                    PyExc_ValueError,
                    format("only references into the document itself are followed: {}", ref));
            py::list tokens = pointer_tokens(slice_from(ref, 1));
            target = pointed_at(tokens);
            place(tokens, target);
        });
        if (failure) {
            if (reported_.insert(py::str(ref).cast<std::string>()).second)
                log_event(log_, "error", "openapi", msg_ref_failed, *failure, ref);
            return false;
        }
        pending_.emplace_back(target, false);
        return true;
    }

    // A pointer read as the validator reads one: percent escapes first, then "~1" and "~0".
    py::list pointer_tokens(py::handle fragment) {
        py::object path = fragment.attr("lstrip")("/");
        if (!truthy(path))
            raise_error(PyExc_ValueError, py::str("a reference to the whole document"));
        py::list tokens;
        for (py::handle part : unquote_(path).attr("split")("/"))
            tokens.append(part.attr("replace")("~1", "/").attr("replace")("~0", "~"));
        return tokens;
    }

    // A step into a list takes the token as an index, as the validator's does.
    py::object pointed_at(const py::list &tokens) {
        py::object node = document_;
        for (py::handle token : tokens) {
            if (PyList_Check(node.ptr()))
                node = member(node, checked(PyNumber_Long(token.ptr())));
            else if (PyDict_Check(node.ptr()))
                node = member(node, token);
            else
                raise_error(PyExc_TypeError,
                            format("Unresolvable JSON pointer: {} leads into a {}", py::str(token),
                                   py::type::of(node).attr("__name__")));
        }
        return node;
    }

    // The target goes where its tokens lead, through mappings of our own: the document's objects
    // are never changed. A target inside one already placed is reached through it.
    void place(const py::list &tokens, py::handle target) {
        py::dict node = root_;
        Py_ssize_t last = static_cast<Py_ssize_t>(tokens.size()) - 1;
        for (Py_ssize_t i = 0; i < last; ++i) {
            // Every value under root_ is a mapping of our own or a placed target: a None there is
            // a placed target.
            py::object child = member_or_none(node, tokens[i]);
            if (placed_.count(child.ptr()))
                return;
            if (child.is_none()) {
                child = py::dict();
                set_member(node, tokens[i], child);
            }
            node = py::reinterpret_borrow<py::dict>(child);
        }
        set_member(node, tokens[last], target);
        placed_.insert(target.ptr());
    }

    py::object document_;
    py::handle log_;
    py::object unquote_;
    py::dict root_;
    std::vector<std::pair<py::object, bool>> pending_;
    std::unordered_set<PyObject *> visited_, placed_;
    std::unordered_set<std::string> reported_;
};

} // namespace

py::dict reference_targets(py::handle document, py::handle schemas, py::handle log) {
    TargetCollector collector(document, log);
    for (py::handle schema : schemas)
        collector.walk(schema);
    return collector.targets();
}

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

py::object resolve_reference(py::handle schema, py::handle ref, py::handle log,
                             ResolutionSession &session) {
    py::object target = resolve(schema, ref, log, session);
    return target ? target : py::object(py::dict());
}

py::object openapi_ref_processing(py::object schema, py::object ref, py::object log) {
    ResolutionSession session;
    return resolve_reference(schema, ref, log, session);
}

namespace {

// References lead to references rarely, and never far in real documents.
constexpr int max_reference_hops = 8;

// "~1" is a "/" and "~0" a "~" inside one token of a JSON pointer.
py::object pointer_token(py::handle token) {
    if (!has_member(token, "~"))
        return py::reinterpret_borrow<py::object>(token);
    return token.attr("replace")("~1", "/").attr("replace")("~0", "~");
}

} // namespace

py::object followed(py::handle schema, py::handle references) {
    py::object s = py::reinterpret_borrow<py::object>(schema);
    if (!references.ptr() || !PyDict_Check(references.ptr()))
        return s;
    for (int hop = 0; hop < max_reference_hops; ++hop) {
        py::object ref = member_or_none(s, "$ref");
        if (!PyUnicode_Check(ref.ptr()) || !starts_with(ref, "#/"))
            return s;
        py::object target = py::reinterpret_borrow<py::object>(references);
        for (py::handle token : slice_from(ref, 2).attr("split")("/")) {
            target = member_or_none(target, pointer_token(token));
            if (target.is_none())
                return s;
        }
        s = target;
    }
    return s;
}

} // namespace vexa
