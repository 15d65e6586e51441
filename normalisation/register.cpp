#include "core/registry.hpp"
#include "normalisation/embedded_b64.hpp"
#include "normalisation/item_decoding.hpp"
#include "normalisation/json_flatten.hpp"
#include "normalisation/multipart.hpp"
#include "normalisation/white_list.hpp"
#include "normalisation/zone_normaliser.hpp"

namespace vexa {

void register_normalisation(pybind11::module_ &m) {
    register_item_decoding(m);
    register_zone_normaliser(m);
    // Built now, before any server thread or analysis child exists: children inherit them built.
    prepare_cleanup_chain();
    prepare_embedded_payloads();
    prepare_json_flatten();
    prepare_multipart();
    prepare_white_list();
    prepare_zone_normaliser();
}

} // namespace vexa
