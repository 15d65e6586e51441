#include "core/registry.hpp"

namespace vexa {

void register_zone_normaliser(pybind11::module_ &) {}

} // namespace vexa
