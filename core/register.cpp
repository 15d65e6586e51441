#include "core/failure_text.hpp"
#include "core/kept_objects.hpp"
#include "core/model_files.hpp"
#include "core/registry.hpp"

namespace vexa {

void register_core(pybind11::module_ &m) {
    register_logging(m);
    register_core_services(m);
    // Built now, before any server thread or analysis child exists.
    prepare_failure_text();
    prepare_model_files();
    space_runs();
}

} // namespace vexa
