#include "core/registry.hpp"

namespace vexa {

void register_normalisation(pybind11::module_ &m) {
    register_item_decoding(m);
    register_zone_normaliser(m);
}

} // namespace vexa
