// Media types as the request validation compares them.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The media type of a Content-Type or of a media-type key: type and subtype in lower case, its
// parameters (charset, boundary) left out.
py::object media_type(py::handle content_type);
// application/json, and the structured-syntax suffix +json of any type.
bool is_json_media_type(py::handle media);
bool is_form_media_type(py::handle media);
bool is_multipart_media_type(py::handle media);

} // namespace vexa
