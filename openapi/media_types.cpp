/*
 * The predicates compare exactly and case-sensitively, so a raw header value must go through
 * media_type first.
 */
#include "openapi/media_types.hpp"

#include "core/py_boundary.hpp"

namespace vexa {

py::object media_type(py::handle content_type) {
    // "Application/JSON ; charset=utf-8" gives "application/json"; without a semicolon, piece 0 is
    // the whole text.
    return member(content_type.attr("split")(";", 1), py::int_(0)).attr("strip")().attr("lower")();
}

bool is_json_media_type(py::handle media) {
    return py_equal(media, "application/json") || ends_with(media, "+json");
}

bool is_form_media_type(py::handle media) {
    return py_equal(media, "application/x-www-form-urlencoded");
}

bool is_multipart_media_type(py::handle media) {
    return py_equal(media, "multipart/form-data");
}

} // namespace vexa
