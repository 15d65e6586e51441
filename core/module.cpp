// vexa_core: the shared state first, then every routine, then the server classes.
#include "core/registry.hpp"

PYBIND11_MODULE(vexa_core, m) {
    vexa::create_module_state(m);
    vexa::register_core(m);
    vexa::register_normalisation(m);
    vexa::register_openapi(m);
    vexa::register_analysis(m);
    vexa::register_api_exchange(m);
    vexa::register_servers(m);
}
