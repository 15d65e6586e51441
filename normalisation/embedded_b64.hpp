// The first step for every item of a zone: URL decoding, then HTML data URIs and base64_decode
// calls replaced by their decoded text, so attack text hidden in them reaches the models in clear.
#pragma once

#include "core/py_boundary.hpp"

#include "normalisation/zone_work.hpp"

namespace vexa {

// Nothing here is guarded: an error ends the normalisation of the zone.
py::object decode_embedded_payloads(py::object item, const ZoneWork &w, bool search_payloads);

// The step on one item of a zone searched for payloads (bound for the tests only).
py::object embedded_payloads(py::object item, py::object z, py::object log);

// Compiles the payload forms' expressions (called at import).
void prepare_embedded_payloads();

} // namespace vexa
