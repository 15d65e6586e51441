#include "normalisation/item_decoding.hpp"

namespace vexa {

namespace {
[[noreturn]] void missing(const char *name) { throw py::value_error(std::string(name) + " is not built yet"); }
} // namespace

bool is_base64(py::handle) { missing("is_base64"); }
py::object zone_b64decode_preprocessing(py::object, py::object) { missing("zone_b64decode_preprocessing"); }
py::object zone_b64decode(py::object, py::object, py::object) { missing("zone_b64decode"); }
py::object urldecode_spec_char_replace(py::object, py::object) { missing("urldecode_spec_char_replace"); }
py::object data_urldecode(py::object, py::object) { missing("data_urldecode"); }
py::object cleanup_chain(py::object, py::object, py::object, py::object, bool) { missing("cleanup_chain"); }

} // namespace vexa
