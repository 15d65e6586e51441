#include "core/registry.hpp"

namespace vexa {

void register_api_exchange(pybind11::module_ &) {}

} // namespace vexa
