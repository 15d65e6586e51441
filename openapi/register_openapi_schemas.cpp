#include "core/registry.hpp"

namespace vexa {

void register_openapi_schemas(pybind11::module_ &) {}

} // namespace vexa
