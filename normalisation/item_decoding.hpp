// Item-level decoding and clean-up shared by the zone normaliser and the analysis.
// Each function behaves exactly as the routine bound under the same name; the chain is bound as
// _cleanup_chain for the tests only.
#pragma once

#include "core/py_boundary.hpp"

#include <optional>

namespace vexa {

bool is_base64(py::handle s);
// The text that Base64 accepted by is_base64 stands for, nullopt when its bytes are not UTF-8:
// what base64.b64decode(s).decode("utf-8") returns or where it fails.
std::optional<py::str> b64_text(py::handle s);
py::object zone_b64decode_preprocessing(py::object item, py::object log);
py::object zone_b64decode(py::object data_list, py::object z, py::object log);
// One text through zone_b64decode: "".join(zone_b64decode([text], z, log)).
py::object zone_b64decode_text(py::object text, py::object z, py::object log);
py::object urldecode_spec_char_replace(py::object data, py::object log);
py::object data_urldecode(py::object data, py::object log);

// The sixteen-step character clean-up of one item; z is already "uri" for "url".
py::object cleanup_chain(py::object item, py::object z, py::object boundary, py::object log,
                         bool debug);
// The chain's transliteration step alone: unidecode.unidecode(text).
py::object transliterate(py::object text);
// Builds and imports at module load all that the chain would otherwise load on first use.
void prepare_cleanup_chain();

} // namespace vexa
