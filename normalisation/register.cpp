#include "core/registry.hpp"
#include "normalisation/item_decoding.hpp"

namespace vexa {

void register_normalisation(pybind11::module_ &m) {
    register_item_decoding(m);
    register_zone_normaliser(m);
    prepare_cleanup_chain();
}

} // namespace vexa
