#include "core/registry.hpp"

namespace vexa {

void register_openapi_validation(pybind11::module_ &) {}

} // namespace vexa
