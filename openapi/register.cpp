#include "core/registry.hpp"

namespace vexa {

void register_openapi(pybind11::module_ &m) {
    register_openapi_schemas(m);
    register_openapi_validation(m);
}

} // namespace vexa
