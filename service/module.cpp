// vexa: the service's main program. Loading it loads vexa_core and its shared state.
#include "service/registry.hpp"

PYBIND11_MODULE(vexa, m) {
    vexa::register_service(m);
}
