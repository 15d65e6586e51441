#include "core/registry.hpp"

namespace vexa {

void register_core_services(pybind11::module_ &) {}

} // namespace vexa
