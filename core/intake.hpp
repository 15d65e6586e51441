// What the WAF sends: one message per connection, the JSON shape test, Base64 zone values.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

py::bytes kw_socket_receiver(py::object sock);
bool is_json(py::object data);
// While one lives, is_json keeps the document it reads from a text that it accepts, so that a
// caller about to read the same text again can take it instead (the JSON body of a zone).
class JsonDocumentKept {
  public:
    JsonDocumentKept();
    ~JsonDocumentKept();
    JsonDocumentKept(const JsonDocumentKept &) = delete;
    JsonDocumentKept &operator=(const JsonDocumentKept &) = delete;
    // The document read from this very object, or None; each document is handed over once.
    py::object take(py::handle text);
};
py::str get_dyn_b64_v(py::object jdata, py::object k, py::object request_id, py::object log);

} // namespace vexa
