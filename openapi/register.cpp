#include "core/registry.hpp"
#include "openapi/data_validation.hpp"

namespace vexa {

void register_openapi(pybind11::module_ &m) {
    register_openapi_schemas(m);
    register_openapi_validation(m);
    openapi::prepare_validation();
}

} // namespace vexa
