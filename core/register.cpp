#include "core/failure_text.hpp"
#include "core/registry.hpp"
#include "core/vhost_patterns.hpp"

namespace vexa {

void register_core(pybind11::module_ &m) {
    register_logging(m);
    register_core_services(m);
    // Built now, before any server thread or analysis child exists.
    prepare_failure_text();
    prepare_vhost_patterns();
}

} // namespace vexa
