#include "core/registry.hpp"

namespace vexa {

void register_core(pybind11::module_ &m) {
    register_logging(m);
    register_core_services(m);
}

} // namespace vexa
