#include "openapi/form_values.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/py_boundary.hpp"
#include "normalisation/percent_decoding.hpp"
#include "openapi/literal_values.hpp"
#include "openapi/ref_resolution.hpp"
#include "openapi/schema_shapes.hpp"

namespace vexa {

namespace {

// How one zone writes its pairs (see store_pairs), and how its parameters write their values:
// the style a parameter has when the document declares none (the compiled zone's "encoding" has
// what it declares), whether an array's items are read out of the values (only where a name may
// carry several: a cookie or a header is one text, whatever its style) and whether names are
// compared without regard to letter case.
struct PairRule {
    const char *piece_end;
    Py_UCS4 separator;
    bool decoded;
    bool bare_names;
    bool collects;
    const char *style;
    bool items;
    bool any_case;
};

PairRule rule_of(PairZone zone) {
    switch (zone) {
    case PairZone::query:
    case PairZone::form:
        return {.piece_end = "&",
                .separator = '=',
                .decoded = true,
                .bare_names = true,
                .collects = true,
                .style = "form",
                .items = true,
                .any_case = false};
    case PairZone::multipart:
        return {.piece_end = "",
                .separator = '=',
                .decoded = false,
                .bare_names = true,
                .collects = true,
                .style = "form",
                .items = true,
                .any_case = false};
    case PairZone::cookie:
        return {.piece_end = ";",
                .separator = '=',
                .decoded = false,
                .bare_names = true,
                .collects = true,
                .style = "form",
                .items = false,
                .any_case = false};
    case PairZone::header:
        break;
    }
    return {.piece_end = "\r\n",
            .separator = ':',
            .decoded = false,
            .bare_names = false,
            .collects = false,
            .style = "simple",
            .items = false,
            .any_case = true};
}

bool is_space_at(PyObject *text, Py_ssize_t i) {
    return Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, i));
}

// Most names and values carry no white space at their ends; only those that do pay for a copy.
py::object trimmed(py::object text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n == 0 || (!is_space_at(text.ptr(), 0) && !is_space_at(text.ptr(), n - 1)))
        return text;
    return text.attr("strip")();
}

py::object substring(py::handle text, Py_ssize_t start, Py_ssize_t end) {
    return checked(PyUnicode_Substring(text.ptr(), start, end));
}

void store_value(py::dict &target, py::object name, py::object value, bool collects) {
    // The values stored are texts and lists of them, never None.
    py::object earlier = member_or_none(target, name);
    if (earlier.is_none() || !collects) {
        target[name] = value;
        return;
    }
    if (!PyList_Check(earlier.ptr())) {
        py::list values;
        values.append(earlier);
        target[name] = values;
        earlier = values;
    }
    append(earlier, value);
}

py::object schema_type(py::handle schema) {
    return member_or_none(schema, "type");
}

bool is_empty_text(py::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0;
}

bool is_read_type(py::handle type) {
    if (!PyUnicode_Check(type.ptr()))
        return false;
    for (const char *read : {"number", "integer", "boolean"})
        if (PyUnicode_CompareWithASCIIString(type.ptr(), read) == 0)
            return true;
    return false;
}

// Whether a literal is a value of a number, integer or boolean type.
bool is_of_read_type(py::handle type, py::handle value) {
    if (py_equal(type, "boolean"))
        return PyBool_Check(value.ptr());
    if (PyBool_Check(value.ptr()))
        return false;
    if (PyLong_Check(value.ptr()))
        return true;
    if (!PyFloat_Check(value.ptr()))
        return false;
    double v = PyFloat_AS_DOUBLE(value.ptr());
    return py_equal(type, "number") || (std::isfinite(v) && v == std::floor(v));
}

// Texts read as read_text_value says. What the schema asks is settled once, not for each of the
// values it reads (the items of a long array).
class ValueReader {
  public:
    ValueReader(py::handle schema, py::handle references) {
        py::object s = followed(schema, references);
        type_ = schema_type(s);
        if (PyUnicode_Check(type_.ptr()))
            return;
        for (py::handle t : named_types(s, references))
            if (is_read_type(t))
                branch_types_.append(t);
    }

    py::object operator()(py::object value) const {
        if (!PyUnicode_Check(value.ptr()))
            return value;
        if (is_read_type(type_))
            return literal_value(type_, value);
        for (py::handle t : branch_types_) {
            py::object read = literal_value(t, value);
            if (is_of_read_type(t, read))
                return read;
        }
        return value;
    }

  private:
    py::object type_;
    py::list branch_types_;
};

// An empty value as the parameter's type reads it: the empty text only where text is one of the
// types named.
py::object empty_as_declared(py::object value, py::handle schema, py::handle references) {
    if (!is_empty_text(value))
        return value;
    if (!array_branch(schema, references).is_none())
        return py::list();
    return declares_text(named_types(schema, references)) ? value : py::object(py::none());
}

py::object last_value(py::handle value) {
    if (PyList_Check(value.ptr()))
        return member(value, py::int_(-1));
    return py::reinterpret_borrow<py::object>(value);
}

// How the values of one zone are read: decoded (query and form) or as they stand, the style of
// parameters that declare none, and the targets of the document's references.
struct ZoneReading {
    bool decode;
    const char *style;
    py::handle references;

    py::object decoded(py::object value) const {
        return decode ? percent_decoded(value, true) : value;
    }
};

// The delimiters of an unexploded array by its style, as they stand in the encoded value.
std::vector<std::u32string> delimiters_of(py::handle style) {
    if (py_equal(style, "pipeDelimited"))
        return {U"|", U"%7C", U"%7c"};
    if (py_equal(style, "spaceDelimited"))
        return {U" ", U"+", U"%20"};
    return {U","};
}

// An array is written exploded (its name repeated) unless the document says otherwise; only the
// form style defaults to exploded. `style` is the zone's style for a parameter that declares
// none.
bool exploded(py::handle written, const char *style) {
    py::object explode = member_or_none(written, "explode");
    if (!explode.is_none())
        return truthy(explode);
    py::object declared = member_or_none(written, "style");
    return declared.is_none() ? std::string_view(style) == "form" : py_equal(declared, "form");
}

// The pieces of an encoded value between its delimiters.
std::vector<std::u32string> split_at(const std::u32string &text,
                                     const std::vector<std::u32string> &delimiters) {
    std::vector<std::u32string> pieces;
    size_t start = 0, pos = 0;
    while (pos < text.size()) {
        size_t length = 0;
        for (const std::u32string &d : delimiters)
            if (text.compare(pos, d.size(), d) == 0) {
                length = d.size();
                break;
            }
        if (length == 0) {
            ++pos;
            continue;
        }
        pieces.push_back(text.substr(start, pos - start));
        pos += length;
        start = pos;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

py::list array_items(py::handle value, py::handle array, py::handle written,
                     const ZoneReading &reading) {
    if (is_empty_text(value))
        return py::list();
    ValueReader read(member_or_none(array, "items"), reading.references);
    py::list values =
        PyList_Check(value.ptr()) ? py::reinterpret_borrow<py::list>(value) : py::list();
    if (!PyList_Check(value.ptr()))
        values.append(value);
    bool split = !exploded(written, reading.style);
    std::vector<std::u32string> delimiters;
    if (split)
        delimiters = delimiters_of(member_or_none(written, "style"));
    py::list items;
    auto add = [&](py::object item) {
        py::object read_item = read(reading.decoded(std::move(item)));
        append(items, read_item);
    };
    for (py::handle v : values) {
        if (split && PyUnicode_Check(v.ptr())) {
            for (const std::u32string &piece : split_at(to_u32(v), delimiters))
                add(from_u32(piece));
        } else {
            add(py::reinterpret_borrow<py::object>(v));
        }
    }
    return items;
}

// One value as its schema reads it: an empty text as declared, then the text read.
py::object read_one(py::object value, py::handle schema, py::handle references) {
    return read_text_value(schema, empty_as_declared(std::move(value), schema, references),
                           references);
}

// A name's values under a schema of one value: a name sent more than once stands in the zone
// with its first value, and its other values are judged after it (a back end may read any of
// them).
void store_values(ZoneValues &zone, py::handle name, py::handle value, py::handle schema,
                  const ZoneReading &reading) {
    if (!PyList_Check(value.ptr())) {
        zone.values[name] = read_one(reading.decoded(py::reinterpret_borrow<py::object>(value)),
                                     schema, reading.references);
        return;
    }
    py::list others;
    bool first = true;
    for (py::handle v : value) {
        py::object read = read_one(reading.decoded(py::reinterpret_borrow<py::object>(v)), schema,
                                   reading.references);
        if (first)
            zone.values[name] = read;
        else
            others.append(read);
        first = false;
    }
    if (!others.empty())
        zone.repeated[name] = others;
}

// A deepObject parameter: its name, the "name[" that begins the names of its pairs, and the
// schemas of its members.
struct DeepObject {
    py::object name, opening, properties, additional;

    // A member not among the properties is one of the additionalProperties (when those are a
    // schema: true and false read nothing).
    py::object member_schema(py::handle key) const {
        if (PyDict_Check(properties.ptr()) && has_member(properties, key))
            return member(properties, key);
        return additional;
    }
};

std::vector<DeepObject> deep_objects(py::handle properties, py::handle encoding,
                                     py::handle references) {
    std::vector<DeepObject> found;
    if (!PyDict_Check(properties.ptr()))
        return found;
    for (auto item : py::reinterpret_borrow<py::dict>(properties)) {
        py::object style = member_or_none(member_or_none(encoding, item.first), "style");
        if (!PyUnicode_Check(item.first.ptr()) || !py_equal(style, "deepObject"))
            continue;
        // A deepObject is the object its schema describes, or the first of its alternatives that
        // is one ("created" as anyOf an object of bounds and an integer); its members are those
        // of its properties, its allOf parts' included.
        py::object object = object_branch(item.second, references);
        if (object.is_none())
            object = followed(item.second, references);
        found.push_back({py::reinterpret_borrow<py::object>(item.first),
                         py::reinterpret_borrow<py::object>(item.first) + py::str("["),
                         composed_properties(object, references),
                         member_or_none(object, "additionalProperties")});
    }
    return found;
}

// The deepObject parameter that a pair name such as filter[color] belongs to, or nothing.
const DeepObject *deep_object_owner(py::handle name, const std::vector<DeepObject> &owners) {
    if (owners.empty() || !PyUnicode_Check(name.ptr()))
        return nullptr;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    if (n == 0 || PyUnicode_READ_CHAR(name.ptr(), n - 1) != ']')
        return nullptr;
    for (const DeepObject &owner : owners) {
        Py_ssize_t found = PyUnicode_Tailmatch(name.ptr(), owner.opening.ptr(), 0, n, -1);
        if (found < 0)
            throw py::error_already_set();
        if (found)
            return &owner;
    }
    return nullptr;
}

ZoneValues form_values(py::handle pairs, py::handle properties, py::handle encoding,
                       const ZoneReading &reading) {
    std::vector<DeepObject> owners = deep_objects(properties, encoding, reading.references);
    ZoneValues zone;
    py::dict &values = zone.values;
    for (auto pair : py::reinterpret_borrow<py::dict>(pairs)) {
        if (const DeepObject *owner = deep_object_owner(pair.first, owners)) {
            py::object members = member_or_none(values, owner->name);
            if (!PyDict_Check(members.ptr())) {
                members = py::dict();
                values[owner->name] = members;
            }
            py::object key = substring(pair.first, PyUnicode_GET_LENGTH(owner->opening.ptr()),
                                       PyUnicode_GET_LENGTH(pair.first.ptr()) - 1);
            set_member(members, key,
                       read_text_value(owner->member_schema(key),
                                       reading.decoded(last_value(pair.second)),
                                       reading.references));
            continue;
        }
        py::object schema = member_or_none(properties, pair.first);
        py::object array = array_branch(schema, reading.references);
        if (!array.is_none() && !pair.second.is_none())
            values[pair.first] =
                array_items(pair.second, array, member_or_none(encoding, pair.first), reading);
        else
            store_values(zone, pair.first, pair.second, schema, reading);
    }
    return zone;
}

// Cookies and headers: each value is one text, whatever its schema; only empty values, the
// reading of texts, a cookie sent more than once and, for headers, the letter case of names (by
// `by_lower`, as parameter_spellings makes it) are settled here.
ZoneValues parameter_values(py::handle pairs, py::handle properties, bool any_case,
                            py::handle by_lower, py::handle references) {
    ZoneValues zone;
    const ZoneReading as_sent{.decode = false, .style = "form", .references = references};
    for (auto pair : py::reinterpret_borrow<py::dict>(pairs)) {
        py::object name = py::reinterpret_borrow<py::object>(pair.first);
        if (any_case && PyUnicode_Check(name.ptr())) {
            py::object spelt = member_or_none(by_lower, name.attr("lower")());
            if (!spelt.is_none())
                name = spelt;
        }
        store_values(zone, name, pair.second, member_or_none(properties, name), as_sent);
    }
    return zone;
}

} // namespace

py::dict parameter_spellings(py::handle properties) {
    py::dict by_lower;
    if (PyDict_Check(properties.ptr()))
        for (py::handle name : properties)
            if (PyUnicode_Check(name.ptr()))
                by_lower[name.attr("lower")()] = name;
    return by_lower;
}

py::object read_text_value(py::handle schema, py::object value, py::handle references) {
    if (!PyUnicode_Check(value.ptr()))
        return value;
    return ValueReader(schema, references)(std::move(value));
}

py::object percent_decoded(py::handle text, bool plus_is_space) {
    py::object same = py::reinterpret_borrow<py::object>(text);
    if (!PyUnicode_Check(text.ptr()))
        return same;
    PyObject *s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    bool any = false;
    for (Py_ssize_t i = 0; i < n && !any; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
        any = c == '%' || (plus_is_space && c == '+');
    }
    if (!any)
        return same;
    // As the interpreter's unquote_plus: "+" is a space before the escapes are read, so an
    // escaped "%2B" stays a plus.
    std::u32string chars = to_u32(text);
    if (plus_is_space)
        std::replace(chars.begin(), chars.end(), U'+', U' ');
    return from_u32(percent_decode(chars));
}

void store_pairs(py::dict &target, py::handle text, PairZone zone) {
    PairRule rule = rule_of(zone);
    for (py::handle piece_handle : text.attr("split")(rule.piece_end)) {
        py::object piece = py::reinterpret_borrow<py::object>(piece_handle);
        Py_ssize_t n = PyUnicode_GET_LENGTH(piece.ptr());
        if (n == 0)
            continue;
        Py_ssize_t at = PyUnicode_FindChar(piece.ptr(), rule.separator, 0, n, 1);
        if (at == -2)
            throw py::error_already_set();
        py::object name, value = py::none();
        if (at >= 0) {
            name = trimmed(substring(piece, 0, at));
            value = trimmed(substring(piece, at + 1, n));
        } else if (rule.bare_names) {
            name = trimmed(piece);
        } else {
            continue;
        }
        // Values are decoded once their delimiters have been found (zone_values).
        if (rule.decoded)
            name = percent_decoded(name, true);
        store_value(target, name, value, rule.collects);
    }
}

void store_pair(py::dict &target, py::object name, py::object value, PairZone zone) {
    store_value(target, name, value, rule_of(zone).collects);
}

ZoneValues zone_values(py::handle pairs, py::handle properties, py::handle encoding, PairZone zone,
                       py::handle references, py::handle spellings) {
    if (!PyDict_Check(pairs.ptr()))
        raise_error(PyExc_TypeError,
                    format("'{}' object is not a mapping", py::type::of(pairs).attr("__name__")));
    PairRule rule = rule_of(zone);
    if (rule.items)
        return form_values(pairs, properties, encoding,
                           ZoneReading{rule.decoded, rule.style, references});
    py::object by_lower = py::dict();
    if (rule.any_case)
        by_lower = PyDict_Check(spellings.ptr()) ? py::reinterpret_borrow<py::object>(spellings)
                                                 : parameter_spellings(properties);
    return parameter_values(pairs, properties, rule.any_case, by_lower, references);
}

} // namespace vexa
